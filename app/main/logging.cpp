#include "main/logging.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextStream>
#include <QThreadPool>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<int> g_AsyncLoggingEnabled{0};

namespace {

// Per run, in UTF-16 code units.
constexpr quint64 kLogSizeLimit = 10485760;
const QLatin1String kLimitText("Log size limit reached!");
// A clock at or past a day has no time-of-day stamp.
constexpr qint64 kMsPerDay = 24 * 60 * 60 * 1000;
constexpr size_t kFfmpegLineBytes = 1024;

// Created by initLogStatics before any other static initialiser runs, and
// destroyed at process exit after everything registered later.
QFile* s_StandardError;
QTextStream* s_LoggerStream;
QThreadPool* s_LoggerThreadPool;
QMutex* s_LoggerMutex;
QRegularExpression* s_RikeyPattern;
QRegularExpression* s_RikeyIdPattern;
QElapsedTimer* s_LoggerTime;
// Serialises the FFmpeg handler: FFmpeg's line formatter reads and updates
// the print-prefix state, and libavcodec's slice threads log at once.
QMutex* s_FfmpegMutex;

std::atomic<quint64> s_LogSize{0};
std::atomic<bool> s_SuppressVerboseOutput{false};
// Guarded by s_FfmpegMutex. Whether the next FFmpeg message starts a line.
int s_FfmpegPrintPrefix = 1;
// Guarded by s_LoggerMutex. Once the limit text is in the stream nothing may
// follow it, not even a line counted just before the limit that lost the
// race to the writer.
bool s_LimitTextWritten = false;

SDL_LogOutputFunction s_PreviousSdlOutput = nullptr;
void* s_PreviousSdlUserdata = nullptr;
bool s_HandlersInstalled = false;

void destroyLogStatics()
{
    // The pool first: its last lines still need the stream.
    delete s_LoggerThreadPool;
    delete s_LoggerStream;
    delete s_StandardError;
    delete s_LoggerMutex;
    delete s_FfmpegMutex;
    delete s_RikeyPattern;
    delete s_RikeyIdPattern;
    delete s_LoggerTime;
    s_LoggerThreadPool = nullptr;
    s_LoggerStream = nullptr;
    s_StandardError = nullptr;
    s_LoggerMutex = nullptr;
    s_FfmpegMutex = nullptr;
    s_RikeyPattern = nullptr;
    s_RikeyIdPattern = nullptr;
    s_LoggerTime = nullptr;
}

// The first static initialiser of the program (lowest user priority), so
// every later initialiser and every exit handler may log.
__attribute__((constructor(101))) void initLogStatics()
{
    s_StandardError = new QFile();
    s_StandardError->open(stderr, QIODevice::ReadWrite);
    s_LoggerStream = new QTextStream(s_StandardError);
    s_LoggerStream->setEncoding(QStringConverter::Utf8);
    s_LoggerThreadPool = new QThreadPool();
    s_LoggerMutex = new QMutex();
    s_FfmpegMutex = new QMutex();
    s_RikeyPattern = new QRegularExpression(QStringLiteral("&rikey=\\w+"));
    s_RikeyIdPattern = new QRegularExpression(QStringLiteral("&rikeyid=[\\d-]+"));
    s_LoggerTime = new QElapsedTimer();
    std::atexit(destroyLogStatics);
}

// hh:mm:ss on the log clock; empty at or past a day, and before the clock
// starts (an unstarted Qt timer has no defined reading).
QString clockStamp()
{
    if (!s_LoggerTime->isValid()) {
        return QString();
    }
    const qint64 ms = s_LoggerTime->elapsed();
    if (ms < 0 || ms >= kMsPerDay) {
        return QString();
    }
    const int seconds = static_cast<int>(ms / 1000);
    const int h = seconds / 3600;
    const int m = seconds / 60 % 60;
    const int s = seconds % 60;
    const char text[8] = {char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10),
                          char('0' + m % 10), ':', char('0' + s / 10), char('0' + s % 10)};
    return QString::fromLatin1(text, sizeof(text));
}

void writeLine(const QString& line, bool isLimitText)
{
    QMutexLocker locker(s_LoggerMutex);
    if (s_LimitTextWritten) {
        return;
    }
    *s_LoggerStream << line;
    s_LoggerStream->flush();
    s_LimitTextWritten = isLimitText;
}

void logLine(QString& line, bool synchronous)
{
    // Both patterns begin with "&rikey": lines without it skip the matching.
    if (line.contains(QLatin1String("&rikey"))) {
        line.replace(*s_RikeyPattern, QStringLiteral("&rikey=REDACTED"));
        line.replace(*s_RikeyIdPattern, QStringLiteral("&rikeyid=REDACTED"));
    }

    const quint64 length = static_cast<quint64>(line.size());
    const quint64 before = s_LogSize.fetch_add(length);
    if (before >= kLogSizeLimit) {
        return;
    }
    const bool isLimitText = before + length >= kLogSizeLimit;
    if (isLimitText) {
        line = kLimitText;
    }

    if (!synchronous && g_AsyncLoggingEnabled.load() != 0) {
        s_LoggerThreadPool->start(new LoggerTask(line, isLimitText), 0);
        return;
    }
    writeLine(line, isLimitText);
}

struct Label {
    const char* text;
    bool verbose; // dropped in quiet mode
};

