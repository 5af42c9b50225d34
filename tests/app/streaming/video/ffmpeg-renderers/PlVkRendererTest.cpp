// PlVkRenderer's set-up on lavapipe (Mesa's CPU Vulkan device) with real SDL
// windows of the test's own X server: device checks, the 10-bit fallback,
// present modes, the format answers and forced failures of the GPU and of
// swapchain creation.
#include "streaming/video/ffmpeg-renderers/genhwaccel.h"

#include "PlVkTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace plvktest;

// The baseline for the fixture: default V-sync, no hardware device type and no backend renderer.
// The later tests each change one of these conditions or force a failure.
TEST_F(PlVkRendererSetup, InitializesOnLavapipeWithARealWindow)
{
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
    // Created before initialize() so that the set-up's own lines are captured. The counts below
    // are exact, so a second device being announced would fail as well as none.
    SdlLogCapture log;
    ASSERT_TRUE(renderer.initialize(&params));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: "), 1);
    // count() matches by prefix, so an empty prefix counts every line of that priority. Here it
    // demands a set-up without a single error.
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
    EXPECT_EQ(renderer.getRendererTypeName(), std::string("Vulkan (libplacebo)"));

    // The inspector reaches state the renderer does not expose publicly. The ASSERT on
    // initialize() has to come first, because the instance and Vulkan handles are dereferenced
    // further down.
    PlVkRendererInspector inspector(renderer);
    EXPECT_NE(inspector.swapchain(), nullptr);
    EXPECT_EQ(inspector.swapchainDepth(), 1);
    // V-sync on is FIFO although lavapipe offers immediate presentation.
    EXPECT_EQ(inspector.presentMode(), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_TRUE(inspector.hasDummyOverlay());
    // The loader entry point FFmpeg's device description would take, from
    // the instance, and the same device libplacebo made.
    PFN_vkGetInstanceProcAddr getProcAddr = plvk_get_proc_addr(inspector.instance());
    ASSERT_NE(getProcAddr, nullptr);
    EXPECT_EQ(inspector.vulkan()->instance, inspector.instance()->instance);
    EXPECT_NE(getProcAddr(inspector.instance()->instance, "vkEnumeratePhysicalDevices"), nullptr);

    // Software decoding: no device context for libavcodec.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // The context is only allocated, never opened. Its hw_device_ctx starts out null, so the check
    // below shows that prepareDecoderContext() left it alone.
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(renderer.prepareDecoderContext(context, nullptr));
    EXPECT_EQ(context->hw_device_ctx, nullptr);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using Vulkan renderer"), 1);
    avcodec_free_context(&context);
}

// The counterpart of the FIFO check above: only the V-sync argument asks for another mode, and
// lavapipe offers the immediate one. The mode is read from the renderer and also confirmed by the
// log, with no warning about a missing mode.
TEST_F(PlVkRendererSetup, VsyncOffTakesImmediatePresentationOnLavapipe)
{
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC, false);
    SdlLogCapture log;
    ASSERT_TRUE(renderer.initialize(&params));
    EXPECT_EQ(PlVkRendererInspector(renderer).presentMode(), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using Immediate present mode with V-Sync disabled"), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Immediate present mode is not supported"), 0);
}

// lavapipe is a CPU device: only exactly "1" lets it be used.
TEST_F(PlVkRendererSetup, SoftwareDeviceOnlyWithAllowSoftwareExactlyOne)
{
    // An empty optional means that the variable is unset, which is a different case from being set
    // to an empty string.
    struct Case {
        std::optional<std::string> value;
        bool allowed;
    };
    // The near misses are the point of this table. "11" would pass a check of the first character
    // and "1 " would pass a numeric parse, yet both must be refused; only the whole string "1" is
    // accepted.
    const Case cases[] = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"yes", false}, {"11", false}, {"1 ", false}, {"1", true},
    };
    for (const Case& c : cases) {
        // The quotes make the empty string and the trailing space of "1 " visible in a failure
        // message.
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        // Declared ahead of the renderer so that the value is in place before any of the
        // renderer's code can read it.
        ScopedEnv env("PLVK_ALLOW_SOFTWARE", c.value);
        PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
        SdlLogCapture log;
        EXPECT_EQ(renderer.initialize(&params), c.allowed);
        // The refusal line begins with text that includes the device's name, which varies between
        // Mesa versions and hosts. The search is therefore for the fixed part anywhere in the line
        // and not for a prefix.
        const int refusals = log.countContaining(
            SDL_LOG_PRIORITY_WARN,
            "' is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1 to allow using this device.");
        // Exactly one refusal is expected, so the test relies on lavapipe being the only device
        // the loader reports. A machine that also exposes a real GPU would give other counts.
        EXPECT_EQ(refusals, c.allowed ? 0 : 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "No suitable Vulkan devices found!"), c.allowed ? 0 : 1);
        // Refused devices say nothing about other renderers of this kind.
        EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
    }
}

