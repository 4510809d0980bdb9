// Window handles, message delivery and CWnd.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "app.h"
#include "gdi.h"
#include "internal.h"
#include "sheet.h"

namespace platform {
namespace {

// Guards Registry() and nextHandle.
std::mutex registryMutex;
std::unordered_map<HWND, std::unique_ptr<WindowRecord>> &Registry()
{
    // Allocated once and never freed, so the map still exists when widgets are destroyed late
    // during program exit.
    static auto *registry = new std::unordered_map<HWND, std::unique_ptr<WindowRecord>>;
    return *registry;
}
// RegisterWindow adds 4 before use, so the first handle is 0x10004, then 0x10008, and so on. No
// handle value is reused within a run.
std::uintptr_t nextHandle = 0x10000;

// The long-lived object on the user-interface thread through which messages
// from other threads (and posted messages) are delivered.
std::atomic<QObject *> dispatcher{nullptr};

// Called from the widget's destroyed signal. The record is taken out under the lock and its
// pointers are cleared outside it. The CWnd objects, whether attached or the wrapper, stop naming
// the dead handle. The record, and the wrapper it owns, are freed when this function returns.
void Unregister(HWND handle)
{
    std::unique_ptr<WindowRecord> record;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = Registry().find(handle);
        if (it == Registry().end())
            return;
        record = std::move(it->second);
        Registry().erase(it);
    }
    if (record->object != nullptr)
        record->object->m_hWnd = nullptr;
    if (record->wrapper)
        record->wrapper->m_hWnd = nullptr;
    ForgetPaintRecord(handle);
}

// Message being handled, for CWnd::Default.
struct CurrentMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Per thread, because nested WindowProc calls on a thread push and pop their own entries. Default
// reads the innermost one.
thread_local std::vector<CurrentMessage> messageStack;

// Gives 0 for a null or unknown handle, a record whose widget is gone, or one with no object.
LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord *record = FindRecord(window);
    if (record == nullptr || record->object == nullptr)
        return 0;
    return record->object->WindowProc(message, wParam, lParam);
}

}  // namespace

// With no application instance, every thread counts as the user-interface thread, so SendMessage
// calls handlers directly.
bool OnUiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void ReleaseWaitingSenders();
void AcceptSenders();

// Runs on the first RegisterWindow. Later calls return at once while the dispatcher lives. Once
// the dispatcher is destroyed, a later registration makes a new one.
void EnsureDispatcher()
{
    if (dispatcher != nullptr || QCoreApplication::instance() == nullptr)
        return;
    // A child of the application: it goes with it, and a message still
    // queued for it then releases its sender with 0.
    auto *object = new QObject(QCoreApplication::instance());
    // Published before AcceptSenders clears dispatcherGone, so Queue accepts calls only once both
    // are in place.
    dispatcher = object;
    AcceptSenders();
    // A sheet that closes must not end the program's or a later modal loop.
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        gui->setQuitOnLastWindowClosed(false);
    // When the application deletes its children, senders still blocked in SendMessage are released
    // with 0, and later Send or Post calls fail.
    QObject::connect(object, &QObject::destroyed, [] {
        dispatcher = nullptr;
        ReleaseWaitingSenders();
    });
}

// A null object gets a plain CWnd wrapper owned by the record, so every registered window has
// something to run WindowProc on. The handle is stored both in the record and in the object's
// m_hWnd.
HWND RegisterWindow(QWidget *widget, CWnd *object, WindowKind kind, int id, DWORD style)
{
    EnsureDispatcher();
    auto record = std::make_unique<WindowRecord>();
    record->widget = widget;
    record->kind = kind;
    record->id = id;
    record->style = style;
    if (object == nullptr) {
        record->wrapper = std::make_unique<CWnd>();
        object = record->wrapper.get();
    }
    record->object = object;
    HWND handle;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        nextHandle += 4;
        handle = reinterpret_cast<HWND>(nextHandle);
        record->handle = handle;
        if (record->wrapper)
            record->wrapper->m_hWnd = handle;
        object->m_hWnd = handle;
        Registry()[handle] = std::move(record);
    }
    // This property is how FindRecord(const QWidget *) maps a widget back to its handle.
    widget->setProperty("platformHwnd", QVariant::fromValue<qulonglong>(reinterpret_cast<std::uintptr_t>(handle)));
    QObject::connect(widget, &QObject::destroyed, [handle] { Unregister(handle); });
    return handle;
}

