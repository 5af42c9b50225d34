// The SDP body of the ANNOUNCE request: how the host should encode and send
// the stream. Building it also settles the encryption, the audio packet
// duration and the surround quality that the streams follow.
#include "Internal.h"
#include "RtspState.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Builds the text offer sent to the host from the stream configuration, the host profile and what
// was learned earlier in the RTSP exchange. Encryption is settled first, because the video
// attributes write the agreed flags into the offer and shrink the packet size by them. Video and
// audio attributes are then collected in one ordered list, and the list is turned into text
// between a fixed header and trailer. Along the way the code writes its decisions back to
// RtspState.learned and Conn.streamConfig, so building the offer changes shared state and is more
// than formatting.
constexpr size_t kMaxAttributeName = 128;

struct SdpAttribute {
    std::string name;
    std::string value;
};

// Keeps attributes in the order they were added, which is the order they appear in the offer.
// Adding a name a second time does not replace the first entry; both lines are sent.
class AttributeList {
public:
    void add(const char* name, const std::string& value)
    {
        // A name of 128 characters is accepted and one of 129 is not. The failure is remembered
        // instead of returned, so the many add calls need no checks of their own and the caller
        // tests failed() once at the end.
        if (strlen(name) > kMaxAttributeName) {
            failed_ = true;
            return;
        }
        attributes_.push_back({name, value});
    }
    // Integers arrive here and are written in decimal. Quoted values such as "4" go to the string
    // overload, since a character pointer does not convert to a number.
    void add(const char* name, long long value) { add(name, std::to_string(value)); }

    bool failed() const { return failed_; }
    const std::vector<SdpAttribute>& attributes() const { return attributes_; }

private:
    std::vector<SdpAttribute> attributes_;
    bool failed_ = false;
};

// Bits are only switched on here, never cleared. For video and audio there are two ways to get the
// bit: the client wants it and the host supports it, or the client does not want it but the host
// requests it. A client wish without host support leaves the bit as it was.
void agreeOnEncryption()
{
    if (RtspState.learned.encryptionFeaturesSupported & SS_ENC_CONTROL_V2) {
        RtspState.learned.encryptionFeaturesEnabled |= SS_ENC_CONTROL_V2;
    }

    const bool wantVideo = Conn.streamConfig.encryptedStreams & ENCRYPT_VIDEO;
    if ((RtspState.learned.encryptionFeaturesSupported & SS_ENC_VIDEO) && wantVideo) {
        RtspState.learned.encryptionFeaturesEnabled |= SS_ENC_VIDEO;
    }
    else if ((RtspState.learned.encryptionFeaturesRequested & SS_ENC_VIDEO) && !wantVideo) {
        Log("Enabling video encryption by host request despite client opt-out. Performance may suffer!");
        RtspState.learned.encryptionFeaturesEnabled |= SS_ENC_VIDEO;
    }

    const bool wantAudio = Conn.streamConfig.encryptedStreams & ENCRYPT_AUDIO;
    if ((RtspState.learned.encryptionFeaturesSupported & SS_ENC_AUDIO) && wantAudio) {
        RtspState.learned.encryptionFeaturesEnabled |= SS_ENC_AUDIO;
    }
    else if ((RtspState.learned.encryptionFeaturesRequested & SS_ENC_AUDIO) && !wantAudio) {
        Log("Enabling audio encryption by host request despite client opt-out. Audio quality may suffer!");
        RtspState.learned.encryptionFeaturesEnabled |= SS_ENC_AUDIO;
    }
}

// The offer goes on without an encryption the host cannot do; the caller must
// still be able to see that its wish was not met.
void warnAboutUnmetEncryption()
{
    // Must run after agreeOnEncryption, because it compares the client's wish with the enabled
    // bits that function sets. It only logs and changes nothing.
    if ((Conn.streamConfig.encryptedStreams & ENCRYPT_VIDEO) &&
        !(RtspState.learned.encryptionFeaturesEnabled & SS_ENC_VIDEO)) {
        Log("WARNING: Video encryption was requested but the host does not support it; video will not be encrypted\n");
    }
    // Hosts with the vendor feature flags encrypt audio in the vendor manner instead.
    if ((Conn.streamConfig.encryptedStreams & ENCRYPT_AUDIO) &&
        !(RtspState.learned.encryptionFeaturesEnabled & SS_ENC_AUDIO) && !HostProfile.sdpVendorFeatureFlags) {
        Log("WARNING: Audio encryption was requested but the host does not support it; audio will not be encrypted\n");
    }
}

