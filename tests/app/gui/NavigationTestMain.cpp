// Runs the gamepad navigation tests in a QGuiApplication on an X server of
// their own (Xvfb, Qt's xcb platform), with settings, cache and data
// locations in a fresh directory. The SDL virtual pads the tests attach exist
// only in this process.
#include "../../support/MesaDrivers.h"
#include "../streaming/XvfbServer.h"

#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    testsupport::keepMesaDriversLoaded();
    testsupport::disableMesaShaderCache();

    QTemporaryDir home(QDir::tempPath() + "/qvnav-test-XXXXXX");
    if (!home.isValid()) {
        return 2;
    }
    const QByteArray root = QFile::encodeName(home.path());
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_RUNTIME_DIR", root.constData(), 1);
    // No session bus: without an address, Qt and SDL would ask the X server
    // to start one.
    setenv("DBUS_SESSION_BUS_ADDRESS", (QByteArray("unix:path=") + root + "/no-bus").constData(), 1);

    streamtest::XvfbServer xvfb;
    if (!xvfb.running()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The style the program sets for its pages.
    setenv("QT_QUICK_CONTROLS_STYLE", "Material", 1);

    int result = 0;
    {
        QGuiApplication app(argc, argv);
        QCoreApplication::setOrganizationName("Quorvalen Game Streaming Project");
        QCoreApplication::setOrganizationDomain("quorvalen.net");
        QCoreApplication::setApplicationName("Quorvalen");
        // The first mapping manager starts the mapping download: keep it on loopback.
        QSettings().setValue("mappingserver", "https://127.0.0.1:1");

        result = RUN_ALL_TESTS();
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    return result;
}
