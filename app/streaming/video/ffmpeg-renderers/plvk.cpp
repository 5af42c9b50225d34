/*
 * Draws decoded video and overlays into a window through libplacebo on Vulkan. initialize builds
 * instance, surface, device, swapchain and renderer in that order, and the destructor takes them
 * down. For each frame waitToRender acquires a swapchain image and sets hasStartedFrame;
 * renderFrame then maps the AVFrame, and renderAndSubmit draws it and closes the image. An image
 * left open would block the next acquisition, so failure paths submit it as well. Overlay textures
 * arrive through notifyOverlayUpdated and change hands under overlayLock. Lost devices and
 * swapchains are answered with an SDL event that asks for a new renderer.
 */
#include "plvk.h"

#include "streaming/session.h"
#include "streaming/streamutils.h"

#include <QtGlobal>

extern "C" {
#include <libavutil/hwcontext_drm.h>
}

#include <SDL_vulkan.h>
#include <qvapple/hwcontext.h>
#include <vulkan/vulkan_metal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Asked by the frame mapper which software formats hardware frames may be
// read back into: the Vulkan renderer's own answer, never its backend's.
class PlVkSoftwareFormats : public IFFmpegRenderer
{
public:
    // Only the two format questions have real answers here; initialize and prepareDecoderContext
    // refuse, and renderFrame does nothing, because this object is never used to draw.
    PlVkSoftwareFormats() : IFFmpegRenderer(RendererUnknown) {}

    bool initialize(PDECODER_PARAMETERS) override { return false; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return false; }
    void renderFrame(AVFrame*) override {}
    int getPreferredPixelFormat(int videoFormat) override
    {
        return IFFmpegRenderer::getPreferredPixelFormat(videoFormat);
    }
    bool isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat) override
    {
        return PlVkRenderer::isSoftwareFormatSupported(videoFormat, pixelFormat);
    }
};

} // namespace

// Creates nothing but the libplacebo log, which the instance, device and renderer creation in
// initialize all take as an argument. Every Vulkan object waits for initialize, so the destructor
// must cope with a renderer that never got further than this.
PlVkRenderer::PlVkRenderer(AVHWDeviceType hwDeviceType, IFFmpegRenderer* backendRenderer)
    : IFFmpegRenderer(RendererVulkan),
      softwareFormats(std::make_unique<PlVkSoftwareFormats>()),
      swFrameMapper(softwareFormats.get()),
      backendRenderer(backendRenderer),
      hwDeviceType(hwDeviceType)
{
    bool ok = false;
    const int level = qEnvironmentVariableIntValue("PLVK_LOG_LEVEL", &ok);
    pl_log_params logParams = pl_log_default_params;
    logParams.log_cb = plLogCallback;
    logParams.log_priv = nullptr;
    // PLVK_LOG_LEVEL is taken as libplacebo's own level number; unset or not a number means
    // warnings and worse.
    logParams.log_level = static_cast<pl_log_level>(ok ? level : PL_LOG_WARN);
    plLog = pl_log_create(PL_API_VER, &logParams);
}

PlVkRenderer::~PlVkRenderer()
{
    // libplacebo's objects go before the device, the device before the
    // surface and the instance it was made on.
    if (plVulkan != nullptr) {
        // The textures belong to this GPU object, so they can only be destroyed while plVulkan
        // exists. If initialize failed before a device was made, no texture exists either.
        pl_gpu gpu = plVulkan->gpu;
        pl_tex_destroy(gpu, &dummyOverlay.tex);
        for (OverlaySlot& slot : overlays) {
            pl_tex_destroy(gpu, &slot.overlay.tex);
            pl_tex_destroy(gpu, &slot.pendingOverlay.tex);
        }
        for (pl_tex& texture : frameTextures) {
            pl_tex_destroy(gpu, &texture);
        }
    }
    pl_renderer_destroy(&plRenderer);
    pl_swapchain_destroy(&plSwapchain);
    vtTextureFactory.reset();
    pl_vulkan_destroy(&plVulkan);
    // initialize can fail before this function is loaded or before the surface is made. A surface
    // that does exist was made on plVkInstance, so the instance is valid here and must be
    // destroyed after it.
    if (vkDestroySurfaceKHR != nullptr && vkSurface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(plVkInstance->instance, vkSurface, nullptr);
    }
    av_buffer_unref(&hwDeviceContext);
    pl_vk_inst_destroy(&plVkInstance);
    pl_log_destroy(&plLog);
}

// Passes libplacebo's messages on to SDL's log at the matching priority. Levels without a case are
// dropped.
void PlVkRenderer::plLogCallback(void*, enum pl_log_level level, const char* message)
{
    SDL_LogPriority priority;
    switch (level) {
    case PL_LOG_NONE:
    case PL_LOG_TRACE:
        priority = SDL_LOG_PRIORITY_VERBOSE;
        break;
    case PL_LOG_FATAL:
        priority = SDL_LOG_PRIORITY_CRITICAL;
        break;
    case PL_LOG_ERR:
        priority = SDL_LOG_PRIORITY_ERROR;
        break;
    case PL_LOG_WARN:
        // libplacebo warns about every masked feature; none of them matters here.
        if (strncmp(message, "Masking `", 9) == 0) {
            // The 9 compared characters are the seven letters of "Masking", the space and the
            // backtick, so only messages that begin exactly like that are swallowed.
            return;
        }
        priority = SDL_LOG_PRIORITY_WARN;
        break;
    case PL_LOG_INFO:
        priority = SDL_LOG_PRIORITY_INFO;
        break;
    case PL_LOG_DEBUG:
        priority = SDL_LOG_PRIORITY_DEBUG;
        break;
    default:
        return;
    }
    SDL_LogMessage(SDL_LOG_CATEGORY_APPLICATION, priority, "libplacebo: %s", message);
}

