// The overlay manager rendering with the real font through SDL_ttf, handing
// surfaces to renderers, and used from several threads at once.
#include "streaming/video/overlaymanager.h"

#include "settings/path.h"

#include <QFile>

#include <SDL.h>
#include <SDL_ttf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Overlay::IOverlayRenderer;
using Overlay::OverlayManager;
using Overlay::OverlayPerformanceStats;
using Overlay::OverlayStatusUpdate;
using Overlay::OverlayType;

const char* const kDebianFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const char* const kFullBlock = "\xE2\x96\x88";
constexpr SDL_Color kBlack = {0, 0, 0, 0xFF};

struct SurfaceDeleter {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

struct Rgba {
    Uint8 r, g, b, a;
};

Rgba pixelAt(SDL_Surface* s, int x, int y)
{
    Uint32 value;
    std::memcpy(&value, static_cast<Uint8*>(s->pixels) + y * s->pitch + x * 4, sizeof(value));
    Rgba p;
    SDL_GetRGBA(value, s->format, &p.r, &p.g, &p.b, &p.a);
    return p;
}

bool isOpaque(Rgba p, SDL_Color c)
{
    return p.a == 0xFF && p.r == c.r && p.g == c.g && p.b == c.b;
}

// Any visible pixel of a dark colour: the outline, even where antialiased.
bool hasBlack(SDL_Surface* s)
{
    for (int y = 0; y < s->h; y++) {
        for (int x = 0; x < s->w; x++) {
            Rgba p = pixelAt(s, x, y);
            if (p.a > 0 && p.r < 0x40 && p.g < 0x40 && p.b < 0x40) {
                return true;
            }
        }
    }
    return false;
}

struct Box {
    int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
};

// The bounding box of the pixels in opaque colour c, within columns [from, to).
Box opaqueBox(SDL_Surface* s, SDL_Color c, int from = 0, int to = INT_MAX)
{
    Box box;
    for (int y = 0; y < s->h; y++) {
        for (int x = from; x < std::min(to, s->w); x++) {
            if (isOpaque(pixelAt(s, x, y), c)) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x);
                box.y1 = std::max(box.y1, y);
            }
        }
    }
    return box;
}

bool samePixels(SDL_Surface* a, SDL_Surface* b)
{
    if (a->w != b->w || a->h != b->h || a->format->format != b->format->format) {
        return false;
    }
    for (int y = 0; y < a->h; y++) {
        if (std::memcmp(static_cast<Uint8*>(a->pixels) + y * a->pitch,
                        static_cast<Uint8*>(b->pixels) + y * b->pitch, a->w * 4) != 0) {
            return false;
        }
    }
    return true;
}

bool isValidUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

std::string repeat(const char* piece, int times)
{
    std::string s;
    for (int i = 0; i < times; i++) {
        s += piece;
    }
    return s;
}

// The Debian font opened on its own, to render what the manager should show.
class ReferenceFont {
public:
    explicit ReferenceFont(int size)
    {
        if (TTF_Init() == 0) {
            initialized_ = true;
            font_ = TTF_OpenFont(kDebianFont, size);
        }
    }
    ~ReferenceFont()
    {
        if (font_ != nullptr) {
            TTF_CloseFont(font_);
        }
        if (initialized_) {
            TTF_Quit();
        }
    }
    ReferenceFont(const ReferenceFont&) = delete;
    ReferenceFont& operator=(const ReferenceFont&) = delete;

    TTF_Font* get() const { return font_; }

    SurfacePtr plain(const std::string& text, SDL_Color color) const
    {
        return SurfacePtr(TTF_RenderUTF8_Blended_Wrapped(font_, text.c_str(), color, 1024));
    }

    SurfacePtr outlined(const std::string& text, SDL_Color color) const
    {
        return SurfacePtr(OverlayManager::RenderTextOutlinedWrapped(font_, text.c_str(), color, kBlack, 4, 1024));
    }

private:
    bool initialized_ = false;
    TTF_Font* font_ = nullptr;
};

