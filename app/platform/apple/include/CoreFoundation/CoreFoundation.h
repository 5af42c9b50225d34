// The CoreFoundation calls the VideoToolbox renderers make, on a stand-in
// runtime: reference-counted heap objects, data blobs and the constant
// strings used as attachment keys.
//
// Every object is a separate heap allocation with an atomic retain count
// and is deleted by the release that takes the count to zero, so a use after
// the last CFRelease is a use after free that AddressSanitizer reports.
// Constant objects (the keys) are never freed and ignore retain and release.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;

typedef const struct QvCFAllocator* CFAllocatorRef;
typedef const struct QvCFData* CFDataRef;
typedef const struct QvCFString* CFStringRef;
typedef const struct QvCFDictionary* CFDictionaryRef;

// There is one allocator, the heap's; every function takes null for it.
extern const CFAllocatorRef kCFAllocatorDefault;

// Adds one to the count and returns the object. A null object is a fault
// of the caller: the process aborts, as it crashes on Apple's systems.
CFTypeRef CFRetain(CFTypeRef cf);
// Takes one from the count; the last release frees the object. A null
// object aborts the process.
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// True for the same object and for equal objects of the same type (data
// with the same bytes, strings with the same text).
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

// An immutable copy of `length` bytes. A negative length, or bytes missing
// for a positive one, gives null.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);
CFTypeID CFDataGetTypeID(void);

CFTypeID CFStringGetTypeID(void);

#ifdef __cplusplus
}
#endif
