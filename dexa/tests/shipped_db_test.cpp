// The recognition tables the build ships (share/dexdb.pdb, share/dexdb.adb):
// the loaders read them, the classifier scores their PRL fingerprints and the
// Apple model rule names the devices they list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clients/host.h"
#include "clients/nic.h"
#include "helper/dexdb.h"
#include "helper/srv_ident.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

class Shipped : public ::testing::Test {
 protected:
  void SetUp() override {
    config_set_defaults();
    const char *build = getenv("FW_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    snprintf(config_get()->share_dir, sizeof config_get()->share_dir, "%s/dexa/share", build);
    pdb_init();
    adb_init();
  }
  void TearDown() override {
    pdb_clear();
    adb_clear();
  }
};

// The family and its score that host_classify gives a host with this list.
std::pair<int, int> classify_prl(const char *list) {
  host_record *h = host_record_new();
  JsonPtr dops = parse(list);
  attr_value v = attr_json(dops.get());
  host_attr_set(h, "dops", &v, 0);
  host_classify(h);
  const int family = json_get_num(h->attrs, "osfamily");
  const cJSON *ofs = json_get_item(h->attrs, "_ofs");
  const int score = family > 0 ? cJSON_GetArrayItem(ofs, family)->valueint : 0;
  host_record_free(h);
  return {family, score};
}

TEST_F(Shipped, PrlFingerprintsReachTheClassifier) {
  const struct {
    const char *list;
    int family;
  } rows[] = {
      {"[1,15,3,6,44,46,47,31,33,121,249,43]", OSF_WINDOWS},  // Windows 7
      {"[1,3,6,12,15,28,42]", OSF_LINUX},                    // udhcpc
      {"[1,28,2,3,15,6,12]", OSF_BSD},                       // FreeBSD dhclient
      {"[1,3,28,6]", OSF_RTOS},                              // lwIP
      {"[1,3,6,15,28,33,121]", OSF_ANDROID},                  // Chromecast
      {"[1,121,33,3,6,15,28,51,58,59,119]", OSF_ANDROID},     // Android dhcpcd
      {"[1,3,6,15,119,95,252,44,46,101]", OSF_MACOS},
  };
  // Without the shipped table none of them is an exact match.
  for (const auto &r : rows) EXPECT_LT(classify_prl(r.list).second, 30) << r.list;
  ASSERT_GE(pdb_load(), 14);
  for (const auto &r : rows) {
    const auto got = classify_prl(r.list);
    EXPECT_EQ(got.first, r.family) << r.list;
    EXPECT_EQ(got.second, 30) << r.list;  // distance 0
  }
}

TEST_F(Shipped, ModelRuleNamesListedDevices) {
  ASSERT_GT(adb_load(), 50);
  const struct {
    const char *service, *txt, *mdl, *os, *devtype;
    int devcat, osfamily;
  } rows[] = {
      {"_companion-link._tcp", R"({"model":"iPhone14,2"})", "iPhone 13 Pro", "iOS", "iPhone",
       DEVCAT_MOBILE, OSF_IOS},
      {"_raop._tcp", R"({"am":"AppleTV11,1"})", "Apple TV 4K (2nd generation)", "tvOS", "TV",
       DEVCAT_TV_STB, OSF_OTHER},
      {"_companion-link._tcp", R"({"model":"MacBookPro18,3"})", "MacBook Pro (14-inch, 2021)",
       "macOS", "Mac", DEVCAT_PC, OSF_MACOS},
      {"_companion-link._tcp", R"({"model":"iPad13,16"})", "iPad Air (5th generation)", "iPadOS",
       "iPad", DEVCAT_TABLET, OSF_IOS},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.txt);
    nic_record *n = nic_record_new();
    JsonPtr txt = parse(r.txt);
    srv_txt_identify(n, r.service, txt.get());
    EXPECT_STREQ(json_get_str(n->attrs, "mdl"), r.mdl);
    EXPECT_STREQ(json_get_str(n->attrs, "os"), r.os);
    EXPECT_STREQ(json_get_str(n->attrs, "vdr"), "Apple");
    EXPECT_EQ(print(json_get_item(n->attrs, "devtype")), std::string("[\"") + r.devtype + "\"]");
    // Carried into a host, the names decide its category and family.
    host_record *h = host_record_new();
    for (const char *key : {"mdl", "os"}) {
      attr_value v = attr_str(json_get_str(n->attrs, key));
      host_attr_set(h, key, &v, 0);
    }
    attr_value d = attr_str(r.devtype);
    host_attr_set(h, "devtype", &d, 0);
    host_classify(h);
    EXPECT_EQ(json_get_num(h->attrs, "devcat"), r.devcat);
    EXPECT_EQ(json_get_num(h->attrs, "osfamily"), r.osfamily);
    host_record_free(h);
    nic_record_free(n);
  }
}

}  // namespace
