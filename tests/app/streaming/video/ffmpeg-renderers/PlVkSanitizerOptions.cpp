// Sanitizer settings of the Vulkan renderer test programs.
// Mesa's X11 presentation in lavapipe now and then loses an allocation it
// makes while a swapchain is destroyed. Full stacks let the suppression name
// that call and nothing else.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:pl_swapchain_destroy\n";
}
