// The Reed-Solomon codec: construction, the Cauchy matrix, encoding against
// ISA-L's encoder fed our matrix, and decoding of erasure patterns, for every
// kernel set this processor runs.
#include "fec/rs.h"
#include "fec_test_support.h"
#include "isal_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

struct RsRelease {
    void operator()(reed_solomon* rs) const
    {
        reed_solomon_release(rs);
    }
};
using RsPtr = std::unique_ptr<reed_solomon, RsRelease>;

struct Shape {
    int data, parity, length;
};

// The matrix the audio queue installs in its 4 + 2 codec.
const uint8_t kAudioMatrix[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};

std::vector<uint8_t> matrix_of(const reed_solomon* rs)
{
    return std::vector<uint8_t>(rs->parity_matrix, rs->parity_matrix + rs->parity_shards * rs->data_shards);
}

size_t record_size(int d, int p)
{
    return sizeof(reed_solomon) + (size_t)d * (size_t)(d + p);
}

// Random shapes over the whole range (data 1..254, parity up to 255 - data,
// shards 1..1500 bytes), after the corners of that range.
std::vector<Shape> encode_shapes(std::mt19937& rng)
{
    std::vector<Shape> shapes = {{1, 1, 1},      {4, 2, 240},     {1, 254, 17},   {254, 1, 1500},
                                 {128, 127, 97}, {10, 2, 1392},   {200, 40, 1024}, {3, 5, 63},
                                 {100, 20, 65},  {50, 10, 1391}};
    for (int i = 0; i < 48; ++i) {
        const int d = 1 + (int)(rng() % 254);
        const int p = 1 + (int)(rng() % (255 - d));
        shapes.push_back({d, p, 1 + (int)(rng() % 1500)});
    }
    return shapes;
}

void expect_parity_matches_isal(reed_solomon* rs, ShardBlock& block, int length)
{
    const int d = rs->data_shards;
    const int p = rs->parity_shards;
    std::vector<std::vector<uint8_t>> peer(p, std::vector<uint8_t>(length));
    std::vector<uint8_t*> peer_ptrs;
    for (auto& v : peer) {
        peer_ptrs.push_back(v.data());
    }
    isal_encode(rs->parity_matrix, d, p, block.pointers.data(), peer_ptrs.data(), length);
    for (int r = 0; r < p; ++r) {
        ASSERT_EQ(peer[r], block.bytes(d + r)) << "parity " << r << " of " << d << "+" << p << " x " << length;
    }
}

// ---------------------------------------------------------------- construction

TEST(ReedSolomonNew, AcceptsOnlyValidShapes)
{
    struct Case {
        int data, parity;
        bool valid;
    };
    static const Case cases[] = {
        {4, 2, true},     {254, 1, true},    {1, 254, true},   {1, 1, true},   {128, 127, true},
        {0, 2, false},    {4, 0, false},     {200, 56, false}, {255, 1, false}, {1, 255, false},
        {256, 1, false},  {-1, 3, false},    {3, -1, false},   {255, 0, false},
    };
    obl_kernel_set set;
    oblas_get_impl(&set);
    for (const Case& c : cases) {
        RsPtr rs(reed_solomon_new(c.data, c.parity));
        ASSERT_EQ(c.valid, rs != nullptr) << c.data << "+" << c.parity;
        if (!rs) {
            continue;
        }
        EXPECT_EQ(c.data, rs->data_shards);
        EXPECT_EQ(c.parity, rs->parity_shards);
        EXPECT_EQ(c.data + c.parity, rs->total_shards);
        EXPECT_EQ(set.alignment, rs->alignment);
        EXPECT_EQ(set.mul_add, rs->mul_add);
        EXPECT_EQ(set.mul, rs->mul);
        EXPECT_EQ(set.mul_copy, rs->mul_copy);
        EXPECT_EQ(0u, (uintptr_t)rs.get() % set.alignment);
    }
}

