// The dedicated Wi-Fi backhaul, its band conversions and the location code,
// alone and through the configuration apply, against the node's own
// settings store and service controller (inside the namespace runner).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "cm_dwb.h"
#include "cm_files.h"
#include "cm_location.h"
#include "nvram.h"
#include "shared.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// A missing key reads as "(unset)", so the tables can expect absence as an ordinary string.
std::string get(const std::string &key)
{
	const char *v = nvram_get(key.c_str());
	return v ? v : "(unset)";
}

using Settings = std::map<std::string, std::string>;

// Writes the pairs in key order, since std::map iterates sorted.
void set_all(const Settings &s)
{
	for (const auto &kv : s)
		nvram_set(kv.first.c_str(), kv.second.c_str());
}

// Each test, and each table case through its own SetUp call, starts from empty stores, debug
// switches on and cfg_ver 100.
class Dwb : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Removes the settings stores, the service journal, the console and syslog output and the
		// configuration file, so no case sees a previous case's output.
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/.rc", "/tmp/console", "/tmp/.wl",
				      "/tmp/syslog", CM_CFG_FILE})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		// Cleared so no pending apply state from an earlier case reaches this one.
		cfgact_pending = 0;
		// The location list is a global that LocationCodeThroughTheApply replaces, so it is put
		// back for every case.
		tcode_location_list = saved_list;
		// The three debug switches make the apply print the lines that several tests search for.
		// Starting cfg_ver at 100 makes each apply's version change visible.
		set_all({{"cfg_dbg", "1"}, {"dwb_dbg", "1"}, {"loc_dbg", "1"}, {"sw_mode", "1"}, {"re_mode", "0"},
			 {"cfg_ver", "100"}});
	}
	// Also restores the list when a test ends on a failed ASSERT.
	void TearDown() override { tcode_location_list = saved_list; }
	// Units: 2.4 GHz, 5 GHz and, on three radios, 6 GHz.
	static void radios(int n)
	{
		// Band codes for units 0 to 2. radios(3) sets wl_ifnames to "eth1 eth2 eth3", wl0_nband to
		// 2, wl1_nband to 1 and wl2_nband to 4. n must not exceed 3.
		static const char *const bands[] = {"2", "1", "4"};
		std::string names;
		for (int u = 0; u < n; ++u) {
			names += (u ? " eth" : "eth") + std::to_string(u + 1);
			nvram_set(("wl" + std::to_string(u) + "_nband").c_str(), bands[u]);
		}
		nvram_set("wl_ifnames", names.c_str());
	}
	// ASSERT inside a helper ends only the helper, so the calling test goes on even if the write
	// failed.
	static void cfg(const std::string &text) { ASSERT_TRUE(cm_writeFileAtomic(CM_CFG_FILE, text, 0600)); }
	// One line per service request the apply made, e.g. "notify_rc restart_wireless".
	static std::vector<std::string> rc() { return read_lines("/tmp/.rc/journal"); }
	static std::string console() { return read_file("/tmp/console"); }
	// Taken when the fixture is built, before the test body can change the global.
	const tcode_location_s *saved_list = tcode_location_list;
};

TEST_F(Dwb, AuthModeConversions)
{
	// Band codes as in radios: 1 is 5 GHz, 2 is 2.4 GHz, 4 is 6 GHz. Toward 4, open becomes owe
	// and psk2 or psk2sae become sae. Away from 4, owe becomes open and sae becomes psk2sae unless
	// wifi7 is supported. Same-band or non-6 GHz moves return the mode unchanged. Matching is
	// case-sensitive, so "SAE" stays.
	struct Case {
		const char *mode;
		int src, dest;
		bool wifi7;
		const char *want;
	} cases[] = {
		{"open", 1, 4, false, "owe"},   {"owe", 2, 4, false, "owe"},   {"sae", 1, 4, false, "sae"},
		{"psk2", 1, 4, false, "sae"},   {"psk2sae", 2, 4, true, "sae"}, {"sae", 4, 1, false, "psk2sae"},
		{"sae", 4, 1, true, "sae"},     {"owe", 4, 2, false, "open"},  {"psk2", 4, 1, false, "psk2"},
		{"open", 1, 2, false, "open"},  {"owe", 4, 4, false, "owe"},   {"SAE", 4, 1, false, "SAE"},
	};
	for (const Case &c : cases) {
		// Wi-Fi 7 support is taken from the word wifi7 in rc_support.
		nvram_set("rc_support", c.wifi7 ? "mssid wifi7 loclist" : "mssid");
		EXPECT_STREQ(authentication_convert_band6(c.mode, c.src, c.dest), c.want)
			<< c.mode << " " << c.src << "->" << c.dest << " wifi7 " << c.wifi7;
	}
	// The text passed in comes back itself, not a copy.
	const char *mode = "psk2";
	// Compares pointers, not text.
	EXPECT_EQ(authentication_convert_band6(mode, 1, 2), mode);
}

