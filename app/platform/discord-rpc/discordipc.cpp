/*
 * Turns messages into bytes for the chat client's socket and bytes back into messages. Outgoing, a
 * payload builder makes compact JSON and encodeFrame puts the header before it. Incoming,
 * FrameReader::append takes the stream however it was split, next hands out whole frames one at a
 * time, and readMessage reduces a frame to an Incoming. The reader's buffer is the sole state kept
 * between calls, so next has to be repeated until it reports NeedMore or Error.
 */
#include "platform/discord-rpc/discordipc.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace DiscordIpc {

namespace {

void putLe32(char* out, uint32_t value)
{
    // Shifting instead of copying memory gives the same bytes on any host: 0x1234 becomes 34 12 00
    // 00.
    for (int i = 0; i < 4; ++i) {
        out[i] = char((value >> (8 * i)) & 0xFF);
    }
}

uint32_t getLe32(const char* in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // The step through uint8_t matters where char is signed: a byte of 0x80 would otherwise
        // widen to 0xFFFFFF80 and set the higher bytes too.
        value |= uint32_t(uint8_t(in[i])) << (8 * i);
    }
    return value;
}

bool knownOpcode(uint32_t opcode)
{
    // The opcodes run from 0 to 4 without a gap and the type is unsigned, so one comparison covers
    // both ends.
    return opcode <= OpPong;
}

} // namespace

QByteArray encodeFrame(Opcode opcode, const QByteArray& payload)
{
    // The header may start uninitialized because the two writes below fill all eight bytes.
    QByteArray frame(kHeaderSize, Qt::Uninitialized);
    putLe32(frame.data(), opcode);
    putLe32(frame.data() + 4, uint32_t(payload.size()));
    frame.append(payload);
    return frame;
}

void FrameReader::append(const char* data, qsizetype size)
{
    // Drop what was consumed before it piles up.
    if (m_Offset > 0 && m_Offset >= m_Buffer.size() / 2) {
        // Waiting until half the buffer is consumed keeps this cheap: with 12 of 20 bytes read, 8
        // are moved to drop 12. Removing after each frame would move the rest every time.
        m_Buffer.remove(0, m_Offset);
        m_Offset = 0;
    }
    m_Buffer.append(data, size);
}

FrameReader::Status FrameReader::next(Frame& frame, QString& error)
{
    if (!m_Error.isEmpty()) {
        error = m_Error;
        return Status::Error;
    }
    if (buffered() < kHeaderSize) {
        return Status::NeedMore;
    }

    // The header is only peeked at: m_Offset stays put until the whole frame is in, so a later
    // call parses the same eight bytes again.
    const char* header = m_Buffer.constData() + m_Offset;
    const uint32_t opcode = getLe32(header);
    const uint32_t length = getLe32(header + 4);
    if (!knownOpcode(opcode)) {
        m_Error = QStringLiteral("unknown opcode %1").arg(opcode);
    }
    else if (length > kMaxPayload) {
        m_Error = QStringLiteral("frame of %1 bytes is over the limit of %2").arg(length).arg(kMaxPayload);
    }
    if (!m_Error.isEmpty()) {
        // Once a header is bad, the start of the next frame is unknown, so the remaining bytes are
        // of no use.
        m_Buffer.clear();
        m_Offset = 0;
        error = m_Error;
        return Status::Error;
    }

    // With 50 bytes buffered and a length of 100, 42 < 100 asks for more. The length was bounded
    // above, so the cast cannot overflow.
    if (buffered() - kHeaderSize < qsizetype(length)) {
        return Status::NeedMore;
    }
    frame.opcode = Opcode(opcode);
    // mid copies the payload, so the frame stays valid when the buffer is compacted or cleared.
    frame.payload = m_Buffer.mid(m_Offset + kHeaderSize, length);
    m_Offset += kHeaderSize + length;
    if (m_Offset == m_Buffer.size()) {
        m_Buffer.clear();
        m_Offset = 0;
    }
    return Status::FrameReady;
}

void FrameReader::clear()
{
    m_Buffer.clear();
    m_Offset = 0;
    m_Error.clear();
}

