// Process-wide start-up and the allocator table every transport allocation goes through.
#include <cstdlib>

#include "enet/enet.h"

// Sends the transport's allocations through one replaceable table that starts with the C library's
// functions. Replace it before anything is allocated, or memory would be freed by the wrong
// allocator.
static ENetCallbacks callbacks = {malloc, free, abort};

int enet_initialize_with_callbacks(ENetVersion version, const ENetCallbacks* inits)
{
    if (version < ENET_VERSION_CREATE(1, 3, 0))
        return -1;

    if (inits->malloc != nullptr || inits->free != nullptr) {
        // The pair must be replaced together or not at all.
        if (inits->malloc == nullptr || inits->free == nullptr)
            return -1;

        callbacks.malloc = inits->malloc;
        callbacks.free = inits->free;
    }

    if (inits->no_memory != nullptr)
        callbacks.no_memory = inits->no_memory;

    return enet_initialize();
}

ENetVersion enet_linked_version(void)
{
    return ENET_VERSION;
}

void* enet_malloc(size_t size)
{
    void* memory = callbacks.malloc(size);

    // The default handler aborts; if a custom one returns, the caller gets null.
    if (memory == nullptr)
        callbacks.no_memory();

    return memory;
}

void enet_free(void* memory)
{
    callbacks.free(memory);
}

int enet_initialize(void)
{
    return 0;
}

void enet_deinitialize(void)
{
}
