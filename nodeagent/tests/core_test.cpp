// Dispatch, key slots, datagram checks, master choice and the scheduler.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cm_agent.h"
#include "cm_blockset.h"
#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_link.h"
#include "cm_rules.h"
#include "cm_sched.h"
#include "cm_udp.h"
#include "fake_nvram.h"
#include "nvram.h"
#include "test_util.h"

namespace {

std::atomic<int> g_handlerResult{1};
std::atomic<int> g_handlerCalls{0};
int fake_handler(int, cm_agentContext *, uint32_t type, uint32_t len, uint32_t, cm_keyNegoState *,
		 const unsigned char *)
{
	// The header words arrive in network byte order.
	EXPECT_EQ(ntohl(len), 0u);
	EXPECT_LT(ntohl(type), 100u);
	++g_handlerCalls;
	return g_handlerResult.load();
}

TEST(Dispatch, TypeByHandlerResult)
{
	const Bytes nak = header(RES_NAK, 0);
	struct {
		int type;
		int handler; // -1: no handler
		int ret;
		bool nakSent;
		bool failed;
	} rows[] = {
		{RES_KU, 0, -1, false, false},  {RES_NC, 0, -1, false, false}, {ACK_OK, 0, -1, false, false},
		{RSP_JOIN, 0, -1, false, false}, {RSP_RPT, 0, 1, true, true},   {REQ_NTF, 0, 1, true, true},
		{RSP_LEVEL, 0, 1, true, true},  {REQ_ADD, 0, 1, true, true},   {RSP_CHK, 1, 1, false, false},
		{REQ_NTF, 1, 1, false, false},  {RSP_RPT, 1, 1, false, false}, {RSP_JOIN, 1, 1, false, false},
		{RES_KU, 1, 0, false, false},   {RES_NC_NEWOB, 1, 0, false, false}, {RSP_LEVEL, 1, 0, false, false},
		{RSP_COST, 1, 1, false, false}, {RSP_WEVENT, -1, 1, false, false},
		{ACK_ADD, -1, 1, false, false}, {RES_NAK, -1, -1, false, false}, {RSP_LEVEL, -1, 0, false, false},
		// No rule: never handled, not answered, the connection read on.
		{REP_MSG, 1, 0, false, true},
	};
	curState = CM_STATE_INIT;
	for (const auto &r : rows) {
		const cm_tcpHandler real = cm_findTcpHandler(r.type);
		cm_registerTcpHandler(r.type, r.handler >= 0 ? fake_handler : nullptr);
		g_handlerResult = r.handler;
		g_handlerCalls = 0;
		SockPair p;
		const auto link = master_link(p.sv[0], r.type);
		const Bytes f = header(static_cast<uint32_t>(r.type), 0);
		bool failed = false;
		EXPECT_EQ(cm_packetProcessEx(p.sv[0], f.data(), 12, &cm_ctx, nullptr, &failed), r.ret)
			<< r.type << "/" << r.handler;
		EXPECT_EQ(g_handlerCalls.load(), r.handler >= 0 && r.type != REP_MSG ? 1 : 0) << r.type;
		EXPECT_EQ(p.written(), r.nakSent ? nak : Bytes()) << r.type << "/" << r.handler;
		EXPECT_EQ(failed, r.failed) << r.type;
		cm_registerTcpHandler(r.type, real);
	}
}

TEST(Dispatch, SizesChecked)
{
	SockPair p;
	bool failed = false;
	EXPECT_EQ(cm_packetProcess(p.sv[0], nullptr, 12, &cm_ctx, nullptr), 1);
	const Bytes f = header(RSP_RPT, 4);
	EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), 0, &cm_ctx, nullptr), 0);
	EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), 11, &cm_ctx, nullptr), 0);
	EXPECT_TRUE(p.written().empty());
	// Length word 4, no payload: RES_NAK, done, and reported as a failure.
	EXPECT_EQ(cm_packetProcessEx(p.sv[0], f.data(), 12, &cm_ctx, nullptr, &failed), 1);
	EXPECT_TRUE(failed);
	EXPECT_EQ(p.written(), header(RES_NAK, 0));
}

TEST(Dispatch, TypeNames)
{
	EXPECT_STREQ(cm_getTcpPacketTypeName(5), "REP_OK");
	EXPECT_STREQ(cm_getTcpPacketTypeName(98), "REP_MSG");
	EXPECT_STREQ(cm_getTcpPacketTypeName(81), "ACK_MESHKEY");
	EXPECT_EQ(cm_getTcpPacketTypeName(64), nullptr);
}

TEST(Dispatch, ConnectToClosedPortFailsInTime)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a;
	ASSERT_TRUE(bind_loopback(s, &a));
	close(s); // nobody listens there now
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	const int before = cm_connectAttemptsForTest();
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(sock_connect(fd, &a), -1);
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	// Three refused attempts, then it gives up; each is followed by its
	// 1 s pause, so it cannot end sooner.
	EXPECT_EQ(cm_connectAttemptsForTest() - before, 3);
	EXPECT_GE(secs, 2.5);
	close(fd);

	// A port that listens is connected at the first attempt.
	int l = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_TRUE(bind_loopback(l, &a));
	ASSERT_EQ(listen(l, 1), 0);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	const int again = cm_connectAttemptsForTest();
	EXPECT_EQ(sock_connect(fd, &a), 1);
	EXPECT_EQ(cm_connectAttemptsForTest() - again, 1);
	close(fd);
	close(l);
}

