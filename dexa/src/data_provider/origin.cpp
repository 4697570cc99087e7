// The sender's origin: the MAC of the frame that carried its datagram.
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
#include <cstdio>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "data_provider/frame_index.h"
#include "data_provider/lan_known.h"
#include "vlog.h"

const char ORIGIN_UNKNOWN[] = "unknown";

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t PORT_MDNS = 5353;
constexpr uint16_t PORT_SSDP = 1900;
// Bytes of each frame copied to the socket: the whole IP packet, so that
// its checksums can be verified.
constexpr uint32_t SNAP = 65535;
// IPv6 headers walked before UDP at most (keep_frame).
constexpr int IPV6_CHAIN_MAX = 4;
// Room for a few thousand frames waiting between two reads.
constexpr int RCVBUF = 4 * 1024 * 1024;

// Frames received on any interface (not sent, not looped back) of UDP to
// one of the ports, over IPv4 (first fragments only: a later one has no
// ports; keep_frame lets the first go too) or IPv6 (UDP as the first next
// header, or a fragment header of offset 0 followed by UDP; a chain that
// starts with hop-by-hop or destination options, or has destination
// options after the fragment header, is let through whole for keep_frame
// to walk). A frame to a multicast group is taken only when the group is
// one the program's sockets join (SSDP's 239.255.255.250 and ff02::c,
// mDNS's 224.0.0.251 and ff02::fb): frames to any other group would only
// cost the reader work and the store room (a datagram to another group
// that some other program joined, on one of the ports, counts as from a
// sender unknown). A frame to a link-layer group that carries a datagram
// to an address that is no group (the kernel takes it) is taken.
std::vector<sock_filter> frame_filter(const std::vector<uint16_t> &ports) {
  const auto stmt = [](uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; };
  // The group check comes first; the rest starts at base.
  constexpr uint32_t base = 21;
  const uint32_t port_at = base + 25;
  const uint32_t drop = port_at + static_cast<uint32_t>(ports.size());
  const uint32_t accept = drop + 1;
  std::vector<sock_filter> f;
  const auto jump = [&f](uint16_t code, uint32_t k, uint32_t t, uint32_t e) {
    const uint32_t here = static_cast<uint32_t>(f.size()) + 1;
    f.push_back(sock_filter{code, static_cast<uint8_t>(t - here), static_cast<uint8_t>(e - here),
                            k});
  };
  // Targets of the main part, counted from base.
  const auto at = [](uint32_t i) { return base + i; };
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE));   // 0
  jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_MULTICAST, 2, base);                 // 1
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, SKF_AD_OFF + SKF_AD_PROTOCOL));  // 2
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 4, 9);                            // 3
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, 16));                            // 4: IPv4 destination
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0xeffffffa, base, 6);                       // 5
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0xe00000fb, base, 7);                       // 6
  f.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, 0xf0000000));                   // 7
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0xe0000000, drop, base);                    // 8: another group
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 10, drop);                      // 9
  f.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, 24));                            // 10: IPv6 destination
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0xff, 12, base);                            // 11
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, 24));                            // 12
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0xff020000, 14, drop);                      // 13
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, 28));                            // 14
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 16, drop);                               // 15
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, 32));                            // 16
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 18, drop);                               // 17
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, 36));                            // 18
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0c, base, 20);                            // 19
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0xfb, base, drop);                          // 20
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE));   // base + 0
  jump(BPF_JMP | BPF_JGT | BPF_K, PACKET_MULTICAST, drop, at(2));             // 1
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, SKF_AD_OFF + SKF_AD_PROTOCOL));  // 2
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, at(5), at(4));                    // 3
  jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, at(12), drop);                  // 4
  f.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, 9));                             // 5
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, at(7), drop);                  // 6
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 6));                             // 7
  jump(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, drop, at(9));                      // 8
  f.push_back(stmt(BPF_LDX | BPF_B | BPF_MSH, 0));                            // 9
  f.push_back(stmt(BPF_LD | BPF_H | BPF_IND, 2));                             // 10: destination port
  f.push_back(stmt(BPF_JMP | BPF_JA, port_at - at(12)));                      // 11
  f.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, 6));                             // 12
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, at(24), at(14));               // 13
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_FRAGMENT, at(17), at(15));          // 14
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_HOPOPTS, accept, at(16));           // 15
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_DSTOPTS, accept, drop);             // 16
  f.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, 40));                            // 17
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, at(20), at(19));               // 18
  jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_DSTOPTS, accept, drop);             // 19
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 42));                            // 20
  jump(BPF_JMP | BPF_JSET | BPF_K, 0xfff8, drop, at(22));                     // 21
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 50));                            // 22: destination port
  f.push_back(stmt(BPF_JMP | BPF_JA, port_at - at(24)));                      // 23
  f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 42));                            // 24: destination port
  for (uint16_t p : ports) {                                                  // 25...
    const uint32_t here = static_cast<uint32_t>(f.size());
    jump(BPF_JMP | BPF_JEQ | BPF_K, p, accept, here + 1);
  }
  f.push_back(stmt(BPF_RET | BPF_K, 0));     // drop
  f.push_back(stmt(BPF_RET | BPF_K, SNAP));  // accept
  return f;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The ones' complement sum of n bytes added to sum, not yet folded.
