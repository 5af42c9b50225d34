import QtQuick
import QtTest

import SdlGamepadKeyNavigation 1.0
import StreamingPreferences 1.0
import SystemProperties 1.0

// What the settings page's tests rely on beyond the program: the displays
// SDL sees, the German catalog, and gamepad buttons reaching the window.
TestCase {
    id: testCase
    name: "SettingsSupport"
    when: windowShown
    visible: true
    width: 400
    height: 300

    function cleanup() {
        testSupport.useDefaultDisplay()
        SystemProperties.refreshDisplays()
        SdlGamepadKeyNavigation.disable()
        testSupport.unplugGamepad()
    }

    function test_displays_data() {
        return [
            {tag: "one", screens: ["1920x1080"]},
            {tag: "two", screens: ["2560x1440", "7680x4320"]},
            // Over 8K in one direction: not listed.
            {tag: "over 8K", screens: ["1280x720", "8640x4320", "3840x2160"]},
        ]
    }

    function test_displays(data) {
        compare(testSupport.useDisplays(data.screens), "")
        SystemProperties.refreshDisplays()
        var listed = data.screens.filter(function(size) {
            return size.split("x").every(function(n) { return Number(n) <= 8192 })
        })
        for (var i = 0; i < listed.length; i++) {
            var size = listed[i].split("x").map(Number)
            compare(SystemProperties.getNativeResolution(i), Qt.rect(0, 0, size[0], size[1]), listed[i])
            compare(SystemProperties.getSafeAreaResolution(i), Qt.rect(0, 0, size[0], size[1]), listed[i])
            // Xvfb's screens tell no rate.
            compare(SystemProperties.getRefreshRate(i), 0, listed[i])
        }
        compare(SystemProperties.getNativeResolution(listed.length), Qt.rect(0, 0, 0, 0))
    }

    function test_defaultDisplay() {
        compare(testSupport.useDisplays(["2560x1440", "7680x4320"]), "")
        SystemProperties.refreshDisplays()
        compare(SystemProperties.getNativeResolution(1), Qt.rect(0, 0, 7680, 4320))
        testSupport.useDefaultDisplay()
        SystemProperties.refreshDisplays()
        // The test's own X server: one screen, the one the windows are on.
        compare(SystemProperties.getNativeResolution(0), Qt.rect(0, 0, 1280, 720))
        compare(SystemProperties.getNativeResolution(1), Qt.rect(0, 0, 0, 0))
    }

    function test_refreshRate_data() {
        return [
            {tag: "144 Hz", hz: 144, size: "1920x1080"},
            {tag: "57 Hz", hz: 57, size: "1280x720"},
            {tag: "75 Hz", hz: 75, size: "2560x1440"},
            // SDL reads 59 Hz here; the display list counts a rate within
            // 2 Hz of 60 as 60.
            {tag: "59 Hz", hz: 59, size: "1920x1080", expected: 60},
        ]
    }

    function test_refreshRate(data) {
        compare(testSupport.useRefreshRate(data.hz, data.size), "")
        SystemProperties.refreshDisplays()
        var size = data.size.split("x").map(Number)
        compare(SystemProperties.getNativeResolution(0), Qt.rect(0, 0, size[0], size[1]))
        compare(SystemProperties.getRefreshRate(0), data.expected !== undefined ? data.expected : data.hz)
    }

    function test_badDisplays() {
        verify(testSupport.useDisplays([]) !== "")
        verify(testSupport.useDisplays(["wide"]) !== "")
        verify(testSupport.useRefreshRate(0, "1920x1080") !== "")
    }

    function test_catalog() {
        compare(qsTranslate("SettingsView", "Settings"), "Settings")
        StreamingPreferences.language = StreamingPreferences.LANG_DE
        StreamingPreferences.retranslate()
        compare(qsTranslate("SettingsView", "Settings"), "Einstellungen")
        compare(qsTranslate("SettingsView", "Video bitrate: %1 Mbps").arg(20), "Videobitrate: 20 Mbit/s")
        compare(qsTranslate("main", "Settings"), "Einstellungen")
        StreamingPreferences.language = StreamingPreferences.LANG_AUTO
        StreamingPreferences.retranslate()
        compare(qsTranslate("SettingsView", "Settings"), "Settings")
    }

    Item {
        id: receiver
        focus: true
        property var keys: []
        Keys.onPressed: function(event) {
            keys.push(event.key)
            event.accepted = true
        }
    }

    function test_gamepadButton_data() {
        return [
            {tag: "settings mode, down", settingsMode: true, button: "dpadDown", key: Qt.Key_Tab},
            {tag: "settings mode, A", settingsMode: true, button: "a", key: Qt.Key_Space},
            {tag: "pages, down", settingsMode: false, button: "dpadDown", key: Qt.Key_Down},
            {tag: "pages, B", settingsMode: false, button: "b", key: Qt.Key_Escape},
        ]
    }

    function test_gamepadButton(data) {
        testCase.Window.window.requestActivate()
        tryVerify(function() { return testCase.Window.window.active })
        receiver.forceActiveFocus()
        receiver.keys = []
        // Without a pad nothing can be pressed.
        verify(!testSupport.setGamepadButton(testSupport.gamepadButtons.a, true))
        verify(testSupport.plugGamepad())
        SdlGamepadKeyNavigation.enable()
        SdlGamepadKeyNavigation.setUiNavMode(data.settingsMode)
        SdlGamepadKeyNavigation.notifyWindowFocus(true)
        // The first poll drops what came before it.
        wait(200)
        verify(testSupport.setGamepadButton(testSupport.gamepadButtons[data.button], true))
        compare(receiver.keys, [data.key])
        verify(testSupport.setGamepadButton(testSupport.gamepadButtons[data.button], false))
        compare(receiver.keys, [data.key])
    }

    function test_gamepadButtonUnpolled() {
        verify(testSupport.plugGamepad())
        SdlGamepadKeyNavigation.enable()
        // The window has no focus as far as navigation knows: no poll.
        SdlGamepadKeyNavigation.notifyWindowFocus(false)
        verify(!testSupport.setGamepadButton(testSupport.gamepadButtons.dpadDown, true))
    }
}
