// The node's exchanges with a master on the loopback, and its UDP socket.
// Runs inside the namespace runner (ports 7788 of its own loopback).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_ipc.h"
#include "cm_keys.h"
#include "cm_report.h"
#include "cm_rules.h"
#include "cm_sched.h"
#include "cm_sock.h"
#include "cm_udp.h"
#include "cm_cfgcheck.h"
#include "cm_join.h"
#include "cm_link.h"
#include "cm_seen.h"
#include "cm_crypto.h"
#include "cm_topology.h"
#include "nvram.h"
#include "test_util.h"

namespace {

unsigned char kSession[32];

class Exchange : public ::testing::Test {
protected:
	void SetUp() override
	{
		pthread_attr_init(&cm_threadAttr);
		if (getenv("NODE_TEST_LOG"))
			nvram_set("cfg_dbg", "1");
		std::memset(kSession, 0x42, sizeof(kSession));
		// Every test begins with keys the node never had.
		cm_seenResetForTest();
		cm_installSessionKey(kSession);
		cm_setMasterIp("127.0.0.1");
		curState = CM_STATE_INIT;
		cm_approvalResult = -1;
		cm_resetDisconnection();
	}
	static std::string open_request(const Bytes &req)
	{
		if (req.size() < 12)
			return "";
		unsigned char *p = cm_aesDecryptMsg(kSession, nullptr, req.data() + 12,
						    static_cast<int>(req.size() - 12));
		std::string s = p ? reinterpret_cast<char *>(p) : "";
		std::free(p);
		return s;
	}
};

TEST_F(Exchange, AnswerInPiecesCompletes)
{
	const Bytes ok = header(RSP_CHANGED_CONFIG, 0);
	disconnectCount = 2;
	FakeMaster m({Bytes(ok.begin(), ok.begin() + 5), Bytes(ok.begin() + 5, ok.end())});
	EXPECT_EQ(cm_sendTcpPacket(REQ_CHANGED_CONFIG, "{\"mac\":\"02:4E:00:00:00:02\"}"), 1);
	EXPECT_EQ(disconnectCount.load(), 0);
	EXPECT_EQ(tlv_read(m.request.data()).type, static_cast<uint32_t>(REQ_CHANGED_CONFIG));
	EXPECT_EQ(open_request(m.request), "{\"mac\":\"02:4E:00:00:00:02\"}");
}

TEST_F(Exchange, NakCountsTowardsDisconnection)
{
	for (int i = 1; i <= 3; ++i) {
		FakeMaster m({header(RES_NAK, 0)});
		EXPECT_EQ(cm_sendTcpPacket(REQ_LEVEL, nullptr), 0);
		EXPECT_EQ(m.request, header(REQ_LEVEL, 0));
		EXPECT_EQ(disconnectCount.load(), i);
	}
	EXPECT_EQ(curState.load(), CM_STATE_DISCONNECTED);
	// State 3: no exchange is started.
	EXPECT_EQ(cm_sendTcpPacket(REQ_LEVEL, nullptr), 0);
}

TEST_F(Exchange, HandlerFailureStillEndsTheExchange)
{
	// The group key with a broken checksum: the node answers RES_NAK, and
	// the exchange is done all the same (the master has the message), so
	// the failure count is cleared.
	Bytes bad = header(RSP_GKEY, 16, 0x12345678); // an announcement whose checksum fails
	bad.resize(28, 0xab);
	disconnectCount = 2;
	FakeMaster m({bad});
	EXPECT_EQ(cm_sendTcpPacket(REQ_COST, nullptr), 1);
	m.wait();
	EXPECT_EQ(m.after, header(RES_NAK, 0));
	EXPECT_EQ(disconnectCount.load(), 0);
}

TEST_F(Exchange, LongestTextGoesWhole)
{
	const std::string longest(CM_TCP_TEXT_MAX, 'q');
	FakeMaster m({header(RSP_CHANGED_CONFIG, 0)});
	EXPECT_EQ(cm_sendTcpPacket(REQ_CHANGED_CONFIG, longest.c_str()), 1);
	EXPECT_EQ(open_request(m.request), longest);
}

TEST_F(Exchange, LongerTextIsRefused)
{
	// A cut text would reach the master as if it were whole: nothing is
	// sent, and the refusal counts as no failed exchange.
	for (size_t size : {CM_TCP_TEXT_MAX + 1, size_t{40000}}) {
		SCOPED_TRACE(size);
		FakeMaster m({header(RSP_CHANGED_CONFIG, 0)});
		EXPECT_EQ(cm_sendTcpPacket(REQ_CHANGED_CONFIG, std::string(size, 'q').c_str()), 0);
		EXPECT_EQ(disconnectCount.load(), 0);
		m.stop();
		EXPECT_FALSE(m.connected) << m.request.size() << " bytes reached the master";
	}
}

TEST_F(Exchange, NoMasterFailsAndCounts)
{
	EXPECT_EQ(cm_sendTcpPacket(REQ_LEVEL, nullptr), 0);
	EXPECT_EQ(disconnectCount.load(), 1);
}

TEST_F(Exchange, NoKeyNoExchange)
{
	cm_releaseKeys();
	cm_ctx.sessionKeys.keyStart = 0;
	EXPECT_EQ(cm_sendTcpPacket(REQ_LEVEL, nullptr), 0);
	EXPECT_EQ(curState.load(), CM_STATE_REKEY) << "both slots ran out";
}

TEST_F(Exchange, SessionKeyTimerAsksForRenewal)
{
	cm_ctx.sessionKeys.keyStart -= 3150;
	curState = CM_STATE_PERCHECK;
	FakeMaster m({header(RSP_SREKEY, 0)});
	sched_node n = {1, cm_checkSessionKeyEvent, nullptr, "SessionKeyCheck"};
	cm_checkSessionKeyEvent(&n);
	EXPECT_EQ(m.request, header(REQ_SREKEY, 0));
	EXPECT_EQ(n.timeout, get_sched_time() + 60);
}

// The node's TCP listener on the loopback, with the test as socket thread:
// peers connect from addresses of their own (127.0.0.x) and the test
// accepts each connection with the agent's own accept routine.
// The master's RES_KU, whose handler here answers kEcho + 1 (REQ_NC) and
// leaves the connection open for the next frame.
constexpr int kEcho = RES_KU;
cm_tcpHandler g_echoTypeHandler = nullptr;

int echo_handler(int fd, cm_agentContext *, uint32_t, uint32_t, uint32_t, cm_keyNegoState *,
		 const unsigned char *)
{
	const Bytes answer = header(kEcho + 1, 0);
	cm_writeAll(fd, answer.data(), answer.size());
	return 1;
}

class Listener : public ::testing::Test {
protected:
	void SetUp() override
	{
		pthread_attr_init(&cm_threadAttr);
		if (getenv("NODE_TEST_LOG"))
			nvram_set("cfg_dbg", "1");
		lfd_ = socket(AF_INET, SOCK_STREAM, 0);
		ASSERT_TRUE(bind_loopback(lfd_, &addr_));
		ASSERT_EQ(listen(lfd_, 64), 0);
		cm_ctx.tcpSock = lfd_;
		curState = CM_STATE_INIT;
		cm_approvalResult = -1;
		cm_setMasterIp("127.0.0.2");
		g_echoTypeHandler = cm_findTcpHandler(kEcho);
		cm_registerTcpHandler(kEcho, echo_handler);
		// Tries at a forgery are paid back at once unless a test counts them.
		cm_setTcpTryEveryMs(1);
	}
	void TearDown() override
	{
		for (int fd : peers_)
			close(fd);
		// Every connection thread ends once its peer is gone.
		for (int i = 0; i < 400 && cm_tcpConnections(nullptr) > 0; ++i)
			usleep(25000);
		EXPECT_EQ(cm_tcpConnections(nullptr), 0);
		cm_registerTcpHandler(kEcho, g_echoTypeHandler);
		cm_setTcpExchangeTimeoutMs(0);
		cm_setFrameTimeoutMs(0);
		cm_setTcpTryEveryMs(0);
		cm_setTcpProveMs(0);
		cm_tcpDropWaiting();
		cm_ctx.tcpSock = -1;
		close(lfd_);
	}
	// A connection from the given loopback address, accepted by the agent.
	int connect_from(const char *ip)
	{
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in src = {};
		src.sin_family = AF_INET;
		inet_pton(AF_INET, ip, &src.sin_addr);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)), 0) << ip;
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_)), 0) << ip;
		struct timeval tv = {10, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		// As the socket thread: the listener is looked at once the agent
		// may take a connection (a full pool's unkeyed connection gives
		// way once it has had its time).
		int wait = 0;
		for (int i = 0; i < 2000 && !cm_tcpMayAccept(&wait); ++i)
			usleep(5000);
		cm_rcvTcpHandler(&cm_ctx);
		// One that waits aside takes the place that frees for it.
		for (int i = 0; i < 2000 && cm_tcpWaiting() > 0; ++i) {
			cm_tcpMayAccept(&wait);
			if (cm_tcpWaiting() > 0)
				usleep(5000);
		}
		peers_.push_back(fd);
		return fd;
	}
	// What the agent answers to one echo request on fd: the answer's type,
	// 0 when the connection was closed, -1 when nothing came.
	static int echo(int fd)
	{
		const Bytes req = header(kEcho, 0);
		if (!cm_writeAll(fd, req.data(), req.size()))
			return 0;
		unsigned char buf[12];
		size_t got = 0;
		while (got < sizeof(buf)) {
			const ssize_t n = read_intr(fd, buf + got, sizeof(buf) - got);
			if (n == 0)
				return 0;
			if (n < 0)
				return errno == ECONNRESET ? 0 : -1;
			got += static_cast<size_t>(n);
		}
		return static_cast<int>(tlv_read(buf).type);
	}
	// True when the agent closes fd within a few seconds without a word.
	static bool closed_by_agent(int fd)
	{
		unsigned char c;
		const ssize_t n = read_intr(fd, &c, 1);
		return n == 0 || (n < 0 && errno == ECONNRESET);
	}
	// How many of fds the agent has closed already (none is waited for).
	static int closed_now(const std::vector<int> &fds)
	{
		int closed = 0;
		for (int fd : fds) {
			unsigned char c;
			const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
			if (n == 0 || (n < 0 && errno == ECONNRESET))
				++closed;
		}
		return closed;
	}
	int lfd_ = -1;
	struct sockaddr_in addr_ = {};
	std::vector<int> peers_;
};

// Forty slow senders, each trying to hold a connection with one byte of a
// header, from one host and from many: only the master opens exchanges on
// the node's port, so none of them is given a thread or a slot; the master
// gets every slot of the pool and its connections are answered.
TEST_F(Listener, SlowSendersDoNotLockOutTheMaster)
{
	for (int i = 0; i < 40; ++i) {
		char ip[32];
		std::snprintf(ip, sizeof(ip), "127.0.0.%d", i < 20 ? 10 : 11 + (i - 20) / 2);
		const int fd = connect_from(ip);
		const unsigned char one = 0;
		send(fd, &one, 1, MSG_NOSIGNAL);
		EXPECT_TRUE(closed_by_agent(fd)) << ip;
	}
	EXPECT_EQ(cm_tcpConnections(nullptr), 0);
	std::vector<int> master;
	for (int i = 0; i < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i)
		master.push_back(connect_from("127.0.0.2"));
	for (int fd : master)
		EXPECT_EQ(echo(fd), kEcho + 1);
	EXPECT_EQ(cm_tcpConnections("127.0.0.2"), CM_MAX_WORKERS[CM_WORKER_TCP]);
	// The pool is full now. Nothing on these connections opened under a
	// key, so the master's address connecting again takes the place of the
	// oldest of them: the pool stays bounded, the newest is served.
	const int again = connect_from("127.0.0.2");
	EXPECT_EQ(echo(again), kEcho + 1);
	EXPECT_TRUE(closed_by_agent(master[0]));
	EXPECT_LE(cm_tcpConnections(nullptr), CM_MAX_WORKERS[CM_WORKER_TCP]);
}

