// The members of every kernel set, for the selection in oblas.cpp. Each vector
// member is compiled for its own instruction set with a per-function target
// attribute, so the library still loads and runs on a processor with only SSE2.
#pragma once

#include "gf256.h"
#include "oblas.h"

// Declares the kernels of each instruction set and holds the macros that generate the vector ones,
// so that sets of different widths share one algorithm. A vector source file supplies load, store,
// XOR and product primitives; one macro turns them into region kernels, the other into dot kernels
// that compute several outputs in one pass. The one-shot dot expands the coefficients of a group
// of outputs and uses them at once, while prepare writes the same expansion into a plan that run
// walks later. The byte tails read gf_mul_table, which has to be built before them.
#define OBL_DECLARE_REGION_KERNELS(prefix)                                             \
    void prefix##_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n);  \
    void prefix##_mul(uint8_t* dst, uint8_t u, uint32_t n);                          \
    void prefix##_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)

// The scalar members have no dot counterpart among the declarations below, which is why a caller
// can be told that a set has no companion and must then fall back on mul_add and mul_copy.
OBL_DECLARE_REGION_KERNELS(obl_scalar);
// The prefix is pasted in front of _mul_add, _mul and _mul_copy. OBL_DEFINE_REGION_KERNELS builds
// its names in the same way, so a declaration and its definition meet at link time only if both
// are given the same prefix.
OBL_DECLARE_REGION_KERNELS(obl_ssse3);
OBL_DECLARE_REGION_KERNELS(obl_ssse3_gfni);
// In the generated region kernels, mul_add returns at once for u = 0, since adding 0 · src changes
// nothing, and takes the XOR path for u = 1. mul_copy and mul have no such shortcuts: u = 0 runs
// the full loop and fills the region with zeros, and u = 1 copies it through the product. Results
// are right for every u, but a caller that wants a plain copy or a clear pays for a
// multiplication.
OBL_DECLARE_REGION_KERNELS(obl_avx2);
// src and dst may be the same region or two separate ones, but not shifted against each other. A
// step loads its four source vectors before it stores, so identical regions work. With dst = src +
// 8, though, the stores of one step would change source bytes that the next step has yet to load.
OBL_DECLARE_REGION_KERNELS(obl_avx2_gfni);
// The generated code hands its tail both the context and u, because tails differ in what they use:
// the AVX-512 ones multiply through the context and ignore u, while the AVX2 ones use the context
// for 16 bytes and u for the table row.
OBL_DECLARE_REGION_KERNELS(obl_avx512);
OBL_DECLARE_REGION_KERNELS(obl_avx512_gfni);

// There is one mask kernel per vector width and none for GFNI: adding u where a bit is set
// involves no multiplication, so the affine transform has nothing to offer here.
void obl_scalar_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);
void obl_ssse3_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);
void obl_avx2_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);
// Besides pairs of words, this one must deal with a single word left over, so n does not have to
// be a multiple of 64.
void obl_avx512_mask_add(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);

// The plan functions go in a fixed order: plan_size for the number of bytes, prepare with the same
// ndst and ncols, then run as often as wanted. A plan can't move between prefixes, because group
// limit and constant form are compiled in: obl_avx2 writes groups of up to 4 outputs with one-byte
// constants, obl_avx2_gfni groups of up to 6 with eight-byte ones. run reads the plan without
// changing it, so one plan can serve many sets of regions.
#define OBL_DECLARE_DOT_KERNEL(prefix)                                                                     \
    int prefix##_dot(uint8_t* const* dst, int ndst, uint8_t* const* src, const uint8_t* cols, int ncols,  \
                     const uint8_t* const* rows, uint32_t n);                                             \
    size_t prefix##_dot_plan_size(int ndst, int ncols);                                                   \
    void prefix##_dot_prepare(void* plan, int ndst, const uint8_t* outs, const uint8_t* cols, int ncols,  \
                              const uint8_t* const* rows);                                                \
    int prefix##_dot_run(const void* plan, uint8_t* const* regions, uint32_t n)

