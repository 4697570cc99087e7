// The key tables of the three device database files. Each file is written
// and read with its own 1024-byte table; the tables only scramble the files
// (they are not secret), and the pack tool uses the same ones.
#ifndef DEXA_HELPER_DEXDB_KEYS_H
#define DEXA_HELPER_DEXDB_KEYS_H

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t DEXDB_KEY_LEN = 1024;
using dexdb_key_table = std::array<uint8_t, DEXDB_KEY_LEN>;

namespace dexdb_detail {
constexpr dexdb_key_table make_key(uint32_t seed) {
  dexdb_key_table k{};
  uint32_t x = seed;
  for (size_t i = 0; i < DEXDB_KEY_LEN; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    k[i] = static_cast<uint8_t>(x >> 11);
  }
  return k;
}
}  // namespace dexdb_detail

enum dexdb_kind { DEXDB_PDB = 0, DEXDB_ADB = 1, DEXDB_UDB = 2 };

inline constexpr dexdb_key_table kDexdbKeys[3] = {
    dexdb_detail::make_key(0x50524c31u),  // dexdb.pdb
    dexdb_detail::make_key(0x4d4f4431u),  // dexdb.adb
    dexdb_detail::make_key(0x4f554931u),  // dexdb.udb
};

#endif