// Key slots, with the clock behind the seam.
int64_t g_now = 1000000;
int64_t test_clock()
{
	return g_now;
}

unsigned char kSlotKey1[32] = {9};

class Keys : public ::testing::Test {
protected:
	void SetUp() override
	{
		cm_setClockForTest(test_clock);
		cm_releaseKeys();
		for (cm_keySlots *s : {&cm_ctx.sessionKeys, &cm_ctx.groupKeys}) {
			s->keyStart = s->key1Start = 0;
			s->keyReady = 0;
		}
		curState = CM_STATE_INIT;
	}
	void TearDown() override
	{
		cm_releaseKeys();
		cm_setClockForTest(nullptr);
	}
	// Session slot 0 of the given age; slot 1 empty or of the given age.
	static void slots(int age0, bool has1, int age1)
	{
		unsigned char k[32];
		std::memset(k, 0x11, sizeof(k));
		cm_installSessionKey(k);
		cm_ctx.sessionKeys.keyStart = g_now - age0;
		if (has1) {
			cm_ctx.sessionKeys.key1 = kSlotKey1;
			cm_ctx.sessionKeys.key1Start = g_now - age1;
		}
	}
};

TEST_F(Keys, BoundaryTable)
{
	struct {
		int age0;
		bool has1;
		int age1;
		int expire;
		int current; // 0, 1, or -1 for none (empty slot chosen)
		int due;
	} rows[] = {
		{3149, false, 0, 0, 0, 0},   {3150, false, 0, 0, 0, 1},  {3600, false, 0, 1, 0, 1},
		{3601, false, 0, 1, -1, 0},  {100, true, 100, 0, 0, 0},  {3000, true, 100, 0, 0, 0},
		{100, true, 3000, 0, 1, 0},  {3601, true, -1, 0, 1, 0},  {4000, true, 3700, 1, 1, 0},
		{3600, true, 3150, 0, 0, 1}, {3600, true, 3600, 1, 0, 1}, {3601, true, 3601, 1, 1, 0},
	};
	for (const auto &r : rows) {
		slots(r.age0, r.has1, r.age1);
		EXPECT_EQ(cm_checkSessionKeyExpire(), r.expire) << r.age0 << "/" << r.age1;
		unsigned char *cur = cm_selectSessionKey(1);
		unsigned char *want = r.current == 0 ? cm_ctx.sessionKeys.key
				      : r.current == 1 ? cm_ctx.sessionKeys.key1
						       : nullptr;
		EXPECT_EQ(cur, want) << r.age0 << "/" << r.age1;
		EXPECT_EQ(cm_keyRenewalDue(&cm_ctx.sessionKeys, sessionKeyExpireTime), r.due)
			<< r.age0 << "/" << r.age1;
		cm_releaseKeys();
		cm_ctx.sessionKeys.key1Start = 0;
	}
}

TEST_F(Keys, GroupExpiryNeedsReady)
{
	EXPECT_EQ(cm_checkGroupKeyExpire(), 1);
	EXPECT_EQ(cm_selectGroupKey(1), nullptr);
}

std::string key_text(int n)
{
	std::string s;
	for (int i = 0; i < n; ++i) {
		char b[16];
		std::snprintf(b, sizeof(b), "%02x:", i + 0xa0);
		s += b;
	}
	return s;
}

Bytes sealed(int type, const std::string &json)
{
	unsigned char k[32];
	std::memset(k, 0x11, sizeof(k));
	int n = 0;
	unsigned char *m = cm_aesEncryptMsg(k, type, json.c_str(), static_cast<int>(json.size() + 1), &n);
	Bytes out(m, m + n);
	std::free(m);
	return out;
}

TEST_F(Keys, RenewedSessionKeyWaitsInFreeSlot)
{
	slots(3150, false, 0);
	const int64_t start0 = cm_ctx.sessionKeys.keyStart;
	SockPair p;
	const auto link = master_link(p.sv[0], RSP_SREKEY);
	const Bytes f = sealed(RSP_SREKEY, "{\"key\":\"" + key_text(32) + "\"}");
	EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr), 1);
	ASSERT_NE(cm_ctx.sessionKeys.key1, nullptr);
	EXPECT_EQ(cm_ctx.sessionKeys.key1[0], 0xa0);
	EXPECT_EQ(cm_ctx.sessionKeys.key1[31], 0xa0 + 31);
	EXPECT_EQ(cm_ctx.sessionKeys.key1Start, start0 + 3600);
	EXPECT_TRUE(p.written().empty());
	// The renewed key takes over exactly at the end of the old one's life.
	EXPECT_EQ(cm_selectSessionKey(1), cm_ctx.sessionKeys.key);
	g_now += 450; // age0 3600
	EXPECT_EQ(cm_selectSessionKey(1), cm_ctx.sessionKeys.key);
	g_now += 1; // age0 3601
	EXPECT_EQ(cm_selectSessionKey(1), cm_ctx.sessionKeys.key1);
	g_now -= 451;
}

