/*
 * Runs one connection through the library and records what comes out of it. start() clears the
 * shared State, registers plain callbacks and opens the connection; the callbacks and a consumer
 * thread then record their results under State's mutex, while the caller polls or waits on its
 * condition variables. Video is pulled by the consumer thread, and audio is decoded inside a
 * callback. Measurement belongs between start() and stop(), and stop() computes the final frame
 * totals, so results() is complete only after it. The free functions at the end match recorded
 * frames against the host's FRAME lines.
 */
#include "StreamSession.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <opus/opus_multistream.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace streamcheck {

namespace {

// The threads the library starts for a connection, by name.
const std::set<std::string> kLibraryThreads = {"AsyncTerm", "AudioDec",  "AudioPing",  "AudioRecv",    "ControlRecv",
                                               "CtrlAsyncCb", "InputSend", "InvRefFrames", "LossStats",
                                               "ReqIdrFrame", "VideoDec", "VideoPing",  "VideoRecv"};
// Once this many lines are stored, later ones are still printed in verbose mode but no longer
// kept, which bounds what results() has to copy.
constexpr size_t kMaxLogLines = 2000;

uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The clock belongs to the calling thread, so a difference between two readings means something
// only when both were taken on the same thread.
uint64_t threadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct ThreadCpu {
    std::string name;
    // On CPU, from the scheduler (nanoseconds).
    uint64_t onCpuNs = 0;
    // User and kernel time in clock ticks.
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
};

// CPU of each library thread of this process, by thread id.
std::map<int, ThreadCpu> libraryThreadCpu()
{
    std::map<int, ThreadCpu> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return out;
    }
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        ThreadCpu cpu;
        std::getline(comm, cpu.name);
        // A thread that ended since readdir listed it leaves the name empty, and so drops out here
        // like any thread not in the set.
        if (kLibraryThreads.count(cpu.name) == 0) {
            continue;
        }
        std::ifstream sched(base + "/schedstat");
        unsigned long long onCpu = 0;
        if (!(sched >> onCpu)) {
            continue;
        }
        cpu.onCpuNs = onCpu;
        // Fields 14 and 15 of stat, counted after the parenthesised name.
        std::ifstream statFile(base + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        if (close != std::string::npos) {
            // A thread name may itself hold spaces or parentheses, so counting starts after the
            // last one. Skipping ") " lands on field 3: in "71 (VideoRecv) S 1 ..." the first
            // field read is "S", and i reaches 14 and 15 at the two tick counts.
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 15 && fields >> field; i++) {
                if (i == 14) {
                    cpu.userTicks = strtoull(field.c_str(), nullptr, 10);
                }
                else if (i == 15) {
                    cpu.systemTicks = strtoull(field.c_str(), nullptr, 10);
                }
            }
        }
        out[atoi(e->d_name)] = cpu;
    }
    closedir(dir);
    return out;
}

std::string md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < length; i++) {
        // Each call writes two digits and a terminator that the next call overwrites; the extra
        // byte in hex holds the last terminator.
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 2 * length);
}

// Everything the callbacks touch. Callbacks are plain functions, and the
// library runs one connection at a time, so this is one shared record.
struct State {
    mutable std::mutex lock;
    std::condition_variable terminated;
    // Signalled on every delivered frame and on termination.
    std::condition_variable progressed;
    // Signalled when the consumer is told to stop.
    std::condition_variable stopRequested;
    SessionResults results;
    bool verbose = false;

    std::thread consumer;
    std::atomic<bool> consumerStop{false};
    // Highest frame index delivered (meaningful once a frame arrived).
    int32_t lastFrameIndex = -1;
    // Set only after a successful start. It makes stop() do nothing when no connection was opened
    // or it has already been stopped.
    bool connectionOpen = false;

    OpusMSDecoder* decoder = nullptr;
    int samplesPerFrame = 0;
    std::vector<int16_t> pcm;
    // CPU our own audio decoding took on the library's audio thread, left
    // out of the library's share.
    std::atomic<uint64_t> callbackCpuNs{0};