Label sdlLabel(SDL_LogPriority priority)
{
    switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE:
        return {"Verbose", true};
    case SDL_LOG_PRIORITY_DEBUG:
        return {"Debug", true};
    case SDL_LOG_PRIORITY_INFO:
        return {"Info", true};
    case SDL_LOG_PRIORITY_WARN:
        return {"Warn", true};
    case SDL_LOG_PRIORITY_ERROR:
        return {"Error", false};
    case SDL_LOG_PRIORITY_CRITICAL:
        return {"Critical", false};
    default:
        return {"Unknown", false};
    }
}

Label qtLabel(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return {"Debug", true};
    case QtWarningMsg:
        return {"Warning", true};
    case QtCriticalMsg:
        return {"Critical", false};
    case QtFatalMsg:
        return {"Fatal", false};
    case QtInfoMsg:
        return {"Info", true};
    }
    return {"", false};
}

} // namespace

LoggerTask::LoggerTask(const QString& line, bool isLimitText)
    : m_Line(line), m_IsLimitText(isLimitText)
{
    setAutoDelete(true);
    m_Published.store(true, std::memory_order_release);
}

void LoggerTask::run()
{
    if (m_Published.load(std::memory_order_acquire)) {
        writeLine(m_Line, m_IsLimitText);
    }
}

void logToLoggerStream(QString& line)
{
    logLine(line, false);
}

void sdlLogToDiskHandler(void*, int category, SDL_LogPriority priority, const char* message)
{
    const Label label = sdlLabel(priority);
    if (label.verbose && s_SuppressVerboseOutput.load(std::memory_order_relaxed)) {
        return;
    }
    QString line = QStringLiteral("%1 - SDL %2 (%3): %4\n")
                       .arg(clockStamp(), QLatin1String(label.text), QString::number(category),
                            message != nullptr ? QString::fromUtf8(message) : QString());
    logToLoggerStream(line);
}

void qtLogToDiskHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const Label label = qtLabel(type);
    if (label.verbose && s_SuppressVerboseOutput.load(std::memory_order_relaxed)) {
        return;
    }
    QString line = QStringLiteral("%1 - Qt %2: %3\n").arg(clockStamp(), QLatin1String(label.text), message);
    if (type == QtFatalMsg) {
        // Qt aborts as soon as this returns: a queued line would never be
        // written. Finish what is queued, then write this one here.
        if (g_AsyncLoggingEnabled.load() != 0) {
            s_LoggerThreadPool->waitForDone();
        }
        logLine(line, true);
        return;
    }
    logToLoggerStream(line);
}

void ffmpegLogToDiskHandler(void* avClass, int level, const char* format, va_list args)
{
    // The upper bits carry colour hints, not severity.
    level &= 0xff;
    if (level > av_log_get_level()) {
        return;
    }
    if (level > AV_LOG_WARNING && s_SuppressVerboseOutput.load(std::memory_order_relaxed)) {
        return;
    }

    // Held until the line is written or queued, so the pieces of split
    // messages reach the stream in the order the prefix state saw them.
    QMutexLocker locker(s_FfmpegMutex);
    char buffer[kFfmpegLineBytes];
    buffer[0] = '\0';
    const bool startsLine = s_FfmpegPrintPrefix != 0;
    const int needed = av_log_format_line2(avClass, level, format, args, buffer, sizeof(buffer),
                                           &s_FfmpegPrintPrefix);
    if (needed >= static_cast<int>(sizeof(buffer)) && s_FfmpegPrintPrefix != 0) {
        // Cut short, it lost its line end, yet the next message starts a
        // new stamped line: end this one.
        buffer[sizeof(buffer) - 2] = '\n';
        buffer[sizeof(buffer) - 1] = '\0';
    }
    const QString text = QString::fromUtf8(buffer, static_cast<qsizetype>(strnlen(buffer, sizeof(buffer))));
    QString line = startsLine ? QStringLiteral("%1 - FFmpeg: %2").arg(clockStamp(), text) : text;
    logToLoggerStream(line);
}

namespace LogSink {

void setOutputDevice(QIODevice* device)
{
    QMutexLocker locker(s_LoggerMutex);
    s_LoggerStream->flush();
    s_LoggerStream->setDevice(device != nullptr ? device : s_StandardError);
}

void limitPoolToOneThread()
{
    s_LoggerThreadPool->setMaxThreadCount(1);
}

void startClock()
{
    s_LoggerTime->start();
}

void installHandlers()
{
    if (!s_HandlersInstalled) {
        SDL_LogGetOutputFunction(&s_PreviousSdlOutput, &s_PreviousSdlUserdata);
        s_HandlersInstalled = true;
    }
    SDL_LogSetOutputFunction(sdlLogToDiskHandler, nullptr);
    qInstallMessageHandler(qtLogToDiskHandler);
    av_log_set_callback(ffmpegLogToDiskHandler);
}

void restoreHandlers()
{
    if (s_HandlersInstalled) {
        SDL_LogSetOutputFunction(s_PreviousSdlOutput, s_PreviousSdlUserdata);
        s_HandlersInstalled = false;
    }
    qInstallMessageHandler(nullptr);
    av_log_set_callback(av_log_default_callback);
}

void setQuiet(bool quiet)
{
    s_SuppressVerboseOutput.store(quiet, std::memory_order_relaxed);
}

bool drainPool(int timeoutMs)
{
    return s_LoggerThreadPool->waitForDone(timeoutMs);
}

} // namespace LogSink
