// Applying the profiles to this node's Wi-Fi units.
#include "cm_sdn_wlsync.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cm_cfgtables.h"
#include "cm_sdn_caps.h"
#include "cm_sdn_ifnames.h"
#include "cm_sdn_profiles.h"
#include "cm_sdn_rules.h"
#include "cm_sdn_util.h"
#include "cm_utils.h"
#include "nvram.h"

using namespace sdn_detail;

namespace {

// The fields copied from a profile to an interface prefix, split on commas by
// write_profile_fields; timesched and sched_v2 are the two left out when skip_sched is set.
const char *const profile_field_list =
	"ssid,auth_mode_x,crypto,wpa_psk,radius_ipaddr,radius_key,radius_port,radius_acct_ipaddr,"
	"radius_acct_key,radius_acct_port,radius2_ipaddr,radius2_key,radius2_port,radius2_acct_ipaddr,"
	"radius2_acct_key,radius2_acct_port,bw_dl,bw_enabled,bw_ul,ap_isolate,closed,timesched,sched_v2,"
	"expiretime,macmode,maclist_x,11be,iot_max_cmpt";

// "<prefix>_<name>", or "" when it would not fit the 81-byte key buffer.
std::string vif_key(const std::string &prefix, const char *name)
{
	const std::string key = prefix + "_" + name;
	// For example, a 70-character prefix with "bss_enabled" gives 82 characters, so the key comes
	// back empty and every caller skips that read or write.
	return key.size() <= 80 ? key : std::string();
}

bool bss_enabled(const std::string &prefix)
{
	const std::string key = vif_key(prefix, "bss_enabled");
	// An interface whose key does not fit counts as not switched on.
	return !key.empty() && nv_int(key) != 0;
}

// Writes every field of a profile for one band under the prefix; true when
// at least one value was written.
bool write_profile_fields(const sdn_profile_record *r, int bit, const std::string &prefix, bool skip_sched)
{
	bool wrote = false;
	for (const std::string &name : split_on(profile_field_list, ',')) {
		if (skip_sched && (name == "timesched" || name == "sched_v2"))
			continue;
		char value[2048];
		// A field with no value for this band is left as it stands under the prefix, not cleared;
		// 2047 keeps room for the terminator in the 2048-byte buffer.
		if (!get_apg_value(r, bit, name.c_str(), value, 2047))
			continue;
		const std::string key = vif_key(prefix, name.c_str());
		if (key.empty())
			continue;
		nvram_set(key.c_str(), value);
		wrote = true;
	}
	return wrote;
}

// The type-1 virtual interfaces of this node on a band.
std::vector<std::string> own_vifs(const std::string &own, int bit)
{
	char buf[512];
	// Type 1 asks for the virtual interfaces of the band; a failed lookup yields no candidates at
	// all.
	if (!get_wificap_ifnames(own.c_str(), bit, 1, buf, 511, 0))
		return {};
	return words(field(buf, sizeof(buf)));
}

// One profile being applied: its interface list and allocation.
struct Apply {
	// Both references bind to locals of _sync_apgx_to_wlunit, so an Apply must not outlive that
	// call.
	const std::string &own;
	int persistent;
	std::string &ap_wifi_rl;

