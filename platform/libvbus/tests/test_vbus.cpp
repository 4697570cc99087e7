// libvbus without a kernel: messages built byte by byte, as the bus module
// would send them, and the checks of publishing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <string>
#include <vector>

#include "vbus.h"
#include "vbus_internal.h"
#include "fwcommon/nlbytes.h"

namespace {

// The family of every message built here and of each detached Bus, so vbus_take's family check
// passes unless a test changes the type.
const uint16_t kFamily = 0x21;

using fwcommon::testing::attr;
using fwcommon::testing::put16;
using fwcommon::testing::put32;
// u32 copies the value's bytes in host order, which is netlink's own order. text appends the zero
// that vbus_extract_msg requires.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string text(const std::string &s) { return s + std::string(1, '\0'); }

// The defaults describe the kernel's DELIVER answer to request 5.
struct Msg {
  uint16_t type = kFamily;
  uint32_t seq = 5;
  uint32_t pid = 0;
  uint8_t cmd = VBUS_CMD_DELIVER;
  std::vector<uint8_t> attrs;
};

// A 16-byte netlink header (length, type, flags 0, seq, pid) and a 4-byte generic-netlink header
// (cmd, version 1, reserved 0), then the attributes. The length is written as 0 first and patched
// once the size is known.
std::vector<uint8_t> bytes(const Msg &m) {
  std::vector<uint8_t> b;
  put32(b, 0);
  put16(b, m.type);
  put16(b, 0);
  put32(b, m.seq);
  put32(b, m.pid);
  b.push_back(m.cmd);
  b.push_back(1);
  put16(b, 0);
  b.insert(b.end(), m.attrs.begin(), m.attrs.end());
  uint32_t len = static_cast<uint32_t>(b.size());
  memcpy(b.data(), &len, 4);
  return b;
}

// A well-formed answer: topic, type, data.
Msg answer(uint32_t seq, const std::string &data = "payload", const std::string &topic = "keel/ctrl") {
  // The type attribute is always 9. An empty data string leaves out the data attribute, so keep
  // then sees data_len 0.
  Msg m;
  m.seq = seq;
  attr(m.attrs, VBUS_ATTR_TOPIC, text(topic));
  attr(m.attrs, VBUS_ATTR_TYPE, u32(9));
  if (!data.empty()) attr(m.attrs, VBUS_ATTR_DATA, data);
  return m;
}

// An acknowledgement (NLMSG_ERROR) of seq with errno err (0: success).
std::vector<uint8_t> ack(uint32_t seq, int err) {
  // 36 bytes: the 16-byte header, the 4-byte error, and the quoted 16-byte request header. The
  // sender port is 0, as from the kernel. A negative err such as -22 is a refusal.
  std::vector<uint8_t> b;
  put32(b, 36);
  put16(b, NLMSG_ERROR);
  put16(b, 0);
  put32(b, seq);
  put32(b, 0);
  put32(b, static_cast<uint32_t>(err));
  // the request's header
  put32(b, 16);
  put16(b, kFamily);
  put16(b, 5);
  put32(b, seq);
  put32(b, 77);
  return b;
}

// Each handed message as "topic|seq|data". It is a global because vbus_recv_fn gets no user
// pointer.
std::vector<std::string> g_taken;
void keep(const struct vbus_msg *msg) {
  g_taken.push_back(std::string(msg->topic) + "|" + std::to_string(msg->seq) + "|" +
                    std::string(static_cast<const char *>(msg->data), msg->data_len));
}

// A detached handle with wait 0. The constructor clears g_taken so each test sees only its own
// messages. The destructor's vbus_free does not poll because there is no socket.
struct Bus {
  explicit Bus(unsigned flags = 0) : bus(vbus_new_detached(keep, kFamily, 0, flags)) {
    g_taken.clear();
  }
  ~Bus() { vbus_free(bus); }
  int take(const std::vector<uint8_t> &b) { return vbus_take(bus, b.data(), b.size()); }
  vbus_t *bus;
};

// Concatenated messages form one datagram, so a single take walks several messages.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VbusExtract, ReadsAWellFormedMessage) {
  std::vector<uint8_t> b = bytes(answer(5, "abc"));
  struct vnlx_msg m;
  ASSERT_EQ(0, vnlx_parse_msg(b.data(), b.size(), &m));
  struct vbus_msg msg;
  ASSERT_EQ(0, vbus_extract_msg(&m, &msg));
  EXPECT_STREQ("keel/ctrl", msg.topic);
  EXPECT_EQ(9u, msg.type);
  EXPECT_EQ(5u, msg.seq);
  EXPECT_EQ(VBUS_CMD_DELIVER, static_cast<int>(msg.cmd));
  ASSERT_EQ(3u, msg.data_len);
  EXPECT_EQ(0, memcmp(msg.data, "abc", 3));
}

