// The four file-name pages: the checks of Next in their order with their
// texts, the Browse button's file dialog and its length test, help and the
// wizard buttons.
#include "file_pages.h"
#include "test_pages_support.h"

namespace {

using namespace pages_test;
using platform::test::ControlText;
using platform::test::FileDialogAnswer;
using platform::test::FileDialogCall;
using platform::test::MessageBoxRecorder;
using platform::test::SetControlText;

// kTooLong is the text Next shows for a name of 255 or more characters; kBrowseTooLong is the
// different text the Browse button shows for the same limit. Both are compared character for
// character, so they must match the page's strings exactly.
const char kTooLong[] = "File name to long \n Path\\Filename must be less than 255 chars.";
const char kBrowseTooLong[] = "Path\\File name to long \nString must be less than 255 chars.";

// The four pages under test; OpenPage maps each one to the job that shows it and to its page
// object.
enum class Page { NewFile, CaRoot, KeyFile, CertFile };

// The files that the cases name, in a temporary folder.
struct Files {
    // Declared first so the folder exists before the constructor writes the files into it; its
    // destructor removes them all.
    TempDir dir;
    // Each name is a full path inside dir. noDot lacks the dot before p15, upper has the ending in
    // capitals, and folder is a directory with a .p15 name.
    std::string ca, key, crt, cer, noDot, upper, folder;
    std::string long254, long255;   // existing files whose full names have 254 and 255 characters
    Files()
    {
        ca = dir.File("ca.p15");
        key = dir.File("key.p15");
        crt = dir.File("signed.crt");
        cer = dir.File("signed.cer");
        noDot = dir.File("keyp15");
        upper = dir.File("KEY.P15");
        // The operator only builds the path; create_directory makes it a directory, so it has the
        // right ending but is no regular file.
        folder = dir / "folder.p15";
        std::filesystem::create_directory(folder);
        // The stem is sized so that dir + "/" + stem + ".p15" has exactly 254 characters. For
        // example, a dir of 20 characters gives a stem of 229, and 20 + 1 + 229 + 4 = 254.
        const std::size_t stem = 254 - dir.path().size() - 1 - 4;
        long254 = dir.File(std::string(stem, 'k') + ".p15");
        // One more 'k' gives the 255-character name; the first test asserts both lengths before
        // using them.
        long255 = dir.File(std::string(stem + 1, 'k') + ".p15");
    }
};

// Opens `page` in the job that shows it, with valid names on the pages before
// it; returns the page object (null when the wizard did not get there). The
// page after it is never the job page.
CFileNamePage *OpenPage(CCertWizard &sheet, Page page, const Files &files)
{
    // Second pages are reached by typing a name their first page accepts and pressing Next, so a
    // wrong name there makes OpenPage return null rather than the page.
    switch (page) {
    case Page::NewFile:   // the server certificate's first page
        // Radio control 1000 picks the job whose first page is m_createFile; ChooseJob succeeds
        // only when the wizard then stands at index 2.
        if (!ChooseJob(sheet, 1000))
            return nullptr;
        return &sheet.m_createFile;
    case Page::CaRoot:
        // new.p15 is never created, which is fine because the new-file page accepts a name that
        // does not exist.
        if (!ChooseJob(sheet, 1000) || !SetControlText(&sheet.m_createFile, 1003, files.dir / "new.p15") ||
            !Press(sheet, WizardButton::Next))
            return nullptr;
        return &sheet.m_createFind;
    case Page::CertFile:   // the import's first page
        if (!ChooseJob(sheet, 1004))
            return nullptr;
        return &sheet.m_openCertFile;
    case Page::KeyFile:
        // files.crt is a real file with a lower-case .crt ending, so the certificate page passes
        // all of its checks.
        if (!ChooseJob(sheet, 1004) || !SetControlText(&sheet.m_openCertFile, 1003, files.crt) ||
            !Press(sheet, WizardButton::Next))
            return nullptr;
        return &sheet.m_openKeyFile;
    }
    // Reached only for a Page value outside the four enumerators.
    return nullptr;
}

// One name to type into one page's edit, with the error text Next must show for it.
struct NameCase {
    Page page;
    std::string name;
    std::string refusal;   // empty: accepted
};

// Within each page the rows follow the order of the checks: empty, then the ending, then the
// length, then existence. A name that fails several checks must report the first one; for example,
// 300 'n' characters + ".P15" gets the ending text, not kTooLong.
std::vector<NameCase> NameCases(const Files &f)
{
    const std::string dir = f.dir.path();
    // Nothing named missing.p15 is ever created in dir, so the existence check refuses it and
    // quotes the full path in its message.
    const std::string missing = dir + "/missing.p15";
    // New-file rows check the ending case-sensitively on the whole name, accept a '.' inside a
    // folder name, and let an existing file through. The length pair dir + "/" + n's + ".p15" has
    // 254 characters (passes) and 255 (refused). CaRoot and KeyFile also refuse a missing file or
    // a folder. CertFile accepts only lower-case crt or cer, and gives "ab", which has no dot, its
    // own text.
    std::vector<NameCase> cases = {
        // New file: empty, then '.' and ending (case-sensitive), then length.
        {Page::NewFile, "", "Enter a path and file name for the new file."},
        {Page::NewFile, "keyp15", "File must have .p15 extention "},
        {Page::NewFile, dir + "/key.P15", "File must have .p15 extention "},
        {Page::NewFile, dir + "/key.p16", "File must have .p15 extention "},
        {Page::NewFile, "a.", "File must have .p15 extention "},
        {Page::NewFile, ".", "File must have .p15 extention "},
        {Page::NewFile, dir + "/dir.d/keyp15", ""},   // the '.' may stand in a folder name
        {Page::NewFile, dir + "/" + std::string(254 - dir.size() - 5, 'n') + ".p15", ""},
        {Page::NewFile, dir + "/" + std::string(255 - dir.size() - 5, 'n') + ".p15", kTooLong},
        {Page::NewFile, std::string(300, 'n') + ".P15", "File must have .p15 extention "},
        {Page::NewFile, f.ca, ""},   // an existing file passes without a question
        {Page::NewFile, "relative.p15", ""},

        {Page::CaRoot, "", "Enter a CA Root Certificate path and file name."},
        {Page::CaRoot, "ab", "File extention must be .p15"},
        {Page::CaRoot, "15", "File extention must be .p15"},
        {Page::CaRoot, f.upper, "File extention must be .p15"},
        {Page::CaRoot, f.crt, "File extention must be .p15"},
        {Page::CaRoot, std::string(300, 'c') + ".P15", "File extention must be .p15"},
        {Page::CaRoot, f.long255, kTooLong},
        {Page::CaRoot, missing, "File " + missing + " does not exist !"},
        {Page::CaRoot, f.folder, "File " + f.folder + " does not exist !"},
        {Page::CaRoot, f.long254, ""},
        {Page::CaRoot, f.noDot, ""},
        {Page::CaRoot, f.ca, ""},

        {Page::KeyFile, "", "Enter a path and file name of the Key file."},
        {Page::KeyFile, "k", "File extention must be .p15"},
        {Page::KeyFile, f.upper, "File extention must be .p15"},
        {Page::KeyFile, std::string(300, 'k') + ".p16", "File extention must be .p15"},
        {Page::KeyFile, f.long255, kTooLong},
        {Page::KeyFile, missing, "File " + missing + " does not exist !"},
        {Page::KeyFile, f.long254, ""},
        {Page::KeyFile, f.noDot, ""},
        {Page::KeyFile, f.key, ""},

        {Page::CertFile, "", "Enter a path and file name of the signed certificate."},
        {Page::CertFile, "ab", "File extention must have valid extention (cer or crt)"},
        {Page::CertFile, dir + "/signed.CRT", "File extention must be .crt or cer"},
        {Page::CertFile, dir + "/signed.CER", "File extention must be .crt or cer"},
        {Page::CertFile, f.ca, "File extention must be .crt or cer"},
        {Page::CertFile, dir + "/" + std::string(260, 's') + ".crt", kTooLong},
        {Page::CertFile, dir + "/missing.cer", "File " + dir + "/missing.cer does not exist !"},
        {Page::CertFile, f.crt, ""},
        {Page::CertFile, f.cer, ""},
    };
    return cases;
}

TEST(FileNamePages, NextTestsTheNameInOrder)
{
    Files files;
    // Files' size arithmetic and every path below depend on mkdtemp having made the folder.
    ASSERT_FALSE(files.dir.path().empty());
    ASSERT_EQ(files.long254.size(), 254u);
    ASSERT_EQ(files.long255.size(), 255u);
    // Relative rows such as "relative.p15" and "keyp15" resolve inside the temporary folder while
    // this guard lives.
    CurrentDirGuard cwd(files.dir.path());
    // Records message boxes instead of showing them; it is shared by all cases and cleared in each
    // one at the marked point.
    MessageBoxRecorder boxes;
    for (const NameCase &c : NameCases(files)) {
        // Names run to 300 characters, so the trace keeps only the first 80.
        SCOPED_TRACE(c.name.substr(0, 80));
        // A fresh sheet per case, so no name or added page carries over from the case before.
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        RunWizard(sheet, [&] {
            CFileNamePage *page = OpenPage(sheet, c.page, files);
            ASSERT_NE(page, nullptr);
            // Clears any boxes raised while reaching the page, so only the box from this Next is
            // checked.
            boxes.calls.clear();
            // Acceptance must move exactly one page forward from here; refusal must stay.
            const int index = sheet.GetActiveIndex();
            ASSERT_TRUE(SetControlText(page, 1003, c.name));
            ASSERT_TRUE(Press(sheet, WizardButton::Next));
            if (c.refusal.empty()) {
                // gtest streams the message only on failure, when a box exists, so indexing [0]
                // then names the unexpected box.
                EXPECT_TRUE(boxes.calls.empty()) << boxes.calls[0].text;
                EXPECT_EQ(sheet.GetActiveIndex(), index + 1);
                // An accepted name is stored unchanged, not made absolute or lower-cased.
                EXPECT_EQ(page->m_fileName, c.name);
            } else {
                // A refusal is a single hand-icon error box; the page stays and the edit keeps
                // what was typed.
                ExpectOneBox(boxes, c.refusal, MessageBoxCall::Error, MB_ICONHAND);
                EXPECT_EQ(sheet.GetActiveIndex(), index);
                EXPECT_EQ(ControlText(page, 1003), c.name);
            }
            // Cancel ends the modal loop, so RunWizard returns before the next case builds its
            // sheet.
            Press(sheet, WizardButton::Cancel);
        });
    }
}

// The relative name is looked up from the current folder at the moment Next is pressed, not when
// it is typed.
TEST(FileNamePages, ARelativeNameIsLookedUpFromTheCurrentFolder)
{
    Files files;
    MessageBoxRecorder boxes;
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    RunWizard(sheet, [&] {
        CFileNamePage *page = OpenPage(sheet, Page::CaRoot, files);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(SetControlText(page, 1003, "ca.p15"));
        {
            // An empty folder, so ca.p15 is not found there; the message quotes the name exactly
            // as typed.
            TempDir elsewhere;
            CurrentDirGuard cwd(elsewhere.path());
            ASSERT_TRUE(Press(sheet, WizardButton::Next));
            ExpectOneBox(boxes, "File ca.p15 does not exist !", MessageBoxCall::Error, MB_ICONHAND);
        }
        // The inner guard has already restored the folder; this one moves into files.dir, where
        // ca.p15 exists.
        CurrentDirGuard cwd(files.dir.path());
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        EXPECT_TRUE(boxes.calls.empty());
        // The page after the CA root page in this job is m_createDN.
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_createDN);
        Press(sheet, WizardButton::Cancel);
    });
}

