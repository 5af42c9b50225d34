/*
 * Runs one stream from set-up to tear-down. initialize settles the configuration and codec list,
 * start takes the process-wide slot or queues for it, and beginStart connects on a worker thread
 * whose end leads to exec, where the window, input handler and decoder live while the event loop
 * runs. Library callbacks reach the stream through active and post their work to that loop as SDL
 * user events. m_StateLock guards the state that decides who may still post, and decoderLock the
 * decoder. Where the state and slot locks are both held, the state lock is taken first.
 */
#include "session.h"

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "streaming/deferredsessioncleanuptask.h"
#include "streaming/input/input.h"
#include "streaming/richpresencemanager.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpegvideodecoder.h"
#include "streaming/wmutils.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QSysInfo>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <dispatch/dispatch.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace {

// Each session draws its own number from this counter, the first one getting 1.
std::atomic<uint64_t> g_NextSerial{1};

// True when the variable holds a non-zero integer.
bool envFlag(const char* name)
{
    bool ok = false;
    // An unset variable or text such as "yes" leaves ok false, so both count as off.
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value != 0;
}

bool buggyFullscreenWanted()
{
    return envFlag("I_WANT_BUGGY_FULLSCREEN");
}

// The old-host HEVC rule concerns only the macOS decoders.
bool runningOnMacOS()
{
    return QSysInfo::productType() == QLatin1String("macos");
}

} // namespace

// Runs the launch on the host and the connection start off the main thread.
class AsyncConnectionStartThread : public QThread
{
public:
    explicit AsyncConnectionStartThread(Session* session) : m_Session(session)
    {
        setObjectName("Async Conn Start");
    }

    // The result is stored before the thread ends, so exec, which runs on the finished signal, can
    // read it without a lock. finishConnectionStart also moves the state on, after which the
    // callbacks treat the stream as running or ended.
    void run() override
    {
        const bool success = m_Session->startConnectionAsync();
        m_Session->asyncConnectionSuccess = success;
        m_Session->finishConnectionStart(success);
    }

private:
    Session* m_Session;
};

// Guards s_ActiveSession and the m_ActiveRefs count of the sessions. The two belong together: a
// reference may only be counted while the pointer is still set.
std::mutex Session::s_ActiveLock;
std::condition_variable Session::s_ActiveReleased;
Session* Session::s_ActiveSession = nullptr;
// Guards the slot owner and the queue of waiters. Code that also needs a session's m_StateLock
// takes that one first; the opposite order could deadlock with start or interrupt.
std::mutex Session::s_SlotLock;
Session* Session::s_SlotOwner = nullptr;
std::deque<Session*> Session::s_SlotWaiters;

// The entries are matched to the struct's fields by position, the null ones included, so an entry
// cannot be added or moved on its own.
const CONNECTION_CALLBACKS Session::k_ConnCallbacks = {
    Session::clStageStarting,
    nullptr,
    Session::clStageFailed,
    nullptr,
    Session::clConnectionTerminated,
    Session::clLogMessage,
    Session::clRumble,
    Session::clConnectionStatusUpdate,
    Session::clSetHdrMode,
    Session::clRumbleTriggers,
    Session::clSetMotionEventState,
    Session::clSetControllerLED,
    Session::clSetAdaptiveTriggers,
};

// The session works on its own snapshot of the host record, so changes to the live record do not
// reach it in the middle of a start; refreshHostRecord renews the copy at chosen moments. A null
// record gives an empty host, and null preferences fall back to the shared ones.
Session::Session(NvComputer* record, NvApp& app, StreamingPreferences* preferences)
    : preferences(preferences ? preferences : StreamingPreferences::get()),
      isFullScreen(true),
      hostRecord(std::make_unique<NvComputer>(record != nullptr ? record->snapshot() : NvComputer())),
      computer(hostRecord.get()),
      computerHold(record),
      liveRecord(record),
      app(app),
      decoderLock(SDL_CreateMutex()),
      m_Serial(g_NextSerial.fetch_add(1))
{
    // isFullScreen starts out true, and windowed mode only takes effect where a desktop
    // environment can hold a window. Without one the stream stays full screen.
    if (this->preferences->windowMode == StreamingPreferences::WM_WINDOWED) {
        isFullScreen = !WMUtils::isRunningDesktopEnvironment();
    }
    CsInitializeStreamConfiguration(&streamConfig);
    CsInitializeVideoCallbacks(&videoCallbacks);
    CsInitializeAudioCallbacks(&audioCallbacks);
}

Session::~Session()
{
    {
        // Leaving the queue under this lock is what lets releaseSlot and interruptWaitingStarts
        // post to a waiter: one they find in the queue cannot finish its destructor meanwhile.
        std::lock_guard<std::mutex> slot(s_SlotLock);
        std::erase(s_SlotWaiters, this);
        if (s_SlotOwner == this) {
            // Only a session torn down without its clean-up gets here.
            s_SlotOwner = nullptr;
        }
    }
    // A session destroyed while still running must not be handed out again.
    releaseActive();
    // A session set up but never started still holds the audio subsystem,
    // and the video subsystem initialize took.
    quitAudioSubsystem();
    // True only between a successful initialize and beginStart. After that exec or abandonStart
    // gives the video subsystem back, and doing it here too would drop a reference twice.
    if (m_HoldsVideoUntilStart) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // Destroyed last: releaseActive has waited for the callbacks, which may have been holding this
    // mutex.
    SDL_DestroyMutex(decoderLock);
}

// ---------------------------------------------------------------------------
// The running session

Session::ActiveRef Session::active()
{
    std::lock_guard<std::mutex> lock(s_ActiveLock);
    if (s_ActiveSession == nullptr) {
        return ActiveRef();
    }
    // Counted under the same lock that releaseActive uses to clear the pointer. So a caller either
    // gets an empty reference or one that releaseActive waits for.
    s_ActiveSession->m_ActiveRefs++;
    return ActiveRef(s_ActiveSession);
}

// Replaces whatever was active without a check. beginStart calls it only once the session owns the
// slot, which keeps two streams from competing for the pointer.
void Session::makeActive()
{
    std::lock_guard<std::mutex> lock(s_ActiveLock);
    s_ActiveSession = this;
}

// Hides the session from new callbacks, then waits until the last reference is gone. A thread that
// holds an ActiveRef to this session must not call it, as it would wait for itself. The pointer is
// left alone when another session has become active.
void Session::releaseActive()
{
    std::unique_lock<std::mutex> lock(s_ActiveLock);
    if (s_ActiveSession == this) {
        s_ActiveSession = nullptr;
    }
    // The predicate is checked first, so with no references out this returns at once. The wait
    // gives up the lock, which the releasing callbacks need.
    s_ActiveReleased.wait(lock, [this] { return m_ActiveRefs == 0; });
}

Session::ActiveRef::ActiveRef(ActiveRef&& other) noexcept : m_Session(other.m_Session)
{
    // The count moves along with the pointer: nothing is added, and the emptied source takes
    // nothing off when it is destroyed.
    other.m_Session = nullptr;
}

Session::ActiveRef& Session::ActiveRef::operator=(ActiveRef&& other) noexcept
{
    // Without this test a self-assignment would release the reference and then keep using the
    // session uncounted.
    if (this != &other) {
        release();
        m_Session = other.m_Session;
        other.m_Session = nullptr;
    }
    return *this;
}

Session::ActiveRef::~ActiveRef()
{
    release();
}

void Session::ActiveRef::release()
{
    if (m_Session == nullptr) {
        return;
    }
    // The session may be destroyed as soon as the lock is free and the count is 0, so it is not
    // touched after this block. The condition variable is static and outlives it.
    std::lock_guard<std::mutex> lock(s_ActiveLock);
    if (--m_Session->m_ActiveRefs == 0) {
        s_ActiveReleased.notify_all();
    }
    m_Session = nullptr;
}

// ---------------------------------------------------------------------------
// Codec lists

void Session::removeVideoFormatsByMask(QList<int>& list, int mask)
{
    // A complement keeps a family instead of dropping it: ~VIDEO_MASK_H264 removes the formats
    // with a bit outside H.264.
    list.removeIf([mask](int format) { return (format & mask) != 0; });
}

void Session::moveVideoFormatsToBackByMask(QList<int>& list, int mask)
{
    // The order inside both halves is kept, so AV1, HEVC, H.264 with the AV1 mask becomes HEVC,
    // H.264, AV1. When several moves follow one another, the last one therefore weighs most and
    // the earlier ones decide among equals.
    QList<int> front;
    QList<int> back;
    for (int format : list) {
        ((format & mask) != 0 ? back : front).append(format);
    }
    list = front + back;
}

