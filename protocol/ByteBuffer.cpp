/*
 * Reads and writes integers and raw bytes at a moving position inside memory the caller owns.
 * Every access first goes through one bounds check, and the position moves only when it passes.
 * The fixed-width calls share two helpers that work on 64-bit values and apply the byte order
 * chosen at initialization. A failed read yields zeros, so a caller may check the result after
 * several reads.
 */
#include "ByteBuffer.h"

#include <string.h>

namespace {

// Widened so position + size can never wrap.
bool fits(PBYTE_BUFFER buff, uint32_t size)
{
    // With position 10 and size 4294967295 a 32-bit sum would wrap to 9 and pass; the 64-bit sum
    // is 4294967305 and fails. Ending exactly at length is allowed.
    return static_cast<uint64_t>(buff->position) + size <= buff->length;
}

// The bytes 12 34 give 0x1234 in big-endian order and 0x3412 otherwise. Each order other than
// BYTE_ORDER_BIG is read as little-endian.
uint64_t fromOrder(PBYTE_BUFFER buff, const unsigned char* bytes, int width)
{
    uint64_t value = 0;
    if (buff->byteOrder == BYTE_ORDER_BIG) {
        for (int i = 0; i < width; i++) {
            value = (value << 8) | bytes[i];
        }
    }
    else {
        for (int i = width - 1; i >= 0; i--) {
            value = (value << 8) | bytes[i];
        }
    }
    return value;
}

void toOrder(PBYTE_BUFFER buff, unsigned char* bytes, uint64_t value, int width)
{
    for (int i = 0; i < width; i++) {
        // For width 4 the big-endian shifts are 24, 16, 8, 0, and the little-endian ones 0, 8, 16,
        // 24.
        int shift = buff->byteOrder == BYTE_ORDER_BIG ? (width - 1 - i) * 8 : i * 8;
        bytes[i] = static_cast<unsigned char>(value >> shift);
    }
}

bool getValue(PBYTE_BUFFER buff, uint64_t* out, int width)
{
    if (!fits(buff, static_cast<uint32_t>(width))) {
        *out = 0;
        return false;
    }
    *out = fromOrder(buff, reinterpret_cast<unsigned char*>(buff->data + buff->position), width);
    buff->position += static_cast<uint32_t>(width);
    return true;
}

bool putValue(PBYTE_BUFFER buff, uint64_t value, int width)
{
    if (!fits(buff, static_cast<uint32_t>(width))) {
        return false;
    }
    toOrder(buff, reinterpret_cast<unsigned char*>(buff->data + buff->position), value, width);
    buff->position += static_cast<uint32_t>(width);
    return true;
}

} // namespace

// The length counts from the offset, not from data, and is not checked against the real memory.
// The caller must pass a window that exists and outlives the buffer.
bool BbInitializeWrappedBuffer(PBYTE_BUFFER buff, char* data, int offset, int length, int byteOrder)
{
    buff->position = 0;
    buff->byteOrder = byteOrder;
    if (offset < 0 || length < 0) {
        // An empty window makes every later access fail instead of touching
        // memory before the buffer or past it.
        buff->data = data;
        buff->length = 0;
        return false;
    }
    buff->data = data + offset;
    buff->length = static_cast<uint32_t>(length);
    return true;
}

bool BbAdvanceBuffer(PBYTE_BUFFER buff, uint32_t count)
{
    if (!fits(buff, count)) {
        return false;
    }
    buff->position += count;
    return true;
}

void BbRewindBuffer(PBYTE_BUFFER buff)
{
    buff->position = 0;
}

bool BbGet8(PBYTE_BUFFER buff, uint8_t* out)
{
    uint64_t value;
    bool ok = getValue(buff, &value, 1);
    *out = static_cast<uint8_t>(value);
    return ok;
}

bool BbGet16(PBYTE_BUFFER buff, uint16_t* out)
{
    uint64_t value;
    bool ok = getValue(buff, &value, 2);
    *out = static_cast<uint16_t>(value);
    return ok;
}

bool BbGet32(PBYTE_BUFFER buff, uint32_t* out)
{
    uint64_t value;
    bool ok = getValue(buff, &value, 4);
    *out = static_cast<uint32_t>(value);
    return ok;
}

bool BbGet64(PBYTE_BUFFER buff, uint64_t* out)
{
    return getValue(buff, out, 8);
}

bool BbGetBytes(PBYTE_BUFFER buff, char* destination, uint32_t count)
{
    if (!fits(buff, count)) {
        // Clears all count bytes, so the destination must be that large even for a read that
        // fails.
        memset(destination, 0, count);
        return false;
    }
    memcpy(destination, buff->data + buff->position, count);
    buff->position += count;
    return true;
}

bool BbPut8(PBYTE_BUFFER buff, uint8_t value)
{
    return putValue(buff, value, 1);
}

bool BbPut16(PBYTE_BUFFER buff, uint16_t value)
{
    return putValue(buff, value, 2);
}

bool BbPut32(PBYTE_BUFFER buff, uint32_t value)
{
    return putValue(buff, value, 4);
}

bool BbPut64(PBYTE_BUFFER buff, uint64_t value)
{
    return putValue(buff, value, 8);
}

bool BbPutBytes(PBYTE_BUFFER buff, const char* source, uint32_t count)
{
    if (!fits(buff, count)) {
        return false;
    }
    memcpy(buff->data + buff->position, source, count);
    buff->position += count;
    return true;
}
