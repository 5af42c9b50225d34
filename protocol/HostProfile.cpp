// The host profile: every decision the host's version makes, in one place.
#include "HostProfile.h"

namespace {

const int kUnknownVersion[4] = {0, 0, 0, 0};

// Frame header sizes (header type 1, other types) by version.
void chooseFrameHeaderSizes(const int* v, HOST_PROFILE* p)
{
    const int major = v[0], minor = v[1], build = v[2];
    const bool v71 = major == 7 && minor == 1;
    int shortSize = 0;
    int longSize = 0;
    // The tests run from newest to oldest and the first match wins, so a new threshold must go
    // above the lower ones. 7.1.431 misses 450 and 446, then meets 415 and gets 8 and 24.
    if (major > 7 || (major == 7 && minor >= 2) || (v71 && build >= 450)) {
        shortSize = 8;
        longSize = 44;
    }
    else if (v71 && build >= 446) {
        shortSize = 8;
        longSize = 41;
    }
    else if (v71 && build >= 415) {
        shortSize = 8;
        longSize = 24;
    }
    else if (v71 && build >= 350) {
        shortSize = longSize = 8;
    }
    else if (v71 && build >= 320) {
        shortSize = longSize = 12;
    }
    else if (major == 6 || major == 7) {
        // Builds of 7.1 below 320 land here, together with 7.0 and major 6.
        shortSize = longSize = 8;
    }
    else if (major == 5 && (minor > 0 || build >= 0)) {
        shortSize = longSize = 8;
    }
    p->frameHeaderSizeShort = shortSize;
    p->frameHeaderSize = longSize;
}

void chooseControlForm(const int* v, HOST_PROFILE* p)
{
    const int major = v[0];
    if (major == 3) {
        p->controlGeneration = CTRL_GEN_3;
    }
    else if (major == 4) {
        p->controlGeneration = CTRL_GEN_4;
    }
    else if (major == 5) {
        p->controlGeneration = CTRL_GEN_5;
    }
    else if (hostVersionAtLeast(v, 7, 1, 431)) {
        p->controlGeneration = CTRL_GEN_7E;
    }
    else {
        p->controlGeneration = CTRL_GEN_7;
    }
    const ControlGeneration g = p->controlGeneration;
    p->controlEncrypted = g == CTRL_GEN_7E;
    p->controlIdrUsesStartA = g == CTRL_GEN_3 || g == CTRL_GEN_4 || g == CTRL_GEN_7E;
    p->controlPeriodicPing = hostVersionAtLeast(v, 7, 1, 415);
    p->controlOverTcp = major < 5;
}

} // namespace

HOST_PROFILE HostProfile = computeHostProfile(kUnknownVersion);

// Compares number by number, and the first difference decides: 7.2.0 passes a 7.1.431 threshold
// because 2 is above 1, whatever its build. The fourth number is not compared.
bool hostVersionAtLeast(const int versionQuad[4], int major, int minor, int build)
{
    if (versionQuad[0] != major) {
        return versionQuad[0] > major;
    }
    if (versionQuad[1] != minor) {
        return versionQuad[1] > minor;
    }
    return versionQuad[2] >= build;
}

HOST_PROFILE computeHostProfile(const int versionQuad[4])
{
    const int* v = versionQuad;
    const int major = v[0];
    // The same threshold selects CTRL_GEN_7E in chooseControlForm. inputOnEncryptedControl relies
    // on that stream being encrypted, so the two must change together.
    const bool encryptedControlForm = hostVersionAtLeast(v, 7, 1, 431);

    HOST_PROFILE p = {};
    p.majorVersion = major;
    p.openSource = v[3] < 0;

    // The reliable-UDP transport is told apart by the build number alone.
    p.rtspOverEnet = major >= 5 && major <= 7 && v[2] < 404;
    // Majors 3 to 6 map to 10 to 13, and the rest get 14.
    p.rtspClientVersion = major >= 3 && major <= 6 ? major + 7 : 14;
    p.rtspControlSetup = major >= 5;
    p.rtspClientPortTransport = major >= 6;
    p.rtspEncryptedControlForm = encryptedControlForm;

    p.sdpGeneration3Attributes = major == 3;
    p.sdpServerAddressUrl = major == 4;
    p.sdpGeneration4Attributes = major >= 4;
    p.sdpGeneration5Attributes = major >= 5;
    p.sdpGeneration7Attributes = major >= 7;
    p.sdpVendorFeatureFlags = encryptedControlForm;
    p.sdpDynamicResolution = hostVersionAtLeast(v, 7, 1, 446);
    p.hevcSplitEncode = hostVersionAtLeast(v, 7, 1, 408);

    p.audioFec = hostVersionAtLeast(v, 7, 1, 415);

    chooseFrameHeaderSizes(v, &p);
    p.frameTypeInHeader = hostVersionAtLeast(v, 7, 1, 350);
    p.multiBlockFec = encryptedControlForm;
    p.videoFecRecovery = major > 4;
    p.firstFrameOverTcp = major == 3;

    p.inputOverTcp = major <= 4;
    p.inputGcm = major >= 7;
    p.inputOnEncryptedControl = encryptedControlForm;
    p.inputOldMagics = major <= 4;
    p.inputGeneration3Gamepad = major == 3;
    p.inputWholeNotchScroll = !p.openSource && hostVersionAtLeast(v, 7, 1, 409);
    p.inputStartMessage = hostVersionAtLeast(v, 7, 1, 0);

    chooseControlForm(v, &p);
    return p;
}