// With V-Sync the answer is FIFO without looking at the offered modes, because Vulkan requires
// every presentable surface to support it. Without V-Sync the order is Immediate, FIFO Relaxed,
// Mailbox, then FIFO. An empty list, as left by a failed query, therefore ends in FIFO too.
VkPresentModeKHR PlVkRenderer::choosePresentMode(bool enableVsync, const std::vector<VkPresentModeKHR>& offeredModes)
{
    if (enableVsync) {
        return VK_PRESENT_MODE_FIFO_KHR;
    }
    auto offered = [&](VkPresentModeKHR mode) {
        for (VkPresentModeKHR offeredMode : offeredModes) {
            if (offeredMode == mode) {
                return true;
            }
        }
        return false;
    };
    if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Immediate present mode with V-Sync disabled");
        return VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "Immediate present mode is not supported by the Vulkan driver. Latency may be higher than normal "
                "with V-Sync disabled.");
    // FIFO Relaxed still waits for the vertical blank when frames are on time, but shows a late
    // frame at once instead of holding it for another refresh.
    if (offered(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using FIFO Relaxed present mode with V-Sync disabled");
        return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    }
    if (offered(VK_PRESENT_MODE_MAILBOX_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Mailbox present mode with V-Sync disabled");
        return VK_PRESENT_MODE_MAILBOX_KHR;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using FIFO present mode with V-Sync disabled");
    return VK_PRESENT_MODE_FIFO_KHR;
}

// Returns every index exactly once: the driver's first device, then the integrated ones, the
// discrete ones and the rest. For the types discrete, CPU, integrated, discrete the result is 0,
// 2, 3, 1.
std::vector<uint32_t> PlVkRenderer::deviceTryOrder(const std::vector<VkPhysicalDeviceType>& deviceTypes)
{
    std::vector<uint32_t> order;
    if (deviceTypes.empty()) {
        return order;
    }
    std::vector<bool> tried(deviceTypes.size(), false);
    order.push_back(0);
    tried[0] = true;
    // Each pass appends the untried devices that match, in the driver's order. The tried flags
    // keep device 0 and the earlier passes' picks from being listed again by the last pass, which
    // accepts everything.
    auto addAll = [&](bool (*wanted)(VkPhysicalDeviceType)) {
        for (uint32_t i = 0; i < deviceTypes.size(); i++) {
            if (!tried[i] && wanted(deviceTypes[i])) {
                order.push_back(i);
                tried[i] = true;
            }
        }
    };
    addAll([](VkPhysicalDeviceType type) { return type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU; });
    addAll([](VkPhysicalDeviceType type) { return type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU; });
    addAll([](VkPhysicalDeviceType) { return true; });
    return order;
}

// The COUNT values are one past the last named entry, so a value equal to the count is already
// rejected. Comparing as int also catches negative values.
bool PlVkRenderer::isNamedColorSpace(const pl_color_space& space)
{
    const int primaries = space.primaries;
    const int transfer = space.transfer;
    return primaries >= 0 && primaries < PL_COLOR_PRIM_COUNT && transfer >= 0 && transfer < PL_COLOR_TRC_COUNT;
}

// Each step uses what the one before it made, so the order is fixed: instance, function pointers,
// surface, device, present mode, swapchain, renderer. A failure returns at once and leaves what
// was already built to the destructor.
bool PlVkRenderer::initialize(PDECODER_PARAMETERS params)
{
    window = params->window;
    frameRate = params->frameRate;
    videoFormat = params->videoFormat;
    swFrameMapper.setVideoFormat(videoFormat);

    // Decoding into Vulkan frames needs FFmpeg's Vulkan video decoder with
    // its queue locks and queue families, and libplacebo's extra queues;
    // this build has none of them.
    if (hwDeviceType == AV_HWDEVICE_TYPE_VULKAN) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Vulkan video decoding is not supported by this build");
        initFailureReason = InitFailureUnusable;
        return false;
    }

    // SDL is asked twice: with a null list it only reports the number of extensions, then it fills
    // an array of that size. The instance needs them before SDL can make a surface on it.
    unsigned int extensionCount = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &extensionCount, nullptr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetInstanceExtensions() #1 failed: %s",
                     SDL_GetError());
        initFailureReason = InitFailureUnusable;
        return false;
    }
    std::vector<const char*> extensions(extensionCount);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &extensionCount, extensions.data())) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetInstanceExtensions() #2 failed: %s",
                     SDL_GetError());
        initFailureReason = InitFailureUnusable;
        return false;
    }

    pl_vk_inst_params instanceParams = pl_vk_inst_default_params;
    // PLVK_DEBUG_EXTRA switches on normal debugging as well, so PLVK_DEBUG is read only when the
    // former is unset or 0.
    if (qEnvironmentVariableIntValue("PLVK_DEBUG_EXTRA") != 0) {
        instanceParams.debug = true;
        instanceParams.debug_extra = true;
    }
    else {
        instanceParams.debug = qEnvironmentVariableIntValue("PLVK_DEBUG") != 0;
    }
    // libplacebo is given the Vulkan loader that SDL opened, so that the instance it makes and the
    // surface SDL later creates on that instance come from the same library.
    instanceParams.get_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    instanceParams.extensions = extensions.data();
    instanceParams.num_extensions = static_cast<int>(extensionCount);
    plVkInstance = pl_vk_inst_create(plLog, &instanceParams);
    if (plVkInstance == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vk_inst_create() failed");
        initFailureReason = InitFailureUnusable;
        return false;
    }

// One name serves as the member to fill, as the suffix of its PFN_ type and as the string to look
// up. The return inside the macro leaves initialize itself when a function is missing.
#define LOAD_INSTANCE_FUNCTION(name)                                                                     \
    name = reinterpret_cast<PFN_##name>(plVkInstance->get_proc_addr(plVkInstance->instance, #name));    \
    if (name == nullptr) {                                                                               \
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Missing required Vulkan function: " #name);         \
        return false;                                                                                    \
    }
    // These must be loaded before a device is chosen: chooseVulkanDevice and its helpers call the
    // physical-device queries through these pointers, and the destructor needs vkDestroySurfaceKHR
    // as soon as a surface exists.
    LOAD_INSTANCE_FUNCTION(vkDestroySurfaceKHR)
    LOAD_INSTANCE_FUNCTION(vkGetPhysicalDeviceQueueFamilyProperties2)
    LOAD_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfacePresentModesKHR)
    LOAD_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfaceFormatsKHR)
    LOAD_INSTANCE_FUNCTION(vkEnumeratePhysicalDevices)
    LOAD_INSTANCE_FUNCTION(vkGetPhysicalDeviceProperties)
    LOAD_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfaceSupportKHR)
    LOAD_INSTANCE_FUNCTION(vkEnumerateDeviceExtensionProperties)
