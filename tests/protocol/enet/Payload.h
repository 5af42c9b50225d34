// Deterministic payloads shared by the transport tests and the upstream test
// peer, so each side can check what the other sent without shipping it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace enettest {

inline std::vector<uint8_t> makePayload(uint32_t seed, size_t size)
{
    std::vector<uint8_t> payload(size);
    uint32_t state = seed * 2654435761U + 1;
    for (size_t index = 0; index < size; ++index) {
        state = state * 1103515245U + 12345U;
        payload[index] = static_cast<uint8_t>(state >> 16);
    }
    return payload;
}

// FNV-1a over the bytes.
inline uint32_t digest(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261U;
    for (size_t index = 0; index < size; ++index) {
        hash ^= data[index];
        hash *= 16777619U;
    }
    return hash;
}

}  // namespace enettest