// What Browse must pass to the file dialog on each page, and whether the page tests the length
// after OK and after Cancel.
struct DialogCase {
    Page page;
    // open is false only for the new-file page, whose file may not exist yet.
    bool open;
    const char *defaultExt;
    const char *initialName;
    DWORD flags;
    const char *filter;
    bool testAfterOk, testAfterCancel;
};

// The key page tests no length at all, the new-file page only after OK, and the CA root and
// certificate pages after both OK and Cancel.
const DialogCase kDialogCases[] = {
    {Page::NewFile, false, "p15", "./Default.p15", 0x80E, "PKCS 15 Format (*.p15)|*.p15||", true, false},
    {Page::CaRoot, true, "p15", "", 0x1808, "PKCS 15 Format (*.p15)|*.p15||", true, true},
    {Page::KeyFile, true, "p15", "", 0x1804, "PKCS 15 Format (*.p15)|*.p15||", false, false},
    {Page::CertFile, true, "crt", "", 0x1804, "Cert Files(*.crt;*.cer)|*.crt;*.cer|All Files (*.*)|*.*||", true,
     true},
};

TEST(FileNamePages, BrowseOpensTheFileDialogAndTestsTheLength)
{
    Files files;
    MessageBoxRecorder boxes;
    for (const DialogCase &c : kDialogCases) {
        SCOPED_TRACE(int(c.page));
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        RunWizard(sheet, [&] {
            CFileNamePage *page = OpenPage(sheet, c.page, files);
            ASSERT_NE(page, nullptr);
            boxes.calls.clear();
            // Collects every dialog opening. The script clicks Browse four times, which the count
            // check at the end confirms.
            std::vector<FileDialogCall> calls;
            // Captured by reference, so reassigning answer changes what the next dialog returns.
            FileDialogAnswer answer{IDOK, files.ca};
            // Replaces the real dialog with the recorder; it is removed again before Cancel.
            platform::test::SetFileDialogHandler([&](const FileDialogCall &call) {
                calls.push_back(call);
                return answer;
            });
            // Control 1002 is the Browse button; it fills the name edit, control 1003.
            auto browse = [&] { return platform::test::ClickControl(page, 1002); };

            // A chosen file fills the edit.
            ASSERT_TRUE(SetControlText(page, 1003, "typed.p15"));
            ASSERT_TRUE(browse());
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].open, c.open);
            EXPECT_EQ(calls[0].defaultExt, c.defaultExt);
            EXPECT_EQ(calls[0].initialName, c.initialName);
            EXPECT_EQ(calls[0].flags, c.flags);
            EXPECT_EQ(calls[0].filter, c.filter);
            // The chosen file replaces the typed "typed.p15".
            EXPECT_EQ(ControlText(page, 1003), files.ca);
            EXPECT_TRUE(boxes.calls.empty());

            // 254 characters pass the length test, 255 do not.
            const std::string name254 = "/" + std::string(249, 'b') + ".p15";
            const std::string name255 = "/" + std::string(250, 'b') + ".p15";
            answer = {IDOK, name254};
            ASSERT_TRUE(browse());
            EXPECT_TRUE(boxes.calls.empty());
            answer = {IDOK, name255};
            ASSERT_TRUE(browse());
            // The 255-character name fills the edit even on pages that then show the error box.
            EXPECT_EQ(ControlText(page, 1003), name255);
            if (c.testAfterOk)
                ExpectOneBox(boxes, kBrowseTooLong, MessageBoxCall::Error, MB_ICONHAND);
            else
                EXPECT_TRUE(boxes.calls.empty());

            // Cancel leaves a hand-typed long name alone; some pages still test it.
            const std::string typed(300, 't');
            ASSERT_TRUE(SetControlText(page, 1003, typed));
            // With IDCANCEL the returned path must be ignored.
            answer = {IDCANCEL, files.key};
            ASSERT_TRUE(browse());
            EXPECT_EQ(ControlText(page, 1003), typed);
            // These pages test the edit's current 300-character text even though nothing was
            // chosen.
            if (c.testAfterCancel)
                ExpectOneBox(boxes, kBrowseTooLong, MessageBoxCall::Error, MB_ICONHAND);
            else
                EXPECT_TRUE(boxes.calls.empty());
            EXPECT_EQ(calls.size(), 4u);
            platform::test::SetFileDialogHandler(nullptr);
            Press(sheet, WizardButton::Cancel);
        });
    }
}

