// The host-NIC relation: host entries in order, each with its NIC ids in
// order, and an index from NIC id to host entry for the intake's lookups.
#include "clients/host_nic_relation.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <unordered_map>

#include "vlog.h"

namespace {

// One host's NIC ids, in the order they were added. hnrel_delete_by_nic drops the entry when its
// last NIC goes, so no stored entry is left empty.
struct HostEntry {
  int host_id;
  std::list<int> nics;
};

// by_host and by_nic hold iterators into hosts. This works because std::list iterators stay valid
// while other elements are inserted or erased. Each NIC id in by_nic points at the entry whose
// nics contains it.
struct RelCtx {
  std::list<HostEntry> hosts;
  std::unordered_map<int, std::list<HostEntry>::iterator> by_host;
  std::unordered_map<int, std::list<HostEntry>::iterator> by_nic;
};

RelCtx &ctx() {
  static RelCtx *c = new RelCtx;  // never destroyed: usable until _exit
  return *c;
}

// Entries come from allocation that cannot fail: the process ends.
[[noreturn]] void out_of_memory() {
  vlog_err("Failed to allocate memory for the host-NIC relation. Bailing out.\n");
  exit(1);
}

// Clears the index keys before erasing the list element, because erasing it invalidates it.
void drop_host(std::list<HostEntry>::iterator it) {
  RelCtx &c = ctx();
  for (int nic : it->nics) c.by_nic.erase(nic);
  c.by_host.erase(it->host_id);
  c.hosts.erase(it);
}

// Parses a member name: digits only, not empty, fits an int.
bool parse_id(const char *name, int *out) {
  if (name == nullptr || name[0] == '\0') return false;
  long long v = 0;
  for (const char *p = name; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Succeeds only when the relation is already empty. It clears nothing.
int hnrel_init() { return ctx().hosts.empty() ? 0 : -1; }

int hnrel_add(int host_id, int nic_id) {
  RelCtx &c = ctx();
  auto n = c.by_nic.find(nic_id);
  // Adding a NIC twice to the same host does nothing and answers 0. Adding it to another host
  // answers -1, so a NIC never belongs to two hosts.
  if (n != c.by_nic.end()) return n->second->host_id == host_id ? 0 : -1;
  try {
    auto h = c.by_host.find(host_id);
    std::list<HostEntry>::iterator it;
    if (h == c.by_host.end()) {
      // A new host goes last, so hosts stay in the order of their first NIC. hnrel_to_json emits
      // them in that order.
      it = c.hosts.insert(c.hosts.end(), HostEntry{host_id, {}});
      c.by_host.emplace(host_id, it);
    } else {
      it = h->second;
    }
    it->nics.push_back(nic_id);
    c.by_nic.emplace(nic_id, it);
  } catch (const std::bad_alloc &) {
    out_of_memory();
  }
  return 0;
}

int hnrel_delete(int host_id, int nic_id) {
  RelCtx &c = ctx();
  auto n = c.by_nic.find(nic_id);
  // Refuses to delete a NIC that belongs to another host.
  if (n == c.by_nic.end() || n->second->host_id != host_id) return -1;
  return hnrel_delete_by_nic(nic_id);
}

int hnrel_delete_by_host(int host_id) {
  RelCtx &c = ctx();
  auto h = c.by_host.find(host_id);
  if (h == c.by_host.end()) return -1;
  drop_host(h->second);
  return 0;
}

int hnrel_delete_by_nic(int nic_id) {
  RelCtx &c = ctx();
  auto n = c.by_nic.find(nic_id);
  if (n == c.by_nic.end()) return -1;
  auto it = n->second;
  // Removing from nics is linear in the host's NIC count. If that was the last NIC, drop_host
  // removes the host from by_host and hosts.
  c.by_nic.erase(n);
  it->nics.remove(nic_id);
  if (it->nics.empty()) drop_host(it);
  return 0;
}

int hnrel_delete_all() {
  RelCtx &c = ctx();
  c.by_nic.clear();
  c.by_host.clear();
  c.hosts.clear();
  return 0;
}

int hnrel_release() { return hnrel_delete_all(); }

int hnrel_nics_of_host(int host_id, int *out, int capacity) {
  // A null buffer or a capacity of 0 or less answers 0, the same as an unknown host.
  if (out == nullptr || capacity <= 0) return 0;
  RelCtx &c = ctx();
  auto h = c.by_host.find(host_id);
  if (h == c.by_host.end()) return 0;
  int n = 0;
  for (int nic : h->second->nics) {
    if (n == capacity) break;
    out[n++] = nic;
  }
  return n;
}

std::vector<int> hnrel_all_nics_of_host(int host_id) {
  RelCtx &c = ctx();
  auto h = c.by_host.find(host_id);
  if (h == c.by_host.end()) return {};
  try {
    // A failed allocation ends the process through out_of_memory, so the catch never falls
    // through.
    return std::vector<int>(h->second->nics.begin(), h->second->nics.end());
  } catch (const std::bad_alloc &) {
    out_of_memory();
  }
}

int hnrel_host_of_nic(int nic_id, int *host_id) {
  if (host_id == nullptr) return -1;
  RelCtx &c = ctx();
  auto n = c.by_nic.find(nic_id);
  if (n == c.by_nic.end()) return -1;
  *host_id = n->second->host_id;
  return 0;
}

int hnrel_count() { return static_cast<int>(ctx().hosts.size()); }

cJSON *hnrel_to_json() {
  cJSON *obj = cJSON_CreateObject();
  if (obj == nullptr) return nullptr;
  // The result is keyed by host id as decimal text, each value an array of NIC ids. A host whose
  // array cannot be built is left out, so the object may be partial.
  for (const HostEntry &h : ctx().hosts) {
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr) continue;
    bool ok = true;
    for (int nic : h.nics) {
      cJSON *x = cJSON_CreateNumber(nic);
      if (x == nullptr || !cJSON_AddItemToArray(arr, x)) {
        cJSON_Delete(x);
        ok = false;
        break;
      }
    }
    // 16 bytes hold any int, e.g. "-2147483648" and its terminator.
    char name[16];
    snprintf(name, sizeof name, "%d", h.host_id);
    if (!ok || !cJSON_AddItemToObject(obj, name, arr)) cJSON_Delete(arr);
  }
  return obj;
}

int hnrel_dump(FILE *out) {
  cJSON *obj = hnrel_to_json();
  if (obj == nullptr) return -1;
  char *text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (text == nullptr) return -1;
  fputs(text, out ? out : stdout);
  cJSON_free(text);
  return 0;
}

// Adds to whatever the relation already holds. For example, {"3":[5,7]} links NICs 5 and 7 to host
// 3. Any bad member empties the whole relation, earlier contents included.
int hnrel_load(const cJSON *value) {
  if (!cJSON_IsObject(value)) {
    hnrel_release();
    return -1;
  }
  const cJSON *member = nullptr;
  cJSON_ArrayForEach(member, value) {
    int host_id = 0;
    if (!cJSON_IsArray(member) || !parse_id(member->string, &host_id) || host_id == 0) {
      hnrel_release();
      return -1;
    }
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, member) {
      // NIC ids must be whole numbers from 1 to INT_MAX, so 2.5 and 0 fail. A NIC already under
      // another host also fails, through hnrel_add.
      if (!cJSON_IsNumber(el) || !(el->valuedouble >= 1 && el->valuedouble <= INT_MAX) ||
          el->valuedouble != static_cast<int>(el->valuedouble) ||
          hnrel_add(host_id, static_cast<int>(el->valuedouble)) != 0) {
        hnrel_release();
        return -1;
      }
    }
  }
  return 0;
}
