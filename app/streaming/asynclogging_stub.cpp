// Stands in for the log sink's counter until the sink joins this library;
// removed then, since the sink defines it.
#include <atomic>

std::atomic<int> g_AsyncLoggingEnabled{0};
