#pragma once

// One stream from the user's choice of an application to the end of the
// stream: the stream configuration and codec choice, the launch on the host,
// the stream window with its event loop, the protocol callbacks, and the
// clean-up that frees the slot for the next stream.

#include "backend/hosthold.h"
#include "backend/nvapp.h"
#include "settings/streamingpreferences.h"
#include "streaming/video/decoder.h"
#include "streaming/video/overlaymanager.h"

#include <Quorvalen.h>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class NvComputer;
class NvHTTP;
class QQuickWindow;
class QThread;
class SdlInputHandler;
class IAudioRenderer;
struct OpusMSDecoder;

// Codes of the SDL user events other threads post to the stream's event loop.
enum SessionEventCode {
    SessionEventRenderFrame = 0,
    SessionEventFlushBarrier = 100,
    SessionEventRumble = 101,
    SessionEventRumbleTriggers = 102,
    SessionEventMotionState = 103,
    SessionEventControllerLed = 104,
    SessionEventAdaptiveTriggers = 105,
};

// The DualSense effect block that SDL's game-controller effect call takes.
struct DualSenseOutputReport {
    uint8_t bytes[47];
};
static_assert(sizeof(DualSenseOutputReport) == 47, "the effect block is 47 bytes");

class Session : public QObject
{
    Q_OBJECT

    Q_PROPERTY(QStringList launchWarnings MEMBER launchWarnings NOTIFY launchWarningsChanged)

    friend class DeferredSessionCleanupTask;
    friend class AsyncConnectionStartThread;
    friend struct SessionProbe; // tests drive the callbacks directly

public:
    // Holds the running session alive while it is in scope: the clean-up
    // clears the running session only once no such reference is left, so a
    // callback or signal thread never uses a session that was freed under it.
    // Never wait for the clean-up while holding one.
    class ActiveRef
    {
    public:
        ActiveRef() = default;
        ActiveRef(ActiveRef&& other) noexcept;
        ActiveRef& operator=(ActiveRef&& other) noexcept;
        ActiveRef(const ActiveRef&) = delete;
        ActiveRef& operator=(const ActiveRef&) = delete;
        ~ActiveRef();

        Session* get() const { return m_Session; }
        Session* operator->() const { return m_Session; }
        explicit operator bool() const { return m_Session != nullptr; }

    private:
        friend class Session;
        explicit ActiveRef(Session* session) : m_Session(session) {}
        void release();

        Session* m_Session = nullptr;
    };

    enum class DecoderAvailability { None = 0, Software = 1, Hardware = 2 };

    Session(NvComputer* computer, NvApp& app, StreamingPreferences* preferences = nullptr);
    ~Session() override;

    Q_INVOKABLE bool initialize(QQuickWindow* qtWindow);
    // Main thread; never blocks. While an earlier stream's clean-up still
    // holds the stream slot the start waits for it on the event loop, and
    // gives up with an error after kSlotWaitMs.
    Q_INVOKABLE void start();
    // Any thread: ends the stream, or the start at whatever step it is in
    // (waiting for the slot, the launch request, the connection stages).
    // Before start it only makes a later start end at once.
    Q_INVOKABLE void interrupt();

    // Any thread: quit the program after the stream; with quitHostApp the
    // host application is quit too.
    void setShouldExit(bool quitHostApp);

    // The running session, or an empty reference when no stream runs.
    static ActiveRef active();

    // Makes this session the running one (the start of a stream).
    void makeActive();
    // Stops handing this session out and returns once every reference taken
    // on it has been released (the end of the clean-up).
    void releaseActive();

    // Distinguishes sessions that happen to reuse the same address.
    uint64_t serial() const { return m_Serial; }

    // Any thread: interrupts the starts waiting for the stream slot.
    static void interruptWaitingStarts();
    // Main thread, after the event loop has ended: a stream start still under
    // way is interrupted, its connection thread joined (at most timeoutMs) and
    // its clean-up run here, so that nothing of it outlives the session.
    // False when the thread did not end in time (the session must then not
    // be destroyed).
    static bool endStartForShutdown(int timeoutMs);
    static constexpr int kSlotWaitMs = 20000;