TEST_F(PlVkRendererSetup, TenBitFallsBackToADeviceWithoutHdr10)
{
    // One 4:2:0 HEVC format and one 4:4:4 AV1 format, so the HDR request is seen to follow from
    // the bit depth and not from one codec or chroma layout.
    for (int videoFormat : {VIDEO_HEVC_MAIN10, VIDEO_AV1_444_10BIT}) {
        SCOPED_TRACE(videoFormat);
        PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), videoFormat);
        SdlLogCapture log;
        // The initial output hint is given to the swapchain: with a value
        // this libplacebo does not name, it would abort here.
        ASSERT_TRUE(renderer.initialize(&params));
        EXPECT_EQ(log.countContaining(SDL_LOG_PRIORITY_WARN, "' does not support HDR10 (ST.2084 PQ)"), 1);
        // This line is logged as an error although initialize() succeeds: it closes the first
        // search, which insists on HDR10. A second search without that demand then finds the same
        // device, so the final "No suitable Vulkan devices found!" must stay absent.
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "No suitable HDR-capable Vulkan devices found!"), 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: "), 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "No suitable Vulkan devices found!"), 0);
    }
}

// Colour values are checked twice, by the static isNamedColorSpace() and through the hint on a
// live swapchain. The two answers must agree, since the swapchain must not be handed a value that
// this libplacebo has no name for.
TEST_F(PlVkRendererSetup, ColourHintsOnlyWithNamedValuesAndASwapchain)
{
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC);
    ASSERT_TRUE(renderer.initialize(&params));
    PlVkRendererInspector inspector(renderer);

    // The values are plain ints because some rows lie outside the libplacebo enums; they are cast
    // only when the colour space is filled in.
    struct Case {
        int primaries;
        int transfer;
        bool named;
    };
    // The rows sit on both sides of the limit. COUNT - 1 is the last named value and passes, COUNT
    // is the first unnamed one and fails, and one bad field is enough to refuse the pair. UNKNOWN
    // counts as named.
    const Case cases[] = {
        {PL_COLOR_PRIM_BT_709, PL_COLOR_TRC_SRGB, true},
        {PL_COLOR_PRIM_BT_2020, PL_COLOR_TRC_PQ, true},
        {PL_COLOR_PRIM_UNKNOWN, PL_COLOR_TRC_UNKNOWN, true},
        {PL_COLOR_PRIM_COUNT - 1, PL_COLOR_TRC_COUNT - 1, true},
        // The transfer value another libplacebo gives scRGB.
        {PL_COLOR_PRIM_BT_709, 17, false},
        {PL_COLOR_PRIM_BT_709, PL_COLOR_TRC_COUNT, false},
        {PL_COLOR_PRIM_COUNT, PL_COLOR_TRC_SRGB, false},
        {PL_COLOR_PRIM_COUNT + 7, PL_COLOR_TRC_COUNT + 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.primaries) + "/" + std::to_string(c.transfer));
        // Zeroed so that only the primaries and the transfer differ between rows.
        pl_color_space space = {};
        space.primaries = static_cast<pl_color_primaries>(c.primaries);
        space.transfer = static_cast<pl_color_transfer>(c.transfer);
        EXPECT_EQ(PlVkRenderer::isNamedColorSpace(space), c.named);
        SdlLogCapture log;
        // A swapchain exists here, so a false result can only come from the colour check. The case
        // of a missing swapchain is covered by FailedSwapchainSwitchLeavesNoSwapchainToUse.
        EXPECT_EQ(inspector.hintSwapchainColorspace(space), c.named);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Unknown colour space"), c.named ? 0 : 1);
    }

    const pl_color_space initial = plvk_initial_hdr_colorspace();
    EXPECT_TRUE(PlVkRenderer::isNamedColorSpace(initial));
    // The initial hint may be an HDR space or one with a linear transfer; either passes. Which of
    // them it is can depend on the libplacebo in use, so no exact value is demanded.
    EXPECT_TRUE(pl_color_space_is_hdr(&initial) || initial.transfer == PL_COLOR_TRC_LINEAR);
}

