// Life of the agent: start-up, the main loop and stop.
#include "cm_agent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "cm_discovery.h"
#include "cm_files.h"
#include "cm_firewall.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_newob.h"
#include "cm_sched.h"
#include "cm_sock.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Set to 1 only at the very end of the first stop; a second stopper waits on it so the process is
// not ended before that cleanup finishes.
std::atomic<int> g_stopDone{0};

// g_bootRecorded marks whether cm_updateTime has run; its first call only records cm_bootTime.
bool g_bootRecorded = false;
int64_t cm_bootTime = 0;

// Handles each of SIGUSR1 and SIGTERM that cm_takeSignal reports, in the calling thread, SIGUSR1
// first.
void handle_pending_signals()
{
	if (cm_takeSignal(SIGUSR1))
		cm_usr1Handle(SIGUSR1);
	if (cm_takeSignal(SIGTERM))
		cm_terminateHandle(SIGTERM);
}

// Parallel to kMutexes: entry i names mutex i, so both arrays change together.
const char *const kMutexNames[] = {"weventLock", "radarDetLock", "roamingLock", "chanspecLock",
				   "changedConfigLock", "nbrRptLock", "connDiagLock"};
pthread_mutex_t *const kMutexes[] = {&weventLock, &radarDetLock, &roamingLock, &chanspecLock,
				     &changedConfigLock, &nbrRptLock, &connDiagLock};

// Stops at the first failure and returns false; mutexes before it stay initialised.
bool cm_initThreadMutex()
{
	for (size_t i = 0; i < sizeof(kMutexes) / sizeof(kMutexes[0]); ++i) {
		if (pthread_mutex_init(kMutexes[i], nullptr) != 0) {
			CM_LOG("mutex init failed for %s\n", kMutexNames[i]);
			return false;
		}
	}
	return true;
}

// Reads br0's IPv4 address, then its broadcast address, into ctx through ioctls on a throwaway
// socket; either failure returns false. The bridge MAC is copied only when the helper returns one;
// otherwise brMac keeps its value and the call still succeeds.
bool cm_getIfInfo(cm_agentContext *ctx)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		CM_LOG("open socket failed!\n");
		CM_LOG("get interface information failed\n");
		return false;
	}
	struct ifreq ifr = {};
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", "br0");
	bool ok = false;
	if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
		CM_LOG("get own address of %s failed!\n", "br0");
	} else {
		ctx->ownAddr = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr;
		// ifr still holds the interface name from the first request, so it is reused as is.
		if (ioctl(fd, SIOCGIFBRDADDR, &ifr) < 0) {
			CM_LOG("get broadcast address failed!\n");
		} else {
			ctx->broadcastAddr =
				reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_broadaddr)->sin_addr.s_addr;
			ok = true;
		}
	}
	close(fd);
	if (!ok) {
		CM_LOG("get interface information failed\n");
		return false;
	}
	char *mac = get_hwaddr_by_ifname("br0");
	if (mac) {
		std::snprintf(ctx->brMac, sizeof(ctx->brMac), "%s", mac);
		std::free(mac);
	}
	return true;
}

// Binds fd to the port on every address of the node.
bool bind_any(int fd, uint16_t port)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	a.sin_port = htons(port);
	return bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
}

// The descriptor is stored in ctx before any later step can fail, so cm_openSocket's cleanup
// closes it.
bool open_tcp(cm_agentContext *ctx)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		CM_LOG("Failed to TCP socket create!\n");
		return false;
	}
	ctx->tcpSock = fd;
	int on = 1;
	// SO_REUSEADDR lets a restarted agent bind the port while old connections are still in
	// TIME_WAIT.
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
		CM_LOG("Failed to setsockopt(SO_REUSEADDR)\n");
		return false;
	}
	if (!bind_any(fd, CM_TCP_PORT)) {
		CM_LOG("Failed to bind()!\n");
		return false;
	}
	listen(fd, 10);
	return true;
}

