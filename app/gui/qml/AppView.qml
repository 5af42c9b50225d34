import QtQuick
import QtQuick.Controls

// The application grid of one host; its content comes later.
Item {
    property int computerIndex: -1
    property bool showHiddenGames: false

    focus: true
    activeFocusOnTab: true
}
