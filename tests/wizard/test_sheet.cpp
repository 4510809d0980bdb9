// The wizard sheet, the welcome page and the conventions every page relies
// on: the left strip (banner, step caption, step list), the Help button, the
// Back button's caption and the wizard's buttons.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_wizard.h"
#include "cert_wizard_app.h"
#include "platform.h"
#include "test_seam.h"

namespace {

using platform::test::ButtonText;
using platform::test::IsEnabled;
using platform::test::IsVisible;
using platform::test::LastPaint;
using platform::test::PaintNow;
using platform::test::Press;
using platform::test::WizardButton;

// Step-list colours: white for every entry, yellow for the entry of the current page.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kYellow = RGB(255, 255, 0);

// Keeps the drawn texts in drawing order, dropping their positions and fonts.
std::vector<std::string> Texts(const platform::test::PaintRecord &record)
{
    std::vector<std::string> texts;
    for (const auto &t : record.texts)
        texts.push_back(t.text);
    return texts;
}

// rfind(prefix, 0) only matches at position 0, so this is a prefix test. The returned pointer
// points into record, which must outlive it.
const platform::test::TextOutRecord *FindText(const platform::test::PaintRecord &record, const std::string &prefix)
{
    for (const auto &t : record.texts)
        if (t.text.rfind(prefix, 0) == 0)
            return &t;
    return nullptr;
}

// Runs the wizard modally with `script` inside its loop; returns DoModal's result.
INT_PTR RunWizard(CCertWizard &sheet, std::function<void()> script)
{
    // The script is queued before DoModal and runs inside the sheet's modal loop once it starts.
    platform::test::RunInModalLoop(std::move(script));
    return sheet.DoModal();
}

TEST(WizardSheet, FirstViewIsTheWelcomePage)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    bool ran = false;
    INT_PTR result = RunWizard(sheet, [&] {
        ran = true;
        // Only the welcome and choice pages exist at first; a job's pages are added when it is
        // chosen.
        ASSERT_EQ(sheet.GetPageCount(), 2);
        ASSERT_EQ(sheet.GetActiveIndex(), 0);
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_wizardIntro);
        EXPECT_NE(sheet.m_psh.dwFlags & PSH_WIZARD, 0u);

        // Buttons: Next alone, Cancel always; Finish and Help hidden.
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Next));
        EXPECT_FALSE(IsEnabled(sheet, WizardButton::Back));
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Cancel));
        EXPECT_FALSE(IsVisible(sheet, WizardButton::Finish));
        EXPECT_FALSE(IsVisible(sheet, WizardButton::Help));
        // Starts at ID_WIZBACK; other tests set it to 0 or to a sentinel to check when the Back
        // button is looked for.
        EXPECT_EQ(sheet.m_backButtonId, ID_WIZBACK);
        // No job has been chosen yet.
        EXPECT_EQ(sheet.JobKind, 0u);

        // What the page drew: the banner and the two texts, no step caption.
        PaintNow(&sheet.m_wizardIntro);
        // LastPaint returns the record of the most recent paint of that window.
        const auto paint = LastPaint(sheet.m_wizardIntro.m_hWnd);
        ASSERT_EQ(paint.images.size(), 1u);
        EXPECT_EQ(paint.images[0].x, 0);
        EXPECT_EQ(paint.images[0].y, 0);
        EXPECT_EQ(paint.images[0].width, 150);
        EXPECT_EQ(paint.images[0].height, 366);
        // The banner fills the page's left 150 by 366 pixels from its corner.
        EXPECT_EQ(paint.images[0].style, ILD_TRANSPARENT);
        ASSERT_EQ(Texts(paint), (std::vector<std::string>{"Welcome to Kestrova's Quorindelvanth!",
                                                          "              Version 1.01  "}));
        const auto &welcome = paint.texts[0];
        EXPECT_EQ(welcome.x, CWizardIntro::kWelcomeX);
        EXPECT_EQ(welcome.y, 40);
        EXPECT_EQ(welcome.face, "Arial");
        EXPECT_EQ(welcome.height, 20);
        EXPECT_EQ(welcome.weight, 700);
        EXPECT_FALSE(welcome.italic);
        const auto &version = paint.texts[1];
        EXPECT_EQ(version.x, CWizardIntro::kWelcomeX + 40);
        EXPECT_EQ(version.y, 70);
        EXPECT_EQ(version.height, 16);
        EXPECT_EQ(version.weight, 400);
        EXPECT_TRUE(version.italic);
        // The device context's defaults: black on an opaque background.
        EXPECT_EQ(welcome.color, RGB(0, 0, 0));
        EXPECT_EQ(welcome.bkMode, OPAQUE);

        // The pixels: the dark blue banner with its logo near the foot
        // (the page's own coordinates from its corner in the window).
        QImage shot = platform::test::Grab(sheet);
        ASSERT_FALSE(shot.isNull());
        const QPoint page = platform::test::WidgetOf(sheet.m_wizardIntro.m_hWnd)->pos();
        EXPECT_EQ(shot.pixelColor(page + QPoint(5, 5)), QColor(0, 51, 102));
        EXPECT_EQ(shot.pixelColor(page + QPoint(145, 200)), QColor(0, 51, 102));
        // Counts pixels in the banner's lower rows that are not the banner colour; more than 200
        // shows an image was drawn there.
        int logo = 0;
        for (int y = 270; y < 366; ++y)
            for (int x = 0; x < 150; ++x)
                logo += shot.pixelColor(page + QPoint(x, y)) != QColor(0, 51, 102);
        EXPECT_GT(logo, 200);
        // The welcome text left ink right of the banner.
        int ink = 0;
        // Counts dark pixels (lightness below 100) across the rows of the welcome text.
        for (int y = 40; y < 60; ++y)
            for (int x = CWizardIntro::kWelcomeX; x < 400; ++x)
                ink += shot.pixelColor(page + QPoint(x, y)).lightness() < 100;
        EXPECT_GT(ink, 50);
        // The static texts of template 115 are there.
        EXPECT_NE(platform::test::ControlText(&sheet.m_wizardIntro, -1).find("This wizard assists you"),
                  std::string::npos);
        platform::test::SaveScreenshot(sheet, "sheet_welcome");

        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    // ran proves the script ran; after Cancel, every window, including the help button, is
    // destroyed.
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(sheet.m_hWnd, nullptr);
    EXPECT_EQ(sheet.m_wizardIntro.m_hWnd, nullptr);
    EXPECT_EQ(sheet.m_helpButton.m_hWnd, nullptr);
}

