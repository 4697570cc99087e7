// The SDN module against the node's own settings store, platform fixture
// (/tmp/.sdn/rules.json), capability files and allocation file: runs inside
// the namespace runner, where /tmp and /jffs belong to the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cm_files.h"
#include "cm_holders.h"
#include "cm_sdn.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Exercises the SDN module's profile readers, capability readers, interface-allocation file and
// profile application against real stores. Each test writes the platform fixture (rules), per-node
// capability files (cap) or settings, then calls the module and compares the text it returns. The
// Sdn fixture's SetUp wipes the settings stores, fixture, console log, capability files and
// allocation copies, then sets this node's MAC and three radio units, so no test sees another's
// files. Tests that need the temporary allocation copy switch the file selector to 0 first; the
// default of 1 reads the persistent copy. OWN is this node's MAC; PEER and THIRD are other nodes.
const char *const OWN = "02:4E:00:00:00:01";
const char *const PEER = "02:4E:00:00:00:02";
const char *const THIRD = "02:4E:00:00:00:03";

// Absent keys read as "(unset)", so a missing setting and an empty one compare unequal in
// EXPECT_EQ.
std::string nv(const char *key)
{
	const char *v = nvram_get(key);
	return v ? v : "(unset)";
}

// Maps a null result to "(null)" so returned C strings, nullptr included, compare as std::string;
// an empty result stays "" and so differs from null.
std::string str(const char *s)
{
	return s ? s : "(null)";
}

// Creates the parent folders, then writes in place with a plain stream; unlike own, the file keeps
// whatever owner and mode the test process gives it, which FilesOfOtherUsersAreNotRead then
// changes.
void write(const std::string &path, const std::string &text)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << text;
}

// A file the way the agent places its own (cm_writeFileAtomic).
void own(const char *path, const std::string &text)
{
	// ASSERT_TRUE here ends only this helper on failure; the calling test goes on and fails at its
	// next check.
	ASSERT_TRUE(cm_writeFileAtomic(path, text, 0644)) << path;
}

void rules(const std::string &json)
{
	// Each call replaces the whole fixture, so a later rules() in a test drops everything the
	// earlier one set.
	write(SDN_FIXTURE_FILE, json);
}

void cap(const char *dir, const char *mac, const std::string &json)
{
	// The MAC is used verbatim in the file name, so upper and lower case give different files.
	write(std::string(dir) + "/" + mac + ".cap", json);
}

std::string dump(json_object *o)
{
	// The plain form has no spaces, which is why the expected JSON below is written compact; a
	// null object dumps as "(null)".
	return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(null)";
}

// A node with three radios: 2.4 GHz (unit 0), 5 GHz (unit 1), 6 GHz (2).
const char *const kBands3 = R"("wifi_bands": [
  {"band": 1, "vifs": [{"type": 1, "prefix": "wl0.1"}, {"type": 1, "prefix": "wl0.2"},
                       {"type": 1, "prefix": "wl0.3"}, {"type": 2, "prefix": "wl0.4"}]},
  {"band": 6, "vifs": [{"type": 1, "prefix": "wl1.1"}, {"type": 1, "prefix": "wl1.2"},
                       {"type": 1, "prefix": "wl1.3"}]},
  {"band": 8, "vifs": [{"type": 1, "prefix": "wl2.1"}, {"type": 1, "prefix": "wl2.2"}]}])";

// lan3 carries the label "2" and a nonzero ext_port_id; the WAN capability built from wan_ports
// leaves out ext_port_id (PortCapabilities).
const char *const kPorts = R"("lan_ports": [
  {"index": 1, "ifname": "eth1", "phy_port_id": 1, "ext_port_id": 0, "label_name": "L1", "max_rate": 1000},
  {"index": 2, "ifname": "eth2", "phy_port_id": 2, "ext_port_id": 0, "label_name": "L2", "max_rate": 1000},
  {"index": 3, "ifname": "eth3", "phy_port_id": 3, "ext_port_id": 7, "label_name": "2", "max_rate": 2500}],
 "wan_ports": [
  {"index": 0, "ifname": "eth0", "phy_port_id": 0, "ext_port_id": 0, "label_name": "WAN", "max_rate": 2500}])";

// Every test derives from this fixture; it keeps no members, and all state lives in the files and
// settings SetUp resets.
class Sdn : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Removing /jffs/.sys also drops the persistent capability files under /jffs/.sys/confluo;
		// APG_IFNAMES_USED_TMP is listed so that a FIFO left by AFifoInPlaceOfAFileHoldsNoReader
		// goes too.
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/.sdn", "/tmp/console", "/jffs/.sys",
				      APG_IFNAMES_USED_TMP})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		// Capability files of nodes lie directly in /tmp as <MAC>.cap, so they are found by
		// extension rather than by name.
		for (auto &e : fs::directory_iterator("/tmp"))
			if (e.path().extension() == ".cap")
				fs::remove_all(e.path());
		// Selector 1 is the default for every test; tests that need the temporary allocation copy
		// set 0 themselves.
		sdn_set_ifnames_file_selector(1);
		// This node's MAC: readers given OWN compare against it, and sync_apgx_to_wlunit fails
		// without it (ApplicationRunMode).
		nvram_set("lan_hwaddr", OWN);
		// sw_mode 1 lets the application run; ApplicationRunMode covers the other modes.
		nvram_set("sw_mode", "1");
		// Three radio units with an nband value for each; IsWlIf changes these to see which names
		// count as wireless.
		nvram_set("wl_ifnames", "eth4 eth5 eth6");
		nvram_set("wl0_nband", "2");
		nvram_set("wl1_nband", "1");
		nvram_set("wl2_nband", "4");
	}
};

/* ---- Profiles and node lists ---- */

const std::string kProfile = R"({"idx": 1, "enabled": 1, "ssid": "office", "closed": 1,
  "bands": [{"band": 1, "auth_mode": "psk2", "crypto": "aes", "wpa_psk": "secret-1", "radius_idx": 0},
            {"band": 6, "auth_mode": "wpa2", "crypto": "tkip+aes", "wpa_psk": "", "radius_idx": 7}],
  "bw_enabled": 1, "bw_ul": 4000000000, "bw_dl": 2048, "timesched": 1,
  "sched": ["W03E1000", "W04E2100"], "expiretime": "1700000000", "ap_isolate": 1,
  "macmode": "deny", "maclist": ["AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"], "iot_max_cmpt": 9,
  "11be": 1, "vid": 52, "sdn_idx": 4})";

// RADIUS profile 7, which kProfile's 6 GHz entry names: its four servers, in order, feed radius_*,
// radius_acct_*, radius2_* and radius2_acct_*, as the rows of ApgValueOfEveryField show.
const std::string kRadius = R"("radius": [{"idx": 7, "servers": [
  {"addr": "10.0.0.1", "port": 1812, "key": "k-auth"}, {"addr": "10.0.0.2", "port": 1813, "key": "k-acct"},
  {"addr": "10.0.0.3", "port": 1912, "key": "k-auth2"}, {"addr": "10.0.0.4", "port": 1913, "key": "k-acct2"}]}])";

// The record is zeroed before every fetch so that a reused record (as in
// MacmodeAllowWithoutItemsIsDisabled) keeps nothing from the previous profile; the result is
// get_apg_rule_by_idx's, non-null on success.
sdn_profile_record *fetch_apg(int idx, sdn_profile_record *r)
{
	std::memset(r, 0, sizeof(*r));
	return get_apg_rule_by_idx(idx, r);
}

TEST_F(Sdn, ApgValueOfEveryField)
{
	// mlo_macs maps the profile's second list MAC to two more MACs, which maclist_x appends right
	// after it.
	rules(R"({"apg": [)" + kProfile + "], " + kRadius +
	      R"(, "mlo_macs": {"AA:BB:CC:DD:EE:02": "<AA:BB:CC:DD:EE:12<AA:BB:CC:DD:EE:22"}})");
	auto r = std::make_unique<sdn_profile_record>();
	ASSERT_TRUE(fetch_apg(1, r.get()));
	// band is the bit asked for: 0 reads profile-level fields, 1 matches the entry whose band is
	// 1, and 2 or 4 both match the entry whose band is 6, since 6 holds both bits; 8 matches no
	// entry.
	struct Row {
		const char *name;
		int band;
		const char *want; // nullptr: no value
	} rows[] = {
		{"ssid", 0, "office"},
		{"auth_mode_x", 1, "psk2"},
		{"crypto", 2, "tkip+aes"},
		{"wpa_psk", 1, "secret-1"},
		{"radius_ipaddr", 2, "10.0.0.1"},
		{"radius_key", 4, "k-auth"},
		{"radius_port", 2, "1812"},
		{"radius_acct_ipaddr", 2, "10.0.0.2"},
		{"radius_acct_key", 2, "k-acct"},
		{"radius_acct_port", 2, "1813"},
		{"radius2_ipaddr", 2, "10.0.0.3"},
		{"radius2_key", 2, "k-auth2"},
		{"radius2_port", 2, "1912"},
		{"radius2_acct_ipaddr", 2, "10.0.0.4"},
		{"radius2_acct_key", 2, "k-acct2"},
		{"radius2_acct_port", 2, "1913"},
		{"bw_dl", 0, "2048"},
		{"bw_enabled", 0, "1"},
		{"bw_ul", 0, "4000000000"},
		{"ap_isolate", 0, "1"},
		{"closed", 0, "1"},
		{"timesched", 0, "1"},
		{"sched_v2", 0, "<W03E1000<W04E2100"},
		{"expiretime", 0, "1700000000"},
		{"macmode", 0, "deny"},
		{"maclist_x", 0, "<AA:BB:CC:DD:EE:01<AA:BB:CC:DD:EE:02<AA:BB:CC:DD:EE:12<AA:BB:CC:DD:EE:22"},
		{"11be", 0, "1"},
		{"iot_max_cmpt", 0, "9"},
		// Band 0: the band's fields have no value; RADIUS needs a RADIUS profile.
		{"auth_mode_x", 0, nullptr},
		{"crypto", 0, nullptr},
		{"wpa_psk", 0, nullptr},
		{"radius_ipaddr", 0, nullptr},
		{"radius2_acct_port", 0, nullptr},
		{"radius_ipaddr", 1, nullptr}, // band 1 has RADIUS index 0
		{"wpa_psk", 8, nullptr},       // no entry for 6 GHz
		{"no_such_field", 0, nullptr},
	};
	for (const Row &row : rows) {
		// buf is prefilled and never checked; each row is judged only by the text of the returned
		// pointer.
		char buf[256] = "junk";
		// bw_ul's 4000000000 is above the signed 32-bit range and must come back whole.
		const char *got = get_apg_value(r.get(), row.band, row.name, buf, sizeof(buf));
		EXPECT_EQ(str(got), str(row.want)) << row.name << " band " << row.band;
	}
	char buf[16];
	// A null record, an empty field name or a zero-size buffer each yield nullptr.
	EXPECT_EQ(get_apg_value(nullptr, 0, "ssid", buf, 16), nullptr);
	EXPECT_EQ(get_apg_value(r.get(), 0, "", buf, 16), nullptr);
	EXPECT_EQ(get_apg_value(r.get(), 0, "ssid", buf, 0), nullptr);
}

