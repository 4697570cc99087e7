// The client store and its intake.
#include "clients/clients.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <queue>
#include <set>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clients/host_nic_relation.h"
#include "data_provider/lan_known.h"
#include "helper/hn_rules.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vdaemon.h"
#include "vlog.h"

namespace {

clients_ctx &store() {
  static clients_ctx *c = new clients_ctx;  // never destroyed: usable until _exit
  return *c;
}

// The host generation at the end of the last duplicate search: while it
// holds, no two hosts match except through hosts the intake changed since.
bool g_dedup_valid = false;
uint32_t g_dedup_generation = 0;

// Whether the host searches use the host list's indexes (tests compare them
// with the walk over the list).
bool g_use_host_index = true;

int64_t now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// A MAC that can name a NIC: not zero, broadcast or multicast.
bool mac_is_real(const char *mac) { return mac_str_is_station(mac) != 0; }

// The record's MAC in the one stored form, upper case with colons, so that
// hosts match however the observation wrote it.
void canonical_mac(nic_record *r) {
  const char *mac = json_get_str(r->attrs, "mac");
  uint8_t b[MAC_LEN];
  char text[MAC_STR_SIZE];
  if (mac == nullptr || !mac_parse(mac, b) || !mac_format(b, text, sizeof text)) return;
  if (strcmp(mac, text) != 0) json_set_str(r->attrs, "mac", text);
}

int32_t mask(const nic_record *r, const char *key) {
  const int v = json_get_num(r->attrs, key);
  return (v == JSON_NUM_ABSENT || v < 0) ? 0 : v;
}

bool nic_has(const nic_record *r, const char *key) {
  return json_get_item(r->attrs, key) != nullptr;
}

void host_put_str(host_record *h, const char *key, const char *text, int flags) {
  attr_value v = attr_str(text);
  host_attr_set(h, key, &v, flags);
}

void copy_to_host(host_record *h, const nic_record *n, const char *key, int flags) {
  attr_value v{};
  if (nic_attr_get(n, key, &v) == 0) host_attr_set(h, key, &v, flags);
  attr_value_clear(&v);
}

template <typename Fn>
void each_string(const cJSON *arr, Fn fn) {
  if (!cJSON_IsArray(arr)) return;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, arr) {
    if (cJSON_IsString(el) && el->valuestring != nullptr) fn(el->valuestring);
  }
}

bool get_int64(const cJSON *obj, const char *key, int64_t *out) {
  const cJSON *item = json_get_item(obj, key);
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
  *out = static_cast<int64_t>(item->valuedouble);
  return true;
}

size_t uastr_len(const cJSON *attrs) {
  const char *s = json_get_str(json_get_item(attrs, "ua"), "uastr");
  return s ? strlen(s) : 0;
}

// Deletes every NIC that has one of the addresses (the NICs nics_find
// answers, found in one search); the number deleted.
int delete_nics_locked(const char *mac, const char *ip, const char *ip6) {
  if (mac == nullptr && ip == nullptr && ip6 == nullptr) return 0;
  std::vector<int> ids;
  try {
    ids = nics_find_all(mac, ip, ip6);
  } catch (const std::bad_alloc &) {
    // Fall back to one search per NIC.
    int deleted = 0;
    for (int id; (id = nics_find(mac, ip, ip6)) != -1; deleted++) {
      if (nics_delete(id) != 0) break;
      hnrel_delete_by_nic(id);
    }
    return deleted;
  }
  int deleted = 0;
  for (int id : ids) {
    if (nics_delete(id) != 0) continue;
    hnrel_delete_by_nic(id);
    deleted++;
  }
  return deleted;
}

struct dedup_entry {
  int id;
  int parent;
  host_record *host;  // valid while the entry is its own parent
};

int fill_entry(host_record *h, void *arg) {
  auto *v = static_cast<std::vector<dedup_entry> *>(arg);
  const int i = static_cast<int>(v->size());
  const host_match_keys *k = host_keys(h);
  const int id = k != nullptr ? k->id : json_get_num(h->attrs, "id");
  v->push_back({id, i, h});  // capacity reserved
  return 0;
}

