// libvbus: publishing on the message bus and taking the answers.
#include "vbus.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "vbus_internal.h"

// The handle behind vbus_t. nl is null for a handle made by vbus_new_detached, so vbus_send on it
// fails with EINVAL, vbus_poll returns -1 and vbus_free skips its wait. Closer makes the
// unique_ptr release the netlink handle with vnlx_free when the handle is deleted.
struct vbus {
  struct Closer {
    void operator()(vnlx_t *h) const { vnlx_free(h); }
  };
  std::unique_ptr<vnlx_t, Closer> nl;
  uint16_t family = 0;
  vbus_recv_fn fn = nullptr;
  int wait_ms = 0;
  unsigned flags = 0;
  // Sequence numbers in the order they were added. vbus_expect can add the same number twice, and
  // each successful drop_pending removes only one copy.
  std::vector<uint32_t> pending;  // requests waiting for their answer
};

namespace {

// The largest datagram taken: one message of at most 2048 bytes, or an
// error acknowledgement that quotes a request of at most that size.
const size_t kRecvSize = 8192;

// CLOCK_MONOTONIC keeps the deadlines of vbus_poll unaffected by changes to the wall clock.
uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The checks every publish shares: 0 or -1 with errno EINVAL.
int check_publish(const char *topic, const void *data, size_t len) {
  // strnlen stops at 255, so a topic of 254 characters (255 bytes with its zero) passes and one of
  // 255 or more fails. len 0 with null data is allowed.
  if (!topic || !topic[0] || strnlen(topic, VBUS_TOPIC_MAX) >= VBUS_TOPIC_MAX ||
      len > VBUS_DATA_MAX || (len && !data)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// The argument checks run before the handle checks, so bad arguments give EINVAL even when no
// family is resolved. A null nl gives EINVAL and a family of 0 gives ENOENT.
int64_t publish(vnlx_t *nl, uint16_t family, const char *topic, uint32_t type, const void *data,
                size_t len) {
  if (check_publish(topic, data, len) != 0) return -1;
  if (!nl || !family) {
    errno = nl ? ENOENT : EINVAL;
    return -1;
  }
  // The topic's length counts its zero. The u16 casts cannot overflow because check_publish has
  // limited the topic to 255 bytes and the data to 2048. A count of 2 in the send leaves out the
  // data entry when len is 0.
  struct vnlx_put attrs[3] = {
      {VBUS_ATTR_TOPIC, topic, static_cast<uint16_t>(strlen(topic) + 1)},
      {VBUS_ATTR_TYPE, &type, sizeof type},
      {VBUS_ATTR_DATA, data, static_cast<uint16_t>(len)},
  };
  // NLM_F_ACK asks the kernel to acknowledge the request, and vbus_take relies on a refusing
  // acknowledgement to stop waiting for it.
  return vnlx_send(nl, family, VBUS_CMD_PUBLISH, VBUS_VERSION, NLM_F_ACK, attrs, len ? 3 : 2);
}

// Removes the first copy of seq. It returns true only when seq was waiting, which is why a second
// answer to the same request is not counted as an answer.
bool drop_pending(vbus_t *bus, uint32_t seq) {
  auto it = std::find(bus->pending.begin(), bus->pending.end(), seq);
  if (it == bus->pending.end()) return false;
  bus->pending.erase(it);
  return true;
}

}  // namespace

vbus_t *vbus_new_detached(vbus_recv_fn fn, uint16_t family, int wait_ms, unsigned flags) {
  auto *bus = new (std::nothrow) vbus;
  if (!bus) return nullptr;
  bus->fn = fn;
  bus->family = family;
  bus->wait_ms = wait_ms > 0 ? wait_ms : 0;
  bus->flags = flags;
  return bus;
}

void vbus_expect(vbus_t *bus, uint32_t seq) {
  if (bus) bus->pending.push_back(seq);
}

int vbus_take(vbus_t *bus, const void *buf, size_t len) {
  if (!bus || !buf) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  int handed = 0;
  size_t off = 0;
  // A parse failure or a zero msg_len stops the walk, so a cut or malformed tail cannot loop
  // forever. Messages before that point are still handed on.
  while (off < len) {
    struct vnlx_msg m;
    if (vnlx_parse_msg(p + off, len - off, &m) != 0 || m.msg_len == 0) break;
    off += m.msg_len;
    if (m.type == NLMSG_ERROR) {
      // an acknowledgement; a refusal means no answer will come
      if (m.error != 0) drop_pending(bus, m.seq);
      continue;
    }
    struct vbus_msg msg;
    // Only messages of the handle's family, from port 0, that pass vbus_extract_msg go further.
    if (m.type != bus->family || m.pid != 0 || vbus_extract_msg(&m, &msg) != 0) continue;
    // drop_pending runs only for DELIVER, so a PUBLISH carrying a waiting seq leaves it pending.
    // With VBUS_F_GROUP every other such message is still handed on, repeated answers included.
    // handed counts a message even when fn is null.
    bool answer = msg.cmd == VBUS_CMD_DELIVER && drop_pending(bus, m.seq);
    if (!answer && !(bus->flags & VBUS_F_GROUP)) continue;
    if (bus->fn) bus->fn(&msg);
    handed++;
  }
  return handed;
}

extern "C" vbus_t *vbus_new(vbus_recv_fn fn, int wait_ms, unsigned flags) {
  vnlx_t *nl = vnlx_new();
  if (!nl) return nullptr;
  struct vnlx_family info;
  if (vnlx_get_info(nl, VBUS_FAMILY_NAME, &info) != 0) {
    vnlx_free(nl);
    return nullptr;
  }
  if (flags & VBUS_F_GROUP) {
    const struct vnlx_group *g = nullptr;
    for (unsigned i = 0; i < info.n_groups; i++)
      if (strcmp(info.groups[i].name, VBUS_GROUP_NAME) == 0) g = &info.groups[i];
    if (!g || vnlx_join_group(nl, g->id) != 0) {
      if (!g) errno = ENOENT;
      vnlx_free(nl);
      return nullptr;
    }
  }
  vbus_t *bus = vbus_new_detached(fn, info.id, wait_ms, flags);
  if (!bus) {
    vnlx_free(nl);
    errno = ENOMEM;
    return nullptr;
  }
  bus->nl.reset(nl);
  return bus;
}

extern "C" int64_t vbus_send(vbus_t *bus, uint32_t type, const char *topic, const void *data,
                             size_t len) {
  if (!bus) {
    errno = EINVAL;
    return -1;
  }
  int64_t seq = publish(bus->nl.get(), bus->family, topic, type, data, len);
  if (seq >= 0) bus->pending.push_back(static_cast<uint32_t>(seq));
  return seq;
}

extern "C" int vbus_poll(vbus_t *bus, int timeout_ms) {
  if (!bus || !bus->nl) {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> buf(kRecvSize);
  // Fixed at entry. When requests were pending, the loop ends as soon as the last one is dropped.
  // Otherwise it runs until vnlx_recv returns 0 or fails.
  bool waiting = !bus->pending.empty();
  uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  int handed = 0;
  for (;;) {
    if (waiting && bus->pending.empty()) break;
    uint64_t now = now_ms();
    // The time left is recomputed on each pass, so the receives together stay within timeout_ms.
    // With a timeout of 0, each receive gets 0 and takes only what is already queued.
    int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    long n = vnlx_recv(bus->nl.get(), buf.data(), buf.size(), left);
    if (n < 0) {
      // Retried against the same deadline.
      if (errno == EMSGSIZE) continue;  // an oversized datagram is dropped
      // -1 only when nothing was handed on. Otherwise the count so far is returned, with errno
      // still set.
      return handed ? handed : -1;
    }
    if (n == 0) break;
    handed += vbus_take(bus, buf.data(), static_cast<size_t>(n));
  }
  return handed;
}

extern "C" size_t vbus_pending(const vbus_t *bus) { return bus ? bus->pending.size() : 0; }

extern "C" void vbus_free(vbus_t *bus) {
  if (!bus) return;
  // Polls only when there is a socket and something is pending. A wait_ms of 0 takes just what is
  // already queued.
  if (bus->nl && !bus->pending.empty()) vbus_poll(bus, bus->wait_ms);
  delete bus;
}

extern "C" int64_t vbus_send_ctrl(vnlx_t *nl, const char *topic, uint32_t type, const void *data,
                                  size_t len) {
  // vnlx_family_id gives the family last resolved on nl. If none was resolved it is 0, and publish
  // fails with ENOENT.
  return publish(nl, vnlx_family_id(nl), topic, type, data, len);
}

extern "C" int vbus_extract_msg(const struct vnlx_msg *m, struct vbus_msg *out) {
  // A nonzero error or a missing payload rejects acknowledgements and error messages.
  if (!m || !out || m->error != 0 || !m->payload) return -1;
  if (m->cmd != VBUS_CMD_PUBLISH && m->cmd != VBUS_CMD_DELIVER) return -1;
  const struct vnlx_attr &topic = m->attrs[VBUS_ATTR_TOPIC];
  const struct vnlx_attr &type = m->attrs[VBUS_ATTR_TYPE];
  const struct vnlx_attr &data = m->attrs[VBUS_ATTR_DATA];
  if (!topic.present || topic.len == 0 || topic.len > VBUS_TOPIC_MAX) return -1;
  const char *text = static_cast<const char *>(topic.data);
  size_t tlen = strnlen(text, topic.len);
  // tlen equal to topic.len means there is no zero inside the attribute. For example, "a/b" sent
  // without its zero has len 3 and strnlen 3, so it is refused. tlen 0 is an empty topic.
  if (tlen == 0 || tlen == topic.len) return -1;
  if (!type.present || type.len != sizeof(uint32_t)) return -1;
  if (data.present && data.len > VBUS_DATA_MAX) return -1;
  // The memset leaves data null and data_len 0 when the attribute is absent or empty.
  memset(out, 0, sizeof *out);
  out->cmd = m->cmd;
  out->seq = m->seq;
  out->port = m->pid;
  out->topic = text;
  // memcpy reads the type without assuming the attribute bytes are aligned.
  memcpy(&out->type, type.data, sizeof out->type);
  if (data.present && data.len) {
    out->data = data.data;
    out->data_len = data.len;
  }
  return 0;
}

extern "C" int vbus_is_reply(const struct vnlx_msg *m, uint16_t family, uint32_t seq) {
  // A family of 0 never matches, so an unresolved family id yields 0.
  return m && family && m->type == family && m->pid == 0 && m->cmd == VBUS_CMD_DELIVER &&
                 m->seq == seq
             ? 1
             : 0;
}

extern "C" struct mg_connection *vbus_mg_wrap(struct mg_mgr *mgr, vnlx_t *nl,
                                              mg_event_handler_t fn, void *fn_data) {
  if (!mgr || !nl) return nullptr;
  return mg_wrapfd(mgr, vnlx_fd(nl), fn, fn_data);
}
