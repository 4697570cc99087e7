// The agent's driver queries, station lists, bridge and interface routines,
// private channels and channel sync against the simulated driver, inside a
// node of its own; settings come from the in-memory store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_brutils.h"
#include "cm_chanspec.h"
#include "cm_files.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "fake_nvram.h"
#include "nvram.h"
#include "shared.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Returns "(unset)" for a missing key so EXPECT_EQ can tell an absent setting from an empty one.
std::string get(const char *key)
{
	const char *v = nvram_get(key);
	return v ? v : "(unset)";
}

// Owns one reference to a json-c object and drops it on destruction; a null from a failed parse is
// held as is, and json_object_put ignores null.
struct Json {
	json_object *o;
	explicit Json(json_object *p = json_object_new_object()) : o(p) {}
	~Json() { json_object_put(o); }
	// Plain output, as the exact-text comparisons below expect.
	std::string text() const { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }
};

class Query : public FakeNvramTest {
protected:
	// Each test starts with no simulated driver state, console or syslog text, platform record,
	// relist file or private chanspec file, with the agent's Wi-Fi state reset and cfg_dbg set to
	// 1; tests below search /tmp/console for the agent's messages.
	void SetUp() override
	{
		FakeNvramTest::SetUp();
		for (const char *p : {"/tmp/.wl", "/tmp/console", "/tmp/syslog", "/tmp/.platform", "/tmp/cfg_relist",
				      CM_CHANSPEC_PRIVATE_FILE})
			fs::remove_all(p);
		cm_resetWifiStateForTest();
		nvram_set("cfg_dbg", "1");
	}
	static std::string console() { return read_file("/tmp/console"); }
	// The chanspec text the driver of ifname now holds.
	static std::string driver_chanspec(const std::string &ifname)
	{
		// Returns what follows the "chanspec " prefix (9 characters) on the first such line of the
		// driver's state file, or an empty text when there is none.
		for (const auto &l : read_lines("/tmp/.wl/" + ifname))
			if (l.rfind("chanspec ", 0) == 0)
				return l.substr(9);
		return "";
	}
};

// ---- Driver queries and station lists ----

class StaList : public Query {
protected:
	void SetUp() override
	{
		Query::SetUp();
		// lan_hwaddr becomes the top-level key of the station list.
		nvram_set("lan_hwaddr", "02:4E:00:00:00:01");
		units("eth4 eth5", {{0, "2"}, {1, "1"}});
		// Unit 0 is a station whose parent AP is 02:AA:00:00:00:0E.
		wl_radio(0, "eth4", "band 2\nchanspec 6\nbss 1\nbssid 02:aa:00:00:00:0e\n");
		// Of unit 1's five records only 0a and 0b should be listed: 0c has neither flags nor a
		// value at 44, 0d carries an unknown version 9, and 0e is unit 0's parent AP.
		wl_radio(1, "eth5",
			 "band 1\nchanspec 36/80\n"
			 "sta 02:00:00:00:00:0a flags=0x10 mld=06:00:00:00:00:0a mlo=1 rssi=-50\n"
			 "sta 02:00:00:00:00:0b v44=5 rssi=-61\n"
			 "sta 02:00:00:00:00:0c\n"
			 "sta 02:00:00:00:00:0d flags=0x10 version=9\n"
			 "sta 02:aa:00:00:00:0e flags=0x10\n");
		// wl1.1 is enabled and holds one station; wl1.2 is disabled, so the list succeeds only if
		// the disabled interface is never asked.
		nvram_set("wl1_vifs", "wl1.1 wl1.2");
		nvram_set("wl1.1_bss_enabled", "1");
		nvram_set("wl1.2_bss_enabled", "0");
		write_file("/tmp/.wl/wl1.1", "band 1\nsta 02:00:00:00:00:0f flags=0x10\n");
		// Asking wl1.2 would fail the whole list.
		write_file("/tmp/.wl/wl1.2", "band 1\nsta 02:00:00:00:00:10 flags=0x10\n");
		// An entry in /tmp/.wl/fail makes the named query of the simulated driver fail, here for
		// wl1.2 only.
		write_file("/tmp/.wl/fail", "wl1.2:authe_sta_list\n");
		nvram_set("wl1_auth_mode_x", "psk2");
		// The rule gives VLAN 10 to wl1, and mtlan_vid_10 turns that into sdn_idx 3.
		nvram_set("ap_wifi_rl", "<10>wl1>3");
		nvram_set("mtlan_vid_10", "3");
	}
};

TEST_F(StaList, StationsOfEachInterfaceWithoutUplinksOrUnknownRecords)
{
	char buf[4096];
	// 1 means the list was built; buf then holds the JSON text parsed below.
	ASSERT_EQ(wl_sta_list(buf, sizeof(buf)), 1);
	Json got(json_tokener_parse(buf));
	ASSERT_NE(got.o, nullptr) << buf;
	json_object *node = nullptr, *wl1 = nullptr, *wl11 = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(got.o, "02:4E:00:00:00:01", &node)) << buf;
	ASSERT_TRUE(json_object_object_get_ex(node, "wl1", &wl1)) << buf;
	ASSERT_TRUE(json_object_object_get_ex(node, "wl1.1", &wl11)) << buf;
	EXPECT_FALSE(json_object_object_get_ex(node, "wl0", nullptr)) << "an interface without stations is left out";
	EXPECT_FALSE(json_object_object_get_ex(node, "wl1.2", nullptr));
	// Two members: 0A and 0B out of unit 1's five records.
	EXPECT_EQ(json_object_object_length(wl1), 2) << buf;
	json_object *a = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(wl1, "02:00:00:00:00:0A", &a));
	EXPECT_TRUE(json_object_object_get_ex(wl1, "02:00:00:00:00:0B", nullptr)) << "in use by its value at 44";
	// Members in their order.
	std::vector<std::string> keys;
	json_object_object_foreach(a, k, val)
	{
		(void)val;
		keys.push_back(k);
	}
	// json-c keeps insertion order, so this checks the order in which the agent adds the members.
	EXPECT_EQ(keys, (std::vector<std::string>{"ts", "sdn_idx", "ifname", "wifi_auth", "mld_mac", "mlo_active"}));
	json_object *v = nullptr;
	json_object_object_get_ex(a, "sdn_idx", &v);
	EXPECT_EQ(json_object_get_int(v), 3);
	// ifname is the unit's driver name eth5, not the wl1 key it is filed under; wifi_auth comes
	// from wl1_auth_mode_x.
	json_object_object_get_ex(a, "ifname", &v);
	EXPECT_STREQ(json_object_get_string(v), "eth5");
	json_object_object_get_ex(a, "wifi_auth", &v);
	EXPECT_STREQ(json_object_get_string(v), "psk2");
	json_object_object_get_ex(a, "mld_mac", &v);
	EXPECT_STREQ(json_object_get_string(v), "06:00:00:00:00:0A");
	json_object *b = nullptr;
	json_object_object_get_ex(wl1, "02:00:00:00:00:0B", &b);
	// Without an mld field in its record, 0B gets no mld_mac member.
	EXPECT_FALSE(json_object_object_get_ex(b, "mld_mac", nullptr));
	EXPECT_NE(console().find("unknown driver station info version 9"), std::string::npos);
}

