// The date picker control: a date edit whose parts take typed numbers, with
// a drop-down calendar that the keyboard opens as well as the mouse.
#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "internal.h"

namespace platform {
namespace {

// The parts of a shown date, in the order of the display format: what each
// part is, and where its text stands in the shown text.
enum class Part { Weekday, Day, Month, Year, Other };

struct Span {
    Part part;
    int start;
    int length;
};

// Splits a display format into its parts and lays them out for `date`, each
// part's text as the locale writes that part alone.
std::vector<Span> LayOutParts(const QString &format, QDate date, const QLocale &locale)
{
    std::vector<Span> spans;
    int at = 0;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        if (c == QLatin1Char('\'')) {   // quoted text; '' is one quote
            qsizetype j = i + 1;
            for (; j < format.size(); ++j) {
                if (format[j] != QLatin1Char('\''))
                    ++at;
                else if (j + 1 < format.size() && format[j + 1] == QLatin1Char('\''))
                    ++at, ++j;
                else
                    break;
            }
            if (j == i + 1)
                ++at;   // '' outside quotes
            i = j + 1;
            continue;
        }
        if (!QStringLiteral("dMyhHmszaAt").contains(c)) {   // not a part: shown as it stands
            ++at;
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < format.size() && format[j] == c)
            ++j;
        const QString token = format.mid(i, j - i);
        Part part = Part::Other;
        if (c == QLatin1Char('d'))
            part = token.size() >= 3 ? Part::Weekday : Part::Day;
        else if (c == QLatin1Char('M'))
            part = Part::Month;
        else if (c == QLatin1Char('y'))
            part = Part::Year;
        const int length = int(locale.toString(date, token).size());
        spans.push_back({part, at, length});
        at += length;
        i = j;
    }
    return spans;
}

QDate Clamped(QDate date, QDate lowest, QDate highest)
{
    if (date < lowest)
        return lowest;
    if (date > highest)
        return highest;
    return date;
}

class DatePicker;

// The drop-down calendar: a window of its own over the program's others.
// The arrow keys move the day; Enter or a click takes it into the picker,
// Escape (or a click elsewhere) closes the calendar and changes nothing.
class CalendarPopup : public QWidget {
public:
    explicit CalendarPopup(DatePicker *picker);

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    void Take(QDate date);

    QPointer<DatePicker> picker_;
};

class DatePicker : public QDateEdit {
public:
    DatePicker(QWidget *parent, bool rightAligned) : QDateEdit(parent), rightAligned_(rightAligned)
    {
        setCalendarPopup(true);   // the drop-down button; its calendar is ours
        connect(this, &QDateTimeEdit::dateChanged, this, [this] {
            if (!setting_)
                ForgetTyping();
        });
    }

    // Digits typed so far that are not yet the picker's date (a year not
    // typed in full) become its date, as they would when the part is left.
    void FinishTyping()
    {
        const bool yearTyped = part_ == Part::Year && !typed_.isEmpty();
        const int year = yearTyped ? typed_.toInt() : 0;
        ForgetTyping();
        if (yearTyped)
            SetPart(Part::Year, year);
    }

    // Opens the calendar below the picker, on the picker's date.
    void OpenCalendar()
    {
        FinishTyping();
        if (!isEnabled() || isReadOnly() || popup_)
            return;
        auto *popup = new CalendarPopup(this);
        popup_ = popup;
        popup->adjustSize();
        const QSize size = popup->sizeHint();
        QPoint at = mapToGlobal(rightAligned_ ? rect().bottomRight() + QPoint(1 - size.width(), 1)
                                              : rect().bottomLeft() + QPoint(0, 1));
        if (const QScreen *s = screen()) {
            const QRect room = s->availableGeometry();
            if (at.y() + size.height() > room.bottom() + 1)
                at.setY(mapToGlobal(QPoint(0, 0)).y() - size.height());   // above the picker
            at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
            at.setY(std::max(at.y(), room.top()));
        }
        popup->move(at);
        popup->show();
    }

