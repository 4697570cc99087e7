// The client-list file, the full dumps and the store edits of "delete".
#include "clients/clilist.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "clients/cli_view.h"
#include "clients/clients.h"
#include "clients/host_nic_relation.h"
#include "utils/cmd.h"
#include "utils/json.h"
#include "vlog.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Wraps a cJSON tree so that every early return below frees it. A null pointer gives an empty
// wrapper, which frees nothing.
JsonPtr own(cJSON *j) { return JsonPtr(j, cJSON_Delete); }

// Adds item to obj under key; false (item freed) when it cannot.
bool add(cJSON *obj, const char *key, cJSON *item) {
  // A null item comes from a create call that already failed, so there is nothing to add and
  // nothing to free.
  if (item == nullptr) return false;
  // When the add fails, ownership has not passed to obj, so the item is freed here rather than
  // left behind.
  if (!cJSON_AddItemToObject(obj, key, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

bool add_num(cJSON *obj, const char *key, double n) {
  return cJSON_AddNumberToObject(obj, key, n) != nullptr;
}

// A number member that is a finite number; false otherwise.
bool get_number(const cJSON *obj, const char *key, double *out) {
  const cJSON *item = json_get_item(obj, key);
  // NaN and infinities are refused here, so the range checks in read_counters only ever see finite
  // values.
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
  *out = item->valuedouble;
  return true;
}

// The counters of a file, converted as the store keeps them; false when one
// is missing, not a number or out of the store's range.
struct counters {
  int32_t hc, nc;
  int64_t ct, lt;
};

// All four members must pass before anything is written to c, so a refusal leaves the caller's
// counters untouched.
bool read_counters(const cJSON *obj, counters *c) {
  double hc, nc, ct, lt;
  if (!get_number(obj, "hc", &hc) || !get_number(obj, "nc", &nc) || !get_number(obj, "ct", &ct) ||
      !get_number(obj, "lt", &lt))
    return false;
  if (hc < INT32_MIN || hc > INT32_MAX || nc < INT32_MIN || nc > INT32_MAX) return false;
  // 9.0e15 lies below 2^53. Every whole number up to that size is exact in a double, and the cast
  // to int64_t stays in range. Fractions are cut toward zero by the casts.
  if (std::fabs(ct) > 9.0e15 || std::fabs(lt) > 9.0e15) return false;
  c->hc = static_cast<int32_t>(hc);
  c->nc = static_cast<int32_t>(nc);
  c->ct = static_cast<int64_t>(ct);
  c->lt = static_cast<int64_t>(lt);
  return true;
}

// Zeroes the counters as well as the three lists, so an emptied store also reads as never created
// (ct 0).
void empty_store(clients_ctx &c) {
  hnrel_release();
  nics_release();
  hosts_release();
  c.hc = c.nc = 0;
  c.ct = c.lt = 0;
}

}  // namespace

// The three parts are built before the form is chosen. In the view form they stay owned by the
// wrappers here and are freed on return.
cJSON *clients_data_build(int full) {
  clients_ctx &c = *clients_ctx_get();
  auto rel = own(hnrel_to_json());
  auto hosts = own(hosts_to_json());
  auto nics = own(nics_to_json());
  if (!rel || !hosts || !nics) return nullptr;
  if (full == CLI_DUMP_VIEW) return cli_export_view(hosts.get(), nics.get(), rel.get());

  auto obj = own(cJSON_CreateObject());
  if (!obj) return nullptr;
  // Each add releases one part into obj. The checks stop at the first failure: parts not yet
  // released are still freed by their wrappers, and obj frees whatever it already holds.
  if (!add_num(obj.get(), "ct", static_cast<double>(c.ct)) ||
      !add_num(obj.get(), "lt", static_cast<double>(c.lt)) || !add_num(obj.get(), "hc", c.hc) ||
      !add_num(obj.get(), "nc", c.nc) || !add(obj.get(), "rs", rel.release()) ||
      !add(obj.get(), "hs", hosts.release()) || !add(obj.get(), "ns", nics.release()))
    return nullptr;
  return obj.release();
}

int clients_data_print(FILE *out, int full) {
  cJSON *obj;
  {
    // The read lock covers only the build. The printing and freeing that follow need no store
    // state.
    std::shared_lock<std::shared_mutex> lock(clients_ctx_get()->lock);
    obj = clients_data_build(full);
  }
  if (obj == nullptr) return 0;
  char *text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (text == nullptr) return 0;
  fputs(text, out ? out : stdout);
  cJSON_free(text);
  return 0;
}

cJSON *clients_data_export() {
  clients_ctx &c = *clients_ctx_get();
  JsonPtr rel = own(nullptr), hosts = own(nullptr), nics = own(nullptr);
  counters n{};
  {
    std::shared_lock<std::shared_mutex> lock(c.lock);
    rel.reset(hnrel_to_json());
    hosts.reset(hosts_save());
    nics.reset(nics_save());
    // The counters are taken under the same lock as the three parts, so the file never pairs lists
    // with counters of another moment.
    n = {c.hc, c.nc, c.ct, c.lt};
  }
  if (!rel || !hosts || !nics) return nullptr;
  auto obj = own(cJSON_CreateObject());
  if (!obj) return nullptr;
  if (!add(obj.get(), "rs", rel.release()) || !add(obj.get(), "hs", hosts.release()) ||
      !add(obj.get(), "ns", nics.release()) || !add_num(obj.get(), "hc", n.hc) ||
      !add_num(obj.get(), "nc", n.nc) || !add_num(obj.get(), "ct", static_cast<double>(n.ct)) ||
      !add_num(obj.get(), "lt", static_cast<double>(n.lt)))
    return nullptr;
  return obj.release();
}

int clients_data_import(const cJSON *obj) {
  counters n{};
  // Everything that can refuse without touching the store is checked before the write lock. A
  // malformed object therefore leaves the old store as it was.
  if (!cJSON_IsObject(obj) || !read_counters(obj, &n)) return -1;
  const cJSON *rs = json_get_item(obj, "rs");
  const cJSON *hs = json_get_item(obj, "hs");
  const cJSON *ns = json_get_item(obj, "ns");
  if (rs == nullptr || hs == nullptr || ns == nullptr) return -1;

  clients_ctx &c = *clients_ctx_get();
  std::unique_lock<std::shared_mutex> lock(c.lock);
  // The store is emptied first, so each loader builds into empty lists and the file replaces the
  // store instead of adding to it.
  empty_store(c);
  // All three run whatever the others gave.
  const int r1 = hnrel_load(rs);
  const int r2 = hosts_load(hs);
  const int r3 = nics_load(ns);
  // Whichever loader failed, the store is emptied again, so a partly loaded store is never kept.
  if (r1 != 0 || r2 != 0 || r3 != 0) {
    empty_store(c);
    return -1;
  }
  // The file's counters are set before the bound is applied. clients_bound_locked may then change
  // them as entries give way.
  c.hc = n.hc;
  c.nc = n.nc;
  c.ct = n.ct;
  c.lt = n.lt;
  // A file written under larger bounds (or by someone else) is cut down to
  // the present ones, the least recently seen first.
  clients_bound_locked();
  return 0;
}

int clilist_import(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  // The "e" mode flag opens the file close-on-exec on glibc, so child processes do not inherit it.
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "re"), fclose);
  if (!f) return -1;
  size_t len = 0;
  std::unique_ptr<char, void (*)(void *)> text(stream_read_all(f.get(), &len), free);
  // An empty file is refused before parsing, just like one that cannot be read.
  if (!text || len == 0) return -1;
  auto obj = own(cJSON_ParseWithLength(text.get(), len));
  if (!obj) return -1;
  return clients_data_import(obj.get());
}

int clilist_export(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  // The whole path: a cut one would name another file.
  const std::string p(path);
  const size_t slash = p.rfind('/');
  // A slash at position 0 means the file sits in the root folder, so there is no folder to create.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = p.substr(0, slash);
    if (mkdir_p(dir.c_str()) != 0) {
      vlog_warn("Fail to create directory %s for export file, end\n", dir.c_str());
      return -1;
    }
  }
  auto obj = own(clients_data_export());
  if (!obj) return -1;
  char *text = cJSON_PrintUnformatted(obj.get());
  if (text == nullptr) return -1;
  const int r = file_replace(p.c_str(), text, strlen(text), 0644);
  // errno is read right after file_replace, before any other call can change it.
  if (r != 0) vlog_warn("Fail to write client list %s: %s\n", p.c_str(), strerror(errno));
  cJSON_free(text);
  return r;
}

int clilist_clear() { return clients_clear(); }

int clilist_delete_host(int host_id) { return clients_delete_host(host_id); }

int clilist_delete_nics(const char *mac, const char *ip, const char *ip6) {
  return clients_delete_nics(mac, ip, ip6);
}