TEST_F(StaList, ThreeFieldRuleEntriesAndPrefixesBothGiveTheSdnIndex)
{
	const struct {
		const char *rule;
		int want;
	} rows[] = {
		{"<10>wl1>3", 3},           // three fields, prefix
		{"<10>wl0,wl1", 3},         // two fields, prefix list
		{"<10>eth5>7", 3},          // the interface's own name; the index comes from the VLAN
		{"<20>wl0>1<10>eth5,x>3", 3},
		{"<10>wl1>3>9", -1},        // four fields: not an entry
		{"<10>wl0>3", -1},
		{"", -1},
	};
	// Each rule replaces ap_wifi_rl. An entry is <vid> followed by names, either a prefix such as
	// wl1 or the interface name itself, comma-separated, with an optional third field that does
	// not change the index; the index is mtlan_vid_<vid>. Four fields, or names without wl1 or
	// eth5, match nothing.
	for (const auto &r : rows) {
		nvram_set("ap_wifi_rl", r.rule);
		EXPECT_EQ(get_sdn_idx_by_wl_ifname("eth5"), r.want) << r.rule;
	}
	// VLAN 11 has no mtlan_vid_11 setting, so even a matching entry yields -1.
	nvram_set("ap_wifi_rl", "<11>wl1");
	EXPECT_EQ(get_sdn_idx_by_wl_ifname("eth5"), -1) << "no multi-LAN entry for the VLAN";
}

TEST_F(StaList, RepeaterListsTheUplinkUnitThroughItsVirtualInterfaceOnly)
{
	// sw_mode 2 with wlc_band 1 makes unit 1 the uplink: its stations are read through wl1.1 only,
	// not through wl1 itself.
	nvram_set("sw_mode", "2");
	nvram_set("wlc_band", "1");
	write_file("/tmp/.wl/wl1.1", "band 1\nsta 02:00:00:00:00:0f flags=0x10\n");
	char buf[4096];
	ASSERT_EQ(wl_sta_list(buf, sizeof(buf)), 1);
	Json got(json_tokener_parse(buf));
	json_object *node = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(got.o, "02:4E:00:00:00:01", &node)) << buf;
	EXPECT_TRUE(json_object_object_get_ex(node, "wl1.1", nullptr)) << buf;
	EXPECT_FALSE(json_object_object_get_ex(node, "wl1", nullptr)) << buf;
}

TEST_F(StaList, AListThatDoesNotFitIsNotWrittenHalf)
{
	char buf[64];
	// Filling with 'x' makes any partial write visible; the list needs more than 64 bytes, and the
	// result is 0 with buf emptied.
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(wl_sta_list(buf, sizeof(buf)), 0);
	EXPECT_EQ(buf[0], 0);
	EXPECT_NE(console().find("does not fit"), std::string::npos);
}

TEST_F(StaList, FailuresFailTheWholeList)
{
	char buf[4096];
	// One failing query, or a unit without wlN_ifname, fails the whole list with 0, each with its
	// own console message.
	write_file("/tmp/.wl/fail", "eth5:authe_sta_list");
	EXPECT_EQ(wl_sta_list(buf, sizeof(buf)), 0);
	EXPECT_NE(console().find("can not get authe sta list of eth5"), std::string::npos);
	fs::remove("/tmp/.wl/fail");
	nvram_unset("wl1_ifname");
	EXPECT_EQ(wl_sta_list(buf, sizeof(buf)), 0);
	EXPECT_NE(console().find("can't get ifname"), std::string::npos);
}

TEST_F(StaList, AnOverlongCountIsClampedToTheBuffer)
{
	// The count the driver reports is clamped to 128 and logged, and the station is still listed;
	// the fail list is emptied so only the count differs from SetUp.
	write_file("/tmp/.wl/eth5", "band 1\nauthe_count 100000\nsta 02:00:00:00:00:0a flags=0x10\n");
	write_file("/tmp/.wl/fail", "");
	char buf[4096];
	ASSERT_EQ(wl_sta_list(buf, sizeof(buf)), 1);
	EXPECT_NE(std::string(buf).find("02:00:00:00:00:0A"), std::string::npos) << buf;
	EXPECT_NE(console().find("station count 100000 of eth5 beyond 128"), std::string::npos);
}

TEST_F(StaList, RssiList)
{
	Json obj;
	write_file("/tmp/.wl/fail", "");
	ASSERT_EQ(wl_sta_rssi_list(obj.o), 1);
	json_object *wl1 = nullptr, *a = nullptr, *r = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(obj.o, "wl1", &wl1)) << obj.text();
	ASSERT_TRUE(json_object_object_get_ex(wl1, "02:00:00:00:00:0A", &a));
	ASSERT_TRUE(json_object_object_get_ex(a, "rssi", &r));
	EXPECT_EQ(json_object_get_int(r), -50);
	EXPECT_FALSE(json_object_object_get_ex(wl1, "02:AA:00:00:00:0E", nullptr)) << "the uplink is not a station";

	// A unit without an interface name fails the list; the interfaces
	// before it stay in the caller's object.
	wl_radio(0, "eth4", "band 2\nsta 02:00:00:00:00:21 flags=0x10 rssi=-40\n");
	// Unit 0 now has a station and unit 1 loses its name, so wl0 is filled before the failure at
	// unit 1.
	nvram_unset("wl1_ifname");
	Json part;
	EXPECT_EQ(wl_sta_rssi_list(part.o), 0);
	EXPECT_NE(console().find("can't get ifname"), std::string::npos);
	json_object *wl0 = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(part.o, "wl0", &wl0)) << part.text();
	ASSERT_TRUE(json_object_object_get_ex(wl0, "02:00:00:00:00:21", &a)) << part.text();
	ASSERT_TRUE(json_object_object_get_ex(a, "rssi", &r));
	EXPECT_EQ(json_object_get_int(r), -40);
	EXPECT_EQ(json_object_object_length(part.o), 1) << part.text();
}

