// Whole streams of a real Session against the loopback test host, in an SDL
// window on an X server of the test's own: the host record comes from host
// management (server info and PIN pairing), the event loop runs on the test's
// main thread, and a driver thread talks to the host while it runs.
#pragma once

#include "../../protocol/LineProcess.h"
#include "XvfbServer.h"

#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/nvpairingmanager.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

inline constexpr auto& fields = linetest::lineFields;

// The loopback host program and the host record built from it.
class TestHost {
public:
    explicit TestHost(const std::vector<std::string>& extra, const std::string& cacheDir)
    {
        std::vector<std::string> args = {"--pin", "5179", "--cache-dir", cacheDir, "--clip-seconds", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<linetest::LineProcess>(TEST_HOST_PATH, args);
    }

    // Server info, pairing and the application list, as host management does.
    ::testing::AssertionResult connect()
    {
        std::string ready;
        if (!process->started() || !process->take("READY ", ready, 60000)) {
            return ::testing::AssertionFailure() << "the test host did not start";
        }
        auto ports = fields(ready);
        const auto httpPort = static_cast<unsigned short>(std::stoi(ports["http"]));
        const auto httpsPort = static_cast<unsigned short>(std::stoi(ports["https"]));
        try {
            NvHTTP plain(NvAddress("127.0.0.1", httpPort), 0, QSslCertificate(), true);
            const QString appVersion = NvHTTP::getXmlString(plain.getServerInfo(NvHTTP::LogError), "appversion");
            NvComputer unpaired;
            unpaired.activeAddress = NvAddress("127.0.0.1", httpPort);
            unpaired.httpsPort = httpsPort;
            QSslCertificate serverCert;
            {
                NvPairingManager pairing(&unpaired);
                if (pairing.pair(appVersion, "5179", serverCert) != NvPairingManager::Paired) {
                    return ::testing::AssertionFailure() << "pairing failed";
                }
            }
            NvHTTP https(NvAddress("127.0.0.1", httpPort), httpsPort, serverCert, true);
            computer = std::make_unique<NvComputer>(https, https.getServerInfo(NvHTTP::LogError));
            computer->appList = https.getAppList();
        }
        catch (const std::exception& e) {
            return ::testing::AssertionFailure() << "host record: " << e.what();
        }
        if (computer->appList.isEmpty() || computer->pairStatus != NvComputer::PairStatus::Paired) {
            return ::testing::AssertionFailure() << "no paired host with applications";
        }
        app = computer->appList.first();
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<linetest::LineProcess> process;
    std::unique_ptr<NvComputer> computer;
    NvApp app;
};

// What a session said, in order, recorded on whatever thread said it.
struct Record {
    mutable std::mutex mutex;
    std::vector<std::string> order;
    QStringList errors;
    QStringList stagesFailed;
    QStringList failingPorts;
    int portTestResult = -2;
    std::atomic<bool> started{false};
    std::atomic<bool> ready{false};

    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
    QStringList errorTexts() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
};

inline void watch(Session& session, Record& record)
{
    auto direct = Qt::DirectConnection;
    QObject::connect(&session, &Session::stageFailed, &session,
                     [&record](QString stage, int, QString ports) {
                         std::lock_guard<std::mutex> lock(record.mutex);
                         record.stagesFailed.append(stage);
                         record.failingPorts.append(ports);
                         record.order.push_back("stageFailed");
                     },
                     direct);
    QObject::connect(&session, &Session::connectionStarted, &session,
                     [&record] {
                         record.started = true;
                         record.add("connectionStarted");
                     },
                     direct);
    QObject::connect(&session, &Session::displayLaunchError, &session,
                     [&record](QString text) {
                         std::lock_guard<std::mutex> lock(record.mutex);
                         record.errors.append(text);
                         record.order.push_back("displayLaunchError");
                     },
                     direct);
    QObject::connect(&session, &Session::quitStarting, &session, [&record] { record.add("quitStarting"); }, direct);
    QObject::connect(&session, &Session::sessionFinished, &session,
                     [&record](int result) {
                         std::lock_guard<std::mutex> lock(record.mutex);
                         record.portTestResult = result;
                         record.order.push_back("sessionFinished");
                     },
                     direct);
    QObject::connect(&session, &Session::readyForDeletion, &session,
                     [&record] {
                         record.add("readyForDeletion");
                         record.ready = true;
                     },
                     direct);
}

// Starts the session, runs the main thread's event loop (and with it the
// stream's own loop) until the clean-up is done, while driver runs on a
// thread of its own. A driver that returns without having ended the stream
// ends it with an interrupt once the given time has passed.
inline ::testing::AssertionResult runStream(Session& session, Record& record, const std::function<void()>& driver,
                                            int boundMs = 120000)
{
    session.start();
    std::atomic<bool> driverDone{false};
    std::thread driverThread([&] {
        driver();
        driverDone = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (!record.ready && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!record.ready) {
            session.interrupt();
        }
    });
    QElapsedTimer timer;
    timer.start();
    while (!record.ready && timer.elapsed() < 2 * boundMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    driverThread.join();
    // The audio subsystem is given back on the main thread after the clean-up.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (!record.ready) {
        return ::testing::AssertionFailure() << "the stream never finished its clean-up";
    }
    return ::testing::AssertionSuccess();
}

// Waits (polling) for what the host prints.
inline bool hostSays(TestHost& host, const std::string& prefix, std::string* line = nullptr, int timeoutMs = 60000)
{
    std::string ignored;
    return host.process->take(prefix, line != nullptr ? *line : ignored, timeoutMs);
}

// The X window SDL made for the stream, found by its title, its pixels, and
// the input focus (Xlib stays in its own file: its macros clash with Qt's and
// GoogleTest's names).
using XWindow = unsigned long;

class XWindowProbe {
public:
    XWindowProbe();
    ~XWindowProbe();
    XWindowProbe(const XWindowProbe&) = delete;
    XWindowProbe& operator=(const XWindowProbe&) = delete;

    // 0 when no mapped window with that title appears in time.
    XWindow find(const char* title, int timeoutMs = 60000);
    bool geometry(XWindow window, int* x, int* y, int* width, int* height);
    // RGB24 pixels of the window's area of the screen.
    std::vector<uint8_t> capture(XWindow window, int* width, int* height);
    // Gives the input focus to the window, or to a small window of the
    // probe's own when away is set.
    void focus(XWindow window);
    void focusAway();
    void resize(XWindow window, int width, int height);
    // Moves and sizes the window, as a window manager would.
    void place(XWindow window, int x, int y, int width, int height);
    // Requests to the window manager go to the root window, and there is no
    // manager here to act on them: the probe listens for them from now on
    // and waits for one that asks to iconify the window.
    void watchManagerRequests();
    bool iconifyRequested(XWindow window, int timeoutMs = 30000);

private:
    void* display_;
    XWindow other_ = 0;
};

// The preferences every stream test starts from: a small windowed H.264
// stream with nothing beside it (no overlay, pacing, presence or quitting).
inline void useStreamTestPreferences(StreamingPreferences* prefs, int bitrateKbps)
{
    prefs->width = 640;
    prefs->height = 360;
    prefs->fps = 30;
    prefs->bitrateKbps = bitrateKbps;
    prefs->packetSize = 0;
    prefs->windowMode = StreamingPreferences::WM_WINDOWED;
    prefs->videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
    prefs->videoDecoderSelection = StreamingPreferences::VDS_AUTO;
    prefs->rendererSelection = StreamingPreferences::RS_AUTO;
    prefs->enableHdr = false;
    prefs->enableYUV444 = false;
    prefs->quitAppAfter = false;
    prefs->muteOnFocusLoss = false;
    prefs->keepAwake = false;
    prefs->richPresence = false;
    prefs->showPerformanceOverlay = false;
    prefs->enableVsync = false;
    prefs->framePacing = false;
}

} // namespace streamtest
