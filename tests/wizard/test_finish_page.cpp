// The final instructions page on its own: how paths and dates are shown, the
// text of each job from the shared data as it stands, the box's three
// messages, a job kind that names no job, and Start Over.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QPlainTextEdit>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "cert_ops.h"
#include "create_finish.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::ButtonText;
using platform::test::ControlText;
using platform::test::IsEnabled;
using platform::test::IsVisible;
using platform::test::Press;
using platform::test::WizardButton;

TEST(ShownPath, DirectoryPartAndCompletePaths)
{
    // A trailing slash is kept on the directory so each expected result can be the directory part
    // followed by the name unchanged.
    const std::string dir = "/home/user/keys/";
    // Each case pairs a key path with the directory part it is expected to get; the name part is
    // always expected to be the path exactly as given.
    struct Case {
        std::string path, directory;
    } cases[] = {
        {"server.p15", dir},
        {"sub/server.p15", dir},
        {"../server.p15", dir},
        {"/etc/keys/server.p15", ""},
        {"C:\\keys\\server.p15", ""},
        {"keys:server.p15", ""},   // a colon anywhere
        {"", dir},
    };
    // A relative name, including one with "sub/" or "../", keeps the given directory; a leading
    // slash, a backslash drive form or any colon counts as complete and gets an empty directory;
    // an empty name still gets the directory.
    for (const Case &c : cases) {
        const ShownPath shown = MakeShownPath(dir, c.path);
        EXPECT_EQ(shown.directory, c.directory) << c.path;
        EXPECT_EQ(shown.name, c.path) << c.path;
    }
    // An empty directory gives an empty directory part even for a relative name.
    EXPECT_EQ(MakeShownPath("", "server.p15").directory, "");
}

TEST(ShownPath, LongPathIsCutAtTheFront)
{
    // The directory is 402 characters, so the later sums come out at the 511 limit.
    const std::string dir = "/" + std::string(400, 'd') + "/";
    const std::string name = std::string(100, 'n') + "/server.p15";

    // Exactly 511 characters: shown whole.
    const std::string fits = std::string(511 - dir.size() - 11, 'x') + "/server.p15";
    ShownPath shown = MakeShownPath(dir, fits);
    EXPECT_EQ(shown.directory + shown.name, dir + fits);

    // Over: "..." and the last 508 characters, the file name whole.
    shown = MakeShownPath(dir, name);
    const std::string text = shown.directory + shown.name;
    EXPECT_EQ(text.size(), kShownPathMax);
    EXPECT_EQ(text.substr(0, 3), "...");
    EXPECT_EQ(text.substr(3), (dir + name).substr(dir.size() + name.size() - 508));
    EXPECT_EQ(shown.name, name);

    // A name longer than the whole shown text: its own tail.
    const std::string huge = std::string(600, 'h') + ".p15";
    shown = MakeShownPath(dir, huge);
    EXPECT_EQ(shown.directory, "...");
    EXPECT_EQ(shown.name, huge.substr(huge.size() - 508));
    // Complete paths are cut the same way.
    shown = MakeShownPath(dir, "/" + huge);
    EXPECT_EQ(shown.directory + shown.name, "..." + huge.substr(huge.size() - 508));

    // A cut never falls inside a character: the rest of it goes too.
    std::string wide = "/";
    // The loop stops at 1 + 3 * 200 = 601 bytes, each group three bytes long.
    while (wide.size() < 600)
        wide += "\xE6\x9D\xB1";  // three bytes each
    // The three tails differ by one byte each, so the 508-byte cut point lands at each of the
    // three offsets inside a group in turn.
    for (const std::string &tail : {std::string("/k.p15"), std::string("/ke.p15"), std::string("/key.p15")}) {
        SCOPED_TRACE(tail);
        shown = MakeShownPath(wide + "/", "x" + tail);
        const std::string whole = wide + "/x" + tail;
        // The directory part after "..." must begin with a whole three-byte group, so a group
        // split by the cut is dropped entirely.
        const std::string cut = shown.directory.substr(3);
        EXPECT_EQ(shown.directory.substr(0, 3), "...");
        EXPECT_EQ(cut.substr(0, 3), "\xE6\x9D\xB1");
        EXPECT_EQ(whole.substr(whole.size() - cut.size() - shown.name.size()), cut + shown.name);
        // Dropping the rest of a split group costs at most two bytes, so at least 506 of the 508
        // remain.
        EXPECT_GE(cut.size() + shown.name.size(), 506u);
    }
}

