// Window messages: the types, message numbers and the two send / post calls
// through which the pages, the sheet and the job runner talk. No Qt in this
// header, so that code outside the user interface (the job runner) can use it.
#pragma once

#include <cstdint>

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using BOOL = int;
using DWORD = std::uint32_t;

struct HWND__;
using HWND = HWND__ *;   // names a window; null names none

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;

// Sends a message to a window and returns its answer. From the thread that
// owns the window the handler runs at once; from any other thread the call
// blocks until the window's thread has handled the message. A window that no
// longer exists (or never did) gets nothing, and the result is 0.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues a message for the window's thread and returns at once; FALSE when the
// window does not exist.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
