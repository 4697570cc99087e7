// The capability object, the feature lists and the check message against
// the node's own settings store and platform fixture (/tmp/.sdn/rules.json):
// runs inside the namespace runner, where /tmp belongs to the test. Each
// node shape has its expected message member by member.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_capability.h"
#include "cm_cfgcheck.h"
#include "cm_feature.h"
#include "cm_holders.h"
#include "nvram.h"
#include "sdn_rule.h"
#include "shared.h"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories first, so fixtures under /tmp/.sdn can be written after
// SetUp has deleted that tree. The stream truncates an existing file, and a failed write is not
// checked.
void write(const std::string &path, const std::string &text)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << text;
}

// Serialises without whitespace for failure messages. A null object prints as "(null)" and is not
// passed to json-c.
std::string dump(json_object *o)
{
	return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(null)";
}

// Member by member: the same keys in the same order, each value equal.
void expect_members(json_object *got, const std::string &wantText, const std::string &where)
{
	// A malformed expectation string parses to null. The ASSERT then ends only this helper, not
	// the calling test, so later checks in that test still run.
	JsonPtr want(json_tokener_parse(wantText.c_str()));
	ASSERT_TRUE(want) << "bad expectation " << where;
	ASSERT_TRUE(got) << where;
	std::vector<std::string> gk, wk;
	// Collects the produced keys in iteration order. An extra key never shows up as a value
	// mismatch, only through the order comparison at the end.
	json_object_object_foreach(got, k1, v1)
	{
		(void)v1;
		gk.push_back(k1);
	}
	json_object_object_foreach(want.get(), k2, v2)
	{
		// The wanted key is recorded before the lookup, so a missing key fails both here and in
		// the order check below.
		wk.push_back(k2);
		json_object *g = nullptr;
		if (!json_object_object_get_ex(got, k2, &g)) {
			ADD_FAILURE() << where << ": missing \"" << k2 << "\"";
			continue;
		}
		EXPECT_TRUE(json_object_equal(g, v2))
			<< where << " \"" << k2 << "\": got " << dump(g) << ", want " << dump(v2);
	}
	// Comparing the two key vectors catches extra, missing and reordered members at once. For
	// example, got {"a","b"} against want {"b","a"} passes every value check above but fails here.
	EXPECT_EQ(gk, wk) << where << ": member order; got " << dump(got);
}

// Returns an empty pointer when cm_prepareCheckMsg reports zero or a negative length, so callers
// must ASSERT on the result before looking inside it.
JsonPtr check_message(int isCheck)
{
	std::vector<char> buf(CM_CHECK_MSG_BUF);
	const int n = cm_prepareCheckMsg(buf.data(), isCheck);
	EXPECT_GT(n, 0);
	return JsonPtr(n > 0 ? json_tokener_parse(buf.data()) : nullptr);
}

// Each band list holds 21 names in the same order, with only the band suffix changed.
// FiveBandsEndTheBandLists relies on that size.
const char *const kFeature2g =
	R"("basic_2g","channel_2g","advanced_2g","macfilter_2g","radius_2g","roaming_assistant_2g",
	   "timesched_2g","timeschedv2_2g","bsd_steering_policy_2g","bsd_sta_select_policy_2g",
	   "bsd_if_select_2g","bsd_if_qualify_2g","basic_2g_g1","basic_2g_g2","basic_2g_g3",
	   "advanced_2g_g1","advanced_2g_g2","advanced_2g_g3","11ax_2g","ofdma_2g","bw_160_2g")";
const char *const kFeature5g =
	R"("basic_5g","channel_5g","advanced_5g","macfilter_5g","radius_5g","roaming_assistant_5g",
	   "timesched_5g","timeschedv2_5g","bsd_steering_policy_5g","bsd_sta_select_policy_5g",
	   "bsd_if_select_5g","bsd_if_qualify_5g","basic_5g_g1","basic_5g_g2","basic_5g_g3",
	   "advanced_5g_g1","advanced_5g_g2","advanced_5g_g3","11ax_5g","ofdma_5g","bw_160_5g")";
