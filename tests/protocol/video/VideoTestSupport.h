// Drives the video RTP queue and the depacketizer in-process, the way the
// receive thread does, and records what comes out.
#pragma once

#include "FrameFeedbackLog.h"
#include "RtpVideoQueue.h"
#include "VideoPacketizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace videotest {

// Gives the video tests a captured log, an in-process path from datagrams to decode units, and
// small H.264 frames to send along it. Log lines from any thread land in one shared list behind
// one lock, where tests count or await them. Harness sets up the connection state, then add() puts
// datagrams into the queue and drain() collects the finished units as plain copies. Frames come
// from h264Idr() or h264P() and become datagrams through frameOf().
inline std::mutex& logLock()
{
    // A static local of an inline function is one object for the whole program, so all source
    // files that include this share the same lock.
    static std::mutex m;
    return m;
}

// Touch the list only with logLock() held; the helpers below take it themselves, so don't call
// them while holding it.
inline std::vector<std::string>& logLines()
{
    static std::vector<std::string> v;
    return v;
}

// Signalled under logLock() with every new line.
inline std::condition_variable& logAdded()
{
    static std::condition_variable c;
    return c;
}

inline void recordLog(const char* format, ...)
{
    // Longer messages are cut to 1023 characters, and an exact match on the full text would then
    // fail.
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(logLock());
    logLines().push_back(line);
    logAdded().notify_all();
}

// Counts lines equal to the whole text, including the trailing newline if the message has one.
inline int countLog(const std::string& text)
{
    std::lock_guard<std::mutex> g(logLock());
    return (int)std::count(logLines().begin(), logLines().end(), text);
}

// Waits until text has been logged at least count times; false when the
// timeout passes first.
inline bool waitForLog(const std::string& text, int count, std::chrono::steady_clock::duration timeout)
{
    std::unique_lock<std::mutex> g(logLock());
    // The condition is tested before the first sleep, so lines logged earlier count too. The lock
    // is released while waiting, which lets recordLog() add more.
    return logAdded().wait_for(g, timeout, [&] {
        return std::count(logLines().begin(), logLines().end(), text) >= count;
    });
}

inline int countLogPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> g(logLock());
    int n = 0;
    for (const auto& l : logLines()) {
        // Searching backwards from position 0 can match only at the start of the line; the
        // comparison adds 1 or 0.
        n += l.rfind(prefix, 0) == 0;
    }
    return n;
}

inline void clearLog()
{
    std::lock_guard<std::mutex> g(logLock());
    logLines().clear();
}

// A copy of a decode unit that stays valid after the unit has been completed. kinds and buffers
// have one entry per buffer at the same index, and data is all buffers joined in order.
struct Unit {
    int frameIndex = 0;
    int frameKind = 0;
    uint16_t hostLatency = 0;
    uint64_t ptsUs = 0;
    uint64_t firstPacketTimeUs = 0;
    uint32_t rtpTimestamp = 0;
    std::vector<int> kinds;
    std::vector<std::string> buffers;
    std::string data;
};

struct HarnessOptions {
    int format = VIDEO_H264;
    std::array<int, 4> version{7, 1, 431, -1};
    int packetSize = 1024;
    // Sets the decoder's capability bits and the connection's support flag together.
    bool rfi = false;
};

// Sets the connection globals the video path reads and owns one queue.
class Harness {
public:
    explicit Harness(HarnessOptions options = {}) : packetSize_(options.packetSize)
    {
        clearLog();
        frameFeedbackLogReset();
        // Has to precede the assignments to Conn. The depacketizer and the queue are initialized
        // last, once the settings are in place.
        resetConnectionState();
        Conn.streamConfig.packetSize = options.packetSize;
        Conn.streamConfig.colorSpace = COLORSPACE_BT709;
        CONNECTION_CALLBACKS listener{};
        listener.logMessage = recordLog;
        VIDEO_CALLBACKS video{};
        // As a pull renderer, finished units stay queued until drain() polls for them, so no
        // decoder thread is needed.
        video.capabilities = CAPABILITY_PULL_RENDERER |
                             (options.rfi ? CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1 : 0);
        fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        Conn.referenceFrameInvalidationSupported = options.rfi;
        HostProfile = computeHostProfile(options.version.data());
        Conn.negotiatedVideoFormat = options.format;
        initializeVideoDepacketizer(options.packetSize);
        RtpvInitializeQueue(&queue);
    }

