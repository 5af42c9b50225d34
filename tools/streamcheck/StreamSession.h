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
    // Frames the host sent recoverably that never arrived, not explained by
    // an unrecoverable frame before them (the client then waits for a key frame).
    uint64_t unexplainedMissing = 0;
    std::vector<int32_t> mismatchedIndices;
    std::vector<int32_t> unexplainedIndices;
    // Decode unit out minus the host's last datagram sent, over matched frames.
    std::vector<double> latencyUs;
};

// Reads the host's FRAME lines (from a log file or captured output).
HostComparison compareWithHost(const std::vector<std::string>& hostFrameLines,
                               const std::vector<DecodedFrame>& delivered);

double percentile(std::vector<double> values, double p);

} // namespace streamcheck
