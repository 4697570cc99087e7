// The rule prefilter's index: which rules a scan may leave out, under which
// literal or fixed bytes, and when a program gets an index at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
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


std::vector<u8> ReadFile(const char *path) {
  std::vector<u8> d;
  FILE *f = std::fopen(path, "rb");
  if (!f) return d;
  u8 buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  return d;
}

// The sids of one scan of payload (TCP, direction 1), mode all.
std::vector<u16> ScanSids(const XR_RULES *rules, const std::vector<u8> &payload) {
  Env env;
  env.payload = payload;
  env.Build();
  Recorder rec;
  xr_scan(rules, XR_MODE_ALL, &env.cv, &env.pv, RecordMatch, &rec);
  return Sids(rec);
}

// Scans with and without the index give the same sids: for payloads holding
// the literal of every step-th index entry (its rule must match), and one
// holding many of them (more candidates than a scan keeps).
void ExpectSameScans(XR_RULES *indexed, const std::vector<u8> &file, u32 step) {
  const xr_pf *pf = indexed->pf;
  ASSERT_NE(pf, nullptr);
  int err = 0;
  XR_RULES *plain = xr_load(file.data(), static_cast<u32>(file.size()), &err);
  ASSERT_NE(plain, nullptr);
  xr_prefilter_free(plain);
  std::vector<u8> many = Bytes("many ");
  std::set<u32> in_many;
  for (u32 i = 0; i < pf->nlit && in_many.size() < 200; i++) {
    const xr_pf_lit &l = pf->lit[i];
    if (!in_many.insert(l.rule).second) continue;
    many.insert(many.end(), pf->file + l.pat, pf->file + l.pat + l.len);
    many.push_back(' ');
  }
  u32 checked = 0;
  for (u32 i = 0; i < pf->nlit; i += step) {
    const xr_pf_lit &l = pf->lit[i];
    std::vector<u8> payload = Bytes("x ");
    payload.insert(payload.end(), pf->file + l.pat, pf->file + l.pat + l.len);
    payload.push_back(' ');
    std::vector<u16> got = ScanSids(indexed, payload);
    u16 sid = xr_le16(indexed->prog + pf->rule[l.rule].off + 1);
    ASSERT_EQ(got, ScanSids(plain, payload)) << "entry " << i;
    EXPECT_NE(std::find(got.begin(), got.end(), sid), got.end()) << "entry " << i;
    checked++;
  }
  EXPECT_GE(checked, 32u);
  EXPECT_EQ(ScanSids(indexed, many), ScanSids(plain, many));
  EXPECT_GT(ScanSids(plain, many).size(), static_cast<size_t>(XR_PF_CANDS));
  xr_free(plain);
}

// A rule file of 16,384 4-byte literals (pktor_collide.py) whose windows
// all hash into one run of the anchor table under the fixed hash the
// index once used: picking the anchors looked at a run that grew with
// every literal.  Each lookup must look at a few entries, whatever the
// literals, and the index must give the scans of every rule.
TEST(XrPrefilter, CollidingLiteralsLoadWithLinearWork) {
  xr_init();
  std::vector<u8> f = ReadFile(XR_COLLIDE_FILE);
  ASSERT_GT(f.size(), 90000u) << XR_COLLIDE_FILE;
  int err = 0;
  XR_RULES *r = xr_load(f.data(), static_cast<u32>(f.size()), &err);
  ASSERT_NE(r, nullptr) << err;
  const xr_pf *pf = r->pf;
  ASSERT_NE(pf, nullptr);
  EXPECT_EQ(pf->nlit, 2u * 16384);
  // two windows compared and two filed per 4-byte literal
  EXPECT_EQ(pf->anchor_lookups, 4u * 16384);
  EXPECT_LE(pf->anchor_probes, 4u * pf->anchor_lookups)
      << "entries looked at per lookup: " << double(pf->anchor_probes) / pf->anchor_lookups;
  std::printf("colliding literals under a random key: %u lookups, %.2f entries each\n",
              pf->anchor_lookups, double(pf->anchor_probes) / pf->anchor_lookups);
  ExpectSameScans(r, f, 509);
  xr_free(r);
}

