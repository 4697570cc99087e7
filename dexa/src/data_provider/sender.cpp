// The senders of discovery traffic that are refused.
#include "data_provider/sender.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// g_mu guards g_own, g_read and g_have; refresh runs only with it held, and sender_forget_own
// takes it too.
std::mutex g_mu;
// Own addresses as 17-byte keys (family tag, 16 bytes).
std::unordered_set<std::string> g_own;
// The time g_own was last filled from the system, compared against SENDER_OWN_TTL_MS in refresh.
std::chrono::steady_clock::time_point g_read{};
// False until the first successful read, and again after sender_forget_own, which makes the next
// refresh reread whatever the age while leaving g_own as it was.
bool g_have = false;
// Atomic and outside g_mu, because sender_refusal_bytes reads it without taking the lock.
std::atomic<bool> g_trust_loopback{false};

// Used only for the trust switch: all of 127/8, or exactly ::1; any other family is never
// loopback.
bool is_loopback(int family, const uint8_t *a) {
  if (family == AF_INET) return a[0] == 127;
  static const uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == AF_INET6 && memcmp(a, lo6, 16) == 0;
}

std::string key(int family, const uint8_t *a) {
  std::string k(17, '\0');
  k[0] = family == AF_INET ? '4' : '6';
  memcpy(&k[1], a, family == AF_INET ? 4 : 16);
  return k;
}

// Interfaces without an address, and families other than IPv4 and IPv6 such as link-layer entries,
// add nothing.
void add_sockaddr(const sockaddr *sa) {
  if (sa == nullptr) return;
  if (sa->sa_family == AF_INET) {
    g_own.insert(key(AF_INET, reinterpret_cast<const uint8_t *>(
                                  &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)));
  } else if (sa->sa_family == AF_INET6) {
    g_own.insert(key(AF_INET6, reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr));
  }
}

// Reads the system's addresses when the copy is stale. Under g_mu.
void refresh() {
  const auto now = std::chrono::steady_clock::now();
  // Within the TTL the copy at hand answers: reads at 0 ms and 400 ms share one list, and a check
  // at 1000 ms rereads it.
  if (g_have && now - g_read < std::chrono::milliseconds(SENDER_OWN_TTL_MS)) return;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;  // the copy at hand stays
  // Cleared only after a successful read, so an address the system dropped leaves the set here.
  g_own.clear();
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    add_sockaddr(i->ifa_addr);
    // The broadcast address of an IPv4 prefix (the peer's on a
    // point-to-point link is not ours and is left alone).
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_addr != nullptr &&
        i->ifa_addr->sa_family == AF_INET)
      add_sockaddr(i->ifa_broadaddr);
  }
  freeifaddrs(list);
  // The stamp is the time taken before the read, not after it.
  g_read = now;
  g_have = true;
}

bool all_zero(const uint8_t *a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != 0) return false;
  return true;
}

}  // namespace

bool sender_is_own(int family, const uint8_t *addr) {
  if (addr == nullptr || (family != AF_INET && family != AF_INET6)) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  refresh();
  return g_own.count(key(family, addr)) != 0;
}

void sender_forget_own() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_have = false;
}

void sender_trust_loopback(bool on) { g_trust_loopback.store(on); }

const char *sender_refusal_bytes(int family, const uint8_t *a) {
  if (a == nullptr) return "no address";
  // Trusted loopback returns before the own-address check, which would otherwise refuse it because
  // the loopback is one of the router's own.
  if (g_trust_loopback.load() && is_loopback(family, a)) return nullptr;
  if (family == AF_INET) {
    if (a[0] == 0) return "unspecified";
    if (a[0] == 127) return "loopback";
    if ((a[0] & 0xf0) == 0xe0) return "multicast";
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "broadcast";
  } else if (family == AF_INET6) {
    // :: and ::1 are tested before the broader 12-zero-byte test below, so each gets its own
    // reason.
    if (all_zero(a, 16)) return "unspecified";
    if (all_zero(a, 15) && a[15] == 1) return "loopback";
    if (a[0] == 0xff) return "multicast";
    // ::ffff:a.b.c.d: ten zero bytes, then two 0xff bytes.
    if (all_zero(a, 10) && a[10] == 0xff && a[11] == 0xff) return "IPv4-mapped";
    // ::a.b.c.d (deprecated IPv4-compatible form).
    if (all_zero(a, 12)) return "IPv4-compatible";
  } else {
    return "not an IP address";
  }
  // Only an address that passed every fixed test reaches the locked check, which may read the
  // system's list.
  if (sender_is_own(family, a)) return "the router's own";
  return nullptr;
}

const char *sender_refusal_now(const sockaddr *sa) {
  // Drops the TTL, so the check below rereads the list and catches an address taken within the
  // last second.
  sender_forget_own();
  return sender_refusal(sa);
}

const char *sender_refusal(const sockaddr *sa) {
  if (sa == nullptr) return "no address";
  if (sa->sa_family == AF_INET)
    return sender_refusal_bytes(
        AF_INET,
        reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr));
  if (sa->sa_family == AF_INET6)
    return sender_refusal_bytes(AF_INET6,
                                reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr);
  return "not an IP address";
}