	// Takes the first candidate not switched on for which the fields are
	// written and the interface name is found; appends its name.
	bool take(const sdn_profile_record *r, int bit, const std::vector<std::string> &candidates, int vid,
		  int sdn_idx, std::vector<std::string> &names)
	{
		for (const std::string &c : candidates) {
			// The sync first switches off every interface of this node, so one that is on here was
			// taken by an earlier profile in the same run and is not taken twice.
			if (bss_enabled(c))
				continue;
			if (!write_profile_fields(r, bit, c, false))
				continue;
			char name[128];
			// Without an interface name the fields already written stay, but the candidate is not
			// switched on and the next one is tried.
			if (!get_wificap_ifname_from_wlprefix(own.c_str(), c.c_str(), name, 127))
				continue;
			names.push_back(field(name, sizeof(name)));
			const std::string key = vif_key(c, "bss_enabled");
			if (!key.empty())
				nvram_set(key.c_str(), "1");
			// Mode 1 records that this prefix is used for the vid, SDN index and band; the sync
			// clears those records with mode 0 before any take.
			update_apg_ifnames_used(1, own.c_str(), vid, sdn_idx, bit, c.c_str(), persistent);
			return true;
		}
		return false;
	}
};

std::string join_list(const std::vector<std::string> &names, size_t limit)
{
	return join_fit(names, ",", limit);
}

void append_rl(std::string &rl, const std::string &entry)
{
	append_fit(rl, entry, 2047);
}

void set_if_changed(const char *key, const std::string &value)
{
	const char *old = nvram_get(key);
	// An unset key or a different value is written; an equal value leaves nvram untouched.
	if (!old || value != old)
		nvram_set(key, value.c_str());
}

// The APM profile of an index whose MTLAN is enabled, not skipped and of the
// type; NULL for any other.
Record enabled_apm_rule(int idx, const char *type)
{
	if (!get_mtlan_enable_by_apm_idx(idx))
		return nullptr;
	Record r = new_record();
	// A rule that cannot be read, has skip set to 1 or is of another type gives no record.
	if (!get_apm_rule_by_idx(idx, r.get()) || r->skip == 1 || apm_type(r.get()) != type)
		return nullptr;
	return r;
}

// The APG profile of an index whose MTLAN is enabled and that is not
// skipped; NULL for any other.
Record enabled_apg_rule(int idx)
{
	if (!get_mtlan_enable_by_idx(idx))
		return nullptr;
	Record r = new_record();
	if (!get_apg_rule_by_idx(idx, r.get()) || r->skip == 1)
		return nullptr;
	return r;
}

// One entry of the Wi-Fi rule list: "<vid>names>sdn index".
std::string wifi_rl_entry(int vid, const std::string &names, int sdn_idx)
{
	// For example, vid 5, names "wl0.1,wl1.1" and index 3 give "<5>wl0.1,wl1.1>3".
	return "<" + std::to_string(vid) + ">" + names + ">" + std::to_string(sdn_idx);
}

int copy_mainbh_profile_to_wl()
{
	for (int idx = 1; idx <= SDN_MAX_APM; ++idx) {
		Record r = enabled_apm_rule(idx, "MAINBH");
		if (!r)
			continue;
		// Every row of the rule counts here, not only the one of this node.
		for (int i = 0; i < row_count(r.get()); ++i)
			for (int bit : band_bit_table) {
				if (!(r->duts[i].band & bit))
					continue;
				const int unit = get_unit_by_band(bit);
				// A band with no unit (negative) gets nothing; otherwise "wl<unit>" receives the
				// profile fields without the schedule fields.
				if (unit >= 0)
					write_profile_fields(r.get(), bit, "wl" + std::to_string(unit), true);
			}
	}
	// Always 1, so sync_apm_mbh_to_wlunit fails only when there is no own MAC.
	return 1;
}

} // namespace

extern "C" int sync_apgx_to_wlunit(json_object *cfg)
{
	sdn_set_ifnames_file_selector(1);
	return _sync_apgx_to_wlunit(1, cfg);
}

extern "C" int apmx_apgx_to_wlxy(void)
{
	sdn_set_ifnames_file_selector(0);
	// Selector 0 holds only for this call, which also runs with persistent 0 and no cfg; selector
	// 1 is restored afterwards.
	const int ret = _sync_apgx_to_wlunit(0, nullptr);
	sdn_set_ifnames_file_selector(1);
	return ret;
}

extern "C" int sync_apm_mbh_to_wlunit(void *)
{
	// -1 without own MAC; otherwise the result of the main backhaul copy.
	if (!get_own_mac())
		return -1;
	return copy_mainbh_profile_to_wl();
}