// A record whose widget has already gone counts as absent. The pointer returned stays valid until
// Unregister erases the record.
WindowRecord *FindRecord(HWND window)
{
    if (window == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(window);
    if (it == Registry().end() || it->second->widget.isNull())
        return nullptr;
    return it->second.get();
}

WindowRecord *FindRecord(const QWidget *widget)
{
    if (widget == nullptr)
        return nullptr;
    QVariant v = widget->property("platformHwnd");
    if (!v.isValid())
        return nullptr;
    return FindRecord(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v.toULongLong())));
}

// Unlike FindRecord, this counts a registered handle even when its widget has already gone.
bool WindowExists(HWND window)
{
    if (window == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(registryMutex);
    return Registry().count(window) != 0;
}

// Always clears the object's handle. If the object was the one attached, a wrapper (made here if
// needed) takes its place, so messages to the window still reach a CWnd.
void DetachObject(CWnd *object)
{
    WindowRecord *record = FindRecord(object->m_hWnd);
    object->m_hWnd = nullptr;
    if (record == nullptr || record->object != object)
        return;
    if (!record->wrapper) {
        record->wrapper = std::make_unique<CWnd>();
        record->wrapper->m_hWnd = record->handle;
    }
    record->object = record->wrapper.get();
}

// An object attached to another window is first detached from it, leaving a wrapper there.
bool AttachObject(HWND window, CWnd *object)
{
    WindowRecord *record = FindRecord(window);
    if (record == nullptr || object == nullptr)
        return false;
    if (object->m_hWnd != nullptr && object->m_hWnd != window)
        DetachObject(object);
    record->object = object;
    object->m_hWnd = window;
    return true;
}

QString ToQt(const std::string &text)
{
    // Passing the size keeps embedded zero bytes, which a plain C-string conversion would stop at.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}
QString ToQt(const char *text)
{
    return QString::fromUtf8(text != nullptr ? text : "");
}
std::string FromQt(const QString &text)
{
    return text.toUtf8().toStdString();
}

}  // namespace platform

using namespace platform;

// ---- SendMessage / PostMessage

namespace platform {
namespace {

// A message on its way to the user-interface thread. Calls wait in a queue
// of their own, guarded by a standard mutex, and each event posted to the
// dispatcher takes the oldest one: so the hand-over between the threads is
// in plain sight of thread checkers, and a sender waits on its own
// condition, which the dispatcher's end also releases.
struct Call {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // False for posted calls: nobody waits, and DeliverNext skips Finish.
    bool sent;   // a sender waits for it
    // Per call, so each sender waits only for its own result.
    std::mutex m;
    std::condition_variable cv;
    // Set under m by Finish. It guards the wait against spurious wakeups and against a Finish that
    // runs before the sender starts waiting.
    bool done = false;
    LRESULT result = 0;
};

// Guards calls and dispatcherGone.
std::mutex callsMutex;
std::deque<std::shared_ptr<Call>> calls;
bool dispatcherGone = false;

void Finish(const std::shared_ptr<Call> &call, LRESULT result)
{
    std::lock_guard<std::mutex> lock(call->m);
    call->result = result;
    call->done = true;
    call->cv.notify_all();
}

// Each queued event takes the oldest call. Queue posts exactly one event per pushed call, so calls
// are handled in the order they were queued. The lock is released before Deliver, so handlers may
// Send or Post in turn.
void DeliverNext()
{
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        if (calls.empty())
            return;
        call = calls.front();
        calls.pop_front();
    }
    // Looked up now: a window destroyed since the call was made gets nothing.
    LRESULT result = Deliver(call->window, call->message, call->wParam, call->lParam);
    if (call->sent)
        Finish(call, result);
}

// Queues the call for the user-interface thread; false when nothing can
// deliver it any more.
bool Queue(const std::shared_ptr<Call> &call)
{
    std::lock_guard<std::mutex> lock(callsMutex);
    QObject *target = dispatcher;
    if (target == nullptr || dispatcherGone)
        return false;
    calls.push_back(call);
    QMetaObject::invokeMethod(target, [] { DeliverNext(); }, Qt::QueuedConnection);
    return true;
}

}  // namespace

// For the test seam: calls that wait for the dispatcher.
int QueuedCalls()
{
    std::lock_guard<std::mutex> lock(callsMutex);
    return int(calls.size());
}

// Lets a newly created dispatcher accept calls again after an earlier one was destroyed.
void AcceptSenders()
{
    std::lock_guard<std::mutex> lock(callsMutex);
    dispatcherGone = false;
}

// The dispatcher is going (the application ends): waiting senders get 0.
void ReleaseWaitingSenders()
{
    std::deque<std::shared_ptr<Call>> pending;
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        dispatcherGone = true;
        pending.swap(calls);
    }
    for (const auto &call : pending)
        if (call->sent)
            Finish(call, 0);
}

}  // namespace platform