TEST(ShownPath, CurrentDirectoryPart)
{
    WizardEnvironment env("s", "c");
    EXPECT_EQ(CurrentDirectoryPart(), env.WorkDir() + "/");
}

TEST(ValidityDate, LikeCtimeWithoutItsLineBreak)
{
    // TZ is changed for the whole process below, so its old value, or its absence, is saved here
    // and put back at the end.
    const char *oldTz = std::getenv("TZ");
    const std::string saved = oldTz != nullptr ? oldTz : "";
    for (const char *zone : {"UTC0", "America/New_York", "Australia/Lord_Howe"}) {
        setenv("TZ", zone, 1);
        // tzset makes the C library read the new TZ before the local dates are formed.
        tzset();
        // The times include the epoch, the last second of its first day, both 32-bit limits and a
        // negative time, each checked in three zones.
        for (std::time_t t : {std::time_t(0), std::time_t(86399), std::time_t(1000000000),
                              std::time_t(INT32_MAX), std::time_t(INT32_MIN), std::time_t(1719791999)}) {
            const std::string text = FormatValidityDate(t);
            EXPECT_EQ(text, CtimeText(t)) << zone << " " << t;
            // A ctime string is 24 characters before its line break, so the length also proves the
            // break is gone.
            EXPECT_EQ(text.size(), 24u) << text;
        }
    }
    // A time that no local date holds.
    EXPECT_EQ(FormatValidityDate(std::time_t(1) << 60), "n/a");
    if (oldTz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SiblingFiles, LastThreeCharactersReplaced)
{
    EXPECT_EQ(SiblingFileName("ca.p15", "crt"), "ca.crt");
    EXPECT_EQ(SiblingFileName("/keys/request.p15", "csr"), "/keys/request.csr");
    // The last three characters are replaced whatever they are; there is no dot before "p15" here,
    // and the dot in the directory is left alone.
    EXPECT_EQ(SiblingFileName("dir.x/keyp15", "crt"), "dir.x/keycrt");
}

// The page in the real wizard, reached straight from the choice page with
// the shared data set by the test.
class FinishPage : public ::testing::Test {
protected:
    // Declared before sheet_, so members are built in this order and the environment exists before
    // the wizard is.
    WizardEnvironment env_{"finish-server-pw", "finish-ca-pw"};
    platform::test::MessageBoxRecorder boxes_;
    CCertWizard sheet_{"Quorindelvanth", nullptr, 0};

    void SetUp() override
    {
        // KeyFilePath and the two dates are shared data that outlive each test, so every test
        // starts from zero.
        std::memset(KeyFilePath, 0, sizeof KeyFilePath);
        ReportValidFrom = 0;
        ReportValidTo = 0;
    }

    // Shows the page for `jobKind` with the shared data as they stand.
    void Show(uint32_t jobKind)
    {
        // Show expects the choice page to be active, so every call after the first must follow
        // StartOver.
        ASSERT_EQ(ActivePage(sheet_), &sheet_.m_createMain);
        sheet_.JobKind = jobKind;
        // The finish page is added here by the test; it becomes index 2, behind the welcome and
        // choice pages.
        sheet_.AddPage(&sheet_.m_createFinish);
        ASSERT_TRUE(sheet_.SetActivePage(2));
        // The events are processed so the page's activation has filled the box before it is read.
        platform::test::Pump();
        ASSERT_EQ(ActivePage(sheet_), &sheet_.m_createFinish);
    }
    // Reads the text of control 1021 on the finish page.
    std::string Text() { return ControlText(&sheet_.m_createFinish, 1021); }
    void StartOver()
    {
        // Back on the finish page should return to the choice page, remove the added page to leave
        // two, and put the button's own text back in place of "Start Over".
        ASSERT_TRUE(Press(sheet_, WizardButton::Back));
        ASSERT_EQ(ActivePage(sheet_), &sheet_.m_createMain);
        EXPECT_EQ(sheet_.GetPageCount(), 2);
        EXPECT_EQ(ButtonText(sheet_, WizardButton::Back), "< &Back");
    }
    INT_PTR Run(std::function<void()> script)
    {
        // DoModal blocks, so the script runs inside its loop; Cancel then ends the loop, which is
        // why each test expects IDCANCEL.
        platform::test::RunInModalLoop([this, script] {
            ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet_));
            script();
            Press(sheet_, WizardButton::Cancel);
        });
        return sheet_.DoModal();
    }
};