namespace {

// The host's codec modes and the video formats they stand for.
struct HostCodecMode {
    int mode;
    int format;
};
// Host codec modes and video formats number their bits differently, so the two can only be
// compared after going through this table. A mode that is not listed here never counts as
// supported.
constexpr HostCodecMode k_HostCodecModes[] = {
    {CODEC_MODE_H264, VIDEO_H264},
    {CODEC_MODE_HEVC, VIDEO_HEVC},
    {CODEC_MODE_HEVC_MAIN10, VIDEO_HEVC_MAIN10},
    {CODEC_MODE_AV1, VIDEO_AV1},
    {CODEC_MODE_AV1_MAIN10, VIDEO_AV1_MAIN10},
    {CODEC_MODE_H264_444, VIDEO_H264_444},
    {CODEC_MODE_HEVC_444, VIDEO_HEVC_444},
    {CODEC_MODE_HEVC_444_10BIT, VIDEO_HEVC_444_10BIT},
    {CODEC_MODE_AV1_444, VIDEO_AV1_444},
    {CODEC_MODE_AV1_444_10BIT, VIDEO_AV1_444_10BIT},
};

constexpr int kHostAv1Modes = CODEC_MODE_AV1 | CODEC_MODE_AV1_MAIN10 | CODEC_MODE_AV1_444 | CODEC_MODE_AV1_444_10BIT;
constexpr int kHost10BitModes =
    CODEC_MODE_HEVC_MAIN10 | CODEC_MODE_AV1_MAIN10 | CODEC_MODE_HEVC_444_10BIT | CODEC_MODE_AV1_444_10BIT;
constexpr int kHost444Modes = CODEC_MODE_H264_444 | CODEC_MODE_HEVC_444 | CODEC_MODE_HEVC_444_10BIT |
                              CODEC_MODE_AV1_444 | CODEC_MODE_AV1_444_10BIT;
// Pins the masks to the values of the library header, so a change of those constants stops the
// build instead of altering the host checks unnoticed.
static_assert(kHostAv1Modes == 0x630000 && kHost10BitModes == 0x520200 && kHost444Modes == 0x7C0000);

// An empty list contains nothing. With a complement, as in ~VIDEO_MASK_H264, this asks whether
// something other than that family is left.
bool containsFormatIn(const QList<int>& list, int mask)
{
    for (int format : list) {
        if ((format & mask) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Returns the formats that are both in the list and encoded by the host, or 0 for none. With HEVC
// and H.264 in the list and HEVC and AV1 on the host the result is VIDEO_HEVC. Callers narrow the
// question by masking hostCodecModes first, for example to the 10-bit modes.
int Session::hostSupportedFormatMask(const QList<int>& list, int hostCodecModes)
{
    int hostFormats = 0;
    for (const HostCodecMode& entry : k_HostCodecModes) {
        if ((hostCodecModes & entry.mode) != 0) {
            hostFormats |= entry.format;
        }
    }
    int listFormats = 0;
    for (int format : list) {
        listFormats |= format;
    }
    return hostFormats & listFormats;
}

// ---------------------------------------------------------------------------
// Decoders

std::atomic<Session::DecoderFactory> Session::s_DecoderFactory{nullptr};

// Affects decoders chosen from now on, not one that already exists. Null brings back
// FFmpegVideoDecoder.
void Session::setDecoderFactory(DecoderFactory factory)
{
    s_DecoderFactory.store(factory);
}

// On success the caller owns the decoder and must delete it. On failure the reference is set to
// null again, so callers may delete or test it without looking at the result first.
bool Session::chooseDecoder(StreamingPreferences::VideoDecoderSelection decoderSelection,
                            StreamingPreferences::RendererSelection rendererSelection, SDL_Window* window,
                            int videoFormat, int width, int height, int frameRate, bool enableVsync,
                            bool enableFramePacing, bool testOnly, IVideoDecoder*& decoder)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", enableVsync ? "enabled" : "disabled");

    DECODER_PARAMETERS params;
    params.window = window;
    params.decoderSelection = decoderSelection;
    params.rendererSelection = rendererSelection;
    params.videoFormat = videoFormat;
    params.width = width;
    params.height = height;
    params.frameRate = frameRate;
    params.enableVsync = enableVsync;
    params.enableFramePacing = enableFramePacing;
    params.testOnly = testOnly;

    // Handed out before initialisation: the caller's slot holds it while it
    // starts.
    const DecoderFactory factory = s_DecoderFactory.load();
    // The factory was loaded once into a local, so a change from another thread cannot slip in
    // between the null test and the call.
    decoder = factory != nullptr ? factory(testOnly) : new FFmpegVideoDecoder(testOnly);
    if (decoder->initialize(&params)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
        return true;
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
    delete decoder;
    decoder = nullptr;
    return false;
}

// Each call builds, starts and deletes a whole decoder in test mode, so it is not a cheap query.
// None means that not even software decoding works for this format, size and rate under the given
// selection.
Session::DecoderAvailability Session::getDecoderAvailability(
    SDL_Window* window, StreamingPreferences::VideoDecoderSelection decoderSelection, int videoFormat, int width,
    int height, int frameRate)
{
    IVideoDecoder* decoder = nullptr;
    if (!chooseDecoder(decoderSelection, StreamingPreferences::RS_PROBE_ONLY, window, videoFormat, width, height,
                       frameRate, false, false, true, decoder)) {
        return DecoderAvailability::None;
    }
    const bool hardware = decoder->isHardwareAccelerated();
    delete decoder;
    return hardware ? DecoderAvailability::Hardware : DecoderAvailability::Software;
}

// Probes from the most capable choice downwards. A hardware HEVC Main10 decoder answers all four
// questions at once; otherwise HDR support and the general properties come from separate probes.
void Session::getDecoderInfo(SDL_Window* window, bool& isHardwareAccelerated, bool& isFullScreenOnly,
                             bool& isHdrSupported, QSize& maximumResolution)
{
    // A failed probe yields a null pointer, because chooseDecoder clears the slot. The pointer
    // deletes the decoder when each test is over.
    auto probe = [window](StreamingPreferences::VideoDecoderSelection selection, int format) {
        IVideoDecoder* decoder = nullptr;
        chooseDecoder(selection, StreamingPreferences::RS_PROBE_ONLY, window, format, 1920, 1080, 60, false, false,
                      true, decoder);
        return std::unique_ptr<IVideoDecoder>(decoder);
    };

    if (auto decoder = probe(StreamingPreferences::VDS_FORCE_HARDWARE, VIDEO_HEVC_MAIN10)) {
        isHardwareAccelerated = decoder->isHardwareAccelerated();
        isFullScreenOnly = decoder->isAlwaysFullScreen();
        isHdrSupported = decoder->isHdrSupported();
        maximumResolution = decoder->getDecoderMaxResolution();
        return;
    }

    isHdrSupported = false;
    const std::pair<StreamingPreferences::VideoDecoderSelection, int> hdrProbes[] = {
        {StreamingPreferences::VDS_FORCE_HARDWARE, VIDEO_AV1_MAIN10},
        {StreamingPreferences::VDS_FORCE_SOFTWARE, VIDEO_HEVC_MAIN10},
        {StreamingPreferences::VDS_FORCE_SOFTWARE, VIDEO_AV1_MAIN10},
    };
    // The first decoder that starts decides on HDR, even when its answer is no; the later entries
    // are not asked then.
    for (const auto& [selection, format] : hdrProbes) {
        if (auto decoder = probe(selection, format)) {
            isHdrSupported = decoder->isHdrSupported();
            break;
        }
    }

    auto decoder = probe(StreamingPreferences::VDS_FORCE_HARDWARE, VIDEO_HEVC);
    if (!decoder) {
        // With hardware HEVC out of reach, H.264 may also be decoded in software, so that an
        // ordinary computer still gets an answer.
        decoder = probe(StreamingPreferences::VDS_AUTO, VIDEO_H264);
    }
    // Only isHdrSupported has been written by now. The other three outputs keep what the caller
    // put into them, so the caller has to set them beforehand.
    if (!decoder) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to find ANY working H.264 or HEVC decoder!");
        return;
    }
    isHardwareAccelerated = decoder->isHardwareAccelerated();
    isFullScreenOnly = decoder->isAlwaysFullScreen();
    maximumResolution = decoder->getDecoderMaxResolution();
}

// Starts a trial decoder for the first format in the list and copies what it reports into the
// stream configuration. The list must not be empty, which validateLaunch sees to, and the size
// must be the final one.
bool Session::populateDecoderProperties(SDL_Window* testWindow)
{
    IVideoDecoder* decoder = nullptr;
    if (!chooseDecoder(preferences->videoDecoderSelection, preferences->rendererSelection, testWindow,
                       supportedVideoFormats.first(), streamConfig.width, streamConfig.height, streamConfig.fps,
                       false, false, true, decoder)) {
        return false;
    }

    videoCallbacks.capabilities = decoder->getDecoderCapabilities();
    // A pull renderer fetches its frames itself, so the submit callback is left out for it.
    if ((videoCallbacks.capabilities & CAPABILITY_PULL_RENDERER) == 0) {
        videoCallbacks.submitDecodeUnit = drSubmitDecodeUnit;
    }

    bool ok = false;
    const int colorSpace = qEnvironmentVariableIntValue("COLOR_SPACE_OVERRIDE", &ok);
    if (ok) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using colorspace override: %d", colorSpace);
        streamConfig.colorSpace = colorSpace;
    }
    else {
        streamConfig.colorSpace = decoder->getDecoderColorspace();
    }
    // ok is written anew by this call, so the result of the colour space variable does not carry
    // over.
    const int colorRange = qEnvironmentVariableIntValue("COLOR_RANGE_OVERRIDE", &ok);
    if (ok) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using color range override: %d", colorRange);
        streamConfig.colorRange = colorRange;
    }
    else {
        streamConfig.colorRange = decoder->getDecoderColorRange();
    }

    // The decoder can only force full screen on; it never turns the user's full-screen choice off.
    if (decoder->isAlwaysFullScreen()) {
        isFullScreen = true;
    }
    delete decoder;
    return true;
}

// ---------------------------------------------------------------------------
// Set-up

bool Session::initialize(QQuickWindow* qtWindow)
{
    // From here on each way out with false must undo what was set up so far: the test window, then
    // audio, then video. On success video stays held, as m_HoldsVideoUntilStart records.
    this->qtWindow = qtWindow;
    refreshHostRecord();

    // The hint is set before the video subsystem starts, so that its backend comes up with it.
    // Real full screen asks for no separate space, the other window modes do.
    if (!buggyFullscreenWanted()) {
        SDL_SetHint("SDL_VIDEO_MAC_FULLSCREEN_SPACES",
                    preferences->windowMode == StreamingPreferences::WM_FULLSCREEN ? "0" : "1");
    }

    // Every failure below is told on the page: a launch that ends without
    // a word would look like a stream that simply ended (and a command-line
    // start would end with success).
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        const QString error = QString::fromUtf8(SDL_GetError());
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", qPrintable(error));
        emit displayLaunchError(tr("Unable to initialize video: %1").arg(error));
        return false;
    }
    // Held from before the audio test until after the clean-up; without it
    // the stream runs silent.
    initializeAudioSubsystem();

    // SDL can have text input on after video starts, while the stream works with key events.
    SDL_StopTextInput();
    // Back to the library's defaults, so that nothing from an earlier pass remains in the fields
    // not set below.
    CsInitializeStreamConfiguration(&streamConfig);
    streamConfig.width = preferences->width;
    streamConfig.height = preferences->height;

