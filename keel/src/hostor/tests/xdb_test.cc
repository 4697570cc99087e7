// Database checks (every check code reached by a changed file), the
// three-slot store and the /proc/vtx/xdb transfer.
// the standard headers first: the kernel shim that system headers pull in
// defines names (__init) that later standard headers use
#include <functional>
#include <thread>
#include <random>
#include <tuple>
#include <numeric>
#include <ostream>
#include <gtest/gtest.h>


#include "hostor_test_util.h"

namespace {

class Store : public ::testing::Test {
protected:
	void SetUp() override
	{
		xdb_release();
		xdb_init();
		kshim_log_clear();
		kshim_fail_alloc_after(-1);
	}
	void TearDown() override { xdb_release(); }
};

// Copies the built-in keel database into a fresh buffer, so each case can change its own copy
// without touching the table.
Bytes keel_db() { return bytes_of(db_keel, sizeof(db_keel)); }
Bytes hash_db() { return bytes_of(db_hash, sizeof(db_hash)); }

uint64_t xsize(const Bytes &b) { return xac_size(b.data()); }

// Offsets of parts of a file, from its header.
struct Layout {
	uint32_t T, H, N, B, A, S, M;
	size_t trans, out, rec, tail;
	explicit Layout(const Bytes &b)
	{
		T = rd32(b, 564); H = rd32(b, 568); N = rd32(b, 576);
		B = rd32(b, 580); A = rd32(b, 584);
		// Only the low five bits are kept, so every later `<< l.S` shifts by 0 to 31, which stays
		// defined for 32-bit values.
		M = rd32(b, 540); S = rd32(b, 544) & 31;
		trans = 588; out = trans + 4 * T; rec = out + 8 * H;
		tail = rec + 8 * (N + 1);
	}
};

// Rewrites the length word at offset 4 to match the buffer minus its 12 leading bytes. A resized
// file then passes the "shorter than declared" check (-3) and reaches the later check the case is
// aimed at.
void set_declared(Bytes &b) { wr32(b, 4, static_cast<uint32_t>(b.size() - 12)); }

struct CodeCase {
	const char *what;
	std::function<Bytes()> make;
	int result;		// xdb_load_mem's result
	int code;		// the check code in the message (0: none)
	const char *prefilter;	// "XAC" or "IP Prefilter"
};

std::vector<CodeCase> code_cases()
{
	std::vector<CodeCase> v;
	// Every automaton failure makes xdb_load_mem return -3, and every prefilter failure returns
	// -4. Only the check code in the log message tells the cases apart.
	auto xac = [](const char *w, std::function<Bytes()> f, int code) {
		return CodeCase{w, f, -3, code, "XAC"};
	};
	auto pf = [](const char *w, std::function<Bytes()> f, int code) {
		return CodeCase{w, f, -4, code, "IP Prefilter"};
	};
	v.push_back(xac("shorter than 12 bytes", [] { Bytes b = keel_db(); b.resize(11); return b; }, -1));
	v.push_back(xac("format version 2", [] { Bytes b = keel_db(); b[0] = 2; return b; }, -2));
	v.push_back(xac("reserved byte set", [] { Bytes b = keel_db(); b[1] = 1; return b; }, -10));
	// Drops one byte but keeps the declared length, so the file claims one byte more than it has.
	v.push_back(xac("shorter than declared", [] { Bytes b = keel_db(); b.pop_back(); return b; }, -3));
	v.push_back(xac("header cut short", [] { Bytes b = keel_db(); b.resize(300); set_declared(b); return b; }, -4));
	v.push_back(xac("shorter than the automaton", [] {
		Bytes b = keel_db(); b.resize(xsize(b) - 1); set_declared(b); return b; }, -4));
	// Counts this large would overflow a size computed as 4*T or 8*H in 32 bits. The check must
	// refuse them rather than accept a wrapped, small total.
	v.push_back(xac("size counts that would wrap", [] {
		Bytes b = keel_db(); wr32(b, 564, 0xFFFFFFFF); wr32(b, 568, 0xFFFFFFFF); return b; }, -4));
	v.push_back(xac("magic", [] { Bytes b = keel_db(); b[12] ^= 1; return b; }, -5));
	v.push_back(xac("wide transitions", [] { Bytes b = keel_db(); b[16] |= 2; return b; }, -8));
	v.push_back(xac("big-endian", [] { Bytes b = keel_db(); b[16] |= 1; return b; }, -9));
	v.push_back(xac("class outside the check mask", [] {
		Bytes b = keel_db(); Layout l(b);
		// The class table starts at offset 28 with one 16-bit entry per byte value. This puts the
		// class of byte 0xFF at M+1, just past the mask.
		put_unaligned_le16(static_cast<u16>(l.M + 1), b.data() + 28 + 2 * 0xFF); return b; }, -11));
	v.push_back(xac("class beyond the array", [] {
		Bytes b = hash_db(); Layout l(b);
		// Widens the mask to 16 bits and sets the shift to 16. Class T+5 then fits the mask but
		// points past the transition array, so only the array bound can refuse it.
		wr32(b, 540, 0xFFFF); wr32(b, 544, 16);
		put_unaligned_le16(static_cast<u16>(l.T + 5), b.data() + 28 + 2 * 'q'); return b; }, -11));
	v.push_back(xac("transition target outside", [] {
		Bytes b = keel_db(); Layout l(b);
		for (uint32_t i = 1; i < l.T; i++) {
			uint32_t e = rd32(b, l.trans + 4 * i), c = e & l.M;
			// Takes the first state entry whose class is nonzero and at most its index. The break
			// keeps the file to a single edit.
			if (c && c <= i) {
				// a state target too close to the end for its classes
				wr32(b, l.trans + 4 * i, ((l.T - 1) << l.S) | c);
				break;
			}
		}
		return b; }, -12));
	v.push_back(xac("output-only target without its flag", [] {
		Bytes b = keel_db(); Layout l(b);
		for (uint32_t i = 1; i < l.T; i++) {
			uint32_t e = rd32(b, l.trans + 4 * i), c = e & l.M;
			if (c && c <= i) {
				// T+1 lies beyond the transition array. Without the output flag, the target is
				// refused with -12 instead of being read as an output.
				wr32(b, l.trans + 4 * i, ((l.T + 1) << l.S) | c);
				break;
			}
		}
		return b; }, -12));
	v.push_back(xac("failure link outside", [] {
		Bytes b = keel_db(); Layout l(b);
		// Entry 0 carries no class bits, so only its failure link, now T-1, is changed.
		wr32(b, l.trans + 4 * 0, (l.T - 1) << l.S); return b; }, -13));
	v.push_back(xac("failure links in a loop", [] {
		Bytes b = keel_db(); Layout l(b);
		uint32_t maxc = 0;
		// The largest class in the table bounds how far past an entry a lookup can reach. Only
		// entries with index + maxc < T are chosen, so the links themselves stay in range.
		for (int i = 0; i < 256; i++)
			maxc = std::max<uint32_t>(maxc, get_unaligned_le16(b.data() + 28 + 2 * i));
		std::vector<uint32_t> free;
		for (uint32_t i = 1; i + maxc < l.T && free.size() < 2; i++)
			if (!(rd32(b, l.trans + 4 * i) & l.M))
				free.push_back(i);
		// The two class-free entries now fail to each other, so following failure links never
		// reaches the root. This is the -13 loop case.
		wr32(b, l.trans + 4 * free[0], free[1] << l.S);
		wr32(b, l.trans + 4 * free[1], free[0] << l.S);
		return b; }, -13));
	v.push_back(xac("output value beyond the records", [] {
		Bytes b = hash_db(); Layout l(b);
		// The second word of the first 8-byte output entry becomes N+1. That is one past the last
		// record, because the records are numbered 0..N.
		wr32(b, l.out + 4, l.N + 1); return b; }, -14));
	v.push_back(xac("record chain running off the end", [] {
		Bytes b = hash_db(); Layout l(b);
		size_t last = l.rec + 8 * l.N;
		// Setting bit 0 of the last record's first word makes its chain continue past the record
		// table.
		wr32(b, last, rd32(b, last) | 1); return b; }, -15));
	v.push_back(xac("tail outside the tail bytes", [] {
		Bytes b = hash_db(); Layout l(b);
		for (uint32_t r = 0; r <= l.N; r++) {
			size_t at = l.rec + 8 * r;
			// Picks the first record whose byte at +4 is nonzero, then points its tail at offset
			// A, the first byte outside the tail bytes.
			if (b[at + 4]) { b[at + 5] = static_cast<u8>(l.A); b[at + 6] = b[at + 7] = 0; break; }
		}
		return b; }, -16));
	v.push_back(xac("suffix outside the suffix table", [] {
		Bytes b = hash_db(); Layout l(b);
		// Replaces the seven-bit field at bits 5..11 of record 0 with 5, an index the suffix table
		// of this database does not cover.
		wr32(b, l.rec, (rd32(b, l.rec) & ~(0x7Fu << 5)) | (5u << 5)); return b; }, -17));
	v.push_back(pf("trailing part below 12 bytes", [] {
		// Only 5 bytes follow the automaton, too few for the 12 the prefilter block needs.
		Bytes b = keel_db(); b.resize(xsize(b) + 5); set_declared(b); return b; }, -1));
	v.push_back(pf("block type", [] {
		Bytes b = keel_db(); b[xsize(b)] = 3; return b; }, -2));
	v.push_back(pf("block cut short (X + 100)", [] {
		// The 100 bytes after the automaton are fewer than the block's own size word asks for.
		Bytes b = keel_db(); b.resize(xsize(b) + 100); set_declared(b); return b; }, -3));
	v.push_back(pf("block size word", [] {
		Bytes b = keel_db(); wr32(b, xsize(b) + 4, 191); return b; }, -4));
	v.push_back(CodeCase{"bytes behind the block", [] {
		// No check code is logged here, so the test only looks for this text in the log.
		Bytes b = keel_db(); b.push_back(0); set_declared(b); return b; }, -5, 0, "Data length mismatch"});
	return v;
}

// Each bad file goes to slot 0 while slot 1 holds a good database. A refused load must leave slot
// 0 empty and slot 1 unchanged.
TEST_F(Store, EveryCheckCodeRefusesTheFileAndKeepsTheSlot)
{
	// slot 1 holds a good database; every bad one is refused around it
	ASSERT_EQ(load_slot(1, hash_db()), 0);
	for (const CodeCase &c : code_cases()) {
		SCOPED_TRACE(c.what);
		// Cleared per case, so a message from an earlier case cannot satisfy this case's search.
		kshim_log_clear();
		Bytes b = c.make();
		EXPECT_EQ(load_slot(0, b), c.result);
		std::string log = kshim_log_text();
		if (c.code) {
			char want[96];
			snprintf(want, sizeof(want), "! Failed to load %s memory, type=0, code=%d.",
				 c.prefilter, c.code);
			EXPECT_NE(log.find(want), std::string::npos) << log;
		} else {
			EXPECT_NE(log.find(c.prefilter), std::string::npos) << log;
		}
		xdb_info in{};
		ASSERT_EQ(xdb_get_info(0, &in), 0);
		EXPECT_EQ(in.size, 0);
		ASSERT_EQ(xdb_get_info(1, &in), 0);
		EXPECT_EQ(in.size, static_cast<int>(sizeof(db_hash)));
	}
}

TEST_F(Store, CheckMessagesNameWhatWasFound)
{
	Bytes b = keel_db();
	b[16] |= 1;
	load_slot(0, b);
	EXPECT_NE(std::string(kshim_log_text()).find(
		"! XAC endianness mismatch, expected little, got big."), std::string::npos);
	kshim_log_clear();
	b = keel_db();
	// The message shows the low byte of the magic changed, so the magic is stored little-endian
	// from offset 12.
	b[12] = 0x08;
	load_slot(0, b);
	EXPECT_NE(std::string(kshim_log_text()).find(
		"! XAC magic number mismatch, expected 0xE807, got 0xE808."), std::string::npos);
}

TEST_F(Store, FileWithAndWithoutPrefilter)
{
	Bytes full = keel_db();
	// Keeps only the automaton. With no bytes after it, the slot loads with no prefilter.
	Bytes bare(full.begin(), full.begin() + xsize(full));
	set_declared(bare);
	ASSERT_EQ(load_slot(0, bare), 0);
	// xdb_get takes a reference, so each get here is matched by an xdb_put before the fixture
	// tears down.
	EXPECT_EQ(xdb_get(0)->prefilter, nullptr);
	xdb_put(0);
	ASSERT_EQ(load_slot(1, full), 0);
	EXPECT_NE(xdb_get(1)->prefilter, nullptr);
	xdb_put(1);
}

TEST_F(Store, BadArgumentsAndAllocationFailures)
{
	u8 one = 1;
	// A null buffer, a zero length and slot 3 are all refused as bad arguments with -1. Only slots
	// 0 to 2 exist.
	EXPECT_EQ(xdb_load_mem(0, nullptr, 10), -1);
	EXPECT_EQ(xdb_load_mem(0, &one, 0), -1);
	EXPECT_EQ(xdb_load_mem(3, &one, 1), -1);
	// the copy's vmalloc comes first, then the slot record
	kshim_fail_alloc_after(1);
	EXPECT_EQ(load_slot(0, keel_db()), -2);
	EXPECT_NE(std::string(kshim_log_text()).find("! Failed to allocate memory for XDB."),
		  std::string::npos);
	kshim_log_clear();
	kshim_fail_alloc_after(2);	// the automaton descriptor
	EXPECT_EQ(load_slot(0, keel_db()), -3);
	EXPECT_NE(std::string(kshim_log_text()).find("code=-5."), std::string::npos);
	kshim_log_clear();
	kshim_fail_alloc_after(3);	// the failure-chain check's marks
	EXPECT_EQ(load_slot(0, keel_db()), -3);
	EXPECT_NE(std::string(kshim_log_text()).find("code=-18."), std::string::npos);
	kshim_fail_alloc_after(-1);
	// None of the failed loads leaves slot 0 filled.
	EXPECT_EQ(xdb_available(0), 0);
}

TEST_F(Store, FilledSlotRefusesANewFileUntilCleaned)
{
	ASSERT_EQ(load_slot(2, keel_db()), 0);
	kshim_log_clear();
	// A filled slot refuses with -6 and logs its reference count, which is 0 once the load is
	// done.
	EXPECT_EQ(load_slot(2, hash_db()), -6);
	EXPECT_NE(std::string(kshim_log_text()).find("! Data exists, type=2, ref=0."),
		  std::string::npos);
	xdb_unload_mem(2);
	EXPECT_EQ(load_slot(2, hash_db()), 0);
}

TEST_F(Store, ReferencesKeepASlotUntilDropped)
{
	ASSERT_EQ(load_slot(0, keel_db()), 0);
	EXPECT_EQ(xdb_available(0), 1);
	struct xdb_slot *s = xdb_get(0);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(xdb_ref_count(0), 1);
	kshim_log_clear();
	// The reference taken by xdb_get is still held, so this unload gives up. The slot keeps its
	// size but is marked state 0.
	xdb_unload_mem(0);	// about 100 ms of tries, then gives up
	EXPECT_NE(std::string(kshim_log_text()).find("! Failed to unload xdb, type=0, ref=1!"),
		  std::string::npos);
	xdb_info in{};
	xdb_get_info(0, &in);
	EXPECT_EQ(in.state, 0);
	EXPECT_GT(in.size, 0);
	EXPECT_EQ(xdb_get(0), nullptr);	// unusable while unloading
	// A slot that is still unloading refuses a new file just as a filled one does.
	EXPECT_EQ(load_slot(0, hash_db()), -6);
	char buf[128];
	xdb_status_text(buf, sizeof(buf));
	EXPECT_STREQ(buf, "0,0,0,0,0\n1,0,0,0,0\n2,0,0,0,0\n");

	// the reference is dropped while a second unload waits
	std::thread t([] { msleep(20); xdb_put(0); });
	xdb_unload_mem(0);
	t.join();
	EXPECT_EQ(xdb_available(0), 0);
}

TEST_F(Store, StatusLinesAndInfo)
{
	ASSERT_EQ(load_slot(1, keel_db()), 0);
	char buf[256];
	xdb_status_text(buf, sizeof(buf));
	char want[256];
	// The line for slot 1 carries the keel database's byte size. The other slots print five zeros.
	snprintf(want, sizeof(want), "0,0,0,0,0\n1,1,0,%d,%llu\n2,0,0,0,0\n",
		 static_cast<int>(sizeof(db_keel)), 0x2002ULL);
	EXPECT_STREQ(buf, want);
	EXPECT_EQ(xdb_get_info(3, nullptr), -1);
	xdb_info in{};
	EXPECT_EQ(xdb_get_info(-1, &in), -1);
}

TEST_F(Store, ReleaseReportsASlotStillInUse)
{
	ASSERT_EQ(load_slot(0, keel_db()), 0);
	ASSERT_NE(xdb_get(0), nullptr);
	kshim_log_clear();
	// Release still empties the slot, even though a reference remains, and only logs the count.
	xdb_release();
	std::string log = kshim_log_text();
	EXPECT_NE(log.find("! xdb[0] still exists, ref=1"), std::string::npos);
	EXPECT_NE(log.find("! xdb ref is not zero, ref=1"), std::string::npos);
	EXPECT_EQ(xdb_available(0), 0);
}

// ---- the /proc/vtx/xdb transfer ----

Bytes header(uint32_t magic, uint32_t slot, uint32_t size, uint32_t crc)
{
	// The 16-byte transfer header holds four 32-bit words: magic, slot, size and checksum.
	Bytes h(16);
	wr32(h, 0, magic);
	wr32(h, 4, slot);
	wr32(h, 8, size);
	wr32(h, 12, crc);
	return h;
}

int bulk(int type, const Bytes &b)
{
	return xdb_bulk_write(type, reinterpret_cast<const char *>(b.data()),
			      static_cast<int>(b.size()));
}

// Sends a file the way keelctl does: header and data in 1024-byte writes.
int transfer(int slot, const Bytes &file, uint32_t crc)
{
	Bytes first = header(XDB_TXN_MAGIC, slot, file.size(), crc);
	// The first write holds the header and up to 1008 bytes of data. For a 2500-byte file, that
	// gives 1008 bytes, then chunks at 1008 and 2032 of 1024 and 468 bytes.
	size_t n = std::min<size_t>(1024 - 16, file.size());
	first.insert(first.end(), file.begin(), file.begin() + n);
	int ret = bulk(XDB_BULK_BEGIN, first);
	if (ret < 0)
		return ret;
	for (size_t off = n; off < file.size(); off += 1024) {
		Bytes part(file.begin() + off, file.begin() + std::min(file.size(), off + 1024));
		ret = bulk(XDB_BULK_DATA, part);
		if (ret < 0)
			return ret;
	}
	// The commit carries no data. It loads what was collected into the slot named in the header.
	return xdb_bulk_write(XDB_BULK_COMMIT, nullptr, 0);
}

TEST_F(Store, TransferWithAndWithoutChecksum)
{
	Bytes f = keel_db();
	// 0xCBF43926 is the standard CRC-32 check value for "123456789", which pins down the variant
	// xdb_crc32 computes.
	EXPECT_EQ(xdb_crc32(reinterpret_cast<const u8 *>("123456789"), 9), 0xCBF43926u);
	EXPECT_EQ(transfer(0, f, xdb_crc32(f.data(), f.size())), 0);
	// A checksum of 0 lets the transfer through with no checksum check.
	EXPECT_EQ(transfer(2, f, 0), 0);
	EXPECT_EQ(xdb_available(0) + xdb_available(2), 2);
}

TEST_F(Store, WrongChecksumRefusedAndSlotKept)
{
	ASSERT_EQ(load_slot(1, hash_db()), 0);
	Bytes f = keel_db();
	kshim_log_clear();
	EXPECT_EQ(transfer(0, f, xdb_crc32(f.data(), f.size()) ^ 1), -EINVAL);
	EXPECT_NE(std::string(kshim_log_text()).find("checksum invalid"), std::string::npos);
	EXPECT_EQ(xdb_available(0), 0);
	// a refused load into a filled slot leaves the old database there
	EXPECT_EQ(transfer(1, f, 0), -EINVAL);
	xdb_info in{};
	xdb_get_info(1, &in);
	EXPECT_EQ(in.size, static_cast<int>(sizeof(db_hash)));
}

TEST_F(Store, InvalidHeaders)
{
	struct Row { const char *what; Bytes h; } rows[] = {
		{"short", Bytes(15)},
		{"wrong magic", header(0xF9DADDBA, 0, 10, 0)},
		{"slot 3", header(XDB_TXN_MAGIC, 3, 10, 0)},
		{"size 0", header(XDB_TXN_MAGIC, 0, 0, 0)},
		{"size beyond the limit", header(XDB_TXN_MAGIC, 0, 0x80000000u, 0)},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		kshim_log_clear();
		EXPECT_EQ(bulk(XDB_BULK_BEGIN, r.h), -EINVAL);
		EXPECT_NE(std::string(kshim_log_text()).find("invalid header format"), std::string::npos);
	}
}

TEST_F(Store, TransferFramingErrors)
{
	Bytes f = keel_db();
	// data and commit without a transfer
	EXPECT_EQ(bulk(XDB_BULK_DATA, Bytes(4)), -EINVAL);
	EXPECT_EQ(xdb_bulk_write(XDB_BULK_COMMIT, nullptr, 0), -EINVAL);
	// more data than announced
	Bytes h = header(XDB_TXN_MAGIC, 0, 8, 0);
	// A successful begin returns the number of bytes it took, here only the header.
	EXPECT_EQ(bulk(XDB_BULK_BEGIN, h), 16);
	kshim_log_clear();
	// The transfer announced 8 bytes, so a 9-byte write is refused and the open transfer is
	// dropped. That is why the next data write gets -EINVAL.
	EXPECT_EQ(bulk(XDB_BULK_DATA, Bytes(9)), -ENOMEM);
	EXPECT_NE(std::string(kshim_log_text()).find("no enough memories, remain=8, data_len=9"),
		  std::string::npos);
	EXPECT_EQ(bulk(XDB_BULK_DATA, Bytes(1)), -EINVAL);	// dropped
	// fewer bytes than announced
	h = header(XDB_TXN_MAGIC, 0, f.size(), 0);
	h.insert(h.end(), f.begin(), f.begin() + 100);
	// 116 is the 16-byte header plus the 100 data bytes it carries.
	EXPECT_EQ(bulk(XDB_BULK_BEGIN, h), 116);
	kshim_log_clear();
	EXPECT_EQ(xdb_bulk_write(XDB_BULK_COMMIT, nullptr, 0), -EINVAL);
	EXPECT_NE(std::string(kshim_log_text()).find("not matches data_size"), std::string::npos);
	// a second begin drops the open transfer; an unknown step drops too
	EXPECT_EQ(bulk(XDB_BULK_BEGIN, header(XDB_TXN_MAGIC, 0, 8, 0)), 16);
	kshim_log_clear();
	// A second begin logs and discards the open transfer, yet still accepts its own header.
	EXPECT_EQ(bulk(XDB_BULK_BEGIN, header(XDB_TXN_MAGIC, 0, 8, 0)), 16);
	EXPECT_NE(std::string(kshim_log_text()).find("Error data exists!"), std::string::npos);
	// Step 1 is unknown here. It is refused and drops the transfer, so the data write after it is
	// refused too.
	EXPECT_EQ(xdb_bulk_write(1, nullptr, 0), -EINVAL);
	EXPECT_EQ(bulk(XDB_BULK_DATA, Bytes(1)), -EINVAL);
	// a file that does not load
	Bytes bad = f;
	// Byte 0 holds the format version, so 9 fails the load and the transfer reports -EINVAL.
	bad[0] = 9;
	kshim_log_clear();
	EXPECT_EQ(transfer(0, bad, 0), -EINVAL);
	EXPECT_NE(std::string(kshim_log_text()).find("failed to load xdb"), std::string::npos);
	EXPECT_EQ(xdb_available(0), 0);
}

} // namespace