TEST_F(PlVkRendererSetup, SetUpFailuresAreReportedWithTheirCause)
{
    // Each row gives the input that breaks set-up and the trace it must leave. A count of 0 in the
    // log list states that a line must not appear, which shows how far set-up got.
    struct Case {
        const char* name;
        bool vulkanWindow;
        AVHWDeviceType deviceType;
        int videoFormat;
        // Lines logged with their priority, prefix and count.
        std::vector<std::tuple<SDL_LogPriority, const char*, int>> logged;
        IFFmpegRenderer::InitFailureReason reason;
    };
    // The reason tells the cases apart: InitFailureUnusable for the window and for Vulkan
    // decoding, InitFailureNone for the VideoToolbox device, which fails only after a Vulkan
    // device has been chosen.
    const Case cases[] = {
        // A window made without SDL_WINDOW_VULKAN has no Vulkan extensions.
        {"window without Vulkan", false, AV_HWDEVICE_TYPE_NONE, VIDEO_H264,
         {{SDL_LOG_PRIORITY_ERROR, "SDL_Vulkan_GetInstanceExtensions() #1 failed: ", 1}},
         IFFmpegRenderer::InitFailureUnusable},
        // Linux FFmpeg has no VideoToolbox device: everything else was set
        // up and is released again.
        {"VideoToolbox device", true, AV_HWDEVICE_TYPE_VIDEOTOOLBOX, VIDEO_H264,
         {{SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: ", 1},
          {SDL_LOG_PRIORITY_ERROR, "av_hwdevice_ctx_create() failed: ", 1}},
         IFFmpegRenderer::InitFailureNone},
        // Vulkan decoding is not in this build: unusable before anything is made.
        {"Vulkan decoding", true, AV_HWDEVICE_TYPE_VULKAN, VIDEO_HEVC,
         {{SDL_LOG_PRIORITY_ERROR, "", 1}, {SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: ", 0}},
         IFFmpegRenderer::InitFailureUnusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made only for the row that needs a window without Vulkan. It is declared before the
        // renderer and so destroyed after it, which keeps the window valid for the renderer's
        // whole life.
        WindowPtr plain = c.vulkanWindow ? nullptr : createWindow(320, 240);
        SDL_Window* window = c.vulkanWindow ? window_.get() : plain.get();
        ASSERT_NE(window, nullptr);
        PlVkRenderer renderer(c.deviceType, nullptr);
        DECODER_PARAMETERS params = parametersFor(window, c.videoFormat);
        SdlLogCapture log;
        // EXPECT and not ASSERT, so the log and the reason are still compared and the remaining
        // rows still run when one row goes wrong.
        EXPECT_FALSE(renderer.initialize(&params));
        for (const auto& [priority, prefix, count] : c.logged) {
            EXPECT_EQ(log.count(priority, prefix), count) << prefix;
        }
        EXPECT_EQ(renderer.getInitFailureReason(), c.reason);
    }
}

// A lost GPU or a swapchain that cannot be made end set-up with the error,
// promptly, and the renderer is torn down from wherever it stopped.
TEST_F(PlVkRendererSetup, ForcedGpuLossAndSwapchainFailuresAreReported)
{
    // Every listed line must appear exactly once, so the row also fixes how often a step is tried
    // and not only that it failed.
    struct Case {
        const char* name;
        unsigned failures;
        int videoFormat;
        std::vector<std::pair<SDL_LogPriority, const char*>> logged;
    };
    // In the 10-bit row pl_vulkan_create() is reported once, not twice. The HDR search turns
    // lavapipe down for its missing HDR10 before creating anything, and only the second search
    // reaches the forced failure.
    const Case cases[] = {
        {"gpu lost", PLVK_TEST_FAIL_GPU_LOST, VIDEO_H264,
         {{SDL_LOG_PRIORITY_ERROR, "pl_vulkan_create() failed for '"},
          {SDL_LOG_PRIORITY_ERROR, "No suitable Vulkan devices found!"}}},
        {"gpu lost, 10-bit", PLVK_TEST_FAIL_GPU_LOST, VIDEO_HEVC_MAIN10,
         {{SDL_LOG_PRIORITY_ERROR, "No suitable HDR-capable Vulkan devices found!"},
          {SDL_LOG_PRIORITY_ERROR, "pl_vulkan_create() failed for '"},
          {SDL_LOG_PRIORITY_ERROR, "No suitable Vulkan devices found!"}}},
        {"swapchain", PLVK_TEST_FAIL_SWAPCHAIN, VIDEO_H264,
         {{SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: "},
          {SDL_LOG_PRIORITY_ERROR, "pl_vulkan_create_swapchain() failed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started outside the inner block and read after it, so the ten seconds cover the
        // renderer's destructor as well as initialize(). A wait on a lost GPU would show up in
        // either place. The steady clock is immune to changes of the system time.
        const auto start = std::chrono::steady_clock::now();
        {
            // Declared first and therefore destroyed last, so the renderer is torn down while the
            // failure is still forced. Moving it below the renderer would test an easier teardown.
            ForcedFailures forced(c.failures);
            PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
            DECODER_PARAMETERS params = parametersFor(window_.get(), c.videoFormat);
            SdlLogCapture log;
            EXPECT_FALSE(renderer.initialize(&params));
            for (const auto& [priority, text] : c.logged) {
                EXPECT_EQ(log.count(priority, text), 1) << text;
            }
            // A forced failure is not taken as proof that Vulkan is unusable on this system, so
            // the reason stays at InitFailureNone.
            EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

// The deeper swapchain replaces the first; when it cannot be made, nothing
// is left to call into.
TEST_F(PlVkRendererSetup, FailedSwapchainSwitchLeavesNoSwapchainToUse)
{
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC_MAIN10);
    ASSERT_TRUE(renderer.initialize(&params));
    PlVkRendererInspector inspector(renderer);

    // Set-up leaves a swapchain of depth 1, as the first test shows; this call replaces it with
    // one of depth 2. It has to succeed so that there is a deeper swapchain to lose in the next
    // step.
    ASSERT_TRUE(inspector.createSwapchain(2));
    EXPECT_NE(inspector.swapchain(), nullptr);
    EXPECT_EQ(inspector.swapchainDepth(), 2);

    // Forced only now, after set-up and the first switch have used the same creation path
    // successfully.
    ForcedFailures forced(PLVK_TEST_FAIL_SWAPCHAIN);
    SdlLogCapture log;
    // The depth is the same as before, yet a new swapchain is still attempted. The old one is not
    // kept as a fallback: after the failure the pointer is null, and later calls must test for
    // that.
    EXPECT_FALSE(inspector.createSwapchain(2));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "pl_vulkan_create_swapchain() failed"), 1);
    EXPECT_EQ(inspector.swapchain(), nullptr);
    // HDR10 is a named colour space, so this refusal comes from the missing swapchain and not from
    // the colour check.
    EXPECT_FALSE(inspector.hintSwapchainColorspace(pl_color_space_hdr10));
    // Frames that still arrive are dropped.
    renderer.renderFrame(nullptr);
}

// choosePresentMode() is static and works on a plain list, so these rows need neither a window nor
// a device and can describe surfaces that lavapipe does not have.
TEST(PlVkRendererChoices, PresentModeFollowsVsyncAndTheOfferedModes)
{
    const VkPresentModeKHR immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
    const VkPresentModeKHR mailbox = VK_PRESENT_MODE_MAILBOX_KHR;
    const VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR;
    const VkPresentModeKHR relaxed = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    // A null info means that no line about the mode is expected, which is the case with V-sync on.
    struct Case {
        bool vsync;
        std::vector<VkPresentModeKHR> offered;
        VkPresentModeKHR chosen;
        const char* info;
        bool warned;
    };
    // With V-sync off the preference is immediate, FIFO relaxed, mailbox, then FIFO, whatever the
    // order of the offer. For {mailbox, relaxed, fifo} relaxed wins although mailbox is listed
    // first. FIFO is also the answer to an empty list. The warning depends only on immediate being
    // absent.
    const Case cases[] = {
        {true, {immediate, mailbox, fifo, relaxed}, fifo, nullptr, false},
        {true, {fifo}, fifo, nullptr, false},
        // What lavapipe offers.
        {false, {immediate, mailbox, fifo, relaxed}, immediate, "Using Immediate present mode with V-Sync disabled", false},
        {false, {fifo, mailbox}, mailbox, "Using Mailbox present mode with V-Sync disabled", true},
        {false, {mailbox, relaxed, fifo}, relaxed, "Using FIFO Relaxed present mode with V-Sync disabled", true},
        {false, {fifo}, fifo, "Using FIFO present mode with V-Sync disabled", true},
        {false, {}, fifo, "Using FIFO present mode with V-Sync disabled", true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        SdlLogCapture log;
        EXPECT_EQ(PlVkRenderer::choosePresentMode(c.vsync, c.offered), c.chosen);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN,
                            "Immediate present mode is not supported by the Vulkan driver. Latency may be higher "
                            "than normal with V-Sync disabled."),
                  c.warned ? 1 : 0);
        // The total rules out any extra line at any priority. For {fifo, mailbox} without V-sync
        // it is 1 + 1 = 2, for an available immediate mode 1, and with V-sync on 0.
        EXPECT_EQ(log.total(), (c.info != nullptr ? 1 : 0) + (c.warned ? 1 : 0));
        if (c.info != nullptr) {
            EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, c.info), 1);
        }
    }
}

// deviceTryOrder() returns indices into the list of device types. The system's first device leads
// whatever its type, because that position is taken as its preference, and each index appears
// once.
TEST(PlVkRendererChoices, DevicesAreTriedFirstThenIntegratedThenDiscreteThenTheRest)
{
    const VkPhysicalDeviceType cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const VkPhysicalDeviceType integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const VkPhysicalDeviceType discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const VkPhysicalDeviceType virtualGpu = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    struct Case {
        std::vector<VkPhysicalDeviceType> types;
        std::vector<uint32_t> order;
    };
    // In the fifth row index 0 leads, the integrated devices 3 and 5 follow, then the remaining
    // discrete device 2, then 1 and 4. Devices of one group keep their reported order, and a CPU
    // device in first place still goes first, as the fourth row shows.
    const Case cases[] = {
        {{}, {}},
        {{cpu}, {0}},
        {{discrete, integrated}, {0, 1}},
        {{cpu, discrete, integrated}, {0, 2, 1}},
        {{discrete, cpu, discrete, integrated, virtualGpu, integrated}, {0, 3, 5, 2, 1, 4}},
        {{integrated, discrete, integrated}, {0, 2, 1}},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PlVkRenderer::deviceTryOrder(cases[i].types), cases[i].order);
    }
}

TEST(PlVkRendererChoices, PixelFormatsByArrangement)
{
    // The formats put to every renderer. VAAPI, RGB24 and P016LE appear in none of the accepted
    // lists below, so they must be refused for every stream. P016LE is a near miss: it has the
    // plane layout of P010LE but another depth.
    const std::vector<AVPixelFormat> all = {
        AV_PIX_FMT_VULKAN,      AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NV12,
        AV_PIX_FMT_NV21,        AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE,   AV_PIX_FMT_YUV444P,
        AV_PIX_FMT_YUVJ444P,    AV_PIX_FMT_NV24,        AV_PIX_FMT_NV42,     AV_PIX_FMT_YUV444P10LE,
        AV_PIX_FMT_P410LE,      AV_PIX_FMT_VAAPI,       AV_PIX_FMT_RGB24,    AV_PIX_FMT_P016LE,
    };
    struct Case {
        int videoFormat;
        std::vector<AVPixelFormat> accepted;
    };
    // Formats are grouped by chroma layout and bit depth, and the codec plays no part. A format
    // from a neighbouring group is refused: P010LE for an 8-bit 4:2:0 stream, or NV12 for a 10-bit
    // one. AV_PIX_FMT_VULKAN belongs to all four groups.
    const std::vector<AVPixelFormat> eightBit420 = {AV_PIX_FMT_VULKAN, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P,
                                                    AV_PIX_FMT_NV12, AV_PIX_FMT_NV21};
    const std::vector<AVPixelFormat> tenBit420 = {AV_PIX_FMT_VULKAN, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE};
    const std::vector<AVPixelFormat> eightBit444 = {AV_PIX_FMT_VULKAN, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ444P,
                                                    AV_PIX_FMT_NV24, AV_PIX_FMT_NV42};
    const std::vector<AVPixelFormat> tenBit444 = {AV_PIX_FMT_VULKAN, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_P410LE};
    const Case cases[] = {
        {VIDEO_H264, eightBit420},          {VIDEO_HEVC, eightBit420},      {VIDEO_AV1, eightBit420},
        {VIDEO_HEVC_MAIN10, tenBit420},     {VIDEO_AV1_MAIN10, tenBit420},  {VIDEO_H264_444, eightBit444},
        {VIDEO_HEVC_444, eightBit444},      {VIDEO_AV1_444, eightBit444},   {VIDEO_HEVC_444_10BIT, tenBit444},
        {VIDEO_AV1_444_10BIT, tenBit444},
    };
    // None of these renderers is initialized, so the format answers must work before set-up and
    // without a device.
    PlVkRenderer software(AV_HWDEVICE_TYPE_NONE, nullptr);
    PlVkRenderer vulkan(AV_HWDEVICE_TYPE_VULKAN, nullptr);
    GenericHwAccelRenderer backend(AV_HWDEVICE_TYPE_VAAPI);
    // The backend is a local passed by address, so the front renderer must not delete it. It is
    // declared first and thus outlives the renderer that points to it.
    PlVkRenderer front(AV_HWDEVICE_TYPE_NONE, &backend);
    for (const Case& c : cases) {
        EXPECT_EQ(software.getPreferredPixelFormat(c.videoFormat), AV_PIX_FMT_VULKAN);
        // With a backend the answers are the backend's own. They are compared with what it returns
        // and not with fixed formats, so a change in the backend does not break this test.
        EXPECT_EQ(front.getPreferredPixelFormat(c.videoFormat), backend.getPreferredPixelFormat(c.videoFormat));
        for (AVPixelFormat format : all) {
            SCOPED_TRACE(std::to_string(c.videoFormat) + " " + av_get_pix_fmt_name(format));
            const bool accepted = std::find(c.accepted.begin(), c.accepted.end(), format) != c.accepted.end();
            EXPECT_EQ(software.isPixelFormatSupported(c.videoFormat, format), accepted);
            // With Vulkan decoding the frames are already Vulkan images, so no software layout is
            // accepted, whatever the stream format.
            EXPECT_EQ(vulkan.isPixelFormatSupported(c.videoFormat, format), format == AV_PIX_FMT_VULKAN);
            EXPECT_EQ(front.isPixelFormatSupported(c.videoFormat, format),
                      backend.isPixelFormatSupported(c.videoFormat, format));
        }
    }
}

TEST(PlVkRendererChoices, AnswersToTheDecoderAndWindowChanges)
{
    // As with the format answers, no initialize() is needed: the decoder may ask these questions
    // of a renderer that has only been constructed.
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    EXPECT_EQ(renderer.getDecoderCapabilities(), 0x44);
    EXPECT_EQ(renderer.getRendererAttributes(), RENDERER_ATTR_HDR);
    EXPECT_EQ(renderer.getDecoderColorspace(), COLORSPACE_BT709);
    EXPECT_EQ(renderer.getDecoderColorRange(), COLORRANGE_FULL);
    // A change is handled only if no bit above the lowest two is set. 3 (binary 11) passes, 4
    // (100) does not, and 5 (101) is refused although it also carries a handled bit. No flags at
    // all counts as handled, and the top bit guards against a signed comparison.
    for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 5u, 0x80000000u}) {
        WINDOW_STATE_CHANGE_INFO info = {};
        info.changeFlags = flags;
        EXPECT_EQ(renderer.notifyWindowChanged(&info), flags < 4) << flags;
    }
}

TEST(PlVkRendererChoices, LibplaceboMessagesAreForwardedAtTheirPriority)
{
    // An empty priority means that the message is dropped and nothing may be logged.
    struct Case {
        pl_log_level level;
        const char* message;
        std::optional<SDL_LogPriority> priority;
    };
    // Messages starting with "Masking `" are dropped at warning level only; the same start at
    // error level is forwarded. The cast to 7 is one past PL_LOG_TRACE, the last level libplacebo
    // defines, and must be ignored rather than given a guessed priority.
    const Case cases[] = {
        {PL_LOG_NONE, "none", SDL_LOG_PRIORITY_VERBOSE},
        {PL_LOG_FATAL, "fatal", SDL_LOG_PRIORITY_CRITICAL},
        {PL_LOG_ERR, "error", SDL_LOG_PRIORITY_ERROR},
        {PL_LOG_WARN, "warning", SDL_LOG_PRIORITY_WARN},
        {PL_LOG_WARN, "Masking `shaderImageGatherExtended`", std::nullopt},
        {PL_LOG_ERR, "Masking `x`", SDL_LOG_PRIORITY_ERROR},
        {PL_LOG_INFO, "info", SDL_LOG_PRIORITY_INFO},
        {PL_LOG_DEBUG, "debug", SDL_LOG_PRIORITY_DEBUG},
        {PL_LOG_TRACE, "trace", SDL_LOG_PRIORITY_VERBOSE},
        {static_cast<pl_log_level>(7), "beyond", std::nullopt},
    };
    // Every priority reaches the capture.
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SdlLogCapture log;
        PlVkRendererInspector::log(c.level, c.message);
        // The total covers every priority, so a message forwarded at the wrong one fails in the
        // count below instead of passing unnoticed.
        EXPECT_EQ(log.total(), c.priority ? 1 : 0);
        if (c.priority) {
            EXPECT_EQ(log.count(*c.priority, std::string("libplacebo: ") + c.message), 1);
        }
    }
    // Log priorities are global to SDL, so they are put back for the tests that run after this one
    // in the same process.
    SDL_LogResetPriorities();
}

// Every software format the renderer accepts can be mapped on lavapipe;
// formats it refuses include ones libplacebo cannot map either.
TEST_F(PlVkRendererSetup, AcceptedSoftwareFormatsMapOnTheDevice)
{
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
    ASSERT_TRUE(renderer.initialize(&params));
    // The GPU handle belongs to the renderer's Vulkan device and is valid only while the renderer
    // lives. The inspector itself may be a temporary.
    pl_gpu gpu = PlVkRendererInspector(renderer).vulkan()->gpu;
    struct Case {
        AVPixelFormat format;
        bool mappable;
    };
    // The twelve mappable rows are the software formats from the four lists in
    // PixelFormatsByArrangement. A format added to those lists needs a row here too, or the
    // renderer could accept frames that the device cannot take.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, true},     {AV_PIX_FMT_YUVJ420P, true},    {AV_PIX_FMT_NV12, true},
        {AV_PIX_FMT_NV21, true},        {AV_PIX_FMT_YUV420P10LE, true}, {AV_PIX_FMT_P010LE, true},
        {AV_PIX_FMT_YUV444P, true},     {AV_PIX_FMT_YUVJ444P, true},    {AV_PIX_FMT_NV24, true},
        {AV_PIX_FMT_NV42, true},        {AV_PIX_FMT_YUV444P10LE, true}, {AV_PIX_FMT_P410LE, true},
        {AV_PIX_FMT_PAL8, false},       {AV_PIX_FMT_VAAPI, false},      {AV_PIX_FMT_NONE, false},
    };
    for (const Case& c : cases) {
        // av_get_pix_fmt_name() returns null for AV_PIX_FMT_NONE, so that row gets its name by
        // hand.
        SCOPED_TRACE(c.format == AV_PIX_FMT_NONE ? "none" : av_get_pix_fmt_name(c.format));
        EXPECT_EQ(plvk_test_pixfmt(gpu, c.format), c.mappable);
    }
}

