// VideoToolbox's hardware test: nothing decodes in hardware here unless a
// test says so.
#include "standin.h"

#include <mutex>
#include <set>

namespace {

std::mutex supportedLock;
std::set<CMVideoCodecType> supportedCodecs;

}  // namespace

namespace qvapple {

void setHardwareDecodeSupported(CMVideoCodecType codec, bool supported)
{
    std::lock_guard<std::mutex> guard(supportedLock);
    if (supported) {
        supportedCodecs.insert(codec);
    }
    else {
        supportedCodecs.erase(codec);
    }
}

void resetHardwareDecode()
{
    std::lock_guard<std::mutex> guard(supportedLock);
    supportedCodecs.clear();
}

}  // namespace qvapple

Boolean VTIsHardwareDecodeSupported(CMVideoCodecType codecType)
{
    std::lock_guard<std::mutex> guard(supportedLock);
    return supportedCodecs.count(codecType) != 0;
}
