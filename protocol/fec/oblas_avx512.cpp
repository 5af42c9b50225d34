// The 64-byte kernel set: AVX-512BW nibble shuffles, or the GFNI affine
// transform. The set is only chosen with AVX-512BW present, and some compilers
// want BW for the 512-bit affine intrinsic, so every member requires it.
#include "oblas_kernels.h"

// GCC 12 reports the _mm512_undefined_* placeholders inside its own unmasked
// AVX-512 intrinsics as (maybe-)uninitialized at -O3 (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

// Runs the region, mask and dot kernels on 64-byte vectors, with a shuffle and an affine flavour
// of the product plugged into the macros of oblas_kernels.h. A region call prepares its constants
// once, loops over whole vectors and finishes with a single byte-masked vector, so its
// multiplications need no byte loop over gf_mul_table. The mask kernel takes the bit words in
// pairs, then a single word, then the shared bit-by-bit tail.
#define OBL_AVX512F __attribute__((target("avx512f")))
// Byte shuffles and byte-masked moves need BW, while plain loads, stores and XOR need only F. The
// F helpers can still be inlined here, because this target includes theirs.
#define OBL_AVX512BW __attribute__((target("avx512f,avx512bw")))
#define OBL_AVX512_GFNI __attribute__((target("avx512f,avx512bw,gfni")))

namespace {

struct avx512_shuffle_ctx {
    // Like the 32-byte context, with each 16-entry product table repeated in all four 128-bit
    // lanes.
    __m512i lo, hi, nibble;
};

struct avx512_affine_ctx {
    // One 8×8 bit matrix copied into the eight 64-bit lanes; each copy serves the eight bytes of
    // its own lane.
    __m512i matrix;
};

OBL_AVX512F inline __m512i avx512_load(const uint8_t* p)
{
    return _mm512_loadu_si512((const void*)p);
}

OBL_AVX512F inline void avx512_store(uint8_t* p, __m512i v)
{
    _mm512_storeu_si512((void*)p, v);
}

OBL_AVX512F inline __m512i avx512_xor(__m512i a, __m512i b)
{
    return _mm512_xor_si512(a, b);
}

OBL_AVX512F inline __m512i avx512_broadcast16(const uint8_t* p)
{
    return _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)p));
}

OBL_AVX512BW inline avx512_shuffle_ctx avx512_shuffle_make(uint8_t u)
{
    return {avx512_broadcast16(gf_mul_lo[u].data()), avx512_broadcast16(gf_mul_hi[u].data()),
            _mm512_set1_epi8(0x0F)};
}

OBL_AVX512BW inline __m512i avx512_shuffle_product(const avx512_shuffle_ctx& c, __m512i v)
{
    // The mask keeps bit 7 of every index clear; the shuffle would return 0 for an index with that
    // bit set, whatever the table holds.
    const __m512i lo = _mm512_shuffle_epi8(c.lo, _mm512_and_si512(v, c.nibble));
    // Bits shifted in from the next byte are masked off, which leaves the high nibble as an index
    // from 0 to 15.
    const __m512i hi = _mm512_shuffle_epi8(c.hi, _mm512_and_si512(_mm512_srli_epi64(v, 4), c.nibble));
    return _mm512_xor_si512(lo, hi);
}

OBL_AVX512_GFNI inline avx512_affine_ctx avx512_affine_from(uint64_t m)
{
    return {_mm512_set1_epi64((long long)m)};
}

OBL_AVX512_GFNI inline avx512_affine_ctx avx512_affine_make(uint8_t u)
{
    return {_mm512_set1_epi64((long long)gf_affine[u])};
}

OBL_AVX512_GFNI inline __m512i avx512_affine_product(const avx512_affine_ctx& c, __m512i v)
{
    return _mm512_gf2p8affine_epi64_epi8(v, c.matrix, 0);
}

// Tails: the last n < 64 bytes as one byte-masked vector. Masked-off bytes are
// neither read nor written (no fault past the region), so the results equal the
// table's, without 48 table lookups per call on 1392-byte video shards.
OBL_AVX512BW inline __mmask64 avx512_tail_mask(uint32_t n)
{
    // n = 5 gives 0x1F, the lowest five bytes. n = 64 would shift by the full width, which is
    // undefined, so callers pass only what whole vectors have left.
    return (__mmask64)((1ull << n) - 1u); // n < 64
}

