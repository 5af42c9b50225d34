// The sink under several threads: the size limit reached by racing threads,
// deferred writes (order, draining, never waiting on the output), FFmpeg's
// split messages from many threads, and a fatal message in deferred mode.
#include "LogTestSupport.h"

#include <QRegularExpression>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using logtest::kLimit;
using logtest::kLimitText;
using logtest::kStamp;
using logtest::occurrences;
using logtest::readLog;
using logtest::SinkTest;
using logtest::splitLines;

namespace {

// The single "\\d" for the thread number in DeferredModeKeepsOrderAndDrains allows at most ten
// threads, and the loss allowed in LimitRaceTest grows with this number.
constexpr int kThreads = 8;

// Every line whole, stamped once, at its start.
void expectWellFormed(const QStringList& lines)
{
    // Accepts only the labels these tests produce, so lines of another SDL priority or category,
    // or of another Qt type, need the pattern widened first.
    const QRegularExpression line("^" + kStamp + " - (SDL Info \\(0\\)|Qt Info|FFmpeg): [^\n]*\n$");
    for (const QString& l : lines) {
        ASSERT_TRUE(line.match(l).hasMatch()) << l.left(200).toStdString();
        ASSERT_EQ(l.indexOf(QRegularExpression(kStamp + " - ")), 0) << l.left(200).toStdString();
        // Searching from offset 1 skips the line's own stamp and finds a second one, which would
        // mean that two lines ran together.
        ASSERT_EQ(l.indexOf(QRegularExpression(kStamp + " - "), 1), -1) << l.left(200).toStdString();
    }
}

TEST(LogSizeLimit, ALineReachingTheLimitByItselfIsReplaced)
{
    const QString path = logtest::sharedRunFile("one-line.log");
    QV_IN_FRESH_RUN(path, {
        QString line(kLimit, QLatin1Char('x'));
        logToLoggerStream(line);
        QString after("after\n");
        logToLoggerStream(after);
    });
    // The limit text ends the run without a line end of its own.
    EXPECT_EQ(readLog(path), kLimitText);
}

TEST(LogSizeLimit, CountsUtf16CodeUnits)
{
    // é is one unit in two bytes, 😀 two units in four bytes: counting bytes
    // or characters instead of units ends the log elsewhere.
    const QString first(kLimit / 2, QChar(0xE9));
    // Two units for each emoji make this kLimit / 2 - 2 units, so both texts together stop two
    // short of the limit and "ab" is the line that reaches it. Counting UTF-8 bytes, the first
    // text alone would be kLimit long; counting characters, the limit would not be reached at all.
    const QString second = QString::fromUtf8("😀").repeated(kLimit / 4 - 1);
    const QString path = logtest::sharedRunFile("utf16.log");
    QV_IN_FRESH_RUN(path, {
        QString a = first;
        QString b = second;
        QString c("ab");
        QString d("c");
        logToLoggerStream(a);
        logToLoggerStream(b);
        logToLoggerStream(c);
        logToLoggerStream(d);
    });
    const QString text = readLog(path);
    EXPECT_EQ(text.size(), first.size() + second.size() + kLimitText.size());
    // Compared inside EXPECT_TRUE, so a failure does not print both huge strings; the size check
    // before it gives the useful numbers.
    EXPECT_TRUE(text == first + second + kLimitText);
}

// Threads log whole lines until well past the limit, mostly through Qt: SDL
// serialises its own output calls, which would keep the threads from racing.
class LimitRaceTest : public ::testing::TestWithParam<bool> {};

TEST_P(LimitRaceTest, EightThreadsLeaveOneLimitTextLast)
{
    const bool deferred = GetParam();
    const QString path = logtest::sharedRunFile(deferred ? "race-deferred.log" : "race-direct.log");
    QV_IN_FRESH_RUN(path, {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "start");
        if (deferred) {
            // The switch is a counter: adding one turns deferred writes on. This run never lowers
            // it again, so the lines still queued when the threads have finished must reach the
            // file as the run ends.
            g_AsyncLoggingEnabled.fetch_add(1);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t] {
                // Each thread repeats a letter of its own, so a mixed-up line is easy to recognise
                // in a failure. Eight threads with 1400 lines of over 1000 characters give more
                // than 11.2 million, which has to stay above kLimit for the test to mean anything.
                const std::string body(1000, static_cast<char>('a' + t));
                for (int i = 0; i < 1400; i++) {
                    if (i % 8 == 0) {
                        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%d %d %s", t, i, body.c_str());
                    }
                    else {
                        qInfo("%d %d %s", t, i, body.c_str());
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    const QString text = readLog(path);
    EXPECT_EQ(occurrences(text, kLimitText), 1);
    // Asserted because the next step cuts the limit text off by its length alone.
    ASSERT_TRUE(text.endsWith(kLimitText)) << text.right(100).toStdString();
    const QString written = text.left(text.size() - kLimitText.size());
    // Strictly less, since the line that would reach the limit is replaced and not written.
    EXPECT_LT(written.size(), kLimit);
    // At most the lines other threads had counted when the limit was reached
    // are missing.
    EXPECT_GT(written.size(), kLimit - kThreads * 1100);
    expectWellFormed(splitLines(written));
}

INSTANTIATE_TEST_SUITE_P(Logging, LimitRaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Deferred" : "Direct";
                         });

TEST_F(SinkTest, DeferredModeKeepsOrderAndDrains)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "start");
    g_AsyncLoggingEnabled.fetch_add(1);
    // A multiple of three, so each thread sends 100 lines through each of the three handlers.
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                switch (i % 3) {
                case 0:
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "thread %d line %d", t, i);
                    break;
                case 1:
                    qInfo("thread %d line %d", t, i);
                    break;
                default:
                    av_log(nullptr, AV_LOG_ERROR, "thread %d line %d\n", t, i);
                    break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The order matters: lowering the counter first stops new lines from being queued, draining
    // then writes those already waiting, and only after that can "after" be sure to come last.
    g_AsyncLoggingEnabled.fetch_sub(1);
    LogSink::drainPool();
    qInfo("after");

    const QStringList got = lines();
    ASSERT_EQ(got.size(), 2 + kThreads * kLines);
    expectWellFormed(got);
    EXPECT_TRUE(got.first().endsWith(" - SDL Info (0): start\n"));
    EXPECT_TRUE(got.last().endsWith(" - Qt Info: after\n"));
    // Holds, for each thread, the number its next line must carry. Threads may interleave freely,
    // but a lost, repeated or reordered line within one thread breaks the count.
    std::vector<int> next(kThreads, 0);
    const QRegularExpression numbered("thread (\\d) line (\\d+)\n$");
    for (const QString& line : got.mid(1, got.size() - 2)) {
        auto m = numbered.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const int t = m.captured(1).toInt();
        ASSERT_EQ(m.captured(2).toInt(), next[t]) << line.toStdString();
        next[t]++;
    }
}

TEST_F(SinkTest, DeferredModeNeverMakesTheCallerWaitOnTheOutput)
{
    // The output is a pipe nobody reads yet: its writer blocks once the pipe
    // is full. A logging thread must still get through all its lines.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    QFile pipeOut;
    // Unbuffered, so writes go straight to the pipe and can block there. The descriptor stays the
    // test's own, to be closed by hand further down.
    ASSERT_TRUE(pipeOut.open(fds[1], QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle));
    LogSink::setOutputDevice(&pipeOut);
    g_AsyncLoggingEnabled.fetch_add(1);

    const std::string pad(80, '.');
    // A line is longer than 100 bytes, the padding alone being 80, so the total is over eight
    // times what the pipe holds. A capacity of 65536 gives 5242 lines.
    const int lineCount = 8 * capacity / 100;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread logger([&] {
        for (int i = 0; i < lineCount; i++) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "line %d %s", i, pad.c_str());
        }
        done.set_value();
    });
    // Only an expectation: leaving the test here would destroy a thread that is still joinable,
    // which terminates the program. Going on starts the reader, which empties the pipe and lets a
    // blocked logger finish.
    EXPECT_TRUE(finished.wait_for(std::chrono::seconds(120)) == std::future_status::ready)
        << "the logging thread waited for the blocked output";

    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    logger.join();
    g_AsyncLoggingEnabled.fetch_sub(1);
    // Needs the reader to be running, because the queued writes can finish only while someone
    // empties the pipe. It also has to come before the device is taken away and closed.
    LogSink::drainPool();
    LogSink::setOutputDevice(nullptr);
    pipeOut.close();
    // The reader's loop ends when read returns 0, which happens only once the write end is closed.
    // Joining the reader before this would wait forever.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    const QStringList got = splitLines(QString::fromStdString(received));
    ASSERT_EQ(got.size(), lineCount);
    expectWellFormed(got);
    for (int i = 0; i < lineCount; i++) {
        ASSERT_TRUE(got[i].endsWith(QString(" - SDL Info (0): line %1 %2\n").arg(i).arg(QString::fromStdString(pad))))
            << got[i].toStdString();
    }
}

