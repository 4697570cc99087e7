// NIC records, their match score and merge, and the NIC list.
#include "clients/nic.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <new>
#include <strings.h>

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

namespace {

struct RecordDeleter {
  void operator()(nic_record *r) const { nic_record_free(r); }
};
using RecordPtr = std::unique_ptr<nic_record, RecordDeleter>;

struct NicCtx {
  std::list<RecordPtr> nics;
  int32_t nic_id_seq = 0;
};

NicCtx &ctx() {
  static NicCtx *c = new NicCtx;  // never destroyed: usable until _exit
  return *c;
}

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
  return attr_set(nic_attr_table, r->attrs, key, v, flags);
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
  for (RecordPtr &r : ctx().nics) {
    if (nic_get_num(r.get(), "status") == 0) continue;
    int64_t ut;
    if (!get_time(r.get(), "_ut", &ut) || now - ut > limit) nic_set_num(r.get(), "status", 0, 0);
  }
}

int nics_init() {
  if (!ctx().nics.empty()) return -1;
  ctx().nic_id_seq = 0;
  return 0;
}

void nics_release() {
  ctx().nics.clear();
  ctx().nic_id_seq = 0;
}

int nics_count() { return static_cast<int>(ctx().nics.size()); }

int nics_iterate(int (*fn)(nic_record *r, void *arg), void *arg) {
  if (fn == nullptr) return -1;
  for (RecordPtr &r : ctx().nics)
    if (fn(r.get(), arg) != 0) break;
  return 0;
}

int nics_add(nic_record *r) {
  if (r == nullptr) return -1;
  NicCtx &c = ctx();
  if (record_take_id(r, c.nic_id_seq, nic_attr_set) < 0) return -1;
  try {
    c.nics.emplace_back(r);
  } catch (const std::bad_alloc &) {
    return -1;  // the caller still owns the record
  }
  return 0;
}

int nics_delete(int id) {
  auto &l = ctx().nics;
  for (auto it = l.begin(); it != l.end(); ++it) {
    if (json_get_num((*it)->attrs, "id") == id) {
      l.erase(it);
      return 0;
    }
  }
  return -1;
}

void nics_delete_all() { ctx().nics.clear(); }

nic_record *nics_get(int id) {
  for (RecordPtr &r : ctx().nics)
    if (json_get_num(r->attrs, "id") == id) return r.get();
  return nullptr;
}

int nics_merge_by_id(int id, nic_record *r) {
  nic_record *t = nics_get(id);
  if (t == nullptr) return -1;
  nic_merge(t, r);
  nic_record_free(r);
  return 0;
}

int nics_best_match(const nic_record *incoming, int *score) {
  int best_id = -1, best = 0;
  for (RecordPtr &r : ctx().nics) {
    int s = 0;
    const int id = json_get_num(r->attrs, "id");
    if (id == JSON_NUM_ABSENT) continue;
    if (nic_match_score(r.get(), incoming, &s) && s > best) {
      best = s;
      best_id = id;
    }
  }
  if (score) *score = best_id < 0 ? 0 : best;
  return best_id;
}

int nics_find(const char *mac, const char *ip, const char *ip6) {
  for (RecordPtr &r : ctx().nics) {
    const cJSON *a = r->attrs;
    if ((mac && mac_str_cmp(json_get_str(a, "mac"), mac) == 0) ||
        (ip && ipv4_str_cmp(json_get_str(a, "ip"), ip) == 0) ||
        (ip6 && ipv6_str_cmp(json_get_str(a, "ip6"), ip6) == 0)) {
      const int id = json_get_num(a, "id");
      return id == JSON_NUM_ABSENT ? -1 : id;
    }
  }
  return -1;
}

cJSON *nics_to_json() { return records_to_json(ctx().nics); }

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
