#include "cm_cfgapply.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm_agent.h"
#include "cm_cfgapply_int.h"
#include "cm_cfgcheck.h"
#include "cm_cfgfile.h"
#include "cm_cfgtables.h"
#include "cm_dwb.h"
#include "cm_dwbfilter.h"
#include "cm_files.h"
#include "cm_location.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Set (under the apply lock) when an apply set values it could not keep:
// they stay live, so the same configuration coming again looks unchanged.
// The next apply then restarts the services of every section it carries,
// changed or not.
bool g_valuesNotKept = false;

// The last master channel that reached the chanspec step; kept between calls.
std::mutex g_channelLock;
std::string g_channelVal;

bool holds(const std::string &s, const char *part)
{
	return s.find(part) != std::string::npos;
}

bool begins(const std::string &s, const char *part)
{
	return s.compare(0, std::strlen(part), part) == 0;
}

std::string cut(const std::string &s, size_t n)
{
	return s.size() > n ? s.substr(0, n) : s;
}

int to_int(const std::string &s)
{
	return std::atoi(s.c_str());
}

// The integer of a top-level member; false when absent.
bool member_int(json_object *o, const char *name, int *out)
{
	json_object *v = nullptr;
	if (!o || !json_object_object_get_ex(o, name, &v))
		return false;
	*out = json_object_get_int(v);
	return true;
}

bool has_member(json_object *o, const char *name)
{
	return o && json_object_object_get_ex(o, name, nullptr);
}

const char *member_text(json_object *o, const char *name)
{
	json_object *v = nullptr;
	if (!o || !json_object_object_get_ex(o, name, &v) || !v)
		return nullptr;
	return json_object_get_string(v);
}

// wl<u>_<suffix>: the unit and the suffix; false for another form.
bool split_unit_key(const std::string &key, int *unit, std::string *suffix)
{
	if (!begins(key, "wl") || key.size() < 4 || !std::isdigit(static_cast<unsigned char>(key[2])))
		return false;
	size_t i = 2;
	int u = 0;
	while (i < key.size() && std::isdigit(static_cast<unsigned char>(key[i])) && i < 5)
		u = u * 10 + (key[i++] - '0');
	if (i >= key.size() || key[i] != '_')
		return false;
	*unit = u;
	*suffix = key.substr(i + 1);
	return true;
}

// The first word of wl<i>_vifs, at most 31 characters; "" when none.
std::string first_vif(int unit)
{
	std::istringstream in(cm_setting("wl" + std::to_string(unit) + "_vifs"));
	std::string w;
	in >> w;
	return cut(w, 31);
}

bool smart_connect_lists(cm_applyState &st, const std::string &value)
{
	CM_APPLY_LOG("** Process SMART_CONNECT Start!! **\n");
	const int v = to_int(value);
	const int n = num_of_wl_if();
	std::string list1, list2;
	for (int i = 0; i < n; ++i) {
		const std::string w = first_vif(i);
		if (w.empty())
			continue;
		if (!(v == 3 && i > 1) && list1.size() + w.size() + 1 <= 64)
			list1 += w + " ";
		if (n == 3 && i > 0 && list2.size() + w.size() + 1 <= 64)
			list2 += w + " ";
	}
	char buf[65];
	std::snprintf(buf, sizeof(buf), "%s", list1.c_str());
	remove_dwb_ifname_from_list(st.cfgRoot, buf, sizeof(buf));
	list1 = buf;
	const std::string bsd = cm_setting("bsd_ifnames");
	if (!bsd.empty() && !list1.empty()) {
		if (list1.back() == ' ')
			list1.pop_back();
		if (list1 != bsd) {
			cm_applySet("bsd_ifnames", list1.c_str());
			CM_APPLY_LOG("nvram set bsd_ifnames=%s\n", list1.c_str());
			st.setAll();
		}
	}
	const std::string bsdx = cm_setting("bsd_ifnames_x");
	if (!bsdx.empty() && !list2.empty()) {
		list2.pop_back();
		if (!begins(bsdx, list2.c_str())) {
			cm_applySet("bsd_ifnames_x", list2.c_str());
			CM_APPLY_LOG("nvram set bsd_ifnames_x=%s\n", list2.c_str());
			st.setAll();
		}
	}
	return true;
}

