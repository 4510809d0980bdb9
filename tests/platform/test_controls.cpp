// Dialog templates and the controls made from them: their messages, data
// exchange and the control objects.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFont>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QWidget>

#include <ctime>
#include <string>

#include "internal.h"
#include "platform.h"
#include "test_seam.h"

namespace {

constexpr UINT kTemplate = 9201;

const char *const kTemplateText = R"(
// Every kind of control.
DIALOG 9201, 0, 0, 350, 225
STYLE WS_CHILD | WS_DISABLED | WS_CAPTION
CAPTION "Controls"
FONT 8, "MS Sans Serif"
BEGIN
    LTEXT "Two\nlines \"quoted\"", IDC_STATIC, 118, 21, 70, 16
    CONTROL "", 1018, "Static", SS_SUNKEN | WS_GROUP, 108, 35, 242, 1
    EDITTEXT 1021, 118, 55, 232, 60, ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER
    EDITTEXT 1003, 118, 117, 231, 12, ES_AUTOHSCROLL
    CONTROL "One", 1000, "Button", BS_AUTORADIOBUTTON | WS_VISIBLE, 230, 130, 60, 10
    CONTROL "Two", 1001, "Button", BS_AUTORADIOBUTTON | WS_VISIBLE, 230, 142, 60, 10
    LTEXT "between", IDC_STATIC, 118, 150, 40, 8, WS_GROUP
    CONTROL "Three", 1004, "Button", BS_AUTORADIOBUTTON, 230, 154, 60, 10
    COMBOBOX 1017, 195, 166, 147, 83, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL
    CONTROL "", 1038, "msctls_progress32", PBS_SMOOTH | WS_BORDER, 157, 182, 156, 14
    CONTROL "", 1030, "SysDateTimePick32", DTS_LONGDATEFORMAT | DTS_RIGHTALIGN | WS_TABSTOP, 195, 200, 148, 14
    PUSHBUTTON "Hidden", 1002, 310, 210, 39, 14, NOT WS_VISIBLE
END
)";

// Page built from the template; its data exchange binds four control objects by id (1021, 1038,
// 1017, 1030) and two strings to the edit 1003 and the combo 1017.
class ControlsPage : public CPropertyPage {
public:
    CEdit m_summary;
    CProgressCtrl m_progress;
    CComboBox m_list;
    CDateTimeCtrl m_date;
    CString m_name;
    CString m_country;

    ControlsPage() : CPropertyPage(kTemplate, 0) {}
    // UpdateData calls this: with TRUE the controls' contents go into m_name and m_country, with
    // FALSE the strings go back to the controls; the DDX_Control lines attach each object's m_hWnd
    // so the tests can send it messages.
    void DoDataExchange(CDataExchange *dx) override
    {
        DDX_Control(dx, 1021, m_summary);
        DDX_Control(dx, 1038, m_progress);
        DDX_Control(dx, 1017, m_list);
        DDX_Control(dx, 1030, m_date);
        DDX_Text(dx, 1003, m_name);
        // The combo is exchanged by text: saving reads the selected row, and loading selects a row
        // by the string, as SortedDropDownListStartsWithoutSelection traces.
        DDX_CBString(dx, 1017, m_country);
    }
};

// Each test gets a new sheet with the page created in it; the template is registered once for the
// suite, before any page is built.
class Controls : public ::testing::Test {
protected:
    CPropertySheet sheet_{"Controls"};
    ControlsPage page_;

    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(platform::RegisterDialogTemplate(kTemplateText, &error)) << error;
    }
    void SetUp() override
    {
        // The page is added before Create, because creating the sheet is what gives the page and
        // its controls their windows; the tests then use m_hWnd and GetDlgItem right away.
        sheet_.AddPage(&page_);
        ASSERT_TRUE(sheet_.Create());
    }
    void TearDown() override { sheet_.DestroyWindow(); }
};

