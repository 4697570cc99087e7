// The data handlers: DHCP records, connect and disconnect events, user-agent
// lines and manual objects, each a table of inputs and the NIC records they
// leave in the client store; and the handler registry.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "clients/clients.h"
#include "data_handler/data_handler.h"
#include "data_provider/lan_known.h"
#include "helper/ua_parser.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

// The neighbour table the handlers see: address bytes to MAC.
std::map<std::string, std::string> g_neigh;
// Counts every call of fake_lookup, whatever its mode or outcome; NicEvents expects 2 after an
// event with neither MAC nor a known IPv4, which shows the IPv4 lookup is tried before the IPv6
// one.
int g_lookups = 0;

// The MAC lookup the handlers are given in SetUp: it formats the address bytes as text and answers
// from g_neigh, returning 0 with mac filled on a hit and -1 otherwise.
int fake_lookup(int family, const uint8_t *addr, uint8_t mac[6], int mode) {
  g_lookups++;
  // Only mode 1 answers; any other mode fails without touching mac, even for an address that is in
  // g_neigh.
  if (mode != 1) return -1;
  char text[64];
  // The family must be one of the two DEXA_AF values; any other family is -1.
  if (family == DEXA_AF_INET) ipv4_format(addr, text, sizeof text);
  else if (family == DEXA_AF_INET6) ipv6_format(addr, text, sizeof text);
  else return -1;
  // The key is the formatted text, so g_neigh entries must be written as the formatters print
  // them, e.g. "2001:db8::51", not a longer spelling of the same address.
  auto it = g_neigh.find(text);
  if (it == g_neigh.end()) return -1;
  // A stored MAC text that mac_parse refuses also gives -1, as a miss would.
  return mac_parse(it->second.c_str(), mac) ? 0 : -1;
}

// Builds the whole store's NIC array on every call and reads one number member of the record at
// index.
int nic_num(int index, const char *key) {
  JsonPtr all(nics_to_json(), cJSON_Delete);
  return json_get_num(cJSON_GetArrayItem(all.get(), index), key);
}

// Each test gets a share folder holding a small OUI database and a small model database, both
// loaded, an interface list, an empty client store and an empty neighbour table behind
// fake_lookup; TearDown releases these in reverse order.
class Handlers : public ShareDirTest {
 protected:
  void SetUp() override {
    ShareDirTest::SetUp();
    // When the base SetUp failed fatally, nothing further is prepared.
    if (HasFatalFailure()) return;
    // Maps OUI 00:1A:2B to "Acme Networks", which is why MACs starting 00:1a:2b come out with vdr
    // "Acme Networks" below.
    write_db("dexdb.udb", DEXDB_UDB, R"({"Acme Networks":{"oui":["00:1A:2B"]}})");
    // Two model entries: the identifier "16,1" under "iPhone" gives "iPhone 15 Pro" for
    // "iPhone16,1", and "991B" under "SM-G" gives "Odd Phone" with os "Android 14 X", as the
    // user-agent rows expect.
    write_db("dexdb.adb", DEXDB_ADB,
             R"({"iPhone":{"_info":{"os":"iOS","devtype":"Phone"},"iPhone":{"15 Pro":["16,1"]}},)"
             R"("SM-G":{"_info":{"os":"Android 14 X","devtype":"Phone"},"Odd":{"Phone":["991B"]}}})");
    udb_init();
    // udb_load reports success with 0, adb_load with a positive value.
    ASSERT_EQ(udb_load(), 0);
    adb_init();
    ASSERT_GT(adb_load(), 0);
    ASSERT_EQ(itf_list_init(), 0);
    // The store helper asserts internally; wrapping it stops SetUp on its failure.
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    // g_neigh and g_lookups are globals that outlive a test, so each test starts them over.
    g_neigh.clear();
    g_lookups = 0;
    data_handlers_set_mac_lookup(fake_lookup);
  }
  void TearDown() override {
    // Clears the lookup installed in SetUp before the store and databases are released.
    data_handlers_set_mac_lookup(nullptr);
    clients_deinit();
    itf_list_release();
    udb_deinit();
    adb_deinit();
    ShareDirTest::TearDown();
  }
  // The table tests call this before each row, so a row's expected NIC list holds only what its
  // own input stored.
  void reset_store() {
    clients_deinit();
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
  }
};

// The members nics() prints, in this order; any other member of a record is left out of the
// expected text.
const std::vector<const char *> kDhcpKeys = {"mac", "ip", "ip6", "hn", "dhn", "vdr", "mdl", "os",
                                             "devtype", "dvdr", "eid", "duid", "dops", "d6ops",
                                             "_wm", "_lm"};

