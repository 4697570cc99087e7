// A keyed hash for tables whose keys come from outside (addresses, ports
// and payloads of received frames): SipHash-2-4 under a 128-bit key. With a
// key drawn at random when the program starts, no sender can choose keys
// offline that land together, as it can under a hash with a fixed seed.
#ifndef DEXA_UTILS_KEYED_HASH_H
#define DEXA_UTILS_KEYED_HASH_H

#include <cstddef>
#include <cstdint>

struct hash_key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-2-4 of n bytes under key.
uint64_t keyed_hash(const hash_key &key, const void *data, size_t n);

// A key from the kernel's random source (getrandom, else /dev/urandom),
// drawn once per process and then handed out to every caller; a process
// that can have neither falls back to a key mixed from its clocks and
// addresses, and says so once.
const hash_key &hash_key_random();

#endif
