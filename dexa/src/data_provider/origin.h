// Whose share a received mDNS record or SSDP answer takes: the sending
// device, told by the link-layer (MAC) address of the frame it came in, so
// that one device counts once however many IPv4 and IPv6 addresses (global
// or link-local) it sends from.
//
// A UDP socket does not tell the frame's MAC. A packet socket does: it sees
// the frames of UDP port 5353 and 1900 (either end) coming in on any
// interface, and each teaches the pair of its source address and MAC. The
// kernel puts a frame on the packet socket before it reaches the UDP
// socket, so the pairs waiting there are learnt before a sender is looked
// up; a sender not learnt so (the packet socket could not be opened or fell
// behind) is looked up in the neighbour provider's table, without running
// its tool; what neither knows counts as one origin, ORIGIN_UNKNOWN, whose
// share is bounded like any other.
#ifndef DEXA_DATA_PROVIDER_ORIGIN_H
#define DEXA_DATA_PROVIDER_ORIGIN_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

// The origin of senders whose MAC is not known.
extern const char ORIGIN_UNKNOWN[];
// Address-to-MAC pairs kept at most (the least recently seen go first), and
// frames read from the packet socket in one look-up at most.
constexpr size_t ORIGIN_PAIRS_MAX = 8192;
constexpr int ORIGIN_DRAIN_MAX = 1024;

// The origin of a sender: its MAC as text ("02:4e:00:00:00:03"), or
// ORIGIN_UNKNOWN. Opens the packet socket on first use. Thread-safe.
std::string origin_of(const struct sockaddr *src);

// Opens the packet socket now, if it is to be used and is not open: before
// the first search or listen, so that the frames of the first answers are
// seen (a frame that came before the socket was open teaches nothing).
void origin_open();

// The neighbour table's look-up (mode 0: the table only) used for senders
// the packet socket has not taught; null: none.
using origin_neigh_fn = int (*)(int family, const uint8_t *addr, uint8_t mac[6], int mode);
void origin_set_neigh_lookup(origin_neigh_fn fn);

// Teaches one pair as a received frame would (tests, fuzzing); family
// AF_INET (4 bytes) or AF_INET6 (16).
void origin_learn(int family, const uint8_t *addr, const uint8_t mac[6]);
// The same for a socket address.
void origin_learn_from(const struct sockaddr *src, const uint8_t mac[6]);
// Pairs kept.
size_t origin_pairs();
// Closes the packet socket and forgets every pair; off: no packet socket is
// opened until origin_use_packet_socket(true) (tests that teach pairs
// themselves).
void origin_reset();
void origin_use_packet_socket(bool on);

#endif
