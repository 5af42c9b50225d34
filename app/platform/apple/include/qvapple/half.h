// IEEE 754 half-precision floats as the GPU keeps them (Metal's half), for
// the stand-in's shader code: conversion both ways, rounding to nearest even.
#pragma once

#include <cstdint>
#include <cstring>

namespace qvapple {

inline uint16_t floatToHalf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    uint32_t mantissa = bits & 0x7FFFFFu;

    if (exponent == 0xFF) {
        // Infinity stays infinity; a NaN stays a (quiet) NaN.
        return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u | (mantissa >> 13) : 0));
    }
    const int halfExponent = int(exponent) - 127 + 15;
    if (halfExponent >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (halfExponent <= 0) {
        // Subnormal or zero: shift the full mantissa into place.
        if (halfExponent < -10) {
            return static_cast<uint16_t>(sign);
        }
        mantissa |= 0x800000u;
        const int shift = 14 - halfExponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u) != 0)) {
            half++;
        }
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (uint32_t(halfExponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    // A carry out of the mantissa moves into the exponent, as it should
    // (up to infinity).
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
        half++;
    }
    return static_cast<uint16_t>(sign | half);
}

inline float halfToFloat(uint16_t half)
{
    const uint32_t sign = uint32_t(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        }
        else {
            // Subnormal: normalise.
            int e = -1;
            do {
                mantissa <<= 1;
                e++;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | (uint32_t(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
        }
    }
    else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    }
    else {
        bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The value as a half holds it.
inline float roundToHalf(float value)
{
    return halfToFloat(floatToHalf(value));
}

}  // namespace qvapple
