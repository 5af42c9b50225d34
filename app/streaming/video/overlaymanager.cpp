#include "streaming/video/overlaymanager.h"

#include "settings/path.h"

#include <cstring>
#include <vector>

using namespace Overlay;

namespace {

constexpr int kOutlineSize = 4;
constexpr int kWrapLength = 1024;
constexpr SDL_Color kOutlineColor = {0, 0, 0, 0xFF};

struct OverlayDefaults {
    int fontSize;
    SDL_Color color;
};

constexpr OverlayDefaults kDefaults[OverlayMax] = {
    {20, {0xD0, 0xD0, 0x00, 0xFF}}, // OverlayPerformanceStats: yellow
    {36, {0xCC, 0x00, 0x00, 0xFF}}, // OverlayStatusUpdate: red
};

// Characters as TTF_MeasureUTF8 counts them: code points, not bytes.
int countCodePoints(const char* text, size_t length)
{
    int count = 0;
    for (size_t i = 0; i < length; i++) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            count++;
        }
    }
    return count;
}

} // namespace

OverlayManager::OverlayManager()
{
    m_FontData = Path::readDataFile("ModeSeven.ttf");

    for (int i = 0; i < OverlayMax; i++) {
        m_Overlays[i].fontSize = kDefaults[i].fontSize;
        m_Overlays[i].color = kDefaults[i].color;
    }

    if (TTF_Init() != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_Init() failed: %s", SDL_GetError());
    }
    else {
        m_TtfInitialized = true;
    }
}

OverlayManager::~OverlayManager()
{
    for (OverlayState& overlay : m_Overlays) {
        SDL_Surface* surface = overlay.surface.exchange(nullptr);
        if (surface != nullptr) {
            SDL_FreeSurface(surface);
        }
        if (overlay.font != nullptr) {
            TTF_CloseFont(overlay.font);
            overlay.font = nullptr;
        }
    }

    // SDL_ttf counts its users: a failed TTF_Init took no count, and giving
    // one back here would shut FreeType down under another user's fonts.
    if (m_TtfInitialized) {
        TTF_Quit();
    }
}

bool OverlayManager::isValidType(OverlayType type) const
{
    return type >= 0 && type < OverlayMax;
}

bool OverlayManager::isOverlayEnabled(OverlayType type)
{
    if (!isValidType(type)) {
        return false;
    }
    return m_Overlays[type].enabled.load();
}

std::string OverlayManager::getOverlayText(OverlayType type)
{
    if (!isValidType(type)) {
        return std::string();
    }
    OverlayState& overlay = m_Overlays[type];
    std::lock_guard<std::mutex> guard(overlay.lock);
    return std::string(overlay.text);
}

int OverlayManager::getOverlayMaxTextLength()
{
    return kMaxTextLength;
}

int OverlayManager::getOverlayFontSize(OverlayType type)
{
    if (!isValidType(type)) {
        return 0;
    }
    return m_Overlays[type].fontSize;
}

SDL_Color OverlayManager::getOverlayColor(OverlayType type)
{
    if (!isValidType(type)) {
        return SDL_Color{};
    }
    return m_Overlays[type].color;
}

void OverlayManager::updateOverlayText(OverlayType type, const char* text)
{
    if (!isValidType(type)) {
        return;
    }
    OverlayState& overlay = m_Overlays[type];
    bool enabled;
    {
        std::lock_guard<std::mutex> guard(overlay.lock);
        SDL_utf8strlcpy(overlay.text, text != nullptr ? text : "", kMaxTextLength);
        enabled = overlay.enabled.load();
    }

    // A text stored while disabled waits for the overlay to be enabled.
    if (enabled) {
        notifyOverlayUpdated(type);
    }
}

void OverlayManager::setOverlayTextUpdated(OverlayType type)
{
    if (isOverlayEnabled(type)) {
        notifyOverlayUpdated(type);
    }
}

void OverlayManager::setOverlayState(OverlayType type, bool enabled)
{
    if (!isValidType(type)) {
        return;
    }
    OverlayState& overlay = m_Overlays[type];
    {
        // The flag and the emptied text change together, so a text another
        // thread stores right after a disable is kept.
        std::lock_guard<std::mutex> guard(overlay.lock);
        if (overlay.enabled.exchange(enabled) == enabled) {
            return;
        }
        if (!enabled) {
            overlay.text[0] = 0;
        }
    }

    notifyOverlayUpdated(type);
}

SDL_Surface* OverlayManager::getUpdatedOverlaySurface(OverlayType type)
{
    if (!isValidType(type)) {
        return nullptr;
    }
    return m_Overlays[type].surface.exchange(nullptr);
}