    // Baseline taken by beginMeasurement() and read by endMeasurement(), both without the lock, so
    // the two must be called from the same thread or otherwise kept in order.
    uint64_t measureStartNs = 0;
    uint64_t measureCallbackStartNs = 0;
    std::map<int, ThreadCpu> cpuAtStart;
};

State& state()
{
    // Constructed on first use; the language guarantees that this happens once, even when several
    // threads arrive together.
    static State s;
    return s;
}

void onStageComplete(int stage)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().results.stagesCompleted.push_back(stage);
}

void onStageFailed(int stage, int error)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().results.failedStage = stage;
    state().results.failedError = error;
}

void onStarted()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().results.started = true;
}

void onTerminated(int code)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().results.terminations++;
    state().results.terminationCode = code;
    // Both kinds of waiter have to wake: those waiting for the termination itself, and those
    // waiting for a frame that may now never come.
    state().terminated.notify_all();
    state().progressed.notify_all();
}

void onLog(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    // Output longer than 1023 characters is cut to fit. Formatting happens before the lock is
    // taken, so the lock covers only printing and storing.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::lock_guard<std::mutex> g(state().lock);
    if (state().verbose) {
        fprintf(stderr, "library: %s\n", text.c_str());
    }
    if (state().results.logs.size() < kMaxLogLines) {
        state().results.logs.push_back(text);
    }
}

int onAudioInit(int, const POPUS_MULTISTREAM_CONFIGURATION config, void*, int)
{
    State& s = state();
    int error = 0;
    s.decoder = opus_multistream_decoder_create(config->sampleRate, config->channelCount, config->streams,
                                                config->coupledStreams, config->mapping, &error);
    if (s.decoder == nullptr) {
        return -1;
    }
    s.samplesPerFrame = config->samplesPerFrame;
    // One frame of interleaved samples: with 240 samples per channel and 2 channels, 480 values.
    // onAudioSample decodes into this buffer and passes samplesPerFrame as the per-channel limit,
    // so the two must be set together.
    s.pcm.assign(static_cast<size_t>(config->samplesPerFrame * config->channelCount), 0);
    std::lock_guard<std::mutex> g(s.lock);
    s.results.audioChannels = config->channelCount;
    return 0;
}

void onAudioCleanup()
{
    State& s = state();
    if (s.decoder != nullptr) {
        opus_multistream_decoder_destroy(s.decoder);
        s.decoder = nullptr;
    }
}

// Decodes one packet and sorts the outcome into exactly one of three counters. Null data with
// length 0 makes libopus conceal a lost packet. A missing decoder yields -1 and counts as a decode
// error, as does a concealment that fails, because the negative result is tested first.
void onAudioSample(char* data, int length)
{
    State& s = state();
    uint64_t before = threadCpuNs();
    int decoded = s.decoder == nullptr
                      ? -1
                      : opus_multistream_decode(s.decoder, reinterpret_cast<const unsigned char*>(data),
                                                data != nullptr ? length : 0, s.pcm.data(), s.samplesPerFrame, 0);
    // Adds up the time spent decoding here, so that endMeasurement() can take it off the library's
    // share.
    s.callbackCpuNs += threadCpuNs() - before;
    std::lock_guard<std::mutex> g(s.lock);
    if (decoded < 0) {
        s.results.audioDecodeErrors++;
    }
    else if (data == nullptr) {
        s.results.audioConcealed++;
    }
    else {
        s.results.audioPackets++;
    }
}