#undef LOAD_INSTANCE_FUNCTION

    if (!SDL_Vulkan_CreateSurface(window, plVkInstance->instance, &vkSurface)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_CreateSurface() failed: %s", SDL_GetError());
        initFailureReason = InitFailureUnusable;
        return false;
    }

    // A 10-bit stream would rather have HDR10 output, but takes a device
    // without it over none at all.
    const bool tenBit = (params->videoFormat & VIDEO_MASK_10BIT) != 0;
    if (!chooseVulkanDevice(params, tenBit)) {
        // The second pass drops the HDR10 demand and walks all devices again. It is skipped for an
        // 8-bit stream, whose first pass made no such demand and would only be repeated.
        if (!tenBit || !chooseVulkanDevice(params, false)) {
            return false;
        }
    }

    // This needs the chosen device and has to precede createSwapchain, which reads presentMode.
    // The surface is asked for its modes only when V-Sync is off.
    presentMode = params->enableVsync ? VK_PRESENT_MODE_FIFO_KHR
                                      : choosePresentMode(false, presentModesOfPhysicalDevice(plVulkan->phys_device));

    // Starts at depth 1 for the lowest latency; renderAndSubmit moves to depth 2 if presentations
    // keep running late.
    if (!createSwapchain(1)) {
        return false;
    }

    plRenderer = pl_renderer_create(plLog, plVulkan->gpu);
    if (plRenderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_renderer_create() failed");
        return false;
    }

    // A transparent pixel drawn into each acquired image, where a delayed
    // presentation shows up.
    SDL_Surface* dummySurface = SDL_CreateRGBSurfaceWithFormat(0, 1, 1, 32, SDL_PIXELFORMAT_ARGB8888);
    if (dummySurface == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRGBSurfaceWithFormat() failed: %s", SDL_GetError());
        return false;
    }
    // The whole pitch is cleared, as rows may be padded beyond their width. Zero in all four
    // channels makes the pixel fully transparent.
    memset(dummySurface->pixels, 0, static_cast<size_t>(dummySurface->pitch) * dummySurface->h);
    if (!createOverlay(&dummyOverlay, dummySurface)) {
        return false;
    }
    // The overlay keeps a pointer to its part, so the part is a member that lives as long as the
    // overlay. Source and destination are both the single pixel at the top left.
    dummyOverlayPart.src = {0, 0, 1, 1};
    dummyOverlayPart.dst = {0, 0, 1, 1};
    dummyOverlay.parts = &dummyOverlayPart;
    dummyOverlay.num_parts = 1;

    // Only VideoToolbox gets a decoding device from this renderer. For other types hwDeviceContext
    // stays null, and prepareDecoderContext then leaves the codec context as it is.
    if (hwDeviceType == AV_HWDEVICE_TYPE_VIDEOTOOLBOX) {
        const int err = qvapple::createVideoToolboxDeviceContext(&hwDeviceContext);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create() failed: %d", err);
            return false;
        }
    }

    // tenBit is still true when the device came from the pass without HDR10, so the hint is sent
    // in that case too. renderFrame replaces it once a frame's colour differs from lastColorspace.
    if (tenBit) {
        hintSwapchainColorspace(plvk_initial_hdr_colorspace());
    }
    // mapAvFrameToPlacebo calls into the factory for VideoToolbox frames without a null check, so
    // it has to exist before the first frame is mapped or tested.
    vtTextureFactory = std::make_unique<MetalVulkanTextureFactory>(plVulkan);
    return true;
}

// Lists the physical devices and stops at the first one that tryInitializeDevice accepts, which
// also leaves plVulkan set. Returning false means that no device met the conditions, and
// initialize may then call again with hdrRequired off.
bool PlVkRenderer::chooseVulkanDevice(PDECODER_PARAMETERS params, bool hdrRequired)
{
    uint32_t deviceCount = 0;
    if (vkEnumeratePhysicalDevices(plVkInstance->instance, &deviceCount, nullptr) != VK_SUCCESS) {
        deviceCount = 0;
    }
    std::vector<VkPhysicalDevice> devices(deviceCount);
    // Only negative results count as errors. VK_INCOMPLETE is positive and means that more devices
    // appeared between the two calls; the ones that were written are still used.
    if (deviceCount > 0 &&
        vkEnumeratePhysicalDevices(plVkInstance->instance, &deviceCount, devices.data()) < VK_SUCCESS) {
        deviceCount = 0;
    }
    // The second call stores how many handles it really wrote, so the list is cut to that number
    // before anything reads it.
    devices.resize(deviceCount);
    if (devices.empty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No Vulkan devices found!");
        initFailureReason = InitFailureUnusable;
        return false;
    }

    std::vector<VkPhysicalDeviceType> deviceTypes;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        // One type is stored for each device in the same order, so the indices deviceTryOrder
        // returns can be used on devices directly.
        deviceTypes.push_back(properties.deviceType);
    }
    for (uint32_t index : deviceTryOrder(deviceTypes)) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[index], &properties);
        if (tryInitializeDevice(devices[index], properties, params, hdrRequired)) {
            return true;
        }
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No suitable %sVulkan devices found!", hdrRequired ? "HDR-capable " : "");
    return false;
}

// Runs the checks that need no logical device first and creates the device last, so a rejected
// candidate leaves nothing to clean up. Each rejection logs its reason and lets chooseVulkanDevice
// go on to the next candidate.
bool PlVkRenderer::tryInitializeDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                                       PDECODER_PARAMETERS, bool hdrRequired)
{
    // Vulkan packs major, minor and patch into one number with the major part highest, so a plain
    // comparison is enough: 1.1.300 is below 1.2.0.
    if (properties.apiVersion < VK_API_VERSION_1_2) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not meet minimum Vulkan version",
                    properties.deviceName);
        return false;
    }

    if (!isSurfacePresentationSupportedByPhysicalDevice(device)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not support presenting on window surface",
                    properties.deviceName);
        return false;
    }

    if (hdrRequired && !isColorSpaceSupportedByPhysicalDevice(device, VK_COLOR_SPACE_HDR10_ST2084_EXT)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not support HDR10 (ST.2084 PQ)",
                    properties.deviceName);
        return false;
    }

    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        const char* allowSoftware = getenv("PLVK_ALLOW_SOFTWARE");
        // Only the exact text "1" lets a CPU device through; "true" or "01" does not.
        if (allowSoftware == nullptr || strcmp(allowSoftware, "1") != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Vulkan device '%s' is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1 to "
                        "allow using this device.",
                        properties.deviceName);
            return false;
        }
    }

    // On failure plVulkan is null again, which is the state the next candidate, the destructor and
    // waitToRender expect.
    plVulkan = plvk_vulkan_create(plLog, plVkInstance, vkSurface, device, nullptr, 0, false);
    if (plVulkan == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create() failed for '%s'", properties.deviceName);
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Vulkan rendering device chosen: %s", properties.deviceName);
    return true;
}

