// The file-name pages.
#include "file_pages.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "cert_wizard.h"

namespace {

// Control IDs on each page's template: the edit that holds the name and the Browse button. The
// message map, the data exchange and every Next check use them.
constexpr int kNameEdit = 1003;
constexpr int kBrowseButton = 1002;
// A name must stay below this many characters, so that it fits every path
// buffer of the job with its terminating zero.
constexpr int kNameLimit = 255;

// Next's checks show the first text when a name reaches kNameLimit. OnBrowse shows the second one,
// only as a warning, and leaves the text in the edit.
const char kTooLongText[] = "File name to long \n Path\\Filename must be less than 255 chars.";
const char kBrowseTooLongText[] = "Path\\File name to long \nString must be less than 255 chars.";

const char kKeyFileFilter[] = "PKCS 15 Format (*.p15)|*.p15||";
const char kCertFileFilter[] = "Cert Files(*.crt;*.cer)|*.crt;*.cer|All Files (*.*)|*.*||";

// The new-file dialog is a save dialog that asks before overwriting, starts at "./Default.p15" and
// tests the length only after OK. The CA root and certificate dialogs test always, so Cancel tests
// whatever stays in the edit. The key-file dialog never tests.
const FileDialogSettings kNewFileDialog{false, "p15", "./Default.p15",
                                        OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST,
                                        kKeyFileFilter, FileDialogSettings::AfterOk};
const FileDialogSettings kCaRootDialog{true, "p15", nullptr, OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                                       kKeyFileFilter, FileDialogSettings::Always};
const FileDialogSettings kKeyFileDialog{true, "p15", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                                        kKeyFileFilter, FileDialogSettings::Never};
const FileDialogSettings kCertFileDialog{true, "crt", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                                         kCertFileFilter, FileDialogSettings::Always};

// Compares the last three characters with the whole ending, so only three-character endings can
// match, and a shorter text never does. The dot is not part of the test: "keyp15" passes.
bool EndsWith(const CString &text, const char *ending)
{
    return text.GetLength() >= 3 && text.Right(3) == ending;
}

// True when the file can be opened for reading as a file (a folder cannot).
bool CanReadFile(const char *path)
{
    struct FileCloser {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };
    // The closer runs on every return. When fopen fails (no such file, no permission) the answer
    // is false.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
    if (!file)
        return false;
    struct stat info{};
    // fopen can succeed on a folder, so fstat decides, and a folder is refused.
    return fstat(fileno(file.get()), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

// ---- CFileNamePage

CFileNamePage::CFileNamePage(UINT templateId, const char *helpText, const FileDialogSettings &dialog)
    : CPropertyPage(templateId, 0), helpText_(helpText), dialog_(dialog)
{
}

CFileNamePage::~CFileNamePage() = default;

// Built once on first call and chained to the base page's map. Clicks on Browse and on the sheet's
// help button, and paint messages, reach the handlers below.
const MessageMap *CFileNamePage::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapClicked(kBrowseButton, &CFileNamePage::OnBrowse),
        MapClicked(IDC_SHEET_HELP, &CFileNamePage::OnHelp),
        MapPaint(&CFileNamePage::OnPaint),
    }};
    return &map;
}

void CFileNamePage::DoDataExchange(CDataExchange *dx)
{
    // The Next checks read the edit directly with GetDlgItemText, not m_fileName.
    DDX_Text(dx, kNameEdit, m_fileName);
}

// Tests run in this order: empty, then ending, then length. The first failure shows one box and
// returns -1, which keeps the wizard on this page.
LRESULT CFileNamePage::CheckNewFileName()
{
    CString name;
    GetDlgItemText(kNameEdit, name);
    if (name.IsEmpty()) {
        AfxMessageBox("Enter a path and file name for the new file.", MB_ICONHAND);
        return -1;
    }
    // The '.' may stand anywhere, also in a folder name.
    if (name.Find('.') < 0 || !EndsWith(name, "p15")) {
        AfxMessageBox("File must have .p15 extention ", MB_ICONHAND);
        return -1;
    }
    // Example: a 254-character name passes, and one of 255 is refused.
    if (name.GetLength() >= kNameLimit) {
        AfxMessageBox(kTooLongText, MB_ICONHAND);
        return -1;
    }
    // An existing file is not asked about: the job replaces it.
    return 0;
}

