// The client store: intake scenarios driven in-process, duplicate hosts,
// deletions, clears, expiry and loaded ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "clients/clients.h"
#include "clients/clilist.h"
#include "clients/host_nic_relation.h"
#include "data_provider/lan_known.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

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
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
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
// found by the name the router leased it under or, for a category other
// than Other and PC, by MAC; a name it only announced finds nothing.
TEST_F(Store, NewAddressSameHost) {
  struct Case {
    const char *first, *second;
    bool same_host;
  };
  const Case cases[] = {
      {R"({"mac":"02:00:00:00:00:01","ip":"10.0.0.5","hn":["nas-box"],"dhn":"nas-box"})",
       R"({"mac":"02:00:00:00:00:01","ip":"10.0.0.6","hn":["nas-box"],"dhn":"nas-box"})", true},
      {R"({"mac":"02:00:00:00:00:04","ip":"10.0.0.11","hn":["nas-box2"]})",
       R"({"mac":"02:00:00:00:00:04","ip":"10.0.0.12","hn":["nas-box2"]})", false},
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

// Two NICs are one host by a name only when the router leased both under
// it and it is no generic device name; names they announce join nothing.
TEST_F(Store, SharedNamesJoinOnlyWhenLeased) {
  struct Case {
    const char *first, *second;
    bool same_host;
  };
  const Case cases[] = {
      {R"({"hn":["iPhone"],"dhn":"iPhone"})", R"({"hn":["iphone"],"dhn":"iphone"})", false},
      {R"({"hn":["kitchen-pad"],"dhn":"kitchen-pad"})",
       R"({"hn":["Kitchen-Pad"],"dhn":"Kitchen-Pad"})", true},
      {R"({"hn":["kitchen-pad"]})", R"({"hn":["Kitchen-Pad"]})", false},
      {R"({"hn":["kitchen-pad"],"dhn":"kitchen-pad"})", R"({"hn":["kitchen-pad"]})", false},
      {R"({"hn":["kitchen-pad"]})", R"({"hn":["kitchen-pad"],"dhn":"kitchen-pad"})", false},
      {R"({"hn":["kitchen-pad"],"dhn":"evil"})", R"({"hn":["kitchen-pad"],"dhn":"kitchen-pad"})",
       false},
  };
  int k = 0;
  for (const Case &cs : cases) {
    SCOPED_TRACE(std::string(cs.first) + " / " + cs.second);
    clients_clear();
    char m1[32], m2[32];
    snprintf(m1, sizeof m1, "02:00:00:00:01:%02X", 2 * k);
    snprintf(m2, sizeof m2, "02:00:00:00:01:%02X", 2 * k + 1);
    k++;
    JsonPtr a = parse(cs.first), b = parse(cs.second);
    cJSON_AddStringToObject(a.get(), "mac", m1);
    cJSON_AddStringToObject(b.get(), "mac", m2);
    ASSERT_EQ(_cli_data_add(obs(print(a.get()))), 0);
    ASSERT_EQ(_cli_data_add(obs(print(b.get()))), 0);
    EXPECT_EQ(hosts_count(), cs.same_host ? 1 : 2);
    EXPECT_EQ(host_of(nic_id_of(m1)) == host_of(nic_id_of(m2)), cs.same_host);
  }
}

// LAN hosts announcing other devices' names from their own MACs and
// addresses, before and after the devices themselves are seen: every device
// and every announcer stays a host of its own, and no announced name or
// model reaches another device's host. A second NIC the router leased under
// the printer's name, and a phone back with a new MAC under its lease name,
// still join their hosts.
TEST_F(Store, AnnouncedNamesOfOtherDevicesJoinNothing) {
  struct Obs {
    const char *mac, *json;
  };
  const Obs devices[] = {
      {"02:00:00:00:0a:20", R"("ip":"10.0.0.20","hn":["printer-4f"],"dhn":"printer-4f")"},
      {"02:00:00:00:0a:20", R"("ip":"10.0.0.20","hn":["printer-4f"],"mdl":"LaserJet 400")"},
      {"02:00:00:00:0a:30", R"("ip":"10.0.0.30","hn":["johns-phone"],"dhn":"johns-phone")"},
      {"02:00:00:00:0a:40", R"("ip":"10.0.0.40","hn":["kitchen-speaker"])"},
      {"02:00:00:00:0a:50", R"("ip":"10.0.0.50","hn":["office-mfp"],"mdl":"MFP 7")"},
  };
  const Obs squatters[] = {
      {"02:00:00:00:0a:66", R"("ip":"10.0.0.66","hn":["evil"],"dhn":"evil")"},
      {"02:00:00:00:0a:66", R"("ip":"10.0.0.66","hn":["printer-4f","Printer-4F"],"mdl":"SQUAT")"},
      {"02:00:00:00:0a:99",
       R"("ip":"10.0.0.99","hn":["johns-phone","kitchen-speaker","office-mfp"],"mdl":"SQUAT")"},
  };
  auto add = [](const Obs &o) {
    return _cli_data_add(obs(std::string(R"({"mac":")") + o.mac + "\"," + o.json + "}"));
  };
  for (bool squatters_first : {false, true}) {
    SCOPED_TRACE(squatters_first ? "squatters first" : "devices first");
    clients_clear();
    if (squatters_first) {
      for (const Obs &o : squatters) ASSERT_EQ(add(o), 0);
    }
    for (const Obs &o : devices) ASSERT_EQ(add(o), 0);
    if (!squatters_first) {
      for (const Obs &o : squatters) ASSERT_EQ(add(o), 0);
    }
    // The squatters again, after the devices were seen once more.
    for (const Obs &o : devices) ASSERT_EQ(add(o), 0);
    for (const Obs &o : squatters) ASSERT_EQ(add(o), 0);
    EXPECT_EQ(hosts_count(), 6);
    std::vector<int> hosts;
    for (const char *mac : {"02:00:00:00:0a:20", "02:00:00:00:0a:30", "02:00:00:00:0a:40",
                            "02:00:00:00:0a:50", "02:00:00:00:0a:66", "02:00:00:00:0a:99"}) {
      const int h = host_of(nic_id_of(mac));
      EXPECT_GT(h, 0) << mac;
      EXPECT_EQ(std::count(hosts.begin(), hosts.end(), h), 0) << mac << " shares host " << h;
      hosts.push_back(h);
    }
    for (int i = 0; i < 4; i++) {
      host_record *h = hosts_get(hosts[i]);
      ASSERT_NE(h, nullptr);
      const char *mdl = json_get_str(h->attrs, "mdl");
      EXPECT_TRUE(mdl == nullptr || strcmp(mdl, "SQUAT") != 0) << print(h->attrs);
    }
    // The honest twins: a second NIC the router leased under the printer's
    // name, and the phone under a new MAC with the same lease name.
    ASSERT_EQ(add({"02:00:00:00:0a:21", R"("ip":"10.0.0.21","dhn":"printer-4f")"}), 0);
    ASSERT_EQ(add({"02:00:00:00:0a:31", R"("ip":"10.0.0.31","dhn":"Johns-Phone")"}), 0);
    EXPECT_EQ(host_of(nic_id_of("02:00:00:00:0a:21")), hosts[0]);
    EXPECT_EQ(host_of(nic_id_of("02:00:00:00:0a:31")), hosts[1]);
    EXPECT_EQ(hosts_count(), 6);
  }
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
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:03:00","hn":["first"],"dhn":"first"})")),
            0);
  for (int i = 1; i <= 300; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", 0x10 + i / 256, i % 256);
    ASSERT_EQ(_cli_data_add(obs(std::string(R"({"mac":")") + mac +
                                R"(","hn":["bulk"],"dhn":"bulk"})")),
              0);
  }
  EXPECT_EQ(hosts_count(), 2);
  EXPECT_EQ(static_cast<int>(hnrel_all_nics_of_host(2).size()), 300);
  // One bulk NIC only announcing "first" changes nothing.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:10:05","hn":["first"]})")), 0);
  EXPECT_EQ(hosts_count(), 2);
  // Leased as "first" now: its host meets host 1.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:10:05","hn":["first"],"dhn":"first"})")),
            0);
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
  // Hosts 1 and 2 do not match; host 3 takes host 2's DUID and host 1's
  // lease name in and meets both: 3 goes into 2 (DUID), which then holds
  // the lease name, and 2 into 1, all NICs end under host 1.
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:01","dhn":"one"})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:02","dhn":"two","duid":"d2"})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:03","dhn":"three"})")), 0);
  ASSERT_EQ(hosts_count(), 3);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:04:03","dhn":"one","duid":"d2"})")), 0);
  EXPECT_EQ(hosts_count(), 1);
  EXPECT_EQ(rel(), R"({"1":[1,2,3]})");
}

