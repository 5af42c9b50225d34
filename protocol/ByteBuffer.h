// A bounds-checked cursor over caller-owned memory with a chosen byte order.
// Every get and put either completes and advances, or changes nothing and fails.
#pragma once

#include <cstdint>

#define BYTE_ORDER_LITTLE 1
#define BYTE_ORDER_BIG 2

typedef struct _BYTE_BUFFER {
    char* data;
    uint32_t length;
    uint32_t position;
    int byteOrder;
} BYTE_BUFFER, *PBYTE_BUFFER;

// Refuses (returns false, leaves an empty window) a negative offset or length.
bool BbInitializeWrappedBuffer(PBYTE_BUFFER buff, char* data, int offset, int length, int byteOrder);
bool BbAdvanceBuffer(PBYTE_BUFFER buff, uint32_t count);
void BbRewindBuffer(PBYTE_BUFFER buff);

bool BbGet8(PBYTE_BUFFER buff, uint8_t* out);
bool BbGet16(PBYTE_BUFFER buff, uint16_t* out);
bool BbGet32(PBYTE_BUFFER buff, uint32_t* out);
bool BbGet64(PBYTE_BUFFER buff, uint64_t* out);
bool BbGetBytes(PBYTE_BUFFER buff, char* destination, uint32_t count);

bool BbPut8(PBYTE_BUFFER buff, uint8_t value);
bool BbPut16(PBYTE_BUFFER buff, uint16_t value);
bool BbPut32(PBYTE_BUFFER buff, uint32_t value);
bool BbPut64(PBYTE_BUFFER buff, uint64_t value);
bool BbPutBytes(PBYTE_BUFFER buff, const char* source, uint32_t count);
