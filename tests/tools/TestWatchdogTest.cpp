// The watchdog that every test runs under: a command that ends keeps its exit
// status (or its signal), and one that hangs is ended before CTest's limit
// with the stacks of its threads and of the project's programs it started.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace {

struct WatchedRun {
    int status = -1;
    std::string output;
};

WatchedRun watch(const std::string& timeout, const std::string& command)
{
    const std::string line = "QV_TEST_TIMEOUT=" + timeout + " QV_BINARY_DIR=/usr/bin " + QV_TEST_WATCHDOG + " " +
                             command + " 2>&1";
    WatchedRun run;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> chunk{};
    size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        run.output.append(chunk.data(), got);
    }
    run.status = pclose(pipe);
    return run;
}

struct PassCase {
    const char* name;
    const char* timeout;
    const char* command;
    int exitCode; // -1: ends by signal
    int signal;
};

class WatchdogPassesThrough : public ::testing::TestWithParam<PassCase>
{
};

TEST_P(WatchdogPassesThrough, TheCommandsOwnEnd)
{
    const PassCase& c = GetParam();
    const WatchedRun run = watch(c.timeout, c.command);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    // The shell popen runs reports a child's signal as 128 + its number.
    const int expected = c.exitCode >= 0 ? c.exitCode : 128 + c.signal;
    EXPECT_EQ(WEXITSTATUS(run.status), expected) << run.output;
    EXPECT_EQ(run.output.find("qvtestwatchdog:"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogPassesThrough,
    ::testing::Values(PassCase{"success", "30", "true", 0, 0}, PassCase{"failure", "30", "sh -c 'exit 3'", 3, 0},
                      PassCase{"crash", "30", "sh -c 'kill -SEGV $$'", -1, SIGSEGV},
                      PassCase{"unarmed", "0", "sh -c 'exit 5'", 5, 0}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST(Watchdog, AHangIsEndedWithTheStacksOfItsProcesses)
{
    // A limit of 8 s arms the watchdog after 3 s; the command would sleep 60.
    const WatchedRun run = watch("8", "sh -c 'sleep 60 & exec sleep 61'");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 124) << run.output;
    EXPECT_NE(run.output.find("still running after 3 s of its 8 s limit"), std::string::npos) << run.output;
    // Both sleeps are /usr/bin programs (QV_BINARY_DIR above), so both are shown.
    EXPECT_NE(run.output.find("threads of process"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("sleep 60"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("sleep 61"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Thread 1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nanosleep"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ended the test"), std::string::npos) << run.output;
}

} // namespace
