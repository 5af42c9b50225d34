import QtQuick

// What the command-line pages use of the verbs' launchers: their signals
// and invokables, with a record of the calls.
QtObject {
    signal searchingComputer()
    signal searchingApp()
    signal pairing(string pcName, string pin)
    signal quittingApp()
    signal sessionCreated(string appName, var session)
    signal appQuitRequired(string appName)
    signal failed(string text)
    signal success()

    property int executeCount: 0
    property var executedWith: null
    property int quitRunningAppCount: 0

    function isExecuted() {
        return executeCount > 0
    }

    function execute(manager) {
        executeCount++
        executedWith = manager
    }

    function quitRunningApp() {
        quitRunningAppCount++
    }
}
