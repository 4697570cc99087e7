// Fuzzes the parsing of netlink messages as they arrive from the kernel or
// another process: every message of a buffer, then its attributes nested once.
#include <cstddef>
#include <cstdint>

#include "vtools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t off = 0;
  while (off < size) {
    struct vnlx_msg msg;
    if (vnlx_parse_msg(data + off, size - off, &msg) != 0) break;
    for (unsigned t = 0; t <= VNLX_ATTR_MAX; t++) {
      if (!msg.attrs[t].present) continue;
      struct vnlx_attr nested[8];
      vnlx_parse_attrs(msg.attrs[t].data, msg.attrs[t].len, nested, 7);
    }
    if (msg.msg_len == 0) break;
    off += msg.msg_len;
  }
  return 0;
}