// Decides AudioQuality, packet duration and high-quality surround.
const char* decideAudio(int channels)
{
    // Both results are reset first so that values from an earlier connection cannot survive the
    // early return for hosts without generation 7 attributes. Those hosts get 5 and no
    // high-quality surround.
    RtspState.learned.highQualitySurroundEnabled = false;
    RtspState.learned.audioPacketDuration = 5;
    if (!HostProfile.sdpGeneration7Attributes) {
        return "0";
    }
    const bool slowDecoder = Conn.audioCallbacks.capabilities & CAPABILITY_SLOW_AUDIO_DECODE;
    // All conditions must hold: six channels at a bitrate of 20000 qualify, the same at 14999 do
    // not. Returning here keeps the packet duration at 5, which loses nothing because neither
    // reason for 10 below can apply at this point.
    if (channels >= 3 && Conn.streamConfig.bitrate >= 15000 && RtspState.learned.highQualitySurroundSupported &&
        !slowDecoder) {
        RtspState.learned.highQualitySurroundEnabled = true;
        return "1";
    }
    // A slow decoder gets the longer packets at any bitrate. Otherwise the bitrate must be under
    // 5000 and the renderer must also declare that it takes any duration.
    if (slowDecoder ||
        (Conn.streamConfig.bitrate < 5000 && (Conn.audioCallbacks.capabilities & CAPABILITY_ANY_AUDIO_DURATION))) {
        RtspState.learned.audioPacketDuration = 10;
    }
    return "0";
}

