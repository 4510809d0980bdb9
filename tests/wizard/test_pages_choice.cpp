// The choice page: the page sequence of each job, its step names and job
// kind, the refusal without a choice, the return to the page, the help text
// and the pictures.
#include <QColor>
#include <QImage>
#include <QWidget>

#include "create_main.h"
#include "test_pages_support.h"

namespace {

using namespace pages_test;
using platform::test::ClickControl;
using platform::test::ControlText;
using platform::test::LastPaint;
using platform::test::MessageBoxRecorder;
using platform::test::PaintNow;
using platform::test::SetControlText;

// The five choice radio buttons in order; CheckedRadio tries them in this order, and kJobCases
// keeps the same order so that radio - 1000 is a case's index.
const int kRadios[] = {1000, 1001, 1002, 1003, 1004};

// What one choice must produce: the value JobKind takes, the sheet's full page list after Next,
// and the step names that replace "Select Action".
struct JobCase {
    int radio;
    uint32_t kind;
    // A function rather than a list, because the page addresses belong to the sheet that each test
    // builds for itself.
    std::vector<CPropertyPage *> (*pages)(CCertWizard &);
    std::vector<std::string> stepNames;
};

// One case per radio, in the order of kRadios; the test of repeated choices finds a case as
// kJobCases[radio - 1000], so adding or reordering entries must keep that index.
const JobCase kJobCases[] = {
    {1000, 4,
     [](CCertWizard &s) -> std::vector<CPropertyPage *> {
         // The welcome and choice pages stay first; everything after them is what the choice
         // appends.
         return {&s.m_wizardIntro, &s.m_createMain, &s.m_createFile, &s.m_createFind, &s.m_createDN, &s.m_createGen,
                 &s.m_createFinish};
     },
     {"Create Server Cert", "File Name", "Find Key File", "Distinguished Name", "Generate File", "Finish"}},
    {1001, 8,
     [](CCertWizard &s) -> std::vector<CPropertyPage *> {
         return {&s.m_wizardIntro, &s.m_createMain, &s.m_createFile, &s.m_createGen, &s.m_createFinish};
     },
     {"Create Host Key", "File Name", "Generate File", "Finish"}},
    {1002, 16,
     [](CCertWizard &s) -> std::vector<CPropertyPage *> {
         return {&s.m_wizardIntro, &s.m_createMain, &s.m_createFile, &s.m_createDN, &s.m_createGen, &s.m_createFinish};
     },
     {"Create CA Root Cert", "File Name", "Distinguished name", "Generate File", "Finish"}},
    {1003, 32,
     [](CCertWizard &s) -> std::vector<CPropertyPage *> {
         return {&s.m_wizardIntro, &s.m_createMain, &s.m_createFile, &s.m_createDN, &s.m_createGen, &s.m_createFinish};
     },
     {"Create Cert Request", "File Name", "Distinguished Name", "Generate File", "Finish"}},
    {1004, 64,
     [](CCertWizard &s) -> std::vector<CPropertyPage *> {
         // The import job opens two files before it names the new one, matching its three file
         // step names.
         return {&s.m_wizardIntro, &s.m_createMain, &s.m_openCertFile, &s.m_openKeyFile, &s.m_createFile,
                 &s.m_createGen, &s.m_createFinish};
     },
     {"Import Signed Cert", "Certificate File Name", "Key File Name", "New File Name", "Import the Certificate",
      "Finish"}},
};

// The eleven strings that Next on the choice page empties.
std::vector<CString *> Inputs(CCertWizard &s)
{
    // The order does not matter: the tests fill all eleven and then check all eleven, spread over
    // four pages.
    return {&s.m_createFile.m_fileName,      &s.m_createFind.m_fileName,     &s.m_openCertFile.m_fileName,
            &s.m_openKeyFile.m_fileName,     &s.m_createDN.m_commonName,     &s.m_createDN.m_email,
            &s.m_createDN.m_locality,        &s.m_createDN.m_organization,   &s.m_createDN.m_organizationalUnit,
            &s.m_createDN.m_stateOrProvince, &s.m_createDN.m_country};
}

// Returns the first radio that reports BST_CHECKED, or 0 when none does; 0 is not a radio id, so
// it stands for "no choice".
int CheckedRadio(CCertWizard &s)
{
    for (int id : kRadios)
        if (s.m_createMain.GetDlgItem(id)->SendMessage(BM_GETCHECK) == BST_CHECKED)
            return id;
    return 0;
}

// Next from the welcome page lands on the choice page with nothing checked; a refused Next must
// still empty every input.
TEST(ChoicePage, NextWithoutAChoiceIsRefusedButEmptiesTheInputs)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActiveIndex(), 1);
        EXPECT_EQ(CheckedRadio(sheet), 0);
        // The inputs are filled first so that an empty string afterwards shows that Next emptied
        // them, not that they were never set.
        for (CString *text : Inputs(sheet))
            *text = "left over";

        // The refusal is one plain OK box: the page stays active, no pages are appended, the step
        // list keeps only "Select Action", and JobKind stays 0.
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ExpectOneBox(boxes, "Please select an option.", MessageBoxCall::Plain, MB_OK);
        EXPECT_EQ(boxes.answer, IDOK);
        EXPECT_EQ(sheet.GetActiveIndex(), 1);
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(StepNames(sheet), std::vector<std::string>{"Select Action"});
        EXPECT_EQ(sheet.JobKind, 0u);
        for (CString *text : Inputs(sheet))
            EXPECT_TRUE(text->IsEmpty());
        Press(sheet, WizardButton::Cancel);
    });
}