TEST_F(Store, DeletesAndClears) {
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:01","ip":"10.0.5.1","dhn":"a"})")), 0);
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:05:02","ip":"10.0.5.2","dhn":"a"})")), 0);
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
  JsonPtr hs = parse(R"({"hosts":[{"id":10,"hn":["dup"],"dhn":"dup"},{"id":11,"dhn":"DUP"}],"host_id_seq":2})");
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
// ---- Bounds ----

std::string mac_of(int i) {
  char m[18];
  snprintf(m, sizeof m, "02:00:00:00:%02X:%02X", (i >> 8) & 255, i & 255);
  return m;
}

// An observation of device i: its own MAC and IPv4 address, and the extra
// members given.
nic_record *device(int i, const std::string &extra = "") {
  return obs("{\"mac\":\"" + mac_of(i) + "\",\"ip\":\"10.0." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "\"" + extra + "}");
}

bool stored(int i) { return nics_find(mac_of(i).c_str(), nullptr, nullptr) != -1; }

class Bounds : public Store {
 protected:
  void bound(int max_nics, int max_hosts) {
    config_get()->max_nics = max_nics;
    config_get()->max_hosts = max_hosts;
  }
  // The relation names only stored NICs and hosts, and the counters are
  // the lists' lengths.
  void expect_whole() {
    JsonPtr r(hnrel_to_json(), cJSON_Delete);
    const cJSON *h = nullptr;
    cJSON_ArrayForEach(h, r.get()) {
      EXPECT_NE(hosts_get(atoi(h->string)), nullptr) << h->string;
      const cJSON *n = nullptr;
      cJSON_ArrayForEach(n, h) EXPECT_NE(nics_get(n->valueint), nullptr) << n->valueint;
    }
    EXPECT_EQ(c().nc, nics_count());
    EXPECT_EQ(c().hc, hosts_count());
  }
};

