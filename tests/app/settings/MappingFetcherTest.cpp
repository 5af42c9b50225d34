#include "MappingTestSupport.h"

#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>

#include <sys/resource.h>

namespace {

using namespace mappingtest;

const QByteArray kDatabase = "# Test database\n"
                             "03000000f00d00000000000000000000,Fetched Pad,a:b0,b:b1,leftx:a0,lefty:a1,platform:Linux,\n";

class MappingFetcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Path::initialize(false); }

    void SetUp() override
    {
        settleRunFetcher();
        ASSERT_TRUE(server.start());
        Path::deleteCacheFile(MappingManager::kDatabaseFile);
    }

    // One fetcher from construction to its handled reply.
    void fetch()
    {
        MappingFetcher fetcher;
        auto* nam = fetcher.findChild<QNetworkAccessManager*>();
        ASSERT_NE(nam, nullptr);
        bool handled = false;
        // Connected after the fetcher's own slot, so it runs after it.
        QObject::connect(nam, &QNetworkAccessManager::finished, [&] { handled = true; });
        fetcher.start();
        ASSERT_TRUE(pumpUntil([&] { return handled; })) << "the download never ended";
        ASSERT_TRUE(pumpUntil([&] { return fetcherIdle(&fetcher); }));

        // Its one download is done: starting again sends nothing, as no
        // network access manager is left to send it.
        const int before = server.requests().size();
        fetcher.start();
        EXPECT_TRUE(fetcherIdle(&fetcher));
        EXPECT_EQ(server.requests().size(), before);
    }

    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    MappingServer server;
};

TEST_F(MappingFetcherTest, FirstDownloadWritesTheCache)
{
    server.setReply(200, kDatabase, now() - 3600);
    QtLogCapture log;
    fetch();
    EXPECT_EQ(readCache(), kDatabase);
    EXPECT_TRUE(log.contains("Downloaded updated gamepad mappings"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].path, "/SDL_GameControllerDB/gamecontrollerdb.txt");
    EXPECT_TRUE(requests[0].ifModifiedSince.isEmpty());
}

