// The box-art cache against the loopback control host: images of each
// format, replies that are no image, a host that holds its replies while
// the manager goes, and unique ids that try to lead out of the cache
// directory.
#include "backend/boxartmanager.h"
#include "backend/nvcomputer.h"
#include "settings/path.h"

#include "ControlHost.h"
#include "HostTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

using namespace hosttest;
using testhost::ControlHost;
using testhost::HttpReply;
using testhost::HttpRequest;

namespace {

std::string encodedImage(const char* format)
{
    QImage image(40, 53, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

class BoxArtManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Path::initialize(false);
        pairWith(host);
        ASSERT_TRUE(host.start());
        computer.reset(makeRecord(host, true));
        computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());
        computer->httpsPort = host.httpsPort();
        cacheDir = QDir(Path::getBoxArtCacheDir());
    }
    void TearDown() override
    {
        // A handler still held at the gate must get out before the host
        // stops, and while the gate exists.
        gate.open();
        host.stop();
    }

    int assetRequests() const
    {
        int n = 0;
        for (const auto& r : host.requests()) {
            n += r.path == "/appasset" ? 1 : 0;
        }
        return n;
    }

    ControlHost host;
    // Holds the host's handlers where a test sets one that passes it; lives
    // until the host has stopped.
    Gate gate;
    std::unique_ptr<NvComputer> computer;
    QDir cacheDir;
};

TEST_F(BoxArtManagerTest, DownloadsAreCachedAsPng)
{
    struct Case {
        const char* format;
        const char* contentType;
    };
    int appId = 7;
    for (Case c : {Case{"PNG", "image/png"}, Case{"JPEG", "image/jpeg"}}) {
        SCOPED_TRACE(c.format);
        host.setBoxArt(encodedImage(c.format), c.contentType);
        BoxArtManager manager;
        QList<QUrl> completed;
        QObject::connect(&manager, &BoxArtManager::boxArtLoadComplete, [&](NvComputer* from, NvApp app, QUrl url) {
            EXPECT_EQ(from, computer.get());
            EXPECT_EQ(app.id, appId);
            completed.append(url);
        });

        NvApp app;
        app.id = appId;
        EXPECT_EQ(manager.loadBoxArt(computer.get(), app), QUrl(BoxArtManager::kPlaceholderUrl));
        ASSERT_TRUE(waitFor([&] { return !completed.isEmpty(); }));

        const QString expected = cacheDir.filePath(QString("%1/%2.png").arg(kSunshineUuid).arg(appId));
        EXPECT_EQ(completed[0], QUrl::fromLocalFile(expected));
        QFile file(expected);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.read(8).startsWith("\x89PNG"));

        // Cached now: no further download.
        const int requests = assetRequests();
        EXPECT_EQ(manager.loadBoxArt(computer.get(), app), QUrl::fromLocalFile(expected));
        EXPECT_EQ(assetRequests(), requests);
        appId++;
    }
}

TEST_F(BoxArtManagerTest, GarbageIsRetriedOnceAndLeavesNothing)
{
    host.setBoxArt("this is not an image", "image/png");
    const QString path = cacheDir.filePath(QString("%1/3.png").arg(kSunshineUuid));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    // An empty cached file does not count.
    QFile(path).open(QIODevice::WriteOnly);

    int completed = 0;
    BoxArtManager manager;
    QObject::connect(&manager, &BoxArtManager::boxArtLoadComplete, [&] { completed++; });
    NvApp app;
    app.id = 3;
    EXPECT_EQ(manager.loadBoxArt(computer.get(), app), QUrl(BoxArtManager::kPlaceholderUrl));
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(assetRequests(), 2);
    EXPECT_LE(QFileInfo(path).size(), 0);

    // Not asked again by this manager, however often the image is read.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(manager.loadBoxArt(computer.get(), app), QUrl(BoxArtManager::kPlaceholderUrl));
    }
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    EXPECT_EQ(assetRequests(), 2);
}

// A host that holds every request: the manager's end drops the downloads
// still queued and leaves the running ones to end on their own, without a
// retry and without reporting to anyone.
TEST_F(BoxArtManagerTest, AManagerThatGoesNeverWaitsForItsDownloads)
{
    std::mutex askedMutex;
    std::set<int> askedFor;
    host.setCommandHandler("appasset", [&](const HttpRequest& request) {
        {
            std::lock_guard<std::mutex> lock(askedMutex);
            askedFor.insert(std::stoi(request.params.at("appid")));
        }
        gate.pass();
        HttpReply reply;
        reply.contentType = "image/png";
        reply.body = encodedImage("PNG");
        return reply;
    });
    auto asked = [&] {
        std::lock_guard<std::mutex> lock(askedMutex);
        return askedFor;
    };

    const int apps = BoxArtManager::kMaxDownloadThreads + 2;
    int completed = 0;
    auto manager = std::make_unique<BoxArtManager>();
    QObject::connect(manager.get(), &BoxArtManager::boxArtLoadComplete, [&] { completed++; });
    for (int id = 1; id <= apps; id++) {
        NvApp app;
        app.id = id;
        EXPECT_EQ(manager->loadBoxArt(computer.get(), app), QUrl(BoxArtManager::kPlaceholderUrl));
    }
    ASSERT_TRUE(waitFor([&] { return asked().size() == size_t(BoxArtManager::kMaxDownloadThreads); }, 60000));

    manager.reset();
    EXPECT_EQ(assetRequests(), BoxArtManager::kMaxDownloadThreads) << "the manager waited for a download";

    gate.open();
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(assetRequests(), BoxArtManager::kMaxDownloadThreads) << "queued downloads ran or were retried";
    EXPECT_EQ(completed, 0);
    // What was fetched is whole and cached; nothing half-written lies about.
    const QDir hostDir(cacheDir.filePath(kSunshineUuid));
    for (const QString& name : hostDir.entryList(QDir::Files)) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(name.endsWith(".png"));
        EXPECT_FALSE(QImage(hostDir.filePath(name)).isNull());
    }
}

