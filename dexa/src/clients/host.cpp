// Host records: classification, duplicate test, merge and the host list.
#include "clients/host.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "clients/index_bucket.h"
#include "clients/records.h"
#include "helper/dexdb.h"
#include "helper/hn_rules.h"
#include "helper/srv_ident.h"
#include "utils/addr.h"
#include "utils/json.h"

// The score arrays are sized by DEVCAT_N and OSF_N while the tables index them by the category and
// family enums, so both pairs must agree.
static_assert(DEVCAT_N == DEVCAT_COUNT && OSF_N == OSFAMILY_COUNT, "score array sizes");

namespace {

// F: inserts the value first and drops every later equal element.
int attr_set_front_str(cJSON *obj, const char *key, const attr_value *v, int) {
  // Refuses anything but a non-null string. The list is trimmed to ATTR_LIST_MAX only after a
  // successful push, and the push's result is passed back unchanged.
  if (v == nullptr || v->type != ATTR_STR || v->str == nullptr) return -1;
  const int r = json_array_push_front_str(obj, key, v->str, 1);
  if (r == 0) attr_list_trim(obj, key, ATTR_LIST_MAX, true);
  return r;
}

int attr_set_front_num(cJSON *obj, const char *key, const attr_value *v, int) {
  if (v == nullptr || v->type != ATTR_NUM) return -1;
  const int r = json_array_push_front_num(obj, key, v->num, 1);
  if (r == 0) attr_list_trim(obj, key, ATTR_LIST_MAX, true);
  return r;
}

}  // namespace

// Each macro expands to the setter and getter of one table row. A row is then its name, its
// setter, its getter and its slot.
#define N attr_set_num, attr_get_num
#define S attr_set_str, attr_get_str
#define O attr_set_obj, attr_get_obj
#define A attr_set_arr, attr_get_arr
#define U attr_set_unique_str, attr_get_arr
#define P attr_set_ports, attr_get_arr
#define H attr_set_names, attr_get_arr
#define FS attr_set_front_str, attr_get_arr
#define FN attr_set_front_num, attr_get_arr

// The last number of a row is its slot: a bit position in the "_wm", "_lm" and "_fm" masks that
// host_merge reads. For example, "mdl" has slot 1, so a source whose "_lm" is 2 gives its model to
// the target with ATTR_LOCK. Rows with -1 take no flags.
const attr_row host_attr_table[] = {
    {"id", N, -1},       {"hn", H, -1},      {"vdr", S, 0},       {"mdl", S, 1},
    {"nvdr", U, -1},     {"os", S, 2},       {"osvdr", S, 3},     {"devtype", U, -1},
    {"fp", S, -1},       {"sn", S, 4},       {"lastboot", N, -1}, {"uptime", N, -1},
    {"ss", A, 5},        {"ports", P, -1},   {"srvs", U, -1},     {"eid", N, -1},
    {"dhn", S, -1},      {"dvdr", S, -1},    {"duid", S, -1},     {"dops", A, -1},
    {"d6ops", A, -1},    {"ua", O, -1},      {"osfamily", N, -1}, {"devcat", N, -1},
    {"_m", FS, -1},      {"_h", FN, -1},     {"_ct", N, -1},      {"_ut", N, -1},
    {"_dcs", A, -1},     {"_ofs", A, -1},    {"_wm", N, -1},      {"_lm", N, -1},
    {"_fm", N, -1},      {nullptr, nullptr, nullptr, -1},
};

#undef N
#undef S
#undef O
#undef A
#undef U
#undef P
#undef H
#undef FS
#undef FN

// Adding or removing a row means updating this count.
static_assert(sizeof host_attr_table / sizeof host_attr_table[0] == 34, "33 rows and the end");

// Indexed by device category (0 when the two hosts share none). Sharing more MAC texts than the
// entry gives a match score of 100. With c = 0 the entry is 2, so two shared MACs only give
// combine(s, 60), and a third is needed for 100.
const int expected_mac_counts[DEVCAT_N] = {2, 1, 1, 1, 1, 1, 1, 2, 1, 1, 0,
                                           1, 1, 1, 1, 0, 0, 0, 0, 0, 0};

namespace {

struct RecordDeleter {
  void operator()(host_record *r) const { host_record_free(r); }
};
using RecordPtr = std::unique_ptr<host_record, RecordDeleter>;

using HostList = std::list<RecordPtr>;
// The entries filed under one key, in list order.
using Bucket = std::vector<host_entry *>;

}  // namespace

// One host of the list: where it stands and the keys it is filed under, as
// they were when it was last filed.
struct host_entry {
  // A std::list iterator stays valid while other hosts are inserted or erased, so an entry can
  // always reach its own list node.
  HostList::iterator self;
  // Hosts added at the back take numbers counting up from 2^63 + 1, and hosts put in front take
  // numbers counting down from 2^63. Comparing seq therefore gives list order without walking the
  // list.
  uint64_t seq = 0;  // later in the list: a larger number
  // Holds the entry's index in HostCtx::stale, so unmark_stale can take it out in constant time.
  // SIZE_MAX means the entry is not on that list.
  size_t stale_at = SIZE_MAX;  // place in the list of hosts to file again
  bool filed = false;
  int id = JSON_NUM_ABSENT;
  // file pushes only the lease name, so this holds at most one element.
  std::vector<std::string> names;   // the lease name, lower case (none: empty)
  std::vector<std::string> macs;    // MAC texts, each once
  std::vector<uint64_t> mac_bytes;  // of the valid MAC texts, each once
  std::string duid;                 // empty: none
  bool port_rich = false;           // at least HOST_PORTS_ALONE_MATCH ports
  // Its place in the order of last sight (older: seen before it).
  host_entry *older = nullptr, *newer = nullptr;

  // Not filed under any key any more (the buckets are the caller's).
  void forget_keys() {
    // Only the record of what was filed is cleared here. The caller must already have taken the
    // entry out of the buckets, as unfile does first.
    filed = false;
    names.clear();
    macs.clear();
    mac_bytes.clear();
    duid.clear();
    port_rich = false;
  }
};

