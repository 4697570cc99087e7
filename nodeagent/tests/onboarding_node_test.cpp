// Onboarding on the node: the beacon vendor element (checked by an
// independent python3 decoder as well), the onboarding events with their
// status files, elements and services, the WPS monitor and the onboarding
// interface, against the node's own settings store, service controller and
// platform stand-in (inside the namespace runner).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json-c/json.h>

#include "cm_notify.h"
#include "cm_obvsie.h"
#include "cm_obwps.h"
#include "cm_onboarding.h"
#include "nvram.h"
#include "shared.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const char OWN_MAC[] = "02:4E:00:00:00:02";
const char NEW_MAC[] = "aa:bb:cc:dd:ee:01";

// Returns "(unset)" for a missing key, so a comparison tells an unset setting apart from one set
// to an empty text.
std::string get(const std::string &key)
{
	const char *v = nvram_get(key.c_str());
	return v ? v : "(unset)";
}

// Polls the condition every 10 ms until the deadline, then checks once more. A condition that
// turns true just as time runs out still counts. The default wait is 10 s.
bool wait_until(const std::function<bool()> &cond, int ms = 10000)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < end) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return cond();
}

// Interfaces wlx0 ... wlx4 with the MACs 02:11:22:33:44:A0 ... A4.
std::string mac_of(int i)
{
	// Only called with 0 to 4. The index is appended as one digit, so mac_of(2) is
	// "02:11:22:33:44:A2".
	return "02:11:22:33:44:A" + std::to_string(i);
}

// Creates any of wlx0 to wlx4 that does not exist yet. Existing ones are skipped, so the many
// SetUp calls the table tests make do not fail on an interface left from before.
void make_interfaces()
{
	for (int i = 0; i < 5; ++i) {
		const std::string name = "wlx" + std::to_string(i);
		if (fs::exists("/sys/class/net/" + name))
			continue;
		ASSERT_EQ(run_program({"ip", "link", "add", "name", name, "address", mac_of(i), "type", "bridge"}), 0)
			<< name;
	}
}

// What the reports' sender was handed.
std::mutex g_reportLock;
// Appended from the threads that send reports and read by the test thread, so both sides take
// g_reportLock.
std::vector<std::pair<int, std::string>> g_reports;
// What record_report hands back to the code under test. SetUp resets it to 1, and
// VifThatCannotBeReportedOrRaised sets 0 to make sending fail.
int g_sendResult = 1;
// Atomic because record_report reads it before taking the lock.
std::atomic<int> g_sendDelayMs{0};

// Sleeps before taking the lock, so a slow sender does not block reports() in the test thread. A
// null text is stored as an empty one.
int record_report(int type, const char *text)
{
	// A master that is slow to answer.
	std::this_thread::sleep_for(std::chrono::milliseconds(g_sendDelayMs.load()));
	std::lock_guard<std::mutex> g(g_reportLock);
	g_reports.emplace_back(type, text ? text : "");
	return g_sendResult;
}

// Returns a copy taken under the lock, so callers can inspect it while other threads keep
// appending.
std::vector<std::pair<int, std::string>> reports()
{
	std::lock_guard<std::mutex> g(g_reportLock);
	return g_reports;
}

// A process of the given name (a copy of sleep), ended with the test.
class NamedProcess {
public:
	// Copies /bin/sleep under the wanted name so that pids() finds a process of that name. It then
	// waits up to 5 s until exactly one such process is seen.
	explicit NamedProcess(const std::string &name)
	{
		fs::create_directories("/tmp/bin");
		path_ = "/tmp/bin/" + name;
		fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
		pid_ = fork();
		if (pid_ == 0) {
			// A sleep of 600 s outlives any test. Exit status 127 marks a failed exec.
			execl(path_.c_str(), path_.c_str(), "600", static_cast<char *>(nullptr));
			_exit(127);
		}
		wait_until([&] { return pids(name.c_str()) == 1; }, 5000);
	}
	~NamedProcess() { stop(); }
	// True when the process ended by SIGTERM within the time.
	bool terminated(int ms = 5000)
	{
		// termSig_ stays 0 when the process exits on its own or was ended through stop(), so those
		// cases never count as terminated.
		int st = 0;
		const bool ended = wait_until(
			[&] {
				if (pid_ <= 0)
					return true;
				// WNOHANG keeps each poll from blocking. Reaping here sets pid_ to -1, so the
				// destructor's stop() does nothing afterwards.
				const pid_t r = waitpid(pid_, &st, WNOHANG);
				if (r == pid_) {
					pid_ = -1;
					termSig_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
					return true;
				}
				return false;
			},
			ms);
		// Ending within the time is not enough: only SIGTERM counts. A kill by any other signal
		// returns false.
		return ended && termSig_ == SIGTERM;
	}
	void stop()
	{
		// pid_ is -1 once reaped, so stop() can run any number of times, including from the
		// destructor after terminated().
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
	}

private:
	std::string path_;
	pid_t pid_ = -1;
	int termSig_ = 0;
};

class Onboarding : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Waits for monitor and waiter threads from an earlier test or case to end, so that their
		// late writes do not land in the files cleared next.
		wait_until([] { return !cm_wpsMonitorRunning() && !cm_vifWaitersRunning(); });
		for (const char *p : {"/tmp/.nvram", "/tmp/.rc", "/tmp/console", "/tmp/.platform", "/tmp/.trel",
				      "/tmp/syslog", "/tmp/obstatus", "/tmp/obvsie", "/tmp/fh_vsie", "/tmp/bsdstatus",
				      "/jffs/.sys"})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		fs::create_directories("/jffs/.sys/confluo");
		make_interfaces();
		// Resets the module's state, shortens each step to 20 ms and routes every report into
		// record_report, so the test can read what the master would have received.
		cm_resetOnboardingForTest();
		cm_resetObWpsForTest();
		cm_setObStepMsForTest(20);
		cm_setObReportSenderForTest(record_report);
		{
			std::lock_guard<std::mutex> g(g_reportLock);
			g_reports.clear();
			g_sendResult = 1;
		}
		g_sendDelayMs = 0;
		// Unit 0 is on wlx0 with subinterface wlx2 and unit 1 is on wlx1 with subinterface wlx3.
		// FirstOffThenAvailable shows the full element on wlx0/wlx1 and the short one on
		// wlx2/wlx3.
		for (const auto &kv : std::map<std::string, std::string>{
			     {"cfg_dbg", "1"},
			     {"cfg_syslog", "1"},
			     {"lan_hwaddr", OWN_MAC},
			     {"wl_ifnames", "eth0 eth1"},
			     {"wl0_nband", "2"},
			     {"wl0_nband_type", "0"},
			     {"wl0_ifname", "wlx0"},
			     {"wl0.1_ifname", "wlx2"},
			     {"wl1_nband", "1"},
			     {"wl1_nband_type", "1"},
			     {"wl1_ifname", "wlx1"},
			     {"wl1.1_ifname", "wlx3"},
		     })
			nvram_set(kv.first.c_str(), kv.second.c_str());
	}
	void TearDown() override
	{
		// Stopping WPS and taking the onboarding interface down ends the threads a test may have
		// started. The following wait lets them finish before the next SetUp.
		cm_stopWps();
		cm_obVifDownUp(0);
		wait_until([] { return !cm_wpsMonitorRunning() && !cm_vifWaitersRunning(); });
		// Removes the hook, so nothing calls record_report once the test is over.
		cm_setObReportSenderForTest(nullptr);
	}
	static std::vector<std::string> calls() { return read_lines("/tmp/.platform/calls"); }
	static std::vector<std::string> rc() { return read_lines("/tmp/.rc/journal"); }
	static std::vector<std::string> advertised(const std::string &ifname)
	{
		return read_lines("/tmp/.platform/vsie/" + ifname);
	}
	static std::string logs() { return read_file("/tmp/console") + read_file("/tmp/syslog/confluo.log"); }
	static std::string milestones() { return read_file("/jffs/.sys/confluo/cfg_dbg.log"); }
	// Onboarding events arrive as notify type 17.
	static void event(const std::string &text) { cm_notifyAct(17, text.c_str()); }
};