    // The probes below all run against this window. It is destroyed before this method returns, so
    // nothing that outlives the method may keep it.
    SDL_Window* testWindow = StreamUtils::createTestWindow();
    if (testWindow == nullptr) {
        const QString error = QString::fromUtf8(SDL_GetError());
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                     qPrintable(error));
        emit displayLaunchError(tr("Unable to create a window for the video decoder test: %1").arg(error));
        quitAudioSubsystem();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }

    qInfo() << "Server GPU:" << computer->gpuType;
    qInfo() << "Server GFE version:" << computer->gfeVersion;

    CsInitializeVideoCallbacks(&videoCallbacks);
    videoCallbacks.setup = drSetup;
    streamConfig.fps = preferences->fps;
    streamConfig.bitrate = preferences->bitrateKbps;

    // Encrypting video costs processor time, so it takes fast AES and at least three logical
    // processors. A machine with two gets audio encryption only.
    streamConfig.encryptedStreams =
        StreamUtils::hasFastAes() && SDL_GetCPUCount() > 2 ? ENCRYPT_ALL : ENCRYPT_AUDIO;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video bitrate: %d kbps", streamConfig.bitrate);

    RAND_bytes(reinterpret_cast<unsigned char*>(streamConfig.riKey), sizeof(streamConfig.riKey));
    memset(streamConfig.riIv, 0, sizeof(streamConfig.riIv));
    RAND_bytes(reinterpret_cast<unsigned char*>(streamConfig.riIv), 4);

    switch (preferences->audioConfig) {
    case StreamingPreferences::AC_51_SURROUND:
        streamConfig.audioConfiguration = AUDIO_CONFIG_51;
        break;
    case StreamingPreferences::AC_71_SURROUND:
        streamConfig.audioConfiguration = AUDIO_CONFIG_71;
        break;
    // A stored value that matches no known layout is treated as stereo.
    case StreamingPreferences::AC_STEREO:
    default:
        streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;
        break;
    }

    CsInitializeAudioCallbacks(&audioCallbacks);
    audioCallbacks.init = arInit;
    audioCallbacks.cleanup = arCleanup;
    audioCallbacks.decodeAndPlaySample = arDecodeAndPlaySample;
    audioCallbacks.capabilities = getAudioRendererCapabilities(streamConfig.audioConfiguration);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel count: %d",
                CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(streamConfig.audioConfiguration));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio channel mask: %X",
                CHANNEL_MASK_FROM_AUDIO_CONFIGURATION(streamConfig.audioConfiguration));

    // The order is the preference, and only the first entry left at the end is requested. It
    // starts with 10-bit before 8-bit, then AV1, HEVC and H.264, with 4:4:4 ahead of its plain
    // counterpart. The steps below remove entries or move them back without disturbing the rest.
    supportedVideoFormats = {VIDEO_AV1_444_10BIT, VIDEO_AV1_MAIN10, VIDEO_HEVC_444_10BIT, VIDEO_HEVC_MAIN10,
                             VIDEO_AV1_444,       VIDEO_AV1,        VIDEO_HEVC_444,       VIDEO_HEVC,
                             VIDEO_H264_444,      VIDEO_H264};

    const bool hdr = preferences->enableHdr;
    const bool yuv444 = preferences->enableYUV444;
    const auto selection = preferences->videoDecoderSelection;
    switch (preferences->videoCodecConfig) {
    // Automatic choice: what this computer can decode in hardware settles the order. The HEVC
    // variant that matches the HDR and 4:4:4 settings is tried first, since another variant might
    // be decoded differently.
    case StreamingPreferences::VCC_AUTO: {
        const int hevcFormat = yuv444 && hdr ? VIDEO_HEVC_444_10BIT
                               : yuv444      ? VIDEO_HEVC_444
                               : hdr         ? VIDEO_HEVC_MAIN10
                                             : VIDEO_HEVC;
        IVideoDecoder* decoder = nullptr;
        const bool probed =
            chooseDecoder(selection, StreamingPreferences::RS_PROBE_ONLY, testWindow, hevcFormat,
                          streamConfig.width, streamConfig.height, streamConfig.fps, false, false, true, decoder);
        const bool hardware = probed && decoder->isHardwareAccelerated();
        // After a failed probe the pointer is null, and deleting it does nothing.
        delete decoder;

        if (hardware) {
            // With HEVC in hardware, AV1 goes behind everything else, H.264 included.
            moveVideoFormatsToBackByMask(supportedVideoFormats, VIDEO_MASK_AV1);
        }
        else {
            if (!probed && hdr) {
                // No HEVC decoder took the HDR variant, so 10-bit HEVC goes. The 8-bit entries
                // stay, as they have not been tried.
                removeVideoFormatsByMask(supportedVideoFormats, VIDEO_HEVC_MAIN10 | VIDEO_HEVC_444_10BIT);
            }
            bool av1Preferred = false;
            // AV1 is probed in its 10-bit form even without HDR. If that fails, its 10-bit entries
            // go, and hardware support for 8-bit HEVC then decides whether AV1 also moves to the
            // back.
            if (getDecoderAvailability(testWindow, selection, yuv444 ? VIDEO_AV1_444_10BIT : VIDEO_AV1_MAIN10,
                                       streamConfig.width, streamConfig.height,
                                       streamConfig.fps) == DecoderAvailability::None) {
                removeVideoFormatsByMask(supportedVideoFormats, VIDEO_AV1_MAIN10 | VIDEO_AV1_444_10BIT);
                if (getDecoderAvailability(testWindow, selection, yuv444 ? VIDEO_HEVC_444 : VIDEO_HEVC,
                                           streamConfig.width, streamConfig.height,
                                           streamConfig.fps) == DecoderAvailability::Hardware) {
                    moveVideoFormatsToBackByMask(supportedVideoFormats, VIDEO_MASK_AV1);
                    // Set, this keeps the next block from moving HEVC behind the other codecs.
                    av1Preferred = true;
                }
            }
            if (!av1Preferred && !(selection == StreamingPreferences::VDS_FORCE_SOFTWARE && hdr)) {
                // Without HDR, the order AV1, HEVC, H.264 becomes AV1, H.264, HEVC here and H.264,
                // HEVC, AV1 after the second move, so H.264 leads. With HDR AV1 stays in front,
                // since H.264 has no 10-bit entry in the list.
                moveVideoFormatsToBackByMask(supportedVideoFormats, VIDEO_MASK_HEVC);
                if (!hdr) {
                    moveVideoFormatsToBackByMask(supportedVideoFormats, VIDEO_MASK_AV1);
                }
            }
        }

        if (runningOnMacOS()) {
            const QList<int> version = NvHTTP::parseQuad(computer->gfeVersion);
            // A version part that is absent reads as 0 and thus counts as old. 3.10 loses HEVC,
            // 3.11 keeps it.
            const int major = version.value(0);
            const int minor = version.value(1);
            if (major < 3 || (major == 3 && minor < 11)) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Disabling HEVC on macOS due to old GFE version");
                removeVideoFormatsByMask(supportedVideoFormats, VIDEO_MASK_HEVC);
            }
        }
        break;
    }
    // A forced codec leaves only its own family. The HDR and 4:4:4 steps below still apply to what
    // remains.
    case StreamingPreferences::VCC_FORCE_H264:
        removeVideoFormatsByMask(supportedVideoFormats, ~VIDEO_MASK_H264);
        break;
    case StreamingPreferences::VCC_FORCE_HEVC:
    case StreamingPreferences::VCC_FORCE_HEVC_HDR_DEPRECATED:
        removeVideoFormatsByMask(supportedVideoFormats, ~VIDEO_MASK_HEVC);
        break;
    case StreamingPreferences::VCC_FORCE_AV1:
        // HEVC stays behind AV1 for a host that cannot encode AV1.
        removeVideoFormatsByMask(supportedVideoFormats, ~(VIDEO_MASK_AV1 | VIDEO_MASK_HEVC));
        break;
    }

    // Passing the complement moves everything that is not 4:4:4 to the back, so plain formats
    // remain as a fallback. With the setting off, the 4:4:4 entries go altogether.
    if (yuv444) {
        moveVideoFormatsToBackByMask(supportedVideoFormats, ~VIDEO_MASK_444);
    }
    else {
        removeVideoFormatsByMask(supportedVideoFormats, VIDEO_MASK_444);
    }
    // This comes after the 4:4:4 step and therefore weighs more. With both settings on the order
    // is 10-bit 4:4:4, plain 10-bit, 8-bit 4:4:4, plain 8-bit.
    if (hdr) {
        moveVideoFormatsToBackByMask(supportedVideoFormats, ~VIDEO_MASK_10BIT);
    }
    else {
        removeVideoFormatsByMask(supportedVideoFormats, VIDEO_MASK_10BIT);
    }

    // fullScreenFlag is settled even for a windowed stream, because toggleFullscreen uses it
    // later. SDL_WINDOW_FULLSCREEN changes the display mode, while the desktop variant covers the
    // screen in the mode it already has.
    switch (preferences->windowMode) {
    case StreamingPreferences::WM_FULLSCREEN:
        fullScreenFlag = buggyFullscreenWanted() ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
        break;
    case StreamingPreferences::WM_WINDOWED:
        // A slow GPU gets a real mode change even in windowed mode, so the display can run at a
        // size nearer to the video.
        if (WMUtils::isGpuSlow()) {
            fullScreenFlag = SDL_WINDOW_FULLSCREEN;
            break;
        }
        [[fallthrough]];
    default:
        fullScreenFlag = !WMUtils::isRunningDesktopEnvironment() && buggyFullscreenWanted()
                             ? SDL_WINDOW_FULLSCREEN
                             : SDL_WINDOW_FULLSCREEN_DESKTOP;
        break;
    }

    // May shorten the list and lower the size or the audio layout, so the format is picked and the
    // trial decoder started only afterwards.
    if (!validateLaunch(testWindow)) {
        SDL_DestroyWindow(testWindow);
        quitAudioSubsystem();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }

    // Only the preferred format is offered to the host. It has to be the one that
    // populateDecoderProperties tries out next.
    streamConfig.videoFormats = supportedVideoFormats.first();

    const bool populated = populateDecoderProperties(testWindow);
    SDL_DestroyWindow(testWindow);
    if (!populated) {
        // No decoder takes the chosen codec at this size and frame rate.
        emit displayLaunchError(
            tr("Unable to initialize video decoder. Please check your streaming settings and try again."));
        quitAudioSubsystem();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    // The stream window needs the video subsystem; exec quits it (or the
    // destructor, when the session is never started).
    m_HoldsVideoUntilStart = true;
    return true;
}

// Assigns into the existing copy instead of replacing it, so the computer pointer stays valid.
// initialize and beginStart call it, the latter before the worker thread that reads the record
// exists.
void Session::refreshHostRecord()
{
    if (liveRecord != nullptr) {
        *hostRecord = liveRecord->snapshot();
    }
}

void Session::emitLaunchErrorUnlessInterrupted(const QString& text)
{
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        if (m_InterruptRequested) {
            // Cut short by the user or a signal: not an error to show.
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Launch request interrupted");
            return;
        }
    }
    // Emitted outside the lock: a slot connected directly might call interrupt, which takes the
    // same mutex.
    emit displayLaunchError(text);
}

void Session::emitLaunchWarning(QString text)
{
    // With the warnings turned off nothing is even stored, so launchWarnings holds only what may
    // be shown.
    if (preferences->configurationWarnings) {
        launchWarnings.append(text);
        emit launchWarningsChanged();
    }
}

