// The SDN and guest-network rule interface, the node's Wi-Fi band and port
// capabilities and the guest-network queries, filled from the node's
// fixture file /tmp/.sdn/rules.json (read afresh at every call) and from the
// Wi-Fi unit settings ("wl_ifnames", "wl<u>_nband").
#include "sdn_rule.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nvram.h"
#include "shared.h"

namespace {

// Deleter that lets a Json owner release its reference with json_object_put when it goes out of
// scope. Every public call below holds its parsed fixture this way, so no parsed tree outlives the
// call.
struct JsonPut {
	void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Parses the fixture file anew on each call. The result is null when the file is missing, cannot
// be parsed or has a top level that is not an object. Every helper below accepts that null, so
// callers simply see absent keys.
Json load_fixture()
{
	Json root(json_object_from_file(SDN_FIXTURE_FILE));
	if (root && !json_object_is_type(root.get(), json_type_object))
		root.reset();
	return root;
}

// Null unless o is an object holding key. A null or non-object o is allowed, so lookups can be
// chained, as in member(member(root, "sdn_ifnames"), "3").
json_object *member(json_object *o, const char *key)
{
	json_object *v = nullptr;
	if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v))
		return nullptr;
	return v;
}

// The default applies only when the key is absent; a present key holding 0 still gives 0.
int int_of(json_object *o, const char *key, int dflt = 0)
{
	json_object *v = member(o, key);
	return v ? json_object_get_int(v) : dflt;
}

// An absent key gives an empty string. Callers that must tell absent from empty check member
// first, as get_sdn_type_by_apm does.
std::string text_of(json_object *o, const char *key)
{
	json_object *v = member(o, key);
	const char *s = v ? json_object_get_string(v) : nullptr;
	return s ? s : "";
}

// Zero for a null or non-array value, so loops bounded by it do nothing.
size_t array_len(json_object *a)
{
	return a && json_object_is_type(a, json_type_array) ? json_object_array_length(a) : 0;
}