TEST_F(Sdn, MacmodeAllowWithoutItemsIsDisabled)
{
	rules(R"({"apg": [{"idx": 1, "macmode": "allow"}, {"idx": 2, "macmode": "allow", "maclist": ["AA:BB:CC:DD:EE:01"]},
	                  {"idx": 3, "sched": []}]})");
	auto r = std::make_unique<sdn_profile_record>();
	char buf[64];
	ASSERT_TRUE(fetch_apg(1, r.get()));
	// An allow list with no items reads as disabled, with an empty maclist_x, while an empty
	// schedule array reads as "" rather than as no value.
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "macmode", buf, 64)), "disabled");
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "maclist_x", buf, 64)), "");
	ASSERT_TRUE(fetch_apg(2, r.get()));
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "macmode", buf, 64)), "allow");
	ASSERT_TRUE(fetch_apg(3, r.get()));
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "sched_v2", buf, 64)), "");
}

TEST_F(Sdn, ListFieldsKeepWholeItemsWithinTheBuffer)
{
	rules(R"({"apg": [{"idx": 1, "sched": ["AAAAAAAA", "BBBBBBBB", "CCCCCCCC"]}]})");
	auto r = std::make_unique<sdn_profile_record>();
	ASSERT_TRUE(fetch_apg(1, r.get()));
	char buf[20];
	// Worked case: buf holds 19 characters; "<AAAAAAAA<BBBBBBBB" takes 18 and "<CCCCCCCC" would
	// need 9 more, so the third item is left out whole, not cut.
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "sched_v2", buf, sizeof(buf))), "<AAAAAAAA<BBBBBBBB");
}

TEST_F(Sdn, CountsPastTheArraysAndTextsWithoutEnd)
{
	// A faulty platform: every count past its array, texts filling their
	// fields without a NUL.
	rules(R"({"apg": [{"idx": 1, "band_count": 99, "sched_count": 100000, "maclist_count": 100000,
	                   "dut_count": 1000, "ssid": ")" + std::string(90, 's') + R"(",
	                   "macmode": ")" + std::string(60, 'm') + R"(", "enabled": 1,
	                   "bands": [{"band": 1, "auth_mode": ")" + std::string(50, 'a') + R"("}],
	                   "duts": [{"mac": ")" + std::string(40, 'x') + R"(", "band": 1}],
	                   "vid": 5, "sdn_idx": 1}],
	      "mtlan": [{"vid": 5, "sdn_idx": 1, "apg_idx": 1, "type": "IOT"}]})");
	nvram_set("apg1_enable", "1");
	auto r = std::make_unique<sdn_profile_record>();
	ASSERT_TRUE(fetch_apg(1, r.get()));
	char buf[2048];
	// Texts come back cut to the record's field lengths (68, 33 and 36 characters here) though the
	// fixture gave 90, 50 and 60 with no NUL inside the field.
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "ssid", buf, sizeof(buf))), std::string(68, 's'));
	EXPECT_EQ(str(get_apg_value(r.get(), 1, "auth_mode_x", buf, sizeof(buf))), std::string(33, 'a'));
	EXPECT_EQ(str(get_apg_value(r.get(), 0, "macmode", buf, sizeof(buf))), std::string(36, 'm'));
	const char *sched = get_apg_value(r.get(), 0, "sched_v2", buf, sizeof(buf));
	ASSERT_TRUE(sched);
	EXPECT_EQ(std::string(sched), std::string(64, '<').substr(0, 63)) << "64 empty items, trailing '<' cut";
	ASSERT_TRUE(get_apg_value(r.get(), 0, "maclist_x", buf, sizeof(buf)));
	// A maclist count of 100000 still yields at most 127 characters.
	EXPECT_LE(std::strlen(buf), 127u);
	// The dut's 40-character MAC matches no node, so OWN counts on no band and no guest band, and
	// _sync_apgx_to_wlunit(0, nullptr) still returns 0.
	EXPECT_EQ(num_of_wifi_band(OWN, 1), 0);
	EXPECT_EQ(get_wifi_band_for_wgn(OWN), 0);
	EXPECT_EQ(_sync_apgx_to_wlunit(0, nullptr), 0);
}

TEST_F(Sdn, DutListParse)
{
	std::string many;
	for (int i = 0; i < 25; ++i)
		many += "<02:4E:00:00:01:" + std::to_string(10 + i) + ">1>L1";
	nvram_set("apg2_dut_list", many.c_str());
	// Entries read "<MAC>band>lanport"; the reader fills at most 19 entries, so of 25 written the
	// count stops at 19 and the last one kept is i = 18, whose MAC ends in 10 + 18 = 28.
	std::vector<dut_list_entry> e(19);
	int count = -1;
	ASSERT_EQ(get_apg_dut_list_info(e.data(), &count, 2), e.data());
	EXPECT_EQ(count, 19);
	EXPECT_STREQ(e[18].mac, "02:4E:00:00:01:28");

	// The first "<MAC" has no band and is skipped; OWN gets band 3 and an empty lanport, PEER band
	// 5 and lanport "L1,2".
	nvram_set("apg3_dut_list", "<02:4E:00:00:00:09<02:4E:00:00:00:01>3<02:4E:00:00:00:02>5>L1,2");
	std::vector<dut_list_entry> f(19);
	ASSERT_TRUE(get_apg_dut_list_info(f.data(), &count, 3));
	ASSERT_EQ(count, 2) << "a MAC alone is passed over";
	EXPECT_STREQ(f[0].mac, OWN);
	EXPECT_EQ(f[0].band, 3);
	EXPECT_STREQ(f[0].lanport, "");
	// get_apg_wifiband and get_apg_lanport look one MAC up in the same list, giving -1 and nullptr
	// for a MAC it lacks.
	EXPECT_EQ(get_apg_wifiband(PEER, 3), 5);
	EXPECT_EQ(get_apg_wifiband(THIRD, 3), -1);
	EXPECT_EQ(str(get_apg_lanport(PEER, 3)), "L1,2");
	EXPECT_EQ(get_apg_lanport(THIRD, 3), nullptr);
	// A null entry array returns nullptr and still sets the count to 0.
	EXPECT_EQ(get_apg_dut_list_info(nullptr, &count, 3), nullptr);
	EXPECT_EQ(count, 0);

	// Over-long fields are cut to their entry's fields.
	nvram_set("apg4_dut_list", ("<" + std::string(30, 'm') + ">7>" + std::string(50, 'p')).c_str());
	std::vector<dut_list_entry> g(19);
	ASSERT_TRUE(get_apg_dut_list_info(g.data(), &count, 4));
	// The 30-character MAC keeps 17 characters and the 50-character lanport 31.
	EXPECT_EQ(std::string(g[0].mac), std::string(17, 'm'));
	EXPECT_EQ(std::string(g[0].lanport), std::string(31, 'p'));
}

TEST_F(Sdn, VlanIdsOfProfiles)
{
	const sdn_vid_pair pairs[] = {{1, 10}, {2, 20}, {2, 30}};
	// get_vlanid_by_idx returns the first pair with the index (20, not 30), and -1 when none has
	// it or the array is null.
	EXPECT_EQ(get_vlanid_by_idx(2, pairs, 3), 20);
	EXPECT_EQ(get_vlanid_by_idx(3, pairs, 3), -1);
	EXPECT_EQ(get_vlanid_by_idx(1, nullptr, 3), -1);
	rules(R"({"mtlan": [{"vid": 1, "type": "MAINFH", "apg_idx": 2}, {"vid": 52, "type": "GUEST", "apg_idx": 2}]})");
	// Profile 2 has two mtlan rows; the GUEST row's vid 52 is returned, not the MAINFH row's vid
	// 1.
	EXPECT_EQ(get_vid_from_vlan_rl(2), 52);
	EXPECT_EQ(get_vid_from_vlan_rl(3), -1);
	// The fixture's fail list names a platform call to fail; with INIT_MTLAN failing the lookup
	// gives -1 though the row exists.
	rules(R"({"mtlan": [{"vid": 52, "apg_idx": 2}], "fail": ["INIT_MTLAN"]})");
	EXPECT_EQ(get_vid_from_vlan_rl(2), -1);
}

TEST_F(Sdn, NumOfWifiBandCountsAProfileOnce)
{
	rules(R"({"apg": [{"idx": 1, "duts": [{"mac": "02:4E:00:00:00:01", "band": 3}, {"mac": "02:4E:00:00:00:01", "band": 1}]},
	                  {"idx": 2, "duts": [{"mac": "02:4E:00:00:00:01", "band": 2}]},
	                  {"idx": 3, "duts": [{"mac": "02:4E:00:00:00:01", "band": 1}]}],
	          "mtlan": [{"apg_idx": 1}, {"apg_idx": 2}, {"apg_idx": 3}]})");
	nvram_set("apg1_enable", "1");
	nvram_set("apg2_enable", "1");
	nvram_set("apg3_enable", "1");
	nvram_set("apg3_disabled", "1");
	// The band asked must be held whole by a dut's band. For band 1, profile 1 counts once despite
	// its two OWN rows and profile 3 is left out by apg3_disabled; band 2 takes profiles 1 (band
	// 3) and 2; band 3 takes only profile 1, since profile 2's band 2 lacks bit 1.
	EXPECT_EQ(num_of_wifi_band(OWN, 1), 1);
	EXPECT_EQ(num_of_wifi_band(OWN, 2), 2);
	EXPECT_EQ(num_of_wifi_band(OWN, 3), 1);
	// An empty MAC counts nothing.
	EXPECT_EQ(num_of_wifi_band("", 1), 0);
}

TEST_F(Sdn, IndexesByRole)
{
	rules(R"({"apm": [{"idx": 1, "type": "MAINFH", "mlo": 1}, {"idx": 2, "type": "MAINBH"},
	                  {"idx": 3, "type": "MAINFH", "skip": 1}, {"idx": 4, "type": "MAINFH", "enabled": 0}],
	          "apg": [{"idx": 2, "mlo": 1}, {"idx": 5}]})");
	char apm[64], apg[64];
	// Role 7 lists every APM and APG profile except the skipped and the disabled APM ones; role 14
	// keeps only those with mlo set.
	ASSERT_EQ(get_apm_apg_indexs_by_role(OWN, 7, apm, 64, apg, 64), 0);
	EXPECT_STREQ(apm, "1 2");
	EXPECT_STREQ(apg, "2 5");
	ASSERT_EQ(get_apm_apg_indexs_by_role(OWN, 14, apm, 64, apg, 64), 0);
	EXPECT_STREQ(apm, "1");
	EXPECT_STREQ(apg, "2");
	// Another node must announce MLO on backhaul and fronthaul.
	ASSERT_EQ(get_apm_apg_indexs_by_role(PEER, 14, apm, 64, apg, 64), 0);
	EXPECT_STREQ(apm, "");
	// With this value in the peer's capability file, the peer's APG list gets profile 2.
	cap("/tmp", PEER, R"({"4": 2097152})");
	ASSERT_EQ(get_apm_apg_indexs_by_role(PEER, 14, apm, 64, apg, 64), 0);
	EXPECT_STREQ(apg, "2");
	// An empty MAC fails; the APM buffer may be null with size 0, but a null or zero-size APG
	// buffer fails.
	EXPECT_EQ(get_apm_apg_indexs_by_role("", 7, apm, 64, apg, 64), -1);
	EXPECT_EQ(get_apm_apg_indexs_by_role(OWN, 7, nullptr, 0, apg, 64), 0);
	EXPECT_EQ(get_apm_apg_indexs_by_role(OWN, 7, nullptr, 0, nullptr, 64), -1);
	EXPECT_EQ(get_apm_apg_indexs_by_role(OWN, 7, nullptr, 0, apg, 0), -1);
}

