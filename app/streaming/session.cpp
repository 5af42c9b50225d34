#include "session.h"

#include "settings/streamingpreferences.h"

#include <SDL.h>

namespace {
std::atomic<uint64_t> g_NextSerial{1};
}

std::mutex Session::s_ActiveLock;
std::condition_variable Session::s_ActiveReleased;
Session* Session::s_ActiveSession = nullptr;

Session::Session(NvComputer* computer, NvApp& app, StreamingPreferences* preferences)
    : preferences(preferences ? preferences : StreamingPreferences::get()),
      computer(computer),
      app(app),
      m_Serial(g_NextSerial.fetch_add(1))
{
}

Session::~Session()
{
    // A session destroyed while still running must not be handed out again.
    releaseActive();
}

Session::ActiveRef Session::active()
{
    std::lock_guard<std::mutex> lock(s_ActiveLock);
    if (s_ActiveSession == nullptr) {
        return ActiveRef();
    }
    s_ActiveSession->m_ActiveRefs++;
    return ActiveRef(s_ActiveSession);
}

void Session::makeActive()
{
    std::lock_guard<std::mutex> lock(s_ActiveLock);
    s_ActiveSession = this;
}

void Session::releaseActive()
{
    std::unique_lock<std::mutex> lock(s_ActiveLock);
    if (s_ActiveSession == this) {
        s_ActiveSession = nullptr;
    }
    s_ActiveReleased.wait(lock, [this] { return m_ActiveRefs == 0; });
}

Session::ActiveRef::ActiveRef(ActiveRef&& other) noexcept : m_Session(other.m_Session)
{
    other.m_Session = nullptr;
}

Session::ActiveRef& Session::ActiveRef::operator=(ActiveRef&& other) noexcept
{
    if (this != &other) {
        release();
        m_Session = other.m_Session;
        other.m_Session = nullptr;
    }
    return *this;
}

Session::ActiveRef::~ActiveRef()
{
    release();
}

void Session::ActiveRef::release()
{
    if (m_Session == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(s_ActiveLock);
    if (--m_Session->m_ActiveRefs == 0) {
        s_ActiveReleased.notify_all();
    }
    m_Session = nullptr;
}

void Session::flushWindowEvents()
{
    SDL_PumpEvents();

    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    event.user.code = SessionEventFlushBarrier;
    // A barrier that never reaches the queue would hold back window events
    // for the rest of the stream.
    if (SDL_PushEvent(&event) == 1) {
        windowEventFlushCount++;
    }
}

void Session::consumeFlushBarrier()
{
    if (windowEventFlushCount > 0) {
        windowEventFlushCount--;
    }
}
