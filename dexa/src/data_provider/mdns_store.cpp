// The mDNS record stores, their expiry and their views.
#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "data_provider/mdns_dp.h"
#include "utils/json.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

constexpr size_t NAME_MAX_LEN = DNS_NAME_SIZE - 1;
constexpr uint8_t TARGET_V4 = 1;
constexpr uint8_t TARGET_V6 = 2;

std::string cut_name(const char *s) { return std::string(s, strnlen(s, NAME_MAX_LEN)); }

std::string part_of(const std::string &name, const mdns_part &p) {
  if (p.len == 0 || static_cast<size_t>(p.start) + p.len > name.size()) return std::string();
  return name.substr(p.start, p.len);
}

struct srv_entry {
  std::string target;
  int32_t port;
  int32_t ttl;
  int32_t last_received;
  uint16_t weight;
  uint16_t priority;
};

struct mdns_dn {
  std::string name;
  mdns_part instance;
  mdns_part service;
  JsonPtr txt{nullptr, cJSON_Delete};
  std::list<srv_entry> srvs;
};

struct mdns_target {
  std::string name;
  int32_t v4_ttl = 0;
  int32_t v6_ttl = 0;
  int32_t v4_last_received = 0;
  int32_t v6_last_received = 0;
  uint8_t v4[4] = {};
  uint8_t v6[16] = {};
  uint8_t flags = 0;
};

struct ptr_target {
  std::string name;
  mdns_part instance;
  mdns_part service;
  int32_t ttl;
  int32_t last_received;
};

struct mdns_ptr {
  std::string name;
  std::list<ptr_target> instances;
};

// A table keyed by the whole name, walked in insertion order.
template <class T>
struct ordered_table {
  std::list<T> items;
  std::unordered_map<std::string, typename std::list<T>::iterator> index;

  T *find(const std::string &key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &*it->second;
  }
  T *insert(T &&item) {
    const std::string key = item.name;
    items.push_back(std::move(item));
    auto last = std::prev(items.end());
    index.emplace(key, last);
    return &*last;
  }
  typename std::list<T>::iterator erase(typename std::list<T>::iterator it) {
    index.erase(it->name);
    return items.erase(it);
  }
  void clear() {
    index.clear();
    items.clear();
  }
};

std::mutex g_mu;
ordered_table<mdns_dn> g_dns;
ordered_table<mdns_target> g_targets;
ordered_table<mdns_ptr> g_ptrs;

int32_t now_s() { return static_cast<int32_t>(time(nullptr)); }

bool expired(int32_t ttl, int32_t last, int32_t now) {
  if (ttl == 0) return true;  // a goodbye
  return ttl > 0 && static_cast<int64_t>(ttl) + last < now;
}

bool format_v4(const uint8_t *a, char *buf, size_t size) {
  return inet_ntop(AF_INET, a, buf, static_cast<socklen_t>(size)) != nullptr;
}

bool format_v6(const uint8_t *a, char *buf, size_t size) {
  return inet_ntop(AF_INET6, a, buf, static_cast<socklen_t>(size)) != nullptr;
}

// The instance of name, created when absent. Null when the name does not
// split.
mdns_dn *dn_get(const char *name, bool *created) {
  const std::string n = cut_name(name);
  *created = false;
  mdns_part inst{}, svc{};
  if (_mdns_split_name(n.c_str(), &inst, &svc) != 0) return nullptr;
  mdns_dn *dn = g_dns.find(n);
  if (dn != nullptr) return dn;
  mdns_dn fresh;
  fresh.name = n;
  fresh.instance = inst;
  fresh.service = svc;
  *created = true;
  return g_dns.insert(std::move(fresh));
}