// The smart-connect rules; false when the key is dropped. The key may be
// renamed (a master key for a third band folded onto the node's second).
bool smart_connect_rule(cm_applyState &st, std::string &key, const std::string &value)
{
	CM_APPLY_LOG("** Process SMART_CONNECT_RULE Start!! **\n");
	int sc = 0, bandnum = 0;
	const int n = num_of_wl_if();
	if (!member_int(st.cfgRoot, "cfg_smart_connect", &sc) ||
	    !member_int(st.cfgRoot, "cfg_bandnum", &bandnum) || sc == 0 ||
	    (bandnum != 2 && bandnum != 3) || (n != 2 && n != 3))
		return false;
	if (bandnum == n) {
		if (holds(key, "bsd_if_select_policy_idx") || holds(key, "bsd_if_select_policy_x_idx")) {
			int len = 0;
			char *list = wl_ifindex_to_bsd_ifnames(value.c_str(), &len);
			if (!list) {
				CM_APPLY_LOG("call wl_ifindex_to_bsd_ifnames(%s) : return null\n", value.c_str());
				return false;
			}
			std::string names(list);
			std::free(list);
			if (names.empty()) {
				CM_APPLY_LOG("if_select_policy is empty !!\n");
				return false;
			}
			const std::string target = key.substr(0, key.size() - 4);
			const std::string cur = cm_setting(target);
			if (!cur.empty() && cur != names) {
				cm_applySet(target.c_str(), names.c_str());
				CM_APPLY_LOG("nvram_set(%s:%s)\n", target.c_str(), names.c_str());
				st.setAll();
			}
		}
	} else {
		if (holds(key, "bsd_if_select_policy"))
			return false;
		if (bandnum == 3 && n == 2 && sc == 2 &&
		    (holds(key, "bsd_steering_policy_x") || holds(key, "bsd_sta_select_policy_x") ||
		     holds(key, "bsd_if_qualify_policy_x") || holds(key, "bsd_bounce_detect_x"))) {
			if (!holds(key, "wl1_") && !holds(key, "bsd_bounce_detect_x"))
				return false;
			key = key.substr(0, key.size() - 2);
			const std::string cur = cm_setting(key);
			if (!cur.empty() && cur != value) {
				cm_applySet(key.c_str(), value.c_str());
				st.setAll();
			}
		} else if (bandnum == 2 && n == 3) {
			static const char *const dropped[] = {
				"wl1_bsd_steering_policy_x", "wl2_bsd_steering_policy_x", "wl2_bsd_steering_policy",
				"wl1_bsd_sta_select_policy_x", "wl2_bsd_sta_select_policy_x",
				"wl2_bsd_sta_select_policy", "wl1_bsd_if_qualify_policy_x",
				"wl2_bsd_if_qualify_policy_x", "wl2_bsd_if_qualify_policy", "bsd_bounce_detect_x"};
			for (const char *d : dropped)
				if (holds(key, d))
					return false;
		}
	}
	CM_APPLY_LOG("** Process SMART_CONNECT_RULE End !! **\n");
	return true;
}

// Keys this node does not take from the master; true when dropped.
bool cm_checkParameterSync(const std::string &key)
{
	if (key == "trel_eap_bhmode" && cm_setting("eth_ifnames").empty()) {
		cm_log("cm_checkParameterSync", __LINE__, "No uplink port. don't sync %s\n", key.c_str());
		return true;
	}
	int unit = 0;
	std::string suffix;
	if (split_unit_key(key, &unit, &suffix) && suffix == "frameburst") {
		cm_log("cm_checkParameterSync", __LINE__, "don't sync %s\n", key.c_str());
		return true;
	}
	return false;
}

