import QtQuick
import QtQuick.Controls

import ComputerManager 1.0

// "pair HOST": the launcher's progress beside a spinner, then a dialog, then
// the program's end: 1 after a failure, 0 after success or the user's Escape.
Item {
    id: cliPair

    focus: true

    function onSearchingComputer() {
        stageLabel.text = qsTr("Establishing connection to PC...")
    }

    function onPairing(pcName, pin) {
        stageLabel.text = qsTr("Pairing... Please enter '%1' on %2.").arg(pin).arg(pcName)
    }

    function onFailed(message) {
        // The dialog stands alone.
        stageIndicator.visible = false
        console.error(message)
        errorDialog.text = message
        errorDialog.open()
    }

    function onSuccess() {
        stageIndicator.visible = false
        console.info(pairCompleteDialog.text)
        pairCompleteDialog.open()
    }

    // The page becomes current again after a page above it goes: the
    // launcher runs, and is listened to, once.
    StackView.onActivated: {
        toolBar.visible = false
        if (!launcher.isExecuted()) {
            launcher.searchingComputer.connect(onSearchingComputer)
            launcher.pairing.connect(onPairing)
            launcher.failed.connect(onFailed)
            launcher.success.connect(onSuccess)
            launcher.execute(ComputerManager)
        }
    }

    // Leaving while the host waits for the PIN is the user's own choice.
    Keys.onEscapePressed: Qt.quit()
    Keys.onBackPressed: Qt.quit()
    Keys.onCancelPressed: Qt.quit()

    Row {
        id: stageIndicator
        objectName: "stageIndicator"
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

        // Also after Help: a failed pairing is never a success to a script.
        onClosed: Qt.exit(1)
    }

    NavigableMessageDialog {
        id: pairCompleteDialog
        objectName: "pairCompleteDialog"
        closePolicy: Popup.CloseOnEscape
        standardButtons: Dialog.Ok
        text: qsTr("Pairing completed successfully")

        onClosed: Qt.quit()
    }
}