TEST_F(Keys, RenewalRefusals)
{
	struct {
		std::string json;
		bool corrupt;
		int ret;
		bool nak;
	} rows[] = {
		{"{\"nokey\":1}", false, 1, false},
		{"not json", false, 1, true}, // not of its type's shape: refused as a failed message
		{"{\"key\":\"" + key_text(32) + "\"}", true, 1, true}, // bad CRC: handler fails
	};
	for (const auto &r : rows) {
		slots(3150, false, 0);
		Bytes f = sealed(RSP_SREKEY, r.json);
		if (r.corrupt)
			f[12] ^= 1;
		SockPair p;
		const auto link = master_link(p.sv[0], RSP_SREKEY);
		EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr), r.ret);
		EXPECT_EQ(cm_ctx.sessionKeys.key1, nullptr) << r.json;
		EXPECT_EQ(p.written(), r.nak ? header(RES_NAK, 0) : Bytes()) << r.json;
	}
	// No session key at all: the handler fails.
	cm_releaseKeys();
	cm_ctx.sessionKeys.keyStart = 0;
	SockPair p;
	const auto link = master_link(p.sv[0], RSP_SREKEY);
	const Bytes f = sealed(RSP_SREKEY, "{\"key\":\"" + key_text(32) + "\"}");
	EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr), 1);
	EXPECT_EQ(p.written(), header(RES_NAK, 0));
}

// A key text with fewer than 32 values is taken with the missing bytes at
// zero, for the renewed session and group keys and the first group key.
TEST_F(Keys, ShortKeyTextIsPadded)
{
	for (int count : {31, 16, 1}) {
		slots(3150, false, 0);
		SockPair p;
		const auto link = master_link(p.sv[0], RSP_SREKEY);
		const Bytes f = sealed(RSP_SREKEY, "{\"key\":\"" + key_text(count) + "\"}");
		EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr), 1);
		ASSERT_NE(cm_ctx.sessionKeys.key1, nullptr) << count;
		EXPECT_EQ(cm_ctx.sessionKeys.key1[count - 1], 0xa0 + count - 1) << count;
		for (int i = count; i < 32; ++i)
			EXPECT_EQ(cm_ctx.sessionKeys.key1[i], 0) << count << " byte " << i;
		EXPECT_TRUE(p.written().empty());
	}
	slots(10, false, 0);
	SockPair q;
	const auto qlink = master_link(q.sv[0], RSP_GKEY);
	const Bytes g = sealed(RSP_GKEY, "{\"key\":\"" + key_text(20) + "\",\"time\":0}");
	EXPECT_EQ(cm_packetProcess(q.sv[0], g.data(), static_cast<int>(g.size()), &cm_ctx, nullptr), 1);
	EXPECT_EQ(q.written(), header(ACK_GKEY, 0));
	ASSERT_NE(cm_selectGroupKey(1), nullptr);
	EXPECT_EQ(cm_selectGroupKey(1)[19], 0xa0 + 19);
	EXPECT_EQ(cm_selectGroupKey(1)[20], 0);
	EXPECT_EQ(cm_selectGroupKey(1)[31], 0);
}

TEST_F(Keys, FirstGroupKey)
{
	slots(10, false, 0);
	SockPair p;
	const auto link = master_link(p.sv[0], RSP_GKEY);
	const Bytes f = sealed(RSP_GKEY, "{\"key\":\"" + key_text(32) + "\",\"time\":\"100\"}");
	EXPECT_EQ(cm_packetProcess(p.sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr), 1);
	EXPECT_EQ(p.written(), header(ACK_GKEY, 0));
	EXPECT_EQ(cm_ctx.groupKeys.keyReady.load(), 1);
	EXPECT_EQ(cm_ctx.groupKeys.keyStart, g_now - 100);
	ASSERT_NE(cm_selectGroupKey(1), nullptr);
	EXPECT_EQ(cm_selectGroupKey(1)[5], 0xa5);
	EXPECT_EQ(cm_checkGroupKeyExpire(), 0);
	// Ages at the master beyond any clock: held to a bound, the key is
	// installed run out (or not yet started) without overflow.
	struct {
		const char *time;
		int expired;
	} ages[] = {{"9223372036854775807", 1}, {"-9223372036854775808", 0}, {"3601", 1}, {"3600", 1},
		    {"3599", 0}};
	for (const auto &a : ages) {
		SockPair r;
		const auto rlink = master_link(r.sv[0], RSP_GKEY);
		const Bytes g = sealed(RSP_GKEY, "{\"key\":\"" + key_text(32) + "\",\"time\":" + a.time + "}");
		EXPECT_EQ(cm_packetProcess(r.sv[0], g.data(), static_cast<int>(g.size()), &cm_ctx, nullptr), 1);
		EXPECT_EQ(r.written(), header(ACK_GKEY, 0)) << a.time;
		EXPECT_EQ(cm_checkGroupKeyExpire(), a.expired) << a.time;
	}
	// Length 0: acknowledged, nothing stored.
	SockPair q;
	const auto qlink = master_link(q.sv[0], RSP_GKEY);
	const Bytes bare = header(RSP_GKEY, 0);
	EXPECT_EQ(cm_packetProcess(q.sv[0], bare.data(), 12, &cm_ctx, nullptr), 1);
	EXPECT_EQ(q.written(), header(ACK_GKEY, 0));
}