bool open_udp(cm_agentContext *ctx)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		CM_LOG("Failed to UDP socket create!\n");
		return false;
	}
	ctx->udpSock = fd;
	if (!bind_any(fd, CM_UDP_PORT)) {
		CM_LOG("Failed to bind()!\n");
		return false;
	}
	// An empty lan_ifname skips the device binding instead of failing.
	const std::string lan = nvram_get_or_empty("lan_ifname");
	if (!lan.empty() &&
	    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lan.c_str(), static_cast<socklen_t>(lan.size() + 1)) < 0) {
		CM_LOG("setsockopt-SO_BINDTODEVICE failed!\n");
		return false;
	}
	int on = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
		CM_LOG("setsockopt-SO_BROADCAST failed!\n");
		return false;
	}
	return true;
}

bool open_ipc(cm_agentContext *ctx)
{
	// Non-blocking: a look at the listener with no connection waiting
	// never holds the socket thread.
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		CM_LOG("Failed to IPC socket create!\n\n");
		return false;
	}
	ctx->ipcSock = fd;
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", CM_IPC_SOCKET_PATH);
	// A socket file left by an earlier run would make bind fail with EADDRINUSE.
	unlink(CM_IPC_SOCKET_PATH);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0) {
		CM_LOG("Failed to IPC socket bind!\n\n");
		return false;
	}
	if (listen(fd, 10) < 0) {
		CM_LOG("Failed to IPC socket listen!\n\n");
		return false;
	}
	return true;
}

// Descriptors are set to -1 first so cleanup closes only those opened here. UDP and IPC are opened
// only in mesh node mode; any failure closes all three and returns false.
bool cm_openSocket(cm_agentContext *ctx)
{
	ctx->tcpSock = -1;
	ctx->udpSock = -1;
	ctx->ipcSock = -1;
	bool ok = open_tcp(ctx);
	if (ok && cm_meshNodeMode())
		ok = open_udp(ctx) && open_ipc(ctx);
	if (!ok)
		cm_closeSockets(ctx);
	return ok;
}

// The pid file is read by the next instance: written whole or not at all.
void write_pid_file(pid_t pid)
{
	if (!cm_writeFileAtomic(CM_PID_FILE, std::to_string(static_cast<int>(pid)), 0644))
		CM_LOG("Failed to write %s\n", CM_PID_FILE);
}

void cm_startThread(cm_agentContext *ctx)
{
	CM_LOG("startThread\n");
	// Thread start failures are only logged; cm_task carries on.
	if (!cm_startDetached(cm_rcvPacket, ctx))
		CM_LOG("could not create thread for sockThread\n");
	if (cm_meshNodeMode() && !cm_startDetached(cm_eventTimer, nullptr))
		CM_LOG("could not create thread for timerThread\n");
}

} // namespace

bool cm_renegotiateWithoutKey(cm_agentContext *ctx)
{
	const int s = curState.load();
	if (s != CM_STATE_PERCHECK && s != CM_STATE_CFG_NOVER && s != CM_STATE_NOTIFY7)
		return false;
	if (ctx->sessionKeys.keyReady.load())
		return false;
	CM_LOG("no session key in state %d, negotiate it again\n", s);
	// Clearing the approval result and ACK flag lets the INIT round start from scratch.
	cm_approvalResult = -1;
	gACK_INFO = 0;
	curState = CM_STATE_INIT;
	return true;
}

