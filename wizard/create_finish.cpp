// The final instructions page. It reads the key file's path, the reported
// validity and the job kind, all settled before the job page enabled Next,
// and writes none of them.
#include "create_finish.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cert_ops.h"
#include "cert_wizard.h"
#include "job_runner.h"

namespace {

// Room for the whole instructions text and its terminating zero; snprintf cuts anything longer at
// the buffer's end.
constexpr std::size_t kInstructionsSize = 2048;

// The last `count` bytes of a UTF-8 text, less the rest of a character that
// the cut would split.
std::string Tail(const std::string &text, std::size_t count)
{
    // The caller never passes a count above the text's size: MakeShownPath only cuts a part that
    // is longer than what it keeps of it.
    std::size_t start = text.size() - count;
    // A UTF-8 character has at most three continuation bytes (10xxxxxx), so at most three are
    // skipped to reach the next lead byte. The result can then be up to three bytes shorter than
    // count. For example, a cut that lands on the second byte of a two-byte character skips that
    // byte and starts at the next character.
    for (int skipped = 0; skipped < 3 && start < text.size() &&
                          (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++skipped)
        ++start;
    return text.substr(start);
}

}  // namespace

std::string CurrentDirectoryPart()
{
    // The error_code overload throws nothing. A current directory that cannot be read gives an
    // empty part, so relative paths are shown bare.
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error || current.empty())
        return {};
    std::string part = current.string();
    // The empty check above has to come first, since back() on an empty string is undefined.
    // "/tmp" becomes "/tmp/", while the root "/" keeps its single slash.
    if (part.back() != '/')
        part += '/';
    return part;
}

ShownPath MakeShownPath(const std::string &directoryPart, const std::string &path)
{
    // A complete path gets no directory part, so it is never shown behind the current directory.
    const bool complete = IsCompletePath(path.c_str());
    ShownPath shown{complete ? std::string() : directoryPart, path};
    if (shown.directory.size() + shown.name.size() <= kShownPathMax)
        return shown;
    // Cut at the front: the directory first, then the path itself; never
    // inside a character (paths are UTF-8).
    const std::size_t keep = kShownPathMax - 3;
    // keep = 511 - 3 = 508 leaves room for the "..." prefix. Example: a 100-byte name under a
    // 450-byte directory (550 in all) keeps "..." and the directory's last 408 bytes, 511 in all,
    // or a few fewer when the cut skips continuation bytes.
    if (shown.name.size() <= keep) {
        shown.directory = "..." + Tail(shown.directory, keep - shown.name.size());
    } else {
        // A name longer than 508 bytes on its own drops the whole directory and keeps the name's
        // last bytes, so the file name at its end stays in view.
        shown.directory = "...";
        shown.name = Tail(shown.name, keep);
    }
    return shown;
}

std::string FormatValidityDate(std::time_t t)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    // These checks keep both indices inside the name tables and the year at four digits, which
    // holds the text at 24 characters. A time that localtime_r cannot convert also gives "n/a".
    if (localtime_r(&t, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
        local.tm_mon > 11 || local.tm_year < 1000 - 1900 || local.tm_year > 9999 - 1900)
        return "n/a";
    // English names whatever the locale, as in the certificate report.
    char text[32];
    // %2d pads a one-digit day with a space, as in "Jun  5". The 24 characters and the zero fit
    // the 32-byte buffer.
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[local.tm_wday], kMonths[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return text;
}


CCreateFinish::CCreateFinish() : CPropertyPage(107, 0) {}

CCreateFinish::~CCreateFinish() = default;

const CRuntimeClass *CCreateFinish::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateFinish", &CreateObjectOf<CCreateFinish>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCreateFinish::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CCreateFinish::OnPaint),
        MapClicked(IDC_SHEET_HELP, &CCreateFinish::OnHelp),
    }};
    return &map;
}

void CCreateFinish::DoDataExchange(CDataExchange *dx)
{
    DDX_Control(dx, 1021, m_instructions);
}

