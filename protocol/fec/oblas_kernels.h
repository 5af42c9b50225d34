// The members of every kernel set, for the selection in oblas.cpp. Each vector
// member is compiled for its own instruction set with a per-function target
// attribute, so the library still loads and runs on a processor with only SSE2.
#pragma once

#include "gf256.h"
#include "oblas.h"

#define OBL_DECLARE_REGION_KERNELS(prefix)                                             \
    void prefix##_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n);  \
    void prefix##_mul(uint8_t* dst, uint8_t u, uint32_t n);                          \
    void prefix##_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)

OBL_DECLARE_REGION_KERNELS(obl_scalar);
OBL_DECLARE_REGION_KERNELS(obl_ssse3);
OBL_DECLARE_REGION_KERNELS(obl_ssse3_gfni);
OBL_DECLARE_REGION_KERNELS(obl_avx2);
OBL_DECLARE_REGION_KERNELS(obl_avx2_gfni);
OBL_DECLARE_REGION_KERNELS(obl_avx512);
OBL_DECLARE_REGION_KERNELS(obl_avx512_gfni);

void obl_scalar_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);
void obl_ssse3_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);
void obl_avx2_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);
void obl_avx512_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);

// Byte-at-a-time tails shared by every member: the bytes after the last whole
// vector go through row u of gf_mul_table.
static inline void obl_tail_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)
{
    const uint8_t* row = gf_mul_table[u];
    for (uint32_t k = 0; k < n; ++k) {
        dst[k] ^= row[src[k]];
    }
}

static inline void obl_tail_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)
{
    const uint8_t* row = gf_mul_table[u];
    for (uint32_t k = 0; k < n; ++k) {
        dst[k] = row[src[k]];
    }
}

static inline void obl_tail_xor(uint8_t* dst, const uint8_t* src, uint32_t n)
{
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, dst + k, 4);
        __builtin_memcpy(&b, src + k, 4);
        a ^= b;
        __builtin_memcpy(dst + k, &a, 4);
    }
    for (; k < n; ++k) {
        dst[k] ^= src[k];
    }
}

// The last n % 32 bits of a mask: taken from the word after the whole ones,
// masked to those bits, one set bit at a time. n < 32 here.
static inline void obl_tail_mask_add(uint8_t* dst, const uint32_t* word, uint8_t u, uint32_t n)
{
    if (n == 0) {
        return;
    }
    uint32_t w = *word & ((1u << n) - 1u);
    while (w != 0) {
        dst[__builtin_ctz(w)] ^= u;
        w &= w - 1u;
    }
}

// Stamps out mul_add, mul_copy and mul of one vector member, so that the
// byte-shuffle and affine members of a width share one loop shape. The member's
// file supplies, each usable under TARGET, for a vector type VEC of W bytes:
//   CTX_MAKE(u) -> CTX    the constants for multiplying by u
//   PRODUCT(ctx, v)       the vector of products u·v
//   LOAD(p), STORE(p, v)  unaligned access; XORV(a, b) the XOR of two vectors
//   XOR_REGION(dst, src, n)  the u = 1 path
//   TAIL_MUL_ADD(ctx, dst, src, u, n), TAIL_MUL_COPY(...)  the last n < W bytes
// Main loop four vectors per step, then single vectors, then the tail.
// mul is mul_copy in place: every vector is read before its own bytes are written.
#define OBL_DEFINE_REGION_KERNELS(prefix, TARGET, VEC, W, CTX, CTX_MAKE, PRODUCT, LOAD, STORE, XORV, \
                                  XOR_REGION, TAIL_MUL_ADD, TAIL_MUL_COPY)                           \
    TARGET void prefix##_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)            \
    {                                                                                                \
        if (u == 0) {                                                                                \
            return;                                                                                  \
        }                                                                                            \
        if (u == 1) {                                                                                \
            XOR_REGION(dst, src, n);                                                                 \
            return;                                                                                  \
        }                                                                                            \
        const CTX c = CTX_MAKE(u);                                                                   \
        uint32_t k = 0;                                                                              \
        for (; k + 4 * (W) <= n; k += 4 * (W)) {                                                     \
            const VEC p0 = PRODUCT(c, LOAD(src + k));                                                \
            const VEC p1 = PRODUCT(c, LOAD(src + k + (W)));                                          \
            const VEC p2 = PRODUCT(c, LOAD(src + k + 2 * (W)));                                      \
            const VEC p3 = PRODUCT(c, LOAD(src + k + 3 * (W)));                                      \
            STORE(dst + k, XORV(LOAD(dst + k), p0));                                                 \
            STORE(dst + k + (W), XORV(LOAD(dst + k + (W)), p1));                                     \
            STORE(dst + k + 2 * (W), XORV(LOAD(dst + k + 2 * (W)), p2));                             \
            STORE(dst + k + 3 * (W), XORV(LOAD(dst + k + 3 * (W)), p3));                             \
        }                                                                                            \
        for (; k + (W) <= n; k += (W)) {                                                             \
            STORE(dst + k, XORV(LOAD(dst + k), PRODUCT(c, LOAD(src + k))));                          \
        }                                                                                            \
        TAIL_MUL_ADD(c, dst + k, src + k, u, n - k);                                                 \
    }                                                                                                \
                                                                                                     \
    TARGET void prefix##_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)           \
    {                                                                                                \
        const CTX c = CTX_MAKE(u);                                                                   \
        uint32_t k = 0;                                                                              \
        for (; k + 4 * (W) <= n; k += 4 * (W)) {                                                     \
            const VEC p0 = PRODUCT(c, LOAD(src + k));                                                \
            const VEC p1 = PRODUCT(c, LOAD(src + k + (W)));                                          \
            const VEC p2 = PRODUCT(c, LOAD(src + k + 2 * (W)));                                      \
            const VEC p3 = PRODUCT(c, LOAD(src + k + 3 * (W)));                                      \
            STORE(dst + k, p0);                                                                      \
            STORE(dst + k + (W), p1);                                                                \
            STORE(dst + k + 2 * (W), p2);                                                            \
            STORE(dst + k + 3 * (W), p3);                                                            \
        }                                                                                            \
        for (; k + (W) <= n; k += (W)) {                                                             \
            STORE(dst + k, PRODUCT(c, LOAD(src + k)));                                               \
        }                                                                                            \
        TAIL_MUL_COPY(c, dst + k, src + k, u, n - k);                                                \
    }                                                                                                \
                                                                                                     \
    TARGET void prefix##_mul(uint8_t* dst, uint8_t u, uint32_t n)                                    \
    {                                                                                                \
        prefix##_mul_copy(dst, dst, u, n);                                                           \
    }

// Table tails in the shape TAIL_MUL_ADD / TAIL_MUL_COPY take.
#define OBL_TABLE_TAIL_MUL_ADD(c, dst, src, u, n) obl_tail_mul_add(dst, src, u, n)
#define OBL_TABLE_TAIL_MUL_COPY(c, dst, src, u, n) obl_tail_mul_copy(dst, src, u, n)
