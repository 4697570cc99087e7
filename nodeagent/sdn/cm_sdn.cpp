// The mesh SDN module: SDN profiles and node lists, capability objects and
// readers, the interface-allocation file, availability checks and rule
// lists, guest-network interfaces, and the application of the profiles to
// this node's Wi-Fi units.
//
// Outside input (profile records from the platform, capability files of
// other nodes, the allocation file, settings) is bounded at the edge: texts
// by their fields, counts by their arrays, MACs checked before they name a
// file.
#include "cm_holders.h"
#include "cm_sdn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cm_cfgtables.h"
#include "cm_files.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

/* ------------------------------------------------------------------ */
/* Small helpers                                                       */
/* ------------------------------------------------------------------ */

struct MtlanFree {
	// Releases a block through FREE_MTLAN, so a block that INIT_MTLAN handed out goes back through
	// its matching call and not through delete.
	void operator()(void *p) const { FREE_MTLAN(p); }
};
// Owning pointer for blocks from INIT_MTLAN. The block is released when the pointer goes out of
// scope, including on each early return of the functions that hold one.
template <typename T> using MtlanBlock = std::unique_ptr<T, MtlanFree>;

// Allocates sizeof(T) bytes through INIT_MTLAN. A failed allocation gives an empty pointer, and
// every caller here tests it before use.
template <typename T> MtlanBlock<T> mtlan_block()
{
	return MtlanBlock<T>(static_cast<T *>(INIT_MTLAN(sizeof(T))));
}

using Record = std::unique_ptr<sdn_profile_record>;

// The record is created with new T(), so a plain-struct record starts with every count and text
// field zero before a rule reader fills it.
Record new_record()
{
	return Record(new sdn_profile_record());
}

// The seven single band bits, walked from low to high. Where a function picks the first band of a
// mask, as unused_subunit_by_band does, this order decides which band that is.
constexpr int band_bit_table[] = {1, 2, 4, 8, 16, 32, 64};

// The profile fields that write_profile_fields copies to an interface prefix, in this order. Each
// name must be one that format_apg_field answers; other names give NULL and are skipped.
const char *const profile_field_list =
	"ssid,auth_mode_x,crypto,wpa_psk,radius_ipaddr,radius_key,radius_port,radius_acct_ipaddr,"
	"radius_acct_key,radius_acct_port,radius2_ipaddr,radius2_key,radius2_port,radius2_acct_ipaddr,"
	"radius2_acct_key,radius2_acct_port,bw_dl,bw_enabled,bw_ul,ap_isolate,closed,timesched,sched_v2,"
	"expiretime,macmode,maclist_x,11be,iot_max_cmpt";

// Each comma-separated mode is compared as a whole by is_wgn_auth_mode_supported, so "psk" matches
// none of these.
const char *const wgn_auth_modes = "open,psk2,sae,pskpsk2,psk2sae";

// Cap on each word that words() returns. A longer word is cut to its first 63 characters.
constexpr size_t kMaxWord = 63;
// Upper bound of 1 MiB on any JSON file that read_json_file or sync_apg_ifnames_to_jffs reads.
constexpr off_t kMaxFile = 1 << 20;

// Picks the allocation file that the readers open: 1 selects the persistent (JFFS) path and any
// other value selects the temporary one. apmx_apgx_to_wlxy sets it to 0 for one run and then back
// to 1.
int g_ifnames_file_selector = 1;

bool empty(const char *s)
{
	// A null pointer and "" are both treated as empty.
	return !s || !*s;
}

// A text field of a record: up to its first NUL or its end.
std::string field(const char *f, size_t size)
{
	// strnlen stops at size, so a fixed array without a terminating NUL is read only up to its
	// end. For example, char[4] holding "abcd" gives "abcd" and nothing past it.
	return std::string(f, strnlen(f, size));
}
// Uses sizeof, so the argument must be an array member. Given a pointer, it would measure the
// pointer's size.
#define FIELD(x) field((x), sizeof(x))

// A count read from a record, bounded by the array it counts.
int bounded(int32_t n, int max)
{
	// Clamps a count into 0..max. For example, -3 gives 0 and 40 with max 32 gives 32. This keeps
	// loops over fixed record arrays inside their bounds.
	return n < 0 ? 0 : n > max ? max : n;
}

bool contains_mask(int bits, int mask)
{
	// True only when every bit of mask is set. For example, bits 6 with mask 2 gives true and bits
	// 6 with mask 1 gives false. A mask of 0 always matches.
	return (bits & mask) == mask;
}

std::string nv(const std::string &key)
{
	// A key that is not set reads as "", so callers need no null checks.
	const char *v = nvram_get(key.c_str());
	return v ? v : "";
}

int nv_int(const std::string &key)
{
	// atoi of the value, so an unset or non-numeric setting reads as 0.
	return std::atoi(nv(key).c_str());
}

// "<kind><index><suffix>", such as apg3_dut_list.
std::string fmt_key(const char *kind, int index, const char *suffix)
{
	// For example, ("apg", 3, "_dut_list") gives "apg3_dut_list".
	return kind + std::to_string(index) + suffix;
}

// The words of a list separated by sep (empty words dropped), each cut to
// the longest word the module takes.
std::vector<std::string> words(const std::string &text, char sep = ' ')
{
	// Splits, drops empty pieces and cuts each word to kMaxWord. With sep ' ', the text "a  bb"
	// gives {"a", "bb"}.
	std::vector<std::string> out;
	for (std::string &w : split_on(text, sep))
		if (!w.empty())
			out.push_back(w.substr(0, kMaxWord));
	return out;
}

// Clears out and writes text into it when both are given; the whole text
// or, when it does not fit, as much of it as fits.
char *put(char *out, int len, const std::string &text)
{
	// Returns NULL only when there is no usable buffer. snprintf cuts and terminates, so len 4
	// with "abcdef" gives "abc".
	if (!out || len <= 0)
		return nullptr;
	std::snprintf(out, static_cast<size_t>(len), "%s", text.c_str());
	return out;
}

// The words joined with sep; words that do not fit below limit bytes are
// left out from the end (no word is ever cut).
std::string join_fit(const std::vector<std::string> &items, const std::string &sep, size_t limit)
{
	std::string out;
	for (const std::string &w : items) {
		// The separator is counted only after the first word. With limit 7 and the words "ab",
		// "cde", "f": "ab" is 2, "ab cde" is 6, and adding " f" would make 8 > 7, so the loop
		// stops there.
		const size_t add = (out.empty() ? 0 : sep.size()) + w.size();
		if (out.size() + add > limit)
			break;
		if (!out.empty())
			out += sep;
		out += w;
	}
	return out;
}

// The result of a list function: out with the joined words, or NULL (out
// cleared) when nothing fits.
char *list_result(char *out, int len, const std::vector<std::string> &items, const std::string &sep = " ")
{
	// Writes out[0] first, so out must hold at least one byte. Every caller has already checked
	// that len > 0.
	out[0] = 0;
	// The limit is len-1, which leaves room for the NUL, so put never has to cut the joined text.
	const std::string text = join_fit(items, sep, static_cast<size_t>(len) - 1);
	if (text.empty())
		return nullptr;
	return put(out, len, text);
}

// Appends a whole item to text when it fits below limit bytes.
bool append_fit(std::string &text, const std::string &item, size_t limit)
{
	// All or nothing: an item that would pass limit leaves text as it was, and the caller usually
	// stops adding.
	if (text.size() + item.size() > limit)
		return false;
	text += item;
	return true;
}

bool is_hex(char c)
{
	return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A MAC text "xx:xx:xx:xx:xx:xx" (either case): the only text that may name
// a capability file.
bool valid_mac(const char *mac)
{
	// Needs exactly 17 characters, with ':' at positions 2, 5, 8, 11 and 14 and hex digits
	// elsewhere. Text such as "../x" or a slash can never become part of a capability file name.
	if (!mac || std::strlen(mac) != 17)
		return false;
	for (int i = 0; i < 17; ++i)
		if (i % 3 == 2 ? mac[i] != ':' : !is_hex(mac[i]))
			return false;
	return true;
}

// Creates a folder and its missing parents (mode 0755); 0 when it exists.
int make_dirs(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode) ? 0 : -1;
	// Searching from size-2 skips a trailing slash. For example, "/a/b/" finds the slash at 2, and
	// the parent is "/a".
	const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
	// A slash at position 0 is the root, so the recursion stops there. The parent's result is
	// ignored, and the final mkdir reports any failure.
	if (slash != std::string::npos && slash > 0)
		make_dirs(path.substr(0, slash));
	// EEXIST also counts as success, so a folder created by someone else between the stat and the
	// mkdir does not fail the call.
	return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

std::string own_mac()
{
	const char *m = get_own_mac();
	// The MAC is cut to 23 characters. A null answer from get_own_mac gives "".
	return m ? std::string(m).substr(0, 23) : std::string();
}

bool is_own(const char *mac)
{
	const std::string own = own_mac();
	// An empty own MAC never matches, so without a MAC the node is treated as another node.
	return !own.empty() && own == mac;
}

/* ------------------------------------------------------------------ */
/* JSON files                                                          */
/* ------------------------------------------------------------------ */

JsonPtr parse_json_object(const std::string &text);

// Reads a JSON object from a regular file, not through a symlink and not
// past kMaxFile bytes; NULL for anything else. The open does not block, so
// a FIFO in the file's place cannot hold the reader.
JsonPtr read_json_file(const std::string &path)
{
	// O_NOFOLLOW makes the open fail on a symlink. O_NONBLOCK keeps a FIFO from blocking the open.
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return nullptr;
	std::string text;
	struct stat st;
	// Only a regular file of at most kMaxFile bytes is read. The size is checked again while
	// reading, because the file can grow after fstat.
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFile;
	while (ok) {
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof(buf));
		// A read cut short by a signal is retried and is not treated as an error.
		if (n < 0 && errno == EINTR)
			continue;
		// Stops with failure on a read error or once the text would pass kMaxFile. A read of 0 is
		// the end of the file.
		if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFile))
			ok = false;
		else if (n == 0)
			break;
		else
			text.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	if (!ok)
		return nullptr;
	return parse_json_object(text);
}

// The JSON object that text holds whole; NULL for anything else.
JsonPtr parse_json_object(const std::string &text)
{
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return nullptr;
	// The length is passed explicitly, so the parser sees exactly the bytes read, including any
	// embedded NUL.
	JsonPtr obj(json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size())));
	// The object must end exactly at the end of the text. For example, "{}x" ends the parse at 2,
	// not 3, and is rejected.
	const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
			   json_tokener_get_parse_end(tok) == text.size();
	json_tokener_free(tok);
	if (!whole || !obj || !json_object_is_type(obj.get(), json_type_object))
		return nullptr;
	return obj;
}

