import QtQuick
import QtQuick.Controls
import QtTest

import StreamingPreferences 1.0
import SystemProperties 1.0

// Every other control of the settings page: what it shows, what it writes
// and under which key the store keeps it once the page is left.
SettingsTestCase {
    id: testCase
    name: "SettingsControls"

    // ---- check boxes --------------------------------------------------------

    // inverted: checked is the negation of the preference. shown: where the
    // box is visible at all.
    function test_checkBoxes_data() {
        return [
            { tag: "vsync", id: "vsyncCheck", pref: "enableVsync", key: "vsync" },
            { tag: "hdr", id: "enableHdr", pref: "enableHdr", key: "hdr" },
            { tag: "mute host", id: "audioPcCheck", pref: "playAudioOnHost", key: "hostaudio", inverted: true },
            { tag: "mute on focus loss", id: "muteOnFocusLossCheck", pref: "muteOnFocusLoss", key: "muteonfocusloss", needsDesktop: true },
            { tag: "game optimizations", id: "optimizeGameSettingsCheck", pref: "gameOptimizations", key: "gameopts" },
            { tag: "quit after", id: "quitAppAfter", pref: "quitAppAfter", key: "quitAppAfter" },
            { tag: "connection warnings", id: "connectionWarningsCheck", pref: "connectionWarnings", key: "connwarnings" },
            { tag: "configuration warnings", id: "configurationWarningsCheck", pref: "configurationWarnings", key: "confwarnings" },
            { tag: "keep awake", id: "keepAwakeCheck", pref: "keepAwake", key: "keepawake" },
            { tag: "remote desktop mouse", id: "absoluteMouseCheck", pref: "absoluteMouseMode", key: "mouseacceleration" },
            { tag: "trackpad", id: "absoluteTouchCheck", pref: "absoluteTouchMode", key: "abstouchmode", inverted: true },
            { tag: "swap buttons", id: "swapMouseButtonsCheck", pref: "swapMouseButtons", key: "swapmousebuttons" },
            { tag: "reverse scroll", id: "reverseScrollButtonsCheck", pref: "reverseScrollDirection", key: "reversescroll" },
            { tag: "swap face buttons", id: "swapFaceButtonsCheck", pref: "swapFaceButtons", key: "swapfacebuttons" },
            { tag: "single controller", id: "singleControllerCheck", pref: "multiController", key: "multicontroller", inverted: true },
            { tag: "gamepad mouse", id: "gamepadMouseCheck", pref: "gamepadMouse", key: "gamepadmouse" },
            { tag: "background gamepad", id: "backgroundGamepadCheck", pref: "backgroundGamepad", key: "backgroundgamepad", needsDesktop: true },
            { tag: "yuv444", id: "enableYUV444", pref: "enableYUV444", key: "yuv444" },
            { tag: "unlock bitrate", id: "unlockBitrate", pref: "unlockBitrate", key: "unlockbitrate" },
            { tag: "detect blocking", id: "detectNetworkBlocking", pref: "detectNetworkBlocking", key: "detectnetblocking" },
            { tag: "performance overlay", id: "showPerformanceOverlay", pref: "showPerformanceOverlay", key: "showperfoverlay" },
        ]
    }

    // A key press on the focused box changes the preference at once and the
    // store only once the page is left.
    function test_checkBoxes(data) {
        openSettings()
        var box = named(data.id)
        if (data.needsDesktop && !desktop) {
            verify(!box.visible)
            return
        }
        verify(box.visible)
        var before = StreamingPreferences[data.pref]
        compare(box.checked, data.inverted ? !before : before)
        var stored = testSupport.storedValue(data.key)
        compare(stored, "" + before)

        box.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(StreamingPreferences[data.pref], !before)
        compare(box.checked, data.inverted ? before : !before)
        compare(testSupport.storedValue(data.key), stored)

        leaveByBack()
        compare(testSupport.storedValue(data.key), "" + !before)
    }

    // ---- drop-down lists ----------------------------------------------------

    function test_lists_data() {
        return [
            { tag: "audio", id: "audioComboBox", pref: "audioConfig", key: "audiocfg",
              texts: ["Stereo", "5.1 surround sound", "7.1 surround sound"],
              vals: [StreamingPreferences.AC_STEREO, StreamingPreferences.AC_51_SURROUND, StreamingPreferences.AC_71_SURROUND] },
            { tag: "gui display mode", id: "uiDisplayModeComboBox", pref: "uiDisplayMode", key: "uidisplaymode", needsDesktop: true,
              texts: ["Windowed", "Maximized", "Fullscreen"],
              vals: [StreamingPreferences.UI_WINDOWED, StreamingPreferences.UI_MAXIMIZED, StreamingPreferences.UI_FULLSCREEN] },
            { tag: "decoder", id: "decoderComboBox", pref: "videoDecoderSelection", key: "videodec",
              texts: ["Automatic (Recommended)", "Force software decoding", "Force hardware decoding"],
              vals: [StreamingPreferences.VDS_AUTO, StreamingPreferences.VDS_FORCE_SOFTWARE, StreamingPreferences.VDS_FORCE_HARDWARE] },
            { tag: "codec", id: "codecComboBox", pref: "videoCodecConfig", key: "videocfg",
              texts: ["Automatic (Recommended)", "H.264", "HEVC (H.265)", "AV1"],
              vals: [StreamingPreferences.VCC_AUTO, StreamingPreferences.VCC_FORCE_H264, StreamingPreferences.VCC_FORCE_HEVC,
                     StreamingPreferences.VCC_FORCE_AV1] },
            { tag: "language", id: "languageComboBox", pref: "language", key: "language",
              texts: ["Automatic", "Deutsch", "English"], vals: [StreamingPreferences.LANG_AUTO, StreamingPreferences.LANG_DE,
                                                                 StreamingPreferences.LANG_EN] },
        ]
    }

    // Each entry stores its own value, chosen with Right from the first.
    function test_lists(data) {
        openSettings()
        var list = named(data.id)
        if (data.needsDesktop && !desktop) {
            verify(!list.visible)
            return
        }
        compare(texts(list).slice(0, data.texts.length), data.texts)
        compare(list.currentIndex, 0)
        list.forceActiveFocus(Qt.TabFocusReason)
        for (var i = 1; i < data.vals.length; i++) {
            keyClick(Qt.Key_Right)
            compare(list.currentIndex, i)
            compare(StreamingPreferences[data.pref], data.vals[i])
        }
        compare(testSupport.storedValue(data.key), "" + data.vals[0])
        leaveByBack()
        compare(testSupport.storedValue(data.key), "" + data.vals[data.vals.length - 1])
    }

    function test_languageListOffersTwentyFive() {
        openSettings()
        var list = named("languageComboBox")
        compare(list.count, 25)
        compare(list.textAt(24), "தமிழ்")
    }

    // The renderer list is for the Apple build only; hidden, it still
    // writes an unoffered value back.
    function test_rendererList() {
        StreamingPreferences.rendererSelection = 9
        openSettings()
        verify(!named("rendererComboBox").visible)
        compare(StreamingPreferences.rendererSelection, StreamingPreferences.RS_AUTO)
    }

    // ---- display mode ------------------------------------------------------

    function windowModeTexts() {
        var names = {}
        names[StreamingPreferences.WM_FULLSCREEN] = "Fullscreen"
        names[StreamingPreferences.WM_FULLSCREEN_DESKTOP] = "Borderless windowed"
        names[StreamingPreferences.WM_WINDOWED] = "Windowed"
        var order = [StreamingPreferences.WM_FULLSCREEN, StreamingPreferences.WM_FULLSCREEN_DESKTOP, StreamingPreferences.WM_WINDOWED]
        var recommended = StreamingPreferences.recommendedFullScreenMode
        var result = [names[recommended] + " (Recommended)"]
        for (var i = 0; i < order.length; i++) {
            if (order[i] !== recommended) {
                result.push(names[order[i]])
            }
        }
        return result
    }

    function test_windowModeList_data() {
        return [
            { tag: "enabled", alwaysFullScreen: false },
            { tag: "renderer always full screen", alwaysFullScreen: true },
        ]
    }

    // Recommended first; disabled for an always-full-screen renderer, it
    // still shows and stores the saved mode.
    function test_windowModeList(data) {
        SystemProperties.rendererAlwaysFullScreen = data.alwaysFullScreen
        StreamingPreferences.windowMode = StreamingPreferences.WM_WINDOWED
        openSettings()
        var list = named("windowModeComboBox")
        if (!desktop) {
            verify(!list.visible)
            return
        }
        compare(texts(list), windowModeTexts())
        compare(list.enabled, !data.alwaysFullScreen)
        compare(list.currentText, "Windowed")
        compare(StreamingPreferences.windowMode, StreamingPreferences.WM_WINDOWED)
        leaveByBack()
        compare(testSupport.storedValue("windowmode"), "" + StreamingPreferences.WM_WINDOWED)
    }

    // ---- stored values the lists do not offer --------------------------------

    function test_storedGarbage() {
        StreamingPreferences.audioConfig = 7
        StreamingPreferences.windowMode = 9
        StreamingPreferences.uiDisplayMode = 9
        StreamingPreferences.language = StreamingPreferences.LANG_UK
        StreamingPreferences.captureSysKeysMode = 5
        StreamingPreferences.videoCodecConfig = StreamingPreferences.VCC_FORCE_HEVC_HDR_DEPRECATED
        StreamingPreferences.save()
        openSettings()
        compare(window.clearOnBack, true)
        leaveByBack()
        compare(testSupport.storedValue("audiocfg"), "" + StreamingPreferences.AC_STEREO)
        compare(testSupport.storedValue("videocfg"), "" + StreamingPreferences.VCC_AUTO)
        // A language not offered is Automatic, applied as a change.
        compare(testSupport.storedValue("language"), "" + StreamingPreferences.LANG_AUTO)
        if (desktop) {
            compare(testSupport.storedValue("windowmode"), "" + StreamingPreferences.recommendedFullScreenMode)
            compare(testSupport.storedValue("uidisplaymode"), "" + StreamingPreferences.UI_WINDOWED)
            compare(testSupport.storedValue("capturesyskeys"), "" + StreamingPreferences.CSK_FULLSCREEN)
        } else {
            // Hidden lists neither read nor write.
            compare(testSupport.storedValue("windowmode"), "9")
            compare(testSupport.storedValue("uidisplaymode"), "9")
            compare(testSupport.storedValue("capturesyskeys"), "" + StreamingPreferences.CSK_OFF)
        }
    }

    // ---- the sequences between controls --------------------------------------

    function test_framePacingFollowsVsync() {
        StreamingPreferences.framePacing = true
        openSettings()
        var vsync = named("vsyncCheck")
        var pacing = named("framePacingCheck")
        verify(pacing.checked)
        verify(pacing.enabled)
        mouseClick(vsync)
        verify(!pacing.checked)
        verify(!pacing.enabled)
        compare(StreamingPreferences.framePacing, false)
        mouseClick(vsync)
        verify(pacing.enabled)
        verify(!pacing.checked)
        mouseClick(pacing)
        compare(StreamingPreferences.framePacing, true)
        // After the user's click the box still follows V-Sync.
        mouseClick(vsync)
        verify(!pacing.checked)
        compare(StreamingPreferences.framePacing, false)
    }

    // Built while V-Sync is off, the page leaves the stored choice alone.
    function test_framePacingKeptWhileVsyncOff() {
        StreamingPreferences.enableVsync = false
        StreamingPreferences.framePacing = true
        openSettings()
        var pacing = named("framePacingCheck")
        verify(!pacing.checked)
        verify(!pacing.enabled)
        compare(StreamingPreferences.framePacing, true)
        mouseClick(named("vsyncCheck"))
        verify(pacing.checked)
        compare(StreamingPreferences.framePacing, true)
    }

    function test_hdrFollowsSupport() {
        StreamingPreferences.enableHdr = true
        openSettings()
        var box = named("enableHdr")
        verify(box.checked)
        compare(box.ToolTip.text, "The stream will be HDR-capable, but some games may require an HDR monitor on your host PC to enable HDR mode.")
        SystemProperties.supportsHdr = false
        verify(!box.checked)
        verify(!box.enabled)
        compare(box.ToolTip.text, "HDR streaming is not supported on this PC.")
        compare(StreamingPreferences.enableHdr, false)
        leaveByBack()

        // A page built without support writes nothing.
        StreamingPreferences.enableHdr = true
        openSettings()
        verify(!named("enableHdr").checked)
        compare(StreamingPreferences.enableHdr, true)
    }

    function test_captureSystemKeys() {
        openSettings()
        var box = named("captureSysKeysCheck")
        var list = named("captureSysKeysModeComboBox")
        if (!desktop) {
            // Without a desktop the box is checked and disabled, the list
            // disabled: the mode stored is off.
            verify(box.checked)
            verify(!box.enabled)
            verify(!list.enabled)
            compare(StreamingPreferences.captureSysKeysMode, StreamingPreferences.CSK_OFF)
            return
        }
        verify(!box.checked)
        verify(!list.enabled)
        mouseClick(box)
        verify(list.enabled)
        compare(StreamingPreferences.captureSysKeysMode, StreamingPreferences.CSK_FULLSCREEN)
        list.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(list.currentText, "always")
        compare(StreamingPreferences.captureSysKeysMode, StreamingPreferences.CSK_ALWAYS)
        mouseClick(box)
        verify(!list.enabled)
        compare(StreamingPreferences.captureSysKeysMode, StreamingPreferences.CSK_OFF)
        leaveByBack()
        compare(testSupport.storedValue("capturesyskeys"), "" + StreamingPreferences.CSK_OFF)
    }

    // The initialisation stores the saved mode again, not off.
    function test_captureSystemKeysStoredMode() {
        StreamingPreferences.captureSysKeysMode = StreamingPreferences.CSK_ALWAYS
        openSettings()
        if (!desktop) {
            compare(StreamingPreferences.captureSysKeysMode, StreamingPreferences.CSK_OFF)
            return
        }
        verify(named("captureSysKeysCheck").checked)
        compare(named("captureSysKeysModeComboBox").currentText, "always")
        compare(StreamingPreferences.captureSysKeysMode, StreamingPreferences.CSK_ALWAYS)
    }

    function test_languageChoice() {
        openSettings()
        var list = named("languageComboBox")
        list.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(StreamingPreferences.language, StreamingPreferences.LANG_DE)
        compare(window.clearOnBack, true)
        // Choosing the language in use does nothing.
        window.clearOnBack = false
        list.activated(list.currentIndex)
        compare(window.clearOnBack, false)
    }
}