    ~Harness()
    {
        // Units still queued are completed while the queue and the depacketizer exist.
        drain();
        RtpvCleanupQueue(&queue);
        destroyVideoDepacketizer();
    }

    // A datagram as it comes off the wire (network order); 0 kept, 1 rejected.
    int add(const std::vector<uint8_t>& wire)
    {
        std::vector<uint8_t> host = testhost::toHostOrder(wire);
        // One allocation holds the datagram and the queue's entry for it; RtpvEntryOfBuffer finds
        // the entry from the buffer's address and the packet size.
        size_t size = (size_t)RtpvPacketBufferSize(packetSize_) + host.size();
        char* buffer = static_cast<char*>(malloc(size));
        memcpy(buffer, host.data(), host.size());
        int r = RtpvAddPacket(&queue, buffer, (int)host.size(), RtpvEntryOfBuffer(buffer, packetSize_));
        // On 0 the queue has taken over the buffer, so freeing it here would be a double free. On
        // any other result it still belongs to this function.
        if (r != 0) {
            free(buffer);
        }
        return r;
    }

    void addAll(const std::vector<testhost::VideoDatagram>& datagrams)
    {
        for (const auto& d : datagrams) {
            add(d.bytes);
        }
    }

    // Takes every queued unit and completes it with status.
    std::vector<Unit> drain(int status = SUBMIT_OK)
    {
        std::vector<Unit> units;
        FRAME_HANDLE handle;
        PDECODE_UNIT du;
        // Ends when nothing more is queued, without blocking. Fields and buffers are copied before
        // the completion, which gives the unit back.
        while (CsPollNextVideoFrame(&handle, &du)) {
            Unit u;
            u.frameIndex = du->frameIndex;
            u.frameKind = du->frameKind;
            u.hostLatency = du->hostLatency;
            u.ptsUs = du->ptsUs;
            u.firstPacketTimeUs = du->firstPacketTimeUs;
            u.rtpTimestamp = du->rtpTimestamp;
            int total = 0;
            for (PLENTRY e = du->buffers; e != nullptr; e = e->next) {
                u.kinds.push_back(e->bufferKind);
                u.buffers.emplace_back(e->data, (size_t)e->length);
                u.data.append(e->data, (size_t)e->length);
                total += e->length;
            }
            // The stated length must equal the sum over the buffer chain.
            EXPECT_EQ(total, du->totalLength);
            units.push_back(u);
            CsCompleteVideoFrame(handle, status);
        }
        return units;
    }

    VIDEO_FEC_QUEUE queue;

private:
    int packetSize_;
};

// Builds the string byte by byte, so zeros are kept; a string made from a literal would end at the
// first one.
inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back((char)b);
    }
    return s;
}

// An H.264 key frame: SPS, PPS and an IDR slice with the given body.
inline std::string h264Idr(const std::string& body = "IDRSLICE")
{
    // The low five bits of the byte after each start code are the NAL type: 0x67 gives 7 (SPS),
    // 0x68 gives 8 (PPS), 0x65 gives 5 (IDR slice). The headers take 6 + 6 + 4 = 16 bytes, so the
    // default body of 8 makes 24.
    return bytes({0, 0, 0, 1, 0x67, 0x42}) + bytes({0, 0, 0, 1, 0x68, 0xCE}) + bytes({0, 0, 1, 0x65}) + body;
}

inline std::string h264P(const std::string& body = "PSLICE")
{
    // 0x41 has NAL type 1, a slice that is not IDR. Four bytes precede the body.
    return bytes({0, 0, 1, 0x41}) + body;
}

// The packetizer keeps the frame count between calls, so use the same one for consecutive frames.
// Type 2 goes with a key frame, the default 1 with a P frame.
inline std::vector<testhost::VideoDatagram> frameOf(testhost::VideoPacketizer& p, const std::string& data,
                                                    uint8_t frameType = 1, uint32_t rtpTimestamp = 0)
{
    return p.packetizeFrame(reinterpret_cast<const uint8_t*>(data.data()), data.size(), frameType, rtpTimestamp);
}

inline std::vector<testhost::VideoDatagram> dataOnly(const std::vector<testhost::VideoDatagram>& in)
{
    std::vector<testhost::VideoDatagram> out;
    for (const auto& d : in) {
        if (!d.parity) {
            out.push_back(d);
        }
    }
    return out;
}

} // namespace videotest
