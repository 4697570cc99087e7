// The readings of the keel core's files (qos_ctrl, qos_mode, qoe_config,
// qoe_config2, iam_ctrl, pc_rule_export, limiter_ctrl, qoe_optimization)
// and keel_service's cs reply: any text gives a whole document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "keelctl.h"
#include "modules/cs.h"
#include "modules/iam.h"
#include "modules/lm.h"
#include "modules/nei.h"
#include "modules/qoe.h"

namespace {

// A document that is there and prints as JSON that parses again.
void check_whole(cJSON *doc) {
  if (!doc) abort();
  std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(doc), free);
  if (!text) abort();
  cjson_ptr again(cJSON_Parse(text.get()));
  if (!again) abort();
  cJSON_Delete(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  qoe_files files;
  files.ctrl_line = text;
  files.mode = text;
  files.pfs_line = text;
  files.config2 = text;
  check_whole(qoe_reading(files));
  qoe_files pfs;
  pfs.pfs_line = "j:pfs:" + text;
  check_whole(qoe_reading(pfs));
  check_whole(lm_reading(text));
  check_whole(nei_reading(text));
  cJSON *out = nullptr;
  int rc = iam_reading(text, text, &out);
  if ((rc == KEELCTL_OK) != (out != nullptr)) abort();
  if (out) check_whole(out);
  int s = cs_reply_enabled(text);
  if (s != 0 && s != 1) abort();
  return 0;
}
