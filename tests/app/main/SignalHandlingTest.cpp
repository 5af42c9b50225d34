// SIGINT and SIGTERM sent to a program of its own (signal_probe) with the
// signal handling installed: the application quits or the running session is
// interrupted, and a signal that shows the first did not help ends the
// process with status 1.
#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

constexpr int kBoundMs = 60000;

class Probe {
public:
    explicit Probe(const QStringList& args)
    {
        process_.start(QStringLiteral(SIGNAL_PROBE), args);
    }
    ~Probe()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kBoundMs);
        }
    }

    bool started() { return process_.waitForStarted(kBoundMs); }

    // The next line of the probe's output that starts with prefix; lines
    // before it are skipped. Empty when it never came.
    QString waitLine(const QString& prefix)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                output_ += line + "\n";
                if (line.startsWith(prefix)) {
                    return line;
                }
            }
            if (process_.state() == QProcess::NotRunning || timer.elapsed() > kBoundMs) {
                return QString();
            }
            process_.waitForReadyRead(100);
        }
    }

    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    void next() { process_.write("next\n"); }
    void letGo() { process_.closeWriteChannel(); }

    // The exit status, or -1000 when the probe did not end by itself.
    int exitCode()
    {
        if (!process_.waitForFinished(kBoundMs) || process_.exitStatus() != QProcess::NormalExit) {
            return -1000;
        }
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        errors_ += QString::fromUtf8(process_.readAllStandardError());
        return process_.exitCode();
    }

    const QString& output() const { return output_; }
    const QString& errors() const { return errors_; }

private:
    QProcess process_;
    QString output_;
    QString errors_;
};

struct SignalCase {
    const char* name;
    int signal;
};

// ThreadSanitizer defers a signal that lands on a thread blocked outside
// instrumented code until that thread calls into it again, which a session's
// threads may never do: the first signal is then held and the test waits in
// vain. The program has no such delay; these run under AddressSanitizer.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_SIGNALS_ARE_DEFERRED()                                                          \
    GTEST_SKIP() << "signals to a session's threads are deferred under ThreadSanitizer"
#else
#define SKIP_WHERE_SIGNALS_ARE_DEFERRED() (void)0
#endif

class IdleSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(IdleSignalTest, QuitsTheApplicationWhichShutsDownNormally)
{
    Probe probe({"idle"});
    ASSERT_TRUE(probe.started());
    ASSERT_FALSE(probe.waitLine("running").isEmpty());

    probe.signal(GetParam().signal);
    ASSERT_FALSE(probe.waitLine("about-to-quit").isEmpty());
    probe.letGo();
    EXPECT_EQ(probe.exitCode(), 0) << probe.errors().toStdString();
    EXPECT_TRUE(probe.output().contains("shut-down 0"));
    EXPECT_TRUE(probe.errors().contains(QString("Received signal: %1").arg(GetParam().signal)));
}

TEST_P(IdleSignalTest, ASecondSignalDuringTheShutDownExitsWithOne)
{
    Probe probe({"idle"});
    ASSERT_TRUE(probe.started());
    ASSERT_FALSE(probe.waitLine("running").isEmpty());

    probe.signal(SIGINT);
    ASSERT_FALSE(probe.waitLine("about-to-quit").isEmpty());
    probe.signal(GetParam().signal);
    EXPECT_EQ(probe.exitCode(), 1);
    EXPECT_TRUE(probe.errors().contains("Exiting immediately on second signal"));
    EXPECT_FALSE(probe.output().contains("shut-down"));
}

