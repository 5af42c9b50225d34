#pragma once

#include "plvk_c.h"
#include "renderer.h"
#include "swframemapper.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include <SDL.h>

#include <memory>
#include <mutex>
#include <vector>

#include <CoreVideo/CVMetalTextureCache.h>

// Wraps the planes of VideoToolbox frames for libplacebo through a CoreVideo
// Metal texture cache on the Metal device behind the Vulkan device. Only a
// Vulkan driver with Metal object export (MoltenVK) has one; without it
// every VideoToolbox frame is refused.
class MetalVulkanTextureFactory
{
public:
    explicit MetalVulkanTextureFactory(pl_vulkan plVulkan);
    ~MetalVulkanTextureFactory();

    MetalVulkanTextureFactory(const MetalVulkanTextureFactory&) = delete;
    MetalVulkanTextureFactory& operator=(const MetalVulkanTextureFactory&) = delete;

    bool hasTextureCache() const { return textureCache != nullptr; }
    bool mapVideoToolboxToPlacebo(const AVFrame* frame, pl_frame* out);
    void unmapVideoToolboxFromPlacebo(pl_frame* frame);

private:
    pl_vulkan plVulkan;
    CVMetalTextureCacheRef textureCache = nullptr;
};

// Presents frames with libplacebo on a Vulkan swapchain of the stream
// window. The device type and the backend renderer fix what it receives:
// VideoToolbox or Vulkan frames of its own device, software frames, or the
// frames of a backend renderer it stands in front of.
//
// VideoToolbox frames are wrapped through the Metal texture cache where the
// Vulkan driver exposes one; in front of a backend they are otherwise read
// back, as any frame not of this renderer's own device.
class PlVkRenderer : public IFFmpegRenderer
{
public:
    PlVkRenderer(AVHWDeviceType hwDeviceType, IFFmpegRenderer* backendRenderer);
    ~PlVkRenderer() override;

    PlVkRenderer(const PlVkRenderer&) = delete;
    PlVkRenderer& operator=(const PlVkRenderer&) = delete;

    bool initialize(PDECODER_PARAMETERS params) override;
    void notifyOverlayUpdated(Overlay::OverlayType type) override;
    bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) override;
    // Draws the frame into the swapchain frame waitToRender opened and
    // presents it; nothing without an open frame.
    void renderFrame(AVFrame* frame) override;
    // Waits until the swapchain takes another frame and opens one.
    void waitToRender() override;
    void cleanupRenderContext() override;
    bool testRenderFrame(AVFrame* frame) override;
    int getDecoderCapabilities() override;
    int getRendererAttributes() override;
    int getDecoderColorspace() override;
    int getDecoderColorRange() override;
    int getPreferredPixelFormat(int videoFormat) override;
    bool isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat) override;
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info) override;

    // The present mode for the V-sync choice among the modes the surface
    // offers, logging the choice as set-up does.
    static VkPresentModeKHR choosePresentMode(bool enableVsync, const std::vector<VkPresentModeKHR>& offeredModes);
    // The order in which devices of these types (in enumeration order) are
    // tried: the first one, then integrated GPUs, discrete GPUs and the rest.
    static std::vector<uint32_t> deviceTryOrder(const std::vector<VkPhysicalDeviceType>& deviceTypes);
    // Whether libplacebo names these primaries and this transfer function
    // (anything else trips its assertions).
    static bool isNamedColorSpace(const pl_color_space& space);
    // The software formats this renderer maps itself for a video format.
    static bool isSoftwareFormatSupported(int videoFormat, AVPixelFormat pixelFormat);

private:
    friend class PlVkRendererInspector;

    struct OverlaySlot {
        bool hasOverlay = false;
        pl_overlay overlay = {};
        bool hasPendingOverlay = false;
        pl_overlay pendingOverlay = {};
    };

    static void plLogCallback(void* priv, enum pl_log_level level, const char* message);

    bool chooseVulkanDevice(PDECODER_PARAMETERS params, bool hdrRequired);
    bool tryInitializeDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                             PDECODER_PARAMETERS params, bool hdrRequired);
    bool isSurfacePresentationSupportedByPhysicalDevice(VkPhysicalDevice device);
    bool isColorSpaceSupportedByPhysicalDevice(VkPhysicalDevice device, VkColorSpaceKHR colorSpace);
    std::vector<VkPresentModeKHR> presentModesOfPhysicalDevice(VkPhysicalDevice device);
    bool createSwapchain(int depth);
    // Hints the swapchain's output colour space; refused without a
    // swapchain or for values libplacebo does not name.
    bool hintSwapchainColorspace(const pl_color_space& space);
    // Hints the colour space of the frames (lastColorspace).
    void hintFrameColorspace();
    // Uploads the surface into the overlay's texture; the surface is
    // consumed in every case.
    bool createOverlay(pl_overlay* overlay, SDL_Surface* surface);

    // The frame as libplacebo's image; a hardware frame of another device
    // is read back first (readBack keeps that copy until unmapped).
    bool mapAvFrameToPlacebo(const AVFrame* frame, pl_frame* mappedFrame, AVFrame** readBack);
    void unmapAvFrameFromPlacebo(const AVFrame* frame, pl_frame* mappedFrame, AVFrame** readBack);
    // Full range, and a minimum luminance libplacebo can work with.
    static void fixUpMappedFrame(const AVFrame* frame, pl_frame* mappedFrame);
    // Draws the image (none: the overlays only) with the overlays into the
    // open swapchain frame and submits it.
    void renderAndSubmit(const pl_frame* image);
    void beginRenderTiming();
    void endRenderTiming();
    void noteFrameStartFailure();
    static void pushDeviceReset();

    // Only the frame-by-frame state waitToRender, renderFrame and
    // cleanupRenderContext share; all on the render thread.
    int slowPresentCount = 0;
    uint32_t renderWaitStartTicks = 0;
    int frameStartFailures = 0;
    bool deviceResetRequested = false;
    pl_color_space lastColorspace = {};
    pl_swapchain_frame swapchainFrame = {};
    bool hasStartedFrame = false;
    int videoFormat = 0;
    // Judges read-back formats by this renderer's own software rules, not by
    // a backend's.
    std::unique_ptr<IFFmpegRenderer> softwareFormats;
    SwFrameMapper swFrameMapper;

    IFFmpegRenderer* backendRenderer;
    AVHWDeviceType hwDeviceType;
    SDL_Window* window = nullptr;
    int frameRate = 0;
    pl_log plLog = nullptr;
    pl_vk_inst plVkInstance = nullptr;
    VkSurfaceKHR vkSurface = VK_NULL_HANDLE;
    int swapchainDepth = 0;
    VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
    pl_vulkan plVulkan = nullptr;
    pl_swapchain plSwapchain = nullptr;
    pl_renderer plRenderer = nullptr;
    pl_tex frameTextures[4] = {};
    pl_overlay dummyOverlay = {};
    pl_overlay_part dummyOverlayPart = {};
    std::mutex overlayLock;
    OverlaySlot overlays[Overlay::OverlayMax];
    AVBufferRef* hwDeviceContext = nullptr;
    std::unique_ptr<MetalVulkanTextureFactory> vtTextureFactory;

    PFN_vkDestroySurfaceKHR vkDestroySurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 vkGetPhysicalDeviceQueueFamilyProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR vkGetPhysicalDeviceSurfacePresentModesKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR vkGetPhysicalDeviceSurfaceFormatsKHR = nullptr;
    PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR vkGetPhysicalDeviceSurfaceSupportKHR = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
};
