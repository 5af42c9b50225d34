/*
 * Turns H.264, HEVC and AV1 units into frames and passes them to a Pacer for display. initialize
 * tries pairs of codec and renderer in order of preference: tryInitializeRenderer builds a pair,
 * completeInitialization opens the codec and usually proves it with a built-in test frame, and
 * reset clears away a failed attempt. After that one thread fetches units, submitDecodeUnit
 * gathers each in the padded decodeBuffer for libavcodec, and handleDecodedFrame fills in colour,
 * crop and timing before the frame goes on. framesIn, framesOut and frameInfoQueue record which
 * units libavcodec still holds, so that thread knows whether to wait for input or ask for output.
 */
#include "ffmpegvideodecoder.h"

#include "h264_stream.h"
#include "qvapple/decodestandin.h"
#include "qvapple/vtframe.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "streaming/video/ffmpeg-compat.h"
#include "streaming/video/ffmpeg-renderers/genhwaccel.h"
#include "streaming/video/ffmpeg-renderers/plvk.h"
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpeg-renderers/vt_layer.h"
#include "streaming/video/ffmpeg-renderers/vt_metal.h"
#include "streaming/video/pacer.h"
#include "streaming/video/pipelineclock.h"
#include "streaming/wmutils.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

extern "C" {
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// Spare bytes libavcodec may read past the end of a packet.
constexpr int kPacketPadding = AV_INPUT_BUFFER_PADDING_SIZE;
// Room for one rewritten SPS to grow.
constexpr int kSpsGrowth = 16;
// The decode buffer's first size and the most it may ever grow to: far more
// than any frame the protocol can carry, far less than would exhaust memory.
constexpr int kInitialDecodeBufferSize = 1024 * 1024;
// Held in 64 bits so that sums of int offsets and lengths are compared with it without
// overflowing. The padding counts towards the limit.
constexpr int64_t kMaxDecodeBufferSize = 64 * 1024 * 1024;
// Consecutive failed decodes after which the session rebuilds the decoder.
constexpr int kFailuresBeforeReset = 20;
// Attempts and wait of the test decode.
constexpr int kTestDecodeAttempts = 5;
// testDecode also sleeps after its last fruitless attempt, so five attempts cost at most 500 ms of
// waiting per candidate.
constexpr Uint32 kTestDecodeRetryMs = 100;
// Wait between polls while libavcodec needs more input.
constexpr Uint32 kPollIntervalMs = 2;
// Upper bound for the overlay text. The overlay's own limit applies as well where it is smaller.
constexpr int kStatsTextLength = 1024;
// A longer text is cut by appendPart and stays terminated.
constexpr int kLogStatsTextLength = 512;
// A frame at most this much larger than the stream in each direction is
// decoder alignment padding and is cropped away.
constexpr int kMaxCropPixels = 63;

// Times from here are subtracted from each other and from a unit's queuedTimeUs, so both must come
// from the same clock.
uint64_t nowUs()
{
    return PipelineClock::getMicroseconds();
}

// An integer environment variable: true only when it is set and parses.
bool readIntegerVariable(const char* name, int* value)
{
    if (!qEnvironmentVariableIsSet(name)) {
        return false;
    }
    bool ok = false;
    // Qt reads the number with base 0, so a variable may be given as 16 or 0x10, and a leading
    // zero means octal: 010 is 8.
    int parsed = qEnvironmentVariableIntValue(name, &ok);
    if (!ok) {
        // A value that is set but malformed counts as not set, and the caller's *value stays as it
        // was.
        return false;
    }
    *value = parsed;
    return true;
}

// Hardware-only decoders that cannot tell their capabilities themselves.
const std::map<std::string, int>& hardwareDecoderCapabilities()
{
    // Built once, on the first call. getDecoderCapabilities gives a name missing from the table 0
    // as well, so only a non-zero entry changes the result.
    static const std::map<std::string, int> table = {
        {"h264_mmal", 0},    {"h264_rkmpp", 0},   {"h264_nvv4l2", 0},
        {"h264_nvmpi", 0},   {"h264_v4l2m2m", 0}, {"h264_omx", 0},
        {"hevc_rkmpp", 0},   {"hevc_nvv4l2", CAPABILITY_RFI_HEVC},
        {"hevc_nvmpi", 0},   {"hevc_v4l2m2m", 0}, {"hevc_omx", 0},
    };
    return table;
}

// Called in three ways here: with a device type it is a hardware decoding backend, with a
// backendRenderer it is the front for that backend's frames, and with neither it takes a decoder's
// output by itself.
IFFmpegRenderer* createPlVkRenderer(AVHWDeviceType hwDeviceType, IFFmpegRenderer* backendRenderer)
{
    return new PlVkRenderer(hwDeviceType, backendRenderer);
}

// The VideoToolbox renderers run on the Apple stand-in, which pretends no
// hardware unless a test enables it: their set-up fails here as on a Mac
// without VideoToolbox, and the decoder moves on to its next candidate.

IFFmpegRenderer* createVTRenderer()
{
    return VTRendererFactory::createRenderer();
}

// hwAccel is true for a VideoToolbox hardware configuration and false where the renderer is to
// show the output of a decoder that has none.
IFFmpegRenderer* createVTMetalRenderer(bool hwAccel)
{
    return VTMetalRendererFactory::createRenderer(hwAccel);
}

// The codec's hardware configurations in index order; past them, while a
// test has the Apple stand-in's decoding on, the VideoToolbox one it adds
// (no codec of this FFmpeg has one of its own).
const AVCodecHWConfig* getHwConfig(const AVCodec* codec, int index)
{
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, index);
    if (config != nullptr || (index > 0 && avcodec_get_hw_config(codec, index - 1) == nullptr)) {
        return config;
    }
    return qvapple::videoToolboxStandInHwConfig(codec);
}

// With the stand-in's VideoToolbox configuration the picture comes out of
// the software decoder; it goes on as the VideoToolbox frame the hardware
// would give. Other configurations leave the frame as it is. 0 or an
// AVERROR (the frame is then unchanged).
int wrapStandInFrame(const AVCodecHWConfig* config, AVFrame* frame)
{
    if (!qvapple::isVideoToolboxStandInHwConfig(config)) {
        return 0;
    }
    AVFrame* wrapped = av_frame_alloc();
    // A failed allocation becomes ENOMEM here, so it takes the same logging and clean-up path as a
    // failed conversion.
    int err = wrapped != nullptr ? qvapple::createVideoToolboxFrame(wrapped, frame) : AVERROR(ENOMEM);
    if (err >= 0) {
        // av_frame_move_ref overwrites its target without releasing it, so the software picture
        // has to be released first or it would leak. This waits until the conversion has
        // succeeded, because on failure the caller still gets the old frame.
        av_frame_unref(frame);
        av_frame_move_ref(frame, wrapped);
    }
    else {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to wrap decoded frame as VideoToolbox frame: %d", err);
    }
    // After a move this is an empty shell, and after a failed allocation it is null; av_frame_free
    // takes both.
    av_frame_free(&wrapped);
    return err;
}

// One built-in key frame and the single format it belongs to. data points at a static array and is
// not owned.
struct TestFrame {
    int videoFormat;
    const uint8_t* data;
    int size;
};

// Looks for an exact format, not a mask: a value with several format bits set matches no entry,
// and *out is then left untouched.
bool findTestFrame(int videoFormat, TestFrame* out)
{
    const TestFrame frames[] = {
        {VIDEO_H264, FFmpegVideoDecoder::k_H264TestFrame, FFmpegVideoDecoder::k_H264TestFrameSize},
        {VIDEO_H264_444, FFmpegVideoDecoder::k_h264High_444TestFrame,
         FFmpegVideoDecoder::k_h264High_444TestFrameSize},
        {VIDEO_HEVC, FFmpegVideoDecoder::k_HEVCMainTestFrame, FFmpegVideoDecoder::k_HEVCMainTestFrameSize},
        {VIDEO_HEVC_MAIN10, FFmpegVideoDecoder::k_HEVCMain10TestFrame,
         FFmpegVideoDecoder::k_HEVCMain10TestFrameSize},
        {VIDEO_HEVC_444, FFmpegVideoDecoder::k_HEVCRExt8_444TestFrame,
         FFmpegVideoDecoder::k_HEVCRExt8_444TestFrameSize},
        {VIDEO_HEVC_444_10BIT, FFmpegVideoDecoder::k_HEVCRExt10_444TestFrame,
         FFmpegVideoDecoder::k_HEVCRExt10_444TestFrameSize},
        {VIDEO_AV1, FFmpegVideoDecoder::k_AV1Main8TestFrame, FFmpegVideoDecoder::k_AV1Main8TestFrameSize},
        {VIDEO_AV1_MAIN10, FFmpegVideoDecoder::k_AV1Main10TestFrame, FFmpegVideoDecoder::k_AV1Main10TestFrameSize},
        {VIDEO_AV1_444, FFmpegVideoDecoder::k_AV1High8_444TestFrame,
         FFmpegVideoDecoder::k_AV1High8_444TestFrameSize},
        {VIDEO_AV1_444_10BIT, FFmpegVideoDecoder::k_AV1High10_444TestFrame,
         FFmpegVideoDecoder::k_AV1High10_444TestFrameSize},
    };
    for (const TestFrame& frame : frames) {
        if (frame.videoFormat == videoFormat) {
            *out = frame;
            return true;
        }
    }
    return false;
}

// Returns a string by value, so callers may use c_str() within the same statement. av_strerror
// writes a generic text for codes it does not know.
std::string errorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

// Appends a formatted part to the text at *used within length bytes. False
// when it did not fit (its cut piece stays) or formatting failed: the text
// ends there.
template <typename... Args>
bool appendPart(char* output, int length, int* used, const char* format, Args... args)
{
    const int left = length - *used;
    if (left <= 0) {
        return false;
    }
    const int written = snprintf(output + *used, static_cast<size_t>(left), format, args...);
    if (written < 0) {
        // A failed snprintf may have left bytes behind, so the terminator goes back to where the
        // text ended before this part.
        output[*used] = '\0';
        return false;
    }
    // snprintf returns the length it wanted, without the terminator. With 10 bytes left, a part of
    // 10 characters does not fit: 9 are stored, *used moves to the terminator at length - 1, and
    // the caller is told to stop.
    if (written >= left) {
        *used = length - 1;
        return false;
    }
    *used += written;
    return true;
}