// Refusals are said once per episode whatever the number of senders or of
// message numbers: forty keyless hosts connecting in three rounds give at
// most one line each, and the master's address sending a hundred numbers
// no message has gives at most a few; every refusal is still counted.
TEST_F(Listener, RefusalsAreSaidOncePerEpisodeWhateverTheNumberOfSenders)
{
	const cm_refusalCount before = cm_refusals();
	for (int round = 0; round < 3; ++round) {
		for (int i = 1; i <= 40; ++i) {
			char ip[32];
			std::snprintf(ip, sizeof(ip), "127.0.1.%d", i);
			EXPECT_TRUE(closed_by_agent(connect_from(ip))) << ip;
		}
	}
	const cm_refusalCount hosts = cm_refusals();
	EXPECT_EQ(hosts.frames - before.frames, 120);
	EXPECT_LE(hosts.logged - before.logged, 40) << "a line per connection once the senders outnumber the table";
	const int fd = connect_from("127.0.0.2");
	for (uint32_t t = 0; t < 100; ++t) {
		const Bytes f = header(0x7000 + t, 0);
		ASSERT_TRUE(cm_writeAll(fd, f.data(), f.size()));
	}
	EXPECT_EQ(echo(fd), kEcho + 1);
	const cm_refusalCount numbers = cm_refusals();
	EXPECT_EQ(numbers.frames - hosts.frames, 100);
	EXPECT_LE(numbers.logged - hosts.logged, 3) << "a line per frame of a number of the sender's choice";
}

// A peer that sends whole frames, slowly, one after another: its exchange
// ends at the connection's deadline, and its slot is free again.
TEST_F(Listener, ExchangeHasADeadline)
{
	cm_setTcpExchangeTimeoutMs(1000);
	const int fd = connect_from("127.0.0.2");
	int answers = 0;
	for (int i = 0; i < 200; ++i) {
		const int r = echo(fd);
		if (r != kEcho + 1)
			break;
		++answers;
		usleep(100000);
	}
	EXPECT_GE(answers, 1);
	EXPECT_LT(answers, 200) << "the connection outlived its exchange deadline";
	for (int i = 0; i < 400 && cm_tcpConnections(nullptr) > 0; ++i)
		usleep(25000);
	EXPECT_EQ(cm_tcpConnections(nullptr), 0);
}

// A message the dispatcher aborts or refuses (the master's RES_NAK or
// RSP_JOIN when the node waits on nothing) does not end the master's
// connection: its next message, a retry say, is read and answered.
TEST_F(Listener, AbortedMessageKeepsTheConnection)
{
	// An RSP_JOIN its handler refuses.
	const cm_tcpHandler joinHandler = cm_findTcpHandler(RSP_JOIN);
	cm_registerTcpHandler(RSP_JOIN, [](int, cm_agentContext *, uint32_t, uint32_t, uint32_t, cm_keyNegoState *,
					   const unsigned char *) { return 0; });
	for (const Bytes &aborted : {header(RES_NAK, 0), header(RSP_JOIN, 0)}) {
		SCOPED_TRACE(tlv_read(aborted.data()).type);
		const int fd = connect_from("127.0.0.2");
		ASSERT_TRUE(cm_writeAll(fd, aborted.data(), aborted.size()));
		EXPECT_EQ(echo(fd), kEcho + 1);
	}
	cm_registerTcpHandler(RSP_JOIN, joinHandler);
}

// A peer that trickles one frame byte by byte loses its connection at the
// frame's deadline.
TEST_F(Listener, FrameHasADeadline)
{
	cm_setFrameTimeoutMs(1000);
	const int fd = connect_from("127.0.0.2");
	const Bytes frame = header(kEcho, 0);
	bool closed = false;
	for (size_t i = 0; i < frame.size() && !closed; ++i) {
		if (send(fd, &frame[i], 1, MSG_NOSIGNAL) != 1) {
			closed = true;
			break;
		}
		// Nothing comes back before the frame is whole; a close may.
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 400) > 0)
			closed = closed_by_agent(fd);
	}
	EXPECT_TRUE(closed) << "a frame sent over 4.8 s was taken whole";
}

// The local IPC socket: each connection is read on a thread of its own.
std::mutex g_rcLock;
std::vector<std::string> g_rcMessages;
int record_rc(const char *msg)
{
	std::lock_guard<std::mutex> g(g_rcLock);
	g_rcMessages.push_back(msg);
	return 1;
}

class Ipc : public ::testing::Test {
protected:
	void SetUp() override
	{
		pthread_attr_init(&cm_threadAttr);
		if (getenv("NODE_TEST_LOG"))
			nvram_set("cfg_dbg", "1");
		path_ = dir_.file("ipc");
		lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
		ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
		ASSERT_EQ(listen(lfd_, 16), 0);
		cm_registerIpcHandler("rc", record_rc);
		std::lock_guard<std::mutex> g(g_rcLock);
		g_rcMessages.clear();
	}
	void TearDown() override
	{
		for (int fd : clients_)
			close(fd);
		for (int i = 0; i < 400 && cm_workersActive() > 0; ++i)
			usleep(25000);
		EXPECT_EQ(cm_workersActive(), 0);
		cm_registerIpcHandler("rc", nullptr);
		cm_setIpcReadTimeoutMs(0);
		close(lfd_);
	}
	// A daemon's connection, accepted by the agent's socket-thread routine.
	int connect_daemon()
	{
		const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
		cm_rcvIpcHandler(lfd_);
		clients_.push_back(fd);
		return fd;
	}
	static std::vector<std::string> delivered(size_t want)
	{
		for (int i = 0; i < 400; ++i) {
			{
				std::lock_guard<std::mutex> g(g_rcLock);
				if (g_rcMessages.size() >= want)
					break;
			}
			usleep(25000);
		}
		std::lock_guard<std::mutex> g(g_rcLock);
		return g_rcMessages;
	}
	static void send_text(int fd, const std::string &t)
	{
		ASSERT_TRUE(cm_writeAll(fd, t.data(), t.size()));
	}
	TempDir dir_;
	std::string path_;
	int lfd_ = -1;
	std::vector<int> clients_;
};

// The socket thread only accepts: a daemon that has not written yet when
// its connection is taken still gets its message through, and a silent
// one holds neither the socket thread nor the reading of the next daemon
// (whose event, handled in order, waits for the silent one's read limit).
TEST_F(Ipc, ConnectionsAreReadOffTheSocketThread)
{
	cm_setIpcReadTimeoutMs(300);
	const int silent = connect_daemon();
	const int late = connect_daemon(); // taken before it writes anything
	const std::string msg = R"({"rc":{"eid":"2"}})";
	send_text(late, msg);
	shutdown(late, SHUT_WR);
	EXPECT_EQ(delivered(1), std::vector<std::string>{msg});
	const int keepsOpen = connect_daemon();
	const std::string msg2 = R"({"rc":{"eid":"3"},"x":")" + std::string(100, 'y') + "\"}";
	send_text(keepsOpen, msg2.substr(0, 20));
	usleep(50000);
	send_text(keepsOpen, msg2.substr(20)); // whole now, the daemon keeps its end open
	EXPECT_EQ(delivered(2), (std::vector<std::string>{msg, msg2}));
	(void)silent;
}

// Time and size limits: the silent daemon's connection is closed after the
// read limit; a message of exactly the buffer's size is whole, a longer
// one (which can only be cut) is dropped; nothing leaves a thread behind.
TEST_F(Ipc, TimeAndSizeLimits)
{
	cm_setIpcReadTimeoutMs(500);
	const int silent = connect_daemon();
	struct timeval tv = {10, 0};
	setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	unsigned char c;
	EXPECT_EQ(read_intr(silent, &c, 1), 0) << "the agent closes the silent connection";
	// The sizes are judged apart from the time: a limit no slow runner
	// reaches, so that a message is dropped only for its length.
	cm_setIpcReadTimeoutMs(600000);
	const std::string head = R"({"rc":{"eid":"4"},"pad":")";
	const std::string exact = head + std::string(CM_IPC_BUF_LEN - head.size() - 2, 'p') + "\"}";
	ASSERT_EQ(exact.size(), static_cast<size_t>(CM_IPC_BUF_LEN));
	const std::string longer = head + std::string(CM_IPC_BUF_LEN, 'p') + "\"}";
	for (const std::string *t : {&longer, &exact}) {
		const int fd = connect_daemon();
		send_text(fd, *t);
		shutdown(fd, SHUT_WR);
	}
	delivered(1);
	for (int i = 0; i < 400 && cm_workersActive() > 0; ++i)
		usleep(25000);
	const auto got = delivered(1);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], exact);
}

// A handler that holds each event until the gate opens, as a station event
// waits for the wireless-event file's lock while a report to a slow master
// holds it.
std::mutex g_gateLock;
std::condition_variable g_gateCond;
bool g_gateOpen = true;
int gated_rc(const char *msg)
{
	{
		std::unique_lock<std::mutex> l(g_gateLock);
		g_gateCond.wait(l, [] { return g_gateOpen; });
	}
	return record_rc(msg);
}
void set_gate(bool open)
{
	std::lock_guard<std::mutex> g(g_gateLock);
	g_gateOpen = open;
	g_gateCond.notify_all();
}

class IpcQueue : public Ipc {
protected:
	void SetUp() override
	{
		Ipc::SetUp();
		// As the agent's listener: a look with nothing waiting never blocks.
		fcntl(lfd_, F_SETFL, fcntl(lfd_, F_GETFL) | O_NONBLOCK);
		nvram_set("cfg_dbg", "1");
		cm_registerIpcHandler("rc", gated_rc);
	}
	void TearDown() override
	{
		set_gate(true);
		cm_setIpcQueueMaxForTest(0);
		Ipc::TearDown();
	}
	// A daemon writes one whole event and closes its end.
	int write_event(const std::string &msg)
	{
		const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
		send_text(fd, msg);
		shutdown(fd, SHUT_WR);
		clients_.push_back(fd);
		return fd;
	}
	// What the socket thread does: takes the connection once it may.
	bool accept_when_room(int ms = 10000)
	{
		for (int waited = 0; !cm_ipcCanAccept(); waited += 5) {
			if (waited >= ms)
				return false;
			usleep(5000);
		}
		cm_rcvIpcHandler(lfd_);
		return true;
	}
	static std::string event(int n) { return R"({"rc":{"eid":"4"},"n":)" + std::to_string(n) + "}"; }
};

// Far more events than reading threads arrive while the first one's
// handler waits: none is lost and all are handled in the order they came.
TEST_F(IpcQueue, EventsWaitInOrderBehindASlowHandler)
{
	set_gate(false);
	std::vector<std::string> sent;
	for (int i = 0; i < 200; ++i) {
		sent.push_back(event(i));
		write_event(sent.back());
		ASSERT_TRUE(accept_when_room()) << i;
	}
	usleep(100000);
	EXPECT_TRUE(delivered(0).empty());
	set_gate(true);
	EXPECT_EQ(delivered(sent.size()), sent);
	EXPECT_EQ(read_file("/tmp/console").find("dropped"), std::string::npos);
}

// A full queue takes no further connection: the event waits in the
// listener's backlog, is taken once the queue drains and comes last.
TEST_F(IpcQueue, AFullQueueLeavesEventsInTheBacklog)
{
	cm_setIpcQueueMaxForTest(4);
	set_gate(false);
	write_event(event(0));
	ASSERT_TRUE(accept_when_room());
	for (int i = 0; i < 400 && cm_ipcQueued() > 0; ++i)
		usleep(5000); // the handler holds event 0
	for (int i = 1; i <= 4; ++i) {
		write_event(event(i));
		ASSERT_TRUE(accept_when_room()) << i;
	}
	write_event(event(5));
	EXPECT_FALSE(cm_ipcCanAccept());
	cm_rcvIpcHandler(lfd_); // as if the socket thread looked anyway
	EXPECT_EQ(cm_ipcQueued(), 4u);
	EXPECT_NE(read_file("/tmp/console").find("local event queue full (4 events"), std::string::npos);
	set_gate(true);
	ASSERT_TRUE(accept_when_room());
	std::vector<std::string> want;
	for (int i = 0; i <= 5; ++i)
		want.push_back(event(i));
	EXPECT_EQ(delivered(want.size()), want);
	EXPECT_NE(read_file("/tmp/console").find("local event queue has room again"), std::string::npos);
}