TEST_F(Dwb, CryptoConversions)
{
	// Toward 6 GHz with open, tkip becomes aes+gcmp256 with wifi7 and empty becomes aes without
	// it. aes+gcmp256 survives only with wifi7, and otherwise falls to aes. Into 2.4 GHz, gcmp
	// becomes aes, and owe leaving 6 GHz gets an empty cipher. tkip stays under sae, and on a
	// 2-to-1 move.
	struct Case {
		const char *crypto, *mode;
		int src, dest;
		bool wifi7;
		const char *want;
	} cases[] = {
		{"tkip", "open", 1, 4, true, "aes+gcmp256"}, {"", "open", 1, 4, false, "aes"},
		{"tkip", "sae", 1, 4, false, "tkip"},         {"aes+gcmp256", "psk2", 1, 4, true, "aes+gcmp256"},
		{"aes+gcmp256", "psk2", 1, 4, false, "aes"},  {"tkip+aes", "psk2", 2, 4, true, "aes"},
		{"aes+gcmp256", "sae", 4, 1, true, "aes+gcmp256"}, {"aes+gcmp256", "sae", 4, 1, false, "aes"},
		{"gcmp", "sae", 4, 2, true, "aes"},           {"aes", "owe", 4, 1, false, ""},
		{"aes", "psk2", 4, 1, false, "aes"},          {"tkip", "open", 2, 1, false, "tkip"},
	};
	for (const Case &c : cases) {
		nvram_set("rc_support", c.wifi7 ? "wifi7" : "wpa3");
		EXPECT_STREQ(crypto_convert_band6(c.crypto, c.mode, c.src, c.dest), c.want)
			<< c.crypto << "/" << c.mode << " " << c.src << "->" << c.dest << " wifi7 " << c.wifi7;
	}
}

TEST_F(Dwb, StationSecurityFitsTheBackhaulBand)
{
	// The station profile wlc3_ is checked against unit 2, whose band is set by wl2_nband. A
	// missing mode, sae with tkip on 6 GHz and psk2 on 5 GHz are each left unwritten.
	struct Case {
		const char *nband, *mode, *crypto;
		bool wifi7;
		const char *wantMode, *wantCrypto;
		bool written;
	} cases[] = {
		{"4", "psk2", "tkip", false, "sae", "aes", true},
		{"4", "psk2", "aes+gcmp256", true, "sae", "aes+gcmp256", true},
		{"4", "open", "", true, "owe", "aes+gcmp256", true},
		{"4", "open", "", false, "owe", "aes", true},
		{"1", "sae", "aes", false, "psk2sae", "aes", true},
		{"1", "sae", "aes+gcmp256", true, "sae", "aes+gcmp256", true},
		{"1", "sae", "tkip", true, "sae", "aes", true},
		{"2", "owe", "aes", false, "open", "", true},
		{"4", nullptr, "tkip", false, "(unset)", "tkip", false},
		{"4", "sae", "tkip", false, "sae", "tkip", false},
		{"1", "psk2", "tkip", false, "psk2", "tkip", false},
	};
	for (const Case &c : cases) {
		nvram_set("wl2_nband", c.nband);
		nvram_set("rc_support", c.wifi7 ? "wifi7" : "");
		nvram_unset("wlc3_auth_mode_x");
		if (c.mode)
			nvram_set("wlc3_auth_mode_x", c.mode);
		nvram_set("wlc3_crypto", c.crypto);
		// Removed so the journal counts only this call's writes.
		fs::remove("/tmp/.nvram/journal");
		chk_authentication_config("wlc3_", 2);
		EXPECT_EQ(get("wlc3_auth_mode_x"), c.wantMode) << c.nband << " " << (c.mode ? c.mode : "-");
		EXPECT_EQ(get("wlc3_crypto"), c.wantCrypto) << c.nband << " " << (c.mode ? c.mode : "-");
		const std::vector<std::string> nv = read_lines("/tmp/.nvram/journal");
		// A change writes exactly two settings, mode and cipher; no change writes none.
		EXPECT_EQ(nv.size(), c.written ? 2u : 0u) << c.nband << " " << (c.mode ? c.mode : "-");
	}
}