TEST_F(FinishPage, EachJobsTextFromTheSharedData)
{
    // A relative key path is expected to be shown behind the wizard's working directory.
    const std::string dir = env_.WorkDir() + "/";
    ReportValidFrom = 1000000000;
    ReportValidTo = INT32_MAX;
    // The expected dates come from the same ctime text that FormatValidityDate is checked against
    // above.
    const std::string from = CtimeText(ReportValidFrom), to = CtimeText(ReportValidTo);
    const std::string done = "  --- Operation Complete --- \r\n\r\n";
    struct Case {
        uint32_t jobKind;
        const char *keyFile;
        std::string expected;
    } cases[] = {
        {4, "C:\\keys\\server.p15",
         done + "You have successfully created an SSL Server Certificate.\r\n\r\nNow load your SSL Server "
                "Certificate, located at:\r\nC:\\keys\\server.p15\r\nonto the Strallix.\r\n\r\nYour certificate "
                "is valid: \r\nFrom: " +
             from + "\r\nTo  : " + to},
        {8, "keys/host.p15",
         done + "You have successfully created an\r\nSSH Host Key located at:\r\n" + dir +
             "keys/host.p15\r\nThis file is to ready to upload to your\r\nStrallix"},
        {16, "/srv/ca.p15",
         done + "You have successfully created a CA Root Certificate.\r\n\r\nYou may use: \r\n/srv/ca.p15\r\nto "
                "sign user certificates created with the Quorindelvanth.\r\n\r\nLoad:\r\n/srv/ca.crt\r\ninto your "
                "browser to validate user certificates signed by this certificate.\r\nYour certificate is valid: "
                "\r\nFrom: " +
             from + "\r\nTo  : " + to},
        {32, "request.p15",
         done + "You have successfully created a Certificate request.\r\n Located at:\r\n" + dir +
             "request.csr\r\nYou must now have the Certificate signed by a trusted authority.\r\n"},
        {64, "imported.p15",
         done + "You must upload the server Certificate file: \r\n" + dir +
             "imported.p15\r\nto the Strallix\r\nYour certificate is valid: \r\nFrom: " + from + "\r\nTo  : " +
             to + "\r\n"},
        // The first job bit decides, in the order 4, 8, 16, 32, 64.
        {16 | 32, "both.p15",
         done + "You have successfully created a CA Root Certificate.\r\n\r\nYou may use: \r\n" + dir +
             "both.p15\r\nto sign user certificates created with the Quorindelvanth.\r\n\r\nLoad:\r\n" + dir +
             "both.crt\r\ninto your browser to validate user certificates signed by this certificate.\r\nYour "
             "certificate is valid: \r\nFrom: " +
             from + "\r\nTo  : " + to},
    };
    EXPECT_EQ(Run([&] {
                  for (const Case &c : cases) {
                      SCOPED_TRACE(c.jobKind);
                      // Each case sets the path before Show, since the page reads the shared data
                      // when it becomes active.
                      std::strcpy(KeyFilePath, c.keyFile);
                      ASSERT_NO_FATAL_FAILURE(Show(c.jobKind));
                      EXPECT_EQ(Text(), c.expected);
                      EXPECT_STREQ(KeyFilePath, c.keyFile) << "the page changes no shared data";
                      EXPECT_EQ(ButtonText(sheet_, WizardButton::Back), "Start Over");
                      EXPECT_TRUE(IsEnabled(sheet_, WizardButton::Back));
                      EXPECT_TRUE(IsVisible(sheet_, WizardButton::Finish));
                      EXPECT_TRUE(IsEnabled(sheet_, WizardButton::Finish));
                      ASSERT_NO_FATAL_FAILURE(StartOver());
                  }
              }),
              INT_PTR(IDCANCEL));
}