// A burst of station events arrives while the pile is held (a report to a
// slow master holds weventLock), with a service-controller event in the
// middle: every station event lands in /tmp/wclientlist.json whole, in the
// order it came, the other event is handled in its place, and the queued
// events are merged in a few rewrites of the pile instead of one each.
TEST_F(IpcQueue, StationEventBurstLandsWholeAndInOrder)
{
	unlink("/tmp/wclientlist.json");
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	const int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
	ASSERT_GE(ino, 0);
	// Every rewrite of the pile makes a new entry of a name of its own
	// beside it (its temporary file or folder).
	ASSERT_GE(inotify_add_watch(ino, "/tmp", IN_CREATE), 0);
	const int n = 300;
	auto sta = [](int i) {
		char m[18];
		std::snprintf(m, sizeof(m), "02:00:00:01:%02X:%02X", i >> 8, i & 0xff);
		return std::string(m);
	};
	pthread_mutex_lock(&weventLock);
	for (int i = 0; i < n; ++i) {
		write_event(R"({"wevent":{"eid":1,"mac_addr":")" + sta(i) + R"(","if_name":"eth5"}})");
		ASSERT_TRUE(accept_when_room()) << i;
		if (i == n / 2) {
			write_event(event(0));
			ASSERT_TRUE(accept_when_room());
		}
	}
	for (int i = 0; i < 400 && cm_workersActive() > 1; ++i)
		usleep(25000); // every reader done: the event thread waits for the lock
	pthread_mutex_unlock(&weventLock);
	EXPECT_EQ(delivered(1), std::vector<std::string>{event(0)});
	for (int i = 0; i < 400 && cm_ipcQueued() > 0; ++i)
		usleep(25000);
	for (int i = 0; i < 400 && cm_workersActive() > 0; ++i)
		usleep(25000);

	json_object *pile = json_tokener_parse(read_file("/tmp/wclientlist.json").c_str());
	ASSERT_NE(pile, nullptr);
	json_object *node = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(pile, "02:4E:00:00:00:02", &node));
	ASSERT_EQ(json_object_object_length(node), 1);
	std::vector<std::string> got;
	json_object_object_foreach(node, band, stations)
	{
		(void)band;
		json_object_object_foreach(stations, mac, e)
		{
			got.push_back(mac);
			json_object *v = nullptr;
			EXPECT_TRUE(json_object_object_get_ex(e, "ts", &v)) << mac;
			EXPECT_TRUE(json_object_object_get_ex(e, "event", &v) && json_object_get_int(v) == 1) << mac;
			EXPECT_TRUE(json_object_object_get_ex(e, "ifname", &v) &&
				    std::string(json_object_get_string(v)) == "eth5") << mac;
			EXPECT_TRUE(json_object_object_get_ex(e, "wifi_auth", &v)) << mac;
		}
	}
	json_object_put(pile);
	std::vector<std::string> want;
	for (int i = 0; i < n; ++i)
		want.push_back(sta(i));
	EXPECT_EQ(got, want);

	int writes = 0;
	char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
	for (ssize_t len; (len = read(ino, buf, sizeof(buf))) > 0;)
		for (char *p = buf; p < buf + len;) {
			auto *e = reinterpret_cast<struct inotify_event *>(p);
			if (e->len && std::strncmp(e->name, "wclientlist.json.", 17) == 0)
				++writes;
			p += sizeof(*e) + e->len;
		}
	close(ino);
	EXPECT_GE(writes, 2);
	EXPECT_LE(writes, 10) << "one rewrite of the pile per queued event";
	unlink("/tmp/wclientlist.json");
}

// The event thread that has handled the last queued event may still be on
// its way out when the next event comes: that event starts a thread of its
// own instead of waiting in the queue for a further event to start one.
std::mutex g_leaveLock;
std::condition_variable g_leaveCond;
int g_leaving = 0;
bool g_leaveGo = false;
void linger_on_leaving()
{
	std::unique_lock<std::mutex> l(g_leaveLock);
	if (g_leaving++ > 0)
		return; // only the first event thread lingers
	g_leaveCond.notify_all();
	g_leaveCond.wait_for(l, std::chrono::seconds(20), [] { return g_leaveGo; });
}

TEST_F(IpcQueue, AnEventAsTheEventThreadLeavesIsHandled)
{
	cm_setIpcEventThreadLeftHookForTest(linger_on_leaving);
	struct Release {
		~Release()
		{
			{
				std::lock_guard<std::mutex> l(g_leaveLock);
				g_leaveGo = true;
			}
			g_leaveCond.notify_all();
			cm_setIpcEventThreadLeftHookForTest(nullptr);
		}
	} release;
	write_event(event(0));
	ASSERT_TRUE(accept_when_room());
	ASSERT_EQ(delivered(1).size(), 1u);
	{
		std::unique_lock<std::mutex> l(g_leaveLock);
		ASSERT_TRUE(g_leaveCond.wait_for(l, std::chrono::seconds(10), [] { return g_leaving > 0; }));
	}
	write_event(event(1));
	ASSERT_TRUE(accept_when_room());
	EXPECT_EQ(delivered(2), (std::vector<std::string>{event(0), event(1)}));
}

std::atomic<int> g_relayed{0};
int relay(uint32_t, uint32_t, uint32_t, const unsigned char *, const char *)
{
	++g_relayed;
	return 1;
}

TEST(UdpSocket, OwnBroadcastDropped)
{
	pthread_attr_init(&cm_threadAttr);
	cm_setUdpRelays(relay, relay);
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a;
	ASSERT_TRUE(bind_loopback(rx, &a));
	cm_ctx.udpSock = rx;
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	const Bytes d = header(REQ_STAMON, 0);
	for (uint32_t own : {htonl(INADDR_LOOPBACK), 0u}) {
		g_relayed = 0;
		cm_ctx.ownAddr = own;
		sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		usleep(20000);
		cm_rcvUdpHandler();
		for (int i = 0; i < 100 && cm_workersActive(); ++i)
			usleep(5000);
		EXPECT_EQ(g_relayed.load(), own ? 0 : 1);
	}
	// Oversize: cut at 2047 bytes by the read, then refused.
	Bytes big = header(REQ_STAMON, 2100);
	big.resize(2112, 1);
	g_relayed = 0;
	sendto(tx, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
	usleep(20000);
	cm_rcvUdpHandler();
	usleep(50000);
	EXPECT_EQ(g_relayed.load(), 0);
	close(tx);
	close(rx);
	cm_ctx.udpSock = -1;
	cm_setUdpRelays(nullptr, nullptr);
}

TEST(UdpSocket, SendToPeer)
{
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(CM_UDP_PORT);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	const Bytes d = header(REQ_CHKSTA, 0);
	EXPECT_EQ(cm_sendUdpPacket("127.0.0.1", d.data(), static_cast<int>(d.size())), 1);
	unsigned char buf[64];
	EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 12);
	EXPECT_EQ(cm_sendUdpPacket("not an address", d.data(), 12), 0);
	close(rx);
}

} // namespace

namespace {

// --- Messages taken only as the answers they are -----------------------

// A frame sealed under key as the agent's peers seal it (text and NUL).
Bytes sealed_text(const unsigned char *key, int type, const std::string &text, bool nul = true)
{
	int n = 0;
	unsigned char *m = cm_aesEncryptMsg(key, type, text.c_str(), static_cast<int>(text.size() + (nul ? 1 : 0)), &n);
	Bytes out(m, m + n);
	std::free(m);
	return out;
}

// A frame around payload with its right checksum.
Bytes framed(int type, const Bytes &payload)
{
	Bytes f = header(static_cast<uint32_t>(type), static_cast<uint32_t>(payload.size()),
			 crc32_raw(0, payload.data(), static_cast<int>(payload.size())));
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

// One whole frame from fd (header and payload); empty when none came.
Bytes read_frame(int fd)
{
	Bytes f(TLV_HEADER_LEN);
	if (!read_full(fd, f.data(), f.size()))
		return Bytes();
	const uint32_t len = tlv_read(f.data()).len;
	if (len > static_cast<uint32_t>(CM_TCP_BUF_LEN))
		return Bytes();
	f.resize(TLV_HEADER_LEN + len);
	if (len && !read_full(fd, f.data() + TLV_HEADER_LEN, len))
		return Bytes();
	return f;
}

// What the agent writes back on fd until it closes the connection or
// stays silent for a second.
Bytes answer_of(int fd)
{
	Bytes got;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 1000) <= 0)
			return got;
		unsigned char b[512];
		const ssize_t n = read_intr(fd, b, sizeof(b));
		if (n <= 0)
			return got;
		got.insert(got.end(), b, b + n);
	}
}

class Answers : public Listener {
protected:
	void SetUp() override
	{
		Listener::SetUp();
		// The handlers as the agent registers them (named here so that the
		// test links their part of the agent).
		cm_registerTcpHandler(RSP_JOIN, cm_processRSP_JOIN);
		cm_registerTcpHandler(RSP_CHK, cm_processRSP_CHK);
		cm_registerTcpHandler(RSP_TOPOLOGY, cm_processRSP_TOPOLOGY);
		cm_registerTcpHandler(RSP_LEVEL, cm_processRSP_LEVEL);
		cm_registerTcpHandler(RSP_COST, cm_processRSP_COST);
		cm_registerTcpHandler(RSP_RELIST, cm_processRSP_RELIST);
		cm_registerTcpHandler(RSP_APLIST, cm_processRSP_APLIST);
		std::memset(kSession, 0x42, sizeof(kSession));
		// Every test begins with keys the node never had.
		cm_seenResetForTest();
		cm_installSessionKey(kSession);
		curState = CM_STATE_PERCHECK;
		cm_ctx.cost = 5;
		cm_validMaster = 0;
		nvram_set("cfg_level", "3");
		nvram_set("cfg_maxlevel", "4");
		nvram_unset("cfg_masterip");
		for (const char *f : {"/tmp/stalist.json", "/tmp/cfg.json", "/tmp/private_cfg.json"})
			unlink(f);
	}
	// Nothing a keyless host or an unasked reply may change has changed.
	void unchanged(const std::string &what)
	{
		SCOPED_TRACE(what);
		EXPECT_STREQ(nvram_get("cfg_level"), "3");
		EXPECT_STREQ(nvram_get("cfg_maxlevel"), "4");
		EXPECT_EQ(cm_ctx.cost.load(), 5);
		EXPECT_EQ(nvram_get("cfg_masterip"), nullptr);
		EXPECT_EQ(cm_validMaster.load(), 0);
		EXPECT_EQ(curState.load(), CM_STATE_PERCHECK);
		EXPECT_EQ(cm_ctx.groupKeys.keyReady.load(), 0);
		for (const char *f : {"/tmp/stalist.json", "/tmp/cfg.json"})
			EXPECT_NE(access(f, F_OK), 0) << f;
	}
};

