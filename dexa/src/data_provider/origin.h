// Whose share a received mDNS record or SSDP answer takes: the sending
// device, told by the link-layer (MAC) address of the frame that carried the
// datagram, so that one device counts once however many IPv4 and IPv6
// addresses (global or link-local) it sends from, and no device can have its
// datagrams counted to another by sending frames with the other's address.
//
// A UDP socket does not tell the frame's MAC. A packet socket does: it sees
// the UDP frames coming in on any interface to the ports the program's
// sockets receive on (5353, 1900 and each search socket's own port, each
// while it is in use, see origin_watch_port), to the router's own
// addresses, broadcast, or the SSDP and mDNS groups. The kernel puts a
// frame on the packet socket before it reaches the UDP socket, so when a
// datagram is read, its frame is already waiting there. Each datagram is matched to the frames that could
// have carried it: the same interface, source and destination addresses and
// ports, UDP length and the same first ORIGIN_HASH_BYTES of payload (a
// datagram that came in fragments, IPv4 or IPv6, to its first fragment, by
// as much of that payload as the fragment carries, counted down to a power
// of two of at least 8 bytes; a datagram is looked up at each such step
// too, and whatever matches at any step could have carried it). Frames are kept
// only ORIGIN_FRAME_WINDOW_MS and each matches one datagram at most, so a
// frame that no socket of the program received (sent to a group no socket
// joined, to a port no socket is bound to) teaches nothing. They are kept
// at most ORIGIN_FRAMES_MAX, and when that many wait, the one that goes is
// the oldest of the MAC holding the most (when it holds more than
// ORIGIN_FRAMES_FAIR; otherwise the oldest of a MAC the router leased
// nothing, and only when there is none the oldest of all): a device
// flooding such frames pushes out its own, not the few of a device whose
// datagrams wait to be read.
//
// When the frames that could have carried a datagram all bear one MAC, the
// datagram is that device's. Frames the kernel drops after the packet socket
// saw them (a tag of a VLAN the router lacks, an IP option, a fragment whose
// rest never comes) are copies anyone can send with the datagram's addresses
// and payload: when frames of several MACs could have carried a datagram, it
// is ambiguous and counts to the MAC the router gave the source address's
// DHCP lease to (lan_known), when that MAC is among them, and otherwise to
// the origin of those MACs together ("aa:..+bb:..", or for more than
// ORIGIN_KEY_MACS their number and a keyed digest of the set), a share
// that none of them fills alone. So a copy never moves an honest device's datagram into
// its sender's share.
//
// A lease decides here only once its MAC showed a frame of its own: a
// device behind a Wi-Fi extender in bridge mode is leased its own MAC while
// every frame it sends bears the extender's, and its address is then as one
// the router leased nobody (lan_known_lease_shown); so is the address of a
// leased device that roamed behind such an extender, once other MACs'
// frames came from it while its own MAC showed none through two whole
// search passes of each kind.
//
// An IPv4 datagram is a leased device's own only from the address the
// router leased it: one whose source the router leased to another MAC than
// its frame's, or whose frame bears a leased MAC and whose source is not
// that MAC's address, counts to "MAC as address", a share of its own that
// no leased device holds (lan_known does not take it). An IPv6 datagram
// of a leased MAC is that device's own only from an address positively its
// own: the IPv6 address of its lease, the link-local address made from its
// MAC, or an address the device named in its AAAA records sent from its
// leased IPv4 address (lan_known_v6_own); from any other it counts to "MAC
// as address" too.
//
// A datagram whose frame is not found (the packet socket fell behind, a
// first fragment of fewer than 8 payload bytes, an IPv6 header chain other
// than hop-by-hop options, destination options and a fragment header of
// offset 0 before UDP, four headers at most) counts as ORIGIN_UNKNOWN,
// whose share is bounded like any other. Only when no packet socket can be
// had are senders looked up in the neighbour provider's table, without
// running its tool.
#ifndef DEXA_DATA_PROVIDER_ORIGIN_H
#define DEXA_DATA_PROVIDER_ORIGIN_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

// The origin of senders whose MAC is not known.
extern const char ORIGIN_UNKNOWN[];
// Frames waiting for their datagram at most (when full, the oldest of the
// MAC holding the most goes first), how long one waits, the payload bytes
// compared, and frames read from the packet socket in one go at most.
constexpr size_t ORIGIN_FRAMES_MAX = 8192;
constexpr int ORIGIN_FRAME_WINDOW_MS = 2000;
// Frames a MAC may hold before it is the first to give them up when the
// store is full (a device answering a search with a few dozen datagrams
// stays under it).
constexpr size_t ORIGIN_FRAMES_FAIR = 64;
constexpr size_t ORIGIN_HASH_BYTES = 1024;
constexpr int ORIGIN_DRAIN_MAX = 4096;
// MACs named in the origin of an ambiguous datagram at most: past them,
// the origin is their number and a keyed digest of the set.
constexpr size_t ORIGIN_KEY_MACS = 4;
// Ports watched besides 5353 and 1900 at most.
constexpr int ORIGIN_PORTS_MAX = 128;