// At the bound the NIC seen least recently gives way, with its place in the
// relation; its host stays (it may be found again by its MAC or names).
TEST_F(Bounds, LeastRecentlySeenNicGivesWay) {
  bound(3, 100);
  for (int i = 1; i <= 3; i++) ASSERT_EQ(_cli_data_add(device(i)), 0);
  ASSERT_EQ(_cli_data_add(device(1)), 0);  // seen again: now the latest
  ASSERT_EQ(_cli_data_add(device(4)), 0);
  EXPECT_TRUE(stored(1) && !stored(2) && stored(3) && stored(4));
  EXPECT_EQ(nics_count(), 3);
  EXPECT_EQ(hosts_count(), 4);
  EXPECT_EQ(rel(), R"({"1":[1],"3":[3],"4":[4]})");
  ASSERT_EQ(_cli_data_add(device(5)), 0);
  EXPECT_TRUE(stored(1) && !stored(3) && stored(4) && stored(5));
  EXPECT_EQ(rel(), R"({"1":[1],"4":[4],"5":[5]})");
  expect_whole();
}

// A full store keeps the devices the router leased: a device it did not
// lease never makes one give way (of NICs or of hosts). It takes the place
// of the least recently seen device without a lease, or, when every other
// is leased, is itself not stored (-1); a leased newcomer makes the least
// recently seen unleased device give way first, and a leased one only when
// there is no other.
TEST_F(Bounds, LeasedDevicesNeverGiveWayToUnleased) {
  struct Case {
    const char *what;
    int max_nics, max_hosts;
  };
  const Case cases[] = {{"NICs", 2, 100}, {"hosts", 100, 2}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    lan_known_reset();
    clients_deinit();
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    bound(k.max_nics, k.max_hosts);
    lan_known_lease(mac_of(1).c_str(), "10.0.0.2");
    lan_known_lease(mac_of(2).c_str(), "10.0.0.3");
    ASSERT_EQ(_cli_data_add(device(1, R"(,"hn":["alice-laptop"])")), 0);
    ASSERT_EQ(_cli_data_add(device(2, R"(,"hn":["bob-phone"])")), 0);
    // Invented devices, one after the other: none is stored, both leases
    // stay.
    for (int i = 100; i < 110; i++) EXPECT_EQ(_cli_data_add(device(i)), -1) << i;
    EXPECT_TRUE(stored(1) && stored(2));
    EXPECT_FALSE(stored(100) || stored(109));
    EXPECT_EQ(nics_count(), 2);
    EXPECT_EQ(hosts_count(), 2);
    expect_whole();
    // A third lease: the least recently seen lease gives way to it.
    lan_known_lease(mac_of(3).c_str(), "10.0.0.4");
    ASSERT_EQ(_cli_data_add(device(3)), 0);
    EXPECT_TRUE(!stored(1) && stored(2) && stored(3));
    expect_whole();
    // With room for one unleased device, each newcomer takes its place.
    bound(k.max_nics == 2 ? 3 : 100, k.max_hosts == 2 ? 3 : 100);
    ASSERT_EQ(_cli_data_add(device(200)), 0);
    ASSERT_EQ(_cli_data_add(device(201)), 0);
    EXPECT_TRUE(stored(2) && stored(3) && !stored(200) && stored(201));
    // A leased newcomer makes the unleased device give way, not a lease,
    // although both leases were seen before it.
    lan_known_lease(mac_of(4).c_str(), "10.0.0.5");
    ASSERT_EQ(_cli_data_add(device(4)), 0);
    EXPECT_TRUE(stored(2) && stored(3) && stored(4) && !stored(201));
    expect_whole();
  }
  lan_known_reset();
}

