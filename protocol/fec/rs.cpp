// Systematic Reed-Solomon over GF(2^8) with a Cauchy parity matrix. Encoding
// and decoding run on the set's multi-output kernel where it applies (several
// outputs per pass over the sources), else row by row on the one-region
// kernels; up to 8 erased data shards are solved on the small matrix and
// restored in one pass, more by elimination on the erased regions.
// A codec keeps the kernel's constants for its matrix and for its last few loss
// patterns: a 240-byte audio block costs little more than that setup, and loss
// patterns repeat. A copy of the matrix they came from is compared at every
// call, since callers install their own matrix whenever they like.
#include "rs.h"

#include "gf256.h"

#include <climits>
#include <cstdlib>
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

// Up to this many loss patterns keep their prepared constants.
constexpr int RS_CACHED_PATTERNS = 4;

// A loss pattern worked out from the parity matrix: everything either decode
// pass needs, before any constant is expanded for a kernel.
struct rs_solution {
    int gaps;  // erased data shards
    int ncols; // present data shards
    // Solved on the small matrix: sources holds the present data shards, then
    // the parity shards read, and solveRows the rows of D^-1 spread over them.
    // Otherwise the elimination runs on the regions with D in the scratch area.
    bool fused;
    uint8_t erased[RS_MAX_SHARDS]; // in increasing order
    uint8_t rows[RS_MAX_SHARDS];   // the parity row that rebuilds each of them
    uint8_t sources[RS_MAX_SHARDS];
    const uint8_t* parityRows[RS_MAX_SHARDS]; // row rows[k] of the parity matrix
    const uint8_t* solveRows[RS_FUSED_MAX_GAPS];
    uint8_t solve[RS_FUSED_MAX_GAPS][RS_MAX_SHARDS];
};

// The prepared constants of one loss pattern. block holds erased[gaps],
// rows[gaps] and, for the elimination, D (gaps × gaps), then at planOffset the
// kernel's plan: over the solve rows when fused, else over the parity rows of
// the erasures (the pass that removes the present data).
struct rs_pattern {
    uint64_t key[4]; // bit i: shard i is missing
    int gaps;        // 0: an empty slot
    bool fused;
    size_t planOffset;
    uint8_t* block;
    size_t capacity;
};

} // namespace

struct reed_solomon_cache {
    obl_mul_add_fn mul_add;          // the kernel set the plans belong to
    const obl_dot_kernels* kernels; // its multi-output kernels
    uint8_t* matrix;                 // the parity matrix the plans were made from
    bool encodeReady;
    uint8_t* encodePlan;
    size_t encodeCapacity;
    rs_pattern patterns[RS_CACHED_PATTERNS]; // most recently used first
};

