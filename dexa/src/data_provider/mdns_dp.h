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
// Add operations return 0, or -1 when refused (empty name, a name that does
// not split, another family, no memory). Names longer than 255 characters
// are cut to 255.
int mdnsdp_target_add(const char *name, int family, const uint8_t *addr, int32_t ttl);
int mdnsdp_dn_srv_add(const char *name, const char *target, uint16_t port, uint16_t weight,
                      uint16_t priority, int32_t ttl);
// The object stays the caller's.
int mdnsdp_dn_txt_add(const char *name, const cJSON *txt);
// A target without an instance part is kept only for the enumeration name;
// for any other owner nothing is stored and 0 is returned.
int mdnsdp_ptr_add(const char *owner, const char *target, int32_t ttl);

// The expiry pass at now (epoch seconds): a value with TTL > 0 expires when
// TTL + last received < now; a TTL of 0 (a goodbye) expires at once; a
// negative one never. Instances without SRV entries, hosts without any
// address and empty PTR sets go too.
void mdnsdp_clean_at(int32_t now);
void _mdns_clean_routine_fn(void *arg);

// {"<address>": [{"instance", "service", "ttl", "port", "priority",
// "weight", "target", "txt_record"}...]...}: the services of every address
// (new object, or null).
cJSON *mdnsdp_services_json();
// The dump form of one PTR set, or null when the name is empty or unknown.
cJSON *mdnsdp_ptr_get(const char *name);
// {"DNs": [...], "Targets": [...], "PTRs": [...]} and "\n" to file (null:
// stdout), indented when pretty.
void mdnsdp_dump(FILE *file, int pretty);
// The compact dump, for the control server.
void mdnsdp_dump_compact(FILE *file);
// Empties the three stores.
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
void _mdns_discover_routine_fn(void *arg);
int mdns_send_discover();
int mdns_query_services();

struct mdns_query {
  int type;
  const char *name;
  size_t length;
};
int _mdns_query(const mdns_query *queries, int count);
int _mdns_open_client_sockets(int *sockets, int max);

// Reads one received message (DNS_WALK_*) from a source address and stores
// its records; what the three receive paths call.
void mdns_process_message(const uint8_t *msg, size_t len, int mode,
                          const struct sockaddr *src, socklen_t src_len);

#endif
