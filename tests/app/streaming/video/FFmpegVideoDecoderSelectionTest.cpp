// How the decoder picks a libavcodec decoder and a renderer on this machine
// (every decoder here is software; the CUDA, V4L2 and Quick Sync ones fail to
// open or decode), and what it reports about the choice, as the environment
// variables and preferences steer it.
#include "DecoderTestSupport.h"

#include "settings/streamingpreferences.h"
#include "streaming/streamutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace decodertest;
using streamtest::SdlLogCapture;

namespace {

std::string hex(int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%x", value);
    return text;
}

// Probes (testOnly) need no window: the SDL renderer then creates nothing.
class DecoderSelection : public SdlVideoTest
{
protected:
    // Every variable that steers the choice is unset unless a test sets it.
    ScopedEnv h264Hint{"H264_DECODER_HINT", nullptr};
    ScopedEnv hevcHint{"HEVC_DECODER_HINT", nullptr};
    ScopedEnv av1Hint{"AV1_DECODER_HINT", nullptr};
    ScopedEnv separate{"SEPARATE_TEST_DECODER", nullptr};
    ScopedEnv glSlow{"GL_IS_SLOW", nullptr};
    ScopedEnv vulkanSlow{"VULKAN_IS_SLOW", nullptr};
    ScopedEnv caps{"DECODER_CAPS", nullptr};
    ScopedEnv h264Options{"H264_AVOPTIONS", nullptr};
};

const char* chosenDecoder(FFmpegVideoDecoder& decoder)
{
    AVCodecContext* context = DecoderInspector::context(decoder);
    return context != nullptr && context->codec != nullptr ? context->codec->name : "";
}

struct FormatCase {
    int format;
    // The decoder chosen, or null when no combination works here.
    const char* decoder;
};

class FormatSelection : public DecoderSelection, public ::testing::WithParamInterface<FormatCase>
{
};

// 8-bit formats get a software decoder and the SDL renderer; the SDL renderer
// takes no 10-bit frames and the Vulkan renderer cannot start without a
// window, so 10-bit formats fail cleanly with the one error line.
TEST_P(FormatSelection, SoftwareDecoderWithTheSdlRendererOrACleanFailure)
{
    const FormatCase& c = GetParam();
    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, c.format, 1280, 720, true);
    const bool ok = decoder.initialize(&params);
    const std::string failure = "Unable to find working decoder for format: " + hex(c.format);
    if (c.decoder != nullptr) {
        ASSERT_TRUE(ok);
        EXPECT_STREQ(chosenDecoder(decoder), c.decoder);
        EXPECT_FALSE(decoder.isHardwareAccelerated());
        EXPECT_EQ(DecoderInspector::hwConfig(decoder), nullptr);
        ASSERT_NE(decoder.getBackendRenderer(), nullptr);
        EXPECT_EQ(decoder.getBackendRenderer()->getRendererType(), IFFmpegRenderer::RendererSdl);
        EXPECT_EQ(DecoderInspector::frontend(decoder), decoder.getBackendRenderer());
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, failure), 0);
    }
    else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, failure), 1);
        EXPECT_EQ(decoder.getBackendRenderer(), nullptr);
        EXPECT_EQ(DecoderInspector::context(decoder), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, FormatSelection,
                         ::testing::Values(FormatCase{VIDEO_H264, "h264"}, FormatCase{VIDEO_H264_444, "h264"},
                                           FormatCase{VIDEO_HEVC, "hevc"}, FormatCase{VIDEO_HEVC_444, "hevc"},
                                           FormatCase{VIDEO_AV1, "libdav1d"}, FormatCase{VIDEO_AV1_444, "libdav1d"},
                                           FormatCase{VIDEO_HEVC_MAIN10, nullptr},
                                           FormatCase{VIDEO_HEVC_444_10BIT, nullptr},
                                           FormatCase{VIDEO_AV1_MAIN10, nullptr},
                                           FormatCase{VIDEO_AV1_444_10BIT, nullptr}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return formatName(info.param.format);
                         });

