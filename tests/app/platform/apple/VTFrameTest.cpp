// The decode path of the Apple stand-in: software-decoded pictures become
// VideoToolbox frames (a pixel buffer owned by the frame) and read back to
// the picture ffmpeg's own conversion gives; their colour and HDR metadata
// travel with them; the buffer lives exactly as long as a reference to it;
// the VideoToolbox device context exists only while a test switches the
// stand-in's decoding on, and libavcodec decodes cleanly with it set.
#include "qvapple/decodestandin.h"
#include "qvapple/hwcontext.h"
#include "qvapple/vtframe.h"

#include <CoreVideo/CoreVideo.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/md5.h>
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Turns software-decoded pictures into VideoToolbox frames through the qvapple functions and
// checks what comes back, bit for bit or field by field. The clips come from the ffmpeg program,
// started by runProgram and kept on disk by encodeClip, so a clip has to be encoded before
// ffmpegFrameMd5s or decodeClip can use it. decodeClip is the shared path: it pushes a clip
// through libavcodec and hands each picture to the test's callback, which wraps it, reads it back
// and compares. The decoding switch is state outside the tests, so a test that needs it holds a
// DecodeEnabled before asking for a device context.
extern char** environ;

namespace {

struct FrameDeleter {
    // av_frame_free wants the address of the pointer and nulls it; here that is the deleter's own
    // copy. Freeing the frame also drops its buffer references, which is what the lifetime tests
    // watch when they reset a FramePtr.
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Turns the stand-in's decoding on for one test.
class DecodeEnabled
{
public:
    // Has to come before createVideoToolboxDeviceContext, which returns ENOSYS while the switch is
    // off.
    DecodeEnabled() { qvapple::setVideoToolboxDecodeEnabled(true); }
    // Runs on an early return from a failed ASSERT too. It sets false, not the earlier value, so
    // of two nested objects the inner one would end decoding for both.
    ~DecodeEnabled() { qvapple::setVideoToolboxDecodeEnabled(false); }
    // A copy would switch decoding off when it died, while the first object is still in scope.
    DecodeEnabled(const DecodeEnabled&) = delete;
    DecodeEnabled& operator=(const DecodeEnabled&) = delete;
};

// Runs a program found through PATH and waits for it; true only when it started and exited by
// itself with status 0. The arguments are taken by value because argv points into these very
// strings, which must outlive the spawn call.
bool runProgram(std::vector<std::string> args, const std::string& stdoutPath = "")
{
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // The spawned program finds the end of its arguments by this null entry.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutPath.empty()) {
        // Opened in the child as descriptor 1, so this process keeps its own standard output. With
        // an empty path the child inherits ours.
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    // The result is the error number itself, 0 for success; pid is only meaningful in that case.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    // Waiting also reaps the child. WEXITSTATUS means something only after WIFEXITED, so a child
    // ended by a signal counts as a failure.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string clipDirectory()
{
    const char* binary = getenv("QV_BINARY_DIR");
    std::string dir = std::string(binary != nullptr ? binary : "/tmp") + "/vtframe-clips";
    // The result is not looked at, as the directory usually exists already from an earlier case.
    // If it cannot be made, the encoding into it fails and encodeClip returns an empty path.
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Encodes ffmpeg's moving test pattern once per build directory (cases run
// side by side: each writes its own file and renames it into place).
std::string encodeClip(const std::string& name, const std::vector<std::string>& encoder)
{
    const std::string path = clipDirectory() + "/" + name;
    struct stat st;
    // An empty file counts as absent and is encoded again. A clip is found by its name alone, so
    // changed encoder arguments need a new name or a cleared directory to take effect.
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        return path;
    }
    // Order matters to ffmpeg: the lavfi options describe the input, what follows it describes the
    // output, and the output path must come last. The six frames asked for here are the six the
    // tests count.
    std::vector<std::string> args = {"ffmpeg",  "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-y",      "-f",           "lavfi",     "-i",    "testsrc2=size=320x180:rate=30",
                                     "-frames:v", "6"};
    args.insert(args.end(), encoder.begin(), encoder.end());
    // The process id keeps parallel cases apart. The name no longer ends in the clip's extension,
    // so ffmpeg cannot tell the container from it; that is why each encoder list names one with
    // -f.
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    args.push_back(temp);
    // The rename stays within one directory and replaces the target in one step, so another case
    // sees either no clip or a whole one.
    if (!runProgram(args) || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return "";
    }
    return path;
}

// What `ffmpeg -f framemd5` gives for the clip decoded to pixelFormat: one
// MD5 per frame of its planes packed without padding.
std::vector<std::string> ffmpegFrameMd5s(const std::string& clip, const std::string& pixelFormat)
{
    // Written beside the clip and removed again below; the process id keeps two cases reading the
    // same clip from sharing it.
    const std::string out = clip + "." + pixelFormat + ".framemd5." + std::to_string(getpid());
    std::vector<std::string> md5s;
    if (runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", clip, "-pix_fmt", pixelFormat,
                    "-f", "framemd5", "-"},
                   out)) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // framemd5 starts with header lines marked by a hash sign; only the others stand for
            // frames.
            if (line.empty() || line[0] == '#') {
                continue;
            }
            // The MD5 is the last comma-separated field. A line such as "0, 0, 0, 1, 86400,
            // 5d41..." gives " 5d41..." after the last comma, and the leading space is erased
            // next.
            const size_t comma = line.rfind(',');
            std::string md5 = line.substr(comma + 1);
            md5.erase(0, md5.find_first_not_of(' '));
            md5s.push_back(md5);
        }
    }
    unlink(out.c_str());
    // Empty when ffmpeg failed, which the caller's check for six entries catches.
    return md5s;
}