TEST_F(MappingFetcherTest, NotModifiedLeavesTheCacheAlone)
{
    const QDateTime cachedAt = QDateTime::currentDateTimeUtc().addSecs(-600);
    writeCache("cached copy\n", cachedAt);
    server.setReply(200, kDatabase, now() - 3600);
    QtLogCapture log;
    fetch();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    QDateTime sent = QLocale::c().toDateTime(requests[0].ifModifiedSince, "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    sent.setTimeSpec(Qt::UTC);
    EXPECT_EQ(sent.toSecsSinceEpoch(), cachedAt.toSecsSinceEpoch())
        << requests[0].ifModifiedSince.toStdString();
    EXPECT_TRUE(log.contains("Gamepad mappings are up to date"));
    EXPECT_EQ(readCache(), "cached copy\n");
    EXPECT_EQ(QFileInfo(cachePath()).lastModified().toSecsSinceEpoch(), cachedAt.toSecsSinceEpoch());
}

TEST_F(MappingFetcherTest, NewerDatabaseReplacesTheCache)
{
    writeCache("cached copy\n", QDateTime::currentDateTimeUtc().addSecs(-7200));
    server.setReply(200, kDatabase, now() - 60);
    fetch();
    EXPECT_EQ(readCache(), kDatabase);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(server.requests()[0].ifModifiedSince.isEmpty());
}

TEST_F(MappingFetcherTest, EmptyReplyWritesNothing)
{
    writeCache("cached copy\n", QDateTime::currentDateTimeUtc().addSecs(-7200));
    server.setReply(200, "", now() - 60);
    QtLogCapture log;
    fetch();
    EXPECT_EQ(readCache(), "cached copy\n");
    EXPECT_TRUE(log.contains("Downloaded updated gamepad mappings"));
}

TEST_F(MappingFetcherTest, EmptyOrFutureCachesAreDroppedBeforeTheRequest)
{
    struct Case {
        const char* name;
        QByteArray content;
        QDateTime modified;
    };
    const Case cases[] = {
        {"empty", "", QDateTime::currentDateTimeUtc().addSecs(-600)},
        {"from the future", "cached copy\n", QDateTime::currentDateTimeUtc().addDays(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        writeCache(c.content, c.modified);
        // The server fails this one, so what is left afterwards is what the
        // fetcher did before sending.
        server.setReply(404, "");
        fetch();
        EXPECT_FALSE(QFileInfo::exists(cachePath()));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_TRUE(requests[0].ifModifiedSince.isEmpty());
    }
}

TEST_F(MappingFetcherTest, RedirectToPlainHttpIsRefused)
{
    writeCache("cached copy\n", QDateTime::currentDateTimeUtc().addSecs(-7200));
    server.setReply(302, "", -1,
                    QString("http://127.0.0.1:%1/SDL_GameControllerDB/gamecontrollerdb.txt").arg(server.httpPort));
    QtLogCapture log;
    fetch();
    EXPECT_EQ(readCache(), "cached copy\n");
    EXPECT_TRUE(log.contains("Failed to download updated gamepad mappings:"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].tls);
}

TEST_F(MappingFetcherTest, PlainHttpServerSettingIsNotUsed)
{
    QSettings().setValue(MappingFetcher::kServerSettingKey, QString("http://127.0.0.1:%1").arg(server.httpPort));
    MappingFetcher fetcher;
    fetcher.start();
    // Refused before anything is sent: the one download of this fetcher is
    // still unused, so a later start (with a fixed setting) could make it.
    EXPECT_FALSE(fetcherIdle(&fetcher));
    QSettings().setValue(MappingFetcher::kServerSettingKey, QString("https://localhost:%1").arg(server.httpsPort));
    server.setReply(200, kDatabase, now() - 60);
    fetcher.start();
    ASSERT_TRUE(pumpUntil([&] { return fetcherIdle(&fetcher); }));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(readCache(), kDatabase);
}

// The process's peak resident size so far, in bytes.
long peakResidentBytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

// A download larger than any real database ends as a failure and leaves the
// cached copy; one of exactly the limit is still taken. The endless reply
// would grow without bound (and never end) if it were read to its end.
TEST_F(MappingFetcherTest, DownloadsPastTheSizeLimitLeaveTheCache)
{
    struct Case {
        const char* name;
        QJsonObject control;
        bool taken;
    };
    const qint64 limit = MappingFetcher::kMaxDatabaseBytes;
    const Case cases[] = {
        {"exactly the limit", {{"status", 200}, {"fill", limit}, {"last_modified", now() - 60}}, true},
        {"one byte past the limit", {{"status", 200}, {"fill", limit + 1}, {"last_modified", now() - 60}}, false},
        {"endless, without a length", {{"endless", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        writeCache("cached copy\n", QDateTime::currentDateTimeUtc().addSecs(-7200));
        server.setControl(c.control);
        const long peakBefore = peakResidentBytes();
        QtLogCapture log;
        fetch();
        ASSERT_FALSE(HasFatalFailure());
        if (c.taken) {
            EXPECT_EQ(QFileInfo(cachePath()).size(), limit);
            EXPECT_TRUE(log.contains("Downloaded updated gamepad mappings"));
        }
        else {
            EXPECT_EQ(readCache(), "cached copy\n");
            EXPECT_TRUE(log.contains("Failed to download updated gamepad mappings: larger than"));
            EXPECT_FALSE(log.contains("Downloaded updated gamepad mappings"));
        }
        // A few copies of the limit at most, with room for the sanitizer's
        // own bookkeeping.
        EXPECT_LT(peakResidentBytes() - peakBefore, 16 * limit);
        EXPECT_EQ(server.requests().size(), 1);
    }
}

TEST_F(MappingFetcherTest, HtmlBodyIsDeletedAtTheNextApply)
{
    const QByteArray html = "<!DOCTYPE html>\n<html><body>Please log in to this network</body></html>\n";
    server.setReply(200, html, now() - 60);
    fetch();
    EXPECT_EQ(readCache(), html);

    MappingManager manager;
    manager.applyMappings();
    EXPECT_FALSE(QFileInfo::exists(cachePath()));
}

} // namespace
