import QtQuick
import QtQuick.Controls

import ComputerManager 1.0

// "stream HOST APP": the launcher's progress beside a spinner, the question
// whether to quit another running application, then the stream page, which
// ends the program after the stream. A failure ends it with 1.
Item {
    id: cliStartStreamSegue

    focus: true

    function onSearchingComputer() {
        stageLabel.text = qsTr("Establishing connection to PC...")
    }

    function onSearchingApp() {
        stageLabel.text = qsTr("Loading app list...")
    }

    function onSessionCreated(appName, session) {
        var component = Qt.createComponent("StreamSegue.qml")
        var streamPage = component.createObject(stackView, {
            "appName": appName,
            "session": session,
            "quitAfter": true
        })
        // Over whatever is current, a quit page included.
        stackView.push(streamPage)
    }

    function onLaunchFailed(message) {
        console.error(message)
        errorDialog.text = message
        errorDialog.open()
    }

    function onAppQuitRequired(appName) {
        quitAppDialog.appName = appName
        console.info(quitAppDialog.text)
        quitAppDialog.open()
    }

    // Back from a quit page makes the page current again: the launcher runs,
    // and is listened to, once.
    StackView.onActivated: {
        toolBar.visible = false
        if (!launcher.isExecuted()) {
            launcher.searchingComputer.connect(onSearchingComputer)
            launcher.searchingApp.connect(onSearchingApp)
            launcher.sessionCreated.connect(onSessionCreated)
            launcher.failed.connect(onLaunchFailed)
            launcher.appQuitRequired.connect(onAppQuitRequired)
            launcher.execute(ComputerManager)
        }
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
            text: ""
            textFormat: Text.PlainText
            font.pointSize: 20
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap

            onTextChanged: console.info(stageLabel.text)
        }
    }

    ErrorMessageDialog {
        id: errorDialog
        objectName: "errorDialog"

        // Also after Help: a failed launch is never a success to a script.
        onClosed: Qt.exit(1)
    }

    NavigableMessageDialog {
        id: quitAppDialog
        objectName: "quitAppDialog"

        property string appName: ""

        standardButtons: Dialog.Yes | Dialog.No
        text: qsTr("Are you sure you want to quit %1? Any unsaved progress will be lost.").arg(appName)

        onAccepted: {
            var component = Qt.createComponent("QuitSegue.qml")
            var quitPage = component.createObject(stackView, {
                "appName": appName,
                "quitRunningAppFn": function() { launcher.quitRunningApp() }
            })
            stackView.push(quitPage)
        }

        // Declining (No or Escape) is the user's own choice.
        onRejected: Qt.quit()
    }
}
