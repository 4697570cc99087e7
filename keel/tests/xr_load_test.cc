// Loading a rule file: everything is checked before a rule set exists, a
// refused file yields no rule set, and no mutation of a file can make a
// scan read outside the file or the payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xr.h"
#include "xr_cases.h"
#include "xr_test_util.h"

using namespace xrtest;

namespace {

#define FILE_OF(n) xr_##n, sizeof(xr_##n)

// A writable copy of a case file, so that tests can change bytes.
std::vector<u8> Copy(const unsigned char *d, size_t n) { return std::vector<u8>(d, d + n); }

// Writes v as four little-endian bytes in two's complement: -2 becomes FE FF FF FF.
void PutLe32(std::vector<u8> &f, size_t at, s32 v) {
  u32 u = static_cast<u32>(v);
  for (int i = 0; i < 4; i++) f[at + i] = static_cast<u8>(u >> (8 * i));
}

TEST(XrLoad, ValidFileCarriesFlagAndVersion) {
  // err starts nonzero, so the 0 check shows that the loader writes it on success.
  int err = 1;
  XR_RULES *r = xr_load(FILE_OF(valid_all), &err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(xr_file_flag(r), 1);
  EXPECT_EQ(xr_file_version(r), 0x1122334455667788ull);
  EXPECT_EQ(r->size, sizeof(xr_valid_all));
  EXPECT_EQ(r->prog, r->data + XR_HDR_SIZE);
  // xr_load copies the file: r->data is a buffer of its own, not the static array.
  EXPECT_NE(r->data, xr_valid_all) << "the loader keeps its own copy";
  xr_free(r);
  // A null rule set is accepted by xr_free.
  xr_free(nullptr);
}

TEST(XrLoad, RulesInitOverCallersBuffer) {
  std::vector<u8> f = Copy(FILE_OF(valid_all));
  XR_RULES r{};
  // Unlike xr_load, this keeps the caller's buffer itself, as the data check shows, so f must
  // outlive r.
  EXPECT_EQ(xr_rules_init(&r, f.data(), static_cast<u32>(f.size())), 0);
  EXPECT_EQ(r.data, f.data());
  // A zero first byte breaks the magic, so the second init is refused and leaves its rule set
  // untouched.
  f[0] = 0;
  XR_RULES untouched{};
  EXPECT_EQ(xr_rules_init(&untouched, f.data(), static_cast<u32>(f.size())), -EINVAL);
  EXPECT_EQ(untouched.data, nullptr);
}

struct Bad {
  const char *name;
  const unsigned char *file;
  size_t size;
};

class XrRefused : public ::testing::TestWithParam<Bad> {};

TEST_P(XrRefused, IsEinval) {
  const Bad &b = GetParam();
  int err = 0;
  // Each file is refused by both entry points with the same -EINVAL.
  EXPECT_EQ(xr_load(b.file, static_cast<u32>(b.size), &err), nullptr);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_EQ(xr_validate(b.file, static_cast<u32>(b.size)), -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Assembled, XrRefused, ::testing::Values(
    Bad{"NestingTooDeep", FILE_OF(too_deep)},
    Bad{"RegisterThree", FILE_OF(bad_register)},
    Bad{"DestinationRegisterTwo", FILE_OF(bad_dest)},
    Bad{"FlagBit64", FILE_OF(bad_flag)},
    Bad{"SearchInConditionBlock", FILE_OF(bad_cond_op)},
    Bad{"ChildrenAfterFailableInstruction", FILE_OF(bad_children_late)},
    Bad{"AlternativesOverrunList", FILE_OF(bad_list)},
    Bad{"InstructionOverrunsBody", FILE_OF(bad_insn_length)}),
    [](const ::testing::TestParamInfo<Bad> &i) { return std::string(i.param.name); });

TEST(XrLoad, DeepestAllowedNesting) {
  int err = 1;
  XR_RULES *r = xr_load(FILE_OF(deep_ok), &err);
  ASSERT_NE(r, nullptr);
  // xr_init is called after the load, so loading works before init.
  xr_init();
  Env env;
  env.payload = Bytes("abc");
  env.Build();
  Recorder rec;
  xr_scan(r, XR_MODE_ALL, &env.cv, &env.pv, RecordMatch, &rec);
  EXPECT_EQ(Sids(rec), std::vector<u16>({9}));
  xr_free(r);
}

// Mutations of a valid file, each of which must be refused.
TEST(XrLoad, StructuralDamageIsRefused) {
  const std::vector<u8> good = Copy(FILE_OF(children));
  ASSERT_EQ(xr_validate(good.data(), static_cast<u32>(good.size())), 0);
  // program of direction 1, kind 3: general entry 9
  const size_t entry = XR_OFF_GENERAL + 4 * 9;
  const size_t prog = XR_HDR_SIZE;  // the only program, at offset 0
  // Its offset of 0 points at the start of the program area.
  ASSERT_EQ(xr_le32(good.data() + entry), 0u);
  // The last rule is a length byte of 6, a 2-byte sid of 20 and its 6-byte body, 9 bytes in all,
  // ending the file.
  ASSERT_EQ(good[good.size() - 9], 6);
  ASSERT_EQ(xr_le16(good.data() + good.size() - 8), 20);

  struct Mut {
    const char *what;
    std::vector<u8> file;
  };
  std::vector<Mut> muts;
  // Each mutation gets its own copy of the good file, so exactly one change is tested at a time.
  auto add = [&](const char *what, auto fn) {
    std::vector<u8> f = good;
    fn(f);
    muts.push_back({what, f});
  };
  add("wrong magic", [](std::vector<u8> &f) { f[0] = 0x04; f[1] = 0x5A; });
  add("shorter than the header", [](std::vector<u8> &f) { f.resize(XR_HDR_SIZE - 1); });
  add("last byte cut", [](std::vector<u8> &f) { f.pop_back(); });
  add("offset beyond the area", [&](std::vector<u8> &f) {
    // The offset equals the size of the program area, pointing just past its end.
    PutLe32(f, entry, static_cast<s32>(f.size() - XR_HDR_SIZE));
  });
  add("offset leaves no program header", [&](std::vector<u8> &f) {
    // Leaves 5 bytes after the offset, fewer than a program header needs.
    PutLe32(f, entry, static_cast<s32>(f.size() - XR_HDR_SIZE - 5));
  });
  add("negative offset", [&](std::vector<u8> &f) { PutLe32(f, entry, -2); });
  add("detection offset beyond", [&](std::vector<u8> &f) {
    // Detection entry 11 (direction 1, kind 5) set to the largest positive offset.
    PutLe32(f, XR_OFF_DETECT + 4 * 11, 0x7FFFFFFF);
  });
  // Raises the rule count stored in the program's first byte by one, so the program claims a rule
  // the file does not hold.
  add("rule count one too many", [&](std::vector<u8> &f) { f[prog] += 1; });
  add("body runs past the end", [&](std::vector<u8> &f) {
    // the last rule (sid 20) has a 6-byte body and ends the file
    f[f.size() - 9] = 7;
  });
  add("children count exceeds program", [&](std::vector<u8> &f) {
    // first rule: body "03 nn nn ss ss ..." at prog + 6 + 3
    f[prog + 6 + 3 + 1] = 4;
  });
  // prog + 6 + 3 + 3 is the low byte of the children size, which must equal the bytes the children
  // take: one less or one more must both be refused.
  add("children size too small", [&](std::vector<u8> &f) { f[prog + 6 + 3 + 3] -= 1; });
  add("children size too large", [&](std::vector<u8> &f) { f[prog + 6 + 3 + 3] += 1; });

  for (const auto &m : muts) {
    int err = 0;
    EXPECT_EQ(xr_load(m.file.data(), static_cast<u32>(m.file.size()), &err), nullptr) << m.what;
    EXPECT_EQ(err, -EINVAL) << m.what;
  }
}

TEST(XrLoad, WrongMagicIsReported) {
  std::vector<u8> f = Copy(FILE_OF(valid_all));
  f[0] = 0x04;
  f[1] = 0x5A;
  int err = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(xr_load(f.data(), static_cast<u32>(f.size()), &err), nullptr);
  // The magic is read little-endian, so bytes 04 5A are reported as 5A04.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "wrong magic, 5A04\n");
  EXPECT_EQ(err, -EINVAL);
}

TEST(XrLoad, MissingDataIsRefused) {
  int err = 0;
  // A null file is refused even with a nonzero size.
  EXPECT_EQ(xr_load(nullptr, 200, &err), nullptr);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_EQ(xr_validate(nullptr, 200), -EINVAL);
  EXPECT_EQ(xr_rules_init(nullptr, nullptr, 0), -EINVAL);
}

// Every byte of several files is changed in a few ways; whatever loads is
// scanned against short and truncated payloads (the sanitizer build turns
// any read outside them into a failure).
TEST(XrLoad, MutatedFilesLoadOrScanSafely) {
  xr_init();
  struct F {
    const unsigned char *d;
    size_t n;
  } files[] = {{FILE_OF(source_cases)}, {FILE_OF(search_more)}, {FILE_OF(field_cases)},
               {FILE_OF(cmp_cases)},    {FILE_OF(grandchildren)}, {FILE_OF(cond_nested)},
               {FILE_OF(value_cases)}};
  // Payloads include empty and 1-byte ones, so any read past a short payload shows up.
  const std::string payloads[] = {"", "a",
                                  "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n",
                                  std::string("\x00\x03", 2) + "cdefghij"};
  size_t loaded = 0, refused = 0;
  for (const auto &f : files) {
    for (size_t i = 0; i < f.n; i++) {
      // Four changes per byte: zero, 0xFF, the top bit flipped, and plus one, which wraps 0xFF to
      // 0.
      for (u8 how = 0; how < 4; how++) {
        std::vector<u8> m(f.d, f.d + f.n);
        switch (how) {
          case 0: m[i] = 0; break;
          case 1: m[i] = 0xFF; break;
          case 2: m[i] ^= 0x80; break;
          default: m[i] = static_cast<u8>(m[i] + 1);
        }
        int err = 0;
        XR_RULES *r = xr_load(m.data(), static_cast<u32>(m.size()), &err);
        if (!r) {
          // A refusal must give -EINVAL and nothing else.
          EXPECT_TRUE(err == -EINVAL);
          refused++;
          continue;
        }
        loaded++;
        for (const auto &p : payloads) {
          // Each payload is scanned in both directions.
          for (u32 dir = 0; dir < 2; dir++) {
            Env env;
            env.dir = dir;
            env.payload = Bytes(p);
            env.Build();
            Recorder rec;
            xr_scan(r, XR_MODE_ALL, &env.cv, &env.pv, RecordMatch, &rec);
          }
        }
        xr_free(r);
      }
    }
  }
  // Both counts must be nonzero, so that the mutations have exercised both the checks and the
  // scanner.
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