// 10-bit streams are drawn by the Vulkan renderer (lavapipe here, a CPU
// device used only when allowed), which maps the test frame the software
// decoder made; without it they fail cleanly.
TEST_F(DecoderSelection, TenBitStreamsGoToTheVulkanRenderer)
{
    struct Case {
        int format;
        const char* allowSoftware;
        const char* decoder;
    };
    const Case cases[] = {
        {VIDEO_HEVC_MAIN10, "1", "hevc"},
        {VIDEO_AV1_MAIN10, "1", "libdav1d"},
        {VIDEO_HEVC_MAIN10, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(formatName(c.format) + (c.allowSoftware != nullptr ? " allowed" : " not allowed"));
        ScopedEnv allow("PLVK_ALLOW_SOFTWARE", c.allowSoftware);
        SDL_Window* window = SDL_CreateWindow("decoder test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640,
                                              360, SDL_WINDOW_SHOWN | StreamUtils::getPlatformWindowFlags());
        ASSERT_NE(window, nullptr) << SDL_GetError();
        {
            SdlLogCapture log;
            FFmpegVideoDecoder decoder(false);
            DECODER_PARAMETERS params = streamParams(window, c.format, 640, 360, false);
            const bool ok = decoder.initialize(&params);
            EXPECT_EQ(ok, c.decoder != nullptr);
            if (ok) {
                EXPECT_STREQ(chosenDecoder(decoder), c.decoder);
                ASSERT_NE(decoder.getBackendRenderer(), nullptr);
                EXPECT_EQ(decoder.getBackendRenderer()->getRendererType(), IFFmpegRenderer::RendererVulkan);
                EXPECT_GE(log.count(SDL_LOG_PRIORITY_INFO, "Using Vulkan renderer"), 1);
                EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Test decode successful"), 1);
                EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "pl_map_avframe_ex() failed"), 0);
            }
            else {
                EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR,
                                    "Unable to find working decoder for format: " + hex(c.format)),
                          1);
            }
        }
        SDL_DestroyWindow(window);
    }
}

struct HintCase {
    const char* name;
    int format;
    const char* variable;
    const char* value;
    int decoderSelection;
    const char* expectedDecoder;
    // The warning of a hint that was used, or the error of one that failed
    // (both null: the hint is not for this codec and is not looked at).
    const char* usedLog;
    const char* failedLog;
};

class HintSelection : public DecoderSelection, public ::testing::WithParamInterface<HintCase>
{
};

TEST_P(HintSelection, HintIsTriedFirstAndSelectionGoesOnWhenItFails)
{
    const HintCase& c = GetParam();
    ScopedEnv hint(c.variable, c.value);
    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, c.format, 1280, 720, true, c.decoderSelection);
    ASSERT_TRUE(decoder.initialize(&params));
    EXPECT_STREQ(chosenDecoder(decoder), c.expectedDecoder);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, c.usedLog != nullptr ? c.usedLog : "Using custom "),
              c.usedLog != nullptr ? 1 : 0);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, c.failedLog != nullptr ? c.failedLog : "Custom "),
              c.failedLog != nullptr ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hints, HintSelection,
    ::testing::Values(
        HintCase{"Valid", VIDEO_H264, "H264_DECODER_HINT", "h264", StreamingPreferences::VDS_AUTO, "h264",
                 "Using custom H.264 decoder (H264_DECODER_HINT): h264", nullptr},
        HintCase{"Missing", VIDEO_H264, "H264_DECODER_HINT", "no_such_decoder", StreamingPreferences::VDS_AUTO,
                 "h264", nullptr, "Custom H.264 decoder (H264_DECODER_HINT) failed to load: no_such_decoder"},
        HintCase{"OtherCodecsDecoder", VIDEO_HEVC, "HEVC_DECODER_HINT", "h264", StreamingPreferences::VDS_AUTO,
                 "hevc", nullptr, "Custom HEVC decoder (HEVC_DECODER_HINT) failed to load: h264"},
        HintCase{"OtherFamilysVariable", VIDEO_H264, "AV1_DECODER_HINT", "libaom-av1",
                 StreamingPreferences::VDS_AUTO, "h264", nullptr, nullptr},
        HintCase{"LibaomOverLibdav1d", VIDEO_AV1, "AV1_DECODER_HINT", "libaom-av1", StreamingPreferences::VDS_AUTO,
                 "libaom-av1", "Using custom AV1 decoder (AV1_DECODER_HINT): libaom-av1", nullptr},
        HintCase{"EvenWithSoftwareForced", VIDEO_AV1, "AV1_DECODER_HINT", "libaom-av1",
                 StreamingPreferences::VDS_FORCE_SOFTWARE, "libaom-av1",
                 "Using custom AV1 decoder (AV1_DECODER_HINT): libaom-av1", nullptr},
        HintCase{"EmptyIsUnset", VIDEO_HEVC, "HEVC_DECODER_HINT", "", StreamingPreferences::VDS_AUTO, "hevc",
                 nullptr, nullptr}),
    [](const ::testing::TestParamInfo<HintCase>& info) { return std::string(info.param.name); });