// One pass of the duplicate search: a later host that matches an earlier one
// is merged into it, and the NICs of every merged host move under the first
// host of its chain. A pair of clean hosts is known not to match and is not
// scored; a host that takes another in becomes dirty. 1 when a host was
// merged (dirty_ids then holds the hosts to meet again), 0 when none was,
// -1 when the table cannot be built.
int dedup_pass_walk(std::set<int> *dirty_ids, bool all) {
  clients_ctx &c = store();
  const size_t count = static_cast<size_t>(hosts_count());
  std::vector<dedup_entry> e;
  std::vector<char> dirty;
  std::vector<int> dirty_idx;  // ascending
  try {
    e.reserve(count);
    dirty.reserve(count);
    dirty_idx.reserve(count);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  hosts_iterate(fill_entry, &e);
  const int n = static_cast<int>(e.size());
  for (int i = 0; i < n; i++) {
    const bool d = all || dirty_ids->count(e[i].id) != 0;
    dirty.push_back(d ? 1 : 0);
    if (d) dirty_idx.push_back(i);
  }
  bool merged = false;
  auto try_merge = [&](int j, host_record *hj, int k) {
    if (e[k].parent != k) return;
    host_record *hk = e[k].host;
    if (!host_match_score_kept(hk, hj, nullptr)) return;
    host_merge(hj, hk);
    e[k].parent = j;
    e[k].host = nullptr;
    if (hosts_delete_record(hk) == 0) c.hc--;
    merged = true;
    if (!dirty[j]) {
      dirty[j] = 1;
      dirty_idx.insert(std::lower_bound(dirty_idx.begin(), dirty_idx.end(), j), j);
    }
  };
  for (int j = n - 2; j >= 0; j--) {
    const size_t pos =
        std::upper_bound(dirty_idx.begin(), dirty_idx.end(), j) - dirty_idx.begin();
    if (!dirty[j] && pos == dirty_idx.size()) continue;
    host_record *hj = e[j].host;
    if (dirty[j]) {
      for (int k = j + 1; k < n; k++) try_merge(j, hj, k);
      continue;
    }
    // Only the dirty hosts after j can match it, until j takes one in: from
    // then on j meets every later host.
    for (size_t q = pos; q < dirty_idx.size(); q++) {
      const int k = dirty_idx[q];
      try_merge(j, hj, k);
      if (dirty[j]) {
        for (int k2 = k + 1; k2 < n; k2++) try_merge(j, hj, k2);
        break;
      }
    }
  }
  for (int k = 0; k < n; k++) {
    if (e[k].parent == k) continue;
    int r = e[k].parent;
    while (e[r].parent != r) r = e[r].parent;
    e[k].parent = r;
    // Every NIC of the merged host moves, however many it has.
    const std::vector<int> nics = hnrel_all_nics_of_host(e[k].id);
    hnrel_delete_by_host(e[k].id);
    for (int nic : nics) hnrel_add(e[r].id, nic);
  }
  // A host changed by a merge was met only with the hosts after it from the
  // moment it changed: it is met with every host again in the next pass.
  dirty_ids->clear();
  if (!merged) return 0;
  for (int i = 0; i < n; i++)
    if (e[i].parent == i && dirty[i]) dirty_ids->insert(e[i].id);
  return 1;
}

// The same pass over the hosts the host list's indexes name: a host is met
// only with the hosts that share a match key with it, which are the only
// ones that can match it, in the order and with the scores of the walk, so
// that the same hosts merge into the same ones. The hosts to visit are kept
// in a queue, latest in the list first, as the walk visits them: every dirty
// host, and every host before a dirty one that shares a key with it (it
// meets that one). -2 when the indexes cannot answer (nothing is changed:
// the caller walks); -1 when they fail once hosts were merged (the merged
// hosts' NICs are moved all the same).
int dedup_pass_indexed(std::set<int> *dirty_ids, bool all) {
  clients_ctx &c = store();
  std::unordered_set<host_record *> dirty;
  // (place, host) of the hosts to visit; a host may be queued more than once
  std::priority_queue<std::pair<uint64_t, host_record *>> queue;
  std::vector<host_record *> found;
  if (all) {
    std::vector<host_record *> every;
    hosts_iterate(
        [](host_record *h, void *arg) {
          static_cast<std::vector<host_record *> *>(arg)->push_back(h);
          return 0;
        },
        &every);
    for (host_record *h : every) {
      dirty.insert(h);
      queue.emplace(hosts_position(h), h);
    }
  } else {
    for (int id : *dirty_ids) {
      if (hosts_with_id(id, &found) != 0) return -2;
      for (host_record *h : found) {
        dirty.insert(h);
        queue.emplace(hosts_position(h), h);
      }
    }
  }
  // The hosts merged away, by their place: their id and the host that took
  // them in.
  struct merged_host {
    int id;
    uint64_t into;
  };
  std::map<uint64_t, merged_host> merged;
  std::unordered_map<uint64_t, int> id_at;  // of the hosts that took one in
  uint64_t last = UINT64_MAX;
  bool failed = false;
  while (!queue.empty() && !failed) {
    const uint64_t pj = queue.top().first;
    host_record *hj = queue.top().second;
    queue.pop();
    if (pj == last) continue;  // queued again
    last = pj;
    bool dj = dirty.count(hj) != 0;
    if (hosts_match_candidates(hj, &found) != 0) {
      if (merged.empty()) return -2;
      failed = true;
      break;
    }
    for (size_t q = 0; q < found.size(); q++) {
      host_record *hk = found[q];
      const uint64_t pk = hosts_position(hk);
      if (pk <= pj || (!dj && dirty.count(hk) == 0)) continue;
      if (!host_match_score_kept(hk, hj, nullptr)) continue;
      const host_match_keys *kk = host_keys(hk);
      const host_match_keys *kj = host_keys(hj);
      const int idk = kk != nullptr ? kk->id : json_get_num(hk->attrs, "id");
      const int idj = kj != nullptr ? kj->id : json_get_num(hj->attrs, "id");
      host_merge(hj, hk);
      merged[pk] = merged_host{idk, pj};
      id_at[pj] = idj;
      dirty.erase(hk);
      if (hosts_delete_record(hk) == 0) c.hc--;
      dirty.insert(hj);
      dj = true;
      // From now on j meets every later host that shares one of its new
      // keys, from the one after k.
      if (hosts_match_candidates(hj, &found) != 0) {
        failed = true;
        break;
      }
      size_t from = 0;
      while (from < found.size() && hosts_position(found[from]) <= pk) from++;
      q = from - 1;  // the loop steps to from
    }
    if (failed || !dj) continue;
    // The earlier hosts that share a key with j meet it.
    if (hosts_match_candidates(hj, &found) != 0) {
      if (merged.empty()) return -2;
      failed = true;
      continue;
    }
    for (host_record *h : found) {
      const uint64_t p = hosts_position(h);
      if (p < pj) queue.emplace(p, h);
    }
  }
  for (auto &[place, m] : merged) {
    uint64_t r = m.into;
    for (auto it = merged.find(r); it != merged.end(); it = merged.find(r)) r = it->second.into;
    m.into = r;
    // Every NIC of the merged host moves, however many it has.
    const std::vector<int> nics = hnrel_all_nics_of_host(m.id);
    hnrel_delete_by_host(m.id);
    for (int nic : nics) hnrel_add(id_at[r], nic);
  }
  dirty_ids->clear();
  if (failed) return -1;
  if (merged.empty()) return 0;
  for (host_record *h : dirty) {
    const host_match_keys *k = host_keys(h);
    dirty_ids->insert(k != nullptr ? k->id : json_get_num(h->attrs, "id"));
  }
  return 1;
}

int dedup_pass(std::set<int> *dirty_ids, bool all) {
  if (g_use_host_index) {
    const int r = dedup_pass_indexed(dirty_ids, all);
    if (r != -2) return r;
  }
  return dedup_pass_walk(dirty_ids, all);
}

// Merges matching hosts until no two hosts match. changed: the host the
// caller changed (0: none); every pair is checked when the host list was
// changed behind the store's back (load, update) or no search ran yet.
int dedup_hosts(int changed) {
  std::set<int> dirty;
  bool all = !g_dedup_valid || g_dedup_generation != hosts_generation();
  try {
    if (changed > 0) dirty.insert(changed);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  for (;;) {
    int r;
    try {
      r = dedup_pass(&dirty, all);
    } catch (const std::bad_alloc &) {
      r = -1;
    }
    if (r < 0) {
      g_dedup_valid = false;
      return -1;
    }
    all = false;
    if (r == 0 || dirty.empty()) break;
  }
  g_dedup_valid = true;
  g_dedup_generation = hosts_generation();
  return 0;
}

// --- Bounds -------------------------------------------------------------

// An episode of pressure: entries have had to give way, and have gone on
// doing so without a pause of CLI_PRESSURE_QUIET_S seconds. It is logged
// once, when it begins.
bool g_pressure = false;
int64_t g_last_evict = 0;  // monotonic seconds

int64_t mono_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void note_pressure(int given_way) {
  const dexa_config *cfg = config_get();
  if (given_way == 0) {
    // An addition found room: the episode is over.
    g_pressure = false;
    return;
  }
  const int64_t now = mono_s();
  if (!g_pressure || now - g_last_evict >= CLI_PRESSURE_QUIET_S) {
    vlog_warn("Client store full (%d NICs, %d hosts at most): the least recently seen give way\n",
              static_cast<int>(cfg->max_nics), static_cast<int>(cfg->max_hosts));
    g_pressure = true;
  }
  g_last_evict = now;
}

// Deletes the host and its NICs (keep_nic excepted, which then stays
// without a host); the number of NICs deleted.
int evict_host(clients_ctx &c, host_record *h, int keep_nic) {
  const int host_id = json_get_num(h->attrs, "id");
  int deleted = 0;
  if (host_id != JSON_NUM_ABSENT) {
    for (int nic : hnrel_all_nics_of_host(host_id)) {
      if (nic == keep_nic) continue;
      if (nics_delete(nic) == 0) {
        c.nc--;
        deleted++;
      }
    }
    hnrel_delete_by_host(host_id);
  }
  if (hosts_delete_record(h) == 0) c.hc--;
  return deleted;
}

// Whether the router leased the NIC's MAC (lan_known): such a device is
// what the router knows of its LAN, and a full store keeps it ahead of
// devices the router did not lease.
bool nic_leased(const nic_record *n, void * = nullptr) {
  uint8_t mac[6];
  const char *text = n != nullptr ? json_get_str(n->attrs, "mac") : nullptr;
  return mac_is_real(text) && mac_parse(text, mac) == 1 && lan_known_leased(mac);
}
bool nic_not_leased(const nic_record *n, void *) { return !nic_leased(n); }

// Whether one of the host's NICs is leased.
bool host_leased(const host_record *h, void * = nullptr) {
  const int host_id = json_get_num(h->attrs, "id");
  if (host_id == JSON_NUM_ABSENT) return false;
  for (int nic : hnrel_all_nics_of_host(host_id))
    if (nic_leased(nics_get(nic))) return true;
  return false;
}
bool host_not_leased(const host_record *h, void *) { return !host_leased(h); }

// Brings the store back within dexa:max_nics and dexa:max_hosts: the NICs
// and hosts seen least recently give way (a host with its NICs, a NIC with
// its place in the relation), never keep_nic nor keep_host, which the
// caller is placing. Devices the router did not lease give way first; a
// leased one gives way only to a leased newcomer (keep_nic's MAC leased).
// When nothing may give way to the newcomer, it is the one that goes
// (keep_nic, and keep_host when it holds nothing else): *refused is set.
// The number of entries that gave way.
int enforce_bounds(clients_ctx &c, int keep_nic, host_record *keep_host,
                   bool *refused = nullptr) {
  const dexa_config *cfg = config_get();
  const bool newcomer_leased = keep_nic < 0 || nic_leased(nics_get(keep_nic));
  int given_way = 0;
  bool refuse = false;
  while (hosts_count() > cfg->max_hosts) {
    host_record *h = hosts_least_recent_if(keep_host, host_not_leased, nullptr);
    if (h == nullptr && newcomer_leased) h = hosts_least_recent(keep_host);
    if (h == nullptr) {
      refuse = keep_host != nullptr;
      break;
    }
    given_way += 1 + evict_host(c, h, keep_nic);
  }
  while (!refuse && nics_count() > cfg->max_nics) {
    int id = nics_least_recent_if(keep_nic, nic_not_leased, nullptr);
    if (id < 0 && newcomer_leased) id = nics_least_recent(keep_nic);
    if (id < 0) {
      refuse = keep_nic >= 0;
      break;
    }
    if (nics_delete(id) != 0) break;
    c.nc--;
    hnrel_delete_by_nic(id);
    given_way++;
  }
  if (refuse) {
    // The newcomer goes: its NIC, and its host when it holds no other.
    const int host_id = keep_host != nullptr ? json_get_num(keep_host->attrs, "id") : 0;
    if (keep_nic >= 0 && nics_delete(keep_nic) == 0) c.nc--;
    if (keep_nic >= 0) hnrel_delete_by_nic(keep_nic);
    if (keep_host != nullptr && host_id != JSON_NUM_ABSENT &&
        hnrel_all_nics_of_host(host_id).empty()) {
      hnrel_delete_by_host(host_id);
      if (hosts_delete_record(keep_host) == 0) c.hc--;
    }
    given_way++;
  }
  if (refused != nullptr) *refused = refuse;
  note_pressure(given_way);
  return given_way;
}

// Marks the NIC and its host seen now.
void touch(int nic_id, host_record *host) {
  nics_touch(nic_id);
  hosts_touch(host);
}

}  // namespace

clients_ctx *clients_ctx_get() { return &store(); }

int clients_bound_locked() {
  clients_ctx &c = store();
  // The order of last sight of loaded records: by the NICs' last update,
  // each host seen when its latest NIC was; hosts without NICs stay first.
  std::vector<std::pair<int64_t, int>> seen;
  try {
    nics_iterate(
        [](nic_record *n, void *arg) {
          int64_t ut = 0;
          get_int64(n->attrs, "_ut", &ut);
          static_cast<std::vector<std::pair<int64_t, int>> *>(arg)->emplace_back(
              ut, json_get_num(n->attrs, "id"));
          return 0;
        },
        &seen);
    std::stable_sort(seen.begin(), seen.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
  } catch (const std::bad_alloc &) {
    seen.clear();  // list order stands for the order of sight
  }
  for (const auto &[ut, id] : seen) {
    int host_id = 0;
    touch(id, hnrel_host_of_nic(id, &host_id) == 0 ? hosts_get(host_id) : nullptr);
  }
  return enforce_bounds(c, -1, nullptr);
}

int clients_init() {
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  if (c.ct != 0) return -1;
  if (hosts_init() != 0 || nics_init() != 0 || hnrel_init() != 0) return -1;
  c.hc = c.nc = 0;
  c.ct = c.lt = now_s();
  g_dedup_valid = false;
  const dexa_config *cfg = config_get();
  if (routine_register(cfg->clis_modify_interval, cfg->nics_expired_time, _cli_expire_routine_fn,
                       nullptr, 0) != 0)
    vlog_warn("Can not register the client expiry routine\n");
  return 0;
}

void clients_deinit() {
  // A running expiry call ends before the store goes.
  routine_unregister(_cli_expire_routine_fn);
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  hnrel_release();
  nics_release();
  hosts_release();
  c.hc = c.nc = 0;
  c.ct = c.lt = 0;
  g_dedup_valid = false;
  g_pressure = false;
}

namespace {

// Takes what the search for a NIC's host reads of the NIC, once.
void prepare_search(cli_host_search *search) {
  if (!search->prepared) {
    const cJSON *a = search->nic->attrs;
    search->lease.clear();
    const char *dhn = json_get_str(a, "dhn");
    if (dhn != nullptr && dhn[0] != '\0' && !name_is_generic_device(dhn)) search->lease = dhn;
    search->mac_real = mac_is_real(json_get_str(a, "mac")) &&
                       mac_parse(json_get_str(a, "mac"), search->mac);
    search->name_sig = search->mac_sig = 0;
    if (!search->lease.empty()) search->name_sig = host_sig_name(search->lease.c_str());
    if (search->mac_real) search->mac_sig = host_sig_mac(search->mac);
    search->prepared = true;
  }
}

// Whether the host's device was leased under the NIC's lease name.
bool leased_alike(const host_match_keys *k, const cli_host_search *search) {
  return !search->lease.empty() && strcasecmp(k->dhn.c_str(), search->lease.c_str()) == 0;
}

// The first host in list order that _cli_find_host_cb takes for the NIC:
// 1 (search->host_id set) or 0. Only the hosts leased under the NIC's lease
// name or that had its real MAC can be taken; the host list's indexes name
// them. A lease name that several hosts hold joins the NIC to none of them
// (its MAC still may).
int find_host(cli_host_search *search) {
  if (search == nullptr || search->nic == nullptr) return 0;
  prepare_search(search);
  std::vector<host_record *> found;
  bool listed = false;
  if (g_use_host_index) {
    try {
      std::vector<std::string> names;
      if (!search->lease.empty()) names.push_back(search->lease);
      listed = hosts_nic_candidates(names, search->mac_real ? search->mac : nullptr, &found) == 0;
    } catch (const std::bad_alloc &) {
      listed = false;
    }
  }
  if (!listed) {
    found.clear();
    try {
      hosts_iterate(
          [](host_record *h, void *arg) {
            static_cast<std::vector<host_record *> *>(arg)->push_back(h);
            return 0;
          },
          &found);
    } catch (const std::bad_alloc &) {
      // Without a list of the hosts: the MAC alone places the NIC.
      search->lease.clear();
      search->name_sig = 0;
      return hosts_iterate(_cli_find_host_cb, search);
    }
  }
  if (!search->lease.empty()) {
    int leased = 0;
    for (host_record *h : found) {
      const host_match_keys *k = host_keys(h);
      if (k != nullptr && k->id != JSON_NUM_ABSENT && k->id > 0 && leased_alike(k, search))
        leased++;
    }
    if (leased > 1) {
      search->lease.clear();
      search->name_sig = 0;
    }
  }
  for (host_record *h : found)
    if (_cli_find_host_cb(h, search) == 1) return 1;
  return 0;
}

}  // namespace

int _cli_find_host_cb(host_record *host, void *arg) {
  auto *search = static_cast<cli_host_search *>(arg);
  if (host == nullptr || search == nullptr || search->nic == nullptr) return 0;
  prepare_search(search);
  const host_match_keys *k = host_keys(host);
  if (k == nullptr) return 0;
  if ((k->name_sig & search->name_sig) == 0 && (k->mac_sig & search->mac_sig) == 0) return 0;
  const int id = k->id;
  if (id == JSON_NUM_ABSENT || id <= 0) return 0;
  // Names: the router leased the NIC's device and the host's under one name
  // that is not a generic device name.
  if (leased_alike(k, search)) {
    search->host_id = id;
    return 1;
  }
  // MAC: a host of a category other than Other and PC that had this MAC.
  if (search->mac_real && k->has_m && k->devcat != JSON_NUM_ABSENT && k->devcat != DEVCAT_OTHER &&
      k->devcat != DEVCAT_PC) {
    for (const std::array<uint8_t, 6> &m : k->mac_bytes) {
      if (mac_cmp(m.data(), search->mac) == 0) {
        search->host_id = id;
        return 1;
      }
    }
  }
  return 0;
}

void cli_host_update_from_nic(host_record *h, const nic_record *n) {
  if (h == nullptr || n == nullptr) return;
  const int32_t wm = mask(n, "_wm"), lm = mask(n, "_lm"), fm = mask(n, "_fm");
  auto flags = [&](const char *key) {
    const attr_row *row = attr_find(nic_attr_table, key);
    if (row == nullptr || row->slot < 0) return 0;
    const int32_t bit = int32_t{1} << row->slot;
    return ((fm & bit) ? ATTR_FORCE : 0) | ((lm & bit) ? ATTR_LOCK : 0) |
           ((wm & bit) ? ATTR_WEAK : 0);
  };
  const cJSON *a = n->attrs;
  const char *mac = json_get_str(a, "mac");
  if (mac_is_real(mac)) host_put_str(h, "_m", mac, 0);
  each_string(json_get_item(a, "hn"), [&](const char *s) { host_put_str(h, "hn", s, 0); });
  for (const char *key : {"vdr", "mdl", "os", "osvdr"})
    if (nic_has(n, key)) copy_to_host(h, n, key, flags(key));
  each_string(json_get_item(a, "devtype"), [&](const char *s) { host_put_str(h, "devtype", s, 0); });
  if (nic_has(n, "fp")) copy_to_host(h, n, "fp", 0);
  if (nic_has(n, "sn")) copy_to_host(h, n, "sn", flags("sn"));
  int64_t nlb, hlb;
  if (get_int64(a, "lastboot", &nlb) && (!get_int64(h->attrs, "lastboot", &hlb) || hlb < nlb)) {
    copy_to_host(h, n, "lastboot", 0);
    if (nic_has(n, "uptime")) copy_to_host(h, n, "uptime", 0);
  }
  if (nic_has(n, "ss")) copy_to_host(h, n, "ss", flags("ss"));
  const cJSON *ports = json_get_item(a, "ports");
  if (cJSON_IsArray(ports)) {
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, ports) {
      if (!cJSON_IsNumber(el) || !(el->valuedouble >= 0 && el->valuedouble <= 65535)) continue;
      json_array_add_unique_num(h->attrs, "ports", static_cast<int>(el->valuedouble), 1);
    }
    attr_list_trim(h->attrs, "ports", ATTR_PORTS_MAX, false);
  }
  const cJSON *srvs = json_get_item(a, "srvs");
  if (cJSON_IsObject(srvs)) {
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, srvs) {
      if (m->string != nullptr) host_put_str(h, "srvs", m->string, 0);
    }
  }
  for (const char *key : {"eid", "dhn", "dvdr", "duid", "dops", "d6ops"})
    if (nic_has(n, key)) copy_to_host(h, n, key, 0);
  if (nic_has(n, "ua")) {
    const cJSON *hua = json_get_item(h->attrs, "ua");
    if (hua == nullptr || json_get_item(hua, "uastr") == nullptr ||
        uastr_len(a) >= uastr_len(h->attrs))
      copy_to_host(h, n, "ua", 0);
  }
  host_classify(h);
}

