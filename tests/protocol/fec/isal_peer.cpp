/*
 * Wraps ISA-L's single-byte product and inverse, and its encoder, which works from tables expanded
 * from the coefficients.
 */
#include "isal_peer.h"

#include <isa-l/erasure_code.h>

#include <cstddef>
#include <vector>

uint8_t isal_gf_mul(uint8_t a, uint8_t b)
{
    return gf_mul(a, b);
}

uint8_t isal_gf_inv(uint8_t a)
{
    return gf_inv(a);
}

void isal_encode(const uint8_t* matrix, int dataShards, int parityShards, uint8_t* const* data,
                 uint8_t* const* parity, int length)
{
    // Copied because ec_init_tables takes a non-const pointer.
    std::vector<unsigned char> coefficients(matrix, matrix + (size_t)dataShards * parityShards);
    // ISA-L expands each coefficient to 32 bytes, so 10 data and 4 parity shards need 1280.
    std::vector<unsigned char> tables(32 * (size_t)dataShards * parityShards);
    ec_init_tables(dataShards, parityShards, coefficients.data(), tables.data());
    ec_encode_data(length, dataShards, parityShards, tables.data(), const_cast<unsigned char**>(data),
                   const_cast<unsigned char**>(parity));
}
