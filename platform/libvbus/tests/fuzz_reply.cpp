// Received datagrams, as the bus handle takes them and as a caller reads a
// message with vbus_extract_msg.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>

#include "vbus.h"
#include "vbus_internal.h"

namespace {

volatile uint8_t g_sink;

void touch(const struct vbus_msg *msg) {
  // every byte handed out must be readable
  size_t n = strlen(msg->topic);
  uint8_t acc = static_cast<uint8_t>(n + msg->type + msg->seq);
  const uint8_t *d = static_cast<const uint8_t *>(msg->data);
  for (size_t i = 0; i < msg->data_len; i++) acc ^= d[i];
  g_sink = acc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // the answers to requests 1 to 3 of family 0x20, and the group's messages
  vbus_t *bus = vbus_new_detached(touch, 0x20, 0, VBUS_F_GROUP);
  for (uint32_t seq = 1; seq <= 3; seq++) vbus_expect(bus, seq);
  vbus_take(bus, data, size);
  vbus_free(bus);

  size_t off = 0;
  while (off < size) {
    struct vnlx_msg m;
    if (vnlx_parse_msg(data + off, size - off, &m) != 0 || m.msg_len == 0) break;
    off += m.msg_len;
    struct vbus_msg msg;
    if (vbus_extract_msg(&m, &msg) == 0) touch(&msg);
  }
  return 0;
}