// One sheet goes through all five choices, so each Back must restore the two-page state that the
// next choice starts from.
TEST(ChoicePage, EachChoiceAppendsItsPagesStepNamesAndJobKind)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        for (const JobCase &c : kJobCases) {
            SCOPED_TRACE(c.radio);
            ASSERT_TRUE(ChooseJob(sheet, c.radio));
            EXPECT_EQ(Pages(sheet), c.pages(sheet));
            EXPECT_EQ(StepNames(sheet), c.stepNames);
            EXPECT_EQ(sheet.JobKind, c.kind);
            EXPECT_TRUE(platform::test::IsVisible(sheet, WizardButton::Help));

            // Back drops the job's pages and resets the step list; the job
            // kind stays until the next choice.
            ASSERT_TRUE(Press(sheet, WizardButton::Back));
            EXPECT_EQ(sheet.GetActiveIndex(), 1);
            EXPECT_EQ(Pages(sheet), (std::vector<CPropertyPage *>{&sheet.m_wizardIntro, &sheet.m_createMain}));
            EXPECT_EQ(StepNames(sheet), std::vector<std::string>{"Select Action"});
            // Back leaves JobKind alone; only a new choice changes it.
            EXPECT_EQ(sheet.JobKind, c.kind);
            EXPECT_EQ(CheckedRadio(sheet), c.radio);
        }
        // Only the CA root job writes "Distinguished name" with a small n.
        EXPECT_EQ(kJobCases[2].stepNames[2], "Distinguished name");
        EXPECT_TRUE(boxes.calls.empty());
        Press(sheet, WizardButton::Cancel);
    });
}

// Checks that a later choice replaces the earlier one's pages and kind instead of adding to them.
TEST(ChoicePage, ANewChoiceReplacesThePagesAndTheJobKind)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    RunWizard(sheet, [&] {
        // Server certificate, Back, host key: exactly the host key's three pages.
        ASSERT_TRUE(ChooseJob(sheet, 1000));
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_TRUE(ChooseJob(sheet, 1001));
        EXPECT_EQ(Pages(sheet), (std::vector<CPropertyPage *>{&sheet.m_wizardIntro, &sheet.m_createMain,
                                                              &sheet.m_createFile, &sheet.m_createGen,
                                                              &sheet.m_createFinish}));
        EXPECT_EQ(StepNames(sheet),
                  (std::vector<std::string>{"Create Host Key", "File Name", "Generate File", "Finish"}));
        EXPECT_EQ(sheet.JobKind, 8u);

        // Any sequence of choices leaves the last one's kind alone, never a sum.
        for (int radio : {1004, 1002, 1000, 1003, 1003, 1001}) {
            ASSERT_TRUE(Press(sheet, WizardButton::Back));
            ASSERT_TRUE(ChooseJob(sheet, radio));
            // For example, radio 1004 gives kJobCases[4], whose kind is 64.
            EXPECT_EQ(sheet.JobKind, kJobCases[radio - 1000].kind);
        }
        Press(sheet, WizardButton::Cancel);
    });
}

// A CA root job is filled halfway, left the way Start Over leaves it, and then chosen again, to
// show that leaving keeps the inputs and the next Next empties them.
TEST(ChoicePage, ReturnKeepsTheChoiceAndTheNextJobStartsEmpty)
{
    TempDir dir;
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        // A CA root job with a file name and a distinguished name typed in.
        ASSERT_TRUE(ChooseJob(sheet, 1002));
        ASSERT_TRUE(SetControlText(&sheet.m_createFile, 1003, dir / "root.p15"));
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createDN);
        ASSERT_TRUE(SetControlText(&sheet.m_createDN, 1008, "root.example.com"));
        ASSERT_TRUE(SetControlText(&sheet.m_createDN, 1017, "GB"));
        ASSERT_TRUE(SetControlText(&sheet.m_createDN, 1005, "London"));

        // Back to the choice page the way "Start Over" does it.
        ASSERT_TRUE(sheet.SetActivePage(1));
        platform::test::Pump();
        EXPECT_EQ(sheet.GetActiveIndex(), 1);
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(CheckedRadio(sheet), 1002);
        EXPECT_EQ(sheet.JobKind, 16u);
        // The inputs stay in the pages' strings until Next.
        EXPECT_EQ(sheet.m_createFile.m_fileName, dir / "root.p15");
        EXPECT_EQ(sheet.m_createDN.m_commonName, "root.example.com");
        // The country box was given "GB", and the stored string is the full list entry that begins
        // with that code.
        EXPECT_EQ(sheet.m_createDN.m_country, "GB Great Britain (UK)");

        // Next repeats the job with empty inputs.
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFile);
        EXPECT_EQ(ControlText(&sheet.m_createFile, 1003), "");
        // A new file name is needed here, because the field was emptied and Next would not go on
        // to the distinguished-name page without one.
        ASSERT_TRUE(SetControlText(&sheet.m_createFile, 1003, dir / "root2.p15"));
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createDN);
        for (int id : {1008, 1004, 1005, 1006, 1007, 1009, 1017})
            EXPECT_EQ(ControlText(&sheet.m_createDN, id), "") << id;
        // CB_ERR from CB_GETCURSEL means that no row of the country list is selected, not just
        // that the box shows no text.
        EXPECT_EQ(sheet.m_createDN.GetDlgItem(1017)->SendMessage(CB_GETCURSEL), CB_ERR);
        EXPECT_TRUE(boxes.calls.empty());
        Press(sheet, WizardButton::Cancel);
    });
}

