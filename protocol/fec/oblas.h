// Region kernels over GF(2^8) (multiply a byte region by a field constant,
// optionally adding it into another region), chosen once per processor, and the
// aligned allocation helpers of the erasure code. Logs nothing, takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>

// dst[k] ^= u·src[k]; u = 1 is a plain XOR of the regions.
typedef void (*obl_mul_add_fn)(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n);
// dst[k] = u·dst[k].
typedef void (*obl_mul_fn)(uint8_t* dst, uint8_t u, uint32_t n);
// dst[k] = u·src[k].
typedef void (*obl_mul_copy_fn)(uint8_t* dst, const uint8_t* src, uint8_t u, uint32_t n);
// dst[k] ^= u for every k < n whose bit is set: bit k is bit (k % 32) of bits[k / 32].
typedef void (*obl_mask_add_fn)(uint8_t* dst, const uint32_t* bits, uint8_t u, uint32_t n);

// The kernels chosen for this processor. None of them needs aligned buffers;
// alignment is the buffer alignment the set prefers (8, 16, 32 or 64).
struct obl_kernel_set {
    obl_mul_add_fn mul_add;
    obl_mul_fn mul;
    obl_mul_copy_fn mul_copy;
    obl_mask_add_fn mask_add;
    size_t alignment;
};

// The product of a coefficient matrix and a set of regions, for the codec:
// dst[j][k] = sum over i < ncols of rows[j][cols[i]] · src[cols[i]][k], for
// j < ndst and k < n. Several outputs share one pass over the sources and each
// output is written once, which the one-region kernels above cannot do. No dst
// may overlap a source. -1, touching nothing, when n is below the set's vector
// width (the one-region kernels are then the better tool); otherwise 0.
typedef int (*obl_dot_fn)(uint8_t* const* dst, int ndst, uint8_t* const* src, const uint8_t* cols, int ncols,
                          const uint8_t* const* rows, uint32_t n);

// The same product with its constants expanded once, for a caller applying one
// matrix many times, with every region named by its index in one array:
// regions[outs[j]] = sum over i < ncols of rows[j][cols[i]] · regions[cols[i]].
// prepare fills a plan of plan_size(ndst, ncols) bytes (8-byte aligned) with
// each group of outputs' indices, live sources and constants in the set's own
// form; it keeps no pointer to its arguments, which may change afterwards. run
// computes the product for the regions of the call: -1, touching nothing, when
// n is below the set's vector width; otherwise 0. No output may be a source. A
// plan belongs to the set that prepared it.
typedef size_t (*obl_dot_plan_size_fn)(int ndst, int ncols);
typedef void (*obl_dot_prepare_fn)(void* plan, int ndst, const uint8_t* outs, const uint8_t* cols, int ncols,
                                   const uint8_t* const* rows);
typedef int (*obl_dot_run_fn)(const void* plan, uint8_t* const* regions, uint32_t n);

struct obl_dot_kernels {
    obl_dot_fn dot;
    obl_dot_plan_size_fn plan_size;
    obl_dot_prepare_fn prepare;
    obl_dot_run_fn run;
};

// The multi-output kernels that belong with a set's mul_add, or null (scalar
// set, or kernels that are not one of ours): the codec keeps only the fields
// of obl_kernel_set and finds its companions this way.
const obl_dot_kernels* obl_dot_kernels_for(obl_mul_add_fn mul_add);
// Its one-shot member alone, or null.
obl_dot_fn obl_dot_for(obl_mul_add_fn mul_add);

// Builds gf_mul_table if needed and fills *out with the widest set the
// processor runs: AVX-512, else AVX2, else SSSE3, else scalar; within a vector
// set the GFNI affine variants when the processor has GFNI.
void oblas_get_impl(obl_kernel_set* out);

// count or size 0: null. align < 2: calloc(count, size). Otherwise a zero-filled
// block of count × (size rounded up to a multiple of align) bytes aligned to
// align (posix_memalign rules). Null on failure or when the size overflows.
void* obl_alloc(size_t count, size_t size, size_t align);
void obl_free(void* p);
void obl_swap(uint8_t* a, uint8_t* b, uint32_t n);

// The kernel sets by name, for tests and benchmarks that pin one.
enum obl_impl {
    OBL_IMPL_AUTO = 0, // the selection above
    OBL_IMPL_SCALAR,
    OBL_IMPL_SSSE3,
    OBL_IMPL_SSSE3_GFNI,
    OBL_IMPL_AVX2,
    OBL_IMPL_AVX2_GFNI,
    OBL_IMPL_AVX512,
    OBL_IMPL_AVX512_GFNI,
    OBL_IMPL_COUNT
};

// Whether this processor can run the set (always true for AUTO and SCALAR).
bool obl_impl_supported(obl_impl impl);
const char* obl_impl_name(obl_impl impl);
// Makes every later oblas_get_impl return the given set (AUTO restores the
// normal choice). -1, changing nothing, when the processor cannot run it.
// Codecs already made keep their kernels.
int obl_force_impl(obl_impl impl);
