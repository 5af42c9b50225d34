/*
 * Runs a test host as a child process and connects the protocol library to it, with a session's
 * static functions as audio callbacks. The client certificate has to exist before the host starts,
 * because the host is given its path; the host then reports its HTTP port, which the connection
 * uses to prepare the stream. While the stream runs, a consumer thread pulls and completes video
 * frames, and the caller's waits keep reading the host's output. Stopping ends the consumer first
 * and the connection second.
 */
#include "AudioStreamRig.h"

#include "StreamPlan.h"
#include "streaming/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace audiotest {

// Static because the library's callbacks are plain function pointers that carry no object; start()
// sets both back to zero for each connection.
std::atomic<int> AudioConnection::terminations_{0};
std::atomic<int> AudioConnection::overflows_{0};

namespace {

// Splits a report at white space and each word at its first '=', so "READY http=5000" gives only
// http -> 5000. Words without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

} // namespace

std::string binaryDir()
{
    const char* dir = getenv("QV_BINARY_DIR");
    return dir != nullptr ? dir : "/tmp";
}

// The result is kept only once both files have been read. After a failure the next call tries
// again, and callers can detect the failure by an empty certPem.
const streamcheck::ClientIdentity& identity()
{
    static streamcheck::ClientIdentity id;
    static bool loaded = false;
    if (loaded) {
        return id;
    }
    const std::string dir = binaryDir() + "/audio-identity";
    if (access((dir + "/cert.pem").c_str(), R_OK) != 0) {
        // Made under a name of its own, then renamed: other test processes
        // may be making it at the same time.
        const std::string temp = dir + "." + std::to_string(getpid());
        mkdir(temp.c_str(), 0700);
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=QuorvalenTest "
                                    "-keyout " + temp + "/key.pem -out " + temp + "/cert.pem 2>/dev/null";
        if (system(command.c_str()) == 0) {
            // If another process has already put its filled directory there, the rename fails and
            // that process's pair is read below, so certificate and key still belong together.
            rename(temp.c_str(), dir.c_str());
        }
        const std::string cleanup = "rm -rf " + temp;
        (void)!system(cleanup.c_str());
    }
    loaded = streamcheck::readFile(dir + "/cert.pem", &id.certPem) && streamcheck::readFile(dir + "/key.pem", &id.keyPem);
    return id;
}

std::string scratchDirectory(const std::string& name)
{
    // The process id keeps parallel runs apart; the directory is emptied first because an id can
    // come round again.
    const std::string dir = binaryDir() + "/audio-scratch/" + name + "." + std::to_string(getpid());
    const std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    (void)!system(command.c_str());
    return dir;
}

void useDiskAudio(const std::string& capturePath, int packetDurationMs)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capturePath.c_str(), 1);
    // Three frames per device buffer (the renderer's choice), less 1 ms.
    setenv("SDL_DISKAUDIODELAY", std::to_string(3 * packetDurationMs - 1).c_str(), 1);
}

HostProcess::HostProcess(const std::string& audioLogPath, std::vector<std::string> extra)
{
    // This certificate file is made by identity(), which must have run before a host is
    // constructed.
    std::vector<std::string> args = {"--paired-cert", binaryDir() + "/audio-identity/cert.pem",
                                     "--cache-dir",   binaryDir() + "/audio-clips",
                                     "--clip-seconds", "1",
                                     "--audio-log",   audioLogPath};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<linetest::LineProcess>(TEST_HOST_PATH, args);
    std::string line;
    if (process_->started() && process_->take("READY ", line, 30000)) {
        // A missing http field becomes an empty string and so port 0, which ready() reports as not
        // ready, just like a host that never started.
        httpPort_ = static_cast<uint16_t>(atoi(fields(line)["http"].c_str()));
    }
}

HostProcess::~HostProcess() = default;

bool HostProcess::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Frame reports are not needed here; anything else is kept for waitFor.
        process_->takeAll("FRAME ");
        if (done()) {
            return true;
        }
        // done() is asked once more after the time is up or polling fails, so a condition met
        // during the last poll still counts.
        if (std::chrono::steady_clock::now() >= deadline || !process_->poll(10)) {
            return done();
        }
    }
}

