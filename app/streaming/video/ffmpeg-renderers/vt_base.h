#pragma once

#include "renderer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Metal/Metal.h>

#include <atomic>
#include <mutex>

// What the two VideoToolbox renderers share: whether the Mac decodes a codec
// in hardware, whether it has Apple silicon, and the host's HDR metadata in
// the byte layouts CoreVideo and QuartzCore take.
class VTBaseRenderer : public IFFmpegRenderer
{
public:
    explicit VTBaseRenderer(RendererType type);
    ~VTBaseRenderer() override;

    VTBaseRenderer(const VTBaseRenderer&) = delete;
    VTBaseRenderer& operator=(const VTBaseRenderer&) = delete;

    // hw.cputype is Arm. Read once per process; a failed read is asked
    // again next time.
    static bool isAppleSilicon();

    // Whether the codec of params->videoFormat decodes in hardware, and for
    // HEVC Main10 whether the GPU can take it. A null device supports no GPU
    // family.
    bool checkDecoderCapabilities(MTLDevice* device, PDECODER_PARAMETERS params);

    // Builds the blobs from the host's metadata (none when disabled or when
    // the host sent none) and flags the change. Any thread.
    void setHdrMode(bool enabled) override;

    // The current blobs, each retained for the caller (who releases it) or
    // null. Any thread; a concurrent setHdrMode never frees what this hands
    // out.
    void copyHdrMetadata(CFDataRef* masteringDisplayColorVolumeOut, CFDataRef* contentLightLevelInfoOut);

protected:
    // The one place both renderers get their VideoToolbox device context.
    static int createHwDeviceContext(AVBufferRef** deviceContext);

    // Set by every setHdrMode; the renderer that applies the metadata takes
    // it with exchange(false) before copyHdrMetadata, so a change that lands
    // in between is seen on the next frame.
    std::atomic<bool> hdrMetadataChanged{false};

private:
    // Guards the two blobs: readers retain under it, setHdrMode swaps under
    // it and releases the old ones after unlocking.
    std::mutex hdrMetadataLock;
    CFDataRef masteringDisplayColorVolume = nullptr;
    CFDataRef contentLightLevelInfo = nullptr;
};
