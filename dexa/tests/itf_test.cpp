// The interface list filled from configured address lists: the adding rules,
// lookups, copies, counters and the dump text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "itf_list.h"
#include "utils/conf.h"
#include "test_util.h"

namespace {

class Itf : public ::testing::Test {
 protected:
  void SetUp() override {
    config_set_defaults();
    ASSERT_EQ(itf_list_init(), 0);  // dexa:lan empty: an empty list
  }
  void TearDown() override { itf_list_release(); }

  static std::string dump() { return capture(itf_list_dump); }
  static int is_lan4(const char *a) { return itf_list_is_lan_str(2, a); }
};

// A list text gives at most ITF_TEXT_MAX entries, the first ones; tokens
// that add nothing (covered or bad) do not count; each text has its own.
TEST_F(Itf, AListTextStopsAtItsBound) {
  struct Case {
    const char *name;
    int distinct;    // distinct host addresses in the LAN text
    bool with_noise;  // a covered and a bad token before each
    int wan;         // distinct WAN addresses
    int lan_entries, wan_entries;
  };
  const Case cases[] = {
      {"under", ITF_TEXT_MAX - 1, false, 0, ITF_TEXT_MAX - 1, 0},
      {"at", ITF_TEXT_MAX, false, 0, ITF_TEXT_MAX, 0},
      {"far beyond", 70000, false, 0, ITF_TEXT_MAX, 0},
      {"noise does not count", ITF_TEXT_MAX + 5, true, 0, ITF_TEXT_MAX, 0},
      {"each text its own", ITF_TEXT_MAX + 5, false, ITF_TEXT_MAX + 5, ITF_TEXT_MAX, ITF_TEXT_MAX},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string lan, wan;
    if (k.with_noise) lan = "10.0.0.0/8,";
    for (int i = 0; i < k.distinct; i++) {
      if (k.with_noise) lan += "10.0.0.1/32,bogus,";
      lan += "192.168." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "/32,";
    }
    for (int i = 0; i < k.wan; i++)
      wan += "100.64." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "/32,";
    itf_list_set_lan(lan.c_str(), wan.empty() ? nullptr : wan.c_str());
    // (With noise, 10.0.0.0/8 is the first entry; what it covers adds none.)
    EXPECT_EQ(itf_list_count(ITF_KIND_LAN), k.lan_entries);
    EXPECT_EQ(itf_list_count(ITF_KIND_WAN), k.wan_entries);
    if (!k.with_noise && k.distinct > ITF_TEXT_MAX) {
      // The first ones are kept.
      const std::string d = dump();
      auto host = [](int i) {
        return "192.168." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "/32\n";
      };
      EXPECT_NE(d.find(host(ITF_TEXT_MAX - 1)), std::string::npos);
      EXPECT_EQ(d.find(host(ITF_TEXT_MAX)), std::string::npos);
    }
  }
}

TEST_F(Itf, EmptyListLetsEverythingThrough) {
  EXPECT_EQ(itf_list_count(ITF_KIND_ALL), 0);
  EXPECT_EQ(is_lan4("8.8.8.8"), 1);
  EXPECT_EQ(itf_list_is_lan_str(10, "2001:db8::1"), 1);
  int count = 5;
  EXPECT_EQ(itf_list_get(ITF_KIND_ALL, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(itf_list_init(), -1);  // already built
  EXPECT_EQ(dump(), "Total interfaces: 0\nWAN interfaces: 0\nLAN interfaces: 0\n");
}

TEST_F(Itf, AddingRules) {
  // 10.0.0.0/8 after 10.1.2.3/16 (rule 4): the entry keeps its address.
  itf_list_set_lan("10.1.2.3/16,10.0.0.0/8", nullptr);
  EXPECT_EQ(dump(),
            "Total interfaces: 1\nWAN interfaces: 0\nLAN interfaces: 1\n"
            "[l] <no name>: 10.1.2.3/16\n");
  // 10.1.2.3/16 after 10.0.0.0/8 is covered (rule 3).
  itf_list_set_lan("10.0.0.0/8", "10.1.2.3/16");
  EXPECT_EQ(dump(),
            "Total interfaces: 1\nWAN interfaces: 0\nLAN interfaces: 1\n"
            "[l] <no name>: 10.0.0.0/8\n");
  // LAN tokens come first: 10.0.0.0/8, then 10.1.2.3 (/32) is covered (rule 3).
  itf_list_set_lan("10.0.0.0/8,10.1.2.3", nullptr);
  EXPECT_EQ(itf_list_count(ITF_KIND_ALL), 1);
  // The same prefix and address again (rule 2) takes the new kind.
  itf_list_set_lan("192.168.1.0/24", "192.168.1.0/24");
  EXPECT_EQ(itf_list_count(ITF_KIND_WAN), 1);
  EXPECT_EQ(itf_list_count(ITF_KIND_LAN), 0);
  // Tokens: blanks trimmed, empty tokens skipped, IPv6 without prefix is /128,
  // bad tokens ignored.
  itf_list_set_lan(" 192.168.1.1/24 ,,2001:db8::1, bogus,10.0.0.1/33,10.0.0.2/x,10.0.0.3/-1,"
                   "10.0.0.4/,fd00::/200",
                   "100.64.0.1/10");
  EXPECT_EQ(dump(),
            "Total interfaces: 3\nWAN interfaces: 1\nLAN interfaces: 2\n"
            "[l] <no name>: 192.168.1.1/24\n"
            "[l] <no name>: 2001:0DB8:0000:0000:0000:0000:0000:0001/128\n"
            "[w] <no name>: 100.64.0.1/10\n");
  const std::string too_long = std::string(70, ' ') + "10.0.0.9/8";  // 64 and more: ignored
  itf_list_set_lan(too_long.c_str(), nullptr);
  EXPECT_EQ(itf_list_count(ITF_KIND_ALL), 0);
}

TEST_F(Itf, LookupAndLan) {
  itf_list_set_lan("192.168.1.1/24,fd00:1::1/64", "203.0.113.7/24");
  uint8_t a[16];
  inet_pton(AF_INET, "192.168.1.1", a);
  EXPECT_EQ(itf_list_lookup(2, a), ITF_MATCH_SELF);
  EXPECT_EQ(itf_list_is_lan(2, a), 0);  // the router's own address
  inet_pton(AF_INET, "192.168.1.77", a);
  EXPECT_EQ(itf_list_lookup(2, a), ITF_MATCH_LAN);
  inet_pton(AF_INET, "203.0.113.9", a);
  EXPECT_EQ(itf_list_lookup(2, a), ITF_MATCH_WAN);
  inet_pton(AF_INET, "8.8.8.8", a);
  EXPECT_EQ(itf_list_lookup(2, a), ITF_MATCH_NONE);
  EXPECT_EQ(itf_list_lookup(3, a), -1);
  EXPECT_EQ(itf_list_lookup(2, nullptr), -1);
  EXPECT_EQ(is_lan4("192.168.1.200"), 1);
  EXPECT_EQ(is_lan4("8.8.8.8"), 0);  // there are LAN entries: unknown is not LAN
  EXPECT_EQ(is_lan4("203.0.113.1"), 0);
  EXPECT_EQ(is_lan4("not an address"), 0);
  EXPECT_EQ(itf_list_is_lan_str(10, "fd00:1::abcd"), 1);
  EXPECT_EQ(itf_list_is_lan_str(10, "fd00:2::abcd"), 0);
  EXPECT_EQ(itf_list_is_lan_str(7, "192.168.1.2"), 0);
}

TEST_F(Itf, Copies) {
  itf_list_set_lan("192.168.1.1/24,10.0.0.1/8", "203.0.113.7/24");
  int count = 0;
  itf_info *all = itf_list_get(ITF_KIND_ALL, &count);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(all[0].family, 2);
  EXPECT_EQ(all[0].prefix, 24);
  EXPECT_EQ(all[1].addr[0], 10);
  EXPECT_EQ(all[2].kind, ITF_KIND_WAN);
  itf_list_free_copy(all);

  itf_info *wan = itf_list_get(ITF_KIND_WAN, &count);
  ASSERT_NE(wan, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(wan[0].addr[0], 203);
  free(wan);

  // Another kind: the caller's count is the maximum, never beyond the list.
  count = 2;
  itf_info *some = itf_list_get(9, &count);
  ASSERT_NE(some, nullptr);
  EXPECT_EQ(count, 2);
  itf_list_free_copy(some);
  count = 50;
  some = itf_list_get(9, &count);
  EXPECT_EQ(count, 3);
  itf_list_free_copy(some);
  EXPECT_EQ(itf_list_count(9), 0);
  itf_list_free_copy(nullptr);
}

TEST_F(Itf, ConfiguredLanAtInit) {
  itf_list_release();
  dexa_config *c = config_get();
  snprintf(c->lan, sizeof c->lan, "%s", "10.9.0.1/16, 10.9.1.1");
  ASSERT_EQ(itf_list_init(), 0);
  EXPECT_EQ(itf_list_count(ITF_KIND_LAN), 1);
}

TEST_F(Itf, UninitialisedListAnswersNothing) {
  itf_list_release();
  EXPECT_EQ(itf_list_count(ITF_KIND_ALL), 0);
  int count = 3;
  EXPECT_EQ(itf_list_get(ITF_KIND_ALL, &count), nullptr);
  EXPECT_EQ(itf_list_set_lan("10.0.0.1/8", nullptr), 0);
  EXPECT_EQ(itf_list_count(ITF_KIND_ALL), 0);
  EXPECT_EQ(dump(), "");
  ASSERT_EQ(itf_list_init(), 0);  // for TearDown
}

}  // namespace
