// What a screenshot of the window (TestCase.grabImage of its root item)
// shows: the keyboard focus of a control, and whether a region stayed as
// it was.
.pragma library

function colourAt(image, x, y) {
    return [image.red(x, y), image.green(x, y), image.blue(x, y)]
}

function differs(a, b, tolerance) {
    for (var i = 0; i < 3; i++) {
        if (Math.abs(a[i] - b[i]) > tolerance) {
            return true
        }
    }
    return false
}

// An item's rectangle in the window, shrunk by `inset` on every side.
function rectOf(item, inset) {
    var p = item.mapToItem(null, 0, 0)
    return { x: Math.ceil(p.x) + inset, y: Math.ceil(p.y) + inset,
             right: Math.floor(p.x + item.width) - inset, bottom: Math.floor(p.y + item.height) - inset }
}

// The share (0..1) of a control's background that differs from the ground
// it stands on. Material draws keyboard focus as a tint over the whole
// background; an unfocused flat button shows the ground but for its text.
// The ground is sampled inside `surface` (the dialog) near its left edge,
// where only its padding is.
function tintedShare(image, control, surface) {
    var s = rectOf(surface, 0)
    var ground = colourAt(image, s.x + 6, Math.round((s.y + s.bottom) / 2))
    // Inside the rounded corners.
    var r = rectOf(control.background, 3)
    var all = 0
    var tinted = 0
    for (var y = r.y; y < r.bottom; y++) {
        for (var x = r.x; x < r.right; x++) {
            all++
            if (differs(colourAt(image, x, y), ground, 4)) {
                tinted++
            }
        }
    }
    return all > 0 ? tinted / all : 0
}

// Whether an item's region is the same, pixel for pixel, in both images.
function sameIn(before, after, item) {
    var r = rectOf(item, 0)
    for (var y = r.y; y < r.bottom; y++) {
        for (var x = r.x; x < r.right; x++) {
            if (differs(colourAt(before, x, y), colourAt(after, x, y), 0)) {
                return false
            }
        }
    }
    return true
}
