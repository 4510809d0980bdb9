// The job page: runs the chosen job and shows its outcome.
#pragma once

#include "platform.h"

class CCreateGen : public CPropertyPage {
public:
    CCreateGen();
    ~CCreateGen() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnSetActive() override;

    CStatic m_pleaseWait;
    CEdit m_summary;
    CProgressCtrl m_progress;

protected:
    void OnPaint();
    void OnHelp();
};
