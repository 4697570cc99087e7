// Growable buffer, string and address helpers, JSON accessors, the log's
// thread gate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlog.h"
#include "vtools.h"

namespace {

// Owns a malloc'd text and frees it at scope end, so a helper's result is released even when an
// ASSERT returns early.
struct Text {
  char *p;
  explicit Text(char *q) : p(q) {}
  ~Text() { free(p); }
};

TEST(Vbuf, AppendPrintfDetach) {
  vbuf_t b;
  ASSERT_EQ(0, vbuf_init(&b, 0));
  EXPECT_EQ(0, vbuf_append(&b, "ab", 2));
  EXPECT_EQ(0, vbuf_append(&b, "\0z", 2));  // binary bytes are kept
  EXPECT_EQ(4u, b.len);
  // vbuf_printf returns the characters it added: "-42-x" is 5, taking the length from 2+2 = 4 to
  // 9.
  EXPECT_EQ(5, vbuf_printf(&b, "-%d-%s", 42, "x"));
  // A null string appends nothing and succeeds; null data with a nonzero length is refused.
  EXPECT_EQ(0, vbuf_append_str(&b, nullptr));
  EXPECT_EQ(-1, vbuf_append(&b, nullptr, 3));
  size_t len = 0;
  Text out(vbuf_detach(&b, &len));
  ASSERT_NE(nullptr, out.p);
  EXPECT_EQ(9u, len);
  EXPECT_EQ(0, memcmp(out.p, "ab\0z-42-x", 10));  // NUL-terminated
  // Detach hands over the bytes plus a terminating NUL and leaves the buffer empty, with null data
  // and zero length.
  EXPECT_EQ(nullptr, b.data);
  EXPECT_EQ(0u, b.len);
  // An empty buffer hands over an empty text, not NULL.
  Text empty(vbuf_detach(&b, &len));
  ASSERT_NE(nullptr, empty.p);
  EXPECT_STREQ("", empty.p);
  EXPECT_EQ(0u, len);
}

TEST(Vbuf, GrowsOverManyPieces) {
  // Starting at capacity 4 and appending 5000 pieces makes the buffer grow many times; the whole
  // text is checked against the same pieces joined in a std::string.
  vbuf_t *b = vbuf_new(4);
  ASSERT_NE(nullptr, b);
  std::string expect;
  for (int i = 0; i < 5000; i++) {
    ASSERT_GT(vbuf_printf(b, "%d,", i), 0);
    expect += std::to_string(i) + ",";
  }
  EXPECT_EQ(expect, std::string(b->data, b->len));
  vbuf_reset(b);
  EXPECT_EQ(0u, b->len);
  // After reset the data is still an empty text, not null.
  EXPECT_STREQ("", b->data);
  vbuf_destroy(b);
}

TEST(Vstr, Trim) {
  struct Row {
    const char *in, *out;
  } rows[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}, {"\nx  ", "x"}};
  for (const Row &r : rows) {
    char buf[32];
    // v_trim edits in place and returns its argument, so each row is first copied into a writable
    // buffer.
    snprintf(buf, sizeof buf, "%s", r.in);
    EXPECT_EQ(buf, v_trim(buf));
    EXPECT_STREQ(r.out, buf) << "input [" << r.in << "]";
  }
  EXPECT_EQ(nullptr, v_trim(nullptr));
}

TEST(Vstr, Atoi) {
  struct Row {
    const char *in;
    int loose;
    int strict_rc;
    int strict;
  } rows[] = {
      {"42", 42, 0, 42},        {"  -7", -7, 0, -7},          {"+3 ", 3, 0, 3},
      {"12a", 12, -1, 0},       {"abc", 0, -1, 0},            {"", 0, -1, 0},
      {"2147483647", INT_MAX, 0, INT_MAX},  {"2147483648", INT_MAX, -1, 0},
      {"-2147483648", INT_MIN, 0, INT_MIN}, {"-99999999999999999999", INT_MIN, -1, 0},
      {"0x10", 0, -1, 0},
  };
  for (const Row &r : rows) {
    // v_atoi skips leading blanks, stops at the first non-digit ("12a" gives 12, "0x10" gives 0)
    // and clamps overflow to INT_MAX or INT_MIN; v_atoi_strict returns -1 for trailing text, no
    // digits or overflow, but allows a trailing blank ("+3 ").
    EXPECT_EQ(r.loose, v_atoi(r.in)) << r.in;
    int v = 0;
    EXPECT_EQ(r.strict_rc, v_atoi_strict(r.in, &v)) << r.in;
    if (r.strict_rc == 0) {
      EXPECT_EQ(r.strict, v) << r.in;
    }
  }
  EXPECT_EQ(0, v_atoi(nullptr));
}