// On the user-interface thread the handler runs at once, nested in the caller. From another thread
// the call blocks until DeliverNext or ReleaseWaitingSenders finishes it. A window destroyed after
// queuing still releases the sender with 0, through Deliver.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (OnUiThread())
        return Deliver(window, message, wParam, lParam);
    if (!WindowExists(window))
        return 0;
    auto call = std::make_shared<Call>();
    call->window = window;
    call->message = message;
    call->wParam = wParam;
    call->lParam = lParam;
    call->sent = true;
    if (!Queue(call))
        return 0;
    std::unique_lock<std::mutex> lock(call->m);
    call->cv.wait(lock, [&] { return call->done; });
    return call->result;
}

// Always queued, even on the user-interface thread, so the handler runs in a later event-loop
// pass. The result is FALSE for an unregistered handle or when no dispatcher can deliver.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!WindowExists(window))
        return FALSE;
    auto call = std::make_shared<Call>();
    call->window = window;
    call->message = message;
    call->wParam = wParam;
    call->lParam = lParam;
    call->sent = false;
    return Queue(call) ? TRUE : FALSE;
}

// ---- Run-time classes

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass *base) const
{
    // Walks this class and its bases, matching by identity or by equal class name, so two separate
    // descriptors with the same name count as the same class. A null base never matches.
    for (const CRuntimeClass *c = this; c != nullptr; c = c->m_pBaseClass)
        if (c == base || (base != nullptr && std::strcmp(c->m_lpszClassName, base->m_lpszClassName) == 0))
            return TRUE;
    return FALSE;
}

const CRuntimeClass *CObject::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CObject", nullptr, nullptr};
    return &rc;
}

const CRuntimeClass *CCmdTarget::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCmdTarget", nullptr, CObject::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCmdTarget::GetMessageMap() const
{
    static const MessageMap map{nullptr, {}};
    return &map;
}

// ---- CWnd

CWnd::~CWnd()
{
    // Clears the application's main-window pointer first, so it never points at a destroyed
    // object.
    if (CWinApp *app = AfxGetApp(); app != nullptr && app->m_pMainWnd == this)
        app->m_pMainWnd = nullptr;
    if (m_hWnd == nullptr)
        return;
    // An owning object destroys its widget. Otherwise the window outlives it, and a wrapper takes
    // its place in the record.
    if (m_ownsWindow) {
        DestroyWindow();
    } else {
        DetachObject(this);
    }
}

const CRuntimeClass *CWnd::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CWnd", &CreateObjectOf<CWnd>, CCmdTarget::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CWnd::GetMessageMap() const
{
    static const MessageMap map{CCmdTarget::GetMessageMap(), {}};
    return &map;
}

// May return the record's wrapper rather than a derived object, when none is attached.
CWnd *CWnd::FromHandle(HWND window)
{
    WindowRecord *record = FindRecord(window);
    return record != nullptr ? record->object : nullptr;
}

// An unknown or already-gone window only clears the handle and gives FALSE.
BOOL CWnd::DestroyWindow()
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr) {
        m_hWnd = nullptr;
        return FALSE;
    }
    QWidget *widget = record->widget;
    // Cleared before the widget is deleted, so the object no longer counts as owning a window that
    // is being torn down.
    m_ownsWindow = false;
    // Qt deletes the child widgets too. Each one's destroyed signal runs Unregister for its
    // handle.
    delete widget;   // unregisters it and its children
    // Cleared here as well, for when this object was not the one attached to the record, because
    // Unregister then clears a different object.
    m_hWnd = nullptr;
    return TRUE;
}

BOOL CWnd::SubclassWindow(HWND window)
{
    return AttachObject(window, this) ? TRUE : FALSE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd *parent)
{
    CWnd *item = parent != nullptr ? parent->GetDlgItem(int(id)) : nullptr;
    return item != nullptr && SubclassWindow(item->m_hWnd);
}

