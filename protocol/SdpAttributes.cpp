// Reading numbers out of the host's SDP text (the DESCRIBE reply) and out of
// RTSP header values written the same way.
#include "Internal.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Reads the number at text: hexadecimal after "0x", otherwise decimal (a
// leading zero does not make it octal). False when no digit follows.
bool readNumber(const char* text, bool isSigned, long long* out)
{
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    bool negative = false;
    if (isSigned && (*text == '-' || *text == '+')) {
        negative = *text == '-';
        text++;
    }
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (!isxdigit(static_cast<unsigned char>(*text)) || (base == 10 && !isdigit(static_cast<unsigned char>(*text)))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, base);
    if (errno != 0) {
        return false;
    }
    if (isSigned) {
        if (value > (negative ? 2147483648ull : 2147483647ull)) {
            return false;
        }
        *out = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    }
    else {
        if (value > UINT32_MAX) {
            return false;
        }
        *out = static_cast<long long>(value);
    }
    return true;
}

const char* findAttributeValue(const char* payload, const char* name)
{
    const char* at = strstr(payload, name);
    if (at == nullptr) {
        return nullptr;
    }
    const char* colon = strchr(at + strlen(name), ':');
    return colon != nullptr ? colon + 1 : nullptr;
}

} // namespace

bool parseNumberToUInt(const char* text, unsigned int* val)
{
    long long number;
    if (!readNumber(text, false, &number)) {
        return false;
    }
    *val = static_cast<unsigned int>(number);
    return true;
}

bool parseSdpAttributeToUInt(const char* payload, const char* name, unsigned int* val)
{
    const char* value = findAttributeValue(payload, name);
    return value != nullptr && parseNumberToUInt(value, val);
}

bool parseSdpAttributeToInt(const char* payload, const char* name, int* val)
{
    const char* value = findAttributeValue(payload, name);
    long long number;
    if (value == nullptr || !readNumber(value, true, &number)) {
        return false;
    }
    *val = static_cast<int>(number);
    return true;
}
