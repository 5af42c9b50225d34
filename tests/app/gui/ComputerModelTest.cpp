// The host list model over the real host manager and the loopback control
// host: its roles and details text as polling changes the host, how it
// announces changes, what it does with rows that are not there, dialogs
// answered after their row changed hands, the network test against a test
// server of its own, and a host deleted while jobs still use its record and
// updates flood the model.
#include "gui/computermodel.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "ControlHost.h"
#include "HostTestSupport.h"

#include <QDir>
#include <QNetworkDatagram>
#include <QReadLocker>
#include <QSettings>
#include <QTcpServer>
#include <QThreadPool>
#include <QUdpSocket>
#include <QWriteLocker>

#include <Quorvalen.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

using namespace hosttest;
using testhost::ControlHost;
using testhost::HttpReply;
using testhost::HttpRequest;

namespace {

// What a view sees of every row.
struct Counts {
    int resets = 0;
    int removals = 0;
    QList<int> changedRows;
};

void watch(ComputerModel& model, Counts& counts)
{
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { counts.resets++; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { counts.removals++; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         EXPECT_EQ(from, to);
                         counts.changedRows.append(from.row());
                     });
}

QVariant roleOf(const ComputerModel& model, int row, int role)
{
    return model.data(model.index(row, 0), role);
}

// Reads every role of every row, as a view does.
QStringList readAllRows(const ComputerModel& model)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(); row++) {
        for (int role = ComputerModel::RoleName; role <= ComputerModel::RoleDetails; role++) {
            (void)roleOf(model, row, role);
        }
        names.append(roleOf(model, row, ComputerModel::RoleName).toString());
    }
    return names;
}

QString expectedDetails(NvComputer* c, const QString& status, const QString& mac, const QString& pair,
                        const QString& game, const QString& https)
{
    QReadLocker locker(&c->lock);
    return QStringList{"Name: " + c->hostName,
                       "Status: " + status,
                       "Active Address: " + c->activeAddress.toString(),
                       "UUID: " + c->uuid,
                       "Local Address: " + c->localAddress.toString(),
                       "Remote Address: " + c->remoteAddress.toString(),
                       "IPv6 Address: " + c->ipv6Address.toString(),
                       "Manual Address: " + c->manualAddress.toString(),
                       "MAC Address: " + mac,
                       "Pair State: " + pair,
                       "Running Game ID: " + game,
                       "HTTPS Port: " + https}
        .join('\n');
}

class ComputerModelTest : public ManagerTestBase {
protected:
    void TearDown() override { finishPoolTasks(); }
};