namespace {

// Makes *block hold at least need bytes, 64-byte aligned; its contents are not
// kept. false (and an empty block) when allocation fails.
bool rs_reserve(uint8_t** block, size_t* capacity, size_t need)
{
    if (*capacity >= need) {
        return true;
    }
    obl_free(*block);
    *block = static_cast<uint8_t*>(obl_alloc(1, need, 64));
    *capacity = *block != nullptr ? need : 0;
    return *block != nullptr;
}

void rs_cache_forget(reed_solomon_cache* cache)
{
    cache->encodeReady = false;
    for (rs_pattern& pattern : cache->patterns) {
        pattern.gaps = 0;
    }
}

void rs_cache_free(reed_solomon_cache* cache)
{
    if (cache == nullptr) {
        return;
    }
    obl_free(cache->encodePlan);
    for (rs_pattern& pattern : cache->patterns) {
        obl_free(pattern.block);
    }
    free(cache->matrix);
    free(cache);
}

// Bit i set when marks[i] is non-zero, for count <= 8 marks: a word at a time
// instead of a compare and a shift per mark. Under 8 marks, two overlapping
// loads cover them without a loop.
inline uint64_t rs_lost_bits8(const uint8_t* marks, int count)
{
    uint64_t m;
    if (count == 8) {
        memcpy(&m, marks, 8);
    } else if (count >= 4) {
        uint32_t low, high;
        memcpy(&low, marks, 4);
        memcpy(&high, marks + count - 4, 4);
        m = low | (uint64_t)high << (8 * (count - 4));
    } else {
        // 1 to 3 marks: the first, the middle and the last one.
        m = marks[0] | (uint64_t)marks[count / 2] << (8 * (count / 2)) |
            (uint64_t)marks[count - 1] << (8 * (count - 1));
    }
    // The top bit of every non-zero byte, moved to the bottom of the byte, then
    // the eight bits gathered into the top byte by the multiply.
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t nonzero = ((((m & low7) + low7) | m) & ~low7) >> 7;
    return (nonzero * 0x0102040810204080ull) >> 56;
}

// The key of a loss pattern: bit i set when shard i is missing.
inline void rs_pattern_key(const uint8_t* marks, int ts, uint64_t* key)
{
    key[0] = key[1] = key[2] = key[3] = 0;
    for (int base = 0, w = 0; base < ts; base += 64, ++w) {
        const int end = ts - base < 64 ? ts - base : 64;
        uint64_t bits = 0;
        int i = 0;
        for (; i + 8 <= end; i += 8) {
            bits |= rs_lost_bits8(marks + base + i, 8) << i;
        }
        if (i < end) {
            bits |= rs_lost_bits8(marks + base + i, end - i) << i;
        }
        key[w] = bits;
    }
}

// Whether the key has a bit below ds: a data shard missing.
inline bool rs_any_data_lost(const uint64_t* key, int ds)
{
    if (ds < 64) {
        return (key[0] & ((1ull << ds) - 1)) != 0;
    }
    int w = 0;
    for (; 64 * w + 64 <= ds; ++w) {
        if (key[w] != 0) {
            return true;
        }
    }
    return 64 * w < ds && (key[w] & ((1ull << (ds - 64 * w)) - 1)) != 0;
}

// memcmp's answer without its call for the small matrices (audio: 8 bytes),
// where the call would be a fair part of the whole decode.
inline bool rs_same_bytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    if (n > 64) {
        return memcmp(a, b, n) == 0;
    }
    uint64_t differ = 0;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        differ |= x ^ y;
    }
    for (; k < n; ++k) {
        differ |= (uint64_t)(a[k] ^ b[k]);
    }
    return differ == 0;
}

// The codec's prepared constants after a change of matrix or kernel set, or
// before there were any: see rs_cache_for.
__attribute__((noinline)) reed_solomon_cache* rs_cache_renew(reed_solomon* rs)
{
    const size_t matrixSize = (size_t)rs->parity_shards * (size_t)rs->data_shards;
    reed_solomon_cache* cache = rs->cache;
    if (cache == nullptr) {
        if (!rs->may_cache) {
            return nullptr;
        }
        const obl_dot_kernels* kernels = obl_dot_kernels_for(rs->mul_add);
        if (kernels == nullptr) {
            return nullptr;
        }
        cache = static_cast<reed_solomon_cache*>(calloc(1, sizeof(reed_solomon_cache)));
        if (cache == nullptr) {
            return nullptr;
        }
        cache->matrix = static_cast<uint8_t*>(malloc(matrixSize));
        if (cache->matrix == nullptr) {
            free(cache);
            return nullptr;
        }
        cache->mul_add = rs->mul_add;
        cache->kernels = kernels;
        memcpy(cache->matrix, rs->parity_matrix, matrixSize);
        rs->cache = cache;
        return cache;
    }
    if (cache->mul_add != rs->mul_add) {
        rs_cache_forget(cache);
        cache->mul_add = rs->mul_add;
        cache->kernels = obl_dot_kernels_for(rs->mul_add);
    }
    if (cache->kernels == nullptr) {
        return nullptr;
    }
    if (!rs_same_bytes(cache->matrix, rs->parity_matrix, matrixSize)) {
        rs_cache_forget(cache);
        memcpy(cache->matrix, rs->parity_matrix, matrixSize);
    }
    return cache;
}

