// Rule programs run by xr_scan: one table of cases per instruction group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xr.h"
#include "xr_cases.h"
#include "xr_test_util.h"

using namespace xrtest;

namespace {

// One table case: a compiled rule program given by address and size, the payload to scan, and the
// sids expected in match order.
struct Case {
  const char *name;
  const unsigned char *file;
  size_t size;
  std::string payload;
  std::vector<u16> sids;  // expected matches, in order
};

// Expands to two arguments, the array and its sizeof, so it fills a file/size pair; sizeof gives
// the byte count only because xr_##n names an array.
#define FILE_OF(n) xr_##n, sizeof(xr_##n)

// Ten bytes, the payload of most cases.
const std::string kLetters = "abcdefghij";
// Ten bytes: the two raw bytes 0x12 and 0x34, then "0042abcd" as ASCII. The explicit length of 2
// keeps the raw bytes whatever they are.
const std::string kNumbers = std::string("\x12\x34", 2) + "0042abcd";
const std::string kRequest =
    "GET /index.html HTTP/1.1\r\nHost: example.org\r\nUser-Agent: curl/7.88\r\n\r\n";

class XrTable : public ::testing::TestWithParam<Case> {
 protected:
  // xr_init runs before every case.
  void SetUp() override { xr_init(); }
};

TEST_P(XrTable, Matches) {
  const Case &c = GetParam();
  Env env;
  env.payload = Bytes(c.payload);
  // Every other Env field keeps its default, so only the payload differs between table cases.
  Recorder rec = Scan(c.file, c.size, env);
  EXPECT_EQ(Sids(rec), c.sids) << c.name;
}

// gtest accepts only letters, digits and underscores in names, so every case name here is written
// as an identifier.
std::string CaseName(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }

// Programs, rules and children.
INSTANTIATE_TEST_SUITE_P(Rules, XrTable, ::testing::Values(
    Case{"EmptyProgram", FILE_OF(empty_program), kLetters, {}},
    Case{"EachRuleStartsFromProgramCursor", FILE_OF(restore_cursor), "abcdef", {2, 3}},
    Case{"ParentSucceedsChildrenRun", FILE_OF(children), "axyz", {11, 12, 20}},
    Case{"ParentFailsChildrenSkipped", FILE_OF(children), "abcd", {20}},
    Case{"GrandchildrenRun", FILE_OF(grandchildren), "abc", {3, 4}},
    Case{"GrandchildrenSkipped", FILE_OF(grandchildren), "xbc", {4}},
    Case{"EmptyBodyFails", FILE_OF(empty_body), kLetters, {2}},
    Case{"NonInstructionFailsRule", FILE_OF(bad_opcode), kLetters, {3}}),
    CaseName);

// Condition blocks.
INSTANTIATE_TEST_SUITE_P(Conditions, XrTable, ::testing::Values(
    Case{"Any", FILE_OF(cond_any), kLetters, {1}},
    Case{"AllAndNegated", FILE_OF(cond_all), kLetters, {2}},
    Case{"EachRunsAllLastDecides", FILE_OF(cond_each), kLetters, {2}},
    Case{"Nested", FILE_OF(cond_nested), kLetters, {1}},
    Case{"NestedOtherLength", FILE_OF(cond_nested), "abcd", {}},
    Case{"EmptyIsFalse", FILE_OF(cond_empty), kLetters, {2}}),
    CaseName);

// Cursor, positions, searches and sources.
INSTANTIATE_TEST_SUITE_P(Cursor, XrTable, ::testing::Values(
    Case{"Seek", FILE_OF(seek_cases), kLetters, {2, 4, 5}},
    Case{"SearchDepthEndsAt10", FILE_OF(search_depth), "0123456xyz", {1}},
    Case{"SearchDepthNotAt11", FILE_OF(search_depth), "01234567xyz", {}},
    Case{"NocaseUpper", FILE_OF(search_case), "HOST: a", {1}},
    Case{"NocaseMixed", FILE_OF(search_case), "x Host: a", {1}},
    Case{"BothLower", FILE_OF(search_case), "x host: a", {1, 2}},
    Case{"NocaseWholePayload", FILE_OF(search_case), "HOST", {1}},
    Case{"SearchListsNegationStart", FILE_OF(search_more), kLetters, {1, 2, 5, 7}},
    Case{"MatchBytes", FILE_OF(bytes_cases), kLetters, {1, 2, 4}},
    Case{"Sources", FILE_OF(source_cases), kRequest, {1, 2, 3, 5, 7}},
    Case{"SkipAndLoad", FILE_OF(field_cases), std::string("\x00\x03", 2) + "cdefghij",
         {1, 2, 3, 5, 6}}),
    CaseName);

// Ports, lengths, counters, addresses, kinds and flags.
INSTANTIATE_TEST_SUITE_P(Values, XrTable, ::testing::Values(
    Case{"PortsLengthCounters", FILE_OF(value_cases), kLetters, {50, 1, 4, 5, 6, 7}},
    Case{"IPv4Prefixes", FILE_OF(addr_cases), kLetters, {1, 3, 4, 8}},
    Case{"Flags", FILE_OF(flag_cases), kLetters, {1}}),
    CaseName);

// Registers, arithmetic and comparison lists.
INSTANTIATE_TEST_SUITE_P(Registers, XrTable, ::testing::Values(
    Case{"Arithmetic", FILE_OF(arith_cases), kNumbers, {1, 2, 3, 4, 5, 6, 8}},
    Case{"CompareLists", FILE_OF(cmp_cases), kNumbers, {1, 2, 4, 7, 9, 10, 11, 12}}),
    CaseName);

class XrScan : public ::testing::Test {
 protected:
  void SetUp() override { xr_init(); }
};

// In first-match mode only sid 1 is reported, with its action, qos, type and continue fields
// decoded; the ALL-mode scan of the same program shows that sids 2 to 4 do exist.
TEST_F(XrScan, FirstMatchStopsRuleGoesOnChildrenAndGeneralDoNot) {
  Env env;
  env.payload = Bytes(kLetters);
  Recorder rec = Scan(FILE_OF(stop_first), env, XR_MODE_FIRST);
  ASSERT_EQ(Sids(rec), std::vector<u16>({1}));
  EXPECT_EQ(rec.matches[0].action, 2u);
  EXPECT_EQ(rec.matches[0].qos, 3);
  EXPECT_EQ(rec.matches[0].type, 4);
  EXPECT_EQ(rec.matches[0].cont, 0);
  EXPECT_TRUE(env.Flag(40)) << "the rest of the matching rule still runs";

  Env all;
  all.payload = Bytes(kLetters);
  EXPECT_EQ(Sids(Scan(FILE_OF(stop_first), all, XR_MODE_ALL)), std::vector<u16>({1, 2, 3, 4}));
}

// With the continue bit set on sid 1, the first-match scan goes on and also reports sid 3; 7, 15
// and 255 are the values this program carries in those fields.
TEST_F(XrScan, ContinueBitKeepsScanning) {
  Env env;
  env.payload = Bytes(kLetters);
  Recorder rec = Scan(FILE_OF(stop_continue), env, XR_MODE_FIRST);
  ASSERT_EQ(Sids(rec), std::vector<u16>({1, 3}));
  EXPECT_EQ(rec.matches[0].action, 7u);
  EXPECT_EQ(rec.matches[0].qos, 15);
  EXPECT_EQ(rec.matches[0].type, 255);
  EXPECT_EQ(rec.matches[0].cont, 1);
}

// The fourth argument of Scan is what the recording callback returns. A refused sid 1 is still
// recorded, but the instructions after its match do not run, so flag 41 stays clear.
TEST_F(XrScan, CallbackResultIsTheMatchResult) {
  Env refused;
  refused.payload = Bytes(kLetters);
  EXPECT_EQ(Sids(Scan(FILE_OF(match_then_more), refused, XR_MODE_ALL, 0)),
            std::vector<u16>({1}));
  EXPECT_FALSE(refused.Flag(41));

  Env accepted;
  accepted.payload = Bytes(kLetters);
  Scan(FILE_OF(match_then_more), accepted, XR_MODE_ALL, 1);
  EXPECT_TRUE(accepted.Flag(41));

  // Without a callback a match is true.
  Env none;
  none.payload = Bytes(kLetters);
  Rules r(FILE_OF(match_then_more));
  // Build is called by hand here because the Scan helper is not used.
  none.Build();
  // Null callback and null user data: the match counts as accepted and the rule goes on to set
  // flag 41.
  xr_scan(r.rules, XR_MODE_ALL, &none.cv, &none.pv, nullptr, nullptr);
  EXPECT_TRUE(none.Flag(41));
}

TEST_F(XrScan, NonInstructionLeavesEarlierEffects) {
  Env env;
  env.payload = Bytes(kLetters);
  // Flag 42 is written before the non-instruction is reached, and that write survives the rule's
  // failure.
  Scan(FILE_OF(bad_opcode), env);
  EXPECT_TRUE(env.Flag(42));
}

TEST_F(XrScan, ConditionEachRunsEverySubCondition) {
  Env env;
  env.payload = Bytes(kLetters);
  // Flag 50 is set by a sub-condition that is not the last one, so it is set only if every
  // sub-condition runs.
  Scan(FILE_OF(cond_each), env);
  EXPECT_TRUE(env.Flag(50));
}

TEST_F(XrScan, FlagInstructionsWriteConnectionFlags) {
  Env env;
  env.payload = Bytes(kLetters);
  // Byte 2, bit 4 is flag bit 2 * 8 + 4 = 20, set here so that the program's clear can be seen.
  env.flags[2] = 0x10;  // bit 20
  Scan(FILE_OF(flag_cases), env);
  EXPECT_TRUE(env.Flag(63));
  EXPECT_FALSE(env.Flag(20));
}

TEST_F(XrScan, DetectionSwapsPortsInDirectionZeroAndSumsCounters) {
  Env env;
  // Direction 0, so the detection program sees the ports swapped.
  env.dir = 0;
  env.payload = Bytes(kLetters);
  EXPECT_EQ(Sids(Scan(FILE_OF(value_detect_dir0), env)), std::vector<u16>({1}));
}

TEST_F(XrScan, IPv6Prefixes) {
  Env env;
  env.UseIPv6();
  env.payload = Bytes(kLetters);
  EXPECT_EQ(Sids(Scan(FILE_OF(addr6_cases), env)), std::vector<u16>({1, 3}));
}

TEST_F(XrScan, HeaderRegionForKindsOneTwoFive) {
  Env env;
  env.kind = 1;
  env.dir = 0;
  env.payload = Bytes(kLetters);
  env.hdr = std::vector<u8>(20, 0);
  env.hdr[0] = 0x45;
  // A 20-byte header whose first byte is 0x45, given with kind 1 and direction 0.
  EXPECT_EQ(Sids(Scan(FILE_OF(header_region), env)), std::vector<u16>({1}));
  // Without a header region the program does not run.
  Env none;
  none.kind = 1;
  none.dir = 0;
  none.payload = Bytes(kLetters);
  EXPECT_TRUE(Sids(Scan(FILE_OF(header_region), none)).empty());
}

u8 ExtTrue(xr_ctx *) { return 1; }
u8 ExtFalse(xr_ctx *) { return 0; }

TEST_F(XrScan, ExtensionSlots) {
  // Slots 7 and 8 are accepted (1), 255 is refused (0). Registrations are global, so both are
  // cleared with nullptr before the second scan.
  EXPECT_EQ(xr_registerCb(7, ExtTrue), 1);
  EXPECT_EQ(xr_registerCb(8, ExtFalse), 1);
  EXPECT_EQ(xr_registerCb(255, ExtTrue), 0);
  Env env;
  env.payload = Bytes(kLetters);
  EXPECT_EQ(Sids(Scan(FILE_OF(ext_cases), env)), std::vector<u16>({1}));
  xr_registerCb(7, nullptr);
  xr_registerCb(8, nullptr);
  Env empty;
  empty.payload = Bytes(kLetters);
  // With both slots empty, no rule of ext_cases matches.
  EXPECT_TRUE(Sids(Scan(FILE_OF(ext_cases), empty)).empty());
}

// Each of these scans must report nothing: a null connection view, a null packet view, then a null
// flags pointer, against a program that matches kLetters in the table tests.
TEST_F(XrScan, MissingRecordsOrFlagsDoNothing) {
  Rules r(FILE_OF(cond_any));
  Env env;
  env.payload = Bytes(kLetters);
  env.Build();
  Recorder rec;
  xr_scan(r.rules, XR_MODE_ALL, nullptr, &env.pv, RecordMatch, &rec);
  xr_scan(r.rules, XR_MODE_ALL, &env.cv, nullptr, RecordMatch, &rec);
  // Only the flags pointer is removed; both views are otherwise whole.
  env.cv.flags = nullptr;
  xr_scan(r.rules, XR_MODE_ALL, &env.cv, &env.pv, RecordMatch, &rec);
  EXPECT_TRUE(rec.matches.empty());
}

// Keel's own records reached through registered getters.
struct KeelConn {
  Env *env;
};
// Fails with -1 when the record has no Env; otherwise it copies the view that Build made.
int GetConn(void *c, xr_conn_view *out) {
  auto *k = static_cast<KeelConn *>(c);
  if (!k->env) return -1;
  *out = k->env->cv;
  return 0;
}
// The packet argument here is already an xr_pkt_view, so the getter only copies it.
int GetPkt(void *p, xr_pkt_view *out) {
  *out = *static_cast<xr_pkt_view *>(p);
  return 0;
}

TEST_F(XrScan, RecordGetters) {
  static const xr_record_ops ops = {GetConn, GetPkt};
  Rules r(FILE_OF(cond_any));
  Env env;
  env.payload = Bytes(kLetters);
  env.Build();
  KeelConn conn{&env};
  Recorder rec;
  // Once the ops are registered, xr_scan takes its connection and packet arguments as the caller's
  // records and reads them through these getters.
  xr_registerRecordOps(&ops);
  xr_scan(r.rules, XR_MODE_ALL, &conn, &env.pv, RecordMatch, &rec);
  KeelConn broken{nullptr};
  // The connection getter fails here, so this scan must add no match: only the first scan's sid 1
  // is expected.
  xr_scan(r.rules, XR_MODE_ALL, &broken, &env.pv, RecordMatch, &rec);
  // Unregistered so that later scans take views again.
  xr_registerRecordOps(nullptr);
  EXPECT_EQ(Sids(rec), std::vector<u16>({1}));
}

}  // namespace
