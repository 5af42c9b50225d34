// A bounded list of spare memory blocks for one taking thread and any number
// of returning threads: blocks come back from wherever they were finished with
// (the decoder's thread, say) and are taken again by the thread that fills
// them, without a lock and without going back to the allocator.
//
// A returned block lends its first pointer-sized bytes to the list's link, so
// a block must be at least sizeof(void*) bytes and its contents are not kept.
#pragma once

#include <atomic>

typedef struct _RECYCLE_LIST {
    // Pushed by any thread; taken whole by the taking thread.
    std::atomic<void*> returned;
    // The taking thread's own blocks.
    void* ready;
    // Blocks in both lists together, never more than limit.
    std::atomic<int> count;
    int limit;
} RECYCLE_LIST, *PRECYCLE_LIST;

void RlInitialize(PRECYCLE_LIST list, int limit);
// A spare block, or NULL when there is none. One thread only.
void* RlTake(PRECYCLE_LIST list);
// Keeps the block for a later take: false when the list is full, and the
// caller then frees the block itself. Any thread.
bool RlGive(PRECYCLE_LIST list, void* block);
// Hands every kept block to release; no other thread may use the list then.
void RlDrain(PRECYCLE_LIST list, void (*release)(void* block));
