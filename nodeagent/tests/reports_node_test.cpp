// The node's reports, check, topology answers and join handlers against a
// master on its own loopback, its settings store and its /tmp: runs inside
// the namespace runner.
#include <functional>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>
#include <openssl/rand.h>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_crypto.h"
#include "cm_discovery.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_holders.h"
#include "cm_join.h"
#include "cm_keys.h"
#include "cm_newob.h"
#include "cm_notify.h"
#include "cm_onboarding.h"
#include "cm_rc.h"
#include "cm_report.h"
#include "cm_topology.h"
#include "cm_wevent.h"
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

// A file the way the agent places its own (cm_writeFileAtomic).
void put(const char *path, const std::string &text)
{
	ASSERT_TRUE(cm_writeFileAtomic(path, text, 0644)) << path;
}

std::string nv(const char *key)
{
	const char *v = nvram_get(key);
	return v ? v : "(unset)";
}

std::string text_of(json_object *o)
{
	return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

// n settings of about 40 characters each, in order.
JsonPtr many_settings(int n, const char *prefix = "set")
{
	JsonPtr o(json_object_new_object());
	for (int i = 0; i < n; ++i) {
		char k[32], v[48];
		std::snprintf(k, sizeof(k), "%s_%05d", prefix, i);
		std::snprintf(v, sizeof(v), "value-%05d-xxxxxxxxxxxxxxxx", i);
		json_object_object_add(o.get(), k, json_object_new_string(v));
	}
	return o;
}

// Adds the members of src into dst, objects merged member by member; false
// when a member that is no object is there already.
bool merge_into(json_object *dst, json_object *src)
{
	bool fresh = true;
	json_object_object_foreach(src, k, v)
	{
		json_object *d = nullptr;
		if (json_object_object_get_ex(dst, k, &d) && d && v && json_object_is_type(d, json_type_object) &&
		    json_object_is_type(v, json_type_object)) {
			fresh = merge_into(d, v) && fresh;
		} else if (d) {
			fresh = false;
		} else {
			json_object_object_add(dst, k, json_object_get(v));
		}
	}
	return fresh;
}

// A pile of wireless events: n stations on two bands of this node.
JsonPtr station_pile(int n)
{
	JsonPtr pile(json_object_new_object());
	json_object *node = json_object_new_object();
	json_object_object_add(pile.get(), "02:4E:00:00:00:02", node);
	for (int i = 0; i < n; ++i) {
		const char *band = i % 2 ? "wl1" : "wl0";
		json_object *b = nullptr;
		if (!json_object_object_get_ex(node, band, &b)) {
			b = json_object_new_object();
			json_object_object_add(node, band, b);
		}
		char sta[18];
		std::snprintf(sta, sizeof(sta), "02:00:00:00:%02X:%02X", (i >> 8) & 0xFFu, i & 0xFFu);
		json_object *e = json_object_new_object();
		json_object_object_add(e, "ts", json_object_new_int64(1000 + i));
		json_object_object_add(e, "event", json_object_new_int(1));
		json_object_object_add(e, "ifname", json_object_new_string(i % 2 ? "eth6" : "eth5"));
		json_object_object_add(e, "wifi_auth", json_object_new_string(""));
		json_object_object_add(b, sta, e);
	}
	return pile;
}

JsonPtr parsed(const std::string &text)
{
	return JsonPtr(json_tokener_parse(text.c_str()));
}

uint32_t type_of(const Bytes &frame)
{
	return frame.size() >= 12 ? tlv_read(frame.data()).type : 0;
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

// Changed settings of far more than one message holds (and than 64 KiB):
// the status report carries what fits beside it, the rest follows in
// REQ_CHANGED_CONFIG messages, each a whole text the master can take, and
// every setting reaches it once. A master that stops answering part-way
// leaves exactly what it did not take.
TEST_F(Reports, LargeChangedSettingsFollowTheReport)
{
	const JsonPtr pending = many_settings(2500); // about 100 KB
	for (int answers : {1 << 30, 2}) {
		SCOPED_TRACE(answers);
		put(CM_CHANGED_CFG_FILE, text_of(pending.get()));
		ReplyingMaster m(answers);
		EXPECT_EQ(cm_reportConnStatus(), 1);
		m.stop();
		ASSERT_GE(m.requests.size(), 3u);
		JsonPtr got(json_object_new_object()), taken(json_object_new_object());
		for (size_t i = 0; i < m.requests.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(type_of(m.requests[i]), static_cast<uint32_t>(i == 0 ? REQ_RPT : REQ_CHANGED_CONFIG));
			const std::string text = open_text(m.requests[i]);
			EXPECT_LE(text.size(), CM_TCP_TEXT_MAX);
			JsonPtr o = parsed(text);
			ASSERT_TRUE(o) << "a whole JSON text";
			json_object *cc = nullptr, *member = nullptr;
			ASSERT_TRUE(json_object_object_get_ex(o.get(), "changed_config", &cc));
			EXPECT_TRUE(json_object_object_get_ex(o.get(), i == 0 ? "model_name" : "mac", &member));
			EXPECT_TRUE(merge_into(got.get(), cc)) << "a setting sent twice";
			if (static_cast<int>(i) < answers)
				merge_into(taken.get(), cc);
		}
		if (answers > 2) {
			EXPECT_TRUE(json_object_equal(got.get(), pending.get()));
		}
		// What was not taken waits in the file, nothing else.
		JsonPtr left(cm_readChangedConfig());
		JsonPtr expect(json_object_new_object());
		json_object_object_foreach(pending.get(), k, v)
		{
			if (!json_object_object_get_ex(taken.get(), k, nullptr))
				json_object_object_add(expect.get(), k, json_object_get(v));
		}
		if (json_object_object_length(expect.get()) == 0) {
			EXPECT_FALSE(left) << "every message taken: " << file(CM_CHANGED_CFG_FILE).size();
		} else {
			EXPECT_TRUE(left && json_object_equal(left.get(), expect.get()));
		}
	}
}

// Settings merged while the master cannot be reached are all kept past
// what one message and 64 KiB hold; past the file's bound the oldest go,
// with a log line.
TEST_F(Reports, PendingSettingsKeptUpToTheBound)
{
	nvram_set("cfg_dbg", "1");
	fs::remove("/tmp/console");
	for (int part = 0; part < 4; ++part) {
		JsonPtr c = many_settings(1000, ("p" + std::to_string(part)).c_str());
		cm_mergeChangedConfig(c.get());
	}
	JsonPtr f(cm_readChangedConfig());
	ASSERT_TRUE(f);
	EXPECT_EQ(json_object_object_length(f.get()), 4000);
	EXPECT_EQ(file("/tmp/console").find("dropped"), std::string::npos);

	// Settings of 300 characters: the bound is passed after about 3400.
	const std::string big(300, 'v');
	for (int part = 0; part < 4; ++part) {
		JsonPtr c(json_object_new_object());
		for (int i = 0; i < 1000; ++i)
			json_object_object_add(c.get(), ("b" + std::to_string(part * 1000 + i)).c_str(),
					       json_object_new_string(big.c_str()));
		cm_mergeChangedConfig(c.get());
	}
	EXPECT_LE(fs::file_size(CM_CHANGED_CFG_FILE), CM_CHANGED_CFG_MAX);
	f.reset(cm_readChangedConfig());
	ASSERT_TRUE(f);
	EXPECT_FALSE(json_object_object_get_ex(f.get(), "p0_00000", nullptr)) << "the oldest went first";
	EXPECT_TRUE(json_object_object_get_ex(f.get(), "b3999", nullptr)) << "the newest stays";
	const std::string con = file("/tmp/console");
	EXPECT_TRUE(std::regex_search(con, std::regex("\\]:[0-9]+ least recently changed settings dropped"))) << con;
}

// At the bound the settings least recently changed go: a setting changed
// again counts from its last change, not from when it first came.
TEST_F(Reports, BoundDropsTheLeastRecentlyChanged)
{
	const std::string big(300, 'v');
	JsonPtr first(json_object_new_object());
	for (int i = 0; i < 3000; ++i)
		json_object_object_add(first.get(), ("a" + std::to_string(i)).c_str(), json_object_new_string(big.c_str()));
	cm_mergeChangedConfig(first.get());
	JsonPtr again = parsed(R"({"a0":"changed again"})");
	cm_mergeChangedConfig(again.get());
	JsonPtr later(json_object_new_object());
	for (int i = 0; i < 500; ++i)
		json_object_object_add(later.get(), ("b" + std::to_string(i)).c_str(), json_object_new_string(big.c_str()));
	cm_mergeChangedConfig(later.get());
	EXPECT_LE(fs::file_size(CM_CHANGED_CFG_FILE), CM_CHANGED_CFG_MAX);
	JsonPtr f(cm_readChangedConfig());
	ASSERT_TRUE(f);
	json_object *v = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(f.get(), "a0", &v)) << "changed a moment ago";
	EXPECT_STREQ(json_object_get_string(v), "changed again");
	EXPECT_FALSE(json_object_object_get_ex(f.get(), "a1", nullptr)) << "untouched the longest";
	EXPECT_TRUE(json_object_object_get_ex(f.get(), "b499", nullptr));
	// The file lists them in the order of their last change.
	std::string keys;
	json_object_object_foreach(f.get(), k2, v2)
	{
		(void)v2;
		keys += std::string(k2) + " ";
	}
	EXPECT_NE(keys.find("a2999 a0 b0 "), std::string::npos);
}

// A local change of more settings than one message holds goes in as many
// messages as it needs and is not kept back.
TEST_F(Reports, LargeLocalChangeGoesInPieces)
{
	JsonPtr config = many_settings(1000);
	JsonPtr event(json_object_new_object());
	json_object *rc = json_object_new_object();
	json_object_object_add(event.get(), "rc", rc);
	json_object_object_add(rc, "config", json_object_get(config.get()));
	ReplyingMaster m;
	cm_configChanged(text_of(event.get()).c_str());
	m.stop();
	ASSERT_GE(m.requests.size(), 2u);
	JsonPtr got(json_object_new_object());
	for (const Bytes &req : m.requests) {
		EXPECT_EQ(type_of(req), static_cast<uint32_t>(REQ_CHANGED_CONFIG));
		JsonPtr o = parsed(open_text(req));
		json_object *cc = nullptr;
		ASSERT_TRUE(o && json_object_object_get_ex(o.get(), "changed_config", &cc));
		EXPECT_TRUE(merge_into(got.get(), cc));
	}
	EXPECT_TRUE(json_object_equal(got.get(), config.get()));
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");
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
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"led":"1","time_zone":"UTC"})") << "changed last, at the end";
	{
		FakeMaster m({header(RSP_CHANGED_CONFIG, 0)});
		cm_configChanged(R"({"rc":{"config":{"x":"y"}}})");
		m.wait();
		EXPECT_EQ(open_text(m.request), R"({"mac":"02:4E:00:00:00:02","changed_config":{"x":"y"}})");
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"led":"1","time_zone":"UTC"})") << "sent at once, not merged";
}