// ---- The beacon element ----------------------------------------------

struct Unit {
	// A radio unit as the wl<unit>_ settings describe it. An empty nband leaves that setting
	// unset.
	int unit;
	const char *ifname, *nband, *nbandType;
};

// status, newMac and full are passed to cm_geneateBeaconVsie, and ts is set as the onboarding time
// stamp. Settings are store values, except "mlo_file", which writes the platform's mlo_connection
// file.
struct ElementCase {
	const char *what;
	int status;
	const char *newMac;
	int full;
	std::vector<Unit> units;
	std::map<std::string, std::string> settings;
	uint32_t ts;
	// Attributes in order: id and value as hexadecimal text; "hash" for the
	// group hash.
	std::vector<std::pair<int, std::string>> attrs;
};

// Two upper-case hex digits of the low byte, e.g. 20 gives "14".
std::string hex2(int v)
{
	char b[3];
	std::snprintf(b, sizeof(b), "%02X", v & 0xFF);
	return b;
}

// The expected text, with 'X' where the group hash goes.
std::string expected_text(const ElementCase &c)
{
	// Each attribute is its id byte, its length in bytes and its value, all as hex text. For
	// example {7,"00000007"} gives "07" + "04" + "00000007".
	std::string out;
	for (const auto &a : c.attrs) {
		// A group hash stands as 40 'X' characters, i.e. 20 bytes, because its salt differs each
		// time.
		const std::string v = a.second == "hash" ? std::string(40, 'X') : a.second;
		out += hex2(a.first) + hex2(static_cast<int>(v.size() / 2)) + v;
	}
	return out;
}

// Same length and equal at every position except where the expected text has an 'X', which matches
// any character.
bool matches(const std::string &want, const std::string &got)
{
	if (want.size() != got.size())
		return false;
	for (size_t i = 0; i < want.size(); ++i)
		if (want[i] != 'X' && want[i] != got[i])
			return false;
	return true;
}

std::string mac_hex(int i)
{
	// The colon-free hex form of mac_of(i), as the element carries it.
	return "0211223344A" + std::to_string(i);
}

// Six zero bytes, which the tables expect in attribute 31 for a slot with no usable unit.
const std::string Z6 = "000000000000";

