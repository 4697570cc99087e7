// The configuration apply against the node's own settings store and
// service controller: runs inside the namespace runner, where /tmp and
// /jffs belong to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "nvram.h"
#include "test_util.h"
#include "shared.h"

namespace {

namespace fs = std::filesystem;

int count(const std::vector<std::string> &lines, const std::string &line)
{
	return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string get(const char *key)
{
	const char *v = nvram_get(key);
	return v ? v : "(unset)";
}

class Apply : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/.rc", "/tmp/console", "/tmp/.wl", CM_CFG_FILE})
			fs::remove_all(p);
		cm_resetChannelValForTest();
		cfgact_pending = 0;
		nvram_set("cfg_dbg", "1");
		nvram_set("sw_mode", "1");
		nvram_set("re_mode", "0");
		nvram_set("cfg_ver", "100");
	}
	// Forget what SetUp and the test's own preparation wrote.
	static void clear_journals()
	{
		fs::remove("/tmp/.nvram/journal");
		fs::remove("/tmp/.rc/journal");
		fs::remove("/tmp/console");
	}
	static void cfg(const std::string &text)
	{
		std::ofstream(CM_CFG_FILE) << text;
	}
	static std::vector<std::string> nv() { return read_lines("/tmp/.nvram/journal"); }
	static std::vector<std::string> rc() { return read_lines("/tmp/.rc/journal"); }
	static std::string console() { return read_file("/tmp/console"); }
};

TEST_F(Apply, EarlyReturnsChangeNothing)
{
	struct Case {
		const char *file; // nullptr: no file
		const char *log;
	} cases[] = {
		{nullptr, "cfgRoot is null"},
		{"{not json", "cfgRoot is null"},
		{R"({"time":{"time_zone":"UTC"}})", "no cfg_ver in message!"},
		{R"({"cfg_ver":"100","time":{"time_zone":"UTC"}})", "cfg ver isn't changed"},
	};
	for (const Case &c : cases) {
		fs::remove(CM_CFG_FILE);
		if (c.file)
			cfg(c.file);
		nvram_set("time_zone", "GMT0");
		clear_journals();
		cfgact_pending = 1;
		cm_applyCfgAction(1);
		EXPECT_EQ(cfgact_pending.load(), 1) << c.log;
		EXPECT_TRUE(nv().empty()) << c.log;
		EXPECT_TRUE(rc().empty()) << c.log;
		EXPECT_NE(console().find(c.log), std::string::npos) << c.log << ": " << console();
		EXPECT_EQ(fs::exists(CM_CFG_FILE), c.file != nullptr) << c.log;
	}
}

TEST_F(Apply, TwoStepsWriteThenRestart)
{
	nvram_set("time_zone", "GMT0");
	nvram_set("ntp_server0", "pool.ntp.org");
	nvram_set("log_ipaddr", "");
	cfg(R"({"cfg_ver":"101","notify_type":4,
		"time":{"time_zone":"UTC","ntp_server0":"pool.ntp.org","action_script":"restart_time"},
		"logger":{"log_ipaddr":"","action_script":"restart_logger"}})");
	clear_journals();
	cm_applyCfgAction(0);
	EXPECT_EQ(get("time_zone"), "UTC");
	EXPECT_EQ(get("cfg_ver"), "101");
	auto j = nv();
	EXPECT_EQ(count(j, "commit"), 1);
	EXPECT_EQ(count(j, "set time_zone"), 1);
	EXPECT_EQ(count(j, "set ntp_server0"), 0) << "unchanged values are not written";
	EXPECT_TRUE(rc().empty()) << "the services wait";
	const std::string kept = read_file(CM_CFG_FILE);
	EXPECT_NE(kept.find(R"("action_script":"restart_time")"), std::string::npos) << kept;
	EXPECT_NE(kept.find(R"("notify_type":4)"), std::string::npos) << "every member is kept";

	cfgact_pending = 1;
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_time"});
	EXPECT_FALSE(fs::exists(CM_CFG_FILE));
	EXPECT_EQ(cfgact_pending.load(), 0);
	j = nv();
	EXPECT_EQ(count(j, "commit"), 1);
	EXPECT_EQ(count(j, "set time_zone"), 0) << "the settings were written in the first step";
}

