// Real H.264, HEVC and AV1 streams from Debian's ffmpeg, sent as a host sends
// them (FEC blocks with our parity, or ISA-L's fed our matrix), through the
// RTP queue and the depacketizer under a table of loss patterns. Every frame
// that must survive is decoded with libavcodec and compared with
// `ffmpeg -f framemd5` of the encoded stream.
#include "VideoTestSupport.h"
#include "../fec/isal_peer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

// Runs encoded video through packetizing, loss, reassembly and decoding, and checks both which
// frames come out and their exact pixels. stream() supplies the encoded frames with one reference
// hash per frame, and runStream() packetizes each frame, thins or reorders its datagrams with a
// LossPattern, and feeds the rest to a Harness. Units polled from the queue go to a Decoder, which
// files a hash under each frame's index. frameLost() predicts the outcome from the datagrams
// alone, so the expected set does not depend on the queue being tested. Encoded streams are kept
// per process in a map and on disk.
constexpr int kFrames = 24;

struct EncodedFrame {
    std::vector<uint8_t> bytes;
    // Taken from the demuxer's packet flag; runStream() uses it to choose the frame type and to
    // decide where decoding can resume after a loss.
    bool key = false;
};

// frames[i] and md5[i] belong to the same picture. That holds because the streams have no
// B-frames, so coded order is display order. Both vectors stay empty when encoding failed.
struct Stream {
    int format = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::vector<EncodedFrame> frames;
    std::vector<std::string> md5;
};

// Encoded streams are shared by the test processes of one build (ctest runs
// each case in a process of its own): each is written under a unique name and
// renamed into place, so concurrent processes never see half a file.
std::string cacheDir()
{
    const char* bin = getenv("QV_BINARY_DIR");
    std::string dir = std::string(bin != nullptr ? bin : "/tmp") + "/video-test-streams";
    // The result is ignored because the directory normally exists already after the first call.
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool run(const std::string& command)
{
    return system(command.c_str()) == 0;
}

// Gives one EncodedFrame per demuxed packet, in file order, or an empty vector when the file
// cannot be opened.
std::vector<EncodedFrame> demux(const std::string& path)
{
    std::vector<EncodedFrame> frames;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        return frames;
    }
    // Packets read while probing are buffered by libavformat, so the loop below still starts at
    // the first frame.
    avformat_find_stream_info(fmt, nullptr);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        EncodedFrame f;
        // The bytes are copied because av_packet_unref() below releases the packet's buffer.
        f.bytes.assign(pkt->data, pkt->data + pkt->size);
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        frames.push_back(std::move(f));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return frames;
}

// Returns one hash per decoded frame of the file, or an empty vector when ffmpeg fails. The result
// is kept next to the stream, under the same write-then-rename scheme.
std::vector<std::string> referenceMd5(const std::string& path)
{
    std::string out = path + ".framemd5";
    std::vector<std::string> md5;
    if (access(out.c_str(), R_OK) != 0) {
        std::string temp = out + "." + std::to_string(getpid());
        if (!run("ffmpeg -nostdin -v error -y -i " + path + " -f framemd5 " + temp) ||
            rename(temp.c_str(), out.c_str()) != 0) {
            return md5;
        }
    }
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Lines starting with '#' are the framemd5 header; the others each describe one frame.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The hash is the last comma-separated field. From "0, 5, 5, 1, 345600, ab12", rfind
        // leaves " ab12" and the erase drops the leading blank.
        size_t comma = line.rfind(',');
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        md5.push_back(hash);
    }
    return md5;
}

