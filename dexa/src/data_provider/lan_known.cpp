// Devices the router knows as LAN clients: the MACs it gave DHCP leases.
#include "data_provider/lan_known.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <mutex>
#include <string>

#include "utils/clock.h"

namespace {

using mac_key = std::string;   // six bytes
using addr_key = std::string;  // family tag and 16 bytes

bool parse_mac(const char *text, uint8_t mac[6]) {
  if (text == nullptr || strlen(text) != 17) return false;
  for (int i = 0; i < 6; i++) {
    const char *p = text + i * 3;
    if (i < 5 && p[2] != ':') return false;
    int v = 0;
    for (int k = 0; k < 2; k++) {
      const char c = p[k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + d;
    }
    mac[i] = static_cast<uint8_t>(v);
  }
  return true;
}

mac_key key_of(const uint8_t mac[6]) { return mac_key(reinterpret_cast<const char *>(mac), 6); }

addr_key addr_of(int family, const uint8_t *a) {
  addr_key k(17, '\0');
  k[0] = family == AF_INET ? '4' : '6';
  memcpy(&k[1], a, family == AF_INET ? 4 : 16);
  return k;
}

// A lease's addresses (empty: none), the host name it was given (its
// first label, lower case; empty: none) and the IPv6 addresses the device
// named as its own, oldest first.
struct lease {
  addr_key v4, v6;
  std::string name;
  std::deque<std::string> own_v6;  // 16 bytes each
  std::deque<std::string> hosts;   // announced at its leased address, lower case
  uint64_t age = 0;  // order of first noting (lan_known_age)
  // In the router's table as last read (lan_known_table), and where the
  // lease stands in g_current or g_history.
  bool current = false;
  uint64_t table = 0;  // the read that last named it
  std::list<mac_key>::iterator at;
  int64_t shown = INT64_MIN;  // last frame seen bearing the MAC (clock_mono_s)
  // Frames of other MACs came from its address since its MAC last showed
  // one, the first in the passes counted then (lan_known_lease_shown).
  bool others = false;
  uint64_t others_at[LAN_PASS_KINDS] = {};
  // The passes of each kind begun when its MAC last showed a frame.
  uint64_t shown_pass[LAN_PASS_KINDS] = {};
};

std::mutex g_mu;
std::map<mac_key, lease> g_leases;
std::map<addr_key, mac_key> g_by_addr;  // each leased address, its MAC
std::unordered_map<std::string, int> g_names;  // leases kept per lease name
// The leases the router's table named when last read, in the order they
// came into it, and the others (history: published or imported leases,
// and those the table no longer names), oldest noted first.
std::list<mac_key> g_current, g_history;
uint64_t g_noted = 0;                   // rank of the last noting
uint64_t g_tables = 0;                  // table reads noted
uint64_t g_passes[LAN_PASS_KINDS] = {};  // search passes begun, by kind
uint64_t g_done[LAN_PASS_KINDS] = {};    // the last of them whose answers were awaited
std::atomic<lan_known_fn> g_lookup{nullptr};

// Forgets the address of the MAC's lease, unless a later lease took it.
// Under g_mu.
void unlink_addr(const addr_key &a, const mac_key &m) {
  if (a.empty()) return;
  auto it = g_by_addr.find(a);
  if (it != g_by_addr.end() && it->second == m) g_by_addr.erase(it);
}

// One lease fewer under the name. Under g_mu.
void unlink_name(const std::string &name) {
  if (name.empty()) return;
  auto it = g_names.find(name);
  if (it != g_names.end() && --it->second <= 0) g_names.erase(it);
}

// The address text as a key, or empty.
addr_key parse_addr(const char *text, int family) {
  if (text == nullptr) return addr_key();
  uint8_t a[16];
  if (inet_pton(family, text, a) != 1) return addr_key();
  return addr_of(family, a);
}

}  // namespace

bool lan_known(const std::string &origin) {
  uint8_t mac[6];
  if (!parse_mac(origin.c_str(), mac)) return false;
  if (mac[0] & 1) return false;  // group addresses are no device
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_leases.count(key_of(mac)) != 0) return true;
  }
  const lan_known_fn fn = g_lookup.load();
  return fn != nullptr && fn(mac);
}