TEST_F(Onboarding, BeaconElementTable)
{
	const char *group = "00112233445566778899aabbccddeeff";
	const std::vector<ElementCase> cases = {
		{"status 1, two units of band types 0 and 1, short",
		 1, nullptr, 0,
		 {{0, "wlx0", "2", "0"}, {1, "wlx1", "1", "1"}},
		 {},
		 0,
		 {{1, "01"}, {2, "00"}, {7, "00000000"}, {18, "A0A10000"}, {19, "00"}, {21, "00"}}},
		{"locked with a new node, three radios, full",
		 4, "aa:bb:cc:dd:ee:0f", 1,
		 {{0, "wlx0", "2", "0"}, {1, "wlx1", "1", "1"}, {2, "wlx2", "4", "4"}},
		 {{"cfg_cost", "259"}, {"cfg_master", "1"}},
		 0x01020304,
		 {{1, "04"}, {2, "03"}, {4, "AABBCCDDEE0F"}, {7, "01020304"}, {18, "A0A100A2"},
		  {31, mac_hex(0) + mac_hex(1) + Z6 + mac_hex(2)}, {19, "01"}, {21, "00"}}},
		{"band type 6 and a third 5 GHz unit (unit 3 is never used)",
		 2, nullptr, 1,
		 {{0, "wlx0", "1", "1"}, {1, "wlx1", "1", "3"}, {2, "wlx2", "1", "2"}, {3, "wlx3", "4", "4"},
		  {4, "wlx4", "4", "6"}},
		 {},
		 7,
		 {{1, "02"}, {2, "00"}, {7, "00000007"}, {18, "00A2A100A4"},
		  {31, Z6 + mac_hex(0) + mac_hex(1) + mac_hex(4)}, {19, "00"}, {21, "00"}}},
		{"two 6 GHz units",
		 2, nullptr, 1,
		 {{0, "wlx0", "2", "0"}, {1, "wlx1", "4", "4"}, {2, "wlx2", "4", "5"}},
		 {},
		 0,
		 {{1, "02"}, {2, "00"}, {7, "00000000"}, {18, "A00000A2"},
		  {31, mac_hex(0) + Z6 + Z6 + mac_hex(1) + mac_hex(2)}, {19, "00"}, {21, "00"}}},
		{"a unit without interface and a unit without band",
		 1, nullptr, 0,
		 {{0, "nosuch0", "2", "0"}, {1, "wlx1", "1", "1"}, {2, "wlx2", "", "4"}},
		 {},
		 0,
		 {{1, "01"}, {2, "00"}, {7, "00000000"}, {18, "00A10000"}, {19, "00"}, {21, "00"}}},
		{"MLO connection on a router, full",
		 1, nullptr, 1,
		 {{0, "wlx0", "2", "0"}},
		 {{"re_mode", "0"}, {"mlo_config", "3"}, {"mlo_file", "1"}},
		 0,
		 {{1, "01"}, {2, "00"}, {7, "00000000"}, {18, "A0000000"}, {31, mac_hex(0) + Z6 + Z6 + Z6},
		  {19, "00"}, {21, "00"}, {28, "01"}, {29, "03"}}},
		{"MLO connection, short variant",
		 1, nullptr, 0,
		 {{0, "wlx0", "2", "0"}},
		 {{"re_mode", "0"}, {"mlo_config", "3"}, {"mlo_file", "1"}},
		 0,
		 {{1, "01"}, {2, "00"}, {7, "00000000"}, {18, "A0000000"}, {19, "00"}, {21, "00"}}},
		{"mesh node: fronthaul interfaces, no MLO attributes without re_mlo_in_vsie",
		 2, nullptr, 1,
		 {{0, "wlx0", "2", "0"}, {1, "wlx1", "1", "1"}},
		 {{"re_mode", "1"}, {"sw_mode", "3"}, {"wlc_psta", "2"}, {"wlc_dpsta", "2"}, {"wl0.1_ifname", "wlx3"},
		  {"wl1.1_ifname", "wlx4"}, {"mlo_file", "1"}},
		 0,
		 {{1, "02"}, {2, "00"}, {7, "00000000"}, {18, "A3A40000"}, {31, mac_hex(3) + mac_hex(4) + Z6 + Z6},
		  {19, "00"}, {21, "00"}}},
		{"group hash",
		 2, nullptr, 0,
		 {{0, "wlx0", "2", "0"}},
		 {{"cfg_group", group}},
		 0,
		 {{1, "02"}, {2, "00"}, {3, "hash"}, {7, "00000000"}, {18, "A0000000"}, {19, "00"}, {21, "00"}}},
		{"group of 31 characters",
		 2, nullptr, 0,
		 {{0, "wlx0", "2", "0"}},
		 {{"cfg_group", std::string(group).substr(1)}},
		 0,
		 {{1, "02"}, {2, "00"}, {7, "00000000"}, {18, "A0000000"}, {19, "00"}, {21, "00"}}},
		{"group of 33 characters",
		 2, nullptr, 0,
		 {{0, "wlx0", "2", "0"}},
		 {{"cfg_group", std::string(group) + "0"}},
		 0,
		 {{1, "02"}, {2, "00"}, {7, "00000000"}, {18, "A0000000"}, {19, "00"}, {21, "00"}}},
		{"a new node text that is no MAC is left out",
		 4, "aa:bb:cc:dd:ee:zz", 0,
		 {{0, "wlx0", "2", "0"}},
		 {},
		 0,
		 {{1, "04"}, {2, "00"}, {7, "00000000"}, {18, "A0000000"}, {19, "00"}, {21, "00"}}},
	};
	// Collects one tab-separated row per case for the python3 decoder: the case name, the produced
	// text, and JSON with the expected attributes and the group (null when none is set).
	std::string lines;
	for (const ElementCase &c : cases) {
		// One test runs the whole table, so SetUp is repeated per case. The default wl settings
		// are then removed so that only the case's units exist.
		SetUp();
		for (const char *k : {"wl0_nband", "wl0_nband_type", "wl0_ifname", "wl0.1_ifname", "wl1_nband",
				      "wl1_nband_type", "wl1_ifname", "wl1.1_ifname"})
			nvram_unset(k);
		// wl_ifnames must list as many names as the highest unit plus one, so that unit numbers
		// line up. Units 0 to 4 give "eth0 eth1 eth2 eth3 eth4", even though unit 3 may carry
		// nothing.
		std::string names;
		int count = 0;
		for (const Unit &u : c.units)
			count = std::max(count, u.unit + 1);
		for (int i = 0; i < count; ++i)
			names += (i ? " eth" : "eth") + std::to_string(i);
		nvram_set("wl_ifnames", names.c_str());
		for (const Unit &u : c.units) {
			const std::string p = "wl" + std::to_string(u.unit) + "_";
			nvram_set((p + "ifname").c_str(), u.ifname);
			// The "a unit without band" case relies on this: its nband stays unset, and the table
			// expects a 00 byte in that slot.
			if (*u.nband)
				nvram_set((p + "nband").c_str(), u.nband);
			nvram_set((p + "nband_type").c_str(), u.nbandType);
		}
		for (const auto &kv : c.settings) {
			if (kv.first == "mlo_file") {
				fs::create_directories("/tmp/.platform");
				write_file("/tmp/.platform/mlo_connection", kv.second + "\n");
			} else {
				nvram_set(kv.first.c_str(), kv.second.c_str());
			}
		}
		// The time stamp becomes attribute 7, e.g. 0x01020304 gives "01020304".
		cm_setOnboardingTimestamp(c.ts);
		const std::string got = cm_geneateBeaconVsie(c.status, c.newMac, c.full);
		const std::string want = expected_text(c);
		EXPECT_TRUE(matches(want, got)) << c.what << "\n want " << want << "\n got  " << got;
		// Every variant, full or short, must fit within CM_OB_VSIE_MAX.
		EXPECT_LE(got.size(), CM_OB_VSIE_MAX) << c.what;

		std::string attrs = "[";
		for (const auto &a : c.attrs)
			attrs += (attrs.size() > 1 ? "," : "") + std::string("[") + std::to_string(a.first) + ",\"" +
				 a.second + "\"]";
		attrs += "]";
		const auto g = c.settings.find("cfg_group");
		const std::string groupJson = g != c.settings.end() ? "\"" + g->second + "\"" : "null";
		lines += std::string(c.what) + "\t" + got + "\t{\"attrs\":" + attrs + ",\"group\":" + groupJson + "}\n";
	}
	// The same elements, decoded apart from this code.
	write_file("/tmp/obvsie_cases.txt", lines);
	// The decoder must exit with 0. Its output file is shown when it does not.
	EXPECT_EQ(run_program({"/usr/bin/python3", NODEAGENT_TEST_SOURCE_DIR "/obvsie_decode.py",
			       "/tmp/obvsie_cases.txt"},
			      "", "/tmp/obvsie_decoded.txt"),
		  0)
		<< read_file("/tmp/obvsie_decoded.txt");
}

