// The message-bus exchange of st: one request on keel/ctrl and the core's
// answer to it, taken from an event manager that polls the netlink socket.
#include "modules/st/ipc.h"

#include <linux/netlink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vbus.h"
#include "vtools.h"

namespace {

// The whole wait for one answer; polled in kStepMs slices, so about 50 polls of 100 ms at most.
const int kWaitMs = 5000;
const int kStepMs = 100;

// What st_on_reply knows of the exchange and what it found.
struct exchange {
  // The bus family id from vnlx_get_info; st_take_reply takes replies of this family only.
  uint16_t family = 0;
  // The sequence number vbus_send_ctrl gave the request, matched against each acknowledgement and
  // reply.
  uint32_t seq = 0;
  // Once set, st_on_reply stops parsing and st_send stops polling.
  bool done = false;
  // Stays empty for a refused publish or an answer without data, and st_send turns both into -18.
  std::vector<uint8_t> data;
};

// Lets unique_ptr free the netlink handle on every return path of st_send.
struct vnlx_closer {
  void operator()(vnlx_t *h) const { vnlx_free(h); }
};

// The event manager, freed with its connections.
struct manager {
  struct mg_mgr mgr;
  manager() { mg_mgr_init(&mgr); }
  ~manager() { mg_mgr_free(&mgr); }
  manager(const manager &) = delete;
  manager &operator=(const manager &) = delete;
};

// Stores the value in host byte order; memcpy avoids an unaligned store into the byte vector.
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

// The buffer starts zeroed, so head bytes 4-5 and 8-9 stay 0. Example on a little-endian host:
// kind 2 with 21 payload bytes gives 31 bytes, 02 00 01 00 00 00 15 00 00 00, then the payload.
std::vector<uint8_t> keel_ctrl_request(uint16_t kind, const uint8_t *payload, uint16_t len) {
  std::vector<uint8_t> req(kKeelCtrlHead + len, 0);
  put16(&req[0], kind);
  put16(&req[2], kind == KEEL_CTRL_CATEGORY ? 1 : 0);
  put16(&req[6], len);
  // A null payload with a nonzero length leaves those payload bytes zero.
  if (len && payload) memcpy(&req[kKeelCtrlHead], payload, len);
  return req;
}

std::vector<uint8_t> keel_ctrl_category_request(uint8_t category, bool on) {
  uint8_t payload[kKeelCategoryPayload] = {0};
  payload[19] = category;
  payload[20] = on ? 1 : 0;
  return keel_ctrl_request(KEEL_CTRL_CATEGORY, payload, sizeof payload);
}

bool keel_ctrl_reply_parse(const uint8_t *buf, size_t len, keel_ctrl_reply *out) {
  // Rejecting a short buffer keeps both memcpy calls inside buf.
  if (!buf || !out || len < kKeelCtrlReplyHead) return false;
  memcpy(&out->status, buf, 2);
  memcpy(&out->data_len, buf + 2, 4);
  out->data = buf + kKeelCtrlReplyHead;
  // avail counts what really arrived, apart from the declared data_len; keel_ctrl_records uses the
  // smaller of the two.
  out->avail = len - kKeelCtrlReplyHead;
  return true;
}

size_t keel_ctrl_records(const keel_ctrl_reply &r, size_t rec_size) {
  if (rec_size == 0) return 0;
  // Example: data_len 60, avail 52, rec_size 26 gives 52 / 26 = 2 whole records.
  return std::min<size_t>(r.data_len, r.avail) / rec_size;
}

bool st_take_reply(const uint8_t *buf, size_t len, uint16_t family, uint32_t seq,
                   std::vector<uint8_t> *data) {
  size_t off = 0;
  while (off < len) {
    struct vnlx_msg m;
    // A zero msg_len would never move off forward, so it ends the look like a parse failure.
    if (vnlx_parse_msg(buf + off, len - off, &m) != 0 || m.msg_len == 0) break;
    off += m.msg_len;
    if (m.type == NLMSG_ERROR) {
      // the acknowledgement; a refused publish gets no answer
      if (m.seq == seq && m.error != 0) return true;
      // A successful acknowledgement, or one for another request, means the answer is still to
      // come.
      continue;
    }
    // only the core's answer to our own request is taken
    struct vbus_msg msg;
    if (!vbus_is_reply(&m, family, seq) || vbus_extract_msg(&m, &msg) != 0) continue;
    // An answer without data still ends the exchange; *data keeps what it held.
    if (msg.data_len) {
      const uint8_t *d = static_cast<const uint8_t *>(msg.data);
      data->assign(d, d + msg.data_len);
    }
    return true;
  }
  return false;
}

void st_on_reply(struct mg_connection *c, int ev, void *) {
  if (ev != MG_EV_READ) return;
  auto *x = static_cast<exchange *>(c->fn_data);
  if (x && !x->done)
    x->done = st_take_reply(reinterpret_cast<const uint8_t *>(c->recv.buf), c->recv.len, x->family,
                            x->seq, &x->data);
  // The receive buffer is emptied on every read, also after done, so bytes are never parsed twice
  // and the buffer does not grow.
  mg_iobuf_del(&c->recv, 0, c->recv.len);
}

int st_send(const std::vector<uint8_t> &request, std::vector<uint8_t> *reply) {
  std::unique_ptr<vnlx_t, vnlx_closer> nl(vnlx_new());
  if (!nl) return -4;
  struct vnlx_family info;
  if (vnlx_get_info(nl.get(), VBUS_FAMILY_NAME, &info) != 0) {
    _VTX_log(VTX_LOG_ERR, "ipc", "_send", __LINE__, "failed to get vbus netlink info\n");
    return -18;
  }
  exchange x;
  x.family = info.id;
  // The request goes out before the manager exists; the returned seq is what ties the answer to
  // it.
  int64_t seq = vbus_send_ctrl(nl.get(), kKeelCtrlTopic, 0, request.data(), request.size());
  if (seq < 0) {
    _VTX_log(VTX_LOG_ERR, "ipc", "_send", __LINE__, "failed to send vbus message\n");
    return -18;
  }
  x.seq = static_cast<uint32_t>(seq);
  manager m;
  // The manager reaches x through the callback's data pointer; x lives until this function
  // returns, past every poll.
  if (!vbus_mg_wrap(&m.mgr, nl.get(), st_on_reply, &x)) {
    fprintf(stderr, "Error: Unable to create mg_connection\n");
    return -18;
  }
  // Polls until st_on_reply sets done or 5 s have passed since this point.
  uint64_t deadline = mg_millis() + kWaitMs;
  while (!x.done && mg_millis() < deadline) mg_mgr_poll(&m.mgr, kStepMs);
  if (!x.done || x.data.empty()) return -18;
  if (reply) *reply = std::move(x.data);
  return 0;
}