namespace {

// Notes one lease with the rank it takes when first noted; the lease, or
// null. Under g_mu.
lease *note(const char *mac_text, const char *v4, const char *v6, uint64_t rank) {
  uint8_t mac[6];
  if (!parse_mac(mac_text, mac) || (mac[0] & 1)) return nullptr;
  const mac_key k = key_of(mac);
  const addr_key a4 = parse_addr(v4, AF_INET), a6 = parse_addr(v6, AF_INET6);
  auto it = g_leases.find(k);
  if (it == g_leases.end()) {
    it = g_leases.emplace(k, lease{}).first;
    it->second.age = rank;
    it->second.at = g_history.insert(g_history.end(), k);
  }
  // A lease names the addresses it gives now; one it no longer names is
  // another's to take.
  if (!a4.empty() && a4 != it->second.v4) {
    unlink_addr(it->second.v4, k);
    it->second.v4 = a4;
  }
  if (!a6.empty() && a6 != it->second.v6) {
    unlink_addr(it->second.v6, k);
    it->second.v6 = a6;
  }
  if (!a4.empty()) g_by_addr[a4] = k;
  if (!a6.empty()) g_by_addr[a6] = k;
  return &it->second;
}

// Keeps the bound: the oldest noted of the leases the router's table does
// not name go first; only when it names every lease kept, the lease that
// came into it last (older leases are not pushed out by newer ones, however
// many the router gave). Under g_mu.
void keep_bound() {
  while (g_leases.size() > LAN_LEASES_MAX) {
    const bool history = !g_history.empty();
    const mac_key old = history ? g_history.front() : g_current.back();
    if (history) g_history.pop_front();
    else g_current.pop_back();
    auto o = g_leases.find(old);
    if (o == g_leases.end()) continue;
    unlink_addr(o->second.v4, old);
    unlink_addr(o->second.v6, old);
    unlink_name(o->second.name);
    g_leases.erase(o);
  }
}

}  // namespace

void lan_known_lease(const char *mac_text, const char *v4, const char *v6) {
  const lan_lease one{mac_text, v4, v6};
  lan_known_leases(&one, 1);
}

void lan_known_leases(const lan_lease *leases, size_t n) {
  if (leases == nullptr || n == 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  // One rank for every lease first noted here: what was read together
  // tells nothing of which lease the router gave first.
  const uint64_t rank = ++g_noted;
  for (size_t i = 0; i < n; i++) {
    note(leases[i].mac, leases[i].v4, leases[i].v6, rank);
    keep_bound();
  }
}

void lan_known_table(const lan_lease *leases, size_t n) {
  if (leases == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mu);
  const uint64_t rank = ++g_noted;
  const uint64_t table = ++g_tables;
  for (size_t i = 0; i < n; i++) {
    lease *l = note(leases[i].mac, leases[i].v4, leases[i].v6, rank);
    if (l == nullptr) continue;
    l->table = table;
    if (!l->current) {
      g_current.splice(g_current.end(), g_history, l->at);
      l->current = true;
    }
  }
  // What the table no longer names is history now.
  for (auto it = g_current.begin(); it != g_current.end();) {
    const auto next = std::next(it);
    lease &l = g_leases[*it];
    if (l.table != table) {
      g_history.splice(g_history.end(), g_current, it);
      l.current = false;
    }
    it = next;
  }
  keep_bound();
}

uint64_t lan_known_age(const std::string &origin) {
  uint8_t mac[6];
  if (!parse_mac(origin.c_str(), mac)) return 0;
  if (mac[0] & 1) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_leases.find(key_of(mac));
    if (it != g_leases.end()) return it->second.age;
  }
  const lan_known_fn fn = g_lookup.load();
  return fn != nullptr && fn(mac) ? LAN_LEASE_NEWEST : 0;
}

bool lan_known_lease_of(int family, const uint8_t *addr, uint8_t mac[6]) {
  if (addr == nullptr || (family != AF_INET && family != AF_INET6)) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_by_addr.find(addr_of(family, addr));
  if (it == g_by_addr.end()) return false;
  memcpy(mac, it->second.data(), 6);
  return true;
}