// Automatic selection tries the hardware-only decoders (and fails with each
// here) before the software ones; forced software never touches them, forced
// hardware never falls back to software.
TEST_F(DecoderSelection, ForcedSoftwareSkipsHardwareDecodersAndForcedHardwareFailsWithoutThem)
{
    auto attempts = [](const SdlLogCapture& log, const std::string& decoder) {
        return log.count(SDL_LOG_PRIORITY_INFO, "Trying SdlRenderer for codec " + decoder);
    };
    {
        SdlLogCapture log;
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1280, 720, true);
        ASSERT_TRUE(decoder.initialize(&params));
        EXPECT_STREQ(chosenDecoder(decoder), "h264");
        EXPECT_GT(attempts(log, "h264_cuvid"), 0) << "automatic selection tries the hardware-only decoders";
    }
    {
        SdlLogCapture log;
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS params =
            streamParams(nullptr, VIDEO_H264, 1280, 720, true, StreamingPreferences::VDS_FORCE_SOFTWARE);
        ASSERT_TRUE(decoder.initialize(&params));
        EXPECT_STREQ(chosenDecoder(decoder), "h264");
        EXPECT_EQ(attempts(log, "h264_cuvid"), 0);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Unable to open decoder for format"), 0)
            << "no hardware-only decoder was opened";
    }
    {
        SdlLogCapture log;
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS params =
            streamParams(nullptr, VIDEO_H264, 1280, 720, true, StreamingPreferences::VDS_FORCE_HARDWARE);
        EXPECT_FALSE(decoder.initialize(&params));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Unable to find working decoder for format: 1"), 1);
        EXPECT_EQ(DecoderInspector::context(decoder), nullptr);
    }
}

// A renderer said to be slow is only tried after the others; here the SDL
// renderer is the only one, so it is still found in that last pass.
TEST_F(DecoderSelection, SlowRenderersAreStillTriedLast)
{
    const std::pair<const char*, const char*> settings[] = {
        {"GL_IS_SLOW", "1"}, {"VULKAN_IS_SLOW", "1"}, {"VULKAN_IS_SLOW", "0"}, {"GL_IS_SLOW", "0"}};
    for (const auto& [variable, value] : settings) {
        ScopedEnv slow(variable, value);
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_HEVC_444, 1280, 720, true);
        ASSERT_TRUE(decoder.initialize(&params)) << variable << "=" << value;
        EXPECT_STREQ(chosenDecoder(decoder), "hevc") << variable << "=" << value;
        EXPECT_EQ(decoder.getBackendRenderer()->getRendererType(), IFFmpegRenderer::RendererSdl);
    }
}