const char *const kFeature5g1 =
	R"("basic_5g1","channel_5g1","advanced_5g1","macfilter_5g1","radius_5g1","roaming_assistant_5g1",
	   "timesched_5g1","timeschedv2_5g1","bsd_steering_policy_5g1","bsd_sta_select_policy_5g1",
	   "bsd_if_select_5g1","bsd_if_qualify_5g1","basic_5g1_g1","basic_5g1_g2","basic_5g1_g3",
	   "advanced_5g1_g1","advanced_5g1_g2","advanced_5g1_g3","11ax_5g1","ofdma_5g1","bw_160_5g1")";
const char *const kFeatureB4 =
	R"("basic_b4","channel_b4","advanced_b4","macfilter_b4","radius_b4","roaming_assistant_b4",
	   "timesched_b4","timeschedv2_b4","bsd_steering_policy_b4","bsd_sta_select_policy_b4",
	   "bsd_if_select_b4","bsd_if_qualify_b4","basic_b4_g1","basic_b4_g2","basic_b4_g3",
	   "advanced_b4_g1","advanced_b4_g2","advanced_b4_g3","11ax_b4","ofdma_b4","bw_160_b4")";
// These 24 names follow the band lists in every expected feature array, whatever the radio count.
const char *const kFeatureCommon =
	R"("smart_connect","roaming_assistant","bsd_steering_policy_5g_x","bsd_sta_select_policy_5g_x",
	   "bsd_if_select_5g_x","bsd_if_qualify_5g_x","bsd_bounce_detect","bsd_bounce_detect_x","wps",
	   "router_login","time_zone","ntp_server","telnet_server","ssh_server","log_server","feedback",
	   "misc","backhalctrl_eap","reboot_schedule","acs_dfs","rssi_method","connection_diagnostic",
	   "sta_bind_ap","local_access")";

// Fixture shared by every test. Each test starts with an empty settings store and no SDN fixture,
// so values set by one test do not leak into the next through those files.
class Check : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/.sdn", "/tmp/console", "/tmp/misc.json"})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		// Baseline node identity that every expected message relies on: productid, sw_mode and
		// cfg_ver reappear verbatim as model_name, sw_mode and cfg_ver.
		nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
		nvram_set("productid", "RT-TEST");
		nvram_set("sw_mode", "3");
		nvram_set("re_mode", "1");
		nvram_set("cfg_ver", "17");
		// brMac holds the lower-case form of lan_hwaddr, while the expected messages show the
		// address in upper case.
		std::snprintf(cm_ctx.brMac, sizeof(cm_ctx.brMac), "%s", "02:4e:00:00:00:02");
	}
	// Each pair is written as wlN_nband and wlN_nband_type for unit N, and interface names start
	// at eth4. For {{2,0},{1,1}}, wl_ifnames becomes "eth4 eth5", wl0_nband "2" and wl1_nband_type
	// "1".
	void radios(const std::vector<std::pair<int, int>> &units) // nband, nband_type
	{
		std::string names;
		for (size_t u = 0; u < units.size(); ++u) {
			names += (u ? " " : "") + std::string("eth") + std::to_string(4 + u);
			nvram_set(("wl" + std::to_string(u) + "_nband").c_str(), std::to_string(units[u].first).c_str());
			nvram_set(("wl" + std::to_string(u) + "_nband_type").c_str(),
				  std::to_string(units[u].second).c_str());
		}
		nvram_set("wl_ifnames", names.c_str());
		// num_wl_bands is a global, not part of the settings store, so SetUp's cleanup does not
		// reset it. Every test that builds radios sets it here to match the units just written.
		num_wl_bands = static_cast<int>(units.size());
	}
};

/* ---- One radio, nothing optional ---- */

TEST_F(Check, OneRadioCapability)
{
	radios({{2, 0}});
	nvram_set("band_type", "0");
	// Member order in the literal is checked too, so a new capability member must be placed where
	// the generator emits it, not appended.
	JsonPtr cap(cm_generateCapability(CM_ROLE_NODE, static_capability_table));
	expect_members(cap.get(), R"({"3":3,"2":1,"5":1,"16":1,"17":1,"19":1,"20":1,"25":7,
		"4":61965944,"6":1,"9":47,"12":5551,"15":0,"21":{"Ver":1,"Count":0,"Ports":{}},
		"22":1,"35":32,"33":1,"37":1,"42":{"version":1}})",
		       "one radio");
}