namespace {

// The list, and an index from id to the first host holding it, so that the
// store's lookups by id do not walk the list.
struct HostCtx {
  HostList hosts;
  // May point to a host whose id has since changed. hosts_get checks the id before it trusts the
  // entry.
  std::unordered_map<int, host_record *> by_id;
  int32_t host_id_seq = 0;
  // Raised when the list is released, loaded or updated with a replacement. Readers compare it to
  // notice that the host set changed.
  uint32_t generation = 0;
  // Places in list order: hosts added at the back count up, hosts put in
  // front count down.
  uint64_t front_seq = uint64_t{1} << 63, back_seq = uint64_t{1} << 63;
  // Indexes over the hosts' kept match keys, so that the duplicate search
  // and the search for a NIC's host meet only the hosts that share a key.
  // A host whose keys are dropped goes to the stale list and is filed again
  // before the next search. When an index cannot be kept up (out of memory)
  // all are dropped and the searches walk the list until they can be built
  // again.
  bool indexed = true;
  std::vector<host_entry *> stale;
  std::unordered_map<int, Bucket> with_id;
  std::unordered_map<std::string, Bucket> by_name;
  std::unordered_map<std::string, Bucket> by_mac_text;
  std::unordered_map<uint64_t, Bucket> by_mac;
  std::unordered_map<std::string, Bucket> by_duid;
  Bucket port_rich;
  // Every host from the one seen least recently to the one seen last.
  host_entry *oldest = nullptr, *newest = nullptr;
};

// The context is allocated on the heap and never deleted, so no static destructor runs at exit
// while other code may still use it.
HostCtx &ctx() {
  static HostCtx *c = new HostCtx;  // never destroyed: usable until _exit
  return *c;
}

void seen_unlink(HostCtx &c, host_entry *e) { ::seen_unlink(c.oldest, c.newest, e); }
void seen_append(HostCtx &c, host_entry *e) { ::seen_append(c.oldest, c.newest, e); }

// Removes the entry from buckets under the keys recorded when it was filed, not under its present
// keys. This matters because the attributes may have changed since. The id is reset, so a repeated
// call finds nothing filed.
void unfile(HostCtx &c, host_entry *e) {
  if (!e->filed) return;
  bucket_remove(c.with_id, e->id, e);
  for (const std::string &n : e->names) bucket_remove(c.by_name, n, e);
  for (const std::string &m : e->macs) bucket_remove(c.by_mac_text, m, e);
  for (uint64_t m : e->mac_bytes) bucket_remove(c.by_mac, m, e);
  if (!e->duid.empty()) bucket_remove(c.by_duid, e->duid, e);
  if (e->port_rich) bucket_remove(c.port_rich, e);
  e->forget_keys();
  e->id = JSON_NUM_ABSENT;
}

// Files the host under its kept keys (made when missing). May throw
// std::bad_alloc (the caller then drops the indexes).
void file(HostCtx &c, host_entry *e) {
  // host_keys answers null only when building the keys ran out of memory, so that case is turned
  // into the exception the callers expect.
  const host_match_keys *k = host_keys(e->self->get());
  if (k == nullptr) throw std::bad_alloc();
  e->filed = true;  // what is filed so far is taken out again by unfile
  e->id = k->id;
  bucket_add(c.with_id, e->id, e);
  // The lease name is the only name that joins hosts (host_match_score).
  if (!k->dhn.empty()) {
    std::string l = lower_ascii(k->dhn);
    e->names.push_back(l);
    bucket_add(c.by_name, l, e);
  }
  for (const std::string &m : k->macs) {
    // The same MAC text may appear several times in "_m". Filing it once keeps a bucket from
    // holding the same entry twice.
    if (std::find(e->macs.begin(), e->macs.end(), m) != e->macs.end()) continue;
    e->macs.push_back(m);
    bucket_add(c.by_mac_text, m, e);
  }
  for (const std::array<uint8_t, 6> &m : k->mac_bytes) {
    const uint64_t v = mac_key(m.data());
    if (std::find(e->mac_bytes.begin(), e->mac_bytes.end(), v) != e->mac_bytes.end()) continue;
    e->mac_bytes.push_back(v);
    bucket_add(c.by_mac, v, e);
  }
  if (!k->duid.empty()) {
    e->duid = k->duid;
    bucket_add(c.by_duid, e->duid, e);
  }
  // A host with many ports goes into one shared bucket. Any two such hosts become candidates for
  // each other, because port likeness alone can decide a match.
  if (k->ports.size() >= HOST_PORTS_ALONE_MATCH) {
    e->port_rich = true;
    bucket_add(c.port_rich, e);
  }
}

// Empties the indexes and the list of hosts to file again (the entries
// themselves are the caller's).
void clear_indexes(HostCtx &c) {
  c.stale.clear();
  c.with_id.clear();
  c.by_name.clear();
  c.by_mac_text.clear();
  c.by_mac.clear();
  c.by_duid.clear();
  c.port_rich.clear();
}

// After the indexes are cleared, each entry forgets its keys and its stale place. A later unfile
// then finds nothing to remove, and indexes_ready files every host from scratch.
void drop_indexes(HostCtx &c) {
  c.indexed = false;
  clear_indexes(c);
  for (RecordPtr &h : c.hosts) {
    host_entry *e = h->entry;
    e->stale_at = SIZE_MAX;
    e->forget_keys();
  }
}

void mark_stale(HostCtx &c, host_entry *e) {
  // Does nothing when the indexes are dropped, since the rebuild files every host anyway, and
  // nothing when the entry is already waiting. If the push runs out of memory, the indexes are
  // dropped instead of being left out of date.
  if (!c.indexed || e->stale_at != SIZE_MAX) return;
  try {
    c.stale.push_back(e);
  } catch (const std::bad_alloc &) {
    drop_indexes(c);
    return;
  }
  e->stale_at = c.stale.size() - 1;
}

void unmark_stale(HostCtx &c, host_entry *e) {
  const size_t i = e->stale_at;
  if (i == SIZE_MAX) return;
  // Swap-remove: the last element takes slot i. For example, with stale [a, b, c], removing a at 0
  // moves c to 0, sets c's stale_at to 0 and leaves [c, b]. When e is itself last it is written
  // over itself and popped.
  c.stale[i] = c.stale.back();
  c.stale[i]->stale_at = i;
  c.stale.pop_back();
  e->stale_at = SIZE_MAX;
}

// True when the indexes hold every host under its present keys (the stale
// hosts filed again, all of them built again if they had been dropped).
bool indexes_ready(HostCtx &c) {
  // A rebuild sets indexed first so that file can run. Any bad_alloc during the rebuild or the
  // refiling drops everything again, and false is returned.
  try {
    if (!c.indexed) {
      c.indexed = true;
      for (RecordPtr &h : c.hosts) file(c, h->entry);
      return true;
    }
    // Each waiting host is taken out under its old keys before it is filed under its new ones.
    // Otherwise buckets would keep pointers under keys it no longer has.
    while (!c.stale.empty()) {
      host_entry *e = c.stale.back();
      c.stale.pop_back();
      e->stale_at = SIZE_MAX;
      unfile(c, e);
      file(c, e);
    }
  } catch (const std::bad_alloc &) {
    drop_indexes(c);
  }
  return c.indexed;
}

// Gives the record just put into the list at it its entry, to be filed at
// the next search. May throw std::bad_alloc (nothing is then changed).
void link_entry(HostCtx &c, HostList::iterator it, bool front) {
  // Only new can throw here. seen_append only links the entry, and mark_stale turns its own
  // allocation failure into dropped indexes, so a throw leaves the list and the indexes as they
  // were.
  auto *e = new host_entry;
  e->self = it;
  e->seq = front ? c.front_seq-- : ++c.back_seq;
  (*it)->entry = e;
  seen_append(c, e);
  mark_stale(c, e);
}

// Takes the host at it out of the list and frees it.
void erase_host(HostCtx &c, HostList::iterator it) {
  // The entry is fully detached and r->entry cleared before the node is erased. Erasing frees the
  // record through host_record_free, whose host_keys_drop would otherwise mark the deleted entry
  // stale.
  host_record *r = it->get();
  if (host_entry *e = r->entry) {
    seen_unlink(c, e);
    unfile(c, e);
    unmark_stale(c, e);
    r->entry = nullptr;
    delete e;
  }
  c.hosts.erase(it);
}

// The indexes are cleared before the entries are deleted, so no bucket keeps a dangling pointer.
// An empty list counts as fully indexed, so indexed becomes true again.
void erase_all(HostCtx &c) {
  c.oldest = c.newest = nullptr;
  clear_indexes(c);
  c.indexed = true;
  for (RecordPtr &h : c.hosts) {
    delete h->entry;
    h->entry = nullptr;
  }
  c.hosts.clear();
  c.by_id.clear();
}

int id_of(const host_record *r) { return json_get_num(r->attrs, "id"); }

// Points by_id at the first remaining host with the id, in list order. When no host is left with
// it, the key stays erased.
void index_rebuild_id(int id) {
  HostCtx &c = ctx();
  c.by_id.erase(id);
  for (RecordPtr &h : c.hosts) {
    if (id_of(h.get()) == id) {
      c.by_id.emplace(id, h.get());
      return;
    }
  }
}

// ---- text tests of the classifier (all ignore case) ----

bool contains(const char *s, const char *p) { return strcasestr(s, p) != nullptr; }
// Compares only the pattern's length, so a pattern longer than s fails at s's terminating zero.
bool begins(const char *s, const char *p) { return strncasecmp(s, p, strlen(p)) == 0; }
bool equals(const char *s, const char *p) { return strcasecmp(s, p) == 0; }
bool ends(const char *s, const char *p) {
  const size_t n = strlen(s), m = strlen(p);
  return n >= m && strcasecmp(s + n - m, p) == 0;
}
// "Xiaomi", optional white space and a decimal number; the word keeps its case.
bool xiaomi_number(const char *s) {
  int n = 0;
  // The space in the format matches any run of white space, including none, so "Xiaomi13" and
  // "Xiaomi 13 Pro" pass, while "xiaomi 13" and "Xiaomi Note" do not.
  return sscanf(s, "Xiaomi %d", &n) == 1;
}

struct Scores {
  int32_t *dc;
  int32_t *of;
  void cat(int c, int n) { dc[c] += n; }
  void os(int f, int n) { of[f] += n; }
};

// ---- classifier rules ----

// How a rule tests a text against its patterns.
enum class Test { contains, begins, equals, ends, begins_or_ends, xiaomi_number };

// One rule of a chain: when the text passes the test with one of the
// patterns (xiaomi_number takes none), the points go to a device category
// and an OS family (-1: none).
struct Rule {
  Test test;
  std::initializer_list<const char *> patterns;
  int cat, cat_points;
  int os, os_points;
};

constexpr int NO_CAT = -1, NO_OS = -1;

// xiaomi_number never reaches this switch, because matches handles it before reading the patterns.
bool passes(Test t, const char *s, const char *p) {
  switch (t) {
    case Test::contains: return contains(s, p);
    case Test::begins: return begins(s, p);
    case Test::equals: return equals(s, p);
    case Test::ends: return ends(s, p);
    case Test::begins_or_ends: return begins(s, p) || ends(s, p);
    case Test::xiaomi_number: break;
  }
  return false;
}

bool matches(const Rule &r, const char *s) {
  if (r.test == Test::xiaomi_number) return xiaomi_number(s);
  for (const char *p : r.patterns)
    if (passes(r.test, s, p)) return true;
  return false;
}

// Gives the points of the first rule the text matches; the rules after it are
// not read.
template <size_t N>
void first_rule(const Rule (&rules)[N], const char *s, Scores &sc) {
  // Rule order matters. The name "iPad-Dell" meets the DELL rule before the ipad rule, so it gets
  // PC 5 and Windows 5, and the ipad rule's tablet points are never read.
  for (const Rule &r : rules) {
    if (!matches(r, s)) continue;
    if (r.cat != NO_CAT) sc.cat(r.cat, r.cat_points);
    if (r.os != NO_OS) sc.os(r.os, r.os_points);
    return;
  }
}

// Phone makes that host names and models both name.
const std::initializer_list<const char *> kAndroidPhones = {
    "Galaxy", "OPPO Find", "OPPO Reno", "OPPO A", "Tidephone", "Stratos phone", "Xperia", "Vivo",
    "Realme"};

const Rule kNameRules[] = {
    {Test::contains, {"diskstation"}, DEVCAT_NAS, 10, NO_OS, 0},
    {Test::contains, {"macbook", "MBP"}, DEVCAT_PC, 10, OSF_MACOS, 10},
    {Test::contains, {"DELL", "KORVANE", "ACER", "LENOVO", "MSI", "DESKTOP", "LAPTOP", "NOTEBOOK"},
     DEVCAT_PC, 5, OSF_WINDOWS, 5},
    {Test::contains, {"ipad"}, DEVCAT_TABLET, 100, OSF_IOS, 10},
    {Test::contains, {"iphone"}, DEVCAT_MOBILE, 10, OSF_IOS, 10},
    {Test::contains, kAndroidPhones, DEVCAT_MOBILE, 10, OSF_ANDROID, 10},
    {Test::begins, {"Android"}, DEVCAT_MOBILE, 1, OSF_ANDROID, 10},
    {Test::begins, {"Blink", "Mi_Doorbell", "LG_Smart"}, DEVCAT_SMART_HOME, 10, NO_OS, 0},
};

// An OS text beginning "apple" gets its own points and then these; it cannot
// begin as any rule of kOsRules does, so it is tested before them.
const Rule kAppleOsRules[] = {
    {Test::contains, {"mac"}, DEVCAT_PC, 1, OSF_MACOS, 3},
    {Test::contains, {"ios", "ipad"}, DEVCAT_MOBILE, 1, OSF_IOS, 5},
};

// Order decides the points. "Ubuntu Linux" meets the linux rule before the distribution rule, so
// it gets only Linux 3, while "Ubuntu 22" reaches the distribution rule for PC 1 and Linux 5.
const Rule kOsRules[] = {
    {Test::begins, {"mac"}, DEVCAT_PC, 1, OSF_MACOS, 5},
    {Test::begins, {"ios"}, DEVCAT_MOBILE, 1, OSF_IOS, 5},
    {Test::contains, {"unix"}, NO_CAT, 0, OSF_UNIX, 1},
    {Test::contains, {"linux"}, NO_CAT, 0, OSF_LINUX, 3},
    {Test::contains,
     {"ubuntu", "debian", "redhat", "red hat", "RHEL", "Fedora", "CentOS", "elementary", "Mint"},
     DEVCAT_PC, 1, OSF_LINUX, 5},
    {Test::contains, {"windows"}, DEVCAT_PC, 1, OSF_WINDOWS, 5},
    {Test::contains, {"harmony"}, DEVCAT_MOBILE, 5, OSF_HARMONY, 5},
    {Test::contains, {"android"}, DEVCAT_MOBILE, 1, OSF_ANDROID, 5},
    {Test::contains, {"webos"}, DEVCAT_TV_STB, 5, OSF_LINUX, 5},
};

// The equals tests ignore case but need the whole text. "Printer" scores MFP 100, while "Laser
// Printer" falls through to the later rules.
const Rule kDevtypeRules[] = {
    {Test::equals, {"Printer", "Scanner", "Fax"}, DEVCAT_MFP, 100, NO_OS, 0},
    {Test::begins, {"Mac"}, DEVCAT_PC, 10, OSF_MACOS, 10},
    {Test::contains, {"iphone"}, DEVCAT_MOBILE, 100, OSF_IOS, 100},
    {Test::contains, {"ipad"}, DEVCAT_TABLET, 100, OSF_IOS, 100},
    {Test::equals, {"TV"}, DEVCAT_TV_STB, 100, NO_OS, 0},
    {Test::contains, {"STB"}, DEVCAT_TV_STB, 100, NO_OS, 0},
    {Test::contains, {"Mobile"}, DEVCAT_MOBILE, 10, NO_OS, 0},
    {Test::contains, {"Tablet"}, DEVCAT_TABLET, 100, NO_OS, 0},
    {Test::contains, {"Audio"}, DEVCAT_AUDIO, 10, NO_OS, 0},
    {Test::contains, {"Wearable"}, DEVCAT_WEARABLE, 100, NO_OS, 0},
    {Test::contains, {"PC"}, DEVCAT_PC, 10, NO_OS, 0},
    {Test::contains, {"Smart Home"}, DEVCAT_SMART_HOME, 100, NO_OS, 0},
    {Test::contains, {"Game Console"}, DEVCAT_ENTERTAINMENT, 100, NO_OS, 0},
};

const Rule kVendorRules[] = {
    {Test::begins, {"Arlo", "Ring", "Wyze"}, DEVCAT_SMART_HOME, 10, NO_OS, 0},
    {Test::equals, {"TP-Link", "TP Link", "TPLink", "D-Link", "D Link", "DLink"}, DEVCAT_NETWORK,
     10, NO_OS, 0},
    {Test::begins, {"Nintendo"}, DEVCAT_ENTERTAINMENT, 10, NO_OS, 0},
    {Test::begins, {"JVC", "Amtran", "Wush"}, DEVCAT_TV_STB, 10, NO_OS, 0},
};

// A text starting with "TV" but with no space or dash after it (for example "TV55") fails the
// first rule and meets the second.
const Rule kModelRules[] = {
    {Test::contains, {"TV ", " TV", "-TV"}, DEVCAT_TV_STB, 10, NO_OS, 0},
    {Test::begins_or_ends, {"TV"}, DEVCAT_TV_STB, 10, NO_OS, 0},
    {Test::contains, {"RedMi"}, DEVCAT_MOBILE, 10, OSF_ANDROID, 10},
    {Test::xiaomi_number, {}, DEVCAT_MOBILE, 10, OSF_ANDROID, 10},
    {Test::contains, {"Xiaomi Civi", "Xiaomi Note", "Xiaomi MIX", "POCO"}, DEVCAT_MOBILE, 10,
     OSF_ANDROID, 10},
    {Test::contains, kAndroidPhones, DEVCAT_MOBILE, 10, OSF_ANDROID, 10},
    {Test::begins, {"Pixel", "cheetah", "NZONE", "N-zone", "Ascend", "Huawei"}, DEVCAT_MOBILE, 10,
     OSF_ANDROID, 10},
    {Test::begins_or_ends, {"MAC"}, DEVCAT_PC, 5, OSF_MACOS, 5},
    {Test::begins_or_ends, {"iphone"}, DEVCAT_MOBILE, 5, OSF_IOS, 5},
    {Test::begins_or_ends, {"ipad"}, DEVCAT_TABLET, 100, OSF_IOS, 5},
    {Test::begins_or_ends, {"watch"}, DEVCAT_WEARABLE, 100, OSF_IOS, 5},
    {Test::begins, {"Arlo"}, DEVCAT_SMART_HOME, 10, NO_OS, 0},
};

const Rule kDhcpVendorRules[] = {
    {Test::contains, {"android"}, DEVCAT_MOBILE, 1, OSF_ANDROID, 5},
    {Test::begins, {"MSFT"}, DEVCAT_PC, 1, OSF_WINDOWS, 5},
    {Test::begins, {"prpl"}, DEVCAT_NETWORK, 5, OSF_LINUX, 5},
    {Test::contains, {"cisco"}, DEVCAT_NETWORK, 5, OSF_LINUX, 5},
    {Test::begins, {"PS"}, DEVCAT_ENTERTAINMENT, 20, NO_OS, 0},
};

// The user agent's OS family and device family.
const Rule kUaOsRules[] = {
    {Test::begins, {"Windows"}, DEVCAT_PC, 1, OSF_WINDOWS, 5},
    {Test::begins, {"mac"}, DEVCAT_PC, 1, OSF_MACOS, 5},
    {Test::begins, {"iOS"}, DEVCAT_MOBILE, 1, OSF_IOS, 5},
    {Test::begins, {"Android"}, DEVCAT_MOBILE, 1, OSF_ANDROID, 5},
    {Test::begins, {"Linux"}, NO_CAT, 0, OSF_LINUX, 5},
};

const Rule kUaDevRules[] = {
    {Test::begins, {"iPhone"}, DEVCAT_MOBILE, 1, OSF_IOS, 5},
    {Test::begins, {"iPad"}, DEVCAT_TABLET, 1, OSF_IOS, 5},
};

const cJSON *array_of(const cJSON *obj, const char *key) {
  const cJSON *a = json_get_item(obj, key);
  return cJSON_IsArray(a) ? a : nullptr;
}

template <typename Fn>
void each_string(const cJSON *arr, Fn fn) {
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, arr) {
    if (cJSON_IsString(el) && el->valuestring != nullptr) fn(el->valuestring);
  }
}

