// The wall clock and the clock that is never set.
#include "utils/clock.h"

#include <time.h>

#include <atomic>

namespace {

// Null means the real clock. clock_set_sources swaps these, and being atomic lets a test do so
// while other threads read.
std::atomic<clock_source> g_wall{nullptr};
std::atomic<clock_source> g_mono{nullptr};

int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Fractions of a second are dropped.
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace

int64_t clock_wall_s() {
  const clock_source f = g_wall.load();
  return f != nullptr ? f() : read(CLOCK_REALTIME);
}

int64_t clock_mono_s() {
  const clock_source f = g_mono.load();
  return f != nullptr ? f() : read(CLOCK_BOOTTIME);
}

void clock_set_sources(clock_source wall, clock_source mono) {
  g_wall.store(wall);
  g_mono.store(mono);
}
