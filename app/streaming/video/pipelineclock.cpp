/*
 * Reads time through one process-wide atomic function pointer, falling back to the library's clock
 * while it is null.
 */
#include "pipelineclock.h"

#include <Quorvalen.h>

#include <atomic>

namespace {

std::atomic<PipelineClock::Source> s_TestSource{nullptr};

} // namespace

uint64_t PipelineClock::getMicroseconds()
{
    // Loaded once, so a concurrent reset to nullptr cannot land between the check and the call.
    const Source source = s_TestSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : CsGetMicroseconds();
}

void PipelineClock::setTestSource(Source source)
{
    s_TestSource.store(source, std::memory_order_release);
}
