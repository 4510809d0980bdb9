// The welcome page.
#include "wizard_intro.h"

#include <cstring>

#include "cert_wizard.h"

CWizardIntro::CWizardIntro() : CPropertyPage(115, 0)
{
    m_welcomeFont.CreateFont(20, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
    m_versionFont.CreateFont(16, 0, 0, 0, FW_NORMAL, TRUE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
}

CWizardIntro::~CWizardIntro() = default;

const CRuntimeClass *CWizardIntro::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CWizardIntro", &CreateObjectOf<CWizardIntro>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CWizardIntro::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CWizardIntro::OnPaint),
    }};
    return &map;
}

void CWizardIntro::DoDataExchange(CDataExchange *) {}

BOOL CWizardIntro::OnSetActive()
{
    CCertWizard *sheet = WizardOf(this);
    if (sheet != nullptr) {
        // The wizard's Back button, found once by its caption among the
        // windows after this page.
        if (sheet->m_backButtonId == 0) {
            for (CWnd *w = GetWindow(GW_HWNDNEXT); w != nullptr; w = w->GetWindow(GW_HWNDNEXT)) {
                CString text;
                w->GetWindowText(text);
                if (std::strcmp(text, "< &Back") == 0)
                    sheet->m_backButtonId = w->GetDlgCtrlID();
            }
        }
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
        sheet->m_helpButton.ShowWindow(SW_HIDE);
    }
    return CPropertyPage::OnSetActive();
}

BOOL CWizardIntro::OnKillActive()
{
    if (CCertWizard *sheet = WizardOf(this))
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
    return CPropertyPage::OnKillActive();
}

void CWizardIntro::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this))
        sheet->DrawBanner(&dc);
    // The welcome line in its 20-pixel Arial cell is about 340 pixels long:
    // it starts 15 pixels right of the banner so that it ends inside the
    // page, and the version line keeps its place 40 pixels further right.
    dc.SelectObject(&m_welcomeFont);
    dc.TextOut(kWelcomeX, 40, "Welcome to Kestrova's Quorindelvanth!");
    dc.SelectObject(&m_versionFont);
    dc.TextOut(kWelcomeX + 40, 70, "              Version 1.01  ");
    dc.SelectStockObject(DEVICE_DEFAULT_FONT);
}