bool readMessage(const Frame& frame, Incoming& incoming, QString& error)
{
    // A reused Incoming must not carry fields over from the last frame; it also makes Ignored the
    // result unless a case below sets another kind.
    incoming = Incoming();
    if (frame.payload.isEmpty() && (frame.opcode == OpPing || frame.opcode == OpPong)) {
        incoming.kind = frame.opcode == OpPing ? Incoming::Kind::Ping : Incoming::Kind::Ignored;
        return true;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(frame.payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("malformed JSON in opcode %1: %2").arg(frame.opcode).arg(parseError.errorString());
        return false;
    }
    if (!document.isObject()) {
        error = QStringLiteral("JSON of opcode %1 is not an object").arg(frame.opcode);
        return false;
    }
    const QJsonObject object = document.object();

    switch (frame.opcode) {
    case OpFrame: {
        // Missing or wrongly typed fields read as empty strings, empty objects or 0, so an
        // unexpected shape ends as Ignored or with blank fields, not as a failure.
        const QString event = object.value("evt").toString();
        const QJsonObject data = object.value("data").toObject();
        if (event == "READY" && object.value("cmd").toString() == "DISPATCH") {
            const QJsonObject user = data.value("user").toObject();
            incoming.kind = Incoming::Kind::Ready;
            incoming.userId = user.value("id").toString().toUtf8();
            incoming.username = user.value("username").toString().toUtf8();
        }
        else if (event == "ERROR") {
            incoming.kind = Incoming::Kind::Error;
            incoming.code = data.value("code").toInt();
            incoming.message = data.value("message").toString().toUtf8();
        }
        break;
    }
    case OpClose:
        incoming.kind = Incoming::Kind::Close;
        incoming.code = object.value("code").toInt();
        incoming.message = object.value("message").toString().toUtf8();
        break;
    case OpPing:
        incoming.kind = Incoming::Kind::Ping;
        break;
    case OpHandshake:
    case OpPong:
        break;
    }
    return true;
}

QByteArray handshakePayload(const QByteArray& clientId)
{
    QJsonObject object;
    object.insert("v", 1);
    object.insert("client_id", QString::fromUtf8(clientId));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray setActivityPayload(int64_t pid, const Activity* activity, const QByteArray& nonce)
{
    QJsonObject args;
    args.insert("pid", qint64(pid));
    if (activity != nullptr) {
        QJsonObject fields;
        if (!activity->state.isEmpty()) {
            fields.insert("state", QString::fromUtf8(activity->state));
        }
        if (activity->startTimestamp != 0) {
            fields.insert("timestamps", QJsonObject{{"start", qint64(activity->startTimestamp)}});
        }
        if (!activity->largeImageKey.isEmpty()) {
            fields.insert("assets", QJsonObject{{"large_image", QString::fromUtf8(activity->largeImageKey)}});
        }
        // Inserted even when no field was set: an empty object is still an activity, while leaving
        // the key out is what clears the presence.
        args.insert("activity", fields);
    }

    QJsonObject command;
    command.insert("cmd", "SET_ACTIVITY");
    command.insert("args", args);
    command.insert("nonce", QString::fromLatin1(nonce));
    return QJsonDocument(command).toJson(QJsonDocument::Compact);
}

QByteArray cleanUtf8(const char* text, int maxBytes)
{
    if (text == nullptr) {
        return QByteArray();
    }
    // Decoding replaces every invalid sequence (lone surrogates included) with
    // U+FFFD, so what is encoded again is valid UTF-8.
    QByteArray utf8 = QString::fromUtf8(text).toUtf8();
    if (utf8.size() > maxBytes) {
        // utf8.at(cut) is the first byte to be dropped. If it is a continuation byte (10xxxxxx),
        // the cut lies inside a character and moves back to its lead byte. With a limit of 128 and
        // a two-byte character at 127 and 128, the cut becomes 127.
        qsizetype cut = maxBytes;
        while (cut > 0 && (uint8_t(utf8.at(cut)) & 0xC0) == 0x80) {
            --cut;
        }
        utf8.truncate(cut);
    }
    return utf8;
}

} // namespace DiscordIpc
