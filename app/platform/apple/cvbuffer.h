// The part every CoreVideo buffer shares: its attachments. Pixel buffers
// derive from it (and, later, the other image buffers).
#pragma once

#include "cfobject.h"

#include <CoreVideo/CoreVideo.h>

#include <mutex>
#include <vector>

struct QvCVBuffer : qvapple::CFObject {
    explicit QvCVBuffer(CFTypeID typeId) : CFObject(typeId) {}
    ~QvCVBuffer() override;

    struct Attachment {
        CFStringRef key;  // retained
        CFTypeRef value;  // retained
        CVAttachmentMode mode;
    };

    // Replaces or adds; takes over the references to key and value.
    void setAttachment(CFStringRef key, CFTypeRef value, CVAttachmentMode mode);
    // The value (retained for the caller when `retain`) or null.
    CFTypeRef attachment(CFStringRef key, CVAttachmentMode* mode, bool retain) const;
    void removeAttachment(CFStringRef key);

private:
    mutable std::mutex attachmentsMutex_;
    std::vector<Attachment> attachments_;
};
