// The log sink as the program installs it, writing into a real file, and
// fresh runs of the test program for what lasts a whole run (the size limit,
// a fatal message).
#pragma once

#include "main/logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <SDL_log.h>

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace logtest {

constexpr qsizetype kLimit = 10485760;
inline const QLatin1String kLimitText("Log size limit reached!");

// The stamp every first piece of a line starts with.
inline const QString kStamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d");

// Points the sink at a fresh file at path and installs it as the program's
// start-up does: one pool thread, clock started, the three handlers.
class InstalledSink {
public:
    explicit InstalledSink(const QString& path)
        : file_(path)
    {
        ok_ = file_.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate);
        LogSink::setOutputDevice(&file_);
        LogSink::limitPoolToOneThread();
        LogSink::startClock();
        LogSink::installHandlers();
        SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
        av_log_set_level(AV_LOG_INFO);
    }

    ~InstalledSink()
    {
        LogSink::restoreHandlers();
        g_AsyncLoggingEnabled.store(0);
        LogSink::drainPool();
        LogSink::setOutputDevice(nullptr);
        LogSink::setQuiet(false);
        SDL_LogResetPriorities();
        av_log_set_level(AV_LOG_INFO);
    }

    bool ok() const { return ok_; }

private:
    QFile file_;
    bool ok_ = false;
};

inline QString readLog(const QString& path)
{
    LogSink::drainPool();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

// Splits after every line end; a last piece without one stays.
inline QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0) {
            lines.append(text.mid(start));
            break;
        }
        lines.append(text.mid(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// How often needle occurs in text.
inline int occurrences(const QString& text, const QString& needle)
{
    int n = 0;
    for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.size())) {
        n++;
    }
    return n;
}

// A test with the sink installed into its own file.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("Quorvalen-test.log");
        sink_ = std::make_unique<InstalledSink>(path_);
        ASSERT_TRUE(sink_->ok());
    }
    void TearDown() override { sink_.reset(); }

    QString contents() const { return readLog(path_); }
    QStringList lines() const { return splitLines(contents()); }

    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<InstalledSink> sink_;
};

// A file shared by this test and the fresh runs it starts: the directory is
// made by the test and passed on in the environment, so the child run, which
// repeats the test from its start, finds the same one.
inline QString sharedRunFile(const QString& name)
{
    static const char* kVariable = "QV_LOG_TEST_RUN_DIR";
    if (getenv(kVariable) == nullptr) {
        static QTemporaryDir dir(QDir::tempPath() + "/qvlog-run-XXXXXX");
        setenv(kVariable, QFile::encodeName(dir.path()).constData(), 1);
    }
    return QDir(QFile::decodeName(getenv(kVariable))).filePath(name);
}

} // namespace logtest

// Runs statement in a fresh run of this test program that logs into path (the
// log size and its limit last a whole run) and must end with status 0.
#define QV_IN_FRESH_RUN(path, ...)                                                                           \
    do {                                                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                      \
        EXPECT_EXIT(                                                                                         \
            {                                                                                                \
                logtest::InstalledSink freshSink(path);                                                      \
                __VA_ARGS__;                                                                                 \
                LogSink::drainPool();                                                                        \
                std::_Exit(0);                                                                               \
            },                                                                                               \
            ::testing::ExitedWithCode(0), "");                                                               \
    } while (false)