void cli_host_index_use(bool on) { g_use_host_index = on; }

int cli_hosts_dedup() {
  g_dedup_valid = false;  // every pair
  return dedup_hosts(0);
}

int _cli_data_add(nic_record *r) {
  if (r == nullptr) return -1;
  // Every record stays small: an observation larger than any real one is
  // refused (logged at most once a minute).
  const size_t size = json_printed_size(r->attrs);
  if (size > NIC_OBS_MAX_BYTES) {
    static bool logged = false;
    static int64_t last_log = 0;
    const int64_t now = mono_s();
    if (!logged || now - last_log >= CLI_PRESSURE_QUIET_S) {
      vlog_warn("Observation of %zu bytes refused (at most %zu)\n", size, NIC_OBS_MAX_BYTES);
      logged = true;
      last_log = now;
    }
    nic_record_free(r);
    return -1;
  }
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  canonical_mac(r);

  nic_record *work = nullptr;
  bool grew = false;  // a NIC or a host was added
  const int match = nics_best_match(r, nullptr);
  if (match < 1) {
    // Addresses of a stored NIC the observation did not match now belong to
    // this observation: that NIC is replaced.
    std::string mac, ip, ip6;
    const char *m = json_get_str(r->attrs, "mac");
    const char *i4 = json_get_str(r->attrs, "ip");
    const char *i6 = json_get_str(r->attrs, "ip6");
    if (m && mac_str_cmp(m, "00:00:00:00:00:00") == 0) m = nullptr;
    if (i4 && ipv4_str_cmp(i4, "0.0.0.0") == 0) i4 = nullptr;
    if (i6 && ipv6_str_cmp(i6, "::") == 0) i6 = nullptr;
    try {
      if (m) mac = m;
      if (i4) ip = i4;
      if (i6) ip6 = i6;
    } catch (const std::bad_alloc &) {
      nic_record_free(r);
      return -1;
    }
    if (m || i4 || i6)
      c.nc -= delete_nics_locked(m ? mac.c_str() : nullptr, i4 ? ip.c_str() : nullptr,
                                 i6 ? ip6.c_str() : nullptr);
    if (nics_add(r) != 0) {
      nic_record_free(r);
      return -1;
    }
    c.nc++;
    work = r;
    grew = true;
  } else {
    work = nics_get(match);
    if (work == nullptr) {
      nic_record_free(r);
      return -1;
    }
    const int id = json_get_num(work->attrs, "id");
    if (nic_mac_changed(work, r)) hnrel_delete_by_nic(id);
    nic_merge(work, r);
    nic_record_free(r);
  }

  const int nic_id = json_get_num(work->attrs, "id");
  if (nic_id == JSON_NUM_ABSENT || nic_id < 1) return -1;

  int host_id = 0;
  if (hnrel_host_of_nic(nic_id, &host_id) == 0) {
    host_record *h = hosts_get(host_id);
    if (h != nullptr) {
      bool refused = false;
      if (grew) enforce_bounds(c, nic_id, h, &refused);
      if (refused) return -1;
      touch(nic_id, h);
      cli_host_update_from_nic(h, nics_get(nic_id));
      dedup_hosts(host_id);
      c.lt = now_s();
      return 0;
    }
    // The relation names a host that is gone: place the NIC afresh.
    hnrel_delete_by_nic(nic_id);
  }

  cli_host_search search;
  search.nic = work;
  search.host_id = 0;
  host_record *host = nullptr;
  if (find_host(&search) == 1) {
    host = hosts_get(search.host_id);
    if (host == nullptr) {
      vlog_err("Can not get host by id = %d\n", search.host_id);
      return -1;
    }
    host_id = search.host_id;
  } else {
    host = host_record_new();
    if (host == nullptr) {
      vlog_err("Failed to create new host for NIC %d\n", nic_id);
      return -1;
    }
    if (hosts_add(host) != 0) {
      vlog_err("Failed to add new host for NIC %d\n", nic_id);
      host_record_free(host);
      return -1;
    }
    c.hc++;
    host_id = json_get_num(host->attrs, "id");
    if (host_id == JSON_NUM_ABSENT) {
      vlog_err("Failed to get new host ID\n");
      return -1;
    }
    grew = true;
  }
  if (hnrel_add(host_id, nic_id) != 0) {
    vlog_err("Failed to add NIC %d to host %d\n", nic_id, host_id);
    return -1;
  }
  // A newcomer the full store does not take changes nothing of the host it
  // would have joined (names, MACs, type, when it was last seen): the host
  // takes what the NIC says only once the NIC has its place. (The bounds
  // never make the NIC or the host being placed give way to another.)
  bool refused = false;
  if (grew) enforce_bounds(c, nic_id, host, &refused);
  if (refused) return -1;
  touch(nic_id, host);
  cli_host_update_from_nic(host, nics_get(nic_id));
  dedup_hosts(host_id);
  c.lt = now_s();
  return 0;
}

