// The rule prefilter's index: which rules a scan may leave out, under which
// literal or fixed bytes, and when a program gets an index at all.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_cases.h"
#include "xr_pf.h"
#include "xr_test_util.h"

using namespace xrtest;

namespace {

#define FILE_OF(n) xr_##n, sizeof(xr_##n)

// Atoms of one rule: "lit TEXT", "ilit TEXT" (case-insensitive) or
// "fix OFF/N HEX" ("ifix" folded), sorted, each once.
std::vector<std::string> Atoms(const xr_pf *pf, u32 id) {
  std::vector<std::string> out;
  std::set<std::string> sorted;
  for (u32 i = 0; i < pf->nfix; i++) {
    const xr_pf_fix &f = pf->fix[i];
    if (f.rule != id) continue;
    unsigned n = (f.key >> 8) & 0xFF;
    char s[64];
    std::snprintf(s, sizeof(s), "%s %u/%u %0*llx", (f.key & 1) ? "ifix" : "fix",
                  static_cast<unsigned>(f.key >> 16), n, static_cast<int>(2 * n),
                  static_cast<unsigned long long>(f.value));
    sorted.insert(s);
  }
  for (u32 i = 0; i < pf->nlit; i++) {
    const xr_pf_lit &l = pf->lit[i];
    if (l.rule != id) continue;
    std::string t(reinterpret_cast<const char *>(pf->file + l.pat), l.len);
    sorted.insert((l.nocase ? "ilit " : "lit ") + t);
  }
  for (const auto &a : sorted) out.push_back(a);
  return out;
}

struct Expect {
  u16 sid;
  u8 cls;
  std::vector<std::string> atoms;
};

TEST(XrPrefilter, ClassesAndLiteralsOfRuleShapes) {
  Rules r(FILE_OF(pf_classes));
  ASSERT_NE(r.rules, nullptr);
  ASSERT_EQ(xr_prefilter_build(r.rules, 0), 0);
  const xr_pf *pf = r.rules->pf;
  ASSERT_NE(pf, nullptr);
  const u8 F = XR_PF_FILTERED, A = XR_PF_ALWAYS, N = XR_PF_NEVER;
  const std::vector<Expect> want = {
      {1, F, {"lit netflix"}},
      {2, A, {}},
      {3, A, {}},
      {4, A, {}},
      {5, A, {}},
      {6, F, {"lit abcd"}},
      {7, F, {"fix 0/2 4745"}},
      {8, A, {}},
      {9, N, {}},
      {10, F, {"fix 0/1 61", "fix 1/1 62"}},
      {11, A, {}},
      {12, F, {"fix 0/4 47455420"}},
      {13, A, {}},
      {14, A, {}},
      {15, F, {"lit parent1"}},
      {16, F, {"lit child01"}},
      {17, F, {"fix 0/4 47455420"}},
      {18, F, {"fix 4/2 2f78"}},
      {19, A, {}},
      {20, N, {}},
      {21, A, {}},
      {22, A, {}},
      {23, F, {"ilit abcd"}},
  };
  ASSERT_EQ(pf->nrule, want.size());
  for (u32 id = 0; id < pf->nrule; id++) {
    const xr_pf_rule &rule = pf->rule[id];
    u16 sid = xr_le16(r.rules->prog + rule.off + 1);
    SCOPED_TRACE("sid " + std::to_string(sid));
    EXPECT_EQ(sid, want[id].sid);
    EXPECT_EQ(rule.cls, want[id].cls);
    EXPECT_EQ(Atoms(pf, id), want[id].atoms);
  }
  // rule 16 is rule 15's child
  EXPECT_EQ(pf->rule[15].parent, 14u);
  EXPECT_EQ(pf->rule[14].end, 16u);
  EXPECT_EQ(pf->rule[0].parent, XR_PF_TOP);
}

TEST(XrPrefilter, ProgramsWithFewRulesToLeaveOutRunEveryRule) {
  // 10 filtered and 2 never-run rules: an index from 12 on
  Rules r(FILE_OF(pf_classes));
  ASSERT_NE(r.rules, nullptr);
  EXPECT_EQ(r.rules->pf, nullptr) << "below the default threshold";
  ASSERT_EQ(xr_prefilter_build(r.rules, 13), 0);
  EXPECT_EQ(r.rules->pf, nullptr);
  ASSERT_EQ(xr_prefilter_build(r.rules, 12), 0);
  EXPECT_NE(r.rules->pf, nullptr);
  EXPECT_EQ(r.rules->pf->prog_of_slot[6 * 1 + 3], 0);
  EXPECT_EQ(r.rules->pf->prog_of_slot[6 * 0 + 3], -1);
  xr_prefilter_free(r.rules);
  EXPECT_EQ(r.rules->pf, nullptr);
}

// Without any of the literals, the rules that must run still do: their
// effects (flag 20) and matches are those of the plain interpreter.
TEST(XrPrefilter, RulesThatMustRunRunWithoutTheirLiterals) {
  xr_init();
  for (int pf : {0, 1}) {
    SCOPED_TRACE(pf ? "prefilter" : "every rule");
    Rules r(FILE_OF(pf_classes));
    ASSERT_NE(r.rules, nullptr);
    if (pf) {
      ASSERT_EQ(xr_prefilter_build(r.rules, 0), 0);
    }
    Env env;
    env.payload = Bytes("zzzz zzzz");
    env.Build();
    Recorder rec;
    xr_scan(r.rules, XR_MODE_ALL, &env.cv, &env.pv, RecordMatch, &rec);
    EXPECT_EQ(Sids(rec), std::vector<u16>({4, 11, 13, 14}));
    EXPECT_TRUE(env.Flag(20));

    Env hit;
    hit.payload = Bytes("GET /xab netflix parent1 child01 longer");
    hit.Build();
    Recorder rec2;
    xr_scan(r.rules, XR_MODE_ALL, &hit.cv, &hit.pv, RecordMatch, &rec2);
    EXPECT_EQ(Sids(rec2), std::vector<u16>({1, 2, 3, 7, 11, 12, 13, 14, 16, 17, 18, 19}));
  }
}

// Rules without a literal whose opening tests a port for one value or a
// flag bit that no rule writes are filed under it; a run names those of
// the packet's ports and set bits, and the matches stay those of every
// rule.
TEST(XrPrefilter, RulesFiledUnderPortsAndFlags) {
  xr_init();
  Rules r(FILE_OF(pf_keys));
  ASSERT_NE(r.rules, nullptr);
  ASSERT_EQ(xr_prefilter_build(r.rules, 0), 0);
  const xr_pf *pf = r.rules->pf;
  ASSERT_NE(pf, nullptr);
  ASSERT_EQ(pf->nrule, 8u);
  // rule 1 port2 80, rule 2 port1 80, rule 3 bit 9, rule 6 port2 443 (its
  // port test comes first of its keys); rule 4 tests a written bit, rule 5
  // a negated port, rule 7 writes before its test
  const u8 keyed[8] = {1, 1, 1, 0, 0, 1, 0, 0};
  for (u32 id = 0; id < 8; id++) EXPECT_EQ(pf->rule[id].keyed, keyed[id]) << "rule " << id + 1;
  ASSERT_EQ(pf->nkey, 4u);
  EXPECT_EQ(pf->prog[0].key_flags, u64{1} << 9);

  struct Case {
    u16 server_port;
    int bit;  // flag bit set before the scan, or -1
    std::vector<u32> named;
    std::vector<u16> sids;
  };
  const std::vector<Case> cases = {
      {80, -1, {0, 1}, {1, 2, 7}},
      {443, -1, {1, 5}, {2, 5}},
      {443, 9, {1, 2, 5}, {2, 3, 5, 6}},
      {53, 9, {1, 2}, {2, 3, 5}},
      {53, -1, {1}, {2, 5}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("port " + std::to_string(k.server_port) + " bit " + std::to_string(k.bit));
    Env env;
    env.client_port = 80;  // rule 2 tests the first endpoint's port
    env.server_port = k.server_port;
    env.payload = Bytes("zzzz zzzz");
    if (k.bit >= 0) env.flags[k.bit / 8] |= static_cast<u8>(1u << (k.bit % 8));
    env.Build();
    struct xr_pf_keyed ks;
    xr_pf_keyed(pf, 0, 80, k.server_port, env.flags, &ks);
    ASSERT_TRUE(ks.ok);
    EXPECT_EQ(std::vector<u32>(ks.id, ks.id + ks.n), k.named);
    for (int with_pf : {0, 1}) {
      Rules plain(FILE_OF(pf_keys));
      if (with_pf) {
        ASSERT_EQ(xr_prefilter_build(plain.rules, 0), 0);
      }
      Env e = env;
      e.Build();
      Recorder rec;
      xr_scan(plain.rules, XR_MODE_ALL, &e.cv, &e.pv, RecordMatch, &rec);
      EXPECT_EQ(Sids(rec), k.sids) << (with_pf ? "prefilter" : "every rule");
      EXPECT_TRUE(e.Flag(20));
    }
  }
}

}  // namespace