/* ---- Capability objects and readers ---- */

TEST_F(Sdn, WifiBandCapability)
{
	rules(R"({"wifi_bands": [{"band": 1, "vifs": [{"type": 1, "prefix": "wl0.1"}, {"type": 2, "prefix": "wl0.2"}]},
	                         {"band": 6, "vifs": []},
	                         {"band": 8, "vifs": [{"type": 1, "prefix": "wl2.1"}]}]})");
	JsonPtr obj(json_object_new_object());
	ASSERT_EQ(gen_wifi_band_cap(obj.get()), obj.get());
	// The second band, with no virtual interfaces, is left out, yet the third keeps the key band3
	// from its position; every value is written as a string.
	EXPECT_EQ(dump(obj.get()),
		  R"({"wifi_band":{"band1":{"band":"1","count":"2","vif":{"wl0.1":{"type":"1","prefix":"wl0.1"},)"
		  R"("wl0.2":{"type":"2","prefix":"wl0.2"}}},"band3":{"band":"8","count":"1","vif":{"wl2.1":{"type":"1","prefix":"wl2.1"}}}}})");
	// A null target returns nullptr; a fixture without wifi_bands returns nullptr and adds
	// nothing.
	EXPECT_EQ(gen_wifi_band_cap(nullptr), nullptr);
	rules("{}");
	JsonPtr none(json_object_new_object());
	EXPECT_EQ(gen_wifi_band_cap(none.get()), nullptr);
	EXPECT_EQ(dump(none.get()), "{}") << "nothing added";
	// More virtual interfaces than a band holds.
	rules(R"({"wifi_bands": [{"band": 1, "count": 5000, "vifs": [{"type": 1, "prefix": "wl0.1"}]}]})");
	JsonPtr big(json_object_new_object());
	ASSERT_TRUE(gen_wifi_band_cap(big.get()));
	// A count of 5000 is written as 32.
	EXPECT_EQ(dump(json_object_object_get(json_object_object_get(json_object_object_get(big.get(), "wifi_band"), "band1"), "count")),
		  R"("32")");
}

TEST_F(Sdn, PortCapabilities)
{
	rules("{" + std::string(kPorts) + "}");
	JsonPtr lan(json_object_new_object()), wan(json_object_new_object());
	ASSERT_TRUE(gen_lan_port_cap(lan.get()));
	// Each port becomes lanN, named by its index, with every number written as a string.
	EXPECT_EQ(dump(json_object_object_get(lan.get(), "lan_port")),
		  R"({"lan1":{"index":"1","ifname":"eth1","phy_port_id":"1","ext_port_id":"0","label_name":"L1","max_rate":"1000"},)"
		  R"("lan2":{"index":"2","ifname":"eth2","phy_port_id":"2","ext_port_id":"0","label_name":"L2","max_rate":"1000"},)"
		  R"("lan3":{"index":"3","ifname":"eth3","phy_port_id":"3","ext_port_id":"7","label_name":"2","max_rate":"2500"}})");
	ASSERT_TRUE(gen_wan_port_cap(wan.get()));
	EXPECT_EQ(dump(wan.get()),
		  R"({"wan_port":{"wan0":{"index":"0","ifname":"eth0","phy_port_id":"0","label_name":"WAN","max_rate":"2500"}}})");
	// When the platform's port call fails, nothing is added and nullptr is returned.
	rules(R"({"fail": ["get_eth_port_cap"]})");
	JsonPtr none(json_object_new_object());
	EXPECT_EQ(gen_lan_port_cap(none.get()), nullptr);
	EXPECT_EQ(dump(none.get()), "{}");
}

// Another node's capability as its file holds it: member 26 is the Wi-Fi band capability in the
// form gen_wifi_band_cap writes and 27 the LAN ports; the remaining members are read by the
// feature and count readers below. eth-c lacks a type, eth-d a prefix, and the LAN labels differ
// only in case or in a prefix.
const char *const kPeerCap = R"({"4": 11567104, "35": 8, "36": "1 3", "40": 6, "6": 1, "7": 4, "8": 3,
 "26": {"wifi_band": {"band1": {"band": "6", "count": "3", "vif": {
            "eth-a": {"type": "1", "prefix": "wl1.1"}, "eth-b": {"type": "0", "prefix": "wl1.2"},
            "eth-c": {"prefix": "wl1.3"}, "eth-d": {"type": "1"}}},
        "band2": {"band": "1", "count": "2", "vif": {"wl0.1": {"type": "1", "prefix": "wl0.1"},
                                                     "wl0.2": {"type": "4", "prefix": "wl0.2"}}}}},
 "27": {"lan_port": {"lan1": {"index": "1", "ifname": "eth1", "label_name": "L2"},
                     "lan2": {"index": "2", "ifname": "eth2", "label_name": "l2"},
                     "lan3": {"index": "3", "ifname": "eth3", "label_name": "2"},
                     "lan4": {"index": "4", "ifname": "eth4", "label_name": "LAN2"},
                     "lan5": {"index": "5", "ifname": "eth5", "label_name": "WAN"}}}})";

TEST_F(Sdn, WifiCapabilityReaders)
{
	cap("/tmp", PEER, kPeerCap);
	char out[256];
	// Band mask 2 takes the first band whose bits contain it (6).
	EXPECT_EQ(str(get_wificap_ifnames(PEER, 2, 0, out, 256, 0)), "eth-a eth-b eth-d");
	// Type filter 0 lists every member with a type (eth-c has none); 1 keeps the type 1 members; a
	// last argument of 1 gives prefixes instead, and eth-d has none.
	EXPECT_EQ(str(get_wificap_ifnames(PEER, 2, 1, out, 256, 0)), "eth-a eth-d");
	EXPECT_EQ(str(get_wificap_ifnames(PEER, 2, 1, out, 256, 1)), "wl1.1");
	// Band 8 matches no band entry.
	EXPECT_EQ(get_wificap_ifnames(PEER, 8, 1, out, 256, 0), nullptr);
	EXPECT_EQ(get_wificap_ifnames(PEER, 2, 1, out, 5, 0), nullptr) << "no whole word fits";
	// Worked case: "eth-a" needs 6 bytes with its NUL, so size 5 holds nothing and size 7 holds it
	// but not " eth-d" (12 bytes in all).
	EXPECT_EQ(str(get_wificap_ifnames(PEER, 2, 1, out, 7, 0)), "eth-a");
	// The _2 readers use only the persistent copy under /jffs/.sys/confluo.
	EXPECT_EQ(get_wificap_ifnames_2(PEER, 2, 0, out, 256, 0), nullptr) << "no persistent copy";
	cap("/jffs/.sys/confluo", PEER, kPeerCap);
	EXPECT_EQ(str(get_wificap_ifnames_2(PEER, 2, 0, out, 256, 0)), "eth-b") << "type 0 only";
	EXPECT_EQ(str(get_wificap_all_ifnames(PEER, 1, out, 256, 0)), "wl0.1 eth-a eth-d eth-a eth-d");
	// The prefix lookup returns the member's name, eth-b for wl1.2; an unknown prefix gives
	// nullptr.
	EXPECT_EQ(str(get_wificap_ifname_from_wlprefix(PEER, "wl1.2", out, 256)), "eth-b");
	EXPECT_EQ(get_wificap_ifname_from_wlprefix(PEER, "wl9.9", out, 256), nullptr);
	EXPECT_EQ(get_wifi_band_by_ifname(PEER, "wl0.1"), 1);
	EXPECT_EQ(get_wifi_band_by_ifname(PEER, "eth-d"), 2);
	// The type 0 member eth-b gives band 0.
	EXPECT_EQ(get_wifi_band_by_ifname(PEER, "eth-b"), 0);

	JsonPtr c(json_tokener_parse(kPeerCap));
	json_object *c26 = json_object_object_get(c.get(), "26");
	EXPECT_EQ(check_apg_vif_type(c26, 4, 1, 1), 1);
	EXPECT_EQ(check_apg_vif_type(c26, 1, 2, 4), 1);
	EXPECT_EQ(check_apg_vif_type(c26, 1, 2, 1), 0);
	EXPECT_EQ(check_apg_vif_type(c26, 0, 2, 4), 0);
	EXPECT_EQ(get_apg_vif_type(c26, 1, 2), 4);
	EXPECT_EQ(get_apg_vif_type(c26, 1, 0), 0);
	int type = -5;
	// type is overwritten both on success (1) and for the untyped member (0).
	EXPECT_EQ(get_apg_vif_status(c26, 0, 1, &type), 0) << "mask 0: the first band";
	EXPECT_EQ(type, 1);
	EXPECT_EQ(get_apg_vif_status(c26, 2, 3, &type), -1) << "no type";
	EXPECT_EQ(type, 0);
	EXPECT_EQ(get_apg_vif_status(nullptr, 2, 1, &type), -1);
}

TEST_F(Sdn, OwnMacCapabilityIsBuilt)
{
	rules("{" + std::string(kBands3) + ", " + kPorts + R"(, "mlo_band": 3})");
	char out[256];
	// For this node the capability comes from the platform fixture, not a file: type filter 1
	// drops wl0.4, whose type is 2, and mask 4 matches the band 6 entry.
	EXPECT_EQ(str(get_wificap_ifnames(OWN, 1, 1, out, 256, 0)), "wl0.1 wl0.2 wl0.3");
	EXPECT_EQ(str(get_wificap_ifnames(OWN, 4, 1, out, 256, 0)), "wl1.1 wl1.2 wl1.3");
	// Port index 2 maps to eth2; the MLO band is the fixture's mlo_band.
	EXPECT_EQ(str(get_lancap_ifname_from_portindex(OWN, 2, out, 256)), "eth2");
	EXPECT_EQ(get_mlo_band(OWN), 3);
	// Feature readers read the file also for this node.
	EXPECT_EQ(is_sdn_supported(OWN), 0);
	cap("/tmp", OWN, R"({"4": 32768})");
	EXPECT_EQ(is_sdn_supported(OWN), 1);
}

TEST_F(Sdn, FeatureAndCountReaders)
{
	cap("/tmp", PEER, kPeerCap);
	EXPECT_EQ(is_sdn_supported(PEER), 1);
	EXPECT_EQ(is_mlo_supported(PEER), 1);
	EXPECT_EQ(is_mlo_bh_fh_supported(PEER), 1);
	EXPECT_EQ(is_wifi7_supported(PEER), 1);
	// The _2 readers look in the persistent folder, which holds no file for PEER.
	EXPECT_EQ(is_sdn_supported_2(PEER), 0);
	EXPECT_EQ(is_mlo_bh_fh_supported_2(PEER), 0);
	// The MTLAN limit comes from the capability file; a node without one gives -1.
	EXPECT_EQ(get_max_mtlan(PEER), 8);
	EXPECT_EQ(get_max_mtlan(THIRD), -1);
	EXPECT_EQ(get_mlo_band(PEER), 6);
	char out[32];
	// The announced index list is returned as written.
	EXPECT_EQ(str(get_availabel_sdn_idx_cap(PEER, out, 32)), "1 3");
	EXPECT_EQ(get_availabel_sdn_idx_cap(THIRD, out, 32), nullptr);
	// A broken file reads as no file.
	cap("/tmp", THIRD, R"({"4": 32768)");
	EXPECT_EQ(is_sdn_supported(THIRD), 0);
}

