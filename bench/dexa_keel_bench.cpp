// Cost of one read of the keel core's client table (keeldp_read_table:
// pages fetched and parsed, entries ordered by time, duplicates removed) at
// 4,096, 16,384, 65,536 and 262,144 entries (the largest table read: 1,024
// pages of 256), every entry a different client (a host cycling source
// MACs), as it comes from the keel core: the control and table files are
// FIFOs served by a thread of the benchmark, one page after each offset
// line. Each size is printed as a ratio of its time per entry to the
// 4,096-entry table's of the same run. Goal: the ratio stays below 3 (a
// read costs O(n log n); comparing every entry with every other took 4.8 s
// at 4,096 entries and about 1,167 s at 65,536).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "data_provider/keel_dp.h"
#include "utils/conf.h"

namespace {

constexpr int kSizes[] = {4096, 16384, 65536, 262144};
constexpr int kPerPage = 256;

std::string g_dir;
std::vector<std::string> g_pages;  // of the table being read
std::atomic<bool> g_stop{false};

// The pages of a table of n clients, all different, times in runs of 64.
void make_table(int n) {
  g_pages.clear();
  const int count = (n + kPerPage - 1) / kPerPage;
  for (int p = 0; p < count; p++) {
    std::string page = "{\"s\":0,\"x\":" + std::to_string(count) + ",\"e\":[";
    for (int i = p * kPerPage; i < n && i < (p + 1) * kPerPage; i++) {
      char e[200];
      snprintf(e, sizeof e,
               R"(%s{"lt":%d,"m":"02:%02x:%02x:%02x:00:01","v4":"10.%d.%d.%d","d":{"h":"h%d"}})",
               i == p * kPerPage ? "" : ",", 1000000 - i / 64, (i >> 16) & 0xff, (i >> 8) & 0xff,
               i & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
      page += e;
    }
    g_pages.push_back(page + "]}");
  }
}

// The keel core: reads the control lines, and after each offset line
// writes that page into the table file.
void serve() {
  const std::string ctrl = g_dir + "/mac_ctrl", info = g_dir + "/mac_info";
  const int fd = open(ctrl.c_str(), O_RDWR | O_CLOEXEC);
  std::string buf;
  char chunk[4096];
  while (!g_stop.load()) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("set-info-offset ", 0) != 0) continue;
      const size_t page = std::strtoul(line.c_str() + 16, nullptr, 10);
      const int out = open(info.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string &text = page < g_pages.size() ? g_pages[page] : g_pages[0];
      for (size_t off = 0; off < text.size();) {
        const ssize_t w = write(out, text.data() + off, text.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      close(out);
    }
  }
  close(fd);
}

std::map<int, double> g_ns_per_entry;

void BM_KeelTableRead(benchmark::State &state) {
  const int n = kSizes[state.range(0)];
  make_table(n);
  for (auto _ : state) {
    cJSON *t = keeldp_read_table();
    if (t == nullptr || cJSON_GetArraySize(t) != n) state.SkipWithError("table not read whole");
    cJSON_Delete(t);
  }
  state.counters["entries"] = n;
}
BENCHMARK(BM_KeelTableRead)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      int size = 0;
      if (sscanf(r.benchmark_name().c_str(), "BM_KeelTableRead/%d", &size) == 1 &&
          r.iterations > 0 && !r.error_occurred)
        g_ns_per_entry[kSizes[size]] = r.GetAdjustedRealTime() * 1e6 / kSizes[size];
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/keel-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  const std::string ctrl = g_dir + "/mac_ctrl", info = g_dir + "/mac_info";
  if (mkfifo(ctrl.c_str(), 0600) != 0 || mkfifo(info.c_str(), 0600) != 0) return 1;
  config_set_defaults();
  dexa_config *c = config_get();
  snprintf(c->keel_mac_ctrl_path, sizeof c->keel_mac_ctrl_path, "%s", ctrl.c_str());
  snprintf(c->keel_mac_cache_path, sizeof c->keel_mac_cache_path, "%s", info.c_str());
  keeldp_set_lock_dir(g_dir.c_str());
  std::thread server(serve);
  benchmark::Initialize(&argc, argv);
  Capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  g_stop.store(true);
  // Wakes the server's read.
  const int fd = open(ctrl.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, "\n", 1) != 1) {
    }
    close(fd);
  }
  server.join();
  unlink(ctrl.c_str());
  unlink(info.c_str());
  unlink((g_dir + "/" + KEEL_LOCK_NAME).c_str());
  rmdir(g_dir.c_str());
  int rc = 0;
  const double base = g_ns_per_entry[kSizes[0]];
  if (base <= 0) return 1;
  double worst = 0;
  std::printf("keel table read, every entry a different client:\n");
  for (int n : kSizes) {
    const double ns = g_ns_per_entry[n];
    std::printf("  %6d entries: %8.1f ms per read, %6.0f ns per entry, ratio to %d entries %.2f\n",
                n, ns * n / 1e6, ns, kSizes[0], ns / base);
    if (ns / base > worst) worst = ns / base;
  }
  std::printf("  largest ratio %.2f (goal below 3): %s\n", worst, worst < 3 ? "met" : "NOT met");
  if (!(worst < 3)) rc = 1;
  return rc;
}