// The codec's prepared constants, emptied first if the matrix or the kernel set
// changed since they were made; null when the codec keeps none (built in a
// caller's buffer, a set without a multi-output kernel, allocation failure).
inline reed_solomon_cache* rs_cache_for(reed_solomon* rs)
{
    reed_solomon_cache* cache = rs->cache;
    if (cache != nullptr && cache->mul_add == rs->mul_add && cache->kernels != nullptr &&
        rs_same_bytes(cache->matrix, rs->parity_matrix, (size_t)rs->parity_shards * (size_t)rs->data_shards)) {
        return cache;
    }
    return rs_cache_renew(rs);
}

// The encoder's plan, prepared at the first call for this matrix; null when it
// cannot be allocated.
const void* rs_encode_plan(const reed_solomon* rs, reed_solomon_cache* cache)
{
    if (cache->encodeReady) {
        return cache->encodePlan;
    }
    const int ds = rs->data_shards;
    const int ps = rs->parity_shards;
    if (!rs_reserve(&cache->encodePlan, &cache->encodeCapacity, cache->kernels->plan_size(ps, ds))) {
        return nullptr;
    }
    uint8_t* plan = cache->encodePlan;
    uint8_t cols[RS_MAX_SHARDS];
    uint8_t outs[RS_MAX_SHARDS];
    const uint8_t* rows[RS_MAX_SHARDS];
    for (int c = 0; c < ds; ++c) {
        cols[c] = (uint8_t)c;
    }
    for (int r = 0; r < ps; ++r) {
        outs[r] = (uint8_t)(ds + r);
        rows[r] = cache->matrix + r * ds;
    }
    cache->kernels->prepare(plan, ps, outs, cols, ds, rows);
    cache->encodeReady = true;
    return plan;
}

// Works out a loss pattern of gaps erased data shards, with at least as many
// parity shards present: each erasure takes the next present parity shard. D
// (gaps × gaps) goes to the scratch area; with tryFused, gaps <= 8, it is
// inverted there and the solve rows made, unless a zero pivot of an installed
// matrix leaves D as it was for the elimination (which meets the same pivot).
void rs_work_out(reed_solomon* rs, const uint8_t* marks, int gaps, bool tryFused, rs_solution* sol)
{
    const int ds = rs->data_shards;
    sol->gaps = gaps;
    sol->ncols = 0;
    int k = 0;
    for (int c = 0; c < ds; ++c) {
        if (marks[c]) {
            sol->erased[k++] = (uint8_t)c;
        } else {
            sol->sources[sol->ncols++] = (uint8_t)c;
        }
    }
    int next = ds;
    for (k = 0; k < gaps; ++k) {
        while (marks[next]) {
            ++next;
        }
        sol->rows[k] = (uint8_t)(next - ds);
        sol->parityRows[k] = rs->parity_matrix + sol->rows[k] * ds;
        ++next;
    }

    // D[k][j]: coefficient, in erasure k's row, of the column of erasure j.
    uint8_t* d = rs_scratch(rs);
    for (k = 0; k < gaps; ++k) {
        for (int j = 0; j < gaps; ++j) {
            d[k * gaps + j] = sol->parityRows[k][sol->erased[j]];
        }
    }

    // Few erasures: solve on the small matrix instead of on the regions.
    // erased = D^-1 · (parity + present data weighted by the rows), so with
    // D inverted the data comes back in a single pass over the present data
    // and parity shards, each erased buffer written once.
    sol->fused = tryFused && gaps <= RS_FUSED_MAX_GAPS && rs_invert_in_place(d, gaps);
    if (!sol->fused) {
        return;
    }
    // Row k, indexed by shard: D^-1[k][j] at the parity shard of erasure j,
    // and the sum over j of D^-1[k][j] · (row of erasure j) at the data shards.
    // Only the entries of the shards read are filled.
    const int ncols = sol->ncols;
    for (k = 0; k < gaps; ++k) {
        const uint8_t* inv = d + k * gaps;
        uint8_t* solve = sol->solve[k];
        if (ncols >= RS_SOLVE_KERNEL_COLUMNS) {
            rs->mul_copy(solve, sol->parityRows[0], inv[0], (uint32_t)ds);
            for (int j = 1; j < gaps; ++j) {
                rs->mul_add(solve, sol->parityRows[j], inv[j], (uint32_t)ds);
            }
        } else {
            for (int i = 0; i < ncols; ++i) {
                const int c = sol->sources[i];
                uint8_t sum = 0;
                for (int j = 0; j < gaps; ++j) {
                    sum ^= gf_mul_table[inv[j]][sol->parityRows[j][c]];
                }
                solve[c] = sum;
            }
        }
        for (int j = 0; j < gaps; ++j) {
            solve[ds + sol->rows[j]] = inv[j];
        }
        sol->solveRows[k] = solve;
    }
    for (int j = 0; j < gaps; ++j) {
        sol->sources[ncols + j] = (uint8_t)(ds + sol->rows[j]);
    }
}

