// The two clocks of the providers. Hold times, caps and waits are reckoned
// on a clock that nobody sets (seconds since boot, CLOCK_BOOTTIME, which
// also counts a suspend): setting the wall clock back a day must not keep a
// record a day longer, nor make a failed location wait a day more. The wall
// clock gives only the times that are stored or shown.
#ifndef DEXA_UTILS_CLOCK_H
#define DEXA_UTILS_CLOCK_H

#include <cstdint>

// Epoch seconds.
int64_t clock_wall_s();
// Seconds on the clock that is never set.
int64_t clock_mono_s();

// Tests: the clocks to read instead (null: the real one).
using clock_source = int64_t (*)();
void clock_set_sources(clock_source wall, clock_source mono);

#endif
