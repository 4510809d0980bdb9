// The seam through which tests drive the window layer without a person:
// they answer message boxes and file dialogs, make thread starts fail, press
// the wizard's buttons, read and set control texts, read what a window drew
// in its last paint, and save screenshots.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "messages.h"

class CWnd;
class CPropertySheet;
class QImage;
class QWidget;

namespace platform::test {

// ---- Message boxes
struct MessageBoxCall {
    enum Kind { Plain, Error } kind;   // CWnd::MessageBox / AfxMessageBox
    std::string text;
    std::string caption;               // as shown (the application title when none was given)
    UINT type;                         // MB_* flags (buttons and icon)
    HWND owner;                        // the owning window
};
// Every message box goes to the handler, which returns the button (IDOK...).
// Without a handler (the default, or after nullptr) the real box is shown.
void SetMessageBoxHandler(std::function<int(const MessageBoxCall &)> handler);

// Records every message box and answers IDOK while it lives.
class MessageBoxRecorder {
public:
    MessageBoxRecorder();
    ~MessageBoxRecorder();
    std::vector<MessageBoxCall> calls;
    int answer = 1;   // IDOK
};

// ---- File dialogs
struct FileDialogCall {
    bool open;                // open (true) or save (false)
    std::string defaultExt;
    std::string initialName;
    DWORD flags;
    std::string filter;       // as given: "Desc|pattern|...||"
    HWND owner;
};
struct FileDialogAnswer {
    INT_PTR result;           // IDOK or IDCANCEL
    std::string path;         // with IDOK: what GetPathName returns
};
void SetFileDialogHandler(std::function<FileDialogAnswer(const FileDialogCall &)> handler);

// ---- Threads
// While set, CreateThread fails (returns null, runs nothing).
void SetCreateThreadFails(bool fail);
// Threads started by CreateThread that have not yet returned.
int RunningThreads();
// Waits until no such thread runs, processing the window layer's events
// meanwhile; false on timeout, and at once while a closed latch holds one.
bool WaitForThreads(int timeoutMs = 30000);

// Holds every thread that CreateThread starts while a latch is closed
// before it runs its routine, until the test opens the latch. A test that
// needs a job in flight (started, nothing of it done yet) closes a latch,
// starts the job, looks, and opens the latch: the worker's notifications
// can then only come after the look, however the threads are scheduled.
// Made closed; its end opens it. With several latches closed, a thread goes
// on once all are open.
class ThreadLatch {
public:
    ThreadLatch();
    ~ThreadLatch();
    ThreadLatch(const ThreadLatch &) = delete;
    ThreadLatch &operator=(const ThreadLatch &) = delete;
    // Opens this latch; the held threads run once no other one is closed.
    void Open();
    // Waits (without handling events) until `count` threads are held;
    // false on timeout.
    static bool WaitUntilHeld(int count, int timeoutMs = 30000);
    // Threads held now.
    static int Held();

private:
    bool open_ = false;
};

// Messages sent or posted from any thread that wait for the
// user-interface thread to deliver them.
int QueuedMessages();

// ---- Window creation
// While set, the default processing of WM_CREATE fails (returns -1).
void SetDefaultCreateFails(bool fail);

// ---- Events and the sheet
// Delivers posted messages and other pending events.
void Pump();
// Runs `script` inside the next modal loop (a sheet's DoModal), after the
// events pending at its start have been delivered.
void RunInModalLoop(std::function<void()> script);
// The sheet whose window exists, most recently created; null when none.
CPropertySheet *CurrentSheet();

enum class WizardButton { Back, Next, Finish, Cancel, Help };
// Presses the button as a click would (nothing when hidden or disabled) and
// delivers the events that follow; true when it was pressed.
bool Press(CPropertySheet &sheet, WizardButton button);
bool IsEnabled(CPropertySheet &sheet, WizardButton button);
bool IsVisible(CPropertySheet &sheet, WizardButton button);
std::string ButtonText(CPropertySheet &sheet, WizardButton button);

// Control text of a window's child by id (edit, static, button, combo box:
// setting selects the first row that begins with the text).
bool SetControlText(CWnd *window, int id, const std::string &text);
std::string ControlText(CWnd *window, int id);
// Clicks a button (push or radio) of a window by id.
bool ClickControl(CWnd *window, int id);
// The Qt widget of a window (null when none), and the window of a widget
// (null when it is none of the layer's windows).
QWidget *WidgetOf(HWND window);
HWND HandleOf(const QWidget *widget);

// ---- Painting
struct TextOutRecord {
    std::string text;
    int x, y;
    int cx, cy;          // the extent of the text as drawn
    std::string face;   // the face asked for
    int height, weight;
    bool italic;
    COLORREF color;
    int bkMode;
};
struct ImageRecord {
    int x, y, width, height;
    UINT style;
};
struct PaintRecord {
    int paints = 0;   // WM_PAINT handlers run so far
    std::vector<TextOutRecord> texts;   // of the last paint
    std::vector<ImageRecord> images;    // of the last paint
};
// What the window drew in its last paint.
PaintRecord LastPaint(HWND window);
// Paints the window now (and so refreshes its record).
void PaintNow(CWnd *window);

// ---- Resources
// Makes `image` bitmap resource `id` for CBitmap::LoadBitmap (ahead of the
// program's own); a null image removes it again.
void RegisterBitmap(UINT id, const QImage &image);

// ---- Screenshots
QImage Grab(CPropertySheet &sheet);
// Saves the sheet as <SCREENSHOT_DIR>/<name>.png when SCREENSHOT_DIR is set;
// true when saved.
bool SaveScreenshot(CPropertySheet &sheet, const std::string &name);

}  // namespace platform::test
