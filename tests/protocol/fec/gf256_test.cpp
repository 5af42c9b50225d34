// The field tables against ISA-L's own arithmetic in the same field.
#include "fec/gf256.h"
#include "fec/oblas.h"
#include "isal_peer.h"

#include <gtest/gtest.h>

TEST(Gf256Tables, ExpLogAndInverseAgreeWithIsal)
{
    // Two logs sum to at most 508, so the second cycle saves reducing modulo 255: index 300 holds
    // what 45 does.
    for (int i = 0; i < 510; ++i) {
        ASSERT_EQ(gf_exp[i], gf_exp[i % 255]) << i;
    }
    EXPECT_EQ(0, gf_exp[510]);
    EXPECT_EQ(0, gf_exp[511]);
    // Zero has no logarithm; 255 lies outside the real ones, 0 to 254.
    EXPECT_EQ(255, gf_log[0]);
    EXPECT_EQ(0, gf_inv[0]);
    uint8_t power = 1;
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(power, gf_exp[i]) << i;
        ASSERT_EQ(i, gf_log[power]) << i;
        power = isal_gf_mul(power, 2);
    }
    for (int x = 1; x < 256; ++x) {
        ASSERT_EQ(isal_gf_inv((uint8_t)x), gf_inv[x]) << x;
    }
}

TEST(Gf256Tables, ProductTableAgreesWithIsalAfterSelection)
{
    // Selection runs before the table is read; the returned set itself goes unused.
    obl_kernel_set set;
    oblas_get_impl(&set);
    for (int u = 0; u < 256; ++u) {
        for (int x = 0; x < 256; ++x) {
            ASSERT_EQ(isal_gf_mul((uint8_t)u, (uint8_t)x), gf_mul_table[u][x]) << u << " * " << x;
        }
    }
}
