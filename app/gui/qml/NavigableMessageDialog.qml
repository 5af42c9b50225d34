import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A message with an icon (or a spinner) and the dialog's standard buttons,
// walked with the arrow keys. Texts are shown as plain text: they often carry
// a host's or an application's own name.
NavigableDialog {
    id: dialog

    property alias text: dialogLabel.dialogText
    property alias showSpinner: dialogSpinner.visible
    property alias imageSrc: dialogImage.source
    property string helpText: ""
    property string helpUrl: "https://quorvalen.net/docs/troubleshooting"
    property string helpTextSeparator: " "

    RowLayout {
        spacing: 10

        BusyIndicator {
            id: dialogSpinner
            objectName: "dialogSpinner"
            visible: false
            running: visible
        }

        Image {
            id: dialogImage
            objectName: "dialogImage"
            source: (dialog.standardButtons & Dialog.Yes) ? "qrc:/res/baseline-help_outline-24px.svg"
                                                           : "qrc:/res/baseline-error_outline-24px.svg"
            sourceSize.width: 50
            sourceSize.height: 50
            Layout.preferredWidth: 50
            Layout.preferredHeight: 50
            fillMode: Image.PreserveAspectFit
            visible: !dialogSpinner.visible
        }

        Label {
            id: dialogLabel
            objectName: "dialogLabel"

            property string dialogText: ""

            text: dialogText + ((dialog.helpText !== "" && (dialog.standardButtons & Dialog.Help))
                                ? dialog.helpTextSeparator + dialog.helpText : "")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            // The width cap makes long messages wrap instead of widening the dialog.
            Layout.maximumWidth: 400
            Layout.maximumHeight: 400
        }
    }

    // Help neither accepts nor rejects: only the dialog's closed handlers run.
    Connections {
        target: dialog.footer
        function onHelpRequested() {
            Qt.openUrlExternally(dialog.helpUrl)
            dialog.close()
        }
    }

    onOpened: {
        // Return (or the gamepad's confirm button) acts on the last button at once.
        if (dialog.footer.count > 0) {
            dialog.footer.itemAt(dialog.footer.count - 1).forceActiveFocus(Qt.TabFocusReason)
        }
    }
}
