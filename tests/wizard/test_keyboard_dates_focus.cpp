// The date pickers and the focus from the keyboard: digits typed into a
// part of a picker set that part (out-of-range dates corrected to the
// nearest in range), and the job takes the typed date; Alt+Down and F4 open
// the calendar in a window of its own, where the arrow keys move the day,
// Enter takes it and Escape changes nothing; every control with the focus
// shows it, the read-only summary and instructions boxes too.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QImage>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::MessageBoxRecorder;
using platform::test::Press;
using platform::test::Pump;
using platform::test::WidgetOf;
using platform::test::WizardButton;

constexpr int kStartPicker = 1030;
constexpr int kEndPicker = 1032;

// Keys go where the program has the focus: a page's control, or the
// calendar's window while it is open.
QWidget *Focus()
{
    Pump();
    return QApplication::focusWidget();
}

void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *w = Focus();
    ASSERT_NE(w, nullptr) << "nothing has the focus";
    QTest::keyClick(w, key, modifiers);
    Pump();
}

void Type(const std::string &digits)
{
    for (char c : digits) {
        ASSERT_NE(Focus(), nullptr);
        QTest::keyClick(Focus(), c);
        Pump();
    }
}

// What the picker shows, as the accessibility tree tells it.
std::string Shown(QDateEdit *picker)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(picker);
    return a != nullptr ? a->text(QAccessible::Value).toStdString() : "(not in the tree)";
}

// The highlighted text of the picker, as the accessibility tree tells it.
std::string Highlighted(QDateEdit *picker)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(picker);
    QAccessibleTextInterface *text = a != nullptr ? a->textInterface() : nullptr;
    if (text == nullptr)
        return "(no text in the tree)";
    if (text->selectionCount() == 0)
        return "";
    int start = 0, end = 0;
    text->selection(0, &start, &end);
    return text->text(start, end).toStdString();
}

std::string Written(QDateEdit *picker, QDate date)
{
    return picker->locale().toString(date, picker->displayFormat()).toStdString();
}

std::string Iso(QDate date)
{
    return date.toString(Qt::ISODate).toStdString();
}

// A day of the picker's range: the day held within its month, the date
// within the range.
QDate InRange(QDateEdit *picker, int year, int month, int day)
{
    const QDate date(year, month, std::min(day, QDate(year, month, 1).daysInMonth()));
    return std::clamp(date, picker->minimumDate(), picker->maximumDate());
}

// The program's windows on screen.
std::set<QWidget *> Windows()
{
    std::set<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            shown.insert(w);
    return shown;
}

// Gives the focus to a button of the sheet, as Tab would.
void FocusOnButton(CPropertySheet &sheet, int id)
{
    WidgetOf(sheet.GetDlgItem(id)->m_hWnd)->setFocus(Qt::TabFocusReason);
    Pump();
}

class PickerAndFocusKeys : public ::testing::Test {
protected:
    WizardEnvironment env_{"picker-server-pw", "picker-ca-pw"};
    MessageBoxRecorder boxes_;

    void TearDown() override
    {
        for (const auto &call : boxes_.calls)
            ADD_FAILURE() << "unexpected message box: " << call.text;
    }

    void Run(CCertWizard &sheet, const std::function<void()> &script) { RunActive(sheet, script); }

    // A CA root job's distinguished-name page, with its name and country.
    static void ToTheNamePage(CCertWizard &sheet)
    {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
        ASSERT_TRUE(platform::test::SetControlText(&sheet.m_createDN, 1008, "picker.keys.test"));
        ASSERT_TRUE(platform::test::SetControlText(&sheet.m_createDN, 1017, "GB"));
    }

    static QDateEdit *Picker(CCertWizard &sheet, int id)
    {
        return qobject_cast<QDateEdit *>(WidgetOf(sheet.m_createDN.GetDlgItem(id)->m_hWnd));
    }

