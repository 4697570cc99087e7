// The agent process: its context record, state, globals and life cycle.
#ifndef NODEAGENT_CM_AGENT_H
#define NODEAGENT_CM_AGENT_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

// Agent states.
enum cm_state : int {
	CM_STATE_INIT = 1,
	CM_STATE_REKEY = 2,        // both session keys ran out
	CM_STATE_DISCONNECTED = 3,
	CM_STATE_WL_RESTART = 4,
	CM_STATE_APPROVED = 5,
	CM_STATE_PERCHECK = 6,
	CM_STATE_CFG_NOVER = 7,
	CM_STATE_NOTIFY7 = 8,
};

constexpr int CM_ROLE_MASTER = 1;
constexpr int CM_ROLE_NODE = 2;

constexpr int CM_TCP_PORT = 7780;        // the node's listener
constexpr int CM_MASTER_TCP_PORT = 7788; // the master's listener
constexpr int CM_UDP_PORT = 7788;        // datagrams between nodes
#define CM_IPC_SOCKET_PATH "/var/run/confluo_ipc_socket"
#define CM_PID_FILE "/var/run/nodeagent.pid"
#define CM_AGENT_DIR "/jffs/.sys/confluo/"

constexpr unsigned CM_THREAD_STACK = 0x40000; // 256 KiB for every thread
constexpr int CM_KEY_LEN = 32;

// Two key slots; the older slot within its life is the one in force. Starts
// are wall-clock seconds, 0 for a slot never filled.
struct cm_keySlots {
	unsigned char *key;
	int64_t keyStart;
	unsigned char *key1;
	int64_t key1Start;
	int keyLen;
	std::atomic<int> keyReady;
};

// The agent context: one global, reset by main before anything runs. The
// flags and descriptors are read by several threads, hence atomic.
struct cm_agentContext {
	std::atomic<int> recvStop;
	std::atomic<int> running;
	std::atomic<int> firmwareCheck;
	std::atomic<int> tcpSock;
	std::atomic<int> udpSock;
	std::atomic<int> ipcSock;
	uint32_t ownAddr;       // br0 IPv4, network byte order
	uint32_t broadcastAddr; // br0 broadcast, network byte order
	char brMac[32];
	cm_keySlots sessionKeys;
	cm_keySlots groupKeys;
	std::atomic<int> role;
	std::atomic<int> cost;
};

extern cm_agentContext cm_ctx; // the agent context record
extern std::atomic<int> curState;
extern std::atomic<int> lastState;
extern std::atomic<int> keepAliveCount;
extern std::atomic<int> cm_resetDefaultFlag;
extern std::atomic<int> cm_approvalResult;
extern std::atomic<int> cm_deletedByCap;
extern std::atomic<int> gACK_INFO;
extern std::atomic<int> num_wl_bands;
extern std::atomic<int> cfgact_pending;
extern pid_t cm_mainPid;
extern pthread_attr_t cm_threadAttr;

extern "C" {
extern pthread_mutex_t weventLock;
extern pthread_mutex_t radarDetLock;
extern pthread_mutex_t roamingLock;
extern pthread_mutex_t chanspecLock; // exported
extern pthread_mutex_t changedConfigLock;
extern pthread_mutex_t nbrRptLock;
extern pthread_mutex_t connDiagLock;
}

// Run mode (nvram sw_mode, or its factory default when unset); 1 is router
// mode. Mesh-node mode: nvram re_mode non-zero, read at each use.
int cm_runMode();
bool cm_meshNodeMode();

void cm_resetContext(cm_agentContext *ctx);
// Sends SIGTERM to the instance named in the pid file when it is a nodeagent.
void cm_stopOldInstance();

int cm_task(cm_agentContext *ctx);
void cm_terminateHandle(int sig);
void cm_usr1Handle(int sig);
void cm_updateTime();
void cm_closeSockets(cm_agentContext *ctx);
// Inserts (at the head of INPUT) or deletes the rule that admits proto/port
// on each WAN interface, one iptables command per interface.
void cm_wanFirewallRule(bool insert, const char *proto, const char *port);
// Installed for SIGTERM and SIGUSR1: records the signal for the main loop.
void cm_installSignals();
// True when a stop request waits for the main loop (long waits of the loop
// check it and end early).
bool cm_stopPending();
// Sleeps up to ms on the main loop, ending early when a signal waits.
void cm_loopSleepMs(int ms);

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

// Longest waits for the outside programs the agent runs (seconds).
constexpr int CM_IPTABLES_TIMEOUT = 10;
constexpr int CM_DISCOVERY_TIMEOUT = 60;

// Receive and send timeout of every connected socket (seconds).
constexpr int CM_SOCK_TIMEOUT = 5;
void cm_setSockTimeouts(int fd, int seconds);

// Wall-clock seconds, behind one seam so tests can move the clock.
int64_t cm_now();
void cm_setClockForTest(int64_t (*fn)());

#endif
