// Whether a sending device is one the router knows as a LAN client: a DHCP
// lease or a neighbour entry with the device's MAC. The bounded stores of
// the mDNS and UPnP providers let such a device in ahead of devices the
// router does not know. It is a preference, not a trust: any host that
// talks to the router gets a neighbour entry, so the known too are held to
// their shares.
#ifndef DEXA_DATA_PROVIDER_LAN_KNOWN_H
#define DEXA_DATA_PROVIDER_LAN_KNOWN_H

#include <cstddef>
#include <cstdint>
#include <string>

// MACs of DHCP leases remembered at most (the oldest noted goes first).
constexpr size_t LAN_LEASES_MAX = 4096;

// Whether the device of this origin (a MAC as origin_of writes it, any
// case; anything else is not known) holds a lease or a neighbour entry.
// Thread-safe; takes no lock of the stores.
bool lan_known(const std::string &origin);

// A DHCP lease of the MAC (text "aa:bb:cc:dd:ee:ff", any case).
void lan_known_lease(const char *mac);

// The neighbour look-up by MAC (dexa: its neighbour table; lanprobe: the
// kernel's); null: none.
using lan_known_fn = bool (*)(const uint8_t mac[6]);
void lan_known_set_lookup(lan_known_fn fn);

// Forgets the leases (tests, exit).
void lan_known_reset();

// The kernel's IPv4 neighbour table (/proc/net/arp), read at most once a
// second: whether it holds a complete entry with the MAC.
bool lan_known_kernel_arp(const uint8_t mac[6]);

#endif