// Presentation support belongs to a queue family, not to the device as a whole, so each family is
// asked in turn. One that can present to vkSurface is enough, and a failed query counts as no.
bool PlVkRenderer::isSurfacePresentationSupportedByPhysicalDevice(VkPhysicalDevice device)
{
    uint32_t familyCount = 0;
    // Only the number of families is needed, because the surface query takes a plain index; with
    // three families it is asked for 0, 1 and 2.
    vkGetPhysicalDeviceQueueFamilyProperties2(device, &familyCount, nullptr);
    for (uint32_t family = 0; family < familyCount; family++) {
        VkBool32 supported = VK_FALSE;
        if (vkGetPhysicalDeviceSurfaceSupportKHR(device, family, vkSurface, &supported) == VK_SUCCESS &&
            supported == VK_TRUE) {
            return true;
        }
    }
    return false;
}

// Looks for any surface format with the wanted colour space, whatever its pixel format. A failed
// query is treated as not supported, which makes an HDR-demanding pass skip the device.
bool PlVkRenderer::isColorSpaceSupportedByPhysicalDevice(VkPhysicalDevice device, VkColorSpaceKHR colorSpace)
{
    uint32_t count = 0;
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(device, vkSurface, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkSurfaceFormatKHR> formats(count);
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(device, vkSurface, &count, formats.data()) < VK_SUCCESS) {
        return false;
    }
    // The second call may report fewer entries than the first, so count limits the loop to what
    // was really written, and the vector's size guards the other direction.
    for (uint32_t i = 0; i < count && i < formats.size(); i++) {
        if (formats[i].colorSpace == colorSpace) {
            return true;
        }
    }
    return false;
}

// Returns an empty list when the driver cannot answer, which choosePresentMode turns into FIFO.
std::vector<VkPresentModeKHR> PlVkRenderer::presentModesOfPhysicalDevice(VkPhysicalDevice device)
{
    uint32_t count = 0;
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(device, vkSurface, &count, nullptr) != VK_SUCCESS) {
        return {};
    }
    std::vector<VkPresentModeKHR> modes(count);
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(device, vkSurface, &count, modes.data()) < VK_SUCCESS) {
        return {};
    }
    modes.resize(count);
    return modes;
}

// Replaces the swapchain with one of the given depth, using the surface and present mode already
// chosen. No image may be open at this point: initialize calls it before any is acquired, and
// renderAndSubmit only after submitting. swapchainDepth changes only on success.
bool PlVkRenderer::createSwapchain(int depth)
{
    // Null from here until the new one exists: nothing may use the old one
    // after it is gone, or call into a swapchain that failed to appear.
    pl_swapchain_destroy(&plSwapchain);
    plSwapchain = plvk_create_swapchain(plVulkan, vkSurface, presentMode, depth);
    if (plSwapchain == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create_swapchain() failed");
        return false;
    }
    swapchainDepth = depth;
    return true;
}

// Passes a colour space to the swapchain and returns false if it was not passed on. There is no
// swapchain after a failed switch to the deeper one, so that case is checked first.
bool PlVkRenderer::hintSwapchainColorspace(const pl_color_space& space)
{
    if (plSwapchain == nullptr) {
        return false;
    }
    // libplacebo asserts on values it does not name, ending the program.
    if (!isNamedColorSpace(space)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unknown colour space (primaries %d, transfer %d) not hinted",
                     static_cast<int>(space.primaries), static_cast<int>(space.transfer));
        return false;
    }
    plvk_colorspace_hint(plSwapchain, &space);
    return true;
}

// Sends lastColorspace again. renderFrame needs this when the stream's colour changes, and
// renderAndSubmit after it has replaced the swapchain.
void PlVkRenderer::hintFrameColorspace()
{
    // SDR BT.709 video is shown as sRGB output.
    hintSwapchainColorspace(pl_color_space_equal(&lastColorspace, &pl_color_space_bt709) ? pl_color_space_srgb
                                                                                          : lastColorspace);
}

// Uploads the surface into the overlay's texture and fills in how it is to be drawn; the caller
// sets the parts. It takes over the surface and frees it on every path, so callers must not touch
// it afterwards.
bool PlVkRenderer::createOverlay(pl_overlay* overlay, SDL_Surface* surface)
{
    // SDL's ARGB8888 is B, G, R, A in memory.
    pl_gpu gpu = plVulkan->gpu;
    pl_fmt format = pl_find_named_fmt(gpu, "bgra8");
    if (format == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_find_named_fmt(bgra8) failed");
        SDL_FreeSurface(surface);
        return false;
    }

    pl_tex_params texParams = {};
    texParams.w = surface->w;
    texParams.h = surface->h;
    texParams.format = format;
    texParams.sampleable = true;
    texParams.host_writable = true;
    // Asking for blitting on a format that lacks it would be an invalid request, so the flag
    // follows the format's capabilities.
    texParams.blit_src = (format->caps & PL_FMT_CAP_BLITTABLE) != 0;
    const char* failure = nullptr;
    // pl_tex_recreate keeps an existing texture whose parameters still match and replaces it
    // otherwise, which is how an overlay passed in with a texture gets it reused.
    if (!pl_tex_recreate(gpu, &overlay->tex, &texParams)) {
        failure = "pl_tex_recreate() failed";
    }
    else {
        // No completion callback: this libplacebo does not say reliably
        // whether the upload still reads the surface then. Without one it
        // copies the pixels before returning, so the surface can go now.
        pl_tex_transfer_params transfer = {};
        transfer.tex = overlay->tex;
        // The box is given as its near corner and then its far one, so a surface of 200 by 40
        // pixels becomes 0, 0, 0 to 200, 40, 1.
        transfer.rc = {0, 0, 0, surface->w, surface->h, 1};
        // The pitch is in bytes and may be larger than four times the width; without it padded
        // rows would come out skewed.
        transfer.row_pitch = static_cast<size_t>(surface->pitch);
        transfer.ptr = surface->pixels;
        if (!pl_tex_upload(gpu, &transfer)) {
            failure = "pl_tex_upload() failed";
        }
    }
    SDL_FreeSurface(surface);

    if (failure != nullptr) {
        // The caller gets back an empty overlay instead of one with a half-filled texture.
        pl_tex_destroy(gpu, &overlay->tex);
        *overlay = {};
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s", failure);
        return false;
    }
    overlay->mode = PL_OVERLAY_NORMAL;
    // Part rectangles are read as pixels of the target, not of the video, so an overlay keeps its
    // size when the picture is scaled.
    overlay->coords = PL_OVERLAY_COORDS_DST_FRAME;
    overlay->repr = pl_color_repr_rgb;
    overlay->color = pl_color_space_srgb;
    return true;
}

