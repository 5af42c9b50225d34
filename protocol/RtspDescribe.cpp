// What the host's DESCRIBE reply says: the video format to use, reference
// frame invalidation, the host's feature and encryption bits, and the Opus
// layouts of the surround configurations.
#include "Internal.h"
#include "RtspState.h"

#include <stdio.h>
#include <string.h>

namespace {

// Codecs are tried in the order AV1, HEVC, H.264. AV1 or HEVC is taken when the client wants it
// and the SDP text holds its marker. From then on the choice stays inside that codec: if no richer
// profile fits, its plain format is returned instead of moving to the next codec.
int chooseVideoFormat(const char* sdp, int serverCodecModeSupport)
{
    const int wanted = Conn.streamConfig.videoFormats;
    // A format needs both bits: the client's wish and the host's codec mode.
    auto offered = [&](int format, int codecMode) {
        return (wanted & format) && (serverCodecModeSupport & codecMode);
    };

    if ((wanted & VIDEO_MASK_AV1) && strstr(sdp, "AV1/90000") != nullptr) {
        // 10-bit ranks above 4:4:4: a client and host that share both Main 10 and 8-bit 4:4:4, but
        // not 10-bit 4:4:4, get Main 10.
        if (offered(VIDEO_AV1_444_10BIT, CODEC_MODE_AV1_444_10BIT)) {
            return VIDEO_AV1_444_10BIT;
        }
        if (offered(VIDEO_AV1_MAIN10, CODEC_MODE_AV1_MAIN10)) {
            return VIDEO_AV1_MAIN10;
        }
        if (offered(VIDEO_AV1_444, CODEC_MODE_AV1_444)) {
            return VIDEO_AV1_444;
        }
        return VIDEO_AV1;
    }
    if ((wanted & VIDEO_MASK_HEVC) && strstr(sdp, "sprop-parameter-sets=AAAAAU") != nullptr) {
        if (offered(VIDEO_HEVC_444_10BIT, CODEC_MODE_HEVC_444_10BIT)) {
            return VIDEO_HEVC_444_10BIT;
        }
        if (offered(VIDEO_HEVC_MAIN10, CODEC_MODE_HEVC_MAIN10)) {
            return VIDEO_HEVC_MAIN10;
        }
        if (offered(VIDEO_HEVC_444, CODEC_MODE_HEVC_444)) {
            return VIDEO_HEVC_444;
        }
        return VIDEO_HEVC;
    }
    // Reached when neither AV1 nor HEVC was taken. A 5120x1440 stream logs the warning but still
    // goes on.
    if (Conn.streamConfig.width > 4096 || Conn.streamConfig.height > 4096) {
        Log("WARNING: Host PC doesn't support HEVC. Streaming at resolutions above 4K using H.264 will likely fail!\n");
    }
    // H.264 has no marker to look for, so there is a result for every reply.
    return offered(VIDEO_H264_444, CODEC_MODE_H264_444) ? VIDEO_H264_444 : VIDEO_H264;
}

// Reads "<streams><coupled><mapping digits>" after a surround-params match.
int parseOpusLayout(const char* digits, int channels, POPUS_MULTISTREAM_CONFIGURATION config)
{
    // The terminating NUL also gives -1, so a text that is too short ends the parse before
    // anything behind it is read.
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };

    // channels bounds the writes into mapping, so it is checked before anything is stored.
    if (channels < 1 || channels > static_cast<int>(sizeof(config->mapping))) {
        Log("Invalid channel count: %d\n", channels);
        return -1;
    }
    config->sampleRate = 48000;
    config->channelCount = channels;
    // Each number is a single character, 0 to 9. For 6 channels, "42041523" gives 4 streams, 2
    // coupled streams and the mapping 0, 4, 1, 5, 2, 3. A failure leaves config partly written, so
    // use it only after a 0.
    config->streams = digit(digits[0]);
    if (config->streams < 0) {
        Log("Invalid stream count: %c\n", digits[0]);
        return -1;
    }
    config->coupledStreams = digit(digits[1]);
    if (config->coupledStreams < 0) {
        Log("Invalid coupled stream count: %c\n", digits[1]);
        return -2;
    }
    for (int i = 0; i < channels; i++) {
        int value = digit(digits[2 + i]);
        if (value < 0) {
            Log("Invalid mapping value at %d: %c\n", i, digits[2 + i]);
            return -3;
        }
        config->mapping[i] = static_cast<uint8_t>(value);
    }
    return 0;
}

} // namespace

