/*
 * Each test puts values into the globals Conn and RtspState, has getSdpPayloadForStreamConfig
 * write the session description for a host of a given version, and checks the attributes in the
 * text. SetUp gives both globals the same baseline and empties the captured log, so a test sets
 * only what it is about. build() turns the version string into HostProfile, runs the generator and
 * parses its text into an Offer, which is then searched by name. The generator also writes results
 * back into the globals, so settings must be in place before build(), and what one build() leaves
 * behind carries into the next within a test.
 */
#include "Internal.h"
#include "RtspState.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// At namespace scope because the log callback is a plain function without a context argument.
std::vector<std::string> logLines;

void recordLog(const char* format, ...)
{
    // vsnprintf cuts a message after 1023 characters and still terminates it, so a very long one
    // is stored shortened.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    logLines.push_back(line);
}

// Attributes are kept as a list and not as a map, because a name can occur twice, as
// x-nv-video[0].rateControlMode does for the 3.0 host, and because one test checks which attribute
// comes first.
struct Offer {
    std::string text;
    // Attributes in order, as (name, value).
    std::vector<std::pair<std::string, std::string>> attributes;

    std::vector<std::string> values(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& a : attributes) {
            if (a.first == name) {
                out.push_back(a.second);
            }
        }
        return out;
    }
    // Gives the last occurrence of a repeated name: for "4" and "BAAA" it returns "BAAA". Where
    // repetition matters, compare values() instead. A name that is absent gives "<missing>", which
    // keeps it distinct from an attribute with an empty value.
    std::string value(const std::string& name) const
    {
        auto v = values(name);
        return v.empty() ? "<missing>" : v.back();
    }
    bool has(const std::string& name) const { return !values(name).empty(); }
};

class SdpOffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        logLines.clear();
        // Only the log callback gets a function of its own. Tests that need decoder or audio
        // capabilities set them later, directly on Conn.
        CONNECTION_CALLBACKS cl;
        CsInitializeConnectionCallbacks(&cl);
        cl.logMessage = recordLog;
        VIDEO_CALLBACKS dr;
        CsInitializeVideoCallbacks(&dr);
        AUDIO_CALLBACKS ar;
        CsInitializeAudioCallbacks(&ar);
        fixupMissingCallbacks(&dr, &ar, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks, &Conn.listenerCallbacks);

        CsInitializeStreamConfiguration(&Conn.streamConfig);
        // The expected values below rest on this baseline. For example, bitrate 20000 on a local
        // stream is offered as 16000, and packet size 1392 becomes 1360 once video encryption is
        // agreed.
        Conn.streamConfig.width = 1920;
        Conn.streamConfig.height = 1080;
        Conn.streamConfig.fps = 60;
        Conn.streamConfig.bitrate = 20000;
        Conn.streamConfig.packetSize = 1392;
        Conn.streamConfig.remoteStreaming = STREAMING_LOCAL;
        Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;
        Conn.streamConfig.colorSpace = COLORSPACE_BT709;
        Conn.streamConfig.colorRange = COLORRANGE_FULL;
        Conn.streamConfig.clientRefreshRateX100 = 5994;

        // Conn outlives each test and the IPv6 test puts a sockaddr_in6 into the same storage, so
        // it is cleared before the IPv4 fields are set.
        memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
        auto* sin = reinterpret_cast<sockaddr_in*>(&Conn.remoteAddr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "192.168.1.20", &sin->sin_addr);
        Conn.addrLen = sizeof(sockaddr_in);
        Conn.rtspPortNumber = 48010;
        Conn.videoPortNumber = 47998;
        Conn.negotiatedVideoFormat = VIDEO_H264;
        Conn.referenceFrameInvalidationSupported = false;
        resetRtspState();
    }

    // The fourth number of appVersion may be negative, as in 7.1.431.-1, the kind of host the
    // encryption tests use. clientVersion appears in the o= line and is not derived from
    // appVersion, so tests for older hosts pass it themselves.
    Offer build(const char* appVersion, int clientVersion = 14)
    {
        int quad[4];
        EXPECT_EQ(extractVersionQuadFromString(appVersion, quad), 0);
        // Must come before the generator, which is passed only clientVersion and can learn the
        // host's version only through global state.
        HostProfile = computeHostProfile(quad);
        int length = 0;
        char* payload = getSdpPayloadForStreamConfig(clientVersion, &length);
        Offer offer;
        if (payload == nullptr) {
            // ASSERT macros return without a value and so cannot be used in a function that
            // returns an Offer.
            ADD_FAILURE() << "no offer";
            return offer;
        }
        // The text is taken by the reported length, not up to a terminating zero. The buffer
        // belongs to the caller and is released with free().
        offer.text.assign(payload, static_cast<size_t>(length));
        free(payload);
        size_t pos = 0;
        // An attribute reads "a=name:value \r\n", with a space before the line end.
        // "a=x-nv-video[0].clientViewportWd:1920 \r\n" gives that name and "1920". The search goes
        // on from the line end, so an "a=" inside a value is not taken for a new attribute. If the
        // line end is missing, pos becomes npos and the next find ends the loop.
        while ((pos = offer.text.find("a=", pos)) != std::string::npos) {
            size_t colon = offer.text.find(':', pos);
            size_t end = offer.text.find(" \r\n", colon);
            offer.attributes.emplace_back(offer.text.substr(pos + 2, colon - pos - 2),
                                          offer.text.substr(colon + 1, end - colon - 1));
            pos = end;
        }
        return offer;
    }

    // Compares whole messages, so the text must include the trailing newline if the message was
    // logged with one.
    bool logged(const std::string& text)
    {
        return std::find(logLines.begin(), logLines.end(), text) != logLines.end();
    }
};