// A device a full store does not take changes nothing of the host it would
// have joined: an unleased newcomer under a leased device's host name, with
// every other NIC leased, leaves that host's names, MACs, type and model as
// they were (and is not stored). The honest twin: with room for it, the
// same newcomer joins the host and says what it says.
TEST_F(Bounds, RefusedNewcomerChangesNoHost) {
  lan_known_reset();
  bound(2, 100);
  lan_known_lease(mac_of(1).c_str(), "10.0.0.2");
  lan_known_lease(mac_of(2).c_str(), "10.0.0.3");
  ASSERT_EQ(_cli_data_add(device(1, R"(,"hn":["alice-laptop"],"os":"Windows")")), 0);
  ASSERT_EQ(_cli_data_add(device(2, R"(,"hn":["bob-phone"])")), 0);
  const int alice = host_of(nic_id_of(mac_of(1).c_str()));
  ASSERT_GT(alice, 0);
  auto host_text = [&] {
    const host_record *h = hosts_get(alice);
    return h != nullptr ? print(h->attrs) : std::string("(gone)");
  };
  const std::string before = host_text();
  const std::string squat =
      R"(,"hn":["alice-laptop","evil"],"os":"Evil OS","mdl":"SQUAT","devtype":["Printer"])";
  for (int i = 100; i < 104; i++) {
    EXPECT_EQ(_cli_data_add(device(i, squat)), -1) << i;
    EXPECT_FALSE(stored(i)) << i;
    EXPECT_EQ(host_text(), before) << i;
  }
  EXPECT_TRUE(stored(1) && stored(2));
  expect_whole();
  // Room for one more: the same newcomer is taken, as a host of its own
  // (the names it announces join nothing), and alice's host is unchanged.
  bound(3, 100);
  ASSERT_EQ(_cli_data_add(device(100, squat)), 0);
  EXPECT_TRUE(stored(100));
  EXPECT_NE(host_of(nic_id_of(mac_of(100).c_str())), alice);
  EXPECT_EQ(host_text(), before);
  expect_whole();
  lan_known_reset();
}

// At the bound the host seen least recently gives way with all its NICs; a
// host is seen whenever one of its NICs is.
TEST_F(Bounds, LeastRecentlySeenHostGivesWayWithItsNics) {
  bound(100, 2);
  ASSERT_EQ(_cli_data_add(device(1, R"(,"dhn":"den-laptop")")), 0);
  ASSERT_EQ(_cli_data_add(device(11, R"(,"dhn":"den-laptop")")), 0);
  ASSERT_EQ(_cli_data_add(device(2)), 0);
  ASSERT_EQ(rel(), R"({"1":[1,2],"2":[3]})");
  ASSERT_EQ(_cli_data_add(device(11)), 0);  // host 1 seen through its second NIC
  ASSERT_EQ(_cli_data_add(device(3)), 0);
  EXPECT_EQ(hosts_get(2), nullptr);
  EXPECT_FALSE(stored(2));
  EXPECT_EQ(rel(), R"({"1":[1,2],"3":[4]})");
  expect_whole();
  ASSERT_EQ(_cli_data_add(device(4)), 0);
  EXPECT_EQ(hosts_get(1), nullptr);
  EXPECT_TRUE(!stored(1) && !stored(11) && stored(3) && stored(4));
  EXPECT_EQ(rel(), R"({"3":[4],"4":[5]})");
  EXPECT_EQ(nics_count(), 2);
  expect_whole();
  // The ids go on from where they were.
  ASSERT_EQ(_cli_data_add(device(5)), 0);
  EXPECT_EQ(rel(), R"({"4":[5],"5":[6]})");
}

