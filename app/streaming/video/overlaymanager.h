#pragma once

#include <QByteArray>

#include <SDL.h>
#include <SDL_ttf.h>

#include <atomic>
#include <mutex>
#include <string>

namespace Overlay {

enum OverlayType {
    OverlayPerformanceStats = 0,
    OverlayStatusUpdate = 1,
    OverlayMax
};

// What the overlay manager tells a renderer: a new surface for an overlay is
// ready and is to be taken from the manager at the next draw.
class IOverlayRenderer
{
public:
    virtual ~IOverlayRenderer() = default;

    // Called with the manager's renderer lock held: it may take surfaces and
    // read the overlays' state, but must not attach or detach a renderer nor
    // wait for a thread that might.
    virtual void notifyOverlayUpdated(Overlay::OverlayType type) = 0;
};

// The stream's two text overlays (statistics and status line): their state,
// their text rendered with SDL_ttf, and the hand-over of each new surface to
// the current renderer.
//
// Writers live on several threads (decoder, main, protocol), so every
// overlay's text, font and rendering sit behind a lock of that overlay, the
// flags are atomic, and the renderer is only called under a lock that
// setOverlayRenderer also takes. Taking a surface and reading a flag never
// wait.
class OverlayManager
{
public:
    OverlayManager();
    ~OverlayManager();

    OverlayManager(const OverlayManager&) = delete;
    OverlayManager& operator=(const OverlayManager&) = delete;

    bool isOverlayEnabled(OverlayType type);

    // A copy: the buffer itself changes under other threads' writes.
    std::string getOverlayText(OverlayType type);
    int getOverlayMaxTextLength();

    // Stores a copy of text (cut to fit at a character boundary) and renders
    // it when the overlay is enabled.
    void updateOverlayText(OverlayType type, const char* text);
    // Renders the stored text again when the overlay is enabled.
    void setOverlayTextUpdated(OverlayType type);
    void setOverlayState(OverlayType type, bool enabled);

    int getOverlayFontSize(OverlayType type);
    SDL_Color getOverlayColor(OverlayType type);

    // The newest surface not taken yet, or null; the caller frees it.
    SDL_Surface* getUpdatedOverlaySurface(OverlayType type);

    // Returns only once no call into the previous renderer is running, so the
    // caller may delete that renderer right away. A new renderer starts from
    // nothing and is handed every enabled overlay that has text.
    void setOverlayRenderer(IOverlayRenderer* renderer);

    // The text in fgColor outlined by outlineSize pixels of outlineColor, or,
    // when some line is wider than wrapLength, wrapped without the outline.
    // Null for an empty text or when rendering fails; the caller frees it.
    static SDL_Surface* RenderTextOutlinedWrapped(TTF_Font* font, const char* text,
                                                  SDL_Color fgColor, SDL_Color outlineColor,
                                                  int outlineSize, int wrapLength);

private:
    static constexpr int kMaxTextLength = 1024;

    void notifyOverlayUpdated(OverlayType type);
    bool isValidType(OverlayType type) const;

    struct OverlayState {
        std::atomic<bool> enabled{false};
        int fontSize = 0;
        SDL_Color color{};
        // Guards text and font, and makes rendering and publishing one step.
        std::mutex lock;
        char text[kMaxTextLength] = {};
        TTF_Font* font = nullptr;
        std::atomic<SDL_Surface*> surface{nullptr};
    };

    OverlayState m_Overlays[OverlayMax];

    // Held across every call into the renderer.
    std::mutex m_RendererLock;
    IOverlayRenderer* m_OverlayRenderer = nullptr;

    // FreeType creates faces of one library one at a time.
    std::mutex m_FontOpenLock;
    QByteArray m_FontData;
    bool m_TtfInitialized = false;
};

} // namespace Overlay