// Hashes a picture the way framemd5 does, so the two can be compared as text; empty when the
// format or size gives no valid buffer size.
std::string frameMd5(const AVFrame* frame)
{
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // Alignment 1 means rows without padding: NV12 at 320x180 takes 57600 bytes of luma and 28800
    // of chroma, 86400 together.
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size <= 0) {
        return "";
    }
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    // Copies row by row by linesize, so the padding a pixel buffer keeps at the end of its rows
    // never enters the hash.
    av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format, frame->width, frame->height,
                            1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    char hex[33];
    for (int i = 0; i < 16; i++) {
        // Each call writes two digits and a terminator that the next call overwrites. The last one
        // fills hex[30] to hex[32], hence 33 characters.
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 32);
}

// Decodes every frame of the clip with the named libavcodec decoder, its
// hw_device_ctx set to deviceContext when one is given (as the VideoToolbox
// renderers set it); false when anything fails.
bool decodeClip(const std::string& path, const char* decoderName, AVBufferRef* deviceContext,
                const std::function<void(const AVFrame*)>& onFrame)
{
    AVFormatContext* format = nullptr;
    // A failed open leaves nothing allocated, so this is the one place that may return without the
    // cleanup at the end.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
        return false;
    }
    // Exactly one stream is required, which is what makes streams[0] below the video.
    bool ok = avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1;
    const AVCodec* codec = avcodec_find_decoder_by_name(decoderName);
    // The context stays null when an earlier step failed, and the next line turns that back into
    // ok == false before anything is read through it.
    AVCodecContext* context = ok && codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    ok = context != nullptr && avcodec_parameters_to_context(context, format->streams[0]->codecpar) >= 0;
    if (ok && deviceContext != nullptr) {
        // The codec context gets a reference of its own and drops it in avcodec_free_context; the
        // caller's stays the caller's to release.
        context->hw_device_ctx = av_buffer_ref(deviceContext);
        ok = context->hw_device_ctx != nullptr;
    }
    ok = ok && avcodec_open2(context, codec, nullptr) == 0;

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Hands over the pictures that are ready. EAGAIN means the decoder wants another packet and
    // EOF that it is fully drained; both are a normal end, any other code is a failure.
    auto drain = [&]() {
        int err = 0;
        while ((err = avcodec_receive_frame(context, frame)) == 0) {
            onFrame(frame);
            // The picture is given up as soon as the callback returns, so a callback that wants to
            // keep it must take its own reference.
            av_frame_unref(frame);
        }
        return err == AVERROR(EAGAIN) || err == AVERROR_EOF;
    };
    while (ok && av_read_frame(format, packet) >= 0) {
        ok = avcodec_send_packet(context, packet) >= 0 && drain();
        // Done after a failed send as well, since the packet's data belongs to this loop.
        av_packet_unref(packet);
    }
    if (ok) {
        // A null packet tells the decoder that the stream is over. Pictures it still holds back
        // come out only now; without this step the frame counts could fall short of six.
        ok = avcodec_send_packet(context, nullptr) >= 0 && drain();
    }
    // Reached on success and failure alike; these calls accept what was never allocated.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return ok;
}

