// Bytes of the Ethernet frames the dexa tests write on a raw packet socket:
// the Internet checksum, big-endian fields, and the destination MAC a
// sender would use for an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The ones' complement sum of n bytes added to s, not yet folded.
inline uint32_t frame_sum16(const uint8_t *p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  return s;
}

// A sum folded and complemented: the checksum field's value.
inline uint16_t frame_fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s & 0xffff);
}

inline void frame_put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xff);
}

// The destination MAC of a frame to dst (4 or 16 bytes as v6 says): the
// group's for a multicast address, broadcast for 255.x, else host's.
inline void frame_dst_mac(bool v6, const uint8_t *dst, const uint8_t host[6], uint8_t out[6]) {
  if (v6 && dst[0] == 0xff) {
    const uint8_t m[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
    memcpy(out, m, 6);
  } else if (!v6 && dst[0] >= 224 && dst[0] < 240) {
    const uint8_t m[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(dst[1] & 0x7f), dst[2], dst[3]};
    memcpy(out, m, 6);
  } else if (!v6 && dst[0] == 255) {
    memset(out, 0xff, 6);
  } else {
    memcpy(out, host, 6);
  }
}