bool lan_known_leased(const uint8_t mac[6]) {
  if (mac == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  return g_leases.count(key_of(mac)) != 0;
}

bool lan_known_frame_from(const uint8_t mac[6]) {
  if (mac == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end()) return false;
  it->second.shown = clock_mono_s();
  for (int i = 0; i < LAN_PASS_KINDS; i++) it->second.shown_pass[i] = g_passes[i];
  return true;
}

bool lan_known_frame_at(int family, const uint8_t *src, const uint8_t mac[6]) {
  if (mac == nullptr) return false;
  const mac_key k = key_of(mac);
  std::lock_guard<std::mutex> lock(g_mu);
  if (src != nullptr && (family == AF_INET || family == AF_INET6)) {
    auto a = g_by_addr.find(addr_of(family, src));
    if (a != g_by_addr.end() && a->second != k) {
      auto l = g_leases.find(a->second);
      if (l != g_leases.end() && !l->second.others) {
        l->second.others = true;
        for (int i = 0; i < LAN_PASS_KINDS; i++) l->second.others_at[i] = g_passes[i];
      }
    }
  }
  auto it = g_leases.find(k);
  if (it == g_leases.end()) return false;
  it->second.shown = clock_mono_s();
  for (int i = 0; i < LAN_PASS_KINDS; i++) it->second.shown_pass[i] = g_passes[i];
  it->second.others = false;
  return true;
}

void lan_known_pass(int kind) {
  if (kind < 0 || kind >= LAN_PASS_KINDS) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_passes[kind]++;
}

void lan_known_pass_done(int kind) {
  if (kind < 0 || kind >= LAN_PASS_KINDS) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_done[kind] = g_passes[kind];
}

bool lan_known_quiet_through_pass(const uint8_t mac[6], int kind) {
  if (mac == nullptr || kind < 0 || kind >= LAN_PASS_KINDS) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end()) return false;
  // A pass begun after its last frame is over.
  return g_done[kind] > it->second.shown_pass[kind];
}

namespace {

// Whether the device of the lease left its address (lan_known_lease_shown).
// Under g_mu.
bool left(const lease &l) {
  if (!l.others) return false;
  for (int i = 0; i < LAN_PASS_KINDS; i++)
    if (g_passes[i] - l.others_at[i] <= LAN_AWAY_PASSES) return false;
  return true;
}

}  // namespace

bool lan_known_lease_shown(int family, const uint8_t *addr, uint8_t mac[6]) {
  if (addr == nullptr || (family != AF_INET && family != AF_INET6)) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_by_addr.find(addr_of(family, addr));
  if (it == g_by_addr.end()) return false;
  auto l = g_leases.find(it->second);
  if (l == g_leases.end() || l->second.shown == INT64_MIN ||
      clock_mono_s() - l->second.shown > LAN_SHOWN_HOLD_S || left(l->second))
    return false;
  memcpy(mac, it->second.data(), 6);
  return true;
}

bool lan_known_v4_of(const uint8_t mac[6], uint8_t addr[4]) {
  if (mac == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end() || it->second.v4.empty()) return false;
  auto owner = g_by_addr.find(it->second.v4);
  if (owner == g_by_addr.end() || owner->second != it->first) return false;
  memcpy(addr, it->second.v4.data() + 1, 4);
  return true;
}

namespace {

// The link-local address made from the MAC (modified EUI-64).
void eui64_link_local(const uint8_t mac[6], uint8_t a[16]) {
  memset(a, 0, 16);
  a[0] = 0xfe;
  a[1] = 0x80;
  a[8] = static_cast<uint8_t>(mac[0] ^ 0x02);
  a[9] = mac[1];
  a[10] = mac[2];
  a[11] = 0xff;
  a[12] = 0xfe;
  a[13] = mac[3];
  a[14] = mac[4];
  a[15] = mac[5];
}

// The first label of a host name, lower case; empty when it has none.
std::string first_label(const char *text, size_t len) {
  std::string l;
  for (size_t i = 0; i < len && text[i] != '.' && text[i] != '\0'; i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    l.push_back(c);
  }
  return l;
}

}  // namespace

lan_v6_word lan_known_v6_own(const uint8_t mac[6], const uint8_t addr[16]) {
  if (mac == nullptr || addr == nullptr) return LAN_V6_NO_LEASE;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end()) return LAN_V6_NO_LEASE;
  const addr_key a = addr_of(AF_INET6, addr);
  if (a == it->second.v6) {
    auto owner = g_by_addr.find(a);
    if (owner != g_by_addr.end() && owner->second == it->first) return LAN_V6_OWN;
  }
  uint8_t ll[16];
  eui64_link_local(mac, ll);
  if (memcmp(ll, addr, 16) == 0) return LAN_V6_OWN;
  const std::string bytes(reinterpret_cast<const char *>(addr), 16);
  for (const std::string &o : it->second.own_v6)
    if (o == bytes) return LAN_V6_OWN;
  return LAN_V6_OTHER;
}

bool lan_known_v6_leased(const uint8_t mac[6], const uint8_t addr[16]) {
  if (mac == nullptr || addr == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end() || it->second.v6.empty()) return false;
  const addr_key a = addr_of(AF_INET6, addr);
  if (a != it->second.v6) return false;
  auto owner = g_by_addr.find(a);
  return owner != g_by_addr.end() && owner->second == it->first;
}

bool lan_known_made_from_mac(const uint8_t mac[6], const uint8_t addr[16]) {
  if (mac == nullptr || addr == nullptr) return false;
  uint8_t ll[16];
  eui64_link_local(mac, ll);
  return memcmp(ll + 8, addr + 8, 8) == 0;
}

