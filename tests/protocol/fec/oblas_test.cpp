// Region kernels of every set against ISA-L's field arithmetic, the run-time
// selection, and the allocation helpers.
#include "fec/oblas.h"
#include "fec_test_support.h"
#include "isal_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// ISA-L's product table: the independent reference for every set.
const std::vector<uint8_t>& isal_products()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(256 * 256);
        for (int u = 0; u < 256; ++u) {
            for (int x = 0; x < 256; ++x) {
                t[u * 256 + x] = isal_gf_mul((uint8_t)u, (uint8_t)x);
            }
        }
        return t;
    }();
    return table;
}

uint8_t ref_mul(uint8_t u, uint8_t x)
{
    return isal_products()[u * 256 + x];
}

// Every length up to 300 crosses every combination of main loop, single vectors
// and byte tail for widths 16, 32 and 64; a few long ones exercise the main loop.
std::vector<uint32_t> kernel_lengths()
{
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    for (uint32_t n : {511u, 512u, 513u, 1023u, 1392u, 4097u}) {
        lengths.push_back(n);
    }
    return lengths;
}

// 0 (no change for mul_add) and 1 (the XOR/copy shortcut) come up often.
uint8_t pick_constant(uint32_t i, std::mt19937& rng)
{
    static const uint8_t special[] = {0, 1, 2, 0x8E, 0xFF};
    return i % 8 < 5 ? special[i % 8] : (uint8_t)rng();
}

class OblasKernels : public FecKernelSetTest {};

// A region one byte shorter than the set's vector is refused by a multi-output
// kernel (-1) and its output left as it was. product(src, dst, row, n) runs the
// kernel with one source, one output and the coefficient row.
template <typename Product>
void expect_short_region_refused(uint32_t w, std::mt19937& rng, Product product)
{
    GuardedRegion a(w - 1, 3), b(w - 1, 5);
    fec_fill_random(a.data(), w - 1, rng);
    const std::vector<uint8_t> before = b.bytes();
    const uint8_t coef = 7;
    EXPECT_EQ(-1, product(a.data(), b.data(), &coef, w - 1));
    EXPECT_EQ(before, b.bytes());
}

TEST_P(OblasKernels, RegionKernelsMatchTheFieldAtAnyLengthAndAlignment)
{
    std::mt19937 rng(11501);
    uint32_t i = 0;
    for (uint32_t n : kernel_lengths()) {
        const uint8_t u = pick_constant(i++, rng);
        GuardedRegion src(n, rng() % 64);
        GuardedRegion dst(n, rng() % 64);
        fec_fill_random(src.data(), n, rng);
        fec_fill_random(dst.data(), n, rng);
        const std::vector<uint8_t> s = src.bytes();
        const std::vector<uint8_t> before = dst.bytes();

        std::vector<uint8_t> expected(n);
        set_.mul_add(dst.data(), src.data(), u, n);
        for (uint32_t k = 0; k < n; ++k) {
            expected[k] = before[k] ^ ref_mul(u, s[k]);
        }
        ASSERT_EQ(expected, dst.bytes()) << "mul_add n=" << n << " u=" << int(u);

        set_.mul_copy(dst.data(), src.data(), u, n);
        for (uint32_t k = 0; k < n; ++k) {
            expected[k] = ref_mul(u, s[k]);
        }
        ASSERT_EQ(expected, dst.bytes()) << "mul_copy n=" << n << " u=" << int(u);

        set_.mul(src.data(), u, n);
        ASSERT_EQ(expected, src.bytes()) << "mul n=" << n << " u=" << int(u);

        ASSERT_TRUE(src.guards_intact() && dst.guards_intact()) << "write outside the region, n=" << n;
    }
}

TEST_P(OblasKernels, MaskAddAddsTheConstantAtExactlyTheSetBits)
{
    std::mt19937 rng(11502);
    uint32_t i = 0;
    for (uint32_t n : kernel_lengths()) {
        const uint8_t u = (uint8_t)(pick_constant(i, rng) | 1);
        // Exactly the words the bits need, so ASan sees any read past them.
        std::vector<uint32_t> bits((n + 31) / 32);
        for (auto& w : bits) {
            switch (i % 4) {
            case 0: w = 0xFFFFFFFFu; break;
            case 1: w = 0; break;
            default: w = (uint32_t)rng(); break;
            }
        }
        ++i;
        GuardedRegion dst(n, rng() % 64);
        fec_fill_random(dst.data(), n, rng);
        std::vector<uint8_t> expected = dst.bytes();
        for (uint32_t k = 0; k < n; ++k) {
            if ((bits[k / 32] >> (k % 32)) & 1u) {
                expected[k] ^= u;
            }
        }
        set_.mask_add(dst.data(), bits.data(), u, n);
        ASSERT_EQ(expected, dst.bytes()) << "n=" << n;
        ASSERT_TRUE(dst.guards_intact()) << "n=" << n;
    }
}

