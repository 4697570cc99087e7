// SDN profiles and their node lists.
#include "cm_sdn_profiles.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cm_sdn_caps.h"
#include "cm_sdn_util.h"
#include "cm_utils.h"

using namespace sdn_detail;

namespace {

// The text of one profile field for one band, or NULL when it has none.
char *format_apg_field(const sdn_profile_record *r, int band, const char *name, char *buf, int size)
{
	buf[0] = 0;
	const sdn_band_entry *entry = nullptr;
	MtlanBlock<radius_server_record> radius;
	// Band 0 selects no band entry, so the per-band and RADIUS fields return null for it.
	if (band != 0) {
		const int n = bounded(r->band_count, SDN_BAND_ENTRIES);
		for (int i = 0; i < n && !entry; ++i)
			if (contains_mask(r->bands[i].band, band))
				entry = &r->bands[i];
		if (entry) {
			radius = mtlan_block<radius_server_record>();
			// The RADIUS record is kept only when match_radius_rl_by_cpidx returns nonzero for the
			// band entry's radius_idx.
			if (radius && match_radius_rl_by_cpidx(radius.get(), entry->radius_idx) == 0)
				radius.reset();
		}
	}
	const std::string n(name);
	// Joined lists are kept within size - 1 characters so that put has room for the terminator.
	const size_t limit = static_cast<size_t>(size) - 1;
	std::string text;
	static const char *const radius_names[4] = {"radius_", "radius_acct_", "radius2_", "radius2_acct_"};
	// The four prefixes map in order to servers[0..3]; for example, "radius2_key" reads
	// servers[2].key, and the port is given in decimal.
	for (int k = 0; k < 4; ++k) {
		const std::string p = radius_names[k];
		if (n == p + "ipaddr" || n == p + "key" || n == p + "port") {
			if (!radius)
				return nullptr;
			const radius_server_block &b = radius->servers[k];
			text = n == p + "ipaddr" ? FIELD(b.addr)
			       : n == p + "key"  ? FIELD(b.key)
						 : std::to_string(b.port);
			return put(buf, size, text);
		}
	}
	if (n == "ssid")
		text = FIELD(r->ssid);
	else if (n == "11be")
		text = r->be11 == 1 ? "1" : "0";
	else if (n == "auth_mode_x" || n == "crypto" || n == "wpa_psk") {
		if (!entry)
			return nullptr;
		text = n == "auth_mode_x" ? FIELD(entry->auth_mode)
		       : n == "crypto"	  ? FIELD(entry->crypto)
					  : FIELD(entry->wpa_psk);
	} else if (n == "bw_dl")
		text = std::to_string(static_cast<unsigned long>(r->bw_dl));
	else if (n == "bw_enabled")
		text = std::to_string(r->bw_enabled);
	else if (n == "bw_ul")
		text = std::to_string(static_cast<unsigned long>(r->bw_ul));
	else if (n == "ap_isolate")
		text = std::to_string(r->ap_isolate);
	else if (n == "closed")
		text = std::to_string(r->closed);
	else if (n == "expiretime")
		text = FIELD(r->expiretime);
	else if (n == "timesched")
		text = std::to_string(r->timesched);
	else if (n == "sched_v2") {
		const int count = bounded(r->sched_count, SDN_SCHED_ITEMS);
		for (int i = 0; i < count; ++i)
			if (!append_fit(text, "<" + FIELD(r->sched[i]), limit))
				break;
		// A trailing "<" is left only when the last item appended was empty, as in "<a<" from
		// items "a" and "", which becomes "<a".
		if (!text.empty() && text.back() == '<')
			text.pop_back();
	} else if (n == "maclist_x") {
		const int count = bounded(r->maclist_count, SDN_MACLIST_ITEMS);
		for (int i = 0; i < count; ++i) {
			const std::string mac = FIELD(r->maclist[i]);
			std::string item = "<" + mac;
			char mlo[512];
			mlo[0] = 0;
			// The MLO MACs of a client are appended directly after its own MAC, with no separator
			// added here.
			if (!mac.empty() && query_mlo_all_mac(mac.c_str(), mlo, 511) && mlo[0])
				item += field(mlo, sizeof(mlo));
			if (!append_fit(text, item, limit))
				break;
		}
		if (!text.empty() && text.back() == '<')
			text.pop_back();
	} else if (n == "iot_max_cmpt")
		text = std::to_string(r->iot_max_cmpt);
	else if (n == "macmode") {
		text = FIELD(r->macmode);
		// "allow" with an empty MAC list is reported as "disabled".
		if (bounded(r->maclist_count, SDN_MACLIST_ITEMS) == 0 && text == "allow")
			text = "disabled";
	} else
		return nullptr;
	return put(buf, size, text);
}

// The parsed "apg<N>_dut_list" (at most 19 entries).
std::vector<dut_list_entry> dut_list(int apg_index)
{
	// Sized to the parser's maximum first, then trimmed to the count it returns. The entries start
	// value-initialised, so empty fields stay zeroed.
	std::vector<dut_list_entry> out(SDN_RULE_RECORDS);
	int count = 0;
	get_apg_dut_list_info(out.data(), &count, apg_index);
	out.resize(static_cast<size_t>(count));
	return out;
}

// The record is usable for an index list: enabled, not skipped and, with
// bit 8, an MLO profile usable by mac.
bool role_usable(const sdn_profile_record *r, const char *mac, int flags)
{
	if (!r->enabled || r->skip == 1)
		return false;
	if (flags & 8) {
		if (r->mlo == 0)
			return false;
		// This node skips the MLO capability check; other nodes need is_mlo_bh_fh_supported to
		// return nonzero.
		if (!is_own(mac) && is_mlo_bh_fh_supported(mac) == 0)
			return false;
	}
	return true;
}

} // namespace

