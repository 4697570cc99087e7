// The configuration apply against the node's own settings store and
// service controller: runs inside the namespace runner, where /tmp and
// /jffs belong to the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_cfgtables.h"
#include "cm_files.h"
#include "cm_log.h"
#include "nvram.h"
#include "shared.h"
#include "test_util.h"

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
		nvram_store_changed(); // removed by hand: every reader looks again
		cm_resetChannelValForTest();
		cm_forgetOwedServicesForTest();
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
		// As the agent saves the master's configuration.
		ASSERT_TRUE(cm_writeFileAtomic(CM_CFG_FILE, text, 0600));
	}
	static std::vector<std::string> nv() { return read_lines("/tmp/.nvram/journal"); }
	static std::vector<std::string> rc() { return read_lines("/tmp/.rc/journal"); }
	static std::string console() { return read_file("/tmp/console"); }
};

// The early returns write no setting and request no service. A call that
// acts (1) and finds nothing to apply is done with the file all the same:
// it goes, and so does the pending word, so that the periodic check goes
// on; the first step of a push (0) leaves both as they were.
TEST_F(Apply, EarlyReturnsChangeNothing)
{
	struct Case {
		const char *file; // nullptr: no file
		const char *log;
		bool consumed; // the call with 1 removes the file and the pending flag
	} cases[] = {
		{nullptr, "cfgRoot is null", false},
		{"{not json", "cfgRoot is null", false},
		{R"({"time":{"time_zone":"UTC"}})", "no cfg_ver in message!", true},
		{R"({"cfg_ver":"100","time":{"time_zone":"UTC"}})", "cfg ver isn't changed", true},
	};
	for (const Case &c : cases) {
		for (int action : {0, 1}) {
			SCOPED_TRACE(std::string(c.log) + " action " + std::to_string(action));
			fs::remove(CM_CFG_FILE);
			if (c.file)
				cfg(c.file);
			nvram_set("time_zone", "GMT0");
			clear_journals();
			cfgact_pending = 1;
			cm_applyCfgAction(action);
			const bool consumed = c.consumed && action != 0;
			EXPECT_EQ(cfgact_pending.load(), consumed ? 0 : 1);
			EXPECT_TRUE(nv().empty());
			EXPECT_TRUE(rc().empty());
			EXPECT_NE(console().find(c.log), std::string::npos) << console();
			EXPECT_EQ(fs::exists(CM_CFG_FILE), c.file != nullptr && !consumed);
		}
	}
}

