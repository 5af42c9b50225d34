#include "RecycleList.h"

#include <cstring>

namespace {

void* nextOf(void* block)
{
    void* next;
    memcpy(&next, block, sizeof(next));
    return next;
}

void setNext(void* block, void* next)
{
    memcpy(block, &next, sizeof(next));
}

} // namespace

void RlInitialize(PRECYCLE_LIST list, int limit)
{
    list->returned.store(nullptr, std::memory_order_relaxed);
    list->ready = nullptr;
    list->count.store(0, std::memory_order_relaxed);
    list->limit = limit;
}

void* RlTake(PRECYCLE_LIST list)
{
    if (list->ready == nullptr) {
        // Only this thread ever removes from the shared list, and it takes the
        // whole list at once: a block cannot leave and come back while a push
        // looks at it, so the pushes need no tagging against reuse.
        if (list->returned.load(std::memory_order_relaxed) == nullptr) {
            return nullptr;
        }
        list->ready = list->returned.exchange(nullptr, std::memory_order_acquire);
        if (list->ready == nullptr) {
            return nullptr;
        }
    }
    void* block = list->ready;
    list->ready = nextOf(block);
    list->count.fetch_sub(1, std::memory_order_relaxed);
    return block;
}

bool RlGive(PRECYCLE_LIST list, void* block)
{
    if (list->count.fetch_add(1, std::memory_order_relaxed) >= list->limit) {
        list->count.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    void* head = list->returned.load(std::memory_order_relaxed);
    do {
        setNext(block, head);
    } while (!list->returned.compare_exchange_weak(head, block, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return true;
}

void RlDrain(PRECYCLE_LIST list, void (*release)(void* block))
{
    for (void* block = RlTake(list); block != nullptr; block = RlTake(list)) {
        release(block);
    }
}
