// qvtesthost: a stand-in game-streaming host for end-to-end tests and manual
// checks. Serves HTTP/HTTPS control (pairing, launch), RTSP, the control
// stream, input, video and audio on one address, and reports what happens as
// lines on stdout. Stdin takes commands: quit, stats, game (the running
// application as "GAME current=ID"), terminate <code> ("TERMINATION sent"
// once the message is flushed to the client), vanish,
// pin <PIN> (typed on the host for a pairing held by --hold-pairing), and
// host events: rumble C LOW HIGH, rumbletriggers C LEFT RIGHT,
// motion C TYPE RATE, led C R G B, adaptive C FLAGS LEFTTYPE RIGHTTYPE [COUNT].
// The applications, changed while it runs (each command answers with a line):
//   app ID:NAME[:hdr]   adds an application as --app does, or replaces the one
//                       with that id; one per command, so the name is the rest
//                       of the line (commas, quotes, colons, spaces) less a
//                       trailing ":hdr"                     -> "APPS count=N"
//   apps-clear          lists none from now on              -> "APPS count=0"
//   running ID          the running application, 0: none    -> "GAME current=ID"
//   art ID WxH [RRGGBB] its box art: a PNG of that size in one colour (hex,
//                       default 4060c0)                     -> "ART id=ID reply=png:WxH:RRGGBB"
//   art ID garbage      bytes that are no image             -> "ART id=ID reply=garbage"
//   art ID 404          not found                           -> "ART id=ID reply=404"
//   art ID none         an empty body, as with no art set   -> "ART id=ID reply=none"
//   art ID stall        holds its requests unanswered       -> "ART id=ID stall"
//   art ID release      answers the held ones with the reply set by then, and
//                       later ones at once                  -> "ART id=ID released=HELD"
// Each box-art request shows as "ASSET appid=ID held" when it is held, and as
// "ASSET appid=ID reply=..." when it is answered. A stalled request is also
// let go when the host quits.
// With --encode-clip it only fills the clip cache and exits (tests encode
// their clips once, before any stream).
#include "StreamHost.h"

#include <Quorvalen.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Self-pipe between the signal handler and the poll loop in main: index 0 is the read end that
// poll watches, index 1 the write end. Both are -1 until pipe2 fills them, which main does before
// it installs the handlers, so onSignal has a valid descriptor to write to.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write may be used; taking
// Output's lock here could deadlock. It therefore just wakes the poll loop, and main does the
// shutdown in normal context.
void onSignal(int)
{
    // The value of the byte does not matter, because main looks at the readiness of the pipe and
    // does not read it. The result of the write is dropped: if the pipe is full, poll already has
    // a reason to wake.
    char c = 1;
    (void)!write(g_signalPipe[1], &c, 1);
}

