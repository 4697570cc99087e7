// The DNS message reader, the mDNS record intake and the record stores.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "data_provider/dns_msg.h"
#include "data_provider/lan_known.h"
#include "data_provider/lan_trust.h"
#include "data_provider/mdns_dp.h"
#include "utils/clock.h"
#include "data_provider/origin.h"
#include "test_util.h"
#include "utils/json.h"

namespace {

// A DNS message built field by field.
struct Msg {
  std::vector<uint8_t> b;
  Msg(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    u16(id), u16(flags), u16(qd), u16(an), u16(ns), u16(ar);
  }
  Msg &u8(uint8_t v) { return b.push_back(v), *this; }
  Msg &u16(uint16_t v) { return u8(v >> 8), u8(v & 0xFF); }
  Msg &u32(uint32_t v) { return u16(v >> 16), u16(v & 0xFFFF); }
  Msg &bytes(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A dotted name as labels, ended by the root label.
  Msg &name(const std::string &n) {
    size_t start = 0;
    while (start < n.size()) {
      size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      u8(static_cast<uint8_t>(dot - start)).bytes(n.substr(start, dot - start));
      start = dot + 1;
    }
    return u8(0);
  }
  Msg &ptr(uint16_t off) { return u16(static_cast<uint16_t>(0xC000 | off)); }
  Msg &question(const std::string &n, uint16_t type, uint16_t cls) {
    return name(n).u16(type).u16(cls);
  }
  // A record whose data is given raw.
  Msg &rr(const std::string &n, uint16_t type, int32_t ttl, const std::string &data) {
    name(n).u16(type).u16(0x8001).u32(static_cast<uint32_t>(ttl));
    return u16(static_cast<uint16_t>(data.size())).bytes(data);
  }
  size_t size() const { return b.size(); }
  const uint8_t *data() const { return b.data(); }
};

std::string wire_name(const std::string &n) {
  Msg m(0, 0, 0, 0);
  m.b.clear();
  m.name(n);
  return std::string(m.b.begin(), m.b.end());
}

std::string srv_data(uint16_t prio, uint16_t weight, uint16_t port, const std::string &target) {
  std::string d;
  for (uint16_t v : {prio, weight, port}) d += static_cast<char>(v >> 8), d += static_cast<char>(v & 0xFF);
  return d + wire_name(target);
}

std::string txt_data(const std::vector<std::string> &strings) {
  std::string d;
  for (const std::string &s : strings) d += static_cast<char>(s.size()), d += s;
  return d;
}

sockaddr_in src4() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  inet_pton(AF_INET, "192.168.1.20", &a.sin_addr);
  return a;
}

void feed(const Msg &m, int mode = DNS_WALK_LISTEN) {
  sockaddr_in a = src4();
  mdns_process_message(m.data(), m.size(), mode, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

std::string dump() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  mdnsdp_dump(f, 0);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

std::string services() {
  JsonPtr j(mdnsdp_services_json(), cJSON_Delete);
  return print(j.get());
}

class MdnsStore : public ::testing::Test {
 protected:
  void SetUp() override { mdnsdp_store_clear(); }
  void TearDown() override { mdnsdp_store_clear(); }
  int count(int which) {
    int c[3];
    mdnsdp_counts(&c[0], &c[1], &c[2]);
    return c[which];
  }
};

const uint8_t kV4[4] = {192, 168, 1, 20};

}  // namespace

// --- Names ---------------------------------------------------------------

TEST(DnsName, PlainAndCompressed) {
  Msg m(0, 0, 0, 0);
  const size_t first = m.size();
  m.name("box.local");
  const size_t second = m.size();
  m.bytes(std::string("\x03www", 4)).ptr(static_cast<uint16_t>(first));
  char out[DNS_NAME_SIZE];
  size_t end = 0;
  ASSERT_EQ(dns_name_read(m.data(), m.size(), first, out, &end), 0);
  EXPECT_STREQ(out, "box.local");
  EXPECT_EQ(end, second);
  ASSERT_EQ(dns_name_read(m.data(), m.size(), second, out, &end), 0);
  EXPECT_STREQ(out, "www.box.local");
  EXPECT_EQ(end, m.size());
  // The root name.
  Msg r(0, 0, 0, 0);
  r.u8(0);
  ASSERT_EQ(dns_name_read(r.data(), r.size(), 12, out, &end), 0);
  EXPECT_STREQ(out, "");
}

TEST(DnsName, RefusedWhole) {
  struct Case {
    const char *what;
    std::string tail;  // bytes after the 12-byte header; the name starts at 12
  };
  std::string long_name;
  for (int i = 0; i < 5; i++) long_name += wire_name(std::string(60, 'a') + ".x").substr(0, 61);
  long_name += std::string(1, '\0');
  std::string many_labels;
  for (int i = 0; i < 66; i++) many_labels += std::string("\x01" "a", 2);
  many_labels += std::string(1, '\0');
  const Case cases[] = {
      {"label past the end", std::string("\x05" "ab", 3)},
      {"no root label", std::string("\x02" "ab", 3)},
      {"pointer to itself", std::string("\xC0\x0C", 2)},
      {"pointer forwards", std::string("\xC0\x0E\x00\x00", 4)},
      {"pointer past the packet", std::string("\xC0\xFF", 2)},
      {"pointer cut", std::string("\xC0", 1)},
      {"reserved label type", std::string("\x41" "a\x00", 3)},
      {"NUL inside a label", std::string("\x03" "a\x00" "b\x00", 5)},
      {"more than 255 characters", long_name},
      {"more than 65 labels", many_labels},
      {"empty", std::string()},
  };
  for (const Case &c : cases) {
    Msg m(0, 0, 0, 0);
    m.bytes(c.tail);
    char out[DNS_NAME_SIZE];
    strcpy(out, "stale");
    EXPECT_EQ(dns_name_read(m.data(), m.size(), 12, out, nullptr), -1) << c.what;
    EXPECT_STREQ(out, "") << c.what;
  }
}

TEST(DnsName, PointerChainLimit) {
  // 17 pointers in a row, each to the one before it: refused; 16 pass.
  for (int chain : {16, 17}) {
    Msg m(0, 0, 0, 0);
    const size_t base = m.size();
    m.name("a.local");
    size_t prev = base;
    for (int i = 0; i < chain; i++) {
      const size_t here = m.size();
      m.ptr(static_cast<uint16_t>(prev));
      prev = here;
    }
    char out[DNS_NAME_SIZE];
    EXPECT_EQ(dns_name_read(m.data(), m.size(), prev, out, nullptr), chain <= 16 ? 0 : -1)
        << chain;
  }
}

TEST(DnsTxt, Strings) {
  const std::string d = txt_data({"model=X", "flag", "=bad", "", "k\x01y=v", "a=b=c"});
  JsonPtr j(dns_txt_parse(reinterpret_cast<const uint8_t *>(d.data()), d.size()), cJSON_Delete);
  EXPECT_EQ(print(j.get()), R"({"model":"X","flag":"","a":"b=c"})");
  // A length byte past the end stops the reading; what came before stays.
  std::string cut = txt_data({"a=1"}) + std::string("\x09" "b=2", 4);
  j.reset(dns_txt_parse(reinterpret_cast<const uint8_t *>(cut.data()), cut.size()));
  EXPECT_EQ(print(j.get()), R"({"a":"1"})");
  // At most 128 strings.
  std::vector<std::string> many(200, "k=v");
  const std::string m = txt_data(many);
  j.reset(dns_txt_parse(reinterpret_cast<const uint8_t *>(m.data()), m.size()));
  EXPECT_EQ(cJSON_GetArraySize(j.get()), DNS_TXT_STRINGS_MAX);
}

TEST(DnsQuery, BuildAndRefuse) {
  uint8_t buf[MDNS_BUF_SIZE];
  const char *names[] = {"_ipp._tcp.local", "_raop._tcp.local."};
  const size_t n = dns_query_build(buf, sizeof buf, names, 2, 0x8001);
  ASSERT_GT(n, 12u);
  EXPECT_EQ(buf[5], 2);
  char out[DNS_NAME_SIZE];
  size_t end = 0;
  ASSERT_EQ(dns_name_read(buf, n, 12, out, &end), 0);
  EXPECT_STREQ(out, "_ipp._tcp.local");
  EXPECT_EQ(buf[end + 1], 12);
  EXPECT_EQ(buf[end + 2], 0x80);
  const char *bad[] = {"a..b"};
  EXPECT_EQ(dns_query_build(buf, sizeof buf, bad, 1, 1), 0u);
  const std::string label64(64, 'x');
  const char *too_long[] = {label64.c_str()};
  EXPECT_EQ(dns_query_build(buf, sizeof buf, too_long, 1, 1), 0u);
  const char *one[] = {"_a._tcp.local"};
  EXPECT_EQ(dns_query_build(buf, 20, one, 1, 1), 0u);
}

// --- Message walk ----------------------------------------------------------

namespace {
void count_rr(const uint8_t *, size_t, const dns_rr &, void *arg) { ++*static_cast<int *>(arg); }
}  // namespace

TEST(DnsWalk, Modes) {
  struct Case {
    uint16_t id, flags;
    int mode;
    int want;
  };
  const Case cases[] = {
      {0, 0x8400, DNS_WALK_DISCOVER, 1}, {5, 0x8400, DNS_WALK_DISCOVER, -1},
      {0, 0x8000, DNS_WALK_DISCOVER, -1}, {5, 0x8000, DNS_WALK_QUERY, 2},
      {5, 0x0000, DNS_WALK_LISTEN, 2},
  };
  for (const Case &c : cases) {
    Msg m(c.id, c.flags, 1, 2);
    m.question(DNS_SD_SERVICES_NAME, DNS_TYPE_PTR, 0x8001);
    m.rr(DNS_SD_SERVICES_NAME, DNS_TYPE_PTR, 120, wire_name("_ipp._tcp.local"));
    m.rr("other._ipp._tcp.local", DNS_TYPE_TXT, 120, txt_data({"a=b"}));
    int n = 0;
    EXPECT_EQ(dns_msg_walk(m.data(), m.size(), c.mode, count_rr, &n), c.want)
        << c.id << " " << c.flags << " " << c.mode;
  }
  // Discover mode refuses a question other than the enumeration PTR.
  Msg q(0, 0x8400, 1, 0);
  q.question("_ipp._tcp.local", DNS_TYPE_PTR, 1);
  EXPECT_EQ(dns_msg_walk(q.data(), q.size(), DNS_WALK_DISCOVER, nullptr, nullptr), -1);
  // A question of another class ends a listened message, while a reply to
  // a service query skips its questions and hands on its records.
  Msg ch(5, 0x8400, 1, 1);
  ch.question("_ipp._tcp.local", DNS_TYPE_PTR, 3);
  ch.rr("_ipp._tcp.local", DNS_TYPE_PTR, 120, wire_name("a._ipp._tcp.local"));
  EXPECT_EQ(dns_msg_walk(ch.data(), ch.size(), DNS_WALK_LISTEN, nullptr, nullptr), -1);
  EXPECT_EQ(dns_msg_walk(ch.data(), ch.size(), DNS_WALK_QUERY, nullptr, nullptr), 1);
  // A record whose data runs past the end ends the walk; the one before
  // it was handed on.
  Msg t(0, 0, 0, 2);
  t.rr("a.local", DNS_TYPE_A, 120, "\x01\x02\x03\x04");
  t.name("b.local").u16(DNS_TYPE_A).u16(1).u32(120).u16(40).bytes("\x01\x02");
  int n = 0;
  EXPECT_EQ(dns_msg_walk(t.data(), t.size(), DNS_WALK_LISTEN, count_rr, &n), 1);
  EXPECT_EQ(n, 1);
  // Counts larger than what the message holds.
  Msg big(0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
  EXPECT_EQ(dns_msg_walk(big.data(), big.size(), DNS_WALK_LISTEN, count_rr, &n), -1);
  // A short header.
  EXPECT_EQ(dns_msg_walk(big.data(), 11, DNS_WALK_LISTEN, count_rr, &n), -1);
}

// --- Record intake -----------------------------------------------------------

TEST_F(MdnsStore, IntakeOfEveryType) {
  Msg m(0, 0x8400, 0, 5);
  m.rr("Office Printer._ipp._tcp.local", DNS_TYPE_SRV, 120, srv_data(0, 0, 631, "printer.local"));
  m.rr("Office Printer._ipp._tcp.local", DNS_TYPE_TXT, 120, txt_data({"ty=Brother HL", "usb_MDL=HL"}));
  m.rr("printer.local", DNS_TYPE_A, 120, "\xC0\xA8\x01\x14");
  m.rr("printer.local", DNS_TYPE_AAAA, 120,
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x14", 16));
  m.rr("_ipp._tcp.local", DNS_TYPE_PTR, 120, wire_name("Office Printer._ipp._tcp.local"));
  feed(m);
  EXPECT_EQ(count(0), 1);
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(count(2), 1);
  EXPECT_EQ(services(),
            R"({"192.168.1.20":[{"instance":"Office Printer","service":"_ipp._tcp","ttl":120,)"
            R"("port":631,"priority":0,"weight":0,"target":"printer.local","txt_record":)"
            R"({"ty":"Brother HL","usb_MDL":"HL"}}],"2001:db8::14":[{"instance":"Office Printer",)"
            R"("service":"_ipp._tcp","ttl":120,"port":631,"priority":0,"weight":0,)"
            R"("target":"printer.local","txt_record":{"ty":"Brother HL","usb_MDL":"HL"}}]})");
}

TEST_F(MdnsStore, AddressOfWrongLengthIsDropped) {
  Msg m(0, 0, 0, 3);
  m.rr("six.local", DNS_TYPE_A, 120, "\x01\x02\x03\x04\x05\x06");
  m.rr("short.local", DNS_TYPE_AAAA, 120, "\x01\x02\x03\x04");
  m.rr("good.local", DNS_TYPE_A, 120, std::string("\x0A\x00\x00\x01", 4));
  feed(m);
  EXPECT_EQ(count(1), 1);
  const std::string d = dump();
  EXPECT_EQ(d.find("0.0.0.0"), std::string::npos) << d;
  EXPECT_EQ(d.find("six.local"), std::string::npos) << d;
  EXPECT_EQ(d.find("short.local"), std::string::npos) << d;
  EXPECT_NE(d.find("10.0.0.1"), std::string::npos) << d;
}

TEST_F(MdnsStore, NamesThatAreNotStored) {
  Msg m(0, 0, 0, 5);
  m.rr("20.1.168.192.in-addr.arpa", DNS_TYPE_PTR, 120, wire_name("box.local"));
  m.rr("wpad.local", DNS_TYPE_A, 120, "\x01\x02\x03\x04");
  m.rr("box", DNS_TYPE_A, 120, "\x01\x02\x03\x04");
  // A PTR whose target points past the packet, and an SRV with short data.
  m.name("_x._tcp.local").u16(DNS_TYPE_PTR).u16(1).u32(120).u16(2).ptr(0x3FF);
  m.rr("a._x._tcp.local", DNS_TYPE_SRV, 120, std::string("\x00\x00\x00\x00\x02\x77\x01", 7));
  feed(m);
  EXPECT_EQ(count(0) + count(1) + count(2), 0) << dump();
}

TEST_F(MdnsStore, SourceMustBeAnAddress) {
  Msg m(0, 0, 0, 1);
  m.rr("a.local", DNS_TYPE_A, 120, "\x01\x02\x03\x04");
  sockaddr other{};
  other.sa_family = AF_UNIX;
  mdns_process_message(m.data(), m.size(), DNS_WALK_LISTEN, &other, sizeof other);
  EXPECT_EQ(count(1), 0);
}

// --- Stores ------------------------------------------------------------------

TEST(MdnsSplit, Table) {
  struct Case {
    const char *name;
    int result;
    const char *instance, *service;
  };
  const Case cases[] = {
      {"Office Printer._ipp._tcp.local", 0, "Office Printer", "_ipp._tcp"},
      {"_ipp._tcp.local", 0, "", "_ipp._tcp"},
      {"box.local", 0, "box", ""},
      {"box.local.", 0, "box", ""},
      {"a.b.local", 0, "a.b", ""},
      {"x._sub._ipp._tcp.local", 0, "x", "_sub._ipp._tcp"},
      {"box", -1, "", ""},
      {".box.local", -1, "", ""},
      {"box.", -1, "", ""},
      {"a..local", -1, "", ""},
      {"", -1, "", ""},
  };
  for (const Case &c : cases) {
    mdns_part i{}, s{};
    EXPECT_EQ(_mdns_split_name(c.name, &i, &s), c.result) << c.name;
    EXPECT_EQ(std::string(c.name).substr(i.start, i.len), c.instance) << c.name;
    EXPECT_EQ(std::string(c.name).substr(s.start, s.len), c.service) << c.name;
  }
}

TEST_F(MdnsStore, SrvRefreshKeepsWeightAndPriority) {
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 80, 5, 1, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 80, 9, 9, 4500), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 81, 0, 0, 120), 0);
  const std::string d = dump();
  EXPECT_NE(d.find(R"({"target":"h.local","port":80,"weight":5,"priority":1,"ttl":4500)"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find(R"("port":81)"), std::string::npos) << d;
  EXPECT_EQ(mdnsdp_dn_srv_add("", "h.local", 80, 0, 0, 1), -1);
  EXPECT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "", 80, 0, 0, 1), -1);
  EXPECT_EQ(mdnsdp_dn_srv_add("nodot", "h.local", 80, 0, 0, 1), -1);
}