TEST_F(ComputerModelTest, RolesAndDetailsFollowTheHostOnlineThenOffline)
{
    ControlHost host;
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        storeHostList({record.get()});
    }
    ComputerManager manager(prefs.get());
    ComputerModel model;
    model.initialize(&manager);
    Counts counts;
    watch(model, counts);

    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
    const QHash<int, QByteArray> names = model.roleNames();
    EXPECT_EQ(names.value(256), "name");
    EXPECT_EQ(names.value(257), "online");
    EXPECT_EQ(names.value(258), "paired");
    EXPECT_EQ(names.value(259), "busy");
    EXPECT_EQ(names.value(260), "wakeable");
    EXPECT_EQ(names.value(261), "statusUnknown");
    EXPECT_EQ(names.value(262), "serverSupported");
    EXPECT_EQ(names.value(263), "details");
    EXPECT_EQ(names.value(264), "uuid");

    NvComputer* computer = manager.getComputers().value(0);
    // Nothing polled yet: state, MAC, game and port are unknown.
    EXPECT_TRUE(roleOf(model, 0, ComputerModel::RoleStatusUnknown).toBool());
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleOnline).toBool());
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleWakeable).toBool());
    EXPECT_EQ(roleOf(model, 0, ComputerModel::RoleDetails).toString(),
              expectedDetails(computer, "Unknown", "Unknown", "Unknown", "Unknown", "Unknown"));

    manager.startPolling();
    // The record changes on the polling thread; the row's announcement
    // follows on this one.
    ASSERT_TRUE(waitFor([&] {
        return roleOf(model, 0, ComputerModel::RoleOnline).toBool() && !counts.changedRows.isEmpty();
    }, 60000));
    EXPECT_EQ(counts.resets, 0) << "a changed host of an unchanged list refreshes its row only";
    ASSERT_FALSE(counts.changedRows.isEmpty());
    EXPECT_EQ(counts.changedRows.count(0), counts.changedRows.size());
    EXPECT_EQ(roleOf(model, 0, ComputerModel::RoleName).toString(), "sunshine-host");
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleStatusUnknown).toBool());
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RolePaired).toBool());
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleBusy).toBool());
    EXPECT_TRUE(roleOf(model, 0, ComputerModel::RoleWakeable).toBool());
    EXPECT_TRUE(roleOf(model, 0, ComputerModel::RoleServerSupported).toBool());
    EXPECT_EQ(roleOf(model, 0, ComputerModel::RoleDetails).toString(),
              expectedDetails(computer, "Online", "aa:bb:cc:dd:ee:02", "Unpaired", "0",
                              QString::number(host.httpsPort())));

    // Gone: the row says offline, game and port are unknown again, the
    // addresses stay.
    host.stop();
    ASSERT_TRUE(waitFor([&] {
        QReadLocker locker(&computer->lock);
        return computer->state == NvComputer::ComputerState::Offline &&
               !roleOf(model, 0, ComputerModel::RoleOnline).toBool();
    }, 60000));
    const QString details = roleOf(model, 0, ComputerModel::RoleDetails).toString();
    EXPECT_EQ(details, expectedDetails(computer, "Offline", "aa:bb:cc:dd:ee:02", "Unpaired", "Unknown", "Unknown"));
    EXPECT_TRUE(details.contains(QString("Manual Address: 127.0.0.1:%1").arg(host.httpPort())));
    manager.stopPollingAsync();
}

// A paired host that presents another certificate: the row is offline and
// says that the host's identity changed, for the page to tell the user.
TEST_F(ComputerModelTest, AHostWhoseIdentityChangedIsMarked)
{
    ControlHost host;
    pairWith(host);
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, true));
        storeHostList({record.get()});
    }
    ComputerManager manager(prefs.get());
    ComputerModel model;
    model.initialize(&manager);
    EXPECT_EQ(model.roleNames().value(ComputerModel::RoleIdentityChanged), "identityChanged");
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleIdentityChanged).toBool());

    manager.startPolling();
    ASSERT_TRUE(waitFor([&] { return roleOf(model, 0, ComputerModel::RolePaired).toBool(); }, 60000));
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleIdentityChanged).toBool());

    host.setServerCredentials(testhost::selfSignedCredentials("Reinstalled host"));
    ASSERT_TRUE(waitFor([&] { return roleOf(model, 0, ComputerModel::RoleIdentityChanged).toBool(); }, 60000));
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleOnline).toBool());
    manager.stopPollingAsync();
}

TEST_F(ComputerModelTest, RowsThatAreNotThereAreLeftAlone)
{
    ControlHost host;
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        storeHostList({record.get()});
    }
    ComputerManager manager(prefs.get());
    ComputerModel model;
    EXPECT_EQ(model.rowCount(), 0) << "no rows before initialize";
    model.initialize(&manager);
    Counts counts;
    watch(model, counts);

    EXPECT_FALSE(model.data(QModelIndex(), ComputerModel::RoleName).isValid());
    EXPECT_FALSE(roleOf(model, 0, Qt::UserRole - 1).isValid());
    EXPECT_FALSE(roleOf(model, 0, ComputerModel::RoleIdentityChanged + 1).isValid());
    EXPECT_FALSE(roleOf(model, 1, ComputerModel::RoleName).isValid());
    EXPECT_FALSE(model.data(model.index(0, 1), ComputerModel::RoleName).isValid());

    for (int row : {-1, 1, 1000}) {
        model.deleteComputer(row);
        model.pairComputer(row, "1234");
        model.wakeComputer(row);
        model.renameComputer(row, "renamed");
        EXPECT_EQ(model.createSessionForCurrentGame(row), nullptr);
    }
    finishPoolTasks();
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(roleOf(model, 0, ComputerModel::RoleName).toString(), "sunshine-host");
    EXPECT_TRUE(host.requests().empty()) << "no job ran for a row that is not there";

    // A host the model does not list names no row: nothing is announced.
    NvComputer stranger;
    emit manager.computerStateChanged(&stranger);
    EXPECT_TRUE(counts.changedRows.isEmpty());
    EXPECT_EQ(counts.resets, 0);
    host.stop();
}

