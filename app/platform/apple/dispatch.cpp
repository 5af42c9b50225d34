// The main dispatch queue, drained by the session's SDL event loop.
#include <dispatch/dispatch.h>

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Carries no state: the queue's address is just a handle, and the blocks wait in `pending`.
struct QvDispatchQueue {};

// A reference-counted piece of work. The count starts at 1 for whoever creates it, and
// Block_release deletes the block when it reaches 0.
struct QvDispatchBlock {
    std::function<void()> work;
    std::atomic<long> count{1};
    std::atomic<bool> cancelled{false};
};

namespace {

QvDispatchQueue mainQueue;

std::mutex queueLock;
std::deque<dispatch_block_t> pending;

std::mutex mainThreadLock;
std::thread::id mainThreadId;
bool mainThreadKnown = false;

// 0 means no event type could be registered.
std::atomic<uint32_t> wakeEventType{0};

uint32_t registeredWakeEventType()
{
    static std::once_flag once;
    // Registration is tried once per process. If it fails the type stays 0, and later calls do not
    // try again.
    std::call_once(once, [] {
        Uint32 registered = SDL_RegisterEvents(1);
        // The program pushes SDL_USEREVENT itself without registering it;
        // the first registration hands out that same number.
        if (registered == SDL_USEREVENT) {
            registered = SDL_RegisterEvents(1);
        }
        if (registered != Uint32(-1)) {
            wakeEventType.store(registered, std::memory_order_release);
        }
    });
    return wakeEventType.load(std::memory_order_acquire);
}

// The loop sleeps in SDL_WaitEventTimeout; an event of our own type ends
// the wait so queued work runs within one turn, not after the timeout.
void wakeMainThread()
{
    const uint32_t type = registeredWakeEventType();
    // Without a type or SDL's event system there is no loop to wake. The block stays in `pending`
    // and runs at the next drain.
    if (type == 0 || SDL_WasInit(SDL_INIT_EVENTS) == 0) {
        return;
    }
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
}

}  // namespace

dispatch_queue_t dispatch_get_main_queue()
{
    return &mainQueue;
}

dispatch_block_t dispatch_block_create(dispatch_block_flags_t, std::function<void()> work)
{
    auto* block = new QvDispatchBlock;
    block->work = std::move(work);
    return block;
}

dispatch_block_t Block_copy(dispatch_block_t block)
{
    if (block != nullptr) {
        block->count.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void Block_release(dispatch_block_t block)
{
    // acq_rel makes the writes of threads that released earlier visible to the one that deletes.
    if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete block;
    }
}

// The queue argument is ignored; all work goes to the main queue. The block may be queued from any
// thread and more than once.
void dispatch_async(dispatch_queue_t, dispatch_block_t block)
{
    if (block == nullptr) {
        return;
    }
    // The queue's own reference, given back in drainMainQueue(). It is taken before the push
    // because the main thread may run and release the block as soon as it is in the list.
    Block_copy(block);
    {
        std::lock_guard<std::mutex> lock(queueLock);
        pending.push_back(block);
    }
    wakeMainThread();
}

void dispatch_async(dispatch_queue_t queue, std::function<void()> work)
{
    dispatch_block_t block = dispatch_block_create(0, std::move(work));
    dispatch_async(queue, block);
    // Drops the creator's reference; the queue's keeps the block alive until it has run.
    Block_release(block);
}

void dispatch_sync(dispatch_queue_t queue, std::function<void()> work)
{
    // Queuing from the main thread would wait for a drain that this same thread has to do, and
    // hang. Running inline also means the work overtakes blocks already pending.
    if (qvapple::isMainThread()) {
        work();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneCond;
    bool done = false;
    // Capturing locals by reference works because this function does not return before `done` is
    // set. Notifying with doneLock held matters too: the waiter cannot wake, return and destroy
    // the condition variable while notify_one() is still using it.
    dispatch_async(queue, [&] {
        work();
        std::lock_guard<std::mutex> lock(doneLock);
        done = true;
        doneCond.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneLock);
    doneCond.wait(lock, [&] { return done; });
}

void dispatch_block_cancel(dispatch_block_t block)
{
    if (block != nullptr) {
        // Sets a flag and no more: the block stays queued and is skipped when its turn comes,
        // while one already running goes on unless it tests the flag itself. Nothing clears the
        // flag, so queuing the block again will not run it.
        block->cancelled.store(true, std::memory_order_release);
    }
}

long dispatch_block_testcancel(dispatch_block_t block)
{
    return block != nullptr && block->cancelled.load(std::memory_order_acquire) ? 1 : 0;
}

namespace qvapple {

void markMainThread()
{
    std::lock_guard<std::mutex> lock(mainThreadLock);
    mainThreadId = std::this_thread::get_id();
    mainThreadKnown = true;
}

bool isMainThread()
{
    std::lock_guard<std::mutex> lock(mainThreadLock);
    return mainThreadKnown && mainThreadId == std::this_thread::get_id();
}

int drainMainQueue()
{
    {
        std::lock_guard<std::mutex> lock(mainThreadLock);
        // If markMainThread() was not called, the first thread to drain becomes the main thread.
        // Later drains do not change that.
        if (!mainThreadKnown) {
            mainThreadId = std::this_thread::get_id();
            mainThreadKnown = true;
        }
    }
    std::deque<dispatch_block_t> batch;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        // Taking the whole list at once lets blocks run without queueLock, so they can queue more
        // work. What they add waits for the next drain, so a block that requeues itself cannot
        // keep this call from returning.
        batch.swap(pending);
    }
    int ran = 0;
    for (dispatch_block_t block : batch) {
        // Checked at the last moment: a cancel that lands before the block
        // starts wins.
        if (!block->cancelled.load(std::memory_order_acquire)) {
            block->work();
            ++ran;
        }
        // Cancelled blocks are released as well, though they are not counted in the result.
        Block_release(block);
    }
    return ran;
}

uint32_t mainQueueWakeEventType()
{
    return registeredWakeEventType();
}

int pendingMainQueueBlocks()
{
    std::lock_guard<std::mutex> lock(queueLock);
    // Blocks that a running drain has already taken are not included.
    return int(pending.size());
}

}  // namespace qvapple
