// The address-identification tool provider.
#include "data_provider/hostor_dp.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "helper/base64.h"
#include "helper/hostor_key.h"
#include "helper/srv_ident.h"
#include "itf_list.h"
#include "record.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/user_log.h"
#include "vdaemon.h"
#include "vexec.h"
#include "vlog.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;
using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;

struct output_buf {
  std::string text;
  bool too_long = false;
};

int read_output(FILE *out, void *arg) {
  auto *b = static_cast<output_buf *>(arg);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) {
    if (b->text.size() + n > HOSTOR_OUTPUT_MAX) {
      b->too_long = true;
      return -1;
    }
    b->text.append(buf, n);
  }
  return 0;
}

void feed_document(const cJSON *doc) {
  record_import(RECORD_HOSTOR, doc);
  _parse_gns(cJSON_GetObjectItemCaseSensitive(doc, "gns"));
  _parse_srvs(cJSON_GetObjectItemCaseSensitive(doc, "srvs"));
}

void set_times(nic_record *r, time_t now) {
  nic_set_num(r, "_ut", static_cast<int32_t>(now), 0);
  nic_set_num(r, "_ct", static_cast<int32_t>(now), 0);
}

}  // namespace

std::string hostordp_encode(const std::string &json) {
  std::string s(json);
  for (size_t i = 0; i < s.size(); i++)
    s[i] = static_cast<char>(static_cast<uint8_t>(s[i]) ^ kHostorKey[i % DEXDB_KEY_LEN]);
  size_t len = 0;
  char *b64 = base64_encode(reinterpret_cast<const uint8_t *>(s.data()), s.size(), &len);
  if (b64 == nullptr) return std::string();
  std::string out(b64, len);
  free(b64);
  return out;
}

cJSON *hostordp_decode(const char *text, size_t len) {
  if (text == nullptr || len == 0) return nullptr;
  size_t n = 0;
  std::unique_ptr<uint8_t, void (*)(void *)> raw(base64_decode(text, len, &n), free);
  if (!raw || n == 0) return nullptr;
  uint8_t *p = raw.get();
  for (size_t i = 0; i < n; i++) p[i] ^= kHostorKey[i % DEXDB_KEY_LEN];
  return cJSON_ParseWithLength(reinterpret_cast<const char *>(p), n);
}

cJSON *hostordp_exec(const char *addr, int prefix_len) {
  const dexa_config *c = config_get();
  if (c->hostor_path[0] == '\0' || addr == nullptr || prefix_len < 0 || prefix_len > 255)
    return nullptr;
  const std::string plen = std::to_string(prefix_len);
  char *const argv[] = {const_cast<char *>(c->hostor_path), const_cast<char *>("-a"),
                        const_cast<char *>(addr), const_cast<char *>("-m"),
                        const_cast<char *>(plen.c_str()), const_cast<char *>("-A0"),
                        const_cast<char *>("-B1"), const_cast<char *>("-N0"), nullptr};
  output_buf out;
  const int timeout = c->hostor_exec_timeout > 0 ? c->hostor_exec_timeout
                                                 : HOSTOR_EXEC_TIMEOUT_DEFAULT;
  const int rc = v_exec_timeout(argv, timeout, read_output, &out);
  if (rc == V_EXEC_TIMEOUT) {
    vlog_warn("Address identification for %s/%d ran longer than %d s, stopped\n", addr,
              prefix_len, timeout);
  }
  if (out.too_long) {
    vlog_warn("Address identification output for %s/%d is longer than %zu bytes, skip\n", addr,
              prefix_len, HOSTOR_OUTPUT_MAX);
    return nullptr;
  }
  cJSON *doc = hostordp_decode(out.text.data(), out.text.size());
  if (doc == nullptr && !out.text.empty())
    vlog_warn("Address identification output for %s/%d does not decode, skip\n", addr,
              prefix_len);
  return doc;
}

// The scans of the LAN prefixes. The LAN list is a setting any local user may
// give (the control command lanset, up to ITF_TEXT_MAX entries), and each of
// its entries is one run of the tool of up to hostor:exec_timeout seconds.
// So the runs are the work of the scanner's own thread, never of the
// routine thread (where mDNS discovery and the other routines are due every
// few seconds), and each pass of the routine hands it at most
// HOSTOR_RUNS_PER_PASS entries: the next ones of the current round over the
// list, in its order. The round goes on at the next pass; once done, or once
// the list has changed, the next pass starts over at the list's first
// entry. A pass that finds the runs it handed on before still under way
// hands on nothing: its entries wait for the next pass. Every line the runs
// log (the tool's failures, the findings' handlers) is counted to the user
// whose setting made the list, in that user's log budget.
namespace {

bool same_entries(const std::vector<itf_info> &a, const itf_info *b, size_t n) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (a[i].family != b[i].family || a[i].prefix != b[i].prefix ||
        memcmp(a[i].addr, b[i].addr, sizeof a[i].addr) != 0)
      return false;
  }
  return true;
}

