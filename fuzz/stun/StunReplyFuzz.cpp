// Arbitrary bytes as a STUN server's reply to a binding request. The expected
// transaction id is the reply's own (when it has one), so that most inputs get
// past the header checks into the attribute walk; a reply whose id ends in
// 0xFF is compared with another id, so the mismatch path is covered too. The
// parser must stay inside the bytes given, return one of its documented
// results, and write an address only on success.
#include "StunClient.h"

#include "Internal.h"

#include <cstdlib>
#include <cstring>

namespace {

void quietLog(const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Conn.listenerCallbacks.logMessage = quietLog;
    if (size > 65536) {
        return 0;
    }

    unsigned char expectedId[STUN_TRANSACTION_ID_LENGTH];
    memset(expectedId, 0xA5, sizeof(expectedId));
    if (size >= STUN_MESSAGE_HEADER_LENGTH) {
        memcpy(expectedId, data + 8, sizeof(expectedId));
        if (expectedId[STUN_TRANSACTION_ID_LENGTH - 1] == 0xFF) {
            expectedId[0] ^= 1;
        }
    }

    // An exact-size copy, so a read one byte past the reply is caught.
    unsigned char* reply = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
    if (reply == nullptr) {
        return 0;
    }
    if (size > 0) {
        memcpy(reply, data, size);
    }

    const uint32_t untouched = 0xDEADBEEF;
    uint32_t address = untouched;
    int result = parseStunBindingResponse(reply, static_cast<int>(size), expectedId, &address);
    switch (result) {
    case 0:
        break;
    case -3:
    case -4:
    case -5:
    case -6:
        if (address != untouched) {
            abort();
        }
        break;
    default:
        abort();
    }
    // Success needs a whole header and at least one whole attribute header.
    if (result == 0 && size < STUN_MESSAGE_HEADER_LENGTH + 4 + 8) {
        abort();
    }
    free(reply);
    return 0;
}