TEST_F(Check, OneRadioCheckMessage)
{
	radios({{2, 0}});
	nvram_set("band_type", "0");
	// isCheck 1 builds the check form, which carries cfg_ver and the feature list but no
	// capability member. BAND_TYPE 1 here matches what cm_bandTypeBits(0) returns in BandTypeBits.
	JsonPtr msg = check_message(1);
	expect_members(msg.get(),
		       std::string(R"({"cfg_ver":"17","model_name":"RT-TEST","sw_mode":"3","cfg_bandnum":1,
		"vendor":"CVX","bandindex_version":"2","BAND_TYPE":1,"SUBFT_BASIC_BAND_0":0,
		"mac":"02:4E:00:00:00:02","feature":[)") +
			       kFeature2g + "," + kFeatureCommon + "]}",
		       "one radio REQ_CHK");
}

/* ---- Three radios with 6 GHz, ports, PoE and SDN indexes ---- */

const char *const kTriFixture = R"({"wifi_bands": [
  {"band": 1, "vifs": [{"type": 1, "prefix": "wl0.1"}, {"type": 2, "prefix": "wl0.2"}]},
  {"band": 6, "vifs": []},
  {"band": 16, "vifs": [{"type": 1, "prefix": "wl2.1"}]}],
 "lan_ports": [{"index": 3, "ifname": "eth3", "phy_port_id": 3, "ext_port_id": 7, "label_name": "2",
                "max_rate": 2500}],
 "wan_ports": [{"index": 0, "ifname": "eth0", "phy_port_id": 0, "ext_port_id": 0, "label_name": "WAN",
                "max_rate": 1000}],
 "available_sdn_index": "0 2 5",
 "guest_ifcount": {"1": 2},
 "phy_ports": [{"cap": 2048, "index": 2, "ifname": "eth1"}, {"cap": 2048, "index": 9},
               {"cap": 1, "index": 3}, {"cap": 2048, "index": 0}]})";

// Tri-band node with units of nband 2, 1 and 4, plus settings and a fixture whose contents
// reappear in members 26, 27, 28 and 36.
class TriBand : public Check {
protected:
	void SetUp() override
	{
		Check::SetUp();
		radios({{2, 0}, {1, 1}, {4, 4}});
		nvram_set("band_type", "3");
		nvram_set("rc_support", "usbX wpa3 switchctrl revertfw update rbkfw");
		nvram_set("territory_code", "US/01");
		nvram_set("led_ctrl_cap", "12");
		nvram_set("wans_cap", "wan lan");
		nvram_set("eth_ifnames", "eth0 eth1");
		nvram_set("trel_ethif_type", "16 16");
		nvram_set("sta_priority", "5 1 1 1 5 2 2 0 6 3 3 1 2 4 4 1");
		write(SDN_FIXTURE_FILE, kTriFixture);
	}
};

TEST_F(TriBand, Capability)
{
	// Member 26 keys bands by list position plus one, not by band value. Fixture entries 0 and 2
	// become band1 and band3, band 6 at position 1 with no vifs is left out, and every number
	// comes back as a string.
	JsonPtr cap(cm_generateCapability(CM_ROLE_NODE, static_capability_table));
	// 4: the always bits, usbX 0x1, wpa3 0x4, revertfw 0x80, switchctrl
	// 0x100, " update" 0x2000, rbkfw 0x4000. 21: the first 5 GHz group, the
	// 6 GHz group (the 2.4 GHz one needs conn_pri_24G_supp), eth0 as WAN
	// port 0 with the first type-16 code.
	expect_members(cap.get(), R"({"3":3,"2":1,"5":1,"16":1,"17":1,"19":1,"20":1,"25":7,
		"1":12,"4":61990909,"6":1,"7":2,"8":1,"9":123,"12":5499,"10":123,"13":5499,"11":16,"14":8208,
		"15":1,
		"21":{"Ver":1,"Count":3,"Ports":{"1020800":"200","1020900":"400","1100100":"61"}},
		"22":11,"23":1,"35":32,"36":"0 2 5",
		"26":{"wifi_band":{"band1":{"band":"1","count":"2","vif":{"wl0.1":{"type":"1","prefix":"wl0.1"},
			"wl0.2":{"type":"2","prefix":"wl0.2"}}},
			"band3":{"band":"16","count":"1","vif":{"wl2.1":{"type":"1","prefix":"wl2.1"}}}}},
		"27":{"lan_port":{"lan3":{"index":"3","ifname":"eth3","phy_port_id":"3","ext_port_id":"7",
			"label_name":"2","max_rate":"2500"}}},
		"28":{"wan_port":{"wan0":{"index":"0","ifname":"eth0","phy_port_id":"0","label_name":"WAN",
			"max_rate":"1000"}}},
		"33":11,"37":11,"42":{"version":1}})",
		       "tri-band");
}

