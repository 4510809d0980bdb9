// SSH server host key: a new RSA key pair stored under the label and the
// password in a new key file.
#include "cert_ops.h"
#include "transaction.h"

#include <cstring>

int32_t CreateHostKey(CertJobRecord *job, const char *password, const char *label,
                      const char *keyFile, ProgressCallback progress)
{
    constexpr int32_t kSteps = 2;

    int status = CheckPathLength(keyFile);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Bad path/filename (to long) go back , code: %i", status);
        return status;
    }

    CRYPT_CONTEXT key;
    status = cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Creating Context, code: %i", status);
        return status;
    }

    status = cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, label,
                                     static_cast<int>(std::strlen(label)));
    if (status < 0) {
        cryptDestroyContext(key);
        SetJobOutcome(job, status, "Error Setting Attribute String, code: %i", status);
        return status;
    }

    status = cryptGenerateKey(key);
    if (status < 0) {
        cryptDestroyContext(key);
        SetJobOutcome(job, status, "Error Generating Key, code: %i", status);
        return status;
    }
    ReportStep(progress, 1, kSteps);

    // The key file stays as it was until the operation (run by the job
    // runner: the whole job) has succeeded.
    JobFiles files;
    files->Hold({keyFile});
    CRYPT_KEYSET keyset = CRYPT_ERROR;
    status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyFile,
                             CRYPT_KEYOPT_CREATE);
    if (status < 0) {
        cryptDestroyContext(key);
        SetJobOutcome(job, status, "Error Opening Key file %s, code: %i", keyFile, status);
        return status;
    }

    status = cryptAddPrivateKey(keyset, key, password);
    if (status < 0) {
        cryptKeysetClose(keyset);
        cryptDestroyContext(key);
        SetJobOutcome(job, status, "Error Adding Key, code: %i", status);
        return status;
    }

    // Closing the key set writes the key file.
    status = cryptKeysetClose(keyset);
    if (status < 0) {
        cryptDestroyContext(key);
        SetJobOutcome(job, status, "Error Closing Key , code: %i", status);
        return status;
    }
    ReportStep(progress, 2, kSteps);

    files->OnCommitFailure([job] {
        SetJobOutcome(job, CRYPT_ERROR_WRITE, "Error Closing Key , code: %i", CRYPT_ERROR_WRITE);
    });
    if (!files.Commit()) {
        cryptDestroyContext(key);
        return job->status;
    }
    SetJobOutcome(job, CRYPT_OK, "NO ERRORS , code: %i", CRYPT_OK);
    return key;
}
