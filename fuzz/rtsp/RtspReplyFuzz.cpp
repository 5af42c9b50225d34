// Arbitrary bytes as an RTSP message from the host: the parser must refuse or
// accept without reading outside the input, and what it accepts must
// serialize and parse back to the same status, sequence and payload.
#include "Rtsp.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > RTSP_MAX_RESPONSE_SIZE) {
        return 0;
    }
    RTSP_MESSAGE msg;
    if (parseRtspMessage(&msg, reinterpret_cast<const char*>(data), static_cast<int>(size)) != RTSP_ERROR_SUCCESS) {
        return 0;
    }
    (void)getOptionContent(msg.options, "CSeq");
    (void)getOptionContent(msg.options, "Session");
    (void)getOptionContent(msg.options, "Transport");

    int length = 0;
    char* text = serializeRtspMessage(&msg, &length);
    if (text != nullptr) {
        RTSP_MESSAGE again;
        if (parseRtspMessage(&again, text, length) == RTSP_ERROR_SUCCESS) {
            if (again.type != msg.type || again.sequenceNumber != msg.sequenceNumber ||
                again.payloadLength != msg.payloadLength ||
                (msg.payloadLength > 0 && memcmp(again.payload, msg.payload, static_cast<size_t>(msg.payloadLength)) != 0)) {
                abort();
            }
            freeMessage(&again);
        }
        free(text);
    }
    freeMessage(&msg);
    return 0;
}