TEST_F(DecoderSelection, CapabilitiesOfSoftwareDecodingAndTheOverride)
{
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1280, 720, true);
    ASSERT_TRUE(decoder.initialize(&params));

    {
        SdlLogCapture log;
        const int slices = std::min(SDL_GetCPUCount(), 4);
        EXPECT_EQ(decoder.getDecoderCapabilities(), static_cast<int>(CAPABILITY_SLICE_COUNT(slices)) |
                                                        CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 |
                                                        CAPABILITY_PULL_RENDERER);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO,
                            "Encoder configured for " + std::to_string(slices) + " slices per frame"),
                  1);
    }
    const std::pair<const char*, int> overrides[] = {
        {"0", CAPABILITY_PULL_RENDERER}, {"0x44", 0x44 | CAPABILITY_PULL_RENDERER}, {"2", 2 | CAPABILITY_PULL_RENDERER}};
    for (const auto& [value, expected] : overrides) {
        ScopedEnv override("DECODER_CAPS", value);
        SdlLogCapture log;
        EXPECT_EQ(decoder.getDecoderCapabilities(), expected) << value;
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Using decoder capability override: 0x"), 1);
    }
    // Not a number: as if unset.
    ScopedEnv garbage("DECODER_CAPS", "lots");
    EXPECT_NE(decoder.getDecoderCapabilities() & CAPABILITY_RFI_AV1, 0);
}

TEST_F(DecoderSelection, DecoderOptionsReachTheOpenedContext)
{
    ScopedEnv options("H264_AVOPTIONS", "skip_loop_filter=all:skip_frame=noref");
    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1280, 720, true);
    ASSERT_TRUE(decoder.initialize(&params));
    AVCodecContext* context = DecoderInspector::context(decoder);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->skip_loop_filter, AVDISCARD_ALL);
    EXPECT_EQ(context->skip_frame, AVDISCARD_NONREF);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO,
                        "Applying FFmpeg option overrides for h264: skip_loop_filter=all:skip_frame=noref"),
              1);

    // The variable is per decoder: another decoder's context keeps defaults.
    FFmpegVideoDecoder hevc(true);
    DECODER_PARAMETERS hevcParams = streamParams(nullptr, VIDEO_HEVC, 1280, 720, true);
    ASSERT_TRUE(hevc.initialize(&hevcParams));
    EXPECT_EQ(DecoderInspector::context(hevc)->skip_frame, AVDISCARD_DEFAULT);
}

// A decoder whose output lags five packets behind (frame threads, which the
// options force back on) never gives the test frame back: the test decode
// gives up after its five tries.
TEST_F(DecoderSelection, TestDecodeThatKeepsAskingForInputFails)
{
    ScopedEnv hint("H264_DECODER_HINT", "h264");
    ScopedEnv options("H264_AVOPTIONS", "flags=-low_delay:threads=8:thread_type=frame");
    SdlLogCapture log;
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1280, 720, true);
    decoder.initialize(&params);
    EXPECT_GE(log.count(SDL_LOG_PRIORITY_WARN, "Test decode failed (avcodec_receive_frame): Resource temporarily"),
              1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Custom H.264 decoder (H264_DECODER_HINT) failed to load: h264"), 1);
}

// Decoders that need it get a separate test decoder at the test frame's size
// and are then opened again for the stream; others keep their tested context.
TEST_F(DecoderSelection, SeparateTestDecoderFollowsTheVariable)
{
    struct Case {
        const char* value;
        bool separate;
    } cases[] = {{nullptr, false}, {"1", true}, {"0", false}};
    for (const Case& c : cases) {
        ScopedEnv separate("SEPARATE_TEST_DECODER", c.value);
        SDL_Window* window = makeWindow(640, 360);
        ASSERT_NE(window, nullptr);
        SdlLogCapture log;
        FFmpegVideoDecoder decoder(false);
        DECODER_PARAMETERS params = streamParams(window, VIDEO_H264, 640, 360, false);
        ASSERT_TRUE(decoder.initialize(&params)) << (c.value ? c.value : "unset");
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Not reusing test decoder for h264"), c.separate ? 1 : 0);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Test decode successful"), c.separate ? 0 : 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Renderer 'SDL' chosen"), 1);
        if (c.separate) {
            EXPECT_EQ(DecoderInspector::context(decoder)->width, 640) << "opened afresh for the stream";
        }
        EXPECT_TRUE(DecoderInspector::threadRunning(decoder));
    }
}

