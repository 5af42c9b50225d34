// Runs the application tests inside a QCoreApplication whose settings, cache
// and data locations live in a fresh directory of their own.
#include "../support/MesaDrivers.h"

#include <QCoreApplication>
#include <QDir>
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

    QTemporaryDir home(QDir::tempPath() + "/qvapp-test-XXXXXX");
    if (!home.isValid()) {
        return 2;
    }
    const QByteArray root = QFile::encodeName(home.path());
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Quorvalen Game Streaming Project");
    QCoreApplication::setOrganizationDomain("quorvalen.net");
    QCoreApplication::setApplicationName("Quorvalen");

    const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // The checker's own run at exit comes after the libraries' clean-up, when
    // its records of the dynamically loaded drivers' thread-local blocks can
    // be stale and its scan crashes; check once here, while they are whole.
    __lsan_do_leak_check();
#endif
    return result;
}
