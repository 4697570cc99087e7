// The local daemons' events as the node handles them: the service
// controller's "rc" table, the wireless events gathered in
// /tmp/wclientlist.json, probe-request vendor elements, Ethernet events and
// their onboarding reports. Runs inside the namespace runner (real settings
// store, service controller and simulated driver of the node).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_ethevent.h"
#include "cm_evjson.h"
#include "cm_files.h"
#include "cm_ipc.h"
#include "cm_rc.h"
#include "cm_wevent.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_calls[8];
std::string g_configText;

void reset_hooks()
{
	for (auto &c : g_calls)
		c = 0;
	g_configText.clear();
	cm_localEvents = {};
	cm_localEvents.stopWps = [] { ++g_calls[1]; };
	cm_localEvents.reportConnStatus = [] { ++g_calls[2]; return 1; };
	cm_localEvents.requestTopology = [] { ++g_calls[3]; return 1; };
	cm_localEvents.refreshOnboardingVsie = [] { ++g_calls[5]; };
	cm_localEvents.configChanged = [](const char *m) { ++g_calls[6]; g_configText = m; };
	cm_localEvents.processRadarDetection = [] { ++g_calls[4]; };
}

std::string console()
{
	return read_file("/tmp/console");
}

class Events : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/tmp/.rc", "/tmp/console", "/tmp/.wl", "/tmp/.platform",
				      CM_WCLIENT_LIST_FILE})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		nvram_set("cfg_dbg", "1");
		nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
		reset_hooks();
		clock_ = 1000;
		cm_setClockForTest([] { return clock_.load(); });
	}
	void TearDown() override
	{
		cm_setClockForTest(nullptr);
		cm_localEvents = {};
	}
	static std::atomic<int64_t> clock_;
};
std::atomic<int64_t> Events::clock_{0};

// ---- JSON texts of the daemons ----

TEST(EvJson, OneWholeText)
{
	const struct {
		const char *text;
		bool ok;
	} rows[] = {
		{"{}", true}, {" {\"a\":1} \n", true}, {"1", true}, {"\"x\"", true},
		{"{}x", false}, {"{\"rc\":{\"eid\":2}}{\"rc\":{\"eid\":3}}", false}, {"{", false}, {"", false},
		// A comment that runs to the end of the text: read no further
		// than the text's NUL (the sanitizers watch the copy below).
		{"1///////model_name_{", true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		const std::string copy(r.text);
		EXPECT_EQ(static_cast<bool>(cm_parseJson(copy.c_str())), r.ok);
	}
	EXPECT_FALSE(cm_parseJson(nullptr));

	int id = -7;
	cm_jsonPtr v = cm_parseJson(R"([2,"3","x",null,{},true,2.9,1e300,"99999999999"])");
	const struct {
		bool ok;
		int id;
	} ids[] = {{true, 2}, {true, 3}, {true, 0}, {false, 0}, {false, 0}, {true, 0}, {true, 2}, {false, 0}, {true, 0}};
	for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); ++i) {
		SCOPED_TRACE(i);
		id = -7;
		EXPECT_EQ(cm_eventId(json_object_array_get_idx(v.get(), i), &id), ids[i].ok);
		if (ids[i].ok) {
			EXPECT_EQ(id, ids[i].id);
		}
	}
}

// ---- routing and the "rc" table ----

