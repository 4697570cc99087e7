// Small pieces shared by the library's sources.
#ifndef VTOOLS_INTERNAL_H
#define VTOOLS_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "fwcommon/fileio.h"

namespace vt {

// Owns one descriptor (closing it keeps errno).
using UniqueFd = fwcommon::Fd;

struct CJsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using CJsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

struct FreeDeleter {
  void operator()(void *p) const { ::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Milliseconds of the monotonic clock, 64-bit on every target.
inline uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// True when a test asked the operation op to fail (errno is then EIO).
bool should_fail(const char *op);

// Sends the log to syslog instead of standard error (daemon in background).
void log_use_syslog();

}  // namespace vt

#endif