    // A click into the picker's text, then End, then Shift+Tab back to the
    // part (the parts' order follows the locale's long date).
    static void ToPart(QDateEdit *picker, QDateTimeEdit::Section part)
    {
        const QPoint at(picker->width() / 3, picker->height() / 2);
        QWidget *text = picker->childAt(at);
        ASSERT_NE(text, nullptr);
        QTest::mouseClick(text, Qt::LeftButton, {}, text->mapFrom(picker, at));
        ASSERT_EQ(Focus(), picker);
        ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_End));
        for (int i = 0; i < 3 && picker->currentSection() != part; ++i)
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Backtab, Qt::ShiftModifier));
        ASSERT_EQ(picker->currentSection(), part);
    }
};

// Each part takes its number; what lies outside the pickers' range is
// corrected to the nearest date in it; the picker keeps what was typed once
// Tab has left the part.
TEST_F(PickerAndFocusKeys, TypedPartsBecomeThePickersDate)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(ToTheNamePage(sheet));
        QDateEdit *end = Picker(sheet, kEndPicker);
        ASSERT_NE(end, nullptr);
        const QDate base = end->date();   // ten years on, less the leap days
        const QDate lowest = end->minimumDate(), highest = end->maximumDate();
        ASSERT_LT(lowest.year() + 5, highest.year()) << "the range is too short for these cases";
        const int year = lowest.year() + 5;
        const int y = base.year(), m = base.month(), d = base.day();
        // A click on the picker's edge, off its text and its button, changes nothing.
        QTest::mouseClick(end, Qt::LeftButton, {}, QPoint(2, end->height() / 2));
        EXPECT_EQ(Shown(end), Written(end, base));
        struct Case {
            const char *what;
            QDateTimeEdit::Section part;
            std::string digits;
            QDate expected;
        } cases[] = {
            {"a year", QDateTimeEdit::YearSection, std::to_string(year), InRange(end, year, m, d)},
            {"a year past the range", QDateTimeEdit::YearSection, "2099", highest},
            {"a year before the range", QDateTimeEdit::YearSection, "2001", lowest},
            {"a year not typed in full", QDateTimeEdit::YearSection, "20", lowest},
            {"a month of one digit", QDateTimeEdit::MonthSection, "3", InRange(end, y, 3, d)},
            {"a month of two", QDateTimeEdit::MonthSection, "11", InRange(end, y, 11, d)},
            {"a month with a leading nought", QDateTimeEdit::MonthSection, "02", InRange(end, y, 2, d)},
            {"a day of two digits", QDateTimeEdit::DaySection, "28", InRange(end, y, m, 28)},
            {"a day of one", QDateTimeEdit::DaySection, "5", InRange(end, y, m, 5)},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(sheet.m_createDN.m_validityEnd.SetTime(COleDateTime(y, m, d, 12, 0, 0)));
            ASSERT_NO_FATAL_FAILURE(ToPart(end, c.part));
            const std::string before = Shown(end);
            for (std::size_t n = 1; n <= c.digits.size(); ++n) {
                ASSERT_NO_FATAL_FAILURE(Type(c.digits.substr(n - 1, 1)));
                if (c.part == QDateTimeEdit::YearSection && n < 4) {
                    // The digits so far in the year's place, never a year of noughts.
                    std::string partly = before;
                    partly.replace(before.rfind(std::to_string(y)), 4, c.digits.substr(0, n));
                    EXPECT_EQ(Shown(end), partly);
                }
            }
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Tab));
            EXPECT_EQ(Shown(end), Written(end, c.expected));
            CTime held;
            ASSERT_EQ(sheet.m_createDN.m_validityEnd.GetTime(held), GDT_VALID);
            EXPECT_EQ(Iso(QDate(held.GetYear(), held.GetMonth(), held.GetDay())), Iso(c.expected));
        }
    });
}

