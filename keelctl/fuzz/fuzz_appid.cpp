// The application-id file and the interface-list check of keel on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/keel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  appid_table t;
  appid_parse(&t, text);
  if (t.max_id < 0 || t.max_id > 65535 || t.current < 0 || t.current > 127) abort();
  keel_iflist_valid(text.c_str());
  return 0;
}
