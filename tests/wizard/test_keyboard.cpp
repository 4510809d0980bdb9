// The wizard from the keyboard: the arrow keys choose among the choice
// page's options, which the accessibility tree tells as radio buttons; a page shown again puts the focus on its chosen option or
// its first input (also after Start Over); Tab goes through the page's
// controls in template order, then the sheet's buttons; Enter presses the
// focused button, and elsewhere Next or Finish; Escape cancels; after a job
// the focus is on Next, or on Back after a failed one.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::MessageBoxRecorder;
using platform::test::Press;
using platform::test::WidgetOf;
using platform::test::WizardButton;

constexpr int kRadios[] = {kRadioServerCertificate, kRadioHostKey, kRadioCaRoot, kRadioSigningRequest, kRadioImport};

QWidget *Focus(CPropertySheet &sheet)
{
    platform::test::Pump();
    QWidget *window = WidgetOf(sheet.m_hWnd);
    return window != nullptr ? window->focusWidget() : nullptr;
}

// What has the focus: a control's id, or a sheet button's caption.
std::string Name(QWidget *w)
{
    if (w == nullptr)
        return "nothing";
    if (w->isWindow())
        return "the window";
    CWnd *wnd = CWnd::FromHandle(platform::test::HandleOf(w));
    if (wnd == nullptr)
        return "an unknown widget";
    const int id = wnd->GetDlgCtrlID();
    if (id == ID_WIZBACK || id == ID_WIZNEXT || id == ID_WIZFINISH || id == IDCANCEL || id == 1100) {
        CString text;
        wnd->GetWindowText(text);
        return text.str();
    }
    return std::to_string(id);
}

std::string FocusName(CPropertySheet &sheet)
{
    return Name(Focus(sheet));
}

void Key(CPropertySheet &sheet, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *w = Focus(sheet);
    ASSERT_NE(w, nullptr) << "nothing has the focus";
    QTest::keyClick(w, key, modifiers);
    platform::test::Pump();
}

int Checked(CCertWizard &sheet)
{
    int checked = 0;
    for (int id : kRadios)
        if (sheet.m_createMain.GetDlgItem(id)->SendMessage(BM_GETCHECK) == BST_CHECKED)
            checked = checked == 0 ? id : -1;
    return checked;
}

// The choices as the accessibility tree tells them: each a radio button,
// checked (and focused) as `chosen` (and `focused`) say.
void ExpectChoicesInTheTree(CCertWizard &sheet, int chosen, int focused)
{
    for (int id : kRadios) {
        QAccessibleInterface *a =
            QAccessible::queryAccessibleInterface(WidgetOf(sheet.m_createMain.GetDlgItem(id)->m_hWnd));
        ASSERT_NE(a, nullptr) << id;
        EXPECT_EQ(a->role(), QAccessible::RadioButton) << id;
        EXPECT_EQ(bool(a->state().checked), id == chosen) << id;
        EXPECT_EQ(bool(a->state().focused), id == focused) << id;
    }
}

// The names Tab visits from the focus until it comes round again, each
// once (a date picker takes Tab once for each part of its date).
std::vector<std::string> TabRound(CPropertySheet &sheet, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    std::vector<std::string> names;
    QWidget *start = Focus(sheet);
    names.push_back(Name(start));
    for (int i = 0; i < 40; ++i) {
        Key(sheet, Qt::Key_Tab, modifiers);
        if (Focus(sheet) == start)
            return names;
        if (FocusName(sheet) != names.back())
            names.push_back(FocusName(sheet));
    }
    ADD_FAILURE() << "Tab did not come round";
    return names;
}

class Keyboard : public ::testing::Test {
protected:
    WizardEnvironment env_{"keyboard-server-pw", "keyboard-ca-pw"};
    MessageBoxRecorder boxes_;

    void TearDown() override
    {
        for (const auto &call : boxes_.calls)
            ADD_FAILURE() << "unexpected message box: " << call.text;
    }

    INT_PTR Run(CCertWizard &sheet, const std::function<void()> &script)
    {
        return RunActive(sheet, script);
    }