// Consumer thread body: waits for a unit, copies its bytes, returns it to the library, then hashes
// and records the copy. It ends when stopConsumer() sets consumerStop.
void consumeFrames()
{
    State& s = state();
    // On Linux a new thread inherits its creator's name. Without a name of its own, this one could
    // pass for a library thread in libraryThreadCpu().
    pthread_setname_np(pthread_self(), "frame-consumer");
    std::string data;
    while (!s.consumerStop) {
        FRAME_HANDLE handle;
        PDECODE_UNIT unit;
        if (!CsWaitForNextVideoFrame(&handle, &unit)) {
            // Woken or the stream is stopping; a fresh wait blocks again
            // until the next unit or wake.
            // Not a wake from stop(): the library's queue is shutting down
            // and would answer at once again. Retry a little later, or end
            // as soon as stop() says so.
            std::unique_lock<std::mutex> g(s.lock);
            s.stopRequested.wait_for(g, std::chrono::milliseconds(5), [&] { return s.consumerStop.load(); });
            if (s.consumerStop) {
                break;
            }
            continue;
        }
        DecodedFrame frame;
        // Taken before copying and hashing, so neither adds to the measured latency.
        frame.outNs = monotonicNs();
        frame.index = unit->frameIndex;
        frame.key = unit->frameKind == FRAME_KIND_IDR;
        data.clear();
        // A unit arrives as a linked list of pieces; the MD5 has to cover their concatenation. The
        // bytes are copied because the unit is given back before they are hashed.
        for (PLENTRY e = unit->buffers; e != nullptr; e = e->next) {
            data.append(e->data, static_cast<size_t>(e->length));
        }
        frame.bytes = static_cast<uint32_t>(data.size());
        // Returned ahead of hashing, so the library's unit is held only as long as the copy takes.
        // Neither unit nor its buffers may be touched after this.
        CsCompleteVideoFrame(handle, SUBMIT_OK);
        frame.md5 = md5Hex(data);
        std::lock_guard<std::mutex> g(s.lock);
        // Must come before the push: an empty list marks the first frame, whose index is taken as
        // it is. Later frames can only raise the value.
        s.lastFrameIndex = s.results.frames.empty() ? frame.index : std::max(s.lastFrameIndex, frame.index);
        s.results.frames.push_back(std::move(frame));
        s.progressed.notify_all();
    }
}

// The consumer runs from the video stream's start: the connection's later
// stages can take longer than the library's queue holds frames.
void onVideoStart()
{
    State& s = state();
    // Assigning to a std::thread that is still joinable would terminate the process, so a repeated
    // start keeps the running consumer.
    if (!s.consumer.joinable()) {
        s.consumer = std::thread(consumeFrames);
    }
}

// Every unit goes back before the library stops the queue.
void stopConsumer()
{
    State& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Set under the lock so that the consumer cannot test the flag, miss the change and then
        // sleep through the notification.
        s.consumerStop = true;
    }
    s.stopRequested.notify_all();
    // The consumer may be blocked in either of two places: the notification above ends its timed
    // retry, and this call ends its wait inside the library.
    CsWakeWaitForVideoFrame();
    if (s.consumer.joinable()) {
        s.consumer.join();
    }
}

} // namespace

StreamSession::StreamSession() = default;

StreamSession::~StreamSession()
{
    stop();
}

void StreamSession::setVerbose(bool verbose)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().verbose = verbose;
}

