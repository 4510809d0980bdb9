// The job runner: carries out one job of the wizard on a thread of its own and
// tells the job page about each finished step and about the end of the job.
// Its only contact with the user interface is the two notifications below,
// sent to JobPageWindow; any window that answers them can drive it.
#pragma once

#include <cstdint>

#include "winmsg.h"

// The job kinds of the choice page; a job kind names one of them.
enum : uint32_t {
    JOB_SERVER_CERTIFICATE = 4,
    JOB_HOST_KEY = 8,
    JOB_CA_ROOT_CERTIFICATE = 16,
    JOB_SIGNING_REQUEST = 32,
    JOB_IMPORT_CERTIFICATE = 64
};

// Sent (never posted) to JobPageWindow from the runner's thread; the runner
// waits until the page has handled each.
//   done: wParam 0, lParam 0; the outcome stands in CertJob and the report globals.
//   progress: wParam the step just finished, lParam the operation's number of steps.
constexpr UINT WM_JOB_DONE = WM_USER + 2;
constexpr UINT WM_JOB_PROGRESS = WM_USER + 3;

// The job page's window, written by the page before it starts the runner.
extern HWND JobPageWindow;

// Thread routine: the parameter carries the job kind (only its low 8 bits
// count; the first of the bits 4, 8, 16, 32, 64 that is set chooses the job,
// none runs no job). Runs the job, sends the done notification once and
// returns 0.
DWORD JobThreadProc(void *param);

// The progress callback handed to every operation: sends the progress
// notification and returns the page's answer.
int32_t ReportProgress(int32_t step, int32_t total);