TEST(WizardSheet, ChoicePageAndBackToWelcome)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    platform::test::MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActiveIndex(), 1);
        // Help appears from the choice page on.
        EXPECT_TRUE(IsVisible(sheet, WizardButton::Help));
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Back));
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Next));

        // Step 1 and a one-entry step list, that entry in yellow.
        PaintNow(&sheet.m_createMain);
        auto paint = LastPaint(sheet.m_createMain.m_hWnd);
        const auto *caption = FindText(paint, "Step");
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->text, "Step 1");
        EXPECT_EQ(caption->x, 10);
        EXPECT_EQ(caption->y, 10);
        EXPECT_EQ(caption->color, kWhite);
        EXPECT_EQ(caption->bkMode, TRANSPARENT);
        EXPECT_TRUE(caption->italic);
        EXPECT_EQ(caption->height, 20);
        const auto *entry = FindText(paint, "Select Action");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->x, CCertWizard::kStepListX);
        EXPECT_EQ(entry->y, 40);
        EXPECT_EQ(entry->color, kYellow);
        EXPECT_EQ(entry->height, 14);
        platform::test::SaveScreenshot(sheet, "sheet_choice");

        // The host-key job: three pages follow, the first reads Step 1 of 3.
        platform::test::ClickControl(&sheet.m_createMain, 1001);
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActiveIndex(), 2);
        ASSERT_EQ(sheet.GetPageCount(), 5);
        EXPECT_EQ(sheet.JobKind, 8u);
        CPropertyPage *first = sheet.GetActivePage();
        PaintNow(first);
        paint = LastPaint(first->m_hWnd);
        caption = FindText(paint, "Step");
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->text, "Step 1 of 3");
        std::vector<std::string> names;
        std::vector<COLORREF> colours;
        // Every text not starting with "Step" is a step-list entry; on index 2 the second entry,
        // "File Name", is the yellow one.
        for (const auto &t : paint.texts)
            if (t.text.rfind("Step", 0) != 0) {
                names.push_back(t.text);
                colours.push_back(t.color);
            }
        EXPECT_EQ(names, (std::vector<std::string>{"Create Host Key", "File Name", "Generate File", "Finish"}));
        EXPECT_EQ(colours, (std::vector<COLORREF>{kWhite, kYellow, kWhite, kWhite}));
        platform::test::SaveScreenshot(sheet, "sheet_first_job_page");

        // Back to the choice page: the job's pages are gone.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        EXPECT_EQ(sheet.GetActiveIndex(), 1);
        EXPECT_EQ(sheet.GetPageCount(), 2);

        // Back to the welcome page: Help hidden, Next alone; the Back button
        // is not looked for again.
        sheet.m_backButtonId = 4242;
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        EXPECT_EQ(sheet.GetActiveIndex(), 0);
        EXPECT_FALSE(IsVisible(sheet, WizardButton::Help));
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Next));
        EXPECT_FALSE(IsEnabled(sheet, WizardButton::Back));
        EXPECT_EQ(sheet.m_backButtonId, 4242);
        sheet.m_backButtonId = ID_WIZBACK;

        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    EXPECT_TRUE(boxes.calls.empty());
}

