// The job runner, driven as the job page drives it: the job record and the
// path buffers are filled on this thread, the runner starts on a thread of
// its own, and a small receiver window on this thread answers its progress
// and done notifications while the layer's events are processed.
#include "job_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cert_ops.h"
#include "helper_files.h"
#include "key_settings.h"
#include "platform.h"
#include "test_seam.h"

namespace {

namespace fs = std::filesystem;

// The test's own passwords. The CA password is the fixtures' one, so that the
// fixture CA root key file can sign server certificates; the server password
// is not the fixtures' one, so that fixture key files fail the key check.
constexpr const char *kServerPassword = "runner-test-server-pw";
constexpr const char *kCaPassword = "fixture-ca-pw";
constexpr const char *kFixtureCaKeyFile = FIXTURE_DIR "/ca-root.p15";

std::string Settings(const char *server, const char *ca)
{
    std::string text = "; test settings\n[Passwords]\n";
    if (server != nullptr)
        text += std::string("ServerKeyPassword=") + server + "\n";
    if (ca != nullptr)
        text += std::string("CaKeyPassword=") + ca + "\n";
    return text;
}

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char name[] = "/tmp/job-runner-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { fs::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

std::vector<unsigned char> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Word(const std::vector<unsigned char> &bytes, size_t offset)
{
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// The kind of the key-file header in front of the file; 0 when the file is
// a plain key file (a DER SEQUENCE from its first byte).
uint32_t HeaderKind(const std::string &path)
{
    const std::vector<unsigned char> bytes = ReadBytes(path);
    if (bytes.size() < 228 || std::memcmp(&bytes[8], kKeyFileHeaderTag, 18) != 0) {
        EXPECT_FALSE(bytes.empty()) << path;
        if (!bytes.empty()) {
            EXPECT_EQ(bytes[0], 0x30) << path;
        }
        return 0;
    }
    EXPECT_EQ(Word(bytes, 216), bytes.size() - 228) << path;
    EXPECT_EQ(bytes[228], 0x30) << path;
    return Word(bytes, 212);
}

// The SHA-1 fingerprint ("AA:BB:...") of the certificate stored beside the
// private key in a key file with the header in front, read back through the
// key library with the password; empty when the key does not load or has no
// certificate.
std::string StoredFingerprintBehindHeader(const std::string &path, const char *password)
{
    const std::vector<unsigned char> bytes = ReadBytes(path);
    if (bytes.size() < 228)
        return {};
    char plain[] = "/tmp/job-runner-plain-XXXXXX";
    const int fd = mkstemp(plain);
    if (fd < 0)
        return {};
    const bool written = write(fd, bytes.data() + 228, bytes.size() - 228) ==
                         static_cast<ssize_t>(bytes.size() - 228);
    close(fd);
    CRYPT_CONTEXT key = CRYPT_ERROR;
    std::string fingerprint;
    if (written && LoadPrivateKey(&key, plain, kKeyLabel, password) == CRYPT_OK) {
        unsigned char digest[20];
        int length = 0;
        char text[3 * sizeof digest];
        if (cryptGetAttributeString(key, CRYPT_CERTINFO_FINGERPRINT_SHA, digest, &length) ==
                CRYPT_OK &&
            length == static_cast<int>(sizeof digest))
            fingerprint = FormatHexBytes(text, digest, length);
        cryptDestroyContext(key);
    }
    unlink(plain);
    return fingerprint;
}

void CopyPath(char *buffer, size_t size, const std::string &path)
{
    ASSERT_LT(path.size(), size);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
}
template <size_t N>
void SetPath(char (&buffer)[N], const std::string &path)
{
    CopyPath(buffer, N, path);
}

// What the job page does before a certificate or request job: the whole
// record zeroed, then the subject and the validity, today 00:00:00 to the
// same day a year later at 23:59:59, local time.
void FillSubject(const char *commonName)
{
    std::memset(&CertJob, 0, sizeof(CertJob));
    std::strcpy(CertJob.commonName, commonName);
    std::strcpy(CertJob.countryName, "GB");
    std::strcpy(CertJob.stateOrProvinceName, "Testshire");
    std::strcpy(CertJob.localityName, "Exampleton");
    std::strcpy(CertJob.organizationName, "Runner Test Org");
    std::strcpy(CertJob.organizationalUnitName, "Runner Unit");
    std::strcpy(CertJob.email, "runner@example.test");
    const time_t now = time(nullptr);
    struct tm day;
    localtime_r(&now, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    CertJob.validFrom = static_cast<int32_t>(mktime(&day));
    day.tm_year += 1;
    day.tm_hour = 23;
    day.tm_min = day.tm_sec = 59;
    day.tm_isdst = -1;
    CertJob.validTo = static_cast<int32_t>(mktime(&day));
}

using Calls = std::vector<std::pair<int32_t, int32_t>>;

Calls Steps(int32_t total, std::initializer_list<int32_t> steps)
{
    Calls calls;
    for (int32_t step : steps)
        calls.emplace_back(step, total);
    return calls;
}
Calls AllSteps(int32_t total)
{
    Calls calls;
    for (int32_t step = 1; step <= total; ++step)
        calls.emplace_back(step, total);
    return calls;
}

// What the job page reads while it handles the done notification.
struct Outcome {
    int32_t status;
    std::string message;
    bool reportBuilt;
    std::string report;
    time_t validFrom;
    time_t validTo;
    std::string keyFilePath;
};

// The receiver: answers progress with 0 and, on done, reads the outcome and
// releases the report as the job page does.
class TestJobPage : public CWnd {
public:
    Calls progress;
    int doneCount = 0;
    bool afterDone = false;           // a notification came after done
    bool offThread = false;           // a handler ran off this thread
    std::optional<Outcome> outcome;
    // Runs inside the progress handler, with the runner waiting.
    std::function<void(int32_t step, int32_t total)> onProgress;

    explicit TestJobPage(CWnd *parent)
    {
        EXPECT_TRUE(Create("STATIC", "", 0, CRect(0, 0, 10, 10), parent, 1));
    }
    ~TestJobPage() override
    {
        if (m_hWnd != nullptr)
            DestroyWindow();
    }

    const MessageMap *GetMessageMap() const override
    {
        static const MessageMap map{CWnd::GetMessageMap(),
                                    {MapMessage(WM_JOB_DONE, &TestJobPage::OnJobDone),
                                     MapMessage(WM_JOB_PROGRESS, &TestJobPage::OnJobProgress)}};
        return &map;
    }

private:
    const std::thread::id owner_ = std::this_thread::get_id();

    void Check()
    {
        offThread |= std::this_thread::get_id() != owner_;
        afterDone |= doneCount > 0;
    }
    LRESULT OnJobProgress(WPARAM wParam, LPARAM lParam)
    {
        Check();
        const auto step = static_cast<int32_t>(wParam);
        const auto total = static_cast<int32_t>(lParam);
        progress.emplace_back(step, total);
        if (onProgress)
            onProgress(step, total);
        return 0;
    }
    LRESULT OnJobDone(WPARAM, LPARAM)
    {
        Check();
        ++doneCount;
        outcome = Outcome{CertJob.status,
                          CertJob.message,
                          ReportText != nullptr,
                          ReportText != nullptr ? ReportText : "",
                          ReportValidFrom,
                          ReportValidTo,
                          KeyFilePath};
        std::free(ReportText);
        ReportText = nullptr;
        return 0;
    }
};

class JobRunnerTest : public ::testing::Test {
protected:
    TempFolder config_;
    TempFolder out_;
    std::string settingsPath_;
    // The top-level window the receivers live in.
    CPropertySheet host_{"Job runner test"};

    void SetUp() override
    {
        ASSERT_GE(InitCryptLibrary(), 0);
        ASSERT_TRUE(host_.Create());
        setenv("XDG_CONFIG_HOME", config_.path.c_str(), 1);
        fs::create_directories(config_.path / "quorindelvanth");
        settingsPath_ = (config_.path / "quorindelvanth" / "keys.ini").string();
        WriteSettings(Settings(kServerPassword, kCaPassword), 0600);
        std::memset(&CertJob, 0, sizeof(CertJob));
        KeyFilePath[0] = CaKeyFilePath[0] = '\0';
        ImportKeyPath[0] = ImportCertPath[0] = ImportOutputPath[0] = '\0';
        ReportText = nullptr;
    }

    void TearDown() override { host_.DestroyWindow(); }

    void WriteSettings(const std::string &text, mode_t mode)
    {
        fs::remove(settingsPath_);
        std::ofstream(settingsPath_) << text;
        ASSERT_EQ(chmod(settingsPath_.c_str(), mode), 0);
    }

    // Starts the runner as the job page does and handles its notifications
    // until its thread has ended.
    void Run(uint32_t jobKind, TestJobPage &page)
    {
        JobPageWindow = page.m_hWnd;
        const HANDLE thread = CreateThread(nullptr, 0, JobThreadProc,
                                           reinterpret_cast<void *>(uintptr_t{jobKind}), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        CloseHandle(thread);
        ASSERT_TRUE(platform::test::WaitForThreads(60000));
        EXPECT_EQ(page.doneCount, 1);
        EXPECT_FALSE(page.afterDone);
        EXPECT_FALSE(page.offThread);
        ASSERT_TRUE(page.outcome.has_value());
    }

    // Job 16 into out_/name.p15.
    void MakeCaRoot(const std::string &name)
    {
        FillSubject("ca.runner.test");
        SetPath(KeyFilePath, out_.file(name + ".p15"));
        TestJobPage page(&host_);
        Run(JOB_CA_ROOT_CERTIFICATE, page);
        ASSERT_EQ(page.outcome->status, 0) << page.outcome->message;
    }

    void PrepareServerCertificate(const std::string &keyFile, const std::string &caKeyFile)
    {
        FillSubject("www.runner.test");
        SetPath(KeyFilePath, keyFile);
        SetPath(CaKeyFilePath, caKeyFile);
    }

    // In inputs: a request key file under the test's server password
    // (req.p15, with req.csr beside it) and the certificate an outside
    // authority made for it (signed.pem).
    static void MakeSignedRequest(const TempFolder &inputs)
    {
        CertJobRecord job{};
        std::strcpy(job.commonName, "request.runner.test");
        const int32_t request = CreateSigningRequest(&job, kServerPassword, kKeyLabel,
                                                     inputs.file("req.p15").c_str(), nullptr);
        ASSERT_GT(request, 0) << job.message;
        cryptDestroyCert(request);
        const std::string quiet = " >/dev/null 2>&1";
        ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Outside-CA "
                               "-days 30 -keyout '" + inputs.file("ca.key") + "' -out '" +
                               inputs.file("ca.pem") + "'" + quiet).c_str()),
                  0);
        ASSERT_EQ(std::system(("openssl x509 -req -in '" + inputs.file("req.csr") + "' -CA '" +
                               inputs.file("ca.pem") + "' -CAkey '" + inputs.file("ca.key") +
                               "' -set_serial 77 -days 30 -out '" + inputs.file("signed.pem") +
                               "'" + quiet).c_str()),
                  0);
    }

    std::vector<std::string> OutputFiles() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(out_.path))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(JobRunnerTest, CaRootThenServerCertificate)
{
    // The CA root: a plain key file and its certificate beside it.
    FillSubject("ca.runner.test");
    SetPath(KeyFilePath, out_.file("ca.p15"));
    const int32_t validFrom = CertJob.validFrom;
    const int32_t validTo = CertJob.validTo;
    {
        TestJobPage page(&host_);
        Run(JOB_CA_ROOT_CERTIFICATE, page);
        EXPECT_EQ(page.progress, AllSteps(8));
        EXPECT_EQ(page.outcome->status, 0);
        EXPECT_EQ(page.outcome->message, "NO ERRORS , code: 0");
        EXPECT_TRUE(page.outcome->reportBuilt);
        EXPECT_NE(page.outcome->report.find("ca.runner.test"), std::string::npos);
        EXPECT_EQ(page.outcome->validFrom, validFrom);
        EXPECT_EQ(page.outcome->validTo, validTo);
        EXPECT_EQ(HeaderKind(out_.file("ca.p15")), 0u);
        EXPECT_TRUE(fs::exists(out_.file("ca.crt")));
    }

    // The server certificate signed by it: ten steps, then one done.
    PrepareServerCertificate(out_.file("server.p15"), out_.file("ca.p15"));
    TestJobPage page(&host_);
    Run(JOB_SERVER_CERTIFICATE, page);
    EXPECT_EQ(page.progress, AllSteps(10));
    EXPECT_EQ(page.outcome->status, 0);
    EXPECT_EQ(page.outcome->message, "NO ERRORS , code: 0");
    EXPECT_NE(page.outcome->report.find("www.runner.test"), std::string::npos);
    EXPECT_NE(page.outcome->report.find("ca.runner.test"), std::string::npos);
    EXPECT_EQ(page.outcome->validFrom, validFrom);
    EXPECT_EQ(page.outcome->validTo, validTo);
    EXPECT_EQ(HeaderKind(out_.file("server.p15")), 1u);
    EXPECT_EQ(HeaderKind(out_.file("ca.p15")), 0u);
    EXPECT_EQ(ReportText, nullptr);
}

TEST_F(JobRunnerTest, HostKey)
{
    // The record is left as the previous job left it.
    std::strcpy(CertJob.commonName, "left over");
    CertJob.status = -5;
    SetPath(KeyFilePath, out_.file("host.p15"));
    TestJobPage page(&host_);
    Run(JOB_HOST_KEY, page);
    EXPECT_EQ(page.progress, AllSteps(2));
    EXPECT_EQ(page.outcome->status, 0);
    EXPECT_EQ(page.outcome->message, "NO ERRORS , code: 0");
    EXPECT_TRUE(page.outcome->reportBuilt);
    EXPECT_STREQ(CertJob.commonName, "left over");
    EXPECT_EQ(HeaderKind(out_.file("host.p15")), 3u);
}

TEST_F(JobRunnerTest, RequestSignedElsewhereThenImport)
{
    // The request: a plain key file and the request beside it.
    FillSubject("request.runner.test");
    SetPath(KeyFilePath, out_.file("request.p15"));
    {
        TestJobPage page(&host_);
        Run(JOB_SIGNING_REQUEST, page);
        EXPECT_EQ(page.progress, AllSteps(8));
        ASSERT_EQ(page.outcome->status, 0) << page.outcome->message;
        EXPECT_TRUE(page.outcome->reportBuilt);
        EXPECT_EQ(HeaderKind(out_.file("request.p15")), 0u);
    }

    // An outside authority signs it.
    const std::string quiet = " >/dev/null 2>&1";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Outside-CA "
                           "-days 30 -keyout '" + out_.file("outside.key") + "' -out '" +
                           out_.file("outside.pem") + "'" + quiet).c_str()),
              0);
    ASSERT_EQ(std::system(("openssl x509 -req -in '" + out_.file("request.csr") + "' -CA '" +
                           out_.file("outside.pem") + "' -CAkey '" + out_.file("outside.key") +
                           "' -set_serial 4242 -days 365 -sha256 -outform DER -out '" +
                           out_.file("signed.crt") + "'" + quiet).c_str()),
              0);

    // The import: KeyFilePath empty as the job page leaves it, then the output.
    const std::vector<unsigned char> requestKey = ReadBytes(out_.file("request.p15"));
    KeyFilePath[0] = '\0';
    SetPath(ImportKeyPath, out_.file("request.p15"));
    SetPath(ImportCertPath, out_.file("signed.crt"));
    SetPath(ImportOutputPath, out_.file("imported.p15"));
    TestJobPage page(&host_);
    Run(JOB_IMPORT_CERTIFICATE, page);
    EXPECT_EQ(page.progress, Steps(6, {1, 2, 3, 4, 6}));
    EXPECT_EQ(page.outcome->status, 0) << page.outcome->message;
    EXPECT_EQ(page.outcome->message, "NO ERRORS , code: 0 \r\n");
    EXPECT_NE(page.outcome->report.find("Outside-CA"), std::string::npos);
    EXPECT_EQ(page.outcome->keyFilePath, out_.file("imported.p15"));
    EXPECT_EQ(HeaderKind(out_.file("imported.p15")), 1u);
    EXPECT_EQ(ReadBytes(out_.file("request.p15")), requestKey);
}