// Copies text into a field: at most the field's size. A text that fills the
// field leaves no NUL, as a faulty platform would; readers must bound it.
void put_text(char *field, size_t size, const std::string &text)
{
	std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// True when the fixture tells this call to fail.
bool failing(json_object *root, const char *call)
{
	// The "fail" member is an array of call names. With no fixture or no such array, no call
	// fails.
	json_object *fail = member(root, "fail");
	for (size_t i = 0; i < array_len(fail); ++i) {
		const char *w = json_object_get_string(json_object_array_get_idx(fail, i));
		if (w && std::strcmp(w, call) == 0)
			return true;
	}
	return false;
}

// The first element of an array member whose key holds value.
json_object *find_by(json_object *root, const char *array, const char *key, int value)
{
	json_object *a = member(root, array);
	for (size_t i = 0; i < array_len(a); ++i) {
		json_object *e = json_object_array_get_idx(a, i);
		// The key must be present, so an element lacking it never matches a value of 0.
		if (member(e, key) && int_of(e, key) == value)
			return e;
	}
	return nullptr;
}

// kind names the top-level array: "apg" or "apm" in the calls here.
json_object *profile(json_object *root, const char *kind, int idx)
{
	return find_by(root, kind, "idx", idx);
}

// Each array is copied up to its fixed capacity; "enabled" defaults to 1 when absent.
void fill_profile(json_object *p, sdn_profile_record *r)
{
	r->idx = int_of(p, "idx");
	r->enabled = int_of(p, "enabled", 1);
	put_text(r->ssid, sizeof(r->ssid), text_of(p, "ssid"));
	r->closed = int_of(p, "closed");
	json_object *bands = member(p, "bands");
	const size_t nb = array_len(bands);
	for (size_t i = 0; i < nb && i < SDN_BAND_ENTRIES; ++i) {
		json_object *b = json_object_array_get_idx(bands, i);
		sdn_band_entry &e = r->bands[i];
		e.band = static_cast<uint16_t>(int_of(b, "band"));
		put_text(e.auth_mode, sizeof(e.auth_mode), text_of(b, "auth_mode"));
		put_text(e.crypto, sizeof(e.crypto), text_of(b, "crypto"));
		put_text(e.wpa_psk, sizeof(e.wpa_psk), text_of(b, "wpa_psk"));
		e.radius_idx = int_of(b, "radius_idx");
	}
	// Each count defaults to the number of elements copied, but an explicit count in the fixture
	// wins even when it disagrees with the entries. For example, two "bands" elements and no
	// "band_count" give band_count 2.
	r->band_count = int_of(p, "band_count", static_cast<int>(nb < SDN_BAND_ENTRIES ? nb : SDN_BAND_ENTRIES));
	r->bw_enabled = int_of(p, "bw_enabled");
	// The bandwidth values are read as 64-bit numbers and truncated to 32 bits.
	r->bw_ul = static_cast<uint32_t>(json_object_get_int64(member(p, "bw_ul")));
	r->bw_dl = static_cast<uint32_t>(json_object_get_int64(member(p, "bw_dl")));
	r->timesched = int_of(p, "timesched");
	json_object *sched = member(p, "sched");
	const size_t ns = array_len(sched);
	for (size_t i = 0; i < ns && i < SDN_SCHED_ITEMS; ++i)
		put_text(r->sched[i], sizeof(r->sched[i]), json_object_get_string(json_object_array_get_idx(sched, i)));
	r->sched_count = int_of(p, "sched_count", static_cast<int>(ns < SDN_SCHED_ITEMS ? ns : SDN_SCHED_ITEMS));
	put_text(r->expiretime, sizeof(r->expiretime), text_of(p, "expiretime"));
	r->ap_isolate = int_of(p, "ap_isolate");
	put_text(r->macmode, sizeof(r->macmode), text_of(p, "macmode"));
	json_object *macs = member(p, "maclist");
	const size_t nm = array_len(macs);
	for (size_t i = 0; i < nm && i < SDN_MACLIST_ITEMS; ++i)
		put_text(r->maclist[i], sizeof(r->maclist[i]), json_object_get_string(json_object_array_get_idx(macs, i)));
	r->maclist_count = int_of(p, "maclist_count", static_cast<int>(nm < SDN_MACLIST_ITEMS ? nm : SDN_MACLIST_ITEMS));
	r->iot_max_cmpt = int_of(p, "iot_max_cmpt");
	json_object *duts = member(p, "duts");
	const size_t nd = array_len(duts);
	for (size_t i = 0; i < nd && i < SDN_DUT_ROWS; ++i) {
		json_object *d = json_object_array_get_idx(duts, i);
		put_text(r->duts[i].mac, sizeof(r->duts[i].mac), text_of(d, "mac"));
		r->duts[i].band = static_cast<uint16_t>(int_of(d, "band"));
		put_text(r->duts[i].lanport, sizeof(r->duts[i].lanport), text_of(d, "lanport"));
	}
	r->dut_count = int_of(p, "dut_count", static_cast<int>(nd < SDN_DUT_ROWS ? nd : SDN_DUT_ROWS));
	r->all_nodes = int_of(p, "all_nodes");
	r->mlo = static_cast<uint16_t>(int_of(p, "mlo"));
	r->be11 = int_of(p, "11be");
	r->skip = int_of(p, "skip");
}

// Returns record when the profile exists. Returns null when record is null, when the fixture fails
// this call, or when no profile of this kind has this idx.
sdn_profile_record *fetch(const char *kind, const char *call, int idx, sdn_profile_record *record)
{
	Json root = load_fixture();
	if (!record || failing(root.get(), call))
		return nullptr;
	json_object *p = profile(root.get(), kind, idx);
	if (!p)
		return nullptr;
	fill_profile(p, record);
	return record;
}

// Zeroes the entry first, so a text field shorter than its size ends with a NUL; "enabled"
// defaults to 1.
void fill_mtlan(json_object *m, mtlan_entry *e)
{
	std::memset(e, 0, sizeof(*e));
	e->enabled = int_of(m, "enabled", 1);
	e->vid = int_of(m, "vid");
	e->sdn_idx = int_of(m, "sdn_idx");
	put_text(e->type, sizeof(e->type), text_of(m, "type"));
	e->subnet_idx = int_of(m, "subnet_idx");
	e->apg_idx = int_of(m, "apg_idx");
	e->apm_idx = int_of(m, "apm_idx");
}

// The multi-LANs whose key holds value (every one for a NULL key).
int collect_mtlan(const char *call, const char *key, int value, mtlan_entry *array, int *count)
{
	Json root = load_fixture();
	// Returns 0 and leaves *count alone on a null argument or a failing call. Otherwise it returns
	// 1, with *count set to the number written, capped at SDN_MTLAN_MAX. That cap equals the
	// number of entries INIT_MTLAN allocates.
	if (!array || !count || failing(root.get(), call))
		return 0;
	json_object *a = member(root.get(), "mtlan");
	int n = 0;
	for (size_t i = 0; i < array_len(a) && n < SDN_MTLAN_MAX; ++i) {
		json_object *m = json_object_array_get_idx(a, i);
		if (key && int_of(m, key) != value)
			continue;
		fill_mtlan(m, &array[n++]);
	}
	*count = n;
	return 1;
}

// 1 when the first multi-LAN whose key holds value is enabled, with an absent "enabled" counting
// as enabled. 0 when that entry is disabled or when none matches.
int mtlan_enabled(const char *key, int value)
{
	Json root = load_fixture();
	json_object *m = find_by(root.get(), "mtlan", key, value);
	return m ? int_of(m, "enabled", 1) != 0 : 0;
}

// Writes at most len-1 characters plus a NUL, truncating longer text. Null only for a null buf or
// a non-positive len.
char *copy_out(const std::string &text, char *buf, int len)
{
	if (!buf || len <= 0)
		return nullptr;
	std::snprintf(buf, static_cast<size_t>(len), "%s", text.c_str());
	return buf;
}

// Always yields at least one piece. Empty text gives one empty piece, a trailing separator gives a
// trailing empty piece, and "a,,b" gives "a", "", "b".
std::vector<std::string> split(const std::string &text, char sep)
{
	std::vector<std::string> out;
	std::string cur;
	for (char c : text) {
		if (c == sep) {
			out.push_back(cur);
			cur.clear();
		} else
			cur += c;
	}
	out.push_back(cur);
	return out;
}

// The records of a rule text: the pieces between '<', empty ones dropped.
std::vector<std::vector<std::string>> rule_records(const char *text)
{
	// For "<eth1>10,20<eth2>30" the pieces are "", "eth1>10,20" and "eth2>30". The empty one is
	// dropped and the others split on '>' into ["eth1","10,20"] and ["eth2","30"].
	std::vector<std::vector<std::string>> out;
	for (const std::string &piece : split(text, '<'))
		if (!piece.empty())
			out.push_back(split(piece, '>'));
	return out;
}

// A whole decimal number (an optional '-' and digits) within int range.
bool read_int(const std::string &text, int *out)
{
	if (text.empty() || text.size() > 10)
		return false;
	char *end = nullptr;
	const long v = std::strtol(text.c_str(), &end, 10);
	// Any character strtol leaves unread, such as a trailing space, rejects the text.
	if (*end || end == text.c_str())
		return false;
	*out = static_cast<int>(v);
	return true;
}

// The wl<unit>_nband setting as a number, or -1 when it is unset or empty.
int nband_of(int unit)
{
	char key[32];
	std::snprintf(key, sizeof(key), "wl%d_nband", unit);
	const char *v = nvram_get(key);
	return v && *v ? std::atoi(v) : -1;
}

} // namespace

