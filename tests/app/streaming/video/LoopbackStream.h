// A real stream for the decoder tests: the loopback test host program started
// here, a launch over HTTPS, and the protocol library connected to it with
// the pull capability, so the decoder's own thread takes the units.
#pragma once

#include "../../../protocol/LineProcess.h"
#include "StreamPlan.h"

#include <Quorvalen.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace decodertest {

inline std::string binaryDir()
{
    const char* dir = getenv("QV_BINARY_DIR");
    return dir != nullptr ? dir : "/tmp";
}

// One client identity per build, made with the openssl command line and
// shared by the test processes (created under a unique name, then renamed).
inline const streamcheck::ClientIdentity& identity()
{
    static streamcheck::ClientIdentity id;
    static bool loaded = false;
    if (loaded) {
        return id;
    }
    const std::string dir = binaryDir() + "/decoder-identity";
    if (access((dir + "/cert.pem").c_str(), R_OK) != 0) {
        const std::string temp = dir + "." + std::to_string(getpid());
        mkdir(temp.c_str(), 0700);
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=QuorvalenTest "
                                    "-keyout " +
                                    temp + "/key.pem -out " + temp + "/cert.pem 2>/dev/null";
        if (system(command.c_str()) == 0) {
            rename(temp.c_str(), dir.c_str());
        }
        const std::string cleanup = "rm -rf " + temp;
        (void)!system(cleanup.c_str());
    }
    loaded = streamcheck::readFile(dir + "/cert.pem", &id.certPem) && streamcheck::readFile(dir + "/key.pem", &id.keyPem);
    return id;
}

inline std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

// The test host program, its clips cached in the build directory.
class LoopbackHost
{
public:
    explicit LoopbackHost(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"--paired-cert", binaryDir() + "/decoder-identity/cert.pem", "--cache-dir",
                                         binaryDir() + "/decoder-clips", "--clip-seconds", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<linetest::LineProcess>(TEST_HOST_PATH, args);
        std::string line;
        if (process_->started() && process_->take("READY ", line, 30000)) {
            httpPort_ = static_cast<uint16_t>(atoi(fields(line)["http"].c_str()));
        }
    }

    bool ready() const { return httpPort_ != 0; }
    uint16_t httpPort() const { return httpPort_; }

    // Waits for a line of the host starting with prefix.
    bool waitFor(const std::string& prefix, std::string* line, int timeoutMs = 60000)
    {
        return process_->take(prefix, *line, timeoutMs);
    }

    // Reads (and drops) what the host printed so far, so it never blocks on a
    // full pipe.
    void drain()
    {
        for (int i = 0; i < 16; i++) {
            process_->poll(0);
        }
        process_->takeAll("FRAME ");
    }

private:
    std::unique_ptr<linetest::LineProcess> process_;
    uint16_t httpPort_ = 0;
};

// The protocol library connected to a LoopbackHost; the caller pulls video.
class PullConnection
{
public:
    ~PullConnection() { stop(); }

    // Launches and connects; 0 on success, else the failing stage's error or
    // -1 when the launch failed (error says why).
    int start(const LoopbackHost& host, int videoFormat, int width, int height, int fps, int decoderCaps,
              std::string* error)
    {
        streamcheck::StreamPlan plan;
        plan.host.address = "127.0.0.1";
        plan.host.httpPort = host.httpPort();
        plan.identity = identity();
        plan.videoFormat = videoFormat;
        plan.width = width;
        plan.height = height;
        plan.fps = fps;
        plan.bitrateKbps = 3000;
        plan.packetSize = 1024;
        if (!streamcheck::prepareStream(plan, &prepared_, error)) {
            return -1;
        }

        CONNECTION_CALLBACKS connection;
        CsInitializeConnectionCallbacks(&connection);
        connection.connectionTerminated = [](int) { terminations().fetch_add(1); };
        VIDEO_CALLBACKS video;
        CsInitializeVideoCallbacks(&video);
        video.capabilities = decoderCaps | CAPABILITY_PULL_RENDERER;
        AUDIO_CALLBACKS audio;
        CsInitializeAudioCallbacks(&audio);
        terminations().store(0);
        const int result = CsStartConnection(&prepared_.server, &prepared_.config, &connection, &video, &audio,
                                             nullptr, 0, nullptr, 0);
        started_ = true;
        return result;
    }

    void stop()
    {
        if (started_) {
            CsStopConnection();
            started_ = false;
        }
    }

    static int terminated() { return terminations().load(); }

private:
    static std::atomic<int>& terminations()
    {
        static std::atomic<int> count{0};
        return count;
    }

    streamcheck::PreparedStream prepared_;
    bool started_ = false;
};

} // namespace decodertest
