// The mDNS record stores, their bound, their expiry and their views.
#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data_provider/lan_known.h"
#include "data_provider/lan_trust.h"
#include "data_provider/mdns_dp.h"
#include "utils/json.h"
#include "utils/clock.h"
#include "vlog.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

constexpr size_t NAME_MAX_LEN = DNS_NAME_SIZE - 1;
constexpr uint8_t TARGET_V4 = 1;
constexpr uint8_t TARGET_V6 = 2;
// The address of the family was proven the sender's own (MDNS_ADDR_PROVEN).
constexpr uint8_t TARGET_V4_PROVEN = 4;
constexpr uint8_t TARGET_V6_PROVEN = 8;

std::string cut_name(const char *s) { return std::string(s, strnlen(s, NAME_MAX_LEN)); }

std::string part_of(const std::string &name, const mdns_part &p) {
  if (p.len == 0 || static_cast<size_t>(p.start) + p.len > name.size()) return std::string();
  return name.substr(p.start, p.len);
}

// --- Rows -------------------------------------------------------------------

enum row_kind : uint8_t { ROW_SRV, ROW_TXT, ROW_HOST, ROW_PTR };

struct origin_rows;

// One record kept, in the order of expiry of all rows and of its origin's.
struct row {
  row_kind kind = ROW_HOST;
  void *owner = nullptr;  // the instance (SRV, TXT), the host, the PTR set
  origin_rows *org = nullptr;
  int64_t expiry = 0;
  uint64_t seq = 0;  // among rows expiring together, the older goes first
};

struct row_order {
  bool operator()(const row *a, const row *b) const {
    return a->expiry != b->expiry ? a->expiry < b->expiry : a->seq < b->seq;
  }
};
using row_set = std::set<row *, row_order>;

struct origin_rows {
  std::string key;
  row_set rows;
  bool known = false;  // a LAN client the router knows, as its last row said
  uint64_t age = 0;    // of its lease once known (lan_known_age; a renewal keeps it)
};

// Seconds a record holds its place without being heard again: its TTL up to
// MDNS_HOLD_MAX_S (a negative one, given by a caller, counts as the cap).
int64_t held_for(int32_t ttl) {
  return ttl < 0 ? MDNS_HOLD_MAX_S : std::min<int64_t>(ttl, MDNS_HOLD_MAX_S);
}

// When a record's row expires: its hold after it was last received (at once
// for a goodbye, TTL 0), on the clock nobody sets (utils/clock.h).
int64_t expiry_of(int32_t ttl, int64_t heard) { return heard + held_for(ttl); }

// The time of an add: the wall clock's (stored and shown) and the one
// nobody sets (holds reckoned on).
struct stamp {
  int32_t wall;
  int64_t mono;
};

// --- Elements ---------------------------------------------------------------

struct srv_entry : row {
  std::string target;
  int32_t port;
  int32_t ttl;
  int32_t last_received;
  int64_t heard;  // on the clock nobody sets
  uint16_t weight;
  uint16_t priority;
};

struct srv_key {
  std::string_view target;
  int32_t port;
  bool operator==(const srv_key &o) const { return port == o.port && target == o.target; }
};
struct srv_key_hash {
  size_t operator()(const srv_key &k) const {
    return std::hash<std::string_view>()(k.target) * 31u + static_cast<size_t>(k.port);
  }
};

struct mdns_dn {
  std::string name;
  std::string key;  // the name and the origin holding this copy (key_of)
  mdns_part instance;
  mdns_part service;
  JsonPtr txt{nullptr, cJSON_Delete};
  row txt_row;  // counted while txt is set
  std::list<srv_entry> srvs;
  std::unordered_map<srv_key, std::list<srv_entry>::iterator, srv_key_hash> srv_index;
};

struct mdns_target : row {
  std::string name;
  std::string key;
  int32_t v4_ttl = 0;
  int32_t v6_ttl = 0;
  int32_t v4_last_received = 0;
  int32_t v6_last_received = 0;
  int64_t v4_heard = 0;  // on the clock nobody sets
  int64_t v6_heard = 0;
  uint8_t v4[4] = {};
  uint8_t v6[16] = {};
  uint8_t flags = 0;
};

struct ptr_target : row {
  std::string name;
  std::string key;  // the target and the origin holding it (key_of)
  mdns_part instance;
  mdns_part service;
  int32_t ttl;
  int32_t last_received;
  int64_t heard;  // on the clock nobody sets
};

struct mdns_ptr {
  std::string name;
  std::string key;
  std::list<ptr_target> instances;
  std::unordered_map<std::string_view, std::list<ptr_target>::iterator> index;  // by key
  std::unordered_multimap<std::string_view, std::list<ptr_target>::iterator> by_name;
};

// What an origin holds of a name is its own copy: an element's key is the
// whole name and the origin (PTR sets, which every device names into, are
// shared: their entries are keyed so instead).
std::string key_of(const std::string &name, const std::string &origin) {
  std::string k = name;
  k.push_back('\0');
  k += origin;
  return k;
}

// A table keyed by the whole name and origin, walked in insertion order,
// with the copies of each name. Elements never move once inserted: the
// indexes and the rows point into them.
template <class T>
struct ordered_table {
  using iter = typename std::list<T>::iterator;
  std::list<T> items;
  std::unordered_map<std::string_view, iter> index;
  std::unordered_multimap<std::string_view, iter> by_name;

  T *find(const std::string &name, const std::string &origin) {
    auto it = index.find(key_of(name, origin));
    return it == index.end() ? nullptr : &*it->second;
  }
  // Whether any origin holds a copy of the name.
  bool held(const std::string &name) const { return by_name.count(name) != 0; }
  // The copy of the name stored first, whoever holds it; null when none.
  // Walks the table: for the single-element dumps only.
  T *first(const std::string &name) {
    if (!held(name)) return nullptr;
    for (T &item : items)
      if (item.name == name) return &item;
    return nullptr;
  }
  // The copies of the name (pointers: the caller may erase them).
  std::vector<T *> copies(const std::string &name) {
    std::vector<T *> out;
    auto range = by_name.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(&*it->second);
    return out;
  }
  T *insert(const std::string &name, const std::string &origin) {
    items.emplace_back();
    auto last = std::prev(items.end());
    last->name = name;
    last->key = key_of(name, origin);
    index.emplace(std::string_view(last->key), last);
    by_name.emplace(std::string_view(last->name), last);
    return &*last;
  }
  void erase(const T *item) {
    auto it = index.find(item->key);
    if (it == index.end()) return;
    auto pos = it->second;
    index.erase(it);
    auto range = by_name.equal_range(item->name);
    for (auto n = range.first; n != range.second; ++n)
      if (n->second == pos) {
        by_name.erase(n);
        break;
      }
    items.erase(pos);
  }
};

// What made room, said in the log once per episode and kind.
enum bound_kind : uint8_t { BOUND_SHARE, BOUND_FULL, BOUND_REFUSED, BOUND_FOREIGN, BOUND_KINDS };

struct bound_note {
  bool log = false;
  bound_kind kind = BOUND_SHARE;
  std::string origin;
  size_t limit = 0;
};

