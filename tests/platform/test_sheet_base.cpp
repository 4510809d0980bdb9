// The property sheet in wizard mode and the page base: page windows made on
// first showing and destroyed on removal, data exchange on activation and on
// leaving, the wizard buttons, Next / Back / Finish / Cancel, and commands
// passed on to the active page.
#include <QAccessible>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "test_seam.h"

namespace {

using platform::test::IsEnabled;
using platform::test::IsVisible;
using platform::test::Press;
using platform::test::WizardButton;

constexpr UINT kTemplate = 9101;
// The same controls, the button being the page's default.
constexpr UINT kDefaultButtonTemplate = 9102;
// A page with no control that takes the focus.
constexpr UINT kTextOnlyTemplate = 9103;

void RegisterTemplate()
{
    static const bool done = [] {
        std::string error;
        EXPECT_TRUE(platform::RegisterDialogTemplate(R"(
DIALOG 9101, 0, 0, 350, 225
STYLE WS_CHILD | WS_DISABLED | WS_CAPTION
CAPTION "Page caption"
FONT 8, "MS Sans Serif"
BEGIN
    LTEXT "Name:", IDC_STATIC, 118, 102, 60, 8
    EDITTEXT 1003, 118, 117, 231, 12, ES_AUTOHSCROLL
    PUSHBUTTON "Browse...", 1002, 310, 135, 39, 14
END
)",
                                                     &error))
            << error;
        EXPECT_TRUE(platform::RegisterDialogTemplate(R"(
DIALOG 9102, 0, 0, 350, 225
STYLE WS_CHILD | WS_DISABLED | WS_CAPTION
FONT 8, "MS Sans Serif"
BEGIN
    EDITTEXT 1003, 118, 117, 231, 12, ES_AUTOHSCROLL
    DEFPUSHBUTTON "Browse...", 1002, 310, 135, 39, 14
END
)",
                                                     &error))
            << error;
        EXPECT_TRUE(platform::RegisterDialogTemplate(R"(
DIALOG 9103, 0, 0, 350, 225
STYLE WS_CHILD | WS_DISABLED | WS_CAPTION
FONT 8, "MS Sans Serif"
BEGIN
    LTEXT "Nothing to type.", IDC_STATIC, 118, 21, 70, 8
END
)",
                                                     &error))
            << error;
        return true;
    }();
    (void)done;
}

// A page that records what the sheet asks of it.
class TestPage : public CPropertyPage {
public:
    CString m_text;
    std::vector<std::string> log;
    LRESULT nextResult = 0;
    LRESULT backResult = 0;
    BOOL cancelAllowed = TRUE;
    BOOL finishAllowed = TRUE;

    explicit TestPage(UINT templateId = kTemplate) : CPropertyPage(templateId, 0) { RegisterTemplate(); }

