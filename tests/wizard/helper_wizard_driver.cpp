// Driving the real wizard in tests.
#include "helper_wizard_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace wizard_test {

using platform::test::ControlText;
using platform::test::Press;
using platform::test::Pump;
using platform::test::SetControlText;
using platform::test::WizardButton;

TempDir::TempDir(const char *prefix)
{
    // mkdtemp needs a writable, zero-terminated buffer whose name ends in XXXXXX, which it
    // overwrites in place. For example, a prefix "cfg" gives something like /tmp/cfg-a1B2c3.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const char *made = mkdtemp(name.data());
    EXPECT_NE(made, nullptr) << std::strerror(errno);
    // On failure path stays empty, so the destructor removes nothing.
    if (made != nullptr)
        path = made;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure instead of throwing out of a destructor.
    std::error_code error;
    if (!path.empty())
        fs::remove_all(path, error);
}

WizardEnvironment::WizardEnvironment(const std::string &serverPassword, const std::string &caPassword)
{
    // The earlier value is kept so the destructor can restore it. hadXdg_ tells an empty value
    // apart from no variable at all.
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME")) {
        hadXdg_ = true;
        oldXdg_ = xdg;
    }
    // The config lookup now lands in the temporary directory, under the quorindelvanth
    // subdirectory created next.
    setenv("XDG_CONFIG_HOME", config_.path.c_str(), 1);
    fs::create_directories(config_.path / "quorindelvanth");
    WritePasswords(serverPassword, caPassword);
    oldCwd_ = fs::current_path();
    // Changing the working directory comes last, after oldCwd_ holds the directory to return to.
    fs::current_path(work_.path);
}

WizardEnvironment::~WizardEnvironment()
{
    std::error_code error;
    // The working directory is restored first, then the variable is restored, or unset if it was
    // absent before.
    fs::current_path(oldCwd_, error);
    if (hadXdg_)
        setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

void WizardEnvironment::WritePasswords(const std::string &serverPassword, const std::string &caPassword)
{
    const fs::path file = config_.path / "quorindelvanth" / "keys.ini";
    // Removing the old file first means the stream creates a new file.
    fs::remove(file);
    {
        std::ofstream out(file);
        // The inner block closes and flushes the stream before chmod runs.
        out << "[Passwords]\nServerKeyPassword=" << serverPassword << "\nCaKeyPassword=" << caPassword << "\n";
    }
    // Mode 0600 gives only the owner read and write access to the password file.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
}

std::string WizardEnvironment::WorkDir() const
{
    // This is the current directory. After construction that is the work directory, unless
    // something changed it since.
    return fs::current_path().string();
}

// handle_ keeps the subclassed window's handle, so the destructor can tell whether the target
// still names that window.
MessageRecorder::MessageRecorder(CWnd &target, std::vector<UINT> recorded)
    : target_(target), handle_(target.m_hWnd), recorded_(std::move(recorded))
{
    if (handle_ != nullptr) {
        // Subclassing routes the window's messages through WindowProc below.
        EXPECT_TRUE(SubclassWindow(handle_));
    }
}

MessageRecorder::~MessageRecorder()
{
    if (m_hWnd != nullptr) {
        target_.SubclassWindow(m_hWnd);   // the window goes back to its object
    } else if (target_.m_hWnd == handle_) {
        target_.m_hWnd = nullptr;   // the window went while recorded
    }
}

LRESULT MessageRecorder::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only the listed messages are recorded. All messages are forwarded.
    const bool record = std::find(recorded_.begin(), recorded_.end(), message) != recorded_.end();
    Message m{message, wParam, lParam, {}};
    // For EM_REPLACESEL the inserted text is copied while the call is in progress.
    if (record && message == EM_REPLACESEL && lParam != 0)
        m.text = reinterpret_cast<const char *>(lParam);
    if (record)
        messages.push_back(m);
    // The target handles the message before after runs, so the callback sees the state that
    // results from it.
    const LRESULT result = target_.WindowProc(message, wParam, lParam);
    if (record && after)
        after(m);
    return result;
}

INT_PTR RunActive(CCertWizard &sheet, const std::function<void()> &script)
{
    // The script runs inside DoModal's loop: it waits for the sheet to be active, runs, then
    // presses Cancel if the sheet still shows, so DoModal returns.
    platform::test::RunInModalLoop([&sheet, script] {
        QWidget *window = platform::test::WidgetOf(sheet.m_hWnd);
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        script();
        if (window->isVisible())
            Press(sheet, WizardButton::Cancel);
    });
    return sheet.DoModal();
}

