// The host manager: the stored host list and its flush thread, typed
// addresses, names, ordering, PINs, and deleting a host while it is polled.
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "ControlHost.h"
#include "HostTestSupport.h"
#include "ThreadWatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QMap>
#include <QReadLocker>
#include <QRegularExpression>
#include <QSettings>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace hosttest;
using testhost::ControlHost;
using testhost::HostGeneration;
using testhost::HttpReply;
using testhost::HttpRequest;

namespace {

void writeHostArray(const char* array, const QStringList& uuids)
{
    QSettings settings;
    settings.beginWriteArray(array);
    for (int i = 0; i < uuids.size(); i++) {
        settings.setArrayIndex(i);
        NvComputer computer;
        computer.uuid = uuids[i];
        computer.hostName = "host-" + uuids[i];
        computer.serialize(settings, true);
    }
    settings.endArray();
}

QStringList storedUuids(const char* array)
{
    QSettings settings;
    QStringList uuids;
    int size = settings.beginReadArray(array);
    for (int i = 0; i < size; i++) {
        settings.setArrayIndex(i);
        uuids.append(settings.value("uuid").toString());
    }
    settings.endArray();
    return uuids;
}

// A pool thread blocked with no deadline: a job waiting for another thread
// to end (an idle pool thread waits with its expiry time).
bool aPoolThreadWaitsWithoutDeadline()
{
    for (pid_t thread : threadwatch::liveThreads()) {
        const std::string name = threadwatch::threadName(thread);
        if ((name == "Thread (pooled)" || name == "QThreadPoolThre") && threadwatch::isWaitingWithoutDeadline(thread)) {
            return true;
        }
    }
    return false;
}

// The host's serverinfo replies, held while the gate is shut: a poll that
// stays inside its request as long as a test needs.
class ServerInfoGate {
public:
    explicit ServerInfoGate(ControlHost& host)
    {
        host.setCommandHandler("serverinfo", [this, &host](const HttpRequest&) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!open_) {
                blocked_++;
                cv_.wait(lock, [this] { return open_; });
            }
            HttpReply reply;
            reply.body = ControlHost::serverInfoFor(HostGeneration::Sunshine, "", false, 0, host.httpsPort());
            return reply;
        });
    }
    ~ServerInfoGate() { open(); }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Requests held so far.
    int blocked() const { return blocked_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    std::atomic<int> blocked_{0};
};

QStringList uuidsOf(const QVector<NvComputer*>& computers)
{
    QStringList uuids;
    for (NvComputer* computer : computers) {
        uuids.append(computer->uuid);
    }
    return uuids;
}

// The hosts the settings file holds (defined below).
QStringList storedHosts();

class ComputerManagerTest : public ManagerTestBase {
protected:
    void SetUp() override
    {
        ManagerTestBase::SetUp();
        // The settings file's name, learnt before any manager writes.
        storedHosts();
    }
};

TEST_F(ComputerManagerTest, NonEmptyBackupWinsAndNextWriteRemovesIt)
{
    // A write that stopped between its arrays: the primary may be incomplete.
    writeHostArray("hosts", {"A", "B", "C"});
    writeHostArray("hostsbackup", {"A", "B"});
    // ...and here it is cut off: a size that promises entries never written.
    QSettings().setValue("hosts/size", 9);
    {
        ComputerManager manager(prefs.get());
        EXPECT_EQ(uuidsOf(manager.getComputers()), (QStringList{"A", "B"}));
        manager.saveHosts();
    }
    EXPECT_EQ(storedUuids("hosts"), (QStringList{"A", "B"}));
    EXPECT_FALSE(QSettings().childGroups().contains("hostsbackup"));
}

TEST_F(ComputerManagerTest, EmptyBackupLoadsPrimary)
{
    writeHostArray("hosts", {"A", "B"});
    writeHostArray("hostsbackup", {});
    ComputerManager manager(prefs.get());
    EXPECT_EQ(uuidsOf(manager.getComputers()), (QStringList{"A", "B"}));
}

TEST_F(ComputerManagerTest, RenameIsWrittenEvenWhenTheManagerGoesAtOnce)
{
    writeHostArray("hosts", {"A", "B"});
    {
        ComputerManager manager(prefs.get());
        int changes = 0;
        QObject::connect(&manager, &ComputerManager::computerStateChanged, [&](NvComputer*) { changes++; });
        manager.renameHost(manager.getComputers()[0], "Living Room");
        EXPECT_EQ(changes, 1);
    }
    QSettings settings;
    ASSERT_EQ(settings.beginReadArray("hosts"), 2);
    settings.setArrayIndex(0);
    EXPECT_EQ(settings.value("hostname").toString(), "Living Room");
    EXPECT_TRUE(settings.value("customname").toBool());
    settings.endArray();
}