TEST(DialogTemplate, ParsesStatementsStylesAndTexts)
{
    platform::DialogTemplate dlg;
    std::string error;
    ASSERT_TRUE(platform::ParseDialogTemplate(kTemplateText, &dlg, &error)) << error;
    EXPECT_EQ(dlg.id, kTemplate);
    EXPECT_EQ(dlg.cx, 350);
    EXPECT_EQ(dlg.cy, 225);
    EXPECT_EQ(dlg.caption, "Controls");
    EXPECT_EQ(dlg.fontPoints, 8);
    EXPECT_EQ(dlg.fontFace, "MS Sans Serif");
    EXPECT_EQ(dlg.style, WS_CHILD | WS_DISABLED | WS_CAPTION);
    ASSERT_EQ(dlg.controls.size(), 12u);
    // IDC_STATIC comes through as id -1, and the escaped newline and quotes of the template string
    // arrive unescaped.
    const auto &text = dlg.controls[0];
    EXPECT_EQ(text.kind, platform::ControlKind::Static);
    EXPECT_EQ(text.id, -1);
    EXPECT_EQ(text.text, "Two\nlines \"quoted\"");
    EXPECT_NE(text.style & WS_GROUP, 0u);   // LTEXT starts a group by default
    EXPECT_NE(dlg.controls[1].style & SS_SUNKEN, 0u);
    const auto &summary = dlg.controls[2];
    EXPECT_EQ(summary.kind, platform::ControlKind::Edit);
    EXPECT_EQ(summary.style & (ES_MULTILINE | ES_READONLY | WS_VSCROLL), ES_MULTILINE | ES_READONLY | WS_VSCROLL);
    EXPECT_EQ(dlg.controls[4].kind, platform::ControlKind::Radio);
    EXPECT_EQ(dlg.controls[8].kind, platform::ControlKind::ComboBox);
    EXPECT_EQ(dlg.controls[8].style & (CBS_DROPDOWNLIST | CBS_SORT), CBS_DROPDOWNLIST | CBS_SORT);
    EXPECT_EQ(dlg.controls[9].kind, platform::ControlKind::Progress);
    EXPECT_EQ(dlg.controls[10].kind, platform::ControlKind::DateTime);
    EXPECT_EQ(dlg.controls[11].style & WS_VISIBLE, 0u);
    EXPECT_EQ(dlg.controls[11].x, 310);
    EXPECT_EQ(dlg.controls[11].cy, 14);
}

TEST(DialogTemplate, ReportsTheLineOfAFault)
{
    struct Case {
        const char *text;
        const char *cause;
    };
    for (const Case &c : {Case{"LTEXT \"a\", -1, 1, 2, 3, 4", "line 1: DIALOG must come first"},
                          Case{"DIALOG 1, 0, 0, 10, 10\nLTEXT \"a\", -1, 1, 2, 3", "line 2:"},
                          Case{"DIALOG 1, 0, 0, 10, 10\n\nEDITTEXT 5, 1, 2, 3, 4, ES_NOSUCH", "line 3: unknown style"},
                          Case{"DIALOG 1, 0, 0, 10, 10\nCONTROL \"\", 5, \"Slider\", 0, 1, 2, 3, 4",
                               "line 2: unknown control class"},
                          Case{"DIALOG 1, 0, 0, 10, 10\nLTEXT \"open, -1, 1, 2, 3, 4", "line 2: unterminated"},
                          Case{"// nothing", "no DIALOG"}}) {
        SCOPED_TRACE(c.text);
        platform::DialogTemplate dlg;
        std::string error;
        EXPECT_FALSE(platform::ParseDialogTemplate(c.text, &dlg, &error));
        EXPECT_EQ(error.rfind(c.cause, 0), 0u) << error;
    }
}

