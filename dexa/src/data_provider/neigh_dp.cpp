// The neighbour provider.
#include "data_provider/neigh_dp.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_handler/data_handler.h"
#include "data_provider/lan_known.h"
#include "data_provider/origin.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "vdaemon.h"
#include "vexec.h"
#include "vlog.h"

namespace {

// The byte budget of the whole tool command line. Each argument costs its length plus one byte, as
// add_arg counts it.
constexpr size_t CMDLINE_MAX = 512;
// Lines read from one run of the tool at most.
constexpr int LINES_MAX = 65536;

// by_addr owns every entry, and by_mac holds raw pointers to those same entries. store_entry keeps
// the two maps paired, so each address and each MAC maps to at most one entry.
struct family_table {
  std::map<std::string, std::unique_ptr<neigh_entry>> by_addr;
  std::map<std::string, neigh_entry *> by_mac;
};

// Guards both family tables. The look-up limits have their own mutex, g_ask_mu, and no function
// here holds both at once.
std::mutex g_mu;
family_table g_v4;
family_table g_v6;
// Atomic because run_tool is called from the refresh routine and from look-up callers without any
// lock held.
std::atomic<unsigned> g_runs{0};

// The limits of look-ups that run the tool: when each address was last
// asked for (oldest first), and when the runs of the current window began.
using steady = std::chrono::steady_clock;
// Guards g_asked, g_asked_at and g_ask_runs. g_asked_at maps each remembered key to the time of
// its g_asked entry.
std::mutex g_ask_mu;
std::deque<std::pair<std::string, steady::time_point>> g_asked;
std::map<std::string, steady::time_point> g_asked_at;
std::deque<steady::time_point> g_ask_runs;

// Set on a thread that runs no outside tool (the control server's listener).
thread_local bool t_no_tool = false;

// Whether a look-up may run the tool for this address now; if so, counted
// (count false: only asked).
bool may_ask(int family, const uint8_t *addr, bool count = true) {
  // The key is the family number, a colon, then the raw address bytes, so the same bytes under two
  // families never collide.
  const steady::time_point now = steady::now();
  const std::string key = std::to_string(family) + ":" +
                          std::string(reinterpret_cast<const char *>(addr),
                                      family == AF_INET ? 4 : 16);
  std::lock_guard<std::mutex> lock(g_ask_mu);
  // Drops remembered asks that are older than NEIGH_RETRY_S, or beyond NEIGH_ASKED_MAX, oldest
  // first. For example, with 1025 remembered, the oldest goes even if it is fresh, so that address
  // may be asked again early.
  while (!g_asked.empty() &&
         (g_asked.size() > NEIGH_ASKED_MAX ||
          now - g_asked.front().second >= std::chrono::seconds(NEIGH_RETRY_S))) {
    auto it = g_asked_at.find(g_asked.front().first);
    // Only erases the index entry if it still records this queue entry's time.
    if (it != g_asked_at.end() && it->second == g_asked.front().second) g_asked_at.erase(it);
    g_asked.pop_front();
  }
  // Keeps only the runs started in the last NEIGH_ASK_WINDOW_S seconds. With a burst of 4, a fifth
  // ask within 10 s is refused.
  while (!g_ask_runs.empty() &&
         now - g_ask_runs.front() >= std::chrono::seconds(NEIGH_ASK_WINDOW_S))
    g_ask_runs.pop_front();
  if (g_asked_at.count(key) != 0) return false;
  if (g_ask_runs.size() >= static_cast<size_t>(NEIGH_ASK_BURST)) return false;
  // With count false (neighdp_would_ask), the same checks apply but nothing is recorded.
  if (!count) return true;
  g_ask_runs.push_back(now);
  g_asked.emplace_back(key, now);
  g_asked_at[key] = now;
  return true;
}

family_table *table_of(int family) {
  if (family == AF_INET) return &g_v4;
  if (family == AF_INET6) return &g_v6;
  return nullptr;
}

size_t addr_len(int family) { return family == AF_INET ? 4 : 16; }

std::string addr_key(int family, const uint8_t *a) {
  return std::string(reinterpret_cast<const char *>(a), addr_len(family));
}

std::string mac_key(const uint8_t *m) { return std::string(reinterpret_cast<const char *>(m), 6); }

// Under the mutex: the new entry replaces any with its address or its MAC.
void store_entry(std::unique_ptr<neigh_entry> e) {
  // Never null here, because _neighdp_parse_line sets family only to AF_INET or AF_INET6.
  family_table *t = table_of(e->family);
  const std::string ak = addr_key(e->family, e->address);
  const std::string mk = mac_key(e->mac);
  // Removes any entry with the new address and any entry with the new MAC. For example, with A1→M1
  // and A2→M2 stored, a new A1→M2 removes both and leaves one entry.
  auto old = t->by_addr.find(ak);
  if (old != t->by_addr.end()) {
    t->by_mac.erase(mac_key(old->second->mac));
    t->by_addr.erase(old);
  }
  auto om = t->by_mac.find(mk);
  if (om != t->by_mac.end()) {
    t->by_addr.erase(addr_key(e->family, om->second->address));
    t->by_mac.erase(om);
  }
  // Checked after the removals, so a replacement always fits. Only a new pair is dropped at the
  // limit, and e is then freed.
  if (t->by_addr.size() >= static_cast<size_t>(NEIGH_MAX_ENTRIES)) return;
  // The pointer is taken before the move, which leaves e empty.
  neigh_entry *raw = e.get();
  t->by_addr.emplace(ak, std::move(e));
  t->by_mac.emplace(mk, raw);
}

// Adapts the parser to v_exec_timeout's callback; the context pointer is unused.
int line_cb(FILE *out, void *) { return _neighdp_parse_line(out); }

// Adds an argument when the whole command line still fits; false when not
// (then nothing after it is added either).
bool add_arg(std::vector<std::string> &args, size_t &used, const std::string &a) {
  // For example, with used at 500, a 12-character argument needs 500 + 13 = 513 bytes, which is
  // over 512, so it is refused.
  if (used + 1 + a.size() > CMDLINE_MAX) return false;
  used += 1 + a.size();
  args.push_back(a);
  return true;
}

void run_tool(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Counted before the run, whatever its outcome.
  g_runs++;
  // The tool's output reaches _neighdp_parse_line through line_cb, which stores its lines under
  // g_mu.
  v_exec_timeout(argv.data(), NEIGH_TOOL_TIMEOUT, line_cb, nullptr);
}

std::string tool_path() { return std::string(config_get()->bin_dir) + "/varp"; }

int norm_family(int family) {
  if (family == 4 || family == AF_INET) return AF_INET;
  if (family == 6 || family == AF_INET6) return AF_INET6;
  return -1;
}

int parse_addr(int family, const char *text, uint8_t out[16]) {
  if (text == nullptr) return -1;
  // Zeroed first, so an IPv4 address leaves bytes 4 to 15 zero.
  memset(out, 0, 16);
  if (family == AF_INET) return ipv4_parse(text, out) == 0 ? 0 : -1;
  if (family == AF_INET6) return ipv6_parse(text, out) == 0 ? 0 : -1;
  return -1;
}

int lookup_table(int family, const uint8_t *addr, uint8_t mac[6]) {
  std::lock_guard<std::mutex> lock(g_mu);
  family_table *t = table_of(family);
  if (t == nullptr) return -1;
  auto it = t->by_addr.find(addr_key(family, addr));
  if (it == t->by_addr.end()) return -1;
  memcpy(mac, it->second->mac, 6);
  return 0;
}

}  // namespace

