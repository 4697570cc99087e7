// The interface-allocation file and the search for free virtual interfaces.
#include "cm_sdn_ifnames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cm_files.h"
#include "cm_sdn_caps.h"
#include "cm_sdn_profiles.h"
#include "cm_sdn_util.h"
#include "shared.h"

using namespace sdn_detail;

namespace {

// Picks the copy of the allocation file that every reader opens: 1 means the persistent copy and
// any other value the temporary one. update_ifnames ignores it and writes the copy that its own
// argument names.
int g_ifnames_file_selector = 1;

// Creates a folder and its missing parents (mode 0755); 0 when it exists.
int make_dirs(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode) ? 0 : -1;
	// The search starts two characters from the end, so a trailing slash is skipped. For
	// "/jffs/.sys/confluo/" (19 characters) it starts at index 17 and finds the slash at 10, so
	// "/jffs/.sys" is made first. That call goes on to "/jffs", whose only slash is at 0, and the
	// recursion stops there.
	const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
	if (slash != std::string::npos && slash > 0)
		make_dirs(path.substr(0, slash));
	// The parent's result is not checked. A failed parent shows up as this mkdir failing, and
	// EEXIST also counts as success when another process made the folder first.
	return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

// Replaces path with text whole (cm_writeFileAtomic: whatever another user
// left at the name in /tmp is replaced too, nothing is written through it).
bool write_file_atomic(const std::string &path, const std::string &text)
{
	return cm_writeFileAtomic(path.c_str(), text, 0644);
}

bool write_json_file(const std::string &path, json_object *obj)
{
	// Plain form (no spacing); false when serialisation yields null or the write fails.
	const char *text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
	return text && write_file_atomic(path, text);
}

} // namespace

int sdn_ifnames_file_selector()
{
	return g_ifnames_file_selector;
}

void sdn_set_ifnames_file_selector(int value)
{
	// Only later reads see the change; a reader that already opened the file keeps its copy.
	g_ifnames_file_selector = value;
}