// Copies the members of src with a non-empty key into dst; a key present
// already (compared without regard to case) is replaced.
void txt_merge(cJSON *dst, const cJSON *src) {
  const cJSON *m = nullptr;
  cJSON_ArrayForEach(m, src) {
    if (m->string == nullptr || *m->string == '\0') continue;
    cJSON *copy = cJSON_Duplicate(m, 1);
    if (copy == nullptr) continue;
    if (cJSON_GetObjectItem(dst, m->string) != nullptr) {
      if (!cJSON_ReplaceItemInObject(dst, m->string, copy)) cJSON_Delete(copy);
    } else {
      cJSON_AddItemToObject(dst, m->string, copy);
    }
  }
}

void add_part(cJSON *obj, const char *key, const std::string &name, const mdns_part &p) {
  if (p.len != 0) cJSON_AddStringToObject(obj, key, part_of(name, p).c_str());
}

// Under the mutex: the services array of an address (family 2 or 10).
cJSON *services_of(int family, const uint8_t *addr) {
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  std::vector<const std::string *> names;
  for (const mdns_target &t : g_targets.items) {
    if (family == AF_INET && (t.flags & TARGET_V4) && memcmp(t.v4, addr, 4) == 0)
      names.push_back(&t.name);
    if (family == AF_INET6 && (t.flags & TARGET_V6) && memcmp(t.v6, addr, 16) == 0)
      names.push_back(&t.name);
  }
  for (const mdns_dn &dn : g_dns.items) {
    for (const srv_entry &s : dn.srvs) {
      bool match = false;
      for (const std::string *n : names)
        if (*n == s.target) match = true;
      if (!match) continue;
      cJSON *o = cJSON_CreateObject();
      if (o == nullptr) continue;
      cJSON_AddStringToObject(o, "instance", part_of(dn.name, dn.instance).c_str());
      cJSON_AddStringToObject(o, "service", part_of(dn.name, dn.service).c_str());
      cJSON_AddNumberToObject(o, "ttl", s.ttl);
      cJSON_AddNumberToObject(o, "port", s.port);
      cJSON_AddNumberToObject(o, "priority", s.priority);
      cJSON_AddNumberToObject(o, "weight", s.weight);
      cJSON_AddStringToObject(o, "target", s.target.c_str());
      if (dn.txt) {
        cJSON *copy = cJSON_Duplicate(dn.txt.get(), 1);
        if (copy != nullptr) cJSON_AddItemToObject(o, "txt_record", copy);
      }
      cJSON_AddItemToArray(arr, o);
    }
  }
  return arr;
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

cJSON *dns_array() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const mdns_dn &dn : g_dns.items) {
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) continue;
    cJSON_AddStringToObject(o, "domain", dn.name.c_str());
    add_part(o, "instance", dn.name, dn.instance);
    add_part(o, "service", dn.name, dn.service);
    if (dn.txt) {
      cJSON *copy = cJSON_Duplicate(dn.txt.get(), 1);
      if (copy != nullptr) cJSON_AddItemToObject(o, "txt_record", copy);
    }
    if (!dn.srvs.empty()) {
      cJSON *srvs = cJSON_CreateArray();
      for (const srv_entry &s : dn.srvs) {
        cJSON *e = srvs ? cJSON_CreateObject() : nullptr;
        if (e == nullptr) continue;
        cJSON_AddStringToObject(e, "target", s.target.c_str());
        cJSON_AddNumberToObject(e, "port", s.port);
        cJSON_AddNumberToObject(e, "weight", s.weight);
        cJSON_AddNumberToObject(e, "priority", s.priority);
        cJSON_AddNumberToObject(e, "ttl", s.ttl);
        cJSON_AddNumberToObject(e, "last_received", s.last_received);
        cJSON_AddItemToArray(srvs, e);
      }
      if (srvs != nullptr) cJSON_AddItemToObject(o, "srv_records", srvs);
    }
    cJSON_AddItemToArray(arr, o);
  }
  return arr;
}

