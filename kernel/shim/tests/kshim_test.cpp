// The shim runs a module's plain-C code in user space: vtools' text helpers
// (built from the module's own source) and the shim's kernel services.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kshim.h"
#include "vtools.h"

namespace {

TEST(VText, TrimInPlace)
{
	struct Row { const char *in, *out; };
	const Row rows[] = {
		{ "  7 \n", "7" }, { "\t\r\nx y \v\f", "x y" }, { "", "" },
		{ "   ", "" }, { "abc", "abc" },
	};
	for (const Row &r : rows) {
		std::string buf(r.in);
		EXPECT_STREQ(v_trim(buf.data()), r.out) << "[" << r.in << "]";
	}
	// A null buffer is passed straight back as null.
	EXPECT_EQ(v_trim(nullptr), nullptr);
}

TEST(VText, StrtolBasesAndEnd)
{
	struct Row { const char *in; int base; long want; int used; };
	// used is how many characters were consumed. Leading blanks and a sign count, "018" in base 8
	// stops at '8', "0x" with no hex digit takes only the '0', and text with no digits leaves end
	// at its start.
	const Row rows[] = {
		{ "123", 10, 123, 3 },   { "  -42x", 10, -42, 5 },
		{ "0x1F", 16, 31, 4 },   { "1f", 16, 31, 2 },
		{ "017", 8, 15, 3 },     { "018", 8, 1, 2 },
		{ "0x", 16, 0, 1 },      { "zz", 10, 0, 0 },
		{ "010", 0, 8, 3 },      { "0x10", 0, 16, 4 },
		{ "+5", 10, 5, 2 },      { "", 10, 0, 0 },
	};
	for (const Row &r : rows) {
		char *end = nullptr;
		EXPECT_EQ(v_strtol(r.in, &end, r.base), r.want) << r.in;
		EXPECT_EQ(end - r.in, r.used) << r.in;
	}
}

TEST(VText, StrtolSaturates)
{
	EXPECT_EQ(v_strtol("99999999999999999999999", nullptr, 10), LONG_MAX);
	EXPECT_EQ(v_strtol("-99999999999999999999999", nullptr, 10), LONG_MIN);
	EXPECT_EQ(v_strtol("1", nullptr, 1), 0);	/* bad base */
	// v_atoi clamps to the int range rather than wrapping, and stops at the first blank after the
	// number, so " 12 34" gives 12.
	EXPECT_EQ(v_atoi("4294967296"), INT_MAX);
	EXPECT_EQ(v_atoi("-4294967296"), INT_MIN);
	EXPECT_EQ(v_atoi(" 12 34"), 12);
	EXPECT_EQ(v_atoi("x"), 0);
}

TEST(VText, SplitCommandLine)
{
	struct Row { const char *in; int ret; const char *word, *arg; };
	// Only space and tab separate the word. Leading blanks are skipped and trailing blanks, CR and
	// LF are trimmed. Blank or empty lines return -EINVAL but still set both pointers, to empty
	// strings.
	const Row rows[] = {
		{ "scan 0 www.example.com\n", 0, "scan", "0 www.example.com" },
		{ "  clean\t \t1 \r\n", 0, "clean", "1" },
		{ "on", 0, "on", "" },
		{ "on   ", 0, "on", "" },
		{ "log\t7\n\n", 0, "log", "7" },
		{ "a  b  c ", 0, "a", "b  c" },
		{ "x\ry z", 0, "x\ry", "z" },		/* only space and tab part */
		{ "", -EINVAL, "", "" },
		{ " \t\r\n", -EINVAL, "", "" },
	};
	for (const Row &r : rows) {
		std::string buf(r.in);
		char *word = nullptr, *arg = nullptr;
		EXPECT_EQ(v_split_cmd(buf.data(), &word, &arg), r.ret) << "[" << r.in << "]";
		ASSERT_NE(word, nullptr);
		ASSERT_NE(arg, nullptr);
		EXPECT_STREQ(word, r.word) << "[" << r.in << "]";
		EXPECT_STREQ(arg, r.arg) << "[" << r.in << "]";
	}
}

TEST(Shim, ByteOrderAndUnaligned)
{
	const u8 b[] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99 };
	// Bytes 22 33 44 55 from offset 1 read as 0x55443322 little-endian and 0x22334455 big-endian,
	// whatever the alignment.
	EXPECT_EQ(get_unaligned_le32(b + 1), 0x55443322u);
	EXPECT_EQ(get_unaligned_be32(b + 1), 0x22334455u);
	EXPECT_EQ(get_unaligned_le16(b + 7), 0x9988u);
	EXPECT_EQ(get_unaligned_le64(b + 1), 0x9988776655443322ull);
	u32 raw;
	memcpy(&raw, b, 4);
	EXPECT_EQ(le32_to_cpu(raw), 0x44332211u);
	EXPECT_EQ(be32_to_cpu(raw), 0x11223344u);
	u8 out[4];
	put_unaligned_be32(0x01020304u, out);
	EXPECT_EQ(out[0], 1);
	EXPECT_EQ(out[3], 4);
}

