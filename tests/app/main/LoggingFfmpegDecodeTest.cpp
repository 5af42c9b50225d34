// libavcodec's own messages through the installed FFmpeg handler: an H.264
// clip with four slices per frame, made with the ffmpeg command line and
// damaged here, decoded by four slice threads that report errors at once.
#include "LogTestSupport.h"

#include <QProcess>
#include <QRegularExpression>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <random>
#include <vector>

using logtest::kStamp;
using logtest::SinkTest;

namespace {

// Yields the raw H.264 bytes, or an empty array when the tool cannot start, runs over two minutes,
// crashes, exits non-zero or leaves no readable file; the test asserts on that. Ten frames of four
// slices give about 40 slices to damage.
QByteArray makeClip(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=352x288:rate=25", "-frames:v", "10", "-c:v", "libx264", "-preset",
                            "ultrafast", "-x264-params", "slices=4:keyint=5", "-pix_fmt", "yuv420p", "-f", "h264",
                            path});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        return QByteArray();
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Overwrites 24 bytes a third of the way into every slice with non-zero
// noise (no new start codes), leaving parameter sets and slice starts alone.
int damageSlices(QByteArray& clip)
{
    std::vector<qsizetype> starts;
    // The explicit length is needed because the literal starts with a zero byte. A four-byte start
    // code matches too, through its last three bytes, so each stored offset is that of the NAL
    // header byte.
    for (qsizetype at = clip.indexOf(QByteArray("\0\0\1", 3)); at >= 0;
         at = clip.indexOf(QByteArray("\0\0\1", 3), at + 3)) {
        starts.push_back(at + 3);
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(1, 255);
    int damaged = 0;
    for (size_t k = 0; k < starts.size(); k++) {
        const qsizetype begin = starts[k];
        const qsizetype end = k + 1 < starts.size() ? starts[k + 1] - 3 : clip.size();
        // The low five bits of the header are the NAL type: 1 is a slice of a non-IDR picture, 5
        // one of an IDR picture. A header of 0x65 gives 5.
        const int type = clip[begin] & 0x1f;
        // The minimum keeps the noise inside the slice: at 101 bytes it covers offsets 33 to 56.
        // Bytes are replaced in place, so the offsets collected above stay valid.
        if ((type == 1 || type == 5) && end - begin > 100) {
            const qsizetype at = begin + (end - begin) / 3;
            for (qsizetype i = at; i < at + 24; i++) {
                clip[i] = static_cast<char>(noise(rng));
            }
            damaged++;
        }
    }
    return damaged;
}

struct Decoder {
    Decoder()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        // The threading fields must be set before avcodec_open2, which starts the slice threads
        // from them.
        ctx->thread_count = 4;
        ctx->thread_type = FF_THREAD_SLICE;
        opened = avcodec_open2(ctx, codec, nullptr) == 0;
        parser = av_parser_init(AV_CODEC_ID_H264);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~Decoder()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    }

    // A rejected packet is skipped so that decoding goes on after damage. Taking out every ready
    // frame makes room for the next packet; a null packet starts draining.
    void decode(const AVPacket* pkt)
    {
        if (avcodec_send_packet(ctx, pkt) < 0) {
            return;
        }
        while (avcodec_receive_frame(ctx, frame) == 0) {
            frames++;
        }
    }

    void decodeAll(const QByteArray& clip)
    {
        // The parser and decoder may read past the end of their input, hence the zeroed padding;
        // left counts only the clip's own bytes.
        std::vector<uint8_t> input(clip.begin(), clip.end());
        input.resize(input.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* data = input.data();
        int left = static_cast<int>(clip.size());
        while (left > 0) {
            const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used < 0) {
                break;
            }
            data += used;
            left -= used;
            if (packet->size > 0) {
                decode(packet);
            }
        }
        // The parser recognises the end of a frame by the start of the next, so the last one comes
        // out only on this empty input.
        av_parser_parse2(parser, ctx, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (packet->size > 0) {
            decode(packet);
        }
        decode(nullptr);
    }

    AVCodecContext* ctx = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool opened = false;
    int frames = 0;
};

TEST_F(SinkTest, DamagedClipDecodedBySliceThreads)
{
    QByteArray clip = makeClip(dir_.filePath("clip.h264"));
    ASSERT_FALSE(clip.isEmpty()) << "the ffmpeg command line made no clip";
    ASSERT_GT(damageSlices(clip), 10);

    {
        // The scope ends the decoder, and with it its threads, before the log is read, so no
        // message can arrive after that.
        Decoder decoder;
        ASSERT_TRUE(decoder.opened);
        ASSERT_EQ(decoder.ctx->active_thread_type, FF_THREAD_SLICE);
        decoder.decodeAll(clip);
        EXPECT_GT(decoder.frames, 0);
    }

    const QString text = contents();
    const QStringList lines = logtest::splitLines(text);
    // Errors reported by the slice threads themselves.
    EXPECT_GT(logtest::occurrences(text, "] error while decoding MB "), 0) << text.toStdString();
    const QRegularExpression line("^" + kStamp + " - FFmpeg: \\[h264 @ 0x[0-9a-f]+\\] [^\n]+\n$");
    for (const QString& l : lines) {
        EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
    }
    // The pattern above would accept two messages run together on one line, but that line would
    // count two prefixes and break this equality.
    EXPECT_EQ(logtest::occurrences(text, " - FFmpeg: "), lines.size());
}

} // namespace