namespace {

// Each pass handles signals, logs state changes, undoes a removal by CAP, drops back to INIT when
// the session key is gone, then runs the round for INIT or approved state and sleeps 300 ms. An
// INIT round asking for 1000 ms makes that pass about 1.3 s. The approved round stops the agent,
// which clears running and ends the loop.
void cm_start(cm_agentContext *ctx)
{
	// Passed by pointer to cm_initRound; set back to 1 after a removal so the next INIT round sees
	// it set.
	int findMaster = 1;
	while (ctx->running.load()) {
		handle_pending_signals();
		// A SIGTERM handled just above has cleared running; no round should follow the stop.
		if (!ctx->running.load())
			break;
		const int cur = curState.load();
		if (cur != lastState.load()) {
			CM_LOG("curState(%d), lastState(%d)\n", cur, lastState.load());
			lastState = cur;
		}
		if (cm_deletedByCap.load() == 1) {
			nvram_set_int("trel_newob_status", 0);
			ctx->sessionKeys.keyReady = 0;
			cm_approvalResult = -1;
			// Set to -1 so the removal is handled once, until something sets it to 1 again.
			cm_deletedByCap = -1;
			gACK_INFO = 0;
			findMaster = 1;
		}
		cm_renegotiateWithoutKey(ctx);
		if (curState.load() == CM_STATE_INIT) {
			const int pauseMs = cm_initRound(ctx, &findMaster);
			if (pauseMs > 0)
				cm_loopSleepMs(pauseMs);
		} else if (curState.load() == CM_STATE_APPROVED && cm_approvalResult.load() == 1) {
			cm_approvedRound(ctx);
		}
		cm_loopSleepMs(300);
	}
	// Signals that arrived during the last sleep are still handled before cm_task returns.
	handle_pending_signals();
}

} // namespace

void cm_stopOldInstance()
{
	// Root's pid file, read without following a link or blocking.
	std::string text;
	// At most 31 bytes, so the text fits buf with its NUL; text holding a NUL is rejected.
	if (!cm_readOutsideFile(CM_PID_FILE, 31, &text) || text.empty() || text.find('\0') != std::string::npos)
		return;
	char buf[32] = {0};
	std::memcpy(buf, text.data(), text.size());
	char *end = nullptr;
	errno = 0;
	long pid = std::strtol(buf, &end, 10);
	while (end && (*end == '\n' || *end == ' '))
		++end;
	// "1234\n" parses to 1234 with trailing newline and spaces skipped; "12a", pid 0 or 1, and
	// this process's own pid are all refused.
	if (errno || end == buf || (end && *end) || pid <= 1 || pid > 0x3fffffff || pid == getpid())
		return;
	// Only an agent is stopped: a stale pid file may name any process.
	char path[64], comm[32] = {0};
	// /proc/<pid>/comm holds the process name followed by a newline.
	std::snprintf(path, sizeof(path), "/proc/%ld/comm", pid);
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	const ssize_t n = read(fd, comm, sizeof(comm) - 1);
	close(fd);
	if (n <= 0 || std::strcmp(comm, "nodeagent\n") != 0) {
		CM_LOG("pid file names pid %ld, which is not nodeagent; not signalled\n", pid);
		return;
	}
	kill(static_cast<pid_t>(pid), SIGTERM);
}

void cm_closeSockets(cm_agentContext *ctx)
{
	for (std::atomic<int> *s : {&ctx->tcpSock, &ctx->udpSock, &ctx->ipcSock}) {
		// exchange makes each descriptor closed at most once even when two callers overlap.
		const int fd = s->exchange(-1);
		if (fd >= 0)
			close(fd);
	}
}

// Returns 0 on every path. The pid file is written only after the sockets are open, so a start
// that fails earlier leaves the old pid file in place.
int cm_task(cm_agentContext *ctx)
{
	ctx->role = CM_ROLE_NODE;
	if (!check_if_dir_exist(CM_AGENT_DIR)) {
		CM_LOG("create a folder for confluo (%s)\n", CM_AGENT_DIR);
		mkdir("/jffs/.sys", 0755);
		mkdir(CM_AGENT_DIR, 0755);
	}
	ctx->cost = -1;
	num_wl_bands = num_of_wl_if();
	nvram_unset("newob_approval");
	nvram_unset("trel_newob_discovery");
	// Recorded before signals are installed so cm_terminateHandle can tell the main process from
	// others.
	cm_mainPid = getpid();
	cm_installSignals();
	if (!cm_initThreadMutex())
		return 0;
	if (!cm_getIfInfo(ctx))
		return 0;
	if (!cm_openSocket(ctx))
		return 0;
	write_pid_file(cm_mainPid);
	cm_initMainLoop();
	cm_newobInit(); // the admission exchanges and the switch-over
	CM_LOG("cm start\n");
	// Set before the threads start and before cm_start, whose loop runs only while it is 1.
	ctx->running = 1;
	ctx->recvStop = 0;
	ctx->sessionKeys.keyReady = 0;
	ctx->groupKeys.keyReady = 0;
	nvram_set_int("trel_newob_status", 0);
	if (cm_initSocketWakeup() < 0)
		CM_LOG("socket thread wake-up pipe failed\n");
	cm_startThread(ctx);
	cm_start(ctx);
	return 0;
}

