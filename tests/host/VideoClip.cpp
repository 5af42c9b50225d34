/*
 * Turns a clip description into a list of encoded test-pattern frames, keeping the encoded files
 * in a cache directory. loadClip is the way in: it checks the description, derives a file name
 * from it, has ffmpeg create the file if it is not there, and reads it back with libavformat as
 * frames with their bytes, key flag and MD5. The file name is the only link between a description
 * and its cached file, so whatever changes the encoded result must change the name too. Files are
 * written under a temporary name and then renamed, so a half-written clip never has the final
 * name.
 */
#include "VideoClip.h"

#include "Quorvalen.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this. It is passed on so that ffmpeg runs with the
// same environment as the host.
extern char** environ;

namespace testhost {

namespace {

// SVT-AV1 refuses targets above this.
constexpr int kAv1MaxKbps = 100000;

// Rounds to the nearest frame: 2.5 seconds at 25 fps is 62.5 and gives 63. A very short clip still
// gets one frame.
int frameCount(const ClipSpec& spec)
{
    return std::max(1, (int)std::lround(spec.seconds * spec.fps));
}

// The bitrate really used: at least 100, and capped for AV1. The encoder arguments and the cache
// name both take it from here, so AV1 clips asked for at 120000 and at 100000 kbps share one file.
int effectiveKbps(const ClipSpec& spec)
{
    int kbps = std::max(100, spec.bitrateKbps);
    return (spec.format & VIDEO_MASK_AV1) ? std::min(kbps, kAv1MaxKbps) : kbps;
}

// Null marks an unsupported format. loadClip refuses those first, so encode and demux see only the
// six listed here.
const char* codecName(int format)
{
    switch (format) {
    case VIDEO_H264:
        return "h264";
    case VIDEO_HEVC:
        return "hevc";
    case VIDEO_AV1:
        return "av1";
    case VIDEO_H264_444:
        return "h264-444";
    case VIDEO_HEVC_444:
        return "hevc-444";
    case VIDEO_AV1_444:
        return "av1-444";
    default:
        return nullptr;
    }
}

bool makeDirs(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The result comes from this check because create_directories also returns false when the
    // directory already exists. The error_code overloads keep both calls from throwing.
    return std::filesystem::is_directory(path, ec);
}

// The encoder part of the ffmpeg command: low latency, no B-frames, one key
// frame at the start (the clip is shorter than the key frame interval), and a
// rate buffer of one frame (x265: four; with one it overshoots the bitrate
// several times over) so no frame, key frames included, is much larger than
// its share of the bitrate, as a streaming host's encoder is set up.
std::string encoderArguments(const ClipSpec& spec)
{
    const int frames = frameCount(spec);
    const int kbps = effectiveKbps(spec);
    // One frame's share of the bitrate: 3000 kbps at 60 fps gives 50 kbit, so the buffer is 50k
    // for x264 and 200 for x265.
    const int frameKbits = std::max(1, kbps / std::max(1, spec.fps));
    // One more than the number of frames, so the interval never elapses within the clip and no
    // second key frame is due.
    const std::string gop = std::to_string(frames + 1);
    std::string k = std::to_string(kbps);
    if (spec.format & VIDEO_MASK_H264) {
        // Each branch names its output format with -f, because the temporary file's name has no
        // extension from which ffmpeg could tell it. encode splits the string at white space, so
        // no argument in it may contain a space.
        return "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g " + gop + " -keyint_min " + gop +
               " -sc_threshold 0 -x264-params aud=1 -b:v " + k + "k -maxrate " + k + "k -bufsize " +
               std::to_string(frameKbits) + "k -f h264";
    }
    if (spec.format & VIDEO_MASK_HEVC) {
        return "-c:v libx265 -preset ultrafast -tune zerolatency -b:v " + k + "k -x265-params keyint=" + gop +
               ":min-keyint=" + gop +
               ":scenecut=0:bframes=0:aud=1:repeat-headers=1:info=0:log-level=error:vbv-maxrate=" + k +
               ":vbv-bufsize=" + std::to_string(4 * frameKbits) + " -f hevc";
    }
    if (spec.format == VIDEO_AV1_444) {
        // SVT-AV1 encodes 4:2:0 only.
        return "-c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -g " + gop + " -b:v " + k + "k -f ivf";
    }
    return "-c:v libsvtav1 -preset 12 -g " + gop + " -b:v " + k + "k -svtav1-params pred-struct=1:keyint=" + gop +
           " -f ivf";
}

// Returns the end of the file, where the last messages are, on a single line so that it fits into
// a one-line error report. A file that cannot be opened gives an empty string.
std::string readSome(const std::string& path, size_t limit)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > limit) {
        text = text.substr(text.size() - limit);
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

bool encode(const ClipSpec& spec, const std::string& path, std::string* error)
{
    // The process id keeps several hosts apart and the counter several calls within one process,
    // so no two encodes write to the same temporary file.
    static std::atomic<unsigned> counter{0};
    const std::string suffix = ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    // Lies in the same directory as the final file, so the rename stays within one file system and
    // replaces the target in a single step.
    const std::string temp = path + suffix;
    const std::string log = path + suffix + ".log";
    // ffmpeg runs without a shell: the cache path is the user's and must
    // never become part of a command line.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                                         ":rate=" + std::to_string(spec.fps),
                                     "-frames:v", std::to_string(frameCount(spec)), "-pix_fmt",
                                     (spec.format & VIDEO_MASK_444) ? "yuv444p" : "yuv420p"};
    std::istringstream encoder(encoderArguments(spec));
    for (std::string word; encoder >> word;) {
        args.push_back(word);
    }
    // Added whole and not through the word splitting above, so a cache path with spaces stays one
    // argument.
    args.push_back(temp);
    std::vector<char*> argv;
    for (auto& a : args) {
        // These pointers lead into the strings of args, so args must not change from here until
        // the spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: stdout must be the log before stderr is
    // duplicated from it. Stdin comes from /dev/null so that ffmpeg cannot read commands meant for
    // the host.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
        status = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // An ffmpeg killed by a signal counts as failed, as does one that could not be started or
    // waited for.
    bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        *error = "ffmpeg failed: " + readSome(log, 600);
    }
    else if (rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temp + ": " + strerror(errno);
        ok = false;
    }
    unlink(log.c_str());
    // Removes what a failed run left behind. After a successful rename the name no longer exists
    // and the call does nothing.
    unlink(temp.c_str());
    return ok;
}

// Annex B start code at i: its length (3 or 4), else 0.
size_t startCodeAt(const std::vector<uint8_t>& b, size_t i)
{
    // In 00 00 00 01 the long form is found at the first byte, though the short one would match a
    // byte later. A scan from the left therefore keeps the extra zero with its start code.
    if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
        return 3;
    }
    if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
        return 4;
    }
    return 0;
}

