// Collects what the code under test logs through SDL while it is alive.
#pragma once

#include <SDL.h>

#include <mutex>
#include <string>
#include <vector>

namespace streamtest {

// Takes over SDL's log output on construction and hands the previous function back on destruction.
// Messages arriving in between go into entries_ and are not passed on to the previous output.
// Captures that overlap must be destroyed in reverse order of construction, since each one
// restores what it found.
class SdlLogCapture {
public:
    struct Entry {
        SDL_LogPriority priority;
        std::string message;
    };

    SdlLogCapture()
    {
        // Read before the set below; afterwards SDL would report this capture as the previous
        // output.
        SDL_LogGetOutputFunction(&previous_, &previousData_);
        SDL_LogSetOutputFunction(&SdlLogCapture::output, this);
    }

    ~SdlLogCapture() { SDL_LogSetOutputFunction(previous_, previousData_); }

    // SDL holds this object's address, and a copy's destructor would end the capture early.
    SdlLogCapture(const SdlLogCapture&) = delete;
    SdlLogCapture& operator=(const SdlLogCapture&) = delete;

    // How many lines of this priority start with prefix.
    int count(SDL_LogPriority priority, const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Entry& entry : entries_) {
            // A message shorter than prefix compares unequal, and an empty prefix matches each
            // line of the priority.
            if (entry.priority == priority && entry.message.compare(0, prefix.size(), prefix) == 0) {
                n++;
            }
        }
        return n;
    }

    // How many lines of this priority contain text.
    int countContaining(SDL_LogPriority priority, const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Entry& entry : entries_) {
            if (entry.priority == priority && entry.message.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }

    int total() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(entries_.size());
    }

private:
    // Static because SDL takes a plain function pointer; the object comes back through userdata.
    static void output(void* userdata, int, SDL_LogPriority priority, const char* message)
    {
        auto* self = static_cast<SdlLogCapture*>(userdata);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->entries_.push_back({priority, message});
    }

    SDL_LogOutputFunction previous_ = nullptr;
    void* previousData_ = nullptr;
    // Mutable so that the const counters can lock against a thread that is logging.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace streamtest
