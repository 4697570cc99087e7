// The handler registry and what the handlers share.
#include "data_handler/data_handler.h"

#include <sys/socket.h>

#include "data_provider/sender.h"

#include <atomic>
#include <cstring>

#include "clients/clients.h"
#include "clients/nic.h"
#include "helper/dexdb.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vlog.h"

// Runs each data handler's start and stop hooks from one table, and holds what the handlers share
// when they add a client record. The MAC look-up and the "would ask" test are set from outside
// through atomics and read on each call. A per-thread sink lets handler_add defer a record still
// missing its MAC instead of waiting on the slower look-up. The remaining helpers fill a record's
// MAC and vendor, or tell which addresses to drop, before _cli_data_add takes the record.
const data_handler_row data_handler_table[] = {
    {"ua", ua_handle_init, ua_handle_release},
    {"mdns", mdns_handle_init, mdns_handle_release},
    {"upnp", upnp_handle_init, upnp_handle_release},
    {"dhcp", dhcp_handle_init, dhcp_handle_release},
    {"manual", manual_handle_init, manual_handle_release},
};
// The row count comes from the table's size: five rows give 5.
const int data_handler_count =
    static_cast<int>(sizeof data_handler_table / sizeof data_handler_table[0]);

int data_handlers_init() {
  int r = 0;
  // Every init is called even after an earlier one fails; the result is -1 if any failed, 0 if
  // none did.
  for (int i = 0; i < data_handler_count; i++) {
    if (data_handler_table[i].init != nullptr && data_handler_table[i].init() != 0) {
      vlog_warn("Failed to initialize the %s data handler\n", data_handler_table[i].name);
      r = -1;
    }
  }
  return r;
}

void data_handlers_release() {
  // Released in reverse table order: "manual" first, "ua" last.
  for (int i = data_handler_count - 1; i >= 0; i--)
    if (data_handler_table[i].release != nullptr) data_handler_table[i].release();
}

namespace {

// Null until set; while null, every MAC look-up here fails or gives false.
std::atomic<mac_lookup_fn> g_mac_lookup{nullptr};

}  // namespace

void data_handlers_set_mac_lookup(mac_lookup_fn fn) { g_mac_lookup.store(fn); }

int handler_mac_by_ip(int family, const char *addr, char out[18]) {
  if (addr == nullptr || out == nullptr) return -1;
  uint8_t bytes[16];
  int af;
  // Only family 4 or 6 with an address valid for it goes on; anything else gives -1.
  if (family == 4 && ipv4_str_valid(addr) && ipv4_parse(addr, bytes) == 0) af = DEXA_AF_INET;
  else if (family == 6 && ipv6_str_valid(addr) && ipv6_parse(addr, bytes) == 0) af = DEXA_AF_INET6;
  else return -1;
  const mac_lookup_fn fn = g_mac_lookup.load();
  uint8_t mac[6];
  if (fn == nullptr || fn(af, bytes, mac, 1) != 0) return -1;
  return mac_format(mac, out, MAC_STR_SIZE) ? 0 : -1;
}

namespace {
// Per thread; with no sink set, handler_add looks up and adds at once.
thread_local const handler_defer_sink *t_sink = nullptr;
}  // namespace

void handler_set_thread_sink(const handler_defer_sink *sink) { t_sink = sink; }
const handler_defer_sink *handler_thread_sink() { return t_sink; }

namespace {

// The MAC of the IPv4, then of the IPv6 address, by the look-up in mode
// (0 the table only, 1 the table and then the tool).
bool mac_of(const char *ip, const char *ip6, int mode, char out[18]) {
  const mac_lookup_fn fn = g_mac_lookup.load();
  if (fn == nullptr) return false;
  // IPv4 is tried before IPv6; a null or unparsable address is skipped, and the first found MAC
  // wins.
  for (int family : {4, 6}) {
    const char *addr = family == 4 ? ip : ip6;
    uint8_t bytes[16];
    int af;
    if (addr == nullptr) continue;
    if (family == 4 && ipv4_str_valid(addr) && ipv4_parse(addr, bytes) == 0) af = DEXA_AF_INET;
    else if (family == 6 && ipv6_str_valid(addr) && ipv6_parse(addr, bytes) == 0)
      af = DEXA_AF_INET6;
    else continue;
    uint8_t mac[6];
    if (fn(af, bytes, mac, mode) == 0 && mac_format(mac, out, MAC_STR_SIZE)) return true;
  }
  return false;
}

std::atomic<bool (*)(int, const uint8_t *)> g_would_ask{nullptr};

}  // namespace