// "-" or SIZE_MAX leaves out that attribute. The limits: 254 characters plus the zero is 255 bytes
// and accepted, while 255 plus the zero is 256 and refused. Data of 2048 bytes passes and 2049
// does not.
TEST(VbusExtract, ChecksEveryAttribute) {
  struct Row {
    const char *what;
    std::string topic;  // attribute bytes; "-" for none
    std::string type;   // "-" for none
    size_t data_len;    // SIZE_MAX for none
    uint8_t cmd;
    int want;
  };
  const size_t none = SIZE_MAX;
  const Row rows[] = {
      {"good", text("a/b"), u32(1), 4, VBUS_CMD_DELIVER, 0},
      {"no data", text("a/b"), u32(1), none, VBUS_CMD_DELIVER, 0},
      {"publish command", text("a/b"), u32(1), 4, VBUS_CMD_PUBLISH, 0},
      {"topic of 255 bytes", text(std::string(254, 't')), u32(1), 4, VBUS_CMD_DELIVER, 0},
      {"data of 2048 bytes", text("a/b"), u32(1), 2048, VBUS_CMD_DELIVER, 0},
      {"no topic", "-", u32(1), 4, VBUS_CMD_DELIVER, -1},
      {"empty topic", text(""), u32(1), 4, VBUS_CMD_DELIVER, -1},
      {"topic without its zero", "a/b", u32(1), 4, VBUS_CMD_DELIVER, -1},
      {"zero-length topic", "", u32(1), 4, VBUS_CMD_DELIVER, -1},
      {"topic of 256 bytes", text(std::string(255, 't')), u32(1), 4, VBUS_CMD_DELIVER, -1},
      {"no type", text("a/b"), "-", 4, VBUS_CMD_DELIVER, -1},
      {"type of 2 bytes", text("a/b"), "ab", 4, VBUS_CMD_DELIVER, -1},
      {"type of 8 bytes", text("a/b"), "abcdefgh", 4, VBUS_CMD_DELIVER, -1},
      {"data of 2049 bytes", text("a/b"), u32(1), 2049, VBUS_CMD_DELIVER, -1},
      {"unknown command", text("a/b"), u32(1), 4, 3, -1},
  };
  for (const Row &r : rows) {
    Msg m;
    m.cmd = r.cmd;
    if (r.topic != "-") attr(m.attrs, VBUS_ATTR_TOPIC, r.topic);
    if (r.type != "-") attr(m.attrs, VBUS_ATTR_TYPE, r.type);
    if (r.data_len != none) attr(m.attrs, VBUS_ATTR_DATA, std::string(r.data_len, 'd'));
    std::vector<uint8_t> b = bytes(m);
    struct vnlx_msg nm;
    // Each message must parse first, so a -1 from vbus_extract_msg comes from its own checks.
    ASSERT_EQ(0, vnlx_parse_msg(b.data(), b.size(), &nm)) << r.what;
    struct vbus_msg msg;
    EXPECT_EQ(r.want, vbus_extract_msg(&nm, &msg)) << r.what;
  }
}

