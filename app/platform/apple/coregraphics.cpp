// CoreGraphics colour spaces that only know their names.
#include <CoreGraphics/CoreGraphics.h>

#include "cfobject.h"

namespace {

// Beyond the ids of cfobject.h, so no other type takes it.
constexpr CFTypeID kTypeIdColorSpace = 0x101;

constinit QvCFString s_srgb("kCGColorSpaceSRGB");
constinit QvCFString s_itur709("kCGColorSpaceITUR_709");
constinit QvCFString s_itur2020("kCGColorSpaceITUR_2020");
constinit QvCFString s_itur2100Pq("kCGColorSpaceITUR_2100_PQ");

}  // namespace

struct QvCGColorSpace final : qvapple::CFObject {
    explicit QvCGColorSpace(CFStringRef name) : CFObject(kTypeIdColorSpace), name(name) {}
    bool equals(const CFObject& other) const override
    {
        return CFEqual(name, static_cast<const QvCGColorSpace&>(other).name);
    }
    const CFStringRef name;
};

extern "C" {

const CFStringRef kCGColorSpaceSRGB = &s_srgb;
const CFStringRef kCGColorSpaceITUR_709 = &s_itur709;
const CFStringRef kCGColorSpaceITUR_2020 = &s_itur2020;
const CFStringRef kCGColorSpaceITUR_2100_PQ = &s_itur2100Pq;

CGColorSpaceRef CGColorSpaceCreateWithName(CFStringRef name)
{
    for (CFStringRef known : {kCGColorSpaceSRGB, kCGColorSpaceITUR_709, kCGColorSpaceITUR_2020,
                              kCGColorSpaceITUR_2100_PQ}) {
        if (name != nullptr && CFEqual(name, known)) {
            return new QvCGColorSpace(known);
        }
    }
    return nullptr;
}

CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space)
{
    if (space != nullptr) {
        CFRetain(space);
    }
    return space;
}

void CGColorSpaceRelease(CGColorSpaceRef space)
{
    if (space != nullptr) {
        CFRelease(space);
    }
}

CFStringRef CGColorSpaceGetName(CGColorSpaceRef space)
{
    return space != nullptr ? space->name : nullptr;
}

}  // extern "C"