TEST_F(JobRunnerTest, DispatchOnTheLowByteFirstBitFirst)
{
    struct Case {
        uint32_t jobKind;
        uint32_t runs;   // 0: no job
    };
    for (const Case &c : {Case{12, JOB_SERVER_CERTIFICATE}, Case{0x104, JOB_SERVER_CERTIFICATE},
                          Case{48, JOB_CA_ROOT_CERTIFICATE}, Case{0x100, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.jobKind);
        TempFolder folder;
        const std::string keyFile = folder.file("new.p15");
        if (c.runs == JOB_SERVER_CERTIFICATE) {
            PrepareServerCertificate(keyFile, kFixtureCaKeyFile);
        } else if (c.runs == JOB_CA_ROOT_CERTIFICATE) {
            FillSubject("ca.runner.test");
            SetPath(KeyFilePath, keyFile);
        } else {
            SetPath(KeyFilePath, keyFile);
            std::strcpy(CertJob.message, "as before");
            CertJob.status = 5;
            ReportValidFrom = 1234;
        }
        TestJobPage page(&host_);
        Run(c.jobKind, page);
        switch (c.runs) {
        case JOB_SERVER_CERTIFICATE:
            EXPECT_EQ(page.progress, AllSteps(10));
            EXPECT_EQ(page.outcome->status, 0) << page.outcome->message;
            EXPECT_EQ(HeaderKind(keyFile), 1u);
            break;
        case JOB_CA_ROOT_CERTIFICATE:
            EXPECT_EQ(page.progress, AllSteps(8));
            EXPECT_EQ(page.outcome->status, 0) << page.outcome->message;
            EXPECT_TRUE(fs::exists(folder.file("new.crt")));
            EXPECT_FALSE(fs::exists(folder.file("new.csr")));
            EXPECT_EQ(HeaderKind(keyFile), 0u);
            break;
        default:
            EXPECT_TRUE(page.progress.empty());
            EXPECT_EQ(page.outcome->status, 5);
            EXPECT_EQ(page.outcome->message, "as before");
            EXPECT_FALSE(page.outcome->reportBuilt);
            EXPECT_EQ(page.outcome->validFrom, 1234);
            EXPECT_TRUE(fs::is_empty(folder.path));
        }
    }
}

TEST_F(JobRunnerTest, FailedOperationBuildsNoReport)
{
    PrepareServerCertificate(out_.file("server.p15"), out_.file("no-such-ca.p15"));
    TestJobPage page(&host_);
    Run(JOB_SERVER_CERTIFICATE, page);
    EXPECT_EQ(page.progress, Steps(10, {1, 2, 3, 4, 10}));
    EXPECT_LT(page.outcome->status, 0);
    EXPECT_EQ(page.outcome->message.rfind("Error Getting Private Key, code: ", 0), 0u);
    EXPECT_FALSE(page.outcome->reportBuilt);
    EXPECT_FALSE(fs::exists(out_.file("server.p15")));
}

// Another program saves a file (the fixture host key) under the job's key
// file's name while the job runs: the job goes on with its own new file,
// which passes the key check and gets its header, but its name is no
// longer as the job found it, so the job fails at its end and that
// program's file stays, as it wrote it.
TEST_F(JobRunnerTest, ServerCertificateWhoseKeyFileAnotherProgramSaved)
{
    PrepareServerCertificate(out_.file("server.p15"), kFixtureCaKeyFile);
    TestJobPage page(&host_);
    page.onProgress = [&](int32_t step, int32_t total) {
        if (step == total)
            fs::copy_file(FIXTURE_DIR "/host-key.p15", out_.file("server.p15"),
                          fs::copy_options::overwrite_existing);
    };
    Run(JOB_SERVER_CERTIFICATE, page);
    EXPECT_EQ(page.progress, AllSteps(10));
    EXPECT_TRUE(page.outcome->reportBuilt);
    EXPECT_EQ(page.outcome->status, CRYPT_ERROR_WRITE);
    EXPECT_EQ(page.outcome->message, "Error adding Kestrova - header");
    EXPECT_EQ(ReadBytes(out_.file("server.p15")), ReadBytes(FIXTURE_DIR "/host-key.p15"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out_.path), fs::directory_iterator()), 1);
}

