#pragma once

#include <cstdint>

// The video pipeline's one clock. Decode units are stamped by the protocol
// library's CsGetMicroseconds, so every time the decoder and the pacer measure
// must come from the same clock; reading it through here lets a test put a
// clock of its own in its place for the whole pipeline at once.
class PipelineClock
{
public:
    using Source = uint64_t (*)();

    // Microseconds on the pipeline's clock: CsGetMicroseconds() unless a test
    // source is set. Safe from any thread.
    static uint64_t getMicroseconds();

    // Makes getMicroseconds() call source instead; nullptr restores
    // CsGetMicroseconds. For tests: set it before the pipeline starts and
    // restore it after the pipeline has stopped.
    static void setTestSource(Source source);
};