// Join form, built on top of the TriBand settings with per-unit use flags and unit 1 in "wet"
// mode.
TEST_F(TriBand, JoinMessage)
{
	nvram_set("trel_wlc0_use", "1");
	nvram_set("trel_wlc1_use", "1");
	nvram_set("trel_wlc2_use", "0");
	nvram_set("wl1_mode", "wet");
	write("/tmp/misc.json", R"({"uptime": 5})");
	// The join message embeds a capability object, which is compared whole against a fresh
	// generation. It is then deleted so the remaining members can be checked in order. Unlike the
	// check form, this message carries no cfg_ver.
	JsonPtr msg = check_message(0);
	ASSERT_TRUE(msg);
	json_object *cap = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(msg.get(), "capability", &cap));
	JsonPtr fresh(cm_generateCapability(CM_ROLE_NODE, static_capability_table));
	EXPECT_TRUE(json_object_equal(cap, fresh.get()));
	json_object_object_del(msg.get(), "capability");
	// Unit 1 ("wet") has its station member but no traffic member; the
	// 6 GHz unit is not used. The br0 MAC 02:4e:.. in the repeater form
	// keeps its local bit.
	expect_members(msg.get(),
		       std::string(R"({"sta2g":"","sta2g_traffic":"02:4E:00:00:00:02","sta5g":"",
		"misc_info":{"uptime":5},"model_name":"RT-TEST","sw_mode":"3","cfg_bandnum":3,"vendor":"CVX",
		"bandindex_version":"2","BAND_TYPE":19,"SUBFT_BASIC_BAND_0":0,"SUBFT_BASIC_BAND_1":1,
		"SUBFT_BASIC_BAND_2":4,"mac":"02:4E:00:00:00:02","feature":[)") +
			       kFeature2g + "," + kFeature5g + "," + kFeature5g1 + "," + kFeatureCommon +
			       R"(],"private_feature":["location","backhalctrl","force_topology","link_aggregation",
		"ctrl_led","ctrl_led","channel_plan","poe2_enable","poe2_priority","poe2_limit",
		"radio_2g","radio_5g","radio_5g1","tx_power_b1","tx_power_b2","tx_power_b3",
		"channel_set_b1","channel_set_b2","channel_set_b3","ra_rssi_b1","ra_rssi_b2","ra_rssi_b3"]})",
		       "tri-band REQ_JOIN");
}

/* ---- Four radios with MLO, a dedicated backhaul band, SDN indexes ---- */

