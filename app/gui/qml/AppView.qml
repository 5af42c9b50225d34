import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

import AppModel 1.0
import ComputerManager 1.0
import SdlGamepadKeyNavigation 1.0

// The application grid of one host: a box-art tile per application, from
// which streams are started or resumed and the running application quit.
CenteredGridView {
    id: appGrid

    // The host's row when the page was made; the host itself is found by
    // its unique id, since rows move when hosts come and go.
    property int computerIndex: -1
    property string computerUuid: ""
    property bool showHiddenGames: false
    // A direct launch is tried at most once per page.
    property bool showGames: false
    property AppModel appModel: createModel()

    // The page is pushed as an object, which the stack never destroys: it
    // goes by itself once off the stack and once the page it made last (a
    // stream or quit page, living in this page's context) is gone.
    property bool removedFromStack: false
    property QtObject madePage: null

    focus: true
    activeFocusOnTab: true
    topMargin: 20
    bottomMargin: 5
    cellWidth: 230
    cellHeight: 297
    model: appModel

    ScrollBar.vertical: ScrollBar {}

    // Set once, before the view completes, as on the host grid.
    currentIndex: -1

    function createModel() {
        var model = Qt.createQmlObject("import AppModel 1.0; AppModel {}", parent ? parent : appGrid, "")
        model.initialize(ComputerManager, computerUuid, showHiddenGames)
        return model
    }

    function computerLost() {
        stackView.pop()
    }

    function pushPage(file, properties) {
        var component = Qt.createComponent(file)
        var page = component.createObject(stackView, properties)
        madePage = page
        stackView.push(page)
    }

    function pushStreamPage(appName, session, isResume) {
        if (!session) {
            console.warn("No session for", appName)
            return
        }
        pushPage("StreamSegue.qml", { "appName": appName, "session": session, "isResume": isResume })
    }

    function destroyWhenDone() {
        if (removedFromStack && madePage === null) {
            var model = appModel
            appGrid.model = null
            appModel = null
            if (model) {
                model.destroy()
            }
            appGrid.destroy()
        }
    }

    onMadePageChanged: destroyWhenDone()

    StackView.onActivated: {
        // A host lost while another page covered this one: back to the hosts.
        if (appModel.hostLost) {
            Qt.callLater(function() {
                if (stackView.currentItem === appGrid) {
                    stackView.pop()
                }
            })
            return
        }
        appModel.computerLost.connect(computerLost)

        if (currentIndex === -1 && SdlGamepadKeyNavigation.getConnectedGamepads() > 0) {
            currentIndex = 0
        }

        if (!showGames && !showHiddenGames) {
            var directLaunchIndex = appModel.getDirectLaunchAppIndex()
            if (directLaunchIndex >= 0) {
                // Through the current item: the view makes it even when its
                // tile lies outside the visible part of the grid.
                currentIndex = directLaunchIndex
                if (currentItem) {
                    currentItem.launchOrResumeSelectedApp(false)
                }
                showGames = true
            }
        }
    }

    StackView.onDeactivating: {
        if (appModel) {
            appModel.computerLost.disconnect(computerLost)
        }
    }

    StackView.onRemoved: {
        removedFromStack = true
        destroyWhenDone()
    }

    Row {
        id: noAppsView
        objectName: "noAppsView"

        parent: appGrid
        anchors.centerIn: parent
        spacing: 5
        visible: appGrid.count === 0

        Label {
            objectName: "noAppsLabel"
            width: Math.min(implicitWidth, appGrid.width - 20)
            font.pointSize: 20
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            text: qsTr("This computer doesn't seem to have any applications or some applications are hidden")
        }
    }

    delegate: NavigableItemDelegate {
        id: appItem
        objectName: "appItem"

        property NavigableMenu appContextMenu: null

        width: 220
        height: 287
        grid: appGrid
        opacity: model.hidden ? 0.4 : 1.0

        function openContextMenuAtTile() {
            if (appContextMenu) {
                appContextMenu.open()
            }
        }

        function launchOrResumeSelectedApp(quitExistingApp) {
            var runningId = appModel.getRunningAppId()
            if (runningId !== 0 && runningId !== model.appid) {
                if (quitExistingApp) {
                    quitAppDialog.appName = appModel.getRunningAppName()
                    quitAppDialog.segueToStream = true
                    quitAppDialog.nextAppName = model.name
                    quitAppDialog.nextAppIndex = index
                    quitAppDialog.nextAppId = model.appid
                    quitAppDialog.open()
                }
                return
            }
            pushStreamPage(model.name, appModel.createSessionForApp(index), runningId === model.appid)
        }

        function doQuitGame() {
            quitAppDialog.appName = appModel.getRunningAppName()
            quitAppDialog.segueToStream = false
            quitAppDialog.open()
        }

        Image {
            id: appIcon
            objectName: "appIcon"

            property bool isPlaceholder: false

            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            source: model.boxart

            // The size test reads the image's own size; the shown size is
            // set apart from it, so it never feeds back into the test.
            onSourceSizeChanged: {
                var w = sourceSize.width
                var h = sourceSize.height
                // App-collector art can have a placeholder's size.
                isPlaceholder = !model.appCollectorGame
                        && ((w === 130 && h === 180) || (w === 628 && h === 888) || (w === 200 && h === 266))
                width = 200
                height = 267
            }

            ToolTip.text: model.name
            ToolTip.delay: 1000
            ToolTip.timeout: 5000
            ToolTip.visible: (appItem.hovered || appItem.highlighted)
                             && (!appNameLoader.item || appNameLoader.item.truncated)
        }

        Loader {
            id: runningOverlayLoader
            objectName: "runningOverlayLoader"
            anchors.fill: appIcon
            asynchronous: true
            active: model.running

            sourceComponent: Item {
                objectName: "runningOverlay"

                RoundButton {
                    objectName: "resumeButton"
                    anchors.centerIn: parent
                    anchors.horizontalCenterOffset: appIcon.isPlaceholder ? -47 : 0
                    anchors.verticalCenterOffset: appIcon.isPlaceholder ? -75 : -60
                    implicitWidth: 85
                    implicitHeight: 85
                    focusPolicy: Qt.NoFocus
                    icon.source: "qrc:/res/play_arrow_FILL1_wght700_GRAD200_opsz48.svg"
                    icon.width: 75
                    icon.height: 75
                    Material.background: "#D0808080"
                    ToolTip.text: qsTr("Resume Game")
                    ToolTip.delay: 1000
                    ToolTip.timeout: 3000
                    ToolTip.visible: hovered
                    onClicked: appItem.launchOrResumeSelectedApp(true)
                }

                RoundButton {
                    objectName: "quitButton"
                    anchors.centerIn: parent
                    anchors.horizontalCenterOffset: appIcon.isPlaceholder ? 47 : 0
                    anchors.verticalCenterOffset: appIcon.isPlaceholder ? -75 : 60
                    implicitWidth: 85
                    implicitHeight: 85
                    focusPolicy: Qt.NoFocus
                    icon.source: "qrc:/res/stop_FILL1_wght700_GRAD200_opsz48.svg"
                    icon.width: 75
                    icon.height: 75
                    Material.background: "#D0808080"
                    ToolTip.text: qsTr("Quit Game")
                    ToolTip.delay: 1000
                    ToolTip.timeout: 3000
                    ToolTip.visible: hovered
                    onClicked: appItem.doQuitGame()
                }
            }
        }

        // Made with the tile, so every placeholder's name appears at once.
        Loader {
            id: appNameLoader
            objectName: "appNameLoader"
            active: appIcon.isPlaceholder
            width: appIcon.width
            height: model.running ? 175 : appIcon.height
            anchors.left: appIcon.left
            anchors.right: appIcon.right
            anchors.bottom: appIcon.bottom

            sourceComponent: Label {
                objectName: "appNameText"
                text: model.name
                // An application names itself: never rendered as markup.
                textFormat: Text.PlainText
                font.pointSize: 22
                leftPadding: 20
                rightPadding: 20
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
        }

        Component {
            id: contextMenuComponent

            NavigableMenu {
                objectName: "appContextMenu"

                NavigableMenuItem {
                    objectName: "launchMenuItem"
                    text: model.running ? qsTr("Resume Game") : qsTr("Launch Game")
                    onTriggered: appItem.launchOrResumeSelectedApp(true)
                }
                NavigableMenuItem {
                    objectName: "quitMenuItem"
                    text: qsTr("Quit Game")
                    visible: model.running
                    onTriggered: appItem.doQuitGame()
                }
                NavigableMenuItem {
                    id: directLaunchItem
                    objectName: "directLaunchMenuItem"
                    text: qsTr("Direct Launch")
                    checkable: true
                    checked: model.directLaunch
                    enabled: !model.hidden
                    ToolTip.text: qsTr("Launch this app immediately when the host is selected, bypassing the app selection grid.")
                    ToolTip.delay: 1000
                    ToolTip.timeout: 3000
                    ToolTip.visible: hovered
                    onTriggered: {
                        appModel.setAppDirectLaunch(index, !model.directLaunch)
                        // The click toggled the item itself: it follows the
                        // model again.
                        checked = Qt.binding(function() { return model.directLaunch })
                    }
                }
                NavigableMenuItem {
                    id: hideItem
                    objectName: "hideMenuItem"
                    text: qsTr("Hide Game")
                    checkable: true
                    checked: model.hidden
                    enabled: model.hidden || (!model.running && !model.directLaunch)
                    ToolTip.text: qsTr("Hide this game from the app grid. To access hidden games, right-click on the host and choose %1.").arg(qsTr("View All Apps"))
                    ToolTip.delay: 1000
                    ToolTip.timeout: 5000
                    ToolTip.visible: hovered
                    onTriggered: {
                        appModel.setAppHidden(index, !model.hidden)
                        checked = Qt.binding(function() { return model.hidden })
                    }
                }
            }
        }

        // The menu is made after the tile, never while the grid builds its tiles.
        Component.onCompleted: {
            var incubator = contextMenuComponent.incubateObject(appItem, { "initiator": appItem, "parent": appItem })
            if (incubator.status === Component.Ready) {
                appContextMenu = incubator.object
            } else {
                incubator.onStatusChanged = function(status) {
                    if (status === Component.Ready) {
                        appItem.appContextMenu = incubator.object
                    }
                }
            }
        }

        // A running application's art does nothing: its buttons resume or quit.
        onClicked: {
            if (!model.running) {
                launchOrResumeSelectedApp(true)
            }
        }

        // Besides the delegate's own click.
        Keys.onReturnPressed: {
            if (model.running) {
                openContextMenuAtTile()
            }
        }
        Keys.onEnterPressed: {
            if (model.running) {
                openContextMenuAtTile()
            }
        }

        onPressAndHold: {
            if (appContextMenu) {
                appContextMenu.popup()
            }
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            onClicked: parent.pressAndHold()
        }

        Keys.onMenuPressed: openContextMenuAtTile()
    }

    NavigableMessageDialog {
        id: quitAppDialog
        objectName: "quitAppDialog"

        property string appName: ""
        property bool segueToStream: false
        property string nextAppName: ""
        property int nextAppIndex: 0
        // The rows move when the list changes while the dialog is open: the
        // application to follow is found again by its id.
        property int nextAppId: 0

        text: qsTr("Are you sure you want to quit %1? Any unsaved progress will be lost.").arg(appName)
        standardButtons: Dialog.Yes | Dialog.No

        function quitApp() {
            var properties = {
                "appName": appName,
                "quitRunningAppFn": function() { appModel.quitRunningApp() }
            }
            if (segueToStream) {
                var row = appModel.getAppIndex(nextAppId)
                if (row < 0) {
                    console.warn("The application to stream after the quit is gone:", nextAppName)
                    return
                }
                properties.nextAppName = nextAppName
                // Made now, before the quit starts.
                properties.nextSession = appModel.createSessionForApp(row)
            }
            pushPage("QuitSegue.qml", properties)
        }

        onAccepted: quitApp()
    }
}
