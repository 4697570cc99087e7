// NIC records, their match score and merge, and the NIC list.
#include "clients/nic.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "clients/index_bucket.h"
#include "clients/records.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"

#define N attr_set_num, attr_get_num
#define S attr_set_str, attr_get_str
#define O attr_set_obj, attr_get_obj
#define A attr_set_arr, attr_get_arr
#define U attr_set_unique_str, attr_get_arr
#define P attr_set_ports, attr_get_arr
#define H attr_set_names, attr_get_arr

const attr_row nic_attr_table[] = {
    {"id", N, -1},      {"status", N, -1},  {"mac", S, -1},      {"ip", S, -1},
    {"ip6", S, -1},     {"ua", O, -1},      {"gns", O, -1},      {"srvs", O, -1},
    {"gnp", O, -1},     {"keel", O, -1},    {"upnp", O, -1},     {"_ct", N, -1},
    {"_ut", N, -1},     {"_gst", N, -1},    {"hn", H, -1},       {"vdr", S, 0},
    {"mdl", S, 1},      {"nvdr", S, -1},    {"os", S, 2},        {"osvdr", S, 3},
    {"devtype", U, -1}, {"fp", S, -1},      {"sn", S, 4},        {"lastboot", N, -1},
    {"uptime", N, -1},  {"ss", A, 5},       {"ports", P, -1},    {"eid", N, -1},
    {"dhn", S, -1},     {"dvdr", S, -1},    {"duid", S, -1},     {"dops", A, -1},
    {"d6ops", A, -1},   {"_wm", N, -1},     {"_lm", N, -1},      {"_fm", N, -1},
    {nullptr, nullptr, nullptr, -1},
};

#undef N
#undef S
#undef O
#undef A
#undef U
#undef P
#undef H

static_assert(sizeof nic_attr_table / sizeof nic_attr_table[0] == 37, "36 rows and the end");

size_t json_printed_size(const cJSON *j) {
  char *text = cJSON_PrintUnformatted(j);
  if (text == nullptr) return SIZE_MAX;
  const size_t n = strlen(text);
  cJSON_free(text);
  return n;
}

