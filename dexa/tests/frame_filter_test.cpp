// Which frames the packet socket takes: only UDP to a port the program
// watches, and to a multicast group only when it is one of the groups the
// program's sockets join (SSDP's and mDNS's). Frames to any other group or
// port would cost the reader work and the store room, and a LAN host
// flooding them would starve the datagrams the program must read. The
// test has a network of its own (a veth pair, fz0 the router's side) and
// writes its frames raw into fz1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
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
#include <cstring>
#include <vector>

#include "data_provider/origin.h"
#include "frame_bytes.h"
#include "fuzz_netns.h"
#include "vlog.h"

namespace {

const uint8_t kSender[6] = {0x02, 0x4e, 0, 0, 0, 0x05};

int g_tx = -1;
int g_seen = -1;  // every frame fz0 receives, read after the packet socket has it
uint8_t g_mac0[6];
size_t g_sent = 0, g_arrived = 0;

// Set up before main, while the process has one thread.
const bool g_net = [] {
  vlog_set_level(0);
  if (!fuzz_own_network()) return false;
  if (!fuzz_lan_pair()) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "fz0");
  const bool got = s >= 0 && ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
  if (s >= 0) close(s);
  if (!got) return false;
  memcpy(g_mac0, ifr.ifr_hwaddr.sa_data, 6);
  g_tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = static_cast<int>(if_nametoindex("fz1"));
  if (g_tx < 0 || bind(g_tx, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) return false;
  // The kernel hands a frame to the packet sockets bound to no interface
  // (the program's) before those bound to the interface (this one): once
  // this one has a frame, the program's has it too.
  g_seen = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(if_nametoindex("fz0"));
  return g_seen >= 0 && bind(g_seen, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
}();

// Writes one Ethernet frame of a UDP datagram from the sender to dst (an
// IPv4 or IPv6 address as text), port dport, with right checksums; the
// destination MAC is to_mac, or else the group's, broadcast, or fz0's.
void send_udp(const char *dst, uint16_t dport, const uint8_t *to_mac = nullptr) {
  const bool v6 = strchr(dst, ':') != nullptr;
  uint8_t d[16] = {}, src[16] = {};
  inet_pton(v6 ? AF_INET6 : AF_INET, dst, d);
  inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "fd77::5" : "10.77.0.5", src);
  const char payload[] = "M-SEARCH * HTTP/1.1\r\n\r\n";
  const size_t plen = sizeof payload - 1, ulen = 8 + plen, alen = v6 ? 16 : 4;
  std::vector<uint8_t> f(14);
  if (to_mac != nullptr) memcpy(f.data(), to_mac, 6);
  else frame_dst_mac(v6, d, g_mac0, f.data());
  memcpy(&f[6], kSender, 6);
  frame_put16(&f[12], v6 ? 0x86dd : 0x0800);
  std::vector<uint8_t> ip(v6 ? 40 : 20, 0);
  if (v6) {
    ip[0] = 0x60;
    frame_put16(&ip[4], static_cast<uint16_t>(ulen));
    ip[6] = IPPROTO_UDP;
    ip[7] = 255;
    memcpy(&ip[8], src, 16);
    memcpy(&ip[24], d, 16);
  } else {
    ip[0] = 0x45;
    frame_put16(&ip[2], static_cast<uint16_t>(20 + ulen));
    ip[8] = 255;
    ip[9] = IPPROTO_UDP;
    memcpy(&ip[12], src, 4);
    memcpy(&ip[16], d, 4);
    frame_put16(&ip[10], frame_fold(frame_sum16(ip.data(), 20)));
  }
  std::vector<uint8_t> u(ulen, 0);
  frame_put16(&u[0], 40000);
  frame_put16(&u[2], dport);
  frame_put16(&u[4], static_cast<uint16_t>(ulen));
  memcpy(&u[8], payload, plen);
  const uint32_t s =
      frame_sum16(src, alen) + frame_sum16(d, alen) + IPPROTO_UDP + static_cast<uint32_t>(ulen);
  frame_put16(&u[6], frame_fold(frame_sum16(u.data(), ulen, s)));
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), u.begin(), u.end());
  ASSERT_EQ(send(g_tx, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  g_sent++;
}

// The frames the store holds once every frame written has reached fz0
// (and so the program's packet socket) and its queue is read.
size_t kept() {
  uint8_t buf[2048];
  while (g_arrived < g_sent) {
    pollfd p{g_seen, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;  // never in a working network
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    const ssize_t n =
        recvfrom(g_seen, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n >= 12 && memcmp(buf + 6, kSender, 6) == 0) g_arrived++;
  }
  EXPECT_EQ(g_arrived, g_sent) << "frames written that never reached fz0";
  origin_tick();
  return origin_frames();
}

}  // namespace

TEST(FrameFilter, OnlyWatchedPortsAndJoinedGroupsAreTaken) {
  ASSERT_TRUE(g_net) << "no network of the test's own";
  origin_use_packet_socket(true);
  origin_reset();
  origin_open();
  ASSERT_EQ(kept(), 0u);

  struct {
    const char *dst;
    uint16_t port;
    bool taken;
  } const cases[] = {
      {"239.255.255.250", 1900, true},  {"ff02::c", 1900, true},
      {"224.0.0.251", 5353, true},      {"ff02::fb", 5353, true},
      {"10.77.0.1", 1900, true},        {"fd77::1", 5353, true},
      {"255.255.255.255", 1900, true},  {"10.77.0.1", 41900, true},
      {"224.0.0.99", 1900, false},      {"ff02::99", 1900, false},
      {"239.255.255.251", 5353, false}, {"ff05::c", 1900, false},
      {"ff02::1:c", 1900, false},       {"10.77.0.1", 1901, false},
  };
  // Nothing is taken before its port is watched: a program that does not
  // listen for mDNS (lanprobe) reads no frame to 5353.
  for (const auto &c : cases) send_udp(c.dst, c.port);
  EXPECT_EQ(kept(), 0u);
  origin_watch_port(1900);
  for (const auto &c : cases) send_udp(c.dst, c.port);
  size_t want = 0;
  for (const auto &c : cases) want += c.taken && c.port == 1900;
  EXPECT_EQ(kept(), want);
  origin_watch_port(5353);
  origin_watch_port(41900);
  size_t before = origin_frames();
  for (const auto &c : cases) {
    send_udp(c.dst, c.port);
    const size_t now = kept();
    EXPECT_EQ(now - before, c.taken ? 1u : 0u) << c.dst << " port " << c.port;
    before = now;
  }
  // A datagram to the router's own address in a frame to a link-layer
  // group, which the kernel takes as any other: its frame is taken too.
  const uint8_t group4[6] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa};
  const uint8_t group6[6] = {0x33, 0x33, 0, 0, 0, 0x0c};
  send_udp("10.77.0.1", 1900, group4);
  send_udp("fd77::1", 1900, group6);
  EXPECT_EQ(kept(), before + 2);
  before += 2;
  // Unwatched again: 5353 is no longer taken, 1900 still is.
  origin_unwatch_port(5353);
  send_udp("224.0.0.251", 5353);
  send_udp("239.255.255.250", 1900);
  EXPECT_EQ(kept(), before + 1);
  origin_unwatch_port(1900);
  origin_unwatch_port(41900);
  origin_reset();
}
