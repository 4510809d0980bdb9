// The whole wizard, as a user runs it: each of the five jobs chosen, its names
// entered page by page, the job run on its worker thread with the progress
// bar recorded, the summary, the final instructions and Start Over; a job that
// fails and is run again; a worker thread that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "create_gen.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::ButtonText;
using platform::test::ControlText;
using platform::test::IsEnabled;
using platform::test::IsVisible;
using platform::test::MessageBoxRecorder;
using platform::test::Press;
using platform::test::WizardButton;

// These are the passwords env_ writes into the settings. The fixture CA password is the one the
// copied FIXTURE_DIR ca-root.p15 needs, which the retry test writes after its first, failing run.
constexpr const char *kServerPassword = "e2e-server-pw";
constexpr const char *kCaPassword = "e2e-ca-pw";
constexpr const char *kFixtureCaPassword = "fixture-ca-pw";

// Opening line of every final-instructions text; each expected text below begins with it.
const std::string kDone = "  --- Operation Complete --- \r\n\r\n";

// The current local year, so that end dates such as year_ + 2 stay in the future whenever the
// suite runs.
int ThisYear()
{
    const std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

std::string Validity(std::time_t from, std::time_t to)
{
    // CtimeText drops ctime's line break, so the To date ends the text; the import case adds its
    // own trailing "\r\n".
    return "Your certificate is valid: \r\nFrom: " + CtimeText(from) + "\r\nTo  : " + CtimeText(to);
}

// The certificate's SHA-1 fingerprint as openssl reads it from a DER file,
// in the report's form (upper-case hex with colons).
std::string OpensslFingerprint(const std::string &derFile)
{
    int status = 0;
    // Only the part after the first '=' is kept, with line ends stripped. A missing '=' gives "?"
    // so the summary search fails visibly instead of matching an empty string.
    std::string out = RunCommand("openssl x509 -inform DER -noout -fingerprint -sha1 -in " + Quote(derFile), &status);
    EXPECT_EQ(status, 0) << out;
    const std::size_t eq = out.find('=');
    if (eq == std::string::npos)
        return "?";
    std::string fingerprint = out.substr(eq + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

// notBefore / notAfter of a DER certificate, as openssl reads them.
std::time_t OpensslDate(const std::string &derFile, const char *which)
{
    int status = 0;
    const std::string out =
        RunCommand(std::string("openssl x509 -inform DER -noout -") + which + " -in " + Quote(derFile), &status);
    EXPECT_EQ(status, 0) << out;
    struct tm t;
    std::memset(&t, 0, sizeof t);
    const std::size_t eq = out.find('=');
    // The date after '=' is read as month name, day, time and year, and the trailing zone is
    // ignored. timegm treats the fields as UTC, which matches the GMT openssl prints. A failed
    // parse records a failure and returns 0.
    if (eq == std::string::npos || strptime(out.c_str() + eq + 1, "%b %d %H:%M:%S %Y", &t) == nullptr) {
        ADD_FAILURE() << "no date in " << out;
        return 0;
    }
    return timegm(&t);
}

// The key file behind the header, as the appliance reads it, into its own file.
std::string Body(const std::string &headered, const std::string &name)
{
    // Bytes past the 228-byte header are written to name. A file of 228 bytes or fewer fails the
    // check and leaves name as an empty file, so the later key check fails too.
    const std::vector<unsigned char> bytes = ReadBytes(headered);
    EXPECT_GT(bytes.size(), 228u);
    std::ofstream out(name, std::ios::binary);
    if (bytes.size() > 228)
        out.write(reinterpret_cast<const char *>(bytes.data() + 228), std::streamsize(bytes.size() - 228));
    return name;
}

void ExpectKeyOpens(const std::string &keyFile, const char *password)
{
    // key starts as CRYPT_ERROR so the context is destroyed only when LoadPrivateKey has stored
    // one.
    CRYPT_CONTEXT key = CRYPT_ERROR;
    EXPECT_EQ(LoadPrivateKey(&key, keyFile.c_str(), kKeyLabel, password), 0) << keyFile;
    if (key != CRYPT_ERROR)
        cryptDestroyContext(key);
}

class WizardE2E : public ::testing::Test {
protected:
    // Members are rebuilt for each test: env_ points the settings and the current directory at
    // fresh temporary folders, and boxes_ collects message-box calls that TearDown and HelpShows
    // inspect. year_ is read once per test.
    WizardEnvironment env_{kServerPassword, kCaPassword};
    MessageBoxRecorder boxes_;
    const int year_ = ThisYear();

    void TearDown() override
    {
        // HelpShows pops every box it expects, so any call still here was unexpected. ReportText
        // must be back to null after each job.
        for (const auto &call : boxes_.calls)
            ADD_FAILURE() << "unexpected message box: " << call.text;
        EXPECT_EQ(ReportText, nullptr);
    }

    // Runs `script` inside the wizard's modal run; the wizard's result.
    INT_PTR RunWizard(CCertWizard &sheet, std::function<void()> script)
    {
        // The script is queued to run inside the modal loop that DoModal enters, so the wizard's
        // windows exist while it presses buttons. DoModal's return is then the wizard's result,
        // for example ID_WIZFINISH after Finish.
        platform::test::RunInModalLoop(std::move(script));
        return sheet.DoModal();
    }

    // While the job runs: at step 1 the buttons are off and the bar shows in
    // the summary's place; at step `shotAt` a screenshot.
    void WatchJob(CCertWizard &sheet, JobRun &run, int shotAt, const std::string &shot)
    {
        // The hook runs while the job is in flight, after each recorded progress message. shotAt
        // and shot are captured by value, since the hook outlives this call. Call WatchJob before
        // Wait, because Wait releases the worker and step 1 would otherwise pass unchecked.
        run.progress->after = [&sheet, shotAt, shot](const MessageRecorder::Message &m) {
            if (m.message != PBM_SETPOS)
                return;
            CCreateGen &page = sheet.m_createGen;
            // Position 1 is the first step, when the page has switched to its running state: Back
            // and Next off, Cancel on, the bar and the "Please wait..." text in control 1039
            // shown, and the summary hidden.
            if (m.wParam == 1) {
                EXPECT_FALSE(IsEnabled(sheet, WizardButton::Back));
                EXPECT_FALSE(IsEnabled(sheet, WizardButton::Next));
                EXPECT_TRUE(IsEnabled(sheet, WizardButton::Cancel));
                EXPECT_TRUE(page.m_progress.IsWindowVisible());
                EXPECT_TRUE(page.m_pleaseWait.IsWindowVisible());
                EXPECT_FALSE(page.m_summary.IsWindowVisible());
                EXPECT_EQ(ControlText(&page, 1039), "Please wait...");
            }
            // shotAt picks a middle step, for example 4 of the CA root's 8, so the screenshot
            // shows the bar part-filled.
            if (int(m.wParam) == shotAt)
                Screenshot(sheet, shot);
        };
    }

    // After a job: the outcome in the summary box, by the three messages
    // (unless the box was filled before the recording began), and the buttons.
    void ExpectOutcome(CCertWizard &sheet, const JobRun &run, bool success, bool recorded = true)
    {
        const std::string summary = run.Summary();
        const auto &m = run.summary->messages;
        // A recorded run shows three messages: a selection set with wParam 0xFF00 and lParam 0, a
        // caret scroll, and one EM_REPLACESEL whose text equals Summary(). With recorded false the
        // box was filled before the recorder existed, so there are none.
        ASSERT_EQ(m.size(), recorded ? 3u : 0u);
        if (recorded) {
        EXPECT_EQ(m[0].message, UINT(EM_SETSEL));
        EXPECT_EQ(m[0].wParam, WPARAM(0xFF00));
        EXPECT_EQ(m[0].lParam, 0);
        EXPECT_EQ(m[1].message, UINT(EM_SCROLLCARET));
        EXPECT_EQ(m[2].message, UINT(EM_REPLACESEL));
        EXPECT_EQ(m[2].wParam, WPARAM(FALSE));
        EXPECT_EQ(m[2].text, summary) << "the box holds the outcome alone";
        }

        // Resting state after the job: bar and wait text hidden, summary shown, Back on, Next on
        // only after success, and Finish still hidden.
        CCreateGen &page = sheet.m_createGen;
        EXPECT_FALSE(page.m_progress.IsWindowVisible());
        EXPECT_FALSE(page.m_pleaseWait.IsWindowVisible());
        EXPECT_TRUE(page.m_summary.IsWindowVisible());
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Back));
        EXPECT_EQ(IsEnabled(sheet, WizardButton::Next), success);
        EXPECT_TRUE(IsVisible(sheet, WizardButton::Next));
        EXPECT_FALSE(IsVisible(sheet, WizardButton::Finish));
        EXPECT_EQ(ReportText, nullptr);
    }

    // Next to the final instructions: their exact text, the buttons, the
    // help text; then a screenshot.
    void ExpectInstructions(CCertWizard &sheet, const std::string &expected, const std::string &shot)
    {
        // The finish page must be the sheet's last page, with Back relabelled "Start Over" and
        // Finish in place of Next; control 1021 holds the instructions.
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(ActivePage(sheet), &sheet.m_createFinish);
        EXPECT_EQ(sheet.GetActiveIndex(), sheet.GetPageCount() - 1);
        EXPECT_EQ(ControlText(&sheet.m_createFinish, 1021), expected);
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Back));
        EXPECT_EQ(ButtonText(sheet, WizardButton::Back), "Start Over");
        EXPECT_TRUE(IsVisible(sheet, WizardButton::Finish));
        EXPECT_TRUE(IsEnabled(sheet, WizardButton::Finish));
        EXPECT_FALSE(IsVisible(sheet, WizardButton::Next));
        Screenshot(sheet, shot);
    }

    // Start Over: back on the choice page with the job's pages gone and the
    // previous choice still checked.
    void StartOver(CCertWizard &sheet, int previousRadio)
    {
        // Start Over returns to the choice page at index 1. Only the welcome and choice pages
        // remain, the Back label is restored, and the previous radio button is still checked.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_EQ(ActivePage(sheet), &sheet.m_createMain);
        EXPECT_EQ(sheet.GetActiveIndex(), 1);
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(ButtonText(sheet, WizardButton::Back), "< &Back");
        CWnd *radio = sheet.m_createMain.GetDlgItem(previousRadio);
        ASSERT_NE(radio, nullptr);
        EXPECT_EQ(radio->SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED);
    }

    void HelpShows(CCertWizard &sheet, const std::string &text)
    {
        // Help must add exactly one MB_OK box with this text. The box is popped so that TearDown
        // does not report it.
        const std::size_t before = boxes_.calls.size();
        ASSERT_TRUE(Press(sheet, WizardButton::Help));
        ASSERT_EQ(boxes_.calls.size(), before + 1);
        EXPECT_EQ(boxes_.calls.back().text, text);
        EXPECT_EQ(boxes_.calls.back().type, UINT(MB_OK));
        boxes_.calls.pop_back();
    }
};