namespace {

struct RecordDeleter {
  void operator()(nic_record *r) const { nic_record_free(r); }
};
using RecordPtr = std::unique_ptr<nic_record, RecordDeleter>;

using Ip6 = std::array<uint8_t, 16>;

struct Ip6Hash {
  size_t operator()(const Ip6 &a) const {
    uint64_t x, y;
    memcpy(&x, a.data(), 8);
    memcpy(&y, a.data() + 8, 8);
    return std::hash<uint64_t>()(x ^ (y * 0x9E3779B97F4A7C15ull));
  }
};

// What a NIC is found by: its id, its addresses as bytes and its names in
// lower case (names match whatever their case).
struct NicKeys {
  int id = JSON_NUM_ABSENT;
  bool has_mac = false, station = false;
  uint64_t mac = 0;
  bool has_ip = false;
  uint32_t ip = 0;
  bool has_ip6 = false;
  Ip6 ip6{};
  std::vector<std::string> names;  // each once
};

struct NicEntry;
// The entries filed under one key, in list order.
using Bucket = std::vector<NicEntry *>;

// One stored NIC with the keys it is filed under in the indexes, as they
// were when it was last filed.
struct NicEntry {
  RecordPtr rec;
  uint64_t seq = 0;  // later in the list: a larger number
  std::list<NicEntry>::iterator self;
  NicKeys keys;
  // Its place in the order of last sight (older: seen before it).
  NicEntry *older = nullptr, *newer = nullptr;
};

struct NicCtx {
  std::list<NicEntry> nics;
  int32_t nic_id_seq = 0;
  uint64_t next_seq = 0;
  // Indexes over the stored NICs, so that an observation meets only the NICs
  // that share its id, one of its addresses or one of its names, instead of
  // reading every NIC's texts. A NIC is filed again whenever one of those
  // attributes is written through the setters. When an index cannot be kept
  // up (out of memory) all are dropped and the searches walk the list until
  // they can be built again.
  bool indexed = true;
  std::unordered_map<const nic_record *, NicEntry *> where;
  std::unordered_map<int, Bucket> by_id;
  std::unordered_map<uint64_t, Bucket> by_mac;
  std::unordered_map<uint32_t, Bucket> by_ip;
  std::unordered_map<Ip6, Bucket, Ip6Hash> by_ip6;
  std::unordered_map<std::string, Bucket> by_name;
  const nic_record *held = nullptr;  // being merged: filed again once, at the end
  // Every stored NIC from the one seen least recently to the one seen last.
  NicEntry *oldest = nullptr, *newest = nullptr;
};

NicCtx &ctx() {
  static NicCtx *c = new NicCtx;  // never destroyed: usable until _exit
  return *c;
}

void seen_unlink(NicCtx &c, NicEntry *e) { ::seen_unlink(c.oldest, c.newest, e); }
void seen_append(NicCtx &c, NicEntry *e) { ::seen_append(c.oldest, c.newest, e); }

// The attributes the indexes are built from (keys are found whatever their
// case, as the record's getters find them).
bool indexed_key(const char *key) {
  for (const char *k : {"id", "mac", "ip", "ip6", "hn"})
    if (strcasecmp(key, k) == 0) return true;
  return false;
}

// May throw std::bad_alloc.
NicKeys keys_of(const cJSON *a) {
  NicKeys k;
  k.id = json_get_num(a, "id");
  uint8_t m[MAC_LEN];
  if (mac_parse(json_get_str(a, "mac"), m)) {
    k.has_mac = true;
    k.station = mac_is_station(m) != 0;
    k.mac = mac_key(m);
  }
  uint8_t v4[4];
  if (ipv4_parse(json_get_str(a, "ip"), v4) == 0) {
    k.has_ip = true;
    k.ip = uint32_t{v4[0]} << 24 | uint32_t{v4[1]} << 16 | uint32_t{v4[2]} << 8 | v4[3];
  }
  if (ipv6_parse(json_get_str(a, "ip6"), k.ip6.data()) == 0) k.has_ip6 = true;
  const cJSON *hn = json_get_item(a, "hn");
  if (cJSON_IsArray(hn)) {
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, hn) {
      if (!cJSON_IsString(el) || el->valuestring == nullptr) continue;
      std::string n = lower_ascii(el->valuestring);
      if (std::find(k.names.begin(), k.names.end(), n) == k.names.end())
        k.names.push_back(std::move(n));
    }
  }
  return k;
}

void unfile(NicCtx &c, NicEntry *e) {
  const NicKeys &k = e->keys;
  bucket_remove(c.by_id, k.id, e);
  if (k.has_mac) bucket_remove(c.by_mac, k.mac, e);
  if (k.has_ip) bucket_remove(c.by_ip, k.ip, e);
  if (k.has_ip6) bucket_remove(c.by_ip6, k.ip6, e);
  for (const std::string &n : k.names) bucket_remove(c.by_name, n, e);
  e->keys = NicKeys{};
}

// May throw std::bad_alloc (the caller then drops the indexes).
void file(NicCtx &c, NicEntry *e) {
  e->keys = keys_of(e->rec->attrs);
  const NicKeys &k = e->keys;
  c.where[e->rec.get()] = e;
  bucket_add(c.by_id, k.id, e);
  if (k.has_mac) bucket_add(c.by_mac, k.mac, e);
  if (k.has_ip) bucket_add(c.by_ip, k.ip, e);
  if (k.has_ip6) bucket_add(c.by_ip6, k.ip6, e);
  for (const std::string &n : k.names) bucket_add(c.by_name, n, e);
}

void drop_indexes(NicCtx &c) {
  c.indexed = false;
  c.where.clear();
  c.by_id.clear();
  c.by_mac.clear();
  c.by_ip.clear();
  c.by_ip6.clear();
  c.by_name.clear();
  for (NicEntry &e : c.nics) e.keys = NicKeys{};
}

// True when the indexes hold every stored NIC (built again if they had
// been dropped).
bool indexes_ready(NicCtx &c) {
  if (c.indexed) return true;
  try {
    for (NicEntry &e : c.nics) file(c, &e);
    c.indexed = true;
  } catch (const std::bad_alloc &) {
    drop_indexes(c);
  }
  return c.indexed;
}

// Files a stored record again after one of its indexed attributes changed.
void refile(const nic_record *r) {
  NicCtx &c = ctx();
  if (!c.indexed || r == c.held) return;
  auto it = c.where.find(r);
  if (it == c.where.end()) return;
  NicEntry *e = it->second;
  unfile(c, e);
  try {
    file(c, e);
  } catch (const std::bad_alloc &) {
    drop_indexes(c);
  }
}

