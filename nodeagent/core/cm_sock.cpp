#include "cm_sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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
	int64_t since; // given its place, monotonic ms
	bool tried;    // charged for a try at a forgery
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

// The pool is full: a connection on which nothing ever opened under a key
// gives way, the oldest of those that had a frame refused or have had
// CM_TCP_PROVE_MS to show a key. A connection younger than that is left
// alone whatever comes after it (the master's join shows its key only with
// its RSP_JOIN). True while a connection is giving way; otherwise false,
// with *waitMs the time until the oldest unkeyed one has had its time (-1:
// every connection is keyed). Called with g_connLock held.
std::atomic<int> g_proveMs{CM_TCP_PROVE_MS};
int g_evictPending = 0; // told to give way, place not free yet

bool evict_unkeyed_locked(int64_t now, int64_t *waitMs)
{
	conn_rec *victim = nullptr;
	int64_t wait = -1;
	// One is already on its way out (until its place is free again).
	if (g_evictPending > 0)
		return true;
	for (conn_rec *r : g_conns) {
		if (r->fd < 0 || r->keyed)
			continue;
		if (r->evicted)
			return true; // one is already on its way out
		const int64_t left = r->since + g_proveMs.load() - now;
		if (!victim && (r->refused || left <= 0))
			victim = r;
		else if (wait < 0 || left < wait)
			wait = left;
	}
	if (!victim) {
		*waitMs = wait;
		return false;
	}
	victim->evicted = true;
	++g_evictPending;
	shutdown(victim->fd, SHUT_RDWR);
	return true;
}

// Tries at a forgery: every connection that sent a frame wrongly sealed
// for the node's keys ends with it and is charged one try. The charge is
// paid back at one try per g_tryEveryMs, CM_TCP_TRY_BURST at most saved up;
// while a try is owed the socket thread accepts no connection (they wait
// in the listener's backlog), so that keyless programs at the master's
// address have a bounded number of tries whatever they open. The master
// never sends such a frame and is never charged.
std::atomic<int> g_tryEveryMs{CM_TCP_TRY_EVERY_MS};
double g_tryCredit = CM_TCP_TRY_BURST;
int64_t g_tryCreditAt = 0;
long g_triesCharged = 0;

void refill_tries_locked(int64_t now)
{
	const int every = g_tryEveryMs.load();
	if (g_tryCreditAt != 0 && now > g_tryCreditAt)
		g_tryCredit += static_cast<double>(now - g_tryCreditAt) / every;
	if (g_tryCredit > CM_TCP_TRY_BURST)
		g_tryCredit = CM_TCP_TRY_BURST;
	g_tryCreditAt = now;
}

// wasEvicted: the connection was told to give way (conn_untrack's answer).
void conn_leave(const std::string &peer, bool wasEvicted = false)
{
	std::lock_guard<std::mutex> g(g_connLock);
	if (wasEvicted && g_evictPending > 0)
		--g_evictPending;
	--g_connTotal;
	auto it = g_connByPeer.find(peer);
	if (it != g_connByPeer.end() && --it->second <= 0)
		g_connByPeer.erase(it);
	cm_workerLeave(CM_WORKER_TCP);
	// A place is free: the socket thread may take a waiting connection.
	cm_wakeSocketThread();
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
// Whether it had been told to give way.
bool conn_untrack(conn_rec *r)
{
	std::lock_guard<std::mutex> g(g_connLock);
	g_conns.remove(r);
	r->fd = -1;
	return r->evicted;
}

// Connections from the master's address that found the pool full and no
// connection that may give way yet: they wait aside, accepted, oldest
// first, and take the places that free in that order. At most
// CM_TCP_WAITING wait; while that many do, the listener is left alone.
struct waiting_conn {
	int fd;
	std::string peer;
};
std::deque<waiting_conn> g_waiting; // under g_connLock

// A connection thread for fd, which holds a place (conn_enter).
void start_conn(int fd, const std::string &peer, int64_t since)
{
	// A silent or vanished master cannot hold the thread for ever.
	cm_setSockTimeouts(fd, CM_SOCK_TIMEOUT);
	auto *conn = new (std::nothrow) tcp_conn{fd, peer, conn_rec{fd, false, false, false, since, false}};
	if (conn)
		conn_track(&conn->rec);
	if (!conn || !cm_startDetached(cm_tcpPacketHandler, conn)) {
		CM_LOG("could not create thread !!!\n");
		if (conn)
			conn_untrack(&conn->rec);
		delete conn;
		close(fd);
		conn_leave(peer);
	}
}

// The waiting connections take the places that are free, oldest first.
void serve_waiting()
{
	const std::string master = cm_getMasterIp();
	for (;;) {
		waiting_conn w;
		{
			std::lock_guard<std::mutex> g(g_connLock);
			if (g_waiting.empty())
				return;
			w = g_waiting.front();
		}
		const bool stillMaster = w.peer == master;
		if (stillMaster && !conn_enter(w.peer, true))
			return;
		{
			std::lock_guard<std::mutex> g(g_connLock);
			g_waiting.pop_front();
		}
		// Its time to show a key runs from now, when the node starts to
		// read it: what it sent meanwhile (the master's ACK_OK) is only
		// answered now, so a time spent aside that counted would leave a
		// connection that waited long no time at all, and under a steady
		// flood the master's join would give way the moment it had a place.
		if (stillMaster)
			start_conn(w.fd, w.peer, now_ms());
		else
			close(w.fd);
	}
}

} // namespace