// libplacebo's own messages pass at the level PLVK_LOG_LEVEL asks for,
// warnings by default.
TEST_F(PlVkRendererSetup, LibplaceboLogLevelFollowsTheEnvironment)
{
    // SDL's default priorities would drop debug lines before the capture sees them, and the "5"
    // row would then fail even with libplacebo logging correctly.
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
    struct Case {
        std::optional<std::string> level;
        bool debug;
    };
    // "5" is libplacebo's debug level and lets info lines through as well. "2" is its error level
    // and stays quiet here, and text that is not a number behaves like an unset variable.
    const Case cases[] = {{std::nullopt, false}, {"2", false}, {"5", true}, {"junk", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level.value_or("unset"));
        ScopedEnv env("PLVK_LOG_LEVEL", c.level);
        SdlLogCapture log;
        {
            PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
            DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
            ASSERT_TRUE(renderer.initialize(&params));
        }
        // Only the presence of lines is tested, since how many messages libplacebo writes is its
        // own affair. The renderer is already gone at this point, so lines from its teardown are
        // included.
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_DEBUG, "libplacebo: ") > 0, c.debug);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "libplacebo: ") > 0, c.debug);
    }
    SDL_LogResetPriorities();
}

// A software frame in memory, its planes filled with a ramp.
FramePtr makeFrame(AVPixelFormat format, int width, int height, AVColorSpace space, AVColorRange range,
                   AVColorPrimaries primaries, AVColorTransferCharacteristic transfer)
{
    // Format, width and height must be set before av_frame_get_buffer(), which works out the plane
    // sizes from them. The colour fields do not affect the allocation; they are what the mapping
    // tests read back.
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->colorspace = space;
    frame->color_range = range;
    frame->color_primaries = primaries;
    frame->color_trc = transfer;
    // An alignment of 0 lets FFmpeg choose one that suits the CPU. On failure the caller gets a
    // null frame and has to check for it.
    if (av_frame_get_buffer(frame.get(), 0) != 0) {
        return nullptr;
    }
    // This walks buffers and not planes, since several planes may share one buffer, and it ends at
    // the first empty slot. Filling the whole size also covers the row padding.
    for (int plane = 0; plane < 4 && frame->buf[plane] != nullptr; plane++) {
        for (size_t i = 0; i < frame->buf[plane]->size; i++) {
            // The cast keeps the low eight bits, so the ramp wraps: byte 36 is 252 and byte 37 is
            // 259 - 256 = 3. The checks look at sizes and colour descriptions, so the values only
            // need to be initialized.
            frame->buf[plane]->data[i] = static_cast<uint8_t>(i * 7);
        }
    }
    return frame;
}