// A LAN host without any key, on connections of its own to the node's
// port: empty replies, the node's own sealed payload reflected under every
// reply type, random payloads with a right checksum. Each connection is
// closed without a word and nothing changes.
TEST_F(Answers, KeylessHostChangesNothing)
{
	// What the node seals under its session key when it acknowledges a
	// configuration: {"mac": ...}, the payload a reflector sends back.
	const Bytes own = sealed_text(kSession, ACK_CHK, "{\"mac\":\"02:4E:00:00:00:02\"}");
	const Bytes ownPayload(own.begin() + TLV_HEADER_LEN, own.end());
	std::vector<std::pair<std::string, Bytes>> attacks;
	for (int type : {RSP_LEVEL, RSP_COST, RSP_CHK, RSP_TOPOLOGY, RSP_RELIST, RSP_APLIST, RSP_JOIN, RSP_GKEY,
			 RSP_SREKEY, RSP_RPT, RSP_CHANSYNC, REQ_NTF, ACK_OK}) {
		const char *name = cm_getTcpPacketTypeName(type);
		attacks.push_back({std::string("empty ") + name, header(static_cast<uint32_t>(type), 0)});
		attacks.push_back({std::string("reflected ") + name, framed(type, ownPayload)});
	}
	// Random 16-byte payloads with their right checksum: about one in 163
	// opens under the session key.
	unsigned int seed = 7;
	for (int i = 0; i < 400; ++i) {
		Bytes r(16);
		for (unsigned char &b : r)
			b = static_cast<unsigned char>(rand_r(&seed));
		attacks.push_back({"random " + std::to_string(i), framed(i % 2 ? RSP_TOPOLOGY : RSP_JOIN, r)});
	}
	for (const auto &a : attacks) {
		SCOPED_TRACE(a.first);
		const int fd = connect_from("127.0.0.10");
		send(fd, a.second.data(), a.second.size(), MSG_NOSIGNAL);
		EXPECT_EQ(answer_of(fd), Bytes()) << "the node answered a stranger";
		close(fd);
		peers_.pop_back();
	}
	unchanged("keyless host");
}

// The master itself, sending replies the node never asked for on its own
// connection: they change nothing, and the connection goes on.
TEST_F(Answers, UnaskedRepliesChangeNothing)
{
	const int fd = connect_from("127.0.0.2");
	const Bytes frames[] = {
		header(RSP_LEVEL, 0),
		header(RSP_COST, 0),
		sealed_text(kSession, RSP_LEVEL, R"({"maxlevel":"9","level":"9"})"),
		sealed_text(kSession, RSP_COST, R"({"cost":"9"})"),
		sealed_text(kSession, RSP_TOPOLOGY, R"({"re":[]})"),
		sealed_text(kSession, RSP_CHK, R"({"cfg_ver":"9"})"),
		sealed_text(kSession, RSP_JOIN, R"({"private_feature":{}})"),
	};
	for (const Bytes &f : frames) {
		ASSERT_TRUE(cm_writeAll(fd, f.data(), f.size()));
		EXPECT_EQ(echo(fd), kEcho + 1) << "the connection was not read on";
	}
	unchanged("unasked replies");
}

// The join's proof: RSP_JOIN after the node's REQ_JOIN counts only when
// its whole text is one JSON object; a NUL inside it or bytes behind the
// object are no proof. The honest answer still proves the master.
// ACK_OK's answer, the node's REQ_JOIN (its check message needs the
// platform of a whole node; here the bare header stands for it).
int join_request(int fd, cm_agentContext *, uint32_t, uint32_t, uint32_t, cm_keyNegoState *, const unsigned char *)
{
	const Bytes req = header(REQ_JOIN, 0);
	return cm_writeAll(fd, req.data(), req.size()) ? 1 : 0;
}

TEST_F(Answers, JoinProofIsTheWholeText)
{
	const cm_tcpHandler ackOk = cm_findTcpHandler(ACK_OK);
	cm_registerTcpHandler(ACK_OK, join_request);
	const std::string proofs[] = {std::string("{}\0{\"x\":1}", 10), "{}x", "{}{}", "{}]", "[]", "7"};
	for (const std::string &text : proofs) {
		SCOPED_TRACE(text);
		const int fd = connect_from("127.0.0.2");
		const Bytes ack = header(ACK_OK, 0);
		ASSERT_TRUE(cm_writeAll(fd, ack.data(), ack.size()));
		unsigned char h[12];
		ASSERT_TRUE(peek_full(fd, h, sizeof(h)));
		ASSERT_EQ(tlv_read(h).type, static_cast<uint32_t>(REQ_JOIN));
		answer_of(fd); // the node's REQ_JOIN
		const Bytes rsp = sealed_text(kSession, RSP_JOIN, text);
		ASSERT_TRUE(cm_writeAll(fd, rsp.data(), rsp.size()));
		answer_of(fd);
		EXPECT_EQ(cm_validMaster.load(), 0);
		EXPECT_EQ(nvram_get("cfg_masterip"), nullptr);
		EXPECT_EQ(curState.load(), CM_STATE_PERCHECK);
	}
	// The honest twin (its RSP_JOIN once the node's REQ_JOIN came).
	const int fd = connect_from("127.0.0.2");
	const Bytes ack = header(ACK_OK, 0);
	ASSERT_TRUE(cm_writeAll(fd, ack.data(), ack.size()));
	const Bytes req = read_frame(fd);
	ASSERT_GE(req.size(), static_cast<size_t>(TLV_HEADER_LEN));
	ASSERT_EQ(tlv_read(req.data()).type, static_cast<uint32_t>(REQ_JOIN));
	const Bytes rsp = sealed_text(kSession, RSP_JOIN, R"({"private_feature":{"location":1}})");
	ASSERT_TRUE(cm_writeAll(fd, rsp.data(), rsp.size()));
	answer_of(fd);
	// Taken once the node has handled it, however long that took.
	for (int i = 0; i < 2000 && !(cm_validMaster.load() && nvram_get("cfg_masterip")); ++i)
		usleep(5000);
	EXPECT_EQ(cm_validMaster.load(), 1);
	EXPECT_STREQ(nvram_get("cfg_masterip"), "127.0.0.2");
	cm_registerTcpHandler(ACK_OK, ackOk);
}

// A host at the master's address without any key (a forged source, or any
// program on the master's box): the master's ACK_OK carries nothing to
// check, so the node answers it with its REQ_JOIN sealed under the session
// key, a JSON object. That payload, sent back as the RSP_JOIN the node now
// waits on or as the master's list announcements, proves nothing and
// changes nothing: the master stays unproven, its address unstored, the
// node in its state, its lists and the master's private settings as they
// were.
std::string g_listsTaken;

TEST_F(Answers, OwnJoinRequestReflectedChangesNothing)
{
	const cm_tcpHandler ackOk = cm_findTcpHandler(ACK_OK);
	cm_registerTcpHandler(ACK_OK, cm_processACK_OK);
	const cm_reportBuilders builders = cm_builders;
	cm_builders.handleReListUpdate = [](const char *) { g_listsTaken += " relist"; };
	cm_builders.handleAPListUpdate = [](const char *) { g_listsTaken += " aplist"; };
	const std::string privateCfg = R"({"location":1})";
	int tries = 0, sealed = 0;
	std::string changed;
	for (int type : {RSP_JOIN, RSP_RELIST, RSP_APLIST, RSP_JOIN, RSP_RELIST, RSP_APLIST}) {
		const std::string name = cm_getTcpPacketTypeName(type);
		cm_validMaster = 0;
		nvram_unset("cfg_masterip");
		curState = CM_STATE_PERCHECK;
		g_listsTaken.clear();
		ASSERT_TRUE(cm_writeFileAtomic(CM_PRIVATE_CFG_FILE, privateCfg, 0644));
		++tries;
		const int fd = connect_from("127.0.0.2");
		const Bytes ack = header(ACK_OK, 0);
		ASSERT_TRUE(cm_writeAll(fd, ack.data(), ack.size()));
		const Bytes req = read_frame(fd);
		if (req.size() <= static_cast<size_t>(TLV_HEADER_LEN) ||
		    tlv_read(req.data()).type != static_cast<uint32_t>(REQ_JOIN))
			continue;
		++sealed;
		const Bytes rsp = framed(type, Bytes(req.begin() + TLV_HEADER_LEN, req.end()));
		ASSERT_TRUE(cm_writeAll(fd, rsp.data(), rsp.size()));
		answer_of(fd);
		std::string what;
		if (cm_validMaster.load())
			what += " proven";
		if (nvram_get("cfg_masterip"))
			what += " address-stored";
		if (curState.load() != CM_STATE_PERCHECK)
			what += " state-" + std::to_string(curState.load());
		what += g_listsTaken;
		if (read_file(CM_PRIVATE_CFG_FILE) != privateCfg)
			what += " private-settings-lost";
		if (!what.empty())
			changed += "[" + name + ":" + what + "] ";
	}
	EXPECT_EQ(changed, "") << sealed << " of " << tries << " ACK_OK answered with a sealed REQ_JOIN";
	cm_validMaster = 0;
	nvram_unset("cfg_masterip");
	unlink(CM_PRIVATE_CFG_FILE);
	cm_builders = builders;
	cm_registerTcpHandler(ACK_OK, ackOk);
}

// The same keyless sender repeating the master's ACK_OK on one connection
// (12 bytes each): the join is one exchange, so the node builds and seals
// its REQ_JOIN (its whole check message, 1.7 kB on a full node) once, not
// once per ACK_OK.
TEST_F(Answers, RepeatedAckOkIsAnsweredOnce)
{
	const cm_tcpHandler ackOk = cm_findTcpHandler(ACK_OK);
	cm_registerTcpHandler(ACK_OK, cm_processACK_OK);
	const int fd = connect_from("127.0.0.2");
	const Bytes ack = header(ACK_OK, 0);
	int sent = 0;
	for (int i = 0; i < 50; ++i)
		if (cm_writeAll(fd, ack.data(), ack.size()))
			++sent;
	const Bytes got = answer_of(fd);
	int joins = 0;
	for (size_t at = 0; at + TLV_HEADER_LEN <= got.size();) {
		const tlv_fields h = tlv_read(got.data() + at);
		if (h.type == static_cast<uint32_t>(REQ_JOIN))
			++joins;
		at += TLV_HEADER_LEN + h.len;
	}
	EXPECT_EQ(sent, 50);
	EXPECT_LE(joins, 1) << "sealed REQ_JOINs for " << sent << " ACK_OKs, " << got.size() << " bytes";
	cm_registerTcpHandler(ACK_OK, ackOk);
}

// Keyless programs at the master's address take every connection slot and
// keep each with a frame the node refuses (an unasked reply) every time
// before the master comes. The master's own announcement, sealed under the
// session key, is still taken and acknowledged: slots held by connections
// on which nothing was ever sealed do not lock out the master.
TEST_F(Answers, KeylessConnectionsAtTheMasterAddressDoNotLockOutTheMaster)
{
	const Bytes unasked = header(RSP_LEVEL, 0);
	std::vector<int> held;
	for (int i = 0; i < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i) {
		const int fd = connect_from("127.0.0.2");
		ASSERT_TRUE(cm_writeAll(fd, unasked.data(), unasked.size()));
		held.push_back(fd);
	}
	for (int fd : held)
		ASSERT_TRUE(cm_writeAll(fd, unasked.data(), unasked.size())) << "a held connection ended early";
	const int fd = connect_from("127.0.0.2");
	const Bytes gkey = sealed_text(kSession, RSP_GKEY, R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","time":0})");
	send(fd, gkey.data(), gkey.size(), MSG_NOSIGNAL);
	const Bytes got = read_frame(fd);
	ASSERT_GE(got.size(), static_cast<size_t>(TLV_HEADER_LEN)) << "the master's connection was closed unread";
	EXPECT_EQ(tlv_read(got.data()).type, static_cast<uint32_t>(ACK_GKEY));
	EXPECT_EQ(cm_ctx.groupKeys.keyReady.load(), 1);
	cm_ctx.groupKeys.keyReady = 0;
}

// The payload of the REQ_JOIN the node answers a keyless ACK_OK with on a
// new connection from the master's address.
Bytes sealed_join_request(int fd)
{
	const Bytes ack = header(ACK_OK, 0);
	if (!cm_writeAll(fd, ack.data(), ack.size()))
		return Bytes();
	const Bytes req = read_frame(fd);
	if (req.size() <= static_cast<size_t>(TLV_HEADER_LEN) ||
	    tlv_read(req.data()).type != static_cast<uint32_t>(REQ_JOIN))
		return Bytes();
	return Bytes(req.begin() + TLV_HEADER_LEN, req.end());
}

