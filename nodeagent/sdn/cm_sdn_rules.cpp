// Availability of SDN indexes, VLAN ids and subnets on a node, and the rule
// lists filtered by it or built for a node.
#include "cm_sdn_rules.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "cm_sdn_caps.h"
#include "cm_sdn_ifnames.h"
#include "cm_sdn_profiles.h"
#include "cm_sdn_util.h"
#include "cm_utils.h"
#include "nvram.h"

using namespace sdn_detail;

namespace {

// A node's available SDN indexes. announced is false when another node's
// capability does not announce the list (every index then counts as
// available); for this node a missing answer is an empty list.
std::vector<std::string> available_list(const char *mac, bool *announced)
{
	// The reads are given 511 of the 512 bytes, and field() stops at the first NUL or at the end
	// of buf, so the list text stays bounded even when a read fills the buffer.
	char buf[512];
	*announced = true;
	// For this node the local list is read and a failed read yields an empty list, so nothing
	// counts as available; for another node a failed capability read leaves announced false.
	if (is_own(mac)) {
		if (!get_availabel_sdn_index(buf, 511, 0))
			return {};
	} else if (!get_availabel_sdn_idx_cap(mac, buf, 511)) {
		*announced = false;
		return {};
	}
	// The list is split on spaces with empty words dropped, so "1  3 5" gives {"1","3","5"}.
	return words(field(buf, sizeof(buf)));
}

int check_sdn_idx_available(const char *mac, int sdn_index)
{
	bool announced;
	const std::vector<std::string> list = available_list(mac, &announced);
	// When the node does not announce a list, every index is taken as available.
	if (!announced)
		return 1;
	for (const std::string &w : list)
		if (std::atoi(w.c_str()) == sdn_index)
			return 1;
	return 0;
}

// Whether an MTLAN of one of the node's available SDN indexes has the
// wanted VLAN id (by_vid) or subnet index.
int check_mtlan_available(const char *mac, int wanted, bool by_vid)
{
	bool announced;
	const std::vector<std::string> list = available_list(mac, &announced);
	if (!announced)
		return 1;
	// An announced but empty list means no index is available, so no MTLAN block is allocated.
	if (list.empty())
		return 0;
	// The block is sized for one mtlan_entry and is released by MtlanFree on every return path.
	MtlanBlock<mtlan_entry> array = mtlan_block<mtlan_entry>();
	if (!array)
		return 0;
	for (const std::string &w : list) {
		int count = 0;
		// Indexes whose lookup fails or yields no entries are skipped, and only the first entry of
		// each is compared.
		if (!get_mtlan_by_idx(0, std::atoi(w.c_str()), array.get(), &count) || count <= 0)
			continue;
		const mtlan_entry &e = array.get()[0];
		// For example, with the list "2" and MTLAN 2 holding vid 20, a by_vid check for 20 returns
		// 1, while one for 30 falls through to 0.
		if ((by_vid ? e.vid : e.subnet_idx) == wanted)
			return 1;
	}
	return 0;
}

// Keeps the records of a rule text (at most 511 characters each) for which
// keep() holds, appending "<record" to out.
template <typename Keep> int filter_records(const char *rules, char *out, int len, Keep keep)
{
	// Kept records are appended after whatever text out already holds, so a caller that wants only
	// the filtered list clears out first; limit leaves room for the NUL.
	std::string text = field(out, static_cast<size_t>(len));
	const size_t limit = static_cast<size_t>(len) - 1;
	// Splitting "<3>20<5>30" on '<' gives "", "3>20" and "5>30"; the empty piece before the first
	// '<' is skipped, and keep() then sees {"3","20"} and {"5","30"}.
	for (std::string rec : split_on(rules, '<')) {
		if (rec.empty())
			continue;
		rec = rec.substr(0, 511);
		// The first kept record that does not fit ends the loop, so later records are not tried
		// even when shorter.
		if (keep(split_on(rec, '>')) && !append_fit(text, "<" + rec, limit))
			break;
	}
	put(out, len, text);
	return 0;
}

// strtol takes leading digits, so "12abc" reads as 12, while "" or "abc" is refused; the long is
// narrowed to int.
bool read_number(const std::string &s, int *v)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	const long n = std::strtol(s.c_str(), &end, 10);
	if (end == s.c_str())
		return false;
	*v = static_cast<int>(n);
	return true;
}

