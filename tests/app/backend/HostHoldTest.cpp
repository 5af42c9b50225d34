// Users of a host record that do not know its manager (a stream session, a
// box-art download) keep the record alive through a deletion of the host:
// the record is freed only once they are done with it.
#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/hosthold.h"
#include "backend/nvcomputer.h"
#include "settings/path.h"
#include "streaming/session.h"

#include "ControlHost.h"
#include "HostTestSupport.h"

#include <QDir>
#include <QReadLocker>
#include <QThreadPool>
#include <QWriteLocker>

#include <gtest/gtest.h>

#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace hosttest;
using testhost::ControlHost;
using testhost::HttpReply;
using testhost::HttpRequest;

// Reads the record the way the session's own work does.
struct SessionProbe {
    static QString hostName(Session& session)
    {
        QReadLocker locker(&session.computer->lock);
        return session.computer->hostName;
    }
};

namespace {

// Whether the record's memory has been given back (known only under the
// address checker, which marks freed memory; elsewhere the dereferences the
// tests make are what would go wrong).
bool freed(NvComputer* computer)
{
#if defined(__SANITIZE_ADDRESS__)
    return __asan_address_is_poisoned(computer) != 0;
#else
    (void)computer;
    return false;
#endif
}

constexpr bool kCanSeeFrees =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Lets the deletion job run to its end and its release reach this thread:
// a record nobody holds is freed by then.
void finishDeletion()
{
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    QCoreApplication::sendPostedEvents();
}

class HostHoldTest : public ManagerTestBase {
protected:
    void TearDown() override { finishPoolTasks(); }
};

TEST_F(HostHoldTest, ASessionKeepsItsHostRecordThroughADeletion)
{
    NvComputer stored;
    stored.uuid = "A";
    stored.hostName = "alpha";
    storeHostList({&stored});
    ComputerManager manager(prefs.get());
    NvComputer* computer = manager.getComputers().value(0);
    ASSERT_NE(computer, nullptr);

    NvApp app;
    app.id = 7;
    auto session = std::make_unique<Session>(computer, app);
    manager.deleteHost(computer);
    finishDeletion();
    EXPECT_TRUE(manager.getComputers().isEmpty());
    EXPECT_FALSE(freed(computer));
    EXPECT_EQ(SessionProbe::hostName(*session), "alpha");

    // The session's end lets the record go.
    session.reset();
    QCoreApplication::sendPostedEvents();
    if (kCanSeeFrees) {
        EXPECT_TRUE(freed(computer));
    }
}

// A box-art download that waits inside the host (behind the gate) while
// the host is deleted; the host's answer is no image.
class BoxArtHoldTest : public HostHoldTest {
protected:
    void SetUp() override
    {
        HostHoldTest::SetUp();
        host.setCommandHandler("appasset", [this](const HttpRequest&) {
            gate.pass();
            HttpReply reply;
            reply.contentType = "image/png";
            reply.body = "not an image";
            return reply;
        });
        pairWith(host);
        ASSERT_TRUE(host.start());
        std::unique_ptr<NvComputer> record(makeRecord(host, true));
        storeHostList({record.get()});
    }
    void TearDown() override
    {
        gate.open();
        HostHoldTest::TearDown();
        host.stop();
    }

    // The manager's one host, at the loopback host's ports.
    NvComputer* listedHost(ComputerManager& manager)
    {
        NvComputer* computer = manager.getComputers().value(0);
        if (computer != nullptr) {
            QWriteLocker locker(&computer->lock);
            computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());
            computer->httpsPort = host.httpsPort();
        }
        return computer;
    }

    ControlHost host;
    Gate gate;
};

// The download tries once more after the deletion; the record stays until
// the outcome has reached the main thread.
TEST_F(BoxArtHoldTest, ABoxArtDownloadKeepsItsHostRecordThroughADeletion)
{
    ComputerManager manager(prefs.get());
    NvComputer* computer = listedHost(manager);
    ASSERT_NE(computer, nullptr);

    BoxArtManager boxArt;
    NvApp app;
    app.id = 7;
    EXPECT_EQ(boxArt.loadBoxArt(computer, app), QUrl(BoxArtManager::kPlaceholderUrl));
    ASSERT_TRUE(waitFor([&] { return gate.passed() == 1; }, 60000));

    manager.deleteHost(computer);
    finishDeletion();
    EXPECT_FALSE(freed(computer));

    gate.open();
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    EXPECT_EQ(gate.passed(), 2);
    // The outcome, then the release it lets go.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    if (kCanSeeFrees) {
        EXPECT_TRUE(freed(computer));
    }
}

// The box-art manager goes while its download waits inside the deleted
// host: it returns at once, the record is freed, and the download ends on
// its own copies of the host's address and certificate without trying
// again.
TEST_F(BoxArtHoldTest, ABoxArtManagerGoneMidDownloadLetsTheDeletedRecordGo)
{
    ComputerManager manager(prefs.get());
    NvComputer* computer = listedHost(manager);
    ASSERT_NE(computer, nullptr);

    auto boxArt = std::make_unique<BoxArtManager>();
    NvApp app;
    app.id = 7;
    EXPECT_EQ(boxArt->loadBoxArt(computer, app), QUrl(BoxArtManager::kPlaceholderUrl));
    ASSERT_TRUE(waitFor([&] { return gate.passed() == 1; }, 60000));
    manager.deleteHost(computer);
    finishDeletion();
    EXPECT_FALSE(freed(computer));

    // Had the manager waited for the download, the gate would have held it
    // until the request timed out and the retry had been sent.
    boxArt.reset();
    EXPECT_EQ(gate.passed(), 1);
    QCoreApplication::sendPostedEvents();
    if (kCanSeeFrees) {
        EXPECT_TRUE(freed(computer));
    }

    gate.open();
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(gate.passed(), 1) << "a download whose manager is gone is not tried again";
}

TEST_F(HostHoldTest, HoldsOnRecordsNoManagerOwnsOrThatOutliveTheirManager)
{
    NvComputer byHand;
    EXPECT_FALSE(HostHold(&byHand).holds());
    EXPECT_FALSE(HostHold(nullptr).holds());

    NvComputer stored;
    stored.uuid = "A";
    stored.hostName = "alpha";
    storeHostList({&stored});
    auto manager = std::make_unique<ComputerManager>(prefs.get());
    HostHold hold(manager->getComputers().value(0));
    EXPECT_TRUE(hold.holds());
    HostHold moved(std::move(hold));
    EXPECT_FALSE(hold.holds());
    EXPECT_TRUE(moved.holds());

    // The manager frees its records when it goes; the hold's release then
    // leaves the gone manager alone, and so does one at its address.
    manager.reset();
    auto next = std::make_unique<ComputerManager>(prefs.get());
    moved.reset();
    EXPECT_FALSE(moved.holds());
    EXPECT_EQ(next->getComputers().size(), 1);
}

} // namespace
