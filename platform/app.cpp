// The application object, message boxes and the program's start.
#include <QApplication>
#include <QCursor>
#include <QAbstractButton>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QSpacerItem>
#include <QTimer>

#include <chrono>
#include <thread>

#include "app.h"
#include "internal.h"
#include "resources.h"

namespace {
CWinApp *theApplication = nullptr;
}

CWinApp::CWinApp(LPCTSTR appName)
{
    if (appName != nullptr)
        m_pszAppName = appName;
    theApplication = this;
}

CWinApp::~CWinApp()
{
    if (theApplication == this)
        theApplication = nullptr;
}

const CRuntimeClass *CWinApp::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CWinApp", nullptr, CCmdTarget::GetRuntimeClass()};
    return &rc;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::ExitInstance()
{
    return 0;
}

CWinApp *AfxGetApp()
{
    return theApplication;
}

CWnd *AfxGetMainWnd()
{
    return theApplication != nullptr ? theApplication->m_pMainWnd : nullptr;
}

CString AfxGetAppTitle()
{
    if (theApplication != nullptr && !theApplication->m_pszAppName.IsEmpty())
        return theApplication->m_pszAppName;
    return platform::LoadStringResource(AFX_IDS_APP_TITLE);
}

int AfxMessageBox(LPCTSTR text, UINT type, UINT)
{
    CWnd *main = AfxGetMainWnd();
    platform::test::MessageBoxCall call{platform::test::MessageBoxCall::Error, text != nullptr ? text : "",
                                        AfxGetAppTitle().str(), type, main != nullptr ? main->m_hWnd : nullptr};
    return platform::ShowMessageBox(call);
}

int AfxWinMain()
{
    CWinApp *app = AfxGetApp();
    if (app == nullptr)
        return 1;
    if (app->m_pszAppName.IsEmpty())
        app->m_pszAppName = platform::LoadStringResource(AFX_IDS_APP_TITLE);
    platform::EnsureDispatcher();
    if (!app->InitInstance())
        return app->ExitInstance();
    // The event loop runs as long as the main window exists.
    CWnd *main = app->m_pMainWnd;
    if (main != nullptr && main->m_hWnd != nullptr) {
        platform::WindowRecord *record = platform::FindRecord(main->m_hWnd);
        if (record != nullptr && record->widget) {
            QEventLoop loop;
            QObject::connect(record->widget.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    return app->ExitInstance();
}

void PumpMessagesFor(int milliseconds)
{
    if (QCoreApplication::instance() == nullptr || !platform::OnUiThread()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

CWaitCursor::CWaitCursor()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr && platform::OnUiThread()) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        shown_ = true;
    }
}

CWaitCursor::~CWaitCursor()
{
    Restore();
}

void CWaitCursor::Restore()
{
    if (shown_ && qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr)
        QGuiApplication::restoreOverrideCursor();
    shown_ = false;
}

namespace platform {

namespace {

// The width a window needs for its whole title to show in its title bar:
// the title in the bold font of title bars, and beside it the window's icon
// and the title bar's buttons with their gaps, each about as wide as the
// bar is high.
int TitleBarWidth(const QString &title)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    if (font.pointSizeF() < QApplication::font().pointSizeF())
        font.setPointSizeF(QApplication::font().pointSizeF());
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int bar = metrics.height() + 8;
    return metrics.horizontalAdvance(title) + 6 * bar;
}

}  // namespace

// A message box as the system's own: as wide as its title needs, with a
// title bar that offers no minimise or maximise button, and buttons that
// carry their text alone.
int ShowRealMessageBox(const test::MessageBoxCall &call)
{
    QWidget *owner = nullptr;
    if (WindowRecord *record = FindRecord(call.owner))
        owner = record->widget;
    QMessageBox box(owner);
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    box.setWindowTitle(ToQt(call.caption));
    // Line breaks: \r\n and \n both break the line.
    std::string text;
    for (char c : call.text)
        if (c != '\r')
            text += c;
    box.setText(ToQt(text));
    box.setTextFormat(Qt::PlainText);
    switch (call.type & 0xF0) {
    case MB_ICONHAND:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONASTERISK:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    switch (call.type & 0xF) {
    case MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    for (QAbstractButton *button : box.buttons())
        button->setIcon(QIcon());
    // The box lays itself out when it shows, no narrower than its layout: a
    // row as wide as the title bar needs keeps it wide enough. (Laid out
    // last: setting the icon or the text makes the layout anew.)
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(TitleBarWidth(box.windowTitle()), 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    switch (box.exec()) {
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDOK;
    }
}

}  // namespace platform
