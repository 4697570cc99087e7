// User-agent texts come from the network: any text parses within the match
// limits, and an object always carries the text unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/ua_parser.h"
#include "vlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    vlog_set_level(0);
    return ua_global_init() == 0;
  }();
  if (!once) abort();
  const std::string text(reinterpret_cast<const char *>(data), size);
  cJSON *obj = ua_global_parse_json(text.c_str());
  if (obj != nullptr) {
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(obj, "uastr");
    if (!cJSON_IsString(s) || strcmp(s->valuestring, text.c_str()) != 0) abort();
    cJSON_Delete(obj);
  }
  return 0;
}