// Plane MD5s: each stream's pictures, wrapped and read back, against ffmpeg's
// own conversion of the stream to the buffer type's layout.
struct StreamCase {
    // Ends the test's name, so gtest allows only letters, digits and underscores, and no two rows
    // may share one.
    const char* name;
    // File name in the clip directory; rows with different encoder arguments must not share it.
    const char* clip;
    std::vector<std::string> encoder;
    const char* decoder;
    // FFmpeg's name for the layout, used twice: as the -pix_fmt of the reference conversion and as
    // the expected software format of the wrapped frame.
    const char* readBackFormat;
    OSType bufferType;
};

// Covers 4:2:0 and 4:4:4 in 8 and 10 bits, each read back with interleaved chroma. The 10-bit
// layouts keep a sample in the high bits of a 16-bit word: 512 in yuv420p10le becomes 512 << 6 =
// 32768 in p010le. The device context test walks the same rows, so a new row extends both.
const StreamCase kStreamCases[] = {
    {"H264", "h264-420.h264",
     {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0", "-f", "h264"},
     "h264", "nv12", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {"HevcMain10", "hevc-main10.hevc",
     {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
      "log-level=error:bframes=0", "-f", "hevc"},
     "hevc", "p010le", kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
    {"Hevc444", "hevc-444.hevc",
     {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv444p", "-x265-params", "log-level=error:bframes=0",
      "-f", "hevc"},
     "hevc", "nv24", kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange},
    {"Hevc444Main10", "hevc-444-10.hevc",
     {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv444p10le", "-x265-params",
      "log-level=error:bframes=0", "-f", "hevc"},
     "hevc", "p410le", kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange},
    {"Av1", "av1-420.ivf",
     {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-pix_fmt", "yuv420p", "-f", "ivf"},
     "libdav1d", "nv12", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
};

class VTFrameStreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(VTFrameStreamTest, WrappedPicturesReadBackAsFfmpegConvertsThem)
{
    const StreamCase& c = GetParam();
    const std::string clip = encodeClip(c.clip, c.encoder);
    ASSERT_FALSE(clip.empty()) << "encoding " << c.clip;
    const std::vector<std::string> expected = ffmpegFrameMd5s(clip, c.readBackFormat);
    // Without this count a failed reference run and a failed decode could compare as two equal
    // empty lists.
    ASSERT_EQ(expected.size(), 6u);

    DecodeEnabled enabled;
    AVBufferRef* device = nullptr;
    ASSERT_EQ(qvapple::createVideoToolboxDeviceContext(&device), 0);

    std::vector<std::string> mappedMd5s;
    std::vector<std::string> transferredMd5s;
    // An ASSERT inside the callback leaves only the callback, and decoding goes on. The picture's
    // MD5 is then missing from a list, so the comparisons at the end fail too.
    const bool decoded = decodeClip(clip, c.decoder, device, [&](const AVFrame* sw) {
        FramePtr vt(av_frame_alloc());
        ASSERT_EQ(qvapple::createVideoToolboxFrame(vt.get(), sw), 0);
        EXPECT_EQ(vt->format, AV_PIX_FMT_VIDEOTOOLBOX);
        EXPECT_EQ(vt->width, sw->width);
        EXPECT_EQ(vt->height, sw->height);
        // With no frames context there is no sw_format to look up; the layout is asked from
        // videoToolboxFrameSoftwareFormat instead.
        EXPECT_EQ(vt->hw_frames_ctx, nullptr);
        // FFmpeg's convention for AV_PIX_FMT_VIDEOTOOLBOX puts the CVPixelBufferRef in data[3];
        // the other data pointers are not planes.
        auto buffer = reinterpret_cast<CVPixelBufferRef>(vt->data[3]);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(vt->buf[0]->data, vt->data[3]) << "buf[0] owns the buffer";
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), c.bufferType);
        // The std::string on the other side makes this compare the names' text, not two pointers.
        EXPECT_EQ(av_get_pix_fmt_name(qvapple::videoToolboxFrameSoftwareFormat(vt.get())),
                  std::string(c.readBackFormat));

        FramePtr mapped(av_frame_alloc());
        ASSERT_EQ(qvapple::mapVideoToolboxFrame(mapped.get(), vt.get()), 0);
        EXPECT_EQ(mapped->data[0], CVPixelBufferGetBaseAddressOfPlane(buffer, 0)) << "mapping copies nothing";
        mappedMd5s.push_back(frameMd5(mapped.get()));

        FramePtr copied(av_frame_alloc());
        ASSERT_EQ(qvapple::transferVideoToolboxFrame(copied.get(), vt.get()), 0);
        // Both frames are alive here, so different addresses prove that the transfer made memory
        // of its own.
        EXPECT_NE(copied->data[0], mapped->data[0]);
        transferredMd5s.push_back(frameMd5(copied.get()));
    });
    // Released before the assertions, so that a failing one does not leak it.
    av_buffer_unref(&device);
    ASSERT_TRUE(decoded);
    // The lists are compared in order, so swapped or missing pictures fail as well as changed
    // ones.
    EXPECT_EQ(mappedMd5s, expected);
    EXPECT_EQ(transferredMd5s, expected);
}

// The row's name becomes the suffix, as in
// Streams/VTFrameStreamTest.WrappedPicturesReadBackAsFfmpegConvertsThem/H264.
INSTANTIATE_TEST_SUITE_P(Streams, VTFrameStreamTest, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// Colour tags and HDR10 metadata as x265 writes them reach the VideoToolbox
// frame and its read-back; the buffer type follows the range.
struct ColourCase {
    const char* name;
    const char* clip;
    const char* pixelFormat;
    const char* x265Params;
    OSType bufferType;
    AVColorRange range;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace space;
    // FFmpeg's values sit one above the number x265 takes, because 0 means unspecified:
    // chromaloc=2 arrives as AVCHROMA_LOC_TOPLEFT (3), chromaloc=1 as AVCHROMA_LOC_CENTER (2).
    AVChromaLocation chroma;
    // Whether the clip carries mastering display and light level data; when false, the test
    // insists that none appears.
    bool hdr;
};

// In the master-display string chromaticities count in steps of 1/50000 and luminances in steps of
// 1/10000 cd/m2, so L(10000000,1) is 1000 down to 0.0001 cd/m2. max-cll gives MaxCLL, then
// MaxFALL.
const ColourCase kColourCases[] = {
    {"Hdr10", "hevc-hdr10.hevc", "yuv420p10le",
     "log-level=error:bframes=0:range=limited:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:chromaloc=2:"
     "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
     kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, AVCOL_RANGE_MPEG, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084,
     AVCOL_SPC_BT2020_NCL, AVCHROMA_LOC_TOPLEFT, true},
    {"FullRange709", "hevc-full709-420.hevc", "yuv420p",
     "log-level=error:bframes=0:range=full:colorprim=bt709:transfer=bt709:colormatrix=bt709:chromaloc=1",
     kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709,
     AVCOL_SPC_BT709, AVCHROMA_LOC_CENTER, false},
};

class VTFrameColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(VTFrameColourTest, ColourFieldsAndHdrMetadataAreCarried)
{
    const ColourCase& c = GetParam();
    const std::string clip = encodeClip(c.clip, {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", c.pixelFormat,
                                                 "-x265-params", c.x265Params, "-f", "hevc"});
    ASSERT_FALSE(clip.empty());

    int frames = 0;
    int hdrFrames = 0;
    // No device context and no DecodeEnabled: wrapping and mapping work with the decoding switch
    // off.
    ASSERT_TRUE(decodeClip(clip, "hevc", nullptr, [&](const AVFrame* sw) {
        FramePtr vt(av_frame_alloc());
        ASSERT_EQ(qvapple::createVideoToolboxFrame(vt.get(), sw), 0);
        FramePtr back(av_frame_alloc());
        ASSERT_EQ(qvapple::mapVideoToolboxFrame(back.get(), vt.get()), 0);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(reinterpret_cast<CVPixelBufferRef>(vt->data[3])), c.bufferType);

        // The same checks run on the wrapped frame and on its read-back, so a field lost in either
        // step shows, and the trace says in which.
        for (const AVFrame* f : {static_cast<const AVFrame*>(vt.get()), static_cast<const AVFrame*>(back.get())}) {
            SCOPED_TRACE(f == vt.get() ? "VideoToolbox frame" : "read back");
            EXPECT_EQ(f->color_range, c.range);
            EXPECT_EQ(f->color_primaries, c.primaries);
            EXPECT_EQ(f->color_trc, c.transfer);
            EXPECT_EQ(f->colorspace, c.space);
            EXPECT_EQ(f->chroma_location, c.chroma);
            EXPECT_EQ(f->pts, sw->pts);
            EXPECT_EQ(f->key_frame, sw->key_frame);

            const AVFrameSideData* mastering = av_frame_get_side_data(f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
            const AVFrameSideData* light = av_frame_get_side_data(f, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
            if (!c.hdr) {
                EXPECT_EQ(mastering, nullptr);
                EXPECT_EQ(light, nullptr);
                continue;
            }
            // x265 writes the SEI on key frames; the decoder hands it on
            // with those frames.
            if (!sw->key_frame) {
                continue;
            }
            ASSERT_NE(mastering, nullptr);
            ASSERT_NE(light, nullptr);
            const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(mastering->data);
            // The numbers are valid only where these flags are set, so the flags are asserted
            // first.
            ASSERT_TRUE(m->has_primaries);
            ASSERT_TRUE(m->has_luminance);
            // FFmpeg orders the primaries R, G, B.
            const double primaries[3][2] = {{34000, 16000}, {13250, 34500}, {7500, 3000}};
            for (int i = 0; i < 3; i++) {
                // The string lists G, B, R while the array starts with red: 34000 / 50000 = 0.68
                // for its x and 16000 / 50000 = 0.32 for its y.
                EXPECT_DOUBLE_EQ(av_q2d(m->display_primaries[i][0]), primaries[i][0] / 50000);
                EXPECT_DOUBLE_EQ(av_q2d(m->display_primaries[i][1]), primaries[i][1] / 50000);
            }
            EXPECT_DOUBLE_EQ(av_q2d(m->white_point[0]), 15635.0 / 50000);
            EXPECT_DOUBLE_EQ(av_q2d(m->white_point[1]), 16450.0 / 50000);
            EXPECT_DOUBLE_EQ(av_q2d(m->max_luminance), 1000.0);
            EXPECT_DOUBLE_EQ(av_q2d(m->min_luminance), 0.0001);
            const auto* l = reinterpret_cast<const AVContentLightMetadata*>(light->data);
            EXPECT_EQ(l->MaxCLL, 1000u);
            EXPECT_EQ(l->MaxFALL, 400u);
            // Counts the frame and its read-back separately, so one key frame adds two.
            hdrFrames++;
        }
        // Not reached when an ASSERT above left the callback, which makes the total below fall
        // short.
        frames++;
    }));
    EXPECT_EQ(frames, 6);
    if (c.hdr) {
        EXPECT_GE(hdrFrames, 2) << "the key frame and its read-back";
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, VTFrameColourTest, testing::ValuesIn(kColourCases),
                         [](const testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

// A software picture for the lifetime cases.
FramePtr grey420(int width, int height)
{
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // Format and size must be set before this call, as it works out the planes from them; 0 lets
    // FFmpeg choose the alignment.
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->buf[p] != nullptr; p++) {
        // Fills whole buffers, padding included. 0x80 is mid grey as luma and neutral as chroma,
        // and it gives the mapping test a byte value to look for.
        memset(frame->buf[p]->data, 0x80, frame->buf[p]->size);
    }
    return frame;
}

// The frame holds one retain of the buffer, shared by all its references;
// the buffer goes with the last one (AddressSanitizer reports a use after
// that, and a buffer never released as a leak).
TEST(VTFrameLifetimeTest, BufferGoesWithTheLastFrameReference)
{
    FramePtr sw = grey420(64, 48);
    ASSERT_NE(sw, nullptr);
    FramePtr first(av_frame_alloc());
    ASSERT_EQ(qvapple::createVideoToolboxFrame(first.get(), sw.get()), 0);
    auto buffer = reinterpret_cast<CVPixelBufferRef>(first->data[3]);
    // The count goes 1 here, 2 with the mapping, 3 with the test's own retain, 2 once both frames
    // are gone and 1 after unmapping.
    EXPECT_EQ(CFGetRetainCount(buffer), 1);

    FramePtr second(av_frame_alloc());
    ASSERT_EQ(av_frame_ref(second.get(), first.get()), 0);
    EXPECT_EQ(second->data[3], first->data[3]);
    EXPECT_EQ(CFGetRetainCount(buffer), 1) << "frame references share the frame's one retain";

    // A mapped read-back keeps the buffer (and its lock) for itself.
    FramePtr mapped(av_frame_alloc());
    ASSERT_EQ(qvapple::mapVideoToolboxFrame(mapped.get(), second.get()), 0);
    EXPECT_EQ(CFGetRetainCount(buffer), 2);

    // The test's own retain shows when the frames give theirs back.
    CVPixelBufferRetain(buffer);
    // The count stays at 3 because second still shares the frames' one retain.
    first.reset();
    EXPECT_EQ(CFGetRetainCount(buffer), 3);
    second.reset();
    EXPECT_EQ(CFGetRetainCount(buffer), 2) << "the last frame reference released the buffer";
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess) << "the mapping holds a lock";
    // Puts back the lock the line above took away, so the mapping's own unlock finds one to undo.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
    // The mapped planes are still the buffer's, and readable.
    EXPECT_EQ(mapped->data[0][0], 0x80);
    // Gives back the lock and the retain together, leaving only the test's retain.
    mapped.reset();
    EXPECT_EQ(CFGetRetainCount(buffer), 1);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnError) << "unmapping unlocked it";
    // The last retain; the buffer is freed here and must not be touched afterwards.
    CVPixelBufferRelease(buffer);
}

TEST(VTFrameLifetimeTest, CroppedFrameReadsBackItsVisiblePart)
{
    FramePtr sw = grey420(64, 48);
    ASSERT_NE(sw, nullptr);
    FramePtr vt(av_frame_alloc());
    ASSERT_EQ(qvapple::createVideoToolboxFrame(vt.get(), sw.get()), 0);
    // As the decoder crops a padded hardware frame: only its size shrinks.
    vt->crop_right = 8;
    vt->crop_bottom = 16;
    // A hardware frame's data pointers cannot be moved to a new corner, so FFmpeg only takes the
    // right and bottom crop off the size: 64 - 8 = 56 and 48 - 16 = 32.
    ASSERT_EQ(av_frame_apply_cropping(vt.get(), 0), 0);
    ASSERT_EQ(vt->width, 56);
    ASSERT_EQ(vt->height, 32);
    FramePtr back(av_frame_alloc());
    ASSERT_EQ(qvapple::transferVideoToolboxFrame(back.get(), vt.get()), 0);
    EXPECT_EQ(back->width, 56);
    EXPECT_EQ(back->height, 32);
    EXPECT_EQ(back->format, AV_PIX_FMT_NV12);

    // A frame larger than its buffer has no picture to read.
    vt->width = 65;
    FramePtr refused(av_frame_alloc());
    EXPECT_EQ(qvapple::mapVideoToolboxFrame(refused.get(), vt.get()), AVERROR(EINVAL));
    // A refused mapping leaves the destination without a buffer.
    EXPECT_EQ(refused->buf[0], nullptr);
}

TEST(VTFrameLifetimeTest, RefusesWhatIsNotAPictureItCanHold)
{
    // One destination serves all the refusals, and the checks on it show that each left it as
    // av_frame_alloc made it, with no buffer and format -1.
    FramePtr vt(av_frame_alloc());
    // 4:2:2 has no buffer type here.
    FramePtr yuv422(av_frame_alloc());
    yuv422->format = AV_PIX_FMT_YUV422P;
    yuv422->width = 16;
    yuv422->height = 16;
    ASSERT_EQ(av_frame_get_buffer(yuv422.get(), 0), 0);
    // The codes differ on purpose for callers: ENOSYS for a picture with no matching buffer type,
    // EINVAL below for a frame of the wrong kind.
    EXPECT_EQ(qvapple::createVideoToolboxFrame(vt.get(), yuv422.get()), AVERROR(ENOSYS));
    EXPECT_EQ(vt->buf[0], nullptr);
    EXPECT_EQ(vt->format, -1);

    // A software frame is no VideoToolbox frame to read back.
    FramePtr sw = grey420(16, 16);
    EXPECT_EQ(qvapple::videoToolboxFrameSoftwareFormat(sw.get()), AV_PIX_FMT_NONE);
    EXPECT_EQ(qvapple::mapVideoToolboxFrame(vt.get(), sw.get()), AVERROR(EINVAL));
    EXPECT_EQ(qvapple::transferVideoToolboxFrame(vt.get(), sw.get()), AVERROR(EINVAL));
    EXPECT_EQ(vt->buf[0], nullptr);
}

// This FFmpeg has no VideoToolbox device type, so the stand-in makes the
// context; by default it fails as creating the device fails without
// VideoToolbox.
TEST(VTDeviceContextTest, FailsUnlessTheStandInDecodes)
{
    EXPECT_EQ(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VIDEOTOOLBOX), nullptr);
    // Holds only if every earlier test in this process switched decoding off again, as
    // DecodeEnabled does.
    ASSERT_FALSE(qvapple::isVideoToolboxDecodeEnabled());

    // A non-null marker that is never followed; finding null afterwards proves that the failing
    // call wrote its output.
    AVBufferRef* device = reinterpret_cast<AVBufferRef*>(0x1);
    EXPECT_EQ(qvapple::createVideoToolboxDeviceContext(&device), AVERROR(ENOSYS));
    EXPECT_EQ(device, nullptr);
    // The switch is still off, so EINVAL instead of ENOSYS shows that the argument is judged
    // first.
    EXPECT_EQ(qvapple::createVideoToolboxDeviceContext(nullptr), AVERROR(EINVAL));

    DecodeEnabled enabled;
    ASSERT_EQ(qvapple::createVideoToolboxDeviceContext(&device), 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(reinterpret_cast<const AVHWDeviceContext*>(device->data)->type, AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    AVBufferRef* second = av_buffer_ref(device);
    // Only the first reference goes; the context has to stay readable through the second.
    av_buffer_unref(&device);
    EXPECT_EQ(reinterpret_cast<const AVHWDeviceContext*>(second->data)->type, AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    av_buffer_unref(&second);
}

// Software decoders with the context as hw_device_ctx decode every frame
// and free it with themselves (AddressSanitizer and its leak check watch).
TEST(VTDeviceContextTest, SoftwareDecodersTakeItAsTheirDevice)
{
    DecodeEnabled enabled;
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.name);
        const std::string clip = encodeClip(c.clip, c.encoder);
        ASSERT_FALSE(clip.empty());
        AVBufferRef* device = nullptr;
        // A fresh context for each row, so the count checked below depends on that row's decoder
        // alone.
        ASSERT_EQ(qvapple::createVideoToolboxDeviceContext(&device), 0);
        int frames = 0;
        EXPECT_TRUE(decodeClip(clip, c.decoder, device, [&](const AVFrame*) { frames++; }));
        EXPECT_EQ(frames, 6);
        // Only the test's reference may be left; 2 would mean that the freed codec context kept
        // one.
        EXPECT_EQ(av_buffer_get_ref_count(device), 1) << "the decoder gave its reference back";
        av_buffer_unref(&device);
    }
}

// Which decoders offer the VideoToolbox configuration: only while the
// switch is on, only software decoders of the three codecs that give
// pictures.
TEST(VTDecodeStandInTest, ConfigurationOfferedOnlyWhileSwitchedOn)
{
    const AVCodec* h264 = avcodec_find_decoder_by_name("h264");
    ASSERT_NE(h264, nullptr);
    // The same decoder is asked again below with the switch on, so the switch alone makes the
    // difference.
    EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(h264), nullptr);

    DecodeEnabled enabled;
    const AVCodecHWConfig* config = qvapple::videoToolboxStandInHwConfig(h264);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->pix_fmt, AV_PIX_FMT_VIDEOTOOLBOX);
    EXPECT_EQ(config->device_type, AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    EXPECT_EQ(config->methods, AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX);
    EXPECT_TRUE(qvapple::isVideoToolboxStandInHwConfig(config));
    EXPECT_FALSE(qvapple::isVideoToolboxStandInHwConfig(nullptr));
    const AVCodecHWConfig* own = avcodec_get_hw_config(h264, 0);
    if (own != nullptr) {
        EXPECT_FALSE(qvapple::isVideoToolboxStandInHwConfig(own));
    }

    for (const char* name : {"hevc", "libdav1d"}) {
        // Compared with the pointer H.264 got: the three decoders share one configuration object.
        EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(avcodec_find_decoder_by_name(name)), config) << name;
    }
    // FFmpeg's native av1 decoder needs hardware to give pictures, so it is refused although
    // libdav1d, for the same codec, is accepted.
    for (const char* name : {"av1", "mpeg2video", "vp9"}) {
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        // A null codec is refused as well, so a decoder missing from the build would pass the next
        // check without testing anything.
        ASSERT_NE(codec, nullptr) << name;
        EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(codec), nullptr) << name;
    }
    // Same codec as the accepted h264 decoder, but an encoder, so matching the codec id alone
    // would not be enough.
    EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(avcodec_find_encoder_by_name("libx264")), nullptr);
    EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(nullptr), nullptr);
    // Hardware decoders have hardware of their own.
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (av_codec_is_decoder(codec) && (codec->capabilities & AV_CODEC_CAP_HARDWARE) != 0) {
            EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(codec), nullptr) << codec->name;
        }
    }
}

}  // namespace
