// The 16-byte kernel set: SSSE3 nibble shuffles, or the GFNI affine transform.
#include "oblas_kernels.h"

#include <immintrin.h>

// The attribute enables the instruction set for single functions, so the rest of the file needs no
// special build flags. These functions may only run on a CPU that has it.
#define OBL_SSSE3 __attribute__((target("ssse3")))
#define OBL_SSSE3_GFNI __attribute__((target("ssse3,gfni")))

namespace {

struct ssse3_shuffle_ctx {
    __m128i lo, hi, nibble;
};

struct ssse3_affine_ctx {
    __m128i matrix;
};

// Unaligned load: callers may pass any byte offset into a region.
OBL_SSSE3 inline __m128i ssse3_load(const uint8_t* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}

OBL_SSSE3 inline void ssse3_store(uint8_t* p, __m128i v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

OBL_SSSE3 inline __m128i ssse3_xor(__m128i a, __m128i b)
{
    return _mm_xor_si128(a, b);
}

OBL_SSSE3 inline ssse3_shuffle_ctx ssse3_shuffle_make(uint8_t u)
{
    return {ssse3_load(gf_mul_lo[u].data()), ssse3_load(gf_mul_hi[u].data()), _mm_set1_epi8(0x0F)};
}

// Multiplication by a constant distributes over XOR, so a product is the product of the low nibble
// plus that of the high nibble, each from a 16-entry table. For 0xA7, lo is read at 7 and hi at
// 10.
OBL_SSSE3 inline __m128i ssse3_shuffle_product(const ssse3_shuffle_ctx& c, __m128i v)
{
    const __m128i lo = _mm_shuffle_epi8(c.lo, _mm_and_si128(v, c.nibble));
    // The shift works on 64-bit lanes, so bits of the neighbouring byte enter each upper nibble.
    // The mask clears them; an index with its top bit set would make the shuffle return 0.
    const __m128i hi = _mm_shuffle_epi8(c.hi, _mm_and_si128(_mm_srli_epi64(v, 4), c.nibble));
    return _mm_xor_si128(lo, hi);
}

// Takes the bit matrix itself, for the dot kernel's uint64_t coefficients; ssse3_affine_make looks
// it up from a byte.
OBL_SSSE3_GFNI inline ssse3_affine_ctx ssse3_affine_from(uint64_t m)
{
    return {_mm_set1_epi64x((long long)m)};
}

OBL_SSSE3_GFNI inline ssse3_affine_ctx ssse3_affine_make(uint8_t u)
{
    return {_mm_set1_epi64x((long long)gf_affine[u])};
}

OBL_SSSE3_GFNI inline __m128i ssse3_affine_product(const ssse3_affine_ctx& c, __m128i v)
{
    // The added constant is 0 because a product must map 0 to 0.
    return _mm_gf2p8affine_epi64_epi8(v, c.matrix, 0);
}

OBL_SSSE3 inline void ssse3_xor_region(uint8_t* dst, const uint8_t* src, uint32_t n)
{
    uint32_t k = 0;
    for (; k + 32 <= n; k += 32) {
        ssse3_store(dst + k, ssse3_xor(ssse3_load(dst + k), ssse3_load(src + k)));
        ssse3_store(dst + k + 16, ssse3_xor(ssse3_load(dst + k + 16), ssse3_load(src + k + 16)));
    }
    // At most 31 bytes are left: for n = 100, three turns cover 96 and the tail takes 4.
    obl_tail_xor(dst + k, src + k, n - k);
}

} // namespace

OBL_DEFINE_REGION_KERNELS(obl_ssse3, OBL_SSSE3, __m128i, 16, ssse3_shuffle_ctx, ssse3_shuffle_make,
                          ssse3_shuffle_product, ssse3_load, ssse3_store, ssse3_xor, ssse3_xor_region,
                          OBL_TABLE_TAIL_MUL_ADD, OBL_TABLE_TAIL_MUL_COPY)

OBL_DEFINE_REGION_KERNELS(obl_ssse3_gfni, OBL_SSSE3_GFNI, __m128i, 16, ssse3_affine_ctx, ssse3_affine_make,
                          ssse3_affine_product, ssse3_load, ssse3_store, ssse3_xor, ssse3_xor_region,
                          OBL_TABLE_TAIL_MUL_ADD, OBL_TABLE_TAIL_MUL_COPY)

OBL_SSSE3 inline __m128i ssse3_zero()
{
    return _mm_setzero_si128();
}

OBL_DEFINE_DOT_KERNEL(obl_ssse3, OBL_SSSE3, __m128i, 16, 4, 1, uint8_t, obl_coef_byte, ssse3_shuffle_make,
                      ssse3_shuffle_product, ssse3_load,
                      ssse3_store, ssse3_xor, ssse3_zero)

OBL_DEFINE_DOT_KERNEL(obl_ssse3_gfni, OBL_SSSE3_GFNI, __m128i, 16, 8, 1, uint64_t, obl_coef_affine,
                      ssse3_affine_from, ssse3_affine_product,
                      ssse3_load, ssse3_store, ssse3_xor, ssse3_zero)

OBL_SSSE3 void obl_ssse3_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n)
{
    // Each of the 16 lanes takes the byte of the word holding its bit, then
    // keeps only that bit: a set bit compares equal to its selector.
    const __m128i spread_lo = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i spread_hi = _mm_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    // Lane j tests bit j % 8. With bit 9 set in the word, lane 9 receives byte 1, which is 0x02,
    // matches its selector 0x02 and becomes 0xFF.
    const __m128i select = _mm_set1_epi64x((long long)0x8040201008040201ull);
    const __m128i value = _mm_set1_epi8((char)u);
    const uint32_t words = n / 32;
    for (uint32_t i = 0; i < words; ++i) {
        const __m128i w = _mm_set1_epi32((int)bits[i]);
        const __m128i m0 = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(w, spread_lo), select), select);
        const __m128i m1 = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(w, spread_hi), select), select);
        uint8_t* d = dst + 32 * i;
        // Lanes with a clear bit are XORed with 0, so they are rewritten unchanged.
        ssse3_store(d, _mm_xor_si128(ssse3_load(d), _mm_and_si128(m0, value)));
        ssse3_store(d + 16, _mm_xor_si128(ssse3_load(d + 16), _mm_and_si128(m1, value)));
    }
    // For n = 70, the tail starts at dst + 64 and bits[2] with 6 bytes.
    obl_tail_mask_add(dst + 32 * words, bits + words, u, n % 32);
}