namespace {

std::string ifnames_path(bool persistent)
{
	return persistent ? APG_IFNAMES_USED_JFFS : APG_IFNAMES_USED_TMP;
}

// The file the readers open, by the selector.
JsonPtr read_ifnames_file()
{
	return read_json_file(ifnames_path(g_ifnames_file_selector == 1));
}

// The node's array of profile entries in the file the readers open; holder
// keeps the file's object alive.
json_object *node_entries(const char *mac, JsonPtr &holder)
{
	// The file has the shape {"vif_used": {mac: [entry, ...]}}. The returned array is owned by
	// holder's tree, so it must not outlive holder.
	holder = read_ifnames_file();
	json_object *node = get(get(holder.get(), "vif_used"), mac);
	return is_array(node) ? node : nullptr;
}

bool has_keys(json_object *entry)
{
	// Checks only that both keys are present, not what type their values are.
	return get(entry, "sdn_idx") && get(entry, "sdn_vid");
}

bool entry_is(json_object *entry, int vid, int sdn_idx)
{
	return has_keys(entry) && as_int(get(entry, "sdn_vid")) == vid && as_int(get(entry, "sdn_idx")) == sdn_idx;
}

json_object *first_entry(json_object *node, int vid, int sdn_idx)
{
	// Returns the first match only; a later duplicate of the same vid and sdn_idx is never seen by
	// readers.
	for (size_t i = 0; i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		if (entry_is(e, vid, sdn_idx))
			return e;
	}
	return nullptr;
}

// The interface name of a prefix on a node, "" when it has none.
std::string wl_ifname_of(const char *mac, const char *prefix)
{
	char name[132];
	if (!get_wificap_ifname_from_wlprefix(mac, prefix, name, sizeof(name)))
		return "";
	return field(name, sizeof(name));
}

json_object *new_band_entry(const char *mac, int band, const char *prefix)
{
	json_object *b = json_object_new_object();
	if (!b)
		return nullptr;
	// The cast wraps values outside 0..65535; for example -1 is stored as 65535.
	json_object_object_add(b, "band_idx", new_num_text(static_cast<uint16_t>(band)));
	json_object_object_add(b, "wl_prefix", new_text(prefix));
	json_object_object_add(b, "wl_ifname", new_text(wl_ifname_of(mac, prefix)));
	return b;
}

// Builds {"sdn_idx", "sdn_vid", "sdn_band": [one band entry]}. When either allocation fails, both
// are released and nothing is returned.
json_object *new_profile_entry(const char *mac, int vid, int sdn_idx, int band, const char *prefix)
{
	json_object *e = json_object_new_object();
	json_object *bands = json_object_new_array();
	if (!e || !bands) {
		json_object_put(e);
		json_object_put(bands);
		return nullptr;
	}
	json_object_object_add(e, "sdn_idx", new_num_text(sdn_idx));
	json_object_object_add(e, "sdn_vid", new_num_text(vid));
	json_object_array_add(bands, new_band_entry(mac, band, prefix));
	json_object_object_add(e, "sdn_band", bands);
	return e;
}

// A new array of (shared references to) the node's entries that have both
// keys and are not the entry of vid and sdn_idx.
json_object *entries_without(json_object *node, int vid, int sdn_idx)
{
	json_object *out = json_object_new_array();
	for (size_t i = 0; out && i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		if (has_keys(e) && !entry_is(e, vid, sdn_idx))
			json_object_array_add(out, json_object_get(e));
	}
	return out;
}

// Gives the node only its entries other than the entry of vid and sdn_idx;
// when there are none the node is left as it is. false when out of memory.
bool keep_other_entries(json_object *used, const char *mac, json_object *node, int vid, int sdn_idx)
{
	json_object *rest = entries_without(node, vid, sdn_idx);
	if (!rest)
		return false;
	if (json_object_array_length(rest) > 0)
		json_object_object_add(used, mac, rest);
	else
		json_object_put(rest);
	return true;
}

// Add inserts or updates one band. RemoveBand drops a band whose prefix matches. RemoveEntry drops
// one (vid, sdn_idx) entry. RemoveNode drops the node's whole array. update_apg_ifnames_used maps
// its arguments to one of these.
enum class Op { Add, RemoveBand, RemoveEntry, RemoveNode };

int update_ifnames(Op op, const char *mac, int vid, int sdn_idx, int band, const char *prefix, bool persistent)
{
	const std::string path = ifnames_path(persistent);
	JsonPtr root = read_json_file(path);
	const bool add = op == Op::Add;
	json_object *used = get(root.get(), "vif_used");
	// A missing file, or one without a "vif_used" object, is rebuilt only for Add; every removal
	// then fails with -1. A "vif_used" value that is not an object is replaced by the new one.
	if (!root || !used || !json_object_is_type(used, json_type_object)) {
		if (!add)
			return -1;
		if (!root)
			root.reset(json_object_new_object());
		used = json_object_new_object();
		if (!root || !used) {
			json_object_put(used);
			return -1;
		}
		json_object_object_add(root.get(), "vif_used", used);
	}
	// Every path that reaches the end rewrites the whole file, even where nothing changed (the
	// same prefix, or a band without wl_prefix), and returns 0 only when that write succeeds.
	const auto write = [&]() { return write_json_file(path, root.get()) ? 0 : -1; };
	json_object *node = nullptr;
	if (!json_object_object_get_ex(used, mac, &node)) {
		if (!add)
			return -1;
		json_object *arr = json_object_new_array();
		json_object *e = new_profile_entry(mac, vid, sdn_idx, band, prefix);
		if (!arr || !e) {
			json_object_put(arr);
			json_object_put(e);
			return -1;
		}
		json_object_array_add(arr, e);
		json_object_object_add(used, mac, arr);
		return write();
	}
	// A node value that is not an array fails every operation, Add included.
	if (!is_array(node))
		return -1;
	if (op == Op::RemoveNode) {
		json_object_object_del(used, mac);
		return write();
	}
	const size_t n = json_object_array_length(node);
	if (op == Op::RemoveEntry) {
		if (n == 0)
			return -1;
		// With a single entry, the entry must match before the node's key is deleted whole. With
		// several entries, they are filtered instead.
		if (n == 1) {
			if (!entry_is(json_object_array_get_idx(node, 0), vid, sdn_idx))
				return -1;
			json_object_object_del(used, mac);
			return write();
		}
		if (!keep_other_entries(used, mac, node, vid, sdn_idx))
			return -1;
		return write();
	}
	json_object *entry = first_entry(node, vid, sdn_idx);
	if (!entry) {
		if (!add)
			return -1;
		json_object *e = new_profile_entry(mac, vid, sdn_idx, band, prefix);
		if (!e)
			return -1;
		json_object_array_add(node, e);
		return write();
	}
	json_object *bands = get(entry, "sdn_band");
	// A missing or empty band list is replaced by a one-band list on Add; RemoveBand has nothing
	// to remove.
	if (!is_array(bands) || json_object_array_length(bands) == 0) {
		if (!add)
			return -1;
		json_object *arr = json_object_new_array();
		if (!arr)
			return -1;
		json_object_array_add(arr, new_band_entry(mac, band, prefix));
		json_object_object_add(entry, "sdn_band", arr);
		return write();
	}
	json_object *found = nullptr;
	const size_t nb = json_object_array_length(bands);
	// Only the first band entry with that band_idx is looked at, both for updating and for
	// checking the prefix.
	for (size_t i = 0; i < nb && !found; ++i) {
		json_object *b = json_object_array_get_idx(bands, i);
		json_object *bi = get(b, "band_idx");
		if (bi && as_int(bi) == band)
			found = b;
	}
	if (!found) {
		if (!add)
			return -1;
		json_object_array_add(bands, new_band_entry(mac, band, prefix));
		return write();
	}
	json_object *wp = get(found, "wl_prefix");
	if (!wp)
		return write();
	if (add) {
		// The same prefix leaves the entry as it is. A different one overwrites wl_prefix and
		// looks up wl_ifname again for the new prefix.
		if (as_text(wp) == prefix)
			return write();
		json_object_object_add(found, "wl_prefix", new_text(prefix));
		json_object_object_add(found, "wl_ifname", new_text(wl_ifname_of(mac, prefix)));
		return write();
	}
	// RemoveBand removes only when the stored prefix equals the given one; otherwise it still
	// rewrites the file and returns 0.
	if (as_text(wp) != prefix)
		return write();
	// The band is the entry's last one, so the whole profile entry is dropped instead of leaving
	// it with an empty band list.
	if (nb == 1) {
		if (!keep_other_entries(used, mac, node, vid, sdn_idx))
			return -1;
		return write();
	}
	json_object *keep = json_object_new_array();
	if (!keep)
		return -1;
	// Drops every band entry with this band_idx, not only the first. Entries without band_idx are
	// kept.
	for (size_t i = 0; i < nb; ++i) {
		json_object *b = json_object_array_get_idx(bands, i);
		json_object *bi = get(b, "band_idx");
		if (!bi || as_int(bi) != band)
			json_object_array_add(keep, json_object_get(b));
	}
	if (json_object_array_length(keep) > 0)
		json_object_object_add(entry, "sdn_band", keep);
	else
		json_object_put(keep);
	return write();
}

// The node's free interfaces of a band from the current (dir /tmp) or the
// persistent capability, in capability order.
std::vector<std::string> free_ifnames(const char *mac, int band, bool persistent)
{
	char buf[513];
	// The 512 limit leaves the 513th byte for the terminator. The persistent capability comes from
	// get_wificap_ifnames_2.
	const char *list = persistent ? get_wificap_ifnames_2(mac, band, 1, buf, 512, 0)
				      : get_wificap_ifnames(mac, band, 1, buf, 512, 0);
	std::vector<std::string> out;
	if (!list)
		return out;
	for (const std::string &w : words(field(buf, sizeof(buf))))
		if (get_sdn_vid_by_ifname_used(mac, w.c_str()) == -1)
			out.push_back(w);
	return out;
}

char *find_unused_ifnames(const char *mac, int band, char *out, int len, bool persistent)
{
	// Cleared first, so a caller reads an empty string on every failure.
	out[0] = 0;
	return list_result(out, len, free_ifnames(mac, band, persistent));
}

char *find_unused_ifnames_tmp(const char *mac, int band, char *out, int len)
{
	return find_unused_ifnames(mac, band, out, len, false);
}

char *find_unused_ifnames_jffs(const char *mac, int band, char *out, int len)
{
	return find_unused_ifnames(mac, band, out, len, true);
}

char *first_unused_ifname(const char *mac, int band, char *out, int len, bool persistent)
{
	out[0] = 0;
	std::vector<std::string> names = free_ifnames(mac, band, persistent);
	// A name that does not fit with its terminator gives null rather than a truncated name; with
	// len 6, "wl0.1" (5 characters) fits.
	if (names.empty() || names[0].size() >= static_cast<size_t>(len))
		return nullptr;
	return put(out, len, names[0]);
}

char *find_unused_ifname_sunit(const char *mac, int band, char *out, int len, int subunit, bool persistent)
{
	out[0] = 0;
	for (const std::string &w : free_ifnames(mac, band, persistent)) {
		int s = 0;
		// Only the subunit that prefix_subunit parses is compared; names it cannot parse are
		// skipped.
		if (prefix_subunit(w, nullptr, &s) && s == subunit && w.size() < static_cast<size_t>(len))
			return put(out, len, w);
	}
	return nullptr;
}

int match_unused_subunit(const char *mac, int band, int subunit, bool persistent)
{
	for (const std::string &w : free_ifnames(mac, band, persistent)) {
		int s = 0;
		if (prefix_subunit(w, nullptr, &s) && s == subunit)
			return 1;
	}
	// Returns 1 for a match and -1 otherwise, never 0.
	return -1;
}

int match_unused_subunit_tmp(const char *mac, int band, int subunit)
{
	return match_unused_subunit(mac, band, subunit, false);
}

int match_unused_subunit_jffs(const char *mac, int band, int subunit)
{
	return match_unused_subunit(mac, band, subunit, true);
}

int unused_subunit_by_band(const char *mac, int mask, bool persistent)
{
	int first = -1;
	// The base band is the first bit of band_bit_table found in the mask. Its bit value is then
	// passed as the band to free_ifnames.
	for (int bit : band_bit_table)
		if (mask & bit) {
			first = bit;
			break;
		}
	if (first < 0)
		return -1;
	for (const std::string &w : free_ifnames(mac, first, persistent)) {
		int s = 0;
		if (!prefix_subunit(w, nullptr, &s))
			continue;
		bool all = true;
		// Every other bit of the mask that is numerically greater than the base must have a free
		// name with the same subunit. For example, if the base band has subunits 2 and 3 free and
		// the other band only 3, the result is 3.
		for (int bit : band_bit_table)
			if (bit > first && (mask & bit) &&
			    (persistent ? match_unused_subunit_jffs(mac, bit, s) : match_unused_subunit_tmp(mac, bit, s)) != 1) {
				all = false;
				break;
			}
		if (all)
			return s;
	}
	return -1;
}

// The interface names of a profile on a node, from the allocation file (or,
// for this node, from the platform), comma-separated.
char *collect_sdn_wifi_ifnames(const char *mac, int index, char *out, int len, int kind)
{
	out[0] = 0;
	int vid, sdn_idx;
	// kind 1 treats index as an APM rule with vid 0. Any other kind treats it as an APG profile,
	// whose vid comes from its VLAN rule list.
	if (kind == 1) {
		vid = 0;
		sdn_idx = get_sdn_index_by_apm(index);
	} else {
		vid = get_vid_from_vlan_rl(index);
		sdn_idx = get_sdn_index(index);
	}
	char prefixes[256];
	if (!get_ifnames_used_by_sdn_vid(mac, vid, sdn_idx, prefixes, 255)) {
		// When the file has no entry, only this node may fall back to the platform's interfaces
		// for the profile.
		if (!is_own(mac) || !get_ap_wifi_ifnames_by_sdn(sdn_idx, -1, prefixes, 255))
			return nullptr;
	}
	std::vector<std::string> names;
	for (const std::string &p : words(field(prefixes, sizeof(prefixes)))) {
		char name[64];
		// A prefix with no interface name in the capability is left out of the list.
		if (get_wificap_ifname_from_wlprefix(mac, p.c_str(), name, 64))
			names.push_back(field(name, sizeof(name)));
	}
	return list_result(out, len, names, ",");
}

} // namespace