int clients_delete_nic(int nic_id) {
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  if (nics_delete(nic_id) == 0) c.nc--;
  hnrel_delete_by_nic(nic_id);
  return 0;
}

int clients_delete_host(int host_id) {
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  if (hosts_delete(host_id) == 0) c.hc--;
  hnrel_delete_by_host(host_id);
  return 0;
}

int clients_delete_nics(const char *mac, const char *ip, const char *ip6) {
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  const int n = delete_nics_locked(mac, ip, ip6);
  c.nc -= n;
  return n;
}

int clients_clear() {
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  hnrel_delete_all();
  hosts_delete_all();
  nics_delete_all();
  c.hc = c.nc = 0;
  c.lt = now_s();
  return 0;
}

int clients_clear_nics() {
  clients_ctx &c = store();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  hnrel_delete_all();
  nics_delete_all();
  c.nc = 0;
  c.lt = now_s();
  return 0;
}

int clients_data_get_length(int target) {
  // Read under the lock: a list's length read while a writer changes the
  // list is not a value at all.
  std::shared_lock<std::shared_mutex> lock(store().lock);
  if (target == CLI_TARGET_HOSTS) return hosts_count();
  if (target == CLI_TARGET_NICS) return nics_count();
  vlog_err("Invalid target for clients_data_get_length: %d\n", target);
  return -1;
}