// SDL shares one pixel format among all surfaces of that format and frees it
// with the last of them, counting its users under a lock of its own that the
// race checker cannot see: a format made for a surface on one thread and
// freed with another surface on a second one would look like a race. Holding
// a user for the whole of a threaded test keeps it from being freed there.
class PixelFormatHold {
public:
    PixelFormatHold() : format_(SDL_AllocFormat(SDL_PIXELFORMAT_ARGB8888)) {}
    ~PixelFormatHold() { SDL_FreeFormat(format_); }
    PixelFormatHold(const PixelFormatHold&) = delete;
    PixelFormatHold& operator=(const PixelFormatHold&) = delete;

private:
    SDL_PixelFormat* format_;
};

// What the manager logs through SDL while this is alive.
class SdlLogCapture {
public:
    SdlLogCapture()
    {
        SDL_LogGetOutputFunction(&previous_, &previousData_);
        SDL_LogSetOutputFunction(&SdlLogCapture::output, this);
    }
    ~SdlLogCapture() { SDL_LogSetOutputFunction(previous_, previousData_); }
    SdlLogCapture(const SdlLogCapture&) = delete;
    SdlLogCapture& operator=(const SdlLogCapture&) = delete;

    int count(SDL_LogPriority priority, const std::string& prefix) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        int n = 0;
        for (const auto& [p, message] : lines_) {
            if (p == priority && message.compare(0, prefix.size(), prefix) == 0) {
                n++;
            }
        }
        return n;
    }

    size_t total() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_.size();
    }

private:
    static void output(void* userdata, int, SDL_LogPriority priority, const char* message)
    {
        auto* self = static_cast<SdlLogCapture*>(userdata);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.emplace_back(priority, message);
    }

    SDL_LogOutputFunction previous_ = nullptr;
    void* previousData_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::pair<SDL_LogPriority, std::string>> lines_;
};

// A renderer that takes each new surface in the notification, as one that
// uploads on the notifying thread does, and keeps what it shows. With
// takeSurfaces off it leaves them for a later draw that never comes.
class RecordingRenderer : public IOverlayRenderer {
public:
    explicit RecordingRenderer(OverlayManager& manager, bool takeSurfaces = true)
        : manager_(manager), takeSurfaces_(takeSurfaces)
    {
    }

    void notifyOverlayUpdated(OverlayType type) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        notifications_[type]++;
        if (!takeSurfaces_) {
            return;
        }
        SDL_Surface* surface = manager_.getUpdatedOverlaySurface(type);
        lastTookSurface_[type] = surface != nullptr;
        if (surface != nullptr) {
            shown_[type].reset(surface);
        }
        else if (!manager_.isOverlayEnabled(type)) {
            shown_[type].reset();
        }
    }

    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int i = 0; i < Overlay::OverlayMax; i++) {
            notifications_[i] = 0;
            lastTookSurface_[i] = false;
            shown_[i].reset();
        }
    }

    int notifications(OverlayType type)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return notifications_[type];
    }

    bool lastTookSurface(OverlayType type)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lastTookSurface_[type];
    }

    // Only once no other thread notifies any more.
    SDL_Surface* shown(OverlayType type) { return shown_[type].get(); }

private:
    OverlayManager& manager_;
    bool takeSurfaces_;
    std::mutex mutex_;
    int notifications_[Overlay::OverlayMax] = {};
    bool lastTookSurface_[Overlay::OverlayMax] = {};
    SurfacePtr shown_[Overlay::OverlayMax];
};

class OverlayManagerTest : public ::testing::Test {
protected:
    // Every test starts from the built-in font: a copy in the cache would win.
    void SetUp() override
    {
        Path::initialize(false);
        Path::deleteCacheFile("ModeSeven.ttf");
    }
    void TearDown() override { Path::deleteCacheFile("ModeSeven.ttf"); }
};

TEST_F(OverlayManagerTest, FontIsTheBuiltInResource)
{
    EXPECT_EQ(Path::getDataFilePath("ModeSeven.ttf"), ":/data/ModeSeven.ttf");
    QFile debian(kDebianFont);
    ASSERT_TRUE(debian.open(QIODevice::ReadOnly));
    const QByteArray font = Path::readDataFile("ModeSeven.ttf");
    EXPECT_FALSE(font.isEmpty());
    EXPECT_TRUE(font == debian.readAll());
}

