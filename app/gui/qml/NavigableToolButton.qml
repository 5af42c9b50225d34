import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A tool button walked with the arrow keys, its icon filling the highlight,
// as tall as its row: large icons read better on a television.
ToolButton {
    property string iconSource

    activeFocusOnTab: true
    icon.source: iconSource
    icon.width: background ? background.width : 0
    icon.height: background ? background.height : 0
    Layout.preferredHeight: parent ? parent.height : implicitHeight

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onRightPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    Keys.onLeftPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
}
