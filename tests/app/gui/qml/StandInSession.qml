import QtQuick

// What the stream page uses of a session: its signals, its launch warnings,
// initialize and start, with a record of the calls.
QtObject {
    signal stageStarting(string stage)
    signal stageFailed(string stage, int errorCode, string failingPorts)
    signal connectionStarted()
    signal displayLaunchError(string text)
    signal quitStarting()
    signal sessionFinished(int portTestResult)
    signal readyForDeletion()

    property var launchWarnings: []
    // initialize's answer, and the launch error it reports first.
    property bool initializeResult: true
    property string initializeError: ""

    property var initializedWith: null
    property int initializeCount: 0
    property int startCount: 0

    function initialize(qtWindow) {
        initializeCount++
        initializedWith = qtWindow
        if (initializeError) {
            displayLaunchError(initializeError)
        }
        return initializeResult
    }

    function start() {
        startCount++
    }
}