// Succeeds without a device too, because frames decoded in software or by a separate backend need
// none from this renderer.
bool PlVkRenderer::prepareDecoderContext(AVCodecContext* context, AVDictionary**)
{
    if (hwDeviceContext != nullptr) {
        // A reference the context may already hold is released first, as overwriting the pointer
        // would leak it. The context then owns its new reference and frees it independently of the
        // destructor here.
        av_buffer_unref(&context->hw_device_ctx);
        context->hw_device_ctx = av_buffer_ref(hwDeviceContext);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, hwDeviceType == AV_HWDEVICE_TYPE_VULKAN ? "Using Vulkan video decoding"
                                                                                       : "Using Vulkan renderer");
    return true;
}

int PlVkRenderer::getDecoderCapabilities()
{
    return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
}

int PlVkRenderer::getRendererAttributes()
{
    return RENDERER_ATTR_HDR;
}

int PlVkRenderer::getDecoderColorspace()
{
    return COLORSPACE_BT709;
}

// This has to agree with fixUpMappedFrame, which marks each mapped frame as full range whatever
// the frame itself says.
int PlVkRenderer::getDecoderColorRange()
{
    return COLORRANGE_FULL;
}

int PlVkRenderer::getPreferredPixelFormat(int videoFormat)
{
    // With a backend the frames come from its decoder, so its preference decides, not what this
    // renderer could draw.
    if (backendRenderer != nullptr) {
        return backendRenderer->getPreferredPixelFormat(videoFormat);
    }
    return AV_PIX_FMT_VULKAN;
}

// The first matching case decides: a Vulkan device type takes Vulkan frames only, a backend
// answers for its own frames, and without either both Vulkan frames and the software formats are
// accepted.
bool PlVkRenderer::isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat)
{
    if (hwDeviceType == AV_HWDEVICE_TYPE_VULKAN) {
        return pixelFormat == AV_PIX_FMT_VULKAN;
    }
    if (backendRenderer != nullptr) {
        return backendRenderer->isPixelFormatSupported(videoFormat, pixelFormat);
    }
    return pixelFormat == AV_PIX_FMT_VULKAN || isSoftwareFormatSupported(videoFormat, pixelFormat);
}

// Needs no object, so PlVkSoftwareFormats can ask it directly, past any backend. Chroma layout and
// bit depth must both fit the stream: a 10-bit 4:4:4 stream takes YUV444P10LE or P410LE, but
// neither P010LE nor the 8-bit YUV444P.
bool PlVkRenderer::isSoftwareFormatSupported(int videoFormat, AVPixelFormat pixelFormat)
{
    if (videoFormat & VIDEO_MASK_444) {
        if (videoFormat & VIDEO_MASK_10BIT) {
            return pixelFormat == AV_PIX_FMT_YUV444P10LE || pixelFormat == AV_PIX_FMT_P410LE;
        }
        return pixelFormat == AV_PIX_FMT_YUV444P || pixelFormat == AV_PIX_FMT_YUVJ444P ||
               pixelFormat == AV_PIX_FMT_NV24 || pixelFormat == AV_PIX_FMT_NV42;
    }
    if (videoFormat & VIDEO_MASK_10BIT) {
        return pixelFormat == AV_PIX_FMT_YUV420P10LE || pixelFormat == AV_PIX_FMT_P010LE;
    }
    return pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P || pixelFormat == AV_PIX_FMT_NV12 ||
           pixelFormat == AV_PIX_FMT_NV21;
}

// Returns true only if no other kind of change is flagged. A size change together with some other
// flag gives false, so the mixed case counts as not handled.
bool PlVkRenderer::notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info)
{
    // Size and display changes need nothing: the swapchain follows the
    // drawable's size at every frame.
    return (info->changeFlags & ~static_cast<uint32_t>(WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY)) == 0;
}

void PlVkRenderer::pushDeviceReset()
{
    // The session rebuilds decoder and renderer on this event.
    SDL_Event event = {};
    event.type = SDL_RENDER_DEVICE_RESET;
    // SDL copies the event into its queue, so a local variable is enough.
    SDL_PushEvent(&event);
}

// Opens the swapchain image that the next renderFrame draws into. If this returns early or the
// acquisition fails, hasStartedFrame stays false and renderFrame drops its frame.
void PlVkRenderer::waitToRender()
{
    if (plVulkan == nullptr) {
        return;
    }
    // Checked before anything else touches the GPU, since rendering or acquiring on a lost device
    // can only fail.
    if (plvk_gpu_is_lost(plVulkan->gpu)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GPU is in failed state. Recreating renderer.");
        pushDeviceReset();
        return;
    }

    // A frame still open here was never shown (its frame failed to map, or
    // none came). Left open, every later acquisition fails: present it.
    if (hasStartedFrame) {
        // This call can itself replace the swapchain and fail at it, which is why the null check
        // comes after it and not before.
        renderAndSubmit(nullptr);
    }

    // After a failed swapchain switch there is none until the session has
    // rebuilt the renderer.
    if (plSwapchain == nullptr) {
        return;
    }

    // Blocks until the swapchain has room for another frame. Doing that before the acquisition
    // keeps the wait out of the time measured further down.
    pl_swapchain_swap_buffers(plSwapchain);

    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(window, &width, &height);
    if (!pl_swapchain_resize(plSwapchain, &width, &height) ||
        !pl_swapchain_start_frame(plSwapchain, &swapchainFrame)) {
        // The failure is only counted here; most causes pass by themselves and the next call tries
        // again.
        noteFrameStartFailure();
        return;
    }
    // Only failures in a row count, so one acquired image starts the count afresh.
    frameStartFailures = 0;
    hasStartedFrame = true;

    // The first use of the acquired image is where a delayed presentation
    // shows up.
    beginRenderTiming();
    endRenderTiming();
}

