// Mesa's software drivers (GL and Vulkan) are unloaded when their last user
// goes and keep allocations only their own globals point to: loaded for
// good, the leak checker still sees those as reachable.
#pragma once

#include <dlfcn.h>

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

} // namespace testsupport