extern "C" int update_apg_ifnames_used(int action, const char *mac, int vid, int sdn_idx, int band, const char *prefix,
				       int persistent)
{
	// The confluo folder is made before the arguments are checked, so this happens even for a call
	// that then fails. The result of make_dirs is not checked.
	if (persistent) {
		struct stat st;
		if (stat(SDN_CONFLUO_DIR, &st) != 0) {
			cprintf("create a folder for confluo (%s)\n", SDN_CONFLUO_DIR);
			make_dirs(SDN_CONFLUO_DIR);
		}
	}
	if (empty(mac))
		return -1;
	Op op;
	// action 1 needs a prefix. action 0 with a prefix removes one band. Without a prefix, a
	// non-negative vid and sdn_idx remove one entry, and any other case removes every entry of the
	// node (for example vid -1). Any other action returns -1.
	if (action == 1 && !empty(prefix))
		op = Op::Add;
	else if (action == 0 && !empty(prefix))
		op = Op::RemoveBand;
	else if (action == 0 && vid >= 0 && sdn_idx >= 0)
		op = Op::RemoveEntry;
	else if (action == 0)
		op = Op::RemoveNode;
	else
		return -1;
	return update_ifnames(op, mac, vid, sdn_idx, band, prefix, persistent != 0);
}