bool HostProcess::waitFor(const std::string& prefix, std::string* line, int timeoutMs)
{
    // The take itself does not wait; waitUntil does, and drops frame reports meanwhile. A prefix
    // of "FRAME " would therefore never be found.
    return waitUntil([&] { return process_->take(prefix, *line, 0); }, timeoutMs);
}

void HostProcess::quit()
{
    // The destructor asks it to quit and waits for it to exit.
    process_.reset();
}

void AudioConnection::onLog(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The overflow count rests on this exact wording of the library's log message.
    if (strstr(line, "Audio packet queue overflow") != nullptr) {
        overflows_++;
    }
    if (getenv("QV_AUDIO_TEST_VERBOSE") != nullptr) {
        fprintf(stderr, "library: %s", line);
    }
}

AudioConnection::~AudioConnection()
{
    stop();
}

bool AudioConnection::start(const HostProcess& host, int audioConfiguration, int bitrateKbps, std::string* error,
                            AudioRendererDecodeAndPlaySample decode)
{
    streamcheck::StreamPlan plan;
    plan.host.address = "127.0.0.1";
    plan.host.httpPort = host.httpPort();
    plan.identity = identity();
    plan.videoFormat = VIDEO_H264;
    // The shapes the clip fixture encodes ahead (tests/app/CMakeLists.txt).
    plan.width = 320;
    plan.height = 180;
    plan.fps = 30;
    plan.bitrateKbps = bitrateKbps;
    plan.packetSize = 1024;
    plan.audioConfiguration = audioConfiguration;

    streamcheck::PreparedStream prepared;
    if (!streamcheck::prepareStream(plan, &prepared, error)) {
        return false;
    }

    CONNECTION_CALLBACKS cl;
    CsInitializeConnectionCallbacks(&cl);
    cl.connectionTerminated = [](int) { terminations_++; };
    cl.logMessage = onLog;

    VIDEO_CALLBACKS dr;
    CsInitializeVideoCallbacks(&dr);
    // With a pull renderer the library hands over no frames itself; the consumer thread below has
    // to fetch them.
    dr.capabilities = CAPABILITY_PULL_RENDERER;

    AUDIO_CALLBACKS ar;
    CsInitializeAudioCallbacks(&ar);
    ar.init = Session::arInit;
    ar.cleanup = Session::arCleanup;
    ar.decodeAndPlaySample = decode != nullptr ? decode : Session::arDecodeAndPlaySample;
    ar.capabilities = Session::getAudioRendererCapabilities(audioConfiguration);

    // Reset before connecting, since callbacks can already arrive while CsStartConnection runs.
    terminations_ = 0;
    overflows_ = 0;
    consumerStop_ = false;
    const int result = CsStartConnection(&prepared.server, &prepared.config, &cl, &dr, &ar, nullptr, 0, nullptr, 0);
    // open_ is still false here, so a later stop() or the destructor does nothing.
    if (result != 0) {
        *error = "CsStartConnection failed: " + std::to_string(result);
        return false;
    }
    open_ = true;
    consumer_ = std::thread([this] {
        while (!consumerStop_) {
            FRAME_HANDLE handle;
            PDECODE_UNIT unit;
            if (CsWaitForNextVideoFrame(&handle, &unit)) {
                // Every frame fetched is completed at once, undecoded, which gives its handle back
                // to the library.
                CsCompleteVideoFrame(handle, SUBMIT_OK);
            }
            else if (!consumerStop_) {
                // Not our wake: the queue is shutting down and answers at
                // once. Back off instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    return true;
}

void AudioConnection::stop()
{
    if (!open_) {
        return;
    }
    open_ = false;
    // The flag is set before the wake, so the woken consumer sees it and leaves its loop. The join
    // comes before CsStopConnection so that the thread is no longer using the video queue when the
    // connection is taken down.
    consumerStop_ = true;
    CsWakeWaitForVideoFrame();
    consumer_.join();
    CsStopConnection();
}

} // namespace audiotest