TEST_F(WizardE2E, EveryJobFromChoiceToFinalInstructions)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    const std::string dir = env_.WorkDir() + "/";
    // Two years ahead keeps the chosen end date after the start date the page sets.
    const int endYear = year_ + 2;

    const INT_PTR result = RunWizard(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));

        // ---- CA root certificate
        {
            SCOPED_TRACE("CA root certificate");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
            // JobKind for each radio, as checked in this test: 16 CA root, 4 server certificate, 8
            // host key, 32 request, 64 import.
            EXPECT_EQ(sheet.JobKind, 16u);
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
            std::time_t from = 0, to = 0;
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, {"ca.e2e.test", "GB", "Testshire", "Exampleton", "E2E CA Org",
                                                         "E2E CA Unit", "ca@e2e.test"},
                                                 endYear, 1, 15, &from, &to));
            // JobRun presses Next and holds the worker on its latch until Wait, so WatchJob's hook
            // is in place before the first progress message.
            JobRun run(sheet);
            WatchJob(sheet, run, 4, "job-ca-root-running");
            run.Wait();
            // The range 0..8 is set on the first step of this new job-page window, followed by
            // eight positions.
            EXPECT_EQ(run.ProgressCalls(), ProgressOf(8, {1, 2, 3, 4, 5, 6, 7, 8}));
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            // rfind(x, 0) == 0 checks that the summary starts with x.
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\nCommon name: ca.e2e.test\r\n"
                                    "Country: GB\r\n",
                                    0),
                      0u)
                << summary;
            EXPECT_NE(summary.find("Valid from: " + CtimeText(from) + "\r\nValid to: " + CtimeText(to) + "\r\n"),
                      std::string::npos)
                << summary;
            // The fingerprint in the summary must match openssl's reading of ca.crt, which the job
            // writes beside ca.p15 in the work folder.
            EXPECT_NE(summary.find("SHA Fingerprint: " + OpensslFingerprint(env_.file("ca.crt")) + "\r\n"),
                      std::string::npos)
                << summary;
            Screenshot(sheet, "job-ca-root-done");
            HelpShows(sheet, "Summary information about the task you just performed. \nClick next for final "
                             "instructions.");

            // The CA root key file stays a plain key file under the CA-key password.
            EXPECT_EQ(HeaderKind(env_.file("ca.p15")), 0u);
            ExpectKeyOpens(env_.file("ca.p15"), kCaPassword);

            // dir is the working folder with a trailing slash, so every path in the text is
            // absolute, as the program reads the current directory.
            ASSERT_NO_FATAL_FAILURE(ExpectInstructions(
                sheet,
                kDone + "You have successfully created a CA Root Certificate.\r\n\r\nYou may use: \r\n" + dir +
                    "ca.p15\r\nto sign user certificates created with the Quorindelvanth.\r\n\r\nLoad:\r\n" + dir +
                    "ca.crt\r\ninto your browser to validate user certificates signed by this certificate.\r\n" +
                    Validity(from, to),
                "finish-ca-root"));
            HelpShows(sheet, "Final instructions. Take note of the file locations and names for future reference. "
                             "\nRefer to the Strallix help to assist in uploading files.\n");
            // Start Over leaves the wizard on the choice page, where the next block's ChooseJob
            // expects to begin.
            ASSERT_NO_FATAL_FAILURE(StartOver(sheet, kRadioCaRoot));
        }

        // ---- SSL server certificate signed by that CA root
        {
            SCOPED_TRACE("SSL server certificate");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioServerCertificate));
            EXPECT_EQ(sheet.JobKind, 4u);
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "server.p15"));
            // The second file-name page takes the CA key file made by the previous block.
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
            std::time_t from = 0, to = 0;
            // The organizational unit is left empty here, and the job still succeeds.
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, {"www.e2e.test", "GB", "Testshire", "Exampleton",
                                                         "E2E Server Org", "", "admin@e2e.test"},
                                                 endYear, 1, 15, &from, &to));
            JobRun run(sheet);
            WatchJob(sheet, run, 5, "job-server-running");
            run.Wait();
            // The server job reports ten steps.
            EXPECT_EQ(run.ProgressCalls(), ProgressOf(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\nCommon name: www.e2e.test\r\n", 0),
                      0u)
                << summary;
            // The issuer section names the first block's CA root, which shows the certificate was
            // signed with ca.p15.
            EXPECT_NE(summary.find("--- Certificate's Issuer Information ---\r\nCommon name: ca.e2e.test\r\n"),
                      std::string::npos)
                << summary;
            EXPECT_NE(summary.find("Valid from: " + CtimeText(from) + "\r\nValid to: " + CtimeText(to) + "\r\n"),
                      std::string::npos)
                << summary;
            Screenshot(sheet, "job-server-done");

            // With the header of kind 1; behind it a key file that opens with
            // the server-key password.
            EXPECT_EQ(HeaderKind(env_.file("server.p15")), 1u);
            ExpectKeyOpens(Body(env_.file("server.p15"), env_.file("server-body.p15")), kServerPassword);
            // Signing reads the CA key file and leaves it plain, with no header added.
            EXPECT_EQ(HeaderKind(env_.file("ca.p15")), 0u);

            ASSERT_NO_FATAL_FAILURE(ExpectInstructions(
                sheet,
                kDone + "You have successfully created an SSL Server Certificate.\r\n\r\nNow load your SSL Server "
                        "Certificate, located at:\r\n" +
                    dir + "server.p15\r\nonto the Strallix.\r\n\r\n" + Validity(from, to),
                "finish-server"));
            ASSERT_NO_FATAL_FAILURE(StartOver(sheet, kRadioServerCertificate));
        }

        // ---- SSH server host key
        {
            SCOPED_TRACE("SSH host key");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
            EXPECT_EQ(sheet.JobKind, 8u);
            // The host key has one file-name page and no subject page, so TypeFileName is followed
            // directly by JobRun's Next.
            ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
            JobRun run(sheet);
            WatchJob(sheet, run, 1, "job-host-key-running");
            run.Wait();
            // The host key job reports two steps.
            EXPECT_EQ(run.ProgressCalls(), ProgressOf(2, {1, 2}));
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            const std::string head = "--- Host Key's Fingerprints ---\r\nSSHv1: ";
            ASSERT_EQ(summary.rfind(head, 0), 0u) << summary;
            // Two MD5 fingerprints of 47 characters each.
            EXPECT_EQ(summary.size(), head.size() + 47 + 2 + 7 + 47 + 2) << summary;
            EXPECT_EQ(summary.substr(head.size() + 49, 7), "SSHv2: ") << summary;
            Screenshot(sheet, "job-host-key-done");

            EXPECT_EQ(HeaderKind(env_.file("host.p15")), 3u);
            ExpectKeyOpens(Body(env_.file("host.p15"), env_.file("host-body.p15")), kServerPassword);

            ASSERT_NO_FATAL_FAILURE(ExpectInstructions(
                sheet,
                kDone + "You have successfully created an\r\nSSH Host Key located at:\r\n" + dir +
                    "host.p15\r\nThis file is to ready to upload to your\r\nStrallix",
                "finish-host-key"));
            ASSERT_NO_FATAL_FAILURE(StartOver(sheet, kRadioHostKey));
        }

        // ---- Certificate signing request
        {
            SCOPED_TRACE("signing request");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioSigningRequest));
            EXPECT_EQ(sheet.JobKind, 32u);
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "request.p15"));
            std::time_t from = 0, to = 0;
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, {"req.e2e.test", "GB", "Testshire", "Exampleton",
                                                         "E2E Request Org", "E2E Unit", "req@e2e.test"},
                                                 endYear, 1, 15, &from, &to));
            JobRun run(sheet);
            WatchJob(sheet, run, 4, "job-request-running");
            run.Wait();
            EXPECT_EQ(run.ProgressCalls(), ProgressOf(8, {1, 2, 3, 4, 5, 6, 7, 8}));
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\nCommon name: req.e2e.test\r\n", 0),
                      0u)
                << summary;
            Screenshot(sheet, "job-request-done");

            EXPECT_EQ(HeaderKind(env_.file("request.p15")), 0u);
            ExpectKeyOpens(env_.file("request.p15"), kServerPassword);
            // openssl checks the request's self-signature and prints its subject, which must
            // contain the common name typed on the subject page.
            int status = 0;
            const std::string verified =
                RunCommand("openssl req -noout -verify -subject -in " + Quote(env_.file("request.csr")), &status);
            EXPECT_EQ(status, 0) << verified;
            EXPECT_NE(verified.find("req.e2e.test"), std::string::npos) << verified;

            ASSERT_NO_FATAL_FAILURE(ExpectInstructions(
                sheet,
                kDone + "You have successfully created a Certificate request.\r\n Located at:\r\n" + dir +
                    "request.csr\r\nYou must now have the Certificate signed by a trusted authority.\r\n",
                "finish-request"));
            ASSERT_NO_FATAL_FAILURE(StartOver(sheet, kRadioSigningRequest));
        }

        // An outside authority signs the request.
        {
            int status = 0;
            // A throwaway self-signed CA signs request.csr into DER signed.crt. The relative names
            // resolve in the working folder, which env_ has made the current directory.
            std::string out = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout outside-ca.key "
                                         "-out outside-ca.pem -subj '/CN=Outside E2E CA' -days 30",
                                         &status);
            ASSERT_EQ(status, 0) << out;
            out = RunCommand("openssl x509 -req -in request.csr -CA outside-ca.pem -CAkey outside-ca.key "
                             "-CAcreateserial -days 400 -outform DER -out signed.crt",
                             &status);
            ASSERT_EQ(status, 0) << out;
        }
        // The request key file's bytes are kept to show that the import leaves it untouched.
        const std::vector<unsigned char> requestKey = ReadBytes(env_.file("request.p15"));

        // ---- Import of the signed certificate
        {
            SCOPED_TRACE("import");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioImport));
            EXPECT_EQ(sheet.JobKind, 64u);
            // The import's pages ask, in order, for the signed certificate, the request's key file
            // and the output name; the last is typed only, because JobRun presses Next.
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "signed.crt"));
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "request.p15"));
            ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "imported.p15"));
            JobRun run(sheet);
            WatchJob(sheet, run, 3, "job-import-running");
            // The job page empties KeyFilePath; the runner names the output
            // there only once the import has been checked.
            EXPECT_STREQ(KeyFilePath, "");
            run.Wait();
            // The import skips position 5, going from 4 straight to 6 of 6.
            EXPECT_EQ(run.ProgressCalls(), ProgressOf(6, {1, 2, 3, 4, 6}));
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\nCommon name: req.e2e.test\r\n", 0),
                      0u)
                << summary;
            EXPECT_NE(summary.find("--- Certificate's Issuer Information ---\r\nCommon name: Outside E2E CA\r\n"),
                      std::string::npos)
                << summary;
            EXPECT_NE(summary.find("SHA Fingerprint: " + OpensslFingerprint(env_.file("signed.crt")) + "\r\n"),
                      std::string::npos)
                << summary;
            Screenshot(sheet, "job-import-done");

            EXPECT_EQ(HeaderKind(env_.file("imported.p15")), 1u);
            ExpectKeyOpens(Body(env_.file("imported.p15"), env_.file("imported-body.p15")), kServerPassword);
            EXPECT_EQ(ReadBytes(env_.file("request.p15")), requestKey) << "the request's key file is left alone";
            // After a successful check the runner stores the output name in KeyFilePath exactly as
            // it was typed.
            EXPECT_EQ(std::string(KeyFilePath), "imported.p15");

            // The import gets its validity from the certificate rather than from a subject page,
            // so the expected dates are read from signed.crt with openssl.
            const std::time_t from = OpensslDate(env_.file("signed.crt"), "startdate");
            const std::time_t to = OpensslDate(env_.file("signed.crt"), "enddate");
            ASSERT_NO_FATAL_FAILURE(ExpectInstructions(
                sheet,
                kDone + "You must upload the server Certificate file: \r\n" + dir + "imported.p15\r\nto the "
                        "Strallix\r\n" +
                    Validity(from, to) + "\r\n",
                "finish-import"));
        }
        EXPECT_TRUE(Press(sheet, WizardButton::Finish));
    });
    // Finish ends the modal run with ID_WIZFINISH.
    EXPECT_EQ(result, INT_PTR(ID_WIZFINISH));
}

