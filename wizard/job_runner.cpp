// The job runner. It runs on its own thread and shares the job record, the
// path buffers and the report globals with the user-interface thread without
// locks: the job page writes the inputs before it starts the thread, the
// runner writes the outcome before its done notification, and the page reads
// it while handling that notification, with the runner blocked in the send.
// After the send the runner touches nothing shared.
#include "job_runner.h"

#include <cstring>

#include "cert_ops.h"
#include "crypt_api.h"
#include "transaction.h"
#include "key_settings.h"

HWND JobPageWindow = nullptr;

namespace {

// What one job holds until its end.
struct JobState {
    KeyPasswords passwords;                 // wiped when the job ends
    CRYPT_CONTEXT checkedKey = CRYPT_ERROR; // the key the key check loaded
    bool keyLoaded = false;
    CRYPT_CONTEXT hostKey = CRYPT_ERROR;    // the host key of a host-key job
    bool hostKeyMade = false;

    // The end-of-job releases; their results are not used.
    void Release()
    {
        if (keyLoaded)
            cryptDestroyContext(checkedKey);
        keyLoaded = false;
        if (hostKeyMade)
            cryptDestroyContext(hostKey);
        hostKeyMade = false;
        passwords.Clear();
    }
};

bool Failed()
{
    return CertJob.status < 0;
}

// Reads the passwords the job needs before anything is written; on failure
// the job record already says which setting or which file is wrong.
bool LoadPasswords(JobState *job, unsigned needed)
{
    return LoadKeyPasswords(&CertJob, KeySettingsPath(), needed, &job->passwords) >= 0;
}

// Opens the key file just written with the label and the server-key
// password, as the appliance will; the file must still be a plain key set.
bool CheckKeyFile(JobState *job, const char *keyFile)
{
    const int32_t status =
        LoadPrivateKey(&job->checkedKey, keyFile, kKeyLabel, job->passwords.server.c_str());
    CertJob.status = status;
    if (status == CRYPT_OK)
        job->keyLoaded = true;
    if (status < 0) {
        SetJobOutcome(&CertJob, status, "Error opening Key, check you have the right file");
        return false;
    }
    return true;
}

void RunServerCertificate(JobState *job)
{
    if (!LoadPasswords(job, kNeedServerKeyPassword | kNeedCaKeyPassword))
        return;
    const int32_t certificate = CreateServerCertificate(
        &CertJob, job->passwords.server.c_str(), kKeyLabel, KeyFilePath,
        job->passwords.ca.c_str(), kKeyLabel, CaKeyFilePath, ReportProgress);
    if (Failed())
        return;
    BuildCertificateReport(&ReportText, certificate, &ReportValidFrom, &ReportValidTo);
    if (Failed())
        return;
    if (!CheckKeyFile(job, KeyFilePath))
        return;
    const int32_t status = AddKeyFileHeader(&CertJob, KeyFilePath, KEYFILE_KIND_CERTIFICATE);
    CertJob.status = status;
    if (status < 0)
        SetJobOutcome(&CertJob, status, "Error adding Kestrova - header");
}

void RunHostKey(JobState *job)
{
    if (!LoadPasswords(job, kNeedServerKeyPassword))
        return;
    const int32_t key = CreateHostKey(&CertJob, job->passwords.server.c_str(), kKeyLabel,
                                      KeyFilePath, ReportProgress);
    if (Failed())
        return;
    job->hostKey = key;
    job->hostKeyMade = true;
    BuildHostKeyReport(&ReportText, key);
    if (Failed())
        return;
    // A failure stands in the job record as the header writer put it there.
    AddKeyFileHeader(&CertJob, KeyFilePath, KEYFILE_KIND_HOSTKEY);
}

void RunCaRootCertificate(JobState *job)
{
    if (!LoadPasswords(job, kNeedCaKeyPassword))
        return;
    const int32_t certificate = CreateCaRootCertificate(
        &CertJob, job->passwords.ca.c_str(), kKeyLabel, KeyFilePath, ReportProgress);
    if (Failed())
        return;
    // The CA root key file stays a plain key file: the server certificate
    // job reads it later.
    BuildCertificateReport(&ReportText, certificate, &ReportValidFrom, &ReportValidTo);
}

void RunSigningRequest(JobState *job)
{
    if (!LoadPasswords(job, kNeedServerKeyPassword))
        return;
    const int32_t request = CreateSigningRequest(&CertJob, job->passwords.server.c_str(),
                                                 kKeyLabel, KeyFilePath, ReportProgress);
    if (Failed())
        return;
    // The request's key file stays a plain key file: the import copies it.
    BuildCertificateReport(&ReportText, request, &ReportValidFrom, &ReportValidTo);
}

void RunImport(JobState *job)
{
    // The output's name becomes the key file's name for the header and the
    // final instructions; one that the key file's buffer cannot hold whole
    // is refused before anything is written, never cut to another name.
    const std::size_t outputLength = strnlen(ImportOutputPath, sizeof(ImportOutputPath));
    if (outputLength >= sizeof(KeyFilePath)) {
        const int length = static_cast<int>(outputLength);
        SetJobOutcome(&CertJob, OPS_ERROR_PATH,
                      "Error Bad path/filename (to long) %.*s go back , code: %i", length,
                      ImportOutputPath, OPS_ERROR_PATH);
        return;
    }
    if (!LoadPasswords(job, kNeedServerKeyPassword))
        return;
    const int32_t certificate = ImportSignedCertificate(&CertJob, ImportKeyPath, ImportCertPath,
                                                        ImportOutputPath, ReportProgress);
    if (Failed())
        return;
    BuildCertificateReport(&ReportText, certificate, &ReportValidFrom, &ReportValidTo);
    if (Failed())
        return;
    if (!CheckKeyFile(job, ImportOutputPath))
        return;
    // From here on KeyFilePath names the import's output, for the header and
    // for the final instructions (it fits: checked before the job).
    std::memcpy(KeyFilePath, ImportOutputPath, outputLength);
    KeyFilePath[outputLength] = '\0';
    CertJob.status = AddKeyFileHeader(&CertJob, KeyFilePath, KEYFILE_KIND_CERTIFICATE);
}

}  // namespace