// One warning per episode: entries giving way one after the other log once;
// an addition that finds room ends the episode, and the next one that makes
// an entry give way logs again.
TEST_F(Bounds, PressureLoggedOncePerEpisode) {
  bound(2, 100);
  auto lines = [](const std::string &log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Client store full", at)) != std::string::npos; at++) n++;
    return n;
  };
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 6; i++) ASSERT_EQ(_cli_data_add(device(i)), 0);
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), 1u);
  testing::internal::CaptureStderr();
  ASSERT_EQ(clients_delete_nics(mac_of(6).c_str(), nullptr, nullptr), 1);
  ASSERT_EQ(_cli_data_add(device(7)), 0);  // room: the episode is over
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), 0u);
  testing::internal::CaptureStderr();
  ASSERT_EQ(_cli_data_add(device(8)), 0);
  ASSERT_EQ(_cli_data_add(device(9)), 0);
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), 1u);
  EXPECT_TRUE(stored(8) && stored(9) && !stored(7));
  expect_whole();
}

// A client-list file larger than the bounds is cut to them on import, the
// least recently updated NICs (and the hosts of those) first.
TEST_F(Bounds, LoadedFileCutToBounds) {
  const char *file =
      R"({"rs":{"1":[1],"2":[2],"3":[3]},)"
      R"("hs":{"hosts":[{"id":1},{"id":2},{"id":3}],"host_id_seq":3},)"
      R"("ns":{"nics":[{"id":1,"mac":"02:00:00:00:00:01","_ut":300},)"
      R"({"id":2,"mac":"02:00:00:00:00:02","_ut":100},)"
      R"({"id":3,"mac":"02:00:00:00:00:03","_ut":200}],"nic_id_seq":3},)"
      R"("hc":3,"nc":3,"ct":1,"lt":2})";
  struct Case {
    int max_nics, max_hosts, hosts;
  };
  for (const Case &k : {Case{2, 100, 3}, Case{100, 2, 2}}) {
    bound(k.max_nics, k.max_hosts);
    JsonPtr j = parse(file);
    ASSERT_EQ(clients_data_import(j.get()), 0);
    EXPECT_EQ(rel(), R"({"1":[1],"3":[3]})") << k.max_nics;
    EXPECT_EQ(nics_count(), 2);
    EXPECT_EQ(hosts_count(), k.hosts);
    expect_whole();
  }
}

// The lists of a record are bounded too: a host that NIC after NIC joins by
// its lease name keeps its latest MACs; a host's ports their latest.
TEST_F(Bounds, RecordListsStayBounded) {
  for (int i = 1; i <= 40; i++) ASSERT_EQ(_cli_data_add(device(i, R"(,"dhn":"den-laptop")")), 0);
  host_record *h = hosts_get(1);
  ASSERT_NE(h, nullptr);
  const cJSON *m = json_get_item(h->attrs, "_m");
  ASSERT_EQ(cJSON_GetArraySize(m), ATTR_LIST_MAX);
  EXPECT_STREQ(cJSON_GetArrayItem(m, 0)->valuestring, mac_of(40).c_str());
  std::string ports;
  for (int p = 1; p <= 300; p++) ports += (p > 1 ? "," : "") + std::to_string(p);
  ASSERT_EQ(_cli_data_add(device(1, ",\"ports\":[" + ports + "]")), 0);
  const cJSON *hp = json_get_item(hosts_get(1)->attrs, "ports");
  ASSERT_EQ(cJSON_GetArraySize(hp), ATTR_PORTS_MAX);
  EXPECT_EQ(cJSON_GetArrayItem(hp, ATTR_PORTS_MAX - 1)->valueint, 300);
}

// A record stays small: an observation larger than any real one is refused
// whole, and the services a NIC gathers over merges keep their latest.
TEST_F(Bounds, RecordSizeStaysBounded) {
  ASSERT_EQ(_cli_data_add(device(1, ",\"fp\":\"" + std::string(NIC_OBS_MAX_BYTES, 'x') + "\"")), -1);
  EXPECT_EQ(nics_count(), 0);
  EXPECT_EQ(hosts_count(), 0);
  for (int i = 1; i <= 40; i++) {
    const std::string srv = ",\"srvs\":{\"_s" + std::to_string(i) + "._tcp\":{\"txt\":\"" +
                            std::string(100, 'a') + "\"}}";
    ASSERT_EQ(_cli_data_add(device(1, srv)), 0);
  }
  ASSERT_EQ(nics_count(), 1);
  const cJSON *srvs = json_get_item(nics_get(1)->attrs, "srvs");
  ASSERT_EQ(cJSON_GetArraySize(srvs), ATTR_LIST_MAX);
  EXPECT_NE(json_get_item(srvs, "_s40._tcp"), nullptr);
  EXPECT_EQ(json_get_item(srvs, "_s8._tcp"), nullptr);
  // Large services: the size decides.
  const std::string big = std::string(NIC_SRVS_MAX_BYTES / 3, 'b');
  for (int i = 1; i <= 5; i++)
    ASSERT_EQ(_cli_data_add(device(1, ",\"srvs\":{\"_b" + std::to_string(i) + "._tcp\":\"" + big +
                                          "\"}")),
              0);
  srvs = json_get_item(nics_get(1)->attrs, "srvs");
  EXPECT_LE(json_printed_size(srvs), NIC_SRVS_MAX_BYTES);
  EXPECT_NE(json_get_item(srvs, "_b5._tcp"), nullptr);
}

