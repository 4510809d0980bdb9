// The wizard sheet: owns every page, the banner, the fonts of the left strip,
// the step names, the job kind and its own Help button, and draws the left
// strip (banner, step caption, step list) for the pages.
#pragma once

#include <cstdint>
#include <vector>

#include "platform.h"

#include "create_dn.h"
#include "create_finish.h"
#include "create_gen.h"
#include "create_main.h"
#include "file_pages.h"
#include "wizard_intro.h"

// Control id of the sheet's Help button; its clicks reach the active page
// as BN_CLICKED of this id.
constexpr UINT IDC_SHEET_HELP = 1100;

class CCertWizard : public CPropertySheet {
public:
    CCertWizard(LPCTSTR caption, CWnd *parent = nullptr, UINT selectPage = 0);
    ~CCertWizard() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    INT_PTR DoModal() override;

    // Left edge of the step names: the longest, "Import the Certificate",
    // is about 131 pixels wide in the 14-pixel bold cell and must end inside
    // the 150-pixel banner.
    static constexpr int kStepListX = 15;

    // The left strip, drawn by each page's OnPaint on its paint context.
    void DrawBanner(CDC *dc);
    void DrawStepCaption(CDC *dc);
    void DrawStepList(CDC *dc);
    // New caption of the wizard's Back button (nothing until the welcome page
    // has found the button).
    void SetBackButtonText(const CString &text);

    // The pages, in the order they are built.
    CWizardIntro m_wizardIntro;
    CCreateMain m_createMain;
    CCreateFile m_createFile;
    CCreateFind m_createFind;
    CCreateDN m_createDN;
    CCreateGen m_createGen;
    CCreateFinish m_createFinish;
    COpenCertFile m_openCertFile;
    COpen_Key_File m_openKeyFile;

    CBitmap m_banner;
    CImageList m_bannerImages;
    CFont m_titleFont;
    CFont m_stepFont;
    // Step k (from 0) names the page at index k + 1; filled by the choice page.
    std::vector<CString> m_stepNames;
    CFont m_sheetFont;
    CButton m_helpButton;
    uint32_t JobKind = 0;
    int32_t m_backButtonId = 0;

protected:
    int OnCreate(LPCREATESTRUCT create);
};

// The sheet of a page: its parent window as the wizard sheet (null when the
// page has no window or its parent is not the wizard).
inline CCertWizard *WizardOf(const CWnd *page)
{
    CWnd *parent = page != nullptr ? page->GetParent() : nullptr;
    return dynamic_cast<CCertWizard *>(CWnd::FromHandle(parent != nullptr ? parent->m_hWnd : nullptr));
}