int32_t ReportProgress(int32_t step, int32_t total)
{
    return static_cast<int32_t>(SendMessage(JobPageWindow, WM_JOB_PROGRESS,
                                            static_cast<WPARAM>(static_cast<uint32_t>(step)),
                                            static_cast<LPARAM>(total)));
}

DWORD JobThreadProc(void *param)
{
    const auto kind = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(param) & 0xFF);
    {
        // No file the job writes changes until the whole job, key check and
        // header included, has succeeded; then all of them change at once.
        Transaction files;
        CurrentTransaction current(files);
        JobState job;
        if ((kind & JOB_SERVER_CERTIFICATE) != 0)
            RunServerCertificate(&job);
        else if ((kind & JOB_HOST_KEY) != 0)
            RunHostKey(&job);
        else if ((kind & JOB_CA_ROOT_CERTIFICATE) != 0)
            RunCaRootCertificate(&job);
        else if ((kind & JOB_SIGNING_REQUEST) != 0)
            RunSigningRequest(&job);
        else if ((kind & JOB_IMPORT_CERTIFICATE) != 0)
            RunImport(&job);
        // A commit that fails is reported by the job's last step that wrote
        // a file, as its failed write; the server certificate's header in the
        // runner's own words.
        if (!Failed() && !files.Commit() && (kind & JOB_SERVER_CERTIFICATE) != 0)
            SetJobOutcome(&CertJob, CertJob.status, "Error adding Kestrova - header");
        job.Release();
    }
    // The page reads the outcome while it handles this; nothing shared is
    // touched once it returns. A page whose window is gone gets nothing.
    SendMessage(JobPageWindow, WM_JOB_DONE, 0, 0);
    return 0;
}
