// The host's video stream: waits for the client's ping, then sends the clip's
// frames at the stream's frame rate as RTP video datagrams with FEC (and
// encryption when agreed) through a LossyLink.
#pragma once

#include "VideoClip.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testhost {

struct VideoSendParams {
    int format = 0;
    int fps = 60;
    int packetSize = 1024;
    int fecPercent = 20;
    std::array<int, 4> hostVersion{7, 1, 431, -1}; // appversion quad the host announced
    bool encrypt = false;
    unsigned char key[16] = {};
    uint32_t keyId = 0; // riKey / riKeyId from launch
    double lossPercent = 0;
    bool reorder = false;
    uint32_t seed = 1;
    // Garbage on the video port: random datagrams and forged ones that look
    // like real video with a later frame index and sequence number.
    bool garbage = false;
    // How long the garbage lasts from the first frame; 0: the whole stream.
    double garbageSeconds = 0;
    // Frames scrambled before sending as a broken encoder would (start codes
    // and NAL unit headers kept, the rest XORed): the first this many, -1
    // every one. Reported as sent.
    int corruptFrames = 0;
    std::shared_ptr<const std::vector<ClipFrame>> clip;
    // Gets each FRAME line (without newline). bytes= and md5= describe the
    // frame as sent: H.264/HEVC frames carry trailing zero bytes up to a full
    // last packet (see VideoSender.cpp), AV1 frames are the clip's bytes.
    std::function<void(const std::string& line)> report;
    // Gets the "GARBAGE ended video frame=N" line when a garbage burst is
    // over (N: the last frame that garbage followed).
    std::function<void(const std::string& line)> notice;
    // How long to wait for the client's ping before giving up (the thread ends).
    int pingTimeoutMs = 60000;
};

struct VideoSendStats {
    uint64_t frames = 0, keyFrames = 0, lostFrames = 0, datagrams = 0, dropped = 0;
};

// A broken encoder's frame: start codes and the two bytes after each (the NAL
// unit header) stay, so the frame still looks like what it was; every other
// non-zero byte is XORed with 0x5A, never becoming zero, so no new start code
// appears. Libavcodec refuses such H.264 and HEVC frames.
std::vector<uint8_t> scrambledFrame(const std::vector<uint8_t>& bytes);

class VideoSender {
public:
    VideoSender();
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    bool bind(const char* address); // UDP socket at a free port; false on failure
    uint16_t port() const;
    // Waits (on its own thread) for the client's first datagram (ping) on the
    // socket, then sends frames at params.fps until stop().
    bool start(VideoSendParams params);
    void requestIdr(); // next frame is the clip's first (key) frame
    void stop();       // joins; safe to call twice; closes the socket
    VideoSendStats stats() const;

    // True once the client's ping has arrived and sending has begun.
    bool sending() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace testhost
