// The job page. Its handlers all run on the user-interface thread; the
// worker's two notifications reach it by synchronous sends, so the job record,
// the path buffers and the report globals are written here before the worker
// starts and read here only while the worker waits in its done notification.
#include "create_gen.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "cert_ops.h"
#include "cert_wizard.h"
#include "job_runner.h"
#include "name_text.h"

namespace {

constexpr UINT WM_START_JOB = WM_USER + 1;

constexpr uint32_t kJobBits[] = {JOB_SERVER_CERTIFICATE, JOB_HOST_KEY, JOB_CA_ROOT_CERTIFICATE,
                                 JOB_SIGNING_REQUEST, JOB_IMPORT_CERTIFICATE};

// The job that a job kind names: the first of its bits 4, 8, 16, 32, 64 that
// is set, in that order, looking at the low byte only; 0 for none.
uint32_t ChosenJob(uint32_t jobKind)
{
    for (uint32_t bit : kJobBits)
        if ((jobKind & 0xFF & bit) != 0)
            return bit;
    return 0;
}

// Worker threads started and not yet ended. The decrement publishes what the
// worker wrote to whoever sees the count drop.
std::atomic<int> runningJobs{0};

DWORD JobThreadMain(void *param)
{
    const DWORD result = JobThreadProc(param);
    runningJobs.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

// A text (UTF-8) into a fixed field, cut to the field but never inside a
// character, always terminated.
template <std::size_t N>
void CopyText(char (&field)[N], const CString &text)
{
    const std::size_t length = Utf8CutLength(text.c_str(), std::size_t(text.GetLength()), N - 1);
    std::memcpy(field, text.c_str(), length);
    field[length] = '\0';
}

// The local date of a picker at the given time of day, in seconds since
// 1970 as the job record holds them; 0 when the picker gives no date. A time
// outside the record's 32-bit range is held at the range's end.
int32_t PickerDate(const CDateTimeCtrl &picker, int hour, int minute, int second)
{
    CTime picked;
    if (picker.GetTime(picked) != GDT_VALID)
        return 0;
    struct tm local;
    if (picked.GetLocalTm(&local) == nullptr)
        return 0;
    const std::time_t t =
        CTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, hour, minute, second, -1).GetTime();
    if (t > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (t < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

}  // namespace

CCreateGen::CCreateGen() : CPropertyPage(113, 0)
{
    // A library that failed to start makes every later call fail, and the
    // operations report that in the job record.
    InitCryptLibrary();
}

CCreateGen::~CCreateGen()
{
    // The worker must not outlive the page it reports to.
    WaitForJob();
    // A job whose window went before its end had its done notification
    // dropped; its report is released here.
    if (ReportText != nullptr) {
        std::free(ReportText);
        ReportText = nullptr;
    }
}

const CRuntimeClass *CCreateGen::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateGen", &CreateObjectOf<CCreateGen>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCreateGen::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CCreateGen::OnPaint),
        MapClicked(IDC_SHEET_HELP, &CCreateGen::OnHelp),
        MapMessage(WM_START_JOB, &CCreateGen::OnStartJob),
        MapMessage(WM_JOB_DONE, &CCreateGen::OnJobDone),
        MapMessage(WM_JOB_PROGRESS, &CCreateGen::OnJobProgress),
    }};
    return &map;
}

void CCreateGen::DoDataExchange(CDataExchange *dx)
{
    DDX_Control(dx, 1039, m_pleaseWait);
    DDX_Control(dx, 1021, m_summary);
    DDX_Control(dx, 1038, m_progress);
}

BOOL CCreateGen::OnSetActive()
{
    // Every arrival starts the job; it is under way before the page shows.
    SendMessage(WM_START_JOB, 0, 0);
    return CPropertyPage::OnSetActive();
}

bool CCreateGen::JobRunning()
{
    return runningJobs.load(std::memory_order_acquire) > 0;
}

void CCreateGen::WaitForJob()
{
    // The worker may be waiting for this thread to handle a notification, so
    // messages go on being handled while we wait.
    while (JobRunning())
        PumpMessagesFor(10);
}

BOOL CCreateGen::OnQueryCancel()
{
    if (m_closing)
        return FALSE;   // a second Cancel while the first one waits
    if (JobRunning()) {
        m_closing = true;
        ShowClosing();
        CWaitCursor busy;
        WaitForJob();
        m_closing = false;
    }
    return CPropertyPage::OnQueryCancel();
}

void CCreateGen::ShowClosing()
{
    // The longer text takes the width of the bar below it.
    CRect bar, line;
    m_progress.GetWindowRect(&bar);
    m_pleaseWait.GetWindowRect(&line);
    m_pleaseWait.MoveWindow(bar.left, line.top, bar.Width(), line.Height());
    m_pleaseWait.SetWindowText(kJobClosingText);
}

void CCreateGen::CopyFileName(int index, char *destination, std::size_t size)
{
    if (destination == nullptr || size == 0)
        return;
    destination[0] = '\0';
    CCertWizard *sheet = WizardOf(this);
    auto *page = sheet != nullptr ? dynamic_cast<CFileNamePage *>(sheet->GetPage(index)) : nullptr;
    if (page == nullptr)
        return;
    const std::size_t length = std::size_t(page->m_fileName.GetLength());
    if (length >= size)
        return;
    std::memcpy(destination, page->m_fileName.c_str(), length + 1);
}

