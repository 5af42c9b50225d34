/*
 * Gives the two VideoToolbox renderers their hardware decode check, their Apple silicon test and
 * the host's HDR metadata as ready-made blobs. setHdrMode packs the metadata into big-endian
 * CFData, swaps it in under hdrMetadataLock and then raises hdrMetadataChanged. copyHdrMetadata
 * hands out retained references under the same lock, so a reader's blobs outlive the next swap.
 */
#include "vt_base.h"

#include <VideoToolbox/VideoToolbox.h>
#include <qvapple/hwcontext.h>
#include <mach/machine.h>
#include <sys/sysctl.h>

#include <SDL.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Stores the high byte first and moves the caller's pointer on, so a run of calls fills a buffer
// in order: 0x1234 becomes 0x12, 0x34. The buffer must have room left for both bytes.
void putBe16(UInt8*& p, uint16_t v)
{
    *p++ = static_cast<UInt8>(v >> 8);
    *p++ = static_cast<UInt8>(v);
}

void putBe32(UInt8*& p, uint32_t v)
{
    // Shifts of 24, 16, 8 and 0 give the four bytes from the highest down; shift has to be signed
    // for the loop to end below zero.
    for (int shift = 24; shift >= 0; shift -= 8) {
        *p++ = static_cast<UInt8>(v >> shift);
    }
}

// SMPTE ST 2086 as kCVImageBufferMasteringDisplayColorVolumeKey takes it:
// primaries green, blue, red, then the white point, in 0.00002 units;
// luminances in 0.0001 cd/m2.
CFDataRef createMasteringDisplayColorVolume(const HDR_METADATA& hdr)
{
    // Three primaries of two 16-bit values (12 bytes), the white point (4) and two 32-bit
    // luminances (8) make 24. The puts below must add up to exactly this, since the whole array is
    // copied.
    UInt8 bytes[24];
    UInt8* p = bytes;
    for (int i : {1, 2, 0}) {
        putBe16(p, hdr.displayPrimaries[i].x);
        putBe16(p, hdr.displayPrimaries[i].y);
    }
    putBe16(p, hdr.whitePoint.x);
    putBe16(p, hdr.whitePoint.y);
    // The maximum comes in whole cd/m2 and is scaled to the blob's unit, 1000 becoming 10000000;
    // the cast first makes the product an unsigned 32-bit one. The minimum is already in 0.0001
    // cd/m2 and goes in as it is.
    putBe32(p, uint32_t(hdr.maxDisplayLuminance) * 10000);
    putBe32(p, hdr.minDisplayLuminance);
    return CFDataCreate(kCFAllocatorDefault, bytes, sizeof(bytes));
}

// kCVImageBufferContentLightLevelInfoKey: MaxCLL, MaxFALL in cd/m2.
CFDataRef createContentLightLevelInfo(const HDR_METADATA& hdr)
{
    UInt8 bytes[4];
    UInt8* p = bytes;
    putBe16(p, hdr.maxContentLightLevel);
    putBe16(p, hdr.maxFrameAverageLightLevel);
    return CFDataCreate(kCFAllocatorDefault, bytes, sizeof(bytes));
}

// 0 unknown (not read yet, or the read failed), 1 Arm, 2 not Arm.
std::atomic<int> appleSilicon{0};

}  // namespace

VTBaseRenderer::VTBaseRenderer(RendererType type) : IFFmpegRenderer(type) {}

// Releases the blobs without the lock, so no thread may still be inside setHdrMode or
// copyHdrMetadata.
VTBaseRenderer::~VTBaseRenderer()
{
    if (masteringDisplayColorVolume != nullptr) {
        CFRelease(masteringDisplayColorVolume);
    }
    if (contentLightLevelInfo != nullptr) {
        CFRelease(contentLightLevelInfo);
    }
}

