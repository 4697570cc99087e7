// String and address helpers.
#include "vstr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Trims in place by shifting the kept text to the start, so the returned pointer is s itself. "
// ab " becomes "ab", and all-space text becomes empty.
extern "C" char *v_trim(char *s) {
  if (!s) return nullptr;
  size_t start = 0;
  while (s[start] && isspace(static_cast<unsigned char>(s[start]))) start++;
  size_t end = strlen(s + start) + start;
  while (end > start && isspace(static_cast<unsigned char>(s[end - 1]))) end--;
  memmove(s, s + start, end - start);
  s[end - start] = '\0';
  return s;
}

extern "C" char *v_strdup(const char *s) { return s ? strdup(s) : nullptr; }

extern "C" char *v_strndup(const char *s, size_t n) { return s ? strndup(s, n) : nullptr; }

extern "C" void *v_memndup(const void *p, size_t n) {
  // A null pointer is allowed only with n 0, which gives a one-byte empty string.
  if (!p && n > 0) return nullptr;
  // At SIZE_MAX, n + 1 would wrap to 0.
  if (n == SIZE_MAX) return nullptr;
  // One extra byte always holds a NUL, so the copy can also be read as a string.
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return nullptr;
  if (n) memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

extern "C" int v_strcat(char *dst, size_t size, const char *src) {
  if (!dst || size == 0) return -1;
  // dst must hold a NUL within size; otherwise nothing is appended.
  size_t used = strnlen(dst, size);
  if (used == size) return -1;
  if (!src) return 0;
  size_t n = strlen(src);
  size_t room = size - used - 1;
  // Appends as much as fits and returns -1 if anything was cut: size 8, dst abc and src defgh give
  // abcdefg and -1.
  size_t copy = n < room ? n : room;
  memcpy(dst + used, src, copy);
  dst[used + copy] = '\0';
  return copy == n ? 0 : -1;
}

extern "C" int v_strcmp(const char *a, const char *b) {
  // A null string sorts before any other, and two nulls compare equal.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return strcmp(a, b);
}

extern "C" int v_strcasecmp(const char *a, const char *b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return strcasecmp(a, b);
}

extern "C" int v_atoi(const char *s) {
  if (!s) return 0;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long long v = 0;
  // Parsing stops at the first non-digit; text with no digits gives 0.
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    // Accumulation is clamped at INT_MAX + 1, so long digit runs cannot overflow, and -2147483648
    // still reaches INT_MIN.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

extern "C" int v_atoi_strict(const char *s, int *out) {
  if (!s || !out) return -1;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  const char *p = s;
  if (*p == '+' || *p == '-') p++;
  // A digit must follow the optional sign, so empty or sign-only text is refused.
  if (!(*p >= '0' && *p <= '9')) return -1;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  while (*end && isspace(static_cast<unsigned char>(*end))) end++;
  // Only trailing white space may follow the number, and *out is written only on success.
  if (*end) return -1;
  *out = static_cast<int>(v);
  return 0;
}

extern "C" char *v_mac_str(const uint8_t *mac, char *buf, size_t size) {
  // 18 bytes: six two-digit groups, five colons and the NUL.
  if (!mac || !buf || size < 18) return nullptr;
  snprintf(buf, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return buf;
}

extern "C" int v_mac_parse(const char *s, uint8_t *mac) {
  if (!s || !mac || strlen(s) != 17) return -1;
  uint8_t out[6];
  for (int i = 0; i < 6; i++) {
    const char *p = s + i * 3;
    if (!isxdigit(static_cast<unsigned char>(p[0])) || !isxdigit(static_cast<unsigned char>(p[1])))
      return -1;
    // Both ':' and '-' separators are accepted, and they may be mixed.
    if (i < 5 && p[2] != ':' && p[2] != '-') return -1;
    char hex[3] = {p[0], p[1], '\0'};
    out[i] = static_cast<uint8_t>(strtoul(hex, nullptr, 16));
  }
  // mac is written only after all six bytes have parsed.
  memcpy(mac, out, 6);
  return 0;
}

extern "C" char *v_ip4_str(const void *addr, char *buf, size_t size) {
  // The buffer must be the full maximum size even when the address text is shorter.
  if (!addr || !buf || size < INET_ADDRSTRLEN) return nullptr;
  return inet_ntop(AF_INET, addr, buf, static_cast<socklen_t>(size)) ? buf : nullptr;
}

extern "C" char *v_ip6_str(const void *addr, char *buf, size_t size) {
  if (!addr || !buf || size < INET6_ADDRSTRLEN) return nullptr;
  return inet_ntop(AF_INET6, addr, buf, static_cast<socklen_t>(size)) ? buf : nullptr;
}

namespace {
int all_zero(const void *addr, size_t n) {
  // A null address counts as the all-zero address.
  if (!addr) return 1;
  const uint8_t *p = static_cast<const uint8_t *>(addr);
  for (size_t i = 0; i < n; i++)
    if (p[i]) return 0;
  return 1;
}
}  // namespace

extern "C" int v_ip4_isAny(const void *addr) { return all_zero(addr, 4); }

extern "C" int v_ip6_isAny(const void *addr) { return all_zero(addr, 16); }
