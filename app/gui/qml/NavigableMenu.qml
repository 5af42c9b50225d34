import QtQuick
import QtQuick.Controls

// A menu that, opened from the keyboard or a gamepad, puts the focus on its
// first usable item; opened with the mouse it focuses nothing.
Menu {
    id: menu

    property Item initiator: null
    property bool openedByKeyboard: false

    // Read before the menu takes the focus on showing.
    onAboutToShow: openedByKeyboard = initiator !== null && initiator.activeFocus

    onOpened: {
        if (!openedByKeyboard) {
            return
        }
        for (var i = 0; i < count; i++) {
            var item = itemAt(i)
            if (item && item.visible && item.enabled) {
                item.forceActiveFocus(Qt.TabFocusReason)
                break
            }
        }
    }
}