TEST_F(ComputerManagerTest, ComputersAreOrderedByLowerCaseNameThenUuid)
{
    QSettings settings;
    settings.beginWriteArray("hosts");
    const QList<QPair<QString, QString>> hosts = {{"U1", "beta"}, {"U3", "alpha"}, {"U2", "Alpha"}};
    for (int i = 0; i < hosts.size(); i++) {
        settings.setArrayIndex(i);
        NvComputer computer;
        computer.uuid = hosts[i].first;
        computer.hostName = hosts[i].second;
        computer.serialize(settings, false);
    }
    settings.endArray();
    settings.sync();

    ComputerManager manager(prefs.get());
    QStringList names;
    for (NvComputer* computer : manager.getComputers()) {
        names.append(computer->hostName);
    }
    EXPECT_EQ(names, (QStringList{"Alpha", "alpha", "beta"}));
}

TEST_F(ComputerManagerTest, PinIsAlwaysFourDigits)
{
    ComputerManager manager(prefs.get());
    QRegularExpression fourDigits("^[0-9]{4}$");
    for (int i = 0; i < 500; i++) {
        QString pin = manager.generatePinString();
        ASSERT_TRUE(fourDigits.match(pin).hasMatch()) << pin.toStdString();
    }
}

TEST(ManualAddressTest, ParsesTypedAddresses)
{
    struct Case {
        const char* text;
        bool accepted;
        const char* address;
        unsigned short port;
    };
    const Case cases[] = {
        {"192.168.1.20", true, "192.168.1.20", 47989},
        {"192.168.1.20:48000", true, "192.168.1.20", 48000},
        {"fe80::1", true, "fe80::1", 47989},
        {"[fe80::1]:48000", true, "fe80::1", 48000},
        {"[2001:db8::5]", true, "2001:db8::5", 47989},
        {"2001:db8::5", true, "2001:db8::5", 47989},
        {"gaming-pc", true, "gaming-pc", 47989},
        {"gaming-pc.local:47990", true, "gaming-pc.local", 47990},
        {"quorvalen://gaming-pc:47990", true, "gaming-pc", 47990},
        {"", false, "", 0},
        {"myhost:70000", false, "", 0},
        {"myhost:port", false, "", 0},
        {"   ", false, "", 0},
    };
    for (const Case& c : cases) {
        NvAddress address;
        const bool accepted = ComputerManager::parseManualAddress(c.text, address);
        EXPECT_EQ(accepted, c.accepted) << c.text << " -> " << address.toString().toStdString();
        if (accepted && c.accepted) {
            EXPECT_EQ(address.address(), QString(c.address)) << c.text;
            EXPECT_EQ(address.port(), c.port) << c.text;
        }
    }
}

TEST_F(ComputerManagerTest, UnparsableTextFailsAtOnce)
{
    ComputerManager manager(prefs.get());
    QList<QPair<QVariant, QVariant>> results;
    QObject::connect(&manager, &ComputerManager::computerAddCompleted,
                     [&](QVariant success, QVariant blocked) { results.append({success, blocked}); });
    manager.addNewHostManually("");
    manager.addNewHostManually("myhost:70000");
    ASSERT_EQ(results.size(), 2);
    for (const auto& result : results) {
        EXPECT_EQ(result.first, QVariant(false));
        EXPECT_EQ(result.second, QVariant(false));
    }
}

TEST_F(ComputerManagerTest, PollingStartsPerHostAndLogsDisabledMdns)
{
    ControlHost host;
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        storeHostList({record.get()});
    }

    LogCapture log;
    ComputerManager manager(prefs.get());
    std::atomic<int> online{0};
    QObject::connect(&manager, &ComputerManager::computerStateChanged, [&](NvComputer* c) {
        QReadLocker locker(&c->lock);
        online += c->state == NvComputer::ComputerState::Online ? 1 : 0;
    });
    manager.startPolling();
    manager.startPolling();
    manager.stopPollingAsync();
    EXPECT_EQ(log.count("mDNS is disabled by user preference"), 1);
    ASSERT_TRUE(waitFor([&] { return online > 0; }));

    // The last stop asks the thread to stop; the manager reaps it later.
    manager.stopPollingAsync();
    manager.stopPollingAsync();  // unbalanced: ignored
    host.stop();
}

