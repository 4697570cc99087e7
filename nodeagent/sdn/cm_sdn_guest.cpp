// Guest-network interfaces and their VLAN rule lists.
#include "cm_sdn_guest.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cm_sdn_profiles.h"
#include "cm_sdn_util.h"
#include "cm_utils.h"
#include "nvram.h"

using namespace sdn_detail;

namespace {

// Modes are split on commas and compared whole, so "psk" does not match "psk2".
const char *const wgn_auth_modes = "open,psk2,sae,pskpsk2,psk2sae";

// The capability id of a band's guest-interface count code.
const char *wgn_cap_id(int band)
{
	// Bands 2 and 4 share one id. Any other band gives null, which makes get_wgn_ifnames_by_band
	// return null.
	switch (band) {
	case 1:
		return "6";
	case 2:
	case 4:
		return "7";
	case 8:
		return "8";
	case 16:
		return "24";
	default:
		return nullptr;
	}
}

int wgn_count(int code)
{
	// The code is mapped to a count: 1 gives 1, 2 gives 2, 4 gives 3, and any other value gives 0,
	// meaning no guest interfaces.
	return code == 1 ? 1 : code == 2 ? 2 : code == 4 ? 3 : 0;
}

std::vector<wgn_vlan_entry> wgn_default_entries()
{
	std::vector<wgn_vlan_entry> entries(WGN_VLAN_ENTRIES);
	const char *text = nvram_default_get("vlan_rulelist");
	int count = 0;
	// The default value of the setting is parsed, not its current value. A failed parse gives an
	// empty list, which callers treat as failure.
	if (!text || !wgn_vlan_list_get_from_content(text, entries.data(), WGN_VLAN_ENTRIES, &count, 1))
		count = 0;
	entries.resize(static_cast<size_t>(bounded(count, WGN_VLAN_ENTRIES)));
	return entries;
}

// The 4-character part k (0, 1, 2) of a text, read above 0.
bool part_member(const std::string &text, size_t total, size_t k)
{
	// The text must be exactly total characters long. For example, "00000012" with total 8 and k 1
	// reads "0012", which is 12, so it is a member. Text that is not a number reads as 0.
	return text.size() == total && std::atoi(text.substr(k * 4, 4).c_str()) > 0;
}

int wgn_group_of(const wgn_vlan_entry &e)
{
	const std::string g2 = FIELD(e.wl2g), other = FIELD(e.wlother);
	// The checks run in order and the first hit wins, so an entry whose 2G part is set is group 1
	// even when its other parts are set too.
	if (part_member(g2, 4, 0))
		return 1;
	if (part_member(other, 4, 0))
		return 6;
	if (part_member(other, 8, 1))
		return 8;
	if (part_member(other, 12, 2))
		return 16;
	return 0;
}

} // namespace

extern "C" char *get_wgn_ifnames(int unit, int, char *out, int len)
{
	if (!out || len <= 0)
		return nullptr;
	char name[32];
	// The subunit is 2 when re_mode is nonzero, else 1. The second argument is ignored.
	std::snprintf(name, sizeof(name), "wl%d.%d", unit, nvram_get_int("re_mode") != 0 ? 2 : 1);
	return put(out, len, name);
}

extern "C" char *get_wgn_ifnames_by_band(const char *mac, int band, char *out, int len)
{
	if (!out || len <= 0 || empty(mac))
		return nullptr;
	out[0] = 0;
	const char *id = wgn_cap_id(band);
	if (!id)
		return nullptr;
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *code = get(cap.get(), id);
	// For example, a code of 4 gives three names: wl<unit>.1, wl<unit>.2 and wl<unit>.3.
	const int n = code ? wgn_count(as_int(code)) : 0;
	if (n == 0)
		return nullptr;
	const int unit = get_unit_by_band(band);
	std::vector<std::string> names;
	for (int s = 1; s <= n; ++s)
		names.push_back("wl" + std::to_string(unit) + "." + std::to_string(s));
	return list_result(out, len, names);
}

extern "C" char *get_wgn_all_ifnames(const char *mac, char *out, int len)
{
	if (!out || len <= 0 || empty(mac))
		return nullptr;
	out[0] = 0;
	return list_result(out, len, band_lists(1024, [&](int bit, char *buf, int size) {
				   return get_wgn_ifnames_by_band(mac, bit, buf, size);
			   }));
}

