// A LAN host's flood of frames that dexa's packet socket takes and the
// router's IP layer drops: IPv4 UDP to the mDNS group and port, from the
// host's own MAC and address, with a wrong IPv4 header checksum. Written on a raw
// packet socket as fast as it can, up to RATE frames a second, until its
// standard input closes; prints "ready" once its socket is up, and at the
// end the number of frames sent.
//
//   dexa_frame_flood IFNAME MAC ADDRESS RATE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

uint16_t sum16(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s IFNAME MAC ADDRESS RATE\n", argv[0]);
    return 2;
  }
  uint8_t mac[6];
  if (sscanf(argv[2], "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3],
             &mac[4], &mac[5]) != 6)
    return 2;
  in_addr src{};
  if (inet_pton(AF_INET, argv[3], &src) != 1) return 2;
  const long rate = atol(argv[4]);
  const int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) return perror("socket"), 1;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  if (ll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0)
    return perror("bind"), 1;

  uint8_t f[14 + 20 + 8 + 32] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  memcpy(f + 6, mac, 6);
  f[12] = 0x08;
  uint8_t *ip = f + 14;
  ip[0] = 0x45;
  ip[2] = 0, ip[3] = 20 + 8 + 32;
  ip[8] = 255;
  ip[9] = 17;
  memcpy(ip + 12, &src, 4);
  ip[16] = 224, ip[17] = 0, ip[18] = 0, ip[19] = 251;
  // No packet's header checksum: the IP layer drops it.
  const uint16_t hs = sum16(ip, 20) ^ 0x5a5a;
  ip[10] = static_cast<uint8_t>(hs >> 8), ip[11] = static_cast<uint8_t>(hs);
  uint8_t *udp = ip + 20;
  udp[0] = 0x14, udp[1] = 0xe9, udp[2] = 0x14, udp[3] = 0xe9;  // 5353 -> 5353
  udp[5] = 8 + 32;
  memset(udp + 8, 'x', 32);

  printf("ready\n");
  fflush(stdout);
  unsigned long long sent = 0;
  const auto start = std::chrono::steady_clock::now();
  pollfd in{0, POLLIN, 0};
  for (;;) {
    if (poll(&in, 1, 0) > 0) break;  // input closed (or a line): stop
    for (int i = 0; i < 256; i++)
      if (send(fd, f, sizeof f, 0) == static_cast<ssize_t>(sizeof f)) sent++;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rate > 0 && static_cast<double>(sent) > secs * static_cast<double>(rate))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  printf("%llu\n", sent);
  return 0;
}