// The shim's FFmpeg helpers: a frame's description, and frames mapped onto
// the device with the renderer's reusable textures.
TEST_F(PlVkRendererSetup, ShimMapsSoftwareFramesWithTheirColour)
{
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC_MAIN10);
    ASSERT_TRUE(renderer.initialize(&params));
    PlVkRendererInspector inspector(renderer);
    pl_gpu gpu = inspector.vulkan()->gpu;

    // The fields up to the transfer describe the FFmpeg frame to build; the rest is what
    // libplacebo should make of it.
    struct Case {
        AVPixelFormat format;
        AVColorSpace space;
        AVColorRange range;
        AVColorPrimaries primaries;
        AVColorTransferCharacteristic transfer;
        int planes;
        pl_color_system system;
        pl_color_levels levels;
        pl_color_primaries plPrimaries;
        pl_color_transfer plTransfer;
    };
    // The rows cover planar and interleaved chroma, 8 and 10 bits, and full and limited range.
    // FFmpeg's BT.709 and SMPTE 170M transfers both become BT.1886, the display curve for such
    // video, while SMPTE 2084 becomes PQ.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709, 3,
         PL_COLOR_SYSTEM_BT_709, PL_COLOR_LEVELS_FULL, PL_COLOR_PRIM_BT_709, PL_COLOR_TRC_BT_1886},
        {AV_PIX_FMT_NV12, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, 2,
         PL_COLOR_SYSTEM_BT_601, PL_COLOR_LEVELS_LIMITED, PL_COLOR_PRIM_BT_601_525, PL_COLOR_TRC_BT_1886},
        {AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, 2,
         PL_COLOR_SYSTEM_BT_2020_NC, PL_COLOR_LEVELS_FULL, PL_COLOR_PRIM_BT_2020, PL_COLOR_TRC_PQ},
        {AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709, 3,
         PL_COLOR_SYSTEM_BT_709, PL_COLOR_LEVELS_FULL, PL_COLOR_PRIM_BT_709, PL_COLOR_TRC_BT_1886},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format));
        // Odd sizes: the chroma planes round up.
        FramePtr frame = makeFrame(c.format, 97, 55, c.space, c.range, c.primaries, c.transfer);
        ASSERT_TRUE(frame);

        // Left uninitialized on purpose of the call below, which has to fill it. This step only
        // describes the frame: the plane count and colours are known, but no texture exists yet.
        pl_frame described;
        plvk_frame_from_avframe(&described, frame.get());
        EXPECT_EQ(described.num_planes, c.planes);
        EXPECT_EQ(described.planes[0].texture, nullptr);
        EXPECT_EQ(described.repr.sys, c.system);
        EXPECT_EQ(described.repr.levels, c.levels);
        EXPECT_EQ(described.color.primaries, c.plPrimaries);
        EXPECT_EQ(described.color.transfer, c.plTransfer);

        pl_frame mapped;
        // An ASSERT, because the checks that follow go through the plane textures. The plane count
        // is asserted for the same reason before plane 1 is read.
        ASSERT_TRUE(plvk_map_avframe(gpu, &mapped, inspector.frameTextures(), frame.get()));
        ASSERT_EQ(mapped.num_planes, c.planes);
        EXPECT_EQ(mapped.planes[0].texture->params.w, 97);
        EXPECT_EQ(mapped.planes[0].texture->params.h, 55);
        // YUV444P10LE is the only row with full-size chroma. The other three halve both
        // directions.
        const bool subsampled = c.format != AV_PIX_FMT_YUV444P10LE;
        // Halving rounds up: (97 + 1) / 2 = 49 and (55 + 1) / 2 = 28. For NV12 and P010LE plane 1
        // holds both chroma components, but its width is counted in pairs, so it is 49 there too.
        EXPECT_EQ(mapped.planes[1].texture->params.w, subsampled ? 49 : 97);
        EXPECT_EQ(mapped.planes[1].texture->params.h, subsampled ? 28 : 55);
        EXPECT_EQ(mapped.repr.sys, c.system);
        EXPECT_EQ(mapped.color.transfer, c.plTransfer);
        // The textures are the renderer's, kept for the next frame.
        EXPECT_EQ(mapped.planes[0].texture, inspector.frameTextures()[0]);
        // Unmapping ends the use of this frame but leaves the textures in the renderer's array.
        // The next row then starts with textures of another format and size, so reuse across a
        // format change is exercised as well.
        plvk_unmap_avframe(gpu, &mapped);
        EXPECT_NE(inspector.frameTextures()[0], nullptr);
    }

    // A lost GPU maps nothing and says so.
    FramePtr frame = makeFrame(AV_PIX_FMT_YUV420P, 64, 48, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709,
                               AVCOL_TRC_BT709);
    ASSERT_TRUE(frame);
    // Checked first without the forced failure, so the change to true below is known to come from
    // it.
    EXPECT_FALSE(plvk_gpu_is_lost(gpu));
    ForcedFailures forced(PLVK_TEST_FAIL_GPU_LOST);
    EXPECT_TRUE(plvk_gpu_is_lost(gpu));
    pl_frame mapped;
    // The frame is valid and of a format mapped earlier in this test, so only the lost GPU can
    // explain the refusal. Nothing was mapped, hence there is no unmap.
    EXPECT_FALSE(plvk_map_avframe(gpu, &mapped, inspector.frameTextures(), frame.get()));
}