TEST(VbusExtract, RefusesAcknowledgementsAndNull) {
  // The nonzero error (-22) is what makes vbus_extract_msg refuse it.
  std::vector<uint8_t> b = ack(5, -22);
  struct vnlx_msg m;
  ASSERT_EQ(0, vnlx_parse_msg(b.data(), b.size(), &m));
  struct vbus_msg msg;
  EXPECT_EQ(-1, vbus_extract_msg(&m, &msg));
  EXPECT_EQ(-1, vbus_extract_msg(nullptr, &msg));
  EXPECT_EQ(-1, vbus_extract_msg(&m, nullptr));
}

TEST(VbusReply, IsTheKernelsDeliveryWithOurSequence) {
  struct Row {
    const char *what;
    uint16_t type;
    uint32_t pid;
    uint8_t cmd;
    uint32_t seq;
    int want;
  };
  // Each row changes one field of an answer to seq 5. Only the first row meets all of family, port
  // 0, DELIVER and seq.
  const Row rows[] = {
      {"answer", kFamily, 0, VBUS_CMD_DELIVER, 5, 1},
      {"other sequence", kFamily, 0, VBUS_CMD_DELIVER, 6, 0},
      {"from another port", kFamily, 4242, VBUS_CMD_DELIVER, 5, 0},
      {"other family", kFamily + 1, 0, VBUS_CMD_DELIVER, 5, 0},
      {"a publish", kFamily, 0, VBUS_CMD_PUBLISH, 5, 0},
  };
  for (const Row &r : rows) {
    Msg m = answer(r.seq);
    m.type = r.type;
    m.pid = r.pid;
    m.cmd = r.cmd;
    std::vector<uint8_t> b = bytes(m);
    struct vnlx_msg nm;
    ASSERT_EQ(0, vnlx_parse_msg(b.data(), b.size(), &nm));
    EXPECT_EQ(r.want, vbus_is_reply(&nm, kFamily, 5)) << r.what;
  }
  EXPECT_EQ(0, vbus_is_reply(nullptr, kFamily, 5));
}

TEST(VbusTake, HandsOnOnlyTheAnswerToOurRequest) {
  Bus b;
  vbus_expect(b.bus, 5);
  Msg stray = answer(99, "stray");
  Msg foreign = answer(5, "foreign");
  foreign.pid = 4242;
  Msg other_family = answer(5, "other");
  other_family.type = kFamily + 3;
  // all in one datagram, the answer last
  std::vector<uint8_t> d =
      cat(cat(cat(bytes(stray), bytes(foreign)), bytes(other_family)), bytes(answer(5, "mine")));
  // Seq 99 is not pending, port 4242 is not the kernel, and the third has another family. Only the
  // last message is handed on.
  EXPECT_EQ(1, b.take(d));
  ASSERT_EQ(1u, g_taken.size());
  EXPECT_EQ("keel/ctrl|5|mine", g_taken[0]);
  EXPECT_EQ(0u, vbus_pending(b.bus));
  // a second answer to the same request is not taken
  EXPECT_EQ(0, b.take(bytes(answer(5, "again"))));
  EXPECT_EQ(1u, g_taken.size());
}

TEST(VbusTake, AcknowledgementsEndOnlyRefusedRequests) {
  Bus b;
  vbus_expect(b.bus, 5);
  vbus_expect(b.bus, 6);
  // The success acknowledgement of 5 leaves both requests waiting. The refusal of 6 drops only 6.
  EXPECT_EQ(0, b.take(ack(5, 0)));
  EXPECT_EQ(2u, vbus_pending(b.bus));
  EXPECT_EQ(0, b.take(ack(6, -2)));
  EXPECT_EQ(1u, vbus_pending(b.bus));
  // 5 still gets its answer.
  EXPECT_EQ(1, b.take(bytes(answer(5))));
  EXPECT_EQ(0u, vbus_pending(b.bus));
}

