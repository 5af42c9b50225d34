// The VideoToolbox renderers' shared base: the HDR blobs built from the
// host's HDR message as the protocol library decodes it (checked byte by byte
// and against the SEI payloads x265 writes for the same metadata), the blobs
// under a setHdrMode racing their readers, the hardware-decode test and the
// Apple-silicon answer.
#include "streaming/video/ffmpeg-renderers/vt_base.h"

#include "../../SdlLogCapture.h"

#include "platform/apple/standin.h"

#include "ControlStreamState.h"
#include "Internal.h"

#include <gtest/gtest.h>

#include <sys/sysctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using streamtest::SdlLogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

class TestVTRenderer : public VTBaseRenderer
{
public:
    TestVTRenderer() : VTBaseRenderer(RendererVtMetal) {}
    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame*) override {}

    // What a renderer does per frame: take the change flag, then the blobs.
    bool takeChange() { return hdrMetadataChanged.exchange(false); }
};

struct Blobs {
    bool hasMastering = false;
    Bytes mastering;
    bool hasLight = false;
    Bytes light;
};

Bytes bytesOf(CFDataRef data)
{
    const UInt8* p = CFDataGetBytePtr(data);
    return Bytes(p, p + CFDataGetLength(data));
}

Blobs blobsOf(VTBaseRenderer& renderer)
{
    CFDataRef mastering = nullptr;
    CFDataRef light = nullptr;
    renderer.copyHdrMetadata(&mastering, &light);
    Blobs blobs;
    if (mastering != nullptr) {
        blobs.hasMastering = true;
        blobs.mastering = bytesOf(mastering);
        CFRelease(mastering);
    }
    if (light != nullptr) {
        blobs.hasLight = true;
        blobs.light = bytesOf(light);
        CFRelease(light);
    }
    return blobs;
}

// The host display metadata in the order of the HDR message: primaries red,
// green, blue (x, y), white point, max and min display luminance, MaxCLL,
// MaxFALL, the thirteenth value.
using Metadata = std::array<uint16_t, 13>;

// The protocol library's control stream, fed the open-source host's HDR
// message, so CsGetHdrMetadata answers as it does in a session.
class HostHdrMessage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An open-source host (negative fourth number) of a generation whose
        // control messages travel in plain form.
        CONNECTION_CALLBACKS callbacks;
        CsInitializeConnectionCallbacks(&callbacks);
        fixupMissingCallbacks(nullptr, nullptr, &callbacks, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        int quad[4];
        ASSERT_EQ(extractVersionQuadFromString("7.1.430.-1", quad), 0);
        HostProfile = computeHostProfile(quad);
        resetConnectionState();
        ASSERT_EQ(initializeControlStream(), 0);
        initialized = true;
    }

    void TearDown() override
    {
        if (initialized) {
            destroyControlStream();
        }
        qvapple::resetHardwareDecode();
        qvapple::clearForcedCpuType();
    }

    void hostSends(bool enabled, const Metadata& values)
    {
        // The type code, the enable byte, thirteen values; little-endian.
        Bytes packet = {0x0E, 0x01, static_cast<uint8_t>(enabled ? 1 : 0)};
        for (uint16_t v : values) {
            packet.push_back(static_cast<uint8_t>(v));
            packet.push_back(static_cast<uint8_t>(v >> 8));
        }
        ASSERT_FALSE(controlState.profile.encrypted);
        int code = 0;
        processControlPacket(packet.data(), packet.size(), &code);
        HDR_METADATA check;
        ASSERT_EQ(CsGetHdrMetadata(&check), enabled);
    }

    bool initialized = false;
};

// The test host's display: BT.2020 primaries and D65 in 0.00002 units,
// 1000 cd/m2 peak, 0.005 cd/m2 black, MaxCLL 1000, MaxFALL 400.
constexpr Metadata kTestHostDisplay = {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400, 0};

struct BlobCase {
    const char* name;
    Metadata metadata;
    Blobs expected;
};