TEST(ChoicePage, HelpShowsTheHelpTextAndChangesNothing)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        // A radio is checked before Help so that the checks below can show Help left that choice
        // in place.
        ASSERT_TRUE(ClickControl(&sheet.m_createMain, 1003));
        ASSERT_TRUE(Press(sheet, WizardButton::Help));
        ASSERT_EQ(boxes.calls.size(), 1u);
        // The text is copied here for the line and heading checks below.
        const std::string help = boxes.calls[0].text;
        ExpectOneBox(boxes, kChoiceHelpText, MessageBoxCall::Plain, MB_OK);
        EXPECT_EQ(LineCount(help), 27);
        EXPECT_EQ(help.back(), '\n');
        // rfind with position 0 only matches at the very start, so comparing its result with 0
        // checks that the help begins with this prefix.
        EXPECT_EQ(help.rfind("          -- Choose the action to perform --\n\nSSL Server Certificate:\n"
                             "    This utility will produce one file, a *.p15 file: SSL Server Certificate.",
                             0),
                  0u);
        for (const char *heading : {"\nSSH Server Host Key:\n", "\nCA Root Certificate:\n",
                                    "\nCertificate Signing Request:\n", "\nImport Signed Certificate:\n"})
            EXPECT_NE(help.find(heading), std::string::npos) << heading;

        EXPECT_EQ(sheet.GetActiveIndex(), 1);
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(CheckedRadio(sheet), 1003);
        EXPECT_EQ(StepNames(sheet), std::vector<std::string>{"Select Action"});
        Press(sheet, WizardButton::Cancel);
    });
}

TEST(ChoicePage, DrawsThePicturesBesideTheChoices)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    RunWizard(sheet, [&] {
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_TRUE(ClickControl(&sheet.m_createMain, 1000));
        PaintNow(&sheet.m_createMain);
        const auto paint = LastPaint(sheet.m_createMain.m_hWnd);
        struct Picture {
            int y, width, height;
        };
        // The five pictures sit at x 240, 50 pixels apart from y 85 on, each with its own size.
        const Picture pictures[] = {{85, 48, 32}, {135, 40, 23}, {185, 58, 33}, {235, 61, 36}, {285, 61, 41}};
        // The five pictures first, then the banner.
        ASSERT_EQ(paint.images.size(), 6u);
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(paint.images[i].x, 240);
            EXPECT_EQ(paint.images[i].y, pictures[i].y);
            EXPECT_EQ(paint.images[i].width, pictures[i].width);
            EXPECT_EQ(paint.images[i].height, pictures[i].height);
            EXPECT_EQ(paint.images[i].style, ILD_TRANSPARENT);
        }
        EXPECT_EQ(paint.images[5].x, 0);
        EXPECT_EQ(paint.images[5].width, 150);

        // The red background of the pictures is left out; the pictures are not.
        const QImage shot = platform::test::Grab(sheet);
        ASSERT_FALSE(shot.isNull());
        // The paint record gives positions in page coordinates, so the page's offset in the sheet
        // is added before reading the grabbed image.
        const QPoint page = platform::test::WidgetOf(sheet.m_createMain.m_hWnd)->pos();
        for (const Picture &p : pictures) {
            // Counts only pure red and pure white pixels in each picture's rectangle.
            int red = 0, white = 0;
            for (int y = p.y; y < p.y + p.height; ++y)
                for (int x = 240; x < 240 + p.width; ++x) {
                    const QColor c = shot.pixelColor(page + QPoint(x, y));
                    red += c == QColor(255, 0, 0);
                    white += c == QColor(255, 255, 255);
                }
            EXPECT_EQ(red, 0) << p.y;
            // More than an eighth of the rectangle must be white, showing that the picture itself
            // was drawn; for the first picture, 48 x 32 = 1536 pixels, more than 192.
            EXPECT_GT(white, p.width * p.height / 8) << p.y;
        }
        platform::test::SaveScreenshot(sheet, "pages_choice");
        Press(sheet, WizardButton::Cancel);
    });
}

}  // namespace