TEST_F(ComputerManagerTest, DeleteWaitsForTheRequestInFlightAndDropsLateSignals)
{
    ControlHost host;
    ServerInfoGate gate(host);
    ASSERT_TRUE(host.start());
    {
        QSettings settings;
        settings.beginWriteArray("hosts");
        settings.setArrayIndex(0);
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        record->serialize(settings, false);
        settings.setArrayIndex(1);
        NvComputer other;
        other.uuid = "OTHER";
        other.hostName = "other";
        other.serialize(settings, false);
        settings.endArray();
    }
    {
        gate.close();
        ComputerManager manager(prefs.get());
        NvComputer* doomed = nullptr;
        for (NvComputer* computer : manager.getComputers()) {
            if (computer->uuid == kSunshineUuid) {
                doomed = computer;
            }
        }
        ASSERT_NE(doomed, nullptr);
        const QString boxArt = QDir(Path::getBoxArtCacheDir()).filePath(kSunshineUuid);
        ASSERT_TRUE(QDir().mkpath(boxArt));

        std::atomic<int> changes{0};
        QObject::connect(&manager, &ComputerManager::computerStateChanged,
                         [&](NvComputer* c) { changes += c == doomed ? 1 : 0; });
        manager.startPolling();
        ASSERT_TRUE(waitFor([&] { return gate.blocked() > 0; }));

        manager.deleteHost(doomed);
        // The job has taken the host out of the list and now waits for the
        // poll that is inside its request, leaving the box art for later.
        EXPECT_TRUE(waitFor([&] {
            return uuidsOf(manager.getComputers()) == QStringList{"OTHER"} && aPoolThreadWaitsWithoutDeadline();
        })) << "the job never waited";
        EXPECT_GT(QThreadPool::globalInstance()->activeThreadCount(), 0);
        EXPECT_TRUE(QDir(boxArt).exists());
        gate.open();
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));

        // The finished poll's signal, and any later one, find no host.
        QMetaObject::invokeMethod(&manager, "handleComputerStateChanged", Qt::QueuedConnection,
                                  Q_ARG(NvComputer*, doomed));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(uuidsOf(manager.getComputers()), (QStringList{"OTHER"}));
        EXPECT_FALSE(QDir(boxArt).exists());
        manager.stopPollingAsync();
    }
    EXPECT_EQ(storedUuids("hosts"), (QStringList{"OTHER"}));
    host.stop();
}


// The manager goes while a deleted host's job still waits for that host's
// poll: it waits for the job, which uses the manager to its last step.
TEST_F(ComputerManagerTest, AManagerThatGoesWaitsForADeletionJob)
{
    ControlHost host;
    ServerInfoGate gate(host);
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        storeHostList({record.get()});
    }
    gate.close();
    auto manager = std::make_unique<ComputerManager>(prefs.get());
    ASSERT_EQ(manager->getComputers().size(), 1);
    manager->startPolling();
    ASSERT_TRUE(waitFor([&] { return gate.blocked() > 0; }));
    manager->deleteHost(manager->getComputers().first());
    ASSERT_TRUE(waitFor([&] { return aPoolThreadWaitsWithoutDeadline(); })) << "the job never waited";

    // The poll is let go only once the manager is on its way out.
    std::atomic<bool> going{false};
    std::thread opener([&] {
        while (!going) {
            std::this_thread::yield();
        }
        gate.open();
    });
    manager->stopPollingAsync();
    going = true;
    manager.reset();
    opener.join();
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
    EXPECT_TRUE(storedUuids("hosts").isEmpty());
    host.stop();
}

} // namespace

namespace {

// The stored primary list as "uuid:name:paired" (paired: a pinned
// certificate is stored), in stored order.
QStringList storedHosts()
{
    // Read from a copy, as another process reads the file: QSettings objects
    // of one process share what is pending, so a write under way on the
    // manager's thread (the list removed, not yet written again) would be
    // read half done. Each copy has a name of its own, so no earlier read
    // is reused.
    static std::atomic<int> reads{0};
    const QString copy = QDir::temp().filePath(
        QString("qv-stored-hosts-%1-%2.conf").arg(QCoreApplication::applicationPid()).arg(reads++));
    QFile::remove(copy);
    // Its name learnt once, before any manager: a QSettings object made
    // here would write the pending half of such a write when it goes.
    static const QString file = QSettings().fileName();
    EXPECT_TRUE(QFile::copy(file, copy));
    const auto removeCopy = qScopeGuard([&] { QFile::remove(copy); });
    QSettings settings(copy, QSettings::IniFormat);
    QStringList hosts;
    const int size = settings.beginReadArray("hosts");
    for (int i = 0; i < size; i++) {
        settings.setArrayIndex(i);
        hosts.append(settings.value("uuid").toString() + ":" + settings.value("hostname").toString() + ":" +
                     (settings.value("srvcert").toByteArray().isEmpty() ? "-" : "paired"));
    }
    settings.endArray();
    return hosts;
}

// What another copy of the program does to the stored list: reads it,
// changes it, writes it back whole.
void otherCopyStores(const std::function<void(QMap<QString, NvComputer>&)>& change)
{
    QSettings settings;
    QMap<QString, NvComputer> hosts;
    const int size = settings.beginReadArray("hosts");
    for (int i = 0; i < size; i++) {
        settings.setArrayIndex(i);
        NvComputer computer(settings);
        hosts.insert(computer.uuid, computer);
    }
    settings.endArray();
    change(hosts);
    settings.remove("hosts");
    settings.beginWriteArray("hosts");
    int index = 0;
    for (const NvComputer& computer : std::as_const(hosts)) {
        settings.setArrayIndex(index++);
        computer.serialize(settings, true);
    }
    settings.endArray();
    settings.sync();
}

NvComputer* hostOf(ComputerManager& manager, const QString& uuid)
{
    for (NvComputer* computer : manager.getComputers()) {
        if (computer->uuid == uuid) {
            return computer;
        }
    }
    return nullptr;
}

} // namespace