// Checks the user's choices against what the host encodes and this computer
// decodes. The codec list, the stream size and the audio layout are reduced
// here whether or not the warnings are shown; only an error stops the launch.
bool Session::validateLaunch(SDL_Window* testWindow)
{
    const StreamingPreferences::VideoDecoderSelection selection = preferences->videoDecoderSelection;
    const StreamingPreferences::VideoCodecConfig codec = preferences->videoCodecConfig;
    const bool hdr = preferences->enableHdr;
    const int hostModes = computer->serverCodecModeSupport;
    // An alias, not a copy: the removals below change the session's own list.
    QList<int>& formats = supportedVideoFormats;

    auto availability = [&](StreamingPreferences::VideoDecoderSelection probeSelection, int format) {
        // The size is read at each call, so after the 4K rule further down has lowered it, later
        // probes test the lowered size.
        return getDecoderAvailability(testWindow, probeSelection, format, streamConfig.width, streamConfig.height,
                                      streamConfig.fps);
    };
    auto decodesInHardware = [&](StreamingPreferences::VideoDecoderSelection probeSelection, int format) {
        return availability(probeSelection, format) == DecoderAvailability::Hardware;
    };

    // Comes before the probes, as an unsupported host makes the rest pointless.
    if (!computer->gfeVersionSupported) {
        emit displayLaunchError(tr("The version of GeForce Experience on %1 is not supported by this build of "
                                   "Quorvalen. You must update Quorvalen to stream from %1.")
                                    .arg(computer->hostName));
        return false;
    }

    if (preferences->absoluteMouseMode && !app.appCollectorGame) {
        emitLaunchWarning(tr("Your selection to enable remote desktop mouse mode may cause problems in games."));
    }

    if (selection == StreamingPreferences::VDS_FORCE_SOFTWARE) {
        emitLaunchWarning(
            tr("Your settings selection to force software decoding may cause poor streaming performance."));
    }

    // Whether to check H.264 decoding: nothing else is left to stream with.
    bool h264Only = formats.isEmpty();

    // The codecs are checked from AV1 to HEVC to H.264. Each step drops a codec the host cannot
    // encode and notes whether anything is left for the next one.
    if (!h264Only && containsFormatIn(formats, VIDEO_MASK_AV1)) {
        if (hostSupportedFormatMask(formats, hostModes & kHostAv1Modes) == 0) {
            if (codec == StreamingPreferences::VCC_FORCE_AV1) {
                emitLaunchWarning(tr("Your host software or GPU doesn't support encoding AV1."));
            }
            // Dropped without a word unless the user asked for AV1. With AV1 forced, the HEVC
            // entries kept by initialize now take over.
            removeVideoFormatsByMask(formats, VIDEO_MASK_AV1);
        }
        else {
            // An HDR stream is left out because the HDR part below probes the 10-bit formats and
            // has its own warning. In automatic mode the order already follows the hardware.
            if (!hdr && selection == StreamingPreferences::VDS_AUTO && codec != StreamingPreferences::VCC_AUTO &&
                !decodesInHardware(StreamingPreferences::VDS_AUTO, VIDEO_AV1)) {
                emitLaunchWarning(tr("Using software decoding due to your selection to force AV1 without GPU "
                                     "support. This may cause poor streaming performance."));
            }
            if (codec == StreamingPreferences::VCC_FORCE_AV1) {
                // The host can encode AV1, so the HEVC fallback is no longer wanted.
                removeVideoFormatsByMask(formats, ~VIDEO_MASK_AV1);
            }
        }
        h264Only = formats.isEmpty();
    }

    if (!h264Only && containsFormatIn(formats, VIDEO_MASK_HEVC)) {
        // A limit of 0 luma pixels means that the host has no HEVC encoder at all.
        if (computer->maxLumaPixelsHEVC == 0) {
            if (codec == StreamingPreferences::VCC_FORCE_HEVC) {
                emitLaunchWarning(tr("Your host PC doesn't support encoding HEVC."));
            }
            removeVideoFormatsByMask(formats, VIDEO_MASK_HEVC);
        }
        else {
            if (!hdr && selection == StreamingPreferences::VDS_AUTO && codec != StreamingPreferences::VCC_AUTO &&
                !decodesInHardware(StreamingPreferences::VDS_AUTO, VIDEO_HEVC)) {
                emitLaunchWarning(tr("Using software decoding due to your selection to force HEVC without GPU "
                                     "support. This may cause poor streaming performance."));
            }
            if (codec == StreamingPreferences::VCC_FORCE_HEVC) {
                // Forced HEVC keeps nothing but HEVC. An AV1 stream that fell back to HEVC holds
                // only such entries already.
                removeVideoFormatsByMask(formats, ~VIDEO_MASK_HEVC);
            }
        }
        h264Only = formats.isEmpty();
    }

    if (!h264Only) {
        // The list may have been non-empty all along yet hold only H.264 formats, which calls for
        // the same check.
        h264Only = !containsFormatIn(formats, ~VIDEO_MASK_H264);
    }

    // Three texts for one finding, software H.264 decoding: the user forced it, or the host lacks
    // the HEVC this computer could decode in hardware, or this computer has no hardware support.
    // Only an automatic decoder selection gets here, as forced software has been warned about
    // above.
    if (h264Only && selection == StreamingPreferences::VDS_AUTO &&
        !decodesInHardware(StreamingPreferences::VDS_AUTO, VIDEO_H264)) {
        if (codec == StreamingPreferences::VCC_FORCE_H264) {
            emitLaunchWarning(tr("Using software decoding due to your selection to force H.264 without GPU "
                                 "support. This may cause poor streaming performance."));
        }
        else if (computer->maxLumaPixelsHEVC == 0 &&
                 availability(selection, VIDEO_HEVC) == DecoderAvailability::Hardware) {
            emitLaunchWarning(tr("Your host PC and client PC don't support the same video codecs. This may cause "
                                 "poor streaming performance."));
        }
        else {
            emitLaunchWarning(tr("Your client GPU doesn't support H.264 decoding. This may cause poor streaming "
                                 "performance."));
        }
    }

    // From here on the 10-bit formats are kept only if the forced codec, this computer and the
    // host all allow them. When they go, the stream continues in 8-bit; HDR alone never stops the
    // launch.
    if (hdr) {
        if (codec == StreamingPreferences::VCC_FORCE_H264) {
            emitLaunchWarning(tr("HDR is not supported using the H.264 codec."));
            removeVideoFormatsByMask(formats, VIDEO_MASK_10BIT);
        }
        else if (!containsFormatIn(formats, VIDEO_MASK_10BIT)) {
            emitLaunchWarning(tr("This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming."));
        }
        else if (hostSupportedFormatMask(formats, hostModes & kHost10BitModes) == 0) {
            emitLaunchWarning(tr("Your host PC doesn't support HDR streaming."));
            removeVideoFormatsByMask(formats, VIDEO_MASK_10BIT);
        }
        else {
            // A forced codec skipped the hardware ordering in initialize, so each 10-bit format
            // the host offers is probed here.
            if (codec != StreamingPreferences::VCC_AUTO) {
                const QString softwareHdr = tr("Using software decoding due to your selection to force HDR "
                                               "without GPU support. This may cause poor streaming performance.");
                // Keeps the same text from appearing twice when both AV1 and HEVC would be decoded
                // in software.
                bool softwareHdrWarned = false;
                if (hostSupportedFormatMask(formats, hostModes & CODEC_MODE_AV1_MAIN10) != 0) {
                    switch (availability(selection, VIDEO_AV1_MAIN10)) {
                    case DecoderAvailability::Software:
                        if (selection != StreamingPreferences::VDS_FORCE_SOFTWARE) {
                            emitLaunchWarning(softwareHdr);
                            softwareHdrWarned = true;
                        }
                        break;
                    case DecoderAvailability::None:
                        emitLaunchWarning(tr("This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming."));
                        // Removes just this format. Its 8-bit and 4:4:4 relatives stay in the
                        // list.
                        formats.removeAll(VIDEO_AV1_MAIN10);
                        break;
                    case DecoderAvailability::Hardware:
                        break;
                    }
                }
                if (hostSupportedFormatMask(formats, hostModes & CODEC_MODE_HEVC_MAIN10) != 0) {
                    switch (availability(selection, VIDEO_HEVC_MAIN10)) {
                    case DecoderAvailability::Software:
                        if (!softwareHdrWarned && selection != StreamingPreferences::VDS_FORCE_SOFTWARE) {
                            emitLaunchWarning(softwareHdr);
                        }
                        break;
                    case DecoderAvailability::None:
                        emitLaunchWarning(
                            tr("This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming."));
                        formats.removeAll(VIDEO_HEVC_MAIN10);
                        break;
                    case DecoderAvailability::Hardware:
                        break;
                    }
                }
            }

            // The removals just above may have taken out the one 10-bit format that both sides had
            // in common, so the overlap is checked again.
            if (containsFormatIn(formats, VIDEO_MASK_10BIT) &&
                (hostSupportedFormatMask(formats, hostModes) & VIDEO_MASK_10BIT) == 0) {
                emitLaunchWarning(tr("Your host PC and client PC don't support the same HDR video codecs."));
                removeVideoFormatsByMask(formats, VIDEO_MASK_10BIT);
            }
        }
    }

    // Handled after HDR, because 10-bit outranks 4:4:4 in the list and the 10-bit entries may have
    // just been removed.
    if (preferences->enableYUV444) {
        if ((hostModes & kHost444Modes) == 0) {
            emitLaunchWarning(tr("Your host PC doesn't support YUV 4:4:4 streaming."));
            removeVideoFormatsByMask(formats, VIDEO_MASK_444);
        }
        else {
            const int hostFormats = hostSupportedFormatMask(formats, hostModes);
            // Keeps only formats the host encodes, in every codec family, so the first entry is
            // now what the stream would really use.
            formats.removeIf([hostFormats](int format) { return (format & hostFormats) != format; });
            // Possible although the host has some 4:4:4 mode. With HDR on and a host offering HEVC
            // Main10 and H.264 4:4:4, the 10-bit entry comes first and is not 4:4:4.
            if (!formats.isEmpty() && (formats.first() & VIDEO_MASK_444) == 0) {
                emitLaunchWarning(tr("Your host PC doesn't support YUV 4:4:4 streaming for selected video codec."));
            }
            else if (selection != StreamingPreferences::VDS_FORCE_SOFTWARE) {
                // Each pass either leaves the loop or removes the first entry, so it ends. Only
                // forced hardware decoding goes on past an entry the GPU cannot decode; other
                // selections keep it and warn about software decoding. The list may come out
                // empty.
                while (!formats.isEmpty()) {
                    if ((formats.first() & VIDEO_MASK_444) == 0) {
                        emitLaunchWarning(
                            tr("This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec."));
                        break;
                    }
                    if (decodesInHardware(selection, formats.first())) {
                        break;
                    }
                    if (selection != StreamingPreferences::VDS_FORCE_HARDWARE) {
                        emitLaunchWarning(tr("Using software decoding due to your selection to force YUV 4:4:4 "
                                             "without GPU support. This may cause poor streaming performance."));
                        break;
                    }
                    formats.removeFirst();
                }
            }
        }
    }

    // An empty version is treated like 2.x. A 3840 by 2160 request then turns into 1920 by 1080,
    // and the probes that follow use that size.
    if (streamConfig.width >= 3840 && (computer->gfeVersion.isEmpty() || computer->gfeVersion.startsWith("2."))) {
        emitLaunchWarning(tr("GeForce Experience 3.0 or higher is required for 4K streaming."));
        streamConfig.width = 1920;
        streamConfig.height = 1080;
    }

    // The chosen layout is tried first, then stereo if it had more than two channels. A failure of
    // both costs only the sound, not the launch.
    if (!testAudio(streamConfig.audioConfiguration)) {
        if (CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(streamConfig.audioConfiguration) > 2 &&
            testAudio(AUDIO_CONFIG_STEREO)) {
            streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;
            emitLaunchWarning(tr("Your selected surround sound setting is not supported by the current audio device."));
        }
        else {
            // The stream still goes on, without sound.
            emitLaunchWarning(tr("Failed to open audio device. Audio will be unavailable during this session."));
        }
    }

    if (!SdlInputHandler::getUnmappedGamepads().isEmpty()) {
        emitLaunchWarning(tr("An attached gamepad has no mapping and won't be usable. Visit the Quorvalen help to "
                             "resolve this."));
    }

    // Restores the rule the callers depend on: the list has a first entry. H.264 is the last
    // resort even if an earlier step removed it.
    if (formats.isEmpty()) {
        formats.append(VIDEO_H264);
    }

    // Applies only above 4096 in either direction and only to hosts running the NVIDIA software;
    // 4096 itself still passes. H.264 cannot carry such sizes, so another codec must have survived
    // the steps above.
    if ((streamConfig.width > 4096 || streamConfig.height > 4096) && computer->nvidiaHostSoftware) {
        if (computer->maxLumaPixelsHEVC == 0 || (hostModes & CODEC_MODE_HEVC_MAIN10) == 0) {
            emit displayLaunchError(tr("Your host PC's GPU doesn't support streaming video resolutions over 4K."));
            return false;
        }
        if (!containsFormatIn(formats, ~VIDEO_MASK_H264)) {
            emit displayLaunchError(tr("Video resolutions over 4K are not supported by the H.264 codec."));
            return false;
        }
    }

    // Comes last, when the list and the size are final, and probes exactly the format about to be
    // requested. A list that still has a 10-bit entry is not probed here.
    if (selection == StreamingPreferences::VDS_FORCE_HARDWARE && !containsFormatIn(formats, VIDEO_MASK_10BIT) &&
        !decodesInHardware(StreamingPreferences::VDS_FORCE_HARDWARE, formats.first())) {
        if (codec != StreamingPreferences::VCC_AUTO) {
            emit displayLaunchError(tr("Your codec selection and force hardware decoding setting are not "
                                       "compatible. This PC's GPU lacks support for decoding your chosen codec."));
        }
        else {
            emit displayLaunchError(tr("Your selection to force hardware decoding cannot be satisfied due to "
                                       "missing hardware decoding support on this PC's GPU."));
        }
        return false;
    }

    return true;
}

// ---------------------------------------------------------------------------
// Start and connection start

void Session::start()
{
    // Both locks are held while the next state is chosen, so an interrupt or a second session sees
    // either the state before or the one after. Only an idle session starts; a repeated call has
    // no effect.
    std::unique_lock<std::mutex> state(m_StateLock);
    if (m_State != StreamState::Idle) {
        return;
    }
    if (m_InterruptRequested) {
        // Left before it began.
        m_State = StreamState::Ended;
        state.unlock();
        // Queued, so that the caller of start is not handed the end signals while it is still
        // inside the call.
        QMetaObject::invokeMethod(this, &Session::finishUnstarted, Qt::QueuedConnection);
        return;
    }
    std::unique_lock<std::mutex> slot(s_SlotLock);
    if (s_SlotOwner == nullptr) {
        s_SlotOwner = this;
        m_State = StreamState::Starting;
        // Both locks are dropped before beginStart, since the worker thread it creates takes
        // m_StateLock itself.
        slot.unlock();
        state.unlock();
        beginStart();
        return;
    }
    // The previous stream's clean-up still runs; it hands the slot on.
    s_SlotWaiters.push_back(this);
    m_State = StreamState::Waiting;
    slot.unlock();
    state.unlock();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Waiting for the previous stream to end");
    // Nothing cancels this timer. If the session has left the waiting state by then,
    // slotWaitExpired simply returns.
    QTimer::singleShot(kSlotWaitMs, this, &Session::slotWaitExpired);
}

void Session::beginStart()
{
    // From now on exec or abandonStart gives the video subsystem back, not the destructor.
    m_HoldsVideoUntilStart = false;
    refreshHostRecord();
    // Done before the connection starts, as the library's callbacks find the session only through
    // the active pointer.
    makeActive();

    // Made before the worker thread starts, because startConnectionAsync asks it for the attached
    // gamepads.
    inputHandler = new SdlInputHandler(*preferences, streamConfig.width, streamConfig.height);

    auto* thread = new AsyncConnectionStartThread(this);
    m_StartThread = thread;
    // The session lives on another thread than the one that ends, so Qt queues exec onto the
    // session's thread. The connections are made before start, or a very quick failure could
    // finish unheard.
    connect(thread, &QThread::finished, this, &Session::exec);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Arrives as a posted call from releaseSlot, so everything may have changed in between. The
// session may have been interrupted or timed out, in which case its state is no longer Waiting.
void Session::takeSlot()
{
    std::unique_lock<std::mutex> state(m_StateLock);
    if (m_State != StreamState::Waiting) {
        return;
    }
    std::unique_lock<std::mutex> slot(s_SlotLock);
    // A new session can have taken the free slot before this call ran. The waiter then stays in
    // the queue, and the next releaseSlot calls it again.
    if (s_SlotOwner != nullptr || s_SlotWaiters.empty() || s_SlotWaiters.front() != this) {
        return;
    }
    s_SlotWaiters.pop_front();
    s_SlotOwner = this;
    m_State = StreamState::Starting;
    slot.unlock();
    state.unlock();
    beginStart();
}

void Session::releaseSlot()
{
    std::lock_guard<std::mutex> slot(s_SlotLock);
    // The slot is left free, not assigned. Only the first waiter is told, and it takes the slot
    // itself in takeSlot if it still wants it.
    s_SlotOwner = nullptr;
    if (!s_SlotWaiters.empty()) {
        // Posted under the lock: a waiter leaves the queue in its destructor
        // under this lock, so it is alive while the call is posted (and a
        // call posted to a deleted object is dropped).
        QMetaObject::invokeMethod(s_SlotWaiters.front(), "takeSlot", Qt::QueuedConnection);
    }
}

void Session::slotWaitExpired()
{
    {
        std::lock_guard<std::mutex> state(m_StateLock);
        // The normal case when the wait was short: the session took the slot or was ended before
        // the timer fired.
        if (m_State != StreamState::Waiting) {
            return;
        }
        m_State = StreamState::Ended;
        std::lock_guard<std::mutex> slot(s_SlotLock);
        // Leaves the queue in the same step as the state change, so that releaseSlot does not call
        // a session that has given up.
        std::erase(s_SlotWaiters, this);
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "The previous stream did not end within %d ms", kSlotWaitMs);
    emit displayLaunchError(tr("The previous stream is still ending. Try again in a moment."));
    finishUnstarted();
}

void Session::finishUnstarted()
{
    // For sessions that never reached beginStart. There is no window, connection or slot to give
    // back, so the end is reported straight away, with the deletion signal last. The destructor
    // returns the subsystems.
    emit sessionFinished(0);
    emit readyForDeletion();
}

void Session::interruptWaitingStarts()
{
    // interrupt is posted and not called here because it takes this same lock and erases the
    // session from the queue being walked.
    std::lock_guard<std::mutex> slot(s_SlotLock);
    for (Session* session : s_SlotWaiters) {
        // Interrupted on the main thread, where the waiter lives (and where
        // it would be destroyed): posted under the lock, like releaseSlot.
        QMetaObject::invokeMethod(session, &Session::interrupt, Qt::QueuedConnection);
    }
}

// Ends a connection start at shut-down without relying on the event loop. It returns false only
// when the worker does not stop in time; the session is then left as it is, since the worker still
// uses it.
bool Session::endStartForShutdown(int timeoutMs)
{
    Session* owner;
    {
        std::lock_guard<std::mutex> slot(s_SlotLock);
        owner = s_SlotOwner;
    }
    if (owner == nullptr || owner->m_ExecRan) {
        // Nothing started, or its clean-up is on the pool, which the caller
        // waits for.
        return true;
    }
    // Aborts the launch request and flags the library, so the worker thread has a reason to end
    // before the wait below runs out.
    owner->interrupt();
    if (QThread* thread = owner->m_StartThread) {
        if (!thread->wait(QDeadlineTimer(timeoutMs))) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "The connection start did not end within %d ms", timeoutMs);
            return false;
        }
        // The worker has finished, so it can be deleted here instead of waiting for an event loop
        // to run its deleteLater.
        delete thread;
    }
    owner->abandonStart();
    return true;
}

