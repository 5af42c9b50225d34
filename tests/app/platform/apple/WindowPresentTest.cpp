// The stand-in's way into a real window: pictures put into an SDL window on
// the test's own X server and read back from the server.
#include "../../streaming/video/ffmpeg-renderers/RendererTestSupport.h"

#include <qvapple/window.h>

#include <thread>

namespace {

using rendertest::DisplayTest;
using rendertest::Picture;

// A picture whose every pixel differs from its neighbours, so an offset, a
// swapped channel or a lost row shows.
std::vector<uint8_t> pattern(int width, int height, int pitch)
{
    std::vector<uint8_t> bgra(size_t(pitch) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[size_t(y) * pitch + size_t(x) * 4];
            p[0] = uint8_t(x * 3);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t(x + y);
            p[3] = 0xFF;
        }
    }
    return bgra;
}

int differingPixels(const Picture& shown, const std::vector<uint8_t>& bgra, int width, int height, int pitch)
{
    int differing = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* want = &bgra[size_t(y) * pitch + size_t(x) * 4];
            const uint8_t* got = shown.pixel(x, y);
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                ++differing;
            }
        }
    }
    return differing;
}

class WindowPresentTest : public DisplayTest {};

TEST_F(WindowPresentTest, PicturesArriveExactlyWhateverThePitch)
{
    rendertest::WindowPtr window = createWindow(320, 200);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    for (int pitch : {320 * 4, 320 * 4 + 64}) {
        SCOPED_TRACE(pitch);
        const auto bgra = pattern(320, 200, pitch);
        ASSERT_TRUE(qvapple::presentToWindow(window.get(), bgra.data(), 320, 200, pitch));
        const Picture shown = rendertest::readWindow(window.get());
        ASSERT_EQ(shown.width, 320);
        EXPECT_EQ(differingPixels(shown, bgra, 320, 200, pitch), 0);
    }
}

// A layer may be a frame behind a resize: a picture larger than the window
// is clipped, not written past it.
TEST_F(WindowPresentTest, LargerPicturesAreClipped)
{
    rendertest::WindowPtr window = createWindow(160, 90);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    const auto bgra = pattern(400, 300, 400 * 4);
    ASSERT_TRUE(qvapple::presentToWindow(window.get(), bgra.data(), 400, 300, 400 * 4));
    const Picture shown = rendertest::readWindow(window.get());
    ASSERT_EQ(shown.width, 160);
    EXPECT_EQ(differingPixels(shown, bgra, 160, 90, 400 * 4), 0);
}

// Layers present from render threads while the main thread owns SDL.
TEST_F(WindowPresentTest, OtherThreadsPresentToo)
{
    rendertest::WindowPtr window = createWindow(64, 64);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    const auto bgra = pattern(64, 64, 64 * 4);
    bool presented = false;
    std::thread renderer([&] {
        for (int i = 0; i < 20; ++i) {
            presented = qvapple::presentToWindow(window.get(), bgra.data(), 64, 64, 64 * 4);
        }
    });
    for (int i = 0; i < 20; ++i) {
        SDL_PumpEvents();
    }
    renderer.join();
    ASSERT_TRUE(presented);
    EXPECT_EQ(differingPixels(rendertest::readWindow(window.get()), bgra, 64, 64, 64 * 4), 0);
}

TEST_F(WindowPresentTest, RefusesWhatItCannotShow)
{
    rendertest::WindowPtr window = createWindow(64, 64);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    const auto bgra = pattern(64, 64, 64 * 4);
    EXPECT_FALSE(qvapple::presentToWindow(nullptr, bgra.data(), 64, 64, 256));
    EXPECT_FALSE(qvapple::presentToWindow(window.get(), nullptr, 64, 64, 256));
    EXPECT_FALSE(qvapple::presentToWindow(window.get(), bgra.data(), 0, 64, 256));
    EXPECT_FALSE(qvapple::presentToWindow(window.get(), bgra.data(), 64, 64, 200));
}

}  // namespace