TEST_F(FinishPage, LongPathUnknownDatesAndNoJob)
{
    const std::string dir = env_.WorkDir() + "/";
    // A relative name that, behind the current directory, passes 511 characters.
    const std::string name = std::string(240, 'k') + ".p15";
    // Two 200-character levels under the working directory; once they are current, the directory
    // part alone is over 400 characters.
    const std::string longDir = dir + std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(longDir);
    // Both dates are too large for a local date, so the page is expected to show "n/a" for each.
    ReportValidFrom = std::time_t(1) << 60;
    ReportValidTo = std::time_t(1) << 61;
    EXPECT_EQ(Run([&] {
                  // The page uses the current directory, not the one given to the environment, to
                  // complete a relative name.
                  std::filesystem::current_path(longDir);
                  std::strcpy(KeyFilePath, name.c_str());
                  ASSERT_NO_FATAL_FAILURE(Show(64));
                  // The directory, slash and 244-character name together pass 511, so "..." and
                  // the last 508 characters are expected.
                  const std::string shown = ("..." + (longDir + "/" + name).substr(longDir.size() + 1 + name.size() - 508));
                  EXPECT_EQ(Text(), "  --- Operation Complete --- \r\n\r\nYou must upload the server Certificate file: "
                                    "\r\n" + shown + "\r\nto the Strallix\r\nYour certificate is valid: \r\nFrom: "
                                    "n/a\r\nTo  : n/a\r\n");
                  ASSERT_NO_FATAL_FAILURE(StartOver());

                  // No job bit: the new page's box stays empty; buttons and
                  // caption are set all the same.
                  ASSERT_NO_FATAL_FAILURE(Show(0x100));
                  EXPECT_EQ(Text(), "");
                  EXPECT_EQ(ButtonText(sheet_, WizardButton::Back), "Start Over");
                  EXPECT_TRUE(IsEnabled(sheet_, WizardButton::Finish));
                  ASSERT_NO_FATAL_FAILURE(StartOver());
              }),
              INT_PTR(IDCANCEL));
}

