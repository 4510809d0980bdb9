// One detached thread per CreateThread call.
#include "thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

std::atomic<bool> createThreadFails{false};
std::mutex threadsMutex;
std::condition_variable threadsDone;
int runningThreads = 0;
std::atomic<std::uintptr_t> nextThreadHandle{0x1000};

}  // namespace platform

using namespace platform;

HANDLE CreateThread(void *, std::size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD, DWORD *threadId)
{
    if (start == nullptr || createThreadFails.load())
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        ++runningThreads;
    }
    try {
        std::thread([start, parameter] {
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
    std::uintptr_t handle = nextThreadHandle.fetch_add(4);
    if (threadId != nullptr)
        *threadId = DWORD(handle);
    return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE handle)
{
    return handle != nullptr ? TRUE : FALSE;
}