// Each row gives dhcp_handle_str one document and lists its return value and the NICs left; a
// top-level array is handled element by element.
TEST_F(Handlers, DhcpRecords) {
  struct row {
    const char *name;
    const char *input;  // JSON text given to dhcp_handle_str
    int result;
    const char *stored;  // the NICs afterwards (members of kDhcpKeys)
  };
  const std::vector<row> rows = {
      {"a full record",
       R"({"m":"00:1a:2b:00:00:01","v4":"192.168.1.20","h":"Johns-Laptop","lt":0,"p4":[1,3,6],)"
       R"("p6":[23],"v":"MSFT 5.0","e":7,"i":"0001abcd"})",
       0,
       R"([{"mac":"00:1A:2B:00:00:01","ip":"192.168.1.20","hn":["Johns-Laptop"],"dhn":"Johns-Laptop",)"
       R"("vdr":"Acme Networks","dvdr":"MSFT 5.0","eid":7,"duid":"0001abcd","dops":[1,3,6],"d6ops":[23],)"
       R"("_wm":1}])"},
      {"IPv6 only", R"({"m":"02:00:00:00:00:02","v6":"2001:db8::2"})", 0,
       R"([{"mac":"02:00:00:00:00:02","ip6":"2001:db8::2"}])"},
      {"a link-local IPv4 drops the record", R"({"m":"02:00:00:00:00:03","v4":"169.254.3.4"})", 0, "[]"},
      {"a link-local IPv6 drops the whole record",
       R"({"m":"02:00:00:00:00:03","v4":"192.168.1.3","v6":"fe80::1"})", 0, "[]"},
      {"a loopback IPv4 drops it", R"({"m":"02:00:00:00:00:03","v4":"127.0.0.1"})", 0, "[]"},
      {"an invalid address text is not set", R"({"m":"02:00:00:00:00:04","v4":"999.1.1.1"})", 0,
       R"([{"mac":"02:00:00:00:00:04"}])"},
      {"no m", R"({"v4":"192.168.1.5"})", -1, "[]"},
      {"m not a MAC", R"({"m":"zz:00","v4":"192.168.1.5"})", -1, "[]"},
      {"m not a string", R"({"m":5})", -1, "[]"},
      {"not JSON", R"({"m":)", -1, "[]"},
      {"a number is ignored", "42", 0, "[]"},
      {"an empty array", "[]", 0, "[]"},
      {"an array with a bad middle element",
       R"([{"m":"02:00:00:00:00:05","v4":"192.168.1.5"},{"v4":"192.168.1.6"},{"m":"02:00:00:00:00:07","v4":"192.168.1.7"}])",
       -1,
       R"([{"mac":"02:00:00:00:00:05","ip":"192.168.1.5"},{"mac":"02:00:00:00:00:07","ip":"192.168.1.7"}])"},
      {"a generic host name is also a weak model", R"({"m":"02:00:00:00:00:08","h":"iPhone"})", 0,
       R"([{"mac":"02:00:00:00:00:08","hn":["iPhone"],"dhn":"iPhone","mdl":"iPhone","_wm":2}])"},
      {"a strong host-name rule locks its results",
       R"({"m":"AA:BB:CC:DD:EE:01","h":"Ring-aa-bb-cc-dd-ee-01","v4":"192.168.1.9"})", 0,
       R"([{"mac":"AA:BB:CC:DD:EE:01","ip":"192.168.1.9","hn":["Ring-aa-bb-cc-dd-ee-01"],)"
       R"("dhn":"Ring-aa-bb-cc-dd-ee-01","vdr":"Ring","devtype":["Smart Home"],"_wm":0,"_lm":1}])"},
      {"empty texts and a negative entry number set nothing",
       R"({"m":"02:00:00:00:00:0a","h":"","v":"","i":"","e":-1,"p4":"1,3"})", 0,
       R"([{"mac":"02:00:00:00:00:0A"}])"},
  };
  // SCOPED_TRACE names the row in any failure of the two checks.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    reset_store();
    // Per the rows, an array with one bad element returns -1 while its good elements are still
    // stored.
    EXPECT_EQ(dhcp_handle_str(r.input), r.result);
    EXPECT_EQ(nics(kDhcpKeys), r.stored);
  }
  // A null text and a null parsed document are both refused.
  EXPECT_EQ(dhcp_handle_str(nullptr), -1);
  EXPECT_EQ(dhcp_handle(nullptr), -1);
}