// While it lives, the merge target is filed again only once, at the end.
class MergeHold {
 public:
  explicit MergeHold(const nic_record *r) : prev_(ctx().held), r_(r) { ctx().held = r; }
  ~MergeHold() {
    ctx().held = prev_;
    refile(r_);
  }
  MergeHold(const MergeHold &) = delete;
  MergeHold &operator=(const MergeHold &) = delete;

 private:
  const nic_record *prev_, *r_;
};

struct Value {
  attr_value v{};
  ~Value() { attr_value_clear(&v); }
};

bool has(const nic_record *r, const char *key) { return json_get_item(r->attrs, key) != nullptr; }

// Times are read as 64-bit numbers: a 32-bit field would end in 2038.
bool get_time(const nic_record *r, const char *key, int64_t *out) {
  const cJSON *item = json_get_item(r->attrs, key);
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
  *out = static_cast<int64_t>(item->valuedouble);
  return true;
}

int set_time(nic_record *r, const char *key, int64_t t) {
  return json_set_num(r->attrs, key, static_cast<double>(t));
}

int64_t now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// Copies key from source to target through the table with flags.
void copy_attr(nic_record *t, const nic_record *s, const char *key, int flags) {
  Value v;
  if (nic_attr_get(s, key, &v.v) == 0) nic_attr_set(t, key, &v.v, flags);
}

// Flags of a slotted attribute rebuilt from the source's masks.
int rebuilt_flags(const char *key, int32_t wm, int32_t lm, int32_t fm) {
  const attr_row *row = attr_find(nic_attr_table, key);
  if (row == nullptr || row->slot < 0) return 0;
  const int32_t bit = int32_t{1} << row->slot;
  return ((fm & bit) ? ATTR_FORCE : 0) | ((lm & bit) ? ATTR_LOCK : 0) |
         ((wm & bit) ? ATTR_WEAK : 0);
}

int32_t mask(const nic_record *r, const char *key) {
  int v = json_get_num(r->attrs, key);
  return v == JSON_NUM_ABSENT ? 0 : v;
}

// Every string of source's array key added one by one.
void add_strings(nic_record *t, const nic_record *s, const char *key) {
  const cJSON *arr = json_get_item(s->attrs, key);
  if (!cJSON_IsArray(arr)) return;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, arr) {
    if (cJSON_IsString(el)) {
      attr_value v = attr_str(el->valuestring);
      nic_attr_set(t, key, &v, 0);
    }
  }
}

size_t uastr_len(const nic_record *r) {
  const char *s = json_get_str(json_get_item(r->attrs, "ua"), "uastr");
  return s ? strlen(s) : 0;
}

}  // namespace

nic_record *nic_record_new() { return record_new<nic_record>(); }

void nic_record_free(nic_record *r) {
  if (r == nullptr) return;
  cJSON_Delete(r->attrs);
  delete r;
}

int nic_attr_set(nic_record *r, const char *key, const attr_value *v, int flags) {
  if (r == nullptr) return -1;
  const int rc = attr_set(nic_attr_table, r->attrs, key, v, flags);
  if (key != nullptr && indexed_key(key)) refile(r);
  return rc;
}

int nic_attr_get(const nic_record *r, const char *key, attr_value *out) {
  if (r == nullptr) return -1;
  return attr_get(nic_attr_table, r->attrs, key, out);
}

int nic_set_num(nic_record *r, const char *key, int32_t value, int flags) {
  attr_value v = attr_num(value);
  return nic_attr_set(r, key, &v, flags);
}

int nic_set_str(nic_record *r, const char *key, const char *value, int flags) {
  if (value == nullptr) return -1;
  attr_value v = attr_str(value);
  return nic_attr_set(r, key, &v, flags);
}

int nic_set_array(nic_record *r, const char *key, const cJSON *value, int flags) {
  if (!cJSON_IsArray(value)) return -1;
  attr_value v = attr_json(const_cast<cJSON *>(value));  // setters copy
  return nic_attr_set(r, key, &v, flags);
}