void CCreateGen::CopyDistinguishedName(int index, CertJobRecord *job)
{
    std::memset(job, 0, sizeof *job);
    CCertWizard *sheet = WizardOf(this);
    auto *dn = sheet != nullptr ? dynamic_cast<CCreateDN *>(sheet->GetPage(index)) : nullptr;
    if (dn == nullptr)
        return;
    CopyText(job->commonName, dn->m_commonName);
    CopyText(job->stateOrProvinceName, dn->m_stateOrProvince);
    CopyText(job->localityName, dn->m_locality);
    CopyText(job->organizationName, dn->m_organization);
    CopyText(job->organizationalUnitName, dn->m_organizationalUnit);
    CopyText(job->email, dn->m_email);
    // The selected row reads "GB Great Britain (UK)": its code is the first
    // two characters.
    CopyText(job->countryName, dn->m_country.Left(2));
    job->validFrom = PickerDate(dn->m_validityStart, 0, 0, 0);
    job->validTo = PickerDate(dn->m_validityEnd, 23, 59, 59);
}

void CCreateGen::ShowSummary(const char *text)
{
    m_summary.SendMessage(EM_SETSEL, 0xFF00, 0);
    m_summary.SendMessage(EM_SCROLLCARET, 0, 0);
    m_summary.SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

LRESULT CCreateGen::OnStartJob(WPARAM, LPARAM)
{
    CCertWizard *sheet = WizardOf(this);
    const uint32_t jobKind = sheet != nullptr ? sheet->JobKind : 0;

    // Back, Next and Finish stay disabled for the whole job.
    if (sheet != nullptr)
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, 0);

    KeyFilePath[0] = '\0';
    switch (ChosenJob(jobKind)) {
    case JOB_SERVER_CERTIFICATE:
        CopyFileName(2, KeyFilePath);
        CopyFileName(3, CaKeyFilePath);
        CopyDistinguishedName(4, &CertJob);
        break;
    case JOB_HOST_KEY:
        CopyFileName(2, KeyFilePath);
        break;
    case JOB_CA_ROOT_CERTIFICATE:
    case JOB_SIGNING_REQUEST:
        CopyFileName(2, KeyFilePath);
        CopyDistinguishedName(3, &CertJob);
        break;
    case JOB_IMPORT_CERTIFICATE:
        CopyFileName(3, ImportKeyPath);
        CopyFileName(2, ImportCertPath);
        CopyFileName(4, ImportOutputPath);
        break;
    default:
        break;
    }

    m_summary.ShowWindow(SW_HIDE);
    m_progress.ShowWindow(SW_SHOW);
    m_progress.SetPos(0);
    m_pleaseWait.ShowWindow(SW_SHOW);

    JobPageWindow = m_hWnd;
    runningJobs.fetch_add(1, std::memory_order_acq_rel);
    const HANDLE thread = CreateThread(nullptr, 0, JobThreadMain,
                                       reinterpret_cast<void *>(static_cast<std::uintptr_t>(jobKind)), 0, nullptr);
    if (thread == nullptr) {
        // No worker, so no done notification will come: report it here and
        // let the user go back.
        runningJobs.fetch_sub(1, std::memory_order_acq_rel);
        m_progress.ShowWindow(SW_HIDE);
        m_pleaseWait.ShowWindow(SW_HIDE);
        m_summary.ShowWindow(SW_SHOW);
        ShowSummary(kJobThreadFailedText);
        if (sheet != nullptr)
            sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK);
        return 0;
    }
    CloseHandle(thread);   // the thread runs detached
    return 0;
}

LRESULT CCreateGen::OnJobDone(WPARAM, LPARAM)
{
    CCertWizard *sheet = WizardOf(this);
    const uint32_t job = ChosenJob(sheet != nullptr ? sheet->JobKind : 0);
    if (job != 0) {
        if (job == JOB_SERVER_CERTIFICATE || job == JOB_HOST_KEY || job == JOB_CA_ROOT_CERTIFICATE)
            CopyFileName(2, KeyFilePath);

        const bool failed = CertJob.status < 0;
        ShowSummary(failed ? CertJob.message : (ReportText != nullptr ? ReportText : ""));

        // While Cancel waits for the job the wizard is closing: the buttons
        // stay disabled.
        if (sheet != nullptr && !m_closing)
            sheet->PostMessage(PSM_SETWIZBUTTONS, 0, failed ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);

        // Also a report that a later step of a failed job made goes here.
        if (ReportText != nullptr) {
            std::free(ReportText);
            ReportText = nullptr;
        }
    }
    m_progress.ShowWindow(SW_HIDE);
    m_pleaseWait.ShowWindow(SW_HIDE);
    m_summary.ShowWindow(SW_SHOW);
    return 0;
}

LRESULT CCreateGen::OnJobProgress(WPARAM wParam, LPARAM lParam)
{
    const int step = static_cast<int>(static_cast<int32_t>(wParam));
    const int total = static_cast<int>(lParam);
    int lower = 0, upper = 0;
    m_progress.GetRange(lower, upper);
    if (total != upper)
        m_progress.SetRange32(0, total);
    m_progress.SetPos(step);
    return 0;
}

void CCreateGen::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateGen::OnHelp()
{
    MessageBox("Summary information about the task you just performed. \nClick next for final instructions.");
}
