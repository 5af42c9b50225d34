/* A Vulkan loader library for SDL (SDL_VULKAN_LIBRARY) that hands out the
 * system loader's functions, except for the faults the environment variable
 * QV_VK_FAULT names at the time of the lookup:
 *   missing:<function>  the function is not found
 *   no-devices          no physical device is enumerated
 *   old-api             every device reports Vulkan 1.1
 *   no-present          no queue family presents to any surface
 * Lavapipe and the loader still do all the work. */
#include <vulkan/vulkan.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static PFN_vkGetInstanceProcAddr s_Real;
static PFN_vkGetPhysicalDeviceProperties s_RealProperties;

static const char* fault(void)
{
    const char* value = getenv("QV_VK_FAULT");
    return value != NULL ? value : "";
}

static VKAPI_ATTR VkResult VKAPI_CALL noDevices(VkInstance instance, uint32_t* count, VkPhysicalDevice* devices)
{
    (void)instance;
    (void)devices;
    *count = 0;
    return VK_SUCCESS;
}

static VKAPI_ATTR void VKAPI_CALL oldApiProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* properties)
{
    s_RealProperties(device, properties);
    properties->apiVersion = VK_API_VERSION_1_1;
}

static VKAPI_ATTR VkResult VKAPI_CALL noPresent(VkPhysicalDevice device, uint32_t family, VkSurfaceKHR surface,
                                                VkBool32* supported)
{
    (void)device;
    (void)family;
    (void)surface;
    *supported = VK_FALSE;
    return VK_SUCCESS;
}

static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name)
{
    if (s_Real == NULL) {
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
    if (strncmp(which, "missing:", 8) == 0 && strcmp(which + 8, name) == 0) {
        return NULL;
    }
    /* Whoever asks for the lookup itself keeps going through this one. */
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return (PFN_vkVoidFunction)getInstanceProcAddr;
    }
    if (strcmp(which, "no-devices") == 0 && strcmp(name, "vkEnumeratePhysicalDevices") == 0) {
        return (PFN_vkVoidFunction)noDevices;
    }
    if (strcmp(which, "old-api") == 0 && strcmp(name, "vkGetPhysicalDeviceProperties") == 0) {
        s_RealProperties = (PFN_vkGetPhysicalDeviceProperties)s_Real(instance, name);
        return s_RealProperties != NULL ? (PFN_vkVoidFunction)oldApiProperties : NULL;
    }
    if (strcmp(which, "no-present") == 0 && strcmp(name, "vkGetPhysicalDeviceSurfaceSupportKHR") == 0) {
        return (PFN_vkVoidFunction)noPresent;
    }
    return s_Real(instance, name);
}

/* The entry point SDL looks up. */
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name)
{
    return getInstanceProcAddr(instance, name);
}
