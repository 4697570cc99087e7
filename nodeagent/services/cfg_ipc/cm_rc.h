// The service controller's local events ("rc" on the IPC socket) and the
// event tables of the local daemons.
#ifndef NODEAGENT_CM_RC_H
#define NODEAGENT_CM_RC_H

#include <cstddef>

// The row of every event table of the agent: an event id and its handler,
// which takes the whole message text and returns 1 (done) or 0 (failed). A
// table is searched from its first row; the first row with the id wins;
// the search ends at the first row whose id is below 1.
using cm_eventHandler = int (*)(const char *msg);
struct eid_handler_entry {
	int eid;
	cm_eventHandler handler;
};

// Ids 7 and 8 have no row; the table ends with id -1.
extern const eid_handler_entry rc_event_table[];

// The handler of an id in a table, nullptr when it has none.
cm_eventHandler cm_findEventHandler(const eid_handler_entry *table, int eid);

// {"rc":{"eid":n,...}}: 1 when handled, when there is no "eid" and when the
// id has no row; 0 when the row's handler failed or the "rc" member is not
// an object (logged).
int cm_rcPacketProcess(const char *msg);

int cm_processStopWps(const char *msg);          // 1: stop the onboarding WPS monitor
int cm_processReportPath(const char *msg);       // 2: a status report now
int cm_processRequestTopology(const char *msg);  // 3: ask the master for the topology
int cm_processRcEid4(const char *msg);           // 4: accepted, no effect
int cm_processRefreshObVsie(const char *msg);    // 5: re-issue the onboarding element
int cm_processConfigChanged(const char *msg);    // 6: settings changed on the node
int cm_processAfcdMode(const char *msg);         // 9: acts only on a master

// What local events ask of other parts of the agent. Each part sets its own
// routines at start (before any thread runs); an event whose routine is not
// set is logged and has no effect.
struct cm_localEventOps {
	void (*stopWps)();                // rc 1: the WPS monitor of onboarding
	int (*reportConnStatus)();        // rc 2: the status report
	int (*requestTopology)();         // rc 3: the topology request
	void (*refreshOnboardingVsie)();  // rc 5: onboarding element of cfg_obstatus
	void (*configChanged)(const char *msg); // rc 6: the whole message
	void (*processRadarDetection)();  // wevent 4: the radar report
	// The new node MAC of the last OB_LOCKED event into buf (len bytes,
	// NUL-terminated), "" when there has been none.
	void (*newReMac)(char *buf, size_t len);
};
extern cm_localEventOps cm_localEvents;

#endif