std::mutex g_mu;
ordered_table<mdns_dn> g_dns;
ordered_table<mdns_target> g_targets;
ordered_table<mdns_ptr> g_ptrs;
row_set g_rows;
std::unordered_map<std::string, origin_rows> g_origins;
size_t g_max_rows = MDNS_MAX_ROWS_DEFAULT;
uint64_t g_seq = 0;
// Each kind of pressure has been said in the log in this episode, and rows
// it dropped or refused since the last clean pass; an episode ends at a
// clean pass that found none since the pass before.
bool g_bound_said[BOUND_KINDS] = {};
uint64_t g_dropped = 0;

size_t host_share() {
  const size_t s = g_max_rows / MDNS_HOST_SHARE_DIV;
  return s > 0 ? s : 1;
}

// Rows an origin keeps when the stores are full and another origin needs
// room (its own share may still take them).
size_t origin_floor() { return g_max_rows / MDNS_ORIGIN_FLOOR_DIV; }

void row_attach(row *r, row_kind kind, void *owner, const std::string &origin, int64_t expiry,
                bool known) {
  r->kind = kind;
  r->owner = owner;
  r->expiry = expiry;
  r->seq = ++g_seq;
  origin_rows &o = g_origins[origin];
  if (o.key.empty() && !origin.empty()) o.key = origin;
  o.known = known;
  if (known && o.age == 0) o.age = lan_known_age(origin);
  r->org = &o;
  g_rows.insert(r);
  o.rows.insert(r);
}

void row_detach(row *r) {
  if (r->org == nullptr) return;
  g_rows.erase(r);
  r->org->rows.erase(r);
  if (r->org->rows.empty()) g_origins.erase(g_origins.find(r->org->key));
  r->org = nullptr;
}

// A refreshed row: its new expiry, and it counts as the newer among equals.
void row_move(row *r, int64_t expiry) {
  if (r->org == nullptr) return;
  g_rows.erase(r);
  r->org->rows.erase(r);
  r->expiry = expiry;
  r->seq = ++g_seq;
  g_rows.insert(r);
  r->org->rows.insert(r);
}

int64_t host_expiry(const mdns_target &t) {
  int64_t e = std::numeric_limits<int64_t>::min();
  if (t.flags & TARGET_V4) e = std::max(e, expiry_of(t.v4_ttl, t.v4_heard));
  if (t.flags & TARGET_V6) e = std::max(e, expiry_of(t.v6_ttl, t.v6_heard));
  return e;
}

void dn_remove(mdns_dn *dn) {
  for (srv_entry &s : dn->srvs) row_detach(&s);
  row_detach(&dn->txt_row);
  g_dns.erase(dn);
}

void srv_remove(mdns_dn *dn, srv_entry *s) {
  row_detach(s);
  auto it = dn->srv_index.find(srv_key{s->target, s->port});
  if (it == dn->srv_index.end()) return;
  auto pos = it->second;
  dn->srv_index.erase(it);
  dn->srvs.erase(pos);
}

void target_remove(mdns_target *t) {
  row_detach(t);
  g_targets.erase(t);
}

void ptr_remove(mdns_ptr *p) {
  for (ptr_target &e : p->instances) row_detach(&e);
  g_ptrs.erase(p);
}

void ptr_target_remove(mdns_ptr *p, ptr_target *e) {
  row_detach(e);
  auto it = p->index.find(e->key);
  if (it == p->index.end()) return;
  auto pos = it->second;
  p->index.erase(it);
  auto range = p->by_name.equal_range(e->name);
  for (auto n = range.first; n != range.second; ++n)
    if (n->second == pos) {
      p->by_name.erase(n);
      break;
    }
  p->instances.erase(pos);
}

// Drops one row and the element it leaves empty.
void drop_row(row *r) {
  switch (r->kind) {
    case ROW_SRV: {
      auto *dn = static_cast<mdns_dn *>(r->owner);
      srv_remove(dn, static_cast<srv_entry *>(r));
      if (dn->srvs.empty() && !dn->txt) dn_remove(dn);
      break;
    }
    case ROW_TXT: {
      auto *dn = static_cast<mdns_dn *>(r->owner);
      row_detach(r);
      dn->txt.reset();
      if (dn->srvs.empty()) dn_remove(dn);
      break;
    }
    case ROW_HOST:
      target_remove(static_cast<mdns_target *>(r));
      break;
    case ROW_PTR: {
      auto *p = static_cast<mdns_ptr *>(r->owner);
      ptr_target_remove(p, static_cast<ptr_target *>(r));
      if (p->instances.empty()) ptr_remove(p);
      break;
    }
  }
}

void note_drop(bound_note *note, bound_kind kind, const std::string &origin, size_t limit) {
  ++g_dropped;
  if (g_bound_said[kind]) return;
  g_bound_said[kind] = true;
  *note = bound_note{true, kind, origin, limit};
}

// Whether a row is the origin's (by key: an origin's entry goes with its
// last row).
bool row_of(const row &r, const std::string &origin) {
  return r.org != nullptr && r.org->key == origin;
}

// The host record a SRV entry of origin names: the origin's own copy of the
// host, or, for a device counted from another address ("MAC as address"),
// the device's own copy.
mdns_target *host_of(const std::string &target, const std::string &origin) {
  mdns_target *t = g_targets.find(target, origin);
  if (t != nullptr) return t;
  const std::string device = lan_trust_device(origin);
  return device.empty() || device == origin ? nullptr : g_targets.find(target, device);
}

const std::string &origin_key(const row &r) {
  static const std::string none;
  return r.org != nullptr ? r.org->key : none;
}

// Whether a SRV entry of origin, other than in skip, names the host.
bool host_in_use(const std::string &host, const std::string &origin, const mdns_dn *skip) {
  for (const mdns_dn &dn : g_dns.items) {
    if (&dn == skip) continue;
    for (const srv_entry &s : dn.srvs)
      if (s.target == host && row_of(s, origin)) return true;
  }
  return false;
}