// The certificate dialog's All Files filter lets a .p15 through, but Next's ending check still
// refuses it.
TEST(FileNamePages, CertificateChosenThroughAllFilesIsRefusedByNext)
{
    Files files;
    MessageBoxRecorder boxes;
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    RunWizard(sheet, [&] {
        CFileNamePage *page = OpenPage(sheet, Page::CertFile, files);
        ASSERT_NE(page, nullptr);
        platform::test::SetFileDialogHandler([&](const FileDialogCall &) { return FileDialogAnswer{IDOK, files.key}; });
        ASSERT_TRUE(platform::test::ClickControl(page, 1002));
        platform::test::SetFileDialogHandler(nullptr);
        EXPECT_EQ(ControlText(page, 1003), files.key);
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ExpectOneBox(boxes, "File extention must be .crt or cer", MessageBoxCall::Error, MB_ICONHAND);
        Press(sheet, WizardButton::Cancel);
    });
}

struct HelpCase {
    Page page;
    const char *text;
};

const HelpCase kHelpCases[] = {
    {Page::NewFile, "Type in the path\\name of the new file or \nbrowse to an existing file you wish to overwrite."},
    {Page::CaRoot, "Type in the path\\name of the existing\nfile or browse to an existing file."},
    {Page::KeyFile, "Type the path\\name of an 'existing' key \nfile or browse to an existing key file."},
    {Page::CertFile,
     "Type the path\\name of an 'existing' certificate \nfile or browse to an existing certificate file."},
};