// Checks that the lease time sets creation and update times and that the input record is kept
// under "keel".
TEST_F(Handlers, DhcpKeepsTheRecordAndItsTime) {
  const time_t now = time(nullptr);
  ASSERT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:00:01","v4":"192.168.1.1","lt":1000,"x":1})"), 0);
  // A lease time of 1000 is in the past, so it is taken as given for both _ct and _ut.
  EXPECT_EQ(nic_num(0, "_ct"), 1000);
  EXPECT_EQ(nic_num(0, "_ut"), 1000);
  // The "keel" member holds the input object as received, unknown member "x" included.
  EXPECT_EQ(nics({"keel"}), R"([{"keel":{"m":"02:00:00:00:00:01","v4":"192.168.1.1","lt":1000,"x":1}}])");
  // A lease time in the future, zero or missing gives now.
  for (const char *lt : {"\"lt\":99999999999,", "\"lt\":0,", ""}) {
    // Each variant needs an empty store so that index 0 is its own record.
    reset_store();
    // lt goes first, so each variant ends in a trailing comma the rest completes; the empty
    // variant leaves lt out.
    const std::string in = std::string("{") + lt + R"("m":"02:00:00:00:00:01","v4":"192.168.1.1"})";
    ASSERT_EQ(dhcp_handle_str(in.c_str()), 0) << in;
    // now is read before the call, so the stored time must fall in [now, now+5].
    EXPECT_GE(nic_num(0, "_ct"), now) << in;
    EXPECT_LE(nic_num(0, "_ct"), now + 5) << in;
    // With lt replaced, the update time still equals the creation time.
    EXPECT_EQ(nic_num(0, "_ut"), nic_num(0, "_ct"));
  }
}

// A DHCP lease makes its device a LAN client the router knows, by its MAC
// in any case; a malformed MAC, a group address or a record refused before
// its MAC is read make nothing known; the leases remembered are bounded,
// the oldest going first.
TEST_F(Handlers, DhcpLeaseMakesTheDeviceKnown) {
  // lan_known state is not cleared by reset_store or TearDown, so this test resets it at both
  // ends.
  lan_known_reset();
  EXPECT_FALSE(lan_known("02:00:00:00:0a:01"));
  // The lease is stored by MAC case-insensitively: both spellings are known.
  ASSERT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:0A:01","v4":"192.168.1.9"})"), 0);
  EXPECT_TRUE(lan_known("02:00:00:00:0a:01"));
  EXPECT_TRUE(lan_known("02:00:00:00:0A:01"));
  // Return values are ignored; only lan_known is checked. The first MAC is malformed, the second
  // has the group bit of its first octet set.
  dhcp_handle_str(R"({"m":"zz:00:00:00:0a:02","v4":"192.168.1.10"})");
  dhcp_handle_str(R"({"m":"03:00:00:00:0a:03","v4":"192.168.1.11"})");
  // Neither refused MAC, nor an empty or non-MAC text, nor a seven-byte MAC is known.
  for (const char *o : {"zz:00:00:00:0a:02", "03:00:00:00:0a:03", "", "unknown",
                        "02:00:00:00:0a:01:ff"})
    EXPECT_FALSE(lan_known(o)) << o;
  // LAN_LEASES_MAX new leases on top of the one already held push out the oldest, the lease made
  // at 357.
  for (size_t i = 0; i < LAN_LEASES_MAX; i++) {
    char mac[18];
    // The last two octets are i's high and low bytes, e.g. i = 300 gives 02:11:00:00:01:2c; the
    // check below expects i to reach 0x0fff.
    snprintf(mac, sizeof mac, "02:11:00:00:%02zx:%02zx", (i >> 8) & 0xFF, i & 0xFF);
    lan_known_lease(mac);
  }
  // The earliest lease is gone while the newest stays.
  EXPECT_FALSE(lan_known("02:00:00:00:0a:01"));
  EXPECT_TRUE(lan_known("02:11:00:00:0f:ff"));
  lan_known_reset();
}

