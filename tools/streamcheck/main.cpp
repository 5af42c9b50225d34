// qvstreamcheck: the protocol library's own smoke test. Launches an
// application on a host, streams for a while through CsStartConnection,
// checks and counts what arrives, sends some input, stops and prints the
// statistics.
#include "StreamPlan.h"
#include "StreamSession.h"

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace streamcheck;

namespace {

void usage()
{
    fprintf(stderr,
            "usage: qvstreamcheck --host ADDRESS --cert FILE --key FILE [options]\n"
            "  --http-port N          the host's HTTP port (47989)\n"
            "  --server-cert FILE     insist on this host certificate (PEM)\n"
            "  --app ID               application to launch (the host's first)\n"
            "  --codec h264|hevc|av1  (h264)\n"
            "  --size WxH             (1280x720)\n"
            "  --fps N                (60)\n"
            "  --bitrate KBPS         (10000)\n"
            "  --packet-size N        (1392)\n"
            "  --encrypt none|audio|video|all   streams to encrypt (none)\n"
            "  --audio stereo|5.1|7.1 (stereo)\n"
            "  --seconds N            how long to stream (10)\n"
            "  --warmup N             seconds before the CPU measurement starts (1)\n"
            "  --no-input             send no input\n"
            "  --host-frame-log FILE  the host's FRAME lines: check frames bit-exact, measure latency\n"
            "  --no-quit              leave the application running on the host\n"
            "  --verbose              the library's log on stderr\n");
}

// Accepts "1280x720"; "1280" alone converts one number and is refused, as is a zero or negative
// side. The outputs may already be changed when this returns false, so the caller must not go on
// with them.
bool parseSize(const char* text, int* w, int* h)
{
    return sscanf(text, "%dx%d", w, h) == 2 && *w > 0 && *h > 0;
}

// Keys A..Z down and up in turn, a mouse nudge and a click now and then.
int sendInput(int step)
{
    int sent = 0;
    // 0x41 is the key code of A: step 0 gives A, step 25 gives Z, and step 26 wraps round to A.
    short key = static_cast<short>(KEY_CODE_MARKER | (0x41 + step % 26));
    // Each comparison adds 1 when the library accepts the event by returning 0. A round thus
    // counts at most 2, or 5 when the mouse events are included.
    sent += CsSendKeyboardEvent(key, KEY_PRESS, 0) == 0;
    sent += CsSendKeyboardEvent(key, KEY_RELEASE, 0) == 0;
    if (step % 5 == 0) {
        sent += CsSendMouseMoveEvent(3, -2) == 0;
        sent += CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_LEFT) == 0;
        sent += CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT) == 0;
    }
    return sent;
}

// A file that cannot be opened yields an empty list, just like an empty file. In the final
// comparison that means no delivered frames, so the run is reported as failed.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// How long frames the host sent before the stop may take to come out.
constexpr int kSettleMs = 5000;

} // namespace

