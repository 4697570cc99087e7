#include "cm_sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cm_discovery.h"
#include "cm_dispatch.h"
#include "cm_frame.h"
#include "cm_link.h"
#include "cm_log.h"
#include "cm_rules.h"
#include "cm_utils.h"
#include "cm_workers.h"

namespace {

// The socket thread watches one end of this pipe besides its sockets, so
// the stop path can wake it without closing descriptors under its select.
int g_wake[2] = {-1, -1};
std::atomic<int> g_sockThreadActive{0};

std::atomic<int> g_exchangeTimeoutMs{CM_TCP_EXCHANGE_TIMEOUT_MS};

// Connection threads by peer address. Every connection thread holds a slot
// of the bounded TCP pool; a peer other than the master may hold at most
// CM_TCP_PER_PEER of them, and all other peers together never the last
// CM_TCP_MASTER_RESERVE, so the master's connections always find a slot.
std::mutex g_connLock;
std::map<std::string, int> g_connByPeer;
int g_connTotal = 0;

// The connections being served, oldest first. A connection is keyed once a
// frame on it opened under one of the node's keys; until then it is only a
// socket from an address, and anyone at the master's address can open
// one. fd is -1 once its thread is closing it.
struct conn_rec {
	int fd;
	bool keyed;
	bool evicted;
	bool refused;  // a frame on it was refused
	int64_t since; // accepted, monotonic ms
};
std::list<conn_rec *> g_conns;

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool conn_enter(const std::string &peer, bool master)
{
	std::lock_guard<std::mutex> g(g_connLock);
	const int pool = CM_MAX_WORKERS[CM_WORKER_TCP];
	if (master) {
		if (g_connTotal >= pool)
			return false;
	} else {
		if (g_connTotal >= pool - CM_TCP_MASTER_RESERVE)
			return false;
		auto it = g_connByPeer.find(peer);
		if (it != g_connByPeer.end() && it->second >= CM_TCP_PER_PEER)
			return false;
	}
	if (!cm_workerEnter(CM_WORKER_TCP))
		return false;
	++g_connTotal;
	++g_connByPeer[peer];
	return true;
}

// The pool is full and the master's address connects again: a connection
// on which nothing ever opened under a key gives way, the oldest of those
// that had a frame refused or have had CM_TCP_PROVE_MS to show a key. A
// connection younger than that is left alone whatever comes after it (the
// master's join shows its key only with its RSP_JOIN). True while a
// connection is giving way; false when none may.
bool conn_evict_unkeyed()
{
	std::lock_guard<std::mutex> g(g_connLock);
	const int64_t now = now_ms();
	conn_rec *victim = nullptr;
	for (conn_rec *r : g_conns) {
		if (r->fd < 0 || r->keyed)
			continue;
		if (r->evicted)
			return true; // one is already on its way out
		if (!victim && (r->refused || now - r->since >= CM_TCP_PROVE_MS))
			victim = r;
	}
	if (!victim)
		return false;
	victim->evicted = true;
	shutdown(victim->fd, SHUT_RDWR);
	return true;
}

void conn_leave(const std::string &peer)
{
	std::lock_guard<std::mutex> g(g_connLock);
	--g_connTotal;
	auto it = g_connByPeer.find(peer);
	if (it != g_connByPeer.end() && --it->second <= 0)
		g_connByPeer.erase(it);
	cm_workerLeave(CM_WORKER_TCP);
}

// What a connection thread is handed: its descriptor and its peer.
struct tcp_conn {
	int fd;
	std::string peer;
	conn_rec rec;
};

void conn_track(conn_rec *r)
{
	std::lock_guard<std::mutex> g(g_connLock);
	g_conns.push_back(r);
}

// Before the thread closes its descriptor: the number may be reused at once.
void conn_untrack(conn_rec *r)
{
	std::lock_guard<std::mutex> g(g_connLock);
	g_conns.remove(r);
	r->fd = -1;
}

// A connection from the master's address finds the pool full: it waits
// until a connection has given way to it, at most as long as the youngest
// takes to have had its time (the socket thread accepts nothing else
// meanwhile, so nothing takes the place first).
bool conn_enter_master(const std::string &peer)
{
	const int64_t until = now_ms() + CM_TCP_PROVE_MS + 1000;
	for (;;) {
		if (conn_enter(peer, true))
			return true;
		if (cm_agentStopping() || now_ms() >= until)
			return false;
		conn_evict_unkeyed();
		usleep(5000);
	}
}

} // namespace