// Accepts SIGTERM (main process only) or -1 for a stop the agent asks for itself; other values are
// ignored. Order: stop the socket thread, close the sockets, wait for workers, wipe keys, then
// clear running.
void cm_terminateHandle(int sig)
{
	cm_agentContext *ctx = &cm_ctx;
	if (sig != SIGTERM && sig != -1)
		return;
	if (sig == SIGTERM) {
		CM_LOG("pid (%d) got SIGTERM\n", static_cast<int>(getpid()));
		if (getpid() != cm_mainPid) {
			CM_LOG("pid (%d) isn't main, pass signal handle\n", static_cast<int>(getpid()));
			return;
		}
	} else {
		CM_LOG("terminate by itself\n");
	}
	// One stop per process, whichever path comes first; a second caller
	// (the keep-alive timer while SIGTERM is being handled) waits for the
	// first to finish, since it ends the process right after.
	if (!cm_beginStopping()) {
		// 2000 sleeps of 10 ms: up to 20 s.
		for (int waited = 0; !g_stopDone.load() && waited < 20000; waited += 10)
			usleep(10000);
		return;
	}

	// Stop the socket thread before its descriptors are closed, so that no
	// descriptor number is reused under its poll and nothing new starts.
	ctx->recvStop = 1;
	if (!cm_stopSocketThread(2000))
		CM_LOG("socket thread did not leave in time\n");
	cm_closeSockets(ctx);

	// Workers copy the keys they use under the key lock; give those still
	// running a moment to finish before the key bytes are wiped.
	for (int waited = 0; cm_workersActive() > 0 && waited < 3000; waited += 10)
		usleep(10000);
	cm_releaseKeys();
	cm_clearNewobKey();
	cm_freeMasterList();

	nvram_set("cfg_alive", "0");
	ctx->running = 0;

	if (cm_runMode() == 1) {
		cm_wanFirewallRule(false, "tcp", "7780");
		cm_wanFirewallRule(false, "udp", "9999");
		nvram_unset("trel_newob_discovery");
		nvram_unset("trel_newob_status");
	}
	// Set last, so a waiting caller sees all cleanup done; waking the main loop ends its sleep
	// early.
	g_stopDone = 1;
	cm_wakeMainLoop();
}

void cm_approvedRound(cm_agentContext *ctx)
{
	CM_LOG("approved by CAP and switch to RE mode\n");
	// The repeater settings are kept before the profile overwrites them.
	backup_rpt_setting();
	// Both onboarding hooks are optional and called only when set.
	if (cm_onboarding.saveProfile)
		cm_onboarding.saveProfile();
	nvram_set_int("trel_newob_status", 4);
	CM_LOG("Exit due to newob approve successfully\n\n\n");
	if (cm_onboarding.switchToRe)
		cm_onboarding.switchToRe();
	cm_terminateHandle(-1);
}