cJSON *targets_array() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const mdns_target &t : g_targets.items) {
    char a4[INET_ADDRSTRLEN], a6[INET6_ADDRSTRLEN];
    if ((t.flags & TARGET_V4) && !format_v4(t.v4, a4, sizeof a4)) continue;
    if ((t.flags & TARGET_V6) && !format_v6(t.v6, a6, sizeof a6)) continue;
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) continue;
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
    cJSON_AddItemToArray(arr, o);
  }
  return arr;
}

cJSON *ptrs_array() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const mdns_ptr &p : g_ptrs.items) {
    cJSON *o = ptr_json(p);
    if (o != nullptr) cJSON_AddItemToArray(arr, o);
  }
  return arr;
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

int mdnsdp_target_add(const char *name, int family, const uint8_t *addr, int32_t ttl) {
  if (name == nullptr || *name == '\0' || addr == nullptr) return -1;
  if (family != AF_INET && family != AF_INET6) return -1;
  const std::string n = cut_name(name);
  std::lock_guard<std::mutex> lock(g_mu);
  mdns_target *t = g_targets.find(n);
  if (t == nullptr) {
    mdns_target fresh;
    fresh.name = n;
    t = g_targets.insert(std::move(fresh));
  }
  const int32_t now = now_s();
  if (family == AF_INET) {
    t->flags |= TARGET_V4;
    t->v4_ttl = ttl;
    memcpy(t->v4, addr, 4);
    t->v4_last_received = now;
  } else {
    t->flags |= TARGET_V6;
    t->v6_ttl = ttl;
    memcpy(t->v6, addr, 16);
    t->v6_last_received = now;
  }
  return 0;
}

int mdnsdp_dn_srv_add(const char *name, const char *target, uint16_t port, uint16_t weight,
                      uint16_t priority, int32_t ttl) {
  if (name == nullptr || *name == '\0' || target == nullptr || *target == '\0') return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  bool created = false;
  mdns_dn *dn = dn_get(name, &created);
  if (dn == nullptr) return -1;
  srv_entry e{cut_name(target), port, ttl, now_s(), weight, priority};
  for (srv_entry &s : dn->srvs) {
    if (s.target == e.target && s.port == e.port) {
      s.ttl = e.ttl;
      s.last_received = e.last_received;
      return 0;
    }
  }
  dn->srvs.push_back(std::move(e));
  return 0;
}

int mdnsdp_dn_txt_add(const char *name, const cJSON *txt) {
  if (name == nullptr || *name == '\0' || !cJSON_IsObject(txt)) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  bool created = false;
  mdns_dn *dn = dn_get(name, &created);
  if (dn == nullptr) return -1;
  if (!dn->txt) {
    dn->txt.reset(cJSON_Duplicate(txt, 1));
    return dn->txt ? 0 : -1;
  }
  txt_merge(dn->txt.get(), txt);
  return 0;
}

int mdnsdp_ptr_add(const char *owner, const char *target, int32_t ttl) {
  if (owner == nullptr || *owner == '\0' || target == nullptr || *target == '\0') return -1;
  const std::string t = cut_name(target);
  mdns_part inst{}, svc{};
  if (_mdns_split_name(t.c_str(), &inst, &svc) != 0) return -1;
  if (inst.len == 0 && strcasecmp(owner, DNS_SD_SERVICES_NAME) != 0) return 0;
  const std::string o = cut_name(owner);
  std::lock_guard<std::mutex> lock(g_mu);
  mdns_ptr *p = g_ptrs.find(o);
  if (p == nullptr) {
    mdns_ptr fresh;
    fresh.name = o;
    p = g_ptrs.insert(std::move(fresh));
  }
  const int32_t now = now_s();
  for (ptr_target &e : p->instances) {
    if (e.name == t) {
      e.ttl = ttl;
      e.last_received = now;
      return 0;
    }
  }
  p->instances.push_back(ptr_target{t, inst, svc, ttl, now});
  return 0;
}

