// The roaming-assistant relay: the roaming assistant's questions about a
// station go to every node of the mesh, the other nodes' questions to this
// node's assistant, their answers back to the asking node; the answers (or
// the station's 802.11k beacon report) choose the access point the station
// should move to, and the choice is told to the assistant.
#ifndef NODEAGENT_CM_ROAMING_H
#define NODEAGENT_CM_ROAMING_H

#include <cstdint>
#include <string>

constexpr int CM_RAST_TEXT_MAX = 1023;     // longest text to the assistant
constexpr int CM_ROAMING_MAX_ANSWERS = 32; // APs kept per station question
#define CM_ROAMING_DIR "/tmp/"

// {"RAST": {...}} events from the assistant (IPC).
int cm_rastPacketProcess(const char *text);
int cm_processStaMon(const char *text);
int cm_processStaMonReport(const char *text);
int cm_processStaAcl(const char *text);

// Datagrams of types 1 to 4 and 7 from other nodes (header words in
// network order).
int cm_processRoamingPkt(uint32_t type, uint32_t len, uint32_t crc, const unsigned char *payload,
			 const char *sender);
int cm_processREQ_STAMON(const unsigned char *payload, int len, const char *sender);
int cm_processRSP_STAMON(const unsigned char *payload, int len, const char *sender);
int cm_processREQ_ACL(const unsigned char *payload, int len, const char *sender);
int cm_processREQ_STAFILTER(const unsigned char *payload, int len, const char *sender);
int cm_processREQ_EXAPCHECK(const unsigned char *payload, int len, const char *sender);

// The converted request for the assistant; its length, 0 when the text has
// no "RAST" object or the result would not fit size - 1 characters.
int cm_convertData(const char *text, const char *sender, char *out, int size);

int cm_selectApCandidate(const char *sta, int staRssi, int forceRoaming, int blockTime,
			 const char *forcedTarget);
int cm_selectApCandidatebyBeaconReport(const char *sta);
int checkBeaconReportOK(const char *sta);
int cm_sendApCandidate(const char *sta, int staRssi, const char *candidate, int targetChannel, int apRssi,
		       int criteria, const char *band, const char *targetMac, int staRssiFromAp,
		       int forceRoaming, int blockTime);
// The candidate message's text (empty when it cannot be built or is too
// long).
std::string cm_apCandidateText(const char *sta, int staRssi, const char *candidate, int targetChannel,
			       int apRssi, int criteria, const char *band, const char *targetMac,
			       int staRssiFromAp, int forceRoaming, int blockTime);

// Test seam: the waits for answers (ms; RSSI path 3000, beacon report
// 1000 per step, 3000 when the report is missing).
void cm_setRoamingWaitsForTest(int answersMs, int bcnStepMs, int bcnMissingMs);

#endif
