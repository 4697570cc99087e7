// The join exchange: the master's side of a second key exchange (RES_KU,
// RES_NC, ACK_OK) and the proof of the master (REQ_JOIN with the node's
// check message, RSP_JOIN). The node never opens it; its handlers act when
// the messages arrive.
#ifndef NODEAGENT_CM_JOIN_H
#define NODEAGENT_CM_JOIN_H

#include <cstdint>

#include "cm_dispatch.h"

#define CM_PRIVATE_CFG_FILE "/tmp/private_cfg.json"

// The text put first into the join session key's derivation; nothing sets
// it, so it stays empty.
extern char cm_joinKeyPrefix[64];

int cm_processRES_KU(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		     cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRES_NC(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		     cm_keyNegoState *nego, const unsigned char *payload);
int cm_processACK_OK(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		     cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_JOIN(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		       cm_keyNegoState *nego, const unsigned char *payload);

void cm_handleJoinReturnData(const char *text);

#endif
