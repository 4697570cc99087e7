// The client store: intake scenarios driven in-process, duplicate hosts,
// deletions, clears, expiry and loaded ids.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "clients/clients.h"
#include "clients/host_nic_relation.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

nic_record *obs(const std::string &json) {
  nic_record *r = nic_record_new();
  cJSON_Delete(r->attrs);
  r->attrs = cJSON_Parse(json.c_str());
  return r;
}

std::string rel() {
  JsonPtr j(hnrel_to_json(), cJSON_Delete);
  return print(j.get());
}

int nic_id_of(const char *mac) { return nics_find(mac, nullptr, nullptr); }

int host_of(int nic) {
  int h = -1;
  return hnrel_host_of_nic(nic, &h) == 0 ? h : -1;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    config_set_defaults();
    // Empty lists with their sequences at 0.
    JsonPtr h = parse(R"({"hosts":[],"host_id_seq":0})");
    JsonPtr n = parse(R"({"nics":[],"nic_id_seq":0})");
    ASSERT_EQ(hosts_load(h.get()), 0);
    ASSERT_EQ(nics_load(n.get()), 0);
    ASSERT_EQ(clients_init(), 0);
  }
  void TearDown() override { clients_deinit(); }
  clients_ctx &c() { return *clients_ctx_get(); }
};

TEST_F(Store, InitOnce) {
  EXPECT_EQ(clients_init(), -1);
  EXPECT_GT(c().ct, 0);
  EXPECT_EQ(_cli_data_add(nullptr), -1);
}

// A DHCP-like observation becomes one NIC under one host with the expected
// category, OS family and vendor; the MAC is stored in its one form.
TEST_F(Store, DhcpObservation) {
  ASSERT_EQ(_cli_data_add(obs(R"({"status":1,"mac":"a4-83-e7-12-34-56","ip":"192.168.1.20",)"
                              R"("hn":["Johns-iPhone"],"vdr":"Apple","dhn":"Johns-iPhone",)"
                              R"("dops":[1,121,3,6,15,108,114,119,252]})")),
            0);
  EXPECT_EQ(nics_count(), 1);
  EXPECT_EQ(hosts_count(), 1);
  EXPECT_EQ(c().nc, 1);
  EXPECT_EQ(c().hc, 1);
  nic_record *n = nics_get(1);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(json_get_str(n->attrs, "mac"), "A4:83:E7:12:34:56");
  host_record *h = hosts_get(1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(json_get_num(h->attrs, "devcat"), DEVCAT_MOBILE);
  EXPECT_EQ(json_get_num(h->attrs, "osfamily"), OSF_IOS);
  EXPECT_STREQ(json_get_str(h->attrs, "vdr"), "Apple");
  EXPECT_STREQ(json_get_str(h->attrs, "dhn"), "Johns-iPhone");
  EXPECT_EQ(print(json_get_item(h->attrs, "_m")), R"(["A4:83:E7:12:34:56"])");
  EXPECT_EQ(rel(), R"({"1":[1]})");
  // The same observation again merges into the NIC.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"A4:83:E7:12:34:56","ip":"192.168.1.20"})")), 0);
  EXPECT_EQ(nics_count(), 1);
  EXPECT_EQ(rel(), R"({"1":[1]})");
  EXPECT_NE(json_get_item(nics_get(1)->attrs, "_ut"), nullptr);
}

// The same MAC with a new address replaces its NIC under the same host,
// found by a shared name or, for a category other than Other and PC, by MAC.
TEST_F(Store, NewAddressSameHost) {
  struct Case {
    const char *first, *second;
    bool same_host;
  };
  const Case cases[] = {
      {R"({"mac":"02:00:00:00:00:01","ip":"10.0.0.5","hn":["nas-box"]})",
       R"({"mac":"02:00:00:00:00:01","ip":"10.0.0.6","hn":["nas-box"]})", true},
      {R"({"mac":"02:00:00:00:00:02","ip":"10.0.0.7","devtype":["iPhone"]})",
       R"({"mac":"02-00-00-00-00-02","ip":"10.0.0.8"})", true},
      // A PC is not found by its MAC alone.
      {R"({"mac":"02:00:00:00:00:03","ip":"10.0.0.9","devtype":["PC"]})",
       R"({"mac":"02:00:00:00:00:03","ip":"10.0.0.10"})", false},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.first);
    ASSERT_EQ(_cli_data_add(obs(cs.first)), 0);
    JsonPtr first = parse(cs.first);
    const char *mac = json_get_str(first.get(), "mac");
    const int old_nic = nic_id_of(mac);
    const int old_host = host_of(old_nic);
    ASSERT_EQ(_cli_data_add(obs(cs.second)), 0);
    const int new_nic = nic_id_of(mac);
    EXPECT_GT(new_nic, old_nic);  // a new NIC, the old one deleted
    EXPECT_EQ(nics_get(old_nic), nullptr);
    EXPECT_EQ(host_of(old_nic), -1);
    EXPECT_EQ(host_of(new_nic) == old_host, cs.same_host);
    EXPECT_EQ(c().nc, nics_count());
    EXPECT_EQ(c().hc, hosts_count());
  }
}

