import QtQuick
import QtQuick.Controls

// A modal dialog that hands the keyboard focus back to the page stack when it
// closes; without that, keys and the gamepad reach nothing after a dialog.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true

    // Buttons only click on Space by themselves; a keyboard user presses
    // Return and a gamepad's confirm button sends it.
    footer: DialogButtonBox {
        objectName: "dialogButtonBox"
        visible: count > 0

        delegate: Button {
            flat: true

            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            Keys.onRightPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
            Keys.onLeftPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
        }
    }

    onAboutToShow: {
        // A button that held the focus at an earlier opening would take it
        // back as the dialog shows, with the popup's own focus reason: Return
        // would act on it before the dialog gives its focus, and a Tab focus
        // given to it then changes nothing, so it is drawn without its frame.
        for (var i = 0; i < footer.count; i++) {
            footer.itemAt(i).focus = false
        }
    }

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
