// Onboarding on the node: the onboarding status the master announces, kept
// in the settings store, in /tmp/obstatus and /tmp/obvsie and in the vendor
// element of the node's beacons; the band-steering daemon, the MAC filter
// and the onboarding monitor switched around the onboarding of one new
// node; and the WPS registrar or the onboarding interface started when the
// master names this node to bring the new node in.
#ifndef NODEAGENT_CM_ONBOARDING_H
#define NODEAGENT_CM_ONBOARDING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "cm_obvsie.h" // the beacon element and its time stamp

// Onboarding status (cfg_obstatus, the event's "type", beacon attribute 1).
enum ob_status : int {
	OB_OFF = 1,
	OB_AVAILABLE = 2,
	OB_LOCKED = 4,
	OB_VIF_CHECK = 5, // an event type only, never a status
};

#define CM_OBSTATUS_FILE "/tmp/obstatus"
#define CM_OBVSIE_FILE "/tmp/obvsie"
#define CM_FHVSIE_FILE "/tmp/fh_vsie"
#define CM_BSDSTATUS_FILE "/tmp/bsdstatus"

// One onboarding event (the master's notify type 17, or {"type": N}).
void cm_processOnboardingEvent(const char *text);
// The event {"type": status}.
void cm_updateOnboardingVsie(int status);
// The event for the stored cfg_obstatus.
void cm_refreshOnboardingVsie();
// 1 while the mesh accepts new nodes (cfg_obstatus 2), else 0.
int cm_isObAvailable();
// Records a status: cfg_obstatus, /tmp/obstatus and, when an element text
// is given, /tmp/obvsie.
void cm_updateOnboardingStatus(int status, const char *elementText);
// Replaces /tmp/fh_vsie with a text that is not empty.
void cm_saveFhVsie(const char *text);

// Copies of the node's onboarding state, taken under its lock.
std::string cm_getNewReMac();
void cm_copyNewReMac(char *buf, size_t len); // "" when none; always NUL-terminated
std::string cm_getOnboardingReMac();
std::string cm_getBeaconVsie();
std::string cm_getFhVsie();

// Notify type 18 asks for the network cost before the element is set
// again; the cost request is set by the code that owns it (nothing is asked
// while it is unset).
void cm_setNetworkCostRequest(int (*request)());
// Notify type 18: the cost request, then the element of cfg_obstatus.
void cm_refreshCostAndOnboarding();

// Back to the state of a fresh start (tests).
void cm_resetOnboardingForTest();

#endif
