import QtQuick
import QtQuick.Controls
import QtTest

import ComputerManager 1.0
import SystemProperties 1.0

// The pair, stream and quit verbs' pages as the program loads them (the
// first page of the main window, with the verb's launcher), driving stand-in
// launchers and sessions: the progress shown and logged, the dialogs, the
// quit question, and the status the program ends with.
TestCase {
    id: testCase
    name: "CommandLinePages"
    when: windowShown
    visible: true

    property var window: null
    property var standIn: null
    property QtObject watched: null

    readonly property string pairPage: "qrc:/gui/CliPair.qml"
    readonly property string streamPage: "qrc:/gui/CliStartStreamSegue.qml"
    readonly property string quitPage: "qrc:/gui/CliQuitStreamSegue.qml"

    Component {
        id: launcherComponent
        StandInLauncher {}
    }

    Component {
        id: sessionComponent
        StandInSession {}
    }

    function named(name) {
        var found = findChild(window, name)
        verify(found, "no object named " + name)
        return found
    }

    function initTestCase() {
        testSupport.countPollingStarts()
    }

    function start(page) {
        standIn = launcherComponent.createObject(testCase)
        testSupport.setRootProperty("launcher", standIn)
        testSupport.setRootProperty("initialView", page)
        var component = Qt.createComponent("qrc:/gui/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        tryVerify(function() { return window.visible && stack().depth === 1 && standIn.executeCount === 1 })
        window.requestActivate()
        tryVerify(function() { return window.active })
        return stack().currentItem
    }

    function cleanup() {
        if (window) {
            named("streamSegueErrorDialog").quitAfter = false
            window.visible = false
            tryVerify(function() { return !window.pollingActive })
            window.destroy()
            window = null
        }
        watched = null
    }

    function stack() {
        return named("stackView")
    }

    function exitsSince(before) {
        return testSupport.exitCodes.slice(before)
    }

    function logged(line) {
        return testSupport.loggedLines().indexOf(line) >= 0
    }

    // The page kinds, told apart by what only each has.
    function isQuitPage(item) {
        return item !== null && item.quitRunningAppFn !== undefined
    }

    function isStreamPage(item) {
        return item !== null && item.quitAfter !== undefined && item.isResume !== undefined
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

    // Keys go to the main window itself, as the user's and the gamepad's do.
    function press(key) {
        testSupport.sendKey(window, key)
    }

    function pressButton(dialog, role) {
        tryVerify(function() { return dialog.opened })
        var button = buttonWithRole(dialog, role)
        verify(button, "no button of role " + role)
        button.forceActiveFocus(Qt.TabFocusReason)
        press(Qt.Key_Return)
    }

    function test_startsLauncher_data() {
        return [
            { tag: "pair", page: pairPage },
            { tag: "stream", page: streamPage },
            { tag: "quit", page: quitPage },
        ]
    }

    // The standIn runs once, with the host manager, under no toolbar; the
    // label waits for the standIn's first report.
    function test_startsLauncher(data) {
        var page = start(data.page)
        compare(standIn.executeCount, 1)
        compare(standIn.executedWith, ComputerManager)
        verify(!named("toolBar").visible)
        compare(findChild(page, "stageLabel").text, "")
        verify(findChild(page, "stageSpinner").visible)
    }

    function test_progress_data() {
        return [
            { tag: "pair, searching", page: pairPage, signal: "searchingComputer", args: [],
              text: "Establishing connection to PC..." },
            { tag: "pair, pairing", page: pairPage, signal: "pairing", args: ["Living Room", "0427"],
              text: "Pairing... Please enter '0427' on Living Room." },
            { tag: "pair, host name with markup", page: pairPage, signal: "pairing", args: ["Den<br>PC", "1111"],
              text: "Pairing... Please enter '1111' on Den<br>PC." },
            { tag: "stream, searching", page: streamPage, signal: "searchingComputer", args: [],
              text: "Establishing connection to PC..." },
            { tag: "stream, app list", page: streamPage, signal: "searchingApp", args: [],
              text: "Loading app list..." },
            { tag: "quit, searching", page: quitPage, signal: "searchingComputer", args: [],
              text: "Establishing connection to PC..." },
            { tag: "quit, quitting", page: quitPage, signal: "quittingApp", args: [],
              text: "Quitting app..." },
        ]
    }

    // Each report shows beside the spinner, as plain text, and is logged.
    function test_progress(data) {
        var page = start(data.page)
        var label = findChild(page, "stageLabel")
        standIn[data.signal].apply(standIn, data.args)
        compare(label.text, data.text)
        compare(label.lineCount, 1)
        verify(logged("info: " + data.text), "not logged: " + data.text)
    }

    function test_failure_data() {
        return [
            { tag: "pair, ok", page: pairPage, role: DialogButtonBox.AcceptRole },
            { tag: "pair, escape", page: pairPage, key: Qt.Key_Escape },
            { tag: "pair, help", page: pairPage, role: DialogButtonBox.HelpRole },
            { tag: "stream, ok", page: streamPage, role: DialogButtonBox.AcceptRole },
            { tag: "stream, help", page: streamPage, role: DialogButtonBox.HelpRole },
            { tag: "quit, ok", page: quitPage, role: DialogButtonBox.AcceptRole },
            { tag: "quit, escape", page: quitPage, key: Qt.Key_Escape },
        ]
    }

    // A failure is shown unchanged and logged; however its dialog closes,
    // the program ends with 1, so a script sees it failed.
    function test_failure(data) {
        if (data.role === DialogButtonBox.HelpRole && !SystemProperties.hasBrowser) {
            skip("no browser: no Help button")
        }
        var page = start(data.page)
        var before = testSupport.exitCodes.length
        var opened = testSupport.browserOpens().length
        var message = "Failed to connect to <b>Den</b>: host not found"
        standIn.searchingComputer()
        standIn.failed(message)
        var dialog = findChild(page, "errorDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.text, message)
        verify(logged("critical: " + message))
        if (data.page === pairPage) {
            verify(!findChild(page, "stageIndicator").visible)
        }
        compare(exitsSince(before), [])
        if (data.key !== undefined) {
            press(data.key)
        } else {
            pressButton(dialog, data.role)
        }
        tryVerify(function() { return !dialog.visible })
        compare(exitsSince(before), [1])
        verify(!named("quitConfirmationDialog").visible)
        if (data.role === DialogButtonBox.HelpRole) {
            tryVerify(function() { return testSupport.browserOpens().length === opened + 1 })
        }
    }

    function test_pairSuccess_data() {
        return [
            { tag: "ok", key: Qt.Key_Return },
            { tag: "escape", key: Qt.Key_Escape },
        ]
    }

    // Success stands alone in an Ok-only dialog that only its button or
    // Escape closes; then the program ends with 0.
    function test_pairSuccess(data) {
        var page = start(pairPage)
        var before = testSupport.exitCodes.length
        standIn.pairing("Den", "0427")
        standIn.success()
        var dialog = findChild(page, "pairCompleteDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.text, "Pairing completed successfully")
        verify(logged("info: Pairing completed successfully"))
        verify(!findChild(page, "stageIndicator").visible)
        verify(buttonWithRole(dialog, DialogButtonBox.AcceptRole))
        compare(dialog.footer.count, 1)
        compare(findChild(dialog, "dialogImage").source, "qrc:/res/baseline-error_outline-24px.svg")
        // A click beside it changes nothing.
        mouseClick(window.contentItem, 5, window.contentItem.height - 5)
        verify(dialog.opened)
        compare(exitsSince(before), [])
        if (data.key === Qt.Key_Return) {
            pressButton(dialog, DialogButtonBox.AcceptRole)
        } else {
            press(data.key)
        }
        tryVerify(function() { return !dialog.visible })
        compare(exitsSince(before), [0])
    }

    function test_pairLeaveAtOnce_data() {
        return [
            { tag: "escape", key: Qt.Key_Escape },
            { tag: "back", key: Qt.Key_Back },
            { tag: "cancel", key: Qt.Key_Cancel },
        ]
    }

    // Leaving while the host waits for the PIN ends the program at once, by
    // the user's own choice: 0, and no question.
    function test_pairLeaveAtOnce(data) {
        start(pairPage)
        var before = testSupport.exitCodes.length
        standIn.pairing("Den", "0427")
        press(data.key)
        compare(exitsSince(before), [0])
        verify(!named("quitConfirmationDialog").visible)
    }

    function test_escapeAsksToQuit_data() {
        return [
            { tag: "stream", page: streamPage },
            { tag: "quit", page: quitPage },
        ]
    }

    // The other pages leave Escape to the main window, which asks.
    function test_escapeAsksToQuit(data) {
        start(data.page)
        var before = testSupport.exitCodes.length
        press(Qt.Key_Escape)
        tryVerify(function() { return named("quitConfirmationDialog").opened })
        compare(exitsSince(before), [])
        named("quitConfirmationDialog").close()
    }

    function test_quitQuestion_data() {
        return [
            { tag: "no", role: DialogButtonBox.NoRole, exits: [0] },
            { tag: "escape", key: Qt.Key_Escape, exits: [0] },
            { tag: "yes", role: DialogButtonBox.YesRole, exits: [] },
        ]
    }

    // Another application runs on the host: declining ends the program with
    // 0; accepting shows the quit page, which asks the standIn once.
    function test_quitQuestion(data) {
        var page = start(streamPage)
        var before = testSupport.exitCodes.length
        standIn.appQuitRequired("Old <i>Game</i>")
        var dialog = findChild(page, "quitAppDialog")
        tryVerify(function() { return dialog.opened })
        var question = "Are you sure you want to quit Old <i>Game</i>? Any unsaved progress will be lost."
        compare(dialog.text, question)
        verify(logged("info: " + question))
        if (data.key !== undefined) {
            press(data.key)
        } else {
            pressButton(dialog, data.role)
        }
        tryVerify(function() { return !dialog.visible })
        compare(exitsSince(before), data.exits)
        if (data.role === DialogButtonBox.YesRole) {
            tryVerify(function() { return stack().depth === 2 && !stack().busy })
            var quitSegue = stack().currentItem
            verify(isQuitPage(quitSegue))
            compare(findChild(quitSegue, "stageLabel").text, "Quitting Old <i>Game</i>...")
            compare(standIn.quitRunningAppCount, 1)
        } else {
            compare(standIn.quitRunningAppCount, 0)
        }
    }

    // The quit page goes back once the quit is done: the command-line page
    // shows again (toolbar still hidden), its standIn not started again,
    // and the quit page goes. The stream that follows ends the program
    // with 0 when it ends cleanly.
    function test_quitThenStream() {
        var page = start(streamPage)
        var before = testSupport.exitCodes.length
        standIn.appQuitRequired("Old Game")
        pressButton(findChild(page, "quitAppDialog"), DialogButtonBox.YesRole)
        tryVerify(function() { return stack().depth === 2 && !stack().busy })
        watched = stack().currentItem
        ComputerManager.quitAppCompleted(undefined)
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
        compare(stack().currentItem, page)
        compare(standIn.executeCount, 1)
        verify(!named("toolBar").visible)
        tryVerify(function() { return watched === null })

        var session = sessionComponent.createObject(testCase)
        standIn.sessionCreated("New Game", session)
        tryVerify(function() { return stack().depth === 2 && !stack().busy })
        var streamSegue = stack().currentItem
        verify(isStreamPage(streamSegue))
        compare(streamSegue.appName, "New Game")
        compare(streamSegue.session, session)
        verify(streamSegue.quitAfter)
        tryVerify(function() { return session.startCount === 1 }, 15000)
        session.connectionStarted()
        session.sessionFinished(0)
        compare(exitsSince(before), [0])
        compare(standIn.executeCount, 1)
    }

    // The standIn goes on while the quit page shows: the stream page comes
    // over it, and the covered quit page no longer answers quit reports. A
    // stream that fails ends the program with 1 once its error is read.
    function test_streamOverQuitPage() {
        var page = start(streamPage)
        var before = testSupport.exitCodes.length
        standIn.appQuitRequired("Old Game")
        pressButton(findChild(page, "quitAppDialog"), DialogButtonBox.YesRole)
        tryVerify(function() { return stack().depth === 2 && !stack().busy })
        var session = sessionComponent.createObject(testCase)
        standIn.sessionCreated("New Game", session)
        tryVerify(function() { return stack().depth === 3 && !stack().busy })
        tryVerify(function() { return session.startCount === 1 }, 15000)
        ComputerManager.quitAppCompleted(undefined)
        compare(stack().depth, 3)
        verify(isStreamPage(stack().currentItem))

        session.connectionStarted()
        session.stageFailed("RTSP handshake", 110, "")
        session.sessionFinished(0)
        verify(window.visible)
        var dialog = named("streamSegueErrorDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.text, "Starting RTSP handshake failed: Error 110")
        compare(exitsSince(before), [])
        pressButton(dialog, DialogButtonBox.AcceptRole)
        tryVerify(function() { return !dialog.visible })
        compare(exitsSince(before), [1])
    }
}
