/* A Vulkan loader library for SDL (SDL_VULKAN_LIBRARY) that hands out the
 * system loader's functions, except for the faults the environment variable
 * QV_VK_FAULT names at the time of the lookup:
 *   missing:<f>[,<g>...] these functions are not found
 *   no-instance         instance creation fails (no compatible driver)
 *   no-devices          no physical device is enumerated
 *   old-api             every device reports Vulkan 1.1
 *   no-present          no queue family presents to any surface
 *   fifo-mailbox        surfaces offer only FIFO and mailbox presentation
 *   hdr10               surfaces also offer an HDR10 (ST.2084) format
 * Lavapipe and the loader still do all the work. */
#include <vulkan/vulkan.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

/* Answers Vulkan function lookups, withholding or replacing the functions the current fault names
   and passing the others to the system loader. The exported entry point leads to
   getInstanceProcAddr, which opens that loader on first use and then returns null, a substitute or
   the real address. Two substitutes, oldApiProperties and withHdr10, call the real function
   through a static pointer, which the lookup fills before it hands them out. */
static PFN_vkGetInstanceProcAddr s_Real;
static PFN_vkGetPhysicalDeviceProperties s_RealProperties;
static PFN_vkGetPhysicalDeviceSurfaceFormatsKHR s_RealFormats;

/* Never returns null, so callers can compare at once. The variable is read anew on each lookup,
   which lets a process switch faults. */
static const char* fault(void)
{
    const char* value = getenv("QV_VK_FAULT");
    return value != NULL ? value : "";
}

static VKAPI_ATTR VkResult VKAPI_CALL noInstance(const VkInstanceCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator, VkInstance* instance)
{
    (void)info;
    (void)allocator;
    (void)instance;
    return VK_ERROR_INCOMPATIBLE_DRIVER;
}

/* A count of zero with success suits both the sizing call and the filling call. */
static VKAPI_ATTR VkResult VKAPI_CALL noDevices(VkInstance instance, uint32_t* count, VkPhysicalDevice* devices)
{
    (void)instance;
    (void)devices;
    *count = 0;
    return VK_SUCCESS;
}

static VKAPI_ATTR void VKAPI_CALL oldApiProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* properties)
{
    /* The real call comes first; in the other order it would overwrite the lowered version. */
    s_RealProperties(device, properties);
    properties->apiVersion = VK_API_VERSION_1_1;
}

/* The query itself succeeds and the answer is no, so callers must look at the flag and not just
   the result. */
static VKAPI_ATTR VkResult VKAPI_CALL noPresent(VkPhysicalDevice device, uint32_t family, VkSurfaceKHR surface,
                                                VkBool32* supported)
{
    (void)device;
    (void)family;
    (void)surface;
    *supported = VK_FALSE;
    return VK_SUCCESS;
}

