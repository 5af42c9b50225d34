// The CoreGraphics colour spaces the VideoToolbox renderers hand to their
// layers, on a stand-in: a colour space is a counted object that only knows
// its name (no colour management here).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct QvCGColorSpace* CGColorSpaceRef;

extern const CFStringRef kCGColorSpaceSRGB;
extern const CFStringRef kCGColorSpaceITUR_709;
extern const CFStringRef kCGColorSpaceITUR_2020;
extern const CFStringRef kCGColorSpaceITUR_2100_PQ;

// A new colour space (count 1) of one of the names above; null for another.
CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name);
// Null-safe.
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space);
void CGColorSpaceRelease(CGColorSpaceRef space);
// The constant name the space was made with (not retained for the caller).
CFStringRef CGColorSpaceGetName(CGColorSpaceRef space);

#ifdef __cplusplus
}
#endif
