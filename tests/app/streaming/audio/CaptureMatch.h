// What the client played, checked against what the host sent: the capture of
// SDL's disk audio driver (interleaved 32-bit float) is matched, frame by
// frame, against libopus's own decode of the host's logged packets. Every
// non-zero sample of the capture must belong to a frame decoded bit for bit;
// frames come in packet order with only zero runs between them.
#pragma once

#include "AudioPacketLog.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace audiotest {

// How a run of frames in the capture began.
enum class FrameStart {
    // The decoder went on from the frame before (packets in between were
    // decoded but not played: dropped for latency).
    Continued,
    // A new decoder (the stream's first, or one made by a re-creation).
    FreshDecoder,
    // The same decoder skipped packets without decoding them (muted, a drop
    // window, or packets the library discarded).
    SkippedPackets,
};

struct MatchedFrame {
    size_t packet = 0;      // index into the host's packets
    size_t sampleFrame = 0; // where the frame starts in the capture, in sample frames
    bool concealed = false; // decoded as a packet lost on the network
    FrameStart start = FrameStart::Continued;
};

struct CaptureMatch {
    bool ok = false;
    std::string error;
    std::vector<MatchedFrame> frames;
    // Packets decoded between two played frames without being played.
    size_t decodedNotPlayed = 0;
    size_t freshStarts = 0;
    size_t skipStarts = 0;
    size_t concealedFrames = 0;
    size_t sampleFrames = 0; // length of the capture
    size_t nonZeroSampleFrames = 0;
};

// Where the runs of played frames begin, for failure messages.
std::string describeStarts(const CaptureMatch& match);

// Reads a capture file as floats (a trailing partial sample is left out).
std::vector<float> readCapture(const std::string& path);

// firstPacket: packets before it are not considered (e.g. a capture that
// began after a device was re-created).
CaptureMatch matchCapture(const std::vector<float>& capture, const testhost::AudioStreamRecord& layout,
                          const std::vector<testhost::AudioPacketRecord>& packets, size_t firstPacket = 0);

// Power of each of the candidate frequencies in one channel of the capture
// (Goertzel over the whole capture).
std::vector<double> tonePowers(const std::vector<float>& capture, int channels, int channel,
                               const std::vector<double>& frequencies, double sampleRate = 48000);

// The matched frames laid out at their packets' times (silence where a
// packet was not played), so a tone that runs on at the host stays in phase
// across the gaps of the capture.
std::vector<float> packetTimeline(const std::vector<float>& capture, const testhost::AudioStreamRecord& layout,
                                  const CaptureMatch& match);

// Empty when each played channel j carries the test host's tone of its
// source channel sources[j] (audioToneHz) at least `ratio` times stronger
// than the tone of any other source; else which channel sounds like which.
std::string channelToneMismatch(const std::vector<float>& samples, const std::vector<int>& sources,
                                double ratio = 100);

// Sample frames of the capture with a non-zero sample, counted as the file
// grows (the device writes it while the test waits).
class CaptureFollower {
public:
    CaptureFollower(std::string path, int channels) : path_(std::move(path)), channels_(channels) {}
    // Reads what was added since the last call; the count so far.
    size_t nonZeroSampleFrames();
    size_t bytes() const { return offset_; }

private:
    std::string path_;
    int channels_;
    size_t offset_ = 0;
    size_t nonZero_ = 0;
};

} // namespace audiotest