struct Scanner {
  std::mutex mu;
  std::condition_variable cv;       // work handed on, or stop
  std::condition_variable idle_cv;  // handed work done
  std::thread thread;
  bool stop = false;
  std::vector<itf_info> round;  // the list the round walks
  int32_t owner = USER_NONE;    // whose setting it is
  size_t next = 0;              // the round's next entry
  std::vector<itf_info> batch;  // handed on, not yet done
  bool busy = false;
  hostor_scan_stats stats{};
};

Scanner &scanner() {
  static Scanner *s = new Scanner;  // used until _exit
  return *s;
}

// Runs the tool for one entry and feeds what it found.
void scan_entry(const itf_info &e) {
  char text[64];
  if (e.family == AF_INET) {
    if (ipv4_format(e.addr, text, sizeof text) != 0) return;
  } else if (e.family == AF_INET6) {
    if (ipv6_format(e.addr, text, sizeof text) != 0) return;
  } else {
    return;
  }
  JsonPtr doc(hostordp_exec(text, e.prefix), cJSON_Delete);
  if (doc) feed_document(doc.get());
}

void scanner_loop() {
  static char what[] = "address scans";
  vlog_set_thread_gate(user_log_gate, what);
  Scanner &s = scanner();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] { return s.stop || s.busy; });
    if (s.stop) break;
    const std::vector<itf_info> batch = s.batch;
    const int32_t owner = s.owner;
    lock.unlock();
    {
      const UserLogAs as(owner);
      for (const itf_info &e : batch) {
        {
          std::lock_guard<std::mutex> g(s.mu);
          if (s.stop) break;
          s.stats.runs++;
        }
        scan_entry(e);
      }
    }
    lock.lock();
    s.batch.clear();
    s.busy = false;
    s.stats.batches_done++;
    s.idle_cv.notify_all();
  }
  s.busy = false;
  s.batch.clear();
  s.idle_cv.notify_all();
  lock.unlock();
  vlog_set_thread_gate(nullptr, nullptr);
}

}  // namespace

void _hostor_sync_routine_fn(void *) {
  int count = 0;
  int32_t owner = USER_NONE;
  std::unique_ptr<itf_info, void (*)(itf_info *)> lan(itf_list_get_lan(&count, &owner),
                                                      itf_list_free_copy);
  const size_t n = lan ? static_cast<size_t>(count) : 0;
  Scanner &s = scanner();
  std::lock_guard<std::mutex> lock(s.mu);
  s.stats.passes++;
  if (s.stop) return;
  if (s.busy) {
    s.stats.passes_waited++;
    return;
  }
  if (!same_entries(s.round, lan.get(), n) || owner != s.owner) {
    s.round.assign(lan.get(), lan.get() + n);
    s.owner = owner;
    s.next = 0;
  } else if (s.next >= s.round.size()) {
    s.next = 0;
  }
  const size_t take = std::min(s.round.size() - s.next, static_cast<size_t>(HOSTOR_RUNS_PER_PASS));
  if (take == 0) return;
  s.batch.assign(s.round.begin() + static_cast<std::ptrdiff_t>(s.next),
                 s.round.begin() + static_cast<std::ptrdiff_t>(s.next + take));
  s.next += take;
  if (!s.thread.joinable()) {
    try {
      s.thread = std::thread(scanner_loop);
    } catch (...) {
      vlog_warn("Fail to start the address scan thread\n");
      s.batch.clear();
      return;
    }
  }
  s.busy = true;
  s.cv.notify_all();
}

int hostordp_init() {
  {
    Scanner &s = scanner();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = false;
    s.round.clear();
    s.owner = USER_NONE;
    s.next = 0;
  }
  const int period = config_get()->hostor_check_interval;
  if (routine_register(period, 0, _hostor_sync_routine_fn, nullptr, 1) != 0)
    vlog_warn("Fail to register hostor sync routine!\n");
  return 0;
}

void hostordp_deinit() {
  routine_unregister(_hostor_sync_routine_fn);
  Scanner &s = scanner();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = true;
    s.cv.notify_all();
    t = std::move(s.thread);
  }
  // The run under way ends at its time limit at the latest.
  if (t.joinable()) t.join();
}

bool hostordp_wait_idle(int timeout_ms) {
  Scanner &s = scanner();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !s.busy; });
}

hostor_scan_stats hostordp_scan_stats() {
  Scanner &s = scanner();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.stats;
}

int hostordp_import(const char *text) {
  if (text == nullptr) return -1;
  JsonPtr doc(cJSON_Parse(text), cJSON_Delete);
  if (!doc) return -1;
  feed_document(doc.get());
  return 0;
}

int hostordp_check_ip(const char *addr) {
  return (ipv4_str_valid(addr) || ipv6_str_valid(addr)) ? 0 : -1;
}

