// Frames: the header checksum, encrypted frames and the framed reader over
// a socket pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cm_crypto.h"
#include "cm_frame.h"

namespace {

const unsigned char kKeyA[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
				 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kKeyB[32] = {0xff, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
				 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Crc32Raw, KnownValues)
{
	struct {
		std::string data;
		unsigned crc;
	} rows[] = {
		{"", 0u},
		{"abc", 0xCA6598D0u},
		{"123456789", 0x2DFD2D88u},
		{std::string(32, '\0'), 0u},
		{"\xff\xff\xff\xff", 0xDEBB20E3u},
	};
	for (const auto &r : rows)
		EXPECT_EQ(crc32_raw(0, reinterpret_cast<const unsigned char *>(r.data.data()),
				    static_cast<int>(r.data.size())),
			  r.crc)
			<< r.data;
	// Continuing from a previous value equals one pass over the whole.
	const unsigned part = crc32_raw(0, reinterpret_cast<const unsigned char *>("1234"), 4);
	EXPECT_EQ(crc32_raw(part, reinterpret_cast<const unsigned char *>("56789"), 5), 0x2DFD2D88u);
}

// The checksum works eight bytes at a time; every length and alignment must
// give what the byte-at-a-time definition gives.
TEST(Crc32Raw, MatchesBytewiseDefinition)
{
	auto reference = [](unsigned crc, const unsigned char *p, int n) {
		for (int i = 0; i < n; ++i) {
			crc ^= p[i];
			for (int k = 0; k < 8; ++k)
				crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
		}
		return crc;
	};
	std::vector<unsigned char> buf(300);
	unsigned seed = 12345;
	for (auto &b : buf) {
		seed = seed * 1103515245u + 12345u;
		b = static_cast<unsigned char>(seed >> 16);
	}
	for (int off = 0; off < 8; ++off)
		for (int len = 0; len <= 200; len += (len < 20 ? 1 : 13))
			ASSERT_EQ(crc32_raw(0x1234u * off, buf.data() + off, len),
				  reference(0x1234u * off, buf.data() + off, len))
				<< off << " " << len;
}

// Long buffers take the carry-less-multiply path where the CPU has it (64
// bytes and more: four-lane folds, single 16-byte folds, a table tail);
// random lengths, start values and contents, up to a whole 32 KiB frame,
// must give what the byte-at-a-time definition gives.
TEST(Crc32Raw, LongBuffersMatchBytewiseDefinition)
{
	auto reference = [](unsigned crc, const unsigned char *p, size_t n) {
		for (size_t i = 0; i < n; ++i) {
			crc ^= p[i];
			for (int k = 0; k < 8; ++k)
				crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
		}
		return crc;
	};
	std::mt19937 rng(4242);
	std::vector<unsigned char> buf(CM_TCP_BUF_LEN + 16);
	for (auto &b : buf)
		b = static_cast<unsigned char>(rng());
	std::vector<size_t> lens = {63, 64, 65, 79, 80, 127, 128, 129, 191, 192, 255, 256, 257, 271, 319,
				    320, 511, 512, 513, 767, 1000, 4096, CM_TCP_BUF_LEN};
	for (int i = 0; i < 200; ++i)
		lens.push_back(64 + rng() % 3000);
	// Every way the CPU has, each against the definition.
	for (int widest : {256, 128, 0}) {
		const int got = crc32_setWidestForTest(widest);
		SCOPED_TRACE(::testing::Message() << "widest " << widest << ", used " << got);
		for (size_t len : lens) {
			const size_t off = rng() % 16;
			const unsigned start = (len % 3 == 0) ? 0u : static_cast<unsigned>(rng());
			ASSERT_EQ(crc32_raw(start, buf.data() + off, static_cast<int>(len)),
				  reference(start, buf.data() + off, len))
				<< off << " " << len << " " << start;
		}
		// All ones and all zeros: the folds must not lose a carry.
		std::vector<unsigned char> ones(4096, 0xff), zeros(4096, 0);
		EXPECT_EQ(crc32_raw(0xffffffffu, ones.data(), 4096), reference(0xffffffffu, ones.data(), 4096));
		EXPECT_EQ(crc32_raw(0, zeros.data(), 4096), 0u);
		EXPECT_EQ(crc32_raw(0x12345678u, zeros.data(), 4096), reference(0x12345678u, zeros.data(), 4096));
	}
	crc32_setWidestForTest(256);
}

TEST(Frame, HeaderIsBigEndian)
{
	unsigned char h[12];
	tlv_write(h, 0x01020304, 0x0a0b0c0d, 0xdeadbeef);
	const unsigned char want[12] = {1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0xde, 0xad, 0xbe, 0xef};
	EXPECT_EQ(std::memcmp(h, want, 12), 0);
	const tlv_fields f = tlv_read(h);
	EXPECT_EQ(f.type, 0x01020304u);
	EXPECT_EQ(f.len, 0x0a0b0c0du);
	EXPECT_EQ(f.crc, 0xdeadbeefu);
}

TEST(Frame, EncryptSizesAndHeader)
{
	struct {
		std::string text;
		int cipher;
	} rows[] = {{"", 16}, {"12345678901234", 16}, {"123456789012345", 32}, {"1234567890123456", 32}};
	for (const auto &r : rows) {
		int outLen = 0;
		unsigned char *m = cm_aesEncryptMsg(kKeyA, 13, r.text.c_str(),
						    static_cast<int>(r.text.size() + 1), &outLen);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(outLen, r.cipher + 12);
		const tlv_fields f = tlv_read(m);
		EXPECT_EQ(f.type, 13u);
		EXPECT_EQ(f.len, static_cast<unsigned>(r.cipher));
		EXPECT_EQ(f.crc, crc32_raw(0, m + 12, r.cipher));
		unsigned char *plain = cm_aesDecryptMsg(kKeyA, nullptr, m + 12, r.cipher);
		ASSERT_NE(plain, nullptr);
		EXPECT_STREQ(reinterpret_cast<char *>(plain), r.text.c_str());
		std::free(plain);
		std::free(m);
	}
	int outLen = 5;
	EXPECT_EQ(cm_aesEncryptMsg(nullptr, 13, "x", 2, &outLen), nullptr);
}

TEST(Frame, DecryptTriesSecondKey)
{
	int outLen = 0;
	unsigned char *m = cm_aesEncryptMsg(kKeyB, 13, "{\"a\":1}", 8, &outLen);
	ASSERT_NE(m, nullptr);
	const int clen = outLen - 12;
	unsigned char *p = cm_aesDecryptMsg(kKeyA, kKeyB, m + 12, clen);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(reinterpret_cast<char *>(p), "{\"a\":1}");
	std::free(p);
	EXPECT_EQ(cm_aesDecryptMsg(kKeyA, nullptr, m + 12, clen), nullptr);
	EXPECT_EQ(cm_aesDecryptMsg(kKeyA, kKeyA, m + 12, clen), nullptr);
	EXPECT_EQ(cm_aesDecryptMsg(nullptr, kKeyB, m + 12, clen), nullptr);
	std::free(m);
}

// A connected pair: the test writes on one end, the reader reads the other.
class Reader : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
		struct timeval tv = {1, 0};
		setsockopt(sv_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		buf_.assign(CM_TCP_BUF_LEN, 0);
	}
	void TearDown() override
	{
		if (sv_[0] >= 0)
			close(sv_[0]);
		sv_[0] = -1;
		closePeer();
	}
	void closePeer()
	{
		if (sv_[1] >= 0)
			close(sv_[1]);
		sv_[1] = -1;
	}
	void send(const std::vector<unsigned char> &b) { ASSERT_TRUE(cm_writeAll(sv_[1], b.data(), b.size())); }
	static std::vector<unsigned char> header(uint32_t type, uint32_t len, uint32_t crc = 0)
	{
		std::vector<unsigned char> h(12);
		tlv_write(h.data(), type, len, crc);
		return h;
	}
	int read() { return read_tcp_message(sv_[0], buf_.data(), CM_TCP_BUF_LEN); }
	int sv_[2] = {-1, -1};
	std::vector<unsigned char> buf_;
};

TEST_F(Reader, SplitWritesAreReassembled)
{
	std::vector<unsigned char> frame = header(13, 100);
	for (int i = 0; i < 100; ++i)
		frame.push_back(static_cast<unsigned char>(i));
	std::thread writer([&] {
		// Header in two pieces, then the payload in three.
		const size_t cuts[] = {0, 5, 12, 40, 90, frame.size()};
		for (size_t i = 0; i + 1 < sizeof(cuts) / sizeof(cuts[0]); ++i) {
			cm_writeAll(sv_[1], frame.data() + cuts[i], cuts[i + 1] - cuts[i]);
			usleep(20000);
		}
	});
	EXPECT_EQ(read(), 112);
	writer.join();
	EXPECT_EQ(std::memcmp(buf_.data(), frame.data(), frame.size()), 0);
}

TEST_F(Reader, BareHeaders)
{
	// Bare requests return at 12 bytes whatever their length word says.
	for (uint32_t type : {20u, 23u, 34u, 43u, 59u}) {
		send(header(type, 0));
		EXPECT_EQ(read(), 12) << type;
	}
	// Any other type with length 0 is a whole frame too.
	send(header(7, 0));
	EXPECT_EQ(read(), 12);
}

TEST_F(Reader, OversizedAndWrappingLengths)
{
	struct {
		uint32_t len;
		int want;
	} rows[] = {
		{32756, 0},         // 32768-byte frame fits: not whole yet, peer closes
		{32757, -2},        // one byte too many
		{0xFFFFFFF4u, -2},  // len + 12 wraps to 0 in 32 bits
		{0xFFFFFFFFu, -2},  // wraps to 11
	};
	for (const auto &r : rows) {
		TearDown();
		SetUp();
		send(header(13, r.len));
		if (r.want == 0)
			closePeer();
		EXPECT_EQ(read(), r.want) << r.len;
	}
}

TEST_F(Reader, PeerCloses)
{
	send({1, 2, 3, 4, 5});
	closePeer();
	EXPECT_EQ(read(), 0);
}

TEST_F(Reader, PeerClosesBeforeAnyByte)
{
	closePeer();
	EXPECT_EQ(read(), -1);
}

TEST_F(Reader, SilentPeerTimesOut)
{
	// Three receive timeouts (1 s each here) end the read.
	send({0, 0, 0, 13});
	EXPECT_EQ(read(), 0);
}

TEST_F(Reader, FramesThatArriveTogetherAreReadOneByOne)
{
	// Two bare frames and one with a payload in one write: each read takes
	// exactly one frame, the rest waits for the next.
	std::vector<unsigned char> all = header(14, 0);
	for (const auto &f : {header(7, 0), header(13, 3)})
		all.insert(all.end(), f.begin(), f.end());
	all.insert(all.end(), {0xaa, 0xbb, 0xcc});
	send(all);
	usleep(20000);
	EXPECT_EQ(read(), 12);
	EXPECT_EQ(tlv_read(buf_.data()).type, 14u);
	EXPECT_EQ(read(), 12);
	EXPECT_EQ(tlv_read(buf_.data()).type, 7u);
	EXPECT_EQ(read(), 15);
	EXPECT_EQ(tlv_read(buf_.data()).type, 13u);
	EXPECT_EQ(buf_[14], 0xcc);
	closePeer();
	EXPECT_EQ(read(), -1);
}

// A peer that trickles bytes, each well within the receive timeout, does
// not hold the reader beyond the frame's deadline.
TEST_F(Reader, TricklingFrameEndsAtItsDeadline)
{
	cm_setFrameTimeoutMs(1000);
	std::atomic<bool> stop{false};
	std::atomic<size_t> sent{0};
	std::vector<unsigned char> frame = header(13, 100);
	frame.resize(112, 0x5a);
	std::thread writer([&] {
		for (size_t i = 0; i < frame.size() && !stop; ++i) {
			if (::send(sv_[1], &frame[i], 1, MSG_NOSIGNAL) != 1)
				break;
			++sent;
			usleep(100000);
		}
	});
	EXPECT_EQ(read(), 0);
	// Bytes the peer had given when the reader gave up: a busy machine only
	// slows the trickle further, so a reader that kept to its deadline has
	// left most of the frame unsent; one that waited for it had all 112.
	const size_t given = sent.load();
	stop = true;
	writer.join();
	cm_setFrameTimeoutMs(0);
	EXPECT_LT(given, frame.size()) << "the 11 s frame was waited for";
}

// Frames of one exchange, each quick, end at the exchange's deadline; the
// deadline binds only the descriptor it was set for.
TEST_F(Reader, ExchangeDeadlineEndsASlowExchange)
{
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		const auto f = header(7, 0);
		for (int i = 0; i < 150 && !stop; ++i) {
			if (::send(sv_[1], f.data(), f.size(), MSG_NOSIGNAL) != 12)
				break;
			usleep(100000);
		}
	});
	int frames = 0;
	{
		cm_exchangeDeadline limit(sv_[0], 1000);
		while (read() == 12)
			++frames;
	}
	stop = true;
	writer.join();
	EXPECT_GE(frames, 1);
	EXPECT_LT(frames, 150) << "the exchange outlived its deadline";

	// A deadline set for another descriptor does not bind this one.
	TearDown();
	SetUp();
	cm_exchangeDeadline other(sv_[1], 1);
	std::thread late([&] {
		usleep(200000);
		send(header(7, 0));
	});
	EXPECT_EQ(read(), 12);
	late.join();
}

TEST(Writer, GonePeerDoesNotKill)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	close(sv[1]);
	const char x[12] = {0};
	// Without MSG_NOSIGNAL this would raise SIGPIPE and end the test binary.
	EXPECT_FALSE(cm_writeAll(sv[0], x, sizeof(x)));
	close(sv[0]);
}

} // namespace
