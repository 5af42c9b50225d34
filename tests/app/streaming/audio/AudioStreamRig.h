// A whole connection to the loopback test host whose audio goes through a
// Session's audio callbacks: the host runs as its own process with its audio
// packet log, the protocol library connects with the session's audio table
// (video is pulled and thrown away), and the session plays through SDL's disk
// audio driver into a capture file. No event loop is needed: the session is
// made the running one, which is how the library's callbacks find it.
#pragma once

#include "HostControl.h"
#include "LineProcess.h"

#include <Quorvalen.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace audiotest {

// The build's binary directory (QV_BINARY_DIR), /tmp when unset.
std::string binaryDir();

// A client certificate made once per build with the openssl command line.
const streamcheck::ClientIdentity& identity();

// A fresh directory under the binary directory for one test's files.
std::string scratchDirectory(const std::string& name);

// Points SDL at its disk audio driver writing to capturePath, its device
// delay just under one device buffer of the packet duration (so the device
// drains its queue and runs dry now and then rather than falling behind).
void useDiskAudio(const std::string& capturePath, int packetDurationMs);

class HostProcess {
public:
    // Extra test-host options go after the common ones (paired client
    // certificate, clip cache, one-second clips, the audio packet log).
    HostProcess(const std::string& audioLogPath, std::vector<std::string> extra = {});
    ~HostProcess();

    bool ready() const { return httpPort_ != 0; }
    uint16_t httpPort() const { return httpPort_; }

    // Reads (and drops) the host's reports until done() holds, at most
    // timeoutMs; the host must never block on a full pipe.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    // Waits for a report line starting with prefix.
    bool waitFor(const std::string& prefix, std::string* line, int timeoutMs);
    // Ends the host and waits for it, so its log is complete.
    void quit();

private:
    std::unique_ptr<linetest::LineProcess> process_;
    uint16_t httpPort_ = 0;
    std::vector<std::string> kept_;
};

// The library's connection, one per process at a time.
class AudioConnection {
public:
    AudioConnection() = default;
    ~AudioConnection();
    AudioConnection(const AudioConnection&) = delete;
    AudioConnection& operator=(const AudioConnection&) = delete;

    // Launches on the host and runs CsStartConnection with the session's
    // audio callbacks (decode may be replaced, e.g. to wrap it). The bitrate
    // decides the packet duration the library chooses: below 5000 kb/s
    // 10 ms, else 5 ms.
    bool start(const HostProcess& host, int audioConfiguration, int bitrateKbps, std::string* error,
               AudioRendererDecodeAndPlaySample decode = nullptr);
    // Stops the video consumer and the connection (the audio clean-up
    // callback runs inside); safe to call twice.
    void stop();

    int terminations() const { return terminations_.load(); }
    // Times the library threw away its backlog of audio packets (they then
    // never reach the decoder).
    int audioQueueOverflows() const { return overflows_.load(); }

private:
    static void onLog(const char* format, ...);

    std::thread consumer_;
    std::atomic<bool> consumerStop_{false};
    bool open_ = false;
    static std::atomic<int> terminations_;
    static std::atomic<int> overflows_;
};

} // namespace audiotest
