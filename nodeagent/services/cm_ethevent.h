// The Ethernet event daemon's messages ("ethevent" on the IPC socket): new
// nodes found on the wired ports and the progress of an Ethernet
// onboarding, both forwarded to the master as onboarding reports.
#ifndef NODEAGENT_CM_ETHEVENT_H
#define NODEAGENT_CM_ETHEVENT_H

#include <cstddef>
#include <string>

struct json_object;

enum {
	CM_ETHEVENT_PROBE_LIST = 1, // "ether_list": array or object
	CM_ETHEVENT_OB_STATUS = 2,  // "ob_status", with "ob_key" for status 3
};
constexpr int CM_ETH_OB_STATUS_KEY = 3;
constexpr size_t CM_ETH_PROBE_REPORT_MAX = 1023;
constexpr size_t CM_ETH_STATUS_REPORT_MAX = 255;

// {"ethevent":{"eid":n,...}} routed by its id; wrong types are logged and
// dropped. Returns 1 when routed.
int cm_ethEventPacketProcess(const char *text);
// Each returns 1 when its report was sent.
int cm_processEthProbeReq(const char *text);
int cm_processEthOnboardingStatus(const char *text);

// The reports, "" when they do not fit whole in their limits. The status
// report holds key material: it is never logged.
std::string cm_buildEthProbeReport(const char *lanMac, json_object *etherList);
std::string cm_buildEthStatusReport(const char *lanMac, int status, const char *newReMac, const char *obKey);

#endif