// Writes what it learns into the record reset at the start of the handshake.
int analyzeDescribe(const char* sdp, int serverCodecModeSupport)
{
    Conn.negotiatedVideoFormat = chooseVideoFormat(sdp, serverCodecModeSupport);

    // The attribute's name alone decides; its value is not read.
    Conn.referenceFrameInvalidationSupported = strstr(sdp, "x-nv-video[0].refPicInvalidation") != nullptr;
    if (!Conn.referenceFrameInvalidationSupported) {
        Log("Reference frame invalidation is not supported by this host\n");
    }

    // value is read only after a successful parse; an attribute the host leaves out counts as no
    // bits set.
    unsigned int value;
    Conn.sunshineFeatureFlags = parseSdpAttributeToUInt(sdp, "x-ss-general.featureFlags", &value) ? value : 0;
    RtspState.learned.encryptionFeaturesSupported =
        parseSdpAttributeToUInt(sdp, "x-ss-general.encryptionSupported", &value) ? value : 0;
    RtspState.learned.encryptionFeaturesRequested =
        parseSdpAttributeToUInt(sdp, "x-ss-general.encryptionRequested", &value) ? value : 0;

    // Set up front because the stereo and default 5.1 branches fill in everything but the rate.
    RtspState.learned.normalQualityOpusConfig.sampleRate = 48000;
    RtspState.learned.highQualityOpusConfig.sampleRate = 48000;

    const int channels = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(Conn.streamConfig.audioConfiguration);
    if (channels == 2) {
        RtspState.learned.normalQualityOpusConfig.channelCount = 2;
        RtspState.learned.normalQualityOpusConfig.streams = 1;
        RtspState.learned.normalQualityOpusConfig.coupledStreams = 1;
        RtspState.learned.normalQualityOpusConfig.mapping[0] = 0;
        RtspState.learned.normalQualityOpusConfig.mapping[1] = 1;
        return 0;
    }

    char pattern[64];
    snprintf(pattern, sizeof(pattern), "a=fmtp:97 surround-params=%d", channels);
    const char* match = strstr(sdp, pattern);
    if (match == nullptr) {
        Log("No surround parameters found for channel count: %d\n", channels);
        // 5.1 alone has a built-in layout. The -4 stays distinct from the -1 to -3 of
        // parseOpusLayout.
        if (channels != 6) {
            return -4;
        }
        static const uint8_t kDefault51[6] = {0, 4, 1, 5, 2, 3};
        RtspState.learned.normalQualityOpusConfig.channelCount = 6;
        RtspState.learned.normalQualityOpusConfig.streams = 4;
        RtspState.learned.normalQualityOpusConfig.coupledStreams = 2;
        memcpy(RtspState.learned.normalQualityOpusConfig.mapping, kDefault51, sizeof(kDefault51));
        return 0;
    }

    // The digits after the channel count; parseOpusLayout refuses counts the
    // layout record cannot hold.
    const char* digits = match + strlen(pattern);
    int err = parseOpusLayout(digits, channels, &RtspState.learned.normalQualityOpusConfig);
    if (err != 0) {
        return err;
    }
    if (channels == 6 || channels == 8) {
        // The host lists the layout in another channel order: the last entry
        // belongs at index 3.
        uint8_t last = RtspState.learned.normalQualityOpusConfig.mapping[channels - 1];
        // The ranges overlap, hence memmove, and the last entry was saved because the shift
        // overwrites it. From 0, 4, 1, 5, 2, 3 the 5 and 2 move up one place and the 3 goes to
        // index 3, giving 0, 4, 1, 3, 5, 2.
        memmove(&RtspState.learned.normalQualityOpusConfig.mapping[4],
                &RtspState.learned.normalQualityOpusConfig.mapping[3], static_cast<size_t>(channels - 4));
        RtspState.learned.normalQualityOpusConfig.mapping[3] = last;
    }

    // Searching from digits skips the first match, so a second entry for the same channel count
    // becomes the high-quality layout, with its mapping stored as listed. Having no second entry
    // is not an error.
    const char* second = strstr(digits, pattern);
    if (second != nullptr) {
        err = parseOpusLayout(second + strlen(pattern), channels, &RtspState.learned.highQualityOpusConfig);
        if (err != 0) {
            return err;
        }
        RtspState.learned.highQualitySurroundSupported = true;
    }
    return 0;
}