    Overlay::OverlayManager& getOverlayManager() { return overlayManager; }

    // Main thread: window events already queued, and those caused by what the
    // caller just did to the window, are dropped up to the barrier this posts.
    void flushWindowEvents();
    // Main thread: the event loop consumed a barrier.
    void consumeFlushBarrier();
    int pendingFlushBarriers() const { return windowEventFlushCount; }

    // Main thread.
    void toggleFullscreen();
    void notifyMouseEmulationMode(bool enabled);

    // The only place a video decoder is created: true with a decoder, or
    // false with none.
    static bool chooseDecoder(StreamingPreferences::VideoDecoderSelection decoderSelection,
                              StreamingPreferences::RendererSelection rendererSelection, SDL_Window* window,
                              int videoFormat, int width, int height, int frameRate, bool enableVsync,
                              bool enableFramePacing, bool testOnly, IVideoDecoder*& decoder);
    static DecoderAvailability getDecoderAvailability(SDL_Window* window,
                                                      StreamingPreferences::VideoDecoderSelection decoderSelection,
                                                      int videoFormat, int width, int height, int frameRate);
    static void getDecoderInfo(SDL_Window* window, bool& isHardwareAccelerated, bool& isFullScreenOnly,
                               bool& isHdrSupported, QSize& maximumResolution);

    static void removeVideoFormatsByMask(QList<int>& list, int mask);
    static void moveVideoFormatsToBackByMask(QList<int>& list, int mask);
    // The formats of the list that the host can encode, as VIDEO_* bits: the
    // formats of the CODEC_MODE_* bits given, masked with those in the list.
    static int hostSupportedFormatMask(const QList<int>& list, int hostCodecModes);

    // Makes the decoders chooseDecoder creates (null: the FFmpeg decoder).
    // Machines without a hardware decoder use it to stand in for one.
    using DecoderFactory = IVideoDecoder* (*)(bool testOnly);
    static void setDecoderFactory(DecoderFactory factory);

    // The texts a connection end shows (empty for a clean end).
    static QString terminationText(int errorCode, uint32_t portFlags);

    // What the stream is configured with, for the stream page and tests.
    const STREAM_CONFIGURATION& getStreamConfig() const { return streamConfig; }
    const QList<int>& getSupportedVideoFormats() const { return supportedVideoFormats; }
    bool isUnexpectedTermination() const { return unexpectedTermination; }
    int getPortTestResult() const { return portTestResult; }

signals:
    void stageStarting(QString stage);
    void stageFailed(QString stage, int errorCode, QString failingPorts);
    void connectionStarted();
    void displayLaunchError(QString text);
    void quitStarting();
    void sessionFinished(int portTestResult);
    void readyForDeletion();
    void launchWarningsChanged();

private slots:
    void exec();
    // Queued to a waiting start when the slot is released.
    void takeSlot();
    void slotWaitExpired();
    // A start that never began: the page hears that it ended.
    void finishUnstarted();
    // Queued by the clean-up: the audio subsystem is given back on the main
    // thread once the connection and its renderer are gone.
    void releaseAudio();

private:
    bool validateLaunch(SDL_Window* testWindow);
    void emitLaunchWarning(QString text);
    // Main thread, before the connection thread exists.
    void refreshHostRecord();
    // A launch failure, unless the start was interrupted (then it is logged).
    void emitLaunchErrorUnlessInterrupted(const QString& text);
    bool populateDecoderProperties(SDL_Window* testWindow);
    bool startConnectionAsync();