// Drops what origin holds of one service together: the instance's SRV
// entries and TXT object, the PTR targets naming it, the hosts its SRV
// entries name that no other of the origin's services names, and the
// origin's enumeration entry of the service type once it names no
// instance of that type any more. Rows of other origins stay.
void drop_service(mdns_dn *dn, const std::string &origin) {
  const std::string name = dn->name;
  std::string type;  // the service type's name: what follows the instance
  const size_t inst_end = static_cast<size_t>(dn->instance.start) + dn->instance.len;
  if (dn->instance.len != 0 && inst_end < name.size()) type = name.substr(inst_end + 1);
  std::vector<std::string> hosts;
  for (auto it = dn->srvs.begin(); it != dn->srvs.end();) {
    srv_entry &e = *it++;
    if (!row_of(e, origin)) continue;
    hosts.push_back(e.target);
    srv_remove(dn, &e);
  }
  if (dn->txt && row_of(dn->txt_row, origin)) {
    row_detach(&dn->txt_row);
    dn->txt.reset();
  }
  if (dn->srvs.empty() && !dn->txt) dn_remove(dn);
  for (auto it = g_ptrs.items.begin(); it != g_ptrs.items.end();) {
    mdns_ptr &p = *it++;
    auto hit = p.index.find(key_of(name, origin));
    if (hit == p.index.end() || !row_of(*hit->second, origin)) continue;
    ptr_target_remove(&p, &*hit->second);
    if (p.instances.empty()) ptr_remove(&p);
  }
  for (const std::string &h : hosts) {
    mdns_target *t = g_targets.find(h, origin);
    if (t != nullptr && row_of(*t, origin) && !host_in_use(h, origin, nullptr)) target_remove(t);
  }
  if (!type.empty()) {
    const mdns_ptr *set = g_ptrs.find(type, "");
    bool named = false;
    if (set != nullptr)
      for (const ptr_target &e : set->instances) named = named || row_of(e, origin);
    mdns_ptr *en = named ? nullptr : g_ptrs.find(DNS_SD_SERVICES_NAME, "");
    if (en != nullptr) {
      auto hit = en->index.find(key_of(type, origin));
      if (hit != en->index.end() && row_of(*hit->second, origin)) {
        ptr_target_remove(en, &*hit->second);
        if (en->instances.empty()) ptr_remove(en);
      }
    }
  }
}

// Drops the unit of a row: the service it belongs to, whole (a host named
// by a service of its origin counts as that service's); a row of no
// service alone. Drops the row itself or, for a host still named by other
// services of its origin, at least one other row.
void drop_unit(row *r) {
  const std::string origin = r->org != nullptr ? r->org->key : std::string();
  switch (r->kind) {
    case ROW_SRV:
    case ROW_TXT:
      drop_service(static_cast<mdns_dn *>(r->owner), origin);
      return;
    case ROW_PTR: {
      mdns_dn *dn = g_dns.find(static_cast<ptr_target *>(r)->name, origin);
      if (dn != nullptr && static_cast<mdns_ptr *>(r->owner)->name != DNS_SD_SERVICES_NAME) {
        drop_service(dn, origin);  // r among the rest
        return;
      }
      break;
    }
    case ROW_HOST: {
      const auto *t = static_cast<mdns_target *>(r);
      for (mdns_dn &dn : g_dns.items)
        for (const srv_entry &s : dn.srvs)
          if (s.target == t->name && row_of(s, origin)) {
            drop_service(&dn, origin);
            return;
          }
      break;
    }
  }
  drop_row(r);
}

// The row whose unit gives way when the stores are full, for a new row of
// origin. First the soonest-expiring row of the origin holding the most
// rows above the floor (unknown origins before those the router knows;
// among equals, the one whose soonest row expires first), so that no few
// origins can keep the others out; an origin holding no more than the
// floor keeps its rows, so that its first rows are not taken by many
// newcomers each holding a few. A newcomer the router knows (known) then
// takes the soonest-expiring row of the unknown origin holding fewest rows:
// many identities each holding little are how a flood looks, and a known
// client comes ahead of them; but only while the known origins hold less
// than half the bound, since a neighbour entry is had by talking to the
// router, and many MACs doing so must not take every unknown device's
// place. Past that, or with no unknown origin left, a newcomer the router
// knows takes the soonest-expiring row of the known origin of the newest
// lease, when that lease is newer than its own: devices leased after it,
// however many, never keep it out. None otherwise.
row *store_victim(const std::string &origin, bool known) {
  const origin_rows *most = nullptr;
  size_t known_rows = 0;
  for (const auto &o : g_origins) {
    const origin_rows &c = o.second;
    if (c.known) known_rows += c.rows.size();
    if (c.rows.size() <= origin_floor()) continue;
    if (most == nullptr || (most->known && !c.known) ||
        (most->known == c.known &&
         (c.rows.size() > most->rows.size() ||
          (c.rows.size() == most->rows.size() &&
           row_order()(*c.rows.begin(), *most->rows.begin())))))
      most = &c;
  }
  if (most != nullptr) return *most->rows.begin();
  if (!known) return nullptr;
  if (known_rows < g_max_rows / 2) {
    const origin_rows *fewest = nullptr;
    for (const auto &o : g_origins) {
      const origin_rows &c = o.second;
      if (c.known || c.key == origin || c.rows.empty()) continue;
      if (fewest == nullptr || c.rows.size() < fewest->rows.size() ||
          (c.rows.size() == fewest->rows.size() &&
           row_order()(*c.rows.begin(), *fewest->rows.begin())))
        fewest = &c;
    }
    if (fewest != nullptr) return *fewest->rows.begin();
  }
  const uint64_t age = lan_known_age(origin);
  if (age == 0) return nullptr;
  const origin_rows *newest = nullptr;
  for (const auto &o : g_origins) {
    const origin_rows &c = o.second;
    if (!c.known || c.key == origin || c.rows.empty() || c.age <= age) continue;
    if (newest == nullptr || c.age > newest->age) newest = &c;
  }
  return newest == nullptr ? nullptr : *newest->rows.begin();
}

// Room for one more row of origin, expiring at expiry. An origin at its
// share loses its own soonest-expiring row's unit, or the new row is
// refused when it expires sooner than the row that would give way. Then,
// while the stores are full, the unit of the row chosen by store_victim
// gives way; when there is none, the new row is refused. Elements looked up
// before may be gone afterwards.
bool make_room(const std::string &origin, int64_t expiry, bound_note *note, bool known) {
  for (;;) {
    auto o = g_origins.find(origin);
    if (o == g_origins.end() || o->second.rows.size() < host_share()) break;
    row *victim = *o->second.rows.begin();
    note_drop(note, BOUND_SHARE, origin, host_share());
    if (expiry < victim->expiry) return false;
    drop_unit(victim);
  }
  while (g_rows.size() >= g_max_rows) {
    row *victim = store_victim(origin, known);
    if (victim == nullptr) {
      note_drop(note, BOUND_REFUSED, origin, origin_floor());
      return false;
    }
    note_drop(note, BOUND_FULL, origin, g_max_rows);
    drop_unit(victim);
  }
  return true;
}

// Said outside the store mutex.
void say_bound(const bound_note &n) {
  if (!n.log) return;
  const char *from = n.origin.empty() ? "this host" : n.origin.c_str();
  if (n.kind == BOUND_SHARE)
    vlog_warn("mDNS rows from %s reached its share of %zu: its soonest-expiring rows give way\n",
              from, n.limit);
  else if (n.kind == BOUND_FULL)
    vlog_warn("mDNS stores reached their %zu rows: the soonest-expiring rows of the origin "
              "holding most give way\n",
              n.limit);
  else if (n.kind == BOUND_REFUSED)
    vlog_warn("mDNS stores full and no origin holds more than %zu rows: new rows from %s are "
              "refused\n",
              n.limit, from);
  else
    vlog_warn("mDNS refreshes and goodbyes from %s of records another device sent are "
              "refused\n",
              from);
}

int32_t now_s() { return static_cast<int32_t>(clock_wall_s()); }

bool expired(int32_t ttl, int64_t heard, int64_t now) {
  if (ttl == 0) return true;  // a goodbye
  return expiry_of(ttl, heard) < now;
}

