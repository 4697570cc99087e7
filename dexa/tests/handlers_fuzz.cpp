// The data handlers take text from the keel core, MQTT and the control port,
// and the client-list file comes from disk: the first byte picks the input
// (a DHCP document, a user-agent line, a manual object, a client list to
// import), the rest is that input. Whatever it holds, the store stays usable
// and its views can be built.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/clilist.h"
#include "clients/clients.h"
#include "data_handler/data_handler.h"
#include "helper/ua_parser.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "vlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    vlog_set_level(0);
    config_set_defaults();
    itf_list_init();
    ua_global_init();
    return clients_init() == 0;
  }();
  if (!once || size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: dhcp_handle_str(text.c_str()); break;
    case 1: ua_handle(text.c_str()); break;
    case 2: manual_handle(text.c_str()); break;
    default: {
      cJSON *doc = cJSON_ParseWithLength(text.data(), text.size());
      clients_data_import(doc);
      cJSON_Delete(doc);
      break;
    }
  }
  cJSON *view = clients_data_build(CLI_DUMP_VIEW);
  if (view == nullptr) abort();
  cJSON_Delete(view);
  cJSON *raw = clients_data_export();
  if (raw == nullptr) abort();
  cJSON_Delete(raw);
  // Keep the store small between runs.
  if (clients_data_get_length(CLI_TARGET_NICS) > 64) clients_clear();
  return 0;
}