// Faults the system cannot produce, injected into the real loader's
// functions by the loader library SDL is pointed at.
class PlVkRendererFaults : public PlVkRendererSetup {
protected:
    void SetUp() override
    {
        // SDL loads the window's Vulkan library when the window is made.
        setenv("SDL_VULKAN_LIBRARY", QV_VK_FAULT_LOADER, 1);
        // The base set-up makes the window, so the variable has to be in place before this call.
        PlVkRendererSetup::SetUp();
    }

    void TearDown() override
    {
        // The window goes first, while the variable still names the library it was made with.
        // GoogleTest runs TearDown() after a failed ASSERT too, so neither variable leaks into
        // later tests.
        window_.reset();
        unsetenv("SDL_VULKAN_LIBRARY");
        unsetenv("QV_VK_FAULT");
        PlVkRendererSetup::TearDown();
    }
};

TEST_F(PlVkRendererFaults, MissingInstanceFunctionEndsSetUpNamingIt)
{
    // Each of these is withheld in turn while the others stay available, so the error must name
    // the one that is really absent.
    const char* const functions[] = {
        "vkDestroySurfaceKHR",
        "vkGetPhysicalDeviceQueueFamilyProperties2",
        "vkGetPhysicalDeviceSurfacePresentModesKHR",
        "vkGetPhysicalDeviceSurfaceFormatsKHR",
        "vkEnumeratePhysicalDevices",
        "vkGetPhysicalDeviceProperties",
        "vkGetPhysicalDeviceSurfaceSupportKHR",
        "vkEnumerateDeviceExtensionProperties",
    };
    for (const char* function : functions) {
        SCOPED_TRACE(function);
        // The window already exists and is shared by all rows, so the fault has to take effect for
        // each new renderer and not just when the library is loaded. setenv() copies the string,
        // which makes the temporary acceptable.
        setenv("QV_VK_FAULT", (std::string("missing:") + function).c_str(), 1);
        PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
        SdlLogCapture log;
        EXPECT_FALSE(renderer.initialize(&params));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, std::string("Missing required Vulkan function: ") + function), 1);
        // Together with the count above this shows that the missing function is the only error:
        // set-up stops there and does not go on to report a lack of devices.
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 1);
        EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
    }
}