// One product for the multi-output kernels: sources that are a subset of a
// larger array of regions, in the order given, as the decoder passes them, and
// outputs filled with garbage (overwritten, not added to).
struct DotCase {
    DotCase(int ndst, int nsrc, uint32_t n, uint32_t round, std::mt19937& rng)
        : n(n)
        , universe(nsrc + 3)
    {
        for (int i = 0; i < universe; ++i) {
            srcRegions.emplace_back(n, rng() % 64);
            fec_fill_random(srcRegions.back().data(), n, rng);
        }
        for (int j = 0; j < ndst; ++j) {
            dstRegions.emplace_back(n, rng() % 64);
            fec_fill_random(dstRegions.back().data(), n, rng);
        }
        for (auto& r : srcRegions) {
            src.push_back(r.data());
        }
        for (auto& r : dstRegions) {
            dst.push_back(r.data());
        }
        cols.resize(universe);
        for (int i = 0; i < universe; ++i) {
            cols[i] = (uint8_t)i;
        }
        std::shuffle(cols.begin(), cols.end(), rng);
        cols.resize(nsrc);

        // Coefficients with 0s and 1s, one source that no output uses and,
        // every other round, an output with no source at all.
        rows.assign(ndst, std::vector<uint8_t>(universe));
        for (int j = 0; j < ndst; ++j) {
            for (int i = 0; i < universe; ++i) {
                rows[j][i] = pick_constant(rng() % 8, rng);
            }
            rows[j][cols[0]] = 0;
            if (round % 2 == 0 && j == ndst - 1) {
                std::fill(rows[j].begin(), rows[j].end(), 0);
            }
        }
        for (auto& r : rows) {
            rowPtrs.push_back(r.data());
        }
        expect();
    }

    // The expected outputs and the sources as they are now.
    void expect()
    {
        expected.assign(dst.size(), std::vector<uint8_t>(n, 0));
        for (size_t j = 0; j < dst.size(); ++j) {
            for (uint8_t col : cols) {
                for (uint32_t k = 0; k < n; ++k) {
                    expected[j][k] ^= ref_mul(rows[j][col], src[col][k]);
                }
            }
        }
        sources.clear();
        for (auto& r : srcRegions) {
            sources.push_back(r.bytes());
        }
    }

    void check() const
    {
        for (size_t j = 0; j < dst.size(); ++j) {
            ASSERT_EQ(expected[j], dstRegions[j].bytes())
                << "output " << j << " of " << dst.size() << ", " << cols.size() << " sources, n=" << n;
            ASSERT_TRUE(dstRegions[j].guards_intact()) << "n=" << n;
        }
        for (int i = 0; i < universe; ++i) {
            ASSERT_EQ(sources[i], srcRegions[i].bytes()) << "source " << i << " changed";
        }
    }

    uint32_t n;
    int universe;
    std::vector<GuardedRegion> srcRegions, dstRegions;
    std::vector<uint8_t*> src, dst;
    std::vector<uint8_t> cols;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<const uint8_t*> rowPtrs;
    std::vector<std::vector<uint8_t>> expected, sources;
};

struct DotShape {
    int ndst, nsrc;
};

// Output counts around the group sizes (4, 6, 8) and their uneven splits.
const DotShape kDotShapes[] = {{1, 1}, {2, 4}, {3, 7}, {4, 2}, {5, 10}, {7, 3}, {8, 8}, {9, 5}, {13, 20}, {17, 33}};

std::vector<uint32_t> dot_lengths(uint32_t w)
{
    return {w, w + 1, 2 * w - 1, 2 * w, 2 * w + 1, 3 * w + 5, 240, 1392};
}

