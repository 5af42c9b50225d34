#include "streaming/streamutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern std::atomic<int> g_AsyncLoggingEnabled;

namespace {

struct ScaleCase {
    const char* name;
    SDL_Rect src;
    SDL_Rect dst;
    SDL_Rect expected;
};

class ScaleSourceToDestination : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleSourceToDestination, FitsCentred)
{
    ScaleCase c = GetParam();
    const SDL_Rect src = c.src;
    StreamUtils::scaleSourceToDestinationSurface(&c.src, &c.dst);
    EXPECT_EQ(c.dst.x, c.expected.x);
    EXPECT_EQ(c.dst.y, c.expected.y);
    EXPECT_EQ(c.dst.w, c.expected.w);
    EXPECT_EQ(c.dst.h, c.expected.h);
    // The source is only read.
    EXPECT_EQ(c.src.x, src.x);
    EXPECT_EQ(c.src.y, src.y);
    EXPECT_EQ(c.src.w, src.w);
    EXPECT_EQ(c.src.h, src.h);
}

INSTANTIATE_TEST_SUITE_P(
    StreamUtils, ScaleSourceToDestination,
    ::testing::Values(
        // 720 rows needed at full width: bars above and below.
        ScaleCase{"Letterbox1080pInto1280x1024", {0, 0, 1920, 1080}, {0, 0, 1280, 1024}, {0, 152, 1280, 720}},
        // 1350 columns needed at full height: bars left and right.
        ScaleCase{"Pillarbox1280x1024Into1080p", {0, 0, 1280, 1024}, {0, 0, 1920, 1080}, {285, 0, 1350, 1080}},
        ScaleCase{"SameAspectFillsAll", {0, 0, 1280, 720}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        // The destination's own offset is kept and moved by the bar.
        ScaleCase{"OffsetDestination", {0, 0, 1920, 1080}, {10, 20, 1280, 1024}, {10, 172, 1280, 720}},
        // 3.75 rows round up to 4; the odd bar of 1 halves to 0.
        ScaleCase{"OddLetterboxRoundsUp", {0, 0, 4, 3}, {0, 0, 5, 5}, {0, 0, 5, 4}},
        ScaleCase{"OddPillarboxRoundsUp", {0, 0, 3, 4}, {0, 0, 5, 5}, {0, 0, 4, 5}},
        // 1366x768 into 1919x1079: 1078.9 rows needed, rounded up to 1079.
        ScaleCase{"OddDestinationNearlySameAspect", {0, 0, 1366, 768}, {0, 0, 1919, 1079}, {0, 0, 1919, 1079}},
        ScaleCase{"OddBarTruncates", {0, 0, 1001, 999}, {0, 0, 1920, 1080}, {418, 0, 1083, 1080}},
        // A one-pixel-wide source into a wide window: the unused side would
        // not fit an int.
        ScaleCase{"ExtremeRatio", {0, 0, 1, 2000000000}, {0, 0, 2000000000, 100}, {999999999, 0, 1, 100}},
        // Without area there is no aspect ratio: the destination stays.
        ScaleCase{"ZeroSourceWidth", {0, 0, 0, 1080}, {5, 6, 1280, 1024}, {5, 6, 1280, 1024}},
        ScaleCase{"ZeroSourceHeight", {0, 0, 1920, 0}, {5, 6, 1280, 1024}, {5, 6, 1280, 1024}},
        ScaleCase{"ZeroDestinationWidth", {0, 0, 1920, 1080}, {5, 6, 0, 1024}, {5, 6, 0, 1024}},
        ScaleCase{"ZeroDestinationHeight", {0, 0, 1920, 1080}, {5, 6, 1280, 0}, {5, 6, 1280, 0}},
        ScaleCase{"NegativeSource", {0, 0, -1920, 1080}, {5, 6, 1280, 1024}, {5, 6, 1280, 1024}},
        ScaleCase{"NegativeDestination", {0, 0, 1920, 1080}, {5, 6, 1280, -1024}, {5, 6, 1280, -1024}}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

TEST(StreamUtils, NormalizedDeviceCoordsCoverTheViewport)
{
    SDL_FRect whole = {0, 0, 1920, 1080};
    StreamUtils::screenSpaceToNormalizedDeviceCoords(&whole, 1920, 1080);
    EXPECT_FLOAT_EQ(whole.x, -1.0f);
    EXPECT_FLOAT_EQ(whole.y, -1.0f);
    EXPECT_FLOAT_EQ(whole.w, 2.0f);
    EXPECT_FLOAT_EQ(whole.h, 2.0f);

    // y counts upward: a rectangle at the viewport height minus its own
    // height touches the top edge (+1), one at 0 the bottom edge (-1).
    SDL_Rect top = {100, 1080 - 90, 300, 90};
    SDL_FRect topNdc;
    StreamUtils::screenSpaceToNormalizedDeviceCoords(&top, &topNdc, 1920, 1080);
    EXPECT_FLOAT_EQ(topNdc.y + topNdc.h, 1.0f);
    EXPECT_FLOAT_EQ(topNdc.x, 100.0f / 960.0f - 1.0f);
    EXPECT_FLOAT_EQ(topNdc.w, 300.0f / 960.0f);
    EXPECT_FLOAT_EQ(topNdc.h, 90.0f / 540.0f);

    // An odd viewport has a fractional half.
    SDL_FRect odd = {0.5f, 0, 1, 1};
    StreamUtils::screenSpaceToNormalizedDeviceCoords(&odd, 1, 1);
    EXPECT_FLOAT_EQ(odd.x, 0.0f);
    EXPECT_FLOAT_EQ(odd.y, -1.0f);
    EXPECT_FLOAT_EQ(odd.w, 2.0f);
    EXPECT_FLOAT_EQ(odd.h, 2.0f);
}

TEST(StreamUtils, NormalizedDeviceCoordsOfAnEmptyViewportLeaveTheRectangle)
{
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{0, 1080}, {1920, 0}, {-1920, 1080}}) {
        SDL_FRect rect = {10, 20, 30, 40};
        StreamUtils::screenSpaceToNormalizedDeviceCoords(&rect, width, height);
        EXPECT_EQ(rect.x, 10.0f);
        EXPECT_EQ(rect.y, 20.0f);
        EXPECT_EQ(rect.w, 30.0f);
        EXPECT_EQ(rect.h, 40.0f);

        SDL_Rect src = {1, 2, 3, 4};
        SDL_FRect dst = {5, 6, 7, 8};
        StreamUtils::screenSpaceToNormalizedDeviceCoords(&src, &dst, width, height);
        EXPECT_EQ(dst.x, 5.0f);
        EXPECT_EQ(dst.y, 6.0f);
        EXPECT_EQ(dst.w, 7.0f);
        EXPECT_EQ(dst.h, 8.0f);
    }
}

// The kernel's own reading of CPUID, as the flags line of /proc/cpuinfo.
bool cpuinfoHasAes()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string word;
            while (words >> word) {
                if (word == "aes") {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

TEST(StreamUtils, FastAesAgreesWithTheKernel)
{
    EXPECT_EQ(StreamUtils::hasFastAes(), cpuinfoHasAes());
}

TEST(StreamUtils, AsyncLoggingModeNestsAndPairs)
{
    const int before = g_AsyncLoggingEnabled.load();
    StreamUtils::enterAsyncLoggingMode();
    StreamUtils::enterAsyncLoggingMode();
    EXPECT_EQ(g_AsyncLoggingEnabled.load(), before + 2);
    StreamUtils::exitAsyncLoggingMode();
    EXPECT_EQ(g_AsyncLoggingEnabled.load(), before + 1);
    StreamUtils::exitAsyncLoggingMode();
    EXPECT_EQ(g_AsyncLoggingEnabled.load(), before);

    // Pairs entered and left on several threads at once lose no step.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 20000; i++) {
                StreamUtils::enterAsyncLoggingMode();
                StreamUtils::exitAsyncLoggingMode();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_AsyncLoggingEnabled.load(), before);
}

} // namespace
