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

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

// The download waits inside the host while the host is deleted; its answer
// is no image, so the download tries once more with the record afterwards.
TEST_F(HostHoldTest, ABoxArtDownloadKeepsItsHostRecordThroughADeletion)
{
    ControlHost host;
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    std::atomic<int> requests{0};
    host.setCommandHandler("appasset", [&](const HttpRequest&) {
        std::unique_lock<std::mutex> lock(gateMutex);
        requests++;
        gateCv.wait(lock, [&] { return gateOpen; });
        HttpReply reply;
        reply.contentType = "image/png";
        reply.body = "not an image";
        return reply;
    });
    auto openGate = [&] {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateCv.notify_all();
    };
    // However the test ends, the handler is let go before the host stops.
    struct GateOpener {
        std::function<void()> open;
        ~GateOpener() { open(); }
    } opener{openGate};
    pairWith(host);
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, true));
        storeHostList({record.get()});
    }

    ComputerManager manager(prefs.get());
    NvComputer* computer = manager.getComputers().value(0);
    ASSERT_NE(computer, nullptr);
    {
        QWriteLocker locker(&computer->lock);
        computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());
        computer->httpsPort = host.httpsPort();
    }

    {
        BoxArtManager boxArt;
        NvApp app;
        app.id = 7;
        EXPECT_EQ(boxArt.loadBoxArt(computer, app), QUrl(BoxArtManager::kPlaceholderUrl));
        ASSERT_TRUE(waitFor([&] { return requests == 1; }, 60000));

        manager.deleteHost(computer);
        finishDeletion();
        EXPECT_FALSE(freed(computer));

        openGate();
        // The manager's destruction waits for the download, which retries.
    }
    EXPECT_EQ(requests, 2);
    QCoreApplication::sendPostedEvents();
    if (kCanSeeFrees) {
        EXPECT_TRUE(freed(computer));
    }
    host.stop();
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
