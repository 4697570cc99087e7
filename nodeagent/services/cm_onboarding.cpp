/*
 * Applies the master's onboarding events to this node. cm_processOnboardingEvent parses the JSON
 * into an ob_event and then, under g_ob.lock, dispatches by type. The handlers replace the beacon
 * and fronthaul elements, write the status files and cfg_obstatus, and start or stop the
 * smart-connect and obd_monitor daemons. When this node is the one named, they also start the WPS
 * monitor or the onboarding-interface check. cm_updateOnboardingVsie sends a type-only event down
 * the same path, and the getters return copies taken under the lock.
 */
#include "cm_onboarding.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <json-c/json.h>

#include "cm_files.h"
#include "cm_holders.h"
#include "cm_rc.h"
#include "cm_log.h"
#include "cm_obvsie.h"
#include "cm_obwps.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"
#include "trel.h"

namespace {

constexpr size_t kMacMax = 31;

// The node's onboarding state. One lock guards the held element texts, the
// two MACs, the time stamp (kept beside the element's builder) and the
// status files: an event replaces them as
// a whole, and readers get copies.
struct ob_state {
	std::mutex lock;
	std::string beaconVsie;
	std::string fhVsie;
	std::string reMac;
	std::string newReMac;
};
ob_state g_ob;

std::atomic<int (*)()> g_costRequest{nullptr};

// The service controller's local events that reach onboarding: the end of
// a WPS run, the element of the stored status again, and the new node the
// Ethernet daemon's reports name.
struct Registrar {
	// Runs during this file's static initialisation, so the controller's event table points to
	// these handlers from then on.
	Registrar()
	{
		cm_localEvents.stopWps = cm_stopWps;
		cm_localEvents.refreshOnboardingVsie = cm_refreshOnboardingVsie;
		cm_localEvents.newReMac = cm_copyNewReMac;
	}
} g_registrar;

// An onboarding event's members, read once.
struct ob_event {
	bool hasType = false;
	int type = 0;
	bool hasReMac = false;
	std::string reMac;
	bool hasNewReMac = false;
	std::string newReMac;
	// "new_re_mac" is there, usable or not: it makes an OB_AVAILABLE a
	// selection of a new node.
	bool namesNewReMac = false;
	bool hasTs = false;
	uint32_t ts = 0;
	// Stays 1 when ob_path is absent or not a number.
	int obPath = 1;
	bool hasGroup = false;
	std::string group;
	bool viaVif = false;
	bool hasTimes = false;
	int rebootTime = 0, connTimeout = 0, trafficTimeout = 0;
};

bool member(json_object *o, const char *name, json_object **v)
{
	return json_object_object_get_ex(o, name, v) && *v;
}

bool int_member(json_object *o, const char *name, int *out)
{
	json_object *v = nullptr;
	if (!member(o, name, &v))
		return false;
	// Text values pass as well and are converted by json_object_get_int.
	if (!json_object_is_type(v, json_type_int) && !json_object_is_type(v, json_type_string)) {
		CM_LOG("%s is not a number, ignored\n", name);
		return false;
	}
	*out = json_object_get_int(v);
	return true;
}

// A text member of at most max bytes; one that is longer or not a text is
// refused whole (logged), never cut.
bool text_member(json_object *o, const char *name, size_t max, std::string *out)
{
	json_object *v = nullptr;
	if (!member(o, name, &v))
		return false;
	if (!json_object_is_type(v, json_type_string)) {
		CM_LOG("%s is not a text, ignored\n", name);
		return false;
	}
	const int len = json_object_get_string_len(v);
	if (len < 0 || static_cast<size_t>(len) > max) {
		CM_LOG("%s of %d bytes is too long, ignored\n", name, len);
		return false;
	}
	out->assign(json_object_get_string(v), static_cast<size_t>(len));
	// A text with an embedded NUL byte is refused, since later users pass it on as a C string.
	if (out->find('\0') != std::string::npos) {
		out->clear();
		return false;
	}
	return true;
}

bool read_event(const char *text, ob_event *e)
{
	JsonPtr root(text ? json_tokener_parse(text) : nullptr);
	if (!root || !json_object_is_type(root.get(), json_type_object)) {
		CM_LOG("json_tokener_parse err!\n");
		return false;
	}
	json_object *o = root.get();
	e->hasType = int_member(o, "type", &e->type);
	// An event without a usable type is reported as parsed, and the caller then ignores it.
	if (!e->hasType)
		return true;
	e->hasReMac = text_member(o, "re_mac", kMacMax, &e->reMac);
	e->hasNewReMac = text_member(o, "new_re_mac", kMacMax, &e->newReMac);
	json_object *named = nullptr;
	e->namesNewReMac = member(o, "new_re_mac", &named);
	int ts = 0;
	e->hasTs = int_member(o, "ts", &ts);
	// A negative ts becomes a large unsigned value: -1 gives 0xFFFFFFFF.
	e->ts = static_cast<uint32_t>(ts);
	int path = 1;
	if (int_member(o, "ob_path", &path))
		e->obPath = path;
	e->hasGroup = text_member(o, "ob_group", 127, &e->group);
	json_object *v = nullptr;
	// Only the key's presence counts, whatever its value, even false or null.
	e->viaVif = json_object_object_get_ex(o, "ob_via_vif", &v);
	int r = 0, c = 0, t = 0;
	// All three times must be numbers. If any is missing, hasTimes stays false and the check falls
	// back to the 0, 0, 0 time-out.
	if (int_member(o, "reboot_time", &r) && int_member(o, "conn_timeout", &c) &&
	    int_member(o, "traffic_timeout", &t)) {
		e->hasTimes = true;
		e->rebootTime = r;
		e->connTimeout = c;
		e->trafficTimeout = t;
	}
	return true;
}

// Two MAC texts name the same MAC (letters in either case); an empty text
// names none.
bool same_mac(const std::string &a, const char *b)
{
	// An empty text on either side never matches, so a missing MAC never selects this node.
	return !a.empty() && b && *b && strcasecmp(a.c_str(), b) == 0;
}

bool process_runs(const char *name)
{
	return pids(name) == 1;
}

void record_status(int status, const std::string *elementText)
{
	// The element first: a reader that sees the new status finds its
	// element already there.
	if (elementText && !cm_writeFileAtomic(CM_OBVSIE_FILE, *elementText, 0644))
		CM_LOG("could not write %s\n", CM_OBVSIE_FILE);
	if (!cm_writeFileAtomic(CM_OBSTATUS_FILE, std::to_string(status), 0644))
		CM_LOG("could not write %s\n", CM_OBSTATUS_FILE);
	nvram_set_int("cfg_obstatus", status);
}

void save_fh_vsie(const std::string &text)
{
	if (!text.empty() && !cm_writeFileAtomic(CM_FHVSIE_FILE, text, 0644))
		CM_LOG("could not write %s\n", CM_FHVSIE_FILE);
}

// Held under g_ob.lock.
void replace_beacon(int status, const char *newNodeMac)
{
	// The old element is removed before the new one is built. A new text over CM_OB_VSIE_MAX
	// leaves the node with no element and records no status.
	if (!g_ob.beaconVsie.empty())
		del_beacon_vsie(g_ob.beaconVsie.c_str());
	g_ob.beaconVsie.clear();
	const std::string text = cm_geneateBeaconVsie(status, newNodeMac, 1);
	if (text.size() > CM_OB_VSIE_MAX) {
		CM_LOG("beacon element of %zu characters does not fit, none set\n", text.size());
		return;
	}
	g_ob.beaconVsie = text;
	add_beacon_vsie(text.c_str());
	record_status(status, &text);
}

void replace_fh_beacon(int status)
{
	// As with the beacon: an element that is too long leaves none, and no fronthaul file is
	// written.
	if (!g_ob.fhVsie.empty())
		del_beacon_vsie_FH(g_ob.fhVsie.c_str());
	g_ob.fhVsie.clear();
	const std::string text = cm_geneateBeaconVsie(status, nullptr, 0);
	if (text.size() > CM_OB_VSIE_MAX) {
		CM_LOG("fronthaul element of %zu characters does not fit, none set\n", text.size());
		return;
	}
	g_ob.fhVsie = text;
	add_beacon_vsie_FH(text.c_str());
	save_fh_vsie(text);
}

void take_timestamp(const ob_event &e)
{
	if (e.hasTs)
		cm_setOnboardingTimestamp(e.ts);
}

void on_off(const ob_event &e)
{
	take_timestamp(e);
	nvram_unset("cfg_obnewre");
	nvram_unset("wps_via_vif");
	if (e.viaVif)
		cm_obVifDownUp(0);
	CM_LOG("set beacon's vsie for OB_OFF\n");
	replace_beacon(OB_OFF, nullptr);
	CM_LOG("set FH beacon's vsie for OB_OFF\n");
	replace_fh_beacon(OB_OFF);
	wl_set_macfilter_mode(0);
	if (nvram_get_int("smart_connect_x") != 0) {
		// bsd is restarted only when it is not running and CM_BSDSTATUS_FILE, which on_locked
		// writes when it stops bsd, is present. The file is removed either way.
		if (!process_runs("bsd") && cm_isOwnFile(CM_BSDSTATUS_FILE)) {
			CM_LOG("restart the daemon of smart connect\n");
			notify_rc("start_bsd");
		}
		cm_removeOwnFile(CM_BSDSTATUS_FILE);
	}
	if (process_runs("obd_monitor"))
		killall("obd_monitor", SIGTERM);
}

void on_available(const ob_event &e)
{
	// A selection whose MAC was refused stays a selection, without a MAC.
	if (e.namesNewReMac) {
		if (e.obPath == 1) {
			CM_LOG("set beacon's vsie for OB_AVAILABLE selection (%s)\n", e.newReMac.c_str());
			replace_beacon(OB_AVAILABLE, e.hasNewReMac ? e.newReMac.c_str() : nullptr);
		} else if (e.hasNewReMac) {
			trel_set_peermac(e.newReMac.c_str());
		}
		return;
	}
	// A plain OB_AVAILABLE takes the onboarding interface down, takes the time stamp and starts
	// obd_monitor if it is not running.
	cm_obVifDownUp(0);
	take_timestamp(e);
	CM_LOG("set beacon's vsie for OB_AVAILABLE\n");
	replace_beacon(OB_AVAILABLE, nullptr);
	if (!process_runs("obd_monitor"))
		notify_rc("restart_obd_monitor");
}

void on_locked(const ob_event &e)
{
	take_timestamp(e);
	// An absent MAC clears the held one. A type-only OB_LOCKED refresh through
	// cm_updateOnboardingVsie therefore leaves both empty, same_mac fails and no WPS registrar is
	// started.
	g_ob.reMac = e.hasReMac ? e.reMac : std::string();
	g_ob.newReMac = e.hasNewReMac ? e.newReMac : std::string();
	if (e.obPath == 1) {
		CM_LOG("set beacon's vsie for OB_LOCKED\n");
		replace_beacon(OB_LOCKED, e.hasNewReMac ? e.newReMac.c_str() : nullptr);
		if (nvram_get_int("smart_connect_x") != 0 && process_runs("bsd")) {
			CM_LOG("stop the daemon of smart connect\n");
			cm_milestone("stop the daemon of smart connect\n");
			notify_rc("stop_bsd");
			if (!cm_writeFileAtomic(CM_BSDSTATUS_FILE, std::string(), 0644))
				CM_LOG("could not write %s\n", CM_BSDSTATUS_FILE);
		}
		wl_set_macfilter_mode(1);
		// Path 1 compares the event's MAC with the mesh MAC; other paths compare it with the LAN
		// MAC.
		if (same_mac(g_ob.reMac, get_re_hwaddr())) {
			CM_LOG("start wps registrar\n");
			cm_milestone("start wps registrar\n");
			notify_rc("start_wps_method_ob");
			if (e.hasNewReMac)
				nvram_set("cfg_obnewre", e.newReMac.c_str());
			if (!cm_startWpsMonitor()) {
				CM_LOG("could not create thread for monitor wps status\n");
				cm_milestone("could not create thread for monitor wps status\n");
			}
		} else {
			CM_LOG("don't need to start wps registrar\n");
			cm_milestone("don't need to start wps registrar\n");
		}
		killall("obd_monitor", SIGTERM);
		return;
	}
	// Other paths set no beacon element and write only cfg_obstatus, not the status files.
	if (e.hasGroup)
		trel_set_group(e.group.c_str());
	if (same_mac(g_ob.reMac, get_lan_hwaddr())) {
		CM_LOG("start to negotiate ob key\n");
		cm_milestone("start to negotiate ob key\n");
		if (e.hasNewReMac)
			nvram_set("cfg_obnewre", e.newReMac.c_str());
	} else {
		CM_LOG("don't need to negotiate ob key, stop obd_monitor\n");
		cm_milestone("don't need to negotiate ob key, stop obd_monitor\n");
		killall("obd_monitor", SIGTERM);
	}
	nvram_set_int("cfg_obstatus", OB_LOCKED);
}

void on_vif_check(const ob_event &e)
{
	// Only the node named by re_mac starts the check. The time-out is set before the thread
	// starts, so its first step already reads the new value.
	if (!e.hasReMac || !same_mac(e.reMac, get_re_hwaddr()))
		return;
	if (e.hasTimes)
		cm_computeVifDownTimeout(e.rebootTime, e.connTimeout, e.trafficTimeout);
	else
		cm_computeVifDownTimeout(0, 0, 0);
	if (!cm_startOnboardingVif())
		CM_LOG("could not create thread for up onboarding vif\n");
}

} // namespace

