import QtQuick
import QtQuick.Controls

// A menu item that, hidden, neither takes space nor the focus.
MenuItem {
    id: item

    enabled: visible
    height: visible ? implicitHeight : 0
    focusPolicy: visible ? Qt.TabFocus : Qt.NoFocus

    // Runs before the page's own handler: an open menu would take the focus
    // from a dialog that the page's action opens.
    onTriggered: {
        if (item.menu) {
            item.menu.close()
        }
    }

    Keys.onReturnPressed: triggered()
    Keys.onEnterPressed: triggered()
    Keys.onEscapePressed: {
        if (item.menu) {
            item.menu.close()
        }
    }
}
