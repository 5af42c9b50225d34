// The host clock: mach_absolute_time counts in nanoseconds here (the
// timebase is 1/1), from the monotonic clock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}
#endif
