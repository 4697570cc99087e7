// DNS-SD service identification: TXT handlers and the service-list score.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "helper/dexdb.h"
#include "helper/srv_ident.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

// The cases show that a name matches only when the service is that exact name followed by a dot
// and more labels, compared case-sensitively: a bare "_ipp", an upper-case "_IPP", a longer name
// such as "_ipps" that merely starts with it, and an empty service all give 0.
TEST(SrvIdent, NameMatch) {
  struct Case {
    const char *service, *name;
    int match;
  };
  const Case cases[] = {
      {"_ipp._tcp", "_ipp", 1},        {"_ipp._tcp.local", "_ipp", 1},
      {"_ipp", "_ipp", 0},             {"_IPP._tcp", "_ipp", 0},
      {"_ipps._tcp", "_ipp", 0},       {"_ipps._tcp", "_ipps", 1},
      {"", "_ipp", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(srv_name_matches(c.service, c.name), c.match);
  }
}

// Scores of a list: the non-zero entries as "c<i>=<n>" and "o<i>=<n>".
std::string scores(const char *list_json) {
  JsonPtr list = parse(list_json);
  // Both tables start at zero because srv_list_score adds into them; scores with a table left
  // non-zero would carry over into the text.
  int32_t dcs[DEVCAT_COUNT] = {0}, ofs[OSFAMILY_COUNT] = {0};
  srv_list_score(list.get(), dcs, ofs);
  return score_text(dcs, DEVCAT_COUNT, ofs, OSFAMILY_COUNT);
}

// Elements that are not strings, names that match no entry under the NameMatch rules, and a list
// given as an object add nothing. A repeated name adds its weight again, so two "_ipp._tcp" give
// c2=10.
TEST(SrvIdent, ListScore) {
  struct Case {
    const char *list, *scores;
  };
  const Case cases[] = {
      {R"(["_androidtvremote2._tcp"])", "c1=5 "},
      {R"(["_airplay._tcp","_raop._tcp"])", "c1=1 c7=1 o3=1 o7=1 "},
      {R"(["_ipp._tcp","_ipp._tcp"])", "c2=10 "},  // each element counts
      {R"(["_ipp","_IPP._tcp","",5,"_unknown._udp"])", ""},
      {R"(["_apple-mobdev2._tcp","_hap._tcp"])", "c8=3 o3=3 o7=6 "},
      {R"(["_windows_mcc._tcp","_teamviewer._tcp"])", "c7=6 o1=5 "},
      {R"(["_adb-tls-connect._tcp","_sleep-proxy._udp"])", "c7=1 c8=2 o3=1 o6=5 o7=1 "},
      {R"(["_csco-sb._tcp","_tplink._tcp","_canon-bjnp1._udp"])", "c5=8 c11=5 "},
      {R"({"_ipp._tcp":1})", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(scores(c.list), c.scores);
  }
  // With no family table nothing is scored, not even the categories: dcs[2] stays 0 where the same
  // list with both tables adds to c2.
  int32_t dcs[DEVCAT_COUNT] = {0};
  JsonPtr list = parse(R"(["_ipp._tcp"])");
  srv_list_score(list.get(), dcs, nullptr);
  EXPECT_EQ(dcs[2], 0);
}

class SrvTxt : public ShareDirTest {
 protected:
  void SetUp() override {
    ShareDirTest::SetUp();
    // If the scratch folder could not be made there is nowhere to write the databases, so the
    // fixture stops here.
    if (HasFatalFailure()) return;
    // Each top-level key is a model-number prefix whose "_info" gives the OS and device type;
    // under it, a display name maps sizes to model-number suffixes. So "iPhone15,2" becomes
    // "iPhone 14 Pro" and "MacBookPro18,2" becomes "MacBook Pro 16". The empty device type lets a
    // test check that an empty type is not written.
    write_db("dexdb.adb", DEXDB_ADB,
             R"({"iPhone":{"_info":{"os":"iOS","devtype":"iPhone"},"iPhone":{"14 Pro":["15,2"]}},)"
             R"("MacBookPro":{"_info":{"os":"MacOS","devtype":""},"MacBook Pro":{"16":["18,2"]}}})");
    // The OUI prefix is stored in upper case. The _http case sends "00:1a:2b:…" in lower case and
    // still gets the vendor Acme.
    write_db("dexdb.udb", DEXDB_UDB, R"({"Acme":{"oui":["00:1A:2B"]}})");
    ASSERT_EQ(adb_load(), 2);
    ASSERT_EQ(udb_load(), 0);
    r_ = nic_record_new();
  }
  void TearDown() override {
    nic_record_free(r_);
    adb_clear();
    udb_clear();
    ShareDirTest::TearDown();
  }
  std::string attrs() {
    // The attributes without the masks, then the masks.
    return print(r_->attrs);
  }
  // The TXT object is freed when this returns, so everything the handler leaves in r_->attrs must
  // stand without it.
  void identify(const char *service, const char *txt) {
    JsonPtr t = parse(txt);
    srv_txt_identify(r_, service, t.get());
  }
  nic_record *r_ = nullptr;
};

TEST_F(SrvTxt, Handlers) {
  struct Case {
    const char *service, *txt, *attrs;
  };
  const Case cases[] = {
      {"_ipp._tcp", R"({"usb_MFG":"HP","ty":"HP LaserJet","usb_MDL":"M404"})",
       R"({"devtype":["Printer"],"vdr":"HP","mdl":"M404"})"},
      {"_printer._tcp", R"({"ty":"Brother HL"})", R"({"devtype":["Printer"],"vdr":"Brother HL"})"},
      {"_scanner._tcp", R"({"mfg":"Canon","mdl":"LiDE"})",
       R"({"devtype":["Scanner"],"vdr":"Canon","mdl":"LiDE"})"},
      {"_airplay._tcp", R"({"serialNumber":"C02X"})", R"({"sn":"C02X"})"},
      {"_mi-connect._udp", R"({"name":"Mi 11"})", R"({"vdr":"XiaoMi","_lm":1,"_wm":0,"mdl":"Mi 11"})"},
      {"_smb._tcp", R"({"vendor":"Synology","model":"DS920+"})",
       R"({"mdl":"DS920+","vdr":"Synology"})"},
      {"_http._tcp", R"({"mac_address":"00:1a:2b:01:02:03","serial":"S1"})",
       R"({"mac":"00:1a:2b:01:02:03","vdr":"Acme","_wm":1,"sn":"S1"})"},
      {"_http._tcp", R"({"mac_address":"not-a-mac","serial":"S2"})", R"({"sn":"S2"})"},
      {"_raop._tcp", R"({"am":"Unknown1,1"})", R"({"mdl":"Unknown1,1"})"},
      {"_nothing._tcp", R"({"vendor":"X","model":"Y"})", R"({})"},
      {"_ipp", R"({"vendor":"X"})", R"({})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.txt);
    // A fresh record for each case keeps attributes and masks from one case out of the next.
    nic_record_free(r_);
    r_ = nic_record_new();
    identify(c.service, c.txt);
    JsonPtr want = parse(c.attrs);
    // cJSON_Compare matches members by key, so order does not matter. Any extra or missing
    // attribute fails, including the "_lm"/"_wm" masks that some handlers write.
    EXPECT_TRUE(cJSON_Compare(r_->attrs, want.get(), 1)) << attrs();
  }
}

TEST_F(SrvTxt, AppleModelLocksWhatItSets) {
  // A known model sets model, OS and type from the database and the vendor
  // Apple, all but the type locked: the TXT vendor after it changes nothing.
  identify("_companion-link._tcp", R"({"model":"iPhone15,2","vendor":"Foxconn"})");
  EXPECT_EQ(json_get_str(r_->attrs, "mdl"), std::string("iPhone 14 Pro"));
  EXPECT_EQ(json_get_str(r_->attrs, "os"), std::string("iOS"));
  EXPECT_EQ(json_get_str(r_->attrs, "vdr"), std::string("Apple"));
  EXPECT_EQ(print(json_get_item(r_->attrs, "devtype")), R"(["iPhone"])");
  EXPECT_EQ(json_get_num(r_->attrs, "_lm"), 7);  // vdr, mdl, os
  // "_fm" carries the same three bits as "_lm", 1 + 2 + 4 = 7.
  EXPECT_EQ(json_get_num(r_->attrs, "_fm"), 7);
  // "Apple " before the model is ignored; an OS already naming the entry's
  // OS is kept; an empty device type is not written.
  nic_record_free(r_);
  r_ = nic_record_new();
  // The preset OS "MacOS 14.1" already contains the entry's "MacOS", so the database value does
  // not replace it.
  nic_set_str(r_, "os", "MacOS 14.1", 0);
  identify("_raop._tcp", R"({"am":"Apple MacBookPro18,2"})");
  EXPECT_EQ(json_get_str(r_->attrs, "mdl"), std::string("MacBook Pro 16"));
  EXPECT_EQ(json_get_str(r_->attrs, "os"), std::string("MacOS 14.1"));
  EXPECT_EQ(json_get_item(r_->attrs, "devtype"), nullptr);
  // The web handler's weak OUI vendor never replaces a vendor already set.
  nic_record_free(r_);
  r_ = nic_record_new();
  // "00:1A:2B" is Acme in the OUI table, so only the rule about weak vendors keeps the TXT vendor
  // "Router Co".
  identify("_http._tcp", R"({"vendor":"Router Co","mac_address":"00:1A:2B:00:00:01"})");
  EXPECT_EQ(json_get_str(r_->attrs, "vdr"), std::string("Router Co"));
}

TEST_F(SrvTxt, NullArguments) {
  JsonPtr t = parse(R"({"vendor":"X"})");
  // Each call has one null argument. None of them may crash, and none may write to the record.
  srv_txt_identify(nullptr, "_ipp._tcp", t.get());
  srv_txt_identify(r_, nullptr, t.get());
  srv_txt_identify(r_, "_ipp._tcp", nullptr);
  EXPECT_EQ(print(r_->attrs), "{}");
}

}  // namespace