// A path wider than the box: the box opens with the start of every line in
// view, whatever the job's last line, as the accessibility tree reads it.
TEST_F(FinishPage, WidePathLeavesTheStartOfEveryLineInView)
{
    // About 160 characters, far wider than the box.
    const std::string path = "/srv/" + std::string(60, 'k') + "/" + std::string(80, 'e') + "/certificate-authority.p15";
    ReportValidFrom = 1000000000;
    ReportValidTo = INT32_MAX;
    EXPECT_EQ(Run([&] {
                  for (uint32_t jobKind : {4u, 8u, 16u, 32u, 64u}) {
                      SCOPED_TRACE(jobKind);
                      std::strcpy(KeyFilePath, path.c_str());
                      ASSERT_NO_FATAL_FAILURE(Show(jobKind));
                      QWidget *box = platform::test::WidgetOf(sheet_.m_createFinish.m_instructions.m_hWnd);
                      auto *edit = qobject_cast<QPlainTextEdit *>(box);
                      ASSERT_NE(edit, nullptr);
                      QAccessibleInterface *a = QAccessible::queryAccessibleInterface(box);
                      ASSERT_NE(a, nullptr);
                      QAccessibleTextInterface *text = a->textInterface();
                      ASSERT_NE(text, nullptr);
                      // The viewport rectangle in screen coordinates is the area of the text that
                      // can be seen.
                      const QRect view(edit->viewport()->mapToGlobal(QPoint(0, 0)), edit->viewport()->size());
                      // The accessible rectangle is also in screen coordinates, so this checks
                      // that it covers the visible text.
                      ASSERT_TRUE(a->rect().contains(view));
                      const QString shown = text->text(0, text->characterCount());
                      const qsizetype pathAt = shown.indexOf(QStringLiteral("certificate-authority."));
                      ASSERT_GE(pathAt, 0);
                      // Without this overflow the line checks below could pass without any
                      // horizontal scrolling ever being possible.
                      EXPECT_GT(text->characterRect(int(pathAt)).right(), view.right()) << "the path fits the box";
                      for (qsizetype at = 0; at < shown.size(); at = shown.indexOf(QLatin1Char('\n'), at) + 1) {
                          if (shown[at] == QLatin1Char('\n'))
                              continue;   // an empty line
                          // A line whose first character is left of the viewport would mean the
                          // box opened scrolled sideways.
                          EXPECT_GE(text->characterRect(int(at)).left(), view.left())
                              << "line at " << at << ": " << shown.mid(at, 20).toStdString();
                          if (shown.indexOf(QLatin1Char('\n'), at) < 0)
                              break;
                      }
                      // Screenshot of each job's page, named after the job number.
                      Screenshot(sheet_, "finish-wide-path-" + std::to_string(jobKind));
                      ASSERT_NO_FATAL_FAILURE(StartOver());
                  }
              }),
              INT_PTR(IDCANCEL));
}

// The box gets its text by selecting all, scrolling to the caret and
// replacing the selection, undo off; a second activation replaces the text.
TEST_F(FinishPage, TextReplacedByThreeMessages)
{
    EXPECT_EQ(Run([&] {
                  std::strcpy(KeyFilePath, "host.p15");
                  ASSERT_NO_FATAL_FAILURE(Show(8));
                  const std::string first = Text();
                  // The recorder starts only after the first activation, so only the messages from
                  // the second activation below are caught.
                  MessageRecorder box(sheet_.m_createFinish.m_instructions,
                                      {EM_SETSEL, EM_SCROLLCARET, EM_REPLACESEL});
                  std::strcpy(KeyFilePath, "other.p15");
                  // The activation handler is called directly, without changing pages, to fill the
                  // box again with the new path.
                  EXPECT_TRUE(sheet_.m_createFinish.OnSetActive());
                  ASSERT_EQ(box.messages.size(), 3u);
                  EXPECT_EQ(box.messages[0].message, UINT(EM_SETSEL));
                  // The expected selection arguments are exactly as the page sends them.
                  EXPECT_EQ(box.messages[0].wParam, WPARAM(0xFF00));
                  EXPECT_EQ(box.messages[0].lParam, 0);
                  EXPECT_EQ(box.messages[1].message, UINT(EM_SCROLLCARET));
                  EXPECT_EQ(box.messages[2].message, UINT(EM_REPLACESEL));
                  // FALSE here is the undo flag, so the replacement cannot be undone.
                  EXPECT_EQ(box.messages[2].wParam, WPARAM(FALSE));
                  EXPECT_EQ(Text(), box.messages[2].text);
                  EXPECT_NE(Text().find("other.p15"), std::string::npos);
                  // The first text must be gone entirely, which shows the whole text was selected
                  // before it was replaced.
                  EXPECT_EQ(Text().find("host.p15"), std::string::npos) << first;
              }),
              INT_PTR(IDCANCEL));
}

}  // namespace