    // Takes a day from the calendar, as the user's own change. The part that
    // was highlighted stays highlighted, whole in the new date's text (the
    // date edit itself would keep the length of the part's old text, and so
    // highlight "Saturd" of a Saturday picked on a Friday).
    void Pick(QDate date)
    {
        ForgetTyping();
        const bool highlighted = lineEdit()->hasSelectedText();
        setDate(Clamped(date, minimumDate(), maximumDate()));
        if (highlighted && currentSection() != QDateTimeEdit::NoSection)
            setSelectedSection(currentSection());
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
        if ((event->key() == Qt::Key_Down && modifiers == Qt::AltModifier) ||
            (event->key() == Qt::Key_F4 && modifiers == Qt::NoModifier)) {
            event->accept();
            OpenCalendar();
            return;
        }
        const QString text = event->text();
        if (modifiers == Qt::NoModifier && text.size() == 1 && text[0] >= QLatin1Char('0') &&
            text[0] <= QLatin1Char('9') && !isReadOnly()) {
            const Span *span = CurrentSpan();
            if (span != nullptr && (span->part == Part::Day || span->part == Part::Month || span->part == Part::Year)) {
                event->accept();
                TypeDigit(*span, text[0].digitValue());
                return;
            }
        }
        FinishTyping();
        QDateEdit::keyPressEvent(event);
    }

    bool focusNextPrevChild(bool next) override
    {
        FinishTyping();
        return QDateEdit::focusNextPrevChild(next);
    }

    void focusInEvent(QFocusEvent *event) override
    {
        ForgetTyping();
        QDateEdit::focusInEvent(event);
    }

    // A picker without the focus shows no part selected: only the one with
    // the focus has its part marked (the calendar's window takes the focus
    // only for a while).
    void focusOutEvent(QFocusEvent *event) override
    {
        FinishTyping();
        QDateEdit::focusOutEvent(event);
        if (event->reason() != Qt::PopupFocusReason)
            lineEdit()->deselect();
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        FinishTyping();
        QStyleOptionComboBox option;
        option.initFrom(this);
        option.editable = true;
        option.frame = true;
        option.subControls = QStyle::SC_All;
        if (style()->hitTestComplexControl(QStyle::CC_ComboBox, &option, event->position().toPoint(), this) ==
            QStyle::SC_ComboBoxArrow) {
            event->accept();
            OpenCalendar();
            return;
        }
        // Elsewhere on the picker's border: nothing (the date edit would
        // take the press for its down button, which the picker does not
        // have, and step the date back).
        event->ignore();
    }

private:
    std::vector<Span> Spans() const { return LayOutParts(displayFormat(), date(), locale()); }

    // The part that the picker's own section index points at; null when the
    // picker's sections and the format's parts do not match up.
    const Span *CurrentSpan()
    {
        spans_ = Spans();
        const int index = currentSectionIndex();
        if (int(spans_.size()) != sectionCount() || index < 0 || index >= int(spans_.size()))
            return nullptr;
        return &spans_[std::size_t(index)];
    }

    // A digit typed into a part. The day and the month take each number at
    // once (a second digit makes a two-digit number where that can be one);
    // the year shows its digits as they come and takes them with the
    // fourth, or when the part is left.
    void TypeDigit(const Span &span, int digit)
    {
        if (span.part != part_)
            ForgetTyping();
        part_ = span.part;
        if (span.part == Part::Year) {
            if (typed_.size() >= 4)
                typed_.clear();
            typed_ += QChar(QLatin1Char(char('0' + digit)));
            if (typed_.size() == 4) {
                const int year = typed_.toInt();
                ForgetTyping();
                SetPart(Part::Year, year);
                return;
            }
            ShowTypedYear(span);
            return;
        }
        const int highest = span.part == Part::Day ? date().daysInMonth() : 12;
        int value = typed_.isEmpty() ? digit : typed_.toInt() * 10 + digit;
        if (typed_.size() >= 2 || value > highest) {
            typed_.clear();
            value = digit;
        }
        typed_ += QChar(QLatin1Char(char('0' + digit)));
        if (value * 10 > highest)
            typed_.clear();   // no second digit can follow: the next one starts anew
        if (value > 0)
            SetPart(span.part, value);
    }

    // The date with one part changed, the day held within its month, and
    // the whole held within the picker's range; the part stays selected.
    void SetPart(Part part, int value)
    {
        const QDate now = date();
        int year = now.year(), month = now.month(), day = now.day();
        if (part == Part::Year)
            year = value;
        else if (part == Part::Month)
            month = value;
        else
            day = value;
        QDate wanted;
        if (year >= 1)
            wanted = QDate(year, month, std::min(day, QDate(year, month, 1).daysInMonth()));
        if (!wanted.isValid())
            wanted = minimumDate();
        setting_ = true;
        setDate(Clamped(wanted, minimumDate(), maximumDate()));
        setting_ = false;
        SelectPart(part);
    }