// The elimination on the erased regions, which hold their parity shard plus the
// present data weighted by their row; d (gaps × gaps) is D, used up.
void rs_eliminate(reed_solomon* rs, uint8_t* const* targets, int gaps, uint8_t* d, uint32_t n)
{
    // Forward elimination. Every leading minor of D is a square submatrix of the
    // parity matrix, hence invertible: no pivot is ever 0.
    for (int r = 0; r < gaps; ++r) {
        uint8_t* dr = d + r * gaps;
        uint8_t* target = targets[r];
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
            rs->mul_add(targets[k], target, c, n);
        }
    }

    // Back substitution on the unit upper triangle.
    for (int r = gaps - 1; r >= 1; --r) {
        const uint8_t* source = targets[r];
        for (int k = 0; k < r; ++k) {
            const uint8_t c = d[k * gaps + r];
            if (c != 0) {
                rs->mul_add(targets[k], source, c, n);
            }
        }
    }
}

// The cached constants of the loss pattern, made now (in the least recently
// used slot) when it is not among them; null when they cannot be allocated.
// The pattern found or made moves to the front.
// Works out a new pattern into the slot and prepares its constants; false (the
// slot left empty) when they cannot be allocated. Out of line: the solution is
// kilobytes of stack that the calls finding their pattern cached need not set up.
__attribute__((noinline)) bool rs_pattern_make(reed_solomon* rs, const reed_solomon_cache* cache,
                                               rs_pattern* pattern, const uint64_t* key, const uint8_t* marks,
                                               int gaps)
{
    pattern->gaps = 0;
    rs_solution sol;
    rs_work_out(rs, marks, gaps, true, &sol);
    const size_t head = (size_t)2 * gaps + (sol.fused ? 0 : (size_t)gaps * gaps);
    const size_t planOffset = (head + 63) & ~(size_t)63;
    const int planSources = sol.fused ? sol.ncols + gaps : sol.ncols;
    if (!rs_reserve(&pattern->block, &pattern->capacity,
                    planOffset + cache->kernels->plan_size(gaps, planSources))) {
        return false;
    }
    memcpy(pattern->block, sol.erased, (size_t)gaps);
    memcpy(pattern->block + gaps, sol.rows, (size_t)gaps);
    if (!sol.fused) {
        memcpy(pattern->block + 2 * gaps, rs_scratch(rs), (size_t)gaps * gaps);
    }
    cache->kernels->prepare(pattern->block + planOffset, gaps, sol.erased, sol.sources, planSources,
                            sol.fused ? sol.solveRows : sol.parityRows);
    memcpy(pattern->key, key, sizeof(pattern->key));
    pattern->fused = sol.fused;
    pattern->planOffset = planOffset;
    pattern->gaps = gaps;
    return true;
}