    const MessageMap *GetMessageMap() const override
    {
        static const MessageMap map{CPropertyPage::GetMessageMap(),
                                    {MapClicked(1100, &TestPage::OnHelp), MapClicked(1002, &TestPage::OnBrowse)}};
        return &map;
    }
    void DoDataExchange(CDataExchange *dx) override
    {
        log.push_back(dx->m_bSaveAndValidate ? "save" : "load");
        DDX_Text(dx, 1003, m_text);
    }
    BOOL OnInitDialog() override
    {
        log.push_back("init");
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnSetActive() override
    {
        log.push_back("active");
        return CPropertyPage::OnSetActive();
    }
    BOOL OnKillActive() override
    {
        log.push_back("kill");
        return CPropertyPage::OnKillActive();
    }
    LRESULT OnWizardNext() override
    {
        log.push_back("next");
        return nextResult;
    }
    LRESULT OnWizardBack() override
    {
        log.push_back("back");
        return backResult;
    }
    BOOL OnWizardFinish() override
    {
        log.push_back("finish");
        return finishAllowed;
    }
    BOOL OnQueryCancel() override
    {
        log.push_back("cancel");
        return cancelAllowed;
    }
    void Clear() { log.clear(); }

private:
    void OnHelp() { log.push_back("help"); }
    void OnBrowse() { log.push_back("browse"); }
};

using Log = std::vector<std::string>;

class Sheet : public ::testing::Test {
protected:
    CPropertySheet sheet_{"Sheet"};
    TestPage a_, b_, c_;
    void SetUp() override
    {
        sheet_.AddPage(&a_);
        sheet_.AddPage(&b_);
        sheet_.AddPage(&c_);
    }
    void TearDown() override
    {
        if (sheet_.m_hWnd != nullptr)
            sheet_.DestroyWindow();
    }
};

TEST_F(Sheet, PageWindowsAreMadeWhenFirstShownAndGoWhenRemoved)
{
    ASSERT_TRUE(sheet_.Create());
    EXPECT_EQ(sheet_.GetActiveIndex(), 0);
    EXPECT_NE(a_.m_hWnd, nullptr);
    EXPECT_EQ(b_.m_hWnd, nullptr);
    EXPECT_EQ(a_.log, (Log{"init", "load", "active"}));
    EXPECT_EQ(CWnd::FromHandle(a_.m_hWnd), &a_);
    EXPECT_EQ(a_.GetParent(), &sheet_);
    EXPECT_EQ(platform::test::ControlText(&a_, -1), "Name:");

    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    EXPECT_EQ(sheet_.GetActiveIndex(), 1);
    ASSERT_NE(b_.m_hWnd, nullptr);
    EXPECT_FALSE(a_.IsWindowVisible());
    EXPECT_TRUE(b_.IsWindowVisible());

    // The active page removes the page behind it, never shown: no window.
    sheet_.RemovePage(2);
    EXPECT_EQ(sheet_.GetPageCount(), 2);
    EXPECT_EQ(c_.log, Log{});

    // Back, then the page that was shown is removed: its window goes.
    ASSERT_TRUE(Press(sheet_, WizardButton::Back));
    const HWND old = b_.m_hWnd;
    CWnd *edit = b_.GetDlgItem(1003);
    ASSERT_NE(edit, nullptr);
    sheet_.RemovePage(1);
    EXPECT_EQ(b_.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandle(old), nullptr);

    // Added again, it gets a new window and runs OnInitDialog again.
    sheet_.AddPage(&b_);
    b_.Clear();
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    EXPECT_NE(b_.m_hWnd, nullptr);
    EXPECT_NE(b_.m_hWnd, old);
    EXPECT_EQ(b_.log, (Log{"init", "load", "active", "load"}));
}

TEST_F(Sheet, DataGoesOutWhenLeftAndBackWhenShownAgain)
{
    ASSERT_TRUE(sheet_.Create());
    b_.m_text = "first";
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    // First showing: OnInitDialog puts the member into the edit.
    EXPECT_EQ(platform::test::ControlText(&b_, 1003), "first");
    ASSERT_TRUE(platform::test::SetControlText(&b_, 1003, "typed"));
    b_.Clear();
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    EXPECT_EQ(b_.log, (Log{"next", "kill", "save"}));
    EXPECT_EQ(b_.m_text, "typed");

    // Shown again: the member goes back into the edit.
    b_.m_text = "changed";
    b_.Clear();
    ASSERT_TRUE(Press(sheet_, WizardButton::Back));
    EXPECT_EQ(c_.log.back(), "save");
    EXPECT_EQ(b_.log, (Log{"active", "load"}));
    EXPECT_EQ(platform::test::ControlText(&b_, 1003), "changed");
}

TEST_F(Sheet, NextAndBackFollowThePageAnswers)
{
    ASSERT_TRUE(sheet_.Create());
    a_.nextResult = -1;
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    EXPECT_EQ(sheet_.GetActiveIndex(), 0);
    EXPECT_EQ(a_.log.back(), "next");   // no kill: the page stays

    // Another value names the page by its template id (here the last such page).
    a_.nextResult = kTemplate;
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    EXPECT_EQ(sheet_.GetActiveIndex(), 2);

    c_.backResult = -1;
    ASSERT_TRUE(Press(sheet_, WizardButton::Back));
    EXPECT_EQ(sheet_.GetActiveIndex(), 2);
    c_.backResult = 0;
    ASSERT_TRUE(Press(sheet_, WizardButton::Back));
    EXPECT_EQ(sheet_.GetActiveIndex(), 1);
}

TEST_F(Sheet, WizardButtonsFollowThePostedFlags)
{
    ASSERT_TRUE(sheet_.Create());
    struct Case {
        DWORD flags;
        bool back, next, finish;
    };
    for (const Case &c : {Case{0, false, false, false}, Case{1, true, false, false}, Case{2, false, true, false},
                          Case{3, true, true, false}, Case{5, true, false, true}}) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(sheet_.PostMessage(PSM_SETWIZBUTTONS, 0, LPARAM(c.flags)));
        platform::test::Pump();
        EXPECT_EQ(IsEnabled(sheet_, WizardButton::Back), c.back);
        EXPECT_EQ(IsVisible(sheet_, WizardButton::Finish), c.finish);
        EXPECT_EQ(IsVisible(sheet_, WizardButton::Next), !c.finish);
        if (c.finish)
            EXPECT_TRUE(IsEnabled(sheet_, WizardButton::Finish));
        else
            EXPECT_EQ(IsEnabled(sheet_, WizardButton::Next), c.next);
        EXPECT_TRUE(IsEnabled(sheet_, WizardButton::Cancel));
    }
    // Posted, so nothing changes before the queue is served.
    sheet_.SetWizardButtons(PSWIZB_NEXT);
    EXPECT_TRUE(IsVisible(sheet_, WizardButton::Finish));
    platform::test::Pump();
    EXPECT_TRUE(IsEnabled(sheet_, WizardButton::Next));
    EXPECT_FALSE(IsEnabled(sheet_, WizardButton::Back));
    // A disabled button cannot be pressed.
    EXPECT_FALSE(Press(sheet_, WizardButton::Back));
    EXPECT_EQ(ButtonText(sheet_, WizardButton::Back), "< &Back");
}