// Decides whether failed acquisitions are worth a new renderer. At 60 frames a second the first 59
// failures in a row return at once, and from the 60th on the window is examined each time. The
// count is not cleared for a hidden window, so a reset can follow on the first failure after it is
// shown again.
void PlVkRenderer::noteFrameStartFailure()
{
    // One failure is a resize in progress or a hidden window; a second of
    // them on a window that is shown and has a size is a lost surface,
    // which only a new renderer gets back.
    if (++frameStartFailures < std::max(frameRate, 1) || deviceResetRequested) {
        return;
    }
    const Uint32 flags = SDL_GetWindowFlags(window);
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(window, &width, &height);
    if ((flags & SDL_WINDOW_SHOWN) == 0 || (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0 || width <= 0 ||
        height <= 0) {
        return;
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Vulkan swapchain frames keep failing. Recreating renderer.");
    // Set before the event goes out, so that failures arriving while the session is still
    // rebuilding do not queue further resets from here.
    deviceResetRequested = true;
    pushDeviceReset();
}

// Draws just the transparent pixel into the fresh image and notes the time before it. With no
// source image, pl_render_image clears the target and draws only the overlays, so the picture
// drawn later is not affected.
void PlVkRenderer::beginRenderTiming()
{
    pl_frame target;
    pl_frame_from_swapchain(&target, &swapchainFrame);
    target.overlays = &dummyOverlay;
    target.num_overlays = 1;
    renderWaitStartTicks = SDL_GetTicks();
    if (!pl_render_image(plRenderer, nullptr, &target, &pl_render_fast_params)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "pl_render_image() failed during render wait");
    }
}

// Keeps a running balance of slow and quick waits: a slow one adds 1, a quick one takes 1 away,
// never below 0. At 60 frames a second the limit is 1100 / 60 = 18 ms in whole numbers, so 19 ms
// is slow. renderAndSubmit reads the balance, which occasional hiccups cannot drive up.
void PlVkRenderer::endRenderTiming()
{
    // Unsigned subtraction gives the right interval even when SDL's millisecond counter wraps
    // around in between.
    const Uint32 elapsed = SDL_GetTicks() - renderWaitStartTicks;
    // Slow: more than 110 % of a frame interval.
    if (frameRate > 0 && elapsed > static_cast<Uint32>(1100 / frameRate)) {
        slowPresentCount++;
    }
    else if (slowPresentCount > 0) {
        slowPresentCount--;
    }
}

// Makes a frame readable for libplacebo by one of three ways: through the Metal factory, directly,
// or through a copy read back into system memory. readBack is set only for the copy, and the same
// pointer must go to unmapAvFrameFromPlacebo, which uses it to pick the matching way back. After a
// failure there is nothing to unmap.
bool PlVkRenderer::mapAvFrameToPlacebo(const AVFrame* frame, pl_frame* mappedFrame, AVFrame** readBack)
{
    *readBack = nullptr;
    if (frame->format == AV_PIX_FMT_VIDEOTOOLBOX && (vtTextureFactory->hasTextureCache() || backendRenderer == nullptr)) {
        return vtTextureFactory->mapVideoToolboxToPlacebo(frame, mappedFrame);
    }

    const AVFrame* source = frame;
    if (isHardwareFrame(frame)) {
        // libplacebo would wrap any Vulkan image, whatever device it lives
        // on; only this renderer's own device's frames are mapped as they
        // are, every other hardware frame is read back. So are a backend's
        // VideoToolbox frames without Metal textures to wrap them in.
        const auto* framesContext = frame->hw_frames_ctx != nullptr
                                        ? reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data)
                                        : nullptr;
        // Two references to one device are separate AVBufferRef objects that share the same data
        // pointer, so the data pointers are compared and not the references.
        const bool ownDevice = frame->format == AV_PIX_FMT_VULKAN && hwDeviceContext != nullptr &&
                               framesContext != nullptr && framesContext->device_ref->data == hwDeviceContext->data;
        if (!ownDevice) {
            *readBack = swFrameMapper.getSwFrameFromHwFrame(const_cast<AVFrame*>(frame));
            if (*readBack == nullptr) {
                return false;
            }
            source = *readBack;
        }
    }

    // frameTextures stays with the renderer between frames and is released only in the destructor,
    // so the mapping can reuse its textures. One set is enough because each frame is unmapped
    // before the next is mapped.
    if (!plvk_map_avframe(plVulkan->gpu, mappedFrame, frameTextures, source)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_map_avframe_ex() failed");
        // Frees the copy, if one was made, and sets the caller's pointer back to null.
        av_frame_free(readBack);
        return false;
    }
    return true;
}

// Must run after the last drawing from mappedFrame, as it releases the textures and the copied
// pixels behind it.
void PlVkRenderer::unmapAvFrameFromPlacebo(const AVFrame* frame, pl_frame* mappedFrame, AVFrame** readBack)
{
    // A VideoToolbox frame without a copy went through the factory. One with a copy was mapped as
    // an ordinary software frame and is undone like any other.
    if (frame->format == AV_PIX_FMT_VIDEOTOOLBOX && *readBack == nullptr) {
        vtTextureFactory->unmapVideoToolboxFromPlacebo(mappedFrame);
        return;
    }
    plvk_unmap_avframe(plVulkan->gpu, mappedFrame);
    av_frame_free(readBack);
}

// Tries to get the Metal device behind the Vulkan one and build a texture cache on it. Each
// failure just leaves textureCache null, so a driver without Metal does not stop the renderer from
// starting.
MetalVulkanTextureFactory::MetalVulkanTextureFactory(pl_vulkan plVulkan) : plVulkan(plVulkan)
{
    // The lookup gives null where the driver does not offer the Metal export, which is the
    // ordinary case outside Apple's platforms.
    auto exportMetalObjects = reinterpret_cast<PFN_vkExportMetalObjectsEXT>(
        vkGetInstanceProcAddr(plVulkan->instance, "vkExportMetalObjectsEXT"));
    if (exportMetalObjects == nullptr) {
        return;
    }
    VkExportMetalDeviceInfoEXT deviceInfo = {};
    deviceInfo.sType = VK_STRUCTURE_TYPE_EXPORT_METAL_DEVICE_INFO_EXT;
    VkExportMetalObjectsInfoEXT objectsInfo = {};
    objectsInfo.sType = VK_STRUCTURE_TYPE_EXPORT_METAL_OBJECTS_INFO_EXT;
    // The request is made through the chain: the driver sees deviceInfo behind objectsInfo and
    // writes the Metal device into it.
    objectsInfo.pNext = &deviceInfo;
    exportMetalObjects(plVulkan->device, &objectsInfo);
    if (deviceInfo.mtlDevice == nullptr) {
        return;
    }
    // The stand-in's cache reads no attributes: its textures are always for
    // shader reads.
    const CVReturn err = CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr,
                                                   static_cast<MTLDevice*>(deviceInfo.mtlDevice), nullptr,
                                                   &textureCache);
    if (err != kCVReturnSuccess) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CVMetalTextureCacheCreate() failed: %d", err);
        textureCache = nullptr;
    }
}

