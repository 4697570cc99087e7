// The node's reports, check, topology answers and join handlers against a
// master on its own loopback, its settings store and its /tmp: runs inside
// the namespace runner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_cfgcheck.h"
#include "cm_crypto.h"
#include "cm_discovery.h"
#include "cm_frame.h"
#include "cm_join.h"
#include "cm_keys.h"
#include "cm_newob.h"
#include "cm_notify.h"
#include "cm_onboarding.h"
#include "cm_rc.h"
#include "cm_report.h"
#include "cm_topology.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

unsigned char kSession[32];

std::string open_text(const Bytes &frame)
{
	if (frame.size() <= 12)
		return "";
	unsigned char *p = cm_aesDecryptMsg(kSession, nullptr, frame.data() + 12, static_cast<int>(frame.size() - 12));
	std::string s = p ? reinterpret_cast<char *>(p) : "";
	std::free(p);
	return s;
}

// A frame of type under key carrying text.
Bytes sealed(const unsigned char *key, int type, const std::string &text)
{
	int n = 0;
	unsigned char *m = cm_aesEncryptMsg(key, type, text.c_str(), static_cast<int>(text.size() + 1), &n);
	Bytes b(m, m + n);
	std::free(m);
	return b;
}

// Calls a handler with the frame's header words and payload.
int call(cm_tcpHandler h, int fd, const Bytes &frame, cm_keyNegoState *nego = nullptr)
{
	const tlv_fields f = tlv_read(frame.data());
	return h(fd, &cm_ctx, htonl(f.type), htonl(f.len), htonl(f.crc), nego, frame.data() + 12);
}

std::string file(const char *path)
{
	std::ifstream in(path);
	if (!in)
		return "(none)";
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const char *path, const std::string &text)
{
	std::ofstream(path) << text;
}

std::string nv(const char *key)
{
	const char *v = nvram_get(key);
	return v ? v : "(unset)";
}

class Reports : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/changed_cfg.json", "/tmp/cfg.json",
				      "/tmp/stalist.json", "/tmp/private_cfg.json", "/tmp/wclientlist.json",
				      "/tmp/.rc"})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		pthread_attr_init(&cm_threadAttr);
		std::memset(kSession, 0x42, sizeof(kSession));
		cm_releaseKeys();
		cm_installSessionKey(kSession);
		cm_setMasterIp("127.0.0.1");
		curState = CM_STATE_PERCHECK;
		cm_approvalResult = -1;
		cm_resetDisconnection();
		cm_builders = cm_defaultBuilders();
		nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
		nvram_set("productid", "RT-TEST");
	}
};

/* ---- Status report and the changed settings ---- */

TEST_F(Reports, ChangedSettingsStayUntilAcknowledged)
{
	put(CM_CHANGED_CFG_FILE, R"({"time_zone":"CET","wl0_ssid":"Hall"})");
	{
		FakeMaster m({}); // reads the report and closes without an answer
		EXPECT_EQ(cm_reportConnStatus(), 0);
		m.wait();
		json_object *o = json_tokener_parse(open_text(m.request).c_str());
		ASSERT_TRUE(o);
		json_object *cc = nullptr;
		ASSERT_TRUE(json_object_object_get_ex(o, "changed_config", &cc));
		EXPECT_STREQ(json_object_to_json_string_ext(cc, JSON_C_TO_STRING_PLAIN),
			     R"({"time_zone":"CET","wl0_ssid":"Hall"})");
		json_object_put(o);
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"time_zone":"CET","wl0_ssid":"Hall"})") << "not acknowledged";
	{
		FakeMaster m({header(RES_NAK, 0)});
		EXPECT_EQ(cm_reportConnStatus(), 0);
	}
	EXPECT_NE(file(CM_CHANGED_CFG_FILE), "(none)") << "refused";
	{
		FakeMaster m({header(RSP_RPT, 0)});
		EXPECT_EQ(cm_reportConnStatus(), 1);
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");
}

TEST_F(Reports, AcknowledgedMembersOnlyAreRemoved)
{
	put(CM_CHANGED_CFG_FILE, R"({"a":"2","b":"1"})");
	json_object *sent = json_tokener_parse(R"({"a":"1","b":"1"})");
	cm_ackChangedConfig(sent);
	json_object_put(sent);
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"a":"2"})") << "a changed again after the report was built";
}

