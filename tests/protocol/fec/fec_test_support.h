// Shared pieces of the erasure-code tests: pinning a kernel set per test and
// shard buffers that catch writes outside their bytes.
#pragma once

#include "fec/oblas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

inline std::vector<obl_impl> fec_all_impls()
{
    std::vector<obl_impl> impls;
    for (int i = OBL_IMPL_AUTO + 1; i < OBL_IMPL_COUNT; ++i) {
        impls.push_back((obl_impl)i);
    }
    return impls;
}

inline std::string fec_impl_param_name(const ::testing::TestParamInfo<obl_impl>& info)
{
    return obl_impl_name(info.param);
}

// Runs each test with the kernel set of its parameter pinned; a set this
// processor cannot run is skipped, never called.
class FecKernelSetTest : public ::testing::TestWithParam<obl_impl> {
protected:
    void SetUp() override
    {
        if (!obl_impl_supported(GetParam())) {
            GTEST_SKIP() << "this processor cannot run the " << obl_impl_name(GetParam()) << " kernel set";
        }
        ASSERT_EQ(0, obl_force_impl(GetParam()));
        oblas_get_impl(&set_);
    }

    void TearDown() override
    {
        obl_force_impl(OBL_IMPL_AUTO);
    }

    obl_kernel_set set_{};
};

inline void fec_fill_random(uint8_t* p, size_t n, std::mt19937& rng)
{
    for (size_t k = 0; k < n; ++k) {
        p[k] = (uint8_t)rng();
    }
}

// n bytes placed `misalign` bytes past a 64-byte boundary, inside their own heap
// block with guard bytes before and after: a kernel writing outside the region
// shows up in guards_intact() in any build, and ASan sees reads past the block.
class GuardedRegion {
public:
    static constexpr size_t GUARD = 64;
    static constexpr uint8_t GUARD_BYTE = 0xA5;

    GuardedRegion(size_t n, size_t misalign)
        : n_(n)
        , offset_(GUARD + misalign % 64)
        , total_(offset_ + n + GUARD)
    {
        void* p = nullptr;
        if (posix_memalign(&p, 64, total_) != 0) {
            abort();
        }
        block_ = static_cast<uint8_t*>(p);
        memset(block_, GUARD_BYTE, total_);
    }
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    GuardedRegion(GuardedRegion&& o) noexcept
        : n_(o.n_)
        , offset_(o.offset_)
        , total_(o.total_)
        , block_(o.block_)
    {
        o.block_ = nullptr;
    }
    ~GuardedRegion()
    {
        free(block_);
    }

    uint8_t* data()
    {
        return block_ + offset_;
    }
    const uint8_t* data() const
    {
        return block_ + offset_;
    }
    size_t size() const
    {
        return n_;
    }
    std::vector<uint8_t> bytes() const
    {
        return std::vector<uint8_t>(data(), data() + n_);
    }
    bool guards_intact() const
    {
        for (size_t k = 0; k < total_; ++k) {
            if ((k < offset_ || k >= offset_ + n_) && block_[k] != GUARD_BYTE) {
                return false;
            }
        }
        return true;
    }

private:
    size_t n_;
    size_t offset_;
    size_t total_;
    uint8_t* block_ = nullptr;
};

// The shards of one block, each in its own guarded region at a random
// misalignment, with the pointer array the codec takes.
struct ShardBlock {
    ShardBlock(int count, int length, std::mt19937& rng)
    {
        for (int i = 0; i < count; ++i) {
            regions.emplace_back((size_t)length, rng() % 64);
        }
        for (auto& r : regions) {
            pointers.push_back(r.data());
        }
    }

    std::vector<uint8_t> bytes(int i) const
    {
        return regions[i].bytes();
    }

    bool guards_intact() const
    {
        for (const auto& r : regions) {
            if (!r.guards_intact()) {
                return false;
            }
        }
        return true;
    }

    std::vector<GuardedRegion> regions;
    std::vector<uint8_t*> pointers;
};
