// The socket thread and the threads it starts for each connection and
// datagram.
#ifndef NODEAGENT_CM_SOCK_H
#define NODEAGENT_CM_SOCK_H

#include "cm_agent.h"

void *cm_rcvPacket(void *arg);
int cm_selectSockets(cm_agentContext *ctx);
void cm_rcvTcpHandler(cm_agentContext *ctx);
void *cm_tcpPacketHandler(void *fdCopy);
int cm_isTcpPacketAllowed();

// Wakes the socket thread out of select() so that it sees recvStop, and
// waits (bounded) until it has left; true when it has.
bool cm_stopSocketThread(int waitMs);
// Set up by cm_task before the socket thread starts; -1 on failure.
int cm_initSocketWakeup();

// Called on the socket thread when the UDP socket or the IPC listener is
// readable.
void cm_rcvUdpHandler();
void cm_rcvIpcHandler(int listenFd);

#endif
