// Boyer-Moore and token searches against a plain search on the same data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "xr.h"

// (its own namespace: the case files of this binary are compiled together)
namespace xr_bm_cases {

namespace {

const u8 *U(const std::string &s) { return reinterpret_cast<const u8 *>(s.data()); }
s32 L(const std::string &s) { return static_cast<s32>(s.size()); }

s32 Naive(const std::string &t, const std::string &p, bool nocase) {
  if (p.empty()) return 0;
  for (size_t i = 0; i + p.size() <= t.size(); i++) {
    size_t j = 0;
    for (; j < p.size(); j++) {
      char c = t[i + j];
      if (nocase && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != p[j]) break;
    }
    if (j == p.size()) return static_cast<s32>(i);
  }
  return -1;
}

TEST(XrBm, SkipTable) {
  u8 t[XR_BM_TABLE];
  ASSERT_EQ(bm_make_skip(U("abcab"), 5, t, XR_BM_TABLE), 1);
  EXPECT_EQ(t[u8{'a'}], 2);  // last occurrence at 3: 5 - 3
  EXPECT_EQ(t[u8{'b'}], 1);
  EXPECT_EQ(t[u8{'c'}], 3);
  EXPECT_EQ(t[u8{'z'}], 6);  // not in the pattern: length + 1
  EXPECT_EQ(bm_make_skip(U("abc"), 3, nullptr, XR_BM_TABLE), 0);
  std::string big(256, 'a');
  EXPECT_EQ(bm_make_skip(U(big), 256, t, XR_BM_TABLE), 0);
  // a byte the table cannot hold would make the search skip real matches
  EXPECT_EQ(bm_make_skip(U("a\xe9"), 2, t, XR_BM_TABLE), 0);
}

struct S {
  std::string text, pat;
  s32 at;
};

TEST(XrBm, SearchCases) {
  const S cases[] = {
      {"hello world", "world", 6},  {"hello world", "hello", 0}, {"hello world", "xyz", -1},
      {"aaaaab", "aab", 3},         {"abcabcabd", "abcabd", 3},  {"ab", "abc", -1},
      {"", "a", -1},                {"abc", "", 0},              {"GET / HTTP/1.1\r\nHost: a", "\r\nHost:", 14},
      {"x\r\nHost\r\nHost:", "\r\nHost:", 7},
  };
  for (const auto &c : cases) {
    u8 t[XR_BM_TABLE];
    ASSERT_EQ(bm_make_skip(U(c.pat), L(c.pat), t, XR_BM_TABLE), 1);
    EXPECT_EQ(bm_search(U(c.text), L(c.text), U(c.pat), L(c.pat), t, XR_BM_TABLE), c.at)
        << c.text << " / " << c.pat;
  }
  u8 t[XR_BM_TABLE];
  bm_make_skip(U("ab"), 2, t, XR_BM_TABLE);
  EXPECT_EQ(bm_search(nullptr, 10, U("ab"), 2, t, XR_BM_TABLE), -1);
}

TEST(XrBm, AgreesWithPlainSearch) {
  std::mt19937 rng(12345);
  const char alphabet[] = "abcAB\r\n:";
  for (int round = 0; round < 3000; round++) {
    std::string text(rng() % 64, ' '), pat(1 + rng() % 6, ' ');
    for (auto &ch : text) ch = alphabet[rng() % 8];
    for (auto &ch : pat) ch = alphabet[rng() % 8];
    u8 t[XR_BM_TABLE];
    ASSERT_EQ(bm_make_skip(U(pat), L(pat), t, XR_BM_TABLE), 1);
    ASSERT_EQ(bm_search(U(text), L(text), U(pat), L(pat), t, XR_BM_TABLE), Naive(text, pat, false))
        << text << " / " << pat;
    std::string lower = pat;
    for (auto &ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    ASSERT_EQ(bm_make_skip(U(lower), L(lower), t, XR_BM_TABLE), 1);
    ASSERT_EQ(bm_search_nocase(U(text), L(text), U(lower), L(lower), t, XR_BM_TABLE),
              Naive(text, lower, true))
        << text << " / " << lower;
  }
}

TEST(XrBm, TokenTable) {
  xr_init();
  const std::string req = "GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: y\r\n\r\n";
  EXPECT_EQ(xr_token_find(XR_TOK_HOST, U(req), L(req)), Naive(req, "\r\nHost:", false));
  EXPECT_EQ(xr_token_find(XR_TOK_USER_AGENT, U(req), L(req)), 14);
  EXPECT_EQ(xr_token_find(XR_TOK_CONTENT_TYPE, U(req), L(req)), -1);
  // header names are found in any case, values only as written
  const std::string lower = "HTTP/1.0 200 OK\r\ncontent-TYPE: Text/html\r\nhost: x";
  EXPECT_EQ(xr_token_find(XR_TOK_CONTENT_TYPE, U(lower), L(lower)), 15);
  EXPECT_EQ(xr_token_find(XR_TOK_HOST, U(lower), L(lower)), 40);
  EXPECT_EQ(xr_token_find(XR_TOK_TEXT, U(lower), L(lower)), -1);
}

// Every token against the plain search on random texts made of the token's
// own bytes, their other case and the bytes that share a shift-table entry
// with them (same low five bits), with whole and broken tokens planted in
// any case, at the start, inside and at the very end.
TEST(XrBm, TokenSearchAgreesWithPlainSearch) {
  xr_init();
  std::mt19937 rng(2024);
  for (int t = 0; t < XR_TOK_COUNT; t++) {
    const xr_token &k = xr_tokens[t];
    const std::string low(reinterpret_cast<const char *>(k.low), static_cast<size_t>(k.len));
    std::string alphabet;
    for (char c : low)
      for (int flip : {0x00, 0x20, 0x40, 0x80}) alphabet.push_back(static_cast<char>(c ^ flip));
    for (int round = 0; round < 4000; round++) {
      std::string text;
      size_t n = rng() % 120;
      while (text.size() < n) {
        switch (rng() % 4) {
          case 0: {  // the token, its letters in random case
            std::string tok = low;
            for (auto &ch : tok)
              if (ch >= 'a' && ch <= 'z' && rng() % 2) ch = static_cast<char>(ch - 32);
            text += tok;
            break;
          }
          case 1:  // a piece of it
            text += low.substr(rng() % low.size(), 1 + rng() % low.size());
            break;
          default:
            text.push_back(alphabet[rng() % alphabet.size()]);
        }
      }
      if (rng() % 4 == 0) text += low;  // ending exactly at the end
      ASSERT_EQ(xr_token_find(t, U(text), L(text)), Naive(text, low, k.nocase != 0))
          << "token " << t << " in " << testing::PrintToString(text);
      // every shorter prefix of the text, so matches cut at the end show
      s32 cut = static_cast<s32>(rng() % (text.size() + 1));
      ASSERT_EQ(xr_token_find(t, U(text), cut), Naive(text.substr(0, static_cast<size_t>(cut)), low, k.nocase != 0))
          << "token " << t << " in " << testing::PrintToString(text.substr(0, static_cast<size_t>(cut)));
    }
    EXPECT_EQ(xr_token_find(t, nullptr, 100), -1);
    EXPECT_EQ(xr_token_find(t, U(low), -1), -1);
    EXPECT_EQ(xr_token_find(t, U(low), k.len - 1), -1);
    EXPECT_EQ(xr_token_find(t, U(low), k.len), 0);
  }
}

// Good-suffix shifts checked against their definition.
TEST(XrBm, ShiftTable) {
  for (std::string p : {"abcab", "aaaa", "abcd", "\r\nHost:", "anpanman"}) {
    std::vector<u8> t(p.size());
    ASSERT_EQ(bm_make_shift(U(p), L(p), t.data()), 1) << p;
    s32 m = L(p);
    for (s32 j = 0; j < m; j++) {
      s32 want = m;
      for (s32 s = 1; s < m; s++) {
        bool ok = true;
        for (s32 k = j + 1; k < m && ok; k++)
          if (k - s >= 0 && p[k - s] != p[k]) ok = false;
        if (ok && j - s >= 0 && p[j - s] == p[j]) ok = false;
        if (ok) {
          want = s;
          break;
        }
      }
      EXPECT_EQ(t[j], want) << p << " at " << j;
    }
  }
  u8 t[4];
  EXPECT_EQ(bm_make_shift(U("ab"), 0, t), 0);
  std::string big(256, 'a');
  std::vector<u8> tb(256);
  EXPECT_EQ(bm_make_shift(U(big), 256, tb.data()), 0);
}

}  // namespace

}  // namespace xr_bm_cases