// The fixture request's key file was stored under another server password:
// the import succeeds, its output fails the check and is removed again.
TEST_F(JobRunnerTest, ImportWhoseKeyFileFailsTheCheck)
{
    SetPath(ImportKeyPath, FIXTURE_DIR "/request-key.p15");
    SetPath(ImportCertPath, FIXTURE_DIR "/request-signed.crt");
    SetPath(ImportOutputPath, out_.file("imported.p15"));
    TestJobPage page(&host_);
    Run(JOB_IMPORT_CERTIFICATE, page);
    EXPECT_EQ(page.progress, Steps(6, {1, 2, 3, 4, 6}));
    EXPECT_TRUE(page.outcome->reportBuilt);
    EXPECT_EQ(page.outcome->status, CRYPT_ERROR_WRONGKEY);
    EXPECT_EQ(page.outcome->message, "Error opening Key, check you have the right file");
    EXPECT_EQ(page.outcome->keyFilePath, "");
    EXPECT_TRUE(OutputFiles().empty());
}

// No name changes until the job has ended: at the host key's last step,
// after its key file was written, nothing stands under the key file's name
// and nothing else is in the folder; the job then ends with the key file
// and its header there.
TEST_F(JobRunnerTest, TheKeyFileIsThereOnlyOnceTheJobHasEnded)
{
    const std::string keyFile = out_.file("host.p15");
    SetPath(KeyFilePath, keyFile);
    TestJobPage page(&host_);
    std::vector<std::string> atLastStep{"not seen"};
    page.onProgress = [&](int32_t step, int32_t total) {
        if (step != total)
            return;
        atLastStep.clear();
        for (const auto &entry : fs::directory_iterator(out_.path))
            atLastStep.push_back(entry.path().filename().string());
    };
    Run(JOB_HOST_KEY, page);
    EXPECT_EQ(page.progress, AllSteps(2));
    EXPECT_EQ(page.outcome->status, 0) << page.outcome->message;
    EXPECT_TRUE(atLastStep.empty()) << atLastStep.front();
    const std::vector<unsigned char> bytes = ReadBytes(keyFile);
    ASSERT_GT(bytes.size(), 228u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 25), "Quorindelvanth101");
    EXPECT_EQ(std::distance(fs::directory_iterator(out_.path), fs::directory_iterator()), 1);
}