// A master on 127.0.0.1:7788 that serves every connection on its own
// thread, answers each request with the bare header of the next type, and
// holds its answer to REQ_RPT (or the type given) until release(). texts:
// every request's plaintext, in the order the master read them.
class GatedMaster {
public:
	explicit GatedMaster(uint32_t held = REQ_RPT) : lfd_(listen_master_port()), heldType_(held)
	{
		accept_ = std::thread([this] { serve(); });
	}
	~GatedMaster()
	{
		release();
		stop_ = true;
		if (accept_.joinable())
			accept_.join();
		for (std::thread &t : conns_)
			t.join();
		close(lfd_);
	}
	void release()
	{
		std::lock_guard<std::mutex> g(m_);
		held_ = false;
		cv_.notify_all();
	}
	// Waits until n requests were read (10 s at most).
	bool wait_requests(size_t n)
	{
		std::unique_lock<std::mutex> g(m_);
		return cv_.wait_for(g, std::chrono::seconds(10), [&] { return texts_.size() >= n; });
	}
	std::vector<std::pair<uint32_t, std::string>> texts()
	{
		std::lock_guard<std::mutex> g(m_);
		return texts_;
	}

private:
	void serve()
	{
		while (!stop_) {
			struct pollfd p = {lfd_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			const int fd = accept(lfd_, nullptr, nullptr);
			if (fd >= 0)
				conns_.emplace_back([this, fd] { one(fd); });
		}
	}
	void one(int fd)
	{
		Bytes frame(12);
		size_t got = 0;
		while (got < frame.size()) {
			const ssize_t r = read(fd, frame.data() + got, frame.size() - got);
			if (r <= 0)
				break;
			got += static_cast<size_t>(r);
			if (got == 12 && frame.size() == 12)
				frame.resize(12 + tlv_read(frame.data()).len);
		}
		const uint32_t type = type_of(frame);
		{
			std::unique_lock<std::mutex> g(m_);
			texts_.emplace_back(type, open_text(frame));
			cv_.notify_all();
			if (type == heldType_)
				cv_.wait(g, [&] { return !held_; });
		}
		const Bytes answer = header(type + 1, 0);
		cm_writeAll(fd, answer.data(), answer.size());
		unsigned char c[256];
		while (read(fd, c, sizeof(c)) > 0) {
		}
		close(fd);
	}
	int lfd_;
	uint32_t heldType_;
	std::thread accept_;
	std::vector<std::thread> conns_;
	std::atomic<bool> stop_{false};
	std::mutex m_;
	std::condition_variable cv_;
	bool held_ = true;
	std::vector<std::pair<uint32_t, std::string>> texts_;
};

// The master's value of each setting after the requests it took, in the
// order it read them.
std::map<std::string, std::string> master_settings(const std::vector<std::pair<uint32_t, std::string>> &texts)
{
	std::map<std::string, std::string> view;
	for (const auto &t : texts) {
		JsonPtr o = parsed(t.second);
		json_object *cc = nullptr;
		if (!o || !json_object_object_get_ex(o.get(), "changed_config", &cc))
			continue;
		json_object_object_foreach(cc, k, v)
		view[k] = json_object_get_string(v);
	}
	return view;
}

// The master has taken a local change sent at once: a value of the same
// setting still pending from an earlier change is older and never follows
// it; pending values of other settings still go.
TEST_F(Reports, PendingValueNeverFollowsANewerChange)
{
	put(CM_CHANGED_CFG_FILE, R"({"ho_y":"5"})");
	{
		FakeMaster m({}); // no answer: kept
		cm_configChanged(R"({"rc":{"config":{"ho_x":1}}})");
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"ho_y":"5","ho_x":"1"})");
	{
		FakeMaster m({header(RSP_CHANGED_CONFIG, 0)});
		cm_configChanged(R"({"rc":{"config":{"ho_x":2}}})");
		m.wait();
		EXPECT_EQ(open_text(m.request), R"({"mac":"02:4E:00:00:00:02","changed_config":{"ho_x":"2"}})");
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"ho_y":"5"})") << "ho_x=1 is older than what the master has";
	ReplyingMaster m;
	EXPECT_EQ(cm_reportConnStatus(), 1);
	m.stop();
	ASSERT_EQ(m.requests.size(), 1u);
	JsonPtr o = parsed(open_text(m.requests[0]));
	json_object *cc = nullptr;
	ASSERT_TRUE(o && json_object_object_get_ex(o.get(), "changed_config", &cc));
	EXPECT_EQ(text_of(cc), R"({"ho_y":"5"})");
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");
}

