// Closing the wizard while its job runs: Cancel and the window's close button
// wait for the job, with the windows still handling messages, so that the
// job's files are whole and its notifications reach a live page; a sheet whose
// window goes from under a running job (closed by code, not by the user)
// drops the job's notifications and waits for the worker when it is destroyed.
// A job that must be in flight at a given moment has its worker held on a
// latch until then; the other moments are the worker's own notifications,
// which it sends and waits for.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cert_ops.h"
#include "create_gen.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::MessageBoxRecorder;
using platform::test::WizardButton;

constexpr const char *kServerPassword = "cancel-server-pw";
constexpr const char *kCaPassword = "cancel-ca-pw";

// Runs `action` on the user-interface thread once the current message has
// been handled, as a click the user makes meanwhile would.
void Later(QObject *context, std::function<void()> action)
{
    QMetaObject::invokeMethod(context, std::move(action), Qt::QueuedConnection);
}

class WizardCancel : public ::testing::Test {
protected:
    WizardEnvironment env_{kServerPassword, kCaPassword};
    MessageBoxRecorder boxes_;

    void TearDown() override
    {
        EXPECT_TRUE(boxes_.calls.empty());
        EXPECT_FALSE(CCreateGen::JobRunning());
        EXPECT_EQ(platform::test::RunningThreads(), 0);
        EXPECT_EQ(ReportText, nullptr);
    }
};

TEST_F(WizardCancel, CancelWaitsForTheJobWhileTheWizardStaysResponsive)
{
    std::vector<std::string> events;
    INT_PTR result = 0;
    // What the page shows while Cancel waits.
    struct {
        std::string status;
        bool statusShown = false, statusWhole = false, busyCursor = false;
    } waiting;
    {
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        platform::test::RunInModalLoop([&] {
            ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
            ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
            JobRun run(sheet);
            QWidget *window = platform::test::WidgetOf(sheet.m_hWnd);
            run.progress->after = [&](const MessageRecorder::Message &m) {
                if (m.message != PBM_SETPOS)
                    return;
                events.push_back("step " + std::to_string(m.wParam));
                if (m.wParam == 1) {
                    // Cancel pressed while the job runs; and a timer that must
                    // fire while Cancel waits.
                    Later(window, [&] {
                        events.push_back("cancel");
                        EXPECT_TRUE(sheet.PressButton(IDCANCEL));
                        events.push_back("cancel handled");
                    });
                    Later(window, [&] {
                        events.push_back("responsive");
                        CCreateGen &page = sheet.m_createGen;
                        waiting.status = platform::test::ControlText(&page, 1039);
                        waiting.statusShown = page.m_pleaseWait.IsWindowVisible();
                        // The whole text shows, within the page.
                        const QWidget *line = platform::test::WidgetOf(page.m_pleaseWait.m_hWnd);
                        const QWidget *pageWidget = platform::test::WidgetOf(page.m_hWnd);
                        waiting.statusWhole = line->sizeHint().width() <= line->width() &&
                                              pageWidget->rect().contains(line->geometry());
                        const QCursor *cursor = QGuiApplication::overrideCursor();
                        waiting.busyCursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
                        Screenshot(sheet, "job-closing");
                    });
                }
            };
            run.summary->after = [&](const MessageRecorder::Message &m) {
                if (m.message == EM_REPLACESEL)
                    events.push_back("done");
            };
            run.Wait();
            // The wizard closed without enabling Back or Next again.
            EXPECT_FALSE(platform::test::IsEnabled(sheet, WizardButton::Back));
            EXPECT_FALSE(platform::test::IsEnabled(sheet, WizardButton::Next));
        });
        result = sheet.DoModal();
        EXPECT_FALSE(CCreateGen::JobRunning()) << "the wizard closed before its job ended";
    }
    EXPECT_EQ(result, INT_PTR(IDCANCEL));
    // While it waited, the wizard said so, under the busy cursor; the cursor
    // is back once it has closed.
    EXPECT_EQ(waiting.status, "Closing when the job has finished...");
    EXPECT_TRUE(waiting.statusShown);
    EXPECT_TRUE(waiting.statusWhole);
    EXPECT_TRUE(waiting.busyCursor);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Cancel came at step 1 and was through only after the rest of the job
    // had been shown and another message handled meanwhile.
    auto at = [&events](const char *event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    ASSERT_EQ(events.size(), 6u) << testing::PrintToString(events);
    EXPECT_EQ(at("step 1"), 0);
    EXPECT_EQ(at("cancel"), 1);
    EXPECT_GT(at("step 2"), at("cancel"));
    EXPECT_GT(at("responsive"), at("cancel"));
    EXPECT_GT(at("done"), at("step 2"));
    EXPECT_EQ(at("cancel handled"), 5);
    // The key file is whole: a header of kind 3 with a key file behind it.
    EXPECT_EQ(HeaderKind(env_.file("host.p15")), 3u);
    EXPECT_EQ(CertJob.status, 0) << CertJob.message;
}

TEST_F(WizardCancel, CloseButtonTwiceDuringJob)
{
    int closes = 0;
    INT_PTR result = 0;
    {
        CCertWizard sheet("Quorindelvanth", nullptr, 0);
        platform::test::RunInModalLoop([&] {
            ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
            std::time_t from = 0, to = 0;
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, {"ca.cancel.test", "DE", "", "", "", "", ""},
                                                 2030, 6, 1, &from, &to));
            JobRun run(sheet);
            QWidget *window = platform::test::WidgetOf(sheet.m_hWnd);
            run.progress->after = [&](const MessageRecorder::Message &m) {
                // The window's close button at step 2, and once more while the
                // first close waits.
                if (m.message == PBM_SETPOS && (m.wParam == 2 || m.wParam == 4))
                    Later(window, [&, window] {
                        ++closes;
                        window->close();
                    });
            };
            run.Wait();
        });
        result = sheet.DoModal();
    }
    EXPECT_EQ(result, INT_PTR(IDCANCEL));
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(HeaderKind(env_.file("ca.p15")), 0u);
    CRYPT_CONTEXT key = CRYPT_ERROR;
    EXPECT_EQ(LoadPrivateKey(&key, env_.file("ca.p15").c_str(), kKeyLabel, kCaPassword), 0);
    if (key != CRYPT_ERROR)
        cryptDestroyContext(key);
    int status = 0;
    const std::string out =
        RunCommand("openssl x509 -inform DER -noout -subject -in " + Quote(env_.file("ca.crt")), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ca.cancel.test"), std::string::npos) << out;
}