void addVideoAttributes(AttributeList& list, bool openSource, const char* addressText)
{
    const HOST_PROFILE& host = HostProfile;
    const bool remote = Conn.streamConfig.remoteStreaming == STREAMING_REMOTE;

    if (openSource) {
        list.add("x-qv-general.featureFlags", 3);
        list.add("x-ss-general.encryptionEnabled", RtspState.learned.encryptionFeaturesEnabled);
        list.add("x-ss-video[0].chromaSamplingType", (Conn.negotiatedVideoFormat & VIDEO_MASK_444) ? "1" : "0");
    }

    list.add("x-nv-video[0].clientViewportWd", Conn.streamConfig.width);
    list.add("x-nv-video[0].clientViewportHt", Conn.streamConfig.height);
    list.add("x-nv-video[0].maxFPS", Conn.streamConfig.fps);
    // The reduction is stored in the shared configuration before the size is offered, so code that
    // reads packetSize later sees the same smaller value as the host. A size of 1392 becomes 1360.
    if (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_VIDEO) {
        // Room for the encryption header inside the same datagram size.
        Conn.streamConfig.packetSize -= 32;
    }
    list.add("x-nv-video[0].packetSize", Conn.streamConfig.packetSize);
    list.add("x-nv-video[0].rateControlMode", "4");
    list.add("x-nv-video[0].timeoutLengthMs", "7000");
    list.add("x-nv-video[0].framesWithInvalidRefThreshold", "0");

    // One fifth of the configured bitrate is held back, and a remote stream gives up another 500
    // if more than that is left. A setting of 20000 gives 16000, or 15500 when remote; 600 gives
    // 480 and stays there. The cap comes last, so 150000 ends at 100000 either way.
    long long bitrate = static_cast<long long>(Conn.streamConfig.bitrate * 0.8);
    if (remote && bitrate > 500) {
        bitrate -= 500;
    }
    if (bitrate > 100000) {
        bitrate = 100000;
    }

    // Older hosts take the rate under different attribute names. In both branches minimum and
    // maximum get the same number, which leaves no range between them.
    if (!host.sdpGeneration5Attributes) {
        if (remote) {
            list.add("x-nv-video[0].averageBitrate", "4");
            list.add("x-nv-video[0].peakBitrate", "4");
        }
        list.add("x-nv-vqos[0].bw.minimumBitrate", bitrate);
        list.add("x-nv-vqos[0].bw.maximumBitrate", bitrate);
    }
    else {
        list.add("x-nv-video[0].initialBitrateKbps", bitrate);
        list.add("x-nv-video[0].initialPeakBitrateKbps", bitrate);
        list.add("x-nv-vqos[0].bw.minimumBitrateKbps", bitrate);
        list.add("x-nv-vqos[0].bw.maximumBitrateKbps", bitrate);
        if (openSource) {
            list.add("x-qv-video.configuredBitrateKbps", Conn.streamConfig.bitrate);
        }
    }

    list.add("x-nv-vqos[0].fec.enable", "1");
    list.add("x-nv-vqos[0].videoQualityScoreUpdateTime", "5000");
    // Only an explicit local setting selects the nonzero traffic types. A setting that is neither
    // local nor remote is treated as not local here, yet escapes the remote deduction from the
    // bitrate above.
    list.add("x-nv-vqos[0].qosTrafficType", Conn.streamConfig.remoteStreaming == STREAMING_LOCAL ? "5" : "0");
    list.add("x-nv-aqos.qosTrafficType", Conn.streamConfig.remoteStreaming == STREAMING_LOCAL ? "4" : "0");

    if (host.sdpServerAddressUrl) {
        char address[128];
        snprintf(address, sizeof(address), "rtsp://%s:%u", addressText, static_cast<unsigned>(Conn.rtspPortNumber));
        list.add("x-nv-general.serverAddress", address);
    }
    else if (host.sdpGeneration3Attributes) {
        list.add("x-nv-general.serverAddress", addressText);
        list.add("x-nv-general.featureFlags", "BwAA");
        for (int i = 0; i < 4; i++) {
            list.add(("x-nv-video[" + std::to_string(i) + "].transferProtocol").c_str(), "AQAA");
        }
        // Stream 0 already has a rateControlMode entry from the common part, so these hosts
        // receive that line first and this one after it. The loop below starts at 1 for this
        // reason.
        list.add("x-nv-video[0].rateControlMode", "BAAA");
        for (int i = 1; i < 4; i++) {
            list.add(("x-nv-video[" + std::to_string(i) + "].rateControlMode").c_str(), "BQAA");
        }
        list.add("x-nv-vqos[0].bw.flags", "14083");
        for (int i = 0; i < 4; i++) {
            list.add(("x-nv-vqos[" + std::to_string(i) + "].videoQosMaxConsecutiveDrops").c_str(), "0");
        }
    }

    if (host.sdpVendorFeatureFlags) {
        // Either the client's wish or the agreed bit is enough. The flag value sent and
        // audioEncryptionEnabled have to change together, or host and client would disagree about
        // whether audio is encrypted.
        if ((Conn.streamConfig.encryptedStreams & ENCRYPT_AUDIO) ||
            (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_AUDIO)) {
            list.add("x-nv-general.featureFlags", 167);
            RtspState.learned.audioEncryptionEnabled = true;
        }
        else {
            list.add("x-nv-general.featureFlags", 135);
        }
        list.add("x-nv-general.useReliableUdp", "13");
        list.add("x-nv-vqos[0].fec.minRequiredFecPackets", "2");
        list.add("x-nv-vqos[0].bllFec.enable", "0");
    }
    else if (host.sdpGeneration5Attributes) {
        list.add("x-nv-general.useReliableUdp", "1");
        list.add("x-nv-ri.useControlChannel", "1");
        list.add("x-nv-vqos[0].fec.repairPercent",
                 Conn.streamConfig.width >= 3840 && Conn.streamConfig.height >= 2160 ? "5" : "20");
    }

    if (host.sdpGeneration5Attributes) {
        // One small dimension is enough: 640x360 turns it on, while 960x540 does not. Hosts
        // without the dynamic resolution trait are told "0" whatever the size.
        bool drc = host.sdpDynamicResolution && (Conn.streamConfig.width < 720 || Conn.streamConfig.height < 540);
        list.add("x-nv-vqos[0].drc.enable", drc ? "1" : "0");
        if (drc) {
            list.add("x-nv-vqos[0].drc.tableType", "2");
        }
        list.add("x-nv-general.enableRecoveryMode", "0");
    }

    if (host.sdpGeneration4Attributes) {
        // The decoder's slice count sits in the top byte of the capabilities. The cast to unsigned
        // comes before the shift so that a set top bit is not spread as a sign. A value of
        // 0x04000000 gives 4, and an empty top byte is raised to 1 below.
        int slices = static_cast<int>(static_cast<uint32_t>(Conn.videoCallbacks.capabilities) >> 24);
        list.add("x-nv-video[0].videoEncoderSlicesPerFrame", slices < 1 ? 1 : slices);

        if (Conn.negotiatedVideoFormat & VIDEO_MASK_AV1) {
            list.add("x-nv-vqos[0].bitStreamFormat", "2");
        }
        else if (Conn.negotiatedVideoFormat & VIDEO_MASK_HEVC) {
            list.add("x-nv-clientSupportHevc", "1");
            list.add("x-nv-vqos[0].bitStreamFormat", "1");
        }
    }
    if ((Conn.negotiatedVideoFormat & VIDEO_MASK_HEVC) && !host.hevcSplitEncode) {
        Log("Disabling split encode for HEVC on older GFE version");
        list.add("x-nv-video[0].encoderFeatureSetting", "0");
    }
    if (host.sdpGeneration4Attributes && (Conn.negotiatedVideoFormat & VIDEO_MASK_H264)) {
        list.add("x-nv-clientSupportHevc", "0");
        list.add("x-nv-vqos[0].bitStreamFormat", "0");
    }

    if (host.sdpGeneration7Attributes) {
        list.add("x-nv-video[0].dynamicRangeMode", (Conn.negotiatedVideoFormat & VIDEO_MASK_10BIT) ? "1" : "0");
        list.add("x-nv-video[0].maxNumReferenceFrames", isReferenceFrameInvalidationSupportedByDecoder() ? "0" : "1");
        list.add("x-nv-video[0].clientRefreshRateX100", Conn.streamConfig.clientRefreshRateX100);
    }
}