TEST_F(Apply, OneStepAndVersionOnly)
{
	nvram_set("time_zone", "GMT0");
	cfg(R"({"cfg_ver":"102","time":{"time_zone":"UTC","action_script":"restart_time"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_time"});
	EXPECT_FALSE(fs::exists(CM_CFG_FILE));

	// Only the version differs: committed, nothing requested.
	cfg(R"({"cfg_ver":"103","time":{"time_zone":"UTC","action_script":"restart_time"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(nv(), (std::vector<std::string>{"set cfg_ver", "commit"}));
	EXPECT_TRUE(rc().empty());

	// Deferred with nothing to run, then the second step finds the version
	// already stored: the file and the pending flag stay.
	cfg(R"({"cfg_ver":"104","time":{"time_zone":"UTC","action_script":"restart_time"}})");
	cm_applyCfgAction(0);
	cfgact_pending = 1;
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_NE(console().find("cfg ver isn't changed"), std::string::npos);
	EXPECT_TRUE(fs::exists(CM_CFG_FILE));
	EXPECT_EQ(cfgact_pending.load(), 1);
}

TEST_F(Apply, ServiceListRules)
{
	nvram_set("trel_ethernet", "3");
	nvram_set("wl0_radio", "1");
	nvram_set("bc_ledLv", "2");
	nvram_set("eth_ifnames", "eth0");
	cfg(R"J({"cfg_ver":"110",
		"wireless":{"wl0_radio":"0","action_script":"restart_wireless"},
		"backhalctrl":{"trel_ethernet":"1","action_script":"restart_trel_bhctrl"},
		"central_led":{"bc_ledLv":"3","action_script":"reset_led;rm -rf /;$(reboot)"},
		"prefer_ap":{"trel_wlc_target_bssid":"x","action_script":"trigger_opt"}})J");
	nvram_set("trel_wlc_target_bssid", "");
	clear_journals();
	cm_applyCfgAction(1);
	// Table order: wireless, backhalctrl, central_led, prefer_ap; the extra
	// actions go when the wireless restarts; names that are not plain never
	// reach the service controller.
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_wireless;reset_led"});
	EXPECT_NE(console().find("Reset actionScript"), std::string::npos);
}

TEST_F(Apply, StoredScriptIsCheckedToo)
{
	cfg(R"({"cfg_ver":"120","action_script":"restart_time;sh -c x;reboot"})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_time;reboot"});
	EXPECT_EQ(get("cfg_ver"), "100") << "the stored-script mode does not check the version";
}