// Master backhaul configurations through the whole apply: the settings
// written and the services requested.
TEST_F(Dwb, MasterBackhaulConfigurations)
{
	struct Case {
		const char *what;
		int radios;
		Settings before;
		const char *config; // members beside cfg_ver
		Settings want;
		std::vector<std::string> services;
	} cases[] = {
		{"backhaul off clears the profile and the copies", 3,
		 {{"dwb_mode", "1"}, {"dwb_band", "2"}, {"wsbh_ssid", "bh"}, {"wsfh_ssid", "fh"},
		  {"dwb_wlc2_ssid", "bh"}, {"dwb_wlc2_wpa_psk", "x"}},
		 R"("dwb_mode":"2","cap_band_count":"3","cap_max_guest_index":"1")",
		 {{"dwb_mode", "0"}, {"wsbh_ssid", "(unset)"}, {"wsfh_ssid", "(unset)"},
		  {"dwb_wlc2_ssid", "(unset)"}, {"dwb_wlc2_wpa_psk", "(unset)"}},
		 {}},
		{"backhaul BSS on a 5 GHz unit", 3,
		 {{"dwb_band", "1"}, {"wl1.1_ssid", "old"}},
		 R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
		    "wl1.1_ssid":"mesh-bh","wl1.1_auth_mode_x":"psk2","wl1.1_crypto":"aes",
		    "wl1.1_wpa_psk":"BackhaulPass1","wl1.1_bss_enabled":"1")",
		 {{"dwb_mode", "1"}, {"dwb_guest_index", "1"}, {"max_guest_index", "1"},
		  {"dwb_wlc1_ssid", "mesh-bh"}, {"dwb_wlc1_wpa_psk", "BackhaulPass1"},
		  {"dwb_wlc1_bss_enabled", "(unset)"}, {"wl1.1_ssid", "mesh-bh"}, {"wl1.1_auth_mode_x", "psk2"},
		  {"wl1.1_crypto", "aes"}, {"wl1.1_wpa_psk", "BackhaulPass1"}, {"wsbh_ssid", "mesh-bh"},
		  {"wlc1_ssid", "mesh-bh"}, {"wlc1_auth_mode_x", "psk2"}, {"wlc1_wpa_psk", "BackhaulPass1"}},
		 {"notify_rc restart_wireless"}},
		{"whole radio of a three-radio master on a two-radio node", 2,
		 {{"dwb_band", "0"}, {"wl1.1_ssid", "old"}},
		 R"("dwb_mode":"3","cap_band_count":"3","cap_max_guest_index":"2",
		    "wl2_ssid":"radio-bh","wl2_auth_mode_x":"psk2","wl2_crypto":"aes",
		    "dwb_wl1_ssid":"fh-5g","dwb_wl1_bss_enabled":"1")",
		 {{"dwb_mode", "1"}, {"dwb_band", "1"}, {"dwb_wlc1_ssid", "radio-bh"},
		  {"wl1.1_ssid", "fh-5g"}, {"wl1.1_bss_enabled", "1"}, {"wl1.1_auth_mode_x", "(unset)"},
		  {"wlc1_ssid", "radio-bh"}},
		 {"notify_rc restart_wireless"}},
		{"6 GHz backhaul: psk2 becomes sae", 3,
		 {{"dwb_band", "2"}},
		 R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
		    "wl1.1_ssid":"bh6","wl1.1_auth_mode_x":"psk2","wl1.1_crypto":"tkip+aes")",
		 {{"dwb_wlc2_auth_mode_x", "psk2"}, {"dwb_wlc2_crypto", "tkip+aes"},
		  {"wl2.1_auth_mode_x", "sae"}, {"wl2.1_crypto", "aes"}, {"wl2.1_ssid", "bh6"},
		  {"wlc2_auth_mode_x", "sae"}, {"wlc2_crypto", "aes"}, {"wlc2_ssid", "bh6"}},
		 {"notify_rc restart_wireless"}},
		{"6 GHz backhaul: open becomes owe", 3,
		 {{"dwb_band", "2"}},
		 R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
		    "wl1.1_auth_mode_x":"open","wl1.1_crypto":"")",
		 {{"wl2.1_auth_mode_x", "owe"}, {"wl2.1_crypto", "aes"}, {"wlc2_auth_mode_x", "owe"},
		  {"wlc2_crypto", "aes"}},
		 {"notify_rc restart_wireless"}},
		{"node lacking the master's 6 GHz backhaul band", 2,
		 {{"dwb_band", "1"}},
		 R"("dwb_mode":"1","cap_band_count":"3","cap_max_guest_index":"1",
		    "wl2_ssid":"bh6","wl2_auth_mode_x":"sae","wl2_crypto":"aes")",
		 {{"dwb_wlc1_auth_mode_x", "sae"}, {"dwb_wlc1_ssid", "bh6"}, {"wlc1_ssid", "bh6"},
		  {"wlc1_auth_mode_x", "psk2sae"}, {"wlc1_crypto", "aes"}, {"wl1.1_ssid", "(unset)"},
		  {"wsbh_auth_mode_x", "sae"}},
		 {"notify_rc trigger_opt"}},
		{"band-index scheme 2: profile and copy only, no BSS write, no re-apply", 3,
		 {{"dwb_band", "1"}, {"wl1.1_ssid", "old"}, {"wlc1_ssid", "st"}},
		 R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1","bandindex_version":"2",
		    "wl1.1_ssid":"bh2")",
		 {{"dwb_wlc1_ssid", "bh2"}, {"wsbh_ssid", "bh2"}, {"wl1.1_ssid", "old"}, {"wlc1_ssid", "st"}},
		 {"notify_rc trigger_opt"}},
		{"band-index scheme 1: a key the radio takes without restart", 3,
		 {{"dwb_band", "1"}, {"wl1.1_ssid", "old"}, {"wl1.1_crypto", "tkip"}},
		 R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1","bandindex_version":"1",
		    "wl1.1_ssid":"bh1")",
		 {{"wl1.1_ssid", "bh1"}, {"dwb_wlc1_ssid", "bh1"}, {"wlc1_ssid", "bh1"}, {"wl1.1_crypto", "tkip"}},
		 {"notify_rc trigger_opt"}},
		{"two 5 GHz radios under a master with one: the station re-apply asks for re-optimising", 3,
		 {{"wl2_nband", "1"}, {"dwb_band", "1"}, {"wl1.1_ssid", "bh"}, {"dwb_wlc1_ssid", "bh"},
		  {"wsbh_ssid", "bh"}, {"wlc1_ssid", "other"}},
		 R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1","BAND_TYPE":2,
		    "wl1.1_ssid":"bh")",
		 {{"wlc1_ssid", "bh"}, {"wsbh_ssid", "bh"}},
		 {"notify_rc trigger_opt"}},
		{"a one-radio node applies nothing", 1,
		 {{"dwb_mode", "1"}},
		 R"("dwb_mode":"0","cap_band_count":"2","cap_max_guest_index":"1","wl1.1_ssid":"x")",
		 {{"dwb_mode", "1"}, {"dwb_wlc0_ssid", "(unset)"}},
		 {}},
	};
	for (const Case &c : cases) {
		// gtest already ran SetUp before the body, but each case needs a fresh store of its own.
		SetUp();
		radios(c.radios);
		set_all(c.before);
		// Every case carries version 101 against the 100 set in SetUp.
		cfg(std::string(R"({"cfg_ver":"101",)") + c.config + "}");
		fs::remove("/tmp/.rc/journal");
		cm_applyCfgAction(1);
		for (const auto &kv : c.want)
			EXPECT_EQ(get(kv.first), kv.second) << c.what << ": " << kv.first;
		// The request list must match exactly, so an extra or missing request fails the case.
		EXPECT_EQ(rc(), c.services) << c.what;
		// Even a case that applies nothing advances the version and consumes the configuration
		// file.
		EXPECT_EQ(get("cfg_ver"), "101") << c.what;
		EXPECT_FALSE(fs::exists(CM_CFG_FILE)) << c.what;
		// The backhaul pass phrase reaches the store, never a log line.
		EXPECT_EQ(console().find("BackhaulPass1"), std::string::npos) << c.what;
	}
}