// An IPv6 address is a leased device's own when its lease gave it, when it
// is the link-local address made from the MAC, or when the device named it
// (bounded per lease, the oldest going first); any other is not, and a MAC
// without a lease has no word on it. The host name of the DHCP record is
// the one name whose .local records the device owns.
TEST_F(Handlers, LeasedDeviceOwnAddressesAndName) {
  // Resets leases so the MAC below starts without one.
  lan_known_reset();
  // The MAC-made link-local address flips bit 0x02 of the first octet and inserts ff:fe:
  // 02:4e:00:00:00:03 gives interface id 004e:00ff:fe00:0003, i.e. fe80::4e:ff:fe00:3.
  const uint8_t mac[6] = {0x02, 0x4e, 0x00, 0x00, 0x00, 0x03};
  // Parses text into 16 raw address bytes; a bad literal fails the test here.
  const auto v6 = [](const char *text) {
    std::string a(16, '\0');
    EXPECT_EQ(inet_pton(AF_INET6, text, &a[0]), 1) << text;
    return a;
  };
  // Asks about any address for the fixed MAC above.
  const auto own = [&](const std::string &a) {
    return lan_known_v6_own(mac, reinterpret_cast<const uint8_t *>(a.data()));
  };
  // Before any lease the answer is NO_LEASE, even for the MAC's own link-local address.
  EXPECT_EQ(own(v6("fe80::4e:ff:fe00:3")), LAN_V6_NO_LEASE);
  // Noted without a lease, so dropped: the case list expects fe80::1234 to be OTHER afterwards.
  lan_known_note_v6("02:4e:00:00:00:03", reinterpret_cast<const uint8_t *>(
                                             v6("fe80::1234").data()));  // no lease: nothing
  // The lease gives fd00:77::3 and the name "Printer.home", whose first label "printer" is checked
  // at 417.
  ASSERT_EQ(dhcp_handle_str(R"({"m":"02:4e:00:00:00:03","v4":"10.77.0.1",)"
                            R"("v6":"fd00:77::3","h":"Printer.home"})"),
            0);
  // Each address with the word expected for it once the lease exists.
  const struct {
    const char *addr;
    lan_v6_word word;
  } cases[] = {
      {"fe80::4e:ff:fe00:3", LAN_V6_OWN},     // made from the MAC
      {"fd00:77::3", LAN_V6_OWN},             // the lease's
      {"fe80::1234", LAN_V6_OTHER},           // named before the lease: not kept
      {"fe80::4c:ff:fe00:3", LAN_V6_OTHER},   // the MAC's without the flipped bit
      {"fe80::1:4e:ff:fe00:3", LAN_V6_OTHER}, // another prefix
      {"fd00:77::4", LAN_V6_OTHER},
  };
  // lan_known_v6_own compares the raw bytes built by v6.
  for (const auto &c : cases) EXPECT_EQ(own(v6(c.addr)), c.word) << c.addr;
  // Notes LAN_OWN_V6_MAX + 1 addresses, one past the per-lease bound; each counts as OWN right
  // after being noted.
  for (int i = 0; i < static_cast<int>(LAN_OWN_V6_MAX) + 1; i++) {
    // to_string gives decimal digits read as a hex group, e.g. i = 12 gives fe80::aa:12; each i
    // still gives a distinct address.
    const std::string a = v6(("fe80::aa:" + std::to_string(i)).c_str());
    // The uppercase MAC text reaches the lease made in lowercase.
    lan_known_note_v6("02:4E:00:00:00:03", reinterpret_cast<const uint8_t *>(a.data()));
    EXPECT_EQ(own(a), LAN_V6_OWN) << i;
  }
  // One past the bound evicted the first noted address; the second remains.
  EXPECT_EQ(own(v6("fe80::aa:0")), LAN_V6_OTHER);  // the oldest named went first
  EXPECT_EQ(own(v6("fe80::aa:1")), LAN_V6_OWN);

  // Matching ignores case and one trailing dot, and needs exactly the lease name's first label
  // followed by ".local".
  for (const char *h : {"printer.local", "PRINTER.local.", "printer.LOCAL"})
    EXPECT_TRUE(lan_known_names("02:4e:00:00:00:03", h)) << h;
  // No suffix, another suffix, an extra label, another label, an empty label or an empty text do
  // not match.
  for (const char *h : {"printer", "printer.lan", "printer.local.x", "printers.local", ".local",
                        "home.local", ""})
    EXPECT_FALSE(lan_known_names("02:4e:00:00:00:03", h)) << h;
  // Another MAC owns no names of this lease.
  EXPECT_FALSE(lan_known_names("02:4e:00:00:00:04", "printer.local"));
  // A MAC text with " as ..." after it is not taken as this MAC here, unlike the other-device
  // check at 443.
  EXPECT_FALSE(lan_known_names("02:4e:00:00:00:03 as 10.77.0.2", "printer.local"));
  // A later record without a name leaves the device none.
  ASSERT_EQ(dhcp_handle_str(R"({"m":"02:4e:00:00:00:03","v4":"10.77.0.1"})"), 0);
  // The renewed lease had no name, so the earlier one is dropped rather than kept.
  EXPECT_FALSE(lan_known_names("02:4e:00:00:00:03", "printer.local"));
  lan_known_reset();
}