// Moves the pattern in the slot to the front, the others one slot back.
rs_pattern* rs_pattern_to_front(reed_solomon_cache* cache, int slot)
{
    if (slot != 0) {
        const rs_pattern moved = cache->patterns[slot];
        for (int i = slot; i > 0; --i) {
            cache->patterns[i] = cache->patterns[i - 1];
        }
        cache->patterns[0] = moved;
    }
    return &cache->patterns[0];
}

// The cached pattern of the key, moved to the front, or null.
const rs_pattern* rs_pattern_find(reed_solomon_cache* cache, const uint64_t* key)
{
    for (int slot = 0; slot < RS_CACHED_PATTERNS; ++slot) {
        const rs_pattern& p = cache->patterns[slot];
        const uint64_t differ = (p.key[0] ^ key[0]) | (p.key[1] ^ key[1]) | (p.key[2] ^ key[2]) | (p.key[3] ^ key[3]);
        if (p.gaps != 0 && differ == 0) {
            return rs_pattern_to_front(cache, slot);
        }
    }
    return nullptr;
}

// A new pattern in place of the least recently used one, moved to the front;
// null when its constants cannot be allocated.
const rs_pattern* rs_pattern_add(reed_solomon* rs, reed_solomon_cache* cache, const uint64_t* key,
                                 const uint8_t* marks, int gaps)
{
    const int last = RS_CACHED_PATTERNS - 1;
    if (!rs_pattern_make(rs, cache, &cache->patterns[last], key, marks, gaps)) {
        return nullptr;
    }
    return rs_pattern_to_front(cache, last);
}

// The rest of a cached elimination pattern, after its plan removed the present
// data from the erased buffers. Out of line: the common pattern, a few
// erasures, is fused and ends at the plan.
__attribute__((noinline)) void rs_decode_eliminate(reed_solomon* rs, const rs_pattern* pattern, uint8_t** shards,
                                                   uint32_t n)
{
    const int gaps = pattern->gaps;
    const uint8_t* erased = pattern->block;
    const uint8_t* rows = pattern->block + gaps;
    uint8_t* targets[RS_MAX_SHARDS];
    for (int k = 0; k < gaps; ++k) {
        targets[k] = shards[erased[k]];
        rs->mul_add(targets[k], shards[rs->data_shards + rows[k]], 1, n);
    }
    uint8_t* d = rs_scratch(rs);
    memcpy(d, pattern->block + 2 * gaps, (size_t)gaps * gaps);
    rs_eliminate(rs, targets, gaps, d, n);
}

// Decodes with a cached pattern; n reaches the set's vector width.
inline void rs_decode_prepared(reed_solomon* rs, const reed_solomon_cache* cache, const rs_pattern* pattern,
                               uint8_t** shards, uint32_t n)
{
    cache->kernels->run(pattern->block + pattern->planOffset, shards, n);
    if (!pattern->fused) {
        rs_decode_eliminate(rs, pattern, shards, n);
    }
}