TEST_F(Store, DuplicateIdsInLoadedHosts) {
  JsonPtr hs = parse(R"({"hosts":[{"id":5,"dhn":"twin"},{"id":5,"dhn":"TWIN","duid":"x"}],)"
                     R"("host_id_seq":5})");
  {
    std::unique_lock<std::shared_mutex> lock(c().lock);
    ASSERT_EQ(hosts_load(hs.get()), 0);
    c().hc = 2;
  }
  ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:09:01","dhn":"twin"})")), 0);
  EXPECT_EQ(hosts_count(), 1);
  EXPECT_EQ(c().hc, 1);
  host_record *h = hosts_get(5);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(json_get_str(h->attrs, "duid"), "x");
  EXPECT_EQ(rel(), R"({"5":[1]})");
}

// The host searches through the host list's indexes against the walk over
// the list: the same random rounds of observations (new, known, with new
// addresses), deletions, hosts changed in place or replaced, full duplicate
// searches and reloads run once with the indexes and once walking, and the
// store must be the same after every round. Values come from small pools so
// that hosts share names (in either case, generic or not), MACs (also as
// texts of one MAC written differently), duids and long port lists, and so
// merge; reloaded files sometimes give two hosts one id. Along the way every host the plain tests take must be among the
// hosts the indexes name.
class HostIndex : public Store {
 protected:
  std::mt19937 rng_;
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // A port list: mostly none, or a range of up to 60 ports, most ending at
  // 60, so that long lists share their top ports (what a match on ports
  // alone needs: 51 of them).
  std::string ports() {
    const int kind = pick(7);
    if (kind < 3) return "";
    const int hi = kind == 6 ? 40 + pick(30) : 60;
    const int lo = kind == 3 ? hi - pick(3) : kind == 4 ? 8 + pick(4) : 1 + pick(12);
    std::string j = "\"ports\":[";
    for (int p = lo; p <= hi; p++) j += std::to_string(p) + (p < hi ? "," : "");
    return j + "],";
  }
  std::string names(int n) {
    static const char *const pool[] = {"alpha", "ALPHA", "Beta", "beta", "gamma", "delta",
                                       "iPhone", "IPHONE", "Android", "", "eps", "zeta"};
    std::string j = "\"hn\":[";
    for (int i = 0; i < n; i++) j += std::string(i ? "," : "") + "\"" + pool[pick(12)] + "\"";
    j += "],";
    // Leased under one of the names, or under none.
    if (pick(2) != 0) j += std::string("\"dhn\":\"") + pool[pick(12)] + "\",";
    return j;
  }
  // MAC texts of a host: one or two, one of them a MAC written in lower case
  // (the same MAC to the search for a NIC's host, another to the
  // duplicate search).
  std::string macs() {
    static const char *const pool[] = {"02:00:00:00:00:01", "02:00:00:00:00:02",
                                       "02:00:00:00:00:03", "02:00:00:00:00:0A",
                                       "02:00:00:00:00:0a"};
    std::string j = "\"_m\":[";
    for (int i = 1 + pick(2); i > 0; i--) j += std::string("\"") + pool[pick(5)] + (i > 1 ? "\"," : "\"");
    return j + "],";
  }
  std::string observation() {
    static const char *const macs[] = {"02:00:00:00:00:01", "02:00:00:00:00:02",
                                       "02-00-00-00-00-03", "02:00:00:00:00:0a",
                                       "02:00:00:00:00:05", "02:00:00:00:00:06",
                                       "00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"};
    static const char *const ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    static const char *const types[] = {"TV", "Printer", "PC", "Mobile", "Audio"};
    static const char *const duids[] = {"d1", "d2", "D1"};
    std::string j = "{\"status\":1,";
    if (pick(5) != 0) j += std::string("\"mac\":\"") + macs[pick(8)] + "\",";
    if (pick(3) != 0) j += std::string("\"ip\":\"") + ips[pick(5)] + "\",";
    if (pick(3) != 0) j += names(1 + pick(2));
    if (pick(3) == 0) j += std::string("\"devtype\":[\"") + types[pick(5)] + "\"],";
    if (pick(6) == 0) j += std::string("\"duid\":\"") + duids[pick(3)] + "\",";
    j += ports();
    j.pop_back();
    return j + "}";
  }
  // One host, found by its place in the list.
  host_record *some_host() {
    std::vector<host_record *> all;
    hosts_iterate(
        [](host_record *h, void *a) {
          static_cast<std::vector<host_record *> *>(a)->push_back(h);
          return 0;
        },
        &all);
    return all.empty() ? nullptr : all[pick(static_cast<int>(all.size()))];
  }
  std::vector<host_record *> every_host() {
    std::vector<host_record *> all;
    hosts_iterate(
        [](host_record *h, void *a) {
          static_cast<std::vector<host_record *> *>(a)->push_back(h);
          return 0;
        },
        &all);
    return all;
  }
  static bool holds(const std::vector<host_record *> &v, const host_record *h) {
    return std::find(v.begin(), v.end(), h) != v.end();
  }
  // Every host that matches h is among its candidates (and h among theirs).
  void check_candidates(host_record *h) {
    std::vector<host_record *> mine, theirs;
    ASSERT_EQ(hosts_match_candidates(h, &mine), 0);
    for (host_record *k : every_host()) {
      if (k == h || !host_match_score_kept(h, k, nullptr)) continue;
      matched_pairs_++;
      EXPECT_TRUE(holds(mine, k)) << print(h->attrs) << " / " << print(k->attrs);
      ASSERT_EQ(hosts_match_candidates(k, &theirs), 0);
      EXPECT_TRUE(holds(theirs, h)) << print(k->attrs) << " / " << print(h->attrs);
    }
  }
  // Every host the search for an observation's host takes is a candidate.
  void check_nic_candidates(const std::string &json) {
    nic_record *n = obs(json);
    cli_host_search search;
    search.nic = n;
    search.host_id = 0;
    for (host_record *h : every_host()) {
      if (_cli_find_host_cb(h, &search) != 1) continue;
      taken_hosts_++;
      std::vector<std::string> names;
      if (!search.lease.empty()) names.push_back(search.lease);
      std::vector<host_record *> found;
      ASSERT_EQ(hosts_nic_candidates(names, search.mac_real ? search.mac : nullptr, &found), 0);
      EXPECT_TRUE(holds(found, h)) << json << " / " << print(h->attrs);
    }
    nic_record_free(n);
  }
  // The store as the tests compare it.
  std::string state() {
    JsonPtr h(hosts_to_json(), cJSON_Delete);
    std::string ids;
    nics_iterate(
        [](nic_record *r, void *a) {
          *static_cast<std::string *>(a) += std::to_string(json_get_num(r->attrs, "id")) + ",";
          return 0;
        },
        &ids);
    return print(h.get()) + "\n" + rel() + "\nnics " + ids + "\nhc " + std::to_string(c().hc) +
           " nc " + std::to_string(c().nc);
  }
  void reset() {
    clients_clear();
    JsonPtr h = parse(R"({"hosts":[],"host_id_seq":0})");
    JsonPtr n = parse(R"({"nics":[],"nic_id_seq":0})");
    ASSERT_EQ(hosts_load(h.get()), 0);
    ASSERT_EQ(nics_load(n.get()), 0);
  }
  // The rounds; the store after each.
  std::vector<std::string> run(bool indexed, unsigned seed, int rounds) {
    cli_host_index_use(indexed);
    reset();
    rng_.seed(seed);
    std::vector<std::string> states;
    for (int round = 0; round < rounds; round++) {
      const int op = pick(20);
      if (op < 11) {  // an observation
        const std::string j = observation();
        if (indexed) check_nic_candidates(j);
        EXPECT_EQ(_cli_data_add(obs(j)), 0) << j;
      } else if (op == 11) {
        clients_delete_nic(1 + pick(nics_id_seq() + 1));
      } else if (op == 12) {
        clients_delete_host(1 + pick(hosts_id_seq() + 1));
      } else if (op <= 15) {  // a host changed in place, met again by the next search
        if (host_record *h = some_host()) {
          const std::string more = "{" + names(pick(3)) + ports() +
                                   (pick(3) == 0 ? "\"duid\":\"d2\"," : "") +
                                   (pick(2) == 0 ? macs() : "") +
                                   "\"x\":0}";
          JsonPtr m = parse(more.c_str());
          for (cJSON *el = m->child; el != nullptr; el = el->next) {
            if (strcmp(el->string, "ports") == 0) {
              attr_value v = attr_json(el);
              host_attr_set(h, "ports", &v, 0);
            } else if (cJSON_IsArray(el)) {
              const cJSON *x = nullptr;
              cJSON_ArrayForEach(x, el) {
                attr_value v = attr_str(x->valuestring);
                host_attr_set(h, el->string, &v, 0);
              }
            } else if (cJSON_IsString(el)) {
              attr_value v = attr_str(el->valuestring);
              host_attr_set(h, el->string, &v, 0);
            }
          }
          host_classify(h);
          if (indexed) check_candidates(h);
        }
      } else if (op == 16) {  // a host replaced by a copy of another's record
        if (host_record *from = some_host()) {
          host_record *r = host_record_new();
          cJSON_Delete(r->attrs);
          r->attrs = cJSON_Duplicate(from->attrs, 1);
          const int id = 1 + pick(hosts_id_seq() + 1);
          if (hosts_update(id, r) != 0) host_record_free(r);
        }
      } else if (op == 17) {
        cli_hosts_dedup();
      } else if (op == 18) {  // saved and read again
        JsonPtr hs(hosts_save(), cJSON_Delete), ns(nics_save(), cJSON_Delete),
            rs(hnrel_to_json(), cJSON_Delete);
        const int hc = c().hc, nc = c().nc;
        // now and then a file with one id on two hosts
        cJSON *list = json_get_item(hs.get(), "hosts");
        const int n = cJSON_GetArraySize(list);
        if (n > 1 && pick(3) == 0) {
          const int from = json_get_num(cJSON_GetArrayItem(list, pick(n)), "id");
          json_set_num(cJSON_GetArrayItem(list, pick(n)), "id", from);
        }
        clients_clear();
        EXPECT_EQ(hosts_load(hs.get()), 0);
        EXPECT_EQ(nics_load(ns.get()), 0);
        EXPECT_EQ(hnrel_load(rs.get()), 0);
        c().hc = hc;
        c().nc = nc;
      } else if (pick(10) == 0) {
        clients_clear();
      }
      states.push_back(state());
    }
    for (host_record *h : every_host()) merges_ += cJSON_GetArraySize(json_get_item(h->attrs, "_h"));
    cli_host_index_use(true);
    return states;
  }
  int merges_ = 0, matched_pairs_ = 0, taken_hosts_ = 0;
};