    // Gives the focus to a control of a page, or to a sheet button by id.
    static void FocusOn(CWnd *window, int id)
    {
        CWnd *item = window->GetDlgItem(id);
        ASSERT_NE(item, nullptr) << id;
        WidgetOf(item->m_hWnd)->setFocus(Qt::OtherFocusReason);
        platform::test::Pump();
    }

    // From the choice page a host-key job to the final instructions, by
    // Enter alone: in the name's edit box, then on the focused Next.
    static void HostKeyToTheEnd(CCertWizard &sheet, const std::string &name)
    {
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, name));
        ASSERT_EQ(FocusName(sheet), "1003");
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createGen);
        ASSERT_TRUE(platform::test::WaitForThreads(120000));
        ASSERT_EQ(FocusName(sheet), "&Next >");
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFinish);
    }
};

TEST_F(Keyboard, ArrowKeysChooseTheNextOption)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        // Nothing chosen yet: the focus on the first option.
        EXPECT_EQ(FocusName(sheet), "1000");
        EXPECT_EQ(Checked(sheet), 0);
        ExpectChoicesInTheTree(sheet, 0, 1000);
        struct Step {
            Qt::Key key;
            int chosen;
        };
        // Down and Right to the next option, Up and Left to the one before,
        // round from the last to the first and back.
        const Step steps[] = {{Qt::Key_Down, 1001},  {Qt::Key_Down, 1002}, {Qt::Key_Right, 1003},
                              {Qt::Key_Down, 1004},  {Qt::Key_Down, 1000}, {Qt::Key_Up, 1004},
                              {Qt::Key_Left, 1003},  {Qt::Key_Up, 1002}};
        for (const Step &step : steps) {
            ASSERT_NO_FATAL_FAILURE(Key(sheet, step.key));
            EXPECT_EQ(Checked(sheet), step.chosen);
            EXPECT_EQ(FocusName(sheet), std::to_string(step.chosen));
            ExpectChoicesInTheTree(sheet, step.chosen, step.chosen);
        }
        // Next takes the option chosen by the keys.
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        EXPECT_EQ(sheet.JobKind, 16u);
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_createFile);
    });
}

TEST_F(Keyboard, FocusOnTheChosenOptionOrTheFirstInputWhenShownAgain)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
        EXPECT_EQ(FocusName(sheet), "1003") << "the name's edit box";
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
        EXPECT_EQ(FocusName(sheet), "1008") << "the common name";
        // Back to the file-name page, then to the choice page.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        EXPECT_EQ(FocusName(sheet), "1003");
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        EXPECT_EQ(FocusName(sheet), "1002") << "the chosen option";

        // A host key to its end, then Start Over: the focus on that choice.
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
        {
            JobRun run(sheet);
            run.Wait();
        }
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFinish);
        ASSERT_TRUE(Press(sheet, WizardButton::Back));   // Start Over
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createMain);
        EXPECT_EQ(FocusName(sheet), "1001");
        // Back to the welcome page and on again: still the chosen option.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        EXPECT_EQ(FocusName(sheet), "1001");
    });
}

TEST_F(Keyboard, TabGoesThroughThePageThenTheSheetButtons)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        // The choice page: one stop for the set of options, then the buttons.
        ASSERT_TRUE(platform::test::ClickControl(&sheet.m_createMain, kRadioServerCertificate));
        WidgetOf(sheet.m_createMain.GetDlgItem(kRadioServerCertificate)->m_hWnd)->setFocus();
        EXPECT_EQ(TabRound(sheet), (std::vector<std::string>{"1000", "Help", "< &Back", "&Next >", "Cancel"}));
        // Shift+Tab goes the other way.
        EXPECT_EQ(TabRound(sheet, Qt::ShiftModifier),
                  (std::vector<std::string>{"1000", "Cancel", "&Next >", "< &Back", "Help"}));

        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
        // A file-name page: the name, Browse, then the buttons.
        EXPECT_EQ(TabRound(sheet), (std::vector<std::string>{"1003", "1002", "Help", "< &Back", "&Next >", "Cancel"}));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
        // The distinguished-name page: its inputs top to bottom.
        EXPECT_EQ(TabRound(sheet), (std::vector<std::string>{"1008", "1017", "1004", "1005", "1006", "1007", "1009",
                                                             "1030", "1032", "Help", "< &Back", "&Next >", "Cancel"}));

        // The job page once its job is done: the summary box, then the buttons.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
        {
            JobRun run(sheet);
            run.Wait();
        }
        WidgetOf(sheet.m_createGen.m_summary.m_hWnd)->setFocus();
        EXPECT_EQ(TabRound(sheet), (std::vector<std::string>{"1021", "Help", "< &Back", "&Next >", "Cancel"}));
    });
}

