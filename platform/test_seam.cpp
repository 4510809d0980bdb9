// The test seam.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "internal.h"
#include "sheet.h"
#include "test_seam.h"

namespace platform {

// These are defined in thread.cpp. Every one except the atomic flag is read and written only under
// threadsMutex, which is why RunningThreads, LatchHoldsThreads and the latch methods all lock it.
extern std::atomic<bool> createThreadFails;
extern std::mutex threadsMutex;
extern int runningThreads;
extern int closedThreadLatches;
extern int threadsAtLatch;
extern std::condition_variable threadLatchChanged;
int QueuedCalls();

namespace {
// When this is empty, ShowMessageBox falls back to the real box.
std::function<int(const test::MessageBoxCall &)> messageBoxHandler;
// Holds at most one pending script. A second RunInModalLoop before the next modal loop replaces
// the first.
std::function<void()> modalScript;
}  // namespace

// A function-local static, so it is constructed on first use. The same object is both set here and
// read by the file dialog code.
std::function<test::FileDialogAnswer(const test::FileDialogCall &)> &FileDialogHandler()
{
    static std::function<test::FileDialogAnswer(const test::FileDialogCall &)> handler;
    return handler;
}

int ShowMessageBox(const test::MessageBoxCall &call)
{
    if (messageBoxHandler)
        return messageBoxHandler(call);
    return ShowRealMessageBox(call);
}

// Swapping leaves modalScript empty, so each script is handed out at most once: the first modal
// loop that asks takes it, and later loops get an empty function.
std::function<void()> TakeModalScript()
{
    std::function<void()> script;
    std::swap(script, modalScript);
    return script;
}

namespace test {

bool defaultCreateFails = false;

void SetMessageBoxHandler(std::function<int(const MessageBoxCall &)> handler)
{
    messageBoxHandler = std::move(handler);
}

// The handler captures this, so it is valid only while the recorder lives. Only one handler exists
// at a time: a second recorder replaces the first, and destroying either one clears it.
MessageBoxRecorder::MessageBoxRecorder()
{
    SetMessageBoxHandler([this](const MessageBoxCall &call) {
        calls.push_back(call);
        return answer;
    });
}

MessageBoxRecorder::~MessageBoxRecorder()
{
    SetMessageBoxHandler(nullptr);
}

void SetFileDialogHandler(std::function<FileDialogAnswer(const FileDialogCall &)> handler)
{
    FileDialogHandler() = std::move(handler);
}

void SetCreateThreadFails(bool fail)
{
    createThreadFails = fail;
}

int RunningThreads()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    return runningThreads;
}

namespace {
// True when a thread is parked at a closed latch. WaitForThreads then cannot succeed however long
// it waits, because only the test can open the latch.
bool LatchHoldsThreads()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    return closedThreadLatches > 0 && threadsAtLatch > 0;
}
}  // namespace

// Polls every 2 ms, pumping events each round so that workers blocked in SendMessage get their
// answers. The final Pump delivers what the last thread posted just before it finished.
bool WaitForThreads(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (RunningThreads() > 0) {
        if (timer.elapsed() > timeoutMs || LatchHoldsThreads())
            return false;
        Pump();
        QThread::msleep(2);
    }
    Pump();
    return true;
}

// Each latch adds one to the shared count. Threads pass only when the count is back to zero.
ThreadLatch::ThreadLatch()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    ++closedThreadLatches;
}

ThreadLatch::~ThreadLatch()
{
    Open();
}

// Guarded by open_, so the destructor after an explicit Open does not decrement twice. notify_all
// wakes held threads, which go on only if no other latch is closed.
void ThreadLatch::Open()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (open_)
        return;
    open_ = true;
    --closedThreadLatches;
    threadLatchChanged.notify_all();
}

// Woken by PassThreadLatch's notification. It pumps no events, so posted messages stay queued
// meanwhile.
bool ThreadLatch::WaitUntilHeld(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(threadsMutex);
    return threadLatchChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [count] { return threadsAtLatch >= count; });
}

int ThreadLatch::Held()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    return threadsAtLatch;
}

int QueuedMessages()
{
    return QueuedCalls();
}

void SetDefaultCreateFails(bool fail)
{
    defaultCreateFails = fail;
}

// Three rounds, so events posted by handlers in one round are delivered in the next. A chain
// longer than three hops may still be pending on return.
void Pump()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void RunInModalLoop(std::function<void()> script)
{
    modalScript = std::move(script);
}

// Keeps the last sheet found in the order QApplication lists its top-level widgets. Null when none
// is registered as a sheet.
CPropertySheet *CurrentSheet()
{
    CPropertySheet *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        WindowRecord *r = FindRecord(w);
        if (r != nullptr && r->kind == WindowKind::Sheet)
            found = static_cast<CPropertySheet *>(r->object);
    }
    return found;
}

