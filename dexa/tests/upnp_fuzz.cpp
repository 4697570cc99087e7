// What the UPnP control point reads from devices, over arbitrary input: the
// first byte picks a location URL ('0'), a description document ('1'), an
// SSDP datagram ('2'), or a description served for a discovery answer into
// the device table and its view (anything else).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "data_provider/ssdp.h"
#include "data_provider/upnp_desc.h"
#include "data_provider/upnp_dp.h"
#include "data_provider/origin.h"
#include "fuzz_netns.h"

namespace {

std::string g_doc;

int serve_doc(const char *, const struct sockaddr *, std::string *body) {
  *body = g_doc;
  return 0;
}

}  // namespace

// The packet socket that learns senders' MACs reads only the target's own
// network namespace; where none can be made, it is not opened at all.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_own_network()) origin_use_packet_socket(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *rest = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  if (data[0] == '0') {
    const std::string url(rest, len);
    upnp_location loc;
    upnp_location_parse(url.c_str(), &loc);
  } else if (data[0] == '1') {
    upnp_desc d{};
    upnp_desc_parse(rest, len, &d);
  } else if (data[0] == '2') {
    ssdp_msg m;
    if (ssdp_parse(rest, len, &m) == 0 && m.location.size() > len) __builtin_trap();
  } else {
    g_doc.assign(rest, len);
    upnpdp_set_fetch(serve_doc);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &from.sin_addr);
    upnpdp_on_discovery(UPNP_EV_RESULT, "http://192.168.1.20:49152/desc.xml", 1800,
                        reinterpret_cast<sockaddr *>(&from));
    cJSON_Delete(upnpdp_devices_json());
    upnpdp_clear();
  }
  return 0;
}
