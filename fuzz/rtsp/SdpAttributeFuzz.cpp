// Arbitrary DESCRIBE bodies and attribute names for the SDP number readers.
// Input: one length byte, that many bytes of attribute name, then the body.
#include "Internal.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size_t nameLength = data[0];
    if (nameLength > size - 1) {
        nameLength = size - 1;
    }
    // Both texts end at their first NUL, as C strings from the wire would.
    std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    std::string body(reinterpret_cast<const char*>(data + 1 + nameLength), size - 1 - nameLength);
    if (name.empty()) {
        name = "x-nv-video[0].refPicInvalidation";
    }

    unsigned int u = 0;
    int i = 0;
    (void)parseSdpAttributeToUInt(body.c_str(), name.c_str(), &u);
    (void)parseSdpAttributeToInt(body.c_str(), name.c_str(), &i);
    return 0;
}