TEST_F(Store, SharedGenericNameStaysApart) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:01:01","hn":["iPhone"]})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:01:02","hn":["iphone"]})")), 0);
  EXPECT_EQ(hosts_count(), 2);
  EXPECT_EQ(rel(), R"({"1":[1],"2":[2]})");
  // A shared name that is not generic puts them together.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:01:03","hn":["kitchen-pad"]})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:01:04","hn":["Kitchen-Pad"]})")), 0);
  EXPECT_EQ(host_of(3), host_of(4));
}

TEST_F(Store, EmptyAddressesDeleteNothing) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:02:01","ip":"10.0.0.1"})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"00:00:00:00:00:00","ip":"0.0.0.0","ip6":"::"})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"hn":["lonely"]})")), 0);
  EXPECT_EQ(nics_count(), 3);
  EXPECT_EQ(c().nc, 3);
}

// An observation that carries a NIC's IPv4 address with a MAC that names no
// NIC (zero, broadcast, multicast, not a MAC at all) merges into that NIC and
// leaves its MAC and its host as they were.
TEST_F(Store, MacThatNamesNoNicKeepsTheReal) {
  const char *const macs[] = {"00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF", "01:00:5E:00:00:FB",
                              "not-a-mac"};
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:09:01","ip":"10.0.9.1","hn":["den-tv"]})")),
            0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:09:02","ip":"10.0.9.2","hn":["attic-pc"]})")),
            0);
  for (const char *mac : macs) {
    SCOPED_TRACE(mac);
    const std::string o = std::string(R"({"mac":")") + mac + R"(","ip":"10.0.9.1"})";
    ASSERT_EQ(_cli_data_add(obs(o)), 0);
    EXPECT_EQ(nics_count(), 2);
    EXPECT_EQ(hosts_count(), 2);
    EXPECT_STREQ(json_get_str(nics_get(1)->attrs, "mac"), "02:00:00:00:09:01");
    EXPECT_EQ(rel(), R"({"1":[1],"2":[2]})");
    EXPECT_EQ(print(json_get_item(hosts_get(1)->attrs, "_m")), R"(["02:00:00:00:09:01"])");
  }
}

