// Devices the router knows as LAN clients.
#include "data_provider/lan_known.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace {

using mac_key = std::string;  // six bytes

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

std::mutex g_mu;
std::set<mac_key> g_leases;
std::deque<mac_key> g_lease_order;  // oldest noted first
std::atomic<lan_known_fn> g_lookup{nullptr};

// The kernel's table as last read.
std::mutex g_arp_mu;
std::set<mac_key> g_arp;
std::chrono::steady_clock::time_point g_arp_read{};
bool g_arp_ever = false;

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

void lan_known_lease(const char *mac_text) {
  uint8_t mac[6];
  if (!parse_mac(mac_text, mac) || (mac[0] & 1)) return;
  const mac_key k = key_of(mac);
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_leases.insert(k).second) return;
  g_lease_order.push_back(k);
  while (g_lease_order.size() > LAN_LEASES_MAX) {
    g_leases.erase(g_lease_order.front());
    g_lease_order.pop_front();
  }
}

void lan_known_set_lookup(lan_known_fn fn) { g_lookup.store(fn); }

void lan_known_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_leases.clear();
  g_lease_order.clear();
}

bool lan_known_kernel_arp(const uint8_t mac[6]) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g_arp_mu);
  if (!g_arp_ever || now - g_arp_read >= std::chrono::seconds(1)) {
    g_arp_ever = true;
    g_arp_read = now;
    g_arp.clear();
    FILE *f = fopen("/proc/net/arp", "re");
    if (f != nullptr) {
      char line[256];
      // "IP address  HW type  Flags  HW address  Mask  Device"; a complete
      // entry has flag 0x2.
      for (size_t n = 0; n < LAN_LEASES_MAX && fgets(line, sizeof line, f) != nullptr; n++) {
        char ip[64], type[16], flags[16], hw[32];
        if (sscanf(line, "%63s %15s %15s %31s", ip, type, flags, hw) != 4) continue;
        const unsigned long fl = strtoul(flags, nullptr, 16);
        uint8_t m[6];
        if ((fl & 0x2) && parse_mac(hw, m)) g_arp.insert(key_of(m));
      }
      fclose(f);
    }
  }
  return g_arp.count(key_of(mac)) != 0;
}