TEST(Vstr, CopiesAndCompares) {
  Text a(v_strdup("hello"));
  EXPECT_STREQ("hello", a.p);
  Text b(v_strndup("hello", 3));
  EXPECT_STREQ("hel", b.p);
  Text c(static_cast<char *>(v_memndup("ab\0cd", 5)));
  // All 5 bytes are copied, the inner NUL included, and a NUL is added after them, hence the
  // 6-byte compare.
  EXPECT_EQ(0, memcmp(c.p, "ab\0cd\0", 6));
  EXPECT_EQ(nullptr, v_strdup(nullptr));
  EXPECT_EQ(nullptr, v_memndup(nullptr, 2));

  // v_strcmp puts null before every string, even the empty one; two nulls compare equal.
  EXPECT_EQ(0, v_strcmp(nullptr, nullptr));
  EXPECT_LT(v_strcmp(nullptr, ""), 0);
  EXPECT_GT(v_strcmp("a", nullptr), 0);
  EXPECT_EQ(0, v_strcasecmp("AbC", "aBc"));
  EXPECT_LT(v_strcmp("a", "b"), 0);
}

TEST(Vstr, Strcat) {
  char buf[8] = "ab";
  EXPECT_EQ(0, v_strcat(buf, sizeof buf, "cd"));
  EXPECT_STREQ("abcd", buf);
  // "abcd" plus "efghij" needs 4+6+1 = 11 bytes but only 8 exist, so 3 characters are copied, the
  // text stays terminated and -1 reports the cut.
  EXPECT_EQ(-1, v_strcat(buf, sizeof buf, "efghij"));  // cut to fit
  EXPECT_STREQ("abcdefg", buf);
  EXPECT_EQ(-1, v_strcat(buf, 0, "x"));
  char full[3] = {'a', 'b', 'c'};  // no NUL within the size
  EXPECT_EQ(-1, v_strcat(full, sizeof full, "x"));
}

TEST(Vstr, MacText) {
  const uint8_t mac[6] = {0x00, 0x1a, 0x2B, 0xc3, 0xff, 0x09};
  char buf[18];
  EXPECT_STREQ("00:1A:2B:C3:FF:09", v_mac_str(mac, buf, sizeof buf));
  // Upper-case hex joined by colons is 17 characters plus NUL, so a 17-byte buffer gets null
  // instead of a cut text.
  EXPECT_EQ(nullptr, v_mac_str(mac, buf, 17));

  struct Row {
    const char *in;
    int rc;
  } rows[] = {{"00:1a:2b:c3:ff:09", 0}, {"00-1A-2B-C3-FF-09", 0}, {"00:1a:2b:c3:ff:0g", -1},
              {"00:1a:2b:c3:ff", -1},    {"001a2bc3ff09", -1},      {"00:1a:2b:c3:ff:09:", -1}};
  // Colons or dashes in either case are accepted, but only six two-digit groups: a bad digit, five
  // groups, no separators or a trailing separator give -1.
  for (const Row &r : rows) {
    uint8_t out[6] = {0};
    EXPECT_EQ(r.rc, v_mac_parse(r.in, out)) << r.in;
    if (r.rc == 0) {
      EXPECT_EQ(0, memcmp(out, mac, 6)) << r.in;
    }
  }
}

TEST(Vstr, AddressText) {
  const uint8_t v4[4] = {192, 168, 1, 5};
  const uint8_t zero16[16] = {0};
  uint8_t v6[16] = {0xfe, 0x80};
  v6[15] = 1;
  char buf[64];
  EXPECT_STREQ("192.168.1.5", v_ip4_str(v4, buf, 16));
  // 15 bytes would hold these 11 characters yet are refused: the needed size, 16, does not depend
  // on the address; for IPv6 it is 46.
  EXPECT_EQ(nullptr, v_ip4_str(v4, buf, 15));
  EXPECT_STREQ("fe80::1", v_ip6_str(v6, buf, 46));
  EXPECT_EQ(nullptr, v_ip6_str(v6, buf, 45));
  EXPECT_STREQ("::", v_ip6_str(zero16, buf, sizeof buf));

  EXPECT_EQ(0, v_ip4_isAny(v4));
  EXPECT_EQ(1, v_ip4_isAny(zero16));
  // A null address counts as the any-address, like an all-zero one.
  EXPECT_EQ(1, v_ip4_isAny(nullptr));
  EXPECT_EQ(0, v_ip6_isAny(v6));
  EXPECT_EQ(1, v_ip6_isAny(zero16));
}

struct JsonDoc {
  cJSON *j;
  explicit JsonDoc(const char *text) : j(cJSON_Parse(text)) {}
  ~JsonDoc() { cJSON_Delete(j); }
  // Returns the compact text, or an empty string when printing fails, and frees cJSON's buffer.
  std::string print() const {
    char *t = cJSON_PrintUnformatted(j);
    std::string s(t ? t : "");
    free(t);
    return s;
  }
};