TEST_F(Query, ParentApBssidAndRssi)
{
	units("eth4 eth5", {{0, "2"}, {1, "1"}});
	const struct {
		const char *state;
		const char *want;
	} rows[] = {
		{"bss 1\nbssid 02:aa:bb:cc:dd:0e\n", "02:AA:BB:CC:DD:0E"},
		{"bss 0\nbssid 02:aa:bb:cc:dd:0e\n", ""},
		{"bss 1\nbssid 00:00:00:00:00:00\n", ""},
		{"bss 1\n", ""},
	};
	// A parent is reported only with bss 1 and a non-zero bssid, in upper case; otherwise the
	// buffer is overwritten with an empty text, which the "junk" start makes visible.
	for (const auto &r : rows) {
		wl_radio(0, "eth4", std::string("band 2\n") + r.state);
		char buf[32] = "junk";
		EXPECT_STREQ(get_pap_bssid(0, buf, sizeof(buf)), r.want) << r.state;
	}
	// The RSSI is reported for psr but not for ap, which gives 0, as does unit 2, past the two
	// units.
	wl_radio(0, "eth4", "band 2\nrssi -47\ninstance 0\n");
	nvram_set("wl0_mode", "ap");
	EXPECT_EQ(get_pap_rssi(0), 0) << "an AP has no parent";
	nvram_set("wl0_mode", "psr");
	EXPECT_EQ(get_pap_rssi(0), -47);
	EXPECT_EQ(get_pap_rssi(2), 0) << "beyond the units";
}