// A bare key message (length 0) is still a message under the session key:
// without a current session key it fails (RES_NAK) before its length is
// looked at; with one, RSP_GKEY is acknowledged and the renewals are done.
TEST_F(Keys, BareKeyMessagesNeedSessionKey)
{
	struct {
		int type;
		bool haveKey;
		Bytes answer;
	} rows[] = {
		{RSP_GKEY, false, header(RES_NAK, 0)},   {RSP_SREKEY, false, header(RES_NAK, 0)},
		{RSP_GREKEY, false, header(RES_NAK, 0)}, {RSP_GKEY, true, header(ACK_GKEY, 0)},
		{RSP_SREKEY, true, Bytes()},             {RSP_GREKEY, true, Bytes()},
	};
	for (const auto &r : rows) {
		cm_releaseKeys();
		cm_ctx.sessionKeys.keyStart = cm_ctx.sessionKeys.key1Start = 0;
		if (r.haveKey)
			slots(10, false, 0);
		SockPair p;
		const auto link = master_link(p.sv[0], r.type);
		const Bytes bare = header(static_cast<uint32_t>(r.type), 0);
		bool failed = false;
		EXPECT_EQ(cm_packetProcessEx(p.sv[0], bare.data(), 12, &cm_ctx, nullptr, &failed), 1)
			<< r.type << "/" << r.haveKey;
		EXPECT_EQ(failed, !r.haveKey) << r.type << "/" << r.haveKey;
		EXPECT_EQ(p.written(), r.answer) << r.type << "/" << r.haveKey;
		EXPECT_EQ(cm_ctx.groupKeys.keyReady.load(), 0) << r.type;
		EXPECT_EQ(cm_ctx.sessionKeys.key1, nullptr) << r.type;
	}
}

TEST_F(Keys, ClockStepShiftsStarts)
{
	slots(100, true, 50);
	const int64_t s0 = cm_ctx.sessionKeys.keyStart, s1 = cm_ctx.sessionKeys.key1Start;
	cm_shiftKeyStarts(7);
	EXPECT_EQ(cm_ctx.sessionKeys.keyStart, s0 + 7);
	EXPECT_EQ(cm_ctx.sessionKeys.key1Start, s1 + 7);
	EXPECT_EQ(cm_ctx.groupKeys.keyStart, 0) << "a start of 0 stays 0";
}

// Datagram checks.
std::atomic<int> g_roam{0}, g_diag{0}, g_lastLen{-1};
int roam(uint32_t, uint32_t len, uint32_t, const unsigned char *, const char *)
{
	g_lastLen = static_cast<int>(ntohl(len));
	++g_roam;
	return 1;
}
int diag(uint32_t, uint32_t, uint32_t, const unsigned char *, const char *)
{
	++g_diag;
	return 1;
}

Bytes datagram(uint32_t type, const std::string &payload, int lenDelta = 0, bool badCrc = false)
{
	const auto *p = reinterpret_cast<const unsigned char *>(payload.data());
	uint32_t crc = crc32_raw(0, p, static_cast<int>(payload.size()));
	Bytes d = header(type, static_cast<uint32_t>(payload.size() + lenDelta), badCrc ? crc ^ 1 : crc);
	d.insert(d.end(), payload.begin(), payload.end());
	return d;
}

void settle()
{
	for (int i = 0; i < 200 && cm_workersActive() > 0; ++i)
		usleep(5000);
}

TEST(Udp, ChecksAndRelays)
{
	pthread_attr_init(&cm_threadAttr);
	cm_setUdpRelays(roam, diag);
	struct {
		Bytes d;
		bool accepted;
		int roam, diag;
	} rows[] = {
		{datagram(REQ_STAMON, "abc"), true, 1, 0},
		{datagram(REQ_EXAPCHECK, "x"), true, 1, 0},
		{datagram(REQ_CHKSTA, "abc"), true, 0, 1},
		{datagram(RSP_CHKSTA, "abc"), false, 0, 0},       // dropped on the socket thread
		{datagram(REQ_ACL, "abc", 1), false, 0, 0},       // length one more than sent
		{datagram(REQ_ACL, "abc", 0, true), true, 0, 0},  // bad CRC: dropped by the thread
		{datagram(8, "abc"), true, 0, 0},                 // unknown type: no relay
		{datagram(REQ_STAFILTER, ""), true, 1, 0},        // bare header reaches the relay
		{Bytes(11, 0), false, 0, 0},
	};
	for (const auto &r : rows) {
		g_roam = g_diag = 0;
		EXPECT_EQ(cm_acceptUdpDatagram(r.d.data(), static_cast<int>(r.d.size()), "10.77.0.9"), r.accepted);
		settle();
		EXPECT_EQ(g_roam.load(), r.roam);
		EXPECT_EQ(g_diag.load(), r.diag);
	}
	// A datagram cut at 2047 bytes fails the size check.
	Bytes big = datagram(REQ_STAMON, std::string(3000, 'z'));
	EXPECT_FALSE(cm_acceptUdpDatagram(big.data(), 2047, "10.77.0.9"));
	cm_setUdpRelays(nullptr, nullptr);
}

// The master's replies to the node's reports end the exchange: the
// report counts as delivered.
TEST(Dispatch, ReportRepliesEndTheExchange)
{
	for (int type : {RSP_FWSTAT, RSP_CONNDIAG}) {
		const Bytes f = header(static_cast<uint32_t>(type), 0);
		const auto link = master_link(-1, type);
		EXPECT_EQ(cm_packetProcess(-1, f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr), 1) << type;
	}
	const Bytes other = header(RSP_CHKSTA + 100, 0);
	const auto link = master_link(-1, RSP_CHKSTA + 100);
	EXPECT_EQ(cm_packetProcess(-1, other.data(), static_cast<int>(other.size()), &cm_ctx, nullptr), 0);
}