TEST_F(OverlayManagerTest, StartsDisabledAndEmptyWithTheSizesAndColoursOfEachOverlay)
{
    OverlayManager manager;
    EXPECT_EQ(manager.getOverlayMaxTextLength(), 1024);

    EXPECT_EQ(manager.getOverlayFontSize(OverlayPerformanceStats), 20);
    SDL_Color stats = manager.getOverlayColor(OverlayPerformanceStats);
    EXPECT_EQ((std::vector<int>{stats.r, stats.g, stats.b, stats.a}), (std::vector<int>{0xD0, 0xD0, 0x00, 0xFF}));

    EXPECT_EQ(manager.getOverlayFontSize(OverlayStatusUpdate), 36);
    SDL_Color status = manager.getOverlayColor(OverlayStatusUpdate);
    EXPECT_EQ((std::vector<int>{status.r, status.g, status.b, status.a}), (std::vector<int>{0xCC, 0x00, 0x00, 0xFF}));

    for (OverlayType type : {OverlayPerformanceStats, OverlayStatusUpdate}) {
        EXPECT_FALSE(manager.isOverlayEnabled(type));
        EXPECT_EQ(manager.getOverlayText(type), "");
        EXPECT_EQ(manager.getUpdatedOverlaySurface(type), nullptr);
    }
}

// Two full blocks with a space between: each block's fill sits 4 pixels right
// and down of where the plain text has it, ringed by the black outline, and
// the ring ends before the gap between the blocks closes.
TEST_F(OverlayManagerTest, FittingTextHasAFourPixelBlackRingAndTheFillOffsetByIt)
{
    OverlayManager manager;
    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayPerformanceStats, true);
    const std::string text = std::string(kFullBlock) + " " + kFullBlock;
    manager.updateOverlayText(OverlayPerformanceStats, text.c_str());

    SDL_Surface* shown = renderer.shown(OverlayPerformanceStats);
    ASSERT_NE(shown, nullptr);
    const SDL_Color yellow = manager.getOverlayColor(OverlayPerformanceStats);
    ReferenceFont reference(20);
    ASSERT_NE(reference.get(), nullptr);
    SurfacePtr fill = reference.plain(text, yellow);
    ASSERT_NE(fill, nullptr);

    EXPECT_EQ(shown->w, fill->w + 8);
    EXPECT_EQ(shown->h, fill->h + 8);

    // The first block alone: the columns left of the surface's middle.
    const Box plain = opaqueBox(fill.get(), yellow, 0, fill->w / 2);
    const Box drawn = opaqueBox(shown, yellow, 0, shown->w / 2);
    ASSERT_GE(plain.x1, 0);
    EXPECT_EQ(drawn.x0, plain.x0 + 4);
    EXPECT_EQ(drawn.y0, plain.y0 + 4);
    EXPECT_EQ(drawn.x1, plain.x1 + 4);
    EXPECT_EQ(drawn.y1, plain.y1 + 4);

    const int midY = (drawn.y0 + drawn.y1) / 2;
    const int midX = (drawn.x0 + drawn.x1) / 2;
    for (int d = 2; d <= 4; d++) {
        SCOPED_TRACE("distance " + std::to_string(d));
        EXPECT_TRUE(isOpaque(pixelAt(shown, drawn.x0 - d, midY), kBlack));
        EXPECT_TRUE(isOpaque(pixelAt(shown, drawn.x1 + d, midY), kBlack));
        EXPECT_TRUE(isOpaque(pixelAt(shown, midX, drawn.y0 - d), kBlack));
        EXPECT_TRUE(isOpaque(pixelAt(shown, midX, drawn.y1 + d), kBlack));
    }
    EXPECT_EQ(pixelAt(shown, drawn.x1 + 6, midY).a, 0);
}

struct LayoutCase {
    const char* name;
    std::string text;
    bool outlined;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayLayoutTest : public OverlayManagerTest, public ::testing::WithParamInterface<LayoutCase> {};

// A text whose lines all fit is outlined, 8 pixels taller than the plain
// text; one line wider than 1024 pixels makes the whole text the plain
// wrapped rendering, without any black.
TEST_P(OverlayLayoutTest, OutlinedOnlyWhenEveryLineFits)
{
    const LayoutCase& c = GetParam();
    OverlayManager manager;
    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayPerformanceStats, true);
    manager.updateOverlayText(OverlayPerformanceStats, c.text.c_str());