// What a keyless sender learns and takes back from the node's sealed output:
// the lists it would replace and whether the master counts as proven.
class Reflections : public Answers {
protected:
	void SetUp() override
	{
		Answers::SetUp();
		ackOk_ = cm_findTcpHandler(ACK_OK);
		cm_registerTcpHandler(ACK_OK, cm_processACK_OK);
		builders_ = cm_builders;
		cm_builders.handleReListUpdate = [](const char *) { g_listsTaken += " relist"; };
		cm_builders.handleAPListUpdate = [](const char *) { g_listsTaken += " aplist"; };
		g_listsTaken.clear();
	}
	void TearDown() override
	{
		cm_builders = builders_;
		cm_registerTcpHandler(ACK_OK, ackOk_);
		cm_validMaster = 0;
		nvram_unset("cfg_masterip");
		Answers::TearDown();
	}
	// payload sent as type: on a connection of its own after ACK_OK for
	// RSP_JOIN (the answer the node then waits on), on a master connection
	// for the list announcements. What it changed.
	std::string reflect(int type, const Bytes &payload)
	{
		cm_validMaster = 0;
		g_listsTaken.clear();
		const int fd = connect_from("127.0.0.2");
		if (type == RSP_JOIN && sealed_join_request(fd).empty())
			return "no REQ_JOIN";
		const Bytes f = framed(type, payload);
		if (!cm_writeAll(fd, f.data(), f.size()))
			return "connection closed";
		echo(fd); // answered once the frame was handled
		std::string what = g_listsTaken;
		if (cm_validMaster.load())
			what += " proven";
		return what;
	}
	// The node writes these frames to the master on a connection of its
	// own; how many went out whole.
	int node_writes(const std::vector<Bytes> &frames)
	{
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			return -1;
		int sent = 0;
		{
			cm_link toMaster(sv[0], cm_linkKind::Opened, "127.0.0.2", CM_MASTER_TCP_PORT);
			for (const Bytes &f : frames)
				if (cm_writeAll(sv[0], f.data(), f.size()) && read_frame(sv[1]).size() == f.size())
					++sent;
		}
		close(sv[0]);
		close(sv[1]);
		return sent;
	}
	cm_tcpHandler ackOk_ = nullptr;
	cm_reportBuilders builders_;
};

// AES-ECB seals each 16-byte block alone: any run of the node's own blocks
// opens under the session key. The node's REQ_JOIN cut after one of its
// blocks and closed with its own last block breaks off inside one of its
// strings and is ended by the tail of the last one: a JSON object again,
// never sent whole by the node. Sent back as RSP_JOIN, RSP_RELIST or
// RSP_APLIST it proves nothing and changes nothing.
TEST_F(Reflections, PiecesOfTheOwnJoinRequestChangeNothing)
{
	const Bytes join = sealed_join_request(connect_from("127.0.0.2"));
	ASSERT_GE(join.size(), 64u);
	const size_t blocks = join.size() / 16;
	// The cuts that open to an object (an attacker without the key just
	// sends them all; the test picks those that would be taken).
	std::vector<Bytes> pieces;
	for (size_t k = 1; k + 1 < blocks; ++k) {
		Bytes p(join.begin(), join.begin() + static_cast<long>(16 * k));
		p.insert(p.end(), join.end() - 16, join.end());
		int n = 0;
		unsigned char *plain = aes_decrypt(kSession, p.data(), static_cast<int>(p.size()), &n);
		const bool object = plain && cm_textHasShape(plain, n, nullptr);
		std::free(plain);
		if (object)
			pieces.push_back(p);
	}
	ASSERT_FALSE(pieces.empty()) << "no cut of " << blocks << " blocks opens to an object";
	std::string changed;
	int tries = 0;
	for (size_t i = 0; i < pieces.size() && i < 3; ++i)
		for (int type : {RSP_JOIN, RSP_RELIST, RSP_APLIST}) {
			++tries;
			const std::string what = reflect(type, pieces[i]);
			if (!what.empty())
				changed += std::string("[") + cm_getTcpPacketTypeName(type) + ":" + what + "] ";
		}
	EXPECT_EQ(changed, "") << pieces.size() << " of " << blocks - 2 << " cuts open to an object; " << tries
			       << " tries";
}

// The node keeps writing sealed frames of its own (reports, checks, the
// answers to the master's announcements): an old payload of the node, sent
// back after a hundred newer ones, is still its own and changes nothing.
TEST_F(Reflections, OwnPayloadSentBackAfterNewerTrafficChangesNothing)
{
	const Bytes join = sealed_join_request(connect_from("127.0.0.2"));
	ASSERT_FALSE(join.empty());
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	{
		cm_link toMaster(sv[0], cm_linkKind::Opened, "127.0.0.2", CM_MASTER_TCP_PORT);
		for (int i = 0; i < 100; ++i) {
			const Bytes rpt = sealed_text(kSession, REQ_RPT, "{\"seq\":" + std::to_string(i) + "}");
			ASSERT_TRUE(cm_writeAll(sv[0], rpt.data(), rpt.size()));
			ASSERT_EQ(read_frame(sv[1]).size(), rpt.size());
		}
	}
	close(sv[0]);
	close(sv[1]);
	std::string changed;
	for (int type : {RSP_RELIST, RSP_APLIST, RSP_JOIN}) {
		const std::string what = reflect(type, join);
		if (!what.empty())
			changed += std::string("[") + cm_getTcpPacketTypeName(type) + ":" + what + "] ";
	}
	EXPECT_EQ(changed, "");
	// The honest twin: the master's own list, whose first block is one the
	// node sealed too (both begin with the node's MAC), is taken.
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	{
		cm_link toMaster(sv[0], cm_linkKind::Opened, "127.0.0.2", CM_MASTER_TCP_PORT);
		const Bytes ack = sealed_text(kSession, ACK_CHK, R"({"mac":"02:4E:00:00:00:02"})");
		ASSERT_TRUE(cm_writeAll(sv[0], ack.data(), ack.size()));
	}
	close(sv[0]);
	close(sv[1]);
	const Bytes list = sealed_text(kSession, RSP_RELIST, R"({"mac":"02:4E:00:00:00:02","re":[]})");
	EXPECT_EQ(reflect(RSP_RELIST, Bytes(list.begin() + TLV_HEADER_LEN, list.end())), " relist");
}

// What the node remembers of its output is bounded: its join request,
// asked for again and again by keyless ACK_OKs, takes its places once;
// twenty thousand different blocks of its own leave at most the bound, the
// newest among them.
TEST_F(Reflections, RememberedOutputIsBounded)
{
	auto join_once = [this] {
		const int fd = connect_from("127.0.0.2");
		const Bytes p = sealed_join_request(fd);
		close(fd);
		peers_.pop_back();
		return p;
	};
	ASSERT_FALSE(join_once().empty());
	const size_t once = cm_linkOwnBlocks();
	for (int i = 0; i < 20; ++i)
		ASSERT_FALSE(join_once().empty());
	EXPECT_EQ(cm_linkOwnBlocks(), once) << "a repeated join request took more places";
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	Bytes last;
	{
		cm_link toMaster(sv[0], cm_linkKind::Opened, "127.0.0.2", CM_MASTER_TCP_PORT);
		// 20000 frames of one distinct block each (their own text, sealed).
		for (int i = 0; i < 20000; ++i) {
			last = sealed_text(kSession, REQ_RPT, std::to_string(i));
			ASSERT_TRUE(cm_writeAll(sv[0], last.data(), last.size()));
			ASSERT_EQ(read_frame(sv[1]).size(), last.size());
		}
	}
	close(sv[0]);
	close(sv[1]);
	EXPECT_LE(cm_linkOwnBlocks(), CM_LINK_OWN_BLOCKS);
	EXPECT_TRUE(cm_linkIsOwnPayload(last.data() + TLV_HEADER_LEN, last.size() - TLV_HEADER_LEN));
}

// The node's output under one key, however much of it, is remembered for
// as long as the node holds that key: the join request sent back after
// seventeen frames of 16 KiB (17,408 newer blocks, past any count of
// recent blocks) is still the node's own; a new key starts afresh, since
// nothing sealed under the old one opens any more.
TEST_F(Reflections, OwnOutputRememberedForTheKeysLife)
{
	const Bytes join = sealed_join_request(connect_from("127.0.0.2"));
	ASSERT_FALSE(join.empty());
	std::vector<Bytes> reports;
	for (int i = 0; i < 17; ++i) {
		// 16 KiB of text no block of which repeats.
		std::string text;
		for (int j = 0; text.size() < 16 * 1024 - 1; ++j)
			text += std::to_string(i * 100000 + j) + ",";
		text.resize(16 * 1024 - 1);
		reports.push_back(sealed_text(kSession, REQ_CLIENTLIST, text));
	}
	ASSERT_EQ(node_writes(reports), 17);
	EXPECT_GT(cm_linkOwnBlocks(), size_t{17 * 1024});
	for (int type : {RSP_RELIST, RSP_APLIST, RSP_JOIN})
		EXPECT_EQ(reflect(type, join), "") << cm_getTcpPacketTypeName(type);
	// A new session key: the old key's memory goes with it.
	unsigned char next[32];
	std::memset(next, 0x43, sizeof(next));
	cm_installSessionKey(next);
	EXPECT_FALSE(cm_linkIsOwnPayload(join.data(), join.size()));
	EXPECT_EQ(cm_linkOwnBlocks(), 0u);
}

// At its bound a key's memory of the node's output takes nothing more: the
// frame that would not fit is not sent (the report waits for the next
// key), and what was sent before stays the node's own.
TEST_F(Reflections, OwnOutputAtItsBoundIsNotSent)
{
	cm_seenSetOwnBoundForTest(16);
	std::vector<Bytes> reports;
	for (int i = 0; i < 40; ++i)
		reports.push_back(sealed_text(kSession, REQ_RPT, "{\"seq\":\"" + std::to_string(1000 + i) + "\"}"));
	const Bytes first(reports[0].begin() + TLV_HEADER_LEN, reports[0].end());
	const int sent = node_writes(reports);
	const int refused = 40 - sent;
	cm_seenSetOwnBoundForTest(0);
	EXPECT_GT(sent, 0);
	EXPECT_GT(refused, 0) << "the bound was never reached";
	EXPECT_LE(cm_linkOwnBlocks(), 16u);
	EXPECT_TRUE(cm_linkIsOwnPayload(first.data(), first.size()));
}

// One block of the node's, matching by chance, is not the node's output:
// an honest one-block text (the empty text, which is the last block of
// every text of the node's whose length is 16n) is not refused; the node's
// whole payload, and any two or more of its blocks, are.
TEST_F(Reflections, OneMatchingBlockIsNotOwnOutput)
{
	const Bytes info = sealed_text(kSession, REQ_INFO, std::string(32, 'i')); // 33 bytes: 3 blocks
	const Bytes tiny = sealed_text(kSession, REQ_RPT, "{}");                  // one block, sent whole
	ASSERT_EQ(node_writes({info, tiny}), 2);
	const Bytes empty = sealed_text(kSession, ACK_INFO, "");
	const Bytes emptyPayload(empty.begin() + TLV_HEADER_LEN, empty.end());
	ASSERT_EQ(emptyPayload.size(), 16u);
	ASSERT_TRUE(std::equal(emptyPayload.begin(), emptyPayload.end(), info.end() - 16));
	EXPECT_FALSE(cm_linkIsOwnPayload(emptyPayload.data(), emptyPayload.size()));
	EXPECT_TRUE(cm_linkIsOwnPayload(info.data() + TLV_HEADER_LEN, info.size() - TLV_HEADER_LEN));
	Bytes pieces(info.begin() + TLV_HEADER_LEN, info.begin() + TLV_HEADER_LEN + 16);
	pieces.insert(pieces.end(), info.end() - 16, info.end());
	EXPECT_TRUE(cm_linkIsOwnPayload(pieces.data(), pieces.size()));
	EXPECT_TRUE(cm_linkIsOwnPayload(tiny.data() + TLV_HEADER_LEN, tiny.size() - TLV_HEADER_LEN));
}

