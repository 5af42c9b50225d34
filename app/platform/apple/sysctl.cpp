// sysctlbyname for hw.cputype: the CPU this process runs on, as the kernel
// names it (uname), in the numbers of <mach/machine.h>; or what a test forced.
#include "standin.h"

#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

enum class Forced { None, Type, Failure };

std::mutex cpuLock;
Forced forced = Forced::None;
cpu_type_t forcedType = 0;
int forcedError = 0;

// The machine's CPU type; false for a machine without a Mach number.
bool actualCpuType(cpu_type_t* type)
{
    struct utsname names;
    if (uname(&names) != 0) {
        return false;
    }
    const std::string_view machine(names.machine);
    if (machine == "x86_64") {
        *type = CPU_TYPE_X86_64;
    }
    else if (machine == "aarch64" || machine == "arm64") {
        *type = CPU_TYPE_ARM64;
    }
    else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        *type = CPU_TYPE_X86;
    }
    else if (machine.substr(0, 3) == "arm") {
        *type = CPU_TYPE_ARM;
    }
    else {
        return false;
    }
    return true;
}

}  // namespace

namespace qvapple {

void forceCpuType(cpu_type_t type)
{
    std::lock_guard<std::mutex> guard(cpuLock);
    forced = Forced::Type;
    forcedType = type;
}

void failCpuType(int error)
{
    std::lock_guard<std::mutex> guard(cpuLock);
    forced = Forced::Failure;
    forcedError = error;
}

void clearForcedCpuType()
{
    std::lock_guard<std::mutex> guard(cpuLock);
    forced = Forced::None;
}

}  // namespace qvapple

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
{
    if (name == nullptr || std::strcmp(name, "hw.cputype") != 0) {
        errno = ENOENT;
        return -1;
    }
    if (newp != nullptr || newlen != 0) {
        errno = EPERM;
        return -1;
    }
    cpu_type_t type = 0;
    {
        std::lock_guard<std::mutex> guard(cpuLock);
        if (forced == Forced::Failure) {
            errno = forcedError;
            return -1;
        }
        if (forced == Forced::Type) {
            type = forcedType;
        }
        else if (!actualCpuType(&type)) {
            errno = ENOENT;
            return -1;
        }
    }
    if (oldlenp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A null buffer asks for the size.
    if (oldp != nullptr) {
        if (*oldlenp < sizeof(type)) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(oldp, &type, sizeof(type));
    }
    *oldlenp = sizeof(type);
    return 0;
}