TEST(FileNamePages, HelpPaintingAndTheNameAcrossBackAndNext)
{
    Files files;
    MessageBoxRecorder boxes;
    for (const HelpCase &c : kHelpCases) {
        SCOPED_TRACE(int(c.page));
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        RunWizard(sheet, [&] {
            CFileNamePage *page = OpenPage(sheet, c.page, files);
            ASSERT_NE(page, nullptr);
            boxes.calls.clear();
            // Help opens a plain OK box with the page's own text, captioned with the application
            // title.
            ASSERT_TRUE(Press(sheet, WizardButton::Help));
            ExpectOneBox(boxes, c.text, MessageBoxCall::Plain, MB_OK);

            // Painting enables Back and Next.
            sheet.SetWizardButtons(0);
            platform::test::Pump();
            EXPECT_FALSE(platform::test::IsEnabled(sheet, WizardButton::Next));
            platform::test::PaintNow(page);
            platform::test::Pump();
            EXPECT_TRUE(platform::test::IsEnabled(sheet, WizardButton::Back));
            EXPECT_TRUE(platform::test::IsEnabled(sheet, WizardButton::Next));

            // The typed name survives Back and Next within the job.
            const std::string name = c.page == Page::CertFile ? files.crt : files.key;
            const int index = sheet.GetActiveIndex();
            ASSERT_TRUE(SetControlText(page, 1003, name));
            // Back keeps the edit's text in m_fileName even though Next never validated it.
            ASSERT_TRUE(Press(sheet, WizardButton::Back));
            EXPECT_EQ(page->m_fileName, name);
            // Index 2 is a job's first page: Back reaches the choice page, which drops the job's
            // pages. Next then rebuilds the job and the same page object shows an empty edit.
            if (index == 2) {   // Back led to the choice page: Next starts the job anew, empty
                ASSERT_TRUE(Press(sheet, WizardButton::Next));
                EXPECT_EQ(ControlText(page, 1003), "");
            } else {
                // For a second page, Back lands on the job's first page, whose name is valid, so
                // Next returns here with the name intact and no box.
                ASSERT_TRUE(Press(sheet, WizardButton::Next));
                EXPECT_EQ(sheet.GetActivePage(), page);
                EXPECT_EQ(ControlText(page, 1003), name);
                EXPECT_TRUE(boxes.calls.empty());
            }
            // Fills in a readable name before the screenshot.
            if (c.page == Page::NewFile) {
                SetControlText(page, 1003, files.dir / "server.p15");
                platform::test::SaveScreenshot(sheet, "pages_file_name");
            }
            Press(sheet, WizardButton::Cancel);
        });
    }
}

}  // namespace
