// SIGINT and SIGTERM sent to the real program on an X server of the test's
// own: with nothing streaming one ends it through its normal shut-down
// (status 0), a second one while that has not finished ends it at once
// (status 1), and one that comes while it is still starting is not lost
// and does not kill it.
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <memory>

using programtest::ProgramHome;
using programtest::ProgramRun;

namespace {

programtest::XServerEnvironment* const g_XServer = programtest::addXServerEnvironment();

struct SignalCase {
    const char* name;
    int signal;
};

class IdleProgramSignalTest : public ::testing::TestWithParam<SignalCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_XServer->running());
        ASSERT_TRUE(home_.valid());
    }
    ProgramHome home_;
};

TEST_P(IdleProgramSignalTest, OneSignalShutsTheProgramDownNormally)
{
    ProgramRun run;
    run.start(home_.environment());
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();

    run.signal(GetParam().signal);
    EXPECT_EQ(run.exitCode(), 0) << run.errors().toStdString() << run.log().toStdString();
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QString("Received signal: %1\n").arg(GetParam().signal))) << log.toStdString();
    EXPECT_FALSE(log.contains("Exiting immediately"));
}

// Two different signals, so the system cannot merge them into one: the
// second arrives before the first one's shut-down is through.
TEST_P(IdleProgramSignalTest, TwoQuickSignalsEndTheProgramAtOnceWithOne)
{
    ProgramRun run;
    run.start(home_.environment());
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();

    run.signal(GetParam().signal);
    run.signal(GetParam().signal == SIGINT ? SIGTERM : SIGINT);
    EXPECT_EQ(run.exitCode(), 1) << run.errors().toStdString();
    // A signal handled in the last steps of the shut-down, once the log
    // handlers are given back, is told on standard error instead.
    const QString told = run.log() + run.errors();
    EXPECT_TRUE(told.contains("Exiting immediately on second signal")) << told.toStdString();
}

// Sent as soon as the program has its log file, long before its handler is
// installed or its event loop runs: the signal waits for the handler and
// the quit for the loop, and the program still ends normally.
TEST_P(IdleProgramSignalTest, ASignalDuringStartUpEndsTheProgramNormally)
{
    ProgramRun run;
    run.start(home_.environment());
    ASSERT_FALSE(run.waitForLogPath().isEmpty()) << run.errors().toStdString();

    run.signal(GetParam().signal);
    EXPECT_EQ(run.exitCode(), 0) << run.errors().toStdString() << run.log().toStdString();
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QString("Received signal: %1\n").arg(GetParam().signal))) << log.toStdString();
    EXPECT_FALSE(log.contains("Exiting immediately"));
}

INSTANTIATE_TEST_SUITE_P(Signals, IdleProgramSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

} // namespace
