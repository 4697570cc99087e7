// Name and address identification over the three slots, the helpers of
// the name scan, the vote, and the command file's logic.
// the standard headers first: the kernel shim that system headers pull in
// defines names (__init) that later standard headers use
#include <tuple>
#include <numeric>
#include <ostream>
#include <gtest/gtest.h>


#include "hostor_test_util.h"

namespace {

struct Result {
	int action = -1, qos = -1, content = -1, sid = -1;
	bool operator==(const Result &o) const
	{
		return std::tie(action, qos, content, sid) ==
		       std::tie(o.action, o.qos, o.content, o.sid);
	}
};

std::ostream &operator<<(std::ostream &os, const Result &r)
{
	return os << "{" << r.action << "," << r.qos << "," << r.content << "," << r.sid << "}";
}

Result dn(const std::string &name)
{
	Result r;
	hostor_scan_dn(name.c_str(), static_cast<int>(name.size()), &r.action, &r.qos,
		       &r.content, &r.sid);
	return r;
}

Result ip(int v6, const std::string &text)
{
	Result r;
	(v6 ? hostor_scan_ip6 : hostor_scan_ip4)(text.c_str(), 0, &r.action, &r.qos,
						  &r.content, &r.sid);
	return r;
}

class Identify : public ::testing::Test {
protected:
	void SetUp() override
	{
		xdb_release();
		hostor_init();
		kshim_log_clear();
	}
	void TearDown() override { hostor_release(); }
	void load_all()
	{
		ASSERT_EQ(load_slot(HOSTOR_SLOT_MAL, bytes_of(db_mal, sizeof(db_mal))), 0);
		ASSERT_EQ(load_slot(HOSTOR_SLOT_KEEL, bytes_of(db_keel, sizeof(db_keel))), 0);
		ASSERT_EQ(load_slot(HOSTOR_SLOT_APP, bytes_of(db_app, sizeof(db_app))), 0);
	}
};

TEST_F(Identify, NamesAcrossTheSlots)
{
	load_all();
	struct Row { const char *name; Result want; } rows[] = {
		// slot 1 decides alone and leaves the sid
		{"login.evilcorp.net", {5, 8, 41, -1}},
		// slot 0's vote and slot 2's id
		{"video.example.com", {1, 3, 14, 0x1234}},
		{"cdn.example.com", {2, 6, 40, 0x1234}},
		// equal counters: higher priority wins (action 3 over 1, content 40 over 14)
		{"tie.com", {3, 2, 40, 0x555}},
		// content 111 forces QoS class 1
		{"live.stream.net", {1, 1, 111, -1}},
		// raw matches vote with their length into counter B
		{"ads.tracker.com", {3, 6, 22, 0x99}},
		// digits and hyphens before the label are folded
		{"img42.shop.com", {1, 1, 9, 0x99}},
		{"cdn-01.shop.com", {2, 1, 7, 0x99}},
		// nothing known but the suffix
		{"nothing.org", {-1, -1, -1, -1}},
		{".example.com", {-1, -1, -1, -1}},
		{"", {-1, -1, -1, -1}},
	};
	for (auto &r : rows)
		EXPECT_EQ(dn(r.name), r.want) << r.name;
}

TEST_F(Identify, LongNamesAreScannedRawOnly)
{
	load_all();
	std::string shorter = std::string(100, 'q') + ".example.com";
	std::string longer = std::string(128, 'q') + ".example.com";
	EXPECT_EQ(dn(shorter).action, 2);
	EXPECT_EQ(dn(longer), Result{});	// slot 2 holds compacted patterns only
	std::string very = std::string(4000, 'a') + ".tracker.com";
	EXPECT_EQ(dn(very).content, 22);
}

TEST_F(Identify, EmptySlotsFindNothing)
{
	EXPECT_EQ(dn("video.example.com"), Result{});
	EXPECT_EQ(ip(0, "10.0.5.7"), Result{});
}

TEST_F(Identify, Addresses)
{
	load_all();
	struct Row { int v6; const char *text; Result want; } rows[] = {
		{0, "10.0.5.7", {2, 1, 23, 0x777}},	// longest prefix first
		{0, "10.0.9.9", {3, 4, 22, 0x777}},
		{0, "203.0.113.9", {4, 2, 40, -1}},	// slot 1 decides alone
		{0, "11.0.0.1", {-1, -1, -1, -1}},	// prefilter: no signature starts with 11
		{0, "10.0.0", {-1, -1, -1, -1}},
		{0, "10.0.5.7x", {-1, -1, -1, -1}},
		{1, "2001:db8::1", {1, 2, 5, 0x666}},
		{1, "2001:db8:bad::1", {5, 1, 41, -1}},
		{1, "2001:db9::1", {-1, -1, -1, -1}},
		{1, "not-an-address", {-1, -1, -1, -1}},
	};
	for (auto &r : rows)
		EXPECT_EQ(ip(r.v6, r.text), r.want) << r.text;
}

TEST_F(Identify, Ip6NeedsThePrefilterBlock)
{
	ASSERT_EQ(load_slot(0, bytes_of(db_ip6_noblock, sizeof(db_ip6_noblock))), 0);
	EXPECT_EQ(ip(1, "2001:db8::1"), Result{});
}

TEST_F(Identify, SplitName)
{
	ASSERT_EQ(load_slot(0, bytes_of(db_keel, sizeof(db_keel))), 0);
	struct xdb_slot *s = xdb_get(0);
	ASSERT_NE(s, nullptr);
	struct Row { const char *name; int ret; const char *label; unsigned P; } rows[] = {
		{"video.example.com", 0, "example", 3},
		{"www.co.uk", 0, "co", 2},	// www skipped: first label of the suffix
		{"m.co.uk", 0, "co", 2},
		{"www.com", -4, "", 0},		// www before a one-label suffix
		{"m.com", -4, "", 0},
		{"co.uk", 0, "co", 2},		// the whole name is a public suffix
		{"com", -4, "", 0},
		{"example", -4, "", 0},
		{"a.example.org", 0, "example", 3},	// last label without a known suffix
		{"a.example.", 0, "example", 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		struct hostor_match m = {};
		int ret = hostor_split_name(s->xac, r.name, strlen(r.name), &m);
		EXPECT_EQ(ret, r.ret);
		if (!ret) {
			EXPECT_EQ(std::string(m.label, m.n), r.label);
			EXPECT_EQ(m.P, r.P);
		}
	}
	struct hostor_match m = {};
	EXPECT_EQ(hostor_split_name(nullptr, "a.com", 5, &m), -2);
	xdb_put(0);
}

TEST(Compact, LetterPairsAndRows)
{
	struct Row { const char *in; std::string out; } rows[] = {
		{"aa", "\x01"},
		{"ab", "\xe1"},
		{"ac", "\xc1"},
		{"ad", "\x81"},
		{"th", "\x80"},
		{"tx", "tx"},
		{"a", "a"},
		{"a.b", "a.b"},
		{"abc", "\xe1" "c"},
		{"9z", "9z"},
	};
	for (auto &r : rows) {
		char out[64];
		u32 n = hostor_compact_letters(r.in, strlen(r.in), out, sizeof(out));
		EXPECT_EQ(std::string(out, n), r.out) << r.in;
	}
	char buf[32] = "example.com";
	u32 n = hostor_compact_letters(buf, strlen(buf), buf, sizeof(buf));
	EXPECT_LT(n, 11u);
	EXPECT_EQ(buf[n], '\0');
}

TEST(Compact, FoldDigits)
{
	char out[32];
	EXPECT_STREQ(hostor_fold_digits("ab12-3cd9", 9, out, sizeof(out)), "ab#cd#");
	EXPECT_EQ(hostor_fold_digits("abc", 3, out, sizeof(out)), nullptr);
	EXPECT_STREQ(out, "abc");
}

u32 id_of(u32 kind, u32 action, u32 qos, u32 content)
{
	return kind << 16 | action << 12 | qos << 8 | content;
}

TEST(Vote, CountersDoNotWrap)
{
	struct hostor_vote v = {};
	// 256 weight-1 votes for action 1 against one weight-9 vote for 2
	for (int i = 0; i < 256; i++)
		hostor_vote_add(nullptr, 0, id_of(9, 1, 0, 5), 0, 1, 0, &v, 0);
	hostor_vote_add(nullptr, 0, id_of(1, 2, 1, 6), 0, 1, 0, &v, 0);
	int a, q, c;
	hostor_vote_result(&v, &a, &q, &c);
	EXPECT_EQ(a, 1);
	EXPECT_EQ(q, 0);
	EXPECT_EQ(c, 5);
	EXPECT_EQ(v.count_a, 257u);
}

TEST(Vote, RefusedMatchesAndContentRules)
{
	struct hostor_vote v = {};
	hostor_vote_add(nullptr, 0, id_of(1, 1, 9, 5), 0, 1, 0, &v, 0);	// QoS 9
	hostor_vote_add(nullptr, 0, id_of(1, 1, 1, 200), 0, 1, 0, &v, 0);	// content 200
	EXPECT_EQ(v.count_a, 0u);
	hostor_vote_add(nullptr, 0, id_of(1, 7, 1, 5), 0, 1, 0, &v, 0);	// action 7
	int a, q, c;
	hostor_vote_result(&v, &a, &q, &c);
	EXPECT_EQ(a, -1);
	EXPECT_EQ(q, 1);
	EXPECT_EQ(c, 5);

	// A winner 16 (priority 3) against a B winner of value V
	struct Row { u32 vb; int want; } rows[] = { {2, 16}, {3, 16}, {5, 30} };
	for (auto &r : rows) {
		struct hostor_vote w = {};
		w.count_a = 1;
		w.cont_a[16] = 4;
		w.count_b = 1;
		w.cont_b[30] = r.vb;
		EXPECT_EQ(hostor_vote_content(&w), r.want) << r.vb;
	}
	struct hostor_vote w = {};
	w.count_a = 1; w.cont_a[0] = 3; w.count_b = 1; w.cont_b[7] = 1;
	EXPECT_EQ(hostor_vote_content(&w), 7);	// A winner 0 gives way
	w.cont_a[0] = 0; w.cont_a[22] = 3;
	EXPECT_EQ(hostor_vote_content(&w), 22);	// any other A winner stays
	struct hostor_vote e = {};
	e.count_a = 1; e.cont_a[14] = 2; e.cont_a[13] = 2;
	EXPECT_EQ(hostor_vote_content(&e), 14);	// priority 7 over 3
	e.cont_a[14] = 0; e.cont_a[10] = 2;
	EXPECT_EQ(hostor_vote_content(&e), 10);	// equal priorities: lower category
}

// ---- the command file ----

std::string result_text()
{
	char buf[128];
	hostor_cmd_result(buf, sizeof(buf));
	return buf;
}

int cmd(int (*fn)(char *, int), const std::string &arg)
{
	std::string copy = arg;
	return fn(copy.empty() ? nullptr : &copy[0], static_cast<int>(copy.size()));
}

TEST_F(Identify, ManualScanAndItsOneShotResult)
{
	load_all();
	EXPECT_EQ(result_text(), "hostor: data not prepared yet, state: 0\n");
	EXPECT_EQ(cmd(hostor_cmd_scan, "1 10.0.5.7"), 0);
	EXPECT_NE(std::string(kshim_log_text()).find("<scan> scanning IPv4: 10.0.5.7"),
		  std::string::npos);
	// a second lookup while the result waits is refused as busy
	kshim_log_clear();
	EXPECT_EQ(cmd(hostor_cmd_scan, "0 example.com"), -1);
	EXPECT_NE(std::string(kshim_log_text()).find("reader is busy now, type: hostor_test"),
		  std::string::npos);
	EXPECT_EQ(result_text(), "action: 2, qos: 1, content: 23, sid: 1911\n");
	EXPECT_EQ(result_text(), "hostor: data not prepared yet, state: 0\n");

	EXPECT_EQ(cmd(hostor_cmd_scan, "0 video.example.com"), 0);
	EXPECT_EQ(result_text(), "action: 1, qos: 3, content: 14, sid: 4660\n");
	EXPECT_EQ(cmd(hostor_cmd_scan, "2 2001:db8:bad::5"), 0);
	EXPECT_EQ(result_text(), "action: 5, qos: 1, content: 41, sid: -1\n");

	struct Row { const char *arg; const char *msg; } bad[] = {
		{"", "invalid args"},
		{"x", "invalid input format, expected: <type> <name>, got: x"},
		{"1", "invalid input format"},
		{"7 foo", "unsupported type: 7"},
	};
	for (auto &r : bad) {
		kshim_log_clear();
		EXPECT_EQ(cmd(hostor_cmd_scan, r.arg), -1) << r.arg;
		EXPECT_NE(std::string(kshim_log_text()).find(r.msg), std::string::npos) << r.arg;
		EXPECT_EQ(result_text(), "hostor: data not prepared yet, state: 0\n");
	}
	// a name longer than 255 characters is cut, not overflowed
	EXPECT_EQ(cmd(hostor_cmd_scan, "0 " + std::string(600, 'a')), 0);
	EXPECT_EQ(result_text(), "action: -1, qos: -1, content: -1, sid: -1\n");
}

TEST_F(Identify, Clean)
{
	load_all();
	struct Row { const char *arg; int ret; } rows[] = {
		{"3", 1}, {"-1", 1}, {"", 1}, {"   ", 1}, {"abc", 1}, {"1x", 1},
	};
	for (auto &r : rows)
		EXPECT_EQ(cmd(hostor_cmd_clean, r.arg), r.ret) << r.arg;
	EXPECT_EQ(xdb_available(0) + xdb_available(1) + xdb_available(2), 3);
	EXPECT_EQ(cmd(hostor_cmd_clean, " 2 "), 0);
	EXPECT_EQ(xdb_available(2), 0);
	EXPECT_EQ(cmd(hostor_cmd_clean, "2"), 0);	// already empty
}

TEST_F(Identify, EnabledFlag)
{
	EXPECT_EQ(hostor_enabled(), 1);
	hostor_stop();
	EXPECT_EQ(hostor_enabled(), 0);
	hostor_start();
	EXPECT_EQ(hostor_enabled(), 1);
}

} // namespace
