// The application object.
#include "cert_wizard.h"
#include "cert_wizard_app.h"

CCertWizardApp theApp;

// Built with no name: the name comes from the application-title string.
CCertWizardApp::CCertWizardApp() : CWinApp(nullptr) {}

CCertWizardApp::~CCertWizardApp() = default;

const MessageMap *CCertWizardApp::GetMessageMap() const
{
    static const MessageMap map{CWinApp::GetMessageMap(), {}};
    return &map;
}

BOOL CCertWizardApp::InitInstance()
{
    Enable3dControlsStatic();
    {
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        m_pMainWnd = &sheet;
        sheet.DoModal();
    }
    // The sheet's window, the main window, is gone: the program ends.
    return TRUE;
}