bool format_v4(const uint8_t *a, char *buf, size_t size) {
  return inet_ntop(AF_INET, a, buf, static_cast<socklen_t>(size)) != nullptr;
}

bool format_v6(const uint8_t *a, char *buf, size_t size) {
  return inet_ntop(AF_INET6, a, buf, static_cast<socklen_t>(size)) != nullptr;
}

size_t txt_text(const cJSON *m) {
  const size_t k = m->string ? strlen(m->string) : 0;
  return k + (cJSON_IsString(m) && m->valuestring ? strlen(m->valuestring) : 0);
}

// Copies the members of src with a non-empty key into dst; a key present
// already (compared without regard to case) is replaced. dst never grows
// past DNS_TXT_STRINGS_MAX members or MDNS_TXT_TEXT_MAX characters: a member
// that would take it there is left out.
void txt_merge(cJSON *dst, const cJSON *src) {
  int members = 0;
  size_t text = 0;
  const cJSON *m = nullptr;
  cJSON_ArrayForEach(m, dst) {
    members++;
    text += txt_text(m);
  }
  cJSON_ArrayForEach(m, src) {
    if (m->string == nullptr || *m->string == '\0') continue;
    const cJSON *old = cJSON_GetObjectItem(dst, m->string);
    const size_t left = old ? text - txt_text(old) : text;
    if (left + txt_text(m) > MDNS_TXT_TEXT_MAX) continue;
    if (old == nullptr && members >= DNS_TXT_STRINGS_MAX) continue;
    cJSON *copy = cJSON_Duplicate(m, 1);
    if (copy == nullptr) continue;
    if (old != nullptr) {
      if (!cJSON_ReplaceItemInObject(dst, m->string, copy)) {
        cJSON_Delete(copy);
        continue;
      }
    } else {
      cJSON_AddItemToObject(dst, m->string, copy);
      members++;
    }
    text = left + txt_text(m);
  }
}

// A copy of a TXT object as far as it fits the limits of txt_merge
// (repeated keys stay repeated).
cJSON *txt_copy(const cJSON *src) {
  cJSON *dst = cJSON_CreateObject();
  if (dst == nullptr) return nullptr;
  int members = 0;
  size_t text = 0;
  const cJSON *m = nullptr;
  cJSON_ArrayForEach(m, src) {
    if (members >= DNS_TXT_STRINGS_MAX || text + txt_text(m) > MDNS_TXT_TEXT_MAX) break;
    cJSON *copy = cJSON_Duplicate(m, 1);
    if (copy == nullptr || m->string == nullptr) {
      cJSON_Delete(copy);
      continue;
    }
    cJSON_AddItemToObject(dst, m->string, copy);
    members++;
    text += txt_text(m);
  }
  return dst;
}

void add_part(cJSON *obj, const char *key, const std::string &name, const mdns_part &p) {
  if (p.len != 0) cJSON_AddStringToObject(obj, key, part_of(name, p).c_str());
}

// The host records the views do not show under their names
// (lan_trust_name_word): a copy of a name the router leased another device
// under, held by a sender its lease gave another name, or by one that holds
// such copies of several names. Their records stay their holders' own: the
// services of their addresses without the name. Under the mutex.
using unnamed_set = std::unordered_set<const mdns_target *>;
unnamed_set unnamed_hosts() {
  unnamed_set out;
  std::unordered_map<std::string_view, std::vector<const mdns_target *>> others;
  for (const mdns_target &t : g_targets.items) {
    const bool v4 = (t.flags & TARGET_V4) != 0;
    const lan_name_word w = lan_trust_name_word(
        origin_key(t), t.name, v4 ? AF_INET : AF_INET6,
        v4 ? t.v4 : (t.flags & TARGET_V6) ? t.v6 : nullptr);
    if (w == LAN_NAME_CONTRADICTED) out.insert(&t);
    if (w == LAN_NAME_OTHERS) others[origin_key(t)].push_back(&t);
  }
  for (const auto &o : others) {
    std::set<std::string> labels;
    for (const mdns_target *t : o.second) labels.insert(lan_known_host_label(t->name));
    if (labels.size() > 1) out.insert(o.second.begin(), o.second.end());
  }
  return out;
}

// Whether the SRV entry names a host record of its origin that the views
// do not show under its name.
bool names_unnamed(const srv_entry &s, const unnamed_set &unnamed) {
  return !unnamed.empty() && unnamed.count(host_of(s.target, origin_key(s))) != 0;
}

// One service of an address: what the SRV entry of the instance tells (its
// target left empty when the views do not show that name, unnamed).
cJSON *service_json(const mdns_dn &dn, const srv_entry &s, bool unnamed = false) {
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  cJSON_AddStringToObject(o, "instance", part_of(dn.name, dn.instance).c_str());
  cJSON_AddStringToObject(o, "service", part_of(dn.name, dn.service).c_str());
  cJSON_AddNumberToObject(o, "ttl", s.ttl);
  cJSON_AddNumberToObject(o, "port", s.port);
  cJSON_AddNumberToObject(o, "priority", s.priority);
  cJSON_AddNumberToObject(o, "weight", s.weight);
  cJSON_AddStringToObject(o, "target", unnamed ? "" : s.target.c_str());
  if (dn.txt) {
    cJSON *copy = cJSON_Duplicate(dn.txt.get(), 1);
    if (copy != nullptr) cJSON_AddItemToObject(o, "txt_record", copy);
  }
  return o;
}

// Under the mutex: the services array of an address (family 2 or 10).
cJSON *services_of(int family, const uint8_t *addr) {
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  std::unordered_set<const mdns_target *> hosts;
  for (const mdns_target &t : g_targets.items) {
    if (family == AF_INET && (t.flags & TARGET_V4) && memcmp(t.v4, addr, 4) == 0)
      hosts.insert(&t);
    if (family == AF_INET6 && (t.flags & TARGET_V6) && memcmp(t.v6, addr, 16) == 0)
      hosts.insert(&t);
  }
  if (hosts.empty()) return arr;
  const unnamed_set unnamed = unnamed_hosts();
  for (const mdns_dn &dn : g_dns.items)
    for (const srv_entry &s : dn.srvs)
      if (hosts.count(host_of(s.target, origin_key(s))) != 0) {
        cJSON *o = service_json(dn, s, names_unnamed(s, unnamed));
        if (o != nullptr) cJSON_AddItemToArray(arr, o);
      }
  return arr;
}

cJSON *srv_json(const srv_entry &s) {
  cJSON *e = cJSON_CreateObject();
  if (e == nullptr) return nullptr;
  cJSON_AddStringToObject(e, "target", s.target.c_str());
  cJSON_AddNumberToObject(e, "port", s.port);
  cJSON_AddNumberToObject(e, "weight", s.weight);
  cJSON_AddNumberToObject(e, "priority", s.priority);
  cJSON_AddNumberToObject(e, "ttl", s.ttl);
  cJSON_AddNumberToObject(e, "last_received", s.last_received);
  return e;
}