TEST_F(Onboarding, GroupHashIsFreshlySaltedAndNeverLogged)
{
	const char *group = "0123456789abcdef0123456789ABCDEF";
	// Both hashes come from the same 32-character group, so any difference between them comes from
	// the salt.
	const std::string a = cm_geneateHashValue(group);
	const std::string b = cm_geneateHashValue(group);
	ASSERT_EQ(a.size(), 40u);
	ASSERT_EQ(b.size(), 40u);
	EXPECT_NE(a, b) << "a fresh salt each time";
	// "0314" is attribute 3 with a length of 0x14, i.e. 20 bytes, in front of each hash. This lets
	// the decoder check both hashes against the group.
	const std::string line = std::string("hash a\t0314") + a + "\t{\"attrs\":[[3,\"hash\"]],\"group\":\"" + group +
				 "\"}\nhash b\t0314" + b + "\t{\"attrs\":[[3,\"hash\"]],\"group\":\"" + group + "\"}\n";
	write_file("/tmp/obvsie_hash.txt", line);
	EXPECT_EQ(run_program({"/usr/bin/python3", NODEAGENT_TEST_SOURCE_DIR "/obvsie_decode.py", "/tmp/obvsie_hash.txt"},
			      "", "/tmp/obvsie_hash_out.txt"),
		  0)
		<< read_file("/tmp/obvsie_hash_out.txt");
	// Input that is null, or not hex (the last character is 'g'), gives an empty hash. Each case
	// leaves a log line, checked next.
	EXPECT_EQ(cm_geneateHashValue(nullptr), "");
	EXPECT_EQ(cm_geneateHashValue("0123456789abcdef0123456789abcdeg"), "");
	EXPECT_NE(logs().find("str2hex is failed"), std::string::npos);
	EXPECT_NE(logs().find("inVal is NULL"), std::string::npos);
	// Neither hash may reach the logs, so 32 characters of each are searched for.
	EXPECT_EQ(logs().find(a.substr(0, 32)), std::string::npos);
	EXPECT_EQ(logs().find(b.substr(0, 32)), std::string::npos);
}

// ---- Onboarding events -----------------------------------------------

TEST_F(Onboarding, FirstOffThenAvailable)
{
	// The ts of 77 is 0x4D, so attribute 7 reads "07040000004D" in the full element.
	event(R"({"type":1,"ts":77})");
	const std::string full = cm_getBeaconVsie();
	const std::string shortText = cm_getFhVsie();
	EXPECT_EQ(full, cm_geneateBeaconVsie(1, nullptr, 1));
	EXPECT_EQ(shortText, cm_geneateBeaconVsie(1, nullptr, 0));
	EXPECT_NE(full.find("07040000004D"), std::string::npos) << full;
	// Nothing held yet: nothing deleted, both elements added.
	EXPECT_EQ(calls(), (std::vector<std::string>{"add_beacon_vsie " + full, "add_beacon_vsie_FH " + shortText}));
	EXPECT_EQ(advertised("wlx0"), std::vector<std::string>{full});
	EXPECT_EQ(advertised("wlx1"), std::vector<std::string>{full});
	EXPECT_EQ(advertised("wlx2"), std::vector<std::string>{shortText});
	EXPECT_EQ(advertised("wlx3"), std::vector<std::string>{shortText});
	EXPECT_EQ(read_file("/tmp/obstatus"), "1");
	EXPECT_EQ(read_file("/tmp/obvsie"), full);
	EXPECT_EQ(read_file("/tmp/fh_vsie"), shortText);
	EXPECT_EQ(get("cfg_obstatus"), "1");
	EXPECT_EQ(rc(), std::vector<std::string>{});
	// Status 1 does not count as available; status 2 below does.
	EXPECT_EQ(cm_isObAvailable(), 0);

	event(R"({"type":2})");
	const std::string avail = cm_getBeaconVsie();
	// "010102" is attribute 1, one byte long, holding status 2. With no ts in the event, the old
	// time stamp is kept.
	EXPECT_EQ(avail.substr(0, 6), "010102");
	EXPECT_NE(avail.find("07040000004D"), std::string::npos) << "the time stamp stays";
	EXPECT_EQ(advertised("wlx0"), std::vector<std::string>{avail});
	EXPECT_EQ(advertised("wlx2"), std::vector<std::string>{shortText}) << "the fronthaul element stays";
	const std::vector<std::string> c = calls();
	// Only the full element is replaced: the earlier two adds, then a delete of the old full
	// element and an add of the new one. The short element is not touched again.
	ASSERT_EQ(c.size(), 4u);
	EXPECT_EQ(c[2], "del_beacon_vsie " + full);
	EXPECT_EQ(c[3], "add_beacon_vsie " + avail);
	EXPECT_EQ(read_file("/tmp/obstatus"), "2");
	EXPECT_EQ(read_file("/tmp/obvsie"), avail);
	// Becoming available asks for the onboarding monitor exactly once.
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_obd_monitor"});
	EXPECT_EQ(cm_isObAvailable(), 1);

	// With the onboarding monitor running, it is not restarted.
	NamedProcess obd("obd_monitor");
	event(R"({"type":2,"ts":78})");
	// With a process named obd_monitor already running, no second restart is requested. The new ts
	// of 78 shows as 0x4E.
	EXPECT_EQ(rc().size(), 1u);
	EXPECT_NE(cm_getBeaconVsie().find("07040000004E"), std::string::npos);
}

