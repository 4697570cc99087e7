// The keel MAC-table provider, the MQTT provider and the connect notifier.
#include "data_provider/keel_dp.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data_handler/data_handler.h"
#include "data_provider/lan_known.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "vdaemon.h"
#include "vlog.h"
#include "vmqtt.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

const char *const kTopicUa = "vtx/keel/ua";
const char *const kTopicDhcp = "vtx/keel/dhcp";
const char *const kTopicHost = "vtx/keel/host";
constexpr size_t UA_LINE_SIZE = 512;

// One write of the text and a newline; 0, or -1.
int ctrl_write(const char *path, const std::string &line) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::string text = line + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

cJSON *read_page(const char *path) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "re"), fclose);
  if (!f) return nullptr;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (text.size() + n > KEEL_PAGE_MAX) return nullptr;
    text.append(buf, n);
  }
  if (text.empty()) return nullptr;
  return cJSON_ParseWithLength(text.data(), text.size());
}

// A valid page ("s" 0), or null after the attempts.
cJSON *fetch_page(const dexa_config *c, int page, useconds_t wait_us) {
  for (int attempt = 0; attempt < KEEL_PAGE_ATTEMPTS; attempt++) {
    if (ctrl_write(c->keel_mac_ctrl_path, "set-info-offset " + std::to_string(page)) == 0) {
      cJSON *p = read_page(c->keel_mac_cache_path);
      const cJSON *s = p ? cJSON_GetObjectItemCaseSensitive(p, "s") : nullptr;
      if (cJSON_IsObject(p) && cJSON_IsNumber(s) && s->valuedouble == 0) return p;
      cJSON_Delete(p);
    }
    usleep(wait_us);
  }
  return nullptr;
}

const char *str_of(const cJSON *obj, const char *key) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, key));
}

bool has_v4(const cJSON *e) {
  const char *v = str_of(e, "v4");
  return v != nullptr && ipv4_str_valid(v);
}
bool has_v6(const cJSON *e) {
  const char *v = str_of(e, "v6");
  return v != nullptr && ipv6_str_valid(v);
}
bool has_mac(const cJSON *e) {
  const char *m = str_of(e, "m");
  return m != nullptr && mac_str_valid(m);
}
double lt_of(const cJSON *e) {
  return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(e, "lt"));
}
// The entry's "lt" in whole seconds. A number that no time can be (not
// finite, or beyond 64 bits, as 1e999 reads) counts as now.
int64_t lt_secs(const cJSON *e) {
  const double d = lt_of(e);
  if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return static_cast<int64_t>(time(nullptr));
  return static_cast<int64_t>(d);
}

bool has_dhcp(const cJSON *e) { return cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(e, "d")); }

bool usable(const cJSON *e) {
  return cJSON_IsObject(e) && has_mac(e) && (has_v4(e) || has_v6(e)) &&
         cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(e, "lt"));
}

// A dhcp_record from the entry's addresses and the DHCP keys of d.
cJSON *build_dhcp(const cJSON *e, const cJSON *d) {
  cJSON *r = cJSON_CreateObject();
  if (r == nullptr) return nullptr;
  cJSON_AddStringToObject(r, "m", str_of(e, "m"));
  if (has_v4(e)) cJSON_AddStringToObject(r, "v4", str_of(e, "v4"));
  if (has_v6(e)) cJSON_AddStringToObject(r, "v6", str_of(e, "v6"));
  cJSON_AddNumberToObject(r, "lt", lt_of(e));
  const char *h = str_of(d, "h");
  if (h != nullptr && *h != '\0') cJSON_AddStringToObject(r, "h", h);
  for (const char *k : {"p4", "p6"}) {
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(d, k);
    if (cJSON_IsArray(a)) cJSON_AddItemToObject(r, k, cJSON_Duplicate(a, 1));
  }
  const char *v = str_of(d, "v");
  if (v != nullptr && *v != '\0') cJSON_AddStringToObject(r, "v", v);
  const cJSON *en = cJSON_GetObjectItemCaseSensitive(d, "e");
  if (en != nullptr) cJSON_AddItemToObject(r, "e", cJSON_Duplicate(en, 1));
  const char *duid = str_of(d, "duid");
  if (duid != nullptr && *duid != '\0') cJSON_AddStringToObject(r, "i", duid);
  return r;
}

