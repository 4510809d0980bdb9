// The choice page.
#include "create_main.h"

#include <vector>

#include "cert_wizard.h"
#include "job_runner.h"

namespace {

// Radio buttons of dialog 101, in the order in which Next asks them.
constexpr int kRadioIds[] = {1000, 1001, 1002, 1003, 1004};

// Bitmap id and top-left corner of each choice's picture.
struct Picture {
    // Bitmap resource that the constructor loads into this picture's image list.
    UINT bitmap;
    // Corner in page coordinates. The pictures stand 50 pixels apart in one column at x = 240.
    int x, y;
};
// One picture per choice, in kRadioIds order. The constructor loads them and OnPaint draws them.
constexpr Picture kPictures[CCreateMain::kPictureCount] = {
    {119, 240, 85}, {122, 240, 135}, {120, 240, 185}, {124, 240, 235}, {111, 240, 285},
};

// One choice: its kind bit, which becomes the sheet's JobKind, and its entries for the step list.
struct Job {
    uint32_t kind;
    // There is always one more name than JobPages returns pages. For example, the host key has
    // "Create Host Key" and then three names for its three pages.
    std::vector<const char *> stepNames;   // the job's name, then one per appended page
};

// Per radio button, in the same order as kRadioIds.
const Job kJobs[] = {
    {JOB_SERVER_CERTIFICATE, {"Create Server Cert", "File Name", "Find Key File", "Distinguished Name", "Generate File", "Finish"}},
    {JOB_HOST_KEY, {"Create Host Key", "File Name", "Generate File", "Finish"}},
    {JOB_CA_ROOT_CERTIFICATE, {"Create CA Root Cert", "File Name", "Distinguished name", "Generate File", "Finish"}},
    {JOB_SIGNING_REQUEST, {"Create Cert Request", "File Name", "Distinguished Name", "Generate File", "Finish"}},
    {JOB_IMPORT_CERTIFICATE, {"Import Signed Cert", "Certificate File Name", "Key File Name", "New File Name", "Import the Certificate", "Finish"}},
};

// The pages of a job, in the order they follow the choice page. The job page
// takes its inputs from the pages by their index, so this order is fixed.
std::vector<CPropertyPage *> JobPages(CCertWizard &s, uint32_t kind)
{
    // For a server certificate the file page lands at index 2, the key-file page at 3 and the
    // distinguished-name page at 4. Those are the indices the job page reads.
    switch (kind) {
    case JOB_SERVER_CERTIFICATE:
        return {&s.m_createFile, &s.m_createFind, &s.m_createDN, &s.m_createGen, &s.m_createFinish};
    case JOB_HOST_KEY:
        return {&s.m_createFile, &s.m_createGen, &s.m_createFinish};
    case JOB_CA_ROOT_CERTIFICATE:
    // Both jobs use the same pages; the job page tells them apart by JobKind.
    case JOB_SIGNING_REQUEST:
        return {&s.m_createFile, &s.m_createDN, &s.m_createGen, &s.m_createFinish};
    case JOB_IMPORT_CERTIFICATE:
        // Import: the certificate file at index 2, the key file at 3 and the new file name at 4.
        return {&s.m_openCertFile, &s.m_openKeyFile, &s.m_createFile, &s.m_createGen, &s.m_createFinish};
    default:
        return {};
    }
}

}  // namespace

// The whole text appears in one message box when this page's help button is pressed.
const char kChoiceHelpText[] =
    "          -- Choose the action to perform --\n"
    "\n"
    "SSL Server Certificate:\n"
    "    This utility will produce one file, a *.p15 file: SSL Server Certificate.\n"
    "    It is made from a CA Root (created earlier with this wizard) and the \n"
    "    certificate's subject Distinguished Name, and is uploaded to a Strallix.\n"
    "SSH Server Host Key:\n"
    "    This utility will produce one file, a *.p15 file: SSH Server Host Key.\n"
    "    Upload it to a Strallix through its web interface or by FTP. \n"
    "    Note: after an upload by FTP, reboot the Strallix before the new host key takes effect.\n"
    "CA Root Certificate:\n"
    "    This utility will produce two files, a *.p15 file and a *.crt file.\n"
    "    The Subject and Issuer Distinguished Name are the same, because the \n"
    "    CA Root certificate signs itself.\n"
    "    Use the *.p15 file to create SSL Server Certificates, and load the \n"
    "    *.crt file into your browser.\n"
    "Certificate Signing Request:\n"
    "    This utility will produce two files, a *.p15 file and a *.csr file.\n"
    "    Send the *.csr file to a trusted authority to be signed; the authority \n"
    "    tells you how to hand it in.\n"
    "    Keep the *.p15 file on your machine, in a folder that only administrators \n"
    "    can reach. When the signed certificate comes back, run Import Signed \n"
    "    Certificate and, when asked for the key file, browse to this *.p15 file.\n"
    "Import Signed Certificate:\n"
    "    This utility will produce one file, a *.p15 file: SSL Server Certificate.\n"
    "    It is made from the signed certificate received from the authority (*.crt) \n"
    "    and the key (*.p15) that Certificate Signing Request made.\n";