// The unnamed parameter is u, kept so that the signature fits the shared macro; the context
// already holds the constant. Masked-off source bytes load as 0, and the masked store leaves their
// places in dst alone.
#define OBL_AVX512_TAILS(kind, TARGET)                                                              \
    TARGET inline void avx512_##kind##_tail_mul_add(const avx512_##kind##_ctx& c, uint8_t* dst,      \
                                                    const uint8_t* src, uint8_t, uint32_t n)         \
    {                                                                                               \
        if (n != 0) {                                                                               \
            const __mmask64 m = avx512_tail_mask(n);                                                \
            const __m512i p = avx512_##kind##_product(c, _mm512_maskz_loadu_epi8(m, src));          \
            _mm512_mask_storeu_epi8(dst, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, dst), p));  \
        }                                                                                           \
    }                                                                                               \
    TARGET inline void avx512_##kind##_tail_mul_copy(const avx512_##kind##_ctx& c, uint8_t* dst,     \
                                                     const uint8_t* src, uint8_t, uint32_t n)        \
    {                                                                                               \
        if (n != 0) {                                                                               \
            const __mmask64 m = avx512_tail_mask(n);                                                \
            _mm512_mask_storeu_epi8(dst, m, avx512_##kind##_product(c, _mm512_maskz_loadu_epi8(m, src))); \
        }                                                                                           \
    }

OBL_AVX512_TAILS(shuffle, OBL_AVX512BW)
OBL_AVX512_TAILS(affine, OBL_AVX512_GFNI)

OBL_AVX512BW inline void avx512_xor_region(uint8_t* dst, const uint8_t* src, uint32_t n)
{
    // 1400 bytes go as 5 × 256, one 64 and a masked step of 56.
    uint32_t k = 0;
    for (; k + 256 <= n; k += 256) {
        for (uint32_t j = 0; j < 256; j += 64) {
            avx512_store(dst + k + j, avx512_xor(avx512_load(dst + k + j), avx512_load(src + k + j)));
        }
    }
    for (; k + 64 <= n; k += 64) {
        avx512_store(dst + k, avx512_xor(avx512_load(dst + k), avx512_load(src + k)));
    }
    // Between 1 and 63 bytes are left here, so the mask is neither empty nor shifted out of range.
    if (k < n) {
        const __mmask64 m = avx512_tail_mask(n - k);
        _mm512_mask_storeu_epi8(dst + k, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, dst + k),
                                                             _mm512_maskz_loadu_epi8(m, src + k)));
    }
}

} // namespace

// W = 64 makes the main loop step 256 bytes: 1392 bytes take five such steps, one single vector
// and a masked tail of 48.
OBL_DEFINE_REGION_KERNELS(obl_avx512, OBL_AVX512BW, __m512i, 64, avx512_shuffle_ctx, avx512_shuffle_make,
                          avx512_shuffle_product, avx512_load, avx512_store, avx512_xor, avx512_xor_region,
                          avx512_shuffle_tail_mul_add, avx512_shuffle_tail_mul_copy)

OBL_DEFINE_REGION_KERNELS(obl_avx512_gfni, OBL_AVX512_GFNI, __m512i, 64, avx512_affine_ctx,
                          avx512_affine_make, avx512_affine_product, avx512_load, avx512_store, avx512_xor,
                          avx512_xor_region, avx512_affine_tail_mul_add, avx512_affine_tail_mul_copy)

OBL_AVX512F inline __m512i avx512_zero()
{
    return _mm512_setzero_si512();
}

// Eight outputs by two vectors keep 16 accumulators, half of the 32 registers, and leave the rest
// for sources and constants. A region of 64 to 127 bytes is too short for the 128-byte step and
// goes by single vectors.
OBL_DEFINE_DOT_KERNEL(obl_avx512, OBL_AVX512BW, __m512i, 64, 8, 2, uint8_t, obl_coef_byte,
                      avx512_shuffle_make, avx512_shuffle_product,
                      avx512_load, avx512_store, avx512_xor, avx512_zero)

OBL_DEFINE_DOT_KERNEL(obl_avx512_gfni, OBL_AVX512_GFNI, __m512i, 64, 8, 2, uint64_t, obl_coef_affine,
                      avx512_affine_from, avx512_affine_product,
                      avx512_load, avx512_store, avx512_xor, avx512_zero)

OBL_AVX512BW void obl_avx512_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n)
{
    // Two words make one 64-bit byte mask: the byte-masked move expands it.
    const __m512i value = _mm512_set1_epi8((char)u);
    const uint32_t words = n / 32;
    uint32_t i = 0;
    for (; i + 2 <= words; i += 2) {
        // The first word governs the low 32 bytes: words 0x00000001 and 0x80000000 give a mask
        // with bits 0 and 63 set. The cast before the shift keeps the second word from being
        // shifted out.
        const __mmask64 m = (uint64_t)bits[i] | ((uint64_t)bits[i + 1] << 32);
        uint8_t* d = dst + 32 * i;
        // The zero-masked move yields u where the bit is set and 0 elsewhere, so unmarked bytes
        // survive the XOR.
        avx512_store(d, _mm512_xor_si512(avx512_load(d), _mm512_maskz_mov_epi8(m, value)));
    }
    // Reached when the number of whole words is odd: n = 1392 has 43, which is 21 pairs and one
    // more, with 16 bits for the tail.
    if (i < words) {
        // One whole word left: the same bit spreading as the 32-byte set.
        const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, //
                                                2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
        const __m256i select = _mm256_set1_epi64x((long long)0x8040201008040201ull);
        // The 256-bit integer intrinsics are usable because the avx512f target includes AVX2.
        const __m256i w = _mm256_set1_epi32((int)bits[i]);
        const __m256i m = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(w, spread), select), select);
        uint8_t* d = dst + 32 * i;
        // Every byte of value is u, so its low half serves as the 32-byte constant without a new
        // broadcast.
        _mm256_storeu_si256((__m256i*)d, _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)d),
                                                          _mm256_and_si256(m, _mm512_castsi512_si256(value))));
        ++i;
    }
    // The offsets count whole words, whether they went in pairs or singly; n % 32 = 0 makes this
    // call a no-op that reads no word.
    obl_tail_mask_add(dst + 32 * words, bits + words, u, n % 32);
}