TEST_F(Onboarding, AvailableWithASelectedNewNode)
{
	event(R"({"type":2,"ts":5})");
	// The journal is cleared so that only what the selection requests is seen.
	fs::remove("/tmp/.rc/journal");
	event(std::string(R"({"type":2,"ts":9,"new_re_mac":")") + NEW_MAC + R"(","ob_path":1})");
	const std::string el = cm_getBeaconVsie();
	EXPECT_EQ(el, cm_geneateBeaconVsie(2, NEW_MAC, 1));
	// "0406" is attribute 4, six bytes long, holding the new node's MAC.
	EXPECT_NE(el.find("0406AABBCCDDEE01"), std::string::npos) << el;
	EXPECT_EQ(cm_getOnboardingTimestamp(), 5u) << "a selection does not take the time stamp";
	EXPECT_EQ(rc(), std::vector<std::string>{}) << "nor touches the onboarding monitor";
	EXPECT_EQ(read_file("/tmp/obvsie"), el);

	// Over Ethernet the mesh library learns the new node; nothing else changes.
	const std::vector<std::string> before = calls();
	// With ob_path 2 the MAC goes to the mesh library as a peer. Neither the element nor the
	// platform calls change.
	event(R"({"type":2,"new_re_mac":"aa:bb:cc:dd:ee:02","ob_path":2})");
	EXPECT_EQ(calls(), before);
	EXPECT_EQ(cm_getBeaconVsie(), el);
	EXPECT_EQ(read_lines("/tmp/.trel/calls"), std::vector<std::string>{"set_peermac aa:bb:cc:dd:ee:02"});
}

// A selection whose new node MAC is refused (too long, not a text) is still
// a selection: the onboarding interface, the time stamp and the onboarding
// monitor stay as they are, and no MAC is advertised or handed on.
TEST_F(Onboarding, ASelectionWithARefusedMacStaysASelection)
{
	// Subunit 1 for the onboarding interface. It is raised first so that the checks below can see
	// it stay up.
	nvram_set("obvif_cap_subunit", "1");
	event(R"({"type":2,"ts":5})");
	ASSERT_EQ(cm_obVifDownUp(1), 1);
	fs::remove("/tmp/.rc/journal");
	// The two refused values are a 40-character text and the number 7.
	for (const std::string &mac : {"\"" + std::string(40, 'a') + "\"", std::string("7")}) {
		event(R"({"type":2,"ts":9,"ob_path":1,"new_re_mac":)" + mac + "}");
		// The element equals one built with no new node, so the refused MAC is not advertised.
		EXPECT_EQ(cm_getBeaconVsie(), cm_geneateBeaconVsie(2, nullptr, 1)) << mac;
		EXPECT_EQ(cm_getOnboardingTimestamp(), 5u) << mac;
		EXPECT_EQ(cm_vifIsUp(), 1) << mac;
		EXPECT_EQ(rc(), std::vector<std::string>{}) << mac;
		event(R"({"type":2,"ts":9,"ob_path":2,"new_re_mac":)" + mac + "}");
		EXPECT_FALSE(fs::exists("/tmp/.trel/calls")) << mac;
		EXPECT_EQ(cm_getOnboardingTimestamp(), 5u) << mac;
		EXPECT_EQ(cm_vifIsUp(), 1) << mac;
	}
	EXPECT_EQ(read_file("/tmp/obstatus"), "2");
}

TEST_F(Onboarding, LockedOverEthernet)
{
	// The element held before the locked event, which must stay advertised.
	event(R"({"type":2})");
	const std::string el = cm_getBeaconVsie();
	NamedProcess obd("obd_monitor");
	// re_mac names this node in lower case while lan_hwaddr is upper case, and the test expects
	// this node to negotiate, so the comparison ignores case.
	event(R"({"type":4,"ob_path":2,"ob_group":"g1","re_mac":"02:4e:00:00:00:02","new_re_mac":"aa:bb:cc:dd:ee:03"})");
	EXPECT_EQ(get("cfg_obstatus"), "4");
	// The store takes status 4 but the status file and the element keep status 2.
	EXPECT_EQ(read_file("/tmp/obstatus"), "2") << "the file keeps the status before";
	EXPECT_EQ(cm_getBeaconVsie(), el);
	EXPECT_EQ(get("cfg_obnewre"), "aa:bb:cc:dd:ee:03");
	EXPECT_EQ(read_lines("/tmp/.trel/calls"), std::vector<std::string>{"set_group g1"});
	EXPECT_NE(milestones().find("start to negotiate ob key"), std::string::npos);
	// Still alive after 300 ms: this node negotiates, so the monitor is not ended.
	EXPECT_FALSE(obd.terminated(300)) << "this node negotiates: the monitor stays";
	EXPECT_EQ(cm_getNewReMac(), "aa:bb:cc:dd:ee:03");

	event(R"({"type":4,"ob_path":2,"re_mac":"02:4e:00:00:00:09"})");
	EXPECT_TRUE(obd.terminated());
	EXPECT_NE(milestones().find("don't need to negotiate ob key, stop obd_monitor"), std::string::npos);
	// A locked event naming another node ends the monitor with SIGTERM and clears the new node's
	// MAC kept from the earlier event.
	EXPECT_EQ(cm_getNewReMac(), "") << "each locked event starts the two MACs afresh";
}

TEST_F(Onboarding, LockedNamingAnotherNodeThenOff)
{
	// With smart connect on, a locked event stops the band-steering daemon and leaves
	// /tmp/bsdstatus as the marker that this agent stopped it.
	nvram_set("smart_connect_x", "1");
	auto bsd = std::make_unique<NamedProcess>("bsd");
	NamedProcess obd("obd_monitor");
	event(std::string(R"({"type":4,"ts":3,"re_mac":"02:4e:00:00:00:09","new_re_mac":")") + NEW_MAC + "\"}");
	const std::string el = cm_getBeaconVsie();
	EXPECT_EQ(el, cm_geneateBeaconVsie(4, NEW_MAC, 1));
	EXPECT_EQ(read_file("/tmp/obstatus"), "4");
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc stop_bsd"});
	EXPECT_TRUE(fs::exists("/tmp/bsdstatus"));
	EXPECT_TRUE(obd.terminated());
	// This node is not named, so no registrar (WPS monitor) starts and no new node is stored.
	EXPECT_EQ(cm_wpsMonitorRunning(), 0);
	EXPECT_EQ(get("cfg_obnewre"), "(unset)");
	EXPECT_NE(milestones().find("stop the daemon of smart connect"), std::string::npos);
	EXPECT_NE(milestones().find("don't need to start wps registrar"), std::string::npos);

	// The band-steering daemon this agent stopped is started again.
	bsd.reset();
	// Both settings are preset so the test can see that the "off" event removes them.
	nvram_set("cfg_obnewre", "x");
	nvram_set("wps_via_vif", "1");
	event(R"({"type":1})");
	EXPECT_EQ(rc(), (std::vector<std::string>{"notify_rc stop_bsd", "notify_rc start_bsd"}));
	EXPECT_FALSE(fs::exists("/tmp/bsdstatus"));
	EXPECT_EQ(get("cfg_obnewre"), "(unset)");
	EXPECT_EQ(get("wps_via_vif"), "(unset)");
	EXPECT_EQ(advertised("wlx0"), std::vector<std::string>{cm_getBeaconVsie()});

	// Without smart connect the marker stays.
	nvram_set("smart_connect_x", "0");
	// With smart connect off, the marker is neither used nor removed, and no service request is
	// added.
	write_file("/tmp/bsdstatus", "");
	event(R"({"type":1})");
	EXPECT_TRUE(fs::exists("/tmp/bsdstatus"));
	EXPECT_EQ(rc().size(), 2u);
}

// The registrar's outcome (wps_proc_status when the run ends) and the report.
TEST_F(Onboarding, WpsMonitorReportsTheOutcome)
{
	// By this table, proc status "2" and "7" report status 3 without fail_result. The others
	// report status 4, with fail_result 6 for "0" and "4", 7 for "8", and 5 for "3", "1" and a run
	// that never ends.
	struct Case {
		const char *procStatus; // nullptr: the run never ends
		int status, failResult;
	} cases[] = {
		{"2", 3, 0}, {"7", 3, 0}, {"0", 4, 6}, {"4", 4, 6}, {"3", 4, 5}, {"8", 4, 7}, {"1", 4, 5}, {nullptr, 4, 5},
	};
	for (const Case &c : cases) {
		// Each case needs fresh state and a fresh journal, so SetUp runs per case.
		SetUp();
		// Steps long enough that the test's stop lands before the limit.
		cm_setObStepMsForTest(200);
		const std::string what = c.procStatus ? c.procStatus : "no end";
		// A stop before the monitor starts is lost.
		nvram_set("wps_proc_status", "2");
		cm_stopWps();
		event(std::string(R"({"type":4,"re_mac":"02:4e:00:00:00:02","new_re_mac":")") + NEW_MAC + "\"}");
		EXPECT_EQ(get("cfg_obnewre"), NEW_MAC) << what;
		EXPECT_EQ(get("cfg_obfailresult"), "0") << what;
		// The monitor may already have reported before the test sees it running, so either
		// condition ends the wait.
		ASSERT_TRUE(wait_until([] { return cm_wpsMonitorRunning() == 1 || !reports().empty(); })) << what;
		if (c.procStatus) {
			nvram_set("wps_proc_status", c.procStatus);
			cm_stopWps();
		}
		ASSERT_TRUE(wait_until([] { return !reports().empty() && !cm_wpsMonitorRunning(); })) << what;
		const auto r = reports();
		ASSERT_EQ(r.size(), 1u) << what;
		// Type 38 is the report kind the WPS outcome goes out as.
		EXPECT_EQ(r[0].first, 38) << what;
		json_object *o = json_tokener_parse(r[0].second.c_str());
		ASSERT_NE(o, nullptr) << r[0].second;
		json_object *v = nullptr, *m = nullptr;
		ASSERT_TRUE(json_object_object_get_ex(o, "status", &v));
		EXPECT_EQ(json_object_get_int(v), c.status) << what;
		// fail_result exists only with status 4; v is then reused to read it.
		EXPECT_EQ(json_object_object_get_ex(o, "fail_result", &v), c.status == 4) << what;
		if (c.status == 4) {
			EXPECT_EQ(json_object_get_int(v), c.failResult) << what;
		}
		// The report is keyed by this node's own MAC and holds the new node's MAC beneath it.
		ASSERT_TRUE(json_object_object_get_ex(o, OWN_MAC, &v)) << r[0].second;
		ASSERT_TRUE(json_object_object_get_ex(v, "mac", &m));
		EXPECT_STREQ(json_object_get_string(m), NEW_MAC);
		json_object_put(o);
		const std::vector<std::string> services = rc();
		// Each run starts the WPS method service and stops it when it ends.
		EXPECT_EQ(services, (std::vector<std::string>{"notify_rc start_wps_method_ob", "notify_rc stop_wps_method_ob"}))
			<< what;
		EXPECT_NE(milestones().find("start wps registrar"), std::string::npos);
	}
}

TEST_F(Onboarding, OneWpsMonitorAtATimeAndOutsideTextsStayJson)
{
	cm_setObStepMsForTest(200);
	nvram_set("cfg_obnewre", "x");
	// The new node's MAC holds a quote and a brace, so the report must escape it to stay valid
	// JSON and give back the same text.
	const std::string ev = R"({"type":4,"re_mac":"02:4E:00:00:00:02","new_re_mac":"a\"b}c"})";
	event(ev);
	ASSERT_TRUE(wait_until([] { return cm_wpsMonitorRunning() == 1; }));
	// A second event while a monitor runs must be refused, which the log line confirms.
	event(ev);
	EXPECT_NE(logs().find("a wps monitor runs already"), std::string::npos);
	nvram_set("wps_proc_status", "2");
	cm_stopWps();
	ASSERT_TRUE(wait_until([] { return !cm_wpsMonitorRunning(); }));
	// Gives a wrongly started second monitor time to report before the count is checked.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const auto r = reports();
	ASSERT_EQ(r.size(), 1u) << "one monitor, one report";
	json_object *o = json_tokener_parse(r[0].second.c_str());
	ASSERT_NE(o, nullptr) << r[0].second;
	json_object *v = nullptr, *m = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(o, OWN_MAC, &v));
	ASSERT_TRUE(json_object_object_get_ex(v, "mac", &m));
	EXPECT_STREQ(json_object_get_string(m), "a\"b}c");
	json_object_put(o);
}