void OverlayManager::setOverlayRenderer(IOverlayRenderer* renderer)
{
    {
        std::lock_guard<std::mutex> guard(m_RendererLock);
        if (renderer == m_OverlayRenderer) {
            return;
        }
        m_OverlayRenderer = renderer;

        // Surfaces left from before may be stale: while no renderer was
        // attached nothing was rendered. The new renderer gets fresh ones.
        for (OverlayState& overlay : m_Overlays) {
            SDL_Surface* stale = overlay.surface.exchange(nullptr);
            if (stale != nullptr) {
                SDL_FreeSurface(stale);
            }
        }
    }

    if (renderer == nullptr) {
        return;
    }

    // Whatever shows now must show in the new renderer too (a window change
    // replaces the renderer while the status line stays).
    for (int i = 0; i < OverlayMax; i++) {
        OverlayType type = static_cast<OverlayType>(i);
        bool shows;
        {
            std::lock_guard<std::mutex> guard(m_Overlays[i].lock);
            shows = m_Overlays[i].enabled.load() && m_Overlays[i].text[0] != 0;
        }
        if (shows) {
            notifyOverlayUpdated(type);
        }
    }
}

void OverlayManager::notifyOverlayUpdated(OverlayType type)
{
    {
        // Without a renderer nothing would take the surface; the text stays
        // and is rendered once a renderer is attached.
        std::lock_guard<std::mutex> guard(m_RendererLock);
        if (m_OverlayRenderer == nullptr) {
            return;
        }
    }

    OverlayState& overlay = m_Overlays[type];
    SDL_Surface* previous;
    {
        std::lock_guard<std::mutex> guard(overlay.lock);

        if (overlay.font == nullptr) {
            if (m_FontData.isEmpty()) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL overlay font failed to load");
                return;
            }

            std::lock_guard<std::mutex> fontGuard(m_FontOpenLock);
            SDL_RWops* rw = SDL_RWFromConstMem(m_FontData.constData(), m_FontData.size());
            overlay.font = rw != nullptr ? TTF_OpenFontRW(rw, 1, overlay.fontSize) : nullptr;
            if (overlay.font == nullptr) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_OpenFont() failed: %s", SDL_GetError());
                return;
            }
        }

        SDL_Surface* surface = nullptr;
        if (overlay.enabled.load()) {
            surface = RenderTextOutlinedWrapped(overlay.font, overlay.text, overlay.color,
                                                kOutlineColor, kOutlineSize, kWrapLength);
        }

        // Published under the overlay's lock, so the newest surface is always
        // the one rendered last, from the newest text.
        previous = overlay.surface.exchange(surface);
    }

    // Never taken by the renderer: replaced, so ours to free.
    if (previous != nullptr) {
        SDL_FreeSurface(previous);
    }

    std::lock_guard<std::mutex> guard(m_RendererLock);
    if (m_OverlayRenderer != nullptr) {
        m_OverlayRenderer->notifyOverlayUpdated(type);
    }
}

SDL_Surface* OverlayManager::RenderTextOutlinedWrapped(TTF_Font* font, const char* text,
                                                       SDL_Color fgColor, SDL_Color outlineColor,
                                                       int outlineSize, int wrapLength)
{
    if (text == nullptr || text[0] == 0 || font == nullptr) {
        return nullptr;
    }

    int previousOutline = TTF_GetFontOutline(font);
    TTF_SetFontOutline(font, outlineSize);

    // The outline only works on unwrapped lines: a line too wide for
    // wrapLength makes the whole text render plainly, wrapped.
    std::vector<char> line;
    const char* start = text;
    for (;;) {
        const char* end = std::strchr(start, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);

        line.assign(start, start + length);
        line.push_back(0);

        int extent = 0;
        int count = 0;
        if (TTF_MeasureUTF8(font, line.data(), wrapLength, &extent, &count) == 0 &&
            count < countCodePoints(line.data(), length)) {
            TTF_SetFontOutline(font, previousOutline);
            return TTF_RenderUTF8_Blended_Wrapped(font, text, fgColor, wrapLength);
        }

        if (end == nullptr) {
            break;
        }
        start = end + 1;
    }

    SDL_Surface* outlineImage = TTF_RenderUTF8_Blended_Wrapped(font, text, outlineColor, wrapLength);
    TTF_SetFontOutline(font, 0);
    SDL_Surface* fillImage = TTF_RenderUTF8_Blended_Wrapped(font, text, fgColor, wrapLength);
    TTF_SetFontOutline(font, previousOutline);

    if (outlineImage == nullptr || fillImage == nullptr) {
        SDL_FreeSurface(outlineImage);
        SDL_FreeSurface(fillImage);
        return nullptr;
    }

    SDL_Rect dest = {outlineSize, outlineSize, fillImage->w, fillImage->h};
    SDL_UpperBlit(fillImage, nullptr, outlineImage, &dest);
    SDL_FreeSurface(fillImage);
    return outlineImage;
}
