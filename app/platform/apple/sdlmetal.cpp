// SDL's Metal view on the stand-in: a layer bound to the window.
#include <QuartzCore/QuartzCore.h>
#include <qvapple/sdlmetal.h>

namespace {

struct MetalView {
    SDL_Window* window;
    CAMetalLayer* layer;  // owned
};

}  // namespace

namespace qvapple {

SDL_MetalView metalCreateView(SDL_Window* window)
{
    if (window == nullptr) {
        SDL_SetError("Invalid window");
        return nullptr;
    }
    auto* view = new MetalView{window, new CAMetalLayer};
    view->layer->setWindow(window);
    return view;
}

void metalDestroyView(SDL_MetalView view)
{
    auto* metalView = static_cast<MetalView*>(view);
    if (metalView == nullptr) {
        return;
    }
    // Drawables still in flight keep the layer; it stops showing anywhere.
    metalView->layer->setWindow(nullptr);
    metalView->layer->release();
    delete metalView;
}

void* metalGetLayer(SDL_MetalView view)
{
    auto* metalView = static_cast<MetalView*>(view);
    return metalView != nullptr ? metalView->layer : nullptr;
}

void metalGetDrawableSize(SDL_Window* window, int* width, int* height)
{
    SDL_GetWindowSizeInPixels(window, width, height);
}

}  // namespace qvapple