TEST(WizardSheet, SetBackButtonTextRenamesOnlyBack)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    RunWizard(sheet, [&] {
        const std::string next = ButtonText(sheet, WizardButton::Next);
        const std::string cancel = ButtonText(sheet, WizardButton::Cancel);
        const std::string finish = ButtonText(sheet, WizardButton::Finish);
        const std::string help = ButtonText(sheet, WizardButton::Help);
        EXPECT_EQ(ButtonText(sheet, WizardButton::Back), "< &Back");
        EXPECT_EQ(help, "Help");

        // Every other caption is read beforehand, so the test shows that only Back changes.
        sheet.SetBackButtonText("Start Over");
        EXPECT_EQ(ButtonText(sheet, WizardButton::Back), "Start Over");
        EXPECT_EQ(ButtonText(sheet, WizardButton::Next), next);
        EXPECT_EQ(ButtonText(sheet, WizardButton::Cancel), cancel);
        EXPECT_EQ(ButtonText(sheet, WizardButton::Finish), finish);
        EXPECT_EQ(ButtonText(sheet, WizardButton::Help), help);
        // The new caption must not appear among the page's own texts.
        EXPECT_EQ(platform::test::ControlText(&sheet.m_wizardIntro, -1).find("Start Over"), std::string::npos);

        sheet.SetBackButtonText("< &Back");
        EXPECT_EQ(ButtonText(sheet, WizardButton::Back), "< &Back");

        // Until the Back button has been found, nothing changes.
        sheet.m_backButtonId = 0;
        sheet.SetBackButtonText("Start Over");
        EXPECT_EQ(ButtonText(sheet, WizardButton::Back), "< &Back");
        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
}

// A page that paints the left strip as every page after the welcome page does.
class StripPage : public CPropertyPage {
public:
    StripPage() : CPropertyPage(115, 0) {}
    // Chains to the base class map and adds only the paint handler.
    const MessageMap *GetMessageMap() const override
    {
        static const MessageMap map{CPropertyPage::GetMessageMap(), {MapPaint(&StripPage::OnPaint)}};
        return &map;
    }

private:
    void OnPaint()
    {
        CPaintDC dc(this);
        // WizardOf finds the sheet that holds the page; the ASSERT returns from OnPaint when there
        // is none.
        CCertWizard *sheet = WizardOf(this);
        ASSERT_NE(sheet, nullptr);
        // The drawing order is banner, caption, then list, so texts[0] is always the caption.
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
};

TEST(WizardSheet, StepCaptionAndStepListFollowThePageIndex)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    // Seven pages, indexes 0 to 6, against six step names.
    StripPage pages[7];
    for (StripPage &page : pages)
        sheet.AddPage(&page);
    // Create shows the sheet without a modal loop; DestroyWindow closes it at the end.
    ASSERT_TRUE(sheet.Create());
    for (const char *name : {"Create Server Cert", "File Name", "Find Key File", "Distinguished Name",
                             "Generate File", "Finish"})
        sheet.m_stepNames.push_back(name);

    struct Case {
        int index;
        const char *caption;
    };
    // The cases show the caption rule: index 0 reads "Step 0" and index 1 reads "Step 1". From
    // index 2 on it reads "Step index-1 of 5" with six names; for example, index 4 gives "Step 3
    // of 5".
    for (const Case &c : {Case{0, "Step 0"}, Case{1, "Step 1"}, Case{2, "Step 1 of 5"}, Case{4, "Step 3 of 5"},
                          Case{6, "Step 5 of 5"}}) {
        SCOPED_TRACE(c.index);
        ASSERT_TRUE(sheet.SetActivePage(c.index));
        PaintNow(&pages[c.index]);
        const auto paint = LastPaint(pages[c.index].m_hWnd);
        // The caption plus six entries. Entry k sits at y = 40 + 20k and is yellow when k = index
        // - 1, so index 0 has no yellow entry and index 6 marks "Finish".
        ASSERT_EQ(paint.texts.size(), 7u);
        EXPECT_EQ(paint.texts[0].text, c.caption);
        for (int k = 0; k < 6; ++k) {
            const auto &t = paint.texts[std::size_t(k) + 1];
            EXPECT_EQ(t.text, sheet.m_stepNames[std::size_t(k)].str());
            EXPECT_EQ(t.x, CCertWizard::kStepListX);
            EXPECT_EQ(t.y, 40 + 20 * k);
            EXPECT_EQ(t.color, k == c.index - 1 ? kYellow : kWhite) << k;
            EXPECT_FALSE(t.italic);
            EXPECT_EQ(t.weight, 700);
        }
    }
    platform::test::SaveScreenshot(sheet, "sheet_step_list");

    // The longest step names stay on the banner.
    sheet.m_stepNames.clear();
    for (const char *name : {"Import Signed Cert", "Certificate File Name", "Key File Name", "New File Name",
                             "Import the Certificate", "Finish"})
        sheet.m_stepNames.push_back(name);
    QImage shot = platform::test::Grab(sheet);
    const QPoint page = platform::test::WidgetOf(pages[6].m_hWnd)->pos();
    int whiteOffBanner = 0;
    for (int y = 35; y < 170; ++y)
        for (int x = 150; x < 200; ++x)
            whiteOffBanner += shot.pixelColor(page + QPoint(x, y)) == QColor(255, 255, 255);
    EXPECT_EQ(whiteOffBanner, 0);
    platform::test::SaveScreenshot(sheet, "sheet_step_list_import");

    // An empty list draws nothing and leaves the caption alone.
    sheet.m_stepNames.clear();
    PaintNow(&pages[6]);
    const auto paint = LastPaint(pages[6].m_hWnd);
    EXPECT_EQ(Texts(paint), (std::vector<std::string>{"Step 5 of 5"}));
    sheet.DestroyWindow();
}

// The queued script runs inside InitInstance's modal sheet, which is why pressed is checked only
// after InitInstance returns.
TEST(WizardSheet, CancelEndsTheProgram)
{
    // The application's start-up: the sheet runs modally, Cancel on the
    // welcome page ends it, and no main window is left to run a loop for.
    bool pressed = false;
    platform::test::RunInModalLoop([&] {
        CPropertySheet *sheet = platform::test::CurrentSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(AfxGetMainWnd(), sheet);
        EXPECT_EQ(sheet->GetRuntimeClass()->m_lpszClassName, std::string("CCertWizard"));
        EXPECT_EQ(sheet->GetActiveIndex(), 0);
        pressed = Press(*sheet, WizardButton::Cancel);
    });
    // The application's name is the application-title string.
    EXPECT_EQ(AfxGetAppTitle(), "Kestrova Quorindelvanth");
    // The title resource is also reachable under id 102.
    EXPECT_EQ(platform::LoadStringResource(AFX_IDS_APP_TITLE), "Kestrova Quorindelvanth");
    EXPECT_EQ(platform::LoadStringResource(102), "Kestrova Quorindelvanth");
    // InitInstance returns TRUE even though the wizard was cancelled.
    EXPECT_EQ(theApp.InitInstance(), TRUE);
    EXPECT_TRUE(pressed);
    // After the sheet ends, no main window and no current sheet remain.
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
    EXPECT_EQ(platform::test::CurrentSheet(), nullptr);
}

TEST(WizardSheet, ClosingTheWindowIsCancel)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    INT_PTR result = RunWizard(sheet, [&] {
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        // Closing the window from the choice page must end DoModal with IDCANCEL, just as Cancel
        // does.
        platform::test::WidgetOf(sheet.m_hWnd)->close();
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(sheet.m_hWnd, nullptr);
}

TEST(WizardSheet, FailedWindowCreationMakesNoHelpButton)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    // Makes window creation fail; it is reset right after so later tests can create windows.
    platform::test::SetDefaultCreateFails(true);
    INT_PTR result = sheet.DoModal();
    platform::test::SetDefaultCreateFails(false);
    // DoModal returns -1, and neither the help button nor the sheet font is created.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(sheet.m_hWnd, nullptr);
    EXPECT_EQ(sheet.m_helpButton.m_hWnd, nullptr);
    EXPECT_FALSE(sheet.m_sheetFont.IsCreated());
}

}  // namespace