// Who the router leased a name under, as the mDNS views ask it: another
// device than the asking one, through renames and the bound of the leases.
TEST_F(Handlers, LeaseNamesOfOtherDevices) {
  lan_known_reset();
  // The label is lowercased, with ".local" and one trailing dot removed.
  EXPECT_EQ(lan_known_host_label("Printer.LOCAL."), "printer");
  // A text with no ".local", an empty label or more than one label gives an empty label.
  for (const char *h : {"printer", "printer.lan", ".local", "a.b.local", ""})
    EXPECT_EQ(lan_known_host_label(h), "") << h;
  const char kA[] = "02:4e:00:00:10:01", kB[] = "02:4e:00:00:10:02";
  // A is leased and named "Printer.lan", which is held under the label "printer".
  lan_known_lease(kA, "10.77.0.1");
  lan_known_name(kA, "Printer.lan");
  // Seen from B or from an unknown asker, "printer" is leased to another device.
  EXPECT_TRUE(lan_known_name_leased_other("printer", kB));
  EXPECT_TRUE(lan_known_name_leased_other("printer", "unknown"));
  // A asking about its own name gets false.
  EXPECT_FALSE(lan_known_name_leased_other("printer", kA));
  // A's MAC with " as ..." after it is not A, so the name counts as another device's.
  EXPECT_TRUE(lan_known_name_leased_other("printer", std::string(kA) + " as 10.77.0.9"));
  lan_known_lease(kB, "10.77.0.2");
  lan_known_name(kB, "printer");
  // Once both hold "printer", A asking sees B's lease.
  EXPECT_TRUE(lan_known_name_leased_other("printer", kA));  // B's now too
  lan_known_name(kB, "laptop");
  // A null name clears A's; with B renamed, no other device holds "printer".
  lan_known_name(kA, nullptr);  // renewed without a name
  EXPECT_FALSE(lan_known_name_leased_other("printer", kB));
  EXPECT_TRUE(lan_known_name_leased_other("laptop", kA));
  // The two oldest leases go at the bound, their names with them.
  for (size_t i = 0; i < LAN_LEASES_MAX; i++) {
    char mac[18];
    // The casts match %02x; i's high and low bytes make each MAC distinct.
    snprintf(mac, sizeof mac, "02:4f:00:00:%02x:%02x", static_cast<unsigned>(i >> 8) & 255,
             static_cast<unsigned>(i) & 255);
    lan_known_lease(mac);
  }
  // A and B were the two oldest leases, so both go, and B's name "laptop" with B.
  EXPECT_FALSE(lan_known(kB));
  EXPECT_FALSE(lan_known_name_leased_other("laptop", kA));
  lan_known_reset();
  // After a reset no name is leased by anyone.
  EXPECT_FALSE(lan_known_name_leased_other("laptop", kA));
}

TEST_F(Handlers, WanFilter) {
  // Filtering is on unless a test turns it off.
  ASSERT_EQ(config_filter_wan(), 1);  // on by default
  // ua_handle needs the user-agent parser; it is freed at the end.
  ASSERT_EQ(ua_global_init(), 0);
  // With an empty interface list every address passes.
  ASSERT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:00:01","v4":"10.0.0.5"})"), 0);
  EXPECT_EQ(nics({"ip"}), R"([{"ip":"10.0.0.5"}])");
  reset_store();
  itf_list_set_lan("192.168.1.1/24", nullptr);
  // Stderr is captured to find the skip message each handler logs.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:00:01","v4":"10.0.0.5"})"), 0);
  EXPECT_EQ(ua_handle("[1700000000] 10.0.0.6, 02:00:00:00:00:02, Mozilla/5.0 (Macintosh; Intel Mac "
                      "OS X 10_15_7) AppleWebKit/605.1.15"),
            0);
  // Fields by position: time, MAC, IPv4, IPv6.
  nic_event ev{1700000000, "02:00:00:00:00:03", "10.0.0.7", nullptr};
  EXPECT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &ev), 0);
  EXPECT_EQ(manual_handle(R"({"ip":"10.0.0.8","os":"Linux"})"), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nics({"ip"}), "[]");
  // Each of the four handlers logs the same skip line with its address.
  for (const char *ip : {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"})
    EXPECT_NE(log.find(std::string("NIC does not belong to LAN, ip: [") + ip + "], skip"),
              std::string::npos)
        << log;
  // IPv6 is not filtered; a LAN address passes.
  EXPECT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:00:01","v4":"192.168.1.5","v6":"2001:db8::5"})"), 0);
  // An off-LAN IPv6 is stored: only IPv4 is checked against the LAN.
  EXPECT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:00:02","v6":"2001:db9::6"})"), 0);
  // The second record has no ip, so it prints as {} here.
  EXPECT_EQ(nics({"ip", "ip6"}), R"([{"ip":"192.168.1.5","ip6":"2001:db8::5"},{"ip6":"2001:db9::6"}])");
  // Without the filter an off-LAN address is stored.
  config_set_filter_wan(0);
  EXPECT_EQ(dhcp_handle_str(R"({"m":"02:00:00:00:00:03","v4":"10.0.0.9"})"), 0);
  EXPECT_EQ(manual_handle(R"({"ip":"10.0.0.10"})"), 0);
  config_set_filter_wan(1);
  EXPECT_EQ(nics({"ip"}), R"([{"ip":"192.168.1.5"},{},{"ip":"10.0.0.9"},{"ip":"10.0.0.10"}])");
  ua_global_free();
}

