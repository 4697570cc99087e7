// Device databases, the keyed stream and base64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper/base64.h"
#include "helper/dexdb.h"
#include "helper/xor_key.h"
#include "utils/conf.h"
#include "test_util.h"

namespace {

// The key bytes are i*37+1 taken modulo 256, so key[0] is 1 and key[1] is 38. Only a 16-byte,
// non-null key makes a key object.
TEST(XorKey, RoundTripAndPositions) {
  std::vector<uint8_t> key(16);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 37 + 1);
  EXPECT_EQ(xor_key_new(key.data(), 15), nullptr);
  EXPECT_EQ(xor_key_new(nullptr, 16), nullptr);
  xor_key *k = xor_key_new(key.data(), 16);
  ASSERT_NE(k, nullptr);
  key[0] = 0;  // the key object keeps its own copy
  const uint8_t in[40] = "The quick brown fox jumps over the dog";
  size_t n0 = 0, n1 = 0, back_n = 0;
  // The second argument is the stream position of the first byte. Starting at 1 instead of 0
  // shifts which key byte meets each input byte, so e0 and e1 differ.
  uint8_t *e0 = xor_key_encode_buf(k, 0, in, sizeof in, &n0);
  uint8_t *e1 = xor_key_encode_buf(k, 1, in, sizeof in, &n1);
  ASSERT_TRUE(e0 && e1);
  EXPECT_EQ(n0, sizeof in);
  EXPECT_NE(memcmp(e0, e1, sizeof in), 0);
  // Byte 0 at position 0 is XORed with key[0] = 1. The zeroing above did not reach the object.
  EXPECT_EQ(e0[0], in[0] ^ 1);
  // Byte 17 from position 0 takes key[17 % 16] = key[1] = 38.
  EXPECT_EQ(e0[17], in[17] ^ static_cast<uint8_t>(1 * 37 + 1));  // wraps at 16
  // Decoding e1 from the same position 1 undoes the XOR and gives back the input.
  uint8_t *back = xor_key_decode_buf(k, 1, e1, n1, &back_n);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(back, in, sizeof in), 0);
  EXPECT_EQ(xor_key_decode_byte(k, 17, e0[17]), in[17]);
  // With no key object, encoding a byte yields 255 instead of failing.
  EXPECT_EQ(xor_key_encode_byte(nullptr, 0, 1), 255);
  // An empty input and a negative position both give no buffer.
  EXPECT_EQ(xor_key_encode_buf(k, 0, in, 0, &n0), nullptr);
  EXPECT_EQ(xor_key_encode_buf(k, -1, in, 4, &n0), nullptr);
  free(e0);
  free(e1);
  free(back);
  xor_key_free(k);
}

// Padding is optional: "TWFuTWE" decodes without its final "=". A lone character in the last group
// fails ("T===", "TWFuT"), and an empty text decodes to empty bytes.
TEST(Base64, DecodeAndEncode) {
  struct Case {
    const char *text;
    const char *bytes;  // null: fails
  };
  const Case cases[] = {
      {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"}, {"TWFuTQ==", "ManM"}, {"TWFuTWE", "ManMa"},
      {"T===", nullptr}, {"TWFuT", nullptr}, {"", ""}, {"T!F=", "L"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The value 99 is preset so the check sees base64_decode write the length.
    size_t n = 99;
    uint8_t *out = base64_decode(c.text, strlen(c.text), &n);
    if (c.bytes == nullptr) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.bytes);
    // The decoded buffer has a NUL one byte past its length, so it can be read as a C string.
    EXPECT_EQ(out[n], 0);
    free(out);
  }
  for (const char *plain : {"", "M", "Ma", "Man", "any carnal pleasure."}) {
    size_t n = 0, m = 0;
    char *enc = base64_encode(reinterpret_cast<const uint8_t *>(plain), strlen(plain), &n);
    ASSERT_NE(enc, nullptr);
    // Encoded length is 4*ceil(len/3): the 20-byte phrase gives 4*7 = 28, and "M" gives 4.
    EXPECT_EQ(n, 4 * ((strlen(plain) + 2) / 3));
    uint8_t *dec = base64_decode(enc, n, &m);
    // For the empty plain text only the encoding is checked; dec is freed either way.
    if (*plain) {
      ASSERT_NE(dec, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), m), plain);
    }
    free(dec);
    free(enc);
  }
  char *r = random_printable(50);
  ASSERT_NE(r, nullptr);
  // Every character lies between '!' and '~', which leaves out space and control bytes. A request
  // for zero characters returns no buffer.
  for (int i = 0; i < 50; i++) EXPECT_TRUE(r[i] >= '!' && r[i] <= '~');
  free(r);
  EXPECT_EQ(random_printable(0), nullptr);
}

