// The master's notifications (REQ_NTF): what the master makes the node do
// without being asked.
#ifndef NODEAGENT_CM_NOTIFY_H
#define NODEAGENT_CM_NOTIFY_H

#include <cstdint>

#include "cm_agent.h"
#include "cm_dispatch.h"

constexpr int NOTIFY_CFGACT = 6;

int cm_processREQ_NTF(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		      cm_keyNegoState *nego, const unsigned char *payload);
// "notify_type" of a JSON text; 0 when it is not JSON or has none.
int cm_getNotifyType(const char *text);
// The action of one notify type on the decrypted text, on this thread.
void cm_notifyAct(int notifyType, const char *text);
// 1 when the JSON text has "cfg_ver".
int cm_haveFeatureList(const char *text);
// Stores every member of the object as a setting, then asks for the
// feedback service.
void cm_handleFeedback(const char *text);

#endif
