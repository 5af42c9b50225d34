import QtQuick
import QtQuick.Controls
import QtTest

import SdlGamepadKeyNavigation 1.0
import StreamingPreferences 1.0
import SystemProperties 1.0

// The settings page in the main window, as the user opens it: what each
// control writes, when the store is written, the stream format with its
// custom entries and the automatic bitrate.
SettingsTestCase {
    id: testCase
    name: "SettingsView"

    function buttonWithRole(dialog, role) {
        var box = dialog.footer
        for (var i = 0; i < box.count; i++) {
            if (box.itemAt(i).DialogButtonBox.buttonRole === role) {
                return box.itemAt(i)
            }
        }
        return null
    }

    // ---- saving -----------------------------------------------------------

    function test_leaving_data() {
        return [
            { tag: "back", how: "back" },
            { tag: "page pushed over it", how: "push" },
            { tag: "window destroyed", how: "destroy" },
        ]
    }

    // Controls write the preferences at once; the store only when the page
    // is left, covered or destroyed.
    function test_leaving(data) {
        openSettings()
        var box = named("vsyncCheck")
        mouseClick(box)
        compare(StreamingPreferences.enableVsync, false)
        compare(testSupport.storedValue("vsync"), "true")

        if (data.how === "back") {
            leaveByBack()
        } else if (data.how === "push") {
            var stack = named("stackView")
            stack.push(Qt.createQmlObject("import QtQuick; Item {}", stack, "cover"))
            tryVerify(function() { return !stack.busy })
        } else {
            window.destroy()
            window = Qt.createQmlObject("import QtQuick; Window { property bool pollingActive: false }", testCase, "stub")
            wait(0)
        }
        compare(testSupport.storedValue("vsync"), "false")
    }

    // ---- check boxes of the stream format ------------------------------------

    function test_yuv444AdjustsTheBitrate_data() {
        return [
            { tag: "auto", auto: true, expected: 40000 },
            { tag: "manual", auto: false, expected: 10000 },
        ]
    }

    function test_yuv444AdjustsTheBitrate(data) {
        StreamingPreferences.width = 1920
        StreamingPreferences.height = 1080
        StreamingPreferences.bitrateKbps = 10000
        StreamingPreferences.autoAdjustBitrate = data.auto
        openSettings()
        mouseClick(named("enableYUV444"))
        compare(StreamingPreferences.enableYUV444, true)
        compare(StreamingPreferences.bitrateKbps, data.expected)
        compare(named("slider").value, data.expected)
    }

    function test_unlockOffLowersTheBitrate() {
        StreamingPreferences.unlockBitrate = true
        StreamingPreferences.bitrateKbps = 300000
        StreamingPreferences.autoAdjustBitrate = false
        openSettings()
        compare(named("slider").to, 500000)
        compare(named("slider").value, 300000)
        mouseClick(named("unlockBitrate"))
        compare(StreamingPreferences.unlockBitrate, false)
        compare(StreamingPreferences.bitrateKbps, 150000)
        compare(named("slider").value, 150000)
        compare(named("bitrateTitle").text, "Video bitrate: 150 Mbps")
    }

    // ---- resolution, frame rate and bitrate --------------------------------

    function test_defaultLists() {
        openSettings()
        // The test screen is 1280x720, a duplicate of 720p.
        compare(texts(named("resolutionComboBox")), ["720p", "1080p", "1440p", "4K", "Custom"])
        compare(named("resolutionComboBox").currentText, "720p")
        compare(texts(named("fpsComboBox")), ["30 FPS", "60 FPS", "Custom"])
        compare(named("fpsComboBox").currentText, "60 FPS")
    }

    function test_bitrateFollowsTheFormat_data() {
        return [
            { tag: "4K60", resolution: "4K", fps: "60 FPS", bitrate: 80000, title: "Video bitrate: 80 Mbps" },
            { tag: "1080p30", resolution: "1080p", fps: "30 FPS", bitrate: 10000, title: "Video bitrate: 10 Mbps" },
            { tag: "1080p custom 144", resolution: "1080p", customFps: "144", bitrate: 31000, title: "Video bitrate: 31 Mbps" },
        ]
    }

    function test_bitrateFollowsTheFormat(data) {
        openSettings()
        choose(named("resolutionComboBox"), data.resolution)
        if (data.customFps) {
            choose(named("fpsComboBox"), "Custom")
            var dialog = named("customFpsDialog")
            tryVerify(function() { return dialog.opened })
            for (var i = 0; i < data.customFps.length; i++) {
                keyClick(data.customFps[i])
            }
            keyClick(Qt.Key_Return)
            tryVerify(function() { return !dialog.visible })
            compare(named("fpsComboBox").currentText, "Custom (" + data.customFps + " FPS)")
        } else {
            choose(named("fpsComboBox"), data.fps)
        }
        compare(StreamingPreferences.bitrateKbps, data.bitrate)
        compare(named("slider").value, data.bitrate)
        compare(named("bitrateTitle").text, data.title)
        verify(!named("resetBitrateButton").visible)
        compare(StreamingPreferences.autoAdjustBitrate, true)
    }

    // A user's move turns the automatic bitrate off until reset.
    function test_sliderMoveThenReset() {
        openSettings()
        var slider = named("slider")
        slider.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(StreamingPreferences.autoAdjustBitrate, false)
        var moved = StreamingPreferences.bitrateKbps
        compare(moved, StreamingPreferences.getDefaultBitrate(1280, 720, 60, false) + 500)
        compare(named("bitrateTitle").text, "Video bitrate: " + (moved / 1000) + " Mbps")

        choose(named("resolutionComboBox"), "4K")
        compare(StreamingPreferences.width, 3840)
        compare(StreamingPreferences.bitrateKbps, moved)

        var reset = named("resetBitrateButton")
        verify(reset.visible)
        compare(reset.text, "Use Default (80 Mbps)")
        mouseClick(reset)
        compare(StreamingPreferences.bitrateKbps, 80000)
        compare(StreamingPreferences.autoAdjustBitrate, true)
        compare(slider.value, 80000)
        tryVerify(function() { return !reset.visible })
    }

    // A default above the limit is clamped, also while the slider already
    // sits at its upper bound (which would emit no change).
    function test_defaultAboveTheLimit() {
        StreamingPreferences.width = 3840
        StreamingPreferences.height = 2160
        StreamingPreferences.bitrateKbps = 150000
        openSettings()
        compare(named("slider").value, 150000)
        verify(StreamingPreferences.getDefaultBitrate(3840, 2160, 360, false) > 150000)
        choose(named("fpsComboBox"), "Custom")
        var dialog = named("customFpsDialog")
        tryVerify(function() { return dialog.opened })
        keyClick("3")
        keyClick("6")
        keyClick("0")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !dialog.visible })
        compare(StreamingPreferences.fps, 360)
        compare(StreamingPreferences.bitrateKbps, 150000)
        compare(named("slider").value, 150000)
    }

    function test_storedBitrateOutsideTheRange_data() {
        return [
            { tag: "above", stored: 600000, expected: 150000 },
            { tag: "below", stored: 100, expected: 500 },
        ]
    }

    function test_storedBitrateOutsideTheRange(data) {
        StreamingPreferences.bitrateKbps = data.stored
        StreamingPreferences.autoAdjustBitrate = false
        openSettings()
        compare(StreamingPreferences.bitrateKbps, data.expected)
        leaveByBack()
        compare(testSupport.storedValue("bitrate"), "" + data.expected)
    }

    function test_savedFormatNotOffered() {
        StreamingPreferences.width = 1600
        StreamingPreferences.height = 900
        StreamingPreferences.fps = 75
        openSettings()
        var resolutions = named("resolutionComboBox")
        compare(resolutions.currentText, "Custom (1600x900)")
        compare(texts(resolutions).filter(function(t) { return t.indexOf("Custom") === 0 }).length, 1)
        compare(named("fpsComboBox").currentText, "Custom (75 FPS)")
        compare(StreamingPreferences.width, 1600)
        compare(StreamingPreferences.fps, 75)
    }

    // ---- custom values ------------------------------------------------------

    // placeholder: the custom entry's size before the dialog opens ("" for
    // the unset entry, else "WxH" stored beforehand). typed: keys typed into
    // the width field (the height field gets "720"); set: text put in the
    // field as an input method would. locale: the validator's locale.
    function test_customResolution_data() {
        return [
            { tag: "255", typed: "255", ok: false, stored: null },
            { tag: "256", typed: "256", ok: true, stored: [256, 720] },
            { tag: "8192", typed: "8192", ok: true, stored: [8192, 720] },
            { tag: "8193 set", set: "8193", ok: false, stored: null },
            { tag: "empty without placeholder", typed: "", ok: false, stored: null },
            { tag: "empty with placeholder", placeholder: "1600x900", typed: "", ok: true, stored: [1600, 720] },
            { tag: "empty with placeholder 100", placeholder: "100x900", typed: "", ok: false, stored: null },
            { tag: "grouped english", typed: "1,600", locale: "en_US", ok: false, stored: null },
            { tag: "grouped german", typed: "1.600", locale: "de_DE", ok: false, stored: null },
            { tag: "arabic-indic digits", set: "\u0661\u0666\u0660\u0660", ok: false, stored: null },
            { tag: "plus sign", typed: "+300", ok: false, stored: null },
            { tag: "leading zero", typed: "0300", ok: true, stored: [300, 720] },
        ]
    }

    function test_customResolution(data) {
        if (data.placeholder) {
            var size = data.placeholder.split("x")
            StreamingPreferences.width = parseInt(size[0])
            StreamingPreferences.height = parseInt(size[1])
        }
        openSettings()
        var list = named("resolutionComboBox")
        var before = list.currentIndex
        var beforeWidth = StreamingPreferences.width
        var customIndex = list.count - 1
        if (data.placeholder) {
            // The stored custom size is selected; take 720p first, as a user
            // returning to the custom entry would.
            choose(list, "720p")
            before = list.currentIndex
            beforeWidth = StreamingPreferences.width
        }
        choose(list, list.textAt(customIndex))
        var dialog = named("customResolutionDialog")
        tryVerify(function() { return dialog.opened })
        var widthField = named("widthField")
        var heightField = named("heightField")
        verify(widthField.activeFocus)
        compare(widthField.placeholderText, data.placeholder ? data.placeholder.split("x")[0] : "")
        if (data.locale) {
            widthField.validator.locale = data.locale
        }
        if (data.set) {
            widthField.text = data.set
        }
        for (var i = 0; i < (data.typed ? data.typed.length : 0); i++) {
            keyClick(data.typed[i])
        }
        if (data.typed && data.typed.length > 0 && !data.set) {
            compare(widthField.text, data.typed)
        }
        heightField.text = "720"
        compare(buttonWithRole(dialog, DialogButtonBox.AcceptRole).enabled, data.ok)

        widthField.forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !dialog.visible })
        compare(widthField.text, "")
        compare(heightField.text, "")
        if (data.stored) {
            compare(StreamingPreferences.width, data.stored[0])
            compare(StreamingPreferences.height, data.stored[1])
            compare(list.currentIndex, customIndex)
            compare(list.currentText, "Custom (" + data.stored[0] + "x" + data.stored[1] + ")")
        } else {
            compare(list.currentIndex, before)
            compare(StreamingPreferences.width, beforeWidth)
        }
    }

    // Cancel returns to the previous entry; an accepted size is the next
    // opening's placeholder, so Ok needs no typing then.
    function test_customResolutionCancelAndReopen() {
        openSettings()
        var list = named("resolutionComboBox")
        var dialog = named("customResolutionDialog")
        choose(list, "Custom")
        tryVerify(function() { return dialog.opened })
        verify(!buttonWithRole(dialog, DialogButtonBox.AcceptRole).enabled)
        mouseClick(buttonWithRole(dialog, DialogButtonBox.RejectRole))
        tryVerify(function() { return !dialog.visible })
        compare(list.currentText, "720p")

        choose(list, "Custom")
        tryVerify(function() { return dialog.opened })
        keyClick("1"); keyClick("6"); keyClick("0"); keyClick("0")
        named("heightField").forceActiveFocus()
        keyClick("9"); keyClick("0"); keyClick("0")
        mouseClick(buttonWithRole(dialog, DialogButtonBox.AcceptRole))
        tryVerify(function() { return !dialog.visible })
        compare(list.currentText, "Custom (1600x900)")

        choose(list, "1080p")
        choose(list, "Custom (1600x900)")
        tryVerify(function() { return dialog.opened })
        compare(named("widthField").placeholderText, "1600")
        compare(named("heightField").placeholderText, "900")
        verify(buttonWithRole(dialog, DialogButtonBox.AcceptRole).enabled)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !dialog.visible })
        compare(list.currentText, "1080p")
        compare(StreamingPreferences.width, 1920)
    }

    function test_customFps_data() {
        return [
            { tag: "9", typed: "9", stored: null },
            { tag: "10", typed: "10", stored: 10 },
            { tag: "9999", typed: "9999", stored: 9999 },
        ]
    }

    function test_customFps(data) {
        openSettings()
        var list = named("fpsComboBox")
        choose(list, "Custom")
        var dialog = named("customFpsDialog")
        tryVerify(function() { return dialog.opened })
        verify(named("fpsField").activeFocus)
        for (var i = 0; i < data.typed.length; i++) {
            keyClick(data.typed[i])
        }
        compare(buttonWithRole(dialog, DialogButtonBox.AcceptRole).enabled, data.stored !== null)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !dialog.visible })
        if (data.stored !== null) {
            compare(StreamingPreferences.fps, data.stored)
            compare(list.currentText, "Custom (" + data.stored + " FPS)")
        } else {
            compare(StreamingPreferences.fps, 60)
            compare(list.currentText, "60 FPS")
        }
    }

    function test_customDialogButtonKeys_data() {
        return [
            { tag: "resolution, return on ok", list: "resolutionComboBox", dialog: "customResolutionDialog",
              typed: { widthField: "1600", heightField: "900" }, role: DialogButtonBox.AcceptRole,
              key: Qt.Key_Return, shown: "Custom (1600x900)" },
            { tag: "resolution, keypad enter on cancel", list: "resolutionComboBox", dialog: "customResolutionDialog",
              typed: { widthField: "1600", heightField: "900" }, role: DialogButtonBox.RejectRole,
              key: Qt.Key_Enter, shown: "720p" },
            { tag: "frame rate, keypad enter on ok", list: "fpsComboBox", dialog: "customFpsDialog",
              typed: { fpsField: "75" }, role: DialogButtonBox.AcceptRole, key: Qt.Key_Enter, shown: "Custom (75 FPS)" },
            { tag: "frame rate, return on cancel", list: "fpsComboBox", dialog: "customFpsDialog",
              typed: { fpsField: "75" }, role: DialogButtonBox.RejectRole, key: Qt.Key_Return, shown: "60 FPS" },
        ]
    }

    // Tab from the fields to the buttons: Return and keypad Enter click the
    // one holding the focus, as Space does.
    function test_customDialogButtonKeys(data) {
        openSettings()
        var list = named(data.list)
        var dialog = named(data.dialog)
        choose(list, "Custom")
        tryVerify(function() { return dialog.opened })
        for (var field in data.typed) {
            named(field).forceActiveFocus(Qt.TabFocusReason)
            for (var i = 0; i < data.typed[field].length; i++) {
                keyClick(data.typed[field][i])
            }
        }
        var target = buttonWithRole(dialog, data.role)
        verify(target.enabled)
        for (var tabs = 0; tabs < 4 && !target.activeFocus; tabs++) {
            keyClick(Qt.Key_Tab)
        }
        verify(target.activeFocus, "Tab never reached " + target.text)
        keyClick(data.key, data.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
        tryVerify(function() { return !dialog.visible })
        compare(list.currentText, data.shown)
    }

    // Tab past the last control wraps onto the toolbar; Escape there still
    // leaves the page.
    function test_escapeAfterTabWrapsToToolbar() {
        var page = openSettings()
        named("resolutionComboBox").forceActiveFocus(Qt.TabFocusReason)
        for (var step = 0; step < 100 && !(window.activeFocusItem instanceof ToolButton); step++) {
            keyClick(Qt.Key_Tab)
        }
        verify(window.activeFocusItem instanceof ToolButton, "Tab never reached the toolbar")
        keyClick(Qt.Key_Escape)
        var stack = named("stackView")
        tryVerify(function() { return stack.depth === 1 && !stack.busy })
        verify(stack.currentItem !== page)
    }

    // A later size limit drops the larger entries, never the chosen one.
    function test_laterSizeLimit() {
        StreamingPreferences.width = 2560
        StreamingPreferences.height = 1440
        openSettings()
        SystemProperties.maximumResolution = Qt.size(1920, 1080)
        var list = named("resolutionComboBox")
        compare(texts(list), ["720p", "1080p", "1440p", "Custom"])
        compare(list.currentText, "1440p")
        compare(StreamingPreferences.width, 2560)
    }

    function test_sizeLimitAtOpening() {
        SystemProperties.maximumResolution = Qt.size(1920, 1080)
        openSettings()
        compare(texts(named("resolutionComboBox")), ["720p", "1080p", "Custom"])
    }

    // ---- page mechanics -----------------------------------------------------

    // A gamepad focuses the resolution list; Tab walks every control, each
    // kept in view with room around it.
    function test_gamepadFocusesTheResolutionList() {
        verify(testSupport.plugGamepad())
        try {
            var page = openSettings()
            tryVerify(function() { return named("resolutionComboBox").activeFocus })
        } finally {
            testSupport.unplugGamepad()
        }
    }

    function test_firstTabReachesTheResolutionList() {
        var page = openSettings()
        tryVerify(function() { return page.activeFocus })
        keyClick(Qt.Key_Tab)
        verify(named("resolutionComboBox").activeFocus)
        // From a control, Tab walks on as usual.
        keyClick(Qt.Key_Tab)
        verify(named("fpsComboBox").activeFocus)
    }

    // Empty when the item sits in view with 50 px of room above and below
    // (less only where the page cannot scroll further), else what is wrong.
    function viewPlacement(page, item) {
        var top = item.mapToItem(page, 0, 0).y
        var bottom = top + item.height
        var atTop = page.contentY <= 0
        var atEnd = page.contentY >= page.contentHeight - page.height - 1
        if (!(top >= 50 - 1 || (atTop && top >= 0))) {
            return "too close to the top: " + top
        }
        if (!(bottom <= page.height - 50 + 1 || (atEnd && bottom <= page.height + 1))) {
            return "too close to the bottom: " + bottom + " of " + page.height
        }
        return ""
    }

    // tabs: Tabs pressed in a row before the page is looked at; the later
    // ones come while the scroll to the earlier control is still under way.
    function test_tabKeepsTheFocusedControlInView_data() {
        return [
            { tag: "one Tab at a time", tabs: 1 },
            { tag: "Tabs during the scroll", tabs: 3 },
        ]
    }

    function test_tabKeepsTheFocusedControlInView(data) {
        var page = openSettings()
        var scroll = findChild(page, "autoScrollAnimation")
        verify(scroll, "no scroll animation on the page")
        named("resolutionComboBox").forceActiveFocus(Qt.TabFocusReason)
        var seen = {}
        for (var step = 0; step < 60; step++) {
            var item = null
            for (var tab = 0; tab < data.tabs; tab++) {
                if (tab > 0) {
                    // A frame or two of the scroll under way.
                    wait(30)
                }
                keyClick(Qt.Key_Tab)
                item = window.activeFocusItem
                if (!page.isChildOfFlickable(item)) {
                    break
                }
                seen[item.objectName] = true
            }
            if (!page.isChildOfFlickable(item)) {
                break
            }
            // The scroll advances with the window's frames, which come late
            // on a loaded machine: where the page comes to rest is what
            // counts, however late.
            tryVerify(function() { return !scroll.running }, 60000, "the scroll to " + item.objectName + " never ended")
            var placement = viewPlacement(page, item)
            verify(placement === "", item.objectName + " " + placement)
        }
        verify(seen["showPerformanceOverlay"], "the last control was never reached: " + Object.keys(seen))
        verify(seen["slider"])
        verify(seen["keepAwakeCheck"])
    }

    function test_comboBoxWidthFollowsItsWidestEntry() {
        openSettings()
        var list = named("audioComboBox")
        verify(list.textWidth > 0)
        var metrics = Qt.createQmlObject("import QtQuick; TextMetrics {}", testCase, "metrics")
        metrics.font = list.font
        metrics.text = "7.1 surround sound"
        verify(list.textWidth >= Math.floor(metrics.width))
        compare(list.implicitWidth, Math.min(list.desiredWidth, list.maximumWidth))
        metrics.destroy()
    }

    // Left and right choose, as a user's choice (the preference follows).
    function test_leftAndRightChoose() {
        openSettings()
        var list = named("audioComboBox")
        list.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(StreamingPreferences.audioConfig, StreamingPreferences.AC_51_SURROUND)
        keyClick(Qt.Key_Left)
        compare(StreamingPreferences.audioConfig, StreamingPreferences.AC_STEREO)
    }

    // ---- the displays' sizes and rates ----------------------------------------

    // screens: Xvfb screens (0 Hz); rate: one Xorg screen of 1920x1080 at
    // that rate (59 counts as 60). limit: the decoder's maximum size.
    function test_displays_data() {
        return [
            { tag: "1080p screen", screens: ["1920x1080"],
              resolutions: ["720p", "1080p", "1440p", "4K", "Custom"], rates: ["30 FPS", "60 FPS", "Custom"] },
            { tag: "1440p and 8K screens", screens: ["2560x1440", "7680x4320"],
              resolutions: ["720p", "1080p", "1440p", "4K", "Native (7680x4320)", "Custom"], rates: ["30 FPS", "60 FPS", "Custom"] },
            { tag: "limited to 1080p", screens: ["2560x1440", "7680x4320"], limit: Qt.size(1920, 1080),
              resolutions: ["720p", "1080p", "Custom"], rates: ["30 FPS", "60 FPS", "Custom"] },
            { tag: "144 Hz", rate: 144,
              resolutions: ["720p", "1080p", "1440p", "4K", "Custom"], rates: ["30 FPS", "60 FPS", "144 FPS", "Custom"] },
            { tag: "59 Hz", rate: 59,
              resolutions: ["720p", "1080p", "1440p", "4K", "Custom"], rates: ["30 FPS", "60 FPS", "Custom"] },
        ]
    }

    function test_displays(data) {
        if (data.rate) {
            var failure = testSupport.useRefreshRate(data.rate)
            if (failure !== "") {
                skip("no Xorg display at " + data.rate + " Hz: " + failure)
            }
        } else {
            compare(testSupport.useDisplays(data.screens), "")
        }
        if (data.limit) {
            SystemProperties.maximumResolution = data.limit
        }
        openSettings()
        compare(texts(named("resolutionComboBox")), data.resolutions)
        compare(texts(named("fpsComboBox")), data.rates)
        compare(named("resolutionComboBox").currentText, "720p")
        compare(named("fpsComboBox").currentText, "60 FPS")
    }

    // A notch's safe area and the native size go in by pixel count.
    function test_notchEntries() {
        openSettings()
        var list = named("resolutionComboBox")
        list.addDetectedResolution("Native", Qt.rect(0, 0, 2560, 1664))
        list.addDetectedResolution("Native (Excluding Notch)", Qt.rect(0, 0, 2560, 1600))
        list.addDetectedResolution("Native", Qt.rect(0, 0, 1920, 1080))
        compare(texts(list), ["720p", "1080p", "1440p", "Native (Excluding Notch) (2560x1600)", "Native (2560x1664)",
                              "4K", "Custom"])
    }

    // ---- language -------------------------------------------------------------

    // Another language retranslates at once; script-built texts follow, and
    // the next Back leads to the first page.
    function test_languageChange() {
        openSettings()
        var list = named("languageComboBox")
        list.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(StreamingPreferences.language, StreamingPreferences.LANG_DE)
        compare(window.clearOnBack, true)
        var stack = named("stackView")
        tryCompare(stack.currentItem, "objectName", "Einstellungen")
        compare(named("bitrateTitle").text, "Videobitrate: " + (StreamingPreferences.bitrateKbps / 1000) + " Mbit/s")
        if (desktop) {
            var modes = named("windowModeComboBox")
            var recommended = modes.textAt(0)
            verify(recommended.indexOf(" (Empfohlen)") > 0, recommended)
            verify(texts(modes).indexOf("Fenster") >= 0, texts(modes))
        }
        leaveByBack()
        compare(window.clearOnBack, false)
    }

    // ---- gamepad -----------------------------------------------------------------

    function pressButton(name) {
        var button = testSupport.gamepadButtons[name]
        verify(testSupport.setGamepadButton(button, true), name + " pressed")
        verify(testSupport.setGamepadButton(button, false), name + " released")
    }

    // Down on the pad walks the controls; in an open list it walks the
    // entries, and B closes it.
    function test_gamepadWalksThePage() {
        verify(testSupport.plugGamepad())
        SdlGamepadKeyNavigation.enable()
        SdlGamepadKeyNavigation.notifyWindowFocus(true)
        var page = openSettings()
        tryVerify(function() { return named("resolutionComboBox").activeFocus })
        wait(200)
        var seen = {}
        for (var step = 0; step < 60 && !seen["showPerformanceOverlay"]; step++) {
            pressButton("dpadDown")
            var item = window.activeFocusItem
            verify(page.isChildOfFlickable(item), "focus left the page at step " + step)
            seen[item.objectName] = true
        }
        verify(seen["showPerformanceOverlay"], "the last control was not reached: " + Object.keys(seen))
        verify(seen["keepAwakeCheck"])
        verify(seen["audioComboBox"])

        var list = named("audioComboBox")
        list.forceActiveFocus(Qt.TabFocusReason)
        pressButton("a")
        tryVerify(function() { return list.popup.opened })
        var before = list.highlightedIndex
        pressButton("dpadDown")
        compare(list.highlightedIndex, before + 1)
        verify(list.activeFocus || list.popup.activeFocus || list.popup.contentItem.activeFocus)
        pressButton("b")
        tryVerify(function() { return !list.popup.visible })
        // Back to walking the controls.
        pressButton("dpadDown")
        verify(!list.activeFocus)
        SdlGamepadKeyNavigation.disable()
    }
}
