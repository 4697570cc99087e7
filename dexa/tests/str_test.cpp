// Text and list utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "utils/str.h"

namespace {

// The cases show at most len bytes read, stopping early at a NUL. Whitespace is trimmed from both
// ends and the result is cut to fit dst with its terminator, so 8 bytes hold "abcdefg". A null dst
// or src, or a zero size or len, gives null.
TEST(StrTrimCopy, Cases) {
  char dst[8];
  EXPECT_STREQ(str_trim_copy(dst, sizeof dst, "  eth0 ", 7), "eth0");
  EXPECT_STREQ(str_trim_copy(dst, sizeof dst, "abcdefghijklmnopqrst", 20), "abcdefg");
  EXPECT_STREQ(str_trim_copy(dst, sizeof dst, " \t\r\n\v\f ", 7), "");
  // The first seven characters " ab cd " trim to "ab cd".
  EXPECT_STREQ(str_trim_copy(dst, sizeof dst, " ab cd ,x", 7), "ab cd");  // only 7 characters
  EXPECT_STREQ(str_trim_copy(dst, sizeof dst, "ab", 50), "ab");           // stops at the NUL
  EXPECT_EQ(str_trim_copy(nullptr, 8, "a", 1), nullptr);
  EXPECT_EQ(str_trim_copy(dst, 0, "a", 1), nullptr);
  EXPECT_EQ(str_trim_copy(dst, sizeof dst, nullptr, 1), nullptr);
  EXPECT_EQ(str_trim_copy(dst, sizeof dst, "a", 0), nullptr);
}

// The valid form is 8-4-4-4-12 hex digits in either case, separated by '_' or '-'. A shifted
// separator, a group one digit short or long, or a non-hex digit gives 0.
TEST(Uuid, Valid) {
  EXPECT_EQ(uuid_str_valid("12345678_1234_1234_1234_123456789abc"), 1);
  EXPECT_EQ(uuid_str_valid("12345678-1234-1234-1234-123456789ABC"), 1);
  EXPECT_EQ(uuid_str_valid("1234567_81234_1234_1234_123456789abc"), 0);  // separator moved
  EXPECT_EQ(uuid_str_valid("12345678_1234_1234_1234_123456789ab"), 0);
  EXPECT_EQ(uuid_str_valid("12345678_1234_1234_1234_123456789abcd"), 0);
  EXPECT_EQ(uuid_str_valid("12345678_1234_1234_1234_123456789abg"), 0);
  EXPECT_EQ(uuid_str_valid(nullptr), 0);
}

// Adding returns 1 when the edit is appended and 0 when it cancels an earlier opposite edit of the
// same value. The earliest +5 goes, which leaves +5 and -7.
TEST(EditList, AddAndCancel) {
  edit_list l;
  EXPECT_EQ(edit_list_add(l, '+', 5), 1);
  EXPECT_EQ(edit_list_add(l, '+', 5), 1);
  EXPECT_EQ(edit_list_add(l, '-', 7), 1);
  EXPECT_EQ(edit_list_add(l, '-', 5), 0);  // cancels the first +5
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.front().sign, '+');
  EXPECT_EQ(l.back().value, 7);
}

struct DiffCase {
  std::vector<int32_t> a, b;
  int changes, moves;
};

// A value removed in one place and put back in another counts as one move, not as two changes. So
// {1,2,3} to {1,3,2} is 0 changes and 1 move, while {4,5,6} replacing {1,2,3} is 6 changes.
TEST(IntListDiff, Table) {
  const DiffCase cases[] = {
      {{1, 2, 3}, {1, 3, 2}, 0, 1},
      {{1, 2}, {1, 2, 4}, 1, 0},
      {{}, {}, 0, 0},
      {{1, 2, 3}, {1, 2, 3}, 0, 0},
      {{}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {}, 3, 0},
      {{1, 2, 3}, {4, 5, 6}, 6, 0},
      {{1, 3, 6, 15, 28, 51, 58}, {1, 3, 6, 15, 28, 51, 58, 121}, 1, 0},
      {{1, 2, 3, 4}, {4, 1, 2, 3}, 0, 1},
      {{1, 2, 3, 4}, {2, 1, 4, 3}, 0, 2},
  };
  for (const DiffCase &c : cases) {
    int changes = 0, moves = 0;
    ASSERT_EQ(int_list_diff(c.a.data(), c.a.size(), c.b.data(), c.b.size(), &changes, &moves), 0);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(moves, c.moves);
  }
}

// The counters always account for every edit of a shortest script: the
// edit distance of the lists is changes + 2 * moves.
TEST(IntListDiff, CountsAShortestScript) {
  const std::vector<int32_t> a = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int32_t> b = {2, 3, 9, 5, 6, 1, 8};
  int changes = 0, moves = 0;
  ASSERT_EQ(int_list_diff(a.data(), a.size(), b.data(), b.size(), &changes, &moves), 0);
  // LCS {2,3,5,6,8}: 3 deletions (1,4,7), 2 insertions (9,1); 1 moved.
  EXPECT_EQ(changes + 2 * moves, 5);
  // Value 1 is deleted at the front and inserted near the end, which is the one move. The other 3
  // edits stay changes: 3 + 2 * 1 = 5.
  EXPECT_EQ(moves, 1);
}

TEST(IntListDiff, Refusals) {
  int c = 0, m = 0;
  const int32_t a[] = {1};
  EXPECT_EQ(int_list_diff(nullptr, 1, a, 1, &c, &m), -1);
  EXPECT_EQ(int_list_diff(a, 1, a, 1, nullptr, &m), -1);
  // One element past INT_LIST_DIFF_MAX is refused with -1, the same result as for a null list or a
  // null counter.
  std::vector<int32_t> big(INT_LIST_DIFF_MAX + 1, 1);
  EXPECT_EQ(int_list_diff(big.data(), big.size(), a, 1, &c, &m), -1);
}

}  // namespace