extern "C" char *get_apg_value(const sdn_profile_record *record, int band, const char *name, char *buf, int size)
{
	if (!record || empty(name) || !buf || size <= 0)
		return nullptr;
	return format_apg_field(record, band, name, buf, size);
}

extern "C" int get_vlanid_by_idx(int index, const sdn_vid_pair *pairs, int n)
{
	if (!pairs)
		return -1;
	// The first pair with the index wins; with n 0 or less, the result is -1.
	for (int i = 0; i < n; ++i)
		if (pairs[i].index == index)
			return pairs[i].vid;
	return -1;
}

extern "C" int get_vid_from_vlan_rl(int apg_index)
{
	MtlanBlock<mtlan_entry> array = mtlan_block<mtlan_entry>();
	if (!array)
		return -1;
	int count = 0;
	if (!get_mtlan_by_idx(1, apg_index, array.get(), &count))
		return -1;
	count = bounded(count, SDN_MTLAN_MAX);
	// The count is clamped to the block's capacity. The first entry whose type is neither MAINFH
	// nor MAINBH gives the vid.
	for (int i = 0; i < count; ++i) {
		const std::string type = FIELD(array.get()[i].type);
		if (type != "MAINFH" && type != "MAINBH")
			return array.get()[i].vid;
	}
	return -1;
}

extern "C" dut_list_entry *get_apg_dut_list_info(dut_list_entry *entries, int *count, int apg_index)
{
	if (count)
		*count = 0;
	if (!entries)
		return nullptr;
	const std::string text = nv(fmt_key("apg", apg_index, "_dut_list"));
	int n = 0;
	// Pieces look like "<mac>band>lanport". A piece with fewer than two '>' fields is skipped,
	// including the empty text before the first "<". The MAC is cut to 17 characters and the
	// lanport to 31.
	for (const std::string &piece : split_on(text, '<')) {
		std::vector<std::string> f = split_on(piece, '>');
		if (f.size() < 2)
			continue;
		if (n >= SDN_RULE_RECORDS)
			break;
		dut_list_entry &e = entries[n++];
		// An empty field leaves whatever the caller's entry already held.
		if (!f[0].empty())
			std::snprintf(e.mac, sizeof(e.mac), "%.17s", f[0].c_str());
		if (!f[1].empty())
			e.band = static_cast<int32_t>(std::strtol(f[1].c_str(), nullptr, 10));
		if (f.size() > 2 && !f[2].empty())
			std::snprintf(e.lanport, sizeof(e.lanport), "%.31s", f[2].c_str());
	}
	if (count)
		*count = n;
	return entries;
}

