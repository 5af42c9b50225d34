// Kernel selection and the allocation helpers of the erasure code.
#include "oblas.h"

#include "oblas_kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct obl_impl_entry {
    const char* name;
    obl_kernel_set set;
    obl_dot_kernels dot;
};

#define OBL_DOT_KERNELS(prefix) {prefix##_dot, prefix##_dot_plan_size, prefix##_dot_prepare, prefix##_dot_run}

// Indexed by obl_impl; the AUTO slot is never filled from here.
const obl_impl_entry obl_impls[OBL_IMPL_COUNT] = {
    {"auto", {nullptr, nullptr, nullptr, nullptr, 0}, {nullptr, nullptr, nullptr, nullptr}},
    {"scalar", {obl_scalar_mul_add, obl_scalar_mul, obl_scalar_mul_copy, obl_scalar_mask_add, 8},
     {nullptr, nullptr, nullptr, nullptr}},
    {"ssse3", {obl_ssse3_mul_add, obl_ssse3_mul, obl_ssse3_mul_copy, obl_ssse3_mask_add, 16},
     OBL_DOT_KERNELS(obl_ssse3)},
    {"ssse3_gfni", {obl_ssse3_gfni_mul_add, obl_ssse3_gfni_mul, obl_ssse3_gfni_mul_copy, obl_ssse3_mask_add, 16},
     OBL_DOT_KERNELS(obl_ssse3_gfni)},
    {"avx2", {obl_avx2_mul_add, obl_avx2_mul, obl_avx2_mul_copy, obl_avx2_mask_add, 32},
     OBL_DOT_KERNELS(obl_avx2)},
    {"avx2_gfni", {obl_avx2_gfni_mul_add, obl_avx2_gfni_mul, obl_avx2_gfni_mul_copy, obl_avx2_mask_add, 32},
     OBL_DOT_KERNELS(obl_avx2_gfni)},
    {"avx512", {obl_avx512_mul_add, obl_avx512_mul, obl_avx512_mul_copy, obl_avx512_mask_add, 64},
     OBL_DOT_KERNELS(obl_avx512)},
    {"avx512_gfni",
     {obl_avx512_gfni_mul_add, obl_avx512_gfni_mul, obl_avx512_gfni_mul_copy, obl_avx512_mask_add, 64},
     OBL_DOT_KERNELS(obl_avx512_gfni)},
};

std::atomic<int> obl_forced_impl{OBL_IMPL_AUTO};

bool obl_valid_impl(obl_impl impl)
{
    return impl >= OBL_IMPL_AUTO && impl < OBL_IMPL_COUNT;
}

// The runtime's feature record checks the OS state for AVX and AVX-512 as well
// as the CPUID bits. __builtin_cpu_init is idempotent and cheap.
bool obl_cpu_has(obl_impl impl)
{
    __builtin_cpu_init();
    switch (impl) {
    case OBL_IMPL_AUTO:
    case OBL_IMPL_SCALAR:
        return true;
    case OBL_IMPL_SSSE3:
        return __builtin_cpu_supports("ssse3");
    case OBL_IMPL_SSSE3_GFNI:
        return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("gfni");
    case OBL_IMPL_AVX2:
        return __builtin_cpu_supports("avx2");
    case OBL_IMPL_AVX2_GFNI:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
    // The 512-bit shuffles and mask_add need AVX-512BW. A processor with
    // AVX-512F alone falls back to the AVX2 set, which gives the same results.
    case OBL_IMPL_AVX512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case OBL_IMPL_AVX512_GFNI:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("gfni");
    case OBL_IMPL_COUNT:
        break;
    }
    return false;
}

obl_impl obl_auto_impl(void)
{
    static const obl_impl order[] = {OBL_IMPL_AVX512, OBL_IMPL_AVX2, OBL_IMPL_SSSE3};
    for (obl_impl impl : order) {
        if (obl_cpu_has(impl)) {
            // The GFNI member of a set always directly follows it.
            const obl_impl gfni = (obl_impl)(impl + 1);
            return obl_cpu_has(gfni) ? gfni : impl;
        }
    }
    return OBL_IMPL_SCALAR;
}

} // namespace

void oblas_get_impl(obl_kernel_set* out)
{
    gf_mul_table_build();
    obl_impl impl = (obl_impl)obl_forced_impl.load(std::memory_order_relaxed);
    if (impl == OBL_IMPL_AUTO) {
        impl = obl_auto_impl();
    }
    *out = obl_impls[impl].set;
}

const obl_dot_kernels* obl_dot_kernels_for(obl_mul_add_fn mul_add)
{
    // Widest first: the set the selection normally picks is found at once.
    for (int i = OBL_IMPL_COUNT - 1; i > OBL_IMPL_AUTO; --i) {
        if (obl_impls[i].set.mul_add == mul_add) {
            return obl_impls[i].dot.dot != nullptr ? &obl_impls[i].dot : nullptr;
        }
    }
    return nullptr;
}

obl_dot_fn obl_dot_for(obl_mul_add_fn mul_add)
{
    const obl_dot_kernels* kernels = obl_dot_kernels_for(mul_add);
    return kernels != nullptr ? kernels->dot : nullptr;
}

bool obl_impl_supported(obl_impl impl)
{
    return obl_valid_impl(impl) && obl_cpu_has(impl);
}

const char* obl_impl_name(obl_impl impl)
{
    return obl_valid_impl(impl) ? obl_impls[impl].name : "unknown";
}

int obl_force_impl(obl_impl impl)
{
    if (!obl_impl_supported(impl)) {
        return -1;
    }
    obl_forced_impl.store(impl, std::memory_order_relaxed);
    return 0;
}

void* obl_alloc(size_t count, size_t size, size_t align)
{
    if (count == 0 || size == 0) {
        return nullptr;
    }
    if (align < 2) {
        return calloc(count, size);
    }
    // Rounding and the product can overflow for sizes no caller can mean:
    // refuse them instead of returning a short block.
    size_t padded;
    if (__builtin_add_overflow(size, align - 1, &padded)) {
        return nullptr;
    }
    padded -= padded % align;
    size_t total;
    if (__builtin_mul_overflow(count, padded, &total)) {
        return nullptr;
    }
    void* p = nullptr;
    if (posix_memalign(&p, align, total) != 0) {
        return nullptr;
    }
    memset(p, 0, total);
    return p;
}

void obl_free(void* p)
{
    if (p != nullptr) {
        free(p);
    }
}

void obl_swap(uint8_t* a, uint8_t* b, uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t t = a[k];
        a[k] = b[k];
        b[k] = t;
    }
}
