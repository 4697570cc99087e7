// The master's remote actions (notify type 29) as the node carries them
// out: service requests, the agent state, and the force-roaming event the
// roaming assistant receives on its socket. Runs inside the namespace runner.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "cm_action.h"
#include "cm_agent.h"
#include "nvram.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Each test starts with the settings store, the service-controller journal and the console
// removed, debug logging on and the agent state at CM_STATE_PERCHECK, so any request, log line or
// state seen afterwards comes from the action under test.
class Action : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *p : {"/tmp/.nvram", "/tmp/.rc", "/tmp/console"})
			fs::remove_all(p);
		nvram_store_changed(); // removed by hand: every reader looks again
		nvram_set("cfg_dbg", "1");
		curState = CM_STATE_PERCHECK;
	}
	// One line per service request, such as "notify_rc reboot"; the tests expect an empty list
	// once the directory has been removed and nothing was requested.
	static std::vector<std::string> journal() { return read_lines("/tmp/.rc/journal"); }
};

using Lines = std::vector<std::string>;

TEST_F(Action, TableOfActions)
{
	// Listens at the roaming assistant's socket path, so received() shows the force-roaming events
	// the handler sent.
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	struct Case {
		const char *message;
		Lines requests;  // service-controller journal
		int state;       // agent state afterwards
		Lines events;    // texts the roaming assistant received
	};
	// Action 1 asks for a reboot, 2 asks for restart_wireless and moves the state to
	// CM_STATE_WL_RESTART, and 3 sends an EID 7 event. A missing action_id or data, unknown ids
	// (0, 4, -1), or action 3 without "sta" do nothing. The event's members come out as STA,
	// BLOCK_TIME, AP_TARGET_MAC whatever order the master used.
	const Case cases[] = {
		{R"({"action_id":1,"data":{}})", {"notify_rc reboot"}, CM_STATE_PERCHECK, {}},
		{R"({"action_id":1})", {}, CM_STATE_PERCHECK, {}},
		{R"({"data":{}})", {}, CM_STATE_PERCHECK, {}},
		{R"({"action_id":2,"data":{}})", {"notify_rc restart_wireless"}, CM_STATE_WL_RESTART, {}},
		{R"({"action_id":3,"data":{"sta":"X","block_time":60}})", {}, CM_STATE_PERCHECK,
		 {R"({"CFG":{"EID":"7","STA":"X","BLOCK_TIME":60}})"}},
		{R"({"action_id":3,"data":{"sta":"X","block_time":60,"target_ap":"Y"}})", {}, CM_STATE_PERCHECK,
		 {R"({"CFG":{"EID":"7","STA":"X","BLOCK_TIME":60,"AP_TARGET_MAC":"Y"}})"}},
		{R"({"action_id":3,"data":{"target_ap":"00:11:22:33:44:55","sta":"aa:bb:cc:dd:ee:ff"}})", {},
		 CM_STATE_PERCHECK, {R"({"CFG":{"EID":"7","STA":"aa:bb:cc:dd:ee:ff","AP_TARGET_MAC":"00:11:22:33:44:55"}})"}},
		{R"({"action_id":3,"data":{"block_time":60}})", {}, CM_STATE_PERCHECK, {}},
		{R"({"action_id":4,"data":{}})", {}, CM_STATE_PERCHECK, {}},
		{R"({"action_id":0,"data":{}})", {}, CM_STATE_PERCHECK, {}},
		{R"({"action_id":-1,"data":{}})", {}, CM_STATE_PERCHECK, {}},
	};
	// The journal and state are reset for each case, so one case's request or state change cannot
	// show up in the next.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		fs::remove_all("/tmp/.rc");
		curState = CM_STATE_PERCHECK;
		cm_actionHandler(c.message);
		EXPECT_EQ(journal(), c.requests);
		EXPECT_EQ(curState.load(), c.state);
		EXPECT_EQ(rast.received(), c.events);
	}
}