TEST(ReedSolomonNew, StaticChecksTheCallersBufferAndZeroFillsIt)
{
    const size_t need = record_size(4, 2);
    alignas(64) uint8_t buffer[512];
    ASSERT_LE(need + 64, sizeof(buffer));

    EXPECT_EQ(nullptr, reed_solomon_new_static(nullptr, need, 4, 2));
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(nullptr, reed_solomon_new_static(buffer, need - 1, 4, 2));
    EXPECT_EQ(nullptr, reed_solomon_new_static(buffer, sizeof(buffer), 0, 2));
    EXPECT_EQ(nullptr, reed_solomon_new_static(buffer, sizeof(buffer), 200, 56));
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof(buffer), [](uint8_t b) { return b == 0xEE; }))
        << "a refused buffer must stay untouched";

    reed_solomon* rs = reed_solomon_new_static(buffer, need + 64, 4, 2);
    ASSERT_EQ(static_cast<void*>(buffer), static_cast<void*>(rs));
    RsPtr reference(reed_solomon_new(4, 2));
    EXPECT_EQ(matrix_of(reference.get()), matrix_of(rs));
    // The scratch area and the rest of the buffer are zeroed.
    EXPECT_TRUE(std::all_of(rs->parity_matrix + 8, buffer + need + 64, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buffer + need + 64, buffer + sizeof(buffer), [](uint8_t b) { return b == 0xEE; }));

    // Exactly the record's size is enough.
    EXPECT_EQ(static_cast<void*>(buffer), static_cast<void*>(reed_solomon_new_static(buffer, need, 4, 2)));
}

// ---------------------------------------------------------------- parity matrix

TEST(ReedSolomonMatrix, FourPlusTwoIsTheKnownCauchyMatrix)
{
    RsPtr rs(reed_solomon_new(4, 2));
    ASSERT_TRUE(rs);
    EXPECT_EQ((std::vector<uint8_t>{0x8E, 0xF4, 0x47, 0xA7, 0xF4, 0x8E, 0xA7, 0x47}), matrix_of(rs.get()));

    // With every data byte 1, each parity byte is the XOR of its row: 0x9A.
    std::vector<std::vector<uint8_t>> shards(6, std::vector<uint8_t>(240, 1));
    std::vector<uint8_t*> ptrs;
    for (auto& s : shards) {
        ptrs.push_back(s.data());
    }
    ASSERT_EQ(0, reed_solomon_encode(rs.get(), ptrs.data(), 6, 240));
    EXPECT_EQ(std::vector<uint8_t>(240, 0x9A), shards[4]);
    EXPECT_EQ(std::vector<uint8_t>(240, 0x9A), shards[5]);
}

TEST(ReedSolomonMatrix, EveryEntryIsOneOverTheSumOfItsXAndY)
{
    static const Shape shapes[] = {{1, 1, 0}, {10, 2, 0}, {254, 1, 0}, {1, 254, 0}, {128, 127, 0}, {37, 91, 0}};
    for (const Shape& s : shapes) {
        RsPtr rs(reed_solomon_new(s.data, s.parity));
        ASSERT_TRUE(rs);
        for (int r = 0; r < s.parity; ++r) {
            for (int c = 0; c < s.data; ++c) {
                ASSERT_EQ(isal_gf_inv((uint8_t)(r ^ (s.parity + c))), rs->parity_matrix[r * s.data + c])
                    << s.data << "+" << s.parity << " at " << r << "," << c;
            }
        }
    }
}

// ---------------------------------------------------------------- per kernel set

class ReedSolomonCodec : public FecKernelSetTest {};

TEST_P(ReedSolomonCodec, EncodeMatchesIsalFedTheSameMatrix)
{
    std::mt19937 rng(11503);
    for (const Shape& s : encode_shapes(rng)) {
        RsPtr rs(reed_solomon_new(s.data, s.parity));
        ASSERT_TRUE(rs);
        ASSERT_EQ(set_.mul_add, rs->mul_add) << "the codec must take the pinned kernel set";
        ShardBlock block(s.data + s.parity, s.length, rng);
        for (auto& r : block.regions) {
            fec_fill_random(r.data(), r.size(), rng); // parity starts as garbage too
        }
        std::vector<std::vector<uint8_t>> data;
        for (int c = 0; c < s.data; ++c) {
            data.push_back(block.bytes(c));
        }
        ASSERT_EQ(0, reed_solomon_encode(rs.get(), block.pointers.data(), s.data + s.parity, s.length));
        expect_parity_matches_isal(rs.get(), block, s.length);
        for (int c = 0; c < s.data; ++c) {
            ASSERT_EQ(data[c], block.bytes(c)) << "data shard " << c << " changed";
        }
        ASSERT_TRUE(block.guards_intact()) << s.data << "+" << s.parity << " x " << s.length;
    }
}