BOOL CCreateFinish::OnSetActive()
{
    // Read once, so every path shown on this page uses the same directory part.
    const std::string directory = CurrentDirectoryPart();

    CCertWizard *sheet = WizardOf(this);
    if (sheet != nullptr) {
        // Posted: it takes effect once the activation is through.
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
        // Stays until OnWizardBack puts "< &Back" back, so only this page shows "Start Over".
        sheet->SetBackButtonText("Start Over");
    }

    // Without a sheet the kind is 0: no branch below matches and the box keeps its text.
    const uint32_t jobKind = sheet != nullptr ? sheet->JobKind : 0;
    std::string from, to;
    // Only the three jobs whose text prints a validity format the report times. The other jobs
    // leave from and to empty and never print them.
    if ((jobKind & (JOB_SERVER_CERTIFICATE | JOB_CA_ROOT_CERTIFICATE | JOB_IMPORT_CERTIFICATE)) != 0) {
        from = FormatValidityDate(ReportValidFrom);
        to = FormatValidityDate(ReportValidTo);
    }

    const ShownPath key = MakeShownPath(directory, KeyFilePath);
    char text[kInstructionsSize];
    text[0] = '\0';
    bool composed = true;
    // Tested in the same order the job page uses to pick its job. A kind with several bits set
    // therefore gets the text of the job that ran.
    if ((jobKind & JOB_SERVER_CERTIFICATE) != 0) {
        std::snprintf(text, sizeof text,
                      "  --- Operation Complete --- \r\n\r\nYou have successfully created an SSL Server "
                      "Certificate.\r\n\r\nNow load your SSL Server Certificate, located at:\r\n%s%s\r\nonto the "
                      "Strallix.\r\n\r\nYour certificate is valid: \r\nFrom: %s\r\nTo  : %s",
                      key.directory.c_str(), key.name.c_str(), from.c_str(), to.c_str());
    } else if ((jobKind & JOB_HOST_KEY) != 0) {
        std::snprintf(text, sizeof text,
                      "  --- Operation Complete --- \r\n\r\nYou have successfully created an\r\nSSH Host Key located "
                      "at:\r\n%s%s\r\nThis file is to ready to upload to your\r\nStrallix",
                      key.directory.c_str(), key.name.c_str());
    } else if ((jobKind & JOB_CA_ROOT_CERTIFICATE) != 0) {
        // Two files are shown: the key file, and a name derived from the key path with "crt". Each
        // path is cut to kShownPathMax on its own.
        const ShownPath certificate = MakeShownPath(directory, SiblingFileName(KeyFilePath, "crt"));
        std::snprintf(text, sizeof text,
                      "  --- Operation Complete --- \r\n\r\nYou have successfully created a CA Root "
                      "Certificate.\r\n\r\nYou may use: \r\n%s%s\r\nto sign user certificates created with the "
                      "Quorindelvanth.\r\n\r\nLoad:\r\n%s%s\r\ninto your browser to validate user certificates "
                      "signed by this certificate.\r\nYour certificate is valid: \r\nFrom: %s\r\nTo  : %s",
                      key.directory.c_str(), key.name.c_str(), certificate.directory.c_str(),
                      certificate.name.c_str(), from.c_str(), to.c_str());
    } else if ((jobKind & JOB_SIGNING_REQUEST) != 0) {
        // A request shows only the name derived with "csr", not the key file itself.
        const ShownPath request = MakeShownPath(directory, SiblingFileName(KeyFilePath, "csr"));
        std::snprintf(text, sizeof text,
                      "  --- Operation Complete --- \r\n\r\nYou have successfully created a Certificate "
                      "request.\r\n Located at:\r\n%s%s\r\nYou must now have the Certificate signed by a trusted "
                      "authority.\r\n",
                      request.directory.c_str(), request.name.c_str());
    } else if ((jobKind & JOB_IMPORT_CERTIFICATE) != 0) {
        std::snprintf(text, sizeof text,
                      "  --- Operation Complete --- \r\n\r\nYou must upload the server Certificate file: "
                      "\r\n%s%s\r\nto the Strallix\r\nYour certificate is valid: \r\nFrom: %s\r\nTo  : %s\r\n",
                      key.directory.c_str(), key.name.c_str(), from.c_str(), to.c_str());
    } else {
        composed = false;   // no job: the box keeps its text
    }

    if (composed) {
        // Selects, scrolls to the caret, then replaces the selection with the text. FALSE makes
        // the replacement one that cannot be undone.
        m_instructions.SendMessage(EM_SETSEL, 0xFF00, 0);
        m_instructions.SendMessage(EM_SCROLLCARET, 0, 0);
        m_instructions.SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
    }
    return CPropertyPage::OnSetActive();
}

LRESULT CCreateFinish::OnWizardBack()
{
    // Start Over: straight to the choice page, which drops this job's pages.
    if (CCertWizard *sheet = WizardOf(this)) {
        // Restored before leaving, so the pages reached next show the usual Back text.
        sheet->SetBackButtonText("< &Back");
        // Index 1 is the choice page; the job's pages follow it from index 2. Its OnSetActive
        // removes this job's pages.
        sheet->SetActivePage(1);
    }
    // -1 stops the sheet from making its own move, since SetActivePage has already changed the
    // page.
    return -1;
}

void CCreateFinish::OnPaint()
{
    CPaintDC dc(this);
    // Without a wizard sheet, only the paint cycle runs and nothing is drawn.
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateFinish::OnHelp()
{
    MessageBox("Final instructions. Take note of the file locations and names for future reference. \nRefer to the "
               "Strallix help to assist in uploading files.\n");
}