// A job whose password setting is missing or refused stops before it writes
// anything and sends only the done notification.
TEST_F(JobRunnerTest, PasswordSettingsMissingOrRefused)
{
    const std::string readable = "Error " + settingsPath_ +
                                 " can be read by others; make it readable by its owner alone "
                                 "(chmod 600), code: -21";
    struct Case {
        uint32_t jobKind;
        std::optional<std::string> settings;   // none: no file
        mode_t mode;
        int32_t status;
        std::string message;
    };
    const Case cases[] = {
        {JOB_SERVER_CERTIFICATE, Settings(kServerPassword, nullptr), 0600, -2,
         "Error the setting CaKeyPassword is not set in " + settingsPath_ + ", code: -2"},
        {JOB_HOST_KEY, std::nullopt, 0, -2,
         "Error the setting ServerKeyPassword is not set: " + settingsPath_ +
             " does not exist, code: -2"},
        {JOB_CA_ROOT_CERTIFICATE, Settings(kServerPassword, kCaPassword), 0640, -21, readable},
        {JOB_SIGNING_REQUEST, Settings("", kCaPassword), 0600, -2,
         "Error the setting ServerKeyPassword is not set in " + settingsPath_ + ", code: -2"},
        {JOB_IMPORT_CERTIFICATE, Settings(kServerPassword, kCaPassword), 0604, -21, readable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jobKind);
        if (c.settings)
            WriteSettings(*c.settings, c.mode);
        else
            fs::remove(settingsPath_);
        FillSubject("www.runner.test");
        SetPath(KeyFilePath, out_.file("new.p15"));
        SetPath(CaKeyFilePath, kFixtureCaKeyFile);
        SetPath(ImportKeyPath, FIXTURE_DIR "/request-key.p15");
        SetPath(ImportCertPath, FIXTURE_DIR "/request-signed.crt");
        SetPath(ImportOutputPath, out_.file("imported.p15"));
        TestJobPage page(&host_);
        Run(c.jobKind, page);
        EXPECT_TRUE(page.progress.empty());
        EXPECT_EQ(page.outcome->status, c.status);
        EXPECT_EQ(page.outcome->message, c.message);
        EXPECT_FALSE(page.outcome->reportBuilt);
        EXPECT_TRUE(OutputFiles().empty());
    }
}

