#include "plvk.h"

#include <QtGlobal>

#include <SDL_vulkan.h>

#include <cstdlib>
#include <cstring>

PlVkRenderer::PlVkRenderer(AVHWDeviceType hwDeviceType, IFFmpegRenderer* backendRenderer)
    : IFFmpegRenderer(RendererVulkan),
      backendRenderer(backendRenderer),
      hwDeviceType(hwDeviceType)
{
    bool ok = false;
    const int level = qEnvironmentVariableIntValue("PLVK_LOG_LEVEL", &ok);
    pl_log_params logParams = pl_log_default_params;
    logParams.log_cb = plLogCallback;
    logParams.log_priv = nullptr;
    logParams.log_level = static_cast<pl_log_level>(ok ? level : PL_LOG_WARN);
    plLog = pl_log_create(PL_API_VER, &logParams);
}

PlVkRenderer::~PlVkRenderer()
{
    // libplacebo's objects go before the device, the device before the
    // surface and the instance it was made on.
    if (plVulkan != nullptr) {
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
    pl_vulkan_destroy(&plVulkan);
    if (vkDestroySurfaceKHR != nullptr && vkSurface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(plVkInstance->instance, vkSurface, nullptr);
    }
    av_buffer_unref(&hwDeviceContext);
    pl_vk_inst_destroy(&plVkInstance);
    pl_log_destroy(&plLog);
}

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

std::vector<uint32_t> PlVkRenderer::deviceTryOrder(const std::vector<VkPhysicalDeviceType>& deviceTypes)
{
    std::vector<uint32_t> order;
    if (deviceTypes.empty()) {
        return order;
    }
    std::vector<bool> tried(deviceTypes.size(), false);
    order.push_back(0);
    tried[0] = true;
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

bool PlVkRenderer::isNamedColorSpace(const pl_color_space& space)
{
    const int primaries = space.primaries;
    const int transfer = space.transfer;
    return primaries >= 0 && primaries < PL_COLOR_PRIM_COUNT && transfer >= 0 && transfer < PL_COLOR_TRC_COUNT;
}

bool PlVkRenderer::initialize(PDECODER_PARAMETERS params)
{
    window = params->window;
    frameRate = params->frameRate;

    // Decoding into Vulkan frames needs FFmpeg's Vulkan video decoder with
    // its queue locks and queue families, and libplacebo's extra queues;
    // this build has none of them.
    if (hwDeviceType == AV_HWDEVICE_TYPE_VULKAN) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Vulkan video decoding is not supported by this build");
        initFailureReason = InitFailureUnusable;
        return false;
    }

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
    if (qEnvironmentVariableIntValue("PLVK_DEBUG_EXTRA") != 0) {
        instanceParams.debug = true;
        instanceParams.debug_extra = true;
    }
    else {
        instanceParams.debug = qEnvironmentVariableIntValue("PLVK_DEBUG") != 0;
    }
    instanceParams.get_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    instanceParams.extensions = extensions.data();
    instanceParams.num_extensions = static_cast<int>(extensionCount);
    plVkInstance = pl_vk_inst_create(plLog, &instanceParams);
    if (plVkInstance == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vk_inst_create() failed");
        initFailureReason = InitFailureUnusable;
        return false;
    }

#define LOAD_INSTANCE_FUNCTION(name)                                                                     \
    name = reinterpret_cast<PFN_##name>(plVkInstance->get_proc_addr(plVkInstance->instance, #name));    \
    if (name == nullptr) {                                                                               \
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Missing required Vulkan function: " #name);         \
        return false;                                                                                    \
    }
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
        if (!tenBit || !chooseVulkanDevice(params, false)) {
            return false;
        }
    }

    presentMode = params->enableVsync ? VK_PRESENT_MODE_FIFO_KHR
                                      : choosePresentMode(false, presentModesOfPhysicalDevice(plVulkan->phys_device));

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
    memset(dummySurface->pixels, 0, static_cast<size_t>(dummySurface->pitch) * dummySurface->h);
    if (!createOverlay(&dummyOverlay, dummySurface)) {
        return false;
    }
    dummyOverlayPart.src = {0, 0, 1, 1};
    dummyOverlayPart.dst = {0, 0, 1, 1};
    dummyOverlay.parts = &dummyOverlayPart;
    dummyOverlay.num_parts = 1;

    if (hwDeviceType == AV_HWDEVICE_TYPE_VIDEOTOOLBOX) {
        const int err = av_hwdevice_ctx_create(&hwDeviceContext, AV_HWDEVICE_TYPE_VIDEOTOOLBOX, nullptr, nullptr, 0);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create() failed: %d", err);
            return false;
        }
    }

    if (tenBit) {
        hintSwapchainColorspace(plvk_initial_hdr_colorspace());
    }
    return true;
}

