// The part of libdispatch the VideoToolbox renderers use, on a stand-in: the
// main queue only, with cancellable blocks.
//
// Blocks are counted objects holding a C++ callable (this compiler has no
// block literals). The main queue is a list that the main thread drains:
// every dispatch_async wakes the SDL event loop with an event of its own
// type, and the session's loop runs qvapple::drainMainQueue() on every turn,
// as the AppKit run loop would service the queue. A block cancelled before it
// starts never runs.
#pragma once

#include <cstdint>
#include <functional>

typedef struct QvDispatchQueue* dispatch_queue_t;
typedef struct QvDispatchBlock* dispatch_block_t;
typedef unsigned long dispatch_block_flags_t;

enum : dispatch_block_flags_t {
    DISPATCH_BLOCK_BARRIER = 0x1,
    DISPATCH_BLOCK_DETACHED = 0x2,
    DISPATCH_BLOCK_ASSIGN_CURRENT = 0x4,
    DISPATCH_BLOCK_NO_QOS_CLASS = 0x8,
    DISPATCH_BLOCK_INHERIT_QOS_CLASS = 0x10,
    DISPATCH_BLOCK_ENFORCE_QOS_CLASS = 0x20,
};

dispatch_queue_t dispatch_get_main_queue();

// A new block (count 1, released with Block_release) that runs `work`.
dispatch_block_t dispatch_block_create(dispatch_block_flags_t flags, std::function<void()> work);
// Keeps a reference until the block has run or has been dropped cancelled.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// A one-off piece of work, as a block literal passed to dispatch_async.
void dispatch_async(dispatch_queue_t queue, std::function<void()> work);
// Runs `work` on the main queue and waits for it; on the main thread it runs
// at once.
void dispatch_sync(dispatch_queue_t queue, std::function<void()> work);

// A block not yet started never runs; one running finishes.
void dispatch_block_cancel(dispatch_block_t block);
long dispatch_block_testcancel(dispatch_block_t block);

dispatch_block_t Block_copy(dispatch_block_t block);
void Block_release(dispatch_block_t block);

namespace qvapple {

// The thread that drains the main queue: the first thread that calls
// drainMainQueue or markMainThread. Tests that drain on a thread of their
// own mark it first.
void markMainThread();
bool isMainThread();

// Runs every block queued before this call, in order, on the calling
// thread; blocks they queue wait for the next drain. Returns how many ran.
int drainMainQueue();

// The SDL event type that wakes the event loop for the main queue (never
// SDL_USEREVENT, which the program uses unregistered). The loop ignores it
// otherwise.
uint32_t mainQueueWakeEventType();

// How many blocks wait (tests).
int pendingMainQueueBlocks();

}  // namespace qvapple
