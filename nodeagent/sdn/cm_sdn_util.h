// Helpers shared by the files of the SDN module: bounded texts and lists,
// settings, JSON files, capability files and profile records. Internal to
// the module; nothing here is exported from the agent.
//
// Outside input (profile records from the platform, capability files of
// other nodes, the allocation file, settings) is bounded at the edge: texts
// by their fields, counts by their arrays, MACs checked before they name a
// file.
#ifndef NODEAGENT_CM_SDN_UTIL_H
#define NODEAGENT_CM_SDN_UTIL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cm_holders.h"
#include "sdn_rule.h"

namespace sdn_detail {

/* ---- Platform blocks and records ---- */

struct MtlanFree {
	void operator()(void *p) const { FREE_MTLAN(p); }
};
template <typename T> using MtlanBlock = std::unique_ptr<T, MtlanFree>;

template <typename T> MtlanBlock<T> mtlan_block()
{
	return MtlanBlock<T>(static_cast<T *>(INIT_MTLAN(sizeof(T))));
}

using Record = std::unique_ptr<sdn_profile_record>;

Record new_record();

// The node rows of a record, bounded by its array.
int row_count(const sdn_profile_record *r);
std::string row_mac(const dut_row &row);
// The type of an APM profile ("MAINFH", "MAINBH", ...), "" when unknown.
std::string apm_type(const sdn_profile_record *r);

// The MTLAN of an APG profile index is enabled and "apg<N>_enable" set.
bool apg_enabled(int idx);
// The node rows the platform gives for an APG profile index (at most
// rows.size()); 0 when it gives none.
int apg_node_rows(int idx, std::vector<dut_row> &rows);

constexpr int band_bit_table[] = {1, 2, 4, 8, 16, 32, 64};

// The lists of the bands of band_bit_table, in its order: list_of writes a
// band's list into a buffer of size bytes (and a NUL), or returns NULL for a
// band without one.
std::vector<std::string> band_lists(int size, const std::function<char *(int bit, char *buf, int size)> &list_of);

constexpr off_t kMaxFile = 1 << 20;

/* ---- Texts, lists and settings ---- */

bool empty(const char *s);

// A text field of a record: up to its first NUL or its end.
std::string field(const char *f, size_t size);
#define FIELD(x) field((x), sizeof(x))

// A count read from a record, bounded by the array it counts.
int bounded(int32_t n, int max);

bool contains_mask(int bits, int mask);

std::string nv(const std::string &key);
int nv_int(const std::string &key);

// "<kind><index><suffix>", such as apg3_dut_list.
std::string fmt_key(const char *kind, int index, const char *suffix);

// The words of a list separated by sep (empty words dropped), each cut to
// the longest word the module takes.
std::vector<std::string> words(const std::string &text, char sep = ' ');

// Clears out and writes text into it when both are given; the whole text
// or, when it does not fit, as much of it as fits.
char *put(char *out, int len, const std::string &text);

// The words joined with sep; words that do not fit below limit bytes are
// left out from the end (no word is ever cut).
std::string join_fit(const std::vector<std::string> &items, const std::string &sep, size_t limit);

// The result of a list function: out with the joined words, or NULL (out
// cleared) when nothing fits.
char *list_result(char *out, int len, const std::vector<std::string> &items, const std::string &sep = " ");

// Appends a whole item to text when it fits below limit bytes.
bool append_fit(std::string &text, const std::string &item, size_t limit);

std::string own_mac();
bool is_own(const char *mac);

/* ---- JSON files and objects ---- */

// Reads a JSON object from a regular file, not through a symlink and not
// past kMaxFile bytes; NULL for anything else.
JsonPtr read_json_file(const std::string &path);

// The JSON object that text holds whole; NULL for anything else.
JsonPtr parse_json_object(const std::string &text);

json_object *get(json_object *o, const char *key);
bool is_array(json_object *o);
int as_int(json_object *o);
std::string as_text(json_object *o);
json_object *new_text(const std::string &s);
json_object *new_num_text(int v);

/* ---- Capability files and objects ---- */

// The folders of the nodes' capability files: the current copies and the
// persistent ones.
constexpr const char *kCapTmp = "/tmp";
constexpr const char *kCapJffs = "/jffs/.sys/confluo";

// The capability object of a node from its file in dir; NULL for a text
// that is not a MAC.
JsonPtr read_cap_file(const char *dir, const char *mac);

// The unit and subunit of a prefix "wl<unit>.<subunit>..." (unit 0 or
// more, subunit above 0).
bool prefix_subunit(const std::string &prefix, int *unit, int *subunit);

// The "ifname" of every "lan_port" member matching a label, in member order.
std::vector<std::string> lan_ifnames_for_label(json_object *capability, const std::string &label, bool first_only);

} // namespace sdn_detail

#endif
