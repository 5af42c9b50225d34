// Runs the interface's Qt Quick tests in real windows on an X server of
// their own, with the program's singletons over a settings directory of
// their own, loopback hosts, and a browser launcher that records the pages
// it is asked to open. With QV_QML_PRIVATE_NETWORK=1 the run has a network
// namespace of its own, where the documents may announce hosts over mDNS.
#include "../../../support/MesaDrivers.h"
#include "MdnsNamespace.h"
#include "QmlTestSupport.h"

#include "XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    // Before any socket or thread: only the calling thread moves, and the
    // X server started below must listen in the namespace its clients use
    // (abstract unix sockets belong to one network namespace).
    if (qgetenv("QV_QML_PRIVATE_NETWORK") == "1") {
        // The documents skip what needs it when the machine refuses.
        qputenv("QV_QML_IN_PRIVATE_NETWORK", mdnstest::enterPrivateNetwork() ? "1" : "0");
    }
    else {
        qunsetenv("QV_QML_IN_PRIVATE_NETWORK");
    }

    testsupport::keepMesaDriversLoaded();
    testsupport::disableMesaShaderCache();

    QTemporaryDir home(QDir::tempPath() + "/qvgui-test-XXXXXX");
    if (!home.isValid()) {
        return 2;
    }
    const QByteArray root = QFile::encodeName(home.path());
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_RUNTIME_DIR", root.constData(), 1);

    // The browser launcher Qt runs on this platform, first on PATH.
    QDir(home.path()).mkpath("bin");
    const QString log = home.path() + "/browser.log";
    QFile launcher(home.path() + "/bin/xdg-open");
    if (!launcher.open(QIODevice::WriteOnly)) {
        return 2;
    }
    launcher.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$QV_BROWSER_LOG\"\n");
    launcher.close();
    launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("QV_BROWSER_LOG", QFile::encodeName(log).constData(), 1);
    setenv("PATH", (root + "/bin:" + qgetenv("PATH")).constData(), 1);

    streamtest::XvfbServer xvfb;
    if (!xvfb.running()) {
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The tests have no session bus; looking for one leaves libdbus's buffer behind.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("QT_QUICK_CONTROLS_STYLE", "Material", 1);

    QmlTestSetup setup(log);
    const int result = quick_test_main_with_setup(argc, argv, "qvgui", QUICK_TEST_SOURCE_DIR, &setup);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    return result;
}
