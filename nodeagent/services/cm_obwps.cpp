#include "cm_obwps.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <json-c/json.h>
#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>

#include "cm_agent.h"
#include "cm_dispatch.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

constexpr int kStepSeconds = 5;
constexpr int kWpsLimitSeconds = 150;

std::atomic<int> g_wpsStop{1};
std::atomic<int> g_wpsRunning{0};
std::atomic<int> g_vifIsUp{0};
std::atomic<int> g_vifDownTimeout{0};
// Orders the bring-up of a check that has no waiter of its own against a
// waiter's leaving (see cm_startOnboardingVif).
std::mutex g_vifLock;
std::atomic<int> g_vifWaiters{0};
// The longest time any waiter has waited so far, in seconds (tests).
std::atomic<int> g_vifLongestWait{0};
std::atomic<int> g_stepMs{kStepSeconds * 1000};

void step_sleep()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(g_stepMs.load()));
}

int vif_subunit()
{
	return nvram_get_int(nvram_get_int("re_mode") == 1 ? "obvif_re_subunit" : "obvif_cap_subunit");
}

std::string to_text(json_object *o)
{
	const char *t = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
	return t ? t : "";
}

std::atomic<cm_obReportSender> g_sender{nullptr};

int send_report(const std::string &text)
{
	if (text.empty())
		return 0;
	cm_obReportSender s = g_sender.load();
	return s ? s(REQ_ONBOARDING, text.c_str()) : cm_sendTcpPacket(REQ_ONBOARDING, text.c_str());
}

} // namespace

std::string cm_buildWpsReport(bool success, int failResult)
{
	JsonPtr root(json_object_new_object());
	JsonPtr node(json_object_new_object());
	if (!root || !node)
		return std::string();
	json_object_object_add(root.get(), "status",
			       json_object_new_int(success ? OB_REPORT_WPS_SUCCESS : OB_REPORT_WPS_FAIL));
	if (!success)
		json_object_object_add(root.get(), "fail_result", json_object_new_int(failResult));
	json_object_object_add(node.get(), "mac", json_object_new_string(nvram_get_or_empty("cfg_obnewre")));
	json_object_object_add(root.get(), get_re_hwaddr(), node.release());
	return to_text(root.get());
}

std::string cm_buildVifReport(bool up, const char *passphrase)
{
	JsonPtr root(json_object_new_object());
	if (!root)
		return std::string();
	json_object_object_add(root.get(), "status", json_object_new_int(OB_REPORT_VIF_UP));
	json_object_object_add(root.get(), "vif_status", json_object_new_int(up ? 1 : 0));
	json_object_object_add(root.get(), "ob_key", json_object_new_string(passphrase ? passphrase : ""));
	return to_text(root.get());
}

void cm_stopWps()
{
	int running = 0;
	g_wpsStop.compare_exchange_strong(running, 1);
}

bool cm_startWpsMonitor()
{
	int idle = 0;
	if (!g_wpsRunning.compare_exchange_strong(idle, 1)) {
		CM_LOG("a wps monitor runs already, no second one\n");
		return false;
	}
	// The monitor's first step, taken before its thread runs: a run that
	// ends while the thread is being started still counts.
	g_wpsStop = 0;
	nvram_set_int("cfg_obfailresult", 0);
	if (!cm_startDetached(cm_monitorWpsStatus, nullptr)) {
		g_wpsStop = 1;
		g_wpsRunning = 0;
		return false;
	}
	return true;
}

void *cm_monitorWpsStatus(void *)
{
	int failResult = 5;
	bool success = false;
	for (int elapsed = 0;; elapsed += kStepSeconds) {
		if (g_wpsStop.load()) {
			success = get_wps_proc_result(&failResult) == 1;
			break;
		}
		if (elapsed >= kWpsLimitSeconds)
			break;
		step_sleep();
	}
	CM_LOG("stop wps registrar\n");
	notify_rc("stop_wps_method_ob");
	if (send_report(cm_buildWpsReport(success, failResult)) != 1)
		CM_LOG("Fail to send TCP packet!\n");
	g_wpsRunning = 0;
	return nullptr;
}

void cm_computeVifDownTimeout(int rebootTime, int connTimeout, int trafficTimeout)
{
	if (rebootTime && connTimeout && trafficTimeout) {
		// The times come from the new node through the master: summed wide
		// and held to the int range, so huge ones never wrap to a short or
		// negative wait.
		const long long sum = static_cast<long long>(rebootTime) + connTimeout + trafficTimeout + 180;
		g_vifDownTimeout = static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
	} else {
		g_vifDownTimeout = 480;
	}
}

int cm_vifDownTimeout()
{
	return g_vifDownTimeout.load();
}

void cm_updateVifUpStatus(int state)
{
	g_vifIsUp = state;
	nvram_set_int("cfg_obvif_up", state);
}

int cm_vifIsUp()
{
	return g_vifIsUp.load();
}