// A CA root job by the keyboard: Enter presses the focused push button
// (Browse, Help, Start Over, Cancel), and from an option, an edit box, a date
// picker or the read-only summary box it presses Next.
TEST_F(Keyboard, EnterPressesTheFocusedButtonElseNext)
{
    std::vector<platform::test::FileDialogCall> dialogs;
    platform::test::SetFileDialogHandler([&dialogs](const platform::test::FileDialogCall &call) {
        dialogs.push_back(call);
        return platform::test::FileDialogAnswer{IDCANCEL, {}};
    });
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Down));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Down));
        ASSERT_EQ(FocusName(sheet), "1002");
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFile);
        EXPECT_EQ(sheet.JobKind, 16u);

        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "ca.p15"));
        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet.m_createFile, 1002));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        EXPECT_EQ(dialogs.size(), 1u) << "Browse... opens the file dialog";
        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet, 1100));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(boxes_.calls.size(), 1u) << "Help shows the page's help";
        EXPECT_EQ(boxes_.calls[0].text.rfind("Type in the path", 0), 0u) << boxes_.calls[0].text;
        boxes_.calls.clear();
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_createFile);

        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet.m_createFile, 1003));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createDN);
        std::time_t from = 0, to = 0;
        ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, {"ca.keyboard.test"}, 2034, 6, 30, &from, &to));
        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet.m_createDN, 1032));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createGen);
        ASSERT_TRUE(platform::test::WaitForThreads(120000));
        platform::test::Pump();
        EXPECT_EQ(CertJob.status, 0) << CertJob.message;

        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet.m_createGen, 1021));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFinish);
        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet, ID_WIZBACK));
        ASSERT_EQ(FocusName(sheet), "Start Over");
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createMain);
        EXPECT_EQ(FocusName(sheet), "1002");

        ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet, IDCANCEL));
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        EXPECT_FALSE(WidgetOf(sheet.m_hWnd)->isVisible()) << "Cancel closes the wizard";
    });
    platform::test::SetFileDialogHandler(nullptr);
}

// On the final instructions page Finish stands in Next's place: Enter in the
// instructions box, which has the focus, ends the wizard as Finish does, and
// so does Enter on the focused Finish. Escape cancels wherever the focus is.
TEST_F(Keyboard, EnterFinishesEscapeCancels)
{
    struct Case {
        const char *what;
        std::function<void(CCertWizard &)> before;
        Qt::Key key;
        INT_PTR result;
    } cases[] = {
        {"Enter in the instructions", [](CCertWizard &) {}, Qt::Key_Return, ID_WIZFINISH},
        {"Enter of the keypad in the instructions", [](CCertWizard &) {}, Qt::Key_Enter, ID_WIZFINISH},
        {"Enter on Finish", [](CCertWizard &s) { FocusOn(&s, ID_WIZFINISH); }, Qt::Key_Return, ID_WIZFINISH},
        {"Escape in the instructions", [](CCertWizard &) {}, Qt::Key_Escape, IDCANCEL},
        {"Escape on Start Over", [](CCertWizard &s) { FocusOn(&s, ID_WIZBACK); }, Qt::Key_Escape, IDCANCEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        bool ended = false;
        const INT_PTR result = Run(sheet, [&] {
            ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
            ASSERT_NO_FATAL_FAILURE(HostKeyToTheEnd(sheet, "host.p15"));
            EXPECT_EQ(FocusName(sheet), "1021");
            EXPECT_FALSE(platform::test::IsVisible(sheet, WizardButton::Next));
            ASSERT_NO_FATAL_FAILURE(c.before(sheet));
            ASSERT_NO_FATAL_FAILURE(Key(sheet, c.key));
            ended = !WidgetOf(sheet.m_hWnd)->isVisible();
        });
        EXPECT_TRUE(ended);
        EXPECT_EQ(result, c.result);
    }

    // Escape in an edit box.
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    EXPECT_EQ(Run(sheet, [&] {
                  ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
                  ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
                  ASSERT_EQ(FocusName(sheet), "1003");
                  ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Escape));
                  EXPECT_FALSE(WidgetOf(sheet.m_hWnd)->isVisible());
              }),
              INT_PTR(IDCANCEL));
}