void Session::abandonStart()
{
    // Marks the start as dealt with. An exec call already queued by the worker's end finds the
    // flag and returns.
    m_ExecRan = true;
    // Nothing of the pages hears of it any more: they are going too.
    blockSignals(true);
    delete inputHandler;
    inputHandler = nullptr;
    // Before the video subsystem goes, as it still reads SDL's event queue.
    endEventPosting();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // The pool is not used any more: the clean-up runs here. It stops the
    // connection (telling the host where the library can) and frees the slot.
    DeferredSessionCleanupTask cleanup(this);
    cleanup.run();
}

// Runs on the worker thread: it sends the launch request, describes the host to the library and
// starts the connection. False means the start failed or was interrupted, and what the user should
// be told has been reported by then.
bool Session::startConnectionAsync()
{
    bool sops = preferences->gameOptimizations;
    if (computer->nvidiaHostSoftware) {
        bool found = false;
        for (const NvDisplayMode& mode : computer->displayModes) {
            if (mode.width == streamConfig.width && mode.height == streamConfig.height) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found host supported resolution: %dx%d", mode.width,
                            mode.height);
                found = true;
                break;
            }
        }
        if (!found) {
            // On hosts with the NVIDIA software, game optimisation stays on only if the host lists
            // the exact stream size. Other hosts get the user's setting unchanged.
            sops = false;
        }
    }

    QString rtspSessionUrl;
    {
        NvHTTP http(computer);
        {
            std::lock_guard<std::mutex> lock(m_StateLock);
            if (m_InterruptRequested) {
                return false;
            }
            // Published under the lock so that interrupt can abort a request in progress. An
            // interrupt that came earlier is caught just above, so none falls in between.
            m_LaunchRequest = &http;
        }
        bool launched = false;
        try {
            // A game already running on the host is resumed; launch is only asked for when
            // currentGame is 0.
            http.startApp(computer->currentGame != 0 ? "resume" : "launch", computer->nvidiaHostSoftware, app.id,
                          &streamConfig, sops, preferences->playAudioOnHost, inputHandler->getAttachedGamepadMask(),
                          !preferences->multiController, rtspSessionUrl);
            launched = true;
        }
        catch (const GfeHttpResponseException& e) {
            emitLaunchErrorUnlessInterrupted(tr("Host returned error: %1").arg(e.formatErrorText()));
        }
        catch (const QtNetworkReplyException& e) {
            emitLaunchErrorUnlessInterrupted(e.formatErrorText());
        }
        std::lock_guard<std::mutex> lock(m_StateLock);
        // Withdrawn under the lock before http is destroyed at the end of this block, so interrupt
        // cannot abort a request that is gone. The interrupt flag is read in the same step, as a
        // request may succeed just before it is set.
        m_LaunchRequest = nullptr;
        if (!launched || m_InterruptRequested) {
            return false;
        }
    }

    // SERVER_INFORMATION takes plain pointers, so these byte arrays have to live until
    // CsStartConnection has returned.
    const QByteArray address = computer->activeAddress.address().toUtf8();
    const QByteArray appVersion = computer->appVersion.toUtf8();
    const QByteArray gfeVersion = computer->gfeVersion.toUtf8();
    const QByteArray sessionUrl = rtspSessionUrl.toUtf8();
    SERVER_INFORMATION hostInfo;
    CsInitializeServerInformation(&hostInfo);
    hostInfo.address = address.constData();
    hostInfo.appVersion = appVersion.constData();
    // An empty text is passed as null, which marks the value as absent.
    hostInfo.gfeVersion = gfeVersion.isEmpty() ? nullptr : gfeVersion.constData();
    hostInfo.rtspSessionUrl = sessionUrl.isEmpty() ? nullptr : sessionUrl.constData();
    hostInfo.serverCodecModeSupport = computer->serverCodecModeSupport;

    if (preferences->packetSize != 0) {
        // A packet size set by the user also settles the streaming mode as local; the address is
        // not examined then.
        streamConfig.packetSize = preferences->packetSize;
        streamConfig.remoteStreaming = STREAMING_LOCAL;
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Using custom packet size: %d bytes", streamConfig.packetSize);
    }
    else {
        // The usual size, kept for LAN and automatic mode. A VPN adds headers of its own to each
        // packet, so it gets the smaller 1024 and counts as remote.
        streamConfig.packetSize = 1392;
        switch (computer->getActiveAddressReachability()) {
        case NvComputer::Reachability::Vpn:
            streamConfig.packetSize = 1024;
            streamConfig.remoteStreaming = STREAMING_REMOTE;
            break;
        case NvComputer::Reachability::Lan:
            streamConfig.remoteStreaming = STREAMING_LOCAL;
            break;
        default:
            streamConfig.remoteStreaming = STREAMING_AUTO;
            break;
        }
    }

    // 4:4:4 was asked for, but the chosen format is not 4:4:4. If the bitrate is exactly the 4:4:4
    // default it is lowered to the plain default for the same size and rate; any other value is
    // taken as the user's own and kept.
    if (preferences->enableYUV444 && (streamConfig.videoFormats & VIDEO_MASK_444) == 0 &&
        streamConfig.bitrate ==
            StreamingPreferences::getDefaultBitrate(streamConfig.width, streamConfig.height, streamConfig.fps, true)) {
        streamConfig.bitrate =
            StreamingPreferences::getDefaultBitrate(streamConfig.width, streamConfig.height, streamConfig.fps, false);
    }

    // The table is const and shared, so the library gets a local copy it may write to.
    CONNECTION_CALLBACKS connCallbacks = k_ConnCallbacks;
    const int err = CsStartConnection(&hostInfo, &streamConfig, &connCallbacks, &videoCallbacks, &audioCallbacks,
                                      nullptr, 0, nullptr, 0);
    if (err != 0) {
        // The stage-failed callback has reported it.
        return false;
    }
    emit connectionStarted();
    return true;
}

// Moves the state on when the worker is done and settles what arrived in the meantime: a
// termination stored by reportTermination, or an interrupt that came too late.
void Session::finishConnectionStart(bool success)
{
    bool reportEarly = false;
    int code = 0;
    uint32_t ports = 0;
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        if (!success) {
            // The failed start is this stream's one report; a termination
            // the library still delivers for it is not a second one.
            m_State = StreamState::Ended;
            m_EndReported = true;
            return;
        }
        m_State = StreamState::Running;
        // The stored termination goes first. It posts a quit event of its own, so the interrupt
        // needs none in that case.
        if (m_EarlyTerminationSeen && !m_EndReported) {
            reportEarly = true;
            code = m_EarlyTerminationCode;
            ports = m_EarlyTerminationPorts;
        }
        else if (m_InterruptRequested) {
            // The interrupt came too late to stop the start: end the loop.
            SDL_Event event = {};
            event.type = SDL_QUIT;
            event.quit.timestamp = SDL_GetTicks();
            SDL_PushEvent(&event);
        }
    }
    // Called after the lock is released because reportTermination takes it too. The state is
    // Running by now, so the report is delivered and not stored again.
    if (reportEarly) {
        reportTermination(code, ports);
    }
}

// What an interrupt does depends on how far the stream has come. The state lock is held
// throughout, so the stream cannot move to another stage halfway.
void Session::interrupt()
{
    std::unique_lock<std::mutex> lock(m_StateLock);
    switch (m_State) {
    case StreamState::Idle:
        // A later start ends at once.
        m_InterruptRequested = true;
        break;
    case StreamState::Waiting: {
        m_InterruptRequested = true;
        m_State = StreamState::Ended;
        {
            std::lock_guard<std::mutex> slot(s_SlotLock);
            std::erase(s_SlotWaiters, this);
        }
        lock.unlock();
        // Queued, so the end signals are not sent from inside the caller's interrupt call.
        QMetaObject::invokeMethod(this, &Session::finishUnstarted, Qt::QueuedConnection);
        break;
    }
    case StreamState::Starting:
        // The launch request is cut short, and the library's flag stops the
        // connection start before or in any stage. A start that gives up
        // never reads a quit event; one that finishes anyway gets it then.
        m_InterruptRequested = true;
        if (m_LaunchRequest != nullptr) {
            // The request object cannot go away here: the worker clears this pointer under the
            // lock before destroying it.
            m_LaunchRequest->abort();
        }
        CsInterruptConnection();
        break;
    case StreamState::Running: {
        CsInterruptConnection();
        SDL_Event event = {};
        event.type = SDL_QUIT;
        event.quit.timestamp = SDL_GetTicks();
        // The loop in exec ends on this event. The library is interrupted as well, so that it does
        // not hold up the end.
        SDL_PushEvent(&event);
        break;
    }
    case StreamState::Ended:
        break;
    }
}

void Session::setShouldExit(bool quitHostApp)
{
    std::lock_guard<std::mutex> lock(m_ExitLock);
    // The request only ever turns quitting the host application on. A later call with false does
    // not take it back.
    if (quitHostApp) {
        preferences->quitAppAfter = true;
    }
    shouldExit = true;
}

void Session::releaseAudio()
{
    quitAudioSubsystem();
}

void Session::startCleanup()
{
    QThreadPool::globalInstance()->start(new DeferredSessionCleanupTask(this));
}

// ---------------------------------------------------------------------------
// Window and event loop

bool Session::postSessionEvent(int code, void* data1, void* data2)
{
    // State check and push happen under one lock, so once endEventPosting has set Ended nothing
    // more gets into the queue. On false the event was not queued, and the caller still owns what
    // data2 points to.
    std::lock_guard<std::mutex> lock(m_StateLock);
    if (m_State == StreamState::Ended) {
        return false;
    }
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    return SDL_PushEvent(&event) == 1;
}

// Closes the stream to further events and empties the queue of those already posted. Call it while
// the video subsystem is still up.
void Session::endEventPosting()
{
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_State = StreamState::Ended;
    }

    // What was posted for this stream and not read must not reach the next.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_QUIT);
    SDL_Event events[32];
    int count;
    // Reads in batches of 32 until none is left: 70 events come out as 32, 32 and 6, and the next
    // call returns 0.
    while ((count = SDL_PeepEvents(events, 32, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT)) > 0) {
        for (int i = 0; i < count; i++) {
            // This is the one event here whose data2 is allocated memory; the others carry numbers
            // in the pointer, which must not be freed.
            if (events[i].user.code == SessionEventAdaptiveTriggers) {
                SDL_free(events[i].user.data2);
            }
        }
    }
}

void Session::flushWindowEvents()
{
    // Collects what the system already holds, so those window events land in the queue ahead of
    // the barrier and are dropped.
    SDL_PumpEvents();

    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = SessionEventFlushBarrier;
    // A barrier that never reaches the queue would hold back window events
    // for the rest of the stream.
    if (SDL_PushEvent(&event) == 1) {
        // A count and not a flag, since a second flush can start before the first barrier is read.
        // Window events count again only when all barriers have come through.
        windowEventFlushCount++;
    }
}

void Session::consumeFlushBarrier()
{
    if (windowEventFlushCount > 0) {
        windowEventFlushCount--;
    }
}

// Use this instead of a plain unlock. An HDR change that arrived while the lock was held was only
// noted, and this is where it gets applied.
void Session::unlockDecoder()
{
    SDL_UnlockMutex(decoderLock);
    applyPendingHdrMode();
}