/* ---- Profiles ---- */

extern "C" sdn_profile_record *get_apg_rule_by_idx(int idx, sdn_profile_record *record)
{
	// Copies the apg profile whose "idx" equals idx into record.
	return fetch("apg", "get_apg_rule_by_idx", idx, record);
}

extern "C" sdn_profile_record *get_apm_rule_by_idx(int idx, sdn_profile_record *record)
{
	return fetch("apm", "get_apm_rule_by_idx", idx, record);
}

// Looks up the apm profile by record->idx alone and copies its "type". Null when there is no such
// profile or it has no "type"; a present but empty type gives an empty string.
extern "C" char *get_sdn_type_by_apm(const sdn_profile_record *record, char *buf, int len)
{
	if (!record || !buf || len <= 0)
		return nullptr;
	Json root = load_fixture();
	json_object *p = profile(root.get(), "apm", record->idx);
	if (!p || !member(p, "type"))
		return nullptr;
	return copy_out(text_of(p, "type"), buf, len);
}

// -1 for a null record, a missing apg profile, or a profile without "vid".
extern "C" int get_sdn_vid_by_apg_rule(const sdn_profile_record *record)
{
	if (!record)
		return -1;
	Json root = load_fixture();
	json_object *p = profile(root.get(), "apg", record->idx);
	return p ? int_of(p, "vid", -1) : -1;
}