// While a job runs the focus rests on the window, on no button that Space
// would press; when the job ends it goes to Next, or to Back after a failed
// job, where Next stays disabled.
TEST_F(Keyboard, FocusAfterAJobOnNextOrBackAfterAFailure)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "missing-folder/host.p15"));
        {
            // Next pressed from the keyboard: the focused Next is disabled
            // with the job's start. The worker is held until Wait, so that
            // Space meets the running job and not its end.
            ASSERT_NO_FATAL_FAILURE(FocusOn(&sheet, ID_WIZNEXT));
            JobRun run(sheet);
            ASSERT_EQ(FocusName(sheet), "the window");
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Space));
            EXPECT_TRUE(WidgetOf(sheet.m_hWnd)->isVisible());
            EXPECT_EQ(sheet.GetActivePage(), &sheet.m_createGen);
            run.Wait();
        }
        EXPECT_LT(CertJob.status, 0);
        EXPECT_FALSE(platform::test::IsEnabled(sheet, WizardButton::Next));
        EXPECT_EQ(FocusName(sheet), "< &Back");
        ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFile);
        EXPECT_EQ(FocusName(sheet), "1003");

        // The same job into the current folder, started by Enter in the edit.
        ASSERT_TRUE(platform::test::SetControlText(&sheet.m_createFile, 1003, "host.p15"));
        {
            platform::test::ThreadLatch worker;
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Return));
            ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createGen);
            EXPECT_EQ(FocusName(sheet), "the window");
        }
        ASSERT_TRUE(platform::test::WaitForThreads(120000));
        platform::test::Pump();
        EXPECT_EQ(CertJob.status, 0) << CertJob.message;
        EXPECT_EQ(FocusName(sheet), "&Next >");
        // As the accessibility tree tells it: focused, and the default.
        QAccessibleInterface *next = QAccessible::queryAccessibleInterface(Focus(sheet));
        ASSERT_NE(next, nullptr);
        EXPECT_TRUE(next->state().focused);
        EXPECT_TRUE(next->state().defaultButton);
    });
    EXPECT_TRUE(boxes_.calls.empty());
}