int clients_data_iterate(int target, int (*fn)(void *record, void *arg), void *arg) {
  if (target != CLI_TARGET_HOSTS && target != CLI_TARGET_NICS) {
    vlog_err("Invalid target for clients_data_iterate: %d\n", target);
    return -1;
  }
  if (fn == nullptr) return -1;
  struct wrap {
    int (*fn)(void *, void *);
    void *arg;
  } w{fn, arg};
  std::shared_lock<std::shared_mutex> lock(store().lock);
  if (target == CLI_TARGET_HOSTS)
    return hosts_iterate(
        [](host_record *h, void *a) {
          auto *x = static_cast<wrap *>(a);
          return x->fn(h, x->arg);
        },
        &w);
  return nics_iterate(
      [](nic_record *n, void *a) {
        auto *x = static_cast<wrap *>(a);
        return x->fn(n, x->arg);
      },
      &w);
}

int clients_data_dump(int target, FILE *out) {
  if (target < CLI_TARGET_HOSTS || target > CLI_TARGET_REL) {
    vlog_err("Invalid target for clients_data_dump: %d\n", target);
    return -1;
  }
  std::shared_lock<std::shared_mutex> lock(store().lock);
  if (target == CLI_TARGET_HOSTS) return hosts_dump(out);
  if (target == CLI_TARGET_NICS) return nics_dump(out);
  return hnrel_dump(out);
}

void _cli_expire_routine_fn(void *) {
  std::unique_lock<std::shared_mutex> lock(store().lock);
  nics_expire_status();
}
