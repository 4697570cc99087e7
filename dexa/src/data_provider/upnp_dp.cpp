// The UPnP control point.
#include "data_provider/upnp_dp.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <upnp.h>

#include "utils/conf.h"
#include "vdaemon.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Seconds a search may outlast its MX before the pass stops waiting for the
// library's timeout event.
constexpr int SEARCH_GRACE_S = 30;

std::mutex g_mu;
std::list<upnp_device> g_devices;
std::unordered_map<std::string, std::list<upnp_device>::iterator> g_index;
std::atomic<bool> g_done{false};
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_tool{false};
std::atomic<upnp_fetch_fn> g_fetch{nullptr};
std::atomic<upnp_search_fn> g_search{nullptr};

int library_search(int handle, int mx, const char *target) {
  return UpnpSearchAsync(handle, mx, target, nullptr);
}

int32_t now_s() { return static_cast<int32_t>(time(nullptr)); }

upnp_device *lookup(const std::string &location) {
  auto it = g_index.find(location);
  return it == g_index.end() ? nullptr : &*it->second;
}

void unlink_device(const std::string &location) {
  auto it = g_index.find(location);
  if (it == g_index.end()) return;
  g_devices.erase(it->second);
  g_index.erase(it);
}

bool contains_nocase(const char *s, const char *what) {
  const size_t n = strlen(what);
  for (; *s; s++)
    if (strncasecmp(s, what, n) == 0) return true;
  return false;
}

// A new device from an answer or advertisement at a location not known yet.
void describe_and_store(const std::string &location, int expires, const sockaddr *responder) {
  upnp_location loc;
  if (upnp_location_parse(location.c_str(), &loc) != 0) return;
  std::string body;
  const upnp_fetch_fn fetch = g_fetch.load();
  if ((fetch ? fetch : upnp_desc_fetch)(location.c_str(), responder, &body) != 0) return;
  upnp_device dev{};
  if (upnp_desc_parse(body.data(), body.size(), &dev.desc) != 0) return;
  dev.location = location;
  dev.family = loc.family;
  memcpy(dev.addr, loc.addr, sizeof dev.addr);
  dev.port = loc.port;
  dev.expires = expires;
  dev.last_updated = g_tool.load() ? 0 : now_s();
  std::lock_guard<std::mutex> lock(g_mu);
  upnp_device *known = lookup(location);
  if (known != nullptr) {
    // Stored by another answer during the download.
    if (!g_tool.load()) known->last_updated = dev.last_updated;
    return;
  }
  g_devices.push_back(std::move(dev));
  g_index.emplace(location, std::prev(g_devices.end()));
}

bool format_addr(const upnp_device &d, char *buf, size_t size) {
  if (d.family == UPNP_ADDR_V4) return inet_ntop(AF_INET, d.addr, buf, static_cast<socklen_t>(size));
  if (d.family == UPNP_ADDR_V6)
    return inet_ntop(AF_INET6, d.addr, buf, static_cast<socklen_t>(size));
  return false;
}

int libupnp_cb(Upnp_EventType type, const void *event, void *cookie) {
  int kind;
  switch (type) {
    case UPNP_DISCOVERY_ADVERTISEMENT_ALIVE: kind = UPNP_EV_ALIVE; break;
    case UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE: kind = UPNP_EV_BYEBYE; break;
    case UPNP_DISCOVERY_SEARCH_RESULT: kind = UPNP_EV_RESULT; break;
    case UPNP_DISCOVERY_SEARCH_TIMEOUT: kind = UPNP_EV_TIMEOUT; break;
    default: return 0;
  }
  return _upnpdp_discovery_cb(kind, event, cookie);
}

}  // namespace

int _upnpdp_discovery_cb(int event_type, const void *event, void *) {
  if (event_type == UPNP_EV_TIMEOUT) {
    upnpdp_on_discovery(UPNP_EV_TIMEOUT, nullptr, 0, nullptr);
    return 0;
  }
  if (event == nullptr) return 0;
  const auto *d = static_cast<const UpnpDiscovery *>(event);
  const sockaddr_storage *from = UpnpDiscovery_get_DestAddr(d);
  upnpdp_on_discovery(event_type, UpnpDiscovery_get_Location_cstr(d), UpnpDiscovery_get_Expires(d),
                      reinterpret_cast<const sockaddr *>(from));
  return 0;
}

void upnpdp_on_discovery(int kind, const char *location, int expires, const sockaddr *responder) {
  if (kind == UPNP_EV_TIMEOUT) {
    g_done.store(true);
    return;
  }
  if (location == nullptr) return;
  const std::string loc(location, strnlen(location, UPNP_TEXT_SIZE - 1));
  if (kind == UPNP_EV_BYEBYE) {
    if (g_tool.load()) return;
    std::lock_guard<std::mutex> lock(g_mu);
    unlink_device(loc);
    return;
  }
  if (kind != UPNP_EV_ALIVE && kind != UPNP_EV_RESULT) return;
  if (expires <= 0 || loc.empty() || contains_nocase(loc.c_str(), ".dll")) return;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    upnp_device *known = lookup(loc);
    if (known != nullptr) {
      known->expires = expires;
      if (!g_tool.load()) known->last_updated = now_s();
      return;
    }
  }
  describe_and_store(loc, expires, responder);
}