CCreateMain::CCreateMain() : CPropertyPage(101, 0)
{
    // Each picture gets a one-image list sized to its bitmap and built with a mask. Pixels of pure
    // red, RGB(255, 0, 0), become the mask, so OnPaint's ILD_TRANSPARENT leaves them out.
    for (int i = 0; i < kPictureCount; ++i) {
        m_pictures[i].LoadBitmap(kPictures[i].bitmap);
        BITMAP info{};
        m_pictures[i].GetBitmap(&info);
        m_pictureImages[i].Create(info.bmWidth, info.bmHeight, ILC_MASK | ILC_COLOR4, 1, 0);
        m_pictureImages[i].Add(&m_pictures[i], RGB(255, 0, 0));
    }
}

CCreateMain::~CCreateMain() = default;

const CRuntimeClass *CCreateMain::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateMain", &CreateObjectOf<CCreateMain>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCreateMain::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CCreateMain::OnPaint),
        MapClicked(IDC_SHEET_HELP, &CCreateMain::OnHelp),
    }};
    return &map;
}

// The choice is read from the radio buttons themselves.
void CCreateMain::DoDataExchange(CDataExchange *) {}

BOOL CCreateMain::OnSetActive()
{
    if (CCertWizard *sheet = WizardOf(this)) {
        // Back and Next are enabled, and the help button is shown on this page.
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        sheet->m_helpButton.ShowWindow(SW_SHOW);
        // Drop the pages of the previous job, the last one first.
        const int active = sheet->GetActiveIndex();
        // Pages are removed from the last one down, so the indices still to be removed do not
        // shift. Every page after the choice page goes.
        for (int i = sheet->GetPageCount() - 1; i > active; --i)
            sheet->RemovePage(i);
        // The step list restarts with a single entry, which OnWizardNext replaces with the chosen
        // job's name.
        sheet->m_stepNames.clear();
        sheet->m_stepNames.emplace_back("Select Action");
    }
    return CPropertyPage::OnSetActive();
}

LRESULT CCreateMain::OnWizardNext()
{
    CCertWizard *sheet = WizardOf(this);
    // -1 keeps the sheet on this page. Returning 0 below moves it to the next page, the first one
    // just appended.
    if (sheet == nullptr)
        return -1;

    // Every job starts with empty inputs, whether or not a choice is made.
    for (CString *text : {&sheet->m_createFile.m_fileName, &sheet->m_createFind.m_fileName,
                          &sheet->m_openCertFile.m_fileName, &sheet->m_openKeyFile.m_fileName,
                          &sheet->m_createDN.m_commonName, &sheet->m_createDN.m_email,
                          &sheet->m_createDN.m_locality, &sheet->m_createDN.m_organization,
                          &sheet->m_createDN.m_organizationalUnit, &sheet->m_createDN.m_stateOrProvince,
                          &sheet->m_createDN.m_country})
        text->Empty();

    // The first checked button in kRadioIds order wins, and an indeterminate one counts as
    // checked. A button that cannot be found counts as unchecked.
    for (std::size_t k = 0; k < std::size(kRadioIds); ++k) {
        CWnd *radio = GetDlgItem(kRadioIds[k]);
        const LRESULT state = radio != nullptr ? radio->SendMessage(BM_GETCHECK) : BST_UNCHECKED;
        if ((state & (BST_CHECKED | BST_INDETERMINATE)) == 0)
            continue;
        const Job &job = kJobs[k];
        // The pages go to the end of the sheet. Since OnSetActive removed every page beyond this
        // one, they take index 2 onward.
        for (CPropertyPage *page : JobPages(*sheet, job.kind))
            sheet->AddPage(page);
        // Drops "Select Action" so the job's own name takes its place. The host key gives "Create
        // Host Key", "File Name", "Generate File", "Finish".
        if (!sheet->m_stepNames.empty())
            sheet->m_stepNames.pop_back();
        for (const char *name : job.stepNames)
            sheet->m_stepNames.emplace_back(name);
        // The job page and the final page read this to choose their work and their text.
        sheet->JobKind = job.kind;
        return 0;
    }

    // With no choice made, no page is added and the sheet stays here.
    MessageBox("Please select an option.");
    return -1;
}

void CCreateMain::OnPaint()
{
    CPaintDC dc(this);
    // The pictures are drawn first, then the sheet's banner, step caption and step list over them.
    for (int i = 0; i < kPictureCount; ++i)
        m_pictureImages[i].Draw(&dc, 0, CPoint(kPictures[i].x, kPictures[i].y), ILD_TRANSPARENT);
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateMain::OnHelp()
{
    MessageBox(kChoiceHelpText);
}