uint64_t sum16(const uint8_t *p, size_t n, uint64_t sum) {
  for (; n > 1; p += 2, n -= 2) sum += get16(p);
  if (n == 1) sum += static_cast<uint64_t>(p[0]) << 8;
  return sum;
}

// Whether a sum checks out: it folds to 0xffff.
bool sum_ok(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

// Whether the UDP checksum of a datagram (udp: its header, ulen bytes in
// all; src and dst: the addresses, alen bytes each) is right, as the
// receiving host's UDP layer checks it. A checksum of 0 means none over
// IPv4 and is refused over IPv6.
bool udp_sum_ok(int family, const uint8_t *src, const uint8_t *dst, const uint8_t *udp,
                size_t ulen) {
  if (get16(udp + 6) == 0) return family == AF_INET;
  const size_t alen = family == AF_INET ? 4 : 16;
  uint64_t sum = sum16(src, alen, 0);
  sum = sum16(dst, alen, sum);
  sum += IPPROTO_UDP;
  sum += ulen;
  return sum_ok(sum16(udp, ulen, sum));
}

constexpr uint64_t FNV_START = 0xcbf29ce484222325ull;

uint64_t fnv1a(const uint8_t *p, size_t n, uint64_t h = FNV_START) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// The payload bytes a frame that carries `carried` bytes of a datagram of
// plen is matched by: the datagram's first ORIGIN_HASH_BYTES (all of it
// when shorter), or, for a first fragment that carries fewer, the most
// bytes of the steps below it carries (FRAGMENT_STEP_MIN at least; 0: too
// few to keep). A datagram is then looked up at its own mark and at each
// step below it: a few keys, whatever the fragment.
constexpr size_t FRAGMENT_STEP_MIN = 8;
size_t compared(size_t plen, size_t carried) {
  const size_t whole = plen < ORIGIN_HASH_BYTES ? plen : ORIGIN_HASH_BYTES;
  if (carried >= whole) return whole;
  size_t step = ORIGIN_HASH_BYTES / 2;
  while (step > carried) step /= 2;
  return step >= FRAGMENT_STEP_MIN ? step : 0;
}

// What ties a datagram to its frame: the addresses, ports, interface and
// length, and the hash h of its first n payload bytes.
std::string frame_key(int family, const uint8_t *src, const uint8_t *dst, uint16_t sport,
                      uint16_t dport, int ifindex, size_t plen, size_t n, uint64_t h) {
  const size_t alen = family == AF_INET ? 4 : 16;
  const uint32_t len32 = static_cast<uint32_t>(plen);
  const uint16_t n16 = static_cast<uint16_t>(n);
  const int32_t idx = ifindex;
  std::string k;
  k.reserve(1 + 2 * alen + 4 + 4 + 4 + 2 + 8);
  k.push_back(family == AF_INET ? '4' : '6');
  k.append(reinterpret_cast<const char *>(src), alen);
  k.append(reinterpret_cast<const char *>(dst), alen);
  k.push_back(static_cast<char>(sport >> 8));
  k.push_back(static_cast<char>(sport & 0xff));
  k.push_back(static_cast<char>(dport >> 8));
  k.push_back(static_cast<char>(dport & 0xff));
  k.append(reinterpret_cast<const char *>(&idx), sizeof idx);
  k.append(reinterpret_cast<const char *>(&len32), sizeof len32);
  k.append(reinterpret_cast<const char *>(&n16), sizeof n16);
  k.append(reinterpret_cast<const char *>(&h), sizeof h);
  return k;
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

// One MAC's part of the digest of a set of MACs (attribute): SipHash under
// the process's random key, so that a sender cannot choose offline a set of
// its own MACs whose digest is that of a set holding another device's.
uint64_t mac_digest(const std::string &mac) {
  return keyed_hash(hash_key_random(), mac.data(), mac.size());
}

// Frames waiting for their datagram, oldest first; each key's frames and
// each MAC's frames in the order they came. Nearly every key has one
// frame, so a key's frames are a list (one small node each) rather than a
// deque, whose first block alone takes 512 bytes: a full store takes some
// 2.8 MB instead of 7.7 (measured before each key counted its MACs, which
// adds one small map node and a MAC's text per key: some 1 MB more when
// full, a reckoning).
// The keys are the sender's to choose: the index spreads them by a hash
// under a random key and bounds the entries any one frame makes it visit
// (frame_index.h); a frame it cannot place is not kept, and its datagram
// counts as one whose frame was missed.
//
// Each key also counts the frames of each MAC among its frames, and keeps
// a digest of that set of MACs (the sum of their parts), so that a
// datagram is told in a few steps whether every frame that could have
// carried it came from one device, from which ones, and whether the device
// the router leased the address to is among them, however many frames and
// MACs the key holds (at most ORIGIN_FRAMES_MAX in all).
//
// The store is shared by every sender. When it is full, the frame that
// goes is the oldest of the MAC holding the most frames (of the MACs
// holding as many, the one whose oldest frame came first), not the oldest
// of all: a device flooding frames that no socket takes (to a group nobody
// joined, copies the kernel drops) pushes out its own, and a device that
// sends a few keeps them for the whole window while the program catches up
// with its sockets. When no MAC holds more than ORIGIN_FRAMES_FAIR (a
// flood spread over hundreds of MACs), the oldest frame of a MAC the router
// leased nothing goes, and only when there is none the oldest of all: a
// device of a few frames is never the first to lose them, and a flood of
// made-up MACs, which hold no lease, never pushes out a leased device's.
// (A reckoning: with a MAC of its own for every frame, the store takes
// some 1.8 MB more than when it let the oldest go.)
struct frames {
  struct frame;
  using frame_it = std::list<frame>::iterator;
  using refs = std::list<frame_it>;
  struct frame {
    std::string key;
    std::string mac;
    clock_type::time_point seen;
    uint64_t seq;             // the order frames came in
    bool leased;              // the router leased its MAC an address
    refs::iterator at_key;    // its place among its key's frames
    refs::iterator at_mac;    // its place among its MAC's frames
    refs::iterator at_other;  // its place among the frames of MACs not leased
  };
  struct keyed {
    refs frames;
    std::map<std::string, size_t> macs;  // MAC, frames of it
    uint64_t digest = 0;                 // of the MACs
  };
  // What a datagram's frames tell of it.
  struct seen_by {
    std::vector<std::string> macs;  // every MAC, up to ORIGIN_KEY_MACS
    size_t count = 0;               // MACs in all
    uint64_t digest = 0;            // of all of them
    bool leased = false;            // the MAC asked for is among them
  };
  // A MAC's place in the eviction order: most frames first, then the one
  // whose oldest frame came first (seq is unique, so the order is total).
  struct rank {
    size_t count;
    uint64_t first_seq;
    const std::string *mac;
    bool operator<(const rank &o) const {
      return count != o.count ? count > o.count : first_seq < o.first_seq;
    }
  };
  std::list<frame> order;
  keyed_index<keyed> index{ORIGIN_FRAMES_MAX};
  // MACs are the sender's to choose: an ordered map, whose work does not
  // depend on how they hash.
  std::map<std::string, refs> holders;
  std::set<rank> ranking;
  refs others;  // the frames of MACs the router leased nothing, oldest first
  uint64_t next_seq = 0;
  uint64_t pushed_out = 0;  // frames that went to make room

  static void count_in(keyed &k, const frame &f) {
    if (k.macs[f.mac]++ == 0) k.digest += mac_digest(f.mac);
  }
  static void count_out(keyed &k, const frame &f) {
    auto m = k.macs.find(f.mac);
    if (m == k.macs.end()) return;
    if (--m->second == 0) {
      k.digest -= mac_digest(f.mac);
      k.macs.erase(m);
    }
  }
  void unrank(const refs &r) {
    if (!r.empty()) ranking.erase(rank{r.size(), r.front()->seq, nullptr});
  }
  void rerank(const std::string &mac, const refs &r) {
    if (!r.empty()) ranking.insert(rank{r.size(), r.front()->seq, &mac});
  }

  // Lets one frame go, from wherever it stands.
  void remove(frame_it f) {
    keyed *k = index.find(f->key);
    if (k != nullptr) {
      count_out(*k, *f);
      k->frames.erase(f->at_key);
      if (k->frames.empty()) index.erase(f->key);
    }
    auto h = holders.find(f->mac);
    if (h != holders.end()) {
      unrank(h->second);
      h->second.erase(f->at_mac);
      if (h->second.empty()) holders.erase(h);
      else rerank(h->first, h->second);
    }
    if (!f->leased) others.erase(f->at_other);
    order.erase(f);
  }
  void make_room() {
    if (order.empty()) return;
    pushed_out++;
    if (!ranking.empty() && ranking.begin()->count > ORIGIN_FRAMES_FAIR)
      remove(holders.find(*ranking.begin()->mac)->second.front());
    else if (!others.empty())
      remove(others.front());
    else
      remove(order.begin());
  }
  void add(std::string key, std::string mac, bool leased, clock_type::time_point now) {
    if (order.size() >= ORIGIN_FRAMES_MAX) make_room();
    keyed *k = index.get(key);
    if (k == nullptr) {
      if (index.refused() == 1)
        vlog_warn("Frames whose keys share one bucket of the sender index (%zu at most): not "
                  "kept, their datagrams count as from senders unknown\n",
                  FRAME_INDEX_CHAIN_MAX);
      return;
    }
    order.push_back(frame{std::move(key), std::move(mac), now, next_seq++, leased, {}, {}, {}});
    const frame_it f = std::prev(order.end());
    if (!leased) f->at_other = others.insert(others.end(), f);
    count_in(*k, *f);
    f->at_key = k->frames.insert(k->frames.end(), f);
    auto h = holders.emplace(f->mac, refs()).first;
    unrank(h->second);
    f->at_mac = h->second.insert(h->second.end(), f);
    rerank(h->first, h->second);
  }
  void expire(clock_type::time_point now) {
    const auto limit = now - std::chrono::milliseconds(ORIGIN_FRAME_WINDOW_MS);
    while (!order.empty() && order.front().seen < limit) remove(order.begin());
  }
  // Tells what every frame of key says of the datagram, *by (leased:
  // whether lease, a MAC as text or empty, is among them), and when the
  // oldest of them came, *first. False: no frame of the key.
  bool look(const std::string &key, const std::string &lease, seen_by *by,
            clock_type::time_point *first) {
    keyed *k = index.find(key);
    if (k == nullptr) return false;
    by->count = k->macs.size();
    by->digest = k->digest;
    by->leased = !lease.empty() && k->macs.count(lease) != 0;
    by->macs.clear();
    for (auto m = k->macs.begin(); m != k->macs.end() && by->macs.size() < ORIGIN_KEY_MACS; ++m)
      by->macs.push_back(m->first);
    *first = k->frames.front()->seen;
    return true;
  }
  // Takes the oldest frame of key (which has one: look said so).
  void take(const std::string &key) {
    keyed *k = index.find(key);
    if (k != nullptr) remove(k->frames.front());
  }
  void clear() {
    index.clear();
    index.reset_work();
    ranking.clear();
    holders.clear();
    others.clear();
    order.clear();
    pushed_out = 0;
  }
};

// Pairs taught by origin_learn, for when there is no packet socket.
struct pairs {
  std::list<std::pair<std::string, std::string>> order;
  std::unordered_map<std::string, decltype(order)::iterator> index;
  static constexpr size_t MAX = 8192;

  void learn(const std::string &key, const std::string &mac) {
    auto it = index.find(key);
    if (it != index.end()) {
      it->second->second = mac;
      order.splice(order.end(), order, it->second);
      return;
    }
    if (order.size() >= MAX) {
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
frames g_frames;
pairs g_pairs;
std::map<uint16_t, int> g_watch;  // watched ports and their watch counts
int g_fd = -1;
bool g_tried = false;  // the packet socket was tried (and maybe failed)
bool g_use_socket = true;
bool g_fed = false;  // frames came through origin_take_frame: they are looked up as read ones
std::atomic<origin_neigh_fn> g_neigh{nullptr};
std::atomic<origin_clock_fn> g_clock{nullptr};

// The time frames are stamped and let go by (origin_set_clock).
clock_type::time_point now_time() {
  const origin_clock_fn fn = g_clock.load();
  return fn != nullptr ? fn() : clock_type::now();
}

// The ports the filter takes: those watched (5353 and 1900 by the mDNS
// listener and the UPnP pass while they receive on them, beyond the bound
// of the others). Under g_mu.
std::vector<uint16_t> ports_now() {
  std::vector<uint16_t> p;
  for (uint16_t fixed : {PORT_MDNS, PORT_SSDP})
    if (g_watch.count(fixed) != 0) p.push_back(fixed);
  const size_t others = p.size() + ORIGIN_PORTS_MAX;
  for (const auto &w : g_watch) {
    if (w.first == PORT_MDNS || w.first == PORT_SSDP) continue;
    if (p.size() >= others) break;
    p.push_back(w.first);
  }
  return p;
}

// Whether the filter takes frames to the port. Under g_mu.
bool port_taken(uint16_t port) {
  for (uint16_t p : ports_now())
    if (p == port) return true;
  return false;
}

bool attach_filter(int fd) {
  std::vector<sock_filter> code = frame_filter(ports_now());
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

void open_socket() {
  g_tried = true;
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    vlog_info("Senders of mDNS and SSDP are told apart by the neighbour table only: no packet "
              "socket (%s)\n",
              strerror(errno));
    return;
  }
  if (!attach_filter(fd)) {
    vlog_warn("Senders of mDNS and SSDP are told apart by the neighbour table only: the frame "
              "filter was refused (%s)\n",
              strerror(errno));
    close(fd);
    return;
  }
  // The kernel's word on each frame's checksum.
  const int on = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
    vlog_warn("Senders of mDNS and SSDP are told apart by the neighbour table only: no "
              "checksum status from the packet socket (%s)\n",
              strerror(errno));
    close(fd);
    return;
  }
  const int buf = RCVBUF;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // Frames that came before the filter was in place are of any kind.
  uint8_t junk[64];
  for (int i = 0; i < ORIGIN_DRAIN_MAX && recv(fd, junk, sizeof junk, 0) >= 0; i++) {
  }
  g_fd = fd;
}

// One frame read from the packet socket (got bytes of an IP packet of len),
// with its link-layer address and the kernel's word on its checksum
// (tp_status of PACKET_AUXDATA): kept when it is a whole UDP datagram, or
// the first fragment of one (its UDP header and at least the payload bytes
// compared), that the host's IP and UDP layers may take. What they are
// sure to drop (a wrong IPv4 header or UDP checksum, lengths that do not
// add up) is not kept; what they may drop for any other reason (a VLAN the
// router lacks, an IP option, a fragment whose rest never comes) is seen
// here all the same and kept: it only ever makes the datagram it could
// have carried ambiguous (origin_of), never another sender's.
void keep_frame(const uint8_t *pkt, size_t got, size_t len, const sockaddr_ll &ll,
                uint32_t status, clock_type::time_point now) {
  if (got < len) return;  // not all of it captured: its checksum cannot be checked
  if (ll.sll_hatype != ARPHRD_ETHER || ll.sll_halen != 6 || ll.sll_pkttype > PACKET_MULTICAST)
    return;
  // A multicast or broadcast MAC is no sender's.
  if (ll.sll_addr[0] & 1) return;
  const uint16_t proto = ntohs(ll.sll_protocol);
  bool first_fragment = false;
  bool options = false;  // an IPv6 options header came before UDP
  int family;
  size_t hdr;
  const uint8_t *src, *dst;
  if (proto == ETH_P_IP && got >= 20 && (pkt[0] >> 4) == 4) {
    hdr = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    // A later fragment has no UDP header; the first one (more fragments,
    // offset 0) stands for the datagram reassembled from it.
    if (hdr < 20 || got < hdr || pkt[9] != IPPROTO_UDP || (get16(pkt + 6) & 0x1fff) != 0)
      return;
    first_fragment = (get16(pkt + 6) & 0x2000) != 0;
    if (!sum_ok(sum16(pkt, hdr, 0))) return;
    const size_t total = get16(pkt + 2);
    if (total < hdr || total > got) return;
    got = total;  // what follows the packet (link-layer padding) is no part of it
    family = AF_INET;
    src = pkt + 12;
    dst = pkt + 16;
  } else if (proto == ETH_P_IPV6 && got >= 40 && (pkt[0] >> 4) == 6) {
    const size_t total = 40 + static_cast<size_t>(get16(pkt + 4));
    if (total > got) return;
    got = total;
    // The header chain up to UDP: hop-by-hop options (first only),
    // destination options, and one fragment header of offset 0 (the first
    // fragment stands for the datagram reassembled from it; without "more
    // fragments" it is the whole datagram). A routing header, a later
    // fragment or a longer chain: not kept.
    uint8_t next = pkt[6];
    size_t at = 40;
    bool fragment = false;
    for (int i = 0; next != IPPROTO_UDP; i++) {
      if (i == IPV6_CHAIN_MAX || at + 8 > got) return;
      if (next == IPPROTO_FRAGMENT) {
        if (fragment || (get16(pkt + at + 2) & 0xfff8) != 0) return;
        fragment = true;
        first_fragment = (get16(pkt + at + 2) & 1) != 0;
        next = pkt[at];
        at += 8;
      } else if ((next == IPPROTO_HOPOPTS && at == 40) || next == IPPROTO_DSTOPTS) {
        options = true;
        next = pkt[at];
        at += (static_cast<size_t>(pkt[at + 1]) + 1) * 8;
      } else {
        return;
      }
    }
    hdr = at;
    family = AF_INET6;
    src = pkt + 8;
    dst = pkt + 24;
  } else {
    return;
  }
  if (got < hdr + 8) return;
  const uint8_t *udp = pkt + hdr;
  // The filter let a chain with options through whatever its port.
  if (options && !port_taken(get16(udp + 2))) return;
  const size_t ulen = get16(udp + 4);
  if (ulen < 8) return;
  const size_t plen = ulen - 8;
  if (first_fragment) {
    // The rest of the datagram comes in later fragments: its checksum is
    // the reassembling host's to check. The fragment is matched by the
    // payload bytes it carries (compared): a first fragment shorter than
    // the bytes a whole datagram is matched by, whoever sent it, can only
    // add its MAC to those that could have carried the datagram.
    if (hdr + ulen <= got) return;
    const size_t n = compared(plen, got - hdr - 8);
    if (n == 0) return;
    g_frames.add(frame_key(family, src, dst, get16(udp), get16(udp + 2), ll.sll_ifindex, plen, n,
                           fnv1a(udp + 8, n)),
                 mac_text(ll.sll_addr), lan_known_frame_at(family, src, ll.sll_addr), now);
    return;
  }
  if (hdr + ulen > got) return;
  // A checksum left for the hardware (the frame was sent on this host) or
  // checked by it is taken as the UDP layer takes it.
  if (!(status & (TP_STATUS_CSUMNOTREADY | TP_STATUS_CSUM_VALID)) &&
      !udp_sum_ok(family, src, dst, udp, ulen))
    return;
  const size_t n = compared(plen, plen);
  g_frames.add(frame_key(family, src, dst, get16(udp), get16(udp + 2), ll.sll_ifindex, plen, n,
                         fnv1a(udp + 8, n)),
               mac_text(ll.sll_addr), lan_known_frame_at(family, src, ll.sll_addr), now);
}

// Reads the frames waiting (a bounded number) and lets old ones go. Under
// g_mu.
void drain() {
  const auto now = now_time();
  if (g_fd >= 0) {
    static uint8_t pkt[SNAP];  // under g_mu
    for (int i = 0; i < ORIGIN_DRAIN_MAX; i++) {
      sockaddr_ll ll{};
      iovec iov{pkt, sizeof pkt};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
      msghdr mh{};
      mh.msg_name = &ll;
      mh.msg_namelen = sizeof ll;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(g_fd, &mh, MSG_TRUNC);
      if (n < 0) break;
      uint32_t status = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
          tpacket_auxdata aux;
          memcpy(&aux, CMSG_DATA(c), sizeof aux);
          status = aux.tp_status;
        }
      }
      const size_t got = static_cast<size_t>(n) < sizeof pkt ? static_cast<size_t>(n) : sizeof pkt;
      keep_frame(pkt, got, static_cast<size_t>(n), ll, status, now);
    }
  }
  g_frames.expire(now);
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

// The source port of a socket address.
uint16_t port_of(const sockaddr *src) {
  if (src->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(src)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(src)->sin6_port);
}

// Whose datagram it is, given what every frame that could have carried it
// says. One MAC: that device's. Several: the frames the kernel dropped (a
// tag of a VLAN the router lacks, an IP option, a fragment never completed,
// all seen here first) may be anyone's copies, so the datagram is
// ambiguous: it counts to the MAC the router gave the address's lease to
// when that MAC is among them, and otherwise to the origin of these MACs
// together ("aa:..+bb:..", or past ORIGIN_KEY_MACS of them their number and
// the digest of the set), which none of them fills alone: a copy never
// moves an honest device's datagram into its sender's share, nor the
// sender's own into an honest device's.
std::string attribute(const frames::seen_by &by, const std::string &lease) {
  if (by.count == 1) return by.macs.front();
  if (by.leased) return lease;
  if (by.count <= ORIGIN_KEY_MACS) {
    std::string o;
    for (const std::string &m : by.macs) {
      if (!o.empty()) o += '+';
      o += m;
    }
    return o;
  }
  char text[64];
  snprintf(text, sizeof text, "%zu MACs %016llx", by.count,
           static_cast<unsigned long long>(by.digest));
  return text;
}

// Whether text is one MAC as mac_text writes it; its bytes in mac.
bool parse_mac_text(const std::string &text, uint8_t mac[6]) {
  unsigned v[6];
  char tail;
  if (text.size() != 17 || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2],
                                  &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// An IPv4 datagram of one MAC is that device's own only when the router
// leased its source address to that MAC, or leased neither: the source
// leased to another MAC, or a MAC with a lease sending from an address
// not leased to it, is a device writing in another's name (its own MAC
// with a leased device's address, or a leased device's MAC with an address
// of its own). Such a datagram counts to the MAC at that address ("MAC as
// address"), a share no leased device holds, whose bounds are an unknown
// sender's. IPv6 the same: a datagram of a leased MAC is that device's own
// only from an address that is positively its own (lan_known_v6_own: the
// address of its lease, its link-local address made from its MAC, or one
// it named in what it sent from its leased IPv4 address); from any other
// it counts to "MAC as address", so that frames bearing a leased device's
// MAC from addresses of the sender's choosing spend no share of that
// device's.
std::string own_or_forged(const std::string &origin, int family, const uint8_t *addr,
                          const std::string &lease) {
  uint8_t mac[6];
  if (!parse_mac_text(origin, mac)) return origin;  // several MACs: none holds it alone
  bool forged = false;
  if (!lease.empty()) {
    forged = lease != origin;
  } else if (family == AF_INET) {
    uint8_t own[4];
    forged = lan_known_v4_of(mac, own) && memcmp(own, addr, 4) != 0;
  } else {
    forged = lan_known_v6_own(mac, addr) == LAN_V6_OTHER;
  }
  if (!forged) return origin;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, addr, text, sizeof text) == nullptr) return ORIGIN_UNKNOWN;
  return origin + " as " + text;
}

// What every frame that could have carried a datagram (meta, from src at
// addr, its first `whole` payload bytes captured) says of it, *by: the
// frames of its own mark (the whole datagram, or a first fragment that
// carried that much) and those of each step below it (a first fragment
// that carried less), together; the oldest of them is taken. False when
// there is none. Under g_mu.
bool frames_of(int family, const uint8_t *addr, const sockaddr *src, const origin_dgram &meta,
               size_t whole, const std::string &lease, frames::seen_by *by) {
  size_t marks[16];
  size_t count = 0;
  for (size_t st = FRAGMENT_STEP_MIN; st < whole && st <= ORIGIN_HASH_BYTES / 2; st *= 2)
    marks[count++] = st;
  marks[count++] = whole;
  uint64_t h = FNV_START;
  size_t done = 0;
  bool any = false, exact = true;
  std::string first_key;
  clock_type::time_point first_seen{};
  std::set<std::string> names;
  *by = frames::seen_by{};
  for (size_t i = 0; i < count; i++) {
    h = fnv1a(meta.data + done, marks[i] - done, h);
    done = marks[i];
    const std::string key = frame_key(family, addr, meta.dst, port_of(src), meta.dst_port,
                                      meta.ifindex, meta.length, marks[i], h);
    frames::seen_by one;
    clock_type::time_point seen;
    if (!g_frames.look(key, lease, &one, &seen)) continue;
    if (!any || seen < first_seen) {
      first_seen = seen;
      first_key = key;
    }
    any = true;
    by->leased = by->leased || one.leased;
    by->count += one.count;
    by->digest += one.digest;
    exact = exact && one.count <= ORIGIN_KEY_MACS;
    names.insert(one.macs.begin(), one.macs.end());
  }
  if (!any) return false;
  // Every MAC is named: the set they make together. Otherwise the sets are
  // counted apart (a MAC in two counts twice): still a share none of them
  // holds alone.
  if (exact) {
    by->count = names.size();
    by->digest = 0;
    for (const std::string &m : names) by->digest += mac_digest(m);
  }
  for (const std::string &m : names) {
    if (by->macs.size() >= ORIGIN_KEY_MACS) break;
    by->macs.push_back(m);
  }
  g_frames.take(first_key);
  return true;
}

}  // namespace

void origin_prepare_socket(int fd, int family) {
  const int on = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  else setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

ssize_t origin_recv(int fd, void *buf, size_t size, sockaddr_storage *from, socklen_t *fromlen,
                    origin_dgram *meta) {
  *meta = origin_dgram{};
  iovec iov{buf, size};
  alignas(cmsghdr) char control[256];
  msghdr mh{};
  mh.msg_name = from;
  mh.msg_namelen = fromlen != nullptr ? *fromlen : sizeof *from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &mh, MSG_TRUNC);
  if (n < 0) return n;
  if (fromlen != nullptr) *fromlen = mh.msg_namelen;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      meta->ifindex = pi.ipi_ifindex;
      meta->dst_family = AF_INET;
      memcpy(meta->dst, &pi.ipi_addr, 4);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      meta->ifindex = static_cast<int>(pi.ipi6_ifindex);
      meta->dst_family = AF_INET6;
      memcpy(meta->dst, &pi.ipi6_addr, 16);
    }
  }
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) == 0)
    meta->dst_port = port_of(reinterpret_cast<sockaddr *>(&local));
  meta->data = static_cast<const uint8_t *>(buf);
  meta->length = static_cast<size_t>(n);
  meta->captured = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size;
  return n;
}

