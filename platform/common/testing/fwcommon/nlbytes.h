// Test helpers of the platform stand-ins: netlink messages built byte by
// byte, in host byte order, as the kernel would send them.
#ifndef PLATFORM_COMMON_NLBYTES_H
#define PLATFORM_COMMON_NLBYTES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fwcommon {
namespace testing {

inline void put16(std::vector<uint8_t> &b, uint16_t v) {
  uint8_t x[2];
  memcpy(x, &v, 2);
  b.insert(b.end(), x, x + 2);
}

inline void put32(std::vector<uint8_t> &b, uint32_t v) {
  uint8_t x[4];
  memcpy(x, &v, 4);
  b.insert(b.end(), x, x + 4);
}

// One attribute: length, type, data, padded to four bytes.
inline void attr(std::vector<uint8_t> &b, uint16_t type, const std::string &data) {
  put16(b, static_cast<uint16_t>(4 + data.size()));
  put16(b, type);
  b.insert(b.end(), data.begin(), data.end());
  while (b.size() % 4) b.push_back(0);
}

}  // namespace testing
}  // namespace fwcommon

#endif
