// The local IPC's frames and messages, without a socket.
#include "platform/discord-rpc/discordipc.h"
#include "platform/discord-rpc/ipcconnection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace DiscordIpc;

namespace {

// Checks the chat client protocol from the bytes up: encodeFrame and FrameReader for framing,
// readMessage for what a frame means, the payload builders and cleanUtf8 for what is sent, and
// IpcConnection for where the socket is looked for. Expected frame headers are built here byte by
// byte, apart from the code under test. A FrameReader carries state from one call to the next:
// bytes are appended in pieces of any size, then next is called until it stops returning
// FrameReady. The socket path test changes the process environment and puts it back at its end.
QByteArray header(uint32_t opcode, uint32_t length)
{
    QByteArray bytes;
    for (uint32_t value : {opcode, length}) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
            bytes.append(char((value >> (8 * i)) & 0xFF));
        }
    }
    return bytes;
}

TEST(DiscordIpcFrames, LittleEndianHeaderThenPayload)
{
    // The length 10 is given because the literal holds zero bytes, at the first of which the text
    // would otherwise end: eight header bytes and two of payload.
    EXPECT_EQ(encodeFrame(OpPong, "{}"), QByteArray("\x04\0\0\0\x02\0\0\0{}", 10));
    EXPECT_EQ(encodeFrame(OpFrame, QByteArray(300, 'a')).left(8), header(1, 300));
}

TEST(DiscordIpcFrames, FramesFedByteByByteComeOutWhole)
{
    const QByteArray first = encodeFrame(OpFrame, R"({"evt":"READY"})");
    const QByteArray second = encodeFrame(OpPing, QByteArray());
    const QByteArray third = encodeFrame(OpClose, R"({"code":4000})");
    const QByteArray stream = first + second + third;

    FrameReader reader;
    QList<Frame> frames;
    QString error;
    for (char byte : stream) {
        // The hardest split: every header field and every payload is cut at each possible place.
        reader.append(&byte, 1);
        Frame frame;
        FrameReader::Status status;
        // next is called until it has no more to give, so the status left after the loop is either
        // NeedMore or an error.
        while ((status = reader.next(frame, error)) == FrameReader::Status::FrameReady) {
            frames.append(frame);
        }
        ASSERT_EQ(status, FrameReader::Status::NeedMore) << error.toStdString();
    }
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].opcode, OpFrame);
    EXPECT_EQ(frames[0].payload, R"({"evt":"READY"})");
    EXPECT_EQ(frames[1].opcode, OpPing);
    // A frame without payload is complete with the eighth header byte and must not wait for more.
    EXPECT_TRUE(frames[1].payload.isEmpty());
    EXPECT_EQ(frames[2].opcode, OpClose);
    EXPECT_EQ(reader.buffered(), 0);

    // Several frames in one piece.
    reader.append(stream.constData(), stream.size());
    Frame frame;
    int count = 0;
    while (reader.next(frame, error) == FrameReader::Status::FrameReady) {
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST(DiscordIpcFrames, HeadersAreJudgedBeforeThePayloadArrives)
{
    struct Case {
        const char* name;
        uint32_t opcode;
        uint32_t length;
        bool accepted;
    };
    // Each limit is tried on both sides. 0xFFFFFFFF would be -1 as a signed number and slip under
    // a plain upper bound; 0x80000001 would pass for OpFrame if its high bits were dropped.
    const Case cases[] = {
        {"largest payload", OpFrame, kMaxPayload, true},
        {"one byte over", OpFrame, kMaxPayload + 1, false},
        {"length near 4 GiB", OpPing, 0xFFFFFFFFu, false},
        {"first unknown opcode", 5, 2, false},
        {"opcode with high bits", 0x80000001u, 2, false},
        {"empty pong", OpPong, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        const QByteArray h = header(c.opcode, c.length);
        // Only the eight header bytes go in, so a verdict now cannot depend on the payload.
        reader.append(h.constData(), h.size());
        Frame frame;
        QString error;
        const FrameReader::Status status = reader.next(frame, error);
        if (!c.accepted) {
            EXPECT_EQ(status, FrameReader::Status::Error);
            EXPECT_FALSE(error.isEmpty());
            // The error sticks: nothing more is read from a broken stream.
            const QByteArray more = encodeFrame(OpFrame, "{}");
            reader.append(more.constData(), more.size());
            // The bytes just added are a valid frame on their own; after a bad header there is no
            // telling where the next frame starts.
            EXPECT_EQ(reader.next(frame, error), FrameReader::Status::Error);
            continue;
        }
        // With a length of 0 the header is the whole frame, so NeedMore would be wrong there.
        if (c.length > 0) {
            EXPECT_EQ(status, FrameReader::Status::NeedMore);
            const QByteArray payload(qsizetype(c.length), ' ');
            reader.append(payload.constData(), payload.size());
            ASSERT_EQ(reader.next(frame, error), FrameReader::Status::FrameReady);
        }
        else {
            ASSERT_EQ(status, FrameReader::Status::FrameReady);
        }
        EXPECT_EQ(frame.payload.size(), qsizetype(c.length));
    }
}

TEST(DiscordIpcMessages, WhatTheChatClientSendsMeans)
{
    struct Case {
        const char* name;
        Opcode opcode;
        QByteArray payload;
        bool valid;
        Incoming::Kind kind;
        // 0 where the message carries no code.
        int code;
        QByteArray text; // user name or message
    };
    // An empty payload is accepted for ping and pong but not for a frame, while a payload that is
    // present must be a JSON object whatever the opcode. A reply whose evt is null is valid but
    // ignored.
    const Case cases[] = {
        {"ready", OpFrame,
         R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1,"user":{"id":"7","username":"Zoë"}}})", true,
         Incoming::Kind::Ready, 0, "Zo\xc3\xab"},
        {"ready without user", OpFrame, R"({"cmd":"DISPATCH","evt":"READY"})", true, Incoming::Kind::Ready, 0, ""},
        {"error event", OpFrame, R"({"cmd":"SET_ACTIVITY","evt":"ERROR","data":{"code":4000,"message":"bad"}})",
         true, Incoming::Kind::Error, 4000, "bad"},
        {"reply to a command", OpFrame, R"({"cmd":"SET_ACTIVITY","evt":null,"data":{}})", true,
         Incoming::Kind::Ignored, 0, ""},
        {"close", OpClose, R"({"code":4000,"message":"Invalid Client ID"})", true, Incoming::Kind::Close, 4000,
         "Invalid Client ID"},
        {"ping with payload", OpPing, R"({"n":1})", true, Incoming::Kind::Ping, 0, ""},
        {"empty ping", OpPing, "", true, Incoming::Kind::Ping, 0, ""},
        {"empty pong", OpPong, "", true, Incoming::Kind::Ignored, 0, ""},
        {"empty frame", OpFrame, "", false, Incoming::Kind::Ignored, 0, ""},
        {"cut JSON", OpFrame, R"({"cmd":"DIS)", false, Incoming::Kind::Ignored, 0, ""},
        {"array", OpFrame, "[1,2]", false, Incoming::Kind::Ignored, 0, ""},
        {"bad JSON in a close", OpClose, "4000", false, Incoming::Kind::Ignored, 0, ""},
        {"bad JSON in a ping", OpPing, "ping", false, Incoming::Kind::Ignored, 0, ""},
        {"invalid UTF-8", OpFrame, "{\"evt\":\"\xff\xfe\"}", false, Incoming::Kind::Ignored, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Incoming incoming;
        QString error;
        ASSERT_EQ(readMessage(Frame{c.opcode, c.payload}, incoming, error), c.valid);
        // For a refused message only the error text counts; the fields of incoming are not looked
        // at.
        if (!c.valid) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(incoming.kind, c.kind);
        EXPECT_EQ(incoming.code, c.code);
        // A Ready message carries its text in username, the other kinds in message, so one column
        // of the table serves both.
        EXPECT_EQ(c.kind == Incoming::Kind::Ready ? incoming.username : incoming.message, c.text);
    }
}