TEST_F(Reports, NullMembersAreNeverTakenAsAcknowledged)
{
	// The file and the sent report are both read back texts: a member that is
	// null on either side matches nothing and stays.
	put(CM_CHANGED_CFG_FILE, R"({"a":null,"b":"1","c":"2"})");
	json_object *sent = json_tokener_parse(R"({"a":"1","b":"1","c":null})");
	cm_ackChangedConfig(sent);
	json_object_put(sent);
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"a":null,"c":"2"})");
}

TEST_F(Reports, OverlongReportIsNotSent)
{
	nvram_set("cfg_alias", std::string(33000, 'a').c_str());
	put(CM_CHANGED_CFG_FILE, R"({"x":"1"})");
	FakeMaster m({header(RSP_RPT, 0)});
	EXPECT_EQ(cm_reportConnStatus(), 0);
	m.wait();
	EXPECT_TRUE(m.request.empty()) << "no frame for a report that cannot go whole";
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"x":"1"})");
}

int g_nbrCalls;

TEST_F(Reports, StatusReportIsBuiltOnlyForAReachableMaster)
{
	// A neighbour text that changed once: its detector says so on the first
	// call only, as the change detectors of the report do.
	g_nbrCalls = 0;
	cm_builders.getNbrData = [](char *buf, int len) {
		std::snprintf(buf, static_cast<size_t>(len), "%s", R"({"nbr":1})");
		return g_nbrCalls++ == 0 ? 1 : 0;
	};
	EXPECT_EQ(cm_reportConnStatus(), 0) << "nothing listens on the master's port";
	EXPECT_EQ(g_nbrCalls, 0) << "no report built for a master that cannot be reached";
	FakeMaster m({header(RSP_RPT, 0)});
	EXPECT_EQ(cm_reportConnStatus(), 1);
	m.wait();
	json_object *o = json_tokener_parse(open_text(m.request).c_str());
	ASSERT_TRUE(o);
	json_object *nbr = nullptr;
	EXPECT_TRUE(json_object_object_get_ex(o, "nbr_data", &nbr)) << "the change reaches the master";
	json_object_put(o);
}

TEST_F(Reports, ReportBeforeTheFirstKeyKeepsTheState)
{
	cm_releaseKeys();
	cm_ctx.sessionKeys.keyStart = 0;
	cm_ctx.sessionKeys.keyReady = 0;
	curState = CM_STATE_INIT;
	EXPECT_EQ(cm_reportConnStatus(), 0);
	EXPECT_EQ(cm_requestTopology(), 0);
	EXPECT_EQ(curState.load(), CM_STATE_INIT) << "not the rekey state, which nothing leaves";
}

// The cost lists of a node behind another: the wireless interfaces' settings
// are named by band index (unit 0 is the 5 GHz radio, index 1; unit 1 the
// 2.4 GHz one, index 0), the Ethernet ports' by port number; a missing
// setting repeats the value read before it, across both lists.
TEST_F(Reports, CostListsNameWirelessByBandAndEthernetByPort)
{
	nvram_set("re_mode", "1");
	nvram_set("wl_ifnames", "eth5 eth6");
	nvram_set("wl0_nband", "1");
	nvram_set("wl1_nband", "2");
	nvram_set("eth_ifnames", "eth1 eth2 eth3");
	nvram_set("trel_wlc1_cost", "3");
	nvram_set("trel_wlc1_cost_result", "1");
	nvram_set("trel_wlc0_cost_result", "2");
	nvram_set("trel_eth0_cost", "7");
	nvram_set("trel_eth2_cost", "9");
	nvram_set("trel_eth2_cost_result", "0");
	json_object *r = cm_prepareReportMsg();
	ASSERT_TRUE(r);
	json_object *wlc = nullptr, *eth = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(r, "lldp_wlc_cost_stat", &wlc));
	ASSERT_TRUE(json_object_object_get_ex(r, "lldp_eth_cost_stat", &eth));
	EXPECT_STREQ(json_object_get_string(wlc), "<0>3>1<1>3>2");
	EXPECT_STREQ(json_object_get_string(eth), "<0>7>2<1>7>2<2>9>0");
	json_object_put(r);
}