TEST_F(Sdn, OnlyAMacNamesACapabilityFile)
{
	// A text that is not a MAC never becomes part of a path.
	write("/jffs/evil.cap", R"({"4": 32768, "35": 5, "36": "1"})");
	write("/tmp/x/evil.cap", R"({"4": 32768})");
	// A relative or an absolute path, a non-hex digit and a three-digit last group are all refused
	// before any path is built, so none of the files written above is reached.
	for (const char *mac : {"../jffs/evil", "x/evil", "/jffs/evil", "02:4E:00:00:00:0G", "02:4E:00:00:00:011"}) {
		char out[32];
		EXPECT_EQ(is_sdn_supported(mac), 0) << mac;
		EXPECT_EQ(get_max_mtlan(mac), -1) << mac;
		EXPECT_EQ(get_availabel_sdn_idx_cap(mac, out, 32), nullptr) << mac;
		EXPECT_EQ(get_wificap_ifnames(mac, 1, 0, out, 32, 0), nullptr) << mac;
	}
	cap("/tmp", "02:4e:00:00:00:0a", R"({"4": 32768})");
	EXPECT_EQ(is_sdn_supported("02:4e:00:00:00:0a"), 1) << "lower case is a MAC too";
}

// Runs call on its own thread; false when it did not come back within 20 s
// (it is then let go by opening the FIFO at fifo for writing; a call held
// by anything else ends the test binary within as long again).
bool returns_despite_fifo(const std::string &fifo, const std::function<void()> &call)
{
	// std::async with launch::async starts its own thread, and the future's destructor waits for
	// that thread, so returning while the call hangs would block here.
	std::future<void> done = std::async(std::launch::async, call);
	if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
		return true;
	// A non-blocking open for writing fails at once when no one has the FIFO open for reading;
	// otherwise it completes the reader's open so the call can go on.
	const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd >= 0)
		close(fd);
	if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
		std::fprintf(stderr, "%s: the call did not come back\n", fifo.c_str());
		// _Exit skips destructors, the future's among them, which would otherwise wait for the
		// stuck call forever.
		std::_Exit(1);
	}
	return false;
}

TEST_F(Sdn, AFifoInPlaceOfAFileHoldsNoReader)
{
	// Files in /tmp come from other programs: a FIFO in place of a
	// capability file or the allocation file reads as no file at once.
	const std::string capfile = std::string("/tmp/") + PEER + ".cap";
	// The FIFO takes the name PEER's capability file would have.
	ASSERT_EQ(mkfifo(capfile.c_str(), 0644), 0);
	EXPECT_TRUE(returns_despite_fifo(capfile, [] { EXPECT_EQ(is_sdn_supported(PEER), 0); }));
	// Selector 0 makes the allocation reader use the temporary copy, where the second FIFO is
	// placed.
	sdn_set_ifnames_file_selector(0);
	ASSERT_EQ(mkfifo(APG_IFNAMES_USED_TMP, 0644), 0);
	EXPECT_TRUE(returns_despite_fifo(APG_IFNAMES_USED_TMP,
					 [] { EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl0.1"), -1); }));
	// The allocation FIFO is left for the next SetUp, which removes APG_IFNAMES_USED_TMP.
	fs::remove(capfile);
}

TEST_F(Sdn, LanPortLabelRule)
{
	JsonPtr c(json_tokener_parse(kPeerCap));
	struct Row {
		const char *label;
		const char *first; // get_lanport_cap_ifname
	} rows[] = {
		{"2", "eth1"}, {"L2", "eth1"}, {"l2", "eth2"}, {"LAN2", "eth4"}, {"WAN", "eth5"}, {"3", nullptr},
		{"AN2", nullptr},
	};
	for (const Row &r : rows) {
		char out[32];
		EXPECT_EQ(str(get_lanport_cap_ifname(c.get(), r.label, out, 32)), str(r.first)) << r.label;
	}
	// PEER's dut entry lists the ports "2,WAN,9"; 9 names no port.
	nvram_set("apg3_dut_list", "<02:4E:00:00:00:02>3>2,WAN,9");
	char out[128];
	// The list's 2 yields eth1 and eth2 here, WAN yields eth5 and 9 nothing.
	EXPECT_EQ(str(match_lanports_from_dutlist(PEER, c.get(), 3, out, 128)), "eth1,eth2,eth5");
	EXPECT_EQ(match_lanports_from_dutlist(THIRD, c.get(), 3, out, 128), nullptr);
	// Worked case: "eth1,eth2" is 9 characters and fits size 10 with its NUL; ",eth5" would need 5
	// more, so it is left out whole.
	EXPECT_EQ(str(match_lanports_from_dutlist(PEER, c.get(), 3, out, 10)), "eth1,eth2");
}

/* ---- Interface-allocation file ---- */

std::string tmpfile_text()
{
	// Whole text of the temporary allocation copy, the file the selector-0 tests write.
	return read_file(APG_IFNAMES_USED_TMP);
}

TEST_F(Sdn, AllocationFileAddAndReplace)
{
	rules("{" + std::string(kBands3) + "}");
	cap("/tmp", PEER, kPeerCap);
	sdn_set_ifnames_file_selector(0);
	// Arguments as used here: action 1 adds, then the node's MAC, vid, SDN index, band bit,
	// prefix, and 0 for the temporary copy. wl_ifname is taken from PEER's capability (wl1.2 is
	// member eth-b), and every value is stored as a string.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 2, "wl1.2", 0), 0);
	EXPECT_EQ(tmpfile_text(),
		  R"({"vif_used":{"02:4E:00:00:00:02":[{"sdn_idx":"3","sdn_vid":"52","sdn_band":[{"band_idx":"2","wl_prefix":"wl1.2","wl_ifname":"eth-b"}]}]}})");
	const std::string first = tmpfile_text();
	// Adding the same band and prefix again leaves the text byte for byte the same.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 2, "wl1.2", 0), 0);
	EXPECT_EQ(tmpfile_text(), first);
	// The same band with a new prefix replaces the old one, so wl1.2 no longer maps to the vid.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 2, "wl1.3", 0), 0);
	EXPECT_NE(tmpfile_text().find(R"("wl_prefix":"wl1.3","wl_ifname":"eth-c")"), std::string::npos);
	EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl1.3"), 52);
	EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl1.2"), -1);
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, "wl0.1", 0), 0);
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 0, 1, 1, "wl0.2", 0), 0);
	char out[64];
	// Entries are listed as vid,sdn_idx in the order they were added; the ifnames reader gives one
	// entry's prefixes across its bands.
	EXPECT_EQ(str(get_used_vid_by_dut_mac(PEER, out, 64)), "52,3 0,1");
	EXPECT_EQ(str(get_ifnames_used_by_sdn_vid(PEER, 52, 3, out, 64)), "wl1.3 wl0.1");
	EXPECT_EQ(str(get_ifname_used_by_band(PEER, 52, 3, 1, out, 64)), "wl0.1");
	EXPECT_EQ(get_ifname_used_by_band(PEER, 52, 3, 8, out, 64), nullptr);
	// Band 1 now holds wl0.1 and wl0.2, two interfaces in two entries.
	EXPECT_EQ(num_of_vif_used(PEER, 1), 2);
	// An unknown action, a missing prefix for an add and an empty MAC each return -1.
	EXPECT_EQ(update_apg_ifnames_used(2, PEER, 52, 3, 1, "wl0.1", 0), -1);
	EXPECT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, nullptr, 0), -1);
	EXPECT_EQ(update_apg_ifnames_used(1, "", 52, 3, 1, "wl0.1", 0), -1);
}

// A local user (nobody) who writes the allocation file or a node's
// capability file in /tmp first, or makes one that others may write,
// chooses nothing: the file is not read. The honest twin: the same text
// written by root is read.
TEST_F(Sdn, FilesOfOtherUsersAreNotRead)
{
	const std::string alloc =
		R"({"vif_used":{"02:4E:00:00:00:02":[{"sdn_idx":"3","sdn_vid":"52","sdn_band":[{"band_idx":"2","wl_prefix":"wl1.2","wl_ifname":"eth-b"}]}]}})";
	const std::string capPath = std::string("/tmp/") + PEER + ".cap";
	struct Way {
		const char *what;
		bool read;
		std::function<void(const std::string &, const std::string &)> put;
	} ways[] = {
		{"root's", true, [](const std::string &p, const std::string &t) { write(p, t); }},
		{"nobody's", false,
		 [](const std::string &p, const std::string &t) {
			 write(p, t);
			 // 65534 is the user the comment above calls nobody.
			 ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
		 }},
		{"root's that anyone may write", false,
		 [](const std::string &p, const std::string &t) {
			 write(p, t);
			 // Mode 0666 lets any user write the file.
			 ASSERT_EQ(chmod(p.c_str(), 0666), 0);
		 }},
	};
	sdn_set_ifnames_file_selector(0);
	char out[256];
	for (const Way &w : ways) {
		fs::remove(APG_IFNAMES_USED_TMP);
		fs::remove(capPath);
		// Both the allocation file and the capability file are placed the same way in each round,
		// and both readers must agree on whether they were read.
		w.put(APG_IFNAMES_USED_TMP, alloc);
		w.put(capPath, kPeerCap);
		EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl1.2"), w.read ? 52 : -1) << w.what;
		const char *ifs = get_wificap_ifnames(PEER, 2, 0, out, 256, 0);
		EXPECT_EQ(ifs != nullptr, w.read) << w.what;
	}
}

TEST_F(Sdn, AllocationFileRemovals)
{
	sdn_set_ifnames_file_selector(0);
	EXPECT_EQ(update_apg_ifnames_used(0, PEER, -1, -1, 0, nullptr, 0), -1);
	EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP)) << "a removal creates nothing";
	// Three entries: vids 10, 20 and 30 with SDN 1, 2 and 3 and prefixes wl0.1 to wl0.3, all on
	// band 1.
	for (int sdn : {1, 2, 3})
		ASSERT_EQ(update_apg_ifnames_used(1, PEER, 10 * sdn, sdn, 1, ("wl0." + std::to_string(sdn)).c_str(), 0), 0);
	// The last band of the second of three entries.
	ASSERT_EQ(update_apg_ifnames_used(0, PEER, 20, 2, 1, "wl0.2", 0), 0);
	char out[64];
	// Removing an entry's only band removes the entry: 20,2 is gone.
	EXPECT_EQ(str(get_used_vid_by_dut_mac(PEER, out, 64)), "10,1 30,3");
	// The same removal again finds nothing and returns -1.
	EXPECT_EQ(update_apg_ifnames_used(0, PEER, 20, 2, 1, "wl0.2", 0), -1);
	// A band whose prefix differs: written unchanged.
	ASSERT_EQ(update_apg_ifnames_used(0, PEER, 10, 1, 1, "wl0.9", 0), 0);
	// Nothing was removed, yet the call returned 0.
	EXPECT_EQ(str(get_used_vid_by_dut_mac(PEER, out, 64)), "10,1 30,3");
	// A profile entry; then the node.
	ASSERT_EQ(update_apg_ifnames_used(0, PEER, 10, 1, 0, nullptr, 0), 0);
	EXPECT_EQ(str(get_used_vid_by_dut_mac(PEER, out, 64)), "30,3");
	EXPECT_EQ(update_apg_ifnames_used(0, PEER, 10, 1, 0, nullptr, 0), -1) << "one entry that is not it";
	ASSERT_EQ(update_apg_ifnames_used(1, OWN, 5, 5, 1, "wl0.1", 0), 0);
	// A vid of -1 removes the node's whole member; OWN's, added just before, stays.
	ASSERT_EQ(update_apg_ifnames_used(0, PEER, -1, 0, 0, nullptr, 0), 0);
	EXPECT_EQ(get_used_vid_by_dut_mac(PEER, out, 64), nullptr);
	EXPECT_EQ(str(get_used_vid_by_dut_mac(OWN, out, 64)), "5,5");
}