TEST(DialogTemplate, DialogUnitsInPixels)
{
    // Horizontal units give 1.5 pixels and vertical ones 13/8, rounded: 350 × 1.5 = 525, 225 × 13
    // / 8 = 365.625 → 366, 4 × 1.5 = 6, 8 × 13 / 8 = 13.
    EXPECT_EQ(platform::DialogX(350), 525);
    EXPECT_EQ(platform::DialogY(225), 366);
    EXPECT_EQ(platform::DialogX(4), 6);
    EXPECT_EQ(platform::DialogY(8), 13);

    // Base units from the font: the dialog font's are 6 x 13; a larger font
    // gets its own average letter width and cell height.
    const QFont dialogFont = platform::DialogFont(8, QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(platform::DialogBaseUnits(dialogFont), QSize(6, 13));
    QFont large = dialogFont;
    large.setPixelSize(24);
    const QFontMetrics fm(large);
    const QSize units = platform::DialogBaseUnits(large);
    // The width is the average advance over the 52 letters, within half a pixel; the height is the
    // font's line height.
    EXPECT_NEAR(units.width(), fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0, 0.5);
    EXPECT_EQ(units.height(), fm.height());
    EXPECT_GT(units.width(), 6);
    EXPECT_GT(units.height(), 13);
    // Edges are mapped one by one: controls side by side in units touch in
    // pixels, never overlap, whatever the rounding.
    for (int x = 0; x < 8; ++x) {
        // A one-unit rect at x and the next at x + 1: QRect::right() is the last pixel inside, so
        // touching rects give right() + 1 == left() for every x from 0 to 7.
        const QRect left = platform::DialogRect(x, x, 1, 1, QSize(6, 13));
        const QRect right = platform::DialogRect(x + 1, x + 1, 1, 1, QSize(6, 13));
        EXPECT_EQ(left.right() + 1, right.left()) << x;
        EXPECT_EQ(left.bottom() + 1, right.top()) << x;
    }
}

TEST_F(Controls, ControlsStandWhereTheTemplatePutsThem)
{
    CRect rect;
    page_.GetDlgItem(1003)->GetWindowRect(&rect);
    // From the template's 118, 117, 231: 118 × 1.5 = 177 and 117 × 13 / 8 = 190.125 → 190; the
    // right edge 349 × 1.5 = 523.5 lies 347 pixels from the left when rounded up to 524.
    EXPECT_EQ(rect.left, 177);
    EXPECT_EQ(rect.top, 190);
    EXPECT_EQ(rect.Width(), 347);
    // 1002 carries NOT WS_VISIBLE and stays hidden; 1003's template line gives no WS_VISIBLE, yet
    // it shows.
    EXPECT_FALSE(page_.GetDlgItem(1002)->IsWindowVisible());
    EXPECT_TRUE(page_.GetDlgItem(1003)->IsWindowVisible());
    // Two statics share id -1; the expected text is that of the first one in the template.
    EXPECT_EQ(platform::test::ControlText(&page_, -1), "Two\nlines \"quoted\"");
}

TEST_F(Controls, SummaryBoxTextIsReplacedWhole)
{
    auto replace = [&](const char *text) {
        // With start 0xFF00 and end 0 the selection spans from character 0 up to 0xFF00, covering
        // any shorter text, so EM_REPLACESEL replaces all of it; EM_SCROLLCARET between them
        // brings the caret into view.
        page_.m_summary.SendMessage(EM_SETSEL, 0xFF00, 0);
        page_.m_summary.SendMessage(EM_SCROLLCARET, 0, 0);
        page_.m_summary.SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
    };
    ASSERT_NE(page_.m_summary.m_hWnd, nullptr);
    replace("first line\r\nsecond line\r\n");
    CString text;
    page_.m_summary.GetWindowText(text);
    EXPECT_EQ(text, "first line\r\nsecond line\r\n");
    replace("NO ERRORS , code: 0");
    page_.m_summary.GetWindowText(text);
    EXPECT_EQ(text, "NO ERRORS , code: 0");
    // A selection inside the text replaces only that part.
    page_.m_summary.SetSel(3, 9);
    page_.m_summary.ReplaceSel("WARNINGS");
    page_.m_summary.GetWindowText(text);
    EXPECT_EQ(text, "NO WARNINGS , code: 0");
    // -1 as start deselects: the text goes in at the caret.
    page_.m_summary.SetSel(-1, 0);
    page_.m_summary.ReplaceSel("!");
    page_.m_summary.GetWindowText(text);
    EXPECT_EQ(text, "NO WARNINGS! , code: 0");
}

TEST_F(Controls, ProgressBarRangeAndPosition)
{
    int lower = -1, upper = -1;
    page_.m_progress.GetRange(lower, upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 100);
    // PBM_GETRANGE with FALSE returns the upper limit, 100 in the default range.
    EXPECT_EQ(page_.m_progress.SendMessage(PBM_GETRANGE, FALSE, 0), 100);
    page_.m_progress.SetRange32(0, 10);
    page_.m_progress.GetRange(lower, upper);
    EXPECT_EQ(upper, 10);
    // SetPos and PBM_SETPOS both return the position before the call: 0 at first, then 4.
    EXPECT_EQ(page_.m_progress.SetPos(4), 0);
    EXPECT_EQ(page_.m_progress.SendMessage(PBM_SETPOS, 7, 0), 4);
    EXPECT_EQ(page_.m_progress.GetPos(), 7);
    page_.m_progress.SetPos(50);   // held to the range
    EXPECT_EQ(page_.m_progress.GetPos(), 10);
    page_.m_progress.SetRange32(0, 2);
    // Narrowing the range pulls position 7 down to the new upper limit, 2.
    EXPECT_EQ(page_.m_progress.GetPos(), 2);
}

TEST_F(Controls, SortedDropDownListStartsWithoutSelection)
{
    // With CBS_SORT the rows are stored in sorted order, AD, DE, GB, US at 0 to 3, whatever the
    // order they are added in.
    for (const char *row : {"US United States", "DE Germany", "AD Andorra", "GB Great Britain (UK)"})
        page_.m_list.AddString(row);
    EXPECT_EQ(page_.m_list.GetCount(), 4);
    CString text;
    page_.m_list.GetLBText(0, text);
    EXPECT_EQ(text, "AD Andorra");
    page_.m_list.GetLBText(3, text);
    EXPECT_EQ(text, "US United States");
    EXPECT_EQ(page_.m_list.GetCurSel(), CB_ERR);
    page_.m_list.GetWindowText(text);
    EXPECT_EQ(text, "");

    // Saved with no row selected: empty. Selected by prefix, case aside.
    page_.UpdateData(TRUE);
    EXPECT_EQ(page_.m_country, "");
    page_.m_country = "gb";
    // "gb" selects row 2 by prefix, case aside; saving then gives the row's whole text, not the
    // prefix.
    page_.UpdateData(FALSE);
    EXPECT_EQ(page_.m_list.GetCurSel(), 2);
    page_.UpdateData(TRUE);
    EXPECT_EQ(page_.m_country, "GB Great Britain (UK)");
    // A prefix no row has leaves the selection; an empty one clears it.
    EXPECT_EQ(page_.m_list.SelectString(-1, "ZZ"), CB_ERR);
    EXPECT_EQ(page_.m_list.GetCurSel(), 2);
    page_.m_country = "";
    page_.UpdateData(FALSE);
    EXPECT_EQ(page_.m_list.GetCurSel(), CB_ERR);
    // Adding a row keeps the selection on its row.
    page_.m_list.SetCurSel(1);
    // "AA Aaland" sorts to row 0 and moves DE Germany from 1 to 2; the selection follows the row,
    // so the text still reads DE Germany.
    page_.m_list.AddString("AA Aaland");
    page_.m_list.GetWindowText(text);
    EXPECT_EQ(text, "DE Germany");
}

// The set as the accessibility tree tells it too: radio buttons, each
// checked or not as BM_GETCHECK says.
TEST_F(Controls, AutoRadioButtonsAreOneExclusiveSet)
{
    // Reads the check state through BM_GETCHECK and checks that the accessible interface of the
    // same widget reports a checkable radio button whose checked flag agrees, so both views are
    // compared at every call.
    auto check = [&](int id) {
        const LRESULT state = page_.GetDlgItem(id)->SendMessage(BM_GETCHECK, 0, 0);
        QAccessibleInterface *a =
            QAccessible::queryAccessibleInterface(platform::test::WidgetOf(page_.GetDlgItem(id)->m_hWnd));
        EXPECT_NE(a, nullptr);
        if (a != nullptr) {
            EXPECT_EQ(a->role(), QAccessible::RadioButton) << id;
            EXPECT_TRUE(a->state().checkable) << id;
            EXPECT_EQ(bool(a->state().checked), state == BST_CHECKED) << id;
        }
        return state;
    };
    for (int id : {1000, 1001, 1004})
        EXPECT_EQ(check(id), BST_UNCHECKED) << id;
    // A click is what makes auto radio buttons exclusive; the BM_SETCHECK calls below show the
    // message alone does not uncheck the others.
    ASSERT_TRUE(platform::test::ClickControl(&page_, 1001));
    EXPECT_EQ(check(1001), BST_CHECKED);
    // A static text with WS_GROUP between them does not split the set.
    ASSERT_TRUE(platform::test::ClickControl(&page_, 1004));
    EXPECT_EQ(check(1004), BST_CHECKED);
    EXPECT_EQ(check(1001), BST_UNCHECKED);
    // BM_SETCHECK sets one button only.
    page_.GetDlgItem(1004)->SendMessage(BM_SETCHECK, BST_UNCHECKED, 0);
    EXPECT_EQ(check(1004), BST_UNCHECKED);
    page_.GetDlgItem(1000)->SendMessage(BM_SETCHECK, BST_CHECKED, 0);
    // Both 1000 and 1001 end up checked, since each BM_SETCHECK touches only the addressed button.
    page_.GetDlgItem(1001)->SendMessage(BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_EQ(check(1000), BST_CHECKED);
    EXPECT_EQ(check(1001), BST_CHECKED);
}

TEST_F(Controls, TextExchangeWithAnEdit)
{
    page_.m_name = "Default.p15";
    page_.UpdateData(FALSE);
    EXPECT_EQ(platform::test::ControlText(&page_, 1003), "Default.p15");
    // 300 characters, far past the 8-byte buffer used below.
    platform::test::SetControlText(&page_, 1003, std::string(300, 'x'));
    page_.UpdateData(TRUE);
    EXPECT_EQ(page_.m_name.GetLength(), 300);   // no limit on the length
    char buffer[8];
    // With a buffer of 8, GetWindowText copies 7 characters plus the terminator and returns 7,
    // while GetWindowTextLength still reports all 300.
    EXPECT_EQ(page_.GetDlgItem(1003)->GetWindowText(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer), "xxxxxxx");
    EXPECT_EQ(page_.GetDlgItem(1003)->GetWindowTextLength(), 300);
}

TEST_F(Controls, DatePickerHoldsDateAndTimeOfDay)
{
    const COleDateTime start(2024, 2, 29, 13, 45, 10);
    // 2058 is not a leap year, so 29 February gives an invalid date; as the upper bound it sets
    // none, and GetRange reports GDTR_MIN alone.
    const COleDateTime noUpper(2058, 2, 29, 13, 45, 10);   // no such day: no upper bound
    EXPECT_EQ(noUpper.GetStatus(), COleDateTime::invalid);
    ASSERT_TRUE(page_.m_date.SetRange(&start, &noUpper));
    COleDateTime lo, hi;
    EXPECT_EQ(page_.m_date.GetRange(&lo, &hi), GDTR_MIN);
    EXPECT_EQ(lo.GetYear(), 2024);

    ASSERT_TRUE(page_.m_date.SetTime(COleDateTime(2030, 3, 1, 9, 30, 0)));
    CTime t;
    ASSERT_EQ(page_.m_date.GetTime(t), GDT_VALID);
    struct tm local;
    // The time comes back in local time, so the 9:30 that was set reads as 9:30.
    ASSERT_NE(t.GetLocalTm(&local), nullptr);
    EXPECT_EQ(local.tm_year + 1900, 2030);
    EXPECT_EQ(local.tm_mon + 1, 3);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 9);
    EXPECT_EQ(local.tm_min, 30);

    // Below the lower bound the picker holds the bound's day.
    const CTime early(2001, 1, 1, 0, 0, 0);
    // 2001 is before the lower bound of 29 February 2024, so the picker holds the bound's day and
    // the year reads 2024.
    page_.m_date.SetTime(&early);
    page_.m_date.GetTime(t);
    EXPECT_EQ(t.GetYear(), 2024);
    EXPECT_FALSE(platform::test::ControlText(&page_, 1030).empty());
}

// A page whose read-only box scrolls both ways and gets its text, as the
// wizard's pages fill theirs, when the page becomes active: before its
// window first shows, and again while it shows.
class BoxPage : public CPropertyPage {
public:
    std::string text;
    CEdit m_box;

    BoxPage() : CPropertyPage(9202, 0)
    {
        // A function-local static: the template is registered by the first BoxPage only, and later
        // pages skip it; a failed registration is reported in the test that built that first page.
        static const bool registered = [] {
            std::string error;
            EXPECT_TRUE(platform::RegisterDialogTemplate(R"(
DIALOG 9202, 0, 0, 350, 225
STYLE WS_CHILD | WS_DISABLED | WS_CAPTION
FONT 8, "MS Sans Serif"
BEGIN
    EDITTEXT 1021, 118, 55, 232, 60, ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_HSCROLL | WS_BORDER
END
)",
                                                         &error))
                << error;
            return true;
        }();
        (void)registered;
    }
    void DoDataExchange(CDataExchange *dx) override { DDX_Control(dx, 1021, m_box); }
    // The box is refilled each time the page becomes active, before the base class's handling.
    BOOL OnSetActive() override
    {
        Replace();
        return CPropertyPage::OnSetActive();
    }
    void Replace()
    {
        // The same whole-text replacement as in SummaryBoxTextIsReplacedWhole, so the caret ends
        // at the text's end.
        m_box.SendMessage(EM_SETSEL, 0xFF00, 0);
        m_box.SendMessage(EM_SCROLLCARET, 0, 0);
        m_box.SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    }
};

