// Cost of the manual handler's list setters (mnlimport) per byte of the
// request, for requests built to make them work hardest: ports 1 to N then
// the last one repeated, and N distinct host names. Sizes from 64 KiB to
// about 1 MB (the largest request the control server takes); each size is
// printed as a ratio of its time per byte to the smallest size's of the
// same run. Goal: the ratio stays below 2 (work linear in the request; the
// quadratic port check took 40 s for the 1 MB request).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clients/clients.h"
#include "data_handler/data_handler.h"
#include "utils/conf.h"

namespace {

constexpr size_t kSizes[] = {64 * 1024, 256 * 1024, 1036000};

// kind 0: ports 1.. then the last one repeated; kind 1: distinct names.
std::string request(int kind, size_t bytes) {
  std::string out = kind == 0 ? R"({"mac":"02:00:00:00:99:01","ports":[)"
                              : R"({"mac":"02:00:00:00:99:02","hn":[)";
  const size_t distinct_ports = bytes / 12;  // about half the request distinct
  for (size_t i = 1; out.size() + 16 < bytes; i++) {
    if (i > 1) out += ',';
    if (kind == 0) {
      const size_t port = i < distinct_ports && i < 65536 ? i : std::min<size_t>(distinct_ports, 65535);
      out += std::to_string(port);
    } else {
      char name[16];
      snprintf(name, sizeof name, "\"n%07zu\"", i);
      out += name;
    }
  }
  return out + "]}";
}

std::map<std::pair<int, size_t>, double> g_ns_per_byte;

void BM_ManualList(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const size_t bytes = kSizes[state.range(1)];
  const std::string text = request(kind, bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(manual_handle(text.c_str()));
    state.PauseTiming();
    clients_clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ManualList)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      int kind = 0, size = 0;
      if (sscanf(r.benchmark_name().c_str(), "BM_ManualList/%d/%d", &kind, &size) == 2 &&
          r.iterations > 0) {
        const auto bytes = r.counters.find("bytes");
        if (bytes != r.counters.end() && bytes->second.value > 0)
          g_ns_per_byte[{kind, kSizes[size]}] = r.GetAdjustedRealTime() * 1e6 / bytes->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  config_set_defaults();
  if (clients_init() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  Capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  int rc = 0;
  static const char *const titles[] = {"ports, then the last one repeated", "distinct host names"};
  for (int kind : {0, 1}) {
    const double base = g_ns_per_byte[{kind, kSizes[0]}];
    if (base <= 0) continue;
    std::printf("%s:\n", titles[kind]);
    double worst = 0;
    for (size_t bytes : kSizes) {
      const double ns = g_ns_per_byte[{kind, bytes}];
      std::printf("  %8zu bytes: %7.1f ns per byte, ratio to %zu bytes %.2f\n", bytes, ns, kSizes[0],
                  ns / base);
      if (ns / base > worst) worst = ns / base;
    }
    std::printf("  largest ratio %.2f (goal below 2): %s\n", worst, worst < 2 ? "met" : "NOT met");
    if (!(worst < 2)) rc = 1;
  }
  clients_deinit();
  return rc;
}