TEST_F(MdnsStore, TxtMergeAndTxtOnlyInstanceGoes) {
  JsonPtr t1 = parse(R"({"Model":"A","x":"1"})");
  JsonPtr t2 = parse(R"({"model":"B","":"skip","y":"2"})");
  ASSERT_EQ(mdnsdp_dn_txt_add("tv._raop._tcp.local", t1.get()), 0);
  ASSERT_EQ(mdnsdp_dn_txt_add("tv._raop._tcp.local", t2.get()), 0);
  const std::string d = dump();
  EXPECT_NE(d.find(R"("txt_record":{"model":"B","x":"1","y":"2"})"), std::string::npos) << d;
  EXPECT_EQ(count(0), 1);
  mdnsdp_clean_at(clock_mono_s());
  EXPECT_EQ(count(0), 0);
}

TEST_F(MdnsStore, ExpiryIsAfterTtlNotAt) {
  const int64_t t = clock_mono_s();
  ASSERT_EQ(mdnsdp_target_add("h.local", AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 80, 0, 0, 120), 0);
  ASSERT_EQ(mdnsdp_ptr_add("_http._tcp.local", "a._http._tcp.local", 120), 0);
  mdnsdp_clean_at(t + 119);
  EXPECT_EQ(count(0) + count(1) + count(2), 3);
  // The seconds the adds took may have moved "now" on by one.
  mdnsdp_clean_at(t + 121 + 2);
  EXPECT_EQ(count(0) + count(1) + count(2), 0);
}

// No record holds its place longer than the cap after it was last heard,
// whatever its TTL (the largest the wire carries, or a negative one given
// by a caller); the TTL is reported as received.
TEST_F(MdnsStore, HoldIsCappedWhateverTheTtl) {
  for (int32_t ttl : {-5, 4500, INT32_MAX}) {
    SCOPED_TRACE(ttl);
    mdnsdp_store_clear();
    const int64_t t = clock_mono_s();
    ASSERT_EQ(mdnsdp_target_add("h.local", AF_INET, kV4, ttl), 0);
    ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 80, 0, 0, ttl), 0);
    ASSERT_EQ(mdnsdp_ptr_add("_http._tcp.local", "a._http._tcp.local", ttl), 0);
    JsonPtr srv(mdnsdp_dn_srv_get("a._http._tcp.local", "h.local", 80), cJSON_Delete);
    EXPECT_EQ(cJSON_GetObjectItem(srv.get(), "ttl")->valueint, ttl);
    mdnsdp_clean_at(t + MDNS_HOLD_MAX_S - 5);
    EXPECT_EQ(count(0) + count(1) + count(2), 3);
    mdnsdp_clean_at(t + MDNS_HOLD_MAX_S + 5);
    EXPECT_EQ(count(0) + count(1) + count(2), 0);
  }
}