MetalVulkanTextureFactory::~MetalVulkanTextureFactory()
{
    if (textureCache != nullptr) {
        CFRelease(textureCache);
    }
}

bool MetalVulkanTextureFactory::mapVideoToolboxToPlacebo(const AVFrame*, pl_frame*)
{
    if (textureCache == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to map VT frames without Metal texture cache");
        return false;
    }
    // Wrapping the planes needs MoltenVK's import of Metal textures. No
    // Vulkan driver of this platform exports a Metal device, so no cache
    // exists to get here.
    return false;
}

void MetalVulkanTextureFactory::unmapVideoToolboxFromPlacebo(pl_frame*) {}

// Adjusts the colour data libplacebo derived from the frame. It must run between mapping and
// rendering, and testRenderFrame calls it too, so that a test takes the same steps as a real
// frame.
void PlVkRenderer::fixUpMappedFrame(const AVFrame* frame, pl_frame* mappedFrame)
{
    // A mastering display black level of exactly 0 upsets libplacebo's tone
    // mapping.
    if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) != nullptr &&
        mappedFrame->color.hdr.min_luma == 0) {
        // One millionth is still black to the eye but no longer zero.
        mappedFrame->color.hdr.min_luma = 1e-6f;
    }
    // The host was asked for full range.
    mappedFrame->repr.levels = PL_COLOR_LEVELS_FULL;
}

// Finds out whether a frame can be mapped by mapping and unmapping it, without drawing. It
// therefore needs no acquired image and can run before the first waitToRender.
bool PlVkRenderer::testRenderFrame(AVFrame* frame)
{
    if (frame->format == AV_PIX_FMT_DRM_PRIME) {
        const auto* descriptor = reinterpret_cast<const AVDRMFrameDescriptor*>(frame->data[0]);
        if (descriptor == nullptr || descriptor->nb_layers < 1) {
            return false;
        }
        for (int i = 0; i < descriptor->nb_layers; i++) {
            // Each layer may hold one plane only: NV12 exported as two single-plane layers passes,
            // while one layer holding both planes is turned down.
            if (descriptor->layers[i].nb_planes != 1) {
                return false;
            }
        }
    }

    pl_frame mappedFrame;
    AVFrame* readBack = nullptr;
    if (!mapAvFrameToPlacebo(frame, &mappedFrame, &readBack)) {
        return false;
    }
    fixUpMappedFrame(frame, &mappedFrame);
    unmapAvFrameFromPlacebo(frame, &mappedFrame, &readBack);
    return true;
}

void PlVkRenderer::renderFrame(AVFrame* frame)
{
    // No image could be acquired for this frame, so it is dropped; there is nothing to draw into.
    if (!hasStartedFrame) {
        return;
    }

    pl_frame mappedFrame;
    AVFrame* readBack = nullptr;
    if (!mapAvFrameToPlacebo(frame, &mappedFrame, &readBack)) {
        // The open frame still goes out (overlays on an empty picture):
        // left open it would stop every later acquisition.
        renderAndSubmit(nullptr);
        return;
    }
    fixUpMappedFrame(frame, &mappedFrame);

    // The output follows the frames' colour: HDR frames switch the
    // swapchain to HDR where the surface has it, SDR frames back.
    if (!pl_color_space_equal(&mappedFrame.color, &lastColorspace)) {
        lastColorspace = mappedFrame.color;
        hintFrameColorspace();
    }

    renderAndSubmit(&mappedFrame);
    // Unmapped only after renderAndSubmit, which still reads the mapped textures.
    unmapAvFrameFromPlacebo(frame, &mappedFrame, &readBack);
}