// The records of a rule list by the platform's parser, at most
// SDN_RULE_RECORDS; false when the parser refuses the text.
template <typename R>
bool parse_rule_list(int (*parse)(const char *, R *, int, int *), const char *rules, std::vector<R> &recs)
{
	// The parser writes into SDN_RULE_RECORDS default records, and a negative return means the
	// text was refused.
	recs.assign(SDN_RULE_RECORDS, R());
	int count = 0;
	if (parse(rules, recs.data(), SDN_RULE_RECORDS, &count) < 0)
		return false;
	// The reported count is clamped to 0..SDN_RULE_RECORDS, so a bad count cannot grow recs past
	// what the parser was given.
	recs.resize(static_cast<size_t>(bounded(count, SDN_RULE_RECORDS)));
	return true;
}

// Drops the '>' that closes the last record of a rule list.
void drop_last_close(std::string &text)
{
	if (!text.empty() && text.back() == '>')
		text.pop_back();
}

// The result of a rule-list builder: out with the list (its last '>'
// dropped), or NULL when it is empty.
char *rule_list_result(char *out, int len, std::string text)
{
	// For example, "<5>eth1>" becomes "<5>eth1", and a text holding only ">" becomes empty and
	// yields NULL.
	drop_last_close(text);
	if (text.empty())
		return nullptr;
	return put(out, len, text);
}

// The profile passes the APG conditions of the rule lists.
bool apg_listable(const sdn_profile_record *r, int vid, const char *mac)
{
	return get_mtlan_enable_by_vid(vid) && r->enabled && find_mtvlan(vid) && r->skip != 1 &&
	       is_availabel_sdn_vid(mac, vid);
}

char *build_mlo_rule_list(const char *mac, char *out, int len)
{
	char apm[256], apg[256];
	// A nonzero return from the role lookup gives NULL, leaving out untouched.
	if (get_apm_apg_indexs_by_role(mac, 14, apm, 255, apg, 255) != 0)
		return nullptr;
	out[0] = 0;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	int seq = 0;
	// APM indexes (kind 1) are listed before APG indexes (kind 0), and seq runs across both, so
	// entries read "<0>mlo>names>", "<1>mlo>names>", and so on.
	for (int kind : {1, 0}) {
		for (const std::string &w : words(field(kind == 1 ? apm : apg, 256))) {
			const int idx = std::atoi(w.c_str());
			char names[256];
			if (!match_wifiband_from_dutlist(mac, idx, names, 255, kind))
				continue;
			Record r = new_record();
			if (!(kind == 1 ? get_apm_rule_by_idx(idx, r.get()) : get_apg_rule_by_idx(idx, r.get())))
				continue;
			const std::string entry = "<" + std::to_string(seq) + ">" + std::to_string(r->mlo) + ">" +
						  field(names, sizeof(names)) + ">";
			if (!append_fit(text, entry, limit))
				break;
			// seq advances only for appended entries, so the numbers stay consecutive when indexes
			// are skipped.
			++seq;
		}
	}
	return rule_list_result(out, len, text);
}

} // namespace

// An empty or null MAC counts as not available.
extern "C" int is_availabel_sdn_idx(const char *mac, int sdn_index)
{
	if (empty(mac))
		return 0;
	return check_sdn_idx_available(mac, sdn_index);
}

extern "C" int is_availabel_sdn_vid(const char *mac, int vid)
{
	if (empty(mac))
		return 0;
	return check_mtlan_available(mac, vid, true);
}

extern "C" int is_availabel_subnet_idx(const char *mac, int subnet_index)
{
	if (empty(mac))
		return 0;
	return check_mtlan_available(mac, subnet_index, false);
}

extern "C" int chk_subnet_rl(const char *mac, const char *rules, char *out, int len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	return filter_records(rules, out, len, [&](const std::vector<std::string> &f) {
		int v;
		return read_number(f[0], &v) && is_availabel_subnet_idx(mac, v);
	});
}

extern "C" int chk_vlan_rl(const char *mac, const char *rules, char *out, int len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	return filter_records(rules, out, len, [&](const std::vector<std::string> &f) {
		int v;
		// The VLAN id is the second field of a record, so records with a single field are dropped.
		return f.size() >= 2 && read_number(f[1], &v) && is_availabel_sdn_vid(mac, v);
	});
}

extern "C" int chk_sdn_rl(const char *mac, const char *rules, char *out, int len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	return filter_records(rules, out, len, [&](const std::vector<std::string> &f) {
		int v;
		return read_number(f[0], &v) && is_availabel_sdn_idx(mac, v);
	});
}

