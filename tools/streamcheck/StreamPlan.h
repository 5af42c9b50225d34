// From a host address and a few choices to a launched application and the
// records CsStartConnection takes.
#pragma once

#include "HostControl.h"

#include <Quorvalen.h>

#include <string>

namespace streamcheck {

struct StreamPlan {
    HostEndpoint host;
    ClientIdentity identity;
    // 0: the first application the host lists.
    int appId = 0;
    int videoFormat = VIDEO_H264;
    int width = 1280;
    int height = 720;
    int fps = 60;
    int bitrateKbps = 10000;
    int packetSize = 1392;
    uint32_t encryptedStreams = ENCRYPT_NONE;
    int audioConfiguration = AUDIO_CONFIG_STEREO;
};

// What a launched stream needs; the server record points into this object.
struct PreparedStream {
    HostInfo info;
    int appId = 0;
    std::string address;
    std::string rtspSessionUrl;
    SERVER_INFORMATION server;
    STREAM_CONFIGURATION config;

    PreparedStream() = default;
    PreparedStream(const PreparedStream&) = delete;
    PreparedStream& operator=(const PreparedStream&) = delete;
};

// serverinfo, applist when no application is given, then launch (or resume)
// with a fresh random input key.
bool prepareStream(const StreamPlan& plan, PreparedStream* out, std::string* error);

// "h264", "hevc", "av1" to the VIDEO_* format; 0 when unknown.
int videoFormatFromName(const std::string& name);

} // namespace streamcheck
