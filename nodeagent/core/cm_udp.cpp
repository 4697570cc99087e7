/*
 * Takes datagrams from other nodes on the socket thread, limits each sender with a token bucket,
 * checks the size and starts a bounded detached thread per accepted datagram. That thread checks
 * length and CRC again and hands the payload to the roaming or diagnostics relay by type. The
 * relays are atomics that may be replaced at any time; the sender table is guarded by g_rateLock.
 * Each send opens a fresh socket that may broadcast.
 */
#include "cm_udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "cm_agent.h"
#include "cm_frame.h"
#include "cm_log.h"
#include "cm_sock.h"

namespace {

// Each datagram thread loads the relay itself, so a replacement takes effect from the next
// datagram.
std::atomic<cm_udpRelay> g_roaming{nullptr};
std::atomic<cm_udpRelay> g_connDiag{nullptr};

// Token bucket of one sender, in thousandths of a datagram.
struct sender_budget {
	// Scaled by 1000 so that CM_UDP_RATE per second adds exactly CM_UDP_RATE per millisecond.
	int64_t tokens;
	int64_t lastMs;
	int64_t lastLogMs;
	int64_t dropped;
};
std::mutex g_rateLock;
std::map<std::string, sender_budget> g_senders;

int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void cm_setUdpRelays(cm_udpRelay roaming, cm_udpRelay connDiag)
{
	g_roaming = roaming;
	g_connDiag = connDiag;
}

void cm_setRoamingRelay(cm_udpRelay roaming)
{
	g_roaming = roaming;
}

void cm_setConnDiagRelay(cm_udpRelay connDiag)
{
	g_connDiag = connDiag;
}

bool cm_udpRateAllow(const char *fromIp, int64_t nowMs)
{
	constexpr int64_t kFull = int64_t{CM_UDP_BURST} * 1000;
	const std::string who = fromIp ? fromIp : "";
	std::lock_guard<std::mutex> g(g_rateLock);
	auto it = g_senders.find(who);
	if (it == g_senders.end()) {
		if (g_senders.size() >= static_cast<size_t>(CM_UDP_SENDERS)) {
			// With CM_UDP_SENDERS tracked, the one with the smallest lastMs is found by a linear
			// scan and dropped, its debt forgotten.
			auto oldest = g_senders.begin();
			for (auto i = g_senders.begin(); i != g_senders.end(); ++i)
				if (i->second.lastMs < oldest->second.lastMs)
					oldest = i;
			g_senders.erase(oldest);
		}
		// A new sender starts full, 20 datagrams, and with lastLogMs a second back so that its
		// first drop is logged at once.
		it = g_senders.emplace(who, sender_budget{kFull, nowMs, nowMs - 1000, 0}).first;
	}
	sender_budget &b = it->second;
	// A clock that goes back refills nothing. Example: after 20 quick datagrams, 300 ms later
	// tokens is 300 × 10 = 3000, three more.
	const int64_t since = nowMs > b.lastMs ? nowMs - b.lastMs : 0;
	b.tokens = std::min(kFull, b.tokens + since * CM_UDP_RATE);
	b.lastMs = nowMs;
	if (b.tokens >= 1000) {
		b.tokens -= 1000;
		return true;
	}
	++b.dropped;
	// Drops are counted and logged at most once a second, and the count restarts after each log.
	if (nowMs - b.lastLogMs >= 1000) {
		CM_LOG("too many datagrams from %s, %lld dropped\n", who.c_str(),
		       static_cast<long long>(b.dropped));
		b.lastLogMs = nowMs;
		b.dropped = 0;
	}
	return false;
}

void cm_udpRateReset()
{
	std::lock_guard<std::mutex> g(g_rateLock);
	g_senders.clear();
}

bool cm_acceptUdpDatagram(const unsigned char *data, int len, const char *fromIp)
{
	if (!cm_udpRateAllow(fromIp, monotonic_ms()))
		return false;
	if (len < TLV_HEADER_LEN) {
		CM_LOG("error on received size(%d)\n", len);
		return false;
	}
	const tlv_fields h = tlv_read(data);
	// The header's length must match the bytes after the header exactly, so short or padded
	// datagrams are refused before any thread starts.
	if (static_cast<uint64_t>(len) - TLV_HEADER_LEN != h.len) {
		CM_LOG("error on check size\n");
		return false;
	}
	if (h.type == RSP_CHKSTA) {
		// Diagnostics answers are not used by a node.
		CM_LOG("drop RSP_CHKSTA from %s\n", fromIp);
		return false;
	}
	// The slot taken here is given back on each failure below, or by the thread when it ends.
	if (!cm_workerEnter(CM_WORKER_UDP)) {
		CM_LOG("too many datagram threads, drop packet from %s\n", fromIp);
		return false;
	}
	auto *p = static_cast<udp_packet *>(std::calloc(1, sizeof(udp_packet)));
	if (!p) {
		CM_LOG("malloc on args failed\n");
		cm_workerLeave(CM_WORKER_UDP);
		return false;
	}
	std::memcpy(p->data, data, static_cast<size_t>(len));
	p->len = len;
	std::snprintf(p->fromIp, sizeof(p->fromIp), "%s", fromIp);
	if (!cm_startDetached(cm_udpPacketHandler, p)) {
		CM_LOG("could not create thread !!!\n");
		std::free(p);
		cm_workerLeave(CM_WORKER_UDP);
		return false;
	}
	return true;
}

void cm_rcvUdpHandler()
{
	unsigned char buf[CM_UDP_BUF_LEN] = {0};
	struct sockaddr_in from = {};
	socklen_t flen = sizeof(from);
	// Reading one byte less than the buffer leaves a larger datagram truncated, and it then fails
	// the length check.
	const ssize_t n = recvfrom(cm_ctx.udpSock.load(), buf, CM_UDP_BUF_LEN - 1, MSG_DONTWAIT,
				   reinterpret_cast<struct sockaddr *>(&from), &flen);
	if (n < 0) {
		CM_LOG("recvfrom\n");
		return;
	}
	if (from.sin_addr.s_addr == cm_ctx.ownAddr) {
		CM_LOG("skip UDP broacast packet from us!\n");
		return;
	}
	char fromIp[32] = {0};
	const auto *b = reinterpret_cast<const unsigned char *>(&from.sin_addr.s_addr);
	// s_addr's bytes are in network order, so printing them in memory order gives dotted text.
	std::snprintf(fromIp, sizeof(fromIp), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
	cm_acceptUdpDatagram(buf, static_cast<int>(n), fromIp);
}

void *cm_udpPacketHandler(void *arg)
{
	pthread_detach(pthread_self());
	auto *p = static_cast<udp_packet *>(arg);
	if (!p) {
		CM_LOG("data is null!\n");
		cm_workerLeave(CM_WORKER_UDP);
		return nullptr;
	}
	if (p->len <= 11 || p->len > CM_UDP_BUF_LEN) {
		CM_LOG("Error on receive size !!!\n");
	} else {
		const tlv_fields h = tlv_read(p->data);
		const unsigned char *payload = p->data + TLV_HEADER_LEN;
		const int plen = p->len - TLV_HEADER_LEN;
		if (static_cast<uint64_t>(plen) != h.len) {
			CM_LOG("Checking length error !!!\n");
		} else if (h.crc != crc32_raw(0, payload, plen)) {
			CM_LOG("Verify checksum error !!!\n");
		} else {
			cm_udpRelay relay = nullptr;
			if ((h.type >= REQ_STAMON && h.type <= REQ_STAFILTER) || h.type == REQ_EXAPCHECK)
				relay = g_roaming.load();
			else if (h.type == REQ_CHKSTA || h.type == RSP_CHKSTA)
				relay = g_connDiag.load();
			if (relay)
				relay(htonl(h.type), htonl(h.len), htonl(h.crc), payload, p->fromIp);
		}
	}
	std::free(p);
	cm_workerLeave(CM_WORKER_UDP);
	return nullptr;
}

int cm_sendUdpPacket(const char *ip, const unsigned char *data, int len)
{
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(CM_UDP_PORT);
	if (!ip || !inet_aton(ip, &to.sin_addr)) {
		CM_LOG("inet_aton (%s) failed!\n", ip ? ip : "");
		return 0;
	}
	if (!data || len <= 0)
		return 0;
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		CM_LOG("create socket failed!\n");
		return 0;
	}
	int on = 1;
	// SO_BROADCAST lets ip be a broadcast address.
	if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
		CM_LOG("setsockopt (SO_BROADCAST) failed!\n");
		close(fd);
		return 0;
	}
	const ssize_t n = sendto(fd, data, static_cast<size_t>(len), 0,
				 reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
	close(fd);
	if (n < 0) {
		CM_LOG("sendto failed!\n");
		return 0;
	}
	CM_LOG("sent %d bytes to %s\n", static_cast<int>(n), ip);
	return 1;
}