TEST_F(Events, KeysRouteToTheirHandlers)
{
	const struct {
		const char *text;
		const char *key;
		cm_ipcHandler handler;
	} rows[] = {
		{R"({"wevent":{"eid":1}})", "wevent", cm_weventPacketProcess},
		{R"({"rc":{"eid":"2"},"wevent":{}})", "wevent", cm_weventPacketProcess},
		{R"({"httpd":{},"rc":{"eid":"2"}})", "httpd", nullptr},
		{R"({"rc":{"eid":2}})", "rc", cm_rcPacketProcess},
		{R"({"ethevent":{"eid":1}})", "ethevent", cm_ethEventPacketProcess},
		{R"({"other":1})", nullptr, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		const char *key = nullptr;
		EXPECT_EQ(cm_routeIpcMessage(r.text, &key), r.handler);
		if (r.key)
			EXPECT_STREQ(key, r.key);
		else
			EXPECT_EQ(key, nullptr);
	}
}

TEST_F(Events, RcTable)
{
	const struct {
		const char *text;
		int result;
		int hook;          // the hook called, 0 for none
		const char *log;   // a line the console shows, or nullptr
	} rows[] = {
		{R"({"rc":{"eid":1}})", 1, 1, nullptr},
		{R"({"rc":{"eid":"2"}})", 1, 2, nullptr},
		{R"({"rc":{"eid":2}})", 1, 2, nullptr},
		{R"({"rc":{"eid":3}})", 1, 3, nullptr},
		{R"({"rc":{"eid":4}})", 1, 0, nullptr},
		{R"({"rc":{"eid":5}})", 1, 5, nullptr},
		{R"({"rc":{"eid":6,"config":{"a":"1"}}})", 1, 6, nullptr},
		{R"({"rc":{"eid":7}})", 1, 0, "no corresponding function pointer(7)"},
		{R"({"rc":{"eid":8}})", 1, 0, "no corresponding function pointer(8)"},
		{R"({"rc":{"eid":9}})", 1, 0, nullptr},
		{R"({"rc":{"eid":"x"}})", 1, 0, "no corresponding function pointer(0)"},
		{R"({"rc":{"eid":-1}})", 1, 0, "no corresponding function pointer(-1)"},
		{R"({"rc":{}})", 1, 0, nullptr},
		{R"({"rc":{"eid":null}})", 1, 0, nullptr},
		// Wrong types are refusals, never a crash.
		{R"({"rc":null})", 0, 0, "rc event is not an object"},
		{R"({"rc":"2"})", 0, 0, "rc event is not an object"},
		{R"({"rc":{"eid":{"x":2}}})", 0, 0, "invalid rc event id"},
		{R"({"rc":{"eid":[2]}})", 0, 0, "invalid rc event id"},
		{R"({"rc":{"eid":1e300}})", 0, 0, "invalid rc event id"},
		{"not json", 0, 0, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		reset_hooks();
		fs::remove_all("/tmp/console");
		fs::remove_all("/tmp/.platform");
		EXPECT_EQ(cm_rcPacketProcess(r.text), r.result);
		for (int h = 1; h <= 6; ++h)
			EXPECT_EQ(g_calls[h].load(), h == r.hook ? 1 : 0) << h;
		if (r.log) {
			EXPECT_NE(console().find(r.log), std::string::npos) << console();
		}
		EXPECT_EQ(console().find("fail to process"), std::string::npos);
		// Event 5 rebuilds the neighbour lists after the element.
		EXPECT_EQ(read_lines("/tmp/.platform/calls"),
			  r.hook == 5 ? std::vector<std::string>{"update_nbr_list"} : std::vector<std::string>{});
	}
	reset_hooks();
	ASSERT_EQ(cm_rcPacketProcess(R"({"rc":{"eid":6,"config":{"time_zone":"UTC"}}})"), 1);
	EXPECT_EQ(g_configText, R"({"rc":{"eid":6,"config":{"time_zone":"UTC"}}})") << "the whole message";
}

TEST_F(Events, UnsetHooksAreLoggedOnly)
{
	cm_localEvents = {};
	for (int eid = 1; eid <= 6; ++eid)
		EXPECT_EQ(cm_rcPacketProcess(("{\"rc\":{\"eid\":" + std::to_string(eid) + "}}").c_str()), 1);
	EXPECT_EQ(cm_weventPacketProcess(R"({"wevent":{"eid":4}})"), 1);
	EXPECT_NE(console().find("no status report to send"), std::string::npos);
	EXPECT_NE(console().find("no radar report to send"), std::string::npos);
}

// ---- station events and /tmp/wclientlist.json ----

class Wevent : public Events {
protected:
	void SetUp() override
	{
		Events::SetUp();
		cm_weventForgetMasterForTest();
		// Units 0 (2.4 GHz, a station whose parent AP is 02:AA:..:0E) and
		// 1 (5 GHz); the fronthaul wl1.1 sits on SDN 3.
		nvram_set("wl_ifnames", "eth4 eth5");
		nvram_set("wl0_nband", "2");
		nvram_set("wl1_nband", "1");
		wl_radio(0, "eth4", "band 2\nbss 1\nbssid 02:aa:00:00:00:0e\n");
		wl_radio(1, "eth5", "band 1\nsta 02:00:00:00:00:0a mld=06:00:00:00:00:0a mlo=1\n");
		nvram_set("wl1_vifs", "wl1.1");
		nvram_set("wl1_auth_mode_x", "psk2");
		nvram_set("ap_wifi_rl", "<10>wl1.1>3");
		nvram_set("mtlan_vid_10", "3");
	}
	static int event(int eid, const std::string &mac, const std::string &ifname)
	{
		const std::string m = "{\"wevent\":{\"eid\":" + std::to_string(eid) + ",\"mac_addr\":\"" + mac +
				      "\",\"if_name\":\"" + ifname + "\"}}";
		cm_weventPacketProcess(m.c_str());
		return 0;
	}
	static cm_jsonPtr file()
	{
		return cm_parseJson(read_file(CM_WCLIENT_LIST_FILE).c_str());
	}
	// The entry of a station under the node and band, nullptr when none.
	static json_object *entry(json_object *f, const char *band, const char *sta)
	{
		json_object *node = cm_member(f, "02:4E:00:00:00:02", json_type_object);
		json_object *b = cm_member(node, band, json_type_object);
		return cm_member(b, sta, json_type_object);
	}
	static int64_t ts(json_object *e) { return json_object_get_int64(cm_anyMember(e, "ts")); }
	static int ev(json_object *e) { return json_object_get_int(cm_anyMember(e, "event")); }
};

TEST_F(Wevent, EntryOfAStationEvent)
{
	event(1, "02:00:00:00:00:0a", "eth5");
	cm_jsonPtr f = file();
	ASSERT_TRUE(f) << read_file(CM_WCLIENT_LIST_FILE);
	json_object *e = entry(f.get(), "wl1", "02:00:00:00:00:0A");
	ASSERT_NE(e, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
	EXPECT_EQ(cm_jsonText(e), R"({"ts":1000,"event":1,"ifname":"eth5","wifi_auth":"psk2",)"
				  R"("mld_mac":"06:00:00:00:00:0A","mlo_active":1})");
	struct stat st;
	ASSERT_EQ(lstat(CM_WCLIENT_LIST_FILE, &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// An SDN fronthaul adds its index; a station without an MLD has none.
	event(2, "02:00:00:00:00:0b", "wl1.1");
	f = file();
	e = entry(f.get(), "wl1.1", "02:00:00:00:00:0B");
	ASSERT_NE(e, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
	EXPECT_EQ(json_object_get_int(cm_anyMember(e, "sdn_idx")), 3);
	EXPECT_EQ(cm_anyMember(e, "mld_mac"), nullptr);
	EXPECT_NE(entry(f.get(), "wl1", "02:00:00:00:00:0A"), nullptr) << "the first entry stays";
}

// The pile after a run of events for one station, by what the master holds
// of it: unknown (never reported by this run of the agent: first seen, or
// reported before a restart), its leave (taken), a join that went out and
// was never answered (after a taken leave), or its taken join. Only a join
// and a leave of a station the master is known to hold no join of leave
// nothing; a station the master may hold ends with its last event, whatever
// came between.
TEST_F(Wevent, MergeRule)
{
	enum Master { Unknown, Joined, Left, JoinSent };
	const struct {
		Master master;
		std::vector<int> events;
		int want; // 0: no entry, else the event kept
	} rows[] = {
		{Unknown, {1, 2}, 2},
		{Unknown, {2, 1}, 1},
		{Unknown, {1, 1}, 1},
		{Unknown, {2, 2}, 2},
		{Unknown, {1, 2, 1}, 1},
		{Unknown, {2, 1, 2}, 2},
		{Left, {1, 2}, 0},
		{Left, {2, 1, 2}, 0},
		{Left, {1, 2, 1}, 1},
		{JoinSent, {2}, 2},
		{JoinSent, {1, 2}, 2},
		{JoinSent, {2, 1, 2}, 2},
		{Joined, {1, 2}, 2},
		{Joined, {2, 1, 2}, 2},
		{Joined, {2, 2, 1, 2}, 2},
		{Joined, {1, 2, 1}, 1},
		{Joined, {2, 1}, 1},
		{Joined, {1, 1}, 1},
	};
	const char *join = R"({"02:4E:00:00:00:02":{"wl1":{"02:00:00:00:00:0A":{"event":1}}}})";
	const char *leave = R"({"02:4E:00:00:00:02":{"wl0":{"02:00:00:00:00:0A":{"event":"2"}}}})";
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.events) + " master " + std::to_string(r.master));
		fs::remove(CM_WCLIENT_LIST_FILE);
		cm_weventForgetMasterForTest();
		if (r.master == Left || r.master == JoinSent) {
			cm_weventSent(cm_parseJson(leave).get());
			cm_weventTaken(cm_parseJson(leave).get());
		}
		if (r.master == JoinSent)
			cm_weventSent(cm_parseJson(join).get());
		if (r.master == Joined) {
			cm_weventSent(cm_parseJson(join).get());
			cm_weventTaken(cm_parseJson(join).get());
		}
		int64_t last = 0;
		for (int e : r.events) {
			last = ++clock_;
			event(e, "02:00:00:00:00:0a", "eth5");
		}
		cm_jsonPtr f = file();
		json_object *e = f ? entry(f.get(), "wl1", "02:00:00:00:00:0A") : nullptr;
		if (r.want == 0) {
			EXPECT_EQ(e, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
			continue;
		}
		ASSERT_NE(e, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
		EXPECT_EQ(ev(e), r.want);
		EXPECT_EQ(ts(e), last) << "the later event's time";
	}
}

// Past the number of stations remembered as left at the master, the others
// keep every leave after a join: a leave costs an entry, none is lost. The
// stations remembered before still cost nothing.
TEST_F(Wevent, ForgottenLeavesKeepEveryLeave)
{
	cm_jsonPtr taken(json_object_new_object());
	json_object *node = json_object_new_object(), *band = json_object_new_object();
	json_object_object_add(taken.get(), "02:4E:00:00:00:02", node);
	json_object_object_add(node, "wl1", band);
	for (size_t i = 0; i <= CM_MASTER_LEFT_MAX; ++i) {
		char sta[18];
		std::snprintf(sta, sizeof(sta), "02:01:00:00:%02zX:%02zX", i / 256, i % 256);
		json_object *e = json_object_new_object();
		json_object_object_add(e, "event", json_object_new_int(2));
		json_object_object_add(band, sta, e);
	}
	cm_weventTaken(taken.get());
	char first[18], past[18];
	std::snprintf(first, sizeof(first), "02:01:00:00:00:00");
	std::snprintf(past, sizeof(past), "02:01:00:00:%02zX:%02zX", CM_MASTER_LEFT_MAX / 256,
		      CM_MASTER_LEFT_MAX % 256);
	for (const char *sta : {first, past}) {
		event(1, sta, "eth5");
		event(2, sta, "eth5");
	}
	cm_jsonPtr f = file();
	EXPECT_EQ(f ? entry(f.get(), "wl1", first) : nullptr, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
	json_object *e = f ? entry(f.get(), "wl1", past) : nullptr;
	ASSERT_NE(e, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
	EXPECT_EQ(ev(e), 2);
}

TEST_F(Wevent, CaseOfTheMacDoesNotMatterAndUplinksAreNotRecorded)
{
	// One station: the leave meets the join (and, the master possibly
	// holding it, replaces it).
	event(1, "02:00:00:00:00:0a", "eth5");
	event(2, "02:00:00:00:00:0A", "eth5");
	cm_jsonPtr f = file();
	ASSERT_TRUE(f);
	json_object *one = entry(f.get(), "wl1", "02:00:00:00:00:0A");
	ASSERT_NE(one, nullptr) << read_file(CM_WCLIENT_LIST_FILE);
	EXPECT_EQ(ev(one), 2);
	json_object *band = cm_member(cm_member(f.get(), "02:4E:00:00:00:02", json_type_object), "wl1", json_type_object);
	EXPECT_EQ(json_object_object_length(band), 1) << read_file(CM_WCLIENT_LIST_FILE);

	const std::string before = read_file(CM_WCLIENT_LIST_FILE);
	event(1, "02:AA:00:00:00:0E", "eth5");
	EXPECT_EQ(read_file(CM_WCLIENT_LIST_FILE), before);
	EXPECT_NE(console().find("staMac(02:AA:00:00:00:0E) is same, don't process it"), std::string::npos);

	// Unit 0 skipped (no band): its uplink no longer counts.
	nvram_unset("wl0_nband");
	event(1, "02:AA:00:00:00:0E", "eth5");
	f = file();
	EXPECT_NE(entry(f.get(), "wl1", "02:AA:00:00:00:0E"), nullptr);
}

TEST_F(Wevent, BadEventsLeaveTheFileAlone)
{
	event(1, "02:00:00:00:00:0a", "eth5");
	const std::string before = read_file(CM_WCLIENT_LIST_FILE);
	for (const char *m : {
		     "not json", "null", "[]", R"({"wevent":null})", R"({"wevent":"x"})", R"({"wevent":{}})",
		     R"({"wevent":{"eid":null}})", R"({"wevent":{"eid":{}}})", R"({"wevent":{"eid":7}})",
		     R"({"wevent":{"eid":1}})", R"({"wevent":{"eid":1,"mac_addr":null,"if_name":"eth5"}})",
		     R"({"wevent":{"eid":1,"mac_addr":5,"if_name":"eth5"}})",
		     R"({"wevent":{"eid":1,"mac_addr":"02:00:00:00:00:0b","if_name":{}}})",
		     R"({"wevent":{"eid":1,"mac_addr":"not a mac","if_name":"eth5"}})",
		     R"({"wevent":{"eid":1,"mac_addr":"02:00:00:00:00:0b>","if_name":"eth5"}})",
		     R"({"wevent":{"eid":1,"mac_addr":"02:00:00:00:00:0b","if_name":"0123456789abcdefg"}})",
		     R"({"wevent":{"eid":1,"mac_addr":"02:00:00:00:00:0b","if_name":""}})",
	     }) {
		SCOPED_TRACE(m);
		cm_weventPacketProcess(m);
		EXPECT_EQ(read_file(CM_WCLIENT_LIST_FILE), before);
	}
	for (const char *line : {"error for json parse", "weventObj or eidObj is NULL!", "unknown event id",
				 "no or invalid content"})
		EXPECT_NE(console().find(line), std::string::npos) << line;
}

TEST_F(Wevent, PlantedLinkAndForeignFileAreNotFollowed)
{
	// A link planted where the file goes: replaced, its target untouched.
	write_file("/tmp/target", "keep");
	ASSERT_EQ(symlink("/tmp/target", CM_WCLIENT_LIST_FILE), 0);
	event(1, "02:00:00:00:00:0a", "eth5");
	EXPECT_EQ(read_file("/tmp/target"), "keep");
	struct stat st;
	ASSERT_EQ(lstat(CM_WCLIENT_LIST_FILE, &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	cm_jsonPtr f = file();
	EXPECT_NE(entry(f.get(), "wl1", "02:00:00:00:00:0A"), nullptr);
	fs::remove("/tmp/target");
}

// A pile of the node's band wl0 with n stations, ts counting up from ts0;
// the first entry's "wifi_auth" padded with pad characters.
std::string station_pile(int n, long long ts0, size_t pad)
{
	std::string t = "{\"02:4E:00:00:00:02\":{\"wl0\":{";
	for (int i = 0; i < n; ++i) {
		char e[160];
		std::snprintf(e, sizeof(e), "%s\"06:00:00:%02X:%02X:%02X\":{\"ts\":%lld,\"event\":1,\"ifname\":\"eth4\",\"wifi_auth\":\"",
			      i ? "," : "", i >> 16 & 255, i >> 8 & 255, i & 255, ts0 + i);
		t += e;
		t += std::string(i == 0 ? pad : 0, 'p') + "psk2\"}";
	}
	return t + "}}}";
}

// A pile larger than 256 KiB (3,600 stations) takes a new event beside
// them; past the file's bound the oldest events go to make room, with one
// log line that says how many.
TEST_F(Wevent, LargePileIsKeptUpToTheBound)
{
	ASSERT_TRUE(cm_writeFileAtomic(CM_WCLIENT_LIST_FILE, station_pile(3600, -100000, 0), 0600));
	ASSERT_GT(read_file(CM_WCLIENT_LIST_FILE).size(), 256u * 1024);
	event(1, "02:00:00:00:00:0a", "eth5");
	cm_jsonPtr f = file();
	ASSERT_TRUE(f);
	EXPECT_NE(entry(f.get(), "wl1", "02:00:00:00:00:0A"), nullptr);
	json_object *wl0 = cm_member(cm_member(f.get(), "02:4E:00:00:00:02", json_type_object), "wl0", json_type_object);
	ASSERT_NE(wl0, nullptr) << "the pile was replaced";
	EXPECT_EQ(json_object_object_length(wl0), 3600);
	EXPECT_EQ(console().find("dropped"), std::string::npos);

	// Just under the bound: the next event passes it.
	const size_t per = station_pile(2, -100000, 0).size() - station_pile(1, -100000, 0).size();
	int n = static_cast<int>((CM_WCLIENT_LIST_MAX - 20 - station_pile(1, -100000, 0).size()) / per) + 1;
	std::string pile = station_pile(n, -100000, 0);
	while (pile.size() > CM_WCLIENT_LIST_MAX - 20)
		pile = station_pile(--n, -100000, 0);
	pile = station_pile(n, -100000, CM_WCLIENT_LIST_MAX - 20 - pile.size());
	ASSERT_EQ(pile.size(), CM_WCLIENT_LIST_MAX - 20);
	ASSERT_TRUE(cm_writeFileAtomic(CM_WCLIENT_LIST_FILE, pile, 0600));
	event(1, "02:00:00:00:00:0b", "eth5");
	EXPECT_LE(read_file(CM_WCLIENT_LIST_FILE).size(), CM_WCLIENT_LIST_MAX);
	f = file();
	ASSERT_TRUE(f);
	EXPECT_NE(entry(f.get(), "wl1", "02:00:00:00:00:0B"), nullptr) << "the newest stays";
	EXPECT_EQ(entry(f.get(), "wl0", "06:00:00:00:00:00"), nullptr) << "the oldest went";
	EXPECT_NE(entry(f.get(), "wl0", "06:00:00:00:00:05"), nullptr);
	const std::string con = console();
	const size_t at = con.find(" oldest wireless events dropped");
	ASSERT_NE(at, std::string::npos) << con;
	EXPECT_EQ(con.find(" oldest wireless events dropped", at + 1), std::string::npos) << "one line";
}

TEST_F(Wevent, ReportPayload)
{
	char buf[32736];
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(cm_prepareWeventMsg(buf, sizeof(buf)), 0) << "no file";
	event(1, "02:00:00:00:00:0a", "eth5");
	const int n = cm_prepareWeventMsg(buf, sizeof(buf));
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), read_file(CM_WCLIENT_LIST_FILE));
	EXPECT_EQ(buf[n], '\0');
	// A payload that would not fit whole is not handed out cut.
	char small[40];
	EXPECT_EQ(cm_prepareWeventMsg(small, sizeof(small)), 0);
	ASSERT_TRUE(cm_writeFileAtomic(CM_WCLIENT_LIST_FILE, "{broken", 0600));
	EXPECT_EQ(cm_prepareWeventMsg(buf, sizeof(buf)), 0);
}

TEST_F(Wevent, StationListPayload)
{
	wl_radio(1, "eth5", "band 1\nsta 02:00:00:00:00:0a flags=0x10\n");
	char buf[32736];
	const int n = cm_prepareStaListMsg(buf, sizeof(buf));
	ASSERT_GT(n, 0);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
	cm_jsonPtr o = cm_parseJson(buf);
	ASSERT_TRUE(o) << buf;
	EXPECT_NE(cm_member(cm_member(cm_member(o.get(), "02:4E:00:00:00:02", json_type_object), "wl1",
				      json_type_object),
			    "02:00:00:00:00:0A", json_type_object),
		  nullptr)
		<< buf;
	char tiny[8];
	EXPECT_EQ(cm_prepareStaListMsg(tiny, sizeof(tiny)), 0);
}

// ---- probe requests ----

Bytes tlv(int type, const Bytes &v)
{
	Bytes out{static_cast<unsigned char>(type), static_cast<unsigned char>(v.size())};
	out.insert(out.end(), v.begin(), v.end());
	return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

TEST(Tlv, ExtractStopsAtTheEndOfTheData)
{
	const Bytes data = cat({tlv(4, {1, 2, 3, 4, 5, 6}), tlv(5, text("RT-X")), tlv(5, text("second"))});
	int len = -1;
	unsigned char *v = cm_extractTlvData(data.data(), static_cast<int>(data.size()), 5, &len);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(len, 4);
	EXPECT_STREQ(reinterpret_cast<char *>(v), "RT-X") << "the first of a type counts";
	std::free(v);
	EXPECT_EQ(cm_extractTlvData(data.data(), static_cast<int>(data.size()), 9, &len), nullptr);
	EXPECT_EQ(len, 0);

	// A value or a header that runs past the data ends the walk: the
	// buffers below hold exactly the data, so the sanitizers see any read
	// beyond it.
	const struct {
		Bytes data;
		int type;
	} cut[] = {
		{{4, 6, 1, 2, 3}, 4},       // value longer than what is left
		{{5, 1, 'a', 4}, 4},        // header of one byte at the end
		{{5, 0, 4}, 4},
		{{5, 200, 'a', 'b'}, 4},    // a jump past the end
		{{4}, 4},
	};
	for (const auto &c : cut) {
		auto *heap = static_cast<unsigned char *>(std::malloc(c.data.size()));
		std::memcpy(heap, c.data.data(), c.data.size());
		EXPECT_EQ(cm_extractTlvData(heap, static_cast<int>(c.data.size()), c.type, &len), nullptr);
		std::free(heap);
	}
	EXPECT_EQ(cm_extractTlvData(nullptr, 4, 4, &len), nullptr);
}

TEST(ProbeReport, Members)
{
	Bytes id(20);
	for (int i = 0; i < 20; ++i)
		id[i] = static_cast<unsigned char>(i);
	const Bytes all = cat({tlv(3, id), tlv(4, {0x02, 0x4e, 0, 0, 0, 0x0a}), tlv(5, text("RT-AX58U")),
			       tlv(6, {0xc4, 0xb0}), tlv(15, {0x01, 0x2c}), tlv(16, {0, 60}), tlv(17, {0, 90}),
			       tlv(22, text("US/01")), tlv(27, {0xab, 0xcd})});
	EXPECT_EQ(cm_buildProbeReqReport(all.data(), static_cast<int>(all.size()), "02:4E:00:00:00:02"),
		  R"({"status":0,"02:4E:00:00:00:02":{"mac":"02:4E:00:00:00:0A",)"
		  R"("id":"000102030405060708090a0b0c0d0e0f10111213","model_name":"RT-AX58U","rssi":"c4b0",)"
		  R"("source":1,"reboot_time":300,"conn_timeout":60,"traffic_timeout":90,"tcode":"US/01",)"
		  R"("misc_info":"abcd"}})");

	const struct {
		Bytes data;
		const char *want;
	} rows[] = {
		// 15 and 16 without 17: no timeouts at all.
		{cat({tlv(15, {0, 1}), tlv(16, {0, 2})}),
		 R"({"status":0,"M":{"mac":"","id":"","model_name":"","rssi":"","source":1}})"},
		// A timeout TLV of one byte gives 0.
		{cat({tlv(15, {7}), tlv(16, {0, 2}), tlv(17, {0, 3})}),
		 R"({"status":0,"M":{"mac":"","id":"","model_name":"","rssi":"","source":1,)"
		 R"("reboot_time":0,"conn_timeout":2,"traffic_timeout":3}})"},
		// Identifier and MAC shorter than their sizes count as missing.
		{cat({tlv(3, {1, 2, 3}), tlv(4, {1, 2, 3, 4, 5})}),
		 R"({"status":0,"M":{"mac":"","id":"","model_name":"","rssi":"","source":1}})"},
		// Texts: cut to 31 and 15 characters, escaped.
		{cat({tlv(5, text("a\"b" + std::string(40, 'm'))), tlv(22, text("0123456789abcdefXYZ"))}),
		 R"({"status":0,"M":{"mac":"","id":"","model_name":"a\"b)"
		 "mmmmmmmmmmmmmmmmmmmmmmmmmmmm"
		 R"(","rssi":"","source":1,"tcode":"0123456789abcde"}})"},
		// Miscellaneous information of 64 bytes does not fit its place.
		{tlv(27, Bytes(64, 1)), R"({"status":0,"M":{"mac":"","id":"","model_name":"","rssi":"","source":1}})"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.want);
		EXPECT_EQ(cm_buildProbeReqReport(r.data.data(), static_cast<int>(r.data.size()), "M"), r.want);
	}
	// A report that would pass its limit is not built at all (control
	// characters in the texts take six characters each once escaped).
	const Bytes big = cat({tlv(5, Bytes(31, 1)), tlv(22, Bytes(15, 1)), tlv(6, Bytes(75, 0xee))});
	ASSERT_LE(big.size(), 127u) << "what 255 hexadecimal digits can carry";
	EXPECT_EQ(cm_buildProbeReqReport(big.data(), static_cast<int>(big.size()), std::string(31, 'M').c_str()), "");
}

TEST_F(Events, ProbeRequestsNeedOnboardingAndHexText)
{
	// Without a master nothing can be sent; what matters is which events
	// get as far as sending.
	const struct {
		const char *obstatus;
		const char *text;
		const char *log;
	} rows[] = {
		{"1", R"({"wevent":{"eid":3,"vsie":"0406024e0000000a"}})", nullptr},
		{"4", R"({"wevent":{"eid":"3","vsie":"0406024e0000000a"}})", nullptr},
		{"2", R"({"wevent":{"eid":3,"vsie":"0406024e0000000a"}})", "Fail to send TCP packet!"},
		{"2", R"({"wevent":{"eid":3,"vsie":"04zz"}})", "vsie is not hexadecimal"},
		{"2", R"({"wevent":{"eid":3}})", "vsieObj is null"},
		{"2", R"({"wevent":{"eid":3,"vsie":null}})", "vsieObj is null"},
		{"2", R"({"wevent":{"eid":3,"vsie":1234}})", "vsieObj is null"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		fs::remove_all("/tmp/console");
		nvram_set("cfg_obstatus", r.obstatus);
		cm_weventPacketProcess(r.text);
		if (r.log)
			EXPECT_NE(console().find(r.log), std::string::npos) << console();
		else
			EXPECT_EQ(console(), "");
	}
}

// ---- Ethernet events ----

TEST(EthReports, Texts)
{
	cm_jsonPtr list = cm_parseJson(R"([{"mac":"02:00:00:00:00:0c","port":2}])");
	EXPECT_EQ(cm_buildEthProbeReport("02:4E:00:00:00:02", list.get()),
		  R"({"status":0,"02:4E:00:00:00:02":{"ether_list":[{"mac":"02:00:00:00:00:0c","port":2}],"source":2}})");
	EXPECT_EQ(cm_buildEthStatusReport("L", 3, "02:00:00:00:00:0C", "k\"ey"),
		  R"({"status":3,"L":{"mac":"02:00:00:00:00:0C","ob_key":"k\"ey"}})");
	EXPECT_EQ(cm_buildEthStatusReport("L", 5, "", nullptr), R"({"status":5,"L":{"mac":""}})");
	// Past their limits: nothing, rather than a cut text.
	cm_jsonPtr big = cm_parseJson(("[\"" + std::string(1100, 'a') + "\"]").c_str());
	EXPECT_EQ(cm_buildEthProbeReport("L", big.get()), "");
	EXPECT_EQ(cm_buildEthStatusReport("L", 3, "M", std::string(300, 'k').c_str()), "");
}

TEST_F(Events, EthEventsRefuseWrongTypes)
{
	nvram_set("cfg_obstatus", "2");
	const struct {
		const char *text;
		const char *log;
	} rows[] = {
		{"{", "error for json parse"},
		{R"({"ethevent":null})", "ethEventObj or eidObj is NULL!"},
		{R"({"ethevent":[]})", "ethEventObj or eidObj is NULL!"},
		{R"({"ethevent":{}})", "ethEventObj or eidObj is NULL!"},
		{R"({"ethevent":{"eid":7}})", "unknown event id"},
		{R"({"ethevent":{"eid":[1]}})", "invalid event id"},
		{R"({"ethevent":{"eid":1}})", "etherListObj is null"},
		{R"({"ethevent":{"eid":1,"ether_list":null}})", "etherListObj is null"},
		{R"({"ethevent":{"eid":1,"ether_list":"x"}})", "neither a list nor an object"},
		{R"({"ethevent":{"eid":"2"}})", "obStatusObj is null"},
		{R"({"ethevent":{"eid":2,"ob_status":{}}})", "invalid ob_status"},
		{R"({"ethevent":{"eid":2,"ob_status":3}})", "obKeyObj is null"},
		{R"({"ethevent":{"eid":2,"ob_status":3,"ob_key":7}})", "ob_key is not a text"},
		{R"({"ethevent":{"eid":2,"ob_status":5}})", "Fail to send TCP packet!"},
		{R"({"ethevent":{"eid":1,"ether_list":[]}})", "Fail to send TCP packet!"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		fs::remove_all("/tmp/console");
		cm_ethEventPacketProcess(r.text);
		EXPECT_NE(console().find(r.log), std::string::npos) << console();
	}
	// Probe lists only while onboarding is available.
	for (const char *st : {"1", "4"}) {
		nvram_set("cfg_obstatus", st);
		fs::remove_all("/tmp/console");
		cm_ethEventPacketProcess(R"({"ethevent":{"eid":1,"ether_list":[]}})");
		EXPECT_EQ(console(), "");
	}
	// The key never reaches a log.
	cm_ethEventPacketProcess(R"({"ethevent":{"eid":2,"ob_status":3,"ob_key":"secret-ob-key"}})");
	EXPECT_EQ(console().find("secret-ob-key"), std::string::npos);
}

} // namespace