extern "C" int get_sdn_index(int apg_idx)
{
	Json root = load_fixture();
	json_object *p = profile(root.get(), "apg", apg_idx);
	return p ? int_of(p, "sdn_idx", -1) : -1;
}

extern "C" int get_sdn_index_by_apm(int apm_idx)
{
	Json root = load_fixture();
	json_object *p = profile(root.get(), "apm", apm_idx);
	return p ? int_of(p, "sdn_idx", -1) : -1;
}

// Returns 0 for a null record, a non-positive index, no matching "radius" entry, or a failing
// call. Otherwise it sets idx and fills up to four server blocks from "servers", leaving any later
// blocks as they were.
extern "C" int match_radius_rl_by_cpidx(radius_server_record *record, int radius_idx)
{
	if (!record || radius_idx <= 0)
		return 0;
	Json root = load_fixture();
	json_object *r = find_by(root.get(), "radius", "idx", radius_idx);
	if (!r || failing(root.get(), "match_radius_rl_by_cpidx"))
		return 0;
	record->idx = radius_idx;
	json_object *servers = member(r, "servers");
	for (size_t i = 0; i < array_len(servers) && i < 4; ++i) {
		json_object *s = json_object_array_get_idx(servers, i);
		radius_server_block &b = record->servers[i];
		put_text(b.addr, sizeof(b.addr), text_of(s, "addr"));
		b.port = int_of(s, "port");
		put_text(b.key, sizeof(b.key), text_of(s, "key"));
	}
	return 1;
}

// *count is zeroed before the lookup, so every 0 return after the argument check reports no rows.
// Each row is zeroed before it is filled, and at most max rows are written. The last argument is
// unused.
extern "C" int get_apg_dutlist(int apg_idx, dut_row *rows, int max, int *count, int)
{
	if (!rows || max <= 0 || !count)
		return 0;
	*count = 0;
	Json root = load_fixture();
	json_object *p = profile(root.get(), "apg", apg_idx);
	if (!p || failing(root.get(), "get_apg_dutlist"))
		return 0;
	json_object *duts = member(p, "duts");
	int n = 0;
	for (size_t i = 0; i < array_len(duts) && n < max; ++i, ++n) {
		json_object *d = json_object_array_get_idx(duts, i);
		std::memset(&rows[n], 0, sizeof(rows[n]));
		put_text(rows[n].mac, sizeof(rows[n].mac), text_of(d, "mac"));
		rows[n].band = static_cast<uint16_t>(int_of(d, "band"));
		put_text(rows[n].lanport, sizeof(rows[n].lanport), text_of(d, "lanport"));
	}
	*count = n;
	return 1;
}

/* ---- Multi-LANs ---- */

extern "C" void *INIT_MTLAN(size_t size)
{
	// Only the three record types handled here may be allocated. The block is zeroed and holds
	// SDN_MTLAN_MAX records, matching the cap collect_mtlan writes to; release it with FREE_MTLAN.
	if (size != sizeof(radius_server_record) && size != sizeof(mtlan_entry) &&
	    size != sizeof(dut_list_entry))
		return nullptr;
	Json root = load_fixture();
	if (failing(root.get(), "INIT_MTLAN"))
		return nullptr;
	return std::calloc(SDN_MTLAN_MAX, size);
}

extern "C" void FREE_MTLAN(void *block)
{
	std::free(block);
}

extern "C" int get_mtlan(mtlan_entry *array, int *count)
{
	return collect_mtlan("get_mtlan", nullptr, 0, array, count);
}

extern "C" int get_mtlan_by_idx(int kind, int idx, mtlan_entry *array, int *count)
{
	// kind 1 selects by apg_idx; any other kind selects by sdn_idx.
	return collect_mtlan("get_mtlan_by_idx", kind == 1 ? "apg_idx" : "sdn_idx", idx, array, count);
}

extern "C" int get_mtlan_enable_by_idx(int apg_idx)
{
	return mtlan_enabled("apg_idx", apg_idx);
}