// The three tables are process-wide, so they are emptied before and after each test. That way no
// test sees rows left by another, whatever the run order.
class Dexdb : public ShareDirTest {
 protected:
  void SetUp() override {
    ShareDirTest::SetUp();
    // If the share folder could not be made, the clearing is skipped and the failure stands.
    if (HasFatalFailure()) return;
    pdb_clear();
    adb_clear();
    udb_clear();
  }
  void TearDown() override {
    ShareDirTest::TearDown();
    pdb_clear();
    adb_clear();
    udb_clear();
  }
};

// Three of the eight members stay: "1,2,3", "1,,3" and "7,8". The copy of a built-in list, "1, 2",
// "5", the member with no os_family and the empty key are dropped.
TEST_F(Dexdb, PrlLoad) {
  write_db("dexdb.pdb", DEXDB_PDB,
           R"({"1,3,6,15,26,28,51,58,59":{"os_family":6},)"  // a built-in reference: dropped
           R"("1,2,3":{"os_family":4},"1, 2":{"os_family":1},"1,,3":{"os_family":5},)"
           R"("5":{"os_family":14},"6":{},"":{"os_family":1},"7,8":{"os_family":0}})");
  EXPECT_EQ(pdb_load(), 3);
  EXPECT_EQ(pdb_extra_count(), 3);
  const std::string dump = capture(pdb_dump);
  // The dump lists ten built-in references, each as family, option set and option count.
  EXPECT_NE(dump.find("Reference PRLs (10):\n1 (Windows), {1,3,6,15,31,33,43,44,46,47,119,121,"
                      "249,252} (14)\n"),
            std::string::npos);
  // The empty field in "1,,3" is stored as option 0, so the row shows {1,0,3}.
  EXPECT_NE(dump.find("\nExtra Reference PRLs (3):\n4 (BSD), {1,2,3} (3)\n5 (Unix), {1,0,3} (3)\n"
                      "0 (Unknown), {7,8} (2)\n"),
            std::string::npos);

  // 257 options: dropped; the file's other member is read.
  std::string many;
  // That makes 257 options, one over what a reference may hold; i % 200 + 1 keeps each option
  // between 1 and 200.
  for (int i = 0; i < 257; i++) many += (i ? "," : "") + std::to_string(i % 200 + 1);
  write_db("dexdb.pdb", DEXDB_PDB, "{\"" + many + "\":{\"os_family\":2},\"9\":{\"os_family\":2}}");
  EXPECT_EQ(pdb_load(), 1);
  // All members dropped: the extra references are emptied.
  write_db("dexdb.pdb", DEXDB_PDB, R"({"x":{"os_family":2}})");
  // A file that loads but keeps no member still replaces the extras, leaving none.
  EXPECT_EQ(pdb_load(), 0);
  EXPECT_EQ(pdb_extra_count(), 0);
  // A missing or unreadable file leaves them as they were.
  write_db("dexdb.pdb", DEXDB_PDB, R"({"9":{"os_family":2}})");
  EXPECT_EQ(pdb_load(), 1);
  std::filesystem::remove(dir_ + "/dexdb.pdb");
  // A missing file returns 0 and the extra count stays at 1; unscrambled JSON is treated the same
  // way.
  EXPECT_EQ(pdb_load(), 0);
  EXPECT_EQ(pdb_extra_count(), 1);
  std::ofstream(dir_ + "/dexdb.pdb") << "{\"9\":{\"os_family\":2}}";  // not scrambled
  EXPECT_EQ(pdb_load(), 0);
  EXPECT_EQ(pdb_extra_count(), 1);
}