// The end year typed and taken into the picker by Tab, the start day moved
// on in the calendar and taken by Enter; Enter then runs the job, whose
// certificate has that validity.
TEST_F(PickerAndFocusKeys, JobTakesTheDatesGivenByTheKeys)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(ToTheNamePage(sheet));
        QDateEdit *start = Picker(sheet, kStartPicker);
        QDateEdit *end = Picker(sheet, kEndPicker);
        const QDate from = start->date().addDays(1);
        const QDate to = InRange(end, start->minimumDate().year() + 5, end->date().month(), end->date().day());

        ASSERT_NO_FATAL_FAILURE(ToPart(end, QDateTimeEdit::YearSection));
        ASSERT_NO_FATAL_FAILURE(Type(std::to_string(to.year())));
        ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Tab));
        EXPECT_EQ(Shown(end), Written(end, to));

        start->setFocus(Qt::TabFocusReason);
        ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_F4));
        ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Right));
        ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Return));
        ASSERT_EQ(Focus(), start);
        EXPECT_EQ(Shown(start), Written(start, from));

        ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Return));   // Next
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createGen);
        ASSERT_TRUE(platform::test::WaitForThreads(120000));
        Pump();
        ASSERT_EQ(CertJob.status, 0) << CertJob.message;
        EXPECT_EQ(std::time_t(CertJob.validFrom), LocalTime(from.year(), from.month(), from.day(), 0, 0, 0));
        EXPECT_EQ(std::time_t(CertJob.validTo), LocalTime(to.year(), to.month(), to.day(), 23, 59, 59));
        EXPECT_EQ(std::time_t(ReportValidTo), LocalTime(to.year(), to.month(), to.day(), 23, 59, 59));
    });
}

// Alt+Down, F4 and a click on the drop-down button open the calendar as a
// window of its own, on the picker's date; the arrow keys move the day
// there and leave the picker as it is; Enter (or a click on the day) takes
// it as the picker's one change, the picker's part highlighted whole; Escape closes the calendar and changes
// nothing, and the wizard stays.
TEST_F(PickerAndFocusKeys, CalendarOpensFromTheKeysAndTakesTheDayByEnter)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(ToTheNamePage(sheet));
        QDateEdit *end = Picker(sheet, kEndPicker);
        // A Friday, so that the day taken (eight days on) is a Saturday:
        // a weekday's name of another length.
        QDate base = end->date().addDays(-30);
        base = base.addDays((Qt::Friday - base.dayOfWeek() + 7) % 7);
        const std::set<QWidget *> before = Windows();

        auto openAndFind = [&](const std::function<void()> &open) -> QCalendarWidget * {
            open();
            Pump();
            std::set<QWidget *> now = Windows();
            QWidget *calendarWindow = nullptr;
            for (QWidget *w : now)
                if (before.count(w) == 0)
                    calendarWindow = w;
            if (calendarWindow == nullptr) {
                ADD_FAILURE() << "no new window";
                return nullptr;
            }
            EXPECT_EQ(now.size(), before.size() + 1);
            EXPECT_EQ(calendarWindow->windowType(), Qt::Popup);
            // The accessibility tree lists it among the program's windows.
            QAccessibleInterface *application = QAccessible::queryAccessibleInterface(qApp);
            QAccessibleInterface *listed = nullptr;
            for (int i = 0; application != nullptr && i < application->childCount(); ++i)
                if (QAccessibleInterface *child = application->child(i);
                    child != nullptr && child->object() == calendarWindow)
                    listed = child;
            EXPECT_NE(listed, nullptr);
            if (listed != nullptr) {
                EXPECT_EQ(listed->text(QAccessible::Name), "Calendar");
                EXPECT_EQ(application->indexOfChild(listed), application->childCount() - 1);
            }
            auto *calendar = calendarWindow->findChild<QCalendarWidget *>();
            EXPECT_NE(calendar, nullptr);
            return calendar;
        };
        const std::function<void()> byAltDown = [] { Key(Qt::Key_Down, Qt::AltModifier); };
        const std::function<void()> byF4 = [] { Key(Qt::Key_F4); };
        const std::function<void()> byClick = [end] {
            QTest::mouseClick(end, Qt::LeftButton, {}, QPoint(end->width() - 6, end->height() / 2));
        };
        struct Case {
            const char *what;
            std::function<void()> open;
            bool takeByClick;
        } cases[] = {
            {"Alt+Down", byAltDown, false},
            {"F4", byF4, false},
            {"a click on the button, then on the day", byClick, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(sheet.m_createDN.m_validityEnd.SetTime(
                COleDateTime(base.year(), base.month(), base.day(), 12, 0, 0)));
            end->setFocus(Qt::TabFocusReason);
            ASSERT_EQ(Focus(), end);
            QSignalSpy changes(end, &QDateEdit::dateChanged);

            QCalendarWidget *calendar = openAndFind(c.open);
            ASSERT_NE(calendar, nullptr);
            EXPECT_EQ(Iso(calendar->selectedDate()), Iso(base));
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Right));
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Down));
            EXPECT_EQ(Iso(calendar->selectedDate()), Iso(base.addDays(8)));
            EXPECT_EQ(Iso(end->date()), Iso(base)) << "the picker changes only when the day is taken";
            if (c.takeByClick) {
                auto *days = calendar->findChild<QTableView *>();
                ASSERT_NE(days, nullptr);
                QTest::mouseClick(days->viewport(), Qt::LeftButton, {},
                                  days->visualRect(days->currentIndex()).center());
            } else {
                ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Return));
            }
            Pump();
            EXPECT_EQ(Windows(), before) << "the calendar closes";
            EXPECT_EQ(Shown(end), Written(end, base.addDays(8)));
            EXPECT_EQ(changes.count(), 1);
            EXPECT_EQ(Focus(), end);
            // The part that Tab highlighted stays highlighted, whole.
            EXPECT_EQ(end->currentSectionIndex(), 0);
            EXPECT_EQ(Highlighted(end), end->sectionText(end->currentSection()).toStdString());

            // Again, and Escape.
            calendar = openAndFind(c.open);
            ASSERT_NE(calendar, nullptr);
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Left));
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Escape));
            EXPECT_EQ(Windows(), before) << "the calendar closes, the wizard stays";
            QAccessibleInterface *application = QAccessible::queryAccessibleInterface(qApp);
            ASSERT_NE(application, nullptr);
            for (int i = 0; i < application->childCount(); ++i)
                EXPECT_NE(application->child(i)->text(QAccessible::Name), "Calendar");
            EXPECT_EQ(Shown(end), Written(end, base.addDays(8)));
            EXPECT_EQ(changes.count(), 1);
            EXPECT_EQ(Focus(), end);
        }
    });
}

