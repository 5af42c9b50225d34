// Fixed-width integers to and from unaligned bytes in a stated byte order.
// The copy goes through memcpy, so any address will do and the compiler turns
// it into a plain load or store (with a byte swap where the orders differ).
#pragma once

#include <endian.h>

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

inline uint16_t ReadLe16(const void* p) { return le16toh(EndianLoadRaw<uint16_t>(p)); }
inline uint32_t ReadLe32(const void* p) { return le32toh(EndianLoadRaw<uint32_t>(p)); }
inline uint64_t ReadLe64(const void* p) { return le64toh(EndianLoadRaw<uint64_t>(p)); }
inline uint16_t ReadBe16(const void* p) { return be16toh(EndianLoadRaw<uint16_t>(p)); }
inline uint32_t ReadBe32(const void* p) { return be32toh(EndianLoadRaw<uint32_t>(p)); }
inline uint64_t ReadBe64(const void* p) { return be64toh(EndianLoadRaw<uint64_t>(p)); }

inline void WriteLe16(void* p, uint16_t v) { EndianStoreRaw(p, htole16(v)); }
inline void WriteLe32(void* p, uint32_t v) { EndianStoreRaw(p, htole32(v)); }
inline void WriteLe64(void* p, uint64_t v) { EndianStoreRaw(p, htole64(v)); }
inline void WriteBe16(void* p, uint16_t v) { EndianStoreRaw(p, htobe16(v)); }
inline void WriteBe32(void* p, uint32_t v) { EndianStoreRaw(p, htobe32(v)); }
inline void WriteBe64(void* p, uint64_t v) { EndianStoreRaw(p, htobe64(v)); }