TEST(DiscordIpcMessages, HandshakeAndSetActivity)
{
    // Compared as parsed objects, so key order and spacing do not matter.
    EXPECT_EQ(QJsonDocument::fromJson(handshakePayload("1234")).object(),
              (QJsonObject{{"v", 1}, {"client_id", "1234"}}));

    Activity activity;
    // A quote, a backslash and a line break, the characters JSON has to escape; the parsed text
    // below must equal this one.
    activity.state = "Streaming \"A\\B\"\nC";
    activity.startTimestamp = 1700000000;
    activity.largeImageKey = "icon";
    const QByteArray set = setActivityPayload(4321, &activity, "9");
    const QJsonObject command = QJsonDocument::fromJson(set).object();
    EXPECT_EQ(command.value("cmd").toString(), "SET_ACTIVITY");
    EXPECT_EQ(command.value("nonce").toString(), "9");
    const QJsonObject args = command.value("args").toObject();
    EXPECT_EQ(args.value("pid").toInteger(), 4321);
    const QJsonObject fields = args.value("activity").toObject();
    EXPECT_EQ(fields.value("state").toString(), QString("Streaming \"A\\B\"\nC"));
    EXPECT_EQ(fields.value("timestamps").toObject().value("start").toInteger(), 1700000000);
    EXPECT_EQ(fields.value("assets").toObject().value("large_image").toString(), "icon");
    EXPECT_FALSE(set.contains('\n')) << "a raw line break must be escaped";

    // Unset fields are left out; no activity at all clears.
    const Activity empty;
    const QJsonObject bare = QJsonDocument::fromJson(setActivityPayload(1, &empty, "1")).object();
    EXPECT_EQ(bare.value("args").toObject().value("activity").toObject(), QJsonObject());
    const QJsonObject clear = QJsonDocument::fromJson(setActivityPayload(1, nullptr, "2")).object();
    // Here the key itself is missing, unlike the call with an empty activity; the pid is still
    // sent.
    EXPECT_FALSE(clear.value("args").toObject().contains("activity"));
    EXPECT_EQ(clear.value("args").toObject().value("pid").toInt(), 1);
}