int cm_obVifDownUp(int action)
{
	const int sub = vif_subunit();
	if (action == g_vifIsUp.load()) {
		CM_LOG("action (%d) is same as vifIsUp (%d), do nothing\n", action, g_vifIsUp.load());
		return 1;
	}
	if (action == 0) {
		CM_LOG("down ob vif\n");
		set_wlan_service_status(0, sub, 0);
		if (get_wlan_service_status(0, sub) != 0)
			return 0;
	} else if (action == 1) {
		CM_LOG("up ob vif\n");
		set_wlan_service_status(0, sub, 1);
		if (get_wlan_service_status(0, sub) < 1)
			return 0;
	} else {
		return 0;
	}
	cm_updateVifUpStatus(action);
	return 1;
}

namespace {

// The two halves of an onboarding-interface check. The bring-up runs with
// g_vifLock held; a waiter whose bring-up failed leaves there.
bool vif_bring_up_locked(bool waiter)
{
	const bool up = cm_obVifDownUp(1) == 1;
	if (up)
		nvram_set_int("wps_via_vif", 1);
	else if (waiter)
		--g_vifWaiters; // leaves with the interface down
	return up;
}

// Sends the status-8 report; when it cannot be sent, undoes the bring-up.
// True when the interface is up and reported, so that a waiter goes on to
// wait.
bool vif_report(bool up, bool waiter)
{
	// The passphrase goes to the master inside the encrypted report only;
	// it is never logged.
	const std::string keyName = "wl0." + std::to_string(vif_subunit()) + "_wpa_psk";
	std::string report = cm_buildVifReport(up, nvram_get_or_empty(keyName.c_str()));
	const bool sent = send_report(report) == 1;
	std::fill(report.begin(), report.end(), '\0');
	if (!sent) {
		CM_LOG("Fail to send TCP packet!\n");
		if (up) {
			std::lock_guard<std::mutex> g(g_vifLock);
			nvram_unset("wps_via_vif");
			cm_obVifDownUp(0);
			if (waiter)
				--g_vifWaiters;
		}
		return false;
	}
	return up;
}

} // namespace

bool cm_startOnboardingVif()
{
	// Each check waits on a thread of its own, up to CM_VIF_WAITERS_MAX of
	// them. A check beyond that is brought up and reported here without a
	// waiter: the running waiters started earlier, so the first of them to
	// reach the time-out takes the interface down no later than this check's
	// own waiter would have. Its bring-up happens under g_vifLock, and a
	// waiter leaves only under that lock with the interface down, so an
	// interface that is up always has a waiter.
	std::unique_lock<std::mutex> g(g_vifLock);
	if (g_vifWaiters.load() >= CM_VIF_WAITERS_MAX) {
		const bool up = vif_bring_up_locked(false);
		g.unlock();
		CM_LOG("%d onboarding vif waiters run already, the check is served without a waiter of its own\n",
		       CM_VIF_WAITERS_MAX);
		vif_report(up, false);
		return true;
	}
	++g_vifWaiters;
	g.unlock();
	if (!cm_startDetached(cm_upOnboardingVif, nullptr)) {
		g.lock();
		--g_vifWaiters;
		return false;
	}
	return true;
}

void *cm_upOnboardingVif(void *)
{
	// Started by cm_startOnboardingVif, which counted this waiter; every
	// path below gives the count back under g_vifLock.
	bool up;
	{
		std::lock_guard<std::mutex> g(g_vifLock);
		up = vif_bring_up_locked(true);
	}
	if (!vif_report(up, true))
		return nullptr;
	for (int elapsed = 0;; elapsed += kStepSeconds) {
		{
			std::lock_guard<std::mutex> g(g_vifLock);
			// The time-out is read again at each check: a later check can
			// lengthen or shorten the wait.
			const bool over = elapsed > g_vifDownTimeout.load();
			if (over || !g_vifIsUp.load()) {
				if (!over) {
					CM_LOG("vif is down, stop to wait\n");
				} else if (g_vifIsUp.load()) {
					// Names the wait that ran out: a later check that
					// shortened it shows here as a wait longer than its own.
					CM_LOG("vif down time-out %d s passed after %d s of waiting\n",
					       g_vifDownTimeout.load(), elapsed);
					cm_obVifDownUp(0);
				}
				--g_vifWaiters;
				return nullptr;
			}
			if (elapsed > g_vifLongestWait.load())
				g_vifLongestWait = elapsed;
		}
		step_sleep();
	}
}

void cm_setObReportSenderForTest(cm_obReportSender sender)
{
	g_sender = sender;
}

void cm_setObStepMsForTest(int ms)
{
	g_stepMs = ms > 0 ? ms : kStepSeconds * 1000;
}

int cm_wpsMonitorRunning()
{
	return g_wpsRunning.load();
}

int cm_vifWaitersRunning()
{
	return g_vifWaiters.load();
}

int cm_vifLongestWaitForTest()
{
	return g_vifLongestWait.load();
}

void cm_resetObWpsForTest()
{
	g_wpsStop = 1;
	g_vifIsUp = 0;
	g_vifDownTimeout = 0;
	g_vifLongestWait = 0;
}