// Datagrams per sender: a burst, then the refill rate; each sender on
// its own; the table of senders stays bounded.
TEST(Udp, RatePerSender)
{
	cm_udpRateReset();
	int allowed = 0;
	for (int i = 0; i < CM_UDP_BURST + 10; ++i)
		allowed += cm_udpRateAllow("10.77.0.5", 1000) ? 1 : 0;
	EXPECT_EQ(allowed, CM_UDP_BURST);
	EXPECT_TRUE(cm_udpRateAllow("10.77.0.6", 1000)) << "another sender keeps its own budget";
	EXPECT_FALSE(cm_udpRateAllow("10.77.0.5", 1050));
	// One second later: CM_UDP_RATE more.
	allowed = 0;
	for (int i = 0; i < CM_UDP_RATE + 5; ++i)
		allowed += cm_udpRateAllow("10.77.0.5", 2000) ? 1 : 0;
	EXPECT_EQ(allowed, CM_UDP_RATE);
	// Many senders: the oldest makes room, and comes back with a full budget.
	for (int i = 0; i < CM_UDP_SENDERS * 2; ++i)
		EXPECT_TRUE(cm_udpRateAllow(("10.1.0." + std::to_string(i)).c_str(), 3000 + i));
	EXPECT_TRUE(cm_udpRateAllow("10.77.0.5", 9000));
	cm_udpRateReset();
}

TEST(Discovery, PickMaster)
{
	const std::string own = "02:4E:00:00:00:02";
	struct {
		std::string list;
		bool found;
		std::string ip;
	} rows[] = {
		{"<M1>10.77.0.1>02:4E:00:00:00:01>1", true, "10.77.0.1"},
		{"<M2>10.77.0.2>02:4E:00:00:00:02>1<M1>10.77.0.1>02:4E:00:00:00:01>1", true, "10.77.0.1"},
		{"<M3>10.77.0.3>02:4E:00:00:00:03>0<M1>10.77.0.1>02:4E:00:00:00:01>2", true, "10.77.0.1"},
		{"<M3>10.77.0.3>02:4E:00:00:00:03<M1>10.77.0.1>02:4E:00:00:00:01>1", true, "10.77.0.1"},
		{"<<M1>10.77.0.1>02:4E:00:00:00:01>1<", true, "10.77.0.1"},
		{"<M1>10.77.0.1>02:4E:00:00:00:01>1>extra", false, ""},
		{"<M2>10.77.0.2>02:4e:00:00:00:02>1", true, "10.77.0.2"}, // case-sensitive compare
		{"<M3>10.77.0.3>02:4E:00:00:00:03>0", false, ""},
		{"", false, ""},
		// Entries with an empty field or no IPv4 address are passed over,
		// so the next master is found.
		{"<M1>>02:4E:00:00:00:01>1<M5>10.77.0.5>02:4E:00:00:00:05>1", true, "10.77.0.5"},
		{"<>10.77.0.1>02:4E:00:00:00:01>1<M5>10.77.0.5>02:4E:00:00:00:05>1", true, "10.77.0.5"},
		{"<M1>10.77.0.1>>1<M5>10.77.0.5>02:4E:00:00:00:05>1", true, "10.77.0.5"},
		{"<M1>10.77.0.1>02:4E:00:00:00:01><M5>10.77.0.5>02:4E:00:00:00:05>1", true, "10.77.0.5"},
		{"<M1>master.lan>02:4E:00:00:00:01>1<M5>10.77.0.5>02:4E:00:00:00:05>1", true, "10.77.0.5"},
		{"<RT>>02:4E:00:00:00:01>1", false, ""},
	};
	for (const auto &r : rows) {
		cm_masterEntry m;
		EXPECT_EQ(cm_pickMaster(r.list, own, &m), r.found) << r.list;
		if (r.found) {
			EXPECT_EQ(m.ip, r.ip) << r.list;
		}
	}
}

// Scheduler, with uptime behind the seam.
long g_up = 100;
long test_uptime()
{
	return g_up;
}
int g_fired[3];
void cb0(sched_node *n)
{
	++g_fired[0];
	n->timeout = get_sched_time() + 2;
}
void cb1(sched_node *n)
{
	++g_fired[1];
	n->timeout = get_sched_time() + 5;
}

TEST(Sched, DueTimersAndDisabled)
{
	fake_nvram_clear();
	cm_setUptimeForTest(test_uptime);
	sched_reset_for_test();
	std::memset(g_fired, 0, sizeof(g_fired));
	sched_node a = {102, cb0, nullptr, "A"};
	sched_node b = {105, cb1, nullptr, "B"};
	sched_node off = {0, cb1, nullptr, "Off"};
	sched_node none = {101, nullptr, nullptr, "None"};
	add_sched(&a);
	add_sched(&b);
	add_sched(&off);
	add_sched(&none);
	EXPECT_EQ(sched_run_round(), 2) << "cfg_dswt unset: 2 s";
	EXPECT_EQ(g_fired[0], 0);
	g_up = 102;
	sched_run_round();
	EXPECT_EQ(g_fired[0], 1);
	EXPECT_EQ(a.timeout, 104);
	g_up = 110; // both late: each runs once and re-arms from the round's time
	nvram_set("cfg_dswt", "10");
	EXPECT_EQ(sched_run_round(), 10);
	EXPECT_EQ(g_fired[0], 2);
	EXPECT_EQ(g_fired[1], 1);
	EXPECT_EQ(b.timeout, 115);
	EXPECT_EQ(off.timeout, 0);
	sched_reset_for_test();
	cm_setUptimeForTest(nullptr);
	fake_nvram_clear();
}

