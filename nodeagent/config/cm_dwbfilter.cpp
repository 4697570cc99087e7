/*
 * Tells the ordinary Wi-Fi configuration sync which keys belong to the dedicated backhaul, so that
 * it leaves them alone. Is_dwb_para rebuilds the same prefixes as the backhaul apply (the wlc
 * prefix of dwb_band, the 5G and 6G wlc prefixes and a candidate BSS prefix) and matches the key
 * against each prefix plus a connect_param_mapping_list entry. It writes dwb_band as the apply
 * does, so calling it has that side effect. The list and enable helpers read dwb_mode from the
 * configuration or from settings.
 */
#include "cm_dwbfilter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm_agent.h"
#include "cm_bandunit.h"
#include "cm_cfgapply_int.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

struct param_alias {
	const char *name;
	const char *alias;
};
// The table ends at the entry whose name is null.
const param_alias param_alias_table[] = {
	{"auth_mode_x", "auth_mode"},
	{"wep_x", "wep"},
	{nullptr, nullptr},
};

// The integer of a top-level member (text or number); false when absent.
bool member_int(json_object *config, const char *name, int *out)
{
	json_object *v = nullptr;
	// A member that is present counts even when its text is not a number.
	if (!config || !json_object_object_get_ex(config, name, &v))
		return false;
	*out = json_object_get_int(v);
	return true;
}

// trel_dwb_rule as an integer, -1 when empty or unset.
int dwb_rule()
{
	const char *v = nvram_get("trel_dwb_rule");
	return v && *v ? std::atoi(v) : -1;
}

std::string wlc_prefix(int index)
{
	return "wlc" + std::to_string(index) + "_";
}

std::string bss_prefix(int unit)
{
	return "wl" + std::to_string(unit) + ".1_";
}

} // namespace

int Is_dwb_para(json_object *config, const char *prefix, const char *key)
{
	if (!prefix || !key)
		return 0;
	const int n = num_of_wl_if();
	const int r = dwb_rule();
	int v = 0;
	// From bandindex_version 2 on, no key is held back.
	if (member_int(config, "bandindex_version", &v) && v > 1)
		return 0;
	int mode = 0;
	if (!member_int(config, "dwb_mode", &mode))
		return 0;
	// dwb_mode 0 or 2, or a node with one radio, holds nothing back.
	if ((mode & ~2) == 0 || n <= 1)
		return 0;
	if (n == 2)
		cm_applySet("dwb_band", "1");
	else if (r == 0)
		cm_applySetInt("dwb_band", get_unit_by_band_kind(1));
	int c = 0;
	member_int(config, "cap_band_count", &c);

	const std::string wlcPrefix = wlc_prefix(get_wlc_bandindex_by_unit(nvram_get_int("dwb_band")));
	std::string wl5gPrefix, wl6gPrefix;
	bool has6g = false;
	for (int u = 0; u < n; ++u) {
		const std::string key_nb = "wl" + std::to_string(u) + "_nband";
		const int b = nvram_get_int(key_nb.c_str());
		if (b == 1)
			wl5gPrefix = wlc_prefix(u);
		else if (b == 4) {
			wl6gPrefix = wlc_prefix(u);
			has6g = true;
		}
	}

	int rule = 0;
	const bool hasRule = member_int(config, "dwb_rule", &rule);
	std::string candidate;
	// The candidate BSS depends on the rule. With trel_dwb_rule 0 it is that of
	// get_unit_by_band_kind(1), when the master has more than 2 bands and a non-zero rule. With
	// rule 1 it is the dwb_band unit's, for a 2-band master or rule 0. Otherwise a two-band node
	// uses wl1.1_ for a larger master, and a larger node uses the dwb_band unit's for a 2-band
	// master.
	if (r == 0) {
		if (c > 2 && hasRule && rule != 0)
			candidate = bss_prefix(get_unit_by_band_kind(1));
	} else if (r == 1) {
		if (c == 2 || (c > 2 && hasRule && rule == 0))
			candidate = bss_prefix(nvram_get_int("dwb_band"));
	} else if (c > 2 && num_wl_bands.load() == 2) {
		candidate = bss_prefix(1);
	} else if (c == 2 && num_wl_bands.load() > 2) {
		candidate = bss_prefix(nvram_get_int("dwb_band"));
	}

	const std::string pre(prefix);
	// The 5G and 6G wlc prefixes count only on a three-radio node with 6 GHz and a rule above 0.
	const bool examine = pre == wlcPrefix ||
			     (n == 3 && has6g && r > 0 && (pre == wl5gPrefix || pre == wl6gPrefix)) ||
			     (!candidate.empty() && pre == candidate);
	if (!examine)
		return 0;
	for (const char *const *p = connect_param_mapping_list; *p; ++p) {
		char full[128];
		std::snprintf(full, sizeof(full), "%s%s", prefix, *p);
		if (std::strcmp(key, full) == 0) {
			CM_LOG("Don't check %s at wifi config sync.\n\n", key);
			return 1;
		}
	}
	return 0;
}

void remove_dwb_ifname_from_list(json_object *config, char *ifnames, int size)
{
	if (!ifnames || size <= 1)
		return;
	const int n = num_of_wl_if();
	const int r = dwb_rule();
	int mode = 0;
	member_int(config, "dwb_mode", &mode);
	json_object *wireless = nullptr;
	if (!config || !json_object_object_get_ex(config, "wireless", &wireless) ||
	    !json_object_is_type(wireless, json_type_object))
		return;
	int sc = 0;
	member_int(wireless, "smart_connect_x", &sc);
	// The interface is removed only with dwb_mode 1 or 3, smart_connect_x 1, more than two radios
	// and a trel_dwb_rule other than 0.
	if ((mode & ~2) != 1 || sc != 1 || n <= 2 || r == 0)
		return;
	char name[32];
	std::snprintf(name, sizeof(name), "%s", nvram_get_or_empty("wl2.1_ifname"));
	// An empty name would match nothing real: the list stays as it is.
	if (!name[0])
		return;
	bool present = false;
	const size_t len = std::strlen(name);
	// Only whole words match. In "wl0 wl2.10 wl2.1", the hit inside wl2.10 fails the end check,
	// and the search resumes after it until the last word matches.
	for (const char *p = ifnames; (p = std::strstr(p, name)) != nullptr; p += len) {
		const bool startOk = p == ifnames || p[-1] == ' ';
		const bool endOk = p[len] == 0 || p[len] == ' ';
		if (startOk && endOk) {
			present = true;
			break;
		}
	}
	if (present)
		remove_from_list(name, ifnames, size - 1);
}

int is_dwb_enabled()
{
	const int mode = nvram_get_int("dwb_mode");
	// Modes 1 and 3 count as enabled; 0 or any other stored value does not.
	return mode == 1 || mode == 3 ? 1 : 0;
}

const char *get_param_alias(const char *name)
{
	if (!name)
		return name;
	// auth_mode_x maps to auth_mode and wep_x to wep. Any other name is returned as given.
	for (const param_alias *p = param_alias_table; p->name; ++p)
		if (std::strcmp(p->name, name) == 0)
			return p->alias ? p->alias : name;
	return name;
}