bool lan_known_parse_mac(const std::string &origin, uint8_t mac[6]) {
  return parse_mac(origin.c_str(), mac);
}

void lan_known_note_v6(const std::string &origin, const uint8_t addr[16]) {
  uint8_t mac[6];
  if (addr == nullptr || !parse_mac(origin.c_str(), mac)) return;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end()) return;
  const std::string bytes(reinterpret_cast<const char *>(addr), 16);
  auto &own = it->second.own_v6;
  for (auto o = own.begin(); o != own.end(); ++o)
    if (*o == bytes) {
      own.erase(o);
      break;
    }
  own.push_back(bytes);
  while (own.size() > LAN_OWN_V6_MAX) own.pop_front();
}

namespace {

// A host name as lan_known_note_host keeps it: lower case, without the
// final dot; empty when it is empty or too long.
std::string host_key(const std::string &host) {
  size_t len = host.size();
  if (len > 0 && host[len - 1] == '.') len--;
  if (len == 0 || len > 255) return std::string();
  std::string k(host, 0, len);
  for (char &c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

}  // namespace

void lan_known_note_host(const uint8_t mac[6], const std::string &host) {
  const std::string k = host_key(host);
  if (mac == nullptr || k.empty()) return;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end()) return;
  auto &hosts = it->second.hosts;
  for (auto h = hosts.begin(); h != hosts.end(); ++h)
    if (*h == k) {
      hosts.erase(h);
      break;
    }
  hosts.push_back(k);
  while (hosts.size() > LAN_OWN_HOSTS_MAX) hosts.pop_front();
}

bool lan_known_host_named_by(const uint8_t mac[6], const std::string &host) {
  const std::string k = host_key(host);
  if (mac == nullptr || k.empty()) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end()) return false;
  for (const std::string &h : it->second.hosts)
    if (h == k) return true;
  return false;
}

void lan_known_name(const char *mac_text, const char *hostname) {
  uint8_t mac[6];
  if (!parse_mac(mac_text, mac)) return;
  const std::string l =
      hostname != nullptr ? first_label(hostname, strnlen(hostname, 256)) : std::string();
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  if (it == g_leases.end() || it->second.name == l) return;
  unlink_name(it->second.name);
  it->second.name = l;
  if (!l.empty()) g_names[l]++;
}

std::string lan_known_name_of(const std::string &origin) {
  uint8_t mac[6];
  if (!parse_mac(origin.c_str(), mac)) return std::string();
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_leases.find(key_of(mac));
  return it == g_leases.end() ? std::string() : it->second.name;
}

bool lan_known_host_is(const std::string &name, const std::string &host) {
  if (name.empty()) return false;
  // The host must be name.local: one label, then the domain.
  size_t len = host.size();
  if (len > 0 && host[len - 1] == '.') len--;
  const size_t dot = host.find('.');
  if (dot == std::string::npos || dot == 0 || len - dot != 6 ||
      strncasecmp(host.c_str() + dot, ".local", 6) != 0)
    return false;
  return first_label(host.data(), dot) == name;
}

std::string lan_known_host_label(const std::string &host) {
  size_t len = host.size();
  if (len > 0 && host[len - 1] == '.') len--;
  const size_t dot = host.find('.');
  if (dot == std::string::npos || dot == 0 || len - dot != 6 ||
      strncasecmp(host.c_str() + dot, ".local", 6) != 0)
    return std::string();
  return first_label(host.data(), dot);
}

bool lan_known_name_leased_other(const std::string &label, const std::string &origin) {
  if (label.empty()) return false;
  uint8_t mac[6];
  const bool parsed = parse_mac(origin.c_str(), mac);
  std::lock_guard<std::mutex> lock(g_mu);
  auto n = g_names.find(label);
  if (n == g_names.end()) return false;
  int others = n->second;
  if (parsed) {
    auto it = g_leases.find(key_of(mac));
    if (it != g_leases.end() && it->second.name == label) others--;
  }
  return others > 0;
}

bool lan_known_names(const std::string &origin, const std::string &host) {
  return lan_known_host_is(lan_known_name_of(origin), host);
}

void lan_known_set_lookup(lan_known_fn fn) { g_lookup.store(fn); }

void lan_known_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_leases.clear();
  g_by_addr.clear();
  g_names.clear();
  g_current.clear();
  g_history.clear();
  g_noted = 0;
  g_tables = 0;
  for (uint64_t &p : g_passes) p = 0;
  for (uint64_t &p : g_done) p = 0;
}
