// The test host's video side: clips encoded by the ffmpeg command line and
// cached, the lossy link's drops and their FEC accounting, and the video
// sender feeding the client's own video stream (socket, decryption, RTP queue
// with FEC repair, depacketizer) on loopback, frame for frame bit-exact.
#include "VideoTestSupport.h"

#include "LossyLink.h"
#include "VideoClip.h"
#include "VideoSender.h"
#include "RtspState.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <map>
#include <memory>
#include <set>
#include <thread>

using namespace videotest;
using testhost::ClipFrame;
using testhost::ClipSpec;
using testhost::FecBlockTally;
using testhost::LossyLink;

namespace {

std::string sharedClipDir()
{
    const char* bin = getenv("QV_BINARY_DIR");
    return std::string(bin != nullptr ? bin : "/tmp") + "/testhost-clips";
}

std::string freshDir(const std::string& name)
{
    std::string dir = testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return dir;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

std::string opensslMd5(const std::vector<uint8_t>& bytes)
{
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; i++) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

// NAL unit types of an Annex B access unit.
std::vector<int> nalTypes(const std::vector<uint8_t>& b, bool hevc)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < b.size(); i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            types.push_back(hevc ? (b[i + 3] >> 1) & 0x3F : b[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

// OBU types of a temporal unit whose OBUs all carry sizes.
std::vector<int> obuTypes(const std::vector<uint8_t>& b)
{
    std::vector<int> types;
    size_t i = 0;
    while (i < b.size()) {
        uint8_t header = b[i++];
        if (!(header & 0x02)) {
            types.push_back(-1);
            break;
        }
        if (header & 0x04) {
            i++;
        }
        uint64_t size = 0;
        for (int shift = 0; i < b.size(); shift += 7) {
            uint8_t v = b[i++];
            size |= (uint64_t)(v & 0x7F) << shift;
            if (!(v & 0x80)) {
                break;
            }
        }
        types.push_back((header >> 3) & 0xF);
        i += size;
    }
    return types;
}

bool contains(const std::vector<int>& v, int x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// ---------------------------------------------------------------------------
// Lossy link

TEST(LossyLink, FecAccountingTables)
{
    struct AudioCase {
        bool arrived[6];
        int lost;
    };
    const AudioCase audio[] = {
        {{1, 1, 1, 1, 1, 1}, 0}, {{0, 1, 1, 1, 1, 1}, 0}, {{0, 0, 1, 1, 1, 1}, 0}, {{1, 1, 1, 1, 0, 0}, 0},
        {{0, 1, 1, 1, 0, 1}, 0}, {{0, 0, 1, 1, 0, 1}, 2}, {{0, 0, 0, 1, 1, 1}, 3}, {{1, 1, 1, 0, 0, 0}, 1},
        {{0, 0, 0, 0, 1, 1}, 4}, {{0, 0, 0, 0, 0, 0}, 4},
    };
    for (const auto& c : audio) {
        EXPECT_EQ(testhost::audioDataLost(c.arrived), c.lost)
            << c.arrived[0] << c.arrived[1] << c.arrived[2] << c.arrived[3] << " " << c.arrived[4] << c.arrived[5];
    }

    struct FrameCase {
        std::vector<FecBlockTally> blocks;
        bool lost;
    };
    const FrameCase frames[] = {
        {{{4, 5}}, false},          {{{4, 4}}, false},          {{{4, 3}}, true},
        {{{1, 1}, {1, 1}}, false},  {{{10, 12}, {10, 9}}, true}, {{{64, 70}, {64, 64}, {64, 65}, {60, 72}}, false},
        {{{64, 70}, {64, 64}, {64, 63}, {60, 72}}, true},
    };
    for (const auto& c : frames) {
        EXPECT_EQ(testhost::frameUnrecoverable(c.blocks), c.lost);
    }
}

struct LinkRun {
    std::vector<uint32_t> sent;
    std::set<uint32_t> dropped;
};

LinkRun runLink(double loss, bool reorder, uint32_t seed, uint32_t count)
{
    LossyLink link(loss, reorder, seed);
    LinkRun r;
    auto send = [&](const uint8_t* data, size_t length) {
        EXPECT_EQ(length, 4u);
        uint32_t id;
        memcpy(&id, data, 4);
        r.sent.push_back(id);
    };
    for (uint32_t id = 0; id < count; id++) {
        if (!link.submit(reinterpret_cast<const uint8_t*>(&id), 4, send)) {
            r.dropped.insert(id);
        }
    }
    link.flush(send);
    EXPECT_EQ(link.datagrams(), count);
    EXPECT_EQ(link.dropped(), r.dropped.size());
    return r;
}

TEST(LossyLink, DropsAtTheRateReproduciblyAndReorderingOnlySwapsNeighbours)
{
    // Lossless and in order.
    LinkRun clean = runLink(0, false, 1, 1000);
    ASSERT_EQ(clean.sent.size(), 1000u);
    for (uint32_t i = 0; i < 1000; i++) {
        EXPECT_EQ(clean.sent[i], i);
    }

    // About the share asked for; what is not dropped goes out once, in order;
    // a seed gives the same pattern again, another seed another.
    LinkRun lossy = runLink(10, false, 7, 20000);
    EXPECT_GT(lossy.dropped.size(), 1600u);
    EXPECT_LT(lossy.dropped.size(), 2400u);
    EXPECT_EQ(lossy.sent.size() + lossy.dropped.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(lossy.sent.begin(), lossy.sent.end()));
    for (uint32_t id : lossy.sent) {
        EXPECT_EQ(lossy.dropped.count(id), 0u);
    }
    EXPECT_EQ(runLink(10, false, 7, 20000).dropped, lossy.dropped);
    EXPECT_NE(runLink(10, false, 8, 20000).dropped, lossy.dropped);

    // Reordering never loses: each datagram once, at most one place away.
    LinkRun swapped = runLink(0, true, 3, 5000);
    ASSERT_EQ(swapped.sent.size(), 5000u);
    EXPECT_EQ(std::set<uint32_t>(swapped.sent.begin(), swapped.sent.end()).size(), 5000u);
    int moved = 0;
    for (uint32_t i = 0; i < 5000; i++) {
        EXPECT_LE(std::abs((int)swapped.sent[i] - (int)i), 1) << i;
        moved += swapped.sent[i] != i;
    }
    EXPECT_GT(moved, 100);

    // Reordering with loss: still nothing duplicated, nothing dropped is sent.
    LinkRun both = runLink(5, true, 4, 5000);
    EXPECT_EQ(std::set<uint32_t>(both.sent.begin(), both.sent.end()).size(), both.sent.size());
    EXPECT_EQ(both.sent.size() + both.dropped.size(), 5000u);

    EXPECT_EQ(runLink(100, true, 5, 100).sent.size(), 0u);
}

// ---------------------------------------------------------------------------
// Clips

class VideoClipTest : public testing::TestWithParam<int> {};

TEST_P(VideoClipTest, EncodesOnceIntoTheCacheAndSplitsIntoFrames)
{
    const int format = GetParam();
    ClipSpec spec{format, 640, 360, 60, 1500, 0.25, freshDir("clip")};
    std::vector<ClipFrame> frames;
    std::string error;
    ASSERT_TRUE(testhost::loadClip(spec, &frames, &error)) << error;
    ASSERT_EQ(frames.size(), 15u);

    // Nothing but the finished file is left behind.
    EXPECT_EQ(listDir(spec.cacheDir), std::vector<std::string>{testhost::clipCacheName(spec)});
    const std::string path = spec.cacheDir + "/" + testhost::clipCacheName(spec);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    for (size_t i = 0; i < frames.size(); i++) {
        const ClipFrame& f = frames[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(f.key, i == 0) << "one key frame, at the start";
        EXPECT_EQ(f.md5, opensslMd5(f.bytes));
        ASSERT_GT(f.bytes.size(), 8u);
        if (format == VIDEO_H264) {
            auto types = nalTypes(f.bytes, false);
            EXPECT_TRUE(f.bytes[0] == 0 && f.bytes[1] == 0 && (f.bytes[2] == 1 || (f.bytes[2] == 0 && f.bytes[3] == 1)))
                << "starts with a start code";
            EXPECT_EQ(contains(types, 7) && contains(types, 8) && contains(types, 5), i == 0);
            if (i != 0) {
                EXPECT_FALSE(contains(types, 5) || contains(types, 7));
            }
            EXPECT_FALSE(contains(types, 6) || contains(types, 9)) << "no SEI, no delimiter";
        }
        else if (format == VIDEO_HEVC) {
            auto types = nalTypes(f.bytes, true);
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(contains(types, 32) && contains(types, 33) && contains(types, 34), i == 0);
            EXPECT_FALSE(contains(types, 35) || contains(types, 39) || contains(types, 40))
                << "no SEI, no delimiter";
        }
        else {
            auto types = obuTypes(f.bytes);
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(types[0], 2) << "temporal delimiter first";
            EXPECT_FALSE(contains(types, -1)) << "every OBU has a size";
            EXPECT_EQ(contains(types, 1), i == 0) << "sequence header in the key frame";
        }
    }

    // The second load reads the cache: same frames, file untouched.
    std::vector<ClipFrame> again;
    ASSERT_TRUE(testhost::loadClip(spec, &again, &error)) << error;
    ASSERT_EQ(again.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(again[i].bytes, frames[i].bytes);
    }
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoClipTest, testing::Values(VIDEO_H264, VIDEO_HEVC, VIDEO_AV1),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == VIDEO_H264   ? "H264"
                                                : info.param == VIDEO_HEVC ? "HEVC"
                                                                           : "AV1");
                         });

TEST(VideoClip, RefusesWhatItCannotEncode)
{
    const std::string dir = freshDir("clip-bad");
    struct Case {
        ClipSpec spec;
    };
    const Case cases[] = {
        {{VIDEO_HEVC_MAIN10, 640, 360, 60, 1500, 0.25, dir}}, // 10-bit clips are not made
        {{VIDEO_H264, 0, 360, 60, 1500, 0.25, dir}},
        {{VIDEO_H264, 641, 360, 60, 1500, 0.25, dir}},
        {{VIDEO_H264, 640, 360, 0, 1500, 0.25, dir}},
        {{VIDEO_H264, 640, 360, 60, 1500, 0, dir}},
        {{VIDEO_H264, 640, 360, 60, 1500, 0.25, "/proc/no-such-place/clips"}},
    };
    for (const auto& c : cases) {
        std::vector<ClipFrame> frames(1);
        std::string error;
        EXPECT_FALSE(testhost::loadClip(c.spec, &frames, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(frames.empty());
    }
    EXPECT_TRUE(listDir(dir).empty());
}

// ---------------------------------------------------------------------------
// The sender against the client's video stream

struct FrameLine {
    uint32_t index = 0;
    bool key = false;
    size_t bytes = 0;
    std::string md5;
    bool lost = false;
    uint64_t sentNs = 0;
};

const std::string kQueueOverflow = "Video decode unit queue overflow\n";

struct Delivered {
    uint32_t index;
    bool idr;
    std::string md5;
    size_t length;
    // Decode unit queue overflows logged when the unit had been taken. The
    // overflow that threw away the frames before this unit was logged before
    // the unit was queued, so it is counted here.
    int overflowsAfterTake;
};

// The consumer saw the client's overflow count reach `overflows` when the
// host had reported `framesSent` frames. The frame reported next may have
// been sent before; every one after it was sent after the overflow.
struct OverflowSighting {
    int overflows;
    size_t framesSent;
};

// What the client delivered, held against what the host sent.
struct DeliveryCheck {
    std::set<uint32_t> got;
    // Recoverable frames up to the last one delivered.
    std::set<uint32_t> expected;
    // Expected frames the client gave up because its decode unit queue
    // overflowed: it throws away what is queued and waits for a key frame.
    std::set<uint32_t> excused;
    // Expected and not excused.
    std::set<uint32_t> kept;
    // Key frames sent after an overflow was seen that had to be delivered.
    int keyFramesAfterOverflowChecked = 0;
};

struct SendCase {
    const char* name;
    int format;
    std::array<int, 4> version;
    bool encrypt;
    double loss;
    bool reorder;
    int frames;
};

const SendCase kSendCases[] = {
    {"H264_clean", VIDEO_H264, {7, 1, 431, -1}, false, 0, false, 48},
    {"HEVC_encrypted_lossy_reordered", VIDEO_HEVC, {7, 1, 431, -1}, true, 8, true, 120},
    {"AV1_encrypted_lossy", VIDEO_AV1, {7, 1, 431, -1}, true, 8, false, 120},
    {"H264_single_block_host_lossy", VIDEO_H264, {7, 1, 415, 0}, false, 8, false, 120},
};

constexpr int kSendFps = 120;

std::shared_ptr<const std::vector<ClipFrame>> sharedClip(int format)
{
    static std::mutex lock;
    static std::map<int, std::shared_ptr<const std::vector<ClipFrame>>> clips;
    std::lock_guard<std::mutex> g(lock);
    auto& c = clips[format];
    if (!c) {
        auto frames = std::make_shared<std::vector<ClipFrame>>();
        std::string error;
        if (!testhost::loadClip({format, 640, 360, 60, 2000, 0.5, sharedClipDir()}, frames.get(), &error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        c = frames;
    }
    return c;
}

class VideoSenderTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        clearLog();
        frameFeedbackLogReset();
        resetConnectionState();
        Conn.streamConfig.width = 640;
        Conn.streamConfig.height = 360;
        Conn.streamConfig.fps = kSendFps;
        Conn.streamConfig.packetSize = 1024;
        for (int i = 0; i < 16; i++) {
            Conn.streamConfig.riKey[i] = (char)(0x51 * i + 3);
        }
        CONNECTION_CALLBACKS listener{};
        listener.logMessage = recordLog;
        VIDEO_CALLBACKS video{};
        video.capabilities = CAPABILITY_PULL_RENDERER;
        fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        auto* remote = reinterpret_cast<sockaddr_in*>(&Conn.remoteAddr);
        remote->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &remote->sin_addr);
        Conn.addrLen = sizeof(sockaddr_in);
        Conn.localAddr.ss_family = AF_INET;
        Conn.localAddrLen = sizeof(sockaddr_in);
    }

    void TearDown() override { stopStreaming(); }

    // A 7.1.431 host streaming H.264 to the client: the host's socket bound
    // and the parameters for its side.
    testhost::VideoSendParams h264Params(std::shared_ptr<const std::vector<ClipFrame>> clip, bool encrypt)
    {
        const int version[4] = {7, 1, 431, -1};
        HostProfile = computeHostProfile(version);
        Conn.negotiatedVideoFormat = VIDEO_H264;
        RtspState.learned.encryptionFeaturesEnabled = encrypt ? SS_ENC_VIDEO : 0;
        EXPECT_TRUE(sender_.bind("127.0.0.1"));
        Conn.videoPortNumber = sender_.port();
        testhost::VideoSendParams params;
        params.format = VIDEO_H264;
        params.fps = kSendFps;
        params.packetSize = Conn.streamConfig.packetSize;
        params.encrypt = encrypt;
        memcpy(params.key, Conn.streamConfig.riKey, 16);
        params.clip = std::move(clip);
        return params;
    }

    bool startStreaming(const testhost::VideoSendParams& params)
    {
        if (!sender_.start(params)) {
            return false;
        }
        initializeVideoStream();
        if (startVideoStream(nullptr, 0) != 0) {
            return false;
        }
        started_ = true;
        return true;
    }

    // Ends the host's sending and the client's receiving: nothing is logged,
    // queued or asked for after this.
    void stopStreaming()
    {
        sender_.stop();
        if (started_) {
            stopVideoStream();
            destroyVideoStream();
            started_ = false;
        }
    }

    void addLine(const FrameLine& line)
    {
        std::lock_guard<std::mutex> g(linesLock_);
        lines_.push_back(line);
        linesAdded_.notify_all();
    }

    bool waitForFramesSent(size_t count)
    {
        std::unique_lock<std::mutex> g(linesLock_);
        return linesAdded_.wait_for(g, std::chrono::seconds(60), [&] { return lines_.size() >= count; });
    }

    size_t framesSent()
    {
        std::lock_guard<std::mutex> g(linesLock_);
        return lines_.size();
    }

    std::vector<FrameLine> lines()
    {
        std::lock_guard<std::mutex> g(linesLock_);
        return lines_;
    }

    void noteOverflows()
    {
        const int overflows = countLog(kQueueOverflow);
        if (overflows > (sightings_.empty() ? 0 : sightings_.back().overflows)) {
            sightings_.push_back({overflows, framesSent()});
        }
    }

    // The decoder's side: takes one decode unit when one is queued (true);
    // otherwise passes the client's key-frame requests on to the host, as the
    // control stream would.
    bool takeUnit()
    {
        noteOverflows();
        FRAME_HANDLE handle;
        PDECODE_UNIT du;
        if (CsPollNextVideoFrame(&handle, &du)) {
            std::vector<uint8_t> data;
            for (PLENTRY e = du->buffers; e != nullptr; e = e->next) {
                data.insert(data.end(), e->data, e->data + e->length);
            }
            delivered_.push_back({(uint32_t)du->frameIndex, du->frameKind == FRAME_KIND_IDR,
                                  testhost::md5Hex(data.data(), data.size()), data.size(),
                                  countLog(kQueueOverflow)});
            CsCompleteVideoFrame(handle, SUBMIT_OK);
            return true;
        }
        if (frameFeedbackLog.idrRequests.load() > idrRequestsForwarded_) {
            idrRequestsForwarded_ = frameFeedbackLog.idrRequests.load();
            sender_.requestIdr();
        }
        return false;
    }

    // Takes units until frame `last` or a later one has been delivered; false
    // when the deadline passes first.
    bool consumeThrough(uint32_t last)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (delivered_.empty() || delivered_.back().index < last) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            if (!takeUnit()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

    // Every delivered frame is the host's, bit for bit, in order, key frames
    // marked. A frame reaches the decoder unless it, or a frame it depends on
    // since the last key frame, was lost for good, or the client's decode
    // unit queue overflowed (a decoder that did not keep up): the client
    // drops what is queued and every frame up to the next key frame. Either
    // way the client waits for a key frame, so the first frame after missing
    // ones is one. With `inOrder` (no reordering on the link, so nothing but
    // an overflow drops a recoverable frame), missing frames each need an
    // overflow, and a key frame sent after an overflow was seen is delivered
    // unless the queue overflowed again.
    DeliveryCheck checkDelivery(bool inOrder)
    {
        const std::vector<FrameLine> sent = lines();
        DeliveryCheck r;
        std::map<uint32_t, size_t> positionOf;
        const uint32_t last = delivered_.empty() ? 0 : delivered_.back().index;
        bool broken = false;
        for (size_t i = 0; i < sent.size(); i++) {
            const FrameLine& f = sent[i];
            positionOf[f.index] = i;
            broken = f.lost || (broken && !f.key);
            if (!broken && f.index <= last) {
                r.expected.insert(f.index);
            }
        }

        uint32_t previous = 0;
        int gaps = 0;
        for (const Delivered& d : delivered_) {
            auto at = positionOf.find(d.index);
            if (at == positionOf.end()) {
                ADD_FAILURE() << "unknown frame " << d.index;
                continue;
            }
            const FrameLine& f = sent[at->second];
            EXPECT_GT(d.index, previous) << "frames come in order, each once";
            EXPECT_EQ(d.md5, f.md5) << "frame " << d.index << ": " << d.length << " bytes, sent " << f.bytes;
            EXPECT_EQ(d.idr, f.key) << "frame " << d.index;
            r.got.insert(d.index);

            std::vector<uint32_t> missing;
            for (auto it = r.expected.upper_bound(previous); it != r.expected.end() && *it < d.index; ++it) {
                missing.push_back(*it);
            }
            if (!missing.empty()) {
                EXPECT_TRUE(d.idr) << "after frames " << missing.front() << "-" << missing.back()
                                   << " were missing, frame " << d.index << " is not a key frame";
                // Each gap needs an overflow of its own, logged before the
                // frame after it was queued.
                if (d.overflowsAfterTake > gaps) {
                    gaps++;
                    r.excused.insert(missing.begin(), missing.end());
                }
            }
            previous = d.index;
        }

        std::set_difference(r.expected.begin(), r.expected.end(), r.excused.begin(), r.excused.end(),
                            std::inserter(r.kept, r.kept.end()));

        if (inOrder) {
            for (const OverflowSighting& s : sightings_) {
                uint32_t key = 0;
                for (size_t i = s.framesSent + 1; i < sent.size() && key == 0; i++) {
                    if (sent[i].key && r.expected.count(sent[i].index)) {
                        key = sent[i].index;
                    }
                }
                if (key == 0) {
                    continue;
                }
                // The first unit taken at or after that key frame, and no
                // overflow after the sighting by then: the key frame came.
                for (const Delivered& d : delivered_) {
                    if (d.index >= key) {
                        if (d.overflowsAfterTake == s.overflows) {
                            r.keyFramesAfterOverflowChecked++;
                            EXPECT_EQ(d.index, key) << "key frame " << key << ", sent after overflow "
                                                    << s.overflows << " was seen, was not delivered";
                        }
                        break;
                    }
                }
            }
        }
        return r;
    }

    void printDelivery(const DeliveryCheck& r)
    {
        for (const FrameLine& f : lines()) {
            if (!r.got.count(f.index) || !r.expected.count(f.index)) {
                std::cerr << "frame " << f.index << " key " << f.key << " lost " << f.lost << " bytes " << f.bytes
                          << " got " << r.got.count(f.index) << " expected " << r.expected.count(f.index)
                          << " excused " << r.excused.count(f.index) << "\n";
            }
        }
        for (const OverflowSighting& s : sightings_) {
            std::cerr << "overflow " << s.overflows << " seen after " << s.framesSent << " frames sent\n";
        }
        std::lock_guard<std::mutex> g(logLock());
        for (const auto& l : logLines()) {
            std::cerr << "log: " << l;
        }
    }

    testhost::VideoSender sender_;
    bool started_ = false;
    std::mutex linesLock_;
    std::condition_variable linesAdded_;
    std::vector<FrameLine> lines_;
    std::vector<Delivered> delivered_;
    std::vector<OverflowSighting> sightings_;
    int idrRequestsForwarded_ = 0;
};

// Parses a FRAME line and checks it is exactly in the documented form.
FrameLine parseFrameLine(const std::string& line)
{
    FrameLine f;
    unsigned index = 0;
    int key = 0;
    size_t bytes = 0;
    char md5[33] = {};
    int lost = 0;
    unsigned long long sentNs = 0;
    int n = sscanf(line.c_str(), "FRAME index=%u key=%d bytes=%zu md5=%32[0-9a-f] lost=%d sentns=%llu", &index, &key,
                   &bytes, md5, &lost, &sentNs);
    EXPECT_EQ(n, 6) << line;
    char again[256];
    snprintf(again, sizeof(again), "FRAME index=%u key=%d bytes=%zu md5=%s lost=%d sentns=%llu", index, key, bytes,
             md5, lost, sentNs);
    EXPECT_EQ(line, again);
    EXPECT_EQ(strlen(md5), 32u);
    EXPECT_TRUE((key == 0 || key == 1) && (lost == 0 || lost == 1)) << line;
    f.index = index;
    f.key = key == 1;
    f.bytes = bytes;
    f.md5 = md5;
    f.lost = lost == 1;
    f.sentNs = sentNs;
    return f;
}

std::string paddedMd5(const ClipFrame& frame, size_t length)
{
    std::vector<uint8_t> bytes = frame.bytes;
    bytes.resize(std::max(length, bytes.size()), 0);
    return opensslMd5(bytes);
}

TEST_P(VideoSenderTest, ClientGetsEveryRecoverableFrameBitExact)
{
    const SendCase& c = kSendCases[GetParam()];
    auto clip = sharedClip(c.format);
    ASSERT_TRUE(clip);
    std::map<std::string, size_t> clipIndexOfMd5;
    for (size_t i = 0; i < clip->size(); i++) {
        clipIndexOfMd5[(*clip)[i].md5] = i;
    }

    HostProfile = computeHostProfile(c.version.data());
    Conn.negotiatedVideoFormat = c.format;
    RtspState.learned.encryptionFeaturesEnabled = c.encrypt ? SS_ENC_VIDEO : 0;

    ASSERT_TRUE(sender_.bind("127.0.0.1"));
    Conn.videoPortNumber = sender_.port();
    const bool clean = c.loss == 0;
    testhost::VideoSendParams params;
    params.format = c.format;
    params.fps = kSendFps;
    params.packetSize = Conn.streamConfig.packetSize;
    params.fecPercent = 20;
    params.hostVersion = c.version;
    params.encrypt = c.encrypt;
    memcpy(params.key, Conn.streamConfig.riKey, 16);
    params.lossPercent = c.loss;
    params.reorder = c.reorder;
    params.seed = 11;
    params.clip = clip;
    params.report = [&](const std::string& line) {
        addLine(parseFrameLine(line));
        // Without loss nothing asks for a key frame; ask for one mid-clip.
        if (clean && framesSent() == 10) {
            sender_.requestIdr();
        }
    };
    ASSERT_TRUE(startStreaming(params));

    // The host goes on sending until the client has delivered the last frame
    // looked at or a later one: a client that dropped frames near the end
    // (and waits for a key frame) is not cut off, and one that never resumes
    // fails here.
    ASSERT_TRUE(consumeThrough((uint32_t)c.frames))
        << "frame " << c.frames << " or a later one never arrived; " << framesSent() << " frames sent, last delivered "
        << (delivered_.empty() ? 0 : delivered_.back().index);
    stopStreaming();
    const std::vector<FrameLine> lines = this->lines();

    // The FRAME lines: indexes count up from 1, frames come from the clip.
    int lost = 0;
    int keys = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const FrameLine& f = lines[i];
        EXPECT_EQ(f.index, i + 1);
        lost += f.lost;
        keys += f.key;
        // H.264/HEVC frames go out with zeros up to a full last packet.
        auto it = clipIndexOfMd5.find(f.md5);
        if (c.format != VIDEO_AV1) {
            for (size_t k = 0; k < clip->size() && it == clipIndexOfMd5.end(); k++) {
                if (paddedMd5((*clip)[k], f.bytes) == f.md5) {
                    it = clipIndexOfMd5.find((*clip)[k].md5);
                }
            }
        }
        ASSERT_NE(it, clipIndexOfMd5.end()) << "frame " << f.index << " is not from the clip";
        const ClipFrame& source = (*clip)[it->second];
        EXPECT_EQ(f.key, it->second == 0);
        EXPECT_GE(f.bytes, source.bytes.size());
        if (c.format == VIDEO_AV1) {
            EXPECT_EQ(f.bytes, source.bytes.size());
        }
        else {
            // The frame header (8 bytes) and the frame fill whole packets.
            EXPECT_LT(f.bytes - source.bytes.size(), (size_t)params.packetSize - 16);
            EXPECT_EQ((f.bytes + 8) % (size_t)(params.packetSize - 16), 0u);
        }
    }
    const int overflows = countLog(kQueueOverflow);
    if (clean) {
        // The clip in order, except that the request after frame 10 starts it
        // over, and so does each request the client made after its decode
        // unit queue overflowed (one per overflow; nothing else asks).
        EXPECT_EQ(frameFeedbackLog.idrRequests.load(), overflows);
        ASSERT_GT(lines.size(), 10u);
        EXPECT_TRUE(lines[10].key);
        size_t want = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            const bool restart = i == 10 || (lines[i].key && idrRequestsForwarded_ > 0);
            want = i == 0 || restart ? 0 : (want + 1) % clip->size();
            EXPECT_EQ(lines[i].md5, paddedMd5((*clip)[want], lines[i].bytes)) << "frame " << lines[i].index;
        }
        EXPECT_EQ(lost, 0);
    }
    else {
        EXPECT_GT(lost, 0) << "the injected loss broke no frame; the case proves little";
        EXPECT_LT(lost, (int)lines.size() / 4);
    }
    const testhost::VideoSendStats stats = sender_.stats();
    EXPECT_EQ(stats.frames, lines.size());
    EXPECT_EQ(stats.keyFrames, (uint64_t)keys);
    EXPECT_EQ(stats.lostFrames, (uint64_t)lost);
    EXPECT_EQ(stats.dropped > 0, !clean);
    EXPECT_GT(stats.datagrams, lines.size());

    // Paced, not sent as fast as the socket takes it. A sender starved on a
    // loaded machine catches up with its schedule in a burst, so only an
    // unpaced sender (a span near zero) is caught here.
    const double span = (double)(lines.back().sentNs - lines.front().sentNs) / 1e9;
    EXPECT_GE(span, 0.5 * (double)(lines.size() - 1) / kSendFps);

    // Exactly the recoverable frames arrive, bit for bit, but for those a
    // decoder that fell behind made the client give up.
    const DeliveryCheck r = checkDelivery(!c.reorder);
    if (!c.reorder) {
        EXPECT_EQ(r.got, r.kept);
    }
    else {
        // Reordering can put a block's parity first; the client then predicts
        // a loss and drops the frame (and waits for a key frame), so only
        // part of the recoverable frames need arrive.
        EXPECT_TRUE(std::includes(r.expected.begin(), r.expected.end(), r.got.begin(), r.got.end()));
        EXPECT_GE(r.got.size() * 10, r.kept.size() * 8);
    }
    EXPECT_EQ(countLog("Failed to decrypt video packet!\n"), 0);
    if (HasFailure()) {
        printDelivery(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoSenderTest, testing::Range(0, (int)(sizeof(kSendCases) / sizeof(kSendCases[0]))),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(kSendCases[info.param].name);
                         });

// A decoder that stops taking frames: the client's decode unit queue fills
// and overflows, the client throws the backlog away and asks for a key frame.
// Once the decoder takes frames again the stream goes on from a key frame,
// the first one sent after the overflow at the latest, and every frame from
// there on arrives bit-exact.
TEST_F(VideoSenderTest, StreamResumesAtAKeyFrameAfterTheDecoderStalls)
{
    auto clip = sharedClip(VIDEO_H264);
    ASSERT_TRUE(clip);
    testhost::VideoSendParams params = h264Params(clip, false);
    params.report = [&](const std::string& line) { addLine(parseFrameLine(line)); };
    ASSERT_TRUE(startStreaming(params));

    ASSERT_TRUE(consumeThrough(5)) << "the stream never got going";

    // The stall: nothing is taken until the client gives up its backlog.
    ASSERT_TRUE(waitForLog(kQueueOverflow, 1, std::chrono::seconds(60))) << "the queue never overflowed";
    noteOverflows();
    const size_t sentAtOverflow = sightings_.back().framesSent;
    // The host takes a while to answer the request for a key frame: the
    // frames sent meanwhile depend on ones thrown away and must not arrive.
    ASSERT_TRUE(waitForFramesSent(sentAtOverflow + 5));

    // Far enough for a key frame sent after the overflow, asked for or the
    // clip's own, and frames after it.
    ASSERT_TRUE(consumeThrough((uint32_t)(sentAtOverflow + 2 + clip->size() + 10)))
        << "the stream did not resume after the overflow; last delivered " << delivered_.back().index << " of "
        << framesSent() << " sent";
    stopStreaming();

    const DeliveryCheck r = checkDelivery(true);
    EXPECT_EQ(r.got, r.kept);
    EXPECT_EQ(r.expected.size(), (size_t)delivered_.back().index) << "a clean link loses nothing";
    ASSERT_FALSE(r.excused.empty()) << "the overflow cost no frame";
    EXPECT_GE(r.keyFramesAfterOverflowChecked, 1) << "no key frame was sent after the overflow";
    EXPECT_GE(frameFeedbackLog.idrRequests.load(), countLog(kQueueOverflow)) << "each overflow asks for a key frame";
    EXPECT_GE(idrRequestsForwarded_, 1);
    if (HasFailure()) {
        printDelivery(r);
    }
}

// Garbage from the host's own port goes with the real traffic; the client
// throws it away and still gets the frames. A decoder that falls behind on
// a loaded machine overflows the queue and costs frames of its own: those
// are told apart by the overflow, as in the other cases, and every other
// frame must arrive.
TEST_F(VideoSenderTest, GarbageDoesNotDisturbTheStream)
{
    auto clip = sharedClip(VIDEO_H264);
    ASSERT_TRUE(clip);
    testhost::VideoSendParams params = h264Params(clip, true);
    params.garbage = true;
    params.report = [&](const std::string& line) { addLine(parseFrameLine(line)); };
    ASSERT_TRUE(startStreaming(params));

    ASSERT_TRUE(consumeThrough(60)) << "the stream did not get through 60 frames";
    stopStreaming();

    const DeliveryCheck r = checkDelivery(true);
    EXPECT_EQ(r.got, r.kept) << "no frame was lost to garbage";
    EXPECT_EQ(r.expected.size(), (size_t)delivered_.back().index) << "a clean link loses nothing";
    if (HasFailure()) {
        printDelivery(r);
    }
    EXPECT_GE(countLog("Failed to decrypt video packet!\n"), 3) << "garbage was sent and refused";
}

} // namespace

namespace {

// A frame too large for four blocks at the asked FEC share gets less parity
// rather than being refused, and still repairs what that parity covers.
TEST(VideoPacketizerFit, HugeFrameGetsLessParityAndStillRepairs)
{
    const std::string frame = h264Idr(std::string(1000 * 1008 - 40, 'h'));
    testhost::VideoPacketizerConfig cfg;
    cfg.fecPercentage = 20;
    {
        testhost::VideoPacketizer strict(cfg);
        EXPECT_THROW(frameOf(strict, frame, 2), std::runtime_error);
    }
    cfg.fitFecToBlocks = true;
    testhost::VideoPacketizer p(cfg);
    auto all = frameOf(p, frame, 2);
    std::map<int, int> parityPerBlock;
    for (const auto& d : all) {
        ASSERT_LE(d.dataShards + d.parityShards, 255);
        EXPECT_EQ(d.blockCount, 4);
        parityPerBlock[d.blockIndex] += d.parity;
    }
    ASSERT_EQ(parityPerBlock.size(), 4u);
    for (const auto& [block, parity] : parityPerBlock) {
        EXPECT_GE(parity, 1) << block;
    }

    // One data packet per block lost: parity rebuilds it.
    Harness h;
    for (const auto& d : all) {
        if (!(!d.parity && d.shardIndex == 7)) {
            h.add(d.bytes);
        }
    }
    auto units = h.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].data.substr(0, frame.size()), frame);
}

TEST(VideoSenderApi, RefusesBadParametersAndStopsWithoutAPing)
{
    auto clip = std::make_shared<std::vector<ClipFrame>>(1);
    (*clip)[0].key = true;
    (*clip)[0].bytes = {0, 0, 0, 1, 0x65};
    testhost::VideoSendParams good;
    good.format = VIDEO_H264;
    good.clip = clip;

    testhost::VideoSender unbound;
    EXPECT_FALSE(unbound.start(good));
    testhost::VideoSender sender;
    EXPECT_FALSE(sender.bind("999.0.0.1"));
    ASSERT_TRUE(sender.bind("127.0.0.1"));
    EXPECT_NE(sender.port(), 0);
    EXPECT_FALSE(sender.bind("127.0.0.1")) << "one socket per sender";

    testhost::VideoSendParams noClip = good;
    noClip.clip = nullptr;
    testhost::VideoSendParams noFps = good;
    noFps.fps = 0;
    auto pFirst = std::make_shared<std::vector<ClipFrame>>(*clip);
    (*pFirst)[0].key = false;
    testhost::VideoSendParams keyless = good;
    keyless.clip = pFirst;
    for (const auto& bad : {noClip, noFps, keyless}) {
        EXPECT_FALSE(sender.start(bad));
    }
    ASSERT_TRUE(sender.start(good));
    EXPECT_FALSE(sender.start(good)) << "started once";
    sender.requestIdr();
    sender.stop(); // no ping ever came: the wait ends at once
    sender.stop();
    EXPECT_FALSE(sender.sending());
    EXPECT_EQ(sender.stats().frames, 0u);
}

} // namespace