extern "C" int get_apg_wifiband(const char *mac, int apg_index)
{
	if (empty(mac))
		return -1;
	for (const dut_list_entry &e : dut_list(apg_index))
		if (FIELD(e.mac) == mac)
			return e.band;
	return -1;
}

extern "C" char *get_apg_lanport(const char *mac, int apg_index)
{
	// Thread-local, so the returned text stays valid only until this thread's next call.
	thread_local char lanport[32];
	lanport[0] = 0;
	if (empty(mac))
		return nullptr;
	for (const dut_list_entry &e : dut_list(apg_index))
		if (FIELD(e.mac) == mac)
			return put(lanport, sizeof(lanport), FIELD(e.lanport));
	return nullptr;
}

extern "C" int num_of_wifi_band(const char *mac, int band)
{
	if (empty(mac))
		return 0;
	int total = 0;
	std::vector<dut_row> rows(32);
	// Indexes run from 0 through SDN_MAX_APG inclusive. Each profile counts once, however many of
	// its rows match the node.
	for (int idx = 0; idx <= SDN_MAX_APG; ++idx) {
		if (!apg_enabled(idx) || nv_int(fmt_key("apg", idx, "_disabled")) == 1)
			continue;
		const int count = apg_node_rows(idx, rows);
		for (int i = 0; i < count; ++i)
			if (row_mac(rows[static_cast<size_t>(i)]) == mac &&
			    contains_mask(rows[static_cast<size_t>(i)].band, band)) {
				++total;
				break;
			}
	}
	return total;
}

extern "C" int get_apm_apg_indexs_by_role(const char *mac, int flags, char *apm_list, int apm_len, char *apg_list,
					  int apg_len)
{
	if (empty(mac) || ((!apm_list || apm_len <= 0) && (!apg_list || apg_len <= 0)))
		return -1;
	// Bits 1 and 2 select APM rules of type MAINBH and MAINFH, bit 4 selects APG rules and bit 8
	// adds the MLO condition to both. A list is written only when its bit and buffer are given;
	// otherwise it is left untouched.
	if ((flags & 3) && apm_list && apm_len > 0) {
		std::vector<std::string> list;
		for (int idx = 1; idx <= SDN_MAX_APM; ++idx) {
			Record r = new_record();
			if (!get_apm_rule_by_idx(idx, r.get()) || !role_usable(r.get(), mac, flags))
				continue;
			const std::string type = apm_type(r.get());
			if ((type == "MAINBH" && (flags & 1)) || (type == "MAINFH" && (flags & 2)))
				list.push_back(std::to_string(idx));
		}
		apm_list[0] = 0;
		list_result(apm_list, apm_len, list);
	}
	if ((flags & 4) && apg_list && apg_len > 0) {
		std::vector<std::string> list;
		for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
			Record r = new_record();
			if (get_apg_rule_by_idx(idx, r.get()) && role_usable(r.get(), mac, flags))
				list.push_back(std::to_string(idx));
		}
		apg_list[0] = 0;
		list_result(apg_list, apg_len, list);
	}
	// Returns 0 even when both lists come out empty.
	return 0;
}

extern "C" char *match_lanports_from_dutlist(const char *mac, json_object *capability, int apg_index, char *out,
					     int len)
{
	if (empty(mac) || !capability || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	const char *lanports = get_apg_lanport(mac, apg_index);
	if (!lanports)
		return nullptr;
	// The thread-local text of get_apg_lanport is copied before any further call can overwrite it.
	const std::string labels(lanports);
	std::vector<std::string> names;
	for (const std::string &label : split_on(labels, ','))
		for (const std::string &n : lan_ifnames_for_label(capability, label, false))
			names.push_back(n);
	// The names are first joined within 127 characters, then split again and written
	// comma-separated into out.
	const std::string list = join_fit(names, ",", 127);
	if (list.empty())
		return nullptr;
	return list_result(out, len, split_on(list, ','), ",");
}
