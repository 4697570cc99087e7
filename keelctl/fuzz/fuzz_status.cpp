// Status lines of the signature modules and the command-line text checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/sig.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  for (int slot = 0; slot < 3; slot++) {
    sig_status st;
    sig_parse_status(text, size, slot, &st);
  }
  std::string s(text, size);
  ctl_mac_str_valid(s.c_str());
  cidr4_valid(s.c_str());
  uint8_t mac[6];
  mac_str_to_bytes(s.c_str(), mac);
  ip_str_valid(s.c_str());
  return 0;
}