TEST_F(Query, ChannelAvailabilityText)
{
	units("eth4 eth5", {{0, "2"}, {1, "1"}});
	nvram_set("wl1_nband_type", "1");
	// Each flagged channel becomes a word of a five-digit state and a three-digit channel after
	// the leading 1: 40 with 0x13 gives 00008040, while 56 with 0x1 is left out.
	wl_radio(1, "eth5", "band 1\nchan 36 0x3\nchan 40 0x13\nchan 44 0x23\nchan 48 0x0b\nchan 52 0x07\nchan 56 0x1\n");
	char buf[1280];
	ASSERT_EQ(wl_get_chan_avail_info(1, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "1 00000036 00008040 00002044 00004048 00001052 ");
	// chmgmt_get_chan_info reports 1 when the text differs from the one it saw last and 0 when it
	// is the same; the change that follows logs "channel info updated".
	ASSERT_EQ(chmgmt_get_chan_info(buf, sizeof(buf)), 1) << "the first text is a change";
	EXPECT_EQ(chmgmt_get_chan_info(buf, sizeof(buf)), 0);
	wl_radio(1, "eth5", "band 1\nchan 36 0x3\n");
	EXPECT_EQ(chmgmt_get_chan_info(buf, sizeof(buf)), 1);
	EXPECT_NE(console().find("channel info updated"), std::string::npos);
	wl_radio(1, "eth5", "band 1\n");
	ASSERT_EQ(wl_get_chan_avail_info(1, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "1 ") << "no flagged channel";
	char small[8];
	wl_radio(1, "eth5", "band 1\nchan 36 0x3\n");
	// With 8 bytes the text "1 00000036 " (11 characters) does not fit, and -1 is returned instead
	// of a cut text.
	EXPECT_EQ(wl_get_chan_avail_info(1, small, sizeof(small)), -1) << "never a cut text";
	write_file("/tmp/.wl/fail", "per_chan_info");
	EXPECT_EQ(chmgmt_get_chan_info(buf, sizeof(buf)), -1);
	EXPECT_NE(console().find("get chan info failed"), std::string::npos);
}

TEST_F(Query, SsidsAreNeverCut)
{
	wl_radio(0, "eth4", "band 2\nssid Home\n");
	// 33 bytes hold the 32-byte SSID maximum plus terminator; the driver's ssid_len of 90 is
	// limited to 32.
	char buf[33];
	EXPECT_STREQ(get_ssid("eth4", buf, sizeof(buf)), "Home");
	wl_radio(0, "eth4", "band 2\nssid 0123456789abcdefghijklmnopqrstuvwxyz\nssid_len 90\n");
	EXPECT_STREQ(get_ssid("eth4", buf, sizeof(buf)), "0123456789abcdefghijklmnopqrstuv") << "at most 32";
	// An 8-byte buffer gets the empty text and a log; a failing driver query leaves the buffer as
	// it was.
	char small[8] = "old";
	EXPECT_STREQ(get_ssid("eth4", small, sizeof(small)), "") << "refused, not cut";
	EXPECT_NE(console().find("does not fit in 8"), std::string::npos);
	std::strcpy(small, "old");
	write_file("/tmp/.wl/fail", "25");
	EXPECT_STREQ(get_ssid("eth4", small, sizeof(small)), "old");
	EXPECT_NE(console().find("get ssid failed"), std::string::npos);
}

TEST_F(Query, StaHwaddrOnlyForStationModes)
{
	// lo has an all-zero MAC, which the station-mode unit reports; the AP unit gives the empty
	// text and is asked second, so an earlier result left in place would show.
	nvram_set("wl0_ifname", "lo");
	nvram_set("wl1_ifname", "lo");
	nvram_set("wl0_mode", "sta");
	nvram_set("wl1_mode", "ap");
	EXPECT_STREQ(get_sta_hwaddr(0), "00:00:00:00:00:00");
	EXPECT_STREQ(get_sta_hwaddr(1), "") << "after a station-mode unit was asked";
}

TEST_F(Query, WpsResult)
{
	const struct {
		const char *status;
		int rc, out;
	} rows[] = {{"0", 0, 6}, {"4", 0, 6}, {"3", 0, 5}, {"8", 0, 7}, {"2", 1, -9}, {"7", 1, -9}, {"5", -1, 5}};
	// Status 0, 4, 3 and 8 return 0 with a result code; 2 and 7 return 1 and leave out untouched
	// at -9; 5 returns -1 yet still writes 5.
	for (const auto &r : rows) {
		nvram_set("wps_proc_status", r.status);
		int out = -9;
		EXPECT_EQ(get_wps_proc_result(&out), r.rc) << r.status;
		EXPECT_EQ(out, r.out) << r.status;
	}
}

TEST_F(Query, MacFilterModeIsSetOnlyInAllowMode)
{
	wl_radio(0, "eth4", "band 2\n");
	// With deny nothing reaches the driver; with allow, unit 0 sets mode 2 and unit 1 sets 0, both
	// journaled against eth4, and a failing set is logged.
	nvram_set("wl0_macmode", "deny");
	wl_set_macfilter_mode(0);
	EXPECT_FALSE(fs::exists("/tmp/.wl/journal"));
	nvram_set("wl0_macmode", "allow");
	wl_set_macfilter_mode(0);
	wl_set_macfilter_mode(1);
	EXPECT_EQ(read_file("/tmp/.wl/journal"), "eth4 macmode 2\neth4 macmode 0\n");
	write_file("/tmp/.wl/fail", "106");
	wl_set_macfilter_mode(1);
	EXPECT_NE(console().find("[eth4] set macmode failed"), std::string::npos);
}

TEST_F(Query, NeighbourReport)
{
	units("lo lo", {{0, "2"}, {1, "1"}});
	nvram_set("wl0_ifname", "lo");
	nvram_set("wl1_ifname", "lo"); // its MAC; the driver is asked through wl1 below
	// The record comes from unit 1's driver state; both units use lo, whose MAC is all zeros.
	wl_radio(1, "lo", "band 1\nchanspec 36/80\ncap ap 11ax\nrclass 36/80 128\n");
	nvram_set("wl0_closed", "1");
	nvram_set("wl1_ssid", "Home");
	char buf[512];
	ASSERT_EQ(wl_get_nbr_info(buf, sizeof(buf)), 1);
	// The record is 48 bytes: MAC, 22607 (0x184f plus 0x4000, 6223 + 16384), 128, 36, 14, SSID,
	// 0xe024 and 1, ended by '>'. In 512 bytes 464 remain after it, so 1 is returned.
	EXPECT_STREQ(buf, "00:00:00:00:00:00,22607,128,36,14,Home,0xe024,1>") << "0x184f + 0x4000";
	char small[150];
	// In 150 bytes only 102 remain after the 48-byte record, under 128, so the record is kept but
	// 0 is returned and "out of buf" logged; 16 bytes cannot hold it at all.
	EXPECT_EQ(wl_get_nbr_info(small, sizeof(small)), 0) << "fewer than 128 bytes left: not counted";
	EXPECT_STREQ(small, "00:00:00:00:00:00,22607,128,36,14,Home,0xe024,1>");
	EXPECT_NE(read_file("/tmp/console").find("out of buf"), std::string::npos);
	char tiny[16];
	EXPECT_EQ(wl_get_nbr_info(tiny, sizeof(tiny)), 0);
	EXPECT_STREQ(tiny, "") << "a record that does not fit is not written";
}

TEST_F(Query, MacFilterListRefreshAndSmartConnect)
{
	fs::remove_all("/tmp/.rc");
	units("eth4", {{0, "2"}});
	nvram_set("smart_connect_x", "1");
	nvram_set("wl0_macmode", "deny");
	// The relist update is called in deny mode too; only in allow mode is notify_rc used, starting
	// bsd because none runs.
	wl_set_macfilter_list();
	EXPECT_EQ(read_file("/tmp/.platform/calls"), "update_macfilter_relist\n");
	EXPECT_FALSE(fs::exists("/tmp/.rc/journal")) << "not in allow mode";
	nvram_set("wl0_macmode", "allow");
	wl_set_macfilter_list();
	EXPECT_EQ(read_lines("/tmp/.rc/journal"), (std::vector<std::string>{"notify_rc start_bsd"}))
		<< "no bsd runs: started; no roamast runs: not restarted";
}

TEST_F(Query, UplinkPortIdentifiers)
{
	// Each expected id comes from gen_uplinkport_describe with the kind, medium, speed and index
	// the lookup should give.
	const int wanEth1000 = gen_uplinkport_describe("WAN", "ETH", "1000", 0);
	ASSERT_NE(wanEth1000, 0);
	nvram_unset("model_id");
	// Without model_id, eth0 is a 1000 WAN port and eth1 nothing; models 7 and 12 each have their
	// own entries, names absent from them give 0, and lacp_enabled turns model 12's eth1 from WAN
	// to LAN.
	EXPECT_EQ(get_eth_uplink_port_id("eth0"), wanEth1000) << "a board the table lacks";
	EXPECT_EQ(get_eth_uplink_port_id("eth1"), 0);
	nvram_set("model_id", "7");
	EXPECT_EQ(get_eth_uplink_port_id("eth5"), gen_uplinkport_describe("LAN", "ETH", "10G", 1));
	EXPECT_EQ(get_eth_uplink_port_id("vlan4094"), gen_uplinkport_describe("NONE", "MOCA", "2500", 0));
	EXPECT_EQ(get_eth_uplink_port_id("eth9"), 0);
	nvram_set("model_id", "12");
	EXPECT_EQ(get_eth_uplink_port_id("eth1"), gen_uplinkport_describe("WAN", "ETH", "1000", 1));
	nvram_set("lacp_enabled", "1");
	EXPECT_EQ(get_eth_uplink_port_id("eth1"), gen_uplinkport_describe("LAN", "ETH", "1000", 1));
	EXPECT_EQ(get_eth_uplink_port_id(nullptr), 0);
}

// ---- Bridge and interface routines ----

TEST_F(Query, TypeByIfname)
{
	nvram_set("eth_ifnames", "eth0 eth1 ETH2");
	nvram_set("trel_ethif_type", "1 65536");
	// trel_ethif_type pairs with eth_ifnames by position; names compare without case, and a name
	// past the end of the shorter type list gives 0.
	EXPECT_EQ(get_type_by_ifname("eth0"), 1);
	EXPECT_EQ(get_type_by_ifname("ETH1"), 65536) << "case-insensitive";
	EXPECT_EQ(get_type_by_ifname("eth2"), 0) << "type list shorter";
	EXPECT_EQ(get_type_by_ifname("eth3"), 0);
	EXPECT_EQ(get_type_by_ifname(nullptr), 0);
}

TEST_F(Query, PsrMrptHwaddr)
{
	const struct {
		unsigned char in[6], want[6];
		const char *mrpt;
	} rows[] = {
		{{0, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 1}, "1"},
		{{0, 0, 1, 0, 0, 1}, {2, 0, 0, 0x80, 0, 1}, "1"},
		{{0, 0, 0, 1, 0, 1}, {2, 0x80, 0, 0, 0, 1}, "1"},
		{{0, 0, 0, 1, 0, 1}, {2, 0, 0, 1, 0, 1}, "0"},
	};
	// With wl0_psr_mrpt 1 the first byte gains 0x02 and the rows show bytes moving: a 1 at byte 2
	// turns into 0x80 at byte 3, a 1 at byte 3 into 0x80 at byte 1. With 0 only the first byte
	// changes.
	for (const auto &r : rows) {
		nvram_set("wl0_psr_mrpt", r.mrpt);
		unsigned char mac[6];
		std::memcpy(mac, r.in, 6);
		wl_psr_mrpt_hwaddr(0, mac);
		EXPECT_EQ(std::memcmp(mac, r.want, 6), 0) << int(mac[1]) << " " << int(mac[2]) << " " << int(mac[3]);
	}
}

TEST_F(Query, FronthaulNamesAndSsids)
{
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("re_mode", "1");
	nvram_set("wl1.1_ifname", "wl1.1");
	nvram_set("wl1.1_ssid", "Home");
	// With re_mode set and no wl1_fh_prefix the fronthaul is wl1.1; a prefix, trimmed of its
	// spaces, switches it to wl1.2.
	EXPECT_STREQ(get_fh_ap_ifname_by_unit(1), "wl1.1");
	EXPECT_STREQ(get_fh_ap_ssid_by_unit(1), "Home");
	nvram_set("wl1_fh_prefix", " wl1.2 ");
	nvram_set("wl1.2_ssid", std::string(33, 's').c_str());
	EXPECT_STREQ(get_fh_ap_ssid_by_unit(1), "") << "an SSID over 32 bytes is refused, not cut";
	EXPECT_NE(console().find("wl1.2_ssid of 33 bytes"), std::string::npos);
	nvram_set("wl1.2_ssid", std::string(32, 's').c_str());
	EXPECT_EQ(std::string(get_fh_ap_ssid_by_unit(1)), std::string(32, 's'));
	EXPECT_STREQ(get_fh_ap_ssid_by_unit(0), "") << "the node has prefixes, unit 0 none";
}

TEST_F(Query, ReFromWiredComparesSixteenCharacters)
{
	EXPECT_EQ(is_re_from_wired("AA:BB:CC:DD:EE:F1"), 0) << "no list";
	// Only the first 16 characters of the MAC are compared, so F1 matches the listed F0 while a
	// difference at EF does not; an empty MAC logs "mac is NULL".
	write_file("/tmp/cfg_relist", "<AA:BB:CC:DD:EE:F0>x>y>0");
	EXPECT_EQ(is_re_from_wired("AA:BB:CC:DD:EE:F1"), 1);
	EXPECT_EQ(is_re_from_wired("AA:BB:CC:DD:EF:F0"), 0);
	EXPECT_EQ(is_re_from_wired(""), 0);
	EXPECT_NE(console().find("mac is NULL"), std::string::npos);
}

TEST_F(Query, LanSdnIndex)
{
	nvram_set("lan_port_ifnames", "lan1 lan2 lan3");
	// Ports 2 and 3 name lan2 and lan3 by their one-based place in lan_port_ifnames; VLAN 52 then
	// maps through mtlan_vid_52 to 4.
	nvram_set("ap_lanif_rl", "<52>2,3");
	nvram_set("mtlan_vid_52", "4");
	nvram_set("mtlan_vid_60", "5");
	EXPECT_EQ(get_sdn_idx_by_lan_ifname("lan2"), 4);
	EXPECT_EQ(get_sdn_idx_by_lan_ifname("lan1"), -1);
	// apg_br_info maps VLANs to bridges; both bridges name lan1, and VLAN 60 wins with
	// mtlan_vid_60 = 5.
	nvram_set("apg_br_info", "<58>br58<60>br60");
	nvram_set("apg_br58_fh_ethifnames", "lan1");
	nvram_set("apg_br60_fh_ethifnames", "lan1 lan9");
	EXPECT_EQ(get_sdn_idx_by_lan_ifname("lan1"), 5) << "the last bridge that names it";
}

TEST_F(Query, WiredPortStatusLetter)
{
	Json report;
	nvram_set("trel_ifname", "lo");
	// A port is reported only when trel_path_stat is 1 and the type matched to lo through
	// eth_ifnames is not 65536; a null report gives 0.
	EXPECT_EQ(get_wired_port_status(report.o), 0) << "path not up";
	nvram_set("trel_path_stat", "1");
	nvram_set("eth_ifnames", "lo");
	nvram_set("trel_ethif_type", "65536");
	EXPECT_EQ(get_wired_port_status(report.o), 0) << "a Wi-Fi uplink type";
	nvram_set("trel_ethif_type", "1");
	ASSERT_EQ(get_wired_port_status(report.o), 1);
	EXPECT_EQ(report.text(), R"({"wan_port_count":1,"wan_port":{"WAN 0":{"link_rate":"X"}}})")
		<< "the loopback has no rate";
	EXPECT_EQ(get_wired_port_status(nullptr), 0);
}

TEST_F(Query, ResultBuffersBelongToTheCallingThread)
{
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_ssid", "zero");
	nvram_set("wl1_ssid", "one");
	wl_radio(0, "eth4", "band 2\nsta 02:00:00:00:00:01 version=1\n");
	wl_radio(1, "eth5", "band 1\nsta 02:00:00:00:00:02 version=2\n");
	std::atomic<int> wrong{0};
	// Each thread asks its own unit 200 times and yields before checking, so the other thread's
	// call can run between a result and its use; the record's first byte must match that station's
	// version.
	auto worker = [&wrong](int unit) {
		const unsigned char mac[6] = {2, 0, 0, 0, 0, static_cast<unsigned char>(unit + 1)};
		const char *ifname = unit ? "eth5" : "eth4";
		for (int i = 0; i < 200; ++i) {
			const char *ssid = get_fh_ap_ssid_by_unit(unit);
			const char *rec = wl_sta_info(ifname, mac);
			std::this_thread::yield();
			if (std::strcmp(ssid, unit ? "one" : "zero") != 0 || !rec || rec[0] != unit + 1)
				++wrong;
		}
	};
	std::thread a(worker, 0), b(worker, 1);
	a.join();
	b.join();
	EXPECT_EQ(wrong.load(), 0) << "another thread's call changed a result in use";
}

// ---- Private channels and validation ----

std::string chan_text(std::initializer_list<std::pair<int, int>> ranges, int state = 0)
{
	// One word per channel, every fourth from first to last inclusive, after the format version 1:
	// {{36, 44}} gives "1 00000036 00000040 00000044 ".
	std::string t = "1 ";
	char w[16];
	for (const auto &r : ranges)
		for (int c = r.first; c <= r.second; c += 4) {
			std::snprintf(w, sizeof(w), "%05d%03d ", state, c);
			t += w;
		}
	return t;
}

class Channels : public Query {
protected:
	void SetUp() override
	{
		Query::SetUp();
		// Three radios, 2.4, 5 and 6 GHz, each with its own bw_cap; the private file lists 2.4 GHz
		// channels 1 to 13 and 6 GHz 1 to 61, and the global num_wl_bands is set to 3 and zeroed
		// again in TearDown.
		units("eth4 eth5 eth6", {{0, "2"}, {1, "1"}, {2, "4"}});
		nvram_set("wl0_nband_type", "0");
		nvram_set("wl1_nband_type", "1");
		nvram_set("wl2_nband_type", "4");
		wl_radio(0, "eth4", "band 2\nchanspec 6\nbw_cap 0x3\n");
		wl_radio(1, "eth5", "band 1\nchanspec 36/80\nbw_cap 0x7\n");
		wl_radio(2, "eth6", "band 4\nchanspec 6g37/160\nbw_cap 0x1f\n");
		std::string two = "1 ";
		char w[16];
		for (int c = 1; c <= 13; ++c) {
			std::snprintf(w, sizeof(w), "%05d%03d ", 0, c);
			two += w;
		}
		Json file;
		add(file.o, "2G", 3, two);
		// Channel 64 is missing.
		add(file.o, "5G", 7, chan_text({{36, 60}, {100, 144}, {149, 165}}));
		add(file.o, "6G", 31, chan_text({{1, 61}}));
		ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, file.text(), 0644));
		num_wl_bands = 3;
	}
	void TearDown() override
	{
		num_wl_bands = 0;
		Query::TearDown();
	}
	static void add(json_object *o, const char *band, int bw, const std::string &text)
	{
		json_object *b = json_object_new_object();
		json_object_object_add(b, "bandwidth", json_object_new_int(bw));
		json_object_object_add(b, "channel", json_object_new_string(text.c_str()));
		json_object_object_add(o, band, b);
	}
};