void Session::applyPendingHdrMode()
{
    for (;;) {
        // -1 stands for no change, 0 for off and 1 for on. Taking the value and clearing it in one
        // step means that no two threads apply the same change.
        const int pending = m_PendingHdrMode.exchange(-1);
        if (pending < 0) {
            return;
        }
        if (SDL_TryLockMutex(decoderLock) != 0) {
            // The holder applies it when it unlocks, unless a newer change
            // has come meanwhile.
            int expected = -1;
            // Stored back only if the field is still -1. A newer value written meanwhile stays and
            // is not overwritten by this older one.
            m_PendingHdrMode.compare_exchange_strong(expected, pending);
            return;
        }
        // Without a decoder the change can be dropped, because recreateDecoder asks the library
        // for the current mode when it makes a new one.
        if (videoDecoder != nullptr) {
            videoDecoder->setHdrMode(pending != 0);
        }
        // A plain unlock, as unlockDecoder would call this method again. The loop then looks once
        // more for a change that came in while the lock was held.
        SDL_UnlockMutex(decoderLock);
    }
}

// Gives the size and position for the window. The display is that of the existing window, or else
// the one whose top-left corner matches the screen showing the Qt window, or else display 0.
void Session::getWindowDimensions(int& x, int& y, int& width, int& height)
{
    int displayIndex = 0;
    if (window != nullptr) {
        displayIndex = SDL_GetWindowDisplayIndex(window);
        if (displayIndex < 0) {
            displayIndex = 0;
        }
    }
    else if (qtWindow != nullptr) {
        QScreen* screen = qtWindow->screen();
        if (screen == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Qt window is not associated with a QScreen!");
        }
        else {
            const QPoint corner = screen->geometry().topLeft();
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Qt UI screen is at (%d,%d)", corner.x(), corner.y());
            for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
                SDL_Rect bounds;
                if (SDL_GetDisplayBounds(i, &bounds) != 0) {
                    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayBounds(%d) failed: %s", i,
                                SDL_GetError());
                    continue;
                }
                if (bounds.x == corner.x() && bounds.y == corner.y()) {
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL found matching display %d", i);
                    displayIndex = i;
                    break;
                }
            }
        }
    }

    SDL_Rect usable;
    // If the usable area is unknown, the stream size is used unscaled.
    if (SDL_GetDisplayUsableBounds(displayIndex, &usable) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayUsableBounds() failed: %s", SDL_GetError());
        width = streamConfig.width;
        height = streamConfig.height;
    }
    else if (streamConfig.width > usable.w || streamConfig.height > usable.h) {
        SDL_Rect src = {0, 0, streamConfig.width, streamConfig.height};
        // A stream larger than the usable area is fitted into 80 percent of it, with both sides
        // made even. A usable area of 1512 by 900 gives a box of 1208 by 720, since 1209.6 is cut
        // to 1209 and then loses its lowest bit.
        SDL_Rect dst = {0, 0, static_cast<int>(usable.w * 0.80f) & ~1, static_cast<int>(usable.h * 0.80f) & ~1};
        StreamUtils::scaleSourceToDestinationSurface(&src, &dst);
        width = dst.w;
        height = dst.h;
    }
    else {
        width = streamConfig.width;
        height = streamConfig.height;
    }

    x = y = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(displayIndex));
}

void Session::updateOptimalWindowDisplayMode()
{
    const int displayIndex = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode desktopMode;
    if (SDL_GetDesktopDisplayMode(displayIndex, &desktopMode) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDesktopDisplayMode() failed: %s", SDL_GetError());
        return;
    }

    // The desktop runs at fewer pixels than the video has, so the display's native mode is taken
    // as the yardstick instead.
    if (desktopMode.w < activeVideoWidth || desktopMode.h < activeVideoHeight) {
        SDL_Rect safeArea;
        if (!StreamUtils::getNativeDesktopMode(displayIndex, &desktopMode, &safeArea)) {
            return;
        }
    }

    bool matchVideo;
    bool ok = false;
    const int matchValue = qEnvironmentVariableIntValue("MATCH_DISPLAY_MODE_TO_VIDEO", &ok);
    // The variable overrides the detection both ways: 0 turns matching off even on a slow GPU or
    // with the KMSDRM driver.
    if (ok) {
        matchVideo = matchValue != 0;
    }
    else {
        const char* driver = SDL_GetCurrentVideoDriver();
        matchVideo = WMUtils::isGpuSlow() || (driver != nullptr && strcmp(driver, "KMSDRM") == 0);
    }

    const int fps = streamConfig.fps;
    SDL_DisplayMode bestMode = desktopMode;
    // A refresh rate of 0 lets the first matching mode win the comparisons below.
    bestMode.refresh_rate = 0;
    bool found = false;
    SDL_DisplayMode mode;
    // First pass: keep the desktop's size and take the highest refresh rate that is a multiple of
    // the frame rate. At 60 fps a 120 Hz mode is accepted, while 144 Hz leaves a remainder of 24
    // and is not. An fps of 0 skips both passes and so avoids a division by zero.
    if (!matchVideo && fps > 0) {
        for (int i = 0; i < SDL_GetNumDisplayModes(displayIndex); i++) {
            if (SDL_GetDisplayMode(displayIndex, i, &mode) != 0) {
                continue;
            }
            if (mode.w == desktopMode.w && mode.h == desktopMode.h && mode.refresh_rate > 0 &&
                mode.refresh_rate % fps == 0) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found display mode with desktop resolution: %dx%dx%d",
                            mode.w, mode.h, mode.refresh_rate);
                if (mode.refresh_rate > bestMode.refresh_rate) {
                    bestMode = mode;
                    found = true;
                }
            }
        }
    }
    // Second pass, when matching the video is wanted or the first found nothing: any mode at least
    // as large as the video will do.
    if (!found && fps > 0) {
        const float streamAspect = static_cast<float>(activeVideoWidth) / static_cast<float>(activeVideoHeight);
        for (int i = 0; i < SDL_GetNumDisplayModes(displayIndex); i++) {
            if (SDL_GetDisplayMode(displayIndex, i, &mode) != 0) {
                continue;
            }
            if (mode.w >= activeVideoWidth && mode.h >= activeVideoHeight && mode.refresh_rate > 0 &&
                mode.refresh_rate % fps == 0) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found display mode with video resolution: %dx%dx%d",
                            mode.w, mode.h, mode.refresh_rate);
                if (mode.refresh_rate >= bestMode.refresh_rate) {
                    const float modeAspect = static_cast<float>(mode.w) / static_cast<float>(mode.h);
                    const float bestAspect = static_cast<float>(bestMode.w) / static_cast<float>(bestMode.h);
                    // A mode with an equal or higher rate replaces the best one only if its shape
                    // is at least as close to the video's. On a full tie the later mode in SDL's
                    // list wins.
                    if (!found ||
                        std::fabs(streamAspect - modeAspect) <= std::fabs(streamAspect - bestAspect)) {
                        bestMode = mode;
                        found = true;
                    }
                }
            }
        }
    }
    if (!found) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No matching display mode found; using desktop mode");
        bestMode = desktopMode;
    }

    // The desktop flag shares a bit with SDL_WINDOW_FULLSCREEN, so the masked value equals the
    // latter only in real full screen. Just then does SDL use the mode, hence the log line.
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chosen best display mode: %dx%dx%d", bestMode.w, bestMode.h,
                    bestMode.refresh_rate);
    }
    SDL_SetWindowDisplayMode(window, &bestMode);
}

void Session::toggleFullscreen()
{
    if (m_CreatingDecoder) {
        // Deleting the decoder now would pull it from under its own set-up.
        m_ToggleDeferred = true;
        return;
    }
    const Uint32 flags = SDL_GetWindowFlags(window);

    // The decoder goes before the window changes, since its renderer is bound to the window as it
    // was. Frames that arrive in between find no decoder and are dropped.
    SDL_LockMutex(decoderLock);
    delete videoDecoder;
    videoDecoder = nullptr;
    unlockDecoder();
    // A mode change need not resize the window, so the loop makes the
    // decoder itself when no window event does.
    m_DecoderWanted = true;

    if ((flags & fullScreenFlag) != 0) {
        SDL_SetWindowFullscreen(window, 0);
        // Coming out of a real mode change, the size and place are worked out afresh, as the
        // display may have had another size until now.
        if (fullScreenFlag == SDL_WINDOW_FULLSCREEN) {
            int x, y, width, height;
            getWindowDimensions(x, y, width, height);
            SDL_SetWindowSize(window, width, height);
            SDL_SetWindowPosition(window, x, y);
        }
    }
    else {
        SDL_SetWindowFullscreen(window, fullScreenFlag);
    }

    // Both depend on the window's full-screen flags and so have to follow the change.
    inputHandler->updateKeyboardGrabState();
    inputHandler->updatePointerRegionLock();
}

void Session::notifyMouseEmulationMode(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_StatusOverlayLock);
    // Counts the gamepads in mouse mode. With two of them on, switching one off leaves 1, and the
    // message stays until the second goes too.
    const int count = (mouseEmulationRefCount += enabled ? 1 : -1);
    if (count > 0) {
        overlayManager.updateOverlayText(Overlay::OverlayStatusUpdate,
                                         "Gamepad mouse mode active\nLong press Start to deactivate");
    }
    // Under the same lock clConnectionStatusUpdate leaves the overlay alone while the count is
    // above 0, so the two do not overwrite each other's text.
    overlayManager.setOverlayState(Overlay::OverlayStatusUpdate, count > 0);
}

