#include "cm_discovery.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "cm_firewall.h"
#include "cm_log.h"
#include "cm_signals.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

std::atomic<int> cm_validMaster{0};
cm_onboardingOps cm_onboarding = {};

namespace {

std::mutex g_masterLock; // cm_masterIp is read by exchanges on other threads
std::string g_masterIp;
std::string g_masterList;

int g_obReqMaxFailCount = 3;
int g_obPauseSec = 5;
int g_obReqFailCount = 0;
int g_obReqRound = 0;
bool g_noOnboardingLogged = false;

bool flag_nonzero(const std::string &f)
{
	if (f.empty())
		return false;
	char *end = nullptr;
	long v = std::strtol(f.c_str(), &end, 10);
	return v != 0;
}

} // namespace

std::string cm_getMasterIp()
{
	std::lock_guard<std::mutex> g(g_masterLock);
	return g_masterIp;
}

void cm_setMasterIp(const std::string &ip)
{
	std::lock_guard<std::mutex> g(g_masterLock);
	g_masterIp = ip.substr(0, 31);
}

void cm_freeMasterList()
{
	std::lock_guard<std::mutex> g(g_masterLock);
	g_masterList.clear();
}

std::string cm_getMasterList()
{
	std::lock_guard<std::mutex> g(g_masterLock);
	return g_masterList;
}

bool cm_pickMaster(const std::string &list, const std::string &ownMac, cm_masterEntry *out)
{
	for (const std::string &piece : split_on(list, '<')) {
		if (piece.empty())
			continue;
		std::vector<std::string> f = split_on(piece, '>');
		if (f.size() != 4)
			continue;
		// An entry with an empty field (or an address that is no IPv4
		// address) would be chosen and then fail every exchange for ever;
		// it is passed over so that the next master is found.
		struct in_addr addr;
		if (f[0].empty() || f[1].empty() || f[2].empty() || f[3].empty() ||
		    inet_pton(AF_INET, f[1].c_str(), &addr) != 1)
			continue;
		if (!flag_nonzero(f[3]) || f[2] == ownMac)
			continue;
		*out = {f[0], f[1], f[2]};
		return true;
	}
	return false;
}

int cm_detectMaster()
{
	const bool router = cm_runMode() == 1;
	if (router) {
		cm_wanFirewallRule(true, "udp", "9999");
		nvram_set("trel_newob_discovery", "1");
	}
	nvram_unset("cfg_device_list");
	char *argv[] = {const_cast<char *>("vozuzovedavavero"), nullptr};
	// A discovery command that never ends must not hold the main loop
	// (and with it the stop) for ever.
	_eval(argv, nullptr, CM_DISCOVERY_TIMEOUT, nullptr);
	for (int tests = 0; tests < 5 && !nvram_get("cfg_device_list") && !cm_stopPending(); ++tests) {
		CM_LOG("waiting for the device list (%d)\n", tests + 1);
		cm_loopSleepMs(2000);
	}
	cm_freeMasterList();
	if (router) {
		cm_wanFirewallRule(false, "udp", "9999");
		nvram_unset("trel_newob_discovery");
	}
	// A stop that came while the discovery ran ends it here: a list taken
	// now would choose a master and start the exchanges with it (and a
	// firewall restart) after the stop.
	if (cm_stopPending())
		return 0;
	const std::string list = nvram_get_or_empty("cfg_device_list");
	if (list.empty()) {
		CM_LOG("no master list\n");
		cm_milestone("no master list\n");
		return 0;
	}
	{
		std::lock_guard<std::mutex> g(g_masterLock);
		g_masterList = list;
	}
	CM_LOG("master list (%s), master list len (%d)\n", list.c_str(), static_cast<int>(list.size()));
	cm_milestone("master list (%s), master list len (%d)\n", list.c_str(), static_cast<int>(list.size()));
	const char *own = get_lan_hwaddr();
	cm_masterEntry m;
	if (!cm_pickMaster(list, own ? own : "", &m)) {
		CM_LOG("no master be selected\n");
		cm_milestone("no master be selected\n");
		return 0;
	}
	cm_setMasterIp(m.ip);
	nvram_set("trel_cap_mac", m.mac.c_str());
	nvram_set("trel_cap_modelname", m.model.c_str());
	const std::string ip = cm_getMasterIp();
	CM_LOG("got master (%s)\n", ip.c_str());
	cm_milestone("got master (%s)\n", ip.c_str());
	return 1;
}

void cm_initMainLoop()
{
	g_obReqMaxFailCount = nvram_get_int("newob_req_max_fail_count");
	if (g_obReqMaxFailCount == 0)
		g_obReqMaxFailCount = 3;
	g_obPauseSec = nvram_get_int("cfg_report_newob");
	if (g_obPauseSec < 1)
		g_obPauseSec = 5;
}

int cm_initRound(cm_agentContext *ctx, int *findMaster)
{
	if (*findMaster == 1) {
		if (cm_detectMaster() == 0)
			return 0;
		if (cm_runMode() == 1) {
			nvram_set_int("trel_newob_status", 1);
			CM_LOG("restart_firewall\n");
			notify_rc("restart_firewall");
		}
	}
	if (!cm_onboarding.negotiateSessionKey || !cm_onboarding.requestIdentification) {
		if (!g_noOnboardingLogged) {
			CM_LOG("new-node exchange not available, waiting\n");
			g_noOnboardingLogged = true;
		}
		*findMaster = 0;
		return 0;
	}
	if (ctx->sessionKeys.keyReady.load() == 0) {
		cm_onboarding.negotiateSessionKey(ctx);
		if (ctx->sessionKeys.keyReady.load() == 0) {
			*findMaster = 0;
			return 0;
		}
	}
	if (cm_approvalResult.load() == 1) {
		curState = CM_STATE_APPROVED;
		*findMaster = 0;
		return 0;
	}
	bool send = false;
	if (gACK_INFO.load() == 0 || g_obReqRound == 0) {
		send = true;
	} else if (g_obReqRound >= 6) {
		// More than six rounds may have gone by before ACK_INFO came: the
		// cycle starts afresh instead of never asking again.
		g_obReqRound = 0;
		send = true;
	}
	if (!send) {
		*findMaster = 0;
	} else {
		if (cm_onboarding.requestIdentification() != 1)
			++g_obReqFailCount;
		CM_LOG("obReqFailCount (%d)\n", g_obReqFailCount);
		if (g_obReqFailCount >= g_obReqMaxFailCount) {
			CM_LOG("obReqFailCount >= obReqMaxFailCount\n");
			CM_LOG("reset fail count and scan master again\n");
			curState = CM_STATE_INIT;
			g_obReqFailCount = 0;
			ctx->sessionKeys.keyReady = 0;
			cm_approvalResult = -1;
			gACK_INFO = 0;
			if (cm_runMode() == 1)
				nvram_set_int("trel_newob_status", 0);
			*findMaster = 1;
		} else {
			*findMaster = 0;
		}
	}
	++g_obReqRound;
	return g_obPauseSec * 1000;
}
