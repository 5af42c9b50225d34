// Geometry helpers and named colour spaces.
#include "layerobjects.h"

#include <CoreGraphics/CoreGraphics.h>

#include <new>

namespace {

// Colour spaces are small reference-counted objects holding a constant name, and the rectangle
// helpers are plain arithmetic on their arguments. CGColorSpaceCreateWithName looks a name up by
// value and makes a new object on each success, so two spaces of one name differ in address but
// compare equal through CFEqual. The caller owns that reference and returns it with
// CGColorSpaceRelease.
constinit QvCFString s_srgb("kCGColorSpaceSRGB");
constinit QvCFString s_itur709("kCGColorSpaceITUR_709");
constinit QvCFString s_itur2020("kCGColorSpaceITUR_2020");
constinit QvCFString s_itur2100Pq("kCGColorSpaceITUR_2100_PQ");

const QvCFString* const kKnownNames[] = {&s_srgb, &s_itur709, &s_itur2020, &s_itur2100Pq};

}  // namespace

struct QvCGColorSpace final : qvapple::CFObject {
    explicit QvCGColorSpace(CFStringRef name) : CFObject(qvapple::kTypeIdColorSpace), name(name) {}
    // Two colour spaces of one name are the same space.
    bool equals(const CFObject& other) const override
    {
        return CFEqual(name, static_cast<const QvCGColorSpace&>(other).name);
    }
    const CFStringRef name;  // a constant
};

extern "C" {

const CFStringRef kCGColorSpaceSRGB = &s_srgb;
const CFStringRef kCGColorSpaceITUR_709 = &s_itur709;
const CFStringRef kCGColorSpaceITUR_2020 = &s_itur2020;
const CFStringRef kCGColorSpaceITUR_2100_PQ = &s_itur2100Pq;

const CGRect CGRectZero = {{0, 0}, {0, 0}};

CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
{
    return CGRect{{x, y}, {width, height}};
}

CGFloat CGRectGetMidX(CGRect rect)
{
    // The sign of the width is kept, so x 10 with width -10 gives 5, still the middle.
    return rect.origin.x + rect.size.width / 2;
}

CGFloat CGRectGetMidY(CGRect rect)
{
    return rect.origin.y + rect.size.height / 2;
}

CGFloat CGRectGetWidth(CGRect rect)
{
    return rect.size.width < 0 ? -rect.size.width : rect.size.width;
}

CGFloat CGRectGetHeight(CGRect rect)
{
    return rect.size.height < 0 ? -rect.size.height : rect.size.height;
}

bool CGRectEqualToRect(CGRect rect1, CGRect rect2)
{
    // Exact comparison without normalising: a rectangle at x 10 with width -10 differs from one at
    // x 0 with width 10, though both cover the same span.
    return rect1.origin.x == rect2.origin.x && rect1.origin.y == rect2.origin.y &&
           rect1.size.width == rect2.size.width && rect1.size.height == rect2.size.height;
}

CFTypeID CGColorSpaceGetTypeID(void)
{
    return qvapple::kTypeIdColorSpace;
}

CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const QvCFString* known : kKnownNames) {
        if (CFEqual(name, known)) {
            // Stores the constant, not the caller's string, so the space needs no reference to its
            // name. The result is null if allocation fails.
            return new (std::nothrow) QvCGColorSpace(known);
        }
    }
    return nullptr;
}

CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space)
{
    if (space != nullptr) {
        space->retain();
    }
    return space;
}

void CGColorSpaceRelease(CGColorSpaceRef space)
{
    if (space != nullptr) {
        space->release();
    }
}

CFStringRef CGColorSpaceGetName(CGColorSpaceRef space)
{
    return space != nullptr ? space->name : nullptr;
}

CFStringRef CGColorSpaceCopyName(CGColorSpaceRef space)
{
    return space != nullptr ? static_cast<CFStringRef>(CFRetain(space->name)) : nullptr;
}

}  // extern "C"