TEST_F(SdpOffer, TextFraming)
{
    Offer offer = build("7.1.450.0");
    // rfind from position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(offer.text.rfind("v=0\r\no=android 0 14 IN IPv4 192.168.1.20\r\ns=NVIDIA Streaming Client\r\na=", 0), 0u);
    EXPECT_NE(offer.text.find("a=x-nv-video[0].clientViewportWd:1920 \r\n"), std::string::npos);
    const std::string trailer = "t=0 0\r\nm=video 47998  \r\n";
    ASSERT_GE(offer.text.size(), trailer.size());
    EXPECT_EQ(offer.text.substr(offer.text.size() - trailer.size()), trailer);
    // The result for BT.709 with full range, as set in SetUp.
    EXPECT_EQ(offer.value("x-nv-video[0].encoderCscMode"), "3");
    EXPECT_EQ(offer.value("x-nv-video[0].clientRefreshRateX100"), "5994");
}

TEST_F(SdpOffer, BitrateValue)
{
    struct Case {
        int bitrate;
        int remote;
        const char* expected;
    };
    // The offer is 80 percent of the setting: 20000 gives 16000 and 600 gives 480. A remote stream
    // loses another 500, so 20000 gives 15500, but not at 600, where that would fall below zero.
    // 150000 would give 120000 and is held at 100000.
    for (Case c : {Case{20000, STREAMING_LOCAL, "16000"}, Case{20000, STREAMING_REMOTE, "15500"},
                   Case{150000, STREAMING_LOCAL, "100000"}, Case{600, STREAMING_REMOTE, "480"}}) {
        Conn.streamConfig.bitrate = c.bitrate;
        Conn.streamConfig.remoteStreaming = c.remote;
        Offer offer = build("7.1.450.0");
        for (const char* name : {"x-nv-video[0].initialBitrateKbps", "x-nv-video[0].initialPeakBitrateKbps",
                                 "x-nv-vqos[0].bw.minimumBitrateKbps", "x-nv-vqos[0].bw.maximumBitrateKbps"}) {
            EXPECT_EQ(offer.value(name), c.expected) << name << " at " << c.bitrate;
        }
        EXPECT_EQ(offer.value("x-nv-vqos[0].qosTrafficType"), c.remote == STREAMING_LOCAL ? "5" : "0");
        EXPECT_FALSE(offer.has("x-qv-video.configuredBitrateKbps"));
    }
}

