// Runs one job of the wizard in a program of its own, as the job page runs
// it: the job record and the path buffers filled, the job runner started on
// a thread of its own, and a small receiver window on the user-interface
// thread that answers the runner's progress and done notifications. For the
// tests that kill a job at any moment, or trace what it does to the file
// system, with a library preloaded (second_program_preload):
//
//   job_driver ca KEYFILE
//   job_driver request KEYFILE
//   job_driver host KEYFILE
//   job_driver server KEYFILE CAKEYFILE
//   job_driver import REQUESTKEYFILE CERTFILE OUTPUT
//
// The key passwords are read by the runner from the settings file, as in the
// wizard ($XDG_CONFIG_HOME/quorindelvanth/keys.ini). Prints the job's status, a
// new line and its message once the runner has sent its done notification;
// exits with 0 once the job has run, whatever its outcome, 2 on wrong
// arguments and 3 when the runner did not end.
#include <QApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "cert_ops.h"
#include "helper_ops_certs.h"
#include "job_runner.h"
#include "platform.h"
#include "test_seam.h"

namespace {

// The receiver: answers progress with 0 (go on) and, on done, reads the
// outcome and releases the report, as the job page does.
class Receiver : public CWnd {
public:
    std::optional<std::string> outcome;

    // Not made (no window) it gets nothing, and the driver reports no end.
    explicit Receiver(CWnd *parent) { Create("STATIC", "", 0, CRect(0, 0, 10, 10), parent, 1); }
    ~Receiver() override
    {
        if (m_hWnd != nullptr)
            DestroyWindow();
    }

    const MessageMap *GetMessageMap() const override
    {
        static const MessageMap map{CWnd::GetMessageMap(),
                                    {MapMessage(WM_JOB_DONE, &Receiver::OnJobDone),
                                     MapMessage(WM_JOB_PROGRESS, &Receiver::OnJobProgress)}};
        return &map;
    }

private:
    LRESULT OnJobProgress(WPARAM, LPARAM) { return 0; }
    LRESULT OnJobDone(WPARAM, LPARAM)
    {
        outcome = std::to_string(CertJob.status) + "\n" + CertJob.message;
        std::free(ReportText);
        ReportText = nullptr;
        return 0;
    }
};

// Copies a path into one of the runner's buffers; false when it does not fit.
template <size_t N>
bool SetPath(char (&buffer)[N], const char *path)
{
    if (std::strlen(path) >= N)
        return false;
    std::strcpy(buffer, path);
    return true;
}

// The job page's subject and validity.
void FillSubject(const char *commonName) { CertJob = opscerts::FilledJob(commonName); }

// Fills the record and the buffers for the job named on the command line;
// the job kind, or 0 when the arguments do not fit it.
uint32_t Prepare(int argc, char **argv)
{
    std::memset(&CertJob, 0, sizeof(CertJob));
    KeyFilePath[0] = CaKeyFilePath[0] = '\0';
    ImportKeyPath[0] = ImportCertPath[0] = ImportOutputPath[0] = '\0';
    ReportText = nullptr;
    if (argc < 3)
        return 0;
    const std::string kind = argv[1];
    uint32_t job = 0;
    bool fits = false;
    if (kind == "ca" && argc == 3) {
        FillSubject("ca.driver.test");
        job = JOB_CA_ROOT_CERTIFICATE;
        fits = SetPath(KeyFilePath, argv[2]);
    } else if (kind == "request" && argc == 3) {
        FillSubject("request.driver.test");
        job = JOB_SIGNING_REQUEST;
        fits = SetPath(KeyFilePath, argv[2]);
    } else if (kind == "host" && argc == 3) {
        job = JOB_HOST_KEY;
        fits = SetPath(KeyFilePath, argv[2]);
    } else if (kind == "server" && argc == 4) {
        FillSubject("www.driver.test");
        job = JOB_SERVER_CERTIFICATE;
        fits = SetPath(KeyFilePath, argv[2]) && SetPath(CaKeyFilePath, argv[3]);
    } else if (kind == "import" && argc == 5) {
        job = JOB_IMPORT_CERTIFICATE;
        fits = SetPath(ImportKeyPath, argv[2]) && SetPath(ImportCertPath, argv[3]) &&
               SetPath(ImportOutputPath, argv[4]);
    }
    return fits ? job : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const uint32_t kind = Prepare(argc, argv);
    if (kind == 0) {
        std::fprintf(stderr,
                     "usage: %s ca|request|host KEYFILE | server KEYFILE CAKEYFILE | "
                     "import REQUESTKEYFILE CERTFILE OUTPUT\n",
                     argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (InitCryptLibrary() < 0)
        return 3;

    int result = 3;
    {
        CPropertySheet host("Job driver");
        host.Create();
        Receiver page(&host);
        JobPageWindow = page.m_hWnd;
        const HANDLE thread = CreateThread(nullptr, 0, JobThreadProc,
                                           reinterpret_cast<void *>(uintptr_t{kind}), 0, nullptr);
        if (thread != nullptr) {
            CloseHandle(thread);
            if (platform::test::WaitForThreads(120000) && page.outcome) {
                std::printf("%s", page.outcome->c_str());
                result = 0;
            }
        }
        JobPageWindow = nullptr;
        host.DestroyWindow();
    }
    cryptEnd();
    return result;
}