// Clears the previous run's record, then opens the connection. Returns the library's result, where
// 0 means success; only then does stop() have anything to close.
int StreamSession::start(const SERVER_INFORMATION& server, const STREAM_CONFIGURATION& config)
{
    State& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        bool verbose = s.verbose;
        s.results = SessionResults();
        s.verbose = verbose;
        s.lastFrameIndex = -1;
    }
    s.callbackCpuNs = 0;

    CONNECTION_CALLBACKS cl;
    CsInitializeConnectionCallbacks(&cl);
    cl.stageComplete = onStageComplete;
    cl.stageFailed = onStageFailed;
    cl.connectionStarted = onStarted;
    cl.connectionTerminated = onTerminated;
    cl.logMessage = onLog;

    VIDEO_CALLBACKS dr;
    CsInitializeVideoCallbacks(&dr);
    // The video side runs in pull mode: instead of having units pushed to a callback,
    // consumeFrames() asks for them.
    dr.capabilities = CAPABILITY_PULL_RENDERER;
    dr.start = onVideoStart;
    dr.stop = stopConsumer;

    AUDIO_CALLBACKS ar;
    CsInitializeAudioCallbacks(&ar);
    ar.init = onAudioInit;
    ar.cleanup = onAudioCleanup;
    ar.decodeAndPlaySample = onAudioSample;

    // The library takes non-const pointers, so it gets copies. The copied server record still
    // points at the caller's strings.
    SERVER_INFORMATION serverCopy = server;
    STREAM_CONFIGURATION configCopy = config;
    // Has to be cleared before connecting, because onVideoStart can launch the consumer during the
    // call below, and a flag left over from an earlier stop would end it at once.
    s.consumerStop = false;
    int result = CsStartConnection(&serverCopy, &configCopy, &cl, &dr, &ar, nullptr, 0, nullptr, 0);
    if (result == 0) {
        s.connectionOpen = true;
    }
    // Locked only after CsStartConnection returns: the callbacks that run during the call take
    // this same non-recursive mutex.
    std::lock_guard<std::mutex> g(s.lock);
    s.results.startResult = result;
    return result;
}

void StreamSession::beginMeasurement()
{
    State& s = state();
    // Scan first and clock last, the same order as in endMeasurement(), so that the time a scan
    // takes falls out of the elapsed time instead of stretching it.
    s.cpuAtStart = libraryThreadCpu();
    s.measureCallbackStartNs = s.callbackCpuNs;
    s.measureStartNs = monotonicNs();
}

// Subtracts the starting snapshot from a new one, thread by thread, then removes our own audio
// decoding and stores the totals. Needs a preceding beginMeasurement(). Threads that ended inside
// the window are absent from the new snapshot and contribute nothing.
void StreamSession::endMeasurement()
{
    State& s = state();
    auto now = libraryThreadCpu();
    uint64_t elapsed = monotonicNs() - s.measureStartNs;
    uint64_t callback = s.callbackCpuNs - s.measureCallbackStartNs;
    std::map<std::string, double> byName;
    uint64_t total = 0;
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    for (const auto& [tid, cpu] : now) {
        auto before = s.cpuAtStart.find(tid);
        // A thread started after the first snapshot gets a zero baseline, so all its CPU time
        // counts.
        ThreadCpu base = before != s.cpuAtStart.end() ? before->second : ThreadCpu();
        uint64_t used = cpu.onCpuNs - base.onCpuNs;
        // Threads sharing a name are summed: two using 0.2 s and 0.3 s show as one entry of 0.5 s.
        byName[cpu.name] += static_cast<double>(used) / 1e9;
        total += used;
        userTicks += cpu.userTicks - base.userTicks;
        systemTicks += cpu.systemTicks - base.systemTicks;
    }
    // With 300 ms in total and 120 ms of decoding, 180 ms remain. The figures come from different
    // clocks, so decoding can come out larger; the test keeps the unsigned subtraction from
    // wrapping.
    total = total > callback ? total - callback : 0;
    if (byName.count("AudioDec") != 0) {
        byName["AudioDec"] = std::max(0.0, byName["AudioDec"] - static_cast<double>(callback) / 1e9);
    }
    // Converts ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Outside our lock: the library may log (and so take it) under its own.
    uint32_t rtt = 0;
    uint32_t variance = 0;
    bool rttKnown = CsGetEstimatedRttInfo(&rtt, &variance);
    std::lock_guard<std::mutex> g(s.lock);
    s.results.measuredSeconds = static_cast<double>(elapsed) / 1e9;
    s.results.libraryCpuSeconds = static_cast<double>(total) / 1e9;
    s.results.cpuByThread = byName;
    // Our audio decoding ran in user space on the library's thread.
    s.results.libraryUserCpuSeconds =
        std::max(0.0, static_cast<double>(userTicks) / ticksPerSecond - static_cast<double>(callback) / 1e9);
    s.results.librarySystemCpuSeconds = static_cast<double>(systemTicks) / ticksPerSecond;
    s.results.rttKnown = rttKnown;
    s.results.rttMs = rtt;
    s.results.rttVarianceMs = variance;
}

