// The sender's origin: the MAC its frames carry.
#include "data_provider/origin.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vlog.h"

const char ORIGIN_UNKNOWN[] = "unknown";

namespace {

constexpr uint16_t PORT_MDNS = 5353;
constexpr uint16_t PORT_SSDP = 1900;
// Bytes of each frame copied to the socket: the IPv6 header and the UDP
// ports (an IPv4 header with options ends before 64 too).
constexpr uint32_t SNAP = 64;
// Room for about a thousand frames waiting (each takes a whole buffer).
constexpr int RCVBUF = 1024 * 1024;

// Frames received on any interface (not sent, not looped back) of UDP port
// 5353 or 1900 at either end, over IPv4 (first fragments only: a later one
// has no ports) or IPv6 (UDP as the first next header).
std::vector<sock_filter> frame_filter() {
  enum : uint32_t { ACCEPT = 24, DROP = 25 };
  const auto stmt = [](uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; };
  std::vector<sock_filter> f;
  const auto jump = [&f](uint16_t code, uint32_t k, uint32_t t, uint32_t e) {
    const uint32_t here = static_cast<uint32_t>(f.size()) + 1;
    f.push_back(sock_filter{code, static_cast<uint8_t>(t - here), static_cast<uint8_t>(e - here),
                            k});
  };
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE));          // 0
  jump(BPF_JMP | BPF_JGT | BPF_K, PACKET_MULTICAST, DROP, 2);                        // 1
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, SKF_AD_OFF + SKF_AD_PROTOCOL));         // 2
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 5, 4);                                   // 3
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 16, DROP);                             // 4
  f.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, 9));                                    // 5
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 7, DROP);                             // 6
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 6));                                    // 7
  jump(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, DROP, 9);                                 // 8
  // Either port 5353 or 1900, the source port loaded by src, the
  // destination port by dst; from instruction `at` on.
  const auto ports = [&](uint16_t code, uint32_t src, uint32_t dst, uint32_t at) {
    f.push_back(stmt(code, src));
    jump(BPF_JMP | BPF_JEQ | BPF_K, PORT_MDNS, ACCEPT, at + 2);
    jump(BPF_JMP | BPF_JEQ | BPF_K, PORT_SSDP, ACCEPT, at + 3);
    f.push_back(stmt(code, dst));
    jump(BPF_JMP | BPF_JEQ | BPF_K, PORT_MDNS, ACCEPT, at + 5);
    jump(BPF_JMP | BPF_JEQ | BPF_K, PORT_SSDP, ACCEPT, DROP);
  };
  f.push_back(stmt(BPF_LDX | BPF_B | BPF_MSH, 0));                                   // 9
  ports(BPF_LD | BPF_H | BPF_IND, 0, 2, 10);                                         // 10-15
  f.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, 6));                                    // 16
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 18, DROP);                            // 17
  ports(BPF_LD | BPF_H | BPF_ABS, 40, 42, 18);                                       // 18-23
  f.push_back(stmt(BPF_RET | BPF_K, SNAP));                                          // 24
  f.push_back(stmt(BPF_RET | BPF_K, 0));                                             // 25
  return f;
}

// An address as 17 bytes: the family's tag, then 16 address bytes (IPv4 in
// the first 4).
std::string addr_key(int family, const uint8_t *a) {
  std::string k(17, '\0');
  k[0] = family == AF_INET ? '4' : '6';
  memcpy(&k[1], a, family == AF_INET ? 4 : 16);
  return k;
}

std::string mac_text(const uint8_t *m) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

struct pairs {
  // Least recently seen first.
  std::list<std::pair<std::string, std::string>> order;
  std::unordered_map<std::string, decltype(order)::iterator> index;

  void learn(const std::string &key, const std::string &mac) {
    auto it = index.find(key);
    if (it != index.end()) {
      it->second->second = mac;
      order.splice(order.end(), order, it->second);
      return;
    }
    if (order.size() >= ORIGIN_PAIRS_MAX) {
      index.erase(order.front().first);
      order.pop_front();
    }
    order.emplace_back(key, mac);
    index.emplace(key, std::prev(order.end()));
  }
  const std::string *find(const std::string &key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second->second;
  }
  void clear() {
    index.clear();
    order.clear();
  }
};

std::mutex g_mu;
pairs g_pairs;
int g_fd = -1;
bool g_tried = false;  // the packet socket was tried (and maybe failed)
bool g_use_socket = true;
std::atomic<origin_neigh_fn> g_neigh{nullptr};

