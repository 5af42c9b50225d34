#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace DiscordIpc {
class FrameReader;

// One non-blocking Unix-socket connection to the chat client. Nothing here
// waits: a connect that cannot complete at once fails, writes that do not fit
// stay queued, reads take what is there.
class IpcConnection
{
public:
    enum class Io {
        Ok,         // progress made, or nothing to do
        WouldBlock, // receive only: nothing to read now
        Closed,     // the peer closed its end
        Failed,     // a socket error; see the error text
    };

    IpcConnection() = default;
    ~IpcConnection();
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    // "discord-ipc-0" to "discord-ipc-9" in the first of $XDG_RUNTIME_DIR,
    // $TMPDIR, $TMP and $TEMP that is set, else in /tmp.
    static std::vector<std::string> candidatePaths();

    // Connects to the first path that accepts and whose listening process
    // runs as our own user; sockets of other users are skipped with a warning.
    bool open(const std::vector<std::string>& paths);
    bool isOpen() const { return m_Fd >= 0; }
    void close();

    void queue(const QByteArray& bytes) { m_Output.append(bytes); }
    qsizetype pendingOutput() const { return m_Output.size(); }
    Io flush(QString& error);

    // Reads one chunk of at most kReadChunk bytes into the reader.
    Io receive(FrameReader& reader, QString& error);

    static constexpr qsizetype kReadChunk = 16 * 1024;

private:
    int m_Fd = -1;
    QByteArray m_Output;
};

} // namespace DiscordIpc