TEST_F(SdpOffer, OpenSourceHostAgreesOnEverythingItSupports)
{
    RtspState.learned.encryptionFeaturesSupported = 0x7;
    Conn.streamConfig.encryptedStreams = ENCRYPT_ALL;
    Offer offer = build("7.1.431.-1");
    EXPECT_EQ(offer.value("x-ss-general.encryptionEnabled"), "7");
    EXPECT_EQ(offer.value("x-nv-video[0].packetSize"), "1360");
    // The reduction by 32 is also written back to the configuration, so a second build() in this
    // test would start from 1360.
    EXPECT_EQ(Conn.streamConfig.packetSize, 1360);
    // Comparing the whole list shows that the attribute is sent exactly once.
    EXPECT_EQ(offer.values("x-nv-general.featureFlags"), std::vector<std::string>({"167"}));
    EXPECT_TRUE(RtspState.learned.audioEncryptionEnabled);
    EXPECT_EQ(offer.value("x-qv-general.featureFlags"), "3");
    EXPECT_EQ(offer.value("x-qv-video.configuredBitrateKbps"), "20000");
    EXPECT_EQ(offer.attributes[0].first, "x-qv-general.featureFlags");
}

TEST_F(SdpOffer, EncryptionTheHostCannotDoIsDroppedWithAWarning)
{
    // Of everything asked for, only bit 0x1 is supported, so 1 is agreed in place of 7. Video
    // stays unencrypted and the packet size therefore keeps its 1392.
    RtspState.learned.encryptionFeaturesSupported = 0x1;
    Conn.streamConfig.encryptedStreams = ENCRYPT_ALL;
    Offer offer = build("7.1.431.-1");
    EXPECT_EQ(offer.value("x-ss-general.encryptionEnabled"), "1");
    EXPECT_EQ(offer.value("x-nv-video[0].packetSize"), "1392");
    // Audio is still encrypted in the vendor manner because it was asked for.
    EXPECT_EQ(offer.value("x-nv-general.featureFlags"), "167");
    EXPECT_TRUE(logged("WARNING: Video encryption was requested but the host does not support it; video will not "
                       "be encrypted\n"));
}

TEST_F(SdpOffer, HostRequestedEncryptionDespiteOptOut)
{
    // The host both supports and requests these two bits, and its request wins over ENCRYPT_NONE.
    // Bit 0x1 is in neither set and stays off, which gives 6.
    RtspState.learned.encryptionFeaturesSupported = 0x6;
    RtspState.learned.encryptionFeaturesRequested = 0x6;
    Conn.streamConfig.encryptedStreams = ENCRYPT_NONE;
    Offer offer = build("7.1.431.-1");
    EXPECT_EQ(offer.value("x-ss-general.encryptionEnabled"), "6");
    EXPECT_TRUE(logged("Enabling video encryption by host request despite client opt-out. Performance may suffer!"));
    EXPECT_TRUE(logged("Enabling audio encryption by host request despite client opt-out. Audio quality may suffer!"));
    EXPECT_TRUE(RtspState.learned.audioEncryptionEnabled);
}

TEST_F(SdpOffer, DynamicResolutionOnlyFrom7_1_446AtSmallSizes)
{
    Conn.streamConfig.width = 640;
    Conn.streamConfig.height = 480;
    Offer offer = build("7.1.446.0");
    EXPECT_EQ(offer.value("x-nv-vqos[0].drc.enable"), "1");
    EXPECT_EQ(offer.value("x-nv-vqos[0].drc.tableType"), "2");
    // One build number lower at the same size: the switch is still sent, as 0, but the table type
    // is left out altogether.
    offer = build("7.1.445.0");
    EXPECT_EQ(offer.value("x-nv-vqos[0].drc.enable"), "0");
    EXPECT_FALSE(offer.has("x-nv-vqos[0].drc.tableType"));
}

