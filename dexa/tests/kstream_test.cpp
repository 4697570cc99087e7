// The keyed file stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper/kstream.h"
#include "test_util.h"

namespace {

// Each test works on one file in its own scratch folder with a 37-byte key; raw() returns the
// bytes as they are stored on disk.
class Kstream : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    path_ = dir_ + "/f";
    // Key byte i is i*7+3, which keeps all 37 bytes distinct (the last is 255), so reading with
    // the wrong key offset changes the result.
    for (size_t i = 0; i < key_.size(); i++) key_[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  std::string raw() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path_;
  std::vector<uint8_t> key_ = std::vector<uint8_t>(37);
};

TEST_F(Kstream, WriteThenRead) {
  kstream *w = kstream_open(path_.c_str(), "wb", key_.data(), key_.size());
  ASSERT_NE(w, nullptr);
  // puts returns the last character it wrote and printf returns 0; write returns the number of
  // items written, here 100 items of 100 bytes each.
  EXPECT_EQ(kstream_puts(w, "line one\n"), '\n');
  EXPECT_EQ(kstream_printf(w, "%s %d\n", "line", 2), 0);
  std::string big(10000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(kstream_write(w, big.data(), 100, 100), 100u);
  EXPECT_EQ(kstream_putc(w, 'Z'), 'Z');
  EXPECT_EQ(kstream_close(w), 0);

  const std::string file = raw();
  ASSERT_EQ(file.size(), 9u + 7u + 10000u + 1u);
  EXPECT_EQ(file.find("line"), std::string::npos);  // nothing in clear
  // Each stored byte is the plain byte XORed with the key byte at its file offset modulo 37.
  EXPECT_EQ(static_cast<uint8_t>(file[0]), static_cast<uint8_t>('l' ^ key_[0]));
  // Byte 40 is byte 24 of the block, coded with key byte 40 mod 37.
  EXPECT_EQ(static_cast<uint8_t>(file[40]), static_cast<uint8_t>(big[24] ^ key_[3]));

  kstream *r = kstream_open(path_.c_str(), "rb", key_.data(), key_.size());
  ASSERT_NE(r, nullptr);
  char line[64];
  ASSERT_NE(kstream_gets(r, line, sizeof line), nullptr);
  EXPECT_STREQ(line, "line one\n");
  // A size of 5 leaves room for four characters and the NUL, so "line" is read and the next call
  // returns the rest of that line, " 2\n".
  ASSERT_NE(kstream_gets(r, line, 5), nullptr);
  EXPECT_STREQ(line, "line");
  ASSERT_NE(kstream_gets(r, line, sizeof line), nullptr);
  EXPECT_STREQ(line, " 2\n");
  std::string back(10000, '\0');
  EXPECT_EQ(kstream_read(r, back.data(), 1, back.size()), back.size());
  EXPECT_EQ(back, big);
  EXPECT_EQ(kstream_getc(r), 'Z');
  EXPECT_EQ(kstream_getc(r), -1);
  EXPECT_NE(kstream_eof(r), 0);
  EXPECT_EQ(kstream_gets(r, line, sizeof line), nullptr);

  // Decoding follows the file position.
  ASSERT_EQ(kstream_seek(r, 5, SEEK_SET), 0);
  EXPECT_EQ(kstream_tell(r), 5);
  // Offset 5 of "line one" is 'o'.
  EXPECT_EQ(kstream_getc(r), 'o');
  kstream_rewind(r);
  EXPECT_EQ(kstream_getc(r), 'l');
  // A short read keeps what it got.
  ASSERT_EQ(kstream_seek(r, -3, SEEK_END), 0);
  // The last three bytes are the final two bytes of the block and the 'Z', so tail[2] holds 'Z'.
  char tail[8] = {0};
  EXPECT_EQ(kstream_read(r, tail, 1, 8), 3u);
  EXPECT_EQ(tail[2], 'Z');
  EXPECT_EQ(kstream_close(r), 0);

  // Appending continues the stream at the end of the file.
  kstream *a = kstream_open(path_.c_str(), "a", key_.data(), key_.size());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kstream_puts(a, "!"), '!');
  EXPECT_EQ(kstream_close(a), 0);
  // The stream is reopened in "r+b" mode, and the last byte reads back as the appended '!'.
  r = kstream_open(path_.c_str(), "r+b", key_.data(), key_.size());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(kstream_seek(r, -1, SEEK_END), 0);
  EXPECT_EQ(kstream_getc(r), '!');
  kstream_close(r);
}

// In append mode every write lands at the end of the file, after a read or a
// seek too: the bytes are coded for where they land, and read back whole.
TEST_F(Kstream, AppendAfterReadOrSeek) {
  kstream *w = kstream_open(path_.c_str(), "w", key_.data(), key_.size());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(kstream_puts(w, "hello"), 'o');
  kstream_close(w);
  struct Step {
    const char *mode;
    bool read_first;
    const char *text;
  } steps[] = {{"a+", true, " one"}, {"ab", false, " two"}, {"a+b", false, " three"}};
  for (const Step &st : steps) {
    kstream *a = kstream_open(path_.c_str(), st.mode, key_.data(), key_.size());
    ASSERT_NE(a, nullptr) << st.mode;
    if (st.read_first) {
      char b[4];
      // This read leaves the position at 3, but the write that follows still lands at the end of
      // the file.
      EXPECT_EQ(kstream_read(a, b, 1, 3), 3u);
    } else {
      ASSERT_EQ(kstream_seek(a, 1, SEEK_SET), 0);
    }
    EXPECT_EQ(kstream_printf(a, "%s", st.text + 1), 0);  // the word
    EXPECT_EQ(kstream_putc(a, ' '), ' ');
    kstream_close(a);
  }
  kstream *r = kstream_open(path_.c_str(), "r", key_.data(), key_.size());
  ASSERT_NE(r, nullptr);
  char line[64];
  ASSERT_NE(kstream_gets(r, line, sizeof line), nullptr);
  // The words follow "hello" with no blank because st.text + 1 skips each leading blank; the
  // blanks come from the putc calls.
  EXPECT_STREQ(line, "helloone two three ");
  kstream_close(r);
}

TEST_F(Kstream, Refusals) {
  // As these cases show, a mode needs exactly one of r, w or a; 'b' may appear anywhere and more
  // than once, and '+' may appear once. Two base letters, 't', 'x' or a doubled '+' are refused.
  for (const char *mode : {"", "b", "rw", "r++", "x", "rt", "+"})
    EXPECT_EQ(kstream_open(path_.c_str(), mode, key_.data(), key_.size()), nullptr) << mode;
  for (const char *mode : {"w", "bw", "+bw", "wbb"}) {
    kstream *s = kstream_open(path_.c_str(), mode, key_.data(), key_.size());
    EXPECT_NE(s, nullptr) << mode;
    kstream_close(s);
  }
  // A 15-byte key is refused, while the 37-byte key opens the same path.
  EXPECT_EQ(kstream_open(path_.c_str(), "w", key_.data(), 15), nullptr);
  EXPECT_EQ(kstream_open((dir_ + "/missing/x").c_str(), "r", key_.data(), key_.size()), nullptr);
  // On a null stream, eof reports 1 (at the end) and the other calls return -1.
  EXPECT_EQ(kstream_tell(nullptr), -1);
  EXPECT_EQ(kstream_eof(nullptr), 1);
  EXPECT_EQ(kstream_error(nullptr), -1);
  EXPECT_EQ(kstream_flush(nullptr), -1);
  EXPECT_EQ(kstream_printf(nullptr, "x"), -1);
  EXPECT_EQ(kstream_getc(nullptr), -1);
}

}  // namespace
