import QtQuick
import QtQuick.Controls

import SystemProperties 1.0
import SdlGamepadKeyNavigation 1.0

// Runs one session from its initialisation to its end: the connection
// stages, the launch warnings and the shortcut that ends the stream; the
// main window hides while the stream window is up, and the errors of the
// stream show in the window's own error dialog afterwards.
Item {
    id: streamSegue

    // Held as a script value: the page keeps the session alive until the
    // session says it may go.
    property var session: null
    property string appName: ""
    property bool isResume: false
    // Started from the command line: the program ends after the stream.
    property bool quitAfter: false
    property string stageText: isResume ? qsTr("Resuming %1...").arg(appName)
                                        : qsTr("Starting %1...").arg(appName)

    // Whoever created the page (it is pushed as an object) leaves it to the
    // page to go once it is off the stack and its session is released; a
    // page replaced by the quit page still hears how the stream ended. The
    // quit page it made lives in its context, so it stays until that goes.
    property bool removedFromStack: false
    property bool sessionReleased: false
    property QtObject madePage: null
    property bool activatedOnce: false

    // Left (Escape, Back, the window closed) before the stream window came
    // up: the start is given up, and nothing of this session acts on the
    // pages any more. A start that finished or failed is not given up.
    property bool startAbandoned: false
    property bool streamShown: false
    property bool startRequested: false
    property bool finished: false

    focus: true

    function stageStarting(stage) {
        stageText = qsTr("Starting %1...").arg(stage)
        console.info(stageText)
    }

    function stageFailed(stage, errorCode, failingPorts) {
        var text = qsTr("Starting %1 failed: Error %2").arg(stage).arg(errorCode)
        if (failingPorts) {
            text += "\n\n" + qsTr("Check your firewall and port forwarding rules for port(s): %1").arg(failingPorts)
        }
        console.error(text)
        streamSegueErrorDialog.text = text
    }

    function connectionStarted() {
        streamShown = true
        stageSpinner.visible = false
        stageLabel.visible = false
        hintText.visible = false
        window.visible = false
    }

    function displayLaunchError(text) {
        console.error(text)
        streamSegueErrorDialog.text = text
    }

    function quitStarting() {
        var component = Qt.createComponent("QuitSegue.qml")
        var quitPage = component.createObject(stackView, { "appName": appName })
        madePage = quitPage
        stackView.replace(streamSegue, quitPage, {}, StackView.Immediate)
        window.visible = true
    }

    function sessionFinished(portTestResult) {
        finished = true
        if (portTestResult !== 0 && portTestResult !== -1 && streamSegueErrorDialog.text) {
            var advice = qsTr("This PC's Internet connection is blocking Quorvalen. Streaming over the Internet may not work while connected to this network.")
            console.error(advice)
            streamSegueErrorDialog.text += "\n\n" + advice
        }

        SdlGamepadKeyNavigation.enable()

        if (!quitAfter) {
            // This page, or the quit page that took its place.
            stackView.pop()
        }

        if (quitAfter && !streamSegueErrorDialog.text) {
            Qt.quit()
        } else {
            // Shown before the dialog opens, so the dialog keeps the focus.
            window.visible = true
            if (streamSegueErrorDialog.text) {
                streamSegueErrorDialog.quitAfter = quitAfter
                streamSegueErrorDialog.open()
            }
        }
    }

    function sessionReadyForDeletion() {
        session = null
        sessionReleased = true
        // The session and what it keeps loaded go now.
        gc()
        destroyWhenDone()
    }

    function abandonStart() {
        if (startAbandoned || streamShown || finished) {
            return
        }
        startAbandoned = true
        spinnerTimer.stop()
        startSessionTimer.stop()
        if (activatedOnce) {
            session.stageStarting.disconnect(stageStarting)
            session.stageFailed.disconnect(stageFailed)
            session.connectionStarted.disconnect(connectionStarted)
            session.displayLaunchError.disconnect(displayLaunchError)
            session.quitStarting.disconnect(quitStarting)
            session.sessionFinished.disconnect(sessionFinished)
        }
        console.info("Stream start abandoned")
        if (session === null) {
            return
        }
        session.interrupt()
        if (!startRequested) {
            // Never started: nothing runs for it, so it goes now.
            sessionReadyForDeletion()
        }
        // A started one says when it may go (readyForDeletion).
    }

    function destroyWhenDone() {
        if (removedFromStack && sessionReleased && madePage === null) {
            streamSegue.destroy()
        }
    }

    // Also when the page it made is gone.
    onMadePageChanged: destroyWhenDone()

    StackView.onActivated: {
        if (activatedOnce) {
            return
        }
        activatedOnce = true

        toolBar.visible = false
        console.info(stageText)

        session.stageStarting.connect(stageStarting)
        session.stageFailed.connect(stageFailed)
        session.connectionStarted.connect(connectionStarted)
        session.displayLaunchError.connect(displayLaunchError)
        session.quitStarting.connect(quitStarting)
        session.sessionFinished.connect(sessionFinished)
        session.readyForDeletion.connect(sessionReadyForDeletion)

        // The probe may still be using the video subsystem the session is
        // about to take.
        SystemProperties.waitForAsyncLoad()

        // The spinner comes a little late: it would only freeze while the
        // start work holds the main thread.
        spinnerTimer.start()

        // The start work runs once the page has been drawn.
        streamLoader.active = true
    }

    StackView.onDeactivating: {
        toolBar.visible = true
        SdlGamepadKeyNavigation.enable()
        abandonStart()
    }

    StackView.onRemoved: {
        removedFromStack = true
        destroyWhenDone()
    }

    Timer {
        id: spinnerTimer
        objectName: "spinnerTimer"
        interval: 100
        onTriggered: stageSpinner.visible = true
    }

    Timer {
        id: startSessionTimer
        objectName: "startSessionTimer"
        onTriggered: {
            if (startAbandoned) {
                return
            }
            startRequested = true
            // None can run while the stream holds the main thread.
            gc()
            session.start()
        }
    }

    Component {
        id: launchWarningToolTip
        ToolTip {
            objectName: "launchWarningToolTip"
        }
    }

    Loader {
        id: streamLoader
        active: false
        asynchronous: true
        sourceComponent: Item {}

        onLoaded: {
            if (startAbandoned) {
                // The page was left before the start work ran.
                return
            }
            // Counted while the pages still own the gamepads.
            var shortcut = SdlGamepadKeyNavigation.getConnectedGamepads() > 0 ? "Start+Select+L1+R1"
                                                                               : "Ctrl+Alt+Shift+Q"
            hintText.text = qsTr("Tip:") + " " + qsTr("Press %1 to disconnect your session").arg(shortcut)
            console.info(hintText.text)

            // From here on the session owns the gamepads.
            SdlGamepadKeyNavigation.disable()

            if (!session.initialize(window)) {
                // A launch error it reported has already reached the dialog.
                sessionFinished(0)
                sessionReadyForDeletion()
                return
            }

            startSessionTimer.interval = 0
            var offset = 0
            var warnings = session.launchWarnings
            for (var i = 0; i < warnings.length; i++) {
                console.warn(warnings[i])
                var toolTip = launchWarningToolTip.createObject(streamSegue, {
                    "text": warnings[i],
                    "timeout": 3000
                })
                toolTip.y += offset
                toolTip.open()
                offset = toolTip.y + toolTip.padding + toolTip.height
                // Time for the tooltips to fade out before the stream.
                startSessionTimer.interval = toolTip.timeout + 500
            }
            startSessionTimer.start()
        }
    }

    Row {
        anchors.centerIn: parent
        spacing: 5

        BusyIndicator {
            id: stageSpinner
            objectName: "stageSpinner"
            visible: false
            running: visible
        }

        Label {
            id: stageLabel
            objectName: "stageLabel"
            height: stageSpinner.height
            text: stageText
            textFormat: Text.PlainText
            font.pointSize: 20
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
        }
    }

    Label {
        id: hintText
        objectName: "hintText"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
        textFormat: Text.PlainText
        font.pointSize: 18
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
}
