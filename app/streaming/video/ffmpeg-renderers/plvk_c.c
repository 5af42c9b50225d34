/*
 * Forwards plain C calls to libplacebo for frame mapping, device and swapchain creation, and
 * colour-space hints. Frame mapping, creation and the lost-GPU query first consult a process-wide
 * mask of forced failures, so a test can make them fail without calling the GPU. Hints always
 * reach the swapchain and can be recorded on the way.
 */
#include "plvk_c.h"

#include <libplacebo/utils/libav.h>

#include <stdatomic.h>

static atomic_uint s_TestFailures;
static atomic_bool s_RecordHints;
static atomic_int s_RecordedHints;
/* A plain struct beside atomic switches, so while recording is on only one thread may hint, and it
   should be read once hinting has paused. */
static struct pl_color_space s_LastHint;

void plvk_set_test_failures(unsigned failures)
{
    /* Replaces the whole mask: setting bit 2 after bit 1 leaves only the swapchain failure forced. */
    atomic_store(&s_TestFailures, failures);
}

static bool failureForced(unsigned failure)
{
    /* True if any requested bit is set: asking for 3 (GPU lost or swapchain) with a mask of 1
       gives 1, hence true. */
    return (atomic_load(&s_TestFailures) & failure) != 0;
}

bool plvk_map_avframe(pl_gpu gpu, struct pl_frame* out, pl_tex tex[4], const struct AVFrame* frame)
{
    /* A forced failure leaves out unwritten, so there is nothing to unmap after false. */
    if (failureForced(PLVK_TEST_FAIL_GPU_LOST)) {
        return false;
    }
    return pl_map_avframe_ex(gpu, out, pl_avframe_params(.frame = frame, .tex = tex));
}

void plvk_unmap_avframe(pl_gpu gpu, struct pl_frame* frame)
{
    pl_unmap_avframe(gpu, frame);
}

void plvk_frame_from_avframe(struct pl_frame* out, const struct AVFrame* frame)
{
    pl_frame_from_avframe(out, frame);
}

bool plvk_test_pixfmt(pl_gpu gpu, int pixelFormat)
{
    return pl_test_pixfmt(gpu, (enum AVPixelFormat)pixelFormat);
}

PFN_vkGetInstanceProcAddr plvk_get_proc_addr(pl_vk_inst instance)
{
    return instance->get_proc_addr;
}

bool plvk_can_enable_all_queues(void)
{
#ifdef QV_HAVE_PL_EXTRA_QUEUES
    return true;
#else
    return false;
#endif
}

pl_vulkan plvk_vulkan_create(pl_log log, pl_vk_inst instance, VkSurfaceKHR surface, VkPhysicalDevice device,
                             const char* const* optionalExtensions, int optionalExtensionCount, bool allQueues)
{
    /* A request for all queues is refused rather than ignored, so the caller never gets a device
       that silently lacks them. */
    if (failureForced(PLVK_TEST_FAIL_GPU_LOST) || (allQueues && !plvk_can_enable_all_queues())) {
        return NULL;
    }
#ifdef QV_HAVE_PL_EXTRA_QUEUES
    /* The MAX_ENUM value is 0x7FFFFFFF, so every defined queue flag is included in the request. */
    const VkQueueFlags extraQueues = allQueues ? VK_QUEUE_FLAG_BITS_MAX_ENUM : 0;
#endif
    return pl_vulkan_create(log, pl_vulkan_params(.instance = instance->instance,
                                                  .get_proc_addr = instance->get_proc_addr,
                                                  .surface = surface,
                                                  .device = device,
                                                  .opt_extensions = optionalExtensions,
#ifdef QV_HAVE_PL_EXTRA_QUEUES
                                                  .extra_queues = extraQueues,
#endif
                                                  .num_opt_extensions = optionalExtensionCount));
}

pl_swapchain plvk_create_swapchain(pl_vulkan vulkan, VkSurfaceKHR surface, VkPresentModeKHR presentMode,
                                   int depth)
{
    if (failureForced(PLVK_TEST_FAIL_SWAPCHAIN | PLVK_TEST_FAIL_GPU_LOST)) {
        return NULL;
    }
    /* prefer_hdr stays unset: the colour-space hints choose HDR output. */
    return pl_vulkan_create_swapchain(vulkan, pl_vulkan_swapchain_params(.surface = surface,
                                                                         .present_mode = presentMode,
                                                                         .swapchain_depth = depth,
                                                                         .allow_suboptimal = true));
}

struct pl_color_space plvk_initial_hdr_colorspace(void)
{
#ifdef QV_HAVE_PL_SCRGB
    struct pl_color_space space = {.primaries = PL_COLOR_PRIM_BT_709, .transfer = PL_COLOR_TRC_SCRGB};
    return space;
#else
    return pl_color_space_hdr10;
#endif
}

bool plvk_gpu_is_lost(pl_gpu gpu)
{
    return failureForced(PLVK_TEST_FAIL_GPU_LOST) || pl_gpu_is_failed(gpu);
}

void plvk_colorspace_hint(pl_swapchain swapchain, const struct pl_color_space* space)
{
    if (atomic_load(&s_RecordHints)) {
        s_LastHint = *space;
        atomic_fetch_add(&s_RecordedHints, 1);
    }
    pl_swapchain_colorspace_hint(swapchain, space);
}

void plvk_record_hints(bool on)
{
    /* The count is cleared before recording is switched on, so hints recorded earlier are not
       counted. */
    atomic_store(&s_RecordedHints, 0);
    atomic_store(&s_RecordHints, on);
}

int plvk_take_recorded_hints(struct pl_color_space* last)
{
    /* With a count of zero the copy is merely the last hint ever recorded, or all zeros. */
    if (last != NULL) {
        *last = s_LastHint;
    }
    /* Reading and clearing in one step keeps a concurrent increment from being lost. */
    return atomic_exchange(&s_RecordedHints, 0);
}
