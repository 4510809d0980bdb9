// The choice page: the user picks one of the five jobs.
#pragma once

#include "platform.h"

class CCreateMain : public CPropertyPage {
public:
    CCreateMain();
    ~CCreateMain() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;

protected:
    void OnPaint();
    void OnHelp();
};