TEST_F(Apply, FirstSyncSkipsFeedbackServices)
{
	nvram_set("cfg_first_sync", "1");
	nvram_set("fb_email", "a@b");
	nvram_set("time_zone", "GMT0");
	cfg(R"({"cfg_ver":"130","feedback":{"fb_email":"c@d","action_script":"restart_sendfeedback"},
		"time":{"time_zone":"UTC","action_script":"restart_time"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(get("fb_email"), "c@d");
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_time"});
	EXPECT_EQ(get("cfg_first_sync"), "(unset)");
	EXPECT_NE(console().find("skip service (restart_sendfeedback) at first sync"), std::string::npos);
}

TEST_F(Apply, SecretsNeverLogged)
{
	nvram_set("http_passwd", "oldsecret1");
	nvram_set("wl0_wpa_psk", "oldsecret2");
	nvram_set("moca_password", "oldsecret3");
	cfg(R"({"cfg_ver":"140","login":{"http_passwd":"newsecret1"},
		"wireless":{"wl0_wpa_psk":"newsecret2"},"moca":{"moca_password":"newsecret3"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl0_wpa_psk"), "newsecret2");
	const std::string log = console();
	EXPECT_NE(log.find("change the value of http_passwd"), std::string::npos) << log;
	for (const char *s : {"secret1", "secret2", "secret3"})
		EXPECT_EQ(log.find(s), std::string::npos) << s << " in " << log;
}

TEST_F(Apply, GeneralKeyRules)
{
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("wl1_chanspec", "36/80");
	nvram_set("wl1_bw", "3");
	nvram_set("wps_enable_x", "0");
	nvram_set("wl0_frameburst", "on");
	nvram_set("wl1_sched", "x");
	nvram_set("wl1_sched_v2_converted", "1");
	cfg(R"({"cfg_ver":"150","misc":{"wl1_sched":"y"},"wireless":{"wl1_chanspec":"149/80",
		"wl1_bw":"2","wl0_bw":"1","wps_enable":"1","wl0.1_expire":"60","wl0_frameburst":"off"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl1_chanspec"), "36/80") << "a mesh node keeps its channel";
	EXPECT_EQ(get("wl1_bw"), "3");
	EXPECT_EQ(get("wl0_bw"), "1") << "written in every mode";
	EXPECT_EQ(get("wps_enable_x"), "1");
	EXPECT_EQ(get("wl0.1_expire_tmp"), "60");
	EXPECT_EQ(get("wl0_frameburst"), "on");
	EXPECT_EQ(get("wl1_sched"), "y");
	EXPECT_EQ(get("wl1_sched_v2_converted"), "0");
	EXPECT_NE(console().find("pass wl1_chanspec sync when re mode."), std::string::npos);
}

TEST_F(Apply, ChannelAndSidebandMakeChanspec)
{
	// The channel is not a setting of this node: it only feeds the chanspec.
	nvram_set("wl0_bw", "2");
	nvram_set("wl0_chanspec", "1");
	cfg(R"({"cfg_ver":"160","wireless":{"wl0_channel":"11","wl0_nctrlsb":"lower"}})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl0_channel"), "(unset)");
	EXPECT_EQ(get("wl0_chanspec"), "11l");
	// The channel is remembered: a later sideband alone uses it, and a
	// bandwidth of 1 flips to 0, which on unit 0 means 40 MHz.
	nvram_set("wl0_bw", "1");
	cfg(R"({"cfg_ver":"161","wireless":{"wl0_nctrlsb":"upper"}})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl0_bw"), "0");
	EXPECT_EQ(get("wl0_chanspec"), "11u");
}

// A master Wi-Fi setting on a mesh node: the station key of the band and
// the node's fronthaul interface of the unit the master's band maps to.
TEST_F(Apply, WirelessMappingOnMeshNode)
{
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "4");
	nvram_set("band_type", "3");
	nvram_set("wlc0_ssid", "old");
	nvram_set("wlc1_auth_mode", "psk2");
	nvram_set("wl1.1_auth_mode_x", "psk2");
	nvram_set("wl2.1_auth_mode_x", "open");
	nvram_set("wl0.1_key", "2");
	nvram_set("wl0.1_key2", "zzzzz");
	cfg(R"({"cfg_ver":"170","bandindex_version":"1","SUBFT_BASIC_BAND_0":0,"SUBFT_BASIC_BAND_1":1,
		"SUBFT_BASIC_BAND_2":4,
		"wireless":{"wl0_ssid":"Home","wl1_auth_mode_x":"sae","wl2_auth_mode_x":"psk2",
		"wl0_key2":"abcde","wl0.1_ssid":"guest","action_script":"restart_wireless"}})");
	nvram_set("wl0.1_ssid", "x");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wlc0_ssid"), "Home");
	EXPECT_EQ(get("wl0.1_ssid"), "guest") << "a dotted master key goes through the general rules";
	EXPECT_EQ(get("wlc1_auth_mode"), "sae") << "the station keeps the master's mode";
	EXPECT_EQ(get("wl1.1_auth_mode_x"), "psk2sae") << "5 GHz fronthaul cannot take pure sae";
	EXPECT_EQ(get("wl2.1_auth_mode_x"), "sae") << "6 GHz takes only sae or owe";
	EXPECT_EQ(get("wlc0_wep_key"), "abcde") << "the key the index selects";
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_wireless"});
	const std::string log = console();
	EXPECT_EQ(log.find("abcde"), std::string::npos) << log;
}

// A mesh node with two 5 GHz radios whose second one has no readable
// channel: the master's third band has no fronthaul unit here, but the
// station key of that band is still written.
TEST_F(Apply, WirelessMappingWithoutAFronthaulUnit)
{
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "1");
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\n");
	const int b = get_wlc_bandindex_by_unit(2);
	ASSERT_GE(b, 0);
	const std::string ks = "wlc" + std::to_string(b) + "_ssid";
	nvram_set(ks.c_str(), "old");
	cfg(R"({"cfg_ver":"175","bandindex_version":"1","SUBFT_BASIC_BAND_2":3,
		"wireless":{"wl2_ssid":"Third","action_script":"restart_wireless"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(get(ks.c_str()), "Third");
	for (const char *k : {"wl-1.1_ssid", "wl1.1_ssid", "wl2.1_ssid"})
		EXPECT_EQ(get(k), "(unset)") << k;
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_wireless"});
}

TEST_F(Apply, WirelessMappingOnRepeater)
{
	nvram_set("sw_mode", "2");
	nvram_set("wlc_band", "1");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	cfg(R"({"cfg_ver":"180","wireless":{"wl1_crypto":"aes","wl0_crypto":"aes"}})");
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wlc_crypto"), "aes");
	EXPECT_EQ(get("wl1.1_crypto"), "aes");
	EXPECT_EQ(get("wl0_crypto"), "aes");
	EXPECT_EQ(get("wl0.1_crypto"), "(unset)");
	EXPECT_EQ(get("wlc0_crypto"), "(unset)");
}

TEST_F(Apply, SmartConnectCopiesTheBands)
{
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("smart_connect_x", "1");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl0.1_ssid", "old");
	nvram_set("wl1.1_ssid", "old5");
	nvram_set("wlc0_ssid", "old");
	nvram_set("wlc1_ssid", "old5");
	cfg(R"({"cfg_ver":"190","bandindex_version":"2","wireless":{"wl0_ssid":"Both"}})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl0.1_ssid"), "Both");
	EXPECT_EQ(get("wl1.1_ssid"), "Both") << "5 GHz follows 2.4 GHz";
	EXPECT_EQ(get("wlc1_ssid"), "Both");
	EXPECT_EQ(get("wl1.1_macmode"), "(unset)") << "the MAC filter is not copied";
}

// A three-radio node whose second 5 GHz radio has no readable channel: the
// master's third band has no unit here, yet the copies between the node's
// own 2.4 and 5 GHz units are still made.
TEST_F(Apply, SmartConnectCopiesWithoutTheThirdBand)
{
	nvram_set("smart_connect_x", "1");
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "1");
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\n");
	nvram_set("wl0_ssid", "old");
	nvram_set("wl1_ssid", "old5");
	nvram_set("wl2_ssid", "old5h");
	num_wl_bands = 3;
	cfg(R"({"cfg_ver":"195","bandindex_version":"1","SUBFT_BASIC_BAND_2":3,
		"wireless":{"smart_connect_x":"1","wl0_ssid":"Both"}})");
	nvram_set("smart_connect_x", "0");
	cm_applyCfgAction(1);
	num_wl_bands = 0;
	EXPECT_EQ(get("wl0_ssid"), "Both");
	EXPECT_EQ(get("wl1_ssid"), "Both") << "5 GHz follows 2.4 GHz";
	EXPECT_EQ(get("wl2_ssid"), "old5h");
	EXPECT_EQ(get("wl-1_ssid"), "(unset)");
}