TEST_F(Sdn, AllocationFileSelectorAndBadFiles)
{
	// The last argument 1 writes the persistent copy; its folder does not exist after SetUp, so it
	// is created and the creation logged to /tmp/console.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, "wl0.1", 1), 0);
	EXPECT_TRUE(fs::exists(APG_IFNAMES_USED_JFFS));
	EXPECT_NE(read_file("/tmp/console").find("create a folder for confluo (/jffs/.sys/confluo/)"), std::string::npos);
	char out[64];
	EXPECT_EQ(str(get_used_vid_by_dut_mac(PEER, out, 64)), "52,3");
	sdn_set_ifnames_file_selector(0);
	EXPECT_EQ(get_used_vid_by_dut_mac(PEER, out, 64), nullptr) << "the persistent copy is ignored";

	// Not JSON: read as no file; an add starts it anew.
	own(APG_IFNAMES_USED_TMP, "{\"vif_used\": {");
	// A broken file reads as no file: the lookup gives -1 and a removal -1.
	EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl0.1"), -1);
	EXPECT_EQ(update_apg_ifnames_used(0, PEER, -1, -1, 0, nullptr, 0), -1);
	// An add starts the file anew, dropping the broken text.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 7, 1, 1, "wl0.2", 0), 0);
	EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl0.2"), 7);

	// A node member that is not an array is refused.
	own(APG_IFNAMES_USED_TMP, R"({"vif_used":{"02:4E:00:00:00:02":{"x":1}}})");
	// The node's member is an object, so the add refuses instead of replacing it, and the reader
	// finds nothing.
	EXPECT_EQ(update_apg_ifnames_used(1, PEER, 7, 1, 1, "wl0.2", 0), -1);
	EXPECT_EQ(get_used_vid_by_dut_mac(PEER, out, 64), nullptr);

	// A symlink is not followed: neither read through nor written through.
	fs::remove(APG_IFNAMES_USED_TMP);
	// The link target holds an entry the lookup would find if the link were followed.
	write("/tmp/elsewhere.json", R"({"vif_used":{"02:4E:00:00:00:02":[{"sdn_idx":"1","sdn_vid":"9","sdn_band":[{"band_idx":"1","wl_prefix":"wl0.3"}]}]}})");
	fs::create_symlink("/tmp/elsewhere.json", APG_IFNAMES_USED_TMP);
	EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl0.3"), -1);
	// An add replaces the link itself with a new regular file, leaving the target as it was.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 8, 2, 1, "wl0.1", 0), 0);
	EXPECT_FALSE(fs::is_symlink(APG_IFNAMES_USED_TMP));
	EXPECT_NE(read_file("/tmp/elsewhere.json").find("\"9\""), std::string::npos) << "the target is untouched";
	EXPECT_EQ(get_sdn_vid_by_ifname_used(PEER, "wl0.1"), 8);
}

TEST_F(Sdn, FailedWriteIsAFailure)
{
	sdn_set_ifnames_file_selector(0);
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, "wl0.1", 0), 0);
	const std::string good = tmpfile_text();
	// A mount point at the name cannot be replaced, not even by root.
	fs::remove(APG_IFNAMES_USED_TMP);
	// A folder at the file's name with a tmpfs mounted on it: renaming over a mount point fails
	// even for root, so the write must report -1.
	fs::create_directories(APG_IFNAMES_USED_TMP);
	ASSERT_EQ(mount("sdntest", APG_IFNAMES_USED_TMP, "tmpfs", 0, nullptr), 0);
	EXPECT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 2, "wl1.1", 0), -1) << "a mount point stays";
	ASSERT_EQ(umount(APG_IFNAMES_USED_TMP), 0);
	// After unmounting, the folder goes and the saved text is put back before the check for
	// leftovers.
	fs::remove_all(APG_IFNAMES_USED_TMP);
	own(APG_IFNAMES_USED_TMP, good);
	// Every name in /tmp is checked, so a temporary file left by the failed write fails the test.
	for (auto &e : fs::directory_iterator("/tmp"))
		EXPECT_EQ(e.path().string().find("apg_ifnames_used.json.tmp"), std::string::npos) << "no temporary file left";
}

TEST_F(Sdn, AFileLeftWhereTheTemporaryCopyGoesIsNotWrittenThrough)
{
	// A link to another file lies in the copy's folder under a name a
	// temporary file could take (the copy's name, ".tmp" and the agent's
	// process id): the allocation file goes to a new file of its own and
	// is never written through the link.
	for (int persistent : {0, 1}) {
		const std::string path = persistent ? APG_IFNAMES_USED_JFFS : APG_IFNAMES_USED_TMP;
		const std::string victim = fs::path(path).parent_path().string() + "/victim";
		write(victim, "keep");
		// getpid is this process, which here is the agent, since the module runs inside the test
		// binary.
		const std::string left = path + ".tmp" + std::to_string(getpid());
		fs::remove(left);
		// A hard link, so writing through this name would change victim's text.
		fs::create_hard_link(victim, left);
		ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, "wl0.1", persistent), 0) << path;
		EXPECT_EQ(read_file(victim), "keep") << path;
		EXPECT_NE(read_file(path).find("\"wl0.1\""), std::string::npos) << path;
		// A single link shows the allocation file is a new file, not the victim.
		EXPECT_EQ(fs::hard_link_count(path), 1u) << path;
		// The leftover name is removed so the next round and later tests start clean.
		fs::remove(left);
	}
}

// Where the kernel lets users link other users' files
// (fs.protected_hardlinks=0; root makes the links here in their place), a
// user keeps a second name of the temporary copy the agent wrote: the copy
// is still the agent's and the sync merges it, and the second name is
// emptied as the copy leaves the name. Linked back under the free name
// (the user's own name dropped, so that one is left), it brings nothing
// into the persistent copy.
TEST_F(Sdn, ASecondNameOfTheTemporaryCopyBringsNothingBack)
{
	sdn_set_ifnames_file_selector(0);
	const std::string held = "/tmp/held";
	fs::remove_all(held);
	ASSERT_TRUE(fs::create_directory(held));
	// The folder belongs to nobody (65534); root makes the link in it here.
	ASSERT_EQ(chown(held.c_str(), 65534, 65534), 0);
	const std::string second = held + "/second";
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, "wl0.1", 0), 0);
	// second now names the same file as the temporary copy.
	ASSERT_EQ(link(APG_IFNAMES_USED_TMP, second.c_str()), 0);
	// The sync carries the copy's content to the persistent copy, removes the temporary name and
	// leaves second empty.
	EXPECT_EQ(sync_apg_ifnames_to_jffs(), 0);
	EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP));
	EXPECT_NE(read_file(APG_IFNAMES_USED_JFFS).find("wl0.1"), std::string::npos) << "the agent's copy was lost";
	EXPECT_EQ(fs::file_size(second), 0u) << "the user kept the copy whole";
	// The persistent copy is removed so the second sync shows only what the relinked file brings.
	fs::remove(APG_IFNAMES_USED_JFFS);
	// second is linked back under the temporary name, then its own name dropped, so one name is
	// left.
	ASSERT_EQ(link(second.c_str(), APG_IFNAMES_USED_TMP), 0);
	ASSERT_EQ(unlink(second.c_str()), 0);
	// Its result is not checked; only the persistent copy's content counts.
	sync_apg_ifnames_to_jffs();
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS).find("wl0.1"), std::string::npos) << "the copy came back";
	fs::remove_all(held);
	fs::remove(APG_IFNAMES_USED_TMP);
	fs::remove(APG_IFNAMES_USED_JFFS);
}

TEST_F(Sdn, SyncToJffs)
{
	EXPECT_EQ(sync_apg_ifnames_to_jffs(), 0) << "no temporary copy";
	// Without a persistent copy the temporary one is copied byte for byte.
	const std::string first = "{ \"vif_used\": {\"A\": []},\n  \"extra\": \"1\" }\n";
	own(APG_IFNAMES_USED_TMP, first);
	ASSERT_EQ(sync_apg_ifnames_to_jffs(), 0);
	EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP));
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), first);
	own(APG_IFNAMES_USED_TMP, R"({"vif_used":{"B":[]}})");
	ASSERT_EQ(sync_apg_ifnames_to_jffs(), 0);
	// With a persistent copy present the sync merges: vif_used is taken from the temporary copy,
	// other members such as extra stay, and the result is written compact.
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), R"({"vif_used":{"B":[]},"extra":"1"})");
	// An unreadable temporary copy is deleted and changes nothing: the next
	// sync has nothing to do.
	const std::string merged = read_file(APG_IFNAMES_USED_JFFS);
	own(APG_IFNAMES_USED_TMP, "not json");
	EXPECT_EQ(sync_apg_ifnames_to_jffs(), 0);
	EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP));
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), merged);
	EXPECT_EQ(sync_apg_ifnames_to_jffs(), 0);
	// A copy of another user, or one others may write, is never merged: it
	// is removed.
	for (int foreign : {0, 1}) {
		// Written by the agent's own writer, then handed to nobody (65534) or opened to all
		// writers.
		own(APG_IFNAMES_USED_TMP, R"({"vif_used":{"EVIL":[]}})");
		if (foreign)
			ASSERT_EQ(chown(APG_IFNAMES_USED_TMP, 65534, 65534), 0);
		else
			ASSERT_EQ(chmod(APG_IFNAMES_USED_TMP, 0666), 0);
		EXPECT_EQ(sync_apg_ifnames_to_jffs(), 0) << foreign;
		EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP)) << foreign;
		EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), merged) << foreign;
	}
	// A broken persistent copy is replaced by the temporary one.
	own(APG_IFNAMES_USED_TMP, R"({"vif_used":{"C":[]}})");
	write(APG_IFNAMES_USED_JFFS, "{broken");
	ASSERT_EQ(sync_apg_ifnames_to_jffs(), 0);
	// The broken persistent text is replaced by the temporary text as written.
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), R"({"vif_used":{"C":[]}})");
	// A persistent copy that cannot be written keeps the temporary one for
	// a later try, and says so.
	fs::remove(APG_IFNAMES_USED_JFFS);
	fs::create_directories(APG_IFNAMES_USED_JFFS);
	// A tmpfs mounted at the persistent path makes the replacement fail.
	ASSERT_EQ(mount("sdntest", APG_IFNAMES_USED_JFFS, "tmpfs", 0, nullptr), 0);
	own(APG_IFNAMES_USED_TMP, R"({"vif_used":{"D":[]}})");
	EXPECT_EQ(sync_apg_ifnames_to_jffs(), -1);
	// The temporary copy stays, unchanged, for the next try.
	EXPECT_EQ(read_file(APG_IFNAMES_USED_TMP), R"({"vif_used":{"D":[]}})");
	ASSERT_EQ(umount(APG_IFNAMES_USED_JFFS), 0);
	fs::remove_all(APG_IFNAMES_USED_JFFS);
	// Once the mount is gone, the retry carries the kept copy across.
	ASSERT_EQ(sync_apg_ifnames_to_jffs(), 0);
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), R"({"vif_used":{"D":[]}})");
	own(APG_IFNAMES_USED_TMP, "x");
	// Removing the temporary copy returns 0, also when it is already gone.
	EXPECT_EQ(unlink_apg_ifnames_in_tmp(), 0);
	EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP));
	EXPECT_EQ(unlink_apg_ifnames_in_tmp(), 0);
	char name[64];
	sdn_set_ifnames_file_selector(0);
	get_apg_ifnames_used_filename(name, sizeof(name));
	// Under selector 0 the name reported here is the persistent path.
	EXPECT_STREQ(name, APG_IFNAMES_USED_JFFS);
	// The folder check creates the folder under /jffs/.sys but creates nothing under /tmp.
	check_apg_ifnames_used_dir("/jffs/.sys/other");
	EXPECT_TRUE(fs::is_directory("/jffs/.sys/other"));
	check_apg_ifnames_used_dir("/tmp/nope");
	EXPECT_FALSE(fs::exists("/tmp/nope"));
}