// ---- The onboarding interface ----------------------------------------

TEST_F(Onboarding, VifTimeoutsAndNothingToTakeDownAtStart)
{
	// At the start the interface is already down, so taking it down returns 1 with no platform
	// call.
	EXPECT_EQ(cm_obVifDownUp(0), 1);
	EXPECT_EQ(calls(), std::vector<std::string>{});
	EXPECT_NE(logs().find("action (0) is same as vifIsUp (0), do nothing"), std::string::npos);
	// The new node's times as the master relays them; huge ones keep the
	// interface up as long as an int can say, never wrap to a short wait.
	const struct {
		// By this table the time-out is reboot + conn + traffic + 180 s, a traffic time of 0
		// counting as 180: 60+60+180+180 = 480. A sum past INT_MAX stays at INT_MAX.
		int reboot, conn, traffic, timeout;
	} times[] = {
		{60, 60, 60, 360},
		{60, 60, 0, 480},
		{INT_MAX, 60, 60, INT_MAX},
		{INT_MAX, INT_MAX, INT_MAX, INT_MAX},
	};
	for (const auto &t : times) {
		cm_computeVifDownTimeout(t.reboot, t.conn, t.traffic);
		EXPECT_EQ(cm_vifDownTimeout(), t.timeout) << t.reboot << " " << t.conn << " " << t.traffic;
	}
	// Action 7 is neither 0 nor 1 and returns 0.
	EXPECT_EQ(cm_obVifDownUp(7), 0);
}

