// Port flags: which host ports a stream depends on, and their text form.
#include "Internal.h"

#include <netinet/in.h>

#include <cstdio>

namespace {

constexpr int kFirstUdpIndex = 8;
constexpr int kPortFlagBits = 32;

constexpr unsigned short kPortByIndex[] = {
    47984, // PORT_INDEX_HTTPS
    47989, // PORT_INDEX_HTTP
    48010, // PORT_INDEX_RTSP_TCP
    0, 0, 0, 0, 0,
    47998, // PORT_INDEX_VIDEO
    47999, // PORT_INDEX_CONTROL
    48000, // PORT_INDEX_AUDIO
    48010, // PORT_INDEX_RTSP_UDP
};

} // namespace

uint32_t CsGetPortFlagsFromStage(int stage)
{
    switch (stage) {
    case STAGE_RTSP_HANDSHAKE:
        return PORT_FLAG_RTSP_TCP | PORT_FLAG_AUDIO | PORT_FLAG_RTSP_UDP;
    case STAGE_CONTROL_STREAM_ESTABLISHMENT:
        return PORT_FLAG_CONTROL;
    default:
        return 0;
    }
}

uint32_t CsGetPortFlagsFromTerminationErrorCode(int errorCode)
{
    return errorCode == TERMINATION_NO_VIDEO_RECEIVED ? PORT_FLAG_VIDEO | PORT_FLAG_AUDIO : 0;
}

int CsGetProtocolFromPortFlagIndex(int portFlagIndex)
{
    return portFlagIndex < kFirstUdpIndex ? IPPROTO_TCP : IPPROTO_UDP;
}

unsigned short CsGetPortFromPortFlagIndex(int portFlagIndex)
{
    if (portFlagIndex < 0 ||
        portFlagIndex >= static_cast<int>(sizeof(kPortByIndex) / sizeof(kPortByIndex[0]))) {
        return 0;
    }
    return kPortByIndex[portFlagIndex];
}

void CsStringifyPortFlags(uint32_t portFlags, const char* separator, char* outputBuffer,
                          int outputBufferLength)
{
    if (outputBuffer == nullptr || outputBufferLength <= 0) {
        return;
    }
    outputBuffer[0] = 0;

    int used = 0;
    bool first = true;
    for (int i = 0; i < kPortFlagBits; i++) {
        if (!(portFlags & (1u << i))) {
            continue;
        }
        // Room for at least one more character besides the terminator.
        if (used >= outputBufferLength - 1) {
            break;
        }
        int n = snprintf(outputBuffer + used, static_cast<size_t>(outputBufferLength - used),
                         "%s%s %u", (first || separator == nullptr) ? "" : separator,
                         CsGetProtocolFromPortFlagIndex(i) == IPPROTO_TCP ? "TCP" : "UDP",
                         CsGetPortFromPortFlagIndex(i));
        if (n < 0) {
            break;
        }
        first = false;
        // snprintf reports what it would have written; a cut entry ends the text.
        used += n;
    }
}