namespace {

// Changed files that pass the checks must be safe to use: every lookup
// over them stays inside the file (ASan watches the reads).
TEST(Robustness, MutatedDatabasesAreRefusedOrSafe)
{
	// A fixed seed makes the 3000 mutations the same on every run, so a failure can be repeated.
	std::mt19937 rng(99);
	const Bytes bases[] = {bytes_of(db_keel, sizeof(db_keel)),
			       bytes_of(db_hash, sizeof(db_hash)),
			       bytes_of(db_app, sizeof(db_app))};
	const char *names[] = {"video.example.com", "www.co.uk", "a.b.c", "abcdefgh",
			       "10.0.5.7", "2001:db8::1", "ab.abcdxy.com"};
	int accepted = 0, refused = 0;
	// This test has no fixture, so it resets the store itself.
	xdb_release();
	xdb_init();
	for (int i = 0; i < 3000; i++) {
		Bytes b = bases[i % 3];
		int edits = 1 + rng() % 4;
		for (int e = 0; e < edits; e++) {
			// Edits start after the first 12 bytes, leaving the declared length intact so most
			// files reach the content checks.
			size_t at = 12 + rng() % (b.size() - 12);
			if (rng() % 2)
				b[at] = static_cast<u8>(rng());
			else if (at + 4 <= b.size())
				wr32(b, at, rng() % 4 ? rd32(b, at) ^ (1u << (rng() % 32)) : rng());
		}
		if (load_slot(i % 3, b)) {
			refused++;
			continue;
		}
		accepted++;
		for (const char *n : names) {
			int a = -1, q = -1, c = -1, s = -1;
			// The results are not compared. The lookups only have to stay inside the accepted file
			// while ASan watches.
			hostor_scan_dn(n, static_cast<int>(strlen(n)), &a, &q, &c, &s);
			hostor_scan_ip4(n, 0, &a, &q, &c, &s);
			hostor_scan_ip6(n, 0, &a, &q, &c, &s);
		}
		// Emptying the slot lets the next file loaded into it take the place of this one.
		xdb_unload_mem(i % 3);
		kshim_log_clear();
	}
	RecordProperty("accepted", accepted);
	// Both counts must pass 100, so the mutations reach both the refusals and the lookups over
	// accepted files.
	EXPECT_GT(accepted, 100);
	EXPECT_GT(refused, 100);
	xdb_release();
}

} // namespace
