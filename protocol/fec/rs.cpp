// Systematic Reed-Solomon over GF(2^8) with a Cauchy parity matrix. Encoding
// and decoding run on the set's multi-output kernel where it applies (several
// outputs per pass over the sources), else row by row on the one-region
// kernels; up to 8 erased data shards are solved on the small matrix and
// restored in one pass, more by elimination on the erased regions.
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

// Up to this many erased data shards are solved on the small matrix and
// restored in one pass; the solve rows live on the stack (8 × 255 bytes).
constexpr int RS_FUSED_MAX_GAPS = 8;
// From this many present data shards on, the solve rows are built with the
// region kernels over whole parity rows; below, byte by byte on the columns used.
constexpr int RS_SOLVE_KERNEL_COLUMNS = 32;

// Gauss-Jordan inversion of the g × g matrix m in place (g <= 8), without
// pivoting: every pivot is a ratio of leading minors of m, which are square
// submatrices of the parity matrix and so invertible. false (m unchanged) only
// for a zero pivot, which an installed matrix that breaks that rule could cause.
// Works on a local copy: the compiler keeps it off the codec's memory, whose
// byte stores would otherwise chain every step through store forwarding.
bool rs_invert_in_place(uint8_t* m, int g)
{
    // One or two erasures, the common case, in closed form: short dependency
    // chains instead of a table lookup feeding the next at every step.
    if (g == 1) {
        if (m[0] == 0) {
            return false;
        }
        m[0] = gf_inv[m[0]];
        return true;
    }
    if (g == 2) {
        // [a b; c d]^-1 = [d b; c a] / (ad + bc) in characteristic 2.
        const uint8_t det = gf_mul_table[m[0]][m[3]] ^ gf_mul_table[m[1]][m[2]];
        if (det == 0 || m[0] == 0) {
            return false;
        }
        const uint8_t* over = gf_mul_table[gf_inv[det]];
        const uint8_t a = m[0], b = m[1], c = m[2], d = m[3];
        m[0] = over[d];
        m[1] = over[b];
        m[2] = over[c];
        m[3] = over[a];
        return true;
    }
    uint8_t a[RS_FUSED_MAX_GAPS][RS_FUSED_MAX_GAPS];
    for (int k = 0; k < g; ++k) {
        memcpy(a[k], m + k * g, (size_t)g);
    }
    for (int r = 0; r < g; ++r) {
        if (a[r][r] == 0) {
            return false;
        }
        const uint8_t* scale = gf_mul_table[gf_inv[a[r][r]]];
        a[r][r] = 1;
        for (int j = 0; j < g; ++j) {
            a[r][j] = scale[a[r][j]];
        }
        for (int k = 0; k < g; ++k) {
            const uint8_t f = a[k][r];
            if (k == r || f == 0) {
                continue;
            }
            const uint8_t* times = gf_mul_table[f];
            a[k][r] = 0;
            for (int j = 0; j < g; ++j) {
                a[k][j] ^= times[a[r][j]];
            }
        }
    }
    for (int k = 0; k < g; ++k) {
        memcpy(m + k * g, a[k], (size_t)g);
    }
    return true;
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

    // Several parity rows per pass over the data: each data shard is read once
    // per group of rows instead of once per row. Same bytes as the row loop.
    const obl_dot_fn dot = obl_dot_for(rs->mul_add);
    if (dot != nullptr) {
        uint8_t cols[RS_MAX_SHARDS];
        const uint8_t* rows[RS_MAX_SHARDS];
        for (int c = 0; c < ds; ++c) {
            cols[c] = (uint8_t)c;
        }
        for (int r = 0; r < rs->parity_shards; ++r) {
            rows[r] = rs->parity_matrix + r * ds;
        }
        if (dot(shards + ds, rs->parity_shards, shards, cols, ds, rows, n) == 0) {
            return 0;
        }
    }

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
    // matrix, and its bytes, which the passes below add into the erased buffer.
    uint8_t rows[RS_MAX_SHARDS];
    int present = 0;
    for (int i = ds; i < ts; ++i) {
        present += marks[i] ? 0 : 1;
    }
    int next = ds;
    for (int k = 0; k < gaps; ++k) {
        while (next < ts && marks[next]) {
            ++next;
        }
        if (next == ts) {
            return -1;
        }
        rows[k] = (uint8_t)(next - ds);
        // Too little parity: the block is lost, and the erased buffers are
        // left holding the parity copied so far, as documented. Otherwise the
        // copy is not needed: the passes below read the parity shard itself.
        if (present < gaps) {
            memcpy(shards[erased[k]], shards[next], n);
        }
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

    uint8_t* targets[RS_MAX_SHARDS];
    const uint8_t* rowPtrs[RS_MAX_SHARDS];
    uint8_t cols[RS_MAX_SHARDS];
    int ncols = 0;
    for (int c = 0; c < ds; ++c) {
        if (!marks[c]) {
            cols[ncols++] = (uint8_t)c;
        }
    }
    for (int k = 0; k < gaps; ++k) {
        targets[k] = shards[erased[k]];
        rowPtrs[k] = rs->parity_matrix + rows[k] * ds;
    }
    const obl_dot_fn dot = obl_dot_for(rs->mul_add);

    // Few erasures: solve on the small matrix instead of on the regions.
    // erased = D^-1 · (parity + present data weighted by the rows), so with
    // D inverted the data comes back in a single pass over the present data
    // and parity shards, each erased buffer written once.
    if (dot != nullptr && gaps <= RS_FUSED_MAX_GAPS && n >= rs->alignment) {
        if (rs_invert_in_place(d, gaps)) {
            // Row k, indexed by shard: D^-1[k][j] at the parity shard of erasure j,
            // and the sum over j of D^-1[k][j] · (row of erasure j) at the data shards.
            // Only the entries of the shards read below are filled.
            uint8_t solve[RS_FUSED_MAX_GAPS][RS_MAX_SHARDS];
            const uint8_t* solveRows[RS_FUSED_MAX_GAPS];
            for (int k = 0; k < gaps; ++k) {
                const uint8_t* inv = d + k * gaps;
                if (ncols >= RS_SOLVE_KERNEL_COLUMNS) {
                    rs->mul_copy(solve[k], rowPtrs[0], inv[0], (uint32_t)ds);
                    for (int j = 1; j < gaps; ++j) {
                        rs->mul_add(solve[k], rowPtrs[j], inv[j], (uint32_t)ds);
                    }
                } else {
                    for (int i = 0; i < ncols; ++i) {
                        const int c = cols[i];
                        uint8_t sum = 0;
                        for (int j = 0; j < gaps; ++j) {
                            sum ^= gf_mul_table[inv[j]][rowPtrs[j][c]];
                        }
                        solve[k][c] = sum;
                    }
                }
                for (int j = 0; j < gaps; ++j) {
                    solve[k][ds + rows[j]] = inv[j];
                }
                solveRows[k] = solve[k];
            }
            uint8_t sources[RS_MAX_SHARDS];
            memcpy(sources, cols, (size_t)ncols);
            for (int j = 0; j < gaps; ++j) {
                sources[ncols + j] = (uint8_t)(ds + rows[j]);
            }
            if (dot(targets, gaps, shards, sources, ncols + gaps, solveRows, n) == 0) {
                return 0;
            }
        }
        // Not solvable this way (a zero pivot of an installed matrix, D left
        // as it was): the elimination below meets the same pivot.
    }

    // Remove the known data: erased buffer k = its parity shard + the present
    // data weighted by erasure k's row. The multi-output kernel does all the
    // erasures in one pass over the present data, then the parity is added.
    if (dot != nullptr && dot(targets, gaps, shards, cols, ncols, rowPtrs, n) == 0) {
        for (int k = 0; k < gaps; ++k) {
            rs->mul_add(targets[k], shards[ds + rows[k]], 1, n);
        }
    } else {
        for (int k = 0; k < gaps; ++k) {
            memcpy(targets[k], shards[ds + rows[k]], n);
            for (int i = 0; i < ncols; ++i) {
                const uint8_t a = rowPtrs[k][cols[i]];
                if (a != 0) {
                    rs->mul_add(targets[k], shards[cols[i]], a, n);
                }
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
            const uint8_t* scale = gf_mul_table[inv];
            for (int j = r; j < gaps; ++j) {
                dr[j] = scale[dr[j]];
            }
            rs->mul(target, inv, n);
        }
        for (int k = r + 1; k < gaps; ++k) {
            uint8_t* dk = d + k * gaps;
            const uint8_t c = dk[r];
            if (c == 0) {
                continue;
            }
            // Columns left of r are already 0 in row r.
            const uint8_t* times = gf_mul_table[c];
            for (int j = r; j < gaps; ++j) {
                dk[j] ^= times[dr[j]];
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