TEST(Shim, StrscpyReportsTruncation)
{
	char buf[4];
	EXPECT_EQ(strscpy(buf, "abc", sizeof(buf)), 3);
	EXPECT_STREQ(buf, "abc");
	// "abcd" needs 5 bytes with its NUL, so the 4-byte buffer gets "abc" and the call reports
	// -E2BIG.
	EXPECT_EQ(strscpy(buf, "abcd", sizeof(buf)), -E2BIG);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(strscpy(buf, "x", 0), -E2BIG);
}

TEST(Shim, PrintkIsCapturedWithoutLevel)
{
	kshim_log_clear();
	pr_err("ERROR:%s/%d: failed\n", "load", 7);
	// printk skips the \001 and '3' pair, so the log holds both messages with no prefix bytes; %X
	// of 0x1234 prints 1234.
	printk("\0013wrong magic, %X\n", 0x1234);
	EXPECT_STREQ(kshim_log_text(), "ERROR:load/7: failed\nwrong magic, 1234\n");
	kshim_log_clear();
	EXPECT_STREQ(kshim_log_text(), "");
}

TEST(Shim, AllocationFailureCanBeForced)
{
	// With a budget of 1, kzalloc succeeds, kmalloc fails and disarms the budget, and vmalloc
	// succeeds again. The kcalloc size overflows size_t and is refused by the size check.
	kshim_fail_alloc_after(1);
	void *a = kzalloc(16, GFP_ATOMIC);
	void *b = kmalloc(16, GFP_ATOMIC);
	void *c = vmalloc(16);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_NE(c, nullptr);	/* one failure only */
	EXPECT_EQ(static_cast<u8 *>(a)[15], 0);
	kfree(a);
	vfree(c);
	EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
}

TEST(Shim, NumbersAndAddresses)
{
	int v = 0;
	// One trailing newline is allowed but a trailing space is not. 99999999999 fits in long long
	// but not in int, so the int range check gives -ERANGE, and "-1" is refused by the sign check
	// for unsigned parses.
	EXPECT_EQ(kstrtoint("12\n", 10, &v), 0);
	EXPECT_EQ(v, 12);
	EXPECT_EQ(kstrtoint("12 ", 10, &v), -EINVAL);
	EXPECT_EQ(kstrtoint("99999999999", 10, &v), -ERANGE);
	unsigned int u = 0;
	EXPECT_EQ(kstrtouint("-1", 10, &u), -EINVAL);

	u8 a4[4] = {};
	EXPECT_EQ(in4_pton("10.0.0.1", -1, a4, -1, nullptr), 1);
	EXPECT_EQ(a4[0], 10);
	EXPECT_EQ(a4[3], 1);
	EXPECT_EQ(in4_pton("10.0.0", -1, a4, -1, nullptr), 0);
	u8 a6[16] = {};
	const char *end = nullptr;
	const char *text = "fe80::2]:80";
	// The ']' delimiter ends the address at index 7, so end points at it and ":80" is left unread.
	EXPECT_EQ(in6_pton(text, -1, a6, ']', &end), 1);
	EXPECT_EQ(end, text + 7);
	EXPECT_EQ(a6[0], 0xfe);
	EXPECT_EQ(a6[15], 2);
	char buf[8];
	// Ten characters into an 8-byte buffer store 7 plus the NUL, and 7 is returned.
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "0123456789"), 7);
}

TEST(Shim, LocksAtomicsWarn)
{
	DEFINE_SPINLOCK(l);
	spin_lock_bh(&l);
	spin_unlock_bh(&l);
	DEFINE_RWLOCK(rw);
	read_lock_bh(&rw);
	read_unlock_bh(&rw);
	write_lock_bh(&rw);
	write_unlock_bh(&rw);
	atomic_t a = ATOMIC_INIT(1);
	EXPECT_EQ(atomic_inc_return(&a), 2);
	// The count read back is the process-wide warn_count, so 1 holds only if nothing earlier in
	// the same run warned.
	EXPECT_EQ(WARN_ON(a.counter == 2), 1);
	EXPECT_EQ(kshim_warn_count(), 1);
}

}  // namespace
