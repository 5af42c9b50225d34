/*
 * Finds the chat client's Unix socket, connects to it and moves bytes both ways. open keeps the
 * first descriptor that passes the connection and owner checks; while m_Fd is negative, flush and
 * receive do nothing. Queued output leaves in flush, which keeps what the socket did not take for
 * a later call, and received bytes go to a FrameReader, so frame boundaries play no part here.
 * Closed and Failed leave the descriptor open: the caller has to call close.
 */
#include "platform/discord-rpc/ipcconnection.h"

#include "platform/discord-rpc/discordipc.h"

#include <QtDebug>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace DiscordIpc {

namespace {

constexpr int kSocketCount = 10;

QString errnoText(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(error)));
}

// A socket path that does not fit sun_path cannot be reached; cutting it
// would reach another file.
bool fillAddress(const std::string& path, sockaddr_un& address)
{
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the last byte must stay zero from the
    // memset to end the string.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Only a chat client of our own user may see what we play: anyone can bind a
// socket of that name in a shared directory such as /tmp.
bool peerIsOurUser(int fd, const std::string& path)
{
    ucred credentials = {};
    socklen_t size = sizeof(credentials);
    // The kernel records these credentials itself, so the peer cannot choose them; another size
    // would mean the struct was not filled as expected.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
        qWarning("Discord IPC socket %s: cannot read the peer's credentials: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (credentials.uid != geteuid()) {
        qWarning("Discord IPC socket %s belongs to uid %u, not to us: ignored", path.c_str(),
                 unsigned(credentials.uid));
        return false;
    }
    return true;
}

} // namespace

IpcConnection::~IpcConnection()
{
    close();
}

std::vector<std::string> IpcConnection::candidatePaths()
{
    std::string directory = "/tmp";
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') {
            directory = value;
            break;
        }
    }
    // "/run/user/1000/" becomes "/run/user/1000" before the name is added; a lone "/" is kept.
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }

    std::vector<std::string> paths;
    for (int i = 0; i < kSocketCount; ++i) {
        paths.push_back(directory + "/discord-ipc-" + std::to_string(i));
    }
    return paths;
}

bool IpcConnection::open(const std::vector<std::string>& paths)
{
    // Also discards queued output, so bytes meant for an earlier connection never reach a new one.
    close();
    for (const std::string& path : paths) {
        sockaddr_un address;
        if (!fillAddress(path, address)) {
            continue;
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            qWarning("Discord IPC: socket() failed: %s", strerror(errno));
            // Creating a socket does not depend on the path, so the search ends here instead of
            // failing again for the next one.
            return false;
        }
        // A Unix stream connect either completes at once or fails (EAGAIN
        // when the listener's backlog is full): it never stays pending.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            peerIsOurUser(fd, path)) {
            m_Fd = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void IpcConnection::close()
{
    if (m_Fd >= 0) {
        ::close(m_Fd);
        // Resetting to -1 makes a second close harmless, such as the destructor's after an
        // explicit one; the number may by then belong to another file.
        m_Fd = -1;
    }
    m_Output.clear();
}

IpcConnection::Io IpcConnection::flush(QString& error)
{
    if (m_Fd < 0) {
        return Io::Ok;
    }
    qsizetype written = 0;
    while (written < m_Output.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
        // process by default.
        const ssize_t sent = ::send(m_Fd, m_Output.constData() + written, size_t(m_Output.size() - written),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            written += sent;
            continue;
        }
        if (sent == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A full socket is no error: the sent part is removed below, the rest stays queued and
            // Ok is returned. pendingOutput tells whether anything is left.
            break;
        }
        // Saved first, because removing bytes from the queue may change errno.
        const int sendError = errno;
        m_Output.remove(0, written);
        if (sendError == EPIPE || sendError == ECONNRESET) {
            return Io::Closed;
        }
        error = errnoText("send", sendError);
        return Io::Failed;
    }
    m_Output.remove(0, written);
    return Io::Ok;
}

IpcConnection::Io IpcConnection::receive(FrameReader& reader, QString& error)
{
    if (m_Fd < 0) {
        return Io::WouldBlock;
    }
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t got = ::recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
            reader.append(buffer, got);
            // Returning after one chunk lets the caller take frames out of the reader before more
            // is read.
            return Io::Ok;
        }
        // On a stream socket, zero bytes mean the peer has ended its side, not that nothing is
        // waiting; that case is EAGAIN below.
        if (got == 0) {
            return Io::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Io::WouldBlock;
        }
        if (errno == ECONNRESET) {
            return Io::Closed;
        }
        error = errnoText("recv", errno);
        return Io::Failed;
    }
}

} // namespace DiscordIpc