// What the box shows: sideways as the accessibility tree tells it, where
// its first character and the start of its last line stand and where its
// last character ends, against the box's view in pixels; and whether the
// caret, at the text's end, is in view.
struct BoxView {
    int firstLeft = 0, lastLineLeft = 0, lastRight = 0;
    QRect view;
    bool caretInView = false;
};

// When the widget is no QPlainTextEdit or has no accessible text, a failure is recorded and a
// zeroed BoxView returned, so the caller's checks then run on zeros.
BoxView ViewOf(CEdit &box)
{
    QWidget *widget = platform::test::WidgetOf(box.m_hWnd);
    auto *edit = qobject_cast<QPlainTextEdit *>(widget);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(widget);
    QAccessibleTextInterface *text = a != nullptr ? a->textInterface() : nullptr;
    if (edit == nullptr || text == nullptr) {
        ADD_FAILURE() << "no text in the accessibility tree";
        return {};
    }
    const QString shown = text->text(0, text->characterCount());
    // The index just after the last newline, where the last line starts; with no newline
    // lastIndexOf gives -1 and this is 0.
    const int lastLine = int(shown.lastIndexOf(QLatin1Char('\n'))) + 1;
    // The character rects are compared with the viewport mapped to global coordinates; the caret
    // test uses cursorRect against the viewport's own rect, both in viewport coordinates.
    return {text->characterRect(0).left(), text->characterRect(lastLine).left(),
            text->characterRect(int(shown.size()) - 1).right(),
            QRect(edit->viewport()->mapToGlobal(QPoint(0, 0)), edit->viewport()->size()),
            edit->viewport()->rect().contains(edit->cursorRect())};
}

