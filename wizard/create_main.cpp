// The choice page. Placeholder until the page is built in full: it drops the
// job's pages when shown and, on Next, appends the host-key job's pages.
#include "create_main.h"

#include "cert_wizard.h"

CCreateMain::CCreateMain() : CPropertyPage(101, 0) {}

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
        MapClicked(1100, &CCreateMain::OnHelp),
    }};
    return &map;
}

void CCreateMain::DoDataExchange(CDataExchange *) {}

BOOL CCreateMain::OnSetActive()
{
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        sheet->m_helpButton.ShowWindow(SW_SHOW);
        const int a = sheet->GetActiveIndex();
        for (int i = sheet->GetPageCount() - 1; i > a; --i)
            sheet->RemovePage(i);
        sheet->m_stepNames.clear();
        sheet->m_stepNames.push_back("Select Action");
    }
    return CPropertyPage::OnSetActive();
}

LRESULT CCreateMain::OnWizardNext()
{
    CCertWizard *sheet = WizardOf(this);
    if (sheet == nullptr)
        return -1;
    sheet->AddPage(&sheet->m_createFile);
    sheet->AddPage(&sheet->m_createGen);
    sheet->AddPage(&sheet->m_createFinish);
    if (!sheet->m_stepNames.empty())
        sheet->m_stepNames.pop_back();
    for (const char *name : {"Create Host Key", "File Name", "Generate File", "Finish"})
        sheet->m_stepNames.push_back(name);
    sheet->JobKind = 8;
    return 0;
}

void CCreateMain::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateMain::OnHelp() {}
