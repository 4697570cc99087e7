// The timer thread's scheduler: static timers due at uptime seconds.
#ifndef NODEAGENT_CM_SCHED_H
#define NODEAGENT_CM_SCHED_H

struct sched_node {
	long timeout; // uptime second at which the timer is due; below 1: disabled
	void (*callback)(sched_node *node);
	sched_node *next;
	const char *name;
};

struct sched_header {
	sched_node head; // dummy, timeout -1
	sched_node *tail;
	int count;       // includes the dummy
};

void add_sched(sched_node *node);
long get_sched_time();
// One round of the scheduler: due timers run; returns the seconds to sleep.
int sched_run_round();
[[noreturn]] void start_sched();
void *cm_eventTimer(void *arg);

// Uptime seconds, behind a seam so tests can move the clock.
void cm_setUptimeForTest(long (*fn)());
// The configuration check and the status report become due at the
// scheduler's next round (taken up on the timer thread).
void sched_kick_reports();

// Forgets every registered timer (tests).
void sched_reset_for_test();

// Timer callbacks.
void cm_checkCfgEvent(sched_node *node);
void cm_reportStatusEvent(sched_node *node);
void cm_reportWeventEvent(sched_node *node);
void cm_reportStaListEvent(sched_node *node);
void cm_reportClientListEvent(sched_node *node);
void cm_checkSessionKeyEvent(sched_node *node);
void cm_checkGroupKeyEvent(sched_node *node);
void cm_checkKeepAliveEvent(sched_node *node);
void cm_checkWiredClientListEvent(sched_node *node);

// Work of the report timers in PERCHECK; filled in by the report code.
struct cm_periodicOps {
	void (*checkCfg)();
	void (*reportStatus)();
	void (*reportWevent)();
	void (*reportStaList)();
	void (*reportClientList)();
	void (*checkWiredClientList)();
};
extern cm_periodicOps cm_periodic;

#endif
