import QtQuick
import QtQuick.Controls
import QtTest

import ComputerManager 1.0

// The stream page and the quit page in the main window, made by a page as
// the application grid makes them, driving stand-in sessions: the stage
// texts, the launch warnings, the errors after the stream, the quit page's
// outcomes, how the program ends and when the pages go.
TestCase {
    id: testCase
    name: "StreamPages"
    when: windowShown
    visible: true

    property var window: null
    // Guarded references: null once the page object is gone.
    property QtObject watchedStream: null
    property QtObject watchedQuit: null

    readonly property string blockedAdvice: "This PC's Internet connection is blocking Quorvalen. Streaming over the Internet may not work while connected to this network."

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
        testSupport.setRootProperty("initialView", Qt.resolvedUrl("PageMaker.qml"))
    }

    function init() {
        var component = Qt.createComponent("qrc:/gui/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        tryVerify(function() { return window.visible && named("stackView").depth === 1 })
        window.requestActivate()
        tryVerify(function() { return window.active })
    }

    function cleanup() {
        testSupport.unplugGamepad()
        var dialog = named("streamSegueErrorDialog")
        dialog.quitAfter = false
        dialog.close()
        window.visible = false
        tryVerify(function() { return !window.pollingActive })
        window.destroy()
        window = null
        watchedStream = null
        watchedQuit = null
    }

    function stack() {
        return named("stackView")
    }

    function makeSession(properties) {
        var session = sessionComponent.createObject(testCase, properties || {})
        verify(session)
        return session
    }

    function pushPage(url, properties) {
        var page = stack().get(0).make(url, properties)
        verify(page, "no page from " + url)
        stack().push(page)
        return page
    }

    // A stream page whose session has been started.
    function startedStream(session, properties) {
        var props = properties || {}
        props.session = session
        if (props.appName === undefined) {
            props.appName = "Game"
        }
        var page = pushPage("qrc:/gui/StreamSegue.qml", props)
        watchedStream = page
        tryVerify(function() { return session.startCount === 1 }, 15000)
        return page
    }

    function logged() {
        return testSupport.loggedLines()
    }

    function waitLogged(line) {
        tryVerify(function() { return logged().indexOf(line) >= 0 }, 5000, "not logged: " + line)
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

    function closeWithOk(dialog) {
        tryVerify(function() { return dialog.opened })
        var ok = buttonWithRole(dialog, DialogButtonBox.AcceptRole)
        ok.forceActiveFocus(Qt.TabFocusReason)
        // To the main window itself: shown again, it need not be active.
        testSupport.sendKey(window, Qt.Key_Return)
        tryVerify(function() { return !dialog.visible })
    }

    function launchWarningToolTips(page) {
        return testSupport.childrenNamed(page, "launchWarningToolTip")
    }

    function test_stageTexts_data() {
        return [
            { tag: "starting", isResume: false, first: "Starting Game..." },
            { tag: "resuming", isResume: true, first: "Resuming Game..." },
        ]
    }

    // The first text names the application; each stage report replaces it,
    // and each text shown is logged.
    function test_stageTexts(data) {
        var session = makeSession()
        var page = startedStream(session, { isResume: data.isResume })
        var label = findChild(page, "stageLabel")
        compare(label.text, data.first)
        waitLogged("info: " + data.first)
        session.stageStarting("RTSP handshake")
        compare(label.text, "Starting RTSP handshake...")
        session.stageStarting("control stream initialization")
        compare(label.text, "Starting control stream initialization...")
        verify(logged().indexOf("info: Starting RTSP handshake...") >= 0)
        compare(session.initializedWith, window)
        verify(!named("toolBar").visible)
        tryVerify(function() { return findChild(page, "stageSpinner").visible })
    }

    // An application's own name is shown as it is, never as markup.
    function test_appNameIsPlainText() {
        var page = startedStream(makeSession(), { appName: "Game<br>Two" })
        var label = findChild(page, "stageLabel")
        compare(label.text, "Starting Game<br>Two...")
        compare(label.lineCount, 1)
    }

    function test_hint_data() {
        return [
            { tag: "keyboard", gamepad: false, shortcut: "Ctrl+Alt+Shift+Q" },
            { tag: "gamepad", gamepad: true, shortcut: "Start+Select+L1+R1" },
        ]
    }

    function test_hint(data) {
        if (data.gamepad) {
            verify(testSupport.plugGamepad())
        }
        var page = startedStream(makeSession())
        var expected = "Tip: Press " + data.shortcut + " to disconnect your session"
        compare(findChild(page, "hintText").text, expected)
        verify(logged().indexOf("info: " + expected) >= 0)
    }

    // Without warnings the session starts on the next turn of the loop; with
    // two, they stand one below the other for 3000 ms and the session waits
    // for them to fade.
    function test_launchWarnings_data() {
        return [
            { tag: "none", warnings: [], interval: 0 },
            { tag: "two", warnings: ["Your host PC doesn't support HDR.", "The bitrate is too high."], interval: 3500 },
        ]
    }

    function test_launchWarnings(data) {
        var session = makeSession({ launchWarnings: data.warnings })
        var page = startedStream(session)
        compare(findChild(page, "startSessionTimer").interval, data.interval)
        var tips = launchWarningToolTips(page)
        compare(tips.length, data.warnings.length)
        for (var i = 0; i < tips.length; i++) {
            compare(tips[i].text, data.warnings[i])
            compare(tips[i].timeout, 3000)
            verify(logged().indexOf("warning: " + data.warnings[i]) >= 0)
        }
        if (tips.length === 2) {
            verify(tips[1].y >= tips[0].y + tips[0].height,
                   "second warning at " + tips[1].y + " overlaps the first at " + tips[0].y)
        }
    }

    function test_stageFailed_data() {
        return [
            { tag: "with ports", ports: "UDP 47998, UDP 48000",
              text: "Starting video stream initialization failed: Error 110\n\nCheck your firewall and port forwarding rules for port(s): UDP 47998, UDP 48000" },
            { tag: "without ports", ports: "",
              text: "Starting video stream initialization failed: Error 110" },
        ]
    }

    // A failed stage shows after the stream, not at once, with the ports
    // exactly as the session named them.
    function test_stageFailed(data) {
        var session = makeSession()
        startedStream(session)
        var dialog = named("streamSegueErrorDialog")
        session.stageFailed("video stream initialization", 110, data.ports)
        verify(!dialog.visible)
        session.sessionFinished(0)
        tryVerify(function() { return dialog.opened })
        compare(dialog.text, data.text)
        verify(logged().indexOf("critical: " + data.text) >= 0)
    }

    // A later launch error replaces a stage failure.
    function test_launchErrorReplacesStageFailure() {
        var session = makeSession()
        startedStream(session)
        session.stageFailed("RTSP handshake", 5, "TCP 48010")
        session.displayLaunchError("The host closed the connection.")
        session.sessionFinished(-1)
        var dialog = named("streamSegueErrorDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.text, "The host closed the connection.")
        verify(logged().indexOf("critical: The host closed the connection.") >= 0)
    }

    function test_sessionFinished_data() {
        return [
            { tag: "tested fine, no error", port: 0, error: "", text: "" },
            { tag: "not tested, no error", port: -1, error: "", text: "" },
            { tag: "blocked, no error", port: 7, error: "", text: "" },
            { tag: "tested fine, error", port: 0, error: "Connection terminated", text: "Connection terminated" },
            { tag: "not tested, error", port: -1, error: "Connection terminated", text: "Connection terminated" },
            { tag: "blocked, error", port: 7, error: "Connection terminated",
              text: "Connection terminated\n\n" + blockedAdvice },
        ]
    }

    // The blocked-network advice joins an error only when the test after the
    // stream found blocked ports; a stream from the pages returns to the page
    // below with the window shown.
    function test_sessionFinished(data) {
        var before = testSupport.exitCodes.length
        var session = makeSession()
        startedStream(session)
        session.connectionStarted()
        verify(!window.visible)
        if (data.error) {
            session.displayLaunchError(data.error)
        }
        session.sessionFinished(data.port)
        verify(window.visible)
        var dialog = named("streamSegueErrorDialog")
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
        compare(stack().currentItem.objectName, "pageMaker")
        verify(named("toolBar").visible)
        compare(dialog.text, data.text)
        if (data.text) {
            tryVerify(function() { return dialog.opened })
        } else {
            verify(!dialog.visible)
        }
        compare(testSupport.exitCodes.length, before)
    }

    function test_quitAfter_data() {
        return [
            { tag: "no error", error: "", exits: [0] },
            { tag: "error", error: "Connection terminated", exits: [1] },
        ]
    }

    // From the command line: a clean stream ends the program with 0; an
    // error shows over the window again and ends it with 1 once read.
    function test_quitAfter(data) {
        var before = testSupport.exitCodes.length
        var session = makeSession()
        var page = startedStream(session, { quitAfter: true })
        session.connectionStarted()
        if (data.error) {
            session.displayLaunchError(data.error)
        }
        session.sessionFinished(0)
        compare(stack().currentItem, page)
        var dialog = named("streamSegueErrorDialog")
        if (data.error) {
            verify(window.visible)
            closeWithOk(dialog)
        } else {
            verify(!dialog.visible)
        }
        compare(testSupport.exitCodes.slice(before), data.exits)
    }

    function test_initializeFails_data() {
        return [
            { tag: "pages, no error", quitAfter: false, error: "", exits: [] },
            { tag: "pages, error", quitAfter: false, error: "Your GPU cannot decode this.", exits: [] },
            { tag: "command line, no error", quitAfter: true, error: "", exits: [0] },
            { tag: "command line, error", quitAfter: true, error: "Your GPU cannot decode this.", exits: [1] },
        ]
    }

    // A session that cannot be initialised ends as a stream that ended: the
    // error shows, the page goes, and the session is never started.
    function test_initializeFails(data) {
        var before = testSupport.exitCodes.length
        var session = makeSession({ initializeResult: false, initializeError: data.error })
        var page = pushPage("qrc:/gui/StreamSegue.qml", { session: session, appName: "Game", quitAfter: data.quitAfter })
        watchedStream = page
        tryVerify(function() { return session.initializeCount === 1 })
        var dialog = named("streamSegueErrorDialog")
        if (data.error) {
            tryVerify(function() { return dialog.opened })
            compare(dialog.text, data.error)
            closeWithOk(dialog)
        } else {
            verify(!dialog.visible)
        }
        if (!data.quitAfter) {
            tryVerify(function() { return stack().depth === 1 && !stack().busy })
            verify(named("toolBar").visible)
            // Released by the page itself: the page goes too.
            tryVerify(function() { return watchedStream === null })
        }
        compare(testSupport.exitCodes.slice(before), data.exits)
        compare(session.startCount, 0)
    }

    // The session goes only once it says so; the page goes after both.
    function test_streamPageGoesAfterRelease() {
        var session = makeSession()
        var page = startedStream(session)
        session.sessionFinished(0)
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
        // Popped, but still holding its session.
        verify(watchedStream !== null)
        compare(page.session, session)
        session.readyForDeletion()
        tryVerify(function() { return watchedStream === null })
    }

    // Quitting the host application after the stream: the quit page takes
    // the stream page's place, the stream page still hears the end, and both
    // go in turn, landing on the page below.
    function test_quitAfterStreamPassesThroughQuitPage() {
        var session = makeSession()
        startedStream(session)
        session.connectionStarted()
        session.quitStarting()
        verify(window.visible)
        var quitPage = stack().currentItem
        watchedQuit = quitPage
        verify(isQuitPage(quitPage))
        compare(stack().depth, 2)
        compare(findChild(quitPage, "stageLabel").text, "Quitting Game...")
        verify(!named("toolBar").visible)
        session.sessionFinished(0)
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
        compare(stack().currentItem.objectName, "pageMaker")
        tryVerify(function() { return watchedQuit === null })
        verify(watchedStream !== null, "the stream page went before its session")
        session.readyForDeletion()
        tryVerify(function() { return watchedStream === null })
        verify(named("toolBar").visible)
    }

    // The quit page asks for the quit once, also when it is shown again,
    // and only while it is shown does it follow the host manager's answer.
    function test_quitPageStartsQuitOnce() {
        var calls = 0
        var quitPage = pushPage("qrc:/gui/QuitSegue.qml", { appName: "Game", quitRunningAppFn: function() { calls++ } })
        tryVerify(function() { return calls === 1 && !stack().busy })
        compare(findChild(quitPage, "stageLabel").text, "Quitting Game...")
        waitLogged("info: Quitting Game...")
        verify(!named("toolBar").visible)
        pushPage("qrc:/gui/QuitSegue.qml", { appName: "Cover" })
        tryVerify(function() { return !stack().busy })
        stack().pop()
        tryVerify(function() { return !stack().busy && stack().currentItem === quitPage })
        compare(calls, 1)
        pushPage("qrc:/gui/QuitSegue.qml", { appName: "Cover" })
        tryVerify(function() { return !stack().busy })
        var depth = stack().depth
        ComputerManager.quitAppCompleted(undefined)
        // Only the page shown went back; the covered one heard nothing.
        compare(stack().depth, depth - 1)
        tryVerify(function() { return !stack().busy })
        compare(stack().currentItem, quitPage)
        compare(calls, 1)
    }

    function test_quitOutcome_data() {
        return [
            { tag: "success, next session", error: undefined, next: true, replaced: true },
            { tag: "success, no next session", error: undefined, next: false, replaced: false },
            { tag: "failure, next session", error: "The host is busy.", next: true, replaced: false },
            { tag: "failure, no next session", error: "The host is busy.", next: false, replaced: false },
        ]
    }

    // Success with a next session streams it in the quit page's place;
    // otherwise the page goes back, after showing a failure. Either way the
    // quit page goes, but not before its error has been read.
    function test_quitOutcome(data) {
        var next = data.next ? makeSession() : null
        var quitPage = pushPage("qrc:/gui/QuitSegue.qml", {
            appName: "Old Game",
            nextSession: next,
            nextAppName: "New Game",
            quitRunningAppFn: function() {}
        })
        watchedQuit = quitPage
        tryVerify(function() { return !stack().busy })
        var errorDialog = findChild(quitPage, "errorDialog")
        ComputerManager.quitAppCompleted(data.error)
        tryVerify(function() { return !stack().busy && stack().currentItem !== quitPage })
        if (data.replaced) {
            var streamPage = stack().currentItem
            verify(isStreamPage(streamPage))
            compare(streamPage.appName, "New Game")
            compare(streamPage.session, next)
            watchedStream = streamPage
            tryVerify(function() { return next.startCount === 1 }, 15000)
            next.connectionStarted()
            verify(!window.visible)
            // The stream page lives in the quit page's context: both stay
            // until the stream is over.
            verify(watchedQuit !== null)
            next.sessionFinished(0)
            verify(window.visible)
            tryVerify(function() { return stack().depth === 1 && !stack().busy })
            verify(watchedQuit !== null)
            next.readyForDeletion()
            tryVerify(function() { return watchedStream === null })
        } else {
            compare(stack().depth, 1)
            if (next) {
                compare(next.initializeCount, 0)
            }
        }
        if (data.error !== undefined) {
            tryVerify(function() { return errorDialog.opened })
            compare(errorDialog.text, data.error)
            verify(logged().indexOf("critical: " + data.error) >= 0)
            // Off the stack, but its error is still shown.
            verify(watchedQuit !== null)
            closeWithOk(errorDialog)
        }
        tryVerify(function() { return watchedQuit === null })
    }
}