// A local change of a pending setting while a status report that carries
// the settings is on its way (the master holds its answer): the change
// follows the report's settings, so the master's last value of every
// setting is the node's newest, whether the report carried all settings or
// some follow it in REQ_CHANGED_CONFIG messages.
TEST_F(Reports, ChangeDuringAReportFollowsIt)
{
	for (int n : {1, 2500}) {
		SCOPED_TRACE(n);
		fs::remove(CM_CHANGED_CFG_FILE);
		JsonPtr pending = many_settings(n);
		put(CM_CHANGED_CFG_FILE, text_of(pending.get()));
		char last[32];
		std::snprintf(last, sizeof(last), "set_%05d", n - 1);
		GatedMaster m;
		std::thread report([] { EXPECT_EQ(cm_reportConnStatus(), 1); });
		ASSERT_TRUE(m.wait_requests(1));
		const std::string change = std::string(R"({"rc":{"config":{")") + last + R"(":"newest"}}})";
		cm_configChanged(change.c_str());
		m.release();
		report.join();
		const auto texts = m.texts();
		ASSERT_FALSE(texts.empty());
		EXPECT_EQ(texts[0].first, static_cast<uint32_t>(REQ_RPT));
		std::map<std::string, std::string> view = master_settings(texts);
		EXPECT_EQ(view[last], "newest");
		json_object_object_foreach(pending.get(), k, v)
		{
			if (k != std::string(last)) {
				EXPECT_EQ(view[k], json_object_get_string(v)) << k;
			}
		}
		EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");
	}
}

// The same change while a user has filled /tmp (a small tmpfs here): the
// change cannot be written to /tmp/changed_cfg.json and is kept in memory,
// and the sender at work takes it after the report all the same.
TEST_F(Reports, ChangeDuringAReportFollowsItWhenTmpIsFull)
{
	fs::remove(CM_CHANGED_CFG_FILE);
	struct statfs was;
	ASSERT_EQ(statfs("/tmp", &was), 0);
	const unsigned long long used = (was.f_blocks - was.f_bfree) * static_cast<unsigned long long>(was.f_bsize);
	ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, ("size=" + std::to_string(used + (2 << 20))).c_str()), 0);
	const std::string filler = "/tmp/filler";
	GatedMaster m;
	std::thread report([] { EXPECT_EQ(cm_reportConnStatus(), 1); });
	ASSERT_TRUE(m.wait_requests(1));
	// nobody fills what is left of /tmp.
	const pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(3);
		const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
		const std::string block(65536, 'x');
		while (fd >= 0 && write(fd, block.data(), block.size()) > 0)
			;
		_exit(errno == ENOSPC ? 0 : 1);
	}
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0);
	cm_configChanged(R"({"rc":{"config":{"ho_x":"full"}}})");
	m.release();
	report.join();
	std::map<std::string, std::string> view = master_settings(m.texts());
	EXPECT_EQ(view["ho_x"], "full") << "the change made while /tmp was full was lost";
	fs::remove(filler);
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");
	ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT,
			("size=" + std::to_string(was.f_blocks * static_cast<unsigned long long>(was.f_bsize))).c_str()),
		  0);
}