TEST(DiscordIpcMessages, TextsBecomeValidUtf8WithinTheLimit)
{
    struct Case {
        const char* name;
        QByteArray input;
        // Counted in bytes of the result, not in characters.
        int limit;
        QByteArray expected;
    };
    const QByteArray e2 = "\xc3\xa9";         // é, two bytes
    const QByteArray e3 = "\xe4\xb8\xad";     // 中, three bytes
    const QByteArray e4 = "\xf0\x9f\x8e\xae"; // 🎮, four bytes
    const QByteArray fffd = "\xef\xbf\xbd";
    // A character that does not fit is dropped whole: 127 + 2 = 129 bytes is over 128, so the é
    // goes. Three-byte characters fit 42 times (126 bytes), four-byte ones 32 times (128), or 31
    // after a leading x (125). Each bad byte becomes a three-byte U+FFFD, so 126 + 3 is too long
    // as well. The literal before "B" is split because B would otherwise be read as part of the
    // hex escape.
    const Case cases[] = {
        {"short", "Desktop", 128, "Desktop"},
        {"ascii cut", QByteArray(300, 'x'), 128, QByteArray(128, 'x')},
        {"two-byte at the edge", QByteArray(127, 'x') + e2, 128, QByteArray(127, 'x')},
        {"two-byte fits", QByteArray(126, 'x') + e2 + "y", 128, QByteArray(126, 'x') + e2},
        {"three-byte", e3.repeated(50), 128, e3.repeated(42)},
        {"four-byte", e4.repeated(40), 128, e4.repeated(32)},
        {"four-byte off by one", "x" + e4.repeated(40), 128, "x" + e4.repeated(31)},
        {"encoded surrogate", "A\xed\xa0\x80" "B", 128, "A" + fffd.repeated(3) + "B"},
        {"stray bytes", "\xff\x80z", 128, fffd + fffd + "z"},
        {"replacement counts against the limit", QByteArray(126, 'x') + "\xff", 128, QByteArray(126, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleanUtf8(c.input.constData(), c.limit), c.expected);
    }
    EXPECT_TRUE(cleanUtf8(nullptr, 128).isEmpty());
}

TEST(DiscordIpcSockets, CandidatePathsFollowTheEnvironment)
{
    // In order of precedence; the value columns of the cases follow the same order.
    const char* names[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
    QByteArray saved[4];
    bool had[4];
    for (int i = 0; i < 4; ++i) {
        // Kept beside the value so that a variable set to an empty text is restored as such and
        // not removed.
        had[i] = qEnvironmentVariableIsSet(names[i]);
        saved[i] = qgetenv(names[i]);
    }

    struct Case {
        const char* values[4];
        const char* directory;
    };
    // The first variable that is set and not empty wins, and /tmp is used when there is none. The
    // trailing slash of "/var/tmp/" is dropped, so the paths have a single one.
    const Case cases[] = {
        {{"/run/user/0", "/var/tmp", nullptr, nullptr}, "/run/user/0"},
        {{"", "/var/tmp/", "/a", "/b"}, "/var/tmp"},
        {{nullptr, nullptr, "/a", "/b"}, "/a"},
        {{nullptr, nullptr, nullptr, "/b"}, "/b"},
        {{nullptr, nullptr, nullptr, nullptr}, "/tmp"},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            // A null pointer removes the variable while "" sets it to nothing; the lookup has to
            // pass over both.
            if (c.values[i] == nullptr) {
                unsetenv(names[i]);
            }
            else {
                setenv(names[i], c.values[i], 1);
            }
        }
        const std::vector<std::string> paths = IpcConnection::candidatePaths();
        // Asserted, because front and back below need a list that is not empty; the ten names end
        // in 0 to 9.
        ASSERT_EQ(paths.size(), 10u);
        EXPECT_EQ(paths.front(), std::string(c.directory) + "/discord-ipc-0");
        EXPECT_EQ(paths.back(), std::string(c.directory) + "/discord-ipc-9");
    }

    // Other code in this process reads these variables too, so they go back to what they were.
    for (int i = 0; i < 4; ++i) {
        if (had[i]) {
            setenv(names[i], saved[i].constData(), 1);
        }
        else {
            unsetenv(names[i]);
        }
    }
}

TEST(DiscordIpcSockets, PathsThatCannotBeReachedAreSkipped)
{
    IpcConnection connection;
    // One path for each reason to skip: empty, longer than a Unix socket address can hold (about
    // 100 bytes), and in a directory that does not exist. open goes through the list and returns
    // false when no entry connects.
    EXPECT_FALSE(connection.open({"", std::string(200, 'a'), "/nonexistent-dir/discord-ipc-0"}));
    EXPECT_FALSE(connection.isOpen());
}

} // namespace