// The fronthaul copy is taken from the node's 5 GHz unit (by its band
// type); a node without one keeps its copy instead of reading the settings
// of a unit it does not have (a leftover wl3.1_ key here).
TEST_F(Dwb, FronthaulCopyOnlyFromAUnitTheNodeHas)
{
	struct Case {
		const char *what;
		// nullptr leaves wl1_nband_type unset, so the node has no unit of that type.
		const char *bandType; // wl1_nband_type, nullptr: unset
		const char *wantCopy;
		std::vector<std::string> services;
	} cases[] = {
		{"no unit of a 5 GHz band type", nullptr, "(unset)", {}},
		{"5 GHz band type on unit 1", "1", "bh", {"notify_rc trigger_opt"}},
	};
	for (const Case &c : cases) {
		SetUp();
		radios(3);
		// Backhaul station, profile and saved copy already agree with the
		// master: only the fronthaul copy can change anything.
		set_all({{"dwb_band", "1"}, {"wl1.1_ssid", "bh"}, {"dwb_wlc1_ssid", "bh"}, {"wsbh_ssid", "bh"},
			 {"wlc1_ssid", "bh"}, {"wl3.1_ssid", "ghost"}});
		if (c.bandType)
			nvram_set("wl1_nband_type", c.bandType);
		cfg(R"({"cfg_ver":"101","dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
			"wl1.1_ssid":"bh"})");
		fs::remove("/tmp/.rc/journal");
		cm_applyCfgAction(1);
		// Only the copy is compared, because every other backhaul value already agrees with the
		// master.
		EXPECT_EQ(get("wsfh_ssid"), c.wantCopy) << c.what;
		EXPECT_EQ(rc(), c.services) << c.what;
	}
}