TEST_F(PlVkRendererFaults, DeviceRefusalsAndNoDevices)
{
    struct Case {
        const char* fault;
        const char* warning;
        int failureReason;
        const char* error;
    };
    // Finding no device at all makes the renderer unusable. A device that is present but refused
    // gives a warning with the cause, then the general error, and leaves the reason at
    // InitFailureNone.
    const Case cases[] = {
        {"no-devices", nullptr, IFFmpegRenderer::InitFailureUnusable, "No Vulkan devices found!"},
        {"old-api", "' does not meet minimum Vulkan version", IFFmpegRenderer::InitFailureNone,
         "No suitable Vulkan devices found!"},
        {"no-present", "' does not support presenting on window surface", IFFmpegRenderer::InitFailureNone,
         "No suitable Vulkan devices found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setenv("QV_VK_FAULT", c.fault, 1);
        PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
        SdlLogCapture log;
        EXPECT_FALSE(renderer.initialize(&params));
        // The row without devices has nothing to refuse and so no warning text to search for.
        if (c.warning != nullptr) {
            EXPECT_EQ(log.countContaining(SDL_LOG_PRIORITY_WARN, c.warning), 1);
        }
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, c.error), 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 1);
        EXPECT_EQ(renderer.getInitFailureReason(), c.failureReason);
    }

    // The loader library itself is no fault: without one, set-up succeeds.
    unsetenv("QV_VK_FAULT");
    // Uses the same window as the failed attempts, so this also shows that they left it fit for a
    // new renderer.
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
    EXPECT_TRUE(renderer.initialize(&params));
}