// Replaces path with text: a temporary file in the same folder, written
// whole, then renamed over path (which, a symlink, is replaced itself). The
// temporary file is a new one under a random name (O_EXCL), so nothing left
// in a shared folder beforehand is ever opened and written through.
bool write_file_atomic(const std::string &path, const std::string &text)
{
	// mkostemp replaces the six X's with a random suffix and creates the file exclusively, in the
	// same folder so that rename stays on one filesystem.
	std::string tmp = path + ".tmpXXXXXX";
	const int fd = mkostemp(&tmp[0], O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t off = 0;
	// mkostemp creates the file 0600. fchmod gives it 0644 before it takes path's place.
	bool ok = fchmod(fd, 0644) == 0;
	// Loops until every byte is written. A short write goes on from off, and a write of 0 or an
	// error other than EINTR fails.
	while (ok && off < text.size()) {
		const ssize_t n = write(fd, text.data() + off, text.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			ok = false;
			break;
		}
		off += static_cast<size_t>(n);
	}
	// fsync comes before rename, so the name never points at a file whose data is not yet on
	// storage.
	if (ok && fsync(fd) != 0)
		ok = false;
	if (close(fd) != 0)
		ok = false;
	// On any failure the temporary file is removed and path keeps its previous content.
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

bool write_json_file(const std::string &path, json_object *obj)
{
	// JSON_C_TO_STRING_PLAIN writes the text without spacing. The returned string belongs to obj
	// and is used before obj can change.
	const char *text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
	return text && write_file_atomic(path, text);
}

json_object *get(json_object *o, const char *key)
{
	json_object *v = nullptr;
	// Returns NULL for a null or non-object o or a missing key, so chains such as get(get(a, "x"),
	// "y") need no checks in between.
	if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v))
		return nullptr;
	return v;
}

bool is_array(json_object *o)
{
	return o && json_object_is_type(o, json_type_array);
}

int as_int(json_object *o)
{
	return json_object_get_int(o);
}

std::string as_text(json_object *o)
{
	// json_object_get_string also renders non-string values as JSON text. A null object gives "".
	const char *s = o ? json_object_get_string(o) : nullptr;
	return s ? s : "";
}

json_object *new_text(const std::string &s)
{
	return json_object_new_string(s.c_str());
}

json_object *new_num_text(int v)
{
	// Numbers are stored as strings (5 becomes "5"). The readers get them back through
	// json_object_get_int, which parses numeric strings.
	return json_object_new_string(std::to_string(v).c_str());
}

/* ------------------------------------------------------------------ */
/* Capability files and objects                                        */
/* ------------------------------------------------------------------ */

const char *const kCapTmp = "/tmp";
// The persistent capability folder. The "_2" readers look here, while the others use kCapTmp.
const char *const kCapJffs = "/jffs/.sys/confluo";

// The capability object of a node from its file in dir; NULL for a text
// that is not a MAC.
JsonPtr read_cap_file(const char *dir, const char *mac)
{
	// The MAC check comes before the path is built, so only "<dir>/xx:xx:xx:xx:xx:xx.cap" can be
	// opened.
	if (!valid_mac(mac))
		return nullptr;
	return read_json_file(std::string(dir) + "/" + mac + ".cap");
}

// One capability member of a node: for this node's own MAC, built afresh
// by builder (when given), else taken from the file in dir. holder keeps it
// alive.
json_object *cap_member(const char *mac, const char *dir, const char *id,
			json_object *(*builder)(json_object *), JsonPtr &holder)
{
	// For this node, the member is built afresh by builder and not read from a file, which may be
	// stale or absent.
	if (builder && is_own(mac)) {
		JsonPtr part(json_object_new_object());
		if (!part || !builder(part.get()))
			return nullptr;
		// The fresh part is wrapped under id in holder, so holder owns it. raw stays valid only
		// while holder lives.
		holder.reset(json_object_new_object());
		if (!holder)
			return nullptr;
		// release() hands the part over to json_object_object_add, so it is owned once, by holder.
		json_object *raw = part.release();
		json_object_object_add(holder.get(), id, raw);
		return raw;
	}
	// For another node, holder keeps the whole file's object, and the returned member points into
	// it.
	holder = read_cap_file(dir, mac);
	return get(holder.get(), id);
}

// The first band member of "wifi_band" (in member order) that has "band"
// and whose band bits contain mask.
json_object *band_entry(json_object *cap26, int mask)
{
	// Member order is the object's insertion order. With mask 2 and entries of band 1 and band 6,
	// the second entry is returned.
	json_object *bands = get(cap26, "wifi_band");
	if (!bands || !json_object_is_type(bands, json_type_object))
		return nullptr;
	json_object_object_foreach(bands, key, val)
	{
		(void)key;
		json_object *b = get(val, "band");
		if (b && contains_mask(as_int(b), mask))
			return val;
	}
	return nullptr;
}

// The unit and subunit of a prefix "wl<unit>.<subunit>..." (unit 0 or
// more, subunit above 0).
bool prefix_subunit(const std::string &prefix, int *unit, int *subunit)
{
	int u = -1, s = -1, n = 0;
	// "wl1.2" gives unit 1 and subunit 2. "wl0" fails because fewer than two numbers are read, and
	// "wl1.0" fails because the subunit must be at least 1. Text after the subunit is allowed, so
	// "wl1.2_ssid" also parses.
	if (std::sscanf(prefix.c_str(), "wl%d.%d%n", &u, &s, &n) < 2 || u < 0 || s <= 0)
		return false;
	if (unit)
		*unit = u;
	if (subunit)
		*subunit = s;
	return true;
}

// The virtual interface of a band entry with that subunit.
json_object *vif_by_subunit(json_object *entry, int subunit)
{
	// Matches by the subunit of each vif's "prefix" member, not by its key. The first vif in
	// member order wins.
	json_object *vifs = get(entry, "vif");
	if (!vifs || !json_object_is_type(vifs, json_type_object))
		return nullptr;
	json_object_object_foreach(vifs, key, val)
	{
		(void)key;
		json_object *p = get(val, "prefix");
		int s = 0;
		if (p && prefix_subunit(as_text(p), nullptr, &s) && s == subunit)
			return val;
	}
	return nullptr;
}

// The names (or prefixes) of a band entry's virtual interfaces of a type.
std::vector<std::string> wificap_names(json_object *cap26, int band, int type, bool type0_any,
				       int use_prefix)
{
	std::vector<std::string> out;
	json_object *vifs = get(band_entry(cap26, band), "vif");
	if (!vifs || !json_object_is_type(vifs, json_type_object))
		return out;
	json_object_object_foreach(vifs, key, val)
	{
		json_object *t = get(val, "type");
		// With type 0 and type0_any, every vif that has a "type" member is kept. Otherwise the
		// type must equal the wanted type exactly, so with type0_any false, type 0 keeps only
		// type-0 vifs.
		if (!t || ((type != 0 || !type0_any) && as_int(t) != type))
			continue;
		// use_prefix 1 lists each vif's "prefix" member (vifs without one are skipped). Any other
		// value lists the member keys.
		if (use_prefix == 1) {
			json_object *p = get(val, "prefix");
			if (!p)
				continue;
			out.push_back(as_text(p));
		} else
			out.push_back(key);
	}
	return out;
}

// Fills out with the space-separated names of one band and type. Returns NULL when the node has no
// such member or none fits.
char *wificap_ifnames(const char *dir, const char *mac, int band, int type, char *out, int len,
		      int use_prefix, bool type0_any)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	// Capability member "26" holds the Wi-Fi bands. For this node it comes from gen_wifi_band_cap.
	json_object *cap26 = cap_member(mac, dir, "26", gen_wifi_band_cap, holder);
	return list_result(out, len, wificap_names(cap26, band, type, type0_any, use_prefix));
}

// The LAN-port label rule.
bool label_matches(const std::string &wanted, const std::string &label)
{
	// When wanted is shorter than two characters or starts with a digit, the label must be 'L' or
	// 'l' followed by wanted, so "1" matches "L1" and "l1". Otherwise the labels must be equal, so
	// "LAN1" matches only "LAN1".
	if (wanted.size() < 2 || std::isdigit(static_cast<unsigned char>(wanted[0])))
		return label.size() >= 2 && (label[0] == 'L' || label[0] == 'l') && label.substr(1) == wanted;
	return label == wanted;
}

// The "ifname" of every "lan_port" member matching a label, in member order.
std::vector<std::string> lan_ifnames_for_label(json_object *capability, const std::string &label, bool first_only)
{
	std::vector<std::string> out;
	// Member "27" of the capability holds the ports under "lan_port".
	json_object *ports = get(get(capability, "27"), "lan_port");
	if (!ports || !json_object_is_type(ports, json_type_object))
		return out;
	json_object_object_foreach(ports, key, val)
	{
		(void)key;
		json_object *l = get(val, "label_name"), *i = get(val, "ifname");
		if (!l || !i || !label_matches(label, as_text(l)))
			continue;
		// Each interface name is cut to 31 characters.
		out.push_back(as_text(i).substr(0, 31));
		if (first_only)
			break;
	}
	return out;
}

// Reads member "4" as a 64-bit integer and reports whether the given bit is set. A missing file,
// an invalid MAC or a missing member gives 0.
int feature_bit(const char *dir, const char *mac, long long bit)
{
	JsonPtr cap = read_cap_file(dir, mac);
	json_object *v = get(cap.get(), "4");
	return v && (json_object_get_int64(v) & bit) ? 1 : 0;
}

/* ------------------------------------------------------------------ */
/* Profiles                                                            */
/* ------------------------------------------------------------------ */

