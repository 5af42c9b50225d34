// The box-art cache against the loopback control host: images of each
// format, replies that are no image, and unique ids that try to lead out
// of the cache directory.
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

using namespace hosttest;
using testhost::ControlHost;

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
    {
        BoxArtManager manager;
        QObject::connect(&manager, &BoxArtManager::boxArtLoadComplete, [&] { completed++; });
        NvApp app;
        app.id = 3;
        EXPECT_EQ(manager.loadBoxArt(computer.get(), app), QUrl(BoxArtManager::kPlaceholderUrl));
        // Destruction waits for the download.
    }
    finishPoolTasks();
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(assetRequests(), 2);
    EXPECT_LE(QFileInfo(path).size(), 0);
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