// Shut-down with a host that holds every request: the running downloads
// are cut short at once (not after the request's time limit), the queued
// ones never ask, nothing is retried or written, and no download starts
// afterwards.
TEST_F(BoxArtManagerTest, ShutDownCutsRunningDownloadsShortAndStartsNoMore)
{
    host.setCommandHandler("appasset", [&](const HttpRequest&) {
        gate.pass();
        HttpReply reply;
        reply.contentType = "image/png";
        reply.body = encodedImage("PNG");
        return reply;
    });

    BoxArtManager manager;
    int completed = 0;
    QObject::connect(&manager, &BoxArtManager::boxArtLoadComplete, [&] { completed++; });
    const int apps = BoxArtManager::kMaxDownloadThreads + 2;
    for (int id = 1; id <= apps; id++) {
        NvApp app;
        app.id = id;
        manager.loadBoxArt(computer.get(), app);
    }
    ASSERT_TRUE(waitFor([&] { return gate.passed() == BoxArtManager::kMaxDownloadThreads; }, 60000));

    // The gate stays shut: the requests would end only by their own 5 s
    // limit, after this wait gave up, unless they are cut short.
    EXPECT_TRUE(BoxArtManager::abandonDownloads(3000));
    NvApp late;
    late.id = apps + 1;
    EXPECT_EQ(manager.loadBoxArt(computer.get(), late), QUrl(BoxArtManager::kPlaceholderUrl));
    EXPECT_TRUE(BoxArtManager::waitForDownloads(60000));
    QCoreApplication::sendPostedEvents();

    EXPECT_EQ(gate.passed(), BoxArtManager::kMaxDownloadThreads) << "a download was retried or started";
    EXPECT_EQ(assetRequests(), BoxArtManager::kMaxDownloadThreads);
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(QDir(cacheDir.filePath(kSunshineUuid)).entryList(QDir::Files).isEmpty());
    gate.open();
}

TEST_F(BoxArtManagerTest, HostileUniqueIdsNeverLeaveTheCache)
{
    // A directory next to the cache that a rogue host would like removed.
    QDir parent(cacheDir);
    ASSERT_TRUE(parent.cdUp());
    const QString victim = parent.filePath("victim");
    ASSERT_TRUE(QDir().mkpath(victim));
    QFile marker(victim + "/keep.png");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("x");
    marker.close();
    // A link inside the cache, named like a valid id, pointing at it.
    ASSERT_TRUE(QDir().mkpath(cacheDir.path()));
    ASSERT_TRUE(QFile::link(victim, cacheDir.filePath("LINKED-HOST")));

    host.setBoxArt(encodedImage("PNG"), "image/png");
    BoxArtManager manager;
    for (const QString& uuid : {QString(".."), QString("../victim"), victim, QString("a/../../victim"),
                                QString(""), QString("LINKED-HOST")}) {
        SCOPED_TRACE(uuid.toStdString());
        computer->uuid = uuid;
        NvApp app;
        app.id = 1;
        if (uuid != "LINKED-HOST") {
            EXPECT_EQ(manager.loadBoxArt(computer.get(), app), QUrl(BoxArtManager::kPlaceholderUrl));
        }
        BoxArtManager::deleteBoxArt(computer.get());
        EXPECT_TRUE(QFile::exists(victim + "/keep.png"));
    }
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(QDir(victim).entryList(QDir::Files), QStringList{"keep.png"});

    // An ordinary id: its directory goes, the others stay.
    computer->uuid = kSunshineUuid;
    ASSERT_TRUE(QDir().mkpath(cacheDir.filePath(QString(kSunshineUuid) + "/sub")));
    BoxArtManager::deleteBoxArt(computer.get());
    EXPECT_FALSE(cacheDir.exists(kSunshineUuid));
    EXPECT_TRUE(QFile::exists(victim + "/keep.png"));
    // A host that never had box art: nothing happens.
    BoxArtManager::deleteBoxArt(computer.get());
}

} // namespace
