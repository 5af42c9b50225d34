// Reference-counted packets and the CRC-32 checksum callback.
#include <arpa/inet.h>

#include <cstring>

#include "enet/enet.h"

// Creates, resizes and frees packets and computes a checksum over a set of buffers. A new packet
// has a reference count of zero; queues raise it and the holder of the last reference calls
// enet_packet_destroy. The NO_ALLOCATE flag decides whether the packet owns its bytes, and the
// resize and destroy paths both respect it.
ENetPacket* enet_packet_create(const void* data, size_t dataLength, uint32_t flags)
{
    ENetPacket* packet = static_cast<ENetPacket*>(enet_malloc(sizeof(ENetPacket)));
    if (packet == nullptr)
        return nullptr;

    if (flags & ENET_PACKET_FLAG_NO_ALLOCATE) {
        packet->data = static_cast<uint8_t*>(const_cast<void*>(data));
    } else if (dataLength <= 0) {
        packet->data = nullptr;
    } else {
        packet->data = static_cast<uint8_t*>(enet_malloc(dataLength));
        if (packet->data == nullptr) {
            enet_free(packet);
            return nullptr;
        }

        // With null data the buffer stays uninitialised for the caller to fill.
        if (data != nullptr)
            memcpy(packet->data, data, dataLength);
    }

    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = dataLength;
    packet->freeCallback = nullptr;
    packet->userData = nullptr;

    return packet;
}

void enet_packet_destroy(ENetPacket* packet)
{
    if (packet == nullptr)
        return;

    // The callback runs first, while the data and the packet are still readable.
    if (packet->freeCallback != nullptr)
        packet->freeCallback(packet);

    if (!(packet->flags & ENET_PACKET_FLAG_NO_ALLOCATE) && packet->data != nullptr)
        enet_free(packet->data);

    enet_free(packet);
}

int enet_packet_resize(ENetPacket* packet, size_t dataLength)
{
    // Shrinking keeps the buffer. A NO_ALLOCATE buffer is never replaced, so the caller must make
    // sure it really holds the new length.
    if (dataLength <= packet->dataLength || (packet->flags & ENET_PACKET_FLAG_NO_ALLOCATE)) {
        packet->dataLength = dataLength;
        return 0;
    }

    uint8_t* newData = static_cast<uint8_t*>(enet_malloc(dataLength));
    if (newData == nullptr)
        return -1;

    if (packet->data != nullptr) {
        memcpy(newData, packet->data, packet->dataLength);
        enet_free(packet->data);
    }

    packet->data = newData;
    packet->dataLength = dataLength;

    return 0;
}

// Reflected IEEE 802.3 polynomial, table built at compile time.
static constexpr uint32_t crcPolynomial = 0xEDB88320;

struct CrcTable {
    uint32_t entries[256];

    constexpr CrcTable() : entries()
    {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            // Example: 128 shifts down to 1 in seven steps, and the eighth leaves the polynomial,
            // so entries[128] is 0xEDB88320.
            uint32_t crc = byte;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? (crc >> 1) ^ crcPolynomial : crc >> 1;
            entries[byte] = crc;
        }
    }
};

static constexpr CrcTable crcTable;

uint32_t enet_crc32(const ENetBuffer* buffers, size_t bufferCount)
{
    if (bufferCount == 0)
        return 0;

    // The state carries across buffers, so splitting the data differently gives the same result.
    uint32_t crc = 0xFFFFFFFF;

    for (size_t index = 0; index < bufferCount; ++index) {
        const uint8_t* data = static_cast<const uint8_t*>(buffers[index].data);
        for (size_t offset = 0; offset < buffers[index].dataLength; ++offset)
            crc = (crc >> 8) ^ crcTable.entries[(crc ^ data[offset]) & 0xFF];
    }

    return htonl(~crc);
}