// The dump form of an instance copy; null when every SRV entry it holds
// names a host the views do not show under its name (unnamed): such a copy
// is about that name.
cJSON *dn_json(const mdns_dn &dn, const unnamed_set &unnamed) {
  size_t shown = 0;
  for (const srv_entry &s : dn.srvs)
    if (!names_unnamed(s, unnamed)) shown++;
  if (!dn.srvs.empty() && shown == 0) return nullptr;
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  cJSON_AddStringToObject(o, "domain", dn.name.c_str());
  add_part(o, "instance", dn.name, dn.instance);
  add_part(o, "service", dn.name, dn.service);
  if (dn.txt) {
    cJSON *copy = cJSON_Duplicate(dn.txt.get(), 1);
    if (copy != nullptr) cJSON_AddItemToObject(o, "txt_record", copy);
  }
  if (!dn.srvs.empty()) {
    cJSON *srvs = cJSON_CreateArray();
    if (srvs != nullptr) {
      for (const srv_entry &s : dn.srvs) {
        if (names_unnamed(s, unnamed)) continue;
        cJSON *e = srv_json(s);
        if (e != nullptr) cJSON_AddItemToArray(srvs, e);
      }
      cJSON_AddItemToObject(o, "srv_records", srvs);
    }
  }
  return o;
}

// Null too when a valid address cannot be written.
cJSON *target_json(const mdns_target &t) {
  char a4[INET_ADDRSTRLEN], a6[INET6_ADDRSTRLEN];
  if ((t.flags & TARGET_V4) && !format_v4(t.v4, a4, sizeof a4)) return nullptr;
  if ((t.flags & TARGET_V6) && !format_v6(t.v6, a6, sizeof a6)) return nullptr;
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  cJSON_AddStringToObject(o, "name", t.name.c_str());
  if (t.flags & TARGET_V4) {
    cJSON_AddStringToObject(o, "ip", a4);
    cJSON_AddNumberToObject(o, "v4_ttl", t.v4_ttl);
    cJSON_AddNumberToObject(o, "v4_last_received", t.v4_last_received);
  }
  if (t.flags & TARGET_V6) {
    cJSON_AddStringToObject(o, "ip6", a6);
    cJSON_AddNumberToObject(o, "v6_ttl", t.v6_ttl);
    cJSON_AddNumberToObject(o, "v6_last_received", t.v6_last_received);
  }
  return o;
}

cJSON *ptr_json(const mdns_ptr &p) {
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  cJSON_AddStringToObject(o, "name", p.name.c_str());
  if (!p.instances.empty()) {
    cJSON *arr = cJSON_CreateArray();
    for (const ptr_target &t : p.instances) {
      cJSON *e = arr ? cJSON_CreateObject() : nullptr;
      if (e == nullptr) continue;
      cJSON_AddStringToObject(e, "name", t.name.c_str());
      add_part(e, "instance", t.name, t.instance);
      add_part(e, "service", t.name, t.service);
      cJSON_AddNumberToObject(e, "ttl", t.ttl);
      cJSON_AddNumberToObject(e, "last_received", t.last_received);
      cJSON_AddItemToArray(arr, e);
    }
    if (arr != nullptr) cJSON_AddItemToObject(o, "instances", arr);
  }
  return o;
}

// One dump array, built under the mutex; the host records the views do not
// show under their names (unnamed_hosts) are left out of it.
template <class T>
cJSON *dump_array(const ordered_table<T> &table,
                  cJSON *(*fn)(const T &, const unnamed_set &unnamed)) {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  const unnamed_set unnamed = unnamed_hosts();
  for (const T &item : table.items) {
    cJSON *o = fn(item, unnamed);
    if (o != nullptr) cJSON_AddItemToArray(arr, o);
  }
  return arr;
}

cJSON *target_shown_json(const mdns_target &t, const unnamed_set &unnamed) {
  return unnamed.count(&t) != 0 ? nullptr : target_json(t);
}

cJSON *ptr_dump_json(const mdns_ptr &p, const unnamed_set &) { return ptr_json(p); }

void dn_clear() {
  while (!g_dns.items.empty()) dn_remove(&g_dns.items.front());
}
void target_clear() {
  while (!g_targets.items.empty()) target_remove(&g_targets.items.front());
}
void ptr_clear() {
  while (!g_ptrs.items.empty()) ptr_remove(&g_ptrs.items.front());
}

// One add under the store mutex, given the time of the call and the origin
// ("" for none); the bound's log line, when one is due, is said once the
// mutex is released.
template <class Fn>
int store_add(const char *origin, Fn &&fn) {
  const std::string from = origin ? origin : "";
  bound_note note;
  int rc;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    rc = fn(stamp{now_s(), clock_mono_s()}, from, &note);
  }
  say_bound(note);
  return rc;
}

// A refreshed SRV entry or PTR target: TTL and time only. 0.
template <class E>
int entry_refresh(E *e, int32_t ttl, const stamp &now) {
  e->ttl = ttl;
  e->last_received = now.wall;
  e->heard = now.mono;
  row_move(e, expiry_of(ttl, now.mono));
  return 0;
}

// A record is refreshed, changed or said goodbye to only in the sender's
// own copy: any host can name another's records, and a goodbye or a TTL of
// 1 would otherwise remove them. A goodbye or TTL 1 of a record only others
// hold (others) is refused (-1), and said in the log once per episode;
// otherwise 0.
int foreign(bool others, int32_t ttl, const std::string &from, bound_note *note) {
  if (!others || (ttl != 0 && ttl != 1)) return 0;
  note_drop(note, BOUND_FOREIGN, from, 0);
  return -1;
}

// Whether an announcement of a sender may take other origins' copies
// (lan_trust_takes_over asks for a leased sender and a TTL above 1): the
// copies are looked at only then, or for a goodbye or TTL 1 (whether any
// other origin holds the record), so that the many copies of one name
// cost nothing to the announcements of the senders the router does not
// know.
bool claims(bool known, int32_t ttl) { return known && ttl != 0 && ttl != 1; }

template <class T>
std::vector<T *> looked_at(ordered_table<T> &table, const std::string &name, bool known,
                           int32_t ttl) {
  if (!claims(known, ttl) && ttl != 0 && ttl != 1) return {};
  return table.copies(name);
}

// Whether another origin's copy r of a record gives way to the sender's
// (lan_trust_takes_over): names(lease name) tells whether the record's host
// is that name.
template <class Host>
bool takes_over(const row &r, const std::string &from, int32_t ttl, bool known, Host &&host) {
  if (!known || r.org == nullptr) return false;
  return lan_trust_takes_over(r.org->key, r.org->known, from, known, ttl, host);
}

// Whether the instance has an SRV record held by origin whose target is the
// host name (a lease's, lan_known_host_is).
bool holds_srv_to(const mdns_dn *dn, const std::string &origin, const std::string &name) {
  if (dn == nullptr) return false;
  for (const srv_entry &e : dn->srvs)
    if (row_of(e, origin) && lan_known_host_is(name, e.target)) return true;
  return false;
}

