/*
 * Holds the sections and per-band Wi-Fi parameters as end-marked tables, finds rows by name with a
 * linear scan, and decides from that vocabulary whether a setting's value may reach a log. A name
 * with its own config_param row is judged by that row's secret flag, and a station key such as
 * wlc1_ssid by the wl0_ row of its parameter. Every other name is masked, so cm_isSecretKey and
 * cm_loggableValue follow from cm_isLoggableSetting alone.
 */
#include "cm_cfgtables.h"

#include <cctype>
#include <cstring>
#include <string>

// Rows keep the order sections are applied in, not featureId order (9 follows 10, 28 follows 33).
// A featureId of 0 ends the table, so no section can use 0. A services entry may be a ';' list,
// and several sections share the same services.
const feature_section feature_section_table[] = {
	{"wireless", 1, "restart_wireless"},
	{"login", 2, "chpass"},
	{"time", 3, "restart_time"},
	{"misc", 4, nullptr},
	{"logger", 5, "restart_logger"},
	{"feedback", 6, "restart_sendfeedback"},
	{"diagnostic", 7, "restart_dblog"},
	{"backhalctrl", 8, "restart_trel_bhctrl"},
	{"central_led", 10, "reset_led"},
	{"region", 9, "reboot"},
	{"lp55xx_led", 13, "reset_led"},
	{"link_aggregation", 14, "reboot"},
	{"ctrl_led", 15, "ctrl_led"},
	{"halorgb", 16, "start_halorgb"},
	{"sta_bind_ap", 17, "update_sta_binding"},
	{"dwbctrl", 18, "restart_wireless"},
	{"prefer_ap", 19, "trigger_opt"},
	{"bw_limiter", 21, "restart_qos;restart_firewall"},
	{"local_access", 23, "restart_httpd"},
	{"apg_param", 26, "restart_wireless"},
	{"ap_wifi_rl", 27, "restart_wireless"},
	{"ap_lanif_rl", 33, "restart_net_and_phy"},
	{"vlan_rl", 28, "restart_apg"},
	{"sdn_rl", 29, "restart_apg"},
	{"subnet_rl", 30, nullptr},
	{"vlan_trunk_rl", 31, "restart_net_and_phy"},
	{"radius_list", 32, "restart_wireless"},
	{"apm_param", 45, nullptr},
	{"channel_plan", 25, "restart_channel_plan"},
	{"moca", 34, "moca_set_privacy"},
	{"privacy_policy", 35, nullptr},
	{"poe_enable", 36, "restart_poe_init"},
	{"poe_priority", 37, "restart_poe_init"},
	{"poe_limit", 38, "restart_poe_init"},
	{"mld", 46, "set_mlo_config;reboot"},
	{"mlo", 41, "restart_wireless"},
	{"new_eula", 42, nullptr},
	{"afc", 47, "restart_cvx_afc"},
	{nullptr, 0, nullptr},
};

// Ends at the first null name; alias is the station-side spelling that station_param also matches.
const wlc_param wlc_param_table[] = {
	{"ssid", nullptr, 1},
	{"wpa_psk", nullptr, 1},
	{"crypto", nullptr, 1},
	{"auth_mode_x", "auth_mode", 1},
	{"wep_x", "wep", 1},
	{"key", nullptr, 1},
	{"key1", nullptr, 0},
	{"key2", nullptr, 0},
	{"key3", nullptr, 0},
	{"key4", nullptr, 0},
	{"macmode", nullptr, 0},
	{"maclist_x", nullptr, 0},
	{"closed", nullptr, 0},
	{"radius_ipaddr", nullptr, 1},
	{"radius_key", nullptr, 1},
	{"radius_port", nullptr, 1},
	{"ap_isolate", nullptr, 0},
	{"11be", nullptr, 1},
	{nullptr, nullptr, 0},
};

namespace {

// The row called name in a table that ends at the first row isEnd() holds
// for; none for a null name.
template <typename Row, typename IsEnd>
const Row *find_by_name(const Row *rows, const char *name, IsEnd isEnd)
{
	if (!name)
		return nullptr;
	// Linear scan: when a name appears twice, only the first row is ever found.
	for (const Row *r = rows; !isEnd(*r); ++r)
		if (std::strcmp(r->name, name) == 0)
			return r;
	return nullptr;
}

} // namespace

const feature_section *cm_findFeatureSection(const char *name)
{
	return find_by_name(feature_section_table, name,
			    [](const feature_section &s) { return s.featureId == 0; });
}

const wlc_param *cm_findWlcParam(const char *name)
{
	return find_by_name(wlc_param_table, name, [](const wlc_param &p) { return p.name == nullptr; });
}

const config_param *cm_findConfigParam(const char *name)
{
	return find_by_name(config_param_table, name,
			    [](const config_param &p) { return p.name == nullptr; });
}

namespace {

// The per-band parameter a station setting carries: "wlc<b>_<p>" or
// "wlc_<p>" with <p> a parameter of wlc_param_table or its station alias;
// none for another name.
const wlc_param *station_param(const char *name)
{
	if (std::strncmp(name, "wlc", 3) != 0)
		return nullptr;
	const char *p = name + 3;
	while (std::isdigit(static_cast<unsigned char>(*p)))
		++p;
	// The digits after wlc are optional, so wlc_ssid and wlc12_ssid both get past this point,
	// while wlcx_ssid does not.
	if (*p != '_')
		return nullptr;
	++p;
	// The rest is compared with both name and alias: wlc_auth_mode matches the row auth_mode_x,
	// and cm_isLoggableSetting then consults wl0_auth_mode_x.
	for (const wlc_param *w = wlc_param_table; w->name; ++w)
		if (std::strcmp(w->name, p) == 0 || (w->alias && std::strcmp(w->alias, p) == 0))
			return w;
	return nullptr;
}

} // namespace

bool cm_isLoggableSetting(const char *name)
{
	if (!name)
		return false;
	if (const config_param *row = cm_findConfigParam(name))
		return !row->secret;
	if (const wlc_param *w = station_param(name)) {
		const config_param *row = cm_findConfigParam(("wl0_" + std::string(w->name)).c_str());
		return row && !row->secret;
	}
	// A name the vocabulary does not describe, a null name included, counts as secret.
	return false;
}

bool cm_isSecretKey(const char *name)
{
	return !cm_isLoggableSetting(name);
}

const char *cm_loggableValue(const char *name, const char *value)
{
	// A null value of a loggable setting is logged as an empty text.
	return cm_isSecretKey(name) ? "********" : (value ? value : "");
}
