// The main loop's INIT rounds: when REQ_INFO goes out, the pause between
// rounds, and the fresh start after too many failed identifications.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "cm_agent.h"
#include "cm_discovery.h"
#include "cm_keys.h"
#include "cm_sock.h"
#include "fake_nvram.h"
#include "nvram.h"

namespace {

int g_sent = 0;
int g_result = 1;

int negotiate(cm_agentContext *ctx)
{
	ctx->sessionKeys.keyReady = 1;
	return 1;
}

int identify()
{
	++g_sent;
	return g_result;
}

// One INIT round with the master already found; true when REQ_INFO went out.
bool round(int *findMaster, int *pauseMs)
{
	const int before = g_sent;
	*pauseMs = cm_initRound(&cm_ctx, findMaster);
	return g_sent != before;
}

TEST(MainLoop, PauseBetweenRounds)
{
	const struct {
		const char *value; // cfg_report_newob, nullptr unset
		int pauseMs;
	} rows[] = {{nullptr, 5000}, {"0", 5000}, {"-2", 5000}, {"1", 1000}, {"7", 7000}};
	for (const auto &r : rows) {
		fake_nvram_clear();
		if (r.value)
			nvram_set("cfg_report_newob", r.value);
		cm_initMainLoop();
		cm_onboarding = {negotiate, identify, nullptr, nullptr};
		cm_ctx.sessionKeys.keyReady = 1;
		curState = CM_STATE_INIT;
		cm_approvalResult = -1;
		gACK_INFO = 0;
		int findMaster = 0, pause = 0;
		g_result = 1;
		round(&findMaster, &pause);
		EXPECT_EQ(pause, r.pauseMs) << (r.value ? r.value : "unset");
	}
}

// Once ACK_INFO has come, REQ_INFO goes out every sixth round, also when
// more rounds than that went by before the acknowledgement.
TEST(MainLoop, EverySixthRoundOnceAcknowledged)
{
	fake_nvram_clear();
	cm_initMainLoop();
	cm_onboarding = {negotiate, identify, nullptr, nullptr};
	curState = CM_STATE_INIT;
	cm_approvalResult = -1;
	cm_ctx.sessionKeys.keyReady = 0;
	g_result = 1;
	int findMaster = 0, pause = 0;

	// Without ACK_INFO every round asks, and the key exchange runs first.
	gACK_INFO = 0;
	for (int i = 0; i < 13; ++i)
		EXPECT_TRUE(round(&findMaster, &pause)) << i;
	EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 1);
	EXPECT_EQ(findMaster, 0);