// Decodes without cached constants: worked out and expanded for this call. The
// kernel takes no region shorter than its vector width. Out of line for the
// same reason as rs_pattern_make.
__attribute__((noinline)) int rs_decode_unprepared(reed_solomon* rs, uint8_t** shards, const uint8_t* marks,
                                                   int gaps, uint32_t n)
{
    const int ds = rs->data_shards;
    const obl_dot_fn dot = obl_dot_for(rs->mul_add);
    rs_solution sol;
    rs_work_out(rs, marks, gaps, dot != nullptr && n >= rs->alignment, &sol);
    uint8_t* targets[RS_MAX_SHARDS];
    for (int k = 0; k < gaps; ++k) {
        targets[k] = shards[sol.erased[k]];
    }
    if (sol.fused) {
        dot(targets, gaps, shards, sol.sources, sol.ncols + gaps, sol.solveRows, n);
        return 0;
    }

    // Remove the known data: erased buffer k = its parity shard + the present
    // data weighted by erasure k's row. The multi-output kernel does all the
    // erasures in one pass over the present data, then the parity is added.
    if (dot != nullptr && dot(targets, gaps, shards, sol.sources, sol.ncols, sol.parityRows, n) == 0) {
        for (int k = 0; k < gaps; ++k) {
            rs->mul_add(targets[k], shards[ds + sol.rows[k]], 1, n);
        }
    } else {
        for (int k = 0; k < gaps; ++k) {
            memcpy(targets[k], shards[ds + sol.rows[k]], n);
            for (int i = 0; i < sol.ncols; ++i) {
                const uint8_t a = sol.parityRows[k][sol.sources[i]];
                if (a != 0) {
                    rs->mul_add(targets[k], shards[sol.sources[i]], a, n);
                }
            }
        }
    }
    rs_eliminate(rs, targets, gaps, rs_scratch(rs), n);
    return 0;
}

// Decodes a pattern the codec does not keep (yet): checks there is enough
// parity, then keeps it when it can, else works it out for this call alone.
// Out of line: the calls finding their pattern cached need none of this.
__attribute__((noinline)) int rs_decode_new_pattern(reed_solomon* rs, reed_solomon_cache* cache,
                                                    const uint64_t* key, uint8_t** shards, const uint8_t* marks,
                                                    uint32_t n)
{
    const int ds = rs->data_shards;
    const int ts = rs->total_shards;
    int gaps = 0;
    int present = 0;
    for (int i = 0; i < ts; ++i) {
        if (i < ds) {
            gaps += marks[i] ? 1 : 0;
        } else {
            present += marks[i] ? 0 : 1;
        }
    }
    if (present < gaps) {
        // The block is lost. The erased buffers, in increasing order, receive
        // copies of the present parity shards until those run out, as documented.
        int next = ds;
        for (int c = 0; c < ds; ++c) {
            if (!marks[c]) {
                continue;
            }
            while (next < ts && marks[next]) {
                ++next;
            }
            if (next == ts) {
                break;
            }
            memcpy(shards[c], shards[next++], n);
        }
        return -1;
    }
    const rs_pattern* pattern = cache != nullptr ? rs_pattern_add(rs, cache, key, marks, gaps) : nullptr;
    if (pattern != nullptr) {
        rs_decode_prepared(rs, cache, pattern, shards, n);
        return 0;
    }
    return rs_decode_unprepared(rs, shards, marks, gaps, n);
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
    reed_solomon* rs = reed_solomon_new_static(buffer, size, dataShards, parityShards);
    rs->may_cache = true;
    return rs;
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
    if (rs != nullptr) {
        rs_cache_free(rs->cache);
    }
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
    // The constants come from the codec's plan when it keeps one, else are
    // expanded for this call.
    if (n >= rs->alignment) {
        reed_solomon_cache* cache = rs_cache_for(rs);
        const void* plan = cache != nullptr ? rs_encode_plan(rs, cache) : nullptr;
        if (plan != nullptr && cache->kernels->run(plan, shards, n) == 0) {
            return 0;
        }
    }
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
    const uint32_t n = (uint32_t)blockSize;
    uint64_t key[4];
    rs_pattern_key(marks, rs->total_shards, key);
    if (!rs_any_data_lost(key, rs->data_shards)) {
        return 0;
    }
    // A pattern the codec keeps was decodable when it was made.
    reed_solomon_cache* cache = n >= rs->alignment ? rs_cache_for(rs) : nullptr;
    const rs_pattern* pattern = cache != nullptr ? rs_pattern_find(cache, key) : nullptr;
    if (pattern != nullptr) {
        rs_decode_prepared(rs, cache, pattern, shards, n);
        return 0;
    }
    return rs_decode_new_pattern(rs, cache, key, shards, marks, n);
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
