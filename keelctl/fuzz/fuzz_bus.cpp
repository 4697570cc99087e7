// The keel core's answers on keel/ctrl as st and conn read them: the reply
// head, the records that lie wholly inside it, and conn list's lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/conn.h"
#include "modules/st/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  keel_ctrl_reply r;
  if (keel_ctrl_reply_parse(data, size, &r)) {
    for (size_t rec : {kKeelHostRecord, kKeelCountersLen, kKeelConnRecord}) {
      size_t n = keel_ctrl_records(r, rec);
      // every record counted lies inside what arrived and what was declared
      if (n * rec > r.avail || n * rec > r.data_len) abort();
    }
  } else if (size >= kKeelCtrlReplyHead) {
    abort();
  }
  for (const std::string &line : conn_lines(data, size)) {
    // one whole line each: at most 511 characters and its newline
    if (line.empty() || line.size() > 512 || line.back() != '\n' ||
        line.find('\n') != line.size() - 1)
      abort();
  }
  return 0;
}