// Gives 0 instead of infinity or NaN when nothing has been counted yet.
double ratio(double numerator, double denominator)
{
    return denominator != 0 ? numerator / denominator : 0;
}

} // namespace

// Decoding needs a successful initialize first. The packet is reused for the test frame and for
// the units; its data points into decodeBuffer, and it owns no payload. With testOnly set,
// initialize ends after the test decode and starts neither pacer nor thread.
FFmpegVideoDecoder::FFmpegVideoDecoder(bool testOnly)
    : packet(av_packet_alloc()),
      decodeBuffer(kInitialDecodeBufferSize, 0),
      testOnly(testOnly)
{
    activeWindowVideoStats = {};
    lastWindowVideoStats = {};
    globalVideoStats = {};
}

FFmpegVideoDecoder::~FFmpegVideoDecoder()
{
    // Stops the decoder thread first; the packet and the buffer it uses may go only after that.
    reset();
    // Initialisation raised the level to follow the decoder's choice.
    av_log_set_level(AV_LOG_INFO);
    // The packet carries no reference-counted buffer, so this frees the packet alone and leaves
    // decodeBuffer to its own destructor.
    av_packet_free(&packet);
}

IFFmpegRenderer* FFmpegVideoDecoder::getBackendRenderer()
{
    return backendRenderer;
}

// Takes down whatever has been built, from any stage of a failed initialisation, so that the next
// candidate can start; the destructor uses it too. The thread goes first because it uses
// everything below. failedRenderers survives, so a renderer type found unusable stays excluded.
void FFmpegVideoDecoder::reset()
{
    if (decoderThread != nullptr) {
        // The flag has to be set before the wake-up: a thread woken earlier would find it clear
        // and go back to waiting, and SDL_WaitThread would block.
        decoderThreadShouldQuit.store(1);
        // The thread may be blocked waiting for the next unit.
        CsWakeWaitForVideoFrame();
        SDL_WaitThread(decoderThread, nullptr);
        decoderThread = nullptr;
        // Cleared for the next thread, whose loop begins by testing it.
        decoderThreadShouldQuit.store(0);
    }

    // The counters and the queue describe the units inside the codec context that is freed below,
    // so they start over together. The thread has ended, so no lock is needed.
    framesIn = 0;
    framesOut = 0;
    frameInfoQueue.clear();

    // The pacer draws with frontendRenderer and was given the address of activeWindowVideoStats,
    // so it goes while the renderer still exists.
    delete pacer;
    pacer = nullptr;

    // The backend took part in setting up this context, so it is closed before the backend is
    // deleted. The call accepts null and sets the pointer to null.
    avcodec_free_context(&codecContext);

    // Before the renderers die: the overlay manager may be calling into the
    // front renderer from another thread right now, and returns only once
    // it no longer does.
    if (attachedOverlayManager != nullptr) {
        attachedOverlayManager->setOverlayRenderer(nullptr);
        attachedOverlayManager = nullptr;
    }

    // With direct rendering both pointers name the same object, which must be deleted once only.
    // If initialisation stopped before a front was made, the pointer is null and deleting it does
    // nothing.
    if (frontendRenderer != backendRenderer) {
        delete frontendRenderer;
    }
    frontendRenderer = nullptr;
    delete backendRenderer;
    backendRenderer = nullptr;

    // A decoder built just for the test frame has received no units, so it has nothing to report.
    if (testMode != TestOnly) {
        logVideoStats(globalVideoStats, "Global video stats");
    }
}

// Hardware decoding comes in two kinds: a software-registered codec with a hardware configuration,
// or a codec that is itself a hardware decoder. completeInitialization asks before opening the
// codec, which works because avcodec_alloc_context3 already records it in the context.
bool FFmpegVideoDecoder::isHardwareAccelerated()
{
    if (hwDecodeConfig != nullptr) {
        return true;
    }
    return codecContext != nullptr && codecContext->codec != nullptr &&
           (getAVCodecCapabilities(codecContext->codec) & AV_CODEC_CAP_HARDWARE) != 0;
}

bool FFmpegVideoDecoder::isAlwaysFullScreen()
{
    return frontendRenderer != nullptr &&
           (frontendRenderer->getRendererAttributes() & RENDERER_ATTR_FULLSCREEN_ONLY) != 0;
}

bool FFmpegVideoDecoder::isHdrSupported()
{
    return frontendRenderer != nullptr && (frontendRenderer->getRendererAttributes() & RENDERER_ATTR_HDR) != 0;
}

// Without a front renderer the answers are BT.601 here and full range in getDecoderColorRange.
// handleDecodedFrame uses both to fill in what a decoded frame leaves unspecified.
int FFmpegVideoDecoder::getDecoderColorspace()
{
    return frontendRenderer != nullptr ? frontendRenderer->getDecoderColorspace() : COLORSPACE_BT601;
}

int FFmpegVideoDecoder::getDecoderColorRange()
{
    return frontendRenderer != nullptr ? frontendRenderer->getDecoderColorRange() : COLORRANGE_FULL;
}

// The limit belongs to decoding, so the backend is asked and not the front renderer. 0 by 0 is
// returned when the backend reports no such limit.
QSize FFmpegVideoDecoder::getDecoderMaxResolution()
{
    if (backendRenderer != nullptr && (backendRenderer->getRendererAttributes() & RENDERER_ATTR_MAX_1080P) != 0) {
        return QSize(1920, 1080);
    }
    return QSize(0, 0);
}

void FFmpegVideoDecoder::setHdrMode(bool enabled)
{
    if (frontendRenderer != nullptr) {
        frontendRenderer->setHdrMode(enabled);
    }
}

bool FFmpegVideoDecoder::notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info)
{
    return frontendRenderer != nullptr && frontendRenderer->notifyWindowChanged(info);
}

// Does nothing in a decoder without a pacer, which includes one built only for the test decode.
void FFmpegVideoDecoder::renderFrameOnMainThread()
{
    if (pacer != nullptr) {
        pacer->renderOnMainThread();
    }
}

// Codec selection has to ask here and not read codec->capabilities directly, or an OpenMAX decoder
// would be tried as software.
int FFmpegVideoDecoder::getAVCodecCapabilities(const AVCodec* codec)
{
    int caps = codec->capabilities;
    // The OpenMAX decoders are hardware decoders that do not say so.
    const size_t length = strlen(codec->name);
    // The length test keeps the pointer from going before the start of a short name. For h264_omx
    // the comparison begins at index 4.
    if (length >= 4 && SDL_strcasecmp(codec->name + length - 4, "_omx") == 0) {
        caps |= AV_CODEC_CAP_HARDWARE;
    }
    return caps;
}

// The first source that applies decides: the environment override, then software decoding, then
// the backend's answer for a hardware configuration, then the table for stand-alone hardware
// decoders. CAPABILITY_PULL_RENDERER is added in each case, because the decoder thread fetches its
// units itself.
int FFmpegVideoDecoder::getDecoderCapabilities()
{
    int override = 0;
    if (readIntegerVariable("DECODER_CAPS", &override)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using decoder capability override: 0x%x", override);
        return override | CAPABILITY_PULL_RENDERER;
    }

    int caps = backendRenderer != nullptr ? backendRenderer->getDecoderCapabilities() : 0;

    if (!isHardwareAccelerated()) {
        // The same limit as thread_count in completeInitialization, so each slice thread can have
        // a slice: 8 processors give 4 slices and 4 threads, 2 give 2 and 2.
        const int slices = std::min(SDL_GetCPUCount(), 4);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Encoder configured for %d slices per frame", slices);
        // Software decoding copes with reference frame invalidation.
        return caps | static_cast<int>(CAPABILITY_SLICE_COUNT(slices)) | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 |
               CAPABILITY_PULL_RENDERER;
    }
    if (hwDecodeConfig != nullptr) {
        return caps | CAPABILITY_PULL_RENDERER;
    }

    const char* name = codecContext != nullptr && codecContext->codec != nullptr ? codecContext->codec->name : "";
    const auto& table = hardwareDecoderCapabilities();
    const auto found = table.find(name);
    // For a stand-alone hardware decoder the table replaces the backend's answer instead of adding
    // to it.
    caps = found != table.end() ? found->second : 0;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using capabilities table for decoder: %s -> %d", name, caps);
    return caps | CAPABILITY_PULL_RENDERER;
}

// Compares codec ids, so the software decoder and the hardware decoders of a format all match.
// Profile, chroma and bit depth are not looked at here; a codec that cannot handle them has to
// fail later, when it is opened or tested.
bool FFmpegVideoDecoder::isDecoderMatchForParams(const AVCodec* codec, PDECODER_PARAMETERS params)
{
    if (params->videoFormat & VIDEO_MASK_H264) {
        return codec->id == AV_CODEC_ID_H264;
    }
    if (params->videoFormat & VIDEO_MASK_HEVC) {
        return codec->id == AV_CODEC_ID_HEVC;
    }
    if (params->videoFormat & VIDEO_MASK_AV1) {
        return codec->id == AV_CODEC_ID_AV1;
    }
    return false;
}