// A server certificate whose CA root key file was stored under another
// CA-key password: the job's message and Back alone. With the right password
// set, Back and Next run the job again and the summary is refilled.
TEST_F(WizardE2E, FailedJobShowsItsMessageAndRunsAgainAfterBackAndNext)
{
    // The fixture CA key file is copied in, and the settings get a CA password that it does not
    // open with.
    std::filesystem::copy_file(FIXTURE_DIR "/ca-root.p15", env_.file("fixture-ca.p15"));
    env_.WritePasswords(kServerPassword, "not-the-fixture-ca-pw");
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    const std::string dir = env_.WorkDir() + "/";

    const INT_PTR result = RunWizard(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioServerCertificate));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "server.p15"));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "fixture-ca.p15"));
        std::time_t from = 0, to = 0;
        ASSERT_NO_FATAL_FAILURE(EnterSubject(
            sheet, {"www.e2e.test", "GB", "Testshire", "Exampleton", "E2E Server Org", "E2E Unit", "admin@e2e.test"},
            year_ + 3, 6, 30, &from, &to));
        {
            JobRun run(sheet);
            run.Wait();
            // The failure leaves Next off. The summary holds only the job's message, the same text
            // as CertJob.message, and the status is negative.
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, false));
            EXPECT_EQ(run.Summary(), "Error Getting Private Key, code: -22");
            EXPECT_EQ(run.Summary(), std::string(CertJob.message));
            EXPECT_LT(CertJob.status, 0);
            Screenshot(sheet, "job-server-failed");
        }

        // The correct password is written before Back, and the second run then succeeds with it
        // from the settings file.
        env_.WritePasswords(kServerPassword, kFixtureCaPassword);
        // Back from the job page returns to the distinguished-name page with its entries kept, so
        // the next JobRun's Next runs the same job again.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_EQ(ActivePage(sheet), &sheet.m_createDN);
        {
            JobRun run(sheet);
            run.Wait();
            // The same page window: its range stays 0..10, the bar starts from 0.
            EXPECT_EQ(run.ProgressCalls(), ProgressOf(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, true));
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\nCommon name: www.e2e.test\r\n", 0),
                      0u)
                << summary;
            // The issuer is now the fixture's CA root, read with the corrected password.
            EXPECT_NE(summary.find("--- Certificate's Issuer Information ---\r\nCommon name: ca.example.test\r\n"),
                      std::string::npos)
                << summary;
            // The refilled summary keeps no trace of the earlier error.
            EXPECT_EQ(summary.find("Error"), std::string::npos) << summary;
        }
        EXPECT_EQ(HeaderKind(env_.file("server.p15")), 1u);
        ASSERT_NO_FATAL_FAILURE(ExpectInstructions(
            sheet,
            kDone + "You have successfully created an SSL Server Certificate.\r\n\r\nNow load your SSL Server "
                    "Certificate, located at:\r\n" +
                dir + "server.p15\r\nonto the Strallix.\r\n\r\n" + Validity(from, to),
            "finish-server-after-retry"));
        EXPECT_TRUE(Press(sheet, WizardButton::Finish));
    });
    EXPECT_EQ(result, INT_PTR(ID_WIZFINISH));
}