// A client that sends a new name each time keeps only its latest 16 names.
TEST_F(Store, NameListsStayBounded) {
  constexpr int kNames = 16;
  for (int i = 0; i < 100; i++) {
    const std::string o = R"({"mac":"02:00:00:00:0a:01","ip":"10.0.10.1","hn":["name-)" +
                          std::to_string(i) + R"("]})";
    ASSERT_EQ(_cli_data_add(obs(o)), 0);
  }
  ASSERT_EQ(nics_count(), 1);
  ASSERT_EQ(hosts_count(), 1);
  for (const cJSON *attrs : {static_cast<const cJSON *>(nics_get(1)->attrs),
                             static_cast<const cJSON *>(hosts_get(1)->attrs)}) {
    const cJSON *hn = json_get_item(attrs, "hn");
    ASSERT_EQ(cJSON_GetArraySize(hn), kNames);
    EXPECT_STREQ(cJSON_GetArrayItem(hn, 0)->valuestring,
                 ("name-" + std::to_string(100 - kNames)).c_str());
    EXPECT_STREQ(cJSON_GetArrayItem(hn, kNames - 1)->valuestring, "name-99");
  }
}

// Two hosts that match after an update are merged into the earlier one with
// every NIC of the later one, also past 256 of them.
TEST_F(Store, DuplicateHostsMerge) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:03:00","hn":["first"]})")), 0);
  for (int i = 1; i <= 300; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", 0x10 + i / 256, i % 256);
    ASSERT_EQ(_cli_data_add(obs(std::string(R"({"mac":")") + mac + R"(","hn":["bulk"]})")), 0);
  }
  EXPECT_EQ(hosts_count(), 2);
  EXPECT_EQ(static_cast<int>(hnrel_all_nics_of_host(2).size()), 300);
  // One bulk NIC now also calls itself "first": its host meets host 1.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:10:05","hn":["first"]})")), 0);
  EXPECT_EQ(hosts_count(), 1);
  EXPECT_EQ(c().hc, 1);
  EXPECT_EQ(hosts_get(2), nullptr);
  EXPECT_EQ(static_cast<int>(hnrel_all_nics_of_host(1).size()), 301);
  EXPECT_EQ(hnrel_count(), 1);
  host_record *h = hosts_get(1);
  EXPECT_EQ(print(json_get_item(h->attrs, "_h")), "[2]");
  EXPECT_EQ(print(json_get_item(h->attrs, "hn")), R"(["first","bulk"])");
}

TEST_F(Store, ChainOfMerges) {
  // Hosts 1 and 2 do not match; host 3 takes both names in and meets both:
  // 3 goes into 2 and then 2 into 1, all NICs end under host 1.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:01","hn":["one"]})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:02","hn":["two"]})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:03","hn":["three"]})")), 0);
  ASSERT_EQ(hosts_count(), 3);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:03","hn":["two","one"]})")), 0);
  EXPECT_EQ(hosts_count(), 1);
  EXPECT_EQ(rel(), R"({"1":[1,2,3]})");
}

TEST_F(Store, DeletesAndClears) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:01","ip":"10.0.5.1","hn":["a"]})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:02","ip":"10.0.5.2","hn":["a"]})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:03","ip":"10.0.5.3","hn":["b"]})")), 0);
  EXPECT_EQ(clients_delete_host(1), 0);  // its NICs stay, under no host
  EXPECT_EQ(nics_count(), 3);
  EXPECT_EQ(rel(), R"({"2":[3]})");
  EXPECT_EQ(c().hc, 1);
  EXPECT_EQ(clients_delete_nics("02:00:00:00:05:01", "10.0.5.3", nullptr), 2);
  EXPECT_EQ(c().nc, 1);
  EXPECT_EQ(rel(), "{}");
  EXPECT_EQ(clients_delete_nic(2), 0);
  EXPECT_EQ(c().nc, 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:04","hn":["c"]})")), 0);
  EXPECT_EQ(clients_clear_nics(), 0);
  EXPECT_EQ(nics_count(), 0);
  EXPECT_EQ(hosts_count(), 2);
  EXPECT_EQ(clients_clear(), 0);
  EXPECT_EQ(hosts_count(), 0);
  EXPECT_EQ(c().hc + c().nc, 0);
  // Sequences are kept by a clear.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:05"})")), 0);
  EXPECT_EQ(nic_id_of("02:00:00:00:05:05"), 5);
  EXPECT_NE(hosts_get(4), nullptr);
}

