// The stand-in's answer to "@available(macOS major.minor, *)": it is macOS
// 14.0.
#pragma once

namespace qvapple {

constexpr int kMacOSMajorVersion = 14;
constexpr int kMacOSMinorVersion = 0;

constexpr bool isMacOSAtLeast(int major, int minor = 0)
{
    return kMacOSMajorVersion > major || (kMacOSMajorVersion == major && kMacOSMinorVersion >= minor);
}

}  // namespace qvapple
