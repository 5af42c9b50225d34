// The test host program's core: the HTTP/HTTPS control endpoints with pairing,
// launch, resume and cancel; RTSP; and one stream at a time (control stream,
// input, video and audio senders), reporting what happens as lines of text.
#pragma once

#include "AudioSender.h"
#include "ControlHost.h"
#include "ControlStreamHost.h"
#include "PairingHost.h"
#include "RtspHost.h"
#include "VideoClip.h"
#include "VideoSender.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

struct HostOptions {
    std::string address = "127.0.0.1";
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
    std::string pin;                       // 4 digits
    // Pairing waits, like a real host, for the PIN typed on the host
    // (StreamHost::enterPin) instead of using pin.
    bool holdPairingForPin = false;
    // The name serverinfo reports; empty: the generation's own.
    std::string hostName;
    std::vector<std::string> pairedCerts;  // PEM client certificates
    bool gfe = false;                      // imitate the vendor's host instead of the open-source one
    bool h264 = true, hevc = true, av1 = true;
    int fecPercent = 20;
    double lossPercent = 0;
    bool reorder = false;
    uint32_t seed = 1;
    std::string cacheDir;
    double clipSeconds = 2;
    int rtspRefuse = 0;                    // status for every RTSP request; 0 answers normally
    bool garbage = false;
    // How long garbage lasts on each stream port (from its start); 0: the whole stream.
    double garbageSeconds = 0;
    // Video frames whose payload is scrambled before sending (a broken
    // encoder): the first this many, -1 every one.
    int corruptVideoFrames = 0;
    // HDR mode on, with fixed display metadata, as soon as the control
    // stream connects.
    bool hdr = false;
    // Offer the 4:4:4 variants of the offered codecs too.
    bool yuv444 = false;
    int launchRefuse = 0;                  // status for every launch and resume; 0 accepts
    int rtspDelayMs = 0;                   // every RTSP reply waits this long
    // Each INPUT line ends with " at=NS": CLOCK_MONOTONIC when its packet
    // reached the control handler, for latency measured on the client's clock.
    bool inputTimes = false;
    // When set, gets the audio packet log's lines of every stream (AudioPacketLog.h).
    std::function<void(const std::string& line)> audioLog;
    // The applications the host lists; empty: one, "Desktop" (id 1).
    std::vector<HostApp> apps;
    // The application running when the host starts (0: none).
    int runningGame = 0;
    // cancel is answered with success but the game keeps running.
    bool cancelIgnored = false;
    // How pairing goes wrong (PairingHost::Fault::None: it does not), and at
    // which stage for a refusal.
    PairingHost::Fault pairingFault = PairingHost::Fault::None;
    int pairingFaultStage = 0;
};

// What the client's ANNOUNCE body asked for.
struct AnnouncedStream {
    int format = 0;          // VIDEO_H264, VIDEO_HEVC or VIDEO_AV1, or their 4:4:4 variant
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrateKbps = 0;
    int packetSize = 0;
    bool videoEncrypted = false;
    bool audioEncrypted = false;
    bool controlV2 = false;  // the open-source host's second control encryption (12-byte IV)
    int channels = 2;
    int packetDurationMs = 5;
};

// Reads the SDP attributes of an ANNOUNCE body; false (with the reason) when
// one the stream needs is missing or out of range.
bool parseAnnounce(const std::string& sdp, AnnouncedStream* stream, std::string* error);

// The serverinfo codec bits for the offered codecs (with yuv444, their 4:4:4
// variants too).
int codecModeSupport(bool h264, bool hevc, bool av1, bool yuv444 = false);

// A PNG of one colour (0xRRGGBB), width and height 1 to 4096.
std::string solidPng(int width, int height, uint32_t rgb);

// What the host answers when asked for one application's box art.
struct ArtReply {
    enum class Kind {
        None,    // an empty image/png body, as without any art set
        Png,     // a PNG of width x height in colour
        Garbage, // bytes that are no image, as image/png
        Missing, // 404
    };
    Kind kind = Kind::None;
    int width = 0;
    int height = 0;
    uint32_t color = 0;

    // "png:WxH:RRGGBB", "garbage", "404" or "none", as the host reports it.
    std::string describe() const;
};

class StreamHost {
public:
    using LineFn = std::function<void(const std::string& line)>;

    // print gets every line; frame gets the FRAME lines (print them too).
    StreamHost(HostOptions options, LineFn print, LineFn frame);
    ~StreamHost();
    StreamHost(const StreamHost&) = delete;
    StreamHost& operator=(const StreamHost&) = delete;