bool StreamSession::waitForTermination(int timeoutMs)
{
    return waitForTerminations(1, timeoutMs);
}

bool StreamSession::waitForTerminations(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> g(state().lock);
    // The count is tested before sleeping, so a termination reported before this call is noticed
    // at once. It also filters out spurious wakeups.
    return state().terminated.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                       [count] { return state().results.terminations >= count; });
}

bool StreamSession::waitForFrameIndex(int32_t index, int timeoutMs)
{
    State& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    auto reached = [&] { return !s.results.frames.empty() && s.lastFrameIndex >= index; };
    s.progressed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                          [&] { return reached() || s.results.terminations > 0; });
    // Tested again rather than returning the wait's result: a termination ends the wait too, yet
    // the answer is still true if the frame came first.
    return reached();
}

SessionProgress StreamSession::progress() const
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    SessionProgress p;
    p.framesDelivered = s.results.frames.size();
    p.lastFrameIndex = s.results.frames.empty() ? -1 : s.lastFrameIndex;
    p.audioPackets = s.results.audioPackets;
    p.terminations = s.results.terminations;
    return p;
}

void StreamSession::stop()
{
    State& s = state();
    if (!s.connectionOpen) {
        return;
    }
    // Cleared first, so a second call, such as the destructor's after an explicit stop(), returns
    // above.
    s.connectionOpen = false;
    {
        uint32_t rtt = 0;
        uint32_t variance = 0;
        // Asked while the connection is still open, and before taking our lock for the same reason
        // as in endMeasurement(). An estimate stored by the measurement is kept; this one only
        // fills a gap.
        bool rttKnown = CsGetEstimatedRttInfo(&rtt, &variance);
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.results.rttKnown) {
            s.results.rttKnown = rttKnown;
            s.results.rttMs = rtt;
            s.results.rttVarianceMs = variance;
        }
    }
    // Stop the consumer first: it must give back every unit it holds before
    // the library frees the queue.
    stopConsumer();
    // Our lock must not be held across this call, since callbacks that run during it need the
    // lock.
    CsStopConnection();

    std::lock_guard<std::mutex> g(s.lock);
    auto& r = s.results;
    r.framesReceived = r.frames.size();
    r.keyFrames = 0;
    r.framesMissing = 0;
    for (size_t i = 0; i < r.frames.size(); i++) {
        r.keyFrames += r.frames[i].key;
        // Delivered indices 7, 8, 12 add 12 - 8 - 1 = 3 missing frames. A repeated or lower index
        // adds nothing, and frames missing before the first or after the last delivery are not
        // seen here.
        if (i > 0 && r.frames[i].index > r.frames[i - 1].index + 1) {
            r.framesMissing += static_cast<uint64_t>(r.frames[i].index - r.frames[i - 1].index - 1);
        }
    }
    // The library's threads have ended: its counts are final.
    const RTP_VIDEO_STATS* video = CsGetRTPVideoStats();
    r.framesRepairedByFec = __atomic_load_n(&video->recoveredFrames, __ATOMIC_RELAXED);
    r.idrRequests = __atomic_load_n(&video->idrRequests, __ATOMIC_RELAXED);
}

SessionResults StreamSession::results() const
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().results;
}

// Nearest-rank percentile of values, for p from 0 to 100; an empty list gives 0. The vector is
// taken by value because it gets sorted.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest position: for 10 values, p = 50 gives 4.5 + 0.5 = 5, the
    // sixth smallest, and p = 99 gives 9.41, cut to 9, the largest.
    size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