int _neighdp_parse_line(FILE *out) {
  if (out == nullptr) return -1;
  // A line of the tool holds up to 255 characters, then its line end.
  char line[257];
  int lines = 0;
  bool cont = false;  // inside the rest of an overlong line
  // fgets runs before the count check, so once LINES_MAX lines are parsed, one more line is read
  // and dropped, and the rest of the output is left unread.
  while (fgets(line, sizeof line, out) != nullptr && lines < LINES_MAX) {
    const size_t len = strlen(line);
    // A line that lacks its newline is either overlong or the last line before end of file. The
    // last line is still parsed.
    const bool whole = len > 0 && line[len - 1] == '\n';
    // Skips the remaining chunks of an overlong line up to and including the chunk that ends it.
    if (cont) {
      cont = !whole;
      continue;
    }
    if (!whole && !feof(out)) {
      cont = true;  // longer than 255 characters: skipped
      continue;
    }
    ++lines;
    char ifname[16], addr[46], mac[18];
    // The field widths leave room for the terminator in each buffer. Lines with fewer than three
    // fields are skipped.
    if (sscanf(line, "%15s %45s %17s", ifname, addr, mac) != 3) continue;
    auto e = std::make_unique<neigh_entry>();
    memset(e.get(), 0, sizeof *e);
    // IPv4 is tried first; text that is neither family is skipped.
    if (ipv4_str_valid(addr) && ipv4_parse(addr, e->address) == 0) {
      e->family = AF_INET;
    } else if (ipv6_str_valid(addr) && ipv6_parse(addr, e->address) == 0) {
      e->family = AF_INET6;
    } else {
      continue;
    }
    if (!mac_str_valid(mac) || mac_parse(mac, e->mac) != 1) continue;
    snprintf(e->ifname, sizeof e->ifname, "%s", ifname);
    e->time = time(nullptr);
    // The lock is taken per line, so look-ups can interleave with a long parse.
    std::lock_guard<std::mutex> lock(g_mu);
    store_entry(std::move(e));
  }
  return 0;
}