TEST_F(ComputerModelTest, RenameRefreshesTheRowAndPairingResultsPassThrough)
{
    NvComputer a;
    a.uuid = "A";
    a.hostName = "alpha";
    NvComputer b;
    b.uuid = "B";
    b.hostName = "beta";
    storeHostList({&a, &b});
    ComputerManager manager(prefs.get());
    ComputerModel model;
    model.initialize(&manager);
    Counts counts;
    watch(model, counts);

    model.renameComputer(1, "bravo");
    EXPECT_EQ(counts.changedRows, QList<int>{1});
    EXPECT_EQ(roleOf(model, 1, ComputerModel::RoleName).toString(), "bravo");
    // A new order is another list: the whole model is reset.
    model.renameComputer(1, "aardvark");
    EXPECT_EQ(counts.resets, 1);
    EXPECT_EQ(readAllRows(model), (QStringList{"aardvark", "alpha"}));

    QList<QVariant> results;
    QObject::connect(&model, &ComputerModel::pairingCompleted, [&](QVariant e) { results.append(e); });
    emit manager.pairingCompleted(nullptr, QString());
    emit manager.pairingCompleted(nullptr, "The PIN from the PC didn't match. Please try again.");
    ASSERT_EQ(results.size(), 2);
    EXPECT_FALSE(results[0].isValid());
    EXPECT_EQ(results[1], QVariant(QString("The PIN from the PC didn't match. Please try again.")));

    EXPECT_EQ(model.generatePinString().size(), 4);
}

// The network test against a test server of the test's own, in a network
// namespace where nobody else holds the fixed ports it probes: its result
// comes back on this thread with the blocked ports one per line.
TEST(ComputerModelNetworkTest, ConnectivityTestReportsBlockedPortsOnePerLine)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    keepDownloadsLocal();
    Path::initialize(false);
    StreamingPreferences prefs;
    prefs.enableMdns = false;
    ComputerManager manager(&prefs);
    ComputerModel model;
    model.initialize(&manager);

    struct Case {
        const char* name;
        bool serverUp;
        uint32_t closed;
        int result;
        QString blockedPorts;
    };
    const Case cases[] = {
        {"nothing blocked", true, 0, 0, ""},
        {"two blocked", true, PORT_FLAG_HTTPS | PORT_FLAG_AUDIO, static_cast<int>(PORT_FLAG_HTTPS | PORT_FLAG_AUDIO),
         "TCP 47984\nUDP 48000"},
        {"no test server", false, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test server: its reference port and every probed port but the
        // closed ones; UDP probes are answered from the port they reached.
        QTcpServer reference;
        ASSERT_TRUE(reference.listen(QHostAddress::LocalHost, 0));
        const quint16 referencePort = reference.serverPort();
        if (!c.serverUp) {
            reference.close();
        }
        CsSetConnectivityTestServer("127.0.0.1", referencePort);
        std::vector<std::unique_ptr<QTcpServer>> tcp;
        std::vector<std::unique_ptr<QUdpSocket>> udp;
        for (int i = 0; i < 32 && c.serverUp; i++) {
            const unsigned short port = CsGetPortFromPortFlagIndex(i);
            if (port == 0 || (c.closed & (1u << i)) != 0) {
                continue;
            }
            if (CsGetProtocolFromPortFlagIndex(i) == IPPROTO_TCP) {
                tcp.push_back(std::make_unique<QTcpServer>());
                ASSERT_TRUE(tcp.back()->listen(QHostAddress::LocalHost, port)) << port;
            }
            else {
                udp.push_back(std::make_unique<QUdpSocket>());
                QUdpSocket* socket = udp.back().get();
                ASSERT_TRUE(socket->bind(QHostAddress::LocalHost, port)) << port;
                QObject::connect(socket, &QUdpSocket::readyRead, [socket] {
                    while (socket->hasPendingDatagrams()) {
                        const QNetworkDatagram probe = socket->receiveDatagram();
                        socket->writeDatagram(probe.makeReply("ok"));
                    }
                });
            }
        }

        QList<QPair<int, QString>> results;
        QObject::connect(&model, &ComputerModel::connectionTestCompleted,
                         [&](int result, QString blocked) { results.append({result, blocked}); });
        model.testConnectionForComputer(0);
        ASSERT_TRUE(waitFor([&] { return !results.isEmpty(); }, 60000));
        EXPECT_EQ(results[0].first, c.result);
        EXPECT_EQ(results[0].second, c.blockedPorts);
        finishPoolTasks();
        EXPECT_EQ(results.size(), 1);
        QObject::disconnect(&model, &ComputerModel::connectionTestCompleted, nullptr, nullptr);
    }
}

