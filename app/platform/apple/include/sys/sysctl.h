// sysctlbyname for the names the application reads. Known: "hw.cputype"
// (an int32 cpu_type_t of <mach/machine.h>), answered truthfully for the
// machine this runs on unless a test forces another answer
// (qvapple::forceCpuType). Any other name fails with ENOENT.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success; -1 with errno set on failure (ENOENT for an unknown name,
// ENOMEM when oldlenp is smaller than the value, EPERM for a write).
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