// A local change goes into the file before it is sent: while the master
// holds its answer the file already has the new value (an agent stopped
// now sends it after its restart, never the older one pending before), and
// it leaves the file once the master has answered.
TEST_F(Reports, ChangeIsKeptBeforeItIsSent)
{
	put(CM_CHANGED_CFG_FILE, R"({"ho_x":"1","ho_y":"5"})");
	GatedMaster m(REQ_CHANGED_CONFIG);
	std::thread change([] { cm_configChanged(R"({"rc":{"config":{"ho_x":2}}})"); });
	ASSERT_TRUE(m.wait_requests(1));
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"ho_y":"5","ho_x":"2"})") << "kept while the master is silent";
	m.release();
	change.join();
	const auto texts = m.texts();
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_EQ(texts[0].first, static_cast<uint32_t>(REQ_CHANGED_CONFIG));
	EXPECT_EQ(texts[0].second, R"({"mac":"02:4E:00:00:00:02","changed_config":{"ho_x":"2"}})");
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"ho_y":"5"})") << "taken: gone; the other setting waits";
}

/* ---- List and event reports ---- */

namespace {

// The event of each station in a pile of wireless events (node, band,
// station).
std::map<std::string, int> pile_stations(const std::string &text)
{
	std::map<std::string, int> out;
	JsonPtr o = parsed(text);
	if (!o || !json_object_is_type(o.get(), json_type_object))
		return out;
	json_object_object_foreach(o.get(), node, bands)
	{
		(void)node;
		if (!json_object_is_type(bands, json_type_object))
			continue;
		json_object_object_foreach(bands, band, stations)
		{
			(void)band;
			if (!json_object_is_type(stations, json_type_object))
				continue;
			json_object_object_foreach(stations, sta, entry)
			{
				json_object *ev = nullptr;
				json_object_object_get_ex(entry, "event", &ev);
				out[sta] = ev ? json_object_get_int(ev) : 0;
			}
		}
	}
	return out;
}

void station_event(int eid, const char *sta)
{
	const std::string m = std::string(R"({"wevent":{"eid":)") + std::to_string(eid) + R"(,"mac_addr":")" + sta +
			      R"(","if_name":"eth5"}})";
	cm_weventPacketProcess(m.c_str());
}