// A renderer type that reports itself unusable is not tried again by this
// decoder: here the window already has an SDL renderer of its own, so the
// SDL renderer cannot make one.
TEST_F(DecoderSelection, UnusableRendererIsSkippedForTheRestOfTheDecodersLife)
{
    SDL_Window* window = makeWindow(640, 360);
    ASSERT_NE(window, nullptr);
    SDL_Renderer* taken = SDL_CreateRenderer(window, -1, 0);
    ASSERT_NE(taken, nullptr) << SDL_GetError();

    SdlLogCapture log;
    FFmpegVideoDecoder decoder(false);
    DECODER_PARAMETERS params = streamParams(window, VIDEO_H264, 640, 360, false);
    EXPECT_FALSE(decoder.initialize(&params));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "'SDL' failed to initialize. It will not be tried again."), 1);
    EXPECT_GT(log.count(SDL_LOG_PRIORITY_INFO, "Skipping 'SDL' due to prior failure"), 0);
    // The Vulkan renderer cannot use this window either: it was made
    // without Vulkan. The Metal renderer, tried for software frames, finds
    // no Metal device on this machine.
    EXPECT_EQ(DecoderInspector::failedRenderers(decoder),
              (std::set<int>{IFFmpegRenderer::RendererVulkan, IFFmpegRenderer::RendererSdl,
                             IFFmpegRenderer::RendererVtMetal}));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "No Metal device found!"), 1);

    // Even with the window free again, this decoder stays away from SDL.
    SDL_DestroyRenderer(taken);
    SdlLogCapture again;
    EXPECT_FALSE(decoder.initialize(&params));
    EXPECT_EQ(again.count(SDL_LOG_PRIORITY_INFO, "'SDL' failed to initialize"), 0);
    EXPECT_GT(again.count(SDL_LOG_PRIORITY_INFO, "Skipping 'SDL' due to prior failure"), 0);
}

TEST_F(DecoderSelection, RendererQueriesFollowTheChosenRenderer)
{
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1280, 720, true);
    ASSERT_TRUE(decoder.initialize(&params));
    // The SDL renderer asks for full-range BT.601, has no size limit, no HDR
    // and shows windowed.
    EXPECT_EQ(decoder.getDecoderColorspace(), COLORSPACE_BT601);
    EXPECT_EQ(decoder.getDecoderColorRange(), COLORRANGE_FULL);
    EXPECT_EQ(decoder.getDecoderMaxResolution(), QSize(0, 0));
    EXPECT_FALSE(decoder.isHdrSupported());
    EXPECT_FALSE(decoder.isAlwaysFullScreen());
    WINDOW_STATE_CHANGE_INFO resize;
    resize.changeFlags = WINDOW_CHANGE_SIZE;
    EXPECT_TRUE(decoder.notifyWindowChanged(&resize));
    WINDOW_STATE_CHANGE_INFO unknown;
    unknown.changeFlags = 0x4;
    EXPECT_FALSE(decoder.notifyWindowChanged(&unknown));

    // A decoder that found nothing answers without a renderer.
    FFmpegVideoDecoder none(true);
    DECODER_PARAMETERS tenBit = streamParams(nullptr, VIDEO_AV1_MAIN10, 1280, 720, true);
    ASSERT_FALSE(none.initialize(&tenBit));
    EXPECT_FALSE(none.isHdrSupported());
    EXPECT_FALSE(none.notifyWindowChanged(&resize));
    EXPECT_EQ(none.getBackendRenderer(), nullptr);
}

TEST(DecoderCodecCapabilities, OpenMaxDecodersCountAsHardware)
{
    AVCodec omx = {};
    omx.name = "h264_OMX";
    omx.capabilities = AV_CODEC_CAP_DR1;
    EXPECT_EQ(FFmpegVideoDecoder::getAVCodecCapabilities(&omx), AV_CODEC_CAP_DR1 | AV_CODEC_CAP_HARDWARE);
    AVCodec other = {};
    other.name = "omx";
    other.capabilities = AV_CODEC_CAP_DR1;
    EXPECT_EQ(FFmpegVideoDecoder::getAVCodecCapabilities(&other), AV_CODEC_CAP_DR1);
}

} // namespace
