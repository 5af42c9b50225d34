#pragma once

// The records that travel along the video pipeline and the interface through
// which the session drives its video decoder.

#include <Quorvalen.h>

#include <QSize>

#include <SDL.h>

#include <cstdint>

class IFFmpegRenderer;

// What to decode and where to show it. Filled by the session; a decoder
// copies it and never keeps the pointer.
typedef struct _DECODER_PARAMETERS {
    // The stream window, or a hidden test window for capability probes.
    SDL_Window* window = nullptr;
    // A StreamingPreferences::VideoDecoderSelection.
    int decoderSelection = 0;
    // A StreamingPreferences::RendererSelection (RS_PROBE_ONLY for probes).
    int rendererSelection = 0;
    // Exactly one VIDEO_* bit of the protocol library.
    int videoFormat = 0;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    bool enableVsync = false;
    bool enableFramePacing = false;
    // The decoder only probes capabilities and is destroyed after its test
    // decode.
    bool testOnly = false;
} DECODER_PARAMETERS, *PDECODER_PARAMETERS;

// Video statistics of one interval (or of the whole stream), kept by the
// decoder thread, its only writer: the pacer's counters and time sums reach
// the active window when that thread calls Pacer::foldStatistics.
// Times come from CsGetMicroseconds, the clock that stamps decode units.
typedef struct _VIDEO_STATS {
    uint32_t framesReceived = 0;
    uint32_t framesDecoded = 0;
    uint32_t framesRendered = 0;
    // Frames the host sent: received ones plus gaps in the frame numbering.
    uint32_t framesTotal = 0;
    uint32_t framesDroppedNetwork = 0;
    uint32_t framesDroppedPacer = 0;
    // Host processing latency in 0.1 ms; a minimum of 0 means none seen yet.
    uint16_t hostLatencyMin = 0;
    uint16_t hostLatencyMax = 0;
    uint32_t hostLatencySum = 0;
    uint32_t hostLatencyFrames = 0;
    // First packet to complete unit, per received frame.
    uint64_t reassemblyTimeSumUs = 0;
    // Complete unit to decoded frame, per decoded frame.
    uint64_t decodeTimeSumUs = 0;
    // Decoded frame to start of rendering, per rendered frame.
    uint64_t pacerTimeSumUs = 0;
    // Time spent in renderFrame, V-sync waits included.
    uint64_t renderTimeSumUs = 0;
    // Control channel round trip and its variance; 0 without an estimate.
    uint32_t rttMs = 0;
    uint32_t rttVarianceMs = 0;
    // Per-second rates, computed when records are combined.
    double fpsTotal = 0;
    double fpsReceived = 0;
    double fpsDecoded = 0;
    double fpsRendered = 0;
    // CsGetMicroseconds time at which the interval began.
    uint64_t windowStartUs = 0;
} VIDEO_STATS, *PVIDEO_STATS;

// The client area changed size.
#define WINDOW_CHANGE_SIZE 0x1
// The window moved to another display.
#define WINDOW_CHANGE_DISPLAY 0x2

// A change of the stream window, built and zeroed by the session's event loop.
// A renderer handles a change in place only when no bit other than the ones
// above is set.
typedef struct _WINDOW_STATE_CHANGE_INFO {
    SDL_Window* window = nullptr;
    uint32_t changeFlags = 0;
    // Valid with WINDOW_CHANGE_SIZE.
    int width = 0;
    int height = 0;
    // Valid with WINDOW_CHANGE_DISPLAY.
    int displayIndex = 0;
} WINDOW_STATE_CHANGE_INFO, *PWINDOW_STATE_CHANGE_INFO;

// The session's view of its video decoder.
class IVideoDecoder
{
public:
    virtual ~IVideoDecoder() = default;

    // Chooses a decoder and a renderer and starts decoding; false when no
    // combination works. Called once, right after construction.
    virtual bool initialize(PDECODER_PARAMETERS params) = 0;
    virtual bool isHardwareAccelerated() = 0;
    // The front renderer can only show full-screen.
    virtual bool isAlwaysFullScreen() = 0;
    virtual bool isHdrSupported() = 0;
    // CAPABILITY_* bits for the protocol library's video callbacks.
    virtual int getDecoderCapabilities() = 0;
    // COLORSPACE_* to ask of the host.
    virtual int getDecoderColorspace() = 0;
    // COLORRANGE_* to ask of the host.
    virtual int getDecoderColorRange() = 0;
    // (1920, 1080) when the backend renderer is limited to it, else (0, 0).
    virtual QSize getDecoderMaxResolution() = 0;
    // SUBMIT_OK or SUBMIT_NEED_IDR.
    virtual int submitDecodeUnit(PDECODE_UNIT du) = 0;
    // Renders one queued frame; called on the main thread.
    virtual void renderFrameOnMainThread() = 0;
    virtual void setHdrMode(bool enabled) = 0;
    // True when handled in place; false makes the session recreate the
    // decoder and its renderer.
    virtual bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info) = 0;
    // The renderer that prepared the codec context.
    virtual IFFmpegRenderer* getBackendRenderer() = 0;
};