// A generated dot call takes its outputs group by group. For each group, prefix_dot_expand
// collects the sources that matter and their constants, prefix_dot_run_group picks the template
// instance for that number of outputs, and prefix_dot_group moves prefix_dot_step along the
// region. A step keeps its sums in local accumulators and stores them only after the last source,
// so dst is never read: old contents don't matter and need not be cleared.
OBL_DECLARE_DOT_KERNEL(obl_ssse3);
// prefix_dot_expand writes the constants of a column before it knows whether the column counts;
// nsrc advances only if one of them is nonzero, so a column of zeros is overwritten by the next.
// For two outputs and columns (3, 0), (0, 0), (5, 7) the constants end up as 3, 0, 5, 7 with two
// live sources. A column with a single nonzero entry stays, and its zero entries add nothing.
OBL_DECLARE_DOT_KERNEL(obl_ssse3_gfni);
// With 32-byte steps and n = 1400, 43 steps reach byte 1376 and a final one starts at 1368,
// writing bytes 1368 to 1375 twice. That is harmless because a step stores whole sums instead of
// adding to dst. It also shows why an output must not overlap a source: the final step loads
// source bytes again after outputs have been stored.
OBL_DECLARE_DOT_KERNEL(obl_avx2);
// Here a step covers two vectors, 64 bytes. Of 1400 bytes, 21 steps take 1344 and the last starts
// at 1336. A region of 48 bytes is shorter than one step, so prefix_dot_group drops to single
// vectors, one at 0 and one at 16. Below 32 bytes even that would start before the region, hence
// the early -1 from dot and run.
OBL_DECLARE_DOT_KERNEL(obl_avx2_gfni);
// The local arrays of dot and prepare have room for 256 sources, as many as a byte index can name,
// so ncols must not exceed 256. The constants take 256 × GMAX entries on the stack: 2048 bytes for
// this set, and 16384 for its affine sibling, whose entries are eight bytes wide. No heap memory
// is used.
OBL_DECLARE_DOT_KERNEL(obl_avx512);
// In prefix_dot_run_group, the cases above GMAX name the one-output instance, so no larger
// template is built than the set can use; a group never exceeds GMAX, so those cases aren't taken.
// A group with no live source still runs: its accumulators stay zero and the outputs are filled
// with zeros, as an empty sum requires. With ndst = 0 there are no groups, and the call returns 0
// without writing.
OBL_DECLARE_DOT_KERNEL(obl_avx512_gfni);

// Byte-at-a-time tails shared by every member: the bytes after the last whole
// vector go through row u of gf_mul_table.
static inline void obl_tail_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)
{
    // Row u holds the product of u with each of the 256 byte values, so one lookup does a
    // multiplication. n = 0 is normal here: a region that is a multiple of the vector width leaves
    // nothing over.
    const uint8_t* row = gf_mul_table[u];
    for (uint32_t k = 0; k < n; ++k) {
        // Addition in the field is XOR, so running the same call twice restores dst, provided src
        // is a separate region.
        dst[k] ^= row[src[k]];
    }
}

static inline void obl_tail_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)
{
    // dst may be the same pointer as src, and mul depends on it, since it calls mul_copy in place.
    // Each byte is read before that same position is written, and no later step looks at it again.
    const uint8_t* row = gf_mul_table[u];
    for (uint32_t k = 0; k < n; ++k) {
        dst[k] = row[src[k]];
    }
}

static inline void obl_tail_xor(uint8_t* dst, const uint8_t* src, uint32_t n)
{
    uint32_t k = 0;
    // Four bytes go at a time, copied through memcpy because the regions carry no alignment
    // promise and a cast pointer would break the aliasing rules. XOR works on each bit alone, so
    // the byte order of the processor has no effect on the result.
    for (; k + 4 <= n; k += 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, dst + k, 4);
        __builtin_memcpy(&b, src + k, 4);
        a ^= b;
        __builtin_memcpy(dst + k, &a, 4);
    }
    // At most three bytes are left: n = 15 takes three words and then bytes 12 to 14.
    for (; k < n; ++k) {
        dst[k] ^= src[k];
    }
}

