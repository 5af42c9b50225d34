// Port flags: the stage and termination mappings, the index table and the text
// form, including every way a caller's buffer can be too small.
#include "Quorvalen.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Flags are bit masks in which bit n stands for port index n, so one value can name several ports.
TEST(PortFlags, StagesAndTerminationsNameTheirPorts)
{
    // 0xC04 is bits 2, 10 and 11: TCP 48010, UDP 48000 and UDP 48010 in the index table below.
    EXPECT_EQ(CsGetPortFlagsFromStage(STAGE_RTSP_HANDSHAKE), 0xC04u);
    EXPECT_EQ(CsGetPortFlagsFromStage(STAGE_CONTROL_STREAM_ESTABLISHMENT), 0x200u);
    // These stages, and the numbers -1 and 99, must give an empty mask.
    for (int stage : {STAGE_NONE, STAGE_NAME_RESOLUTION, STAGE_VIDEO_STREAM_ESTABLISHMENT,
                      STAGE_INPUT_STREAM_ESTABLISHMENT, -1, 99}) {
        EXPECT_EQ(CsGetPortFlagsFromStage(stage), 0u) << "stage " << stage;
    }
    // 0x500 is bits 8 and 10, UDP 47998 and UDP 48000.
    EXPECT_EQ(CsGetPortFlagsFromTerminationErrorCode(TERMINATION_NO_VIDEO_RECEIVED), 0x500u);
    // The last code does not fit a signed 32-bit int as written, hence the cast.
    for (int code : {TERMINATION_GRACEFUL, TERMINATION_NO_COMPLETE_FRAME, -1, static_cast<int>(0x800E9302)}) {
        EXPECT_EQ(CsGetPortFlagsFromTerminationErrorCode(code), 0u) << "code " << code;
    }
}

TEST(PortFlags, IndexTable)
{
    struct Row {
        int index;
        uint32_t flag;
        int protocol;
        unsigned short port;
    };
    // In these rows indexes up to 7 are TCP and those from 8 on are UDP. An index with no port
    // assigned still has a protocol, but its port is 0.
    const Row rows[] = {
        {PORT_INDEX_HTTPS, PORT_FLAG_HTTPS, IPPROTO_TCP, 47984},
        {PORT_INDEX_HTTP, PORT_FLAG_HTTP, IPPROTO_TCP, 47989},
        {PORT_INDEX_RTSP_TCP, PORT_FLAG_RTSP_TCP, IPPROTO_TCP, 48010},
        {3, 0x8, IPPROTO_TCP, 0},
        {7, 0x80, IPPROTO_TCP, 0},
        {PORT_INDEX_VIDEO, PORT_FLAG_VIDEO, IPPROTO_UDP, 47998},
        {PORT_INDEX_CONTROL, PORT_FLAG_CONTROL, IPPROTO_UDP, 47999},
        {PORT_INDEX_AUDIO, PORT_FLAG_AUDIO, IPPROTO_UDP, 48000},
        {PORT_INDEX_RTSP_UDP, PORT_FLAG_RTSP_UDP, IPPROTO_UDP, 48010},
        {12, 0x1000, IPPROTO_UDP, 0},
        {31, 0x80000000u, IPPROTO_UDP, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "index " << r.index);
        // The shift is done on an unsigned 1 because index 31 reaches the top bit.
        EXPECT_EQ(1u << r.index, r.flag);
        EXPECT_EQ(CsGetProtocolFromPortFlagIndex(r.index), r.protocol);
        EXPECT_EQ(CsGetPortFromPortFlagIndex(r.index), r.port);
    }
    // Indexes outside 0 to 31 have no bit in the mask, so the lookup must give 0 for them.
    EXPECT_EQ(CsGetPortFromPortFlagIndex(-1), 0);
    EXPECT_EQ(CsGetPortFromPortFlagIndex(32), 0);
    EXPECT_EQ(CsGetPortFromPortFlagIndex(1000), 0);
}

TEST(PortFlags, StringifyWithRoomToSpare)
{
    struct Case {
        uint32_t flags;
        const char* separator;
        int size;
        const char* expected;
    };
    // A NULL separator joins the entries with nothing between them. 0x1008 is bits 3 and 12, which
    // have no port and are printed with port 0.
    const Case cases[] = {
        {0xC04, ", ", 128, "TCP 48010, UDP 48000, UDP 48010"},
        {0x500, "\n", 512, "UDP 47998\nUDP 48000"},
        {0, ", ", 128, ""},
        {0xF07, NULL, 128, "TCP 47984TCP 47989TCP 48010UDP 47998UDP 47999UDP 48000UDP 48010"},
        {0x1008, ", ", 128, "TCP 0, UDP 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
        // The fill leaves no terminator in the buffer, so even the case with no flags must write
        // one to compare as empty.
        std::vector<char> buffer(static_cast<size_t>(c.size), 'X');
        CsStringifyPortFlags(c.flags, c.separator, buffer.data(), c.size);
        EXPECT_STREQ(buffer.data(), c.expected);
    }
}

// Every size from 0 up to the full text: heap buffers of exactly that size (an
// overrun is an AddressSanitizer report), the text a cut of the full one.
TEST(PortFlags, StringifyNeverWritesPastTheBuffer)
{
    // Seven entries of 9 characters and six separators of 2 make 75 characters, so the loop ends
    // at size 76, the first that holds the whole text.
    const std::string full = "TCP 47984, TCP 47989, TCP 48010, UDP 47998, UDP 47999, UDP 48000, UDP 48010";
    for (int size = 0; size <= static_cast<int>(full.size()) + 1; size++) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        // Size 0 still gets one byte, so that the marker has a place and a stray write shows.
        char* buffer = new char[static_cast<size_t>(size > 0 ? size : 1)];
        buffer[0] = 'X';
        CsStringifyPortFlags(0xF07, ", ", buffer, size);
        if (size == 0) {
            EXPECT_EQ(buffer[0], 'X') << "a zero-size buffer must not be written";
        }
        else {
            std::string text(buffer);
            // One byte goes to the terminator: size 5 gives "TCP " and size 1 gives an empty
            // string.
            EXPECT_EQ(text, full.substr(0, static_cast<size_t>(size - 1)));
        }
        delete[] buffer;
    }
    // A NULL buffer or a negative size is left alone.
    CsStringifyPortFlags(0xF07, ", ", nullptr, 128);
    // A negative size turned into an unsigned one would look like a huge buffer, so the byte is
    // checked afterwards.
    char one = 'X';
    CsStringifyPortFlags(0xF07, ", ", &one, -5);
    EXPECT_EQ(one, 'X');
}

} // namespace