// libavutil sets this flag on formats whose frames hold handles to hardware surfaces instead of
// pixels in memory. A format without a descriptor counts as an ordinary one.
bool FFmpegVideoDecoder::isZeroCopyFormat(AVPixelFormat format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

bool FFmpegVideoDecoder::isSeparateTestDecoderRequired(const AVCodec* codec)
{
    int value = 0;
    if (readIntegerVariable("SEPARATE_TEST_DECODER", &value)) {
        // The variable decides both ways: 0 lets even a hardware decoder be reused after its test,
        // and any other number forces a second instance.
        return value != 0;
    }
    // Hardware decoders may hold on to the test stream's size and
    // references; the native AV1 decoder only works with a hwaccel.
    return (getAVCodecCapabilities(codec) & AV_CODEC_CAP_HARDWARE) != 0 || strcmp(codec->name, "av1") == 0;
}

// The first candidate that works wins. Decoders named in the environment come first, whatever
// decoderSelection says; then hardware, unless software is forced; then software, unless hardware
// is forced. A failed attempt has been cleared away before the next begins.
bool FFmpegVideoDecoder::initialize(PDECODER_PARAMETERS params)
{
    // Follow the choice in the log; lowered again at the first decoded frame.
    av_log_set_level(AV_LOG_DEBUG);

    struct Hint {
        int mask;
        const char* variable;
        const char* used;
        const char* failed;
    };
    const Hint hints[] = {
        {VIDEO_MASK_H264, "H264_DECODER_HINT", "Using custom H.264 decoder (H264_DECODER_HINT): %s",
         "Custom H.264 decoder (H264_DECODER_HINT) failed to load: %s"},
        {VIDEO_MASK_HEVC, "HEVC_DECODER_HINT", "Using custom HEVC decoder (HEVC_DECODER_HINT): %s",
         "Custom HEVC decoder (HEVC_DECODER_HINT) failed to load: %s"},
        {VIDEO_MASK_AV1, "AV1_DECODER_HINT", "Using custom AV1 decoder (AV1_DECODER_HINT): %s",
         "Custom AV1 decoder (AV1_DECODER_HINT) failed to load: %s"},
    };
    for (const Hint& hint : hints) {
        const QByteArray name = qgetenv(hint.variable);
        // An empty variable counts as unset, and a hint for another codec than the stream's is
        // passed over.
        if (name.isEmpty() || (params->videoFormat & hint.mask) == 0) {
            continue;
        }
        // An unknown name gives a null codec, which the callee reports as failure, so a misspelt
        // hint ends in the log line below.
        if (tryInitializeRendererForUnknownDecoder(avcodec_find_decoder_by_name(name.constData()), params, true)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, hint.used, name.constData());
            return true;
        }
        // A failed hint does not end the search; the automatic choice follows.
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, hint.failed, name.constData());
    }

    if (params->decoderSelection != StreamingPreferences::VDS_FORCE_SOFTWARE) {
        // The order is the preference: the best hardware renderers, hardware decoders with
        // surfaces that need no copy, other hardware decoders, and then the fallback passes 1 and
        // 2. The || chain stops at the first success, so later attempts never disturb a decoder
        // that works.
        if (tryInitializeHwAccelDecoder(params, 0) || tryInitializeNonHwAccelDecoder(params, true) ||
            tryInitializeNonHwAccelDecoder(params, false) || tryInitializeHwAccelDecoder(params, 1) ||
            tryInitializeHwAccelDecoder(params, 2)) {
            return true;
        }
        if (params->decoderSelection == StreamingPreferences::VDS_FORCE_HARDWARE) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to find working decoder for format: %x",
                         params->videoFormat);
            return false;
        }
    }

    // av_codec_iterate keeps its position in this pointer and needs null to begin.
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (!av_codec_is_decoder(codec) || !isDecoderMatchForParams(codec, params) ||
            (getAVCodecCapabilities(codec) & AV_CODEC_CAP_HARDWARE) != 0) {
            continue;
        }
        // Hardware configurations are left out here: either they have just failed or the user has
        // ruled them out.
        if (tryInitializeRendererForUnknownDecoder(codec, params, false)) {
            return true;
        }
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to find working decoder for format: %x", params->videoFormat);
    return false;
}

// Hardware configurations hang on decoders that are registered as software, such as h264, so
// codecs that are hardware themselves are skipped; tryInitializeNonHwAccelDecoder handles those.
// pass selects which renderers createHwAccelRenderer offers.
bool FFmpegVideoDecoder::tryInitializeHwAccelDecoder(PDECODER_PARAMETERS params, int pass)
{
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (!av_codec_is_decoder(codec) || !isDecoderMatchForParams(codec, params) ||
            (getAVCodecCapabilities(codec) & AV_CODEC_CAP_HARDWARE) != 0) {
            continue;
        }
        for (int i = 0;; i++) {
            const AVCodecHWConfig* config = getHwConfig(codec, i);
            if (config == nullptr) {
                break;
            }
            // No format is required, because ffGetFormat takes it from the configuration. The
            // factory is a callable and not a renderer since tryInitializeRenderer may need two
            // instances; for a configuration that has no renderer in this pass it returns null,
            // and the attempt ends at once.
            if (tryInitializeRenderer(codec, AV_PIX_FMT_NONE, params, config,
                                      [this, config, params, pass]() {
                                          return createHwAccelRenderer(config, params, pass);
                                      })) {
                return true;
            }
        }
    }
    return false;
}

// Goes through the codecs that are hardware decoders themselves. The stricter call comes first, so
// a decoder that gives out hardware surfaces is preferred to one that copies to memory.
bool FFmpegVideoDecoder::tryInitializeNonHwAccelDecoder(PDECODER_PARAMETERS params, bool requireZeroCopyFormat)
{
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (!av_codec_is_decoder(codec) || !isDecoderMatchForParams(codec, params) ||
            (getAVCodecCapabilities(codec) & AV_CODEC_CAP_HARDWARE) == 0) {
            continue;
        }
        if (requireZeroCopyFormat) {
            const void* formats = nullptr;
            int count = 0;
            bool zeroCopy = false;
            // The call may succeed and still give a null list, which means the decoder does not
            // say what it outputs. Such a decoder is skipped in this round and gets its turn when
            // no zero-copy format is required.
            if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &formats, &count) >= 0 &&
                formats != nullptr) {
                const auto* list = static_cast<const AVPixelFormat*>(formats);
                for (int i = 0; i < count && !zeroCopy; i++) {
                    zeroCopy = isZeroCopyFormat(list[i]);
                }
            }
            if (!zeroCopy) {
                continue;
            }
        }
        if (tryInitializeRendererForUnknownDecoder(codec, params, true)) {
            return true;
        }
    }
    return false;
}

// Finds a renderer for a codec by what the codec says it outputs. Hardware configurations are
// tried first if the caller wants them, then each renderer against the codec's pixel formats.
bool FFmpegVideoDecoder::tryInitializeRendererForUnknownDecoder(const AVCodec* codec, PDECODER_PARAMETERS params,
                                                                bool tryHwAccel)
{
    if (codec == nullptr) {
        return false;
    }

    int value = 0;
    // The variables overrule the detection in both directions: GL_IS_SLOW=0 keeps SDL in the first
    // round even where isGpuSlow says otherwise.
    const bool glIsSlow = readIntegerVariable("GL_IS_SLOW", &value) ? value != 0 : WMUtils::isGpuSlow();
    const bool vulkanIsSlow = readIntegerVariable("VULKAN_IS_SLOW", &value) ? value != 0 : WMUtils::isGpuSlow();

    std::vector<AVPixelFormat> pixelFormats;
    {
        const void* formats = nullptr;
        int count = 0;
        if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &formats, &count) >= 0 &&
            formats != nullptr) {
            const auto* list = static_cast<const AVPixelFormat*>(formats);
            pixelFormats.assign(list, list + count);
        }
    }

    if (tryHwAccel) {
        // The pass is the outer loop, so a better kind of renderer beats an earlier place in the
        // codec's configuration list.
        for (int pass = 0; pass <= 2; pass++) {
            for (int i = 0;; i++) {
                const AVCodecHWConfig* config = getHwConfig(codec, i);
                if (config == nullptr) {
                    break;
                }
                if (tryInitializeRenderer(codec, AV_PIX_FMT_NONE, params, config,
                                          [this, config, params, pass]() {
                                              return createHwAccelRenderer(config, params, pass);
                                          })) {
                    return true;
                }
            }
        }
    }

    // Each call gives a new renderer, because a failed attempt deletes the one it was given.
    const RendererFactory vulkanFactory = []() { return createPlVkRenderer(AV_HWDEVICE_TYPE_NONE, nullptr); };
    const RendererFactory metalFactory = []() { return createVTMetalRenderer(false); };
    const RendererFactory sdlFactory = []() -> IFFmpegRenderer* { return new SdlRenderer(); };

    if (pixelFormats.empty()) {
        // The decoder does not say what it outputs: let each renderer try.
        return (!vulkanIsSlow && tryInitializeRenderer(codec, AV_PIX_FMT_NONE, params, nullptr, vulkanFactory)) ||
               tryInitializeRenderer(codec, AV_PIX_FMT_NONE, params, nullptr, metalFactory) ||
               tryInitializeRenderer(codec, AV_PIX_FMT_NONE, params, nullptr, sdlFactory);
    }

    if (strcmp(codec->name, "h264_mmal") == 0) {
        return false;
    }

    // Temporary instances, asked only which formats they take.
    std::unique_ptr<IFFmpegRenderer> vulkanProbe(vulkanFactory());
    // Both probes are deleted on return. The renderer that is kept comes from a separate call of
    // the factory.
    std::unique_ptr<IFFmpegRenderer> sdlProbe(sdlFactory());

    // Ties a probe to the factory for the real instance. The pointers refer to locals of this
    // function, so a Candidate must not outlive it.
    struct Candidate {
        const char* name;
        IFFmpegRenderer* probe;
        const RendererFactory* factory;
    };
    const Candidate vulkan = {"PlVkRenderer", vulkanProbe.get(), &vulkanFactory};
    const Candidate sdl = {"SdlRenderer", sdlProbe.get(), &sdlFactory};

    auto tryPreferred = [&](const Candidate& candidate, AVPixelFormat format) {
        if (candidate.probe == nullptr || format != candidate.probe->getPreferredPixelFormat(params->videoFormat)) {
            return false;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying %s for codec %s due to preferred pixel format: 0x%x",
                    candidate.name, codec->name, format);
        // The format is passed on as required, so ffGetFormat accepts nothing else. The renderer
        // is thus tested with the very format it was chosen for.
        if (tryInitializeRenderer(codec, format, params, nullptr, *candidate.factory)) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chose %s for codec %s due to preferred pixel format: 0x%x",
                        candidate.name, codec->name, format);
            return true;
        }
        return false;
    };
    auto tryCompatible = [&](const Candidate& candidate, AVPixelFormat format) {
        // A preferred format is turned away here because tryPreferred has already had it; no pair
        // of renderer and format is tried twice in a round.
        if (candidate.probe == nullptr || format == candidate.probe->getPreferredPixelFormat(params->videoFormat) ||
            !candidate.probe->isPixelFormatSupported(params->videoFormat, format)) {
            return false;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Trying %s for codec %s due to compatible pixel format: 0x%x",
                    candidate.name, codec->name, format);
        if (tryInitializeRenderer(codec, format, params, nullptr, *candidate.factory)) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chose %s for codec %s due to compatible pixel format: 0x%x",
                        candidate.name, codec->name, format);
            return true;
        }
        return false;
    };
    // Preferred formats of every renderer first, then formats they merely
    // accept; a renderer said to be slow only after all the others.
    auto tryRenderers = [&](bool withVulkan, bool withSdl) {
        // The decoder's order of formats weighs more than the order of renderers. If it lists A
        // and then B, and SDL prefers A while Vulkan prefers B, SDL is tried first with A. Vulkan
        // goes first only within the same format.
        for (AVPixelFormat format : pixelFormats) {
            if ((withVulkan && tryPreferred(vulkan, format)) || (withSdl && tryPreferred(sdl, format))) {
                return true;
            }
        }
        for (AVPixelFormat format : pixelFormats) {
            if ((withVulkan && tryCompatible(vulkan, format)) || (withSdl && tryCompatible(sdl, format))) {
                return true;
            }
        }
        return false;
    };

    // A slow renderer is held back, not ruled out. If both are slow, the first call tries nothing,
    // the second tries Vulkan alone and the third SDL alone.
    if (tryRenderers(!vulkanIsSlow, !glIsSlow) || (vulkanIsSlow && tryRenderers(true, false)) ||
        (glIsSlow && tryRenderers(false, true))) {
        return true;
    }

    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No renderer can handle output from decoder: %s", codec->name);
    return false;
}