static VKAPI_ATTR VkResult VKAPI_CALL fifoAndMailbox(VkPhysicalDevice device, VkSurfaceKHR surface, uint32_t* count,
                                                     VkPresentModeKHR* modes)
{
    (void)device;
    (void)surface;
    static const VkPresentModeKHR offered[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    if (modes == NULL) {
        *count = 2;
        return VK_SUCCESS;
    }
    /* With room for one mode, only FIFO is written and the result is VK_INCOMPLETE; with room for
       five, both are written and the count becomes 2. */
    const uint32_t n = *count < 2 ? *count : 2;
    memcpy(modes, offered, n * sizeof(offered[0]));
    *count = n;
    return n < 2 ? VK_INCOMPLETE : VK_SUCCESS;
}

static VKAPI_ATTR VkResult VKAPI_CALL withHdr10(VkPhysicalDevice device, VkSurfaceKHR surface, uint32_t* count,
                                                VkSurfaceFormatKHR* formats)
{
    uint32_t real = 0;
    /* The real count is needed in both modes, since the extra format goes behind the driver's own:
       two real formats are reported as three. */
    VkResult result = s_RealFormats(device, surface, &real, NULL);
    if (result != VK_SUCCESS) {
        return result;
    }
    if (formats == NULL) {
        *count = real + 1;
        return VK_SUCCESS;
    }
    if (*count < real + 1) {
        return VK_INCOMPLETE;
    }
    result = s_RealFormats(device, surface, &real, formats);
    if (result != VK_SUCCESS) {
        return result;
    }
    /* Index real is the first slot after the driver's entries, and the capacity check above
       guarantees it exists. */
    formats[real].format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    formats[real].colorSpace = VK_COLOR_SPACE_HDR10_ST2084_EXT;
    *count = real + 1;
    return VK_SUCCESS;
}

static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name)
{
    if (s_Real == NULL) {
        /* RTLD_LOCAL keeps the system loader's symbols out of the global scope, where its
           vkGetInstanceProcAddr would share a name with the one exported here. The handle stays
           open so the addresses remain valid. */
        void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (loader == NULL) {
            return NULL;
        }
        s_Real = (PFN_vkGetInstanceProcAddr)dlsym(loader, "vkGetInstanceProcAddr");
        if (s_Real == NULL) {
            return NULL;
        }
    }
    const char* which = fault();
    if (strncmp(which, "missing:", 8) == 0) {
        const size_t length = strlen(name);
        for (const char* entry = which + 8; *entry != '\0';) {
            const char* end = strchr(entry, ',');
            const size_t entryLength = end != NULL ? (size_t)(end - entry) : strlen(entry);
            /* Comparing lengths first rules out prefix matches: an entry vkCreate does not hide
               vkCreateInstance. */
            if (entryLength == length && strncmp(entry, name, length) == 0) {
                return NULL;
            }
            /* Steps over the comma if there is one; after the last entry it lands on the
               terminator and ends the loop. */
            entry += entryLength + (end != NULL ? 1 : 0);
        }
    }
    /* Whoever asks for the lookup itself keeps going through this one. */
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return (PFN_vkVoidFunction)getInstanceProcAddr;
    }
    if (strcmp(which, "no-instance") == 0 && strcmp(name, "vkCreateInstance") == 0) {
        return (PFN_vkVoidFunction)noInstance;
    }
    if (strcmp(which, "no-devices") == 0 && strcmp(name, "vkEnumeratePhysicalDevices") == 0) {
        return (PFN_vkVoidFunction)noDevices;
    }
    if (strcmp(which, "old-api") == 0 && strcmp(name, "vkGetPhysicalDeviceProperties") == 0) {
        s_RealProperties = (PFN_vkGetPhysicalDeviceProperties)s_Real(instance, name);
        /* Without a real function the substitute would have nothing to call, so the lookup reports
           it as not found. */
        return s_RealProperties != NULL ? (PFN_vkVoidFunction)oldApiProperties : NULL;
    }
    if (strcmp(which, "no-present") == 0 && strcmp(name, "vkGetPhysicalDeviceSurfaceSupportKHR") == 0) {
        return (PFN_vkVoidFunction)noPresent;
    }
    if (strcmp(which, "fifo-mailbox") == 0 && strcmp(name, "vkGetPhysicalDeviceSurfacePresentModesKHR") == 0) {
        return (PFN_vkVoidFunction)fifoAndMailbox;
    }
    if (strcmp(which, "hdr10") == 0 && strcmp(name, "vkGetPhysicalDeviceSurfaceFormatsKHR") == 0) {
        s_RealFormats = (PFN_vkGetPhysicalDeviceSurfaceFormatsKHR)s_Real(instance, name);
        return s_RealFormats != NULL ? (PFN_vkVoidFunction)withHdr10 : NULL;
    }
    return s_Real(instance, name);
}

/* The entry point SDL looks up. */
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name)
{
    /* The work sits in a static function so that the address handed out for this name is always
       this library's own. */
    return getInstanceProcAddr(instance, name);
}
