#include "backend/systemproperties.h"

#include "streaming/input/input.h"
#include "streaming/session.h"
#include "streaming/streamutils.h"
#include "streaming/wmutils.h"

#include <QLibraryInfo>
#include <QVersionNumber>

#include <algorithm>

SystemPropertyQueryThread::SystemPropertyQueryThread(SystemProperties* owner)
    : QThread(owner), m_Owner(owner)
{
    setObjectName("System Properties Async Query Thread");
}

SystemPropertyQueryThread::Results SystemPropertyQueryThread::results()
{
    std::lock_guard<std::mutex> lock(m_ResultsLock);
    return m_Results;
}

void SystemPropertyQueryThread::run()
{
    bool hardware = false;
    bool fullScreenOnly = false;
    bool hdr = false;
    QSize maxResolution;
    Session::getDecoderInfo(m_Owner->testWindow, hardware, fullScreenOnly, hdr, maxResolution);

    {
        std::lock_guard<std::mutex> lock(m_ResultsLock);
        m_Results.hasHardwareAcceleration = hardware;
        m_Results.rendererAlwaysFullScreen = fullScreenOnly;
        m_Results.maximumResolution = maxResolution;
        m_Results.supportsHdr = hdr;
    }

    QMetaObject::invokeMethod(m_Owner, "updateDecoderProperties", Qt::QueuedConnection, Q_ARG(bool, hardware),
                              Q_ARG(bool, fullScreenOnly), Q_ARG(QSize, maxResolution), Q_ARG(bool, hdr));
}

SystemProperties::SystemProperties()
{
    isRunningWayland = WMUtils::isRunningWayland();
    isDarwin = false;
    hasDesktopEnvironment = WMUtils::isRunningDesktopEnvironment();
    hasBrowser = hasDesktopEnvironment;
    hasDiscordIntegration = true;
    usesMaterial3Theme = QLibraryInfo::version() >= QVersionNumber(6, 5, 0);
    versionString = QStringLiteral("6.1.0");
}

SystemProperties::~SystemProperties()
{
    if (queryThread != nullptr) {
        queryThread->wait();
        if (!m_ProbeApplied) {
            // The queued results die with this object; the window and the
            // video subsystem must not.
            m_ProbeApplied = true;
            releaseTestWindow();
        }
    }
}

void SystemProperties::startAsyncLoad()
{
    if (queryThread != nullptr) {
        return;
    }

    unmappedGamepads = SdlInputHandler::getUnmappedGamepads();
    if (!unmappedGamepads.isEmpty()) {
        emit unmappedGamepadsChanged();
    }

    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        return;
    }

    testWindow = StreamUtils::createTestWindow();
    if (testWindow == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                     SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return;
    }

    refreshDisplays();

    queryThread = new SystemPropertyQueryThread(this);
    queryThread->start();
}

void SystemProperties::waitForAsyncLoad()
{
    if (queryThread == nullptr) {
        return;
    }
    queryThread->wait();
    // The queued call may still wait in the event loop; the caller is about
    // to use SDL's video subsystem, so the test window goes now.
    const SystemPropertyQueryThread::Results found = queryThread->results();
    updateDecoderProperties(found.hasHardwareAcceleration, found.rendererAlwaysFullScreen, found.maximumResolution,
                            found.supportsHdr);
}

void SystemProperties::updateDecoderProperties(bool hasHardwareAcceleration, bool rendererAlwaysFullScreen,
                                               QSize maximumResolution, bool supportsHdr)
{
    if (m_ProbeApplied) {
        return;
    }
    m_ProbeApplied = true;

    if (this->hasHardwareAcceleration != hasHardwareAcceleration) {
        this->hasHardwareAcceleration = hasHardwareAcceleration;
        emit hasHardwareAccelerationChanged();
    }
    if (this->rendererAlwaysFullScreen != rendererAlwaysFullScreen) {
        this->rendererAlwaysFullScreen = rendererAlwaysFullScreen;
        emit rendererAlwaysFullScreenChanged();
    }
    if (this->maximumResolution != maximumResolution) {
        this->maximumResolution = maximumResolution;
        emit maximumResolutionChanged();
    }
    if (this->supportsHdr != supportsHdr) {
        this->supportsHdr = supportsHdr;
        emit supportsHdrChanged();
    }

    releaseTestWindow();

    if (m_DisplayRefreshPending) {
        m_DisplayRefreshPending = false;
        readDisplays();
    }
}

bool SystemProperties::probeRunning() const
{
    return queryThread != nullptr && !m_ProbeApplied;
}

void SystemProperties::releaseTestWindow()
{
    if (testWindow != nullptr) {
        SDL_DestroyWindow(testWindow);
        testWindow = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

void SystemProperties::refreshDisplays()
{
    if (probeRunning()) {
        if (!queryThread->isFinished()) {
            m_DisplayRefreshPending = true;
            return;
        }
        // Ended, its results not applied yet: apply them, then read.
        waitForAsyncLoad();
    }
    readDisplays();
}

int SystemProperties::normalizeRefreshRate(int rate)
{
    if (rate >= 58 && rate <= 62) {
        return 60;
    }
    if (rate >= 28 && rate <= 32) {
        return 30;
    }
    return rate;
}

void SystemProperties::readDisplays()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
        return;
    }

    nativeResolutions.clear();
    safeAreaResolutions.clear();
    refreshRates.clear();

    for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
        SDL_DisplayMode mode;
        SDL_Rect safeArea;
        if (!StreamUtils::getNativeDesktopMode(i, &mode, &safeArea)) {
            continue;
        }

        if (mode.w <= kMaxResolution && mode.h <= kMaxResolution) {
            nativeResolutions.append(QRect(0, 0, mode.w, mode.h));
            safeAreaResolutions.append(QRect(0, 0, safeArea.w, safeArea.h));
        }
        else {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Skipping resolution over 8K: %dx%d", mode.w, mode.h);
        }

        int refreshRate = mode.refresh_rate;
        for (int j = 0; j < SDL_GetNumDisplayModes(i); j++) {
            SDL_DisplayMode other;
            if (SDL_GetDisplayMode(i, j, &other) == 0 && other.w == mode.w && other.h == mode.h) {
                refreshRate = std::max(refreshRate, other.refresh_rate);
            }
        }
        refreshRates.append(normalizeRefreshRate(refreshRate));
    }

    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

QRect SystemProperties::getNativeResolution(int displayIndex)
{
    return displayIndex >= 0 && displayIndex < nativeResolutions.size() ? nativeResolutions.at(displayIndex)
                                                                          : QRect();
}

QRect SystemProperties::getSafeAreaResolution(int displayIndex)
{
    return displayIndex >= 0 && displayIndex < safeAreaResolutions.size() ? safeAreaResolutions.at(displayIndex)
                                                                            : QRect();
}

int SystemProperties::getRefreshRate(int displayIndex)
{
    return displayIndex >= 0 && displayIndex < refreshRates.size() ? refreshRates.at(displayIndex) : 0;
}