TEST(Sched, KeepAliveCounts)
{
	cm_setUptimeForTest(test_uptime);
	g_up = 500;
	sched_node n = {1, cm_checkKeepAliveEvent, nullptr, "KeepAliveCheck"};
	keepAliveCount = 0;
	curState = CM_STATE_INIT;
	for (int i = 0; i < 11; ++i)
		cm_checkKeepAliveEvent(&n);
	EXPECT_EQ(keepAliveCount.load(), 11);
	EXPECT_EQ(n.timeout, 505);
	cm_resetDefaultFlag = 1;
	cm_checkKeepAliveEvent(&n); // a pending reset neither counts nor clears
	EXPECT_EQ(keepAliveCount.load(), 11);
	cm_resetDefaultFlag = 0;
	curState = CM_STATE_DISCONNECTED;
	cm_checkKeepAliveEvent(&n);
	EXPECT_EQ(keepAliveCount.load(), 0);
	curState = CM_STATE_INIT;
	cm_setUptimeForTest(nullptr);
}

} // namespace

namespace {

// The strict reading of an opened payload.
TEST(Rules, TextShape)
{
	const cm_field level[] = {{"level", cm_json::IntOrText, false}, {"ts", cm_json::Int, false}, {nullptr, cm_json::Any, false}};
	const cm_field check[] = {{"cfg_ver", cm_json::IntOrText, true}, {nullptr, cm_json::Any, false}};
	struct {
		std::string plain;
		const cm_field *fields;
		bool fits;
	} rows[] = {
		{std::string("{}\0", 3), nullptr, true},
		{"{}", nullptr, true}, // without its NUL
		{std::string("{}\0\0", 4), nullptr, false},
		{std::string("{}\0{\"a\":1}\0", 11), nullptr, false},
		{std::string("{\"a\":\"x\0y\"}\0", 12), nullptr, false},
		{std::string("{}x\0", 4), nullptr, false},
		{std::string("{}{}\0", 5), nullptr, false},
		{std::string("[]\0", 3), nullptr, false},
		{std::string("7\0", 2), nullptr, false},
		{std::string("\"s\"\0", 4), nullptr, false},
		{std::string("{\"a\":1,}\0", 9), nullptr, false}, // not strict JSON
		{std::string("{\"a\":\"\xff\"}\0", 10), nullptr, false}, // not UTF-8
		{std::string("", 0), nullptr, false},
		{std::string("\0", 1), nullptr, false},
		{std::string("{\"level\":\"3\",\"ts\":5}\0", 21), level, true},
		{std::string("{\"level\":3}\0", 12), level, true},
		{std::string("{\"level\":[3]}\0", 14), level, false},
		{std::string("{\"ts\":\"5\"}\0", 11), level, false},
		{std::string("{\"mac\":\"02:4E:00:00:00:02\"}\0", 28), check, false},
		{std::string("{\"cfg_ver\":\"2\"}\0", 16), check, true},
	};
	for (const auto &r : rows)
		EXPECT_EQ(cm_textHasShape(reinterpret_cast<const unsigned char *>(r.plain.data()),
					  static_cast<int>(r.plain.size()), r.fields),
			  r.fits)
			<< r.plain;
}

// The strict reading against texts built to strain it: nesting past the
// reader's depth (a few levels, and 200,000) and a duplicate member whose
// last value has the wrong type are not taken as of their type's shape.
TEST(Rules, TextShapeUnderStrain)
{
	const cm_field check[] = {{"cfg_ver", cm_json::IntOrText, true}, {nullptr, cm_json::Any, false}};
	auto nested = [](int depth) {
		return "{\"cfg_ver\":1,\"a\":" + std::string(static_cast<size_t>(depth), '[') +
		       std::string(static_cast<size_t>(depth), ']') + "}";
	};
	struct {
		std::string text;
		bool fits;
	} rows[] = {
		{nested(8), true},
		{nested(40), false},
		{nested(200000), false},
		{R"({"cfg_ver":"2","cfg_ver":[1]})", false},
		{R"({"cfg_ver":[1],"cfg_ver":"2"})", true}, // the last member counts, for the handler too
	};
	for (const auto &r : rows) {
		const std::string plain = r.text + std::string(1, '\0');
		EXPECT_EQ(cm_textHasShape(reinterpret_cast<const unsigned char *>(plain.data()),
					  static_cast<int>(plain.size()), check),
			  r.fits)
			<< r.text.substr(0, 60);
	}
}

// What the escapes and numbers of JSON hide from a byte-wise check: a NUL
// written as \u0000 (the handler, reading the member as a C string, sees
// less than the rule judged), a lone surrogate (no UTF-8 text), an integer
// past 64 bits (read as another number). None is a text or an integer of
// its member's type.
TEST(Rules, TextShapeEscapesAndNumbers)
{
	const cm_field fields[] = {{"key", cm_json::Text, false}, {"ts", cm_json::Int, false},
				   {nullptr, cm_json::Any, false}};
	for (const std::string &text : {std::string(R"({"key":"a\u0000b"})"), std::string(R"({"key":"\ud800"})"),
					std::string(R"({"ts":123456789012345678901234567890})"),
					std::string(R"({"ts":-123456789012345678901234567890})")}) {
		const std::string plain = text + std::string(1, '\0');
		EXPECT_FALSE(cm_textHasShape(reinterpret_cast<const unsigned char *>(plain.data()),
					     static_cast<int>(plain.size()), fields))
			<< text;
	}
}

// Each type's row reads its payload as an honest master may send it: a
// real where a number or its text is read, any JSON text for the topology,
// integers up to 2^64-1 and any string bytes in what the node only stores;
// the lists refuse the members that mark another type's payload.
TEST(Rules, TypeShapes)
{
	struct {
		int type;
		std::string text;
		bool fits;
	} rows[] = {
		{RSP_GKEY, R"({"key":"61:62:","time":100.0})", true},
		{RSP_GKEY, R"({"key":"61:62:","time":"100"})", true},
		{RSP_GKEY, "{\"key\":\"61:\xe9:\",\"time\":0}", false},
		{RSP_LEVEL, R"({"maxlevel":3.0,"level":2.0})", true},
		{RSP_COST, R"({"cost":2.5,"ts":7})", true},
		{RSP_LEVEL, R"({"maxlevel":3,"ts":7.5})", false},
		{RSP_TOPOLOGY, R"([{"mac":"02:4E:00:00:00:0A"}])", true},
		{RSP_TOPOLOGY, R"([])", true},
		{RSP_TOPOLOGY, R"("text")", false},
		{REQ_NTF, "{\"notify_type\":19,\"cfg_ver\":\"9\",\"n\":18446744073709551615,\"s\":\"caf\xe9\"}", true},
		{REQ_NTF, R"({"notify_type":19,"n":18446744073709551616})", false},
		{REQ_NTF, R"({"notify_type":19,"n":-9223372036854775809})", false},
		{RSP_JOIN, "{\"private_feature\":{\"ssid\":\"\xe9\",\"n\":9223372036854775808}}", true},
		{RSP_CHK, "{\"cfg_ver\":\"3\",\"wireless\":{\"wl0_ssid\":\"caf\xe9\"}}", true},
		{RSP_RELIST, R"({"02:4E:00:00:00:0A":{"sta2g":"02:4E:00:00:01:0A"}})", true},
		{RSP_RELIST, R"({"key":"61:62:","time":0})", false},
		{RSP_APLIST, R"({"private_feature":{"location":1}})", false},
		{RSP_APLIST, R"({"cfg_ver":"3","wireless":{}})", false},
		{RSP_TOPOLOGY, R"({"ob_key":"0123"})", false},
		{RSP_APLIST, R"({"02:4E:00:00:00:0A":{"ssid":"Mesh"}})", true},
	};
	for (const auto &r : rows) {
		const std::string plain = r.text + std::string(1, '\0');
		EXPECT_EQ(cm_textHasTypeShape(r.type, reinterpret_cast<const unsigned char *>(plain.data()),
					      static_cast<int>(plain.size())),
			  r.fits)
			<< cm_getTcpPacketTypeName(r.type) << " " << r.text;
	}
}

// Who sends a frame, on which connection, in which state and after which
// message of the node decides whether it is taken.
TEST(Rules, SenderConnectionStateAndAnswer)
{
	cm_setMasterIp("10.77.0.1");
	curState = CM_STATE_PERCHECK;
	struct {
		cm_linkKind kind;
		const char *peer;
		int port;
		int sent; // the node's message on the link, 0 none
		int type;
		int state;
		cm_verdict verdict;
	} rows[] = {
		{cm_linkKind::Accepted, "10.77.0.9", 40000, 0, REQ_NTF, CM_STATE_PERCHECK, cm_verdict::Stranger},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, REQ_NTF, CM_STATE_PERCHECK, cm_verdict::Take},
		{cm_linkKind::Opened, "10.77.0.1", 7788, 0, REQ_NTF, CM_STATE_PERCHECK, cm_verdict::Unasked},
		{cm_linkKind::Opened, "10.77.0.1", 7789, REQ_LEVEL, RSP_LEVEL, CM_STATE_PERCHECK, cm_verdict::Stranger},
		{cm_linkKind::Opened, "10.77.0.1", 7788, REQ_LEVEL, RSP_LEVEL, CM_STATE_PERCHECK, cm_verdict::Take},
		{cm_linkKind::Opened, "10.77.0.1", 7788, REQ_COST, RSP_LEVEL, CM_STATE_PERCHECK, cm_verdict::Unasked},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, RSP_LEVEL, CM_STATE_PERCHECK, cm_verdict::Unasked},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, RSP_RELIST, CM_STATE_PERCHECK, cm_verdict::Take},
		{cm_linkKind::Opened, "10.77.0.1", 7788, 0, RSP_RELIST, CM_STATE_PERCHECK, cm_verdict::Take},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, REQ_ADD, CM_STATE_PERCHECK, cm_verdict::Unasked},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, REQ_ADD, CM_STATE_INIT, cm_verdict::Take},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, REQ_JOIN, RSP_JOIN, CM_STATE_PERCHECK, cm_verdict::Take},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, REQ_JOIN, RSP_JOIN, CM_STATE_APPROVED, cm_verdict::Unasked},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, RSP_JOIN, CM_STATE_PERCHECK, cm_verdict::Unasked},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, RES_NAK, CM_STATE_PERCHECK, cm_verdict::Unasked},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, REQ_JOIN, RES_NAK, CM_STATE_PERCHECK, cm_verdict::Take},
		{cm_linkKind::Accepted, "10.77.0.1", 40000, 0, REP_MSG, CM_STATE_PERCHECK, cm_verdict::Unasked},
	};
	for (const auto &r : rows) {
		curState = r.state;
		cm_link link(-1, r.kind, r.peer, r.port);
		if (r.sent)
			link.sent(static_cast<uint32_t>(r.sent));
		EXPECT_EQ(cm_judgeMessage(-1, static_cast<uint32_t>(r.type), nullptr, 0, 0), r.verdict)
			<< r.peer << ":" << r.port << " type " << r.type << " after " << r.sent << " in " << r.state;
		if (r.verdict == cm_verdict::Take && r.sent) {
			// One answer per message: a second one answers nothing.
			EXPECT_EQ(cm_judgeMessage(-1, static_cast<uint32_t>(r.type), nullptr, 0, 0), cm_verdict::Unasked)
				<< r.type;
		}
	}
	// No link: nothing is known of the sender.
	EXPECT_EQ(cm_judgeMessage(-1, REQ_NTF, nullptr, 0, 0), cm_verdict::Stranger);
	curState = CM_STATE_INIT;
}