const BlobCase kBlobCases[] = {
    {"TestHostDisplay",
     kTestHostDisplay,
     {true,
      {0x21, 0x34, 0x9B, 0xAA,  // green
       0x19, 0x96, 0x08, 0xFC,  // blue
       0x8A, 0x48, 0x39, 0x08,  // red
       0x3D, 0x13, 0x40, 0x42,  // white point
       0x00, 0x98, 0x96, 0x80,  // 1000 * 10000
       0x00, 0x00, 0x00, 0x32}, // 50
      true,
      {0x03, 0xE8, 0x01, 0x90}}},
    // Every field at its widest: the peak times 10000 still fits 32 bits.
    {"Widest",
     {0xFFFF, 0xFFFE, 0xFFFD, 0xFFFC, 0xFFFB, 0xFFFA, 0xFFF9, 0xFFF8, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
     {true,
      {0xFF, 0xFD, 0xFF, 0xFC, 0xFF, 0xFB, 0xFF, 0xFA, 0xFF, 0xFF, 0xFF, 0xFE,
       0xFF, 0xF9, 0xFF, 0xF8, 0x27, 0x0F, 0xD8, 0xF0, 0x00, 0x00, 0xFF, 0xFF},
      true,
      {0xFF, 0xFF, 0xFF, 0xFF}}},
    // P3 D65 at 4000 cd/m2, no content light figures.
    {"NoContentLight",
     {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 4000, 1, 0, 0, 0},
     {true,
      {0x33, 0xC2, 0x86, 0xC4, 0x1D, 0x4C, 0x0B, 0xB8, 0x84, 0xD0, 0x3E, 0x80,
       0x3D, 0x13, 0x40, 0x42, 0x02, 0x62, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x01},
      false,
      {}}},
    // MaxFALL 0: no light blob even with MaxCLL set.
    {"MaxFallZero", {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 0, 0}, {true, {}, false, {}}},
    {"MaxCllZero", {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 0, 400, 0}, {true, {}, false, {}}},
    // No red x or no peak: no mastering blob; the light blob stands alone.
    {"RedXZero",
     {0, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400, 0},
     {false, {}, true, {0x03, 0xE8, 0x01, 0x90}}},
    {"PeakZero",
     {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 0, 50, 1000, 400, 0},
     {false, {}, true, {0x03, 0xE8, 0x01, 0x90}}},
    {"AllZero", {}, {false, {}, false, {}}},
};

TEST_F(HostHdrMessage, BlobsHoldTheHostMetadataBigEndian)
{
    for (const BlobCase& c : kBlobCases) {
        SCOPED_TRACE(c.name);
        TestVTRenderer renderer;
        EXPECT_FALSE(renderer.takeChange());
        hostSends(true, c.metadata);
        renderer.setHdrMode(true);
        EXPECT_TRUE(renderer.takeChange());
        const Blobs blobs = blobsOf(renderer);
        ASSERT_EQ(blobs.hasMastering, c.expected.hasMastering);
        ASSERT_EQ(blobs.hasLight, c.expected.hasLight);
        if (blobs.hasMastering) {
            EXPECT_EQ(blobs.mastering.size(), 24u);
            if (!c.expected.mastering.empty()) {
                EXPECT_EQ(blobs.mastering, c.expected.mastering);
            }
        }
        if (blobs.hasLight) {
            EXPECT_EQ(blobs.light, c.expected.light);
        }
    }
}

// Disabling, or a host without metadata, drops both blobs and still flags
// the change.
TEST_F(HostHdrMessage, DisablingDropsTheBlobsAndFlagsTheChange)
{
    TestVTRenderer renderer;
    hostSends(true, kTestHostDisplay);
    renderer.setHdrMode(true);
    ASSERT_TRUE(blobsOf(renderer).hasMastering);
    ASSERT_TRUE(renderer.takeChange());

    renderer.setHdrMode(false);
    EXPECT_TRUE(renderer.takeChange());
    Blobs blobs = blobsOf(renderer);
    EXPECT_FALSE(blobs.hasMastering);
    EXPECT_FALSE(blobs.hasLight);

    // Enabled, but the host has left HDR mode: nothing to build.
    hostSends(false, kTestHostDisplay);
    renderer.setHdrMode(true);
    EXPECT_TRUE(renderer.takeChange());
    blobs = blobsOf(renderer);
    EXPECT_FALSE(blobs.hasMastering);
    EXPECT_FALSE(blobs.hasLight);
}

// A reader's blobs outlive the setHdrMode that replaces them, and the
// renderer's destructor frees what it holds (AddressSanitizer checks both).
TEST_F(HostHdrMessage, CopiedBlobsOutliveReplacementAndRenderer)
{
    CFDataRef mastering = nullptr;
    CFDataRef light = nullptr;
    {
        TestVTRenderer renderer;
        hostSends(true, kTestHostDisplay);
        renderer.setHdrMode(true);
        renderer.copyHdrMetadata(&mastering, &light);
        ASSERT_NE(mastering, nullptr);
        ASSERT_NE(light, nullptr);
        EXPECT_EQ(CFGetRetainCount(mastering), 2);
        renderer.setHdrMode(false);
        EXPECT_EQ(CFGetRetainCount(mastering), 1);
        renderer.setHdrMode(true);
    }
    EXPECT_EQ(bytesOf(mastering), kBlobCases[0].expected.mastering);
    EXPECT_EQ(bytesOf(light), kBlobCases[0].expected.light);
    CFRelease(mastering);
    CFRelease(light);
}

// One thread toggles HDR as the host does; another takes the change flag and
// the blobs as a renderer does for every frame, reading every byte. A blob
// freed under the reader is a use after free (AddressSanitizer), an
// unguarded pointer a race (ThreadSanitizer). Every look must find a whole
// state: both blobs with the host's bytes, or neither. Now and then the
// writer waits until the reader has taken a change, so the two interleave by
// construction, not by the scheduler's grace.
TEST_F(HostHdrMessage, SetHdrModeRacingReaders)
{
    constexpr int kToggles = 20000;
    constexpr int kHandOffEvery = 1000;
    TestVTRenderer renderer;
    hostSends(true, kTestHostDisplay);
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::atomic<int> torn{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (renderer.takeChange()) {
                changes++;
            }
            const Blobs blobs = blobsOf(renderer);
            if (blobs.hasMastering != blobs.hasLight) {
                torn++;
            }
            if (blobs.hasMastering && blobs.mastering != kBlobCases[0].expected.mastering) {
                bad++;
            }
            if (blobs.hasLight && blobs.light != kBlobCases[0].expected.light) {
                bad++;
            }
        }
    });
    bool handedOff = true;
    for (int i = 0; i < kToggles && handedOff; i++) {
        const int seen = changes.load();
        // Ends enabled, so the last state has blobs to check.
        renderer.setHdrMode(i % 2 == 1);
        if (i % kHandOffEvery == kHandOffEvery - 1) {
            // The flag is set after seen was read: the reader takes it (or
            // an earlier one) before the writer goes on.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (changes.load() == seen && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            handedOff = changes.load() != seen;
        }
    }
    done = true;
    reader.join();
    ASSERT_TRUE(handedOff) << "the reader never took a change";
    EXPECT_EQ(torn.load(), 0) << "a look found one blob without the other";
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(changes.load(), kToggles / kHandOffEvery);
    // After the last setHdrMode a reader finds its whole state.
    const Blobs last = blobsOf(renderer);
    EXPECT_EQ(last.mastering, kBlobCases[0].expected.mastering);
    EXPECT_EQ(last.light, kBlobCases[0].expected.light);
}