void score_names(const cJSON *hn, Scores &s) {
  // The phone and watch points come on top of any rule's points. For example, "iPhone-12" gets
  // mobile 10 from the rule plus 3, and iOS 10.
  each_string(hn, [&](const char *n) {
    first_rule(kNameRules, n, s);
    if (contains(n, "phone")) s.cat(DEVCAT_MOBILE, 3);
    if (contains(n, "watch")) s.cat(DEVCAT_WEARABLE, 10);
  });
}

void score_os(const char *os, Scores &s) {
  // An "apple" text gives both Apple families 1 point and then at most one rule below. "Apple iOS"
  // ends with iOS 6, macOS 1 and mobile 1.
  if (begins(os, "apple")) {
    s.os(OSF_MACOS, 1), s.os(OSF_IOS, 1);
    first_rule(kAppleOsRules, os, s);
  } else {
    first_rule(kOsRules, os, s);
  }
}

void score_devtypes(const cJSON *devtype, Scores &s) {
  each_string(devtype, [&](const char *t) { first_rule(kDevtypeRules, t, s); });
}

void score_ports(const cJSON *ports, Scores &s) {
  const cJSON *el = nullptr;
  // Non-numbers and values not above 0 are skipped. Every listed port found adds its points again,
  // so a port listed twice counts twice.
  cJSON_ArrayForEach(el, ports) {
    if (!cJSON_IsNumber(el) || !(el->valuedouble > 0)) continue;
    const double p = el->valuedouble;
    if (p == 515 || p == 631)
      s.cat(DEVCAT_MFP, 5);
    else if (p == 2049)
      s.cat(DEVCAT_NAS, 5);
    else if (p == 62078)
      s.cat(DEVCAT_MOBILE, 1), s.os(OSF_IOS, 1);
  }
}