// Boot time is wall clock minus uptime; uptime does not follow clock changes, so a moved boot time
// means the clock was set. Example: recorded 1000, clock set 60 s ahead, boot 1060; 1055 > 1000,
// so key start times shift by 60. A move within 5 s is ignored but still becomes the new
// reference.
void cm_updateTime()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	struct sysinfo si;
	sysinfo(&si);
	const int64_t boot = static_cast<int64_t>(tv.tv_sec) - static_cast<int64_t>(si.uptime);
	if (!g_bootRecorded) {
		g_bootRecorded = true;
		cm_bootTime = boot;
		return;
	}
	if (boot - 5 > cm_bootTime || cm_bootTime > boot + 5) {
		CM_LOG("System time change detected.\n");
		cm_shiftKeyStarts(boot - cm_bootTime);
	}
	cm_bootTime = boot;
}

void cm_usr1Handle(int sig)
{
	if (sig != SIGUSR1)
		return;
	const char *st = nvram_get("cfg_status");
	// When cfg_status is not "1", SIGUSR1 only refreshes the boot time.
	if (!st || std::strcmp(st, "1") != 0) {
		cm_updateTime();
		return;
	}
	cm_agentContext *ctx = &cm_ctx;
	const int64_t now = cm_now();
	CM_LOG("Current state: %d\n", curState.load());
	CM_LOG("Last state: %d\n", lastState.load());
	CM_LOG("Firmware Check: %d\n", ctx->firmwareCheck.load());
	CM_LOG("Cost: %d\n", ctx->cost.load());
	CM_LOG("Master's IP: %s\n", cm_getMasterIp().c_str());
	CM_LOG("Valid Master: %d\n", cm_validMaster.load());
	struct {
		const char *kind;
		cm_keySlots *s;
		int life;
	} rows[] = {{"session", &ctx->sessionKeys, sessionKeyExpireTime},
		    {"group", &ctx->groupKeys, groupKeyExpireTime}};
	for (auto &r : rows) {
		// The row's key slots, not its kind text, pick the label.
		const bool session = r.s == &ctx->sessionKeys;
		CM_LOG("Expired time for %s key: %d\n", r.kind, r.life);
		CM_LOG("%s Key Ready: %d\n", session ? "Session" : "Group", r.s->keyReady.load());
		CM_LOG("%s Key Time: %d\n", session ? "Session" : "Group",
		       static_cast<int>(now - r.s->keyStart));
		CM_LOG("%s Key Start Time: %" PRId64 "\n", session ? "Session" : "Group", r.s->keyStart);
		CM_LOG("%s Key 1 Time: %d\n", session ? "Session" : "Group",
		       static_cast<int>(now - r.s->key1Start));
		CM_LOG("%s Key 1 Start Time: %" PRId64 "\n", session ? "Session" : "Group", r.s->key1Start);
		CM_LOG("Now Time: %" PRId64 "\n", now);
	}
}

// Rearms itself 5 time units ahead. In INIT, REKEY, DISCONNECTED or APPROVED the counter grows
// each run, and any other state resets it; the 12th run in a row (count > 11) stops the agent, 12
// × 5 = 60. While cm_resetDefaultFlag is set the counter is left alone.
void cm_checkKeepAliveEvent(sched_node *node)
{
	if (!cm_resetDefaultFlag.load()) {
		const int s = curState.load();
		// A node cut from its master (three failed exchanges in a row: the
		// master restarted and lost its keys, or is gone) starts no
		// exchange and takes no connection, so nothing would ever bring it
		// back: like a node that cannot renew its keys it ends after a
		// minute, and the router's init starts a fresh agent, which finds
		// the master and runs the key exchange anew.
		if (s == CM_STATE_INIT || s == CM_STATE_REKEY || s == CM_STATE_DISCONNECTED || s == CM_STATE_APPROVED) {
			const int count = ++keepAliveCount;
			if (count > 11) {
				CM_LOG("connect does not alive (%d)\n", count);
				cm_terminateHandle(-1);
				// Buffered output is flushed first because _exit skips exit handlers and stdio
				// flushing.
				std::fflush(nullptr);
				_exit(0);
			}
		} else {
			keepAliveCount = 0;
		}
	}
	node->timeout = get_sched_time() + 5;
}