// A record with TTL 0 says goodbye: it goes at the next clean pass instead
// of staying for ever.
TEST_F(MdnsStore, GoodbyeGoesAtNextClean) {
  const int64_t t = clock_mono_s();
  Msg m(0, 0x8400, 0, 4);
  m.rr("tv._raop._tcp.local", DNS_TYPE_SRV, 120, srv_data(0, 0, 7000, "tv.local"));
  m.rr("tv.local", DNS_TYPE_A, 120, "\xC0\xA8\x01\x14");
  m.rr("tv.local", DNS_TYPE_AAAA, 120, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x14", 16));
  m.rr("_raop._tcp.local", DNS_TYPE_PTR, 120, wire_name("tv._raop._tcp.local"));
  feed(m);
  Msg bye(0, 0x8400, 0, 3);
  bye.rr("tv._raop._tcp.local", DNS_TYPE_SRV, 0, srv_data(0, 0, 7000, "tv.local"));
  bye.rr("tv.local", DNS_TYPE_A, 0, "\xC0\xA8\x01\x14");
  bye.rr("_raop._tcp.local", DNS_TYPE_PTR, 0, wire_name("tv._raop._tcp.local"));
  feed(bye);
  EXPECT_EQ(count(0) + count(1) + count(2), 3);  // kept until the clean pass
  mdnsdp_clean_at(t);
  EXPECT_EQ(count(0), 0);
  EXPECT_EQ(count(2), 0);
  // The host keeps its IPv6 address, which said no goodbye.
  EXPECT_EQ(count(1), 1);
  const std::string d = dump();
  EXPECT_NE(d.find("2001:db8::14"), std::string::npos) << d;
  EXPECT_EQ(d.find("192.168.1.20"), std::string::npos) << d;
}

TEST_F(MdnsStore, HostKeepsBothFamilies) {
  const int64_t t = clock_mono_s();
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  ASSERT_EQ(mdnsdp_target_add("box.local", AF_INET, kV4, 10), 0);
  ASSERT_EQ(mdnsdp_target_add("box.local", AF_INET6, v6, 4500), 0);
  EXPECT_EQ(count(1), 1);
  mdnsdp_clean_at(t + 20);
  EXPECT_EQ(count(1), 1);
  const std::string d = dump();
  EXPECT_NE(d.find(R"({"name":"box.local","ip6":"2001:db8::1")"), std::string::npos) << d;
  EXPECT_EQ(mdnsdp_target_add("box.local", 7, kV4, 10), -1);
  EXPECT_EQ(mdnsdp_target_add("", AF_INET, kV4, 10), -1);
  EXPECT_EQ(mdnsdp_target_add("box.local", AF_INET, nullptr, 10), -1);
}

TEST_F(MdnsStore, PtrSets) {
  EXPECT_EQ(mdnsdp_ptr_add(DNS_SD_SERVICES_NAME, "_ipp._tcp.local", 4500), 0);
  EXPECT_EQ(mdnsdp_ptr_add("_ipp._tcp.local", "_ipp._tcp.local", 4500), 0);
  EXPECT_EQ(mdnsdp_ptr_add("_ipp._tcp.local", "nodot", 4500), -1);
  EXPECT_EQ(count(2), 1);
  JsonPtr set(mdnsdp_ptr_get(DNS_SD_SERVICES_NAME), cJSON_Delete);
  const std::string text = print(set.get());
  EXPECT_NE(text.find(R"({"name":"_services._dns-sd._udp.local","instances":[{"name":"_ipp._tcp.local",)"
                      R"("service":"_ipp._tcp","ttl":4500,"last_received":)"),
            std::string::npos)
      << text;
  EXPECT_EQ(mdnsdp_ptr_get("_none._tcp.local"), nullptr);
  EXPECT_EQ(mdnsdp_ptr_get(""), nullptr);
}

TEST_F(MdnsStore, SharedAddressOneMember) {
  ASSERT_EQ(mdnsdp_target_add("one.local", AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_target_add("two.local", AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "one.local", 80, 0, 0, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("b._ipp._tcp.local", "two.local", 631, 0, 0, 120), 0);
  JsonPtr s(mdnsdp_services_json(), cJSON_Delete);
  ASSERT_EQ(cJSON_GetArraySize(s.get()), 1);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(s.get(), "192.168.1.20")), 2);
  // An address no SRV entry points at gets an empty array.
  mdnsdp_store_clear();
  ASSERT_EQ(mdnsdp_target_add("lone.local", AF_INET, kV4, 120), 0);
  EXPECT_EQ(services(), R"({"192.168.1.20":[]})");
}

TEST_F(MdnsStore, LongNamesCutAndCaseMatters) {
  const std::string long_name = std::string(300, 'x') + ".local";
  ASSERT_EQ(mdnsdp_target_add(long_name.c_str(), AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_target_add(long_name.c_str(), AF_INET, kV4, 120), 0);
  EXPECT_EQ(count(1), 1);
  ASSERT_EQ(mdnsdp_target_add("Box.local", AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_target_add("box.local", AF_INET, kV4, 120), 0);
  EXPECT_EQ(count(1), 3);
}

// --- Bound ---------------------------------------------------------------------

namespace {

class MdnsBound : public MdnsStore {
 protected:
  void SetUp() override {
    MdnsStore::SetUp();
    mdnsdp_set_max_rows(8);  // a share of 2 rows per origin
  }
  void TearDown() override {
    mdnsdp_set_max_rows(0);
    MdnsStore::TearDown();
  }
  static bool has_host(const char *name) {
    JsonPtr t(mdnsdp_target_get(name), cJSON_Delete);
    return t != nullptr;
  }
};

std::string host_name(int i) { return "h" + std::to_string(i) + ".local"; }

}  // namespace

TEST_F(MdnsBound, ShareOfOneOriginSoonestExpiringOut) {
  EXPECT_EQ(mdnsdp_max_rows(), 8);
  ASSERT_EQ(mdnsdp_target_add("keep.local", AF_INET, kV4, 4500, "10.0.0.2"), 0);
  ASSERT_EQ(mdnsdp_target_add("h1.local", AF_INET, kV4, 100, "10.0.0.1"), 0);
  ASSERT_EQ(mdnsdp_target_add("h2.local", AF_INET, kV4, 50, "10.0.0.1"), 0);
  // A third row of the origin: its soonest-expiring one gives way.
  ASSERT_EQ(mdnsdp_target_add("h3.local", AF_INET, kV4, 200, "10.0.0.1"), 0);
  EXPECT_EQ(mdnsdp_rows("10.0.0.1"), 2);
  EXPECT_TRUE(has_host("h1.local") && has_host("h3.local"));
  EXPECT_FALSE(has_host("h2.local"));
  // A new row expiring sooner than any of the origin's is refused.
  EXPECT_EQ(mdnsdp_target_add("h4.local", AF_INET, kV4, 10, "10.0.0.1"), -1);
  EXPECT_FALSE(has_host("h4.local"));
  // A refresh is no new row: nothing gives way, and h1 now expires last.
  ASSERT_EQ(mdnsdp_target_add("h1.local", AF_INET, kV4, 300, "10.0.0.1"), 0);
  ASSERT_EQ(mdnsdp_target_add("h5.local", AF_INET, kV4, 250, "10.0.0.1"), 0);
  EXPECT_TRUE(has_host("h1.local") && has_host("h5.local"));
  EXPECT_FALSE(has_host("h3.local"));
  // Of two rows expiring together the older goes; the other origin's row
  // was never touched.
  ASSERT_EQ(mdnsdp_target_add("h6.local", AF_INET, kV4, 250, "10.0.0.1"), 0);
  EXPECT_TRUE(has_host("h1.local") && has_host("h6.local") && has_host("keep.local"));
  EXPECT_EQ(mdnsdp_rows(nullptr), 3);
  // A negative TTL never expires, a goodbye expires at once.
  ASSERT_EQ(mdnsdp_target_add("bye.local", AF_INET, kV4, 0, "10.0.0.3"), 0);
  ASSERT_EQ(mdnsdp_target_add("ever.local", AF_INET, kV4, -1, "10.0.0.3"), 0);
  ASSERT_EQ(mdnsdp_target_add("late.local", AF_INET, kV4, 1, "10.0.0.3"), 0);
  EXPECT_TRUE(has_host("ever.local") && has_host("late.local"));
  EXPECT_FALSE(has_host("bye.local"));
}

TEST_F(MdnsBound, AllRowsBoundSoonestOfAllOut) {
  // Four origins with two rows each fill the 8 rows.
  for (int o = 0; o < 4; o++)
    for (int i = 0; i < 2; i++) {
      const std::string origin = "10.0.1." + std::to_string(o);
      ASSERT_EQ(mdnsdp_target_add(host_name(o * 2 + i).c_str(), AF_INET, kV4,
                                  1000 - (o * 2 + i) * 10, origin.c_str()),
                0);
    }
  EXPECT_EQ(mdnsdp_rows(nullptr), 8);
  // A fifth origin's row takes the place of the soonest-expiring row of all
  // (h7, TTL 930).
  ASSERT_EQ(mdnsdp_target_add("new.local", AF_INET, kV4, 2000, "10.0.1.9"), 0);
  EXPECT_EQ(mdnsdp_rows(nullptr), 8);
  EXPECT_FALSE(has_host("h7.local"));
  EXPECT_TRUE(has_host("h6.local") && has_host("new.local"));
  EXPECT_EQ(mdnsdp_rows("10.0.1.3"), 1);
  // Lowering the bound drops the soonest-expiring rows at once, of each
  // origin over its new share of 1 first, then of all; 0 restores the
  // built-in bound.
  mdnsdp_set_max_rows(4);
  EXPECT_EQ(mdnsdp_rows(nullptr), 4);
  EXPECT_TRUE(has_host("h0.local") && has_host("h2.local") && has_host("h4.local") &&
              has_host("new.local"));
  mdnsdp_set_max_rows(0);
  EXPECT_EQ(mdnsdp_max_rows(), MDNS_MAX_ROWS_DEFAULT);
}

// A few origins filling the stores with rows that never expire, or expire
// late, cannot keep anyone else out: a full store gives up a row of the
// origin holding the most, and a row from an origin below its share is
// never refused for the store being full.
TEST_F(MdnsBound, FewOriginsCannotLockTheStoreOut) {
  const int32_t ttls[4] = {-1, -1, INT32_MAX, INT32_MAX};
  for (int o = 0; o < 4; o++)
    for (int i = 0; i < 2; i++) {
      const std::string origin = "10.0.2." + std::to_string(o);
      ASSERT_EQ(mdnsdp_target_add(host_name(o * 2 + i).c_str(), AF_INET, kV4, ttls[o],
                                  origin.c_str()),
                0);
    }
  EXPECT_EQ(mdnsdp_rows(nullptr), 8);
  for (int k = 0; k < 4; k++) {
    const std::string honest = "tv" + std::to_string(k) + ".local";
    const std::string origin = "10.0.2." + std::to_string(10 + k);
    ASSERT_EQ(mdnsdp_target_add(honest.c_str(), AF_INET, kV4, 120, origin.c_str()), 0) << k;
    EXPECT_TRUE(has_host(honest.c_str())) << k;
    EXPECT_EQ(mdnsdp_rows(nullptr), 8);
  }
  // Each flooding origin gave up one row, its older one.
  for (int o = 0; o < 4; o++)
    EXPECT_EQ(mdnsdp_rows(("10.0.2." + std::to_string(o)).c_str()), 1) << o;
  EXPECT_TRUE(has_host("h1.local") && has_host("h3.local") && has_host("h5.local") &&
              has_host("h7.local"));
}

// The origin holding the most rows gives way, not the soonest-expiring row
// of another origin.
TEST_F(MdnsBound, OriginHoldingMostGivesWay) {
  ASSERT_EQ(mdnsdp_target_add("a1.local", AF_INET, kV4, -1, "10.0.3.1"), 0);
  ASSERT_EQ(mdnsdp_target_add("a2.local", AF_INET, kV4, -1, "10.0.3.1"), 0);
  for (int i = 0; i < 6; i++) {
    const std::string origin = "10.0.3." + std::to_string(10 + i);
    ASSERT_EQ(mdnsdp_target_add(host_name(i).c_str(), AF_INET, kV4, 10 + i, origin.c_str()), 0);
  }
  ASSERT_EQ(mdnsdp_target_add("new.local", AF_INET, kV4, 50, "10.0.3.99"), 0);
  EXPECT_EQ(mdnsdp_rows(nullptr), 8);
  EXPECT_EQ(mdnsdp_rows("10.0.3.1"), 1);
  EXPECT_TRUE(has_host("h0.local") && has_host("new.local"));
}

// A record an unleased host named first is a leased device's to take over
// when it announces it and owns the name: the host it names is the one its
// DHCP lease gave, or the holder is its own MAC counted from another
// address. A goodbye or a TTL of 1 is no announcement; a leased holder, an
// unleased sender, and a leased sender whose lease gave another name or
// none leave the first holder its copy and keep one of their own beside it.
// For a TXT and an instance's PTR, the name is that of an SRV record of the
// instance the sender holds. A host record (kind 0) is taken only from the
// sender's own MAC counted from another address: a name proves no address,
// and a device of a fixed address may go by the leased one's name.
TEST_F(MdnsStore, LeasedSenderTakesOverRecordsItOwnsTheNameOf) {
  JsonPtr txt = parse(R"({"ty":"Office"})");
  const char kSender[] = "02:4e:00:00:00:01";
  lan_known_reset();
  lan_known_lease(kSender, "10.77.0.1");
  const auto add = [&](int kind, const char *origin, int32_t ttl, bool known) {
    switch (kind) {
      case 0: return mdnsdp_target_add("printer.local", AF_INET, kV4, ttl, origin, known);
      case 1:
        return mdnsdp_dn_srv_add("p._ipp._tcp.local", "printer.local", 631, 0, 0, ttl, origin,
                                 known);
      case 2: return mdnsdp_dn_txt_add("p._ipp._tcp.local", txt.get(), ttl, origin, known);
      default: return mdnsdp_ptr_add("_ipp._tcp.local", "p._ipp._tcp.local", ttl, origin, known);
    }
  };
  const std::string self_elsewhere = std::string(kSender) + " as 10.77.0.9";
  const struct {
    const char *holder;
    bool holder_known, sender_known;
    const char *lease_name;
    int32_t ttl;
    bool taken;
  } cases[] = {
      {"02:4e:00:00:00:02", false, true, "printer", 120, true},
      {"02:4e:00:00:00:02", false, true, "Printer", -1, true},
      {"02:4e:00:00:00:02", false, true, "printer", 0, false},
      {"02:4e:00:00:00:02", false, true, "printer", 1, false},
      {"02:4e:00:00:00:02", true, true, "printer", 120, false},
      {"02:4e:00:00:00:02", false, false, "printer", 120, false},
      {"02:4e:00:00:00:02", false, true, "laptop", 120, false},
      {"02:4e:00:00:00:02", false, true, nullptr, 120, false},
      {self_elsewhere.c_str(), false, true, nullptr, 120, true},
      {self_elsewhere.c_str(), false, true, "printer", -1, true},
      {"02:4e:00:00:00:01x as 10.77.0.9", false, true, nullptr, 120, false},
      {"02:4e:00:00:00:02 as 10.77.0.9", false, true, "laptop", 120, false},
  };
  for (int kind = 0; kind < 4; kind++) {
    for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "kind " << kind << " holder " << c.holder << " known " << c.holder_known
                   << " sender known " << c.sender_known << " lease name "
                   << (c.lease_name ? c.lease_name : "(none)") << " ttl " << c.ttl);
      mdnsdp_store_clear();
      lan_known_name(kSender, c.lease_name);
      const bool taken = c.taken && (kind != 0 || strncmp(c.holder, kSender, 17) == 0);
      // The sender holds an SRV record of the instance naming its host.
      const int base = kind >= 2 ? 1 : 0;
      if (base != 0) {
        ASSERT_EQ(mdnsdp_dn_srv_add("p._ipp._tcp.local", "printer.local", 9, 0, 0, 4500,
                                    kSender, c.sender_known),
                  0);
      }
      ASSERT_EQ(add(kind, c.holder, 4500, c.holder_known), 0);
      // Not taken, the record is the sender's own copy beside the
      // holder's, unless it is a goodbye or TTL 1 (refused: nothing of the
      // sender's to shorten).
      const bool stored = taken || (c.ttl != 0 && c.ttl != 1);
      EXPECT_EQ(add(kind, kSender, c.ttl, c.sender_known), stored ? 0 : -1);
      EXPECT_EQ(mdnsdp_rows(c.holder), taken ? 0 : 1);
      EXPECT_EQ(mdnsdp_rows(kSender), base + (stored ? 1 : 0));
      // The first holder's announcements after it are its own copy again,
      // and take nothing of the sender's.
      EXPECT_EQ(add(kind, c.holder, 4500, c.holder_known), 0);
      EXPECT_EQ(mdnsdp_rows(c.holder), 1);
      EXPECT_EQ(mdnsdp_rows(kSender), base + (stored ? 1 : 0));
    }
  }
  lan_known_reset();
}

// A TTL read from the network is unsigned; one with the top bit set counts
// as 0 (a goodbye), never as a row that does not expire.
TEST_F(MdnsStore, WireTtlIsUnsigned) {
  const int64_t t = clock_mono_s();
  const struct {
    const char *name;
    uint32_t ttl;
    int stored;
    bool kept;
  } cases[] = {
      {"max.local", 0x7FFFFFFFu, INT32_MAX, true},
      {"top.local", 0x80000000u, 0, false},
      {"all.local", 0xFFFFFFFFu, 0, false},
      {"some.local", 120, 120, true},
  };
  for (const auto &c : cases) {
    Msg m(0, 0x8400, 0, 1);
    m.name(c.name).u16(DNS_TYPE_A).u16(1).u32(c.ttl).u16(4).bytes("\xC0\xA8\x01\x14");
    feed(m);
    JsonPtr h(mdnsdp_target_get(c.name), cJSON_Delete);
    ASSERT_NE(h, nullptr) << c.name;
    const cJSON *ttl = cJSON_GetObjectItemCaseSensitive(h.get(), "v4_ttl");
    ASSERT_TRUE(cJSON_IsNumber(ttl)) << c.name;
    EXPECT_EQ(ttl->valuedouble, c.stored) << c.name;
  }
  mdnsdp_clean_at(t + 2);
  for (const auto &c : cases) {
    JsonPtr h(mdnsdp_target_get(c.name), cJSON_Delete);
    EXPECT_EQ(h != nullptr, c.kept) << c.name;
  }
}

// Every kind of record is a row: an SRV entry, a TXT object, a host, a PTR
// target. What gives way goes as a unit: an instance's SRV entries and TXT
// object with the PTR targets naming it and the hosts only it names; a row
// of no service alone.
TEST_F(MdnsBound, EveryKindIsARowAndServicesGoWhole) {
  JsonPtr txt = parse(R"({"md":"X"})");
  const char *o = "10.0.0.1";
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 80, 0, 0, 10, o), 0);
  ASSERT_EQ(mdnsdp_dn_txt_add("a._http._tcp.local", txt.get(), 20, o), 0);
  EXPECT_EQ(mdnsdp_rows(o), 2);
  // The SRV entry (TTL 10) gives way, and its instance's TXT object with it.
  ASSERT_EQ(mdnsdp_ptr_add("_http._tcp.local", "a._http._tcp.local", 30, o), 0);
  EXPECT_EQ(count(0), 0);
  EXPECT_EQ(mdnsdp_rows(o), 1);
  ASSERT_EQ(mdnsdp_target_add("h.local", AF_INET, kV4, 40, o), 0);
  // The PTR target next, naming no instance: it goes alone, its set with it.
  ASSERT_EQ(mdnsdp_dn_srv_add("b._http._tcp.local", "h.local", 80, 0, 0, 50, o), 0);
  EXPECT_EQ(count(2), 0);
  EXPECT_EQ(count(0), 1);
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(mdnsdp_rows(o), 2);
  // A refreshed SRV entry and a host's second address from the full origin
  // are no new rows: nothing gives way.
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(mdnsdp_dn_srv_add("b._http._tcp.local", "h.local", 80, 0, 0, 60, o), 0);
  ASSERT_EQ(mdnsdp_target_add("h.local", AF_INET6, v6, 70, o), 0);
  EXPECT_EQ(mdnsdp_rows(o), 2);
  EXPECT_EQ(count(0) + count(1), 2);
  // b's SRV entry (soonest) gives way, and the host only b names with it.
  ASSERT_EQ(mdnsdp_ptr_add("_ipp._tcp.local", "c._ipp._tcp.local", 80, o), 0);
  EXPECT_EQ(count(0) + count(1), 0);
  EXPECT_EQ(mdnsdp_rows(o), 1);
}