// Eight threads each log messages in three pieces. The pieces of different
// threads may share a line, but every line is stamped exactly once, at its
// start, and no piece is lost or repeated.
class FfmpegSplitTest : public SinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FfmpegSplitTest, EightThreadsEachLineStampedOnce)
{
    if (GetParam()) {
        g_AsyncLoggingEnabled.fetch_add(1);
    }
    constexpr int kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; i++) {
                av_log(nullptr, AV_LOG_ERROR, "<%d.%d.a>", t, i);
                av_log(nullptr, AV_LOG_ERROR, "<%d.%d.b>", t, i);
                // Only the third piece ends a line. However the threads interleave, there are as
                // many lines as messages: 8 * 200 = 1600.
                av_log(nullptr, AV_LOG_ERROR, "<%d.%d.c>\n", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const QString text = contents();
    const QStringList got = splitLines(text);
    ASSERT_EQ(got.size(), kThreads * kMessages);
    EXPECT_EQ(occurrences(text, " - FFmpeg: "), kThreads * kMessages);
    expectWellFormed(got);
    for (int t = 0; t < kThreads; t++) {
        qsizetype last = -1;
        for (int i = 0; i < kMessages; i++) {
            for (const char* piece : {"a", "b", "c"}) {
                const QString fragment = QString("<%1.%2.%3>").arg(t).arg(i).arg(piece);
                ASSERT_EQ(occurrences(text, fragment), 1) << fragment.toStdString();
                const qsizetype at = text.indexOf(fragment);
                // Strictly rising positions show that one thread's pieces keep their order, within
                // a message and from one message to the next.
                ASSERT_GT(at, last) << fragment.toStdString();
                last = at;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Logging, FfmpegSplitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Deferred" : "Direct";
                         });

TEST(LogSinkFatal, QtFatalInDeferredModeLeavesItsLine)
{
    const QString path = logtest::sharedRunFile("fatal.log");
    constexpr int kQueued = 500;
    // In this style GoogleTest runs the test binary again for the child, which executes this test
    // from its start. The path worked out above must therefore name the same file in both
    // processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logtest::InstalledSink sink(path);
            g_AsyncLoggingEnabled.fetch_add(1);
            for (int i = 0; i < kQueued; i++) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "queued %d", i);
            }
            qFatal("stream ended badly: %d", 42);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const QStringList got = splitLines(readLog(path));
    // The abort follows straight after qFatal's message, so the 500 queued lines must have been
    // written before it, with the fatal line last: 501 in all.
    ASSERT_EQ(got.size(), kQueued + 1);
    for (int i = 0; i < kQueued; i++) {
        ASSERT_TRUE(got[i].endsWith(QString(" - SDL Info (0): queued %1\n").arg(i))) << got[i].toStdString();
    }
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - Qt Fatal: stream ended badly: 42\n$").match(got.last()).hasMatch())
        << got.last().toStdString();
}

} // namespace
