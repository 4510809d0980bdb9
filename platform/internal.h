// Inside the window layer: the table of window handles and the Qt widgets
// behind them. Not for the pages.
#pragma once

#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "test_seam.h"
#include "wnd.h"

class QButtonGroup;
class QDateEdit;

namespace platform {

enum class WindowKind { Sheet, Page, Static, Edit, MultiEdit, Button, Radio, ComboBox, Progress, DateTime, Generic };

struct WindowRecord {
    HWND handle = nullptr;
    QPointer<QWidget> widget;
    CWnd *object = nullptr;             // receives the window's messages
    std::unique_ptr<CWnd> wrapper;      // stands in when no object of the pages is bound
    WindowKind kind = WindowKind::Generic;
    int id = 0;
    DWORD style = 0;
    // Multi-line edit: the text as set (line breaks \r\n) and its selection.
    std::string rawText;
    int selStart = 0, selEnd = 0;
    // Progress bar (the widget only shows it).
    int rangeLow = 0, rangeHigh = 100, pos = 0;
    // Date picker: the time of day kept with the shown date.
    QTime timeOfDay;
};

// Registers a widget as a window; `object` null means a wrapper object of
// the layer handles its messages. Returns the new handle.
HWND RegisterWindow(QWidget *widget, CWnd *object, WindowKind kind, int id, DWORD style);
// The record of a live window (user-interface thread); null when none.
WindowRecord *FindRecord(HWND window);
WindowRecord *FindRecord(const QWidget *widget);
// Any thread.
bool WindowExists(HWND window);
// Unbinds `object` from its window; the wrapper takes over.
void DetachObject(CWnd *object);
// Binds `object` to the window (subclassing).
bool AttachObject(HWND window, CWnd *object);

// The handler of control messages by kind (DefWindowProc of a control).
LRESULT ControlProc(WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam, bool *handled);
// Sends WM_COMMAND with the control's id and `code` to its parent window.
void SendCommand(QWidget *control, UINT code);
// Text of a window as WM_GETTEXT gives it; setting as WM_SETTEXT.
std::string WindowText(const WindowRecord &record);
void SetWindowTextOf(WindowRecord &record, const std::string &text);

// A date picker (a QDateEdit) whose parts take typed numbers and whose
// calendar Alt+Down and F4 open; its drop-down calendar lines up with the
// picker's right edge when `rightAligned`, else with its left.
QDateEdit *NewDatePicker(QWidget *parent, bool rightAligned);
// A year that is being typed into a picker becomes its date, as when the
// user leaves that part.
void FinishDateTyping(QDateEdit *picker);

// Creates the controls of a dialog template on a page widget.
void CreateTemplateControls(QWidget *page, UINT templateId);
// Qt font for a dialog template's font.
QFont DialogFont(int points, const QString &face);
// The base units of a dialog font, in pixels per 4 horizontal and per 8
// vertical dialog units: the font's average letter width (over the 52
// letters of the alphabet, rounded) and its cell height, never below those
// of the 8-point dialog font at that size (kDialogBaseX x kDialogBaseY), on
// which the pages' drawn pictures and texts are laid out.
QSize DialogBaseUnits(const QFont &font, int points = 8);
// A rectangle of dialog units in pixels, its edges mapped one by one.
QRect DialogRect(int x, int y, int cx, int cy, QSize baseUnits);

// A window of the layer's own (a page, a window made by CWnd::Create with a
// class of its own): its paint event is the window's WM_PAINT.
class WindowWidget : public QWidget {
public:
    explicit WindowWidget(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override;
};

// The widget being painted right now, if any (paint events only).
QWidget *PaintingWidget();
void SetPaintingWidget(QWidget *widget);

// Paint records for the tests.
test::PaintRecord &PaintRecordOf(HWND window);
void ForgetPaintRecord(HWND window);

// Ensures the dispatcher that delivers messages on the user-interface
// thread exists (called on that thread when the first window is made).
void EnsureDispatcher();
bool OnUiThread();

QString ToQt(const std::string &text);
QString ToQt(const char *text);
std::string FromQt(const QString &text);

// The current modal script (test seam), taken by the next DoModal.
std::function<void()> TakeModalScript();

// Message boxes and file dialogs go through the seam first.
int ShowMessageBox(const test::MessageBoxCall &call);
int ShowRealMessageBox(const test::MessageBoxCall &call);
std::function<test::FileDialogAnswer(const test::FileDialogCall &)> &FileDialogHandler();

}  // namespace platform
