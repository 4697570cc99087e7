// SipHash-2-4 and the process's random hash key.
#include "utils/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vlog.h"

namespace {

// b must lie in 1..63, because a shift by 64 is undefined. The callers pass only 13, 16, 17, 21
// and 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;
  // One mixing round of add, rotate and xor across the four lanes.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // Each 64-bit word is xored into v3, mixed by two rounds, then xored into v0.
  void block(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads n bytes (at most 8) little-endian; missing high bytes stay zero and n 0 gives 0.
uint64_t load_le(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Reads n random bytes from the kernel; false when none can be had.
bool kernel_random(void *out, size_t n) {
  auto *p = static_cast<uint8_t *>(out);
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop keeps going, and EINTR is retried.
    // Any other failure falls through to /dev/urandom keeping got, so only the remaining bytes are
    // read there.
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return true;
  // O_NOFOLLOW makes the open fail when the path is a symbolic link.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return got == n;
}

}  // namespace

uint64_t keyed_hash(const hash_key &key, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  // k0 is folded into v0 and v2, and k1 into v1 and v3.
  sip_state s{0x736f6d6570736575ull ^ key.k0, 0x646f72616e646f6dull ^ key.k1,
              0x6c7967656e657261ull ^ key.k0, 0x7465646279746573ull ^ key.k1};
  // For n 13: whole is 8, giving one full block. The last word then carries the 5 remaining bytes
  // plus 13 in its top byte.
  const size_t whole = n & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) s.block(load_le(p + i, 8));
  // The length modulo 256 sits in the top byte, so inputs differing only by trailing zero bytes
  // hash apart.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  last |= load_le(p + whole, n - whole);
  s.block(last);
  // Finalisation is the xor of 0xff into v2, then four rounds.
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const hash_key &hash_key_random() {
  // The function-local statics and call_once draw the key exactly once, even when threads call in
  // together. Every caller gets the same reference.
  static hash_key key;
  static std::once_flag once;
  std::call_once(once, [] {
    uint64_t k[2];
    if (kernel_random(k, sizeof k)) {
      key.k0 = k[0];
      key.k1 = k[1];
      return;
    }
    // No random source: still a key nobody chose in advance, if a weaker one.
    timespec a{}, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const uint64_t mix[4] = {static_cast<uint64_t>(a.tv_sec), static_cast<uint64_t>(a.tv_nsec),
                             static_cast<uint64_t>(b.tv_nsec),
                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&key)) ^
                                 static_cast<uint64_t>(getpid())};
    // The seed key itself varies with the monotonic clock's seconds.
    const hash_key seed{0x9e3779b97f4a7c15ull, static_cast<uint64_t>(b.tv_sec)};
    key.k0 = keyed_hash(seed, mix, sizeof mix);
    // k1 is hashed under a key containing k0, so the two halves come out different.
    key.k1 = keyed_hash(hash_key{key.k0, seed.k0}, mix, sizeof mix);
    vlog_warn("No random source for the hash key of the frame index (%s): a key mixed from "
              "the clocks is used\n",
              strerror(errno));
  });
  return key;
}
