/*
 * Turns one input packet into a line of text, by name for the kinds it knows and as a hex dump for
 * the rest. describeInputPacket reads the header, limits the payload to bytes that are both
 * announced and present, and picks a formatter by magic. The helper formatters check their own
 * minimum length and report a mismatch with an empty string or false, upon which the caller falls
 * back to raw. Nothing is remembered between packets.
 */
#include "InputDecoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace testhost {

namespace {

// Magic numbers of the packets this host names (hosts of major version 5 on).
constexpr uint32_t kKeyDown = 0x03;
constexpr uint32_t kKeyUp = 0x04;
constexpr uint32_t kMousePosition = 0x05;
constexpr uint32_t kMouseMove = 0x07;
constexpr uint32_t kButtonDown = 0x08;
constexpr uint32_t kButtonUp = 0x09;
constexpr uint32_t kScroll = 0x0A;
constexpr uint32_t kGamepad = 0x0C;
constexpr uint32_t kHScroll = 0x55000001;
constexpr uint32_t kControllerArrival = 0x55000004;
constexpr uint32_t kControllerTouch = 0x55000005;
constexpr uint32_t kControllerMotion = 0x55000006;
constexpr uint32_t kControllerBattery = 0x55000007;
constexpr uint32_t kText = 0x17;
constexpr uint32_t kTouch = 0x55000002;
constexpr uint32_t kPen = 0x55000003;

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Big-endian and signed: FF FE reads as -2.
int16_t be16s(const uint8_t* p)
{
    return static_cast<int16_t>((p[0] << 8) | p[1]);
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int16_t le16s(const uint8_t* p)
{
    return static_cast<int16_t>(le16(p));
}

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Results are cut at 255 characters, so hex dumps of arbitrary length are appended by the callers
// instead of being formatted here.
std::string format(const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

// The magic is padded to eight digits and an empty payload shows as "-", so the line has the same
// number of fields either way. Magic 0x0d with bytes 01 ff gives "raw magic=0x0000000d 01ff".
std::string raw(uint32_t magic, const uint8_t* payload, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = format("raw magic=0x%08x ", magic);
    if (length == 0) {
        return text + "-";
    }
    for (size_t i = 0; i < length; i++) {
        text += digits[payload[i] >> 4];
        text += digits[payload[i] & 15];
    }
    return text;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(le16(p)) | (uint32_t(le16(p + 2)) << 16);
}

// Assembles the bits as an integer first and then copies them, which avoids unaligned reads and
// aliasing trouble. The bytes 00 00 80 3f become 0x3f800000, that is 1.0.
float lef32(const uint8_t* p)
{
    const uint32_t bits = le32(p);
    float value;
    static_assert(sizeof(value) == sizeof(bits));
    __builtin_memcpy(&value, &bits, sizeof(value));
    return value;
}

// The gamepad packets beyond the plain state: arrival, touchpad contact,
// motion sample, battery. False for other kinds and short packets.
bool describeControllerPacket(uint32_t magic, bool complete, const uint8_t* p, size_t length, std::string* text)
{
    // A packet whose announced size does not fit the received bytes is never named.
    if (!complete) {
        return false;
    }
    switch (magic) {
    case kControllerArrival:
        // Each case asks for enough bytes to cover the last field it prints; here that is the
        // 4-byte value at offset 4.
        if (length >= 8) {
            *text = format("arrival pad=%u type=%u caps=0x%x buttons=0x%x", p[0], p[1], le16(p + 2), le32(p + 4));
            return true;
        }
        break;
    case kControllerTouch:
        if (length >= 20) {
            *text = format("ctouch pad=%u event=%u touchpad=%u pointer=%u x=%.4f y=%.4f pressure=%.4f", p[0], p[1],
                           p[3], le32(p + 4), lef32(p + 8), lef32(p + 12), lef32(p + 16));
            return true;
        }
        break;
    case kControllerMotion:
        if (length >= 16) {
            *text = format("motion pad=%u type=%u x=%.4f y=%.4f z=%.4f", p[0], p[1], lef32(p + 4), lef32(p + 8),
                           lef32(p + 12));
            return true;
        }
        break;
    case kControllerBattery:
        if (length >= 3) {
            *text = format("battery pad=%u state=%u percent=%u", p[0], p[1], p[2]);
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

// Keyboard, text, touch and pen packets: empty when the packet is not one
// of them or too short for its kind.
std::string describeKeyboardOrText(uint32_t magic, const uint8_t* p, size_t length)
{
    // Byte 0 holds flags, bytes 1 and 2 the little-endian code, byte 3 the modifiers. 00 41 80 01
    // gives "code=0x8041 mods=0x01"; flags are added only when they are not zero.
    if (magic == kKeyDown || magic == kKeyUp) {
        if (length < 4) {
            return std::string();
        }
        std::string text =
            format("key %s code=0x%04x mods=0x%02x", magic == kKeyDown ? "down" : "up", le16(p + 1), p[3]);
        if (p[0] != 0) {
            text += format(" flags=0x%02x", p[0]);
        }
        return text;
    }
    // Any length is accepted. Empty text still gives "text len=0 hex=", which is not an empty
    // string and so does not fall back to raw.
    if (magic == kText) {
        // The bytes in hex: line breaks and any UTF-8 stay readable on one line.
        static const char digits[] = "0123456789abcdef";
        std::string text = format("text len=%zu hex=", length);
        for (size_t i = 0; i < length; i++) {
            text += digits[p[i] >> 4];
            text += digits[p[i] & 15];
        }
        return text;
    }
    return std::string();
}

std::string describeTouchOrPen(uint32_t magic, const uint8_t* p, size_t length)
{
    // Both kinds must have 28 bytes, although the fields printed end earlier, at byte 20 for touch
    // and 19 for pen.
    if (length < 28) {
        return std::string();
    }
    if (magic == kTouch) {
        return format("touch type=%u id=%u rotation=%u x=%.4f y=%.4f pressure=%.3f", p[0], le32(p + 4), le16(p + 2),
                      double(lef32(p + 8)), double(lef32(p + 12)), double(lef32(p + 16)));
    }
    if (magic == kPen) {
        return format("pen type=%u tool=%u buttons=%u x=%.4f y=%.4f pressure=%.3f rotation=%u tilt=%u", p[0], p[1],
                      p[2], double(lef32(p + 4)), double(lef32(p + 8)), double(lef32(p + 12)), le16(p + 16), p[18]);
    }
    return std::string();
}

} // namespace

std::string describeInputPacket(const uint8_t* data, size_t length)
{
    if (length < 8) {
        // Not even a header: whatever magic bytes there are, read as zero beyond the end.
        uint32_t magic = 0;
        // Collects the magic bytes that are there: with 6 bytes, 07 00 at offset 4 gives magic 7.
        // With 4 or fewer the loop does not run and the magic stays 0.
        for (size_t i = 4; i < length; i++) {
            magic |= uint32_t(data[i]) << (8 * (i - 4));
        }
        return raw(magic, data, 0);
    }
    const uint32_t magic = data[4] | (data[5] << 8) | (data[6] << 16) | (uint32_t(data[7]) << 24);
    // The size field counts the magic and the payload; the payload is what is
    // both announced and present.
    size_t announced = be32(data);
    size_t payloadLength = length - 8;
    // A 16-byte packet announcing 8 has 8 payload bytes present but only 4 announced, so 4 are
    // used. An announced size below 4 cannot even cover the magic; the payload then keeps its
    // received length for the raw dump.
    if (announced >= 4 && announced - 4 < payloadLength) {
        payloadLength = announced - 4;
    }
    const uint8_t* p = data + 8;
    // The test against 4 comes first because the unsigned subtraction would wrap. Extra bytes
    // after the announced end are tolerated; missing ones are not.
    const bool complete = announced >= 4 && announced - 4 <= length - 8;

    switch (magic) {
    case kKeyDown:
    case kKeyUp:
    case kText:
        // Incomplete packets skip the named forms and reach the raw dump at the end, as in the
        // cases below.
        if (complete) {
            if (std::string text = describeKeyboardOrText(magic, p, payloadLength); !text.empty()) {
                return text;
            }
        }
        break;
    case kTouch:
    case kPen:
        if (complete) {
            if (std::string text = describeTouchOrPen(magic, p, payloadLength); !text.empty()) {
                return text;
            }
        }
        break;
    case kButtonDown:
    case kButtonUp:
        if (complete && payloadLength >= 1) {
            return format("button %s %u", magic == kButtonDown ? "down" : "up", p[0]);
        }
        break;
    case kMouseMove:
        if (complete && payloadLength >= 4) {
            return format("move %d %d", be16s(p), be16s(p + 2));
        }
        break;
    case kMousePosition:
        // The wire carries the reference size minus one.
        if (complete && payloadLength >= 10) {
            // Sizes sent as 1919 and 1079 are therefore printed as 1920 and 1080. Bytes 4 and 5
            // are not printed.
            return format("position %d %d %d %d", be16s(p), be16s(p + 2), be16s(p + 6) + 1, be16s(p + 8) + 1);
        }
        break;
    case kScroll:
        if (complete && payloadLength >= 2) {
            return format("scroll %d", be16s(p));
        }
        break;
    case kHScroll:
        if (complete && payloadLength >= 2) {
            return format("hscroll %d", be16s(p));
        }
        break;
    case kGamepad:
        if (complete && payloadLength >= 26) {
            // The button mask is split: the low 16 bits are at offset 8, the high 16 at 22. 0x1000
            // and 0x0001 combine to 0x11000. This packet's fields are little-endian, unlike the
            // mouse packets above.
            uint32_t buttons = le16(p + 8) | (uint32_t(le16(p + 22)) << 16);
            return format("pad %u buttons=0x%x lt=%u rt=%u lx=%d ly=%d rx=%d ry=%d", le16(p + 2), buttons, p[10],
                          p[11], le16s(p + 12), le16s(p + 14), le16s(p + 16), le16s(p + 18));
        }
        break;
    // Controller packets and unknown kinds both come here; for the latter the helper returns
    // false.
    default: {
        std::string text;
        if (describeControllerPacket(magic, complete, p, payloadLength, &text)) {
            return text;
        }
        break;
    }
    }
    // Reached by every packet that is unknown, incomplete or too short for its kind.
    return raw(magic, p, payloadLength);
}

} // namespace testhost
