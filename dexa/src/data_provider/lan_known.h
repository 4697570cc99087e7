// Whether a sending device is one the router knows as a LAN client: the
// router gave its MAC a DHCP lease. The bounded stores of the mDNS and UPnP
// providers let such a device in ahead of devices the router does not know,
// and an ambiguous datagram (origin.h) counts to the MAC the router leased
// its source address to. A neighbour entry is no such knowledge: any host
// gets one by sending the router one ARP frame, under as many MACs as it
// likes. Even the known are held to their shares. The rules built on
// these leases, and who can write each input they rest on: lan_trust.h.
#ifndef DEXA_DATA_PROVIDER_LAN_KNOWN_H
#define DEXA_DATA_PROVIDER_LAN_KNOWN_H

#include <cstddef>
#include <cstdint>
#include <string>

// MACs of DHCP leases remembered at most (the oldest noted goes first,
// those of the router's current table last: lan_known_table).
constexpr size_t LAN_LEASES_MAX = 4096;

// Whether the device of this origin (a MAC as origin_of writes it, any
// case; anything else is not known) holds a lease. Thread-safe; takes no
// lock of the stores.
bool lan_known(const std::string &origin);

// How old the lease of the device of this origin is among the leases
// noted: the rank it took when first noted, larger for each later noting,
// so a smaller value is a lease positively seen before; 0 when the device
// holds none. Leases first noted together (one read of the router's table,
// one published list) share one rank: nothing in such a list tells which
// lease the router gave first (its times are when a client was last seen,
// the sender's to choose by going quiet), so none of them ranks ahead of
// another. A lease keeps its rank when it is noted again (a renewal, an
// address change): renewing never makes a lease older. A device known only
// through the look-up of lan_known_set_lookup ranks after every noted lease
// (LAN_LEASE_NEWEST). Thread-safe.
constexpr uint64_t LAN_LEASE_NEWEST = UINT64_MAX;
uint64_t lan_known_age(const std::string &origin);

// A DHCP lease of the MAC (text "aa:bb:cc:dd:ee:ff", any case), with the
// IPv4 and IPv6 addresses it gave (texts; null or invalid: none). A later
// lease of an address takes it from an earlier holder. Noted alone: when
// new, it ranks after every lease noted before.
void lan_known_lease(const char *mac, const char *v4 = nullptr, const char *v6 = nullptr);

// Leases read together (lan_known_lease each, in this order): those new
// among them share one rank, after every lease noted before.
struct lan_lease {
  const char *mac, *v4, *v6;
};
void lan_known_leases(const lan_lease *leases, size_t n);

// The leases of the router's own table as just read (lan_known_leases,
// and more): the table is the router's word on who holds a lease now, so
// the bound lets go of the leases it does not name (history: published or
// imported leases, and those a later read no longer names) before any it
// names, however many newer leases come. Those it names are kept until a
// read no longer names them.
void lan_known_table(const lan_lease *leases, size_t n);

// The MAC leased the address (family AF_INET, 4 bytes, or AF_INET6, 16):
// true and *mac set, or false.
bool lan_known_lease_of(int family, const uint8_t *addr, uint8_t mac[6]);

// Whether the router leased the MAC an address (noted leases only; the
// look-up of lan_known_set_lookup is not asked). Thread-safe.
bool lan_known_leased(const uint8_t mac[6]);

// A frame bearing the MAC was seen (the packet socket of origin.h kept it):
// its lease, if any, notes that its device shows frames of its own. Whether
// the router leased the MAC an address, as lan_known_leased.
bool lan_known_frame_from(const uint8_t mac[6]);
// The MAC leased the address, when that MAC showed a frame of its own
// within LAN_SHOWN_HOLD_S: true and *mac set. A device behind a Wi-Fi
// extender in bridge mode is leased its own MAC (the DHCP client's
// address) while every frame it sends bears the extender's: its lease says
// nothing of whose its datagrams are, and its address is as one the router
// leased nobody.
// A device that left its address for a place behind an extender that
// writes its own MAC into every frame (a roamer) shows no frame of its own
// any more, while the extender's frames carry its datagrams from that
// address: once frames of other MACs came from the address and its MAC
// then showed none through LAN_AWAY_PASSES whole search passes of each kind
// of dexa's own (lan_known_pass: a present device answers them), its lease
// no longer decides there either, until its MAC shows a frame again.
constexpr int64_t LAN_SHOWN_HOLD_S = 1800;
constexpr uint64_t LAN_AWAY_PASSES = 2;
bool lan_known_lease_shown(int family, const uint8_t *addr, uint8_t mac[6]);

