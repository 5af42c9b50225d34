// Attachments of CoreVideo buffers and the attachment keys.
#include "cvbuffer.h"

#include <algorithm>

namespace {

// Keys compare by their text; a key is any CoreFoundation string.
bool sameKey(CFStringRef a, CFStringRef b)
{
    return CFEqual(a, b);
}

constinit QvCFString s_pixelAspectRatioKey("CVPixelAspectRatio");
constinit QvCFString s_cgColorSpaceKey("CVImageBufferCGColorSpace");
constinit QvCFString s_masteringDisplayColorVolumeKey("CVImageBufferMasteringDisplayColorVolume");
constinit QvCFString s_contentLightLevelInfoKey("CVImageBufferContentLightLevelInfo");

}  // namespace

// Each stored attachment owns one reference to its key and one to its value, and both are given
// back here. The mutex is not taken: no other thread may still be using a buffer that is being
// destroyed.
QvCVBuffer::~QvCVBuffer()
{
    for (const Attachment& attachment : attachments_) {
        CFRelease(attachment.value);
        CFRelease(attachment.key);
    }
}

// The caller must own a reference to both key and value before calling, since both end up in the
// list without a further retain. When the key text is already present, the new key object replaces
// the old one too, so each stored pair is released exactly as it came in.
void QvCVBuffer::setAttachment(CFStringRef key, CFTypeRef value, CVAttachmentMode mode)
{
    // Its key stays null when the attachment is added rather than replaced, which is how the
    // release at the end is skipped.
    Attachment replaced{};
    {
        std::lock_guard lock(attachmentsMutex_);
        auto it = std::find_if(attachments_.begin(), attachments_.end(),
                               [key](const Attachment& a) { return sameKey(a.key, key); });
        if (it == attachments_.end()) {
            attachments_.push_back({key, value, mode});
        } else {
            replaced = *it;
            *it = {key, value, mode};
        }
    }
    // Released outside the lock: the last release of a value may run any
    // destructor, which could reach this buffer again.
    if (replaced.key != nullptr) {
        CFRelease(replaced.value);
        CFRelease(replaced.key);
    }
}

// `mode` is written only when the key is found, so a caller that passes one must not read it after
// a null result.
CFTypeRef QvCVBuffer::attachment(CFStringRef key, CVAttachmentMode* mode, bool retain) const
{
    std::lock_guard lock(attachmentsMutex_);
    for (const Attachment& a : attachments_) {
        if (sameKey(a.key, key)) {
            if (mode != nullptr) {
                *mode = a.mode;
            }
            // The retain has to happen under the lock. Once the lock is gone another thread may
            // replace or remove the attachment and drop the last reference before the caller has
            // its own.
            if (retain) {
                CFRetain(a.value);
            }
            return a.value;
        }
    }
    return nullptr;
}

// An absent key is a no-op. The `key` passed in is used just for comparing; the references
// released are those of the stored pair, which may be a different string object with the same
// text.
void QvCVBuffer::removeAttachment(CFStringRef key)
{
    Attachment removed{};
    {
        std::lock_guard lock(attachmentsMutex_);
        auto it = std::find_if(attachments_.begin(), attachments_.end(),
                               [key](const Attachment& a) { return sameKey(a.key, key); });
        if (it == attachments_.end()) {
            return;
        }
        // Copied out before the erase so that both releases can wait until the lock is dropped.
        removed = *it;
        attachments_.erase(it);
    }
    CFRelease(removed.value);
    CFRelease(removed.key);
}

extern "C" {

const CFStringRef kCVImageBufferPixelAspectRatioKey = &s_pixelAspectRatioKey;
const CFStringRef kCVImageBufferCGColorSpaceKey = &s_cgColorSpaceKey;
const CFStringRef kCVImageBufferMasteringDisplayColorVolumeKey = &s_masteringDisplayColorVolumeKey;
const CFStringRef kCVImageBufferContentLightLevelInfoKey = &s_contentLightLevelInfoKey;

CVBufferRef CVBufferRetain(CVBufferRef buffer)
{
    if (buffer != nullptr) {
        buffer->retain();
    }
    return buffer;
}

void CVBufferRelease(CVBufferRef buffer)
{
    if (buffer != nullptr) {
        buffer->release();
    }
}

void CVBufferSetAttachment(CVBufferRef buffer, CFStringRef key, CFTypeRef value, CVAttachmentMode attachmentMode)
{
    if (buffer == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    // These are the two references setAttachment() takes over; without them the buffer would later
    // release what it does not own.
    CFRetain(key);
    CFRetain(value);
    buffer->setAttachment(key, value, attachmentMode);
}

CFTypeRef CVBufferGetAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode)
{
    if (buffer == nullptr || key == nullptr) {
        return nullptr;
    }
    // No reference is added, so the result is good only while the attachment stays in place.
    // CVBufferCopyAttachment is the variant for callers that need to hold on to it.
    return buffer->attachment(key, attachmentMode, false);
}

CFTypeRef CVBufferCopyAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode)
{
    if (buffer == nullptr || key == nullptr) {
        return nullptr;
    }
    return buffer->attachment(key, attachmentMode, true);
}

void CVBufferRemoveAttachment(CVBufferRef buffer, CFStringRef key)
{
    if (buffer == nullptr || key == nullptr) {
        return;
    }
    buffer->removeAttachment(key);
}

}  // extern "C"