extern "C" char *get_used_vid_by_dut_mac(const char *mac, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	json_object *node = node_entries(mac, holder);
	if (!node)
		return nullptr;
	std::vector<std::string> items;
	for (size_t i = 0; i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		if (has_keys(e))
			items.push_back(std::to_string(as_int(get(e, "sdn_vid"))) + "," +
					std::to_string(as_int(get(e, "sdn_idx"))));
	}
	return list_result(out, len, items);
}

extern "C" char *get_ifnames_used_by_sdn_vid(const char *mac, int vid, int sdn_idx, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	json_object *node = node_entries(mac, holder);
	json_object *entry = node ? first_entry(node, vid, sdn_idx) : nullptr;
	json_object *bands = get(entry, "sdn_band");
	if (!is_array(bands))
		return nullptr;
	std::vector<std::string> items;
	for (size_t i = 0; i < json_object_array_length(bands); ++i) {
		json_object *p = get(json_object_array_get_idx(bands, i), "wl_prefix");
		// Bands without a prefix or with an empty one are skipped.
		if (p && !as_text(p).empty())
			items.push_back(as_text(p));
	}
	return list_result(out, len, items);
}

extern "C" int get_sdn_vid_by_ifname_used(const char *mac, const char *prefix)
{
	if (empty(mac) || empty(prefix))
		return -1;
	JsonPtr holder;
	json_object *node = node_entries(mac, holder);
	for (size_t i = 0; node && i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		json_object *vid = get(e, "sdn_vid"), *bands = get(e, "sdn_band");
		// Only sdn_vid and a band array are required here; the vid of the first entry in file
		// order that holds the prefix is returned.
		if (!vid || !is_array(bands))
			continue;
		for (size_t k = 0; k < json_object_array_length(bands); ++k) {
			json_object *p = get(json_object_array_get_idx(bands, k), "wl_prefix");
			if (p && as_text(p) == prefix)
				return as_int(vid);
		}
	}
	return -1;
}