TEST_F(Handlers, NicEvents) {
  const std::vector<const char *> keys = {"status", "mac", "ip", "ip6", "vdr", "_ct", "_ut"};
  // A connect stores an online NIC with the event's time.
  nic_event a{1700000001, "00:1a:2b:00:00:01", "192.168.1.50", nullptr};
  // The connect stores status 1 with the event's time, and the vendor comes from the OUI database.
  ASSERT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &a), 0);
  EXPECT_EQ(nics(keys),
            R"([{"status":1,"mac":"00:1A:2B:00:00:01","ip":"192.168.1.50","vdr":"Acme Networks",)"
            R"("_ct":1700000001,"_ut":1700000001}])");
  // A connect of another MAC for that address replaces the old NIC.
  nic_event b{1700000002, "02:00:00:00:00:02", "192.168.1.50", "2001:db8::50"};
  ASSERT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &b), 0);
  EXPECT_EQ(nics({"id", "mac", "ip", "ip6"}),
            R"([{"id":2,"mac":"02:00:00:00:00:02","ip":"192.168.1.50","ip6":"2001:db8::50"}])");
  // No MAC: the neighbour table gives it, IPv4 first, then IPv6.
  g_neigh["2001:db8::51"] = "02:00:00:00:00:51";
  // No MAC: the IPv4 lookup misses g_neigh, the IPv6 one hits, giving two lookups.
  nic_event c{1700000003, nullptr, "192.168.1.51", "2001:db8::51"};
  ASSERT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &c), 0);
  EXPECT_EQ(g_lookups, 2);
  g_neigh["192.168.1.52"] = "02:00:00:00:00:52";
  // An all-zero MAC is treated like a missing one, as the expected MAC 02:00:00:00:00:52 shows.
  nic_event d{1700000004, "00:00:00:00:00:00", "192.168.1.52", nullptr};
  ASSERT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &d), 0);
  EXPECT_EQ(nics({"mac", "ip"}),
            R"([{"mac":"02:00:00:00:00:02","ip":"192.168.1.50"},{"mac":"02:00:00:00:00:51","ip":"192.168.1.51"},)"
            R"({"mac":"02:00:00:00:00:52","ip":"192.168.1.52"}])");

  // Refused events change nothing.
  const std::string before = nics({"id"});
  // An event with neither address is refused.
  nic_event no_addr{1, "02:00:00:00:00:09", nullptr, nullptr};
  EXPECT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &no_addr), -1);
  // Event types other than connect and disconnect, here 2 and -1, are refused, as is a null event.
  EXPECT_EQ(nic_event_handle(2, &a), -1);
  EXPECT_EQ(nic_event_handle(-1, &a), -1);
  EXPECT_EQ(nic_event_handle(NIC_EVENT_CONNECT, nullptr), -1);
  // Both address texts are invalid, so even a disconnect is refused.
  nic_event bad{1, "02:00:00:00:00:09", "192.168.1.300", "zz::"};
  EXPECT_EQ(nic_event_handle(NIC_EVENT_DISCONNECT, &bad), -1);
  // A special address is dropped, and counts as handled.
  nic_event loop{1, "02:00:00:00:00:09", "127.0.0.1", nullptr};
  EXPECT_EQ(nic_event_handle(NIC_EVENT_CONNECT, &loop), 0);
  EXPECT_EQ(nics({"id"}), before);

  // A disconnect deletes every NIC with the MAC or an address, and says how
  // many: a count, not a failure.
  int deleted = -1;
  // The MAC matches the .51 record and the address matches the .52 record, so 2 are deleted.
  nic_event off{1700000005, "02:00:00:00:00:51", "192.168.1.52", nullptr};
  EXPECT_EQ(nic_event_handle(NIC_EVENT_DISCONNECT, &off, &deleted), 0);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(nics({"mac"}), R"([{"mac":"02:00:00:00:00:02"}])");
  // Nothing is left to match: still 0, with a count of 0.
  EXPECT_EQ(nic_event_handle(NIC_EVENT_DISCONNECT, &off, &deleted), 0);
  EXPECT_EQ(deleted, 0);
  // A zero MAC names no device: it deletes nothing by MAC.
  ASSERT_EQ(_cli_data_add([] {
              nic_record *r = nic_record_new();
              nic_set_str(r, "mac", "00:00:00:00:00:00", 0);
              nic_set_str(r, "ip", "192.168.1.60", 0);
              return r;
            }()),
            0);
  // The zero MAC matches nothing by MAC and .61 matches no address, so both remaining records
  // stay.
  nic_event zero{1, "00:00:00:00:00:00", "192.168.1.61", nullptr};
  EXPECT_EQ(nic_event_handle(NIC_EVENT_DISCONNECT, &zero, &deleted), 0);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(nics_count(), 2);
}