TEST_F(Check, QuadRadioWithMloAndBackhaul)
{
	// Unit 3 (nband 4, type 6) still gets its b4 feature list below, yet no SUBFT_BASIC_BAND_3
	// member.
	radios({{2, 0}, {1, 2}, {1, 3}, {4, 6}});
	nvram_set("band_type", "5");
	nvram_set("rc_support", "wifi2017 noFwManual");
	nvram_set("territory_code", "CH/01");
	nvram_set("eth_ifnames", "eth0");
	write(SDN_FIXTURE_FILE, R"({"mlo_band": 7, "dwb_band_exist": 1, "mtlan_max": 16,
		"available_sdn_index": "1"})");
	JsonPtr cap(cm_generateCapability(CM_ROLE_NODE, static_capability_table));
	// 4: always bits, noFwManual/CH 0x1000, backhaul band 0x80000; no
	// revertfw. Unit 3 is passed over for the guest counts.
	expect_members(cap.get(), R"({"3":3,"2":1,"5":1,"16":1,"17":1,"19":1,"20":1,"25":7,
		"4":62494328,"6":1,"7":1,"9":43,"12":5419,"10":43,"13":5419,"11":43,"14":5419,"15":0,
		"21":{"Ver":1,"Count":0,"Ports":{}},"22":23,"23":1,"35":16,"36":"1",
		"33":15,"37":15,"40":7,"42":{"version":1}})",
		       "quad radio");
	JsonPtr msg = check_message(1);
	ASSERT_TRUE(msg);
	json_object *bt = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(msg.get(), "BAND_TYPE", &bt));
	// 101 is what cm_bandTypeBits(5) returns in BandTypeBits, matching band_type "5". The tri-band
	// join message likewise shows 19 for band_type "3".
	EXPECT_EQ(json_object_get_int64(bt), 101);
	EXPECT_FALSE(json_object_object_get_ex(msg.get(), "SUBFT_BASIC_BAND_3", nullptr)) << "unit 3 passed over";
	json_object *f = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(msg.get(), "feature", &f));
	// Four radios give four band lists in unit order, with b4 last, followed by the common list.
	JsonPtr wantFeature(json_tokener_parse((std::string("[") + kFeature2g + "," + kFeature5g + "," + kFeature5g1 +
					     "," + kFeatureB4 + "," + kFeatureCommon + "]").c_str()));
	EXPECT_TRUE(json_object_equal(f, wantFeature.get())) << dump(f);

	JsonPtr priv(json_object_new_array());
	// The second argument is the band count. The expected list holds channel_plan followed by four
	// groups of four, 17 entries in all, the same size FiveBandsEndTheBandLists expects for five
	// bands.
	cm_addDynamicPrivateFeature(priv.get(), 4, CM_ROLE_NODE);
	JsonPtr want(json_tokener_parse(R"(["channel_plan","radio_2g","radio_5g","radio_5g1","radio_b4",
		"tx_power_b1","tx_power_b2","tx_power_b3","tx_power_b3","channel_set_b1","channel_set_b2",
		"channel_set_b3","channel_set_b4","ra_rssi_b1","ra_rssi_b2","ra_rssi_b3","ra_rssi_b4"])"));
	EXPECT_TRUE(json_object_equal(priv.get(), want.get())) << dump(priv.get());
}

/* ---- Tables and single rules ---- */

TEST_F(Check, SubfeatureNames)
{
	// Ids 0, 453 and -1 have no name. Mapping null to "(null)" on both sides keeps the
	// EXPECT_STREQ output readable.
	struct {
		int id;
		const char *name;
	} rows[] = {{379, "mld"}, {392, "poe4_priority"}, {408, "tx_power_b3"}, {1, "basic_2g"},
		    {452, "afc"}, {0, nullptr}, {453, nullptr}, {-1, nullptr}};
	for (auto &r : rows) {
		const char *n = cm_getSubfeatureName(r.id);
		EXPECT_STREQ(n ? n : "(null)", r.name ? r.name : "(null)") << r.id;
	}
}

TEST_F(Check, BandTypeBits)
{
	// Indexed by band_type, so want must stay in step with the loop range 0..6. Value 6 maps to 0.
	const int64_t want[] = {1, 3, 13, 19, 29, 101, 0};
	for (int bt = 0; bt <= 6; ++bt)
		EXPECT_EQ(cm_bandTypeBits(bt), want[bt]) << bt;
}