extern "C" int get_mtlan_enable_by_apm_idx(int apm_idx)
{
	return mtlan_enabled("apm_idx", apm_idx);
}

extern "C" int get_mtlan_enable_by_vid(int vid)
{
	return mtlan_enabled("vid", vid);
}

// 1 when any multi-LAN has this vid, whether or not it is enabled.
extern "C" int find_mtvlan(int vid)
{
	Json root = load_fixture();
	return find_by(root.get(), "mtlan", "vid", vid) ? 1 : 0;
}

extern "C" int get_mtlan_maxinum(void)
{
	Json root = load_fixture();
	// SDN_MTLAN_MAX when the fixture has no "mtlan_max".
	return int_of(root.get(), "mtlan_max", SDN_MTLAN_MAX);
}

// The last argument is unused. Null when the key is absent or the call is set to fail.
extern "C" char *get_availabel_sdn_index(char *buf, int len, int)
{
	Json root = load_fixture();
	if (!member(root.get(), "available_sdn_index") || failing(root.get(), "get_availabel_sdn_index"))
		return nullptr;
	return copy_out(text_of(root.get(), "available_sdn_index"), buf, len);
}

// "sdn_ifnames" is keyed by the decimal index, so sdn_idx 3 reads key "3". An empty value counts
// as absent, and the second argument is unused.
extern "C" char *get_ap_wifi_ifnames_by_sdn(int sdn_idx, int, char *buf, int len)
{
	Json root = load_fixture();
	const std::string key = std::to_string(sdn_idx);
	json_object *v = member(member(root.get(), "sdn_ifnames"), key.c_str());
	const char *s = v ? json_object_get_string(v) : nullptr;
	if (!s || !*s)
		return nullptr;
	return copy_out(s, buf, len);
}

extern "C" char *query_mlo_all_mac(const char *mac, char *buf, int len)
{
	if (!mac || !buf || len <= 0)
		return nullptr;
	// buf is emptied first, so it holds an empty string whenever the lookup returns null.
	buf[0] = 0;
	Json root = load_fixture();
	json_object *v = member(member(root.get(), "mlo_macs"), mac);
	const char *s = v ? json_object_get_string(v) : nullptr;
	if (!s || !*s)
		return nullptr;
	return copy_out(s, buf, len);
}

/* ---- Rule-list parsers ---- */

extern "C" int get_vlan_trunk_rule_list_from_buffer(const char *text, vlan_trunk_record *records, int max,
						    int *count)
{
	// Returns -1 only for null text or records. Otherwise it returns the number of records
	// written, at most max, and also stores it in *count when given.
	if (!text || !records)
		return -1;
	int n = 0;
	for (const auto &f : rule_records(text)) {
		if (n >= max)
			break;
		// The port must be non-empty and shorter than its field, so the zeroed record keeps a NUL
		// after it. Fields past the second are ignored.
		if (f.size() < 2 || f[0].empty() || f[0].size() >= sizeof(records[n].port))
			continue;
		// The record is built aside and copied only when complete, so a dropped record never
		// touches records[n].
		vlan_trunk_record r{};
		bool ok = true;
		// Every comma-separated word must be a whole number, and there may be at most
		// SDN_TRUNK_VIDS of them; one bad word drops the whole record. An empty list, as in
		// "<eth1>", splits into one empty word and is dropped too.
		for (const std::string &w : split(f[1], ',')) {
			int vid = 0;
			if (!read_int(w, &vid) || r.vid_count >= SDN_TRUNK_VIDS) {
				ok = false;
				break;
			}
			r.vids[r.vid_count++] = vid;
		}
		if (!ok)
			continue;
		std::memcpy(r.port, f[0].data(), f[0].size());
		records[n++] = r;
	}
	if (count)
		*count = n;
	return n;
}

extern "C" int get_ap_lanif_rl_from_buffer(const char *text, ap_lanif_record *records, int max, int *count)
{
	if (!text || !records)
		return -1;
	int n = 0;
	for (const auto &f : rule_records(text)) {
		if (n >= max)
			break;
		int vid = 0;
		// The vid comes first and the interface list second, so "<10>eth1 eth2" gives vid 10 and
		// ifnames "eth1 eth2". The list must be shorter than its field so the zeroed record keeps
		// its NUL.
		if (f.size() < 2 || !read_int(f[0], &vid) || f[1].size() >= sizeof(records[n].ifnames))
			continue;
		std::memset(&records[n], 0, sizeof(records[n]));
		records[n].vid = vid;
		std::memcpy(records[n].ifnames, f[1].data(), f[1].size());
		++n;
	}
	if (count)
		*count = n;
	return n;
}