extern "C" char *get_wgn_vlan_rl(const char *ifnames, char *out, int len)
{
	if (!ifnames || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	const std::vector<wgn_vlan_entry> entries = wgn_default_entries();
	if (entries.empty())
		return nullptr;
	std::string text;
	// last_found tracks only the last interface that parses. The result is out only if that
	// interface matched and its id fit, although text may still hold ids of earlier interfaces.
	bool last_found = false;
	for (const std::string &w : words(ifnames)) {
		int unit, subunit;
		if (!prefix_subunit(w, &unit, &subunit))
			continue;
		// The first entry of the interface gives its id; when that id does
		// not fit, no later entry's id stands in for it.
		last_found = false;
		bool matched = false;
		for (const wgn_vlan_entry &e : entries) {
			for (int pos = 0; pos < 4 && !matched; ++pos) {
				int u, s;
				// wgn_get_wl_unit returns 0 when position pos of the entry names an interface.
				if (wgn_get_wl_unit(&u, &s, &e, pos) == 0 && u == unit && s == subunit) {
					matched = true;
					last_found = append_fit(text, std::to_string(e.vid) + " ", static_cast<size_t>(len));
				}
			}
			if (matched)
				break;
		}
	}
	// This drops the trailing space after the last id.
	if (!text.empty())
		text.pop_back();
	put(out, len, text);
	return last_found ? out : nullptr;
}

extern "C" char *create_wgn_vlan_rl(const char *mac, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	std::vector<wgn_vlan_entry> entries = wgn_default_entries();
	if (entries.empty())
		return nullptr;
	int taken = 0; // the groups 1, 6, 8, 16 as bits
	// Each pair is the band bits tested on a row and the group those bits claim. Band 2 or 4
	// claims group 6.
	static const int groups[4][2] = {{1, 1}, {6, 6}, {8, 8}, {16, 16}};
	for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
		if (!apg_enabled(idx))
			continue;
		Record r = new_record();
		if (!get_apg_rule_by_idx(idx, r.get()) || r->skip == 1)
			continue;
		const int vid = get_sdn_vid_by_apg_rule(r.get());
		// A profile counts only with a nonzero VLAN id, that VLAN's mtlan enabled, the profile
		// enabled, the VLAN found, and MLO off.
		if (vid == 0 || !get_mtlan_enable_by_vid(vid) || !r->enabled || !find_mtvlan(vid) || r->mlo != 0)
			continue;
		int group = 0;
		// Only rows of this MAC are used. Each group can be claimed once across all profiles, so a
		// second profile on the same band gets another group its bits match, or none.
		for (int i = 0; i < row_count(r.get()) && !group; ++i) {
			if (row_mac(r->duts[i]) != mac)
				continue;
			for (const auto &g : groups)
				if ((r->duts[i].band & g[0]) && !(taken & g[1])) {
					group = g[1];
					break;
				}
		}
		if (!group)
			continue;
		taken |= group;
		// Only the first default entry of the group takes the VLAN id; the rest keep their
		// defaults.
		for (wgn_vlan_entry &e : entries)
			if (wgn_group_of(e) == group) {
				e.vid = vid;
				break;
			}
	}
	// On failure the output is cleared so no partial list is left behind.
	if (!wgn_vlan_list_set_to_buffer(entries.data(), static_cast<int>(entries.size()), out, len)) {
		out[0] = 0;
		return nullptr;
	}
	return out;
}

extern "C" int is_wgn_auth_mode_supported(const char *mode)
{
	if (empty(mode))
		return 0;
	for (const std::string &m : split_on(wgn_auth_modes, ','))
		if (m == mode)
			return 1;
	return 0;
}

extern "C" int get_wifi_band_for_wgn(const char *mac)
{
	if (empty(mac))
		return 0;
	int result = 0;
	std::vector<dut_row> rows(32);
	for (int idx = 0; idx <= SDN_MAX_APG; ++idx) {
		if (!apg_enabled(idx))
			continue;
		Record r = new_record();
		if (!get_apg_rule_by_idx(idx, r.get()) || r->skip == 1 || r->mlo != 0)
			continue;
		const int count = apg_node_rows(idx, rows);
		if (count <= 0)
			continue;
		const dut_row *row = nullptr;
		// With all_nodes set, the first row stands for every node.
		if (r->all_nodes == 1)
			row = &rows[0];
		else
			for (int i = 0; i < count && !row; ++i)
				if (row_mac(rows[static_cast<size_t>(i)]) == mac)
					row = &rows[static_cast<size_t>(i)];
		if (!row)
			continue;
		int bit = 0;
		// The lowest band bit of the row that is not already in result is tried, so each band is
		// granted to one profile at most.
		for (int b : {1, 2, 4, 8, 16})
			if ((row->band & b) && !(result & b)) {
				bit = b;
				break;
			}
		if (!bit)
			continue;
		char mode[512];
		// Only that band's auth mode is checked. An unsupported mode leaves the bit out of the
		// result.
		if (get_apg_value(r.get(), bit, "auth_mode_x", mode, 511) && is_wgn_auth_mode_supported(mode))
			result |= bit;
	}
	return result;
}

extern "C" char *max_of_mssid_ifnames(int unit, char *out, int len)
{
	if (!out || len <= 0 || unit < 0)
		return nullptr;
	out[0] = 0;
	std::string text;
	// The result holds all eight names or none: if they do not fit, the text is cleared.
	for (int s = 1; s <= 8; ++s) {
		const std::string name = "wl" + std::to_string(unit) + "." + std::to_string(s);
		if (text.size() + name.size() + 1 >= static_cast<size_t>(len)) {
			text.clear();
			break;
		}
		text += name + " ";
	}
	if (!text.empty())
		text.pop_back();
	return put(out, len, text);
}

extern "C" int is_wl_if(const char *ifname)
{
	if (empty(ifname))
		return 0;
	const std::string want(ifname);
	// ifname matches any listed name that begins with it; for example, "wl1" matches "wl1.1".
	const auto begins = [&](const std::string &w) { return w.compare(0, want.size(), want) == 0; };
	// wl_ifnames is cut to 127 characters first, and each name's position in the list is its unit
	// number.
	const std::vector<std::string> units = words(nv("wl_ifnames").substr(0, 127));
	for (size_t u = 0; u < units.size(); ++u) {
		const int unit = static_cast<int>(u);
		// Units 3 and above 4 are skipped, and so is any unit without an nband setting.
		if (unit == 3 || unit > 4 || !nvram_get(wl_nvname("nband", unit, 0)))
			continue;
		if (begins(units[u]))
			return 1;
		for (const std::string &v : words(nv("wl" + std::to_string(unit) + "_vifnames").substr(0, 127)))
			if (begins(v))
				return 1;
	}
	return 0;
}
