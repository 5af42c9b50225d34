// Retain counting, type identity and equality of the stand-in's objects, and
// the two simple value types: data and constant strings.
#include "cfobject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvapple {

void CFObject::retain() const
{
    if (!constant_) {
        retainCount_.fetch_add(1, std::memory_order_relaxed);
    }
}

void CFObject::release() const
{
    if (constant_) {
        return;
    }
    // Whatever the releasing threads wrote to the object happens before its
    // destruction on the thread that drops the last reference.
    if (retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

CFIndex CFObject::retainCount() const
{
    // Constants report a count no sequence of releases reaches.
    return constant_ ? CFIndex(1) << 60 : retainCount_.load(std::memory_order_relaxed);
}

}  // namespace qvapple

using qvapple::CFObject;

namespace {

// CoreFoundation crashes on a null object; a clear message is kinder.
const CFObject* requireObject(CFTypeRef cf, const char* function)
{
    if (cf == nullptr) {
        std::fprintf(stderr, "%s called with a null object\n", function);
        std::abort();
    }
    return CFObject::from(cf);
}

}  // namespace

bool QvCFData::equals(const CFObject& other) const
{
    const auto& data = static_cast<const QvCFData&>(other);
    return length == data.length && (length == 0 || std::memcmp(bytes.get(), data.bytes.get(), size_t(length)) == 0);
}

bool QvCFString::equals(const CFObject& other) const
{
    return text == static_cast<const QvCFString&>(other).text;
}

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef cf)
{
    requireObject(cf, "CFRetain")->retain();
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    requireObject(cf, "CFRelease")->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    return requireObject(cf, "CFGetRetainCount")->retainCount();
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return requireObject(cf, "CFGetTypeID")->typeId();
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    const CFObject* a = requireObject(cf1, "CFEqual");
    const CFObject* b = requireObject(cf2, "CFEqual");
    return a == b || (a->typeId() == b->typeId() && a->equals(*b));
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    if (length < 0 || (length > 0 && bytes == nullptr)) {
        return nullptr;
    }
    auto* data = new (std::nothrow) QvCFData;
    if (data == nullptr) {
        return nullptr;
    }
    // One byte at least, so an empty blob still has an address of its own.
    data->bytes.reset(new (std::nothrow) UInt8[size_t(length) + 1]);
    if (data->bytes == nullptr) {
        delete data;
        return nullptr;
    }
    if (length > 0) {
        std::memcpy(data->bytes.get(), bytes, size_t(length));
    }
    data->length = length;
    return data;
}

const UInt8* CFDataGetBytePtr(CFDataRef theData)
{
    return theData->bytes.get();
}

CFIndex CFDataGetLength(CFDataRef theData)
{
    return theData->length;
}

CFTypeID CFDataGetTypeID(void)
{
    return qvapple::kTypeIdData;
}

CFTypeID CFStringGetTypeID(void)
{
    return qvapple::kTypeIdString;
}

}  // extern "C"