TEST_F(Channels, PrivateList)
{
	EXPECT_EQ(cm_isPrivateChannel(1, 36), 1);
	// 64 is absent from the 5 GHz list and 300 from every list.
	EXPECT_EQ(cm_isPrivateChannel(1, 64), 0);
	EXPECT_EQ(cm_isPrivateChannel(1, 300), 0);
	EXPECT_EQ(cm_isPrivateChannel(0, 13), 1);
	EXPECT_EQ(cm_isPrivateChannel(2, 61), 1);
	Json file;
	add(file.o, "5G", 7, "2 00000036 00000040");
	// A numeric first word is taken as the format version: 00000006 reads as 6, so this 2.4 GHz
	// entry marks nothing, while a non-numeric first word like "ch" is not a version.
	add(file.o, "2G", 3, "00000006 00000011");
	add(file.o, "6G", 31, "ch 00000037 00008041");
	ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, file.text(), 0644));
	EXPECT_EQ(cm_isPrivateChannel(1, 36), 0) << "another format version marks nothing";
	EXPECT_EQ(cm_isPrivateChannel(0, 6), 0) << "the leading number 6 is the version, not 1";
	EXPECT_EQ(cm_isPrivateChannel(0, 11), 0);
	EXPECT_EQ(cm_isPrivateChannel(2, 37), 1) << "no leading number: read from the start";
	EXPECT_EQ(cm_isPrivateChannel(2, 41), 0) << "state 8 is not usable";
	fs::remove(CM_CHANSPEC_PRIVATE_FILE);
	// Without the file the answer is -1, and the update check after it reports 1.
	EXPECT_EQ(cm_isPrivateChannel(1, 36), -1);
	EXPECT_NE(console().find("error of chanspec file"), std::string::npos);
	EXPECT_EQ(cm_checkChanspecUpdate("5G", "1 ", 7), 1);
}