void cm_tcpConnKeyed(int fd)
{
	std::lock_guard<std::mutex> g(g_connLock);
	for (conn_rec *r : g_conns)
		if (r->fd == fd)
			r->keyed = true;
}

void cm_tcpConnRefused(int fd)
{
	std::lock_guard<std::mutex> g(g_connLock);
	for (conn_rec *r : g_conns)
		if (r->fd == fd)
			r->refused = true;
}

void cm_setTcpExchangeTimeoutMs(int ms)
{
	g_exchangeTimeoutMs = ms > 0 ? ms : CM_TCP_EXCHANGE_TIMEOUT_MS;
}

int cm_tcpConnections(const char *peer)
{
	std::lock_guard<std::mutex> g(g_connLock);
	if (!peer)
		return g_connTotal;
	auto it = g_connByPeer.find(peer);
	return it == g_connByPeer.end() ? 0 : it->second;
}

int cm_initSocketWakeup()
{
	if (g_wake[0] >= 0)
		return 0;
	return pipe2(g_wake, O_CLOEXEC | O_NONBLOCK);
}

void cm_wakeSocketThread()
{
	if (g_wake[1] >= 0) {
		const char c = 1;
		ssize_t r = write(g_wake[1], &c, 1);
		(void)r;
	}
}

bool cm_stopSocketThread(int waitMs)
{
	cm_wakeSocketThread();
	for (int waited = 0; g_sockThreadActive.load() && waited < waitMs; waited += 10)
		usleep(10000);
	return !g_sockThreadActive.load();
}

void *cm_rcvPacket(void *arg)
{
	auto *ctx = static_cast<cm_agentContext *>(arg);
	pthread_detach(pthread_self());
	g_sockThreadActive = 1;
	CM_LOG("enter\n");
	ctx->sessionKeys.keyReady = 0;
	ctx->groupKeys.keyReady = 0;
	// recvStop is cleared before the thread starts (cm_task), so a stop that
	// comes while the thread is being set up is not lost.
	while (!ctx->recvStop.load())
		cm_selectSockets(ctx);
	CM_LOG("leave\n");
	g_sockThreadActive = 0;
	return nullptr;
}

int cm_selectSockets(cm_agentContext *ctx)
{
	for (;;) {
		if (ctx->recvStop.load())
			return -1;
		struct pollfd fds[4];
		int n = 0;
		const int tcp = ctx->tcpSock.load();
		const bool node = cm_meshNodeMode();
		const int udp = node ? ctx->udpSock.load() : -1;
		// The IPC listener is watched only while a connection can be taken;
		// the others wait in its backlog.
		const int ipc = node && cm_ipcCanAccept() ? ctx->ipcSock.load() : -1;
		int tcpAt = -1, udpAt = -1, ipcAt = -1;
		if (tcp >= 0) {
			tcpAt = n;
			fds[n++] = {tcp, POLLIN, 0};
		}
		if (udp >= 0) {
			udpAt = n;
			fds[n++] = {udp, POLLIN, 0};
		}
		if (ipc >= 0) {
			ipcAt = n;
			fds[n++] = {ipc, POLLIN, 0};
		}
		const int wakeAt = n;
		fds[n++] = {g_wake[0], POLLIN, 0};
		// poll() in place of select(): a descriptor number above
		// FD_SETSIZE cannot overrun a set.
		if (poll(fds, n, -1) < 0)
			return -1;
		if (fds[wakeAt].revents) {
			char drain[16];
			while (read(g_wake[0], drain, sizeof(drain)) > 0) {
			}
			if (ctx->recvStop.load())
				return -1;
		}
		if (tcpAt >= 0 && (fds[tcpAt].revents & POLLIN))
			cm_rcvTcpHandler(ctx);
		if (cm_meshNodeMode()) {
			if (udpAt >= 0 && (fds[udpAt].revents & POLLIN))
				cm_rcvUdpHandler();
			if (ipcAt >= 0 && (fds[ipcAt].revents & POLLIN))
				cm_rcvIpcHandler(ipc);
		}
	}
}