// Another copy of the program (a command-line verb beside the interface)
// changed the stored list after this manager loaded it. This manager's
// next write keeps what the other stored, except where this one changed
// the same thing since; what this one deleted stays deleted.
TEST_F(ComputerManagerTest, WritesKeepWhatAnotherCopyStoredMeanwhile)
{
    const QSslCertificate pinned = certOf(testhost::testCa());
    ASSERT_FALSE(pinned.isNull());
    using Hosts = QMap<QString, NvComputer>;
    struct Case {
        const char* name;
        std::function<void(Hosts&)> other;
        std::function<void(ComputerManager&)> ours;
        QStringList stored;
    };
    auto rename = [](const char* uuid, const char* name) {
        return [uuid, name](ComputerManager& manager) { manager.renameHost(hostOf(manager, uuid), name); };
    };
    const Case cases[] = {
        {"the other paired A, this one renamed A", [&](Hosts& h) { h["A"].serverCert = pinned; }, rename("A", "Ours"),
         {"A:Ours:paired", "B:host-B:-"}},
        {"both renamed A", [](Hosts& h) { h["A"].hostName = "Theirs"; }, rename("A", "Ours"),
         {"A:Ours:-", "B:host-B:-"}},
        {"the other renamed A, this one renamed B", [](Hosts& h) { h["A"].hostName = "Theirs"; }, rename("B", "Ours"),
         {"A:Theirs:-", "B:Ours:-"}},
        {"the other added D",
         [](Hosts& h) {
             h["D"].uuid = "D";
             h["D"].hostName = "delta";
         },
         rename("A", "Ours"), {"A:Ours:-", "B:host-B:-", "D:delta:-"}},
        {"the other deleted B, this one renamed A", [](Hosts& h) { h.remove("B"); }, rename("A", "Ours"),
         {"A:Ours:-"}},
        {"the other deleted B, this one renamed B", [](Hosts& h) { h.remove("B"); }, rename("B", "Ours"),
         {"A:host-A:-", "B:Ours:-"}},
        {"this one deleted B, the other renamed B", [](Hosts& h) { h["B"].hostName = "Theirs"; },
         [](ComputerManager& manager) { manager.deleteHost(hostOf(manager, "B")); }, {"A:host-A:-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().remove("hosts");
        writeHostArray("hosts", {"A", "B"});
        {
            ComputerManager manager(prefs.get());
            ASSERT_EQ(manager.getComputers().size(), 2);
            otherCopyStores(c.other);
            c.ours(manager);
            EXPECT_TRUE(manager.saveHostsNow().isEmpty());
            EXPECT_EQ(storedHosts().join(' ').toStdString(), c.stored.join(' ').toStdString());
        }
        // And the write on the way out changes nothing of it.
        EXPECT_EQ(storedHosts().join(' ').toStdString(), c.stored.join(' ').toStdString());
    }
}

// A pairing's result waits for its save: saveHostsNow returns only once a
// write that began after the call has ended, with that write's outcome.
TEST_F(ComputerManagerTest, SaveHostsNowWaitsForAWriteThatHoldsTheChange)
{
    QSettings().remove("hosts");
    writeHostArray("hosts", {"A"});
    ComputerManager manager(prefs.get());
    std::atomic<bool> stop{false};
    // Writes asked for all the time from another thread: one of them may be
    // under way when the rename comes.
    std::thread asker([&] {
        while (!stop) {
            manager.saveHosts();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; i++) {
        const QString name = QString("name-%1").arg(i);
        manager.renameHost(hostOf(manager, "A"), name);
        ASSERT_TRUE(manager.saveHostsNow().isEmpty());
        ASSERT_EQ(storedHosts().join(' ').toStdString(), ("A:" + name + ":-").toStdString());
    }
    stop = true;
    asker.join();
}