// A frame bearing the MAC came from the address src (family AF_INET, 4
// bytes, or AF_INET6, 16): lan_known_frame_from, and, when the router
// leased src to another MAC, that the address carried another's frame
// (see lan_known_lease_shown).
bool lan_known_frame_at(int family, const uint8_t *src, const uint8_t mac[6]);

// The kinds of search pass of dexa's own, and the start of one: its
// mDNS queries or its SSDP searches go out now.
enum lan_pass_kind { LAN_PASS_MDNS, LAN_PASS_SSDP, LAN_PASS_KINDS };
void lan_known_pass(int kind);
// The end of the pass of the kind begun last: its answers were awaited.
void lan_known_pass_done(int kind);
// Whether the leased device of the MAC showed no frame of its own through
// a whole search pass of the kind (one begun after its last frame is
// over): a present device answers dexa's searches, so it sleeps or left.
// False for a MAC without a lease.
bool lan_known_quiet_through_pass(const uint8_t mac[6], int kind);

// The IPv4 address the router leased the MAC: true and addr (4 bytes) set,
// or false (no lease, or one without an IPv4 address).
bool lan_known_v4_of(const uint8_t mac[6], uint8_t addr[4]);

// Whether an IPv6 address is the device's own, for a MAC with a lease: the
// address its lease gave, its link-local address made from the MAC
// (fe80::/64 with the modified EUI-64 of the MAC), or one it named as its
// own (lan_known_note_v6). LAN_V6_NO_LEASE when the MAC holds no lease
// noted here.
enum lan_v6_word { LAN_V6_NO_LEASE, LAN_V6_OWN, LAN_V6_OTHER };
lan_v6_word lan_known_v6_own(const uint8_t mac[6], const uint8_t addr[16]);

// Whether the router's lease of the MAC gave it exactly this IPv6 address
// (16 bytes), and no later lease took it. Thread-safe.
bool lan_known_v6_leased(const uint8_t mac[6], const uint8_t addr[16]);

// Whether the interface identifier of an IPv6 address (16 bytes) is the
// modified EUI-64 made from the MAC (as in its link-local address).
bool lan_known_made_from_mac(const uint8_t mac[6], const uint8_t addr[16]);

// The MAC an origin names alone ("aa:bb:cc:dd:ee:ff", any case): true and
// mac set, or false (any other text).
bool lan_known_parse_mac(const std::string &origin, uint8_t mac[6]);

// IPv6 addresses a leased device named as its own, kept per lease at most
// (the oldest named goes first).
constexpr size_t LAN_OWN_V6_MAX = 8;
// An IPv6 address (16 bytes) the leased device of this origin (a MAC as
// origin_of writes it) named as its own, in what it sent from the address
// its lease gave (an AAAA record of its mDNS announcements): its datagrams
// from that address are its own. Nothing for a MAC without a lease.
void lan_known_note_v6(const std::string &origin, const uint8_t addr[16]);

// Host names a leased device announced at the address its lease gave, kept
// per lease at most (the oldest named goes first).
constexpr size_t LAN_OWN_HOSTS_MAX = 8;
// A host name ("name.local", any case, with or without the final dot) the
// leased device of the MAC announced an address record of, at the address
// its lease gave, in what it sent as its own. Nothing for a MAC without a
// lease, or for an empty name or one longer than 255 characters.
void lan_known_note_host(const uint8_t mac[6], const std::string &host);
// Whether the leased device of the MAC announced that host name so
// (lan_known_note_host); false for a MAC without a lease.
bool lan_known_host_named_by(const uint8_t mac[6], const std::string &host);

// The host name a device gave in its DHCP lease (the MAC's lease noted
// before; null or empty: none). Only the first label is kept.
void lan_known_name(const char *mac, const char *hostname);

// Whether the device of this origin (a MAC as origin_of writes it) gave in
// its DHCP lease the host name that host ("name.local", any case, with or
// without the final dot) names.
bool lan_known_names(const std::string &origin, const std::string &host);
// The same in two steps: the name the lease of origin gave (first label,
// lower case; empty: none or no lease), and whether host names it (no
// lock: for a look over many hosts).
std::string lan_known_name_of(const std::string &origin);
bool lan_known_host_is(const std::string &name, const std::string &host);

// The label of a host "label.local" (any case, with or without the final
// dot) in lower case, as lease names are kept; empty for any other name.
std::string lan_known_host_label(const std::string &host);
// Whether the router leased a device other than the one of origin (a MAC
// as origin_of writes it; anything else is no device) under the lease name
// label (lower case). Thread-safe.
bool lan_known_name_leased_other(const std::string &label, const std::string &origin);

// Another source of leases, asked by MAC after those noted (tests); null:
// none.
using lan_known_fn = bool (*)(const uint8_t mac[6]);
void lan_known_set_lookup(lan_known_fn fn);

// Forgets the leases (tests, exit).
void lan_known_reset();

#endif
