#pragma once

#include "streaming/video/decoder.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include <QByteArray>

#include <SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>

class Pacer;

namespace Overlay {
class OverlayManager;
}

// The video decoder built on libavcodec. initialize() walks the decoders
// libavcodec offers for the stream's codec (hardware configurations first,
// then hardware-only decoders, then software ones), pairs each with a
// renderer, proves the pair with a built-in key frame and then runs the
// "FFDecoder" thread, which pulls decode units from the protocol library,
// decodes them and hands the frames to the pacer.
class FFmpegVideoDecoder : public IVideoDecoder
{
public:
    enum TestMode {
        // No test decode.
        NoTest = 0,
        // Test, then stop: no pacer, no overlay, no thread.
        TestOnly = 1,
        // Test, flush the decoder, then run the stream on the same context.
        TestThenRun = 2,
    };

    explicit FFmpegVideoDecoder(bool testOnly);
    ~FFmpegVideoDecoder() override;

    FFmpegVideoDecoder(const FFmpegVideoDecoder&) = delete;
    FFmpegVideoDecoder& operator=(const FFmpegVideoDecoder&) = delete;

    bool initialize(PDECODER_PARAMETERS params) override;
    bool isHardwareAccelerated() override;
    bool isAlwaysFullScreen() override;
    bool isHdrSupported() override;
    int getDecoderCapabilities() override;
    int getDecoderColorspace() override;
    int getDecoderColorRange() override;
    QSize getDecoderMaxResolution() override;
    int submitDecodeUnit(PDECODE_UNIT du) override;
    void renderFrameOnMainThread() override;
    void setHdrMode(bool enabled) override;
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info) override;
    IFFmpegRenderer* getBackendRenderer() override;

    // The codec's capability bits, with AV_CODEC_CAP_HARDWARE added for the
    // OpenMAX decoders, which do not declare it.
    static int getAVCodecCapabilities(const AVCodec* codec);

    // The codec context's get_format: the format the renderers agree on.
    static AVPixelFormat ffGetFormat(AVCodecContext* context, const AVPixelFormat* pixFmts);

    // Adds src's counters and time sums into dst, merges the host latency
    // range, refreshes the round-trip estimate and recomputes dst's rates
    // over the time since dst's interval began.
    static void addVideoStats(const VIDEO_STATS& src, PVIDEO_STATS dst);

    // The statistics text, cut where the next part does not fit into length
    // bytes (terminator included).
    void stringifyVideoStats(const VIDEO_STATS& stats, char* output, int length);
    // The statistics text in the log, when anything was rendered.
    void logVideoStats(const VIDEO_STATS& stats, const char* title);

    // Appends one buffer of a decode unit to the decode buffer at offset,
    // rewriting an H.264 SPS when the backend needs it. False when the
    // buffer would have to grow beyond its limit.
    bool writeBuffer(PLENTRY entry, int& offset);

    // The built-in key frames, 1280x720, parameter sets or sequence header
    // in front.
    static const uint8_t k_H264TestFrame[];
    static const int k_H264TestFrameSize;
    static const uint8_t k_h264High_444TestFrame[];
    static const int k_h264High_444TestFrameSize;
    static const uint8_t k_HEVCMainTestFrame[];
    static const int k_HEVCMainTestFrameSize;
    static const uint8_t k_HEVCMain10TestFrame[];
    static const int k_HEVCMain10TestFrameSize;
    static const uint8_t k_HEVCRExt8_444TestFrame[];
    static const int k_HEVCRExt8_444TestFrameSize;
    static const uint8_t k_HEVCRExt10_444TestFrame[];
    static const int k_HEVCRExt10_444TestFrameSize;
    static const uint8_t k_AV1Main8TestFrame[];
    static const int k_AV1Main8TestFrameSize;
    static const uint8_t k_AV1Main10TestFrame[];
    static const int k_AV1Main10TestFrameSize;
    static const uint8_t k_AV1High8_444TestFrame[];
    static const int k_AV1High8_444TestFrameSize;
    static const uint8_t k_AV1High10_444TestFrame[];
    static const int k_AV1High10_444TestFrameSize;

private:
    // What the decoder remembers of a unit it gave to libavcodec until the
    // frame decoded from it comes out.
    struct FrameInfo {
        int32_t frameIndex;
        uint64_t queuedTimeUs;
        uint32_t rtpTimestamp;
    };

    using RendererFactory = std::function<IFFmpegRenderer*()>;

    void reset();
    bool tryInitializeHwAccelDecoder(PDECODER_PARAMETERS params, int pass);
    bool tryInitializeNonHwAccelDecoder(PDECODER_PARAMETERS params, bool requireZeroCopyFormat);
    bool tryInitializeRendererForUnknownDecoder(const AVCodec* codec, PDECODER_PARAMETERS params, bool tryHwAccel);
    bool tryInitializeRenderer(const AVCodec* codec, AVPixelFormat requiredFormat, PDECODER_PARAMETERS params,
                               const AVCodecHWConfig* hwConfig, const RendererFactory& factory);
    bool initializeRendererInternal(IFFmpegRenderer* renderer, PDECODER_PARAMETERS params);
    bool createFrontendRenderer(PDECODER_PARAMETERS params);
    bool completeInitialization(const AVCodec* codec, AVPixelFormat requiredFormat, PDECODER_PARAMETERS params,
                                TestMode testMode);
    IFFmpegRenderer* createHwAccelRenderer(const AVCodecHWConfig* hwConfig, PDECODER_PARAMETERS params, int pass);
    bool testDecode();

    static bool isDecoderMatchForParams(const AVCodec* codec, PDECODER_PARAMETERS params);
    static bool isZeroCopyFormat(AVPixelFormat format);
    bool isSeparateTestDecoderRequired(const AVCodec* codec);

    // Decode loop.
    static int decoderThreadProcThunk(void* context);
    void decoderThreadProc();
    void submitAndComplete(FRAME_HANDLE handle, PDECODE_UNIT du);
    void countFailedDecode();
    void handleDecodedFrame(AVFrame* frame);
    void rollOverStatistics();
    bool ensureDecodeBufferRoom(int64_t end);

    AVPacket* packet;
    AVCodecContext* codecContext = nullptr;
    AVPixelFormat requiredPixelFormat = AV_PIX_FMT_NONE;
    QByteArray decodeBuffer;
    const AVCodecHWConfig* hwDecodeConfig = nullptr;
    IFFmpegRenderer* backendRenderer = nullptr;
    IFFmpegRenderer* frontendRenderer = nullptr;
    int consecutiveFailedDecodes = 0;
    Pacer* pacer = nullptr;
    VIDEO_STATS activeWindowVideoStats;
    VIDEO_STATS lastWindowVideoStats;
    VIDEO_STATS globalVideoStats;
    std::set<int> failedRenderers;
    uint32_t framesIn = 0;
    uint32_t framesOut = 0;
    int lastFrameNumber = 0;
    int streamFrameRate = 0;
    int streamWidth = 0;
    int streamHeight = 0;
    int streamVideoFormat = 0;
    bool needsSpsFixup = false;
    bool testOnly;
    TestMode testMode = TestOnly;
    SDL_Thread* decoderThread = nullptr;
    // Set by reset and by the failure rule; read by the decoder thread.
    std::atomic<int> decoderThreadShouldQuit{0};
    std::deque<FrameInfo> frameInfoQueue;

    // The overlay manager the front renderer was handed to; the renderer is
    // taken back from this one even when the session stopped being the
    // running one in between (the session outlives its decoder).
    Overlay::OverlayManager* attachedOverlayManager = nullptr;

    friend class DecoderInspector;
};