// A dialog opened for one host keeps its row and unique id; by the time the
// user answers, another host may hold that row (a host was added, renamed
// or removed): the answer reaches only the host it was asked about.
TEST_F(ComputerModelTest, DialogAnswersReachOnlyTheHostTheyWereAskedAbout)
{
    struct Case {
        const char* name;
        std::function<void(ComputerModel&, int, const QString&)> answer;
        QStringList rowsAfterwards;
    };
    const Case cases[] = {
        {"delete", [](ComputerModel& m, int row, const QString& id) { m.deleteComputer(row, id); }, {"echo"}},
        {"rename", [](ComputerModel& m, int row, const QString& id) { m.renameComputer(row, "zulu", id); },
         {"echo", "zulu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NvComputer b;
        b.uuid = "B";
        b.hostName = "beta";
        NvComputer d;
        d.uuid = "D";
        d.hostName = "delta";
        storeHostList({&b, &d});
        ComputerManager manager(prefs.get());
        ComputerModel model;
        model.initialize(&manager);
        ASSERT_EQ(readAllRows(model), (QStringList{"beta", "delta"}));

        // The dialog opens for "delta", row 1.
        const QString kept = roleOf(model, 1, ComputerModel::RoleUuid).toString();
        EXPECT_EQ(kept, "D");
        // Meanwhile "beta" becomes "echo" and takes row 1.
        manager.renameHost(manager.getComputers().value(0), "echo");
        ASSERT_EQ(readAllRows(model), (QStringList{"delta", "echo"}));

        c.answer(model, 1, kept);
        c.answer(model, 5, kept);
        finishPoolTasks();
        EXPECT_EQ(readAllRows(model), (QStringList{"delta", "echo"})) << "another host's row is left alone";

        c.answer(model, 0, kept);
        finishPoolTasks();
        EXPECT_EQ(readAllRows(model), c.rowsAfterwards);
    }
}

TEST_F(ComputerModelTest, SessionForTheRunningGameOnly)
{
    NvComputer record;
    record.uuid = "A";
    record.hostName = "alpha";
    storeHostList({&record});
    ComputerManager manager(prefs.get());
    ComputerModel model;
    model.initialize(&manager);
    NvComputer* computer = manager.getComputers().value(0);
    {
        QWriteLocker locker(&computer->lock);
        NvApp game;
        game.id = 7;
        game.name = "Game";
        computer->appList = {game};
        computer->currentGame = 8;
    }
    EXPECT_EQ(model.createSessionForCurrentGame(0), nullptr);
    {
        QWriteLocker locker(&computer->lock);
        computer->currentGame = 7;
    }
    std::unique_ptr<Session> session(model.createSessionForCurrentGame(0));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->parent(), nullptr);
}

// The host deleted from the model while its pairing and quit requests wait
// inside the host (two pool threads busy), a wake job holds it and other
// hosts' changes keep coming: no row brings the host back, and the record
// outlives every job that uses it.
TEST_F(ComputerModelTest, DeleteDuringAnUpdateFloodWithJobsStillRunning)
{
    ControlHost host;
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    std::atomic<int> waiting{0};
    auto gated = [&](const HttpRequest&) {
        std::unique_lock<std::mutex> lock(gateMutex);
        waiting++;
        gateCv.wait(lock, [&] { return gateOpen; });
        HttpReply reply;
        reply.body = "<root status_code=\"503\" status_message=\"Busy\"/>";
        return reply;
    };
    host.setCommandHandler("pair", gated);
    host.setCommandHandler("cancel", gated);
    ASSERT_TRUE(host.start());
    // However the test ends, the host's handlers are let go before it stops.
    struct GateOpener {
        std::function<void()> open;
        ~GateOpener() { open(); }
    } opener{[&] {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateCv.notify_all();
    }};
    pairWith(host);
    {
        std::unique_ptr<NvComputer> doomed(makeRecord(host, true));
        doomed->hostName = "doomed";
        NvComputer other;
        other.uuid = "OTHER";
        other.hostName = "other";
        storeHostList({doomed.get(), &other});
    }
    const QString boxArt = QDir(Path::getBoxArtCacheDir()).filePath(kSunshineUuid);
    ASSERT_TRUE(QDir().mkpath(boxArt));

    const int poolThreads = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(3);

    {
        ComputerManager manager(prefs.get());
        ComputerModel model;
        model.initialize(&manager);
        ASSERT_EQ(readAllRows(model), (QStringList{"doomed", "other"}));
        NvComputer* doomed = manager.getComputers().value(0);
        {
            QWriteLocker locker(&doomed->lock);
            doomed->activeAddress = NvAddress("127.0.0.1", host.httpPort());
            doomed->httpsPort = host.httpsPort();
            doomed->currentGame = 5;
            doomed->appVersion = "7.1.431.-1";
        }
        QList<QVariant> pairings;
        QList<QVariant> quits;
        QObject::connect(&model, &ComputerModel::pairingCompleted, [&](QVariant e) { pairings.append(e); });
        QObject::connect(&manager, &ComputerManager::quitAppCompleted, [&](QVariant e) { quits.append(e); });

        model.pairComputer(0, "1234");
        manager.quitRunningApp(doomed);
        ASSERT_TRUE(waitFor([&] { return waiting == 2; }, 60000)) << "both requests wait inside the host";
        model.wakeComputer(0);

        int removed = 0;
        QObject::connect(&manager, &ComputerManager::computerRemoved, [&](NvComputer* c) { removed += c == doomed; });
        model.deleteComputer(0);
        EXPECT_EQ(readAllRows(model), QStringList{"other"});
        // A view that still showed the host deletes it again: nothing more
        // happens (the record is still held by the waiting jobs).
        manager.deleteHost(doomed);
        EXPECT_EQ(removed, 1);

        // Changes of the other host: the deleted one must not come back,
        // neither before its removal job has run nor after.
        int renames = 0;
        auto flood = [&] {
            model.renameComputer(0, QString("other-%1").arg(renames++));
            EXPECT_EQ(model.rowCount(), 1);
            EXPECT_TRUE(readAllRows(model).value(0).startsWith("other"));
        };
        for (int i = 0; i < 50; i++) {
            flood();
        }
        // The removal job ends (its last step deletes the box art) and its
        // release reaches the main thread, while the requests still wait.
        ASSERT_TRUE(waitFor([&] {
            flood();
            return !QDir(boxArt).exists();
        }, 60000));
        for (int i = 0; i < 50; i++) {
            flood();
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(manager.getComputers().size(), 1);

        opener.open();
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        ASSERT_EQ(pairings.size(), 1);
        EXPECT_TRUE(pairings[0].isValid()) << "the pairing failed with a text";
        ASSERT_EQ(quits.size(), 1);
        EXPECT_TRUE(quits[0].isValid()) << "the quit failed with a text";
        EXPECT_EQ(readAllRows(model).size(), 1);
    }
    QThreadPool::globalInstance()->setMaxThreadCount(poolThreads);
    host.stop();
}

} // namespace
