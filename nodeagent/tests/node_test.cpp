// The node's exchanges with a master on the loopback, and its UDP socket.
// Runs inside the namespace runner (ports 7788 of its own loopback).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cm_agent.h"
#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_sched.h"
#include "cm_sock.h"
#include "cm_udp.h"
#include "nvram.h"
#include "test_util.h"

namespace {

unsigned char kSession[32];

// A master that takes one connection, reads one frame, answers with the
// given pieces (each written separately) and then reads what the node
// sends back until it closes.
class FakeMaster {
public:
	explicit FakeMaster(std::vector<Bytes> answer) : answer_(std::move(answer))
	{
		lfd_ = socket(AF_INET, SOCK_STREAM, 0);
		int on = 1;
		setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(CM_MASTER_TCP_PORT);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
		listen(lfd_, 4);
		thread_ = std::thread([this] { serve(); });
	}
	~FakeMaster()
	{
		wait();
		close(lfd_);
	}
	// Until the master has seen the node close the connection.
	void wait()
	{
		if (thread_.joinable())
			thread_.join();
	}
	Bytes request;
	Bytes after; // what the node wrote after the answer

private:
	void serve()
	{
		int fd = accept(lfd_, nullptr, nullptr);
		if (fd < 0)
			return;
		Bytes buf(CM_TCP_BUF_LEN);
		int n = read_tcp_message(fd, buf.data(), CM_TCP_BUF_LEN);
		if (n > 0)
			request.assign(buf.begin(), buf.begin() + n);
		for (const Bytes &piece : answer_) {
			cm_writeAll(fd, piece.data(), piece.size());
			usleep(30000);
		}
		unsigned char c[64];
		ssize_t r;
		while ((r = read(fd, c, sizeof(c))) > 0)
			after.insert(after.end(), c, c + r);
		close(fd);
	}
	int lfd_;
	std::vector<Bytes> answer_;
	std::thread thread_;
};

class Exchange : public ::testing::Test {
protected:
	void SetUp() override
	{
		pthread_attr_init(&cm_threadAttr);
		if (getenv("NODE_TEST_LOG"))
			nvram_set("cfg_dbg", "1");
		std::memset(kSession, 0x42, sizeof(kSession));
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

TEST_F(Exchange, HandlerFailureIsNotSuccess)
{
	// A renewed key with a broken checksum: the node answers RES_NAK and
	// the exchange reports failure.
	Bytes bad = header(RSP_SREKEY, 16, 0x12345678);
	bad.resize(28, 0xab);
	FakeMaster m({bad});
	EXPECT_EQ(cm_sendTcpPacket(REQ_COST, nullptr), 0);
	m.wait();
	EXPECT_EQ(m.after, header(RES_NAK, 0));
}

TEST_F(Exchange, LongTextIsCut)
{
	FakeMaster m({header(RSP_CHANGED_CONFIG, 0)});
	EXPECT_EQ(cm_sendTcpPacket(REQ_CHANGED_CONFIG, std::string(40000, 'q').c_str()), 1);
	EXPECT_EQ(open_request(m.request).size(), 32735u);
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
