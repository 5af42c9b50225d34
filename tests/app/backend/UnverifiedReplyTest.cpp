// Host records against a loopback control host whose plain-HTTP serverinfo
// is forged while its HTTPS replies stay genuine: what the add job and the
// polling thread let such a reply change, and that genuine replies still
// update a record.
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/pcmonitorthread.h"

#include "ControlHost.h"
#include "HostTestSupport.h"

#include <Quorvalen.h>

#include <QReadLocker>
#include <QSettings>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

using namespace hosttest;
using testhost::ControlHost;

namespace {

// What someone answering on the plain-HTTP port claims. Addresses are from
// the documentation ranges: nothing is ever sent there.
const char* kForged = "<hostname>forged-name</hostname><mac>66:66:66:66:66:66</mac>"
                      "<LocalIP>203.0.113.66</LocalIP><ExternalIP>203.0.113.67</ExternalIP>"
                      "<ExternalPort>6666</ExternalPort><PairStatus>1</PairStatus>";
// A genuine reply that renames the host but says nothing of its MAC and
// addresses (the host's own reply also carries no ExternalIP).
const char* kSparseGenuine = "<hostname>genuine-name</hostname><mac></mac><LocalIP></LocalIP>";
// A genuine reply with new values for everything the merge may take.
const char* kFullGenuine = "<hostname>genuine-name</hostname><mac>02:00:00:00:00:77</mac>"
                           "<LocalIP>192.0.2.77</LocalIP><ExternalIP>198.51.100.77</ExternalIP>"
                           "<ExternalPort>40000</ExternalPort>";

// The identity a stored host starts with.
const char* kStoredName = "stored-name";
const QByteArray kStoredMac = QByteArray::fromHex("020000000001");
const NvAddress kStoredLocal("192.0.2.10", 47989);
const NvAddress kStoredRemote("198.51.100.10", 47989);

enum class Values {
    Stored,  // the stored identity, untouched
    Forged,  // what kForged says
    Genuine, // what kFullGenuine says
};

struct Expected {
    QString hostName;
    Values macAndAddresses;
    NvComputer::PairStatus pairStatus;
    bool certificatePinned;
};

struct Case {
    const char* name;
    bool stored;        // the host is already in the list
    bool pinned;        // ... and paired: its certificate is pinned
    bool hostTrustsUs;  // the host accepts our client certificate
    bool forged;        // its plain-HTTP serverinfo is forged
    const char* genuineExtra;
    Expected expected;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Readable forms for failure messages.
std::string text(const NvAddress& address)
{
    return address.toString().toStdString();
}
std::string text(const QByteArray& mac)
{
    return mac.toHex(':').toStdString();
}

NvComputer* storedRecord(const ControlHost& host, bool pinned)
{
    NvComputer* record = makeRecord(host, pinned);
    record->hostName = kStoredName;
    record->mac = kStoredMac;
    record->localAddress = kStoredLocal;
    record->remoteAddress = kStoredRemote;
    record->externalPort = kStoredRemote.port();
    record->manualAddress = NvAddress();
    return record;
}

void configureHost(ControlHost& host, const Case& c)
{
    if (c.hostTrustsUs) {
        pairWith(host);
    }
    host.setServerInfoExtra(c.genuineExtra);
    host.setPlainServerInfoForgery(c.forged ? kForged : "");
}

// Checks the record's identity; the caller holds its read lock.
void expectRecord(const NvComputer& record, const Expected& expected, unsigned short httpPort,
                  const QSslCertificate& hostCert)
{
    EXPECT_EQ(record.hostName.toStdString(), expected.hostName.toStdString());
    QByteArray mac;
    NvAddress local;
    NvAddress remote;
    unsigned short externalPort = 0;
    switch (expected.macAndAddresses) {
    case Values::Stored:
        mac = kStoredMac;
        local = kStoredLocal;
        remote = kStoredRemote;
        externalPort = kStoredRemote.port();
        break;
    case Values::Forged:
        mac = QByteArray::fromHex("666666666666");
        local = NvAddress("203.0.113.66", httpPort);
        remote = NvAddress("203.0.113.67", 6666);
        externalPort = 6666;
        break;
    case Values::Genuine:
        mac = QByteArray::fromHex("020000000077");
        local = NvAddress("192.0.2.77", httpPort);
        remote = NvAddress("198.51.100.77", 40000);
        externalPort = 40000;
        break;
    }
    EXPECT_EQ(text(record.mac), text(mac));
    EXPECT_EQ(text(record.localAddress), text(local));
    EXPECT_EQ(text(record.remoteAddress), text(remote));
    EXPECT_EQ(record.externalPort, externalPort);
    EXPECT_EQ(static_cast<int>(record.pairStatus), static_cast<int>(expected.pairStatus))
        << "1 = paired, 2 = not paired";
    if (expected.certificatePinned) {
        EXPECT_TRUE(record.serverCert == hostCert);
    }
    else {
        EXPECT_TRUE(record.serverCert.isNull());
    }
    EXPECT_TRUE(record.state == NvComputer::ComputerState::Online);
}

class UnverifiedReplyAddTest : public ManagerTestBase, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        ManagerTestBase::SetUp();
        // The diagnostics servers stay on loopback, where nothing answers.
        CsSetStunServer("127.0.0.1", closedPort());
        CsSetConnectivityTestServer("127.0.0.1", closedPort());
        prefs->detectNetworkBlocking = false;
        clearStoredHosts();
        ASSERT_TRUE(host.start());
    }
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        manager.reset();
        host.stop();
        clearStoredHosts();
    }

    static void clearStoredHosts()
    {
        QSettings settings;
        settings.remove("hosts");
        settings.remove("hostsbackup");
    }

    ControlHost host;
    std::unique_ptr<ComputerManager> manager;
    QList<QPair<QVariant, QVariant>> addResults;
};

