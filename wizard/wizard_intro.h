// The welcome page.
#pragma once

#include "platform.h"

class CWizardIntro : public CPropertyPage {
public:
    CWizardIntro();
    ~CWizardIntro() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;

    CFont m_welcomeFont;
    CFont m_versionFont;

protected:
    void OnPaint();
};
