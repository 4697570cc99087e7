// The DNS message reader, the mDNS record intake and the record stores.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "data_provider/dns_msg.h"
#include "data_provider/mdns_dp.h"
#include "test_util.h"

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
  mdnsdp_clean_at(static_cast<int32_t>(time(nullptr)));
  EXPECT_EQ(count(0), 0);
}

TEST_F(MdnsStore, ExpiryIsAfterTtlNotAt) {
  const int32_t t = static_cast<int32_t>(time(nullptr));
  ASSERT_EQ(mdnsdp_target_add("h.local", AF_INET, kV4, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("a._http._tcp.local", "h.local", 80, 0, 0, 120), 0);
  ASSERT_EQ(mdnsdp_ptr_add("_http._tcp.local", "a._http._tcp.local", 120), 0);
  mdnsdp_clean_at(t + 119);
  EXPECT_EQ(count(0) + count(1) + count(2), 3);
  // The seconds the adds took may have moved "now" on by one.
  mdnsdp_clean_at(t + 121 + 2);
  EXPECT_EQ(count(0) + count(1) + count(2), 0);
}

TEST_F(MdnsStore, NegativeTtlNeverExpires) {
  const int32_t t = static_cast<int32_t>(time(nullptr));
  ASSERT_EQ(mdnsdp_target_add("h.local", AF_INET, kV4, -5), 0);
  mdnsdp_clean_at(t + 100000);
  EXPECT_EQ(count(1), 1);
}

// A record with TTL 0 says goodbye: it goes at the next clean pass instead
// of staying for ever.
TEST_F(MdnsStore, GoodbyeGoesAtNextClean) {
  const int32_t t = static_cast<int32_t>(time(nullptr));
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
  const int32_t t = static_cast<int32_t>(time(nullptr));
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