// Pixels of a control with the focus against the same control without it.
struct Look {
    QImage focused, unfocused;
};

// The pixels within `width` of the image's edge that differ.
int FramePixelsThatDiffer(const QImage &a, const QImage &b, int width = 2)
{
    if (a.size() != b.size())
        return -1;
    int differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const bool edge = x < width || y < width || x >= a.width() - width || y >= a.height() - width;
            if (edge && a.pixel(x, y) != b.pixel(x, y))
                ++differ;
        }
    return differ;
}

// Tab from the control that has the focus round to it again: each control
// visited, as it looked with the focus and once Tab had moved on.
std::vector<std::pair<QWidget *, Look>> LooksOnTheWayRound()
{
    std::vector<std::pair<QWidget *, Look>> looks;
    QWidget *first = Focus();
    QWidget *current = first;
    QImage focused = current->grab().toImage();
    for (int i = 0; i < 40; ++i) {
        Key(Qt::Key_Tab);
        QWidget *next = Focus();
        if (next == current)
            continue;   // the next part of a date picker
        looks.push_back({current, {focused, current->grab().toImage()}});
        if (next == first)
            return looks;
        current = next;
        focused = current->grab().toImage();
    }
    ADD_FAILURE() << "Tab did not come round";
    return looks;
}