// The private list is read back only from the agent's own regular file that
// no one else may write; a FIFO there does not hold the reader.
TEST_F(Channels, PrivateListIsReadOnlyWhenItIsTheAgents)
{
	const std::string text = read_file(CM_CHANSPEC_PRIVATE_FILE);
	Json parsed(json_tokener_parse(text.c_str()));
	// The 5 GHz channel text from the file, given to the update check so that a readable file
	// compares equal.
	json_object *band = nullptr, *channels = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(parsed.o, "5G", &band));
	ASSERT_TRUE(json_object_object_get_ex(band, "channel", &channels));
	const std::string fiveG = json_object_get_string(channels);
	struct Case {
		const char *what;
		std::function<void()> make;
		int want;
	} cases[] = {
		{"own file", [&] { ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, text, 0644)); }, 1},
		{"writable by others",
		 [&] {
			 ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, text, 0644));
			 chmod(CM_CHANSPEC_PRIVATE_FILE, 0666);
		 },
		 -1},
		{"writable by the group",
		 [&] {
			 ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, text, 0644));
			 chmod(CM_CHANSPEC_PRIVATE_FILE, 0620);
		 },
		 -1},
		{"another user's",
		 [&] {
			 ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, text, 0644));
			 ASSERT_EQ(chown(CM_CHANSPEC_PRIVATE_FILE, 1000, 1000), 0);
		 },
		 -1},
		{"link to an own file",
		 [&] {
			 write_file("/tmp/elsewhere.json", text);
			 fs::create_symlink("/tmp/elsewhere.json", CM_CHANSPEC_PRIVATE_FILE);
		 },
		 -1},
		{"FIFO", [&] { ASSERT_EQ(mkfifo(CM_CHANSPEC_PRIVATE_FILE, 0600), 0); }, -1},
	};
	for (const Case &c : cases) {
		fs::remove(CM_CHANSPEC_PRIVATE_FILE);
		c.make();
		// Both readers of the list: whether a channel is in it, and whether
		// the list needs an update (1 when it cannot be read).
		for (int reader = 0; reader < 2; ++reader) {
			// The reader runs on its own thread so a FIFO that blocks it can be noticed after 20
			// seconds and released by opening it for writing without blocking.
			auto asked = std::async(std::launch::async, [&] {
				return reader == 0 ? cm_isPrivateChannel(1, 36)
						   : cm_checkChanspecUpdate("5G", fiveG.c_str(), 7);
			});
			while (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
				ADD_FAILURE() << c.what << ": the reader is held by the file";
				// Let the blocked reader go.
				const int w = open(CM_CHANSPEC_PRIVATE_FILE, O_WRONLY | O_NONBLOCK);
				if (w >= 0)
					close(w);
			}
			// The update check gives 0 when the file is read and equal to fiveG, and 1 in every
			// case where cm_isPrivateChannel gives -1.
			const int want = reader == 0 ? c.want : c.want == 1 ? 0 : 1;
			EXPECT_EQ(asked.get(), want) << c.what << (reader == 0 ? ": channel" : ": update");
		}
		fs::remove("/tmp/elsewhere.json");
	}
	fs::remove(CM_CHANSPEC_PRIVATE_FILE);
}

TEST_F(Channels, BandwidthAndSidebandValidation)
{
	const struct {
		int unit, channel, bw, sb, want;
	} rows[] = {
		{0, 3, 40, 0, 1},    {0, 3, 40, 1, 0},    {0, 7, 40, 0, 1},   {0, 7, 40, 1, 1},   {0, 11, 40, 1, 1},
		{0, 11, 40, 0, 0},   {0, 14, 40, 1, -1},  {1, 40, 40, 1, 1},  {1, 40, 40, 0, 0},  {1, 36, 40, 0, 1},
		{1, 36, 40, 1, 0},   {1, 153, 40, 1, 1},  {1, 153, 40, 0, 0}, {1, 149, 40, 0, 1}, {1, 149, 40, 1, 0},
		{1, 36, 80, 0, 1},   {1, 52, 80, 0, 0},   {1, 60, 40, 1, 0},  {1, 56, 40, 1, 1},  {1, 36, 160, 0, 0},
		{1, 100, 160, 0, 1}, {1, 36, 320, 0, 0},  {1, 36, 20, 0, 1},  {1, 36, 30, 0, 0},  {2, 37, 40, 0, 1},
		{2, 37, 320, 0, 1},  {2, 37, 320, 1, 0},  {2, 65, 80, 0, 0},  {2, 33, 160, 0, 1},
	};
	// Rows trace blocks against the private lists: 5 GHz 52 at 80 MHz and 36 at 160 MHz are
	// refused because their block needs the missing 64, 6 GHz 65 at 80 MHz as the list ends at 61,
	// and 2.4 GHz channel 14 gives -1.
	for (const auto &r : rows)
		EXPECT_EQ(cm_isValidBwNctrlsb(r.unit, r.channel, r.bw, r.sb, 0), r.want)
			<< "unit " << r.unit << " channel " << r.channel << " bw " << r.bw << " sb " << r.sb;
	// The last argument adds a check of the radio's bw_cap, which for unit 1 lacks 160 MHz.
	EXPECT_EQ(cm_isValidBwNctrlsb(1, 100, 160, 0, 1), 0) << "the radio lacks 160 MHz";
	EXPECT_EQ(cm_isBwSupported(1, 33), -1);
	EXPECT_NE(console().find("wrong bw"), std::string::npos);
}