void cm_processSpecialParam(cm_applyState &st, const std::string &key, const std::string &value)
{
	std::lock_guard<std::mutex> g(g_channelLock);
	bool keyChanged = false;
	if (holds(key, "channel"))
		g_channelVal = cut(value, 7);
	int unit = 0, subunit = 0;
	if (get_ifname_unit(key.c_str(), &unit, &subunit) >= 0)
		return;
	std::string suffix;
	if (!split_unit_key(key, &unit, &suffix) || suffix != "nctrlsb")
		return;
	if (g_channelVal.empty()) {
		cm_log("cm_processSpecialParam", __LINE__, "channelVal is not value\n");
		return;
	}
	const std::string bwKey = "wl" + std::to_string(unit) + "_bw";
	if (!cm_hasSetting(bwKey))
		return;
	int bw = to_int(cm_setting(bwKey));
	const std::string sideband = cut(value, 7);
	if (bw == 0 || bw == 1) {
		bw = bw == 0 ? 1 : 0;
		cm_applySetInt(bwKey.c_str(), bw);
		keyChanged = true;
	}
	const std::string lu = sideband == "lower" ? "l" : "u";
	std::string spec;
	if (bw == 1)
		spec = g_channelVal;
	else if (bw == 2)
		spec = g_channelVal + lu;
	else if (bw == 0 || bw == 3) {
		if (unit == 0)
			spec = g_channelVal + lu;
		else if (unit == 1)
			spec = g_channelVal + "/80";
	}
	spec = cut(spec, 7);
	const std::string specKey = "wl" + std::to_string(unit) + "_chanspec";
	if (!spec.empty() && spec != cm_setting(specKey)) {
		cm_applySet(specKey.c_str(), spec.c_str());
		cm_log("cm_processSpecialParam", __LINE__, "channel(%s), nctrlsb(%s), bw(%d) -> %s(%s)\n",
		       g_channelVal.c_str(), sideband.c_str(), bw, specKey.c_str(), spec.c_str());
		keyChanged = true;
	}
	if (keyChanged)
		st.cfgChanged = st.changed = true;
}

// The general rules for one key of a section.
void apply_general_key(cm_applyState &st, std::string key, const char *rawValue)
{
	const bool policy = holds(key, "bsd_steering_policy") || holds(key, "bsd_sta_select_policy") ||
			    holds(key, "bsd_if_select_policy") || holds(key, "bsd_if_qualify_policy") ||
			    holds(key, "bsd_bounce_detect");
	if (!rawValue) {
		if (policy)
			CM_APPLY_LOG("call json_object_get_string() : return null\n");
		return;
	}
	const std::string value(rawValue);
	if (holds(key, "smart_connect_x") && to_int(value) > 0)
		smart_connect_lists(st, value);
	if (policy && !smart_connect_rule(st, key, value))
		return;
	if (holds(key, "wps_enable") && nvram_get_int("wps_enable_x") != to_int(value)) {
		cm_applySetInt("wps_enable_x", to_int(value));
		st.setAll();
	}
	if (begins(key, "wl") && holds(key, "_expire"))
		cm_applySet(cut(key + "_tmp", 30).c_str(), value.c_str());
	if (cm_checkParameterSync(key))
		return;
	const char *k = key.c_str();
	if (key == "wl0_bw") {
		const std::string cur = nvram_get_decoded(k);
		if (value != cur) {
			CM_APPLY_LOG("change the value of %s (%s->%s)\n", k, cm_loggableValue(k, cur.c_str()),
				     cm_loggableValue(k, value.c_str()));
			cm_applySetEncoded(k, value.c_str());
			st.cfgChanged = st.changed = true;
		}
		return;
	}
	const bool known = cm_hasSetting(key) || key == "apps_sq" || key == "smart_connect_x";
	if (known) {
		const std::string cur = nvram_get_decoded(k);
		if (value != cur) {
			if (st.meshMapping &&
			    (holds(key, "chanspec") || (holds(key, "bw") && !holds(key, "bw_160")))) {
				CM_APPLY_LOG("pass %s sync when re mode.\n", k);
				return;
			}
			if (key == "smart_connect_x")
				st.wlChanged = true;
			st.cfgChanged = true;
			CM_APPLY_LOG("change the value of %s (%s->%s)\n", k, cm_loggableValue(k, cur.c_str()),
				     cm_loggableValue(k, value.c_str()));
			cm_applySetEncoded(k, value.c_str());
			if (begins(key, "wl") && holds(key, "sched") && !holds(key, "sched_v2"))
				reset_sched_v2_converted(k);
			st.changed = true;
			return;
		}
	}
	if (begins(key, "wl") && !st.meshMapping && (holds(key, "channel") || holds(key, "nctrlsb")))
		cm_processSpecialParam(st, key, value);
}

