// Status lines of the signature modules and the command-line text checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "modules/sig.h"
#include "utils.h"

namespace {

// Runs only when the line of every slot was read back whole: its four
// numbers and its version, written again as the module writes them, are a
// line of the input. The reach test asks that a seed gets here.
__attribute__((noinline)) void status_read_whole() {
  static volatile int seen;
  seen = seen + 1;
}

bool is_line_of(const char *text, size_t size, const std::string &line) {
  for (size_t pos = 0; pos < size;) {
    const char *nl = static_cast<const char *>(memchr(text + pos, '\n', size - pos));
    const size_t end = nl ? static_cast<size_t>(nl - text) : size;
    if (end - pos == line.size() && memcmp(text + pos, line.data(), line.size()) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  int whole = 0;
  for (int slot = 0; slot < 3; slot++) {
    sig_status st;
    if (!sig_parse_status(text, size, slot, &st)) continue;
    char line[128];
    snprintf(line, sizeof(line), "%d,%d,%d,%d,%llu", slot, st.state, st.flag, st.size,
             static_cast<unsigned long long>(st.version));
    if (st.state != 0 && st.flag != 0 && st.size != 0 && st.version != 0 && is_line_of(text, size, line))
      whole++;
  }
  if (whole == 3) status_read_whole();
  std::string s(text, size);
  ctl_mac_str_valid(s.c_str());
  cidr4_valid(s.c_str());
  uint8_t mac[6];
  mac_str_to_bytes(s.c_str(), mac);
  ip_str_valid(s.c_str());
  return 0;
}