extern "C" int get_ap_wifi_rl_from_buffer(const char *text, ap_wifi_record *records, int max, int *count)
{
	if (!text || !records)
		return -1;
	int n = 0;
	for (auto f : rule_records(text)) {
		if (n >= max)
			break;
		// "<20>wl0.1>2>" splits into "20", "wl0.1", "2" and "". Dropping the empty fourth field
		// gives the same record as "<20>wl0.1>2": vid 20, ifnames "wl0.1", sdn_idx 2.
		if (f.size() == 4 && f[3].empty())
			f.pop_back(); // the form with a final '>'
		int vid = 0, sdn = 0;
		if (f.size() != 3 || !read_int(f[0], &vid) || !read_int(f[2], &sdn) ||
		    f[1].size() >= sizeof(records[n].ifnames))
			continue;
		std::memset(&records[n], 0, sizeof(records[n]));
		records[n].vid = vid;
		std::memcpy(records[n].ifnames, f[1].data(), f[1].size());
		records[n].sdn_idx = sdn;
		++n;
	}
	if (count)
		*count = n;
	return n;
}

/* ---- Capabilities of this node ---- */

extern "C" wifi_band_cap_record *get_wifi_band_cap(wifi_band_cap_record *array, int max, int *count)
{
	// Returns array only when at least one band was filled, otherwise null. *count is still set,
	// to 0 or to the number filled.
	if (!array || max <= 0 || !count)
		return nullptr;
	*count = 0;
	Json root = load_fixture();
	if (failing(root.get(), "get_wifi_band_cap"))
		return nullptr;
	json_object *bands = member(root.get(), "wifi_bands");
	int n = 0;
	for (size_t i = 0; i < array_len(bands) && n < max; ++i, ++n) {
		json_object *b = json_object_array_get_idx(bands, i);
		wifi_band_cap_record &r = array[n];
		std::memset(&r, 0, sizeof(r));
		r.band = static_cast<uint16_t>(int_of(b, "band"));
		json_object *vifs = member(b, "vifs");
		const size_t nv = array_len(vifs);
		for (size_t k = 0; k < nv && k < SDN_BAND_VIFS; ++k) {
			json_object *v = json_object_array_get_idx(vifs, k);
			r.vifs[k].type = static_cast<uint16_t>(int_of(v, "type"));
			const std::string prefix = text_of(v, "prefix");
			put_text(r.vifs[k].prefix, sizeof(r.vifs[k].prefix), prefix);
			// A virtual interface without "ifname" takes its prefix as its ifname.
			put_text(r.vifs[k].ifname, sizeof(r.vifs[k].ifname),
				 member(v, "ifname") ? text_of(v, "ifname") : prefix);
		}
		r.count = int_of(b, "count", static_cast<int>(nv < SDN_BAND_VIFS ? nv : SDN_BAND_VIFS));
	}
	*count = n;
	return n > 0 ? array : nullptr;
}

extern "C" eth_port_cap_record *get_eth_port_cap(int kind, eth_port_cap_record *array, int max, int *count)
{
	// kind 2 reads "lan_ports" and kind 1 reads "wan_ports"; other kinds are rejected. Unlike
	// get_wifi_band_cap, array is returned even when no port is listed.
	if (!array || max <= 0 || !count || (kind != 1 && kind != 2))
		return nullptr;
	*count = 0;
	Json root = load_fixture();
	if (failing(root.get(), "get_eth_port_cap"))
		return nullptr;
	json_object *ports = member(root.get(), kind == 2 ? "lan_ports" : "wan_ports");
	int n = 0;
	for (size_t i = 0; i < array_len(ports) && n < max; ++i, ++n) {
		json_object *p = json_object_array_get_idx(ports, i);
		eth_port_cap_record &r = array[n];
		std::memset(&r, 0, sizeof(r));
		r.index = int_of(p, "index");
		put_text(r.ifname, sizeof(r.ifname), text_of(p, "ifname"));
		r.phy_port_id = int_of(p, "phy_port_id");
		r.ext_port_id = int_of(p, "ext_port_id");
		put_text(r.label_name, sizeof(r.label_name), text_of(p, "label_name"));
		r.max_rate = int_of(p, "max_rate");
	}
	*count = n;
	return array;
}