// Services of a changed section.
void section_services(cm_applyState &st, json_object *section)
{
	if (!st.changed)
		return;
	const char *s = member_text(section, "action_script");
	if (!s || !json_object_is_type(json_object_object_get(section, "action_script"), json_type_string))
		return;
	const std::string script(s);
	if (nvram_get_int("cfg_first_sync") != 0 &&
	    (script == "restart_sendfeedback" || script == "restart_dblog")) {
		cm_log("cm_skipServiceAtFirstSync", __LINE__, "skip service (%s) at first sync\n", s);
		return;
	}
	if (holds(st.actionScript, s))
		return;
	const std::string plain = cm_plainActionList(script);
	if (!plain.empty() && !cm_appendActions(st.actionScript, plain))
		CM_APPLY_LOG("no room for (%s) in the service list\n", plain.c_str());
}

void walk_sections(cm_applyState &st)
{
	st.wlChanged = false;
	for (const feature_section *row = feature_section_table; row->featureId != 0; ++row) {
		json_object *section = nullptr;
		if (!json_object_object_get_ex(st.cfgRoot, row->name, &section) ||
		    !json_object_is_type(section, json_type_object))
			continue;
		st.changed = false;
		st.section = section;
		json_object_object_foreach(section, key, val) {
			if (std::strcmp(key, "action_script") == 0)
				continue;
			const char *text = val ? json_object_get_string(val) : nullptr;
			if (st.wlMapping && row->featureId == FEATURE_WIRELESS && begins(key, "wl") && text &&
			    cm_mapWirelessParam(st, key, text))
				continue;
			apply_general_key(st, key, text);
		}
		if (g_valuesNotKept)
			st.changed = true;
		section_services(st, section);
		st.section = nullptr;
	}
}

// Without "restart_trel_bhctrl" and "trigger_opt" when "restart_wireless"
// restarts everything they would.
void remove_extra_actions(std::string &script)
{
	if (!holds(script, "restart_wireless"))
		return;
	std::string out;
	std::istringstream in(script);
	std::string name;
	while (std::getline(in, name, ';')) {
		if (name == "restart_trel_bhctrl" || name == "trigger_opt")
			continue;
		if (!out.empty())
			out += ';';
		out += name;
	}
	cm_log("remove_extra_actions", __LINE__, "Reset actionScript(%s) to (%s)\n", script.c_str(),
	       out.c_str());
	script = out;
}

// Adds a service to the list unless it holds it already.
void add_service(cm_applyState &st, const char *name)
{
	if (holds(st.actionScript, name))
		return;
	if (!cm_appendActions(st.actionScript, name))
		CM_APPLY_LOG("no room for (%s) in the service list\n", name);
}

