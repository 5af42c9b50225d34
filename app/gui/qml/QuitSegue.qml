import QtQuick
import QtQuick.Controls

import ComputerManager 1.0

// An application being quit on the host: starts the quit when given a
// function for it, then streams the next application or goes back.
Item {
    id: quitSegue

    property string appName: ""
    property var quitRunningAppFn: null
    property var nextSession: null
    property string nextAppName: ""
    property string stageText: qsTr("Quitting %1...").arg(appName)

    property bool quitRequested: false
    property bool listening: false
    // Pushed as an object by the page that made it, so the stack leaves it
    // alone: it goes by itself once off the stack and its error was read,
    // and not before the stream page it made (which lives in its context).
    property bool removedFromStack: false
    property QtObject madePage: null

    focus: true

    function quitAppCompleted(error) {
        if (error !== undefined) {
            console.error(error)
            errorDialog.text = error
            errorDialog.open()
        }

        if (error === undefined && nextSession) {
            var component = Qt.createComponent("StreamSegue.qml")
            var streamPage = component.createObject(stackView, {
                "appName": nextAppName,
                "session": nextSession
            })
            madePage = streamPage
            stackView.replace(streamPage)
        } else {
            stackView.pop()
        }
    }

    function destroyWhenDone() {
        if (removedFromStack && !errorDialog.visible && madePage === null) {
            quitSegue.destroy()
        }
    }

    onMadePageChanged: destroyWhenDone()

    StackView.onActivated: {
        toolBar.visible = false
        console.info(stageText)
        if (!listening) {
            listening = true
            ComputerManager.quitAppCompleted.connect(quitAppCompleted)
        }
        if (quitRunningAppFn && !quitRequested) {
            quitRequested = true
            quitRunningAppFn()
        }
    }

    StackView.onDeactivating: {
        toolBar.visible = true
        if (listening) {
            listening = false
            ComputerManager.quitAppCompleted.disconnect(quitAppCompleted)
        }
    }

    StackView.onRemoved: {
        removedFromStack = true
        destroyWhenDone()
    }

    Row {
        anchors.centerIn: parent
        spacing: 5

        BusyIndicator {
            id: stageSpinner
            objectName: "stageSpinner"
            running: visible
        }

        Label {
            id: stageLabel
            objectName: "stageLabel"
            height: stageSpinner.height
            text: stageText
            textFormat: Text.PlainText
            font.pointSize: 20
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
        }
    }

    ErrorMessageDialog {
        id: errorDialog
        objectName: "errorDialog"

        onClosed: destroyWhenDone()
    }
}
