// The connection-diagnostics relay: the diagnostics daemon's check
// requests go to every node of the mesh, the other nodes' requests to this
// node's daemon (with the asking node's address), and the daemon's results
// to the master as REQ_CONNDIAG, as does a port-status result the daemon
// left in the resend file.
#ifndef NODEAGENT_CM_CONNDIAG_H
#define NODEAGENT_CM_CONNDIAG_H

#include <cstdint>

#define CM_CONNDIAG_IPC_SOCKET_PATH "/var/run/conndiag_ipc_socket"
#define CM_PORTSTATUS_RESEND_FILE "/tmp/cd_portstatus_resend.json"
constexpr int CM_CONNDIAG_TEXT_MAX = 8191;   // longest text to the daemon
constexpr int CM_PORTSTATUS_TEXT_MAX = 32767; // longest resend text
constexpr int CM_CONNDIAG_PORTSTATUS_MODE = 61440;

struct udp_packet;

// {"CHKSTA": {...}} events from the daemon (IPC).
int cm_connDiagPacketProcess(const char *text);
int cm_processChkOne(const char *text);
int cm_processChkOneRsp(const char *text);
int cm_reportPortstatusData();

// Datagrams of type 5 from other nodes (header words in network order).
int cm_processConnDiagPkt(uint32_t type, uint32_t len, uint32_t crc, const unsigned char *payload,
			  const char *sender);
int cm_processREQ_CHKSTA(const unsigned char *payload, int len, const char *sender);
// A received RSP_CHKSTA: freed, nothing else.
void cm_addConnDiagPktToList(udp_packet *packet);

// The daemon's message into out (zeroed by the caller); its length, 0 when
// the text has no "CHKSTA" object or the message would not fit.
int cm_convertConnDiagData(const char *text, const char *sender, char *out, int size);
int cm_sendEventToConnDiag(const char *text);

#endif