void feed_ua(const cJSON *e) {
  const char *ua = str_of(e, "ua");
  if (ua == nullptr || *ua == '\0') return;
  const unsigned lt = static_cast<unsigned>(lt_secs(e));
  char line[UA_LINE_SIZE];
  if (has_v4(e)) {
    snprintf(line, sizeof line, "[%u]%s, %s, %s", lt, str_of(e, "v4"), str_of(e, "m"), ua);
    ua_handle(line);
  }
  if (has_v6(e)) {
    snprintf(line, sizeof line, "[%u]%s, %s, %s", lt, str_of(e, "v6"), str_of(e, "m"), ua);
    ua_handle(line);
  }
}

std::atomic<int> g_lock_waits{0};
std::atomic<bool> g_lock_said{false};
std::atomic<bool> g_skip_said{false};
std::atomic<long> g_dedup_probes{0};
std::mutex g_lock_dir_mu;
std::string g_lock_dir = KEEL_LOCK_DIR;

std::string lock_dir() {
  std::lock_guard<std::mutex> lock(g_lock_dir_mu);
  return g_lock_dir;
}

// The keel core pages its table through one cursor of its own: the page
// type, count and offset lines written to the control file choose what the
// next read of the info file gives, whoever reads it. Two readers paging at
// once (dexa's routine and its MQTT thread, dexa and lanprobe) would read
// each other's pages: a table missing some of its pages, whose leases the
// next steps take as ended. So the paging of a whole table is done under
// two locks that no other user can take or break. Within this process, a
// mutex of its own. Between processes, an exclusive lock on a file of our
// own (KEEL_LOCK_NAME, mode 0600) in a folder only root and our own user
// may write (KEEL_LOCK_DIR): no other user can open it, so none can take
// the lock and hold the readers up. (A lock on the control file itself,
// which any user may open for reading, any user could hold.) A folder
// others may write, or a lock name that is not our own plain file, is not
// used: the table is then paged under the mutex alone, said once. A reader
// that finds either lock held by another reader past KEEL_LOCK_WAIT_MS
// (only ours can hold them) does not read this time (said once): reading
// through the other's paging would give both readers a table with pages
// missing.
std::timed_mutex g_read_mu;

class table_lock {
 public:
  table_lock() {
    if (!g_read_mu.try_lock_for(std::chrono::milliseconds(KEEL_LOCK_WAIT_MS))) {
      g_lock_waits++;
      say_once("held by another reader of this program too long", false);
      return;
    }
    mu_held_ = true;
    const char *why = open_lock();
    if (why != nullptr) {
      // No file lock to be had: the mutex alone keeps this program's
      // readers apart.
      say_once(why, true);
      ok_ = true;
      return;
    }
    for (int waited = 0;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        ok_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        // A lock file that cannot be locked is no lock: paged under the
        // mutex alone.
        say_once(strerror(errno), true);
        ok_ = true;
        return;
      }
      if (waited >= KEEL_LOCK_WAIT_MS) {
        say_once("held by another reader too long", false);
        return;
      }
      g_lock_waits++;
      usleep(KEEL_LOCK_STEP_MS * 1000);
      waited += KEEL_LOCK_STEP_MS;
    }
  }
  ~table_lock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
    if (mu_held_) g_read_mu.unlock();
  }
  // Whether the table may be paged now.
  bool ok() const { return ok_; }
  table_lock(const table_lock &) = delete;
  table_lock &operator=(const table_lock &) = delete;

 private:
  static void say_once(const char *why, bool reading) {
    if ((reading ? g_lock_said : g_skip_said).exchange(true)) return;
    if (reading)
      vlog_warn("MAC table read without its lock %s/%s (%s): another program may move its pages\n",
                lock_dir().c_str(), KEEL_LOCK_NAME, why);
    else
      vlog_warn("MAC table not read: its lock %s/%s %s\n", lock_dir().c_str(), KEEL_LOCK_NAME,
                why);
  }

  // Opens (creates) the lock file; null, or why it cannot be used.
  const char *open_lock() {
    const std::string dir = lock_dir();
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return "no lock folder";
    struct stat st{};
    const uid_t me = geteuid();
    if (fstat(dfd, &st) != 0 || (st.st_uid != 0 && st.st_uid != me) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      close(dfd);
      return "the lock folder may be written by others";
    }
    fd_ = openat(dfd, KEEL_LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                          O_NOCTTY, 0600);
    close(dfd);
    if (fd_ < 0) return errno == ELOOP ? "the lock is a link" : "cannot open the lock";
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) {
      close(fd_);
      fd_ = -1;
      return "the lock is not our own file";
    }
    // Ours, but open to others (made by hand): closed to them from now on.
    if ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0) {
      close(fd_);
      fd_ = -1;
      return "the lock is open to others";
    }
    return nullptr;
  }

  int fd_ = -1;
  bool mu_held_ = false;
  bool ok_ = false;
};