int nic_set_object(nic_record *r, const char *key, const cJSON *value, int flags) {
  if (!cJSON_IsObject(value)) return -1;
  attr_value v = attr_json(const_cast<cJSON *>(value));
  return nic_attr_set(r, key, &v, flags);
}

int nic_get_num(const nic_record *r, const char *key) {
  Value v;
  return nic_attr_get(r, key, &v.v) == 0 && v.v.type == ATTR_NUM ? v.v.num : INT_MIN;
}

char *nic_get_str(const nic_record *r, const char *key) {
  Value v;
  if (nic_attr_get(r, key, &v.v) != 0 || v.v.type != ATTR_STR) return nullptr;
  char *s = v.v.str;
  v.v.str = nullptr;
  return s;
}

namespace {

cJSON *take_json(const nic_record *r, const char *key, int type) {
  Value v;
  if (nic_attr_get(r, key, &v.v) != 0 || v.v.type != type) return nullptr;
  cJSON *j = v.v.json;
  v.v.json = nullptr;
  return j;
}

}  // namespace

cJSON *nic_get_array(const nic_record *r, const char *key) { return take_json(r, key, ATTR_ARR); }
cJSON *nic_get_object(const nic_record *r, const char *key) { return take_json(r, key, ATTR_OBJ); }

int nic_match_score(const nic_record *stored, const nic_record *incoming, int *score) {
  if (score) *score = 0;
  if (stored == nullptr || incoming == nullptr) return 0;
  const cJSON *a = stored->attrs, *b = incoming->attrs;
  int s, next, second;
  const char *ma = json_get_str(a, "mac"), *mb = json_get_str(b, "mac");
  uint8_t xa[6], xb[6];
  // A zero, broadcast or multicast MAC names no NIC: it counts as no MAC.
  if (mac_parse(ma, xa) && mac_parse(mb, xb) && mac_is_station(xa) && mac_is_station(xb)) {
    if (mac_cmp(xa, xb) != 0) return 0;
    s = 80, next = 96, second = 99;
  } else {
    s = 0, next = 80, second = 96;
  }
  const char *ia = json_get_str(a, "ip"), *ib = json_get_str(b, "ip");
  if (ia && ib) {
    const int c = ipv4_str_cmp(ia, ib);
    if (c == 1) return 0;
    if (c == 0) {
      s = next;
      next = second;
    }
  }
  const char *sa = json_get_str(a, "ip6"), *sb = json_get_str(b, "ip6");
  if (sa && sb) {
    const int c = ipv6_str_cmp(sa, sb);
    if (c == 1) return 0;
    if (c == 0) s = next;
  }
  // Names are claims: any host can announce another device's. They rank
  // the NICs an address or the MAC already matched, and match none alone.
  if (s < 80) return 0;
  const cJSON *ha = json_get_item(a, "hn"), *hb = json_get_item(b, "hn");
  if (cJSON_IsArray(ha) && cJSON_IsArray(hb)) {
    const cJSON *x = nullptr;
    cJSON_ArrayForEach(x, ha) {
      if (!cJSON_IsString(x)) continue;
      const cJSON *y = nullptr;
      cJSON_ArrayForEach(y, hb) {
        if (cJSON_IsString(y) && strcasecmp(x->valuestring, y->valuestring) == 0)
          s = (80 * s + 2000) / 100;
      }
    }
  }
  if (s < 80) return 0;
  if (score) *score = s;
  return 1;
}

int nic_mac_changed(const nic_record *stored, const nic_record *incoming) {
  if (stored == nullptr || incoming == nullptr) return 0;
  const char *a = json_get_str(stored->attrs, "mac"), *b = json_get_str(incoming->attrs, "mac");
  return mac_str_is_station(a) && mac_str_is_station(b) && mac_str_cmp(a, b) != 0 ? 1 : 0;
}

