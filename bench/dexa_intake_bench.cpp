// Cost of one observation through the client store's intake at 250, 1,000
// and 5,000 hosts, and the growth exponent fitted from them. The baseline is
// the 250-host store of the same run: each size is printed as a ratio to it.
// Goal: at most 1 ms per observation at 1,000 hosts, growth below quadratic
// (scripts/bench.sh holds the tighter goals: 0.1 ms at 1,000 hosts, 0.3 ms
// at 5,000). With --host-walk the host searches walk the host list instead
// of using its indexes (the figure to compare them with).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clients/clients.h"
#include "utils/conf.h"

namespace {

// The device of index i: its own MAC, address and name.
nic_record *device(int i, int ip_round) {
  nic_record *r = nic_record_new();
  char mac[18], ip[16], name[32];
  snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff,
           i & 0xff);
  snprintf(ip, sizeof ip, "10.%d.%d.%d", ip_round & 0xff, (i >> 8) & 0xff, i & 0xff);
  snprintf(name, sizeof name, "device-%d", i);
  nic_set_num(r, "status", 1, 0);
  nic_set_str(r, "mac", mac, 0);
  nic_set_str(r, "ip", ip, 0);
  nic_set_str(r, "hn", name, 0);
  static const char *const kinds[] = {"iPhone", "PC", "TV", "Printer", "Audio"};
  nic_set_str(r, "devtype", kinds[i % 5], 0);
  return r;
}

void fill(int hosts) {
  clients_clear();
  for (int i = 0; i < hosts; i++) _cli_data_add(device(i, 1));
}

std::map<std::pair<int, int>, double> g_ns;  // (kind, hosts) -> ns per observation

// kind 0: a known device seen again (merge); kind 1: a known device with a
// new address (its NIC replaced, its host found again); kind 2: a new device
// (a new NIC and host, taken out again untimed so that the store keeps its
// size).
void BM_Observation(benchmark::State &state) {
  const int hosts = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  fill(hosts);
  int i = 0, round = 2;
  for (auto _ : state) {
    if (kind == 2) {
      benchmark::DoNotOptimize(_cli_data_add(device(hosts + i, 1)));
      state.PauseTiming();
      clients_delete_host(hosts_id_seq());
      clients_delete_nic(nics_id_seq());
      if (++i == 1000) i = 0;
      state.ResumeTiming();
      continue;
    }
    const int ip_round = kind == 0 ? 1 : round;
    benchmark::DoNotOptimize(_cli_data_add(device(i, ip_round)));
    if (++i == hosts) i = 0, round++;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hosts"] = hosts_count();
}
BENCHMARK(BM_Observation)
    ->ArgsProduct({{250, 1000, 5000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // "BM_Observation/<hosts>/<kind>"
      int hosts = 0, kind = 0;
      if (sscanf(r.benchmark_name().c_str(), "BM_Observation/%d/%d", &hosts, &kind) == 2 &&
          r.iterations > 0)
        g_ns[{kind, hosts}] = r.GetAdjustedRealTime() * 1e3;  // reported in µs
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Least-squares slope of log(time) over log(hosts).
double exponent(int kind) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  for (const auto &[key, ns] : g_ns) {
    if (key.first != kind || ns <= 0) continue;
    const double x = std::log(key.second), y = std::log(ns);
    sx += x, sy += y, sxx += x * x, sxy += x * y, n++;
  }
  if (n < 2) return NAN;
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

}  // namespace

int main(int argc, char **argv) {
  for (int a = 1; a < argc; a++) {
    if (std::string(argv[a]) != "--host-walk") continue;
    cli_host_index_use(false);
    for (int b = a; b + 1 < argc; b++) argv[b] = argv[b + 1];
    argc--;
    break;
  }
  config_set_defaults();
  if (clients_init() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  Capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  int rc = 0;
  static const char *const titles[] = {"known device seen again", "known device, new address",
                                       "new device"};
  for (int kind : {0, 1, 2}) {
    const double base = g_ns[{kind, 250}];
    if (base <= 0) continue;
    std::printf("%s:\n", titles[kind]);
    for (int hosts : {250, 1000, 5000}) {
      const double ns = g_ns[{kind, hosts}];
      std::printf("  %5d hosts: %9.1f us per observation, ratio to 250 hosts %.2f\n", hosts,
                  ns / 1e3, ns / base);
    }
    const double e = exponent(kind);
    const double at1000 = g_ns[{kind, 1000}] / 1e6;
    std::printf("  growth exponent %.2f (goal below 2), %.3f ms at 1000 hosts (goal 1 ms): %s\n", e,
                at1000, e < 2 && at1000 <= 1.0 ? "met" : "NOT met");
    if (!(e < 2 && at1000 <= 1.0)) rc = 1;
  }
  clients_deinit();
  return rc;
}