// The keys an entry is a duplicate by: its IPv4 address, its IPv6 address
// and its MAC, each as its bytes, tagged by kind (only those it carries as
// valid texts).
std::vector<std::string> keys_of(const cJSON *e) {
  std::vector<std::string> keys;
  uint8_t b[16];
  const char *v4 = str_of(e, "v4");
  if (v4 != nullptr && ipv4_parse(v4, b) == 0) keys.push_back("4" + std::string(b, b + 4));
  const char *v6 = str_of(e, "v6");
  if (v6 != nullptr && ipv6_parse(v6, b) == 0)
    keys.push_back("6" + std::string(b, b + 16));
  const char *m = str_of(e, "m");
  if (m != nullptr && mac_parse(m, b)) keys.push_back("m" + std::string(b, b + 6));
  return keys;
}

}  // namespace

int keeldp_lock_waits() { return g_lock_waits.load(); }

long keeldp_dedup_probes() { return g_dedup_probes.load(); }

void keeldp_set_lock_dir(const char *dir) {
  std::lock_guard<std::mutex> lock(g_lock_dir_mu);
  g_lock_dir = dir != nullptr ? dir : KEEL_LOCK_DIR;
}

cJSON *keeldp_read_table() {
  const dexa_config *c = config_get();
  if (c->keel_mac_ctrl_path[0] == '\0' || c->keel_mac_cache_path[0] == '\0') return nullptr;
  // No keel core here (or none of ours to page): no page can be had, and
  // no lock is made for it.
  if (access(c->keel_mac_ctrl_path, W_OK) != 0) return nullptr;
  std::vector<JsonPtr> pages;
  {
    // The cursor is held only while the pages are read; the work on them
    // below holds up no other reader.
    const table_lock lock;
    if (!lock.ok()) return nullptr;
    ctrl_write(c->keel_mac_ctrl_path, "set-page-type 0");
    ctrl_write(c->keel_mac_ctrl_path, "set-count-per-info 256");
    JsonPtr first(fetch_page(c, 0, 1000), cJSON_Delete);
    if (!first) return nullptr;
    const cJSON *x = cJSON_GetObjectItemCaseSensitive(first.get(), "x");
    const int count = cJSON_IsNumber(x) && x->valuedouble >= 1 ? static_cast<int>(
        x->valuedouble < KEEL_PAGES_MAX ? x->valuedouble : KEEL_PAGES_MAX) : 1;
    if (cJSON_IsNumber(x) && x->valuedouble > KEEL_PAGES_MAX)
      vlog_warn("MAC table of %.0f pages, reading the first %d\n", x->valuedouble,
                KEEL_PAGES_MAX);
    pages.push_back(std::move(first));
    for (int i = 1; i < count; i++) {
      JsonPtr p(fetch_page(c, i, 1000000), cJSON_Delete);
      if (!p) return nullptr;
      pages.push_back(std::move(p));
    }
  }
  // Entries with a time, in table order, each with its time read once.
  struct timed {
    double lt;
    size_t at;  // place in the table
    cJSON *e;
    cJSON *page;  // the page's entry array, which holds it
  };
  std::vector<timed> order;
  for (const JsonPtr &p : pages) {
    cJSON *entries = cJSON_GetObjectItemCaseSensitive(p.get(), "e");
    cJSON *el = nullptr;
    cJSON_ArrayForEach(el, entries) {
      const cJSON *lt = cJSON_GetObjectItemCaseSensitive(el, "lt");
      if (!cJSON_IsObject(el) || !cJSON_IsNumber(lt)) continue;
      // No text parses to NaN; were one there, it would be the oldest.
      const double t = std::isnan(lt->valuedouble) ? -HUGE_VAL : lt->valuedouble;
      order.push_back(timed{t, order.size(), el, entries});
    }
  }
  // Newest first; of equal times the later one in the table first (as
  // placing each entry in turn before the first whose time is not greater
  // than its own would order them).
  std::sort(order.begin(), order.end(), [](const timed &a, const timed &b) {
    return a.lt != b.lt ? a.lt > b.lt : a.at > b.at;
  });
  // An older element goes when it shares its IPv4 address, its IPv6 address
  // or its MAC with a newer one that stays: for each of them only the
  // newest remains. But an element with DHCP data goes only for a newer one
  // with DHCP data: a host seen later at a leased device's address (an
  // extender's MAC, a device that took the address for a while) tells
  // nothing of the lease, which stays the router's word on that address.
  // The keys of the elements kept so far are looked up, not compared with
  // every element kept: a read costs O(n log n) however large the table (a
  // host cycling source MACs grows it).
  std::set<std::string> taken;         // keys of every element kept
  std::set<std::string> taken_leased;  // keys of the kept elements with DHCP data
  std::vector<const timed *> kept;
  long probes = 0;
  for (const timed &t : order) {
    const bool leased = has_dhcp(t.e);
    const std::set<std::string> &against = leased ? taken_leased : taken;
    const std::vector<std::string> keys = keys_of(t.e);
    bool dup = false;
    for (const std::string &k : keys) {
      probes++;
      if (against.count(k) != 0) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    kept.push_back(&t);
    for (const std::string &k : keys) {
      taken.insert(k);
      if (leased) taken_leased.insert(k);
    }
  }
  g_dedup_probes += probes;
  if (kept.empty()) return nullptr;
  cJSON *out = cJSON_CreateArray();
  if (out == nullptr) return nullptr;
  // The entries kept are moved out of their pages, not copied: at 262,144
  // entries the table is some hundreds of megabytes, held once.
  for (const timed *t : kept) cJSON_AddItemToArray(out, cJSON_DetachItemViaPointer(t->page, t->e));
  return out;
}

namespace {

// Notes the leases of a list of entries as leases read together: of a
// table, its entries with DHCP data in "d" (need_d); of a published list,
// its usable entries. Their number.
int note_leases(const cJSON *list, bool need_d) {
  std::vector<lan_lease> leases;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, list) {
    if (need_d ? !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(e, "d")) : !usable(e)) continue;
    const char *mac = str_of(e, "m");
    if (mac == nullptr || !mac_str_valid(mac)) continue;
    leases.push_back(lan_lease{mac, has_v4(e) ? str_of(e, "v4") : nullptr,
                               has_v6(e) ? str_of(e, "v6") : nullptr});
  }
  // Noted as one read: a list's order (by when each client was last seen,
  // or the keel core's own) says nothing of when a lease began. A table is
  // the router's word on the leases it holds now: they are kept before
  // any it no longer names (lan_known_table).
  if (need_d) lan_known_table(leases.data(), leases.size());
  else lan_known_leases(leases.data(), leases.size());
  return static_cast<int>(leases.size());
}

}  // namespace