CPropertyPage *ActivePage(CPropertySheet &sheet)
{
    return sheet.GetActivePage();
}

void LeaveWelcomePage(CCertWizard &sheet)
{
    // The welcome page is index 0, and Next must lead to index 1.
    ASSERT_EQ(sheet.GetActiveIndex(), 0);
    ASSERT_TRUE(Press(sheet, WizardButton::Next));
    ASSERT_EQ(sheet.GetActiveIndex(), 1);
}

void ChooseJob(CCertWizard &sheet, int radio)
{
    ASSERT_EQ(ActivePage(sheet), &sheet.m_createMain);
    // radio is the id of the control clicked on the choice page.
    ASSERT_TRUE(platform::test::ClickControl(&sheet.m_createMain, radio));
    ASSERT_TRUE(Press(sheet, WizardButton::Next));
    ASSERT_EQ(sheet.GetActiveIndex(), 2) << "the choice page did not lead on";
}

void TypeFileName(CCertWizard &sheet, const std::string &name)
{
    CPropertyPage *page = ActivePage(sheet);
    ASSERT_NE(dynamic_cast<CFileNamePage *>(page), nullptr) << "not a file-name page at " << sheet.GetActiveIndex();
    // Control 1003 holds the file name, and it must start empty.
    EXPECT_EQ(ControlText(page, 1003), "") << "a new job starts with empty names";
    ASSERT_TRUE(SetControlText(page, 1003, name));
}

void EnterFileName(CCertWizard &sheet, const std::string &name)
{
    const int index = sheet.GetActiveIndex();
    // If TypeFileName failed fatally, the function stops here instead of pressing Next.
    ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, name));
    ASSERT_TRUE(Press(sheet, WizardButton::Next));
    ASSERT_EQ(sheet.GetActiveIndex(), index + 1) << "the file-name page refused " << name;
}

void EnterSubject(CCertWizard &sheet, const Subject &subject, int endYear, int endMonth, int endDay,
                  std::time_t *expectedFrom, std::time_t *expectedTo)
{
    CCreateDN &dn = sheet.m_createDN;
    ASSERT_EQ(ActivePage(sheet), &dn);
    EXPECT_EQ(ControlText(&dn, 1008), "") << "a new job starts with an empty name";
    ASSERT_TRUE(SetControlText(&dn, 1008, subject.commonName));
    ASSERT_TRUE(SetControlText(&dn, 1017, subject.country));
    ASSERT_TRUE(SetControlText(&dn, 1004, subject.state));
    ASSERT_TRUE(SetControlText(&dn, 1005, subject.locality));
    ASSERT_TRUE(SetControlText(&dn, 1006, subject.organization));
    ASSERT_TRUE(SetControlText(&dn, 1007, subject.unit));
    ASSERT_TRUE(SetControlText(&dn, 1009, subject.email));
    // The end date is set at noon on the given day.
    ASSERT_TRUE(dn.m_validityEnd.SetTime(COleDateTime(endYear, endMonth, endDay, 12, 0, 0)));

    CTime start;
    ASSERT_EQ(dn.m_validityStart.GetTime(start), GDT_VALID);
    struct tm day;
    // For example, a start on 3 May 2027 with an end of 15 June 2030 expects 3 May 00:00:00
    // through 15 June 23:59:59, both local time. The struct tm year and month are converted back
    // from their 1900 and zero-based offsets.
    ASSERT_NE(start.GetLocalTm(&day), nullptr);
    *expectedFrom = LocalTime(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, 0, 0, 0);
    *expectedTo = LocalTime(endYear, endMonth, endDay, 23, 59, 59);
}

JobRun::JobRun(CCertWizard &sheet) : sheet_(sheet)
{
    Pump();
    const int index = sheet.GetActiveIndex();
    // Progress keeps its position and range calls. Summary keeps selections, caret scrolling and
    // inserted text.
    auto record = [this, &sheet] {
        progress = std::make_unique<MessageRecorder>(sheet.m_createGen.m_progress,
                                                     std::vector<UINT>{PBM_SETPOS, PBM_SETRANGE32});
        summary = std::make_unique<MessageRecorder>(sheet.m_createGen.m_summary,
                                                    std::vector<UINT>{EM_SETSEL, EM_SCROLLCARET, EM_REPLACESEL});
    };
    // A job page window that is there already (a job run again) is recorded
    // from the start of the job; a new one right after the click. The worker
    // is held meanwhile, so none of its notifications goes unrecorded.
    const bool windowThere = sheet.m_createGen.m_progress.m_hWnd != nullptr;
    if (windowThere)
        record();
    // The latch closes before Next is pressed, so any thread the job starts stays held until Wait.
    latch_ = std::make_unique<platform::test::ThreadLatch>();
    EXPECT_TRUE(sheet.PressButton(ID_WIZNEXT));
    EXPECT_EQ(sheet.GetActiveIndex(), index + 1);
    EXPECT_EQ(ActivePage(sheet), &sheet.m_createGen) << "Next did not lead to the job page";
    if (!windowThere)
        record();
}

