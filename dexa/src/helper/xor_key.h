// The keyed XOR stream: the byte at stream position p becomes
// byte XOR key[p mod key length]. The transformation is its own inverse.
// It scrambles files so that they are not read by accident; it keeps nothing
// secret.
#ifndef DEXA_HELPER_XOR_KEY_H
#define DEXA_HELPER_XOR_KEY_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t XOR_KEY_MIN = 16;

struct xor_key {
  int32_t len;
  std::vector<uint8_t> key;
};

// A key with a copy of the bytes, or null for a null key or one shorter
// than XOR_KEY_MIN bytes.
xor_key *xor_key_new(const uint8_t *key, size_t len);
void xor_key_free(xor_key *k);

// One byte at a position; 255 without a key or for a negative position.
uint8_t xor_key_encode_byte(const xor_key *k, int32_t pos, uint8_t byte);
uint8_t xor_key_decode_byte(const xor_key *k, int32_t pos, uint8_t byte);
// A new buffer (free with free) of size bytes: in[i] XOR key[(start + i) mod
// len]; null for size 0, null pointers, a negative start or no memory.
uint8_t *xor_key_encode_buf(const xor_key *k, int32_t start, const uint8_t *in, size_t size,
                            size_t *out_size);
uint8_t *xor_key_decode_buf(const xor_key *k, int32_t start, const uint8_t *in, size_t size,
                            size_t *out_size);

#endif
