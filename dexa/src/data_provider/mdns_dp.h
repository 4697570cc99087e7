// The mDNS provider: what mDNS and DNS-SD responders announce on the LAN.
//
// Three stores under one mutex: service instances (SRV and TXT data, keyed
// by the full instance name), hosts (IPv4 and IPv6 addresses, keyed by host
// name) and PTR sets (keyed by the PTR owner: a service type or the
// enumeration name). Each is walked in insertion order. A listener thread on
// UDP port 5353 (IPv4 and IPv6) stores every record it hears; a periodic
// pass sends the DNS-SD enumeration query and then one PTR query for every
// service type learnt; a clean pass drops what has outlived its TTL. A
// record with TTL 0 is a goodbye: it goes at the next clean pass.
#ifndef DEXA_DATA_PROVIDER_MDNS_DP_H
#define DEXA_DATA_PROVIDER_MDNS_DP_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <cjson/cJSON.h>

#include "data_provider/dns_msg.h"

// Start and length of a part inside a name; length 0: no such part.
struct mdns_part {
  uint16_t start;
  uint16_t len;
};

// Splits a name (one trailing dot ignored) into its instance and service
// parts: "Office Printer._ipp._tcp.local" gives the instance
// "Office Printer" and the service "_ipp._tcp". 0, or -1 when the name has
// no dot, begins with a dot, ends in its first dot or has an empty label.
int _mdns_split_name(const char *name, mdns_part *instance, mdns_part *service);

// --- Stores ---------------------------------------------------------------
// What the stores keep is counted in rows: one per SRV entry, per TXT
// object, per host and per PTR target (an instance or a PTR set holds at
// least one row while it exists). The rows are bounded (mdnsdp_set_max_rows)
// and so is each origin's share of them, a quarter of the bound: the device
// that sent a record, by the MAC of its frames (origin_of; the records
// given without one count as origin ""). A row holds its place for its TTL,
// at most MDNS_HOLD_MAX_S after it was last received: the expiry and the
// bounds use that time, the views report the TTL as received.
//
// What gives way gives way as a unit: an origin's service (its instance's
// SRV entries and TXT object, the PTR targets naming it, the hosts only its
// services name, its enumeration entry once no instance of that type is
// left), so that what stays of a device resolves whole. A new row that
// would pass its origin's share makes room by dropping the unit of that
// origin's soonest-expiring row, or is refused when it would itself expire
// sooner. A new row that would pass the bound takes the place of the unit
// of the soonest-expiring row of the origin holding most (unknown origins
// first), as long as that origin holds more than a sixteenth of the bound
// (the floor); a device the router knows as a LAN client (lan_known) may
// also take the place of the unit of the unknown origin holding fewest
// rows, while the known origins hold less than half the bound; otherwise
// the new row is refused, so that an honest device's rows
// outlast a sender of many MACs.
//
// Each origin holds its own copy of what it announced (an instance's SRV
// entries and TXT object, a host's addresses, a PTR target): another
// origin's announcement of the same name is a copy of its own, so no host
// replaces, refreshes or says goodbye to a device's records by naming
// them; a goodbye or TTL 1 of a record only other origins hold is refused
// (-1). A SRV entry names the host record of its own origin (for "MAC as
// address", else of the MAC), so the services of an address are what the
// device at that address announced. A leased device whose lease's host
// name is an instance's host takes the instance's records (not the host
// records) from the origins the router does not know (lan_trust.h). A
// name the router leased a device under shows in the views (the dump, mdnsdp_services_json) as another
// origin's only as lan_trust_name_word allows: otherwise that origin's
// host record and the instance copies naming it are left out of the dump,
// and its services are listed at its address with an empty target. Each kind of pressure is said in one log
// line per episode: the next comes only after a clean pass found nothing
// dropped or refused since the pass before.
constexpr int MDNS_MAX_ROWS_DEFAULT = 1024;
constexpr int MDNS_HOST_SHARE_DIV = 4;
constexpr int MDNS_ORIGIN_FLOOR_DIV = 16;
constexpr int32_t MDNS_HOLD_MAX_S = 1800;
// A TXT object holds at most DNS_TXT_STRINGS_MAX members and this many
// characters of keys and values in all (what one datagram can carry).
constexpr size_t MDNS_TXT_TEXT_MAX = 2048;

// Sets the bound (0 or less: MDNS_MAX_ROWS_DEFAULT); rows above it go at
// once, soonest-expiring first.
void mdnsdp_set_max_rows(int rows);
int mdnsdp_max_rows();
// Rows kept: all of them (origin null) or the origin's.
int mdnsdp_rows(const char *origin);

// Add operations return 0, or -1 when refused (empty name, a name that does
// not split, another family, no memory, no room). Names longer than 255
// characters are cut to 255. origin (null: "") is the device the record
// came from; known, whether the router knows it as a LAN client.
// For a host's address, proof tells how the address stands to the sender
// (lan_trust_address_own): MDNS_ADDR_PROVEN (its own: the address is taken
// from every other origin's host records), MDNS_ADDR_CLAIMED (refused while
// another origin holds it proven), MDNS_ADDR_UNCHECKED (neither).
enum mdns_addr_proof { MDNS_ADDR_UNCHECKED, MDNS_ADDR_CLAIMED, MDNS_ADDR_PROVEN };
int mdnsdp_target_add(const char *name, int family, const uint8_t *addr, int32_t ttl,
                      const char *origin = nullptr, bool known = false,
                      int proof = MDNS_ADDR_UNCHECKED);
