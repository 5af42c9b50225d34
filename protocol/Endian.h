// Fixed-width integers to and from unaligned bytes in a stated byte order.
// The stated orders are built from single bytes and shifts, so they need no
// system byte-order header and read the same on any host; the compiler turns
// each into one load or store (with a byte swap where the orders differ).
// The raw forms copy the host's own order through memcpy.
#pragma once

#include <cstdint>
#include <cstring>

template <typename T> inline T EndianLoadRaw(const void* p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T> inline void EndianStoreRaw(void* p, T v)
{
    memcpy(p, &v, sizeof(v));
}

inline uint16_t ReadLe16(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t ReadLe32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

inline uint64_t ReadLe64(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint64_t>(ReadLe32(b)) | static_cast<uint64_t>(ReadLe32(b + 4)) << 32;
}

inline uint16_t ReadBe16(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

inline uint32_t ReadBe32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           static_cast<uint32_t>(b[3]);
}

inline uint64_t ReadBe64(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint64_t>(ReadBe32(b)) << 32 | static_cast<uint64_t>(ReadBe32(b + 4));
}

inline void WriteLe16(void* p, uint16_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void WriteLe32(void* p, uint32_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

inline void WriteLe64(void* p, uint64_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    WriteLe32(b, static_cast<uint32_t>(v));
    WriteLe32(b + 4, static_cast<uint32_t>(v >> 32));
}

inline void WriteBe16(void* p, uint16_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

inline void WriteBe32(void* p, uint32_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

inline void WriteBe64(void* p, uint64_t v)
{
    auto* b = static_cast<uint8_t*>(p);
    WriteBe32(b, static_cast<uint32_t>(v >> 32));
    WriteBe32(b + 4, static_cast<uint32_t>(v));
}