TEST_F(SdpOffer, AudioQualityAndDuration)
{
    struct Case {
        int bitrate;
        int capabilities;
        bool hqSupported;
        const char* quality;
        int duration;
    };
    // Quality 1 needs a high enough bitrate, a decoder not marked slow and support by the host.
    // Duration 10 comes from a slow decoder, or from a low bitrate together with
    // CAPABILITY_ANY_AUDIO_DURATION; the fourth row shows that a low bitrate alone keeps it at 5.
    const Case cases[] = {
        {20000, 0, true, "1", 5},
        {4000, CAPABILITY_ANY_AUDIO_DURATION, true, "0", 10},
        {20000, CAPABILITY_SLOW_AUDIO_DECODE, true, "0", 10},
        {4000, 0, true, "0", 5},
        {20000, 0, false, "0", 5},
    };
    for (const Case& c : cases) {
        Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_51;
        Conn.streamConfig.bitrate = c.bitrate;
        Conn.audioCallbacks.capabilities = c.capabilities;
        RtspState.learned.highQualitySurroundSupported = c.hqSupported;
        Offer offer = build("7.1.450.0");
        EXPECT_EQ(offer.value("x-nv-audio.surround.AudioQuality"), c.quality) << c.bitrate;
        EXPECT_EQ(offer.value("x-nv-aqos.packetDuration"), std::to_string(c.duration));
        // The choices must reach RtspState.learned as well as the text, so both are compared.
        EXPECT_EQ(RtspState.learned.audioPacketDuration, c.duration);
        EXPECT_EQ(RtspState.learned.highQualitySurroundEnabled, std::string(c.quality) == "1");
        EXPECT_EQ(offer.value("x-nv-audio.surround.numChannels"), "6");
        // 63 is 0x3F, one bit for each of the six channels.
        EXPECT_EQ(offer.value("x-nv-audio.surround.channelMask"), "63");
        EXPECT_EQ(offer.value("x-nv-audio.surround.enable"), "1");
    }
}

TEST_F(SdpOffer, OldestHostGetsTheOldestAttributeSet)
{
    Offer offer = build("3.0.0.0", 10);
    // This host gets the name twice, in this order; value() would show only the second.
    EXPECT_EQ(offer.values("x-nv-video[0].rateControlMode"), std::vector<std::string>({"4", "BAAA"}));
    EXPECT_EQ(offer.value("x-nv-general.serverAddress"), "192.168.1.20");
    EXPECT_EQ(offer.value("x-nv-general.featureFlags"), "BwAA");
    EXPECT_EQ(offer.value("x-nv-video[3].transferProtocol"), "AQAA");
    EXPECT_EQ(offer.value("x-nv-video[3].rateControlMode"), "BQAA");
    EXPECT_EQ(offer.value("x-nv-vqos[0].bw.flags"), "14083");
    EXPECT_EQ(offer.value("x-nv-vqos[0].bw.maximumBitrate"), "16000");
    // The 7.1 hosts do get these three attributes. Here they have to be absent, not merely set to
    // a default.
    EXPECT_FALSE(offer.has("x-nv-video[0].videoEncoderSlicesPerFrame"));
    EXPECT_FALSE(offer.has("x-nv-audio.surround.numChannels"));
    EXPECT_FALSE(offer.has("x-nv-aqos.packetDuration"));
    // SetUp puts 47998 into Conn.videoPortNumber, so for this host the port in the text comes from
    // elsewhere.
    EXPECT_NE(offer.text.find("m=video 47996  \r\n"), std::string::npos);
    // The duration is settled even though it is not sent.
    EXPECT_EQ(RtspState.learned.audioPacketDuration, 5);
}