TEST_P(ReedSolomonCodec, EncodeHandlesZeroAndUnitCoefficientsOfAnInstalledMatrix)
{
    // A zero row, rows whose first non-zero coefficient is 1 or another value,
    // and later 1s and 0s: every branch of the row loop.
    static const uint8_t matrix[4 * 5] = {
        0, 0, 0, 0, 0,    //
        0, 0, 1, 5, 0,    //
        1, 0, 0, 0, 1,    //
        0, 7, 1, 0, 0xFF, //
    };
    std::mt19937 rng(11504);
    RsPtr rs(reed_solomon_new(5, 4));
    ASSERT_TRUE(rs);
    memcpy(rs->parity_matrix, matrix, sizeof(matrix));
    for (int length : {1, 31, 64, 200}) {
        ShardBlock block(9, length, rng);
        for (auto& r : block.regions) {
            fec_fill_random(r.data(), r.size(), rng);
        }
        ASSERT_EQ(0, reed_solomon_encode(rs.get(), block.pointers.data(), 9, length));
        EXPECT_EQ(std::vector<uint8_t>(length, 0), block.bytes(5));
        expect_parity_matches_isal(rs.get(), block, length);
        ASSERT_TRUE(block.guards_intact());
    }
}

// One erasure pattern: encode, lose the shards, fill them with garbage, decode,
// and hold the result to the contract.
void check_decode(reed_solomon* rs, const std::vector<uint8_t>& lost, int length, std::mt19937& rng)
{
    const int d = rs->data_shards;
    const int ts = rs->total_shards;
    ShardBlock block(ts, length, rng);
    for (int c = 0; c < d; ++c) {
        fec_fill_random(block.pointers[c], length, rng);
    }
    ASSERT_EQ(0, reed_solomon_encode(rs, block.pointers.data(), ts, length));
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < ts; ++i) {
        sent.push_back(block.bytes(i));
    }
    std::vector<uint8_t> marks(ts, 0);
    for (uint8_t i : lost) {
        marks[i] = 1;
        fec_fill_random(block.pointers[i], length, rng);
    }
    std::vector<std::vector<uint8_t>> garbage;
    for (int i = 0; i < ts; ++i) {
        garbage.push_back(block.bytes(i));
    }

    ASSERT_EQ(0, reed_solomon_decode(rs, block.pointers.data(), marks.data(), ts, length));
    for (int i = 0; i < ts; ++i) {
        // Data comes back; parity is not rebuilt, present or not.
        const auto& want = i < d ? sent[i] : garbage[i];
        ASSERT_EQ(want, block.bytes(i)) << "shard " << i << " of " << d << "+" << ts - d << " x " << length
                                        << ", " << lost.size() << " lost";
    }
    ASSERT_TRUE(block.guards_intact());
}

// Every subset of the shards of size 0..maxLost, in increasing order.
void for_each_pattern(int ts, int maxLost, const std::function<void(const std::vector<uint8_t>&)>& f)
{
    for (uint32_t m = 0; m < (1u << ts); ++m) {
        if (__builtin_popcount(m) <= maxLost) {
            std::vector<uint8_t> lost;
            for (int i = 0; i < ts; ++i) {
                if (m & (1u << i)) {
                    lost.push_back((uint8_t)i);
                }
            }
            f(lost);
        }
    }
}

