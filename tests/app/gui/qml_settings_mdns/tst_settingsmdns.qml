import QtQuick
import QtTest

import ComputerManager 1.0
import StreamingPreferences 1.0

// Turning discovery off and on from the settings page while the host grid
// polls, in a network of the run's own where avahi announces a loopback host.
TestCase {
    id: testCase
    name: "SettingsMdns"
    when: windowShown
    visible: true
    width: 200
    height: 100

    property var window: null

    function named(name) {
        var found = findChild(window, name)
        verify(found, "no object named " + name)
        return found
    }

    function initTestCase() {
        testSupport.countPollingStarts()
    }

    function cleanup() {
        testSupport.withdrawHost()
        if (window) {
            window.visible = false
            tryVerify(function() { return !window.pollingActive })
            window.destroy()
            window = null
        }
    }

    function test_hostAppearsOnlyWithDiscoveryOn() {
        if (!testSupport.privateNetwork) {
            skip("no private network: the run needs QV_QML_PRIVATE_NETWORK=1 and a machine that allows one")
        }
        StreamingPreferences.enableMdns = true
        var uuid = "5e771165-0000-4000-8000-00000000d001"
        var address = testSupport.startHost("QvSettingsHost", uuid)
        verify(address !== "", "the loopback host did not start")
        var port = parseInt(address.split(":")[1])

        var component = Qt.createComponent("qrc:/gui/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        window.requestActivate()
        tryVerify(function() { return window.active && window.pollingActive })

        named("settingsButton").clicked()
        var stack = named("stackView")
        tryVerify(function() { return stack.currentItem.objectName === "Settings" && !stack.busy })
        var starts = testSupport.pollingStarts()
        mouseClick(named("enableMdns"))
        compare(StreamingPreferences.enableMdns, false)
        // Polling restarted at once, now without discovery.
        tryVerify(function() { return testSupport.pollingStarts() === starts + 1 })

        compare(testSupport.publishHost("QvSettingsHost", port), "")
        // The announcement is out: with discovery on, the host would be
        // resolved and added within this time.
        wait(3000)
        verify(!testSupport.hostRecord(ComputerManager, uuid).found, "found with discovery off")

        mouseClick(named("enableMdns"))
        compare(StreamingPreferences.enableMdns, true)
        tryVerify(function() { return testSupport.hostRecord(ComputerManager, uuid).found }, 30000,
                  "not found after discovery was turned back on")

        stack.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return stack.depth === 1 && !stack.busy })
        compare(testSupport.storedValue("mdns"), "true")
    }
}