TEST_P(UnverifiedReplyAddTest, TypedAddMergesOnlyWhatTheHostVouchedFor)
{
    const Case& c = GetParam();
    configureHost(host, c);
    if (c.stored) {
        std::unique_ptr<NvComputer> record(storedRecord(host, c.pinned));
        storeHostList({record.get()});
    }

    manager = std::make_unique<ComputerManager>(prefs.get());
    QObject::connect(manager.get(), &ComputerManager::computerAddCompleted,
                     [this](QVariant success, QVariant blocked) { addResults.append({success, blocked}); });
    ASSERT_EQ(manager->getComputers().size(), c.stored ? 1 : 0);

    manager->addNewHostManually(QString("127.0.0.1:%1").arg(host.httpPort()));
    ASSERT_TRUE(waitFor([&] { return !addResults.isEmpty(); }));
    QThreadPool::globalInstance()->waitForDone();

    EXPECT_TRUE(addResults[0].first.toBool());
    const QVector<NvComputer*> computers = manager->getComputers();
    ASSERT_EQ(computers.size(), 1);
    QReadLocker locker(&computers[0]->lock);
    expectRecord(*computers[0], c.expected, host.httpPort(), certOf(host.serverCredentials()));
    EXPECT_EQ(computers[0]->uuid.toStdString(), kSunshineUuid);
    // The address the user typed is always kept.
    EXPECT_EQ(text(computers[0]->manualAddress), text(NvAddress("127.0.0.1", host.httpPort())));
}

const Case kAddCases[] = {
    // The second request falls back to plain HTTP because the host no longer
    // trusts us: both replies are forged, neither may change the paired host.
    {"PairedHostForgedAndRefusingUs", true, true, false, true, "",
     {kStoredName, Values::Stored, NvComputer::PairStatus::NotPaired, true}},
    // The second request goes over HTTPS: its name merges; the MAC and
    // addresses only the forged reply carried do not.
    {"PairedHostForgedButHttpsGenuine", true, true, true, true, kSparseGenuine,
     {"genuine-name", Values::Stored, NvComputer::PairStatus::Paired, true}},
    // A new host is taken as it presents itself, but an unverified reply
    // cannot make it paired.
    {"UnknownHostForgedPairStatus", false, false, false, true, "",
     {"forged-name", Values::Forged, NvComputer::PairStatus::NotPaired, false}},
    {"PairedHostGenuine", true, true, true, false, kFullGenuine,
     {"genuine-name", Values::Genuine, NvComputer::PairStatus::Paired, true}},
    // An unpaired host has only plain HTTP to speak: its replies still update it.
    {"UnpairedHostGenuine", true, false, false, false, kFullGenuine,
     {"genuine-name", Values::Genuine, NvComputer::PairStatus::NotPaired, false}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnverifiedReplyAddTest, ::testing::ValuesIn(kAddCases), caseName);

class UnverifiedReplyPollTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        keepDownloadsLocal();
        ASSERT_TRUE(host.start());
    }
    void TearDown() override
    {
        if (thread) {
            thread->requestInterruption();
            thread->wait();
        }
        host.stop();
    }

    ControlHost host;
    std::unique_ptr<NvComputer> computer;
    std::unique_ptr<PcMonitorThread> thread;
    std::atomic<int> onlineSignals{0};
};