void cm_processOnboardingEvent(const char *text)
{
	ob_event e;
	// Text that cannot be parsed, or that has no type, changes nothing.
	if (!read_event(text, &e) || !e.hasType)
		return;
	// One event at a time: the element is deleted and added again as a
	// whole, never interleaved with another event's.
	std::lock_guard<std::mutex> g(g_ob.lock);
	switch (e.type) {
	case OB_OFF:
		on_off(e);
		break;
	case OB_AVAILABLE:
		on_available(e);
		break;
	case OB_LOCKED:
		on_locked(e);
		break;
	case OB_VIF_CHECK:
		on_vif_check(e);
		break;
	default:
		CM_LOG("unknown onboarding type\n");
		break;
	}
}

void cm_updateOnboardingVsie(int status)
{
	char text[32];
	// Produces {"type": N}; even the longest int fits in the 32 bytes.
	std::snprintf(text, sizeof(text), "{\"%s\": %d}", "type", status);
	cm_processOnboardingEvent(text);
}

void cm_refreshOnboardingVsie()
{
	cm_updateOnboardingVsie(nvram_get_int("cfg_obstatus"));
}

int cm_isObAvailable()
{
	return nvram_get_int("cfg_obstatus") == OB_AVAILABLE ? 1 : 0;
}

