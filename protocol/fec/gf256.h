// GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and
// generator 2: the tables shared by the region kernels and the Reed-Solomon codec.
//
// Everything except the 64 KiB product table follows from the field at compile
// time. The product table is built at the first kernel selection
// (gf_mul_table_build), because every kernel's tail and the codec read it.
// The constant tables have internal linkage: names like gf_inv are common in
// other GF(2^8) libraries (ISA-L exports a function gf_inv), and a global data
// symbol of that name would capture their calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

static constexpr unsigned GF_POLYNOMIAL = 0x11D;

static constexpr std::array<uint8_t, 512> gf_build_exp()
{
    std::array<uint8_t, 512> exp{};
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = (uint8_t)x;
        exp[i + 255] = (uint8_t)x;
        x <<= 1;
        if (x & 0x100) {
            x ^= GF_POLYNOMIAL;
        }
    }
    // 510 and 511 stay 0: a sum of two logarithms never exceeds 508.
    return exp;
}

// 2^i for i = 0..509 (period 255); entries 510 and 511 are 0.
static constexpr std::array<uint8_t, 512> gf_exp = gf_build_exp();

static constexpr std::array<uint8_t, 256> gf_build_log()
{
    std::array<uint8_t, 256> log{};
    log[0] = 255; // log 0 does not exist; never read
    for (int i = 0; i < 255; ++i) {
        log[gf_exp[i]] = (uint8_t)i;
    }
    return log;
}

// log2 of 1..255; entry 0 holds 255.
static constexpr std::array<uint8_t, 256> gf_log = gf_build_log();

// Product through the logarithm tables, for the constant tables and the codec's
// small matrix work; region kernels use gf_mul_table instead.
static constexpr uint8_t gf_product(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) {
        return 0;
    }
    return gf_exp[gf_log[a] + gf_log[b]];
}

static constexpr std::array<uint8_t, 256> gf_build_inv()
{
    std::array<uint8_t, 256> inv{};
    for (int x = 1; x < 256; ++x) {
        inv[x] = gf_exp[255 - gf_log[x]];
    }
    return inv;
}

// Multiplicative inverse of 1..255; entry 0 holds 0.
static constexpr std::array<uint8_t, 256> gf_inv = gf_build_inv();

using gf_nibble_table = std::array<std::array<uint8_t, 16>, 256>;

static constexpr gf_nibble_table gf_build_mul_nibbles(int shift)
{
    gf_nibble_table t{};
    for (int u = 0; u < 256; ++u) {
        for (int x = 0; x < 16; ++x) {
            t[u][x] = gf_product((uint8_t)u, (uint8_t)(x << shift));
        }
    }
    return t;
}

// Row u: u·x for x = 0..15 (lo) and u·(x << 4) (hi), for the byte-shuffle kernels.
alignas(16) static constexpr gf_nibble_table gf_mul_lo = gf_build_mul_nibbles(0);
alignas(16) static constexpr gf_nibble_table gf_mul_hi = gf_build_mul_nibbles(4);

static constexpr std::array<uint64_t, 256> gf_build_affine()
{
    std::array<uint64_t, 256> t{};
    for (int u = 0; u < 256; ++u) {
        uint64_t m = 0;
        // Byte 7 - i is the row giving result bit i; its bit j is bit i of u·2^j,
        // which is what the affine instruction needs to compute u·x.
        for (int i = 0; i < 8; ++i) {
            uint64_t row = 0;
            for (int j = 0; j < 8; ++j) {
                row |= (uint64_t)((gf_product((uint8_t)u, (uint8_t)(1u << j)) >> i) & 1u) << j;
            }
            m |= row << (8 * (7 - i));
        }
        t[u] = m;
    }
    return t;
}

// For each constant u, the 8 × 8 bit matrix of multiplication by u in the
// layout of the GFNI affine instruction (one 64-bit value per constant).
static constexpr std::array<uint64_t, 256> gf_affine = gf_build_affine();

// Product table, row u, column x = u·x. Valid once gf_mul_table_build has run.
alignas(64) extern uint8_t gf_mul_table[256][256];

// Builds gf_mul_table unless the process-wide flag says it is built. Not guarded
// against two threads making the very first call at once: the library makes it
// while a connection is set up, before any receive thread exists.
void gf_mul_table_build(void);