// Picks at most one refusal text, in the order empty, shorter than three, unknown ending, too
// long. The length is tested only once the ending is known. Only a name that passes all of them is
// opened, so a missing file is reported last.
LRESULT CFileNamePage::CheckExistingFileName(const char *emptyText, const char *shortText,
                                             std::initializer_list<const char *> endings,
                                             const char *wrongEndingText)
{
    CString name;
    GetDlgItemText(kNameEdit, name);
    const char *refusal = nullptr;
    if (name.IsEmpty()) {
        refusal = emptyText;
    } else if (name.GetLength() < 3) {
        refusal = shortText;
    } else {
        bool known = false;
        // Any listed ending is enough; for the certificate page either "crt" or "cer".
        for (const char *ending : endings)
            known = known || EndsWith(name, ending);
        if (!known)
            refusal = wrongEndingText;
        else if (name.GetLength() >= kNameLimit)
            refusal = kTooLongText;
    }
    if (refusal != nullptr) {
        AfxMessageBox(refusal, MB_ICONHAND);
        return -1;
    }
    // A file that exists but cannot be opened for reading, or a folder, gets the same "does not
    // exist" message.
    if (!CanReadFile(name)) {
        AfxMessageBox("File " + name + " does not exist !", MB_ICONHAND);
        return -1;
    }
    return 0;
}

// With OK, the chosen path replaces the edit's text; with Cancel, the edit keeps what was typed.
void CFileNamePage::OnBrowse()
{
    // No parent: the application's main window, the sheet, owns the dialog.
    CFileDialog dialog(dialog_.open ? TRUE : FALSE, dialog_.defaultExt, dialog_.initialName, dialog_.flags,
                       dialog_.filter, nullptr);
    const bool chosen = dialog.DoModal() == IDOK;
    if (chosen)
        SetDlgItemText(kNameEdit, dialog.GetPathName());
    // Example: the CA root dialog is Always, so Cancel still tests the typed text. The new-file
    // dialog is AfterOk, so Cancel tests nothing.
    const bool test = dialog_.lengthTest == FileDialogSettings::Always ||
                      (dialog_.lengthTest == FileDialogSettings::AfterOk && chosen);
    if (!test)
        return;
    CString name;
    GetDlgItemText(kNameEdit, name);
    // The edit keeps the text; Next refuses it.
    if (name.GetLength() > kNameLimit - 1)
        AfxMessageBox(kBrowseTooLongText, MB_ICONHAND);
}

void CFileNamePage::OnHelp()
{
    // Each subclass passes its own help text to the constructor; it appears in a plain message
    // box.
    MessageBox(helpText_);
}

void CFileNamePage::OnPaint()
{
    CPaintDC dc(this);
    // When WizardOf gives null, only the paint DC is created and nothing is drawn. Otherwise the
    // sheet draws the banner, the step caption and the step list onto this page's DC.
    if (CCertWizard *sheet = WizardOf(this)) {
        // These pages have no activation of their own: painting enables Back and Next.
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

// ---- The four pages

CCreateFile::CCreateFile()
    : CFileNamePage(105,
                    "Type in the path\\name of the new file or \nbrowse to an existing file you wish to overwrite.",
                    kNewFileDialog)
{
}

const CRuntimeClass *CCreateFile::GetRuntimeClass() const
{
    // Built once on first call: a factory for the page and the base page's class as parent.
    static const CRuntimeClass rc{"CCreateFile", &CreateObjectOf<CCreateFile>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

LRESULT CCreateFile::OnWizardNext()
{
    // An existing file passes; the job replaces it.
    return CheckNewFileName();
}

CCreateFind::CCreateFind()
    : CFileNamePage(114, "Type in the path\\name of the existing\nfile or browse to an existing file.", kCaRootDialog)
{
}

const CRuntimeClass *CCreateFind::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateFind", &CreateObjectOf<CCreateFind>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

LRESULT CCreateFind::OnWizardNext()
{
    // The short-name and wrong-ending refusals share one text, so both cases read alike.
    return CheckExistingFileName("Enter a CA Root Certificate path and file name.", "File extention must be .p15",
                                 {"p15"}, "File extention must be .p15");
}

COpen_Key_File::COpen_Key_File()
    : CFileNamePage(147, "Type the path\\name of an 'existing' key \nfile or browse to an existing key file.",
                    kKeyFileDialog)
{
}

const CRuntimeClass *COpen_Key_File::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"COpen_Key_File", &CreateObjectOf<COpen_Key_File>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

LRESULT COpen_Key_File::OnWizardNext()
{
    return CheckExistingFileName("Enter a path and file name of the Key file.", "File extention must be .p15",
                                 {"p15"}, "File extention must be .p15");
}

COpenCertFile::COpenCertFile()
    : CFileNamePage(148,
                    "Type the path\\name of an 'existing' certificate \nfile or browse to an existing certificate file.",
                    kCertFileDialog)
{
}

const CRuntimeClass *COpenCertFile::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"COpenCertFile", &CreateObjectOf<COpenCertFile>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

LRESULT COpenCertFile::OnWizardNext()
{
    return CheckExistingFileName("Enter a path and file name of the signed certificate.",
                                 "File extention must have valid extention (cer or crt)", {"crt", "cer"},
                                 "File extention must be .crt or cer");
}