// A backhaul BSS that already runs the Wi-Fi 7 cipher keeps it, and an
// unchanged configuration requests nothing the second time.
TEST_F(Dwb, SecondApplyAndWifi7CipherRequestNothing)
{
	radios(3);
	// The BSS already runs aes+gcmp256 while the master sends aes.
	set_all({{"dwb_band", "1"}, {"wl1.1_crypto", "aes+gcmp256"}});
	const std::string body = R"("dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
		"wl1.1_crypto":"aes","wl1.1_auth_mode_x":"psk2")";
	cfg(R"({"cfg_ver":"101",)" + body + "}");
	cm_applyCfgAction(1);
	// The master's aes does not replace the Wi-Fi 7 cipher, and the apply logs why.
	EXPECT_EQ(get("wl1.1_crypto"), "aes+gcmp256");
	EXPECT_NE(console().find("WiFi7 RE not need change"), std::string::npos);
	// The same members under a new version must request no service, yet cfg_ver still advances to
	// 102.
	cfg(R"({"cfg_ver":"102",)" + body + "}");
	fs::remove("/tmp/.rc/journal");
	cm_applyCfgAction(1);
	EXPECT_EQ(rc(), std::vector<std::string>{});
	EXPECT_EQ(get("cfg_ver"), "102");
}

// A value too long for the backhaul's buffers is refused whole, not cut.
TEST_F(Dwb, OversizedMasterValueIsRefused)
{
	radios(3);
	set_all({{"dwb_band", "1"}, {"wl1.1_ssid", "old"}, {"dwb_wlc1_ssid", "old"}});
	// 600 characters is more than the backhaul accepts, while 511 must fit. The oversized SSID is
	// dropped from both the BSS and the profile copy, and the pass phrase in the same
	// configuration is still applied.
	const std::string big(600, 'S');
	const std::string ok(511, 'k');
	cfg(R"({"cfg_ver":"101","dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
		"wl1.1_ssid":")" + big + R"(","wl1.1_wpa_psk":")" + ok + R"("})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wl1.1_ssid"), "old");
	EXPECT_EQ(get("dwb_wlc1_ssid"), "old");
	EXPECT_EQ(get("wl1.1_wpa_psk"), ok);
	// A master radio number that names no interface of ours takes nothing.
	cfg(R"({"cfg_ver":"102","dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1234567890",
		"wl1.1234567890_ssid":"far"})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("dwb_wlc1_ssid"), "old");
	// Nor does a radio count below which no radio number exists.
	cfg(R"({"cfg_ver":"103","dwb_mode":"1","cap_band_count":"-9223372036854775808","dwb_rule":"0",
		"cap_max_guest_index":"1","wl9223372036854775807.1_ssid":"far"})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("dwb_wlc1_ssid"), "old");
	EXPECT_EQ(get("cfg_ver"), "103");
}