// No worker thread: the page says so and lets the user go back; the next
// try runs the job.
TEST_F(WizardE2E, WorkerThreadThatCannotStart)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    const INT_PTR result = RunWizard(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
        // The seam makes the next thread start fail. It is switched off inside the run and again
        // after the modal run, so that a failed assertion cannot leave it on for later tests.
        platform::test::SetCreateThreadFails(true);
        {
            JobRun run(sheet);
            run.Wait();
            platform::test::SetCreateThreadFails(false);
            // The box was filled while Next was handled, before the recording.
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, false, false));
            EXPECT_EQ(run.Summary(), kJobThreadFailedText);
            // With no worker, no key file is written.
            EXPECT_FALSE(std::filesystem::exists(env_.file("host.p15")));
            Screenshot(sheet, "job-thread-failed");
        }
        // Back then lets the second JobRun press Next again with thread creation restored.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        {
            JobRun run(sheet);
            run.Wait();
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            EXPECT_EQ(run.Summary().rfind("--- Host Key's Fingerprints ---\r\n", 0), 0u);
        }
        EXPECT_EQ(HeaderKind(env_.file("host.p15")), 3u);
        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    platform::test::SetCreateThreadFails(false);
    // Cancel ends the modal run with IDCANCEL.
    EXPECT_EQ(result, INT_PTR(IDCANCEL));
}