    void SelectPart(Part part)
    {
        const std::vector<Span> spans = Spans();
        if (int(spans.size()) != sectionCount())
            return;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].part != part)
                continue;
            setCurrentSectionIndex(int(i));
            lineEdit()->setSelection(spans[i].start + spans[i].length, -spans[i].length);
            return;
        }
    }

    // The year's digits as typed so far, in the year's place, selected.
    void ShowTypedYear(const Span &span)
    {
        QString shown = textFromDateTime(dateTime());
        shown.replace(span.start, span.length, typed_);
        QLineEdit *edit = lineEdit();
        const QSignalBlocker quiet(edit);   // not a date of the picker's yet
        edit->setText(shown);
        edit->setSelection(span.start + int(typed_.size()), -int(typed_.size()));
    }

    void ForgetTyping()
    {
        const bool wasShowingYear = part_ == Part::Year && !typed_.isEmpty();
        typed_.clear();
        part_ = Part::Other;
        if (wasShowingYear) {
            const QSignalBlocker quiet(lineEdit());
            lineEdit()->setText(textFromDateTime(dateTime()));
        }
    }

    bool rightAligned_;
    bool setting_ = false;
    Part part_ = Part::Other;
    QString typed_;
    std::vector<Span> spans_;
    QPointer<CalendarPopup> popup_;
};

CalendarPopup::CalendarPopup(DatePicker *picker) : QWidget(picker, Qt::Popup), picker_(picker)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAccessibleName(QStringLiteral("Calendar"));
    auto *calendar = new QCalendarWidget(this);
    calendar->setDateRange(picker->minimumDate(), picker->maximumDate());
    calendar->setSelectedDate(picker->date());
    calendar->setLocale(picker->locale());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(calendar);
    connect(calendar, &QCalendarWidget::activated, this, [this](QDate date) { Take(date); });   // Enter
    connect(calendar, &QCalendarWidget::clicked, this, [this](QDate date) { Take(date); });
    setFocusProxy(calendar);
    calendar->setFocus();   // the calendar has the keys once the window shows
}

void CalendarPopup::Take(QDate date)
{
    if (picker_)
        picker_->Pick(date);
    close();
}

// The application as the accessibility tree shows it: its windows and, as
// the program's other windows, the calendars open now (a pop-up window is
// otherwise left out), so that a screen reader and outside test tools find
// the calendar that a key opened.
class AccessibleApplication : public QAccessibleApplication {
public:
    int childCount() const override
    {
        return QAccessibleApplication::childCount() + static_cast<int>(Calendars().size());
    }

    QAccessibleInterface *child(int index) const override
    {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows)
            return QAccessibleApplication::child(index);
        const std::vector<QWidget *> calendars = Calendars();
        const size_t at = static_cast<size_t>(index - windows);
        return at < calendars.size() ? QAccessible::queryAccessibleInterface(calendars[at])
                                     : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const int index = QAccessibleApplication::indexOfChild(child);
        if (index >= 0 || child == nullptr)
            return index;
        const std::vector<QWidget *> calendars = Calendars();
        for (size_t i = 0; i < calendars.size(); ++i)
            if (child->object() == calendars[i])
                return QAccessibleApplication::childCount() + static_cast<int>(i);
        return -1;
    }

private:
    static std::vector<QWidget *> Calendars()
    {
        std::vector<QWidget *> calendars;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && dynamic_cast<CalendarPopup *>(w) != nullptr)
                calendars.push_back(w);
        return calendars;
    }
};

QAccessibleInterface *AccessibleApplicationFactory(const QString &className, QObject *object)
{
    if (object != nullptr && object == QCoreApplication::instance() &&
        className == QLatin1String("QApplication"))
        return new AccessibleApplication;
    return nullptr;
}

void InstallAccessibleApplication() { QAccessible::installFactory(AccessibleApplicationFactory); }
Q_COREAPP_STARTUP_FUNCTION(InstallAccessibleApplication)

}  // namespace

QDateEdit *NewDatePicker(QWidget *parent, bool rightAligned)
{
    return new DatePicker(parent, rightAligned);
}

void FinishDateTyping(QDateEdit *picker)
{
    if (auto *p = dynamic_cast<DatePicker *>(picker))
        p->FinishTyping();
}

}  // namespace platform