void _neighdp_refresh_routine_fn(void *) {
  std::vector<std::string> args;
  size_t used = 0;
  // Builds the tool path, then "-i prefix" pairs for IPv4 WAN and LAN interfaces, then "-i
  // address" for each stored IPv6 address. Nothing is added after the first argument that does not
  // fit.
  bool fits = add_arg(args, used, tool_path());
  int count = 0;
  // The deleter frees the interface copy on every path. A null list leaves the loop empty.
  std::unique_ptr<itf_info, void (*)(itf_info *)> itfs(itf_list_get(ITF_KIND_ALL, &count),
                                                       itf_list_free_copy);
  for (int n = 0; itfs && n < count; ++n) {
    const itf_info &i = itfs.get()[n];
    if (!fits) break;
    if ((i.kind != ITF_KIND_WAN && i.kind != ITF_KIND_LAN) || i.family != AF_INET) continue;
    char text[64];
    if (ipv4_format(i.addr, text, sizeof text) != 0) continue;
    const std::string a = std::string(text) + "/" + std::to_string(static_cast<int>(i.prefix));
    fits = add_arg(args, used, "-i") && add_arg(args, used, a);
    if (!fits) args.pop_back();
  }
  if (fits) {
    // g_mu is released before run_tool, because parsing the output locks g_mu for each line and
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto &kv : g_v6.by_addr) {
      char text[64];
      if (ipv6_format(kv.second->address, text, sizeof text) != 0) continue;
      if (!add_arg(args, used, "-i")) break;
      if (!add_arg(args, used, text)) {
        // Removes the "-i" whose address did not fit.
        args.pop_back();
        break;
      }
    }
  }
  // The tool is run even when only its path fit.
  run_tool(args);
}

int neighdp_init() {
  data_handlers_set_mac_lookup(neighdp_lookup_mac);
  data_handlers_set_would_ask(neighdp_would_ask);
  origin_set_neigh_lookup(neighdp_lookup_mac);
  // A failed registration is only logged, and init still returns 0.
  if (routine_register(60, 0, _neighdp_refresh_routine_fn, nullptr, 1) != 0)
    vlog_warn("Fail to register neighbour refresh routine!\n");
  return 0;
}

void neighdp_deinit() {
  // The routine is unregistered and the hooks cleared before the tables are emptied.
  routine_unregister(_neighdp_refresh_routine_fn);
  data_handlers_set_mac_lookup(nullptr);
  data_handlers_set_would_ask(nullptr);
  origin_set_neigh_lookup(nullptr);
  origin_reset();
  std::lock_guard<std::mutex> lock(g_mu);
  // by_mac is cleared first, since its pointers refer to entries owned by by_addr.
  g_v4.by_mac.clear();
  g_v4.by_addr.clear();
  g_v6.by_mac.clear();
  g_v6.by_addr.clear();
}

int neighdp_refresh_addr(int family, const uint8_t *addr, uint8_t mac[6]) {
  if (addr == nullptr || mac == nullptr) return -1;
  family = norm_family(family);
  char text[64];
  if (family == AF_INET) {
    if (ipv4_format(addr, text, sizeof text) != 0) return -1;
  } else if (family == AF_INET6) {
    if (ipv6_format(addr, text, sizeof text) != 0) return -1;
  } else {
    return -1;
  }
  // On a no-tool thread this only reads the table. Otherwise it returns -1 when the run did not
  // report the address.
  if (!t_no_tool) run_tool({tool_path(), "-i", text});
  return lookup_table(family, addr, mac);
}

