// What the Vulkan renderer's tests share: a view into the renderer, the
// decoder parameters, scoped environment variables and forced failures, and
// a fixture with a Vulkan-capable window on the test's own X server.
#pragma once

#include "streaming/video/ffmpeg-renderers/plvk.h"

#include "RendererTestSupport.h"

#include <gtest/gtest.h>

#include <SDL_vulkan.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Reaches the renderer's swapchain and log forwarding.
class PlVkRendererInspector {
public:
    explicit PlVkRendererInspector(PlVkRenderer& renderer) : renderer_(renderer) {}

    bool createSwapchain(int depth) { return renderer_.createSwapchain(depth); }
    bool hintSwapchainColorspace(const pl_color_space& space) { return renderer_.hintSwapchainColorspace(space); }
    pl_swapchain swapchain() const { return renderer_.plSwapchain; }
    int swapchainDepth() const { return renderer_.swapchainDepth; }
    VkPresentModeKHR presentMode() const { return renderer_.presentMode; }
    pl_vulkan vulkan() const { return renderer_.plVulkan; }
    pl_vk_inst instance() const { return renderer_.plVkInstance; }
    pl_tex* frameTextures() { return renderer_.frameTextures; }
    bool hasDummyOverlay() const
    {
        return renderer_.dummyOverlay.tex != nullptr && renderer_.dummyOverlay.num_parts == 1;
    }
    static void log(pl_log_level level, const char* message) { PlVkRenderer::plLogCallback(nullptr, level, message); }

    bool frameOpen() const { return renderer_.hasStartedFrame; }
    int slowPresentCount() const { return renderer_.slowPresentCount; }
    const pl_color_space& lastColorspace() const { return renderer_.lastColorspace; }
    // The delayed-presentation measurement as if the timed render had taken
    // elapsedMs.
    void timeRender(uint32_t elapsedMs)
    {
        renderer_.renderWaitStartTicks = SDL_GetTicks() - elapsedMs;
        renderer_.endRenderTiming();
    }
    static void fixUp(const AVFrame* frame, pl_frame* mapped) { PlVkRenderer::fixUpMappedFrame(frame, mapped); }
    pl_renderer renderer() const { return renderer_.plRenderer; }
    bool map(const AVFrame* frame, pl_frame* mapped, AVFrame** readBack)
    {
        return renderer_.mapAvFrameToPlacebo(frame, mapped, readBack);
    }
    void unmap(const AVFrame* frame, pl_frame* mapped, AVFrame** readBack)
    {
        renderer_.unmapAvFrameFromPlacebo(frame, mapped, readBack);
    }

    struct SlotView {
        bool shown;
        bool pending;
        int width;
        int height;
    };
    SlotView slot(Overlay::OverlayType type)
    {
        std::lock_guard<std::mutex> lock(renderer_.overlayLock);
        const PlVkRenderer::OverlaySlot& slot = renderer_.overlays[type];
        const pl_tex tex = slot.hasOverlay ? slot.overlay.tex : slot.pendingOverlay.tex;
        return {slot.hasOverlay, slot.hasPendingOverlay, tex != nullptr ? tex->params.w : 0,
                tex != nullptr ? tex->params.h : 0};
    }

private:
    PlVkRenderer& renderer_;
};

namespace plvktest {

using namespace rendertest;
using streamtest::SdlLogCapture;

inline DECODER_PARAMETERS parametersFor(SDL_Window* window, int videoFormat, bool enableVsync = true)
{
    DECODER_PARAMETERS params;
    params.window = window;
    params.videoFormat = videoFormat;
    params.width = 1280;
    params.height = 720;
    params.frameRate = 60;
    params.enableVsync = enableVsync;
    return params;
}

// Sets an environment variable (or unsets it for nullopt) while alive.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        }
        else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        }
        else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Clears the forced failures however a test ends.
struct ForcedFailures {
    explicit ForcedFailures(unsigned failures) { plvk_set_test_failures(failures); }
    ~ForcedFailures() { plvk_set_test_failures(0); }
};

class PlVkRendererSetup : public DisplayTest {
protected:
    static void SetUpTestSuite()
    {
        DisplayTest::SetUpTestSuite();
        // The Vulkan loader and lavapipe want a runtime directory.
        if (getenv("XDG_RUNTIME_DIR") == nullptr) {
            static streamtest::ScratchDir s_RuntimeDir;
            setenv("XDG_RUNTIME_DIR", s_RuntimeDir.path().c_str(), 1);
        }
    }

    void SetUp() override
    {
        DisplayTest::SetUp();
        window_ = WindowPtr(SDL_CreateWindow("plvk test", 0, 0, 640, 360, SDL_WINDOW_SHOWN | SDL_WINDOW_VULKAN));
        ASSERT_TRUE(window_) << SDL_GetError();
    }

    ScopedEnv allowSoftware_{"PLVK_ALLOW_SOFTWARE", "1"};
    WindowPtr window_;
};

// Polls the window until the picture satisfies done (Mesa presents on a
// connection and thread of its own); the last picture read either way.
inline Picture waitForWindow(SDL_Window* window, const std::function<bool(const Picture&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Picture picture = readWindow(window);
    while (!done(picture) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        picture = readWindow(window);
    }
    return picture;
}

// How many SDL_RENDER_DEVICE_RESET events wait in SDL's queue; removes them.
// The window system's events stay unread: they would tell SDL that a window
// whose X window a test destroyed is hidden.
inline int takeDeviceResets()
{
    SDL_Event events[16];
    int total = 0;
    int taken = 0;
    while ((taken = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_RENDER_DEVICE_RESET, SDL_RENDER_DEVICE_RESET)) > 0) {
        total += taken;
    }
    return total;
}

} // namespace plvktest