bool FFmpegVideoDecoder::tryInitializeRenderer(const AVCodec* codec, AVPixelFormat requiredFormat,
                                               PDECODER_PARAMETERS params, const AVCodecHWConfig* hwConfig,
                                               const RendererFactory& factory)
{
    // A copy, so that the test size never reaches the caller's parameters.
    DECODER_PARAMETERS testParams = *params;
    const bool separateTestDecoder = isSeparateTestDecoderRequired(codec);
    if (separateTestDecoder) {
        // The size of the built-in test frames.
        testParams.width = 1280;
        testParams.height = 720;
    }

    // Set before anything is built, since isHardwareAccelerated, ffGetFormat and testDecode read
    // it to tell which kind of decoder this is.
    hwDecodeConfig = hwConfig;
    backendRenderer = factory();
    if (backendRenderer == nullptr) {
        return false;
    }

    // A decoder that may be reused is tested and then started in one go (TestThenRun). If only a
    // test is wanted, or the codec needs a separate test decoder, TestOnly stops after the test
    // frame, before any thread exists.
    if (initializeRendererInternal(backendRenderer, &testParams) &&
        completeInitialization(codec, requiredFormat, &testParams,
                               separateTestDecoder || testOnly ? TestOnly : TestThenRun)) {
        if (!separateTestDecoder || testOnly) {
            return true;
        }

        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Not reusing test decoder for %s", codec->name);
        // The test instance is taken down completely before the real one is built, so two hardware
        // decoders never exist side by side. The second round uses the real stream size and skips
        // the test.
        reset();
        hwDecodeConfig = hwConfig;
        backendRenderer = factory();
        if (backendRenderer == nullptr) {
            return false;
        }
        if (initializeRendererInternal(backendRenderer, params) &&
            completeInitialization(codec, requiredFormat, params, NoTest)) {
            return true;
        }
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "Decoder failed to initialize after successful test");
    }

    // Both failing paths arrive here, so initializeRendererInternal and completeInitialization may
    // return false and leave half-built state behind.
    reset();
    return false;
}

// Remembers renderer types that cannot work at all, which saves trying them again with each codec
// and configuration. RendererUnknown is never skipped, because different renderers may share it.
bool FFmpegVideoDecoder::initializeRendererInternal(IFFmpegRenderer* renderer, PDECODER_PARAMETERS params)
{
    if (renderer->getRendererType() != IFFmpegRenderer::RendererUnknown &&
        failedRenderers.count(renderer->getRendererType()) != 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping '%s' due to prior failure",
                    renderer->getRendererTypeName());
        return false;
    }

    if (renderer->initialize(params)) {
        return true;
    }

    // Other reasons may depend on this codec or these parameters, so only InitFailureUnusable
    // excludes the type for later candidates.
    if (renderer->getInitFailureReason() == IFFmpegRenderer::InitFailureUnusable) {
        failedRenderers.insert(renderer->getRendererType());
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "'%s' failed to initialize. It will not be tried again.",
                    renderer->getRendererTypeName());
    }
    return false;
}

// Decides who draws: the backend itself if it can, otherwise a second renderer for the backend's
// frames. A front that fails to initialise stays in frontendRenderer, and reset deletes it.
bool FFmpegVideoDecoder::createFrontendRenderer(PDECODER_PARAMETERS params)
{
    if (backendRenderer->isDirectRenderingSupported()) {
        // The backend is already initialised by now, so the shared object must not go through
        // initializeRendererInternal again.
        frontendRenderer = backendRenderer;
        return true;
    }

    // The SDL renderer takes no 10-bit frames; those need the Vulkan one.
    if (params->videoFormat & VIDEO_MASK_10BIT) {
        frontendRenderer = createPlVkRenderer(AV_HWDEVICE_TYPE_NONE, backendRenderer);
        if (frontendRenderer == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "No front renderer for 10-bit frames from the '%s' backend: the Vulkan renderer is not "
                        "available",
                        backendRenderer->getRendererTypeName());
            return false;
        }
    }
    else {
        frontendRenderer = new SdlRenderer();
    }
    return initializeRendererInternal(frontendRenderer, params);
}

