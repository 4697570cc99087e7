// The exchange of module st (and conn) with the keel core over the message
// bus, topic "keel/ctrl": the request and reply layouts and one
// request-and-reply exchange.
#ifndef KEELCTL_MODULES_ST_IPC_H
#define KEELCTL_MODULES_ST_IPC_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct mg_connection;

// Request kinds.
enum {
  KEEL_CTRL_HOSTS = 0,
  KEEL_CTRL_COUNTERS = 1,
  KEEL_CTRL_CATEGORY = 2,
  KEEL_CTRL_CONNS = 3,
};

constexpr const char *kKeelCtrlTopic = "keel/ctrl";
constexpr size_t kKeelCtrlHead = 10;      // request head
constexpr size_t kKeelCtrlReplyHead = 6;  // u16 status, u32 data length
constexpr size_t kKeelHostRecord = 26;    // MAC, IPv4, IPv6
constexpr size_t kKeelCountersLen = 112;
constexpr size_t kKeelConnRecord = 64;
constexpr size_t kKeelCategoryPayload = 21;

// A request: the 10-byte head (kind, 1 for kind 2 else 0, 0, payload
// length, 0; host order) followed by the payload.
std::vector<uint8_t> keel_ctrl_request(uint16_t kind, const uint8_t *payload, uint16_t len);
// The kind 2 request: category at payload byte 19, on/off at byte 20.
std::vector<uint8_t> keel_ctrl_category_request(uint8_t category, bool on);

// A reply as received: its status, the data length it declares and the
// data bytes that actually arrived (avail, possibly fewer or more).
struct keel_ctrl_reply {
  uint16_t status = 0;
  uint32_t data_len = 0;
  const uint8_t *data = nullptr;
  size_t avail = 0;
};
// false when fewer than the 6 head bytes arrived.
bool keel_ctrl_reply_parse(const uint8_t *buf, size_t len, keel_ctrl_reply *out);
// How many records of rec_size lie wholly inside both the declared data
// length and the bytes received.
size_t keel_ctrl_records(const keel_ctrl_reply &r, size_t rec_size);

// One exchange on keel/ctrl: publishes the request and waits up to 5 s for
// the core's answer to it. 0 with *reply holding the answer's data; -4 when
// no netlink handle can be opened; -18 for every other failure, a time-out
// and an answer without data.
int st_send(const std::vector<uint8_t> &request, std::vector<uint8_t> *reply);

// What arrived on the netlink socket (len bytes of messages): true when it
// ends the exchange of request seq, with *data holding the core's answer
// (left alone when the core refused the publish or answered without data).
// Messages of other families, other requests and broken messages are
// passed over; the first one that cannot be parsed ends the look.
bool st_take_reply(const uint8_t *buf, size_t len, uint16_t family, uint32_t seq,
                   std::vector<uint8_t> *data);
// The exchange's receive callback (the event manager's handler).
void st_on_reply(struct mg_connection *c, int ev, void *ev_data);

#endif