// From a fresh pile: the master takes the station's leave (it holds no
// join of it), then the station joins again.
void rejoin_after_taken_leave(const char *sta)
{
	fs::remove(CM_WCLIENTLIST_FILE);
	cm_weventForgetMasterForTest();
	station_event(2, sta);
	{
		FakeMaster m({header(RSP_WEVENT, 0)});
		ASSERT_EQ(cm_reportWirelessEvent(), 1);
	}
	station_event(1, sta);
}

} // namespace

// A station whose leave the master took joins again. When that join went
// out and the master never answered (or answered too late, or refused
// it), the master may hold it: the station's later leave is kept and
// sent. A join that never went out (no master to connect to) and a leave
// after it cost nothing.
TEST_F(Reports, JoinThatWentOutCountsAsHeld)
{
	const char *sta = "02:00:00:00:07:01";
	const struct {
		const char *what;
		std::vector<Bytes> answer; // empty: the master reads and closes
		bool master;               // a master listens at all
		int want;                  // the station's event in the pile after its leave; 0: none
	} rows[] = {
		{"never answered", {}, true, 2},
		{"refused", {header(RES_NAK, 0)}, true, 2},
		{"not reached", {}, false, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		rejoin_after_taken_leave(sta);
		ASSERT_EQ(pile_stations(file(CM_WCLIENTLIST_FILE))[sta], 1);
		if (r.master) {
			FakeMaster m(r.answer);
			EXPECT_EQ(cm_reportWirelessEvent(), 0);
			m.wait();
			EXPECT_EQ(pile_stations(open_text(m.request))[sta], 1) << "the join went out";
		} else {
			EXPECT_EQ(cm_reportWirelessEvent(), 0);
		}
		station_event(2, sta);
		const auto left = pile_stations(file(CM_WCLIENTLIST_FILE));
		const auto it = left.find(sta);
		EXPECT_EQ(it == left.end() ? 0 : it->second, r.want) << file(CM_WCLIENTLIST_FILE);
	}
	cm_weventForgetMasterForTest();
}

namespace {

// A master on the master's port for one REQ_WEVENT: it reads the frame,
// says so (asked), and answers once until() holds (polled for at most
// 10 s: only a node that makes the test wait sees the bound).
void answer_wevent_when(std::atomic<bool> *asked, const std::function<bool()> &until)
{
	const int lfd = listen_master_port();
	const int fd = accept(lfd, nullptr, nullptr);
	close(lfd);
	if (fd < 0) {
		*asked = true;
		return;
	}
	unsigned char c[4096];
	Bytes req;
	while (req.size() < 12 || req.size() < 12 + tlv_read(req.data()).len) {
		const ssize_t r = read(fd, c, sizeof(c));
		if (r <= 0)
			break;
		req.insert(req.end(), c, c + r);
	}
	*asked = true;
	for (int i = 0; i < 200 && !until(); ++i)
		usleep(50000);
	const Bytes answer = header(RSP_WEVENT, 0);
	cm_writeAll(fd, answer.data(), answer.size());
	while (read(fd, c, sizeof(c)) > 0) {
	}
	close(fd);
}

// Runs a wireless-event report against answer_wevent_when(until); during
// the exchange (the master has the request) calls meanwhile(). The
// report's result.
int report_with(const std::function<void()> &meanwhile, const std::function<bool()> &until)
{
	std::atomic<bool> asked{false};
	std::thread master([&] { answer_wevent_when(&asked, until); });
	int result = -1;
	std::thread reporter([&] { result = cm_reportWirelessEvent(); });
	while (!asked)
		usleep(1000);
	meanwhile();
	reporter.join();
	master.join();
	return result;
}

} // namespace

// A station event comes while a wireless-event report waits for the
// master's answer: it is recorded at once (weventLock is not held while the
// report talks to the master). The master answers only once the new event
// is in the file; the events it took leave the file, the new one stays.
TEST_F(Reports, StationEventsDoNotWaitForTheWirelessEventReport)
{
	const char *a = "02:00:00:00:07:11";
	const char *b = "02:00:00:00:07:12";
	fs::remove(CM_WCLIENTLIST_FILE);
	cm_weventForgetMasterForTest();
	station_event(1, a);
	ASSERT_EQ(pile_stations(file(CM_WCLIENTLIST_FILE))[a], 1);
	std::atomic<bool> sawB{false};
	const int result = report_with([&] { station_event(1, b); },
				       [&] { return sawB = pile_stations(file(CM_WCLIENTLIST_FILE)).count(b) > 0; });
	EXPECT_TRUE(sawB) << "the station event waited for the report";
	EXPECT_EQ(result, 1);
	const auto left = pile_stations(file(CM_WCLIENTLIST_FILE));
	EXPECT_EQ(left.count(a), 0u) << "the master took it";
	EXPECT_EQ(left.count(b), 1u) << "recorded during the report, not sent yet";
	cm_weventForgetMasterForTest();
}

// A leave recorded while its station's join is on its way to the master is
// kept, not cancelled against the join: the master may hold the join.
TEST_F(Reports, LeaveDuringTheReportOfItsJoinIsKept)
{
	const char *sta = "02:00:00:00:07:21";
	rejoin_after_taken_leave(sta);
	std::atomic<bool> left{false};
	const int result = report_with(
		[&] {
			station_event(2, sta);
			left = true;
		},
		[&] { return left.load(); });
	EXPECT_EQ(result, 1);
	EXPECT_EQ(pile_stations(file(CM_WCLIENTLIST_FILE))[sta], 2) << file(CM_WCLIENTLIST_FILE);
	cm_weventForgetMasterForTest();
}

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

// A pile of wireless events larger than one message goes as several whole
// texts; the stations of each leave the file once the master took it.
TEST_F(Reports, LargeWirelessEventPileGoesInPieces)
{
	const JsonPtr pile = station_pile(1500); // about 100 KB
	for (int answers : {1 << 30, 1}) {
		SCOPED_TRACE(answers);
		put(CM_WCLIENTLIST_FILE, text_of(pile.get()));
		ReplyingMaster m(answers);
		EXPECT_EQ(cm_reportWirelessEvent(), answers > 1 ? 1 : 0);
		m.stop();
		ASSERT_GE(m.requests.size(), answers > 1 ? 3u : 2u);
		JsonPtr got(json_object_new_object());
		JsonPtr left = parsed(text_of(pile.get()));
		for (size_t i = 0; i < m.requests.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(type_of(m.requests[i]), static_cast<uint32_t>(REQ_WEVENT));
			const std::string text = open_text(m.requests[i]);
			EXPECT_LE(text.size(), CM_TCP_TEXT_MAX);
			JsonPtr o = parsed(text);
			ASSERT_TRUE(o) << "a whole JSON text";
			EXPECT_TRUE(merge_into(got.get(), o.get())) << "a station sent twice";
			if (static_cast<int>(i) < answers) {
				json_object_object_foreach(o.get(), node, bands)
				{
					json_object *lb = nullptr;
					json_object_object_get_ex(left.get(), node, &lb);
					json_object_object_foreach(bands, band, stas)
					{
						json_object *ls = nullptr;
						json_object_object_get_ex(lb, band, &ls);
						json_object_object_foreach(stas, sta, e)
						{
							(void)e;
							json_object_object_del(ls, sta);
						}
					}
				}
			}
		}
		if (answers > 1) {
			EXPECT_TRUE(json_object_equal(got.get(), pile.get()));
			EXPECT_EQ(file(CM_WCLIENTLIST_FILE), "(none)");
		} else {
			JsonPtr f = parsed(file(CM_WCLIENTLIST_FILE));
			EXPECT_TRUE(f && json_object_equal(f.get(), left.get())) << "what the master did not take stays";
		}
	}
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

// A reply the node answers with RES_NAK still ends the exchange as done:
// the master has the node's message. The reports act on it as on any
// answer: the failure count is cleared, the changed settings and the
// wireless events they carried leave their files, a local change is not
// kept back.
TEST_F(Reports, NakedReplyStillCompletesTheReport)
{
	Bytes bad = header(RSP_GKEY, 16, 0x12345678); // an announcement whose checksum fails
	bad.resize(28, 0xab);
	disconnectCount = 2;
	put(CM_CHANGED_CFG_FILE, R"({"a":"1"})");
	{
		FakeMaster m({bad});
		EXPECT_EQ(cm_reportConnStatus(), 1);
		m.wait();
		EXPECT_EQ(m.after, header(RES_NAK, 0));
	}
	EXPECT_EQ(disconnectCount.load(), 0);
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)");

	disconnectCount = 2;
	put(CM_WCLIENTLIST_FILE, R"({"02:4E:00:00:00:02":{"wl0":{"02:00:00:00:00:09":{"event":1}}}})");
	{
		FakeMaster m({bad});
		EXPECT_EQ(cm_reportWirelessEvent(), 1);
		m.wait();
		EXPECT_EQ(m.after, header(RES_NAK, 0));
	}
	EXPECT_EQ(disconnectCount.load(), 0);
	EXPECT_EQ(file(CM_WCLIENTLIST_FILE), "(none)");

	{
		FakeMaster m({bad});
		cm_configChanged(R"({"rc":{"config":{"x":"y"}}})");
		m.wait();
		EXPECT_EQ(m.after, header(RES_NAK, 0));
	}
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), "(none)") << "not kept back";
}