// The window goes from under a job whose worker has not yet done anything
// (held on a latch). Then the worker goes on to its end, either while the
// test handles events with the page's controls recorded, or only once the
// sheet is being destroyed, which must wait for it.
TEST_F(WizardCancel, WindowGoneUnderARunningJob)
{
    for (const bool sheetWaits : {false, true}) {
        SCOPED_TRACE(sheetWaits ? "let go while the sheet is destroyed" : "let go with the window gone");
        std::filesystem::remove(env_.file("host.p15"));
        std::optional<platform::test::ThreadLatch> untilDestroyed;
        if (sheetWaits)
            untilDestroyed.emplace();
        {
            CCertWizard sheet("Quorindelvanth", nullptr, 0);
            std::unique_ptr<JobRun> run;
            platform::test::RunInModalLoop([&] {
                ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
                ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
                ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
                run = std::make_unique<JobRun>(sheet);
                // Ends the modal run from code, with no question to the page.
                sheet.EndDialog(IDCANCEL);
            });
            EXPECT_EQ(sheet.DoModal(), INT_PTR(IDCANCEL));
            EXPECT_EQ(sheet.m_createGen.m_hWnd, nullptr);
            ASSERT_TRUE(run);
            EXPECT_TRUE(CCreateGen::JobRunning());
            if (!sheetWaits) {
                run->Wait();
                EXPECT_FALSE(CCreateGen::JobRunning());
                EXPECT_EQ(run->progress->messages.size() + run->summary->messages.size(), 0u)
                    << "a notification reached the page after its window went";
                run.reset();
            } else {
                run.reset();   // its own latch opens; the test's holds the worker on
                // Opened by the first events handled from here: those of the
                // sheet's end, which waits for the job.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [&untilDestroyed] { untilDestroyed->Open(); },
                    Qt::QueuedConnection);
                EXPECT_TRUE(CCreateGen::JobRunning());
            }
        }
        EXPECT_FALSE(CCreateGen::JobRunning()) << "the sheet went before its job ended";
        // The job's thread itself ends just after the job.
        EXPECT_TRUE(platform::test::WaitForThreads());
        // The job ran to its end and left a whole file.
        EXPECT_EQ(HeaderKind(env_.file("host.p15")), 3u);
        EXPECT_EQ(CertJob.status, 0) << CertJob.message;
    }
}

}  // namespace