TEST_F(Action, BrokenTextsAreLoggedOrIgnored)
{
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	for (const char *m : {"not json", "{\"action_id\":1,", "", "[1,2]", "null", "7",
			      R"({"action_id":1,"data":null})", R"({"action_id":3,"data":null})",
			      R"({"action_id":3,"data":[1]})", R"({"action_id":3,"data":"sta"})"}) {
		SCOPED_TRACE(m);
		fs::remove_all("/tmp/.rc");
		cm_actionHandler(m);
		// A null message must be harmless too.
		cm_actionHandler(nullptr);
		// A data member that is present but null still lets action 1 reboot, while a missing one
		// does not (see the table); action 3 needs data to be an object.
		const Lines want = std::strcmp(m, R"({"action_id":1,"data":null})") == 0 ? Lines{"notify_rc reboot"} : Lines{};
		EXPECT_EQ(journal(), want);
		EXPECT_TRUE(rast.received().empty());
	}
	// Unparsable texts leave this line on the console.
	EXPECT_NE(read_file("/tmp/console").find("json_tokener_parse err!"), std::string::npos);
}

// The event is built as JSON, so the master's texts cannot add members or
// break the assistant's parse, and it is never cut short.
TEST_F(Action, ForceRoamingEventStaysWhole)
{
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	struct Case {
		const char *data;
		Lines events;
	};
	// Lengths at the limit: a 127-character station fits, while 128, or a 200-character target or
	// block time, sends nothing rather than a cut event.
	const std::string longSta(128, 'a');
	const std::string longTarget(200, 'b');
	const std::string fitSta(127, 'c');
	const std::string a = R"({"action_id":3,"data":)";
	// Quotes inside values come out escaped, and block_time is passed on as any JSON value. A
	// non-text sta or target_ap sends nothing.
	const std::vector<std::pair<std::string, Lines>> cases = {
		{R"({"sta":"X\",\"EID\":\"1","block_time":"5,\"Z\":1"})",
		 {R"({"CFG":{"EID":"7","STA":"X\",\"EID\":\"1","BLOCK_TIME":"5,\"Z\":1"}})"}},
		{R"({"sta":"X","block_time":{"a":[1,2]}})", {R"({"CFG":{"EID":"7","STA":"X","BLOCK_TIME":{"a":[1,2]}}})"}},
		{R"({"sta":"X","block_time":null})", {R"({"CFG":{"EID":"7","STA":"X","BLOCK_TIME":null}})"}},
		{R"({"sta":"a/b"})", {R"({"CFG":{"EID":"7","STA":"a/b"}})"}},
		{R"({"sta":5})", {}},
		{R"({"sta":"X","target_ap":7})", {}},
		{"{\"sta\":\"" + longSta + "\"}", {}},
		{"{\"sta\":\"X\",\"target_ap\":\"" + longTarget + "\"}", {}},
		{"{\"sta\":\"X\",\"block_time\":\"" + longTarget + "\"}", {}},
		{"{\"sta\":\"" + fitSta + "\"}", {"{\"CFG\":{\"EID\":\"7\",\"STA\":\"" + fitSta + "\"}}"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first);
		cm_actionHandler((a + c.first + "}").c_str());
		EXPECT_EQ(rast.received(), c.second);
	}
}

TEST_F(Action, AssistantAway)
{
	// With no one listening, the send returns 0 and logs the connect error.
	unlink(CM_RAST_IPC_SOCKET_PATH);
	EXPECT_EQ(cm_sendEventToRast("{}"), 0);
	EXPECT_NE(read_file("/tmp/console").find("ipc connect error"), std::string::npos);
	// The action still counts as handed on: the agent does not learn
	// whether the assistant took it.
	cm_actionHandler(R"({"action_id":3,"data":{"sta":"X"}})");
	// Once a listener is back, the same call returns 1 and the text arrives unchanged.
	LocalDaemon rast(CM_RAST_IPC_SOCKET_PATH);
	ASSERT_TRUE(rast.ok());
	EXPECT_EQ(cm_sendEventToRast("{\"a\":1}"), 1);
	EXPECT_EQ(rast.received(), Lines{"{\"a\":1}"});
}

} // namespace
