/*
 * Checks the fixed-width read and write helpers in both byte orders against hand-written values. A
 * table row holds raw bytes and the number each order makes of them; the width under test is the
 * length of the byte list. The parameterised test places a row at eight successive offsets, reads
 * it through one dispatcher and writes the values back through the other.
 */
#include "Endian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Bytes as they stand in memory, the value each order reads from them.
struct EndianCase {
    std::vector<uint8_t> bytes;
    uint64_t little;
    uint64_t big;
    const char* name;
};

// The HighBit rows for 16 and 32 bits set the top bit in both orders. A read that passed through a
// signed type would widen 0x80FF to 0xFFFFFFFFFFFF80FF and fail.
const EndianCase kCases[] = {
    {{0x12, 0x34}, 0x3412, 0x1234, "16"},
    {{0xFF, 0x80}, 0x80FF, 0xFF80, "16HighBit"},
    {{0x01, 0x02, 0x03, 0x04}, 0x04030201, 0x01020304, "32"},
    {{0x80, 0x00, 0x00, 0xFE}, 0xFE000080, 0x800000FE, "32HighBit"},
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0807060504030201ull, 0x0102030405060708ull, "64"},
    {{0xF0, 0, 0, 0, 0, 0, 0, 0x0F}, 0x0F000000000000F0ull, 0xF00000000000000Full, "64HighBit"},
};

// Any width other than 2 or 4 is read as eight bytes, so a new row must hold 2, 4 or 8 bytes.
uint64_t readAs(bool littleEndian, const uint8_t* p, size_t width)
{
    switch (width) {
    case 2: return littleEndian ? ReadLe16(p) : ReadBe16(p);
    case 4: return littleEndian ? ReadLe32(p) : ReadBe32(p);
    default: return littleEndian ? ReadLe64(p) : ReadBe64(p);
    }
}

void writeAs(bool littleEndian, uint8_t* p, size_t width, uint64_t v)
{
    const auto v16 = static_cast<uint16_t>(v);
    const auto v32 = static_cast<uint32_t>(v);
    if (width == 2) {
        littleEndian ? WriteLe16(p, v16) : WriteBe16(p, v16);
    }
    else if (width == 4) {
        littleEndian ? WriteLe32(p, v32) : WriteBe32(p, v32);
    }
    else {
        littleEndian ? WriteLe64(p, v) : WriteBe64(p, v);
    }
}

class Endian : public testing::TestWithParam<EndianCase> {};

// Read at every alignment, and written back byte for byte without touching
// the bytes around the field.
TEST_P(Endian, ReadsAndWritesTheBytesAtAnyAlignment)
{
    const EndianCase& c = GetParam();
    const size_t width = c.bytes.size();
    // Eight consecutive start addresses cover every remainder modulo 8, wherever the vector's
    // storage begins.
    for (size_t offset = 0; offset < 8; offset++) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        std::vector<uint8_t> buffer(offset + width + 1, 0xAA);
        std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin() + static_cast<long>(offset));
        EXPECT_EQ(readAs(true, buffer.data() + offset, width), c.little);
        EXPECT_EQ(readAs(false, buffer.data() + offset, width), c.big);

        for (bool littleEndian : {true, false}) {
            // Both orders must rebuild the same buffer: 0x3412 written little and 0x1234 written
            // big each give 12 34. Comparing whole vectors also checks the 0xAA guard bytes.
            std::vector<uint8_t> written(offset + width + 1, 0xAA);
            writeAs(littleEndian, written.data() + offset, width, littleEndian ? c.little : c.big);
            EXPECT_EQ(written, buffer) << (littleEndian ? "little" : "big");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, Endian, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EndianCase>& info) { return std::string(info.param.name); });

} // namespace