JobRun::~JobRun() = default;

void JobRun::Wait()
{
    // Resetting the latch releases the held worker. The following Pump delivers what the job
    // queued.
    latch_.reset();
    EXPECT_TRUE(platform::test::WaitForThreads(120000)) << "the job did not end";
    Pump();
}

std::vector<std::vector<int>> JobRun::ProgressCalls() const
{
    std::vector<std::vector<int>> calls;
    for (const MessageRecorder::Message &m : progress->messages) {
        // A range call becomes {-1, low, high} and a position call becomes {pos}. For example, a
        // range of 0..5 then position 1 gives {{-1,0,5},{1}}.
        if (m.message == PBM_SETRANGE32)
            calls.push_back({-1, int(m.wParam), int(m.lParam)});
        else
            calls.push_back({int(m.wParam)});
    }
    return calls;
}

std::string JobRun::Summary() const
{
    return ControlText(&sheet_.m_createGen, 1021);
}

std::vector<std::vector<int>> ProgressOf(int total, std::vector<int> steps, bool setsRange, bool startsAtZero)
{
    std::vector<std::vector<int>> calls;
    // For example, ProgressOf(5, {1,2}, true, true) gives {{0},{-1,0,5},{1},{2}}.
    if (startsAtZero)
        calls.push_back({0});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The range call goes only before the first step, so with no steps there is no range call.
        if (i == 0 && setsRange)
            calls.push_back({-1, 0, total});
        calls.push_back({steps[i]});
    }
    return calls;
}

std::vector<unsigned char> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // The result holds the whole file as bytes, and is empty when the file cannot be opened.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
uint32_t Word(const std::vector<unsigned char> &bytes, std::size_t offset)
{
    // The four bytes are read little-endian. The top byte is cast to uint32_t before shifting by
    // 24, so the shift stays unsigned.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}
}  // namespace

uint32_t HeaderKind(const std::string &path)
{
    const std::vector<unsigned char> bytes = ReadBytes(path);
    EXPECT_FALSE(bytes.empty()) << path;
    if (bytes.empty())
        return 0;
    // The 18 compared bytes are the 17-character marker plus its terminating zero. Shorter files
    // and files without the marker take the plain-file branch and return 0.
    if (bytes.size() < 228 || std::memcmp(&bytes[8], "Quorindelvanth101", 18) != 0) {
        EXPECT_EQ(bytes[0], 0x30) << path << " is neither a key file nor one with the header";
        return 0;
    }
    // The word at 216 must equal the number of bytes after the first 228. The word at 212 is
    // returned.
    EXPECT_EQ(Word(bytes, 216), bytes.size() - 228) << path;
    EXPECT_EQ(bytes[228], 0x30) << path;
    return Word(bytes, 212);
}

std::string RunCommand(const std::string &command, int *exitStatus)
{
    std::string output;
    // Appending 2>&1 puts the command's error output into the text read back.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *exitStatus = -1;
        return output;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    // The exit status is -1 when the pipe could not open or the process did not exit normally.
    // Otherwise it is the process's exit code.
    const int status = pclose(pipe);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string Quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Each quote closes the quoting, adds an escaped quote and reopens. For example, it's
        // becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A flag of -1 lets mktime decide daylight saving for this local date.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::string CtimeText(std::time_t t)
{
    char text[64];
    // ctime_r writes at most 26 bytes, so 64 is enough. "?" stands in when it fails.
    if (ctime_r(&t, text) == nullptr)
        return "?";
    std::string s = text;
    // The trailing newline from ctime_r is removed.
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

void Screenshot(CPropertySheet &sheet, const std::string &name)
{
    // Screenshots are saved only when SCREENSHOT_DIR is set; otherwise nothing happens.
    if (std::getenv("SCREENSHOT_DIR") != nullptr) {
        EXPECT_TRUE(platform::test::SaveScreenshot(sheet, name)) << name;
    }
}

}  // namespace wizard_test