TEST_F(Sheet, FinishAndCancelEndTheModalRun)
{
    INT_PTR result = 0;
    platform::test::RunInModalLoop([&] {
        ASSERT_TRUE(Press(sheet_, WizardButton::Next));
        sheet_.SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        b_.Clear();
        ASSERT_TRUE(Press(sheet_, WizardButton::Finish));
    });
    result = sheet_.DoModal();
    EXPECT_EQ(result, ID_WIZFINISH);
    EXPECT_EQ(b_.log, (Log{"kill", "save", "finish"}));
    EXPECT_EQ(sheet_.m_hWnd, nullptr);
    EXPECT_EQ(b_.m_hWnd, nullptr);

    // Cancel asks the active page; refused, the sheet stays.
    platform::test::RunInModalLoop([&] {
        a_.cancelAllowed = FALSE;
        ASSERT_TRUE(Press(sheet_, WizardButton::Cancel));
        EXPECT_NE(sheet_.m_hWnd, nullptr);
        a_.cancelAllowed = TRUE;
        ASSERT_TRUE(Press(sheet_, WizardButton::Cancel));
    });
    EXPECT_EQ(sheet_.DoModal(), IDCANCEL);
}

TEST_F(Sheet, CommandsTheSheetDoesNotHandleReachTheActivePage)
{
    ASSERT_TRUE(sheet_.Create());
    CButton help;
    ASSERT_TRUE(help.Create("Help", WS_VISIBLE, CRect(20, 386, 63, 408), &sheet_, 1100));
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    b_.Clear();
    ASSERT_TRUE(Press(sheet_, WizardButton::Help));
    EXPECT_EQ(b_.log, Log{"help"});
    EXPECT_EQ(std::count(a_.log.begin(), a_.log.end(), "help"), 0);
    // A page's own button reaches the page directly.
    ASSERT_TRUE(platform::test::ClickControl(&b_, 1002));
    EXPECT_EQ(b_.log.back(), "browse");
    // Hidden, the button cannot be pressed.
    help.ShowWindow(SW_HIDE);
    EXPECT_FALSE(Press(sheet_, WizardButton::Help));
    help.DestroyWindow();
}

QWidget *Control(CWnd *window, int id)
{
    CWnd *item = window->GetDlgItem(id);
    return item != nullptr ? platform::test::WidgetOf(item->m_hWnd) : nullptr;
}

// A key on the widget that has the focus; what the pages were asked to do.
Log KeyOn(QWidget *focus, Qt::Key key, TestPage &page, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    platform::test::Pump();
    page.Clear();
    focus->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(focus->window()->focusWidget(), focus);
    QTest::keyClick(focus, key, modifiers);
    platform::test::Pump();
    return page.log;
}

bool MarkedDefault(QWidget *button)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(button);
    return a != nullptr && a->state().defaultButton;
}

