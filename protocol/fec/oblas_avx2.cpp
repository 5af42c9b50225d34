// The 32-byte kernel set: AVX2 nibble shuffles, or the GFNI affine transform.
#include "oblas_kernels.h"

#include <immintrin.h>

// Runs the region, mask and dot kernels on 32-byte vectors. Small inline primitives (load, store,
// XOR, a context of prepared constants and a product that uses it) come in a shuffle and an affine
// flavour, and the macros of oblas_kernels.h stamp the exported functions from them. A region call
// builds its context once, works through whole vectors, then passes the rest to a tail that tries
// one 16-byte step and finishes from gf_mul_table. That table must be built before such a call.
#define OBL_AVX2 __attribute__((target("avx2")))
#define OBL_AVX2_GFNI __attribute__((target("avx2,gfni")))

namespace {

struct avx2_shuffle_ctx {
    // Products of u with the 16 low-nibble and the 16 high-nibble values, repeated in both 128-bit
    // lanes; nibble is 0x0F in every byte.
    __m256i lo, hi, nibble;
};

struct avx2_affine_ctx {
    __m256i matrix;
};

OBL_AVX2 inline __m256i avx2_load(const uint8_t* p)
{
    return _mm256_loadu_si256((const __m256i*)p);
}

OBL_AVX2 inline void avx2_store(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256((__m256i*)p, v);
}

OBL_AVX2 inline __m256i avx2_xor(__m256i a, __m256i b)
{
    return _mm256_xor_si256(a, b);
}

OBL_AVX2 inline __m256i avx2_broadcast16(const uint8_t* p)
{
    // Each lane needs its own copy, because the byte shuffle looks up only within a lane.
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)p));
}

OBL_AVX2 inline avx2_shuffle_ctx avx2_shuffle_make(uint8_t u)
{
    return {avx2_broadcast16(gf_mul_lo[u].data()), avx2_broadcast16(gf_mul_hi[u].data()),
            _mm256_set1_epi8(0x0F)};
}

OBL_AVX2 inline __m256i avx2_shuffle_product(const avx2_shuffle_ctx& c, __m256i v)
{
    // Multiplication distributes over XOR, so a byte is split into nibbles: 0xA7 takes entry 7 of
    // lo and entry 10 of hi, and the XOR of the two is u·0xA7.
    const __m256i lo = _mm256_shuffle_epi8(c.lo, _mm256_and_si256(v, c.nibble));
    // The 64-bit shift drags in bits of the neighbouring byte; the mask drops them and keeps each
    // index below 16.
    const __m256i hi = _mm256_shuffle_epi8(c.hi, _mm256_and_si256(_mm256_srli_epi64(v, 4), c.nibble));
    return _mm256_xor_si256(lo, hi);
}

OBL_AVX2_GFNI inline avx2_affine_ctx avx2_affine_from(uint64_t m)
{
    // Takes a matrix already looked up, the form in which obl_coef_affine hands it to the dot
    // kernel.
    return {_mm256_set1_epi64x((long long)m)};
}

OBL_AVX2_GFNI inline avx2_affine_ctx avx2_affine_make(uint8_t u)
{
    return {_mm256_set1_epi64x((long long)gf_affine[u])};
}

OBL_AVX2_GFNI inline __m256i avx2_affine_product(const avx2_affine_ctx& c, __m256i v)
{
    // The 0 is the constant XORed in after the matrix; a pure product has none.
    return _mm256_gf2p8affine_epi64_epi8(v, c.matrix, 0);
}

// Tails: one 16-byte step with the low half of the constants, then the table.
// Video shards (1392 bytes = 43 x 32 + 16) would otherwise pay 16 table
// lookups per kernel call.
OBL_AVX2 inline __m128i avx2_shuffle_product_half(const avx2_shuffle_ctx& c, __m128i v)
{
    // Both halves of each constant are equal, so the low half is complete for a 16-byte step.
    const __m128i nibble = _mm256_castsi256_si128(c.nibble);
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(c.lo), _mm_and_si128(v, nibble));
    const __m128i hi = _mm_shuffle_epi8(_mm256_castsi256_si128(c.hi), _mm_and_si128(_mm_srli_epi64(v, 4), nibble));
    return _mm_xor_si128(lo, hi);
}

OBL_AVX2_GFNI inline __m128i avx2_affine_product_half(const avx2_affine_ctx& c, __m128i v)
{
    return _mm_gf2p8affine_epi64_epi8(v, _mm256_castsi256_si128(c.matrix), 0);
}

