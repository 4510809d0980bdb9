// The application object, the error message box and the program's start.
//
// One static object of a class derived from CWinApp exists. The program's
// main() creates the QApplication and calls AfxWinMain(), which runs the
// application's InitInstance; when InitInstance returns TRUE and the main
// window still exists, the event loop runs until the main window is gone.
#pragma once

#include "wnd.h"

class CWinApp : public CCmdTarget {
public:
    // appName null: the name is the application-title string (57344).
    explicit CWinApp(LPCTSTR appName = nullptr);
    ~CWinApp() override;
    const CRuntimeClass *GetRuntimeClass() const override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    // Three-dimensional look of dialogs and controls (always on here).
    BOOL Enable3dControlsStatic() { return TRUE; }

    CWnd *m_pMainWnd = nullptr;
    CString m_pszAppName;
};

CWinApp *AfxGetApp();
CWnd *AfxGetMainWnd();
// The application title: the app's name, else string 57344.
CString AfxGetAppTitle();
// The error message box: the application title as caption, owned by the
// main window.
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT helpId = 0);
// Runs the application object; returns the program's exit code.
int AfxWinMain();
// Runs the user-interface thread's message loop for about `milliseconds`:
// sent and posted messages, painting and input are handled meanwhile. For
// code on that thread that waits for something and must keep the windows
// responsive. Off that thread, or without an application, it only sleeps.
void PumpMessagesFor(int milliseconds);

// The busy cursor over the program's windows while the object lives (or
// until Restore).
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor &) = delete;
    CWaitCursor &operator=(const CWaitCursor &) = delete;
    void Restore();

private:
    bool shown_ = false;
};
