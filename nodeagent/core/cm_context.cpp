// The agent's context record and the globals its threads share.
#include "cm_context.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "nvram.h"

cm_agentContext cm_ctx;
std::atomic<int> curState{CM_STATE_INIT};
std::atomic<int> lastState{0};
std::atomic<int> keepAliveCount{0};
std::atomic<int> cm_resetDefaultFlag{0};
std::atomic<int> cm_approvalResult{-1};
std::atomic<int> cm_deletedByCap{-1};
std::atomic<int> gACK_INFO{0};
std::atomic<int> num_wl_bands{0};
std::atomic<int> cfgact_pending{0};
pid_t cm_mainPid = -1;
pthread_attr_t cm_threadAttr;

pthread_mutex_t weventLock;
pthread_mutex_t radarDetLock;
pthread_mutex_t roamingLock;
pthread_mutex_t chanspecLock;
pthread_mutex_t changedConfigLock;
pthread_mutex_t nbrRptLock;
pthread_mutex_t connDiagLock;

// A set sw_mode is read as an integer; only when it is unset does the factory default decide, and
// with no default either the mode is 0.
int cm_runMode()
{
	if (nvram_get("sw_mode"))
		return nvram_get_int("sw_mode");
	const char *d = nvram_default_get("sw_mode");
	return d ? std::atoi(d) : 0;
}

bool cm_meshNodeMode()
{
	return nvram_get_int("re_mode") != 0;
}

void cm_resetContext(cm_agentContext *ctx)
{
	ctx->recvStop = 0;
	ctx->running = 0;
	ctx->firmwareCheck = 0;
	ctx->tcpSock = -1;
	ctx->udpSock = -1;
	ctx->ipcSock = -1;
	ctx->ownAddr = 0;
	ctx->broadcastAddr = 0;
	std::memset(ctx->brMac, 0, sizeof(ctx->brMac));
	// Both slot sets are emptied alike: the key pointers are set to null without being freed, and
	// keyReady is cleared.
	for (cm_keySlots *s : {&ctx->sessionKeys, &ctx->groupKeys}) {
		s->key = nullptr;
		s->keyStart = 0;
		s->key1 = nullptr;
		s->key1Start = 0;
		s->keyLen = 0;
		s->keyReady = 0;
	}
	ctx->role = 0;
	ctx->cost = 0;
}

int cm_isTcpPacketAllowed()
{
	// Example: PERCHECK (6) lies above WL_RESTART (4) and gives 1, DISCONNECTED (3) gives 0, and
	// INIT gives 1 only while cm_approvalResult is still -1.
	const int s = curState.load();
	if (s < CM_STATE_INIT || s > CM_STATE_WL_RESTART)
		return 1;
	if (s == CM_STATE_INIT)
		return cm_approvalResult.load() == -1 ? 1 : 0;
	return 0;
}

namespace {

int64_t system_clock_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec);
}
// An atomic function pointer, so a test can swap the clock while other threads read it; passing
// null to cm_setClockForTest restores the system clock.
std::atomic<int64_t (*)()> g_clock{system_clock_now};

} // namespace

int64_t cm_now()
{
	return g_clock.load()();
}

void cm_setClockForTest(int64_t (*fn)())
{
	g_clock = fn ? fn : system_clock_now;
}