TEST_P(OblasKernels, MultiOutputKernelMatchesTheFieldForEveryGroupingAndLength)
{
    const obl_dot_fn dot = obl_dot_for(set_.mul_add);
    if (set_.alignment == 8) {
        EXPECT_EQ(nullptr, dot) << "the scalar set has no multi-output kernel";
        return;
    }
    ASSERT_NE(nullptr, dot);
    const uint32_t w = (uint32_t)set_.alignment; // the vector width of the set
    std::mt19937 rng(11510);

    uint32_t round = 0;
    for (const DotShape& c : kDotShapes) {
        for (uint32_t n : dot_lengths(w)) {
            ++round;
            DotCase dc(c.ndst, c.nsrc, n, round, rng);
            ASSERT_EQ(0, dot(dc.dst.data(), c.ndst, dc.src.data(), dc.cols.data(), c.nsrc, dc.rowPtrs.data(), n));
            dc.check();
            if (HasFatalFailure()) {
                return;
            }
        }
    }

    // Shorter than one vector: refused, nothing touched (the row kernels serve).
    expect_short_region_refused(w, rng, [&](uint8_t* src, uint8_t* dst, const uint8_t* row, uint32_t n) {
        const uint8_t col = 0;
        return dot(&dst, 1, &src, &col, 1, &row, n);
    });
}

TEST_P(OblasKernels, PreparedProductMatchesTheFieldAndKeepsNothingOfItsArguments)
{
    const obl_dot_kernels* kernels = obl_dot_kernels_for(set_.mul_add);
    if (set_.alignment == 8) {
        EXPECT_EQ(nullptr, kernels) << "the scalar set has no multi-output kernel";
        return;
    }
    ASSERT_NE(nullptr, kernels);
    EXPECT_EQ(obl_dot_for(set_.mul_add), kernels->dot);
    const uint32_t w = (uint32_t)set_.alignment;
    std::mt19937 rng(11511);

    uint32_t round = 0;
    for (const DotShape& c : kDotShapes) {
        for (uint32_t n : dot_lengths(w)) {
            ++round;
            DotCase dc(c.ndst, c.nsrc, n, round, rng);
            // One array of regions: the sources, then the outputs.
            std::vector<uint8_t*> regions = dc.src;
            regions.insert(regions.end(), dc.dst.begin(), dc.dst.end());
            std::vector<uint8_t> outs(c.ndst);
            for (int j = 0; j < c.ndst; ++j) {
                outs[j] = (uint8_t)(dc.universe + j);
            }
            // Exactly plan_size bytes in their own block: ASan sees any overrun.
            std::vector<uint64_t> plan((kernels->plan_size(c.ndst, c.nsrc) + 7) / 8);
            kernels->prepare(plan.data(), c.ndst, outs.data(), dc.cols.data(), c.nsrc, dc.rowPtrs.data());

            // The arguments of prepare are gone or overwritten before the plan runs.
            const std::vector<std::vector<uint8_t>> rows = dc.rows;
            for (auto& r : dc.rows) {
                std::fill(r.begin(), r.end(), 0x5A);
            }
            std::fill(outs.begin(), outs.end(), 0);
            ASSERT_EQ(0, kernels->run(plan.data(), regions.data(), n));
            dc.rows = rows;
            dc.check();

            // Run again on new bytes in the same regions.
            for (int i = 0; i < dc.universe; ++i) {
                fec_fill_random(dc.src[i], n, rng);
            }
            for (uint8_t* d : dc.dst) {
                fec_fill_random(d, n, rng);
            }
            dc.expect();
            ASSERT_EQ(0, kernels->run(plan.data(), regions.data(), n));
            dc.check();
            if (HasFatalFailure()) {
                return;
            }
        }
    }

    // Shorter than one vector: refused, nothing touched.
    expect_short_region_refused(w, rng, [&](uint8_t* src, uint8_t* dst, const uint8_t* row, uint32_t n) {
        uint8_t* regions[] = {src, dst};
        const uint8_t col = 0, out = 1;
        std::vector<uint64_t> plan((kernels->plan_size(1, 1) + 7) / 8);
        kernels->prepare(plan.data(), 1, &out, &col, 1, &row);
        return kernels->run(plan.data(), regions, n);
    });
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, OblasKernels, ::testing::ValuesIn(fec_all_impls()),
                         fec_impl_param_name);

obl_kernel_set forced_set(obl_impl impl)
{
    EXPECT_EQ(0, obl_force_impl(impl));
    obl_kernel_set set;
    oblas_get_impl(&set);
    obl_force_impl(OBL_IMPL_AUTO);
    return set;
}

