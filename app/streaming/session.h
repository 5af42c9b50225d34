#pragma once

// One stream from the user's choice of an application to the end of the
// stream. What exists so far is what the video pipeline reaches through the
// running session: its overlays and the guarded pointer to it.

#include "backend/nvapp.h"
#include "streaming/video/overlaymanager.h"

#include <Quorvalen.h>
#include <SDL.h>

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class NvComputer;
class StreamingPreferences;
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

class Session : public QObject
{
    Q_OBJECT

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

    Session(NvComputer* computer, NvApp& app, StreamingPreferences* preferences = nullptr);
    ~Session() override;

    // The running session, or an empty reference when no stream runs.
    static ActiveRef active();

    // Makes this session the running one (the start of a stream).
    void makeActive();
    // Stops handing this session out and returns once every reference taken
    // on it has been released (the end of the clean-up).
    void releaseActive();

    // Distinguishes sessions that happen to reuse the same address.
    uint64_t serial() const { return m_Serial; }

    Overlay::OverlayManager& getOverlayManager() { return overlayManager; }

    // Main thread: window events already queued, and those caused by what the
    // caller just did to the window, are dropped up to the barrier this posts.
    void flushWindowEvents();
    // Main thread: the event loop consumed a barrier.
    void consumeFlushBarrier();
    int pendingFlushBarriers() const { return windowEventFlushCount; }

private:
    StreamingPreferences* preferences;
    NvComputer* computer;
    NvApp app;
    Overlay::OverlayManager overlayManager;
    int windowEventFlushCount = 0;
    const uint64_t m_Serial;

    static std::mutex s_ActiveLock;
    static std::condition_variable s_ActiveReleased;
    static Session* s_ActiveSession;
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