std::string origin_of(const sockaddr *src, const origin_dgram *meta) {
  int family;
  uint8_t addr[16];
  if (!address_of(src, &family, addr)) return ORIGIN_UNKNOWN;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if ((g_fd >= 0 || g_fed) && meta != nullptr) {
      drain();
      // The datagram's own frame, or nothing: the address's other frames
      // say nothing of this datagram.
      const size_t need = meta->length < ORIGIN_HASH_BYTES ? meta->length : ORIGIN_HASH_BYTES;
      if (meta->dst_family != family || meta->data == nullptr || meta->captured < need)
        return ORIGIN_UNKNOWN;
      // The lease of the source address decides only when its MAC shows
      // frames of its own (lan_known_lease_shown).
      uint8_t leased[6];
      const std::string lease =
          lan_known_lease_shown(family, addr, leased) ? mac_text(leased) : std::string();
      frames::seen_by by;
      if (!frames_of(family, addr, src, *meta, need, lease, &by)) return ORIGIN_UNKNOWN;
      return own_or_forged(attribute(by, lease), family, addr, lease);
    }
    if (g_fd >= 0) return ORIGIN_UNKNOWN;
    const std::string *mac = g_pairs.find(addr_key(family, addr));
    if (mac != nullptr) return *mac;
  }
  const origin_neigh_fn fn = g_neigh.load();
  uint8_t mac[6];
  if (fn != nullptr && fn(family, addr, mac, 0) == 0 && !(mac[0] & 1)) return mac_text(mac);
  return ORIGIN_UNKNOWN;
}

