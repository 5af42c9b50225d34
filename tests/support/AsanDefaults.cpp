// Address sanitizer settings every test program starts with; ASAN_OPTIONS
// still overrides them.
//
// This compiler's sanitizer (GCC 12) records the dynamic TLS blocks a thread
// gets through __tls_get_addr by guessing the C library's layout: a block
// that starts 16 bytes into a page is taken for an old glibc's, and the 16
// bytes before it (here the allocator's header of the block) are read as
// its start and size. The leak checker then scans that made-up range and
// its stop-the-world thread dies ("Tracer caught signal 11") after tests
// that passed. It happens to libLLVM's thread-local block, which Mesa's
// software drivers bring in: in 2 of 88 runs of one stream test.
// The guess never gives a real glibc's blocks a size (they are recorded
// empty and not scanned), so nothing is lost by not recording them.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