// /tmp is everyone's: a file someone else made at the old temporary name
// (and keeps open) learns nothing of the configuration, and the new file is
// the agent's alone.
TEST_F(Apply, ConfigurationFileIsWrittenExclusively)
{
	const char *tmp = "/tmp/cfg.json.tmp";
	fs::remove(tmp);
	const int held = open(tmp, O_RDWR | O_CREAT | O_EXCL, 0666);
	ASSERT_GE(held, 0);
	fchmod(held, 0666);
	cm_checkCfgInfo(R"({"cfg_ver":"500","login":{"http_passwd":"TopSecretPass"}})");
	char buf[256];
	EXPECT_EQ(pread(held, buf, sizeof(buf), 0), 0) << "the file held open stays empty";
	close(held);
	struct stat st;
	ASSERT_EQ(stat(CM_CFG_FILE, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_NE(read_file(CM_CFG_FILE).find("TopSecretPass"), std::string::npos);
	// No temporary file is left behind beside it.
	int others = 0;
	for (const auto &e : fs::directory_iterator("/tmp"))
		if (e.path().filename().string().rfind("cfg.json.", 0) == 0 && e.path() != tmp)
			++others;
	EXPECT_EQ(others, 0);
	fs::remove(tmp);
}

// The configuration is read back only from the agent's own regular file
// that no one else may write; a FIFO there does not hold the reader.
TEST_F(Apply, ConfigurationFileIsReadOnlyWhenItIsTheAgents)
{
	const std::string text = R"({"cfg_ver":"510","time":{"time_zone":"UTC"}})";
	struct Case {
		const char *what;
		std::function<void()> make;
		bool applied;
	} cases[] = {
		{"own file", [&] { cfg(text); }, true},
		{"writable by others", [&] { cfg(text); chmod(CM_CFG_FILE, 0666); }, false},
		{"writable by the group", [&] { cfg(text); chmod(CM_CFG_FILE, 0620); }, false},
		{"another user's", [&] { cfg(text); ASSERT_EQ(chown(CM_CFG_FILE, 1000, 1000), 0); }, false},
		{"link to an own file",
		 [&] {
			 std::ofstream("/tmp/elsewhere.json") << text;
			 fs::create_symlink("/tmp/elsewhere.json", CM_CFG_FILE);
		 },
		 false},
		{"FIFO", [&] { ASSERT_EQ(mkfifo(CM_CFG_FILE, 0600), 0); }, false},
	};
	for (const Case &c : cases) {
		fs::remove(CM_CFG_FILE);
		c.make();
		nvram_set("cfg_ver", "100");
		nvram_set("time_zone", "GMT0");
		auto done = std::async(std::launch::async, [] { cm_applyCfgAction(1); });
		if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
			ADD_FAILURE() << c.what << ": the apply is held by the file";
			// Let the blocked reader go before the next case.
			const int w = open(CM_CFG_FILE, O_WRONLY | O_NONBLOCK);
			if (w >= 0)
				close(w);
			if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
				// Held by something else: the test cannot go on.
				std::fprintf(stderr, "%s: the apply did not come back\n", c.what);
				std::_Exit(1);
			}
		}
		done.wait();
		EXPECT_EQ(get("time_zone"), c.applied ? "UTC" : "GMT0") << c.what;
		fs::remove("/tmp/elsewhere.json");
	}
	fs::remove(CM_CFG_FILE);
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

// The apply tells whether the node now holds the configuration: not when
// there is none to read or its settings cannot be committed; then the
// version is given back and no service restarted, so that the same
// configuration is applied whole when it comes again.
TEST_F(Apply, ResultTellsWhetherTheConfigurationIsHeld)
{
	const std::string text = R"({"cfg_ver":"120","time":{"time_zone":"UTC","action_script":"restart_time"}})";
	struct Row {
		const char *what;
		bool file, commitFails;
		int action;
		bool held;
		const char *ver;
	} rows[] = {
		{"no file", false, false, 1, false, "119"},
		{"commit fails, one step", true, true, 1, false, "119"},
		{"commit fails, two steps", true, true, 0, false, "119"},
		{"honest, two steps", true, false, 0, true, "120"},
		{"unchanged version", true, false, 0, true, "120"},
	};
	nvram_set("cfg_ver", "119");
	nvram_set("time_zone", "GMT0");
	for (const Row &r : rows) {
		fs::remove(CM_CFG_FILE);
		if (r.file)
			cfg(text);
		clear_journals();
		if (r.commitFails) {
			ASSERT_EQ(nvram_set_fail("commit"), 0);
		}
		const bool held = cm_applyCfgActionChecked(r.action);
		ASSERT_EQ(nvram_set_fail(""), 0);
		EXPECT_EQ(held, r.held) << r.what;
		EXPECT_EQ(get("cfg_ver"), r.ver) << r.what;
		EXPECT_TRUE(rc().empty()) << r.what;
	}
}

// A push whose settings could not be kept is given back, but what it set is
// still the node's live value: when the same push comes again nothing looks
// changed, and without more its services would never be restarted although
// the push is then answered as applied. The services such an apply owed are
// run by the next apply that acts, as are those of a first step whose
// configuration file a newer push replaced before the second step, and the
// next apply restarts the services of what it carries, changed or not. The
// honest twin: services that ran are not run again.
TEST_F(Apply, ServicesOwedByAnEarlierApplyAreRun)
{
	const std::string logger =
		R"({"cfg_ver":"101","logger":{"log_ipaddr":"10.0.0.5","action_script":"restart_logger"}})";
	const std::string time = R"({"cfg_ver":"102","time":{"time_zone":"UTC","action_script":"restart_time"}})";
	const std::string bare = R"({"cfg_ver":"101","logger":{"log_ipaddr":"10.0.0.5"}})";
	struct Step {
		const std::string *text; // saved first unless null
		int action;
		bool commitFails, held;
		bool restartFirst = false; // the agent starts again before the step
	};
	struct Row {
		const char *what;
		std::vector<Step> steps;
		std::vector<const char *> restarted; // by the last step
	} rows[] = {
		{"one step, refused then again", {{&logger, 1, true, false}, {&logger, 1, false, true}}, {"restart_logger"}},
		{"two steps, refused then again",
		 {{&logger, 0, true, false}, {&logger, 0, false, true}, {nullptr, 1, false, true}},
		 {"restart_logger"}},
		{"two first steps, then the second",
		 {{&logger, 0, false, true}, {&time, 0, false, true}, {nullptr, 1, false, true}},
		 {"restart_logger", "restart_time"}},
		{"refused without its services, then again with them",
		 {{&bare, 1, true, false}, {&logger, 1, false, true}},
		 {"restart_logger"}},
		{"honest: each once", {{&logger, 1, false, true}, {&time, 1, false, true}}, {"restart_time"}},
		// What is owed outlives the agent: the live settings do.
		{"one step, refused, restart, then again",
		 {{&logger, 1, true, false}, {&logger, 1, false, true, true}},
		 {"restart_logger"}},
		{"refused without its services, restart, then again with them",
		 {{&bare, 1, true, false}, {&logger, 1, false, true, true}},
		 {"restart_logger"}},
		{"two first steps, restart, then the second",
		 {{&logger, 0, false, true}, {&time, 0, false, true}, {nullptr, 1, false, true, true}},
		 {"restart_logger", "restart_time"}},
		// The second step finds nothing new (the same version came again
		// in one step): what the first step left is still run, once.
		{"first step, then the same version at once",
		 {{&logger, 0, false, true}, {&logger, 1, false, true}},
		 {"restart_logger"}},
		{"first step, restart, then the same version at once",
		 {{&logger, 0, false, true}, {&logger, 1, false, true, true}},
		 {"restart_logger"}},
		{"honest: each once across a restart",
		 {{&logger, 1, false, true}, {&time, 1, false, true, true}},
		 {"restart_time"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		nvram_set("log_ipaddr", "");
		nvram_set("time_zone", "GMT0");
		for (const Step &s : r.steps) {
			if (s.text) {
				fs::remove(CM_CFG_FILE);
				cfg(*s.text);
			}
			if (s.restartFirst) {
				cm_restartApplyForTest();
				cm_filesRestartForTest();
			}
			clear_journals();
			if (s.commitFails) {
				ASSERT_EQ(nvram_set_fail("commit"), 0);
			}
			EXPECT_EQ(cm_applyCfgActionChecked(s.action), s.held);
			ASSERT_EQ(nvram_set_fail(""), 0);
		}
		const std::vector<std::string> calls = rc();
		EXPECT_EQ(calls.size(), 1u) << "one restart of the services";
		if (calls.size() != 1)
			continue; // (each row tells its own)
		for (const char *service : r.restarted) {
			EXPECT_NE(calls[0].find(service), std::string::npos) << calls[0];
		}
		if (r.restarted.size() == 1) {
			EXPECT_EQ(calls[0], std::string("notify_rc ") + r.restarted[0]);
		}
		EXPECT_EQ(get("log_ipaddr"), "10.0.0.5");
	}
}

// What is owed is the agent's own: a file at the name that the agent did
// not place there (another user's, or one of root's made by hand) owes
// nothing and is not run; the agent's file is written whole into the name,
// never through a link left there.
TEST_F(Apply, OwedServicesAreReadOnlyFromTheAgentsFile)
{
	const std::string logger =
		R"({"cfg_ver":"101","logger":{"log_ipaddr":"10.0.0.5","action_script":"restart_logger"}})";
	nvram_set("log_ipaddr", "");
	nvram_set("time_zone", "GMT0");
	{
		std::ofstream out(CM_OWED_FILE);
		out << R"({"action_script":"reboot;restart_httpd","values_not_kept":true})";
	}
	ASSERT_EQ(chown(CM_OWED_FILE, 65534, 65534), 0);
	cm_restartApplyForTest();
	cfg(logger);
	clear_journals();
	EXPECT_TRUE(cm_applyCfgActionChecked(1));
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_logger"});

	// A refused push leaves its services owed in the agent's own file,
	// even where a local user left a link at the name.
	fs::remove(CM_OWED_FILE);
	fs::create_symlink("/tmp/victim", CM_OWED_FILE);
	{
		std::ofstream out("/tmp/victim");
		out << "keep";
	}
	const std::string time = R"({"cfg_ver":"102","time":{"time_zone":"UTC","action_script":"restart_time"}})";
	cfg(time);
	ASSERT_EQ(nvram_set_fail("commit"), 0);
	EXPECT_FALSE(cm_applyCfgActionChecked(1));
	ASSERT_EQ(nvram_set_fail(""), 0);
	EXPECT_EQ(read_file("/tmp/victim"), "keep");
	struct stat st{};
	ASSERT_EQ(lstat(CM_OWED_FILE, &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 077, 0u);
	EXPECT_NE(read_file(CM_OWED_FILE).find("restart_time"), std::string::npos);

	// Run once after a restart, and the file goes with them.
	cm_restartApplyForTest();
	cm_filesRestartForTest();
	cfg(time);
	clear_journals();
	EXPECT_TRUE(cm_applyCfgActionChecked(1));
	EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_time"});
	EXPECT_FALSE(fs::exists(fs::symlink_status(CM_OWED_FILE)));
	fs::remove("/tmp/victim");
}

// The settings store refusing writes: the apply does not hold the
// configuration (nothing of it is committed, no service restarted, the
// version stays), a first step does not leave it waiting in the file, and
// once the store takes writes again the same configuration is applied whole
// with its services, once. The honest twin holds it at once.
TEST_F(Apply, RefusedWritesRefuseTheConfiguration)
{
	const std::string text =
		R"({"cfg_ver":"120","logger":{"log_ipaddr":"10.0.0.5","action_script":"restart_logger"}})";
	struct Row {
		const char *what;
		const char *fail;
		int action;
	} rows[] = {
		{"every write refused, one step", "set", 1},
		{"every write refused, first step", "set", 0},
		{"writes and removals refused, one step", "set unset", 1},
		{"honest, one step", "", 1},
		{"honest, first step", "", 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		nvram_set("cfg_ver", "119");
		nvram_set("log_ipaddr", "");
		const bool refusing = r.fail[0] != 0;
		bool saved = false;
		clear_journals();
		ASSERT_EQ(nvram_set_fail(r.fail), 0);
		EXPECT_EQ(cm_saveAndApplyCfg(text.c_str(), r.action, &saved), !refusing);
		ASSERT_EQ(nvram_set_fail(""), 0);
		EXPECT_TRUE(saved);
		EXPECT_EQ(get("cfg_ver"), refusing ? "119" : "120");
		EXPECT_EQ(count(nv(), "commit"), refusing ? 0 : 1);
		const std::vector<std::string> restarted =
			!refusing && r.action == 1 ? std::vector<std::string>{"notify_rc restart_logger"}
						   : std::vector<std::string>{};
		EXPECT_EQ(rc(), restarted);
		EXPECT_EQ(fs::exists(CM_CFG_FILE), !refusing && r.action == 0);
		if (!refusing)
			continue;
		clear_journals();
		EXPECT_TRUE(cm_saveAndApplyCfg(text.c_str(), 1, &saved));
		EXPECT_EQ(get("cfg_ver"), "120");
		EXPECT_EQ(get("log_ipaddr"), "10.0.0.5");
		EXPECT_EQ(rc(), std::vector<std::string>{"notify_rc restart_logger"});
		clear_journals();
		EXPECT_TRUE(cm_saveAndApplyCfg(text.c_str(), 1, &saved));
		EXPECT_TRUE(rc().empty()) << "run once";
	}
}

// A push is saved and applied before it is answered, and the answer tells
// the master the node holds it; meanwhile the master may answer a check of
// the node's on another connection, whose configuration is saved too. A
// push answered as applied has its settings in the node, whatever was saved
// beside it.
TEST_F(Apply, PushAnsweredAppliedHasItsSettings)
{
	const int rounds = 1000;
	int held = 0, wrong = 0;
	const std::string other = R"({"cfg_ver":"300","time":{"time_zone":"UTC"}})";
	std::atomic<bool> stop{false};
	std::thread checks([&] {
		while (!stop.load())
			cm_saveCfg(other.c_str());
	});
	for (int i = 0; i < rounds; ++i) {
		nvram_set("log_ipaddr", "");
		const std::string push =
			R"({"cfg_ver":")" + std::to_string(101 + i) + R"(","logger":{"log_ipaddr":"10.0.0.5"}})";
		if (!cm_saveAndApplyCfg(push.c_str(), 1, nullptr))
			continue;
		++held;
		if (get("log_ipaddr") != "10.0.0.5")
			++wrong;
	}
	stop = true;
	checks.join();
	std::printf("%d pushes, answered applied %d, of them not applied %d\n", rounds, held, wrong);
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(held, rounds) << "the honest twin: each push is taken";
	fs::remove(CM_CFG_FILE);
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
	// already stored: nothing is requested, and nothing waits any more.
	cfg(R"({"cfg_ver":"104","time":{"time_zone":"UTC","action_script":"restart_time"}})");
	cm_applyCfgAction(0);
	cfgact_pending = 1;
	clear_journals();
	cm_applyCfgAction(1);
	EXPECT_NE(console().find("cfg ver isn't changed"), std::string::npos);
	EXPECT_TRUE(rc().empty());
	EXPECT_FALSE(fs::exists(CM_CFG_FILE));
	EXPECT_EQ(cfgact_pending.load(), 0);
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

// Every setting the vocabulary marks secret gets a secret of its own, old
// and new, and so do settings the vocabulary does not describe (account and
// VPN lists, the group id, ...), in router mode and on a mesh node (where
// the master's Wi-Fi keys are mapped onto the station keys, copied between
// bands by smart connect and the WEP key copied); no secret may reach the
// console, the platform log or the agent's debug file, and in router mode
// every one of them is logged by name with its value masked.
TEST_F(Apply, SentinelSecretsReachNoLog)
{
	std::vector<std::string> names;
	std::set<std::string> seen;
	for (const config_param *r = config_param_table; r->name; ++r)
		if (r->secret && seen.insert(r->name).second)
			names.push_back(r->name);
	ASSERT_GT(names.size(), 200u);
	for (const char *n : {"wl0_phrase_x", "wl1_phrase_x", "acc_list", "pptpd_clientlist",
			      "vpnc_clientlist", "ipsec_profile_1", "vpn_crt_client1_key", "cfg_group"})
		names.push_back(n);
	struct Mode {
		const char *sw, *re;
	} modes[] = {{"1", "0"}, {"3", "1"}};
	int ver = 300;
	int serial = 0;
	for (const Mode &m : modes) {
		for (const char *p : {"/tmp/console", "/tmp/syslog", CM_DBG_LOG})
			fs::remove_all(p);
		nvram_set("sw_mode", m.sw);
		nvram_set("re_mode", m.re);
		nvram_set("cfg_syslog", "1");
		nvram_set("smart_connect_x", "1");
		nvram_set("wl_ifnames", "eth4 eth5");
		nvram_set("wl0_nband", "2");
		nvram_set("wl1_nband", "1");
		std::vector<std::string> secrets;
		auto secret = [&](const std::string &what) {
			secrets.push_back("Zq" + std::to_string(++serial) + "x" + what.substr(0, 2) + "Sentinel");
			return secrets.back();
		};
		std::string wireless, other;
		for (const std::string &n : names) {
			nvram_set(n.c_str(), secret("old").c_str());
			std::string &section = n.compare(0, 2, "wl") == 0 ? wireless : other;
			section += std::string(section.empty() ? "" : ",") + "\"" + n + "\":\"" + secret("new") + "\"";
		}
		// The station keys the master's keys map onto hold secrets too.
		for (const char *n : {"wlc0_wpa_psk", "wlc1_wpa_psk", "wlc0_wep_key", "wlc_wpa_psk"})
			nvram_set(n, secret("sta").c_str());
		wireless += ",\"wl0_key\":\"3\"";
		cfg("{\"cfg_ver\":\"" + std::to_string(ver++) + "\",\"bandindex_version\":\"2\"," +
		    "\"wireless\":{" + wireless + "},\"login\":{" + other + "}}");
		cm_applyCfgAction(1);
		std::string logs = console();
		for (const auto &e : fs::recursive_directory_iterator("/tmp/syslog"))
			logs += read_file(e.path().string());
		logs += read_file(CM_DBG_LOG);
		EXPECT_NE(logs.find("change the value of apg1_security"), std::string::npos) << logs;
		if (std::string(m.re) == "0") {
			for (const std::string &n : names)
				EXPECT_NE(logs.find("change the value of " + n + " (********->********)"),
					  std::string::npos) << n;
		}
		for (const std::string &s : secrets)
			EXPECT_EQ(logs.find(s), std::string::npos) << "sw_mode " << m.sw << ": " << s;
	}
	EXPECT_NE(get("wl1.1_wpa_psk"), "(unset)") << "the mesh node's mapping ran";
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
// Station values are taken whole: a 63-character pass phrase and a
// 32-character network name reach the station keys as the master sent
// them; only a value longer than the setting holds is refused, and the
// fronthaul side is still written.
TEST_F(Apply, WirelessMappingKeepsWholeStationValues)
{
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	const std::string psk63(63, 'p'), hex64 = std::string(32, 'a') + std::string(32, '0');
	const std::string ssid32 = "Home-network-with-32-characters!", ssid33 = ssid32 + "x";
	ASSERT_EQ(ssid32.size(), 32u);
	struct Case {
		std::string key, value, station, fronthaul;
		bool taken;
	} cases[] = {
		{"wl0_wpa_psk", psk63, "wlc0_wpa_psk", "wl0.1_wpa_psk", true},
		{"wl1_wpa_psk", hex64, "wlc1_wpa_psk", "wl1.1_wpa_psk", true},
		{"wl0_ssid", ssid32, "wlc0_ssid", "wl0.1_ssid", true},
		{"wl1_ssid", ssid33, "wlc1_ssid", "wl1.1_ssid", false},
		{"wl0_wpa_psk", hex64 + "b", "wlc0_wpa_psk", "wl0.1_wpa_psk", false},
	};
	int ver = 400;
	for (const Case &c : cases) {
		nvram_set(c.station.c_str(), "old");
		nvram_set(c.fronthaul.c_str(), "old");
		cfg("{\"cfg_ver\":\"" + std::to_string(ver++) + "\",\"bandindex_version\":\"2\"," +
		    "\"wireless\":{\"" + c.key + "\":\"" + c.value + "\"}}");
		clear_journals();
		cm_applyCfgAction(1);
		EXPECT_EQ(get(c.station.c_str()), c.taken ? c.value : "old") << c.key << " " << c.value.size();
		EXPECT_EQ(get(c.fronthaul.c_str()), c.value) << c.key << " " << c.value.size();
		if (!c.taken) {
			EXPECT_NE(console().find("value for " + c.station + " longer than"), std::string::npos)
				<< console();
		}
	}
}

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
