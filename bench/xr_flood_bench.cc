// The prefilter's cost against running every rule, in time, on the rule
// files that flood its index (keel/tests' xr_flood files, pktor_flood.py):
// per case the fastest of several scans through the index and with every
// rule run, in the scanning thread's CPU time (what a loaded machine's
// other work leaves alone), and their ratio. The unit test (xr_flood_test.cc) holds the
// counted work to the bound of xr_pf.h; this prints what that work costs
// on this machine.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_pf.h"
#include "xr_test_util.h"

using namespace xrtest;

namespace {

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

std::string Repeat(const std::string &unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

std::string FromHex(const std::vector<u8> &hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    s += static_cast<char>(std::stoi(std::string(hex.begin() + i, hex.begin() + i + 2), nullptr, 16));
  return s;
}

double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The fastest of runs scans, in seconds of the thread's CPU time.
double Fastest(const XR_RULES *r, Env &env, int mode, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; i++) {
    Recorder rec;
    std::memset(env.flags, 0, sizeof(env.flags));
    env.Build();
    xr_scan_work work{};
    const double t0 = ThreadCpuSeconds();
    xr_scan_counted(r, mode, &env.cv, &env.pv, RecordMatch, &rec, &work);
    const double d = ThreadCpuSeconds() - t0;
    if (d < best) best = d;
  }
  return best;
}

}  // namespace

int main() {
  xr_init();
  const std::string host = "GET / HTTP/1.1\r\nHost: site007.example\r\n\r\n.";
  const std::string ladder = FromHex(ReadAll(XR_FLOOD_LADDER_HEX));
  struct Case {
    const char *name, *file;
    std::string payload;
    int mode;
  } cases[] = {
      {"abab under a program not run", XR_FLOOD_OTHER, Repeat("ab", 1460), XR_MODE_FIRST},
      {"zero bytes", XR_FLOOD_ZEROS, std::string(1460, '\0'), XR_MODE_FIRST},
      {"a first rule that ends the program", XR_FLOOD_FIRST, Repeat("ab", 1460), XR_MODE_FIRST},
      {"60,000 groups of fixed bytes", XR_FLOOD_GROUPS, Repeat("xy", 1460), XR_MODE_FIRST},
      {"a ladder of cheap rules", XR_FLOOD_LADDER, ladder, XR_MODE_FIRST},
      {"a host, then the ladder", XR_FLOOD_LADDER, host + ladder.substr(0, 1418), XR_MODE_FIRST},
  };
  std::printf("flooded prefilter windows: fastest of 7 scans, CPU time\n");
  int status = 0;
  for (const Case &c : cases) {
    std::vector<u8> f = ReadAll(c.file);
    int err = 0;
    XR_RULES *r = f.empty() ? nullptr : xr_load(f.data(), static_cast<u32>(f.size()), &err);
    if (!r || !r->pf) {
      std::printf("flooded %s: rule file %s not loaded (%d)\n", c.name, c.file, err);
      xr_free(r);
      status = 1;
      continue;
    }
    Env env;
    env.payload = Bytes(c.payload);
    env.count[1] = 1;
    env.dir = 1;
    const double ix = Fastest(r, env, c.mode, 7);
    xr_prefilter_free(r);
    const double all = Fastest(r, env, c.mode, 7);
    xr_free(r);
    std::printf("flooded %s: indexed %.4f ms, every rule %.4f ms, ratio %.2f\n", c.name, ix * 1e3,
                all * 1e3, all > 0 ? ix / all : 0.0);
  }
  return status;
}