// Parses and checks the options, prepares and runs one session, then prints the statistics and a
// verdict. Exit status 2 means bad options or unreadable files, 1 a failed preparation or check,
// and 0 success.
int main(int argc, char** argv)
{
    StreamPlan plan;
    std::string certFile;
    std::string keyFile;
    std::string serverCertFile;
    std::string hostFrameLog;
    std::string encrypt = "none";
    std::string audio = "stereo";
    int seconds = 10;
    int warmup = 1;
    bool input = true;
    bool quit = true;
    bool verbose = false;

    // Options without a letter code start at 1000, above any character value, so they cannot
    // collide with the letters used in the table.
    enum { kHttpPort = 1000, kServerCert, kPacketSize, kNoInput, kHostFrameLog, kNoQuit };
    static const struct option options[] = {
        {"host", required_argument, nullptr, 'h'},
        {"http-port", required_argument, nullptr, kHttpPort},
        {"cert", required_argument, nullptr, 'c'},
        {"key", required_argument, nullptr, 'k'},
        {"server-cert", required_argument, nullptr, kServerCert},
        {"app", required_argument, nullptr, 'a'},
        {"codec", required_argument, nullptr, 'v'},
        {"size", required_argument, nullptr, 's'},
        {"fps", required_argument, nullptr, 'f'},
        {"bitrate", required_argument, nullptr, 'b'},
        {"packet-size", required_argument, nullptr, kPacketSize},
        {"encrypt", required_argument, nullptr, 'e'},
        {"audio", required_argument, nullptr, 'u'},
        {"seconds", required_argument, nullptr, 't'},
        {"warmup", required_argument, nullptr, 'w'},
        {"no-input", no_argument, nullptr, kNoInput},
        {"host-frame-log", required_argument, nullptr, kHostFrameLog},
        {"no-quit", no_argument, nullptr, kNoQuit},
        {"verbose", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, '?'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    // The empty short-option string means that only long names are accepted. Unknown options and
    // missing arguments come back as '?', the code --help also uses, and end in the default case.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'h': plan.host.address = optarg; break;
        case kHttpPort: plan.host.httpPort = static_cast<uint16_t>(atoi(optarg)); break;
        case 'c': certFile = optarg; break;
        case 'k': keyFile = optarg; break;
        case kServerCert: serverCertFile = optarg; break;
        case 'a': plan.appId = atoi(optarg); break;
        case 'v': plan.videoFormat = videoFormatFromName(optarg); break;
        case 's':
            if (!parseSize(optarg, &plan.width, &plan.height)) {
                fprintf(stderr, "qvstreamcheck: bad size %s\n", optarg);
                return 2;
            }
            break;
        case 'f': plan.fps = atoi(optarg); break;
        case 'b': plan.bitrateKbps = atoi(optarg); break;
        case kPacketSize: plan.packetSize = atoi(optarg); break;
        case 'e': encrypt = optarg; break;
        case 'u': audio = optarg; break;
        case 't': seconds = atoi(optarg); break;
        case 'w': warmup = atoi(optarg); break;
        case kNoInput: input = false; break;
        case kHostFrameLog: hostFrameLog = optarg; break;
        case kNoQuit: quit = false; break;
        case 'V': verbose = true; break;
        default: usage(); return 2;
        }
    }
    // Catches bad numbers as well, because atoi turns text without leading digits into 0, and an
    // unknown codec, which arrives as format 0. The warm-up must be shorter than the run or no
    // time would be left to measure: the defaults leave about 9 of 10 seconds.
    if (plan.host.address.empty() || certFile.empty() || keyFile.empty() || plan.videoFormat == 0 ||
        plan.fps <= 0 || plan.bitrateKbps <= 0 || seconds <= 0 || warmup < 0 || warmup >= seconds) {
        usage();
        return 2;
    }
    if (encrypt == "none") {
        plan.encryptedStreams = ENCRYPT_NONE;
    }
    else if (encrypt == "audio") {
        plan.encryptedStreams = ENCRYPT_AUDIO;
    }
    else if (encrypt == "video") {
        plan.encryptedStreams = ENCRYPT_VIDEO;
    }
    else if (encrypt == "all") {
        plan.encryptedStreams = ENCRYPT_ALL;
    }
    else {
        fprintf(stderr, "qvstreamcheck: --encrypt takes none, audio, video or all\n");
        return 2;
    }
    if (audio == "stereo") {
        plan.audioConfiguration = AUDIO_CONFIG_STEREO;
    }
    else if (audio == "5.1") {
        plan.audioConfiguration = AUDIO_CONFIG_51;
    }
    else if (audio == "7.1") {
        plan.audioConfiguration = AUDIO_CONFIG_71;
    }
    else {
        fprintf(stderr, "qvstreamcheck: --audio takes stereo, 5.1 or 7.1\n");
        return 2;
    }
    if (!readFile(certFile, &plan.identity.certPem) || !readFile(keyFile, &plan.identity.keyPem)) {
        fprintf(stderr, "qvstreamcheck: cannot read the client certificate or key\n");
        return 2;
    }
    if (!serverCertFile.empty() && !readFile(serverCertFile, &plan.host.pinnedServerCertPem)) {
        fprintf(stderr, "qvstreamcheck: cannot read %s\n", serverCertFile.c_str());
        return 2;
    }
    if (plan.host.pinnedServerCertPem.empty()) {
        fprintf(stderr, "qvstreamcheck: the host's certificate is not pinned (no --server-cert)\n");
    }

    // Declared before the session, so it is destroyed after it; the server record passed to
    // start() points into this object.
    PreparedStream prepared;
    std::string error;
    if (!prepareStream(plan, &prepared, &error)) {
        fprintf(stderr, "qvstreamcheck: %s\n", error.c_str());
        return 1;
    }
    printf("host: %s, appversion %s, application %d\n", plan.host.address.c_str(), prepared.info.appVersion.c_str(),
           prepared.appId);

    StreamSession session;
    session.setVerbose(verbose);
    int result = session.start(prepared.server, prepared.config);
    int inputSent = 0;
    if (result == 0) {
        // A steady clock keeps the run's length independent of changes to the system time.
        auto begin = std::chrono::steady_clock::now();
        auto warmEnd = begin + std::chrono::seconds(warmup);
        auto end = begin + std::chrono::seconds(seconds);
        bool measuring = false;
        int step = 0;
        // The 20 ms wait paces the loop and also ends it early once the connection reports a
        // termination.
        while (std::chrono::steady_clock::now() < end && !session.waitForTermination(20)) {
            if (!measuring && std::chrono::steady_clock::now() >= warmEnd) {
                session.beginMeasurement();
                measuring = true;
            }
            // Input goes out every tenth pass, roughly each 200 ms. Dividing by 10 hands
            // sendInput() consecutive steps 0, 1, 2, so the keys advance one letter at a time and
            // the mouse joins in about once a second.
            if (input && step % 10 == 0) {
                inputSent += sendInput(step / 10);
            }
            step++;
        }
        // If the connection ended during the warm-up, no baseline exists. measuredSeconds then
        // stays 0 and the CPU figures are left out of the report.
        if (measuring) {
            session.endMeasurement();
        }
    }
    // Every frame the host had sent by now counts: let those still on their
    // way come out (units arrive in order, so a later one settles them all).
    int32_t lastSentBeforeStop = -1;
    bool settled = true;
    if (result == 0 && !hostFrameLog.empty()) {
        // Read before stopping, to fix which frames must arrive. Frames the host logs later are
        // not held against the client unless a still later one was delivered.
        lastSentBeforeStop = lastHostFrameIndex(readLines(hostFrameLog));
        // With -1 there is no frame to wait for. A timeout here only adds an explanatory line to
        // the report; the comparison below decides whether frames are missing.
        settled = lastSentBeforeStop < 0 || session.waitForFrameIndex(lastSentBeforeStop, kSettleMs);
    }
    // Must precede results(), because the frame totals and repair counts are filled in by stop().
    // After a failed start it does nothing and they remain 0.
    session.stop();
    // Skipped when the start failed. A failed quit is only reported and does not change the exit
    // status.
    if (quit && result == 0 && !quitApp(plan.host, prepared.info, plan.identity, &error)) {
        fprintf(stderr, "qvstreamcheck: quitting the application failed: %s\n", error.c_str());
    }

    SessionResults r = session.results();
    // The temporary string built for the stage name lives until the whole printf call ends, so its
    // c_str() stays valid while printing.
    printf("start: %d (stages completed %zu of 11%s)\n", r.startResult, r.stagesCompleted.size(),
           r.failedStage != 0 ? (", failed at " + std::string(CsGetStageName(r.failedStage))).c_str() : "");
    printf("frames received: %llu (key frames %llu)\n", (unsigned long long)r.framesReceived,
           (unsigned long long)r.keyFrames);
    printf("frames recovered by FEC: %llu\n", (unsigned long long)r.framesRepairedByFec);
    printf("frames lost: %llu\n", (unsigned long long)r.framesMissing);
    printf("IDR requests: %llu\n", (unsigned long long)r.idrRequests);
    printf("audio packets: %llu decoded, %llu concealed, %llu decode errors (%d channels)\n",
           (unsigned long long)r.audioPackets, (unsigned long long)r.audioConcealed,
           (unsigned long long)r.audioDecodeErrors, r.audioChannels);
    printf("input events sent: %d\n", inputSent);
    if (r.rttKnown) {
        printf("RTT: %u ms (variance %u ms)\n", r.rttMs, r.rttVarianceMs);
    }
    else {
        printf("RTT: unknown\n");
    }
    if (r.measuredSeconds > 0) {
        printf("library CPU: %.3f s in %.1f s = %.2f %% of one core\n", r.libraryCpuSeconds, r.measuredSeconds,
               100.0 * r.libraryCpuSeconds / r.measuredSeconds);
        printf("  user space %.2f s, kernel %.2f s\n", r.libraryUserCpuSeconds, r.librarySystemCpuSeconds);
        for (const auto& [name, cpu] : r.cpuByThread) {
            printf("  %-12s %.3f s\n", name.c_str(), cpu);
        }
    }
    printf("termination: %s\n", r.terminations == 0 ? "none" : std::to_string(r.terminationCode).c_str());

    // Any termination fails the run, whatever its code, because the loop is meant to end by time.
    // Concealed audio and gaps in the frame index are printed but do not fail it by themselves.
    bool ok = result == 0 && r.terminations == 0 && r.framesReceived > 0 && r.audioDecodeErrors == 0;
    if (!hostFrameLog.empty()) {
        // The log is read a second time to include lines the host wrote since the first reading,
        // while lastSentBeforeStop keeps the earlier limit.
        HostComparison c = compareWithHost(readLines(hostFrameLog), r.frames, lastSentBeforeStop);
        if (!settled) {
            printf("video: frame %d, sent before the stop, did not arrive within %d ms (last delivered %d)\n",
                   lastSentBeforeStop, kSettleMs, r.frames.empty() ? -1 : r.frames.back().index);
        }
        printf("host frames: %llu sent, %llu unrecoverable by design, %llu delivered, %llu not bit-exact, "
               "%llu missing without cause\n",
               (unsigned long long)c.hostFrames, (unsigned long long)c.hostLost, (unsigned long long)c.delivered,
               (unsigned long long)c.mismatched, (unsigned long long)c.unexplainedMissing);
        if (!c.latencyUs.empty()) {
            // The 100th percentile selects the last sorted value, which is the maximum.
            printf("latency, last datagram sent to decode unit out: median %.0f us, p99 %.0f us, max %.0f us "
                   "(%zu frames)\n",
                   percentile(c.latencyUs, 50), percentile(c.latencyUs, 99), percentile(c.latencyUs, 100),
                   c.latencyUs.size());
        }
        // Frames the host dropped itself do not count against the run. At least one delivered
        // frame must match a host line, so an empty or unrelated log cannot pass.
        ok = ok && c.mismatched == 0 && c.unexplainedMissing == 0 && c.delivered > 0;
    }
    printf("result: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
