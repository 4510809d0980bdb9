// Driving the real wizard in tests: a test environment (password settings in
// a temporary config folder, a temporary current directory), recorders of the
// messages a window receives, the input pages filled as a user would, a job
// run with its progress and summary recorded, and the files' checks.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert_wizard.h"
#include "test_seam.h"

namespace wizard_test {

namespace fs = std::filesystem;

// A folder under /tmp, removed with everything in it.
struct TempDir {
    fs::path path;
    explicit TempDir(const char *prefix = "wizard-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (path / name).string(); }
};

// The password settings in $XDG_CONFIG_HOME/quorindelvanth/keys.ini (mode
// 0600) under a temporary folder, and the current directory in another one;
// both are put back when the object goes.
class WizardEnvironment {
public:
    WizardEnvironment(const std::string &serverPassword, const std::string &caPassword);
    ~WizardEnvironment();
    void WritePasswords(const std::string &serverPassword, const std::string &caPassword);
    // The working folder, as the program itself reads the current directory.
    std::string WorkDir() const;
    std::string file(const std::string &name) const { return work_.file(name); }

private:
    TempDir config_{"wizard-config"};
    TempDir work_{"wizard-work"};
    fs::path oldCwd_;
    std::string oldXdg_;
    bool hadXdg_ = false;
};

// Takes over a window's messages, records those it is asked to, and hands
// every message on to the object that handled the window before. When it
// goes, that object gets the window back.
class MessageRecorder : public CWnd {
public:
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        std::string text;   // EM_REPLACESEL: the text given
    };
    MessageRecorder(CWnd &target, std::vector<UINT> recorded);
    ~MessageRecorder() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    std::vector<Message> messages;
    // Runs after a recorded message has been handled.
    std::function<void(const Message &)> after;

private:
    CWnd &target_;
    HWND handle_;
    std::vector<UINT> recorded_;
};

// The subject that the distinguished-name page gets.
struct Subject {
    std::string commonName;
    std::string country = "GB";
    std::string state = "Testshire";
    std::string locality = "Exampleton";
    std::string organization = "Wizard Test Org";
    std::string unit = "Wizard Unit";
    std::string email;
};

// Choice page radio buttons.
enum JobRadio : int {
    kRadioServerCertificate = 1000,
    kRadioHostKey = 1001,
    kRadioCaRoot = 1002,
    kRadioSigningRequest = 1003,
    kRadioImport = 1004
};

CPropertyPage *ActivePage(CPropertySheet &sheet);
// Runs the script in the wizard with its window active, as the keyboard
// reaches it, then cancels the wizard unless the script has ended it; the
// wizard's result.
INT_PTR RunActive(CCertWizard &sheet, const std::function<void()> &script);
// Welcome page to choice page.
void LeaveWelcomePage(CCertWizard &sheet);
// On the choice page: checks the job's radio button and presses Next.
void ChooseJob(CCertWizard &sheet, int radio);
// On a file-name page: types the name (the page must come up empty).
void TypeFileName(CCertWizard &sheet, const std::string &name);
// The same, then Next, which must lead on to the next input page.
void EnterFileName(CCertWizard &sheet, const std::string &name);
// On the distinguished-name page: fills it, leaves the start date as the
// page set it and sets the end date (Next is the job run's). The validity
// that the job record is to get comes back in the two times.
void EnterSubject(CCertWizard &sheet, const Subject &subject, int endYear, int endMonth, int endDay,
                  std::time_t *expectedFrom, std::time_t *expectedTo);

// One job: presses Next into the job page and records the progress bar's
// and the summary box's messages from then on, until the worker has ended.
class JobRun {
public:
    // Presses Next into the job page; the worker is started but held on a
    // latch until Wait (or the end of the object): until then the job is in
    // flight with nothing of it done, whatever events are handled meanwhile.
    explicit JobRun(CCertWizard &sheet);
    ~JobRun();
    // Lets the worker go and handles its notifications until it has ended.
    void Wait();

    // PBM_SETRANGE32 (as {-1, upper}; the lower end is always 0) and
    // PBM_SETPOS ({position}) in the order received.
    std::vector<std::vector<int>> ProgressCalls() const;
    std::string Summary() const;

    std::unique_ptr<MessageRecorder> progress;
    std::unique_ptr<MessageRecorder> summary;

private:
    CCertWizard &sheet_;
    std::unique_ptr<platform::test::ThreadLatch> latch_;
};

// Expected progress: the range set once to 0..total on the first step (a new
// page window), then the positions.
std::vector<std::vector<int>> ProgressOf(int total, std::vector<int> steps, bool setsRange = true,
                                         bool startsAtZero = false);

// Files.
std::vector<unsigned char> ReadBytes(const std::string &path);
// The kind at offset 212 of the 228-byte header; 0 for a plain key file
// (which starts with a DER SEQUENCE). Checks the header's length field.
uint32_t HeaderKind(const std::string &path);
// Runs a command line through the shell; its output (stdout and stderr).
std::string RunCommand(const std::string &command, int *exitStatus);
std::string Quote(const std::string &text);

// The local time at a date and time of day, as mktime gives it.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second);
// ctime's text without its line break.
std::string CtimeText(std::time_t t);
// Saves the sheet as a screenshot when SCREENSHOT_DIR is set.
void Screenshot(CPropertySheet &sheet, const std::string &name);

}  // namespace wizard_test