void _parse_gns(const cJSON *gns) {
  if (!cJSON_IsArray(gns)) return;
  const time_t now = time(nullptr);
  int n = 0;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, gns) {
    if (++n > HOSTOR_FINDINGS_MAX) break;
    if (!cJSON_IsArray(el)) continue;
    NicPtr r(nic_record_new(), nic_record_free);
    if (!r) continue;
    nic_set_num(r.get(), "status", 1, 0);
    const char *ip = cJSON_GetStringValue(cJSON_GetArrayItem(el, 0));
    int family = 0;
    if (ip != nullptr && ipv4_str_valid(ip)) {
      if (handler_drop_ipv4(ip)) continue;
      nic_set_str(r.get(), "ip", ip, 0);
      family = 4;
    } else if (ip != nullptr && ipv6_str_valid(ip)) {
      if (handler_drop_ipv6(ip)) continue;
      nic_set_str(r.get(), "ip6", ip, 0);
      family = 6;
    }
    const char *mac = cJSON_GetStringValue(cJSON_GetArrayItem(el, 4));
    if (mac != nullptr && mac_str_valid(mac)) {
      uint8_t b[6];
      static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
      if (mac_parse(mac, b) == 1 && memcmp(b, zero, 6) != 0) handler_set_mac(r.get(), mac);
    }
    const char *hn = cJSON_GetStringValue(cJSON_GetArrayItem(el, 1));
    if (hn != nullptr && *hn != '\0') nic_set_str(r.get(), "hn", hn, 0);
    nic_set_array(r.get(), "gns", el, 0);
    set_times(r.get(), now);
    // Without a MAC, the neighbour table's (on the control server's
    // listener, a tool run goes to its worker).
    handler_add(r.release(), family == 4 ? ip : nullptr, family == 6 ? ip : nullptr);
  }
}

void _parse_srvs(const cJSON *srvs) {
  if (!cJSON_IsArray(srvs)) return;
  const time_t now = time(nullptr);
  int n = 0;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, srvs) {
    if (++n > HOSTOR_FINDINGS_MAX) break;
    if (!cJSON_IsObject(el)) continue;
    NicPtr r(nic_record_new(), nic_record_free);
    JsonPtr attrs(cJSON_CreateObject(), cJSON_Delete);
    if (!r || !attrs) continue;
    nic_set_num(r.get(), "status", 1, 0);
    int family = 0;
    const char *ip = nullptr;
    const char *service = nullptr;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, el) {
      if (m->string == nullptr) continue;
      if (strcasecmp(m->string, "ver") == 0) {
        const char *v = cJSON_GetStringValue(m);
        if (v != nullptr && strcasecmp(v, "IPv4") == 0) family = 4;
        else if (v != nullptr && strcasecmp(v, "IPv6") == 0) family = 6;
      } else if (strcasecmp(m->string, "ip") == 0) {
        ip = cJSON_GetStringValue(m);
      } else if (strcasecmp(m->string, "host") == 0) {
        if (cJSON_IsString(m) && m->valuestring[0] != '\0') {
          nic_set_str(r.get(), "hn", m->valuestring, 0);
        } else if (cJSON_IsArray(m)) {
          const cJSON *h = nullptr;
          cJSON_ArrayForEach(h, m) {
            if (cJSON_IsString(h) && h->valuestring[0] != '\0')
              nic_set_str(r.get(), "hn", h->valuestring, 0);
          }
        }
      } else if (strcasecmp(m->string, "service") == 0) {
        service = cJSON_GetStringValue(m);
      } else if (strcasecmp(m->string, "services") == 0) {
        if (cJSON_IsObject(m)) {
          const cJSON *s = nullptr;
          cJSON_ArrayForEach(s, m) {
            if (s->string != nullptr && s->string[0] != '\0')
              srv_txt_identify(r.get(), s->string, s);
          }
          nic_set_object(r.get(), "srvs", m, 0);
        }
      } else {
        cJSON *copy = cJSON_Duplicate(m, 1);
        if (copy != nullptr) cJSON_AddItemToObject(attrs.get(), m->string, copy);
      }
    }
    bool drop = false;
    if (ip != nullptr) {
      const bool as4 = family == 4 || (family == 0 && ipv4_str_valid(ip));
      if (as4) {
        if (ipv4_str_valid(ip)) {
          if (handler_drop_ipv4(ip)) drop = true;
          else nic_set_str(r.get(), "ip", ip, 0);
        }
      } else if (ipv6_str_valid(ip)) {
        if (handler_drop_ipv6(ip)) drop = true;
        else nic_set_str(r.get(), "ip6", ip, 0);
      }
    }
    if (drop) continue;
    if (service != nullptr) {
      JsonPtr holder(cJSON_CreateObject(), cJSON_Delete);
      cJSON *copy = cJSON_Duplicate(attrs.get(), 1);
      if (holder && copy != nullptr) {
        cJSON_AddItemToObject(holder.get(), service, copy);
        nic_set_object(r.get(), "srvs", holder.get(), 0);
      } else {
        cJSON_Delete(copy);
      }
    }
    srv_txt_identify(r.get(), service, attrs.get());
    set_times(r.get(), now);
    // Without a MAC, the neighbour table's (on the control server's
    // listener, a tool run goes to its worker).
    handler_add(r.release(), family == 4 ? ip : nullptr, family == 6 ? ip : nullptr);
  }
}