INSTANTIATE_TEST_SUITE_P(Signals, IdleSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST(SignalHandlingTest, ASignalBeforeTheEventLoopStillQuitsIt)
{
    Probe probe({"before-exec"});
    ASSERT_TRUE(probe.started());
    // The thread has acted on the signal before the event loop ran; the
    // quit it asked for is carried out once the loop runs.
    ASSERT_FALSE(probe.waitLine("handled").isEmpty());
    ASSERT_FALSE(probe.waitLine("about-to-quit").isEmpty());
    probe.letGo();
    EXPECT_EQ(probe.exitCode(), 0) << probe.errors().toStdString();
    EXPECT_TRUE(probe.output().contains("shut-down 0"));
}

// Once the entry point has handed the application object back (it is about
// to go), a signal no longer reaches it: a quit posted to an object being
// destroyed would be work on freed memory a moment later. The signal is
// still counted, so a second one still ends the process at once.
TEST(SignalHandlingTest, ASignalWhileTheApplicationGoesLeavesItAlone)
{
    Probe probe({"app-going"});
    ASSERT_TRUE(probe.started());
    ASSERT_FALSE(probe.waitLine("destroying").isEmpty());
    EXPECT_EQ(probe.waitLine("left alone"), "left alone") << probe.output().toStdString();
    EXPECT_FALSE(probe.waitLine("gone").isEmpty());
    EXPECT_EQ(probe.exitCode(), 0) << probe.errors().toStdString();
    EXPECT_TRUE(probe.errors().contains("Received signal: 2")) << probe.errors().toStdString();
}

TEST(SignalHandlingTest, ALaterSessionAtTheSameAddressIsInterruptedByItsOwnSignal)
{
    SKIP_WHERE_SIGNALS_ARE_DEFERRED();
    Probe probe({"sessions", "2"});
    ASSERT_TRUE(probe.started());

    const QString first = probe.waitLine("active 1 ");
    ASSERT_FALSE(first.isEmpty());
    probe.signal(SIGINT);
    ASSERT_EQ(probe.waitLine("interrupted 1"), "interrupted 1 exit=0");
    probe.next();
    ASSERT_FALSE(probe.waitLine("ended 1").isEmpty());

    const QString second = probe.waitLine("active 2 ");
    ASSERT_FALSE(second.isEmpty());
    ASSERT_EQ(first.section(' ', 2), second.section(' ', 2)) << "the sessions must share an address";
    probe.signal(SIGINT);
    ASSERT_EQ(probe.waitLine("interrupted 2"), "interrupted 2 exit=0") << probe.errors().toStdString();
    probe.next();
    ASSERT_FALSE(probe.waitLine("idle").isEmpty());
    probe.letGo();
    EXPECT_EQ(probe.exitCode(), 0) << probe.errors().toStdString();
}

TEST(SignalHandlingTest, ASecondSignalForTheSameSessionExitsWithOne)
{
    SKIP_WHERE_SIGNALS_ARE_DEFERRED();
    Probe probe({"sessions", "1"});
    ASSERT_TRUE(probe.started());
    ASSERT_FALSE(probe.waitLine("active 1").isEmpty());
    probe.signal(SIGINT);
    ASSERT_EQ(probe.waitLine("interrupted 1"), "interrupted 1 exit=0");
    probe.signal(SIGINT);
    EXPECT_EQ(probe.exitCode(), 1);
    EXPECT_TRUE(probe.errors().contains("Exiting immediately on second signal"));
}

// During a stream log lines wait for the logger thread; the exit on a second
// signal still leaves its line in the log, however slow the disk.
TEST(SignalHandlingTest, TheSecondSignalsLineReachesASlowLog)
{
    SKIP_WHERE_SIGNALS_ARE_DEFERRED();
    Probe probe({"sessions", "1", "slow-log"});
    ASSERT_TRUE(probe.started());
    ASSERT_FALSE(probe.waitLine("active 1").isEmpty());
    probe.signal(SIGINT);
    ASSERT_EQ(probe.waitLine("interrupted 1"), "interrupted 1 exit=0");
    probe.signal(SIGINT);
    EXPECT_EQ(probe.exitCode(), 1);
    EXPECT_TRUE(probe.errors().contains("Exiting immediately on second signal")) << probe.errors().toStdString();
}

struct AfterTermCase {
    const char* name;
    bool afterTeardown;
};

class AfterSigtermTest : public ::testing::TestWithParam<AfterTermCase> {};

TEST_P(AfterSigtermTest, AnyFurtherSignalExitsWithOne)
{
    SKIP_WHERE_SIGNALS_ARE_DEFERRED();
    Probe probe({"sessions", "1"});
    ASSERT_TRUE(probe.started());
    ASSERT_FALSE(probe.waitLine("active 1").isEmpty());
    probe.signal(SIGTERM);
    // SIGTERM interrupts the stream and has the program end after it.
    ASSERT_EQ(probe.waitLine("interrupted 1"), "interrupted 1 exit=1");
    if (GetParam().afterTeardown) {
        probe.next();
        ASSERT_FALSE(probe.waitLine("idle").isEmpty());
    }
    probe.signal(SIGINT);
    EXPECT_EQ(probe.exitCode(), 1);
    EXPECT_TRUE(probe.errors().contains("Exiting immediately on second signal"));
}

INSTANTIATE_TEST_SUITE_P(Moments, AfterSigtermTest,
                         ::testing::Values(AfterTermCase{"DuringTeardown", false},
                                           AfterTermCase{"AfterTeardown", true}),
                         [](const ::testing::TestParamInfo<AfterTermCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
