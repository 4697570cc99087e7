// The prefilter's cost against running every rule, with rule files made to
// make the index expensive (pktor_flood.py): 130,880 literals under one
// window of the payload, in a program the packet never runs or behind a
// first rule that ends the scan, and 60,000 groups of bytes at fixed
// offsets in a program the packet never runs, and a ladder: 65,000 cheap
// rules in the packet's program, each of whose ends lets the pass try again
// with twice the budget, against 130,880 literals that each take a look
// and a nearly whole comparison at their own offset of the payload (so
// that every pass spends its budget on real work, not on a bucket it
// refuses at once). Each packet is scanned through the index
// and with every rule run: the matches and flags must be the same, and the
// indexed scan's work (rules entered, instructions run, and what the index
// looked at) must stay within the bound of xr_pf.h. What that work takes
// in time is bench/xr_flood_bench.cc's (scripts/bench.sh): a test holds
// the counted work, which no load on the machine changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_pf.h"
#include "xr_test_util.h"

using namespace xrtest;

// (its own namespace: the case files of this binary are compiled together)
namespace xr_flood_cases {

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

std::string FromHex(const std::vector<u8> &hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    s += static_cast<char>(std::stoi(std::string(hex.begin() + i, hex.begin() + i + 2), nullptr, 16));
  return s;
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
  u32 dir = 1;
};

struct Outcome {
  std::vector<u16> sids;
  std::string flags;
  xr_scan_work work;
};

Outcome Scan(const XR_RULES *r, Env &env, int mode) {
  Outcome o{};
  Recorder rec;
  std::memset(env.flags, 0, sizeof(env.flags));
  env.Build();
  xr_scan_counted(r, mode, &env.cv, &env.pv, RecordMatch, &rec, &o.work);
  o.sids = Sids(rec);
  o.flags.assign(reinterpret_cast<const char *>(env.flags), sizeof(env.flags));
  return o;
}

TEST(XrPrefilterCost, FloodedWindowsCostNoMoreThanEveryRule) {
  xr_init();
  // 42 bytes: the runs behind it meet the flooded window at even offsets
  const std::string host = "GET / HTTP/1.1\r\nHost: site007.example\r\n\r\n.";
  std::vector<u16> seven = {7}, none = {}, first = {1};
  const std::string ladder = FromHex(ReadAll(XR_FLOOD_LADDER_HEX));
  ASSERT_EQ(ladder.size(), 2048u);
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
      {"a ladder of cheap rules", XR_FLOOD_LADDER, ladder, XR_MODE_FIRST, none},
      {"a ladder, run all", XR_FLOOD_LADDER, ladder, XR_MODE_ALL, none},
      {"a ladder, its first 1,460 bytes", XR_FLOOD_LADDER, ladder.substr(0, 1460), XR_MODE_FIRST,
       none},
      // the pass succeeds between two rules of the ladder: the host rule
      // behind it runs through the index
      {"a host, then the ladder", XR_FLOOD_LADDER, host + ladder.substr(0, 1418), XR_MODE_FIRST,
       seven},
      {"a host, then the ladder, run all", XR_FLOOD_LADDER, host + ladder.substr(0, 1418),
       XR_MODE_ALL, seven},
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
    env.dir = c.dir;
    Outcome ix = Scan(r, env, c.mode);
    xr_prefilter_free(r);
    Outcome all = Scan(r, env, c.mode);
    ASSERT_EQ(xr_prefilter_build(r, XR_PF_MIN_RULES), 0);

    EXPECT_EQ(ix.sids, c.sids);
    EXPECT_EQ(all.sids, c.sids);
    EXPECT_EQ(ix.flags, all.flags);
    EXPECT_EQ(all.work.index, 0u);
    u64 bound = XR_PF_WORK_TIMES * all.work.steps + XR_PF_WORK_PLUS;
    EXPECT_LE(ix.work.steps + ix.work.index, bound)
        << "indexed: " << ix.work.steps << " steps and " << ix.work.index
        << " index units; every rule: " << all.work.steps << " steps";
    std::printf("%-36s indexed %8llu steps %8llu index units; every rule %8llu steps\n", c.name,
                static_cast<unsigned long long>(ix.work.steps),
                static_cast<unsigned long long>(ix.work.index),
                static_cast<unsigned long long>(all.work.steps));
  }
  xr_free(r);
}

}  // namespace

}  // namespace xr_flood_cases
