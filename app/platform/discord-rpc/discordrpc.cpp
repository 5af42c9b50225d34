// The five rich-presence calls over one process-wide connection to the chat
// client. All socket work is done inside the calls, without blocking; what
// the handlers must hear is queued and delivered by Discord_RunCallbacks.
#include "platform/discord-rpc/discord_rpc.h"

#include "platform/discord-rpc/discordipc.h"
#include "platform/discord-rpc/ipcconnection.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include <unistd.h>

using namespace DiscordIpc;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetryDelay(500);
constexpr std::chrono::milliseconds kMaxRetryDelay(60 * 1000);
// Bounds one call's reading, so a peer that writes without pause cannot keep
// the stream's loop in here.
constexpr int kMaxChunksPerCall = 16;
// Room for a few replies to the largest ping; a peer that lets more pile up
// has stopped reading.
constexpr qsizetype kMaxPendingOutput = 2 * (kHeaderSize + kMaxPayload);

struct Event {
    enum class Kind {
        Ready,
        Disconnected,
        Errored,
    };
    Kind kind;
    int code = 0;
    QByteArray first;  // user id, or the message
    QByteArray second; // user name
};

class Client
{
public:
    void initialize(const char* applicationId, const DiscordEventHandlers* handlers);
    void shutdown();
    void runCallbacks();
    void setPresence(std::optional<Activity> activity);

private:
    enum class State {
        Disconnected,
        Handshaking,
        Ready,
    };

    void tryConnect();
    void scheduleRetry();
    void drop(int code, const QByteArray& message);
    void readAvailable();
    void handleFrame(const Frame& frame);
    void sendPresenceIfDue();
    void flushOutput();
    void writeOutput();
    void deliverEvents();

    bool m_Initialized = false;
    QByteArray m_ApplicationId;
    DiscordEventHandlers m_Handlers = {};
    IpcConnection m_Connection;
    FrameReader m_Reader;
    State m_State = State::Disconnected;
    Clock::time_point m_NextAttempt;
    std::chrono::milliseconds m_RetryDelay = kFirstRetryDelay;
    // What the chat client should show; sent once READY, and again after
    // every reconnect while set (the chat client forgets it on disconnect).
    std::optional<Activity> m_Presence;
    bool m_PresenceDue = false;
    uint64_t m_Nonce = 0;
    std::deque<Event> m_Events;
};

Client s_Client;

void Client::initialize(const char* applicationId, const DiscordEventHandlers* handlers)
{
    if (m_Initialized) {
        shutdown();
    }
    m_Initialized = true;
    m_ApplicationId = QByteArray(applicationId != nullptr ? applicationId : "");
    m_Handlers = handlers != nullptr ? *handlers : DiscordEventHandlers{};
    m_RetryDelay = kFirstRetryDelay;
    tryConnect();
}

void Client::shutdown()
{
    if (!m_Initialized) {
        return;
    }
    // A clear still waiting goes out if the socket takes it now; when it does
    // not, closing the connection makes the chat client drop the presence.
    if (m_Connection.isOpen()) {
        writeOutput();
    }
    m_Connection.close();
    m_Reader.clear();
    m_State = State::Disconnected;
    m_Presence.reset();
    m_PresenceDue = false;
    m_Events.clear();
    m_Handlers = DiscordEventHandlers{};
    m_Initialized = false;
}

void Client::runCallbacks()
{
    if (!m_Initialized) {
        return;
    }
    if (!m_Connection.isOpen() && Clock::now() >= m_NextAttempt) {
        tryConnect();
    }
    if (m_Connection.isOpen()) {
        readAvailable();
    }
    if (m_Connection.isOpen()) {
        writeOutput();
    }
    deliverEvents();
}

void Client::setPresence(std::optional<Activity> activity)
{
    if (!m_Initialized) {
        return;
    }
    m_Presence = std::move(activity);
    m_PresenceDue = true;
    if (m_State == State::Ready) {
        writeOutput();
    }
}

void Client::tryConnect()
{
    if (!m_Connection.open(IpcConnection::candidatePaths())) {
        scheduleRetry();
        return;
    }
    m_Reader.clear();
    m_State = State::Handshaking;
    m_Connection.queue(encodeFrame(OpHandshake, handshakePayload(m_ApplicationId)));
    flushOutput();
}

void Client::scheduleRetry()
{
    m_NextAttempt = Clock::now() + m_RetryDelay;
    m_RetryDelay = std::min(m_RetryDelay * 2, kMaxRetryDelay);
}

void Client::drop(int code, const QByteArray& message)
{
    m_Connection.close();
    m_Reader.clear();
    m_State = State::Disconnected;
    m_Events.push_back({Event::Kind::Disconnected, code, message, {}});
    scheduleRetry();
}