// A smaller distance earns more weight. For example, a distance of 150 falls in the (101, 340]
// band and gives 5, and anything from 3072 up gives 0.
int prl_weight(int d) {
  if (d == 0) return 30;
  if (d <= 101) return 10;
  if (d <= 340) return 5;
  if (d < 1024) return 2;
  if (d < 3072) return 1;
  return 0;
}

void score_prl(const cJSON *dops, Scores &s) {
  int family = 0, distance = 0;
  if (pdb_match(dops, &family, &distance) != 0) return;
  // Family 0 and families past the array are never scored, and no points go out when the match
  // fails or the distance is negative.
  if (family >= 1 && family < OSF_N && distance >= 0) s.os(family, prl_weight(distance));
}

void score_ua(const cJSON *ua, Scores &s) {
  const char *os = json_get_str(json_get_item(ua, "os"), "family");
  if (os != nullptr) first_rule(kUaOsRules, os, s);
  const char *dev = json_get_str(json_get_item(ua, "dev"), "family");
  if (dev != nullptr) first_rule(kUaDevRules, dev, s);
}

// The index of the highest score above 0; the higher index wins a tie.
int winner(const int32_t *scores, int n) {
  int best = 0;
  int32_t best_score = 0;
  for (int i = 0; i < n; i++) {
    if (scores[i] > 0 && scores[i] >= best_score) {
      best = i;
      best_score = scores[i];
    }
  }
  return best;
}

