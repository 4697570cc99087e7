// Base64 (RFC 4648 alphabet, "=" padding) and random printable text.
#ifndef DEXA_HELPER_BASE64_H
#define DEXA_HELPER_BASE64_H

#include <cstddef>
#include <cstdint>

// Decodes text in groups of four characters; characters outside the
// alphabet ("=" too) add zero bits without counting. A group with fewer than
// two counted characters fails the whole decoding. A new buffer (free with
// free) with a 0 byte after the *out_len decoded bytes, or null.
uint8_t *base64_decode(const char *text, size_t len, size_t *out_len);
// A new text of 4 * ((len + 2) / 3) characters and a terminating 0, or null.
char *base64_encode(const uint8_t *data, size_t len, size_t *out_len);
// A new buffer of exactly size characters from '!' to '~' (not terminated),
// or null for a size of 0 or less.
char *random_printable(int size);

#endif
