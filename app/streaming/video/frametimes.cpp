/*
 * Appends one text line per presented frame to a file named by an environment variable, stamping
 * it with the steady clock unless the caller supplies the time.
 */
#include "frametimes.h"

#include <SDL.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>

std::unique_ptr<FrameTimes> FrameTimes::fromEnvironment()
{
    const char* path = getenv(kVariable);
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::unique_ptr<FrameTimes> record = open(path);
    if (record == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "%s: cannot write %s", kVariable, path);
    }
    return record;
}

std::unique_ptr<FrameTimes> FrameTimes::open(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<FrameTimes>(new FrameTimes(file));
}

FrameTimes::FrameTimes(FILE* file)
    : m_File(file)
{
    // Must come before any other operation on the stream.
    setvbuf(m_File, m_Buffer, _IOFBF, sizeof(m_Buffer));
}

FrameTimes::~FrameTimes()
{
    // Flushes from m_Buffer, which still exists here because members outlive the destructor's
    // body.
    fclose(m_File);
}

void FrameTimes::presented(int64_t pts)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    presented(pts, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

void FrameTimes::presented(int64_t pts, uint64_t steadyNs)
{
    // Zero counts as a real timestamp: pts 0 at 5 ns gives "PRESENT rtp=0 ns=5".
    if (pts < 0) {
        fprintf(m_File, "PRESENT rtp=none ns=%" PRIu64 "\n", steadyNs);
    }
    else {
        fprintf(m_File, "PRESENT rtp=%" PRId64 " ns=%" PRIu64 "\n", pts, steadyNs);
    }
}
