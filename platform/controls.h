// Controls: the objects that the pages bind to their dialog controls (by
// DDX_Control or SubclassDlgItem). Each operation is a message to the
// control, so SendMessage on the control's handle does the same.
#pragma once

#include "datetime.h"
#include "wnd.h"

class CStatic : public CWnd {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
};

class CButton : public CWnd {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
    // A push button (or BS_AUTORADIOBUTTON) as a child of `parent`.
    BOOL Create(LPCTSTR caption, DWORD style, const RECT &rect, CWnd *parent, UINT id);
    using CWnd::Create;
    int GetCheck() const;            // BM_GETCHECK
    void SetCheck(int check);        // BM_SETCHECK
};

class CEdit : public CWnd {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
    void SetSel(int start, int end, BOOL noScroll = FALSE);   // EM_SETSEL
    void GetSel(int &start, int &end) const;                  // EM_GETSEL
    void ReplaceSel(LPCTSTR text, BOOL canUndo = FALSE);      // EM_REPLACESEL
    void LimitText(int max = 0);                              // EM_LIMITTEXT
};

class CComboBox : public CWnd {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
    int AddString(LPCTSTR text);                    // CB_ADDSTRING: index or CB_ERR
    int GetCount() const;                           // CB_GETCOUNT
    int GetCurSel() const;                          // CB_GETCURSEL: index or CB_ERR
    int SetCurSel(int index);                       // CB_SETCURSEL (-1 clears)
    void GetLBText(int index, CString &text) const; // CB_GETLBTEXT
    int FindString(int startAfter, LPCTSTR prefix) const;   // CB_FINDSTRING
    int SelectString(int startAfter, LPCTSTR prefix);       // CB_SELECTSTRING
};

class CProgressCtrl : public CWnd {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
    void SetRange32(int lower, int upper);          // PBM_SETRANGE32
    void GetRange(int &lower, int &upper) const;    // PBM_GETRANGE
    int SetPos(int pos);                            // PBM_SETPOS: the previous position
    int GetPos() const;                             // PBM_GETPOS
};

// A date picker. It holds a date and a time of day; with
// DTS_LONGDATEFORMAT it shows the date alone, in the long format. Digits
// typed into a part of the date set that part; Alt+Down and F4 open its
// calendar, as does its drop-down button.
class CDateTimeCtrl : public CWnd {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
    DWORD GetTime(CTime &time) const;               // GDT_VALID (0) on success
    BOOL GetTime(COleDateTime &time) const;
    BOOL SetTime(const CTime *time);
    BOOL SetTime(const COleDateTime &time);
    // Either bound may be null or invalid: that side is then unbounded.
    BOOL SetRange(const COleDateTime *min, const COleDateTime *max);
    BOOL SetRange(const CTime *min, const CTime *max);
    DWORD GetRange(COleDateTime *min, COleDateTime *max) const;
};

constexpr DWORD GDT_VALID = 0;
constexpr DWORD GDT_NONE = 1;
constexpr DWORD GDTR_MIN = 1;
constexpr DWORD GDTR_MAX = 2;
