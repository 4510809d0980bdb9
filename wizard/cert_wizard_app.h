// The application class: runs the wizard sheet once and ends.
#pragma once

#include "platform.h"

class CCertWizardApp : public CWinApp {
public:
    CCertWizardApp();
    ~CCertWizardApp() override;
    const MessageMap *GetMessageMap() const override;
    BOOL InitInstance() override;
};

// The one application object.
extern CCertWizardApp theApp;
