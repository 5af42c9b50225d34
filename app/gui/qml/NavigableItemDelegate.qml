import QtQuick
import QtQuick.Controls

// A grid cell that moves the grid's selection with the arrow keys; Up on the
// top row leaves the grid for the item before it (the toolbar).
ItemDelegate {
    id: delegate

    property GridView grid

    highlighted: grid !== null && grid.activeFocus && grid.currentItem === delegate

    Keys.onLeftPressed: grid.moveCurrentIndexLeft()
    Keys.onRightPressed: grid.moveCurrentIndexRight()
    Keys.onDownPressed: grid.moveCurrentIndexDown()
    Keys.onUpPressed: {
        grid.moveCurrentIndexUp()
        if (grid.currentItem === delegate) {
            nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
        }
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