TEST_F(Channels, SuitableBandwidthIsTheWidestTheRadioCanUse)
{
	int bw = 0, sb = 9;
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\nbw_cap 0x5\n");
	// At 80 MHz the sideband is not written, so the 9 stays; for 52 no 80 MHz block exists and,
	// with this bw_cap, the answer drops to 20 rather than 40.
	ASSERT_EQ(cm_findSuitableBwNctrlsb(1, 36, &bw, &sb), 1);
	EXPECT_EQ(bw, 80);
	EXPECT_EQ(sb, 9) << "untouched at 80 MHz";
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\nbw_cap 0x5\n");
	ASSERT_EQ(cm_findSuitableBwNctrlsb(1, 52, &bw, &sb), 1) << "no 80 MHz block for 52";
	EXPECT_EQ(bw, 20);
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\nbw_cap 0x3\n");
	ASSERT_EQ(cm_findSuitableBwNctrlsb(1, 40, &bw, &sb), 1);
	EXPECT_EQ(bw, 40);
	EXPECT_EQ(sb, 1);
	// Unit 2's bw_cap and the 6 GHz list of 1 to 61 allow 320 MHz at 37 with sideband 0.
	ASSERT_EQ(cm_findSuitableBwNctrlsb(2, 37, &bw, &sb), 1);
	EXPECT_EQ(bw, 320);
	EXPECT_EQ(sb, 0);
	write_file("/tmp/.wl/fail", "bw_cap");
	EXPECT_EQ(cm_findSuitableBwNctrlsb(1, 36, &bw, &sb), -1);
}

TEST_F(Channels, GetChanspecPassesOverAnUnusedUnit)
{
	wl_radio(0, "eth4", "band 2\nbw_cap 0x3\nchan 1 0x3\n");
	wl_radio(2, "eth6", "band 4\nbw_cap 0x1f\nchan 37 0x3\n");
	nvram_unset("wl1_nband");
	Json obj;
	// With wl1_nband unset, unit 1 is left out of the object; each band carries its bandwidth and
	// a text of its usable channels.
	ASSERT_EQ(cm_getChanspec(obj.o, 0), 1);
	EXPECT_EQ(obj.text(), R"({"2G":{"bandwidth":3,"channel":"1 00000001 "},"6G":{"bandwidth":31,"channel":"1 00000037 "}})");
	ASSERT_TRUE(cm_writeFileAtomic(CM_CHANSPEC_PRIVATE_FILE, obj.text(), 0644));
	Json again;
	// The second argument compares with the private file: 0 when the file already holds the same,
	// 1 after unit 2's bw_cap changes its bandwidth.
	EXPECT_EQ(cm_getChanspec(again.o, 1), 0) << "the file holds the same";
	wl_radio(2, "eth6", "band 4\nbw_cap 0xf\nchan 37 0x3\n");
	Json changed;
	EXPECT_EQ(cm_getChanspec(changed.o, 1), 1);
	EXPECT_EQ(cm_getChanspec(nullptr, 0), 0);
}

// ---- Channel sync with the master ----

std::string master(int unit, const std::string &channel, const std::string &bw, const std::string &sb,
		   const std::string &extra = "")
{
	// Values are pasted without quotes, so passing "\"149\"" yields a text value: master(1, "149",
	// "80", "0") gives
	// {"channel":{"cfg_bandnum":3,"wl1_channel":149,"wl1_bw":80,"wl1_nctrlsb":0}}.
	const std::string p = "\"wl" + std::to_string(unit) + "_";
	return "{\"channel\":{\"cfg_bandnum\":3," + p + "channel\":" + channel + "," + p + "bw\":" + bw + "," + p +
	       "nctrlsb\":" + sb + extra + "}}";
}

TEST_F(Channels, SyncMovesFreeRadiosToTheMastersChannel)
{
	const struct {
		const char *what;
		int unit;
		const char *ifname, *start, *channel, *bw, *sb;
		const char *settings; // extra "key=value" (one)
		const char *want;     // chanspec afterwards
		const char *chsync;
	} rows[] = {
		{"another 5 GHz channel", 1, "eth5", "36/80", "149", "80", "0", "", "149/80", "1"},
		{"40 MHz upper", 1, "eth5", "36/80", "40", "40", "1", "", "40u", "1"},
		{"160 MHz beyond the radio: widest it has", 1, "eth5", "149/80", "36", "160", "0", "", "36/80", "1"},
		{"80 MHz block incomplete: 40", 1, "eth5", "36/80", "52", "80", "0", "", "52l", "1"},
		{"not in the private list", 1, "eth5", "36/80", "64", "80", "0", "", "36/80", "(unset)"},
		{"2.4 GHz upper", 0, "eth4", "6", "11", "40", "1", "", "11u", "1"},
		{"sideband differs at 40 MHz", 0, "eth4", "7l", "7", "40", "1", "", "7u", "1"},
		{"sideband alone at 80 MHz: in step", 1, "eth5", "36/80", "36", "80", "1", "", "36/80", "1"},
		{"station busy", 1, "eth5", "36/80", "149", "80", "0", "wlc1_status=0", "36/80", "(unset)"},
		{"station idle", 1, "eth5", "36/80", "149", "80", "0", "wlc1_status=-1", "149/80", "1"},
		{"6 GHz 320 MHz", 2, "eth6", "6g37/160", "37", "320", "0", "", "6g37/320-1", "1"},
		{"channel as text", 1, "eth5", "36/80", "\"149\"", "\"80\"", "\"0\"", "", "149/80", "1"},
	};
	for (const auto &r : rows) {
		// SetUp runs again for each row so the private file, radios and settings start fresh; the
		// radio under test is then restarted at its start chanspec.
		SetUp();
		const std::string band = r.unit == 0 ? "2" : r.unit == 1 ? "1" : "4";
		const std::string cap = r.unit == 0 ? "0x3" : r.unit == 1 ? "0x7" : "0x1f";
		wl_radio(r.unit, r.ifname, "band " + band + "\nchanspec " + r.start + "\nbw_cap " + cap + "\n");
		if (*r.settings) {
			const std::string kv = r.settings;
			nvram_set(kv.substr(0, kv.find('=')).c_str(), kv.substr(kv.find('=') + 1).c_str());
		}
		cm_checkWirelessChannel(master(r.unit, r.channel, r.bw, r.sb).c_str());
		EXPECT_EQ(driver_chanspec(r.ifname), r.want) << r.what;
		// wlN_chsync is 1 when the radio moved or was already in step and unset when the move was
		// refused; cfg_bandnum 3 is stored as r_wl_band_num_cap in every row.
		EXPECT_EQ(get(("wl" + std::to_string(r.unit) + "_chsync").c_str()), r.chsync) << r.what;
		EXPECT_EQ(get("r_wl_band_num_cap"), "3") << r.what;
	}
}

