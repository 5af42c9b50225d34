// The object model under the CoreFoundation-style calls: every object the
// stand-in hands out derives from CFObject, whose address is the object's
// CFTypeRef. Other frameworks of the stand-in add their types by deriving.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace qvapple {

// Type identifiers, one per concrete type.
enum : CFTypeID {
    kTypeIdData = 1,
    kTypeIdString,
    kTypeIdPixelBuffer,
};

class CFObject {
public:
    explicit constexpr CFObject(CFTypeID typeId, bool constant = false) : typeId_(typeId), constant_(constant) {}
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;
    virtual ~CFObject() = default;

    CFTypeID typeId() const { return typeId_; }
    // Compares with an object of the same type; by identity unless a type
    // has a value to compare.
    virtual bool equals(const CFObject& other) const { return this == &other; }

    void retain() const;
    // Deletes the object when this was the last reference.
    void release() const;
    CFIndex retainCount() const;

    // The ref of an object and back. All types derive from this class alone,
    // so the object's address and its CFObject part's address are the same.
    CFTypeRef ref() const { return static_cast<const void*>(this); }
    static const CFObject* from(CFTypeRef cf) { return static_cast<const CFObject*>(cf); }

private:
    mutable std::atomic<CFIndex> retainCount_{1};
    const CFTypeID typeId_;
    // Constant objects live for the whole process; retain and release
    // leave them alone.
    const bool constant_;
};

// Casts a ref to the type it must be, null when it is another type.
template <typename T>
T* cast(CFTypeRef cf, CFTypeID typeId)
{
    if (cf == nullptr || CFObject::from(cf)->typeId() != typeId) {
        return nullptr;
    }
    return static_cast<T*>(const_cast<CFObject*>(CFObject::from(cf)));
}

}  // namespace qvapple

// The structs behind the opaque refs of the headers.
struct QvCFData final : qvapple::CFObject {
    QvCFData() : CFObject(qvapple::kTypeIdData) {}
    bool equals(const CFObject& other) const override;
    std::unique_ptr<UInt8[]> bytes;
    CFIndex length = 0;
};

// Strings exist only as constants (attachment and dictionary keys).
struct QvCFString final : qvapple::CFObject {
    explicit constexpr QvCFString(std::string_view text) : CFObject(qvapple::kTypeIdString, true), text(text) {}
    bool equals(const CFObject& other) const override;
    const std::string_view text;
};
