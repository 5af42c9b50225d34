// Intel ISA-L as the independent reference. Kept behind its own header: ISA-L
// declares gf_mul and gf_inv as functions, which our table names would clash with.
#pragma once

#include <cstdint>

uint8_t isal_gf_mul(uint8_t a, uint8_t b);
uint8_t isal_gf_inv(uint8_t a);

// parity[r] = sum over c of matrix[r × dataShards + c] · data[c], by
// ec_init_tables + ec_encode_data.
void isal_encode(const uint8_t* matrix, int dataShards, int parityShards, uint8_t* const* data,
                 uint8_t* const* parity, int length);
