import QtQuick
import QtQuick.Controls

import SdlGamepadKeyNavigation 1.0
import SystemProperties 1.0

// A drop-down list as wide as its widest entry (in the box's and the popup's
// font), up to a maximum width.
ComboBox {
    id: comboBox

    property int textWidth: 0
    property int desiredWidth: leftPadding + textWidth + (indicator ? indicator.width : 0) + rightPadding
    property int maximumWidth: parent ? parent.width : 0

    implicitWidth: desiredWidth < maximumWidth ? desiredWidth : maximumWidth

    TextMetrics {
        id: boxMetrics
    }

    TextMetrics {
        id: popupMetrics
    }

    function recalculateWidth() {
        boxMetrics.font = comboBox.font
        popupMetrics.font = comboBox.popup.font
        textWidth = 0
        for (var i = 0; i < count; i++) {
            boxMetrics.text = textAt(i)
            popupMetrics.text = textAt(i)
            var width = Math.max(boxMetrics.width, popupMetrics.width)
            if (width > textWidth) {
                textWidth = width
            }
        }
    }

    onActivated: recalculateWidth()

    // The gamepad's up and down walk the popup's entries while it is open,
    // and the page's controls otherwise.
    popup.onAboutToShow: {
        SdlGamepadKeyNavigation.setUiNavMode(false)
        if (SystemProperties.usesMaterial3Theme) {
            popup.background.color = "#424242"
        }
    }
    popup.onAboutToHide: SdlGamepadKeyNavigation.setUiNavMode(true)

    // Left and right choose as the user would (the box emits activated), so
    // the list's handler runs.
    Keys.onLeftPressed: decrementCurrentIndex()
    Keys.onRightPressed: incrementCurrentIndex()
}