TEST_F(Reports, ConfigChangedMergesOnlyInPercheck)
{
	const char *ev1 = R"({"rc":{"config":{"time_zone":"CET","led":1}}})";
	const char *ev2 = R"({"rc":{"config":{"time_zone":"UTC"}}})";
	curState = CM_STATE_INIT;
	cm_configChanged(ev1);
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");
	curState = CM_STATE_PERCHECK;
	for (const char *ev : {ev1, ev2}) {
		FakeMaster m({}); // no answer: kept
		cm_configChanged(ev);
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"time_zone":"UTC","led":"1"})");
	{
		FakeMaster m({header(RSP_CHANGED_CONFIG, 0)});
		cm_configChanged(R"({"rc":{"config":{"x":"y"}}})");
		m.wait();
		EXPECT_EQ(open_text(m.request), R"({"mac":"02:4E:00:00:00:02","changed_config":{"x":"y"}})");
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"time_zone":"UTC","led":"1"})") << "sent at once, not merged";
}

/* ---- List and event reports ---- */

TEST_F(Reports, WirelessEventsDeletedOnlyAfterSuccess)
{
	EXPECT_EQ(cm_reportWirelessEvent(), 0) << "no file, nothing to do";
	put(CM_WCLIENTLIST_FILE, R"({"02:00:00:00:00:09":{"event":1}})");
	{
		FakeMaster m({header(RES_NAK, 0)});
		EXPECT_EQ(cm_reportWirelessEvent(), 0);
	}
	EXPECT_NE(file(CM_WCLIENTLIST_FILE), "(none)");
	{
		FakeMaster m({});
		EXPECT_EQ(cm_reportWirelessEvent(), 0);
	}
	EXPECT_NE(file(CM_WCLIENTLIST_FILE), "(none)");
	{
		FakeMaster m({header(RSP_WEVENT, 0)});
		EXPECT_EQ(cm_reportWirelessEvent(), 1);
		m.wait();
		EXPECT_EQ(tlv_read(m.request.data()).type, static_cast<uint32_t>(REQ_WEVENT));
		EXPECT_EQ(open_text(m.request), R"({"02:00:00:00:00:09":{"event":1}})");
	}
	EXPECT_EQ(file(CM_WCLIENTLIST_FILE), "(none)");
}

TEST_F(Reports, ListReportsUseTheirBuilders)
{
	cm_builders.clientList = nullptr;
	EXPECT_EQ(cm_reportClientList(), 0) << "no builder";
	cm_builders.clientList = [](char *buf, int size) {
		return std::snprintf(buf, static_cast<size_t>(size), "%s", R"({"wired":[]})");
	};
	cm_builders.staList = [](char *, int) { return 0; };
	{
		FakeMaster m({header(RSP_CLIENTLIST, 0)});
		EXPECT_EQ(cm_reportClientList(), 1);
		m.wait();
		EXPECT_EQ(open_text(m.request), R"({"wired":[]})");
	}
	EXPECT_EQ(cm_reportStaList(), 0) << "nothing to send";
	EXPECT_EQ(cm_sendReport(REQ_FWSTAT, nullptr), 0);
}

TEST_F(Reports, LocalEventsReachTheReports)
{
	EXPECT_EQ(cm_localEvents.reportConnStatus, &cm_reportConnStatus);
	EXPECT_EQ(cm_localEvents.requestTopology, &cm_requestTopology);
	EXPECT_EQ(cm_localEvents.configChanged, &cm_configChanged);
	EXPECT_EQ(cm_localEvents.processRadarDetection, &cm_processRadarDetection);
}

/* ---- Configuration check ---- */

TEST_F(Reports, RspChkSavesAndAcknowledges)
{
	{
		SockPair p;
		EXPECT_EQ(call(cm_processRSP_CHK, p.sv[0], header(RSP_CHK, 0)), 1);
		Bytes ack = p.written();
		ASSERT_GE(ack.size(), 12u);
		EXPECT_EQ(tlv_read(ack.data()).type, static_cast<uint32_t>(ACK_CHK));
		EXPECT_EQ(open_text(ack), R"({"mac":"02:4E:00:00:00:02"})");
		EXPECT_EQ(file("/tmp/cfg.json"), "(none)") << "empty payload saves nothing";
	}
	{
		SockPair p;
		Bytes f = sealed(kSession, RSP_CHK, R"({"cfg_ver":"9","x":{"a":"b"}})");
		EXPECT_EQ(call(cm_processRSP_CHK, p.sv[0], f), 1);
		EXPECT_NE(file("/tmp/cfg.json").find("\"cfg_ver\":\"9\""), std::string::npos);
		f[8] ^= 1; // the CRC word
		EXPECT_EQ(call(cm_processRSP_CHK, p.sv[0], f), 0);
	}
}

