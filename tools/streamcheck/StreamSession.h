// One streaming connection driven through the protocol library the way an
// application would, recording what it delivers: every decode unit (index,
// kind, MD5 of its bytes, when it was taken), every audio packet decoded with
// libopus, the stages, the termination report, and the CPU time the
// library's own threads used. The library runs one connection per process,
// so there is one session at a time.
#pragma once

#include <Quorvalen.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace streamcheck {

struct DecodedFrame {
    int32_t index = 0;
    bool key = false;
    uint32_t bytes = 0;
    std::string md5;
    // CLOCK_MONOTONIC when the unit was taken from the library.
    uint64_t outNs = 0;
};

struct SessionResults {
    int startResult = 0;
    std::vector<int> stagesCompleted;
    int failedStage = 0;
    int failedError = 0;
    bool started = false;
    int terminations = 0;
    int terminationCode = 0;

    uint64_t framesReceived = 0;
    uint64_t keyFrames = 0;
    // Gaps in the frame index between delivered units.
    uint64_t framesMissing = 0;
    uint64_t framesRepairedByFec = 0;
    uint64_t idrRequests = 0;

    int audioChannels = 0;
    uint64_t audioPackets = 0;
    // Packets the library marked lost: decoded as concealment.
    uint64_t audioConcealed = 0;
    uint64_t audioDecodeErrors = 0;

    uint32_t rttMs = 0;
    uint32_t rttVarianceMs = 0;
    bool rttKnown = false;

    // Over the measurement window.
    double measuredSeconds = 0;
    double libraryCpuSeconds = 0;
    // The same split into user space and kernel (clock-tick resolution).
    double libraryUserCpuSeconds = 0;
    double librarySystemCpuSeconds = 0;
    std::map<std::string, double> cpuByThread;

    std::vector<DecodedFrame> frames;
    std::vector<std::string> logs;
};

// Counts a waiting caller can poll cheaply (the results copy every frame).
struct SessionProgress {
    size_t framesDelivered = 0;
    // Highest frame index delivered; -1 before the first.
    int32_t lastFrameIndex = -1;
    uint64_t audioPackets = 0;
    int terminations = 0;
};

class StreamSession {
public:
    StreamSession();
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    // Lines of the library's log also go to stderr.
    void setVerbose(bool verbose);

    // CsStartConnection with the recording callbacks; its result.
    int start(const SERVER_INFORMATION& server, const STREAM_CONFIGURATION& config);
    // CPU of the library's threads is counted from here to endMeasurement.
    void beginMeasurement();
    void endMeasurement();
    // Waits until the connection reports its termination.
    bool waitForTermination(int timeoutMs);
    // Waits until it has reported count terminations; false when fewer came
    // within the bound (how a test waits for a second report that must not come).
    bool waitForTerminations(int count, int timeoutMs);
    // Waits until a frame with at least this index has been delivered (then
    // every frame up to it has either arrived or never will: units come out
    // in order); false at the bound or when the connection terminated first.
    bool waitForFrameIndex(int32_t index, int timeoutMs);
    SessionProgress progress() const;
    // CsStopConnection and the frame consumer; safe to call twice.
    void stop();

    SessionResults results() const;
};

// Host FRAME lines joined with what the client delivered.
struct HostComparison {
    uint64_t hostFrames = 0;
    uint64_t hostLost = 0;
    // Of those, the ones the client could have noticed: a later frame arrived.
    uint64_t hostLostBeforeLastDelivered = 0;
    uint64_t delivered = 0;
    uint64_t mismatched = 0;
    // Frames the host sent recoverably before the client stopped that never
    // arrived, not explained by an unrecoverable frame before them (the
    // client then waits for a key frame).
    uint64_t unexplainedMissing = 0;
    std::vector<int32_t> mismatchedIndices;
    std::vector<int32_t> unexplainedIndices;
    // Decode unit out minus the host's last datagram sent, over matched frames.
    std::vector<double> latencyUs;
};

// Reads the host's FRAME lines (from a log file or captured output).
// lastSentBeforeStop is the highest frame index the host had sent when the
// client began to stop (see lastHostFrameIndex): every frame up to it counts,
// so video that stalls and never comes back is missing, not forgiven.
HostComparison compareWithHost(const std::vector<std::string>& hostFrameLines,
                               const std::vector<DecodedFrame>& delivered, int32_t lastSentBeforeStop);

// The highest index among the host's FRAME lines; -1 when there is none.
int32_t lastHostFrameIndex(const std::vector<std::string>& hostFrameLines);

double percentile(std::vector<double> values, double p);

} // namespace streamcheck
