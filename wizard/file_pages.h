// The four file-name pages: the new key file, the CA root key file, the
// request's key file and the signed certificate. Each asks for one name in
// edit 1003, offers a file dialog on "Browse..." and tests the name on Next.
#pragma once

#include <initializer_list>

#include "platform.h"

// What a file-name page's Browse button does.
struct FileDialogSettings {
    bool open;                  // open dialog, else save dialog
    const char *defaultExt;
    const char *initialName;    // null: none
    DWORD flags;                // OFN_*
    const char *filter;
    // When Browse tests the length of the edit's text afterwards.
    enum LengthTest { Never, AfterOk, Always } lengthTest;
};

// Common frame of the file-name pages: one name, exchanged with edit 1003.
class CFileNamePage : public CPropertyPage {
public:
    CFileNamePage(UINT templateId, const char *helpText, const FileDialogSettings &dialog);
    ~CFileNamePage() override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;

    CString m_fileName;

protected:
    void OnPaint();
    void OnHelp();
    void OnBrowse();

    // The checks of Next. Each refusal shows its text in the error message
    // box and gives -1; a name that passes gives 0.
    LRESULT CheckNewFileName();
    LRESULT CheckExistingFileName(const char *emptyText, const char *shortText,
                                  std::initializer_list<const char *> endings, const char *wrongEndingText);

private:
    const char *helpText_;
    FileDialogSettings dialog_;
};

// The new key file that the job writes (all jobs).
class CCreateFile : public CFileNamePage {
public:
    CCreateFile();
    const CRuntimeClass *GetRuntimeClass() const override;
    LRESULT OnWizardNext() override;
};

// The key file of a CA root certificate made earlier (server certificate).
class CCreateFind : public CFileNamePage {
public:
    CCreateFind();
    const CRuntimeClass *GetRuntimeClass() const override;
    LRESULT OnWizardNext() override;
};

// The key file that the certificate signing request made (import).
class COpen_Key_File : public CFileNamePage {
public:
    COpen_Key_File();
    const CRuntimeClass *GetRuntimeClass() const override;
    LRESULT OnWizardNext() override;
};

// The signed certificate that an authority returned (import).
class COpenCertFile : public CFileNamePage {
public:
    COpenCertFile();
    const CRuntimeClass *GetRuntimeClass() const override;
    LRESULT OnWizardNext() override;
};
