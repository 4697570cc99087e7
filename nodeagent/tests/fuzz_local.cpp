// What the router's own daemons write to the agent's IPC socket, through
// the whole local road: the socket's listener and connection readers, the
// event queue and the runs its thread takes, the routing, the handlers of
// the service controller (rc), the Ethernet daemon (onboarding status and
// probe lists) and the wireless daemon's probe requests of new nodes, and
// the reports these send to the master: the status report with the changed
// settings that follow it, the changed settings of the service controller,
// the onboarding reports.
//
// Input: a flags byte, then lines. Flags: bits 0-1 cfg_obstatus (2: a new
// node may be onboarded, the probe requests are handled), bit 2 the master
// answers every message, bit 3 the daemons keep their connections open
// after writing (the reader ends at the whole JSON text), bit 4 each text
// is written in two pieces, bit 5 the node is in its PERCHECK state, bit 6
// the event queue holds only 4 events (connections wait in the backlog).
// A line "changed_cfg=<text>" is the node's pending settings file
// (/tmp/changed_cfg.json); every other line is one connection's text.
//
// Oracles: every message the master is sent is one whole JSON text within
// its bound (the master's side, fuzz_private_node.h); every connection is
// read and its event handled or dropped, none left queued.
//
// The target runs in a node of its own (fuzz_private_node.h): private /tmp
// and /run, a network namespace with only its loopback.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cm_agent.h"
#include "cm_context.h"
#include "cm_discovery.h"
#include "cm_ipc.h"
#include "cm_keys.h"
#include "cm_report.h"
#include "cm_workers.h"
#include "cm_conndiag.h"
#include "cm_ethevent.h"
#include "cm_roaming.h"
#include "fake_nvram.h"
#include "fuzz_private_node.h"
#include "nvram.h"

namespace {

// The library's members that only register handlers (IPC routes, relays,
// TCP handlers) are named here so that the linker takes them from the
// static library, as the agent's own link takes every member.
__attribute__((used)) const void *const g_registeredHandlers[] = {
	reinterpret_cast<const void *>(&cm_ethEventPacketProcess),
	reinterpret_cast<const void *>(&cm_rastPacketProcess),
	reinterpret_cast<const void *>(&cm_connDiagPacketProcess),
};

int g_listener = -1;
FuzzMaster *g_master;
void node_settings(int obstatus)
{
	fake_nvram_clear();
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	nvram_set("productid", "RT-TEST");
	nvram_set("re_mode", "1");
	nvram_set("sw_mode", "3");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("cfg_obstatus", std::to_string(obstatus).c_str());
}

void own_file(const char *path, const std::string &text)
{
	unlink(path);
	FILE *f = std::fopen(path, "w");
	if (!f)
		std::abort();
	std::fwrite(text.data(), 1, text.size(), f);
	std::fclose(f);
	chmod(path, 0600);
}

int connect_ipc()
{
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", CM_IPC_SOCKET_PATH);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

bool quiet()
{
	return cm_ipcQueued() == 0 && cm_workersActive() == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_node(argc, argv, "fuzz_local");
	pthread_attr_init(&cm_threadAttr);
	cm_setIpcReadTimeoutMs(100);
	unsigned char session[32];
	std::memset(session, 0x42, sizeof(session));
	cm_installSessionKey(session);
	// The IPC listener as the agent opens it.
	g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", CM_IPC_SOCKET_PATH);
	if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
	    listen(g_listener, 128) != 0)
		std::abort();
	cm_ctx.ipcSock = g_listener;
	g_master = new FuzzMaster;
	if (!g_master->ok())
		std::abort();
	g_master->start();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const uint8_t flags = data[0];
	node_settings(flags & 3);
	for (const char *p : {CM_CHANGED_CFG_FILE, "/tmp/console", "/tmp/syslog", "/tmp/wclientlist.json"})
		unlink(p);
	g_master->answer = (flags & 4) != 0;
	curState = (flags & 32) ? CM_STATE_PERCHECK : CM_STATE_INIT;
	cm_approvalResult = -1;
	cm_setMasterIp("127.0.0.1");
	cm_setIpcQueueMaxForTest((flags & 64) ? 4 : 0);

	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	std::vector<std::string> msgs;
	for (size_t at = 0; at < text.size() && msgs.size() < 48;) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		const std::string line = text.substr(at, end - at);
		if (line.compare(0, 12, "changed_cfg=") == 0)
			own_file(CM_CHANGED_CFG_FILE, line.substr(12));
		else
			msgs.push_back(line);
		at = end + 1;
	}

	// Every daemon connects and writes; the socket thread takes the
	// connections one by one as it may.
	std::vector<int> conns;
	for (const std::string &m : msgs) {
		const int fd = connect_ipc();
		if (fd < 0)
			break;
		conns.push_back(fd);
		const size_t half = (flags & 16) ? m.size() / 2 : m.size();
		if (send(fd, m.data(), half, MSG_NOSIGNAL) < 0 ||
		    send(fd, m.data() + half, m.size() - half, MSG_NOSIGNAL) < 0) {
		}
		if (!(flags & 8))
			shutdown(fd, SHUT_WR);
	}
	// Until every connection is taken and its event handled (10 s at most:
	// a reader gives up after its time limit, a report after its own).
	for (int rounds = 0; rounds < 20000; ++rounds) {
		struct pollfd p = {g_listener, POLLIN, 0};
		const bool waiting = poll(&p, 1, 0) == 1;
		if (waiting)
			cm_rcvIpcHandler(g_listener);
		else if (quiet())
			break;
		usleep(500);
	}
	for (int fd : conns)
		close(fd);
	fuzz_peers_checked({g_master});
	if (cm_ipcQueued() != 0) {
		std::fprintf(stderr, "fuzz: %zu local events left in the queue\n", cm_ipcQueued());
		__builtin_trap();
	}
	return 0;
}
