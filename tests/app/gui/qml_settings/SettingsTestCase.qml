import QtQuick
import QtTest

import StreamingPreferences 1.0
import SystemProperties 1.0

// What the settings tests share: the main window as the program loads it,
// the preferences every test starts from (in memory and in the store), and
// the user's ways in and out of the page.
TestCase {
    when: windowShown
    visible: true

    property var window: null
    readonly property bool desktop: SystemProperties.hasDesktopEnvironment

    function named(name) {
        var found = findChild(window, name)
        verify(found, "no object named " + name)
        return found
    }

    // The preferences every test starts from, in memory and in the store.
    function resetPreferences() {
        StreamingPreferences.width = 1280
        StreamingPreferences.height = 720
        StreamingPreferences.fps = 60
        StreamingPreferences.autoAdjustBitrate = true
        StreamingPreferences.unlockBitrate = false
        StreamingPreferences.enableYUV444 = false
        StreamingPreferences.bitrateKbps = StreamingPreferences.getDefaultBitrate(1280, 720, 60, false)
        StreamingPreferences.enableVsync = true
        StreamingPreferences.framePacing = false
        StreamingPreferences.enableHdr = false
        StreamingPreferences.playAudioOnHost = false
        StreamingPreferences.muteOnFocusLoss = true
        StreamingPreferences.gameOptimizations = true
        StreamingPreferences.quitAppAfter = false
        StreamingPreferences.connectionWarnings = true
        StreamingPreferences.configurationWarnings = true
        StreamingPreferences.richPresence = true
        StreamingPreferences.keepAwake = true
        StreamingPreferences.absoluteMouseMode = false
        StreamingPreferences.absoluteTouchMode = true
        StreamingPreferences.swapMouseButtons = false
        StreamingPreferences.reverseScrollDirection = false
        StreamingPreferences.swapFaceButtons = false
        StreamingPreferences.multiController = true
        StreamingPreferences.gamepadMouse = true
        StreamingPreferences.backgroundGamepad = false
        // Discovery stays off outside a network of the test's own.
        StreamingPreferences.enableMdns = false
        StreamingPreferences.detectNetworkBlocking = true
        StreamingPreferences.showPerformanceOverlay = false
        StreamingPreferences.audioConfig = StreamingPreferences.AC_STEREO
        StreamingPreferences.windowMode = StreamingPreferences.WM_FULLSCREEN
        StreamingPreferences.uiDisplayMode = StreamingPreferences.UI_WINDOWED
        StreamingPreferences.captureSysKeysMode = StreamingPreferences.CSK_OFF
        StreamingPreferences.videoDecoderSelection = StreamingPreferences.VDS_AUTO
        StreamingPreferences.videoCodecConfig = StreamingPreferences.VCC_AUTO
        StreamingPreferences.rendererSelection = StreamingPreferences.RS_AUTO
        StreamingPreferences.language = StreamingPreferences.LANG_AUTO
        SystemProperties.supportsHdr = true
        SystemProperties.rendererAlwaysFullScreen = false
        SystemProperties.maximumResolution = Qt.size(0, 0)
        StreamingPreferences.save()
    }

    function init() {
        resetPreferences()
        var component = Qt.createComponent("qrc:/gui/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        tryVerify(function() { return window.visible && named("stackView").depth === 1 })
        window.requestActivate()
        tryVerify(function() { return window.active })
    }

    function cleanup() {
        testSupport.useDefaultDisplay()
        testSupport.unplugGamepad()
        window.visible = false
        tryVerify(function() { return !window.pollingActive })
        window.destroy()
        window = null
        wait(0)
        if (StreamingPreferences.language !== StreamingPreferences.LANG_AUTO) {
            StreamingPreferences.language = StreamingPreferences.LANG_AUTO
            StreamingPreferences.retranslate()
        }
    }

    function openSettings() {
        named("settingsButton").clicked()
        var stack = named("stackView")
        tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "Settings" && !stack.busy })
        return stack.currentItem
    }

    function leaveByBack() {
        var stack = named("stackView")
        stack.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return stack.depth === 1 && !stack.busy })
    }

    function texts(list) {
        var result = []
        for (var i = 0; i < list.count; i++) {
            result.push(list.textAt(i))
        }
        return result
    }

    function entryIndex(list, text) {
        for (var i = 0; i < list.count; i++) {
            if (list.textAt(i) === text) {
                return i
            }
        }
        return -1
    }

    // Chooses an entry as the user does: the popup, then a click on it.
    function choose(list, text) {
        var index = entryIndex(list, text)
        verify(index >= 0, "no entry " + text + " in " + texts(list))
        list.forceActiveFocus(Qt.TabFocusReason)
        list.popup.open()
        tryVerify(function() { return list.popup.opened })
        var delegate = list.popup.contentItem.itemAtIndex(index)
        verify(delegate, "entry " + text + " not shown")
        mouseClick(delegate)
        tryVerify(function() { return !list.popup.visible })
    }
}