// Drops access unit delimiters and SEI messages: the client's depacketizer
// discards them, and without them the bytes the host sends are exactly the
// bytes the client hands to its decoder (what the end-to-end check compares).
std::vector<uint8_t> withoutDelimitersAndSei(const std::vector<uint8_t>& in, bool hevc)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= in.size();) {
        size_t code = startCodeAt(in, i);
        if (code != 0) {
            starts.push_back(i);
            i += code;
        }
        else {
            i++;
        }
    }
    if (starts.empty()) {
        return in;
    }
    // Bytes in front of the first start code belong to no unit and are kept.
    std::vector<uint8_t> out(in.begin(), in.begin() + (long)starts[0]);
    for (size_t n = 0; n < starts.size(); n++) {
        size_t begin = starts[n];
        // A unit runs up to the next start code, so a dropped unit takes its own start code with
        // it.
        size_t end = n + 1 < starts.size() ? starts[n + 1] : in.size();
        size_t header = begin + startCodeAt(in, begin);
        if (header < end) {
            // H.264 keeps the type in the low five bits: 0x65 gives 5 and stays, 0x09 gives 9, a
            // delimiter, and goes. HEVC has it in the six bits above the lowest: 0x46 gives 35,
            // also a delimiter.
            int type = hevc ? (in[header] >> 1) & 0x3F : in[header] & 0x1F;
            bool drop = hevc ? (type == 35 || type == 39 || type == 40) : (type == 6 || type == 9);
            if (drop) {
                continue;
            }
        }
        out.insert(out.end(), in.begin() + (long)begin, in.begin() + (long)end);
    }
    return out;
}

