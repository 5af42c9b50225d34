// What the launcher tests share: the loopback control host, a host manager
// over a stored record of it, and ways to wait for signals and for the
// application's event loop as the program runs it.
#pragma once

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "ControlHost.h"
#include "HostTestSupport.h"
#include "PairingHost.h"

#include <Quorvalen.h>

#include <QCoreApplication>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace clitest {

using hosttest::waitFor;

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hosttest::keepDownloadsLocal();
        Path::initialize(false);
        // Adding a host by hand asks STUN and the port test: both stay on
        // loopback, where nothing answers.
        CsSetStunServer("127.0.0.1", hosttest::closedPort());
        CsSetConnectivityTestServer("127.0.0.1", hosttest::closedPort());
        QSettings settings;
        settings.remove("hosts");
        settings.remove("hostsbackup");
        prefs = std::make_unique<StreamingPreferences>();
        prefs->enableMdns = false;
        prefs->detectNetworkBlocking = false;
        ASSERT_TRUE(host.start());
    }

    void TearDown() override
    {
        if (pairingHost) {
            pairingHost->releaseWaits();
        }
        QThreadPool::globalInstance()->waitForDone();
        manager.reset();
        host.stop();
        pairingHost.reset();
    }

    // The loopback host as a stored record named "sunshine-host", with its
    // own application list (client-side flags included). Paired: the host
    // trusts this client and the record pins the host's certificate.
    void storeHost(bool paired, const QList<NvApp>& apps = {})
    {
        if (paired) {
            hosttest::pairWith(host);
        }
        std::unique_ptr<NvComputer> record(hosttest::makeRecord(host, paired));
        record->appList = apps;
        QSettings settings;
        settings.beginWriteArray("hosts");
        settings.setArrayIndex(0);
        record->serialize(settings, true);
        settings.endArray();
    }

    void makeManager() { manager = std::make_unique<ComputerManager>(prefs.get()); }

    NvComputer* stored() { return manager->getComputers().value(0); }

    void setCurrentGame(int id)
    {
        NvComputer* computer = stored();
        QWriteLocker locker(&computer->lock);
        computer->currentGame = id;
    }

    std::unique_ptr<StreamingPreferences> prefs;
    testhost::ControlHost host;
    std::unique_ptr<testhost::PairingHost> pairingHost;
    std::unique_ptr<ComputerManager> manager;
};

// Runs the application's own event loop, as the program does, starting
// with `start`; returns the status the loop was ended with (99: nothing
// ended it in time).
inline int runApplication(const std::function<void()>& start, int deadlineMs = 60000)
{
    QTimer::singleShot(0, start);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, []() { QCoreApplication::exit(99); });
    deadline.start(deadlineMs);
    return QCoreApplication::exec();
}

inline NvApp app(int id, const QString& name)
{
    NvApp result;
    result.id = id;
    result.name = name;
    return result;
}

} // namespace clitest
