import QtQuick
import QtQuick.Controls
import QtTest

import ComputerManager 1.0
import SystemProperties 1.0

import "Screenshot.js" as Screenshot

// The host grid in the main window, with loopback hosts added by address:
// tiles, the context menu, pairing, renaming, deleting, details and the
// network test, driven by keys.
TestCase {
    id: testCase
    name: "PcView"
    when: windowShown
    visible: true

    readonly property string markupName: "<img src=\"http://127.0.0.1:9/m.png\"><b>Markup host</b>"
    property var window: null
    property var grid: null
    property var addresses: ({})

    function named(name) {
        var found = findChild(window, name)
        verify(found, "no object named " + name)
        return found
    }

    function dialog(name) {
        var found = findChild(grid, name)
        verify(found, "no dialog named " + name)
        return found
    }

    SignalSpy {
        id: addSpy
        target: ComputerManager
        signalName: "computerAddCompleted"
    }

    function addHost(name, uuid) {
        var address = testSupport.startHost(name, uuid)
        verify(address !== "")
        addresses[name] = address
        var before = addSpy.count
        ComputerManager.addNewHostManually(address)
        tryVerify(function() { return addSpy.count > before }, 30000)
        compare(addSpy.signalArguments[addSpy.count - 1][0], true)
        tryVerify(function() { return rowOf(name) >= 0 })
    }

    function roleAt(row, role) {
        return grid.computerModel.data(grid.computerModel.index(row, 0), role)
    }

    function rowOf(name) {
        for (var row = 0; row < grid.count; row++) {
            if (roleAt(row, 256) === name) {
                return row
            }
        }
        return -1
    }

    // The tile of a host, selected and holding the focus, as arrow keys leave it.
    function selectTile(name) {
        var row = rowOf(name)
        verify(row >= 0, "no host " + name)
        grid.forceActiveFocus()
        grid.currentIndex = row
        var tile = grid.currentItem
        verify(tile)
        tryVerify(function() { return tile.activeFocus })
        verify(tile.highlighted)
        return tile
    }

    function waitOpened(popup) {
        tryVerify(function() { return popup.opened })
    }

    function waitClosed(popup) {
        tryVerify(function() { return !popup.visible })
    }

    function menuOf(tile) {
        tryVerify(function() { return tile.pcContextMenu !== null })
        return tile.pcContextMenu
    }

    function visibleTexts(menu) {
        var texts = []
        for (var i = 0; i < menu.count; i++) {
            if (menu.itemAt(i).visible) {
                texts.push(menu.itemAt(i).text)
            }
        }
        return texts
    }

    function menuItem(menu, text) {
        for (var i = 0; i < menu.count; i++) {
            if (menu.itemAt(i).text === text) {
                return menu.itemAt(i)
            }
        }
        return null
    }

    function chooseFromMenu(name, text) {
        var tile = selectTile(name)
        var menu = menuOf(tile)
        keyClick(Qt.Key_Menu)
        waitOpened(menu)
        var item = menuItem(menu, text)
        verify(item && item.visible)
        item.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        waitClosed(menu)
    }

    function buttonWithRole(popup, role) {
        var box = findChild(popup.footer, "dialogButtonBox") || popup.footer
        for (var i = 0; i < box.count; i++) {
            if (box.itemAt(i).DialogButtonBox.buttonRole === role) {
                return box.itemAt(i)
            }
        }
        return null
    }

    function answer(popup, role) {
        buttonWithRole(popup, role).forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        waitClosed(popup)
    }

    function initTestCase() {
        window = Qt.createComponent("qrc:/gui/main.qml").createObject(null)
        verify(window)
        window.requestActivate()
        tryVerify(function() { return window.active })
        grid = named("stackView").currentItem
        compare(grid.objectName, "Computers")
        addHost(markupName, "B0000000-0000-4000-8000-00000000000B")
        addHost("Plain host", "C0000000-0000-4000-8000-00000000000C")
        // Polling finds both online.
        tryVerify(function() {
            return roleAt(rowOf(markupName), 257) === true && roleAt(rowOf("Plain host"), 257) === true
        }, 30000)
    }

    function cleanupTestCase() {
        testSupport.releasePairing()
        window.visible = false
        tryVerify(function() { return !window.pollingActive })
        window.destroy()
    }

    function init() {
        window.requestActivate()
        tryVerify(function() { return window.active })
    }

    // A host names itself: the tile shows the name as it is, never as markup.
    function test_tile() {
        var tile = selectTile(markupName)
        var label = findChild(tile, "pcNameText")
        compare(label.text, markupName)
        compare(label.textFormat, Text.PlainText)
        // Online and not paired: the lock.
        var stateIcon = findChild(tile, "stateIcon")
        verify(stateIcon.visible)
        compare(String(stateIcon.source), "qrc:/res/baseline-lock-24px.svg")
        verify(!findChild(tile, "statusUnknownSpinner").visible)
        compare(tile.width, 300)
        compare(tile.height, 320)
    }

    // A new window's grid selects no tile, and no tile takes the keys.
    function test_nothingSelectedAtStart() {
        var second = Qt.createComponent("qrc:/gui/main.qml").createObject(null)
        second.requestActivate()
        tryVerify(function() { return second.active })
        var page = findChild(second, "stackView").currentItem
        verify(page.count >= 2)
        compare(page.currentIndex, -1)
        tryCompare(second, "activeFocusItem", page)
        second.visible = false
        tryVerify(function() { return !second.pollingActive })
        second.destroy()
    }

    // The keyboard's menu: the status line, then only what applies; the
    // first usable entry has the focus.
    function test_contextMenuOnline() {
        var tile = selectTile("Plain host")
        var menu = menuOf(tile)
        keyClick(Qt.Key_Menu)
        waitOpened(menu)
        compare(visibleTexts(menu), ["PC Status: Online", "Test Network", "Rename PC", "Delete PC", "View Details"])
        verify(!menu.itemAt(0).enabled)
        verify(menu.itemAt(0).font.bold)
        verify(menuItem(menu, "Test Network").activeFocus)
        keyClick(Qt.Key_Escape)
        waitClosed(menu)
    }

    // Details are the host's own text too.
    function test_details() {
        chooseFromMenu(markupName, "View Details")
        var details = dialog("showPcDetailsDialog")
        waitOpened(details)
        var label = findChild(details.contentItem, "dialogLabel")
        compare(label.text, roleAt(rowOf(markupName), 263))
        verify(label.text.indexOf("Name: " + markupName) === 0)
        compare(label.textFormat, Text.PlainText)
        compare(String(details.imageSrc), "qrc:/res/baseline-help_outline-24px.svg")
        keyClick(Qt.Key_Return)
        waitClosed(details)
        verify(named("stackView").activeFocus)
    }

    // Cancelling the PIN dialog leaves pairing running; its failure is shown.
    function test_pairingCancelledThenFails() {
        verify(testSupport.holdPairing(addresses["Plain host"]))
        selectTile("Plain host")
        keyClick(Qt.Key_Return)
        var pairDialog = dialog("pairDialog")
        waitOpened(pairDialog)
        verify(/^[0-9]{4}$/.test(pairDialog.pin))
        compare(findChild(pairDialog.contentItem, "dialogLabel").text,
                "Please enter " + pairDialog.pin + " on your host PC. This dialog will close when pairing is completed."
                + "\n\nIf your host PC is running Sunshine, navigate to the Sunshine web UI to enter the PIN.")
        keyClick(Qt.Key_Escape)
        waitClosed(pairDialog)

        var errorDialog = dialog("errorDialog")
        testSupport.releasePairing()
        tryVerify(function() { return errorDialog.opened }, 30000)
        verify(errorDialog.text !== "")
        compare(errorDialog.helpText, "")
        compare(findChild(errorDialog.contentItem, "dialogLabel").text, errorDialog.text)
        keyClick(Qt.Key_Return)
        waitClosed(errorDialog)
    }

    // The delete dialog acts on the host it asked about: a host added while
    // it asks moves the rows, and Yes then removes nothing.
    function test_deleteAfterRowsMoved() {
        var before = grid.count
        var row = rowOf("Plain host")
        selectTile("Plain host")
        keyClick(Qt.Key_Delete)
        var deleteDialog = dialog("deletePcDialog")
        waitOpened(deleteDialog)
        compare(findChild(deleteDialog.contentItem, "dialogLabel").text,
                "Are you sure you want to remove 'Plain host'?")
        compare(deleteDialog.pcIndex, row)

        addHost("AAA inserted host", "A0000000-0000-4000-8000-00000000000A")
        compare(grid.count, before + 1)
        verify(rowOf("Plain host") !== row)
        answer(deleteDialog, DialogButtonBox.YesRole)
        compare(grid.count, before + 1)
        verify(rowOf("Plain host") >= 0)
        verify(rowOf("AAA inserted host") >= 0)
        verify(rowOf(markupName) >= 0)

        // Asked again, Yes removes it.
        selectTile("AAA inserted host")
        keyClick(Qt.Key_Delete)
        waitOpened(deleteDialog)
        answer(deleteDialog, DialogButtonBox.YesRole)
        tryCompare(grid, "count", before)
        compare(rowOf("AAA inserted host"), -1)

        // No keeps it.
        selectTile("Plain host")
        keyClick(Qt.Key_Delete)
        waitOpened(deleteDialog)
        answer(deleteDialog, DialogButtonBox.NoRole)
        compare(grid.count, before)
    }

    // An empty field renames nothing; the old name is the placeholder, as
    // plain text; the field is empty at the next opening.
    function test_rename() {
        var renameDialog = dialog("renamePcDialog")
        var field = dialog("renameText")
        chooseFromMenu(markupName, "Rename PC")
        waitOpened(renameDialog)
        verify(field.activeFocus)
        var placeholder = dialog("renamePlaceholder")
        compare(placeholder.text, markupName)
        compare(placeholder.textFormat, Text.PlainText)
        verify(placeholder.visible)
        keyClick(Qt.Key_Return)
        waitClosed(renameDialog)
        compare(roleAt(rowOf(markupName), 256), markupName)

        chooseFromMenu(markupName, "Rename PC")
        waitOpened(renameDialog)
        compare(field.text, "")
        field.text = " Renamed host "
        verify(!placeholder.visible)
        keyClick(Qt.Key_Enter)
        waitClosed(renameDialog)
        // Passed as typed.
        tryVerify(function() { return rowOf(" Renamed host ") >= 0 })
        compare(rowOf(markupName), -1)
        chooseFromMenu(" Renamed host ", "Rename PC")
        waitOpened(renameDialog)
        compare(field.text, "")
        field.text = markupName
        keyClick(Qt.Key_Return)
        waitClosed(renameDialog)
        tryVerify(function() { return rowOf(markupName) >= 0 })
    }

    // The test opens its dialog busy; the result replaces text and icon.
    function test_networkTest() {
        var testDialog = dialog("testConnectionDialog")
        chooseFromMenu("Plain host", "Test Network")
        waitOpened(testDialog)
        var label = findChild(testDialog.contentItem, "dialogLabel")
        var spinner = findChild(testDialog.contentItem, "dialogSpinner")
        var image = findChild(testDialog.contentItem, "dialogImage")
        // The test server here is a closed port on loopback: no result can
        // be had, which may already be shown.
        var couldNot = "The network test could not be performed because none of Quorvalen's connection testing servers were reachable from this PC. Check your Internet connection or try again later."
        if (label.text !== couldNot) {
            compare(label.text, "Quorvalen is testing your network connection to determine if any required ports are blocked."
                    + "\n\nThis may take a few seconds\u2026")
            verify(spinner.visible)
            verify(!image.visible)
        }
        tryCompare(label, "text", couldNot, 60000)
        compare(String(testDialog.imageSrc), "qrc:/res/baseline-warning-24px.svg")
        verify(!spinner.visible)
        verify(image.visible)
        keyClick(Qt.Key_Return)
        waitClosed(testDialog)
    }

    function test_networkTestResults_data() {
        return [
            { tag: "not blocked", result: 0, ports: "",
              text: "This network does not appear to be blocking Quorvalen. If you still have trouble connecting, check your PC's firewall settings.\n\nIf you are trying to stream over the Internet, install the Quorvalen Relaymate on your gaming PC and run the included Linkprober to check your gaming PC's Internet connection.",
              icon: "qrc:/res/baseline-check_circle_outline-24px.svg" },
            { tag: "blocked", result: 5, ports: "TCP 47984\nUDP 47998",
              text: "Your PC's current network connection seems to be blocking Quorvalen. Streaming over the Internet may not work while connected to this network.\n\nThe following network ports were blocked:\nTCP 47984\nUDP 47998",
              icon: "qrc:/res/baseline-error_outline-24px.svg" },
            { tag: "no server", result: -1, ports: "",
              text: "The network test could not be performed because none of Quorvalen's connection testing servers were reachable from this PC. Check your Internet connection or try again later.",
              icon: "qrc:/res/baseline-warning-24px.svg" },
        ]
    }

    // Results arrive also after the dialog was closed.
    function test_networkTestResults(data) {
        var testDialog = dialog("testConnectionDialog")
        testDialog.showSpinner = true
        testDialog.connectionTestComplete(data.result, data.ports)
        compare(testDialog.text, data.text)
        compare(String(testDialog.imageSrc), data.icon)
        compare(testDialog.showSpinner, false)
    }

    function test_addFailure_data() {
        return [
            { tag: "port blocking", blocking: true, help: "",
              text: "Unable to connect to the specified PC.\n\nThis PC's Internet connection is blocking Quorvalen. Streaming over the Internet may not work while connected to this network." },
            { tag: "unreachable", blocking: false, help: "Click the Help button for possible solutions.",
              text: "Unable to connect to the specified PC." },
        ]
    }

    function test_addFailure(data) {
        var errorDialog = dialog("errorDialog")
        grid.addComplete(false, data.blocking)
        waitOpened(errorDialog)
        compare(errorDialog.text, data.text)
        compare(errorDialog.helpText, data.help)
        compare(findChild(errorDialog.contentItem, "dialogLabel").text,
                data.text + (SystemProperties.hasBrowser && data.help !== "" ? " " + data.help : ""))
        keyClick(Qt.Key_Return)
        waitClosed(errorDialog)
        verify(named("stackView").activeFocus)
    }

    // Up on the top row leaves for the toolbar; Down comes back.
    function test_upToToolbar() {
        selectTile(markupName)
        verify(grid.currentIndex < grid.itemsPerRow)
        keyClick(Qt.Key_Up)
        verify(!grid.activeFocus)
        var focused = window.activeFocusItem
        verify(focused instanceof ToolButton, "focus on " + focused)
        keyClick(Qt.Key_Down)
        verify(grid.activeFocus)
    }

    // Up from the top row lands on the toolbar; keys its buttons do not take
    // still reach the page stack: Escape asks to quit from the first page.
    function test_escapeFromToolbar() {
        selectTile("Plain host")
        keyClick(Qt.Key_Up)
        verify(window.activeFocusItem instanceof ToolButton, "focus on " + window.activeFocusItem)
        // Earlier tests of the run quit the program through the stand-in.
        var quits = testSupport.quitCount
        keyClick(Qt.Key_Escape)
        var quitDialog = named("quitConfirmationDialog")
        tryVerify(function() { return quitDialog.opened })
        answer(quitDialog, DialogButtonBox.NoRole)
        compare(testSupport.quitCount, quits)
        compare(named("stackView").depth, 1)
    }

    // Tab from the name field to the buttons: Return on Ok renames, keypad
    // Enter on Cancel does not.
    function test_renameByButtonKeys() {
        var renameDialog = dialog("renamePcDialog")
        var field = dialog("renameText")
        var rows = [ { role: DialogButtonBox.AcceptRole, key: Qt.Key_Return, name: "Renamed by its button" },
                     { role: DialogButtonBox.RejectRole, key: Qt.Key_Enter, name: "Not renamed" } ]
        for (var row of rows) {
            chooseFromMenu("Plain host", "Rename PC")
            waitOpened(renameDialog)
            verify(field.activeFocus)
            for (var i = 0; i < row.name.length; i++) {
                keyClick(row.name[i])
            }
            var target = buttonWithRole(renameDialog, row.role)
            for (var tabs = 0; tabs < 3 && !target.activeFocus; tabs++) {
                keyClick(Qt.Key_Tab)
            }
            verify(target.activeFocus, "Tab never reached " + target.text)
            keyClick(row.key, row.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
            waitClosed(renameDialog)
            if (row.role === DialogButtonBox.AcceptRole) {
                tryVerify(function() { return rowOf("Renamed by its button") >= 0 })
                grid.computerModel.renameComputer(rowOf("Renamed by its button"), "Plain host")
                tryVerify(function() { return rowOf("Plain host") >= 0 })
            } else {
                verify(rowOf("Plain host") >= 0)
                compare(rowOf("Not renamed"), -1)
            }
        }
    }

    // The window as it is drawn, from its root item.
    function screenshot() {
        var root = window.contentItem
        while (root.parent) {
            root = root.parent
        }
        return grabImage(root)
    }

    function typeAddress(text) {
        keySequence(StandardKey.New)
        waitOpened(named("addPcDialog"))
        for (var i = 0; i < text.length; i++) {
            keyClick(text[i])
        }
        keyClick(Qt.Key_Return)
        waitClosed(named("addPcDialog"))
    }

    // Opens a dialog the way a user meets it; returns the dialog.
    function meet(how) {
        if (how === "delete") {
            selectTile("Plain host")
            keyClick(Qt.Key_Delete)
            return dialog("deletePcDialog")
        }
        if (how === "wrong pin") {
            verify(testSupport.holdPairing(addresses["Plain host"]))
            selectTile("Plain host")
            keyClick(Qt.Key_Return)
            waitOpened(dialog("pairDialog"))
            // The host refuses the pairing: the PIN dialog closes as the
            // error opens.
            testSupport.releasePairing()
            return dialog("errorDialog")
        }
        if (how === "silent host") {
            var address = testSupport.startHost("Silent host", "E0000000-0000-4000-8000-00000000000E")
            verify(address !== "")
            testSupport.stopHost(address)
            typeAddress(address)
            return dialog("errorDialog")
        }
        verify(how === "ipv6")
        typeAddress("::1")
        return dialog("errorDialog")
    }

    function test_defaultButtonDrawnFocused_data() {
        return [
            { tag: "delete confirmation", how: "delete" },
            { tag: "wrong PIN", how: "wrong pin" },
            { tag: "unable to connect to a silent host", how: "silent host" },
            { tag: "IPv6 address not reached", how: "ipv6" },
        ]
    }

    // The button that Return acts on is drawn focused each time its dialog
    // opens, not only the first time: on the screen, not only by its flags.
    function test_defaultButtonDrawnFocused(data) {
        // No hovered button: hovering draws the same tint.
        mouseMove(grid, 1, 1)
        for (var opening = 0; opening < 2; opening++) {
            var shown = meet(data.how)
            tryVerify(function() { return shown.opened }, 60000)
            var box = shown.footer
            var last = box.itemAt(box.count - 1)
            for (var i = 0; i < box.count; i++) {
                var button = box.itemAt(i)
                var focused = button === last
                tryVerify(function() {
                    return (Screenshot.tintedShare(screenshot(), button, shown.background) > 0.9) === focused
                }, 20000, (focused ? "no focus frame on " : "a focus frame on ") + button.text + " at opening " + opening)
            }
            verify(last.activeFocus)
            compare(last.focusReason, Qt.TabFocusReason)
            keyClick(Qt.Key_Escape)
            waitClosed(shown)
        }
    }

    // A host that stops answering goes offline: its menu opens on
    // activation and offers waking.
    function test_offlineHost() {
        addHost("Zulu offline host", "D0000000-0000-4000-8000-00000000000D")
        tryVerify(function() { return roleAt(rowOf("Zulu offline host"), 257) === true }, 30000)
        testSupport.stopHost(addresses["Zulu offline host"])
        var warningIcon = "qrc:/res/warning_FILL1_wght300_GRAD200_opsz24.svg"
        // The row and its tile both say offline (the state is known).
        tryVerify(function() {
            var row = rowOf("Zulu offline host")
            if (row < 0 || roleAt(row, 257) !== false || roleAt(row, 261) !== false) {
                return false
            }
            grid.currentIndex = row
            var icon = grid.currentItem ? findChild(grid.currentItem, "stateIcon") : null
            return icon !== null && icon.visible && String(icon.source) === warningIcon
        }, 60000)
        var tile = selectTile("Zulu offline host")
        verify(!findChild(tile, "statusUnknownSpinner").visible)
        var menu = menuOf(tile)
        keyClick(Qt.Key_Return)
        waitOpened(menu)
        compare(visibleTexts(menu), ["PC Status: Offline", "Wake PC", "Test Network", "Rename PC", "Delete PC", "View Details"])
        verify(menuItem(menu, "Wake PC").activeFocus)
        keyClick(Qt.Key_Escape)
        waitClosed(menu)

        // Removed again, so later files see the hosts they expect.
        keyClick(Qt.Key_Delete)
        var deleteDialog = dialog("deletePcDialog")
        waitOpened(deleteDialog)
        answer(deleteDialog, DialogButtonBox.YesRole)
        tryVerify(function() { return rowOf("Zulu offline host") === -1 })
    }

    // A host whose certificate is no longer the pinned one: activating its
    // tile says that its identity changed and what to do, instead of the menu.
    function test_identityChanged() {
        var name = "Yankee reinstalled host"
        var uuid = "E0000000-0000-4000-8000-00000000000E"
        addHost(name, uuid)
        tryVerify(function() { return roleAt(rowOf(name), 257) === true }, 30000)
        verify(testSupport.reinstallHost(ComputerManager, uuid, addresses[name]))
        tryVerify(function() {
            var row = rowOf(name)
            return row >= 0 && roleAt(row, 265) === true && roleAt(row, 257) === false
        }, 60000)

        var tile = selectTile(name)
        var menu = menuOf(tile)
        keyClick(Qt.Key_Return)
        var errorDialog = dialog("errorDialog")
        waitOpened(errorDialog)
        verify(!menu.opened)
        compare(errorDialog.text, name + " presented a different certificate than the one it was paired with: "
                + "its identity has changed. If its host software was reinstalled or reset, delete this PC and "
                + "pair it again.")
        keyClick(Qt.Key_Escape)
        waitClosed(errorDialog)

        // Removed again, so later files see the hosts they expect.
        selectTile(name)
        keyClick(Qt.Key_Delete)
        var deleteDialog = dialog("deletePcDialog")
        waitOpened(deleteDialog)
        answer(deleteDialog, DialogButtonBox.YesRole)
        tryVerify(function() { return rowOf(name) === -1 })
    }
}
