// A page that takes every key it is given, reports its focus to the gamepad
// navigation as the main window does, and, when asked, disables navigation
// on one key the way the stream page does before a stream.
import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 320
    height: 200
    title: "Gamepad navigation keys"

    property QtObject navigation: null
    property int disableOnKey: 0

    function reportFocus() {
        if (navigation) {
            navigation.notifyWindowFocus(visible && active)
        }
    }
    onVisibleChanged: reportFocus()
    onActiveChanged: reportFocus()
    onNavigationChanged: reportFocus()

    Item {
        objectName: "recorder"
        anchors.fill: parent
        focus: true

        Keys.onPressed: (event) => {
            event.accepted = true
            if (root.disableOnKey !== 0 && event.key === root.disableOnKey && root.navigation) {
                root.navigation.disable()
            }
        }
        Keys.onReleased: (event) => { event.accepted = true }
    }
}