    SDL_Surface* shown = renderer.shown(OverlayPerformanceStats);
    ASSERT_NE(shown, nullptr);
    const SDL_Color yellow = manager.getOverlayColor(OverlayPerformanceStats);
    ReferenceFont reference(20);
    ASSERT_NE(reference.get(), nullptr);
    SurfacePtr plain = reference.plain(c.text, yellow);
    ASSERT_NE(plain, nullptr);

    EXPECT_EQ(hasBlack(shown), c.outlined);
    if (c.outlined) {
        EXPECT_GE(shown->w, plain->w);
        EXPECT_EQ(shown->h, plain->h + 8);
    }
    else {
        EXPECT_LE(shown->w, 1024);
        EXPECT_GE(shown->h, 2 * TTF_FontLineSkip(reference.get()));
        EXPECT_TRUE(samePixels(shown, plain.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OverlayLayoutTest,
    ::testing::Values(
        LayoutCase{"OneShortLine", "Frames: 59.94 FPS", true},
        LayoutCase{"EmptyLinesKept", "Video stream\n\nNetwork latency: 3 ms", true},
        // One character beyond the Basic Multilingual Plane is one character,
        // however many UTF-16 units it would take.
        LayoutCase{"CharacterBeyondTheBasicPlane", "ab\xF0\x9F\x98\x80" "cd", true},
        LayoutCase{"OneLineOver1024Pixels", repeat(kFullBlock, 120), false},
        LayoutCase{"ShortLineThenOneOver1024Pixels", "short\n" + repeat("W", 100), false}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct CutCase {
    const char* name;
    std::string text;
    size_t keptBytes;
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayTextCutTest : public OverlayManagerTest, public ::testing::WithParamInterface<CutCase> {};

// At most 1023 bytes are kept, never half a character; the cut text renders.
TEST_P(OverlayTextCutTest, CutAtACharacterBoundary)
{
    const CutCase& c = GetParam();
    OverlayManager manager;
    manager.updateOverlayText(OverlayStatusUpdate, c.text.c_str());

    const std::string kept = manager.getOverlayText(OverlayStatusUpdate);
    EXPECT_EQ(kept.size(), c.keptBytes);
    EXPECT_EQ(kept, c.text.substr(0, kept.size()));
    EXPECT_TRUE(isValidUtf8(kept));

    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayStatusUpdate, true);
    EXPECT_NE(renderer.shown(OverlayStatusUpdate), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, OverlayTextCutTest,
    ::testing::Values(
        CutCase{"Ascii1023Bytes", std::string(1023, 'a'), 1023},
        CutCase{"Ascii1024Bytes", std::string(1024, 'a'), 1023},
        CutCase{"TwoByteCharacters1024Bytes", repeat("\xC3\xA9", 512), 1022},
        CutCase{"ThreeByteCharacters1024Bytes", "a" + repeat("\xE2\x82\xAC", 341), 1021},
        CutCase{"FourByteCharacters1024Bytes", repeat("\xF0\x9F\x98\x80", 256), 1020},
        CutCase{"ThreeByteCharactersEndingAt1023", repeat("\xE2\x82\xAC", 341), 1023},
        CutCase{"LongerText", repeat("\xE2\x82\xAC", 3000), 1023}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

struct StateCase {
    const char* name;
    bool startEnabled;
    const char* startText;
    void (*step)(OverlayManager&, OverlayType);
    int notifications;
    // What the last notification finds: a surface of textAfter, or nothing.
    bool surface;
    const char* textAfter;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayStateTest : public OverlayManagerTest,
                         public ::testing::WithParamInterface<std::tuple<StateCase, OverlayType>> {};

TEST_P(OverlayStateTest, NotifiesOnlyForAVisibleChange)
{
    const auto& [c, type] = GetParam();
    const OverlayType other = type == OverlayPerformanceStats ? OverlayStatusUpdate : OverlayPerformanceStats;
    OverlayManager manager;
    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    if (c.startEnabled) {
        manager.setOverlayState(type, true);
    }
    if (c.startText != nullptr) {
        manager.updateOverlayText(type, c.startText);
    }
    renderer.reset();

    c.step(manager, type);

    EXPECT_EQ(renderer.notifications(type), c.notifications);
    EXPECT_EQ(renderer.notifications(other), 0);
    EXPECT_EQ(manager.getOverlayText(type), c.textAfter);
    if (c.notifications > 0) {
        EXPECT_EQ(renderer.lastTookSurface(type), c.surface);
    }
    if (c.surface) {
        ReferenceFont reference(manager.getOverlayFontSize(type));
        SurfacePtr expected = reference.outlined(c.textAfter, manager.getOverlayColor(type));
        ASSERT_NE(renderer.shown(type), nullptr);
        EXPECT_TRUE(samePixels(renderer.shown(type), expected.get()));
    }
    else {
        EXPECT_EQ(renderer.shown(type), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OverlayStateTest,
    ::testing::Combine(
        ::testing::Values(
            StateCase{"EnableWithoutText", false, nullptr,
                      [](OverlayManager& m, OverlayType t) { m.setOverlayState(t, true); }, 1, false, ""},
            StateCase{"EnableShowsTextStoredWhileDisabled", false, "stored",
                      [](OverlayManager& m, OverlayType t) { m.setOverlayState(t, true); }, 1, true, "stored"},
            StateCase{"DisableEmptiesTheText", true, "shown",
                      [](OverlayManager& m, OverlayType t) { m.setOverlayState(t, false); }, 1, false, ""},
            StateCase{"EnableAgain", true, "shown",
                      [](OverlayManager& m, OverlayType t) { m.setOverlayState(t, true); }, 0, false, "shown"},
            StateCase{"DisableAgain", false, "kept",
                      [](OverlayManager& m, OverlayType t) { m.setOverlayState(t, false); }, 0, false, "kept"},
            StateCase{"DisableThenEnableShowsNothing", true, "shown",
                      [](OverlayManager& m, OverlayType t) {
                          m.setOverlayState(t, false);
                          m.setOverlayState(t, true);
                      },
                      2, false, ""},
            StateCase{"TextWhileDisabledIsOnlyStored", false, nullptr,
                      [](OverlayManager& m, OverlayType t) { m.updateOverlayText(t, "new"); }, 0, false, "new"},
            StateCase{"TextWhileEnabled", true, "old",
                      [](OverlayManager& m, OverlayType t) { m.updateOverlayText(t, "new"); }, 1, true, "new"},
            StateCase{"EmptyTextWhileEnabled", true, "old",
                      [](OverlayManager& m, OverlayType t) { m.updateOverlayText(t, ""); }, 1, false, ""},
            StateCase{"RerenderWhileEnabled", true, "shown",
                      [](OverlayManager& m, OverlayType t) { m.setOverlayTextUpdated(t); }, 1, true, "shown"},
            StateCase{"RerenderWhileDisabled", false, "kept",
                      [](OverlayManager& m, OverlayType t) { m.setOverlayTextUpdated(t); }, 0, false, "kept"}),
        ::testing::Values(OverlayPerformanceStats, OverlayStatusUpdate)),
    [](const ::testing::TestParamInfo<std::tuple<StateCase, OverlayType>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == OverlayPerformanceStats ? "_Statistics" : "_Status");
    });

// Texts and flags set before the decoder attaches its renderer render nothing
// and log nothing; the renderer, once attached, gets what shows.
TEST_F(OverlayManagerTest, NothingIsRenderedBeforeARendererIsAttached)
{
    SdlLogCapture log;
    OverlayManager manager;
    manager.setOverlayState(OverlayPerformanceStats, true);
    manager.updateOverlayText(OverlayPerformanceStats, "Frames: 60");
    manager.updateOverlayText(OverlayStatusUpdate, "stored while disabled");
    manager.setOverlayTextUpdated(OverlayPerformanceStats);

    EXPECT_EQ(manager.getUpdatedOverlaySurface(OverlayPerformanceStats), nullptr);
    EXPECT_EQ(manager.getUpdatedOverlaySurface(OverlayStatusUpdate), nullptr);
    EXPECT_EQ(log.total(), 0u);

    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    EXPECT_EQ(renderer.notifications(OverlayPerformanceStats), 1);
    ASSERT_NE(renderer.shown(OverlayPerformanceStats), nullptr);
    ReferenceFont reference(20);
    SurfacePtr expected = reference.outlined("Frames: 60", manager.getOverlayColor(OverlayPerformanceStats));
    EXPECT_TRUE(samePixels(renderer.shown(OverlayPerformanceStats), expected.get()));
    EXPECT_EQ(renderer.notifications(OverlayStatusUpdate), 0);
    EXPECT_EQ(log.total(), 0u);
}

// A window change replaces the renderer: the status line stays on screen, and
// the new renderer gets no surface left over from before it.
TEST_F(OverlayManagerTest, AReplacedRendererGetsWhatShowsAndNothingStale)
{
    OverlayManager manager;
    RecordingRenderer first(manager);
    manager.setOverlayRenderer(&first);
    manager.setOverlayState(OverlayStatusUpdate, true);
    manager.updateOverlayText(OverlayStatusUpdate, "Gamepad mouse mode active");
    ASSERT_NE(first.shown(OverlayStatusUpdate), nullptr);

    // The statistics surface is published but the renderer goes before taking it.
    RecordingRenderer lazy(manager, false);
    manager.setOverlayRenderer(&lazy);
    manager.setOverlayState(OverlayPerformanceStats, true);
    manager.updateOverlayText(OverlayPerformanceStats, "Frames: 60");
    manager.setOverlayRenderer(nullptr);
    manager.setOverlayState(OverlayPerformanceStats, false);
    manager.setOverlayState(OverlayPerformanceStats, true);

    RecordingRenderer second(manager);
    manager.setOverlayRenderer(&second);
    EXPECT_EQ(second.notifications(OverlayStatusUpdate), 1);
    ASSERT_NE(second.shown(OverlayStatusUpdate), nullptr);
    EXPECT_TRUE(samePixels(second.shown(OverlayStatusUpdate), first.shown(OverlayStatusUpdate)));
    EXPECT_EQ(second.notifications(OverlayPerformanceStats), 0);
    EXPECT_EQ(manager.getUpdatedOverlaySurface(OverlayPerformanceStats), nullptr);
}

// A renderer that never takes its surfaces: each replaced one is freed (the
// leak checker sees any that is not), and the newest is the last text's.
TEST_F(OverlayManagerTest, AnUntakenSurfaceIsReplacedByTheNewest)
{
    OverlayManager manager;
    RecordingRenderer renderer(manager, false);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayPerformanceStats, true);
    manager.updateOverlayText(OverlayPerformanceStats, "first");
    manager.updateOverlayText(OverlayPerformanceStats, "second, longer");
    manager.updateOverlayText(OverlayPerformanceStats, "third");
    EXPECT_EQ(renderer.notifications(OverlayPerformanceStats), 4);

    SurfacePtr newest(manager.getUpdatedOverlaySurface(OverlayPerformanceStats));
    ASSERT_NE(newest, nullptr);
    ReferenceFont reference(20);
    SurfacePtr expected = reference.outlined("third", manager.getOverlayColor(OverlayPerformanceStats));
    EXPECT_TRUE(samePixels(newest.get(), expected.get()));
    EXPECT_EQ(manager.getUpdatedOverlaySurface(OverlayPerformanceStats), nullptr);

    // Left for the destructor.
    manager.updateOverlayText(OverlayPerformanceStats, "fourth");
}

struct FontFileCase {
    const char* name;
    QByteArray contents;
    SDL_LogPriority priority;
    const char* message;
};

void PrintTo(const FontFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayFontFileTest : public OverlayManagerTest, public ::testing::WithParamInterface<FontFileCase> {};

// A font that cannot be read or opened is reported at every notification
// (the open is tried again each time) and nothing reaches the renderer.
TEST_P(OverlayFontFileTest, ReportedAtEveryNotification)
{
    const FontFileCase& c = GetParam();
    Path::writeCacheFile("ModeSeven.ttf", c.contents);
    SdlLogCapture log;
    OverlayManager manager;
    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayStatusUpdate, true);
    manager.updateOverlayText(OverlayStatusUpdate, "Poor connection");

    EXPECT_EQ(log.count(c.priority, c.message), 2);
    EXPECT_EQ(renderer.notifications(OverlayStatusUpdate), 0);
    EXPECT_EQ(manager.getUpdatedOverlaySurface(OverlayStatusUpdate), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OverlayFontFileTest,
    ::testing::Values(
        FontFileCase{"Empty", QByteArray(), SDL_LOG_PRIORITY_ERROR, "SDL overlay font failed to load"},
        FontFileCase{"NotAFont", QByteArray("this is no TrueType font"), SDL_LOG_PRIORITY_WARN, "TTF_OpenFont() failed: "}),
    [](const ::testing::TestParamInfo<FontFileCase>& info) { return std::string(info.param.name); });

// SDL_ttf counts its users: a manager that comes and goes must not shut the
// font engine down under another one's fonts.
TEST_F(OverlayManagerTest, ASecondManagerLeavesTheFirstRendering)
{
    OverlayManager manager;
    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayStatusUpdate, true);
    manager.updateOverlayText(OverlayStatusUpdate, "one");

    {
        OverlayManager second;
        RecordingRenderer secondRenderer(second);
        second.setOverlayRenderer(&secondRenderer);
        second.setOverlayState(OverlayStatusUpdate, true);
        second.updateOverlayText(OverlayStatusUpdate, "two");
        EXPECT_NE(secondRenderer.shown(OverlayStatusUpdate), nullptr);
    }

    EXPECT_EQ(TTF_WasInit(), 1);
    manager.updateOverlayText(OverlayStatusUpdate, "three");
    ReferenceFont reference(36);
    SurfacePtr expected = reference.outlined("three", manager.getOverlayColor(OverlayStatusUpdate));
    ASSERT_NE(renderer.shown(OverlayStatusUpdate), nullptr);
    EXPECT_TRUE(samePixels(renderer.shown(OverlayStatusUpdate), expected.get()));
}

// The decoder writes statistics while a protocol thread and the main thread
// write the status line, all before any overlay has its font: each overlay
// ends up showing exactly its newest text.
TEST_F(OverlayManagerTest, ConcurrentWritersLeaveTheNewestTextShown)
{
    PixelFormatHold format;
    OverlayManager manager;
    RecordingRenderer renderer(manager);
    manager.setOverlayRenderer(&renderer);
    manager.setOverlayState(OverlayPerformanceStats, true);
    manager.setOverlayState(OverlayStatusUpdate, true);

    std::latch start(3);
    auto startTogether = [&start] { start.arrive_and_wait(); };
    std::thread decoder([&] {
        startTogether();
        char text[64];
        for (int i = 0; i < 100; i++) {
            std::snprintf(text, sizeof(text), "Frames: %d\nDropped: %d", i, i / 7);
            manager.updateOverlayText(OverlayPerformanceStats, text);
        }
    });
    std::thread protocol([&] {
        startTogether();
        for (int i = 0; i < 100; i++) {
            manager.updateOverlayText(OverlayStatusUpdate, i % 2 ? "Poor connection" : "Slow connection to host");
        }
    });
    std::thread mainThread([&] {
        startTogether();
        for (int i = 0; i < 100; i++) {
            manager.updateOverlayText(OverlayStatusUpdate, "Gamepad mouse mode active");
        }
    });
    decoder.join();
    protocol.join();
    mainThread.join();

    for (OverlayType type : {OverlayPerformanceStats, OverlayStatusUpdate}) {
        SCOPED_TRACE(type);
        ReferenceFont reference(manager.getOverlayFontSize(type));
        SurfacePtr expected = reference.outlined(manager.getOverlayText(type), manager.getOverlayColor(type));
        ASSERT_NE(renderer.shown(type), nullptr);
        EXPECT_TRUE(samePixels(renderer.shown(type), expected.get()));
    }
}

// What the threads of the replacement test share, all under one mutex.
struct ReplacementRun {
    std::mutex mutex;
    std::condition_variable changed;
    long generation = 0;      // bumped for each new renderer; writers write once per bump
    long notifications = 0;   // calls into any renderer; the consumer takes after each
    long surfacesTaken = 0;
    bool stop = false;
    std::thread::id replacer;
    std::atomic<int> callsAfterDetach{0};

    void bump(long& counter)
    {
        std::lock_guard<std::mutex> guard(mutex);
        counter++;
        changed.notify_all();
    }

    // Waits for a change from seen; false once the run stops.
    bool next(long& seen)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || generation != seen; });
        seen = generation;
        return !stop;
    }
};

// A renderer that records being called after it was detached.
class DetachableRenderer : public IOverlayRenderer {
public:
    explicit DetachableRenderer(ReplacementRun& run) : run_(run) {}

    void notifyOverlayUpdated(OverlayType) override
    {
        if (detached.load()) {
            run_.callsAfterDetach++;
        }
        {
            std::lock_guard<std::mutex> guard(run_.mutex);
            run_.notifications++;
            if (std::this_thread::get_id() != run_.replacer) {
                callsFromWriters++;
            }
            run_.changed.notify_all();
        }
        if (detached.load()) {
            run_.callsAfterDetach++;
        }
    }

    std::atomic<bool> detached{false};
    int callsFromWriters = 0; // under run.mutex

private:
    ReplacementRun& run_;
};

// Statistics from one thread, the status line from two (one also switching it
// on and off), a consumer taking and freeing surfaces after each notification
// as a render thread does, and the renderer replaced and deleted a thousand
// times, each time once a writer has reached it. Each old renderer is deleted
// as soon as setOverlayRenderer returns: a call still in flight would be a use
// after free, and a surface freed twice or never shows under the sanitizers.
TEST_F(OverlayManagerTest, RendererReplacedWhileWritersRunAndAConsumerTakesSurfaces)
{
    PixelFormatHold format;
    OverlayManager manager;
    ReplacementRun run;
    run.replacer = std::this_thread::get_id();
    manager.setOverlayState(OverlayPerformanceStats, true);
    manager.setOverlayState(OverlayStatusUpdate, true);

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        char text[64];
        int frame = 0;
        for (long seen = 0; run.next(seen);) {
            for (int k = 0; k < 3; k++, frame++) {
                std::snprintf(text, sizeof(text), "Frames: %d  Dropped: %d", frame, frame / 7);
                manager.updateOverlayText(OverlayPerformanceStats, text);
            }
        }
    });
    threads.emplace_back([&] {
        for (long seen = 0; run.next(seen);) {
            manager.updateOverlayText(OverlayStatusUpdate, seen % 2 ? "Poor connection" : "Slow connection to host");
        }
    });
    threads.emplace_back([&] {
        for (long seen = 0; run.next(seen);) {
            manager.setOverlayState(OverlayStatusUpdate, seen % 4 != 0);
            manager.updateOverlayText(OverlayStatusUpdate, "Gamepad mouse mode active");
            // A whole text, never a mix of two.
            const std::string text = manager.getOverlayText(OverlayStatusUpdate);
            EXPECT_TRUE(text.empty() || text == "Poor connection" || text == "Slow connection to host" ||
                        text == "Gamepad mouse mode active")
                << text;
        }
    });
    threads.emplace_back([&] {
        long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(run.mutex);
                run.changed.wait(lock, [&] { return run.stop || run.notifications != seen; });
                if (run.stop) {
                    return;
                }
                seen = run.notifications;
            }
            for (OverlayType type : {OverlayPerformanceStats, OverlayStatusUpdate}) {
                SDL_Surface* surface = manager.getUpdatedOverlaySurface(type);
                if (surface == nullptr) {
                    continue;
                }
                // Touch both ends of every row, so a surface already freed is caught.
                EXPECT_EQ(surface->format->format, static_cast<Uint32>(SDL_PIXELFORMAT_ARGB8888));
                volatile Uint8 sink = 0;
                for (int y = 0; y < surface->h; y++) {
                    const Uint8* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
                    sink = sink + row[0] + row[surface->w * 4 - 1];
                }
                SDL_FreeSurface(surface);
                run.bump(run.surfacesTaken);
            }
        }
    });

    auto waitFor = [&run](auto done) {
        std::unique_lock<std::mutex> lock(run.mutex);
        return run.changed.wait_for(lock, std::chrono::seconds(60), done);
    };

    auto* current = new DetachableRenderer(run);
    manager.setOverlayRenderer(current);
    run.bump(run.generation);
    for (int i = 0; i < 1000; i++) {
        if (!waitFor([current] { return current->callsFromWriters > 0; })) {
            ADD_FAILURE() << "no writer reached renderer " << i;
            break;
        }
        auto* next = new DetachableRenderer(run);
        manager.setOverlayRenderer(next);
        current->detached = true;
        delete current;
        current = next;
        run.bump(run.generation);
    }

    // Nothing clears surfaces while the last renderer stays: the consumer
    // gets at least the one of the last round.
    EXPECT_TRUE(waitFor([&run] { return run.surfacesTaken > 0; }));
    manager.setOverlayRenderer(nullptr);
    current->detached = true;
    delete current;

    {
        std::lock_guard<std::mutex> guard(run.mutex);
        run.stop = true;
        run.changed.notify_all();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(run.callsAfterDetach.load(), 0);
}

} // namespace
