// Text and list utilities.
#include "utils/str.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

char *str_trim_copy(char *dst, size_t dst_size, const char *src, size_t src_len) {
  if (dst == nullptr || dst_size == 0 || src == nullptr || src_len == 0) return nullptr;
  size_t end = strnlen(src, src_len);
  size_t begin = 0;
  while (begin < end && is_space(src[begin])) begin++;
  while (end > begin && is_space(src[end - 1])) end--;
  size_t n = end - begin;
  if (n > dst_size - 1) n = dst_size - 1;
  memmove(dst, src + begin, n);
  dst[n] = '\0';
  return dst;
}

int uuid_str_valid(const char *s) {
  if (s == nullptr || strnlen(s, 37) != 36) return 0;
  for (size_t i = 0; i < 36; i++) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-' && c != '_') return 0;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return 0;
    }
  }
  return 1;
}

int edit_list_add(edit_list &list, char sign, int32_t value) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value == value && it->sign != sign) {
      list.erase(it);
      return 0;
    }
  }
  try {
    list.push_back(edit_rec{sign, value});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 1;
}

int int_list_diff(const int32_t *a, size_t n, const int32_t *b, size_t m, int *changes,
                  int *moves) {
  if (changes == nullptr || moves == nullptr) return -1;
  if ((n > 0 && a == nullptr) || (m > 0 && b == nullptr)) return -1;
  // The recorded search grows with the square of the distance; lists longer
  // than any this daemon compares (parameter lists hold at most 255 values)
  // are refused.
  if (n > INT_LIST_DIFF_MAX || m > INT_LIST_DIFF_MAX) return -1;
  try {
    const long N = static_cast<long>(n), M = static_cast<long>(m);
    const long max = N + M;
    const long offset = max;  // diagonal k is stored at k + offset
    std::vector<long> v(static_cast<size_t>(2 * max + 2), 0);
    // trace[d] holds the furthest-reaching x on diagonals -d..d after step d.
    std::vector<std::vector<long>> trace;
    long found = -1;
    for (long d = 0; d <= max && found < 0; d++) {
      for (long k = -d; k <= d; k += 2) {
        long x;
        if (k == -d || (k != d && v[k - 1 + offset] < v[k + 1 + offset])) {
          x = v[k + 1 + offset];  // down from k+1: an insertion
        } else {
          x = v[k - 1 + offset] + 1;  // across from k-1: a deletion
        }
        long y = x - k;
        while (x < N && y < M && a[x] == b[y]) {
          x++;
          y++;
        }
        v[k + offset] = x;
        if (x >= N && y >= M) found = d;
      }
      trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    }
    // Walk back from (n, m) to (0, 0), handing each edit to the edit list.
    edit_list edits;
    long x = N, y = M;
    for (long d = found; d > 0; d--) {
      const std::vector<long> &prev = trace[static_cast<size_t>(d - 1)];  // diagonals -(d-1)..d-1
      auto at = [&](long k) { return prev[static_cast<size_t>(k + d - 1)]; };
      const long k = x - y;
      long prev_k;
      if (k == -d || (k != d && at(k - 1) < at(k + 1))) {
        prev_k = k + 1;
      } else {
        prev_k = k - 1;
      }
      const long prev_x = at(prev_k);
      const long prev_y = prev_x - prev_k;
      // The edit leads from (prev_x, prev_y) one step down (insertion of
      // b[prev_y]) or across (deletion of a[prev_x]); equal elements follow.
      const int r = prev_k == k + 1 ? edit_list_add(edits, '+', b[prev_y])
                                    : edit_list_add(edits, '-', a[prev_x]);
      if (r < 0) return -1;
      if (r == 1) {
        (*changes)++;
      } else {
        (*changes)--;
        (*moves)++;
      }
      x = prev_x;
      y = prev_y;
    }
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}