// The text of one profile field for one band, or NULL when it has none.
char *format_apg_field(const sdn_profile_record *r, int band, const char *name, char *buf, int size)
{
	// With band 0, no band entry is looked up and no RADIUS block is loaded, so band-specific
	// fields give NULL.
	buf[0] = 0;
	const sdn_band_entry *entry = nullptr;
	MtlanBlock<radius_server_record> radius;
	if (band != 0) {
		const int n = bounded(r->band_count, SDN_BAND_ENTRIES);
		// Takes the first band entry whose band bits contain every bit of band. For example, band
		// 2 matches an entry with band 6.
		for (int i = 0; i < n && !entry; ++i)
			if (contains_mask(r->bands[i].band, band))
				entry = &r->bands[i];
		if (entry) {
			radius = mtlan_block<radius_server_record>();
			// A lookup that returns 0 drops the block, so every RADIUS field then gives NULL.
			if (radius && match_radius_rl_by_cpidx(radius.get(), entry->radius_idx) == 0)
				radius.reset();
		}
	}
	const std::string n(name);
	// Room for the NUL. append_fit keeps the list fields below this.
	const size_t limit = static_cast<size_t>(size) - 1;
	std::string text;
	// The order matches servers[0..3], so "radius2_acct_port" reads servers[3].port.
	static const char *const radius_names[4] = {"radius_", "radius_acct_", "radius2_", "radius2_acct_"};
	for (int k = 0; k < 4; ++k) {
		const std::string p = radius_names[k];
		// The name must be the prefix plus exactly "ipaddr", "key" or "port". For example,
		// "radius_acct_key" matches k = 1 and not k = 0.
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
		// These three fields live in the band entry, so they have no value without one.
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
		// Each item is written as "<item". Items "a" and "b" give "<a<b", and items that would
		// pass the limit are left out from the end.
		const int count = bounded(r->sched_count, SDN_SCHED_ITEMS);
		for (int i = 0; i < count; ++i)
			if (!append_fit(text, "<" + FIELD(r->sched[i]), limit))
				break;
		// A trailing '<' appears only when the last item taken is empty; it is dropped.
		if (!text.empty() && text.back() == '<')
			text.pop_back();
	} else if (n == "maclist_x") {
		const int count = bounded(r->maclist_count, SDN_MACLIST_ITEMS);
		for (int i = 0; i < count; ++i) {
			// Each MAC becomes "<mac", followed directly by the MLO text that query_mlo_all_mac
			// returns for it when that text is not empty.
			const std::string mac = FIELD(r->maclist[i]);
			std::string item = "<" + mac;
			char mlo[512];
			mlo[0] = 0;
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
		// An "allow" mode with no listed MACs is written as "disabled".
		if (bounded(r->maclist_count, SDN_MACLIST_ITEMS) == 0 && text == "allow")
			text = "disabled";
	} else
		return nullptr;
	return put(buf, size, text);
}

// The parsed "apg<N>_dut_list" (at most 19 entries).
std::vector<dut_list_entry> dut_list(int apg_index)
{
	// The vector is value-initialised, so the fields that the text leaves unset stay zero. The
	// result is cut to the count the reader reports.
	std::vector<dut_list_entry> out(SDN_RULE_RECORDS);
	int count = 0;
	get_apg_dut_list_info(out.data(), &count, apg_index);
	out.resize(static_cast<size_t>(count));
	return out;
}

// The node rows of a record, bounded by its array.
int row_count(const sdn_profile_record *r)
{
	return bounded(r->dut_count, SDN_DUT_ROWS);
}

std::string row_mac(const dut_row &row)
{
	return FIELD(row.mac);
}

// The record is usable for an index list: enabled, not skipped and, with
// bit 8, an MLO profile usable by mac.
bool role_usable(const sdn_profile_record *r, const char *mac, int flags)
{
	// A disabled profile, or one marked skip 1, is never listed.
	if (!r->enabled || r->skip == 1)
		return false;
	if (flags & 8) {
		if (r->mlo == 0)
			return false;
		// This node passes without a capability check. Another node must announce bit 0x200000 in
		// its capability.
		if (!is_own(mac) && is_mlo_bh_fh_supported(mac) == 0)
			return false;
	}
	return true;
}

std::string apm_type(const sdn_profile_record *r)
{
	char type[32];
	type[0] = 0;
	// Only the first 31 characters of the type are taken. A failed lookup gives "", which matches
	// no type compared against it.
	if (!get_sdn_type_by_apm(r, type, 31))
		return "";
	return field(type, sizeof(type));
}

} // namespace

// Reports the value that picks the allocation file the readers open (see g_ifnames_file_selector).
int sdn_ifnames_file_selector()
{
	return g_ifnames_file_selector;
}

void sdn_set_ifnames_file_selector(int value)
{
	g_ifnames_file_selector = value;
}

/* ==================================================================== */
/* SDN profiles and node lists                                           */
/* ==================================================================== */

extern "C" char *get_apg_value(const sdn_profile_record *record, int band, const char *name, char *buf, int size)
{
	// Checks the arguments and then formats one field into buf. The result is NULL when the field
	// has no value for that band.
	if (!record || empty(name) || !buf || size <= 0)
		return nullptr;
	return format_apg_field(record, band, name, buf, size);
}

