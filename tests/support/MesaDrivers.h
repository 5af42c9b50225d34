// Mesa's software drivers (GL and Vulkan) are unloaded when their last user
// goes and keep allocations only their own globals point to: loaded for
// good, the leak checker still sees those as reachable.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#ifndef QV_MESA_DRI_DIR
#define QV_MESA_DRI_DIR "/usr/lib/x86_64-linux-gnu/dri"
#endif
#ifndef QV_MESA_VULKAN_DRIVER
#define QV_MESA_VULKAN_DRIVER "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"
#endif

namespace testsupport {

// The GL driver, for every test that may open an SDL window; the Vulkan
// one too in the tests that make Vulkan devices (QV_TESTS_USE_VULKAN), and
// only there: it is large, and the leak checker scans what it loads.
inline void keepMesaDriversLoaded()
{
    dlopen(QV_MESA_DRI_DIR "/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
#if defined(QV_TESTS_USE_VULKAN)
    dlopen(QV_MESA_VULKAN_DRIVER, RTLD_NOW | RTLD_NODELETE);
#endif
}

// No on-disk shader cache for Mesa's drivers in tests. Most test programs
// start with a fresh cache directory, so it is written and never read; and
// Mesa writes it from threads at the lowest priority (nice 19) that a driver
// screen joins when it is destroyed, e.g. by SDL_Quit closing the display.
// Beside a busy machine those threads wait long for a processor: SDL_Quit
// took up to a minute with two processors loaded, and reached the test time
// limit in full runs. Call before the first window or device.
inline void disableMesaShaderCache()
{
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

} // namespace testsupport