bool PlVkRenderer::chooseVulkanDevice(PDECODER_PARAMETERS params, bool hdrRequired)
{
    uint32_t deviceCount = 0;
    if (vkEnumeratePhysicalDevices(plVkInstance->instance, &deviceCount, nullptr) != VK_SUCCESS) {
        deviceCount = 0;
    }
    std::vector<VkPhysicalDevice> devices(deviceCount);
    if (deviceCount > 0 &&
        vkEnumeratePhysicalDevices(plVkInstance->instance, &deviceCount, devices.data()) < VK_SUCCESS) {
        deviceCount = 0;
    }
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

bool PlVkRenderer::tryInitializeDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                                       PDECODER_PARAMETERS, bool hdrRequired)
{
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
        if (allowSoftware == nullptr || strcmp(allowSoftware, "1") != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Vulkan device '%s' is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1 to "
                        "allow using this device.",
                        properties.deviceName);
            return false;
        }
    }

    plVulkan = plvk_vulkan_create(plLog, plVkInstance, vkSurface, device, nullptr, 0, false);
    if (plVulkan == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create() failed for '%s'", properties.deviceName);
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Vulkan rendering device chosen: %s", properties.deviceName);
    return true;
}

bool PlVkRenderer::isSurfacePresentationSupportedByPhysicalDevice(VkPhysicalDevice device)
{
    uint32_t familyCount = 0;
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
    for (uint32_t i = 0; i < count && i < formats.size(); i++) {
        if (formats[i].colorSpace == colorSpace) {
            return true;
        }
    }
    return false;
}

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
    pl_swapchain_colorspace_hint(plSwapchain, &space);
    return true;
}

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
    texParams.blit_src = (format->caps & PL_FMT_CAP_BLITTABLE) != 0;
    const char* failure = nullptr;
    if (!pl_tex_recreate(gpu, &overlay->tex, &texParams)) {
        failure = "pl_tex_recreate() failed";
    }
    else {
        // No completion callback: this libplacebo does not say reliably
        // whether the upload still reads the surface then. Without one it
        // copies the pixels before returning, so the surface can go now.
        pl_tex_transfer_params transfer = {};
        transfer.tex = overlay->tex;
        transfer.rc = {0, 0, 0, surface->w, surface->h, 1};
        transfer.row_pitch = static_cast<size_t>(surface->pitch);
        transfer.ptr = surface->pixels;
        if (!pl_tex_upload(gpu, &transfer)) {
            failure = "pl_tex_upload() failed";
        }
    }
    SDL_FreeSurface(surface);

    if (failure != nullptr) {
        pl_tex_destroy(gpu, &overlay->tex);
        *overlay = {};
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s", failure);
        return false;
    }
    overlay->mode = PL_OVERLAY_NORMAL;
    overlay->coords = PL_OVERLAY_COORDS_DST_FRAME;
    overlay->repr = pl_color_repr_rgb;
    overlay->color = pl_color_space_srgb;
    return true;
}

bool PlVkRenderer::prepareDecoderContext(AVCodecContext* context, AVDictionary**)
{
    if (hwDeviceContext != nullptr) {
        av_buffer_unref(&context->hw_device_ctx);
        context->hw_device_ctx = av_buffer_ref(hwDeviceContext);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, hwDeviceType == AV_HWDEVICE_TYPE_VULKAN ? "Using Vulkan video decoding"
                                                                                       : "Using Vulkan renderer");
    return true;
}

void PlVkRenderer::renderFrame(AVFrame*)
{
    // Nothing is drawn yet; the decoder does not choose this renderer.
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

int PlVkRenderer::getDecoderColorRange()
{
    return COLORRANGE_FULL;
}

int PlVkRenderer::getPreferredPixelFormat(int videoFormat)
{
    if (backendRenderer != nullptr) {
        return backendRenderer->getPreferredPixelFormat(videoFormat);
    }
    return AV_PIX_FMT_VULKAN;
}

bool PlVkRenderer::isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat)
{
    if (hwDeviceType == AV_HWDEVICE_TYPE_VULKAN) {
        return pixelFormat == AV_PIX_FMT_VULKAN;
    }
    if (backendRenderer != nullptr) {
        return backendRenderer->isPixelFormatSupported(videoFormat, pixelFormat);
    }
    if (pixelFormat == AV_PIX_FMT_VULKAN) {
        return true;
    }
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

bool PlVkRenderer::notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info)
{
    // Size and display changes need nothing: the swapchain follows the
    // drawable's size at every frame.
    return (info->changeFlags & ~static_cast<uint32_t>(WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY)) == 0;
}