// Every report is a whole line, flushed at once, never interleaved.
class Output {
public:
    // The lock covers text, newline and flush together, so calls from different threads cannot mix
    // their lines. The flush is needed because stdout is block buffered when it is a pipe, and a
    // test waiting for a line would otherwise not see it.
    void line(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fwrite(text.data(), 1, text.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }

    // Writes stdout itself instead of calling line(): mutex_ is not recursive, so calling line()
    // under the lock would deadlock. One lock over both writes keeps the frame log in the same
    // order as the frame lines on stdout.
    void frame(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fwrite(text.data(), 1, text.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
        if (frameLog_ != nullptr) {
            fwrite(text.data(), 1, text.size(), frameLog_);
            fputc('\n', frameLog_);
            fflush(frameLog_);
        }
    }

    // Takes no lock, so it must run before anything can call frame(); main opens the logs before
    // it builds the host. An existing file is truncated. On failure frameLog_ stays null and
    // frame() would write to stdout only.
    bool openFrameLog(const std::string& path)
    {
        frameLog_ = fopen(path.c_str(), "w");
        return frameLog_ != nullptr;
    }

    // The audio packet log goes to its file only: a line per packet would
    // crowd out the reports.
    void audio(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (audioLog_ != nullptr) {
            fwrite(text.data(), 1, text.size(), audioLog_);
            fputc('\n', audioLog_);
            fflush(audioLog_);
        }
    }

    // Follows the same rule as openFrameLog: call it before the host exists. main hands out the
    // audio callback only after this has returned true.
    bool openAudioLog(const std::string& path)
    {
        audioLog_ = fopen(path.c_str(), "w");
        return audioLog_ != nullptr;
    }

    ~Output()
    {
        if (frameLog_ != nullptr) {
            fclose(frameLog_);
        }
        if (audioLog_ != nullptr) {
            fclose(audioLog_);
        }
    }

private:
    // Guards stdout and both log files. The two pointers are set once during startup and only read
    // after that.
    std::mutex mutex_;
    FILE* frameLog_ = nullptr;
    FILE* audioLog_ = nullptr;
};

// Goes to stderr, also for --help, so that stdout carries nothing but report lines.
void usage()
{
    fprintf(stderr,
            "usage: qvtesthost [--address A] [--http-port N] [--https-port N] [--pin PIN | --hold-pairing]\n"
            "                  [--paired-cert FILE]... [--generation sunshine|gfe] [--codecs h264,hevc,av1]\n"
            "                  [--fec PCT] [--loss PCT] [--reorder] [--seed N] [--cache-dir DIR]\n"
            "                  [--clip-seconds S] [--rtsp-refuse CODE] [--garbage] [--garbage-seconds S]\n"
            "                  [--frame-log FILE] [--audio-log FILE] [--corrupt-video N|all] [--hdr] [--yuv444]\n"
            "                  [--encode-clip CODEC:WxHxFPS:KBPS]... [--launch-refuse CODE] [--rtsp-delay MS]\n"
            "                  [--input-times] [--hostname NAME] [--app ID:NAME[:hdr]]... [--running-game ID]\n"
            "                  [--cancel-ignored] [--pairing-fault refuse[:STAGE]|busy]\n");
}

// Reads the file byte for byte. False means it could not be opened, and *contents is then left as
// it was. An empty file counts as read and gives an empty string.
bool readFile(const std::string& path, std::string* contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *contents = text.str();
    return true;
}

// Accepts text only if the whole of it is a number within low..high, and writes *out only then.
// Base 0 means that 0x10 reads as 16 and 010 as 8. An empty string fails, which is how callers
// notice a missing word.
bool parseLong(const char* text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    // strtoll reports overflow only through errno and never resets it, so a stale value from an
    // earlier call would make a good number fail.
    errno = 0;
    long long value = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

bool parseDouble(const char* text, double low, double high, double* out)
{
    char* end = nullptr;
    double value = strtod(text, &end);
    // The range test is a negated "inside" so that NaN fails: strtod accepts "nan", and both value
    // < low and value > high would be false for it. Overflow gives infinity, which is above the
    // finite limits the callers pass.
    if (end == text || *end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    *out = value;
    return true;
}

// ID:NAME or ID:NAME:hdr, e.g. 7:Steam Big Picture:hdr. The name runs from
// the first colon to the end, less a trailing ":hdr"; it may hold anything
// else (commas, quotes, colons).
bool parseApp(const std::string& text, testhost::HostApp* app)
{
    // For 7:Steam Big Picture:hdr the split leaves "7" and "Steam Big Picture:hdr"; the mark is
    // then cut off, giving id 7, title "Steam Big Picture" and hdr true.
    const size_t colon = text.find(':');
    long long id = 0;
    // Ids start at 1 because 0 means that no application is running.
    if (colon == std::string::npos || !parseLong(text.substr(0, colon).c_str(), 1, INT32_MAX, &id)) {
        return false;
    }
    std::string name = text.substr(colon + 1);
    const std::string hdrMark = ":hdr";
    // The size test has to come first: for a name shorter than the mark the subtraction would wrap
    // around and compare would throw out_of_range.
    app->hdr = name.size() >= hdrMark.size() && name.compare(name.size() - hdrMark.size(), hdrMark.size(), hdrMark) == 0;
    if (app->hdr) {
        name.resize(name.size() - hdrMark.size());
    }
    // The fields are filled in even when the name turns out empty, as with "7::hdr", so a caller
    // must not use app after a false result.
    app->id = static_cast<int>(id);
    app->title = name;
    return !name.empty();
}

// The reply of an art command after its id: WxH [RRGGBB], garbage, 404 or none.
bool parseArt(std::istringstream& words, testhost::ArtReply* art)
{
    std::string what;
    words >> what;
    std::string extra;
    if (what == "garbage" || what == "404" || what == "none") {
        art->kind = what == "garbage" ? testhost::ArtReply::Kind::Garbage
                    : what == "404"   ? testhost::ArtReply::Kind::Missing
                                      : testhost::ArtReply::Kind::None;
        // A further word makes the command fail, so "none 5" is refused and not taken as "none".
        return !(words >> extra);
    }
    char tail = 0;
    // The extra %c catches trailing characters: 640x360 converts two items and passes, 640x360z
    // converts three and fails, and 640 converts one and fails. Each side must be 1 to 4096.
    if (sscanf(what.c_str(), "%dx%d%c", &art->width, &art->height, &tail) != 2 || art->width < 1 ||
        art->height < 1 || art->width > 4096 || art->height > 4096) {
        return false;
    }
    art->kind = testhost::ArtReply::Kind::Png;
    art->color = 0x4060C0;
    std::string color;
    if (words >> color) {
        long long value = 0;
        // The length test is what refuses short forms such as "fff", which would otherwise read as
        // 000fff. The 0x prefix makes parseLong read hex; without it the leading zeros of "004060"
        // would select octal.
        if (color.size() != 6 || color.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            !parseLong(("0x" + color).c_str(), 0, 0xFFFFFF, &value)) {
            return false;
        }
        art->color = static_cast<uint32_t>(value);
    }
    return !(words >> extra);
}

// refuse (stage 1), refuse:STAGE (1-5) or busy.
bool parsePairingFault(const std::string& text, testhost::HostOptions* options)
{
    // A bare "refuse" never reaches parseLong, so this start value is the stage it gets.
    long long stage = 1;
    if (text == "busy") {
        options->pairingFault = testhost::PairingHost::Fault::Busy;
        return true;
    }
    // rfind with position 0 can only match at the start, so it serves as a prefix test. "refuse:3"
    // leaves "3" for parseLong; "refuse:" leaves an empty string and fails. The options are not
    // touched until the text has been accepted.
    if (text != "refuse" &&
        (text.rfind("refuse:", 0) != 0 || !parseLong(text.c_str() + strlen("refuse:"), 1, 5, &stage))) {
        return false;
    }
    options->pairingFault = testhost::PairingHost::Fault::RefuseStage;
    options->pairingFaultStage = static_cast<int>(stage);
    return true;
}

// CODEC:WxHxFPS:KBPS, e.g. h264:640x360x60:3000; CODEC is h264, hevc or av1, with -444 for 4:4:4.
bool parseClip(const std::string& text, testhost::ClipSpec* spec)
{
    // h264:640x360x60:3000 splits at the first colon into the codec and "640x360x60:3000", from
    // which sscanf takes width 640, height 360, 60 fps and 3000 kbps.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string codec = text.substr(0, colon);
    spec->format = codec == "h264"       ? VIDEO_H264
                   : codec == "hevc"     ? VIDEO_HEVC
                   : codec == "av1"      ? VIDEO_AV1
                   : codec == "h264-444" ? VIDEO_H264_444
                   : codec == "hevc-444" ? VIDEO_HEVC_444
                   : codec == "av1-444"  ? VIDEO_AV1_444
                                         : 0;
    char tail = 0;
    // Checks the form only: exactly four conversions, with %c again catching trailing text. Limits
    // on size and rate are left to loadClip, and the length and cache directory to encodeClips.
    return spec->format != 0 &&
           sscanf(text.c_str() + colon + 1, "%dx%dx%d:%d%c", &spec->width, &spec->height, &spec->fps,
                  &spec->bitrateKbps, &tail) == 4;
}

// Fills the outputs from left to right, so a repeated single-value option keeps its last value,
// while --paired-cert, --app and --encode-clip add up. On false the reason has already been
// printed to stderr, and the outputs may be partly filled.
bool parseArguments(int argc, char** argv, testhost::HostOptions* options, std::string* frameLog,
                    std::string* audioLog, std::vector<testhost::ClipSpec>* encodeOnly)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so it may be called only once per option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "qvtesthost: %s needs a value\n", arg.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        long long n = 0;
        const char* v = nullptr;
        if (arg == "--reorder") {
            options->reorder = true;
        }
        else if (arg == "--garbage") {
            options->garbage = true;
        }
        else if (arg == "--hdr") {
            options->hdr = true;
        }
        else if (arg == "--yuv444") {
            options->yuv444 = true;
        }
        else if (arg == "--input-times") {
            options->inputTimes = true;
        }
        else if (arg == "--hold-pairing") {
            options->holdPairingForPin = true;
        }
        else if (arg == "--cancel-ignored") {
            options->cancelIgnored = true;
        }
        else if (arg == "--help" || arg == "-h") {
            usage();
            exit(0);
        }
        else if ((v = value()) == nullptr) {
            // Fetches the value for every option tested below, so an option without a value must
            // be tested above this line or it would swallow the next argument. An unknown option
            // at the very end is therefore reported as needing a value.
            return false;
        }
        else if (arg == "--address") {
            options->address = v;
        }
        else if (arg == "--hostname") {
            // Goes into XML as it is: plain names only.
            if (*v == '\0' || strpbrk(v, "<>&") != nullptr) {
                fprintf(stderr, "qvtesthost: bad host name %s\n", v);
                return false;
            }
            options->hostName = v;
        }
        else if (arg == "--http-port" || arg == "--https-port") {
            if (!parseLong(v, 0, 65535, &n)) {
                fprintf(stderr, "qvtesthost: bad port %s\n", v);
                return false;
            }
            (arg == "--http-port" ? options->httpPort : options->httpsPort) = static_cast<uint16_t>(n);
        }
        else if (arg == "--pin") {
            options->pin = v;
        }
        else if (arg == "--paired-cert") {
            std::string pem;
            if (!readFile(v, &pem)) {
                fprintf(stderr, "qvtesthost: cannot read %s\n", v);
                return false;
            }
            options->pairedCerts.push_back(pem);
        }
        else if (arg == "--generation") {
            if (strcmp(v, "sunshine") != 0 && strcmp(v, "gfe") != 0) {
                fprintf(stderr, "qvtesthost: generation is sunshine or gfe\n");
                return false;
            }
            options->gfe = strcmp(v, "gfe") == 0;
        }
        else if (arg == "--codecs") {
            // The list replaces the defaults: "--codecs hevc" leaves H.264 and AV1 off. An empty
            // list turns all three off, and an empty item between two commas is refused as an
            // unknown codec.
            options->h264 = options->hevc = options->av1 = false;
            std::stringstream list(v);
            std::string codec;
            while (std::getline(list, codec, ',')) {
                if (codec == "h264") {
                    options->h264 = true;
                }
                else if (codec == "hevc") {
                    options->hevc = true;
                }
                else if (codec == "av1") {
                    options->av1 = true;
                }
                else {
                    fprintf(stderr, "qvtesthost: unknown codec %s\n", codec.c_str());
                    return false;
                }
            }
        }
        else if (arg == "--fec" || arg == "--seed" || arg == "--rtsp-refuse") {
            // FEC is 0 to 255, the seed covers the whole range of uint32_t, and the refusal code
            // is a three-digit number from 100 to 999. The casts below rely on these limits.
            long long high = arg == "--fec" ? 255 : arg == "--seed" ? 0xFFFFFFFFll : 999;
            long long low = arg == "--rtsp-refuse" ? 100 : 0;
            if (!parseLong(v, low, high, &n)) {
                fprintf(stderr, "qvtesthost: bad value for %s: %s\n", arg.c_str(), v);
                return false;
            }
            if (arg == "--fec") {
                options->fecPercent = static_cast<int>(n);
            }
            else if (arg == "--seed") {
                options->seed = static_cast<uint32_t>(n);
            }
            else {
                options->rtspRefuse = static_cast<int>(n);
            }
        }
        else if (arg == "--loss" || arg == "--clip-seconds" || arg == "--garbage-seconds") {
            double d = 0;
            // The clip length runs from 0.1 to 600 seconds, the upper end being the limit that
            // loadClip enforces too. Loss is a percentage from 0 to 100.
            const double low = arg == "--clip-seconds" ? 0.1 : 0;
            const double high = arg == "--loss" ? 100 : arg == "--clip-seconds" ? 600 : 86400;
            if (!parseDouble(v, low, high, &d)) {
                fprintf(stderr, "qvtesthost: bad value for %s: %s\n", arg.c_str(), v);
                return false;
            }
            (arg == "--loss" ? options->lossPercent : arg == "--clip-seconds" ? options->clipSeconds
                                                                              : options->garbageSeconds) = d;
        }
        else if (arg == "--encode-clip") {
            testhost::ClipSpec spec;
            if (!parseClip(v, &spec)) {
                fprintf(stderr, "qvtesthost: --encode-clip takes CODEC:WxHxFPS:KBPS, not %s\n", v);
                return false;
            }
            // One entry here is enough to make main encode and exit without serving.
            // --clip-seconds and --cache-dir may still follow on the command line, because
            // encodeClips applies them after parsing has ended.
            encodeOnly->push_back(spec);
        }
        else if (arg == "--launch-refuse" || arg == "--rtsp-delay") {
            // A launch refusal is a code from 100 to 999; the RTSP delay is 0 to 600000
            // milliseconds.
            if (!parseLong(v, arg == "--launch-refuse" ? 100 : 0, arg == "--launch-refuse" ? 999 : 600000, &n)) {
                fprintf(stderr, "qvtesthost: bad value for %s: %s\n", arg.c_str(), v);
                return false;
            }
            (arg == "--launch-refuse" ? options->launchRefuse : options->rtspDelayMs) = static_cast<int>(n);
        }
        else if (arg == "--cache-dir") {
            options->cacheDir = v;
        }
        else if (arg == "--frame-log") {
            *frameLog = v;
        }
        else if (arg == "--corrupt-video") {
            if (strcmp(v, "all") == 0) {
                // -1 stands for every frame. It cannot be typed as a number, since parseLong below
                // starts at 0.
                options->corruptVideoFrames = -1;
            }
            else if (parseLong(v, 0, INT32_MAX, &n)) {
                options->corruptVideoFrames = static_cast<int>(n);
            }
            else {
                fprintf(stderr, "qvtesthost: --corrupt-video takes a count or all, not %s\n", v);
                return false;
            }
        }
        else if (arg == "--audio-log") {
            *audioLog = v;
        }
        else if (arg == "--app") {
            testhost::HostApp app{0, ""};
            if (!parseApp(v, &app)) {
                fprintf(stderr, "qvtesthost: --app takes ID:NAME or ID:NAME:hdr, not %s\n", v);
                return false;
            }
            options->apps.push_back(app);
        }
        else if (arg == "--running-game") {
            if (!parseLong(v, 0, INT32_MAX, &n)) {
                fprintf(stderr, "qvtesthost: bad value for %s: %s\n", arg.c_str(), v);
                return false;
            }
            options->runningGame = static_cast<int>(n);
        }
        else if (arg == "--pairing-fault") {
            if (!parsePairingFault(v, options)) {
                fprintf(stderr, "qvtesthost: --pairing-fault takes refuse, refuse:STAGE (1-5) or busy, not %s\n", v);
                return false;
            }
        }
        else {
            fprintf(stderr, "qvtesthost: unknown option %s\n", arg.c_str());
            usage();
            return false;
        }
    }
    return true;
}

// Host-to-client control messages of the open-source host, by stdin command:
// numbers are read in order, the payload is little-endian.
bool hostEventMessage(const std::string& command, std::istringstream& words, uint16_t* type,
                      std::vector<uint8_t>* payload, int* count)
{
    // The width in bytes also sets the largest number accepted: 255 for one byte, 65535 for two.
    struct Field {
        int bytes;
    };
    struct Kind {
        const char* name;
        uint16_t type;
        std::vector<Field> fields;
    };
    // The fields stand in the order in which they are typed, which is not always the order in the
    // payload: rumble gets a prefix and motion is rearranged below.
    static const Kind kinds[] = {
        {"rumble", 0x010B, {{2}, {2}, {2}}},
        {"rumbletriggers", 0x5500, {{2}, {2}, {2}}},
        {"motion", 0x5501, {{2}, {1}, {2}}},
        {"led", 0x5502, {{2}, {1}, {1}, {1}}},
        {"adaptive", 0x5503, {{2}, {1}, {1}, {1}}},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) {
        if (command == k.name) {
            kind = &k;
        }
    }
    // False means only that the command is no host event, and the outputs are untouched. main
    // tries this function last and reports such a command as unknown.
    if (kind == nullptr) {
        return false;
    }
    std::vector<long long> values;
    for (const Field& field : kind->fields) {
        long long value = 0;
        std::string text;
        words >> text;
        // A missing, malformed or too large number becomes 0 and the message is still built:
        // "rumble 0 70000 5" sends a low value of 0, as 70000 does not fit in two bytes.
        if (!parseLong(text.c_str(), 0, field.bytes == 1 ? 0xFF : 0xFFFF, &value)) {
            value = 0;
        }
        values.push_back(value);
    }
    // Appends the lowest byte first: put(0x1234, 2) adds 34, then 12.
    auto put = [payload](long long value, int bytes) {
        for (int i = 0; i < bytes; i++) {
            payload->push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    };
    // The caller passes the same vector and count for each command, so what the last one left has
    // to go.
    payload->clear();
    *type = kind->type;
    *count = 1;
    if (command == "rumble") {
        // With the four reserved bytes in front, a rumble payload is 10 bytes long.
        put(0, 4); // reserved
        put(values[0], 2);
        put(values[1], 2);
        put(values[2], 2);
    }
    else if (command == "motion") {
        // Controller, rate, then type.
        put(values[0], 2);
        // "motion 1 2 100" is typed as controller, type, rate and becomes the bytes 01 00, 64 00,
        // 02.
        put(values[2], 2);
        put(values[1], 1);
    }
    else {
        // The other events keep the typed order: "led 0 255 128 0" becomes 00 00 FF 80 00.
        for (size_t i = 0; i < values.size(); i++) {
            put(values[i], kind->fields[i].bytes);
        }
    }
    // The five bytes from the fields and the twenty parameter bytes make 25. Every parameter byte
    // has a different value, so its position can be told from its content.
    if (command == "adaptive") {
        // Ten parameter bytes per trigger: left 1..10, right 11..20.
        for (int i = 1; i <= 20; i++) {
            put(i, 1);
        }
        std::string countText;
        long long n = 1;
        // COUNT is optional: if it is missing or outside 1 to 100000, *count keeps the 1 set
        // above.
        if (words >> countText && parseLong(countText.c_str(), 1, 100000, &n)) {
            *count = static_cast<int>(n);
        }
    }
    return true;
}

// Encodes (or finds in the cache) each clip; one CLIP line per clip.
int encodeClips(std::vector<testhost::ClipSpec> specs, const testhost::HostOptions& options)
{
    for (testhost::ClipSpec& spec : specs) {
        // parseClip leaves these two fields alone. They have to be set before loadClip, since the
        // cache file is found through both.
        spec.seconds = options.clipSeconds;
        spec.cacheDir = options.cacheDir;
        std::vector<testhost::ClipFrame> frames;
        std::string error;
        // Stops at the first clip that fails. The ones before it stay in the cache, so a later run
        // finds them there.
        if (!testhost::loadClip(spec, &frames, &error)) {
            printf("ERROR clip: %s\n", error.c_str());
            return 1;
        }
        int keyFrames = 0;
        for (const testhost::ClipFrame& frame : frames) {
            keyFrames += frame.key ? 1 : 0;
        }
        // Written with printf because this mode ends before main creates an Output. The flush
        // shows each clip as soon as it is done, which helps as encoding can take a while.
        printf("CLIP %s frames=%zu keyframes=%d\n", testhost::clipCacheName(spec).c_str(), frames.size(), keyFrames);
        fflush(stdout);
    }
    return 0;
}

} // namespace

// Parses the options, fills in defaults, then either encodes clips or serves until quit, end of
// stdin or a signal. The exit status is 2 for bad arguments or a log file that cannot be written,
// 1 when the pipe, the host or an encode fails, and 0 after a normal end.
int main(int argc, char** argv)
{
    testhost::HostOptions options;
    std::string frameLogPath;
    std::string audioLogPath;
    std::vector<testhost::ClipSpec> encodeOnly;
    if (!parseArguments(argc, argv, &options, &frameLogPath, &audioLogPath, &encodeOnly)) {
        return 2;
    }
    if (options.pin.empty()) {
        std::random_device random;
        char pin[8];
        // The zero padding keeps the PIN at four digits: 42 becomes "0042". The READY line tells
        // the reader which PIN was drawn.
        snprintf(pin, sizeof(pin), "%04u", random() % 10000);
        options.pin = pin;
    }
    // Must come before the encode-only branch, so that both modes look in the same directory.
    if (options.cacheDir.empty()) {
        options.cacheDir = testhost::defaultClipCacheDir();
    }
    if (!encodeOnly.empty()) {
        return encodeClips(encodeOnly, options);
    }

    // Sockets and pipes that close under us must not kill the host.
    signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps the pipe out of child processes such as the ffmpeg that loadClip starts.
    // O_NONBLOCK keeps onSignal from hanging in write when the pipe is full.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Declared before the host because the host's callbacks refer to it. Locals are destroyed in
    // reverse order, so the log files close only after the host is gone.
    Output out;
    if (!frameLogPath.empty() && !out.openFrameLog(frameLogPath)) {
        fprintf(stderr, "qvtesthost: cannot write %s\n", frameLogPath.c_str());
        return 2;
    }
    if (!audioLogPath.empty()) {
        if (!out.openAudioLog(audioLogPath)) {
            fprintf(stderr, "qvtesthost: cannot write %s\n", audioLogPath.c_str());
            return 2;
        }
        // Has to be set before the host is built from the options. Without --audio-log it stays
        // unset, so main supplies no audio callback at all.
        options.audioLog = [&out](const std::string& line) { out.audio(line); };
    }

    testhost::StreamHost host(
        options, [&out](const std::string& line) { out.line(line); },
        [&out](const std::string& line) { out.frame(line); });
    std::string error;
    if (!host.start(&error)) {
        out.line("ERROR " + error);
        return 1;
    }
    // Printed only once start has succeeded, so a test can wait for this line before it connects.
    // The ports are asked of the host and not taken from the options. With --hold-pairing the
    // field reads pin=typed, as the PIN then comes through the pin command.
    out.line("READY http=" + std::to_string(host.httpPort()) + " https=" + std::to_string(host.httpsPort()) +
             " pin=" + (options.holdPairingForPin ? std::string("typed") : options.pin));

    uint16_t hostEventType = 0;
    std::vector<uint8_t> hostEventPayload;
    int hostEventCount = 0;
    // Holds input that has no newline yet. A read can end in the middle of a command: "sta" waits
    // here until "ts" and the newline arrive.
    std::string pending;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        // A signal interrupts poll with EINTR. The next round then finds the byte that onSignal
        // wrote and leaves the loop below.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        // Tested before stdin, so a signal ends the loop even if commands are waiting to be read.
        if (fds[1].revents != 0) {
            break;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        char chunk[4096];
        ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
        // End of input ends the host just as quit does, so it does not outlive a test that closes
        // its end of the pipe. An incomplete last line is not run.
        if (got <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(got));
        size_t newline;
        // Runs every complete line in the buffer, since one read may bring several. Testing
        // running stops this at quit, so commands behind it are not executed. A continue in the
        // branches below moves on to the next buffered line, not to poll.
        while (running && (newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // Lets commands with CRLF line ends work; otherwise the carriage return would become
            // part of an application's name.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (command.empty()) {
                continue;
            }
            if (command == "quit") {
                running = false;
            }
            else if (command == "stats") {
                host.printStats();
            }
            else if (command == "game") {
                host.printGame();
            }
            else if (command == "terminate") {
                std::string codeText;
                words >> codeText;
                long long code = 0;
                // The range takes a code written as signed or unsigned: -1 and 0xFFFFFFFF both
                // become the same 32-bit value in the cast below.
                if (!parseLong(codeText.c_str(), INT32_MIN, UINT32_MAX, &code)) {
                    out.line("ERROR terminate needs a code");
                    continue;
                }
                host.terminate(static_cast<uint32_t>(code));
            }
            else if (command == "pin") {
                // Kept as text and not parsed as a number, so that the leading zeros of a PIN like
                // 0042 survive.
                std::string pin;
                words >> pin;
                if (pin.empty() || !options.holdPairingForPin) {
                    out.line(pin.empty() ? "ERROR pin needs the PIN" : "ERROR pin needs --hold-pairing");
                    continue;
                }
                host.enterPin(pin);
            }
            else if (command == "vanish") {
                host.vanish();
            }
            else if (command == "app") {
                // The rest of the line, after one space, is the application.
                const size_t at = line.find(command) + command.size() + 1;
                testhost::HostApp app{0, ""};
                // For "app 7:My Game" at is 4 and the rest is "7:My Game", spaces included, which
                // reading word by word would lose. For a bare "app" at is 4 and the line only 3
                // long; the size test then keeps substr from throwing.
                if (at > line.size() || !parseApp(line.substr(at), &app)) {
                    out.line("ERROR app takes ID:NAME or ID:NAME:hdr");
                    continue;
                }
                out.line("APPS count=" + std::to_string(host.setApp(app)));
            }
            else if (command == "apps-clear") {
                out.line("APPS count=" + std::to_string(host.clearApps()));
            }
            else if (command == "running") {
                std::string idText;
                words >> idText;
                long long id = 0;
                if (!parseLong(idText.c_str(), 0, INT32_MAX, &id)) {
                    out.line("ERROR running takes an application id, 0 for none");
                    continue;
                }
                host.setRunningGame(static_cast<int>(id));
                out.line("GAME current=" + std::to_string(id));
            }
            else if (command == "art") {
                std::string idText;
                words >> idText;
                long long id = 0;
                if (!parseLong(idText.c_str(), 1, INT32_MAX, &id)) {
                    out.line("ERROR art takes an application id first");
                    continue;
                }
                const int appId = static_cast<int>(id);
                const std::string prefix = "ART id=" + std::to_string(appId);
                // Remembers the place after the id. The next word is read ahead to pick out stall
                // and release, and parseArt must be able to read it again.
                const std::streampos rest = words.tellg();
                std::string what;
                words >> what;
                if (what == "stall" || what == "release") {
                    std::string extra;
                    // Both commands must stand alone: "art 7 stall now" gives an error and changes
                    // nothing.
                    if (words >> extra) {
                        out.line("ERROR art " + what + " takes nothing more");
                    }
                    else if (what == "stall") {
                        host.stallArt(appId);
                        out.line(prefix + " stall");
                    }
                    else {
                        out.line(prefix + " released=" + std::to_string(host.releaseArt(appId)));
                    }
                    continue;
                }
                // Reading ahead may have reached the end of the line, as in "art 7 none", and a
                // stream in a failed state would ignore the seek. With nothing after the id,
                // parseArt gets an empty word and the error below is reported.
                words.clear();
                words.seekg(rest);
                testhost::ArtReply art;
                if (!parseArt(words, &art)) {
                    out.line("ERROR art takes ID WxH [RRGGBB], ID garbage, ID 404, ID none, ID stall or ID release");
                    continue;
                }
                // The reply is set before the line is printed, so a test that has read the line
                // can rely on the new art.
                host.setArt(appId, art);
                out.line(prefix + " reply=" + art.describe());
            }
            else if (hostEventMessage(command, words, &hostEventType, &hostEventPayload, &hostEventCount)) {
                // Sends the same message up to the requested number of times and stops at the
                // first failure. One line answers the whole command: "adaptive 0 0 1 2 50" reports
                // a single SENT after 50 messages.
                bool sent = true;
                for (int i = 0; i < hostEventCount && sent; i++) {
                    sent = host.sendHostMessage(hostEventType, hostEventPayload);
                }
                out.line(sent ? "SENT " + command : "ERROR no stream for " + command);
            }
            else {
                out.line("ERROR unknown command: " + command);
            }
        }
    }

    // Quit, end of input and signals all end up here. The final statistics are printed after the
    // shutdown, and out still exists for whatever the host reports meanwhile.
    host.shutdown();
    host.printStats();
    return 0;
}
