// The node's questions to the master (topology, network level, network
// cost) and the master's answers and announcements (group id, RE and AP
// lists), and the station binding list the master hands the node.
#ifndef NODEAGENT_CM_TOPOLOGY_H
#define NODEAGENT_CM_TOPOLOGY_H

#include <atomic>
#include <cstdint>
#include <string>

#include "cm_dispatch.h"

#define CM_STALIST_FILE "/tmp/stalist.json"

int cm_requestTopology();
void cm_requestNetworkLevel();
void cm_requestNetworkCost();

int cm_processRSP_TOPOLOGY(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			   cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_GROUPID(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			  cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_LEVEL(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_COST(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		       cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_RELIST(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			 cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_APLIST(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			 cm_keyNegoState *nego, const unsigned char *payload);

// 1 when a group id was taken.
int cm_updateGroupId(const char *text);
// The ACK_GROUPID text; empty when it cannot be built.
std::string cm_prepareGroupId();
void cm_updateNetworkLevel(const char *text);
void cm_updateNetworkCost(const char *text);
void cm_updateStaBindingList(const char *text);

#endif
