/*
 * Pins the whole host profile computed from a version string, for a table of versions that sit
 * around the points where behaviour changes. Each row pairs a version with expected values grouped
 * by area: RTSP, SDP, media, input and control. The single test parses the string into four
 * numbers, computes the profile from them and compares it field by field. Rows are filled by
 * position, so the order of the struct members and the order of the values in the table must
 * change together.
 */
#include "Internal.h"

#include <gtest/gtest.h>

namespace {

struct RtspForm {
    bool overEnet;
    int clientVersion;
    bool controlSetup;
    bool clientPortTransport;
    bool encryptedControlForm;
};

// The generation 4, 5 and 7 flags add up, so a 7.x row sets all three, while generation3 and
// serverAddressUrl hold for major 3 and major 4 alone.
struct SdpForm {
    bool generation3;
    bool serverAddressUrl;
    bool generation4;
    bool generation5;
    bool generation7;
    bool vendorFeatureFlags;
    bool dynamicResolution;
    bool hevcSplitEncode;
};

struct MediaForm {
    bool audioFec;
    int frameHeaderShort;
    int frameHeader;
    bool frameTypeInHeader;
    bool multiBlockFec;
    bool videoFecRecovery;
    bool firstFrameOverTcp;
};

struct InputForm {
    bool overTcp;
    bool gcm;
    bool onEncryptedControl;
    bool oldMagics;
    bool generation3Gamepad;
    bool wholeNotchScroll;
    bool startMessage;
};

struct ControlForm {
    ControlGeneration generation;
    bool encrypted;
    bool idrUsesStartA;
    bool periodicPing;
    bool overTcp;
};

// openSource is true in the rows whose fourth number is negative. A negative third number does not
// count, as 5.0.-1.0 shows. Two swapped bools in a row still compile, and values left off the end
// of a group silently become zero.
struct ProfileCase {
    const char* version;
    bool openSource;
    RtspForm rtsp;
    SdpForm sdp;
    MediaForm media;
    InputForm input;
    ControlForm control;
};

// One row a host version, on each side of every threshold the streams use.
// Columns:  rtsp {enet, client version, control SETUP, client ports, encrypted control form}
//           sdp {gen3, address URL, gen4, gen5, gen7, vendor flags, dynamic resolution, HEVC split}
//           media {audio FEC, header (type 1), header, frame type, multi-block, FEC recovery, first-frame TCP}
//           input {TCP, GCM, on encrypted control, old magics, gen3 gamepad, whole notches, start message}
//           control {generation, encrypted, IDR by start A, ping, TCP}
const ProfileCase kCases[] = {
    {"3.0.0.0", false, {0, 10, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1},
     {1, 0, 0, 1, 1, 0, 0}, {CTRL_GEN_3, 0, 1, 0, 1}},
    {"4.0.0.0", false, {0, 11, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
     {1, 0, 0, 1, 0, 0, 0}, {CTRL_GEN_4, 0, 1, 0, 1}},
    {"5.0.0.0", false, {1, 12, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 0}, {0, 8, 8, 0, 0, 1, 0},
     {0, 0, 0, 0, 0, 0, 0}, {CTRL_GEN_5, 0, 0, 0, 0}},
    {"5.0.-1.0", false, {1, 12, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0},
     {0, 0, 0, 0, 0, 0, 0}, {CTRL_GEN_5, 0, 0, 0, 0}},
    {"6.0.405.0", false, {0, 13, 1, 1, 0}, {0, 0, 1, 1, 0, 0, 0, 0}, {0, 8, 8, 0, 0, 1, 0},
     {0, 0, 0, 0, 0, 0, 0}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.0.9.0", false, {1, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 8, 8, 0, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 0}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.0.0", false, {1, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 8, 8, 0, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.320.0", false, {1, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 12, 12, 0, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.350.0", false, {1, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 8, 8, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.403.0", false, {1, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 8, 8, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.404.0", false, {0, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 0}, {0, 8, 8, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.408.0", false, {0, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 1}, {0, 8, 8, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.409.0", false, {0, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 1}, {0, 8, 8, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 1, 1}, {CTRL_GEN_7, 0, 0, 0, 0}},
    {"7.1.415.0", false, {0, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 1}, {1, 8, 24, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 1, 1}, {CTRL_GEN_7, 0, 0, 1, 0}},
    {"7.1.430.-1", true, {0, 14, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 0, 1}, {1, 8, 24, 1, 0, 1, 0},
     {0, 1, 0, 0, 0, 0, 1}, {CTRL_GEN_7, 0, 0, 1, 0}},
    {"7.1.431.0", false, {0, 14, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 0, 1}, {1, 8, 24, 1, 1, 1, 0},
     {0, 1, 1, 0, 0, 1, 1}, {CTRL_GEN_7E, 1, 1, 1, 0}},
    {"7.1.431.-1", true, {0, 14, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 0, 1}, {1, 8, 24, 1, 1, 1, 0},
     {0, 1, 1, 0, 0, 0, 1}, {CTRL_GEN_7E, 1, 1, 1, 0}},
    {"7.1.446.0", false, {0, 14, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1, 1}, {1, 8, 41, 1, 1, 1, 0},
     {0, 1, 1, 0, 0, 1, 1}, {CTRL_GEN_7E, 1, 1, 1, 0}},
    {"7.1.450.-1", true, {0, 14, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1, 1}, {1, 8, 44, 1, 1, 1, 0},
     {0, 1, 1, 0, 0, 0, 1}, {CTRL_GEN_7E, 1, 1, 1, 0}},
    // The reliable-UDP transport looks at the build number alone.
    {"7.2.0.0", false, {1, 14, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1, 1}, {1, 8, 44, 1, 1, 1, 0},
     {0, 1, 1, 0, 0, 1, 1}, {CTRL_GEN_7E, 1, 1, 1, 0}},
    {"8.0.0.0", false, {0, 14, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1, 1}, {1, 8, 44, 1, 1, 1, 0},
     {0, 1, 1, 0, 0, 1, 1}, {CTRL_GEN_7E, 1, 1, 1, 0}},
    // An unknown generation gets the oldest transports and the later tables.
    {"0.0.0.0", false, {0, 14, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
     {1, 0, 0, 1, 0, 0, 0}, {CTRL_GEN_7, 0, 0, 0, 1}},
};

TEST(HostProfile, EveryDecisionByVersion)
{
    for (const ProfileCase& c : kCases) {
        // The checks below are shared by all rows, so the version in the trace is what tells which
        // row failed.
        SCOPED_TRACE(c.version);
        int quad[4];
        // A string that does not parse ends the whole test here, before the unset numbers in quad
        // are used; later rows are then not run. The EXPECT checks below let the loop go on, so
        // one run reports every differing field.
        ASSERT_EQ(extractVersionQuadFromString(c.version, quad), 0);
        const HOST_PROFILE p = computeHostProfile(quad);

        EXPECT_EQ(p.majorVersion, quad[0]);
        // The profile gets no open-source argument, so this must follow from the four numbers:
        // 7.1.450.-1 becomes {7, 1, 450, -1} and yields true.
        EXPECT_EQ(p.openSource, c.openSource);

        EXPECT_EQ(p.rtspOverEnet, c.rtsp.overEnet);
        EXPECT_EQ(p.rtspClientVersion, c.rtsp.clientVersion);
        EXPECT_EQ(p.rtspControlSetup, c.rtsp.controlSetup);
        EXPECT_EQ(p.rtspClientPortTransport, c.rtsp.clientPortTransport);
        EXPECT_EQ(p.rtspEncryptedControlForm, c.rtsp.encryptedControlForm);

        EXPECT_EQ(p.sdpGeneration3Attributes, c.sdp.generation3);
        EXPECT_EQ(p.sdpServerAddressUrl, c.sdp.serverAddressUrl);
        EXPECT_EQ(p.sdpGeneration4Attributes, c.sdp.generation4);
        EXPECT_EQ(p.sdpGeneration5Attributes, c.sdp.generation5);
        EXPECT_EQ(p.sdpGeneration7Attributes, c.sdp.generation7);
        EXPECT_EQ(p.sdpVendorFeatureFlags, c.sdp.vendorFeatureFlags);
        EXPECT_EQ(p.sdpDynamicResolution, c.sdp.dynamicResolution);
        EXPECT_EQ(p.hevcSplitEncode, c.sdp.hevcSplitEncode);

        EXPECT_EQ(p.audioFec, c.media.audioFec);
        EXPECT_EQ(p.frameHeaderSizeShort, c.media.frameHeaderShort);
        EXPECT_EQ(p.frameHeaderSize, c.media.frameHeader);
        EXPECT_EQ(p.frameTypeInHeader, c.media.frameTypeInHeader);
        EXPECT_EQ(p.multiBlockFec, c.media.multiBlockFec);
        EXPECT_EQ(p.videoFecRecovery, c.media.videoFecRecovery);
        EXPECT_EQ(p.firstFrameOverTcp, c.media.firstFrameOverTcp);

        EXPECT_EQ(p.inputOverTcp, c.input.overTcp);
        EXPECT_EQ(p.inputGcm, c.input.gcm);
        EXPECT_EQ(p.inputOnEncryptedControl, c.input.onEncryptedControl);
        EXPECT_EQ(p.inputOldMagics, c.input.oldMagics);
        EXPECT_EQ(p.inputGeneration3Gamepad, c.input.generation3Gamepad);
        EXPECT_EQ(p.inputWholeNotchScroll, c.input.wholeNotchScroll);
        EXPECT_EQ(p.inputStartMessage, c.input.startMessage);

        EXPECT_EQ(p.controlGeneration, c.control.generation);
        // Encryption goes with CTRL_GEN_7E in every row, yet both are compared so that neither can
        // change without the other.
        EXPECT_EQ(p.controlEncrypted, c.control.encrypted);
        EXPECT_EQ(p.controlIdrUsesStartA, c.control.idrUsesStartA);
        EXPECT_EQ(p.controlPeriodicPing, c.control.periodicPing);
        EXPECT_EQ(p.controlOverTcp, c.control.overTcp);
    }
}

} // namespace
