// The four file-name pages: the new key file, the CA root key file, the
// request's key file and the signed certificate.
#pragma once

#include "platform.h"

// Common frame of the file-name pages: one name, exchanged with edit 1003.
class CFileNamePage : public CPropertyPage {
public:
    explicit CFileNamePage(UINT templateId);
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;

    CString m_fileName;

protected:
    void OnPaint();
    void OnHelp();
    void OnBrowse();
};

class CCreateFile : public CFileNamePage {
public:
    CCreateFile();
    const CRuntimeClass *GetRuntimeClass() const override;
};

class CCreateFind : public CFileNamePage {
public:
    CCreateFind();
    const CRuntimeClass *GetRuntimeClass() const override;
};

class COpen_Key_File : public CFileNamePage {
public:
    COpen_Key_File();
    const CRuntimeClass *GetRuntimeClass() const override;
};

class COpenCertFile : public CFileNamePage {
public:
    COpenCertFile();
    const CRuntimeClass *GetRuntimeClass() const override;
};
