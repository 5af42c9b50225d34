// Systematic Reed-Solomon over GF(2^8): Cauchy parity matrix, encoding by rows,
// decoding by elimination on the erased columns in the codec's scratch area.
#include "rs.h"

#include "gf256.h"

#include <climits>
#include <cstring>

namespace {

constexpr int RS_MAX_SHARDS = 255;

bool rs_counts_valid(int dataShards, int parityShards)
{
    return dataShards >= 1 && dataShards <= RS_MAX_SHARDS && parityShards >= 1 &&
           parityShards <= RS_MAX_SHARDS && dataShards + parityShards <= RS_MAX_SHARDS;
}

size_t rs_record_size(int dataShards, int parityShards)
{
    return sizeof(reed_solomon) + (size_t)dataShards * (size_t)(dataShards + parityShards);
}

uint8_t* rs_scratch(reed_solomon* rs)
{
    return rs->parity_matrix + rs->parity_shards * rs->data_shards;
}

} // namespace

void reed_solomon_init(void)
{
}

reed_solomon* reed_solomon_new(int dataShards, int parityShards)
{
    if (!rs_counts_valid(dataShards, parityShards)) {
        return nullptr;
    }
    obl_kernel_set set;
    oblas_get_impl(&set);
    const size_t size = rs_record_size(dataShards, parityShards);
    void* buffer = obl_alloc(1, size, set.alignment);
    if (buffer == nullptr) {
        return nullptr;
    }
    return reed_solomon_new_static(buffer, size, dataShards, parityShards);
}

reed_solomon* reed_solomon_new_static(void* buffer, size_t length, int dataShards, int parityShards)
{
    if (buffer == nullptr || !rs_counts_valid(dataShards, parityShards) ||
        length < rs_record_size(dataShards, parityShards)) {
        return nullptr;
    }
    memset(buffer, 0, length);

    obl_kernel_set set;
    oblas_get_impl(&set);
    reed_solomon* rs = static_cast<reed_solomon*>(buffer);
    rs->data_shards = dataShards;
    rs->parity_shards = parityShards;
    rs->total_shards = dataShards + parityShards;
    rs->mul_add = set.mul_add;
    rs->mul = set.mul;
    rs->mul_copy = set.mul_copy;
    rs->alignment = set.alignment;

    // Cauchy matrix 1 / (x_r + y_c) with x = 0..p-1 and y = p..p+d-1: the two
    // sets never meet, so no entry divides by zero and every square submatrix
    // is invertible, which the decoder's elimination without pivoting needs.
    for (int r = 0; r < parityShards; ++r) {
        for (int c = 0; c < dataShards; ++c) {
            rs->parity_matrix[r * dataShards + c] = gf_inv[r ^ (parityShards + c)];
        }
    }
    return rs;
}

void reed_solomon_release(reed_solomon* rs)
{
    obl_free(rs);
}

int reed_solomon_encode(reed_solomon* rs, uint8_t** shards, int shardCount, int blockSize)
{
    if (rs == nullptr || shards == nullptr || blockSize < 1 || shardCount < rs->total_shards) {
        return -1;
    }
    const int ds = rs->data_shards;
    const uint32_t n = (uint32_t)blockSize;
    for (int r = 0; r < rs->parity_shards; ++r) {
        const uint8_t* row = rs->parity_matrix + r * ds;
        uint8_t* out = shards[ds + r];
        int c = 0;
        while (c < ds && row[c] == 0) {
            ++c;
        }
        if (c == ds) {
            memset(out, 0, n);
            continue;
        }
        if (row[c] == 1) {
            memcpy(out, shards[c], n);
        } else {
            rs->mul_copy(out, shards[c], row[c], n);
        }
        for (++c; c < ds; ++c) {
            // mul_add with 1 is a plain XOR.
            if (row[c] != 0) {
                rs->mul_add(out, shards[c], row[c], n);
            }
        }
    }
    return 0;
}

