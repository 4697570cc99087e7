// The agent's threads: detached starts with the agent's attribute, and the
// bounded slots of its connection, datagram and IPC threads.
#ifndef NODEAGENT_CM_WORKERS_H
#define NODEAGENT_CM_WORKERS_H

// Starts a detached thread with the agent's attribute; false when the
// thread could not be started.
bool cm_startDetached(void *(*fn)(void *), void *arg);

// Bounded worker threads: a slot must be taken before a connection,
// datagram or IPC thread is started and is given back when it ends. IPC
// threads only read their connection; the one IPC event thread handles the
// messages read, in order.
enum cm_workerKind { CM_WORKER_TCP, CM_WORKER_UDP, CM_WORKER_IPC, CM_WORKER_IPC_EVENTS, CM_WORKER_KINDS };
constexpr int CM_MAX_WORKERS[CM_WORKER_KINDS] = {16, 16, 16, 1};
bool cm_workerEnter(cm_workerKind kind);
void cm_workerLeave(cm_workerKind kind);
int cm_workersActive();
// True while a slot of the kind is free.
bool cm_workerSlotsFree(cm_workerKind kind);
// True once the agent has begun to stop.
bool cm_agentStopping();
// Marks the agent as stopping (no slot is given out any more); true for the
// first caller only.
bool cm_beginStopping();

#endif