void data_handlers_set_would_ask(bool (*fn)(int family, const uint8_t *addr)) {
  g_would_ask.store(fn);
}

bool handler_would_ask(const char *ip, const char *ip6) {
  const auto fn = g_would_ask.load();
  // False whenever either function is unset, so no record is deferred without a look-up to run.
  if (fn == nullptr || g_mac_lookup.load() == nullptr) return false;
  uint8_t bytes[16];
  if (ip != nullptr && ipv4_str_valid(ip) && ipv4_parse(ip, bytes) == 0 &&
      fn(DEXA_AF_INET, bytes))
    return true;
  return ip6 != nullptr && ipv6_str_valid(ip6) && ipv6_parse(ip6, bytes) == 0 &&
         fn(DEXA_AF_INET6, bytes);
}

int handler_add(nic_record *r, const char *ip, const char *ip6) {
  if (r == nullptr) return -1;
  const handler_defer_sink *sink = t_sink;
  // Without a sink, or with a MAC already present, the record takes the full look-up path.
  if (sink == nullptr || !handler_mac_missing(r)) return handler_lookup_and_add(r, ip, ip6);
  char mac[18];
  if (mac_of(ip, ip6, 0, mac)) {
    nic_set_str(r, "mac", mac, 0);
  } else if (handler_would_ask(ip, ip6) && sink->take(sink->arg, r, ip, ip6)) {
    return 0;
  }
  return _cli_data_add(r) == 0 ? 0 : -1;
}

int handler_lookup_and_add(nic_record *r, const char *ip, const char *ip6) {
  if (r == nullptr) return -1;
  char mac[18];
  if (handler_mac_missing(r) && mac_of(ip, ip6, 1, mac)) nic_set_str(r, "mac", mac, 0);
  return _cli_data_add(r) == 0 ? 0 : -1;
}

int handler_mac_missing(const nic_record *r) {
  const char *mac = r ? json_get_str(r->attrs, "mac") : nullptr;
  // A null record, an absent or empty MAC, and the all-zero MAC all count as missing.
  return mac == nullptr || *mac == '\0' || mac_str_cmp(mac, "00:00:00:00:00:00") == 0;
}

int handler_drop_ipv4(const char *ip) {
  if (ipv4_str_is_special(ip)) return 1;
  // With the WAN filter on, an address not on a LAN interface is dropped (1).
  if (config_filter_wan() && !itf_list_is_lan_str(DEXA_AF_INET, ip)) {
    vlog_info("NIC does not belong to LAN, ip: [%s], skip\n", ip);
    return 1;
  }
  return 0;
}

int handler_drop_ipv6(const char *ip6) { return ipv6_str_is_special(ip6); }

int handler_drop_not_client(int family, const char *ip) {
  uint8_t bytes[16];
  if (family == 4) {
    // An unparsable address, or a family other than 4 or 6, is dropped; otherwise drops when
    // sender_refusal_bytes gives a refusal.
    if (ip == nullptr || ipv4_parse(ip, bytes) != 0) return 1;
    return sender_refusal_bytes(AF_INET, bytes) != nullptr;
  }
  if (family == 6) {
    if (ip == nullptr || ipv6_parse(ip, bytes) != 0) return 1;
    return sender_refusal_bytes(AF_INET6, bytes) != nullptr;
  }
  return 1;
}

void handler_set_mac(nic_record *r, const char *mac) {
  nic_set_str(r, "mac", mac, 0);
  char vendor[256];
  // The vendor is set only when the look-up returns a positive length, and as a weak attribute.
  if (udb_lookup_text(mac, vendor, sizeof vendor) > 0) nic_set_str(r, "vdr", vendor, ATTR_WEAK);
}
