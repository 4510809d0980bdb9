// The distinguished-name page. Placeholder until the page is built in full.
#include "create_dn.h"

#include "cert_wizard.h"

CCreateDN::CCreateDN() : CPropertyPage(106, 0) {}

CCreateDN::~CCreateDN() = default;

const CRuntimeClass *CCreateDN::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateDN", &CreateObjectOf<CCreateDN>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCreateDN::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CCreateDN::OnPaint),
        MapClicked(1100, &CCreateDN::OnHelp),
    }};
    return &map;
}

void CCreateDN::DoDataExchange(CDataExchange *dx)
{
    DDX_Control(dx, 1030, m_validityStart);
    DDX_Control(dx, 1032, m_validityEnd);
    DDX_Text(dx, 1008, m_commonName);
    DDX_Text(dx, 1009, m_email);
    DDX_Text(dx, 1005, m_locality);
    DDX_Text(dx, 1006, m_organization);
    DDX_Text(dx, 1007, m_organizationalUnit);
    DDX_Text(dx, 1004, m_stateOrProvince);
    DDX_CBString(dx, 1017, m_country);
}

BOOL CCreateDN::OnInitDialog()
{
    return CPropertyPage::OnInitDialog();
}

LRESULT CCreateDN::OnWizardNext()
{
    return 0;
}

void CCreateDN::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateDN::OnHelp() {}
