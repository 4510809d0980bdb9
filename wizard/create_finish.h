// The final instructions page.
#pragma once

#include "platform.h"

class CCreateFinish : public CPropertyPage {
public:
    CCreateFinish();
    ~CCreateFinish() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardBack() override;

    CEdit m_instructions;

protected:
    void OnPaint();
    void OnHelp();
};
