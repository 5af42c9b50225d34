// The stream verb's options through the real program: command lines that
// are refused end it with status 1, the reason and the help on standard
// error, before anything is contacted; accepted ones reach the host as the
// stream it is asked for (size, frame rate, bitrate, packet size, codec).
// Either way the stored settings stay as they were: the options hold for
// one run.
#include "CliTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace clitest;

struct RefusedCase {
    const char* name;
    std::vector<const char*> args; // after "stream"
    const char* message;           // the first line of standard error after the log's
};

// "<addr>" stands for a loopback address where nothing is served.
const RefusedCase kRefused[] = {
    {"resolution_dash", {"<addr>", "Desktop", "--resolution", "1280-720"}, "Invalid resolution format: 1280-720"},
    {"resolution_trailing", {"<addr>", "Desktop", "--resolution", "1280x720p"}, "Invalid resolution format: 1280x720p"},
    {"fps_word", {"<addr>", "Desktop", "--fps", "sixty"}, "Invalid fps value: sixty"},
    {"bitrate_too_big", {"<addr>", "Desktop", "--bitrate", "99999999999"}, "Invalid bitrate value: 99999999999"},
    {"packet_size_1024", {"<addr>", "Desktop", "--packet-size", "1024"}, "Packet size must be greater than 1024 bytes"},
    {"packet_size_word", {"<addr>", "Desktop", "--packet-size", "big"}, "Invalid packet-size value: big"},
    {"codec_vp9", {"<addr>", "Desktop", "--video-codec", "vp9"}, "Invalid video-codec choice: vp9"},
    {"display_mode", {"<addr>", "Desktop", "--display-mode", "tiled"}, "Invalid display-mode choice: tiled"},
    {"audio_config", {"<addr>", "Desktop", "--audio-config", "mono"}, "Invalid audio-config choice: mono"},
    {"decoder", {"<addr>", "Desktop", "--video-decoder", "gpu"}, "Invalid video-decoder choice: gpu"},
    {"capture_keys", {"<addr>", "Desktop", "--capture-system-keys", "sometimes"},
     "Invalid capture-system-keys choice: sometimes"},
    // Qt's own parser refuses it first, in its own words.
    {"unknown_option", {"<addr>", "Desktop", "--frobnicate"}, "Unknown option 'frobnicate'."},
    {"no_host", {}, "Host not provided"},
    {"no_app", {"<addr>"}, "App not provided"},
    // The first bad option in reading order is the one reported, and before
    // a missing application.
    {"resolution_before_fps", {"<addr>", "Desktop", "--fps", "x", "--resolution", "y"}, "Invalid resolution format: y"},
    {"bad_option_before_no_app", {"<addr>", "--bitrate", "lots"}, "Invalid bitrate value: lots"},
    {"packet_size_before_choice", {"<addr>", "Desktop", "--video-codec", "vp9", "--packet-size", "512"},
     "Packet size must be greater than 1024 bytes"},
};

class CliOptionRefused : public OnScreen<::testing::TestWithParam<RefusedCase>> {};

TEST_P(CliOptionRefused, EndsWithOneTheReasonAndTheHelp)
{
    Home& home = home_;
    const QString preferences = home.preferences();
    // Never contacted: the command line is read first.
    const std::string address = "127.0.0.1:9";

    QStringList arguments{"stream"};
    for (const char* a : GetParam().args) {
        arguments << QString::fromUtf8(a).replace("<addr>", QString::fromStdString(address));
    }
    Program program;
    program.start(home, arguments);
    ASSERT_EQ(program.waitExit(), 1) << program.describe();
    // The log's line first, then the reason, a blank line and the stream
    // verb's help.
    const QString err = program.err();
    const QString expected = QString::fromUtf8(GetParam().message) + "\n\n";
    const int at = err.indexOf(expected);
    EXPECT_GE(at, 0) << program.describe();
    EXPECT_TRUE(err.mid(at + expected.size()).startsWith("Usage:")) << program.describe();
    EXPECT_TRUE(err.contains("Starts directly streaming a given app.")) << program.describe();
    EXPECT_EQ(program.out(), "") << program.describe();
    EXPECT_EQ(home.preferences(), preferences);
}