// The last n % 32 bits of a mask: taken from the word after the whole ones,
// masked to those bits, one set bit at a time. n < 32 here.
static inline void obl_tail_mask_add(uint8_t* dst, const uint32_t* word, uint8_t u, uint32_t n)
{
    // This test must come before the word is read: when the length is a multiple of 32, the
    // pointer stands just past the last whole word, where the caller's array may end.
    if (n == 0) {
        return;
    }
    // Bits at n and above are cleared, so stray ones in the last word can't reach bytes past the
    // region: n = 5 keeps the mask 0x1F. A value of 32 would shift by the full width of the type,
    // which is undefined; callers pass n % 32.
    uint32_t w = *word & ((1u << n) - 1u);
    while (w != 0) {
        // The builtin has no defined result for 0, which the loop condition rules out. The index
        // is below n, because higher bits were masked off above.
        dst[__builtin_ctz(w)] ^= u;
        // Clears the lowest set bit, so the loop runs once per marked byte instead of once per
        // bit: 0x14 touches dst[2], becomes 0x10, touches dst[4] and ends at 0.
        w &= w - 1u;
    }
}

// COEF_MAKE members for OBL_DEFINE_DOT_KERNEL: the coefficient itself (the
// byte-shuffle loop loads its nibble tables), or its GFNI affine matrix.
static inline uint8_t obl_coef_byte(uint8_t u)
{
    // A plan thus holds one byte per coefficient. CTX_FROM must then be the set's function that
    // builds a context from u, and the loop calls it for every source and output in each step: two
    // 16-byte table loads instead of a larger plan.
    return u;
}

static inline uint64_t obl_coef_affine(uint8_t u)
{
    // The matrix is looked up once, when the coefficients are expanded; the loop then only
    // broadcasts eight bytes. run reads these constants straight from the plan through a uint64_t
    // pointer, so a plan buffer for an affine set has to start on an 8-byte boundary.
    return gf_affine[u];
}

// Stamps out mul_add, mul_copy and mul of one vector member, so that the
// byte-shuffle and affine members of a width share one loop shape. The member's
// file supplies, each usable under TARGET, for a vector type VEC of W bytes:
//   CTX_MAKE(u) -> CTX    the constants for multiplying by u
//   PRODUCT(ctx, v)       the vector of products u·v
//   LOAD(p), STORE(p, v)  unaligned access; XORV(a, b) the XOR of two vectors
//   XOR_REGION(dst, src, n)  the u = 1 path
//   TAIL_MUL_ADD(ctx, dst, src, u, n), TAIL_MUL_COPY(...)  the last n < W bytes
// Main loop four vectors per step, then single vectors, then the tail.
// mul is mul_copy in place: every vector is read before its own bytes are written.
#define OBL_DEFINE_REGION_KERNELS(prefix, TARGET, VEC, W, CTX, CTX_MAKE, PRODUCT, LOAD, STORE, XORV, \
                                  XOR_REGION, TAIL_MUL_ADD, TAIL_MUL_COPY)                           \
    TARGET void prefix##_mul_add(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)            \
    {                                                                                                \
        if (u == 0) {                                                                                \
            return;                                                                                  \
        }                                                                                            \
        if (u == 1) {                                                                                \
            XOR_REGION(dst, src, n);                                                                 \
            return;                                                                                  \
        }                                                                                            \
        const CTX c = CTX_MAKE(u);                                                                   \
        uint32_t k = 0;                                                                              \
        for (; k + 4 * (W) <= n; k += 4 * (W)) {                                                     \
            const VEC p0 = PRODUCT(c, LOAD(src + k));                                                \
            const VEC p1 = PRODUCT(c, LOAD(src + k + (W)));                                          \
            const VEC p2 = PRODUCT(c, LOAD(src + k + 2 * (W)));                                      \
            const VEC p3 = PRODUCT(c, LOAD(src + k + 3 * (W)));                                      \
            STORE(dst + k, XORV(LOAD(dst + k), p0));                                                 \
            STORE(dst + k + (W), XORV(LOAD(dst + k + (W)), p1));                                     \
            STORE(dst + k + 2 * (W), XORV(LOAD(dst + k + 2 * (W)), p2));                             \
            STORE(dst + k + 3 * (W), XORV(LOAD(dst + k + 3 * (W)), p3));                             \
        }                                                                                            \
        for (; k + (W) <= n; k += (W)) {                                                             \
            STORE(dst + k, XORV(LOAD(dst + k), PRODUCT(c, LOAD(src + k))));                          \
        }                                                                                            \
        TAIL_MUL_ADD(c, dst + k, src + k, u, n - k);                                                 \
    }                                                                                                \
                                                                                                     \
    TARGET void prefix##_mul_copy(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n)           \
    {                                                                                                \
        const CTX c = CTX_MAKE(u);                                                                   \
        uint32_t k = 0;                                                                              \
        for (; k + 4 * (W) <= n; k += 4 * (W)) {                                                     \
            const VEC p0 = PRODUCT(c, LOAD(src + k));                                                \
            const VEC p1 = PRODUCT(c, LOAD(src + k + (W)));                                          \
            const VEC p2 = PRODUCT(c, LOAD(src + k + 2 * (W)));                                      \
            const VEC p3 = PRODUCT(c, LOAD(src + k + 3 * (W)));                                      \
            STORE(dst + k, p0);                                                                      \
            STORE(dst + k + (W), p1);                                                                \
            STORE(dst + k + 2 * (W), p2);                                                            \
            STORE(dst + k + 3 * (W), p3);                                                            \
        }                                                                                            \
        for (; k + (W) <= n; k += (W)) {                                                             \
            STORE(dst + k, PRODUCT(c, LOAD(src + k)));                                               \
        }                                                                                            \
        TAIL_MUL_COPY(c, dst + k, src + k, u, n - k);                                                \
    }                                                                                                \
                                                                                                     \
    TARGET void prefix##_mul(uint8_t* dst, uint8_t u, uint32_t n)                                    \
    {                                                                                                \
        prefix##_mul_copy(dst, dst, u, n);                                                           \
    }