TEST_P(UnverifiedReplyPollTest, PollMergesOnlyWhatTheHostVouchedFor)
{
    const Case& c = GetParam();
    configureHost(host, c);
    computer.reset(storedRecord(host, c.pinned));
    // Found at its first address, so no other address is ever tried.
    computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());

    thread = std::make_unique<PcMonitorThread>(computer.get(), 1);
    QObject::connect(
        thread.get(), &PcMonitorThread::computerStateChanged, thread.get(),
        [this](NvComputer* c) {
            QReadLocker locker(&c->lock);
            if (c->state == NvComputer::ComputerState::Online) {
                onlineSignals++;
            }
        },
        Qt::DirectConnection);
    thread->start();

    ASSERT_TRUE(waitFor([&] { return onlineSignals > 0; }));
    thread->requestInterruption();
    ASSERT_TRUE(thread->wait(30000));

    QReadLocker locker(&computer->lock);
    expectRecord(*computer, c.expected, host.httpPort(), certOf(host.serverCredentials()));
}

const Case kPollCases[] = {
    // The host refuses our certificate and the fallback reply is forged: the
    // host shows as not paired, so the user is offered to pair again.
    {"PairedHostForgedAndRefusingUs", true, true, false, true, "",
     {kStoredName, Values::Stored, NvComputer::PairStatus::NotPaired, true}},
    // Polling asks plain HTTP first for the HTTPS port: none of that reply
    // reaches the record.
    {"PairedHostForgedButHttpsGenuine", true, true, true, true, kFullGenuine,
     {"genuine-name", Values::Genuine, NvComputer::PairStatus::Paired, true}},
    {"UnpairedHostForgedPairStatus", true, false, false, true, "",
     {"forged-name", Values::Forged, NvComputer::PairStatus::NotPaired, false}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnverifiedReplyPollTest, ::testing::ValuesIn(kPollCases), caseName);

// The merge rules behind the cases above that the loopback host cannot show.
TEST(UnverifiedReplyMerge, PairedRecordKeepsWhatItStoresButTakesTheTypedAddress)
{
    NvComputer stored;
    stored.serverCert = certOf(testhost::selfSignedCredentials("Quorvalen Test Host"));
    stored.nvidiaHostSoftware = true;
    stored.pairStatus = NvComputer::PairStatus::Paired;
    stored.appVersion = "7.1.431.-1";
    stored.gfeVersion = "3.23.0.74";
    stored.serverCodecModeSupport = 0x0101;
    stored.gpuType = "GPU";
    stored.currentGame = 7;

    NvHTTP http(NvAddress("127.0.0.1", 47989), 0, QSslCertificate(), true);
    NvComputer reply(http, "<root status_code=\"200\"><state>SUNSHINE_SERVER_BUSY</state>"
                           "<PairStatus>1</PairStatus><appversion>4.0.0.0</appversion>"
                           "<GfeVersion>1.0</GfeVersion><ServerCodecModeSupport>1</ServerCodecModeSupport>"
                           "<gputype>Forged</gputype><currentgame>9</currentgame></root>");
    ASSERT_TRUE(reply.fromUnverifiedReply);
    reply.manualAddress = NvAddress("127.0.0.1", 47989);

    EXPECT_TRUE(stored.update(reply));
    EXPECT_TRUE(stored.nvidiaHostSoftware);
    // The software it runs decides how we pair and stream: only the pinned channel may change it.
    EXPECT_EQ(stored.appVersion, "7.1.431.-1");
    EXPECT_EQ(stored.gfeVersion, "3.23.0.74");
    EXPECT_EQ(stored.serverCodecModeSupport, 0x0101);
    EXPECT_EQ(stored.gpuType, "GPU");
    EXPECT_EQ(stored.currentGame, 0);
    EXPECT_EQ(text(stored.manualAddress), "127.0.0.1:47989");
    EXPECT_EQ(static_cast<int>(stored.pairStatus), static_cast<int>(NvComputer::PairStatus::NotPaired));
    EXPECT_TRUE(stored.fromUnverifiedReply);

    // A record that took anything from an unverified one is no better than it.
    NvComputer unpaired;
    EXPECT_FALSE(unpaired.fromUnverifiedReply);
    unpaired.update(reply);
    EXPECT_TRUE(unpaired.fromUnverifiedReply);
    EXPECT_FALSE(unpaired.nvidiaHostSoftware);
}

} // namespace
