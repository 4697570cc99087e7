// The mDNS handler: the provider's services per address and the NIC records
// they leave in the client store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

#include "clients/clients.h"
#include "data_handler/data_handler.h"
#include "data_provider/mdns_dp.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

// Neighbour table read by fake_lookup, from address text to MAC text; SetUp clears it, so each
// test fills only the entries it needs before feeding.
std::map<std::string, std::string> g_neigh;

// Replaces the handler's MAC lookup: it answers only mode 1, formats the address as text and looks
// it up in g_neigh. It returns 0 with mac filled only when the address is listed and its MAC
// parses; any other family, mode or address gives -1.
int fake_lookup(int family, const uint8_t *addr, uint8_t mac[6], int mode) {
  if (mode != 1) return -1;
  char text[64];
  if (family == DEXA_AF_INET) ipv4_format(addr, text, sizeof text);
  else if (family == DEXA_AF_INET6) ipv6_format(addr, text, sizeof text);
  else return -1;
  auto it = g_neigh.find(text);
  return it != g_neigh.end() && mac_parse(it->second.c_str(), mac) ? 0 : -1;
}

class MdnsHandler : public ShareDirTest {
 protected:
  // Setup order: share directory, interface list, empty client store, then the fake lookup and
  // cleared mDNS stores. TearDown undoes these in reverse, unhooking the lookup before the clients
  // are released.
  void SetUp() override {
    ShareDirTest::SetUp();
    // A fatal failure in the base setup ends SetUp here, so nothing is built on a missing share
    // directory.
    if (HasFatalFailure()) return;
    ASSERT_EQ(itf_list_init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    g_neigh.clear();
    data_handlers_set_mac_lookup(fake_lookup);
    mdnsdp_store_clear();
  }
  void TearDown() override {
    mdnsdp_store_clear();
    data_handlers_set_mac_lookup(nullptr);
    clients_deinit();
    itf_list_release();
    ShareDirTest::TearDown();
  }
  // ASSERT_TRUE in this void helper returns only from feed: bad JSON fails the test but skips the
  // parse.
  void feed(const char *json) {
    JsonPtr j = parse(json);
    ASSERT_TRUE(j) << json;
    _parse_mdnsdp_srvs(j.get());
  }
};

TEST_F(MdnsHandler, ServicesBecomeObservations) {
  // Only this address gets a MAC; every other entry is reported without one.
  g_neigh["192.168.1.20"] = "02:00:00:00:00:20";
  feed(R"({"192.168.1.20":[
      {"instance":"Office","service":"_ipp._tcp","target":"printer.local",
       "txt_record":{"usb_MFG":"Brother","usb_MDL":"HL-L2350DW","ty":"x"}},
      {"instance":"Office 2","service":"_ipp._tcp","target":"printer.local",
       "txt_record":{"usb_MFG":"Other"}},
      {"instance":"Web","service":"_http._tcp","target":"printer.local"}],
    "192.168.1.21":[{"instance":"a","service":"_http._tcp","target":"quiet.local"}],
    "192.168.1.22":[{"instance":"b","service":"_workstation._tcp","target":"nodot",
       "txt_record":{}}],
    "2001:db8::22":[{"instance":"c","service":"_raop._tcp","target":"tv.local",
       "txt_record":{"am":"AppleTV5,3"}}],
    "127.0.0.1":[{"service":"_x._tcp","target":"lo.local","txt_record":{"a":"b"}}],
    "fe80::1":[{"service":"_x._tcp","target":"ll.local","txt_record":{"a":"b"}}],
    "not-an-address":[{"service":"_x._tcp","target":"n.local","txt_record":{"a":"b"}}],
    "192.168.1.23":{"not":"an array"}})");
  // Per the expected list: services without a txt_record add nothing (Web, and .21, which then
  // makes no client at all). Of two _ipp._tcp instances only the first one's TXT appears.
  // Loopback, link-local and unparsable keys, and a non-array value, make no entry. hn is the
  // target without ".local", and "nodot" gives none.
  EXPECT_EQ(nics({"mac", "ip", "ip6", "hn", "srvs", "devtype", "mdl"}),
            R"([{"mac":"02:00:00:00:00:20","ip":"192.168.1.20","hn":["printer"],)"
            R"("srvs":{"_ipp._tcp":{"usb_MFG":"Brother","usb_MDL":"HL-L2350DW","ty":"x"}},)"
            R"("devtype":["Printer"],"mdl":"HL-L2350DW"},)"
            R"({"ip":"192.168.1.22","srvs":{"_workstation._tcp":{}}},)"
            R"({"ip6":"2001:db8::22","hn":["tv"],"srvs":{"_raop._tcp":{"am":"AppleTV5,3"}},)"
            R"("mdl":"AppleTV5,3"}])");
}