TEST_F(Handlers, UserAgentLines) {
  ASSERT_EQ(ua_global_init(), 0);
  // _lm and _fm are included so the rows pin the values each parse leaves.
  const std::vector<const char *> keys = {"mac", "ip", "ip6", "os", "vdr", "mdl", "devtype", "_ct",
                                          "_ut", "_lm", "_fm"};
  struct row {
    const char *name;
    std::string line;
    int result;
    const char *stored;
  };
  const std::string ios =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.2 Mobile/15E148 Safari/604.1";
  // Lines are "[time] address, MAC, user agent"; rows cover each field's length limit, a missing
  // field or time, an unknown agent, and a special address that returns 0 but stores nothing.
  const std::vector<row> rows = {
      {"an iPhone", "[1700000000] 192.168.1.60, 00:1a:2b:00:00:60, " + ios, 0,
       R"([{"mac":"00:1A:2B:00:00:60","ip":"192.168.1.60","os":"iOS 17.2","vdr":"Apple",)"
       R"("mdl":"iPhone","_ct":1700000000,"_ut":1700000000,"_lm":4,"_fm":4}])"},
      {"no blank after the time, IPv6",
       "[1700000000]2001:db8::61, 02:00:00:00:00:61, Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
       "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
       0,
       R"([{"mac":"02:00:00:00:00:61","ip6":"2001:db8::61","os":"Windows 10/11","_ct":1700000000,)"
       R"("_ut":1700000000,"_lm":4,"_fm":4}])"},
      {"Mac OS X with its version",
       "[5] 192.168.1.62, 02:00:00:00:00:62, Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "
       "AppleWebKit/605.1.15",
       0,
       R"([{"mac":"02:00:00:00:00:62","ip":"192.168.1.62","os":"Mac OS X 10.15.7","vdr":"Apple",)"
       R"("mdl":"Mac","_ct":5,"_ut":5,"_lm":4,"_fm":4}])"},
      {"iOS without a version and an iPadOS marker",
       "[5] 192.168.1.63, 02:00:00:00:00:63, MyApp/3.1 (iPad; iPadOS,17.2; Scale/2.00)", 0,
       R"([{"mac":"02:00:00:00:00:63","ip":"192.168.1.63","os":"iPadOS 17.2","vdr":"Apple",)"
       R"("mdl":"iPad","_ct":5,"_ut":5,"_lm":4,"_fm":4}])"},
      {"an Apple model identifier of the model database",
       "[5] 192.168.1.64, 02:00:00:00:00:64, MyApp/3.1 (iPhone16,1; iOS 17.2; Scale/3.00)", 0,
       R"([{"mac":"02:00:00:00:00:64","ip":"192.168.1.64","os":"iOS 17.2","vdr":"Apple",)"
       R"("mdl":"iPhone 15 Pro","devtype":["Phone"],"_ct":5,"_ut":5,"_lm":7,"_fm":7}])"},
      {"a model of the database keeps Apple against the brand",
       "[5] 192.168.1.65, 02:00:00:00:00:65, Mozilla/5.0 (Linux; Android 13; SM-G991B) "
       "AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36",
       0,
       R"([{"mac":"02:00:00:00:00:65","ip":"192.168.1.65","os":"Android 14 X","vdr":"Apple",)"
       R"("mdl":"Odd Phone","devtype":["Phone"],"_ct":5,"_ut":5,"_lm":7,"_fm":7}])"},
      {"Viera", "[5] 192.168.1.66, 02:00:00:00:00:66, Mozilla/5.0 (X11; FreeBSD amd64; Viera/1.0) "
                "AppleWebKit/537.36 (KHTML, like Gecko) Viera/3.10.14 Chrome/23.0.1271.97 Safari/537.36",
       0,
       R"([{"mac":"02:00:00:00:00:66","ip":"192.168.1.66","os":"FreeBSD","vdr":"Panasonic",)"
       R"("mdl":"Viera TV","_ct":5,"_ut":5,"_lm":7,"_fm":4}])"},
      {"a 300-character user agent", "[5] 192.168.1.67, 02:00:00:00:00:67, " + std::string(300, 'a'),
       -1, "[]"},
      {"a 46-character address", "[5] " + std::string(46, '1') + ", 02:00:00:00:00:67, " + ios, -1, "[]"},
      {"an 18-character MAC", "[5] 192.168.1.67, 02:00:00:00:00:677, " + ios, -1, "[]"},
      {"three fields", "[5] 192.168.1.67, " + ios, -1, "[]"},
      {"no time", "192.168.1.67, 02:00:00:00:00:67, " + ios, -1, "[]"},
      {"an unknown user agent", "[5] 192.168.1.67, 02:00:00:00:00:67, com.apple.trustd/2.0 iOS", -1,
       "[]"},
      {"a special address", "[5] 127.0.0.1, 02:00:00:00:00:67, " + ios, 0, "[]"},
  };
  // Each row starts from an empty store and is checked for its return and the NICs left.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    reset_store();
    EXPECT_EQ(ua_handle(r.line.c_str()), r.result);
    EXPECT_EQ(nics(keys), r.stored);
  }
  // No MAC in the line: the neighbour table's.
  reset_store();
  // A "-" MAC makes the handler ask the neighbour table for the address.
  g_neigh["192.168.1.68"] = "02:00:00:00:00:68";
  EXPECT_EQ(ua_handle(("[5] 192.168.1.68, -, " + ios).c_str()), 0);
  EXPECT_EQ(nics({"mac", "ip"}), R"([{"mac":"02:00:00:00:00:68","ip":"192.168.1.68"}])");
  // A null line is refused.
  EXPECT_EQ(ua_handle(nullptr), -1);
  ua_global_free();
}