    void getWindowDimensions(int& x, int& y, int& width, int& height);
    void updateOptimalWindowDisplayMode();
    // Loop-end work shared by both ends of exec: no callback posts to the
    // loop any more, and what they posted is taken out of SDL's queue.
    void endEventPosting();
    // Posts one user event while the stream may still read it; false when the
    // stream has ended (the caller still owns what data2 points to).
    bool postSessionEvent(int code, void* data1, void* data2);
    // The clean end of a connection is reported once, to this session.
    void reportTermination(int errorCode, uint32_t portFlags);
    void finishConnectionStart(bool success);
    void startCleanup();
    // Main thread, with the slot held: what start does once it may.
    void beginStart();
    // The end of a start whose exec never ran (the program quits meanwhile).
    void abandonStart();
    // The clean-up's end, any thread: the next waiting start gets the slot.
    static void releaseSlot();

    static void clStageStarting(int stage);
    static void clStageFailed(int stage, int errorCode);
    static void clConnectionTerminated(int errorCode);
    static void clLogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void clRumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor);
    static void clConnectionStatusUpdate(int connectionStatus);
    static void clSetHdrMode(bool enabled);
    static void clRumbleTriggers(uint16_t controllerNumber, uint16_t leftTriggerMotor, uint16_t rightTriggerMotor);
    static void clSetMotionEventState(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz);
    static void clSetControllerLED(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b);
    static void clSetAdaptiveTriggers(uint16_t controllerNumber, uint8_t eventFlags, uint8_t typeLeft,
                                      uint8_t typeRight, uint8_t* left, uint8_t* right);
    static int drSetup(int videoFormat, int width, int height, int redrawRate, void* renderContext, int drFlags);
    static int drSubmitDecodeUnit(PDECODE_UNIT du);

    static const CONNECTION_CALLBACKS k_ConnCallbacks;
    static std::atomic<DecoderFactory> s_DecoderFactory;

    StreamingPreferences* preferences;
    bool isFullScreen;
    QList<int> supportedVideoFormats;
    STREAM_CONFIGURATION streamConfig;
    VIDEO_CALLBACKS videoCallbacks;
    AUDIO_CALLBACKS audioCallbacks;
    // The host record as it was when the stream was set up and when it
    // started: polling threads keep changing the live record, so the session
    // reads this copy (taken under the record's lock) and never the live one.
    std::unique_ptr<NvComputer> hostRecord;
    NvComputer* computer;
    // The live record stays valid for the whole session, clean-up included,
    // even when the host is deleted meanwhile.
    HostHold computerHold;
    NvComputer* liveRecord;
    NvApp app;
    SDL_Window* window = nullptr;
    IVideoDecoder* videoDecoder = nullptr;
    SDL_mutex* decoderLock;
    uint32_t fullScreenFlag = SDL_WINDOW_FULLSCREEN_DESKTOP;
    QQuickWindow* qtWindow = nullptr;
    // Written by the callback threads and the main thread, read by the
    // clean-up on the pool.
    std::atomic<bool> unexpectedTermination{true};
    SdlInputHandler* inputHandler = nullptr;
    // Read by the connection-status callback on a library thread.
    std::atomic<int> mouseEmulationRefCount{0};
    // Held while the status line is chosen, so a connection status arriving
    // on a library thread never hides the gamepad-mouse text shown meanwhile.
    std::mutex m_StatusOverlayLock;
    int windowEventFlushCount = 0;
    // Main thread: a full-screen toggle dropped the decoder and no window
    // event has made a new one yet.
    bool m_DecoderWanted = false;
    // Main thread: a decoder is being made, and a full-screen toggle that SDL's
    // event pumping re-entered with meanwhile waits until it is done.
    bool m_CreatingDecoder = false;
    bool m_ToggleDeferred = false;
    QStringList launchWarnings;
    // The signal thread sets it while the clean-up may read it.
    std::atomic<bool> shouldExit{false};
    std::atomic<bool> asyncConnectionSuccess{false};
    std::atomic<int> portTestResult{0};
    int activeVideoFormat = 0;
    int activeVideoWidth = 0;
    int activeVideoHeight = 0;
    int activeVideoFrameRate = 0;
    Overlay::OverlayManager overlayManager;

    // An HDR change from the host that met a busy decoder lock; applied by
    // whoever unlocks next.
    std::atomic<int> m_PendingHdrMode{-1};
    void applyPendingHdrMode();
    void unlockDecoder();

    // How far the stream got, guarded by m_StateLock: a callback posts to the
    // loop only while the stream can still read it, and the end of the
    // connection is reported once. Idle until start, Waiting while an earlier
    // stream holds the slot. Taken before s_SlotLock, never inside it.
    enum class StreamState { Idle, Waiting, Starting, Running, Ended };
    std::mutex m_StateLock;
    StreamState m_State = StreamState::Idle;
    // The launch request in flight on the connection thread, for interrupt.
    NvHTTP* m_LaunchRequest = nullptr;
    // Main thread: the connection thread, joined at shut-down.
    QPointer<QThread> m_StartThread;
    // Main thread: exec ran (or the shut-down did its work instead).
    bool m_ExecRan = false;
    // Main thread: initialize took SDL's video subsystem and no start has
    // handed it on to exec yet.
    bool m_HoldsVideoUntilStart = false;
    int m_StageReached = STAGE_NONE;
    bool m_EndReported = false;
    bool m_InterruptRequested = false;
    bool m_EarlyTerminationSeen = false;
    int m_EarlyTerminationCode = 0;
    uint32_t m_EarlyTerminationPorts = 0;
    // Guards the quit-after preference between the signal thread and the
    // clean-up.
    std::mutex m_ExitLock;

    const uint64_t m_Serial;

    static std::mutex s_ActiveLock;
    static std::condition_variable s_ActiveReleased;
    static Session* s_ActiveSession;
    // The one stream slot (the stream window, the input handler, the decoders
    // and the library's single connection): held from a stream's start until
    // its clean-up ends; starts that find it held wait in order.
    static std::mutex s_SlotLock;
    static Session* s_SlotOwner;
    static std::deque<Session*> s_SlotWaiters;
    int m_ActiveRefs = 0; // guarded by s_ActiveLock

    // ---- Audio path (definitions in streaming/audio/audio.cpp) ----
