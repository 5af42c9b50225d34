import QtQuick
import QtQuick.Controls

import ComputerManager 1.0

// "quit HOST": the launcher's progress beside a spinner. A successful quit
// ends the program from the launcher; a failure shows here and ends it
// with 1 when its dialog closes.
Item {
    id: cliQuitStreamSegue

    focus: true

    function onSearchingComputer() {
        stageLabel.text = qsTr("Establishing connection to PC...")
    }

    function onQuittingApp() {
        stageLabel.text = qsTr("Quitting app...")
    }

    function onFailure(message) {
        console.error(message)
        errorDialog.text = message
        errorDialog.open()
    }

    // The launcher runs, and is listened to, once.
    StackView.onActivated: {
        toolBar.visible = false
        if (!launcher.isExecuted()) {
            launcher.searchingComputer.connect(onSearchingComputer)
            launcher.quittingApp.connect(onQuittingApp)
            launcher.failed.connect(onFailure)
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

        // Also after Help: a failed quit is never a success to a script.
        onClosed: Qt.exit(1)
    }
}
