// The WPS monitor and the onboarding interface: when the master names this
// node to bring a new node in, the WPS registrar is watched until its run
// ends (or 150 s pass) and the outcome reported to the master, or the
// onboarding virtual interface is brought up, reported (with its
// passphrase) and taken down again after a time-out.
#ifndef NODEAGENT_CM_OBWPS_H
#define NODEAGENT_CM_OBWPS_H

// The WPS run has ended (the service controller's event): the monitor takes
// the outcome at its next check.
void cm_stopWps();
// Starts the WPS monitor thread. At most one runs: a second start while one
// watches the registrar is refused (false, logged), as is a thread that
// cannot be created.
bool cm_startWpsMonitor();
void *cm_monitorWpsStatus(void *arg);

// The interface's down time-out: the three times plus 180 s when all are
// non-zero, else 480 s.
void cm_computeVifDownTimeout(int rebootTime, int connTimeout, int trafficTimeout);
int cm_vifDownTimeout();
// Takes the onboarding interface down (0) or up (1): 1 when it is in that
// state afterwards (or the flag already says so), else 0.
int cm_obVifDownUp(int action);
void cm_updateVifUpStatus(int state);
int cm_vifIsUp();
// Starts the onboarding-interface thread of one check: it brings the
// interface up, reports it and waits until the interface is down or the
// down time-out (read again at every step) has passed since its own start,
// then takes the interface down. Each check has its waiter, up to
// CM_VIF_WAITERS_MAX at once; a check beyond that is brought up and
// reported on the caller's thread and left to the earlier waiters. False
// when the thread cannot be created.
constexpr int CM_VIF_WAITERS_MAX = 8;
bool cm_startOnboardingVif();
void *cm_upOnboardingVif(void *arg);

// "status" of the REQ_ONBOARDING reports.
enum ob_report_status : int {
	OB_REPORT_NEW_NODE = 0,
	OB_REPORT_WPS_SUCCESS = 3,
	OB_REPORT_WPS_FAIL = 4,
	OB_REPORT_VIF_UP = 8,
};

// The reports: {"status": 3, "<mesh MAC>": {"mac": "<new node>"}} on
// success, {"status": 4, "fail_result": n, "<mesh MAC>": {...}} on failure;
// {"status": 8, "vif_status": 0 or 1, "ob_key": "<passphrase>"} for the
// interface. Built with the JSON library; "" when that fails.
#include <string>
std::string cm_buildWpsReport(bool success, int failResult);
std::string cm_buildVifReport(bool up, const char *passphrase);

// Tests: the sender of the reports (nullptr: cm_sendTcpPacket, 1 sent).
using cm_obReportSender = int (*)(int type, const char *text);
void cm_setObReportSenderForTest(cm_obReportSender sender);
// Tests: the real length of one 5-second step of both waits, in ms (0 or
// less: 5000); whether a WPS monitor or an interface waiter runs; the
// longest time in seconds any interface waiter has counted so far; back to
// the state of a fresh start.
void cm_setObStepMsForTest(int ms);
int cm_wpsMonitorRunning();
int cm_vifWaitersRunning();
int cm_vifLongestWaitForTest();
void cm_resetObWpsForTest();

#endif