// The shapes an honest master may send where the node reads a number or
// numeric text, stores a text as it came, or writes "the text", beside the
// attackers' shapes in the same places. Each goes through the dispatcher
// as the answer or announcement it is.
TEST_F(Answers, HonestShapesBesideAttackers)
{
	struct row {
		int type;
		int awaited; // the node's request on the link, 0: an announcement
		std::string text;
		bool taken;
		std::function<bool()> effect; // holds once taken (nullptr: none to see)
	};
	auto nv = [](const char *k, const char *v) {
		return [k, v] { return nvram_get(k) && std::string(nvram_get(k)) == v; };
	};
	auto file_has = [](const char *f, const char *what) {
		return [f, what] { return read_file(f).find(what) != std::string::npos; };
	};
	const row rows[] = {
		// Honest shapes.
		{RSP_GKEY, 0, R"({"key":"71:71:71:71:","time":100.0})", true,
		 [] { return cm_ctx.groupKeys.keyReady.load() == 1 && cm_now() - cm_ctx.groupKeys.keyStart >= 100 &&
			     cm_now() - cm_ctx.groupKeys.keyStart < 200; }},
		{RSP_LEVEL, REQ_LEVEL, R"({"maxlevel":3.0,"level":2.0})", true,
		 [&] { return nv("cfg_maxlevel", "3")() && nv("cfg_level", "2")(); }},
		{RSP_LEVEL, REQ_LEVEL, R"({"maxlevel":"5","level":4})", true,
		 [&] { return nv("cfg_maxlevel", "5")() && nv("cfg_level", "4")(); }},
		{RSP_TOPOLOGY, REQ_TOPOLOGY, R"([{"mac":"02:4E:00:00:00:0A","level":1}])", true,
		 file_has("/tmp/stalist.json", "02:4E:00:00:00:0A")},
		{RSP_JOIN, REQ_JOIN, "{\"private_feature\":{\"n\":18446744073709551615,\"ssid\":\"caf\xe9\"}}", true,
		 file_has("/tmp/private_cfg.json", "18446744073709551615")},
		{RSP_COST, REQ_COST, R"({"cost":2.0})", true, [] { return cm_ctx.cost.load() == 2; }},
		// Attackers' shapes in the same places.
		{RSP_TOPOLOGY, REQ_TOPOLOGY, R"({"key":"71:71:71:71:","time":0})", false, nullptr},
		{RSP_LEVEL, REQ_LEVEL, R"({"maxlevel":[3],"level":2})", false, nullptr},
		{RSP_GKEY, 0, "{\"key\":\"71:71:\xe9\",\"time\":0}", false, nullptr},
		{RSP_JOIN, REQ_JOIN, R"({"private_feature":{"n":18446744073709551616}})", false, nullptr},
		{RSP_TOPOLOGY, REQ_TOPOLOGY, "7", false, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(cm_getTcpPacketTypeName(r.type)) + " " + r.text);
		for (const char *f : {"/tmp/stalist.json", "/tmp/private_cfg.json"})
			unlink(f);
		cm_ctx.groupKeys.keyReady = 0;
		cm_ctx.cost = 5;
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		int result;
		{
			cm_link link(sv[0], r.awaited ? cm_linkKind::Opened : cm_linkKind::Accepted, "127.0.0.2",
				     r.awaited ? CM_MASTER_TCP_PORT : 40000);
			if (r.awaited)
				link.sent(static_cast<uint32_t>(r.awaited));
			const Bytes f = sealed_text(kSession, r.type, r.text);
			result = cm_packetProcess(sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr);
		}
		shutdown(sv[0], SHUT_WR);
		const Bytes back = answer_of(sv[1]);
		close(sv[0]);
		close(sv[1]);
		const bool nak = back.size() >= static_cast<size_t>(TLV_HEADER_LEN) &&
				 tlv_read(back.data()).type == static_cast<uint32_t>(RES_NAK);
		// Refused: answered RES_NAK, or (the join) the exchange aborted.
		EXPECT_EQ(nak || result == -1, !r.taken) << "result " << result;
		if (r.effect) {
			EXPECT_TRUE(r.effect());
		}
	}
	cm_ctx.groupKeys.keyReady = 0;
	cm_validMaster = 0;
	curState = CM_STATE_PERCHECK;
}

// The group key in force: its first two bytes.
std::string group_key_head()
{
	cm_keyPair kp;
	if (!cm_copyGroupKeys(&kp))
		return "";
	const std::string k(reinterpret_cast<const char *>(kp.current), 2);
	cm_clearKeyPair(&kp);
	return k;
}

// A group key handout of 32 values "hh:" and the key's age: texts of one
// length for ages of one length.
std::string handout(const char *hh, const char *age)
{
	std::string t = R"({"key":")";
	for (int i = 0; i < 32; ++i)
		t += std::string(hh) + ":";
	return t + R"(","time":)" + age + "}";
}

Bytes payload_of(const Bytes &frame)
{
	return Bytes(frame.begin() + TLV_HEADER_LEN, frame.end());
}

// Blocks [from, to) of a frame's payload.
Bytes blocks_of(const Bytes &frame, size_t from, size_t to)
{
	return Bytes(frame.begin() + TLV_HEADER_LEN + static_cast<long>(16 * from),
		     frame.begin() + TLV_HEADER_LEN + static_cast<long>(16 * to));
}

// At the bound of a key's memory the node negotiates new keys with the
// master in place (the main loop runs the key exchange again), instead of
// forgetting what it took or ending: the payload is refused, the state
// stays, and under the new keys the master's payloads are taken again.
TEST_F(Answers, KeyUsedUpIsRenewedInPlace)
{
	cm_seenSetTakenBoundForTest(2);
	std::vector<uint32_t> answers;
	auto send_key = [&](const char *k) {
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		{
			cm_link link(sv[0], cm_linkKind::Accepted, "127.0.0.2", 40000);
			const Bytes f = sealed_text(kSession, RSP_GKEY, std::string(R"({"key":")") + k + R"(","time":0})");
			cm_packetProcess(sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr);
		}
		const Bytes back = read_frame(sv[1]);
		answers.push_back(back.empty() ? 0 : tlv_read(back.data()).type);
		close(sv[0]);
		close(sv[1]);
	};
	for (const char *k : {"01:", "02:", "03:"})
		send_key(k);
	EXPECT_EQ(answers, (std::vector<uint32_t>{ACK_GKEY, ACK_GKEY, RES_NAK}));
	EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 0) << "no new keys asked for";
	EXPECT_EQ(curState.load(), CM_STATE_PERCHECK) << "the agent left its state";
	// The new exchange's keys: their memory starts empty.
	unsigned char renewed[32];
	std::memset(renewed, 0x43, sizeof(renewed));
	cm_installSessionKey(renewed);
	std::memcpy(kSession, renewed, sizeof(kSession));
	answers.clear();
	send_key("04:");
	EXPECT_EQ(answers, (std::vector<uint32_t>{ACK_GKEY}));
	cm_seenSetTakenBoundForTest(0);
	cm_ctx.groupKeys.keyReady = 0;
}

// What a host without any key makes of recorded group key handouts: the
// blocks of two handouts put together (the old key with a later age, half
// of each key) are refused, as is the replaced key's own handout; none
// fills the node's memory, however many. The honest twins: the key in
// force handed out again is installed again, and a new handout that
// shares its first block with an old one is taken.
TEST_F(Reflections, SplicedAndReplacedKeyHandoutsAreRefused)
{
	auto send_one = [this](const Bytes &frame) {
		const int fd = connect_from("127.0.0.2");
		if (!cm_writeAll(fd, frame.data(), frame.size()))
			return -2;
		const Bytes got = read_frame(fd);
		return got.empty() ? 0 : static_cast<int>(tlv_read(got.data()).type);
	};
	const Bytes k1 = sealed_text(kSession, RSP_GKEY, handout("61", "0"));
	const Bytes k2 = sealed_text(kSession, RSP_GKEY, handout("62", "100"));
	ASSERT_EQ(k1.size(), TLV_HEADER_LEN + 128u);
	ASSERT_EQ(k2.size(), TLV_HEADER_LEN + 128u);
	EXPECT_EQ(send_one(k1), ACK_GKEY);
	EXPECT_EQ(group_key_head(), "aa");
	EXPECT_EQ(send_one(k2), ACK_GKEY);
	EXPECT_EQ(group_key_head(), "bb");
	// (remembered once its handler is done, after its answer went out)
	for (int i = 0; i < 1000 && cm_seenTakenPayloads() < 2; ++i)
		usleep(5000);
	ASSERT_EQ(cm_seenTakenPayloads(), 2u);
	const size_t taken = cm_seenTakenPayloads(), blocks = cm_seenTakenBlocks();

	// K1's first 7 blocks and K2's last: {"key": K1, "time": 100}, never
	// sent. Blocks 0-3 of K1 and 4-7 of K2: a key no node holds.
	Bytes oldKeyNewAge = blocks_of(k1, 0, 7), halves = blocks_of(k1, 0, 4);
	const Bytes k2Last = blocks_of(k2, 7, 8), k2Half = blocks_of(k2, 4, 8);
	oldKeyNewAge.insert(oldKeyNewAge.end(), k2Last.begin(), k2Last.end());
	halves.insert(halves.end(), k2Half.begin(), k2Half.end());
	for (const Bytes &splice : {oldKeyNewAge, halves}) {
		EXPECT_EQ(send_one(framed(RSP_GKEY, splice)), RES_NAK);
		EXPECT_EQ(group_key_head(), "bb");
	}
	// The replaced key's own handout, as it was recorded.
	EXPECT_EQ(send_one(k1), RES_NAK);
	EXPECT_EQ(group_key_head(), "bb");
	// Many splices (K1's or K2's block in every place) fill no memory.
	for (int i = 0; i < 256; ++i) {
		Bytes p;
		for (int b = 0; b < 8; ++b) {
			const Bytes &from = (i >> b) & 1 ? k2 : k1;
			const Bytes blk = blocks_of(from, static_cast<size_t>(b), static_cast<size_t>(b) + 1);
			p.insert(p.end(), blk.begin(), blk.end());
		}
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		{
			cm_link link(sv[0], cm_linkKind::Accepted, "127.0.0.2", 40000);
			const Bytes f = framed(RSP_GKEY, p);
			cm_packetProcess(sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr);
		}
		close(sv[0]);
		close(sv[1]);
	}
	EXPECT_EQ(group_key_head(), "bb");
	EXPECT_EQ(cm_seenTakenPayloads(), taken);
	EXPECT_EQ(cm_seenTakenBlocks(), blocks);

	// The honest twins: the key in force handed out again is installed
	// again, and a new key whose first block is K1's is taken.
	cm_ctx.groupKeys.keyReady = 0;
	EXPECT_EQ(send_one(k2), ACK_GKEY);
	EXPECT_EQ(cm_ctx.groupKeys.keyReady.load(), 1) << "the master's handout again was not acted on";
	std::string k3 = handout("61", "0");
	k3.replace(16, 64, std::string("63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:63:6"));
	ASSERT_EQ(k3.size(), handout("61", "0").size());
	const Bytes k3f = sealed_text(kSession, RSP_GKEY, k3);
	ASSERT_TRUE(std::equal(k3f.begin() + TLV_HEADER_LEN, k3f.begin() + TLV_HEADER_LEN + 16,
			       k1.begin() + TLV_HEADER_LEN));
	EXPECT_EQ(send_one(k3f), ACK_GKEY);
	EXPECT_EQ(group_key_head(), "aa");
	cm_ctx.groupKeys.keyReady = 0;
}