// The master's dedicated backhaul.
void apply_backhaul(cm_applyState &st)
{
	if (!Do_Setting_WiFi_Backhual_Parameter(st.cfgRoot))
		return;
	int dwbChange = 0;
	Set_transDedicated_Wifi_Backhaul_Parameter(st.cfgRoot, &dwbChange);
	if (dwbChange <= 0)
		return;
	st.cfgChanged = true;
	if (dwbChange & 2) {
		CM_APPLY_LOG("DWB: dwb_change = %d, add restart_wireless to actionScript.\n", dwbChange);
		add_service(st, "restart_wireless");
	} else {
		CM_APPLY_LOG("DWB: dwb_change = %d, add trigger_opt to actionScript.\n", dwbChange);
		if (!holds(st.actionScript, "restart_wireless"))
			add_service(st, "trigger_opt");
	}
}

// The master's location code, on a router that keeps a list of them.
void apply_location_code(cm_applyState &st)
{
	if (nvram_contains_word("rc_support", "loclist") != 1)
		return;
	int locationChange = 0;
	cm_Set_location_code(st.cfgRoot, &locationChange);
	CM_APPLY_LOG("Location Code: location_change = %d.\n\n", locationChange);
	if (locationChange > 0)
		st.cfgChanged = true;
	if (locationChange == 2)
		add_service(st, "reboot");
}

std::mutex g_applyLock;

// Services an earlier apply owes (under g_applyLock): those of settings it
// set but could not keep (the values stay live, so when the same
// configuration comes again nothing looks changed), and those a first step
// wrote into the configuration file for the second step, which a newer
// configuration saved meanwhile may have replaced. Run by the next apply
// that acts and restarts services; an extra restart costs little, a lost
// one leaves a service on its old settings.
//
// They, and whether values were left unkept, are written to CM_OWED_FILE
// whenever they change, so that an agent started again (the live settings
// stay) still owes them; the first apply of a process reads the file.
std::string g_owedServices;
bool g_owedLoaded = false;
// What CM_OWED_FILE holds as far as this process knows ("" for nothing).
std::string g_owedSaved;

// The file holds one service list of at most CM_ACTION_SCRIPT_MAX
// characters and a flag.
constexpr size_t kMaxOwedFile = 1024;

// Counts the writes the settings store refused during the apply running on
// this thread; -1 while none runs.
thread_local int t_refusedWrites = -1;

// Counts the refused writes of one apply, from its start to its end.
struct RefusedWrites {
	RefusedWrites() { t_refusedWrites = 0; }
	~RefusedWrites() { t_refusedWrites = -1; }
	int count() const { return t_refusedWrites; }
};

int noted_write(const char *key, int result)
{
	if (result != 0) {
		CM_APPLY_LOG("Failed to set %s\n", key ? key : "");
		if (t_refusedWrites >= 0)
			++t_refusedWrites;
	}
	return result;
}

std::string owed_text()
{
	if (g_owedServices.empty() && !g_valuesNotKept)
		return "";
	std::unique_ptr<json_object, int (*)(json_object *)> o(json_object_new_object(), json_object_put);
	if (!o)
		return "";
	json_object_object_add(o.get(), "action_script", json_object_new_string(g_owedServices.c_str()));
	json_object_object_add(o.get(), "values_not_kept", json_object_new_boolean(g_valuesNotKept));
	const char *t = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
	return t ? t : "";
}

