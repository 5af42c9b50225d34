// Leak checker settings of the test programs that present through lavapipe.
//
// Mesa's X11 presentation in lavapipe now and then loses an allocation it
// makes while a swapchain is destroyed. The allocation is made in Mesa's
// driver itself, which names it. (Full stacks on every allocation would name
// the call more narrowly, but the slow unwinder they need deadlocks in
// libgcc's unwinder once frames are presented.)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:pl_swapchain_destroy\nleak:libvulkan_lvp.so\n";
}
