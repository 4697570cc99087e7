// The agent's context record, its states and the globals its threads
// share, the run mode the router is in, and the clock the agent reads.
#ifndef NODEAGENT_CM_CONTEXT_H
#define NODEAGENT_CM_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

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

// Whether the state lets the node take connections and send to the master:
// 1 outside the states of a session, and in INIT until the master has
// answered the node's admission; 0 otherwise.
int cm_isTcpPacketAllowed();

// Wall-clock seconds, behind one seam so tests can move the clock.
int64_t cm_now();
void cm_setClockForTest(int64_t (*fn)());

#endif