// A renewed group key replaces the key of the slot that ran out: that key,
// handed out again later (as a renewal or as a first key, recorded or
// sealed anew), is never installed again while the key exchange lasts.
// The honest twin: a renewal with a new key is installed.
TEST_F(Answers, ReplacedKeyIsNeverInstalledAgain)
{
	const cm_tcpHandler grekey = cm_findTcpHandler(RSP_GREKEY);
	cm_registerTcpHandler(RSP_GREKEY, cm_processRSP_GREKEY);
	auto deliver = [](int type, int awaited, const std::string &text) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			return -2;
		{
			cm_link link(sv[0], awaited ? cm_linkKind::Opened : cm_linkKind::Accepted, "127.0.0.2",
				     awaited ? CM_MASTER_TCP_PORT : 40000);
			if (awaited)
				link.sent(static_cast<uint32_t>(awaited));
			const Bytes f = sealed_text(kSession, type, text);
			cm_packetProcess(sv[0], f.data(), static_cast<int>(f.size()), &cm_ctx, nullptr);
		}
		shutdown(sv[0], SHUT_WR);
		const Bytes back = answer_of(sv[1]);
		close(sv[0]);
		close(sv[1]);
		return back.size() >= static_cast<size_t>(TLV_HEADER_LEN) ? static_cast<int>(tlv_read(back.data()).type) : 0;
	};
	// The first byte of the key in each group slot ('-': empty).
	auto slots = [] {
		std::string held;
		for (const unsigned char *k : {cm_ctx.groupKeys.key, cm_ctx.groupKeys.key1})
			held += k ? static_cast<char>(k[0]) : '-';
		return held;
	};
	// K1 handed out already run out, so that a renewal takes its slot.
	EXPECT_EQ(deliver(RSP_GKEY, 0, R"({"key":"71:","time":4000})"), ACK_GKEY);
	EXPECT_EQ(deliver(RSP_GREKEY, REQ_GREKEY, R"({"key":"72:"})"), 0);
	EXPECT_EQ(slots(), "r-") << "K2 in K1's slot";
	// K1 again, as a renewal and as a first key: refused.
	EXPECT_EQ(deliver(RSP_GREKEY, REQ_GREKEY, R"({"key":"71:"})"), RES_NAK);
	EXPECT_EQ(deliver(RSP_GKEY, 0, R"({"key":"71:","time":0})"), RES_NAK);
	EXPECT_EQ(slots(), "r-");
	// The honest twin: a new first key is installed.
	EXPECT_EQ(deliver(RSP_GKEY, 0, R"({"key":"73:","time":0})"), ACK_GKEY);
	EXPECT_EQ(slots(), "s-");
	cm_ctx.groupKeys.keyReady = 0;
	cm_registerTcpHandler(RSP_GREKEY, grekey);
}

// Equal texts of several types: the lists, reports, plans and levels may
// carry the same text, and each type takes it (an empty object as every
// one of them, a channel plan as a report's and as an announcement, with a
// neighbour name holding a byte that is not UTF-8). What carries secrets
// is taken only as its own type: the join answer and a group key handout
// as a report or topology, a list as the join answer.
TEST_F(Reflections, EqualTextsAreTakenUnderEachPlainType)
{
	auto judged = [](int type, int awaited, const Bytes &frame) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			return cm_verdict::Stranger;
		cm_verdict v;
		{
			cm_link link(sv[0], awaited ? cm_linkKind::Opened : cm_linkKind::Accepted, "127.0.0.2",
				     awaited ? CM_MASTER_TCP_PORT : 40000);
			if (awaited)
				link.sent(static_cast<uint32_t>(awaited));
			const tlv_fields h = tlv_read(frame.data());
			v = cm_judgeMessage(sv[0], static_cast<uint32_t>(type), frame.data() + TLV_HEADER_LEN, h.len,
					    h.crc);
			if (v == cm_verdict::Take)
				cm_judgeHandled(sv[0], true);
		}
		close(sv[0]);
		close(sv[1]);
		return v;
	};
	const Bytes empty = payload_of(sealed_text(kSession, RSP_RELIST, "{}"));
	const struct {
		int type, awaited;
	} plain[] = {{RSP_RELIST, 0},
		     {RSP_APLIST, 0},
		     {RSP_CHANSYNC, 0},
		     {RSP_TOPOLOGY, REQ_TOPOLOGY},
		     {RSP_LEVEL, REQ_LEVEL},
		     {RSP_RPT, REQ_RPT},
		     {RSP_COST, REQ_COST},
		     {RSP_RELIST, 0}};
	for (const auto &t : plain)
		EXPECT_EQ(judged(t.type, t.awaited, framed(t.type, empty)), cm_verdict::Take)
			<< cm_getTcpPacketTypeName(t.type);
	const std::string plan = R"({"channel":{"2g":6,"5g":36},"sta_binding_list":"",)"
				 "\"nbr_list\":\"caf\xe9 02:4E:00:00:00:0B\"}";
	const Bytes planPayload = payload_of(sealed_text(kSession, RSP_RPT, plan));
	EXPECT_EQ(judged(RSP_RPT, REQ_RPT, framed(RSP_RPT, planPayload)), cm_verdict::Take);
	EXPECT_EQ(judged(RSP_RPT, REQ_RPT, framed(RSP_RPT, planPayload)), cm_verdict::Take);
	EXPECT_EQ(judged(RSP_CHANSYNC, 0, framed(RSP_CHANSYNC, planPayload)), cm_verdict::Take);

	// A join answer, taken on its own exchange, as a report and as the
	// topology; a group key handout as the level; a list as the join
	// answer.
	const int fd = connect_from("127.0.0.2");
	ASSERT_FALSE(sealed_join_request(fd).empty());
	const Bytes join = sealed_text(kSession, RSP_JOIN, R"({"private_feature":{"location":1},"x":{}})");
	ASSERT_TRUE(cm_writeAll(fd, join.data(), join.size()));
	echo(fd);
	ASSERT_EQ(cm_validMaster.load(), 1);
	EXPECT_EQ(judged(RSP_RPT, REQ_RPT, framed(RSP_RPT, payload_of(join))), cm_verdict::BadShape);
	const Bytes gkey = sealed_text(kSession, RSP_GKEY, R"({"time":0,"key2":"61:"})");
	EXPECT_EQ(judged(RSP_GKEY, 0, gkey), cm_verdict::Take);
	EXPECT_EQ(judged(RSP_LEVEL, REQ_LEVEL, framed(RSP_LEVEL, payload_of(gkey))), cm_verdict::BadShape);
	const Bytes list = sealed_text(kSession, RSP_APLIST, R"({"02:4E:00:00:00:0A":{"ssid":"Mesh"}})");
	EXPECT_EQ(judged(RSP_APLIST, 0, list), cm_verdict::Take);
	EXPECT_EQ(judged(RSP_JOIN, REQ_JOIN, framed(RSP_JOIN, payload_of(list))), cm_verdict::BadShape);
	cm_validMaster = 0;
}

// Keyless programs at the master's address take every slot and send
// nothing: none has had a frame refused, so none gives way before it has
// had its time to show a key. The master connecting then still gets a slot
// (the oldest silent connection gives way once its time is up) and its
// announcement is taken.
TEST_F(Reflections, SilentKeylessConnectionsGiveWayToTheMasterInTime)
{
	std::vector<int> held;
	for (int i = 0; i < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i)
		held.push_back(connect_from("127.0.0.2"));
	const int fd = connect_from("127.0.0.2");
	const Bytes gkey = sealed_text(kSession, RSP_GKEY, R"({"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","time":0})");
	send(fd, gkey.data(), gkey.size(), MSG_NOSIGNAL);
	const Bytes got = read_frame(fd);
	ASSERT_GE(got.size(), static_cast<size_t>(TLV_HEADER_LEN)) << "the master's connection was closed unread";
	EXPECT_EQ(tlv_read(got.data()).type, static_cast<uint32_t>(ACK_GKEY));
	EXPECT_EQ(closed_now(held), 1) << "silent connections closed for the master";
	cm_ctx.groupKeys.keyReady = 0;
}

// Keyless programs at the master's address hold every slot but one, the
// master connects and sends ACK_OK, and while its join is under way they
// reconnect as fast as they can, each new connection asking for a slot.
// The master's connection cannot show a key before its RSP_JOIN; it still
// stays until it has had its time to show one: the join completes.
TEST_F(Reflections, KeylessReconnectsDoNotEvictTheMastersJoin)
{
	std::vector<int> held;
	for (int i = 0; i + 1 < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i)
		held.push_back(connect_from("127.0.0.2"));
	const int master = connect_from("127.0.0.2");
	ASSERT_FALSE(sealed_join_request(master).empty());
	// The reconnects, on a thread of their own: each is accepted by the
	// agent's socket routine as the socket thread would.
	std::atomic<int> churned{0};
	std::vector<int> churn;
	std::thread flood([&] {
		for (int i = 0; i < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i) {
			const int fd = socket(AF_INET, SOCK_STREAM, 0);
			struct sockaddr_in src = {};
			src.sin_family = AF_INET;
			inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
			if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0 ||
			    connect(fd, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_)) != 0) {
				close(fd);
				continue;
			}
			cm_rcvTcpHandler(&cm_ctx);
			churn.push_back(fd);
			++churned;
		}
	});
	// The master answers once the reconnects are done, or after two
	// seconds at most while they still wait for a slot.
	for (int i = 0; i < 400 && churned.load() < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i)
		usleep(5000);
	const int before = churned.load();
	const Bytes rsp = sealed_text(kSession, RSP_JOIN, R"({"private_feature":{"location":1}})");
	send(master, rsp.data(), rsp.size(), MSG_NOSIGNAL);
	for (int i = 0; i < 400 && !cm_validMaster.load(); ++i)
		usleep(5000);
	EXPECT_EQ(cm_validMaster.load(), 1) << before << " reconnects before the master's RSP_JOIN";
	for (int fd : held)
		shutdown(fd, SHUT_RDWR);
	flood.join();
	for (int fd : churn)
		close(fd);
}

