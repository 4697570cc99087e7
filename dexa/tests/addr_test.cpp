// Address routines: the MAC text table, conversions, comparisons, prefixes
// and special classes. Bulk agreement with an independent implementation is
// checked by test_addr.py.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/addr.h"

namespace {

// One MAC text, whether mac_str_valid and mac_parse accept it, and the bytes it parses to (unused
// when invalid).
struct MacCase {
  const char *text;
  bool valid;
  uint8_t bytes[6];
};

// Accepted: six groups of one or two hex digits split by ':' or '-', mixed freely, or twelve bare
// digits; rejected: wrong group count or width, empty groups, stray separators, blanks, non-hex
// digits.
const MacCase kMacCases[] = {
    {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    {"001122334455", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    {"00-11-22-33-44-55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    {"0:1:2:3:4:5", true, {0, 1, 2, 3, 4, 5}},
    {"0:1:a:B:c:D", true, {0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D}},
    {"aA:bB-cC:dD-eE:fF", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    {"0:1:2:3:4:55", true, {0, 1, 2, 3, 4, 0x55}},  // 12 characters, grouped
    {"00:11:22:33:44", false, {}},
    {"00:11:22:33:44:55:", false, {}},
    {"001:12:23:34:45:56", false, {}},
    {"0011:22:33:44:55", false, {}},
    {"12:3456789abcde", false, {}},
    {":00:11:22:33:44:55", false, {}},
    {"00::11:22:33:44:55", false, {}},
    {"00:11:22:33:44:5g", false, {}},
    {"00112233445", false, {}},
    {"0011223344556", false, {}},
    {"00 11 22 33 44 55", false, {}},
    {"00:11:22:33:44:55:66", false, {}},
    {"", false, {}},
};

TEST(Mac, TextTable) {
  for (const MacCase &c : kMacCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mac_str_valid(c.text), c.valid ? 1 : 0);
    uint8_t out[6];
    // Filled with 0xEE first so a parse that leaves bytes unwritten fails the memcmp.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(mac_parse(c.text, out), c.valid ? 1 : 0);
    if (c.valid) {
      EXPECT_EQ(memcmp(out, c.bytes, 6), 0);
    }
  }
  // Null text or null output is rejected with 0.
  EXPECT_EQ(mac_str_valid(nullptr), 0);
  uint8_t out[6];
  EXPECT_EQ(mac_parse(nullptr, out), 0);
  EXPECT_EQ(mac_parse("00:11:22:33:44:55", nullptr), 0);
}

TEST(Mac, HexDigits) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value(':'), -1);
}

// mac_format writes upper-case hex with ':' and needs 18 bytes: 17 characters plus the NUL.
TEST(Mac, FormatAndCompare) {
  const uint8_t mac[6] = {0x0a, 0xbc, 0x00, 0x01, 0xff, 0x10};
  char buf[18];
  ASSERT_EQ(mac_format(mac, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "0A:BC:00:01:FF:10");
  char small[17];
  // Prefilled with 'x' so the check below shows a too-small buffer is left untouched.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(mac_format(mac, small, sizeof small), 0);
  EXPECT_EQ(small[0], 'x');  // nothing written
  EXPECT_EQ(mac_format(nullptr, buf, sizeof buf), 0);

  EXPECT_EQ(mac_str_cmp("aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF"), 0);
  EXPECT_EQ(mac_str_cmp("aa:bb:cc:dd:ee:ff", "aabbccddeeff"), 0);
  // mac_str_cmp compares bytes, so separators and case don't matter; 1 means different, -1 an
  // invalid or null text.
  EXPECT_EQ(mac_str_cmp("aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:fe"), 1);
  EXPECT_EQ(mac_str_cmp("aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee"), -1);
  EXPECT_EQ(mac_str_cmp(nullptr, "aa:bb:cc:dd:ee:ff"), -1);
  EXPECT_EQ(mac_cmp(mac, nullptr), -1);
  EXPECT_EQ(mac_cmp(mac, mac), 0);
}

// Only an address a NIC can own names a NIC.
TEST(Mac, Station) {
  // Each text with whether mac_str_is_station takes it: all-zero, broadcast and multicast
  // addresses and non-MAC texts are not stations.
  const struct {
    const char *text;
    int station;
  } cases[] = {
      {"02:00:00:00:00:01", 1}, {"a4-83-e7-12-34-56", 1}, {"00:00:00:00:00:01", 1},
      {"00:00:00:00:00:00", 0}, {"FF:FF:FF:FF:FF:FF", 0}, {"01:00:5E:00:00:FB", 0},
      {"33:33:00:00:00:01", 0}, {"not-a-mac", 0},         {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(mac_str_is_station(c.text), c.station) << c.text;
  EXPECT_EQ(mac_str_is_station(nullptr), 0);
  EXPECT_EQ(mac_is_station(nullptr), 0);
}

TEST(Ip, ParseFormatCompare) {
  uint8_t a[4], b[16];
  ASSERT_EQ(ipv4_parse("192.168.1.10", a), 0);
  EXPECT_EQ(a[0], 192);
  EXPECT_EQ(a[3], 10);
  char buf[64];
  ASSERT_EQ(ipv4_format(a, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "192.168.1.10");
  EXPECT_EQ(ipv4_format(a, buf, 8), -1);  // too small for the text
  EXPECT_EQ(ipv4_parse("192.168.1", a), -1);
  EXPECT_EQ(ipv4_parse("::1", a), -1);
  EXPECT_EQ(ipv4_parse(nullptr, a), -1);
  EXPECT_EQ(ipv4_str_valid(""), 0);
  EXPECT_EQ(ipv4_str_cmp("10.0.0.1", "10.0.0.1"), 0);
  EXPECT_EQ(ipv4_str_cmp("10.0.0.1", "10.0.0.2"), 1);
  // As with MACs, 0 equal, 1 different, -1 when a text doesn't parse.
  EXPECT_EQ(ipv4_str_cmp("10.0.0.1", "10.0.0"), -1);

  ASSERT_EQ(ipv6_parse("2001:db8::1", b), 0);
  ASSERT_EQ(ipv6_format(b, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2001:db8::1");
  EXPECT_EQ(ipv6_format(b, buf, 4), -1);
  // Equal as bytes, though written with leading zeros and a longer zero run.
  EXPECT_EQ(ipv6_str_cmp("2001:db8::1", "2001:0db8:0:0::1"), 0);
  EXPECT_EQ(ipv6_str_cmp("2001:db8::1", "2001:db8::2"), 1);
  EXPECT_EQ(ipv6_str_cmp("2001:db8::1", "10.0.0.1"), -1);
  EXPECT_EQ(ipv6_cmp(b, nullptr), -1);
}

// Two addresses of one family, a prefix length in bits and the expected prefix comparison result.
struct PrefixCase {
  int family;
  const char *a, *b;
  int len;
  int expected;
};

// 0 when the first len bits agree, 1 when they differ, -1 for a length outside 0..32 or 0..128 or
// a text that doesn't parse. Example: .10 is 00001010 and .200 is 11001000, so the first bit of
// the last byte, bit 25, differs.
const PrefixCase kPrefixCases[] = {
    {4, "192.168.1.10", "192.168.1.200", 24, 0},
    {4, "192.168.1.10", "192.168.1.200", 25, 1},
    {4, "192.168.1.10", "10.0.0.1", 0, 0},
    {4, "192.168.1.10", "192.168.1.200", 33, -1},
    {4, "192.168.1.10", "192.168.1.200", -1, -1},
    {4, "192.168.1.10", "192.168.1.10", 32, 0},
    {4, "192.168.1.10", "192.168.1.11", 32, 1},
    {4, "192.168.1.10", "192.168.1.11", 31, 0},
    {4, "bad", "192.168.1.11", 8, -1},
    {6, "fe80::1", "fe80::2", 64, 0},
    {6, "fe80::1", "fe80::2", 128, 1},
    {6, "fe80::1", "fe80::2", 129, -1},
    {6, "fe80::1", "fe80::2", 0, 0},
    // Length 12 keeps the high four bits of the second byte.
    {6, "fe8f::1", "fe80::1", 12, 0},
    {6, "fe90::1", "fe80::1", 12, 1},
    {6, "2001:db8:aaaa::", "2001:db8:aaab::", 47, 0},
    {6, "2001:db8:aaaa::", "2001:db8:aaab::", 48, 1},
    {6, "2001:db8::", "10.0.0.1", 8, -1},
};

// The trace names the pair and length, so a failure shows its row.
TEST(Ip, PrefixTable) {
  for (const PrefixCase &c : kPrefixCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b + "/" + std::to_string(c.len));
    if (c.family == 4)
      EXPECT_EQ(ipv4_str_prefix_cmp(c.a, c.b, c.len), c.expected);
    else
      EXPECT_EQ(ipv6_str_prefix_cmp(c.a, c.b, c.len), c.expected);
  }
  // Byte forms reject a null address with -1.
  uint8_t a[16] = {0};
  EXPECT_EQ(ipv4_prefix_cmp(a, nullptr, 8), -1);
  EXPECT_EQ(ipv6_prefix_cmp(nullptr, a, 8), -1);
}

// A text and whether the family's is_special check takes it.
struct ClassCase {
  const char *text;
  bool special;
};

TEST(Ip, SpecialClasses) {
  const ClassCase v4[] = {{"169.254.0.1", true},    {"127.0.0.1", true},  {"239.255.255.250", true},
                          {"255.255.255.255", true}, {"224.0.0.1", true},  {"0.0.0.0", false},
                          {"10.0.0.1", false},      {"240.0.0.1", false}, {"169.253.0.1", false},
                          {"not-an-ip", false}};
  for (const ClassCase &c : v4) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipv4_str_is_special(c.text), c.special ? 1 : 0);
  }
  // For IPv6: loopback, link-local fe80 through febf, unique-local fc00 and fd00, and multicast;
  // fec0 just past link-local, the unspecified ::, ::2 and documentation space are not.
  const ClassCase v6[] = {{"::1", true},         {"fe80::1", true},      {"febf::1", true},
                          {"fd00::1", true},     {"fc00::1", true},      {"ff02::fb", true},
                          {"fec0::1", false},    {"2001:db8::1", false}, {"::", false},
                          {"::2", false},        {"1::1", false},        {"garbage", false}};
  for (const ClassCase &c : v6) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipv6_str_is_special(c.text), c.special ? 1 : 0);
  }
  EXPECT_EQ(ipv4_str_is_loopback("127.255.0.1"), 1);
  EXPECT_EQ(ipv4_str_is_link_local("169.254.255.255"), 1);
  EXPECT_EQ(ipv4_str_is_multicast("239.0.0.1"), 1);
  // Only the all-ones address is broadcast; one below it is not.
  EXPECT_EQ(ipv4_str_is_broadcast("255.255.255.254"), 0);
  EXPECT_EQ(ipv6_str_is_loopback("::1"), 1);
  EXPECT_EQ(ipv6_str_is_link_local("fec0::1"), 0);
  EXPECT_EQ(ipv6_str_is_unique_local("fdff::1"), 1);
  EXPECT_EQ(ipv6_str_is_multicast("ff00::"), 1);
  // Null byte addresses are not special.
  EXPECT_EQ(ipv4_is_special(nullptr), 0);
  EXPECT_EQ(ipv6_is_special(nullptr), 0);
}

}  // namespace
