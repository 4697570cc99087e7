// The keel core's client table comes from a /proc file whose entries LAN
// hosts shape (their MACs, addresses, DHCP data): any page text is read,
// ordered and rid of duplicates. What comes back is newest first, and no
// entry kept shares an IPv4 address, IPv6 address or MAC with a newer one
// kept that it gives way to (an entry with DHCP data gives way only to one
// with DHCP data); its leases are noted.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "data_provider/keel_dp.h"
#include "data_provider/lan_known.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "vlog.h"

namespace {

const char *text_of(const cJSON *e, const char *key) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(e, key));
}

bool same(const cJSON *a, const cJSON *b, const char *key, int (*valid)(const char *),
          int (*cmp)(const char *, const char *)) {
  const char *x = text_of(a, key), *y = text_of(b, key);
  return x != nullptr && y != nullptr && valid(x) && valid(y) && cmp(x, y) == 0;
}

bool leased(const cJSON *e) { return cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(e, "d")); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int info = -1, ctrl = -1;
  static bool ready = [] {
    vlog_set_level(0);
    info = memfd_create("keel-info", MFD_CLOEXEC);
    ctrl = memfd_create("keel-ctrl", MFD_CLOEXEC);
    // The readers' lock in a folder of the run's own, in the working
    // folder, removed when the run ends.
    static std::string dir = "keel-fuzz.XXXXXX";
    if (info < 0 || ctrl < 0 || mkdtemp(&dir[0]) == nullptr) return false;
    std::error_code ec;
    dir = std::filesystem::canonical(dir, ec).string();
    if (ec) return false;
    atexit([] {
      std::error_code e;
      std::filesystem::remove_all(dir, e);
    });
    keeldp_set_lock_dir(dir.c_str());
    return true;
  }();
  if (!ready) abort();
  // Every page of the table reads as this text.
  if (ftruncate(info, 0) != 0 || pwrite(info, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  config_set_defaults();
  dexa_config *c = config_get();
  snprintf(c->keel_mac_cache_path, sizeof c->keel_mac_cache_path, "/proc/self/fd/%d", info);
  snprintf(c->keel_mac_ctrl_path, sizeof c->keel_mac_ctrl_path, "/proc/self/fd/%d", ctrl);
  cJSON *table = keeldp_read_table();
  if (table == nullptr) return 0;
  std::vector<const cJSON *> kept;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, table) kept.push_back(e);
  if (kept.empty()) abort();
  for (size_t j = 0; j < kept.size(); j++) {
    const cJSON *b = kept[j];
    if (!cJSON_IsObject(b) || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(b, "lt"))) abort();
    for (size_t i = 0; i < j && i < 256; i++) {
      const cJSON *a = kept[i];
      if (cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(a, "lt")) <
          cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(b, "lt")))
        abort();
      if (leased(b) && !leased(a)) continue;
      if (same(a, b, "v4", ipv4_str_valid, ipv4_str_cmp) ||
          same(a, b, "v6", ipv6_str_valid, ipv6_str_cmp) ||
          same(a, b, "m", mac_str_valid, mac_str_cmp))
        abort();
    }
  }
  lan_known_reset();
  keeldp_note_leases(table);
  lan_known_reset();
  cJSON_Delete(table);
  return 0;
}
