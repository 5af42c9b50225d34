// The process-wide product table of GF(2^8).
#include "gf256.h"

#include <atomic>

alignas(64) uint8_t gf_mul_table[256][256];

static std::atomic<bool> gf_mul_table_built{false};

void gf_mul_table_build(void)
{
    if (gf_mul_table_built.load(std::memory_order_acquire)) {
        return;
    }
    // Row 0 and column 0 stay 0 (static storage starts zeroed).
    for (int u = 1; u < 256; ++u) {
        for (int x = 1; x < 256; ++x) {
            gf_mul_table[u][x] = gf_exp[gf_log[u] + gf_log[x]];
        }
    }
    gf_mul_table_built.store(true, std::memory_order_release);
}
