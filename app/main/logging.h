// The process's one log sink. SDL's log output, Qt's message handler and
// FFmpeg's log callback each format a message into one stamped line and hand
// it to logToLoggerStream, which hides stream keys, enforces the per-run size
// limit and writes the line, at once or (while a stream runs) on a one-thread
// pool so streaming threads never wait on the disk.
#pragma once

#include <QRunnable>
#include <QString>
#include <QtGlobal>

#include <SDL_log.h>

#include <atomic>
#include <cstdarg>

class QIODevice;
class QMessageLogContext;

// While not 0 every log line is queued on the logger pool instead of being
// written by the calling thread. Raised and lowered around a stream by
// StreamUtils::enterAsyncLoggingMode / exitAsyncLoggingMode.
extern std::atomic<int> g_AsyncLoggingEnabled;

// One deferred line, written by the logger pool's thread.
class LoggerTask : public QRunnable
{
public:
    // isLimitText: the line is the size limit's text, after which nothing
    // may be written.
    explicit LoggerTask(const QString& line, bool isLimitText = false);
    void run() override;

private:
    QString m_Line;
    bool m_IsLimitText;
    // The pool hands the task over inside Qt; this makes the hand-over of the
    // line visible to thread checkers as well.
    std::atomic<bool> m_Published{false};
};

// Redacts, counts, then writes or queues one finished line; the caller's
// string is changed in place (redaction, limit message).
void logToLoggerStream(QString& line);

void sdlLogToDiskHandler(void* userdata, int category, SDL_LogPriority priority, const char* message);
void qtLogToDiskHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
void ffmpegLogToDiskHandler(void* avClass, int level, const char* format, va_list args);

// Set-up and shut-down of the sink, in the order the program uses them.
namespace LogSink {

// Points the log stream at device (left open, owned by the caller), or back
// at standard error for nullptr. Lines already written stay where they went.
void setOutputDevice(QIODevice* device);

// Deferred lines keep their order only with one pool thread.
void limitPoolToOneThread();

// Starts the clock the line stamps are read from.
void startClock();

// Installs the three handlers, remembering SDL's current output function.
void installHandlers();

// Puts back SDL's previous output function, Qt's default message handler and
// FFmpeg's default log callback.
void restoreHandlers();

// Quiet logging (the list verb): only errors and worse are written.
void setQuiet(bool quiet);

// Waits for every line queued on the pool to be written, at most timeoutMs
// (-1: no limit). False if lines were still queued when it gave up.
bool drainPool(int timeoutMs = -1);

} // namespace LogSink
