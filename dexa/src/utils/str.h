// Small text and list utilities: bounded trimming copy, UUID text check and
// the difference of two integer lists.
#ifndef DEXA_UTILS_STR_H
#define DEXA_UTILS_STR_H

#include <cstddef>
#include <cstdint>
#include <list>

// Copies the first src_len characters of src (fewer when src ends earlier)
// without leading and trailing white space into dst, at most dst_size - 1
// characters, NUL-terminated. dst, or nullptr when an argument is null or 0.
char *str_trim_copy(char *dst, size_t dst_size, const char *src, size_t src_len);

// 1 when s is 36 characters: '-' or '_' at 8, 13, 18 and 23, hexadecimal
// digits elsewhere.
int uuid_str_valid(const char *s);

// One edit of a list: '+' inserts value, '-' deletes it.
struct edit_rec {
  char sign;
  int32_t value;
};
using edit_list = std::list<edit_rec>;

// Adds (sign, value) to the list, unless the first record with the same
// value and the other sign cancels it (that record is removed).
// 1 added, 0 cancelled, -1 no memory.
int edit_list_add(edit_list &list, char sign, int32_t value);

// Computes a shortest edit script turning a[0..n) into b[0..m) and counts its
// edits: *changes gets 1 added for each unpaired insertion or deletion,
// *moves 1 added for each value deleted in one place and inserted in another
// (the pair having first been counted as a change, the change is taken back).
// 0, or -1 when memory runs out, an argument is invalid or a list is longer
// than INT_LIST_DIFF_MAX.
constexpr size_t INT_LIST_DIFF_MAX = 1024;
int int_list_diff(const int32_t *a, size_t n, const int32_t *b, size_t m, int *changes, int *moves);

#endif
