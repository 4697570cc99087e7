// Modules st and conn: the request bytes on keel/ctrl, the reading of the
// core's replies and files, and the lines and document they give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keelctl.h"
#include "modules/conn.h"
#include "modules/st.h"
#include "modules/st/ipc.h"
#include "tempfiles.h"

namespace {

// Lowercase hex, two digits per byte, so byte buffers compare as readable strings.
std::string hex(const std::vector<uint8_t> &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Writes v at offset at in host byte order, growing the buffer with zeros as needed. The expected
// hex strings in these tests are written little-endian.
template <typename T>
void put(std::vector<uint8_t> &b, size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v, 0);
  memcpy(&b[at], &v, sizeof v);
}

// A reply: status, declared data length, then the data bytes as given.
std::vector<uint8_t> reply(uint16_t status, uint32_t declared, const std::vector<uint8_t> &data) {
  // The head is 6 bytes: status as uint16 at offset 0 and declared data length as uint32 at offset
  // 2. The data bytes follow, and their count may differ from the declared length.
  std::vector<uint8_t> b;
  put(b, 0, status);
  put(b, 2, declared);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A 64-byte connection record.
std::vector<uint8_t> conn(uint8_t family, std::vector<uint8_t> src, uint16_t sport,
                          std::vector<uint8_t> dst, uint16_t dport, uint8_t v63) {
  // Layout as printed in kLine4: source at 0 and destination at 16, 16 bytes each; MAC at 32;
  // ports at 38 and 40; a uint16 at 42; single bytes at 44 and 45; uint64 values at 46 and 54;
  // family at 62; the byte at 63. The line prints byte 45 before byte 44.
  std::vector<uint8_t> c(64, 0);
  memcpy(&c[0], src.data(), src.size());
  memcpy(&c[16], dst.data(), dst.size());
  const uint8_t mac[6] = {0x02, 0xab, 0, 0, 0, 0x01};
  memcpy(&c[32], mac, 6);
  put(c, 38, sport);
  put(c, 40, dport);
  put(c, 42, uint16_t{65535});
  c[44] = 44;
  c[45] = 45;
  put(c, 46, uint64_t{18446744073709551615u});
  put(c, 54, uint64_t{54});
  c[62] = family;
  c[63] = v63;
  return c;
}

std::string text_of(const cJSON *j) {
  std::unique_ptr<char, decltype(&free)> t(cJSON_PrintUnformatted(j), free);
  return t ? t.get() : "";
}

// A request is a uint16 type, then 4 bytes, then a uint32 payload length and the payload. For
// COUNTERS this is type 01 00, four zeros, length 06 00 00 00, then the six MAC bytes.
TEST(KeelCtrl, RequestBytes) {
  const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ("00000000000000000000", hex(keel_ctrl_request(KEEL_CTRL_HOSTS, nullptr, 0)));
  EXPECT_EQ("03000000000000000000", hex(keel_ctrl_request(KEEL_CTRL_CONNS, nullptr, 0)));
  EXPECT_EQ("01000000000006000000001122334455", hex(keel_ctrl_request(KEEL_CTRL_COUNTERS, mac, 6)));
  std::string zeros19(38, '0');
  // The category request puts 01 00 00 00 in the 4-byte field and has a 21-byte (0x15) payload: 19
  // zero bytes, then a byte that is 0, then a byte that is 1 for true and 0 for false. That makes
  // 10 + 21 = 31 bytes.
  EXPECT_EQ("02000100000015000000" + zeros19 + "0001", hex(keel_ctrl_category_request(0, true)));
  EXPECT_EQ("02000100000015000000" + zeros19 + "0000", hex(keel_ctrl_category_request(0, false)));
  EXPECT_EQ(31u, keel_ctrl_category_request(0, true).size());
}

// Records counted are floor(min(declared, received) / record size). For example, 52 declared with
// 51 received gives 51 / 26 = 1, and 30 / 26 gives 1. A declared 0 gives 0, as does 111 bytes for
// a 112-byte record.
TEST(KeelCtrl, RecordsLieWhollyInsideTheDeclaredAndReceivedBytes) {
  struct Row {
    uint32_t declared;
    size_t received;
    size_t rec;
    size_t want;
  } rows[] = {
      {52, 52, 26, 2}, {52, 51, 26, 1}, {52, 100, 26, 2}, {30, 30, 26, 1},
      {128, 128, 64, 2}, {128, 118, 64, 1}, {0, 64, 64, 0}, {112, 111, 112, 0},
  };
  for (const Row &r : rows) {
    std::vector<uint8_t> b = reply(0, r.declared, std::vector<uint8_t>(r.received, 7));
    keel_ctrl_reply p;
    ASSERT_TRUE(keel_ctrl_reply_parse(b.data(), b.size(), &p));
    EXPECT_EQ(r.want, keel_ctrl_records(p, r.rec)) << r.declared << "/" << r.received;
  }
  keel_ctrl_reply p;
  std::vector<uint8_t> shorter = {0, 0, 26, 0, 0};
  // Five bytes are one short of the 6-byte head, so parsing fails, as it does for a null buffer.
  EXPECT_FALSE(keel_ctrl_reply_parse(shorter.data(), shorter.size(), &p));
  EXPECT_FALSE(keel_ctrl_reply_parse(nullptr, 10, &p));
}

const std::vector<uint8_t> kSrc4 = {192, 168, 1, 20}, kDst4 = {8, 8, 4, 4};
const std::vector<uint8_t> kSrc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<uint8_t> kDst6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// Addresses print in their usual text forms, IPv6 compressed as "2001:db8::1". The MAC prints in
// uppercase hex with colons.
const std::string kLine4 =
    "4,192.168.1.20,50000,8.8.4.4,53,9,02:AB:00:00:00:01,45,44,65535,18446744073709551615,54\n";
const std::string kLine6 = "6,2001:db8::1,443,fe80::2,8443,1,02:AB:00:00:00:01,45,44,65535,"
                           "18446744073709551615,54\n";

std::vector<std::string> lines(const std::vector<uint8_t> &b) {
  return conn_lines(b.data(), b.size());
}

std::vector<uint8_t> two_conns() {
  std::vector<uint8_t> d = conn(4, kSrc4, 50000, kDst4, 53, 9);
  std::vector<uint8_t> c6 = conn(6, kSrc6, 443, kDst6, 8443, 1);
  d.insert(d.end(), c6.begin(), c6.end());
  return d;
}

TEST(ConnList, OneLinePerConnectionOfFamily4Or6) {
  EXPECT_EQ((std::vector<std::string>{kLine4, kLine6}), lines(reply(0, 128, two_conns())));
  // A record of family 0 yields no line. The declared 128 bytes cover it and the IPv4 record after
  // it, so only kLine4 comes out.
  std::vector<uint8_t> d = conn(0, kSrc4, 1, kDst4, 2, 3);  // family 0: skipped
  std::vector<uint8_t> two = two_conns();
  d.insert(d.end(), two.begin(), two.begin() + 64);
  EXPECT_EQ((std::vector<std::string>{kLine4}), lines(reply(0, 128, d)));
}

TEST(ConnList, RepliesThatFailTheChecksPrintNothing) {
  std::vector<uint8_t> d = two_conns();
  EXPECT_TRUE(lines(reply(1, 128, d)).empty()) << "non-zero status";
  EXPECT_TRUE(lines(reply(0, 100, d)).empty()) << "not a multiple of 64";
  EXPECT_TRUE(lines(reply(0, 0, d)).empty()) << "no data";
  EXPECT_TRUE(lines(std::vector<uint8_t>(5, 0)).empty()) << "no head";
  // a length beyond what arrived: the whole records only
  std::vector<uint8_t> cut(d.begin(), d.end() - 10);
  // 118 data bytes arrive against 128 declared, so only the first whole 64-byte record is printed.
  EXPECT_EQ((std::vector<std::string>{kLine4}), lines(reply(0, 128, cut)));
  // A declared length of 2^31 is bounded by the 128 bytes received, giving both records.
  EXPECT_EQ((std::vector<std::string>{kLine4, kLine6}), lines(reply(0, 1u << 31, d)))
      << "a length of 2 GiB declared over 128 bytes";
}

TEST(StGet, TheMonitorFileIsRequired) {
  TempDir d;
  std::ofstream(d.file("qos")) << "{\"counter\":3}";
  std::ofstream(d.file("mon2")) << "{\"cat\":[1]}";
  st_paths paths;
  std::string qos = d.file("qos"), mon = d.file("missing"), mon2 = d.file("mon2");
  paths.qos_traffic = qos.c_str();
  paths.monitor = mon.c_str();
  paths.monitor2 = mon2.c_str();
  st_stats s;
  // The monitor file must exist even when the other two do.
  EXPECT_EQ(KEELCTL_BAD_ARG, st_read_stats(paths, &s));
}

// The qos keys become short names: total to tot, pass to pa, highest to ex, high to hi, medium to
// me, low to lo, game to ga, live to li, stream to st. local_traffic is read into s.local but left
// out of the document.
TEST(StGet, ReadsTheThreeFilesIntoTheDocument) {
  TempDir d;
  std::ofstream(d.file("qos"))
      << "  {\"counter\":7,\"total_traffic\":[1,2],\"pass_traffic\":[3,4],\"highest_traffic\":[5,6],"
         "\"high_traffic\":[7,8],\"medium_traffic\":[9,10],\"low_traffic\":[11,12],"
         "\"local_traffic\":[99,99],\"game\":[13,14],\"live\":[15,16],\"stream\":[17,18]}\n";
  std::ofstream(d.file("mon")) << "u:block_conns:1\n"  // 13 characters or fewer: skipped
                               << "u:block_conns:42\n"
                               << "j:prio_conns:[1,2,3,4,5,6]\n"
                               << "j:prio_conns:[9,9,9]\n";  // not all six: ignored
  std::string cat = "{\"cat\":[";
  // Writes 130 categories, 100 to 229, to show that the document keeps only the first 128.
  for (int i = 0; i < 130; i++) cat += std::to_string(i + 100) + (i < 129 ? "," : "]}");
  std::ofstream(d.file("mon2")) << cat;
  st_paths paths;
  std::string qos = d.file("qos"), mon = d.file("mon"), mon2 = d.file("mon2");
  paths.qos_traffic = qos.c_str();
  paths.monitor = mon.c_str();
  paths.monitor2 = mon2.c_str();
  st_stats s;
  ASSERT_EQ(KEELCTL_OK, st_read_stats(paths, &s));
  EXPECT_EQ(42u, s.blocked);
  EXPECT_EQ(99u, s.local[0]);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(st_stats_json(s), cJSON_Delete);
  ASSERT_TRUE(doc);
  std::string cats;
  // The 128 values expected: 100 to 227.
  for (int i = 0; i < 128; i++) cats += std::to_string(i + 100) + (i < 127 ? "," : "");
  EXPECT_EQ("{\"sn\":7,\"bytes\":{\"tot\":[1,2],\"pa\":[3,4],\"ex\":[5,6],\"hi\":[7,8],\"me\":[9,10],"
            "\"lo\":[11,12],\"ga\":[13,14],\"li\":[15,16],\"st\":[17,18]},"
            "\"count\":{\"bl\":42,\"pa\":1,\"ex\":2,\"hi\":3,\"me\":4,\"lo\":5,\"cat\":[" +
                cats + "]}}",
            text_of(doc.get()));
}

// The monitor file may be empty. Missing qos and monitor2 files leave zeros, and the document
// keeps its full shape with 128 zero categories.
TEST(StGet, EmptyFilesGiveTheTemplate) {
  TempDir d;
  std::ofstream(d.file("mon")) << "";
  st_paths paths;
  std::string none = d.file("none"), mon = d.file("mon");
  paths.qos_traffic = none.c_str();
  paths.monitor = mon.c_str();
  paths.monitor2 = none.c_str();
  st_stats s;
  ASSERT_EQ(KEELCTL_OK, st_read_stats(paths, &s));
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(st_stats_json(s), cJSON_Delete);
  std::string zeros;
  for (int i = 0; i < 128; i++) zeros += i < 127 ? "0," : "0";
  EXPECT_EQ("{\"sn\":0,\"bytes\":{\"tot\":[0,0],\"pa\":[0,0],\"ex\":[0,0],\"hi\":[0,0],\"me\":[0,0],"
            "\"lo\":[0,0],\"ga\":[0,0],\"li\":[0,0],\"st\":[0,0]},\"count\":{\"bl\":0,\"pa\":0,"
            "\"ex\":0,\"hi\":0,\"me\":0,\"lo\":0,\"cat\":[" +
                zeros + "]}}",
            text_of(doc.get()));
}

}  // namespace

namespace {

// Netlink bytes as the bus delivers them: a message of family carrying the
// generic header (cmd) and the attributes topic, type and data.
void nla(std::vector<uint8_t> &b, uint16_t type, const std::vector<uint8_t> &value) {
  // A netlink attribute: uint16 length covering the 4-byte header and value but not padding, then
  // uint16 type, then the value padded with zeros to a multiple of 4.
  const uint16_t len = static_cast<uint16_t>(4 + value.size());
  const size_t at = b.size();
  put(b, at, len);
  put(b, at + 2, type);
  b.insert(b.end(), value.begin(), value.end());
  b.resize((b.size() + 3) & ~size_t{3}, 0);
}

// A 16-byte netlink header: total length, type, flags 0, sequence, port id 0. The payload follows,
// padded to 4 bytes.
std::vector<uint8_t> nlmsg(uint16_t type, uint32_t seq, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> b;
  put(b, 0, static_cast<uint32_t>(16 + payload.size()));
  put(b, 4, type);
  put(b, 6, uint16_t{0});
  put(b, 8, seq);
  put(b, 12, uint32_t{0});
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}

std::vector<uint8_t> deliver(uint16_t family, uint32_t seq, const std::vector<uint8_t> &data, uint8_t cmd = 2) {
  // The generic header is the command, version 1 and two reserved zero bytes. Command 1 stands for
  // our own publish echoed back, and the default 2 for the core's answer.
  std::vector<uint8_t> p = {cmd, 1, 0, 0};
  const char topic[] = "keel/ctrl";
  // sizeof includes the terminating NUL, so the topic attribute carries it.
  nla(p, 1, std::vector<uint8_t>(topic, topic + sizeof topic));
  nla(p, 2, {0, 0, 0, 0});
  nla(p, 3, data);
  return nlmsg(family, seq, p);
}

// An NLMSG_ERROR message: the int32 error code, then a copy of the original request's header with
// its sequence. An error of 0 is an acknowledgement.
std::vector<uint8_t> nlerror(uint32_t seq, int32_t err) {
  std::vector<uint8_t> p;
  put(p, 0, err);
  const std::vector<uint8_t> orig = nlmsg(30, seq, {});
  p.insert(p.end(), orig.begin(), orig.end());
  return nlmsg(2 /* NLMSG_ERROR */, seq, p);
}

// Joins several messages into one buffer, as one receive can deliver them.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (const auto &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

// st_take_reply scans the buffer for family 30 and sequence 9. A message with another command,
// family or sequence is skipped, and so is an acknowledgement. A non-zero error for our sequence
// ends the exchange with no data. Our answer ends it with its data attribute. A cut-short message
// or empty buffer leaves it unfinished.
TEST(StBus, OnlyTheAnswerToOurRequestEndsTheExchange) {
  const std::vector<uint8_t> answer = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> whole = deliver(30, 9, answer);
  struct Row {
    const char *what;
    std::vector<uint8_t> in;
    bool done;
    std::vector<uint8_t> data;
  } rows[] = {
      {"the answer after the acknowledgement", cat({nlerror(9, 0), deliver(30, 9, answer)}), true, answer},
      {"a refused publish", nlerror(9, -1), true, {}},
      {"another request's refusal", nlerror(8, -1), false, {}},
      {"another family", deliver(31, 9, answer), false, {}},
      {"another request", deliver(30, 8, answer), false, {}},
      {"our own publish echoed", deliver(30, 9, answer, 1), false, {}},
      {"an answer without data", deliver(30, 9, {}), true, {}},
      {"others first, then ours", cat({deliver(31, 9, {7}), deliver(30, 8, {8}), deliver(30, 9, answer)}), true,
       answer},
      {"a message cut short", std::vector<uint8_t>(whole.begin(), whole.end() - 8), false, {}},
      {"nothing", {}, false, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> data;
    // data stays empty whenever no answer with data is taken.
    EXPECT_EQ(st_take_reply(r.in.data(), r.in.size(), 30, 9, &data), r.done);
    EXPECT_EQ(hex(data), hex(r.data));
  }
}
