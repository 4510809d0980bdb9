// The open and save file dialogs.
#pragma once

#include "wnd.h"

class CFileDialog : public CObject {
public:
    // filter: "Description|pattern;pattern|...||". defaultExt without the dot
    // is added to a name typed without an extension. fileName: the initial
    // name (backslashes count as separators). flags: OFN_*.
    CFileDialog(BOOL openFileDialog, LPCTSTR defaultExt = nullptr, LPCTSTR fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR filter = nullptr,
                CWnd *parent = nullptr);
    // IDOK or IDCANCEL.
    virtual INT_PTR DoModal();
    CString GetPathName() const { return path_; }
    CString GetFileName() const;
    CString GetFileExt() const;

    BOOL m_bOpenFileDialog;
    CString m_defaultExt;
    CString m_initialName;
    DWORD m_flags;
    CString m_filter;
    CWnd *m_pParentWnd;

private:
    CString path_;
};