// A rule file of 4-byte literals, 16 to a search list, one rule per list
// (sids from 1) in the general program of TCP direction 1.
std::vector<u8> LiteralRulesFile(const std::vector<std::array<u8, 4>> &lits) {
  std::vector<u8> f(XR_HDR_SIZE, 0);
  f[0] = XR_MAGIC & 0xFF;
  f[1] = XR_MAGIC >> 8;
  for (u32 at = XR_OFF_GENERAL; at < XR_HDR_SIZE; at++) f[at] = 0xFF;
  std::memset(&f[XR_OFF_GENERAL + 4 * (6 * 1 + XR_KIND_TCP)], 0, 4);
  u32 nrules = static_cast<u32>((lits.size() + 15) / 16);
  f.push_back(nrules & 0xFF);
  f.push_back(static_cast<u8>(nrules >> 8));
  f.insert(f.end(), 4, 0);
  for (u32 i = 0; i < lits.size(); i += 16) {
    u32 n = std::min<u32>(16, static_cast<u32>(lits.size()) - i);
    u32 sid = i / 16 + 1;
    f.push_back(static_cast<u8>(6 + 5 * n + 3));
    f.push_back(sid & 0xFF);
    f.push_back(static_cast<u8>(sid >> 8));
    const u8 search[6] = {XR_OP_SEARCH, 8, 0, 0, 0, static_cast<u8>(5 * n)};
    f.insert(f.end(), search, search + 6);
    for (u32 k = 0; k < n; k++) {
      f.push_back(4);
      f.insert(f.end(), lits[i + k].begin(), lits[i + k].end());
    }
    const u8 match[3] = {XR_OP_MATCH | (1 << 5), 2, 3};
    f.insert(f.end(), match, match + 3);
  }
  return f;
}

// count 4-byte literals whose two windows all hash into the first slots of
// an anchor table of 1 << log entries under the hash key (mul, add).
std::vector<std::array<u8, 4>> CollidingLiterals(u64 mul, u64 add, u32 log, u32 count) {
  std::vector<u8> alpha;
  for (u32 b = 0; b < 256; b++)
    if (b & 0x20) alpha.push_back(static_cast<u8>(b));
  // windows by slot, and those in the first span slots by their first two bytes
  std::vector<std::pair<u32, u32>> near;
  for (u8 a : alpha)
    for (u8 b : alpha)
      for (u8 c : alpha) {
        u32 w = a | (b << 8) | (static_cast<u32>(c) << 16);
        u32 slot = static_cast<u32>((mul * w + add) >> 32) >> (32 - log);
        if (slot < (1u << log) / 16) near.push_back({slot, w});
      }
  std::vector<std::array<u8, 4>> out;
  for (u32 span = 1; span <= (1u << log) / 16 && out.size() < count; span *= 2) {
    std::vector<std::vector<u8>> third(65536);
    for (const auto &e : near)
      if (e.first < span) third[e.second & 0xFFFF].push_back(static_cast<u8>(e.second >> 16));
    out.clear();
    for (u32 ab = 0; ab < 65536 && out.size() < count; ab++)
      for (u8 c : third[ab]) {
        for (u8 d : third[(ab >> 8) | (static_cast<u32>(c) << 8)]) {
          out.push_back({static_cast<u8>(ab), static_cast<u8>(ab >> 8), c, d});
          if (out.size() == count) break;
        }
        if (out.size() == count) break;
      }
  }
  return out;
}

// The key is no secret to this file: it aims at the hash of a known seed.
// Each lookup then stops at its bound, the work stays linear, and the
// index still names every rule whose literal is there.
TEST(XrPrefilter, LiteralsAimedAtAKnownKeyStopAtTheProbeBound) {
  xr_init();
  const u64 seed = 0x5EED;
  const u32 count = 16384;
  std::vector<u8> probe = ReadFile(XR_COLLIDE_FILE);
  int err = 0;
  XR_RULES *r = xr_load(probe.data(), static_cast<u32>(probe.size()), &err);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(xr_prefilter_build_seed(r, XR_PF_MIN_RULES, seed), 0);
  ASSERT_NE(r->pf, nullptr);
  const u64 mul = r->pf->hash_mul, add = r->pf->hash_add;
  xr_free(r);

  // 2 * count entries: a table of 1 << 16
  std::vector<std::array<u8, 4>> lits = CollidingLiterals(mul, add, 16, count);
  ASSERT_EQ(lits.size(), count);
  std::vector<u8> f = LiteralRulesFile(lits);
  r = xr_load(f.data(), static_cast<u32>(f.size()), &err);
  ASSERT_NE(r, nullptr) << err;
  ASSERT_EQ(xr_prefilter_build_seed(r, XR_PF_MIN_RULES, seed), 0);
  const xr_pf *pf = r->pf;
  ASSERT_NE(pf, nullptr);
  ASSERT_EQ(pf->hash_mul, mul);
  EXPECT_EQ(pf->nlit, 2 * count);
  EXPECT_EQ(pf->anchor_lookups, 4 * count);
  const double per = double(pf->anchor_probes) / pf->anchor_lookups;
  EXPECT_GT(per, 8.0) << "the literals do collide under this key";
  EXPECT_LE(pf->anchor_probes, u64{XR_PF_PROBE_MAX} * pf->anchor_lookups) << per;
  std::printf("literals aimed at the key: %u lookups, %.2f entries each\n", pf->anchor_lookups,
              per);
  ExpectSameScans(r, f, 509);
  xr_free(r);

  // under a key of its own the same file spreads out
  r = xr_load(f.data(), static_cast<u32>(f.size()), &err);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->pf, nullptr);
  EXPECT_NE(r->pf->hash_mul, mul);
  EXPECT_LE(r->pf->anchor_probes, 4u * r->pf->anchor_lookups);
  xr_free(r);
}

}  // namespace