// Availability of each VLAN id is judged for this node (own_mac); mac only has to be non-empty.
extern "C" int chk_vlan_trunk_rl(const char *mac, const char *rules, char *out, int len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	out[0] = 0;
	const std::string own = own_mac();
	std::vector<vlan_trunk_record> recs;
	if (!parse_rule_list(get_vlan_trunk_rule_list_from_buffer, rules, recs))
		return -1;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (const vlan_trunk_record &r : recs) {
		std::vector<std::string> kept;
		// vid_count is clamped to SDN_TRUNK_VIDS, and a record left with no available id is
		// dropped; with vids {10,20} and only 20 available, the entry is "<port>20", with no
		// closing '>'.
		const int n = bounded(r.vid_count, SDN_TRUNK_VIDS);
		for (int k = 0; k < n; ++k)
			if (is_availabel_sdn_vid(own.c_str(), r.vids[k]))
				kept.push_back(std::to_string(r.vids[k]));
		if (kept.empty())
			continue;
		std::string ids;
		for (const std::string &k : kept)
			ids += (ids.empty() ? "" : ",") + k;
		if (!append_fit(text, "<" + FIELD(r.port) + ">" + ids, limit))
			break;
	}
	put(out, len, text);
	return 0;
}

extern "C" int chk_ap_lanif_rl(const char *mac, const char *rules, char *out, int len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	out[0] = 0;
	const std::string own = own_mac();
	std::vector<ap_lanif_record> recs;
	if (!parse_rule_list(get_ap_lanif_rl_from_buffer, rules, recs))
		return -1;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (const ap_lanif_record &r : recs) {
		// Each entry ends in '>', and drop_last_close removes the last one, so the text may reach
		// len bytes here and still ends at most len-1 characters plus the NUL.
		if (is_availabel_sdn_vid(own.c_str(), r.vid) &&
		    !append_fit(text, "<" + std::to_string(r.vid) + ">" + FIELD(r.ifnames) + ">", limit + 1))
			break;
	}
	drop_last_close(text);
	put(out, len, text);
	return 0;
}

extern "C" int chk_ap_wifi_rl(const char *mac, const char *rules, char *out, int len, char *removed, int removed_len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	out[0] = 0;
	if (removed && removed_len > 0)
		removed[0] = 0;
	const std::string own = own_mac();
	std::vector<ap_wifi_record> recs;
	if (!parse_rule_list(get_ap_wifi_rl_from_buffer, rules, recs))
		return -1;
	std::string text;
	std::vector<std::string> dropped;
	const size_t limit = static_cast<size_t>(len) - 1;
	// A record whose vid is not available adds its comma-separated ifnames to dropped; once out is
	// full, the loop stops and later records add nothing.
	for (const ap_wifi_record &r : recs) {
		const std::string names = FIELD(r.ifnames);
		if (is_availabel_sdn_vid(own.c_str(), r.vid)) {
			if (!append_fit(text, "<" + std::to_string(r.vid) + ">" + names + ">" + std::to_string(r.sdn_idx) + ">",
					limit + 1))
				break;
		} else
			for (const std::string &n : words(names, ','))
				dropped.push_back(n);
	}
	drop_last_close(text);
	put(out, len, text);
	if (removed && removed_len > 0)
		list_result(removed, removed_len, dropped);
	return 0;
}