extern "C" int gen_mlo_band(void *)
{
	Json root = load_fixture();
	return int_of(root.get(), "mlo_band");
}

extern "C" int get_phy_port_mapping(phy_port_mapping *table)
{
	if (!table)
		return -1;
	// The table is zeroed before the fail check, so a failing call leaves count 0 and every entry
	// empty.
	std::memset(table, 0, sizeof(*table));
	Json root = load_fixture();
	if (failing(root.get(), "get_phy_port_mapping"))
		return -1;
	json_object *ports = member(root.get(), "phy_ports");
	int n = 0;
	for (size_t i = 0; i < array_len(ports) && n < PHY_PORT_MAX; ++i, ++n) {
		json_object *p = json_object_array_get_idx(ports, i);
		phy_port_entry &e = table->port[n];
		e.cap = static_cast<uint32_t>(int_of(p, "cap"));
		e.index = static_cast<int8_t>(int_of(p, "index"));
		put_text(e.ifname, sizeof(e.ifname), text_of(p, "ifname"));
	}
	table->count = n;
	return 0;
}

extern "C" int dwb_band_exist(void)
{
	Json root = load_fixture();
	return int_of(root.get(), "dwb_band_exist");
}

extern "C" const char *get_own_mac(void)
{
	// Null rather than an empty string when the LAN hardware address is unset.
	const char *mac = get_lan_hwaddr();
	return mac && *mac ? mac : nullptr;
}

// Groups units by wl<u>_nband in unit order: 2 is 2.4 GHz, 1 is 5 GHz and 4 is 6 GHz. Band bit 1
// gives the first 2.4 GHz unit, 2 the first 5 GHz, 4 the second 5 GHz or else the only one, 8 the
// first 6 GHz, and 16 only a second 6 GHz. For example, nbands 2,1,4 give 0, 1, 1, 2 and -1 for
// bits 1, 2, 4, 8 and 16.
extern "C" int get_unit_by_band(int band)
{
	const int n = num_of_wl_if();
	std::vector<int> by[5]; // units of 2.4, 5 and 6 GHz in unit order
	for (int u = 0; u < n; ++u) {
		const int nb = nband_of(u);
		if (nb == 2)
			by[0].push_back(u);
		else if (nb == 1)
			by[1].push_back(u);
		else if (nb == 4)
			by[2].push_back(u);
	}
	switch (band) {
	case 1:
		return by[0].empty() ? -1 : by[0][0];
	case 2:
		return by[1].empty() ? -1 : by[1][0];
	case 4:
		return by[1].empty() ? -1 : by[1].size() > 1 ? by[1][1] : by[1][0];
	case 8:
		return by[2].empty() ? -1 : by[2][0];
	case 16:
		return by[2].size() > 1 ? by[2][1] : -1;
	default:
		return -1;
	}
}

extern "C" const char *wl_nvname(const char *name, int unit, int subunit)
{
	// Each thread has one buffer that every call overwrites, so a caller must copy the name before
	// its next call on that thread.
	thread_local char buf[96];
	// A subunit above 0 gives "wl1.2_ssid" for ("ssid", 1, 2); 0 or below gives "wl1_ssid".
	if (subunit > 0)
		std::snprintf(buf, sizeof(buf), "wl%d.%d_%s", unit, subunit, name ? name : "");
	else
		std::snprintf(buf, sizeof(buf), "wl%d_%s", unit, name ? name : "");
	return buf;
}

/* ---- Guest networks ---- */

extern "C" int wgn_get_band_by_unit(int unit)
{
	// Returns the position g of the first band bit (1, 2, 8, 16 for g 0 to 3) whose unit from
	// get_unit_by_band equals unit. A negative unit or no match gives -1; a lone 5 GHz unit
	// matches at g 1.
	static const int bits[4] = {1, 2, 8, 16};
	for (int g = 0; g < 4 && unit >= 0; ++g)
		if (get_unit_by_band(bits[g]) == unit)
			return g;
	return -1;
}