TEST_F(Reports, CheckRunsTheExchange)
{
	cfgact_pending = 1; // no apply in this test
	{
		FakeMaster m({header(RSP_CHK, 0)});
		cm_checkCfgState();
		m.wait();
		ASSERT_GE(m.request.size(), 12u);
		EXPECT_EQ(tlv_read(m.request.data()).type, static_cast<uint32_t>(REQ_CHK));
		EXPECT_NE(open_text(m.request).find("\"vendor\":\"CVX\""), std::string::npos);
	}
	put("/tmp/cfg.json", "{}");
	FakeMaster m2({header(RSP_CHK, 0)});
	cm_checkCfgState();
	m2.wait();
	EXPECT_FALSE(m2.connected) << "a configuration still waits to be applied";
	cfgact_pending = 0;
}

// Whatever a local user leaves at /tmp/cfg.json (here a full directory of
// another user) is no configuration waiting: the periodic check still goes
// out, the directory is moved aside whole and the master's configuration is
// saved. A configuration the node cannot save (the name is a mount point
// here, which not even root can move) is not acknowledged.
TEST_F(Reports, ForeignThingAtTheConfigurationFile)
{
	cfgact_pending = 1; // no apply in this test
	fs::create_directory("/tmp/cfg.json");
	put("/tmp/cfg.json/keep", "x");
	ASSERT_EQ(chown("/tmp/cfg.json", 65534, 65534), 0);
	{
		FakeMaster m({sealed(kSession, RSP_CHK, R"({"cfg_ver":"11"})")});
		cm_checkCfgState();
		m.wait();
		EXPECT_TRUE(m.connected) << "the check is made";
	}
	EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("/tmp/cfg.json")));
	EXPECT_NE(file("/tmp/cfg.json").find("\"cfg_ver\":\"11\""), std::string::npos);
	std::vector<fs::path> aside;
	for (const auto &e : fs::directory_iterator("/tmp"))
		if (e.path().filename().string().rfind("cfg.json.aside.", 0) == 0)
			aside.push_back(e.path());
	ASSERT_EQ(aside.size(), 1u);
	EXPECT_EQ(file((aside[0] / "keep").c_str()), "x") << "moved, not emptied";
	fs::remove_all(aside[0]);

	fs::remove("/tmp/cfg.json");
	fs::create_directory("/tmp/cfg.json");
	ASSERT_EQ(mount("cfgtest", "/tmp/cfg.json", "tmpfs", 0, nullptr), 0);
	{
		SockPair p;
		EXPECT_EQ(call(cm_processRSP_CHK, p.sv[0], sealed(kSession, RSP_CHK, R"({"cfg_ver":"12"})")), 0);
		EXPECT_TRUE(p.written().empty()) << "no ACK_CHK for a configuration not saved";
	}
	EXPECT_EQ(umount("/tmp/cfg.json"), 0);
	fs::remove("/tmp/cfg.json");
	cfgact_pending = 0;
}

/* ---- Channel sync ---- */

TEST_F(Reports, ChansyncAnsweredUnlessBroken)
{
	SockPair p;
	EXPECT_EQ(call(cm_processRSP_CHANSYNC, p.sv[0], header(RSP_CHANSYNC, 0)), 1);
	EXPECT_EQ(p.written(), header(ACK_CHANSYNC, 0));
	Bytes f = sealed(kSession, RSP_CHANSYNC, R"({"channel":{}})");
	f[8] ^= 1;
	EXPECT_EQ(call(cm_processRSP_CHANSYNC, p.sv[0], f), 0);
	EXPECT_TRUE(p.written().empty());
}

/* ---- Topology, level, cost, lists, binding list ---- */

