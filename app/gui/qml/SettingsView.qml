import QtQuick
import QtQuick.Controls

// The settings page; its content comes later.
Item {
    objectName: qsTr("Settings")

    focus: true
    activeFocusOnTab: true
}