TEST_F(SdpOffer, Major4AddressesTheRtspUrl)
{
    Conn.streamConfig.remoteStreaming = STREAMING_REMOTE;
    Offer offer = build("4.1.0.0", 11);
    EXPECT_EQ(offer.value("x-nv-general.serverAddress"), "rtsp://192.168.1.20:48010");
    EXPECT_EQ(offer.value("x-nv-video[0].averageBitrate"), "4");
    // The remote rule of BitrateValue under the older attribute name: 20000 less 20 percent, less
    // 500.
    EXPECT_EQ(offer.value("x-nv-vqos[0].bw.minimumBitrate"), "15500");
    EXPECT_EQ(offer.value("x-nv-clientSupportHevc"), "0");
}

TEST_F(SdpOffer, SlicesAndCodecs)
{
    Conn.videoCallbacks.capabilities = CAPABILITY_SLICE_COUNT(4);
    Offer offer = build("7.1.450.0");
    EXPECT_EQ(offer.value("x-nv-video[0].videoEncoderSlicesPerFrame"), "4");
    Conn.videoCallbacks.capabilities = 0;
    offer = build("7.1.450.0");
    // Without a slice count in the capabilities the offer asks for one slice, not for zero.
    EXPECT_EQ(offer.value("x-nv-video[0].videoEncoderSlicesPerFrame"), "1");

    Conn.negotiatedVideoFormat = VIDEO_HEVC_MAIN10;
    offer = build("7.1.407.0");
    EXPECT_EQ(offer.value("x-nv-clientSupportHevc"), "1");
    EXPECT_EQ(offer.value("x-nv-vqos[0].bitStreamFormat"), "1");
    EXPECT_EQ(offer.value("x-nv-video[0].encoderFeatureSetting"), "0");
    EXPECT_EQ(offer.value("x-nv-video[0].dynamicRangeMode"), "1");
    EXPECT_EQ(offer.value("x-nv-general.useReliableUdp"), "1");
    EXPECT_EQ(offer.value("x-nv-vqos[0].fec.repairPercent"), "20");
    // 7.1.407 and 7.1.408 lie on either side of the limit: the first still gets
    // encoderFeatureSetting, the second no longer does.
    offer = build("7.1.408.0");
    EXPECT_FALSE(offer.has("x-nv-video[0].encoderFeatureSetting"));

    Conn.negotiatedVideoFormat = VIDEO_AV1;
    offer = build("7.1.450.0");
    EXPECT_EQ(offer.value("x-nv-vqos[0].bitStreamFormat"), "2");
    EXPECT_FALSE(offer.has("x-nv-clientSupportHevc"));

    Conn.negotiatedVideoFormat = VIDEO_H264;
    Conn.videoCallbacks.capabilities = CAPABILITY_RFI_H264;
    offer = build("7.1.450.0");
    EXPECT_EQ(offer.value("x-nv-video[0].maxNumReferenceFrames"), "0");
    EXPECT_EQ(offer.value("x-nv-general.useReliableUdp"), "13");
    // The tests that encrypt audio expect 167, which is this value with bit 32 added.
    EXPECT_EQ(offer.value("x-nv-general.featureFlags"), "135");
}

TEST_F(SdpOffer, Ipv6AddressInBrackets)
{
    memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&Conn.remoteAddr);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::5", &sin6->sin6_addr);
    Offer offer = build("4.0.0.0", 11);
    // The brackets keep the colons of the address apart from the one before the port in the URL
    // below.
    EXPECT_EQ(offer.text.rfind("v=0\r\no=android 0 11 IN IPv6 [fd00::5]\r\n", 0), 0u);
    EXPECT_EQ(offer.value("x-nv-general.serverAddress"), "rtsp://[fd00::5]:48010");
}

} // namespace