// The seven name lines of a report section.
std::string NameLines(const Subject &s)
{
    // Seven lines, each ending in "\r\n"; an empty field still gets its line, for example "Email
    // address: \r\n".
    return "Common name: " + s.commonName + "\r\nCountry: " + s.country + "\r\nState / Province: " + s.state +
           "\r\nLocality: " + s.locality + "\r\nOrganization: " + s.organization + "\r\nOrganizational unit: " +
           s.unit + "\r\nEmail address: " + s.email + "\r\n";
}

// The subject as OpenSSL shows it with -nameopt utf8.
std::string OpensslName(const char *which, const Subject &s)
{
    // The order C, ST, L, O, OU, CN follows openssl's one-line output for these certificates, and
    // the expected name has no email part.
    return std::string(which) + "=C=" + s.country + ", ST=" + s.state + ", L=" + s.locality + ", O=" +
           s.organization + ", OU=" + s.unit + ", CN=" + s.commonName + "\n";
}

// Names typed with letters beyond ASCII (Latin-1 letters, Greek, CJK, an
// emoji) go into a CA root, a server certificate signed by it and a request
// exactly as typed: OpenSSL shows them so, the chain verifies, the summary
// shows them, and the key files open (under passwords beyond ASCII too).
TEST_F(WizardE2E, NamesBeyondAsciiGoIntoTheFilesAsTyped)
{
    const char *serverPassword = "s\xC3\xA9rveur-\xE6\x9D\xB1";
    const char *caPassword = "Schl\xC3\xBCssel-\xF0\x9F\x94\x90";
    // The non-ASCII passwords are written to the settings before the wizard is built, so every job
    // in this test reads them.
    env_.WritePasswords(serverPassword, caPassword);
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    const Subject ca{"ca.z\xC3\xBCrich.example", "CH", "Z\xC3\xBCrich", "Gen\xC3\xA8ve",
                     "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAE \xCE\x91\xCE\x95",
                     "\xF0\x9F\x94\x90 Schl\xC3\xBCssel", "ca@example.test"};
    const Subject server{"www.m\xC3\xBCnchen.example", "DE", "Bayern", "M\xC3\xBCnchen",
                         "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD Stra\xC3\x9F" "e", "\xE9\x96\x8B\xE7\x99\xBA",
                         "admin@example.test"};
    const Subject request{"\xC3\xA5rhus.example", "DK", "Midtjylland", "\xC3\x85rhus",
                          "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xF0\x9F\x98\x80", "Enhed \xC3\x86\xC3\x98",
                          "req@example.test"};
    const int endYear = year_ + 2;
    int status = 0;

    const INT_PTR result = RunWizard(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        {
            SCOPED_TRACE("CA root certificate");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
            std::time_t from = 0, to = 0;
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, ca, endYear, 1, 15, &from, &to));
            JobRun run(sheet);
            run.Wait();
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            // The CA root is self-signed, so its subject and issuer sections hold the same seven
            // lines.
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\n" + NameLines(ca), 0), 0u) << summary;
            EXPECT_NE(summary.find("--- Certificate's Issuer Information ---\r\n" + NameLines(ca)), std::string::npos)
                << summary;
            Screenshot(sheet, "job-ca-root-utf8-done");
            const std::string shown = RunCommand(
                "openssl x509 -inform DER -noout -subject -issuer -nameopt utf8 -in " + Quote(env_.file("ca.crt")),
                &status);
            EXPECT_EQ(status, 0) << shown;
            // Both subject and issuer must come back from openssl byte for byte as typed.
            EXPECT_EQ(shown, OpensslName("subject", ca) + OpensslName("issuer", ca));
            ExpectKeyOpens(env_.file("ca.p15"), caPassword);
            ASSERT_TRUE(Press(sheet, WizardButton::Next));
            ASSERT_EQ(ActivePage(sheet), &sheet.m_createFinish);
            ASSERT_NO_FATAL_FAILURE(StartOver(sheet, kRadioCaRoot));
        }
        {
            SCOPED_TRACE("SSL server certificate");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioServerCertificate));
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "server.p15"));
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
            std::time_t from = 0, to = 0;
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, server, endYear, 1, 15, &from, &to));
            JobRun run(sheet);
            run.Wait();
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            Subject issuer = ca;
            issuer.email = server.email;  // the e-mail line is always the subject's
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\n" + NameLines(server), 0), 0u)
                << summary;
            EXPECT_NE(summary.find("--- Certificate's Issuer Information ---\r\n" + NameLines(issuer)),
                      std::string::npos)
                << summary;
            Screenshot(sheet, "job-server-utf8-done");

            // The certificate as the key file holds it, behind the header.
            EXPECT_EQ(HeaderKind(env_.file("server.p15")), 1u);
            const std::string body = Body(env_.file("server.p15"), env_.file("server-body.p15"));
            ExpectKeyOpens(body, serverPassword);
            // The certificate held in the key file is exported to DER server.crt so openssl can
            // read it. The 4096-byte buffer is cut to the length written, or to zero on failure.
            CRYPT_CONTEXT key = CRYPT_ERROR;
            ASSERT_EQ(LoadPrivateKey(&key, body.c_str(), kKeyLabel, serverPassword), 0);
            std::vector<unsigned char> der(4096);
            int length = 0;
            EXPECT_EQ(cryptExportCert(der.data(), int(der.size()), &length, CRYPT_CERTFORMAT_CERTIFICATE, key), 0);
            cryptDestroyContext(key);
            der.resize(std::size_t(length > 0 ? length : 0));
            std::ofstream(env_.file("server.crt"), std::ios::binary)
                .write(reinterpret_cast<const char *>(der.data()), std::streamsize(der.size()));
            const std::string shown =
                RunCommand("openssl x509 -inform DER -noout -subject -issuer -nameopt utf8 -in " +
                               Quote(env_.file("server.crt")),
                           &status);
            EXPECT_EQ(status, 0) << shown;
            EXPECT_EQ(shown, OpensslName("subject", server) + OpensslName("issuer", ca));
            // Both DER files are turned into PEM, and openssl verifies the server certificate
            // against the CA root. The output must be exactly the OK line.
            std::string out = RunCommand("openssl x509 -inform DER -in ca.crt -out ca.pem && openssl x509 -inform "
                                         "DER -in server.crt -out server.pem && openssl verify -CAfile ca.pem "
                                         "server.pem",
                                         &status);
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(out, "server.pem: OK\n");
            ASSERT_TRUE(Press(sheet, WizardButton::Next));
            ASSERT_EQ(ActivePage(sheet), &sheet.m_createFinish);
            ASSERT_NO_FATAL_FAILURE(StartOver(sheet, kRadioServerCertificate));
        }
        {
            SCOPED_TRACE("signing request");
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioSigningRequest));
            ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "request.p15"));
            std::time_t from = 0, to = 0;
            ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet, request, endYear, 1, 15, &from, &to));
            JobRun run(sheet);
            run.Wait();
            ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, true));
            const std::string summary = run.Summary();
            EXPECT_EQ(summary.rfind("--- Certificate's Subject Information ---\r\n" + NameLines(request), 0), 0u)
                << summary;
            // The job record holds the request's subject as typed.
            EXPECT_STREQ(CertJob.commonName, request.commonName.c_str());
            EXPECT_STREQ(CertJob.organizationName, request.organization.c_str());
            Screenshot(sheet, "job-request-utf8-done");
            ExpectKeyOpens(env_.file("request.p15"), serverPassword);
            const std::string shown = RunCommand(
                "openssl req -noout -verify -subject -nameopt utf8 -in " + Quote(env_.file("request.csr")), &status);
            EXPECT_EQ(status, 0) << shown;
            // find rather than equality, because the verify run prints more than the subject line.
            EXPECT_NE(shown.find(OpensslName("subject", request)), std::string::npos) << shown;
        }
        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    EXPECT_EQ(result, INT_PTR(IDCANCEL));
}