// Table tails in the shape TAIL_MUL_ADD / TAIL_MUL_COPY take.
#define OBL_TABLE_TAIL_MUL_ADD(c, dst, src, u, n) obl_tail_mul_add(dst, src, u, n)
// The context argument is dropped, as row u of the table takes its place. That keeps the
// five-argument form the region macro uses, so a member with no vector step for its tail can plug
// this in. u must be the constant the context was made from, or the tail would multiply by a
// different one than the main loop.
#define OBL_TABLE_TAIL_MUL_COPY(c, dst, src, u, n) obl_tail_mul_copy(dst, src, u, n)

// The layout of a prepared product (see obl_dot_prepare_fn), the same for every
// member: this header, then one record per group of outputs. A record is a
// obl_dot_plan_group, the indices of the group's g outputs and of its nsrc live
// sources (padded to 8 bytes together), then nsrc × g constants in the
// member's COEF form, source by source. Every record is a multiple of 8 bytes,
// so the constants stay 8-byte aligned.
struct obl_dot_plan_header {
    uint32_t ndst;
    // run walks this many records and has no other end mark. Two 32-bit fields make the header 8
    // bytes long, so the first record starts as well aligned as the plan itself.
    uint32_t groups;
};

struct obl_dot_plan_group {
    // At least 1 and at most the set's GMAX. It selects the template instance, and it is also the
    // stride of the constants: those of source i start at entry i × g, with output j at i × g + j.
    uint16_t g;
    // Can be 0, when the coefficients of the group are all zero, and can reach 256, which a byte
    // could not hold. The source indices follow the g output indices directly, so source i is
    // named by index byte g + i.
    uint16_t nsrc;
    // run adds this to its position to reach the next record. Take an affine group of 5 outputs
    // and 10 live sources: 8 bytes for this struct, 15 index bytes padded to 16, and 10 × 5 × 8 =
    // 400 bytes of constants make 424. prepare moves ahead by the same field, so writer and reader
    // stay in step.
    uint32_t bytes; // the whole record
};

static inline size_t obl_dot_round8(size_t n)
{
    // Adding 7 and clearing the low three bits rounds up: 0 stays 0, 1 to 8 give 8, 9 gives 16.
    // prepare uses it to place the constants behind the indices and run uses it to find them, so
    // both must round alike. plan_size applies it to ncols + GMAX, the largest index list a group
    // can have, which makes its answer an upper bound when sources drop out.
    return (n + 7) & ~(size_t)7;
}

// Outputs of one pass: groups of at most gmax, as even as possible (10 outputs
// go as 5 + 5 rather than gmax + the rest). The size of the group starting at
// output j0 when `groups` groups are left.
static inline int obl_dot_group_count(int ndst, int gmax)
{
    // A division rounded up: 10 outputs with a limit of 4 need (10 + 3) / 4 = 3 groups, and 0
    // outputs need none. dot, prepare and plan_size call this with the same GMAX, so the number of
    // records that plan_size makes room for is the number that prepare writes.
    return (ndst + gmax - 1) / gmax;
}

