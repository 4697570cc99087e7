// Devices the router knows as LAN clients: the MACs it gave DHCP leases.
#include "data_provider/lan_known.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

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

// A lease's addresses (empty: none).
struct lease {
  addr_key v4, v6;
  uint64_t age = 0;  // order of first noting (lan_known_age)
};

std::mutex g_mu;
std::map<mac_key, lease> g_leases;
std::map<addr_key, mac_key> g_by_addr;  // each leased address, its MAC
std::deque<mac_key> g_lease_order;      // oldest noted first
uint64_t g_noted = 0;                   // rank of the last noting
std::atomic<lan_known_fn> g_lookup{nullptr};

// Forgets the address of the MAC's lease, unless a later lease took it.
// Under g_mu.
void unlink_addr(const addr_key &a, const mac_key &m) {
  if (a.empty()) return;
  auto it = g_by_addr.find(a);
  if (it != g_by_addr.end() && it->second == m) g_by_addr.erase(it);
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

// Notes one lease with the rank it takes when first noted. Under g_mu.
void note(const char *mac_text, const char *v4, const char *v6, uint64_t rank) {
  uint8_t mac[6];
  if (!parse_mac(mac_text, mac) || (mac[0] & 1)) return;
  const mac_key k = key_of(mac);
  const addr_key a4 = parse_addr(v4, AF_INET), a6 = parse_addr(v6, AF_INET6);
  auto it = g_leases.find(k);
  if (it == g_leases.end()) {
    it = g_leases.emplace(k, lease{}).first;
    it->second.age = rank;
    g_lease_order.push_back(k);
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
  while (g_lease_order.size() > LAN_LEASES_MAX) {
    const mac_key old = g_lease_order.front();
    g_lease_order.pop_front();
    auto o = g_leases.find(old);
    if (o == g_leases.end()) continue;
    unlink_addr(o->second.v4, old);
    unlink_addr(o->second.v6, old);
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
  for (size_t i = 0; i < n; i++) note(leases[i].mac, leases[i].v4, leases[i].v6, rank);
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

void lan_known_set_lookup(lan_known_fn fn) { g_lookup.store(fn); }

void lan_known_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_leases.clear();
  g_by_addr.clear();
  g_lease_order.clear();
  g_noted = 0;
}