public:
    // Main thread only. SDL's audio subsystem is held by the session from
    // before testAudio until after the clean-up (renderers only open and close
    // devices): take it before the launch checks, quit it once the connection
    // is stopped. A second take is a no-op; quitting gives back only what this
    // session took.
    bool initializeAudioSubsystem();
    void quitAudioSubsystem();

    // Main thread, before the stream: whether an output for this
    // configuration can be opened.
    bool testAudio(int audioConfiguration);
    // The capabilities slot of the audio callback table.
    static int getAudioRendererCapabilities(int audioConfiguration);

    // The audio callback table; they find their session through active().
    static int arInit(int audioConfiguration, OPUS_MULTISTREAM_CONFIGURATION* opusConfig, void* audioContext,
                      int arFlags);
    static void arCleanup();
    static void arDecodeAndPlaySample(char* sampleData, int sampleLength);

private:
    friend struct SessionAudioProbe; // tests look at the counters

    static IAudioRenderer* createAudioRenderer(const OPUS_MULTISTREAM_CONFIGURATION* config);
    bool initializeAudioRenderer();
    void decodeAndPlaySample(char* sampleData, int sampleLength);
    void destroyAudioPipeline();

    // Written by the event loop on the main thread, read on the library's
    // audio thread.
    std::atomic<bool> audioMuted{false};
    // The rest belongs to the library's audio callbacks, which it calls one
    // after another (init, then decoding, then clean-up).
    OpusMSDecoder* opusDecoder = nullptr;
    IAudioRenderer* audioRenderer = nullptr;
    OPUS_MULTISTREAM_CONFIGURATION activeOpusConfig = {};
    OPUS_MULTISTREAM_CONFIGURATION receivedOpusConfig = {};
    int audioSampleCount = 0;
    Uint32 dropAudioEndTime = 0; // SDL ticks; 0: no drop window
    bool audioSubsystemHeld = false; // main thread
};