// Enter presses the focused push button; elsewhere the default button, Next
// or Finish in its place, and nothing while that is disabled. Escape cancels.
TEST_F(Sheet, EnterPressesTheFocusedButtonOrElseTheDefault)
{
    ASSERT_TRUE(sheet_.Create());
    // The page stays whatever is pressed.
    a_.nextResult = a_.backResult = -1;
    a_.finishAllowed = a_.cancelAllowed = FALSE;
    QWidget *edit = Control(&a_, 1003);
    ASSERT_NE(edit, nullptr);
    struct Case {
        const char *what;
        DWORD flags;
        QWidget *focus;
        Qt::Key key;
        Log pressed;
    } cases[] = {
        {"edit box", PSWIZB_BACK | PSWIZB_NEXT, edit, Qt::Key_Return, {"next"}},
        {"edit box, Finish for Next", PSWIZB_BACK | PSWIZB_FINISH, edit, Qt::Key_Return, {"kill", "save", "finish"}},
        {"edit box, Next disabled", PSWIZB_BACK, edit, Qt::Key_Return, {}},
        {"edit box, Finish disabled", PSWIZB_BACK | PSWIZB_DISABLEDFINISH, edit, Qt::Key_Return, {}},
        {"edit box, Enter of the keypad", PSWIZB_BACK | PSWIZB_NEXT, edit, Qt::Key_Enter, {"next"}},
        {"edit box, Escape", PSWIZB_BACK | PSWIZB_NEXT, edit, Qt::Key_Escape, {"cancel"}},
        {"Browse", PSWIZB_BACK | PSWIZB_NEXT, Control(&a_, 1002), Qt::Key_Return, {"browse"}},
        {"Back", PSWIZB_BACK | PSWIZB_NEXT, Control(&sheet_, ID_WIZBACK), Qt::Key_Return, {"back"}},
        {"Next", PSWIZB_BACK | PSWIZB_NEXT, Control(&sheet_, ID_WIZNEXT), Qt::Key_Return, {"next"}},
        {"Cancel", PSWIZB_BACK | PSWIZB_NEXT, Control(&sheet_, IDCANCEL), Qt::Key_Return, {"cancel"}},
        {"Cancel, Escape", PSWIZB_BACK | PSWIZB_NEXT, Control(&sheet_, IDCANCEL), Qt::Key_Escape, {"cancel"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.focus, nullptr);
        sheet_.SetWizardButtons(c.flags);
        platform::test::Pump();
        EXPECT_EQ(KeyOn(c.focus, c.key, a_), c.pressed);
        EXPECT_EQ(sheet_.GetActiveIndex(), 0);
    }
    // The default button as the user sees it: Next, or Finish in its place.
    sheet_.SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
    platform::test::Pump();
    edit->setFocus();
    EXPECT_TRUE(MarkedDefault(Control(&sheet_, ID_WIZFINISH)));
    sheet_.SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    platform::test::Pump();
    EXPECT_TRUE(MarkedDefault(Control(&sheet_, ID_WIZNEXT)));
    EXPECT_FALSE(MarkedDefault(Control(&sheet_, ID_WIZFINISH)));
}

// A page's DEFPUSHBUTTON is the default while its page shows.
TEST(SheetDefaultButton, PageDefaultButtonTakesEnterOnItsPage)
{
    CPropertySheet sheet("Sheet");
    TestPage plain, own(kDefaultButtonTemplate);
    sheet.AddPage(&plain);
    sheet.AddPage(&own);
    ASSERT_TRUE(sheet.Create());
    ASSERT_TRUE(Press(sheet, WizardButton::Next));
    own.nextResult = -1;
    QWidget *edit = Control(&own, 1003), *button = Control(&own, 1002), *next = Control(&sheet, ID_WIZNEXT);
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(KeyOn(edit, Qt::Key_Return, own), Log{"browse"});
    EXPECT_TRUE(MarkedDefault(button));
    EXPECT_FALSE(MarkedDefault(next));
    // The focused Next takes Enter itself.
    EXPECT_EQ(KeyOn(next, Qt::Key_Return, own), Log{"next"});
    // Disabled, nothing; hidden, the sheet's default is Next again.
    own.GetDlgItem(1002)->EnableWindow(FALSE);
    EXPECT_EQ(KeyOn(edit, Qt::Key_Return, own), Log{});
    own.GetDlgItem(1002)->EnableWindow(TRUE);
    own.GetDlgItem(1002)->ShowWindow(SW_HIDE);
    EXPECT_EQ(KeyOn(edit, Qt::Key_Return, own), Log{"next"});
    own.GetDlgItem(1002)->ShowWindow(SW_SHOW);
    // On the page before, Next is the default.
    ASSERT_TRUE(Press(sheet, WizardButton::Back));
    EXPECT_TRUE(MarkedDefault(next));
    EXPECT_EQ(KeyOn(Control(&plain, 1003), Qt::Key_Return, plain), (Log{"next", "kill", "save"}));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    sheet.DestroyWindow();
}

// What has the focus: the window itself, a button's text or a control's id.
std::string Focused(CPropertySheet &sheet)
{
    platform::test::Pump();
    QWidget *window = platform::test::WidgetOf(sheet.m_hWnd);
    QWidget *focus = window->focusWidget();
    if (focus == nullptr)
        return "nothing";
    if (focus == window)
        return "the window";
    CWnd *wnd = CWnd::FromHandle(platform::test::HandleOf(focus));
    CString text;
    wnd->GetWindowText(text);
    return wnd->GetParent() == &sheet ? text.str() : std::to_string(wnd->GetDlgCtrlID());
}

// The focus leaves a control that is disabled or hidden for the default
// button, Next or Finish, else Back; while none is enabled it rests on the
// window and goes to the first that is. A page with nothing to focus gives
// the focus the same way.
TEST(SheetFocus, LeavesADisabledOrHiddenControlForTheDefaultButton)
{
    CPropertySheet sheet("Sheet");
    TestPage page, textOnly(kTextOnlyTemplate);
    sheet.AddPage(&page);
    sheet.AddPage(&textOnly);
    ASSERT_TRUE(sheet.Create());
    QWidget *window = platform::test::WidgetOf(sheet.m_hWnd);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(Focused(sheet), "1003");

    auto focus = [&](CWnd *parent, int id) { return [=] { Control(parent, id)->setFocus(); }; };
    auto buttons = [&](DWORD flags) { return [&sheet, flags] { sheet.SetWizardButtons(flags); }; };
    auto browse = [&](BOOL enable, int show) {
        return [&page, enable, show] {
            page.GetDlgItem(1002)->EnableWindow(enable);
            page.GetDlgItem(1002)->ShowWindow(show);
        };
    };
    struct Step {
        const char *what;
        std::function<void()> act;
        std::string focus;
    } steps[] = {
        {"Next has the focus", focus(&sheet, ID_WIZNEXT), "&Next >"},
        {"all disabled", buttons(0), "the window"},
        {"Back enabled", buttons(PSWIZB_BACK), "< &Back"},
        {"Next enabled too: Back keeps it", buttons(PSWIZB_BACK | PSWIZB_NEXT), "< &Back"},
        {"Back disabled", buttons(PSWIZB_NEXT), "&Next >"},
        {"Finish in Next's place", buttons(PSWIZB_BACK | PSWIZB_FINISH), "Finish"},
        {"Next back in Finish's place", buttons(PSWIZB_BACK | PSWIZB_NEXT), "&Next >"},
        {"Browse has the focus", focus(&page, 1002), "1002"},
        {"Browse disabled", browse(FALSE, SW_SHOW), "&Next >"},
        {"Browse again", [&] { browse(TRUE, SW_SHOW)(); focus(&page, 1002)(); }, "1002"},
        {"Browse hidden", browse(TRUE, SW_HIDE), "&Next >"},
        {"all disabled again", buttons(0), "the window"},
        {"the user chooses the edit box", focus(&page, 1003), "1003"},
        {"enabled: the focus stays", buttons(PSWIZB_BACK | PSWIZB_NEXT), "1003"},
        {"a page with nothing to focus", [&] { Press(sheet, WizardButton::Next); }, "&Next >"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(Focused(sheet), step.focus);
    }
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    sheet.DestroyWindow();
}

TEST_F(Sheet, TheBackButtonFollowsThePagesAmongTheChildWindows)
{
    ASSERT_TRUE(sheet_.Create());
    ASSERT_TRUE(Press(sheet_, WizardButton::Next));
    for (TestPage *page : {&a_, &b_}) {
        std::vector<std::string> after;
        for (CWnd *w = page->GetWindow(GW_HWNDNEXT); w != nullptr; w = w->GetWindow(GW_HWNDNEXT)) {
            CString text;
            w->GetWindowText(text);
            after.push_back(text.str());
        }
        ASSERT_FALSE(after.empty());
        EXPECT_NE(std::find(after.begin(), after.end(), "< &Back"), after.end());
    }
    CWnd *back = sheet_.GetDlgItem(ID_WIZBACK);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetDlgCtrlID(), ID_WIZBACK);
}

}  // namespace