INSTANTIATE_TEST_SUITE_P(Options, CliOptionRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

class CliOptionHelp : public OnScreen<::testing::Test> {};

TEST_F(CliOptionHelp, HelpListsTheChoicesInOrderAndEndsWithZero)
{
    Program program;
    // Help is read after the options and before the host is looked for.
    program.start(home_, {"stream", "--720", "--help"});
    ASSERT_EQ(program.waitExit(), 0) << program.describe();
    // Help lines wrap at the terminal's width: compared with single spaces.
    const QString out = program.out().simplified();
    for (const char* text : {"Starts directly streaming a given app.", "Select display mode: borderless/fullscreen/windowed.",
                             "Select video codec: AV1/H.264/HEVC/auto.", "Do not use HDR streaming.",
                             "Use 1280x720 resolution.", "Specify FPS to use."}) {
        EXPECT_TRUE(out.contains(text)) << text << "\n" << program.describe();
    }
}

struct AcceptedCase {
    const char* name;
    std::vector<std::string> hostArgs;
    std::vector<const char*> options;
    int width, height, fps, bitrate;
    int packetSize; // as the program asks for it
    const char* codec;
    // Standard error holds these warnings (and no other).
    std::vector<const char*> warnings;
};

const char* const kFpsWarning = "Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!";
const char* const kBitrateWarning =
    "Warning: Bitrate is out of the supported range (500 - 500000 Kbps). Performance may suffer!";

// Stored settings are the defaults: 1280x720 at 60 fps, packet size chosen
// by the program (1392 on a local network), codec chosen by the program.
const AcceptedCase kAccepted[] = {
    {"720p_30_fixed_bitrate_h264", {}, {"--720", "--fps", "30", "--bitrate", "4000", "--video-codec", "H.264"},
     1280, 720, 30, 4000, 1392, "h264", {}},
    // The later resolution wins; the bitrate is the default for what is left.
    {"1080_then_720_default_bitrate", {}, {"--1080", "--720", "--video-codec", "h.264"}, 1280, 720, 60, 10000, 1392,
     "h264", {}},
    {"custom_size_low_fps_low_bitrate_hevc", {}, {"--resolution", "640X360", "--fps", "5", "--bitrate", "499",
     "--video-codec", "hevc"}, 640, 360, 5, 499, 1392, "hevc", {kFpsWarning, kBitrateWarning}},
    // An explicit bitrate wins over a later resolution; the smallest packet
    // size accepted.
    {"bitrate_before_resolution_av1", {}, {"--bitrate", "3000", "--resolution", "854x480", "--packet-size", "1025",
     "--video-codec", "AV1"}, 854, 480, 60, 3000, 1025, "av1", {}},
    {"edge_bitrate_and_fps_no_warning", {}, {"--resolution", "640x360", "--fps", "10", "--bitrate", "500",
     "--video-codec", "H.264"}, 640, 360, 10, 500, 1392, "h264", {}},
    // 4:4:4 with no bitrate: the default for 4:4:4.
    {"yuv444_default_bitrate", {"--codecs", "h264", "--yuv444"}, {"--resolution", "640x360", "--fps", "30", "--yuv444",
     "--video-codec", "H.264"}, 640, 360, 30, 2000, 1392, "h264-444", {}},
};

class CliOptionAccepted : public OnScreen<::testing::TestWithParam<AcceptedCase>> {};

TEST_P(CliOptionAccepted, ReachTheHostAndAreNotStored)
{
    const AcceptedCase& c = GetParam();
    Screen& screen = *screen_;
    Home& home = home_;
    ASSERT_TRUE(TestHost::encodeClip(std::string(c.codec) + ":" + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) + "x" + std::to_string(c.fps) + ":" +
                                     std::to_string(c.bitrate)));
    TestHost host(c.hostArgs);
    ASSERT_TRUE(host.ready());
    pairWith(home, host, screen);
    ASSERT_FALSE(HasFatalFailure());
    const QString preferences = home.preferences();

    QStringList arguments{"stream", host.qaddress(), "Desktop", "--display-mode", "windowed"};
    for (const char* o : c.options) {
        arguments << QString::fromUtf8(o);
    }
    Program program;
    program.start(home, arguments);
    std::map<std::string, std::string> stream = host.awaitStream();
    ASSERT_FALSE(stream.empty()) << program.describe();
    EXPECT_EQ(stream["width"], std::to_string(c.width));
    EXPECT_EQ(stream["height"], std::to_string(c.height));
    EXPECT_EQ(stream["fps"], std::to_string(c.fps));
    EXPECT_EQ(stream["bitrate"], std::to_string(c.bitrate));
    // The connection keeps whole 16-byte blocks of the size asked for, and
    // encrypted video takes its header out of each packet.
    EXPECT_EQ(stream["packetsize"], std::to_string((c.packetSize & ~15) - (stream["videoenc"] == "1" ? 32 : 0)));
    EXPECT_EQ(stream["codec"], c.codec);

    EXPECT_NE(screen.awaitPattern(program), 0u)
        << "no test pattern on the screen (last screenshot: " << screen.keepLastShot(c.name) << ")\n"
        << program.describe();
    EXPECT_TRUE(screen.pressUntil(program, "ctrl+alt+shift+q", [&] { return !program.running(); }))
        << program.describe();
    EXPECT_EQ(program.waitExit(), 0) << program.describe();

    const QString err = program.err();
    for (const char* warning : {kFpsWarning, kBitrateWarning}) {
        const bool expected = std::find_if(c.warnings.begin(), c.warnings.end(), [&](const char* w) {
                                  return std::string(w) == warning;
                              }) != c.warnings.end();
        EXPECT_EQ(err.contains(warning), expected) << warning << "\n" << program.describe();
    }
    EXPECT_EQ(home.preferences(), preferences);
}

INSTANTIATE_TEST_SUITE_P(Options, CliOptionAccepted, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

} // namespace
