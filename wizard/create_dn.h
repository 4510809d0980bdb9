// The distinguished-name page.
#pragma once

#include "platform.h"

class CCreateDN : public CPropertyPage {
public:
    CCreateDN();
    ~CCreateDN() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnInitDialog() override;
    LRESULT OnWizardNext() override;

    CDateTimeCtrl m_validityStart;
    CDateTimeCtrl m_validityEnd;
    CString m_commonName;
    CString m_email;
    CString m_locality;
    CString m_organization;
    CString m_organizationalUnit;
    CString m_stateOrProvince;
    CString m_country;

protected:
    void OnPaint();
    void OnHelp();
};