// Whatever Tab reaches shows that it has the focus: the pixels of its
// border change. The read-only boxes of the job page and the final
// instructions are the boxes that the user scrolls with the arrow keys.
TEST_F(PickerAndFocusKeys, EveryControlShowsTheFocus)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        auto checkRound = [](const char *page) {
            SCOPED_TRACE(page);
            for (const auto &[widget, look] : LooksOnTheWayRound()) {
                const CWnd *wnd = CWnd::FromHandle(platform::test::HandleOf(widget));
                SCOPED_TRACE(wnd != nullptr ? std::to_string(wnd->GetDlgCtrlID()) : "a widget of no window");
                const int perimeter = 2 * (look.focused.width() + look.focused.height());
                EXPECT_GT(FramePixelsThatDiffer(look.focused, look.unfocused), perimeter / 2);
            }
        };
        ASSERT_NO_FATAL_FAILURE(ToTheNamePage(sheet));
        Picker(sheet, kStartPicker)->setFocus(Qt::TabFocusReason);
        checkRound("the distinguished-name page");

        // The host-key job's summary box, then its final instructions.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
        {
            JobRun run(sheet);
            run.Wait();
        }
        QWidget *summary = WidgetOf(sheet.m_createGen.m_summary.m_hWnd);
        for (int i = 0; i < 6 && Focus() != summary; ++i)
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Tab));
        ASSERT_EQ(Focus(), summary) << "Tab reaches the summary box";
        Screenshot(sheet, "focus-summary-box");
        checkRound("the job page");

        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFinish);
        ASSERT_EQ(platform::test::HandleOf(Focus()), sheet.m_createFinish.GetDlgItem(1021)->m_hWnd)
            << "the instructions box has the focus on arrival";
        Screenshot(sheet, "focus-instructions-box");
        checkRound("the final instructions page");
    });
}

// A page turned by a key shows at once where the focus is: the control
// that takes the focus looks as it does once Tab and Shift+Tab have brought
// the focus back to it, and not as it looks without the focus; and the
// accessibility tree tells it as the window's focused control.
TEST_F(PickerAndFocusKeys, PageTurnedByAKeyShowsTheFocusOnArrival)
{
    const int flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);   // a caret that does not blink is the same in every picture
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        QWidget *window = WidgetOf(sheet.m_hWnd);
        auto control = [&sheet](CWnd *page, int id) { return WidgetOf(page->GetDlgItem(id)->m_hWnd); };
        struct Arrival {
            const char *what;
            std::function<void()> keys;
            std::function<QWidget *()> focused;
        } arrivals[] = {
            {"the choice page, after Enter on the welcome page", [] { Key(Qt::Key_Return); },
             [&] { return control(&sheet.m_createMain, kRadioServerCertificate); }},
            {"the file-name page, after Down and Enter on the choice page",
             [] {
                 Key(Qt::Key_Down);
                 Key(Qt::Key_Return);
             },
             [&] { return control(&sheet.m_createFile, 1003); }},
            {"the final instructions, after Enter in the name's box and on Next once the job is done",
             [&] {
                 ASSERT_TRUE(platform::test::SetControlText(&sheet.m_createFile, 1003, "host.p15"));
                 Key(Qt::Key_Return);
                 ASSERT_TRUE(platform::test::WaitForThreads(120000));
                 Key(Qt::Key_Return);
             },
             [&] { return control(&sheet.m_createFinish, 1021); }},
            {"the choice page, after Enter on Start Over",
             [&] {
                 FocusOnButton(sheet, ID_WIZBACK);
                 Key(Qt::Key_Return);
             },
             [&] { return control(&sheet.m_createMain, kRadioHostKey); }},
        };
        for (const Arrival &a : arrivals) {
            SCOPED_TRACE(a.what);
            ASSERT_NO_FATAL_FAILURE(a.keys());
            QWidget *focused = a.focused();
            ASSERT_EQ(Focus(), focused);
            QAccessibleInterface *tree = QAccessible::queryAccessibleInterface(window);
            ASSERT_NE(tree, nullptr);
            QAccessibleInterface *focusChild = tree->focusChild();
            ASSERT_NE(focusChild, nullptr) << "the tree tells no focused control";
            EXPECT_EQ(focusChild->object(), focused);
            EXPECT_TRUE(focusChild->state().focused);
            const QImage onArrival = focused->grab().toImage();
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Tab));
            ASSERT_NE(Focus(), focused);
            const QImage withoutFocus = focused->grab().toImage();
            ASSERT_NO_FATAL_FAILURE(Key(Qt::Key_Backtab, Qt::ShiftModifier));
            ASSERT_EQ(Focus(), focused);
            EXPECT_TRUE(onArrival == focused->grab().toImage()) << "the focus does not show on arrival";
            EXPECT_FALSE(onArrival == withoutFocus) << "the control looks the same without the focus";
        }
    });
    QApplication::setCursorFlashTime(flashTime);
}

}  // namespace