TEST(OblasSelection, ChoosesTheWidestSetAndPrefersGfni)
{
    static const obl_impl preference[] = {OBL_IMPL_AVX512_GFNI, OBL_IMPL_AVX512,     OBL_IMPL_AVX2_GFNI,
                                          OBL_IMPL_AVX2,        OBL_IMPL_SSSE3_GFNI, OBL_IMPL_SSSE3,
                                          OBL_IMPL_SCALAR};
    obl_impl expected = OBL_IMPL_SCALAR;
    for (obl_impl impl : preference) {
        if (obl_impl_supported(impl)) {
            expected = impl;
            break;
        }
    }
    RecordProperty("selected_kernel_set", obl_impl_name(expected));

    obl_kernel_set chosen;
    oblas_get_impl(&chosen);
    const obl_kernel_set want = forced_set(expected);
    EXPECT_EQ(want.mul_add, chosen.mul_add) << "expected " << obl_impl_name(expected);
    EXPECT_EQ(want.mul, chosen.mul);
    EXPECT_EQ(want.mul_copy, chosen.mul_copy);
    EXPECT_EQ(want.mask_add, chosen.mask_add);
    EXPECT_EQ(want.alignment, chosen.alignment);
}

TEST(OblasSelection, SetsHaveTheirAlignmentAndForcingAnUnknownSetChangesNothing)
{
    static const std::array<std::pair<obl_impl, size_t>, 7> alignments = {{
        {OBL_IMPL_SCALAR, 8},
        {OBL_IMPL_SSSE3, 16},
        {OBL_IMPL_SSSE3_GFNI, 16},
        {OBL_IMPL_AVX2, 32},
        {OBL_IMPL_AVX2_GFNI, 32},
        {OBL_IMPL_AVX512, 64},
        {OBL_IMPL_AVX512_GFNI, 64},
    }};
    for (const auto& [impl, alignment] : alignments) {
        if (obl_impl_supported(impl)) {
            EXPECT_EQ(alignment, forced_set(impl).alignment) << obl_impl_name(impl);
        }
    }

    obl_kernel_set before;
    oblas_get_impl(&before);
    EXPECT_EQ(-1, obl_force_impl(OBL_IMPL_COUNT));
    EXPECT_EQ(-1, obl_force_impl((obl_impl)-1));
    obl_kernel_set after;
    oblas_get_impl(&after);
    EXPECT_EQ(before.mul_add, after.mul_add);
    EXPECT_EQ(before.alignment, after.alignment);
}

TEST(OblasAlloc, SizesAlignmentAndZeroFill)
{
    struct Case {
        size_t count, size, align;
        bool null;
        size_t usable; // bytes the caller may use
    };
    static const Case cases[] = {
        {0, 16, 64, true, 0},
        {4, 0, 64, true, 0},
        {3, 10, 0, false, 30},       // calloc
        {3, 10, 1, false, 30},       // calloc
        {3, 10, 64, false, 192},     // each element rounded up to 64
        {1, 100, 32, false, 128},
        {2, 24, 8, false, 48},
        {SIZE_MAX, 2, 64, true, 0},  // count × padded size overflows
        {1, SIZE_MAX - 8, 64, true, 0}, // rounding up overflows
    };
    for (const Case& c : cases) {
        auto* p = static_cast<uint8_t*>(obl_alloc(c.count, c.size, c.align));
        if (c.null) {
            EXPECT_EQ(nullptr, p) << c.count << " x " << c.size << " @" << c.align;
            obl_free(p);
            continue;
        }
        ASSERT_NE(nullptr, p) << c.count << " x " << c.size << " @" << c.align;
        if (c.align >= 2) {
            EXPECT_EQ(0u, (uintptr_t)p % c.align);
        }
        for (size_t k = 0; k < c.usable; ++k) {
            ASSERT_EQ(0, p[k]) << k;
            p[k] = 0xFF; // ASan: every usable byte is ours
        }
        obl_free(p);
    }
    obl_free(nullptr);
}

TEST(OblasAlloc, SwapExchangesTheRegions)
{
    std::vector<uint8_t> a = {1, 2, 3, 4, 5}, b = {9, 8, 7, 6, 5};
    obl_swap(a.data(), b.data(), 4);
    EXPECT_EQ((std::vector<uint8_t>{9, 8, 7, 6, 5}), a);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), b);
}

} // namespace