bool VTBaseRenderer::isAppleSilicon()
{
    // Relaxed order is enough: the value guards no other data, and threads that race here work out
    // the same answer and store it twice.
    int known = appleSilicon.load(std::memory_order_relaxed);
    if (known == 0) {
        cpu_type_t cpuType = 0;
        size_t size = sizeof(cpuType);
        if (sysctlbyname("hw.cputype", &cpuType, &size, nullptr, 0) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "sysctlbyname(hw.cputype) failed: %d", errno);
            return false;
        }
        // Masking off the architecture bits makes 64-bit Arm, which is CPU_TYPE_ARM plus a flag,
        // compare equal to CPU_TYPE_ARM.
        known = (cpuType & ~CPU_ARCH_MASK) == CPU_TYPE_ARM ? 1 : 2;
        appleSilicon.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

bool VTBaseRenderer::checkDecoderCapabilities(MTLDevice* device, PDECODER_PARAMETERS params)
{
    if (params->videoFormat & VIDEO_MASK_H264) {
        if (!VTIsHardwareDecodeSupported(kCMVideoCodecType_H264)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No HW accelerated H.264 decode via VT");
            return false;
        }
    }
    else if (params->videoFormat & VIDEO_MASK_HEVC) {
        if (!VTIsHardwareDecodeSupported(kCMVideoCodecType_HEVC)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No HW accelerated HEVC decode via VT");
            return false;
        }
        // An exact comparison, not a mask test: other HEVC formats skip the GPU checks below.
        if (params->videoFormat == VIDEO_HEVC_MAIN10) {
            if (device == nullptr || !device->supportsFamily(MTLGPUFamilyMac2)) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No HEVC Main10 support on macOS GPUFamily1 GPUs");
                return false;
            }
            const std::string& name = device->name();
            auto has = [&name](const char* text) { return name.find(text) != std::string::npos; };
            // The GPU generation is told from the device name alone: "Intel HD Graphics 530"
            // contains both "Intel" and " 5" and is refused.
            if (has("Intel") && has(" 5")) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No HEVC Main10 support on Skylake iGPU");
                return false;
            }
            if (has("AMD") && (has("FirePro D") || has(" M2") || has(" M3"))) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No HEVC Main10 support on AMD GPUs until Polaris");
                return false;
            }
        }
    }
    else if (params->videoFormat & VIDEO_MASK_AV1) {
        if (!VTIsHardwareDecodeSupported(kCMVideoCodecType_AV1)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No HW accelerated AV1 decode via VT");
            return false;
        }
    }
    // Also reached by a format that matches none of the three masks, which therefore passes
    // unchecked.
    return true;
}

void VTBaseRenderer::setHdrMode(bool enabled)
{
    // Built before the lock so readers never wait on an allocation.
    CFDataRef mastering = nullptr;
    CFDataRef light = nullptr;
    HDR_METADATA hdr;
    if (enabled && CsGetHdrMetadata(&hdr)) {
        // A zero here counts as not supplied. Each blob is decided by itself, so one can be
        // present while the other stays null.
        if (hdr.displayPrimaries[0].x != 0 && hdr.maxDisplayLuminance != 0) {
            mastering = createMasteringDisplayColorVolume(hdr);
        }
        if (hdr.maxContentLightLevel != 0 && hdr.maxFrameAverageLightLevel != 0) {
            light = createContentLightLevelInfo(hdr);
        }
    }

    {
        std::lock_guard<std::mutex> guard(hdrMetadataLock);
        // After the swaps the locals hold the previous blobs, which are released below once the
        // lock is free.
        std::swap(masteringDisplayColorVolume, mastering);
        std::swap(contentLightLevelInfo, light);
    }
    // The old blobs: a reader that took them holds its own reference.
    if (mastering != nullptr) {
        CFRelease(mastering);
    }
    if (light != nullptr) {
        CFRelease(light);
    }

    // Raised after the swap. Raised before it, a renderer could clear the flag, copy the old blobs
    // and miss the new ones.
    hdrMetadataChanged.store(true);
}

void VTBaseRenderer::copyHdrMetadata(CFDataRef* masteringDisplayColorVolumeOut, CFDataRef* contentLightLevelInfoOut)
{
    std::lock_guard<std::mutex> guard(hdrMetadataLock);
    *masteringDisplayColorVolumeOut = masteringDisplayColorVolume;
    if (masteringDisplayColorVolume != nullptr) {
        CFRetain(masteringDisplayColorVolume);
    }
    *contentLightLevelInfoOut = contentLightLevelInfo;
    if (contentLightLevelInfo != nullptr) {
        CFRetain(contentLightLevelInfo);
    }
}

int VTBaseRenderer::createHwDeviceContext(AVBufferRef** deviceContext)
{
    return qvapple::createVideoToolboxDeviceContext(deviceContext);
}