// Records naming the router's own addresses (whoever sent them), the
// unspecified addresses or a v4-mapped one make no client.
TEST_F(MdnsHandler, RoutersOwnAddressesAreNoClient) {
  // The unspecified, v4-mapped and v4-compatible forms are tested alongside every address
  // getifaddrs reports.
  std::vector<std::string> addrs = {"0.0.0.0", "::", "::ffff:192.168.1.40", "::192.168.1.41"};
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    char text[INET6_ADDRSTRLEN];
    // Entries without an address are skipped, and only IPv4 and IPv6 are formatted, so
    // INET6_ADDRSTRLEN fits either.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET)
      addrs.push_back(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr,
                                text, sizeof text));
    else if (i->ifa_addr->sa_family == AF_INET6)
      addrs.push_back(inet_ntop(
          AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text, sizeof text));
  }
  freeifaddrs(list);
  std::string json = "{";
  for (const std::string &a : addrs)
    json += "\"" + a + R"(":[{"instance":"Self","service":"_ipp._tcp","target":"self.local",)" +
            R"("txt_record":{"ty":"Printer"}}],)";
  json += R"("192.168.1.42":[{"instance":"P","service":"_ipp._tcp","target":"p.local",)"
          R"("txt_record":{"ty":"Printer"}}]})";
  feed(json.c_str());
  EXPECT_EQ(nics({"ip", "ip6"}), R"([{"ip":"192.168.1.42"}])");
}

TEST_F(MdnsHandler, WanFilterSkipsOnlyIpv4) {
  itf_list_set_lan("192.168.1.1/24", nullptr);
  ASSERT_EQ(config_filter_wan(), 1);
  testing::internal::CaptureStderr();
  feed(R"({"10.0.0.5":[{"service":"_ipp._tcp","target":"p.local","txt_record":{"ty":"a"}}],
           "2001:db9::5":[{"service":"_ipp._tcp","target":"q.local","txt_record":{"ty":"b"}}]})");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("NIC does not belong to LAN, ip: [10.0.0.5], skip"), std::string::npos) << log;
  EXPECT_EQ(nics({"ip", "ip6", "hn"}), R"([{"ip6":"2001:db9::5","hn":["q"]}])");
}

// The routine reads the provider's view: a store fed with a service and its
// host gives one observation.
TEST_F(MdnsHandler, RoutineReadsTheStores) {
  const uint8_t a[4] = {192, 168, 1, 30};
  ASSERT_EQ(mdnsdp_target_add("nas.local", AF_INET, a, 120), 0);
  ASSERT_EQ(mdnsdp_dn_srv_add("NAS._smb._tcp.local", "nas.local", 445, 0, 0, 120), 0);
  JsonPtr txt = parse(R"({"model":"Xserve"})");
  ASSERT_EQ(mdnsdp_dn_txt_add("NAS._smb._tcp.local", txt.get()), 0);
  // One synchronous run: the host record gives the address, the SRV target the name, and the TXT
  // the srvs entry.
  _mdns_sync_routine_fn(nullptr);
  EXPECT_EQ(nics({"ip", "hn", "srvs"}),
            R"([{"ip":"192.168.1.30","hn":["nas"],"srvs":{"_smb._tcp":{"model":"Xserve"}}}])");
}

}  // namespace