TEST_F(Handlers, ManualObjects) {
  const std::vector<const char *> keys = {"status", "mac", "ip", "ip6", "hn", "vdr", "os",
                                          "devtype", "lastboot", "uptime", "ss", "ports", "srvs"};
  struct row {
    const char *name;
    const char *input;
    int result;
    const char *stored;
    const char *refused;  // members named in the log, comma-separated ("" none)
  };
  // Rows show that status 2 is stored as 1 and a string status is stored as 0; that a bad member
  // is logged and skipped while the rest is kept; and that a record with no usable address is
  // refused.
  const std::vector<row> rows = {
      {"only a name and an ip that is not IPv4", R"({"hn":"tv","ip":"fe80::1"})", -1, "[]", "ip"},
      {"an ip and an os", R"({"ip":"192.168.1.70","os":"Linux"})", 0,
       R"([{"ip":"192.168.1.70","os":"Linux"}])", ""},
      {"ports: numbers 0..65535 only", R"({"mac":"02:00:00:00:00:71","ports":[80,70000,-1,"22",443]})", 0,
       R"([{"mac":"02:00:00:00:00:71","ports":[80,443]}])", ""},
      {"screen size from w and h", R"({"ip6":"2001:db8::72","ss":{"w":1920,"h":1080},"status":2})", 0,
       R"([{"status":1,"ip6":"2001:db8::72","ss":[1920,1080]}])", ""},
      {"screen size array with a zero", R"({"ip":"192.168.1.73","ss":[0,1080]})", 0,
       R"([{"ip":"192.168.1.73"}])", "ss"},
      {"names with an empty element", R"({"ip":"192.168.1.74","hn":["a",5,"b","","c"]})", 0,
       R"([{"ip":"192.168.1.74","hn":["a","b"]}])", "hn"},
      {"wrong types are refused, by name",
       R"({"mac":5,"ip":"192.168.1.75","vdr":7,"os":"","devtype":{"a":1},"lastboot":-1,"uptime":"3",)"
       R"("srvs":[1],"ports":"80","status":"1"})",
       0, R"([{"status":0,"ip":"192.168.1.75"}])", "mac,vdr,os,devtype,lastboot,uptime,ports,srvs"},
      {"numbers are cut to their integer part",
       R"({"ip":"192.168.1.76","lastboot":12.7,"uptime":3e3,"srvs":{"_http._tcp":{"path":"/"}}})", 0,
       R"([{"ip":"192.168.1.76","lastboot":12,"uptime":3000,"srvs":{"_http._tcp":{"path":"/"}}}])",
       ""},
      {"a number too big for the record is refused", R"({"ip":"192.168.1.77","lastboot":1e12})", 0,
       R"([{"ip":"192.168.1.77"}])", "lastboot"},
      {"not an object", R"([1,2])", -1, "[]", ""},
      {"not JSON", R"({"ip":)", -1, "[]", ""},
      {"empty", "", -1, "[]", ""},
  };
  // Each row starts empty and captures stderr so the refused members can be read from the log.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    reset_store();
    testing::internal::CaptureStderr();
    EXPECT_EQ(manual_handle(r.input), r.result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nics(keys), r.stored);
    std::string refused;
    // Scans every member name in a fixed order, so the expected refused list must follow this
    // order, not the input's.
    for (const char *k : {"status", "mac", "ip", "ip6", "hn", "vdr", "mdl", "os", "osvdr", "devtype",
                          "fp", "sn", "lastboot", "uptime", "ss", "ports", "srvs"}) {
      if (log.find(std::string("member \"") + k + "\" refused") != std::string::npos)
        refused += (refused.empty() ? "" : ",") + std::string(k);
    }
    // An empty string means no member was logged as refused.
    EXPECT_EQ(refused, r.refused) << log;
  }
  // A null object is refused.
  EXPECT_EQ(manual_handle(nullptr), -1);
}

// Uses no fixture: it checks the static handler table and one start and stop of all handlers.
TEST(HandlerRegistry, StartsAndStops) {
  // Started in this order (the user-agent handler first, mDNS before UPnP,
  // then DHCP and manual) and released in the reverse one.
  ASSERT_EQ(data_handler_count, 5);
  EXPECT_STREQ(data_handler_table[0].name, "ua");
  EXPECT_STREQ(data_handler_table[1].name, "mdns");
  EXPECT_STREQ(data_handler_table[2].name, "upnp");
  EXPECT_STREQ(data_handler_table[3].name, "dhcp");
  EXPECT_STREQ(data_handler_table[4].name, "manual");
  // Starting all handlers returns 0, and release stops them again.
  EXPECT_EQ(data_handlers_init(), 0);
  data_handlers_release();
}

}  // namespace