namespace {

// A sender's address as a socket address.
sockaddr_storage addr_of(const std::string &text) {
  sockaddr_storage ss{};
  auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(5353);
  } else if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(5353);
  }
  return ss;
}

void feed_from(const Msg &m, const std::string &addr) {
  sockaddr_storage ss = addr_of(addr);
  mdns_process_message(m.data(), m.size(), DNS_WALK_LISTEN, reinterpret_cast<sockaddr *>(&ss),
                       sizeof ss);
}

// The pair of an address and a MAC, as the packet socket learns it from a
// received frame.
void learn(const std::string &addr, const uint8_t mac[6]) {
  sockaddr_storage ss = addr_of(addr);
  origin_learn_from(reinterpret_cast<sockaddr *>(&ss), mac);
}

std::string mac_text(const uint8_t m[6]) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// The printer's announcement: two services with their SRV and TXT records,
// the type enumeration and its host's addresses, nine rows.
Msg printer_announcement() {
  Msg m(0, 0x8400, 0, 9);
  for (const char *svc : {"_ipp._tcp", "_http._tcp"}) {
    const std::string type = std::string(svc) + ".local";
    const std::string inst = "Office Printer." + type;
    m.rr(DNS_SD_SERVICES_NAME, DNS_TYPE_PTR, 4500, wire_name(type));
    m.rr(type, DNS_TYPE_PTR, 4500, wire_name(inst));
    m.rr(inst, DNS_TYPE_SRV, 120, srv_data(0, 0, 631, "printer.local"));
    m.rr(inst, DNS_TYPE_TXT, 4500, txt_data({"ty=Office"}));
  }
  m.rr("printer.local", DNS_TYPE_A, 120, std::string("\x0A\x4D\x01\x14", 4));
  return m;
}

// One flooding address's announcement: a service of its own (two rows).
Msg flood_announcement(int i) {
  Msg m(0, 0x8400, 0, 2);
  const std::string inst = "f" + std::to_string(i) + "._http._tcp.local";
  m.rr("_http._tcp.local", DNS_TYPE_PTR, 4500, wire_name(inst));
  m.rr(inst, DNS_TYPE_SRV, 4500, srv_data(0, 0, 80, "flood.local"));
  return m;
}

const uint8_t kPrinterMac[6] = {0x02, 0x4e, 0, 0, 0, 0x20};

class MdnsOrigin : public MdnsStore {
 protected:
  void SetUp() override {
    MdnsStore::SetUp();
    origin_use_packet_socket(false);
    origin_reset();
  }
  void TearDown() override {
    origin_reset();
    origin_use_packet_socket(true);
    MdnsStore::TearDown();
  }
  // The printer's services as the handler lists them.
  static int printer_services() {
    JsonPtr all(mdnsdp_services_json(), cJSON_Delete);
    return cJSON_GetArraySize(cJSON_GetObjectItem(all.get(), "10.77.1.20"));
  }
};

}  // namespace

// Records read from the network take the share of their sending device: the
// addresses of one MAC (IPv4, IPv6 global and link-local) count once, and
// the senders of no known MAC count together.
TEST_F(MdnsOrigin, IntakeBySendingDevice) {
  mdnsdp_set_max_rows(40);  // 10 rows per origin
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x07};
  const std::vector<std::string> addrs = {"192.168.1.20", "2001:db8::7", "fe80::7"};
  for (const std::string &a : addrs) learn(a, mac);
  for (int i = 0; i < 30; i++) feed_from(flood_announcement(i), addrs[i % 3]);
  EXPECT_EQ(mdnsdp_rows(mac_text(mac).c_str()), 10);
  for (int i = 30; i < 60; i++) feed_from(flood_announcement(i), "10.9.0." + std::to_string(i));
  EXPECT_EQ(mdnsdp_rows(ORIGIN_UNKNOWN), 10);
  EXPECT_EQ(mdnsdp_rows(nullptr), 20);
  mdnsdp_set_max_rows(0);
}

// One device sending from 1,100 IPv6 and 64 IPv4 addresses, each announcing
// a service of its own, against a printer announcing again and again: the
// printer keeps every row, whether the flooding addresses are known by
// their MAC or by none; the flood stays within its share.
TEST_F(MdnsOrigin, DeviceOfManyAddressesLeavesOthersTheirRows) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "flood of a known MAC" : "flood of no known MAC");
    mdnsdp_store_clear();
    origin_reset();
    const uint8_t flooder[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
    learn("10.77.1.20", kPrinterMac);
    learn("fe80::20", kPrinterMac);
    std::vector<std::string> addrs;
    for (int i = 0; i < 1100; i++) {
      char a[64];
      snprintf(a, sizeof a, "2001:db8:77::%x:%x", i / 256 + 1, i % 256 + 1);
      addrs.push_back(a);
    }
    for (int i = 0; i < 64; i++) addrs.push_back("10.77.2." + std::to_string(i + 1));
    if (known)
      for (const std::string &a : addrs) learn(a, flooder);
    feed_from(printer_announcement(), "10.77.1.20");
    for (size_t i = 0; i < addrs.size(); i++) {
      feed_from(flood_announcement(static_cast<int>(i)), addrs[i]);
      if (i % 100 == 0) feed_from(printer_announcement(), i % 200 ? "fe80::20" : "10.77.1.20");
    }
    EXPECT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 9);
    EXPECT_EQ(printer_services(), 2);
    EXPECT_EQ(mdnsdp_rows(known ? mac_text(flooder).c_str() : ORIGIN_UNKNOWN),
              MDNS_MAX_ROWS_DEFAULT / MDNS_HOST_SHARE_DIV);
    EXPECT_LE(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
  }
}

// A sender of 1,000 MACs, one address each, fills the stores: the printer
// that was there keeps its rows (no origin holding few gives way), the
// stores stay within their bound, and new rows are refused until the
// flood's expire.
TEST_F(MdnsOrigin, SenderOfManyMacsLeavesOthersTheirRows) {
  learn("10.77.1.20", kPrinterMac);
  feed_from(printer_announcement(), "10.77.1.20");
  for (int i = 0; i < 1000; i++) {
    const uint8_t mac[6] = {0x02, 0x66, 0, 0, static_cast<uint8_t>(i >> 8),
                            static_cast<uint8_t>(i)};
    const std::string a = "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    learn(a, mac);
    feed_from(flood_announcement(i), a);
    if (i % 100 == 0) feed_from(printer_announcement(), "10.77.1.20");
  }
  EXPECT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 9);
  EXPECT_EQ(printer_services(), 2);
  EXPECT_EQ(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
}

namespace {

// A device of many services: per service its enumeration entry, PTR
// target, SRV entry and TXT object, and its host's address (4 x n + 1
// rows).
Msg device_announcement(const std::string &who, const std::string &addr, int services,
                        int32_t ttl = 4500) {
  Msg m(0, 0x8400, 0, static_cast<uint16_t>(4 * services + 1));
  in_addr a{};
  inet_pton(AF_INET, addr.c_str(), &a);
  const std::string host = who + ".local";
  for (int i = 0; i < services; i++) {
    const std::string type = "_" + who + std::to_string(i) + "._tcp.local";
    const std::string inst = who + "." + type;
    m.rr(DNS_SD_SERVICES_NAME, DNS_TYPE_PTR, ttl, wire_name(type));
    m.rr(type, DNS_TYPE_PTR, ttl, wire_name(inst));
    m.rr(inst, DNS_TYPE_SRV, ttl < 120 ? ttl : 120, srv_data(0, 0, 80, host));
    m.rr(inst, DNS_TYPE_TXT, ttl, txt_data({"ty=" + who}));
  }
  m.rr(host, DNS_TYPE_A, ttl < 120 ? ttl : 120, std::string(reinterpret_cast<char *>(&a), 4));
  return m;
}

// A flooding MAC's announcement: one service and a host, five rows.
Msg mac_flood_announcement(int i, const std::string &addr, int32_t ttl) {
  Msg m(0, 0x8400, 0, 5);
  in_addr a{};
  inet_pton(AF_INET, addr.c_str(), &a);
  const std::string inst = "m" + std::to_string(i) + "._http._tcp.local";
  const std::string host = "m" + std::to_string(i) + ".local";
  m.rr(DNS_SD_SERVICES_NAME, DNS_TYPE_PTR, ttl, wire_name("_http._tcp.local"));
  m.rr("_http._tcp.local", DNS_TYPE_PTR, ttl, wire_name(inst));
  m.rr(inst, DNS_TYPE_SRV, ttl, srv_data(0, 0, 80, host));
  m.rr(inst, DNS_TYPE_TXT, ttl, txt_data({"x=y"}));
  m.rr(host, DNS_TYPE_A, ttl, std::string(reinterpret_cast<char *>(&a), 4));
  return m;
}

// How the services of a device stand: whole (SRV entry, TXT object, PTR
// target and the host's address all there) and broken ones.
struct service_state {
  int whole = 0;
  int broken = 0;
};

service_state services_of(const std::string &who, int services) {
  service_state st;
  JsonPtr host(mdnsdp_target_get((who + ".local").c_str()), cJSON_Delete);
  for (int i = 0; i < services; i++) {
    const std::string type = "_" + who + std::to_string(i) + "._tcp.local";
    const std::string inst = who + "." + type;
    JsonPtr dn(mdnsdp_dn_get(inst.c_str()), cJSON_Delete);
    JsonPtr ptr(mdnsdp_ptr_get(type.c_str()), cJSON_Delete);
    const bool srv = dn && cJSON_GetObjectItem(dn.get(), "srv_records") != nullptr;
    const bool txt = dn && cJSON_GetObjectItem(dn.get(), "txt_record") != nullptr;
    const bool named = ptr && print(ptr.get()).find("\"" + inst + "\"") != std::string::npos;
    const int parts = srv + txt + named + (host != nullptr);
    if (parts == 4) st.whole++;
    else if (srv || txt || named) st.broken++;
  }
  return st;
}

std::string g_known_mac;
bool known_for_test(const uint8_t mac[6]) { return mac_text(mac) == g_known_mac; }

// 300 MACs, each announcing one service and a host (five rows, under the
// floor), again and again.
void flood_of_macs(int rounds, int32_t ttl, const std::function<void(int)> &between) {
  for (int r = 0; r < rounds; r++)
    for (int i = 0; i < 300; i++) {
      const uint8_t mac[6] = {0x02, 0x77, 0, 0, static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
      const std::string a = "10.79." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      learn(a, mac);
      feed_from(mac_flood_announcement(i, a, ttl), a);
      if (between) between(i);
    }
}

}  // namespace

// A printer of eight services (33 rows) present before a flood of 300 MACs
// each under the floor keeps every service whole while it goes on
// announcing; a phone the router knows joining during the flood gets all
// its rows, and usable ones; a phone it does not know gets none, rather
// than broken pieces.
TEST_F(MdnsOrigin, ManyMacsLeaveAPresentPrinterWholeAndLetAKnownPhoneIn) {
  const uint8_t printer[6] = {0x02, 0x4e, 0, 0, 0, 0x21};
  learn("10.77.1.21", printer);
  feed_from(device_announcement("mfp", "10.77.1.21", 8), "10.77.1.21");
  ASSERT_EQ(mdnsdp_rows(mac_text(printer).c_str()), 33);
  flood_of_macs(2, 4500, [&](int i) {
    if (i % 50 == 0) feed_from(device_announcement("mfp", "10.77.1.21", 8), "10.77.1.21");
  });
  EXPECT_EQ(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
  EXPECT_EQ(mdnsdp_rows(mac_text(printer).c_str()), 33);
  EXPECT_EQ(services_of("mfp", 8).whole, 8);
  // The phones: two services each, nine rows.
  const uint8_t known[6] = {0x02, 0x4e, 0, 0, 0, 0x31};
  const uint8_t unknown[6] = {0x02, 0x4e, 0, 0, 0, 0x32};
  learn("10.77.1.31", known);
  learn("10.77.1.32", unknown);
  g_known_mac = mac_text(known);
  lan_known_set_lookup(known_for_test);
  feed_from(device_announcement("phone", "10.77.1.31", 2), "10.77.1.31");
  feed_from(device_announcement("other", "10.77.1.32", 2), "10.77.1.32");
  flood_of_macs(1, 4500, nullptr);
  lan_known_set_lookup(nullptr);
  EXPECT_EQ(mdnsdp_rows(mac_text(known).c_str()), 9);
  EXPECT_EQ(services_of("phone", 2).whole, 2);
  // The unknown phone gets at most what room the known one left over.
  EXPECT_LE(mdnsdp_rows(mac_text(unknown).c_str()), 4);
  EXPECT_EQ(services_of("mfp", 8).whole, 8);
  // Every flooding MAC that still holds rows holds its service whole.
  JsonPtr dump(mdnsdp_services_json(), cJSON_Delete);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dump.get(), "10.77.1.31")), 2);
}

