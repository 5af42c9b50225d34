// A bounded, interruptible producer/consumer queue over caller-owned links.
// The queue never allocates or frees entries.
#pragma once

#include "Platform.h"
#include "Quorvalen.h"

#define LBQ_SUCCESS 0
#define LBQ_INTERRUPTED 1
#define LBQ_BOUND_EXCEEDED 2
#define LBQ_NO_ELEMENT 3
#define LBQ_USER_WAKE 4

typedef struct _LINKED_BLOCKING_QUEUE {
    PLT_MUTEX mutex;
    PLT_COND cond;
    LINKED_BLOCKING_QUEUE_ENTRY* head;
    LINKED_BLOCKING_QUEUE_ENTRY* tail;
    int sizeBound;
    // Changed under the mutex once the queue is in use; atomic so that LbqGetItemCount can read it
    // without locking.
    std::atomic<int> currentSize;
    bool shutdown;
    // Refuses new offers but lets queued entries still be taken; shutdown, checked first, ends
    // both.
    bool draining;
    // A flag, not a count: two wakes before a waiter runs yield one LBQ_USER_WAKE. The wait
    // reports it ahead of queued entries and clears it.
    bool pendingUserWake;
} LINKED_BLOCKING_QUEUE, *PLINKED_BLOCKING_QUEUE;

int LbqInitializeLinkedBlockingQueue(PLINKED_BLOCKING_QUEUE queue, int sizeBound);
// Returns the entries still linked, for the caller to release.
LINKED_BLOCKING_QUEUE_ENTRY* LbqDestroyLinkedBlockingQueue(PLINKED_BLOCKING_QUEUE queue);
LINKED_BLOCKING_QUEUE_ENTRY* LbqFlushQueueItems(PLINKED_BLOCKING_QUEUE queue);
int LbqOfferQueueItem(PLINKED_BLOCKING_QUEUE queue, void* data, LINKED_BLOCKING_QUEUE_ENTRY* entry);
int LbqPeekQueueElement(PLINKED_BLOCKING_QUEUE queue, void** data);
int LbqPollQueueElement(PLINKED_BLOCKING_QUEUE queue, void** data);
int LbqWaitForQueueElement(PLINKED_BLOCKING_QUEUE queue, void** data);
void LbqSignalQueueShutdown(PLINKED_BLOCKING_QUEUE queue);
void LbqSignalQueueDrain(PLINKED_BLOCKING_QUEUE queue);
void LbqSignalQueueUserWake(PLINKED_BLOCKING_QUEUE queue);
int LbqGetItemCount(PLINKED_BLOCKING_QUEUE queue);
