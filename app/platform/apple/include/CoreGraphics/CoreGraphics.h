// The CoreGraphics the VideoToolbox renderers use, on a stand-in: geometry
// values, display identifiers and named colour spaces.
//
// A colour space is a CoreFoundation object (CFRetain, CFRelease and CFEqual
// work on it) that carries only its name: there is no colour management, so
// what a colour space does is up to whoever reads the name back (the
// stand-in's display layer picks its YCbCr matrix by it).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double CGFloat;

typedef struct CGPoint {
    CGFloat x;
    CGFloat y;
} CGPoint;

typedef struct CGSize {
    CGFloat width;
    CGFloat height;
} CGSize;

typedef struct CGRect {
    CGPoint origin;
    CGSize size;
} CGRect;

extern const CGRect CGRectZero;

CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height);
CGFloat CGRectGetMidX(CGRect rect);
CGFloat CGRectGetMidY(CGRect rect);
CGFloat CGRectGetWidth(CGRect rect);
CGFloat CGRectGetHeight(CGRect rect);
bool CGRectEqualToRect(CGRect rect1, CGRect rect2);

// A display: the stand-in numbers SDL's displays from 1 (SDL's display
// index plus one), so 0 is never a display.
typedef uint32_t CGDirectDisplayID;

typedef struct QvCGColorSpace* CGColorSpaceRef;

// The names the renderers ask for.
extern const CFStringRef kCGColorSpaceSRGB;
extern const CFStringRef kCGColorSpaceITUR_709;
extern const CFStringRef kCGColorSpaceITUR_2020;
extern const CFStringRef kCGColorSpaceITUR_2100_PQ;

CFTypeID CGColorSpaceGetTypeID(void);
// A new colour space (retain count 1) of one of the names above; null for
// any other name or a null one.
CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name);
// Null-safe retain and release.
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space);
void CGColorSpaceRelease(CGColorSpaceRef space);
// The name it was created with, retained for the caller; null for null.
CFStringRef CGColorSpaceCopyName(CGColorSpaceRef space);
// The constant name, not retained for the caller; null for null.
CFStringRef CGColorSpaceGetName(CGColorSpaceRef space);

#ifdef __cplusplus
}
#endif