bool flood_mac_known(const uint8_t mac[6]) { return mac[0] == 0x02 && mac[1] == 0x77; }

// The same flood from MACs that all made the router learn them (a
// neighbour entry is had by talking to it): the known take the places of
// unknown devices only up to half the bound, so the printer that was there
// keeps every service.
TEST_F(MdnsOrigin, ManyKnownMacsLeaveAnUnknownPrinterWhole) {
  const uint8_t printer[6] = {0x02, 0x4e, 0, 0, 0, 0x23};
  learn("10.77.1.23", printer);
  feed_from(device_announcement("mfp", "10.77.1.23", 8), "10.77.1.23");
  for (int i = 0; i < 100; i++) {  // unknown devices of one service each
    const uint8_t mac[6] = {0x02, 0x55, 0, 0, 0, static_cast<uint8_t>(i)};
    const std::string a = "10.80.0." + std::to_string(i + 1);
    learn(a, mac);
    feed_from(mac_flood_announcement(1000 + i, a, 4500), a);
  }
  lan_known_set_lookup(flood_mac_known);
  flood_of_macs(2, 4500, [&](int i) {
    if (i % 50 == 0) feed_from(device_announcement("mfp", "10.77.1.23", 8), "10.77.1.23");
  });
  lan_known_set_lookup(nullptr);
  EXPECT_EQ(services_of("mfp", 8).whole, 8);
  EXPECT_LE(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
}

// The same flood from 300 MACs that each took a lease after the phone's
// (renewed since, all of them): past half the bound they count as any
// known device, but the phone, leased before them, takes the places of the
// newest of theirs and gets all its rows; a device leased after them all
// gets none, and the bound holds.
TEST_F(MdnsOrigin, PhoneLeasedBeforeAFloodOfLeasesGetsIn) {
  lan_known_reset();
  const uint8_t phone[6] = {0x02, 0x4e, 0, 0, 0, 0x34};
  const uint8_t late[6] = {0x02, 0x4e, 0, 0, 0, 0x35};
  lan_known_lease(mac_text(phone).c_str(), "10.77.1.34");
  for (int renew = 0; renew < 2; renew++)
    for (int i = 0; i < 300; i++) {
      const uint8_t mac[6] = {0x02, 0x77, 0, 0, static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
      const std::string a = "10.79." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      lan_known_lease(mac_text(mac).c_str(), a.c_str());
    }
  lan_known_lease(mac_text(late).c_str(), "10.77.1.35");
  flood_of_macs(2, 4500, nullptr);
  ASSERT_EQ(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
  learn("10.77.1.35", late);
  feed_from(device_announcement("late", "10.77.1.35", 2), "10.77.1.35");
  EXPECT_EQ(mdnsdp_rows(mac_text(late).c_str()), 0);
  learn("10.77.1.34", phone);
  feed_from(device_announcement("phone", "10.77.1.34", 2), "10.77.1.34");
  EXPECT_EQ(mdnsdp_rows(mac_text(phone).c_str()), 9);
  EXPECT_EQ(services_of("phone", 2).whole, 2);
  // The flood going on takes none of it back.
  flood_of_macs(1, 4500, nullptr);
  EXPECT_EQ(mdnsdp_rows(mac_text(phone).c_str()), 9);
  EXPECT_EQ(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
  lan_known_reset();
}

// A store full of a flood whose records claim the largest TTL the wire
// carries recovers within the cap once the flood stops: a newcomer the
// router does not know gets in then.
TEST_F(MdnsOrigin, FloodThatStopsLeavesWithinTheCap) {
  flood_of_macs(1, 0x7FFFFFFF, nullptr);
  EXPECT_EQ(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
  const int64_t t = clock_mono_s();
  mdnsdp_clean_at(t + MDNS_HOLD_MAX_S - 5);
  EXPECT_EQ(mdnsdp_rows(nullptr), MDNS_MAX_ROWS_DEFAULT);
  mdnsdp_clean_at(t + MDNS_HOLD_MAX_S + 5);
  EXPECT_EQ(mdnsdp_rows(nullptr), 0);
  const uint8_t phone[6] = {0x02, 0x4e, 0, 0, 0, 0x33};
  learn("10.77.1.33", phone);
  feed_from(device_announcement("late", "10.77.1.33", 2), "10.77.1.33");
  EXPECT_EQ(services_of("late", 2).whole, 2);
}

// An origin above the floor that gives way, to its share or to a full
// store, gives up whole services: what it keeps resolves.
TEST_F(MdnsOrigin, OriginGivingWayGivesUpWholeServices) {
  mdnsdp_set_max_rows(160);  // a floor of 10 rows, a share of 40
  const uint8_t printer[6] = {0x02, 0x4e, 0, 0, 0, 0x22};
  learn("10.77.1.22", printer);
  feed_from(device_announcement("big", "10.77.1.22", 8), "10.77.1.22");
  ASSERT_EQ(mdnsdp_rows(mac_text(printer).c_str()), 33);
  flood_of_macs(1, 4500, nullptr);
  const service_state st = services_of("big", 8);
  EXPECT_EQ(st.broken, 0);
  EXPECT_LT(st.whole, 8);
  EXPECT_LE(mdnsdp_rows(mac_text(printer).c_str()), 10 + 4);
  // Its own share: a device of twelve services against a share of 40 rows
  // keeps whole services only.
  mdnsdp_store_clear();
  feed_from(device_announcement("big", "10.77.1.22", 12), "10.77.1.22");
  EXPECT_LE(mdnsdp_rows(mac_text(printer).c_str()), 40);
  EXPECT_EQ(services_of("big", 12).broken, 0);
  EXPECT_GT(services_of("big", 12).whole, 0);
  mdnsdp_set_max_rows(0);
}

TEST_F(MdnsBound, OneLogLineUntilACleanPassFindsNoDrop) {
  const auto flood = [](int from, int n) {
    for (int i = from; i < from + n; i++)
      mdnsdp_target_add(host_name(i).c_str(), AF_INET, kV4, 4500 + i, "10.0.0.1");
  };
  const auto lines = [](const std::string &err) {
    size_t n = 0;
    for (size_t p = err.find("soonest-expiring"); p != std::string::npos;
         p = err.find("soonest-expiring", p + 1))
      n++;
    return n;
  };
  const int64_t t = clock_mono_s();
  testing::internal::CaptureStderr();
  flood(0, 100);
  mdnsdp_clean_at(t);  // rows were dropped since the last pass
  flood(100, 100);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1u) << err;
  EXPECT_NE(err.find("10.0.0.1"), std::string::npos) << err;
  mdnsdp_clean_at(t);
  mdnsdp_clean_at(t);  // a pass with nothing dropped since the one before
  testing::internal::CaptureStderr();
  flood(200, 10);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1u) << err;
}

// Each kind of pressure has its own line in an episode: an origin at its
// share, then the stores at their bound, then, with a bound whose floor
// keeps every origin's rows, a new row refused.
TEST_F(MdnsBound, EachKindOfPressureSaidOncePerEpisode) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; i++)  // share of 2
    mdnsdp_target_add(host_name(i).c_str(), AF_INET, kV4, 100 + i, "10.0.0.1");
  for (int o = 2; o < 8; o++)  // 8 rows in all
    for (int i = 0; i < 2; i++)
      mdnsdp_target_add(host_name(o * 10 + i).c_str(), AF_INET, kV4, 100,
                        ("10.0.0." + std::to_string(o)).c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mDNS rows from 10.0.0.1 reached its share of 2"), std::string::npos) << err;
  EXPECT_NE(err.find("mDNS stores reached their 8 rows"), std::string::npos) << err;
  mdnsdp_store_clear();
  mdnsdp_set_max_rows(64);  // a floor of four rows
  testing::internal::CaptureStderr();
  for (int o = 0; o < 65; o++)  // one row each
    mdnsdp_target_add(host_name(o).c_str(), AF_INET, kV4, 100,
                      ("10.0.1." + std::to_string(o)).c_str());
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mdnsdp_rows(nullptr), 64);
  EXPECT_EQ(mdnsdp_rows("10.0.1.64"), 0);
  EXPECT_NE(err.find("no origin holds more than 4 rows: new rows from 10.0.1.64 are refused"),
            std::string::npos)
      << err;
}

// A TXT object grows by merges only up to 128 members and 2048 characters.
TEST_F(MdnsStore, TxtObjectIsBounded) {
  for (int i = 0; i < 200; i++) {
    JsonPtr t(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(t.get(), ("k" + std::to_string(i)).c_str(), "v");
    ASSERT_EQ(mdnsdp_dn_txt_add("a._http._tcp.local", t.get()), 0);
  }
  JsonPtr dn(mdnsdp_dn_get("a._http._tcp.local"), cJSON_Delete);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dn.get(), "txt_record")),
            DNS_TXT_STRINGS_MAX);
  JsonPtr big(cJSON_CreateObject(), cJSON_Delete);
  for (int i = 0; i < 10; i++)
    cJSON_AddStringToObject(big.get(), ("b" + std::to_string(i)).c_str(),
                            std::string(250, 'x').c_str());
  ASSERT_EQ(mdnsdp_dn_txt_add("b._http._tcp.local", big.get()), 0);
  // A value replaced by a longer one that would not fit stays as it was.
  JsonPtr longer = parse(("{\"b0\":\"" + std::string(300, 'y') + "\"}").c_str());
  ASSERT_EQ(mdnsdp_dn_txt_add("b._http._tcp.local", longer.get()), 0);
  dn.reset(mdnsdp_dn_get("b._http._tcp.local"));
  const cJSON *txt = cJSON_GetObjectItem(dn.get(), "txt_record");
  size_t text = 0;
  const cJSON *m = nullptr;
  cJSON_ArrayForEach(m, txt) text += strlen(m->string) + strlen(m->valuestring);
  EXPECT_EQ(cJSON_GetArraySize(txt), 8);
  EXPECT_LE(text, MDNS_TXT_TEXT_MAX);
  EXPECT_EQ(std::string(cJSON_GetObjectItem(txt, "b0")->valuestring), std::string(250, 'x'));
}

// --- Single-element operations ------------------------------------------------

