// The mDNS handler: the mDNS provider's services per address become one
// nic_record per address, with the host name from the SRV targets, the
// services that carry TXT data and what their TXT records tell.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "data_provider/mdns_dp.h"
#include "helper/srv_ident.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vdaemon.h"
#include "vlog.h"

namespace {

using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Caps the host name taken from an SRV target: the text before the target's last dot, cut to 255
// characters.
constexpr size_t HOSTNAME_MAX = 255;

// One address and its services.
void parse_member(const cJSON *member) {
  const time_t now = time(nullptr);
  // Only members of a JSON object carry a key, so services is read as an object keyed by address
  // text whose values are arrays of service objects; anything else is skipped.
  if (!cJSON_IsArray(member) || member->string == nullptr) return;
  NicPtr r(nic_record_new(), nic_record_free);
  if (!r) {
    vlog_err("Failed to create NIC_DATA\n");
    return;
  }
  // The key is tried as IPv4 before IPv6, and any other key is skipped. An address the filters
  // drop returns before anything is stored, and r is freed on every early return.
  const char *addr = member->string;
  int family;
  if (ipv4_str_valid(addr)) {
    if (handler_drop_ipv4(addr) || handler_drop_not_client(4, addr)) return;
    nic_set_str(r.get(), "ip", addr, 0);
    family = 4;
  } else if (ipv6_str_valid(addr)) {
    if (handler_drop_ipv6(addr) || handler_drop_not_client(6, addr)) return;
    nic_set_str(r.get(), "ip6", addr, 0);
    family = 6;
  } else {
    return;
  }

  // Collects one TXT object per service name: the first one seen for a name is kept, and later
  // ones are not copied.
  JsonPtr srvs(cJSON_CreateObject(), cJSON_Delete);
  if (!srvs) return;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, member) {
    if (!cJSON_IsObject(el)) continue;
    const char *service = json_get_str(el, "service");
    if (service == nullptr || *service == '\0') continue;
    const char *target = json_get_str(el, "target");
    if (target != nullptr && *target != '\0') {
      // Cutting at the last dot means "printer.local." becomes "printer.local" and "printer.local"
      // becomes "printer"; a target with no dot sets no name.
      const char *dot = strrchr(target, '.');
      if (dot != nullptr) {
        const size_t n = static_cast<size_t>(dot - target);
        const std::string hn(target, n < HOSTNAME_MAX ? n : HOSTNAME_MAX);
        nic_set_str(r.get(), "hn", hn.c_str(), 0);
      }
    }
    const cJSON *txt = json_get_item(el, "txt_record");
    if (!cJSON_IsObject(txt)) continue;
    // Every TXT object is identified, including repeats of a service already in srvs.
    srv_txt_identify(r.get(), service, txt);
    if (cJSON_GetObjectItem(srvs.get(), service) == nullptr) {
      // The copy is deep because srvs owns its items and is deleted at the end of this call, while
      // txt stays in the provider's tree.
      cJSON *copy = cJSON_Duplicate(txt, 1);
      if (copy != nullptr) cJSON_AddItemToObject(srvs.get(), service, copy);
    }
  }
  // An address none of whose services carries TXT data tells nothing.
  if (cJSON_GetArraySize(srvs.get()) == 0) return;
  nic_set_object(r.get(), "srvs", srvs.get(), 0);

  // The MAC is looked up only after the address has proved worth a record, so the neighbour table
  // is never asked about addresses that tell nothing.
  if (handler_mac_missing(r.get())) {
    char mac[MAC_STR_SIZE];
    if (handler_mac_by_ip(family, addr, mac) == 0) nic_set_str(r.get(), "mac", mac, 0);
  }
  // Both times are this routine's run time, not when the service was announced.
  nic_set_num(r.get(), "_ut", static_cast<int32_t>(now), 0);
  nic_set_num(r.get(), "_ct", static_cast<int32_t>(now), 0);
  _cli_data_add(r.release());
}

}  // namespace

void _parse_mdnsdp_srvs(const cJSON *services) {
  const cJSON *member = nullptr;
  // cJSON_ArrayForEach runs no iterations for a null tree.
  cJSON_ArrayForEach(member, services) parse_member(member);
}

void _mdns_sync_routine_fn(void *) {
  // The services tree is owned here and deleted when the routine returns.
  JsonPtr services(mdnsdp_services_json(), cJSON_Delete);
  if (services) _parse_mdnsdp_srvs(services.get());
}

int mdns_handle_init() {
  const dexa_config *c = config_get();
  // A failed registration is only logged; init still answers 0, so the registry does not count it
  // as a failure.
  if (routine_register(c->mdns_read_interval, c->mdns_scan_interval / 2, _mdns_sync_routine_fn,
                       nullptr, 0) != 0)
    vlog_warn("Failed to register mdns sync routine\n");
  return 0;
}

// The routine is unregistered by its function pointer, the same one given at registration.
void mdns_handle_release() { routine_unregister(_mdns_sync_routine_fn); }
