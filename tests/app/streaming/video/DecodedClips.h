// Short H.264 clips made by Debian's ffmpeg at test start, and their frames
// decoded by libavcodec as a renderer receives them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace streamtest {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Runs a program found on PATH and waits for it; true when it exited with 0.
inline bool runProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Encodes `frames` frames of a test pattern as an H.264 elementary stream,
// with the colour options given (ffmpeg's -colorspace, -color_range, ...).
inline bool makeClip(const std::string& path, const std::string& size, int frames,
                     const std::vector<std::string>& colourOptions)
{
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=10",
                                     "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), colourOptions.begin(), colourOptions.end());
    args.insert(args.end(), {"-f", "h264", path});
    return runProgram(args);
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every frame of an H.264 elementary stream, in order; empty on any error.
inline std::vector<FramePtr> decodeH264(const std::vector<uint8_t>& stream)
{
    std::vector<FramePtr> frames;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    bool ok = codec != nullptr && parser != nullptr && context != nullptr && packet != nullptr &&
              avcodec_open2(context, codec, nullptr) == 0;

    auto drain = [&]() {
        while (true) {
            FramePtr frame(av_frame_alloc());
            const int result = avcodec_receive_frame(context, frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return;
            }
            if (result < 0) {
                ok = false;
                return;
            }
            frames.push_back(std::move(frame));
        }
    };

    // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE past the end.
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* data = padded.data();
    int remaining = static_cast<int>(stream.size());
    bool flushed = false;
    while (ok && !flushed) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, context, &out, &outSize, data, remaining, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) {
            ok = false;
            break;
        }
        data += used;
        remaining -= used;
        if (outSize > 0) {
            packet->data = out;
            packet->size = outSize;
            ok = avcodec_send_packet(context, packet) == 0;
            drain();
        }
        else if (remaining == 0) {
            if (used == 0) {
                // The parser has given out its last unit: flush the decoder.
                ok = ok && avcodec_send_packet(context, nullptr) == 0;
                drain();
                flushed = true;
            }
        }
    }

    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (parser != nullptr) {
        av_parser_close(parser);
    }
    if (!ok) {
        frames.clear();
    }
    return frames;
}

// A directory of its own under TMPDIR, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qvclips-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace streamtest