// The SEI payloads of an HEVC stream, by payload type.
std::vector<std::pair<int, Bytes>> seiPayloads(const Bytes& stream)
{
    std::vector<std::pair<int, Bytes>> out;
    size_t i = 0;
    auto nextStart = [&stream](size_t from) {
        for (size_t k = from; k + 3 <= stream.size(); k++) {
            if (stream[k] == 0 && stream[k + 1] == 0 && stream[k + 2] == 1) {
                return k;
            }
        }
        return stream.size();
    };
    i = nextStart(0);
    while (i < stream.size()) {
        const size_t begin = i + 3;
        size_t end = nextStart(begin);
        const size_t next = end;
        while (end > begin && stream[end - 1] == 0) {
            end--;
        }
        if (end - begin > 2 && ((stream[begin] >> 1) & 0x3F) == 39) {
            // Unescape the NAL body after its two-byte header.
            Bytes rbsp;
            for (size_t k = begin + 2; k < end; k++) {
                if (k >= begin + 4 && stream[k] == 3 && stream[k - 1] == 0 && stream[k - 2] == 0) {
                    continue;
                }
                rbsp.push_back(stream[k]);
            }
            size_t p = 0;
            while (p < rbsp.size() && rbsp[p] != 0x80) {
                int type = 0;
                while (p < rbsp.size() && rbsp[p] == 0xFF) {
                    type += 255;
                    p++;
                }
                type += rbsp[p++];
                size_t size = 0;
                while (p < rbsp.size() && rbsp[p] == 0xFF) {
                    size += 255;
                    p++;
                }
                size += rbsp[p++];
                if (p + size > rbsp.size()) {
                    break;
                }
                out.emplace_back(type, Bytes(rbsp.begin() + p, rbsp.begin() + p + size));
                p += size;
            }
        }
        i = next;
    }
    return out;
}

