// The rule prefilter against the plain interpreter: every rule file of a
// random corpus (xr_diff_gen.py) scanned over its random packets, once
// running every rule and once through the prefilter, in both modes. The
// two must give the same callbacks in the same order, each seeing the same
// flags, registers and cursor, the same extension calls and the same flags
// at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_pf.h"

// (its own namespace: the case files of this binary are compiled together)
namespace xr_diff_cases {

namespace {

// One corpus packet as read back from the corpus file. Regions are indexed 0 for the payload, 1
// for the header region and 2 for saved data, and has[g] is false when the corpus marked that
// region absent, which is kept apart from a region that is present but empty.
struct Packet {
  u8 kind, dir, family;
  u8 flags[XR_FLAG_BYTES];
  u16 counters[4];
  u16 port_a, port_b;
  bool has[3];
  std::vector<u8> region[3];  // payload, header region, saved data
};

struct CorpusFile {
  std::vector<u8> rules;
  std::vector<Packet> packets;
};

// A bounds-checked cursor over the corpus bytes. After the first read that runs past the end, ok
// stays false and every later read returns null or zero, so callers can check ok once after a
// group of reads.
struct Reader {
  const std::vector<u8> &d;
  size_t at = 0;
  bool ok = true;
  explicit Reader(const std::vector<u8> &data) : d(data) {}
  const u8 *take(size_t n) {
    // Written as a subtraction so that at plus n cannot overflow. The check holds because at only
    // ever grows by an n that already passed it, so at never exceeds the size.
    if (!ok || d.size() - at < n) {
      ok = false;
      return nullptr;
    }
    const u8 *p = d.data() + at;
    at += n;
    return p;
  }
  u32 u32le() {
    const u8 *p = take(4);
    return p ? xr_le32(p) : 0;
  }
  u16 u16le() {
    const u8 *p = take(2);
    return p ? xr_le16(p) : 0;
  }
  u8 byte() {
    const u8 *p = take(1);
    return p ? p[0] : 0;
  }
};

// Returns an empty list when the file is missing or its first four bytes differ from the magic,
// and the size assertion in the test then reports the failure. After the magic comes a file count,
// then for each file a length-prefixed rule image and a packet count, then the packets field by
// field.
std::vector<CorpusFile> ReadCorpus() {
  std::vector<CorpusFile> out;
  FILE *f = std::fopen(XR_DIFF_CORPUS, "rb");
  if (!f) return out;
  std::vector<u8> d;
  u8 buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  Reader r(d);
  const u8 *magic = r.take(4);
  if (!magic || std::memcmp(magic, "XRDC", 4)) return out;
  u32 files = r.u32le();
  for (u32 i = 0; i < files && r.ok; i++) {
    CorpusFile cf;
    u32 size = r.u32le();
    const u8 *p = r.take(size);
    if (!p) break;
    cf.rules.assign(p, p + size);
    u32 np = r.u32le();
    for (u32 k = 0; k < np && r.ok; k++) {
      Packet pk{};
      pk.kind = r.byte();
      pk.dir = r.byte();
      pk.family = r.byte();
      const u8 *fl = r.take(XR_FLAG_BYTES);
      if (fl) std::memcpy(pk.flags, fl, XR_FLAG_BYTES);
      for (auto &c : pk.counters) c = r.u16le();
      pk.port_a = r.u16le();
      pk.port_b = r.u16le();
      for (int g = 0; g < 3; g++) {
        u32 len = r.u32le();
        // A length of 0xFFFFFFFF means the region is absent, and no bytes follow it.
        pk.has[g] = len != 0xFFFFFFFFu;
        if (pk.has[g]) {
          const u8 *q = r.take(len);
          if (q) pk.region[g].assign(q, q + len);
        }
      }
      cf.packets.push_back(pk);
    }
    // A file is kept only if every read for it succeeded. A file cut short is dropped and ends the
    // outer loop, while the files read before it stay in the list.
    if (r.ok) out.push_back(std::move(cf));
  }
  return out;
}

// What one scan did, event by event.
struct Trace {
  std::string events;
  long matches = 0;
};

// Formats the context state at each event: the flags as one little-endian 64-bit value, both
// registers, and the cursor and window as an address plus a length. Both runs must therefore leave
// the cursor at the same place, not just with the same length.
std::string State(const xr_ctx *c) {
  char s[160];
  std::snprintf(s, sizeof(s), " flags=%016llx reg=%d,%d cur=%p/%d win=%p/%d",
                static_cast<unsigned long long>(xr_le64(c->cv.flags)), c->reg[0], c->reg[1],
                static_cast<const void *>(c->cursor), c->cursor_len,
                static_cast<const void *>(c->win), c->win_len);
  return s;
}

// Records the match with everything the scan handed over. It returns 0 when the sid is a multiple
// of 4 and 1 otherwise, for example 0 for sid 8 and 1 for sid 9, so both results reach each run
// and must be handled alike.
u8 OnMatch(xr_ctx *ctx, xr_match *m, int cont) {
  auto *t = static_cast<Trace *>(m->user);
  char s[96];
  std::snprintf(s, sizeof(s), "match sid=%u action=%u qos=%u type=%u cont=%u/%d mode=%d",
                m->sid, m->action, m->qos, m->type, m->cont, cont, ctx->mode);
  t->events += s + State(ctx) + "\n";
  t->matches++;
  return (m->sid % 4) != 0;
}

// Extension callbacks receive only the context, so they reach the current trace through this
// pointer. ScanTrace sets it for exactly one scan and clears it afterwards.
Trace *g_trace;

u8 ExtRecord(xr_ctx *ctx) {
  g_trace->events += "ext" + State(ctx) + "\n";
  // The result depends on the cursor length and register 0, so a run that reaches this extension
  // in a different state can also branch differently. For example, a cursor length of 5 with
  // reg[0] of 2 gives 7 & 1, which is 1.
  return static_cast<u8>((ctx->cursor_len + ctx->reg[0]) & 1);
}

u8 ExtTrue(xr_ctx *ctx) {
  g_trace->events += "ext2" + State(ctx) + "\n";
  return 1;
}

// Holds its own copy of the packet's flags, so a scan writes into the View and not into the
// corpus, and each scan starts from the packet's flags. cv.a and cv.b point into this object, so
// the View must outlive the scan.
struct View {
  u8 flags[XR_FLAG_BYTES];
  u8 a[16] = {192, 168, 1, 10}, b[16] = {93, 184, 216, 34};
  xr_conn_view cv{};
  xr_pkt_view pv{};
  View(const Packet &p) {
    // Family 2 swaps the default IPv4 end addresses for IPv6 ones.
    if (p.family == 2) {
      const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
      const u8 b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      std::memcpy(a, a6, 16);
      std::memcpy(b, b6, 16);
    }
    std::memcpy(flags, p.flags, sizeof(flags));
    cv.kind = p.kind;
    cv.family = p.family;
    cv.a = {a, p.port_a};
    cv.b = {b, p.port_b};
    cv.flags = flags;
    if (p.has[2]) {
      cv.saved = p.region[2].data();
      cv.saved_len = static_cast<s32>(p.region[2].size());
    }
    pv.dir = p.dir;
    // A nonzero dir makes end a the first end, and zero makes end b the first.
    pv.first = p.dir ? cv.a : cv.b;
    pv.second = p.dir ? cv.b : cv.a;
    pv.count[0] = p.counters[0];
    pv.count[1] = p.counters[1];
    pv.count2[0] = p.counters[2];
    pv.count2[1] = p.counters[3];
    if (p.has[0]) {
      pv.payload = p.region[0].data();
      pv.payload_len = static_cast<s32>(p.region[0].size());
    }
    if (p.has[1]) {
      pv.hdr = p.region[1].data();
      pv.hdr_len = static_cast<s32>(p.region[1].size());
    }
  }
};

// Runs one counted scan and appends a final line holding the flags as the scan left them. That
// final line is how flag changes made after the last callback still get compared.
Trace ScanTrace(const XR_RULES *rules, const Packet &p, int mode,
                xr_scan_work *work = nullptr) {
  Trace t;
  View v(p);
  g_trace = &t;
  xr_scan_counted(rules, mode, &v.cv, &v.pv, OnMatch, &t, work);
  char s[40];
  std::snprintf(s, sizeof(s), "end flags=%016llx\n", static_cast<unsigned long long>(xr_le64(v.flags)));
  t.events += s;
  g_trace = nullptr;
  return t;
}

// Frees the rule set at scope exit, including when an ASSERT returns early from the test.
struct RulesPtr {
  XR_RULES *r;
  explicit RulesPtr(XR_RULES *rules) : r(rules) {}
  ~RulesPtr() { xr_free(r); }
};

class XrPrefilterDiff : public ::testing::Test {
 protected:
  // SetUp registers extensions 1 and 2, and TearDown unregisters them, so no scan outside this
  // fixture reaches them while g_trace is null.
  void SetUp() override {
    xr_init();
    xr_registerCb(1, ExtRecord);
    xr_registerCb(2, ExtTrue);
  }
  void TearDown() override {
    xr_registerCb(1, nullptr);
    xr_registerCb(2, nullptr);
  }
};

TEST_F(XrPrefilterDiff, SameMatchesFlagsAndCallbacksAsEveryRule) {
  std::vector<CorpusFile> corpus = ReadCorpus();
  ASSERT_GE(corpus.size(), 100u) << "corpus " << XR_DIFF_CORPUS;

  long scans = 0, matches = 0, indexed = 0, overflows = 0, named = 0, quiet = 0;
  long cls[3] = {0, 0, 0};
  long key_named = 0, key_none = 0, key_over = 0, retried = 0;
  u32 lits = 0, fixes = 0, keys = 0;
  for (size_t i = 0; i < corpus.size(); i++) {
    const CorpusFile &cf = corpus[i];
    int err = 0;
    RulesPtr plain(xr_load(cf.rules.data(), static_cast<u32>(cf.rules.size()), &err));
    ASSERT_NE(plain.r, nullptr) << "file " << i << " refused: " << err;
    // Freeing whatever prefilter the load built leaves this copy running every rule.
    xr_prefilter_free(plain.r);
    RulesPtr filtered(xr_load(cf.rules.data(), static_cast<u32>(cf.rules.size()), &err));
    ASSERT_NE(filtered.r, nullptr);
    ASSERT_EQ(xr_prefilter_build(filtered.r, 0), 0);
    const xr_pf *pf = filtered.r->pf;
    if (pf) {
      indexed++;
      // Tallies rules per class for the coverage checks at the end of the test.
      for (u32 k = 0; k < pf->nrule; k++) cls[pf->rule[k].cls]++;
      lits += pf->nlit;
      fixes += pf->nfix;
      keys += pf->nkey;
    }
    for (size_t k = 0; k < cf.packets.size(); k++) {
      const Packet &p = cf.packets[k];
      if (pf) {
        // how the pass went for this packet (the region the programs scan)
        xr_ctx c{};
        // Packet kinds 1, 2 and 5 use the header region and every other kind uses the payload,
        // with hdr, which is 0 or 1, serving directly as the region index. An absent region leaves
        // data null, and the pass is then skipped.
        int hdr = p.kind == 1 || p.kind == 2 || p.kind == 5;
        c.data = p.has[hdr] ? p.region[hdr].data() : nullptr;
        c.data_len = static_cast<s32>(p.region[hdr].size());
        if (c.data) {
          xr_pf_cands cs;
          xr_pf_collect(pf, &c, &cs, ~0ull);
          // Each pass counts as exactly one of three outcomes: it overflowed, it named some
          // candidates, or it named none.
          overflows += !cs.ok;
          named += cs.ok && cs.n > 0;
          quiet += cs.ok && cs.n == 0;
        }
        // the keyed rules a program run names (ports as a general
        // program reads them)
        for (u32 g = 0; g < pf->nprog; g++) {
          // Programs whose keyed range is empty have no keyed rules to ask about, so they are
          // skipped.
          if (pf->prog[g].key_first == pf->prog[g].key_end) continue;
          // A fresh copy of the flags for each program, so nothing written into it carries over to
          // the next program or to the scans.
          u8 fl[XR_FLAG_BYTES];
          std::memcpy(fl, p.flags, sizeof(fl));
          struct xr_pf_keyed ks;
          xr_pf_keyed(pf, g, p.port_a, p.port_b, fl, &ks);
          key_over += !ks.ok;
          key_named += ks.ok && ks.n > 0;
          key_none += ks.ok && ks.n == 0;
        }
      }
      for (int mode : {XR_MODE_ALL, XR_MODE_FIRST}) {
        xr_scan_work wa, wb;
        Trace a = ScanTrace(plain.r, p, mode, &wa);
        Trace b = ScanTrace(filtered.r, p, mode, &wb);
        ASSERT_EQ(a.events, b.events) << "file " << i << " packet " << k << " mode " << mode;
        // and the index's cost stays within its bound (xr_pf.h)
        const u64 bound = XR_PF_WORK_TIMES * wa.steps + XR_PF_WORK_PLUS;
        ASSERT_LE(wb.steps + wb.index, bound) << "file " << i << " packet " << k;
        scans++;
        matches += a.matches;
        if (!filtered.r->pf) continue;
        // the pass over the region given little to spend: it runs out,
        // the program runs rule after rule and takes the index up from
        // the rule where a pass with a doubled budget succeeds
        const u32 budget = filtered.r->pf->budget;
        for (u32 small : {1u, 3u, 16u, 64u}) {
          filtered.r->pf->budget = small;
          xr_scan_work w;
          Trace c = ScanTrace(filtered.r, p, mode, &w);
          filtered.r->pf->budget = budget;
          ASSERT_EQ(a.events, c.events)
              << "file " << i << " packet " << k << " mode " << mode << " budget " << small;
          ASSERT_LE(w.steps + w.index, bound) << "file " << i << " packet " << k;
          // Index work above the small budget shows that the pass went on beyond its first budget.
          retried += w.index > small;
        }
      }
    }
  }
  // The corpus must reach what it is there for.
  EXPECT_GE(indexed, 90) << "files with a prefilter";
  // These thresholds check that the corpus still reaches each case, not that the results are
  // correct.
  EXPECT_GT(cls[XR_PF_FILTERED], 1000);
  EXPECT_GT(cls[XR_PF_ALWAYS], 200);
  EXPECT_GT(cls[XR_PF_NEVER], 20);
  EXPECT_GT(lits, 500u);
  EXPECT_GT(fixes, 500u);
  EXPECT_GT(matches, scans) << "scans that match at all";
  EXPECT_GT(overflows, 20) << "packets naming more candidates than a scan keeps";
  EXPECT_GT(named, 500) << "packets naming some rules";
  EXPECT_GT(quiet, 100) << "packets naming none";
  EXPECT_GT(keys, 500u) << "rules filed under a port or a flag";
  EXPECT_GT(key_named, 300) << "program runs naming keyed rules";
  EXPECT_GT(key_none, 300) << "program runs naming none of them";
  EXPECT_GT(key_over, 20) << "program runs naming more keyed rules than kept";
  EXPECT_GT(retried, 1000) << "scans whose pass ran out of its budget and was tried again";
  std::printf("%ld scans, %ld matches; %ld indexed files: %ld filtered, %ld always, %ld never "
              "rules, %u literals, %u fixed, %u keyed; packets: %ld named, %ld none, %ld overflow; "
              "keyed runs: %ld named, %ld none, %ld overflow; %ld passes tried again\n",
              scans, matches, indexed, cls[XR_PF_FILTERED], cls[XR_PF_ALWAYS], cls[XR_PF_NEVER],
              lits, fixes, keys, named, quiet, overflows, key_named, key_none, key_over, retried);
}

}  // namespace

}  // namespace xr_diff_cases