int reed_solomon_decode(reed_solomon* rs, uint8_t** shards, const uint8_t* marks, int shardCount,
                        int blockSize)
{
    if (rs == nullptr || shards == nullptr || marks == nullptr || blockSize < 1 ||
        shardCount < rs->total_shards) {
        return -1;
    }
    const int ds = rs->data_shards;
    const int ts = rs->total_shards;
    const uint32_t n = (uint32_t)blockSize;

    // Erased data shards in increasing order; no allocation: at most 254 of them.
    uint8_t erased[RS_MAX_SHARDS];
    int gaps = 0;
    for (int c = 0; c < ds; ++c) {
        if (marks[c]) {
            erased[gaps++] = (uint8_t)c;
        }
    }
    if (gaps == 0) {
        return 0;
    }

    // Each erasure takes the next present parity shard: its row of the parity
    // matrix, and its bytes as the starting value of the erased buffer.
    uint8_t rows[RS_MAX_SHARDS];
    int next = ds;
    for (int k = 0; k < gaps; ++k) {
        while (next < ts && marks[next]) {
            ++next;
        }
        if (next == ts) {
            return -1;
        }
        rows[k] = (uint8_t)(next - ds);
        memcpy(shards[erased[k]], shards[next], n);
        ++next;
    }

    // D[k][j]: coefficient, in erasure k's row, of the column of erasure j.
    uint8_t* d = rs_scratch(rs);
    for (int k = 0; k < gaps; ++k) {
        const uint8_t* row = rs->parity_matrix + rows[k] * ds;
        for (int j = 0; j < gaps; ++j) {
            d[k * gaps + j] = row[erased[j]];
        }
    }

    // Remove the known data from each erased buffer.
    for (int k = 0; k < gaps; ++k) {
        const uint8_t* row = rs->parity_matrix + rows[k] * ds;
        uint8_t* target = shards[erased[k]];
        for (int c = 0; c < ds; ++c) {
            if (!marks[c] && row[c] != 0) {
                rs->mul_add(target, shards[c], row[c], n);
            }
        }
    }

    // Forward elimination. Every leading minor of D is a square submatrix of the
    // parity matrix, hence invertible: no pivot is ever 0.
    for (int r = 0; r < gaps; ++r) {
        uint8_t* dr = d + r * gaps;
        uint8_t* target = shards[erased[r]];
        if (dr[r] > 1) {
            const uint8_t inv = gf_inv[dr[r]];
            for (int j = r; j < gaps; ++j) {
                dr[j] = gf_product(dr[j], inv);
            }
            rs->mul(target, inv, n);
        }
        for (int k = r + 1; k < gaps; ++k) {
            uint8_t* dk = d + k * gaps;
            const uint8_t c = dk[r];
            if (c == 0) {
                continue;
            }
            for (int j = 0; j < gaps; ++j) {
                dk[j] ^= gf_product(c, dr[j]);
            }
            rs->mul_add(shards[erased[k]], target, c, n);
        }
    }

    // Back substitution on the unit upper triangle.
    for (int r = gaps - 1; r >= 1; --r) {
        const uint8_t* source = shards[erased[r]];
        for (int k = 0; k < r; ++k) {
            const uint8_t c = d[k * gaps + r];
            if (c != 0) {
                rs->mul_add(shards[erased[k]], source, c, n);
            }
        }
    }
    return 0;
}

int reed_solomon_padded_size(int size)
{
    if (size <= 0) {
        return 0;
    }
    obl_kernel_set set;
    oblas_get_impl(&set);
    if (set.alignment < 2) {
        return size;
    }
    const long long align = (long long)set.alignment;
    const long long padded = ((long long)size + align - 1) / align * align;
    return padded > INT_MAX ? 0 : (int)padded;
}

void* reed_solomon_aligned_alloc(size_t size)
{
    obl_kernel_set set;
    oblas_get_impl(&set);
    // obl_alloc rounds the size up to the alignment itself.
    return obl_alloc(1, size, set.alignment);
}

void reed_solomon_free(void* p)
{
    obl_free(p);
}