extern "C" char *create_vlan_trunk_rulelist(const char *mac, json_object *capability, char *out, int len)
{
	if (!out || len <= 0)
		return nullptr;
	if (empty(mac) || !capability)
		return nullptr;
	out[0] = 0;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	// Each record of "vlan_trunklist" is "<mac>label#vlans>label#vlans...": only records whose
	// first field, cut to 23 characters, equals mac are used, and the first empty field ends that
	// record.
	for (const std::string &record : split_on(nv("vlan_trunklist"), '<')) {
		const std::vector<std::string> w = split_on(record, '>');
		if (w[0].substr(0, 23) != mac)
			continue;
		for (size_t i = 1; i < w.size() && !w[i].empty(); ++i) {
			const std::vector<std::string> parts = split_on(w[i], '#');
			if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
				continue;
			char ifname[32];
			// A port label that the capability cannot map to an interface name is skipped.
			if (!get_lanport_cap_ifname(capability, parts[0].c_str(), ifname, 32))
				continue;
			std::string vlans = parts[1];
			for (char &c : vlans)
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			// After lowercasing, any "all" expands to every enabled MTLAN vid above 0 that is
			// available on mac, joined with commas; when none qualify, the field is skipped.
			if (vlans.find("all") != std::string::npos) {
				MtlanBlock<mtlan_entry> array = mtlan_block<mtlan_entry>();
				int count = 0;
				if (!array || !get_mtlan(array.get(), &count) || count <= 0)
					continue;
				count = bounded(count, SDN_MTLAN_MAX);
				std::string ids;
				for (int k = 0; k < count; ++k) {
					const mtlan_entry &e = array.get()[k];
					if (e.enabled && e.vid > 0 && is_availabel_sdn_vid(mac, e.vid))
						ids += std::to_string(e.vid) + ",";
				}
				if (!ids.empty())
					ids.pop_back();
				if (ids.empty())
					continue;
				vlans = ids;
			} else {
				// Otherwise the leading number must name an existing, available and enabled VLAN,
				// and the lowercased text itself is kept as written.
				const int vid = std::atoi(vlans.c_str());
				if (!find_mtvlan(vid) || !is_availabel_sdn_vid(mac, vid) || !get_mtlan_enable_by_vid(vid))
					continue;
			}
			if (!append_fit(text, "<" + field(ifname, sizeof(ifname)) + ">" + vlans, limit))
				break;
		}
	}
	// A text shorter than two characters counts as empty, and out keeps its cleared state.
	if (text.size() < 2)
		return nullptr;
	return put(out, len, text);
}

extern "C" char *create_ap_wifi_rl(const char *mac, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (int idx = 1; idx <= SDN_MAX_APM; ++idx) {
		Record r = new_record();
		// Only enabled, unskipped MAINFH profiles are listed; their entries carry VLAN 0.
		if (!get_apm_rule_by_idx(idx, r.get()) || !r->enabled || r->skip == 1 || apm_type(r.get()) != "MAINFH")
			continue;
		// Unless the profile covers all nodes, mac must occur anywhere in the "apm<N>_dut_list"
		// text.
		if (!r->all_nodes && nv(fmt_key("apm", idx, "_dut_list")).find(mac) == std::string::npos)
			continue;
		char names[256];
		if (!match_wifiband_from_dutlist(mac, idx, names, 255, 1))
			continue;
		// The result of append_fit is ignored, so an entry that does not fit is skipped while
		// later, shorter ones may still be added.
		append_fit(text,
			   "<0>" + field(names, sizeof(names)) + ">" + std::to_string(get_sdn_index_by_apm(r->idx)) + ">",
			   limit + 1);
	}
	for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
		Record r = new_record();
		if (!get_apg_rule_by_idx(idx, r.get()))
			continue;
		const int vid = get_sdn_vid_by_apg_rule(r.get());
		if (!apg_listable(r.get(), vid, mac))
			continue;
		if (!r->all_nodes && nv(fmt_key("apg", idx, "_dut_list")).find(mac) == std::string::npos)
			continue;
		char names[256];
		if (!match_wifiband_from_dutlist(mac, idx, names, 255, 0))
			continue;
		append_fit(text,
			   "<" + std::to_string(vid) + ">" + field(names, sizeof(names)) + ">" +
				   std::to_string(get_sdn_index(r->idx)) + ">",
			   limit + 1);
	}
	return rule_list_result(out, len, text);
}

extern "C" char *create_ap_lanif_rl(const char *mac, json_object *capability, char *out, int len)
{
	if (empty(mac) || !capability || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
		Record r = new_record();
		if (!get_apg_rule_by_idx(idx, r.get()))
			continue;
		const int vid = get_sdn_vid_by_apg_rule(r.get());
		// Unlike the Wi-Fi list, this list has no all_nodes exception: mac must occur in
		// "apg<N>_dut_list".
		if (!apg_listable(r.get(), vid, mac) || nv(fmt_key("apg", idx, "_dut_list")).find(mac) == std::string::npos)
			continue;
		char names[256];
		if (!match_lanports_from_dutlist(mac, capability, idx, names, 255))
			continue;
		append_fit(text, "<" + std::to_string(vid) + ">" + field(names, sizeof(names)) + ">", limit + 1);
	}
	return rule_list_result(out, len, text);
}

extern "C" char *create_mlo_rl(const char *mac, char *out, int len)
{
	// When "mld_enable" is 0, no list is built and NULL is returned.
	if (empty(mac) || !out || len <= 0 || nvram_get_int("mld_enable") == 0)
		return nullptr;
	return build_mlo_rule_list(mac, out, len);
}