TEST_F(Sdn, FreeInterfaceSearch)
{
	// wl0.2 and wl0.3 free on bit 1, only wl1.3 free on bit 2.
	rules("{" + std::string(kBands3) + "}");
	sdn_set_ifnames_file_selector(0);
	// Recorded for OWN: wl0.1 on band 1, wl1.1 and wl1.2 on band 2.
	ASSERT_EQ(update_apg_ifnames_used(1, OWN, 1, 1, 1, "wl0.1", 0), 0);
	ASSERT_EQ(update_apg_ifnames_used(1, OWN, 1, 1, 2, "wl1.1", 0), 0);
	ASSERT_EQ(update_apg_ifnames_used(1, OWN, 2, 2, 2, "wl1.2", 0), 0);
	char out[64];
	// Free on band 1: wl0.2 and wl0.3; wl0.4 is type 2 and is not offered.
	EXPECT_EQ(str(get_unused_ifnames_by_dut(OWN, 1, out, 64)), "wl0.2 wl0.3");
	EXPECT_EQ(str(get_unused_ifname_by_dut(OWN, 2, out, 64)), "wl1.3");
	// By subunit: 3 gives wl0.3, while 1 gives nullptr since wl0.1 is taken.
	EXPECT_EQ(str(get_unused_ifname_by_dut_sunit(OWN, 1, out, 64, 3)), "wl0.3");
	EXPECT_EQ(get_unused_ifname_by_dut_sunit(OWN, 1, out, 64, 1), nullptr);
	EXPECT_EQ(check_unused_ifname_match_subunit(OWN, 2, 3), 1);
	EXPECT_EQ(check_unused_ifname_match_subunit(OWN, 2, 2), -1);
	// Worked case for band 3 (bits 1 and 2): subunit 2 is free on band 1 (wl0.2) but taken on band
	// 2 (wl1.2), while subunit 3 is free on both, so 3; band 1 alone gives its first free subunit,
	// 2.
	EXPECT_EQ(get_unused_subunit_by_band(OWN, 3), 3);
	EXPECT_EQ(get_unused_subunit_by_band(OWN, 1), 2);
	EXPECT_EQ(num_of_no_used_vif_from_wificap(OWN, 2), 3);
	// A full node: every interface of the band taken.
	ASSERT_EQ(update_apg_ifnames_used(1, OWN, 3, 3, 2, "wl1.3", 0), 0);
	EXPECT_EQ(get_unused_ifnames_by_dut(OWN, 2, out, 64), nullptr);
	// With wl1.3 taken, no subunit is free on both bands.
	EXPECT_EQ(get_unused_subunit_by_band(OWN, 3), -1);
	EXPECT_EQ(get_unused_ifnames_by_dut("", 2, out, 64), nullptr);
	// The persistent capability of another node.
	cap("/jffs/.sys/confluo", PEER, kPeerCap);
	// The _2 reader takes PEER's capability from the persistent folder, where on band 1 only wl0.1
	// is type 1 (wl0.2 is type 4); the plain reader finds no file in /tmp.
	EXPECT_EQ(str(get_unused_ifnames_by_dut_2(PEER, 1, out, 64)), "wl0.1");
	EXPECT_EQ(get_unused_ifnames_by_dut(PEER, 1, out, 64), nullptr);
}

/* ---- Availability and rule lists ---- */

TEST_F(Sdn, Availability)
{
	// This node's list comes from available_sdn_index; mtlan ties vid 52 and subnet 6 to SDN 3,
	// and vid 60 and subnet 7 to SDN 5, so each row's three answers agree.
	rules(R"({"mtlan": [{"vid": 52, "sdn_idx": 3, "subnet_idx": 6}, {"vid": 60, "sdn_idx": 5, "subnet_idx": 7}],
	          "available_sdn_index": "1 3"})");
	// PEER announces only SDN 5; THIRD's file has no list at all.
	cap("/tmp", PEER, R"({"36": "5"})");
	cap("/tmp", THIRD, R"({"4": 1})");
	struct Row {
		const char *mac;
		int sdn, vid, subnet; // the values asked
		int want_sdn, want_vid, want_subnet;
	} rows[] = {
		{OWN, 3, 52, 6, 1, 1, 1},
		{OWN, 5, 60, 7, 0, 0, 0},
		{PEER, 5, 60, 7, 1, 1, 1},
		{PEER, 3, 52, 6, 0, 0, 0},
		{THIRD, 9, 99, 99, 1, 1, 1}, // no list announced: everything
		{"", 3, 52, 6, 0, 0, 0},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(is_availabel_sdn_idx(r.mac, r.sdn), r.want_sdn) << r.mac;
		EXPECT_EQ(is_availabel_sdn_vid(r.mac, r.vid), r.want_vid) << r.mac;
		EXPECT_EQ(is_availabel_subnet_idx(r.mac, r.subnet), r.want_subnet) << r.mac;
	}
	// A list longer than the module reads keeps whole indexes: 4567 cut
	// after its "45" would make index 45 look available.
	std::string many;
	// Worked case: 127 copies of "100 " make 508 characters, so "4567" lies past what the reader
	// keeps and is dropped whole.
	for (int i = 0; i < 127; ++i)
		many += "100 ";
	cap("/tmp", PEER, R"({"36": ")" + many + R"(4567"})");
	EXPECT_EQ(is_availabel_sdn_idx(PEER, 100), 1);
	EXPECT_EQ(is_availabel_sdn_idx(PEER, 45), 0);
	// out holds 5 characters: "100" fits, "100 100" would not.
	char out[6];
	EXPECT_EQ(str(get_availabel_sdn_idx_cap(PEER, out, sizeof(out))), "100");
	rules(R"({"mtlan": [{"vid": 52, "sdn_idx": 3, "subnet_idx": 6}]})");
	EXPECT_EQ(is_availabel_sdn_idx(OWN, 3), 0) << "this node without a list counts none";
	EXPECT_EQ(is_availabel_sdn_vid(OWN, 52), 0);
}

TEST_F(Sdn, RuleListFilters)
{
	rules(R"({"mtlan": [{"vid": 52, "sdn_idx": 3, "subnet_idx": 6}, {"vid": 60, "sdn_idx": 5, "subnet_idx": 7}],
	          "available_sdn_index": "3"})");
	char out[256] = "<x";
	chk_sdn_rl(OWN, "<3>a<5>b<3>c", out, 256);
	EXPECT_STREQ(out, "<x<3>a<3>c") << "not cleared first";
	out[0] = 0;
	// Vid 52 belongs to SDN 3 and is kept; vid 60 (SDN 5) and the bare "<3" are dropped.
	chk_vlan_rl(OWN, "<1>52>a<2>60<3", out, 256);
	EXPECT_STREQ(out, "<1>52>a");
	out[0] = 0;
	chk_subnet_rl(OWN, "<6>a<7>b", out, 256);
	EXPECT_STREQ(out, "<6>a");
	// Unlike chk_sdn_rl, this call and the next overwrite out, which still held "<6>a".
	chk_vlan_trunk_rl(PEER, "<eth1>52,60<eth2>60<eth3>52", out, 256);
	EXPECT_STREQ(out, "<eth1>52<eth3>52") << "judged for this node";
	chk_ap_lanif_rl(OWN, "<52>eth1,eth2<60>eth3", out, 256);
	EXPECT_STREQ(out, "<52>eth1,eth2");
	char removed[64];
	// The dropped entries' interfaces go to removed, separated by spaces.
	chk_ap_wifi_rl(OWN, "<52>wl0.1,wl1.1>3<60>wl0.2,wl1.2>5<60>wl2.1>5", out, 256, removed, 64);
	EXPECT_STREQ(out, "<52>wl0.1,wl1.1>3");
	EXPECT_STREQ(removed, "wl0.2 wl1.2 wl2.1");
}

TEST_F(Sdn, VlanTrunkList)
{
	rules(R"({"mtlan": [{"vid": 52, "sdn_idx": 3}, {"vid": 60, "sdn_idx": 5}, {"vid": 70, "sdn_idx": 6, "enabled": 0}],
	          "available_sdn_index": "3 5 6"})");
	JsonPtr c(json_tokener_parse(kPeerCap));
	// Items read label#vids after a node's MAC; only OWN's segment counts.
	nvram_set("vlan_trunklist",
		  "<02:4E:00:00:00:03>L2#52"
		  "<02:4E:00:00:00:01>2#52>WAN#ALL>L9#60>eth#>#52>2#70>2#99>>L2#60");
	char out[128];
	// From OWN's items, 2#52 gives eth1 (label "L2") and WAN#ALL gives eth5 with every enabled,
	// available vid, 52 and 60 (70 is disabled); the items with an unknown port, no vids, no
	// label, or a disabled or unknown vid give nothing.
	EXPECT_EQ(str(create_vlan_trunk_rulelist(OWN, c.get(), out, 128)), "<eth1>52<eth5>52,60");
	nvram_set("vlan_trunklist", "<02:4E:00:00:00:03>L2#52");
	strcpy(out, "old");
	// With no item for OWN the result is nullptr.
	EXPECT_EQ(create_vlan_trunk_rulelist(OWN, c.get(), out, 128), nullptr);
	// A null output or a null capability gives nullptr.
	EXPECT_EQ(create_vlan_trunk_rulelist(OWN, c.get(), nullptr, 128), nullptr);
	EXPECT_EQ(create_vlan_trunk_rulelist(OWN, nullptr, out, 128), nullptr);
}

// Two MAINFH APM profiles and APG profiles, their allocation recorded.
const std::string kLists = R"({"apm": [{"idx": 1, "type": "MAINFH", "all_nodes": 1, "sdn_idx": 0, "mlo": 1},
                                       {"idx": 2, "type": "MAINBH", "sdn_idx": 1}],
  "apg": [{"idx": 2, "vid": 52, "sdn_idx": 3, "mlo": 1}, {"idx": 4, "vid": 60, "sdn_idx": 5},
          {"idx": 5, "vid": 70, "sdn_idx": 6}],
  "mtlan": [{"vid": 52, "sdn_idx": 3, "apg_idx": 2, "type": "GUEST"}, {"vid": 60, "sdn_idx": 5, "apg_idx": 4},
            {"vid": 70, "sdn_idx": 6, "apg_idx": 5}],
  "available_sdn_index": "0 3 5 6", )" + std::string(kBands3) + "}";