// Encodes once per test program: low-latency settings as a host's encoder
// uses them, no B-frames, no informational SEI, a key frame every 8 frames.
const Stream& stream(int format)
{
    // References handed out stay valid as formats are added, since std::map does not move its
    // elements. A failed encode is stored too, so later calls in this process return the empty
    // stream without trying again.
    static std::map<int, Stream> cache;
    auto it = cache.find(format);
    if (it != cache.end()) {
        return it->second;
    }
    const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=60 -frames:v " +
                            std::to_string(kFrames) + " -pix_fmt yuv420p ";
    Stream s;
    s.format = format;
    std::string path;
    std::string command;
    // Each command ends in an explicit -f, because the temporary output name appended later ends
    // in a process id and ffmpeg could not tell the container from it. With 24 frames and a key
    // interval of 8, the key frames are 0, 8 and 16.
    if (format == VIDEO_H264) {
        path = cacheDir() + "/stream.h264";
        command = src + "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 8 -keyint_min 8 "
                        "-sc_threshold 0 -x264-params aud=1 -f h264 ";
        s.codec = AV_CODEC_ID_H264;
    }
    else if (format == VIDEO_HEVC) {
        path = cacheDir() + "/stream.hevc";
        command = src + "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params "
                        "keyint=8:min-keyint=8:scenecut=0:bframes=0:aud=1:repeat-headers=1:info=0:log-level=error "
                        "-f hevc ";
        s.codec = AV_CODEC_ID_HEVC;
    }
    else {
        path = cacheDir() + "/stream.ivf";
        command = src + "-c:v libsvtav1 -preset 12 -g 8 -svtav1-params pred-struct=1:keyint=8 -f ivf ";
        s.codec = AV_CODEC_ID_AV1;
    }
    std::string temp = path + "." + std::to_string(getpid());
    // The encoder runs only when the file is not there yet. The rename comes after a successful
    // exit, so a failed encode never takes the final name.
    bool ready = access(path.c_str(), R_OK) == 0 ||
                 (run(command + temp + " 2>/dev/null") && rename(temp.c_str(), path.c_str()) == 0);
    if (ready) {
        s.frames = demux(path);
        s.md5 = referenceMd5(path);
    }
    return cache[format] = s;
}

// Call decode() once per delivered unit in order, then flush() once, and read md5 only after that.
class Decoder {
public:
    explicit Decoder(AVCodecID id)
    {
        const AVCodec* codec = avcodec_find_decoder(id);
        ctx_ = avcodec_alloc_context3(codec);
        // With one thread there is no frame threading, which would hold back pictures by several
        // packets.
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ok_; }

    void decode(const std::string& data, int64_t pts)
    {
        // av_new_packet() also allocates the zeroed padding that decoders may read past the end of
        // the data.
        av_new_packet(pkt_, (int)data.size());
        memcpy(pkt_->data, data.data(), data.size());
        // The decoder carries pts through to the output frame, so a hash stays tied to its frame
        // index even when earlier frames are missing.
        pkt_->pts = pts;
        avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        receive();
    }

    void flush()
    {
        // A null packet starts draining: held-back frames come out, and the context takes no
        // further packets.
        avcodec_send_packet(ctx_, nullptr);
        receive();
    }

