import QtQuick
import QtTest

import ComputerManager 1.0
import StreamingPreferences 1.0

// The host grid without any host: what it says depends on discovery.
TestCase {
    id: testCase
    name: "EmptyHostGrid"
    when: windowShown
    visible: true
    width: 1280
    height: 600

    FocusScope {
        id: stackView
        anchors.fill: parent
    }

    function test_emptyState_data() {
        return [
            { tag: "discovery on", mdns: true, spinner: true,
              text: "Searching for compatible hosts on your local network..." },
            { tag: "discovery off", mdns: false, spinner: false,
              text: "Automatic PC discovery is disabled. Add your PC manually." },
        ]
    }

    function test_emptyState(data) {
        var page = createTemporaryObject(Qt.createComponent("qrc:/gui/PcView.qml"), stackView)
        verify(page)
        // The program starts with no host in these tests; the later files add some.
        compare(page.count, 0)
        var previous = StreamingPreferences.enableMdns
        StreamingPreferences.enableMdns = data.mdns
        var row = findChild(page, "emptyState")
        verify(row.visible)
        compare(findChild(page, "searchLabel").text, data.text)
        compare(findChild(page, "searchSpinner").visible, data.spinner)
        compare(findChild(page, "searchSpinner").running, data.spinner)
        compare(page.objectName, "Computers")
        StreamingPreferences.enableMdns = previous
    }

    SignalSpy {
        id: addSpy
        target: ComputerManager
        signalName: "computerAddCompleted"
    }

    // One host and the empty state goes.
    function test_hostArrives() {
        var page = createTemporaryObject(Qt.createComponent("qrc:/gui/PcView.qml"), stackView)
        var row = findChild(page, "emptyState")
        verify(row.visible)
        var address = testSupport.startHost("First host", "3C2B1A00-0000-4000-8000-000000000001")
        ComputerManager.addNewHostManually(address)
        tryCompare(addSpy, "count", 1, 30000)
        compare(addSpy.signalArguments[0][0], true)
        tryCompare(page, "count", 1)
        verify(!row.visible)
    }
}