// The origin's copy of the instance of the name, made with the parts of
// the name when absent.
mdns_dn *dn_get(const std::string &name, const std::string &origin, const mdns_part &instance,
                const mdns_part &service) {
  mdns_dn *dn = g_dns.find(name, origin);
  if (dn != nullptr) return dn;
  dn = g_dns.insert(name, origin);
  dn->instance = instance;
  dn->service = service;
  return dn;
}

}  // namespace

int _mdns_split_name(const char *name, mdns_part *instance, mdns_part *service) {
  if (instance) *instance = mdns_part{};
  if (service) *service = mdns_part{};
  if (name == nullptr || *name == '\0') return -1;
  char buf[DNS_NAME_SIZE];
  snprintf(buf, sizeof buf, "%s", name);
  size_t len = strlen(buf);
  if (len > 0 && buf[len - 1] == '.') buf[--len] = '\0';
  const char *first_dot = strchr(buf, '.');
  if (first_dot == nullptr || buf[0] == '.' || first_dot[1] == '\0') return -1;

  mdns_part inst{}, svc{};
  bool in_service = false;
  size_t pos = 0;
  bool first = true;
  while (pos <= len) {
    const char *dot = strchr(buf + pos, '.');
    const size_t stop = dot ? static_cast<size_t>(dot - buf) : len;
    const size_t l = stop - pos;
    const bool last = dot == nullptr;
    if (l == 0) return -1;
    const bool underscore = buf[pos] == '_';
    if (first) {
      if (underscore) {
        in_service = true;
        svc = {static_cast<uint16_t>(pos), static_cast<uint16_t>(l)};
      } else {
        inst = {static_cast<uint16_t>(pos), static_cast<uint16_t>(l)};
      }
      first = false;
    } else if (underscore) {
      if (!in_service) {
        in_service = true;
        svc = {static_cast<uint16_t>(pos), static_cast<uint16_t>(l)};
      } else {
        svc.len = static_cast<uint16_t>(stop - svc.start);
      }
      if (last) break;
    } else {
      if (in_service || last) break;
      inst.len = static_cast<uint16_t>(stop - inst.start);
    }
    if (last) break;
    pos = stop + 1;
  }
  if (instance && inst.len != 0) *instance = inst;
  if (service && svc.len != 0) *service = svc;
  return 0;
}

void mdnsdp_set_max_rows(int rows) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_max_rows = rows > 0 ? static_cast<size_t>(rows) : MDNS_MAX_ROWS_DEFAULT;
  // Each drop may take an origin with it: look again from the start.
  for (bool over = true; over;) {
    over = false;
    for (auto &o : g_origins)
      if (o.second.rows.size() > host_share()) {
        drop_row(*o.second.rows.begin());
        over = true;
        break;
      }
  }
  while (g_rows.size() > g_max_rows) drop_row(*g_rows.begin());
}

int mdnsdp_max_rows() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_max_rows);
}

int mdnsdp_rows(const char *origin) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (origin == nullptr) return static_cast<int>(g_rows.size());
  auto o = g_origins.find(origin);
  return o == g_origins.end() ? 0 : static_cast<int>(o->second.rows.size());
}

int mdnsdp_target_add(const char *name, int family, const uint8_t *addr, int32_t ttl,
                      const char *origin, bool known, int proof) {
  if (name == nullptr || *name == '\0' || addr == nullptr) return -1;
  if (family != AF_INET && family != AF_INET6) return -1;
  const std::string n = cut_name(name);
  return store_add(origin, [&](const stamp &now, const std::string &from, bound_note *note) {
    mdns_target *t = g_targets.find(n, from);
    // A host record is no instance of the device's: a name proves no
    // address (a device of a fixed address may go by the name the router
    // leased another under, and keeps its own), so only the device's own
    // MAC counted from another address gives its copy way.
    const auto names = [](const std::string &) { return false; };
    if (claims(known, ttl))
      for (mdns_target *c : g_targets.copies(n))
        if (c != t && takes_over(*c, from, ttl, known, names)) target_remove(c);
    const uint8_t fam = family == AF_INET ? TARGET_V4 : TARGET_V6;
    const uint8_t proven = family == AF_INET ? TARGET_V4_PROVEN : TARGET_V6_PROVEN;
    const size_t len = family == AF_INET ? 4 : 16;
    const auto names_addr = [&](const mdns_target &c) {
      return (c.flags & fam) && memcmp(family == AF_INET ? c.v4 : c.v6, addr, len) == 0;
    };
    // A claim gives way to another origin's proof of the address; a proof
    // takes the address from every other origin's host records.
    if (proof == MDNS_ADDR_CLAIMED)
      for (const mdns_target &c : g_targets.items)
        if (!row_of(c, from) && names_addr(c) && (c.flags & proven)) return -1;
    if (proof == MDNS_ADDR_PROVEN && ttl != 0)
      for (auto it = g_targets.items.begin(); it != g_targets.items.end();) {
        mdns_target &c = *it++;
        if (row_of(c, from) || !names_addr(c)) continue;
        c.flags &= static_cast<uint8_t>(~(fam | proven));
        if ((c.flags & (TARGET_V4 | TARGET_V6)) == 0)
          target_remove(&c);
        else
          row_move(&c, host_expiry(c));
      }
    if (t == nullptr) {
      if (foreign(g_targets.held(n), ttl, from, note) != 0) return -1;
      if (!make_room(from, expiry_of(ttl, now.mono), note, known)) return -1;
      t = g_targets.insert(n, from);
      row_attach(t, ROW_HOST, t, from, 0, known);
    }
    if (proof == MDNS_ADDR_PROVEN)
      t->flags |= proven;
    else if (proof == MDNS_ADDR_CLAIMED)
      t->flags &= static_cast<uint8_t>(~proven);
    if (family == AF_INET) {
      t->flags |= TARGET_V4;
      t->v4_ttl = ttl;
      memcpy(t->v4, addr, 4);
      t->v4_last_received = now.wall;
      t->v4_heard = now.mono;
    } else {
      t->flags |= TARGET_V6;
      t->v6_ttl = ttl;
      memcpy(t->v6, addr, 16);
      t->v6_last_received = now.wall;
      t->v6_heard = now.mono;
    }
    row_move(t, host_expiry(*t));
    return 0;
  });
}

