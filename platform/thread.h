// Threads: one detached thread per call. No Qt here.
#pragma once

#include <cstddef>

#include "winmsg.h"

using HANDLE = void *;
using LPVOID = void *;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// Starts `start(parameter)` on a new detached thread. Returns a non-null
// handle-like value, or null when the thread could not be started (then
// nothing runs). attributes, stackSize and flags are accepted and ignored
// (the thread runs at once, unless a test holds it: test_seam.h); *threadId,
// when given, gets a number for it.
HANDLE CreateThread(void *attributes, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, DWORD *threadId);
// Nothing to release; TRUE for a handle CreateThread gave.
BOOL CloseHandle(HANDLE handle);