void Client::readAvailable()
{
    for (int chunk = 0; chunk < kMaxChunksPerCall && m_Connection.isOpen(); ++chunk) {
        QString error;
        const IpcConnection::Io result = m_Connection.receive(m_Reader, error);
        if (result == IpcConnection::Io::WouldBlock) {
            return;
        }

        // Frames that arrived before the peer closed still count (a CLOSE
        // carries the reason).
        Frame frame;
        QString frameError;
        FrameReader::Status status;
        while (m_Connection.isOpen() && (status = m_Reader.next(frame, frameError)) != FrameReader::Status::NeedMore) {
            if (status == FrameReader::Status::Error) {
                drop(DISCORD_ERR_PROTOCOL, frameError.toUtf8());
                return;
            }
            handleFrame(frame);
        }
        if (!m_Connection.isOpen()) {
            return;
        }

        if (result == IpcConnection::Io::Closed) {
            drop(DISCORD_ERR_CONNECTION_LOST, "connection closed by the chat client");
            return;
        }
        if (result == IpcConnection::Io::Failed) {
            drop(DISCORD_ERR_CONNECTION_LOST, error.toUtf8());
            return;
        }
    }
}

void Client::handleFrame(const Frame& frame)
{
    Incoming incoming;
    QString error;
    if (!readMessage(frame, incoming, error)) {
        drop(DISCORD_ERR_PROTOCOL, error.toUtf8());
        return;
    }

    switch (incoming.kind) {
    case Incoming::Kind::Ready:
        if (m_State == State::Handshaking) {
            m_State = State::Ready;
            m_RetryDelay = kFirstRetryDelay;
            m_PresenceDue = m_Presence.has_value();
            m_Events.push_back({Event::Kind::Ready, 0, incoming.userId, incoming.username});
        }
        break;
    case Incoming::Kind::Error:
        m_Events.push_back({Event::Kind::Errored, incoming.code, incoming.message, {}});
        break;
    case Incoming::Kind::Close:
        drop(incoming.code, incoming.message);
        break;
    case Incoming::Kind::Ping:
        m_Connection.queue(encodeFrame(OpPong, frame.payload));
        if (m_Connection.pendingOutput() > kMaxPendingOutput) {
            drop(DISCORD_ERR_PEER_STALLED, "the chat client stopped reading");
        }
        break;
    case Incoming::Kind::Ignored:
        break;
    }
}

void Client::sendPresenceIfDue()
{
    // Only the newest presence matters: while earlier bytes are still queued
    // it waits, and later updates replace it instead of piling up.
    if (m_State != State::Ready || !m_PresenceDue || m_Connection.pendingOutput() > 0) {
        return;
    }
    const QByteArray nonce = QByteArray::number(qulonglong(++m_Nonce));
    m_Connection.queue(encodeFrame(
        OpFrame, setActivityPayload(getpid(), m_Presence.has_value() ? &*m_Presence : nullptr, nonce)));
    m_PresenceDue = false;
}

void Client::flushOutput()
{
    QString error;
    switch (m_Connection.flush(error)) {
    case IpcConnection::Io::Closed:
        drop(DISCORD_ERR_CONNECTION_LOST, "connection closed by the chat client");
        break;
    case IpcConnection::Io::Failed:
        drop(DISCORD_ERR_CONNECTION_LOST, error.toUtf8());
        break;
    case IpcConnection::Io::Ok:
    case IpcConnection::Io::WouldBlock:
        break;
    }
}

// Queued bytes first, so a presence that waited for them can follow.
void Client::writeOutput()
{
    flushOutput();
    sendPresenceIfDue();
    flushOutput();
}

void Client::deliverEvents()
{
    // One at a time: a handler may call back in, even shut everything down.
    while (m_Initialized && !m_Events.empty()) {
        const Event event = m_Events.front();
        m_Events.pop_front();
        switch (event.kind) {
        case Event::Kind::Ready:
            if (m_Handlers.ready != nullptr) {
                const DiscordUser user = {event.first.constData(), event.second.constData()};
                m_Handlers.ready(&user);
            }
            break;
        case Event::Kind::Disconnected:
            if (m_Handlers.disconnected != nullptr) {
                m_Handlers.disconnected(event.code, event.first.constData());
            }
            break;
        case Event::Kind::Errored:
            if (m_Handlers.errored != nullptr) {
                m_Handlers.errored(event.code, event.first.constData());
            }
            break;
        }
    }
}

} // namespace

void Discord_Initialize(const char* applicationId, DiscordEventHandlers* handlers, int autoRegister,
                        const char* optionalSteamId)
{
    // Registering a launcher and Steam ids serve joining games, which is not offered.
    (void)autoRegister;
    (void)optionalSteamId;
    s_Client.initialize(applicationId, handlers);
}

void Discord_Shutdown()
{
    s_Client.shutdown();
}

void Discord_RunCallbacks()
{
    s_Client.runCallbacks();
}

void Discord_UpdatePresence(const DiscordRichPresence* presence)
{
    if (presence == nullptr) {
        Discord_ClearPresence();
        return;
    }
    Activity activity;
    activity.state = cleanUtf8(presence->state, kMaxStateBytes);
    activity.startTimestamp = presence->startTimestamp;
    // Image keys are short names; the bound keeps every frame we write within
    // the frame limit.
    activity.largeImageKey = cleanUtf8(presence->largeImageKey, int(kMaxPayload / 4));
    s_Client.setPresence(std::move(activity));
}

void Discord_ClearPresence()
{
    s_Client.setPresence(std::nullopt);
}
