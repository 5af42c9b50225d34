import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import ComputerModel 1.0
import ComputerManager 1.0
import StreamingPreferences 1.0
import SdlGamepadKeyNavigation 1.0

// The host grid: one tile per known host, the first page of the interface.
CenteredGridView {
    id: pcGrid

    property ComputerModel computerModel: createModel()

    objectName: qsTr("Computers")
    focus: true
    activeFocusOnTab: true
    topMargin: 20
    bottomMargin: 5
    cellWidth: 310
    cellHeight: 330
    model: computerModel

    ScrollBar.vertical: ScrollBar {}

    // No tile is selected until the user acts; set once, so a selection
    // survives a return from another page. Set before the view completes:
    // a view that picks its first tile itself also gives that tile the
    // keyboard focus, which clearing the index afterwards leaves behind.
    currentIndex: -1

    StackView.onActivated: {
        ComputerManager.computerAddCompleted.connect(addComplete)
        if (currentIndex === -1 && SdlGamepadKeyNavigation.getConnectedGamepads() > 0) {
            currentIndex = 0
        }
    }

    // Add results that arrive while another page is shown are not reported.
    StackView.onDeactivating: ComputerManager.computerAddCompleted.disconnect(addComplete)

    function createModel() {
        var model = Qt.createQmlObject("import ComputerModel 1.0; ComputerModel {}",
                                       parent ? parent : pcGrid, "")
        model.initialize(ComputerManager)
        model.pairingCompleted.connect(pairingComplete)
        model.connectionTestCompleted.connect(testConnectionDialog.connectionTestComplete)
        return model
    }

    // The page finds its host by unique id: by the time it binds, the row
    // may hold another host.
    function pushAppView(row, name, uuid, showHiddenGames) {
        var properties = { "computerIndex": row, "computerUuid": uuid, "objectName": name }
        if (showHiddenGames) {
            properties.showHiddenGames = true
        }
        var component = Qt.createComponent("AppView.qml")
        var appView = component.createObject(stackView, properties)
        stackView.push(appView)
    }

    // The dialogs keep the host's unique id with its row: the rows may hold
    // other hosts by the time they are answered (discovery adds hosts at any
    // time), and the model then does nothing.
    function openDeleteDialog(row, name, uuid) {
        deletePcDialog.pcIndex = row
        deletePcDialog.pcId = uuid
        deletePcDialog.pcName = name
        deletePcDialog.open()
    }

    function openRenameDialog(row, name, uuid) {
        renamePcDialog.pcIndex = row
        renamePcDialog.pcId = uuid
        renamePcDialog.originalName = name
        renamePcDialog.open()
    }

    function pairingComplete(error) {
        pairDialog.close()
        if (error !== undefined) {
            errorDialog.text = error
            errorDialog.helpText = ""
            errorDialog.open()
        }
    }

    function addComplete(success, detectedPortBlocking) {
        if (success) {
            return
        }
        errorDialog.text = qsTr("Unable to connect to the specified PC.")
        if (detectedPortBlocking) {
            errorDialog.text += "\n\n" + qsTr("This PC's Internet connection is blocking Quorvalen. Streaming over the Internet may not work while connected to this network.")
            errorDialog.helpText = ""
        } else {
            errorDialog.helpText = qsTr("Click the Help button for possible solutions.")
        }
        errorDialog.open()
    }

    Row {
        id: emptyState
        objectName: "emptyState"

        parent: pcGrid
        anchors.centerIn: parent
        spacing: 5
        visible: pcGrid.count === 0

        BusyIndicator {
            id: searchSpinner
            objectName: "searchSpinner"
            visible: StreamingPreferences.enableMdns
            running: visible
        }

        Label {
            id: searchLabel
            objectName: "searchLabel"
            height: searchSpinner.height
            width: Math.min(implicitWidth, pcGrid.width - searchSpinner.width - 20)
            font.pointSize: 20
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            text: StreamingPreferences.enableMdns
                  ? qsTr("Searching for compatible hosts on your local network...")
                  : qsTr("Automatic PC discovery is disabled. Add your PC manually.")
        }
    }

    delegate: NavigableItemDelegate {
        id: pcItem
        objectName: "pcItem"

        property NavigableMenu pcContextMenu: null

        width: 300
        height: 320
        grid: pcGrid

        function openContextMenuAtTile() {
            if (pcContextMenu) {
                pcContextMenu.open()
            }
        }

        Image {
            id: pcIcon
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/res/desktop_windows-48px.svg"
            sourceSize.width: 200
            sourceSize.height: 200
        }

        Image {
            id: stateIcon
            objectName: "stateIcon"
            anchors.horizontalCenter: pcIcon.horizontalCenter
            anchors.verticalCenter: pcIcon.verticalCenter
            anchors.verticalCenterOffset: !model.online ? -18 : -16
            visible: !model.statusUnknown && (!model.online || !model.paired)
            source: !model.online ? "qrc:/res/warning_FILL1_wght300_GRAD200_opsz24.svg"
                                  : "qrc:/res/baseline-lock-24px.svg"
            sourceSize.width: !model.online ? 75 : 70
            sourceSize.height: !model.online ? 75 : 70
        }

        BusyIndicator {
            id: statusUnknownSpinner
            objectName: "statusUnknownSpinner"
            anchors.horizontalCenter: pcIcon.horizontalCenter
            anchors.verticalCenter: pcIcon.verticalCenter
            anchors.verticalCenterOffset: -15
            width: 75
            height: 75
            visible: model.statusUnknown
            running: visible
        }

        Label {
            id: pcNameText
            objectName: "pcNameText"
            text: model.name
            // A host names itself: never rendered as markup.
            textFormat: Text.PlainText
            width: parent.width
            anchors.top: pcIcon.bottom
            anchors.bottom: parent.bottom
            font.pointSize: 36
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }

        Component {
            id: contextMenuComponent

            NavigableMenu {
                objectName: "pcContextMenu"

                NavigableMenuItem {
                    text: qsTr("PC Status: %1").arg(model.online ? qsTr("Online") : qsTr("Offline"))
                    font.bold: true
                    enabled: false
                }
                NavigableMenuItem {
                    text: qsTr("View All Apps")
                    visible: model.online && model.paired
                    onTriggered: pushAppView(index, model.name, model.uuid, true)
                }
                NavigableMenuItem {
                    text: qsTr("Wake PC")
                    visible: !model.online && model.wakeable
                    onTriggered: computerModel.wakeComputer(index)
                }
                NavigableMenuItem {
                    text: qsTr("Test Network")
                    onTriggered: {
                        computerModel.testConnectionForComputer(index)
                        testConnectionDialog.open()
                    }
                }
                NavigableMenuItem {
                    text: qsTr("Rename PC")
                    onTriggered: openRenameDialog(index, model.name, model.uuid)
                }
                NavigableMenuItem {
                    text: qsTr("Delete PC")
                    onTriggered: openDeleteDialog(index, model.name, model.uuid)
                }
                NavigableMenuItem {
                    text: qsTr("View Details")
                    onTriggered: {
                        showPcDetailsDialog.pcDetails = model.details
                        showPcDetailsDialog.open()
                    }
                }
            }
        }

        // The menu is made after the tile, never while the grid builds its tiles.
        Component.onCompleted: {
            var incubator = contextMenuComponent.incubateObject(pcItem, { "initiator": pcItem, "parent": pcItem })
            if (incubator.status === Component.Ready) {
                pcContextMenu = incubator.object
            } else {
                incubator.onStatusChanged = function(status) {
                    if (status === Component.Ready) {
                        pcItem.pcContextMenu = incubator.object
                    }
                }
            }
        }

        onClicked: {
            if (model.online) {
                if (!model.serverSupported) {
                    errorDialog.text = qsTr("The version of GeForce Experience on %1 is not supported by this build of Quorvalen. You must update Quorvalen to stream from %1.").arg(model.name)
                    errorDialog.helpText = ""
                    errorDialog.open()
                } else if (model.paired) {
                    pushAppView(index, model.name, model.uuid, false)
                } else {
                    var pin = computerModel.generatePinString()
                    computerModel.pairComputer(index, pin)
                    pairDialog.pin = pin
                    pairDialog.open()
                }
            } else if (model.identityChanged) {
                errorDialog.text = qsTr("%1 presented a different certificate than the one it was paired with: its identity has changed. If its host software was reinstalled or reset, delete this PC and pair it again.").arg(model.name)
                errorDialog.helpText = ""
                errorDialog.open()
            } else {
                openContextMenuAtTile()
            }
        }

        onPressAndHold: {
            if (pcContextMenu) {
                pcContextMenu.popup()
            }
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            onClicked: parent.pressAndHold()
        }

        Keys.onMenuPressed: openContextMenuAtTile()
        Keys.onDeletePressed: openDeleteDialog(index, model.name, model.uuid)
    }

    ErrorMessageDialog {
        id: errorDialog
        objectName: "errorDialog"
        helpUrl: "https://quorvalen.net/docs/setup-guide"
    }

    NavigableMessageDialog {
        id: pairDialog
        objectName: "pairDialog"

        // Always replaced before the dialog opens.
        property string pin: "0000"

        closePolicy: Popup.CloseOnEscape
        standardButtons: Dialog.Cancel
        text: qsTr("Please enter %1 on your host PC. This dialog will close when pairing is completed.").arg(pin)
              + "\n\n" + qsTr("If your host PC is running Sunshine, navigate to the Sunshine web UI to enter the PIN.")
    }

    NavigableMessageDialog {
        id: deletePcDialog
        objectName: "deletePcDialog"

        property int pcIndex: -1
        property string pcName: ""
        property string pcId: ""

        standardButtons: Dialog.Yes | Dialog.No
        text: qsTr("Are you sure you want to remove '%1'?").arg(pcName)

        onAccepted: computerModel.deleteComputer(pcIndex, pcId)
    }

    NavigableMessageDialog {
        id: testConnectionDialog
        objectName: "testConnectionDialog"

        closePolicy: Popup.CloseOnEscape
        standardButtons: Dialog.Ok

        onAboutToShow: {
            text = qsTr("Quorvalen is testing your network connection to determine if any required ports are blocked.")
                   + "\n\n" + qsTr("This may take a few seconds…")
            showSpinner = true
        }

        function connectionTestComplete(result, blockedPorts) {
            if (result === -1) {
                text = qsTr("The network test could not be performed because none of Quorvalen's connection testing servers were reachable from this PC. Check your Internet connection or try again later.")
                imageSrc = "qrc:/res/baseline-warning-24px.svg"
            } else if (result === 0) {
                text = qsTr("This network does not appear to be blocking Quorvalen. If you still have trouble connecting, check your PC's firewall settings.")
                       + "\n\n" + qsTr("If you are trying to stream over the Internet, install the Quorvalen Relaymate on your gaming PC and run the included Linkprober to check your gaming PC's Internet connection.")
                imageSrc = "qrc:/res/baseline-check_circle_outline-24px.svg"
            } else {
                text = qsTr("Your PC's current network connection seems to be blocking Quorvalen. Streaming over the Internet may not work while connected to this network.")
                       + "\n\n" + qsTr("The following network ports were blocked:") + "\n" + blockedPorts
                imageSrc = "qrc:/res/baseline-error_outline-24px.svg"
            }
            showSpinner = false
        }
    }

    NavigableDialog {
        id: renamePcDialog
        objectName: "renamePcDialog"

        property string label: qsTr("Enter the new name for this PC:")
        property string originalName: ""
        property int pcIndex: -1
        property string pcId: ""

        standardButtons: Dialog.Ok | Dialog.Cancel

        onOpened: renameText.forceActiveFocus()
        onClosed: renameText.clear()
        onAccepted: {
            // Passed as typed: a name may have blanks of its own.
            if (renameText.text !== "") {
                computerModel.renameComputer(pcIndex, renameText.text, pcId)
            }
        }

        ColumnLayout {
            anchors.fill: parent

            Label {
                text: renamePcDialog.label
                font.bold: true
            }

            TextField {
                id: renameText
                objectName: "renameText"
                Layout.fillWidth: true
                focus: true

                Keys.onReturnPressed: renamePcDialog.accept()
                Keys.onEnterPressed: renamePcDialog.accept()

                // The field's own placeholder would render the host's name as
                // markup: the name is shown here as plain text instead.
                Label {
                    id: renamePlaceholder
                    objectName: "renamePlaceholder"
                    x: renameText.leftPadding
                    y: renameText.topPadding
                    width: renameText.width - renameText.leftPadding - renameText.rightPadding
                    height: renameText.height - renameText.topPadding - renameText.bottomPadding
                    text: renamePcDialog.originalName
                    textFormat: Text.PlainText
                    font: renameText.font
                    color: renameText.placeholderTextColor
                    verticalAlignment: renameText.verticalAlignment
                    elide: Text.ElideRight
                    visible: renameText.length === 0
                }
            }
        }
    }

    NavigableMessageDialog {
        id: showPcDetailsDialog
        objectName: "showPcDetailsDialog"

        property string pcDetails: ""

        text: pcDetails
        imageSrc: "qrc:/res/baseline-help_outline-24px.svg"
        standardButtons: Dialog.Ok
    }
}