TEST_F(Reports, EmptyAnswers)
{
	SockPair p;
	cm_ctx.cost = 5;
	nvram_set("cfg_level", "3");
	struct {
		cm_tcpHandler h;
		int type;
	} rows[] = {{cm_processRSP_TOPOLOGY, RSP_TOPOLOGY}, {cm_processRSP_RELIST, RSP_RELIST},
		    {cm_processRSP_APLIST, RSP_APLIST}, {cm_processRSP_COST, RSP_COST},
		    {cm_processRSP_LEVEL, RSP_LEVEL}};
	for (auto &r : rows)
		EXPECT_EQ(call(r.h, p.sv[0], header(r.type, 0)), 1) << r.type;
	EXPECT_EQ(file(CM_STALIST_FILE), "(none)");
	EXPECT_EQ(cm_ctx.cost.load(), -1);
	EXPECT_EQ(nv("cfg_level"), "-1");
	EXPECT_EQ(nv("cfg_maxlevel"), "-1");
}

TEST_F(Reports, TopologyLevelCost)
{
	SockPair p;
	EXPECT_EQ(call(cm_processRSP_TOPOLOGY, p.sv[0], sealed(kSession, RSP_TOPOLOGY, R"({"a":[1,2]})")), 1);
	EXPECT_EQ(file(CM_STALIST_FILE), R"({"a":[1,2]})");
	EXPECT_EQ(call(cm_processRSP_TOPOLOGY, p.sv[0], sealed(kSession, RSP_TOPOLOGY, "not json")), 1);
	EXPECT_EQ(file(CM_STALIST_FILE), R"({"a":[1,2]})");

	EXPECT_EQ(call(cm_processRSP_LEVEL, p.sv[0], sealed(kSession, RSP_LEVEL, R"({"maxlevel":"abc","level":4,"ts":77})")), 1);
	EXPECT_EQ(nv("cfg_maxlevel"), "0");
	EXPECT_EQ(nv("cfg_level"), "4");
	EXPECT_EQ(cm_getOnboardingTimestamp(), 77u);

	cm_ctx.cost = 3;
	nvram_unset("cfg_cost");
	EXPECT_EQ(call(cm_processRSP_COST, p.sv[0], sealed(kSession, RSP_COST, R"({"cost":"3"})")), 1);
	EXPECT_EQ(nv("cfg_cost"), "(unset)") << "unchanged cost";
	EXPECT_EQ(call(cm_processRSP_COST, p.sv[0], sealed(kSession, RSP_COST, R"({"cost":"6"})")), 1);
	EXPECT_EQ(nv("cfg_cost"), "6");
	EXPECT_EQ(cm_ctx.cost.load(), 6);

	unsigned char other[32];
	std::memset(other, 0x77, sizeof(other));
	EXPECT_EQ(call(cm_processRSP_COST, p.sv[0], sealed(other, RSP_COST, R"({"cost":"9"})")), 0);
	EXPECT_EQ(cm_ctx.cost.load(), 6);
}

TEST_F(Reports, CostRequestOnlyForItsAlgorithms)
{
	for (const char *alg : {"", "0", "1"}) {
		if (*alg)
			nvram_set("trellon_alg", alg);
		FakeMaster m({header(RSP_COST, 0)});
		cm_requestNetworkCost();
		m.wait();
		EXPECT_FALSE(m.connected) << alg;
	}
	nvram_set("trellon_alg", "2");
	FakeMaster m({header(RSP_COST, 0)});
	cm_requestNetworkCost();
	m.wait();
	EXPECT_TRUE(m.connected);
	EXPECT_EQ(open_text(m.request), R"({"mac":"02:4E:00:00:00:02"})") << file("/tmp/console");
}

TEST_F(Reports, ListRepliesReachTheirHandlers)
{
	static std::string got;
	got.clear();
	cm_builders.handleReListUpdate = [](const char *t) { got += std::string("re:") + t; };
	cm_builders.handleAPListUpdate = [](const char *t) { got += std::string(" ap:") + t; };
	SockPair p;
	EXPECT_EQ(call(cm_processRSP_RELIST, p.sv[0], sealed(kSession, RSP_RELIST, "{}")), 1);
	EXPECT_EQ(call(cm_processRSP_APLIST, p.sv[0], sealed(kSession, RSP_APLIST, "[]")), 1);
	EXPECT_EQ(got, "re:{} ap:[]");
}

