// One detached thread per CreateThread call.
#include "thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

// Atomic because a test sets it on its own thread while any thread may call CreateThread.
std::atomic<bool> createThreadFails{false};
std::mutex threadsMutex;
std::condition_variable threadsDone;
// Counted under threadsMutex and read by the test seam.
int runningThreads = 0;
std::atomic<std::uintptr_t> nextThreadHandle{0x1000};

// The test seam's latches (closed only by tests): while one is closed a
// new thread waits here before it runs its routine. Guarded by threadsMutex.
int closedThreadLatches = 0;
int threadsAtLatch = 0;
std::condition_variable threadLatchChanged;

namespace {

// Called on the new thread before its routine runs. It returns at once when no latch is closed;
// otherwise it counts itself as held, wakes WaitUntilHeld, and sleeps until every latch is open.
void PassThreadLatch()
{
    std::unique_lock<std::mutex> lock(threadsMutex);
    if (closedThreadLatches == 0)
        return;
    ++threadsAtLatch;
    threadLatchChanged.notify_all();
    threadLatchChanged.wait(lock, [] { return closedThreadLatches == 0; });
    --threadsAtLatch;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateThread(void *, std::size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD, DWORD *threadId)
{
    if (start == nullptr || createThreadFails.load())
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        // Counted before the thread exists, so a routine that finishes at once cannot decrement
        // first and leave the count at -1.
        ++runningThreads;
    }
    try {
        std::thread([start, parameter] {
            PassThreadLatch();
            start(parameter);
            std::lock_guard<std::mutex> lock(threadsMutex);
            --runningThreads;
            threadsDone.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> lock(threadsMutex);
        --runningThreads;
        return nullptr;
    }
    // Each call takes the next value: the first gives 0x1000, the next 0x1004.
    std::uintptr_t handle = nextThreadHandle.fetch_add(4);
    if (threadId != nullptr)
        *threadId = DWORD(handle);
    return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE handle)
{
    // No resource is held, so only null fails.
    return handle != nullptr ? TRUE : FALSE;
}
