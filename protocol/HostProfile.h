// What the host's software version decides, worked out once when a connection
// starts. Every stream reads its behaviour from HostProfile, never from the
// version numbers themselves, so each threshold is written in one place.
#pragma once

// Which generation of control-message type tables the host speaks.
enum ControlGeneration { CTRL_GEN_3, CTRL_GEN_4, CTRL_GEN_5, CTRL_GEN_7, CTRL_GEN_7E };

typedef struct _HOST_PROFILE {
    // The first version number; for log lines only.
    int majorVersion;
    // The open-source host (negative fourth version number): its own SDP
    // attributes, input and control extensions, host latency in frame headers.
    bool openSource;

    // RTSP over the reliable-UDP transport instead of TCP.
    bool rtspOverEnet;
    // The client version named in the RTSP requests and the SDP origin line.
    int rtspClientVersion;
    // Stream ids with the "/0/0" suffix, and a SETUP of the control stream.
    bool rtspControlSetup;
    // SETUP names the client ports in its Transport header.
    bool rtspClientPortTransport;
    // "streamid=control/13/0" as control target, ANNOUNCE sent to it, and one
    // PLAY of "/" instead of one per stream.
    bool rtspEncryptedControlForm;

    // SDP offer forms.
    bool sdpGeneration3Attributes;      // bare server address, fixed encoder attributes
    bool sdpServerAddressUrl;           // server address as an rtsp:// URL
    bool sdpGeneration4Attributes;      // surround layout, slices, codec choice, video port
    bool sdpGeneration5Attributes;      // Kbps bitrates, reliable UDP, recovery mode
    bool sdpGeneration7Attributes;      // dynamic range, references, audio quality, colour mode
    bool sdpVendorFeatureFlags;         // feature flags with the host's own audio encryption
    bool sdpDynamicResolution;          // dynamic resolution change on small streams
    bool hevcSplitEncode;               // HEVC split encode left to the host

    // Audio packets carry Reed-Solomon parity the client can use.
    bool audioFec;

    // Video frame header size: for header type 1, and for every other type.
    int frameHeaderSizeShort;
    int frameHeaderSize;
    // The frame header names the frame type.
    bool frameTypeInHeader;
    // Frames may span several FEC blocks.
    bool multiBlockFec;
    // Lost video packets can be rebuilt from the parity.
    bool videoFecRecovery;
    // The first frame is fetched over a TCP connection of its own.
    bool firstFrameOverTcp;

    // Input over a TCP socket of its own instead of the control stream.
    bool inputOverTcp;
    // Input sealed with AES-GCM (else AES-CBC).
    bool inputGcm;
    // Input travels as plain control messages on the encrypted control stream.
    bool inputOnEncryptedControl;
    // The older magic numbers for mouse buttons, scroll, relative motion and
    // gamepads.
    bool inputOldMagics;
    // The first gamepad packet form.
    bool inputGeneration3Gamepad;
    // Vertical scroll is sent in whole notches.
    bool inputWholeNotchScroll;
    // The host waits for a start message before it takes input.
    bool inputStartMessage;

    // Control stream: message tables, envelope and transport.
    enum ControlGeneration controlGeneration;
    bool controlEncrypted;
    bool controlIdrUsesStartA;
    bool controlPeriodicPing;
    bool controlOverTcp;
} HOST_PROFILE, *PHOST_PROFILE;

// The profile of the connection being made (set before its first stage).
extern HOST_PROFILE HostProfile;

// The profile for a parsed appversion quad.
HOST_PROFILE computeHostProfile(const int versionQuad[4]);

// The quad is major.minor.build or later.
bool hostVersionAtLeast(const int versionQuad[4], int major, int minor, int build);