// Takes in what an earlier run of the agent left owed (once a process).
void load_owed()
{
	if (g_owedLoaded)
		return;
	g_owedLoaded = true;
	std::string text;
	// Only the agent's own file counts (a file another user put at the name
	// owes nothing); the names in it are taken as plain names only.
	if (!cm_readOwnFile(CM_OWED_FILE, kMaxOwedFile, &text))
		return;
	std::unique_ptr<json_object, int (*)(json_object *)> o(json_tokener_parse(text.c_str()), json_object_put);
	if (!o || !json_object_is_type(o.get(), json_type_object))
		return;
	g_owedSaved = text;
	const char *script = member_text(o.get(), "action_script");
	const std::string plain = cm_plainActionList(script ? script : "");
	std::istringstream in(plain);
	std::string name;
	while (std::getline(in, name, ';'))
		if (!name.empty() && !holds(g_owedServices, name.c_str()))
			cm_appendActions(g_owedServices, name);
	json_object *v = nullptr;
	if (json_object_object_get_ex(o.get(), "values_not_kept", &v) && json_object_get_boolean(v))
		g_valuesNotKept = true;
	if (!g_owedServices.empty() || g_valuesNotKept)
		CM_APPLY_LOG("owed from before: (%s)%s\n", g_owedServices.c_str(),
			     g_valuesNotKept ? ", values not kept" : "");
}

// Writes what is owed now (or removes the file when nothing is).
void save_owed()
{
	const std::string text = owed_text();
	if (text == g_owedSaved)
		return;
	if (text.empty()) {
		if (cm_removeOwnFile(CM_OWED_FILE))
			g_owedSaved.clear();
		return;
	}
	// Kept in memory as well: a write that fails costs only the memory of
	// them across a restart.
	if (cm_writeFileAtomic(CM_OWED_FILE, text, 0600))
		g_owedSaved = text;
	else
		CM_APPLY_LOG("Failed to write %s\n", CM_OWED_FILE);
}

bool apply_locked(int action);

} // namespace

int cm_applySet(const char *key, const char *value)
{
	return noted_write(key, nvram_set(key, value));
}

int cm_applySetInt(const char *key, int value)
{
	return noted_write(key, nvram_set_int(key, value));
}

int cm_applySetEncoded(const char *key, const char *value)
{
	return noted_write(key, nvram_set_encoded(key, value));
}

int cm_applyUnset(const char *key)
{
	return noted_write(key, nvram_unset(key));
}

std::string cm_setting(const std::string &key)
{
	return nvram_get_or_empty(key.c_str());
}

bool cm_hasSetting(const std::string &key)
{
	return nvram_get(key.c_str()) != nullptr;
}

bool cm_isPlainActionName(const std::string &name)
{
	if (name.empty() || name.size() > CM_ACTION_SCRIPT_MAX)
		return false;
	for (char c : name)
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
			return false;
	return true;
}

std::string cm_plainActionList(const std::string &list, size_t max)
{
	std::string out;
	std::istringstream in(list);
	std::string name;
	while (std::getline(in, name, ';')) {
		if (name.empty())
			continue;
		if (!cm_isPlainActionName(name)) {
			CM_APPLY_LOG("skip service that is not a plain name\n");
			continue;
		}
		const size_t need = out.size() + (out.empty() ? 0 : 1) + name.size();
		if (need > max)
			break;
		if (!out.empty())
			out += ';';
		out += name;
	}
	return out;
}

bool cm_appendActions(std::string &script, const std::string &names)
{
	bool all = true;
	std::istringstream in(names);
	std::string name;
	while (std::getline(in, name, ';')) {
		if (name.empty())
			continue;
		const size_t need = script.size() + (script.empty() ? 0 : 1) + name.size();
		if (need > CM_ACTION_SCRIPT_MAX) {
			all = false;
			continue;
		}
		if (!script.empty())
			script += ';';
		script += name;
	}
	return all;
}

void cm_restartApplyForTest()
{
	std::lock_guard<std::mutex> applyGuard(g_applyLock);
	g_owedServices.clear();
	g_valuesNotKept = false;
	g_owedSaved.clear();
	g_owedLoaded = false;
}

void cm_forgetOwedServicesForTest()
{
	cm_removeOwnFile(CM_OWED_FILE);
	cm_restartApplyForTest();
}

void cm_resetChannelValForTest()
{
	std::lock_guard<std::mutex> g(g_channelLock);
	g_channelVal.clear();
}