// The read-only boxes, the job page's summary and the final instructions,
// by the keys as the accessibility tree tells them: each opens with its
// caret at the text's end and that end in view; Ctrl+Home goes to the
// start and brings it into view; Down, Page Down and Page Up move the
// caret; Shift with a key selects, and Ctrl+C copies the selection; typing
// changes nothing.
TEST_F(Keyboard, ReadOnlyBoxesMoveSelectAndCopyByKeys)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    Run(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
        std::time_t from = 0, to = 0;
        ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, {"ca.keys.test"}, 2034, 6, 30, &from, &to));
        {
            JobRun run(sheet);
            run.Wait();
        }
        ASSERT_EQ(CertJob.status, 0) << CertJob.message;

        struct Box {
            const char *what;
            CWnd *page;
            bool tallerThanTheBox;
        } boxes[] = {{"the summary", &sheet.m_createGen, true}, {"the final instructions", &sheet.m_createFinish, false}};
        for (const Box &box : boxes) {
            SCOPED_TRACE(box.what);
            if (box.page == &sheet.m_createFinish) {
                ASSERT_TRUE(Press(sheet, WizardButton::Next));
            }
            ASSERT_NO_FATAL_FAILURE(FocusOn(box.page, 1021));
            QWidget *widget = Focus(sheet);
            ASSERT_EQ(widget, WidgetOf(box.page->GetDlgItem(1021)->m_hWnd));
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(a, nullptr);
            QAccessibleTextInterface *text = a->textInterface();
            ASSERT_NE(text, nullptr);
            EXPECT_TRUE(a->state().readOnly);
            const QString all = text->text(0, text->characterCount());
            const std::string shown = QString(all).replace(QChar::ParagraphSeparator, QLatin1Char('\n')).toStdString();
            const std::string raw = platform::test::ControlText(box.page, 1021);
            std::string stored = raw;
            std::erase(stored, '\r');
            ASSERT_EQ(shown, stored);
            const int length = text->characterCount();
            const int firstBreak = int(all.indexOf(QLatin1Char('\n')));
            ASSERT_GT(firstBreak, 0);
            // The first line in view, the last line in view, the caret in view.
            auto *edit = qobject_cast<QPlainTextEdit *>(widget);
            ASSERT_NE(edit, nullptr);
            auto startInView = [edit] { return edit->verticalScrollBar()->value() == 0; };
            auto endInView = [edit] { return edit->verticalScrollBar()->value() == edit->verticalScrollBar()->maximum(); };
            auto caretInView = [edit] { return edit->viewport()->rect().contains(edit->cursorRect()); };
            auto selection = [&] {
                int start = 0, end = 0;
                if (text->selectionCount() > 0)
                    text->selection(0, &start, &end);
                return std::pair{start, end};
            };
            auto copied = [&] {
                QApplication::clipboard()->clear();
                EXPECT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_C, Qt::ControlModifier));
                return QApplication::clipboard()->text().toStdString();
            };

            // Where it opens: the caret at the end, the end in view.
            EXPECT_EQ(text->cursorPosition(), length);
            EXPECT_TRUE(endInView());
            EXPECT_EQ(startInView(), !box.tallerThanTheBox);

            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Home, Qt::ControlModifier));
            EXPECT_EQ(text->cursorPosition(), 0);
            EXPECT_TRUE(startInView());
            EXPECT_EQ(selection(), (std::pair{0, 0}));

            // Shift+Down selects the first line with its line break.
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Down, Qt::ShiftModifier));
            EXPECT_EQ(selection(), (std::pair{0, firstBreak + 1}));
            EXPECT_EQ(copied(), shown.substr(0, std::size_t(firstBreak) + 1));

            // Ctrl+Shift+End from the start selects the whole text.
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Home, Qt::ControlModifier));
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier));
            EXPECT_EQ(selection(), (std::pair{0, length}));
            EXPECT_TRUE(endInView());
            EXPECT_EQ(copied(), shown);

            // Typing changes nothing; an arrow drops the selection.
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_X));
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Delete));
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Backspace));
            EXPECT_EQ(platform::test::ControlText(box.page, 1021), raw);
            EXPECT_EQ(text->text(0, text->characterCount()), all);
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Home, Qt::ControlModifier));
            ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_Down));
            EXPECT_EQ(text->cursorPosition(), firstBreak + 1);
            EXPECT_EQ(selection(), (std::pair{0, 0}));

            // Page Down and Page Up move the caret a page at a time.
            if (box.tallerThanTheBox) {
                ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_PageDown));
                const int down = text->cursorPosition();
                EXPECT_GT(down, firstBreak + 1);
                EXPECT_TRUE(caretInView());
                ASSERT_NO_FATAL_FAILURE(Key(sheet, Qt::Key_PageUp));
                EXPECT_LT(text->cursorPosition(), down);
                EXPECT_TRUE(caretInView());
            }
        }
    });
}

}  // namespace