TEST_F(Channels, SyncRecordsTheMastersValues)
{
	// Each master value is stored under an r_ prefix as text, whether sent as number or text; keys
	// not sent stay unset.
	cm_checkWirelessChannel(
		R"({"channel":{"cfg_bandnum":2,"wl0_channel":6,"wl0_bw":20,"wl0_nctrlsb":0,"wl1_channel":"36","wl2_bw":80}})");
	EXPECT_EQ(get("r_wl0_channel"), "6");
	EXPECT_EQ(get("r_wl1_channel"), "36");
	EXPECT_EQ(get("r_wl1_bw"), "(unset)");
	EXPECT_EQ(get("r_wl2_bw"), "80");
	EXPECT_EQ(get("multi_channel_5g"), "(unset)") << "three units on the node";
	// multi_channel_5g follows wl1_channel only on a two-unit node whose master reports 3 bands; a
	// master reporting 4 removes it.
	num_wl_bands = 2;
	cm_checkWirelessChannel(R"({"channel":{"cfg_bandnum":3,"wl1_channel":149,"r_selected_band":1}})");
	EXPECT_EQ(get("multi_channel_5g"), "149");
	EXPECT_EQ(get("r_selected5gband"), "1");
	cm_checkWirelessChannel(R"({"channel":{"cfg_bandnum":4,"wl1_channel":149}})");
	EXPECT_EQ(get("multi_channel_5g"), "(unset)");
	const struct {
		const char *text, *want;
	} rows[] = {
		{R"({"channel":{"cfg_bandnum":2,"multi_channel_5g":1}})", "1"},
		{R"({"channel":{"cfg_bandnum":2,"multi_channel_5g":"abc"}})", "7"},
		{R"({"channel":{"cfg_bandnum":2,"multi_channel_5g":{}}})", "7"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":[149]}})", "7"},
		{R"({"channel":{"cfg_bandnum":2}})", "(unset)"},
	};
	// Each row starts from 7 and a fresh console: a number in multi_channel_5g is stored, anything
	// else leaves 7 with a log, and a two-band message without it removes the setting.
	for (const auto &r : rows) {
		nvram_set("multi_channel_5g", "7");
		fs::remove("/tmp/console");
		cm_checkWirelessChannel(r.text);
		EXPECT_EQ(get("multi_channel_5g"), r.want) << r.text;
		const bool refused = std::string(r.want) == "7";
		EXPECT_EQ(console().find("is not a number, multi_channel_5g not changed") != std::string::npos, refused)
			<< r.text;
	}
}

TEST_F(Channels, TheUnitNumberFollowsTheWordPosition)
{
	// Unit 1 loses wl1_nband, so its values are skipped while units 0 and 2 still move.
	nvram_unset("wl1_nband");
	wl_radio(2, "eth6", "band 4\nchanspec 6g37/160\nbw_cap 0x1f\n");
	cm_checkWirelessChannel(R"({"channel":{"cfg_bandnum":3,"wl0_channel":11,"wl0_bw":40,"wl0_nctrlsb":1,
		"wl1_channel":149,"wl1_bw":80,"wl1_nctrlsb":0,"wl2_channel":33,"wl2_bw":160,"wl2_nctrlsb":0}})");
	EXPECT_EQ(driver_chanspec("eth4"), "11u");
	EXPECT_EQ(driver_chanspec("eth5"), "36/80") << "unit 1 is passed over";
	EXPECT_EQ(driver_chanspec("eth6"), "6g33/160");
}

TEST_F(Channels, AFailedMoveIsNotReportedAsInStep)
{
	// The move itself fails on eth5, so the driver keeps 36/80 and wl1_chsync stays unset.
	write_file("/tmp/.wl/fail", "eth5:141");
	cm_checkWirelessChannel(master(1, "149", "20", "0").c_str());
	EXPECT_EQ(driver_chanspec("eth5"), "36/80");
	EXPECT_EQ(get("wl1_chsync"), "(unset)");
	EXPECT_NE(console().find("sync failed for unit (1)"), std::string::npos);
}

TEST_F(Channels, ProxyStationStatusTwoKeepsTheRadio)
{
	// psta_status 2 in the driver keeps the radio where it is, without marking it in step.
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\nbw_cap 0x7\npsta_status 2\n");
	cm_checkWirelessChannel(master(1, "149", "80", "0").c_str());
	EXPECT_EQ(driver_chanspec("eth5"), "36/80");
	EXPECT_EQ(get("wl1_chsync"), "(unset)");
}

TEST_F(Channels, BadInputChangesNothing)
{
	const struct {
		const char *text, *log;
	} rows[] = {
		{"not json", "json_tokener_parse err!"},
		{R"({"x":1})", "channelRoot is NULL"},
		{R"({"channel":[1]})", "channelRoot is NULL"},
		{R"({"channel":{}})", "bandNumObj is NULL"},
		{R"({"channel":{"cfg_bandnum":"x"}})", "cfg_bandnum is not a band count"},
		{R"({"channel":{"cfg_bandnum":{}}})", "cfg_bandnum is not a band count"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":"abc","wl1_bw":80,"wl1_nctrlsb":0}})", "is not a number"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":[149],"wl1_bw":80,"wl1_nctrlsb":0}})", "is not a number"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":300,"wl1_bw":80,"wl1_nctrlsb":0}})", "channel (300) is invalid on RE"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":-4,"wl1_bw":80,"wl1_nctrlsb":0}})", "channel (-4) is invalid on RE"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":149,"wl1_bw":33,"wl1_nctrlsb":0}})", "bw (33) is invalid on RE"},
		{R"({"channel":{"cfg_bandnum":3,"wl1_channel":149,"wl1_bw":1e9,"wl1_nctrlsb":0}})", "is not a number"},
	};
	// Each row starts fresh: the radio must stay at 36/80, wl1_chsync unset, no text or array
	// stored as r_wl1_channel, and the matching message logged. 1e9 lies outside int and counts as
	// not a number.
	for (const auto &r : rows) {
		SetUp();
		cm_checkWirelessChannel(r.text);
		EXPECT_EQ(driver_chanspec("eth5"), "36/80") << r.text;
		EXPECT_EQ(get("wl1_chsync"), "(unset)") << r.text;
		EXPECT_EQ(get("r_wl1_channel") == "abc" || get("r_wl1_channel").find('[') != std::string::npos, false)
			<< r.text;
		EXPECT_NE(console().find(r.log), std::string::npos) << r.text << "\n" << console();
	}
	// A null text is passed last; the test only needs the call to return.
	cm_checkWirelessChannel(nullptr);
}

} // namespace