// A null result means no renderer for this configuration in this pass, and the search goes on.
// Pass 0 holds the preferred renderers, pass 1 the VideoToolbox fallback, and pass 2 the generic
// backend for the remaining device types.
IFFmpegRenderer* FFmpegVideoDecoder::createHwAccelRenderer(const AVCodecHWConfig* hwConfig,
                                                           PDECODER_PARAMETERS params, int pass)
{
    // The configuration must accept a device context through hw_device_ctx; one that is set up
    // only in some other way is passed over.
    if ((hwConfig->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0) {
        return nullptr;
    }

    switch (pass) {
    case 0:
        if (hwConfig->device_type == AV_HWDEVICE_TYPE_VULKAN) {
            return createPlVkRenderer(AV_HWDEVICE_TYPE_VULKAN, nullptr);
        }
        if (hwConfig->device_type == AV_HWDEVICE_TYPE_VIDEOTOOLBOX) {
            switch (params->rendererSelection) {
            case StreamingPreferences::RS_AUTO:
            case StreamingPreferences::RS_VULKAN:
                return createPlVkRenderer(AV_HWDEVICE_TYPE_VIDEOTOOLBOX, nullptr);
            case StreamingPreferences::RS_AVSBDL:
                return createVTRenderer();
            // Any other selection, including one meant for another platform, ends at the Metal
            // renderer.
            default:
                return createVTMetalRenderer(true);
            }
        }
        return nullptr;
    case 1:
        // Gives VideoToolbox another chance with this renderer after pass 0 preferred the Vulkan
        // or Metal one and failed.
        return hwConfig->device_type == AV_HWDEVICE_TYPE_VIDEOTOOLBOX ? createVTRenderer() : nullptr;
    case 2: {
        // Device types with a renderer of their own, or none here, are not
        // handed to the generic backend.
        static const AVHWDeviceType excluded[] = {
            AV_HWDEVICE_TYPE_VDPAU, AV_HWDEVICE_TYPE_CUDA,         AV_HWDEVICE_TYPE_VAAPI,
            AV_HWDEVICE_TYPE_DXVA2, AV_HWDEVICE_TYPE_QSV,          AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
            AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_DRM,        AV_HWDEVICE_TYPE_VULKAN,
#if QV_HAVE_HWDEVICE_TYPE_D3D12VA
            AV_HWDEVICE_TYPE_D3D12VA,
#endif
        };
        // The format is tested as well as the device type, so a configuration that yields
        // DRM_PRIME frames is turned away whatever device it names.
        if (std::find(std::begin(excluded), std::end(excluded), hwConfig->device_type) != std::end(excluded) ||
            hwConfig->pix_fmt == AV_PIX_FMT_DRM_PRIME) {
            return nullptr;
        }
        return new GenericHwAccelRenderer(hwConfig->device_type);
    }
    default:
        return nullptr;
    }
}

// Expects an initialised backendRenderer and hwDecodeConfig already set. The steps build on each
// other: front renderer, pacer, codec, test, overlay, and the thread last. On false it cleans up
// little itself; the caller has to call reset.
bool FFmpegVideoDecoder::completeInitialization(const AVCodec* codec, AVPixelFormat requiredFormat,
                                                PDECODER_PARAMETERS params, TestMode mode)
{
    if (!createFrontendRenderer(params)) {
        return false;
    }

    // ffGetFormat reads these fields when libavcodec calls back during decoding, and testDecode
    // looks up its frame by streamVideoFormat, so they are set before the codec opens.
    requiredPixelFormat = requiredFormat;
    streamFrameRate = params->frameRate;
    streamWidth = params->width;
    streamHeight = params->height;
    streamVideoFormat = params->videoFormat;
    testMode = mode;

    if (mode != TestOnly) {
        // handleDecodedFrame uses the pacer without a null check. That holds because the decoder
        // thread starts only in the modes that come through here.
        pacer = new Pacer(frontendRenderer, &activeWindowVideoStats);
        // Pacing is used when it was asked for, and also when vertical sync is on and the renderer
        // says that it then needs pacing.
        const bool pacing = params->enableFramePacing ||
                            (params->enableVsync &&
                             (frontendRenderer->getRendererAttributes() & RENDERER_ATTR_PACING_WITH_VSYNC) != 0);
        if (!pacer->initialize(params->window, params->frameRate, pacing)) {
            return false;
        }
    }

    codecContext = avcodec_alloc_context3(codec);
    if (codecContext == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to allocate video decoder context");
        return false;
    }

    // The low-delay flag keeps libavcodec from holding frames back for reordering. The other two
    // let frames through that it would otherwise withhold: damaged ones, and ones before the first
    // key frame.
    codecContext->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    codecContext->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    // Errors must surface, so the host is asked for a key frame.
    codecContext->err_recognition = AV_EF_EXPLODE;
    if (!isHardwareAccelerated()) {
        // Slice threads add no frames of delay.
        codecContext->thread_type = FF_THREAD_SLICE;
        // getDecoderCapabilities asks for the same number of slices; with fewer slices than
        // threads some threads would have nothing to do.
        codecContext->thread_count = std::min(SDL_GetCPUCount(), 4);
    }
    else {
        codecContext->thread_count = 1;
    }
    codecContext->width = params->width;
    codecContext->height = params->height;
    codecContext->get_format = ffGetFormat;
    codecContext->pkt_timebase = AVRational{1, 90000};
    // Frames that wait in the pacer or are being shown stay taken from the hardware decoder's
    // pool. The extra surfaces leave the decoder some to write to meanwhile.
    codecContext->extra_hw_frames = 5;
    // With a hardware configuration the format is settled later, in ffGetFormat. Otherwise it is
    // set in advance: the required one, or failing that the front renderer's favourite.
    if (hwDecodeConfig == nullptr) {
        codecContext->pix_fmt = requiredPixelFormat != AV_PIX_FMT_NONE
                                    ? requiredPixelFormat
                                    : static_cast<AVPixelFormat>(
                                          frontendRenderer->getPreferredPixelFormat(params->videoFormat));
    }

    AVDictionary* options = nullptr;
    if (!backendRenderer->prepareDecoderContext(codecContext, &options)) {
        // The backend may already have added options before it failed, and the dictionary belongs
        // to this function.
        av_dict_free(&options);
        return false;
    }

    // The variable is named after the codec: h264_v4l2m2m reads H264_V4L2M2M_AVOPTIONS. Its value
    // is a list such as a=1:b=2, applied after the backend's own options, so it replaces theirs
    // where the keys are equal.
    const QByteArray optionVariable = QString("%1_AVOPTIONS").arg(QString(codec->name).toUpper()).toUtf8();
    if (qEnvironmentVariableIsSet(optionVariable.constData())) {
        const QByteArray overrides = qgetenv(optionVariable.constData());
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Applying FFmpeg option overrides for %s: %s", codec->name,
                    overrides.constData());
        av_dict_parse_string(&options, overrides.constData(), "=", ":", 0);
    }

    // ffGetFormat is static and reaches this object through opaque, so it must be set before
    // libavcodec can make its first callback.
    codecContext->opaque = this;
    const int err = avcodec_open2(codecContext, codec, &options);
    // avcodec_open2 leaves the options it did not recognise in the dictionary, so it has to be
    // freed after success as well as failure.
    av_dict_free(&options);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to open decoder for format: %x", params->videoFormat);
        return false;
    }

    if (mode != NoTest) {
        if (!testDecode()) {
            return false;
        }
        if (mode == TestOnly) {
            return true;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Test decode successful");
        // Drops the test picture and its references, so the first real unit meets a decoder
        // without history.
        avcodec_flush_buffers(codecContext);
    }

    // The rewrite in writeBuffer cuts the stream to one reference frame. A backend that reports
    // reference frame invalidation for H.264 needs older references to fall back on, so its SPS
    // stays as sent.
    needsSpsFixup = (params->videoFormat & VIDEO_MASK_H264) != 0 &&
                    (backendRenderer->getDecoderCapabilities() & CAPABILITY_RFI_H264) == 0;
    if (needsSpsFixup) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using H.264 SPS fixup");
    }

    // Without an active session no overlay is attached, attachedOverlayManager stays null, and
    // reset has nothing to detach.
    if (Session::ActiveRef session = Session::active()) {
        attachedOverlayManager = &session->getOverlayManager();
        attachedOverlayManager->setOverlayRenderer(frontendRenderer);
    }
    // Comes before the thread starts, because from then on a frame may reach the front renderer at
    // once.
    frontendRenderer->prepareToRender();

    // The last step that can fail. From here the counters, the queue and the codec context belong
    // to the new thread until reset has joined it.
    decoderThread = SDL_CreateThread(decoderThreadProcThunk, "FFDecoder", this);
    if (decoderThread == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder thread: %s", SDL_GetError());
        return false;
    }

    if (frontendRenderer->getRendererType() == backendRenderer->getRendererType()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Renderer '%s' chosen", frontendRenderer->getRendererTypeName());
    }
    else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Renderer '%s' with '%s' backend chosen",
                    frontendRenderer->getRendererTypeName(), backendRenderer->getRendererTypeName());
    }
    return true;
}

// Shows that the codec opens, decodes and yields a frame the front renderer accepts. It borrows
// decodeBuffer and packet, so it must run before the decoder thread exists.
bool FFmpegVideoDecoder::testDecode()
{
    TestFrame testFrame;
    if (!findTestFrame(streamVideoFormat, &testFrame)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No test frame for format: %x", streamVideoFormat);
        return false;
    }

    // libavcodec reads a little past the end of a packet: the frame goes
    // into the padded decode buffer, not straight from its array.
    if (!ensureDecodeBufferRoom(testFrame.size)) {
        return false;
    }
    memcpy(decodeBuffer.data(), testFrame.data, static_cast<size_t>(testFrame.size));
    // Zeroed padding stops a bitstream reader that runs past the last byte from taking leftovers
    // for data.
    memset(decodeBuffer.data() + testFrame.size, 0, kPacketPadding);
    packet->data = reinterpret_cast<uint8_t*>(decodeBuffer.data());
    packet->size = testFrame.size;
    packet->flags = AV_PKT_FLAG_KEY;
    packet->pts = AV_NOPTS_VALUE;

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
        return false;
    }

    int err = 0;
    // The same key frame is sent again on each attempt, because some decoders give out nothing
    // until more input has arrived.
    for (int attempt = 1;; attempt++) {
        err = avcodec_send_packet(codecContext, packet);
        if (err < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_send_packet): %s",
                        errorText(err).c_str());
            av_frame_free(&frame);
            return false;
        }
        err = avcodec_receive_frame_flags(codecContext, frame, AV_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS);
        // Anything except EAGAIN is final, whether a frame or an error. If all attempts end in
        // EAGAIN, err is still negative after the loop, and the test fails below.
        if (err != AVERROR(EAGAIN)) {
            if (err >= 0) {
                err = wrapStandInFrame(hwDecodeConfig, frame);
            }
            break;
        }
        SDL_Delay(kTestDecodeRetryMs);
        if (attempt == kTestDecodeAttempts) {
            break;
        }
    }
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (avcodec_receive_frame): %s",
                    errorText(err).c_str());
        av_frame_free(&frame);
        return false;
    }

    // Decoding alone is not enough: the frame may come in a format or kind of surface that the
    // renderer cannot show. testRenderFrame does not take the frame over; it is freed here.
    const bool renderable = frontendRenderer->testRenderFrame(frame);
    av_frame_free(&frame);
    if (!renderable) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Test decode failed (testRenderFrame)");
        return false;
    }
    return true;
}

// libavcodec calls this when it needs an output format and passes a list that ends in
// AV_PIX_FMT_NONE. Returning AV_PIX_FMT_NONE makes the decode fail, which in the test decode moves
// the search to the next candidate.
AVPixelFormat FFmpegVideoDecoder::ffGetFormat(AVCodecContext* context, const AVPixelFormat* pixFmts)
{
    auto* decoder = static_cast<FFmpegVideoDecoder*>(context->opaque);

    if (qvapple::isVideoToolboxStandInHwConfig(decoder->hwDecodeConfig)) {
        // The stand-in's VideoToolbox decodes in software: once the backend
        // agrees to VideoToolbox frames, the decoder's own software format
        // is taken, and the decode loop wraps its pictures.
        if (!decoder->backendRenderer->prepareDecoderContextForFormat(context, AV_PIX_FMT_VIDEOTOOLBOX)) {
            return AV_PIX_FMT_NONE;
        }
        for (const AVPixelFormat* p = pixFmts; *p != AV_PIX_FMT_NONE; p++) {
            if (!isZeroCopyFormat(*p)) {
                return *p;
            }
        }
        return AV_PIX_FMT_NONE;
    }

    // The wish comes from the strongest source there is: the hardware configuration, then the
    // format this renderer was chosen for, then the front renderer's favourite.
    AVPixelFormat wanted = AV_PIX_FMT_NONE;
    if (decoder->hwDecodeConfig != nullptr) {
        wanted = decoder->hwDecodeConfig->pix_fmt;
    }
    else if (decoder->requiredPixelFormat != AV_PIX_FMT_NONE) {
        wanted = decoder->requiredPixelFormat;
    }
    else {
        wanted = static_cast<AVPixelFormat>(
            decoder->frontendRenderer->getPreferredPixelFormat(decoder->streamVideoFormat));
    }

    for (const AVPixelFormat* p = pixFmts; *p != AV_PIX_FMT_NONE; p++) {
        // The format must be on offer and the backend must also agree, since it may have to
        // prepare the context for that format.
        if (*p == wanted && decoder->backendRenderer->prepareDecoderContextForFormat(context, *p)) {
            return *p;
        }
    }

    // A fixed format has no substitute: the candidate was picked for it, and another format is the
    // business of another candidate.
    if (decoder->hwDecodeConfig != nullptr || decoder->requiredPixelFormat != AV_PIX_FMT_NONE) {
        return AV_PIX_FMT_NONE;
    }

    // Only a candidate with no fixed format gets here. The first format in the decoder's order
    // that both renderers accept is taken.
    for (const AVPixelFormat* p = pixFmts; *p != AV_PIX_FMT_NONE; p++) {
        if (decoder->frontendRenderer->isPixelFormatSupported(decoder->streamVideoFormat, *p) &&
            decoder->backendRenderer->prepareDecoderContextForFormat(context, *p)) {
            return *p;
        }
    }
    return AV_PIX_FMT_NONE;
}

