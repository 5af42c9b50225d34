// What the stand-in's layers ask AppKit: where the view hosting them is.
#pragma once

#include <AppKit/AppKit.h>

namespace qvapple {

// The SDL window showing the view whose layer `layer` is, and the view's
// top-left corner in the window. False when the layer is not a view's, or
// the view is in no window. Any thread.
bool placementOfLayer(const NSObject* layer, SDL_Window** window, CGPoint* viewOrigin);

}  // namespace qvapple
