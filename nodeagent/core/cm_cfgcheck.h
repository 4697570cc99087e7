// The node's configuration check with the master (REQ_CHK, RSP_CHK,
// ACK_CHK), its check message, and the node's copy of the master's
// configuration, /tmp/cfg.json.
#ifndef NODEAGENT_CM_CFGCHECK_H
#define NODEAGENT_CM_CFGCHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "cm_dispatch.h"

// Saves a configuration text as /tmp/cfg.json (the whole object, every
// member kept); a text that is not a JSON object leaves the older file.
// False when nothing was saved (the text is no object, or the file could
// not be written).
bool cm_checkCfgInfo(const char *text);

// The buffer cm_prepareCheckMsg fills: the text and its NUL.
constexpr int CM_CHECK_MSG_BUF = 32736;

// Builds the check message into buffer (at least CM_CHECK_MSG_BUF bytes):
// isCheck 1 the REQ_CHK form, 0 the fuller REQ_JOIN form. The length of
// the text; 0 when the object could not be created; -1 when the text would
// be longer than the buffer holds (nothing written: a message is sent
// whole or not at all).
int cm_prepareCheckMsg(char *buffer, int isCheck);

int cm_processRSP_CHK(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		      cm_keyNegoState *nego, const unsigned char *payload);

// One configuration check with the master (CfgCheck timer, PERCHECK).
void cm_checkCfgState();

#endif
