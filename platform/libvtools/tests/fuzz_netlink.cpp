// Fuzzes the parsing of netlink messages as they arrive from the kernel or
// another process: every message of a buffer, then its attributes nested once.
#include <cstddef>
#include <cstdint>

#include "vtools.h"

namespace {

// Run only when a message after the first of a datagram was read, when
// several attributes of one message were read, each inside the message,
// and when an attribute nested in one was: the reach test asks that a seed
// gets to each.
__attribute__((noinline)) void next_message_read() {
  static volatile int seen;
  seen = seen + 1;
}
__attribute__((noinline)) void attributes_read() {
  static volatile int seen;
  seen = seen + 1;
}
__attribute__((noinline)) void nested_attribute_read() {
  static volatile int seen;
  seen = seen + 1;
}

bool inside(const void *p, size_t len, const uint8_t *buf, size_t size) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return b >= buf && len <= size && b - buf <= static_cast<ptrdiff_t>(size - len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t off = 0;
  while (off < size) {
    struct vnlx_msg msg;
    if (vnlx_parse_msg(data + off, size - off, &msg) != 0) break;
    if (off > 0) next_message_read();
    unsigned present = 0;
    for (unsigned t = 0; t <= VNLX_ATTR_MAX; t++) {
      if (!msg.attrs[t].present) continue;
      if (!inside(msg.attrs[t].data, msg.attrs[t].len, data + off, size - off)) __builtin_trap();
      if (++present == 2) attributes_read();
      struct vnlx_attr nested[8];
      if (vnlx_parse_attrs(msg.attrs[t].data, msg.attrs[t].len, nested, 7) != 0) continue;
      for (unsigned u = 0; u <= 7; u++) {
        if (!nested[u].present) continue;
        if (!inside(nested[u].data, nested[u].len, static_cast<const uint8_t *>(msg.attrs[t].data),
                    msg.attrs[t].len))
          __builtin_trap();
        nested_attribute_read();
      }
    }
    if (msg.msg_len == 0) break;
    off += msg.msg_len;
  }
  return 0;
}
