// The final instructions page. Placeholder until the page is built in full.
#include "create_finish.h"

#include "cert_wizard.h"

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
        MapClicked(1100, &CCreateFinish::OnHelp),
    }};
    return &map;
}

void CCreateFinish::DoDataExchange(CDataExchange *dx)
{
    DDX_Control(dx, 1021, m_instructions);
}

BOOL CCreateFinish::OnSetActive()
{
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
        sheet->SetBackButtonText("Start Over");
    }
    return CPropertyPage::OnSetActive();
}

LRESULT CCreateFinish::OnWizardBack()
{
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->SetBackButtonText("< &Back");
        sheet->SetActivePage(1);
    }
    return -1;
}

void CCreateFinish::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateFinish::OnHelp() {}
