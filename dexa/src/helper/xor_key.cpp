// The keyed XOR stream.
#include "helper/xor_key.h"

#include <cstdlib>
#include <new>

// Lengths above INT32_MAX are refused because the length is kept in the int32_t len field; the key
// bytes are copied, so the caller may release its own buffer afterwards.
xor_key *xor_key_new(const uint8_t *key, size_t len) {
  if (key == nullptr || len < XOR_KEY_MIN || len > INT32_MAX) return nullptr;
  // The nothrow new and the caught bad_alloc from assign turn each allocation failure into a null
  // return instead of an exception.
  auto *k = new (std::nothrow) xor_key;
  if (k == nullptr) return nullptr;
  try {
    k->key.assign(key, key + len);
  } catch (const std::bad_alloc &) {
    delete k;
    return nullptr;
  }
  k->len = static_cast<int32_t>(len);
  return k;
}

void xor_key_free(xor_key *k) { delete k; }

namespace {

// A key is usable only when len is positive and agrees with the stored byte count, so the modulo
// below never divides by zero or reads past the vector.
bool usable(const xor_key *k) {
  return k != nullptr && k->len > 0 && k->key.size() == static_cast<size_t>(k->len);
}

uint8_t *transform(const xor_key *k, int32_t start, const uint8_t *in, size_t size,
                   size_t *out_size) {
  if (!usable(k) || in == nullptr || out_size == nullptr || size == 0 || start < 0) return nullptr;
  auto *out = static_cast<uint8_t *>(malloc(size));
  if (out == nullptr) return nullptr;
  const size_t len = static_cast<size_t>(k->len);
  // Example: with a 16-byte key and start 20, the first byte uses key[4]; the index then climbs to
  // 15 and wraps back to 0.
  size_t p = static_cast<size_t>(start) % len;
  for (size_t i = 0; i < size; i++) {
    out[i] = in[i] ^ k->key[p];
    if (++p == len) p = 0;
  }
  *out_size = size;
  return out;
}

}  // namespace

uint8_t xor_key_encode_byte(const xor_key *k, int32_t pos, uint8_t byte) {
  if (!usable(k) || pos < 0) return 255;
  return byte ^ k->key[static_cast<size_t>(pos) % static_cast<size_t>(k->len)];
}

// Decoding is the same XOR as encoding, because applying it twice gives back the byte.
uint8_t xor_key_decode_byte(const xor_key *k, int32_t pos, uint8_t byte) {
  return xor_key_encode_byte(k, pos, byte);
}

uint8_t *xor_key_encode_buf(const xor_key *k, int32_t start, const uint8_t *in, size_t size,
                            size_t *out_size) {
  return transform(k, start, in, size, out_size);
}

uint8_t *xor_key_decode_buf(const xor_key *k, int32_t start, const uint8_t *in, size_t size,
                            size_t *out_size) {
  return transform(k, start, in, size, out_size);
}
