// The prefilter's cost against running every rule, with rule files made to
// make the index expensive (pktor_flood.py): 130,880 literals under one
// window of the payload, in a program the packet never runs or behind a
// first rule that ends the scan, and 60,000 groups of bytes at fixed
// offsets in a program the packet never runs. Each packet is scanned through the index
// and with every rule run: the matches and flags must be the same, and the
// indexed scan's work (rules entered, instructions run, and what the index
// looked at) must stay within the bound of xr_pf.h; its time as well, with
// room for a loaded machine.
#include <gtest/gtest.h>

#include <chrono>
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
  FILE *f = std::fopen(path, "rb");
  if (!f) return d;
  u8 buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  return d;
}

std::string Repeat(const std::string &unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

struct Case {
  const char *name;
  const char *file;
  std::string payload;
  int mode;
  std::vector<u16> sids;  // what the scan must report
};

struct Outcome {
  std::vector<u16> sids;
  std::string flags;
  xr_scan_work work;
  double seconds;  // the fastest of the runs
};

Outcome ScanTimed(const XR_RULES *r, Env &env, int mode, int runs) {
  Outcome o{};
  o.seconds = 1e9;
  for (int i = 0; i < runs; i++) {
    Recorder rec;
    std::memset(env.flags, 0, sizeof(env.flags));
    env.Build();
    auto t0 = std::chrono::steady_clock::now();
    xr_scan_counted(r, mode, &env.cv, &env.pv, RecordMatch, &rec, &o.work);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (d.count() < o.seconds) o.seconds = d.count();
    o.sids = Sids(rec);
    o.flags.assign(reinterpret_cast<const char *>(env.flags), sizeof(env.flags));
  }
  return o;
}

TEST(XrPrefilterCost, FloodedWindowsCostNoMoreThanEveryRule) {
  xr_init();
  // 42 bytes: the runs behind it meet the flooded window at even offsets
  const std::string host = "GET / HTTP/1.1\r\nHost: site007.example\r\n\r\n.";
  std::vector<u16> seven = {7}, none = {}, first = {1};
  const std::vector<Case> cases = {
      {"abab under a program not run", XR_FLOOD_OTHER, Repeat("ab", 1460), XR_MODE_FIRST, none},
      {"abab, 2048 bytes", XR_FLOOD_OTHER, Repeat("ab", 2048), XR_MODE_FIRST, none},
      {"abab, run all", XR_FLOOD_OTHER, Repeat("ab", 1460), XR_MODE_ALL, none},
      {"abab behind a host", XR_FLOOD_OTHER, host + Repeat("ab", 1400), XR_MODE_FIRST, seven},
      {"zero bytes", XR_FLOOD_ZEROS, std::string(1460, '\0'), XR_MODE_FIRST, none},
      {"blanks", XR_FLOOD_ZEROS, std::string(1460, ' '), XR_MODE_FIRST, none},
      {"zero bytes behind a host", XR_FLOOD_ZEROS, host + std::string(1400, '\0'), XR_MODE_FIRST,
       seven},
      {"a first rule that ends the program", XR_FLOOD_FIRST, Repeat("ab", 1460), XR_MODE_FIRST,
       first},
      {"a first rule, 64 bytes", XR_FLOOD_FIRST, Repeat("ab", 64), XR_MODE_FIRST, first},
      {"60,000 groups of fixed bytes", XR_FLOOD_GROUPS, Repeat("xy", 1460), XR_MODE_FIRST, none},
      {"60,000 groups, a host", XR_FLOOD_GROUPS, host + Repeat("xy", 1400), XR_MODE_FIRST, seven},
  };
  std::string loaded;
  XR_RULES *r = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (loaded != c.file) {
      xr_free(r);
      std::vector<u8> f = ReadAll(c.file);
      ASSERT_GT(f.size(), 700000u) << c.file;
      int err = 0;
      r = xr_load(f.data(), static_cast<u32>(f.size()), &err);
      ASSERT_NE(r, nullptr) << err;
      loaded = c.file;
    }
    // the index holds every literal (or group), and the packet's program
    // is indexed
    ASSERT_NE(r->pf, nullptr);
    if (std::string(c.file) == XR_FLOOD_GROUPS)
      ASSERT_GE(r->pf->ngroup, 60000u);
    else
      ASSERT_GE(r->pf->nlit, 2u * 130880);
    ASSERT_GE(r->pf->prog_of_slot[6 * 1 + XR_KIND_TCP], 0);

    Env env;
    env.payload = Bytes(c.payload);
    env.count[1] = 1;
    Outcome ix = ScanTimed(r, env, c.mode, 3);
    xr_prefilter_free(r);
    Outcome all = ScanTimed(r, env, c.mode, 3);
    ASSERT_EQ(xr_prefilter_build(r, XR_PF_MIN_RULES), 0);

    EXPECT_EQ(ix.sids, c.sids);
    EXPECT_EQ(all.sids, c.sids);
    EXPECT_EQ(ix.flags, all.flags);
    EXPECT_EQ(all.work.index, 0u);
    u64 bound = XR_PF_WORK_TIMES * all.work.steps + XR_PF_WORK_PLUS;
    EXPECT_LE(ix.work.steps + ix.work.index, bound)
        << "indexed: " << ix.work.steps << " steps and " << ix.work.index
        << " index units; every rule: " << all.work.steps << " steps";
    // the time with room for a loaded machine and sanitizers (the index
    // once took 0.19 to 0.66 s here)
    EXPECT_LE(ix.seconds, 10 * all.seconds + 0.005)
        << "indexed " << ix.seconds * 1e3 << " ms, every rule " << all.seconds * 1e3 << " ms";
    std::printf("%-36s indexed %8llu steps %8llu index units %9.4f ms; every rule %8llu steps "
                "%9.4f ms\n",
                c.name, static_cast<unsigned long long>(ix.work.steps),
                static_cast<unsigned long long>(ix.work.index), ix.seconds * 1e3,
                static_cast<unsigned long long>(all.work.steps), all.seconds * 1e3);
  }
  xr_free(r);
}

}  // namespace
