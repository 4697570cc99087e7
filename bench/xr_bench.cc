// Payload-inspection scan: nanoseconds per packet for 64, 512 and 1460-byte
// payloads against 10, 100, 1,000 and 10,000 rules of two rule sets (three
// simple shapes, and a mix of the shapes of an application rule file; see
// xr_bench_rules.py), each printed as a ratio to the same packet scanned
// with an empty rule program (the heuristics alone) and, for the growth
// with the rule count, to the same set's 10 rules; and the heuristics'
// token search against glibc memmem on the same data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_bench_rules.h"

namespace {

std::vector<u8> Payload(size_t n) {
  // an HTTP request line and headers, then text, as a first data packet
  std::string s = "GET /static/app/main.js HTTP/1.1\r\nAccept: */*\r\nConnection: keep-alive\r\n";
  std::mt19937 rng(7);
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 26));
  s.resize(n);
  return std::vector<u8>(s.begin(), s.end());
}

struct Packet {
  u8 flags[XR_FLAG_BYTES] = {};
  u8 a[16] = {192, 168, 1, 10}, b[16] = {93, 184, 216, 34};
  std::vector<u8> payload;
  xr_conn_view cv{};
  xr_pkt_view pv{};
  explicit Packet(size_t n) : payload(Payload(n)) {
    cv.kind = XR_KIND_TCP;
    cv.family = 1;
    cv.a = {a, 50000};
    cv.b = {b, 80};
    cv.flags = flags;
    pv.dir = 1;
    pv.first = cv.a;
    pv.second = cv.b;
    pv.count[1] = 1;
    pv.payload = payload.data();
    pv.payload_len = static_cast<s32>(payload.size());
  }
};

const int kRuleCounts[] = {0, 10, 100, 1000, 10000};
const char *const kSets[] = {"simple", "mix"};

// Rule file `rules` of set 0 (simple) or 1 (mix), loaded as the module
// loads it.
XR_RULES *Load(int set, int rules) {
  static std::map<std::pair<int, int>, XR_RULES *> loaded;
  auto it = loaded.find({set, rules});
  if (it != loaded.end()) return it->second;
  const unsigned char *d = nullptr;
  size_t n = 0;
#define XR_FILE(s, k) \
  if (set == s && rules == k) d = s ? xr_mix##k : xr_r##k, n = s ? sizeof(xr_mix##k) : sizeof(xr_r##k)
  XR_FILE(0, 0); XR_FILE(0, 10); XR_FILE(0, 100); XR_FILE(0, 1000); XR_FILE(0, 10000);
  XR_FILE(1, 0); XR_FILE(1, 10); XR_FILE(1, 100); XR_FILE(1, 1000); XR_FILE(1, 10000);
#undef XR_FILE
  int err = 0;
  XR_RULES *r = d ? xr_load(d, static_cast<u32>(n), &err) : nullptr;
  if (!r) {
    std::fprintf(stderr, "rule file %s/%d refused: %d\n", kSets[set], rules, err);
    std::abort();
  }
  loaded[{set, rules}] = r;
  return r;
}

u8 NoMatch(xr_ctx *, xr_match *, int) { return 1; }

void ScanSet(benchmark::State &state, int set) {
  xr_init();
  Packet p(static_cast<size_t>(state.range(0)));
  XR_RULES *rules = Load(set, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::memset(p.flags, 0, sizeof(p.flags));
    xr_scan(rules, XR_MODE_FIRST, &p.cv, &p.pv, NoMatch, nullptr);
    benchmark::DoNotOptimize(p.flags);
  }
}
void BM_Scan(benchmark::State &state) { ScanSet(state, 0); }
void BM_ScanMix(benchmark::State &state) { ScanSet(state, 1); }
BENCHMARK(BM_Scan)->ArgsProduct({{64, 512, 1460}, {0, 10, 100, 1000, 10000}});
BENCHMARK(BM_ScanMix)->ArgsProduct({{64, 512, 1460}, {0, 10, 100, 1000, 10000}});

// The load of a rule file (its check and its prefilter) of 65,536 4-byte
// literals: random ones (0), and ones whose windows all collided in the
// prefilter's anchor table under the fixed hash it once used (1).
std::vector<u8> ReadAll(const char *path) {
  std::vector<u8> d;
  if (FILE *f = std::fopen(path, "rb")) {
    u8 buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) d.insert(d.end(), buf, buf + n);
    std::fclose(f);
  }
  return d;
}

void BM_LoadLiterals(benchmark::State &state) {
  std::vector<u8> file = ReadAll(state.range(0) ? XR_LOAD_COLLIDE : XR_LOAD_RANDOM);
  for (auto _ : state) {
    int err = 0;
    XR_RULES *r = xr_load(file.data(), static_cast<u32>(file.size()), &err);
    if (!r || !r->pf) {
      state.SkipWithError("rule file refused or without a prefilter");
      xr_free(r);
      break;
    }
    xr_free(r);
  }
}
BENCHMARK(BM_LoadLiterals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The token search of the heuristics: the Content-Disposition token, absent.
void BM_TokenBm(benchmark::State &state) {
  xr_init();
  std::vector<u8> text = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xr_token_find(XR_TOK_CONTENT_DISP, text.data(), static_cast<s32>(text.size())));
}