TEST_F(Store, DataAccessors) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:06:01","hn":["x"]})")), 0);
  EXPECT_EQ(clients_data_get_length(CLI_TARGET_HOSTS), 1);
  EXPECT_EQ(clients_data_get_length(CLI_TARGET_NICS), 1);
  EXPECT_EQ(clients_data_get_length(7), -1);
  int seen = 0;
  auto count = [](void *, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
  };
  EXPECT_EQ(clients_data_iterate(CLI_TARGET_NICS, count, &seen), 0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(clients_data_iterate(5, count, &seen), -1);
  EXPECT_EQ(capture([](FILE *f) {
              EXPECT_EQ(clients_data_dump(CLI_TARGET_REL, f), 0);
              EXPECT_EQ(clients_data_dump(3, f), -1);
            }),
            R"({"1":[1]})");
}

TEST_F(Store, Expiry) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:07:01","status":1})")), 0);
  config_get()->nics_expired_time = 300;
  _cli_expire_routine_fn(nullptr);
  EXPECT_EQ(nic_get_num(nics_get(1), "status"), 0);  // no "_ut": expired at once
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:07:01","status":1})")), 0);
  _cli_expire_routine_fn(nullptr);
  EXPECT_EQ(nic_get_num(nics_get(1), "status"), 1);  // updated just now
}

// A loaded state: new ids never collide with loaded ones, loaded duplicate
// hosts are merged by the next intake, and a NIC related to a host that is
// not there is placed under a real one.
TEST_F(Store, LoadedState) {
  JsonPtr hs = parse(R"({"hosts":[{"id":10,"hn":["dup"]},{"id":11,"hn":["DUP"]}],"host_id_seq":2})");
  JsonPtr ns = parse(R"({"nics":[{"id":20,"mac":"02:00:00:00:08:01","hn":["dup"]},)"
                     R"({"id":21,"mac":"02:00:00:00:08:02"}],"nic_id_seq":3})");
  JsonPtr rs = parse(R"({"10":[20],"99":[21]})");
  {
    std::unique_lock<std::shared_mutex> lock(c().lock);
    ASSERT_EQ(hosts_load(hs.get()), 0);
    ASSERT_EQ(nics_load(ns.get()), 0);
    ASSERT_EQ(hnrel_load(rs.get()), 0);
    c().hc = 2;
    c().nc = 2;
  }
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:08:02","status":1})")), 0);
  EXPECT_EQ(host_of(21), 12);
  EXPECT_NE(hosts_get(12), nullptr);
  EXPECT_EQ(hosts_get(11), nullptr);  // merged into 10
  EXPECT_EQ(rel(), R"({"10":[20],"12":[21]})");
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:08:03"})")), 0);
  EXPECT_EQ(nic_id_of("02:00:00:00:08:03"), 22);
  EXPECT_EQ(host_of(22), 13);
  EXPECT_EQ(c().hc, hosts_count());
  EXPECT_EQ(c().nc, nics_count());
}

// A hand-made file with one id on two hosts: the duplicate search merges
// the later record into the earlier one and frees exactly that record.
TEST_F(Store, DuplicateIdsInLoadedHosts) {
  JsonPtr hs = parse(R"({"hosts":[{"id":5,"hn":["twin"]},{"id":5,"hn":["TWIN"],"duid":"x"}],)"
                     R"("host_id_seq":5})");
  {
    std::unique_lock<std::shared_mutex> lock(c().lock);
    ASSERT_EQ(hosts_load(hs.get()), 0);
    c().hc = 2;
  }
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:09:01","hn":["twin"]})")), 0);
  EXPECT_EQ(hosts_count(), 1);
  EXPECT_EQ(c().hc, 1);
  host_record *h = hosts_get(5);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(json_get_str(h->attrs, "duid"), "x");
  EXPECT_EQ(rel(), R"({"5":[1]})");
}

}  // namespace