extern "C" int update_fh_smart_connect_x(int *out)
{
	const std::string own = own_mac();
	int value = 0, mask = 0;
	bool decided = false;
	for (int idx = 1; idx <= SDN_MAX_APM && !decided; ++idx) {
		Record r = enabled_apm_rule(idx, "MAINFH");
		if (!r)
			continue;
		for (int i = 0; i < row_count(r.get()) && !decided; ++i) {
			int count = 0;
			// The mask starts afresh for each row, so only one row's bands decide.
			mask = 0;
			for (int bit : band_bit_table) {
				if (!(r->duts[i].band & bit))
					continue;
				char buf[512];
				// A band counts only when this node has virtual interfaces on it.
				if (own.empty() || !get_wificap_ifnames(own.c_str(), bit, 1, buf, 512, 0))
					continue;
				++count;
				// Bit 1 maps to 0x01, bits 2 and 4 to 0x02, bit 8 to 0x04, bits 16 and 32 to 0x08
				// and any other bit to 0x10.
				mask |= bit == 1 ? 0x01 : (bit == 2 || bit == 4) ? 0x02 : bit == 8 ? 0x04
					: (bit == 16 || bit == 32)		  ? 0x08
										  : 0x10;
			}
			// For example, bits 1 and 2 give mask 0x03 and value 2 - 1 = 1; bits 2 and 8 give mask
			// 0x06 and value 2. With a single band no row decides and the value stays 0.
			if (mask != 0 && count > 1) {
				decided = true;
				nvram_set_int("smart_connect_selif_x", mask);
				value = 2 - (mask & 1);
			}
		}
	}
	// *out gets the value even when nothing changes; the result is 0 when smart_connect_x already
	// holds it and 1 after writing it.
	if (out)
		*out = value;
	if (value == nvram_get_int("smart_connect_x"))
		return 0;
	if (value == 0)
		nvram_set_int("smart_connect_selif_x", 0);
	nvram_set_int("smart_connect_x", value);
	return 1;
}

extern "C" int save_cfg_param_to_json(json_object *cfg, const char *name)
{
	// 0 without cfg, with an empty name, or when cfg already has the member.
	if (!cfg || empty(name) || get(cfg, name))
		return 0;
	// Only a name found in config_param_table, whose last row has a null name, is added, with an
	// empty string as its value.
	for (const config_param *p = config_param_table; p->name; ++p)
		if (std::strcmp(p->name, name) == 0) {
			json_object_object_add(cfg, name, json_object_new_string(""));
			return 1;
		}
	return 0;
}