    bool start(std::string* error);
    uint16_t httpPort() const { return http_.httpPort(); }
    uint16_t httpsPort() const { return http_.httpsPort(); }

    // Stdin commands.
    // The PIN typed on the host, for the pairing waiting for one (or the next).
    void enterPin(const std::string& pin);
    void terminate(uint32_t code);
    void vanish();
    // The application list: one application added (replacing the one with
    // its id, the list kept in order otherwise), or every one taken away.
    // Both return the number listed now.
    size_t setApp(const HostApp& app);
    size_t clearApps();
    // The running application (0: none), as if the host's user started or
    // quit it.
    void setRunningGame(int appId);
    // The box art of one application. A stalled application's requests are
    // held, unanswered, until it is released (they then get its reply as it
    // is by then) or the host shuts down.
    void setArt(int appId, const ArtReply& reply);
    void stallArt(int appId);
    // The number of requests that were held.
    int releaseArt(int appId);
    // One host-to-client control message (rumble, LED, ...) on the running
    // stream; false when none runs.
    bool sendHostMessage(uint16_t type, const std::vector<uint8_t>& payload);
    void printStats();
    // "GAME current=ID": the application the host runs now (0: none).
    void printGame();
    // Ends a running stream ("quit") and every server; safe to call twice.
    void shutdown();

private:
    struct Launch {
        bool valid = false;
        unsigned char key[16] = {};
        uint32_t keyId = 0;
    };
    struct Session {
        uint64_t id = 0;
        std::unique_ptr<VideoSender> video;
        std::unique_ptr<AudioSender> audio;
        std::unique_ptr<ControlStreamHost> control;
        bool announced = false;
        AnnouncedStream stream;
        Launch launch;
        bool playing = false;
        bool videoStarted = false;
        bool startASeen = false;
        bool controlConnected = false;
        std::chrono::steady_clock::time_point playedAt;
        std::shared_ptr<const std::vector<ClipFrame>> clip;
        uint64_t inputs = 0;
    };
    struct Totals {
        uint64_t frames = 0, keyFrames = 0, lostFrames = 0, audio = 0, audioLost = 0, inputs = 0, datagrams = 0,
                 dropped = 0;

        void add(const VideoSendStats& v, const AudioSendStats& a, uint64_t streamInputs)
        {
            frames += v.frames;
            keyFrames += v.keyFrames;
            lostFrames += v.lostFrames;
            audio += a.packets;
            audioLost += a.lost;
            inputs += streamInputs;
            datagrams += v.datagrams + a.datagrams;
            dropped += v.dropped + a.dropped;
        }
    };

    // The worker thread runs every stream teardown and setup in order.
    void post(std::function<void()> task);
    void call(std::function<void()> task);
    void workerLoop();

    void prepareSession();
    void endStream(const std::string& reason, bool graceful);
    void endStreamIf(uint64_t id, const std::string& reason);

    HttpReply serverInfo(const HttpRequest& request);
    HttpReply launch(const HttpRequest& request, bool resume);
    HttpReply cancel(const HttpRequest& request);
    HttpReply appAsset(const HttpRequest& request);
    std::optional<std::string> rtspReply(const RtspRequest& request);
    std::string describeBody() const;

    void onControlMessage(uint64_t id, uint16_t type, const std::vector<uint8_t>& payload);
    void loadClipFor(uint64_t id, ClipSpec spec);
    void maybeStartVideo(Session& session);
    std::array<int, 4> versionQuad() const;

    HostOptions options_;
    LineFn print_;
    LineFn frame_;

    ControlHost http_;
    std::unique_ptr<PairingHost> pairing_;
    std::unique_ptr<RtspHost> rtsp_;

    mutable std::mutex mutex_;
    std::unique_ptr<Session> session_;
    uint64_t nextSessionId_ = 1;
    Launch launch_;
    int runningGame_ = 0;
    std::vector<HostApp> apps_;
    Totals totals_;

    // Box art per application, and the stalled ones with their held
    // requests; artReleased_ wakes them.
    std::mutex artMutex_;
    std::condition_variable artReleased_;
    std::map<int, ArtReply> art_;
    std::map<int, int> stalled_; // application id -> requests held now
    std::map<int, uint64_t> releases_; // application id -> times released
    bool artShutDown_ = false;

    std::mutex clipMutex_;
    std::map<std::string, std::shared_ptr<const std::vector<ClipFrame>>> clips_;
    std::vector<std::thread> loaders_;

    std::mutex workMutex_;
    std::condition_variable workChanged_;
    std::deque<std::function<void()>> work_;
    bool workerStopping_ = false;
    std::thread worker_;
    bool shutDown_ = false;
};

} // namespace testhost
