/* The parts of libplacebo the Vulkan renderer reaches from C: its FFmpeg
 * helpers (utils/libav.h does not compile as C++), and the calls whose
 * parameters differ between libplacebo versions. Also the switches with
 * which tests make the GPU or swapchain creation fail. */
#pragma once

#include <libplacebo/colorspace.h>
#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/swapchain.h>
#include <libplacebo/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

/* Maps a frame onto the GPU, reusing the four textures in tex. */
bool plvk_map_avframe(pl_gpu gpu, struct pl_frame* out, pl_tex tex[4], const struct AVFrame* frame);
void plvk_unmap_avframe(pl_gpu gpu, struct pl_frame* frame);
/* The frame's description (planes, colour) without textures. */
void plvk_frame_from_avframe(struct pl_frame* out, const struct AVFrame* frame);
/* Whether frames of this AVPixelFormat can be mapped on the GPU. */
bool plvk_test_pixfmt(pl_gpu gpu, int pixelFormat);

/* The loader entry point of the instance, which FFmpeg's device description
 * needs (this libplacebo keeps it on the instance only). */
PFN_vkGetInstanceProcAddr plvk_get_proc_addr(pl_vk_inst instance);

/* Creates the device on one physical device that presents to surface.
 * allQueues asks for every queue family (for FFmpeg's decode queues): false
 * when this libplacebo cannot enable extra queues. */
pl_vulkan plvk_vulkan_create(pl_log log, pl_vk_inst instance, VkSurfaceKHR surface, VkPhysicalDevice device,
                             const char* const* optionalExtensions, int optionalExtensionCount, bool allQueues);
/* Whether plvk_vulkan_create can enable every queue family. */
bool plvk_can_enable_all_queues(void);

/* A swapchain with no preference for HDR that tolerates suboptimal
 * surfaces (the caller recreates it). */
pl_swapchain plvk_create_swapchain(pl_vulkan vulkan, VkSurfaceKHR surface, VkPresentModeKHR presentMode,
                                   int depth);

/* The first hint of a 10-bit stream's swapchain: extended-range linear
 * BT.709 (scRGB) where libplacebo names it, else HDR10. */
struct pl_color_space plvk_initial_hdr_colorspace(void);

/* Hints the swapchain's output colour space. */
void plvk_colorspace_hint(pl_swapchain swapchain, const struct pl_color_space* space);

/* Whether the GPU has failed for good. */
bool plvk_gpu_is_lost(pl_gpu gpu);

/* Test-only: failures to force from now on (PLVK_TEST_FAIL_* bits, 0 for
 * none). A lost GPU fails device creation and reports every device lost. */
enum {
    PLVK_TEST_FAIL_GPU_LOST = 1 << 0,
    PLVK_TEST_FAIL_SWAPCHAIN = 1 << 1,
};
void plvk_set_test_failures(unsigned failures);
/* Test-only: while on, hints are counted and the last one kept (one thread
 * hinting at a time). Taking returns the count since the last take. */
void plvk_record_hints(bool on);
int plvk_take_recorded_hints(struct pl_color_space* last);

#ifdef __cplusplus
}
#endif