int keeldp_note_leases(const cJSON *table) { return note_leases(table, true); }

void _keel_sync_routine_fn(void *) {
  JsonPtr table(keeldp_read_table(), cJSON_Delete);
  if (!table) return;
  // The leases first read here share one rank; the DHCP handler notes them
  // again below, which changes no rank.
  keeldp_note_leases(table.get());
  JsonPtr list(cJSON_CreateArray(), cJSON_Delete);
  if (!list) return;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, table.get()) {
    if (!usable(e)) continue;
    const cJSON *d = cJSON_GetObjectItemCaseSensitive(e, "d");
    if (cJSON_IsObject(d)) {
      cJSON *r = build_dhcp(e, d);
      if (r != nullptr) cJSON_AddItemToArray(list.get(), r);
    }
    feed_ua(e);
  }
  if (cJSON_GetArraySize(list.get()) > 0) dhcp_handle(list.get());
}

int keeldp_trigger() {
  _keel_sync_routine_fn(nullptr);
  return 0;
}

int keeldp_init() {
  const int period = config_get()->keel_check_interval;
  if (routine_register(period, 0, _keel_sync_routine_fn, nullptr, 1) != 0)
    vlog_warn("Failed to register keel data provider routine\n");
  return 0;
}

void keeldp_deinit() { routine_unregister(_keel_sync_routine_fn); }