// Fewer than 32 bytes arrive here, so one vector step leaves at most 15 for the table: of 1400
// bytes the main loops take 1376, this step 16 and the table 8.
#define OBL_AVX2_TAILS(kind, TARGET)                                                                 \
    TARGET inline void avx2_##kind##_tail_mul_add(const avx2_##kind##_ctx& c, uint8_t* dst,           \
                                                  const uint8_t* src, uint8_t u, uint32_t n)          \
    {                                                                                                \
        if (n >= 16) {                                                                               \
            const __m128i p = avx2_##kind##_product_half(c, _mm_loadu_si128((const __m128i*)src));   \
            _mm_storeu_si128((__m128i*)dst, _mm_xor_si128(_mm_loadu_si128((const __m128i*)dst), p)); \
            dst += 16;                                                                               \
            src += 16;                                                                               \
            n -= 16;                                                                                 \
        }                                                                                            \
        obl_tail_mul_add(dst, src, u, n);                                                            \
    }                                                                                                \
    TARGET inline void avx2_##kind##_tail_mul_copy(const avx2_##kind##_ctx& c, uint8_t* dst,          \
                                                   const uint8_t* src, uint8_t u, uint32_t n)         \
    {                                                                                                \
        if (n >= 16) {                                                                               \
            _mm_storeu_si128((__m128i*)dst,                                                          \
                             avx2_##kind##_product_half(c, _mm_loadu_si128((const __m128i*)src)));   \
            dst += 16;                                                                               \
            src += 16;                                                                               \
            n -= 16;                                                                                 \
        }                                                                                            \
        obl_tail_mul_copy(dst, src, u, n);                                                           \
    }

OBL_AVX2_TAILS(shuffle, OBL_AVX2)
OBL_AVX2_TAILS(affine, OBL_AVX2_GFNI)

OBL_AVX2 inline void avx2_xor_region(uint8_t* dst, const uint8_t* src, uint32_t n)
{
    // k runs on through all the steps: 1400 bytes go as 10 × 128, 3 × 32, one 16 and 8 bytes in
    // the scalar tail.
    uint32_t k = 0;
    for (; k + 128 <= n; k += 128) {
        for (uint32_t j = 0; j < 128; j += 32) {
            avx2_store(dst + k + j, avx2_xor(avx2_load(dst + k + j), avx2_load(src + k + j)));
        }
    }
    for (; k + 32 <= n; k += 32) {
        avx2_store(dst + k, avx2_xor(avx2_load(dst + k), avx2_load(src + k)));
    }
    if (k + 16 <= n) {
        _mm_storeu_si128((__m128i*)(dst + k), _mm_xor_si128(_mm_loadu_si128((const __m128i*)(dst + k)),
                                                            _mm_loadu_si128((const __m128i*)(src + k))));
        k += 16;
    }
    obl_tail_xor(dst + k, src + k, n - k);
}

} // namespace

OBL_DEFINE_REGION_KERNELS(obl_avx2, OBL_AVX2, __m256i, 32, avx2_shuffle_ctx, avx2_shuffle_make,
                          avx2_shuffle_product, avx2_load, avx2_store, avx2_xor, avx2_xor_region,
                          avx2_shuffle_tail_mul_add, avx2_shuffle_tail_mul_copy)

OBL_DEFINE_REGION_KERNELS(obl_avx2_gfni, OBL_AVX2_GFNI, __m256i, 32, avx2_affine_ctx, avx2_affine_make,
                          avx2_affine_product, avx2_load, avx2_store, avx2_xor, avx2_xor_region,
                          avx2_affine_tail_mul_add, avx2_affine_tail_mul_copy)

OBL_AVX2 inline __m256i avx2_zero()
{
    return _mm256_setzero_si256();
}

// Each pass yields up to 4 outputs, one vector per step. The affine member below needs one matrix
// instead of two tables and a mask, so it runs 6 outputs by 2 vectors: 12 accumulators, 2 sources
// and 1 matrix fill 15 of the 16 vector registers.
OBL_DEFINE_DOT_KERNEL(obl_avx2, OBL_AVX2, __m256i, 32, 4, 1, uint8_t, obl_coef_byte, avx2_shuffle_make,
                      avx2_shuffle_product, avx2_load,
                      avx2_store, avx2_xor, avx2_zero)

OBL_DEFINE_DOT_KERNEL(obl_avx2_gfni, OBL_AVX2_GFNI, __m256i, 32, 6, 2, uint64_t, obl_coef_affine, avx2_affine_from,
                      avx2_affine_product,
                      avx2_load, avx2_store, avx2_xor, avx2_zero)

OBL_AVX2 void obl_avx2_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n)
{
    // The shuffle works within 128-bit lanes; the word is in every lane, so the
    // low lane spreads bytes 0 and 1 and the high lane bytes 2 and 3.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, //
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    // Stored low byte first, the constant reads 01, 02, 04 up to 80, so byte j of each group of
    // eight tests bit j and bit 0 of the word governs d[0].
    const __m256i select = _mm256_set1_epi64x((long long)0x8040201008040201ull);
    const __m256i value = _mm256_set1_epi8((char)u);
    const uint32_t words = n / 32;
    for (uint32_t i = 0; i < words; ++i) {
        const __m256i w = _mm256_set1_epi32((int)bits[i]);
        // The compare turns a set bit into 0xFF and a clear one into 0: the word 0x00000102 marks
        // bytes 1 and 8.
        const __m256i m = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(w, spread), select), select);
        uint8_t* d = dst + 32 * i;
        // Bytes whose bit is clear are XORed with 0, so the whole block is rewritten but they keep
        // their value.
        avx2_store(d, _mm256_xor_si256(avx2_load(d), _mm256_and_si256(m, value)));
    }
    // With n a multiple of 32 the tail returns before it reads a word, so bits need not extend
    // past the last whole one.
    obl_tail_mask_add(dst + 32 * words, bits + words, u, n % 32);
}
