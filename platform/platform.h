// The window layer in one include.
//
// A page in brief:
//
//   class CMyPage : public CPropertyPage {
//   public:
//       CMyPage() : CPropertyPage(105, 0) {}        // template 105, its own caption
//       const CRuntimeClass *GetRuntimeClass() const override;
//       const MessageMap *GetMessageMap() const override;
//       void DoDataExchange(CDataExchange *dx) override { DDX_Text(dx, 1003, m_fileName); }
//       LRESULT OnWizardNext() override;          // -1 stays, 0 goes on
//       CString m_fileName;
//   protected:
//       void OnPaint();                            // CPaintDC dc(this); ...
//       void OnHelp();
//   };
//
//   const CRuntimeClass *CMyPage::GetRuntimeClass() const
//   {
//       static const CRuntimeClass rc{"CMyPage", &CreateObjectOf<CMyPage>, CPropertyPage::GetRuntimeClass()};
//       return &rc;
//   }
//   const MessageMap *CMyPage::GetMessageMap() const
//   {
//       static const MessageMap map{CPropertyPage::GetMessageMap(), {
//           MapPaint(&CMyPage::OnPaint),
//           MapClicked(1100, &CMyPage::OnHelp),       // the sheet's Help button
//       }};
//       return &map;
//   }
//
// The template is resources/dialogs/<id>.dlg (format in resources.h); the
// sheet is the page's parent window. Wizard buttons: post PSM_SETWIZBUTTONS
// to the sheet with the flags in lParam. Message boxes, file dialogs and the
// tests' view of the windows: test_seam.h.
#pragma once

#include "app.h"
#include "controls.h"
#include "cstring.h"
#include "datetime.h"
#include "filedialog.h"
#include "gdi.h"
#include "messages.h"
#include "resources.h"
#include "sheet.h"
#include "thread.h"
#include "winmsg.h"
#include "wnd.h"