TEST_F(Sdn, WifiLanAndMloLists)
{
	rules(kLists);
	// The peer announces SDN indexes 3 and 5, and no MLO on backhaul and
	// fronthaul (yet).
	std::string peer(kPeerCap);
	// The peer's feature value and index list are changed in its copy only; c keeps the original
	// text for the LAN ports.
	peer.replace(peer.find("11567104"), 8, "32768");
	peer.replace(peer.find("\"1 3\""), 5, "\"3 5\"");
	cap("/tmp", PEER, peer);
	JsonPtr c(json_tokener_parse(kPeerCap));
	sdn_set_ifnames_file_selector(0);
	// The peer: APG 2 and 4 name it; APG 5 does not.
	nvram_set("apg2_dut_list", "<02:4E:00:00:00:02>3>2");
	nvram_set("apg4_dut_list", "<02:4E:00:00:00:02>1>WAN");
	nvram_set("apg5_dut_list", "<02:4E:00:00:00:03>1>");
	// Recorded: vid 0 on wl0.1, vid 52 on wl1.1 and wl0.2, vid 60 on wl1.2.
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 0, 0, 1, "wl0.1", 0), 0);
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 2, "wl1.1", 0), 0);
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 52, 3, 1, "wl0.2", 0), 0);
	ASSERT_EQ(update_apg_ifnames_used(1, PEER, 60, 5, 1, "wl1.2", 0), 0);
	char out[256];
	// Each entry gives vid, interface names and SDN index; recorded prefixes become the peer's
	// member names (wl1.1 is eth-a, wl1.2 is eth-b), and wl0.2 is its own member's name.
	EXPECT_EQ(str(create_ap_wifi_rl(PEER, out, 256)), "<0>wl0.1>0><52>eth-a,wl0.2>3><60>eth-b>5");
	// APG 2's port "2" gives eth1 and eth2 under vid 52, and APG 4's WAN gives eth5 under vid 60;
	// APG 5 names only THIRD.
	EXPECT_EQ(str(create_ap_lanif_rl(PEER, c.get(), out, 256)), "<52>eth1,eth2><60>eth5");
	strcpy(out, "untouched");
	EXPECT_EQ(create_mlo_rl(PEER, out, 256), nullptr);
	EXPECT_STREQ(out, "untouched") << "mld_enable 0";
	nvram_set("mld_enable", "1");
	EXPECT_EQ(create_mlo_rl(PEER, out, 256), nullptr) << "the peer does not announce MLO on bh/fh";
	peer.replace(peer.find("32768"), 5, "2097152");
	cap("/tmp", PEER, peer);
	// With mld_enable on and the feature announced, the MLO profiles get lines: APM 1 (SDN 0) on
	// wl0.1, and APG 2 on the interfaces of vid 52.
	EXPECT_EQ(str(create_mlo_rl(PEER, out, 256)), "<0>1>wl0.1><1>1>eth-a,wl0.2");
	// THIRD has nothing recorded and no capability, so nullptr.
	EXPECT_EQ(create_ap_wifi_rl(THIRD, out, 256), nullptr);
	// This node with nothing recorded: the platform's interfaces of the SDN.
	rules(kLists.substr(0, kLists.size() - 1) + R"(, "sdn_ifnames": {"0": "wl0.1 wl1.1"}})");
	EXPECT_EQ(str(create_ap_wifi_rl(OWN, out, 256)), "<0>wl0.1,wl1.1>0");
}

/* ---- Guest networks ---- */

TEST_F(Sdn, GuestInterfaces)
{
	cap("/tmp", PEER, kPeerCap); // "6": 1, "7": 4, "8": 3
	char out[128];
	EXPECT_EQ(str(get_wgn_ifnames_by_band(PEER, 2, out, 128)), "wl1.1 wl1.2 wl1.3");
	EXPECT_EQ(str(get_wgn_ifnames_by_band(PEER, 1, out, 128)), "wl0.1");
	EXPECT_EQ(get_wgn_ifnames_by_band(PEER, 8, out, 128), nullptr) << "code 3";
	EXPECT_EQ(get_wgn_ifnames_by_band(PEER, 32, out, 128), nullptr);
	EXPECT_EQ(get_wgn_ifnames_by_band(OWN, 1, out, 128), nullptr) << "the file is read for this node too";
	EXPECT_EQ(str(get_wgn_all_ifnames(PEER, out, 128)), "wl0.1 wl1.1 wl1.2 wl1.3 wl1.1 wl1.2 wl1.3");
	EXPECT_EQ(str(get_wgn_ifnames(1, 0, out, 128)), "wl1.1");
	nvram_set("re_mode", "1");
	// With re_mode set, the name given for the same arguments moves from wl1.1 to wl1.2.
	EXPECT_EQ(str(get_wgn_ifnames(1, 0, out, 128)), "wl1.2");
	// Unit 0 gives an empty text, unit 2 the eight names wl2.1 to wl2.8, and -1 gives nullptr.
	EXPECT_EQ(str(max_of_mssid_ifnames(0, out, 20)), "");
	EXPECT_EQ(str(max_of_mssid_ifnames(2, out, 128)), "wl2.1 wl2.2 wl2.3 wl2.4 wl2.5 wl2.6 wl2.7 wl2.8");
	EXPECT_EQ(max_of_mssid_ifnames(-1, out, 128), nullptr);
	// Only the listed guest auth modes are accepted; a comma-joined pair, an empty mode and a null
	// mode are refused.
	for (const char *m : {"open", "psk2", "sae", "pskpsk2", "psk2sae"})
		EXPECT_EQ(is_wgn_auth_mode_supported(m), 1) << m;
	for (const char *m : {"", "wpa2", "psk", "open,psk2"})
		EXPECT_EQ(is_wgn_auth_mode_supported(m), 0) << m;
	EXPECT_EQ(is_wgn_auth_mode_supported(nullptr), 0);
}

TEST_F(Sdn, IsWlIf)
{
	nvram_set("wl_ifnames", "eth4 eth5 eth6 eth7");
	nvram_set("wl3_nband", "4");
	nvram_set("wl0_vifnames", "wl0.1 wl0.2");
	nvram_unset("wl2_nband");
	struct Row {
		const char *name;
		int want;
	} rows[] = {{"eth4", 1}, {"eth", 1}, {"wl0", 1}, {"wl0.2", 1}, {"eth6", 0}, {"eth7", 0}, {"wl1", 0}, {"", 0}};
	for (const Row &r : rows)
		EXPECT_EQ(is_wl_if(r.name), r.want) << r.name;
}

TEST_F(Sdn, GuestVlanRules)
{
	// Default guest VLAN rules: a 2.4 GHz entry, two 5 GHz entries, a 6 GHz one.
	rules(R"({"apg": [{"idx": 1, "vid": 101, "duts": [{"mac": "02:4E:00:00:00:01", "band": 2}],
	                   "bands": [{"band": 2, "auth_mode": "psk2"}]},
	                  {"idx": 2, "vid": 102, "duts": [{"mac": "02:4E:00:00:00:01", "band": 6}],
	                   "bands": [{"band": 6, "auth_mode": "wpa2"}]},
	                  {"idx": 3, "vid": 103, "duts": [{"mac": "02:4E:00:00:00:02", "band": 1}, {"mac": "02:4E:00:00:00:01", "band": 9}],
	                   "bands": [{"band": 9, "auth_mode": "sae"}]}],
	          "mtlan": [{"vid": 101, "apg_idx": 1}, {"vid": 102, "apg_idx": 2}, {"vid": 103, "apg_idx": 3}]})");
	for (int i = 1; i <= 3; ++i)
		nvram_set(("apg" + std::to_string(i) + "_enable").c_str(), "1");
	char out[512];
	ASSERT_TRUE(create_wgn_vlan_rl(OWN, out, 512));
	// Profile 1 takes the 5 GHz group; profile 2 finds it taken; profile 3
	// (its second row) takes the 2.4 GHz group.
	EXPECT_STREQ(out, "<1>103>0>0001>0000<1>101>0>0000>0001<1>503>0>0000>00000001<1>504>0>0000>000000000001");
	// An empty MAC gives nullptr.
	EXPECT_EQ(create_wgn_vlan_rl("", out, 512), nullptr);
	// Ids come from the default vlan_rulelist: wl0.1, wl1.1 and wl2.1 give 501 to 503, and eth9,
	// not a guest name, is skipped.
	EXPECT_EQ(str(get_wgn_vlan_rl("wl0.1 wl1.1 wl2.1 eth9", out, 512)), "501 502 503");
	EXPECT_EQ(get_wgn_vlan_rl("wl0.1 wl0.5", out, 512), nullptr) << "the last guest name found no id";
	// After that failure, out still holds the ids found before it.
	EXPECT_STREQ(out, "501");
	{
		// Two default rules for wl0.1: only the first one's id counts, also
		// when it does not fit.
		nvram_tuple *row = router_defaults;
		// The defaults table is searched by name and its value swapped in place.
		while (row->name && std::strcmp(row->name, "vlan_rulelist") != 0)
			++row;
		ASSERT_TRUE(row->name);
		// saved is put back before any check, so a failing EXPECT leaves router_defaults as it was
		// for later tests.
		const char *const saved = row->value;
		row->value = "<1>1000>0>0001>0000<1>5>0>0001>0000";
		// Worked case: "1000" needs 5 bytes, so small[4] gets nothing, and the second rule's id 5,
		// which would fit, is not used.
		char small[4];
		const char *got = get_wgn_vlan_rl("wl0.1", small, sizeof(small));
		const std::string text = small;
		char wide[16];
		const std::string whole = str(get_wgn_vlan_rl("wl0.1", wide, sizeof(wide)));
		row->value = saved;
		EXPECT_EQ(got, nullptr);
		EXPECT_EQ(text, "");
		EXPECT_EQ(whole, "1000");
	}
	EXPECT_EQ(get_wifi_band_for_wgn(OWN), 2 | 1);
	EXPECT_EQ(get_wifi_band_for_wgn(""), 0);
}

/* ---- Applying the profiles ---- */