int nic_merge(nic_record *t, const nic_record *s) {
  if (t == nullptr || s == nullptr) return -1;
  MergeHold hold(t);
  const int32_t wm = mask(s, "_wm"), lm = mask(s, "_lm"), fm = mask(s, "_fm");
  const int64_t now = now_s();
  auto flags = [&](const char *key) { return rebuilt_flags(key, wm, lm, fm); };

  for (const char *key : {"status", "mac", "ip", "ip6"}) {
    if (!has(s, key)) continue;
    // A MAC that names no NIC never replaces one that does.
    if (strcmp(key, "mac") == 0 && !mac_str_is_station(json_get_str(s->attrs, "mac")) &&
        mac_str_is_station(json_get_str(t->attrs, "mac")))
      continue;
    copy_attr(t, s, key, 0);
  }
  if (has(s, "ua")) {
    const cJSON *tua = json_get_item(t->attrs, "ua");
    if (tua == nullptr || json_get_item(tua, "uastr") == nullptr || uastr_len(s) >= uastr_len(t))
      copy_attr(t, s, "ua", 0);
  }
  if (has(s, "gns")) copy_attr(t, s, "gns", 0);
  if (has(s, "srvs")) {
    const cJSON *src = json_get_item(s->attrs, "srvs");
    cJSON *merged = nic_get_object(t, "srvs");
    if (merged == nullptr || !cJSON_IsObject(src)) {
      cJSON_Delete(merged);
      copy_attr(t, s, "srvs", 0);
    } else {
      const cJSON *m = nullptr;
      cJSON_ArrayForEach(m, src) {
        cJSON *copy = cJSON_Duplicate(m, 1);
        if (copy == nullptr) continue;
        const bool ok = cJSON_GetObjectItemCaseSensitive(merged, m->string)
                            ? cJSON_ReplaceItemInObjectCaseSensitive(merged, m->string, copy)
                            : cJSON_AddItemToObject(merged, m->string, copy);
        if (!ok) cJSON_Delete(copy);
      }
      // The services a NIC gathers are bounded like its lists: the first
      // (oldest) give way, by number and by size.
      while (cJSON_GetArraySize(merged) > ATTR_LIST_MAX ||
             (cJSON_GetArraySize(merged) > 1 && json_printed_size(merged) > NIC_SRVS_MAX_BYTES))
        cJSON_DeleteItemFromArray(merged, 0);
      nic_set_object(t, "srvs", merged, 0);
      cJSON_Delete(merged);
    }
  }
  for (const char *key : {"gnp", "keel"})
    if (has(s, key)) copy_attr(t, s, key, 0);
  int64_t sct, tct;
  if (get_time(s, "_ct", &sct)) {
    if (!get_time(t, "_ct", &tct) || (sct > 0 && (tct <= 0 || tct > sct))) set_time(t, "_ct", sct);
  }
  set_time(t, "_ut", now);
  int64_t sg, tg;
  if (get_time(s, "_gst", &sg) && (!get_time(t, "_gst", &tg) || tg < sg)) set_time(t, "_gst", sg);
  add_strings(t, s, "hn");
  for (const char *key : {"vdr", "mdl", "os", "osvdr"})
    if (has(s, key)) copy_attr(t, s, key, flags(key));
  add_strings(t, s, "devtype");
  if (has(s, "fp")) copy_attr(t, s, "fp", 0);
  if (has(s, "sn")) copy_attr(t, s, "sn", flags("sn"));
  int64_t slb, tlb;
  if (get_time(s, "lastboot", &slb)) {
    if (!get_time(t, "lastboot", &tlb)) {
      set_time(t, "lastboot", slb);
    } else if (slb > tlb) {
      set_time(t, "lastboot", slb);
      int64_t up;
      if (get_time(s, "uptime", &up)) set_time(t, "uptime", up);
    }
  }
  if (has(s, "ss")) copy_attr(t, s, "ss", flags("ss"));
  if (has(s, "ports")) copy_attr(t, s, "ports", 0);
  for (const char *key : {"eid", "dhn", "dvdr", "duid", "dops", "d6ops"})
    if (has(s, key)) copy_attr(t, s, key, 0);
  return 0;
}

void nics_expire_status() {
  const int64_t now = now_s();
  const int64_t limit = config_get()->nics_expired_time;
  for (NicEntry &e : ctx().nics) {
    nic_record *r = e.rec.get();
    if (nic_get_num(r, "status") == 0) continue;
    int64_t ut;
    if (!get_time(r, "_ut", &ut) || now - ut > limit) nic_set_num(r, "status", 0, 0);
  }
}

int nics_init() {
  if (!ctx().nics.empty()) return -1;
  ctx().nic_id_seq = 0;
  return 0;
}

void nics_release() {
  nics_delete_all();
  ctx().nic_id_seq = 0;
}