// x265, told the same display and light levels, writes SEI payloads
// (mastering display colour volume 137, content light level 144) equal to
// the blobs.
TEST_F(HostHdrMessage, BlobsEqualTheSeiPayloadsX265Writes)
{
    const Metadata cases[] = {kBlobCases[0].metadata, kBlobCases[1].metadata, kBlobCases[2].metadata,
                              kBlobCases[3].metadata};
    for (const Metadata& m : cases) {
        char masterDisplay[160];
        std::snprintf(masterDisplay, sizeof(masterDisplay), "G(%u,%u)B(%u,%u)R(%u,%u)WP(%u,%u)L(%u,%u)", m[2], m[3],
                      m[4], m[5], m[0], m[1], m[6], m[7], unsigned(m[8]) * 10000, m[9]);
        std::string params = std::string("log-level=error:master-display=") + masterDisplay;
        if (m[10] != 0 || m[11] != 0) {
            params += ":max-cll=" + std::to_string(m[10]) + "," + std::to_string(m[11]);
        }
        SCOPED_TRACE(params);
        const std::string path = ::testing::TempDir() + "vt-hdr-" + std::to_string(getpid()) + ".hevc";
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 2 "
            "-pix_fmt yuv420p10le -c:v libx265 -x265-params '" +
            params + "' -f hevc '" + path + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream file(path, std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::remove(path.c_str());

        const Bytes* seiMastering = nullptr;
        const Bytes* seiLight = nullptr;
        const auto payloads = seiPayloads(stream);
        for (const auto& [type, payload] : payloads) {
            if (type == 137 && seiMastering == nullptr) {
                seiMastering = &payload;
            }
            if (type == 144 && seiLight == nullptr) {
                seiLight = &payload;
            }
        }
        ASSERT_NE(seiMastering, nullptr);

        TestVTRenderer renderer;
        hostSends(true, m);
        renderer.setHdrMode(true);
        const Blobs blobs = blobsOf(renderer);
        ASSERT_TRUE(blobs.hasMastering);
        EXPECT_EQ(blobs.mastering, *seiMastering);
        // x265 writes light levels with a zero in them too; the blob needs
        // both.
        if (m[10] != 0 && m[11] != 0) {
            ASSERT_NE(seiLight, nullptr);
            ASSERT_TRUE(blobs.hasLight);
            EXPECT_EQ(blobs.light, *seiLight);
        }
        else {
            EXPECT_FALSE(blobs.hasLight);
        }
    }
}

DECODER_PARAMETERS paramsFor(int videoFormat)
{
    DECODER_PARAMETERS params = {};
    params.videoFormat = videoFormat;
    return params;
}

// No hardware unless a test enables it: every VideoToolbox codec is refused
// with its warning; formats VideoToolbox is not asked about pass.
TEST(VTBaseDecoderCapabilities, NoHardwareDecodeByDefault)
{
    EXPECT_FALSE(VTIsHardwareDecodeSupported(kCMVideoCodecType_H264));
    EXPECT_FALSE(VTIsHardwareDecodeSupported(kCMVideoCodecType_HEVC));
    EXPECT_FALSE(VTIsHardwareDecodeSupported(kCMVideoCodecType_AV1));

    const struct {
        int format;
        const char* warning;
    } cases[] = {
        {VIDEO_H264, "No HW accelerated H.264 decode via VT"},
        {VIDEO_H264_444, "No HW accelerated H.264 decode via VT"},
        {VIDEO_HEVC, "No HW accelerated HEVC decode via VT"},
        {VIDEO_HEVC_MAIN10, "No HW accelerated HEVC decode via VT"},
        {VIDEO_AV1_MAIN10, "No HW accelerated AV1 decode via VT"},
    };
    TestVTRenderer renderer;
    MTLDevice device("Apple M2", {MTLGPUFamilyMac2, MTLGPUFamilyApple1});
    for (const auto& c : cases) {
        SdlLogCapture log;
        DECODER_PARAMETERS params = paramsFor(c.format);
        EXPECT_FALSE(renderer.checkDecoderCapabilities(&device, &params)) << c.format;
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, c.warning), 1) << c.format;
    }
    DECODER_PARAMETERS other = paramsFor(0);
    EXPECT_TRUE(renderer.checkDecoderCapabilities(&device, &other));
}