TEST(ReadOnlyBox, ViewFollowsTheCaretOnlyAsFarAsItNeeds)
{
    const std::string wide(200, 'w');
    std::string tall;
    for (int i = 0; i < 30; ++i)
        tall += "line " + std::to_string(i) + "\r\n";
    // lastLineWide marks the one case in which the caret at the end of the text needs a sideways
    // scroll.
    struct Case {
        const char *what;
        std::string text;
        bool lastLineWide;
    } cases[] = {
        {"a wide line, then a short last line", "start\r\n" + wide + "\r\nThe last line is narrower than the box.",
         false},
        {"a wide last line", "start\r\n" + wide, true},
        {"more lines than the box shows", tall + "end", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CPropertySheet sheet("Box");
        BoxPage page;
        page.text = c.text;
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create());
        platform::test::Pump();
        // Filled before the window first showed, then again while it shows.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            if (pass == 1) {
                page.Replace();
                platform::test::Pump();
            }
            const BoxView v = ViewOf(page.m_box);
            EXPECT_TRUE(v.caretInView);
            // In every case and pass the text's last character ends inside the view.
            EXPECT_LE(v.lastRight, v.view.right());
            if (c.lastLineWide) {
                // Scrolled sideways, but no further than the caret needs.
                EXPECT_LT(v.lastLineLeft, v.view.left());
                // The last character ends within 8 pixels of the view's right edge: scrolled just
                // far enough for the caret, not a page beyond.
                EXPECT_GE(v.lastRight, v.view.right() - 8);
            } else {
                // With a narrow last line there is no sideways scroll: the first character and the
                // last line's start are both inside the left edge.
                EXPECT_GE(v.firstLeft, v.view.left());
                EXPECT_GE(v.lastLineLeft, v.view.left());
            }
        }
        sheet.DestroyWindow();
    }
}

}  // namespace
