// Datagrams between nodes on UDP port 7788.
#ifndef NODEAGENT_CM_UDP_H
#define NODEAGENT_CM_UDP_H

#include <cstdint>

enum udp_packet_type : int {
	REQ_STAMON = 1, RSP_STAMON = 2, REQ_ACL = 3, REQ_STAFILTER = 4, REQ_CHKSTA = 5,
	RSP_CHKSTA = 6, REQ_EXAPCHECK = 7,
};

constexpr int CM_UDP_BUF_LEN = 2048;

struct udp_packet {
	unsigned char data[CM_UDP_BUF_LEN];
	int len;
	char fromIp[32];
};

// A relay: the three header words in network order, the payload, the
// sender's address text.
using cm_udpRelay = int (*)(uint32_t type, uint32_t len, uint32_t crc, const unsigned char *payload,
			    const char *fromIp);
// The roaming relay takes types 1 to 4 and 7, the diagnostics relay type 5;
// they are set by the relay code when the agent starts. Unset: dropped.
void cm_setUdpRelays(cm_udpRelay roaming, cm_udpRelay connDiag);
// The same for one relay, leaving the other as it is.
void cm_setRoamingRelay(cm_udpRelay roaming);
void cm_setConnDiagRelay(cm_udpRelay connDiag);

// Datagrams from other nodes are limited per sender: a burst of
// CM_UDP_BURST, then CM_UDP_RATE a second; the rest is dropped (logged at
// most once a second per sender). At most CM_UDP_SENDERS senders are
// tracked; the one heard from longest ago makes room for a new one.
constexpr int CM_UDP_BURST = 20;
constexpr int CM_UDP_RATE = 10;
constexpr int CM_UDP_SENDERS = 64;
// Takes one datagram's share for the sender at time nowMs (monotonic);
// false when the sender is over its limit.
bool cm_udpRateAllow(const char *fromIp, int64_t nowMs);
void cm_udpRateReset();

// Checks one received datagram (from a sender other than this node): its
// sender's rate, its size; true when it is handed on (a thread started).
bool cm_acceptUdpDatagram(const unsigned char *data, int len, const char *fromIp);
void *cm_udpPacketHandler(void *packet);
int cm_sendUdpPacket(const char *ip, const unsigned char *data, int len);

#endif
