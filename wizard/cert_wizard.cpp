// The wizard sheet.
#include "cert_wizard.h"

#include <cstdio>

CCertWizard::CCertWizard(LPCTSTR caption, CWnd *parent, UINT selectPage) : CPropertySheet(caption, parent, selectPage)
{
    // The pages are members, built before this body runs; building the job
    // page has started the key library.
    m_banner.LoadBitmap(116);
    BITMAP info{};
    m_banner.GetBitmap(&info);
    // The image list is sized to the bitmap and holds that one image, with pure green as its mask
    // colour, so DrawBanner's ILD_TRANSPARENT leaves green pixels undrawn.
    m_bannerImages.Create(info.bmWidth, info.bmHeight, ILC_COLOR24, 1, 0);
    m_bannerImages.Add(&m_banner, RGB(0, 255, 0));

    m_titleFont.CreateFont(20, 0, 0, 0, FW_BOLD, TRUE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
    m_stepFont.CreateFont(14, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
}

CCertWizard::~CCertWizard()
{
    // The window goes before the pages and the Help button it holds.
    if (m_hWnd != nullptr)
        DestroyWindow();
}

const CRuntimeClass *CCertWizard::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCertWizard", nullptr, CPropertySheet::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCertWizard::GetMessageMap() const
{
    static const MessageMap map{CPropertySheet::GetMessageMap(), {
        MapCreate(&CCertWizard::OnCreate),
    }};
    return &map;
}

INT_PTR CCertWizard::DoModal()
{
    m_psh.dwFlags |= PSH_WIZARD;
    // Only the welcome and choice pages are added here; DoModal adds them on every call.
    AddPage(&m_wizardIntro);
    AddPage(&m_createMain);
    return CPropertySheet::DoModal();
}

int CCertWizard::OnCreate(LPCREATESTRUCT)
{
    // Default() runs the base window creation first; -1 means it failed, so the sheet adds nothing
    // of its own.
    if (Default() == -1)
        return -1;
    m_sheetFont.CreatePointFont(40, "MS Sans Serif");
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(&m_sheetFont), TRUE);
    // Hidden (no WS_VISIBLE), below the page area to the left of the wizard's
    // buttons and level with them.
    m_helpButton.Create("Help", 0, CRect(20, GetButtonTop(), 63, GetButtonTop() + 22), this, IDC_SHEET_HELP);
    m_helpButton.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(&m_sheetFont), TRUE);
    // Both are reset on every window creation, so a sheet shown again starts with no job kind and
    // no known Back button.
    JobKind = 0;
    m_backButtonId = 0;
    return 0;
}

void CCertWizard::DrawBanner(CDC *dc)
{
    m_bannerImages.Draw(dc, 0, CPoint(0, 0), ILD_TRANSPARENT);
}

void CCertWizard::DrawStepCaption(CDC *dc)
{
    const int i = GetActiveIndex();
    const int n = GetPageCount();
    CString caption;
    // Pages 0 and 1 show their bare index; from index 2 on, steps count from 1 out of all pages
    // but the first two. With 5 pages, index 3 gives "Step 2 of 3".
    if (i < 2)
        caption.Format("Step %d", i);
    else
        caption.Format("Step %d of %d", i - 1, n - 2);
    dc->SelectObject(&m_titleFont);
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(RGB(255, 255, 255));
    dc->TextOut(10, 10, caption);
    // Putting back a stock font leaves neither member font selected into the page's paint context.
    dc->SelectStockObject(DEVICE_DEFAULT_FONT);
}

void CCertWizard::DrawStepList(CDC *dc)
{
    // Minus one because step k names page k + 1, so the active page's step is drawn in yellow and
    // the rest in white, 20 pixels apart from y = 40.
    const int current = GetActiveIndex() - 1;
    dc->SelectObject(&m_stepFont);
    dc->SetBkMode(TRANSPARENT);
    int k = 0;
    for (const CString &name : m_stepNames) {
        dc->SetTextColor(k == current ? RGB(255, 255, 0) : RGB(255, 255, 255));
        dc->TextOut(kStepListX, 40 + 20 * k, name);
        ++k;
    }
    dc->SelectStockObject(DEVICE_DEFAULT_FONT);
}

void CCertWizard::SetBackButtonText(const CString &text)
{
    if (m_backButtonId == 0)
        return;
    // Nothing happens when no child has that id.
    if (CWnd *back = GetDlgItem(m_backButtonId))
        back->SetWindowText(text);
}