namespace {

struct HostFrame {
    int32_t index = -1;
    bool key = false;
    bool lost = false;
    std::string md5;
    uint64_t sentNs = 0;
};

// One FRAME line; false for any other line.
bool parseFrameLine(const std::string& line, HostFrame* out)
{
    // Starting rfind at position 0 makes this a prefix test that does not search the rest of the
    // line.
    if (line.rfind("FRAME ", 0) != 0) {
        return false;
    }
    HostFrame f;
    std::istringstream in(line.substr(6));
    std::string field;
    // Fields may come in any order; words without '=' and unknown keys are skipped. "FRAME
    // index=12 key=1 lost=0" gives index 12, a key frame, not lost, with sentNs left at 0.
    while (in >> field) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = field.substr(0, eq);
        std::string value = field.substr(eq + 1);
        if (key == "index") {
            f.index = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
        }
        else if (key == "key") {
            f.key = value == "1";
        }
        else if (key == "lost") {
            f.lost = value == "1";
        }
        else if (key == "md5") {
            f.md5 = value;
        }
        else if (key == "sentns") {
            f.sentNs = strtoull(value.c_str(), nullptr, 10);
        }
    }
    *out = f;
    // The index starts at -1, so a FRAME line without one is rejected.
    return f.index >= 0;
}

} // namespace

int32_t lastHostFrameIndex(const std::vector<std::string>& hostFrameLines)
{
    int32_t last = -1;
    HostFrame f;
    for (const auto& line : hostFrameLines) {
        if (parseFrameLine(line, &f)) {
            last = std::max(last, f.index);
        }
    }
    return last;
}

// Walks the host's frames in index order and classifies each as delivered, lost by the host,
// excused or unexplained. The order matters because whether a gap is excused depends on the frames
// before it.
HostComparison compareWithHost(const std::vector<std::string>& hostFrameLines,
                               const std::vector<DecodedFrame>& delivered, int32_t lastSentBeforeStop)
{
    std::map<int32_t, HostFrame> host;
    for (const auto& line : hostFrameLines) {
        HostFrame f;
        if (parseFrameLine(line, &f)) {
            // If an index occurs on several lines, the last one wins.
            host[f.index] = f;
        }
    }

    HostComparison c;
    std::map<int32_t, const DecodedFrame*> got;
    int32_t lastDelivered = -1;
    for (const auto& d : delivered) {
        // Points into the caller's vector, which stays unchanged for the duration of this call.
        got[d.index] = &d;
        lastDelivered = std::max(lastDelivered, d.index);
    }
    // True while the client is waiting for a key frame after a host loss. A delivered frame, or a
    // key frame the host did not lose, ends that state.
    bool broken = false;
    for (const auto& [index, f] : host) {
        c.hostFrames++;
        c.hostLost += f.lost;
        auto it = got.find(index);
        if (it != got.end()) {
            c.delivered++;
            if (it->second->md5 != f.md5) {
                c.mismatched++;
                c.mismatchedIndices.push_back(index);
            }
            else if (f.sentNs != 0 && it->second->outNs >= f.sentNs) {
                // Nanoseconds to microseconds: sent at 5000000 and taken at 5250000 gives 250.
                // Both times must come from the same clock. The condition above skips frames
                // without a send time and those that would make the unsigned difference wrap.
                c.latencyUs.push_back(static_cast<double>(it->second->outNs - f.sentNs) / 1000.0);
            }
            broken = false;
            continue;
        }
        // Not delivered: fine when the host's own drops made it (or a frame
        // it depends on) unrecoverable, or when it was sent after the client
        // began to stop (and no later frame arrived).
        if (f.lost) {
            // A loss after the last delivered frame is left out, since no later frame arrived to
            // reveal the gap.
            c.hostLostBeforeLastDelivered += index < lastDelivered;
            broken = true;
            continue;
        }
        if (f.key) {
            broken = false;
        }
        // Say the host sends 1 to 6, loses 3, and 6 is a key frame. If only 1 and 2 arrive, 4 and
        // 5 are excused by the loss, but 6 clears broken and is reported when lastSentBeforeStop
        // is at least 6.
        if (!broken && (index <= lastSentBeforeStop || index < lastDelivered)) {
            c.unexplainedMissing++;
            c.unexplainedIndices.push_back(index);
        }
    }
    return c;
}

} // namespace streamcheck