// The page's window goes away while the job runs (the wizard was closed): the
// job runs to its end and nothing reaches the window any more.
TEST_F(JobRunnerTest, ReceiverGoneMidJob)
{
    SetPath(KeyFilePath, out_.file("host.p15"));
    TestJobPage page(&host_);
    page.onProgress = [&](int32_t step, int32_t) {
        if (step == 1)
            page.DestroyWindow();
    };
    JobPageWindow = page.m_hWnd;
    const HANDLE thread = CreateThread(nullptr, 0, JobThreadProc,
                                       reinterpret_cast<void *>(uintptr_t{JOB_HOST_KEY}), 0,
                                       nullptr);
    ASSERT_NE(thread, nullptr);
    CloseHandle(thread);
    ASSERT_TRUE(platform::test::WaitForThreads(60000));
    EXPECT_EQ(page.progress, Steps(2, {1}));
    EXPECT_EQ(page.doneCount, 0);
    EXPECT_EQ(CertJob.status, 0);
    EXPECT_EQ(HeaderKind(out_.file("host.p15")), 3u);
    std::free(ReportText);
    ReportText = nullptr;
}

// A job that fails at any step, the operation, the key check or the header,
// leaves the file it would have written as it was: an existing key file keeps
// its bytes and mode, a new one is not there, and nothing else is left in the
// folder. A full disk is a file-size limit set while the runner waits on a
// progress step. A key file that another program wrote into meanwhile
// keeps that program's bytes, and the job fails at its end.
TEST_F(JobRunnerTest, FailedJobLeavesItsFilesAsTheyWere)
{
    // A write past the limit fails with EFBIG instead of ending the process.
    struct sigaction ignore {}, savedAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
    struct rlimit savedLimit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &savedLimit), 0);

    TempFolder inputs;
    ASSERT_NO_FATAL_FAILURE(MakeSignedRequest(inputs));

    enum Cause { kOperation, kFullFrom, kSwapAtEnd };
    struct Case {
        const char *name;
        uint32_t jobKind;
        std::string target;   // the key file's name
        Cause cause;
        int32_t step;         // kFullFrom: the step from which the disk is full
        std::string message;  // "%P": the key file's path
        int32_t status;       // 0: any failure
        std::string existing; // the existing key file's contents come from here
    };
    const std::string keyCheck = "Error opening Key, check you have the right file";
    const std::string noHeader = "Error writing file %P , code: -42";
    const Case cases[] = {
        {"server: wrong CA password", JOB_SERVER_CERTIFICATE, "s.p15", kOperation, 0,
         "Error Getting Private Key, code: -22", CRYPT_ERROR_WRONGKEY, ""},
        {"server: disk full at the key file", JOB_SERVER_CERTIFICATE, "s.p15", kFullFrom, 9,
         "Error Closing Key , code: -42", -42, ""},
        {"server: another program's key file at the end", JOB_SERVER_CERTIFICATE, "s.p15",
         kSwapAtEnd, 0, "Error adding Kestrova - header", CRYPT_ERROR_WRITE, ""},
        {"server: header failing", JOB_SERVER_CERTIFICATE, "s.p15", kFullFrom, 10,
         "Error adding Kestrova - header", -42, ""},
        {"host key: header failing", JOB_HOST_KEY, "h.p15", kFullFrom, 2, noHeader, -42, ""},
        {"import: key check failing", JOB_IMPORT_CERTIFICATE, "i.p15", kOperation, 0, keyCheck,
         CRYPT_ERROR_WRONGKEY, ""},
        {"import: header failing", JOB_IMPORT_CERTIFICATE, "i.p15", kFullFrom, 6, noHeader, -42,
         ""},
        {"import over the request's key file: header failing", JOB_IMPORT_CERTIFICATE, "req.p15",
         kFullFrom, 6, noHeader, -42, inputs.file("req.p15")},
    };
    for (const Case &c : cases) {
        for (const bool existed : {false, true}) {
            if (!existed && !c.existing.empty())
                continue;  // the import reads this very file
            SCOPED_TRACE(std::string(c.name) + (existed ? ", key file existed" : ", new key file"));
            TempFolder folder;
            const std::string keyFile = folder.file(c.target);
            if (existed) {
                if (c.existing.empty())
                    std::ofstream(keyFile) << "the user's own " << c.target;
                else
                    fs::copy_file(c.existing, keyFile);
                ASSERT_EQ(chmod(keyFile.c_str(), 0640), 0);
            }
            std::map<std::string, std::pair<std::vector<unsigned char>, fs::perms>> before;
            for (const auto &entry : fs::directory_iterator(folder.path))
                before[entry.path().filename().string()] = {ReadBytes(entry.path().string()),
                                                            entry.status().permissions()};

            WriteSettings(Settings(kServerPassword, c.cause == kOperation &&
                                                            c.jobKind == JOB_SERVER_CERTIFICATE
                                                        ? "not-the-fixture-ca-pw"
                                                        : kCaPassword),
                          0600);
            KeyFilePath[0] = '\0';
            if (c.jobKind == JOB_SERVER_CERTIFICATE)
                PrepareServerCertificate(keyFile, kFixtureCaKeyFile);
            if (c.jobKind == JOB_HOST_KEY)
                SetPath(KeyFilePath, keyFile);
            const bool fixtureRequest = c.cause == kOperation;  // another server password
            SetPath(ImportKeyPath, c.existing.empty()
                                       ? (fixtureRequest ? std::string(FIXTURE_DIR "/request-key.p15")
                                                         : inputs.file("req.p15"))
                                       : keyFile);
            SetPath(ImportCertPath, fixtureRequest ? std::string(FIXTURE_DIR "/request-signed.crt")
                                                   : inputs.file("signed.pem"));
            SetPath(ImportOutputPath, keyFile);

            TestJobPage page(&host_);
            page.onProgress = [&](int32_t step, int32_t total) {
                if (c.cause == kFullFrom && step == c.step) {
                    struct rlimit limit = savedLimit;
                    limit.rlim_cur = 16;
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
                if (c.cause == kSwapAtEnd && step == total)
                    fs::copy_file(FIXTURE_DIR "/host-key.p15", keyFile,
                                  fs::copy_options::overwrite_existing);
            };
            Run(c.jobKind, page);
            setrlimit(RLIMIT_FSIZE, &savedLimit);

            std::string message = c.message;
            if (const size_t at = message.find("%P"); at != std::string::npos)
                message.replace(at, 2, keyFile);
            EXPECT_EQ(page.outcome->message, message);
            EXPECT_LT(page.outcome->status, 0);
            if (c.status != 0) {
                EXPECT_EQ(page.outcome->status, c.status);
            }
            std::map<std::string, std::pair<std::vector<unsigned char>, fs::perms>> after;
            for (const auto &entry : fs::directory_iterator(folder.path))
                after[entry.path().filename().string()] = {ReadBytes(entry.path().string()),
                                                           entry.status().permissions()};
            if (c.cause == kSwapAtEnd) {
                ASSERT_EQ(after.count(c.target), 1u);
                EXPECT_EQ(after[c.target].first, ReadBytes(FIXTURE_DIR "/host-key.p15"));
                before[c.target].first = after[c.target].first;
                before[c.target].second = after[c.target].second;
            }
            EXPECT_TRUE(after == before) << after.size() << " entries, " << before.size()
                                         << " before";
        }
    }
    sigaction(SIGXFSZ, &savedAction, nullptr);
}

