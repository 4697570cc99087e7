// Base64 coder.
#include "helper/base64.h"

#include <cstdlib>
#include <random>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The buffer is len / 4 * 3 + 4 bytes: three per full group, at most two for a short last one, and
// the 0 byte. With len 6, 7 bytes are taken; "QUJD" gives 3 and "QQ" gives 1, then the 0.
uint8_t *base64_decode(const char *text, size_t len, size_t *out_len) {
  if (text == nullptr || out_len == nullptr) return nullptr;
  // Keeps the allocation size from wrapping.
  if (len > SIZE_MAX / 3 - 4) return nullptr;
  auto *out = static_cast<uint8_t *>(malloc(len / 4 * 3 + 4));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (size_t g = 0; g < len; g += 4) {
    uint32_t bits = 0;
    int counted = 0;
    for (size_t i = 0; i < 4; i++) {
      // Positions past the end count as outside the alphabet, so a short last group is padded with
      // zero bits.
      const int v = g + i < len ? value_of(text[g + i]) : -1;
      bits = bits << 6 | static_cast<uint32_t>(v < 0 ? 0 : v);
      if (v >= 0) counted++;
    }
    if (counted < 2) {
      free(out);
      return nullptr;
    }
    out[n++] = static_cast<uint8_t>(bits >> 16);
    if (counted >= 3) out[n++] = static_cast<uint8_t>(bits >> 8);
    if (counted == 4) out[n++] = static_cast<uint8_t>(bits);
  }
  out[n] = 0;
  *out_len = n;
  return out;
}

char *base64_encode(const uint8_t *data, size_t len, size_t *out_len) {
  // The bound keeps n + 1 from wrapping; an empty input gives an empty text.
  if ((data == nullptr && len > 0) || len > (SIZE_MAX - 1) / 4 * 3 - 3) return nullptr;
  const size_t n = 4 * ((len + 2) / 3);
  auto *out = static_cast<char *>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < len ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < len ? data[i + 2] : 0;
    const uint32_t bits = b0 << 16 | b1 << 8 | b2;
    out[o++] = kAlphabet[bits >> 18 & 63];
    out[o++] = kAlphabet[bits >> 12 & 63];
    // Positions with no input byte become '=': len 1 gives two alphabet characters and "==".
    out[o++] = i + 1 < len ? kAlphabet[bits >> 6 & 63] : '=';
    out[o++] = i + 2 < len ? kAlphabet[bits & 63] : '=';
  }
  out[o] = '\0';
  if (out_len) *out_len = o;
  return out;
}

char *random_printable(int size) {
  if (size <= 0) return nullptr;
  auto *out = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (out == nullptr) return nullptr;
  // One generator per thread, seeded once from random_device, so threads share no generator state.
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> dist('!', '~');
  for (int i = 0; i < size; i++) out[i] = static_cast<char>(dist(gen));
  return out;
}