// Runs the stream on the main thread once the worker has ended, and returns only when the stream
// is over. Each way out after the first check deletes the input handler, closes event posting,
// gives the video subsystem back and starts the clean-up, in that order.
void Session::exec()
{
    if (m_ExecRan) {
        // The shut-down already ended this start.
        return;
    }
    m_ExecRan = true;
    bool interrupted;
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        interrupted = m_InterruptRequested;
    }
    // A start interrupted after the connection came up never shows a window.
    if (!asyncConnectionSuccess || interrupted) {
        delete inputHandler;
        inputHandler = nullptr;
        endEventPosting();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        startCleanup();
        return;
    }

    // The loop below blocks Qt's own, so what is pending is handled first. User input is held
    // back, or a click could act on the pages in the middle of a start.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QCoreApplication::sendPostedEvents();

    int x, y, width, height;
    getWindowDimensions(x, y, width, height);

    // These attributes apply to windows created afterwards, so they have to precede
    // SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    // A windowed stream takes over the maximised or minimised state of the Qt window.
    if (!isFullScreen && qtWindow != nullptr) {
        if (qtWindow->windowStates() & Qt::WindowMaximized) {
            flags |= SDL_WINDOW_MAXIMIZED;
        }
        if (qtWindow->windowStates() & Qt::WindowMinimized) {
            flags |= SDL_WINDOW_MINIMIZED;
        }
    }

    const QByteArray titleOverride = qgetenv("REROVO1_WINDOW_TITLE");
    const QByteArray title = !titleOverride.isEmpty() ? titleOverride : computer->hostName.toUtf8();

    const Uint32 platformFlags = static_cast<Uint32>(StreamUtils::getPlatformWindowFlags());
    // The error texts below are this call's, not an earlier probe's.
    SDL_ClearError();
    window = SDL_CreateWindow(title.constData(), x, y, width, height, flags | platformFlags);
    if (window == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed with platform flags: %s",
                    SDL_GetError());
        SDL_ClearError();
        // The platform flags ask for a particular graphics interface, which may not be available,
        // so a second try goes without them.
        window = SDL_CreateWindow(title.constData(), x, y, width, height, flags);
        if (window == nullptr) {
            const QString error = QString::fromUtf8(SDL_GetError());
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed: %s", qPrintable(error));
            // Without a text the launcher would take this for a clean end.
            emit displayLaunchError(tr("Unable to create the stream window: %1").arg(error));
            delete inputHandler;
            inputHandler = nullptr;
            endEventPosting();
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            startCleanup();
            return;
        }
    }

    inputHandler->setWindow(window);

    // Sets the display mode while the window is not yet full screen, so that the switch below
    // already uses it.
    updateOptimalWindowDisplayMode();
    if (isFullScreen) {
        SDL_SetWindowFullscreen(window, fullScreenFlag);
    }

    bool captureOnEnter = false;
    bool captureAfterDecoder = false;
    if (isFullScreen || preferences->absoluteMouseMode) {
        const char* driver = SDL_GetCurrentVideoDriver();
        // On Wayland capture waits until the pointer enters the window; elsewhere it starts once
        // the first decoder is up. Either way it happens once, after which the flag is cleared.
        if (driver != nullptr && strcmp(driver, "wayland") == 0) {
            captureOnEnter = true;
        }
        else {
            captureAfterDecoder = true;
        }
    }

    if (preferences->keepAwake) {
        SDL_DisableScreenSaver();
    }

    const bool eglfs = QGuiApplication::platformName() == QLatin1String("eglfs");
    if (eglfs) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    }

    SDL_SetHint(SDL_HINT_TIMER_RESOLUTION, "1");
    int currentDisplayIndex = SDL_GetWindowDisplayIndex(window);
    unexpectedTermination = false;
    auto presence = std::make_unique<RichPresenceManager>(*preferences, app.name);
    overlayManager.setOverlayState(Overlay::OverlayPerformanceStats, preferences->showPerformanceOverlay);
    StreamUtils::enterAsyncLoggingMode();

    // Tears down the decoder and makes a new one for the window as it is now;
    // false ends the stream.
    auto recreateDecoder = [&]() -> bool {
        // Held until the new decoder is ready. drSubmitDecodeUnit only tries the lock, so the
        // frames of that time are dropped and the network side is not blocked.
        SDL_LockMutex(decoderLock);
        delete videoDecoder;
        videoDecoder = nullptr;

        // Window events caused by tearing down and building the renderer
        // are dropped up to this barrier.
        flushWindowEvents();

        const int displayIndex = SDL_GetWindowDisplayIndex(window);
        // A window that has moved to another display needs a mode from that display's list, before
        // the renderer is built.
        if (displayIndex != currentDisplayIndex) {
            currentDisplayIndex = displayIndex;
            updateOptimalWindowDisplayMode();
        }

        // A reset request left by the old renderer would make the loop rebuild the new one at
        // once, so it is removed.
        SDL_PumpEvents();
        SDL_FlushEvent(SDL_RENDER_DEVICE_RESET);

        bool enableVsync;
        bool enablePacing;
        // With V-sync a slow display would hold the stream back. 60 Hz with 120 fps turns it off,
        // as 65 is below 120; the margin of 5 leaves it on for a 59 Hz display and 60 fps. Frame
        // pacing needs V-sync and goes with it.
        if (StreamUtils::getDisplayRefreshRate(window) + 5 < streamConfig.fps) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Disabling V-sync because refresh rate limit exceeded");
            enableVsync = false;
            enablePacing = false;
        }
        else {
            enableVsync = preferences->enableVsync;
            enablePacing = enableVsync && preferences->framePacing;
        }

        // While this is set, toggleFullscreen only notes the request. Setting up a renderer may
        // run code that leads back there, and it would delete the decoder being built.
        m_CreatingDecoder = true;
        const bool created = chooseDecoder(preferences->videoDecoderSelection, preferences->rendererSelection,
                                           window, activeVideoFormat, activeVideoWidth, activeVideoHeight,
                                           activeVideoFrameRate, enableVsync, enablePacing, false, videoDecoder);
        m_CreatingDecoder = false;
        if (!created) {
            // chooseDecoder has already cleared videoDecoder, so only the lock is left to give
            // back before the stream ends.
            unlockDecoder();
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to recreate decoder after reset");
            emit displayLaunchError(
                tr("Unable to initialize video decoder. Please check your streaming settings and try again."));
            // The stream did not end cleanly: the host application stays.
            unexpectedTermination = true;
            return false;
        }

        if (captureAfterDecoder) {
            inputHandler->setCaptureActive(true);
        }
        // A new decoder has no earlier frames to refer to and can only begin with an IDR frame.
        CsRequestIdrFrame();
        // Asks for the current state, since a change that came while there was no decoder was not
        // applied to anything.
        videoDecoder->setHdrMode(CsGetCurrentHostDisplayHdrMode());
        inputHandler->updatePointerRegionLock();
        captureAfterDecoder = false;
        m_DecoderWanted = false;
        unlockDecoder();
        return true;
    };

    SDL_Event event;
    bool running = true;
    while (running) {
        // The wait is limited to one second, so the presence callbacks and the main queue get
        // their turn on a quiet stream too. A timeout is passed on as SDL_FIRSTEVENT, which the
        // switch ignores.
        if (!SDL_WaitEventTimeout(&event, 1000)) {
            presence->runCallbacks();
            event.type = SDL_FIRSTEVENT;
        }
        // Work the renderers put on the main queue (overlay text fields,
        // display-link draws) runs on every turn, as the run loop would.
        qvapple::drainMainQueue();

        // The cases only ask for a new decoder. It is made once, after the switch, together with
        // the reasons that are not events.
        bool recreate = false;
        switch (event.type) {
        case SDL_FIRSTEVENT:
            break;
        case SDL_QUIT:
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Quit event received");
            running = false;
            break;
        case SDL_DISPLAYEVENT:
            if (event.display.event == SDL_DISPLAYEVENT_CONNECTED ||
                event.display.event == SDL_DISPLAYEVENT_DISCONNECTED) {
                inputHandler->updatePointerRegionLock();
            }
            break;
        case SDL_WINDOWEVENT: {
            const Uint8 id = event.window.event;
            if (id == SDL_WINDOWEVENT_LEAVE) {
                inputHandler->notifyMouseLeave();
            }
            else if (id == SDL_WINDOWEVENT_FOCUS_GAINED) {
                if (preferences->muteOnFocusLoss) {
                    audioMuted = false;
                }
                inputHandler->notifyFocusGained();
            }
            else if (id == SDL_WINDOWEVENT_FOCUS_LOST) {
                if (preferences->muteOnFocusLoss) {
                    audioMuted = true;
                }
                inputHandler->notifyFocusLost();
            }
            presence->runCallbacks();

            if (id == SDL_WINDOWEVENT_ENTER && captureOnEnter) {
                inputHandler->setCaptureActive(true);
                captureOnEnter = false;
            }

            // Only a change of size or display, or the first showing without a decoder, concerns
            // the renderer. Other window events end here.
            if (id != SDL_WINDOWEVENT_SIZE_CHANGED && id != SDL_WINDOWEVENT_DISPLAY_CHANGED &&
                !(id == SDL_WINDOWEVENT_SHOWN && videoDecoder == nullptr)) {
                break;
            }
            // These events come from replacing the renderer itself. Acting on them would replace
            // it again and again, so they are skipped until the barrier has been read.
            if (windowEventFlushCount > 0) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Dropping window event during flush: %d (%d %d)", id,
                            event.window.data1, event.window.data2);
                break;
            }

            if (videoDecoder != nullptr) {
                WINDOW_STATE_CHANGE_INFO info;
                info.window = window;
                if (id == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    info.changeFlags |= WINDOW_CHANGE_SIZE;
                    info.width = event.window.data1;
                    info.height = event.window.data2;
                }
                bool forceRecreate = false;
                const int newDisplayIndex = SDL_GetWindowDisplayIndex(window);
                if (newDisplayIndex != currentDisplayIndex) {
                    info.changeFlags |= WINDOW_CHANGE_DISPLAY;
                    info.displayIndex = newDisplayIndex;
                    SDL_DisplayMode oldMode;
                    SDL_DisplayMode newMode;
                    // Decoders are set up for one refresh rate, so a different one forces a new
                    // decoder. A failed query counts as different.
                    if (SDL_GetCurrentDisplayMode(currentDisplayIndex, &oldMode) != 0 ||
                        SDL_GetCurrentDisplayMode(newDisplayIndex, &newMode) != 0 ||
                        oldMode.refresh_rate != newMode.refresh_rate) {
                        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                                    "Forcing renderer recreation due to refresh rate change between displays");
                        forceRecreate = true;
                    }
                }
                // The decoder may adapt to the change by itself, and true means that it did.
                // Otherwise the index stays as it was, and recreateDecoder notices the new
                // display.
                if (!forceRecreate && videoDecoder->notifyWindowChanged(&info)) {
                    if (info.changeFlags & WINDOW_CHANGE_DISPLAY) {
                        updateOptimalWindowDisplayMode();
                        currentDisplayIndex = newDisplayIndex;
                    }
                    break;
                }
            }

            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer for window event: %d (%d %d)", id,
                        event.window.data1, event.window.data2);
            recreate = true;
            break;
        }
        case SDL_RENDER_DEVICE_RESET:
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer by internal request: %d", event.type);
            recreate = true;
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            presence->runCallbacks();
            inputHandler->handleKeyEvent(&event.key);
            break;
        case SDL_MOUSEMOTION:
            inputHandler->handleMouseMotionEvent(&event.motion);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            presence->runCallbacks();
            inputHandler->handleMouseButtonEvent(&event.button);
            break;
        case SDL_MOUSEWHEEL:
            inputHandler->handleMouseWheelEvent(&event.wheel);
            break;
        case SDL_JOYDEVICEADDED:
            inputHandler->handleJoystickArrivalEvent(&event.jdevice);
            break;
        case SDL_JOYBATTERYUPDATED:
            inputHandler->handleJoystickBatteryEvent(&event.jbattery);
            break;
        case SDL_CONTROLLERAXISMOTION:
            inputHandler->handleControllerAxisEvent(&event.caxis);
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            presence->runCallbacks();
            inputHandler->handleControllerButtonEvent(&event.cbutton);
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            inputHandler->handleControllerDeviceEvent(&event.cdevice);
            break;
        case SDL_CONTROLLERTOUCHPADDOWN:
        case SDL_CONTROLLERTOUCHPADMOTION:
        case SDL_CONTROLLERTOUCHPADUP:
            inputHandler->handleControllerTouchpadEvent(&event.ctouchpad);
            break;
        case SDL_CONTROLLERSENSORUPDATE:
            inputHandler->handleControllerSensorEvent(&event.csensor);
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
        case SDL_FINGERMOTION:
            inputHandler->handleTouchFingerEvent(&event.tfinger);
            break;
        case SDL_USEREVENT: {
            // The callbacks pack small numbers into the two pointers. For adaptive triggers data2
            // is a real pointer, so value means nothing in that case.
            const auto controller = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(event.user.data1));
            const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event.user.data2));
            switch (event.user.code) {
            case SessionEventRenderFrame:
                // A frame event can outlive the decoder that posted it, so there may be nothing to
                // draw with.
                if (videoDecoder != nullptr) {
                    videoDecoder->renderFrameOnMainThread();
                }
                break;
            case SessionEventFlushBarrier:
                consumeFlushBarrier();
                break;
            case SessionEventRumble:
                // The low motor sits in the upper 16 bits and the high motor in the lower:
                // 0x12345678 gives 0x1234 and 0x5678.
                inputHandler->rumble(controller, static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value));
                break;
            case SessionEventRumbleTriggers:
                inputHandler->rumbleTriggers(controller, static_cast<uint16_t>(value >> 16),
                                             static_cast<uint16_t>(value));
                break;
            case SessionEventMotionState:
                inputHandler->setMotionEventState(controller, static_cast<uint8_t>(value >> 16),
                                                  static_cast<uint16_t>(value));
                break;
            case SessionEventControllerLed:
                inputHandler->setControllerLED(controller, static_cast<uint8_t>(value >> 16),
                                               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
                break;
            case SessionEventAdaptiveTriggers:
                inputHandler->setAdaptiveTriggers(controller,
                                                  static_cast<DualSenseOutputReport*>(event.user.data2));
                break;
            default:
                break;
            }
            break;
        }
        default:
            break;
        }

        // Carries out a toggle that was put off during decoder creation. If a new decoder is due
        // in this turn, the toggle waits for a later one.
        if (running && !recreate && m_ToggleDeferred) {
            m_ToggleDeferred = false;
            toggleFullscreen();
        }

        // After a full-screen toggle that brought no window event to act on.
        if (running && !recreate && m_DecoderWanted && videoDecoder == nullptr && windowEventFlushCount == 0) {
            SDL_PumpEvents();
            // With a null buffer and a count of 0 this only asks for waiting window events. If
            // there are some, they are left to decide first, as they may ask for the decoder
            // themselves and it would be built twice.
            if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT) == 0) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer after a full-screen toggle");
                recreate = true;
            }
        }

        // A failed rebuild ends the stream; recreateDecoder has told the user by then.
        if (running && recreate && !recreateDecoder()) {
            running = false;
        }
    }

    {
        // No callback posts to a loop that has ended.
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_State = StreamState::Ended;
    }

    StreamUtils::exitAsyncLoggingMode();
    // The pointer is given back before the handler and the window go.
    inputHandler->setCaptureActive(false);
    SDL_EnableScreenSaver();
    SDL_SetHint(SDL_HINT_TIMER_RESOLUTION, "0");
    if (eglfs) {
        QGuiApplication::restoreOverrideCursor();
    }
    // Sends releases for keys still held, which would otherwise remain down on the host after the
    // stream.
    inputHandler->raiseAllKeys();
    delete inputHandler;
    inputHandler = nullptr;

    // Takes the lock because the library may still be submitting frames: the connection is only
    // stopped by the clean-up.
    SDL_LockMutex(decoderLock);
    delete videoDecoder;
    videoDecoder = nullptr;
    unlockDecoder();

    // A windowed stream hands its minimised state back to the Qt window, in both directions.
    if (!isFullScreen && qtWindow != nullptr) {
        if (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) {
            qtWindow->setWindowStates(qtWindow->windowStates() | Qt::WindowMinimized);
        }
        else if (qtWindow->windowStates() & Qt::WindowMinimized) {
            qtWindow->setWindowStates(qtWindow->windowStates() & ~Qt::WindowMinimized);
        }
    }

    SDL_DestroyWindow(window);
    window = nullptr;
    // The decoder and its pacer are gone: nothing posts any more.
    endEventPosting();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    startCleanup();
    presence.reset();
}