void BM_TokenMemmem(benchmark::State &state) {
  std::vector<u8> text = Payload(static_cast<size_t>(state.range(0)));
  static const char tok[] = "\r\nContent-Disposition:";
  for (auto _ : state)
    benchmark::DoNotOptimize(memmem(text.data(), text.size(), tok, sizeof(tok) - 1));
}
// The token search and memmem are registered in main: alternating, several
// rounds, each keeping its best (the machine's other load then disturbs
// both alike instead of whichever ran at a busy moment).
const int token_rounds = 5;

// Keeps each run's time per iteration for the ratio table: wall time, and
// the thread's CPU time (what the scan tables use: on a shared, loaded
// machine it leaves out the time the scanning thread waited for a core).
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns, cpu;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.run_type == Run::RT_Iteration) {
        // repeated names (the token rounds): the best round
        auto it = ns.find(r.benchmark_name());
        double t = r.GetAdjustedRealTime();
        if (it == ns.end() || t < it->second) ns[r.benchmark_name()] = t;
        auto ic = cpu.find(r.benchmark_name());
        double c = r.GetAdjustedCPUTime();
        if (ic == cpu.end() || c < ic->second) cpu[r.benchmark_name()] = c;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 0; round < token_rounds; round++)
    for (int len : {64, 512, 1460}) {
      benchmark::RegisterBenchmark("BM_TokenBm", BM_TokenBm)->Arg(len);
      benchmark::RegisterBenchmark("BM_TokenMemmem", BM_TokenMemmem)->Arg(len);
    }
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string &k) {
    auto it = rep.ns.find(k);
    return it == rep.ns.end() ? 0.0 : it->second;
  };
  auto get_cpu = [&](const std::string &k) {
    auto it = rep.cpu.find(k);
    return it == rep.cpu.end() ? 0.0 : it->second;
  };
  std::printf("\nCPU ns per packet, ratio to the heuristics alone (0 rules) on the same payload\n");
  std::printf("%8s %8s %8s %12s %8s\n", "set", "payload", "rules", "ns/packet", "ratio");
  for (int set : {0, 1}) {
    const std::string bm = set ? "BM_ScanMix/" : "BM_Scan/";
    for (int len : {64, 512, 1460}) {
      double base = get_cpu(bm + std::to_string(len) + "/0");
      for (int n : kRuleCounts) {
        double t = get_cpu(bm + std::to_string(len) + "/" + std::to_string(n));
        if (n && base > 0 && t > 0)
          std::printf("%8s %8d %8d %12.1f %8.2f\n", kSets[set], len, n, t, t / base);
      }
    }
  }
  // The growth with the rule count: each size against 10 rules of its set.
  std::printf("\nrule-count growth: CPU ns per packet, ratio to 10 rules of the same set on the same payload\n");
  for (int set : {0, 1}) {
    const std::string bm = set ? "BM_ScanMix/" : "BM_Scan/";
    for (int len : {64, 512, 1460}) {
      double ten = get_cpu(bm + std::to_string(len) + "/10");
      for (int n : {100, 1000, 10000}) {
        double t = get_cpu(bm + std::to_string(len) + "/" + std::to_string(n));
        if (ten > 0 && t > 0)
          std::printf("growth %s %d bytes %d rules: %.1f ns, 10 rules %.1f ns, ratio %.2f\n",
                      kSets[set], len, n, t, ten, t / ten);
      }
    }
  }
  // (its unit: milliseconds)
  double lr = get_cpu("BM_LoadLiterals/0"), lc = get_cpu("BM_LoadLiterals/1");
  if (lr > 0 && lc > 0)
    std::printf("\nload of 65,536 4-byte literals: colliding %.1f ms, random %.1f ms, ratio %.2f\n",
                lc, lr, lc / lr);
  char load[64] = "?";
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(load, sizeof(load), f)) std::snprintf(load, sizeof(load), "?\n");
    std::fclose(f);
  }
  std::printf("\ntoken search time / glibc memmem time on the same data (best of %d alternating rounds)\n"
              "load average: %s",
              token_rounds, load);
  for (int len : {64, 512, 1460}) {
    double bm = get("BM_TokenBm/" + std::to_string(len));
    double mm = get("BM_TokenMemmem/" + std::to_string(len));
    if (bm > 0 && mm > 0) std::printf("%8d bytes %10.1f ns %10.1f ns %8.2f\n", len, bm, mm, bm / mm);
  }
  benchmark::Shutdown();
  return 0;
}