TEST_F(Reports, NotificationsAskTheirQuestions)
{
	{
		FakeMaster m({sealed(kSession, RSP_TOPOLOGY, R"({"t":1})")});
		cm_notifyAct(21, "{}");
		m.wait();
		EXPECT_EQ(tlv_read(m.request.data()).type, static_cast<uint32_t>(REQ_TOPOLOGY));
	}
	EXPECT_EQ(file(CM_STALIST_FILE), R"({"t":1})");
	{
		FakeMaster m({sealed(kSession, RSP_LEVEL, R"({"maxlevel":"5","level":"2"})")});
		cm_notifyAct(33, "{}");
		m.wait();
		EXPECT_EQ(open_text(m.request), R"({"mac":"02:4E:00:00:00:02"})");
	}
	EXPECT_EQ(nv("cfg_maxlevel"), "5");
	EXPECT_EQ(nv("cfg_level"), "2");
	nvram_set("trellon_alg", "3");
	{
		FakeMaster m({sealed(kSession, RSP_COST, R"({"cost":"4"})")});
		cm_notifyAct(18, "{}");
		m.wait();
		EXPECT_EQ(tlv_read(m.request.data()).type, static_cast<uint32_t>(REQ_COST));
	}
	EXPECT_EQ(cm_ctx.cost.load(), 4);
	cm_notifyAct(30, R"({"sta_binding_list":"<cc>dd"})");
	EXPECT_EQ(nv("sta_binding_list"), "<cc>dd");
}

TEST_F(Reports, BindingListChangesOnce)
{
	cm_updateStaBindingList(R"({"sta_binding_list":"<aa>bb"})");
	EXPECT_EQ(nv("sta_binding_list"), "<aa>bb");
	const std::string journal = file("/tmp/.rc/journal");
	EXPECT_NE(journal.find("update_sta_binding"), std::string::npos);
	cm_updateStaBindingList(R"({"sta_binding_list":"<aa>bb"})");
	EXPECT_EQ(file("/tmp/.rc/journal"), journal) << "unchanged: no service asked";
	// The node takes a list of any length a message can carry.
	for (size_t n : {4097u, 5000u, 32000u}) {
		const std::string list(n, static_cast<char>('a' + n % 26));
		cm_updateStaBindingList(("{\"sta_binding_list\":\"" + list + "\"}").c_str());
		EXPECT_EQ(nv("sta_binding_list"), list) << n;
	}
}

TEST_F(Reports, GroupIdNeedsAnId)
{
	SockPair p;
	EXPECT_EQ(call(cm_processRSP_GROUPID, p.sv[0], header(RSP_GROUPID, 0)), 0);
	EXPECT_EQ(cm_updateGroupId(R"({"x":1})"), 0);
	EXPECT_EQ(nv("cfg_group"), "(unset)");
	// A group id of any length a message can carry is taken.
	for (size_t n : {65u, 100u, 32000u}) {
		const std::string id(n, 'g');
		EXPECT_EQ(cm_updateGroupId(("{\"id\":\"" + id + "\"}").c_str()), 1) << n;
		EXPECT_EQ(nv("cfg_group"), id) << n;
	}
	nvram_set("cfg_obkey", "k");
	EXPECT_EQ(cm_updateGroupId(R"({"id":"grp-1"})"), 1);
	EXPECT_EQ(nv("cfg_group"), "grp-1");
	EXPECT_EQ(nv("cfg_obkey"), "(unset)");
	EXPECT_EQ(nv("trel_ethernet"), "3");
	EXPECT_EQ(cm_prepareGroupId(), R"({"new_re_mac":"02:4E:00:00:00:02","cfg_bandnum":0})");
}

/* ---- Join ---- */

Bytes element(uint32_t type, const Bytes &value)
{
	Bytes e(12);
	tlv_write(e.data(), type, static_cast<uint32_t>(value.size()), crc32_raw(0, value.data(), static_cast<int>(value.size())));
	e.insert(e.end(), value.begin(), value.end());
	return e;
}

Bytes aes(const unsigned char *key, const Bytes &plain)
{
	int n = 0;
	unsigned char *c = aes_encrypt(key, plain.data(), static_cast<unsigned>(plain.size()), &n);
	Bytes out(c, c + n);
	std::free(c);
	return out;
}

