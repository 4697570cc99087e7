// Unit tests of pktor's rule store, payload operations and rule-file
// transfer, built on the kernel shim.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pktor_port.h"
#include "pktor.h"

namespace {

// Reads the whole file as bytes. A path that cannot be opened gives an empty vector, which the
// fixture's size check in SetUp then rejects.
std::vector<uint8_t> read_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The rule file of the module's tests (version 7, flag 1), from the
// rule assembler.
const std::vector<uint8_t> &rules_file() {
  // The file is read once per process and shared by every test. Tests that need a changed file
  // work on a copy of it.
  static const std::vector<uint8_t> f = read_file(PKTOR_TEST_XR);
  return f;
}

// A copy of bytes in memory the store may take over.
u8 *vcopy(const std::vector<uint8_t> &v) {
  // The copy comes from vmalloc so that the vfree the tests call on refused copies matches it. On
  // a successful load the store keeps the buffer, and the test never frees it.
  u8 *p = static_cast<u8 *>(vmalloc(v.size()));
  memcpy(p, v.data(), v.size());
  return p;
}

std::string klog() { return kshim_log_text(); }

// Each test starts from an empty store, fresh records and an empty kernel log, so a log search
// finds only that test's own messages.
struct Store : ::testing::Test {
  void SetUp() override {
    // A file no larger than the header means PKTOR_TEST_XR was missing or unreadable.
    ASSERT_GT(rules_file().size(), static_cast<size_t>(XR_HDR_SIZE));
    xr_init();
    pktor_records_init();
    kshim_log_clear();
  }
  void TearDown() override {
    // Drops any transfer a test left open. The unload must then succeed, including when nothing
    // was loaded. Turning off injected allocation failures keeps them from reaching the next test.
    pktor_txn_drop();
    EXPECT_EQ(xrs_unload_mem(), 0);
    kshim_fail_alloc_after(-1);
  }
  // The copy belongs to the store once this succeeds, so it is not freed here.
  void load() { ASSERT_EQ(xrs_load_mem(vcopy(rules_file()), rules_file().size()), 0); }
  xrs_info info() {
    xrs_info i{};
    // Slot 0 is the only slot that answers; InfoArguments shows slot 1 gives -2.
    EXPECT_EQ(xrs_get_info(0, &i), 0);
    return i;
  }
};

// ---- store ---------------------------------------------------------------

TEST_F(Store, LoadShowsStatusAndRefusesASecondLoad) {
  // Nothing has been loaded yet, so the store has nothing available.
  EXPECT_EQ(xrs_available(), 0);
  load();
  xrs_info i = info();
  EXPECT_EQ(i.state, 1);
  EXPECT_EQ(i.flag, 1);
  EXPECT_EQ(i.size, static_cast<s32>(rules_file().size()));
  EXPECT_EQ(i.version, 7u);
  EXPECT_EQ(xrs_available(), 1);

  u8 *second = vcopy(rules_file());
  // A second load is refused while a set is stored. The stored set stays as it was, version 7
  // included, and the refused buffer remains the caller's.
  EXPECT_EQ(xrs_load_mem(second, rules_file().size()), XRS_ERR_EXISTS);
  vfree(second);  // refused: still the caller's
  EXPECT_NE(klog().find("! Data exists, ref=0."), std::string::npos);
  EXPECT_EQ(info().version, 7u);
}

TEST_F(Store, RefusedFilesAreNotTaken) {
  struct Case {
    const char *what;
    size_t offset;
    uint8_t byte;
    size_t cut;
    int result;
    const char *log;
  };
  // Each case changes one byte and, when cut is non-zero, also shortens the copy to cut bytes.
  // Every refusal must leave the store empty.
  const Case cases[] = {
      {"wrong magic", 0, 0x5B, 0, XRS_ERR_MAGIC, "wrong magic, 45B"},
      {"program table outside the file", 26, 0x7F, 0, XRS_ERR_FORMAT, "malformed rule file"},
      {"shorter than its tables", 0, 0x5A, 60, XRS_ERR_FORMAT, "malformed rule file of 60 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kshim_log_clear();
    std::vector<uint8_t> f = rules_file();
    f[c.offset] = c.byte;
    if (c.cut) f.resize(c.cut);
    u8 *p = vcopy(f);
    EXPECT_EQ(xrs_load_mem(p, f.size()), c.result);
    vfree(p);
    EXPECT_NE(klog().find(c.log), std::string::npos) << klog();
    EXPECT_EQ(info().state, 0);
    EXPECT_EQ(xrs_available(), 0);
  }
}

TEST_F(Store, AllocationFailureRefusesTheLoad) {
  u8 *p = vcopy(rules_file());
  // With failure injected from the first allocation on, the load fails before it can take the
  // buffer, so the test still frees p.
  kshim_fail_alloc_after(0);
  EXPECT_EQ(xrs_load_mem(p, rules_file().size()), XRS_ERR_NOMEM);
  kshim_fail_alloc_after(-1);
  vfree(p);
  EXPECT_NE(klog().find("Failed to allocate memory for XR_RULES"), std::string::npos);
}

TEST_F(Store, InfoArguments) {
  xrs_info i{};
  // A null result pointer or a negative slot gives -1, a slot with no set gives -2, and xrs_get
  // with nothing loaded gives no set.
  EXPECT_EQ(xrs_get_info(0, nullptr), -1);
  EXPECT_EQ(xrs_get_info(-1, &i), -1);
  EXPECT_EQ(xrs_get_info(1, &i), -2);
  EXPECT_EQ(xrs_get(), nullptr);
}

TEST_F(Store, UnloadWaitsForAScanInProgress) {
  load();
  ASSERT_NE(xrs_get(), nullptr);
  // The clock starts before the scan thread does: the scan ends at least
  // 10 ms later, so an unload that waited for it took at least that long.
  auto t0 = std::chrono::steady_clock::now();
  // The thread holds the reference taken by xrs_get above and releases it only after 10 ms.
  // Meanwhile the unload on this thread must wait for that release instead of giving up.
  std::thread scan([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    xrs_put();
  });
  EXPECT_EQ(xrs_unload_mem(), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  scan.join();
  EXPECT_GE(waited, std::chrono::milliseconds(10));
  EXPECT_EQ(xrs_available(), 0);
  // An unload that waited successfully logs no failure.
  EXPECT_EQ(klog().find("Failed to unload"), std::string::npos);
}

TEST_F(Store, UnloadGivesUpWhileAScanHoldsOnAndSaysSo) {
  load();
  // This reference is not released before the unload, so the unload runs out of tries and returns
  // -EBUSY.
  ASSERT_NE(xrs_get(), nullptr);
  EXPECT_EQ(xrs_unload_mem(), -EBUSY);
  EXPECT_NE(klog().find("! Failed to unload xdb, ref=1!"), std::string::npos);
  // stored but unusable: the status shows no rules, scans get none, and a
  // new load is refused until a clean succeeds
  EXPECT_EQ(info().state, 0);
  // The set is still stored, so it counts as available, yet xrs_get hands it to no new scan.
  EXPECT_EQ(xrs_available(), 1);
  EXPECT_EQ(xrs_get(), nullptr);
  u8 *p = vcopy(rules_file());
  EXPECT_EQ(xrs_load_mem(p, rules_file().size()), XRS_ERR_EXISTS);
  vfree(p);
  // Once the last reference is released, the next unload frees the set and a load works again.
  xrs_put();
  EXPECT_EQ(xrs_unload_mem(), 0);
  EXPECT_EQ(xrs_available(), 0);
  load();
  EXPECT_EQ(info().state, 1);
}

TEST_F(Store, ScansAndUnloadsFromManyThreads) {
  load();
  std::atomic<bool> stop{false};
  std::atomic<long> scans{0};
  std::vector<std::thread> scanners;
  // Four threads keep taking and releasing a reference, counting each success, until stop is set.
  for (int t = 0; t < 4; t++)
    scanners.emplace_back([&] {
      while (!stop) {
        if (xrs_get()) {
          scans++;
          xrs_put();
        }
      }
    });
  // Counts the -EBUSY answers across the 50 unload-and-reload rounds. It is compared with the log
  // at the end.
  int refused = 0;
  for (int i = 0; i < 50; i++) {
    // let the scanners use this rule set before it goes (however long the
    // machine keeps them from running)
    long before = scans;
    while (scans == before) std::this_thread::yield();
    // An unload gives up while a scan holds on past its tries (a scanner
    // the machine does not run for as long): the set is then unusable,
    // scans get none, and the next unload, once the scan ends, frees it.
    int rc;
    while ((rc = xrs_unload_mem()) == -EBUSY) refused++;
    EXPECT_EQ(rc, 0);
    load();
  }
  stop = true;
  for (auto &t : scanners) t.join();
  // Each refusal said so, and nothing else failed.
  const std::string log = klog();
  int said = 0, failed = 0;
  // Every "! Failed to unload" is also a "Failed", so the two counts equal refused only if no
  // other failure was logged.
  for (size_t at = 0; (at = log.find("! Failed to unload", at)) != std::string::npos; at++) said++;
  for (size_t at = 0; (at = log.find("Failed", at)) != std::string::npos; at++) failed++;
  EXPECT_EQ(said, refused);
  EXPECT_EQ(failed, refused);
}

// ---- scan and getters ---------------------------------------------------------

struct Packet {
  // Conn and pkt hold pointers into this object's own members a, b and payload, so a Packet must
  // stay where it was built. A copy would still point into the original.
  keel_endpoint a{}, b{};
  keel_conn conn{};
  keel_pkt pkt{};
  std::vector<uint8_t> payload;

  Packet(u32 kind, u32 dir, const std::string &data) : payload(data.begin(), data.end()) {
    a.addr[0] = 10, a.addr[3] = 2, a.port = 40000;
    b.addr[0] = 93, b.addr[3] = 34, b.port = 80;
    conn.kind = kind;
    conn.family = KEEL_FAMILY_IPV4;
    conn.ep_a = &a;
    conn.ep_b = &b;
    pkt.dir = dir;
    // ep[0] is b for direction 1 and a for direction 0, and cnt counts one packet in that
    // direction.
    pkt.ep[0] = dir ? &b : &a;
    pkt.ep[1] = dir ? &a : &b;
    pkt.cnt[dir] = 1;
    pkt.payload = payload.data();
    pkt.payload_len = static_cast<s32>(payload.size());
  }
};

struct Seen {
  keel_match m;
  std::string host, ua, sni;
};

// Gives "-" whenever the getter does not return 1, so a missing value and an empty one look the
// same in the tests.
std::string getter(int (*get)(void *, const char **, int *), void *ctx) {
  const char *p = nullptr;
  int n = -1;
  if (get(ctx, &p, &n) != 1) return "-";
  return std::string(p, static_cast<size_t>(n));
}

struct Core {
  std::vector<Seen> seen;
  u8 answer = 1;
  // The scan passes the Core back through m->user. The three values are read inside the callback,
  // while ctx is the scan's context, and the return value is the answer the test chose.
  static u8 cb(void *ctx, keel_match *m) {
    Core *core = static_cast<Core *>(m->user);
    core->seen.push_back({*m, getter(pktor_getHostname, ctx), getter(pktor_getUserAgent, ctx),
                          getter(pktor_getSni, ctx)});
    return core->answer;
  }
};

TEST_F(Store, HttpRequestReachesTheCoresCallbackWithItsValues) {
  load();
  Packet p(KEEL_KIND_TCP, 1,
           "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/8.1\r\n\r\n");
  Core core;
  pktor_plug_scan(&p.conn, &p.pkt, Core::cb, &core);
  ASSERT_EQ(core.seen.size(), 1u);
  const Seen &s = core.seen[0];
  EXPECT_EQ(s.m.user, &core);
  // The expected sid, action, qos, type and cont values are those of the test rule file's rule for
  // this request. The server name is "-" because the payload carries no TLS.
  EXPECT_EQ(s.m.sid, 1001);
  EXPECT_EQ(s.m.action, 2u);
  EXPECT_EQ(s.m.qos, 5);
  EXPECT_EQ(s.m.type, 9);
  EXPECT_EQ(s.m.cont, 0);
  EXPECT_EQ(s.host, "www.example.com");
  EXPECT_EQ(s.ua, "curl/8.1");
  EXPECT_EQ(s.sni, "-");
}

// A rule file of n rules, each a search for "word<sid>" and a match,
// in the program of TCP direction 1: enough of them get a prefilter.
std::vector<uint8_t> word_rules(int n) {
  // After the zeroed header, only slot 6*1+3 = 9 of the 24 program slots points at offset 0; the
  // other 23 hold -1.
  std::vector<uint8_t> f(XR_HDR_SIZE, 0);
  f[0] = 0x5A, f[1] = 0x04;
  for (int i = 0; i < 24; i++) {
    s32 off = i == 6 * 1 + 3 ? 0 : -1;
    memcpy(&f[XR_OFF_GENERAL + 4 * i], &off, 4);
  }
  // Next come the rule count as two little-endian bytes and four zero bytes. The count must stay
  // below 65536.
  f.push_back(static_cast<uint8_t>(n));
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.insert(f.end(), 4, 0);
  for (int sid = 1; sid <= n; sid++) {
    std::string w = "word" + std::to_string(1000 + sid);
    // A rule's length byte counts what follows its three header bytes: the 6-byte search, the word
    // and the 3-byte match. For "word1001", which is 8 characters, that is 6 + 8 + 3 = 17.
    f.push_back(static_cast<uint8_t>(6 + w.size() + 3));
    f.push_back(static_cast<uint8_t>(sid));
    f.push_back(static_cast<uint8_t>(sid >> 8));
    const uint8_t search[] = {15, 0, 0, 0, 0, static_cast<uint8_t>(w.size())};
    f.insert(f.end(), search, search + sizeof(search));
    f.insert(f.end(), w.begin(), w.end());
    const uint8_t match[] = {1, 0, 0};
    f.insert(f.end(), match, match + sizeof(match));
  }
  return f;
}

// The prefilter lives and dies with the stored rule set (a leak shows under
// the sanitizers), also when a second load is refused.
TEST_F(Store, RuleSetWithPrefilterScansAndUnloads) {
  // 200 rules in one program is far above XR_PF_MIN_RULES (32), so the load must build a
  // prefilter.
  std::vector<uint8_t> f = word_rules(200);
  ASSERT_EQ(xrs_load_mem(vcopy(f), f.size()), 0);
  XR_RULES *r = xrs_get();
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->pf, nullptr);
  xrs_put();
  u8 *again = vcopy(f);
  EXPECT_EQ(xrs_load_mem(again, f.size()), XRS_ERR_EXISTS);
  vfree(again);
  // word1017 and word1150 are both present, and rule 17 comes first. The test expects only sid 17
  // to reach the callback.
  Packet p(KEEL_KIND_TCP, 1, "xx word1017 yy word1150 word1017");
  Core core;
  core.answer = 1;
  pktor_plug_scan(&p.conn, &p.pkt, Core::cb, &core);
  ASSERT_EQ(core.seen.size(), 1u);
  EXPECT_EQ(core.seen[0].m.sid, 17) << "the first match ends the scan";
  EXPECT_EQ(xrs_unload_mem(), 0);
}

TEST_F(Store, NoRulesNoCallbackAndNoCallbackNoCall) {
  // UDP direction 0 with "PING" is the packet that the test rule file's rules 2001 and 2002 match.
  Packet p(KEEL_KIND_UDP, 0, "PING");
  Core core;
  pktor_plug_scan(&p.conn, &p.pkt, Core::cb, &core);
  EXPECT_TRUE(core.seen.empty());
  load();
  // A null callback, conn or packet each produce no call at all.
  pktor_plug_scan(&p.conn, &p.pkt, nullptr, &core);  // the core gave none
  pktor_plug_scan(nullptr, &p.pkt, Core::cb, &core);
  pktor_plug_scan(&p.conn, nullptr, Core::cb, &core);
  EXPECT_TRUE(core.seen.empty());
  pktor_plug_scan(&p.conn, &p.pkt, Core::cb, &core);
  // Rule 2001's match has cont 1, so after the callback answers 1 the scan still runs rule 2002.
  ASSERT_EQ(core.seen.size(), 2u);  // the first match lets the scan go on
  EXPECT_EQ(core.seen[0].m.sid, 2001);
  EXPECT_EQ(core.seen[0].m.cont, 1);
  EXPECT_EQ(core.seen[1].m.sid, 2002);
}

TEST_F(Store, EmptyPayloadRunsTheProgramsNegativeLengthDoesNot) {
  load();
  Packet p(KEEL_KIND_UDP, 0, "x");
  // An empty payload still runs the programs, and here it is rule 2003 that matches. A negative
  // length stops the scan before any rule runs.
  p.pkt.payload_len = 0;  // e.g. a bare acknowledgement
  Core core;
  pktor_plug_scan(&p.conn, &p.pkt, Core::cb, &core);
  ASSERT_EQ(core.seen.size(), 1u);
  EXPECT_EQ(core.seen[0].m.sid, 2003);
  EXPECT_EQ(core.seen[0].host, "-");
  core.seen.clear();
  p.pkt.payload_len = -1;
  pktor_plug_scan(&p.conn, &p.pkt, Core::cb, &core);
  EXPECT_TRUE(core.seen.empty());
}

TEST_F(Store, DefaultCallbackPrintsTheMatch) {
  load();
  Packet p(KEEL_KIND_UDP, 0, "PING");
  p.conn.pkts[0] = 3;
  p.conn.pkts[1] = 2;
  // Without a callback, pktor_scan logs each match itself. Its answer 0 fails the matching rule,
  // so the later rule also runs and logs.
  pktor_scan(&p.conn, &p.pkt, nullptr, nullptr);
  // the printing callback answers 0: the first rule's match fails it,
  // the second rule runs and matches too
  EXPECT_NE(klog().find("* [5] sid=2001, action=4, qos=6, type=7"), std::string::npos) << klog();
  EXPECT_NE(klog().find("* [5] sid=2002, action=5, qos=7, type=8"), std::string::npos);
}

// A context as the scan leaves it for the callback, over a payload.
struct Ctx {
  std::vector<uint8_t> payload;
  u8 flags[8] = {};
  xr_ctx c{};
  // The payload, the data region and the cursor all cover the whole text, and the flags are eight
  // zeroed bytes. This is enough state for the getters.
  explicit Ctx(const std::string &text) : payload(text.begin(), text.end()) {
    c.pv.payload = payload.data();
    c.pv.payload_len = static_cast<s32>(payload.size());
    c.data = c.cursor = payload.data();
    c.data_len = c.cursor_len = static_cast<s32>(payload.size());
    c.cv.flags = flags;
  }
  std::string host_at(size_t off) {
    // The getter reads the value from where host points: blanks are skipped and the value ends at
    // the CR.
    c.host = payload.data() + off;
    return getter(pktor_getHostname, &c);
  }
};

TEST(Getters, HeaderValues) {
  struct Case {
    const char *what;
    std::string text;
    std::string want;
  };
  const std::string v255(255, 'a'), v256(256, 'a');
  // A value is accepted only when it ends at a CR inside the payload, is not empty, holds no NUL
  // and is at most 255 characters long. Otherwise the getter gives "-".
  const Case cases[] = {
      {"value up to CR, blanks skipped", " \t www.example.com\r\nX", "www.example.com"},
      {"255 characters", " " + v255 + "\r\n", v255},
      {"256 characters", " " + v256 + "\r\n", "-"},
      {"NUL before CR", " ab" + std::string(1, '\0') + "c\r\n", "-"},
      {"starts with CR", "  \r\n", "-"},
      {"no CR before the payload ends", " www.example.com", "-"},
      {"blanks up to the end", "   ", "-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Ctx ctx(c.text);
    EXPECT_EQ(ctx.host_at(0), c.want);
  }
}

TEST(Getters, StayInsideThePayload) {
  Ctx ctx("xx www.example.com\r\n");
  // the cursor may have moved to another region (the server name, the
  // saved data); the value is still bounded by the payload
  static const u8 elsewhere[4] = {'a', 'b', 'c', 'd'};
  // The cursor is moved to another buffer; the hostname is still read from the payload it points
  // into.
  ctx.c.cursor = elsewhere;
  ctx.c.cursor_len = 4;
  EXPECT_EQ(ctx.host_at(2), "www.example.com");
  // A host pointer at the payload's end, or outside the payload, gives no value.
  ctx.c.host = ctx.payload.data() + ctx.payload.size();  // at the end
  EXPECT_EQ(getter(pktor_getHostname, &ctx.c), "-");
  ctx.c.host = elsewhere;  // not in the payload at all
  EXPECT_EQ(getter(pktor_getHostname, &ctx.c), "-");
  ctx.c.user_agent = nullptr;
  EXPECT_EQ(getter(pktor_getUserAgent, &ctx.c), "-");
  const char *out;
  int n;
  // A null context or a null result pointer makes the getter return 0.
  EXPECT_EQ(pktor_getHostname(nullptr, &out, &n), 0);
  EXPECT_EQ(pktor_getHostname(&ctx.c, nullptr, &n), 0);
}

TEST(Getters, ServerName) {
  Ctx ctx("....www.example.org");
  EXPECT_EQ(getter(pktor_getSni, &ctx.c), "-");  // no ClientHello
  // The ClientHello flag alone is not enough: sni is still null from the value-initialised
  // context.
  ctx.flags[0] = 1 << XR_FL_TLS_HELLO;
  EXPECT_EQ(getter(pktor_getSni, &ctx.c), "-");  // flag from an earlier packet, no name here
  ctx.c.sni = ctx.payload.data() + 4;
  ctx.c.sni_len = 15;
  EXPECT_EQ(getter(pktor_getSni, &ctx.c), "www.example.org");
}

std::vector<uint8_t> hexbytes(const char *hex) {
  std::vector<uint8_t> v;
  // Two hex digits make each byte, and a trailing odd digit is ignored.
  for (const char *p = hex; p[0] && p[1]; p += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return v;
}

TEST(PayloadTest, HandshakesAndApplicationData) {
  struct Case {
    const char *what;
    u32 kind;
    const char *hex;
    int app;
  };
  // app is what pktor_isAppData must return for the bytes, and pktor_checkExceptions must return
  // the opposite. In the 9-byte TLS handshake case, the record's length field, 0x0004, plus its
  // 5-byte header covers the whole payload.
  const Case cases[] = {
      {"TCP empty", KEEL_KIND_TCP, "", 1},
      {"TCP shorter than 5", KEEL_KIND_TCP, "16030100", 1},
      {"TCP handshake record of 9 bytes", KEEL_KIND_TCP, "160301000401000000", 0},
      {"TCP handshake longer than its 9 bytes", KEEL_KIND_TCP, "160301000401000005", 1},
      {"TCP handshake, long message, byte 9 says so", KEEL_KIND_TCP, "16030100050100ffff03", 0},
      {"TCP alert", KEEL_KIND_TCP, "15030300020228", 0},
      {"TCP application record", KEEL_KIND_TCP, "17030300020102", 1},
      {"TCP record longer than the payload", KEEL_KIND_TCP, "15030300100228", 1},
      {"TCP plain STUN", KEEL_KIND_TCP, "000100002112a442000000000000000000000000", 0},
      {"TCP SSLv2 hello", KEEL_KIND_TCP, "80080103010003000000", 0},
      {"TCP HTTP", KEEL_KIND_TCP, "474554202f20485454502f312e310d0a", 1},
      {"UDP shorter than 13", KEEL_KIND_UDP, "16fefd000000000000000000", 1},
      {"UDP STUN", KEEL_KIND_UDP, "000100002112a442222222222222222222222222", 0},
      {"UDP DTLS handshake of 13 bytes", KEEL_KIND_UDP, "16fefd00000000000000000000", 1},
      {"UDP DTLS handshake, whole", KEEL_KIND_UDP, "16fefd0000000000000000000c010000000000000000000000", 0},
      {"UDP DTLS alert", KEEL_KIND_UDP, "15fefd000000000000000000020102", 0},
      {"UDP DTLS application", KEEL_KIND_UDP, "17fefd00000000000000000002aabb", 1},
      {"UDP not DTLS", KEEL_KIND_UDP, "1603010000000000000000000000", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // exactly sized, so a read past the end shows under ASan
    std::vector<uint8_t> bytes = hexbytes(c.hex);
    // An empty case still gets one byte, so the payload pointer is real while its length stays 0.
    std::unique_ptr<u8[]> p(new u8[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty()) memcpy(p.get(), bytes.data(), bytes.size());
    EXPECT_EQ(pktor_isAppData(c.kind, p.get(), static_cast<int>(bytes.size())), c.app);
    Packet pk(c.kind, 1, std::string(bytes.begin(), bytes.end()));
    // The packet's payload is pointed at the exactly sized buffer, so pktor_checkExceptions reads
    // the same bytes under ASan.
    pk.pkt.payload = p.get();
    EXPECT_EQ(pktor_checkExceptions(&pk.conn, &pk.pkt), !c.app);
  }
  // A null payload counts as application data whatever length it claims.
  EXPECT_EQ(pktor_isAppData(KEEL_KIND_TCP, nullptr, 40), 1);
  EXPECT_EQ(pktor_checkExceptions(nullptr, nullptr), 0);
  keel_conn conn{};
  EXPECT_EQ(pktor_isSTUN(&conn), 0);
  conn.flags[0] = 1 << XR_FL_STUN;
  EXPECT_EQ(pktor_isSTUN(&conn), 1);
  EXPECT_EQ(pktor_isSTUN(nullptr), 0);
}

// ---- transfer ------------------------------------------------------------------

std::string header(uint32_t size, uint32_t magic = XR_TXN_MAGIC) {
  // The header is 16 bytes: the magic, the data size and two zero words, in host byte order.
  uint32_t w[4] = {magic, 0, size, 0};
  return std::string(reinterpret_cast<const char *>(w), sizeof(w));
}

std::string file_text(const std::vector<uint8_t> &f) { return std::string(f.begin(), f.end()); }

int write(int type, const std::string &s) {
  return pktor_txn_write(type, s.data(), static_cast<int>(s.size()));
}

TEST_F(Store, TransferInPieces) {
  const std::string f = file_text(rules_file());
  // BEGIN may carry the first file bytes after the header. Each write returns the bytes it took,
  // and COMMIT, with nothing more, loads the announced size.
  const std::string first = header(f.size()) + f.substr(0, 10);
  EXPECT_EQ(write(PROCX_BULK_BEGIN, first), static_cast<int>(first.size()));
  for (size_t off = 10; off < f.size(); off += 50) {
    std::string piece = f.substr(off, 50);
    EXPECT_EQ(write(PROCX_BULK_DATA, piece), static_cast<int>(piece.size()));
  }
  EXPECT_EQ(pktor_txn_write(PROCX_BULK_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(info().state, 1);
  EXPECT_EQ(info().size, static_cast<s32>(f.size()));
  // a commit without an open transfer
  EXPECT_EQ(pktor_txn_write(PROCX_BULK_COMMIT, nullptr, 0), -EINVAL);
  EXPECT_EQ(write(PROCX_BULK_DATA, "x"), -EINVAL);
}

TEST_F(Store, SwappedMagicAndDataWithTheCommit) {
  const std::string f = file_text(rules_file());
  EXPECT_EQ(write(PROCX_BULK_BEGIN, header(f.size(), XR_TXN_MAGIC_SWAPPED)), 16);
  // The swapped magic is accepted, and here the whole file arrives with the COMMIT itself, which
  // returns its length.
  EXPECT_EQ(write(PROCX_BULK_COMMIT, f), static_cast<int>(f.size()));
  EXPECT_EQ(info().state, 1);
}

TEST_F(Store, RefusedHeaders) {
  struct Case {
    const char *what;
    std::string first;
    int result;
    const char *log;
  };
  // A header shorter than 16 bytes, a zero size or an unknown magic gives -EINVAL. A size over
  // XR_TXN_MAX_SIZE gives -EFBIG, and data beyond the announced size gives -ENOMEM.
  const Case cases[] = {
      {"shorter than the header", header(200).substr(0, 15), -EINVAL, "invalid header format"},
      {"data size 0", header(0), -EINVAL, "invalid header format"},
      {"wrong magic", header(200, 0x503F6EB8), -EINVAL, "invalid header format"},
      {"size over the limit", header(XR_TXN_MAX_SIZE + 1), -EFBIG, "exceeds the limit"},
      {"huge size", header(0xFFFFFFFF), -EFBIG, "exceeds the limit"},
      {"more data than announced", header(3) + "abcd", -ENOMEM,
       "no enough memories, remain=3, data_len=4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kshim_log_clear();
    EXPECT_EQ(write(PROCX_BULK_BEGIN, c.first), c.result);
    EXPECT_NE(klog().find(c.log), std::string::npos) << klog();
    // nothing is open afterwards
    EXPECT_EQ(write(PROCX_BULK_DATA, "x"), -EINVAL);
  }
}

TEST_F(Store, BrokenTransfersKeepTheLoadedRules) {
  load();
  const std::string f = file_text(rules_file());
  struct Case {
    const char *what;
    uint32_t size;
    std::string data, commit_data;
    int data_result, commit_result;
    const char *log;
  };
  // Each broken transfer must fail at commit, or earlier, and leave the loaded version-7 set in
  // place. The last case is a complete file refused only because a set is already stored.
  const Case cases[] = {
      {"one byte short", static_cast<uint32_t>(f.size() + 1), f, "", static_cast<int>(f.size()),
       -EINVAL, "data_len not matches data_size"},
      {"data beyond the size", static_cast<uint32_t>(f.size() - 1), f, "", -ENOMEM, -EINVAL,
       "no enough memories"},
      {"commit data beyond the size", static_cast<uint32_t>(f.size()), f, "x",
       static_cast<int>(f.size()), -ENOMEM, "exceeds pre-allocated size , remain=0, data_len=1"},
      {"store already holds rules", static_cast<uint32_t>(f.size()), f, "",
       static_cast<int>(f.size()), -EINVAL, "failed to load db"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kshim_log_clear();
    EXPECT_EQ(write(PROCX_BULK_BEGIN, header(c.size)), 16);
    EXPECT_EQ(write(PROCX_BULK_DATA, c.data), c.data_result);
    EXPECT_EQ(write(PROCX_BULK_COMMIT, c.commit_data), c.commit_result);
    EXPECT_NE(klog().find(c.log), std::string::npos) << klog();
    EXPECT_EQ(info().state, 1);
    EXPECT_EQ(info().version, 7u);
  }
}

TEST_F(Store, FailedLoadAtCommitAndANewBeginDropsTheOpenTransfer) {
  std::vector<uint8_t> bad = rules_file();
  bad[0] = 0x5B;
  // A BEGIN carrying the whole file returns its size plus the 16 header bytes. The bad byte
  // surfaces only at commit, where the load fails.
  EXPECT_EQ(write(PROCX_BULK_BEGIN, header(bad.size()) + file_text(bad)), static_cast<int>(bad.size() + 16));
  EXPECT_EQ(pktor_txn_write(PROCX_BULK_COMMIT, nullptr, 0), -EINVAL);
  EXPECT_NE(klog().find("wrong magic, 45B"), std::string::npos);
  EXPECT_NE(klog().find("failed to load db"), std::string::npos);
  EXPECT_EQ(info().state, 0);

  const std::string f = file_text(rules_file());
  // 16 header bytes plus the 7 of "partial" make 23. The next BEGIN drops this unfinished
  // transfer, logs that data existed and starts over.
  EXPECT_EQ(write(PROCX_BULK_BEGIN, header(999) + "partial"), 23);
  kshim_log_clear();
  EXPECT_EQ(write(PROCX_BULK_BEGIN, header(f.size()) + f), static_cast<int>(f.size() + 16));
  EXPECT_NE(klog().find("Error data exists!"), std::string::npos);
  EXPECT_EQ(pktor_txn_write(PROCX_BULK_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(info().state, 1);
}

TEST_F(Store, AbortAndAllocationFailure) {
  EXPECT_EQ(write(PROCX_BULK_BEGIN, header(100)), 16);
  // Type 0 aborts the open transfer: the call returns -EINVAL and the DATA write after it finds
  // nothing open.
  EXPECT_EQ(pktor_txn_write(0, nullptr, 0), -EINVAL);  // abort
  EXPECT_EQ(write(PROCX_BULK_DATA, "x"), -EINVAL);
  kshim_fail_alloc_after(0);
  // When the buffer cannot be allocated, BEGIN fails with -EINVAL and leaves no transfer open.
  EXPECT_EQ(write(PROCX_BULK_BEGIN, header(100)), -EINVAL);
  kshim_fail_alloc_after(-1);
  EXPECT_NE(klog().find("failed to allocate file_data buf"), std::string::npos);
  EXPECT_EQ(write(PROCX_BULK_DATA, "x"), -EINVAL);
}

}  // namespace