void cm_updateOnboardingStatus(int status, const char *elementText)
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	const std::string text = elementText ? elementText : "";
	// A null elementText records only the status and leaves the element file as it was.
	record_status(status, elementText ? &text : nullptr);
}

void cm_saveFhVsie(const char *text)
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	save_fh_vsie(text ? text : "");
}

std::string cm_getNewReMac()
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	return g_ob.newReMac;
}

void cm_copyNewReMac(char *buf, size_t len)
{
	if (!buf || len == 0)
		return;
	const std::string mac = cm_getNewReMac();
	// A buffer too small for the MAC and its NUL gets "" rather than a cut MAC: a 17-character MAC
	// needs len 18.
	if (mac.size() >= len) {
		buf[0] = '\0';
		return;
	}
	std::memcpy(buf, mac.c_str(), mac.size() + 1);
}

std::string cm_getOnboardingReMac()
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	return g_ob.reMac;
}

std::string cm_getBeaconVsie()
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	return g_ob.beaconVsie;
}

std::string cm_getFhVsie()
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	return g_ob.fhVsie;
}

void cm_setNetworkCostRequest(int (*request)())
{
	g_costRequest = request;
}

void cm_refreshCostAndOnboarding()
{
	// Without a registered cost request, only the element is rebuilt.
	if (int (*request)() = g_costRequest.load())
		request();
	cm_updateOnboardingVsie(nvram_get_int("cfg_obstatus"));
}

void cm_resetOnboardingForTest()
{
	std::lock_guard<std::mutex> g(g_ob.lock);
	g_ob.beaconVsie.clear();
	g_ob.fhVsie.clear();
	g_ob.reMac.clear();
	g_ob.newReMac.clear();
	// Also resets the time stamp shared with the element builder.
	cm_setOnboardingTimestamp(0);
}
