// The root of the stand-in's Objective-C classes. Each object is a separate
// heap allocation with an atomic retain count, deleted by the release that
// takes the count to zero, so a use after the last release is a use after
// free that AddressSanitizer reports. Objects start with one reference,
// owned by whoever created them (alloc/init); messages to nil, which
// Objective-C ignores, are the caller's to skip (QvRetain and QvRelease
// take null).
#pragma once

#include <atomic>

class NSObject {
public:
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    void retain() const { count_.fetch_add(1, std::memory_order_relaxed); }
    void release() const
    {
        // Whatever other owners wrote happens before the destruction.
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    long retainCount() const { return count_.load(std::memory_order_relaxed); }

protected:
    NSObject() = default;
    virtual ~NSObject() = default;

private:
    mutable std::atomic<long> count_{1};
};

// Retains an object of any class (or nothing) and returns it with its type.
template <typename T>
T* QvRetain(T* object)
{
    if (object != nullptr) {
        object->retain();
    }
    return object;
}

// Releases an object of any class, or nothing.
template <typename T>
void QvRelease(T* object)
{
    if (object != nullptr) {
        object->release();
    }
}