extern "C" int get_vlanid_by_idx(int index, const sdn_vid_pair *pairs, int n)
{
	// Linear search that returns the first pair with that index. It also returns -1 when n ≤ 0.
	if (!pairs)
		return -1;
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
	// Only a successful read is used. The count it returns is then clamped to the block's
	// capacity.
	if (!get_mtlan_by_idx(1, apg_index, array.get(), &count))
		return -1;
	count = bounded(count, SDN_MTLAN_MAX);
	for (int i = 0; i < count; ++i) {
		const std::string type = FIELD(array.get()[i].type);
		// Returns the VLAN id of the first MTLAN whose type is neither MAINFH nor MAINBH, or -1
		// when there is none.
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
	// The text has the form "<mac>band>lanports<mac>band>...". For example,
	// "<AA:BB:CC:DD:EE:FF>3>LAN1,LAN2" gives that MAC, band 3 and lanport "LAN1,LAN2".
	const std::string text = nv(fmt_key("apg", apg_index, "_dut_list"));
	int n = 0;
	for (const std::string &piece : split_on(text, '<')) {
		std::vector<std::string> f = split_on(piece, '>');
		// Pieces without a '>', such as the empty piece before the first '<', are skipped.
		if (f.size() < 2)
			continue;
		// Stops after SDN_RULE_RECORDS entries. Later pieces are ignored.
		if (n >= SDN_RULE_RECORDS)
			break;
		dut_list_entry &e = entries[n++];
		// An empty field leaves that member of the entry as it was. dut_list passes zeroed
		// entries, so such fields read as empty.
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
	// The first entry whose MAC equals mac exactly (same case) gives the band. -1 means the node
	// is not listed.
	for (const dut_list_entry &e : dut_list(apg_index))
		if (FIELD(e.mac) == mac)
			return e.band;
	return -1;
}

extern "C" char *get_apg_lanport(const char *mac, int apg_index)
{
	// The buffer is per thread and is overwritten by the next call on the same thread. Callers
	// must copy the result before calling again.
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
	// Room for 32 rows. The reported count is clamped to 32 before use.
	std::vector<dut_row> rows(32);
	// Unlike the rule loops that start at 1, this one includes index 0.
	for (int idx = 0; idx <= SDN_MAX_APG; ++idx) {
		// A profile counts only when its MTLAN is enabled, its apgN_enable is non-zero and its
		// apgN_disabled is not 1.
		if (!get_mtlan_enable_by_idx(idx) || nv_int(fmt_key("apg", idx, "_enable")) == 0 ||
		    nv_int(fmt_key("apg", idx, "_disabled")) == 1)
			continue;
		int count = 0;
		if (!get_apg_dutlist(idx, rows.data(), 32, &count, 0))
			continue;
		count = bounded(count, 32);
		// The break stops at the first matching row, so each profile adds at most 1 to the total.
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
	// Fails only when mac is empty or neither list can be written. A list that has no usable
	// buffer is left alone.
	if (empty(mac) || ((!apm_list || apm_len <= 0) && (!apg_list || apg_len <= 0)))
		return -1;
	// Flag bits: 1 lists MAINBH APM profiles, 2 MAINFH APM profiles, 4 APG profiles, and 8 keeps
	// only MLO profiles. For example, build_mlo_rule_list passes 14 (2|4|8).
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
		// The result is not checked. When no index fits, apm_list is left as "".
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
	return 0;
}

/* ==================================================================== */
/* Capability objects and readers                                        */
/* ==================================================================== */

extern "C" json_object *gen_wifi_band_cap(json_object *obj)
{
	if (!obj)
		return nullptr;
	std::vector<wifi_band_cap_record> bands(SDN_WIFI_BANDS);
	int count = 0;
	// A failed read or zero bands returns NULL and leaves obj unchanged.
	if (!get_wifi_band_cap(bands.data(), SDN_WIFI_BANDS, &count) || count <= 0)
		return nullptr;
	count = bounded(count, SDN_WIFI_BANDS);
	JsonPtr wifi(json_object_new_object());
	if (!wifi)
		return nullptr;
	for (int i = 0; i < count; ++i) {
		const wifi_band_cap_record &b = bands[static_cast<size_t>(i)];
		JsonPtr band(json_object_new_object()), vif(json_object_new_object());
		if (!band || !vif)
			continue;
		// The number of virtual interfaces of this band, clamped to the array it counts.
		const int nv = bounded(b.count, SDN_BAND_VIFS);
		for (int k = 0; k < nv; ++k) {
			const std::string prefix = FIELD(b.vifs[k].prefix);
			json_object *one = json_object_new_object();
			if (!one)
				continue;
			json_object_object_add(one, "type", new_num_text(b.vifs[k].type));
			json_object_object_add(one, "prefix", new_text(prefix));
			// Keyed by prefix. A second vif with the same prefix replaces the first.
			json_object_object_add(vif.get(), prefix.c_str(), one);
		}
		// A band without virtual interfaces is left out of "wifi_band".
		if (nv == 0)
			continue;
		json_object_object_add(band.get(), "band", new_num_text(b.band));
		json_object_object_add(band.get(), "count", new_num_text(nv));
		json_object_object_add(band.get(), "vif", vif.release());
		// The key comes from the band's position (i + 1), so when an earlier band is skipped the
		// keys have gaps. For example, if only bands 0 and 2 have vifs, the keys are "band1" and
		// "band3".
		json_object_object_add(wifi.get(), ("band" + std::to_string(i + 1)).c_str(), band.release());
	}
	json_object_object_add(obj, "wifi_band", wifi.release());
	return obj;
}

namespace {

// kind 2 builds "lan_port", with an "ext_port_id" per port. Any other kind builds "wan_port".
json_object *gen_port_cap(json_object *obj, int kind)
{
	if (!obj)
		return nullptr;
	JsonPtr ports(json_object_new_object());
	if (!ports)
		return nullptr;
	std::vector<eth_port_cap_record> recs(SDN_ETH_PORTS);
	int count = 0;
	if (!get_eth_port_cap(kind, recs.data(), SDN_ETH_PORTS, &count) || count <= 0)
		return nullptr;
	count = bounded(count, SDN_ETH_PORTS);
	const bool lan = kind == 2;
	for (int i = 0; i < count; ++i) {
		const eth_port_cap_record &p = recs[static_cast<size_t>(i)];
		json_object *one = json_object_new_object();
		if (!one)
			continue;
		json_object_object_add(one, "index", new_num_text(p.index));
		json_object_object_add(one, "ifname", new_text(FIELD(p.ifname)));
		json_object_object_add(one, "phy_port_id", new_num_text(p.phy_port_id));
		if (lan)
			json_object_object_add(one, "ext_port_id", new_num_text(p.ext_port_id));
		json_object_object_add(one, "label_name", new_text(FIELD(p.label_name)));
		json_object_object_add(one, "max_rate", new_num_text(p.max_rate));
		// Keys come from the port index, such as "lan3". Two ports with the same index keep only
		// the later one.
		json_object_object_add(ports.get(), ((lan ? "lan" : "wan") + std::to_string(p.index)).c_str(), one);
	}
	json_object_object_add(obj, lan ? "lan_port" : "wan_port", ports.release());
	return obj;
}

} // namespace

extern "C" json_object *gen_lan_port_cap(json_object *obj)
{
	return gen_port_cap(obj, 2);
}

extern "C" json_object *gen_wan_port_cap(json_object *obj)
{
	return gen_port_cap(obj, 1);
}

extern "C" char *get_wificap_ifnames(const char *mac, int band, int type, char *out, int len, int use_prefix)
{
	// Reads the temporary capability, where type 0 means every type. get_wificap_ifnames_2 reads
	// the persistent one, where type 0 matches only type-0 vifs.
	return wificap_ifnames(kCapTmp, mac, band, type, out, len, use_prefix, true);
}

extern "C" char *get_wificap_ifnames_2(const char *mac, int band, int type, char *out, int len, int use_prefix)
{
	return wificap_ifnames(kCapJffs, mac, band, type, out, len, use_prefix, false);
}

extern "C" char *get_wificap_all_ifnames(const char *mac, int type, char *out, int len, int use_prefix)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	std::vector<std::string> lists;
	// Each band's list is one item, so a band whose whole list does not fit in out is dropped
	// whole.
	for (int bit : band_bit_table) {
		char buf[513];
		if (get_wificap_ifnames(mac, bit, type, buf, 512, use_prefix))
			lists.push_back(field(buf, sizeof(buf)));
	}
	return list_result(out, len, lists);
}

extern "C" char *get_wificap_ifname_from_wlprefix(const char *mac, const char *prefix, char *out, int len)
{
	if (empty(mac) || empty(prefix) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	// Walks every band's vifs and matches the prefix exactly. The member key of the first match is
	// the interface name.
	json_object *bands = get(cap_member(mac, kCapTmp, "26", gen_wifi_band_cap, holder), "wifi_band");
	if (!bands || !json_object_is_type(bands, json_type_object))
		return nullptr;
	json_object_object_foreach(bands, bkey, bval)
	{
		(void)bkey;
		json_object *vifs = get(bval, "vif");
		if (!vifs || !json_object_is_type(vifs, json_type_object))
			continue;
		json_object_object_foreach(vifs, key, val)
		{
			json_object *p = get(val, "prefix");
			if (p && as_text(p) == prefix) {
				// A key that does not fit whole gives NULL and not a cut name.
				if (std::strlen(key) >= static_cast<size_t>(len))
					return nullptr; // a name that does not fit is no name
				return put(out, len, key);
			}
		}
	}
	return nullptr;
}

extern "C" int get_wifi_band_by_ifname(const char *mac, const char *ifname)
{
	if (empty(mac) || empty(ifname))
		return 0;
	// Returns the lowest band bit whose type-1 names include ifname exactly, or 0 when none does.
	for (int bit : band_bit_table) {
		char buf[512];
		if (!get_wificap_ifnames(mac, bit, 1, buf, 512, 0))
			continue;
		for (const std::string &w : words(field(buf, sizeof(buf))))
			if (w == ifname)
				return bit;
	}
	return 0;
}

extern "C" int check_apg_vif_type(json_object *cap26, int band, int subunit, int type_mask)
{
	// Band 0 and subunits below 1 give 0. The vif is the one of the first matching band entry with
	// that subunit.
	if (!cap26 || band == 0 || subunit < 1)
		return 0;
	json_object *t = get(vif_by_subunit(band_entry(cap26, band), subunit), "type");
	// True when the vif's type contains every bit of type_mask. For example, type 3 with mask 1
	// gives 1 and type 2 with mask 1 gives 0.
	return t && contains_mask(as_int(t), type_mask) ? 1 : 0;
}

extern "C" int get_apg_vif_type(json_object *cap26, int band, int subunit)
{
	if (!cap26 || band == 0 || subunit < 1)
		return 0;
	json_object *t = get(vif_by_subunit(band_entry(cap26, band), subunit), "type");
	return t ? as_int(t) : 0;
}

extern "C" int get_apg_vif_status(json_object *cap26, int band, int subunit, int *out)
{
	if (out)
		*out = 0;
	// Band 0 is allowed here: band_entry with mask 0 matches the first band member that has
	// "band".
	if (!cap26 || subunit < 1)
		return -1;
	json_object *t = get(vif_by_subunit(band_entry(cap26, band), subunit), "type");
	if (!t)
		return -1;
	if (out)
		*out = as_int(t);
	return 0;
}

extern "C" char *get_lancap_ifname_from_portindex(const char *mac, int port_index, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	json_object *ports = get(cap_member(mac, kCapTmp, "27", gen_lan_port_cap, holder), "lan_port");
	if (!ports || !json_object_is_type(ports, json_type_object))
		return nullptr;
	json_object_object_foreach(ports, key, val)
	{
		(void)key;
		json_object *i = get(val, "index"), *n = get(val, "ifname");
		// The first port with that index decides, and gives NULL when it has no "ifname". The name
		// is cut to fit out.
		if (i && as_int(i) == port_index)
			return n ? put(out, len, as_text(n)) : nullptr;
	}
	return nullptr;
}

extern "C" char *get_lanport_cap_ifname(json_object *capability, const char *label, char *out, int len)
{
	if (!capability || empty(label) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	// Only the first port matching the label in member order is used.
	std::vector<std::string> names = lan_ifnames_for_label(capability, label, true);
	if (names.empty())
		return nullptr;
	return put(out, len, names[0]);
}

extern "C" char *match_lanports_from_dutlist(const char *mac, json_object *capability, int apg_index, char *out,
					     int len)
{
	if (empty(mac) || !capability || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	// The returned text lives in get_apg_lanport's per-thread buffer. It is copied into labels at
	// once.
	const char *lanports = get_apg_lanport(mac, apg_index);
	if (!lanports)
		return nullptr;
	const std::string labels(lanports);
	std::vector<std::string> names;
	// Each comma-separated label may match several ports, and all of them are collected in order.
	for (const std::string &label : split_on(labels, ','))
		for (const std::string &n : lan_ifnames_for_label(capability, label, false))
			names.push_back(n);
	// First bounded to 127 characters of whole names, then split again so list_result can fit the
	// same names into len.
	const std::string list = join_fit(names, ",", 127);
	if (list.empty())
		return nullptr;
	return list_result(out, len, split_on(list, ','), ",");
}

extern "C" char *get_availabel_sdn_idx_cap(const char *mac, char *out, int size)
{
	if (empty(mac) || !out || size <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *v = get(cap.get(), "36");
	if (!v)
		return nullptr;
	// A list that does not fit keeps its whole words: an index cut short
	// would name another index.
	std::string text = as_text(v);
	// Cuts back to the last space within size-1. With size 6 and "1 22 333", the cut starts at 5,
	// stops on the space at 4 and gives "1 22". A text without a space gives "".
	if (text.size() >= static_cast<size_t>(size)) {
		size_t cut = static_cast<size_t>(size) - 1;
		while (cut > 0 && text[cut] != ' ')
			--cut;
		text.resize(cut);
	}
	return put(out, size, text);
}

extern "C" int get_max_mtlan(const char *mac)
{
	if (empty(mac))
		return -1;
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *v = get(cap.get(), "35");
	// Reads capability member "35". -1 means the file, the MAC or the member is missing.
	return v ? as_int(v) : -1;
}

extern "C" int is_sdn_supported(const char *mac)
{
	// The feature bits of member "4". The _2 variants ask the persistent capability.
	return feature_bit(kCapTmp, mac, 0x8000);
}

extern "C" int is_sdn_supported_2(const char *mac)
{
	return feature_bit(kCapJffs, mac, 0x8000);
}

extern "C" int is_wifi7_supported(const char *mac)
{
	return feature_bit(kCapTmp, mac, 0x800000);
}

extern "C" int is_mlo_supported(const char *mac)
{
	return feature_bit(kCapTmp, mac, 0x100000);
}

extern "C" int is_mlo_bh_fh_supported(const char *mac)
{
	return feature_bit(kCapTmp, mac, 0x200000);
}

extern "C" int is_mlo_bh_fh_supported_2(const char *mac)
{
	return feature_bit(kCapJffs, mac, 0x200000);
}

extern "C" int get_mlo_band(const char *mac)
{
	if (empty(mac))
		return 0;
	// For this node, gen_mlo_band gives the answer directly, without reading a capability file.
	if (is_own(mac))
		return gen_mlo_band(nullptr);
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *v = get(cap.get(), "40");
	// Member "40" of another node's capability, or 0 when it is absent.
	return v ? as_int(v) : 0;
}

/* ==================================================================== */
/* Interface-allocation file and free-interface search                   */
/* ==================================================================== */

namespace {

std::string ifnames_path(bool persistent)
{
	// True gives the persistent path and false the temporary one.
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
	holder = read_ifnames_file();
	// The file has the form
	// {"vif_used":{mac:[{"sdn_idx","sdn_vid","sdn_band":[{"band_idx","wl_prefix","wl_ifname"}]}]}}.
	// A node value that is not an array gives NULL.
	json_object *node = get(get(holder.get(), "vif_used"), mac);
	return is_array(node) ? node : nullptr;
}

bool has_keys(json_object *entry)
{
	return get(entry, "sdn_idx") && get(entry, "sdn_vid");
}

bool entry_is(json_object *entry, int vid, int sdn_idx)
{
	// Values are stored as strings and compared as integers. An entry missing either key never
	// matches.
	return has_keys(entry) && as_int(get(entry, "sdn_vid")) == vid && as_int(get(entry, "sdn_idx")) == sdn_idx;
}

json_object *first_entry(json_object *node, int vid, int sdn_idx)
{
	for (size_t i = 0; i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		if (entry_is(e, vid, sdn_idx))
			return e;
	}
	return nullptr;
}

json_object *new_band_entry(const char *mac, int band, const char *prefix)
{
	json_object *b = json_object_new_object();
	if (!b)
		return nullptr;
	char name[132];
	// An unknown prefix is stored with an empty "wl_ifname".
	if (!get_wificap_ifname_from_wlprefix(mac, prefix, name, sizeof(name)))
		name[0] = 0;
	// The band is cast to uint16_t before it is stored, so only its low 16 bits are kept.
	json_object_object_add(b, "band_idx", new_num_text(static_cast<uint16_t>(band)));
	json_object_object_add(b, "wl_prefix", new_text(prefix));
	json_object_object_add(b, "wl_ifname", new_text(name));
	return b;
}

json_object *new_profile_entry(const char *mac, int vid, int sdn_idx, int band, const char *prefix)
{
	json_object *e = json_object_new_object();
	json_object *bands = json_object_new_array();
	// json_object_put accepts NULL, so this frees whichever of the two was created.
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
	// json_object_get adds a reference, so each kept entry is shared between the old array and the
	// new one. Setting the new array under the MAC then drops the old array's hold.
	json_object *out = json_object_new_array();
	for (size_t i = 0; out && i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		if (has_keys(e) && !entry_is(e, vid, sdn_idx))
			json_object_array_add(out, json_object_get(e));
	}
	return out;
}

enum class Op { Add, RemoveBand, RemoveEntry, RemoveNode };

// Reads the chosen file, applies one change for mac and writes the whole file back atomically.
// Removal on a file, node, entry or band that does not exist gives -1 without writing.
int update_ifnames(Op op, const char *mac, int vid, int sdn_idx, int band, const char *prefix, bool persistent)
{
	const std::string path = ifnames_path(persistent);
	JsonPtr root = read_json_file(path);
	const bool add = op == Op::Add;
	json_object *used = get(root.get(), "vif_used");
	// A missing, unreadable or malformed file, or one without a "vif_used" object, can only be
	// started by Add, which creates it.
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
	const auto write = [&]() { return write_json_file(path, root.get()) ? 0 : -1; };
	json_object *node = nullptr;
	// A MAC not yet in the file gets a new array with a single entry, and only for Add.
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
	if (!is_array(node))
		return -1;
	// Removes the MAC's whole array, whatever it holds.
	if (op == Op::RemoveNode) {
		json_object_object_del(used, mac);
		return write();
	}
	const size_t n = json_object_array_length(node);
	if (op == Op::RemoveEntry) {
		if (n == 0)
			return -1;
		// With a single entry, the MAC is removed entirely, but only when that entry is the one
		// named by vid and sdn_idx.
		if (n == 1) {
			if (!entry_is(json_object_array_get_idx(node, 0), vid, sdn_idx))
				return -1;
			json_object_object_del(used, mac);
			return write();
		}
		// The remaining entries are kept, minus any entry missing "sdn_idx" or "sdn_vid".
		json_object *rest = entries_without(node, vid, sdn_idx);
		if (!rest)
			return -1;
		if (json_object_array_length(rest) > 0)
			json_object_object_add(used, mac, rest);
		else
			json_object_put(rest);
		return write();
	}
	// Add and RemoveBand work on the first entry of this vid and sdn_idx.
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
	// An entry without bands gets a new band array with this band, but only for Add.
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
	// The first band whose band_idx equals band. The comparison is exact, not a mask.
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
	// A band without "wl_prefix" is left as it is. The file is still rewritten.
	if (!wp)
		return write();
	// Add on an existing band replaces its prefix and name when the prefix differs. The same
	// prefix just rewrites the file.
	if (add) {
		if (as_text(wp) == prefix)
			return write();
		char name[132];
		if (!get_wificap_ifname_from_wlprefix(mac, prefix, name, sizeof(name)))
			name[0] = 0;
		json_object_object_add(found, "wl_prefix", new_text(prefix));
		json_object_object_add(found, "wl_ifname", new_text(name));
		return write();
	}
	// RemoveBand acts only when the stored prefix equals prefix. Otherwise the file is written
	// unchanged.
	if (as_text(wp) != prefix)
		return write();
	// Removing the only band removes the whole entry, the same way RemoveEntry does.
	if (nb == 1) {
		json_object *rest = entries_without(node, vid, sdn_idx);
		if (!rest)
			return -1;
		if (json_object_array_length(rest) > 0)
			json_object_object_add(used, mac, rest);
		else
			json_object_put(rest);
		return write();
	}
	json_object *keep = json_object_new_array();
	if (!keep)
		return -1;
	// Keeps every band except those with this band_idx, as shared references.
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
	// The list is read into 512 of the 513 bytes. field() then stops at the terminator.
	char buf[513];
	const char *list = persistent ? get_wificap_ifnames_2(mac, band, 1, buf, 512, 0)
				      : get_wificap_ifnames(mac, band, 1, buf, 512, 0);
	std::vector<std::string> out;
	if (!list)
		return out;
	// Keeps a type-1 name only when get_sdn_vid_by_ifname_used, which reads the file the selector
	// picks, reports no entry for it (-1).
	for (const std::string &w : words(field(buf, sizeof(buf))))
		if (get_sdn_vid_by_ifname_used(mac, w.c_str()) == -1)
			out.push_back(w);
	return out;
}

char *find_unused_ifnames(const char *mac, int band, char *out, int len, bool persistent)
{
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
	// Only the first free name is taken, and only when it fits whole.
	if (names.empty() || names[0].size() >= static_cast<size_t>(len))
		return nullptr;
	return put(out, len, names[0]);
}

char *find_unused_ifname_sunit(const char *mac, int band, char *out, int len, int subunit, bool persistent)
{
	out[0] = 0;
	for (const std::string &w : free_ifnames(mac, band, persistent)) {
		int s = 0;
		// The subunit comes from the name itself; for example, "wl1.2" gives 2. The first free
		// name with that subunit that fits is returned.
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
	// 1 when some free name of the band has the subunit, otherwise -1.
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

// Takes the lowest band bit of mask and returns the first of its free subunits that is also free
// on every other band in mask. For example, with mask 6, band 2 free "wl1.1 wl1.2" and band 4 free
// "wl2.2", the result is 2.
int unused_subunit_by_band(const char *mac, int mask, bool persistent)
{
	int first = -1;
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
	// kind 1 is an APM profile, with vid 0. Any other kind is an APG profile, whose vid comes from
	// its VLAN list.
	if (kind == 1) {
		vid = 0;
		sdn_idx = get_sdn_index_by_apm(index);
	} else {
		vid = get_vid_from_vlan_rl(index);
		sdn_idx = get_sdn_index(index);
	}
	char prefixes[256];
	// The allocation file is tried first. Only this node falls back to the platform's list for the
	// SDN index.
	if (!get_ifnames_used_by_sdn_vid(mac, vid, sdn_idx, prefixes, 255)) {
		if (!is_own(mac) || !get_ap_wifi_ifnames_by_sdn(sdn_idx, -1, prefixes, 255))
			return nullptr;
	}
	std::vector<std::string> names;
	for (const std::string &p : words(field(prefixes, sizeof(prefixes)))) {
		char name[64];
		// Each prefix is turned into an interface name, and prefixes without a known name are
		// skipped.
		if (get_wificap_ifname_from_wlprefix(mac, p.c_str(), name, 64))
			names.push_back(field(name, sizeof(name)));
	}
	return list_result(out, len, names, ",");
}

} // namespace

extern "C" int update_apg_ifnames_used(int action, const char *mac, int vid, int sdn_idx, int band, const char *prefix,
				       int persistent)
{
	// With persistent set, the confluo folder is created first, before the arguments are checked.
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
	// Maps the arguments to one change. Action 1 with a prefix is Add, action 0 with a prefix is
	// RemoveBand, action 0 with vid ≥ 0 and sdn_idx ≥ 0 is RemoveEntry, and any other action 0 is
	// RemoveNode. For example, _sync_apgx_to_wlunit's (0, mac, -1, -1, 0, NULL) removes the node.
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
		// Each item is "vid,idx", and items are separated by spaces. For example, "5,3 6,4".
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
		// Bands with an empty prefix are left out of the list.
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
	// Returns the sdn_vid of the first entry that has a band with this exact prefix. Entries
	// without "sdn_vid" or a band array are passed over.
	for (size_t i = 0; node && i < json_object_array_length(node); ++i) {
		json_object *e = json_object_array_get_idx(node, i);
		json_object *vid = get(e, "sdn_vid"), *bands = get(e, "sdn_band");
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
		for (size_t k = 0; is_array(bands) && k < json_object_array_length(bands); ++k) {
			json_object *b = json_object_array_get_idx(bands, k);
			json_object *bi = get(b, "band_idx"), *p = get(b, "wl_prefix");
			// Counts bands with this exact band_idx and a non-empty prefix, across every entry of
			// the node.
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
	// With no temporary copy there is nothing to sync, and that counts as success.
	if (lstat(APG_IFNAMES_USED_TMP, &st) != 0)
		return 0;
	// The temporary copy lies in /tmp, where any local user may leave a
	// file: only the agent's own is taken.
	const bool own = cm_isOwnFile(APG_IFNAMES_USED_TMP);
	std::string text;
	// Only a file that the agent itself owns is read and parsed. Any other file leaves tmp NULL.
	JsonPtr tmp = own && cm_readOwnFile(APG_IFNAMES_USED_TMP, kMaxFile, &text) ? parse_json_object(text)
										    : nullptr;
	if (tmp) {
		check_apg_ifnames_used_dir(SDN_CONFLUO_DIR);
		JsonPtr jffs = read_json_file(APG_IFNAMES_USED_JFFS);
		bool ok;
		if (jffs) {
			// Top-level members of the temporary copy replace those of the persistent one. For
			// example, its whole "vif_used" replaces the stored one, as a shared reference.
			json_object_object_foreach(tmp.get(), key, val)
			{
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
	// removed or moved aside.
	if (!own)
		return cm_makeRoomForOwnFile(APG_IFNAMES_USED_TMP) ? 0 : -1;
	// After a successful merge, the temporary copy is removed so that it is not merged a second
	// time.
	return unlink(APG_IFNAMES_USED_TMP) == 0 ? 0 : -1;
}

extern "C" void get_apg_ifnames_used_filename(char *buf, int size)
{
	// Always gives the persistent file name, cut to size.
	if (buf && size > 0)
		put(buf, size, APG_IFNAMES_USED_JFFS);
}

extern "C" int unlink_apg_ifnames_in_tmp(void)
{
	struct stat st;
	if (lstat(APG_IFNAMES_USED_TMP, &st) != 0)
		return 0;
	return unlink(APG_IFNAMES_USED_TMP) == 0 ? 0 : -1;
}

extern "C" int check_apg_ifnames_used_dir(const char *path)
{
	// Paths that do not contain "/jffs/.sys/" are left alone and give 0.
	if (empty(path) || !std::strstr(path, "/jffs/.sys/"))
		return 0;
	return make_dirs(path);
}

extern "C" char *get_unused_ifnames_by_dut(const char *mac, int band, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	// Free names from the temporary capability, space-separated. The _2 variants use the
	// persistent one.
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
	// Counts every type-1 name of the band in the capability, whether or not the name is already
	// allocated.
	return static_cast<int>(words(field(buf, sizeof(buf))).size());
}

/* ==================================================================== */
/* Availability checks and rule lists                                    */
/* ==================================================================== */

namespace {

// A node's available SDN indexes. announced is false when another node's
// capability does not announce the list (every index then counts as
// available); for this node a missing answer is an empty list.
std::vector<std::string> available_list(const char *mac, bool *announced)
{
	char buf[512];
	*announced = true;
	// This node asks the platform. A failed answer gives an empty list, which makes every index
	// unavailable.
	if (is_own(mac)) {
		if (!get_availabel_sdn_index(buf, 511, 0))
			return {};
	} else if (!get_availabel_sdn_idx_cap(mac, buf, 511)) {
		*announced = false;
		return {};
	}
	return words(field(buf, sizeof(buf)));
}

int check_sdn_idx_available(const char *mac, int sdn_index)
{
	bool announced;
	const std::vector<std::string> list = available_list(mac, &announced);
	// A node that does not announce its list accepts every SDN index.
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
	// An announced but empty list accepts nothing.
	if (list.empty())
		return 0;
	MtlanBlock<mtlan_entry> array = mtlan_block<mtlan_entry>();
	if (!array)
		return 0;
	for (const std::string &w : list) {
		int count = 0;
		// Only the first MTLAN entry of each available index is compared with wanted.
		if (!get_mtlan_by_idx(0, std::atoi(w.c_str()), array.get(), &count) || count <= 0)
			continue;
		const mtlan_entry &e = array.get()[0];
		if ((by_vid ? e.vid : e.subnet_idx) == wanted)
			return 1;
	}
	return 0;
}

// Keeps the records of a rule text (at most 511 characters each) for which
// keep() holds, appending "<record" to out.
template <typename Keep> int filter_records(const char *rules, char *out, int len, Keep keep)
{
	// Records are appended after whatever out already holds. For example, with out "", rules
	// "<1>a<2>b" and only index 2 kept, out becomes "<2>b".
	std::string text = field(out, static_cast<size_t>(len));
	const size_t limit = static_cast<size_t>(len) - 1;
	for (std::string rec : split_on(rules, '<')) {
		if (rec.empty())
			continue;
		// Each record is cut to 511 characters before its fields are read and before it is copied.
		rec = rec.substr(0, 511);
		if (keep(split_on(rec, '>')) && !append_fit(text, "<" + rec, limit))
			break;
	}
	put(out, len, text);
	return 0;
}

bool read_number(const std::string &s, int *v)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	const long n = std::strtol(s.c_str(), &end, 10);
	// Leading digits are enough, so "12abc" reads 12. A text without a leading number is rejected.
	if (end == s.c_str())
		return false;
	*v = static_cast<int>(n);
	return true;
}

// The profile passes the APG conditions of the rule lists.
bool apg_listable(const sdn_profile_record *r, int vid, const char *mac)
{
	// The MTLAN of vid must be enabled and found, the profile enabled and not skipped, and vid
	// available on the node.
	return get_mtlan_enable_by_vid(vid) && r->enabled && find_mtvlan(vid) && r->skip != 1 &&
	       is_availabel_sdn_vid(mac, vid);
}

char *build_mlo_rule_list(const char *mac, char *out, int len)
{
	char apm[256], apg[256];
	// flags 14 lists MAINFH APM and APG profiles, keeping only the MLO ones.
	if (get_apm_apg_indexs_by_role(mac, 14, apm, 255, apg, 255) != 0)
		return nullptr;
	out[0] = 0;
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	int seq = 0;
	// APM indexes come first, then APG. seq numbers the entries across both.
	for (int kind : {1, 0}) {
		for (const std::string &w : words(field(kind == 1 ? apm : apg, 256))) {
			const int idx = std::atoi(w.c_str());
			char names[256];
			if (!match_wifiband_from_dutlist(mac, idx, names, 255, kind))
				continue;
			Record r = new_record();
			if (!(kind == 1 ? get_apm_rule_by_idx(idx, r.get()) : get_apg_rule_by_idx(idx, r.get())))
				continue;
			// Each entry is "<seq>mlo>names>", for example "<0>1>wl0.1,wl1.1>". The last trailing
			// '>' is dropped afterwards.
			const std::string entry = "<" + std::to_string(seq) + ">" + std::to_string(r->mlo) + ">" +
						  field(names, sizeof(names)) + ">";
			if (!append_fit(text, entry, limit))
				break;
			++seq;
		}
	}
	if (!text.empty() && text.back() == '>')
		text.pop_back();
	if (text.empty())
		return nullptr;
	return put(out, len, text);
}

} // namespace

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
	// The first field of each record is a subnet index.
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
		// The second field is the VLAN id, so a record needs at least two fields.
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

extern "C" int chk_vlan_trunk_rl(const char *mac, const char *rules, char *out, int len)
{
	if (empty(mac) || empty(rules) || !out || len <= 0)
		return -1;
	out[0] = 0;
	// Availability is judged against this node's own MAC, whatever mac was passed.
	const std::string own = own_mac();
	std::vector<vlan_trunk_record> recs(SDN_RULE_RECORDS);
	int count = 0;
	if (get_vlan_trunk_rule_list_from_buffer(rules, recs.data(), SDN_RULE_RECORDS, &count) < 0)
		return -1;
	count = bounded(count, SDN_RULE_RECORDS);
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (int i = 0; i < count; ++i) {
		const vlan_trunk_record &r = recs[static_cast<size_t>(i)];
		std::vector<std::string> kept;
		const int n = bounded(r.vid_count, SDN_TRUNK_VIDS);
		for (int k = 0; k < n; ++k)
			if (is_availabel_sdn_vid(own.c_str(), r.vids[k]))
				kept.push_back(std::to_string(r.vids[k]));
		if (kept.empty())
			continue;
		std::string ids;
		for (const std::string &k : kept)
			ids += (ids.empty() ? "" : ",") + k;
		// Records are written as "<port>vid,vid"; for example, "<LAN1>10,20". A port with no
		// available VLAN is left out.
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
	std::vector<ap_lanif_record> recs(SDN_RULE_RECORDS);
	int count = 0;
	if (get_ap_lanif_rl_from_buffer(rules, recs.data(), SDN_RULE_RECORDS, &count) < 0)
		return -1;
	count = bounded(count, SDN_RULE_RECORDS);
	std::string text;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (int i = 0; i < count; ++i) {
		const ap_lanif_record &r = recs[static_cast<size_t>(i)];
		// Each entry ends in '>', and the last one is dropped, so limit+1 lets the final '>' use
		// the byte the text gives back.
		if (is_availabel_sdn_vid(own.c_str(), r.vid) &&
		    !append_fit(text, "<" + std::to_string(r.vid) + ">" + FIELD(r.ifnames) + ">", limit + 1))
			break;
	}
	if (!text.empty() && text.back() == '>')
		text.pop_back();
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
	std::vector<ap_wifi_record> recs(SDN_RULE_RECORDS);
	int count = 0;
	if (get_ap_wifi_rl_from_buffer(rules, recs.data(), SDN_RULE_RECORDS, &count) < 0)
		return -1;
	count = bounded(count, SDN_RULE_RECORDS);
	std::string text;
	std::vector<std::string> dropped;
	const size_t limit = static_cast<size_t>(len) - 1;
	for (int i = 0; i < count; ++i) {
		const ap_wifi_record &r = recs[static_cast<size_t>(i)];
		const std::string names = FIELD(r.ifnames);
		if (is_availabel_sdn_vid(own.c_str(), r.vid)) {
			// Kept records are written as "<vid>names>sdn_idx>". Records with an unavailable vid
			// add their comma-separated names to the removed list instead.
			if (!append_fit(text, "<" + std::to_string(r.vid) + ">" + names + ">" + std::to_string(r.sdn_idx) + ">",
					limit + 1))
				break;
		} else
			for (const std::string &n : words(names, ','))
				dropped.push_back(n);
	}
	if (!text.empty() && text.back() == '>')
		text.pop_back();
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
	// Records have the form "<mac>label#vlans>label#vlans...". Only the record whose first 23
	// characters equal mac is used.
	for (const std::string &record : split_on(nv("vlan_trunklist"), '<')) {
		const std::vector<std::string> w = split_on(record, '>');
		if (w[0].substr(0, 23) != mac)
			continue;
		// Parts are read until the first empty one. A part that is not exactly "label#vlans" is
		// skipped.
		for (size_t i = 1; i < w.size() && !w[i].empty(); ++i) {
			const std::vector<std::string> parts = split_on(w[i], '#');
			if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
				continue;
			char ifname[32];
			if (!get_lanport_cap_ifname(capability, parts[0].c_str(), ifname, 32))
				continue;
			std::string vlans = parts[1];
			for (char &c : vlans)
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			// "all" (any case) stands for every enabled MTLAN vid above 0 that is available on
			// mac, such as "10,20".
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
				// Otherwise the text is read as a single vid through atoi, and it must be found,
				// available and enabled.
				const int vid = std::atoi(vlans.c_str());
				if (!find_mtvlan(vid) || !is_availabel_sdn_vid(mac, vid) || !get_mtlan_enable_by_vid(vid))
					continue;
			}
			if (!append_fit(text, "<" + field(ifname, sizeof(ifname)) + ">" + vlans, limit))
				break;
		}
	}
	// A text shorter than two characters holds no record.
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
		if (!get_apm_rule_by_idx(idx, r.get()) || !r->enabled || r->skip == 1 || apm_type(r.get()) != "MAINFH")
			continue;
		// Unless the profile covers all nodes, mac must appear somewhere in apmN_dut_list.
		if (!r->all_nodes && nv(fmt_key("apm", idx, "_dut_list")).find(mac) == std::string::npos)
			continue;
		char names[256];
		if (!match_wifiband_from_dutlist(mac, idx, names, 255, 1))
			continue;
		// "<0>names>sdn_idx>" for a MAINFH profile. A record that does not fit is skipped, and a
		// later shorter one may still be added.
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
		// The same shape for an APG profile, with its own vid in place of 0.
		append_fit(text,
			   "<" + std::to_string(vid) + ">" + field(names, sizeof(names)) + ">" +
				   std::to_string(get_sdn_index(r->idx)) + ">",
			   limit + 1);
	}
	if (!text.empty() && text.back() == '>')
		text.pop_back();
	if (text.empty())
		return nullptr;
	return put(out, len, text);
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
		// Here mac must be in the profile's node list even when the profile covers all nodes.
		if (!apg_listable(r.get(), vid, mac) || nv(fmt_key("apg", idx, "_dut_list")).find(mac) == std::string::npos)
			continue;
		char names[256];
		if (!match_lanports_from_dutlist(mac, capability, idx, names, 255))
			continue;
		append_fit(text, "<" + std::to_string(vid) + ">" + field(names, sizeof(names)) + ">", limit + 1);
	}
	if (!text.empty() && text.back() == '>')
		text.pop_back();
	if (text.empty())
		return nullptr;
	return put(out, len, text);
}

extern "C" char *create_mlo_rl(const char *mac, char *out, int len)
{
	// With mld_enable 0, no MLO list is built.
	if (empty(mac) || !out || len <= 0 || nvram_get_int("mld_enable") == 0)
		return nullptr;
	return build_mlo_rule_list(mac, out, len);
}

/* ==================================================================== */
/* Guest-network interfaces                                              */
/* ==================================================================== */

namespace {

// The capability id of a band's guest-interface count code.
const char *wgn_cap_id(int band)
{
	// Capability member holding each band's guest-interface count code. Band bits 2 and 4 share
	// member "7".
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
	// Code 1 gives 1 interface, 2 gives 2 and 4 gives 3. Any other code gives 0.
	return code == 1 ? 1 : code == 2 ? 2 : code == 4 ? 3 : 0;
}

std::vector<wgn_vlan_entry> wgn_default_entries()
{
	std::vector<wgn_vlan_entry> entries(WGN_VLAN_ENTRIES);
	const char *text = nvram_default_get("vlan_rulelist");
	int count = 0;
	// A missing default or a failed parse gives an empty list.
	if (!text || !wgn_vlan_list_get_from_content(text, entries.data(), WGN_VLAN_ENTRIES, &count, 1))
		count = 0;
	entries.resize(static_cast<size_t>(bounded(count, WGN_VLAN_ENTRIES)));
	return entries;
}

// The 4-character part k (0, 1, 2) of a text, read above 0.
bool part_member(const std::string &text, size_t total, size_t k)
{
	// The text must be exactly total characters long. For example, with total 12 and k 2,
	// "000000000003" reads "0003", which is 3, so it counts.
	return text.size() == total && std::atoi(text.substr(k * 4, 4).c_str()) > 0;
}

// Checks in this order: a 2.4 GHz part gives group 1, then the first, second and third part of the
// other text give 6, 8 and 16. 0 means no group.
int wgn_group_of(const wgn_vlan_entry &e)
{
	const std::string g2 = FIELD(e.wl2g), other = FIELD(e.wlother);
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
	// With re_mode set the subunit is 2, otherwise 1; for example, "wl0.1". The second argument is
	// ignored.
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
	const int n = code ? wgn_count(as_int(code)) : 0;
	if (n == 0)
		return nullptr;
	const int unit = get_unit_by_band(band);
	std::vector<std::string> names;
	// Numbers subunits from 1. For example, code 2 on unit 1 gives "wl1.1 wl1.2".
	for (int s = 1; s <= n; ++s)
		names.push_back("wl" + std::to_string(unit) + "." + std::to_string(s));
	return list_result(out, len, names);
}

extern "C" char *get_wgn_all_ifnames(const char *mac, char *out, int len)
{
	if (!out || len <= 0 || empty(mac))
		return nullptr;
	out[0] = 0;
	std::vector<std::string> lists;
	for (int bit : band_bit_table) {
		char buf[1025];
		if (get_wgn_ifnames_by_band(mac, bit, buf, 1024))
			lists.push_back(field(buf, sizeof(buf)));
	}
	return list_result(out, len, lists);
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
				if (wgn_get_wl_unit(&u, &s, &e, pos) == 0 && u == unit && s == subunit) {
					matched = true;
					// The limit is len, and the trailing space is popped after the loop, so the
					// final text stays within len-1.
					last_found = append_fit(text, std::to_string(e.vid) + " ", static_cast<size_t>(len));
				}
			}
			if (matched)
				break;
		}
	}
	if (!text.empty())
		text.pop_back();
	put(out, len, text);
	// Non-NULL only when the last well-formed interface found an id that fit. Even a NULL result
	// leaves out holding the text.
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
	// Pairs of band bit and group. A row's first band bit whose group is not yet taken picks that
	// group.
	static const int groups[4][2] = {{1, 1}, {6, 6}, {8, 8}, {16, 16}};
	for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
		if (!get_mtlan_enable_by_idx(idx) || nv_int(fmt_key("apg", idx, "_enable")) == 0)
			continue;
		Record r = new_record();
		if (!get_apg_rule_by_idx(idx, r.get()) || r->skip == 1)
			continue;
		const int vid = get_sdn_vid_by_apg_rule(r.get());
		if (vid == 0 || !get_mtlan_enable_by_vid(vid) || !r->enabled || !find_mtvlan(vid) || r->mlo != 0)
			continue;
		int group = 0;
		// Only rows of this mac are looked at, and only until a group is found.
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
		// The first default entry of that group takes the profile's vid. Each group is given out
		// at most once per call.
		for (wgn_vlan_entry &e : entries)
			if (wgn_group_of(e) == group) {
				e.vid = vid;
				break;
			}
	}
	// A failed write leaves out empty and returns NULL.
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
	// Splits the fixed mode list on each call. The match is exact and case-sensitive.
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
		if (!get_mtlan_enable_by_idx(idx) || nv_int(fmt_key("apg", idx, "_enable")) == 0)
			continue;
		Record r = new_record();
		if (!get_apg_rule_by_idx(idx, r.get()) || r->skip == 1 || r->mlo != 0)
			continue;
		int count = 0;
		if (!get_apg_dutlist(idx, rows.data(), 32, &count, 0) || count <= 0)
			continue;
		count = bounded(count, 32);
		const dut_row *row = nullptr;
		// For a profile covering all nodes, the first row stands for every node.
		if (r->all_nodes == 1)
			row = &rows[0];
		else
			for (int i = 0; i < count && !row; ++i)
				if (row_mac(rows[static_cast<size_t>(i)]) == mac)
					row = &rows[static_cast<size_t>(i)];
		if (!row)
			continue;
		int bit = 0;
		// Picks the lowest band of the row not yet in result. For example, with result 1 and row
		// band 3, bit 2 is picked.
		for (int b : {1, 2, 4, 8, 16})
			if ((row->band & b) && !(result & b)) {
				bit = b;
				break;
			}
		if (!bit)
			continue;
		char mode[512];
		// The band counts only when the profile's auth mode for that band is one of the supported
		// guest modes.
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
	// Lists wlU.1 through wlU.8. When they do not all fit, out is left empty and is still
	// returned.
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
	// True when ifname is a prefix of the word. For example, "eth" matches "eth6".
	const auto begins = [&](const std::string &w) { return w.compare(0, want.size(), want) == 0; };
	// A word's position in wl_ifnames is its unit. The setting is cut to 127 characters before it
	// is split.
	const std::vector<std::string> units = words(nv("wl_ifnames").substr(0, 127));
	for (size_t u = 0; u < units.size(); ++u) {
		const int unit = static_cast<int>(u);
		// Units 3 and above 4 are passed over, as is any unit without an nband setting.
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

/* ==================================================================== */
/* Applying the profiles to the Wi-Fi units                              */
/* ==================================================================== */

namespace {

// "<prefix>_<name>", or "" when it would not fit the 81-byte key buffer.
std::string vif_key(const std::string &prefix, const char *name)
{
	// Keys longer than 80 characters give "", and the caller then writes nothing.
	const std::string key = prefix + "_" + name;
	return key.size() <= 80 ? key : std::string();
}

bool bss_enabled(const std::string &prefix)
{
	const std::string key = vif_key(prefix, "bss_enabled");
	return !key.empty() && nv_int(key) != 0;
}

// Writes every field of a profile for one band under the prefix; true when
// at least one value was written.
bool write_profile_fields(const sdn_profile_record *r, int bit, const std::string &prefix, bool skip_sched)
{
	// Fields without a value for this band, or whose key is too long, are skipped.
	bool wrote = false;
	for (const std::string &name : split_on(profile_field_list, ',')) {
		if (skip_sched && (name == "timesched" || name == "sched_v2"))
			continue;
		char value[2048];
		// The value buffer is 2048 bytes, and 2047 is passed as its size.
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
	// This node's type-1 vifs on one band, as names cut to kMaxWord.
	char buf[512];
	if (!get_wificap_ifnames(own.c_str(), bit, 1, buf, 511, 0))
		return {};
	return words(field(buf, sizeof(buf)));
}

// One profile being applied: its interface list and allocation.
struct Apply {
	const std::string &own;
	int persistent;
	std::string &ap_wifi_rl;

	// Takes the first candidate not switched on for which the fields are
	// written and the interface name is found; appends its name.
	bool take(const sdn_profile_record *r, int bit, const std::vector<std::string> &candidates, int vid,
		  int sdn_idx, std::vector<std::string> &names)
	{
		for (const std::string &c : candidates) {
			// An interface already switched on belongs to another profile in this run, so it is
			// skipped.
			if (bss_enabled(c))
				continue;
			if (!write_profile_fields(r, bit, c, false))
				continue;
			char name[128];
			if (!get_wificap_ifname_from_wlprefix(own.c_str(), c.c_str(), name, 127))
				continue;
			names.push_back(field(name, sizeof(name)));
			const std::string key = vif_key(c, "bss_enabled");
			if (!key.empty())
				nvram_set(key.c_str(), "1");
			// Switches the interface on and records it in the allocation file, so later searches
			// for free names pass over it.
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
	// Rule lists are capped at 2047 characters. An entry that does not fit whole is dropped.
	append_fit(rl, entry, 2047);
}

void set_if_changed(const char *key, const std::string &value)
{
	// Writes only when the value differs or the key is unset, so an unchanged list causes no
	// write.
	const char *old = nvram_get(key);
	if (!old || value != old)
		nvram_set(key, value.c_str());
}

int copy_mainbh_profile_to_wl()
{
	// Copies each MAINBH profile's fields, without schedules, to the main interface of every band
	// in its rows. It returns 1 even when nothing is copied.
	for (int idx = 1; idx <= SDN_MAX_APM; ++idx) {
		if (!get_mtlan_enable_by_apm_idx(idx))
			continue;
		Record r = new_record();
		if (!get_apm_rule_by_idx(idx, r.get()) || r->skip == 1 || apm_type(r.get()) != "MAINBH")
			continue;
		for (int i = 0; i < row_count(r.get()); ++i)
			for (int bit : band_bit_table) {
				if (!(r->duts[i].band & bit))
					continue;
				const int unit = get_unit_by_band(bit);
				if (unit >= 0)
					write_profile_fields(r.get(), bit, "wl" + std::to_string(unit), true);
			}
	}
	return 1;
}

} // namespace

extern "C" int sync_apgx_to_wlunit(json_object *cfg)
{
	// Selects the persistent allocation file for the readers.
	g_ifnames_file_selector = 1;
	return _sync_apgx_to_wlunit(1, cfg);
}

extern "C" int apmx_apgx_to_wlxy(void)
{
	// Readers use the temporary file for this run. The selector is restored to 1 afterwards,
	// whatever the result.
	g_ifnames_file_selector = 0;
	const int ret = _sync_apgx_to_wlunit(0, nullptr);
	g_ifnames_file_selector = 1;
	return ret;
}

extern "C" int sync_apm_mbh_to_wlunit(void *)
{
	if (!get_own_mac())
		return -1;
	return copy_mainbh_profile_to_wl();
}

extern "C" int update_fh_smart_connect_x(int *out)
{
	const std::string own = own_mac();
	int value = 0, mask = 0;
	bool decided = false;
	// The first row of a MAINFH profile that spans more than one band with type-1 names on this
	// node decides, and the search stops there.
	for (int idx = 1; idx <= SDN_MAX_APM && !decided; ++idx) {
		if (!get_mtlan_enable_by_apm_idx(idx))
			continue;
		Record r = new_record();
		if (!get_apm_rule_by_idx(idx, r.get()) || r->skip == 1 || apm_type(r.get()) != "MAINFH")
			continue;
		for (int i = 0; i < row_count(r.get()) && !decided; ++i) {
			int count = 0;
			mask = 0;
			for (int bit : band_bit_table) {
				if (!(r->duts[i].band & bit))
					continue;
				char buf[512];
				if (own.empty() || !get_wificap_ifnames(own.c_str(), bit, 1, buf, 512, 0))
					continue;
				++count;
				// Band bit 1 maps to 0x01, 2 or 4 to 0x02, 8 to 0x04, 16 or 32 to 0x08 and 64 to
				// 0x10.
				mask |= bit == 1 ? 0x01 : (bit == 2 || bit == 4) ? 0x02 : bit == 8 ? 0x04
					: (bit == 16 || bit == 32)		  ? 0x08
										  : 0x10;
			}
			if (mask != 0 && count > 1) {
				decided = true;
				nvram_set_int("smart_connect_selif_x", mask);
				// 1 when 2.4 GHz is among the bands, otherwise 2. For example, mask 0x03 gives 1
				// and mask 0x06 gives 2.
				value = 2 - (mask & 1);
			}
		}
	}
	if (out)
		*out = value;
	// Returns 1 only when smart_connect_x changed. A value of 0 also clears the selected-interface
	// mask.
	if (value == nvram_get_int("smart_connect_x"))
		return 0;
	if (value == 0)
		nvram_set_int("smart_connect_selif_x", 0);
	nvram_set_int("smart_connect_x", value);
	return 1;
}

extern "C" int save_cfg_param_to_json(json_object *cfg, const char *name)
{
	// Adds name with an empty value only when it is in config_param_table and not already in cfg.
	if (!cfg || empty(name) || get(cfg, name))
		return 0;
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
	if (!sw)
		sw = nvram_default_get("sw_mode");
	const int mode = sw ? std::atoi(sw) : 0;
	// Runs only with sw_mode 1, or with sw_mode 3 and wlc_psta 0.
	if (mode != 1 && !(mode == 3 && nvram_get_int("wlc_psta") == 0))
		return -1;
	const std::string own = own_mac();
	if (own.empty())
		return -1;
	const char *mac = own.c_str();

	// Starts clean: this node's allocation entries are removed and every switched-on type-1 vif is
	// turned off before the profiles are applied again.
	update_apg_ifnames_used(0, mac, -1, -1, 0, nullptr, persistent);
	for (int bit : band_bit_table)
		for (const std::string &v : own_vifs(own, bit)) {
			const std::string key = vif_key(v, "bss_enabled");
			if (!key.empty() && nv_int(key) == 1)
				nvram_set(key.c_str(), "0");
		}

	// This node's LAN ports under "27", the shape that get_lanport_cap_ifname reads. When they
	// cannot be built, lan_cap is NULL and the port and trunk lists are skipped.
	JsonPtr lan_cap(json_object_new_object());
	if (lan_cap) {
		JsonPtr part(json_object_new_object());
		if (part && gen_lan_port_cap(part.get()))
			json_object_object_add(lan_cap.get(), "27", part.release());
		else
			lan_cap.reset();
	}

	// The main backhaul fields are copied first. This fails only when the node has no MAC.
	if (sync_apm_mbh_to_wlunit(nullptr) != 1)
		return -1;

	std::string ap_wifi_rl, ap_lanif_rl;
	Apply apply{own, persistent, ap_wifi_rl};

	// The main fronthaul profiles, then the APG profiles that use MLO.
	for (int pass = 0; pass < 2; ++pass) {
		const bool apm = pass == 0;
		for (int idx = 1; idx <= (apm ? SDN_MAX_APM : SDN_MAX_APG); ++idx) {
			Record r = new_record();
			if (apm) {
				if (!get_mtlan_enable_by_apm_idx(idx) || !get_apm_rule_by_idx(idx, r.get()) || r->skip == 1 ||
				    apm_type(r.get()) != "MAINFH")
					continue;
			} else if (!get_mtlan_enable_by_idx(idx) || !get_apg_rule_by_idx(idx, r.get()) || r->skip == 1 ||
				   r->mlo == 0)
				continue;
			const dut_row *row = nullptr;
			int subunit = -1;
			// In the MLO pass, a row is used only when every band in it shares a free subunit. For
			// example, a row of bands 2 and 4 needs a subunit that is free on both.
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
			// MAINFH profiles use vid 0 and the APM's SDN index. MLO APG profiles use their own
			// vid and index.
			const int vid = apm ? 0 : get_sdn_vid_by_apg_rule(r.get());
			const int sdn_idx = apm ? get_sdn_index_by_apm(r->idx) : get_sdn_index(r->idx);
			std::vector<std::string> names;
			for (int bit : band_bit_table) {
				if (!(row->band & bit))
					continue;
				std::vector<std::string> candidates;
				if (apm)
					candidates = own_vifs(own, bit);
				else {
					char one[512];
					if (get_unused_ifname_by_dut_sunit(mac, bit, one, 512, subunit))
						candidates.push_back(field(one, sizeof(one)));
				}
				// A band with no candidate left adds no name. The other bands are still applied.
				apply.take(r.get(), bit, candidates, vid, sdn_idx, names);
			}
			// Names are joined with commas up to 1023 characters and appended as
			// "<vid>names>sdn_idx".
			const std::string list = join_list(names, 1023);
			if (!list.empty() && vid >= 0)
				append_rl(ap_wifi_rl, "<" + std::to_string(vid) + ">" + list + ">" + std::to_string(sdn_idx));
		}
	}

	int smart = 0;
	// When smart connect changed and a config object is given, the key is recorded in it with an
	// empty value.
	if (update_fh_smart_connect_x(&smart) == 1 && cfg)
		save_cfg_param_to_json(cfg, "smart_connect_x");

	// The other APG profiles.
	for (int idx = 1; idx <= SDN_MAX_APG; ++idx) {
		Record r = new_record();
		if (!get_mtlan_enable_by_idx(idx) || !get_apg_rule_by_idx(idx, r.get()) || r->skip == 1 || r->mlo != 0)
			continue;
		const dut_row *row = nullptr;
		for (int i = 0; i < row_count(r.get()) && !row; ++i)
			if (r->all_nodes || row_mac(r->duts[i]) == own)
				row = &r->duts[i];
		if (!row)
			continue;
		const int vid = get_sdn_vid_by_apg_rule(r.get());
		const int sdn_idx = get_sdn_index(r->idx);
		std::vector<std::string> names, ports;
		// Profiles without MLO may take any of this node's type-1 vifs that is not yet switched
		// on.
		for (int bit : band_bit_table)
			if (row->band & bit)
				apply.take(r.get(), bit, own_vifs(own, bit), vid, sdn_idx, names);
		if (lan_cap)
			for (const std::string &label : split_on(FIELD(row->lanport), ',')) {
				char ifname[128];
				if (!label.empty() && get_lanport_cap_ifname(lan_cap.get(), label.c_str(), ifname, 127))
					ports.push_back(field(ifname, sizeof(ifname)));
			}
		// A negative vid skips both lists, although the interface fields are already written.
		if (vid < 0)
			continue;
		const std::string list = join_list(names, 1023), lan = join_list(ports, 1023);
		if (!list.empty())
			append_rl(ap_wifi_rl, "<" + std::to_string(vid) + ">" + list + ">" + std::to_string(sdn_idx));
		if (!lan.empty())
			append_rl(ap_lanif_rl, "<" + std::to_string(vid) + ">" + lan);
	}

	set_if_changed("ap_wifi_rl", ap_wifi_rl);
	set_if_changed("ap_lanif_rl", ap_lanif_rl);

	char mlo[1024];
	// A failed or empty MLO list clears mlo_rl unconditionally. A non-empty one is written only
	// when it changed.
	if (!create_mlo_rl(mac, mlo, 1023) || !mlo[0])
		nvram_set("mlo_rl", "");
	else
		set_if_changed("mlo_rl", field(mlo, sizeof(mlo)));

	if (lan_cap) {
		char trunk[512];
		// Rewritten on every run: a failed build stores "".
		nvram_set("vlan_trunk_rl", create_vlan_trunk_rulelist(mac, lan_cap.get(), trunk, 511) ? trunk : "");
	}
	return 0;
}
