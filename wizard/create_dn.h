// The distinguished-name page: the subject's name and the validity period of
// the certificate or request that the job makes.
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
    // The whole selected row of the country list, e.g. "US United States";
    // its first two characters are the country code.
    CString m_country;

    // Longest text of each entry: what the job record holds of a name field.
    static constexpr int kMaxEntryLength = 256;

protected:
    void OnPaint();
    void OnHelp();
};

// The help text of the distinguished-name page.
extern const char kDistinguishedNameHelpText[];

// The last local date whose end (23:59:59) the job record's 32-bit validity
// can still hold (18 January 2038 in UTC and east of it).
COleDateTime LastValidityDate();

// The date pickers of a page opened at `now`: their common range and the end
// picker's first date (the start picker's is now).
struct ValidityDefaults {
    COleDateTime lower;
    COleDateTime upper;
    COleDateTime end;
};
ValidityDefaults ValidityDefaultsAt(const CTime &now);
