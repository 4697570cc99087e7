/*
 * Routes the service controller's "rc" events from the local IPC socket to handlers by event id.
 * cm_rcPacketProcess parses the text, reads "eid" from the "rc" object and looks it up in
 * rc_event_table. Most handlers call a routine that another part of the agent set in
 * cm_localEvents, and log instead when it is unset. The global registrar installs the router for
 * the "rc" key during static initialisation.
 */
#include "cm_rc.h"

#include "cm_evjson.h"
#include "cm_ipc.h"
#include "cm_log.h"
#include "shared.h"

cm_localEventOps cm_localEvents = {};

const eid_handler_entry rc_event_table[] = {
	{1, cm_processStopWps},
	{2, cm_processReportPath},
	{3, cm_processRequestTopology},
	{4, cm_processRcEid4},
	{5, cm_processRefreshObVsie},
	{6, cm_processConfigChanged},
	{9, cm_processAfcdMode},
	{-1, nullptr},
};

cm_eventHandler cm_findEventHandler(const eid_handler_entry *table, int eid)
{
	// The scan stops at the first id below 1, so the {-1, nullptr} row ends rc_event_table and ids
	// 7 and 8 fall through to nullptr.
	for (const eid_handler_entry *e = table; e->eid >= 1; ++e)
		if (e->eid == eid)
			return e->handler;
	return nullptr;
}

int cm_processStopWps(const char *)
{
	if (cm_localEvents.stopWps)
		cm_localEvents.stopWps();
	else
		CM_LOG("no WPS monitor to stop\n");
	return 1;
}

int cm_processReportPath(const char *)
{
	if (cm_localEvents.reportConnStatus)
		cm_localEvents.reportConnStatus();
	else
		CM_LOG("no status report to send\n");
	return 1;
}

int cm_processRequestTopology(const char *)
{
	if (cm_localEvents.requestTopology)
		cm_localEvents.requestTopology();
	else
		CM_LOG("no topology request to send\n");
	return 1;
}

int cm_processRcEid4(const char *)
{
	return 1;
}

int cm_processRefreshObVsie(const char *)
{
	if (cm_localEvents.refreshOnboardingVsie)
		cm_localEvents.refreshOnboardingVsie();
	else
		CM_LOG("no onboarding element to refresh\n");
	// The neighbour list is updated even when no refresh routine is set.
	update_nbr_list();
	return 1;
}

int cm_processConfigChanged(const char *msg)
{
	if (cm_localEvents.configChanged)
		cm_localEvents.configChanged(msg);
	else
		CM_LOG("no changed config report to send\n");
	return 1;
}

int cm_processAfcdMode(const char *)
{
	return 1;
}

int cm_rcPacketProcess(const char *msg)
{
	cm_jsonPtr root = cm_parseJson(msg);
	if (!root) {
		CM_LOG("error for json parse\n");
		return 0;
	}
	json_object *rc = cm_anyMember(root.get(), "rc");
	if (!rc || !json_object_is_type(rc, json_type_object)) {
		CM_LOG("rc event is not an object, dropped\n");
		return 0;
	}
	json_object *eidObj = cm_anyMember(rc, "eid");
	// A message without "eid" counts as handled, and no handler runs.
	if (!eidObj)
		return 1;
	int eid = 0;
	if (!cm_eventId(eidObj, &eid)) {
		CM_LOG("invalid rc event id, dropped\n");
		return 0;
	}
	// The parsed tree is freed before the handler runs; every handler gets the raw text and parses
	// it again if it needs to.
	root.reset();
	cm_eventHandler h = cm_findEventHandler(rc_event_table, eid);
	if (!h) {
		CM_LOG("no corresponding function pointer(%d)\n", eid);
		return 1;
	}
	if (h(msg) == 0) {
		CM_LOG("fail to process corresponding event\n");
		return 0;
	}
	return 1;
}

namespace {

struct Registrar {
	// The handler is registered as a plain handler only, so each "rc" message reaches
	// cm_rcPacketProcess on its own.
	Registrar() { cm_registerIpcHandler("rc", cm_rcPacketProcess); }
} g_registrar;

} // namespace
