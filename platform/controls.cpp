// The controls: widgets made from dialog templates, their messages, the
// control objects and data exchange.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOption>
#include <QTextCursor>

#include <algorithm>
#include <cstring>

#include "controls.h"
#include "internal.h"
#include "resources.h"
#include "sheet.h"

namespace platform {
namespace {

// Counts the chars of a stored multi-line text, with each \r\n as two. These are the units that
// selStart, selEnd and every EM_ selection message of a multi-line edit use.
int TextLength(const std::string &s) { return int(s.size()); }

// Multi-line edit: the shown text of the stored one (\r\n is a line break).
QString DisplayOf(const std::string &raw)
{
    // Dropping every \r, not only those before \n, makes "ab\r\ncd" show as "ab\ncd": six stored
    // chars become five shown ones.
    std::string shown;
    shown.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r')
            continue;
        shown += raw[i];
    }
    return ToQt(shown);
}

// A multi-line edit whose view follows its caret as little as it must: down
// to the caret's line when that is below the view, and sideways only as far
// as the caret needs, so that with the caret on a short line the start of
// every line stays in view. A box that is not on screen yet has no view to
// measure: it follows the caret once it shows.
// While it has the keyboard focus its border is the focus frame of a
// one-line edit box, also when it is read-only; a read-only box shows its
// caret too.
class MultiLineEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    // Only records the request. A box that is not visible yet scrolls in showEvent, because before
    // that its viewport has no real width to measure.
    void FollowCaret()
    {
        followCaret_ = true;
        if (isVisible())
            ScrollToCaret();
    }

protected:
    // The base class lays the box out first. Then the pending scroll can measure the viewport at
    // its shown size.
    void showEvent(QShowEvent *event) override
    {
        QPlainTextEdit::showEvent(event);
        if (followCaret_)
            ScrollToCaret();
    }

    // The box's own paint event draws its border (its view paints the text).
    bool event(QEvent *event) override
    {
        // The base paint runs first, so the focus frame is drawn over the plain border and is not
        // covered by it. The frame is drawn only while focused and only for a box with a border.
        const bool result = QPlainTextEdit::event(event);
        if (event->type() == QEvent::Paint && hasFocus() && frameShape() != QFrame::NoFrame) {
            QPainter painter(this);
            QStyleOptionFrame frame;
            frame.initFrom(this);
            frame.rect = rect();
            frame.lineWidth = frameWidth();
            frame.midLineWidth = 0;
            frame.state |= QStyle::State_Sunken | QStyle::State_HasFocus;
            style()->drawPrimitive(QStyle::PE_FrameLineEdit, &frame, &painter, this);
        }
        return result;
    }

    // Without this repaint the focus frame drawn in event() would stay or fail to appear until
    // some other paint happened.
    void focusInEvent(QFocusEvent *event) override
    {
        QPlainTextEdit::focusInEvent(event);
        update();   // the border
    }

    void focusOutEvent(QFocusEvent *event) override
    {
        QPlainTextEdit::focusOutEvent(event);
        update();
    }

private:
    // Clearing the flag first makes a later showEvent leave the view alone until FollowCaret is
    // called again.
    void ScrollToCaret()
    {
        followCaret_ = false;
        ensureCursorVisible();   // the caret's line; it may also centre the caret sideways
        QScrollBar *bar = horizontalScrollBar();
        // Adding the bar's value turns the caret's right edge from viewport coordinates into a
        // distance from the text's left edge.
        const int caretRight = cursorRect().right() + bar->value();   // in the text, from its left edge
        // Scrolls just far enough to put the caret's right edge at the viewport's right edge, and
        // to 0 when it fits. Example: viewport 200, caret right at 150 → max(0, 151 − 200) = 0, so
        // line starts stay visible.
        bar->setValue(std::max(0, caretRight + 1 - viewport()->width()));
    }

    // Set by FollowCaret and cleared by ScrollToCaret; it carries a scroll request across to the
    // first showEvent.
    bool followCaret_ = false;
};

// Pushes the record's stored text and caret into the widget. The record, not the widget, holds the
// text that WindowText returns and that the EM_ messages edit.
void ShowMultiEdit(WindowRecord &record)
{
    auto *edit = dynamic_cast<MultiLineEdit *>(record.widget.data());
    if (edit == nullptr)
        return;
    // The textChanged handler set up in CreateTemplateControls skips changes made while this
    // property is true. Without it, setPlainText would write the text back and move the caret to
    // the end.
    edit->setProperty("platformSetting", true);
    edit->setPlainText(DisplayOf(record.rawText));
    QTextCursor cursor = edit->textCursor();
    // The caret's stored offset counts \r chars, so the prefix up to selEnd is converted too.
    // Example: raw "ab\r\ncd" with selEnd 6 gives "ab\ncd", a shown position of 5.
    cursor.setPosition(int(DisplayOf(record.rawText.substr(0, std::size_t(record.selEnd))).size()));
    edit->setTextCursor(cursor);
    edit->FollowCaret();
    edit->setProperty("platformSetting", false);
}

// The selection that EM_SETSEL makes of `start` and `end` on a text of
// `length`: a start of -1 drops the selection and leaves the caret where the
// selection ended; an end of -1, or one past the text, is the text's end;
// the two may come in either order.
void ClampSelection(int length, int start, int end, int *outStart, int *outEnd)
{
    // Uses the incoming *outEnd, so callers must pass the current selection in both out values
    // before the call.
    if (start == -1) {   // deselect, caret stays where the selection ended
        *outStart = *outEnd;
        return;
    }
    // Example: length 5, start 2, end -1 → end 5, giving the selection 2..5.
    if (end == -1 || end > length)
        end = length;
    // Any start below -1 means the start of the text. After clamping, start 7 and end 3 on a
    // length of 5 give 3..5.
    if (start < -1)
        start = 0;
    start = std::clamp(start, 0, length);
    end = std::clamp(end, 0, length);
    *outStart = std::min(start, end);
    *outEnd = std::max(start, end);
}

}  // namespace

