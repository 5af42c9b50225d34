import QtQuick
import QtQuick.Controls

// A modal dialog that hands the keyboard focus back to the page stack when it
// closes; without that, keys and the gamepad reach nothing after a dialog.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true

    onClosed: {
        // A dialog opened while this one was closing keeps its focus.
        var item = dialog.parent ? dialog.parent.Window.activeFocusItem : null
        while (item && item.parent && item.parent !== Overlay.overlay) {
            item = item.parent
        }
        if (item && item.parent === Overlay.overlay && item.visible) {
            return
        }
        if (stackView.currentItem) {
            stackView.currentItem.forceActiveFocus()
        } else {
            stackView.forceActiveFocus()
        }
    }
}
