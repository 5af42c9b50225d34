#include "LinkedBlockingQueue.h"

#include <string.h>

namespace {

void* removeHead(PLINKED_BLOCKING_QUEUE queue)
{
    LINKED_BLOCKING_QUEUE_ENTRY* entry = queue->head;
    queue->head = entry->next;
    queue->currentSize--;
    if (queue->head != nullptr) {
        queue->head->previous = nullptr;
    }
    else {
        queue->tail = nullptr;
    }
    return entry->data;
}

// Shared by peek and poll: the same checks, with or without removal.
int takeHead(PLINKED_BLOCKING_QUEUE queue, void** data, bool remove)
{
    PltLockMutex(&queue->mutex);
    int result;
    if (queue->shutdown) {
        result = LBQ_INTERRUPTED;
    }
    else if (queue->head != nullptr) {
        *data = remove ? removeHead(queue) : queue->head->data;
        result = LBQ_SUCCESS;
    }
    else {
        result = queue->draining ? LBQ_INTERRUPTED : LBQ_NO_ELEMENT;
    }
    PltUnlockMutex(&queue->mutex);
    return result;
}

} // namespace

int LbqInitializeLinkedBlockingQueue(PLINKED_BLOCKING_QUEUE queue, int sizeBound)
{
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->currentSize = 0;
    queue->shutdown = false;
    queue->draining = false;
    queue->pendingUserWake = false;
    queue->sizeBound = sizeBound;

    int err = PltCreateMutex(&queue->mutex);
    if (err != 0) {
        return err;
    }
    err = PltCreateConditionVariable(&queue->cond);
    if (err != 0) {
        PltDeleteMutex(&queue->mutex);
        return err;
    }
    return 0;
}

LINKED_BLOCKING_QUEUE_ENTRY* LbqDestroyLinkedBlockingQueue(PLINKED_BLOCKING_QUEUE queue)
{
    PltDeleteConditionVariable(&queue->cond);
    PltDeleteMutex(&queue->mutex);
    return queue->head;
}

LINKED_BLOCKING_QUEUE_ENTRY* LbqFlushQueueItems(PLINKED_BLOCKING_QUEUE queue)
{
    PltLockMutex(&queue->mutex);
    LINKED_BLOCKING_QUEUE_ENTRY* head = queue->head;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->currentSize = 0;
    PltUnlockMutex(&queue->mutex);
    return head;
}

int LbqOfferQueueItem(PLINKED_BLOCKING_QUEUE queue, void* data, LINKED_BLOCKING_QUEUE_ENTRY* entry)
{
    entry->next = nullptr;
    entry->data = data;

    PltLockMutex(&queue->mutex);

    if (queue->shutdown || queue->draining) {
        PltUnlockMutex(&queue->mutex);
        return LBQ_INTERRUPTED;
    }

    if (queue->currentSize == queue->sizeBound) {
        PltUnlockMutex(&queue->mutex);
        return LBQ_BOUND_EXCEEDED;
    }

    bool wasEmpty = queue->head == nullptr;
    if (wasEmpty) {
        queue->head = entry;
    }
    else {
        queue->tail->next = entry;
    }
    entry->previous = queue->tail;
    queue->tail = entry;
    queue->currentSize++;

    PltUnlockMutex(&queue->mutex);

    // Waiters only block while the queue is empty; a waiter that takes an
    // entry and leaves more behind passes the wake-up on (see the wait).
    if (wasEmpty) {
        PltSignalConditionVariable(&queue->cond);
    }
    return LBQ_SUCCESS;
}

int LbqPeekQueueElement(PLINKED_BLOCKING_QUEUE queue, void** data)
{
    return takeHead(queue, data, false);
}

int LbqPollQueueElement(PLINKED_BLOCKING_QUEUE queue, void** data)
{
    return takeHead(queue, data, true);
}

int LbqWaitForQueueElement(PLINKED_BLOCKING_QUEUE queue, void** data)
{
    PltLockMutex(&queue->mutex);

    while (queue->head == nullptr && !queue->draining && !queue->shutdown &&
           !queue->pendingUserWake) {
        PltWaitForConditionVariable(&queue->cond, &queue->mutex);
    }

    int result;
    bool moreQueued = false;
    if (queue->shutdown) {
        result = LBQ_INTERRUPTED;
    }
    else if (queue->pendingUserWake) {
        queue->pendingUserWake = false;
        result = LBQ_USER_WAKE;
    }
    else if (queue->head == nullptr) {
        result = LBQ_INTERRUPTED;
    }
    else {
        *data = removeHead(queue);
        result = LBQ_SUCCESS;
        moreQueued = queue->head != nullptr;
    }

    PltUnlockMutex(&queue->mutex);

    // Offers into a non-empty queue wake nobody. With several waiters, two
    // quick offers would leave the second entry waiting beside a sleeping
    // waiter, so whoever takes one of several wakes the next waiter.
    if (moreQueued) {
        PltSignalConditionVariable(&queue->cond);
    }
    return result;
}

void LbqSignalQueueShutdown(PLINKED_BLOCKING_QUEUE queue)
{
    PltLockMutex(&queue->mutex);
    queue->shutdown = true;
    PltUnlockMutex(&queue->mutex);
    // Every waiter must give up, not only the first to wake.
    PltBroadcastConditionVariable(&queue->cond);
}

void LbqSignalQueueDrain(PLINKED_BLOCKING_QUEUE queue)
{
    PltLockMutex(&queue->mutex);
    queue->draining = true;
    PltUnlockMutex(&queue->mutex);
    // Every waiter takes what is left or learns that nothing will come.
    PltBroadcastConditionVariable(&queue->cond);
}

void LbqSignalQueueUserWake(PLINKED_BLOCKING_QUEUE queue)
{
    PltLockMutex(&queue->mutex);
    queue->pendingUserWake = true;
    PltUnlockMutex(&queue->mutex);
    PltSignalConditionVariable(&queue->cond);
}

int LbqGetItemCount(PLINKED_BLOCKING_QUEUE queue)
{
    return queue->currentSize;
}