void addAudioAttributes(AttributeList& list)
{
    const int channels = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(Conn.streamConfig.audioConfiguration);
    const int mask = CHANNEL_MASK_FROM_AUDIO_CONFIGURATION(Conn.streamConfig.audioConfiguration);
    // Called for every host, not just those that are sent the quality, because it also sets the
    // packet duration and surround state in RtspState.
    const char* quality = decideAudio(channels);

    if (HostProfile.sdpGeneration4Attributes) {
        list.add("x-nv-audio.surround.numChannels", channels);
        list.add("x-nv-audio.surround.channelMask", mask);
        list.add("x-nv-audio.surround.enable", channels >= 3 ? "1" : "0");
    }
    if (HostProfile.sdpGeneration7Attributes) {
        list.add("x-nv-audio.surround.AudioQuality", quality);
        list.add("x-nv-aqos.packetDuration", RtspState.learned.audioPacketDuration);
        // Packs two settings into one number, with the colour range in the lowest bit: colour
        // space 2 with range 1 gives 5.
        list.add("x-nv-video[0].encoderCscMode", Conn.streamConfig.colorSpace * 2 + Conn.streamConfig.colorRange);
    }
}

} // namespace

// Returns a buffer from malloc that the caller must release with free, and sets length to the text
// size without the terminator. Returns null, leaving length untouched, when an attribute name was
// too long or memory ran out; the decisions stored in shared state remain even then.
char* getSdpPayloadForStreamConfig(int rtspClientVersion, int* length)
{
    const bool openSource = HostProfile.openSource;
    if (openSource) {
        agreeOnEncryption();
    }
    warnAboutUnmetEncryption();

    // INET6_ADDRSTRLEN already counts the terminator, so the two extra bytes are enough for the
    // square brackets a URL needs around an IPv6 address.
    char addressText[INET6_ADDRSTRLEN + 2];
    addrToUrlSafeString(&Conn.remoteAddr, addressText, sizeof(addressText));

    AttributeList list;
    addVideoAttributes(list, openSource, addressText);
    addAudioAttributes(list);
    if (list.failed()) {
        return nullptr;
    }

    char header[256];
    snprintf(header, sizeof(header), "v=0\r\no=android 0 %d IN %s %s\r\ns=NVIDIA Streaming Client\r\n",
             rtspClientVersion, Conn.remoteAddr.ss_family == AF_INET ? "IPv4" : "IPv6", addressText);
    std::string text = header;
    // Each entry becomes one line with a space before the line end, for example
    // "a=x-nv-video[0].maxFPS:60 " at 60 frames per second.
    for (const SdpAttribute& attribute : list.attributes()) {
        text += "a=";
        text += attribute.name;
        text += ":";
        text += attribute.value;
        text += " \r\n";
    }
    char trailer[64];
    snprintf(trailer, sizeof(trailer), "t=0 0\r\nm=video %d  \r\n",
             HostProfile.sdpGeneration4Attributes ? static_cast<int>(Conn.videoPortNumber) : 47996);
    text += trailer;

    char* payload = static_cast<char*>(malloc(text.size() + 1));
    if (payload == nullptr) {
        return nullptr;
    }
    // The extra byte copies the string's own terminator, so the result can also be used as C text.
    memcpy(payload, text.data(), text.size() + 1);
    *length = static_cast<int>(text.size());
    return payload;
}
