// Finding the mesh master, and the main loop's work in the states INIT and
// approved.
#ifndef NODEAGENT_CM_DISCOVERY_H
#define NODEAGENT_CM_DISCOVERY_H

#include <atomic>
#include <string>

#include "cm_context.h"

// Longest wait for the discovery program (seconds).
constexpr int CM_DISCOVERY_TIMEOUT = 60;

int cm_detectMaster();
// The chosen master's IPv4 text ("" before the first discovery).
std::string cm_getMasterIp();
void cm_setMasterIp(const std::string &ip);
void cm_freeMasterList();
std::string cm_getMasterList();
// Picks the master out of a device-list text; true with its fields.
struct cm_masterEntry {
	std::string model, ip, mac;
};
bool cm_pickMaster(const std::string &list, const std::string &ownMac, cm_masterEntry *out);

extern std::atomic<int> cm_validMaster;

// The new-node exchange with the master and the switch-over after approval
// are supplied by the onboarding code; until it is set the INIT round only
// finds the master.
struct cm_onboardingOps {
	int (*negotiateSessionKey)(cm_agentContext *ctx); // sets the session keyReady on success
	int (*requestIdentification)();                   // 1 on success
	void (*saveProfile)(); // approved: keep the onboarding profile and parameters
	void (*switchToRe)();  // approved: turn the router into a mesh node
};
extern cm_onboardingOps cm_onboarding;

void cm_initMainLoop();
// One INIT round; returns the extra pause in ms before the usual 300 ms.
int cm_initRound(cm_agentContext *ctx, int *findMaster);

#endif
