// The run's one download, made by its first mapping manager. A process of its
// own: the download happens once per run.
#include "MappingTestSupport.h"

namespace {

using namespace mappingtest;

// Runs the first manager against an empty cache, waits for its download to land in the cache file,
// then checks that a second manager reuses the same fetcher without a request.
TEST(MappingRun, FirstManagerDownloadsAndNoLaterOneDoes)
{
    Path::initialize(false);
    Path::deleteCacheFile(MappingManager::kDatabaseFile);
    MappingServer server;
    ASSERT_TRUE(server.start());
    const QByteArray database =
        "03000000d00d00000000000000000000,Run Pad,a:b0,b:b1,leftx:a0,lefty:a1,platform:Linux,\n";
    server.setReply(200, database, QDateTime::currentSecsSinceEpoch() - 60);

    // A fetcher already present would have started before the server's address was stored, so the
    // counts below would mean nothing.
    ASSERT_EQ(MappingManager::s_MappingFetcher, nullptr);
    {
        MappingManager first;
        first.applyMappings();
    }
    MappingFetcher* fetcher = MappingManager::s_MappingFetcher;
    ASSERT_NE(fetcher, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return fetcherIdle(fetcher); }));
    EXPECT_EQ(readCache(), database);
    ASSERT_EQ(server.requests().size(), 1);

    MappingManager second;
    second.applyMappings();
    EXPECT_EQ(MappingManager::s_MappingFetcher, fetcher);
    // Idle straight after the second apply means no request is pending, so the count below is
    // final.
    EXPECT_TRUE(fetcherIdle(fetcher));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(readCache(), database) << "a good cache survives the run's second apply";
}

} // namespace
