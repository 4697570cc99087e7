// flowlogk's plain-C parts in user space: the control word, the reader's
// port and the record the log reader receives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kshim.h"
extern "C" {
#include "flowlogk.h"
}
#include "flowlogk_env.h"

namespace {

int enabled() { return g_env.flags & ENV_F_ENABLED ? 1 : 0; }

// Passes text.size() as the length, which leaves out the added terminator. This matches the /proc
// write, which hands over count bytes in a zeroed buffer one byte longer.
ssize_t ctrl(const std::string &text)
{
	std::vector<char> buf(text.begin(), text.end());
	buf.push_back('\0');	// as the /proc write hands it over
	return Ctrl_write(buf.data(), text.size());
}

TEST(FlowlogkCtrl, FirstWordExactly)
{
	struct Row { int before; const char *text; int after; };
	// Each row sets the flag, writes the text and checks the flag afterwards. Only an exact first
	// word changes it: "enabled", "Enable" and "x enable" leave it as it was. Every write,
	// recognised or not, must report its full length.
	const Row rows[] = {
		{ 0, "enable", 1 },		{ 0, "  enable and more\n", 1 },
		{ 0, "enabled", 0 },		{ 0, "Enable", 0 },
		{ 0, "nonsense words", 0 },	{ 0, "", 0 },
		{ 0, " \t\n", 0 },		{ 1, "disable", 0 },
		{ 1, "disable\n", 0 },		{ 1, "disabled", 1 },
		{ 1, "enable", 1 },		{ 0, "x enable", 0 },
		// longer than the word buffer: cut, so no longer the word
		{ 0, "enableeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 0 },
	};
	for (const Row &r : rows) {
		g_env.flags = r.before ? ENV_F_ENABLED : 0;
		std::string text(r.text);
		EXPECT_EQ(ctrl(text), (ssize_t)text.size()) << "[" << r.text << "]";
		EXPECT_EQ(enabled(), r.after) << "[" << r.text << "]";
	}
}

TEST(FlowlogkCtrl, ShowsTheState)
{
	for (int on = 0; on < 2; on++) {
		g_env.flags = on ? ENV_F_ENABLED : 0;
		char *text = Ctrl_show();
		ASSERT_NE(text, nullptr);
		EXPECT_EQ(std::string(text), on ? "{\"enabled\":1}\n" : "{\"enabled\":0}\n");
		kfree(text);
	}
	// Env_init must leave forwarding switched off.
	Env_init();
	EXPECT_EQ(enabled(), 0);
}

// The read hands back a 4-byte buffer that the caller owns and frees with kfree.
u32 port_read()
{
	size_t len = 0;
	char *p = MalNl_port_read(&len);
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(len, 4u);
	u32 v = 0;
	if (p)
		memcpy(&v, p, sizeof(v));
	kfree(p);
	return v;
}

TEST(FlowlogkPort, FourBytesOrNothing)
{
	MalNl_port_reset();
	char shortw[] = "abc";
	EXPECT_EQ(MalNl_port_write(shortw, 3), -EINVAL);
	EXPECT_EQ(MalNl_port_write(shortw, 0), -EINVAL);
	EXPECT_EQ(port_read(), 0u);

	char four[] = "\x01\x02\x03\x04";
	EXPECT_EQ(MalNl_port_write(four, 4), 4);
	// The bytes 01 02 03 04 are copied into the u32 as they stand, so this expected value holds on
	// a little-endian host.
	EXPECT_EQ(port_read(), 0x04030201u);
	EXPECT_EQ(MalNl_port(), 0x04030201u);

	char six[] = "\x05\x00\x00\x00\xff\xff";
	// Only the first four bytes become the port (5), yet the write still reports all 6.
	EXPECT_EQ(MalNl_port_write(six, 6), 6);
	EXPECT_EQ(MalNl_port(), 5u);
}

TEST(FlowlogkPort, ForgetsOnlyThePortThatFailed)
{
	char p7[] = "\x07\x00\x00\x00";
	EXPECT_EQ(MalNl_port_write(p7, 4), 4);
	// Forgetting is a compare-and-exchange, so a port that differs from the one held leaves the
	// held port in place.
	MalNl_port_forget(9);	// a new reader wrote 7 meanwhile
	EXPECT_EQ(MalNl_port(), 7u);
	MalNl_port_forget(7);
	EXPECT_EQ(MalNl_port(), 0u);
}

// Each field gets a distinct value so it can be found in the record. The src and dst bytes count
// up from 0x20 and 0x40, which shows how many of them were copied.
struct Fields {
	int level = 5;
	u32 w1 = 0x11223344;
	u8 family = 6, b3 = 0x33;
	u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
	u8 src[16], dst[16];
	u16 sport = 40000, dport = 443;
	u8 b9 = 9, b10 = 10, b11 = 11;
	u16 w12 = 0xabcd;
	Fields()
	{
		for (int i = 0; i < 16; i++) {
			src[i] = (u8)(0x20 + i);
			dst[i] = (u8)(0x40 + i);
		}
	}
};

int send(const Fields &f, const char *t1, int l1, const char *t2, int l2)
{
	return H_Nlk_sendLog(f.level, f.w1, f.family, f.b3, f.mac, f.src, f.sport,
			     f.dst, f.dport, f.b9, f.b10, f.b11, f.w12, t1, l1, t2, l2);
}

// memcpy allows reads at odd offsets such as 33 and 51 without an unaligned access.
template <typename T> T at(size_t off)
{
	T v;
	memcpy(&v, flenv_record + off, sizeof(v));
	return v;
}

TEST(FlowlogkRecord, Layout)
{
	ASSERT_EQ(H_Nlk_init(), 0);
	struct Row { u8 family; size_t alen; };
	// Family 6 copies 16 address bytes, while family 4 copies 4 and zero-fills the rest. The
	// record size is the same for both.
	for (const Row r : { Row{ 6, 16 }, Row{ 4, 4 } }) {
		flenv_reset();
		Fields f;
		f.family = r.family;
		ASSERT_EQ(send(f, "host.example", 12, "agent/1", 7), 0);
		ASSERT_EQ(flenv_sent, 1);
		// A 62-byte fixed part plus both texts: 62 + 12 + 7 = 81.
		ASSERT_EQ(flenv_record_len, 62u + 12 + 7);
		EXPECT_EQ(at<u32>(0), 0x11223344u);
		// The second word counts the bytes after the first 8: 81 - 8 = 73.
		EXPECT_EQ(at<u32>(4), flenv_record_len - 8);
		EXPECT_EQ(flenv_record[8], 5);
		EXPECT_EQ(flenv_record[9], r.family);
		EXPECT_EQ(flenv_record[10], 0x33);
		EXPECT_EQ(0, memcmp(flenv_record + 11, f.mac, 6));
		for (size_t i = 0; i < 16; i++) {
			EXPECT_EQ(flenv_record[17 + i], i < r.alen ? f.src[i] : 0) << i;
			EXPECT_EQ(flenv_record[35 + i], i < r.alen ? f.dst[i] : 0) << i;
		}
		// Fixed layout: 8 level, 9 family, 10 b3, 11 MAC, 17 src, 33 sport, 35 dst, 51 dport,
		// 53-55 b9-b11, 56 w12, 58 first text length, then that text, then the second length and
		// text.
		EXPECT_EQ(at<u16>(33), 40000);
		EXPECT_EQ(at<u16>(51), 443);
		EXPECT_EQ(flenv_record[53], 9);
		EXPECT_EQ(flenv_record[54], 10);
		EXPECT_EQ(flenv_record[55], 11);
		EXPECT_EQ(at<u16>(56), 0xabcd);
		EXPECT_EQ(at<u16>(58), 12);
		EXPECT_EQ(std::string((char *)flenv_record + 60, 12), "host.example");
		EXPECT_EQ(at<u16>(72), 7);
		EXPECT_EQ(std::string((char *)flenv_record + 74, 7), "agent/1");
	}
}

TEST(FlowlogkRecord, LevelsTextsAndMissingFields)
{
	struct Row { int level; u8 want; };
	// The level is clamped into 0..7: -3 gives 0, while 8 and 1000 give 7.
	for (const Row r : { Row{ -3, 0 }, Row{ 0, 0 }, Row{ 7, 7 }, Row{ 8, 7 }, Row{ 1000, 7 } }) {
		flenv_reset();
		Fields f;
		f.level = r.level;
		ASSERT_EQ(send(f, nullptr, 0, nullptr, 0), 0);
		EXPECT_EQ(flenv_record[8], r.want) << r.level;
	}
	// negative lengths carry no text; absent addresses and MAC are zeros
	flenv_reset();
	ASSERT_EQ(H_Nlk_sendLog(1, 0, 6, 0, nullptr, nullptr, 1, nullptr, 2, 0, 0, 0, 0,
				"abc", -1, "def", -5), 0);
	// With both texts empty, the two length words sit at 58 and 60.
	ASSERT_EQ(flenv_record_len, 62u);
	EXPECT_EQ(at<u16>(58), 0);
	EXPECT_EQ(at<u16>(60), 0);
	// Bytes 11 to 32 cover the MAC and the source address.
	for (size_t i = 11; i < 33; i++)
		EXPECT_EQ(flenv_record[i], 0) << i;
}

TEST(FlowlogkRecord, RefusedWholeAndCounted)
{
	std::string big(4096, 'x');
	Fields f;

	flenv_reset();
	// the longest record the sender passes on, and one byte more
	EXPECT_EQ(send(f, big.data(), 4096 - 62 - 10, big.data(), 10), 0);
	EXPECT_EQ(flenv_record_len, 4096u);
	// 4024 + 10 + 62 = 4096 is passed on; one byte more is refused with -EMSGSIZE, counted in
	// too_long, and not sent.
	EXPECT_EQ(send(f, big.data(), 4096 - 62 - 10, big.data(), 11), -EMSGSIZE);
	EXPECT_EQ(atomic_read(&g_stats.too_long), 1);
	EXPECT_EQ(flenv_sent, 1);

	flenv_queue_full = 1;
	// A refused job makes the send return -ENOBUFS, and the sender is never reached.
	EXPECT_EQ(send(f, "a", 1, "b", 1), -ENOBUFS);
	EXPECT_EQ(flenv_sent, 1);

	flenv_reset();
	kshim_fail_alloc_after(0);
	// A failed allocation returns -ENOMEM, is counted in no_memory and sends nothing.
	EXPECT_EQ(send(f, "a", 1, "b", 1), -ENOMEM);
	kshim_fail_alloc_after(-1);
	EXPECT_EQ(atomic_read(&g_stats.no_memory), 1);
	EXPECT_EQ(flenv_sent, 0);
}

}  // namespace
