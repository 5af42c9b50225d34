/*
 * Checks the bounds and byte-order rules of BYTE_BUFFER, a cursor over memory that the caller
 * owns. Each test wraps a small local array and then reads, writes or advances, mostly up to the
 * point where the window is too short. The main rule is that a failed call returns false and
 * leaves position alone, and that a failed read also zeroes its output.
 */
#include "ByteBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// One byte short of each width, in both orders: nothing moves and the out
// value is zero.
TEST(ByteBuffer, ShortReadsChangeNothing)
{
    // The filler is nonzero and the values below start at 7, so a zero can only come from the
    // failing read itself.
    char bytes[8];
    memset(bytes, 0xAB, sizeof(bytes));
    for (int order : {BYTE_ORDER_LITTLE, BYTE_ORDER_BIG}) {
        for (int width : {2, 4, 8}) {
            SCOPED_TRACE(testing::Message() << "order " << order << " width " << width);
            BYTE_BUFFER bb;
            ASSERT_TRUE(BbInitializeWrappedBuffer(&bb, bytes, 0, width - 1, order));
            uint16_t v16 = 7;
            uint32_t v32 = 7;
            uint64_t v64 = 7;
            bool ok = width == 2 ? BbGet16(&bb, &v16) : width == 4 ? BbGet32(&bb, &v32) : BbGet64(&bb, &v64);
            EXPECT_FALSE(ok);
            EXPECT_EQ(width == 2 ? v16 : width == 4 ? v32 : v64, 0u);
            EXPECT_EQ(bb.position, 0u);
        }
    }
}

// The first read takes bytes 0 to 3 and leaves three. The second fails without using them up, so
// the one-byte read still finds 5 at index 4.
TEST(ByteBuffer, Get32WithThreeBytesLeft)
{
    char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    BYTE_BUFFER bb;
    BbInitializeWrappedBuffer(&bb, bytes, 0, sizeof(bytes), BYTE_ORDER_LITTLE);
    uint32_t value;
    ASSERT_TRUE(BbGet32(&bb, &value));
    value = 99;
    EXPECT_FALSE(BbGet32(&bb, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(bb.position, 4u);
    uint8_t b;
    EXPECT_TRUE(BbGet8(&bb, &b));
    EXPECT_EQ(b, 5);
}

TEST(ByteBuffer, BothByteOrders)
{
    char bytes[] = {0x00, 0x00, 0x01, 0x02};
    BYTE_BUFFER bb;
    uint32_t value;

    BbInitializeWrappedBuffer(&bb, bytes, 0, sizeof(bytes), BYTE_ORDER_BIG);
    ASSERT_TRUE(BbGet32(&bb, &value));
    EXPECT_EQ(value, 258u);

    // Wrapping again puts position back to 0, so the same four bytes are read a second time.
    BbInitializeWrappedBuffer(&bb, bytes, 0, sizeof(bytes), BYTE_ORDER_LITTLE);
    ASSERT_TRUE(BbGet32(&bb, &value));
    EXPECT_EQ(value, 0x02010000u);

    // Writing in one order and reading back in the same order round-trips;
    // the bytes on the wire follow the order.
    char out[14] = {};
    // The 14 bytes are exactly 2 + 4 + 8. out[13] ends the 64-bit value: its low byte 08 in
    // big-endian order, its high byte 01 in little-endian.
    for (int order : {BYTE_ORDER_LITTLE, BYTE_ORDER_BIG}) {
        BbInitializeWrappedBuffer(&bb, out, 0, sizeof(out), order);
        ASSERT_TRUE(BbPut16(&bb, 0x1234));
        ASSERT_TRUE(BbPut32(&bb, 0x89ABCDEFu));
        ASSERT_TRUE(BbPut64(&bb, 0x0102030405060708ull));
        EXPECT_EQ(static_cast<unsigned char>(out[0]), order == BYTE_ORDER_BIG ? 0x12 : 0x34);
        EXPECT_EQ(static_cast<unsigned char>(out[13]), order == BYTE_ORDER_BIG ? 0x08 : 0x01);
        BbRewindBuffer(&bb);
        uint16_t v16;
        uint32_t v32;
        uint64_t v64;
        ASSERT_TRUE(BbGet16(&bb, &v16));
        ASSERT_TRUE(BbGet32(&bb, &v32));
        ASSERT_TRUE(BbGet64(&bb, &v64));
        EXPECT_EQ(v16, 0x1234);
        EXPECT_EQ(v32, 0x89ABCDEFu);
        EXPECT_EQ(v64, 0x0102030405060708ull);
    }
}

TEST(ByteBuffer, WindowStartsAtOffset)
{
    char bytes[] = {9, 9, 7, 8};
    BYTE_BUFFER bb;
    ASSERT_TRUE(BbInitializeWrappedBuffer(&bb, bytes, 2, 2, BYTE_ORDER_BIG));
    uint16_t v;
    ASSERT_TRUE(BbGet16(&bb, &v));
    EXPECT_EQ(v, 0x0708);
    EXPECT_FALSE(BbGet8(&bb, reinterpret_cast<uint8_t*>(&v)));
}

TEST(ByteBuffer, RefusesNegativeWindowAndOverflowingCounts)
{
    char bytes[8] = {};
    BYTE_BUFFER bb;
    EXPECT_FALSE(BbInitializeWrappedBuffer(&bb, bytes, -1, 4, BYTE_ORDER_BIG));
    // bb held nothing before the refused call, so this failing read shows that the refusal itself
    // leaves a buffer with nothing to read.
    uint8_t b;
    EXPECT_FALSE(BbGet8(&bb, &b));
    EXPECT_FALSE(BbInitializeWrappedBuffer(&bb, bytes, 0, -4, BYTE_ORDER_BIG));
    EXPECT_FALSE(BbGet8(&bb, &b));

    ASSERT_TRUE(BbInitializeWrappedBuffer(&bb, bytes, 0, sizeof(bytes), BYTE_ORDER_BIG));
    ASSERT_TRUE(BbAdvanceBuffer(&bb, 4));
    // position + count would wrap a 32-bit sum.
    EXPECT_FALSE(BbAdvanceBuffer(&bb, UINT32_MAX - 1));
    EXPECT_EQ(bb.position, 4u);
    char sink[4];
    // 4 + (UINT32_MAX - 2) wraps to 1, which would seem to fit in 8 bytes. The refusal has to come
    // before the 4-byte sink is read.
    EXPECT_FALSE(BbPutBytes(&bb, sink, UINT32_MAX - 2));
    EXPECT_EQ(bb.position, 4u);
}

TEST(ByteBuffer, FailedGetBytesZeroFillsAndPutChangesNothing)
{
    char bytes[4] = {1, 2, 3, 4};
    BYTE_BUFFER bb;
    BbInitializeWrappedBuffer(&bb, bytes, 0, sizeof(bytes), BYTE_ORDER_LITTLE);
    ASSERT_TRUE(BbAdvanceBuffer(&bb, 2));
    char dest[3] = {7, 7, 7};
    // Three bytes are wanted and two are left. dest[0] ends as 0 and not 3, so no partial copy is
    // handed out.
    EXPECT_FALSE(BbGetBytes(&bb, dest, sizeof(dest)));
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(dest[2], 0);
    EXPECT_FALSE(BbPut32(&bb, 0xFFFFFFFFu));
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(bb.position, 2u);
}

} // namespace