extern "C" char *get_ifname_used_by_band(const char *mac, int vid, int sdn_idx, int band, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	json_object *node = node_entries(mac, holder);
	json_object *bands = get(node ? first_entry(node, vid, sdn_idx) : nullptr, "sdn_band");
	for (size_t i = 0; is_array(bands) && i < json_object_array_length(bands); ++i) {
		json_object *b = json_object_array_get_idx(bands, i);
		json_object *bi = get(b, "band_idx"), *p = get(b, "wl_prefix");
		if (bi && as_int(bi) == band && p)
			return as_text(p).size() < static_cast<size_t>(len) ? put(out, len, as_text(p)) : nullptr;
	}
	return nullptr;
}

extern "C" int num_of_vif_used(const char *mac, int band)
{
	if (empty(mac))
		return 0;
	JsonPtr holder;
	json_object *node = node_entries(mac, holder);
	int n = 0;
	for (size_t i = 0; node && i < json_object_array_length(node); ++i) {
		json_object *bands = get(json_object_array_get_idx(node, i), "sdn_band");
		// Counts band entries across all the node's profiles; a band entry with an empty prefix is
		// not counted.
		for (size_t k = 0; is_array(bands) && k < json_object_array_length(bands); ++k) {
			json_object *b = json_object_array_get_idx(bands, k);
			json_object *bi = get(b, "band_idx"), *p = get(b, "wl_prefix");
			if (bi && as_int(bi) == band && p && !as_text(p).empty())
				++n;
		}
	}
	return n;
}

extern "C" char *match_wifiband_from_dutlist(const char *mac, int index, char *out, int len, int kind)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	return collect_sdn_wifi_ifnames(mac, index, out, len, kind);
}

