// Hold times, caps and waits of the mDNS stores and the UPnP table against
// the wall clock set back or forward a day: they run on the clock nobody
// sets, and the times stored and shown stay the wall clock's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "data_provider/mdns_dp.h"
#include "data_provider/origin.h"
#include "data_provider/sender.h"
#include "data_provider/upnp_dp.h"
#include "data_provider/upnp_event.h"
#include "itf_list.h"
#include "utils/clock.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

constexpr int64_t kWall = 1800000000;  // 2027-01-15
constexpr int64_t kMono = 5000;
constexpr int64_t kDay = 86400;
std::atomic<int64_t> g_wall{kWall};
std::atomic<int64_t> g_mono{kMono};

int64_t fake_wall() { return g_wall.load(); }
int64_t fake_mono() { return g_mono.load(); }

// The wall clock moved by `wall` seconds while `passed` seconds went by.
void set_clocks(int64_t wall, int64_t passed) {
  g_wall = kWall + wall;
  g_mono = kMono + passed;
}

class Clocks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clocks(0, 0);
    clock_set_sources(fake_wall, fake_mono);
  }
  void TearDown() override { clock_set_sources(nullptr, nullptr); }
};

// Each row: the wall clock's move, the seconds gone by, whether a record
// heard at the start with a hold of `hold` seconds is still held.
struct step {
  int64_t wall;
  int64_t passed;
  bool held;
};

const step kSteps[] = {
    {-kDay, 0, true},   // set back a day: nothing gone by
    {+kDay, 0, true},   // set forward a day: nothing gone by either
    {+kDay, 10, true},  //
    {-kDay, 1, false},  // set back a day, and the hold has run out (at +hold+1)
};

const char kSrv[] = "Printer._ipp._tcp.local";
const char kHost[] = "printer.local";
const char kOrigin[] = "02:4e:00:00:00:03";

}  // namespace

TEST_F(Clocks, MdnsRowsHeldOnTheClockNobodySets) {
  for (const int32_t ttl : {120, 999999}) {
    const int64_t hold = ttl < MDNS_HOLD_MAX_S ? ttl : MDNS_HOLD_MAX_S;
    for (const step &s : kSteps) {
      SCOPED_TRACE("ttl " + std::to_string(ttl) + ", wall " + std::to_string(s.wall) +
                   ", passed " + std::to_string(s.passed));
      mdnsdp_store_clear();
      set_clocks(0, 0);
      ASSERT_EQ(mdnsdp_dn_srv_add(kSrv, kHost, 631, 0, 0, ttl, kOrigin), 0);
      // The time shown is the wall clock's.
      JsonPtr srv(mdnsdp_dn_srv_get(kSrv, kHost, 631), cJSON_Delete);
      ASSERT_TRUE(srv);
      EXPECT_EQ(cJSON_GetObjectItem(srv.get(), "last_received")->valuedouble,
                static_cast<double>(kWall));
      set_clocks(s.wall, s.held ? s.passed : hold + s.passed);
      _mdns_clean_routine_fn(nullptr);
      EXPECT_EQ(mdnsdp_rows(nullptr), s.held ? 1 : 0);
    }
  }
  mdnsdp_store_clear();
}

namespace {

std::map<std::string, std::string> g_docs;
std::atomic<int> g_fetches{0};

int fake_fetch(const char *url, const struct sockaddr *, std::string *body) {
  g_fetches++;
  auto it = g_docs.find(url);
  if (it == g_docs.end()) return -1;
  *body = it->second;
  return 0;
}

void answer(const char *loc, int max_age) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &a.sin_addr);
  const uint8_t mac[6] = {0x02, 0x4e, 0, 0, 0, 0x20};
  origin_learn(AF_INET, reinterpret_cast<const uint8_t *>(&a.sin_addr), mac);
  upnpdp_on_discovery(UPNP_EV_RESULT, loc, max_age, reinterpret_cast<sockaddr *>(&a));
}

class UpnpClocks : public Clocks {
 protected:
  void SetUp() override {
    Clocks::SetUp();
    origin_use_packet_socket(false);
    origin_reset();
    upnpdp_clear();
    upnpdp_set_tool_form(false);
    upnpdp_set_fetch(fake_fetch);
    g_docs.clear();
  }
  void TearDown() override {
    upnpdp_set_fetch(nullptr);
    upnpdp_clear();
    origin_reset();
    origin_use_packet_socket(true);
    Clocks::TearDown();
  }
};

const char kTv[] = "http://192.168.1.20:49152/desc.xml";
const char kDoc[] =
    "<root><device><friendlyName>TV</friendlyName><UDN>uuid:tv</UDN></device></root>";

}  // namespace

TEST_F(UpnpClocks, DevicesHeldOnTheClockNobodySets) {
  for (const int max_age : {300, 999999}) {
    const int64_t hold = max_age < UPNP_HOLD_MAX_S ? max_age : UPNP_HOLD_MAX_S;
    for (const step &s : kSteps) {
      SCOPED_TRACE("max-age " + std::to_string(max_age) + ", wall " + std::to_string(s.wall) +
                   ", passed " + std::to_string(s.passed));
      upnpdp_clear();
      set_clocks(0, 0);
      g_docs[kTv] = kDoc;
      answer(kTv, max_age);
      ASSERT_EQ(upnpdp_count(), 1);
      JsonPtr view(upnpdp_devices_json(), cJSON_Delete);
      EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(view.get(), 0), "last_updated")->valuedouble,
                static_cast<double>(kWall));
      set_clocks(s.wall, s.held ? s.passed : hold + s.passed);
      _upnpdp_clean_routine_fn(nullptr);
      EXPECT_EQ(upnpdp_count(), s.held ? 1 : 0);
    }
  }
}

// A location whose description could not be had is tried again at the next
// pass, and not before, however either clock was set meanwhile: no clock
// decides its wait.
TEST_F(UpnpClocks, FailedLocationWaitsForTheNextPassWhateverTheClocks) {
  for (const step &s : kSteps) {
    SCOPED_TRACE("wall " + std::to_string(s.wall) + ", passed " + std::to_string(s.passed));
    upnpdp_clear();
    set_clocks(0, 0);
    g_docs.clear();
    g_fetches = 0;
    answer(kTv, 1800);
    ASSERT_EQ(g_fetches.load(), 1);
    ASSERT_EQ(upnpdp_retry_count(), 1);
    g_docs[kTv] = kDoc;
    set_clocks(s.wall, s.passed + UPNP_RETRY_MAX_S);
    answer(kTv, 1800);
    EXPECT_EQ(g_fetches.load(), 1);
    EXPECT_EQ(upnpdp_count(), 0);
    // A pass that searches nothing (its one entry names no interface).
    itf_info e{};
    e.kind = ITF_KIND_LAN;
    upnpdp_scan(&e, 1, 5000, 1, false);
    set_clocks(0, 0);
    answer(kTv, 1800);
    EXPECT_EQ(g_fetches.load(), 2);
    EXPECT_EQ(upnpdp_count(), 1);
  }
}