int mdnsdp_dn_srv_add(const char *name, const char *target, uint16_t port, uint16_t weight,
                      uint16_t priority, int32_t ttl, const char *origin, bool known) {
  if (name == nullptr || *name == '\0' || target == nullptr || *target == '\0') return -1;
  const std::string n = cut_name(name);
  mdns_part inst{}, svc{};
  if (_mdns_split_name(n.c_str(), &inst, &svc) != 0) return -1;
  const std::string t = cut_name(target);
  return store_add(origin, [&](const stamp &now, const std::string &from, bound_note *note) {
    mdns_dn *dn = g_dns.find(n, from);
    const auto names = [&](const std::string &h) { return lan_known_host_is(h, t); };
    bool others = false;
    for (mdns_dn *c : looked_at(g_dns, n, known, ttl)) {
      if (c == dn) continue;
      auto hit = c->srv_index.find(srv_key{t, port});
      if (hit == c->srv_index.end()) continue;
      if (takes_over(*hit->second, from, ttl, known, names)) {
        drop_row(&*hit->second);  // c may be gone
      } else {
        others = true;
        if (!claims(known, ttl)) break;
      }
    }
    if (dn != nullptr) {
      auto hit = dn->srv_index.find(srv_key{t, port});
      // A refresh: weight and priority keep their first values.
      if (hit != dn->srv_index.end()) return entry_refresh(&*hit->second, ttl, now);
    }
    if (foreign(others, ttl, from, note) != 0) return -1;
    if (!make_room(from, expiry_of(ttl, now.mono), note, known)) return -1;
    dn = dn_get(n, from, inst, svc);
    dn->srvs.emplace_back();
    auto pos = std::prev(dn->srvs.end());
    pos->target = t;
    pos->port = port;
    pos->ttl = ttl;
    pos->last_received = now.wall;
    pos->heard = now.mono;
    pos->weight = weight;
    pos->priority = priority;
    dn->srv_index.emplace(srv_key{pos->target, pos->port}, pos);
    row_attach(&*pos, ROW_SRV, dn, from, expiry_of(ttl, now.mono), known);
    return 0;
  });
}

int mdnsdp_dn_txt_add(const char *name, const cJSON *txt, int32_t ttl, const char *origin,
                      bool known) {
  if (name == nullptr || *name == '\0' || !cJSON_IsObject(txt)) return -1;
  const std::string n = cut_name(name);
  mdns_part inst{}, svc{};
  if (_mdns_split_name(n.c_str(), &inst, &svc) != 0) return -1;
  return store_add(origin, [&](const stamp &now, const std::string &from, bound_note *note) {
    const auto names = [&](const std::string &h) {
      return holds_srv_to(g_dns.find(n, from), from, h);
    };
    bool others = false;
    const std::string own = key_of(n, from);
    for (mdns_dn *c : looked_at(g_dns, n, known, ttl)) {
      if (!c->txt || c->key == own) continue;
      if (takes_over(c->txt_row, from, ttl, known, names)) {
        drop_row(&c->txt_row);  // c may be gone
      } else {
        others = true;
        if (!claims(known, ttl)) break;
      }
    }
    mdns_dn *dn = g_dns.find(n, from);
    if (dn != nullptr && dn->txt) {
      txt_merge(dn->txt.get(), txt);
      row_move(&dn->txt_row, expiry_of(ttl, now.mono));
      return 0;
    }
    if (foreign(others, ttl, from, note) != 0) return -1;
    JsonPtr copy(txt_copy(txt), cJSON_Delete);
    if (!copy || !make_room(from, expiry_of(ttl, now.mono), note, known)) return -1;
    dn = dn_get(n, from, inst, svc);
    dn->txt = std::move(copy);
    row_attach(&dn->txt_row, ROW_TXT, dn, from, expiry_of(ttl, now.mono), known);
    return 0;
  });
}

int mdnsdp_ptr_add(const char *owner, const char *target, int32_t ttl, const char *origin,
                   bool known) {
  if (owner == nullptr || *owner == '\0' || target == nullptr || *target == '\0') return -1;
  const std::string t = cut_name(target);
  mdns_part inst{}, svc{};
  if (_mdns_split_name(t.c_str(), &inst, &svc) != 0) return -1;
  if (inst.len == 0 && strcasecmp(owner, DNS_SD_SERVICES_NAME) != 0) return 0;
  const std::string o = cut_name(owner);
  return store_add(origin, [&](const stamp &now, const std::string &from, bound_note *note) {
    const std::string key = key_of(t, from);
    mdns_ptr *p = g_ptrs.find(o, "");
    bool others = false;
    if (p != nullptr) {
      const auto names = [&](const std::string &h) {
        return holds_srv_to(g_dns.find(t, from), from, h);
      };
      std::vector<ptr_target *> copies;
      if (claims(known, ttl) || ttl == 0 || ttl == 1) {
        auto range = p->by_name.equal_range(t);
        for (auto it = range.first; it != range.second; ++it) {
          if (it->second->key == key) continue;
          copies.push_back(&*it->second);
          if (!claims(known, ttl)) break;  // whether any other holds it
        }
      }
      for (ptr_target *c : copies) {
        if (!takes_over(*c, from, ttl, known, names)) {
          others = true;
          continue;
        }
        drop_row(c);  // p may be gone
        p = g_ptrs.find(o, "");
        if (p == nullptr) break;
      }
      auto hit = p != nullptr ? p->index.find(key) : decltype(p->index.end()){};
      if (p != nullptr && hit != p->index.end()) return entry_refresh(&*hit->second, ttl, now);
    }
    if (foreign(others, ttl, from, note) != 0) return -1;
    if (!make_room(from, expiry_of(ttl, now.mono), note, known)) return -1;
    p = g_ptrs.find(o, "");
    if (p == nullptr) p = g_ptrs.insert(o, "");
    p->instances.emplace_back();
    auto pos = std::prev(p->instances.end());
    pos->name = t;
    pos->key = key;
    pos->instance = inst;
    pos->service = svc;
    pos->ttl = ttl;
    pos->last_received = now.wall;
    pos->heard = now.mono;
    p->index.emplace(std::string_view(pos->key), pos);
    p->by_name.emplace(std::string_view(pos->name), pos);
    row_attach(&*pos, ROW_PTR, p, from, expiry_of(ttl, now.mono), known);
    return 0;
  });
}

int mdnsdp_dn_del(const char *name) {
  if (name == nullptr || *name == '\0') return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  const std::vector<mdns_dn *> copies = g_dns.copies(cut_name(name));
  for (mdns_dn *dn : copies) dn_remove(dn);
  return copies.empty() ? -1 : 0;
}

int mdnsdp_dn_srv_del(const char *name, const char *target, uint16_t port) {
  if (name == nullptr || *name == '\0' || target == nullptr || *target == '\0') return -1;
  const std::string t = cut_name(target);
  std::lock_guard<std::mutex> lock(g_mu);
  int rc = -1;
  for (mdns_dn *dn : g_dns.copies(cut_name(name))) {
    auto hit = dn->srv_index.find(srv_key{t, port});
    if (hit == dn->srv_index.end()) continue;
    drop_row(&*hit->second);
    rc = 0;
  }
  return rc;
}

int mdnsdp_target_del(const char *name) {
  if (name == nullptr || *name == '\0') return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  const std::vector<mdns_target *> copies = g_targets.copies(cut_name(name));
  for (mdns_target *t : copies) target_remove(t);
  return copies.empty() ? -1 : 0;
}

int mdnsdp_ptr_del(const char *name) {
  if (name == nullptr || *name == '\0') return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  mdns_ptr *p = g_ptrs.find(cut_name(name), "");
  if (p == nullptr) return -1;
  ptr_remove(p);
  return 0;
}