namespace {

// Two instances, two hosts and two PTR sets.
void fill_store() {
  const uint8_t v4b[4] = {192, 168, 1, 21};
  JsonPtr txt = parse(R"({"md":"X"})");
  ASSERT_EQ(mdnsdp_target_add("a.local", AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_target_add("b.local", AF_INET, v4b, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("one._http._tcp.local", "a.local", 80, 1, 2, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("one._http._tcp.local", "a.local", 8080, 0, 0, 120), 0);
  ASSERT_EQ(mdnsdp_dn_txt_add("one._http._tcp.local", txt.get()), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("two._ipp._tcp.local", "b.local", 631, 0, 0, 120), 0);
  ASSERT_EQ(mdnsdp_ptr_add("_http._tcp.local", "one._http._tcp.local", 120), 0);
  ASSERT_EQ(mdnsdp_ptr_add("_ipp._tcp.local", "two._ipp._tcp.local", 120), 0);
}

std::string get_text(cJSON *j) {
  JsonPtr owned(j, cJSON_Delete);
  std::string s = print(owned.get());
  // The times of the adds (last_received, v4_last_received) are left out
  // of the comparison.
  for (size_t p; (p = s.find("last_received\":")) != std::string::npos;) {
    const size_t start = s.rfind(',', p);
    s.erase(start, s.find_first_of(",}", p) - start);
  }
  return s;
}

}  // namespace

TEST_F(MdnsStore, SingleElementDumps) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  EXPECT_EQ(get_text(mdnsdp_dn_get("one._http._tcp.local")),
            R"({"domain":"one._http._tcp.local","instance":"one","service":"_http._tcp",)"
            R"("txt_record":{"md":"X"},"srv_records":[{"target":"a.local","port":80,"weight":1,)"
            R"("priority":2,"ttl":120},{"target":"a.local","port":8080,"weight":0,"priority":0,)"
            R"("ttl":120}]})");
  EXPECT_EQ(get_text(mdnsdp_dn_srv_get("one._http._tcp.local", "a.local", 8080)),
            R"({"target":"a.local","port":8080,"weight":0,"priority":0,"ttl":120})");
  EXPECT_EQ(get_text(mdnsdp_target_get("b.local")),
            R"({"name":"b.local","ip":"192.168.1.21","v4_ttl":120})");
  // Nothing that does not match exactly.
  EXPECT_EQ(mdnsdp_dn_get("One._http._tcp.local"), nullptr);
  EXPECT_EQ(mdnsdp_dn_get(""), nullptr);
  EXPECT_EQ(mdnsdp_dn_srv_get("one._http._tcp.local", "a.local", 81), nullptr);
  EXPECT_EQ(mdnsdp_dn_srv_get("one._http._tcp.local", "b.local", 80), nullptr);
  EXPECT_EQ(mdnsdp_dn_srv_get("one._http._tcp.local", "", 80), nullptr);
  EXPECT_EQ(mdnsdp_target_get("c.local"), nullptr);
  EXPECT_EQ(mdnsdp_target_get(nullptr), nullptr);
}

TEST_F(MdnsStore, ServicesOfOneAddress) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  EXPECT_EQ(get_text(mdnsdp_ip_services_json(AF_INET, kV4)),
            R"({"192.168.1.20":[{"instance":"one","service":"_http._tcp","ttl":120,"port":80,)"
            R"("priority":2,"weight":1,"target":"a.local","txt_record":{"md":"X"}},)"
            R"({"instance":"one","service":"_http._tcp","ttl":120,"port":8080,"priority":0,)"
            R"("weight":0,"target":"a.local","txt_record":{"md":"X"}}]})");
  // It is the member of that address in the view of all addresses.
  JsonPtr all(mdnsdp_services_json(), cJSON_Delete);
  JsonPtr one(mdnsdp_ip_services_json(AF_INET, kV4), cJSON_Delete);
  EXPECT_EQ(print(cJSON_GetObjectItem(all.get(), "192.168.1.20")),
            print(cJSON_GetObjectItem(one.get(), "192.168.1.20")));
  const uint8_t none[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(get_text(mdnsdp_ip_services_json(AF_INET6, none)), R"({"2001:db8::9":[]})");
  EXPECT_EQ(mdnsdp_ip_services_json(7, kV4), nullptr);
  EXPECT_EQ(mdnsdp_ip_services_json(AF_INET, nullptr), nullptr);
}

TEST_F(MdnsStore, DeleteByName) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  EXPECT_EQ(mdnsdp_rows(nullptr), 8);
  struct Case {
    const char *what;
    int (*op)();
    int result;
    int dns, targets, ptrs, rows;
  };
  const Case cases[] = {
      {"SRV entry of another port",
       [] { return mdnsdp_dn_srv_del("one._http._tcp.local", "a.local", 81); }, -1, 2, 2, 2, 8},
      {"SRV entry of another target",
       [] { return mdnsdp_dn_srv_del("one._http._tcp.local", "A.local", 80); }, -1, 2, 2, 2, 8},
      {"one SRV entry",
       [] { return mdnsdp_dn_srv_del("one._http._tcp.local", "a.local", 80); }, 0, 2, 2, 2, 7},
      {"the last SRV entry, the TXT object stays",
       [] { return mdnsdp_dn_srv_del("one._http._tcp.local", "a.local", 8080); }, 0, 2, 2, 2, 6},
      {"the last SRV entry of an instance without TXT",
       [] { return mdnsdp_dn_srv_del("two._ipp._tcp.local", "b.local", 631); }, 0, 1, 2, 2, 5},
      {"an instance", [] { return mdnsdp_dn_del("one._http._tcp.local"); }, 0, 0, 2, 2, 4},
      {"an instance again", [] { return mdnsdp_dn_del("one._http._tcp.local"); }, -1, 0, 2, 2, 4},
      {"a host", [] { return mdnsdp_target_del("a.local"); }, 0, 0, 1, 2, 3},
      {"an unknown host", [] { return mdnsdp_target_del("z.local"); }, -1, 0, 1, 2, 3},
      {"a PTR set", [] { return mdnsdp_ptr_del("_ipp._tcp.local"); }, 0, 0, 1, 1, 2},
      {"a PTR set by an empty name", [] { return mdnsdp_ptr_del(""); }, -1, 0, 1, 1, 2},
      {"an instance by no name", [] { return mdnsdp_dn_del(nullptr); }, -1, 0, 1, 1, 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.op(), c.result) << c.what;
    EXPECT_EQ(count(0), c.dns) << c.what;
    EXPECT_EQ(count(1), c.targets) << c.what;
    EXPECT_EQ(count(2), c.ptrs) << c.what;
    EXPECT_EQ(mdnsdp_rows(nullptr), c.rows) << c.what;
  }
}

TEST_F(MdnsStore, EmptyOneStore) {
  struct Case {
    const char *what;
    void (*op)();
    int dns, targets, ptrs, rows;
  };
  const Case cases[] = {
      {"instances", mdnsdp_dn_clear, 0, 2, 2, 4},
      {"hosts", mdnsdp_target_clear, 2, 0, 2, 6},
      {"PTR sets", mdnsdp_ptr_clear, 2, 2, 0, 6},
      {"all three", mdnsdp_store_clear, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    mdnsdp_store_clear();
    ASSERT_NO_FATAL_FAILURE(fill_store());
    c.op();
    EXPECT_EQ(count(0), c.dns) << c.what;
    EXPECT_EQ(count(1), c.targets) << c.what;
    EXPECT_EQ(count(2), c.ptrs) << c.what;
    EXPECT_EQ(mdnsdp_rows(nullptr), c.rows) << c.what;
    EXPECT_EQ(mdnsdp_rows(""), c.rows) << c.what;
  }
  // Rows freed by a deletion make room again: no row of the full share
  // gives way.
  mdnsdp_set_max_rows(8);
  ASSERT_EQ(mdnsdp_target_add("x.local", AF_INET, kV4, 10), 0);
  ASSERT_EQ(mdnsdp_target_add("y.local", AF_INET, kV4, 10), 0);
  ASSERT_EQ(mdnsdp_target_del("x.local"), 0);
  ASSERT_EQ(mdnsdp_target_add("z.local", AF_INET, kV4, 20), 0);
  EXPECT_EQ(count(1), 2);
  JsonPtr y(mdnsdp_target_get("y.local"), cJSON_Delete);
  EXPECT_NE(y, nullptr);
  mdnsdp_set_max_rows(0);
}

TEST(MdnsQuery, SinglePtrQueryNeedsAName) {
  EXPECT_EQ(mdns_query_ptr(""), -1);
  EXPECT_EQ(mdns_query_ptr(nullptr), -1);
}

// Both clocks, moved on by the test.
std::atomic<int64_t> g_moved{0};
int64_t moved_wall() { return 1800000000 + g_moved.load(); }
int64_t moved_mono() { return 1000 + g_moved.load(); }
struct moved_clocks {
  moved_clocks() {
    g_moved = 0;
    clock_set_sources(moved_wall, moved_mono);
  }
  ~moved_clocks() { clock_set_sources(nullptr, nullptr); }
};

// A goodbye (TTL 0), a refresh with TTL 1 or a new address naming another
// device's records, sent from any other host (by the MAC of its frames, or
// by none), leaves them as they were; the same from the device that holds
// them is taken (the honest twin).
TEST_F(MdnsOrigin, OnlyTheHoldingDeviceRefreshesOrSaysGoodbye) {
  moved_clocks clocks;
  const std::string printer = "10.77.1.20";
  learn(printer, kPrinterMac);
  const uint8_t other_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
  learn("10.77.1.66", other_mac);
  const uint8_t v4[4] = {10, 77, 1, 20};
  const uint8_t evil[4] = {10, 77, 1, 66};
  const auto announce = [&](uint32_t ttl, const uint8_t *addr) {
    Msg m(0, 0x8400, 0, 4);
    m.rr("Printer._ipp._tcp.local", DNS_TYPE_SRV, ttl, srv_data(0, 0, 631, "printer.local"));
    m.rr("Printer._ipp._tcp.local", DNS_TYPE_TXT, ttl, std::string("\x06ty=Lab", 7));
    m.rr("printer.local", DNS_TYPE_A, ttl, std::string(reinterpret_cast<const char *>(addr), 4));
    m.rr("_ipp._tcp.local", DNS_TYPE_PTR, ttl, wire_name("Printer._ipp._tcp.local"));
    return m;
  };
  struct from_case {
    const char *what;
    std::string addr;
    uint32_t ttl;
    const uint8_t *a;
  };
  const from_case attacks[] = {
      {"goodbye from another MAC", "10.77.1.66", 0, v4},
      {"TTL 1 from another MAC", "10.77.1.66", 1, v4},
      {"another address from another MAC", "10.77.1.66", 4500, evil},
      {"goodbye from a sender no frame taught", "10.77.1.99", 0, v4},
  };
  for (const from_case &c : attacks) {
    SCOPED_TRACE(c.what);
    mdnsdp_store_clear();
    feed_from(announce(120, v4), printer);
    ASSERT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 4);
    g_moved = 0;
    feed_from(announce(c.ttl, c.a), c.addr);
    g_moved = 3;
    _mdns_clean_routine_fn(nullptr);
    EXPECT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 4);
    EXPECT_EQ(printer_services(), 1) << services();
    JsonPtr srv(mdnsdp_dn_srv_get("Printer._ipp._tcp.local", "printer.local", 631),
                cJSON_Delete);
    ASSERT_TRUE(srv);
    EXPECT_EQ(cJSON_GetObjectItem(srv.get(), "ttl")->valueint, 120);
  }
  // The printer itself: a refresh with TTL 1 and a goodbye are taken.
  for (uint32_t ttl : {1u, 0u}) {
    SCOPED_TRACE(ttl);
    mdnsdp_store_clear();
    feed_from(announce(120, v4), printer);
    g_moved = 0;
    feed_from(announce(ttl, v4), printer);
    g_moved = 3;
    _mdns_clean_routine_fn(nullptr);
    EXPECT_EQ(mdnsdp_rows(nullptr), 0) << dump();
  }
}

namespace {

// One device's announcement of one service: the instance "<inst>._ipp._tcp"
// on host <host>.local at addr (4 bytes), with the TXT "ty=<model>", every
// record with ttl.
Msg device_announcement(const std::string &inst, const std::string &host, const uint8_t *addr,
                        const std::string &model, uint32_t ttl) {
  Msg m(0, 0x8400, 0, 5);
  const std::string name = inst + "._ipp._tcp.local";
  m.rr(DNS_SD_SERVICES_NAME, DNS_TYPE_PTR, ttl, wire_name("_ipp._tcp.local"));
  m.rr("_ipp._tcp.local", DNS_TYPE_PTR, ttl, wire_name(name));
  m.rr(name, DNS_TYPE_SRV, ttl, srv_data(0, 0, 631, host + ".local"));
  m.rr(name, DNS_TYPE_TXT, ttl, txt_data({"ty=" + model}));
  m.rr(host + ".local", DNS_TYPE_A, ttl, std::string(reinterpret_cast<const char *>(addr), 4));
  return m;
}

// The models the services of an address (text) show, in order.
std::string models_at(const std::string &addr) {
  uint8_t a[4];
  if (inet_pton(AF_INET, addr.c_str(), a) != 1) return "?";
  JsonPtr j(mdnsdp_ip_services_json(AF_INET, a), cJSON_Delete);
  std::string out;
  const cJSON *arr = cJSON_GetObjectItem(j.get(), addr.c_str());
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, arr) {
    const cJSON *ty = cJSON_GetObjectItem(cJSON_GetObjectItem(s, "txt_record"), "ty");
    out += (out.empty() ? "" : ",") + std::string(cJSON_IsString(ty) ? ty->valuestring : "-");
  }
  return out;
}

}  // namespace

// Hosts announce other devices' records before the devices speak: the same
// instance and host names, with their own address (or the device's) and a
// model of their own. The device's own announcement is then what its
// address shows, whatever the squatters send after it; their goodbyes take
// only their own copies. The devices: a printer whose lease gave the host
// name it announces, a device with a fixed address and no lease, and one
// whose lease gave another name than its mDNS host. The squatters: a host
// the router does not know and one it leased an address (with its own
// name).
TEST_F(MdnsOrigin, FirstComerKeepsNoDevicesNames) {
  const uint8_t squat1_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
  const uint8_t squat2_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x67};
  const uint8_t dev_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x20};
  const struct {
    const char *what, *host;
    const char *lease_name;  // null: no lease
  } devices[] = {
      {"leased printer named by its lease", "printer", "printer"},
      {"static device", "mfp", nullptr},
      {"leased device of another DHCP name", "speaker", "living-room"},
  };
  const struct {
    const char *what;
    bool names_device_address;
  } squats[] = {{"squatters at their own address", false},
                {"squatters naming the device's address", true}};
  const uint8_t dev[4] = {10, 77, 1, 20}, moved[4] = {10, 77, 1, 21};
  const uint8_t s1[4] = {10, 77, 1, 66}, s2[4] = {10, 77, 1, 67};
  for (const auto &d : devices)
    for (const auto &q : squats) {
      SCOPED_TRACE(std::string(d.what) + ", " + q.what);
      mdnsdp_store_clear();
      lan_known_reset();
      origin_reset();
      learn("10.77.1.20", dev_mac);
      learn("10.77.1.21", dev_mac);
      learn("10.77.1.66", squat1_mac);
      learn("10.77.1.67", squat2_mac);
      if (d.lease_name != nullptr) {
        lan_known_lease(mac_text(dev_mac).c_str(), "10.77.1.20");
        lan_known_name(mac_text(dev_mac).c_str(), d.lease_name);
      }
      lan_known_lease(mac_text(squat2_mac).c_str(), "10.77.1.67");
      lan_known_name(mac_text(squat2_mac).c_str(), "laptop");
      const auto squat = [&](uint32_t ttl) {
        feed_from(device_announcement("Dev", d.host, q.names_device_address ? dev : s1, "Thief",
                                      ttl),
                  "10.77.1.66");
        feed_from(device_announcement("Dev", d.host, q.names_device_address ? dev : s2, "Thief",
                                      ttl),
                  "10.77.1.67");
      };
      squat(4500);
      // Before the device speaks, an address nobody proved is whoever
      // names it (a device without a lease); a leased one is its device's.
      if (d.lease_name != nullptr || !q.names_device_address) {
        EXPECT_EQ(models_at("10.77.1.20"), "");
      }
      feed_from(device_announcement("Dev", d.host, dev, "Office", 120), "10.77.1.20");
      EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
      // The squatters go on, then say goodbye.
      squat(4500);
      EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
      squat(0);
      _mdns_clean_routine_fn(nullptr);
      EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
      EXPECT_EQ(mdnsdp_rows(mac_text(dev_mac).c_str()), 5) << dump();
      // The device moves to another address (its lease too, when it has
      // one): its services follow it.
      if (d.lease_name != nullptr) lan_known_lease(mac_text(dev_mac).c_str(), "10.77.1.21");
      feed_from(device_announcement("Dev", d.host, moved, "Office", 120), "10.77.1.21");
      EXPECT_EQ(models_at("10.77.1.21"), "Office") << dump();
      EXPECT_EQ(models_at("10.77.1.20"), "") << dump();
    }
  lan_known_reset();
}

