// The SDN module's shared helpers: bounded texts and lists, settings, JSON
// files, capability files and profile records.
#include "cm_sdn_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cm_files.h"
#include "cm_utils.h"
#include "nvram.h"

namespace sdn_detail {

namespace {

constexpr size_t kMaxWord = 63;

bool is_hex(char c)
{
	return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A MAC text "xx:xx:xx:xx:xx:xx" (either case): the only text that may name
// a capability file.
bool valid_mac(const char *mac)
{
	if (!mac || std::strlen(mac) != 17)
		return false;
	for (int i = 0; i < 17; ++i)
		if (i % 3 == 2 ? mac[i] != ':' : !is_hex(mac[i]))
			return false;
	return true;
}

// The LAN-port label rule.
bool label_matches(const std::string &wanted, const std::string &label)
{
	if (wanted.size() < 2 || std::isdigit(static_cast<unsigned char>(wanted[0])))
		return label.size() >= 2 && (label[0] == 'L' || label[0] == 'l') && label.substr(1) == wanted;
	return label == wanted;
}

} // namespace

Record new_record()
{
	return Record(new sdn_profile_record());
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

bool apg_enabled(int idx)
{
	return get_mtlan_enable_by_idx(idx) && nv_int(fmt_key("apg", idx, "_enable")) != 0;
}

int apg_node_rows(int idx, std::vector<dut_row> &rows)
{
	const int max = static_cast<int>(rows.size());
	int count = 0;
	if (!get_apg_dutlist(idx, rows.data(), max, &count, 0))
		return 0;
	return bounded(count, max);
}

std::vector<std::string> band_lists(int size, const std::function<char *(int bit, char *buf, int size)> &list_of)
{
	std::vector<std::string> lists;
	std::vector<char> buf(static_cast<size_t>(size) + 1);
	for (int bit : band_bit_table)
		if (list_of(bit, buf.data(), size))
			lists.push_back(field(buf.data(), buf.size()));
	return lists;
}

std::string apm_type(const sdn_profile_record *r)
{
	char type[32];
	type[0] = 0;
	if (!get_sdn_type_by_apm(r, type, 31))
		return "";
	return field(type, sizeof(type));
}

bool empty(const char *s)
{
	return !s || !*s;
}

std::string field(const char *f, size_t size)
{
	return std::string(f, strnlen(f, size));
}

int bounded(int32_t n, int max)
{
	return n < 0 ? 0 : n > max ? max : n;
}

bool contains_mask(int bits, int mask)
{
	return (bits & mask) == mask;
}

std::string nv(const std::string &key)
{
	const char *v = nvram_get(key.c_str());
	return v ? v : "";
}

int nv_int(const std::string &key)
{
	return std::atoi(nv(key).c_str());
}

std::string fmt_key(const char *kind, int index, const char *suffix)
{
	return kind + std::to_string(index) + suffix;
}

std::vector<std::string> words(const std::string &text, char sep)
{
	std::vector<std::string> out;
	for (std::string &w : split_on(text, sep))
		if (!w.empty())
			out.push_back(w.substr(0, kMaxWord));
	return out;
}

char *put(char *out, int len, const std::string &text)
{
	if (!out || len <= 0)
		return nullptr;
	std::snprintf(out, static_cast<size_t>(len), "%s", text.c_str());
	return out;
}

std::string join_fit(const std::vector<std::string> &items, const std::string &sep, size_t limit)
{
	std::string out;
	for (const std::string &w : items) {
		const size_t add = (out.empty() ? 0 : sep.size()) + w.size();
		if (out.size() + add > limit)
			break;
		if (!out.empty())
			out += sep;
		out += w;
	}
	return out;
}

char *list_result(char *out, int len, const std::vector<std::string> &items, const std::string &sep)
{
	out[0] = 0;
	const std::string text = join_fit(items, sep, static_cast<size_t>(len) - 1);
	if (text.empty())
		return nullptr;
	return put(out, len, text);
}

bool append_fit(std::string &text, const std::string &item, size_t limit)
{
	if (text.size() + item.size() > limit)
		return false;
	text += item;
	return true;
}

std::string own_mac()
{
	const char *m = get_own_mac();
	return m ? std::string(m).substr(0, 23) : std::string();
}

bool is_own(const char *mac)
{
	const std::string own = own_mac();
	return !own.empty() && own == mac;
}


json_object *get(json_object *o, const char *key)
{
	json_object *v = nullptr;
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
	const char *s = o ? json_object_get_string(o) : nullptr;
	return s ? s : "";
}

json_object *new_text(const std::string &s)
{
	return json_object_new_string(s.c_str());
}

json_object *new_num_text(int v)
{
	return json_object_new_string(std::to_string(v).c_str());
}

// Reads a JSON object from a regular file written by root (another user's
// file at the name, or one others may write, is not read), not through a
// symlink and not past kMaxFile bytes; NULL for anything else. The open does
// not block, so a FIFO in the file's place cannot hold the reader.
JsonPtr read_json_file(const std::string &path)
{
	std::string text;
	if (!cm_readOutsideFile(path.c_str(), static_cast<size_t>(kMaxFile), &text))
		return nullptr;
	return parse_json_object(text);
}

// The JSON object that text holds whole; NULL for anything else.
JsonPtr parse_json_object(const std::string &text)
{
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return nullptr;
	JsonPtr obj(json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size())));
	const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
			   json_tokener_get_parse_end(tok) == text.size();
	json_tokener_free(tok);
	if (!whole || !obj || !json_object_is_type(obj.get(), json_type_object))
		return nullptr;
	return obj;
}

// The capability object of a node from its file in dir; NULL for a text
// that is not a MAC.
JsonPtr read_cap_file(const char *dir, const char *mac)
{
	if (!valid_mac(mac))
		return nullptr;
	return read_json_file(std::string(dir) + "/" + mac + ".cap");
}

// The unit and subunit of a prefix "wl<unit>.<subunit>..." (unit 0 or
// more, subunit above 0).
bool prefix_subunit(const std::string &prefix, int *unit, int *subunit)
{
	int u = -1, s = -1, n = 0;
	if (std::sscanf(prefix.c_str(), "wl%d.%d%n", &u, &s, &n) < 2 || u < 0 || s <= 0)
		return false;
	if (unit)
		*unit = u;
	if (subunit)
		*subunit = s;
	return true;
}


// The "ifname" of every "lan_port" member matching a label, in member order.
std::vector<std::string> lan_ifnames_for_label(json_object *capability, const std::string &label, bool first_only)
{
	std::vector<std::string> out;
	json_object *ports = get(get(capability, "27"), "lan_port");
	if (!ports || !json_object_is_type(ports, json_type_object))
		return out;
	json_object_object_foreach(ports, key, val)
	{
		(void)key;
		json_object *l = get(val, "label_name"), *i = get(val, "ifname");
		if (!l || !i || !label_matches(label, as_text(l)))
			continue;
		out.push_back(as_text(i).substr(0, 31));
		if (first_only)
			break;
	}
	return out;
}

} // namespace sdn_detail