// One option more or less than a reference costs 100; one option moved costs 1. On failure family
// is set to 0, and distance is checked only on success.
TEST_F(Dexdb, PrlMatchDistance) {
  struct Case {
    const char *opts;
    int result, family, distance;
  };
  const Case cases[] = {
      // Equal to a reference: distance 0.
      {"[1,121,3,6,15,108,114,119,252]", 0, 7, 0},
      {"[1,3,6,15,26,28,51,58,59]", 0, 6, 0},
      // One option more than the nearest reference: 100.
      {"[1,3,6,15,26,28,51,58,59,43,114,108,12]", 0, 6, 100},
      // The same options as a reference, one moved: 1.
      {"[1,3,6,15,28,26,51,58,59]", 0, 6, 1},
      {"[1,3,6,15,31,33,43,44,46,47,119,121,252]", 0, 1, 100},
      {"[0]", -1, 0, 0},
      {"[256]", -1, 0, 0},
      {"[\"1\"]", -1, 0, 0},
      {"[1.5]", -1, 0, 0},
      {"{}", -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts);
    JsonPtr j = parse(c.opts);
    // The -7 sentinels show that family is written even when the match fails.
    int family = -7, distance = -7;
    EXPECT_EQ(pdb_match(j.get(), &family, &distance), c.result);
    EXPECT_EQ(family, c.family);
    if (c.result == 0) {
      EXPECT_EQ(distance, c.distance);
    }
  }
  std::string many = "[";
  for (int i = 0; i < 257; i++) many += (i ? ",1" : "1");
  JsonPtr j = parse((many + "]").c_str());
  int family = -7;
  // Passing a null distance pointer is allowed; a list of 257 options still fails.
  EXPECT_EQ(pdb_match(j.get(), &family, nullptr), -1);
  EXPECT_EQ(family, 0);
  // An extra reference from the file takes part.
  write_db("dexdb.pdb", DEXDB_PDB, R"({"1,2,3,4,5":{"os_family":9}})");
  ASSERT_EQ(pdb_load(), 1);
  JsonPtr k = parse("[1,2,3,4,5]");
  int distance = -1;
  EXPECT_EQ(pdb_match(k.get(), &family, &distance), 0);
  EXPECT_EQ(family, 9);
  EXPECT_EQ(distance, 0);
}

// With four of five options and with four of six (exactly two thirds), the short reference still
// wins. With four of seven, family 6 wins at 600, although the short one would differ by only
// three added options.
TEST_F(Dexdb, ShortReferenceDoesNotDecideForALongerList) {
  // lwIP's four options sit inside many longer lists; by edits alone they
  // would be the nearest reference for a seven-option list.
  write_db("dexdb.pdb", DEXDB_PDB, R"({"1,3,28,6":{"os_family":11}})");
  ASSERT_EQ(pdb_load(), 1);
  const struct {
    const char *opts;
    int family, distance;
  } cases[] = {
      {"[1,3,28,6]", 11, 0},
      {"[1,3,28,6,42]", 11, 100},      // four of five options: still lwIP's
      {"[1,3,28,6,42,12]", 11, 200},   // two thirds exactly
      {"[1,3,6,15,28,33,121]", 6, 600},  // a streaming stick: Android's list is nearer
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    JsonPtr j = parse(c.opts);
    int family = -1, distance = -1;
    ASSERT_EQ(pdb_match(j.get(), &family, &distance), 0);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(distance, c.distance);
  }
}

// Both failures return 0 and log the path with a reason: the system error text, or "not a database
// file" for content that does not unscramble.
TEST_F(Dexdb, MissingOrBadFileIsLogged) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(pdb_load(), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Device database " + dir_ + "/dexdb.pdb not loaded: No such file or directory"),
            std::string::npos)
      << log;
  std::ofstream(dir_ + "/dexdb.adb") << "not scrambled json";
  testing::internal::CaptureStderr();
  EXPECT_EQ(adb_load(), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Device database " + dir_ + "/dexdb.adb not loaded: not a database file"),
            std::string::npos)
      << log;
}

// The looked-up key is the top-level prefix plus an identifier: "P" + "I" names model "S M". The
// _info of "P" supplies os and devtype, and an empty inner name leaves just "T".
TEST_F(Dexdb, Models) {
  write_db("dexdb.adb", DEXDB_ADB,
           R"({"P":{"_info":{"os":"iOS","devtype":"Phone"},"S":{"M":["I","J"],"N":["I","K"]},)"
           R"("T":{"":["L"]}},"iPad":{"Air":{"2":["5,3"]}},)"
           R"("LongPrefixLongPrefixLongPrefix":{"X":{"Y":["123456"]}},"":{"A":{"B":["C"]}}})");
  EXPECT_EQ(adb_load(), 6);
  adb_info info;
  ASSERT_EQ(adb_lookup("PI", &info), 1);
  EXPECT_STREQ(info.name, "S M");  // the first model keeps PI
  EXPECT_STREQ(info.os, "iOS");
  EXPECT_STREQ(info.devtype, "Phone");
  ASSERT_EQ(adb_lookup("PJ", &info), 1);
  ASSERT_EQ(adb_lookup("PK", &info), 1);
  EXPECT_STREQ(info.name, "S N");
  ASSERT_EQ(adb_lookup("PL", &info), 1);
  EXPECT_STREQ(info.name, "T");
  // Text before the key still matches, as "apple iPad5,3" shows. This model has no _info, so os is
  // empty.
  ASSERT_EQ(adb_lookup("apple iPad5,3", &info), 1);
  EXPECT_STREQ(info.name, "Air 2");
  EXPECT_STREQ(info.os, "");
  EXPECT_EQ(adb_lookup("ipad5,3", &info), 0);  // case matters
  // A key longer than 31 characters is cut, and so is the looked-up text.
  EXPECT_EQ(adb_lookup("LongPrefixLongPrefixLongPrefix1", &info), 1);
  EXPECT_EQ(adb_lookup("LongPrefixLongPrefixLongPrefix1999", &info), 1);
  EXPECT_EQ(adb_lookup(nullptr, &info), 0);
  std::filesystem::remove(dir_ + "/dexdb.adb");
  // Unlike the PRL extras, a missing model file empties the table.
  EXPECT_EQ(adb_load(), 0);
  EXPECT_EQ(adb_lookup("PI", &info), 0);  // a missing file empties the table
}