// One observation joins three hosts: it gives the middle host the first
// host's duid, the first takes the middle one in and, holding both MACs
// now, also the last host (which shares one MAC with each of them, not
// enough alone for a television). Indexed and walking, the store ends the
// same.
TEST_F(HostIndex, TakenInHostMeetsTheLaterHosts) {
  std::string states[2];
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    cli_host_index_use(indexed);
    reset();
    JsonPtr hs = parse(
        R"({"hosts":[{"id":1,"hn":["a"],"devtype":["TV"],"devcat":1,"duid":"x",)"
        R"("_m":["02:00:00:00:0A:01"]},)"
        R"({"id":2,"hn":["b"],"devtype":["TV"],"devcat":1,"_m":["02:00:00:00:0A:02"]},)"
        R"({"id":3,"hn":["c"],"devtype":["TV"],"devcat":1,)"
        R"("_m":["02:00:00:00:0A:01","02:00:00:00:0A:02"]}],"host_id_seq":3})");
    hosts_release();
    ASSERT_EQ(hosts_load(hs.get()), 0);
    c().hc = 3;
    ASSERT_EQ(cli_hosts_dedup(), 0);
    ASSERT_EQ(hosts_count(), 3);
    ASSERT_EQ(_cli_data_add(obs(R"({"mac":"02:00:00:00:0A:02","duid":"x"})")), 0);
    EXPECT_EQ(hosts_count(), 1);
    EXPECT_EQ(c().hc, 1);
    host_record *h = hosts_get(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(print(json_get_item(h->attrs, "_h")), "[3,2]");
    EXPECT_EQ(rel(), R"({"1":[1]})");
    states[indexed] = state();
  }
  cli_host_index_use(true);
  EXPECT_EQ(states[0], states[1]);
}

TEST_F(HostIndex, AgreesWithAWalk) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    const std::vector<std::string> indexed = run(true, seed, 400);
    const std::vector<std::string> walked = run(false, seed, 400);
    ASSERT_EQ(indexed.size(), walked.size());
    for (size_t i = 0; i < indexed.size(); i++) {
      ASSERT_EQ(indexed[i], walked[i]) << "seed " << seed << " round " << i;
    }
  }
  // The pools make hosts merge and the plain tests take hosts.
  EXPECT_GT(merges_, 50);
  EXPECT_GT(matched_pairs_, 10);
  EXPECT_GT(taken_hosts_, 100);
}

}  // namespace