void _mqtt_msg_cb(const char *topic, int topic_len, const char *payload, int payload_len) {
  if (topic == nullptr || payload == nullptr || topic_len < 1 || payload_len < 1) return;
  char name[256];
  const size_t n = static_cast<size_t>(topic_len) < sizeof name - 1
                       ? static_cast<size_t>(topic_len) : sizeof name - 1;
  memcpy(name, topic, n);
  name[n] = '\0';
  const bool is_dhcp = strcasecmp(name, kTopicDhcp) == 0;
  const bool is_host = strcasecmp(name, kTopicHost) == 0;
  const bool is_ua = strcasecmp(name, kTopicUa) == 0;
  if (!is_dhcp && !is_host && !is_ua) return;
  JsonPtr doc(cJSON_ParseWithLength(payload, static_cast<size_t>(payload_len)), cJSON_Delete);
  if (!doc || !cJSON_IsArray(doc.get())) return;
  // The leases of one published list are read together, as a table's are;
  // the DHCP handler notes them again below, which changes no rank.
  if (is_dhcp) note_leases(doc.get(), false);
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, doc.get()) {
    if (!usable(e)) continue;
    if (is_dhcp) {
      JsonPtr r(build_dhcp(e, e), cJSON_Delete);
      if (r) dhcp_handle(r.get());
    } else if (is_host) {
      nic_event ev{};
      ev.lt = lt_secs(e);
      ev.mac = str_of(e, "m");
      ev.ip = str_of(e, "v4");
      ev.ip6 = str_of(e, "v6");
      nic_event_handle(NIC_EVENT_CONNECT, &ev);
    } else {
      feed_ua(e);
    }
  }
  if (is_host) keeldp_trigger();
}

int mqttdp_init() {
  const dexa_config *c = config_get();
  if (c->mqtt_broker_addr[0] == '\0' || c->mqtt_broker_port < 1 || c->mqtt_broker_port > 65535) {
    vlog_warn("MQTT broker address is invalid.\n");
    return -1;
  }
  char url[512];
  snprintf(url, sizeof url, "mqtt://%s:%d", c->mqtt_broker_addr, c->mqtt_broker_port);
  if (mqtt_init(url) != 0) vlog_warn("Fail to start MQTT client for %s\n", url);
  for (const char *t : {kTopicUa, kTopicDhcp, kTopicHost})
    if (mqtt_subscribe(t, _mqtt_msg_cb) != 0) vlog_warn("Fail to subscribe %s\n", t);
  return 0;
}

void mqttdp_deinit() {
  for (const char *t : {kTopicHost, kTopicDhcp, kTopicUa}) mqtt_unsubscribe(t);
  mqtt_release();
}

int _regist_keel_notifier() {
  if (config_get()->keel_mac_ctrl_path[0] == '\0')
    vlog_warn("Fail to regist notifier, path missing in configuration\n");
  return 0;
}

void _reset_keel_notifier_flag() {
  const char *path = config_get()->keel_mac_ctrl_path;
  if (path[0] == '\0') {
    vlog_warn("Fail to reset notifier, path missing in configuration\n");
    return;
  }
  for (const char *line : {"pub-host", "pub-dhcp", "pub-ua"}) ctrl_write(path, line);
}

void _unregist_keel_notifier() {
  if (config_get()->keel_mac_ctrl_path[0] == '\0')
    vlog_warn("Fail to unregist notifier, path missing in configuration\n");
}