// A server certificate job over an existing key file whose CA password is
// wrong: the summary shows the job's message, there are no final
// instructions, and the existing key file is exactly as it was.
TEST_F(WizardE2E, FailedJobLeavesTheExistingKeyFileAsItWas)
{
    std::filesystem::copy_file(FIXTURE_DIR "/ca-root.p15", env_.file("fixture-ca.p15"));
    std::filesystem::copy_file(FIXTURE_DIR "/server.p15", env_.file("server.p15"));
    // Mode 0640 is neither a new key file's mode nor a new certificate's, so a replaced file would
    // show in its permissions.
    std::filesystem::permissions(env_.file("server.p15"), std::filesystem::perms(0640));
    const std::vector<unsigned char> before = ReadBytes(env_.file("server.p15"));
    env_.WritePasswords(kServerPassword, "not-the-fixture-ca-pw");
    // The work folder's names before the run are kept to show that the failed job leaves no extra
    // or missing files.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(env_.WorkDir()))
        names.push_back(entry.path().filename().string());
    CCertWizard sheet("Quorindelvanth", nullptr, 0);

    const INT_PTR result = RunWizard(sheet, [&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioServerCertificate));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "server.p15"));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "fixture-ca.p15"));
        std::time_t from = 0, to = 0;
        ASSERT_NO_FATAL_FAILURE(EnterSubject(
            sheet, {"www.e2e.test", "GB", "Testshire", "Exampleton", "E2E Server Org", "E2E Unit", "admin@e2e.test"},
            year_ + 1, 6, 30, &from, &to));
        JobRun run(sheet);
        run.Wait();
        // The failing job reports positions 1 to 4 and then jumps to 10 of 10.
        EXPECT_EQ(run.ProgressCalls(), ProgressOf(10, {1, 2, 3, 4, 10}));
        ASSERT_NO_FATAL_FAILURE(ExpectOutcome(sheet, run, false));
        EXPECT_EQ(run.Summary(), "Error Getting Private Key, code: -22");
        Screenshot(sheet, "job-server-failed-over-existing-file");

        // After the failure the existing file keeps its exact bytes and its 0640 mode.
        EXPECT_EQ(ReadBytes(env_.file("server.p15")), before);
        EXPECT_EQ(std::filesystem::status(env_.file("server.p15")).permissions(),
                  std::filesystem::perms(0640));
        std::vector<std::string> after;
        for (const auto &entry : std::filesystem::directory_iterator(env_.WorkDir()))
            after.push_back(entry.path().filename().string());
        // directory_iterator order is unspecified, so both lists are sorted before they are
        // compared.
        std::sort(after.begin(), after.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(after, names);
        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    EXPECT_EQ(result, INT_PTR(IDCANCEL));
}

}  // namespace