namespace {

// An unknown enum value gives 0.
int ButtonId(WizardButton button)
{
    switch (button) {
    case WizardButton::Back: return ID_WIZBACK;
    case WizardButton::Next: return ID_WIZNEXT;
    case WizardButton::Finish: return ID_WIZFINISH;
    case WizardButton::Cancel: return IDCANCEL;
    case WizardButton::Help: return 1100;
    }
    return 0;
}

// Null when the sheet has no child with that id, or when that child is not a button.
QAbstractButton *ButtonOf(CPropertySheet &sheet, WizardButton button)
{
    CWnd *item = sheet.GetDlgItem(ButtonId(button));
    WindowRecord *r = item != nullptr ? FindRecord(item->m_hWnd) : nullptr;
    return r != nullptr ? qobject_cast<QAbstractButton *>(r->widget.data()) : nullptr;
}

}  // namespace

// Pumps first so that pending enable and show changes reach the button. Visibility is tested
// against its parent, so a sheet that is itself not on screen can still be driven.
bool Press(CPropertySheet &sheet, WizardButton button)
{
    Pump();
    QAbstractButton *b = ButtonOf(sheet, button);
    if (b == nullptr || !b->isVisibleTo(b->parentWidget()) || !b->isEnabled())
        return false;
    b->click();
    Pump();
    return true;
}

bool IsEnabled(CPropertySheet &sheet, WizardButton button)
{
    QAbstractButton *b = ButtonOf(sheet, button);
    return b != nullptr && b->isEnabled();
}

bool IsVisible(CPropertySheet &sheet, WizardButton button)
{
    QAbstractButton *b = ButtonOf(sheet, button);
    return b != nullptr && b->isVisibleTo(b->parentWidget());
}

std::string ButtonText(CPropertySheet &sheet, WizardButton button)
{
    QAbstractButton *b = ButtonOf(sheet, button);
    return b != nullptr ? FromQt(b->text()) : std::string();
}

// For a combo box the text goes through CB_SELECTSTRING with WPARAM(-1), a search from the start,
// and the result is false when no row matches. Other controls get their text set directly through
// SetWindowTextOf, not through a WM_SETTEXT message.
bool SetControlText(CWnd *window, int id, const std::string &text)
{
    CWnd *item = window != nullptr ? window->GetDlgItem(id) : nullptr;
    WindowRecord *r = item != nullptr ? FindRecord(item->m_hWnd) : nullptr;
    if (r == nullptr)
        return false;
    if (r->kind == WindowKind::ComboBox)
        return item->SendMessage(CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(text.c_str())) != CB_ERR;
    SetWindowTextOf(*r, text);
    return true;
}

std::string ControlText(CWnd *window, int id)
{
    CWnd *item = window != nullptr ? window->GetDlgItem(id) : nullptr;
    WindowRecord *r = item != nullptr ? FindRecord(item->m_hWnd) : nullptr;
    return r != nullptr ? WindowText(*r) : std::string();
}

// Unlike Press, this does not check visibility, only that the control is a button and enabled.
bool ClickControl(CWnd *window, int id)
{
    CWnd *item = window != nullptr ? window->GetDlgItem(id) : nullptr;
    WindowRecord *r = item != nullptr ? FindRecord(item->m_hWnd) : nullptr;
    auto *b = r != nullptr ? qobject_cast<QAbstractButton *>(r->widget.data()) : nullptr;
    if (b == nullptr || !b->isEnabled())
        return false;
    b->click();
    Pump();
    return true;
}

QWidget *WidgetOf(HWND window)
{
    WindowRecord *r = FindRecord(window);
    return r != nullptr ? r->widget.data() : nullptr;
}

HWND HandleOf(const QWidget *widget)
{
    WindowRecord *r = FindRecord(widget);
    return r != nullptr ? r->handle : nullptr;
}

PaintRecord LastPaint(HWND window)
{
    return PaintRecordOf(window);
}

void PaintNow(CWnd *window)
{
    WindowRecord *r = window != nullptr ? FindRecord(window->m_hWnd) : nullptr;
    if (r == nullptr || !r->widget)
        return;
    // Rendering into an image runs the window's paint handler.
    (void)r->widget->grab();
}

// Returns a null image when the sheet has no live window, which SaveScreenshot treats as failure.
QImage Grab(CPropertySheet &sheet)
{
    Pump();
    WindowRecord *r = FindRecord(sheet.m_hWnd);
    if (r == nullptr || !r->widget)
        return {};
    return r->widget->grab().toImage();
}

// Both an unset and an empty SCREENSHOT_DIR give false without grabbing. The directory is created
// when missing.
bool SaveScreenshot(CPropertySheet &sheet, const std::string &name)
{
    const char *dir = std::getenv("SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0')
        return false;
    QImage image = Grab(sheet);
    if (image.isNull())
        return false;
    QDir().mkpath(ToQt(dir));
    return image.save(ToQt(std::string(dir) + "/" + name + ".png"), "PNG");
}

}  // namespace test
}  // namespace platform