HWND CWnd::UnsubclassWindow()
{
    HWND window = m_hWnd;
    DetachObject(this);
    return window;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

// The Pop guard removes the entry on every return path. Maps are searched from the most derived
// class up to CCmdTarget's, and the first matching entry wins. A WM_COMMAND entry must also match
// the id in the low word and the code in the high word of wParam. When nothing matches,
// DefWindowProc runs.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    messageStack.push_back({message, wParam, lParam});
    struct Pop {
        ~Pop() { messageStack.pop_back(); }
    } pop;
    for (const MessageMap *map = GetMessageMap(); map != nullptr; map = map->base) {
        for (const MessageMapEntry &entry : map->entries) {
            if (entry.message != message)
                continue;
            if (message == WM_COMMAND && (entry.id != LOWORD(wParam) || entry.code != HIWORD(wParam)))
                continue;
            return entry.handler(this, wParam, lParam);
        }
    }
    return DefWindowProc(message, wParam, lParam);
}

// Re-runs default processing for the message this thread is handling. It gives 0 when called
// outside any WindowProc.
LRESULT CWnd::Default()
{
    if (messageStack.empty())
        return 0;
    CurrentMessage m = messageStack.back();
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

namespace platform::test {
extern bool defaultCreateFails;
}

// WM_CREATE is answered before the record check. The test flag turns it into -1; otherwise it is
// 0.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (message == WM_CREATE)
        return test::defaultCreateFails ? -1 : 0;
    if (record == nullptr)
        return 0;
    switch (message) {
    case WM_SETTEXT:
        SetWindowTextOf(*record, lParam != 0 ? reinterpret_cast<const char *>(lParam) : "");
        return TRUE;
    case WM_GETTEXTLENGTH:
        return LRESULT(WindowText(*record).size());
    // wParam is the buffer size, including the terminator. For example, "Hello" with wParam 4
    // copies "Hel", writes a zero at index 3 and returns 3.
    case WM_GETTEXT: {
        if (wParam == 0 || lParam == 0)
            return 0;
        std::string text = WindowText(*record);
        std::size_t n = std::min<std::size_t>(text.size(), std::size_t(wParam) - 1);
        std::memcpy(reinterpret_cast<char *>(lParam), text.data(), n);
        reinterpret_cast<char *>(lParam)[n] = '\0';
        return LRESULT(n);
    }
    case WM_SETFONT: {
        auto *font = reinterpret_cast<CFont *>(wParam);
        if (font != nullptr && font->font() != nullptr && record->widget)
            record->widget->setFont(*font->font());
        return 0;
    }
    default:
        break;
    }
    // Kind-specific handling, such as combo box messages. Unhandled messages give 0.
    bool handled = false;
    LRESULT result = ControlProc(*record, message, wParam, lParam, &handled);
    return handled ? result : 0;
}

// Searches only direct children, in Qt's child order, and skips pages. The first match wins.
CWnd *CWnd::GetDlgItem(int id) const
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr || !record->widget)
        return nullptr;
    for (QObject *child : record->widget->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        WindowRecord *r = FindRecord(w);
        if (r != nullptr && r->id == id && r->kind != WindowKind::Page)
            return r->object;
    }
    return nullptr;
}

int CWnd::GetDlgCtrlID() const
{
    WindowRecord *record = FindRecord(m_hWnd);
    return record != nullptr ? record->id : 0;
}

CWnd *CWnd::GetParent() const
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr || !record->widget)
        return nullptr;
    WindowRecord *parent = FindRecord(record->widget->parentWidget());
    return parent != nullptr ? parent->object : nullptr;
}

// Counts only registered child widgets, in the parent's child order. A top-level window has no
// parent widget, so the sibling commands give null for it. An unknown command also gives null.
CWnd *CWnd::GetWindow(UINT command) const
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr || !record->widget)
        return nullptr;
    auto windowsOf = [](QWidget *parent) {
        std::vector<WindowRecord *> list;
        if (parent == nullptr)
            return list;
        for (QObject *child : parent->children())
            if (WindowRecord *r = FindRecord(qobject_cast<QWidget *>(child)))
                list.push_back(r);
        return list;
    };
    if (command == GW_CHILD) {
        auto list = windowsOf(record->widget);
        return list.empty() ? nullptr : list.front()->object;
    }
    auto siblings = windowsOf(record->widget->parentWidget());
    if (siblings.empty())
        return nullptr;
    auto it = std::find(siblings.begin(), siblings.end(), record);
    switch (command) {
    case GW_HWNDFIRST:
        return siblings.front()->object;
    case GW_HWNDLAST:
        return siblings.back()->object;
    case GW_HWNDNEXT:
        return (it == siblings.end() || it + 1 == siblings.end()) ? nullptr : (*(it + 1))->object;
    case GW_HWNDPREV:
        return (it == siblings.end() || it == siblings.begin()) ? nullptr : (*(it - 1))->object;
    default:
        return nullptr;
    }
}

