// The UPnP handler: every device the UPnP provider described becomes one
// nic_record with its address, a host name from its friendly name, its
// vendor and model (unless the texts only name the protocol) and the
// device object itself.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "data_provider/upnp_dp.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vdaemon.h"

namespace {

using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

constexpr size_t HOSTNAME_MAX = 255;

// True when "dlna" or "upnp" appears anywhere in s, in any case, tried at every position; near the
// end strncasecmp meets the NUL and fails, so "xupn" is false and "My UPnP TV" is true.
bool names_protocol(const char *s) {
  for (const char *p = s; *p; p++)
    if (strncasecmp(p, "dlna", 4) == 0 || strncasecmp(p, "upnp", 4) == 0) return true;
  return false;
}

}  // namespace

void _parse_device(const cJSON *device) {
  const time_t now = time(nullptr);
  NicPtr r(nic_record_new(), nic_record_free);
  if (!r) return;
  const char *ip = json_get_str(device, "ip");
  const char *ip6 = json_get_str(device, "ip6");
  const char *fname = json_get_str(device, "friendly_name");
  const char *vendor = json_get_str(device, "manufacturer");
  const char *model = json_get_str(device, "model_name");
  // A device missing any of the three texts, or missing both addresses, is skipped; the record
  // made above is freed by its deleter on this and every later early return.
  if ((ip == nullptr && ip6 == nullptr) || fname == nullptr || vendor == nullptr ||
      model == nullptr)
    return;
  if (ip != nullptr) {
    // One refused address drops the whole device, even when the other family's address would pass.
    if (handler_drop_ipv4(ip) || handler_drop_not_client(4, ip)) return;
    nic_set_str(r.get(), "ip", ip, 0);
  }
  if (ip6 != nullptr) {
    if (handler_drop_ipv6(ip6) || handler_drop_not_client(6, ip6)) return;
    nic_set_str(r.get(), "ip6", ip6, 0);
  }
  // The host name is the friendly name up to its first colon, cut to HOSTNAME_MAX bytes:
  // "Kitchen:Speaker" gives "Kitchen", and a name without a colon is taken whole.
  const char *colon = strchr(fname, ':');
  const size_t n = colon ? static_cast<size_t>(colon - fname) : strlen(fname);
  const std::string hn(fname, n < HOSTNAME_MAX ? n : HOSTNAME_MAX);
  nic_set_str(r.get(), "hn", hn.c_str(), 0);
  // A protocol word in any one of the three texts leaves both vendor and model unset, so a
  // friendly name of "UPnP Media Server" also keeps its manufacturer out.
  if (!names_protocol(fname) && !names_protocol(vendor) && !names_protocol(model)) {
    nic_set_str(r.get(), "vdr", vendor, ATTR_FORCE | ATTR_LOCK);
    nic_set_str(r.get(), "mdl", model, ATTR_FORCE | ATTR_LOCK);
  }
  nic_set_object(r.get(), "upnp", device, 0);
  // The IPv4 look-up is tried first; the IPv6 one runs only when there is no IPv4 address or its
  // look-up does not return 0.
  if (handler_mac_missing(r.get())) {
    char mac[MAC_STR_SIZE];
    if ((ip != nullptr && handler_mac_by_ip(4, ip, mac) == 0) ||
        (ip6 != nullptr && handler_mac_by_ip(6, ip6, mac) == 0))
      nic_set_str(r.get(), "mac", mac, 0);
  }
  // Creation and update times are the same moment, taken before parsing began and cast to 32 bits.
  nic_set_num(r.get(), "_ct", static_cast<int32_t>(now), 0);
  nic_set_num(r.get(), "_ut", static_cast<int32_t>(now), 0);
  // release hands the record to the client data, so from here this function no longer frees it.
  _cli_data_add(r.release());
}

void _upnp_sync_routine_fn(void *) {
  JsonPtr devices(upnpdp_devices_json(), cJSON_Delete);
  // A null or non-array result adds nothing; the list is freed when devices leaves scope.
  if (!cJSON_IsArray(devices.get())) return;
  const cJSON *d = nullptr;
  cJSON_ArrayForEach(d, devices.get()) _parse_device(d);
}

int upnp_handle_init() {
  routine_register(config_get()->upnp_sync_interval, 30, _upnp_sync_routine_fn, nullptr, 0);
  return 0;
}

// The routine is matched by its function, the same one registered in upnp_handle_init.
void upnp_handle_release() { routine_unregister(_upnp_sync_routine_fn); }