	gACK_INFO = 1;
	std::vector<int> sent;
	for (int i = 0; i < 13; ++i)
		sent.push_back(round(&findMaster, &pause) ? 1 : 0);
	EXPECT_EQ(sent, (std::vector<int>{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
	EXPECT_EQ(findMaster, 0);

	// Approved: the round moves to state 5 and asks nothing.
	cm_approvalResult = 1;
	EXPECT_FALSE(round(&findMaster, &pause));
	EXPECT_EQ(curState.load(), CM_STATE_APPROVED);
	EXPECT_EQ(pause, 0);
	cm_approvalResult = -1;
	curState = CM_STATE_INIT;
}

// Failed identifications are counted since the last fresh start, not in a
// row; the third (newob_req_max_fail_count unset) starts the onboarding over.
TEST(MainLoop, FailuresStartOver)
{
	const struct {
		const char *max; // newob_req_max_fail_count, nullptr unset
		std::vector<int> results;
		int resetAt; // index of the round that starts over, -1 none
	} rows[] = {
		{nullptr, {0, 1, 0, 1, 0}, 4},
		{"0", {0, 0, 0}, 2},
		{"2", {1, 0, 1, 0}, 3},
		{nullptr, {0, 1, 1, 0}, -1},
	};
	for (const auto &r : rows) {
		fake_nvram_clear();
		nvram_set("sw_mode", "1");
		if (r.max)
			nvram_set("newob_req_max_fail_count", r.max);
		cm_initMainLoop();
		cm_onboarding = {negotiate, identify, nullptr, nullptr};
		curState = CM_STATE_INIT;
		cm_approvalResult = -1;
		cm_ctx.sessionKeys.keyReady = 1;
		gACK_INFO = 0; // every round asks
		int reset = -1;
		for (size_t i = 0; i < r.results.size(); ++i) {
			int findMaster = 0, pause = 0;
			g_result = r.results[i];
			ASSERT_TRUE(round(&findMaster, &pause));
			if (findMaster == 1) {
				reset = static_cast<int>(i);
				EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 0);
				EXPECT_EQ(gACK_INFO.load(), 0);
				EXPECT_EQ(cm_approvalResult.load(), -1);
				EXPECT_STREQ(nvram_get("trel_newob_status"), "0");
				break;
			}
		}
		EXPECT_EQ(reset, r.resetAt) << (r.max ? r.max : "unset");
		if (reset < 0) {
			// Leave no failure counted for the next row: finish the count.
			g_result = 0;
			int findMaster = 0, pause = 0;
			while (findMaster == 0) {
				cm_ctx.sessionKeys.keyReady = 1;
				round(&findMaster, &pause);
			}
		}
	}
	cm_onboarding = {};
}

// The socket thread may start after the main loop has put the session key
// in place (a busy machine runs the new-node key exchange first): the key
// keeps its flag, and the node can make its exchanges.
TEST(MainLoop, SocketThreadStartedLateKeepsTheKeys)
{
	unsigned char key[CM_KEY_LEN];
	for (int i = 0; i < CM_KEY_LEN; ++i)
		key[i] = static_cast<unsigned char>(i + 1);
	cm_installSessionKey(key);
	cm_ctx.groupKeys.keyReady = 1;
	ASSERT_EQ(cm_ctx.sessionKeys.keyReady.load(), 1);
	// A thread that stops as soon as it has started.
	cm_ctx.recvStop = 1;
	std::promise<void> done;
	auto run = [](void *arg) -> void * {
		auto *p = static_cast<std::promise<void> *>(arg);
		cm_rcvPacket(&cm_ctx);
		p->set_value();
		return nullptr;
	};
	pthread_t t;
	ASSERT_EQ(pthread_create(&t, nullptr, run, &done), 0);
	done.get_future().wait();
	EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 1);
	EXPECT_EQ(cm_ctx.groupKeys.keyReady.load(), 1);
	cm_ctx.recvStop = 0;
	cm_releaseKeys();
	cm_ctx.sessionKeys.keyReady = 0;
	cm_ctx.groupKeys.keyReady = 0;
}

// A node in a state of its session without a session key negotiates it
// again from INIT; every other state, and a node with its key, stays.
TEST(MainLoop, SessionStateWithoutKeyNegotiatesAgain)
{
	const struct {
		int state;
		int ready;
		bool back;
	} rows[] = {
		{CM_STATE_PERCHECK, 0, true},  {CM_STATE_CFG_NOVER, 0, true}, {CM_STATE_NOTIFY7, 0, true},
		{CM_STATE_PERCHECK, 1, false}, {CM_STATE_CFG_NOVER, 1, false}, {CM_STATE_INIT, 0, false},
		{CM_STATE_REKEY, 0, false},    {CM_STATE_APPROVED, 0, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.state);
		curState = r.state;
		cm_ctx.sessionKeys.keyReady = r.ready;
		cm_approvalResult = -1;
		gACK_INFO = 1;
		EXPECT_EQ(cm_renegotiateWithoutKey(&cm_ctx), r.back);
		EXPECT_EQ(curState.load(), r.back ? CM_STATE_INIT : r.state);
		EXPECT_EQ(gACK_INFO.load(), r.back ? 0 : 1);
	}
	// Back in INIT, the next round runs the key exchange and asks again.
	fake_nvram_clear();
	cm_initMainLoop();
	cm_onboarding = {negotiate, identify, nullptr, nullptr};
	curState = CM_STATE_PERCHECK;
	cm_ctx.sessionKeys.keyReady = 0;
	ASSERT_TRUE(cm_renegotiateWithoutKey(&cm_ctx));
	int findMaster = 0, pause = 0;
	g_result = 1;
	EXPECT_TRUE(round(&findMaster, &pause));
	EXPECT_EQ(cm_ctx.sessionKeys.keyReady.load(), 1);
	cm_ctx.sessionKeys.keyReady = 0;
	curState = CM_STATE_INIT;
}

} // namespace