bool demux(const std::string& path, int format, std::vector<ClipFrame>* frames, std::string* error)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        *error = "cannot open " + path;
        return false;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        ClipFrame f;
        f.bytes.assign(pkt->data, pkt->data + pkt->size);
        // AV1 does not use Annex B start codes, so its packets are left as they are.
        if ((format & VIDEO_MASK_AV1) == 0) {
            f.bytes = withoutDelimitersAndSei(f.bytes, (format & VIDEO_MASK_HEVC) != 0);
        }
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        // Taken after the filtering, so the hash belongs to the bytes stored in the frame and not
        // to those in the file.
        f.md5 = md5Hex(f.bytes.data(), f.bytes.size());
        frames->push_back(std::move(f));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    // A decoder can only start at a key frame, so a clip that begins otherwise is refused as a
    // whole.
    if (frames->empty() || !frames->front().key) {
        *error = "clip " + path + " has no frames or does not start with a key frame";
        frames->clear();
        return false;
    }
    return true;
}

} // namespace

std::string md5Hex(const uint8_t* data, size_t length)
{
    uint8_t digest[16];
    av_md5_sum(digest, data, length);
    // 32 digits and a terminator. Each snprintf writes two digits and a zero byte that the next
    // one overwrites; the last lands at index 32.
    char hex[33];
    for (int i = 0; i < 16; i++) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 32);
}

// An H.264 clip of 640x360 at 60 fps, 3000 kbps and 10 seconds is named
// h264-640x360-60fps-3000k-10s-v2.h264. The encoder arguments are not part of the name, so after a
// change to them the v2 must change as well, or clips made with the old ones would still be used.
std::string clipCacheName(const ClipSpec& spec)
{
    const char* codec = codecName(spec.format);
    char seconds[32];
    snprintf(seconds, sizeof(seconds), "%g", spec.seconds);
    const char* ext = (spec.format & VIDEO_MASK_AV1) ? "ivf" : (spec.format & VIDEO_MASK_HEVC) ? "hevc" : "h264";
    return std::string(codec != nullptr ? codec : "unknown") + "-" + std::to_string(spec.width) + "x" +
           std::to_string(spec.height) + "-" + std::to_string(spec.fps) + "fps-" + std::to_string(effectiveKbps(spec)) +
           "k-" + seconds + "s-v2." + ext;
}

std::string defaultClipCacheDir()
{
    const char* xdg = getenv("XDG_CACHE_HOME");
    // Only absolute paths count, as a relative one would make the cache depend on the working
    // directory. An unset or relative value falls through to HOME and then to /tmp.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/quorvalen-testhost";
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.cache/quorvalen-testhost";
    }
    return "/tmp/quorvalen-testhost";
}

bool loadClip(const ClipSpec& spec, std::vector<ClipFrame>* frames, std::string* error)
{
    // Takes the message when the caller passes a null error, so the code below can write to err
    // without asking.
    std::string ignored;
    std::string& err = error != nullptr ? *error : ignored;
    frames->clear();
    if (codecName(spec.format) == nullptr) {
        err = "unsupported video format " + std::to_string(spec.format);
        return false;
    }
    // The sides must be even because 4:2:0 stores chroma at half the width and height. Writing
    // !(seconds > 0) also refuses NaN, which would pass seconds <= 0.
    if (spec.width < 16 || spec.height < 16 || spec.width % 2 != 0 || spec.height % 2 != 0 || spec.fps <= 0 ||
        spec.fps > 1000 || !(spec.seconds > 0) || spec.seconds > 600) {
        err = "bad clip size, frame rate or length";
        return false;
    }
    const std::string dir = spec.cacheDir.empty() ? defaultClipCacheDir() : spec.cacheDir;
    if (dir.find('\'') != std::string::npos) {
        err = "the cache directory name must not contain a single quote";
        return false;
    }
    if (!makeDirs(dir)) {
        err = "cannot create cache directory " + dir;
        return false;
    }
    const std::string path = dir + "/" + clipCacheName(spec);
    // A readable file of that name is used without encoding; otherwise encode has to create it
    // first. Its message is already in err when it fails.
    if (access(path.c_str(), R_OK) != 0 && !encode(spec, path, &err)) {
        return false;
    }
    return demux(path, spec.format, frames, &err);
}

} // namespace testhost