// A payload that opens under the session key but is not of its type's
// shape is refused as a failed message; random payloads that happen to
// open are refused the same way.
TEST(Rules, OpenedPayloadMustHaveItsShape)
{
	cm_setMasterIp("10.77.0.1");
	curState = CM_STATE_PERCHECK;
	unsigned char k[32];
	std::memset(k, 0x11, sizeof(k));
	cm_installSessionKey(k);
	const Bytes own = sealed(ACK_CHK, "{\"mac\":\"02:4E:00:00:00:02\"}");
	for (int type : {RSP_CHK, RSP_LEVEL}) {
		cm_link link(-1, cm_linkKind::Opened, "10.77.0.1", CM_MASTER_TCP_PORT);
		link.sent(static_cast<uint32_t>(type == RSP_CHK ? REQ_CHK : REQ_LEVEL));
		const tlv_fields h = tlv_read(own.data());
		const cm_verdict want = type == RSP_CHK ? cm_verdict::BadShape : cm_verdict::Take;
		EXPECT_EQ(cm_judgeMessage(-1, static_cast<uint32_t>(type), own.data() + 12, h.len, h.crc), want) << type;
	}
	// Random 16-byte payloads: those that open (about one in 163) are
	// refused, the others are left to the handler, which cannot open them.
	unsigned int seed = 11;
	int opened = 0;
	for (int i = 0; i < 4000; ++i) {
		Bytes r(16);
		for (unsigned char &b : r)
			b = static_cast<unsigned char>(rand_r(&seed));
		cm_link link(-1, cm_linkKind::Opened, "10.77.0.1", CM_MASTER_TCP_PORT);
		link.sent(REQ_TOPOLOGY);
		const cm_verdict v = cm_judgeMessage(-1, RSP_TOPOLOGY, r.data(), 16, crc32_raw(0, r.data(), 16));
		EXPECT_NE(v, cm_verdict::Stranger);
		EXPECT_NE(v, cm_verdict::Unasked);
		if (v == cm_verdict::BadShape)
			++opened;
	}
	EXPECT_GT(opened, 0) << "no random payload opened: the test proves nothing";
	cm_releaseKeys();
	curState = CM_STATE_INIT;
}

} // namespace