void cm_tcpDropWaiting()
{
	std::lock_guard<std::mutex> g(g_connLock);
	for (const waiting_conn &w : g_waiting)
		close(w.fd);
	g_waiting.clear();
}

int cm_tcpWaiting()
{
	std::lock_guard<std::mutex> g(g_connLock);
	return static_cast<int>(g_waiting.size());
}

void cm_tcpConnKeyed(int fd)
{
	std::lock_guard<std::mutex> g(g_connLock);
	for (conn_rec *r : g_conns)
		if (r->fd == fd)
			r->keyed = true;
}

void cm_tcpConnFailedTry(int fd)
{
	std::lock_guard<std::mutex> g(g_connLock);
	for (conn_rec *r : g_conns)
		if (r->fd == fd && !r->tried) {
			r->tried = true;
			refill_tries_locked(now_ms());
			g_tryCredit -= 1;
			++g_triesCharged;
		}
}

bool cm_tcpMayAccept(int *waitMs)
{
	serve_waiting();
	std::lock_guard<std::mutex> g(g_connLock);
	const int64_t now = now_ms();
	int64_t wait = -1;
	bool may = true;
	refill_tries_locked(now);
	if (g_tryCredit < 1) {
		wait = static_cast<int64_t>((1 - g_tryCredit) * g_tryEveryMs.load()) + 1;
		may = false;
	}
	if (!g_waiting.empty()) {
		// A connection waits for a place: an unkeyed connection that has
		// had its time gives way, and its thread's end wakes the socket
		// thread again.
		int64_t evictWait = -1;
		if (evict_unkeyed_locked(now, &evictWait))
			evictWait = 100;
		if (evictWait >= 0 && (wait < 0 || evictWait < wait))
			wait = evictWait;
		if (g_waiting.size() >= static_cast<size_t>(CM_TCP_WAITING))
			may = false;
	}
	if (waitMs)
		*waitMs = wait < 0 ? -1 : static_cast<int>(wait < 1 ? 1 : wait > 1000 ? 1000 : wait);
	return may;
}

void cm_setTcpProveMs(int ms)
{
	g_proveMs = ms > 0 ? ms : CM_TCP_PROVE_MS;
}

void cm_setTcpTryEveryMs(int ms)
{
	std::lock_guard<std::mutex> g(g_connLock);
	g_tryEveryMs = ms > 0 ? ms : CM_TCP_TRY_EVERY_MS;
	g_tryCredit = CM_TCP_TRY_BURST;
	g_tryCreditAt = 0;
}

long cm_tcpTriesCharged()
{
	std::lock_guard<std::mutex> g(g_connLock);
	return g_triesCharged;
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
	// recvStop and the two key-ready flags are cleared before the thread
	// starts (cm_task, the context's reset): a stop that comes while the
	// thread is being set up is not lost, and a key that the main loop put
	// in place before this thread ran keeps its flag.
	while (!ctx->recvStop.load())
		cm_selectSockets(ctx);
	cm_tcpDropWaiting();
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
		const bool node = cm_meshNodeMode();
		const int udp = node ? ctx->udpSock.load() : -1;
		// The TCP listener likewise: while no connection may be taken (the
		// pool is full of connections that may not give way yet, or tries
		// at a forgery are owed) it is left alone for up to tcpWait ms and
		// the others are served meanwhile.
		int tcpWait = -1;
		const bool mayAccept = cm_tcpMayAccept(&tcpWait);
		const int tcp = mayAccept ? ctx->tcpSock.load() : -1;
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
		if (poll(fds, n, tcpWait) < 0)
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
	if (!cm_tcpMayAccept(nullptr)) {
		CM_LOG("leave\n");
		return;
	}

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
	} else {
		const bool master = cm_getMasterIp() == peerIp;
		bool waits = false, dropped = false;
		if (master) {
			// Behind those already waiting, or aside while the pool is full.
			std::lock_guard<std::mutex> g(g_connLock);
			if (!g_waiting.empty() || g_connTotal >= CM_MAX_WORKERS[CM_WORKER_TCP]) {
				if (g_waiting.size() < static_cast<size_t>(CM_TCP_WAITING))
					g_waiting.push_back(waiting_conn{fd, peerIp});
				else
					dropped = true;
				waits = true;
			}
		}
		if (dropped) {
			CM_LOG("too many connection threads, drop clientIP (%s)\n", peerIp);
			close(fd);
		} else if (waits) {
			CM_LOG("no place yet for clientIP (%s), it waits\n", peerIp);
			serve_waiting();
		} else if (!conn_enter(peerIp, master)) {
			CM_LOG("too many connection threads, drop clientIP (%s)\n", peerIp);
			close(fd);
		} else {
			start_conn(fd, peerIp, now_ms());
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
			// One try at a forgery per connection: the master never
			// sends a frame wrongly sealed for the node's keys.
			if (link.hadFailedTry()) {
				CM_LOG("a frame not sealed under the node's keys, disconnect\n");
				break;
			}
		}
		std::free(buf);
	}
	const bool evicted = conn_untrack(&conn->rec);
	close(fd);
	conn_leave(conn->peer, evicted);
	return nullptr;
}
