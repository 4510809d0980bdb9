// The final instructions page: where the job's output files lie, what to do
// with them and, for certificates, their validity; Back reads "Start Over"
// and leads to the choice page.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "platform.h"

// A path as the instructions show it: the directory part, then the path.
struct ShownPath {
    std::string directory;   // empty for a complete path
    std::string name;
};

// At most this many characters of a shown path (directory part and path).
inline constexpr std::size_t kShownPathMax = 511;

// The directory part: the current directory and one "/" (just "/" for the
// root); empty when the current directory cannot be read.
std::string CurrentDirectoryPart();
// A path with a colon, or one that starts with "/", is complete and shown as
// it is; any other stands behind the directory part. Longer than
// kShownPathMax, the shown text is cut at the front and begins with "...",
// so that the file name stays in view.
ShownPath MakeShownPath(const std::string &directoryPart, const std::string &path);
// A validity time as local time in 24 characters, "Wed Jun 30 21:49:08 1993";
// "n/a" when it cannot be turned into a local date.
std::string FormatValidityDate(std::time_t t);

class CCreateFinish : public CPropertyPage {
public:
    CCreateFinish();
    ~CCreateFinish() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardBack() override;

    CEdit m_instructions;

protected:
    void OnPaint();
    void OnHelp();
};