// An import whose output name the key file's buffer cannot hold whole is
// refused before anything is written: the header never goes onto whatever
// file a cut name would name.
TEST_F(JobRunnerTest, ImportOutputThatTheKeyFileCannotHoldIsRefused)
{
    TempFolder inputs;
    ASSERT_NO_FATAL_FAILURE(MakeSignedRequest(inputs));
    // Cut to the key file's buffer, the name would name this existing file.
    const std::string folder = out_.path.string();
    const std::string cut = out_.file(std::string(sizeof(KeyFilePath) - folder.size() - 2, 'k'));
    ASSERT_EQ(cut.size(), sizeof(KeyFilePath) - 1);
    std::ofstream(cut) << "another file";
    const std::string output = cut + ".p15";
    KeyFilePath[0] = '\0';
    SetPath(ImportKeyPath, inputs.file("req.p15"));
    SetPath(ImportCertPath, inputs.file("signed.pem"));
    SetPath(ImportOutputPath, output);

    TestJobPage page(&host_);
    Run(JOB_IMPORT_CERTIFICATE, page);
    EXPECT_EQ(page.outcome->status, -2);
    EXPECT_TRUE(page.progress.empty());
    EXPECT_FALSE(page.outcome->reportBuilt);
    // The message names the path, as much of it as the message holds, and
    // ends with the code.
    const std::string &message = page.outcome->message;
    EXPECT_TRUE(message.starts_with("Error Bad path/filename (to long) " + folder + "/kkk"))
        << message;
    EXPECT_TRUE(message.ends_with(", code: -2")) << message;
    EXPECT_EQ(page.outcome->keyFilePath, "");
    const std::vector<unsigned char> other = ReadBytes(cut);
    EXPECT_EQ(std::string(other.begin(), other.end()), "another file");
    EXPECT_EQ(OutputFiles().size(), 1u);
}