// ---------------------------------------------------------------------------
// Decode loop

bool FFmpegVideoDecoder::ensureDecodeBufferRoom(int64_t end)
{
    // end is the offset after the last payload byte; the padding is added here, so callers may
    // write it without asking again. The sum is made in 64 bits. With 64 bytes of padding, the
    // largest end accepted is 67,108,864 - 64 = 67,108,800.
    const int64_t required = end + kPacketPadding;
    if (end < 0 || required > kMaxDecodeBufferSize) {
        return false;
    }
    if (decodeBuffer.size() < required) {
        // Growing may move the buffer, so a pointer from data() must be fetched after this call.
        // The buffer never shrinks, so later units of similar size cost no allocation.
        decodeBuffer.resize(static_cast<qsizetype>(required));
    }
    return true;
}

// Appends one buffer of the unit at offset and moves offset past it. On false the unit is
// incomplete, and the caller must drop it and not send it.
bool FFmpegVideoDecoder::writeBuffer(PLENTRY entry, int& offset)
{
    if (entry->length < 0) {
        return false;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(entry->data);
    const int length = entry->length;

    if (needsSpsFixup && entry->bufferKind == BUFFER_SPS && length > 0) {
        // The rewrite never takes more than the SPS plus its growth; an SPS
        // that cannot be read or written back goes through unchanged.
        int nalStart = 0;
        int nalEnd = 0;
        // Owned by a unique_ptr because the function can leave from several places below.
        std::unique_ptr<h264_stream_t, void (*)(h264_stream_t*)> h264(h264_new(), h264_free);
        // Each step guards the next: a start code must be found, the unit must parse, and it must
        // really be an SPS, whatever bufferKind says. If a test fails, control falls through to
        // the plain copy.
        if (h264 != nullptr && find_nal_unit(data, length, &nalStart, &nalEnd) > 0 &&
            read_nal_unit(h264.get(), data + nalStart, nalEnd - nalStart) >= 0 &&
            h264->nal->nal_unit_type == NAL_UNIT_TYPE_SPS) {
            sps_t* sps = h264->sps;
            if (sps->num_ref_frames == 1 && sps->vui.max_dec_frame_buffering == 1) {
                // Already what the renderer needs.
            }
            else {
                // One reference frame and no reordering let the decoder
                // output each frame as soon as it is decoded.
                sps->num_ref_frames = 1;
                sps->vui.max_dec_frame_buffering = 1;
                // Setting the flag makes the writer put out the whole group, so its other fields
                // need values too. For the boundary flag and the two denominators they are the
                // ones H.264 assumes when the group is absent, so the stream promises no more than
                // before except that nothing is reordered.
                if (!sps->vui.bitstream_restriction_flag) {
                    sps->vui.bitstream_restriction_flag = 1;
                    sps->vui.motion_vectors_over_pic_boundaries_flag = 1;
                    sps->vui.max_bytes_per_pic_denom = 2;
                    sps->vui.max_bits_per_mb_denom = 1;
                    sps->vui.log2_max_mv_length_horizontal = 16;
                    sps->vui.log2_max_mv_length_vertical = 16;
                    sps->vui.num_reorder_frames = 0;
                }

                const int room = nalEnd - nalStart + kSpsGrowth;
                const int tail = length - nalEnd;
                // Checked before the SPS is written, and for the whole buffer: start code,
                // rewritten SPS and tail. The writer begins one byte early, which is why 1 is
                // subtracted.
                if (!ensureDecodeBufferRoom(static_cast<int64_t>(offset) + nalStart - 1 + room + tail)) {
                    return false;
                }
                // Fetched after the room check, which may have moved the buffer.
                auto* out = reinterpret_cast<uint8_t*>(decodeBuffer.data());
                // The writer puts a zero byte first and counts it; the
                // start code's last byte goes over it.
                const int written = write_nal_unit(h264.get(), out + offset + nalStart - 1, room);
                if (written > 0) {
                    // Comes after the write, so the start code's last byte replaces the writer's
                    // leading zero. With offset 0, nalStart 4 and written 22, the writer fills
                    // bytes 3 to 24, byte 3 is restored, and offset becomes 4 + 22 - 1 = 25.
                    memcpy(out + offset, data, static_cast<size_t>(nalStart));
                    offset += nalStart + written - 1;
                    // Whatever followed the SPS in this buffer stays.
                    if (tail > 0) {
                        memcpy(out + offset, data + nalEnd, static_cast<size_t>(tail));
                        offset += tail;
                    }
                    return true;
                }
            }
        }
    }

    // Also reached when the rewrite fails. offset has not moved by then, so this copy goes over
    // whatever the writer left.
    if (!ensureDecodeBufferRoom(static_cast<int64_t>(offset) + length)) {
        return false;
    }
    // An empty buffer may have no data pointer, and memcpy must not be given null even for zero
    // bytes.
    if (length > 0) {
        memcpy(decodeBuffer.data() + offset, data, static_cast<size_t>(length));
        offset += length;
    }
    return true;
}

// Counts send and receive failures alike. Only a decoded frame sets the count back to 0, so
// accepted units that yield nothing do not hide a broken decoder.
void FFmpegVideoDecoder::countFailedDecode()
{
    consecutiveFailedDecodes++;
    // Exactly at the threshold, so one run of failures asks for one rebuild.
    if (consecutiveFailedDecodes == kFailuresBeforeReset) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Resetting decoder due to consistent failure");
        SDL_Event event = {};
        event.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&event);
        // Runs on the decoder thread and so ends that thread's own loop. The thread is joined
        // later, in reset.
        decoderThreadShouldQuit.store(1);
    }
}

// Closes the active window: shows it, adds it to the session total, keeps it as the last window
// and starts an empty one. The text has to be made first, while both windows are intact.
void FFmpegVideoDecoder::rollOverStatistics()
{
    if (Session::ActiveRef session = Session::active()) {
        Overlay::OverlayManager& overlays = session->getOverlayManager();
        if (overlays.isOverlayEnabled(Overlay::OverlayPerformanceStats)) {
            // The last one to two seconds.
            VIDEO_STATS shown = {};
            // The older window goes in first, because addVideoStats keeps the first start time it
            // meets. With windows begun at 10 s and 11 s, 60 frames each and now 12 s, the rate is
            // 120 / 2 = 60; the other way round it would be 120 / 1 = 120.
            addVideoStats(lastWindowVideoStats, &shown);
            addVideoStats(activeWindowVideoStats, &shown);
            char text[kStatsTextLength];
            stringifyVideoStats(shown, text, std::min<int>(sizeof(text), overlays.getOverlayMaxTextLength()));
            overlays.updateOverlayText(Overlay::OverlayPerformanceStats, text);
        }
    }

    // The total keeps the start of the first window, so its rates are averages over the session.
    addVideoStats(activeWindowVideoStats, &globalVideoStats);
    lastWindowVideoStats = activeWindowVideoStats;
    activeWindowVideoStats = {};
    activeWindowVideoStats.windowStartUs = nowUs();
}

// Copies one unit into decodeBuffer, counts it and sends it to libavcodec. Runs on the decoder
// thread only. SUBMIT_NEED_IDR reports that the unit was lost and that decoding should resume from
// a key frame.
int FFmpegVideoDecoder::submitDecodeUnit(PDECODE_UNIT du)
{
    // Nothing decodes before a key frame.
    if (framesIn == 0 && du->frameKind != FRAME_KIND_IDR) {
        return SUBMIT_NEED_IDR;
    }

    // What rendering counted since the last unit joins the active window
    // here, on the one thread that writes the window.
    if (pacer != nullptr) {
        pacer->foldStatistics();
    }

    // 0 means that no unit has been seen yet. Otherwise a jump in the numbers shows what the
    // network lost: after frame 10, frame 13 means 13 - 10 - 1 = 2 missing. Both are added to the
    // total, and this unit adds itself below.
    if (lastFrameNumber != 0) {
        const uint32_t missing = static_cast<uint32_t>(du->frameIndex - lastFrameNumber - 1);
        activeWindowVideoStats.framesTotal += missing;
        activeWindowVideoStats.framesDroppedNetwork += missing;
    }
    else {
        activeWindowVideoStats.windowStartUs = nowUs();
    }
    lastFrameNumber = du->frameIndex;

    // Tested only when a unit arrives, so a window lasts longer than a second if the stream
    // pauses. Frames found missing above still count in the closing window, while this unit goes
    // into the new one.
    if (nowUs() - activeWindowVideoStats.windowStartUs > 1000000) {
        rollOverStatistics();
    }

    // A latency of 0 means the host sent none. Such units stay out of hostLatencyFrames, so they
    // do not pull the average down.
    if (du->hostLatency != 0) {
        if (activeWindowVideoStats.hostLatencyMin == 0 || activeWindowVideoStats.hostLatencyMin > du->hostLatency) {
            activeWindowVideoStats.hostLatencyMin = du->hostLatency;
        }
        activeWindowVideoStats.hostLatencyFrames++;
    }
    activeWindowVideoStats.hostLatencyMax = std::max(activeWindowVideoStats.hostLatencyMax, du->hostLatency);
    activeWindowVideoStats.hostLatencySum += du->hostLatency;

    activeWindowVideoStats.framesReceived++;
    activeWindowVideoStats.framesTotal++;

    // Room for the unit as announced; writeBuffer checks every copy itself.
    const int64_t announced = std::max<int64_t>(du->totalLength, 0) +
                              (du->frameKind == FRAME_KIND_IDR ? kSpsGrowth : 0);
    // The result needs no check: the clamped value always passes the limit. Growing once for the
    // whole unit avoids a reallocation for each of its buffers.
    ensureDecodeBufferRoom(std::min(announced, kMaxDecodeBufferSize - kPacketPadding));

    int offset = 0;
    for (PLENTRY entry = du->buffers; entry != nullptr; entry = entry->next) {
        if (!writeBuffer(entry, offset)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Frame %d does not fit the decode buffer", du->frameIndex);
            // Nothing has been sent yet, so framesIn and the queue stay right, and the next unit
            // starts again at offset 0.
            return SUBMIT_NEED_IDR;
        }
    }
    // There is room for this because each check in writeBuffer kept the padding free behind the
    // data.
    memset(decodeBuffer.data() + offset, 0, kPacketPadding);

    // Taken after the last copy, since an earlier pointer could be stale if the buffer had grown.
    packet->data = reinterpret_cast<uint8_t*>(decodeBuffer.data());
    packet->size = offset;
    packet->flags = du->frameKind == FRAME_KIND_IDR ? AV_PKT_FLAG_KEY : 0;
    // The frame number travels with the packet, so each decoded frame finds
    // the unit it came from even when some unit yields no frame.
    packet->pts = du->frameIndex;

    activeWindowVideoStats.reassemblyTimeSumUs += du->queuedTimeUs - du->firstPacketTimeUs;

    // The packet has no reference-counted buffer, so libavcodec makes its own copy of the bytes,
    // and the next unit may overwrite decodeBuffer at once.
    const int err = avcodec_send_packet(codecContext, packet);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_send_packet() failed: %s (frame %d)",
                    errorText(err).c_str(), du->frameIndex);
        countFailedDecode();
        return SUBMIT_NEED_IDR;
    }

    // Recorded only after libavcodec accepted the unit. framesIn ahead of framesOut therefore
    // means that a frame may still come out, which is what the decode loop goes by.
    frameInfoQueue.push_back(FrameInfo{du->frameIndex, du->queuedTimeUs, du->rtpTimestamp});
    framesIn++;
    return SUBMIT_OK;
}

