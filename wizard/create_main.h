// The choice page: the user picks one of the five jobs. Next appends the
// chosen job's pages to the sheet, writes its step names and sets the job
// kind; coming back to the page drops the job's pages again.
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

    // The pictures beside the choices, in the order of the radio buttons
    // (bitmaps 119, 122, 120, 124, 111), each in an image list of its own.
    static constexpr int kPictureCount = 5;
    CBitmap m_pictures[kPictureCount];
    CImageList m_pictureImages[kPictureCount];

protected:
    void OnPaint();
    void OnHelp();
};

// The help text of the choice page.
extern const char kChoiceHelpText[];