// Through the runner, every file of a job follows one rule: a key file
// reached through a link gets its key, certificate and header where the link
// leads, and the link stays; a certificate file that is the job's own key
// file, a read-only key file and a link that leads nowhere are refused, and
// the job's folders stay as they were. Each row writes in here/, a link's
// file is in other/.
TEST_F(JobRunnerTest, EveryTargetFollowsTheFileRule)
{
    TempFolder inputs;
    ASSERT_NO_FATAL_FAILURE(MakeSignedRequest(inputs));
    struct Folders {
        std::string here, other;
    };
    using Step = std::function<void(const Folders &)>;
    struct Row {
        const char *name;
        uint32_t jobKind;
        Step prepare;        // the names, and the path buffers as the job page fills them
        bool ordinaryUser;   // run with an ordinary user's rights
        int32_t status;
        std::string message; // "%H" stands for here/
        std::function<void(const Folders &, const Outcome &)> check;  // after a success
    };
    const auto server = [](const Folders &f) {
        FillSubject("www.runner.test");
        SetPath(KeyFilePath, f.here + "/s.p15");
        SetPath(CaKeyFilePath, std::string(kFixtureCaKeyFile));
    };
    const auto hostKey = [](const Folders &f) { SetPath(KeyFilePath, f.here + "/h.p15"); };
    const auto caRoot = [](const Folders &f) {
        FillSubject("ca.runner.test");
        SetPath(KeyFilePath, f.here + "/ca.p15");
    };
    const auto import = [&inputs](const Folders &f) {
        KeyFilePath[0] = '\0';
        SetPath(ImportKeyPath, inputs.file("req.p15"));
        SetPath(ImportCertPath, inputs.file("signed.pem"));
        SetPath(ImportOutputPath, f.here + "/i.p15");
    };
    const auto linkElsewhere = [](const std::string &name, Step job) {
        return [=](const Folders &f) {
            std::ofstream(f.other + "/" + name) << "earlier " << name;
            fs::create_symlink("../other/" + name, f.here + "/" + name);
            job(f);
        };
    };
    const auto readOnly = [](const std::string &name, Step job) {
        return [=](const Folders &f) {
            std::ofstream(f.here + "/" + name) << "earlier " << name;
            ASSERT_EQ(chmod((f.here + "/" + name).c_str(), 0444), 0);
            job(f);
        };
    };
    // The key file with its header in other/, the link to it in here/, and
    // the certificate in it the one the report describes.
    const auto headedElsewhere = [](const std::string &name, uint32_t kind, bool certificate) {
        return [=](const Folders &f, const Outcome &outcome) {
            ASSERT_TRUE(fs::is_symlink(f.here + "/" + name));
            EXPECT_EQ(fs::read_symlink(f.here + "/" + name), "../other/" + name);
            EXPECT_EQ(HeaderKind(f.other + "/" + name), kind);
            EXPECT_EQ(fs::status(f.other + "/" + name).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write);
            if (certificate) {
                const std::string stored = StoredFingerprintBehindHeader(f.other + "/" + name,
                                                                         kServerPassword);
                ASSERT_FALSE(stored.empty());
                EXPECT_NE(outcome.report.find("SHA Fingerprint: " + stored), std::string::npos)
                    << outcome.report;
            }
        };
    };
    const Row rows[] = {
        {"server: key file linked elsewhere", JOB_SERVER_CERTIFICATE,
         linkElsewhere("s.p15", server), false, 0, "NO ERRORS , code: 0",
         headedElsewhere("s.p15", 1, true)},
        {"host key: key file linked elsewhere", JOB_HOST_KEY, linkElsewhere("h.p15", hostKey),
         false, 0, "NO ERRORS , code: 0", headedElsewhere("h.p15", 3, false)},
        {"import: output linked elsewhere", JOB_IMPORT_CERTIFICATE,
         linkElsewhere("i.p15", import), false, 0, "NO ERRORS , code: 0 \r\n",
         [&](const Folders &f, const Outcome &outcome) {
             headedElsewhere("i.p15", 1, true)(f, outcome);
             EXPECT_EQ(outcome.keyFilePath, f.here + "/i.p15");
         }},
        {"CA root: certificate file that is the job's key file", JOB_CA_ROOT_CERTIFICATE,
         [&](const Folders &f) {
             std::ofstream(f.here + "/ca.p15") << "earlier CA key";
             fs::create_symlink("ca.p15", f.here + "/ca.crt");
             caRoot(f);
         },
         false, -40, "Error Opening file , code: -40", nullptr},
        {"server: read-only key file", JOB_SERVER_CERTIFICATE, readOnly("s.p15", server), true,
         -21, "Error Open or add key info, code: -21", nullptr},
        {"import: read-only output", JOB_IMPORT_CERTIFICATE, readOnly("i.p15", import), true, -40,
         "Error Opening output file name %H/i.p15, code: -40 \r\n make sure you have proper "
         "permissions",
         nullptr},
        {"host key: key file linked to nowhere", JOB_HOST_KEY,
         [&](const Folders &f) {
             fs::create_symlink("../other/none.p15", f.here + "/h.p15");
             hostKey(f);
         },
         false, -40, "Error Opening Key file %H/h.p15, code: -40", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ordinaryUser && !filetest::OrdinaryUserUnavailable().empty()) {
            std::cout << "[ SKIPPED  ] " << row.name << ": "
                      << filetest::OrdinaryUserUnavailable() << "\n";
            continue;
        }
        TempFolder folder;
        const Folders f{folder.file("here"), folder.file("other")};
        fs::create_directory(f.here);
        fs::create_directory(f.other);
        row.prepare(f);
        if (row.ordinaryUser) {
            for (const std::string &path : {folder.path.string(), config_.path.string(),
                                            inputs.path.string()})
                filetest::GiveToOrdinaryUser(path);
        }
        const auto beforeHere = filetest::Snapshot(f.here);
        const auto beforeOther = filetest::Snapshot(f.other);

        TestJobPage page(&host_);
        {
            std::optional<filetest::OrdinaryUserRights> rights;
            if (row.ordinaryUser)
                rights.emplace();
            ASSERT_TRUE(!rights || rights->taken());
            Run(row.jobKind, page);
        }
        std::string message = row.message;
        if (const size_t at = message.find("%H"); at != std::string::npos)
            message.replace(at, 2, f.here);
        EXPECT_EQ(page.outcome->status, row.status) << page.outcome->message;
        EXPECT_EQ(page.outcome->message, message);
        if (row.status < 0) {
            EXPECT_EQ(filetest::Snapshot(f.here), beforeHere);
            EXPECT_EQ(filetest::Snapshot(f.other), beforeOther);
        } else {
            row.check(f, *page.outcome);
            EXPECT_EQ(filetest::Snapshot(f.other).size(), 1u);
        }
    }
}

}  // namespace
