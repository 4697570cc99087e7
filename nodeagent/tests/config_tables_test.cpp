// The configuration vocabulary, the backhaul filter, the band-unit mapping
// and the safety helpers of the configuration apply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <map>
#include <set>
#include <string>

#include "cm_agent.h"
#include "cm_bandunit.h"
#include "cm_cfgapply.h"
#include "cm_cfgtables.h"
#include "cm_dwbfilter.h"
#include "fake_nvram.h"
#include "nvram.h"
#include "shared.h"

namespace {

class Config : public FakeNvramTest {};

struct JsonRoot {
	explicit JsonRoot(const char *text) : o(json_tokener_parse(text)) {}
	~JsonRoot() { json_object_put(o); }
	json_object *o;
};

TEST(Tables, SettingsTableCounts)
{
	std::map<uint64_t, int> perFeature;
	std::set<int32_t> subfeatures;
	int rows = 0, empty = 0, withCap = 0;
	for (const config_param *p = config_param_table; p->name; ++p) {
		++rows;
		++perFeature[p->featureId];
		subfeatures.insert(p->subfeatureId);
		if (!*p->defaultValue)
			++empty;
		if (p->capabilityId) {
			++withCap;
			EXPECT_TRUE(!std::strcmp(p->name, "reboot_schedule_type") ||
				    !std::strcmp(p->name, "reboot_schedule_month"))
				<< p->name;
			EXPECT_EQ(p->capabilityId, 42);
			EXPECT_EQ(p->capabilityValue, 1);
		}
		EXPECT_NE(cm_findFeatureSection(nullptr), feature_section_table);
	}
	EXPECT_EQ(rows, 2199);
	EXPECT_EQ(config_param_count, 2199);
	EXPECT_EQ(empty, 1073);
	EXPECT_EQ(withCap, 2);
	EXPECT_EQ(subfeatures.size(), 449u);
	int noRow = 0;
	for (int s : subfeatures)
		if ((s >= 45 && s <= 76) || (s >= 84 && s <= 87) || (s >= 91 && s <= 94) ||
		    (s >= 98 && s <= 101) || (s >= 105 && s <= 108))
			++noRow;
	EXPECT_EQ(noRow, 48);
	const std::map<uint64_t, int> want = {
		{1, 996}, {2, 2},  {3, 15}, {4, 11}, {5, 1},  {6, 18},  {8, 2},  {9, 1},   {10, 1},
		{13, 3},  {14, 1}, {15, 1}, {16, 2}, {17, 1}, {19, 5},  {21, 86}, {23, 2}, {25, 13},
		{26, 845}, {27, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1}, {32, 1}, {33, 1}, {34, 4},
		{36, 8},  {37, 8}, {38, 8}, {41, 2}, {42, 4}, {45, 150}, {46, 1}, {47, 1}};
	EXPECT_EQ(perFeature, want);
	// Every feature of the settings has its section.
	std::set<uint64_t> sections;
	for (const feature_section *s = feature_section_table; s->featureId; ++s)
		sections.insert(s->featureId);
	for (auto &f : perFeature)
		EXPECT_TRUE(sections.count(f.first)) << f.first;
}

TEST(Tables, DuplicatesAndLookups)
{
	std::map<std::string, int> seen;
	for (const config_param *p = config_param_table; p->name; ++p)
		++seen[p->name];
	std::set<std::string> twice;
	for (auto &s : seen)
		if (s.second > 1)
			twice.insert(s.first);
	EXPECT_EQ(twice, (std::set<std::string>{"wl0_user_rssi", "wl1_user_rssi", "wl2_user_rssi",
						"wl3_user_rssi", "wl0_txpower", "wl1_txpower", "wl2_txpower",
						"wl3_txpower", "mld_enable"}));
	struct Row {
		const char *name;
		uint64_t feature;
		int32_t sub;
		const char *dflt;
	} rows[] = {
		{"mld_enable", 46, 379, "0"},
		{"wl0_txpower", 1, 405, "100"},
		{"wl2_user_rssi", 1, 445, "-70"},
		{"wl1.2_ssid", 1, 30, nullptr},
		{"wl3.7_macmode", 1, 76, "disabled"},
		{"wl0.1_radius2_acct_port", 1, 256, "1813"},
		{"wl1_bsd_steering_policy", 1, 135, "0 5 3 -82 0 0 0x820"},
		{"wl3_bsd_sta_select_policy", 1, 143, ""},
		{"time_zone_dstoff", 3, 114, "M3.2.0/2,M10.2.0/2"},
		{"apg64_macmode", 26, 357, "0"},
		{"apm10_11be", 45, 367, "1"},
		{"poe8_limit", 38, -1, "30"},
		{"afcd_mode", 47, -1, nullptr},
	};
	for (const Row &r : rows) {
		const config_param *p = cm_findConfigParam(r.name);
		ASSERT_NE(p, nullptr) << r.name;
		EXPECT_EQ(p->featureId, r.feature) << r.name;
		if (r.sub >= 0) {
			EXPECT_EQ(p->subfeatureId, r.sub) << r.name;
		}
		if (r.dflt) {
			EXPECT_STREQ(p->defaultValue, r.dflt) << r.name;
		}
	}
	EXPECT_EQ(std::strlen(cm_findConfigParam("http_passwd")->defaultValue), 5u);
	EXPECT_EQ(std::strlen(cm_findConfigParam("moca_password")->defaultValue), 17u);
	EXPECT_EQ(std::strlen(cm_findConfigParam("fb_transid")->defaultValue), 16u);
	EXPECT_EQ(cm_findConfigParam("wl4_ssid"), nullptr) << "units stop at 3";
	EXPECT_EQ(cm_findConfigParam("wl0.8_ssid"), nullptr);
	EXPECT_EQ(cm_findConfigParam(nullptr), nullptr);
}

TEST(Tables, SectionsAndWlcParams)
{
	int n = 0;
	const feature_section *last = nullptr;
	for (const feature_section *s = feature_section_table; s->featureId; ++s, ++n)
		last = s;
	EXPECT_EQ(n, 38);
	EXPECT_STREQ(feature_section_table[0].name, "wireless");
	EXPECT_EQ(feature_section_table[0].featureId, FEATURE_WIRELESS);
	ASSERT_NE(last, nullptr);
	EXPECT_STREQ(last->name, "afc");
	EXPECT_EQ(cm_findFeatureSection("region")->featureId, 9u);
	EXPECT_EQ(cm_findFeatureSection("misc")->services, nullptr);
	EXPECT_STREQ(cm_findFeatureSection("bw_limiter")->services, "restart_qos;restart_firewall");

	EXPECT_STREQ(cm_findWlcParam("auth_mode_x")->alias, "auth_mode");
	EXPECT_STREQ(cm_findWlcParam("wep_x")->alias, "wep");
	EXPECT_EQ(cm_findWlcParam("ssid")->alias, nullptr);
	EXPECT_EQ(cm_findWlcParam("ssi"), nullptr) << "exact names only";
	int w = 0;
	for (const wlc_param *p = wlc_param_table; p->name; ++p)
		++w;
	EXPECT_EQ(w, 18);
}

TEST_F(Config, ParamAliasAndDwbEnabled)
{
	EXPECT_STREQ(get_param_alias("auth_mode_x"), "auth_mode");
	EXPECT_STREQ(get_param_alias("wep_x"), "wep");
	EXPECT_STREQ(get_param_alias("ssid"), "ssid");
	const std::pair<const char *, int> modes[] = {{"0", 0}, {"1", 1}, {"2", 0}, {"3", 1}, {"", 0}};
	for (auto &m : modes) {
		nvram_set("dwb_mode", m.first);
		EXPECT_EQ(is_dwb_enabled(), m.second) << m.first;
	}
}

TEST_F(Config, DwbParaIgnoredWithoutBackhaul)
{
	units("a b", {{0, "2"}, {1, "1"}});
	const char *configs[] = {
		R"({"bandindex_version":"2","dwb_mode":1})",
		R"({"dwb_mode":0})",
		R"({"dwb_mode":2})",
		R"({})",
	};
	for (const char *c : configs) {
		JsonRoot cfg(c);
		EXPECT_EQ(Is_dwb_para(cfg.o, "wlc1_", "wlc1_ssid"), 0) << c;
		EXPECT_EQ(nvram_get("dwb_band"), nullptr) << c;
	}
	units("a", {{0, "2"}});
	JsonRoot one(R"({"dwb_mode":1})");
	EXPECT_EQ(Is_dwb_para(one.o, "wlc1_", "wlc1_ssid"), 0) << "one radio";
	EXPECT_EQ(nvram_get("dwb_band"), nullptr);
}

TEST_F(Config, DwbParaOnTwoRadios)
{
	units("a b", {{0, "2"}, {1, "1"}});
	JsonRoot cfg(R"({"dwb_mode":1,"cap_band_count":2})");
	// Band 1 is the 5 GHz unit, whose station settings are wlc1_.
	EXPECT_EQ(Is_dwb_para(cfg.o, "wlc1_", "wlc1_ssid"), 1);
	EXPECT_STREQ(nvram_get("dwb_band"), "1");
	EXPECT_EQ(Is_dwb_para(cfg.o, "wlc1_", "wlc1_radius_port"), 0) << "not a backhaul parameter";
	EXPECT_EQ(Is_dwb_para(cfg.o, "wlc0_", "wlc0_ssid"), 0) << "not the backhaul station";
}

TEST_F(Config, DwbParaThreeRadiosRuleUnset)
{
	units("a b c", {{0, "2"}, {1, "1"}, {2, "4"}});
	nvram_set("dwb_band", "1");
	JsonRoot cfg(R"({"dwb_mode":1,"cap_band_count":3})");
	EXPECT_EQ(Is_dwb_para(cfg.o, "wl1.1_", "wl1.1_ssid"), 0) << "no BSS candidate";
	EXPECT_EQ(Is_dwb_para(cfg.o, "wlc2_", "wlc2_ssid"), 0) << "the 6 GHz station is not examined";
	EXPECT_EQ(Is_dwb_para(cfg.o, "wlc1_", "wlc1_crypto"), 1);
}

TEST_F(Config, RemoveDwbIfname)
{
	units("a b c", {{0, "2"}, {1, "1"}, {2, "1"}});
	nvram_set("wl2.1_ifname", "wl2.1");
	JsonRoot cfg(R"({"dwb_mode":3,"wireless":{"smart_connect_x":"1"}})");
	char list[65] = "wl0.1 wl1.1 wl2.1 ";
	remove_dwb_ifname_from_list(cfg.o, list, sizeof(list));
	EXPECT_STREQ(list, "wl0.1 wl1.1");
	nvram_set("trel_dwb_rule", "0");
	char kept[65] = "wl0.1 wl1.1 wl2.1 ";
	remove_dwb_ifname_from_list(cfg.o, kept, sizeof(kept));
	EXPECT_STREQ(kept, "wl0.1 wl1.1 wl2.1 ");
	nvram_unset("trel_dwb_rule");
	char similar[65] = "wl2.10 wl0.1";
	remove_dwb_ifname_from_list(cfg.o, similar, sizeof(similar));
	EXPECT_STREQ(similar, "wl2.10 wl0.1") << "only the whole word";
}


TEST_F(Config, UnitByCapBand)
{
	units("a b c", {{0, "2"}, {1, "1"}, {2, "4"}});
	nvram_set("band_type", "3");
	JsonRoot none(R"({})");
	EXPECT_EQ(get_unit_by_cap_band(none.o, 2, 0, 2), 2) << "version 2 keeps the index";
	EXPECT_EQ(get_unit_by_cap_band(none.o, 7, 0, 2), 7);
	EXPECT_EQ(get_unit_by_cap_band(none.o, 0, 0, 0), 0);
	EXPECT_EQ(get_unit_by_cap_band(none.o, 1, 0, 0), 1);
	EXPECT_EQ(get_unit_by_cap_band(none.o, 3, 0, 0), 2);
	EXPECT_EQ(get_unit_by_cap_band(none.o, 5, 0, 0), 5);
	JsonRoot sub(R"({"SUBFT_BASIC_BAND_1":4,"SUBFT_BASIC_BAND_2":0})");
	EXPECT_EQ(get_unit_by_cap_band(sub.o, 1, 0, 1), 2) << "a 6 GHz band of the master";
	EXPECT_EQ(get_unit_by_cap_band(sub.o, 2, 0, 1), 0);
}

TEST_F(Config, SecretKeys)
{
	const char *secret[] = {"wl0_wpa_psk", "wl1.2_wpa_psk", "http_passwd", "moca_password",
				"moca_epassword", "wl0_key1", "wl2_radius_key", "wl0.1_radius2_acct_key",
				"wlc0_wep_key", "sshd_authkeys", "apg3_security", "apm10_security",
				"radius_list", "mlo_rl", "sdn_rl", "vlan_rl", "ap_wifi_rl", "vlan_rulelist",
				"sshd_pass", "rootcerts", "cfg_newobkey", "wl0.1_radius_acct_key",
				// Not in the vocabulary, so never shown: lists of accounts and
				// VPN clients, certificates, the group id, another pass phrase.
				"wl0_phrase_x", "acc_list", "pptpd_clientlist", "vpnc_clientlist",
				"ipsec_profile_3", "vpn_crt_server1_ca", "cfg_group", "wlc1_wep_key",
				"http_username", "wlc0_wpa_psk", "wlc_wpa_psk"};
	for (const char *k : secret) {
		EXPECT_TRUE(cm_isSecretKey(k)) << k;
		EXPECT_STREQ(cm_loggableValue(k, "hunter22"), "********") << k;
	}
	const char *plain[] = {"wl0_ssid", "wl0_auth_mode_x", "wl0_crypto", "time_zone",
			       "apg3_ssid", "sta_binding_list", "wl0_maclist_x", "mld_enable",
			       "wl0_key", "wlc1_ssid", "wlc_auth_mode", "wlc0_crypto"};
	for (const char *k : plain) {
		EXPECT_FALSE(cm_isSecretKey(k)) << k;
		EXPECT_STREQ(cm_loggableValue(k, "x"), "x");
	}
}

TEST(ActionLists, PlainNamesOnly)
{
	EXPECT_TRUE(cm_isPlainActionName("restart_wireless"));
	EXPECT_TRUE(cm_isPlainActionName("set-mlo"));
	const char *bad[] = {"", "restart wireless", "../x", "a|b", "x$(id)", "a\nb", ".hidden"};
	for (const char *b : bad)
		EXPECT_FALSE(cm_isPlainActionName(b)) << b;
	EXPECT_EQ(cm_plainActionList("restart_qos;;restart_firewall"), "restart_qos;restart_firewall");
	EXPECT_EQ(cm_plainActionList("restart_wireless;rm -rf /;reboot"), "restart_wireless;reboot");
	EXPECT_EQ(cm_plainActionList("a;bb;ccc", 5), "a;bb") << "whole names only";
}

TEST(ActionLists, AppendNeverCutsAName)
{
	std::string script;
	const std::string name40(40, 'a');
	int added = 0;
	while (cm_appendActions(script, name40))
		++added;
	EXPECT_EQ(added, 6); // 6 * 40 + 5 separators = 245
	EXPECT_LE(script.size(), CM_ACTION_SCRIPT_MAX);
	EXPECT_EQ(script.size(), 245u);
	EXPECT_TRUE(cm_appendActions(script, "abcdefghi")) << "a short name still fits";
	EXPECT_EQ(script.size(), 255u);
	EXPECT_EQ(script.substr(script.size() - 10), ";abcdefghi");
}

// The shared library's Wi-Fi unit helpers the mapping relies on.
TEST_F(Config, PlatformUnitHelpers)
{
	units("a b c d", {{0, "2"}, {1, "1"}, {2, "1"}, {3, "4"}});
	const int want[] = {0, 1, 2, 3};
	for (int u = 0; u < 4; ++u)
		EXPECT_EQ(get_wlc_bandindex_by_unit(u), want[u]) << u;
	EXPECT_EQ(get_wlc_bandindex_by_unit(4), -1);
	units("a b c", {{0, "2"}, {1, "1"}, {2, "4"}});
	nvram_unset("wl3_nband");
	EXPECT_EQ(get_wlc_bandindex_by_unit(2), 2) << "6 GHz next to a single 5 GHz radio";

	nvram_set("wl1.2_ifname", "wl1.2");
	nvram_set("wl0_ifname", "eth6");
	struct {
		const char *name;
		int ret, unit, sub;
	} names[] = {
		{"wl0", 0, 0, -1}, {"wl1.2", 0, 1, 2}, {"eth6", 0, 0, -1},
		{"wl0_channel", -1, 0, 0}, {"wl", -1, 0, 0}, {"eth7", -1, 0, 0}, {"", -1, 0, 0},
	};
	for (const auto &n : names) {
		int unit = 0, sub = 0;
		EXPECT_EQ(get_ifname_unit(n.name, &unit, &sub), n.ret) << n.name;
		if (n.ret == 0) {
			EXPECT_EQ(unit, n.unit) << n.name;
			EXPECT_EQ(sub, n.sub) << n.name;
		}
	}

	struct {
		const char *word, *list, *want;
	} lists[] = {
		{"eth2", "eth1 eth2 eth3", "eth1 eth3"},
		{"eth2", "eth2 eth2", ""},
		{"eth2", "eth22 eth1", "eth22 eth1"},
		{"", "eth1  eth2 ", "eth1  eth2 "},
	};
	for (const auto &l : lists) {
		char buf[65];
		std::snprintf(buf, sizeof(buf), "%s", l.list);
		remove_from_list(l.word, buf, 64);
		EXPECT_STREQ(buf, l.want) << l.word << " in " << l.list;
	}
}

} // namespace
