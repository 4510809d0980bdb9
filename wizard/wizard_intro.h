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

    // Left edge of the welcome line; the version line starts 40 pixels right of it.
    static constexpr int kWelcomeX = 165;

    CFont m_welcomeFont;
    CFont m_versionFont;

protected:
    void OnPaint();
};