namespace {

std::vector<unsigned char> text_blocks(const std::string &t)
{
	return std::vector<unsigned char>(t.begin(), t.end());
}

} // namespace

// A payload recorded whole is known whole; a payload made only of recorded
// blocks, in any order or number, is a splice; one block never recorded
// makes a payload fresh. Lengths that are not whole blocks have no blocks
// (only the whole counts).
TEST(BlockSet, WholesSplicesAndFreshBlocks)
{
	const std::string a = "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB", b = "CCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD";
	cm_blockSet set;
	const auto print = [](const std::string &t) {
		const auto v = text_blocks(t);
		return cm_blockPrintOf(v.data(), v.size());
	};
	EXPECT_EQ(set.seen(print(a)), cm_blockSet::Seen::Fresh);
	set.record(print(a));
	set.record(print(b));
	EXPECT_EQ(set.blocks(), 4u);
	EXPECT_EQ(set.wholes(), 2u);
	EXPECT_EQ(set.seen(print(a)), cm_blockSet::Seen::Whole);
	const struct {
		std::string text;
		cm_blockSet::Seen want;
		size_t fresh;
	} rows[] = {
		{a.substr(0, 16) + b.substr(16), cm_blockSet::Seen::Splice, 0},
		{b.substr(16) + a.substr(0, 16), cm_blockSet::Seen::Splice, 0},
		{a.substr(0, 16), cm_blockSet::Seen::Splice, 0},
		{a + a + b, cm_blockSet::Seen::Splice, 0},
		{a.substr(0, 16) + "EEEEEEEEEEEEEEEE", cm_blockSet::Seen::Fresh, 1},
		{"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", cm_blockSet::Seen::Fresh, 1},
		{a.substr(0, 15), cm_blockSet::Seen::Fresh, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		EXPECT_EQ(set.seen(print(r.text)), r.want);
		EXPECT_EQ(set.freshBlocks(print(r.text)), r.fresh);
	}
	set.clear();
	EXPECT_EQ(set.seen(print(a)), cm_blockSet::Seen::Fresh);
}