void reset_sched_v2_converted(const char *name)
{
	if (!name)
		return;
	const std::string key(name);
	if (!begins(key, "wl") || !holds(key, "sched") || holds(key, "sched_v2"))
		return;
	int unit = 0;
	std::string suffix;
	if (!split_unit_key(key, &unit, &suffix) || suffix != "sched")
		return;
	const std::string target = "wl" + std::to_string(unit) + "_sched_v2_converted";
	cm_applySet(target.c_str(), "0");
}

void cm_applyCfgAction(int action)
{
	(void)cm_applyCfgActionChecked(action);
}

bool cm_applyCfgActionChecked(int action)
{
	std::lock_guard<std::mutex> applyGuard(g_applyLock);
	return apply_locked(action);
}

bool cm_saveAndApplyCfg(const char *text, int action, bool *saved)
{
	// Saved and applied in one turn: a configuration saved by another
	// push or check meanwhile would otherwise be the one applied, and this
	// one answered as applied without ever being read.
	std::lock_guard<std::mutex> applyGuard(g_applyLock);
	const bool ok = cm_checkCfgInfo(text);
	if (saved)
		*saved = ok;
	return ok && apply_locked(action);
}

bool cm_saveCfg(const char *text)
{
	std::lock_guard<std::mutex> applyGuard(g_applyLock);
	return cm_checkCfgInfo(text);
}