// The backhaul apply's lines go by cfg_dbg under the routine's own name;
// dwb_dbg switches the "Need to do setting" line.
TEST_F(Dwb, BackhaulLinesFollowTheirSwitches)
{
	struct Case {
		const char *cfgDbg, *dwbDbg;
		bool applyLine, needLine;
	} cases[] = {
		{"1", "0", true, false},
		{"0", "1", false, true},
	};
	// The routine name, any line number, then the key with its old and new values.
	const std::regex applyLine(R"(\[Set_transDedicated_Wifi_Backhaul_Parameter\(\d+\)\]:DWB: change the value of )"
				   R"(wl1\.1_ssid \(old->mesh\))");
	for (const Case &c : cases) {
		SetUp();
		radios(3);
		// cfg_dbg and dwb_dbg override the 1s set by SetUp; the other case's state was cleared by
		// the SetUp just above.
		set_all({{"cfg_dbg", c.cfgDbg}, {"dwb_dbg", c.dwbDbg}, {"dwb_band", "1"}, {"wl1.1_ssid", "old"}});
		cfg(R"({"cfg_ver":"101","dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
			"wl1.1_ssid":"mesh"})");
		cm_applyCfgAction(1);
		EXPECT_EQ(get("wl1.1_ssid"), "mesh");
		const std::string con = console();
		EXPECT_EQ(std::regex_search(con, applyLine), c.applyLine) << c.cfgDbg << c.dwbDbg << "\n" << con;
		EXPECT_EQ(con.find("Need to do setting WiFi backhaul parameter? 1") != std::string::npos, c.needLine)
			<< c.cfgDbg << c.dwbDbg << "\n" << con;
	}
}

TEST_F(Dwb, SecretsStayOutOfBackhaulLogs)
{
	radios(3);
	// dwb_syslog is on so the lines also reach the syslog file read below. The old pass phrase
	// sits in all three places the apply reads or clears.
	set_all({{"dwb_band", "1"}, {"dwb_syslog", "1"}, {"wsbh_wpa_psk", "OldSecret9"},
		 {"dwb_wlc1_wpa_psk", "OldSecret9"}, {"wl1.1_wpa_psk", "OldSecret9"}});
	cfg(R"({"cfg_ver":"101","dwb_mode":"1","cap_band_count":"2","cap_max_guest_index":"1",
		"wl1.1_wpa_psk":"NewSecret7","wl1.1_key1":"WepKey1234"})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wlc1_wpa_psk"), "NewSecret7");
	EXPECT_EQ(get("wl1.1_key1"), "WepKey1234");
	const std::string logs = console() + read_file("/tmp/syslog/confluo.log");
	// The change line names the key but carries no value.
	EXPECT_NE(logs.find("DWB: change the value of wl1.1_wpa_psk"), std::string::npos) << logs;
	for (const char *secret : {"OldSecret9", "NewSecret7", "WepKey1234"})
		EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
	// And off again: the clearing lines show no secret either.
	cfg(R"({"cfg_ver":"102","dwb_mode":"0","cap_band_count":"2","cap_max_guest_index":"1"})");
	cm_applyCfgAction(1);
	EXPECT_EQ(get("wsbh_wpa_psk"), "(unset)");
	const std::string after = console() + read_file("/tmp/syslog/confluo.log");
	EXPECT_NE(after.find("Clear backup value of wsbh_wpa_psk"), std::string::npos);
	EXPECT_EQ(after.find("NewSecret7"), std::string::npos);
}