TEST_F(Dexdb, Ouis) {
  write_db("dexdb.udb", DEXDB_UDB,
           R"({"Acme":{"oui":["00:1A:2B","00-1a-2c","001A2D","0:1b:2","01:00:5E","02:00:00",)"
           R"("0:1:2:3","bad"]},"Other":{"oui":["00:1A:2B","00:1A:2E"]},)"
           R"("A very long vendor name that goes on and on beyond sixty-three characters":)"
           R"({"oui":["00:1A:2F"]}})");
  // Success here returns 0, not a row count. The buggy OUIs "0:1:2:3" and "bad" are left out.
  EXPECT_EQ(udb_load(), 0);
  char v[65];
  const uint8_t a[3] = {0x00, 0x1A, 0x2B}, b[3] = {0x00, 0x1B, 0x02}, mc[3] = {0x01, 0x00, 0x5E},
                la[3] = {0x02, 0x00, 0x00}, o[3] = {0x00, 0x1A, 0x2E};
  EXPECT_EQ(udb_lookup(a, v, sizeof v), 4u);
  EXPECT_STREQ(v, "Acme");  // the first vendor keeps it
  EXPECT_EQ(udb_lookup(b, v, sizeof v), 4u);
  // OUIs with the multicast bit (01) or the locally administered bit (02) set are never answered.
  EXPECT_EQ(udb_lookup(mc, v, sizeof v), 0u);
  EXPECT_EQ(udb_lookup(la, v, sizeof v), 0u);
  // The return is the length of the name written, cut to the buffer: size 3 gives "Ac" and 2.
  EXPECT_EQ(udb_lookup(o, v, sizeof v), 5u);
  char small[8];
  EXPECT_EQ(udb_lookup(o, small, sizeof small), 5u);
  EXPECT_EQ(udb_lookup(a, small, 3), 2u);
  EXPECT_STREQ(small, "Ac");
  // Only the first three octets of a full MAC text are used. The long vendor name is held cut to
  // 63 characters.
  EXPECT_EQ(udb_lookup_text("00:1a:2f:11:22:33", v, sizeof v), 63u);
  EXPECT_EQ(udb_lookup_text("00-1A-2C", v, sizeof v), 4u);
  EXPECT_EQ(udb_lookup_text("zz", v, sizeof v), 0u);

  struct OuiCase {
    const char *text;
    int result;
  };
  // Valid forms are three groups of one or two hex digits joined by ':' or '-', or six bare hex
  // digits. Anything else returns -1.
  for (const OuiCase &c : {OuiCase{"00:1A:2B", 0}, {"00-1a-2b", 0}, {"001A2B", 0}, {"0:1A:2B", 0},
                           {"001A2", -1}, {"001A2B3", -1}, {"00:1A", -1}, {"00:1A:2B:", -1},
                           {"00:1A:2B:3C", -1}, {"001:A:2B", -1}, {"00::2B", -1},
                           {"00 1A 2B", -1}, {"", -1}}) {
    uint8_t out[3];
    EXPECT_EQ(oui_parse(c.text, out), c.result) << c.text;
  }
  uint8_t out[3];
  // A one-digit group such as "0" is read as 0x00, and lower case is accepted.
  ASSERT_EQ(oui_parse("0:1A:2b", out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 0x2B);
}

TEST_F(Dexdb, NoShareFolder) {
  write_db("dexdb.udb", DEXDB_UDB, R"({"Acme":{"oui":["00:1A:2B"]}})");
  ASSERT_EQ(udb_load(), 0);
  // With no share folder, each load returns 0 and leaves tables already loaded as they were.
  config_get()->share_dir[0] = '\0';
  EXPECT_EQ(udb_load(), 0);
  EXPECT_EQ(adb_load(), 0);
  EXPECT_EQ(pdb_load(), 0);
  const uint8_t a[3] = {0x00, 0x1A, 0x2B};
  char v[16];
  EXPECT_EQ(udb_lookup(a, v, sizeof v), 4u);  // untouched
}

}  // namespace
