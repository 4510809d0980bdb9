// The file-name pages. Placeholder until the pages are built in full.
#include "file_pages.h"

#include "cert_wizard.h"

CFileNamePage::CFileNamePage(UINT templateId) : CPropertyPage(templateId, 0) {}

const MessageMap *CFileNamePage::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CFileNamePage::OnPaint),
        MapClicked(1100, &CFileNamePage::OnHelp),
        MapClicked(1002, &CFileNamePage::OnBrowse),
    }};
    return &map;
}

void CFileNamePage::DoDataExchange(CDataExchange *dx)
{
    DDX_Text(dx, 1003, m_fileName);
}

void CFileNamePage::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this)) {
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CFileNamePage::OnHelp() {}
void CFileNamePage::OnBrowse() {}

CCreateFile::CCreateFile() : CFileNamePage(105) {}
const CRuntimeClass *CCreateFile::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateFile", &CreateObjectOf<CCreateFile>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

CCreateFind::CCreateFind() : CFileNamePage(114) {}
const CRuntimeClass *CCreateFind::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateFind", &CreateObjectOf<CCreateFind>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

COpen_Key_File::COpen_Key_File() : CFileNamePage(147) {}
const CRuntimeClass *COpen_Key_File::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"COpen_Key_File", &CreateObjectOf<COpen_Key_File>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

COpenCertFile::COpenCertFile() : CFileNamePage(148) {}
const CRuntimeClass *COpenCertFile::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"COpenCertFile", &CreateObjectOf<COpenCertFile>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}
