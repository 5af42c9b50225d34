/*
 * Prepares a stream in a fixed order: host information, application id, stream configuration with
 * its key material, launch, and then the server record. Each step uses what the earlier ones
 * stored in the PreparedStream, and the first failure ends the sequence with false. The launch
 * request and the later connection both use the one configuration built here, so they carry the
 * same key.
 */
#include "StreamPlan.h"

#include <openssl/rand.h>

#include <cstring>

namespace streamcheck {

int videoFormatFromName(const std::string& name)
{
    if (name == "h264") {
        return VIDEO_H264;
    }
    if (name == "hevc") {
        return VIDEO_HEVC;
    }
    if (name == "av1") {
        return VIDEO_AV1;
    }
    return 0;
}

bool prepareStream(const StreamPlan& plan, PreparedStream* out, std::string* error)
{
    if (!fetchServerInfo(plan.host, plan.identity, &out->info, error)) {
        return false;
    }
    out->appId = plan.appId != 0 ? plan.appId : firstAppId(plan.host, out->info, plan.identity, error);
    if (out->appId == 0) {
        return false;
    }

    STREAM_CONFIGURATION& c = out->config;
    CsInitializeStreamConfiguration(&c);
    c.width = plan.width;
    c.height = plan.height;
    c.fps = plan.fps;
    c.bitrate = plan.bitrateKbps;
    c.packetSize = plan.packetSize;
    c.remoteStreaming = STREAMING_LOCAL;
    c.audioConfiguration = plan.audioConfiguration;
    c.videoFormats = plan.videoFormat;
    c.colorSpace = COLORSPACE_BT709;
    c.colorRange = COLORRANGE_LIMITED;
    c.encryptedStreams = plan.encryptedStreams;
    // A fresh key per stream; the key id is the first four bytes of the IV.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(c.riKey), sizeof(c.riKey)) != 1 ||
        RAND_bytes(reinterpret_cast<unsigned char*>(c.riIv), 4) != 1) {
        *error = "no random input key";
        return false;
    }
    // Only four bytes of the IV are random; the rest must be defined too, because the whole
    // configuration goes to launchApp.
    memset(c.riIv + 4, 0, sizeof(c.riIv) - 4);

    if (!launchApp(plan.host, out->info, plan.identity, out->appId, c, &out->rtspSessionUrl, error)) {
        return false;
    }
    out->address = plan.host.address;
    CsInitializeServerInformation(&out->server);
    // These pointers borrow from strings held in out, so out must outlive the server record's use
    // and those strings must stay unchanged.
    out->server.address = out->address.c_str();
    out->server.appVersion = out->info.appVersion.c_str();
    out->server.gfeVersion = out->info.gfeVersion.c_str();
    out->server.rtspSessionUrl = out->rtspSessionUrl.empty() ? nullptr : out->rtspSessionUrl.c_str();
    out->server.serverCodecModeSupport = out->info.codecModeSupport;
    return true;
}

} // namespace streamcheck