// On any failure the partial array is freed and null is returned, so the caller gets either all n
// numbers or nothing.
cJSON *int_array(const int32_t *v, int n) {
  cJSON *a = cJSON_CreateArray();
  if (a == nullptr) return nullptr;
  for (int i = 0; i < n; i++) {
    cJSON *x = cJSON_CreateNumber(v[i]);
    if (x == nullptr || !cJSON_AddItemToArray(a, x)) {
      cJSON_Delete(x);
      cJSON_Delete(a);
      return nullptr;
    }
  }
  return a;
}

// ---- match score ----

// 100 - s shrinks to k per cent.
int combine(int s, int k) { return (10000 - k * (100 - s)) / 100; }

// Keeps numbers in (0, INT_MAX], cuts fractions toward zero and keeps duplicates, then sorts them
// ascending as ports_likeness_sorted needs.
std::vector<int> positive_sorted(const cJSON *arr) {
  std::vector<int> v;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, arr) {
    if (!cJSON_IsNumber(el)) continue;
    const double d = el->valuedouble;
    if (d > 0 && d <= INT_MAX) v.push_back(static_cast<int>(d));
  }
  std::sort(v.begin(), v.end());
  return v;
}

// How alike two port lists are: L of the match score.
int ports_likeness_sorted(const std::vector<int> &a, const std::vector<int> &b);
int score_from_ports(int s, int l);

int ports_likeness(const cJSON *pa, const cJSON *pb) {
  return ports_likeness_sorted(positive_sorted(pa), positive_sorted(pb));
}

// ---- merge ----

int32_t mask(const host_record *r, const char *key) {
  // An absent or negative mask counts as 0, which means no flags.
  const int v = json_get_num(r->attrs, key);
  return (v == JSON_NUM_ABSENT || v < 0) ? 0 : v;
}

bool has(const host_record *r, const char *key) { return json_get_item(r->attrs, key) != nullptr; }

// Goes through the getter and setter rows of the table, so the copy keeps the attribute's own type
// rules. v is cleared whether or not the get succeeded.
void copy_attr(host_record *t, const host_record *s, const char *key, int flags) {
  attr_value v{};
  if (host_attr_get(s, key, &v) == 0) host_attr_set(t, key, &v, flags);
  attr_value_clear(&v);
}

size_t uastr_len(const host_record *r) {
  const char *s = json_get_str(json_get_item(r->attrs, "ua"), "uastr");
  return s ? strlen(s) : 0;
}

bool get_int64(const cJSON *obj, const char *key, int64_t *out) {
  const cJSON *item = json_get_item(obj, key);
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
  *out = static_cast<int64_t>(item->valuedouble);
  return true;
}


}  // namespace


namespace {

// The unique_ptr frees the partly built keys if an allocation throws. The bad_alloc still reaches
// the caller, which decides what to do.
host_match_keys *make_keys(const cJSON *a) {
  auto k = std::make_unique<host_match_keys>();
  const char *dhn = json_get_str(a, "dhn");
  if (dhn != nullptr && dhn[0] != '\0') {
    k->dhn = dhn;
    k->dhn_generic = name_is_generic_device(dhn) != 0;
  }
  k->devcat = json_get_num(a, "devcat");
  k->osfamily = json_get_num(a, "osfamily");
  const cJSON *m = array_of(a, "_m");
  k->has_m = m != nullptr;
  each_string(m, [&](const char *x) {
    k->macs.emplace_back(x);
    std::array<uint8_t, 6> bytes;
    if (mac_parse(x, bytes.data())) k->mac_bytes.push_back(bytes);
  });
  const cJSON *p = array_of(a, "ports");
  k->has_ports = p != nullptr && cJSON_GetArraySize(p) > 0;
  if (k->has_ports) k->ports = positive_sorted(p);
  const char *d = json_get_str(a, "duid");
  if (d != nullptr) k->duid = d;
  k->id = json_get_num(a, "id");
  // sig collects one bit per lease name, MAC text, port and duid, so two hosts sharing any of them
  // share a bit. mac_sig, built from MAC bytes, stays out of sig.
  if (!k->dhn.empty()) k->name_sig = host_sig_name(k->dhn.c_str());
  for (const std::array<uint8_t, 6> &m : k->mac_bytes) k->mac_sig |= host_sig_mac(m.data());
  k->sig = k->name_sig;
  for (const std::string &m : k->macs) k->sig |= host_sig_text(m.c_str());
  for (int port : k->ports) k->sig |= uint64_t{1} << (static_cast<unsigned>(port) % 64);
  if (!k->duid.empty()) k->sig |= host_sig_text(k->duid.c_str());
  return k.release();
}

// Walks both lists from the largest port. A pair of equal ports gains 1, and stepping past the
// larger unequal port loses 1. The ports left over are subtracted, and 50 is added when no
// mismatch was met. For example, {80, 443} against {80, 443} gives 52, {22, 80, 443} against {80,
// 443} gives 2 - 1 + 50 = 51, and {22, 443} against {80, 443} gives -1.
int ports_likeness_sorted(const std::vector<int> &a, const std::vector<int> &b) {
  size_t i = a.size(), j = b.size();
  int m = 0;
  bool unequal = false;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      i--, j--, m++;
    } else {
      if (a[i - 1] > b[j - 1])
        i--;
      else
        j--;
      m--;
      unequal = true;
    }
  }
  return m - static_cast<int>(i + j) + (unequal ? 0 : 50);
}

// A higher likeness keeps less of the gap to 100. For example, identical two-port lists (l = 52)
// turn s = 36 into combine(36, 70) = 55.
int score_from_ports(int s, int l) {
  if (l > 100) return 100;
  if (l > 80) return combine(s, 40);
  if (l > 50) return combine(s, 70);
  if (l > 20) return combine(s, 90);
  if (l > 0) return combine(s, 95);
  return s;
}

}  // namespace

namespace {

// Mixes the hash's high bits into its low ones before choosing one of the 64 bits, so nearby
// hashes do not all land on the same bit.
uint64_t sig_bit(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return uint64_t{1} << (h % 64);
}

// FNV-1a over the bytes, lower-cased ASCII letters when fold is set (names
// match whatever their case).
uint64_t sig_hash(const uint8_t *p, size_t n, bool fold) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (fold && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    h = (h ^ c) * 0x100000001B3ull;
  }
  return h;
}

}  // namespace

uint64_t host_sig_name(const char *name) {
  return sig_bit(sig_hash(reinterpret_cast<const uint8_t *>(name), strlen(name), true));
}