extern "C" int _sync_apgx_to_wlunit(int persistent, json_object *cfg)
{
	const char *sw = nvram_get("sw_mode");
	// An unset sw_mode falls back to its default; with neither, the mode is 0 and the sync
	// refuses.
	if (!sw)
		sw = nvram_default_get("sw_mode");
	const int mode = sw ? std::atoi(sw) : 0;
	// Runs only in mode 1, or in mode 3 with wlc_psta 0; anything else gives -1.
	if (mode != 1 && !(mode == 3 && nvram_get_int("wlc_psta") == 0))
		return -1;
	const std::string own = own_mac();
	if (own.empty())
		return -1;
	const char *mac = own.c_str();

	update_apg_ifnames_used(0, mac, -1, -1, 0, nullptr, persistent);
	// Switching off every enabled interface first lets take treat all of them as free.
	for (int bit : band_bit_table)
		for (const std::string &v : own_vifs(own, bit)) {
			const std::string key = vif_key(v, "bss_enabled");
			if (!key.empty() && nv_int(key) == 1)
				nvram_set(key.c_str(), "0");
		}

	JsonPtr lan_cap(json_object_new_object());
	// Any failure here leaves lan_cap empty, and the LAN port lists and vlan_trunk_rl are then
	// skipped.
	if (lan_cap) {
		JsonPtr part(json_object_new_object());
		if (part && gen_lan_port_cap(part.get()))
			json_object_object_add(lan_cap.get(), "27", part.release());
		else
			lan_cap.reset();
	}

	// The main backhaul fields go to the units before any fronthaul or APG profile is applied.
	if (sync_apm_mbh_to_wlunit(nullptr) != 1)
		return -1;

	std::string ap_wifi_rl, ap_lanif_rl;
	Apply apply{own, persistent, ap_wifi_rl};

	// The main fronthaul profiles, then the APG profiles that use MLO.
	for (int pass = 0; pass < 2; ++pass) {
		const bool apm = pass == 0;
		for (int idx = 1; idx <= (apm ? SDN_MAX_APM : SDN_MAX_APG); ++idx) {
			Record r = apm ? enabled_apm_rule(idx, "MAINFH") : enabled_apg_rule(idx);
			if (!r || (!apm && r->mlo == 0))
				continue;
			const dut_row *row = nullptr;
			int subunit = -1;
			// The first row of this node wins, or the first row at all when all_nodes is set; an
			// MLO APG row also needs an unused subunit on its band, else the next row is tried.
			for (int i = 0; i < row_count(r.get()) && !row; ++i) {
				if (!r->all_nodes && row_mac(r->duts[i]) != own)
					continue;
				if (!apm) {
					subunit = get_unused_subunit_by_band(mac, r->duts[i].band);
					if (subunit < 0)
						continue;
				}
				row = &r->duts[i];
			}
			if (!row)
				continue;
			const int vid = apm ? 0 : get_sdn_vid_by_apg_rule(r.get());
			const int sdn_idx = apm ? get_sdn_index_by_apm(r->idx) : get_sdn_index(r->idx);
			std::vector<std::string> names;
			for (int bit : band_bit_table) {
				if (!(row->band & bit))
					continue;
				std::vector<std::string> candidates;
				// A main profile may take any of the band's interfaces; an MLO APG profile is
				// offered only the one unused interface of its subunit.
				if (apm)
					candidates = own_vifs(own, bit);
				else {
					char one[512];
					if (get_unused_ifname_by_dut_sunit(mac, bit, one, 512, subunit))
						candidates.push_back(field(one, sizeof(one)));
				}
				// A band where nothing could be taken just drops out of the names.
				apply.take(r.get(), bit, candidates, vid, sdn_idx, names);
			}
			const std::string list = join_list(names, 1023);
			// A negative vid adds no entry, though interfaces taken for it stay switched on.
			if (!list.empty() && vid >= 0)
				append_rl(ap_wifi_rl, wifi_rl_entry(vid, list, sdn_idx));
		}
	}

	int smart = 0;
	// Smart connect is judged after the main fronthaul profiles are applied, and cfg records it
	// only when its value changed.
	if (update_fh_smart_connect_x(&smart) == 1 && cfg)
		save_cfg_param_to_json(cfg, "smart_connect_x");

	// The other APG profiles.
	for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
		Record r = enabled_apg_rule(idx);
		if (!r || r->mlo != 0)
			continue;
		const dut_row *row = nullptr;
		// These rows need no free subunit, unlike the MLO rows above.
		for (int i = 0; i < row_count(r.get()) && !row; ++i)
			if (r->all_nodes || row_mac(r->duts[i]) == own)
				row = &r->duts[i];
		if (!row)
			continue;
		const int vid = get_sdn_vid_by_apg_rule(r.get());
		const int sdn_idx = get_sdn_index(r->idx);
		std::vector<std::string> names, ports;
		for (int bit : band_bit_table)
			if (row->band & bit)
				apply.take(r.get(), bit, own_vifs(own, bit), vid, sdn_idx, names);
		if (lan_cap)
			for (const std::string &label : split_on(FIELD(row->lanport), ',')) {
				char ifname[128];
				if (!label.empty() && get_lanport_cap_ifname(lan_cap.get(), label.c_str(), ifname, 127))
					ports.push_back(field(ifname, sizeof(ifname)));
			}
		// A negative vid still leaves the taken interfaces switched on, but adds no entry to
		// either list.
		if (vid < 0)
			continue;
		const std::string list = join_list(names, 1023), lan = join_list(ports, 1023);
		if (!list.empty())
			append_rl(ap_wifi_rl, wifi_rl_entry(vid, list, sdn_idx));
		if (!lan.empty())
			append_rl(ap_lanif_rl, "<" + std::to_string(vid) + ">" + lan);
	}

	// Both lists are rebuilt on every run, so entries of profiles gone since the last run
	// disappear.
	set_if_changed("ap_wifi_rl", ap_wifi_rl);
	set_if_changed("ap_lanif_rl", ap_lanif_rl);

	char mlo[1024];
	if (!create_mlo_rl(mac, mlo, 1023) || !mlo[0])
		nvram_set("mlo_rl", "");
	else
		set_if_changed("mlo_rl", field(mlo, sizeof(mlo)));

	if (lan_cap) {
		char trunk[512];
		// With lan_cap this is written on every run, and it is empty when no trunk list could be
		// made.
		nvram_set("vlan_trunk_rl", create_vlan_trunk_rulelist(mac, lan_cap.get(), trunk, 511) ? trunk : "");
	}
	// 0 after a full run; every earlier stop returns -1.
	return 0;
}