TEST_F(Dwb, LocationCodeThroughTheApply)
{
	// A table whose first entry has null text members; the "unreadable list" case installs it.
	static const tcode_location_s broken[] = {{101, nullptr, nullptr, {}}, {0, nullptr, nullptr, {}}};
	// list is nullptr to keep the default table, the marker value 1 to set the global to null, or
	// a table to install.
	struct Case {
		const char *what;
		const char *rcSupport;
		const char *model;
		Settings before;
		const char *code; // nullptr: no member
		const tcode_location_s *list;
		const char *wantCfg, *wantLoc;
		std::vector<std::string> services;
		const char *log;
	} cases[] = {
		{"allowed code", "mssid loclist", "101", {{"location_code", "XX"}}, "US", nullptr, "US", "US",
		 {"notify_rc reboot"}, "location_change = 2"},
		{"allowed on every board", "loclist", "555", {{"location_code", "XX"}}, "AA", nullptr, "AA", "AA",
		 {"notify_rc reboot"}, "location_change = 2"},
		{"code not allowed on this board", "loclist", "101", {{"location_code", "XX"}}, "EU", nullptr,
		 "EU", "XX", {}, "EU is not allowed on this board"},
		{"allowed and already the node's own", "loclist", "102", {{"location_code", "EU"}}, "EU",
		 nullptr, "EU", "EU", {}, "location_change = 1"},
		{"same code again", "loclist", "101", {{"cfg_location_code", "US"}, {"location_code", "XX"}},
		 "US", nullptr, "US", "XX", {}, "location_change = 0"},
		{"no loclist", "mssid", "101", {{"location_code", "XX"}}, "US", nullptr, "(unset)", "XX", {},
		 nullptr},
		{"no code in the configuration", "loclist", "101", {{"location_code", "XX"}}, nullptr, nullptr,
		 "(unset)", "XX", {}, "location_change = 0"},
		{"board without a list", "loclist", "101", {{"location_code", "XX"}}, "US",
		 reinterpret_cast<const tcode_location_s *>(1), "US", "XX", {}, "no location code list"},
		{"unreadable list", "loclist", "101", {{"location_code", "XX"}}, "US", broken, "US", "XX", {},
		 "location code list unreadable"},
		{"code too long for the board's table", "loclist", "101", {{"location_code", "XX"}},
		 "USUSUSUS", nullptr, "(unset)", "XX", {}, "refuse cfg_location_code"},
	};
	for (const Case &c : cases) {
		SetUp();
		radios(2);
		set_all({{"rc_support", c.rcSupport}, {"model_id", c.model}});
		set_all(c.before);
		// Pointer value 1 is only a marker here; it is never read through.
		if (c.list == reinterpret_cast<const tcode_location_s *>(1))
			tcode_location_list = nullptr;
		else if (c.list)
			tcode_location_list = c.list;
		std::string text = R"({"cfg_ver":"101")";
		// Without a code the configuration carries only the version.
		if (c.code)
			text += std::string(R"(,"cfg_location_code":")") + c.code + "\"";
		cfg(text + "}");
		fs::remove("/tmp/.rc/journal");
		cm_applyCfgAction(1);
		EXPECT_EQ(get("cfg_location_code"), c.wantCfg) << c.what;
		EXPECT_EQ(get("location_code"), c.wantLoc) << c.what;
		EXPECT_EQ(rc(), c.services) << c.what;
		// A case with no log line expects no "Location Code" line at all, as when rc_support lacks
		// loclist.
		if (c.log)
			EXPECT_NE(console().find(c.log), std::string::npos) << c.what << ": " << console();
		else
			EXPECT_EQ(console().find("Location Code"), std::string::npos) << c.what;
	}
}

TEST_F(Dwb, LocationCodeLeavesTheResultAloneWithoutACode)
{
	// The code arrives as a number, not a string, so nothing is stored and change keeps its 5.
	json_object *o = json_tokener_parse(R"({"cfg_location_code":7})");
	int change = 5;
	cm_Set_location_code(o, &change);
	EXPECT_EQ(change, 5);
	EXPECT_EQ(get("cfg_location_code"), "(unset)");
	json_object_put(o);
	EXPECT_EQ(cm_getMappedLocationCode("US"), "US");
}

} // namespace