// Draws the picture, or an empty background when image is null, with the enabled overlays on top,
// then submits the open image. This is also where pending overlays are taken over and where the
// swapchain is deepened. It must only be called while hasStartedFrame is true, since it uses
// swapchainFrame without checking.
void PlVkRenderer::renderAndSubmit(const pl_frame* image)
{
    pl_frame target;
    pl_frame_from_swapchain(&target, &swapchainFrame);
    const int targetWidth = swapchainFrame.fbo->params.w;
    const int targetHeight = swapchainFrame.fbo->params.h;

    pl_overlay shownOverlays[Overlay::OverlayMax];
    pl_overlay_part shownParts[Overlay::OverlayMax];
    int shownCount = 0;
    // Two places for each overlay type, because one pass can retire two textures of a slot: the
    // shown one replaced by a pending one, and that new one if its overlay has been disabled
    // meanwhile.
    pl_tex texturesToDestroy[2 * Overlay::OverlayMax];
    int destroyCount = 0;
    Session::ActiveRef session = Session::active();
    {
        std::lock_guard<std::mutex> lock(overlayLock);
        for (int type = 0; type < Overlay::OverlayMax; type++) {
            OverlaySlot& slot = overlays[type];
            if (slot.hasPendingOverlay) {
                // The old texture is only noted here and destroyed after the frame is submitted,
                // outside the lock.
                if (slot.hasOverlay) {
                    texturesToDestroy[destroyCount++] = slot.overlay.tex;
                }
                slot.overlay = slot.pendingOverlay;
                // Emptying the pending entry moves the texture over, so no texture is owned by two
                // entries and destroyed twice.
                slot.pendingOverlay = {};
                slot.hasPendingOverlay = false;
                // A pending entry without a texture is the request to remove the overlay; after
                // this the slot counts as empty.
                slot.hasOverlay = slot.overlay.tex != nullptr;
            }
            if (!slot.hasOverlay) {
                continue;
            }
            // Without an active session every overlay is treated as disabled, and its texture is
            // retired below.
            if (session && session->getOverlayManager().isOverlayEnabled(static_cast<Overlay::OverlayType>(type))) {
                // Unscaled, in the whole window's coordinates: statistics
                // top left, the status line bottom left.
                const int width = slot.overlay.tex->params.w;
                const int height = slot.overlay.tex->params.h;
                // With a target 1080 high and a status line of 40, y is 1040 and the line ends at
                // the bottom edge. An overlay taller than the target starts at 0 instead of above
                // it.
                const int y = type == Overlay::OverlayStatusUpdate ? std::max(0, targetHeight - height) : 0;
                shownParts[shownCount] = {};
                shownParts[shownCount].src = {0, 0, static_cast<float>(width), static_cast<float>(height)};
                shownParts[shownCount].dst = {0, static_cast<float>(y), static_cast<float>(width),
                                              static_cast<float>(y + height)};
                shownOverlays[shownCount] = slot.overlay;
                // The overlay points into shownParts, which is a local array of this function and
                // so stays valid until the rendering below is done.
                shownOverlays[shownCount].parts = &shownParts[shownCount];
                shownOverlays[shownCount].num_parts = 1;
                shownCount++;
            }
            else {
                texturesToDestroy[destroyCount++] = slot.overlay.tex;
                slot.overlay = {};
                slot.hasOverlay = false;
            }
        }
    }
    target.overlays = shownOverlays;
    target.num_overlays = shownCount;

    if (image != nullptr) {
        // Letterboxed into the largest centred rectangle of the picture's
        // aspect ratio.
        SDL_Rect src = {static_cast<int>(image->crop.x0), static_cast<int>(image->crop.y0),
                        static_cast<int>(image->crop.x1 - image->crop.x0),
                        static_cast<int>(image->crop.y1 - image->crop.y0)};
        // dst goes in as the whole target and comes back as the picture's place in it: a 1920 by
        // 1080 picture in a 1920 by 1200 target ends up at y 60, with 60 rows of background above
        // and below.
        SDL_Rect dst = {0, 0, targetWidth, targetHeight};
        StreamUtils::scaleSourceToDestinationSurface(&src, &dst);
        target.crop = {static_cast<float>(dst.x), static_cast<float>(dst.y), static_cast<float>(dst.x + dst.w),
                       static_cast<float>(dst.y + dst.h)};
    }

    // A failed draw is only logged, and the image is still submitted, because keeping it open
    // would block the next acquisition.
    if (!pl_render_image(plRenderer, image, &target, &pl_render_fast_params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_render_image() failed");
    }

    // Cleared before submitting, so that even a failed submission does not leave the image marked
    // as open.
    hasStartedFrame = false;
    if (!pl_swapchain_submit_frame(plSwapchain)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_swapchain_submit_frame() failed");
        pushDeviceReset();
    }
    else if (slowPresentCount >= std::max(frameRate / 2, 1) && swapchainDepth <= 1) {
        // At 60 frames a second this takes a balance of 30 slow waits. The test on swapchainDepth
        // makes the switch happen at most once, and this renderer never goes back to depth 1.
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Switching to triple-buffered swapchain after delayed presentations");
        // The image has just been submitted, so the old swapchain can be destroyed here.
        if (createSwapchain(2)) {
            // The new swapchain starts from the stream's colour space, not
            // the default.
            hintFrameColorspace();
        }
        else {
            // plSwapchain is now null, and waitToRender does nothing more until the session has
            // acted on this event.
            pushDeviceReset();
        }
    }

    for (int i = 0; i < destroyCount; i++) {
        pl_tex_destroy(plVulkan->gpu, &texturesToDestroy[i]);
    }
}

// Gives back an image that was acquired but never drawn to. plSwapchain is valid whenever
// hasStartedFrame is set, because the swapchain is replaced only after that flag has been cleared.
void PlVkRenderer::cleanupRenderContext()
{
    if (hasStartedFrame) {
        hasStartedFrame = false;
        pl_swapchain_submit_frame(plSwapchain);
    }
}

// Prepares the new picture of an overlay for the next rendered frame. It works in three steps:
// take the pending texture out of the slot, fill it without holding the lock, and put it back. The
// shown overlay is never touched here; only renderAndSubmit replaces it.
void PlVkRenderer::notifyOverlayUpdated(Overlay::OverlayType type)
{
    if (type < 0 || type >= Overlay::OverlayMax || plVulkan == nullptr) {
        return;
    }
    Session::ActiveRef session = Session::active();
    if (!session) {
        return;
    }
    Overlay::OverlayManager& manager = session->getOverlayManager();
    SDL_Surface* surface = manager.getUpdatedOverlaySurface(type);
    // Enabled but with no new surface means nothing has changed, so the current overlay stays as
    // it is.
    if (surface == nullptr && manager.isOverlayEnabled(type)) {
        return;
    }

    // The pending overlay is built apart and swapped in under the lock, so
    // the render thread never sees a texture being made, and a notification
    // from another thread never frees one being built. An unshown pending
    // texture is reused when its size fits.
    pl_overlay building = {};
    {
        std::lock_guard<std::mutex> lock(overlayLock);
        OverlaySlot& slot = overlays[type];
        if (slot.hasPendingOverlay) {
            // Once taken out, the texture belongs to this call alone, so the upload can run while
            // the render thread goes on using the slot.
            building = slot.pendingOverlay;
        }
        slot.pendingOverlay = {};
        // Disabled: an empty pending overlay, which removes the shown one at
        // the next rendered frame even when the overlay is enabled again
        // before it (with no text, which shows nothing).
        slot.hasPendingOverlay = surface == nullptr;
    }

    if (surface == nullptr) {
        // The texture was never shown and is not needed any more. Nothing happens if there was
        // none, as pl_tex_destroy accepts a null texture.
        pl_tex_destroy(plVulkan->gpu, &building.tex);
        return;
    }
    if (!createOverlay(&building, surface)) {
        // The slot was left without a pending overlay, so the one on screen stays until a later
        // update succeeds.
        return;
    }

    pl_overlay replaced = {};
    {
        std::lock_guard<std::mutex> lock(overlayLock);
        OverlaySlot& slot = overlays[type];
        if (slot.hasPendingOverlay) {
            // Another notification may have stored its own overlay while this one was uploading.
            // The call that finishes last wins, and the other texture is destroyed after the lock
            // is released.
            replaced = slot.pendingOverlay;
        }
        slot.pendingOverlay = building;
        slot.hasPendingOverlay = true;
    }
    pl_tex_destroy(plVulkan->gpu, &replaced.tex);
}