int neighdp_lookup_mac(int family, const uint8_t *addr, uint8_t mac[6], int mode) {
  if (addr == nullptr || mac == nullptr) return -1;
  family = norm_family(family);
  if (family < 0) return -1;
  // Forces mode 0 on threads marked by neighdp_set_thread_no_tool.
  if (t_no_tool) mode = 0;
  if (mode == 2) return neighdp_refresh_addr(family, addr, mac);
  if (lookup_table(family, addr, mac) == 0) return 0;
  // For example, a missing address in mode 1 runs the tool once. A second ask within NEIGH_RETRY_S
  // answers -1 from the table.
  if (mode == 1 && may_ask(family, addr)) return neighdp_refresh_addr(family, addr, mac);
  return -1;
}

bool neighdp_would_ask(int family, const uint8_t *addr) {
  family = norm_family(family);
  if (addr == nullptr || family < 0) return false;
  uint8_t mac[6];
  // may_ask is reached only when the table lacks the address, and it counts nothing.
  return lookup_table(family, addr, mac) != 0 && may_ask(family, addr, false);
}

void neighdp_set_thread_no_tool(bool on) { t_no_tool = on; }

bool neighdp_has_mac(const uint8_t mac[6]) {
  if (mac == nullptr) return false;
  const std::string mk = mac_key(mac);
  std::lock_guard<std::mutex> lock(g_mu);
  return g_v4.by_mac.count(mk) != 0 || g_v6.by_mac.count(mk) != 0;
}

int neighdp_lookup_mac_str(int family, const char *addr, char out[18], int mode) {
  uint8_t a[16], mac[6];
  family = norm_family(family);
  // A family that norm_family rejects becomes -1, which parse_addr refuses.
  if (out == nullptr || parse_addr(family, addr, a) != 0) return -1;
  if (neighdp_lookup_mac(family, a, mac, mode) != 0) return -1;
  // The 18 bytes hold 17 characters plus the NUL; mac_format returns 1 on success.
  return mac_format(mac, out, 18) == 1 ? 0 : -1;
}

int neighdp_refresh_addr_str(int family, const char *addr, char out[18]) {
  uint8_t a[16], mac[6];
  family = norm_family(family);
  if (out == nullptr || parse_addr(family, addr, a) != 0) return -1;
  if (neighdp_refresh_addr(family, a, mac) != 0) return -1;
  return mac_format(mac, out, 18) == 1 ? 0 : -1;
}

int neighdp_count(int family) {
  std::lock_guard<std::mutex> lock(g_mu);
  family_table *t = table_of(norm_family(family));
  // Returns 0 for an unknown family.
  return t ? static_cast<int>(t->by_addr.size()) : 0;
}

unsigned neighdp_tool_runs() { return g_runs.load(); }

void neighdp_reset_limits() {
  // Clears both the remembered addresses and the run window, so every address may run the tool at
  // once.
  std::lock_guard<std::mutex> lock(g_ask_mu);
  g_asked.clear();
  g_asked_at.clear();
  g_ask_runs.clear();
}

void neighdp_dump(FILE *out) {
  if (out == nullptr) out = stdout;
  std::lock_guard<std::mutex> lock(g_mu);
  for (int fam : {AF_INET, AF_INET6}) {
    family_table *t = table_of(fam);
    fprintf(out, "%s Neighbors (%d entries):\n", fam == AF_INET ? "IPv4" : "IPv6",
            static_cast<int>(t->by_addr.size()));
    for (const auto &kv : t->by_addr) {
      const neigh_entry *e = kv.second.get();
      // Initialized empty, so a failed format prints an empty address.
      char text[64] = "";
      if (fam == AF_INET) ipv4_format(e->address, text, sizeof text);
      else ipv6_format(e->address, text, sizeof text);
      char tbuf[32];
      const time_t tm = e->time;
      // ctime_r's text ends in a newline, which is why the format string has none. On failure, a
      // lone newline takes its place.
      if (ctime_r(&tm, tbuf) == nullptr) snprintf(tbuf, sizeof tbuf, "\n");
      fprintf(out, "  IP: %s, MAC: %02x:%02x:%02x:%02x:%02x:%02x, IF: %s, Last Updated: %s", text,
              e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5], e->ifname, tbuf);
    }
  }
}
