// Cost of one frame taken into a full store of frames waiting for their
// datagram, the store then choosing which frame gives way: frames of one
// MAC (the baseline), of 64 MACs in turn, and each of a MAC of its own (the
// most MACs the choice has to order). Each is printed as a ratio to the
// one-MAC figure of the same run. Goal: the ratio stays below 3 (the choice
// costs a few ordered-map steps per frame, however many MACs there are).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "data_provider/origin.h"

namespace {

std::map<int, double> g_ns;  // kind, ns per frame

// An mDNS answer over IPv6 from the source numbered n to a group no socket
// joined, with its UDP checksum taken as verified.
std::vector<uint8_t> packet(uint64_t n) {
  static const char payload[] = "\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00";
  const size_t plen = sizeof payload - 1, ulen = 8 + plen;
  std::vector<uint8_t> p(40 + ulen, 0);
  p[0] = 0x60;
  p[5] = static_cast<uint8_t>(ulen);
  p[6] = IPPROTO_UDP;
  p[7] = 255;
  inet_pton(AF_INET6, "fd00:77::", &p[8]);
  for (int i = 0; i < 8; i++) p[8 + 15 - i] = static_cast<uint8_t>(n >> (8 * i));
  inet_pton(AF_INET6, "ff02::99", &p[24]);
  uint8_t *u = &p[40];
  u[0] = u[2] = 5353 >> 8;
  u[1] = u[3] = 5353 & 0xff;
  u[5] = static_cast<uint8_t>(ulen);
  u[6] = 0x12;
  memcpy(u + 8, payload, plen);
  return p;
}

void mac_for(int kind, uint64_t n, uint8_t mac[6]) {
  const uint64_t m = kind == 0 ? 0 : kind == 1 ? n % 64 : n;
  const uint8_t b[6] = {0x02, 0x4e, static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                        static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
  memcpy(mac, b, 6);
}

void BM_FrameIntoFullStore(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  origin_use_packet_socket(false);
  origin_reset();
  uint64_t n = 0;
  uint8_t mac[6];
  for (; n < ORIGIN_FRAMES_MAX; n++) {
    const std::vector<uint8_t> p = packet(n);
    mac_for(kind, n, mac);
    origin_take_frame(p.data(), p.size(), 7, mac);
  }
  // The packets are made beforehand: only the store's work is timed.
  std::vector<std::vector<uint8_t>> pkts;
  for (uint64_t i = 0; i < 4096; i++) pkts.push_back(packet(n + i));
  size_t i = 0;
  for (auto _ : state) {
    mac_for(kind, n + i, mac);
    origin_take_frame(pkts[i].data(), pkts[i].size(), 7, mac);
    if (++i == pkts.size()) {
      i = 0;
      n += pkts.size();
    }
  }
  if (origin_frames() != ORIGIN_FRAMES_MAX) state.SkipWithError("the store is not full");
  origin_reset();
}
BENCHMARK(BM_FrameIntoFullStore)->Arg(0)->Arg(1)->Arg(2);

class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      int kind = 0;
      if (sscanf(r.benchmark_name().c_str(), "BM_FrameIntoFullStore/%d", &kind) == 1 &&
          r.iterations > 0)
        g_ns[kind] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double base = g_ns[0];
  if (base <= 0) return 1;
  static const char *const titles[] = {"one MAC", "64 MACs in turn", "a MAC per frame"};
  double worst = 0;
  for (int kind : {0, 1, 2}) {
    std::printf("  %-16s %7.0f ns per frame, ratio to one MAC %.2f\n", titles[kind], g_ns[kind],
                g_ns[kind] / base);
    if (g_ns[kind] / base > worst) worst = g_ns[kind] / base;
  }
  std::printf("  largest ratio %.2f (goal below 3): %s\n", worst, worst < 3 ? "met" : "NOT met");
  return worst < 3 ? 0 : 1;
}
