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

inline void keepMesaDriversLoaded()
{
    dlopen(QV_MESA_DRI_DIR "/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    dlopen(QV_MESA_VULKAN_DRIVER, RTLD_NOW | RTLD_NODELETE);
}

} // namespace testsupport