TEST_F(Onboarding, VifUpReportedAndTakenDownAfterItsTimeout)
{
	cm_setObStepMsForTest(50);
	// The subunit's passphrase is what the report carries as ob_key, and it must never reach the
	// logs.
	nvram_set("obvif_cap_subunit", "3");
	nvram_set("wl0.3_wpa_psk", "Vif Secret 9");
	// Another node named: nothing happens.
	event(R"({"type":5,"re_mac":"02:4e:00:00:00:09"})");
	// Another node's re_mac starts no waiter and makes no platform call.
	EXPECT_EQ(cm_vifWaitersRunning(), 0);
	EXPECT_EQ(calls(), std::vector<std::string>{});

	// 1 + 1 + 3 + 180 = 185 s: 38 checks of 5 s.
	event(R"({"type":5,"re_mac":"02:4e:00:00:00:02","reboot_time":1,"conn_timeout":1,"traffic_timeout":3})");
	EXPECT_EQ(cm_vifDownTimeout(), 185);
	ASSERT_TRUE(wait_until([] { return !reports().empty(); }));
	// vif_status 1 means the interface came up. The report is sent by the waiter thread, hence the
	// wait before it.
	EXPECT_EQ(reports()[0].second, R"({"status":8,"vif_status":1,"ob_key":"Vif Secret 9"})");
	EXPECT_EQ(get_wlan_service_status(0, 3), 1);
	EXPECT_EQ(get("cfg_obvif_up"), "1");
	EXPECT_EQ(get("wps_via_vif"), "1");
	// A wait of 38 steps cannot be over this soon.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_EQ(cm_vifIsUp(), 1);
	// 38 steps of 50 ms take about 1.9 s; 20 s leaves room for a slow runner.
	ASSERT_TRUE(wait_until([] { return cm_vifWaitersRunning() == 0; }, 20000));
	EXPECT_EQ(get_wlan_service_status(0, 3), 0);
	EXPECT_EQ(get("cfg_obvif_up"), "0");
	// Exactly one raise and one take-down of unit 0 subunit 3.
	EXPECT_EQ(calls(), (std::vector<std::string>{"set_wlan_service_status 0 3 1", "set_wlan_service_status 0 3 0"}));
	EXPECT_EQ(logs().find("Vif Secret 9"), std::string::npos);
}

