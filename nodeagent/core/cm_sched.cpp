#include "cm_sched.h"

#include <atomic>
#include <initializer_list>
#include <unistd.h>

#include "cm_context.h"
#include "cm_log.h"
#include "nvram.h"
#include "shared.h"

cm_periodicOps cm_periodic = {};

namespace {

sched_header g_sched = {{-1, nullptr, nullptr, nullptr}, &g_sched.head, 1};
long g_curTime = -1;
std::atomic<int> g_kick{0};

long platform_uptime()
{
	return static_cast<long>(uptime());
}
std::atomic<long (*)()> g_uptime{platform_uptime};

// The eight timers other than KeepAliveCheck act only in PERCHECK and while
// no reset to defaults is pending.
bool periodic_allowed()
{
	return curState.load() == CM_STATE_PERCHECK && !cm_resetDefaultFlag.load();
}

void rearm(sched_node *node, int interval)
{
	node->timeout = get_sched_time() + interval;
}

// One report timer: its work (when filled in and allowed now), then the next
// run interval seconds on.
using PeriodicOp = void (*cm_periodicOps::*)();
void run_periodic(sched_node *node, PeriodicOp op, int interval)
{
	if (periodic_allowed() && cm_periodic.*op)
		(cm_periodic.*op)();
	rearm(node, interval);
}

sched_node n_cfg = {0, cm_checkCfgEvent, nullptr, "CfgCheck"};
sched_node n_status = {0, cm_reportStatusEvent, nullptr, "StatusReport"};
sched_node n_wevent = {0, cm_reportWeventEvent, nullptr, "WeventReport"};
sched_node n_stalist = {0, cm_reportStaListEvent, nullptr, "StaListReport"};
sched_node n_client = {0, cm_reportClientListEvent, nullptr, "ClientListReport"};
sched_node n_skey = {0, cm_checkSessionKeyEvent, nullptr, "SessionKeyCheck"};
sched_node n_gkey = {0, cm_checkGroupKeyEvent, nullptr, "GroupKeyCheck"};
sched_node n_alive = {0, cm_checkKeepAliveEvent, nullptr, "KeepAliveCheck"};
sched_node n_wired = {0, cm_checkWiredClientListEvent, nullptr, "WiredClientListCheck"};

struct timer_row {
	sched_node *node;
	int interval;
};
const timer_row kTimers[] = {{&n_cfg, 100},  {&n_status, 30}, {&n_wevent, 2},
			     {&n_stalist, 150}, {&n_client, 30}, {&n_skey, 60},
			     {&n_gkey, 60},  {&n_alive, 5},   {&n_wired, 10}};

} // namespace

void sched_kick_reports()
{
	g_kick = 1;
}

void cm_setUptimeForTest(long (*fn)())
{
	g_uptime = fn ? fn : platform_uptime;
	g_curTime = -1;
}

void sched_reset_for_test()
{
	g_sched.head.next = nullptr;
	g_sched.tail = &g_sched.head;
	g_sched.count = 1;
	g_curTime = -1;
}

void add_sched(sched_node *node)
{
	node->next = nullptr;
	g_sched.tail->next = node;
	g_sched.tail = node;
	g_sched.count++;
}

long get_sched_time()
{
	if (g_curTime == -1)
		g_curTime = g_uptime.load()();
	return g_curTime;
}

int sched_run_round()
{
	g_curTime = g_uptime.load()();
	if (g_kick.exchange(0)) {
		for (sched_node *n : {&n_cfg, &n_status})
			if (n->timeout >= 1)
				n->timeout = g_curTime;
	}
	const bool sdm = nvram_get("cfg_sdm") != nullptr;
	if (sdm)
		CM_LOG("sched_header.count (%d), cur_time (%ld)\n", g_sched.count, g_curTime);
	for (sched_node *cur = g_sched.head.next; cur; cur = cur->next) {
		if (sdm)
			CM_LOG("cur.name (%s), cur.timeout(%ld)\n", cur->name, cur->timeout);
		// A callback re-arms its own node; the node is looked at again
		// until it is no longer due. A callback that does not move its
		// timer forward is stopped after a bounded number of calls.
		for (int calls = 0; cur->timeout >= 1 && cur->timeout <= g_curTime; ++calls) {
			if (!cur->callback) {
				CM_LOG("scheduler without timeout handler and timeout\n");
				break;
			}
			if (calls == 1000) {
				CM_LOG("timer %s does not re-arm, disabled\n", cur->name);
				cur->timeout = 0;
				break;
			}
			if (sdm)
				CM_LOG("execute %s\n", cur->name);
			cur->callback(cur);
		}
	}
	return nvram_get("cfg_dswt") ? nvram_get_int("cfg_dswt") : 2;
}

void start_sched()
{
	for (;;) {
		// A pause of 0 or less would spin the thread: one second at least.
		const int s = sched_run_round();
		sleep(static_cast<unsigned>(s > 0 ? s : 1));
	}
}

void *cm_eventTimer(void *)
{
	pthread_detach(pthread_self());
	CM_LOG("enter\n");
	const long now = get_sched_time();
	for (const timer_row &t : kTimers) {
		t.node->timeout = now + t.interval;
		add_sched(t.node);
	}
	start_sched();
}

void cm_checkCfgEvent(sched_node *node)
{
	run_periodic(node, &cm_periodicOps::checkCfg, 100);
}

void cm_reportStatusEvent(sched_node *node)
{
	run_periodic(node, &cm_periodicOps::reportStatus, 30);
}

void cm_reportWeventEvent(sched_node *node)
{
	run_periodic(node, &cm_periodicOps::reportWevent, 2);
}

void cm_reportStaListEvent(sched_node *node)
{
	run_periodic(node, &cm_periodicOps::reportStaList, 150);
}

void cm_reportClientListEvent(sched_node *node)
{
	run_periodic(node, &cm_periodicOps::reportClientList, 30);
}

void cm_checkWiredClientListEvent(sched_node *node)
{
	run_periodic(node, &cm_periodicOps::checkWiredClientList, 10);
}
