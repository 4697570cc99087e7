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
#include <new>

#include "cm_agent.h"
#include "cm_dispatch.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_onboarding.h"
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
std::atomic<unsigned> g_vifGeneration{0};
std::atomic<int> g_vifWaiters{0};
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

bool cm_startOnboardingVif()
{
	// One thread owns the interface and at most one newer one is taking it
	// over; checks beyond that only change the time-out.
	if (g_vifWaiters.load() >= 2) {
		CM_LOG("onboarding vif threads busy, check refused\n");
		return false;
	}
	auto *gen = new (std::nothrow) unsigned(++g_vifGeneration);
	if (!gen)
		return false;
	++g_vifWaiters;
	if (!cm_startDetached(cm_upOnboardingVif, gen)) {
		--g_vifWaiters;
		delete gen;
		return false;
	}
	return true;
}

void *cm_upOnboardingVif(void *arg)
{
	std::unique_ptr<unsigned> genPtr(static_cast<unsigned *>(arg));
	const unsigned gen = genPtr ? *genPtr : ++g_vifGeneration;
	if (!genPtr)
		++g_vifWaiters; // called directly, not through cm_startOnboardingVif
	struct Leave {
		~Leave() { --g_vifWaiters; }
	} leave;

	const int sub = vif_subunit();
	const bool up = cm_obVifDownUp(1) == 1;
	if (up)
		nvram_set_int("wps_via_vif", 1);
	// The passphrase goes to the master inside the encrypted report only;
	// it is never logged.
	const std::string keyName = "wl0." + std::to_string(sub) + "_wpa_psk";
	std::string report = cm_buildVifReport(up, nvram_get_or_empty(keyName.c_str()));
	const bool sent = send_report(report) == 1;
	std::fill(report.begin(), report.end(), '\0');
	if (!sent) {
		CM_LOG("Fail to send TCP packet!\n");
		if (up) {
			nvram_unset("wps_via_vif");
			cm_obVifDownUp(0);
		}
		return nullptr;
	}
	if (!up)
		return nullptr;
	for (int elapsed = 0;; elapsed += kStepSeconds) {
		if (g_vifGeneration.load() != gen) {
			CM_LOG("a newer onboarding vif check took the vif over\n");
			return nullptr;
		}
		if (elapsed > g_vifDownTimeout.load())
			break;
		if (!g_vifIsUp.load()) {
			CM_LOG("vif is down, stop to wait\n");
			break;
		}
		step_sleep();
	}
	if (g_vifIsUp.load() && g_vifGeneration.load() == gen)
		cm_obVifDownUp(0);
	return nullptr;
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

void cm_resetObWpsForTest()
{
	g_wpsStop = 1;
	g_vifIsUp = 0;
	g_vifDownTimeout = 0;
	++g_vifGeneration;
}