TEST_F(Reports, JoinKeyExchangeFailsCleanly)
{
	cm_keyNegoState nego;
	nego.masterKey.assign(32, 0x11);
	nego.masterKeyLen = 32;
	nego.clientNonce.assign(32, 0x33);
	nego.clientNonceLen = 32;
	Bytes plain = element(2, Bytes(32, 0x22));
	Bytes e3 = element(3, nego.clientNonce);
	plain.insert(plain.end(), e3.begin(), e3.end());
	Bytes payload = aes(nego.masterKey.data(), plain);
	Bytes f = header(RES_NC, static_cast<uint32_t>(payload.size()),
			 crc32_raw(0, payload.data(), static_cast<int>(payload.size())));
	f.insert(f.end(), payload.begin(), payload.end());
	SockPair p;
	// Every check passes; the key cannot be derived from the empty prefix,
	// and the keys in force stay.
	EXPECT_EQ(call(cm_processRES_NC, p.sv[0], f, &nego), 0);
	EXPECT_TRUE(p.written().empty()) << "no REP_OK";
	cm_keyPair kp;
	ASSERT_TRUE(cm_copySessionKeys(&kp));
	EXPECT_EQ(std::memcmp(kp.current, kSession, 32), 0);
	EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 1);

	Bytes flipped = plain;
	flipped[12 + 32 + 12] ^= 1; // the echoed client nonce
	payload = aes(nego.masterKey.data(), flipped);
	f = header(RES_NC, static_cast<uint32_t>(payload.size()), crc32_raw(0, payload.data(), static_cast<int>(payload.size())));
	f.insert(f.end(), payload.begin(), payload.end());
	EXPECT_EQ(call(cm_processRES_NC, p.sv[0], f, &nego), 0);
	f[8] ^= 1;
	EXPECT_EQ(call(cm_processRES_NC, p.sv[0], f, &nego), 0);
	EXPECT_EQ(call(cm_processRES_NC, p.sv[0], f, nullptr), 0);
	EXPECT_EQ(call(cm_processRES_KU, p.sv[0], header(RES_KU, 4, 1), nullptr), 0) << "not on a connection of ours";
	ASSERT_TRUE(cm_copySessionKeys(&kp));
	EXPECT_EQ(std::memcmp(kp.current, kSession, 32), 0);
	cm_clearKeyPair(&kp);
}

TEST_F(Reports, AckOkSendsTheJoinMessage)
{
	put(CM_CHANGED_CFG_FILE, R"({"a":"1"})");
	SockPair p;
	EXPECT_EQ(call(cm_processACK_OK, p.sv[0], header(ACK_OK, 0)), 1);
	Bytes req = p.written();
	ASSERT_GE(req.size(), 12u);
	EXPECT_EQ(tlv_read(req.data()).type, static_cast<uint32_t>(REQ_JOIN));
	const std::string text = open_text(req);
	EXPECT_NE(text.find("\"capability\":{"), std::string::npos);
	EXPECT_NE(text.find("\"private_feature\":["), std::string::npos);
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"a":"1"})") << "kept for the next status report";
	cm_releaseKeys();
	EXPECT_EQ(call(cm_processACK_OK, p.sv[0], header(ACK_OK, 0)), 0) << "no key in slot 0";
}

TEST_F(Reports, RspJoinProvesTheMaster)
{
	SockPair p;
	curState = CM_STATE_INIT;
	nvram_unset("cfg_masterip");
	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], header(RSP_JOIN, 0)), 1);
	EXPECT_EQ(nv("cfg_masterip"), "(unset)");
	unsigned char other[32];
	std::memset(other, 0x77, sizeof(other));
	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], sealed(other, RSP_JOIN, R"({"private_feature":{"x":1}})")), 0)
		<< "for another node";
	Bytes bad = sealed(kSession, RSP_JOIN, R"({"private_feature":{"x":1}})");
	bad[8] ^= 1;
	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], bad), 0);
	EXPECT_EQ(curState.load(), CM_STATE_INIT);
	EXPECT_EQ(file(CM_PRIVATE_CFG_FILE), "(none)");

	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], sealed(kSession, RSP_JOIN, R"({"private_feature":{"x":1}})")), 1);
	EXPECT_EQ(file(CM_PRIVATE_CFG_FILE), R"({"x":1})");
	EXPECT_EQ(nv("cfg_masterip"), "127.0.0.1");
	EXPECT_EQ(curState.load(), CM_STATE_PERCHECK);
	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], sealed(kSession, RSP_JOIN, "plain words")), 1);
	EXPECT_EQ(file(CM_PRIVATE_CFG_FILE), "(none)") << "valid master, nothing to keep";
}

} // namespace
