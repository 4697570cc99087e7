// Address texts from the network: parsing never reads out of bounds and
// every accepted text formats and parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/base64.h"
#include "helper/dexdb.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "vlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    vlog_set_level(0);
    config_set_defaults();
    vlog_set_level(0);
    itf_list_init();
    return true;
  }();
  (void)once;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  uint8_t mac[6];
  if (mac_parse(s, mac)) {
    char out[18];
    if (!mac_format(mac, out, sizeof out) || mac_str_cmp(out, s) != 0) abort();
  }
  uint8_t a4[4], a6[16];
  char buf[64];
  if (ipv4_parse(s, a4) == 0) {
    if (ipv4_format(a4, buf, sizeof buf) != 0 || ipv4_str_cmp(buf, s) != 0) abort();
    ipv4_str_is_special(s);
  }
  if (ipv6_parse(s, a6) == 0) {
    if (ipv6_format(a6, buf, sizeof buf) != 0 || ipv6_str_cmp(buf, s) != 0) abort();
    ipv6_str_is_special(s);
  }
  uuid_str_valid(s);
  uint8_t oui[3];
  oui_parse(s, oui);
  size_t n = 0;
  free(base64_decode(s, size, &n));
  char trimmed[16];
  str_trim_copy(trimmed, sizeof trimmed, s, size);
  // Configured address lists are outside input too.
  itf_list_set_lan(s, s);
  itf_list_is_lan_str(2, s);
  return 0;
}
