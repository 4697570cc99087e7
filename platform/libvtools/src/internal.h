// Small pieces shared by the library's sources.
#ifndef VTOOLS_INTERNAL_H
#define VTOOLS_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unistd.h>

#include <cjson/cJSON.h>

namespace vt {

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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