int nics_count() { return static_cast<int>(ctx().nics.size()); }

int nics_iterate(int (*fn)(nic_record *r, void *arg), void *arg) {
  if (fn == nullptr) return -1;
  for (NicEntry &e : ctx().nics)
    if (fn(e.rec.get(), arg) != 0) break;
  return 0;
}

int nics_add(nic_record *r) {
  if (r == nullptr) return -1;
  NicCtx &c = ctx();
  if (record_take_id(r, c.nic_id_seq, nic_attr_set) < 0) return -1;
  try {
    c.nics.emplace_back();
  } catch (const std::bad_alloc &) {
    return -1;  // the caller still owns the record
  }
  NicEntry &e = c.nics.back();
  e.rec.reset(r);
  e.seq = c.next_seq++;
  e.self = std::prev(c.nics.end());
  seen_append(c, &e);
  if (c.indexed) {
    try {
      file(c, &e);
    } catch (const std::bad_alloc &) {
      drop_indexes(c);
    }
  }
  return 0;
}

namespace {

// The first entry of the list with this id, or null.
NicEntry *entry_of(int id) {
  NicCtx &c = ctx();
  if (indexes_ready(c)) {
    auto it = c.by_id.find(id);
    return it == c.by_id.end() ? nullptr : it->second.front();
  }
  for (NicEntry &e : c.nics)
    if (json_get_num(e.rec->attrs, "id") == id) return &e;
  return nullptr;
}

void erase_entry(NicEntry *e) {
  NicCtx &c = ctx();
  seen_unlink(c, e);
  if (c.indexed) {
    unfile(c, e);
    c.where.erase(e->rec.get());
  }
  c.nics.erase(e->self);
}

// The stored NICs that have one of the addresses, in list order.
std::vector<NicEntry *> entries_by_addr(const char *mac, const char *ip, const char *ip6) {
  NicCtx &c = ctx();
  std::vector<NicEntry *> out;
  if (!indexes_ready(c)) {
    for (NicEntry &e : c.nics) {
      const cJSON *a = e.rec->attrs;
      if ((mac && mac_str_cmp(json_get_str(a, "mac"), mac) == 0) ||
          (ip && ipv4_str_cmp(json_get_str(a, "ip"), ip) == 0) ||
          (ip6 && ipv6_str_cmp(json_get_str(a, "ip6"), ip6) == 0))
        out.push_back(&e);
    }
    return out;
  }
  auto take = [&out](const auto &map, const auto &key) {
    auto it = map.find(key);
    if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  uint8_t m[MAC_LEN], v4[4];
  Ip6 v6;
  if (mac && mac_parse(mac, m)) {
    uint64_t key = 0;
    for (uint8_t b : m) key = key << 8 | b;
    take(c.by_mac, key);
  }
  if (ip && ipv4_parse(ip, v4) == 0)
    take(c.by_ip, uint32_t{v4[0]} << 24 | uint32_t{v4[1]} << 16 | uint32_t{v4[2]} << 8 | v4[3]);
  if (ip6 && ipv6_parse(ip6, v6.data()) == 0) take(c.by_ip6, v6);
  std::sort(out.begin(), out.end(), bucket_order<NicEntry>);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int best_match_walk(const nic_record *incoming, int *score) {
  int best_id = -1, best = 0;
  for (NicEntry &e : ctx().nics) {
    int s = 0;
    const int id = json_get_num(e.rec->attrs, "id");
    if (id == JSON_NUM_ABSENT) continue;
    if (nic_match_score(e.rec.get(), incoming, &s) && s > best) {
      best = s;
      best_id = id;
    }
  }
  if (score) *score = best_id < 0 ? 0 : best;
  return best_id;
}

// The stored NICs that can score against the incoming one, in list order:
// with two real MACs only the NIC of the same MAC can; otherwise a NIC
// scores only through a shared IPv4 or IPv6 address (names alone match
// nothing).
std::vector<NicEntry *> match_candidates(NicCtx &c, const nic_record *incoming) {
  const NicKeys in = keys_of(incoming->attrs);
  std::vector<NicEntry *> out;
  const bool mac_decides = in.has_mac && in.station;
  if (mac_decides) {
    auto it = c.by_mac.find(in.mac);
    if (it != c.by_mac.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  auto take = [&](const Bucket &b) {
    for (NicEntry *e : b)
      if (!mac_decides || !(e->keys.has_mac && e->keys.station)) out.push_back(e);
  };
  auto take_key = [&](const auto &map, const auto &key) {
    auto it = map.find(key);
    if (it != map.end()) take(it->second);
  };
  if (in.has_ip) take_key(c.by_ip, in.ip);
  if (in.has_ip6) take_key(c.by_ip6, in.ip6);
  std::sort(out.begin(), out.end(), bucket_order<NicEntry>);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

int nics_delete(int id) {
  NicEntry *e = entry_of(id);
  if (e == nullptr) return -1;
  erase_entry(e);
  return 0;
}

void nics_delete_all() {
  NicCtx &c = ctx();
  c.oldest = c.newest = nullptr;
  c.nics.clear();
  drop_indexes(c);
  c.indexed = true;  // empty indexes of an empty list
}

nic_record *nics_get(int id) {
  NicEntry *e = entry_of(id);
  return e == nullptr ? nullptr : e->rec.get();
}

int nics_merge_by_id(int id, nic_record *r) {
  nic_record *t = nics_get(id);
  if (t == nullptr) return -1;
  nic_merge(t, r);
  nic_record_free(r);
  return 0;
}

int nics_best_match(const nic_record *incoming, int *score) {
  NicCtx &c = ctx();
  if (incoming == nullptr || !indexes_ready(c)) return best_match_walk(incoming, score);
  std::vector<NicEntry *> cand;
  try {
    cand = match_candidates(c, incoming);
  } catch (const std::bad_alloc &) {
    return best_match_walk(incoming, score);
  }
  int best_id = -1, best = 0;
  for (NicEntry *e : cand) {
    int s = 0;
    const int id = e->keys.id;
    if (id == JSON_NUM_ABSENT) continue;
    if (nic_match_score(e->rec.get(), incoming, &s) && s > best) {
      best = s;
      best_id = id;
    }
  }
  if (score) *score = best_id < 0 ? 0 : best;
  return best_id;
}

int nics_find(const char *mac, const char *ip, const char *ip6) {
  std::vector<NicEntry *> found;
  try {
    found = entries_by_addr(mac, ip, ip6);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (found.empty()) return -1;
  const int id = json_get_num(found.front()->rec->attrs, "id");
  return id == JSON_NUM_ABSENT ? -1 : id;
}

std::vector<int> nics_find_all(const char *mac, const char *ip, const char *ip6) {
  std::vector<int> ids;
  for (NicEntry *e : entries_by_addr(mac, ip, ip6)) {
    const int id = json_get_num(e->rec->attrs, "id");
    if (id != JSON_NUM_ABSENT) ids.push_back(id);
  }
  return ids;
}

cJSON *nics_to_json() {
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const NicEntry &e : ctx().nics) {
    cJSON *copy = cJSON_Duplicate(e.rec->attrs, 1);
    if (copy && !cJSON_AddItemToArray(arr, copy)) cJSON_Delete(copy);
  }
  return arr;
}

int nics_dump(FILE *out) { return records_dump(nics_to_json(), out); }

cJSON *nics_save() {
  return records_save(nics_to_json(), "nics", "nic_id_seq", ctx().nic_id_seq);
}

int nics_load(const cJSON *obj) {
  // Each element must be an attribute object.
  return records_load(obj, "nics", "nic_id_seq", ctx().nic_id_seq, nic_record_new,
                      nic_record_free, nics_add, nics_release);
}

int nics_id_seq() { return ctx().nic_id_seq; }

int nics_touch(int id) {
  NicEntry *e = entry_of(id);
  if (e == nullptr) return -1;
  NicCtx &c = ctx();
  seen_unlink(c, e);
  seen_append(c, e);
  return 0;
}

int nics_least_recent(int except_id) { return nics_least_recent_if(except_id, nullptr, nullptr); }

int nics_least_recent_if(int except_id, bool (*pass)(const nic_record *rec, void *arg),
                         void *arg) {
  for (const NicEntry *e = ctx().oldest; e != nullptr; e = e->newer) {
    const int id = json_get_num(e->rec->attrs, "id");
    if (id == except_id || id == JSON_NUM_ABSENT) continue;
    if (pass == nullptr || pass(e->rec.get(), arg)) return id;
  }
  return -1;
}