TEST(Vjson, Getters) {
  JsonDoc d(R"({"n":5.9,"neg":-3,"s":"5","big":1e300,"arr":[10,"x",{"k":"v"}],
               "u":9007199254740993,"us":"18446744073709551615","f":1.5,"0":"zero"})");
  ASSERT_NE(nullptr, d.j);
  struct IntRow {
    const char *name;
    int rc, value;
  } ints[] = {{"n", 0, 5}, {"neg", 0, -3}, {"s", -1, 0}, {"big", -1, 0}, {"missing", -1, 0}};
  for (const IntRow &r : ints) {
    int v = 0;
    EXPECT_EQ(r.rc, json_getInteger(d.j, r.name, &v)) << r.name;
    if (r.rc == 0) {
      EXPECT_EQ(r.value, v) << r.name;
    }
  }
  cJSON *arr = json_getItem(d.j, "arr");
  ASSERT_NE(nullptr, arr);
  int v = 0;
  // On an array the name is a decimal index: "3" past the end, "-1" and "1x" find nothing, and a
  // null name returns the container itself.
  EXPECT_EQ(0, json_getInteger(arr, "0", &v));
  EXPECT_EQ(10, v);
  EXPECT_STREQ("x", json_getString(arr, "1"));
  EXPECT_STREQ("v", json_getString(json_getItem(arr, "2"), "k"));
  EXPECT_EQ(nullptr, json_getItem(arr, "3"));
  EXPECT_EQ(nullptr, json_getItem(arr, "-1"));
  EXPECT_EQ(nullptr, json_getItem(arr, "1x"));
  EXPECT_EQ(arr, json_getItem(arr, nullptr));
  // On an object a numeric name is an ordinary member name.
  EXPECT_STREQ("zero", json_getString(d.j, "0"));
  // A member that is not a string gives null.
  EXPECT_EQ(nullptr, json_getString(d.j, "n"));

  uint64_t u = 0;
  // The string form reads to exactly UINT64_MAX, which a double could not hold; negatives,
  // fractions and 1e300 are refused.
  EXPECT_EQ(0, json_getUint64(d.j, "us", &u));
  EXPECT_EQ(UINT64_MAX, u);
  EXPECT_EQ(-1, json_getUint64(d.j, "neg", &u));
  EXPECT_EQ(-1, json_getUint64(d.j, "f", &u));
  EXPECT_EQ(-1, json_getUint64(d.j, "big", &u));
  EXPECT_EQ(0, json_getUint64(arr, "0", &u));
  EXPECT_EQ(10u, u);
}

TEST(Vjson, Setters) {
  JsonDoc d(R"({"a":1,"list":[1,2]})");
  ASSERT_NE(nullptr, d.j);
  EXPECT_EQ(0, json_setInteger(d.j, "a", 7));           // replaces
  EXPECT_EQ(0, json_setString(d.j, "b", "t\"q"));       // adds at the end
  cJSON *list = json_getItem(d.j, "list");
  // The list [1,2] becomes [1,2,3], then "first" replaces index 0, "3" equals the size and appends
  // 4, and "9" past the end is refused.
  EXPECT_EQ(0, json_setInteger(list, nullptr, 3));      // no name: appends
  EXPECT_EQ(0, json_setString(list, "0", "first"));     // index: replaces
  EXPECT_EQ(0, json_setInteger(list, "3", 4));          // index == size: appends
  EXPECT_EQ(-1, json_setInteger(list, "9", 4));         // beyond: refused
  EXPECT_EQ(-1, json_setInteger(d.j, nullptr, 1));      // objects need a name
  EXPECT_EQ(-1, json_setString(d.j, "c", nullptr));
  EXPECT_EQ(0, json_setUint64(d.j, "small", 123));
  EXPECT_EQ(0, json_setUint64(d.j, "max", UINT64_MAX));
  // New object members follow the existing ones, and UINT64_MAX prints as its exact 20 digits.
  EXPECT_EQ(R"({"a":7,"list":["first",2,3,4],"b":"t\"q","small":123,"max":18446744073709551615})",
            d.print());
  uint64_t u = 0;
  EXPECT_EQ(0, json_getUint64(d.j, "max", &u));
  EXPECT_EQ(UINT64_MAX, u);

  // A refused item stays the caller's.
  cJSON *item = cJSON_CreateNumber(1);
  // "x" is no index, so the array refuses the item and leaves it unlinked for the caller to
  // delete; an accepted item, like obj, then belongs to the tree.
  EXPECT_EQ(-1, json_setItem(list, "x", item));
  EXPECT_EQ(nullptr, item->next);
  cJSON_Delete(item);
  cJSON *obj = cJSON_CreateObject();
  EXPECT_EQ(0, json_setItem(d.j, "a", obj));  // replaces the number
  EXPECT_EQ(obj, json_getItem(d.j, "a"));
}

}  // namespace