bool origin_lease_holder(int family, const uint8_t *addr, uint8_t mac[6]) {
  bool frames;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    frames = g_fd >= 0 || g_fed;
  }
  return frames ? lan_known_lease_shown(family, addr, mac) : lan_known_lease_of(family, addr, mac);
}

void origin_open() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fd < 0 && !g_tried && g_use_socket) open_socket();
}

void origin_tick() {
  std::lock_guard<std::mutex> lock(g_mu);
  drain();
}

void origin_watch_port(uint16_t port) {
  if (port == 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_watch[port]++ == 0 && g_fd >= 0 && !attach_filter(g_fd))
    vlog_warn("Frame filter not updated for port %u: %s\n", port, strerror(errno));
}

void origin_unwatch_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_watch.find(port);
  if (it == g_watch.end()) return;
  if (--it->second > 0) return;
  g_watch.erase(it);
  if (g_fd >= 0) attach_filter(g_fd);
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

size_t origin_frames() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_frames.order.size();
}

void origin_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_tried = false;
  g_fed = false;
  g_pairs.clear();
  g_frames.clear();
}

void origin_take_frame(const uint8_t *pkt, size_t len, int ifindex, const uint8_t mac[6]) {
  if (pkt == nullptr || mac == nullptr || len == 0) return;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons((pkt[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
  ll.sll_ifindex = ifindex;
  ll.sll_hatype = ARPHRD_ETHER;
  ll.sll_pkttype = PACKET_HOST;
  ll.sll_halen = 6;
  memcpy(ll.sll_addr, mac, 6);
  std::lock_guard<std::mutex> lock(g_mu);
  g_fed = true;
  keep_frame(pkt, len, len, ll, TP_STATUS_CSUM_VALID, now_time());
}

origin_index_work origin_work() {
  std::lock_guard<std::mutex> lock(g_mu);
  origin_index_work w;
  w.most_visits = g_frames.index.most_visits();
  w.refused = g_frames.index.refused();
  w.buckets = g_frames.index.buckets();
  w.pushed_out = g_frames.pushed_out;
  return w;
}

void origin_set_clock(origin_clock_fn fn) { g_clock.store(fn); }

void origin_use_packet_socket(bool on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_use_socket = on;
}
