import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window

import ComputerManager 1.0
import AutoUpdateChecker 1.0
import StreamingPreferences 1.0
import SystemProperties 1.0
import SdlGamepadKeyNavigation 1.0

ApplicationWindow {
    id: window

    // True while this window holds its one polling reference on the host manager.
    property bool pollingActive: false
    // The next Back returns to the first page.
    property bool clearOnBack: false

    readonly property string discordInviteUrl: "https://quorvalen.net/community/discord"
    readonly property string setupGuideUrl: "https://quorvalen.net/docs/setup-guide"
    readonly property string hwDecodingHelpUrl: "https://quorvalen.net/docs/fixing-hardware-decoding"
    readonly property string gamepadMappingHelpUrl: "https://quorvalen.net/docs/gamepad-mapping"

    width: 1280
    height: 600

    function goBack() {
        if (clearOnBack) {
            stackView.pop(null)
            clearOnBack = false
        } else {
            stackView.pop()
        }
    }

    // At most one page of a type on the stack: an existing one is returned to.
    function navigateTo(url, objectType) {
        var existing = stackView.find(function(item) {
            return item instanceof objectType
        })
        if (existing !== null) {
            stackView.pop(existing)
        } else {
            stackView.push(url)
        }
    }

    // Not over a page running an operation (it hid the toolbar, and its end
    // pops the top page, which would then be the settings), nor while a
    // command-line verb runs (leaving the settings would store the verb's
    // options for this run only). A normal run has no `launcher` at all.
    function canOpenSettings() {
        return toolBar.visible && (typeof launcher === "undefined" || !launcher)
    }

    function openSettings() {
        if (canOpenSettings()) {
            navigateTo("qrc:/gui/SettingsView.qml", SettingsView)
        }
    }

    function doEarlyInit() {
        // The older theme's darker background keeps placeholder box art
        // distinct from the application grid's background.
        if (SystemProperties.usesMaterial3Theme) {
            Material.background = "#303030"
        }
        SdlGamepadKeyNavigation.enable()
    }

    function hasHardwareAccelerationChanged() {
        if (!SystemProperties.hasHardwareAcceleration
                && StreamingPreferences.videoDecoderSelection !== StreamingPreferences.VDS_FORCE_SOFTWARE) {
            noHwDecoderDialog.open()
        }
    }

    function hasUnmappedGamepadsChanged() {
        if (SystemProperties.unmappedGamepads) {
            unmappedGamepadDialog.unmappedGamepads = SystemProperties.unmappedGamepads
            unmappedGamepadDialog.open()
        }
    }

    function startPolling() {
        inactivityTimer.stop()
        if (!pollingActive) {
            ComputerManager.startPolling()
            pollingActive = true
        }
    }

    function stopPolling() {
        if (pollingActive) {
            ComputerManager.stopPollingAsync()
            pollingActive = false
        }
    }

    onVisibleChanged: {
        if (!visible) {
            inactivityTimer.stop()
            stopPolling()
        } else if (active) {
            startPolling()
        }
        SdlGamepadKeyNavigation.notifyWindowFocus(visible && active)
    }

    onActiveChanged: {
        // X delivers activation asynchronously: one arriving after the window
        // was hidden (a stream started) must not restart polling.
        if (active && visible) {
            startPolling()
        } else {
            // Hosts keep coming online while the user works elsewhere for a while.
            inactivityTimer.restart()
        }
        SdlGamepadKeyNavigation.notifyWindowFocus(visible && active)
    }

    Component.onCompleted: {
        if (SystemProperties.hasDesktopEnvironment) {
            if (StreamingPreferences.uiDisplayMode === StreamingPreferences.UI_MAXIMIZED) {
                window.showMaximized()
            } else if (StreamingPreferences.uiDisplayMode === StreamingPreferences.UI_FULLSCREEN) {
                window.showFullScreen()
            } else {
                window.show()
            }
        } else {
            window.showFullScreen()
        }

        if (runConfigChecks) {
            // Connected before the probe starts, so no result is missed.
            SystemProperties.hasHardwareAccelerationChanged.connect(hasHardwareAccelerationChanged)
            SystemProperties.unmappedGamepadsChanged.connect(hasUnmappedGamepadsChanged)
            SystemProperties.startAsyncLoad()
        }
    }

    Timer {
        id: inactivityTimer
        objectName: "inactivityTimer"
        interval: 5 * 60000
        onTriggered: {
            if (!window.active) {
                window.stopPolling()
            }
        }
    }

    StackView {
        id: stackView
        objectName: "stackView"

        anchors.fill: parent
        focus: true

        Component.onCompleted: {
            doEarlyInit()
            push(initialView)
        }

        // Keyboard and gamepad focus follow the page shown, also after a Back;
        // but a dialog open over the pages keeps it (it hands the focus to
        // the page shown when it closes).
        onCurrentItemChanged: {
            if (currentItem && !popupOpen()) {
                currentItem.forceActiveFocus()
            }
        }

        function popupOpen() {
            var children = Overlay.overlay ? Overlay.overlay.children : []
            for (var i = 0; i < children.length; i++) {
                if (children[i].visible) {
                    return true
                }
            }
            return false
        }

        function backOrQuit() {
            if (depth > 1) {
                goBack()
            } else {
                quitConfirmationDialog.open()
            }
        }

        Keys.onEscapePressed: backOrQuit()
        Keys.onBackPressed: backOrQuit()
        Keys.onMenuPressed: openSettings()
        // Sent by the gamepad when a focused control has taken Menu.
        Keys.onHangupPressed: openSettings()
    }

    // The title of a page may be a host's or an application's own name.
    header: ToolBar {
        id: toolBar
        objectName: "toolBar"

        height: 60
        anchors.topMargin: 5
        anchors.bottomMargin: 5

        // The toolbar is no child of the page stack: keys its buttons do not
        // take (Escape, Back, Menu, Hangup) would otherwise end here unheard.
        Keys.forwardTo: [stackView]

        component ToolBarButton: NavigableToolButton {
            ToolTip.delay: 1000
            ToolTip.timeout: 3000
            ToolTip.visible: hovered

            Keys.onDownPressed: {
                if (stackView.currentItem) {
                    stackView.currentItem.forceActiveFocus(Qt.TabFocusReason)
                }
            }
        }

        function shortcutSuffix(shortcut) {
            return shortcut.nativeText ? " (" + shortcut.nativeText + ")" : ""
        }

        // Measures the shared tooltip's text as the tooltip lays it out, so
        // short tooltips keep their width and long ones wrap at 400.
        Text {
            id: tooltipTextLayoutHelper
            visible: false
            font: toolBar.ToolTip.toolTip.font
            text: toolBar.ToolTip.toolTip.text
            textFormat: Text.PlainText
        }

        Component.onCompleted: {
            var sharedToolTip = toolBar.ToolTip.toolTip
            sharedToolTip.contentWidth = Qt.binding(function() {
                return Math.min(tooltipTextLayoutHelper.implicitWidth, 400)
            })
            // The update announcement's version comes from the network.
            if (sharedToolTip.contentItem && sharedToolTip.contentItem.textFormat !== undefined) {
                sharedToolTip.contentItem.textFormat = Text.PlainText
            }
        }

        Label {
            id: titleLabel
            objectName: "titleLabel"

            // Centred on the toolbar, but no wider than the row's title slot
            // leaves on either side: a long host name never runs under the
            // buttons.
            readonly property real sideMargin: Math.max(toolBarRow.x + titleRowLabel.x,
                                                        parent.width - (toolBarRow.x + titleRowLabel.x + titleRowLabel.width))

            visible: toolBar.width > 700
            anchors.fill: parent
            anchors.leftMargin: sideMargin
            anchors.rightMargin: sideMargin
            text: stackView.currentItem ? stackView.currentItem.objectName : ""
            textFormat: Text.PlainText
            font.pointSize: 20
            elide: Label.ElideRight
            horizontalAlignment: Qt.AlignHCenter
            verticalAlignment: Qt.AlignVCenter
        }

        RowLayout {
            id: toolBarRow
            spacing: 10
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10

            ToolBarButton {
                id: backButton
                objectName: "backButton"
                iconSource: "qrc:/res/arrow_left.svg"
                visible: stackView.depth > 1
                onClicked: goBack()
            }

            Label {
                id: titleRowLabel
                objectName: "titleRowLabel"
                Layout.fillWidth: true
                text: titleLabel.visible ? "" : titleLabel.text
                textFormat: Text.PlainText
                font.pointSize: titleLabel.font.pointSize
                elide: Label.ElideRight
                horizontalAlignment: Qt.AlignHCenter
                verticalAlignment: Qt.AlignVCenter
            }

            Label {
                id: versionLabel
                objectName: "versionLabel"
                visible: stackView.currentItem instanceof SettingsView
                text: qsTr("Version %1").arg(SystemProperties.versionString)
                font.pointSize: 12
                horizontalAlignment: Qt.AlignRight
                verticalAlignment: Qt.AlignVCenter
            }

            ToolBarButton {
                id: discordButton
                objectName: "discordButton"
                iconSource: "qrc:/res/discord.svg"
                visible: SystemProperties.hasBrowser && stackView.currentItem instanceof SettingsView
                ToolTip.text: qsTr("Join our community on Discord")
                onClicked: Qt.openUrlExternally(discordInviteUrl)
            }

            ToolBarButton {
                id: addPcButton
                objectName: "addPcButton"
                iconSource: "qrc:/res/ic_add_to_queue_white_48px.svg"
                visible: stackView.currentItem instanceof PcView
                ToolTip.text: qsTr("Add PC manually") + toolBar.shortcutSuffix(newPcShortcut)
                onClicked: addPcDialog.open()

                Shortcut {
                    id: newPcShortcut
                    sequence: StandardKey.New
                    onActivated: addPcButton.clicked()
                }
            }

            ToolBarButton {
                id: updateButton
                objectName: "updateButton"

                property string browserUrl: ""

                iconSource: "qrc:/res/update.svg"
                visible: false
                // Pops up by itself when the button first shows.
                ToolTip.visible: hovered || visible

                function updateAvailable(version, url) {
                    updateButton.ToolTip.text = qsTr("Update available for Quorvalen: Version %1").arg(version)
                    browserUrl = url
                    visible = true
                }

                onClicked: {
                    if (SystemProperties.hasBrowser) {
                        Qt.openUrlExternally(browserUrl)
                    }
                }

                Component.onCompleted: {
                    AutoUpdateChecker.onUpdateAvailable.connect(updateAvailable)
                    AutoUpdateChecker.start()
                }
            }

            ToolBarButton {
                id: helpButton
                objectName: "helpButton"
                iconSource: "qrc:/res/question_mark.svg"
                visible: SystemProperties.hasBrowser
                ToolTip.text: qsTr("Help") + toolBar.shortcutSuffix(helpShortcut)
                onClicked: Qt.openUrlExternally(setupGuideUrl)

                Shortcut {
                    id: helpShortcut
                    sequence: StandardKey.HelpContents
                    onActivated: helpButton.clicked()
                }
            }

            ToolBarButton {
                id: settingsButton
                objectName: "settingsButton"
                iconSource: "qrc:/res/settings.svg"
                ToolTip.text: qsTr("Settings") + toolBar.shortcutSuffix(settingsShortcut)
                onClicked: openSettings()

                Shortcut {
                    id: settingsShortcut
                    objectName: "settingsShortcut"
                    sequence: StandardKey.Preferences
                    onActivated: openSettings()
                }
            }
        }
    }

    ErrorMessageDialog {
        id: noHwDecoderDialog
        objectName: "noHwDecoderDialog"
        text: qsTr("No functioning hardware accelerated video decoder was detected by Quorvalen. Your streaming performance may be severely degraded in this configuration.")
        helpText: qsTr("Click the Help button for more information on solving this problem.")
        helpUrl: hwDecodingHelpUrl
    }

    ErrorMessageDialog {
        id: unmappedGamepadDialog
        objectName: "unmappedGamepadDialog"

        property string unmappedGamepads: ""

        text: qsTr("Quorvalen detected gamepads without a mapping:") + "\n" + unmappedGamepads
        helpTextSeparator: "\n\n"
        helpText: qsTr("Click the Help button for information on how to map your gamepads.")
        helpUrl: gamepadMappingHelpUrl
    }

    NavigableMessageDialog {
        id: quitConfirmationDialog
        objectName: "quitConfirmationDialog"
        standardButtons: Dialog.Yes | Dialog.No
        text: qsTr("Are you sure you want to quit?")
        onAccepted: Qt.quit()
    }

    // Held here, not by the stream page: it must outlive that page.
    ErrorMessageDialog {
        id: streamSegueErrorDialog
        objectName: "streamSegueErrorDialog"

        property bool quitAfter: false

        onClosed: {
            // Only an error opens it: a script must not take it for success.
            if (quitAfter) {
                Qt.exit(1)
            }
            // The stream page expects an empty dialog for every stream.
            text = ""
        }
    }

    NavigableDialog {
        id: addPcDialog
        objectName: "addPcDialog"

        property string label: qsTr("Enter the IP address of your host PC:")

        standardButtons: Dialog.Ok | Dialog.Cancel

        onOpened: editText.forceActiveFocus()
        onClosed: editText.clear()
        onAccepted: {
            if (editText.text) {
                ComputerManager.addNewHostManually(editText.text.trim())
            }
        }

        ColumnLayout {
            anchors.fill: parent

            Label {
                text: addPcDialog.label
                font.bold: true
            }

            TextField {
                id: editText
                objectName: "editText"
                Layout.fillWidth: true
                focus: true

                Keys.onReturnPressed: addPcDialog.accept()
                Keys.onEnterPressed: addPcDialog.accept()
            }
        }
    }
}