int mdnsdp_dn_srv_add(const char *name, const char *target, uint16_t port, uint16_t weight,
                      uint16_t priority, int32_t ttl, const char *origin = nullptr,
                      bool known = false);
// The object stays the caller's. ttl is the TXT record's: it only ranks the
// TXT row for dropping (below 0: as the longest hold), the instance lives
// by its SRV entries.
int mdnsdp_dn_txt_add(const char *name, const cJSON *txt, int32_t ttl = -1,
                      const char *origin = nullptr, bool known = false);
// A target without an instance part is kept only for the enumeration name;
// for any other owner nothing is stored and 0 is returned.
int mdnsdp_ptr_add(const char *owner, const char *target, int32_t ttl,
                   const char *origin = nullptr, bool known = false);

// Deletions by name, of every origin's copy: 0, or -1 when nothing matched. An instance left
// without SRV entries and TXT data goes with its last SRV entry, a PTR set
// with its last target.
int mdnsdp_dn_del(const char *name);
// The SRV entry of the instance with exactly this target and port.
int mdnsdp_dn_srv_del(const char *name, const char *target, uint16_t port);
int mdnsdp_target_del(const char *name);
int mdnsdp_ptr_del(const char *name);

// The expiry pass at now (seconds on the clock nobody sets, clock_mono_s):
// a value with TTL > 0 expires when its hold (the TTL, at most
// MDNS_HOLD_MAX_S) + the time it was last received < now; a TTL of 0 (a
// goodbye) expires at once; a negative one after MDNS_HOLD_MAX_S. Instances
// without SRV entries, hosts without any address and empty PTR sets go
// too. The times the views show ("last_received") are the wall clock's.
void mdnsdp_clean_at(int64_t now);
void _mdns_clean_routine_fn(void *arg);

// {"<address>": [{"instance", "service", "ttl", "port", "priority",
// "weight", "target", "txt_record"}...]...}: the services of every address
// (new object, or null).
cJSON *mdnsdp_services_json();
// The same for one address (family AF_INET with 4 bytes or AF_INET6 with
// 16): {"<address>": [...]}, or null for another family or a null address.
cJSON *mdnsdp_ip_services_json(int family, const uint8_t *addr);
// The dump forms of one element (of one origin's copy), or null when a name is empty
// or nothing matches: a PTR set, an instance, one SRV entry of an instance
// by exact target and port, a host (null too when its address cannot be
// written).
cJSON *mdnsdp_ptr_get(const char *name);
cJSON *mdnsdp_dn_get(const char *name);
cJSON *mdnsdp_dn_srv_get(const char *name, const char *target, uint16_t port);
cJSON *mdnsdp_target_get(const char *name);
// {"DNs": [...], "Targets": [...], "PTRs": [...]} and "\n" to file (null:
// stdout), indented when pretty.
void mdnsdp_dump(FILE *file, int pretty);
// The compact dump, for the control server.
void mdnsdp_dump_compact(FILE *file);
// Empties one store, or the three.
void mdnsdp_dn_clear();
void mdnsdp_target_clear();
void mdnsdp_ptr_clear();
void mdnsdp_store_clear();
// Element counts of the stores (instances, hosts, PTR sets).
void mdnsdp_counts(int *dns, int *targets, int *ptrs);

// --- Client ---------------------------------------------------------------
constexpr int MDNS_PORT = 5353;
constexpr size_t MDNS_BUF_SIZE = 2048;
constexpr int MDNS_CLIENT_SOCKETS_MAX = 32;
constexpr int MDNS_DISCOVER_WAIT_S = 5;
constexpr int MDNS_QUERY_WAIT_S = 10;
// A pass's receive loop lasts at most this many of its waits.
constexpr int MDNS_PASS_WAITS_MAX = 6;

int mdnsdp_init();
void mdnsdp_deinit();
void *mdns_listener_thread(void *arg);
// The periodic routine: starts a discovery pass (mdns_send_discover, then
// mdns_query_services) on a thread of its own, unless one is under way, and
// returns at once.
void _mdns_discover_routine_fn(void *arg);
int mdns_send_discover();
int mdns_query_services();

struct mdns_query {
  int type;
  const char *name;
  size_t length;
};
int _mdns_query(const mdns_query *queries, int count);
// One PTR question for name, asked and answered as _mdns_query does: 0, or
// -1 for an empty name or when no client socket could be opened.
int mdns_query_ptr(const char *name);
int _mdns_open_client_sockets(int *sockets, int max);

// Reads one received message (DNS_WALK_*) from a source address and stores
// its records; what the three receive paths call.
// A message whose sender's address can be no LAN device's (sender.h) is
// refused whole; an address record naming an address another device holds
// (lan_trust_address_own) is dropped, one naming the sender's own address
// takes it from the other senders' host records.
void mdns_process_message(const uint8_t *msg, size_t len, int mode,
                          const struct sockaddr *src, socklen_t src_len);
// The same with what the socket told of the datagram, so that its records
// are counted to the MAC of the frame that carried it (origin.h).
struct origin_dgram;
void mdns_process_datagram(const uint8_t *msg, size_t len, int mode,
                           const struct sockaddr *src, socklen_t src_len,
                           const origin_dgram *meta);

#endif
