// The opt-in record of present times: its lines, read back from the file it
// wrote, and when it stays off.
#include "streaming/video/frametimes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Owns one empty file on disk for the length of a test. The name stays fixed, so a record can open
// the file by path and the test can read it back afterwards.
class TempFile {
public:
    TempFile()
    {
        // mkstemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/frametimes-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Only the name is needed from here on; the record opens the path for itself.
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }

    // Splits at newlines and drops them; an empty file gives an empty vector.
    std::vector<std::string> lines() const
    {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    std::string path;
};

class ScopedVariable {
public:
    // Null removes the variable and "" sets it to an empty value, two states that the environment
    // test checks separately.
    explicit ScopedVariable(const char* value)
    {
        if (value == nullptr) {
            unsetenv(FrameTimes::kVariable);
        }
        else {
            setenv(FrameTimes::kVariable, value, 1);
        }
    }
    // Leaves the variable unset whatever it held before, so no value leaks into the next scope.
    ~ScopedVariable() { unsetenv(FrameTimes::kVariable); }
};

struct LineCase {
    const char* name;
    int64_t pts;
    uint64_t ns;
    const char* line;
};

class FrameTimesLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FrameTimesLine, OnePresentIsOneLine)
{
    const LineCase& c = GetParam();
    TempFile file;
    {
        // The inner block destroys the record before the file is read, so the check does not
        // depend on when buffered lines reach the disk.
        auto record = FrameTimes::open(file.path);
        ASSERT_NE(record, nullptr);
        record->presented(c.pts, c.ns);
    }
    // Comparing whole vectors also fails on a missing or an extra line.
    EXPECT_EQ(file.lines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTimesLine,
    ::testing::Values(LineCase{"FirstFrame", 0, 1, "PRESENT rtp=0 ns=1"},
                      // RTP timestamps are 32-bit: the largest stays whole.
                      LineCase{"LargestRtp", 4294967295ll, 18446744073709551615ull,
                               "PRESENT rtp=4294967295 ns=18446744073709551615"},
                      // A frame whose decode unit was not found has no timestamp.
                      LineCase{"NoTimestamp", INT64_MIN, 42, "PRESENT rtp=none ns=42"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Far more lines than the buffer holds, in order, none lost or torn.
TEST(FrameTimes, EveryPresentIsWrittenInOrderByTheEnd)
{
    TempFile file;
    constexpr int kFrames = 20000;
    {
        auto record = FrameTimes::open(file.path);
        ASSERT_NE(record, nullptr);
        for (int i = 0; i < kFrames; i++) {
            // The last frame, i = 19999, gives rtp=14999250 and ns=167658326667; the time no
            // longer fits 32 bits, hence the widening before the multiplication.
            record->presented(int64_t(i) * 750, 1000000000ull + uint64_t(i) * 8333333ull);
        }
    }
    const std::vector<std::string> lines = file.lines();
    // Must stop the test on a mismatch, since the loop below indexes up to kFrames - 1.
    ASSERT_EQ(lines.size(), size_t(kFrames));
    for (int i : {0, 1, 4999, kFrames - 1}) {
        EXPECT_EQ(lines[i], "PRESENT rtp=" + std::to_string(int64_t(i) * 750) +
                                " ns=" + std::to_string(1000000000ull + uint64_t(i) * 8333333ull));
    }
}

// The time of a present is the steady clock's, which other processes here
// read as CLOCK_MONOTONIC.
TEST(FrameTimes, PresentTimeIsOnTheMonotonicClock)
{
    TempFile file;
    timespec before{}, after{};
    {
        auto record = FrameTimes::open(file.path);
        ASSERT_NE(record, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &before);
        // Without a time argument the record reads the clock itself, so that reading must fall
        // between the two taken around the call.
        record->presented(90000);
        clock_gettime(CLOCK_MONOTONIC, &after);
    }
    const std::vector<std::string> lines = file.lines();
    ASSERT_EQ(lines.size(), 1u);
    unsigned long long ns = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "PRESENT rtp=90000 ns=%llu", &ns), 1) << lines[0];
    // Both bounds are inclusive because neighbouring readings may be equal. Seconds are scaled
    // first: 5 s and 20 ns make 5000000020.
    EXPECT_GE(ns, uint64_t(before.tv_sec) * 1000000000ull + uint64_t(before.tv_nsec));
    EXPECT_LE(ns, uint64_t(after.tv_sec) * 1000000000ull + uint64_t(after.tv_nsec));
}

TEST(FrameTimes, OffUnlessTheVariableNamesAWritableFile)
{
    {
        ScopedVariable unset(nullptr);
        EXPECT_EQ(FrameTimes::fromEnvironment(), nullptr);
    }
    {
        ScopedVariable empty("");
        EXPECT_EQ(FrameTimes::fromEnvironment(), nullptr);
    }
    {
        // The parent directory is missing, so creating the file fails even for root, which a
        // permission bit would not ensure.
        ScopedVariable unwritable("/nonexistent-directory/frame-times");
        EXPECT_EQ(FrameTimes::fromEnvironment(), nullptr);
    }
    TempFile file;
    {
        ScopedVariable set(file.path.c_str());
        auto record = FrameTimes::fromEnvironment();
        ASSERT_NE(record, nullptr);
        record->presented(1500, 7);
    }
    EXPECT_EQ(file.lines(), std::vector<std::string>{"PRESENT rtp=1500 ns=7"});
}

} // namespace
