// Dialogs, data exchange, property pages and the property sheet in wizard
// mode.
//
// A page is built on a dialog template (resources.h) by its numeric id. Its
// window is created the first time it is shown after it was added to the
// sheet, and destroyed when it is removed (or when the sheet closes). On
// creation the template's controls are made and OnInitDialog runs (the base
// version does UpdateData(FALSE)).
//
// Activation: a page's OnSetActive runs with the page already the sheet's
// active page (GetActiveIndex gives its index). The base OnSetActive does
// UpdateData(FALSE) on every activation but the page object's very first.
// Leaving a page by Next or Back (or SetActivePage or Finish) calls its
// OnKillActive first; the base OnKillActive does UpdateData(TRUE).
//
// Wizard buttons: post PSM_SETWIZBUTTONS to the sheet with the flags in
// lParam (PSWIZB_BACK, PSWIZB_NEXT, PSWIZB_FINISH; Finish stands in the
// place of Next). Cancel is always enabled. Next calls the active page's
// OnWizardNext: -1 stays, 0 goes to the next page, another value goes to the
// page with that template id. Back likewise with OnWizardBack. Finish calls
// OnKillActive and OnWizardFinish and closes the sheet (DoModal returns
// ID_WIZFINISH); Cancel or closing the window calls OnQueryCancel and closes
// it (DoModal returns IDCANCEL).
//
// Focus: a page that shows puts the focus on its first control that takes
// it (for a set of radio buttons the checked one). When the control with
// the focus is disabled or hidden, and on a page with no control to focus,
// the focus goes to the default button: Next, or Finish in its place, else
// Back when only Back is enabled; while none of them is enabled it rests on
// the window and goes to the first of them that is. Once a key has been
// used in the sheet's window, the control with the focus shows it, on every
// page that turns from then on as well as after Tab.
//
// Keys: Enter presses the push button that has the focus. With the focus
// anywhere else (an edit box, a radio button, a read-only text box) it
// presses the default button: the active page's BS_DEFPUSHBUTTON while that
// shows, else Next, or Finish while Finish stands in its place; nothing
// while that button is disabled. Escape is Cancel.
//
// Commands (WM_COMMAND) that reach the sheet and are not its own buttons'
// go to the active page's message map, e.g. a button the sheet created.
#pragma once

#include <vector>

#include "controls.h"
#include "wnd.h"

class SheetWidget;

class CDataExchange {
public:
    CDataExchange(CWnd *dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;   // TRUE: controls -> members
    CWnd *m_pDlgWnd;
};

// Edit (or any control's) text <-> a text member.
void DDX_Text(CDataExchange *dx, int id, CString &value);
void DDX_Text(CDataExchange *dx, int id, std::string &value);
// Binds a control object to the dialog's control `id` (once per window).
void DDX_Control(CDataExchange *dx, int id, CWnd &control);
// Combo box: saving reads the selected row's text ("" when none); loading
// selects the first row that begins with the text (an empty text clears the
// selection).
void DDX_CBString(CDataExchange *dx, int id, CString &value);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId = 0) : m_nIDHelp(templateId) {}
    const CRuntimeClass *GetRuntimeClass() const override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Runs once each time the window is created; the base does UpdateData(FALSE).
    virtual BOOL OnInitDialog();
    UINT GetTemplateId() const { return m_nIDHelp; }

protected:
    UINT m_nIDHelp;
};

class CPropertySheet;

class CPropertyPage : public CDialog {
public:
    // captionId 0: the template's caption.
    explicit CPropertyPage(UINT templateId, UINT captionId = 0);
    ~CPropertyPage() override;
    const CRuntimeClass *GetRuntimeClass() const override;

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual LRESULT OnWizardNext();
    virtual LRESULT OnWizardBack();
    virtual BOOL OnWizardFinish();
    virtual BOOL OnQueryCancel();

    // The sheet the page was added to (null before).
    CPropertySheet *GetSheet() const { return sheet_; }
    // The caption from the template.
    const CString &Caption() const { return caption_; }

protected:
    BOOL m_bFirstSetActive = TRUE;

private:
    friend class CPropertySheet;
    CPropertySheet *sheet_ = nullptr;
    CString caption_;
};

class CPropertySheet : public CWnd {
public:
    struct Header {
        DWORD dwFlags = 0;
    };
    Header m_psh;   // add PSH_WIZARD before DoModal to run as a wizard

    CPropertySheet(LPCTSTR caption, CWnd *parent = nullptr, UINT selectPage = 0);
    ~CPropertySheet() override;
    const CRuntimeClass *GetRuntimeClass() const override;

    void AddPage(CPropertyPage *page);
    void RemovePage(int index);
    void RemovePage(CPropertyPage *page);
    int GetPageCount() const;
    int GetActiveIndex() const;
    CPropertyPage *GetActivePage() const;
    CPropertyPage *GetPage(int index) const;
    int GetPageIndex(CPropertyPage *page) const;
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage *page);
    // Posts PSM_SETWIZBUTTONS with the flags.
    void SetWizardButtons(DWORD flags);
    void SetTitle(LPCTSTR title);

    // Creates the window, shows it and runs until Finish or Cancel; the
    // window is destroyed before it returns. -1 when the window cannot be
    // created.
    virtual INT_PTR DoModal();
    // Creates the window without a modal loop (tests); DestroyWindow ends it.
    BOOL Create(CWnd *parent = nullptr);
    // Ends a modal run with `result`.
    void EndDialog(int result);

    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL DestroyWindow() override;

    // Press a wizard button (ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDCANCEL),
    // as a click would. Does nothing when the button is hidden or disabled.
    BOOL PressButton(int id);

    // The sheet's client area is laid out in dialog units of the sheet's
    // font when its window is made: the page area (the largest template of
    // the pages the sheet then holds) 7 units in from the window's edges,
    // below it a rule and the row of the wizard's buttons (50 x 14 units,
    // Cancel at the page area's right edge), and 7 units below them the
    // window's edge. The top of the row of buttons in pixels of the client
    // area (from WM_CREATE on).
    int GetButtonTop() const;

private:
    friend class CPropertyPage;
    friend class SheetWidget;
    struct Impl;
    Impl *d_;
    void CreateSheetWindow(bool modal);
    void CreatePageWindow(CPropertyPage *page);
    bool Activate(int index);
    void DestroyPageWindow(CPropertyPage *page);
    void ForgetPage(CPropertyPage *page);
    void ApplyWizardButtons(DWORD flags);
    void Close(int result);
};