// A unit obtained by waiting or polling must be handed back exactly once, whether it was decoded
// or not. du is not used after that; submitDecodeUnit has already copied the number and times that
// are needed later.
void FFmpegVideoDecoder::submitAndComplete(FRAME_HANDLE handle, PDECODE_UNIT du)
{
    const int status = submitDecodeUnit(du);
    CsCompleteVideoFrame(handle, status);
}

int FFmpegVideoDecoder::decoderThreadProcThunk(void* context)
{
    static_cast<FFmpegVideoDecoder*>(context)->decoderThreadProc();
    return 0;
}

// Switches between two states. While framesIn equals framesOut it blocks for a unit; while they
// differ it asks libavcodec for a frame and polls for more input. All calls that decode after
// initialisation come from this thread, so they need no lock.
void FFmpegVideoDecoder::decoderThreadProc()
{
    while (!decoderThreadShouldQuit.load()) {
        if (framesIn == framesOut) {
            // libavcodec holds nothing: wait for the next unit.
            FRAME_HANDLE handle = nullptr;
            PDECODE_UNIT du = nullptr;
            if (!CsWaitForNextVideoFrame(&handle, &du)) {
                // Woken, or the stream is gone; without a stream the wait
                // returns at once, so do not spin on it.
                if (!decoderThreadShouldQuit.load()) {
                    SDL_Delay(kPollIntervalMs);
                }
                continue;
            }
            submitAndComplete(handle, du);
        }

        // The unit was refused, so no frame is to be expected; go back to waiting.
        if (framesIn == framesOut) {
            continue;
        }

        // A new frame for each turn, because a decoded one is passed on to the pacer.
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
            continue;
        }

        for (;;) {
            int err = avcodec_receive_frame(codecContext, frame);
            if (err >= 0) {
                err = wrapStandInFrame(hwDecodeConfig, frame);
            }
            if (err == AVERROR(EAGAIN)) {
                // libavcodec needs more input before this frame comes out.
                FRAME_HANDLE handle = nullptr;
                PDECODE_UNIT du = nullptr;
                // Polls and does not block: a hardware decoder may finish its frame without
                // further input, and blocking here would delay it until the next unit.
                if (CsPollNextVideoFrame(&handle, &du)) {
                    submitAndComplete(handle, du);
                }
                else {
                    SDL_Delay(kPollIntervalMs);
                }
                // This inner loop has its own way out, because a decoder that keeps asking for
                // input would otherwise never let the thread end.
                if (decoderThreadShouldQuit.load()) {
                    av_frame_free(&frame);
                    break;
                }
                continue;
            }
            if (err < 0) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_receive_frame() failed: %s (frame %d)",
                            errorText(err).c_str(),
                            frameInfoQueue.empty() ? -1 : frameInfoQueue.front().frameIndex);
                countFailedDecode();
                // No unit is in hand at this point whose status could carry the request, so the
                // key frame is asked for directly.
                CsRequestIdrFrame();
                // framesOut stays as it is, so the next turn asks libavcodec again. The failed
                // unit is written off when a later frame arrives.
                av_frame_free(&frame);
                break;
            }
            handleDecodedFrame(frame);
            break;
        }
    }
}

// Completes a decoded frame from what the host said about the stream, matches it to its unit and
// gives it to the pacer. The caller must not touch the frame afterwards.
void FFmpegVideoDecoder::handleDecodedFrame(AVFrame* frame)
{
    framesOut++;

    HDR_METADATA hdr;
    if (CsGetHdrMetadata(&hdr)) {
        // The host's values only fill a gap; metadata that came with the stream is kept.
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) == nullptr) {
            AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame);
            if (mastering != nullptr) {
                for (int i = 0; i < 3; i++) {
                    // Chromaticities are in steps of 1/50000: 35400 stands for 0.708. Minimum
                    // luminance below is in steps of 1/10000, so 50 is 0.005 cd/m², while the
                    // maximum is in whole units.
                    mastering->display_primaries[i][0] = av_make_q(hdr.displayPrimaries[i].x, 50000);
                    mastering->display_primaries[i][1] = av_make_q(hdr.displayPrimaries[i].y, 50000);
                }
                mastering->white_point[0] = av_make_q(hdr.whitePoint.x, 50000);
                mastering->white_point[1] = av_make_q(hdr.whitePoint.y, 50000);
                mastering->min_luminance = av_make_q(hdr.minDisplayLuminance, 10000);
                mastering->max_luminance = av_make_q(hdr.maxDisplayLuminance, 1);
                // A zero marks values the host did not give. The flag then tells readers of the
                // metadata to ignore those fields.
                mastering->has_primaries = hdr.displayPrimaries[0].x != 0;
                mastering->has_luminance = hdr.maxDisplayLuminance != 0;
            }
        }
        if ((hdr.maxContentLightLevel != 0 || hdr.maxFrameAverageLightLevel != 0) &&
            av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) == nullptr) {
            AVContentLightMetadata* light = av_content_light_metadata_create_side_data(frame);
            if (light != nullptr) {
                light->MaxCLL = hdr.maxContentLightLevel;
                light->MaxFALL = hdr.maxFrameAverageLightLevel;
            }
        }
    }

    // Decoders pad to their block size; the padding is not picture.
    if (frame->width != streamWidth || frame->height != streamHeight) {
        // A 1920x1080 stream often comes out as 1920x1088, so 8 extra lines are cut. A frame
        // smaller than the stream, or larger by more than 63 in either direction, is no padding
        // and keeps its size.
        const int extraWidth = frame->width - streamWidth;
        const int extraHeight = frame->height - streamHeight;
        if (extraWidth >= 0 && extraWidth <= kMaxCropPixels && extraHeight >= 0 && extraHeight <= kMaxCropPixels) {
            // framesOut has already been raised for this frame, so the message appears for the
            // first one only.
            if (framesOut == 1) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Cropping incoming frames from (%d, %d) to (%d, %d)",
                            frame->width, frame->height, streamWidth, streamHeight);
            }
            frame->crop_right = static_cast<size_t>(extraWidth);
            frame->crop_bottom = static_cast<size_t>(extraHeight);
            // Only the right and bottom edges are cut, so the data pointers stay and just width
            // and height shrink.
            av_frame_apply_cropping(frame, 0);
        }
    }

    // What the decoder left unspecified comes from what was asked of the host.
    if (frame->color_range == AVCOL_RANGE_UNSPECIFIED) {
        frame->color_range = getDecoderColorRange() == COLORRANGE_FULL ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    if (frame->colorspace == AVCOL_SPC_UNSPECIFIED) {
        switch (getDecoderColorspace()) {
        case COLORSPACE_BT601:
            frame->colorspace = AVCOL_SPC_SMPTE170M;
            break;
        case COLORSPACE_BT709:
            frame->colorspace = AVCOL_SPC_BT709;
            break;
        case COLORSPACE_BT2020:
            frame->colorspace = AVCOL_SPC_BT2020_NCL;
            break;
        default:
            break;
        }
        // An HDR host overrides the renderer's colour space.
        if (CsGetCurrentHostDisplayHdrMode()) {
            frame->colorspace = AVCOL_SPC_BT2020_NCL;
        }
    }
    // Primaries and transfer function are derived from the colour space, so this has to follow the
    // block above, which may have just set it.
    if (frame->color_primaries == AVCOL_PRI_UNSPECIFIED) {
        switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            frame->color_primaries = AVCOL_PRI_BT709;
            break;
        case AVCOL_SPC_SMPTE170M:
            frame->color_primaries = AVCOL_PRI_SMPTE170M;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            frame->color_primaries = AVCOL_PRI_BT2020;
            break;
        default:
            break;
        }
    }
    if (frame->color_trc == AVCOL_TRC_UNSPECIFIED) {
        switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            frame->color_trc = AVCOL_TRC_BT709;
            break;
        case AVCOL_SPC_SMPTE170M:
            frame->color_trc = AVCOL_TRC_SMPTE170M;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            frame->color_trc = AVCOL_TRC_BT2020_10;
            break;
        default:
            break;
        }
        // In HDR mode the signal uses the PQ curve, so this replaces the BT.2020 curve chosen
        // above.
        if (CsGetCurrentHostDisplayHdrMode()) {
            frame->color_trc = AVCOL_TRC_SMPTE2084;
        }
    }

    consecutiveFailedDecodes = 0;
    av_log_set_level(AV_LOG_INFO);

    const uint64_t decodedUs = nowUs();
    // From here pkt_dts carries the time decoding finished, in microseconds, and no longer a
    // decoding timestamp.
    frame->pkt_dts = static_cast<int64_t>(decodedUs);

    // Units older than this frame's yielded no frame of their own (parameter
    // sets only, or a decode error): they are done, not still in libavcodec.
    const int64_t frameNumber = frame->pts;
    bool matched = false;
    if (frameNumber != AV_NOPTS_VALUE) {
        // With units 7, 8 and 9 queued and frame 9 here, 7 and 8 are removed and counted as out.
        // With frame 9 itself that makes three, so framesIn and framesOut meet again; otherwise
        // the loop would go on asking for frames that never come.
        while (!frameInfoQueue.empty() && frameInfoQueue.front().frameIndex < frameNumber) {
            frameInfoQueue.pop_front();
            framesOut++;
        }
        if (!frameInfoQueue.empty() && frameInfoQueue.front().frameIndex == frameNumber) {
            matched = true;
        }
    }
    else {
        // A decoder that drops the number is taken to give frames in the order of the units, so
        // the oldest entry is used.
        matched = !frameInfoQueue.empty();
    }
    if (matched) {
        const FrameInfo& info = frameInfoQueue.front();
        // Measured from when the unit was queued, so the time it waited for the decoder thread is
        // included.
        activeWindowVideoStats.decodeTimeSumUs += decodedUs - info.queuedTimeUs;
        // pts changes its meaning here, from the frame number to the RTP timestamp, which later
        // stages can use for timing.
        frame->pts = info.rtpTimestamp;
        // info refers to the front entry, so the entry may be removed only after its last use.
        frameInfoQueue.pop_front();
    }
    else {
        frame->pts = AV_NOPTS_VALUE;
    }

    activeWindowVideoStats.framesDecoded++;
    // Comes last, because the pacer may show and free the frame at any moment after this.
    pacer->submitFrame(frame);
}