TEST(VbusTake, MalformedAnswersAreNotTaken) {
  Bus b;
  vbus_expect(b.bus, 5);
  Msg no_nul;
  no_nul.seq = 5;
  attr(no_nul.attrs, VBUS_ATTR_TOPIC, "keel/ctrl");
  attr(no_nul.attrs, VBUS_ATTR_TYPE, u32(0));
  // Without its zero the topic fails vbus_extract_msg, so request 5 stays pending.
  EXPECT_EQ(0, b.take(bytes(no_nul)));
  std::vector<uint8_t> cut = bytes(answer(5, std::string(100, 'x')));
  cut.resize(cut.size() - 10);  // the header claims more than arrived
  // The header length now exceeds the buffer, so the parse fails and the walk stops.
  EXPECT_EQ(0, b.take(cut));
  std::vector<uint8_t> lying = bytes(answer(5, "abcd"));
  uint16_t huge = 0x7000;  // the data attribute claims more than the message
  // The last 8 bytes are the data attribute's 4-byte header and "abcd", so their first 2 bytes
  // hold its length. 0x7000 reaches past the message.
  memcpy(&lying[lying.size() - 8], &huge, 2);
  EXPECT_EQ(0, b.take(lying));
  EXPECT_TRUE(g_taken.empty());
  // None of the three malformed messages ended the wait, and a good answer is still taken.
  EXPECT_EQ(1u, vbus_pending(b.bus));
  EXPECT_EQ(1, b.take(bytes(answer(5))));
}

TEST(VbusTake, BroadcastsOnlyWithTheGroupFlag) {
  // Seq 0 is not pending, so this is taken only as a broadcast.
  Msg cast = answer(0, "all");
  {
    Bus b;
    EXPECT_EQ(0, b.take(bytes(cast)));
  }
  {
    Bus b(VBUS_F_GROUP);
    EXPECT_EQ(1, b.take(bytes(cast)));
    ASSERT_EQ(1u, g_taken.size());
    EXPECT_EQ("keel/ctrl|0|all", g_taken[0]);
  }
}

TEST(VbusSend, ChecksTopicAndDataFirst) {
  // vbus_send_ctrl needs a real vnlx_t. Hosts without generic-netlink sockets skip the test.
  vnlx_t *nl = vnlx_new();
  if (!nl && (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT))
    GTEST_SKIP() << "no generic-netlink sockets here (an emulated user space)";
  ASSERT_NE(nullptr, nl) << "a generic-netlink socket";
  // One byte over the maximum, so the oversize row points at readable bytes.
  char data[VBUS_DATA_MAX + 1] = {0};
  struct Row {
    const char *what;
    std::string topic;
    bool null_topic;
    const void *data;
    size_t len;
    int want_errno;
  };
  // The EINVAL rows fail the argument checks. The ENOENT rows have arguments at the limits (254
  // characters, 2048 bytes) or no data, and fail only because a fresh handle has no family
  // resolved.
  const Row rows[] = {
      {"no topic", "", true, data, 1, EINVAL},
      {"empty topic", "", false, data, 1, EINVAL},
      {"topic of 255 characters", std::string(255, 't'), false, data, 1, EINVAL},
      {"data over 2048 bytes", "a/b", false, data, VBUS_DATA_MAX + 1, EINVAL},
      {"length without data", "a/b", false, nullptr, 4, EINVAL},
      // good arguments, but no family resolved on the handle
      {"no family", std::string(254, 't'), false, data, VBUS_DATA_MAX, ENOENT},
      {"no family, no data", "a/b", false, nullptr, 0, ENOENT},
  };
  for (const Row &r : rows) {
    // errno is reset so each row checks the errno of its own call.
    errno = 0;
    EXPECT_EQ(-1, vbus_send_ctrl(nl, r.null_topic ? nullptr : r.topic.c_str(), 0, r.data, r.len))
        << r.what;
    EXPECT_EQ(r.want_errno, errno) << r.what;
  }
  vnlx_free(nl);
  errno = 0;
  EXPECT_EQ(-1, vbus_send(nullptr, 0, "a/b", data, 1));
  EXPECT_EQ(EINVAL, errno);
  // a handle without a socket sends nothing
  Bus b;
  errno = 0;
  // publish gets a null nl, so the result is EINVAL and nothing becomes pending. vbus_poll returns
  // -1 for the same reason.
  EXPECT_EQ(-1, vbus_send(b.bus, 0, "a/b", data, 1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0u, vbus_pending(b.bus));
  EXPECT_EQ(-1, vbus_poll(b.bus, 0));
}

}  // namespace