// Mirrors a control's notification as WM_COMMAND to its parent: id in the low word, code in the
// high word, and the control's handle as lParam. Nothing is sent when either the control or its
// parent has no record.
void SendCommand(QWidget *control, UINT code)
{
    WindowRecord *r = FindRecord(control);
    if (r == nullptr)
        return;
    WindowRecord *parent = FindRecord(control->parentWidget());
    if (parent != nullptr)
        ::SendMessage(parent->handle, WM_COMMAND, MAKEWPARAM(unsigned(r->id), code),
                      reinterpret_cast<LPARAM>(r->handle));
}

namespace {

// Without sorting, new rows go last. With sorting, a row goes before the first one that compares
// greater ignoring case, so it lands after any equal rows already there.
int ComboInsertIndex(QComboBox *combo, const QString &text, bool sorted)
{
    if (!sorted)
        return combo->count();
    for (int i = 0; i < combo->count(); ++i)
        if (QString::compare(combo->itemText(i), text, Qt::CaseInsensitive) > 0)
            return i;
    return combo->count();
}

// Searches every row once for a case-insensitive prefix match, starting after startAfter and
// wrapping round. Example: 5 rows, startAfter 3 → rows 4, 0, 1, 2, 3. An out-of-range startAfter
// starts at row 0.
int ComboFind(QComboBox *combo, int startAfter, const QString &prefix)
{
    int n = combo->count();
    if (n == 0)
        return CB_ERR;
    int first = (startAfter < 0 || startAfter >= n) ? 0 : startAfter + 1;
    for (int k = 0; k < n; ++k) {
        int i = (first + k) % n;
        if (combo->itemText(i).startsWith(prefix, Qt::CaseInsensitive))
            return i;
    }
    return CB_ERR;
}

}  // namespace

// Reads a window's text from its widget according to its kind. Multi-line edits are the exception
// and return the stored text with its \r\n pairs.
std::string WindowText(const WindowRecord &record)
{
    QWidget *w = record.widget;
    if (w == nullptr)
        return {};
    switch (record.kind) {
    case WindowKind::Sheet:
    case WindowKind::Page:
    case WindowKind::Generic:
        return FromQt(w->windowTitle());
    case WindowKind::Static:
        if (auto *label = qobject_cast<QLabel *>(w))
            return FromQt(label->text());
        return {};
    case WindowKind::Edit:
        if (auto *edit = qobject_cast<QLineEdit *>(w))
            return FromQt(edit->text());
        return {};
    case WindowKind::MultiEdit:
        return record.rawText;
    case WindowKind::Button:
    case WindowKind::Radio:
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            return FromQt(button->text());
        return {};
    // A list with no current row has no text, even when it has rows.
    case WindowKind::ComboBox:
        if (auto *combo = qobject_cast<QComboBox *>(w))
            return combo->currentIndex() >= 0 ? FromQt(combo->currentText()) : std::string();
        return {};
    case WindowKind::DateTime:
        if (auto *date = qobject_cast<QDateEdit *>(w))
            return FromQt(date->text());
        return {};
    case WindowKind::Progress:
        return {};
    }
    return {};
}

// Sets a window's text through the widget that suits its kind. Kinds without a text of their own
// ignore the call.
void SetWindowTextOf(WindowRecord &record, const std::string &text)
{
    QWidget *w = record.widget;
    if (w == nullptr)
        return;
    switch (record.kind) {
    case WindowKind::Sheet:
    case WindowKind::Page:
    case WindowKind::Generic:
        w->setWindowTitle(ToQt(text));
        break;
    case WindowKind::Static:
        if (auto *label = qobject_cast<QLabel *>(w))
            label->setText(ToQt(text));
        break;
    case WindowKind::Edit:
        if (auto *edit = qobject_cast<QLineEdit *>(w))
            edit->setText(ToQt(text));
        break;
    case WindowKind::MultiEdit:
        // A new text puts the caret at the start, and ShowMultiEdit then shows both.
        record.rawText = text;
        record.selStart = record.selEnd = 0;
        ShowMultiEdit(record);
        break;
    case WindowKind::Button:
    case WindowKind::Radio:
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            button->setText(ToQt(text));
        break;
    case WindowKind::ComboBox:   // a drop-down list has no text of its own
    case WindowKind::DateTime:
    case WindowKind::Progress:
        break;
    }
}