// An address record naming the sender's own address (its source, its
// lease's, an IPv6 address made from its MAC) takes that address from the
// other senders' host records; one naming an address the router leased to
// another MAC, or one another sender proved its own, is not kept; a
// second address of a device is kept until another proves it its own.
TEST_F(MdnsOrigin, AddressRecordsNameTheSendersOwnAddress) {
  const uint8_t leased[6] = {0x02, 0x4e, 0, 0, 0, 0x31};
  const uint8_t other[6] = {0x02, 0x4e, 0, 0, 0, 0x40};
  lan_known_reset();
  learn("10.77.1.31", leased);
  learn("10.77.1.40", other);
  lan_known_lease(mac_text(leased).c_str(), "10.77.1.31");
  const auto a_record = [](const char *host, int family, const char *addr) {
    uint8_t a[16];
    EXPECT_EQ(inet_pton(family, addr, a), 1);
    Msg m(0, 0x8400, 0, 1);
    m.rr(host, family == AF_INET ? DNS_TYPE_A : DNS_TYPE_AAAA, 120,
         std::string(reinterpret_cast<const char *>(a), family == AF_INET ? 4 : 16));
    return m;
  };
  const auto at = [](const char *host) {
    JsonPtr t(mdnsdp_target_get(host), cJSON_Delete);
    const cJSON *ip = t ? cJSON_GetObjectItem(t.get(), "ip") : nullptr;
    const cJSON *ip6 = t ? cJSON_GetObjectItem(t.get(), "ip6") : nullptr;
    return std::string(cJSON_IsString(ip) ? ip->valuestring : "") +
           (cJSON_IsString(ip6) ? std::string("/") + ip6->valuestring : "");
  };
  const std::string eui = "2001:db8::4e:ff:fe00:40";
  const struct {
    const char *what, *from;
    int family;
    const char *addr;
    const char *shown;  // at h.local afterwards
  } cases[] = {
      {"its source", "10.77.1.40", AF_INET, "10.77.1.40", "10.77.1.40"},
      {"a second address of its own", "10.77.1.40", AF_INET, "10.77.1.41", "10.77.1.41"},
      {"a leased device's address", "10.77.1.40", AF_INET, "10.77.1.31", ""},
      {"its lease's", "10.77.1.31", AF_INET, "10.77.1.31", "10.77.1.31"},
      {"made from its MAC", "10.77.1.40", AF_INET6, eui.c_str(), "/2001:db8::4e:ff:fe00:40"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mdnsdp_store_clear();
    feed_from(a_record("h.local", c.family, c.addr), c.from);
    EXPECT_EQ(at("h.local"), c.shown) << dump();
  }
  // Another host's address, proven by that host: refused; named first, it
  // gives way when that host names it.
  mdnsdp_store_clear();
  feed_from(a_record("mine.local", AF_INET, "10.77.1.40"), "10.77.1.40");
  feed_from(a_record("thief.local", AF_INET, "10.77.1.40"), "10.77.1.31");
  EXPECT_EQ(at("thief.local"), "") << dump();
  mdnsdp_store_clear();
  feed_from(a_record("thief.local", AF_INET, "10.77.1.40"), "10.77.1.31");
  EXPECT_EQ(at("thief.local"), "10.77.1.40") << dump();
  feed_from(a_record("mine.local", AF_INET, "10.77.1.40"), "10.77.1.40");
  EXPECT_EQ(at("thief.local"), "") << dump();
  EXPECT_EQ(at("mine.local"), "10.77.1.40") << dump();
  lan_known_reset();
}

// Frames bearing a leased printer's MAC from the link-local address made
// from that MAC (anyone can compute it) count to a share of that address:
// a flood of services from it leaves the printer the rows it announced from
// its leased address. The printer's own announcements over IPv6 still speak
// for it.
TEST_F(MdnsOrigin, LinkLocalMadeFromTheMacCostsTheSenderNotTheDevice) {
  mdnsdp_set_max_rows(80);  // 20 rows per origin
  lan_known_reset();
  learn("10.77.1.20", kPrinterMac);
  const std::string ll = "fe80::4e:ff:fe00:20";
  learn(ll, kPrinterMac);
  lan_known_lease(mac_text(kPrinterMac).c_str(), "10.77.1.20");
  feed_from(printer_announcement(), "10.77.1.20");
  ASSERT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 9);
  for (int i = 0; i < 40; i++) feed_from(flood_announcement(i), ll);
  EXPECT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 9) << dump();
  EXPECT_EQ(printer_services(), 2);
  EXPECT_GT(mdnsdp_rows((mac_text(kPrinterMac) + " as " + ll).c_str()), 0);
  mdnsdp_set_max_rows(0);
  lan_known_reset();
}

namespace {

// One IPv4 datagram of an mDNS message from src4 (port 5353) to the mDNS
// group, in a frame bearing mac as the packet socket reads it, then read
// by the listener: the origin rules see the frame itself (origin.h).
constexpr int kFrameIfindex = 3;
void frame_feed(const Msg &m, const std::string &src4, const uint8_t mac[6]) {
  std::vector<uint8_t> pkt(28 + m.size());
  const size_t total = pkt.size();
  pkt[0] = 0x45;
  pkt[2] = static_cast<uint8_t>(total >> 8);
  pkt[3] = static_cast<uint8_t>(total);
  pkt[8] = 255;
  pkt[9] = 17;
  ASSERT_EQ(inet_pton(AF_INET, src4.c_str(), &pkt[12]), 1);
  const uint8_t group[4] = {224, 0, 0, 251};
  memcpy(&pkt[16], group, 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  pkt[10] = static_cast<uint8_t>(~sum >> 8);
  pkt[11] = static_cast<uint8_t>(~sum);
  const size_t ulen = 8 + m.size();
  pkt[20] = pkt[22] = 0x14;  // 5353
  pkt[21] = pkt[23] = 0xe9;
  pkt[24] = static_cast<uint8_t>(ulen >> 8);
  pkt[25] = static_cast<uint8_t>(ulen);
  memcpy(&pkt[28], m.data(), m.size());
  origin_take_frame(pkt.data(), pkt.size(), kFrameIfindex, mac);
  sockaddr_storage ss = addr_of(src4);
  origin_dgram meta;
  meta.ifindex = kFrameIfindex;
  meta.dst_family = AF_INET;
  memcpy(meta.dst, group, 4);
  meta.dst_port = 5353;
  meta.data = m.data();
  meta.length = meta.captured = m.size();
  mdns_process_datagram(m.data(), m.size(), DNS_WALK_LISTEN, reinterpret_cast<sockaddr *>(&ss),
                        sizeof ss, &meta);
}

uint8_t *v4_of(const char *text, uint8_t out[4]) {
  EXPECT_EQ(inet_pton(AF_INET, text, out), 1);
  return out;
}

}  // namespace

// How an address stands to a sender, by origin: the source of a datagram
// the origin rules took as one MAC's own is its own; the source of one
// tagged "MAC as address" (a MAC sending from an address not its own) is
// only what the sender wrote. A device speaking from its own address for a
// leased one, under a host name the leased device announced at its leased
// address, claims that address (a sleep proxy); under any other name, or
// from a forged source, it names another's address and is refused.
TEST_F(MdnsOrigin, OnlyWhatTheFramesProveIsTheSendersOwnAddress) {
  lan_known_reset();
  const std::string printer = mac_text(kPrinterMac);
  const uint8_t squat_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
  const uint8_t mfp_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x30};
  const std::string squat = mac_text(squat_mac), mfp = mac_text(mfp_mac);
  lan_known_lease(printer.c_str(), "10.77.1.20");
  lan_known_lease(squat.c_str(), "10.77.1.66");
  uint8_t a[4];
  // The printer announced printer.local at its leased address.
  lan_trust_note_address(printer, AF_INET, v4_of("10.77.1.20", a), "printer.local", 120);
  // Not at another address, nor in a goodbye, nor for another MAC.
  lan_trust_note_address(printer, AF_INET, v4_of("10.77.1.21", a), "elsewhere.local", 120);
  lan_trust_note_address(printer, AF_INET, v4_of("10.77.1.20", a), "gone.local", 0);
  lan_trust_note_address(squat, AF_INET, v4_of("10.77.1.20", a), "taken.local", 120);
  const struct {
    const char *what;
    std::string origin;
    const char *src, *addr, *host;
    lan_addr_word word;
  } cases[] = {
      {"the leased printer at its source", printer, "10.77.1.20", "10.77.1.20", "printer.local",
       LAN_ADDR_OWN},
      {"a static device at its source", mfp, "10.77.1.30", "10.77.1.30", "mfp.local",
       LAN_ADDR_OWN},
      {"a squatter at its own source", squat, "10.77.1.66", "10.77.1.66", "evil.local",
       LAN_ADDR_OWN},
      {"a squatter at its lease from elsewhere", squat + " as 10.77.1.70", "10.77.1.70",
       "10.77.1.66", "evil.local", LAN_ADDR_CLAIMED},
      {"the printer's address as a forged source", squat + " as 10.77.1.20", "10.77.1.20",
       "10.77.1.20", "printer.local", LAN_ADDR_OTHERS},
      {"a static device's address as a forged source", squat + " as 10.77.1.30", "10.77.1.30",
       "10.77.1.30", "mfp.local", LAN_ADDR_CLAIMED},
      {"a sleep proxy under the printer's own name", squat, "10.77.1.66", "10.77.1.20",
       "Printer.local.", LAN_ADDR_CLAIMED},
      {"a host naming the printer's address otherwise", squat, "10.77.1.66", "10.77.1.20",
       "taken.local", LAN_ADDR_OTHERS},
      {"a name the printer gave elsewhere", squat, "10.77.1.66", "10.77.1.20",
       "elsewhere.local", LAN_ADDR_OTHERS},
      {"a name the printer said goodbye to", squat, "10.77.1.66", "10.77.1.20", "gone.local",
       LAN_ADDR_OTHERS},
      {"the printer's name from a forged source", squat + " as 10.77.1.70", "10.77.1.70",
       "10.77.1.20", "printer.local", LAN_ADDR_OTHERS},
      {"the printer's name from several MACs", squat + "+" + mfp, "10.77.1.66", "10.77.1.20",
       "printer.local", LAN_ADDR_OTHERS},
  };
  // The printer answered none of a whole pass of dexa's searches.
  lan_known_pass(LAN_PASS_MDNS);
  lan_known_pass_done(LAN_PASS_MDNS);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sockaddr_storage src = addr_of(c.src);
    EXPECT_EQ(lan_trust_address_own(c.origin, reinterpret_cast<sockaddr *>(&src), AF_INET,
                                    v4_of(c.addr, a), c.host),
              c.word);
  }
  // Awake, the printer's frame answers the next pass: its name is its own
  // to give, nobody else's copy at its address a sleep proxy's.
  lan_known_pass(LAN_PASS_MDNS);
  lan_known_frame_at(AF_INET, v4_of("10.77.1.20", a), kPrinterMac);
  lan_known_pass_done(LAN_PASS_MDNS);
  {
    sockaddr_storage src = addr_of("10.77.1.66");
    EXPECT_EQ(lan_trust_address_own(squat, reinterpret_cast<sockaddr *>(&src), AF_INET,
                                    v4_of("10.77.1.20", a), "printer.local"),
              LAN_ADDR_OTHERS);
  }
  lan_known_reset();
}

