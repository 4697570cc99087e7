// The client view: which name, type, OS, vendor and model a host shows when
// several candidates compete, and the grouping of NICs under hosts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/cli_view.h"
#include "data_provider/lan_known.h"
#include "test_util.h"

namespace {

// Parses the host JSON, builds its view and returns the view printed, or "null" when cli_host_view
// gives none.
std::string view_of(const char *host) {
  JsonPtr h = parse(host);
  // EXPECT_NE does not stop the helper: cli_host_view is still called when parsing failed.
  EXPECT_NE(h.get(), nullptr) << host;
  cJSON *v = cli_host_view(h.get());
  // "null" stands for no view, as for the row without an id.
  std::string out = v ? print(v) : "null";
  // The printed text is taken before the view is deleted.
  cJSON_Delete(v);
  return out;
}

// One case: a name for the failure message, the stored host and the view expected from it.
struct view_row {
  const char *name;
  const char *host;  // host attribute object
  const char *view;  // expected view
};

// Names are scored: a UUID name low, an android- name of 24 characters higher, composed names get
// a bonus, generic names lose to plain names near 20 characters, and on equal scores the first
// stays; a name.local beside the same name is dropped, a UUID name alone shows as u# and its last
// 8 digits.
const std::vector<view_row> kViews = {
    {"no id", R"({"hn":["x"]})", "null"},
    {"bare", R"({"id":4})", R"({"id":4})"},
    // Names.
    {"UUID against a 24-character android- name (score 8 beats 2)",
     R"({"id":1,"hn":["6f1c1c52-6a3e-4b0c-9d0e-0123456789ab","android-1234567890abcdef"],"devcat":8,"osfamily":6})",
     R"({"id":1,"hn":["android-1234567890abcdef"],"type":"Mobile","os":"Android","osfamily":6,"devcat":8})"},
    {"a name and the same name with .local",
     R"({"id":2,"hn":["laptop","laptop.local"]})", R"({"id":2,"hn":["laptop"]})"},
    {"a single .lan name is kept", R"({"id":2,"hn":["laptop.lan"]})", R"({"id":2,"hn":["laptop.lan"]})"},
    {"composed name wins (bonus)", R"({"id":3,"hn":["livingroomtv","Living Room TV"]})",
     R"({"id":3,"hn":["Living Room TV"]})"},
    {"equal scores: the first stays", R"({"id":3,"hn":["abcdefghij","klmnopqrst"]})",
     R"({"id":3,"hn":["abcdefghij"]})"},
    {"generic name (score 4) loses to a plain name near 20 characters",
     R"({"id":5,"hn":["iphone","Annas-phone"]})", R"({"id":5,"hn":["Annas-phone"]})"},
    {"DHCP name when only a UUID name",
     R"({"id":6,"hn":["6f1c1c52-6a3e-4b0c-9d0e-0123456789ab"],"dhn":"printer-dhcp"})",
     R"({"id":6,"hn":["printer-dhcp"]})"},
    {"UUID name shown as u# when nothing better",
     R"({"id":7,"hn":["6f1c1c52-6a3e-4b0c-9d0e-0123456789ab"],"devcat":6})",
     R"({"id":7,"hn":["u#456789ab"],"type":"NAS","devcat":6})"},
    // Apple hosts without a name.
    {"iPhone from category and family",
     R"({"id":8,"hn":["6f1c1c52-6a3e-4b0c-9d0e-0123456789ab"],"devcat":8,"osfamily":7})",
     R"({"id":8,"hn":["iPhone"],"type":"Mobile","os":"iOS","vdr":"Apple","mdl":"iPhone","osfamily":7,"devcat":8})"},
    {"iPad with an iOS version", R"({"id":9,"devcat":15,"osfamily":7,"os":"iOS 17.2"})",
     R"({"id":9,"hn":["iPad"],"type":"Tablet","os":"iPadOS 17.2","vdr":"Apple","mdl":"iPad","osfamily":7,"devcat":15})"},
    {"iPad without os", R"({"id":9,"devcat":15,"osfamily":7})",
     R"({"id":9,"hn":["iPad"],"type":"Tablet","os":"iPadOS","vdr":"Apple","mdl":"iPad","osfamily":7,"devcat":15})"},
    {"named iPad keeps its name", R"({"id":9,"hn":["Annas iPad"],"devcat":15,"osfamily":7,"os":"IOS 16.1"})",
     R"({"id":9,"hn":["Annas iPad"],"type":"Tablet","os":"iPadOS 16.1","vdr":"Apple","mdl":"iPad","osfamily":7,"devcat":15})"},
    {"Apple TV", R"({"id":10,"devcat":1,"osfamily":7})",
     R"({"id":10,"hn":["TV"],"type":"TV/STB","os":"tvOS","vdr":"Apple","osfamily":7,"devcat":1})"},
    {"Apple Watch", R"({"id":11,"devcat":20,"osfamily":7,"os":"iOS 10.1"})",
     R"({"id":11,"hn":["Watch"],"type":"Wearable","os":"watchOS 10.1","vdr":"Apple","mdl":"Apple Watch","osfamily":7,"devcat":20})"},
    {"Mac", R"({"id":12,"devcat":7,"osfamily":3})",
     R"({"id":12,"type":"PC","os":"MacOS","vdr":"Apple","mdl":"MacBook","osfamily":3,"devcat":7})"},
    {"iOS Mac", R"({"id":12,"devcat":7,"osfamily":7})",
     R"({"id":12,"hn":["Mac"],"type":"PC","os":"iOS","vdr":"Apple","osfamily":7,"devcat":7})"},
    // Type from the OS family when the category is Other.
    {"type from family: Linux", R"({"id":13,"hn":["box"],"devcat":0,"osfamily":2})",
     R"({"id":13,"hn":["box"],"type":"PC","os":"Linux","osfamily":2,"devcat":0})"},
    {"type from family: RTOS", R"({"id":13,"devcat":0,"osfamily":11})",
     R"({"id":13,"type":"Industrial","os":"RTOS","osfamily":11,"devcat":0})"},
    {"no type for family Other", R"({"id":13,"devcat":0,"osfamily":0})",
     R"({"id":13,"osfamily":0,"devcat":0})"},
    {"numbers outside the tables are shown as stored", R"({"id":13,"devcat":44,"osfamily":99})",
     R"({"id":13,"osfamily":99,"devcat":44})"},
    // OS text.
    {"host os first", R"({"id":14,"os":"Fedora","ua":{"os":{"family":"Windows","major":"10"}}})",
     R"({"id":14,"os":"Fedora"})"},
    {"user agent Windows 10 without minor",
     R"({"id":14,"ua":{"os":{"family":"Windows","major":"10","minor":""}}})",
     R"({"id":14,"os":"Windows 10/11"})"},
    {"user agent version stops at the first missing part",
     R"({"id":14,"ua":{"os":{"family":"Mac OS X","major":"10","minor":"","patch":"3"}}})",
     R"({"id":14,"os":"Mac OS X 10"})"},
    {"user agent OS Other is not shown", R"({"id":14,"ua":{"os":{"family":"Other","major":"1"}}})",
     R"({"id":14})"},
    {"DHCP vendor MSFT", R"({"id":15,"dvdr":"MSFT 5.0"})",
     R"({"id":15,"os":"Windows","vdr":"Microsoft"})"},
    {"DHCP vendor android-dhcp", R"({"id":15,"dvdr":"android-dhcp-13"})", R"({"id":15,"os":"Android"})"},
    {"DHCP vendor iPad", R"({"id":15,"dvdr":"ipad"})",
     R"({"id":15,"os":"iOS","vdr":"Apple","mdl":"ipad"})"},
    // Vendor from the name.
    {"vendor MSI (case kept)", R"({"id":16,"hn":["MSI-Laptop"]})",
     R"({"id":16,"hn":["MSI-Laptop"],"vdr":"MSI"})"},
    {"no vendor for msi in lower case", R"({"id":16,"hn":["msi-laptop"]})",
     R"({"id":16,"hn":["msi-laptop"]})"},
    {"vendor Xiaomi from a number name", R"({"id":16,"hn":["Xiaomi 13"]})",
     R"({"id":16,"hn":["Xiaomi 13"],"vdr":"Xiaomi"})"},
    {"vendor Samsung", R"({"id":16,"hn":["galaxy-s21"]})",
     R"({"id":16,"hn":["galaxy-s21"],"vdr":"Samsung"})"},
    {"vendor KORVANE from Stratos", R"({"id":16,"hn":["Stratos 5"]})",
     R"({"id":16,"hn":["Stratos 5"],"vdr":"KORVANE"})"},
    {"host vendor first", R"({"id":16,"hn":["Galaxy"],"vdr":"Acme"})",
     R"({"id":16,"hn":["Galaxy"],"vdr":"Acme"})"},
    // Model.
    {"longer user-agent device text wins over an unlocked model",
     R"({"id":17,"mdl":"SM-G9","ua":{"dev":{"brand":"Samsung","model":"SM-G991B"}}})",
     R"({"id":17,"mdl":"Samsung SM-G991B"})"},
    {"a locked model stays", R"({"id":17,"mdl":"SM-G9","_lm":2,"ua":{"dev":{"brand":"Samsung","model":"SM-G991B"}}})",
     R"({"id":17,"mdl":"SM-G9"})"},
    {"a forced model stays", R"({"id":17,"mdl":"SM-G9","_fm":2,"ua":{"dev":{"brand":"Samsung","model":"SM-G991B"}}})",
     R"({"id":17,"mdl":"SM-G9"})"},
    {"equal length: the device text", R"({"id":17,"mdl":"ABCDEFGH","ua":{"dev":{"brand":"Acme","model":"XYZ"}}})",
     R"({"id":17,"mdl":"Acme XYZ"})"},
    {"device family when the brand is Other", R"({"id":17,"ua":{"dev":{"brand":"Other","family":"Kindle"}}})",
     R"({"id":17,"mdl":"Kindle"})"},
    {"serial number", R"({"id":18,"sn":"ABC123"})", R"({"id":18,"sn":"ABC123"})"},
};

// Besides names, rows cover filling a nameless host from its category and family, the OS from the
// host, the user agent or the DHCP vendor text, the vendor from name prefixes (case-sensitive),
// and the model, where _lm and _fm keep the stored model and otherwise the longer or equal-length
// user-agent device text wins.
TEST(ClientView, HostChoiceTable) {
  for (const view_row &r : kViews) EXPECT_EQ(view_of(r.host), r.view) << r.name;
}

// The category table ends at 20 and the family table at 13; numbers past the last entry, and a
// negative category, give nullptr, matching the row where 44 and 99 get no type or os.
TEST(ClientView, Names) {
  EXPECT_STREQ(cli_devcat_name(0), "Other");
  EXPECT_STREQ(cli_devcat_name(19), "displayer");
  EXPECT_STREQ(cli_devcat_name(20), "Wearable");
  // 21 is one past Wearable, the last category.
  EXPECT_EQ(cli_devcat_name(21), nullptr);
  EXPECT_EQ(cli_devcat_name(-1), nullptr);
  EXPECT_STREQ(cli_osfamily_name(8), "HarmonyOS");
  EXPECT_STREQ(cli_osfamily_name(13), "OS/2");
  EXPECT_EQ(cli_osfamily_name(14), nullptr);
}

// Exports hosts, NICs and the host-to-NIC relation together; hosts and NICs that drop out are left
// out of the relation lists too, and hc and nc count the hosts and NICs kept.
TEST(ClientView, Export) {
  // The host without an id is the one left out of hs.
  JsonPtr hosts = parse(R"([{"id":1,"hn":["alpha"]},{"hn":["no id"]},{"id":2,"hn":["beta"]},{"id":3}])");
  // NIC 1 shows an empty ip6 being dropped, NIC 2 a missing status exported as 0, NIC 6 a NIC
  // without an id left out.
  JsonPtr nics = parse(
      R"([{"id":1,"status":1,"mac":"02:00:00:00:00:01","ip":"192.168.1.2","ip6":""},)"
      R"({"id":2,"mac":"02:00:00:00:00:02","ip6":"2001:db8::2"},)"
      R"({"id":3,"status":1,"mac":"02:00:00:00:00:03"},)"  // no address: left out
      R"({"id":4,"ip":"192.168.1.4"},)"                    // no host: left out
      R"({"id":5,"ip":"192.168.1.5"},)"                    // host 9 has no view
      R"({"mac":"02:00:00:00:00:06","ip":"192.168.1.6"}])");
  // NIC 3 has no address and drops out of host 1's list; NIC 1, listed under hosts 1 and 3,
  // appears only under host 1, leaving host 3 empty; host 9 keeps NIC 5 though no host 9 is
  // exported.
  JsonPtr rel = parse(R"({"1":[1,3],"2":[2],"9":[5],"3":[1]})");
  // Returns a new object the test deletes.
  cJSON *v = cli_export_view(hosts.get(), nics.get(), rel.get());
  ASSERT_NE(v, nullptr);
  // Hosts keep their order and content; each NIC keeps id, status, then its address fields.
  EXPECT_EQ(print(v),
            R"({"hs":[{"id":1,"hn":["alpha"]},{"id":2,"hn":["beta"]},{"id":3}],)"
            R"("ns":[{"id":1,"status":1,"mac":"02:00:00:00:00:01","ip":"192.168.1.2"},)"
            R"({"id":2,"status":0,"mac":"02:00:00:00:00:02","ip6":"2001:db8::2"},)"
            R"({"id":5,"status":0,"ip":"192.168.1.5"}],)"
            R"("rs":{"1":[1],"2":[2],"3":[],"9":[5]},"hc":3,"nc":3})");
  cJSON_Delete(v);
  // Any null input gives nullptr.
  EXPECT_EQ(cli_export_view(nullptr, nics.get(), rel.get()), nullptr);
  EXPECT_EQ(cli_export_view(hosts.get(), nullptr, rel.get()), nullptr);
  EXPECT_EQ(cli_export_view(hosts.get(), nics.get(), nullptr), nullptr);
}

// Names a host announced (mDNS, UPnP friendly names) that the router leased
// another device under: a host whose own lease gives another name, or one
// holding such names of several devices, does not show them; the device
// leased under the name, a second NIC leased under it, a phone back under a
// new MAC, and a device without a lease going by one such name show them.
TEST(ClientView, NamesTheRouterLeasedAnotherDeviceUnder) {
  // The known-lease table is shared state, so it is emptied before and after so other tests see no
  // leases.
  lan_known_reset();
  const struct {
    const char *mac, *v4, *name;
  } leases[] = {
      {"02:00:00:00:0b:20", "10.0.0.20", "printer-4f"},
      {"02:00:00:00:0b:30", "10.0.0.30", "Johns-Phone"},
      {"02:00:00:00:0b:40", "10.0.0.40", "speaker"},
      {"02:00:00:00:0b:66", "10.0.0.66", "evil"},
      {"02:00:00:00:0b:21", "10.0.0.21", "printer-4f"},  // the printer's second NIC
  };
  // Each MAC gets its address lease and then the name it was leased under; two MACs share
  // "printer-4f" so one device's second NIC is covered.
  for (const auto &l : leases) {
    lan_known_lease(l.mac, l.v4);
    lan_known_name(l.mac, l.name);
  }
  // Details the rule above leaves open: a host leased as evil loses the printer's name even in
  // other case or with .lan; known only by its MAC with no dhn it shows no name at all; a host
  // without a lease that holds one leased name keeps it, while holding two it keeps only its own;
  // a new MAC is matched through a dhn equal to its name apart from case.
  const std::vector<view_row> rows = {
      {"the printer itself", R"({"id":1,"hn":["printer-4f"],"dhn":"printer-4f","_m":["02:00:00:00:0b:20"]})",
       R"({"id":1,"hn":["printer-4f"]})"},
      {"the printer with its second NIC",
       R"({"id":1,"hn":["printer-4f"],"_m":["02:00:00:00:0b:20","02:00:00:00:0b:21"]})",
       R"({"id":1,"hn":["printer-4f"]})"},
      {"the phone back under a new MAC, leased under its name",
       R"({"id":2,"hn":["johns-phone"],"dhn":"Johns-Phone","_m":["02:00:00:00:0b:31"]})",
       R"({"id":2,"hn":["johns-phone"]})"},
      {"leased as evil, announcing the printer's name",
       R"({"id":3,"hn":["evil","printer-4f"],"dhn":"evil","_m":["02:00:00:00:0b:66"]})",
       R"({"id":3,"hn":["evil"]})"},
      {"leased as evil, the printer's name in other forms only",
       R"({"id":3,"hn":["Printer-4F","printer-4f.lan"],"dhn":"evil","_m":["02:00:00:00:0b:66"]})",
       R"({"id":3,"hn":["evil"]})"},
      {"lease known by MAC only, announcing the printer's name",
       R"({"id":3,"hn":["printer-4f"],"_m":["02:00:00:00:0b:66"]})", R"({"id":3})"},
      {"no lease, the names of two leased devices and one of its own",
       R"({"id":4,"hn":["johns-phone","speaker","office-mfp"]})",
       R"({"id":4,"hn":["office-mfp"]})"},
      {"no lease, one leased device's name (a fixed-address device)",
       R"({"id":5,"hn":["printer-4f"]})", R"({"id":5,"hn":["printer-4f"]})"},
      {"names nobody was leased under", R"({"id":6,"hn":["office-mfp","den-tv"],"dhn":"evil"})",
       R"({"id":6,"hn":["office-mfp"]})"},
  };
  // Same check as the main table, run after the leases are in place.
  for (const view_row &r : rows) EXPECT_EQ(view_of(r.host), r.view) << r.name;
  // After the reset printer-4f shows again for the host that lost it above, so that loss came from
  // the leases.
  lan_known_reset();
  // Without leases every name shows.
  EXPECT_EQ(view_of(R"({"id":3,"hn":["evil","printer-4f"],"dhn":"evil"})"),
            R"({"id":3,"hn":["printer-4f"]})");
}

}  // namespace
