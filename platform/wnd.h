// Windows of the layer: CObject with its run-time class record, message maps
// as tables, and CWnd, the object side of a window handle (HWND).
//
// Message maps. A class that handles messages overrides GetMessageMap and
// returns a static table chained to its base class's table:
//
//     const MessageMap *CMyPage::GetMessageMap() const
//     {
//         static const MessageMap map{CPropertyPage::GetMessageMap(), {
//             MapPaint(&CMyPage::OnPaint),                  // WM_PAINT      -> void OnPaint()
//             MapClicked(1100, &CMyPage::OnHelp),           // BN_CLICKED    -> void OnHelp()
//             MapMessage(WM_USER + 1, &CMyPage::OnStart),   // any message   -> LRESULT (WPARAM, LPARAM)
//         }};
//         return &map;
//     }
//
// WindowProc looks the message up in the class's table, then in its bases'
// tables, and calls DefWindowProc when no entry matches. WM_COMMAND entries
// match on the control id (LOWORD of wParam) and the notification code
// (HIWORD of wParam).
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "cstring.h"
#include "messages.h"

class CObject;
class CWnd;
class CFont;
class CDataExchange;

struct POINT {
    LONG x;
    LONG y;
};
struct SIZE {
    LONG cx;
    LONG cy;
};
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x0, int y0) : POINT{x0, y0} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT &r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

struct CREATESTRUCT {
    LPVOID lpCreateParams;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCTSTR lpszName;
    LPCTSTR lpszClass;
};
using LPCREATESTRUCT = CREATESTRUCT *;

// Run-time class record. m_pfnCreateObject is null for classes that are not
// dynamically creatable.
struct CRuntimeClass {
    const char *m_lpszClassName;
    CObject *(*m_pfnCreateObject)();
    const CRuntimeClass *m_pBaseClass;

    CObject *CreateObject() const { return m_pfnCreateObject != nullptr ? m_pfnCreateObject() : nullptr; }
    BOOL IsDerivedFrom(const CRuntimeClass *base) const;
};

// Creation function for a dynamically creatable class's record.
template <class T>
CObject *CreateObjectOf()
{
    return new T;
}

class CObject {
public:
    virtual ~CObject() = default;
    virtual const CRuntimeClass *GetRuntimeClass() const;
    BOOL IsKindOf(const CRuntimeClass *rc) const { return GetRuntimeClass()->IsDerivedFrom(rc); }
};

// One entry of a message map.
struct MessageMapEntry {
    UINT message;   // WM_PAINT, WM_COMMAND, WM_USER + n ...
    UINT id;        // WM_COMMAND only: the control id
    UINT code;      // WM_COMMAND only: the notification code (BN_CLICKED)
    std::function<LRESULT(CWnd *, WPARAM, LPARAM)> handler;
};

struct MessageMap {
    const MessageMap *base;
    std::vector<MessageMapEntry> entries;
};

// WM_PAINT -> void T::fn()
template <class T>
MessageMapEntry MapPaint(void (T::*fn)())
{
    return {WM_PAINT, 0, 0, [fn](CWnd *w, WPARAM, LPARAM) -> LRESULT {
                (static_cast<T *>(w)->*fn)();
                return 0;
            }};
}

// WM_CREATE -> int T::fn(LPCREATESTRUCT)
template <class T>
MessageMapEntry MapCreate(int (T::*fn)(LPCREATESTRUCT))
{
    return {WM_CREATE, 0, 0, [fn](CWnd *w, WPARAM, LPARAM lp) -> LRESULT {
                return (static_cast<T *>(w)->*fn)(reinterpret_cast<LPCREATESTRUCT>(lp));
            }};
}

// WM_COMMAND with control id and notification code -> void T::fn()
template <class T>
MessageMapEntry MapCommand(UINT id, UINT code, void (T::*fn)())
{
    return {WM_COMMAND, id, code, [fn](CWnd *w, WPARAM, LPARAM) -> LRESULT {
                (static_cast<T *>(w)->*fn)();
                return 0;
            }};
}

// BN_CLICKED of a button -> void T::fn()
template <class T>
MessageMapEntry MapClicked(UINT id, void (T::*fn)())
{
    return MapCommand(id, BN_CLICKED, fn);
}

// Any message with its parameters -> LRESULT T::fn(WPARAM, LPARAM)
template <class T>
MessageMapEntry MapMessage(UINT message, LRESULT (T::*fn)(WPARAM, LPARAM))
{
    return {message, 0, 0, [fn](CWnd *w, WPARAM wp, LPARAM lp) -> LRESULT {
                return (static_cast<T *>(w)->*fn)(wp, lp);
            }};
}

class CCmdTarget : public CObject {
public:
    const CRuntimeClass *GetRuntimeClass() const override;
    virtual const MessageMap *GetMessageMap() const;
};

namespace platform {
struct WindowRecord;
}

// A window. The object is bound to at most one window handle at a time
// (m_hWnd); the window itself is a Qt widget owned by the layer.
class CWnd : public CCmdTarget {
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;

    const CRuntimeClass *GetRuntimeClass() const override;

    // The object bound to a handle; null when the handle names no window.
    static CWnd *FromHandle(HWND window);
    HWND GetSafeHwnd() const { return m_hWnd; }

    // Creates a child window. Window classes: "BUTTON", "STATIC", "EDIT".
    // Without WS_VISIBLE in the style the window starts hidden.
    virtual BOOL Create(LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT &rect,
                        CWnd *parent, UINT id);
    virtual BOOL DestroyWindow();

    // Binds this object to an existing window (a dialog's control), so that
    // messages to it go through this object's WindowProc.
    BOOL SubclassWindow(HWND window);
    BOOL SubclassDlgItem(UINT id, CWnd *parent);
    HWND UnsubclassWindow();

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // Message dispatch: the map, then DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Default processing of the message being handled.
    LRESULT Default();

    CWnd *GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    CWnd *GetParent() const;
    CWnd *GetWindow(UINT command) const;

    void SetWindowText(LPCTSTR text);
    int GetWindowText(LPTSTR buffer, int maxCount) const;
    void GetWindowText(CString &text) const;
    int GetWindowTextLength() const;
    void SetDlgItemText(int id, LPCTSTR text);
    int GetDlgItemText(int id, CString &text) const;

    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetFont(CFont *font, BOOL redraw = TRUE);
    void Invalidate(BOOL erase = TRUE);
    void UpdateWindow();
    void GetClientRect(RECT *rect) const;
    void GetWindowRect(RECT *rect) const;   // in the parent's client coordinates
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);

    // Plain message box owned by this window; no caption means the
    // application title.
    int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);

    // Data exchange between the members and the controls: FALSE puts the
    // members into the controls, TRUE reads the controls into the members.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange *dx);

    const MessageMap *GetMessageMap() const override;

protected:
    friend struct platform::WindowRecord;
    friend class CPropertySheet;
    friend class CPropertyPage;
    // Set when this object made the window with Create and so destroys it.
    bool m_ownsWindow = false;
};