// ---------------------------------------------------------------------------
// Connection callbacks

QString Session::terminationText(int errorCode, uint32_t portFlags)
{
    const QString gap = QStringLiteral("\n\n");
    switch (errorCode) {
    // An empty text stands for an ordinary end. reportTermination does not show it.
    case TERMINATION_GRACEFUL:
        return QString();
    case TERMINATION_NO_VIDEO_RECEIVED: {
        char ports[128] = {};
        CsStringifyPortFlags(portFlags, ", ", ports, sizeof(ports));
        return tr("No video received from host.") + gap +
               tr("Check your firewall and port forwarding rules for port(s): %1").arg(QString::fromUtf8(ports));
    }
    case TERMINATION_NO_COMPLETE_FRAME:
        return tr("Your network connection isn't performing well. Reduce your video bitrate setting or try a "
                  "faster connection.");
    case TERMINATION_EARLY_HOST_EXIT:
    case TERMINATION_HOST_START_FAILURE:
        return tr("Something went wrong on your host PC when starting the stream.") + gap +
               tr("Make sure you don't have any DRM-protected content open on your host PC. You can also try "
                  "restarting your host PC.");
    case TERMINATION_HOST_ENCODER_ERROR:
        return tr("The host PC reported a fatal video encoding error.") + gap +
               tr("Try disabling HDR mode, changing the streaming resolution, or changing your host PC's display "
                  "resolution.");
    // Small numbers from -1000 to 1000 are shown in decimal, others as eight hexadecimal digits:
    // -2147467259 appears as 80004005.
    default: {
        // Host codes are 32-bit patterns: shown as such, never negated.
        const QString code = errorCode >= -1000 && errorCode <= 1000
                                 ? QString::number(errorCode)
                                 : QStringLiteral("%1").arg(static_cast<uint32_t>(errorCode), 8, 16, QLatin1Char('0'));
        return tr("Connection terminated") + gap + tr("Error code: %1").arg(code);
    }
    }
}

void Session::clStageStarting(int stage)
{
    ActiveRef session = active();
    if (!session) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(session->m_StateLock);
        // clConnectionTerminated compares this stage to tell a termination of this connection from
        // a late one of the previous stream.
        session->m_StageReached = stage;
    }
    emit session->stageStarting(QString::fromLocal8Bit(CsGetStageName(stage)));
}

void Session::clStageFailed(int stage, int errorCode)
{
    ActiveRef session = active();
    if (!session) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(session->m_StateLock);
        if (session->m_InterruptRequested) {
            // The start was given up on purpose: no error, and no port test
            // to keep the clean-up waiting.
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Connection start interrupted in stage %d", stage);
            return;
        }
    }
    const uint32_t portFlags = CsGetPortFlagsFromStage(stage);
    // The connectivity test can take a while, so it runs outside the state lock; otherwise
    // interrupt would have to wait for it.
    session->portTestResult = static_cast<int>(CsTestClientConnectivity(nullptr, 0, portFlags));

    char failingPorts[128] = {};
    CsStringifyPortFlags(portFlags, ", ", failingPorts, sizeof(failingPorts));
    emit session->stageFailed(QString::fromLocal8Bit(CsGetStageName(stage)), errorCode,
                              QString::fromUtf8(failingPorts));
}

void Session::clConnectionTerminated(int errorCode)
{
    // The reference keeps the session alive through the port test below, as releaseActive waits
    // for it.
    ActiveRef session = active();
    if (!session) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Connection termination after the stream ended: %d", errorCode);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(session->m_StateLock);
        // A stream whose end is known, or one whose connection cannot yet
        // have reached the host's control stream (so the report is the
        // previous connection's, delivered late), gets nothing.
        if (session->m_EndReported || session->m_State == StreamState::Ended ||
            (session->m_State < StreamState::Running &&
             session->m_StageReached < STAGE_CONTROL_STREAM_ESTABLISHMENT)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Ignoring connection termination not for this stream: %d",
                        errorCode);
            return;
        }
    }

    const uint32_t portFlags = CsGetPortFlagsFromTerminationErrorCode(errorCode);
    session->portTestResult = static_cast<int>(CsTestClientConnectivity(nullptr, 0, portFlags));
    // The state may have changed during the test, so reportTermination checks it again under the
    // lock.
    session->reportTermination(errorCode, portFlags);
}

// Shows a termination at most once per stream and ends the loop. A report during the start is
// stored, and finishConnectionStart delivers it later.
void Session::reportTermination(int errorCode, uint32_t portFlags)
{
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        if (m_EndReported || m_State == StreamState::Ended) {
            return;
        }
        if (m_State < StreamState::Running) {
            // Reported once the start has finished, if it succeeds.
            if (!m_EarlyTerminationSeen) {
                m_EarlyTerminationSeen = true;
                m_EarlyTerminationCode = errorCode;
                m_EarlyTerminationPorts = portFlags;
            }
            return;
        }
        // Set in the same locked step as the check above, so of two simultaneous reports only one
        // gets past this point.
        m_EndReported = true;
    }

    if (errorCode != TERMINATION_GRACEFUL) {
        unexpectedTermination = true;
        emit displayLaunchError(terminationText(errorCode, portFlags));
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Connection terminated: %d", errorCode);

    // Locked a second time because the signal was emitted without the lock, and the loop may have
    // ended since. A quit event pushed after that could end the next stream.
    std::lock_guard<std::mutex> lock(m_StateLock);
    if (m_State != StreamState::Ended) {
        SDL_Event event = {};
        event.type = SDL_QUIT;
        event.quit.timestamp = SDL_GetTicks();
        SDL_PushEvent(&event);
    }
}

void Session::clLogMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, format, args);
    va_end(args);
}

void Session::clRumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor)
{
    if (ActiveRef session = active()) {
        // Two 16-bit values share one pointer: low 0x1234 and high 0x5678 travel as 0x12345678.
        // The loop takes them apart again, on the thread that owns the input handler.
        session->postSessionEvent(SessionEventRumble, reinterpret_cast<void*>(uintptr_t{controllerNumber}),
                                  reinterpret_cast<void*>(uintptr_t{(uint32_t{lowFreqMotor} << 16) | highFreqMotor}));
    }
}

void Session::clRumbleTriggers(uint16_t controllerNumber, uint16_t leftTriggerMotor, uint16_t rightTriggerMotor)
{
    if (ActiveRef session = active()) {
        session->postSessionEvent(
            SessionEventRumbleTriggers, reinterpret_cast<void*>(uintptr_t{controllerNumber}),
            reinterpret_cast<void*>(uintptr_t{(uint32_t{leftTriggerMotor} << 16) | rightTriggerMotor}));
    }
}

void Session::clSetMotionEventState(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz)
{
    if (ActiveRef session = active()) {
        // The motion type goes above the 16 bits of the report rate; the loop reads it back as a
        // single byte.
        session->postSessionEvent(SessionEventMotionState, reinterpret_cast<void*>(uintptr_t{controllerNumber}),
                                  reinterpret_cast<void*>(uintptr_t{(uint32_t{motionType} << 16) | reportRateHz}));
    }
}

void Session::clSetControllerLED(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b)
{
    if (ActiveRef session = active()) {
        // One byte per colour: red 0x11, green 0x22 and blue 0x33 travel as 0x00112233.
        session->postSessionEvent(
            SessionEventControllerLed, reinterpret_cast<void*>(uintptr_t{controllerNumber}),
            reinterpret_cast<void*>(uintptr_t{(uint32_t{r} << 16) | (uint32_t{g} << 8) | uint32_t{b}}));
    }
}

void Session::clSetAdaptiveTriggers(uint16_t controllerNumber, uint8_t eventFlags, uint8_t typeLeft,
                                    uint8_t typeRight, uint8_t* left, uint8_t* right)
{
    ActiveRef session = active();
    if (!session) {
        return;
    }
    // The loop reads the event after this callback has returned, so the trigger data is copied to
    // the heap. It comes from SDL_malloc because endEventPosting frees unread reports with
    // SDL_free.
    auto* report = static_cast<DualSenseOutputReport*>(SDL_malloc(sizeof(DualSenseOutputReport)));
    if (report == nullptr) {
        return;
    }
    memset(report, 0, sizeof(*report));
    // Only bits 2 and 3 pass, so 0xFF becomes 0x0C. The right trigger then fills bytes 10 to 20
    // and the left one bytes 21 to 31, each with its type first and ten bytes of parameters after
    // it.
    report->bytes[0] = eventFlags & 0x0C;
    report->bytes[10] = typeRight;
    memcpy(&report->bytes[11], right, 10);
    report->bytes[21] = typeLeft;
    memcpy(&report->bytes[22], left, 10);
    if (!session->postSessionEvent(SessionEventAdaptiveTriggers, reinterpret_cast<void*>(uintptr_t{controllerNumber}),
                                   report)) {
        // The event was not queued, so the report still belongs to this callback.
        SDL_free(report);
    }
}

void Session::clConnectionStatusUpdate(int connectionStatus)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Connection status update: %d", connectionStatus);
    ActiveRef session = active();
    if (!session || !session->preferences->connectionWarnings) {
        return;
    }
    std::lock_guard<std::mutex> lock(session->m_StatusOverlayLock);
    // The gamepad mouse message has priority. The status is not kept for later; the next update
    // shows it.
    if (session->mouseEmulationRefCount > 0) {
        return;
    }
    Overlay::OverlayManager& overlays = session->overlayManager;
    switch (connectionStatus) {
    case CONNECTION_STATUS_OKAY:
        overlays.setOverlayState(Overlay::OverlayStatusUpdate, false);
        break;
    case CONNECTION_STATUS_POOR:
        // Lowering the bitrate is only suggested above 5000 kbps; at 5000 or less the text just
        // names the poor connection.
        overlays.updateOverlayText(Overlay::OverlayStatusUpdate, session->streamConfig.bitrate > 5000
                                                                     ? "Slow connection to PC\nReduce your bitrate"
                                                                     : "Poor connection to PC");
        overlays.setOverlayState(Overlay::OverlayStatusUpdate, true);
        break;
    default:
        break;
    }
}

void Session::clSetHdrMode(bool enabled)
{
    ActiveRef session = active();
    if (!session) {
        return;
    }
    // Never wait for the main thread while it replaces the decoder: the
    // change is left for whoever holds the lock to apply when it unlocks.
    session->m_PendingHdrMode = enabled ? 1 : 0;
    // Applies the change at once if the lock is free. Otherwise the value stays in the field, and
    // the holder finds it in unlockDecoder.
    session->applyPendingHdrMode();
}

int Session::drSetup(int videoFormat, int width, int height, int redrawRate, void*, int)
{
    ActiveRef session = active();
    if (session) {
        // Only notes the format and size. The decoder itself is built later by recreateDecoder in
        // the loop, which reads these fields.
        session->activeVideoFormat = videoFormat;
        session->activeVideoWidth = width;
        session->activeVideoHeight = height;
        session->activeVideoFrameRate = redrawRate;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video stream is %dx%dx%d (format 0x%x)", width, height, redrawRate,
                videoFormat);
    return 0;
}

int Session::drSubmitDecodeUnit(PDECODE_UNIT du)
{
    ActiveRef session = active();
    // Tries the lock and never waits, so replacing the decoder does not stall the library's
    // thread. A frame that is dropped here is still reported as SUBMIT_OK, and the rebuilt decoder
    // requests an IDR frame to start from.
    if (!session || SDL_TryLockMutex(session->decoderLock) != 0) {
        return SUBMIT_OK;
    }
    int result = SUBMIT_OK;
    if (session->videoDecoder != nullptr) {
        result = session->videoDecoder->submitDecodeUnit(du);
    }
    // Frames arrive steadily, so an HDR change noted during the submit is applied here with little
    // delay.
    session->unlockDecoder();
    return result;
}
