// Bytes from the chat client's socket, delivered in pieces of the size the
// first input byte chooses: every frame the reader hands out is within the
// limit, reads back the same when written again, and its message parses or is
// refused without harm. Texts cleaned for sending are valid UTF-8 within
// their limit.
#include "platform/discord-rpc/discordipc.h"

#include <algorithm>
#include <cstdlib>

using namespace DiscordIpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t piece = size_t(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    FrameReader reader;
    for (size_t offset = 0; offset < length; offset += piece) {
        reader.append(bytes + offset, qsizetype(std::min(piece, length - offset)));
        Frame frame;
        QString error;
        FrameReader::Status status;
        while ((status = reader.next(frame, error)) == FrameReader::Status::FrameReady) {
            if (frame.payload.size() > qsizetype(kMaxPayload) || frame.opcode > OpPong) {
                std::abort();
            }
            FrameReader again;
            const QByteArray written = encodeFrame(frame.opcode, frame.payload);
            again.append(written.constData(), written.size());
            Frame copy;
            if (again.next(copy, error) != FrameReader::Status::FrameReady || copy.opcode != frame.opcode ||
                copy.payload != frame.payload) {
                std::abort();
            }

            Incoming incoming;
            readMessage(frame, incoming, error);

            const QByteArray text = frame.payload; // NUL-terminated copy
            const QByteArray clean = cleanUtf8(text.constData(), kMaxStateBytes);
            if (clean.size() > kMaxStateBytes || QString::fromUtf8(clean).toUtf8() != clean) {
                std::abort();
            }
        }
        if (status == FrameReader::Status::Error) {
            break;
        }
    }
    return 0;
}