    std::map<int64_t, std::string> md5;

private:
    void receive()
    {
        // Ends on any nonzero result, whether the decoder wants more input or is fully drained.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            auto fmt = (AVPixelFormat)frame_->format;
            // Alignment 1 packs the rows without linesize padding, which would otherwise enter the
            // hash. A 640x360 yuv420p picture is 640 * 360 * 3 / 2 = 345600 bytes.
            int size = av_image_get_buffer_size(fmt, frame_->width, frame_->height, 1);
            std::vector<uint8_t> raw((size_t)size);
            av_image_copy_to_buffer(raw.data(), size, frame_->data, frame_->linesize, fmt, frame_->width,
                                    frame_->height, 1);
            uint8_t digest[16];
            av_md5_sum(digest, raw.data(), size);
            // 32 hex digits and a terminator. Each snprintf writes two digits and a terminator
            // that the next one overwrites.
            char hex[33];
            for (int i = 0; i < 16; i++) {
                snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            }
            md5[frame_->pts] = hex;
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    bool ok_ = false;
};

// What reaches the queue for frame i (index into the sequence).
using LossPattern = std::vector<VideoDatagram> (*)(int i, const std::vector<VideoDatagram>& in);

std::vector<VideoDatagram> keepAll(int, const std::vector<VideoDatagram>& in)
{
    return in;
}

std::vector<VideoDatagram> dropIf(const std::vector<VideoDatagram>& in, const std::function<bool(const VideoDatagram&)>& drop)
{
    std::vector<VideoDatagram> out;
    for (const auto& d : in) {
        if (!drop(d)) {
            out.push_back(d);
        }
    }
    return out;
}

std::vector<VideoDatagram> onePerBlock(int i, const std::vector<VideoDatagram>& in)
{
    // The missing position moves with the frame: in a block of 12 data packets, frame 5 loses
    // packet 5 and frame 14 loses packet 2.
    return dropIf(in, [i](const VideoDatagram& d) { return !d.parity && d.shardIndex == i % d.dataShards; });
}

std::vector<VideoDatagram> parityCountPerBlock(int, const std::vector<VideoDatagram>& in)
{
    // Drops as many data packets as there are parity packets, the most a block can lose. With 12
    // data and 3 parity, packets 0 to 2 go and 9 + 3 = 12 remain, just enough.
    return dropIf(in, [](const VideoDatagram& d) { return !d.parity && d.shardIndex < d.parityShards; });
}

// One more than parity can repair, in the first block of frame 3.
std::vector<VideoDatagram> loseFrame3(int i, const std::vector<VideoDatagram>& in)
{
    if (i != 3) {
        return in;
    }
    // Indexes 0 to parityShards inclusive are parityShards + 1 packets. Other blocks of the frame
    // arrive whole.
    return dropIf(in, [](const VideoDatagram& d) {
        return d.blockIndex == 0 && !d.parity && d.shardIndex <= d.parityShards;
    });
}

// Everything from the middle of frame 10 to the middle of frame 11.
std::vector<VideoDatagram> burstAcrossFrames(int i, const std::vector<VideoDatagram>& in)
{
    if (i == 10) {
        return std::vector<VideoDatagram>(in.begin(), in.begin() + (long)in.size() / 2);
    }
    if (i == 11) {
        return std::vector<VideoDatagram>(in.begin() + (long)in.size() / 2, in.end());
    }
    return in;
}

// Per block: parity first, then the data packets backwards.
std::vector<VideoDatagram> reorderInBlocks(int, const std::vector<VideoDatagram>& in)
{
    std::vector<VideoDatagram> out;
    size_t start = 0;
    while (start < in.size()) {
        // Finds the end of the run with one block index; this relies on a block's datagrams being
        // adjacent in the input.
        size_t end = start;
        while (end < in.size() && in[end].blockIndex == in[start].blockIndex) {
            end++;
        }
        for (size_t k = start; k < end; k++) {
            if (in[k].parity) {
                out.push_back(in[k]);
            }
        }
        // The test compares before it decrements, so the unsigned index does not wrap when start
        // is 0. For start 0 and end 3 it visits 2, 1, 0.
        for (size_t k = end; k-- > start;) {
            if (!in[k].parity) {
                out.push_back(in[k]);
            }
        }
        start = end;
    }
    return out;
}

std::vector<VideoDatagram> duplicates(int, const std::vector<VideoDatagram>& in)
{
    std::vector<VideoDatagram> out;
    for (const auto& d : in) {
        out.push_back(d);
        out.push_back(d);
    }
    return out;
}

// A frame is lost when any of its blocks lacks enough distinct packets.
bool frameLost(const std::vector<VideoDatagram>& all, const std::vector<VideoDatagram>& sent)
{
    // Sets count a duplicated packet once. Data and parity count alike, since any dataShards
    // distinct packets of a block can rebuild it.
    std::map<int, std::set<int>> got;
    for (const auto& d : sent) {
        got[d.blockIndex].insert(d.shardIndex);
    }
    // Walks the full frame rather than what was sent, so a block that vanished entirely is seen:
    // its lookup yields an empty set.
    for (const auto& d : all) {
        if ((int)got[d.blockIndex].size() < d.dataShards) {
            return true;
        }
    }
    return false;
}

struct Case {
    const char* name;
    LossPattern pattern;
};

// Tests below pick entries by position (2, 3 and 4), so add new patterns at the end. Names become
// part of the test names and must stay distinct once punctuation is replaced.
const Case kPatterns[] = {
    {"none", keepAll},
    {"one per block", onePerBlock},
    {"parity count per block", parityCountPerBlock},
    {"one frame lost", loseFrame3},
    {"burst across frames", burstAcrossFrames},
    {"reordered", reorderInBlocks},
    {"duplicated", duplicates},
};

void runStream(int format, const Case& c, bool isalParity = false, bool rfi = false)
{
    const Stream& s = stream(format);
    if (s.frames.size() != (size_t)kFrames || s.md5.size() != (size_t)kFrames) {
        GTEST_SKIP() << "ffmpeg could not encode the test stream";
    }
    ASSERT_TRUE(s.frames[0].key);

    // The packet size here must match the packetizer's below.
    Harness h({.format = format, .packetSize = 1024, .rfi = rfi});
    VideoPacketizerConfig cfg;
    cfg.packetSize = 1024;
    cfg.fecPercentage = 20;
    // Key frames span several blocks.
    cfg.maxDataShardsPerBlock = 12;
    cfg.av1 = format == VIDEO_AV1;
    // Without this the packetizer makes its own parity; with it, ISA-L computes parity from the
    // matrix passed in.
    if (isalParity) {
        cfg.parityEncoder = [](const uint8_t* matrix, int data, int parity, uint8_t* const* d, uint8_t* const* p,
                               int length) { isal_encode(matrix, data, parity, d, p, length); };
    }
    VideoPacketizer packetizer(cfg);
    Decoder decoder(s.codec);
    ASSERT_TRUE(decoder.ok());

    std::set<int64_t> expected;
    bool broken = false;
    int lostFrames = 0;
    for (int i = 0; i < kFrames; i++) {
        const auto& f = s.frames[(size_t)i];
        // Frame type 2 marks a key frame, 1 a predicted one. The timestamp step is 90000 / 60 =
        // 1500 ticks of the 90 kHz RTP video clock.
        auto all = packetizer.packetizeFrame(f.bytes.data(), f.bytes.size(), f.key ? 2 : 1, (uint32_t)i * 1500);
        auto sent = c.pattern(i, all);
        bool lost = frameLost(all, sent);
        lostFrames += lost;
        // A loss breaks every following frame until a key frame arrives whole. If only frame 3 is
        // lost, frames 3 to 7 are not expected and frame 8 is; a lost key frame leaves the stream
        // broken.
        broken = lost || (broken && !f.key);
        if (!broken) {
            expected.insert(i);
        }
        for (const auto& d : sent) {
            h.add(d.bytes);
            FRAME_HANDLE handle;
            PDECODE_UNIT du;
            // Polling after every datagram hands over a frame as soon as it is complete, as a
            // running client would.
            while (CsPollNextVideoFrame(&handle, &du)) {
                std::string data;
                for (PLENTRY e = du->buffers; e != nullptr; e = e->next) {
                    data.append(e->data, (size_t)e->length);
                }
                // The queue's frame indexes start at 1, the stream's at 0.
                EXPECT_EQ(du->frameKind == FRAME_KIND_IDR, s.frames[(size_t)du->frameIndex - 1].key);
                decoder.decode(data, du->frameIndex - 1);
                CsCompleteVideoFrame(handle, SUBMIT_OK);
            }
        }
    }
    // Must come before the comparison, or frames still inside the decoder would look undelivered.
    decoder.flush();

    std::set<int64_t> delivered;
    for (const auto& [pts, md5] : decoder.md5) {
        delivered.insert(pts);
        EXPECT_EQ(md5, s.md5[(size_t)pts]) << "frame " << pts;
    }
    // Equality works both ways: it catches a missing frame and also one delivered although its
    // reference was lost.
    EXPECT_EQ(delivered, expected);
    if (lostFrames > 0 && rfi) {
        EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 0) << "invalidation instead of an IDR frame";
        EXPECT_FALSE(frameFeedbackLogLossRanges().empty());
    }
    else if (lostFrames > 0) {
        EXPECT_GE(frameFeedbackLog.idrRequests.load(), 1) << "a lost frame asks for an IDR frame";
    }
    else {
        EXPECT_EQ((int)expected.size(), kFrames);
    }
}

