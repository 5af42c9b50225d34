#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The chat client's local IPC without any I/O: the frame layout (opcode and
// payload length, both 32-bit little-endian, then UTF-8 JSON), an incremental
// reader for frames arriving in pieces, and the few messages rich presence
// writes and reads.
namespace DiscordIpc {

enum Opcode : uint32_t {
    OpHandshake = 0,
    OpFrame = 1,
    OpClose = 2,
    OpPing = 3,
    OpPong = 4,
};

constexpr int kHeaderSize = 8;
// No message of ours or of the chat client's comes near this; a larger one
// means the stream is corrupt or hostile.
constexpr uint32_t kMaxPayload = 64 * 1024;
// The chat client refuses a longer state.
constexpr int kMaxStateBytes = 128;

struct Frame {
    Opcode opcode = OpFrame;
    QByteArray payload;
};

QByteArray encodeFrame(Opcode opcode, const QByteArray& payload);

class FrameReader
{
public:
    enum class Status {
        NeedMore,
        FrameReady,
        Error,
    };

    void append(const char* data, qsizetype size);

    // Takes the next whole frame off the buffer. A header with an unknown
    // opcode or a length over the limit is an error as soon as its eight bytes
    // are in, before any payload is kept; the error stays until clear().
    Status next(Frame& frame, QString& error);

    qsizetype buffered() const { return m_Buffer.size() - m_Offset; }
    void clear();

private:
    QByteArray m_Buffer;
    qsizetype m_Offset = 0;
    QString m_Error;
};

// What a frame from the chat client means to us.
struct Incoming {
    enum class Kind {
        Ready,   // DISPATCH of READY: the handshake was accepted
        Error,   // an ERROR event answering a command
        Close,   // the chat client ends the connection
        Ping,    // to be answered with a PONG carrying the same payload
        Ignored, // anything else: replies to our commands, PONGs, other events
    };
    Kind kind = Kind::Ignored;
    QByteArray userId;
    QByteArray username;
    int code = 0;
    QByteArray message;
};

// False, with a reason, when the payload is not a JSON object (an empty
// payload is allowed for PING and PONG only).
bool readMessage(const Frame& frame, Incoming& incoming, QString& error);

QByteArray handshakePayload(const QByteArray& clientId);

struct Activity {
    QByteArray state;
    int64_t startTimestamp = 0;
    QByteArray largeImageKey;
};

// SET_ACTIVITY for our process; without an activity it clears the presence.
QByteArray setActivityPayload(int64_t pid, const Activity* activity, const QByteArray& nonce);

// Valid UTF-8 of at most maxBytes bytes: invalid sequences become U+FFFD and
// a cut never splits a character.
QByteArray cleanUtf8(const char* text, int maxBytes);

} // namespace DiscordIpc