// Carries out the control messages that each window kind supports, working on the record and its
// widget. Any message that a kind does not handle, or a widget of the wrong type, ends with
// *handled false and a result of 0.
LRESULT ControlProc(WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam, bool *handled)
{
    *handled = true;
    QWidget *w = record.widget;
    switch (record.kind) {
    case WindowKind::Edit: {
        auto *edit = qobject_cast<QLineEdit *>(w);
        if (edit == nullptr)
            break;
        // The length in Qt string units, which is the unit that QLineEdit positions use.
        int length = int(edit->text().size());
        switch (message) {
        case EM_SETSEL: {
            // Reads the current selection, or the caret when nothing is selected. ClampSelection
            // needs it when start is -1 and the caret stays where the selection ended.
            int start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
            int end = edit->hasSelectedText() ? start + int(edit->selectedText().size()) : start;
            ClampSelection(length, int(wParam), int(lParam), &start, &end);
            edit->setSelection(start, end - start);
            return 0;
        }
        case EM_GETSEL: {
            int start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
            int end = edit->hasSelectedText() ? start + int(edit->selectedText().size()) : start;
            // The DWORD out-parameters carry the full offsets. The return value keeps only 16 bits
            // of each, e.g. start 3 and end 7 give 0x00070003.
            if (wParam != 0)
                *reinterpret_cast<DWORD *>(wParam) = DWORD(start);
            if (lParam != 0)
                *reinterpret_cast<DWORD *>(lParam) = DWORD(end);
            return LRESULT((start & 0xFFFF) | ((end & 0xFFFF) << 16));
        }
        case EM_REPLACESEL:
            edit->insert(ToQt(lParam != 0 ? reinterpret_cast<const char *>(lParam) : ""));
            return 0;
        case EM_SCROLLCARET:
            return TRUE;
        case EM_LIMITTEXT:
            // Zero, and any larger value, means the largest allowed limit.
            edit->setMaxLength(wParam == 0 ? 0x7FFFFFFE : int(std::min<WPARAM>(wParam, 0x7FFFFFFE)));
            return 0;
        default:
            break;
        }
        break;
    }
    // A multi-line edit keeps its selection in the record only. EM_SETSEL therefore changes
    // nothing on screen until EM_REPLACESEL or SetWindowTextOf calls ShowMultiEdit.
    case WindowKind::MultiEdit: {
        auto *edit = qobject_cast<QPlainTextEdit *>(w);
        switch (message) {
        case EM_SETSEL:
            ClampSelection(TextLength(record.rawText), int(wParam), int(lParam), &record.selStart, &record.selEnd);
            return 0;
        case EM_GETSEL:
            if (wParam != 0)
                *reinterpret_cast<DWORD *>(wParam) = DWORD(record.selStart);
            if (lParam != 0)
                *reinterpret_cast<DWORD *>(lParam) = DWORD(record.selEnd);
            return LRESULT((record.selStart & 0xFFFF) | ((record.selEnd & 0xFFFF) << 16));
        // Example: raw "hello" with selection 1..3 and text "XY" becomes "hXYlo", with the caret
        // at 3..3 just after the inserted text.
        case EM_REPLACESEL: {
            std::string text = lParam != 0 ? reinterpret_cast<const char *>(lParam) : "";
            record.rawText.replace(std::size_t(record.selStart), std::size_t(record.selEnd - record.selStart), text);
            record.selStart = record.selEnd = record.selStart + TextLength(text);
            ShowMultiEdit(record);
            return 0;
        }
        case EM_SCROLLCARET:
            // Scrolls to the stored caret now if the box is visible, otherwise when it first
            // shows.
            if (auto *box = dynamic_cast<MultiLineEdit *>(edit))
                box->FollowCaret();
            return TRUE;
        case EM_LIMITTEXT:
            return 0;
        default:
            break;
        }
        break;
    }
    case WindowKind::Button:
    case WindowKind::Radio: {
        auto *button = qobject_cast<QAbstractButton *>(w);
        if (button == nullptr)
            break;
        switch (message) {
        case BM_GETCHECK:
            // A button that cannot be checked always reports unchecked.
            return button->isCheckable() && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
        case BM_SETCHECK: {
            if (!button->isCheckable())
                return 0;
            // Setting a check does not clear the others (only a click does).
            QButtonGroup *group = button->group();
            bool exclusive = group != nullptr && group->exclusive();
            // With exclusivity lifted, the check change affects this button alone, and an
            // unchecking is not refused by the group.
            if (exclusive)
                group->setExclusive(false);
            button->setChecked(wParam == WPARAM(BST_CHECKED));
            if (exclusive)
                group->setExclusive(true);
            return 0;
        }
        case BM_CLICK:
            // click() emits clicked, so the parent also gets BN_CLICKED. A disabled button ignores
            // the message.
            if (button->isEnabled())
                button->click();
            return 0;
        default:
            break;
        }
        break;
    }
    case WindowKind::ComboBox: {
        auto *combo = qobject_cast<QComboBox *>(w);
        if (combo == nullptr)
            break;
        switch (message) {
        case CB_ADDSTRING: {
            QString text = ToQt(lParam != 0 ? reinterpret_cast<const char *>(lParam) : "");
            // Qt makes the first row added to an empty list current. Restoring -1 keeps a list
            // that had no selection without one.
            int current = combo->currentIndex();
            int at = ComboInsertIndex(combo, text, (record.style & CBS_SORT) != 0);
            combo->insertItem(at, text);
            if (current < 0)
                combo->setCurrentIndex(-1);
            return at;
        }
        case CB_GETCOUNT:
            return combo->count();
        case CB_GETCURSEL:
            return combo->currentIndex() >= 0 ? combo->currentIndex() : CB_ERR;
        case CB_SETCURSEL: {
            int index = int(wParam);
            // Out of range, including -1, clears the selection and reports CB_ERR.
            if (index < 0 || index >= combo->count()) {
                combo->setCurrentIndex(-1);
                return CB_ERR;
            }
            combo->setCurrentIndex(index);
            return index;
        }
        case CB_GETLBTEXTLEN: {
            int index = int(wParam);
            if (index < 0 || index >= combo->count())
                return CB_ERR;
            // The byte length of the UTF-8 text, without the terminator; CB_GETLBTEXT needs one
            // more byte than this.
            return LRESULT(FromQt(combo->itemText(index)).size());
        }
        case CB_GETLBTEXT: {
            int index = int(wParam);
            if (index < 0 || index >= combo->count() || lParam == 0)
                return CB_ERR;
            std::string text = FromQt(combo->itemText(index));
            // The caller's buffer must hold text.size() + 1 bytes, as GetLBText sizes it.
            std::memcpy(reinterpret_cast<char *>(lParam), text.c_str(), text.size() + 1);
            return LRESULT(text.size());
        }
        case CB_FINDSTRING:
        case CB_SELECTSTRING: {
            QString prefix = ToQt(lParam != 0 ? reinterpret_cast<const char *>(lParam) : "");
            if (prefix.isEmpty()) {
                // An empty text names no row: the list is left without a selection.
                if (message == CB_SELECTSTRING)
                    combo->setCurrentIndex(-1);
                return CB_ERR;
            }
            // Returns the matching row's index, or CB_ERR. CB_SELECTSTRING leaves the current row
            // unchanged when nothing matches.
            int index = ComboFind(combo, int(wParam), prefix);
            if (index != CB_ERR && message == CB_SELECTSTRING)
                combo->setCurrentIndex(index);
            return index;
        }
        default:
            break;
        }
        break;
    }
    case WindowKind::Progress: {
        auto *bar = qobject_cast<QProgressBar *>(w);
        // The widget's maximum is never below its minimum, even when the stored range is inverted.
        auto show = [&] {
            if (bar != nullptr) {
                bar->setRange(record.rangeLow, std::max(record.rangeHigh, record.rangeLow));
                bar->setValue(record.pos);
            }
        };
        // Using min and max keeps std::clamp's bounds in order for an inverted range too.
        auto clampPos = [&] { record.pos = std::clamp(record.pos, std::min(record.rangeLow, record.rangeHigh), std::max(record.rangeLow, record.rangeHigh)); };
        switch (message) {
        case PBM_SETRANGE:
        case PBM_SETRANGE32: {
            // Returns the previous range packed as 16-bit low and high halves, e.g. 0..100 gives
            // 0x00640000.
            LRESULT old = LRESULT((record.rangeLow & 0xFFFF) | ((record.rangeHigh & 0xFFFF) << 16));
            if (message == PBM_SETRANGE) {
                // PBM_SETRANGE carries both bounds as signed 16-bit halves of lParam: low word the
                // minimum, high word the maximum.
                record.rangeLow = int(std::int16_t(LOWORD(std::uintptr_t(lParam))));
                record.rangeHigh = int(std::int16_t(HIWORD(std::uintptr_t(lParam))));
            } else {
                record.rangeLow = int(wParam);
                record.rangeHigh = int(lParam);
            }
            clampPos();
            show();
            return old;
        }
        case PBM_GETRANGE: {
            if (lParam != 0) {
                auto *range = reinterpret_cast<PBRANGE *>(lParam);
                range->iLow = record.rangeLow;
                range->iHigh = record.rangeHigh;
            }
            // A nonzero wParam asks for the minimum, zero for the maximum, whether or not a
            // PBRANGE is filled in.
            return wParam != 0 ? record.rangeLow : record.rangeHigh;
        }
        case PBM_SETPOS: {
            int old = record.pos;
            record.pos = int(wParam);
            clampPos();
            show();
            return old;
        }
        case PBM_DELTAPOS: {
            int old = record.pos;
            record.pos += int(wParam);
            clampPos();
            show();
            return old;
        }
        // Steps by 10 and wraps past the top by the overshoot. Example: range 0..100 at 95 gives
        // 105, then 0 + 5 = 5.
        case PBM_STEPIT: {
            int old = record.pos;
            record.pos += 10;
            if (record.pos > record.rangeHigh)
                record.pos = record.rangeLow + (record.pos - record.rangeHigh);
            clampPos();
            show();
            return old;
        }
        case PBM_GETPOS:
            return record.pos;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    *handled = false;
    return 0;
}

namespace {

// A radio button that moves the choice of its set with the arrow keys: Down
// and Right check and focus the next enabled button of the set, Up and Left
// the one before, round from the last to the first, each as a click would
// (BN_CLICKED goes to the parent).
class RadioButton : public QRadioButton {
public:
    using QRadioButton::QRadioButton;

protected:
    // Arrow keys with Ctrl, Alt or Meta held, other keys, and buttons outside a group all go to
    // the default handling.
    void keyPressEvent(QKeyEvent *event) override
    {
        int step = 0;
        if ((event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0) {
            switch (event->key()) {
            case Qt::Key_Down:
            case Qt::Key_Right:
                step = 1;
                break;
            case Qt::Key_Up:
            case Qt::Key_Left:
                step = -1;
                break;
            default:
                break;
            }
        }
        // Without a group there is no set to move through, so the base class handles the arrow.
        QButtonGroup *set = group();
        if (step == 0 || set == nullptr) {
            QRadioButton::keyPressEvent(event);
            return;
        }
        // Accepting the event stops the arrow from reaching the parent or moving the focus on its
        // own.
        event->accept();
        const QList<QAbstractButton *> buttons = set->buttons();   // in the order of the template
        const qsizetype n = buttons.size();
        const qsizetype at = buttons.indexOf(this);
        for (qsizetype k = 1; k < n; ++k) {
            // The double modulo keeps negative steps in range. Example: 3 buttons, at 0, step -1,
            // k 1 → ((−1 % 3) + 3) % 3 = 2, the last one. Hidden and disabled buttons are skipped,
            // and the current one is never re-clicked.
            QAbstractButton *next = buttons[((at + step * k) % n + n) % n];
            if (next->isVisible() && next->isEnabled()) {
                next->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                next->click();
                return;
            }
        }
    }
};

// A style that drops a list down as a list box with a scroll bar, never as
// a menu as tall as the screen.
class ListBoxPopupStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_ComboBox_Popup)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// One shared style for every drop-down list, re-created if it has been deleted. The QPointer
// becomes null once its parent, the application, deletes it.
QStyle *ListBoxPopup()
{
    // Created on first use rather than at static initialisation, so it can be parented to the
    // QCoreApplication that exists by then.
    static QPointer<ListBoxPopupStyle> style;
    if (!style)
        style = new ListBoxPopupStyle;
    // A style made before any application exists stays without a parent until a later call finds
    // one.
    if (style->parent() == nullptr)
        style->setParent(QCoreApplication::instance());   // goes with the application
    return style;
}

// A drop-down list: the template's height is that of the box with its list
// dropped down, so the list shows as many rows as fit in it, with a scroll
// bar for the rest.
class DropDownList : public QComboBox {
public:
    // droppedHeight is the template's full height, taken before the caller shrinks the box to one
    // line.
    DropDownList(QWidget *parent, int droppedHeight) : QComboBox(parent), droppedHeight_(droppedHeight)
    {
        setStyle(ListBoxPopup());
    }

    void showPopup() override
    {
        // Uses the first row's height, or the font height when the list is empty, and at least 1
        // pixel so the division below is safe.
        const int row = std::max(1, count() > 0 ? view()->sizeHintForRow(0) : fontMetrics().height());
        // The list's own frame takes a few pixels of the room below the box.
        const int room = droppedHeight_ - height() - 2 * (view()->frameWidth() + 1);
        // Example: dropped height 120, box 21, list frame 1 → room 120 − 21 − 4 = 95. With
        // 17-pixel rows, 5 rows show, and always at least 1.
        setMaxVisibleItems(std::max(1, room / row));
        QComboBox::showPopup();
    }

private:
    int droppedHeight_;
};

}  // namespace

// Gives the pixel size of the dialog base units for a font: the larger of a scaled fixed value and
// the font's measured average letter width (and height).
QSize DialogBaseUnits(const QFont &font, int points)
{
    points = std::max(1, points);
    const QFontMetrics fm(font);
    // The average width of the 52 letters, rounded.
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving after dividing by 26 rounds the average of the 52 letters. Example: 312 pixels → 312
    // / 26 = 12, (12 + 1) / 2 = 6.
    const int averageWidth = (letters / 26 + 1) / 2;
    // The fixed part scales with the point size, rounded to the nearest eighth by the +4.
    return QSize(std::max((kDialogBaseX * points + 4) / 8, averageWidth),
                 std::max((kDialogBaseY * points + 4) / 8, fm.height()));
}

// Both edges are converted before subtracting. Controls whose dialog-unit edges meet get pixel
// edges that meet, with no gap or overlap from rounding a width separately.
QRect DialogRect(int x, int y, int cx, int cy, QSize baseUnits)
{
    const int left = DialogX(x, baseUnits.width());
    const int top = DialogY(y, baseUnits.height());
    const int right = DialogX(x + cx, baseUnits.width());
    const int bottom = DialogY(y + cy, baseUnits.height());
    return QRect(left, top, right - left, bottom - top);
}

// Builds the dialog's font from a list of family names, falling back to sans-serif, and fixes its
// pixel size by measuring.
QFont DialogFont(int points, const QString &face)
{
    // The 8-point dialog font measures 6 x 13 pixels per 4 x 8 dialog units:
    // a sans-serif face of Arial's measures stands in for it, at the largest
    // size whose letters average no more than that width.
    QFont font;
    font.setFamilies({face, QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("Helvetica"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    // The allowed average letter width scales with the point size, but never drops below the
    // 8-point value of 5.9.
    const double widest = 5.9 * std::max(8, points) / 8.0;
    // Starts at 13 pixels, or the point size scaled by 13/8 when that is larger, and works
    // downward.
    int pixels = std::max(13, points * 13 / 8);
    // Stops at the first size that fits. If none fits, the loop ends at 7 pixels, and that size is
    // used.
    for (; pixels > 7; --pixels) {
        font.setPixelSize(pixels);
        QFontMetrics fm(font);
        if (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0 <= widest)
            break;
    }
    // Set again because the loop may exit on its own condition without the last size tested being
    // the one left at.
    font.setPixelSize(pixels);
    return font;
}

// Creates a page's widgets from its dialog template in template order and registers each one.
// Templates whose id is unknown create nothing.
void CreateTemplateControls(QWidget *page, UINT templateId)
{
    const DialogTemplate *dlg = FindDialogTemplate(templateId);
    if (dlg == nullptr)
        return;
    // The font must be set before the base units are measured from page->font(), and every
    // control's rectangle depends on those units.
    page->setFont(DialogFont(dlg->fontPoints, ToQt(dlg->fontFace.str())));
    const QSize units = DialogBaseUnits(page->font(), dlg->fontPoints);
    // The current radio set. The first radio button starts one, and so does any radio with
    // WS_GROUP; later radios join the latest set.
    QButtonGroup *group = nullptr;
    for (const ControlTemplate &c : dlg->controls) {
        QRect rect = DialogRect(c.x, c.y, c.cx, c.cy, units);
        QWidget *w = nullptr;
        WindowKind kind = WindowKind::Static;
        switch (c.kind) {
        case ControlKind::Static: {
            auto *label = new QLabel(ToQt(c.text.str()), page);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            Qt::Alignment align = Qt::AlignTop | Qt::AlignLeft;
            // The low two style bits select the alignment; any other value stays top-left.
            if ((c.style & 0x3) == SS_CENTER)
                align = Qt::AlignTop | Qt::AlignHCenter;
            else if ((c.style & 0x3) == SS_RIGHT)
                align = Qt::AlignTop | Qt::AlignRight;
            label->setAlignment(align);
            if (c.style & SS_SUNKEN) {
                label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                label->setLineWidth(1);
                // A sunken frame needs 2 pixels of height to show, so a thin line stays visible.
                if (rect.height() < 2)
                    rect.setHeight(2);
            }
            w = label;
            kind = WindowKind::Static;
            break;
        }
        case ControlKind::Edit:
            // Multi-line edits keep their text in the record (see ShowMultiEdit); single-line ones
            // keep it in the QLineEdit.
            if (c.style & ES_MULTILINE) {
                auto *edit = new MultiLineEdit(page);
                edit->setReadOnly((c.style & ES_READONLY) != 0);
                if (edit->isReadOnly()) {
                    // Read-only, the keys still move a caret through the
                    // text (arrows, Page Up and Down, Ctrl+Home and
                    // Ctrl+End), select with Shift and copy with Ctrl+C.
                    edit->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
                }
                edit->setVerticalScrollBarPolicy((c.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
                edit->setHorizontalScrollBarPolicy((c.style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
                // Wrapping is off when the box can scroll or auto-scroll sideways, and otherwise
                // wraps at the widget's width.
                edit->setLineWrapMode((c.style & (WS_HSCROLL | ES_AUTOHSCROLL)) ? QPlainTextEdit::NoWrap
                                                                                : QPlainTextEdit::WidgetWidth);
                if (!(c.style & WS_BORDER))
                    edit->setFrameStyle(QFrame::NoFrame);
                w = edit;
                kind = WindowKind::MultiEdit;
            } else {
                auto *edit = new QLineEdit(page);
                edit->setReadOnly((c.style & ES_READONLY) != 0);
                edit->setFrame((c.style & WS_BORDER) != 0);
                // The same limit that EM_LIMITTEXT sets for 0.
                edit->setMaxLength(0x7FFFFFFE);
                w = edit;
                kind = WindowKind::Edit;
            }
            break;
        case ControlKind::Button: {
            auto *button = new QPushButton(ToQt(c.text.str()), page);
            button->setAutoDefault(true);   // takes Enter while it has the focus
            QObject::connect(button, &QAbstractButton::clicked, button, [button] { SendCommand(button, BN_CLICKED); });
            w = button;
            kind = WindowKind::Button;
            break;
        }
        case ControlKind::Radio: {
            // The set's group keeps its buttons exclusive; the buttons stay
            // auto-exclusive too, which is what makes the accessibility tree
            // tell them as radio buttons (a checkable button that is not
            // counts as a check box there).
            auto *radio = new RadioButton(ToQt(c.text.str()), page);
            // A WS_GROUP radio starts a new exclusive set, so arrows and checks do not cross into
            // the previous set.
            if (group == nullptr || (c.style & WS_GROUP)) {
                group = new QButtonGroup(page);
                group->setExclusive(true);
            }
            group->addButton(radio);
            QObject::connect(radio, &QAbstractButton::clicked, radio, [radio] { SendCommand(radio, BN_CLICKED); });
            w = radio;
            kind = WindowKind::Radio;
            break;
        }
        case ControlKind::ComboBox: {
            // The list gets the template height here, before the box's own height is cut to one
            // line below.
            auto *combo = new DropDownList(page, rect.height());
            combo->setEditable(false);
            // The box itself is one line of the dialog font high.
            rect.setHeight(QFontMetrics(page->font()).height() + 8);
            w = combo;
            kind = WindowKind::ComboBox;
            break;
        }
        case ControlKind::Progress: {
            auto *bar = new QProgressBar(page);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            w = bar;
            kind = WindowKind::Progress;
            break;
        }
        case ControlKind::DateTime: {
            QDateEdit *date = NewDatePicker(page, (c.style & DTS_RIGHTALIGN) != 0);
            QString format = (c.style & DTS_LONGDATEFORMAT) ? QLocale().dateFormat(QLocale::LongFormat)
                                                            : QLocale().dateFormat(QLocale::ShortFormat);
            date->setDisplayFormat(format);
            date->setDate(QDate::currentDate());
            w = date;
            kind = WindowKind::DateTime;
            break;
        }
        }
        w->setGeometry(rect);
        w->setEnabled(!(c.style & WS_DISABLED));
        w->setVisible((c.style & WS_VISIBLE) != 0);
        // Buttons and radio buttons take the focus whether or not WS_TABSTOP is set; other
        // controls only with it.
        w->setFocusPolicy((c.style & WS_TABSTOP) || kind == WindowKind::Radio || kind == WindowKind::Button
                              ? Qt::StrongFocus
                              : Qt::NoFocus);
        // Registered with no owning object; the parent's record is found later through
        // parentWidget.
        HWND handle = RegisterWindow(w, nullptr, kind, c.id, c.style);
        if (kind == WindowKind::DateTime) {
            FindRecord(handle)->timeOfDay = QTime::currentTime();
        }
        // Typing in a multi-line edit is copied back to the record, so WindowText and the
        // selection messages see what the user entered.
        if (kind == WindowKind::MultiEdit) {
            auto *edit = static_cast<QPlainTextEdit *>(w);
            QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit] {
                // Skips changes that ShowMultiEdit is making, which are already in the record.
                if (edit->property("platformSetting").toBool())
                    return;
                if (WindowRecord *r = FindRecord(edit)) {
                    std::string shown = FromQt(edit->toPlainText()), raw;
                    // Turns every shown \n back into the stored \r\n pair.
                    for (char ch : shown) {
                        if (ch == '\n')
                            raw += '\r';
                        raw += ch;
                    }
                    r->rawText = raw;
                    // After typing, the stored caret is at the end of the text, not at the
                    // widget's caret.
                    r->selStart = r->selEnd = TextLength(raw);
                }
            });
        }
    }
}

}  // namespace platform

using namespace platform;

// ---- Control objects

const CRuntimeClass *CStatic::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CStatic", &CreateObjectOf<CStatic>, CWnd::GetRuntimeClass()};
    return &rc;
}

const CRuntimeClass *CButton::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CButton", &CreateObjectOf<CButton>, CWnd::GetRuntimeClass()};
    return &rc;
}

BOOL CButton::Create(LPCTSTR caption, DWORD style, const RECT &rect, CWnd *parent, UINT id)
{
    return CWnd::Create("BUTTON", caption, style, rect, parent, id);
}

// Creates a child widget from a window class name. The class name is compared case-insensitively,
// and an unknown class gives a plain window that takes the caption as its title.
BOOL CWnd::Create(LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT &rect, CWnd *parent, UINT id)
{
    WindowRecord *p = parent != nullptr ? FindRecord(parent->m_hWnd) : nullptr;
    // Fails when the parent has no record or no widget, or when this object already has a window.
    if (p == nullptr || !p->widget || m_hWnd != nullptr)
        return FALSE;
    QString cls = ToQt(className).toUpper();
    QWidget *w = nullptr;
    WindowKind kind = WindowKind::Generic;
    if (cls == "BUTTON") {
        QAbstractButton *button;
        // Only the low 4 style bits pick the button type; every other type becomes a push button.
        if ((style & 0xF) == BS_AUTORADIOBUTTON) {
            button = new QRadioButton(ToQt(windowName), p->widget);
            kind = WindowKind::Radio;
        } else {
            auto *push = new QPushButton(ToQt(windowName), p->widget);
            push->setAutoDefault(true);   // takes Enter while it has the focus
            button = push;
            kind = WindowKind::Button;
        }
        QObject::connect(button, &QAbstractButton::clicked, button, [button] { SendCommand(button, BN_CLICKED); });
        w = button;
    } else if (cls == "STATIC") {
        auto *label = new QLabel(ToQt(windowName), p->widget);
        label->setTextFormat(Qt::PlainText);
        w = label;
        kind = WindowKind::Static;
    } else if (cls == "EDIT") {
        auto *edit = new QLineEdit(ToQt(windowName), p->widget);
        w = edit;
        kind = WindowKind::Edit;
    } else {
        w = new WindowWidget(p->widget);
        w->setWindowTitle(ToQt(windowName));
    }
    w->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    w->setEnabled(!(style & WS_DISABLED));
    w->setVisible((style & WS_VISIBLE) != 0);
    RegisterWindow(w, this, kind, int(id), style);
    // This object created the window, unlike one attached through SubclassWindow.
    m_ownsWindow = true;
    return TRUE;
}

int CButton::GetCheck() const
{
    return int(::SendMessage(m_hWnd, BM_GETCHECK, 0, 0));
}

void CButton::SetCheck(int check)
{
    ::SendMessage(m_hWnd, BM_SETCHECK, WPARAM(check), 0);
}

const CRuntimeClass *CEdit::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CEdit", &CreateObjectOf<CEdit>, CWnd::GetRuntimeClass()};
    return &rc;
}

void CEdit::SetSel(int start, int end, BOOL)
{
    ::SendMessage(m_hWnd, EM_SETSEL, WPARAM(start), LPARAM(end));
}

// Reads the full offsets through the out-parameters rather than the packed return value, which
// keeps only 16 bits of each.
void CEdit::GetSel(int &start, int &end) const
{
    DWORD s = 0, e = 0;
    ::SendMessage(m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    start = int(s);
    end = int(e);
}

void CEdit::ReplaceSel(LPCTSTR text, BOOL canUndo)
{
    ::SendMessage(m_hWnd, EM_REPLACESEL, WPARAM(canUndo), reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
}

void CEdit::LimitText(int max)
{
    ::SendMessage(m_hWnd, EM_LIMITTEXT, WPARAM(max), 0);
}

const CRuntimeClass *CComboBox::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CComboBox", &CreateObjectOf<CComboBox>, CWnd::GetRuntimeClass()};
    return &rc;
}

int CComboBox::AddString(LPCTSTR text)
{
    return int(::SendMessage(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}

int CComboBox::GetCount() const
{
    return int(::SendMessage(m_hWnd, CB_GETCOUNT, 0, 0));
}

int CComboBox::GetCurSel() const
{
    return int(::SendMessage(m_hWnd, CB_GETCURSEL, 0, 0));
}

int CComboBox::SetCurSel(int index)
{
    return int(::SendMessage(m_hWnd, CB_SETCURSEL, WPARAM(index), 0));
}

// Asks for the length first to size the buffer. An out-of-range index leaves the text empty.
void CComboBox::GetLBText(int index, CString &text) const
{
    LRESULT n = ::SendMessage(m_hWnd, CB_GETLBTEXTLEN, WPARAM(index), 0);
    if (n == CB_ERR) {
        text.Empty();
        return;
    }
    // One extra byte for the terminator that CB_GETLBTEXT copies, dropped again by the resize.
    std::string buffer(std::size_t(n) + 1, '\0');
    ::SendMessage(m_hWnd, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(std::size_t(n));
    text = buffer;
}

int CComboBox::FindString(int startAfter, LPCTSTR prefix) const
{
    return int(::SendMessage(m_hWnd, CB_FINDSTRING, WPARAM(startAfter), reinterpret_cast<LPARAM>(prefix)));
}

int CComboBox::SelectString(int startAfter, LPCTSTR prefix)
{
    return int(::SendMessage(m_hWnd, CB_SELECTSTRING, WPARAM(startAfter), reinterpret_cast<LPARAM>(prefix)));
}

const CRuntimeClass *CProgressCtrl::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CProgressCtrl", &CreateObjectOf<CProgressCtrl>, CWnd::GetRuntimeClass()};
    return &rc;
}

void CProgressCtrl::SetRange32(int lower, int upper)
{
    ::SendMessage(m_hWnd, PBM_SETRANGE32, WPARAM(lower), LPARAM(upper));
}

void CProgressCtrl::GetRange(int &lower, int &upper) const
{
    PBRANGE range{0, 0};
    ::SendMessage(m_hWnd, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    lower = range.iLow;
    upper = range.iHigh;
}

int CProgressCtrl::SetPos(int pos)
{
    return int(::SendMessage(m_hWnd, PBM_SETPOS, WPARAM(pos), 0));
}

int CProgressCtrl::GetPos() const
{
    return int(::SendMessage(m_hWnd, PBM_GETPOS, 0, 0));
}

// ---- Date picker

namespace {

QDateEdit *DateEditOf(HWND window, WindowRecord **record)
{
    *record = FindRecord(window);
    if (*record == nullptr || (*record)->kind != WindowKind::DateTime)
        return nullptr;
    return qobject_cast<QDateEdit *>((*record)->widget.data());
}

}  // namespace

const CRuntimeClass *CDateTimeCtrl::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CDateTimeCtrl", &CreateObjectOf<CDateTimeCtrl>, CWnd::GetRuntimeClass()};
    return &rc;
}

// Reports GDT_NONE when this is not a date picker. The -1 lets CTime decide daylight saving
// itself.
DWORD CDateTimeCtrl::GetTime(CTime &time) const
{
    COleDateTime t;
    if (!GetTime(t))
        return GDT_NONE;
    time = CTime(t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(), t.GetSecond(), -1);
    return GDT_VALID;
}

BOOL CDateTimeCtrl::GetTime(COleDateTime &time) const
{
    WindowRecord *record;
    QDateEdit *edit = DateEditOf(m_hWnd, &record);
    if (edit == nullptr)
        return FALSE;
    FinishDateTyping(edit);
    QDate d = edit->date();
    // QDateEdit holds only a date. The time of day comes from the record, and midnight is used
    // when that is invalid.
    QTime t = record->timeOfDay.isValid() ? record->timeOfDay : QTime(0, 0);
    time = COleDateTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
    return TRUE;
}

// A null time is refused, and the control is left as it was.
BOOL CDateTimeCtrl::SetTime(const CTime *time)
{
    if (time == nullptr)
        return FALSE;
    return SetTime(COleDateTime(*time));
}

BOOL CDateTimeCtrl::SetTime(const COleDateTime &time)
{
    WindowRecord *record;
    QDateEdit *edit = DateEditOf(m_hWnd, &record);
    // An invalid date changes nothing and reports FALSE.
    if (edit == nullptr || time.GetStatus() != COleDateTime::valid)
        return FALSE;
    edit->setDate(QDate(time.GetYear(), time.GetMonth(), time.GetDay()));
    // Kept beside the widget so that GetTime returns the time that was set, not only the date.
    record->timeOfDay = QTime(time.GetHour(), time.GetMinute(), time.GetSecond());
    return TRUE;
}

BOOL CDateTimeCtrl::SetRange(const COleDateTime *min, const COleDateTime *max)
{
    WindowRecord *record;
    QDateEdit *edit = DateEditOf(m_hWnd, &record);
    if (edit == nullptr)
        return FALSE;
    // A null or invalid bound clears that side's limit.
    if (min != nullptr && min->GetStatus() == COleDateTime::valid)
        edit->setMinimumDate(QDate(min->GetYear(), min->GetMonth(), min->GetDay()));
    else
        edit->clearMinimumDate();
    if (max != nullptr && max->GetStatus() == COleDateTime::valid)
        edit->setMaximumDate(QDate(max->GetYear(), max->GetMonth(), max->GetDay()));
    else
        edit->clearMaximumDate();
    return TRUE;
}

// A null CTime stays null, so that side's bound is cleared, not set to a default date.
BOOL CDateTimeCtrl::SetRange(const CTime *min, const CTime *max)
{
    COleDateTime lo, hi;
    if (min != nullptr)
        lo = COleDateTime(*min);
    if (max != nullptr)
        hi = COleDateTime(*max);
    return SetRange(min != nullptr ? &lo : nullptr, max != nullptr ? &hi : nullptr);
}

// Returns GDTR_MIN and/or GDTR_MAX for the bounds that are set, and fills the dates given for
// them. A bound equal to Qt's default limit reads as no bound.
DWORD CDateTimeCtrl::GetRange(COleDateTime *min, COleDateTime *max) const
{
    WindowRecord *record;
    QDateEdit *edit = DateEditOf(m_hWnd, &record);
    if (edit == nullptr)
        return 0;
    DWORD result = 0;
    QDate lo = edit->minimumDate(), hi = edit->maximumDate();
    // Qt's own limits count as no bound.
    if (lo > QDate(1752, 9, 14)) {
        result |= GDTR_MIN;
        if (min != nullptr)
            *min = COleDateTime(lo.year(), lo.month(), lo.day(), 0, 0, 0);
    }
    // The year 9999 maximum is the default, so only an earlier date counts as a set bound.
    if (hi < QDate(9999, 12, 31)) {
        result |= GDTR_MAX;
        if (max != nullptr)
            *max = COleDateTime(hi.year(), hi.month(), hi.day(), 0, 0, 0);
    }
    return result;
}

// ---- Data exchange

void DDX_Text(CDataExchange *dx, int id, CString &value)
{
    CWnd *item = dx->m_pDlgWnd->GetDlgItem(id);
    if (item == nullptr)
        return;
    if (dx->m_bSaveAndValidate)
        item->GetWindowText(value);
    else
        item->SetWindowText(value);
}

// Goes through CString. Loading leaves value unchanged; saving stores the control's text.
void DDX_Text(CDataExchange *dx, int id, std::string &value)
{
    CString text(value);
    DDX_Text(dx, id, text);
    value = text.str();
}

// Attaches the object only once; later exchanges find m_hWnd set and do nothing.
void DDX_Control(CDataExchange *dx, int id, CWnd &control)
{
    if (control.m_hWnd != nullptr)
        return;
    CWnd *item = dx->m_pDlgWnd->GetDlgItem(id);
    if (item != nullptr)
        control.SubclassWindow(item->m_hWnd);
}

// Saving reads the current row's text, which is empty with no selection. Loading selects the first
// row that starts with value, searching from row 0 because -1 is out of range; an empty value
// clears the selection.
void DDX_CBString(CDataExchange *dx, int id, CString &value)
{
    CWnd *item = dx->m_pDlgWnd->GetDlgItem(id);
    if (item == nullptr)
        return;
    if (dx->m_bSaveAndValidate)
        item->GetWindowText(value);
    else
        item->SendMessage(CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(value.c_str()));
}
