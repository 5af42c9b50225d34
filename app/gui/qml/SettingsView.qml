import QtQuick
import QtQuick.Controls

import ComputerManager 1.0
import SdlGamepadKeyNavigation 1.0
import StreamingPreferences 1.0
import SystemProperties 1.0

// Every streaming and interface preference. Controls write the in-memory
// preferences at once (a stream reads them there); the store is written when
// the page is left or destroyed.
Flickable {
    id: settingsPage
    objectName: qsTr("Settings")

    // After the interface language changed; script-built texts rebuild.
    signal languageChanged()

    // The stream's bitrate for the chosen format, as the session computes it.
    readonly property int defaultBitrate: StreamingPreferences.getDefaultBitrate(StreamingPreferences.width,
                                                                                 StreamingPreferences.height,
                                                                                 StreamingPreferences.fps,
                                                                                 StreamingPreferences.enableYUV444)

    focus: true
    boundsBehavior: Flickable.OvershootBounds
    contentWidth: Math.max(settingsColumn1.width, settingsColumn2.width)
    contentHeight: Math.max(settingsColumn1.height, settingsColumn2.height)

    ScrollBar.vertical: ScrollBar {
        anchors.left: parent.right
        anchors.leftMargin: -10
    }

    NumberAnimation {
        id: autoScrollAnimation
        objectName: "autoScrollAnimation"
        target: settingsPage
        property: "contentY"
        duration: 100
    }

    function isChildOfFlickable(item) {
        while (item) {
            if (item.parent === contentItem) {
                return true
            }
            item = item.parent
        }
        return false
    }

    // Keeps the focused control in view with some room around it, so Tab
    // and the gamepad can walk the whole page.
    function scrollToFocusedItem() {
        var item = Window.activeFocusItem
        if (!item || !isChildOfFlickable(item)) {
            return
        }
        // A scroll still running belongs to the control focused before: a
        // running animation ignores start(), and would carry the page to
        // where the newly focused control may be out of view (quick Tabs).
        autoScrollAnimation.stop()
        var pos = item.mapToItem(contentItem, 0, 0)
        var margin = height > 100 ? 50 : 0
        if (pos.y - margin < contentY) {
            autoScrollAnimation.from = contentY
            autoScrollAnimation.to = Math.max(pos.y - margin, 0)
            autoScrollAnimation.start()
        } else if (pos.y + item.height + margin > contentY + height) {
            autoScrollAnimation.from = contentY
            autoScrollAnimation.to = Math.min(pos.y + item.height + margin - height, contentHeight - height)
            autoScrollAnimation.start()
        }
    }

    Connections {
        target: settingsPage.Window.window
        function onActiveFocusItemChanged() {
            settingsPage.scrollToFocusedItem()
        }
    }

    // Tab from the page itself leads into its controls, not to the toolbar
    // the focus chain would reach first.
    Keys.onTabPressed: (event) => {
        if (Window.activeFocusItem === settingsPage) {
            resolutionComboBox.forceActiveFocus(Qt.TabFocusReason)
        } else {
            event.accepted = false
        }
    }

    StackView.onActivated: {
        // Vertical gamepad moves become Tab and Shift+Tab here.
        SdlGamepadKeyNavigation.setUiNavMode(true)
        if (SdlGamepadKeyNavigation.getConnectedGamepads() > 0) {
            resolutionComboBox.forceActiveFocus(Qt.TabFocusReason)
        }
    }

    StackView.onDeactivated: {
        SdlGamepadKeyNavigation.setUiNavMode(false)
        // A stream started next and the next program start see the changes.
        StreamingPreferences.save()
    }

    // Also when the program ends with the page shown: no deactivation comes.
    Component.onDestruction: StreamingPreferences.save()

    // Selects the entry holding `value` (else the first) and runs the list's
    // activation, which writes the entry's value back: a stored value the
    // list does not offer is replaced by the first entry's.
    function selectEntry(list, value) {
        list.currentIndex = 0
        for (var i = 0; i < list.model.count; i++) {
            if (list.model.get(i).val === value) {
                list.currentIndex = i
                break
            }
        }
        list.activated(list.currentIndex)
    }

    // Every bitrate the page writes stays within the slider's range, and the
    // slider is assigned too: once code has set it, it no longer follows the
    // preference by itself.
    function setBitrate(kbps) {
        var upper = StreamingPreferences.unlockBitrate ? 500000 : 150000
        kbps = Math.min(Math.max(kbps, 500), upper)
        StreamingPreferences.bitrateKbps = kbps
        slider.value = kbps
    }

    // The decimal text of a custom value, or -1 unless it is plain ASCII
    // digits within range; an empty field stands for its placeholder.
    function customValue(field, lowest, highest) {
        var text = field.text !== "" ? field.text : field.placeholderText
        if (!/^[0-9]+$/.test(text)) {
            return -1
        }
        var value = parseInt(text, 10)
        return value >= lowest && value <= highest ? value : -1
    }

    component SettingTitle: Label {
        width: parent.width
        font.pointSize: 12
        wrapMode: Text.Wrap
    }

    component SettingDescription: Label {
        width: parent.width
        font.pointSize: 9
        wrapMode: Text.Wrap
    }

    component SettingsGroup: GroupBox {
        id: group
        default property alias content: groupColumn.data
        property string name

        width: parent.width - (parent.leftPadding + parent.rightPadding)
        padding: 12
        font.pointSize: 12
        title: "<font color=\"skyblue\">" + name + "</font>"

        Column {
            id: groupColumn
            anchors.fill: parent
            spacing: 5
        }
    }

    // A check box tied to its preference: `preferenceChecked` is the
    // expression over the preference, the instance's onCheckedChanged writes
    // it. A click would end the binding, so it is put back after each one.
    component PreferenceCheckBox: CheckBox {
        id: box
        property bool preferenceChecked: false
        property string toolTipText: ""
        property int toolTipTimeout: 5000

        checked: preferenceChecked
        font.pointSize: 12
        onToggled: checked = Qt.binding(function() { return box.preferenceChecked })

        ToolTip.delay: 1000
        ToolTip.timeout: toolTipTimeout
        ToolTip.visible: hovered && toolTipText !== ""
        ToolTip.text: toolTipText
    }

    component PreferenceComboBox: AutoResizingComboBox {
        textRole: "text"
    }

    Column {
        id: settingsColumn1
        width: settingsPage.width / 2
        padding: 10
        spacing: 15

        SettingsGroup {
            id: basicSettingsGroupBox
            name: qsTr("Basic Settings")

            SettingTitle {
                text: qsTr("Resolution and FPS")
            }

            SettingDescription {
                text: qsTr("Setting values too high for your PC or network connection may cause lag, stuttering, or errors.")
            }

            Row {
                id: formatRow
                width: parent.width
                spacing: 5

                AutoResizingComboBox {
                    id: resolutionComboBox
                    objectName: "resolutionComboBox"

                    // The index to return to when a custom entry is cancelled.
                    property int lastIndexValue: 0

                    maximumWidth: formatRow.width / 2
                    textRole: "text"
                    model: ListModel {
                        id: resolutionListModel
                        ListElement {
                            text: qsTr("720p")
                            video_width: "1280"
                            video_height: "720"
                            is_custom: false
                        }
                        ListElement {
                            text: qsTr("1080p")
                            video_width: "1920"
                            video_height: "1080"
                            is_custom: false
                        }
                        ListElement {
                            text: qsTr("1440p")
                            video_width: "2560"
                            video_height: "1440"
                            is_custom: false
                        }
                        ListElement {
                            text: qsTr("4K")
                            video_width: "3840"
                            video_height: "2160"
                            is_custom: false
                        }
                    }

                    function pixels(entry) {
                        return parseInt(entry.video_width, 10) * parseInt(entry.video_height, 10)
                    }

                    function addDetectedResolution(friendlyNamePrefix, rect) {
                        var indexToAdd = 0
                        for (var j = 0; j < resolutionListModel.count; j++) {
                            var entry = resolutionListModel.get(j)
                            if (parseInt(entry.video_width, 10) === rect.width &&
                                    parseInt(entry.video_height, 10) === rect.height) {
                                indexToAdd = -1
                                break
                            }
                            if (rect.width * rect.height > pixels(entry)) {
                                indexToAdd = j + 1
                            }
                        }
                        if (indexToAdd >= 0) {
                            resolutionListModel.insert(indexToAdd, {
                                "text": friendlyNamePrefix + " (" + rect.width + "x" + rect.height + ")",
                                "video_width": "" + rect.width,
                                "video_height": "" + rect.height,
                                "is_custom": false
                            })
                        }
                    }

                    // Drops the entries the decoder cannot take, except the
                    // selected one and the custom entry (the only one).
                    function removeOversized() {
                        var limit = SystemProperties.maximumResolution
                        if (limit.width * limit.height <= 0) {
                            return
                        }
                        var selected = currentIndex >= 0 && currentIndex < resolutionListModel.count
                                ? resolutionListModel.get(currentIndex) : null
                        var selectedWidth = selected ? selected.video_width : ""
                        var selectedHeight = selected ? selected.video_height : ""
                        var selectedCustom = selected ? selected.is_custom : false
                        for (var i = 0; i < resolutionListModel.count;) {
                            var entry = resolutionListModel.get(i)
                            var keep = entry.is_custom || (selected !== null && i === currentIndex)
                            if (!keep && pixels(entry) > limit.width * limit.height) {
                                resolutionListModel.remove(i)
                            } else {
                                i++
                            }
                        }
                        if (selected !== null) {
                            for (var k = 0; k < resolutionListModel.count; k++) {
                                var candidate = resolutionListModel.get(k)
                                if (candidate.video_width === selectedWidth && candidate.video_height === selectedHeight &&
                                        candidate.is_custom === selectedCustom) {
                                    currentIndex = k
                                    lastIndexValue = k
                                    break
                                }
                            }
                        }
                        recalculateWidth()
                    }

                    function updateBitrateForSelection() {
                        var entry = resolutionListModel.get(currentIndex)
                        var selectedWidth = parseInt(entry.video_width, 10)
                        var selectedHeight = parseInt(entry.video_height, 10)
                        if (selectedWidth !== StreamingPreferences.width || selectedHeight !== StreamingPreferences.height) {
                            StreamingPreferences.width = selectedWidth
                            StreamingPreferences.height = selectedHeight
                            if (StreamingPreferences.autoAdjustBitrate) {
                                settingsPage.setBitrate(StreamingPreferences.getDefaultBitrate(
                                    StreamingPreferences.width, StreamingPreferences.height,
                                    StreamingPreferences.fps, StreamingPreferences.enableYUV444))
                            }
                        }
                        lastIndexValue = currentIndex
                    }

                    Component.onCompleted: {
                        // The decoder probe uses SDL's video subsystem and
                        // decides the size limit: the list is built after it.
                        SystemProperties.waitForAsyncLoad()
                        SystemProperties.refreshDisplays()
                        for (var displayIndex = 0; ; displayIndex++) {
                            var nativeRect = SystemProperties.getNativeResolution(displayIndex)
                            if (nativeRect.width === 0) {
                                break
                            }
                            var safeRect = SystemProperties.getSafeAreaResolution(displayIndex)
                            addDetectedResolution(qsTr("Native"), nativeRect)
                            addDetectedResolution(qsTr("Native (Excluding Notch)"), safeRect)
                        }

                        var limit = SystemProperties.maximumResolution
                        if (limit.width * limit.height > 0) {
                            for (var i = 0; i < resolutionListModel.count;) {
                                if (pixels(resolutionListModel.get(i)) > limit.width * limit.height) {
                                    resolutionListModel.remove(i)
                                } else {
                                    i++
                                }
                            }
                        }

                        var index = -1
                        for (var j = 0; j < resolutionListModel.count; j++) {
                            var entry = resolutionListModel.get(j)
                            if (parseInt(entry.video_width, 10) === StreamingPreferences.width &&
                                    parseInt(entry.video_height, 10) === StreamingPreferences.height) {
                                index = j
                                break
                            }
                        }
                        if (index < 0) {
                            resolutionListModel.append({
                                "text": qsTr("Custom") + " (" + StreamingPreferences.width + "x" + StreamingPreferences.height + ")",
                                "video_width": "" + StreamingPreferences.width,
                                "video_height": "" + StreamingPreferences.height,
                                "is_custom": true
                            })
                            index = resolutionListModel.count - 1
                        } else {
                            resolutionListModel.append({
                                "text": qsTr("Custom"),
                                "video_width": "",
                                "video_height": "",
                                "is_custom": true
                            })
                        }
                        currentIndex = index
                        recalculateWidth()
                        lastIndexValue = currentIndex

                        fpsComboBox.reinitialize()
                    }

                    Connections {
                        target: SystemProperties
                        function onMaximumResolutionChanged() {
                            resolutionComboBox.removeOversized()
                        }
                    }

                    onActivated: (index) => {
                        if (resolutionListModel.get(index).is_custom) {
                            customResolutionDialog.open()
                        } else {
                            updateBitrateForSelection()
                        }
                    }
                }

                AutoResizingComboBox {
                    id: fpsComboBox
                    objectName: "fpsComboBox"

                    property int lastIndexValue: 0

                    maximumWidth: formatRow.width / 2
                    textRole: "text"
                    model: ListModel {
                        id: fpsListModel
                        ListElement {
                            text: qsTr("30 FPS")
                            video_fps: "30"
                            is_custom: false
                        }
                        ListElement {
                            text: qsTr("60 FPS")
                            video_fps: "60"
                            is_custom: false
                        }
                    }

                    function addRefreshRateOrdered(fpsListModel, refreshRate, description, custom) {
                        var indexToAdd = 0
                        for (var j = 0; j < fpsListModel.count; j++) {
                            var entry = fpsListModel.get(j)
                            var existingRate = parseInt(entry.video_fps, 10)
                            if (refreshRate === existingRate || (custom && entry.is_custom)) {
                                indexToAdd = -1
                                break
                            }
                            if (refreshRate > existingRate) {
                                indexToAdd = j + 1
                            }
                        }
                        if (indexToAdd >= 0) {
                            if (custom) {
                                indexToAdd = fpsListModel.count
                            }
                            fpsListModel.insert(indexToAdd, {
                                "text": description,
                                "video_fps": "" + refreshRate,
                                "is_custom": custom
                            })
                        }
                        return indexToAdd
                    }

                    function reinitialize() {
                        for (var displayIndex = 0; ; displayIndex++) {
                            var refreshRate = SystemProperties.getRefreshRate(displayIndex)
                            if (refreshRate === 0) {
                                break
                            }
                            addRefreshRateOrdered(fpsListModel, refreshRate, qsTr("%1 FPS").arg(refreshRate), false)
                        }

                        var index = -1
                        for (var j = 0; j < fpsListModel.count; j++) {
                            if (parseInt(fpsListModel.get(j).video_fps, 10) === StreamingPreferences.fps) {
                                index = j
                                break
                            }
                        }
                        if (index < 0) {
                            var fps = StreamingPreferences.fps
                            index = addRefreshRateOrdered(fpsListModel, fps, qsTr("Custom (%1 FPS)").arg(fps), true)
                            if (index < 0) {
                                // The custom entry exists already: it takes the saved rate.
                                for (var k = 0; k < fpsListModel.count; k++) {
                                    if (fpsListModel.get(k).is_custom) {
                                        fpsListModel.setProperty(k, "video_fps", "" + fps)
                                        fpsListModel.setProperty(k, "text", qsTr("Custom (%1 FPS)").arg(fps))
                                        index = k
                                        break
                                    }
                                }
                            }
                        } else {
                            addRefreshRateOrdered(fpsListModel, "", qsTr("Custom"), true)
                        }
                        currentIndex = index
                        recalculateWidth()
                        lastIndexValue = currentIndex
                    }

                    function updateBitrateForSelection() {
                        var selectedFps = parseInt(fpsListModel.get(currentIndex).video_fps, 10)
                        if (selectedFps !== StreamingPreferences.fps) {
                            StreamingPreferences.fps = selectedFps
                            if (StreamingPreferences.autoAdjustBitrate) {
                                settingsPage.setBitrate(StreamingPreferences.getDefaultBitrate(
                                    StreamingPreferences.width, StreamingPreferences.height,
                                    StreamingPreferences.fps, StreamingPreferences.enableYUV444))
                            }
                        }
                        lastIndexValue = currentIndex
                    }

                    // Built by the resolution list once the probe has ended
                    // and the displays were read.

                    Connections {
                        target: settingsPage
                        function onLanguageChanged() {
                            fpsComboBox.reinitialize()
                        }
                    }

                    onActivated: (index) => {
                        if (fpsListModel.get(index).is_custom) {
                            customFpsDialog.open()
                        } else {
                            updateBitrateForSelection()
                        }
                    }
                }
            }

            SettingTitle {
                id: bitrateTitle
                objectName: "bitrateTitle"
                text: qsTr("Video bitrate:")
            }

            SettingDescription {
                id: bitrateDescription
                text: qsTr("Lower the bitrate on slower connections. Raise the bitrate to increase image quality.")
            }

            Row {
                id: bitrateRow
                width: parent.width
                spacing: 5

                Slider {
                    id: slider
                    objectName: "slider"

                    value: StreamingPreferences.bitrateKbps
                    stepSize: 500
                    from: 500
                    to: StreamingPreferences.unlockBitrate ? 500000 : 150000
                    snapMode: Slider.SnapOnRelease
                    width: Math.min(bitrateDescription.implicitWidth,
                                    bitrateRow.width - (resetBitrateButton.visible ? resetBitrateButton.width + bitrateRow.spacing : 0))

                    // Also when the slider clamps a stored value to its range.
                    onValueChanged: {
                        bitrateTitle.text = qsTr("Video bitrate: %1 Mbps").arg(value / 1000.0)
                        StreamingPreferences.bitrateKbps = value
                    }

                    onMoved: StreamingPreferences.autoAdjustBitrate = false

                    Connections {
                        target: settingsPage
                        function onLanguageChanged() {
                            slider.valueChanged()
                        }
                    }
                }

                Button {
                    id: resetBitrateButton
                    objectName: "resetBitrateButton"
                    text: qsTr("Use Default (%1 Mbps)").arg(settingsPage.defaultBitrate / 1000.0)
                    visible: StreamingPreferences.bitrateKbps !== settingsPage.defaultBitrate
                    onClicked: {
                        var bitrate = settingsPage.defaultBitrate
                        StreamingPreferences.autoAdjustBitrate = true
                        settingsPage.setBitrate(bitrate)
                    }
                }
            }

            SettingTitle {
                visible: SystemProperties.hasDesktopEnvironment
                text: qsTr("Display mode")
            }

            PreferenceComboBox {
                id: windowModeComboBox
                objectName: "windowModeComboBox"
                visible: SystemProperties.hasDesktopEnvironment
                enabled: !SystemProperties.rendererAlwaysFullScreen

                ToolTip.delay: 1000
                ToolTip.timeout: 5000
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Fullscreen generally provides the best performance, but borderless windowed may work better with features like macOS Spaces, Alt+Tab, screenshot tools, on-screen overlays, etc.")

                // Script-built, so the texts follow the language.
                function createModel() {
                    var entries = [
                        { "text": qsTr("Fullscreen"), "val": StreamingPreferences.WM_FULLSCREEN },
                        { "text": qsTr("Borderless windowed"), "val": StreamingPreferences.WM_FULLSCREEN_DESKTOP },
                        { "text": qsTr("Windowed"), "val": StreamingPreferences.WM_WINDOWED }
                    ]
                    for (var i = 0; i < entries.length; i++) {
                        if (entries[i].val === StreamingPreferences.recommendedFullScreenMode) {
                            var recommended = entries.splice(i, 1)[0]
                            recommended.text += " " + qsTr("(Recommended)")
                            entries.unshift(recommended)
                            break
                        }
                    }
                    var newModel = Qt.createQmlObject("import QtQuick; ListModel {}", windowModeComboBox)
                    for (var j = 0; j < entries.length; j++) {
                        newModel.append(entries[j])
                    }
                    return newModel
                }

                function reinitialize() {
                    if (!SystemProperties.hasDesktopEnvironment) {
                        return
                    }
                    var oldModel = model
                    model = createModel()
                    if (oldModel) {
                        oldModel.destroy()
                    }
                    settingsPage.selectEntry(windowModeComboBox, StreamingPreferences.windowMode)
                }

                Component.onCompleted: reinitialize()

                Connections {
                    target: settingsPage
                    function onLanguageChanged() {
                        windowModeComboBox.reinitialize()
                    }
                }

                onActivated: (index) => StreamingPreferences.windowMode = model.get(index).val
            }

            Row {
                spacing: 5

                PreferenceCheckBox {
                    id: vsyncCheck
                    objectName: "vsyncCheck"
                    text: qsTr("V-Sync")
                    preferenceChecked: StreamingPreferences.enableVsync
                    toolTipText: qsTr("Disabling V-Sync allows sub-frame rendering latency, but it can display visible tearing")
                    onCheckedChanged: StreamingPreferences.enableVsync = checked
                }

                PreferenceCheckBox {
                    id: framePacingCheck
                    objectName: "framePacingCheck"
                    text: qsTr("Frame pacing")
                    enabled: StreamingPreferences.enableVsync
                    preferenceChecked: StreamingPreferences.enableVsync && StreamingPreferences.framePacing
                    toolTipText: qsTr("Frame pacing reduces micro-stutter by delaying frames that come in too early")
                    onCheckedChanged: StreamingPreferences.framePacing = checked
                }
            }

            PreferenceCheckBox {
                id: enableHdr
                objectName: "enableHdr"
                text: qsTr("Enable HDR")
                enabled: SystemProperties.supportsHdr
                preferenceChecked: enabled && StreamingPreferences.enableHdr
                toolTipText: enabled ?
                    qsTr("The stream will be HDR-capable, but some games may require an HDR monitor on your host PC to enable HDR mode.") :
                    qsTr("HDR streaming is not supported on this PC.")
                onCheckedChanged: StreamingPreferences.enableHdr = checked
            }
        }

        SettingsGroup {
            id: audioSettingsGroupBox
            name: qsTr("Audio Settings")

            SettingTitle {
                text: qsTr("Audio configuration")
            }

            PreferenceComboBox {
                id: audioComboBox
                objectName: "audioComboBox"
                model: ListModel {
                    ListElement {
                        text: qsTr("Stereo")
                        val: StreamingPreferences.AC_STEREO
                    }
                    ListElement {
                        text: qsTr("5.1 surround sound")
                        val: StreamingPreferences.AC_51_SURROUND
                    }
                    ListElement {
                        text: qsTr("7.1 surround sound")
                        val: StreamingPreferences.AC_71_SURROUND
                    }
                }
                Component.onCompleted: settingsPage.selectEntry(audioComboBox, StreamingPreferences.audioConfig)
                onActivated: (index) => StreamingPreferences.audioConfig = model.get(index).val
            }

            PreferenceCheckBox {
                id: audioPcCheck
                objectName: "audioPcCheck"
                text: qsTr("Mute host PC speakers while streaming")
                preferenceChecked: !StreamingPreferences.playAudioOnHost
                toolTipText: qsTr("You must restart any game currently in progress for this setting to take effect")
                onCheckedChanged: StreamingPreferences.playAudioOnHost = !checked
            }

            PreferenceCheckBox {
                id: muteOnFocusLossCheck
                objectName: "muteOnFocusLossCheck"
                visible: SystemProperties.hasDesktopEnvironment
                text: qsTr("Mute audio stream when Quorvalen is not the active window")
                preferenceChecked: StreamingPreferences.muteOnFocusLoss
                toolTipText: qsTr("Mutes Quorvalen's audio when you Alt+Tab out of the stream or click on a different window.")
                onCheckedChanged: StreamingPreferences.muteOnFocusLoss = checked
            }
        }

        SettingsGroup {
            id: hostSettingsGroupBox
            name: qsTr("Host Settings")

            PreferenceCheckBox {
                id: optimizeGameSettingsCheck
                objectName: "optimizeGameSettingsCheck"
                text: qsTr("Optimize game settings for streaming")
                preferenceChecked: StreamingPreferences.gameOptimizations
                onCheckedChanged: StreamingPreferences.gameOptimizations = checked
            }

            PreferenceCheckBox {
                id: quitAppAfter
                objectName: "quitAppAfter"
                text: qsTr("Quit app on host PC after ending stream")
                preferenceChecked: StreamingPreferences.quitAppAfter
                toolTipText: qsTr("This will close the app or game you are streaming when you end your stream. You will lose any unsaved progress!")
                onCheckedChanged: StreamingPreferences.quitAppAfter = checked
            }
        }

        SettingsGroup {
            id: uiSettingsGroupBox
            name: qsTr("UI Settings")

            SettingTitle {
                text: qsTr("Language")
            }

            PreferenceComboBox {
                id: languageComboBox
                objectName: "languageComboBox"
                model: ListModel {
                    id: languageListModel
                    ListElement {
                        text: qsTr("Automatic")
                        val: StreamingPreferences.LANG_AUTO
                    }
                    ListElement {
                        text: "Deutsch"
                        val: StreamingPreferences.LANG_DE
                    }
                    ListElement {
                        text: "English"
                        val: StreamingPreferences.LANG_EN
                    }
                    ListElement {
                        text: "Français"
                        val: StreamingPreferences.LANG_FR
                    }
                    ListElement {
                        text: "简体中文"
                        val: StreamingPreferences.LANG_ZH_CN
                    }
                    ListElement {
                        text: "Norwegian Bokmål"
                        val: StreamingPreferences.LANG_NB_NO
                    }
                    ListElement {
                        text: "русский"
                        val: StreamingPreferences.LANG_RU
                    }
                    ListElement {
                        text: "Español"
                        val: StreamingPreferences.LANG_ES
                    }
                    ListElement {
                        text: "日本語"
                        val: StreamingPreferences.LANG_JA
                    }
                    ListElement {
                        text: "Tiếng Việt"
                        val: StreamingPreferences.LANG_VI
                    }
                    ListElement {
                        text: "ภาษาไทย"
                        val: StreamingPreferences.LANG_TH
                    }
                    ListElement {
                        text: "한국어"
                        val: StreamingPreferences.LANG_KO
                    }
                    ListElement {
                        text: "Magyar"
                        val: StreamingPreferences.LANG_HU
                    }
                    ListElement {
                        text: "Nederlands"
                        val: StreamingPreferences.LANG_NL
                    }
                    ListElement {
                        text: "Svenska"
                        val: StreamingPreferences.LANG_SV
                    }
                    ListElement {
                        text: "Türkçe"
                        val: StreamingPreferences.LANG_TR
                    }
                    ListElement {
                        text: "繁體中文"
                        val: StreamingPreferences.LANG_ZH_TW
                    }
                    ListElement {
                        text: "Português"
                        val: StreamingPreferences.LANG_PT
                    }
                    ListElement {
                        text: "Português do Brasil"
                        val: StreamingPreferences.LANG_PT_BR
                    }
                    ListElement {
                        text: "Ελληνικά"
                        val: StreamingPreferences.LANG_EL
                    }
                    ListElement {
                        text: "Italiano"
                        val: StreamingPreferences.LANG_IT
                    }
                    ListElement {
                        text: "Język polski"
                        val: StreamingPreferences.LANG_PL
                    }
                    ListElement {
                        text: "Čeština"
                        val: StreamingPreferences.LANG_CS
                    }
                    ListElement {
                        text: "Български"
                        val: StreamingPreferences.LANG_BG
                    }
                    ListElement {
                        text: "தமிழ்"
                        val: StreamingPreferences.LANG_TA
                    }
                }
                Component.onCompleted: settingsPage.selectEntry(languageComboBox, StreamingPreferences.language)

                // Retranslating is costly: only for another language (the
                // list's own initialisation chooses the stored one).
                onActivated: (index) => {
                    var chosen = languageListModel.get(index).val
                    if (chosen === StreamingPreferences.language) {
                        return
                    }
                    StreamingPreferences.language = chosen
                    if (StreamingPreferences.retranslate()) {
                        window.clearOnBack = true
                        settingsPage.languageChanged()
                    }
                }
            }

            SettingTitle {
                visible: SystemProperties.hasDesktopEnvironment
                text: qsTr("GUI display mode")
            }

            PreferenceComboBox {
                id: uiDisplayModeComboBox
                objectName: "uiDisplayModeComboBox"
                visible: SystemProperties.hasDesktopEnvironment
                model: ListModel {
                    ListElement {
                        text: qsTr("Windowed")
                        val: StreamingPreferences.UI_WINDOWED
                    }
                    ListElement {
                        text: qsTr("Maximized")
                        val: StreamingPreferences.UI_MAXIMIZED
                    }
                    ListElement {
                        text: qsTr("Fullscreen")
                        val: StreamingPreferences.UI_FULLSCREEN
                    }
                }
                // Hidden, it neither reads nor writes its preference.
                Component.onCompleted: {
                    if (SystemProperties.hasDesktopEnvironment) {
                        settingsPage.selectEntry(uiDisplayModeComboBox, StreamingPreferences.uiDisplayMode)
                    }
                }
                onActivated: (index) => StreamingPreferences.uiDisplayMode = model.get(index).val
            }

            PreferenceCheckBox {
                id: connectionWarningsCheck
                objectName: "connectionWarningsCheck"
                text: qsTr("Show connection quality warnings")
                preferenceChecked: StreamingPreferences.connectionWarnings
                onCheckedChanged: StreamingPreferences.connectionWarnings = checked
            }

            PreferenceCheckBox {
                id: configurationWarningsCheck
                objectName: "configurationWarningsCheck"
                text: qsTr("Show configuration warnings")
                preferenceChecked: StreamingPreferences.configurationWarnings
                onCheckedChanged: StreamingPreferences.configurationWarnings = checked
            }

            PreferenceCheckBox {
                id: discordPresenceCheck
                objectName: "discordPresenceCheck"
                visible: SystemProperties.hasDiscordIntegration
                text: qsTr("Discord Rich Presence integration")
                preferenceChecked: StreamingPreferences.richPresence
                toolTipText: qsTr("Updates your Discord status to display the name of the game you're streaming.")
                onCheckedChanged: StreamingPreferences.richPresence = checked
            }

            PreferenceCheckBox {
                id: keepAwakeCheck
                objectName: "keepAwakeCheck"
                text: qsTr("Keep the display awake while streaming")
                preferenceChecked: StreamingPreferences.keepAwake
                toolTipText: qsTr("Prevents the screensaver from starting or the display from going to sleep while streaming.")
                onCheckedChanged: StreamingPreferences.keepAwake = checked
            }
        }
    }

    Column {
        id: settingsColumn2
        anchors.left: settingsColumn1.right
        width: settingsPage.width / 2
        padding: 10
        rightPadding: 20
        spacing: 15

        SettingsGroup {
            id: inputSettingsGroupBox
            name: qsTr("Input Settings")

            PreferenceCheckBox {
                id: absoluteMouseCheck
                objectName: "absoluteMouseCheck"
                text: qsTr("Optimize mouse for remote desktop instead of games")
                preferenceChecked: StreamingPreferences.absoluteMouseMode
                toolTipTimeout: 10000
                toolTipText: qsTr("This enables seamless mouse control without capturing the client's mouse cursor. It is ideal for remote desktop usage but will not work in most games.") + " " +
                             qsTr("You can toggle this while streaming using Ctrl+Alt+Shift+M.") + "\n\n" +
                             qsTr("NOTE: Due to a bug in GeForce Experience, this option may not work properly if your host PC has multiple monitors.")
                onCheckedChanged: StreamingPreferences.absoluteMouseMode = checked
            }

            Row {
                spacing: 5

                // Stores nothing itself: the mode list beside it does.
                PreferenceCheckBox {
                    id: captureSysKeysCheck
                    objectName: "captureSysKeysCheck"
                    text: qsTr("Capture system keyboard shortcuts")
                    enabled: SystemProperties.hasDesktopEnvironment
                    preferenceChecked: StreamingPreferences.captureSysKeysMode !== StreamingPreferences.CSK_OFF ||
                                       !SystemProperties.hasDesktopEnvironment
                    toolTipTimeout: 10000
                    toolTipText: qsTr("This enables the capture of system-wide keyboard shortcuts like Alt+Tab that would normally be handled by the client OS while streaming.") + "\n\n" +
                                 qsTr("NOTE: Certain keyboard shortcuts like Ctrl+Alt+Del on Windows cannot be intercepted by any application, including Quorvalen.")
                }

                PreferenceComboBox {
                    id: captureSysKeysModeComboBox
                    objectName: "captureSysKeysModeComboBox"

                    // Until the list has read the stored mode, the check
                    // box's first evaluation must not overwrite it.
                    property bool initialized: false

                    enabled: captureSysKeysCheck.checked && captureSysKeysCheck.enabled
                    model: ListModel {
                        ListElement {
                            text: qsTr("in fullscreen")
                            val: StreamingPreferences.CSK_FULLSCREEN
                        }
                        ListElement {
                            text: qsTr("always")
                            val: StreamingPreferences.CSK_ALWAYS
                        }
                    }

                    function updatePref() {
                        if (!initialized) {
                            return
                        }
                        if (!enabled) {
                            StreamingPreferences.captureSysKeysMode = StreamingPreferences.CSK_OFF
                        } else {
                            StreamingPreferences.captureSysKeysMode = model.get(currentIndex).val
                        }
                    }

                    Component.onCompleted: {
                        initialized = true
                        settingsPage.selectEntry(captureSysKeysModeComboBox, StreamingPreferences.captureSysKeysMode)
                    }
                    onActivated: updatePref()
                    onEnabledChanged: updatePref()
                }
            }

            PreferenceCheckBox {
                id: absoluteTouchCheck
                objectName: "absoluteTouchCheck"
                text: qsTr("Use touchscreen as a virtual trackpad")
                preferenceChecked: !StreamingPreferences.absoluteTouchMode
                toolTipText: qsTr("When checked, the touchscreen acts like a trackpad. When unchecked, the touchscreen will directly control the mouse pointer.")
                onCheckedChanged: StreamingPreferences.absoluteTouchMode = !checked
            }

            PreferenceCheckBox {
                id: swapMouseButtonsCheck
                objectName: "swapMouseButtonsCheck"
                text: qsTr("Swap left and right mouse buttons")
                preferenceChecked: StreamingPreferences.swapMouseButtons
                onCheckedChanged: StreamingPreferences.swapMouseButtons = checked
            }

            PreferenceCheckBox {
                id: reverseScrollButtonsCheck
                objectName: "reverseScrollButtonsCheck"
                text: qsTr("Reverse mouse scrolling direction")
                preferenceChecked: StreamingPreferences.reverseScrollDirection
                onCheckedChanged: StreamingPreferences.reverseScrollDirection = checked
            }
        }

        SettingsGroup {
            id: gamepadSettingsGroupBox
            name: qsTr("Gamepad Settings")

            PreferenceCheckBox {
                id: swapFaceButtonsCheck
                objectName: "swapFaceButtonsCheck"
                text: qsTr("Swap A/B and X/Y gamepad buttons")
                preferenceChecked: StreamingPreferences.swapFaceButtons
                toolTipText: qsTr("This switches gamepads into a Nintendo-style button layout")
                onCheckedChanged: StreamingPreferences.swapFaceButtons = checked
            }

            PreferenceCheckBox {
                id: singleControllerCheck
                objectName: "singleControllerCheck"
                text: qsTr("Force gamepad #1 always connected")
                preferenceChecked: !StreamingPreferences.multiController
                toolTipText: qsTr("Forces a single gamepad to always stay connected to the host, even if no gamepads are actually connected to this PC.") + " " +
                             qsTr("Only enable this option when streaming a game that doesn't support gamepads being connected after startup.")
                onCheckedChanged: StreamingPreferences.multiController = !checked
            }

            PreferenceCheckBox {
                id: gamepadMouseCheck
                objectName: "gamepadMouseCheck"
                text: qsTr("Enable mouse control with gamepads by holding the 'Start' button")
                preferenceChecked: StreamingPreferences.gamepadMouse
                onCheckedChanged: StreamingPreferences.gamepadMouse = checked
            }

            PreferenceCheckBox {
                id: backgroundGamepadCheck
                objectName: "backgroundGamepadCheck"
                visible: SystemProperties.hasDesktopEnvironment
                text: qsTr("Process gamepad input when Quorvalen is in the background")
                preferenceChecked: StreamingPreferences.backgroundGamepad
                toolTipText: qsTr("Allows Quorvalen to capture gamepad inputs even if it's not the current window in focus")
                onCheckedChanged: StreamingPreferences.backgroundGamepad = checked
            }
        }

        SettingsGroup {
            id: advancedSettingsGroupBox
            name: qsTr("Advanced Settings")

            SettingTitle {
                text: qsTr("Video decoder")
            }

            PreferenceComboBox {
                id: decoderComboBox
                objectName: "decoderComboBox"
                model: ListModel {
                    ListElement {
                        text: qsTr("Automatic (Recommended)")
                        val: StreamingPreferences.VDS_AUTO
                    }
                    ListElement {
                        text: qsTr("Force software decoding")
                        val: StreamingPreferences.VDS_FORCE_SOFTWARE
                    }
                    ListElement {
                        text: qsTr("Force hardware decoding")
                        val: StreamingPreferences.VDS_FORCE_HARDWARE
                    }
                }
                Component.onCompleted: settingsPage.selectEntry(decoderComboBox, StreamingPreferences.videoDecoderSelection)
                onActivated: (index) => StreamingPreferences.videoDecoderSelection = model.get(index).val
            }

            SettingTitle {
                text: qsTr("Video codec")
            }

            PreferenceComboBox {
                id: codecComboBox
                objectName: "codecComboBox"
                model: ListModel {
                    ListElement {
                        text: qsTr("Automatic (Recommended)")
                        val: StreamingPreferences.VCC_AUTO
                    }
                    ListElement {
                        text: qsTr("H.264")
                        val: StreamingPreferences.VCC_FORCE_H264
                    }
                    ListElement {
                        text: qsTr("HEVC (H.265)")
                        val: StreamingPreferences.VCC_FORCE_HEVC
                    }
                    ListElement {
                        text: qsTr("AV1")
                        val: StreamingPreferences.VCC_FORCE_AV1
                    }
                }
                Component.onCompleted: settingsPage.selectEntry(codecComboBox, StreamingPreferences.videoCodecConfig)
                onActivated: (index) => StreamingPreferences.videoCodecConfig = model.get(index).val
            }

            SettingTitle {
                visible: SystemProperties.isDarwin
                text: qsTr("Renderer")
            }

            PreferenceComboBox {
                id: rendererComboBox
                objectName: "rendererComboBox"
                visible: SystemProperties.isDarwin
                model: ListModel {
                    ListElement {
                        text: qsTr("Automatic (Recommended)")
                        val: StreamingPreferences.RS_AUTO
                    }
                    ListElement {
                        text: "Vulkan"
                        val: StreamingPreferences.RS_VULKAN
                    }
                    ListElement {
                        text: "Metal"
                        val: StreamingPreferences.RS_METAL
                    }
                    ListElement {
                        text: "AVSampleBufferDisplayLayer"
                        val: StreamingPreferences.RS_AVSBDL
                    }
                }
                Component.onCompleted: settingsPage.selectEntry(rendererComboBox, StreamingPreferences.rendererSelection)
                onActivated: (index) => StreamingPreferences.rendererSelection = model.get(index).val
            }

            PreferenceCheckBox {
                id: enableYUV444
                objectName: "enableYUV444"
                text: qsTr("Enable YUV 4:4:4")
                preferenceChecked: StreamingPreferences.enableYUV444
                toolTipText: qsTr("Good for streaming desktop and text-heavy games, but not recommended for fast-paced games.")
                // The first evaluation only repeats the stored value.
                onCheckedChanged: {
                    if (checked !== StreamingPreferences.enableYUV444) {
                        StreamingPreferences.enableYUV444 = checked
                        if (StreamingPreferences.autoAdjustBitrate) {
                            settingsPage.setBitrate(settingsPage.defaultBitrate)
                        }
                    }
                }
            }

            PreferenceCheckBox {
                id: unlockBitrate
                objectName: "unlockBitrate"
                text: qsTr("Unlock bitrate limit (Experimental)")
                preferenceChecked: StreamingPreferences.unlockBitrate
                toolTipText: qsTr("This unlocks extremely high video bitrates for use with Sunshine hosts. It should only be used when streaming over an Ethernet LAN connection.")
                onCheckedChanged: {
                    StreamingPreferences.unlockBitrate = checked
                    settingsPage.setBitrate(StreamingPreferences.bitrateKbps)
                }
            }

            PreferenceCheckBox {
                id: enableMdns
                objectName: "enableMdns"
                text: qsTr("Automatically find PCs on the local network (Recommended)")
                preferenceChecked: StreamingPreferences.enableMdns
                // Restarting polling starts or stops discovery at once.
                onCheckedChanged: {
                    if (checked !== StreamingPreferences.enableMdns) {
                        StreamingPreferences.enableMdns = checked
                        if (window.pollingActive) {
                            ComputerManager.stopPollingAsync()
                            ComputerManager.startPolling()
                        }
                    }
                }
            }

            PreferenceCheckBox {
                id: detectNetworkBlocking
                objectName: "detectNetworkBlocking"
                text: qsTr("Automatically detect blocked connections (Recommended)")
                preferenceChecked: StreamingPreferences.detectNetworkBlocking
                onCheckedChanged: StreamingPreferences.detectNetworkBlocking = checked
            }

            PreferenceCheckBox {
                id: showPerformanceOverlay
                objectName: "showPerformanceOverlay"
                text: qsTr("Show performance stats while streaming")
                preferenceChecked: StreamingPreferences.showPerformanceOverlay
                toolTipText: qsTr("Display real-time stream performance information while streaming.") + "\n\n" +
                             qsTr("You can toggle it at any time while streaming using Ctrl+Alt+Shift+S or Select+L1+R1+X.") + "\n\n" +
                             qsTr("The performance overlay is not supported on Steam Link or Raspberry Pi.")
                onCheckedChanged: StreamingPreferences.showPerformanceOverlay = checked
            }
        }
    }

    NavigableDialog {
        id: customResolutionDialog
        objectName: "customResolutionDialog"
        standardButtons: Dialog.Ok | Dialog.Cancel

        // Set by a valid acceptance; any other close restores the selection.
        property bool applied: false

        function isInputValid() {
            return settingsPage.customValue(widthField, 256, 8192) >= 0 &&
                   settingsPage.customValue(heightField, 256, 8192) >= 0
        }

        function updateOkButton() {
            var ok = standardButton(Dialog.Ok)
            if (ok) {
                ok.enabled = isInputValid()
            }
        }

        onAboutToShow: {
            applied = false
            var entry = resolutionListModel.get(resolutionComboBox.currentIndex)
            widthField.placeholderText = entry ? entry.video_width : ""
            heightField.placeholderText = entry ? entry.video_height : ""
        }

        onOpened: {
            widthField.forceActiveFocus()
            updateOkButton()
        }

        onAccepted: {
            if (!isInputValid()) {
                return
            }
            var width = settingsPage.customValue(widthField, 256, 8192)
            var height = settingsPage.customValue(heightField, 256, 8192)
            for (var i = 0; i < resolutionListModel.count; i++) {
                if (resolutionListModel.get(i).is_custom) {
                    resolutionListModel.setProperty(i, "video_width", "" + width)
                    resolutionListModel.setProperty(i, "video_height", "" + height)
                    resolutionListModel.setProperty(i, "text", qsTr("Custom") + " (" + width + "x" + height + ")")
                    resolutionComboBox.currentIndex = i
                    break
                }
            }
            applied = true
            resolutionComboBox.updateBitrateForSelection()
            resolutionComboBox.recalculateWidth()
        }

        onClosed: {
            if (!applied) {
                resolutionComboBox.currentIndex = resolutionComboBox.lastIndexValue
            }
            widthField.clear()
            heightField.clear()
        }

        Column {
            spacing: 5

            Label {
                width: Math.min(implicitWidth, 300)
                wrapMode: Text.Wrap
                text: qsTr("Custom resolutions are not officially supported by GeForce Experience, so it will not set your host display resolution. You will need to set it manually while in game.") + "\n\n" +
                      qsTr("Resolutions that are not supported by your client or host PC may cause streaming errors.") + "\n"
            }

            Label {
                text: qsTr("Enter a custom resolution:")
                font.bold: true
            }

            Row {
                spacing: 5

                TextField {
                    id: widthField
                    objectName: "widthField"
                    maximumLength: 5
                    inputMethodHints: Qt.ImhDigitsOnly
                    validator: IntValidator { bottom: 256; top: 8192 }
                    focus: true
                    onTextChanged: customResolutionDialog.updateOkButton()
                    Keys.onReturnPressed: customResolutionDialog.accept()
                    Keys.onEnterPressed: customResolutionDialog.accept()
                }

                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "x"
                    font.bold: true
                }

                TextField {
                    id: heightField
                    objectName: "heightField"
                    maximumLength: 5
                    inputMethodHints: Qt.ImhDigitsOnly
                    validator: IntValidator { bottom: 256; top: 8192 }
                    onTextChanged: customResolutionDialog.updateOkButton()
                    Keys.onReturnPressed: customResolutionDialog.accept()
                    Keys.onEnterPressed: customResolutionDialog.accept()
                }
            }
        }
    }

    NavigableDialog {
        id: customFpsDialog
        objectName: "customFpsDialog"
        standardButtons: Dialog.Ok | Dialog.Cancel

        property bool applied: false

        function isInputValid() {
            return settingsPage.customValue(fpsField, 10, 9999) >= 0
        }

        function updateOkButton() {
            var ok = standardButton(Dialog.Ok)
            if (ok) {
                ok.enabled = isInputValid()
            }
        }

        onAboutToShow: {
            applied = false
            var entry = fpsListModel.get(fpsComboBox.currentIndex)
            fpsField.placeholderText = entry ? entry.video_fps : ""
        }

        onOpened: {
            fpsField.forceActiveFocus()
            updateOkButton()
        }

        onAccepted: {
            if (!isInputValid()) {
                return
            }
            var fps = settingsPage.customValue(fpsField, 10, 9999)
            for (var i = 0; i < fpsListModel.count; i++) {
                if (fpsListModel.get(i).is_custom) {
                    fpsListModel.setProperty(i, "video_fps", "" + fps)
                    fpsListModel.setProperty(i, "text", qsTr("Custom (%1 FPS)").arg(fps))
                    fpsComboBox.currentIndex = i
                    break
                }
            }
            applied = true
            fpsComboBox.updateBitrateForSelection()
            fpsComboBox.recalculateWidth()
        }

        onClosed: {
            if (!applied) {
                fpsComboBox.currentIndex = fpsComboBox.lastIndexValue
            }
            fpsField.clear()
        }

        Column {
            spacing: 5

            Label {
                text: qsTr("Enter a custom frame rate:")
                font.bold: true
            }

            TextField {
                id: fpsField
                objectName: "fpsField"
                maximumLength: 4
                inputMethodHints: Qt.ImhDigitsOnly
                validator: IntValidator { bottom: 10; top: 9999 }
                focus: true
                onTextChanged: customFpsDialog.updateOkButton()
                Keys.onReturnPressed: customFpsDialog.accept()
                Keys.onEnterPressed: customFpsDialog.accept()
            }
        }
    }
}
