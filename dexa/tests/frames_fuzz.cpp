// The packet-socket frame reader against a LAN host that writes its own
// Ethernet frames. In the target's own network namespace, a veth pair:
// fz0 is the router's LAN side, with the program's UDP sockets (mDNS 5353,
// SSDP 1900 and a search socket's own port, the groups joined on fz0) and
// the packet socket; fz1 is the host, whose frames the target writes raw.
// Each input is a series of frames; afterwards every datagram the sockets
// received is read as the daemon reads it and its origin asked.
//
// One frame from the input: source MAC, source address, destination,
// source and destination port (each a byte choosing from a small table),
// a byte of flags that spoil the frame (bad IP checksum, a fragment, IPv4
// options, UDP length shorter or longer, another protocol, the bytes as
// they come instead of headers), a payload length and the payload.
//
// Checked: a datagram's origin is "unknown", the MAC of a frame the host
// wrote that could have carried that very datagram (same addresses, ports,
// length and compared payload bytes), or, when frames of several MACs
// could have, those MACs together: never the MAC of another frame with the
// same source address (a frame written as raw bytes may carry any
// datagram: its MAC is allowed for any); the frames kept stay within their
// bound.
// With FRAMES_FUZZ_TRACE set, each datagram and its origin are printed.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_provider/frame_index.h"
#include "data_provider/origin.h"
#include "frame_bytes.h"
#include "fuzz_netns.h"
#include "vlog.h"