// Without immediate presentation, V-sync off settles for mailbox after the
// warning; V-sync on stays FIFO.
TEST_F(PlVkRendererFaults, SurfaceWithoutImmediatePresentation)
{
    setenv("QV_VK_FAULT", "fifo-mailbox", 1);
    // Both settings run against the same restricted surface. Mailbox is chosen only with V-sync
    // off; with V-sync on its presence changes nothing and no line about the mode is logged.
    for (bool vsync : {false, true}) {
        SCOPED_TRACE(vsync);
        PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264, vsync);
        SdlLogCapture log;
        ASSERT_TRUE(renderer.initialize(&params));
        EXPECT_EQ(PlVkRendererInspector(renderer).presentMode(),
                  vsync ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_MAILBOX_KHR);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Immediate present mode is not supported by the Vulkan driver."),
                  vsync ? 0 : 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using Mailbox present mode with V-Sync disabled"), vsync ? 0 : 1);
    }
}

// A surface with an HDR10 format is chosen for a 10-bit stream at once.
TEST_F(PlVkRendererFaults, HdrCapableSurfaceNeedsNoFallback)
{
    setenv("QV_VK_FAULT", "hdr10", 1);
    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC_MAIN10);
    SdlLogCapture log;
    ASSERT_TRUE(renderer.initialize(&params));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: "), 1);
    EXPECT_EQ(log.countContaining(SDL_LOG_PRIORITY_WARN, "' does not support HDR10 (ST.2084 PQ)"), 0);
    // The fallback would log "No suitable HDR-capable Vulkan devices found!" as an error, so
    // having no errors shows that the first search, the one that demands HDR10, found the device.
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
}

// Without an instance or a window surface no Vulkan renderer can work here.
TEST_F(PlVkRendererFaults, InstanceAndSurfaceFailuresMakeTheRendererUnusable)
{
    struct Case {
        const char* fault;
        const char* error;
    };
    // The second row withholds both X11 surface functions, given as a list separated by a comma,
    // because SDL can make its surface through either Xcb or Xlib.
    const Case cases[] = {
        {"no-instance", "pl_vk_inst_create() failed"},
        {"missing:vkCreateXcbSurfaceKHR,vkCreateXlibSurfaceKHR", "SDL_Vulkan_CreateSurface() failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setenv("QV_VK_FAULT", c.fault, 1);
        PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
        SdlLogCapture log;
        EXPECT_FALSE(renderer.initialize(&params));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, c.error), 1);
        // Both failures come before any device is looked at, so no device may have been announced.
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Vulkan rendering device chosen: "), 0);
        EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureUnusable);
    }
}

} // namespace