TEST_F(Apply, FronthaulNamesFollowTheFiveGhzBand)
{
	// Two 5 GHz radios: the high one takes the low one's name and hidden flag.
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "1");
	wl_radio(1, "eth5", "band 1\nchanspec 36/80\n");
	wl_radio(2, "eth6", "band 1\nchanspec 149/80\n");
	nvram_set("band_type", "2");
	nvram_set("wl1.1_ssid", "Five");
	nvram_set("wl1.1_closed", "1");
	nvram_set("wl2.1_ssid", "Other");
	nvram_set("wl2.1_closed", "0");
	cfg(R"({"cfg_ver":"200","bandindex_version":"2","BAND_TYPE":3})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl2.1_ssid"), "Five");
	EXPECT_EQ(get("wl2.1_closed"), "1");

	// A 6 GHz radio: not hidden, and named after the 5 GHz one.
	struct Case {
		const char *s6, *s5, *want;
	} cases[] = {
		{"Home_6G", "Home", "Home_6G"},
		{"Home_6G", "New", "New_6G"},
		{"Custom", "Home", "Home_6G"},
	};
	nvram_set("wl2_nband", "4");
	nvram_set("band_type", "3");
	int ver = 201;
	for (const Case &c : cases) {
		nvram_set("wl2.1_ssid", c.s6);
		nvram_set("wl1.1_ssid", c.s5);
		nvram_set("wl2.1_closed", "1");
		cfg("{\"cfg_ver\":\"" + std::to_string(ver++) + "\",\"bandindex_version\":\"1\",\"BAND_TYPE\":3}");
		cm_applyCfgAction(1);
		EXPECT_EQ(get("wl2.1_ssid"), c.want) << c.s6 << "/" << c.s5;
		EXPECT_EQ(get("wl2.1_closed"), "0");
	}
}

} // namespace