// The parameters are the video format and an index into kPatterns.
class RealVideo : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(RealVideo, SurvivesLossPattern)
{
    auto [format, pattern] = GetParam();
    SCOPED_TRACE(kPatterns[pattern].name);
    runStream(format, kPatterns[pattern]);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "one per block" for
// HEVC becomes HEVC_one_per_block.
std::string caseName(const testing::TestParamInfo<std::tuple<int, int>>& info)
{
    auto [format, pattern] = info.param;
    std::string codec = format == VIDEO_H264 ? "H264" : format == VIDEO_HEVC ? "HEVC" : "AV1";
    std::string name = kPatterns[pattern].name;
    for (auto& ch : name) {
        if (!isalnum((unsigned char)ch)) {
            ch = '_';
        }
    }
    return codec + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealVideo,
                         testing::Combine(testing::Values(VIDEO_H264, VIDEO_HEVC, VIDEO_AV1),
                                          testing::Range(0, (int)(sizeof(kPatterns) / sizeof(kPatterns[0])))),
                         caseName);

// With reference-frame invalidation a lost frame is reported as a range to
// invalidate; the next key frame (type 2) ends the wait.
TEST(RealVideoInvalidation, LostFrameAsksForInvalidation)
{
    for (int format : {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}) {
        SCOPED_TRACE(format);
        // Entries 3 and 4 are the single lost frame and the burst, the patterns meant to exceed
        // what parity can repair.
        runStream(format, kPatterns[3], false, true);
        runStream(format, kPatterns[4], false, true);
    }
}

// Parity from an independent encoder (ISA-L fed our matrix) repairs the same.
TEST(RealVideoIsal, H264ParityFromIsal)
{
    // Entry 2 drops as many data packets as there is parity, so ISA-L's packets are really used
    // for the repair and wrong parity would show up in the frame hashes.
    runStream(VIDEO_H264, kPatterns[2], true);
}

} // namespace