// What each exchange logs when the master reads its message and closes
// without an answer; the list reports and the messages handed to
// cm_sendTcpPacket log their "Send" line once connected, just before the
// write, the others none.
TEST_F(Reports, ExchangeLogTexts)
{
	nvram_set("cfg_dbg", "1");
	cm_builders.clientList = [](char *buf, int size) { return std::snprintf(buf, static_cast<size_t>(size), "{}"); };
	cm_builders.staList = cm_builders.clientList;
	cfgact_pending = 1; // no apply after the check
	const std::string framed = "Failed to read_tcp_message\\(\\)!\n";
	const std::string spaced = "ERROR: [^,\n]* , errno [0-9]+\n";
	const std::string plain = "ERROR: [^,\n]*[^ ,\n], errno [0-9]+\n";
	const struct {
		const char *fn;
		void (*run)();
		std::string readFail;
		const char *send;
	} rows[] = {
		{"cm_reportConnStatus", [] { cm_reportConnStatus(); }, framed, nullptr},
		{"cm_checkCfgState", [] { cm_checkCfgState(); }, framed, nullptr},
		{"cm_reportClientList", [] { cm_reportClientList(); }, spaced, "REQ_CLIENTLIST"},
		{"cm_reportStaList", [] { cm_reportStaList(); }, spaced, "REQ_STALIST"},
		{"cm_reportWirelessEvent",
		 [] {
			 put(CM_WCLIENTLIST_FILE, "{}");
			 cm_reportWirelessEvent();
		 },
		 spaced, "REQ_WEVENT"},
		{"cm_requestTopology", [] { cm_requestTopology(); }, plain, nullptr},
		{"cm_sendTcpPacket", [] { cm_requestNetworkLevel(); }, plain, "packet \\(59\\)"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.fn);
		fs::remove("/tmp/console");
		{
			FakeMaster m({});
			r.run();
			m.wait();
			EXPECT_TRUE(m.connected);
		}
		const std::string con = file("/tmp/console");
		const std::string prefix = std::string("\\[") + r.fn + "\\([0-9]+\\)\\]:";
		EXPECT_TRUE(std::regex_search(con, std::regex(prefix + r.readFail))) << con;
		const std::regex sendLine("\\]:Send ");
		const auto sends = std::distance(std::sregex_iterator(con.begin(), con.end(), sendLine), std::sregex_iterator());
		EXPECT_EQ(sends, r.send ? 1 : 0) << con;
		if (r.send) {
			EXPECT_TRUE(std::regex_search(con, std::regex(prefix + "Send " + r.send + " to server \\.\\.\\.\n")))
				<< con;
		}
	}
	cfgact_pending = 0;
	// No "Send" line for a master that cannot be reached.
	fs::remove("/tmp/console");
	EXPECT_EQ(cm_reportClientList(), 0);
	EXPECT_EQ(file("/tmp/console").find("]:Send "), std::string::npos);
}

