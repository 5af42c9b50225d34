// The scalar kernel set: every byte through gf_mul_table. It runs everywhere and
// is the reference the vector sets must match.
#include "oblas_kernels.h"

void obl_scalar_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)
{
    obl_tail_mul_add(dst, src, u, n);
}

void obl_scalar_mul(uint8_t* dst, uint8_t u, uint32_t n)
{
    const uint8_t* row = gf_mul_table[u];
    for (uint32_t k = 0; k < n; ++k) {
        dst[k] = row[dst[k]];
    }
}

void obl_scalar_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)
{
    obl_tail_mul_copy(dst, src, u, n);
}

void obl_scalar_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n)
{
    const uint32_t words = n / 32;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t w = bits[i];
        for (uint32_t b = 0; b < 32; ++b) {
            if ((w >> b) & 1u) {
                dst[32 * i + b] ^= u;
            }
        }
    }
    obl_tail_mask_add(dst + 32 * words, bits + words, u, n % 32);
}
