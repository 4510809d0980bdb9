// The job page. Placeholder until the page is built in full: it starts the
// key library when built, as the sheet relies on.
#include "create_gen.h"

#include "cert_ops.h"
#include "cert_wizard.h"

CCreateGen::CCreateGen() : CPropertyPage(113, 0)
{
    InitCryptLibrary();
}

CCreateGen::~CCreateGen() = default;

const CRuntimeClass *CCreateGen::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateGen", &CreateObjectOf<CCreateGen>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCreateGen::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CCreateGen::OnPaint),
        MapClicked(1100, &CCreateGen::OnHelp),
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
    return CPropertyPage::OnSetActive();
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

void CCreateGen::OnHelp() {}