// A random pattern of at most p lost shards, often as many data shards as
// there is parity (the most work for the decoder).
std::vector<uint8_t> random_pattern(int d, int p, std::mt19937& rng)
{
    const int lostCount = rng() % 2 ? p : 1 + (int)(rng() % p);
    const int dataLost = rng() % 2 ? std::min(d, lostCount) : (int)(rng() % (std::min(d, lostCount) + 1));
    std::vector<uint8_t> dataIdx(d), parityIdx(p);
    for (int i = 0; i < d; ++i) {
        dataIdx[i] = (uint8_t)i;
    }
    for (int i = 0; i < p; ++i) {
        parityIdx[i] = (uint8_t)(d + i);
    }
    std::shuffle(dataIdx.begin(), dataIdx.end(), rng);
    std::shuffle(parityIdx.begin(), parityIdx.end(), rng);
    std::vector<uint8_t> lost(dataIdx.begin(), dataIdx.begin() + dataLost);
    lost.insert(lost.end(), parityIdx.begin(), parityIdx.begin() + std::min(p, lostCount - dataLost));
    std::sort(lost.begin(), lost.end());
    return lost;
}

TEST_P(ReedSolomonCodec, DecodeRestoresEveryPatternOfUpToParityCountLosses)
{
    std::mt19937 rng(11505);
    // Small shapes: every pattern.
    static const Shape small[] = {{1, 1, 7}, {1, 3, 16}, {2, 2, 33}, {4, 2, 240}, {3, 4, 65}, {5, 3, 100}, {6, 2, 1}};
    for (const Shape& s : small) {
        RsPtr rs(reed_solomon_new(s.data, s.parity));
        ASSERT_TRUE(rs);
        for_each_pattern(s.data + s.parity, s.parity,
                         [&](const std::vector<uint8_t>& lost) { check_decode(rs.get(), lost, s.length, rng); });
        if (HasFatalFailure()) {
            return;
        }
    }
    // Large shapes: a sample of patterns, one codec reused for all of them.
    std::vector<Shape> large = {{10, 2, 1392},  {50, 10, 1024}, {200, 40, 1392}, {254, 1, 100},
                                {1, 254, 33},   {128, 127, 64}, {100, 155, 19},  {17, 9, 1500}};
    for (int i = 0; i < 6; ++i) {
        const int d = 1 + (int)(rng() % 254);
        large.push_back({d, 1 + (int)(rng() % (255 - d)), 1 + (int)(rng() % 1500)});
    }
    for (const Shape& s : large) {
        RsPtr rs(reed_solomon_new(s.data, s.parity));
        ASSERT_TRUE(rs);
        for (int i = 0; i < 6; ++i) {
            check_decode(rs.get(), random_pattern(s.data, s.parity, rng), s.length, rng);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST_P(ReedSolomonCodec, DecodeWorksWithTheAudioQueuesInstalledMatrix)
{
    const uint8_t* audio = kAudioMatrix;
    std::mt19937 rng(11506);
    RsPtr rs(reed_solomon_new(4, 2));
    ASSERT_TRUE(rs);
    memcpy(rs->parity_matrix, audio, sizeof(kAudioMatrix));

    ShardBlock block(6, 240, rng);
    for (auto& r : block.regions) {
        fec_fill_random(r.data(), r.size(), rng);
    }
    ASSERT_EQ(0, reed_solomon_encode(rs.get(), block.pointers.data(), 6, 240));
    expect_parity_matches_isal(rs.get(), block, 240);
    for_each_pattern(6, 2, [&](const std::vector<uint8_t>& lost) { check_decode(rs.get(), lost, 240, rng); });
}

TEST_P(ReedSolomonCodec, PaddedSizeAndAlignedAllocFollowTheSet)
{
    const int expected100 = set_.alignment == 8 ? 104 : set_.alignment == 16 ? 112 : 128;
    EXPECT_EQ(expected100, reed_solomon_padded_size(100));
    EXPECT_EQ(0, reed_solomon_padded_size(0));
    EXPECT_EQ((int)set_.alignment, reed_solomon_padded_size(1));
    EXPECT_EQ(1408, reed_solomon_padded_size(1401)); // a video block, 1392 + 16, fits every set
    // Sizes that cannot be padded within an int give 0 instead of overflowing.
    EXPECT_EQ(0, reed_solomon_padded_size(-1));
    EXPECT_EQ(0, reed_solomon_padded_size(INT_MAX));

    auto* p = static_cast<uint8_t*>(reed_solomon_aligned_alloc(100));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, (uintptr_t)p % set_.alignment);
    for (int k = 0; k < expected100; ++k) {
        ASSERT_EQ(0, p[k]);
        p[k] = 0xFF; // every padded byte is usable
    }
    reed_solomon_free(p);
    reed_solomon_free(nullptr);
}

// ---------------------------------------------------------------- kept constants
//
// A codec keeps the kernel constants of its matrix and of its last loss
// patterns. These tests hold every call to ISA-L or to the data sent while the
// matrix changes under the codec, patterns come and go past what it keeps, and
// block sizes move across the kernel's vector width.

// A Cauchy matrix other than the codec's own (x = 200 + r, y = c): every square
// submatrix invertible, as the decoder needs.
std::vector<uint8_t> other_cauchy(int d, int p)
{
    std::vector<uint8_t> m((size_t)d * p);
    for (int r = 0; r < p; ++r) {
        for (int c = 0; c < d; ++c) {
            m[r * d + c] = isal_gf_inv((uint8_t)((200 + r) ^ c));
        }
    }
    return m;
}

// A block whose parity ISA-L computed from the codec's current matrix, with the
// given shards lost: marked with the given non-zero value, their buffers garbage.
struct PeerBlock {
    PeerBlock(const reed_solomon* rs, const std::vector<uint8_t>& lost, int length, std::mt19937& rng,
              uint8_t mark = 1)
        : block(rs->total_shards, length, rng)
        , marks(rs->total_shards, 0)
    {
        const int d = rs->data_shards;
        for (int c = 0; c < d; ++c) {
            fec_fill_random(block.pointers[c], length, rng);
        }
        isal_encode(rs->parity_matrix, d, rs->parity_shards, block.pointers.data(), block.pointers.data() + d,
                    length);
        for (int i = 0; i < rs->total_shards; ++i) {
            sent.push_back(block.bytes(i));
        }
        for (uint8_t i : lost) {
            marks[i] = mark;
            fec_fill_random(block.pointers[i], length, rng);
        }
    }

    ShardBlock block;
    std::vector<uint8_t> marks;
    std::vector<std::vector<uint8_t>> sent;
};

// Decodes the block and holds the data shards to what was sent.
void expect_restored(reed_solomon* rs, PeerBlock& pb, int length, const char* what)
{
    ASSERT_EQ(0, reed_solomon_decode(rs, pb.block.pointers.data(), pb.marks.data(), rs->total_shards, length))
        << what;
    for (int c = 0; c < rs->data_shards; ++c) {
        ASSERT_EQ(pb.sent[c], pb.block.bytes(c)) << what << ": data shard " << c << " of " << rs->data_shards
                                                 << "+" << rs->parity_shards << " x " << length;
    }
    ASSERT_TRUE(pb.block.guards_intact()) << what;
}

// Encodes random data and holds the parity to ISA-L fed the codec's matrix.
void expect_encoded(reed_solomon* rs, int length, std::mt19937& rng, const char* what)
{
    ShardBlock block(rs->total_shards, length, rng);
    for (auto& r : block.regions) {
        fec_fill_random(r.data(), r.size(), rng);
    }
    ASSERT_EQ(0, reed_solomon_encode(rs, block.pointers.data(), rs->total_shards, length)) << what;
    SCOPED_TRACE(what);
    expect_parity_matches_isal(rs, block, length);
    ASSERT_TRUE(block.guards_intact()) << what;
}

TEST_P(ReedSolomonCodec, AMatrixInstalledBetweenCallsTakesEffectAtTheNextCall)
{
    struct Case {
        Shape shape;
        std::vector<uint8_t> lost; // decoded again after each change
    };
    // The audio shape (fused solve), and one whose pattern takes the
    // elimination (more than 8 erasures).
    const Case cases[] = {{{4, 2, 240}, {0, 2}}, {{20, 10, 1392}, {0, 2, 3, 5, 7, 11, 12, 13, 17, 19}}};
    std::mt19937 rng(11520);
    for (const Case& c : cases) {
        const Shape& s = c.shape;
        RsPtr rs(reed_solomon_new(s.data, s.parity));
        ASSERT_TRUE(rs);
        const std::vector<uint8_t> own = matrix_of(rs.get());
        const std::vector<uint8_t> other =
            s.data == 4 ? std::vector<uint8_t>(kAudioMatrix, kAudioMatrix + 8) : other_cauchy(s.data, s.parity);
        auto install = [&](const std::vector<uint8_t>& m) { memcpy(rs->parity_matrix, m.data(), m.size()); };

        // Both kinds of constants made from the codec's own matrix.
        expect_encoded(rs.get(), s.length, rng, "own matrix");
        PeerBlock first(rs.get(), c.lost, s.length, rng);
        expect_restored(rs.get(), first, s.length, "own matrix");

        // A new matrix: the next decode of the same pattern, before any encode,
        // and then the encoder must use it.
        install(other);
        PeerBlock second(rs.get(), c.lost, s.length, rng);
        expect_restored(rs.get(), second, s.length, "decode after the change");
        expect_encoded(rs.get(), s.length, rng, "encode after the change");

        // One coefficient changed: the encoder must notice it too.
        std::vector<uint8_t> tweaked = other;
        tweaked[tweaked.size() / 2] ^= 0x01;
        install(tweaked);
        expect_encoded(rs.get(), s.length, rng, "one coefficient changed");

        // Back to the first matrix, encode first this time.
        install(own);
        expect_encoded(rs.get(), s.length, rng, "own matrix again");
        PeerBlock third(rs.get(), c.lost, s.length, rng);
        expect_restored(rs.get(), third, s.length, "own matrix again");
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST_P(ReedSolomonCodec, LossPatternsComingAndGoingPastTheKeptOnesDecodeRight)
{
    struct Case {
        Shape shape;
        std::vector<std::vector<uint8_t>> patterns;
    };
    // More patterns than the codec keeps (4), among them the same data shards
    // lost with different parity shards lost (other rows solve them), and for
    // the larger shape patterns past 8 erasures (elimination) beside few.
    const std::vector<Case> cases = {
        {{4, 2, 240}, {{0}, {0, 2}, {0, 4}, {0, 5}, {1, 3}, {3}, {2, 5}, {1, 2}, {0, 1}}},
        {{20, 10, 1392},
         {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {5}, {5, 20}, {1, 3, 5, 7, 9, 11, 13, 15, 17, 21}, {19, 29},
          {10, 11, 12, 13, 14, 15, 16, 17, 18, 20}, {2, 4, 6}}},
    };
    // Non-zero marks of any value mean lost.
    static const uint8_t markValues[] = {1, 2, 0x80, 0xFF};
    std::mt19937 rng(11521);
    for (const Case& c : cases) {
        const Shape& s = c.shape;
        RsPtr rs(reed_solomon_new(s.data, s.parity));
        ASSERT_TRUE(rs);
        // Block sizes at, below and above the set's vector width, so that kept
        // and unkept constants alternate on the same pattern.
        const int lengths[] = {s.length, (int)set_.alignment, (int)set_.alignment - 1, 17, s.length + 3};
        const int np = (int)c.patterns.size();
        // Round robin (every pattern new to the codec by the time it returns),
        // then one pattern between every other (always kept).
        std::vector<int> order;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < np; ++i) {
                order.push_back(i);
            }
        }
        for (int i = 1; i < np; ++i) {
            order.push_back(0);
            order.push_back(i);
        }
        for (size_t k = 0; k < order.size(); ++k) {
            const int length = lengths[k % 5];
            PeerBlock pb(rs.get(), c.patterns[order[k]], length, rng, markValues[k % 4]);
            expect_restored(rs.get(), pb, length, "pattern in turn");
            if (HasFatalFailure()) {
                ADD_FAILURE() << "call " << k << ", pattern " << order[k] << ", " << s.data << "+" << s.parity;
                return;
            }
        }
    }
}

TEST_P(ReedSolomonCodec, CodecInTheCallersBufferWorksAndAllocatesNothing)
{
    // Built in place and never released: under ASan an allocation would leak.
    const Shape shapes[] = {{4, 2, 240}, {20, 10, 1392}};
    std::mt19937 rng(11522);
    for (const Shape& s : shapes) {
        const size_t need = record_size(s.data, s.parity);
        std::vector<uint8_t> buffer(need + 64 + 64, 0xEE);
        // At the kernel set's alignment, as reed_solomon_new would place it.
        uint8_t* at = buffer.data() + (64 - (uintptr_t)buffer.data() % 64) % 64;
        reed_solomon* rs = reed_solomon_new_static(at, need, s.data, s.parity);
        ASSERT_EQ(static_cast<void*>(at), static_cast<void*>(rs));

        for (int round = 0; round < 2; ++round) {
            expect_encoded(rs, s.length, rng, "static codec");
            PeerBlock pb(rs, {0, 2}, s.length, rng);
            expect_restored(rs, pb, s.length, "static codec");
        }
        memcpy(rs->parity_matrix, (s.data == 4 ? std::vector<uint8_t>(kAudioMatrix, kAudioMatrix + 8)
                                               : other_cauchy(s.data, s.parity))
                                      .data(),
               (size_t)s.data * s.parity);
        expect_encoded(rs, s.length, rng, "static codec, installed matrix");
        PeerBlock pb(rs, {1, 3}, s.length, rng);
        expect_restored(rs, pb, s.length, "static codec, installed matrix");

        EXPECT_EQ(nullptr, rs->cache);
        EXPECT_TRUE(std::all_of(at + need, buffer.data() + buffer.size(), [](uint8_t b) { return b == 0xEE; }))
            << "the codec wrote past its record";
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, ReedSolomonCodec, ::testing::ValuesIn(fec_all_impls()),
                         fec_impl_param_name);

// ---------------------------------------------------------------- decode results

// Encodes a block, loses the given shards, and returns it with the sent bytes.
struct LostBlock {
    LostBlock(reed_solomon* rs, const std::vector<uint8_t>& lost, int length, std::mt19937& rng)
        : block(rs->total_shards, length, rng)
        , marks(rs->total_shards, 0)
    {
        for (int c = 0; c < rs->data_shards; ++c) {
            fec_fill_random(block.pointers[c], length, rng);
        }
        EXPECT_EQ(0, reed_solomon_encode(rs, block.pointers.data(), rs->total_shards, length));
        for (uint8_t i : lost) {
            marks[i] = 1;
            fec_fill_random(block.pointers[i], length, rng);
        }
        for (int i = 0; i < rs->total_shards; ++i) {
            before.push_back(block.bytes(i));
        }
    }

    ShardBlock block;
    std::vector<uint8_t> marks;
    std::vector<std::vector<uint8_t>> before;
};

TEST(ReedSolomonDecode, MoreLossesThanParityFailsLeavingTheDocumentedBuffers)
{
    struct Case {
        int data, parity;
        std::vector<uint8_t> lost;
    };
    std::vector<Case> cases = {
        {4, 2, {0, 1, 4}},       // two data shards missing, one parity shard present
        {4, 2, {0, 1, 2}},       // three missing, both parity shards present
        {4, 2, {1, 3, 4, 5}},    // no parity at all
        {4, 2, {0, 1, 2, 3, 4}}, //
        {1, 1, {0, 1}},          //
    };
    std::mt19937 rng(11507);
    for (int i = 0; i < 10; ++i) {
        const int d = 2 + (int)(rng() % 60);
        const int p = 1 + (int)(rng() % std::min(d - 1, 20));
        // p + 1 .. d + p lost, at least p + 1 of them data... any set of more
        // than p lost shards leaves fewer parity present than data missing.
        std::vector<uint8_t> all(d + p);
        for (int k = 0; k < d + p; ++k) {
            all[k] = (uint8_t)k;
        }
        std::shuffle(all.begin(), all.end(), rng);
        const int lost = p + 1 + (int)(rng() % d);
        std::vector<uint8_t> pattern(all.begin(), all.begin() + lost);
        std::sort(pattern.begin(), pattern.end());
        cases.push_back({d, p, pattern});
    }

    for (const Case& c : cases) {
        RsPtr rs(reed_solomon_new(c.data, c.parity));
        ASSERT_TRUE(rs);
        LostBlock lb(rs.get(), c.lost, 50, rng);
        EXPECT_EQ(-1, reed_solomon_decode(rs.get(), lb.block.pointers.data(), lb.marks.data(),
                                          rs->total_shards, 50));
        // The erased data buffers, in increasing order, received copies of the
        // present parity shards, in increasing order, until those ran out; every
        // other buffer is untouched.
        std::vector<std::vector<uint8_t>> want = lb.before;
        int nextParity = c.data;
        for (int e = 0; e < c.data; ++e) {
            if (!lb.marks[e]) {
                continue;
            }
            while (nextParity < rs->total_shards && lb.marks[nextParity]) {
                ++nextParity;
            }
            if (nextParity == rs->total_shards) {
                break;
            }
            want[e] = lb.before[nextParity++];
        }
        for (int i = 0; i < rs->total_shards; ++i) {
            ASSERT_EQ(want[i], lb.block.bytes(i)) << "shard " << i << " of " << c.data << "+" << c.parity;
        }
        ASSERT_TRUE(lb.block.guards_intact());
    }
}

TEST(ReedSolomonDecode, NoDataMissingReturnsAtOnceEvenWithParityMissing)
{
    std::mt19937 rng(11508);
    RsPtr rs(reed_solomon_new(4, 2));
    ASSERT_TRUE(rs);
    for (const std::vector<uint8_t>& lost : {std::vector<uint8_t>{}, {4}, {4, 5}}) {
        LostBlock lb(rs.get(), lost, 64, rng);
        ASSERT_EQ(0, reed_solomon_decode(rs.get(), lb.block.pointers.data(), lb.marks.data(), 6, 64));
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(lb.before[i], lb.block.bytes(i)) << "shard " << i;
        }
    }
}

TEST(ReedSolomonCalls, ArgumentsAreCheckedBeforeAnythingIsTouched)
{
    std::mt19937 rng(11509);
    RsPtr rs(reed_solomon_new(4, 2));
    ASSERT_TRUE(rs);
    LostBlock lb(rs.get(), {1}, 32, rng);
    uint8_t** shards = lb.block.pointers.data();
    const uint8_t* marks = lb.marks.data();

    struct Case {
        const char* what;
        reed_solomon* rs;
        uint8_t** shards;
        const uint8_t* marks;
        int count, size;
    };
    const Case cases[] = {
        {"null codec", nullptr, shards, marks, 6, 32},  {"null shards", rs.get(), nullptr, marks, 6, 32},
        {"block size 0", rs.get(), shards, marks, 6, 0}, {"negative block size", rs.get(), shards, marks, 6, -4},
        {"too few shards", rs.get(), shards, marks, 5, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-1, reed_solomon_encode(c.rs, c.shards, c.count, c.size)) << c.what;
        EXPECT_EQ(-1, reed_solomon_decode(c.rs, c.shards, c.marks, c.count, c.size)) << c.what;
    }
    EXPECT_EQ(-1, reed_solomon_decode(rs.get(), shards, nullptr, 6, 32)) << "null marks";
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lb.before[i], lb.block.bytes(i)) << "shard " << i;
    }

    // More shard pointers than the shape needs are fine; the extra one is ignored.
    std::vector<uint8_t*> more(shards, shards + 6);
    more.push_back(nullptr);
    std::vector<uint8_t> moreMarks(marks, marks + 6);
    moreMarks.push_back(1);
    EXPECT_EQ(0, reed_solomon_decode(rs.get(), more.data(), moreMarks.data(), 7, 32));
    EXPECT_EQ(0, reed_solomon_encode(rs.get(), more.data(), 7, 32));
}

} // namespace