void CWnd::SetWindowText(LPCTSTR text)
{
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
}

// The result is at most maxCount - 1 characters, as WM_GETTEXT copies.
int CWnd::GetWindowText(LPTSTR buffer, int maxCount) const
{
    if (buffer == nullptr || maxCount <= 0)
        return 0;
    return int(::SendMessage(m_hWnd, WM_GETTEXT, WPARAM(maxCount), reinterpret_cast<LPARAM>(buffer)));
}

// Reads the record directly, not through WM_GETTEXT, so message-map handlers for that message are
// not consulted.
void CWnd::GetWindowText(CString &text) const
{
    WindowRecord *record = FindRecord(m_hWnd);
    text = record != nullptr ? WindowText(*record) : std::string();
}

int CWnd::GetWindowTextLength() const
{
    return int(::SendMessage(m_hWnd, WM_GETTEXTLENGTH, 0, 0));
}

void CWnd::SetDlgItemText(int id, LPCTSTR text)
{
    if (CWnd *item = GetDlgItem(id))
        item->SetWindowText(text);
}

int CWnd::GetDlgItemText(int id, CString &text) const
{
    CWnd *item = GetDlgItem(id);
    if (item == nullptr) {
        text.Empty();
        return 0;
    }
    item->GetWindowText(text);
    return text.GetLength();
}

// Returns whether the window was visible relative to its parent before the call. Every command
// except SW_HIDE shows it.
BOOL CWnd::ShowWindow(int command)
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr || !record->widget)
        return FALSE;
    BOOL wasVisible = record->widget->isVisibleTo(record->widget->parentWidget()) ? TRUE : FALSE;
    record->widget->setVisible(command != SW_HIDE);
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr || !record->widget)
        return FALSE;
    QWidget *w = record->widget;
    // Visible when it and all its parents are shown (a hidden top-level
    // window counts as not visible).
    return w->isVisible() ? TRUE : FALSE;
}

// Returns TRUE when the window was disabled before the call.
BOOL CWnd::EnableWindow(BOOL enable)
{
    WindowRecord *record = FindRecord(m_hWnd);
    if (record == nullptr || !record->widget)
        return FALSE;
    BOOL wasDisabled = record->widget->isEnabled() ? FALSE : TRUE;
    record->widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    WindowRecord *record = FindRecord(m_hWnd);
    return record != nullptr && record->widget && record->widget->isEnabled() ? TRUE : FALSE;
}

void CWnd::SetFont(CFont *font, BOOL redraw)
{
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw);
}

// Only schedules a paint. UpdateWindow below paints at once.
void CWnd::Invalidate(BOOL)
{
    if (WindowRecord *record = FindRecord(m_hWnd); record != nullptr && record->widget)
        record->widget->update();
}

void CWnd::UpdateWindow()
{
    if (WindowRecord *record = FindRecord(m_hWnd); record != nullptr && record->widget)
        record->widget->repaint();
}

void CWnd::GetClientRect(RECT *rect) const
{
    if (rect == nullptr)
        return;
    *rect = RECT{0, 0, 0, 0};
    // The whole widget counts as the client area, with its origin at 0,0.
    if (WindowRecord *record = FindRecord(m_hWnd); record != nullptr && record->widget)
        *rect = RECT{0, 0, record->widget->width(), record->widget->height()};
}

void CWnd::GetWindowRect(RECT *rect) const
{
    if (rect == nullptr)
        return;
    *rect = RECT{0, 0, 0, 0};
    if (WindowRecord *record = FindRecord(m_hWnd); record != nullptr && record->widget) {
        // For a child widget, Qt's geometry is relative to its parent, not to the screen.
        QRect g = record->widget->geometry();
        *rect = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    }
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL)
{
    if (WindowRecord *record = FindRecord(m_hWnd); record != nullptr && record->widget)
        record->widget->setGeometry(x, y, width, height);
}

int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type)
{
    // With no caption, the application title is used. ShowMessageBox lets a test handler answer in
    // place of the real box.
    test::MessageBoxCall call{test::MessageBoxCall::Plain, text != nullptr ? text : "",
                              caption != nullptr ? std::string(caption) : AfxGetAppTitle().str(), type, m_hWnd};
    return ShowMessageBox(call);
}

// DoDataExchange's outcome does not affect the result: this always returns TRUE. The base
// DoDataExchange does nothing.
BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange *) {}
