// Shared pieces of the input-page tests: running the wizard with a script,
// choosing a job, typing into a page, a temporary folder and an inert page
// that stands in for the job page so that no job runs.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cert_wizard.h"
#include "platform.h"
#include "test_seam.h"

namespace pages_test {

using platform::test::MessageBoxCall;
using platform::test::Press;
using platform::test::WizardButton;

inline const char kAppTitle[] = "Kestrova Quorindelvanth";

// Runs the wizard modally with `script` inside its loop; the script ends it
// with Cancel (or the seam cancels it).
inline INT_PTR RunWizard(CCertWizard &sheet, std::function<void()> script)
{
    platform::test::RunInModalLoop(std::move(script));
    return sheet.DoModal();
}

// From the welcome page: Next, check the radio button, Next. True when the
// wizard stands on the job's first page afterwards.
inline bool ChooseJob(CCertWizard &sheet, int radio)
{
    if (sheet.GetActiveIndex() == 0 && !Press(sheet, WizardButton::Next))
        return false;
    if (sheet.GetActiveIndex() != 1 || !platform::test::ClickControl(&sheet.m_createMain, radio))
        return false;
    return Press(sheet, WizardButton::Next) && sheet.GetActiveIndex() == 2;
}

inline std::vector<std::string> StepNames(const CCertWizard &sheet)
{
    std::vector<std::string> names;
    for (const CString &name : sheet.m_stepNames)
        names.push_back(name.str());
    return names;
}

inline std::vector<CPropertyPage *> Pages(const CCertWizard &sheet)
{
    std::vector<CPropertyPage *> pages;
    for (int i = 0; i < sheet.GetPageCount(); ++i)
        pages.push_back(sheet.GetPage(i));
    return pages;
}

// A page that does nothing: put in the place of the job page, so that Next
// from the last input page runs no job.
class InertPage : public CPropertyPage {
public:
    InertPage() : CPropertyPage(115, 0) {}
};

// Puts `inert` in the place of the job page, which follows the input page at
// `index`; the final instructions page stays behind it, so the step captions
// count as in the real job.
inline void SkipJobAfter(CCertWizard &sheet, int index, InertPage &inert)
{
    while (sheet.GetPageCount() > index + 1)
        sheet.RemovePage(sheet.GetPageCount() - 1);
    sheet.AddPage(&inert);
    sheet.AddPage(&sheet.m_createFinish);
}

// A fresh folder under the system's temporary folder, removed with its
// contents at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pages-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Writes a small file and returns its path.
    std::string File(const std::string &name, const std::string &contents = "contents\n") const
    {
        std::string p = *this / name;
        if (std::FILE *f = std::fopen(p.c_str(), "w")) {
            std::fputs(contents.c_str(), f);
            std::fclose(f);
        }
        return p;
    }

private:
    std::string path_;
};

// Works in `dir` while it lives, then goes back.
class CurrentDirGuard {
public:
    explicit CurrentDirGuard(const std::string &dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~CurrentDirGuard()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

private:
    std::filesystem::path old_;
};

// Expects exactly one message box with that text, kind and type, captioned
// with the application title; clears the record.
inline void ExpectOneBox(platform::test::MessageBoxRecorder &boxes, const std::string &text,
                         MessageBoxCall::Kind kind, UINT type)
{
    ASSERT_EQ(boxes.calls.size(), 1u) << "expected: " << text;
    EXPECT_EQ(boxes.calls[0].text, text);
    EXPECT_EQ(boxes.calls[0].kind, kind);
    EXPECT_EQ(boxes.calls[0].type, type);
    EXPECT_EQ(boxes.calls[0].caption, kAppTitle);
    boxes.calls.clear();
}

inline int LineCount(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

}  // namespace pages_test