void mdnsdp_clean_at(int32_t now) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = g_dns.items.begin(); it != g_dns.items.end();) {
    it->srvs.remove_if([now](const srv_entry &s) { return expired(s.ttl, s.last_received, now); });
    it = it->srvs.empty() ? g_dns.erase(it) : std::next(it);
  }
  for (auto it = g_targets.items.begin(); it != g_targets.items.end();) {
    if ((it->flags & TARGET_V4) && expired(it->v4_ttl, it->v4_last_received, now)) {
      it->flags &= static_cast<uint8_t>(~TARGET_V4);
      it->v4_ttl = it->v4_last_received = 0;
      memset(it->v4, 0, sizeof it->v4);
    }
    if ((it->flags & TARGET_V6) && expired(it->v6_ttl, it->v6_last_received, now)) {
      it->flags &= static_cast<uint8_t>(~TARGET_V6);
      it->v6_ttl = it->v6_last_received = 0;
      memset(it->v6, 0, sizeof it->v6);
    }
    it = (it->flags & (TARGET_V4 | TARGET_V6)) == 0 ? g_targets.erase(it) : std::next(it);
  }
  for (auto it = g_ptrs.items.begin(); it != g_ptrs.items.end();) {
    it->instances.remove_if(
        [now](const ptr_target &t) { return expired(t.ttl, t.last_received, now); });
    it = it->instances.empty() ? g_ptrs.erase(it) : std::next(it);
  }
}

void _mdns_clean_routine_fn(void *) { mdnsdp_clean_at(now_s()); }

cJSON *mdnsdp_services_json() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *obj = cJSON_CreateObject();
  if (obj == nullptr) return nullptr;
  for (const mdns_target &t : g_targets.items) {
    char text[INET6_ADDRSTRLEN];
    if ((t.flags & TARGET_V4) && format_v4(t.v4, text, sizeof text) &&
        cJSON_GetObjectItemCaseSensitive(obj, text) == nullptr) {
      cJSON *arr = services_of(AF_INET, t.v4);
      if (arr != nullptr) cJSON_AddItemToObject(obj, text, arr);
    }
    if ((t.flags & TARGET_V6) && format_v6(t.v6, text, sizeof text) &&
        cJSON_GetObjectItemCaseSensitive(obj, text) == nullptr) {
      cJSON *arr = services_of(AF_INET6, t.v6);
      if (arr != nullptr) cJSON_AddItemToObject(obj, text, arr);
    }
  }
  return obj;
}

cJSON *mdnsdp_ptr_get(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  const mdns_ptr *p = g_ptrs.find(cut_name(name));
  return p ? ptr_json(*p) : nullptr;
}

void mdnsdp_dump(FILE *file, int pretty) {
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj) return;
  cJSON *a = dns_array();
  if (a != nullptr) cJSON_AddItemToObject(obj.get(), "DNs", a);
  a = targets_array();
  if (a != nullptr) cJSON_AddItemToObject(obj.get(), "Targets", a);
  a = ptrs_array();
  if (a != nullptr) cJSON_AddItemToObject(obj.get(), "PTRs", a);
  char *text = pretty ? cJSON_Print(obj.get()) : cJSON_PrintUnformatted(obj.get());
  if (text == nullptr) return;  // never a part of the text as if it were whole
  fprintf(file ? file : stdout, "%s\n", text);
  cJSON_free(text);
}

void mdnsdp_dump_compact(FILE *file) { mdnsdp_dump(file, 0); }

void mdnsdp_store_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_dns.clear();
  g_targets.clear();
  g_ptrs.clear();
}

void mdnsdp_counts(int *dns, int *targets, int *ptrs) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (dns) *dns = static_cast<int>(g_dns.items.size());
  if (targets) *targets = static_cast<int>(g_targets.items.size());
  if (ptrs) *ptrs = static_cast<int>(g_ptrs.items.size());
}