void mdnsdp_clean_at(int64_t now) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = g_dns.items.begin(); it != g_dns.items.end();) {
    mdns_dn &dn = *it++;
    for (auto s = dn.srvs.begin(); s != dn.srvs.end();) {
      srv_entry &e = *s++;
      if (expired(e.ttl, e.heard, now)) srv_remove(&dn, &e);
    }
    if (dn.srvs.empty()) dn_remove(&dn);
  }
  for (auto it = g_targets.items.begin(); it != g_targets.items.end();) {
    mdns_target &t = *it++;
    if ((t.flags & TARGET_V4) && expired(t.v4_ttl, t.v4_heard, now)) {
      t.flags &= static_cast<uint8_t>(~(TARGET_V4 | TARGET_V4_PROVEN));
      t.v4_ttl = t.v4_last_received = 0;
      t.v4_heard = 0;
      memset(t.v4, 0, sizeof t.v4);
    }
    if ((t.flags & TARGET_V6) && expired(t.v6_ttl, t.v6_heard, now)) {
      t.flags &= static_cast<uint8_t>(~(TARGET_V6 | TARGET_V6_PROVEN));
      t.v6_ttl = t.v6_last_received = 0;
      t.v6_heard = 0;
      memset(t.v6, 0, sizeof t.v6);
    }
    if ((t.flags & (TARGET_V4 | TARGET_V6)) == 0)
      target_remove(&t);
    else if (t.expiry != host_expiry(t))
      row_move(&t, host_expiry(t));
  }
  for (auto it = g_ptrs.items.begin(); it != g_ptrs.items.end();) {
    mdns_ptr &p = *it++;
    for (auto e = p.instances.begin(); e != p.instances.end();) {
      ptr_target &t = *e++;
      if (expired(t.ttl, t.heard, now)) ptr_target_remove(&p, &t);
    }
    if (p.instances.empty()) ptr_remove(&p);
  }
  // A pass that found nothing dropped since the one before lets the next
  // drop be said again.
  if (g_dropped == 0)
    for (bool &said : g_bound_said) said = false;
  g_dropped = 0;
}

void _mdns_clean_routine_fn(void *) { mdnsdp_clean_at(clock_mono_s()); }

cJSON *mdnsdp_services_json() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *obj = cJSON_CreateObject();
  if (obj == nullptr) return nullptr;
  // The array of each address text, and of each host name the arrays of
  // its addresses: every SRV entry then adds to the arrays of its target.
  std::unordered_map<std::string, cJSON *> arrays;
  std::unordered_map<std::string_view, std::array<cJSON *, 2>> of_host;
  for (const mdns_target &t : g_targets.items) {
    std::array<cJSON *, 2> mine{nullptr, nullptr};
    for (int f = 0; f < 2; f++) {
      char text[INET6_ADDRSTRLEN];
      const bool valid = f == 0 ? (t.flags & TARGET_V4) && format_v4(t.v4, text, sizeof text)
                                : (t.flags & TARGET_V6) && format_v6(t.v6, text, sizeof text);
      if (!valid) continue;
      auto ins = arrays.emplace(text, nullptr);
      if (ins.second) {
        cJSON *arr = cJSON_CreateArray();
        if (arr != nullptr) cJSON_AddItemToObject(obj, text, arr);
        ins.first->second = arr;
      }
      mine[f] = ins.first->second;
    }
    if (mine[0] != nullptr || mine[1] != nullptr) of_host.emplace(t.key, mine);
  }
  const unnamed_set unnamed = unnamed_hosts();
  for (const mdns_dn &dn : g_dns.items)
    for (const srv_entry &s : dn.srvs) {
      const mdns_target *t = host_of(s.target, origin_key(s));
      auto h = t != nullptr ? of_host.find(t->key) : of_host.end();
      if (h == of_host.end()) continue;
      for (cJSON *arr : h->second) {
        if (arr == nullptr) continue;
        cJSON *o = service_json(dn, s, unnamed.count(t) != 0);
        if (o != nullptr) cJSON_AddItemToArray(arr, o);
      }
    }
  return obj;
}

cJSON *mdnsdp_ip_services_json(int family, const uint8_t *addr) {
  if (addr == nullptr) return nullptr;
  char text[INET6_ADDRSTRLEN];
  if (family == AF_INET) {
    if (!format_v4(addr, text, sizeof text)) return nullptr;
  } else if (family == AF_INET6) {
    if (!format_v6(addr, text, sizeof text)) return nullptr;
  } else {
    return nullptr;
  }
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj) return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = services_of(family, addr);
  if (arr == nullptr) return nullptr;
  cJSON_AddItemToObject(obj.get(), text, arr);
  return obj.release();
}

cJSON *mdnsdp_ptr_get(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  const mdns_ptr *p = g_ptrs.find(cut_name(name), "");
  return p ? ptr_json(*p) : nullptr;
}

cJSON *mdnsdp_dn_get(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  const mdns_dn *dn = g_dns.first(cut_name(name));
  return dn ? dn_json(*dn, unnamed_set{}) : nullptr;
}

cJSON *mdnsdp_dn_srv_get(const char *name, const char *target, uint16_t port) {
  if (name == nullptr || *name == '\0' || target == nullptr || *target == '\0') return nullptr;
  const std::string t = cut_name(target);
  std::lock_guard<std::mutex> lock(g_mu);
  const std::string n = cut_name(name);
  if (!g_dns.held(n)) return nullptr;
  for (const mdns_dn &dn : g_dns.items) {
    if (dn.name != n) continue;
    auto hit = dn.srv_index.find(srv_key{t, port});
    if (hit != dn.srv_index.end()) return srv_json(*hit->second);
  }
  return nullptr;
}

cJSON *mdnsdp_target_get(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  const mdns_target *t = g_targets.first(cut_name(name));
  return t ? target_json(*t) : nullptr;
}

void mdnsdp_dump(FILE *file, int pretty) {
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj) return;
  cJSON *a = dump_array(g_dns, dn_json);
  if (a != nullptr) cJSON_AddItemToObject(obj.get(), "DNs", a);
  a = dump_array(g_targets, target_shown_json);
  if (a != nullptr) cJSON_AddItemToObject(obj.get(), "Targets", a);
  a = dump_array(g_ptrs, ptr_dump_json);
  if (a != nullptr) cJSON_AddItemToObject(obj.get(), "PTRs", a);
  char *text = pretty ? cJSON_Print(obj.get()) : cJSON_PrintUnformatted(obj.get());
  if (text == nullptr) return;  // never a part of the text as if it were whole
  fprintf(file ? file : stdout, "%s\n", text);
  cJSON_free(text);
}

void mdnsdp_dump_compact(FILE *file) { mdnsdp_dump(file, 0); }

void mdnsdp_dn_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  dn_clear();
}

void mdnsdp_target_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  target_clear();
}

void mdnsdp_ptr_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  ptr_clear();
}

void mdnsdp_store_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  dn_clear();
  target_clear();
  ptr_clear();
  for (bool &said : g_bound_said) said = false;
  g_dropped = 0;
}

void mdnsdp_counts(int *dns, int *targets, int *ptrs) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (dns) *dns = static_cast<int>(g_dns.items.size());
  if (targets) *targets = static_cast<int>(g_targets.items.size());
  if (ptrs) *ptrs = static_cast<int>(g_ptrs.items.size());
}