static inline int obl_dot_group_size(int ndst, int j0, int groups)
{
    // Divides the outputs still to do by the groups left, rounding up, so larger groups come
    // first. With 10 outputs and 3 groups the sizes are (10 + 2) / 3 = 4, then (6 + 1) / 2 = 3,
    // then 3. The caller must add each size to j0 and lower groups by one before the next call;
    // the last group then takes all that remains, and groups never reaches 0 inside the loop. No
    // size exceeds gmax, since the outputs left never outnumber groups × gmax.
    return (ndst - j0 + groups - 1) / groups;
}

// Stamps out the multi-output kernel of one vector member (see obl_dot_fn and
// obl_dot_kernels), from the same primitives as OBL_DEFINE_REGION_KERNELS plus
// ZERO() -> VEC, with the constants of a coefficient u prepared in two stages:
// COEF_MAKE(u) -> COEF once (a compact form the loop reads: per call in
// prefix_dot, once per plan in prefix_dot_prepare), CTX_FROM(COEF) -> CTX in
// the loop.
// GMAX outputs share one pass: each source vector is loaded once and feeds
// GMAX accumulators held in registers, and every output vector is stored once.
// The last step of a region overlaps the one before it when n is not a
// multiple of its size: it recomputes the same bytes, so no byte tail is needed.
#define OBL_DEFINE_DOT_KERNEL(prefix, TARGET, VEC, W, GMAX, UNROLL, COEF, COEF_MAKE, CTX_FROM, PRODUCT, LOAD, \
                              STORE, XORV, ZERO)                                                         \
    template <int G, int U>                                                                              \
    TARGET __attribute__((always_inline)) static inline void prefix##_dot_step(                          \
        uint8_t* const* out, const uint8_t* const* srcs, int nsrc, const COEF* coefs, uint32_t k)        \
    {                                                                                                    \
        VEC acc[U][G];                                                                                   \
        for (int x = 0; x < U; ++x) {                                                                    \
            for (int j = 0; j < G; ++j) {                                                                \
                acc[x][j] = ZERO();                                                                      \
            }                                                                                            \
        }                                                                                                \
        const COEF* u = coefs;                                                                           \
        for (int i = 0; i < nsrc; ++i, u += G) {                                                         \
            VEC v[U];                                                                                    \
            for (int x = 0; x < U; ++x) {                                                                \
                v[x] = LOAD(srcs[i] + k + x * (W));                                                      \
            }                                                                                            \
            for (int j = 0; j < G; ++j) {                                                                \
                const auto c = CTX_FROM(u[j]);                                                           \
                for (int x = 0; x < U; ++x) {                                                            \
                    acc[x][j] = XORV(acc[x][j], PRODUCT(c, v[x]));                                       \
                }                                                                                        \
            }                                                                                            \
        }                                                                                                \
        for (int x = 0; x < U; ++x) {                                                                    \
            for (int j = 0; j < G; ++j) {                                                                \
                STORE(out[j] + k + x * (W), acc[x][j]);                                                  \
            }                                                                                            \
        }                                                                                                \
    }                                                                                                    \
                                                                                                         \
    /* UNROLL vectors per step; the bytes after the last whole step are */                               \
    /* covered by steps that end exactly at n. n >= W here. */                                            \
    template <int G>                                                                                     \
    TARGET static void prefix##_dot_group(uint8_t* const* dst, const uint8_t* const* srcs, int nsrc,     \
                                          const COEF* coefs, uint32_t n)                                 \
    {                                                                                                    \
        uint8_t* out[G];                                                                                 \
        for (int j = 0; j < G; ++j) {                                                                    \
            out[j] = dst[j];                                                                             \
        }                                                                                                \
        uint32_t k = 0;                                                                                  \
        for (; k + (UNROLL) * (W) <= n; k += (UNROLL) * (W)) {                                           \
            prefix##_dot_step<G, UNROLL>(out, srcs, nsrc, coefs, k);                                     \
        }                                                                                                \
        if (k == n) {                                                                                    \
            return;                                                                                      \
        }                                                                                                \
        if (n >= (UNROLL) * (W)) {                                                                       \
            prefix##_dot_step<G, UNROLL>(out, srcs, nsrc, coefs, n - (UNROLL) * (W));                    \
            return;                                                                                      \
        }                                                                                                \
        for (; k + (W) <= n; k += (W)) {                                                                 \
            prefix##_dot_step<G, 1>(out, srcs, nsrc, coefs, k);                                          \
        }                                                                                                \
        if (k < n) {                                                                                     \
            prefix##_dot_step<G, 1>(out, srcs, nsrc, coefs, n - (W));                                    \
        }                                                                                                \
    }                                                                                                    \
                                                                                                         \
    TARGET static void prefix##_dot_run_group(int g, uint8_t* const* dst, const uint8_t* const* srcs,    \
                                              int nsrc, const COEF* coefs, uint32_t n)                   \
    {                                                                                                    \
        switch (g) {                                                                                     \
        case 1: prefix##_dot_group<1>(dst, srcs, nsrc, coefs, n); break;                                 \
        case 2: prefix##_dot_group<(GMAX) >= 2 ? 2 : 1>(dst, srcs, nsrc, coefs, n); break;               \
        case 3: prefix##_dot_group<(GMAX) >= 3 ? 3 : 1>(dst, srcs, nsrc, coefs, n); break;               \
        case 4: prefix##_dot_group<(GMAX) >= 4 ? 4 : 1>(dst, srcs, nsrc, coefs, n); break;               \
        case 5: prefix##_dot_group<(GMAX) >= 5 ? 5 : 1>(dst, srcs, nsrc, coefs, n); break;               \
        case 6: prefix##_dot_group<(GMAX) >= 6 ? 6 : 1>(dst, srcs, nsrc, coefs, n); break;               \
        case 7: prefix##_dot_group<(GMAX) >= 7 ? 7 : 1>(dst, srcs, nsrc, coefs, n); break;               \
        default: prefix##_dot_group<(GMAX) >= 8 ? 8 : 1>(dst, srcs, nsrc, coefs, n); break;              \
        }                                                                                                \
    }                                                                                                    \
                                                                                                         \
    /* The live sources of the g outputs whose rows are given, and their */                              \
    /* constants, g per source: a source whose coefficients in the group */                              \
    /* are all 0 is left out. Returns their count. */                                                    \
    TARGET static int prefix##_dot_expand(const uint8_t* const* rows, int g, const uint8_t* cols,        \
                                          int ncols, uint8_t* live, COEF* coefs)                         \
    {                                                                                                    \
        int nsrc = 0;                                                                                    \
        for (int i = 0; i < ncols; ++i) {                                                                \
            const int c = cols[i];                                                                       \
            uint8_t any = 0;                                                                             \
            for (int j = 0; j < g; ++j) {                                                                \
                const uint8_t u = rows[j][c];                                                            \
                coefs[nsrc * g + j] = COEF_MAKE(u);                                                      \
                any |= u;                                                                                \
            }                                                                                            \
            if (any != 0) {                                                                              \
                live[nsrc++] = (uint8_t)c;                                                               \
            }                                                                                            \
        }                                                                                                \
        return nsrc;                                                                                     \
    }                                                                                                    \
                                                                                                         \
    TARGET int prefix##_dot(uint8_t* const* dst, int ndst, uint8_t* const* src, const uint8_t* cols,     \
                            int ncols, const uint8_t* const* rows, uint32_t n)                           \
    {                                                                                                    \
        if (n < (W)) {                                                                                   \
            return -1;                                                                                   \
        }                                                                                                \
        int groups = obl_dot_group_count(ndst, GMAX);                                                    \
        uint8_t live[256];                                                                               \
        const uint8_t* srcs[256];                                                                        \
        COEF coefs[256 * (GMAX)];                                                                        \
        for (int j0 = 0; j0 < ndst; --groups) {                                                          \
            const int g = obl_dot_group_size(ndst, j0, groups);                                          \
            const int nsrc = prefix##_dot_expand(rows + j0, g, cols, ncols, live, coefs);                \
            for (int i = 0; i < nsrc; ++i) {                                                             \
                srcs[i] = src[live[i]];                                                                  \
            }                                                                                            \
            prefix##_dot_run_group(g, dst + j0, srcs, nsrc, coefs, n);                                   \
            j0 += g;                                                                                     \
        }                                                                                                \
        return 0;                                                                                        \
    }                                                                                                    \
                                                                                                         \
    size_t prefix##_dot_plan_size(int ndst, int ncols)                                                   \
    {                                                                                                    \
        const size_t groups = (size_t)obl_dot_group_count(ndst, GMAX);                                   \
        return sizeof(obl_dot_plan_header) +                                                             \
               groups * (sizeof(obl_dot_plan_group) + obl_dot_round8((size_t)ncols + (GMAX))) +          \
               (size_t)ndst * (size_t)ncols * sizeof(COEF);                                              \
    }                                                                                                    \
                                                                                                         \
    TARGET void prefix##_dot_prepare(void* plan, int ndst, const uint8_t* outs, const uint8_t* cols,     \
                                     int ncols, const uint8_t* const* rows)                              \
    {                                                                                                    \
        uint8_t* p = static_cast<uint8_t*>(plan);                                                        \
        int groups = obl_dot_group_count(ndst, GMAX);                                                    \
        const obl_dot_plan_header h = {(uint32_t)ndst, (uint32_t)groups};                                \
        __builtin_memcpy(p, &h, sizeof(h));                                                              \
        p += sizeof(h);                                                                                  \
        uint8_t live[256];                                                                               \
        COEF coefs[256 * (GMAX)];                                                                        \
        for (int j0 = 0; j0 < ndst; --groups) {                                                          \
            const int g = obl_dot_group_size(ndst, j0, groups);                                          \
            const int nsrc = prefix##_dot_expand(rows + j0, g, cols, ncols, live, coefs);                \
            const size_t indexBytes = obl_dot_round8((size_t)(g + nsrc));                                \
            const size_t coefBytes = (size_t)nsrc * (size_t)g * sizeof(COEF);                            \
            const obl_dot_plan_group rec = {(uint16_t)g, (uint16_t)nsrc,                                 \
                                            (uint32_t)(sizeof(rec) + indexBytes + coefBytes)};           \
            uint8_t* index = p + sizeof(rec);                                                            \
            __builtin_memcpy(p, &rec, sizeof(rec));                                                      \
            __builtin_memset(index, 0, indexBytes);                                                      \
            __builtin_memcpy(index, outs + j0, (size_t)g);                                               \
            __builtin_memcpy(index + g, live, (size_t)nsrc);                                             \
            __builtin_memcpy(index + indexBytes, coefs, coefBytes);                                      \
            p += rec.bytes;                                                                              \
            j0 += g;                                                                                     \
        }                                                                                                \
    }                                                                                                    \
                                                                                                         \
    TARGET int prefix##_dot_run(const void* plan, uint8_t* const* regions, uint32_t n)                   \
    {                                                                                                    \
        if (n < (W)) {                                                                                   \
            return -1;                                                                                   \
        }                                                                                                \
        const uint8_t* p = static_cast<const uint8_t*>(plan);                                            \
        obl_dot_plan_header h;                                                                           \
        __builtin_memcpy(&h, p, sizeof(h));                                                              \
        p += sizeof(h);                                                                                  \
        uint8_t* out[GMAX];                                                                              \
        const uint8_t* srcs[256];                                                                        \
        for (uint32_t group = 0; group < h.groups; ++group) {                                            \
            obl_dot_plan_group rec;                                                                      \
            __builtin_memcpy(&rec, p, sizeof(rec));                                                      \
            const uint8_t* index = p + sizeof(rec);                                                      \
            for (int j = 0; j < rec.g; ++j) {                                                            \
                out[j] = regions[index[j]];                                                              \
            }                                                                                            \
            for (int i = 0; i < rec.nsrc; ++i) {                                                         \
                srcs[i] = regions[index[rec.g + i]];                                                     \
            }                                                                                            \
            const COEF* coefs =                                                                          \
                reinterpret_cast<const COEF*>(index + obl_dot_round8((size_t)(rec.g + rec.nsrc)));       \
            prefix##_dot_run_group(rec.g, out, srcs, rec.nsrc, coefs, n);                                \
            p += rec.bytes;                                                                              \
        }                                                                                                \
        return 0;                                                                                        \
    }
