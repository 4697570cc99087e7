// The DHCP handler: the keel core's view of a DHCP client (dhcp_record)
// becomes one nic_record, and the lease it shows is noted as the router's
// (lan_known). Its callers are the router's own sources only: the keel
// core's table and published lists (keel_dp) and the control port's
// dhcpimport, which takes records only from root and dexa's own user
// (ctrl/commands.cpp). Nothing a local user sends reaches it.
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "data_provider/lan_known.h"
#include "helper/hn_rules.h"
#include "record.h"
#include "utils/addr.h"
#include "utils/json.h"

namespace {

using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;

int flags_of_strength(int code) {
  if (code == 1) return ATTR_WEAK;
  if (code == HN_RULE_STRONG) return ATTR_LOCK;
  return 0;
}

// The host-name rules over the MAC and host name; their results go in with
// the flag their strength asks for.
void apply_hn_rules(nic_record *r, const char *mac, const char *hostname) {
  hn_rule_input in{};
  hn_rule_output out{};
  snprintf(in.mac, sizeof in.mac, "%s", mac);
  snprintf(in.hostname, sizeof in.hostname, "%s", hostname ? hostname : "");
  const int code = hn_rules_apply(&in, &out);
  if (code == HN_RULE_NONE) return;
  const int flags = flags_of_strength(code);
  if (out.os[0]) nic_set_str(r, "os", out.os, flags);
  if (out.model[0]) nic_set_str(r, "mdl", out.model, flags);
  if (out.vendor[0]) nic_set_str(r, "vdr", out.vendor, flags);
  if (out.devtype[0]) nic_set_str(r, "devtype", out.devtype, flags);
}

// One dhcp_record; *stored (when not null) says whether the store took it.
int parse_entry(const cJSON *entry, bool *stored = nullptr) {
  const time_t now = time(nullptr);
  if (!cJSON_IsObject(entry)) return -1;
  const char *mac = json_get_str(entry, "m");
  if (mac == nullptr || !mac_str_valid(mac)) return -1;
  NicPtr r(nic_record_new(), nic_record_free);
  if (!r) return -1;
  handler_set_mac(r.get(), mac);
  const char *v4 = json_get_str(entry, "v4");
  const char *v6 = json_get_str(entry, "v6");
  // A lease: the device is a LAN client the router knows, and the
  // addresses it holds are its own.
  lan_known_lease(mac, v4 != nullptr && ipv4_str_valid(v4) ? v4 : nullptr,
                  v6 != nullptr && ipv6_str_valid(v6) ? v6 : nullptr);
  // The host name it gave in the lease: the mDNS names it may claim from
  // another holder (lan_known_names).
  lan_known_name(mac, json_get_str(entry, "h"));

  if (v4 != nullptr && ipv4_str_valid(v4)) {
    if (handler_drop_ipv4(v4)) return 0;
    nic_set_str(r.get(), "ip", v4, 0);
  }
  if (v6 != nullptr && ipv6_str_valid(v6)) {
    if (handler_drop_ipv6(v6)) return 0;
    nic_set_str(r.get(), "ip6", v6, 0);
  }
  const char *h = json_get_str(entry, "h");
  if (h != nullptr && *h != '\0') {
    if (name_is_generic_device(h)) nic_set_str(r.get(), "mdl", h, ATTR_WEAK);
    nic_set_str(r.get(), "hn", h, 0);
    nic_set_str(r.get(), "dhn", h, 0);
  }
  const cJSON *p4 = json_get_item(entry, "p4");
  if (cJSON_IsArray(p4)) nic_set_array(r.get(), "dops", p4, 0);
  const cJSON *p6 = json_get_item(entry, "p6");
  if (cJSON_IsArray(p6)) nic_set_array(r.get(), "d6ops", p6, 0);
  const char *v = json_get_str(entry, "v");
  if (v != nullptr && *v != '\0') nic_set_str(r.get(), "dvdr", v, 0);
  const int e = json_get_num(entry, "e");
  if (e != JSON_NUM_ABSENT && e >= 0) nic_set_num(r.get(), "eid", e, 0);
  const char *duid = json_get_str(entry, "i");
  if (duid != nullptr && *duid != '\0') nic_set_str(r.get(), "duid", duid, ATTR_LOCK);

  apply_hn_rules(r.get(), mac, h);
  nic_set_object(r.get(), "keel", entry, 0);

  // The lease time, unless it is missing, not positive or in the future.
  const cJSON *lt = json_get_item(entry, "lt");
  double when = static_cast<double>(now);
  if (cJSON_IsNumber(lt) && std::isfinite(lt->valuedouble) && lt->valuedouble > 0 &&
      lt->valuedouble <= static_cast<double>(now))
    when = lt->valuedouble;
  nic_set_num(r.get(), "_ct", static_cast<int32_t>(when), 0);
  nic_set_num(r.get(), "_ut", static_cast<int32_t>(when), 0);
  const int added = _cli_data_add(r.release());
  if (stored != nullptr) *stored = added == 0;
  return 0;
}

}  // namespace

int dhcp_handle_entry(const cJSON *entry) {
  // Whoever sent the record is told whether the lease is stored: one the
  // filters dropped (an address off the LAN list, a special one) or the
  // store refused is a failure, never a success.
  bool stored = false;
  const int r = parse_entry(entry, &stored);
  return r != 0 || !stored ? -1 : 0;
}

int dhcp_handle(const cJSON *value) {
  record_import(RECORD_DHCP, value);
  if (value == nullptr) return -1;
  if (cJSON_IsObject(value)) return parse_entry(value);
  if (!cJSON_IsArray(value)) return 0;
  int r = 0;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, value) {
    if (parse_entry(el) != 0) r = -1;
  }
  return r;
}

int dhcp_handle_str(const char *text) {
  if (text == nullptr) return -1;
  std::unique_ptr<cJSON, void (*)(cJSON *)> value(cJSON_Parse(text), cJSON_Delete);
  if (!value) return -1;
  // A refused record is a failure of the import, not a success.
  return dhcp_handle(value.get());
}

int dhcp_handle_init() { return 0; }

void dhcp_handle_release() {}
