// Parsing of generic-netlink messages built byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <string>
#include <vector>

#include "vtools.h"
#include "fwcommon/nlbytes.h"

namespace {

using fwcommon::testing::attr;
using fwcommon::testing::put16;
using fwcommon::testing::put32;

// A whole message: header (length filled in), generic header, attributes.
std::vector<uint8_t> message(uint16_t type, const std::vector<uint8_t> &attrs, uint32_t seq = 7) {
  // The 16-byte netlink header (length, type, flags, sequence, port) and the 4-byte generic header
  // put attributes at offset 20; the length is written last, in host byte order, once the size is
  // known.
  std::vector<uint8_t> b;
  put32(b, 0);
  put16(b, type);
  put16(b, 0);
  put32(b, seq);
  put32(b, 0);
  b.push_back(3);  // cmd
  b.push_back(1);  // version
  put16(b, 0);
  b.insert(b.end(), attrs.begin(), attrs.end());
  uint32_t len = static_cast<uint32_t>(b.size());
  memcpy(b.data(), &len, 4);
  return b;
}

TEST(Netlink, ParsesHeaderAndAttributes) {
  std::vector<uint8_t> a;
  attr(a, 1, std::string("keel/ctrl\0", 10));
  attr(a, 2, std::string("\x05\x00\x00\x00", 4));
  attr(a, 70, "ignored");  // above the kept range
  attr(a, 2, std::string("\x09\x00\x00\x00", 4));  // repeated: the last wins
  std::vector<uint8_t> m = message(0x20, a);
  struct vnlx_msg msg;
  ASSERT_EQ(0, vnlx_parse_msg(m.data(), m.size(), &msg));
  EXPECT_EQ(0x20, msg.type);
  EXPECT_EQ(7u, msg.seq);
  EXPECT_EQ(3, msg.cmd);
  EXPECT_EQ(1, msg.version);
  EXPECT_EQ(m.size(), msg.msg_len);
  ASSERT_TRUE(msg.attrs[1].present);
  // Attribute 1 carries its NUL, so it reads as a C string.
  EXPECT_STREQ("keel/ctrl", static_cast<const char *>(msg.attrs[1].data));
  ASSERT_TRUE(msg.attrs[2].present);
  EXPECT_EQ(9, *static_cast<const uint8_t *>(msg.attrs[2].data));
  EXPECT_FALSE(msg.attrs[3].present);
}

TEST(Netlink, TwoMessagesInOneBuffer) {
  std::vector<uint8_t> a;
  attr(a, 1, "x");  // 5 bytes: padded
  std::vector<uint8_t> m1 = message(0x20, a, 1), m2 = message(0x21, {}, 2);
  std::vector<uint8_t> both = m1;
  both.insert(both.end(), m2.begin(), m2.end());
  struct vnlx_msg msg;
  ASSERT_EQ(0, vnlx_parse_msg(both.data(), both.size(), &msg));
  EXPECT_EQ(1u, msg.seq);
  // msg_len is the first message's whole length, its padded attribute included, so stepping by it
  // lands exactly on the second message.
  ASSERT_EQ(0, vnlx_parse_msg(both.data() + msg.msg_len, both.size() - msg.msg_len, &msg));
  EXPECT_EQ(2u, msg.seq);
  EXPECT_EQ(0x21, msg.type);
}

TEST(Netlink, ErrorMessage) {
  std::vector<uint8_t> b;
  put32(b, 36);
  put16(b, NLMSG_ERROR);
  put16(b, 0);
  put32(b, 5);
  put32(b, 0);
  put32(b, static_cast<uint32_t>(-2));  // -ENOENT
  // 16 header bytes, the 4-byte error code and the 16-byte header of the request it answers make
  // 36; msg.error takes the code as signed.
  b.resize(36, 0);
  struct vnlx_msg msg;
  ASSERT_EQ(0, vnlx_parse_msg(b.data(), b.size(), &msg));
  EXPECT_EQ(NLMSG_ERROR, msg.type);
  EXPECT_EQ(-2, msg.error);
}

TEST(Netlink, RejectsMalformedMessages) {
  std::vector<uint8_t> good_attrs;
  attr(good_attrs, 1, "abc");
  std::vector<uint8_t> good = message(0x20, good_attrs);

  struct Row {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Row> rows;
  // Each row damages a copy of a valid message: 10 bytes hold no 16-byte header, dropping 4 bytes
  // leaves the stated length beyond the buffer, and lengths 8 and 16 leave no room for the netlink
  // or the generic header.
  rows.push_back({"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 10)});
  std::vector<uint8_t> cut(good.begin(), good.end() - 4);
  rows.push_back({"length beyond the buffer", cut});
  std::vector<uint8_t> small = good;
  uint32_t eight = 8;
  memcpy(small.data(), &eight, 4);
  rows.push_back({"length below the header", small});
  std::vector<uint8_t> no_genl = good;
  uint32_t sixteen = 16;
  memcpy(no_genl.data(), &sixteen, 4);
  rows.push_back({"no generic header", std::vector<uint8_t>(no_genl.begin(), no_genl.begin() + 18)});
  std::vector<uint8_t> bad_attr = good;
  uint16_t big = 200;
  // Offset 20 is the first attribute's length field, right after both headers: 200 reaches past
  // the message, and 2 is below the 4-byte attribute header.
  memcpy(bad_attr.data() + 20, &big, 2);
  rows.push_back({"attribute longer than the message", bad_attr});
  std::vector<uint8_t> tiny_attr = good;
  uint16_t two = 2;
  memcpy(tiny_attr.data() + 20, &two, 2);
  rows.push_back({"attribute shorter than its header", tiny_attr});

  for (const Row &r : rows) {
    struct vnlx_msg msg;
    EXPECT_EQ(-1, vnlx_parse_msg(r.bytes.data(), r.bytes.size(), &msg)) << r.what;
  }
  struct vnlx_msg msg;
  EXPECT_EQ(-1, vnlx_parse_msg(nullptr, 20, &msg));
  // The unchanged message still parses, so each refusal above comes from its damage alone.
  EXPECT_EQ(0, vnlx_parse_msg(good.data(), good.size(), &msg));
}

}  // namespace