namespace {

// Standard error as the read end of a pipe of this test, for a while.
class StderrPipe {
 public:
  StderrPipe() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    r_ = p[0];
    // Stderr is duplicated before dup2 replaces it so the destructor can restore it; closing the
    // extra write end leaves descriptor 2 as the pipe's only writer.
    saved_ = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(r_);
  }
  // Fills the pipe until it takes no more.
  void fill() {
    const int fl = fcntl(STDERR_FILENO, F_GETFL);
    // Non-blocking only while filling, so a write fails once the pipe is full instead of hanging;
    // the old flags are then restored.
    fcntl(STDERR_FILENO, F_SETFL, fl | O_NONBLOCK);
    std::string junk(4096, 'j');
    while (write(STDERR_FILENO, junk.data(), junk.size()) > 0) {
    }
    fcntl(STDERR_FILENO, F_SETFL, fl);
  }
  std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv_some(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  ssize_t recv_some(char *buf, size_t len) {
    struct pollfd p = {r_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return 0;
    return read(r_, buf, len);
  }
  int r_ = -1;
  int saved_ = -1;
};

int g_gate_calls = 0;
// Returns 1, 0, 1, 0 for calls 1 to 4: odd-numbered calls let the message through.
int every_other(void *, int) { return ++g_gate_calls % 2; }

}  // namespace

TEST(Vlog, AGatedThreadNeverWaitsForTheLogAndItsTextsStayOneLine) {
  const int level = vlog_get_level();
  vlog_set_level(VTX_LOG_DEBUG);
  {
    StderrPipe err;
    vlog_set_thread_gate(every_other, nullptr);
    // Counting from zero, texts 0 and 2 pass the gate and 1 and 3 are dropped.
    g_gate_calls = 0;
    // The gate drops every other message; the rest are one line each, their
    // control bytes written out.
    for (int i = 0; i < 4; i++) vlog_warn("text %d: a\nb\tc\x1b[0m\n", i);
    std::string got = err.drain();
    EXPECT_EQ(g_gate_calls, 4);
    // Each written message keeps one real newline at its end while the inner ones are escaped, so
    // two messages make two lines.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
    EXPECT_NE(got.find("text 0: a\\x0ab\\x09c\\x1b[0m\n"), std::string::npos) << got;
    EXPECT_NE(got.find("text 2: "), std::string::npos) << got;
    // A log with no room: the messages are dropped and counted, at once.
    err.fill();
    const unsigned long before = vlog_dropped();
    for (int i = 0; i < 200; i++) vlog_warn("into a full pipe %d\n", i);
    // The gate count goes on from 4, so of calls 5 to 204 the 100 odd ones reach the full pipe,
    // and all of those are counted as dropped.
    EXPECT_EQ(vlog_dropped() - before, 100u);
    vlog_set_thread_gate(nullptr, nullptr);
    err.drain();
    // Without a gate, as ever.
    vlog_warn("plain\nlines\n");
    got = err.drain();
    EXPECT_NE(got.find("plain\nlines\n"), std::string::npos) << got;
  }
  vlog_set_level(level);
}

int g_pass_all = 0;
// Never returns 0, so every message passes the gate.
int pass_all(void *, int) { return ++g_pass_all; }

TEST(Vlog, AGatedThreadsTextHasNoLineEndOfAnyKind) {
  const int level = vlog_get_level();
  vlog_set_level(VTX_LOG_DEBUG);
  // What the client wrote, what the line shows.
  const struct {
    const char *in;
    const char *shown;
  } cases[] = {
      {"a\xc2\x85" "b", "a\\xc2\\x85b"},            // NEL, U+0085
      {"a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},        // CSI, U+009B
      {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},   // U+2028
      {"a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},   // U+2029
      {"a\x85" "b\x9b", "a\\x85b\\x9b"},             // bare bytes, not UTF-8
      {"a\xc0\x8a" "b", "a\\xc0\\x8ab"},            // an overlong line feed
      {"a\xed\xa0\x80" "b", "a\\xed\\xa0\\x80b"},   // a surrogate
      {"a\xe2\x80", "a\\xe2\\x80"},                 // cut short
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  {
    StderrPipe err;
    vlog_set_thread_gate(pass_all, nullptr);
    for (const auto &c : cases) {
      // Emptied first so got holds only this case's output.
      err.drain();
      vlog_warn("<%s>", c.in);
      const std::string got = err.drain();
      EXPECT_NE(got.find(std::string("<") + c.shown + ">\n"), std::string::npos) << got;
    }
    vlog_set_thread_gate(nullptr, nullptr);
  }
  vlog_set_level(level);
}