extern "C" int sync_apg_ifnames_to_jffs(void)
{
	struct stat st;
	// lstat does not follow a link, so a link left at the name also counts as present.
	if (lstat(APG_IFNAMES_USED_TMP, &st) != 0)
		return 0;
	// The temporary copy lies in /tmp, where any local user may leave a
	// file: only the agent's own is taken.
	const bool own = cm_isOwnFile(APG_IFNAMES_USED_TMP);
	std::string text;
	JsonPtr tmp = own && cm_readOwnFile(APG_IFNAMES_USED_TMP, kMaxFile, &text) ? parse_json_object(text)
										    : nullptr;
	if (tmp) {
		check_apg_ifnames_used_dir(SDN_CONFLUO_DIR);
		JsonPtr jffs = read_json_file(APG_IFNAMES_USED_JFFS);
		bool ok;
		if (jffs) {
			json_object_object_foreach(tmp.get(), key, val)
			{
				// The merge is by top-level key, so the temporary "vif_used" object replaces the
				// persistent one whole, with no merge node by node.
				json_object_object_add(jffs.get(), key, json_object_get(val));
			}
			ok = write_json_file(APG_IFNAMES_USED_JFFS, jffs.get());
		} else {
			// No persistent copy, or one that cannot be read: the
			// temporary copy's bytes take its place.
			ok = write_file_atomic(APG_IFNAMES_USED_JFFS, text);
		}
		if (!ok)
			return -1; // kept for a later try
	}
	// A copy that cannot be read (broken, or not the agent's) goes too, so
	// that the next sync starts clean; whatever else lies at the name is
	// taken out of it and removed.
	if (!own)
		return cm_makeRoomForOwnFile(APG_IFNAMES_USED_TMP) ? 0 : -1;
	// Removed as the agent removes its files: a second name another user
	// made of it since it was read is emptied.
	return cm_removeOwnFile(APG_IFNAMES_USED_TMP) ? 0 : -1;
}

extern "C" void get_apg_ifnames_used_filename(char *buf, int size)
{
	if (buf && size > 0)
		put(buf, size, APG_IFNAMES_USED_JFFS);
}

extern "C" int unlink_apg_ifnames_in_tmp(void)
{
	struct stat st;
	// Nothing at the name counts as success.
	if (lstat(APG_IFNAMES_USED_TMP, &st) != 0)
		return 0;
	return cm_removeOwnFile(APG_IFNAMES_USED_TMP) ? 0 : -1;
}

extern "C" int check_apg_ifnames_used_dir(const char *path)
{
	// Only paths under "/jffs/.sys/" are created; any other path returns 0 without doing anything.
	if (empty(path) || !std::strstr(path, "/jffs/.sys/"))
		return 0;
	return make_dirs(path);
}

extern "C" char *get_unused_ifnames_by_dut(const char *mac, int band, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	// The names without _2 search the current capability and the _2 names search the persistent
	// one; all of them check usage against the file chosen by the selector.
	return find_unused_ifnames_tmp(mac, band, out, len);
}

extern "C" char *get_unused_ifnames_by_dut_2(const char *mac, int band, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	return find_unused_ifnames_jffs(mac, band, out, len);
}

extern "C" char *get_unused_ifname_by_dut(const char *mac, int band, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	return first_unused_ifname(mac, band, out, len, false);
}

extern "C" char *get_unused_ifname_by_dut_2(const char *mac, int band, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	return first_unused_ifname(mac, band, out, len, true);
}

extern "C" char *get_unused_ifname_by_dut_sunit(const char *mac, int band, char *out, int len, int subunit)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	return find_unused_ifname_sunit(mac, band, out, len, subunit, false);
}

extern "C" char *get_unused_ifname_by_dut_sunit_2(const char *mac, int band, char *out, int len, int subunit)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	return find_unused_ifname_sunit(mac, band, out, len, subunit, true);
}

extern "C" int check_unused_ifname_match_subunit(const char *mac, int band, int subunit)
{
	if (empty(mac))
		return -1;
	return match_unused_subunit_tmp(mac, band, subunit);
}

extern "C" int check_unused_ifname_match_subunit_2(const char *mac, int band, int subunit)
{
	if (empty(mac))
		return -1;
	return match_unused_subunit_jffs(mac, band, subunit);
}

extern "C" int get_unused_subunit_by_band(const char *mac, int band)
{
	if (empty(mac))
		return -1;
	return unused_subunit_by_band(mac, band, false);
}

extern "C" int get_unused_subunit_by_band_2(const char *mac, int band)
{
	if (empty(mac))
		return -1;
	return unused_subunit_by_band(mac, band, true);
}

extern "C" int num_of_no_used_vif_from_wificap(const char *mac, int band)
{
	if (empty(mac))
		return 0;
	char buf[513];
	if (!get_wificap_ifnames(mac, band, 1, buf, 512, 0))
		return 0;
	// Counts every name in the current capability list for the band. Unlike free_ifnames, it does
	// not check the allocation file.
	return static_cast<int>(words(field(buf, sizeof(buf))).size());
}
