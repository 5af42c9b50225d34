import QtQuick
import QtQuick.Controls
import QtTest

import SystemProperties 1.0

import "qrc:/gui"
import "Screenshot.js" as Screenshot

// The navigable dialogs, menu and tool buttons driven by keys, as a gamepad does.
TestCase {
    id: testCase
    name: "NavigableControls"
    when: windowShown
    // Items of a test case are hidden unless it is shown.
    visible: true
    width: 800
    height: 600

    // The page stack that every dialog gives the focus back to.
    FocusScope {
        id: stackView
        anchors.fill: parent
        focus: true
    }

    Component {
        id: messageDialogComponent
        NavigableMessageDialog {}
    }

    Component {
        id: errorDialogComponent
        ErrorMessageDialog {}
    }

    SignalSpy { id: acceptedSpy; signalName: "accepted" }
    SignalSpy { id: rejectedSpy; signalName: "rejected" }
    SignalSpy { id: closedSpy; signalName: "closed" }

    function watch(dialog) {
        for (var spy of [acceptedSpy, rejectedSpy, closedSpy]) {
            spy.clear()
            spy.target = dialog
        }
    }

    function openDialog(component, properties) {
        var dialog = createTemporaryObject(component, testCase, properties)
        verify(dialog)
        watch(dialog)
        dialog.open()
        tryVerify(function() { return dialog.opened })
        return dialog
    }

    function buttons(dialog) {
        var box = findChild(dialog.footer, "dialogButtonBox") || dialog.footer
        var list = []
        for (var i = 0; i < box.count; i++) {
            list.push(box.itemAt(i))
        }
        return list
    }

    function rightmost(list) {
        var best = null
        for (var b of list) {
            if (best === null || b.mapToItem(null, 0, 0).x > best.mapToItem(null, 0, 0).x) {
                best = b
            }
        }
        return best
    }

    function test_iconAndFocus_data() {
        return [
            { tag: "yes and no", buttons: Dialog.Yes | Dialog.No, count: 2,
              icon: "qrc:/res/baseline-help_outline-24px.svg" },
            { tag: "ok", buttons: Dialog.Ok, count: 1,
              icon: "qrc:/res/baseline-error_outline-24px.svg" },
            { tag: "ok and cancel", buttons: Dialog.Ok | Dialog.Cancel, count: 2,
              icon: "qrc:/res/baseline-error_outline-24px.svg" },
            { tag: "cancel", buttons: Dialog.Cancel, count: 1,
              icon: "qrc:/res/baseline-error_outline-24px.svg" },
        ]
    }

    // The icon follows the buttons; the button laid out last has the focus.
    function test_iconAndFocus(data) {
        var dialog = openDialog(messageDialogComponent, { standardButtons: data.buttons, text: "Message" })
        var image = findChild(dialog.contentItem, "dialogImage")
        var spinner = findChild(dialog.contentItem, "dialogSpinner")
        compare(String(dialog.imageSrc), data.icon)
        verify(image.visible)
        verify(!spinner.visible)
        var list = buttons(dialog)
        compare(list.length, data.count)
        var last = rightmost(list)
        compare(list[list.length - 1], last)
        verify(last.activeFocus)
        compare(last.focusReason, Qt.TabFocusReason)
        verify(last.flat)
    }

    function test_spinnerHidesIcon() {
        var dialog = openDialog(messageDialogComponent, { standardButtons: Dialog.Ok, text: "Working" })
        dialog.showSpinner = true
        var image = findChild(dialog.contentItem, "dialogImage")
        var spinner = findChild(dialog.contentItem, "dialogSpinner")
        verify(spinner.visible)
        verify(spinner.running)
        verify(!image.visible)
        dialog.showSpinner = false
        verify(image.visible)
    }

    // A page setting its own icon replaces the one that follows the buttons.
    function test_setIconStays() {
        var dialog = openDialog(messageDialogComponent, { standardButtons: Dialog.Ok,
                                                          imageSrc: "qrc:/res/baseline-warning-24px.svg" })
        dialog.standardButtons = Dialog.Yes | Dialog.No
        compare(String(dialog.imageSrc), "qrc:/res/baseline-warning-24px.svg")
    }

    function test_keys_data() {
        return [
            { tag: "return on yes", buttons: Dialog.Yes | Dialog.No, key: Qt.Key_Return, accepted: 1, rejected: 0 },
            { tag: "enter on ok", buttons: Dialog.Ok | Dialog.Cancel, key: Qt.Key_Enter, accepted: 1, rejected: 0 },
            { tag: "escape", buttons: Dialog.Yes | Dialog.No, key: Qt.Key_Escape, accepted: 0, rejected: 1 },
        ]
    }

    // Return and Enter click the focused button; the focus goes back to the
    // page stack whichever way the dialog closes.
    function test_keys(data) {
        var dialog = openDialog(messageDialogComponent, { standardButtons: data.buttons, text: "Question" })
        var focused = rightmost(buttons(dialog))
        // The first table rows act on the button that holds the focus.
        var role = focused.DialogButtonBox.buttonRole
        keyClick(data.key)
        tryCompare(closedSpy, "count", 1)
        if (data.key === Qt.Key_Escape) {
            compare(rejectedSpy.count, 1)
            compare(acceptedSpy.count, 0)
        } else {
            var accepts = role === DialogButtonBox.AcceptRole || role === DialogButtonBox.YesRole
            compare(acceptedSpy.count, accepts ? 1 : 0)
            compare(rejectedSpy.count, accepts ? 0 : 1)
        }
        verify(stackView.activeFocus)
    }

    // Drawn with its focus frame on the screen, or without it.
    function verifyDrawnFocused(dialog, button, focused) {
        tryVerify(function() {
            return (Screenshot.tintedShare(grabImage(testCase), button, dialog.background) > 0.9) === focused
        }, 20000, (focused ? "no focus frame on " : "a focus frame on ") + button.text)
    }

    function test_focusDrawnAtEveryOpening_data() {
        return [
            { tag: "closed by return", left: false, key: Qt.Key_Return },
            { tag: "closed by escape", left: false, key: Qt.Key_Escape },
            { tag: "left to the other button, then escape", left: true, key: Qt.Key_Escape },
        ]
    }

    // The button laid out last is drawn focused each time the dialog opens,
    // also when it (or another one) held the focus at an earlier opening.
    function test_focusDrawnAtEveryOpening(data) {
        // No hovered button: hovering draws the same tint.
        mouseMove(testCase, 1, 1)
        var dialog = openDialog(messageDialogComponent, { standardButtons: Dialog.Yes | Dialog.No, text: "Again?" })
        var last = rightmost(buttons(dialog))
        var other = buttons(dialog).filter(function(b) { return b !== last })[0]
        for (var opening = 0; opening < 3; opening++) {
            verifyDrawnFocused(dialog, last, true)
            verifyDrawnFocused(dialog, other, false)
            verify(last.activeFocus)
            compare(last.focusReason, Qt.TabFocusReason)
            if (data.left) {
                keyClick(Qt.Key_Left)
                verify(other.activeFocus)
            }
            keyClick(data.key)
            tryCompare(closedSpy, "count", opening + 1)
            dialog.open()
            tryVerify(function() { return dialog.opened })
        }
        dialog.close()
    }

    Component {
        id: formDialogComponent
        NavigableDialog {
            standardButtons: Dialog.Ok | Dialog.Cancel
            onOpened: formField.forceActiveFocus()
            TextField { id: formField; objectName: "formField"; focus: true }
        }
    }

    function test_formDialogButtonKeys_data() {
        return [
            { tag: "return on ok", role: DialogButtonBox.AcceptRole, key: Qt.Key_Return, modifiers: Qt.NoModifier },
            { tag: "keypad enter on ok", role: DialogButtonBox.AcceptRole, key: Qt.Key_Enter, modifiers: Qt.KeypadModifier },
            { tag: "return on cancel", role: DialogButtonBox.RejectRole, key: Qt.Key_Return, modifiers: Qt.NoModifier },
            { tag: "keypad enter on cancel", role: DialogButtonBox.RejectRole, key: Qt.Key_Enter, modifiers: Qt.KeypadModifier },
        ]
    }

    // A dialog of fields and buttons (adding a host, renaming one, a custom
    // size): Tab leads from the field to its buttons, and Return or keypad
    // Enter clicks the one holding the focus, as Space does.
    function test_formDialogButtonKeys(data) {
        var dialog = openDialog(formDialogComponent, {})
        verify(findChild(dialog.contentItem, "formField").activeFocus)
        var target = null
        for (var b of buttons(dialog)) {
            if (b.DialogButtonBox.buttonRole === data.role) {
                target = b
            }
        }
        verify(target)
        for (var tabs = 0; tabs < 3 && !target.activeFocus; tabs++) {
            keyClick(Qt.Key_Tab)
        }
        verify(target.activeFocus, "Tab never reached " + target.text)
        keyClick(data.key, data.modifiers)
        tryCompare(closedSpy, "count", 1)
        compare(acceptedSpy.count, data.role === DialogButtonBox.AcceptRole ? 1 : 0)
        compare(rejectedSpy.count, data.role === DialogButtonBox.RejectRole ? 1 : 0)
        verify(stackView.activeFocus)
    }

    function test_returnWhileReopeningIgnoresLastButton_data() {
        return [
            { tag: "ok of a form", component: formDialogComponent, role: DialogButtonBox.AcceptRole },
            { tag: "no of a question", component: messageDialogComponent, role: DialogButtonBox.NoRole },
        ]
    }

    // The button Return clicked at one opening holds no focus at the next:
    // Return while the dialog is still showing clicks nothing.
    function test_returnWhileReopeningIgnoresLastButton(data) {
        var dialog = openDialog(data.component, { standardButtons: data.component === formDialogComponent
                                                                   ? Dialog.Ok | Dialog.Cancel : Dialog.Yes | Dialog.No })
        var target = null
        for (var b of buttons(dialog)) {
            if (b.DialogButtonBox.buttonRole === data.role) {
                target = b
            }
        }
        target.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        tryCompare(closedSpy, "count", 1)
        var clicks = acceptedSpy.count + rejectedSpy.count
        compare(clicks, 1)

        dialog.open()
        verify(!dialog.opened)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return dialog.opened })
        compare(acceptedSpy.count + rejectedSpy.count, clicks)
        verify(dialog.visible)
        verify(!target.activeFocus)
        dialog.close()
    }

    // Left and Right walk the buttons.
    function test_arrowsWalkButtons() {
        var dialog = openDialog(messageDialogComponent, { standardButtons: Dialog.Ok | Dialog.Cancel })
        var list = buttons(dialog)
        var last = rightmost(list)
        var other = list[0] === last ? list[1] : list[0]
        verify(last.activeFocus)
        keyClick(Qt.Key_Left)
        verify(other.activeFocus)
        compare(other.focusReason, Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        verify(last.activeFocus)
        dialog.close()
        tryCompare(closedSpy, "count", 1)
        verify(stackView.activeFocus)
    }

    // Help opens the help page and closes the dialog without accepting or
    // rejecting it; without a browser there is no Help button and no help text.
    function test_help() {
        var dialog = openDialog(errorDialogComponent, {
            text: "It failed.",
            helpText: "See the page.",
            helpTextSeparator: "\n\n",
            helpUrl: "https://quorvalen.net/test/help-page"
        })
        var label = findChild(dialog.contentItem, "dialogLabel")
        var list = buttons(dialog)
        var help = null
        for (var b of list) {
            if (b.DialogButtonBox.buttonRole === DialogButtonBox.HelpRole) {
                help = b
            }
        }
        if (!SystemProperties.hasBrowser) {
            compare(list.length, 1)
            compare(help, null)
            compare(label.text, "It failed.")
            return
        }
        compare(list.length, 2)
        verify(help !== null)
        compare(label.text, "It failed.\n\nSee the page.")
        var before = testSupport.browserOpens().length
        help.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        tryCompare(closedSpy, "count", 1)
        compare(acceptedSpy.count, 0)
        compare(rejectedSpy.count, 0)
        verify(stackView.activeFocus)
        tryVerify(function() { return testSupport.browserOpens().length === before + 1 })
        compare(testSupport.browserOpens()[before], "https://quorvalen.net/test/help-page")
    }

    // A help text shows only with a Help button.
    function test_helpTextNeedsHelpButton() {
        var dialog = openDialog(messageDialogComponent, { standardButtons: Dialog.Ok, text: "Plain",
                                                          helpText: "Hidden" })
        compare(findChild(dialog.contentItem, "dialogLabel").text, "Plain")
        dialog.standardButtons = Dialog.Ok | Dialog.Help
        compare(findChild(dialog.contentItem, "dialogLabel").text, "Plain Hidden")
    }

    // Messages carry names of hosts and applications: shown as they are.
    function test_messageIsPlainText() {
        var markup = "<img src=\"http://127.0.0.1:9/x.png\"><b>host</b>"
        var dialog = openDialog(messageDialogComponent, { standardButtons: Dialog.Ok, text: markup })
        var label = findChild(dialog.contentItem, "dialogLabel")
        compare(label.textFormat, Text.PlainText)
        compare(label.text, markup)
    }

    // A dialog opened while another closes keeps the focus.
    function test_secondDialogKeepsFocus() {
        var first = openDialog(messageDialogComponent, { standardButtons: Dialog.Cancel })
        var second = createTemporaryObject(messageDialogComponent, testCase, { standardButtons: Dialog.Ok })
        first.close()
        second.open()
        tryVerify(function() { return second.opened })
        tryCompare(closedSpy, "count", 1)
        verify(!stackView.activeFocus)
        verify(rightmost(buttons(second)).activeFocus)
    }

    Component {
        id: menuComponent
        NavigableMenu {
            property int viewCount: 0
            property bool openAtTrigger: true
            NavigableMenuItem { objectName: "status"; text: "Status"; enabled: false }
            NavigableMenuItem { objectName: "hidden"; text: "Hidden"; visible: false }
            NavigableMenuItem { objectName: "first"; text: "First"
                onTriggered: { openAtTrigger = opened; viewCount++ } }
            NavigableMenuItem { objectName: "second"; text: "Second" }
        }
    }

    Button {
        id: initiatorButton
        focusPolicy: Qt.StrongFocus
        text: "Menu"
    }

    function itemNamed(menu, name) {
        for (var i = 0; i < menu.count; i++) {
            if (menu.itemAt(i).objectName === name) {
                return menu.itemAt(i)
            }
        }
        return null
    }

    function test_menuFocus_data() {
        return [
            { tag: "keyboard", keyboard: true },
            { tag: "mouse", keyboard: false },
        ]
    }

    // From the keyboard the first visible, enabled item takes the focus,
    // skipping hidden items; with the mouse nothing does.
    function test_menuFocus(data) {
        var menu = createTemporaryObject(menuComponent, initiatorButton, { initiator: initiatorButton })
        if (data.keyboard) {
            initiatorButton.forceActiveFocus()
        } else {
            stackView.forceActiveFocus()
        }
        menu.open()
        tryVerify(function() { return menu.opened })
        var first = itemNamed(menu, "first")
        if (data.keyboard) {
            verify(first.activeFocus)
            compare(first.focusReason, Qt.TabFocusReason)
        } else {
            for (var i = 0; i < menu.count; i++) {
                verify(!menu.itemAt(i).activeFocus)
            }
        }
        menu.close()
    }

    // A hidden item takes no space and no focus.
    function test_hiddenItem() {
        var menu = createTemporaryObject(menuComponent, initiatorButton, { initiator: initiatorButton })
        initiatorButton.forceActiveFocus()
        menu.open()
        tryVerify(function() { return menu.opened })
        var hidden = itemNamed(menu, "hidden")
        compare(hidden.height, 0)
        compare(hidden.focusPolicy, Qt.NoFocus)
        verify(!hidden.enabled)
        hidden.visible = true
        verify(hidden.height > 0)
        compare(hidden.focusPolicy, Qt.TabFocus)
        verify(hidden.enabled)
        hidden.visible = false
        // Walking the items never lands on the hidden one.
        verify(itemNamed(menu, "first").activeFocus)
        for (var step = 0; step < 4; step++) {
            keyClick(Qt.Key_Up)
            verify(!hidden.activeFocus)
            keyClick(Qt.Key_Tab)
            verify(!hidden.activeFocus)
        }
        menu.close()
    }

    // Return triggers once, with the menu already closing.
    function test_returnTriggersOnce() {
        var menu = createTemporaryObject(menuComponent, initiatorButton, { initiator: initiatorButton })
        initiatorButton.forceActiveFocus()
        menu.open()
        tryVerify(function() { return menu.opened })
        verify(itemNamed(menu, "first").activeFocus)
        keyClick(Qt.Key_Return)
        compare(menu.viewCount, 1)
        compare(menu.openAtTrigger, false)
        tryVerify(function() { return !menu.visible })
        compare(menu.viewCount, 1)
    }

    function test_escapeClosesMenu() {
        var menu = createTemporaryObject(menuComponent, initiatorButton, { initiator: initiatorButton })
        initiatorButton.forceActiveFocus()
        menu.open()
        tryVerify(function() { return menu.opened })
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !menu.visible })
        compare(menu.viewCount, 0)
    }

    Row {
        id: toolRow
        y: 300
        height: 60
        NavigableToolButton { id: toolA; iconSource: "qrc:/res/arrow_left.svg" }
        NavigableToolButton { id: toolB; iconSource: "qrc:/res/settings.svg"; property int clicks: 0; onClicked: clicks++ }
        NavigableToolButton { id: toolC; iconSource: "qrc:/res/update.svg" }
    }

    // Left and Right move along the row; Return and Enter click.
    function test_toolButtons() {
        toolB.clicks = 0
        toolB.forceActiveFocus()
        keyClick(Qt.Key_Right)
        verify(toolC.activeFocus)
        compare(toolC.focusReason, Qt.TabFocusReason)
        keyClick(Qt.Key_Left)
        verify(toolB.activeFocus)
        keyClick(Qt.Key_Left)
        verify(toolA.activeFocus)
        keyClick(Qt.Key_Right)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Enter)
        compare(toolB.clicks, 2)
        compare(String(toolB.icon.source), "qrc:/res/settings.svg")
        compare(toolB.icon.width, toolB.background.width)
        compare(toolB.icon.height, toolB.background.height)
        verify(toolB.activeFocusOnTab)
    }

    Component {
        id: iconComponent
        Image {}
    }

    function test_icons_data() {
        var names = ["arrow_left", "baseline-check_circle_outline-24px", "baseline-error_outline-24px",
                     "baseline-help_outline-24px", "baseline-lock-24px", "baseline-warning-24px",
                     "desktop_windows-48px", "discord", "ic_add_to_queue_white_48px", "question_mark",
                     "settings", "update", "warning_FILL1_wght300_GRAD200_opsz24"]
        return names.map(function(name) { return { tag: name, source: "qrc:/res/" + name + ".svg" } })
    }

    // Every icon the pages name is built in and draws.
    function test_icons(data) {
        var image = createTemporaryObject(iconComponent, testCase, { source: data.source })
        tryCompare(image, "status", Image.Ready)
        verify(image.implicitWidth > 0)
    }
}