size_t occurrences(const std::string &text, const std::string &what)
{
	size_t n = 0;
	// Restarting the search one character after each hit counts overlapping occurrences as well.
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

// Two checks start two waiters, each reporting; a later check's times
// lengthen the wait of the earlier one (read again at every step), and
// both end when the master takes the interface down.
TEST_F(Onboarding, TwoChecksWaitTogetherAndBothEndWhenTheVifGoesDown)
{
	cm_setObStepMsForTest(20);
	// With re_mode 1 the subunit is read from obvif_re_subunit, and the interface lands on unit 0
	// subunit 2.
	nvram_set("re_mode", "1");
	nvram_set("obvif_re_subunit", "2");
	// 1 + 1 + 3 + 180 = 185 s: the first waiter alone would end after 38 steps.
	event(R"({"type":5,"re_mac":"02:4E:00:00:00:02","reboot_time":1,"conn_timeout":1,"traffic_timeout":3})");
	ASSERT_TRUE(wait_until([] { return reports().size() == 1; }));
	// 900 × 3 + 180 = 2880 s, far beyond the test, so this check's times keep both waiters
	// waiting.
	event(R"({"type":5,"re_mac":"02:4E:00:00:00:02","reboot_time":900,"conn_timeout":900,"traffic_timeout":900})");
	ASSERT_TRUE(wait_until([] { return reports().size() == 2; }));
	// No passphrase is set for this subunit, so ob_key is empty.
	EXPECT_EQ(reports()[1].second, R"({"status":8,"vif_status":1,"ob_key":""})");
	EXPECT_EQ(cm_vifWaitersRunning(), 2);
	// Past 60 steps (300 s) both still wait and the interface is up.
	std::this_thread::sleep_for(std::chrono::milliseconds(60 * 20));
	EXPECT_EQ(cm_vifWaitersRunning(), 2);
	EXPECT_EQ(cm_vifIsUp(), 1);
	// Notify type 32 takes it down; both waiters stop.
	cm_notifyAct(32, R"({"notify_type":32})");
	EXPECT_EQ(get_wlan_service_status(0, 2), 0);
	ASSERT_TRUE(wait_until([] { return cm_vifWaitersRunning() == 0; }));
	// Each of the two waiters logs its own stop once.
	EXPECT_EQ(occurrences(read_file("/tmp/console"), "vif is down, stop to wait"), 2u);
	EXPECT_EQ(get("cfg_obvif_up"), "0");
}

// A later check that shortens the time-out ends the earlier waiter's wait
// at its next step when the earlier one has already waited longer: the
// interface goes down counted from the first check, not from the last.
TEST_F(Onboarding, ALaterCheckShortensTheWaitOfAnEarlierOne)
{
	constexpr int step = 25;
	cm_setObStepMsForTest(step);
	nvram_set("obvif_cap_subunit", "1");
	// 2880 s, so the first waiter does not end on its own during the test.
	event(R"({"type":5,"re_mac":"02:4e:00:00:00:02","reboot_time":900,"conn_timeout":900,"traffic_timeout":900})");
	ASSERT_TRUE(wait_until([] { return reports().size() == 1; }));
	// The first waiter is past 240 s.
	ASSERT_TRUE(wait_until([] { return cm_vifLongestWaitForTest() >= 240; }, 60000));
	ASSERT_EQ(cm_vifIsUp(), 1);
	// 185 s: the first waiter is over it; the second would take the
	// interface down after 190 s of its own.
	event(R"({"type":5,"re_mac":"02:4e:00:00:00:02","reboot_time":1,"conn_timeout":1,"traffic_timeout":3})");
	// Taken down by the first waiter. (When that happens before the second
	// check's thread brings the interface up, the second one raises it
	// again for its own wait; either way the first wait ended early.)
	ASSERT_TRUE(wait_until([] {
		// Waits for the take-down of unit 0 subunit 1, whichever waiter made it.
		return occurrences(read_file("/tmp/.platform/calls"), "set_wlan_service_status 0 1 0") > 0;
	}));
	const std::string said = logs();
	const std::string over = "vif down time-out 185 s passed after ";
	const size_t at = said.find(over);
	ASSERT_NE(at, std::string::npos) << said;
	// The log states how many seconds had passed. At least 240 proves the first waiter ended it,
	// since the second one would stop near 190.
	EXPECT_GE(std::atoi(said.c_str() + at + over.size()), 240)
		<< "the interface was taken down by the second check's own wait: " << said.substr(at, 80);
	ASSERT_TRUE(wait_until([] { return cm_vifWaitersRunning() == 0; }));
	EXPECT_EQ(get_wlan_service_status(0, 1), 0);
	// One report per check.
	EXPECT_EQ(reports().size(), 2u);
}

// Checks that come faster than their waiters can report are each brought
// up and reported; no more than CM_VIF_WAITERS_MAX waiters run, and those
// take the interface down for all.
TEST_F(Onboarding, EveryCheckInAFloodIsReported)
{
	cm_setObStepMsForTest(20);
	// A sender delay of 100 ms makes checks arrive faster than the waiters can report them.
	g_sendDelayMs = 100;
	constexpr int checks = CM_VIF_WAITERS_MAX + 3;
	int most = 0;
	for (int i = 0; i < checks; ++i) {
		event(R"({"type":5,"re_mac":"02:4e:00:00:00:02"})");
		// Samples the running waiters after each check, to prove the limit is never exceeded.
		most = std::max(most, cm_vifWaitersRunning());
	}
	EXPECT_LE(most, CM_VIF_WAITERS_MAX);
	// Every check is reported, including those past the waiter limit.
	ASSERT_TRUE(wait_until([] { return reports().size() == static_cast<size_t>(checks); }));
	for (const auto &r : reports())
		EXPECT_EQ(r.second, R"({"status":8,"vif_status":1,"ob_key":""})");
	EXPECT_NE(logs().find("onboarding vif waiters run already"), std::string::npos);
	EXPECT_EQ(cm_vifIsUp(), 1);
	cm_notifyAct(32, R"({"notify_type":32})");
	ASSERT_TRUE(wait_until([] { return cm_vifWaitersRunning() == 0; }));
	// No subunit setting is made here, and it is subunit 0 of unit 0 that is checked.
	EXPECT_EQ(get_wlan_service_status(0, 0), 0);
}

TEST_F(Onboarding, VifThatCannotBeReportedOrRaised)
{
	nvram_set("obvif_cap_subunit", "1");
	{
		std::lock_guard<std::mutex> g(g_reportLock);
		// The sender fails, so the interface is taken back down and wps_via_vif is not left set.
		g_sendResult = 0;
	}
	event(R"({"type":5,"re_mac":"02:4e:00:00:00:02"})");
	ASSERT_TRUE(wait_until([] { return cm_vifWaitersRunning() == 0 && !reports().empty(); }));
	EXPECT_EQ(get_wlan_service_status(0, 1), 0) << "taken down again";
	EXPECT_EQ(get("wps_via_vif"), "(unset)");
	EXPECT_NE(logs().find("Fail to send TCP packet!"), std::string::npos);

	// SetUp clears state between the two halves; the second half makes the platform's raise fail
	// instead.
	SetUp();
	nvram_set("obvif_cap_subunit", "1");
	fs::create_directories("/tmp/.platform/fail");
	write_file("/tmp/.platform/fail/set_wlan_service_status", "");
	event(R"({"type":5,"re_mac":"02:4e:00:00:00:02"})");
	ASSERT_TRUE(wait_until([] { return cm_vifWaitersRunning() == 0 && !reports().empty(); }));
	// vif_status 0 reports that the interface could not be raised.
	EXPECT_EQ(reports()[0].second, R"({"status":8,"vif_status":0,"ob_key":""})");
	EXPECT_EQ(get("wps_via_vif"), "(unset)");
	EXPECT_EQ(cm_vifIsUp(), 0);
}

// ---- Notify 18, refused events, concurrent events --------------------

int g_costRequests = 0;
// Counts the network cost requests and reports success.
int count_cost_request()
{
	++g_costRequests;
	return 1;
}

TEST_F(Onboarding, RefreshFromTheStoredStatus)
{
	cm_setNetworkCostRequest(count_cost_request);
	g_costRequests = 0;
	// Notify 18 asks for the network cost once. With no stored status, it only logs "unknown
	// onboarding type" and advertises nothing.
	cm_notifyAct(18, R"({"notify_type":18})");
	EXPECT_EQ(g_costRequests, 1);
	EXPECT_NE(logs().find("unknown onboarding type"), std::string::npos);
	EXPECT_EQ(calls(), std::vector<std::string>{});

	// A stored locked status comes back as a locked event without re_mac:
	// no registrar.
	nvram_set("cfg_obstatus", "4");
	// A stored status of 4 is rebuilt as a locked event without re_mac: element status 4, no
	// registrar and no service request.
	cm_refreshOnboardingVsie();
	EXPECT_EQ(cm_getBeaconVsie().substr(0, 6), "010104");
	EXPECT_EQ(cm_wpsMonitorRunning(), 0);
	EXPECT_EQ(rc(), std::vector<std::string>{});
	cm_setNetworkCostRequest(nullptr);
}

TEST_F(Onboarding, EventsThatAreRefused)
{
	// Each text is refused: not JSON, an array, no type, a type that is an object, a re_mac of 17
	// × 3 + 2 = 53 bytes, a re_mac that is a number, and type 5 without re_mac.
	for (const char *text : {"not json", "[1,2]", R"({"ts":5})", R"({"type":{"x":1}})",
				 R"({"type":4,"re_mac":"02:4e:00:00:00:02:02:4e:00:00:00:02:02:4e:00:00:00:02"})",
				 R"({"type":4,"re_mac":7})", R"({"type":5})"}) {
		event(text);
		EXPECT_EQ(cm_wpsMonitorRunning(), 0) << text;
		EXPECT_EQ(cm_vifWaitersRunning(), 0) << text;
	}
	// No refused event requests any service.
	EXPECT_EQ(rc(), std::vector<std::string>{});
	EXPECT_NE(logs().find("re_mac of 53 bytes is too long, ignored"), std::string::npos);
	EXPECT_NE(logs().find("re_mac is not a text, ignored"), std::string::npos);
}

// Events from several threads at once leave one element advertised, the one
// held and written to /tmp/obvsie.
TEST_F(Onboarding, ConcurrentEventsLeaveOneElement)
{
	std::vector<std::thread> threads;
	// Eight threads send ten events each, alternating types 1 and 2, each with its own ts.
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([t] {
			for (int i = 0; i < 10; ++i) {
				const int type = (t + i) % 2 ? 2 : 1;
				event("{\"type\":" + std::to_string(type) + ",\"ts\":" + std::to_string(t * 100 + i) + "}");
			}
		});
	for (auto &th : threads)
		th.join();
	const std::string el = cm_getBeaconVsie();
	// One line per interface means every added element was matched by the deletion of the one held
	// before it.
	EXPECT_EQ(advertised("wlx0"), std::vector<std::string>{el});
	EXPECT_EQ(advertised("wlx1"), std::vector<std::string>{el});
	EXPECT_EQ(advertised("wlx2"), std::vector<std::string>{cm_getFhVsie()});
	EXPECT_EQ(read_file("/tmp/obvsie"), el);
	// Character 5 of the element is the last digit of the status byte, e.g. "010102" gives "2".
	EXPECT_EQ(read_file("/tmp/obstatus"), el.substr(5, 1));
}

} // namespace