void cm_rcvTcpHandler(cm_agentContext *ctx)
{
	CM_LOG("enter\n");
	char lanIp[18] = {0};
	snprintf(lanIp, sizeof(lanIp), "%s", get_br0_ipaddr());
	CM_LOG("lanIpAddr (%s)\n", lanIp);

	struct sockaddr_in peer = {};
	socklen_t plen = sizeof(peer);
	const int fd = accept4(ctx->tcpSock.load(), reinterpret_cast<struct sockaddr *>(&peer), &plen,
			       SOCK_CLOEXEC);
	if (fd < 0) {
		CM_LOG("leave\n");
		return;
	}
	char peerIp[32] = {0};
	inet_ntop(AF_INET, &peer.sin_addr, peerIp, sizeof(peerIp));
	CM_LOG("clientSock(%d) clientIP(%s:%d)\n", fd, peerIp, ntohs(peer.sin_port));

	if (!cm_isTcpPacketAllowed()) {
		CM_LOG("don't need to handle tcp packet, just close socket\n");
		close(fd);
	} else if (std::strcmp(peerIp, lanIp) == 0 || std::strcmp(peerIp, "0.0.0.0") == 0) {
		CM_LOG("clientIP (%s), lanIpAddr (%s)\n", peerIp, lanIp);
		close(fd);
	} else if (!cm_mayConnect(peerIp)) {
		// Every exchange on this port is the master's to open.
		close(fd);
	} else if (!conn_enter(peerIp, cm_getMasterIp() == peerIp) &&
		   !(cm_getMasterIp() == peerIp && conn_enter_master(peerIp))) {
		CM_LOG("too many connection threads, drop clientIP (%s)\n", peerIp);
		close(fd);
	} else {
		// A silent or vanished master cannot hold the thread for ever.
		cm_setSockTimeouts(fd, CM_SOCK_TIMEOUT);
		auto *conn = new (std::nothrow) tcp_conn{fd, peerIp, conn_rec{fd, false, false, false, now_ms()}};
		if (conn)
			conn_track(&conn->rec);
		if (!conn || !cm_startDetached(cm_tcpPacketHandler, conn)) {
			CM_LOG("could not create thread !!!\n");
			if (conn)
				conn_untrack(&conn->rec);
			delete conn;
			close(fd);
			conn_leave(peerIp);
		}
	}
	CM_LOG("leave\n");
}

void *cm_tcpPacketHandler(void *arg)
{
	pthread_detach(pthread_self());
	std::unique_ptr<tcp_conn> conn(static_cast<tcp_conn *>(arg));
	const int fd = conn->fd;
	auto *buf = static_cast<unsigned char *>(std::malloc(CM_TCP_BUF_LEN));
	if (buf) {
		// The whole exchange on this connection has a deadline too: a peer
		// that sends frame after frame slowly gives up its thread in time.
		cm_exchangeDeadline limit(fd, g_exchangeTimeoutMs.load());
		// Its frames are judged by who connected and what the node sent on it.
		cm_link link(fd, cm_linkKind::Accepted);
		for (;;) {
			std::memset(buf, 0, CM_TCP_BUF_LEN);
			const int n = read_tcp_message(fd, buf, CM_TCP_BUF_LEN);
			if (n <= 0) {
				CM_LOG("Failed to read_tcp_message()!\n");
				break;
			}
			// Only 1 ends the exchange: after 0 (read more) and -1 (this
			// message aborted) the master may still send on this
			// connection, a retry among them.
			if (cm_packetProcess(fd, buf, n, &cm_ctx, nullptr) == 1)
				break;
		}
		std::free(buf);
	}
	conn_untrack(&conn->rec);
	close(fd);
	conn_leave(conn->peer);
	return nullptr;
}