void upnpdp_scan(const itf_info *entries, int count, int port, int mx, bool all_kinds) {
  if (entries == nullptr) return;
  for (int i = 0; i < count && !g_stopping.load(); i++) {
    const itf_info &e = entries[i];
    if (!all_kinds && e.kind != ITF_KIND_WAN && e.kind != ITF_KIND_LAN) continue;
    if (e.name[0] == '\0') continue;  // the library refuses an empty name
    if (UpnpInit2(e.name, static_cast<unsigned short>(port)) != UPNP_E_SUCCESS) {
      UpnpFinish();
      continue;
    }
    UpnpClient_Handle handle = -1;
    if (UpnpRegisterClient(libupnp_cb, nullptr, &handle) != UPNP_E_SUCCESS) {
      UpnpFinish();
      continue;
    }
    g_done.store(false);
    // A search that could not be sent has no timeout event to wait for.
    const upnp_search_fn search = g_search.load();
    if ((search ? search : library_search)(handle, mx, "ssdp:all") == UPNP_E_SUCCESS) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(mx + SEARCH_GRACE_S);
      while (!g_done.load() && !g_stopping.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_done.store(false);
    UpnpUnRegisterClient(handle);
    UpnpFinish();
  }
}

void _upnpdp_scan_routine_fn(void *) {
  int count = 0;
  itf_info *copy = itf_list_get(ITF_KIND_ALL, &count);
  if (copy == nullptr) return;
  const dexa_config *c = config_get();
  upnpdp_scan(copy, count, c->upnp_port, c->upnp_timeout, false);
  itf_list_free_copy(copy);
}

void upnpdp_clean_at(int32_t now) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = g_devices.begin(); it != g_devices.end();) {
    if (static_cast<int64_t>(it->last_updated) + it->expires < now) {
      g_index.erase(it->location);
      it = g_devices.erase(it);
    } else {
      ++it;
    }
  }
}

void _upnpdp_clean_routine_fn(void *) { upnpdp_clean_at(now_s()); }

cJSON *upnpdp_devices_json() {
  std::lock_guard<std::mutex> lock(g_mu);
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const upnp_device &d : g_devices) {
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) continue;
    cJSON_AddStringToObject(o, "location", d.location.c_str());
    char text[INET6_ADDRSTRLEN];
    if (format_addr(d, text, sizeof text))
      cJSON_AddStringToObject(o, d.family == UPNP_ADDR_V4 ? "ip" : "ip6", text);
    cJSON_AddNumberToObject(o, "port", d.port);
    cJSON_AddNumberToObject(o, "last_updated", d.last_updated);
    if ((d.desc.spec_version & 0x0F) != 0) {
      char ver[16];
      snprintf(ver, sizeof ver, "%d.%d", d.desc.spec_version & 0x0F, d.desc.spec_version >> 4);
      cJSON_AddStringToObject(o, "upnp_ver", ver);
    }
    cJSON_AddStringToObject(o, "friendly_name", d.desc.friendly_name);
    cJSON_AddStringToObject(o, "manufacturer", d.desc.manufacturer);
    cJSON_AddStringToObject(o, "model_name", d.desc.model_name);
    cJSON_AddStringToObject(o, "udn", d.desc.udn);
    cJSON_AddItemToArray(arr, o);
  }
  return arr;
}

void upnpdp_dump(FILE *file) {
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj) return;
  cJSON_AddNumberToObject(obj.get(), "device_count", upnpdp_count());
  cJSON *arr = upnpdp_devices_json();
  if (arr != nullptr) cJSON_AddItemToObject(obj.get(), "devices", arr);
  char *text = cJSON_Print(obj.get());
  if (text == nullptr) return;
  fprintf(file ? file : stdout, "%s\n", text);
  cJSON_free(text);
}

void upnpdp_for_each(void (*fn)(const upnp_device &dev, void *arg), void *arg) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const upnp_device &d : g_devices) fn(d, arg);
}

int upnpdp_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_devices.size());
}

void upnpdp_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_index.clear();
  g_devices.clear();
}

void upnpdp_set_tool_form(bool on) { g_tool.store(on); }

void upnpdp_set_fetch(upnp_fetch_fn fn) { g_fetch.store(fn); }

void upnpdp_set_search(upnp_search_fn fn) { g_search.store(fn); }

int upnpdp_init() {
  upnpdp_clear();
  g_done.store(false);
  g_stopping.store(false);
  const dexa_config *c = config_get();
  routine_register(c->upnp_scan_interval, 0, _upnpdp_scan_routine_fn, nullptr, 1);
  routine_register(c->upnp_clean_interval, 0, _upnpdp_clean_routine_fn, nullptr, 1);
  return 0;
}

void upnpdp_deinit() {
  // A pass under way stops waiting at once; unregistering waits for it.
  g_stopping.store(true);
  routine_unregister(_upnpdp_clean_routine_fn);
  routine_unregister(_upnpdp_scan_routine_fn);
  upnpdp_clear();
}