TEST_F(Check, LedAndPlainMask)
{
	radios({{2, 0}});
	// Of the three values, only "5" produces member "1", and it carries 5 itself. Both "0" and
	// "-1" leave the member out.
	for (auto [led, has] : std::vector<std::pair<const char *, bool>>{{"0", false}, {"5", true}, {"-1", false}}) {
		nvram_set("led_ctrl_cap", led);
		JsonPtr cap(cm_generateCapability(CM_ROLE_NODE, static_capability_table));
		json_object *v = nullptr;
		EXPECT_EQ(json_object_object_get_ex(cap.get(), "1", &v), has) << led;
		if (has) {
			EXPECT_EQ(json_object_get_int64(v), 5);
		}
	}
	// Called after the loop with rc_support not yet set in this test. The mask equals member "4"
	// of the one-radio capability.
	EXPECT_EQ(cm_rcSupportMask(), 61965944) << "no word, no territory, no backhaul band";
	nvram_set("SG_mode", "1");
	nvram_set("rc_support", "revertfw");
	EXPECT_EQ(cm_rcSupportMask(), 61965944 | 0x1000) << "revertfw refused in SG mode, manual upgrade off";
	// A null table yields no object at all, not an empty one.
	EXPECT_EQ(cm_generateCapability(CM_ROLE_NODE, nullptr), nullptr);
}

TEST_F(Check, UplinkWithoutTypesHasNoEthernetEntry)
{
	radios({{2, 0}});
	nvram_set("eth_ifnames", "eth0 eth1");
	nvram_set("trel_ethif_type", "");
	// sta_priority is taken in groups of four numbers. Eleven numbers do not divide by 4, so Count
	// stays 0 even with conn_pri_24G_supp set.
	nvram_set("sta_priority", "2 1 1 1 9 1 1 1 5 1 1");
	nvram_set("conn_pri_24G_supp", "1");
	JsonPtr obj(json_object_new_object());
	cm_addUplinkType(obj.get());
	expect_members(obj.get(), R"({"21":{"Ver":1,"Count":0,"Ports":{}}})", "groups not a multiple of 4");
	// Eight numbers form two groups, giving Count 2 and two Ports entries. With trel_ethif_type
	// empty, no Ethernet entry is added.
	nvram_set("sta_priority", "2 1 1 1 9 1 1 1");
	JsonPtr obj2(json_object_new_object());
	cm_addUplinkType(obj2.get());
	expect_members(obj2.get(), R"({"21":{"Ver":1,"Count":2,"Ports":{"1020700":"100","1020000":"3"}}})",
		       "2.4 GHz allowed, unknown band");
}

TEST_F(Check, BuilderWithoutBandsAddsNothing)
{
	radios({{2, 0}});
	// An empty wifi_bands list plus a failing get_eth_port_cap. Only the absence of members 26,
	// 27, 28, 36 and 40 is checked.
	write(SDN_FIXTURE_FILE, R"({"wifi_bands": [], "fail": ["get_eth_port_cap"]})");
	JsonPtr cap(cm_generateCapability(CM_ROLE_NODE, static_capability_table));
	for (const char *k : {"26", "27", "28", "36", "40"})
		EXPECT_FALSE(json_object_object_get_ex(cap.get(), k, nullptr)) << k;
}

TEST_F(Check, FiveBandsEndTheBandLists)
{
	radios({{2, 0}, {1, 1}, {1, 3}, {4, 4}, {4, 6}});
	JsonPtr msg = check_message(1);
	json_object *f = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(msg.get(), "feature", &f));
	// Five radios yield four band lists of 21 plus the 24 common names, 108 in all, so the fifth
	// unit adds no list.
	EXPECT_EQ(json_object_array_length(f), 4u * 21 + 24);
	JsonPtr priv(json_object_new_array());
	cm_addDynamicPrivateFeature(priv.get(), 5, CM_ROLE_NODE);
	// Likewise 17 entries, channel_plan plus four groups of four, the same as for four bands.
	EXPECT_EQ(json_object_array_length(priv.get()), 1u + 4 * 4);
}

TEST_F(Check, OverlongMessageIsNotBuilt)
{
	radios({{2, 0}});
	// A single oversized setting is enough to make the whole message build fail.
	nvram_set("cfg_ver", std::string(40000, 'v').c_str());
	std::vector<char> buf(CM_CHECK_MSG_BUF, 'x');
	EXPECT_EQ(cm_prepareCheckMsg(buf.data(), 1), -1);
	// The buffer is prefilled with 'x', so an unchanged first byte shows the failing build did not
	// start writing into the caller's buffer.
	EXPECT_EQ(buf[0], 'x') << "nothing written";
}

} // namespace