// A LAN host writes, with its own MAC, frames from the leased printer's
// address and from a static MFP's, carrying each device's own names with a
// model of its own: neither address is the host's, each device's address
// shows its own model, before and after the host speaks, whoever spoke
// first. The honest twin: the same host announcing from its own address is
// that address's holder. (Taken as its own by the frame's source alone,
// the host held both addresses and showed its model at both.)
TEST_F(MdnsOrigin, AForgedSourceHoldsNoAddress) {
  lan_known_reset();
  const uint8_t squat_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
  const uint8_t mfp_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x30};
  lan_known_lease(mac_text(kPrinterMac).c_str(), "10.77.1.20");
  lan_known_lease(mac_text(squat_mac).c_str(), "10.77.1.66");
  uint8_t p[4], f[4], q[4];
  v4_of("10.77.1.20", p);
  v4_of("10.77.1.30", f);
  v4_of("10.77.1.66", q);
  const auto devices = [&] {
    frame_feed(device_announcement("Printer", "printer", p, "Office", 120), "10.77.1.20",
               kPrinterMac);
    frame_feed(device_announcement("MFP", "mfp", f, "Office", 120), "10.77.1.30", mfp_mac);
  };
  const auto squatter = [&](uint32_t ttl) {
    frame_feed(device_announcement("Printer", "printer", p, "SQUAT", ttl), "10.77.1.20",
               squat_mac);
    frame_feed(device_announcement("MFP", "mfp", f, "SQUAT", ttl), "10.77.1.30", squat_mac);
  };
  for (bool squatter_first : {false, true}) {
    SCOPED_TRACE(squatter_first ? "the squatter first" : "the devices first");
    mdnsdp_store_clear();
    origin_reset();
    if (squatter_first) squatter(4500);
    devices();
    EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
    EXPECT_EQ(models_at("10.77.1.30"), "Office") << dump();
    squatter(4500);
    EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
    EXPECT_EQ(models_at("10.77.1.30"), "Office") << dump();
    // The devices' next announcements and the squatter's goodbyes change
    // nothing either.
    devices();
    squatter(0);
    _mdns_clean_routine_fn(nullptr);
    EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
    EXPECT_EQ(models_at("10.77.1.30"), "Office") << dump();
    EXPECT_EQ(mdnsdp_rows(mac_text(kPrinterMac).c_str()), 5) << dump();
  }
  // The twin: the same host from its own address holds it.
  mdnsdp_store_clear();
  origin_reset();
  devices();
  frame_feed(device_announcement("Evil", "evil", q, "SQUAT", 120), "10.77.1.66", squat_mac);
  EXPECT_EQ(models_at("10.77.1.66"), "SQUAT") << dump();
  EXPECT_EQ(models_at("10.77.1.20"), "Office") << dump();
  lan_known_reset();
}

// A leased laptop asleep: its sleep proxy announces the laptop's records
// from its own address, the laptop's address in the address record. The
// laptop is shown at its address through the proxy's copy (it was not:
// the record named an address leased to another MAC and was dropped), the
// proxy's copy never takes the address from the laptop's own, and gives
// way when the laptop wakes. The twins: an unleased laptop, served the
// same; a host naming the leased laptop's address under a name the laptop
// never announced there, refused.
TEST_F(MdnsOrigin, SleepProxyShowsTheLeasedLaptopButNeverHoldsItsAddress) {
  const uint8_t laptop_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x50};
  const uint8_t proxy_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x60};
  uint8_t l[4];
  v4_of("10.77.1.50", l);
  for (bool leased : {true, false}) {
    SCOPED_TRACE(leased ? "a leased laptop" : "a laptop without a lease");
    lan_known_reset();
    mdnsdp_store_clear();
    origin_reset();
    if (leased) lan_known_lease(mac_text(laptop_mac).c_str(), "10.77.1.50");
    lan_known_lease(mac_text(proxy_mac).c_str(), "10.77.1.60");
    // Awake, the laptop announces itself; the proxy's copy, sent now,
    // changes nothing.
    frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.50",
               laptop_mac);
    frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.60",
               proxy_mac);
    EXPECT_EQ(models_at("10.77.1.50"), "MacBook") << dump();
    // Asleep: its own records are gone, the proxy's copy shows it.
    frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 0), "10.77.1.50",
               laptop_mac);
    _mdns_clean_routine_fn(nullptr);
    EXPECT_EQ(models_at("10.77.1.50"), "") << dump();
    // A whole pass of dexa's searches goes by without a frame of its own.
    lan_known_pass(LAN_PASS_MDNS);
    lan_known_pass_done(LAN_PASS_MDNS);
    for (int i = 0; i < 3; i++) {
      frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.60",
                 proxy_mac);
      EXPECT_EQ(models_at("10.77.1.50"), "MacBook") << dump();
    }
    EXPECT_EQ(models_at("10.77.1.60"), "") << dump();
    // Another name at the laptop's address.
    frame_feed(device_announcement("Thief", "thief", l, "SQUAT", 120), "10.77.1.60", proxy_mac);
    EXPECT_EQ(models_at("10.77.1.50"), leased ? "MacBook" : "MacBook,SQUAT") << dump();
    // Awake again: its own record takes the address from the proxy's copy.
    frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.50",
               laptop_mac);
    frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.60",
               proxy_mac);
    EXPECT_EQ(models_at("10.77.1.50"), "MacBook") << dump();
  }
  lan_known_reset();
}

// What the views show under a name the router leased: the leased device's
// own records, and another sender's as that name only when its lease does
// not give it another name and it claims no other leased device's name
// besides (a device of a fixed address going by a leased device's name);
// otherwise the sender's records stay its own, at its address, without the
// name. The address the lease of the name gave (a sleep proxy answering for
// the device) is the router's word whoever repeats it.
TEST_F(MdnsStore, LeasedNamesShowAsTheirDevices) {
  const char kPrinter[] = "02:4e:00:00:01:20", kEvil[] = "02:4e:00:00:01:66";
  const char kSquat[] = "02:4e:00:00:01:99", kFixed[] = "02:4e:00:00:01:50";
  const char kProxy[] = "02:4e:00:00:01:70", kNameless[] = "02:4e:00:00:01:71";
  const uint8_t printer[4] = {10, 77, 2, 20}, evil[4] = {10, 77, 2, 66};
  const uint8_t squat[4] = {10, 77, 2, 99}, fixed[4] = {10, 77, 2, 50};
  const uint8_t nameless[4] = {10, 77, 2, 71};
  lan_known_reset();
  const struct {
    const char *mac, *v4, *name;
  } leases[] = {{kPrinter, "10.77.2.20", "printer"}, {kEvil, "10.77.2.66", "evil"},
                {"02:4e:00:00:01:21", "10.77.2.21", "phone"},
                {kProxy, "10.77.2.70", "apple-tv"}, {kNameless, "10.77.2.71", nullptr}};
  for (const auto &l : leases) {
    lan_known_lease(l.mac, l.v4);
    lan_known_name(l.mac, l.name);
  }
  JsonPtr txt = parse(R"({"ty":"X"})");
  const auto announce = [&](const char *origin, const char *inst, const char *host,
                            const uint8_t *addr, bool known) {
    const std::string full = std::string(inst) + "._ipp._tcp.local";
    ASSERT_EQ(mdnsdp_target_add(host, AF_INET, addr, 120, origin, known), 0);
    ASSERT_EQ(mdnsdp_dn_srv_add(full.c_str(), host, 631, 0, 0, 120, origin, known), 0);
    ASSERT_EQ(mdnsdp_dn_txt_add(full.c_str(), txt.get(), 120, origin, known), 0);
  };
  const struct {
    const char *what;
    const char *origin;
    const char *inst, *host;
    const uint8_t *addr;
    bool known;
    const char *shown_at;  // where the view shows host (null: nowhere)
  } cases[] = {
      {"the device itself", kPrinter, "P", "printer.local", printer, true, "10.77.2.20"},
      {"a leased sender of another name", kEvil, "P", "printer.local", evil, true, nullptr},
      {"a leased sender of no name", kNameless, "P", "printer.local", nameless, true,
       "10.77.2.71"},
      {"an unleased sender of one leased name", kFixed, "P", "printer.local", fixed, false,
       "10.77.2.50"},
      {"a sender of the printer's address", kProxy, "P", "printer.local", printer, true,
       "10.77.2.20"},
      {"a name nobody leased", kEvil, "Q", "scanner.local", evil, true, "10.77.2.66"},
      {"another domain", kEvil, "P", "printer.lan", evil, true, "10.77.2.66"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mdnsdp_store_clear();
    announce(c.origin, c.inst, c.host, c.addr, c.known);
    JsonPtr m(cJSON_Parse(dump().c_str()), cJSON_Delete);
    std::string at;
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, cJSON_GetObjectItem(m.get(), "Targets")) at += json_get_str(t, "ip");
    EXPECT_EQ(at, c.shown_at ? c.shown_at : "") << dump();
    // The instance copy naming the host goes with the name; its services
    // stay at the sender's address, without the name.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(m.get(), "DNs")), c.shown_at ? 1 : 0);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, c.addr, text, sizeof text);
    JsonPtr v(mdnsdp_services_json(), cJSON_Delete);
    const cJSON *arr = cJSON_GetObjectItem(v.get(), text);
    ASSERT_EQ(cJSON_GetArraySize(arr), 1) << services();
    EXPECT_STREQ(json_get_str(cJSON_GetArrayItem(arr, 0), "target"), c.shown_at ? c.host : "");
    EXPECT_EQ(models_at(text), "X");
  }
  // An unleased sender claiming two leased devices' names shows as
  // neither; a name nobody leased it still shows as.
  mdnsdp_store_clear();
  announce(kSquat, "P", "printer.local", squat, false);
  announce(kSquat, "F", "phone.local", squat, false);
  announce(kSquat, "M", "mfp.local", squat, false);
  JsonPtr m(cJSON_Parse(dump().c_str()), cJSON_Delete);
  std::string names;
  const cJSON *t = nullptr;
  cJSON_ArrayForEach(t, cJSON_GetObjectItem(m.get(), "Targets")) names += json_get_str(t, "name");
  EXPECT_EQ(names, "mfp.local") << dump();
  EXPECT_EQ(models_at("10.77.2.99"), "X,X,X");
  // The lease of the name moving to another device frees it.
  lan_known_name(kPrinter, "printer-old");
  cJSON_Delete(m.release());
  m.reset(cJSON_Parse(dump().c_str()));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(m.get(), "Targets")), 3) << dump();
  lan_known_reset();
}

// A leased laptop awake (it answers each pass of dexa's searches) whose
// address record ran out or was withdrawn: a host at its own address
// sending the laptop's host name with services and a model of its own
// shows nothing at the laptop's address, round after round (it showed its
// model there: a copy under a name the laptop announced was taken as a
// sleep proxy's, whether the laptop slept or not). The twin: once the
// laptop answers none of a whole pass, the same host's copy of the
// laptop's records is its sleep proxy's and shows it.
TEST_F(MdnsOrigin, NoCopyShowsAtAnAwakeLeasedDevicesAddress) {
  const uint8_t laptop_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x50};
  const uint8_t squat_mac[6] = {0x02, 0x4e, 0, 0, 0, 0x66};
  uint8_t l[4];
  v4_of("10.77.1.50", l);
  lan_known_reset();
  mdnsdp_store_clear();
  origin_reset();
  lan_known_lease(mac_text(laptop_mac).c_str(), "10.77.1.50");
  lan_known_lease(mac_text(squat_mac).c_str(), "10.77.1.66");
  lan_known_pass(LAN_PASS_MDNS);
  frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.50",
             laptop_mac);
  lan_known_pass_done(LAN_PASS_MDNS);
  EXPECT_EQ(models_at("10.77.1.50"), "MacBook") << dump();
  frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 0), "10.77.1.50", laptop_mac);
  _mdns_clean_routine_fn(nullptr);
  EXPECT_EQ(models_at("10.77.1.50"), "") << dump();
  const auto squatter = [&](const char *model) {
    frame_feed(device_announcement("Laptop", "laptop", l, model, 4500), "10.77.1.66", squat_mac);
    frame_feed(device_announcement("Thief", "laptop", l, model, 4500), "10.77.1.66", squat_mac);
  };
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    squatter("SQUAT");
    EXPECT_EQ(models_at("10.77.1.50"), "") << dump();
    // The next pass: the laptop's frames answer it, from before the
    // squatter's next copy or after.
    lan_known_pass(LAN_PASS_MDNS);
    if (round % 2 == 0) squatter("SQUAT");
    frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 0), "10.77.1.50",
               laptop_mac);
    _mdns_clean_routine_fn(nullptr);
    lan_known_pass_done(LAN_PASS_MDNS);
    EXPECT_EQ(models_at("10.77.1.50"), "") << dump();
  }
  // Asleep: a whole pass without its frames.
  lan_known_pass(LAN_PASS_MDNS);
  lan_known_pass_done(LAN_PASS_MDNS);
  // (Everything the host sent on the laptop's host name shows with it: a
  // sleep proxy's copy cannot be told from the laptop's own records.)
  frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.66", squat_mac);
  EXPECT_EQ(models_at("10.77.1.50"), "MacBook,SQUAT") << dump();
  // Awake again: its own record takes the address back from the copy.
  lan_known_pass(LAN_PASS_MDNS);
  frame_feed(device_announcement("Laptop", "laptop", l, "MacBook", 120), "10.77.1.50",
             laptop_mac);
  squatter("SQUAT");
  EXPECT_EQ(models_at("10.77.1.50"), "MacBook") << dump();
  lan_known_reset();
}