// A main fronthaul and a main backhaul profile, an MLO profile, a profile
// with RADIUS and one limited to two nodes.
std::string apply_rules(bool three_radios)
{
	// Without a third radio the band 8 entry is dropped, which leaves profile 30 without an
	// interface in the two-radio run.
	const std::string bands = three_radios ? R"("wifi_bands": [
	  {"band": 1, "vifs": [{"type": 1, "prefix": "wl0.1"}, {"type": 1, "prefix": "wl0.2"}, {"type": 1, "prefix": "wl0.3"}]},
	  {"band": 6, "vifs": [{"type": 1, "prefix": "wl1.1"}, {"type": 1, "prefix": "wl1.2"}, {"type": 1, "prefix": "wl1.3"}]},
	  {"band": 8, "vifs": [{"type": 1, "prefix": "wl2.1"}, {"type": 1, "prefix": "wl2.2"}, {"type": 1, "prefix": "wl2.3"}]}])"
						: R"("wifi_bands": [
	  {"band": 1, "vifs": [{"type": 1, "prefix": "wl0.1"}, {"type": 1, "prefix": "wl0.2"}, {"type": 1, "prefix": "wl0.3"}]},
	  {"band": 6, "vifs": [{"type": 1, "prefix": "wl1.1"}, {"type": 1, "prefix": "wl1.2"}, {"type": 1, "prefix": "wl1.3"}]}])";
	// APM 1 covers all nodes; APG 1 is the MLO profile; APG 2 names RADIUS profile 7 and lanport
	// 1; APG 3 lists PEER and OWN, the latter with lanport 2.
	return R"({"apm": [
	  {"idx": 1, "type": "MAINFH", "sdn_idx": 0, "all_nodes": 1, "ssid": "home",
	   "bands": [{"band": 1, "auth_mode": "psk2", "crypto": "aes", "wpa_psk": "home-key"},
	             {"band": 6, "auth_mode": "sae", "crypto": "aes", "wpa_psk": "home-key"},
	             {"band": 8, "auth_mode": "sae", "crypto": "aes", "wpa_psk": "home-6g"}],
	   "duts": [{"mac": "02:4E:00:00:00:09", "band": 11}]},
	  {"idx": 2, "type": "MAINBH", "sdn_idx": 9, "ssid": "backhaul", "timesched": 1, "sched": ["W03E1000"],
	   "bands": [{"band": 1, "auth_mode": "psk2", "crypto": "aes", "wpa_psk": "bh-key"}],
	   "duts": [{"mac": "02:4E:00:00:00:02", "band": 1}]}],
	 "apg": [
	  {"idx": 1, "vid": 10, "sdn_idx": 1, "mlo": 1, "ssid": "mlo-net",
	   "bands": [{"band": 7, "auth_mode": "sae", "crypto": "aes", "wpa_psk": "mlo-key"}],
	   "duts": [{"mac": "02:4E:00:00:00:01", "band": 3}]},
	  {"idx": 2, "vid": 20, "sdn_idx": 2, "ssid": "corp",
	   "bands": [{"band": 15, "auth_mode": "wpa2", "crypto": "aes", "radius_idx": 7}],
	   "duts": [{"mac": "02:4E:00:00:00:01", "band": 11, "lanport": "1"}]},
	  {"idx": 3, "vid": 30, "sdn_idx": 3, "ssid": "pair",
	   "bands": [{"band": 9, "auth_mode": "psk2", "crypto": "aes", "wpa_psk": "pair-key"}],
	   "duts": [{"mac": "02:4E:00:00:00:02", "band": 1}, {"mac": "02:4E:00:00:00:01", "band": 9, "lanport": "2"}]}],
	 "mtlan": [{"apm_idx": 1, "vid": 0, "sdn_idx": 0, "type": "MAINFH"}, {"apm_idx": 2, "vid": 0, "sdn_idx": 9, "type": "MAINBH"},
	           {"apg_idx": 1, "vid": 10, "sdn_idx": 1, "type": "MLO"}, {"apg_idx": 2, "vid": 20, "sdn_idx": 2, "type": "CORP"},
	           {"apg_idx": 3, "vid": 30, "sdn_idx": 3, "type": "PAIR"}],
	 "available_sdn_index": "0 1 2 3", )" +
	       kRadius + ", " + kPorts + ", " + bands + "}";
}

// Runs ProfilesOnTheNodesRadios once with two radios (false) and once with three (true).
class Application : public Sdn, public ::testing::WithParamInterface<bool> {};

TEST_P(Application, ProfilesOnTheNodesRadios)
{
	const bool three = GetParam();
	rules(apply_rules(three));
	nvram_set("wl0.3_bss_enabled", "1"); // left on by an earlier run
	nvram_set("mld_enable", "1");
	// OWN's items are L1 with vid 20, and 2 with all; PEER's item is not this node's.
	nvram_set("vlan_trunklist", "<02:4E:00:00:00:01>L1#20>2#ALL<02:4E:00:00:00:02>L1#30");
	JsonPtr cfg(json_object_new_object());
	// Applies every profile to this node's settings, recording changed configuration keys in cfg.
	ASSERT_EQ(sync_apgx_to_wlunit(cfg.get()), 0);

	// The main fronthaul profile has the first choice, then the MLO
	// profile (one subunit on all its bands), then the others in order;
	// the profile limited to two nodes gets 6 GHz only where there is one.
	const std::string wifi = three ? "<0>wl0.1,wl1.1,wl2.1>0<10>wl0.2,wl1.2>1<20>wl0.3,wl1.3,wl2.2>2<30>wl2.3>3"
				       : "<0>wl0.1,wl1.1>0<10>wl0.2,wl1.2>1<20>wl0.3,wl1.3>2";
	EXPECT_EQ(nv("ap_wifi_rl"), wifi);
	// APG 2's port 1 is eth1 (label L1); APG 3's port 2 is eth2, since a bare 2 takes label L2
	// before eth3's exact "2".
	EXPECT_EQ(nv("ap_lanif_rl"), "<20>eth1<30>eth2");
	EXPECT_EQ(nv("mlo_rl"), "<0>1>wl0.2,wl1.2");
	// ALL on eth2 gives 10, 20 and 30; the main profiles have vid 0 and add nothing.
	EXPECT_EQ(nv("vlan_trunk_rl"), "<eth1>20<eth2>10,20,30");
	for (const char *v : {"wl0.1", "wl0.2", "wl0.3", "wl1.1", "wl1.2", "wl1.3"})
		EXPECT_EQ(nv((std::string(v) + "_bss_enabled").c_str()), "1") << v;
	// In the two-radio run wl2.3 is not touched.
	EXPECT_EQ(nv("wl2.3_bss_enabled"), three ? "1" : "(unset)");

	// The fields under each interface's prefix.
	EXPECT_EQ(nv("wl0.1_ssid"), "home");
	EXPECT_EQ(nv("wl0.1_wpa_psk"), "home-key");
	EXPECT_EQ(nv("wl1.1_auth_mode_x"), "sae");
	EXPECT_EQ(nv("wl0.2_ssid"), "mlo-net");
	EXPECT_EQ(nv("wl0.3_ssid"), "corp");
	EXPECT_EQ(nv("wl0.3_auth_mode_x"), "wpa2");
	EXPECT_EQ(nv("wl0.3_radius_ipaddr"), "10.0.0.1");
	EXPECT_EQ(nv("wl1.3_radius_acct_port"), "1813");
	EXPECT_EQ(nv("wl0.3_radius2_acct_key"), "k-acct2");
	// The main fronthaul profile names no RADIUS profile, so no RADIUS key is written for it.
	EXPECT_EQ(nv("wl0.1_radius_ipaddr"), "(unset)");
	// The main backhaul profile on the unit, without its schedule.
	EXPECT_EQ(nv("wl0_ssid"), "backhaul");
	EXPECT_EQ(nv("wl0_wpa_psk"), "bh-key");
	EXPECT_EQ(nv("wl0_sched_v2"), "(unset)");
	EXPECT_EQ(nv("wl0_timesched"), "(unset)");

	// The allocation file, persistent copy.
	sdn_set_ifnames_file_selector(1);
	char out[256];
	EXPECT_EQ(str(get_used_vid_by_dut_mac(OWN, out, 256)), three ? "0,0 10,1 20,2 30,3" : "0,0 10,1 20,2");
	EXPECT_EQ(str(get_ifnames_used_by_sdn_vid(OWN, 20, 2, out, 256)), three ? "wl0.3 wl1.3 wl2.2" : "wl0.3 wl1.3");
	EXPECT_FALSE(fs::exists(APG_IFNAMES_USED_TMP));

	// Smart connect, recorded in the configuration being applied.
	EXPECT_EQ(nv("smart_connect_x"), "1");
	EXPECT_EQ(nv("smart_connect_selif_x"), three ? "7" : "3");
	// The changed key is recorded with an empty value.
	EXPECT_EQ(dump(cfg.get()), R"({"smart_connect_x":""})");

	// A second run gives the same result and changes no smart-connect key.
	const std::string file = read_file(APG_IFNAMES_USED_JFFS);
	JsonPtr cfg2(json_object_new_object());
	ASSERT_EQ(sync_apgx_to_wlunit(cfg2.get()), 0);
	EXPECT_EQ(nv("ap_wifi_rl"), wifi);
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), file);
	// Nothing changed on the second run, so nothing is recorded.
	EXPECT_EQ(dump(cfg2.get()), "{}");

	// The other entry point works on the temporary copy.
	ASSERT_EQ(apmx_apgx_to_wlxy(), 0);
	EXPECT_EQ(sdn_ifnames_file_selector(), 1);
	EXPECT_EQ(read_file(APG_IFNAMES_USED_TMP).empty(), false);
	EXPECT_EQ(nv("ap_wifi_rl"), wifi);
	EXPECT_EQ(read_file(APG_IFNAMES_USED_JFFS), file) << "the persistent copy untouched";
}

INSTANTIATE_TEST_SUITE_P(Radios, Application, ::testing::Values(false, true));

TEST_F(Sdn, ApplicationRunMode)
{
	rules(apply_rules(true));
	nvram_set("ap_wifi_rl", "old");
	struct Row {
		const char *sw_mode; // nullptr: unset (the default, 1, decides)
		const char *psta;
		int want;
	} rows[] = {{"2", "0", -1}, {"3", "1", -1}, {"3", "0", 0}, {nullptr, "1", 0}, {"1", "1", 0}};
	for (const Row &r : rows) {
		nvram_set("ap_wifi_rl", "old");
		if (r.sw_mode)
			nvram_set("sw_mode", r.sw_mode);
		else
			nvram_unset("sw_mode");
		nvram_set("wlc_psta", r.psta);
		EXPECT_EQ(sync_apgx_to_wlunit(nullptr), r.want) << str(r.sw_mode);
		// A refused run leaves ap_wifi_rl at "old"; a run replaces it.
		EXPECT_EQ(nv("ap_wifi_rl") == "old", r.want == -1) << str(r.sw_mode);
	}
	nvram_set("sw_mode", "1");
	nvram_unset("lan_hwaddr");
	EXPECT_EQ(sync_apgx_to_wlunit(nullptr), -1) << "no own MAC (no br0 here)";
}

TEST_F(Sdn, SaveCfgParam)
{
	JsonPtr cfg(json_object_new_object());
	// A known parameter is added once with an empty value, returning 1; a repeat, an unknown or
	// empty name and a null object return 0.
	EXPECT_EQ(save_cfg_param_to_json(cfg.get(), "smart_connect_x"), 1);
	EXPECT_EQ(save_cfg_param_to_json(cfg.get(), "smart_connect_x"), 0) << "already there";
	EXPECT_EQ(save_cfg_param_to_json(cfg.get(), "no_such_param"), 0);
	EXPECT_EQ(save_cfg_param_to_json(cfg.get(), ""), 0);
	EXPECT_EQ(save_cfg_param_to_json(nullptr, "smart_connect_x"), 0);
	EXPECT_EQ(dump(cfg.get()), R"({"smart_connect_x":""})");
}

TEST_F(Sdn, SmartConnectWithoutADecidingRow)
{
	// The only MAINFH dut is "x", which is no node's MAC, so no row decides smart connect.
	rules(R"({"apm": [{"idx": 1, "type": "MAINFH", "duts": [{"mac": "x", "band": 1}]}],
	          "mtlan": [{"apm_idx": 1}], )" + std::string(kBands3) + "}");
	nvram_set("smart_connect_x", "1");
	nvram_set("smart_connect_selif_x", "3");
	int value = -1;
	// The call resets both keys to 0, reports 0 through value and returns 1; a second call changes
	// nothing, returns 0 and accepts a null pointer.
	EXPECT_EQ(update_fh_smart_connect_x(&value), 1);
	EXPECT_EQ(value, 0);
	EXPECT_EQ(nv("smart_connect_x"), "0");
	EXPECT_EQ(nv("smart_connect_selif_x"), "0");
	EXPECT_EQ(update_fh_smart_connect_x(nullptr), 0);
}

} // namespace
