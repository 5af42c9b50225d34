// Type identifiers of the CoreFoundation-style objects behind the layer
// renderer's frameworks (CoreMedia, CoreGraphics, CVDisplayLink), kept apart
// from the first ones' so each framework adds its own without touching the
// others'.
#pragma once

#include "cfobject.h"

namespace qvapple {

enum : CFTypeID {
    kTypeIdFormatDescription = 0x101,
    kTypeIdSampleBuffer,
    kTypeIdColorSpace,
    kTypeIdDisplayLink,
};

}  // namespace qvapple
