// The socket thread and the threads it starts for each connection and
// datagram.
#ifndef NODEAGENT_CM_SOCK_H
#define NODEAGENT_CM_SOCK_H

#include "cm_context.h"

void *cm_rcvPacket(void *arg);
int cm_selectSockets(cm_agentContext *ctx);
void cm_rcvTcpHandler(cm_agentContext *ctx);
void *cm_tcpPacketHandler(void *conn);

// Connection threads: a peer other than the master holds at most
// CM_TCP_PER_PEER at once, and the last CM_TCP_MASTER_RESERVE of the pool
// are the master's alone. One connection's whole exchange ends after
// CM_TCP_EXCHANGE_TIMEOUT_MS.
constexpr int CM_TCP_PER_PEER = 4;
constexpr int CM_TCP_MASTER_RESERVE = 4;
constexpr int CM_TCP_EXCHANGE_TIMEOUT_MS = 60000;
// Tests shorten it; 0 or less restores the default.
void cm_setTcpExchangeTimeoutMs(int ms);
// Connection threads running for peer (dotted text), or all of them.
int cm_tcpConnections(const char *peer);
// A frame on this accepted connection opened under one of the node's keys.
// When the pool is full and the master's address connects, the oldest
// connection without such a frame that had a frame refused
// (cm_tcpConnRefused) or has held its place CM_TCP_PROVE_MS gives way to
// it; until one has, the newcomer waits. A connection that waited aside
// has its time from when it got its place.
void cm_tcpConnKeyed(int fd);
void cm_tcpConnRefused(int fd);
constexpr int CM_TCP_PROVE_MS = 5000;
// A frame on this accepted connection was wrongly sealed for the node's
// keys (a try at a forgery): the connection ends, and it is charged one
// try. Tries are paid back at one per CM_TCP_TRY_EVERY_MS, at most
// CM_TCP_TRY_BURST saved up; while one is owed no connection is accepted.
void cm_tcpConnFailedTry(int fd);
constexpr int CM_TCP_TRY_EVERY_MS = 250;
constexpr int CM_TCP_TRY_BURST = 8;
// Whether the socket thread may accept a connection now; connections from
// the master's address that wait aside for a place (at most CM_TCP_WAITING)
// take the free places first. When the pool is full, an unkeyed connection
// that has had its time is told to give way. *waitMs (when given) is how
// long the socket thread may sleep before it asks again (-1: until a
// connection ends, which wakes it).
constexpr int CM_TCP_WAITING = 8;
bool cm_tcpMayAccept(int *waitMs);
// The connections waiting aside (closed when the socket thread ends).
int cm_tcpWaiting();
void cm_tcpDropWaiting();
// Tests: the pay-back period (0: the default), which also clears the debt;
// the tries charged so far.
void cm_setTcpTryEveryMs(int ms);
// Tests: the time an unkeyed connection has to show a key (0: the default).
void cm_setTcpProveMs(int ms);
long cm_tcpTriesCharged();

// Wakes the socket thread out of select() so that it sees recvStop, and
// waits (bounded) until it has left; true when it has.
bool cm_stopSocketThread(int waitMs);
// Set up by cm_task before the socket thread starts; -1 on failure.
int cm_initSocketWakeup();
// Wakes the socket thread so that it looks again at what it waits on.
void cm_wakeSocketThread();

// Called on the socket thread when the UDP socket or the IPC listener is
// readable.
void cm_rcvUdpHandler();
void cm_rcvIpcHandler(int listenFd);
// False while the IPC server cannot take a further connection; the socket
// thread then leaves the listener's backlog alone until it is woken.
bool cm_ipcCanAccept();

#endif