// What a UDP socket tells of one datagram besides its source: the interface
// it came in on, its destination address and port, and its payload (length:
// the datagram's whole length; captured: the bytes at data).
struct origin_dgram {
  int ifindex = 0;
  int dst_family = 0;  // AF_INET or AF_INET6; 0: unknown
  uint8_t dst[16] = {};
  uint16_t dst_port = 0;
  const uint8_t *data = nullptr;
  size_t length = 0;
  size_t captured = 0;
};

// Asks a UDP socket of the family (AF_INET or AF_INET6) to tell the
// interface and destination of each datagram (origin_recv reads them).
void origin_prepare_socket(int fd, int family);

// Reads one datagram as recvfrom(fd, buf, size, MSG_TRUNC, from, fromlen)
// does (the result is the datagram's whole length) and fills *meta with
// what the socket tells of it (data pointing into buf).
ssize_t origin_recv(int fd, void *buf, size_t size, struct sockaddr_storage *from,
                    socklen_t *fromlen, origin_dgram *meta);

// The origin of a datagram from src: the MAC of its frame as text
// ("02:4e:00:00:00:03"), or ORIGIN_UNKNOWN. Without meta, or without a
// packet socket, the pairs taught by origin_learn and then the neighbour
// table answer. Thread-safe.
std::string origin_of(const struct sockaddr *src, const origin_dgram *meta = nullptr);

// The MAC the router leased the address to (family AF_INET, 4 bytes, or
// AF_INET6, 16) when that lease is the address's word on whose datagrams
// are: with frames to tell senders apart, only once the MAC showed a frame
// of its own (lan_known_lease_shown); without, whenever it is leased.
// True and *mac set, or false.
bool origin_lease_holder(int family, const uint8_t *addr, uint8_t mac[6]);

// Opens the packet socket now, if it is to be used and is not open: before
// the first search or listen, so that the frames of the first answers are
// seen.
void origin_open();
// Reads the frames waiting on the packet socket and lets old ones go;
// receive loops call it when they wake, so that the socket's queue never
// fills with frames no datagram claims.
void origin_tick();

// Adds (or removes) a port whose frames the packet socket takes: 5353 and
// 1900 while the program receives on them, a search socket's own port for
// the answers sent to it. Counted: a port stays watched until every watch
// of it is removed. Watches of ports other than 5353 and 1900 past
// ORIGIN_PORTS_MAX are not taken (their answers count as ORIGIN_UNKNOWN).
// A port is to be watched before its socket may receive: a datagram whose
// frame came before the watch counts as ORIGIN_UNKNOWN.
void origin_watch_port(uint16_t port);
void origin_unwatch_port(uint16_t port);

// The neighbour table's look-up (mode 0: the table only) used when there
// is no packet socket; null: none.
using origin_neigh_fn = int (*)(int family, const uint8_t *addr, uint8_t mac[6], int mode);
void origin_set_neigh_lookup(origin_neigh_fn fn);

// Teaches one address-to-MAC pair, used when there is no packet socket
// (tests, fuzzing); family AF_INET (4 bytes) or AF_INET6 (16).
void origin_learn(int family, const uint8_t *addr, const uint8_t mac[6]);
// The same for a socket address.
void origin_learn_from(const struct sockaddr *src, const uint8_t mac[6]);
// Pairs kept.
size_t origin_pairs();
// Frames waiting for their datagram.
size_t origin_frames();
// Takes one frame as if the packet socket had read it (pkt: its IP packet,
// len bytes; from the interface ifindex and the link-layer address mac,
// its checksums taken as verified): tests and fuzzing. From then until
// origin_reset, origin_of looks datagrams up among the frames taken, as it
// does with a packet socket.
void origin_take_frame(const uint8_t *pkt, size_t len, int ifindex, const uint8_t mac[6]);
// The work of the frame index since origin_reset: the most entries visited
// by one look-up, insertion or removal, the frames it refused to keep (their
// bucket full), its buckets, and the frames let go to make room for newer
// ones (the store full).
struct origin_index_work {
  size_t most_visits = 0;
  uint64_t refused = 0;
  size_t buckets = 0;
  uint64_t pushed_out = 0;
};
origin_index_work origin_work();
// Closes the packet socket and forgets every pair and frame; off: no packet
// socket is opened until origin_use_packet_socket(true) (tests that teach
// pairs themselves).
void origin_reset();
void origin_use_packet_socket(bool on);
// The clock frames are stamped and let go by (null, as at start: the
// steady clock): tests step one of their own, so that a frame outlives its
// ORIGIN_FRAME_WINDOW_MS when they say and not when a busy machine runs
// them late.
using origin_clock_fn = std::chrono::steady_clock::time_point (*)();
void origin_set_clock(origin_clock_fn fn);

#endif
