#pragma once

// When each frame reached the screen, for measuring the stream's latency from
// outside the program. Off unless QUORVALEN_FRAME_TIMES names a file when the
// stream starts; then every presented frame adds one line to that file:
//
//   PRESENT rtp=<the frame's RTP timestamp, or none> ns=<steady clock, ns>
//
// The steady clock is CLOCK_MONOTONIC on Linux, so the times compare with
// those of another process on the same machine. Lines go out through a fixed
// buffer rather than piling up in memory, so a long stream's memory use is
// the same with the record on.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class FrameTimes
{
public:
    static constexpr const char* kVariable = "QUORVALEN_FRAME_TIMES";

    // Null when the variable is unset or empty, or its file cannot be written.
    static std::unique_ptr<FrameTimes> fromEnvironment();
    // Null when the file cannot be written.
    static std::unique_ptr<FrameTimes> open(const std::string& path);

    // Writes out what is still buffered.
    ~FrameTimes();

    FrameTimes(const FrameTimes&) = delete;
    FrameTimes& operator=(const FrameTimes&) = delete;

    // One thread at a time: the one that renders. pts is the frame's RTP
    // timestamp, or negative (AV_NOPTS_VALUE) when it has none.
    void presented(int64_t pts);
    void presented(int64_t pts, uint64_t steadyNs);

private:
    explicit FrameTimes(FILE* file);

    FILE* m_File;
    char m_Buffer[64 * 1024];
};