// ---------------------------------------------------------------------------
// Statistics

void FFmpegVideoDecoder::addVideoStats(const VIDEO_STATS& src, PVIDEO_STATS dst)
{
    // Adds the counters of src to dst, then works out the rates of dst anew from the sums; rates
    // from two windows cannot be added. The rate fields of src are not read.
    dst->framesReceived += src.framesReceived;
    dst->framesDecoded += src.framesDecoded;
    dst->framesRendered += src.framesRendered;
    dst->framesTotal += src.framesTotal;
    dst->framesDroppedNetwork += src.framesDroppedNetwork;
    dst->framesDroppedPacer += src.framesDroppedPacer;
    dst->hostLatencySum += src.hostLatencySum;
    dst->hostLatencyFrames += src.hostLatencyFrames;
    dst->reassemblyTimeSumUs += src.reassemblyTimeSumUs;
    dst->decodeTimeSumUs += src.decodeTimeSumUs;
    dst->pacerTimeSumUs += src.pacerTimeSumUs;
    dst->renderTimeSumUs += src.renderTimeSumUs;

    // A minimum of 0 means no latency was seen, not a latency of 0.
    if (dst->hostLatencyMin == 0) {
        dst->hostLatencyMin = src.hostLatencyMin;
    }
    else if (src.hostLatencyMin != 0) {
        dst->hostLatencyMin = std::min(dst->hostLatencyMin, src.hostLatencyMin);
    }
    dst->hostLatencyMax = std::max(dst->hostLatencyMax, src.hostLatencyMax);

    uint32_t rtt = 0;
    uint32_t rttVariance = 0;
    // The latest estimate replaces the old one and is not summed. A failed query gives 0, which
    // stringifyVideoStats shows as N/A.
    if (!CsGetEstimatedRttInfo(&rtt, &rttVariance)) {
        rtt = 0;
        rttVariance = 0;
    }
    dst->rttMs = rtt;
    dst->rttVarianceMs = rttVariance;

    // Only an empty dst takes the start from src, so callers have to add the oldest window first.
    if (dst->windowStartUs == 0) {
        dst->windowStartUs = src.windowStartUs;
    }

    // An interval that has not begun yet (or began this very microsecond)
    // has no rate; dividing by it would give infinities or negative rates.
    const uint64_t now = nowUs();
    if (now <= dst->windowStartUs) {
        dst->fpsTotal = 0;
        dst->fpsReceived = 0;
        dst->fpsDecoded = 0;
        dst->fpsRendered = 0;
        return;
    }
    // Counts up to now and not to the end of the window, so the rates are right only if they are
    // worked out when the window closes. 120 frames begun 2,000,000 µs ago give 60 per second.
    const double elapsedSeconds = static_cast<double>(now - dst->windowStartUs) / 1000000.0;
    dst->fpsTotal = dst->framesTotal / elapsedSeconds;
    dst->fpsReceived = dst->framesReceived / elapsedSeconds;
    dst->fpsDecoded = dst->framesDecoded / elapsedSeconds;
    dst->fpsRendered = dst->framesRendered / elapsedSeconds;
}

// Writes the text in sections and leaves out those without data. If a section does not fit, it is
// cut and the rest is dropped; the output stays terminated.
void FFmpegVideoDecoder::stringifyVideoStats(const VIDEO_STATS& stats, char* output, int length)
{
    if (output == nullptr || length <= 0) {
        return;
    }
    output[0] = '\0';
    int used = 0;

    // Affects only the names of the 10-bit formats; the 8-bit names do not mention the dynamic
    // range.
    const bool hdr = CsGetCurrentHostDisplayHdrMode();
    const char* codec = "UNKNOWN";
    switch (streamVideoFormat) {
    case VIDEO_H264:
        codec = "H.264";
        break;
    case VIDEO_H264_444:
        codec = "H.264 4:4:4";
        break;
    case VIDEO_HEVC:
        codec = "HEVC";
        break;
    case VIDEO_HEVC_MAIN10:
        codec = hdr ? "HEVC 10-bit HDR" : "HEVC 10-bit SDR";
        break;
    case VIDEO_HEVC_444:
        codec = "HEVC 4:4:4";
        break;
    case VIDEO_HEVC_444_10BIT:
        codec = hdr ? "HEVC 10-bit HDR 4:4:4" : "HEVC 10-bit SDR 4:4:4";
        break;
    case VIDEO_AV1:
        codec = "AV1";
        break;
    case VIDEO_AV1_MAIN10:
        codec = hdr ? "AV1 10-bit HDR" : "AV1 10-bit SDR";
        break;
    case VIDEO_AV1_444:
        codec = "AV1 4:4:4";
        break;
    case VIDEO_AV1_444_10BIT:
        codec = hdr ? "AV1 10-bit HDR 4:4:4" : "AV1 10-bit SDR 4:4:4";
        break;
    default:
        break;
    }

    if (stats.fpsReceived > 0) {
        // reset frees the codec context before it logs the session's totals, so that text has no
        // line for the stream's size and codec.
        if (codecContext != nullptr &&
            !appendPart(output, length, &used, "Video stream: %dx%d %.2f FPS (Codec: %s)\n", codecContext->width,
                        codecContext->height, stats.fpsTotal, codec)) {
            return;
        }
        if (!appendPart(output, length, &used,
                        "Incoming frame rate from network: %.2f FPS\n"
                        "Decoding frame rate: %.2f FPS\n"
                        "Rendering frame rate: %.2f FPS\n",
                        stats.fpsReceived, stats.fpsDecoded, stats.fpsRendered)) {
            return;
        }
    }

    if (stats.hostLatencyFrames != 0) {
        // Host latencies are kept in tenths of a millisecond: a minimum of 25 prints as 2.5. The
        // average divides by the units that reported a latency, not by all units.
        if (!appendPart(output, length, &used, "Host processing latency min/max/average: %.1f/%.1f/%.1f ms\n",
                        static_cast<double>(static_cast<float>(stats.hostLatencyMin) / 10.f),
                        static_cast<double>(static_cast<float>(stats.hostLatencyMax) / 10.f),
                        static_cast<double>(static_cast<float>(stats.hostLatencySum) / 10.f /
                                            static_cast<float>(stats.hostLatencyFrames)))) {
            return;
        }
    }

    // Without a rendered frame the averages below would say nothing, so the whole section is left
    // out.
    if (stats.framesRendered != 0) {
        char rtt[64];
        if (stats.rttMs != 0) {
            snprintf(rtt, sizeof(rtt), "%u ms (variance: %u ms)", stats.rttMs, stats.rttVarianceMs);
        }
        else {
            snprintf(rtt, sizeof(rtt), "N/A");
        }
        // The last section, so it does not matter whether it was cut. Network losses are a share
        // of all frames, 3 of 300 giving 1.00%, while jitter drops are a share of the decoded
        // ones. Time sums are in microseconds: 600,000 over 120 frames is 600 / 120 = 5 ms.
        appendPart(output, length, &used,
                   "Frames dropped by your network connection: %.2f%%\n"
                   "Frames dropped due to network jitter: %.2f%%\n"
                   "Average network latency: %s\n"
                   "Average decoding time: %.2f ms\n"
                   "Average frame queue delay: %.2f ms\n"
                   "Average rendering time (including monitor V-sync latency): %.2f ms\n",
                   static_cast<double>(static_cast<float>(ratio(stats.framesDroppedNetwork, stats.framesTotal)) *
                                       100.f),
                   static_cast<double>(static_cast<float>(ratio(stats.framesDroppedPacer, stats.framesDecoded)) *
                                       100.f),
                   rtt, ratio(stats.decodeTimeSumUs / 1000.0, stats.framesDecoded),
                   ratio(stats.pacerTimeSumUs / 1000.0, stats.framesRendered),
                   ratio(stats.renderTimeSumUs / 1000.0, stats.framesRendered));
    }
}

void FFmpegVideoDecoder::logVideoStats(const VIDEO_STATS& stats, const char* title)
{
    // A decoder that never showed a frame, such as a failed candidate, logs nothing.
    if (stats.fpsRendered <= 0 && stats.framesRendered == 0) {
        return;
    }
    char text[kLogStatsTextLength];
    stringifyVideoStats(stats, text, sizeof(text));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "\n%s\n------------------\n%s", title, text);
}
