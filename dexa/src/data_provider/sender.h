// Which senders of discovery traffic (SSDP answers and notifications, mDNS
// messages) are taken at all. The source address of a datagram is whatever
// its sender wrote: a local user can send from the loopback or from any of
// the router's own addresses, and a LAN host writing its own frames from
// anything. Whatever such a datagram names would be fetched by the router
// from itself, or recorded as a client that is the router. So a datagram
// whose source is no LAN device's own address is refused before anything is
// reserved, fetched or stored, and the same rule holds for every address a
// description download connects to.
#ifndef DEXA_DATA_PROVIDER_SENDER_H
#define DEXA_DATA_PROVIDER_SENDER_H

#include <sys/socket.h>

#include <cstdint>

// Why an address can be no sender's, as text ("loopback", "the router's
// own", ...), or null when it can be: not unspecified (0.0.0.0/8, ::), not
// loopback (127/8, ::1), not IPv4-mapped or IPv4-compatible IPv6, not
// multicast, not the limited broadcast or the broadcast address of one of
// the router's own IPv4 prefixes, and not one of the router's own addresses
// (any interface, the loopback included). An address of another family, or
// a null one, is refused too.
const char *sender_refusal(const struct sockaddr *addr);
// The same with the system's list of the router's own addresses read now,
// for each connection a transfer opens: an address the router took within
// the last SENDER_OWN_TTL_MS is not in the copy at hand.
const char *sender_refusal_now(const struct sockaddr *addr);
// The same for family AF_INET (4 bytes) or AF_INET6 (16 bytes).
const char *sender_refusal_bytes(int family, const uint8_t *addr);

// Whether the address (family AF_INET, 4 bytes, or AF_INET6, 16 bytes) is
// one of the router's own, or the broadcast address of one of its IPv4
// prefixes. The system's list of addresses is read again when the copy at
// hand is older than SENDER_OWN_TTL_MS.
bool sender_is_own(int family, const uint8_t *addr);
// Has the next check read the list afresh.
void sender_forget_own();
constexpr int SENDER_OWN_TTL_MS = 1000;

// Unit tests that play LAN devices on the loopback addresses (127/8, ::1)
// let those through; nothing else turns this on.
void sender_trust_loopback(bool on);

#endif