// The master connects while keyless programs at its address fill the pool,
// and waits aside for longer than a connection has to show a key. Its time
// to show one runs from when it gets a place and the node reads its ACK_OK,
// not from when it was accepted: the next keyless newcomer does not make it
// give way at once, and its join completes. The newcomer still gets a place
// once a keyless connection that holds one has had its own time.
TEST_F(Reflections, TimeWaitingAsideDoesNotCountAgainstTheMastersJoin)
{
	constexpr int kProveMs = 2000;
	const Bytes ack = header(ACK_OK, 0);
	auto aside = [this](const char *ip) {
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in src = {};
		src.sin_family = AF_INET;
		inet_pton(AF_INET, ip, &src.sin_addr);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)), 0);
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_)), 0);
		struct timeval tv = {10, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		cm_rcvTcpHandler(&cm_ctx);
		peers_.push_back(fd);
		return fd;
	};
	cm_setTcpProveMs(600000);
	std::vector<int> held;
	for (int i = 0; i < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i)
		held.push_back(connect_from("127.0.0.2"));
	const int master = aside("127.0.0.2");
	ASSERT_TRUE(cm_writeAll(master, ack.data(), ack.size()));
	ASSERT_EQ(cm_tcpWaiting(), 1);
	const auto asideAt = std::chrono::steady_clock::now();
	// Aside for longer than a connection's time; then one held connection
	// has had its time and gives way to it.
	while (std::chrono::steady_clock::now() < asideAt + std::chrono::milliseconds(kProveMs + 200))
		usleep(20000);
	cm_setTcpProveMs(kProveMs);
	int wait = 0;
	for (int i = 0; i < 2000 && cm_tcpWaiting() > 0; ++i) {
		cm_tcpMayAccept(&wait);
		if (cm_tcpWaiting() > 0)
			usleep(5000);
	}
	ASSERT_EQ(cm_tcpWaiting(), 0);
	const Bytes req = read_frame(master);
	ASSERT_GT(req.size(), static_cast<size_t>(TLV_HEADER_LEN));
	ASSERT_EQ(tlv_read(req.data()).type, static_cast<uint32_t>(REQ_JOIN));
	// The other held connections end; new keyless ones fill the pool again,
	// and one more waits aside for a place.
	for (size_t i = 1; i < held.size(); ++i)
		shutdown(held[i], SHUT_RDWR);
	for (int i = 0; i < 400 && cm_tcpConnections(nullptr) > 1; ++i)
		usleep(5000);
	ASSERT_EQ(cm_tcpConnections(nullptr), 1);
	std::vector<int> fillers;
	while (cm_tcpConnections(nullptr) < CM_MAX_WORKERS[CM_WORKER_TCP])
		fillers.push_back(aside("127.0.0.2"));
	const int newcomer = aside("127.0.0.2");
	ASSERT_EQ(cm_tcpWaiting(), 1);
	// A connection's time, whatever all this took: shorter than the master
	// has been accepted, longer than it has held its place (it waited aside
	// longer than the first time).
	const auto asideFor = std::chrono::steady_clock::now() - asideAt;
	cm_setTcpProveMs(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(asideFor).count()) - 100);
	cm_tcpMayAccept(&wait);
	cm_setTcpProveMs(600000);
	const Bytes rsp = sealed_text(kSession, RSP_JOIN, R"({"private_feature":{"location":1}})");
	send(master, rsp.data(), rsp.size(), MSG_NOSIGNAL);
	for (int i = 0; i < 400 && !cm_validMaster.load(); ++i)
		usleep(5000);
	EXPECT_EQ(cm_validMaster.load(), 1) << "the master gave way the moment it had a place";
	// The join's exchange is over: the newcomer takes its place.
	EXPECT_TRUE(closed_by_agent(master));
	for (int i = 0; i < 2000 && cm_tcpWaiting() > 0; ++i) {
		cm_tcpMayAccept(&wait);
		if (cm_tcpWaiting() > 0)
			usleep(5000);
	}
	ASSERT_EQ(cm_tcpWaiting(), 0);
	EXPECT_EQ(echo(newcomer), kEcho + 1);
	// Keyless connections still hold a place for no longer than their
	// time: one more newcomer waits aside until a filler has had its time
	// (from when it got its place), and that one gives way to it.
	cm_setTcpProveMs(kProveMs);
	const int last = aside("127.0.0.2");
	ASSERT_EQ(cm_tcpWaiting(), 1);
	for (int i = 0; i < 2000 && cm_tcpWaiting() > 0; ++i) {
		cm_tcpMayAccept(&wait);
		if (cm_tcpWaiting() > 0)
			usleep(5000);
	}
	EXPECT_EQ(cm_tcpWaiting(), 0);
	EXPECT_EQ(echo(last), kEcho + 1);
	EXPECT_EQ(closed_now(fillers), 1) << "keyless fillers that gave way to the last newcomer";
	cm_setTcpProveMs(600000);
}

// A connection from the master's address, accepted by the socket thread
// (not by the test).
int connect_only(const char *ip, const sockaddr_in &to)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in src = {};
	src.sin_family = AF_INET;
	inet_pton(AF_INET, ip, &src.sin_addr);
	if (bind(fd, reinterpret_cast<const sockaddr *>(&src), sizeof(src)) != 0 ||
	    connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0) {
		close(fd);
		return -1;
	}
	struct timeval tv = {20, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

// An RSP_JOIN payload of random blocks with its right checksum: what a
// sender without the key tries, one in very many of which would open.
Bytes random_join_try()
{
	Bytes p(32);
	for (auto &b : p)
		b = static_cast<unsigned char>(std::rand());
	return framed(RSP_JOIN, p);
}

std::atomic<int> g_joinTries{0};
int counting_join(int fd, cm_agentContext *ctx, uint32_t t, uint32_t l, uint32_t c, cm_keyNegoState *n,
		  const unsigned char *d)
{
	++g_joinTries;
	return cm_processRSP_JOIN(fd, ctx, t, l, c, n, d);
}

// The socket thread of the agent, on a thread of the test's.
class SocketThread {
public:
	SocketThread()
	{
		cm_initSocketWakeup();
		cm_ctx.recvStop = 0;
		t_ = std::thread([] { cm_selectSockets(&cm_ctx); });
	}
	~SocketThread()
	{
		cm_ctx.recvStop = 1;
		cm_wakeSocketThread();
		t_.join();
		cm_ctx.recvStop = 0;
	}

private:
	std::thread t_;
};

// A frame wrongly sealed for the node's keys ends the connection it came on:
// the RSP_JOIN a keyless sender tries after the node's REQ_JOIN (random
// blocks, or the node's own request sent back), and the node's own sealed
// output under any type. The honest twins: an answer the node did not ask
// for but sealed under its key, and the master's late RSP_JOIN, leave the
// master's connection open.
TEST_F(Reflections, AFrameWronglySealedEndsItsConnection)
{
	struct row {
		const char *what;
		bool afterJoinRequest;
		std::function<Bytes(const Bytes &)> frame; // from the node's REQ_JOIN payload
		bool ends;
	};
	const std::vector<row> rows = {
		{"random RSP_JOIN", true, [](const Bytes &) { return random_join_try(); }, true},
		{"own REQ_JOIN as RSP_JOIN", true, [](const Bytes &j) { return framed(RSP_JOIN, j); }, true},
		{"own REQ_JOIN as RSP_RELIST", true, [](const Bytes &j) { return framed(RSP_RELIST, j); }, true},
		{"RSP_JOIN that opens to no object", true,
		 [](const Bytes &) { return sealed_text(kSession, RSP_JOIN, "[1]"); }, true},
		{"unasked RSP_LEVEL under the key", false,
		 [](const Bytes &) { return sealed_text(kSession, RSP_LEVEL, R"({"maxlevel":"4","level":"3"})"); },
		 false},
		{"unasked RSP_JOIN under the key", false,
		 [](const Bytes &) { return sealed_text(kSession, RSP_JOIN, R"({"private_feature":{}})"); }, false},
	};
	for (const row &r : rows) {
		const int fd = connect_from("127.0.0.2");
		Bytes join;
		if (r.afterJoinRequest) {
			join = sealed_join_request(fd);
			ASSERT_FALSE(join.empty()) << r.what;
		}
		const Bytes f = r.frame(join);
		ASSERT_TRUE(cm_writeAll(fd, f.data(), f.size())) << r.what;
		// The next frame is answered only on a connection that goes on.
		EXPECT_EQ(echo(fd), r.ends ? 0 : kEcho + 1) << r.what;
		EXPECT_EQ(cm_validMaster.load(), 0) << r.what;
	}
}

// Keyless programs at the master's address try forgeries over connection
// after connection, as fast as the node takes them: each connection gets
// one try, and the tries taken stay within what is paid back in the time
// the tries took, counted.
TEST_F(Reflections, TriesAtAForgeryAreBoundedPerConnectionAndInTime)
{
	cm_setTcpTryEveryMs(0); // the agent's own pay-back
	cm_registerTcpHandler(RSP_JOIN, counting_join);
	g_joinTries = 0;
	constexpr int kConnections = 24;
	constexpr int kPerConnection = 16;
	int perConnectionMost = 0, closedAfterTry = 0;
	struct timespec t0, t1;
	{
		SocketThread st;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		for (int i = 0; i < kConnections; ++i) {
			const int fd = connect_only("127.0.0.2", addr_);
			ASSERT_GE(fd, 0);
			const int before = g_joinTries.load();
			if (sealed_join_request(fd).empty()) {
				close(fd);
				continue;
			}
			// Every try at once, as a compiled forger sends them.
			Bytes all;
			for (int k = 0; k < kPerConnection; ++k) {
				const Bytes t = random_join_try();
				all.insert(all.end(), t.begin(), t.end());
			}
			send(fd, all.data(), all.size(), MSG_NOSIGNAL);
			// A connection that goes on answers the next frame.
			if (echo(fd) == 0)
				++closedAfterTry;
			close(fd);
			perConnectionMost = std::max(perConnectionMost, g_joinTries.load() - before);
		}
		clock_gettime(CLOCK_MONOTONIC, &t1);
	}
	const double tookMs = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
	const int tries = g_joinTries.load();
	// What the node may take in that time: its saved-up tries, one per
	// pay-back period, and one on each connection it had accepted already.
	const double bound = CM_TCP_TRY_BURST + tookMs / CM_TCP_TRY_EVERY_MS + 1;
	std::printf("%d tries on %d connections in %.0f ms (bound %.1f)\n", tries, kConnections, tookMs, bound);
	EXPECT_LE(perConnectionMost, 1);
	EXPECT_EQ(closedAfterTry, kConnections);
	EXPECT_GE(tries, kConnections / 2); // the forger did get its tries
	EXPECT_LE(tries, bound);
	EXPECT_EQ(cm_validMaster.load(), 0);
}

// While the pool is full of connections from the master's address that may
// not give way yet (each still has its time to show a key) and one more
// connects, the socket thread does not wait for a place: datagrams are
// relayed meanwhile, the newcomer waits aside (not closed), and once a
// place frees it is served.
TEST_F(Reflections, AFullPoolDoesNotHoldTheSocketThread)
{
	nvram_set("re_mode", "1");
	cm_setUdpRelays(relay, relay);
	const int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in ua;
	ASSERT_TRUE(bind_loopback(rx, &ua));
	cm_ctx.udpSock = rx;
	cm_ctx.ownAddr = 0;
	const int tx = socket(AF_INET, SOCK_DGRAM, 0);
	std::vector<int> held;
	int extra = -1;
	int relayedWhileWaiting = -1;
	bool extraOpenMeanwhile = false;
	int heldGone = 0;
	int extraServed = -1;
	cm_setTcpProveMs(600000);
	{
		SocketThread st;
		for (int i = 0; i < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i) {
			const int fd = connect_only("127.0.0.2", addr_);
			ASSERT_GE(fd, 0);
			held.push_back(fd);
		}
		for (int i = 0; i < 400 && cm_tcpConnections(nullptr) < CM_MAX_WORKERS[CM_WORKER_TCP]; ++i)
			usleep(5000);
		ASSERT_EQ(cm_tcpConnections(nullptr), CM_MAX_WORKERS[CM_WORKER_TCP]);
		extra = connect_only("127.0.0.2", addr_);
		ASSERT_GE(extra, 0);
		const Bytes d = header(REQ_STAMON, 0);
		g_relayed = 0;
		constexpr int kBurst = 20;
		for (int i = 0; i < kBurst; ++i) {
			const int want = g_relayed.load() + 1;
			sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&ua), sizeof(ua));
			for (int k = 0; k < 4000 && g_relayed.load() < want; ++k)
				usleep(5000);
		}
		relayedWhileWaiting = g_relayed.load();
		unsigned char c;
		const ssize_t n = recv(extra, &c, 1, MSG_DONTWAIT);
		extraOpenMeanwhile = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
		// None of them gave way meanwhile: the datagrams did not wait for
		// a place to be made either.
		for (int fd : held) {
			const ssize_t m = recv(fd, &c, 1, MSG_DONTWAIT);
			if (!(m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
				++heldGone;
		}
		// A place frees: the newcomer is taken and served.
		close(held.back());
		held.pop_back();
		extraServed = echo(extra);
		for (int fd : held)
			close(fd);
		close(extra);
		for (int i = 0; i < 400 && cm_tcpConnections(nullptr) > 0; ++i)
			usleep(5000);
	}
	cm_setTcpProveMs(0);
	EXPECT_EQ(relayedWhileWaiting, 20);
	EXPECT_TRUE(extraOpenMeanwhile) << "the master's newcomer was closed before the datagrams were served";
	EXPECT_EQ(heldGone, 0) << "the datagrams waited until a connection had given way";
	EXPECT_EQ(extraServed, kEcho + 1);
	close(tx);
	close(rx);
	cm_ctx.udpSock = -1;
	cm_setUdpRelays(nullptr, nullptr);
	nvram_unset("re_mode");
}

} // namespace
