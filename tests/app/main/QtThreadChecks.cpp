// Qt Core is not built for ThreadSanitizer: its mutexes (futexes) and its
// thread pool's hand-over of tasks are invisible to it, so the memory Qt Core
// allocates in one thread and frees in another looks like a race. Only what
// Qt Core itself does through intercepted calls is ignored; our own code,
// built with the checker, is still checked in full.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n";
}
#endif
