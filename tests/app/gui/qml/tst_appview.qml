import QtQuick
import QtQuick.Controls
import QtTest

import ComputerManager 1.0

// The application grid in the main window, opened from the host grid for
// paired loopback hosts that the host manager finds in the stored host list:
// box art and the name over placeholder art, the tile menu, direct launch,
// the quit dialog, the host lost, names as plain text and the keys. The
// hosts refuse to start streams, so every stream page pushed here ends by
// itself with an error after showing what it was given.
TestCase {
    id: testCase
    name: "AppView"
    when: windowShown
    visible: true

    readonly property string placeholderUrl: "qrc:/res/no_app_image.png"
    readonly property string markupHostName: "<i>Markup</i> host"
    readonly property string markupAppName: "<b>Bold</b> <img src=\"http://127.0.0.1:9/a.png\"> game"

    property var window: null
    // Host name -> { address, uuid }.
    property var hosts: ({})
    // The stream and quit pages that became current, as they were then.
    property var pushes: []
    // Guarded references: null once the object is gone.
    property QtObject watchedPage: null
    property QtObject watchedModel: null
    property QtObject watchedStream: null

    Component {
        id: coverComponent
        Item { objectName: "Cover page" }
    }

    SignalSpy {
        id: clickSpy
        signalName: "clicked"
    }

    // --- The hosts ---------------------------------------------------------

    function app(id, name, collector) {
        return { id: id, name: name, collector: collector === true }
    }

    // Art cases: one application each (the art is cached once downloaded).
    readonly property var artCases: [
        { tag: "130x180", id: 11, width: 130, height: 180, normal: true },
        { tag: "628x888", id: 12, width: 628, height: 888, normal: true },
        { tag: "200x266", id: 13, width: 200, height: 266, normal: true },
        { tag: "300x400", id: 14, width: 300, height: 400, normal: false },
        { tag: "no art", id: 15, missing: true, normal: true },
        { tag: "not an image", id: 16, garbage: true, normal: true },
    ]

    function artApps() {
        var apps = []
        for (var c of artCases) {
            apps.push(app(c.id, "Art " + c.tag))
            apps.push(app(c.id + 10, "Collector " + c.tag, true))
        }
        return apps
    }

    function directApps() {
        var apps = []
        for (var i = 0; i < 100; i++) {
            apps.push(app(1000 + i, "App " + ("00" + i).slice(-3)))
        }
        return apps
    }

    readonly property var menuApps: [
        { id: 1, name: "Alpha" }, { id: 2, name: "Bravo" }, { id: 3, name: "Charlie" },
        { id: 4, name: "Delta" }, { id: 5, name: "Echo" },
    ]
    readonly property var quitApps: [
        { id: 1, name: "Alpha" }, { id: 2, name: "Bravo" }, { id: 3, name: "Charlie" }, { id: 9, name: "Zulu" },
    ]

    function startHost(name, uuid, apps, running) {
        var address = testSupport.startPairedHost(name, uuid)
        verify(address !== "", "no host " + name)
        testSupport.setHostApps(address, apps)
        testSupport.setRunningGame(address, running || 0)
        hosts[name] = { address: address, uuid: uuid }
    }

    function address(name) {
        return hosts[name].address
    }

    function record(name) {
        return testSupport.hostRecord(ComputerManager, hosts[name].uuid)
    }

    function recordApp(name, appId) {
        for (var a of record(name).apps) {
            if (a.id === appId) {
                return a
            }
        }
        return null
    }

    // A fresh polling thread reads the host's state and list at once.
    function pollNow() {
        window.stopPolling()
        window.startPolling()
    }

    // The host serves these applications with this one running, and the
    // host manager's record says so.
    function serve(name, apps, running) {
        testSupport.setHostApps(address(name), apps)
        testSupport.setRunningGame(address(name), running)
        pollNow()
        tryVerify(function() {
            var r = record(name)
            if (!r.online || r.currentGame !== running || r.apps.length !== apps.length) {
                return false
            }
            for (var a of apps) {
                if (!r.apps.some(function(s) { return s.id === a.id && s.name === a.name })) {
                    return false
                }
            }
            return true
        }, 60000)
    }

    // Clears every mark of a host's applications.
    function clearMarks(name) {
        for (var a of record(name).apps) {
            verify(testSupport.setAppMarks(ComputerManager, hosts[name].uuid, a.id, false, false))
        }
    }

    // --- The pages ---------------------------------------------------------

    function named(name) {
        var found = findChild(window, name)
        verify(found, "no object named " + name)
        return found
    }

    function stack() {
        return named("stackView")
    }

    function hostRow(uuid) {
        var model = stack().get(0).computerModel
        for (var row = 0; row < model.rowCount(); row++) {
            if (model.data(model.index(row, 0), 264) === uuid) {
                return row
            }
        }
        return -1
    }

    // Opens the host's grid as the host grid does; returns the page (which a
    // direct launch may already have covered).
    function openHost(name, viewAll) {
        var uuid = hosts[name].uuid
        tryVerify(function() {
            var r = record(name)
            return r.online && r.paired && r.apps.length > 0
        }, 60000)
        var pcView = stack().get(0)
        var row = hostRow(uuid)
        verify(row >= 0)
        pcView.pushAppView(row, name, uuid, viewAll)
        var page = stack().get(1)
        verify(page)
        compare(page.computerUuid, uuid)
        return page
    }

    function waitActive(page) {
        tryVerify(function() { return page.StackView.status === StackView.Active && !stack().busy })
    }

    function recordPush() {
        var item = stack().currentItem
        if (!item) {
            return
        }
        if (item.quitRunningAppFn !== undefined) {
            pushes.push({ kind: "quit", appName: item.appName, nextAppName: item.nextAppName,
                          nextSession: item.nextSession !== null, quitFn: !!item.quitRunningAppFn })
        } else if (item.isResume !== undefined) {
            pushes.push({ kind: "stream", appName: item.appName, isResume: item.isResume,
                          session: item.session !== null })
            watchedStream = item
        }
    }

    // A stream page ends on the refused start: back on the page, the error
    // closed, the stream page gone.
    function waitStreamEnded(page) {
        tryVerify(function() { return stack().currentItem === page && !stack().busy }, 120000)
        var errorDialog = named("streamSegueErrorDialog")
        if (errorDialog.visible) {
            errorDialog.close()
        }
        tryVerify(function() { return !errorDialog.visible })
        tryVerify(function() { return watchedStream === null }, 60000)
    }

    function tileOf(page, appId) {
        var row = page.appModel.getAppIndex(appId)
        verify(row >= 0, "no row for application " + appId)
        page.currentIndex = row
        var tile = page.currentItem
        verify(tile)
        return tile
    }

    // The tile selected and holding the focus, as the arrow keys leave it.
    function selectTile(page, appId) {
        page.forceActiveFocus()
        var tile = tileOf(page, appId)
        tryVerify(function() { return tile.activeFocus })
        return tile
    }

    function menuOf(tile) {
        tryVerify(function() { return tile.appContextMenu !== null })
        return tile.appContextMenu
    }

    function openMenu(page, appId) {
        var tile = selectTile(page, appId)
        var menu = menuOf(tile)
        keyClick(Qt.Key_Menu)
        tryVerify(function() { return menu.opened })
        return menu
    }

    function menuItem(menu, objectName) {
        for (var i = 0; i < menu.count; i++) {
            if (menu.itemAt(i).objectName === objectName) {
                return menu.itemAt(i)
            }
        }
        verify(false, "no menu item " + objectName)
        return null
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

    function closeMenu(menu) {
        menu.close()
        tryVerify(function() { return !menu.visible })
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
        tryVerify(function() { return !popup.visible })
    }

    function backToHosts() {
        var errorDialog = named("streamSegueErrorDialog")
        if (errorDialog.visible) {
            errorDialog.close()
        }
        if (stack().depth > 1) {
            stack().pop(null)
        }
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
    }

    // --- Set-up ------------------------------------------------------------

    function initTestCase() {
        testSupport.countPollingStarts()
        // Known to the host manager from its first use, as hosts paired in
        // an earlier run of the program.
        startHost("Art host", "A1000000-0000-4000-8000-0000000000A1", artApps(), 0)
        startHost("Menu host", "A2000000-0000-4000-8000-0000000000A2", menuApps, 1)
        startHost("Direct host", "A3000000-0000-4000-8000-0000000000A3", directApps(), 0)
        startHost("Quit host", "A4000000-0000-4000-8000-0000000000A4", quitApps, 1)
        startHost(markupHostName, "A5000000-0000-4000-8000-0000000000A5",
                  [app(41, markupAppName), app(42, "Plain game")], 0)
        startHost("Late art host", "A7000000-0000-4000-8000-0000000000A7", [app(31, "Replaced art")], 0)
        for (var i = 1; i <= 5; i++) {
            startHost("Lost host " + i, "A600000" + i + "-0000-4000-8000-0000000000A6", [app(51, "Lost game")], 0)
        }
        for (var c of artCases) {
            for (var id of [c.id, c.id + 10]) {
                if (c.missing) {
                    testSupport.setAppArtMissing(address("Art host"), id)
                } else if (c.garbage) {
                    testSupport.setAppArtGarbage(address("Art host"), id)
                } else {
                    testSupport.setAppArt(address("Art host"), id, c.width, c.height)
                }
            }
        }
        testSupport.holdAppArt(address("Late art host"), 31, 300, 400)

        window = Qt.createComponent("qrc:/gui/main.qml").createObject(null)
        verify(window)
        window.requestActivate()
        tryVerify(function() { return window.active })
        stack().currentItemChanged.connect(recordPush)
        for (var name in hosts) {
            verify(hostRow(hosts[name].uuid) >= 0, name + " is not listed")
        }
    }

    function cleanupTestCase() {
        testSupport.releaseAppArt()
        backToHosts()
        stack().currentItemChanged.disconnect(recordPush)
        // Later files expect the stored host list they left.
        for (var name in hosts) {
            testSupport.forgetHost(ComputerManager, hosts[name].uuid)
        }
        // The deletions use the host manager until they end; it goes with
        // this file's engine.
        verify(testSupport.finishPoolTasks())
        tryVerify(function() {
            var stored = testSupport.storedHostIds()
            for (var name in hosts) {
                if (stored.indexOf(hosts[name].uuid) >= 0) {
                    return false
                }
            }
            return true
        }, 30000)
        window.visible = false
        tryVerify(function() { return !window.pollingActive })
        window.destroy()
    }

    function init() {
        window.requestActivate()
        tryVerify(function() { return window.active })
        backToHosts()
        pushes = []
        watchedPage = null
        watchedModel = null
        watchedStream = null
    }

    function cleanup() {
        backToHosts()
    }

    // --- Box art -----------------------------------------------------------

    function test_placeholder_data() {
        var rows = []
        for (var c of artCases) {
            rows.push({ tag: c.tag, id: c.id, name: "Art " + c.tag, art: c, placeholder: c.normal })
            // Their real art may have a placeholder's size.
            rows.push({ tag: c.tag + " app collector", id: c.id + 10, name: "Collector " + c.tag, art: c,
                        placeholder: false })
        }
        return rows
    }

    // The size of the art tells the host's placeholders apart; the name
    // shows over them. The art is always shown at 200 x 267.
    function test_placeholder(data) {
        var requests = testSupport.requestsFor(address("Art host"), "appasset", "appid")
        var before = requests.filter(function(id) { return id === String(data.id) }).length
        var page = openHost("Art host", false)
        waitActive(page)
        var tile = tileOf(page, data.id)
        var icon = findChild(tile, "appIcon")
        if (data.art.missing || data.art.garbage) {
            // Asked for, and again once: then the placeholder stays.
            tryVerify(function() {
                return testSupport.requestsFor(address("Art host"), "appasset", "appid")
                    .filter(function(id) { return id === String(data.id) }).length >= before + 2
            }, 60000)
            verify(testSupport.finishArtDownloads())
            compare(String(icon.source), placeholderUrl)
            compare(icon.sourceSize.width, 200)
            compare(icon.sourceSize.height, 266)
        } else {
            tryVerify(function() { return String(icon.source).indexOf("file:") === 0 }, 60000)
            tryCompare(icon, "status", Image.Ready)
            compare(icon.sourceSize.width, data.art.width)
            compare(icon.sourceSize.height, data.art.height)
        }
        compare(icon.isPlaceholder, data.placeholder)
        compare(icon.width, 200)
        compare(icon.height, 267)
        var label = findChild(tile, "appNameText")
        if (data.placeholder) {
            verify(label, "no name over the placeholder")
            compare(label.text, data.name)
            compare(label.height, 267)
            compare(label.width, 200)
        } else {
            compare(label, null)
        }
    }

    // Downloaded art that is no placeholder takes the name label away.
    function test_placeholderReplacedByArt() {
        var page = openHost("Late art host", false)
        waitActive(page)
        var tile = tileOf(page, 31)
        var icon = findChild(tile, "appIcon")
        // The download waits at the host.
        tryVerify(function() {
            return testSupport.requestsFor(address("Late art host"), "appasset", "appid").indexOf("31") >= 0
        }, 60000)
        compare(String(icon.source), placeholderUrl)
        verify(icon.isPlaceholder)
        var label = findChild(tile, "appNameText")
        verify(label)
        compare(label.text, "Replaced art")

        testSupport.releaseAppArt()
        tryVerify(function() { return String(icon.source).indexOf("file:") === 0 }, 60000)
        tryVerify(function() { return !icon.isPlaceholder })
        compare(findChild(tile, "appNameText"), null)
        compare(icon.width, 200)
        compare(icon.height, 267)
    }

    // --- The tile menu -----------------------------------------------------

    function test_menuTexts_data() {
        return [
            { tag: "running", id: 1, texts: ["Resume Game", "Quit Game", "Direct Launch", "Hide Game"] },
            { tag: "not running", id: 2, texts: ["Launch Game", "Direct Launch", "Hide Game"] },
        ]
    }

    function test_menuTexts(data) {
        serve("Menu host", menuApps, 1)
        clearMarks("Menu host")
        var page = openHost("Menu host", false)
        waitActive(page)
        var menu = openMenu(page, data.id)
        compare(visibleTexts(menu), data.texts)
        // The keyboard's menu focuses its first entry.
        verify(menu.itemAt(0).activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !menu.visible })
    }

    function test_menuEnabled_data() {
        return [
            { tag: "running", id: 1, hidden: false, directLaunch: false, canDirectLaunch: true, canHide: false },
            { tag: "plain", id: 2, hidden: false, directLaunch: false, canDirectLaunch: true, canHide: true },
            { tag: "direct launch", id: 3, hidden: false, directLaunch: true, canDirectLaunch: true, canHide: false },
            { tag: "hidden", id: 4, hidden: true, directLaunch: false, canDirectLaunch: false, canHide: true },
            { tag: "hidden direct launch", id: 5, hidden: true, directLaunch: true, canDirectLaunch: false,
              canHide: true },
        ]
    }

    // On the page of all applications (which never launches by itself):
    // hidden ones are faded and cannot be marked for direct launch; the
    // running and the direct-launch application cannot be hidden.
    function test_menuEnabled(data) {
        serve("Menu host", menuApps, 1)
        clearMarks("Menu host")
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, data.id, data.hidden,
                                       data.directLaunch))
        var page = openHost("Menu host", true)
        waitActive(page)
        compare(page.count, menuApps.length)
        var menu = openMenu(page, data.id)
        compare(page.currentItem.opacity, data.hidden ? 0.4 : 1.0)
        var directLaunch = menuItem(menu, "directLaunchMenuItem")
        var hide = menuItem(menu, "hideMenuItem")
        compare(directLaunch.enabled, data.canDirectLaunch)
        compare(directLaunch.checked, data.directLaunch)
        compare(hide.enabled, data.canHide)
        compare(hide.checked, data.hidden)
        closeMenu(menu)
    }

    // A click reaches the host's record, and the entry follows the record
    // afterwards, also when it changes elsewhere.
    function test_menuToggles() {
        serve("Menu host", menuApps, 1)
        clearMarks("Menu host")
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, 3, false, true))
        var page = openHost("Menu host", true)
        waitActive(page)

        var menu = openMenu(page, 2)
        var directLaunch = menuItem(menu, "directLaunchMenuItem")
        verify(!directLaunch.checked)
        mouseClick(directLaunch)
        tryVerify(function() { return !menu.visible })
        compare(recordApp("Menu host", 2).directLaunch, true)
        // One direct-launch application per host.
        compare(recordApp("Menu host", 3).directLaunch, false)
        verify(directLaunch.checked)
        compare(page.appModel.getDirectLaunchAppIndex(), page.appModel.getAppIndex(2))
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, 2, false, false))
        verify(!directLaunch.checked)

        menu = openMenu(page, 2)
        mouseClick(directLaunch)
        tryVerify(function() { return !menu.visible })
        compare(recordApp("Menu host", 2).directLaunch, true)
        menu = openMenu(page, 2)
        mouseClick(directLaunch)
        tryVerify(function() { return !menu.visible })
        compare(recordApp("Menu host", 2).directLaunch, false)
        verify(!directLaunch.checked)
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, 2, false, true))
        verify(directLaunch.checked)
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, 2, false, false))

        menu = openMenu(page, 2)
        var hide = menuItem(menu, "hideMenuItem")
        verify(hide.enabled)
        mouseClick(hide)
        tryVerify(function() { return !menu.visible })
        compare(recordApp("Menu host", 2).hidden, true)
        verify(hide.checked)
        compare(page.currentItem.opacity, 0.4)
        verify(!directLaunch.enabled)
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, 2, false, false))
        verify(!hide.checked)
        compare(page.currentItem.opacity, 1.0)

        menu = openMenu(page, 2)
        mouseClick(hide)
        tryVerify(function() { return !menu.visible })
        compare(recordApp("Menu host", 2).hidden, true)
        menu = openMenu(page, 2)
        mouseClick(hide)
        tryVerify(function() { return !menu.visible })
        compare(recordApp("Menu host", 2).hidden, false)
        verify(!hide.checked)
        verify(testSupport.setAppMarks(ComputerManager, hosts["Menu host"].uuid, 2, true, false))
        verify(hide.checked)
        clearMarks("Menu host")
    }

    // --- Direct launch -----------------------------------------------------

    function test_directLaunch_data() {
        return [
            { tag: "nothing running", running: 0, viewAll: false, launch: true, isResume: false },
            { tag: "the application itself running", running: 1080, viewAll: false, launch: true, isResume: true },
            { tag: "another application running", running: 1005, viewAll: false, launch: false },
            { tag: "View All Apps", running: 0, viewAll: true, launch: false },
        ]
    }

    // The host's direct-launch application (row 80 of 100, off screen)
    // streams as soon as the grid opens, once per page.
    function test_directLaunch(data) {
        serve("Direct host", directApps(), data.running)
        clearMarks("Direct host")
        verify(testSupport.setAppMarks(ComputerManager, hosts["Direct host"].uuid, 1080, false, true))
        var command = data.isResume ? "resume" : "launch"
        var starts = testSupport.requestsFor(address("Direct host"), command, "appid").length
        var page = openHost("Direct host", data.viewAll)
        compare(page.count, 100)
        compare(page.appModel.getDirectLaunchAppIndex(), 80)
        if (data.launch) {
            tryVerify(function() { return pushes.length > 0 }, 30000)
            compare(pushes.length, 1)
            compare(pushes[0].kind, "stream")
            compare(pushes[0].appName, "App 080")
            compare(pushes[0].isResume, data.isResume)
            verify(pushes[0].session)
            compare(page.currentIndex, 80)
            verify(page.showGames)
            // Back on the page after the stream: no second launch.
            waitStreamEnded(page)
            waitActive(page)
            compare(pushes.length, 1)
            compare(stack().currentItem, page)
            // The session was the direct-launch application's.
            compare(testSupport.requestsFor(address("Direct host"), command, "appid").slice(starts), ["1080"])
        } else {
            waitActive(page)
            compare(stack().currentItem, page)
            compare(pushes.length, 0)
            compare(page.showGames, !data.viewAll)
        }
        clearMarks("Direct host")
    }

    // --- Quitting before another launch ------------------------------------

    function test_quitBeforeLaunch_data() {
        return [
            { tag: "list unchanged", apps: quitApps, follows: true },
            { tag: "next application moved to another row",
              apps: [{ id: 1, name: "Alpha" }, { id: 10, name: "Apple" }, { id: 2, name: "Bravo" },
                     { id: 3, name: "Charlie" }, { id: 9, name: "Zulu" }],
              follows: true },
            { tag: "next application removed",
              apps: [{ id: 1, name: "Alpha" }, { id: 3, name: "Charlie" }, { id: 9, name: "Zulu" }],
              follows: false },
        ]
    }

    // Launching another application while one runs asks first; Yes quits
    // the running one, then streams the one chosen, found again by its id.
    function test_quitBeforeLaunch(data) {
        serve("Quit host", quitApps, 1)
        var page = openHost("Quit host", false)
        waitActive(page)
        var bravoRow = page.appModel.getAppIndex(2)
        var menu = openMenu(page, 2)
        var launch = menuItem(menu, "launchMenuItem")
        compare(launch.text, "Launch Game")
        launch.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !menu.visible })

        var dialog = findChild(page, "quitAppDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.appName, "Alpha")
        compare(findChild(dialog.contentItem, "dialogLabel").text,
                "Are you sure you want to quit Alpha? Any unsaved progress will be lost.")
        verify(dialog.segueToStream)
        compare(dialog.nextAppName, "Bravo")
        compare(dialog.nextAppId, 2)
        compare(pushes.length, 0)

        // The list changes while the dialog asks.
        var cancels = testSupport.requestsFor(address("Quit host"), "cancel", "").length
        var launches = testSupport.requestsFor(address("Quit host"), "launch", "appid").length
        if (data.apps !== quitApps) {
            serve("Quit host", data.apps, 1)
            tryCompare(page, "count", data.apps.length)
            if (data.follows) {
                verify(page.appModel.getAppIndex(2) !== bravoRow)
            }
        }
        verify(dialog.opened)
        answer(dialog, DialogButtonBox.YesRole)

        if (!data.follows) {
            compare(pushes.length, 0)
            compare(stack().currentItem, page)
            verify(testSupport.loggedLines().indexOf(
                       "warning: The application to stream after the quit is gone: Bravo") >= 0)
            compare(testSupport.requestsFor(address("Quit host"), "cancel", "").length, cancels)
            return
        }
        tryVerify(function() { return pushes.length > 0 })
        compare(pushes[0].kind, "quit")
        compare(pushes[0].appName, "Alpha")
        compare(pushes[0].nextAppName, "Bravo")
        verify(pushes[0].nextSession)
        verify(pushes[0].quitFn)
        // The quit reaches the host, then the chosen application streams.
        tryVerify(function() { return pushes.length > 1 }, 60000)
        verify(testSupport.requestsFor(address("Quit host"), "cancel", "").length > cancels)
        compare(pushes[1].kind, "stream")
        compare(pushes[1].appName, "Bravo")
        compare(pushes[1].isResume, false)
        waitStreamEnded(page)
        // The session made at Yes is the chosen application's, wherever
        // its row went.
        compare(testSupport.requestsFor(address("Quit host"), "launch", "appid").slice(launches), ["2"])
        compare(pushes.length, 2)
    }

    // Quit alone: the quit page without anything to follow.
    function test_quitOnly() {
        serve("Quit host", quitApps, 1)
        var page = openHost("Quit host", false)
        waitActive(page)
        var menu = openMenu(page, 1)
        var quit = menuItem(menu, "quitMenuItem")
        quit.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        var dialog = findChild(page, "quitAppDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.appName, "Alpha")
        verify(!dialog.segueToStream)
        answer(dialog, DialogButtonBox.YesRole)
        tryVerify(function() { return pushes.length > 0 })
        compare(pushes[0].kind, "quit")
        compare(pushes[0].appName, "Alpha")
        compare(pushes[0].nextAppName, "")
        verify(!pushes[0].nextSession)
        tryVerify(function() { return stack().currentItem === page && !stack().busy }, 60000)
        tryVerify(function() { return page.appModel.getRunningAppId() === 0 }, 60000)
        compare(pushes.length, 1)
    }

    // --- The host lost -----------------------------------------------------

    function test_hostLost_data() {
        return [
            { tag: "stopped while shown", host: "Lost host 1", how: "stop", covered: false },
            { tag: "unpaired while shown", host: "Lost host 2", how: "unpair", covered: false },
            { tag: "stopped while covered", host: "Lost host 3", how: "stop", covered: true },
            { tag: "unpaired while covered", host: "Lost host 4", how: "unpair", covered: true },
            { tag: "deleted while covered", host: "Lost host 5", how: "delete", covered: true },
        ]
    }

    // The grid leaves the stack when its host goes, at once when shown,
    // else when shown again; then it and its model go.
    function test_hostLost(data) {
        var page = openHost(data.host, false)
        waitActive(page)
        watchedPage = page
        watchedModel = page.appModel
        var cover = null
        if (data.covered) {
            cover = coverComponent.createObject(stack())
            stack().push(cover)
            tryVerify(function() { return stack().currentItem === cover && !stack().busy })
        }
        if (data.how === "stop") {
            testSupport.stopHost(address(data.host))
        } else if (data.how === "unpair") {
            testSupport.unpairHost(address(data.host))
        } else {
            verify(testSupport.forgetHost(ComputerManager, hosts[data.host].uuid))
        }
        // Gone already when the page was shown.
        tryVerify(function() { return watchedModel === null || watchedModel.hostLost }, 60000)
        if (data.covered) {
            compare(stack().depth, 3)
            compare(stack().get(1), page)
            stack().pop()
        }
        tryVerify(function() { return stack().depth === 1 && !stack().busy }, 30000)
        tryVerify(function() { return watchedPage === null && watchedModel === null })
        if (cover) {
            cover.destroy()
        }
    }

    // Back destroys the page and its model too.
    function test_backDestroysPage() {
        var page = openHost(markupHostName, false)
        waitActive(page)
        watchedPage = page
        watchedModel = page.appModel
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
        tryVerify(function() { return watchedPage === null && watchedModel === null })
    }

    // A host no longer listed: the model is lost at once and the page goes.
    function test_unknownHost() {
        var pcView = stack().get(0)
        pcView.pushAppView(0, "Gone host", "AFFFFFFF-0000-4000-8000-0000000000FF", false)
        var page = stack().get(1)
        verify(page)
        watchedPage = page
        watchedModel = page.appModel
        verify(watchedModel.hostLost)
        compare(page.count, 0)
        tryVerify(function() { return stack().depth === 1 && !stack().busy })
        tryVerify(function() { return watchedPage === null && watchedModel === null })
    }

    // --- Names and keys ----------------------------------------------------

    // A host and its applications name themselves: shown as plain text.
    function test_namesAsPlainText() {
        var page = openHost(markupHostName, false)
        waitActive(page)
        compare(named("titleLabel").text, markupHostName)
        compare(named("titleLabel").textFormat, Text.PlainText)
        var tile = tileOf(page, 41)
        var icon = findChild(tile, "appIcon")
        verify(icon.isPlaceholder)
        var label = findChild(tile, "appNameText")
        compare(label.text, markupAppName)
        compare(label.textFormat, Text.PlainText)
        compare(icon.ToolTip.text, markupAppName)
    }

    // Return on a tile whose application does not run starts it.
    function test_returnLaunches() {
        var launches = testSupport.requestsFor(address(markupHostName), "launch", "appid").length
        var page = openHost(markupHostName, false)
        waitActive(page)
        selectTile(page, 42)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return pushes.length > 0 })
        compare(pushes[0].kind, "stream")
        compare(pushes[0].appName, "Plain game")
        compare(pushes[0].isResume, false)
        waitStreamEnded(page)
        compare(pushes.length, 1)
        compare(testSupport.requestsFor(address(markupHostName), "launch", "appid").slice(launches), ["42"])
    }

    function test_returnKeys_data() {
        return [
            { tag: "running", id: 1, menu: true, dialog: false },
            { tag: "another application running", id: 2, menu: false, dialog: true },
        ]
    }

    // Return clicks the tile (the delegate's own handler) and, on the
    // running application, also opens its menu.
    function test_returnKeys(data) {
        serve("Quit host", quitApps, 1)
        var page = openHost("Quit host", false)
        waitActive(page)
        var tile = selectTile(page, data.id)
        var menu = menuOf(tile)
        clickSpy.clear()
        clickSpy.target = tile
        keyClick(Qt.Key_Return)
        compare(clickSpy.count, 1)
        var dialog = findChild(page, "quitAppDialog")
        if (data.menu) {
            tryVerify(function() { return menu.opened })
            closeMenu(menu)
        } else {
            verify(!menu.visible)
        }
        if (data.dialog) {
            tryVerify(function() { return dialog.opened })
            compare(dialog.nextAppName, "Bravo")
            answer(dialog, DialogButtonBox.NoRole)
        } else {
            verify(!dialog.visible)
        }
        compare(pushes.length, 0)
        clickSpy.target = null
    }

    // The running application's buttons over placeholder art sit side by
    // side at the top, and the name shrinks to the lower part.
    function test_runningOverlay() {
        serve("Quit host", quitApps, 1)
        var page = openHost("Quit host", false)
        waitActive(page)
        var tile = tileOf(page, 1)
        var icon = findChild(tile, "appIcon")
        verify(icon.isPlaceholder)
        tryVerify(function() { return findChild(tile, "runningOverlay") !== null })
        var resume = findChild(tile, "resumeButton")
        var quit = findChild(tile, "quitButton")
        compare(resume.anchors.horizontalCenterOffset, -47)
        compare(resume.anchors.verticalCenterOffset, -75)
        compare(quit.anchors.horizontalCenterOffset, 47)
        compare(quit.anchors.verticalCenterOffset, -75)
        compare(findChild(tile, "appNameText").height, 175)
        compare(findChild(tileOf(page, 2), "runningOverlay"), null)
    }
}