// A master that takes one connection and resets it when the node, once
// connected, builds its message (wait_reset, which returns when the reset
// has arrived): the node's write fails.
std::atomic<bool> g_resetNow{false}, g_reset{false};

void wait_reset()
{
	g_resetNow = true;
	for (int i = 0; i < 500 && !g_reset; ++i)
		usleep(10000);
	usleep(50000);
}

class ResettingMaster {
public:
	ResettingMaster()
	{
		g_reset = false;
		g_resetNow = false;
		lfd_ = listen_master_port();
		thread_ = std::thread([this] {
			struct pollfd p = {lfd_, POLLIN, 0};
			if (poll(&p, 1, 10000) <= 0)
				return;
			const int fd = accept(lfd_, nullptr, nullptr);
			for (int i = 0; i < 1000 && !g_resetNow; ++i)
				usleep(10000);
			struct linger l = {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
			close(fd);
			g_reset = true;
		});
	}
	~ResettingMaster()
	{
		thread_.join();
		close(lfd_);
	}

private:
	int lfd_;
	std::thread thread_;
};

// The texts of a failed write, and which exchanges still read the replies
// after it: the status report does not, the client and station lists do,
// the wireless events do not.
TEST_F(Reports, WriteFailureTexts)
{
	nvram_set("cfg_dbg", "1");
	const std::string spaced = "ERROR: [^,\n]* , errno [0-9]+\n";
	put(CM_CHANGED_CFG_FILE, R"({"a":"1"})");
	fs::remove("/tmp/console");
	{
		ResettingMaster m;
		cm_builders.getNbrData = [](char *, int) {
			wait_reset();
			return -1;
		};
		EXPECT_EQ(cm_reportConnStatus(), 0);
	}
	std::string con = file("/tmp/console");
	EXPECT_TRUE(std::regex_search(con, std::regex("\\[cm_reportConnStatus\\([0-9]+\\)\\]:" + spaced))) << con;
	EXPECT_EQ(con.find("read_tcp_message"), std::string::npos) << "no reply read after the failed write";
	EXPECT_EQ(file(CM_CHANGED_CFG_FILE), R"({"a":"1"})");

	const std::string prefix = "\\[cm_reportClientList\\([0-9]+\\)\\]:";
	const struct {
		bool wevent;
		std::string lines;
	} rows[] = {
		{false, prefix + "Failed to socket write\\(\\) !!!\n(?:[^\n]*\n)*" + prefix + spaced},
		{true, prefix + spaced + "$"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.wevent);
		fs::remove("/tmp/console");
		{
			ResettingMaster m;
			EXPECT_EQ(cm_exchangeWithMasterBuilt(
					  [](std::vector<unsigned char> *out) {
						  wait_reset();
						  *out = header(REQ_CLIENTLIST, 0);
						  return true;
					  },
					  false, cm_listLog("cm_reportClientList", "REQ_CLIENTLIST", r.wevent)),
				  0);
		}
		con = file("/tmp/console");
		EXPECT_TRUE(std::regex_search(con, std::regex(prefix + "Send REQ_CLIENTLIST to server \\.\\.\\.\n" + r.lines)))
			<< con;
	}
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
// out, the master's configuration takes the name from the directory, which
// is removed whole. A configuration the node cannot write at the name (a
// mount point here, which not even root can move) is kept in memory, so it is
// still acknowledged.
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
	for (const auto &e : fs::directory_iterator("/tmp"))
		EXPECT_NE(e.path().filename().string().rfind("cfg.json.", 0), 0u) << e.path() << " left beside the name";

	fs::remove("/tmp/cfg.json");
	fs::create_directory("/tmp/cfg.json");
	ASSERT_EQ(mount("cfgtest", "/tmp/cfg.json", "tmpfs", 0, nullptr), 0);
	{
		SockPair p;
		EXPECT_EQ(call(cm_processRSP_CHK, p.sv[0], sealed(kSession, RSP_CHK, R"({"cfg_ver":"12"})")), 1);
		EXPECT_FALSE(p.written().empty()) << "ACK_CHK for a configuration kept in memory";
	}
	EXPECT_EQ(umount("/tmp/cfg.json"), 0);
	fs::remove("/tmp/cfg.json");
	cfgact_pending = 0;
}

// A first step (notify 4) whose settings cannot be committed is refused and
// leaves no configuration waiting in the file: the periodic check still
// goes out and brings it again. The honest twin waits for the master's
// second word and checks nothing meanwhile.
TEST_F(Reports, RefusedFirstStepLeavesTheCheckRunning)
{
	const char *text = R"({"notify_type":4,"cfg_ver":"31","time":{"time_zone":"UTC","action_script":"restart_time"}})";
	for (const bool commitFails : {true, false}) {
		SCOPED_TRACE(commitFails ? "commit fails" : "honest");
		nvram_set("cfg_ver", "30");
		cfgact_pending = 0;
		ASSERT_EQ(nvram_set_fail(commitFails ? "commit" : ""), 0);
		bool saved = false;
		// As the notification's handler: saved and applied, and only a
		// configuration the node holds waits for the second step.
		const bool held = cm_saveAndApplyCfg(text, 0, &saved);
		ASSERT_EQ(nvram_set_fail(""), 0);
		EXPECT_TRUE(saved);
		EXPECT_EQ(held, !commitFails);
		if (held)
			cfgact_pending = 1;
		FakeMaster m({header(RSP_CHK, 0)});
		cm_checkCfgState();
		m.stop();
		EXPECT_EQ(m.connected, commitFails);
		EXPECT_EQ(nv("cfg_ver"), commitFails ? "30" : "31");
	}
	cfgact_pending = 0;
	cm_forgetOwedServicesForTest();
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
	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], sealed(kSession, RSP_JOIN, "plain words")), 0)
		<< "a text that is no JSON object proves nothing";
	EXPECT_EQ(file(CM_PRIVATE_CFG_FILE), R"({"x":1})");
}