void open_socket() {
  g_tried = true;
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    vlog_info("Senders of mDNS and SSDP are told apart by the neighbour table only: no packet "
              "socket (%s)\n",
              strerror(errno));
    return;
  }
  std::vector<sock_filter> code = frame_filter();
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  const int buf = RCVBUF;
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    vlog_warn("Senders of mDNS and SSDP are told apart by the neighbour table only: the frame "
              "filter was refused (%s)\n",
              strerror(errno));
    close(fd);
    return;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // Frames that came before the filter was in place are of any kind.
  uint8_t junk[SNAP];
  for (int i = 0; i < ORIGIN_DRAIN_MAX && recv(fd, junk, sizeof junk, 0) >= 0; i++) {
  }
  g_fd = fd;
}

// Reads the frames waiting (a bounded number) and learns their pairs.
// Under g_mu.
void drain() {
  if (g_fd < 0) {
    if (!g_tried && g_use_socket) open_socket();
    if (g_fd < 0) return;
  }
  uint8_t pkt[SNAP];
  for (int i = 0; i < ORIGIN_DRAIN_MAX; i++) {
    sockaddr_ll ll{};
    socklen_t len = sizeof ll;
    const ssize_t n =
        recvfrom(g_fd, pkt, sizeof pkt, MSG_TRUNC, reinterpret_cast<sockaddr *>(&ll), &len);
    if (n < 0) break;
    if (ll.sll_hatype != ARPHRD_ETHER || ll.sll_halen != 6 || ll.sll_pkttype > PACKET_MULTICAST)
      continue;
    const size_t got = static_cast<size_t>(n) < sizeof pkt ? static_cast<size_t>(n) : sizeof pkt;
    // A multicast or broadcast MAC is no sender's.
    if (ll.sll_addr[0] & 1) continue;
    const uint16_t proto = ntohs(ll.sll_protocol);
    if (proto == ETH_P_IP && got >= 20 && (pkt[0] >> 4) == 4) {
      g_pairs.learn(addr_key(AF_INET, pkt + 12), mac_text(ll.sll_addr));
    } else if (proto == ETH_P_IPV6 && got >= 40 && (pkt[0] >> 4) == 6) {
      g_pairs.learn(addr_key(AF_INET6, pkt + 8), mac_text(ll.sll_addr));
    }
  }
}

// The family and address bytes of a socket address (an IPv4-mapped IPv6
// address as IPv4); false for another family.
bool address_of(const sockaddr *src, int *family, uint8_t addr[16]) {
  memset(addr, 0, 16);
  if (src == nullptr) return false;
  if (src->sa_family == AF_INET) {
    *family = AF_INET;
    memcpy(addr, &reinterpret_cast<const sockaddr_in *>(src)->sin_addr, 4);
    return true;
  }
  if (src->sa_family != AF_INET6) return false;
  const uint8_t *a6 = reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(a6))) {
    *family = AF_INET;
    memcpy(addr, a6 + 12, 4);
  } else {
    *family = AF_INET6;
    memcpy(addr, a6, 16);
  }
  return true;
}

}  // namespace

std::string origin_of(const sockaddr *src) {
  int family;
  uint8_t addr[16];
  if (!address_of(src, &family, addr)) return ORIGIN_UNKNOWN;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    drain();
    const std::string *mac = g_pairs.find(addr_key(family, addr));
    if (mac != nullptr) return *mac;
  }
  const origin_neigh_fn fn = g_neigh.load();
  uint8_t mac[6];
  if (fn != nullptr && fn(family, addr, mac, 0) == 0 && !(mac[0] & 1)) return mac_text(mac);
  return ORIGIN_UNKNOWN;
}

void origin_open() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fd < 0 && !g_tried && g_use_socket) open_socket();
}

void origin_set_neigh_lookup(origin_neigh_fn fn) { g_neigh.store(fn); }

void origin_learn(int family, const uint8_t *addr, const uint8_t mac[6]) {
  if (addr == nullptr || mac == nullptr || (family != AF_INET && family != AF_INET6)) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_pairs.learn(addr_key(family, addr), mac_text(mac));
}

void origin_learn_from(const sockaddr *src, const uint8_t mac[6]) {
  int family;
  uint8_t addr[16];
  if (address_of(src, &family, addr)) origin_learn(family, addr, mac);
}

size_t origin_pairs() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_pairs.order.size();
}

void origin_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_tried = false;
  g_pairs.clear();
}

void origin_use_packet_socket(bool on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_use_socket = on;
}
