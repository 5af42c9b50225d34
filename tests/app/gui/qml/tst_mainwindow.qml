import QtQuick
import QtQuick.Controls
import QtTest

import ComputerManager 1.0
import StreamingPreferences 1.0
import SystemProperties 1.0

import "Screenshot.js" as Screenshot

// The main window as the program loads it, on the host grid: going back,
// the settings page, quitting, adding a host, polling and the toolbar.
TestCase {
    id: testCase
    name: "MainWindow"
    when: windowShown
    visible: true

    property var window: null
    // The root context holds a launcher, as in a command-line run.
    property bool launcherSet: false
    // A gamepad is plugged in and the window's navigation has opened it.
    property bool padReady: false

    Component {
        id: launcherComponent
        StandInLauncher {}
    }

    function named(name) {
        var found = findChild(window, name)
        verify(found, "no object named " + name)
        return found
    }

    function initTestCase() {
        testSupport.countPollingStarts()
    }

    function init() {
        var component = Qt.createComponent("qrc:/gui/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        tryVerify(function() { return window.visible && named("stackView").depth === 1 })
        // Keys go to the active window, as they do for the user.
        window.requestActivate()
        tryVerify(function() { return window.active })
        tryVerify(function() { return named("stackView").currentItem.activeFocus })
    }

    function cleanup() {
        testSupport.unplugGamepad()
        padReady = false
        if (launcherSet) {
            testSupport.setRootProperty("launcher", undefined)
            launcherSet = false
        }
        // Hiding gives the polling reference back, as the program's window does.
        window.visible = false
        tryVerify(function() { return !window.pollingActive })
        window.destroy()
        window = null
    }

    function waitClosed(dialog) {
        tryVerify(function() { return !dialog.visible })
    }

    function buttonWithRole(dialog, role) {
        var box = findChild(dialog.footer, "dialogButtonBox") || dialog.footer
        for (var i = 0; i < box.count; i++) {
            if (box.itemAt(i).DialogButtonBox.buttonRole === role) {
                return box.itemAt(i)
            }
        }
        return null
    }

    function pressOn(button, key) {
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(key)
    }

    function test_startsOnHostGrid() {
        var stack = named("stackView")
        compare(stack.currentItem.objectName, "Computers")
        verify(named("addPcButton").visible)
        verify(!named("backButton").visible)
        verify(!named("versionLabel").visible)
        verify(!named("discordButton").visible)
        verify(!named("updateButton").visible)
        compare(named("helpButton").visible, SystemProperties.hasBrowser)
        verify(named("settingsButton").visible)
        compare(window.width, 1280)
        compare(window.clearOnBack, false)
    }

    function test_titleByWidth_data() {
        return [
            { tag: "wide", width: 1000, centred: true },
            { tag: "just over", width: 701, centred: true },
            { tag: "at the limit", width: 700, centred: false },
            { tag: "narrow", width: 500, centred: false },
        ]
    }

    // Narrow toolbars show the title in the row instead of the centre.
    function test_titleByWidth(data) {
        var toolBar = named("toolBar")
        toolBar.width = data.width
        compare(named("titleLabel").visible, data.centred)
        compare(named("titleLabel").text, "Computers")
        compare(named("titleRowLabel").text, data.centred ? "" : "Computers")
    }

    // A page titled with a host's name, as the host's application grid is
    // (which, without a real host, would leave the stack by itself).
    function hostPage(name) {
        var page = Qt.createQmlObject("import QtQuick; Item { focus: true }", named("stackView"), "hostPage")
        page.objectName = name
        return page
    }

    // A page's title may be a host's own name: never rendered as markup.
    function test_titleIsPlainText() {
        var stack = named("stackView")
        var markup = "<img src=\"http://127.0.0.1:9/x.png\">Host"
        stack.push(hostPage(markup))
        compare(named("titleLabel").text, markup)
        compare(named("titleLabel").textFormat, Text.PlainText)
        compare(named("titleRowLabel").textFormat, Text.PlainText)
    }

    function test_quitConfirmation_data() {
        return [
            { tag: "escape then yes", key: Qt.Key_Escape, role: DialogButtonBox.YesRole, quits: 1 },
            { tag: "escape then no", key: Qt.Key_Escape, role: DialogButtonBox.NoRole, quits: 0 },
            { tag: "back then yes", key: Qt.Key_Back, role: DialogButtonBox.YesRole, quits: 1 },
        ]
    }

    // Back on the first page asks; No leaves everything as it was.
    function test_quitConfirmation(data) {
        var stack = named("stackView")
        var dialog = named("quitConfirmationDialog")
        var quits = testSupport.quitCount
        keyClick(data.key)
        tryVerify(function() { return dialog.opened })
        compare(stack.depth, 1)
        pressOn(buttonWithRole(dialog, data.role), Qt.Key_Return)
        waitClosed(dialog)
        compare(testSupport.quitCount, quits + data.quits)
        compare(stack.depth, 1)
        verify(stack.activeFocus)
    }

    // One settings page at most; Escape goes back one page.
    function test_settingsAndBack() {
        var stack = named("stackView")
        named("settingsButton").clicked()
        compare(stack.depth, 2)
        compare(stack.currentItem.objectName, "Settings")
        verify(named("versionLabel").visible)
        compare(named("versionLabel").text, "Version " + SystemProperties.versionString)
        compare(named("discordButton").visible, SystemProperties.hasBrowser)
        verify(!named("addPcButton").visible)
        verify(named("backButton").visible)
        var settings = stack.currentItem
        tryVerify(function() { return settings.activeFocus })

        // From a page above it, the settings button returns to it.
        stack.push(hostPage("Host"))
        compare(stack.depth, 3)
        named("settingsButton").clicked()
        compare(stack.depth, 2)
        compare(stack.currentItem, settings)
        named("settingsButton").clicked()
        compare(stack.depth, 2)

        keyClick(Qt.Key_Escape)
        compare(stack.depth, 1)
        compare(stack.currentItem.objectName, "Computers")
        tryVerify(function() { return stack.currentItem.activeFocus })
    }

    function test_settingsKeys_data() {
        return [
            { tag: "menu", key: Qt.Key_Menu },
            { tag: "hangup", key: Qt.Key_Hangup },
        ]
    }

    function test_settingsKeys(data) {
        var stack = named("stackView")
        stack.forceActiveFocus()
        testSupport.sendKey(window, data.key)
        compare(stack.depth, 2)
        compare(stack.currentItem.objectName, "Settings")
    }

    // A page running an operation: it hides the toolbar while current, as
    // the stream, quit and command-line pages do.
    function busyPage() {
        var page = Qt.createQmlObject("import QtQuick; import QtQuick.Controls; Item { focus: true; property Item bar;"
                                      + " StackView.onActivated: bar.visible = false;"
                                      + " StackView.onDeactivating: bar.visible = true }",
                                      named("stackView"), "busyPage")
        page.objectName = "Busy"
        page.bar = named("toolBar")
        return page
    }

    function openSettingsBy(how) {
        switch (how) {
        case "button":
            named("settingsButton").clicked()
            break
        case "menu":
            testSupport.sendKey(window, Qt.Key_Menu)
            break
        case "hangup":
            testSupport.sendKey(window, Qt.Key_Hangup)
            break
        case "shortcut":
            // Platforms without a preferences key still run its handler.
            if (named("settingsShortcut").nativeText) {
                keySequence(StandardKey.Preferences)
            } else {
                named("settingsShortcut").activated()
            }
            break
        }
    }

    function test_settingsOnlyWhenIdle_data() {
        var rows = []
        var states = ["idle", "busy page", "command line"]
        var ways = ["button", "menu", "hangup", "shortcut"]
        // The idle rows first: before any launcher was set, the name is unknown.
        for (var s = 0; s < states.length; s++) {
            for (var w = 0; w < ways.length; w++) {
                rows.push({ tag: ways[w] + ", " + states[s], how: ways[w], state: states[s] })
            }
        }
        return rows
    }

    // Settings over a page that hid the toolbar would be popped by that
    // page's end in its place; in a command-line run, leaving them would
    // store the verb's options for this run only.
    function test_settingsOnlyWhenIdle(data) {
        var stack = named("stackView")
        var below = stack.currentItem
        if (data.state === "busy page") {
            stack.push(busyPage())
            below = stack.currentItem
            tryVerify(function() { return !named("toolBar").visible })
        } else if (data.state === "command line") {
            testSupport.setRootProperty("launcher", launcherComponent.createObject(testCase))
            launcherSet = true
        }
        var depth = stack.depth
        stack.forceActiveFocus()

        openSettingsBy(data.how)

        if (data.state === "idle") {
            compare(stack.depth, depth + 1)
            compare(stack.currentItem.objectName, "Settings")
        } else {
            compare(stack.depth, depth)
            compare(stack.currentItem, below)
        }
    }

    // After a change of language one Back returns to the first page, and
    // the next one asks to quit.
    function test_clearOnBack() {
        var stack = named("stackView")
        named("settingsButton").clicked()
        stack.push(hostPage("Host"))
        compare(stack.depth, 3)
        window.clearOnBack = true
        stack.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        compare(stack.depth, 1)
        compare(window.clearOnBack, false)
        stack.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return named("quitConfirmationDialog").opened })
        pressOn(buttonWithRole(named("quitConfirmationDialog"), DialogButtonBox.NoRole), Qt.Key_Return)
        waitClosed(named("quitConfirmationDialog"))
    }

    // Down on a toolbar button goes to the page; Left and Right walk the row.
    function test_toolbarKeys() {
        var stack = named("stackView")
        var settingsButton = named("settingsButton")
        settingsButton.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Left)
        verify(!settingsButton.activeFocus)
        verify(SystemProperties.hasBrowser ? named("helpButton").activeFocus : named("addPcButton").activeFocus)
        keyClick(Qt.Key_Right)
        verify(settingsButton.activeFocus)
        keyClick(Qt.Key_Down)
        verify(stack.currentItem.activeFocus)
    }

    // A key as the user gives it: from the keyboard, or from a gamepad
    // (B sends Escape, Y Hangup, A Return) through the window's navigation.
    function press(how) {
        var keys = { "escape": Qt.Key_Escape, "back": Qt.Key_Back, "return": Qt.Key_Return }
        var pad = { "pad a": "a", "pad b": "b", "pad y": "y" }
        if (how in keys) {
            keyClick(keys[how])
        } else if (how === "keypad enter") {
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
        } else if (how === "menu") {
            testSupport.sendKey(window, Qt.Key_Menu)
        } else if (how === "hangup") {
            testSupport.sendKey(window, Qt.Key_Hangup)
        } else {
            verify(how in pad, "no key " + how)
            if (!padReady) {
                verify(testSupport.plugGamepad())
                // The navigation opens a new pad at its next poll, after
                // taking that poll's buttons: one that sends no key goes first.
                var guide = testSupport.gamepadButtons.guide
                verify(testSupport.setGamepadButton(guide, true))
                verify(testSupport.setGamepadButton(guide, false))
                padReady = true
            }
            var button = testSupport.gamepadButtons[pad[how]]
            verify(testSupport.setGamepadButton(button, true))
            verify(testSupport.setGamepadButton(button, false))
        }
    }

    function test_toolbarButtonPassesPageKeys_data() {
        return [
            { tag: "escape on settings, first page", button: "settingsButton", depth: 1, key: "escape", result: "quit" },
            { tag: "escape on the back button", button: "backButton", depth: 2, key: "escape", result: "back" },
            { tag: "back on add a PC, first page", button: "addPcButton", depth: 1, key: "back", result: "quit" },
            { tag: "menu on the back button", button: "backButton", depth: 2, key: "menu", result: "settings" },
            { tag: "hangup on add a PC", button: "addPcButton", depth: 1, key: "hangup", result: "settings" },
            { tag: "pad B on settings, deeper page", button: "settingsButton", depth: 2, key: "pad b", result: "back" },
            { tag: "pad Y on the back button", button: "backButton", depth: 2, key: "pad y", result: "settings" },
        ]
    }

    // The toolbar is no part of the page stack: what its buttons do not take
    // themselves still reaches the stack, as from a page.
    function test_toolbarButtonPassesPageKeys(data) {
        var stack = named("stackView")
        if (data.depth > 1) {
            stack.push(hostPage("Host"))
            tryVerify(function() { return !stack.busy })
        }
        var button = named(data.button)
        verify(button.visible)
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(button.activeFocus)
        // Earlier tests of the run quit the program through the stand-in.
        var quits = testSupport.quitCount

        press(data.key)

        if (data.result === "quit") {
            var dialog = named("quitConfirmationDialog")
            tryVerify(function() { return dialog.opened })
            compare(stack.depth, 1)
            pressOn(buttonWithRole(dialog, DialogButtonBox.NoRole), Qt.Key_Return)
            waitClosed(dialog)
            compare(testSupport.quitCount, quits)
        } else if (data.result === "back") {
            tryVerify(function() { return stack.depth === data.depth - 1 && !stack.busy })
            compare(stack.currentItem.objectName, "Computers")
            tryVerify(function() { return stack.currentItem.activeFocus })
        } else {
            compare(stack.depth, data.depth + 1)
            compare(stack.currentItem.objectName, "Settings")
        }
    }

    function test_addPcDialogButtonKeys_data() {
        return [
            { tag: "return on ok", role: DialogButtonBox.AcceptRole, key: "return" },
            { tag: "keypad enter on cancel", role: DialogButtonBox.RejectRole, key: "keypad enter" },
            { tag: "pad A on ok", role: DialogButtonBox.AcceptRole, key: "pad a" },
            { tag: "pad A on cancel", role: DialogButtonBox.RejectRole, key: "pad a" },
        ]
    }

    // Ctrl+N, something typed, Tab to a button: Return, keypad Enter or the
    // gamepad's A click it. Blanks alone are handed on and answered at once.
    function test_addPcDialogButtonKeys(data) {
        var dialog = named("addPcDialog")
        var field = named("editText")
        addSpy.clear()
        keySequence(StandardKey.New)
        tryVerify(function() { return dialog.opened })
        verify(field.activeFocus)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Space)
        compare(field.text, "  ")
        var target = buttonWithRole(dialog, data.role)
        for (var tabs = 0; tabs < 3 && !target.activeFocus; tabs++) {
            keyClick(Qt.Key_Tab)
        }
        verify(target.activeFocus, "Tab never reached " + target.text)

        press(data.key)

        waitClosed(dialog)
        compare(field.text, "")
        if (data.role === DialogButtonBox.RejectRole) {
            compare(addSpy.count, 0)
            return
        }
        tryCompare(addSpy, "count", 1)
        compare(addSpy.signalArguments[0][0], false)
        var errorDialog = findChild(named("stackView").currentItem, "errorDialog")
        tryVerify(function() { return errorDialog.opened })
        errorDialog.close()
        waitClosed(errorDialog)
    }

    // The window as it is drawn, from its root item.
    function screenshot() {
        var root = window.contentItem
        while (root.parent) {
            root = root.parent
        }
        return grabImage(root)
    }

    function test_longTitleKeepsClearOfButtons_data() {
        return [
            { tag: "wide", width: 1280, centred: true },
            { tag: "just over the limit", width: 701, centred: true },
            { tag: "narrow", width: 600, centred: false },
        ]
    }

    // A host may name itself at length: its title is cut short where the
    // toolbar's buttons begin, never drawn under them, and stays centred.
    function test_longTitleKeepsClearOfButtons(data) {
        var stack = named("stackView")
        var toolBar = named("toolBar")
        toolBar.width = data.width
        // No button hovered: the screenshots differ only by the title.
        mouseMove(stack, stack.width / 2, stack.height / 2)
        var page = hostPage("Host")
        stack.push(page)
        tryVerify(function() { return !stack.busy })
        var label = named(data.centred ? "titleLabel" : "titleRowLabel")
        verify(label.visible)
        compare(label.text, "Host")
        var before = screenshot()

        page.objectName = "The living room gaming PC, the one by the window, with a name much longer than any toolbar of any window could ever show in full"
        var after = null
        tryVerify(function() {
            after = screenshot()
            return !Screenshot.sameIn(before, after, label)
        }, 20000, "the new title is never drawn")
        verify(label.truncated)
        var buttons = ["backButton", "addPcButton", "updateButton", "helpButton", "settingsButton"]
        var checked = 0
        for (var name of buttons) {
            var button = named(name)
            if (button.visible) {
                verify(Screenshot.sameIn(before, after, button), "the title is drawn over " + name)
                checked++
            }
        }
        verify(checked >= 2)
        if (data.centred) {
            fuzzyCompare(label.mapToItem(toolBar, label.width / 2, 0).x, toolBar.width / 2, 1)
        }
    }

    SignalSpy {
        id: addSpy
        target: ComputerManager
        signalName: "computerAddCompleted"
    }

    function addByDialog(text, key) {
        var dialog = named("addPcDialog")
        var field = named("editText")
        named("addPcButton").clicked()
        tryVerify(function() { return dialog.opened })
        verify(field.activeFocus)
        compare(field.text, "")
        field.text = text
        keyClick(key)
        waitClosed(dialog)
        compare(field.text, "")
    }

    // Blanks around an address are removed; an empty field adds nothing;
    // blanks alone are handed on and fail.
    function test_addPc() {
        var grid = named("stackView").currentItem
        var address = testSupport.startHost("Added by address", "5E0A6D52-1111-4C1B-9E1A-0D6E5F4A3B2C")
        verify(address !== "")
        var rows = grid.count
        addSpy.clear()

        addByDialog("", Qt.Key_Return)
        addByDialog("  " + address + "\t ", Qt.Key_Enter)
        tryVerify(function() { return addSpy.count > 0 }, 30000)
        // An add of the empty field would have been answered first, at once.
        compare(addSpy.count, 1)
        compare(addSpy.signalArguments[0][0], true)
        tryCompare(grid, "count", rows + 1)

        addByDialog("   ", Qt.Key_Return)
        tryCompare(addSpy, "count", 2)
        compare(addSpy.signalArguments[1][0], false)
        var errorDialog = findChild(grid, "errorDialog")
        tryVerify(function() { return errorDialog.opened })
        compare(findChild(errorDialog.contentItem, "dialogLabel").text,
                "Unable to connect to the specified PC."
                + (SystemProperties.hasBrowser ? " Click the Help button for possible solutions." : ""))
        errorDialog.close()
        waitClosed(errorDialog)
        verify(named("stackView").activeFocus)
    }

    // Cancel and Escape add nothing and empty the field too.
    function test_addPcCancelled_data() {
        return [ { tag: "escape", key: Qt.Key_Escape } ]
    }

    function test_addPcCancelled(data) {
        var dialog = named("addPcDialog")
        var field = named("editText")
        addSpy.clear()
        named("addPcButton").clicked()
        tryVerify(function() { return dialog.opened })
        field.text = "   "
        keyClick(data.key)
        waitClosed(dialog)
        compare(field.text, "")
        // Blanks handed on would have been answered at once.
        addByDialog("   ", Qt.Key_Return)
        tryCompare(addSpy, "count", 1)
        var errorDialog = findChild(named("stackView").currentItem, "errorDialog")
        tryVerify(function() { return errorDialog.opened })
        errorDialog.close()
        waitClosed(errorDialog)
    }

    SignalSpy {
        id: visibleSpy
        signalName: "visibleChanged"
    }

    // One polling reference while active, kept for a while after losing
    // activation, given back at once when hidden.
    function test_polling() {
        // Active since the test began.
        var starts = testSupport.pollingStarts() - 1
        verify(window.pollingActive)

        // Another window takes the activation: polling goes on.
        testCase.Window.window.requestActivate()
        tryVerify(function() { return !window.active })
        verify(window.pollingActive)
        var timer = findChild(window, "inactivityTimer")
        verify(timer.running)
        compare(timer.interval, 300000)
        // Activation before the timer ends keeps the one reference.
        window.requestActivate()
        tryVerify(function() { return window.active })
        verify(!timer.running)
        compare(testSupport.pollingStarts(), starts + 1)

        testCase.Window.window.requestActivate()
        tryVerify(function() { return !window.active })
        timer.triggered()
        verify(!window.pollingActive)
        window.requestActivate()
        tryVerify(function() { return window.active })
        verify(window.pollingActive)
        compare(testSupport.pollingStarts(), starts + 2)

        // Hidden: stopped at once; shown again inactive: still stopped.
        window.visible = false
        tryVerify(function() { return !window.pollingActive })
        // The window's own handler runs with the spy's.
        visibleSpy.target = window
        visibleSpy.clear()
        window.visible = true
        tryCompare(visibleSpy, "count", 1)
        if (!window.active) {
            verify(!window.pollingActive)
        }
        window.requestActivate()
        tryVerify(function() { return window.active })
        verify(window.pollingActive)
        compare(testSupport.pollingStarts(), starts + 3)
    }

    function test_streamSegueError_data() {
        return [
            { tag: "quit after", quitAfter: true, exits: [1] },
            { tag: "stay", quitAfter: false, exits: [] },
        ]
    }

    // The stream page's error dialog ends the program with a failure when
    // asked to (a script must not read success) and is emptied on every close.
    function test_streamSegueError(data) {
        var dialog = named("streamSegueErrorDialog")
        var before = testSupport.exitCodes.length
        dialog.text = "The stream ended."
        dialog.quitAfter = data.quitAfter
        dialog.open()
        tryVerify(function() { return dialog.opened })
        pressOn(buttonWithRole(dialog, DialogButtonBox.AcceptRole), Qt.Key_Return)
        waitClosed(dialog)
        compare(testSupport.exitCodes.slice(before), data.exits)
        compare(dialog.text, "")
        dialog.quitAfter = false
    }

    // The announcement's version comes from the network: shown as plain text.
    function test_updateAnnouncement() {
        var button = named("updateButton")
        var before = testSupport.browserOpens().length
        button.updateAvailable("<b>9.0</b>", "https://quorvalen.net/test/download")
        verify(button.visible)
        compare(button.ToolTip.text, "Update available for Quorvalen: Version <b>9.0</b>")
        compare(button.browserUrl, "https://quorvalen.net/test/download")
        tryVerify(function() { return button.ToolTip.toolTip.visible })
        compare(button.ToolTip.toolTip.contentItem.textFormat, Text.PlainText)
        verify(button.ToolTip.toolTip.contentWidth <= 400)
        button.clicked()
        if (SystemProperties.hasBrowser) {
            tryVerify(function() { return testSupport.browserOpens().length === before + 1 })
            compare(testSupport.browserOpens()[before], "https://quorvalen.net/test/download")
        }
    }

    function test_noHardwareDecoder_data() {
        return [
            { tag: "missing", hardware: false, software: false, opens: true },
            { tag: "missing but software chosen", hardware: false, software: true, opens: false },
            { tag: "present", hardware: true, software: false, opens: false },
        ]
    }

    // The probe's result: a warning only when the user did not choose
    // software decoding himself.
    function test_noHardwareDecoder(data) {
        var dialog = named("noHwDecoderDialog")
        var previousSelection = StreamingPreferences.videoDecoderSelection
        StreamingPreferences.videoDecoderSelection = data.software ? StreamingPreferences.VDS_FORCE_SOFTWARE
                                                                   : StreamingPreferences.VDS_AUTO
        SystemProperties.hasHardwareAcceleration = data.hardware
        window.hasHardwareAccelerationChanged()
        compare(dialog.visible, data.opens)
        if (data.opens) {
            waitOpened(dialog)
            compare(findChild(dialog.contentItem, "dialogLabel").text,
                    "No functioning hardware accelerated video decoder was detected by Quorvalen. Your streaming performance may be severely degraded in this configuration."
                    + (SystemProperties.hasBrowser ? " Click the Help button for more information on solving this problem." : ""))
            keyClick(Qt.Key_Return)
            waitClosed(dialog)
        }
        SystemProperties.hasHardwareAcceleration = true
        StreamingPreferences.videoDecoderSelection = previousSelection
    }

    function test_unmappedGamepads_data() {
        return [
            { tag: "two pads", pads: "Pad One\nPad Two", opens: true },
            { tag: "none", pads: "", opens: false },
        ]
    }

    function test_unmappedGamepads(data) {
        var dialog = named("unmappedGamepadDialog")
        SystemProperties.unmappedGamepads = data.pads
        window.hasUnmappedGamepadsChanged()
        compare(dialog.visible, data.opens)
        if (data.opens) {
            waitOpened(dialog)
            compare(findChild(dialog.contentItem, "dialogLabel").text,
                    "Quorvalen detected gamepads without a mapping:\n" + data.pads
                    + (SystemProperties.hasBrowser ? "\n\nClick the Help button for information on how to map your gamepads." : ""))
            keyClick(Qt.Key_Return)
            waitClosed(dialog)
        }
        SystemProperties.unmappedGamepads = ""
    }

    function waitOpened(popup) {
        tryVerify(function() { return popup.opened })
    }
}