// A payload sealed under another key whose last block happens to carry
// valid padding under the session key: it opens, to random bytes, and must
// not prove the master.
TEST_F(Reports, RspJoinThatOpensToRandomBytesIsRefused)
{
	SockPair p;
	curState = CM_STATE_INIT;
	nvram_unset("cfg_masterip");
	unlink(CM_PRIVATE_CFG_FILE);
	Bytes cipher(32);
	bool found = false;
	for (int i = 0; i < 200000 && !found; ++i) {
		ASSERT_EQ(RAND_bytes(cipher.data(), static_cast<int>(cipher.size())), 1);
		int n = 0;
		unsigned char *plain = aes_decrypt(kSession, cipher.data(), static_cast<unsigned>(cipher.size()), &n);
		found = plain != nullptr;
		std::free(plain);
	}
	ASSERT_TRUE(found);
	Bytes f = header(RSP_JOIN, static_cast<uint32_t>(cipher.size()),
			 crc32_raw(0, cipher.data(), static_cast<int>(cipher.size())));
	f.insert(f.end(), cipher.begin(), cipher.end());
	EXPECT_EQ(call(cm_processRSP_JOIN, p.sv[0], f), 0);
	EXPECT_EQ(nv("cfg_masterip"), "(unset)");
	EXPECT_EQ(curState.load(), CM_STATE_INIT);
	EXPECT_EQ(file(CM_PRIVATE_CFG_FILE), "(none)");
}

} // namespace