uint64_t host_sig_text(const char *text) {
  return sig_bit(sig_hash(reinterpret_cast<const uint8_t *>(text), strlen(text), false));
}

uint64_t host_sig_mac(const uint8_t *mac) { return sig_bit(sig_hash(mac, 6, false)); }

host_record *host_record_new() { return record_new<host_record>(); }

void host_record_free(host_record *r) {
  if (r == nullptr) return;
  host_keys_drop(r);
  cJSON_Delete(r->attrs);
  delete r;
}

// Every change to a host's attributes must pass through here. The kept keys are then rebuilt on
// demand, and the entry is refiled before the next indexed search.
void host_keys_drop(host_record *r) {
  if (r == nullptr) return;
  delete r->keys;
  r->keys = nullptr;
  if (r->entry != nullptr) mark_stale(ctx(), r->entry);
}

// The keys are dropped before the set, so even a refused set leaves them to be rebuilt.
int host_attr_set(host_record *r, const char *key, const attr_value *v, int flags) {
  if (r == nullptr) return -1;
  host_keys_drop(r);
  return attr_set(host_attr_table, r->attrs, key, v, flags);
}

// The keys are built at the first call and kept until host_keys_drop. Null means memory ran out
// and nothing was kept.
const host_match_keys *host_keys(host_record *r) {
  if (r == nullptr) return nullptr;
  if (r->keys == nullptr) {
    try {
      r->keys = make_keys(r->attrs);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
  return r->keys;
}

// Gives the same answer as host_match_score but reads the kept keys, with a quick refusal through
// sig. If building keys runs out of memory, both sets are dropped and the JSON version answers.
int host_match_score_kept(host_record *ha, host_record *hb, int *score) {
  if (score) *score = 0;
  if (ha == nullptr || hb == nullptr) return 0;
  try {
    if (ha->keys == nullptr) ha->keys = make_keys(ha->attrs);
    if (hb->keys == nullptr) hb->keys = make_keys(hb->attrs);
  } catch (const std::bad_alloc &) {
    host_keys_drop(ha);
    host_keys_drop(hb);
    return host_match_score(ha, hb, score);
  }
  const host_match_keys &a = *ha->keys, &b = *hb->keys;
  // Without a shared name, MAC, port or duid the score stays below 80 (the
  // category and the OS family make at most 36, ports that are not shared
  // bring that to at most 74).
  if ((a.sig & b.sig) == 0) return 0;
  int s = 0;
  if (!a.dhn.empty() && strcasecmp(a.dhn.c_str(), b.dhn.c_str()) == 0)
    s = a.dhn_generic ? combine(s, 60) : 100;
  int c = 0;
  if (a.devcat > 0 && a.devcat == b.devcat) {
    s = combine(s, 80);
    if (a.devcat < DEVCAT_N) c = a.devcat;
  }
  if (a.osfamily > 0 && a.osfamily == b.osfamily) s = combine(s, 80);
  if (a.has_m && b.has_m) {
    int n = 0;
    for (const std::string &x : a.macs)
      for (const std::string &y : b.macs)
        if (x == y) n++;
    if (n > 0) s = n > expected_mac_counts[c] ? 100 : combine(s, 60);
  }
  if (a.has_ports && b.has_ports) s = score_from_ports(s, ports_likeness_sorted(a.ports, b.ports));
  if (!a.duid.empty() && a.duid == b.duid) s = 100;
  // Only a score of 80 or more counts as a match. Below it the caller's score stays 0.
  if (s <= 79) return 0;
  if (score) *score = s;
  return 1;
}

int host_attr_get(const host_record *r, const char *key, attr_value *out) {
  if (r == nullptr) return -1;
  return attr_get(host_attr_table, r->attrs, key, out);
}

void host_scores(const host_record *r, int32_t dcs[DEVCAT_N], int32_t ofs[OSF_N]) {
  // Both arrays are zeroed even for a null record, so the caller never reads stale scores.
  std::fill(dcs, dcs + DEVCAT_N, 0);
  std::fill(ofs, ofs + OSF_N, 0);
  if (r == nullptr) return;
  const cJSON *a = r->attrs;
  Scores s{dcs, ofs};
  // Each attribute is read with the type its getter answers; anything else
  // counts as absent.
  if (const cJSON *hn = array_of(a, "hn")) score_names(hn, s);
  if (const char *os = json_get_str(a, "os")) score_os(os, s);
  if (const cJSON *dt = array_of(a, "devtype")) score_devtypes(dt, s);
  if (const char *v = json_get_str(a, "vdr")) first_rule(kVendorRules, v, s);
  if (const char *m = json_get_str(a, "mdl")) first_rule(kModelRules, m, s);
  if (const cJSON *p = array_of(a, "ports")) score_ports(p, s);
  if (const cJSON *srvs = array_of(a, "srvs")) srv_list_score(srvs, dcs, ofs);
  const char *dhn = json_get_str(a, "dhn");
  // The names are also read with get_str, so a missing, empty or non-string name adds nothing.
  if (dhn != nullptr && dhn[0] != '\0' && begins(dhn, "Ring-")) s.cat(DEVCAT_SMART_HOME, 1);
  if (const char *dv = json_get_str(a, "dvdr")) first_rule(kDhcpVendorRules, dv, s);
  if (const cJSON *dops = array_of(a, "dops")) score_prl(dops, s);
  const cJSON *ua = json_get_item(a, "ua");
  if (cJSON_IsObject(ua)) score_ua(ua, s);
}

void host_classify(host_record *r) {
  if (r == nullptr) return;
  // The keys are dropped before classifying, since the category and family written below are match
  // keys too.
  host_keys_drop(r);
  int32_t dcs[DEVCAT_N], ofs[OSF_N];
  host_scores(r, dcs, ofs);
  attr_value cat = attr_num(winner(dcs, DEVCAT_N));
  attr_value fam = attr_num(winner(ofs, OSF_N));
  host_attr_set(r, "devcat", &cat, 0);
  host_attr_set(r, "osfamily", &fam, 0);
  cJSON *d = int_array(dcs, DEVCAT_N);
  cJSON *o = int_array(ofs, OSF_N);
  // When an array cannot be built, the previous "_dcs" or "_ofs" is left as it was, while devcat
  // and osfamily are still updated.
  if (d != nullptr) {
    attr_value v = attr_json(d);
    host_attr_set(r, "_dcs", &v, 0);
  }
  if (o != nullptr) {
    attr_value v = attr_json(o);
    host_attr_set(r, "_ofs", &v, 0);
  }
  cJSON_Delete(d);
  cJSON_Delete(o);
}

// Worked case: with no shared lease name, a shared category and a shared family give 20 and then
// 36. Identical ports (l = 52) raise that to 55, which is below 80, so there is no match. A shared
// duid would set 100 whatever came before.
int host_match_score(const host_record *ha, const host_record *hb, int *score) {
  if (score) *score = 0;
  if (ha == nullptr || hb == nullptr) return 0;
  const cJSON *a = ha->attrs, *b = hb->attrs;
  int s = 0;
  // Names: the one the router leased both under.
  const char *la = json_get_str(a, "dhn"), *lb = json_get_str(b, "dhn");
  if (la && lb && la[0] != '\0' && strcasecmp(la, lb) == 0)
    s = name_is_generic_device(la) ? combine(s, 60) : 100;
  int c = 0;
  const int ca = json_get_num(a, "devcat"), cb = json_get_num(b, "devcat");
  if (ca > 0 && ca == cb) {
    s = combine(s, 80);
    if (ca < DEVCAT_N) c = ca;
  }
  const int fa = json_get_num(a, "osfamily"), fb = json_get_num(b, "osfamily");
  if (fa > 0 && fa == fb) s = combine(s, 80);
  const cJSON *ma = array_of(a, "_m"), *mb = array_of(b, "_m");
  if (ma && mb) {
    int n = 0;
    each_string(ma, [&](const char *x) {
      each_string(mb, [&](const char *y) {
        if (strcmp(x, y) == 0) n++;
      });
    });
    if (n > 0) s = n > expected_mac_counts[c] ? 100 : combine(s, 60);
  }
  const cJSON *pa = array_of(a, "ports"), *pb = array_of(b, "ports");
  if (pa && pb && cJSON_GetArraySize(pa) > 0 && cJSON_GetArraySize(pb) > 0) {
    s = score_from_ports(s, ports_likeness(pa, pb));
  }
  const char *da = json_get_str(a, "duid"), *db = json_get_str(b, "duid");
  if (da && db && da[0] != '\0' && strcmp(da, db) == 0) s = 100;
  if (s <= 79) return 0;
  if (score) *score = s;
  return 1;
}

// Builds the flags from the source's own masks, using each row's slot. Lists are added into the
// target, scalars copied, the source's id and "_h" ids collected in the target's "_h", and the
// target classified again at the end.
int host_merge(host_record *t, const host_record *s) {
  if (t == nullptr || s == nullptr) return -1;
  host_keys_drop(t);
  const int32_t wm = mask(s, "_wm"), lm = mask(s, "_lm"), fm = mask(s, "_fm");
  auto flags = [&](const char *key) {
    const attr_row *row = attr_find(host_attr_table, key);
    if (row == nullptr || row->slot < 0) return 0;
    const int32_t bit = int32_t{1} << row->slot;
    return ((wm & bit) ? ATTR_WEAK : 0) | ((lm & bit) ? ATTR_LOCK : 0) |
           ((fm & bit) ? ATTR_FORCE : 0);
  };
  auto add_str = [&](const char *key, const char *text) {
    attr_value v = attr_str(text);
    host_attr_set(t, key, &v, 0);
  };
  auto add_num = [&](const char *key, int n) {
    attr_value v = attr_num(n);
    host_attr_set(t, key, &v, 0);
  };
  const cJSON *a = s->attrs;
  static const uint8_t zero[MAC_LEN] = {0};
  each_string(array_of(a, "_m"), [&](const char *m) {
    uint8_t mac[MAC_LEN];
    // Only "_m" texts that parse as a MAC and are not all zeros are taken over.
    if (mac_parse(m, mac) && mac_cmp(mac, zero) != 0) add_str("_m", m);
  });
  each_string(array_of(a, "hn"), [&](const char *n) { add_str("hn", n); });
  for (const char *key : {"vdr", "mdl", "os", "osvdr"})
    if (has(s, key)) copy_attr(t, s, key, flags(key));
  each_string(array_of(a, "devtype"), [&](const char *d) { add_str("devtype", d); });
  if (has(s, "fp")) copy_attr(t, s, "fp", 0);
  if (has(s, "sn")) copy_attr(t, s, "sn", flags("sn"));
  int64_t slb, tlb;
  // Boot time and uptime are copied only when both hosts have a numeric boot time and the source's
  // is later, so the pair stays consistent.
  if (get_int64(a, "lastboot", &slb) && get_int64(t->attrs, "lastboot", &tlb) && tlb < slb) {
    copy_attr(t, s, "lastboot", 0);
    if (has(s, "uptime")) copy_attr(t, s, "uptime", 0);
  }
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, array_of(a, "ports")) {
    // Only numbers in [0, 65535] are added. Each is added once, then the list is cut to
    // ATTR_PORTS_MAX.
    if (!cJSON_IsNumber(el) || !(el->valuedouble >= 0 && el->valuedouble <= 65535)) continue;
    json_array_add_unique_num(t->attrs, "ports", static_cast<int>(el->valuedouble), 1);
  }
  attr_list_trim(t->attrs, "ports", ATTR_PORTS_MAX, false);
  if (has(s, "ss")) copy_attr(t, s, "ss", flags("ss"));
  each_string(array_of(a, "srvs"), [&](const char *x) { add_str("srvs", x); });
  cJSON_ArrayForEach(el, array_of(a, "_h")) {
    if (cJSON_IsNumber(el) && el->valuedouble > 0 && el->valuedouble <= INT_MAX)
      add_num("_h", static_cast<int>(el->valuedouble));
  }
  const int id = json_get_num(a, "id");
  if (id != JSON_NUM_ABSENT) add_num("_h", id);
  for (const char *key : {"duid", "dhn", "dvdr", "dops", "d6ops"})
    if (has(s, key)) copy_attr(t, s, key, 0);
  if (has(s, "ua")) {
    // A source user agent replaces the target's when the target has none, or when the source's
    // "uastr" is at least as long.
    if (!has(t, "ua") || uastr_len(t) <= uastr_len(s)) copy_attr(t, s, "ua", 0);
  }
  host_classify(t);
  return 0;
}

// A non-empty list at start-up is refused with -1 rather than reused.
int hosts_init() { return ctx().hosts.empty() ? 0 : -1; }

void hosts_release() {
  HostCtx &c = ctx();
  erase_all(c);
  c.generation++;
}

int hosts_count() { return static_cast<int>(ctx().hosts.size()); }

int hosts_iterate(int (*fn)(host_record *h, void *arg), void *arg) {
  if (fn == nullptr) return -1;
  for (RecordPtr &h : ctx().hosts) {
    const int r = fn(h.get(), arg);
    if (r != 0) return r;
  }
  return 0;
}

int hosts_add(host_record *r) {
  if (r == nullptr) return -1;
  HostCtx &c = ctx();
  // On failure r is not stored, and the caller still owns it.
  const int id = record_take_id(r, c.host_id_seq, host_attr_set);
  if (id < 0) return -1;
  try {
    c.hosts.emplace_back(r);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  try {
    link_entry(c, std::prev(c.hosts.end()), false);
    // emplace does not overwrite, so an id already held by an earlier host keeps pointing to that
    // host.
    c.by_id.emplace(id, r);  // keeps the first host of an id
  } catch (const std::bad_alloc &) {
    if (r->entry != nullptr) {
      seen_unlink(c, r->entry);
      unmark_stale(c, r->entry);
      delete r->entry;
      r->entry = nullptr;
    }
    // The pointer is released before pop_back, so the record is not freed and stays with the
    // caller on the -1 return.
    c.hosts.back().release();
    c.hosts.pop_back();
    return -1;
  }
  return 0;
}

// Deletes only the first host with the id in list order, then re-points by_id to the next one, if
// any.
int hosts_delete(int id) {
  HostCtx &c = ctx();
  for (auto it = c.hosts.begin(); it != c.hosts.end(); ++it) {
    if (id_of(it->get()) == id) {
      erase_host(c, it);
      index_rebuild_id(id);
      return 0;
    }
  }
  return -1;
}

int hosts_delete_record(host_record *r) {
  HostCtx &c = ctx();
  if (r == nullptr || r->entry == nullptr) return -1;
  const int id = id_of(r);
  // count is checked before operator[], so the lookup never inserts a null entry for an id that is
  // not indexed.
  const bool first_of_id = c.by_id.count(id) && c.by_id[id] == r;
  erase_host(c, r->entry->self);
  if (first_of_id) index_rebuild_id(id);
  return 0;
}

int hosts_delete_all() {
  erase_all(ctx());
  return 0;
}

// Puts r at the front under the given id. It then deletes the first other host holding that id,
// points by_id at r and raises host_id_seq to at least id.
int hosts_update(int id, host_record *r) {
  if (r == nullptr) return -1;
  HostCtx &c = ctx();
  attr_value v = attr_num(id);
  if (host_attr_set(r, "id", &v, 0) != 0) return -1;
  try {
    c.hosts.emplace_front(r);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  try {
    link_entry(c, c.hosts.begin(), true);
  } catch (const std::bad_alloc &) {
    // As in hosts_add, the record is released before the pop, so r stays the caller's on failure.
    c.hosts.front().release();
    c.hosts.pop_front();
    return -1;
  }
  // The host it replaces (the first of the id after it).
  for (auto it = std::next(c.hosts.begin()); it != c.hosts.end(); ++it) {
    if (id_of(it->get()) == id) {
      erase_host(c, it);
      break;
    }
  }
  c.by_id[id] = r;
  if (id > c.host_id_seq) c.host_id_seq = id;
  c.generation++;
  return 0;
}

host_record *hosts_get(int id) {
  HostCtx &c = ctx();
  auto it = c.by_id.find(id);
  // The id is checked again because a host's id can change through host_attr_set without by_id
  // being told.
  if (it != c.by_id.end() && id_of(it->second) == id) return it->second;
  // The index is only a shortcut: an id changed behind it is found by walking.
  for (RecordPtr &h : c.hosts)
    if (id_of(h.get()) == id) return h.get();
  return nullptr;
}

int hosts_best_match(const host_record *r, int *score) {
  int best_id = -1, best = 0;
  for (RecordPtr &h : ctx().hosts) {
    const int id = id_of(h.get());
    if (id == JSON_NUM_ABSENT) continue;
    int s = 0;
    // Ties keep the earlier host in list order, because only a strictly higher score replaces the
    // best. Hosts without an id are never chosen.
    if (host_match_score(h.get(), r, &s) && s > best) {
      best = s;
      best_id = id;
    }
  }
  if (score) *score = best_id < 0 ? 0 : best;
  return best_id;
}

cJSON *hosts_to_json() { return records_to_json(ctx().hosts); }

int hosts_dump(FILE *out) { return records_dump(hosts_to_json(), out); }

cJSON *hosts_save() {
  return records_save(hosts_to_json(), "hosts", "host_id_seq", ctx().host_id_seq);
}

int hosts_load(const cJSON *obj) {
  HostCtx &c = ctx();
  // The generation is raised before loading, so readers see a change even when the load fails
  // partway.
  c.generation++;
  return records_load(obj, "hosts", "host_id_seq", c.host_id_seq, host_record_new,
                      host_record_free, hosts_add, hosts_release);
}

int32_t hosts_id_seq() { return ctx().host_id_seq; }

uint32_t hosts_generation() { return ctx().generation; }

int hosts_touch(host_record *r) {
  if (r == nullptr || r->entry == nullptr) return -1;
  HostCtx &c = ctx();
  // Moving the entry to the newest end makes it the last in line to give way as least recently
  // seen.
  seen_unlink(c, r->entry);
  seen_append(c, r->entry);
  return 0;
}

host_record *hosts_least_recent(const host_record *except) {
  return hosts_least_recent_if(except, nullptr, nullptr);
}

host_record *hosts_least_recent_if(const host_record *except,
                                   bool (*pass)(const host_record *host, void *arg), void *arg) {
  // Walks from the least recently seen entry, skipping except and any host that pass refuses. A
  // null pass accepts every host.
  for (const host_entry *e = ctx().oldest; e != nullptr; e = e->newer) {
    host_record *h = e->self->get();
    if (h != except && (pass == nullptr || pass(h, arg))) return h;
  }
  return nullptr;
}

namespace {

// The hosts of the entries, each once, in list order.
int answer(std::vector<host_entry *> &got, const host_entry *self,
           std::vector<host_record *> *out) {
  // A host filed under several of the searched keys is gathered once per key. The sort brings the
  // repeats together so std::unique removes them, and the searching host itself is left out.
  std::sort(got.begin(), got.end(), bucket_order<host_entry>);
  got.erase(std::unique(got.begin(), got.end()), got.end());
  out->reserve(got.size());
  for (host_entry *e : got)
    if (e != self) out->push_back(e->self->get());
  return 0;
}

void take(std::vector<host_entry *> &got, const Bucket &b) {
  got.insert(got.end(), b.begin(), b.end());
}

template <class Map, class Key>
void take(std::vector<host_entry *> &got, const Map &m, const Key &key) {
  auto it = m.find(key);
  if (it != m.end()) take(got, it->second);
}

}  // namespace

int hosts_match_candidates(host_record *r, std::vector<host_record *> *out) {
  if (out == nullptr) return -1;
  out->clear();
  HostCtx &c = ctx();
  // indexes_ready files the stale hosts first, so the entry's recorded keys and every bucket
  // reflect present attributes. -1 tells the caller to walk the list instead.
  if (r == nullptr || r->entry == nullptr || !indexes_ready(c)) return -1;
  const host_entry *e = r->entry;
  try {
    std::vector<host_entry *> got;
    // Uses the keys recorded at filing. MAC bytes are not searched here, only MAC texts, the lease
    // name, the duid and the shared port-rich bucket.
    for (const std::string &n : e->names) take(got, c.by_name, n);
    for (const std::string &m : e->macs) take(got, c.by_mac_text, m);
    if (!e->duid.empty()) take(got, c.by_duid, e->duid);
    if (e->port_rich) take(got, c.port_rich);
    return answer(got, e, out);
  } catch (const std::bad_alloc &) {
    out->clear();
    return -1;
  }
}

int hosts_nic_candidates(const std::vector<std::string> &names, const uint8_t *mac,
                         std::vector<host_record *> *out) {
  if (out == nullptr) return -1;
  out->clear();
  HostCtx &c = ctx();
  if (!indexes_ready(c)) return -1;
  try {
    std::vector<host_entry *> got;
    // Names are lowered because the name buckets hold lower-case lease names. The MAC is looked up
    // by its bytes, not its text.
    for (const std::string &n : names) take(got, c.by_name, lower_ascii(n));
    if (mac != nullptr) take(got, c.by_mac, mac_key(mac));
    return answer(got, nullptr, out);
  } catch (const std::bad_alloc &) {
    out->clear();
    return -1;
  }
}

int hosts_with_id(int id, std::vector<host_record *> *out) {
  if (out == nullptr) return -1;
  out->clear();
  HostCtx &c = ctx();
  if (!indexes_ready(c)) return -1;
  try {
    std::vector<host_entry *> got;
    // Unlike by_id, which keeps one host per id, this answers every host filed under the id.
    take(got, c.with_id, id);
    return answer(got, nullptr, out);
  } catch (const std::bad_alloc &) {
    out->clear();
    return -1;
  }
}

uint64_t hosts_position(const host_record *r) {
  // A record outside the list answers 0. Listed hosts compare by seq in list order.
  return r != nullptr && r->entry != nullptr ? r->entry->seq : 0;
}