namespace {

constexpr uint16_t kSearchPort = 41900;
const uint8_t kMacs[][6] = {{0x02, 0, 0, 0, 0, 0x05},
                            {0x02, 0, 0, 0, 0, 0x06},
                            {0x02, 0, 0, 0, 0, 0x07},
                            {0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
                            {0x01, 0x00, 0x5e, 0, 0, 0xfb},  // a group's: no sender's
                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const char *const kSrc4[] = {"10.77.0.5", "10.77.0.6", "10.77.0.1", "0.0.0.0", "10.77.0.255"};
const char *const kDst4[] = {"224.0.0.251", "239.255.255.250", "10.77.0.1", "224.0.0.99",
                             "255.255.255.255"};
const char *const kSrc6[] = {"fd77::5", "fe80::5", "fd77::6", "fd77::1"};
const char *const kDst6[] = {"ff02::fb", "ff02::c", "fd77::1", "ff02::99"};
const uint16_t kPorts[] = {5353, 1900, kSearchPort, 41234, 9};
// The MACs of frames written as raw bytes (whatever datagram they carry).
const std::string kRaw = "raw";

bool g_ok = false;
// With FRAMES_FUZZ_TRACE set: each datagram read and its origin.
const bool g_trace = getenv("FRAMES_FUZZ_TRACE") != nullptr;
int g_ifindex = 0;     // fz0, the router's side
uint8_t g_mac0[6];     // fz0's MAC
int g_tx = -1;         // raw frames out of fz1
int g_socks[2][3];     // [v4, v6][5353, 1900, search]

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "frames_fuzz: %s\n", what);
  abort();
}

int udp_socket(int family, uint16_t port) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  origin_prepare_socket(fd, family);
  if (family == AF_INET) {
    for (const char *g : {"224.0.0.251", "239.255.255.250"}) {
      ip_mreqn m{};
      inet_pton(AF_INET, g, &m.imr_multiaddr);
      m.imr_ifindex = g_ifindex;
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
  } else {
    for (const char *g : {"ff02::fb", "ff02::c"}) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, g, &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = static_cast<unsigned>(g_ifindex);
      setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
  }
  return fd;
}

bool setup() {
  vlog_set_level(0);
  if (!fuzz_own_network()) return false;
  if (!fuzz_lan_pair()) return false;
  g_ifindex = static_cast<int>(if_nametoindex("fz0"));
  const int tx_if = static_cast<int>(if_nametoindex("fz1"));
  if (g_ifindex == 0 || tx_if == 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "fz0");
  if (s < 0 || ioctl(s, SIOCGIFHWADDR, &ifr) != 0) return false;
  memcpy(g_mac0, ifr.ifr_hwaddr.sa_data, 6);
  close(s);
  g_tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = tx_if;
  ll.sll_protocol = 0;
  if (g_tx < 0 || bind(g_tx, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) return false;
  const uint16_t ports[3] = {5353, 1900, kSearchPort};
  for (uint16_t p : ports) origin_watch_port(p);
  for (int f = 0; f < 2; f++)
    for (int p = 0; p < 3; p++) {
      g_socks[f][p] = udp_socket(f == 0 ? AF_INET : AF_INET6, ports[p]);
      if (g_socks[f][p] < 0) return false;
    }
  return true;
}

// What ties a datagram to the frames that may have carried it.
std::string dgram_key(int family, const uint8_t *src, const uint8_t *dst, uint16_t sport,
                      uint16_t dport, const uint8_t *payload, size_t len) {
  const size_t alen = family == AF_INET ? 4 : 16;
  std::string k(1, family == AF_INET ? '4' : '6');
  k.append(reinterpret_cast<const char *>(src), alen);
  k.append(reinterpret_cast<const char *>(dst), alen);
  k += std::to_string(sport) + "/" + std::to_string(dport) + "/" + std::to_string(len) + "/";
  k.append(reinterpret_cast<const char *>(payload), len < ORIGIN_HASH_BYTES ? len : ORIGIN_HASH_BYTES);
  return k;
}

std::string mac_text(const uint8_t *m) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

struct Reader {
  const uint8_t *p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    left--;
    return *p++;
  }
};

// Writes one frame from the input; the keys its datagram may be read under
// get its MAC.
void write_frame(Reader &in, std::map<std::string, std::set<std::string>> *sent) {
  const uint8_t *smac = kMacs[in.byte() % (sizeof kMacs / sizeof kMacs[0])];
  const uint8_t fam_src = in.byte();
  const uint8_t dsel = in.byte();
  const uint16_t sport = kPorts[in.byte() % (sizeof kPorts / sizeof kPorts[0])];
  const uint16_t dport = kPorts[in.byte() % (sizeof kPorts / sizeof kPorts[0])];
  const uint8_t flags = in.byte();
  size_t plen = in.byte();
  if (plen > in.left) plen = in.left;
  const uint8_t *payload = in.p;
  in.p += plen;
  in.left -= plen;

  const bool v6 = fam_src & 0x80;
  uint8_t src[16] = {}, dst[16] = {};
  if (v6) {
    inet_pton(AF_INET6, kSrc6[fam_src % (sizeof kSrc6 / sizeof kSrc6[0])], src);
    inet_pton(AF_INET6, kDst6[dsel % (sizeof kDst6 / sizeof kDst6[0])], dst);
  } else {
    inet_pton(AF_INET, kSrc4[fam_src % (sizeof kSrc4 / sizeof kSrc4[0])], src);
    inet_pton(AF_INET, kDst4[dsel % (sizeof kDst4 / sizeof kDst4[0])], dst);
  }
  std::vector<uint8_t> f(14, 0);
  // The destination MAC: a group's for a group, else fz0's.
  frame_dst_mac(v6, dst, g_mac0, &f[0]);
  memcpy(&f[6], smac, 6);
  frame_put16(&f[12], v6 ? ETH_P_IPV6 : ETH_P_IP);
  if (flags & 0x80) {
    // The bytes as they come, behind an Ethernet header.
    f.insert(f.end(), payload, payload + plen);
    send(g_tx, f.data(), f.size(), 0);
    (*sent)[kRaw].insert(mac_text(smac));
    return;
  }
  const size_t ulen = 8 + plen;
  uint16_t ulen_field = static_cast<uint16_t>(ulen);
  if (flags & 0x10) ulen_field = static_cast<uint16_t>(ulen > 8 ? ulen - 1 : ulen);
  if (flags & 0x20) ulen_field = static_cast<uint16_t>(ulen + 4);
  const uint8_t proto = (flags & 0x40) ? 17 + 1 : 17;
  std::vector<uint8_t> udp(ulen, 0);
  frame_put16(&udp[0], sport);
  frame_put16(&udp[2], dport);
  frame_put16(&udp[4], ulen_field);
  if (plen) memcpy(&udp[8], payload, plen);
  // The UDP checksum over the pseudo header.
  const size_t alen = v6 ? 16 : 4;
  uint32_t s = frame_sum16(src, alen) + frame_sum16(dst, alen) + proto +
               static_cast<uint32_t>(ulen_field);
  uint16_t ck = frame_fold(frame_sum16(udp.data(), udp.size(), s));
  if (ck == 0) ck = 0xffff;
  frame_put16(&udp[6], ck);
  if (v6) {
    uint8_t h[40] = {0x60};
    frame_put16(h + 4, static_cast<uint16_t>(udp.size()));
    h[6] = proto;
    h[7] = 255;
    memcpy(h + 8, src, 16);
    memcpy(h + 24, dst, 16);
    f.insert(f.end(), h, h + 40);
  } else {
    const size_t ihl = (flags & 0x08) ? 24 : 20;
    std::vector<uint8_t> h(ihl, 0);
    h[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
    frame_put16(&h[2], static_cast<uint16_t>(ihl + udp.size()));
    uint16_t frag = 0;
    if (flags & 0x02) frag |= 0x2000;  // more fragments
    if (flags & 0x04) frag |= 1;       // a later fragment
    frame_put16(&h[6], frag);
    h[8] = 255;
    h[9] = proto;
    memcpy(&h[12], src, 4);
    memcpy(&h[16], dst, 4);
    if (ihl > 20) h[20] = 1;  // no-operation options
    if (ihl > 20) h[21] = 1;
    if (ihl > 20) h[22] = 1;
    if (ihl > 20) h[23] = 0;
    uint16_t hck = frame_fold(frame_sum16(h.data(), h.size()));
    if (flags & 0x01) hck = static_cast<uint16_t>(hck ^ 0x5a5a);
    frame_put16(&h[10], hck);
    f.insert(f.end(), h.begin(), h.end());
  }
  f.insert(f.end(), udp.begin(), udp.end());
  send(g_tx, f.data(), f.size(), 0);
  // The datagram a socket may read from it: the payload the UDP length
  // gives.
  const size_t dlen = ulen_field >= 8 && ulen_field <= ulen ? ulen_field - 8u : plen;
  (*sent)[dgram_key(v6 ? AF_INET6 : AF_INET, src, dst, sport, dport, payload, dlen)].insert(
      mac_text(smac));
}

// Reads every datagram waiting and checks the origin given to each.
int read_all(const std::map<std::string, std::set<std::string>> &sent) {
  int n = 0;
  uint8_t buf[9000];
  for (int f = 0; f < 2; f++)
    for (int p = 0; p < 3; p++) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        origin_dgram meta;
        const ssize_t r = origin_recv(g_socks[f][p], buf, sizeof buf, &from, &flen, &meta);
        if (r < 0) break;
        n++;
        const std::string o = origin_of(reinterpret_cast<sockaddr *>(&from), &meta);
        if (g_trace) {
          char text[INET6_ADDRSTRLEN] = "";
          if (from.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, text, sizeof text);
          else
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, text,
                      sizeof text);
          fprintf(stderr, "datagram from %s to port %u, %zd bytes: %s\n", text, meta.dst_port, r,
                  o.c_str());
        }
        if (o == ORIGIN_UNKNOWN) continue;
        uint8_t src[16] = {};
        uint16_t sport;
        int fam;
        if (from.ss_family == AF_INET) {
          const auto *a = reinterpret_cast<sockaddr_in *>(&from);
          memcpy(src, &a->sin_addr, 4);
          sport = ntohs(a->sin_port);
          fam = AF_INET;
        } else {
          const auto *a = reinterpret_cast<sockaddr_in6 *>(&from);
          memcpy(src, &a->sin6_addr, 16);
          sport = ntohs(a->sin6_port);
          fam = AF_INET6;
        }
        const auto it = sent.find(dgram_key(fam, src, meta.dst, sport, meta.dst_port, buf,
                                            static_cast<size_t>(r)));
        const auto raw = sent.find(kRaw);
        const auto wrote = [&](const std::string &mac) {
          return (it != sent.end() && it->second.count(mac) != 0) ||
                 (raw != sent.end() && raw->second.count(mac) != 0);
        };
        // An ambiguous datagram counts to the MACs of its frames together:
        // "a+b" (each one of them), or their number and digest.
        unsigned long many = 0;
        char digest[17];
        if (sscanf(o.c_str(), "%lu MACs %16s", &many, digest) == 2) {
          const size_t could = (it != sent.end() ? it->second.size() : 0) +
                               (raw != sent.end() ? raw->second.size() : 0);
          if (many <= ORIGIN_KEY_MACS || many > could)
            fail("a datagram counted to more MACs than frames that could carry it");
          continue;
        }
        size_t at = 0, parts = 0;
        for (;;) {
          const size_t plus = o.find('+', at);
          const std::string mac = o.substr(at, plus == std::string::npos ? plus : plus - at);
          if (!wrote(mac)) fail("a datagram counted to a MAC whose frame did not carry it");
          parts++;
          if (plus == std::string::npos) break;
          at = plus + 1;
        }
        if (parts > ORIGIN_KEY_MACS) fail("an ambiguous datagram's origin names too many MACs");
      }
    }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_ok = setup();
  if (!g_ok) origin_use_packet_socket(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ok) return 0;
  origin_open();
  std::map<std::string, std::set<std::string>> sent;
  Reader in{data, size};
  for (int i = 0; i < 64 && in.left > 0; i++) write_frame(in, &sent);
  // The kernel hands the frames on before the writes return; a short wait
  // covers a delay.
  pollfd p{g_socks[0][0], POLLIN, 0};
  poll(&p, 1, 1);
  read_all(sent);
  origin_tick();
  if (origin_frames() > ORIGIN_FRAMES_MAX) fail("frames kept past their bound");
  if (origin_work().most_visits > FRAME_INDEX_CHAIN_MAX)
    fail("one frame visited more index entries than a bucket holds");
  // The next input starts with no frame waiting.
  origin_reset();
  return 0;
}