// With HEVC enabled, Main10 still depends on the GPU; 8-bit HEVC does not.
TEST(VTBaseDecoderCapabilities, HevcMain10ByGpu)
{
    qvapple::setHardwareDecodeSupported(kCMVideoCodecType_HEVC, true);
    const struct {
        const char* name;
        bool mac2;
        bool main10;
        const char* warning;
    } cases[] = {
        {"Apple M1", true, true, nullptr},
        {"AMD Radeon Pro 560", true, true, nullptr},
        {"Intel(R) UHD Graphics 630", true, true, nullptr},
        {"Intel Iris Pro Graphics 5200", true, false, "No HEVC Main10 support on Skylake iGPU"},
        {"Intel HD Graphics 530", true, false, "No HEVC Main10 support on Skylake iGPU"},
        {"AMD FirePro D500", true, false, "No HEVC Main10 support on AMD GPUs until Polaris"},
        {"AMD Radeon Pro 5500M", true, true, nullptr},
        {"AMD Radeon R9 M290X", true, false, "No HEVC Main10 support on AMD GPUs until Polaris"},
        {"AMD Radeon Pro M2", true, false, "No HEVC Main10 support on AMD GPUs until Polaris"},
        {"AMD Radeon R9 M370X M3", true, false, "No HEVC Main10 support on AMD GPUs until Polaris"},
        {"NVIDIA GeForce GT 750M", false, false, "No HEVC Main10 support on macOS GPUFamily1 GPUs"},
        {nullptr, false, false, "No HEVC Main10 support on macOS GPUFamily1 GPUs"},
    };
    TestVTRenderer renderer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "no device");
        std::vector<MTLGPUFamily> families = {MTLGPUFamilyMac1};
        if (c.mac2) {
            families.push_back(MTLGPUFamilyMac2);
        }
        MTLDevice device(c.name != nullptr ? c.name : "", families);
        MTLDevice* devicePtr = c.name != nullptr ? &device : nullptr;
        SdlLogCapture log;
        DECODER_PARAMETERS main10 = paramsFor(VIDEO_HEVC_MAIN10);
        EXPECT_EQ(renderer.checkDecoderCapabilities(devicePtr, &main10), c.main10);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, c.warning), 1);
        }
        DECODER_PARAMETERS main8 = paramsFor(VIDEO_HEVC);
        EXPECT_TRUE(renderer.checkDecoderCapabilities(devicePtr, &main8));
        // Other HEVC 10-bit formats are not Main10 and get no GPU test.
        DECODER_PARAMETERS rext = paramsFor(VIDEO_HEVC_444_10BIT);
        EXPECT_TRUE(renderer.checkDecoderCapabilities(devicePtr, &rext));
    }
    DECODER_PARAMETERS h264 = paramsFor(VIDEO_H264);
    EXPECT_FALSE(renderer.checkDecoderCapabilities(nullptr, &h264));
    qvapple::resetHardwareDecode();
}

// hw.cputype tells the truth about this machine unless forced.
TEST(AppleCpuType, TruthfulUnlessForced)
{
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    const std::string machine = names.machine;
    cpu_type_t type = 0;
    size_t size = sizeof(type);
    ASSERT_EQ(sysctlbyname("hw.cputype", &type, &size, nullptr, 0), 0);
    EXPECT_EQ(size, sizeof(type));
    if (machine == "x86_64") {
        EXPECT_EQ(type, CPU_TYPE_X86_64);
    }
    else if (machine == "aarch64") {
        EXPECT_EQ(type, CPU_TYPE_ARM64);
    }

    qvapple::forceCpuType(CPU_TYPE_ARM64);
    ASSERT_EQ(sysctlbyname("hw.cputype", &type, &size, nullptr, 0), 0);
    EXPECT_EQ(type, CPU_TYPE_ARM64);
    qvapple::clearForcedCpuType();

    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.nosuchname", &type, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A failed read warns, answers false and is asked again; a good read is
// kept for the process. (The only test here that asks isAppleSilicon.)
TEST(AppleCpuType, AppleSiliconReadOnceAfterFailures)
{
    {
        SdlLogCapture log;
        qvapple::failCpuType(EPERM);
        EXPECT_FALSE(VTBaseRenderer::isAppleSilicon());
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "sysctlbyname(hw.cputype) failed: " + std::to_string(EPERM)), 1);
    }
    qvapple::forceCpuType(CPU_TYPE_ARM64);
    EXPECT_TRUE(VTBaseRenderer::isAppleSilicon());
    qvapple::forceCpuType(CPU_TYPE_X86_64);
    EXPECT_TRUE(VTBaseRenderer::isAppleSilicon());
    qvapple::clearForcedCpuType();
}

}  // namespace