extern "C" int wgn_guest_ifcount(int guest_band)
{
	Json root = load_fixture();
	const std::string key = std::to_string(guest_band);
	json_object *v = member(member(root.get(), "guest_ifcount"), key.c_str());
	// 1 when the guest band has no entry in "guest_ifcount".
	return v ? json_object_get_int(v) : 1;
}

extern "C" wgn_vlan_entry *wgn_vlan_list_get_from_content(const char *text, wgn_vlan_entry *entries, int max,
							  int *count, int)
{
	// Returns entries when at least one record parsed, otherwise null, and stores the number in
	// *count when given. The last argument is unused.
	if (!text || !entries || max <= 0)
		return nullptr;
	int n = 0;
	for (const auto &f : rule_records(text)) {
		if (n >= max)
			break;
		int enabled = 0, vid = 0;
		// A record needs exactly five fields: enabled, vid, prio, wl2g and wlother. Each text
		// field must be shorter than its field so the zeroed entry keeps a NUL. A record failing
		// any test is skipped without using a slot.
		if (f.size() != 5 || !read_int(f[0], &enabled) || !read_int(f[1], &vid) ||
		    f[2].size() >= sizeof(entries[n].prio) || f[3].size() >= sizeof(entries[n].wl2g) ||
		    f[4].size() >= sizeof(entries[n].wlother))
			continue;
		wgn_vlan_entry &e = entries[n++];
		std::memset(&e, 0, sizeof(e));
		e.enabled = enabled;
		e.vid = vid;
		std::memcpy(e.prio, f[2].data(), f[2].size());
		std::memcpy(e.wl2g, f[3].data(), f[3].size());
		std::memcpy(e.wlother, f[4].data(), f[4].size());
	}
	if (count)
		*count = n;
	return n > 0 ? entries : nullptr;
}

// Writes the "<enabled>vid>prio>wl2g>wlother" form that wgn_vlan_list_get_from_content reads. For
// example, enabled 1, vid 10, prio "0", wl2g "0001" and wlother "00020003" give
// "<1>10>0>0001>00020003". Nothing is written unless the whole text and its NUL fit in len; a
// count of 0 writes an empty string.
extern "C" char *wgn_vlan_list_set_to_buffer(const wgn_vlan_entry *entries, int count, char *out, int len)
{
	if (!entries || count < 0 || !out || len <= 0)
		return nullptr;
	std::string text;
	for (int i = 0; i < count; ++i) {
		const wgn_vlan_entry &e = entries[i];
		text += "<" + std::to_string(e.enabled) + ">" + std::to_string(e.vid) + ">" +
			std::string(e.prio, strnlen(e.prio, sizeof(e.prio))) + ">" +
			std::string(e.wl2g, strnlen(e.wl2g, sizeof(e.wl2g))) + ">" +
			std::string(e.wlother, strnlen(e.wlother, sizeof(e.wlother)));
	}
	if (text.size() >= static_cast<size_t>(len))
		return nullptr;
	std::memcpy(out, text.c_str(), text.size() + 1);
	return out;
}

// Position 0 reads wl2g; positions 1 to 3 read the 4-character slices of wlother at offsets 0, 4
// and 8. The slice must be a positive number, and the unit is the one for band bit 1, 2, 8 or 16.
// For example, wlother "00020003" at position 2 gives subunit 3 on the first 6 GHz unit. On -1
// neither output is written.
extern "C" int wgn_get_wl_unit(int *unit, int *subunit, const wgn_vlan_entry *entry, int position)
{
	if (!entry || position < 0 || position > 3)
		return -1;
	std::string part;
	if (position == 0)
		part.assign(entry->wl2g, strnlen(entry->wl2g, sizeof(entry->wl2g)));
	else {
		const std::string other(entry->wlother, strnlen(entry->wlother, sizeof(entry->wlother)));
		const size_t at = static_cast<size_t>(position - 1) * 4;
		if (other.size() >= at + 4)
			part = other.substr(at, 4);
	}
	int sub = 0;
	if (part.size() != 4 || !read_int(part, &sub) || sub <= 0)
		return -1;
	static const int bits[4] = {1, 2, 8, 16};
	const int u = get_unit_by_band(bits[position]);
	if (u < 0)
		return -1;
	if (unit)
		*unit = u;
	if (subunit)
		*subunit = sub;
	return 0;
}
