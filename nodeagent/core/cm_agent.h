// The agent process: start-up, the main loop and stop. Its context record
// and state (cm_context.h), signals (cm_signals.h) and threads
// (cm_workers.h) come with it.
#ifndef NODEAGENT_CM_AGENT_H
#define NODEAGENT_CM_AGENT_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "cm_context.h"
#include "cm_signals.h"
#include "cm_workers.h"

// Sends SIGTERM to the instance named in the pid file when it is a nodeagent.
void cm_stopOldInstance();

int cm_task(cm_agentContext *ctx);
void cm_terminateHandle(int sig);
void cm_usr1Handle(int sig);
void cm_updateTime();
void cm_closeSockets(cm_agentContext *ctx);

// The main loop's work in the approved state: the onboarding profile is
// kept, the router turns into a mesh node and the agent stops.
void cm_approvedRound(cm_agentContext *ctx);

// A node in a state of its session (6, 7, 8) without a session key in place
// can make no exchange with the master: it goes back to INIT, whose next
// round runs the new-node key exchange again. True when it went back.
bool cm_renegotiateWithoutKey(cm_agentContext *ctx);

#endif