namespace {

// Runs services the apply owes outside a walk of the configuration.
void run_services(std::string script)
{
	remove_extra_actions(script);
	notify_rc(script.c_str());
	CM_APPLY_LOG("notify (%s)\n", script.c_str());
}

bool apply_locked(int action)
{
	load_owed();
	const RefusedWrites refused;
	cm_applyState st;
	uint64_t version = 0;
	st.cfgRoot = cm_readCfgFile(&version);
	if (!st.cfgRoot) {
		CM_APPLY_LOG("cfgRoot is null\n");
		return false;
	}
	std::unique_ptr<json_object, int (*)(json_object *)> holder(st.cfgRoot, json_object_put);
	// A call that acts (non-zero action) and finds nothing in the file to
	// apply is still done with it: the configuration no longer waits, so
	// the periodic check goes on and brings the next one, and no services
	// wait for a later word of the master: those owed are run now (unless
	// they belong to settings the node could not keep). A newer
	// configuration written meanwhile stays for its own apply.
	auto nothing_to_apply = [&]() {
		if (action == 0)
			return;
		cm_removeCfgFileRead(version);
		cfgact_pending = 0;
		if (!g_owedServices.empty() && !g_valuesNotKept) {
			run_services(g_owedServices);
			g_owedServices.clear();
			save_owed();
		}
	};

	bool storedScript = false;
	if ((action & 1) && has_member(st.cfgRoot, "action_script")) {
		const char *s = member_text(st.cfgRoot, "action_script");
		st.actionScript = cm_plainActionList(s ? s : "");
		st.cfgChanged = true;
		storedScript = true;
	}
	const char *ver = member_text(st.cfgRoot, "cfg_ver");
	if (!ver) {
		CM_APPLY_LOG("no cfg_ver in message!\n");
		nothing_to_apply();
		return true;
	}
	const bool all = has_member(st.cfgRoot, "cfg_all");
	// The version the node held, given back when the settings cannot be
	// kept: the next push or check of this version is then applied again.
	std::string oldVer;
	bool verSet = false, hadVer = false;
	bool applied = true;
	if (!storedScript) {
		const std::string mine = cm_setting("cfg_ver");
		// After an apply whose settings were not kept the version alone
		// does not tell that the node holds the configuration: it is
		// walked again.
		if (mine == ver && !all && !g_valuesNotKept) {
			CM_APPLY_LOG("cfg ver isn't changed\n");
			nothing_to_apply();
			return true;
		}
		if (!all && mine != ver) {
			CM_APPLY_LOG("change the value of cfg_ver (%s->%s)\n", mine.c_str(), ver);
			oldVer = mine;
			hadVer = cm_hasSetting("cfg_ver");
			verSet = true;
			cm_applySet("cfg_ver", ver);
			st.cfgChanged = true;
		}
	}
	const char *bandVer = member_text(st.cfgRoot, "bandindex_version");
	st.cfgbandVer = bandVer ? std::atoi(bandVer) : 0;
	member_int(st.cfgRoot, "BAND_TYPE", &st.cfgbandType);

	if (!storedScript) {
		const int sw = cm_runMode();
		const int re = nvram_get_int("re_mode");
		st.wlMapping = sw == 2 || re == 1;
		st.meshMapping = re == 1 && sw != 2;
		walk_sections(st);
		cm_copyWepKeys(st);
		if (st.wlChanged)
			cm_copySmartConnectParams(st);
	}
	apply_backhaul(st);
	if (bandVer)
		cm_followBandSsid(st);
	apply_location_code(st);
	if (!g_owedServices.empty()) {
		std::string owed;
		std::istringstream in(g_owedServices);
		std::string name;
		while (std::getline(in, name, ';'))
			if (!name.empty() && !holds(st.actionScript, name.c_str()))
				cm_appendActions(owed, name);
		if (!owed.empty() && !cm_appendActions(st.actionScript, owed))
			CM_APPLY_LOG("no room for (%s) in the service list\n", owed.c_str());
		st.cfgChanged = true;
	}
	// What an earlier apply set and could not keep is committed now.
	if (g_valuesNotKept)
		st.cfgChanged = true;
	// A setting the store refused leaves the node without the
	// configuration: nothing of it is committed, and it is refused.
	if (refused.count() > 0) {
		CM_APPLY_LOG("%d settings could not be written\n", refused.count());
		applied = false;
	}

	uint64_t fileVersion = version;
	if (action != 0) {
		cm_removeCfgFileRead(version);
	} else if (applied && !st.actionScript.empty()) {
		json_object_object_add(st.cfgRoot, "action_script",
				       json_object_new_string(st.actionScript.c_str()));
		if (!cm_writeCfgFile(st.cfgRoot, &fileVersion)) {
			// The services to restart are lost with the file.
			CM_APPLY_LOG("Failed to write %s\n", CM_CFG_FILE);
			applied = false;
		}
	}
	if (nvram_get_int("cfg_first_sync") == 1 && cm_hasSetting("cfg_first_sync"))
		nvram_unset("cfg_first_sync");
	if (st.cfgChanged) {
		if (applied && nvram_commit() != 0) {
			CM_APPLY_LOG("Failed to commit the settings\n");
			applied = false;
		}
		remove_extra_actions(st.actionScript);
		// Services are not restarted on settings the node could not keep.
		if (!st.actionScript.empty() && action != 0 && applied) {
			notify_rc(st.actionScript.c_str());
			CM_APPLY_LOG("notify (%s)\n", st.actionScript.c_str());
		}
	}
	// What was not restarted here stays owed: the services of settings the
	// node could not keep, and those a first step leaves for the second.
	if (action != 0 && applied)
		g_owedServices.clear();
	else if (!st.actionScript.empty())
		g_owedServices = st.actionScript;
	g_valuesNotKept = !applied;
	save_owed();
	if (action != 0)
		cfgact_pending = 0;
	if (!applied) {
		if (verSet) {
			if (hadVer)
				nvram_set("cfg_ver", oldVer.c_str());
			else
				nvram_unset("cfg_ver");
		}
		// A configuration the node could not keep does not wait in the
		// file for a second step: the periodic check goes on and brings
		// it again (its services stay owed meanwhile).
		if (action == 0)
			cm_removeCfgFileRead(fileVersion);
	}
	CM_APPLY_LOG("leave\n");
	return applied;
}

} // namespace
