// The data handlers: they turn observations (DHCP records, connect and
// disconnect events, user-agent lines, manual records) into nic_records and
// hand them to the client store's intake _cli_data_add. Each runs on its
// caller's thread and holds no lock of its own. The registry starts and
// stops the handlers that have an init or release step.
#ifndef DEXA_DATA_HANDLER_DATA_HANDLER_H
#define DEXA_DATA_HANDLER_DATA_HANDLER_H

#include <cstdint>

#include <cjson/cJSON.h>

// --- DHCP handler -------------------------------------------------------
// A dhcp_record is an object {"m" (required MAC text), "v4", "v6", "lt",
// "h", "p4", "p6", "v", "e", "i"}. An object is one record, an array a list
// of them; 0, or -1 for null, for a refused record (an array answers -1
// when any element was refused; the others are still handled). Any other
// JSON type is ignored (0). The value is recorded as type "dhcp".
int dhcp_handle(const cJSON *value);
// The same for a JSON text: -1 for null or text that is not JSON.
int dhcp_handle_str(const char *text);
// One dhcp_record (an object), as dhcp_handle takes each of a list, without
// writing it to record mode: 0 when the store holds it now, -1 when refused,
// dropped by the address filters or not taken by the store (the control
// port's dhcpimport answers by this).
int dhcp_handle_entry(const cJSON *entry);
int dhcp_handle_init();
void dhcp_handle_release();

// --- NIC-event handler --------------------------------------------------
struct nic_event {
  int64_t lt;       // time of the event, seconds since the epoch
  const char *mac;  // MAC text or null
  const char *ip;   // IPv4 text or null
  const char *ip6;  // IPv6 text or null
};
constexpr int NIC_EVENT_CONNECT = 0;
constexpr int NIC_EVENT_DISCONNECT = 1;
// 0 when the event was handled, -1 for a null event, an unknown id, an
// event with neither a valid IPv4 nor a valid IPv6 text, or a connect the
// store refused. A disconnect deletes every NIC with the event's MAC, IPv4
// or IPv6 text and puts their number in *deleted (when not null): that
// count is a result, never a failure.
int nic_event_handle(int event_id, const nic_event *ev, int *deleted = nullptr);

// --- User-agent handler -------------------------------------------------
// One ua_line: "[<time>] <address>, <MAC>, <user agent>" (the blank after
// ']' may be missing). 0, or -1 for an invalid line (a field missing or
// longer than 45, 17 or 255 characters) or a user agent the parser does not
// know. A line dropped by the address filters answers 0.
int ua_handle(const char *line);
int ua_handle_init();
void ua_handle_release();

// --- Manual handler -----------------------------------------------------
// A JSON object written by an operator (mnlimport), read through 17 setters
// ("status", "mac", "ip", "ip6", "hn", "vdr", "mdl", "os", "osvdr",
// "devtype", "fp", "sn", "lastboot", "uptime", "ss", "ports", "srvs"); a
// member of the wrong type is refused with a message naming it. 0, or -1
// for null, empty or broken text, or when none of "mac", "ip" and "ip6" was
// accepted. Recorded as type "mnl".
int manual_handle(const char *text);
int manual_handle_init();
void manual_handle_release();

// --- mDNS and UPnP handlers ---------------------------------------------
// Periodic routines over the mDNS provider's services per address and the
// UPnP provider's devices: one nic_record per address with TXT-carrying
// services, and one per described device.
void _parse_mdnsdp_srvs(const cJSON *services);
void _mdns_sync_routine_fn(void *arg);
int mdns_handle_init();
void mdns_handle_release();
void _parse_device(const cJSON *device);
void _upnp_sync_routine_fn(void *arg);
int upnp_handle_init();
void upnp_handle_release();

// --- Registry -----------------------------------------------------------
// One row per handler with an init or release step, in start order; the
// release steps run in the reverse order.
struct data_handler_row {
  const char *name;
  int (*init)();
  void (*release)();
};
extern const data_handler_row data_handler_table[];
extern const int data_handler_count;
// Runs every init step in order; 0, or -1 when one failed (the later ones
// still run).
int data_handlers_init();
void data_handlers_release();

// --- MAC lookup ---------------------------------------------------------
// The neighbour table's answer for an address (family 2 or 10, the address
// bytes, mode 1: the table, and the neighbour tool for a missing address):
// 0 with the MAC, or -1. Until the neighbour provider sets it, no MAC is
// found.
using mac_lookup_fn = int (*)(int family, const uint8_t *addr, uint8_t mac[6], int mode);
void data_handlers_set_mac_lookup(mac_lookup_fn fn);
// The MAC text (18 bytes) for an IPv4 (family 4) or IPv6 (6) address text
// through the lookup; 0, or -1 when the text does not parse or nothing is
// found.
int handler_mac_by_ip(int family, const char *addr, char out[18]);

// Where a record goes whose MAC only the neighbour tool could tell, from a
// thread that must run no outside tool (the control server's listener,
// which serves every client): take(arg, r, ip, ip6) takes the record over,
// to be looked up (handler_lookup_and_add) and stored on a thread of its
// own, and answers true; false leaves it to the caller (the sink has no
// room). Set per thread; null: none (the look-up runs on the caller's
// thread).
struct handler_defer_sink {
  bool (*take)(void *arg, struct nic_record *r, const char *ip, const char *ip6);
  void *arg;
};
void handler_set_thread_sink(const handler_defer_sink *sink);
const handler_defer_sink *handler_thread_sink();
// Whether the neighbour table may be asked (a tool run) for one of these
// addresses now: a look-up would not be refused by its limits.
bool handler_would_ask(const char *ip, const char *ip6);
// Hands the record to the client store, its MAC first looked up by its
// IPv4 and then its IPv6 address when it has none. On a thread with a sink,
// a MAC the table does not hold is left to the sink (the record is its
// then). 0 when the store took the record (or the sink did), -1 when not.
int handler_add(struct nic_record *r, const char *ip, const char *ip6);
// The look-up and the hand-over of handler_add, on the caller's thread
// whatever it is (the sink's worker): 0 stored, -1 not.
int handler_lookup_and_add(struct nic_record *r, const char *ip, const char *ip6);
// Whether a look-up of an address (family 2 or 10, its bytes) would run
// the neighbour tool now, as the neighbour provider's limits stand; set by
// the provider with the look-up.
void data_handlers_set_would_ask(bool (*fn)(int family, const uint8_t *addr));

// What the handlers share: 1 when the record's MAC is absent, empty or all
// zero; the address filter (special addresses, and with dexa:filter_wan an
// IPv4 address off the LAN, logged) answering 1 when the observation is to
// be dropped.
struct nic_record;
int handler_mac_missing(const nic_record *r);
int handler_drop_ipv4(const char *ip);
int handler_drop_ipv6(const char *ip6);
// 1 when a discovered device's address (text, family 4 or 6) is no LAN
// client's: unspecified, IPv4-mapped or IPv4-compatible, or one of the
// router's own addresses (sender.h); 0 otherwise. Used by the mDNS and
// UPnP handlers, whose addresses come from what LAN hosts say.
int handler_drop_not_client(int family, const char *ip);
// Sets mac (plain) and, when the OUI database knows it, vdr (weak).
void handler_set_mac(nic_record *r, const char *mac);

#endif
