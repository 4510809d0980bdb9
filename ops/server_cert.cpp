// SSL server certificate: a new RSA key pair in a new key file and a
// certificate for it, made from a signed request and signed with the key of
// a CA root key file that this program made earlier.
#include <cstring>
#include <ctime>

#include "cert_ops.h"
#include "transaction.h"

namespace {

constexpr int32_t kSteps = 10;

}  // namespace

int32_t CreateServerCertificate(CertJobRecord *job, const char *password, const char *label,
                                const char *keyFile, const char *caPassword,
                                const char *caLabel, const char *caKeyFile,
                                ProgressCallback progress) {
    // Path checks, before anything is made: the CA root key file first.
    int32_t status = CheckPathLength(caKeyFile);
    if (status >= 0) status = CheckPathLength(keyFile);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Bad path/filename (to long) go back , code: %i",
                      status);
        return status;
    }
    // The new key file stays as it was until the operation (run by the job
    // runner: the whole job) has succeeded. The CA root key file is read
    // once this job holds its names, so that no other job changes it
    // meanwhile.
    JobFiles files;
    files->Hold({keyFile}, {caKeyFile});
    // The new key file would take the place of the CA root key: refused,
    // whichever names lead to that one file.
    if (files->SameFile(keyFile, caKeyFile)) {
        SetJobOutcome(job, OPS_ERROR_PATH,
                      "Error Bad path/filename (same as CA root file) go back , code: %i",
                      OPS_ERROR_PATH);
        return OPS_ERROR_PATH;
    }

    CRYPT_CONTEXT key = CRYPT_ERROR;
    CRYPT_KEYSET keyset = CRYPT_ERROR;
    CRYPT_CERTIFICATE request = CRYPT_ERROR;
    CRYPT_CONTEXT caKey = CRYPT_ERROR;
    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    bool haveKey = false, haveKeyset = false, haveRequest = false, haveCaKey = false,
         haveCert = false;
    const char *failText = nullptr;

    // From the key pair to the certificate in the key file; each failure
    // leaves its text and status, and the cleanup follows.
    [&] {
        // Key pair.
        status = cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA);
        if (status < 0) {
            failText = "Error Generating Key , code: %i";
            return;
        }
        haveKey = true;
        cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, label,
                                static_cast<int>(std::strlen(label)));
        status = cryptGenerateKey(key);
        if (status < 0) {
            failText = "Error Generating Key , code: %i";
            return;
        }
        ReportStep(progress, 1, kSteps);

        // New key file, kept open until the cleanup.
        status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyFile,
                                 CRYPT_KEYOPT_CREATE);
        if (status >= 0) {
            haveKeyset = true;
            status = cryptAddPrivateKey(keyset, key, password);
        }
        if (status < 0) {
            failText = "Error Open or add key info, code: %i";
            return;
        }
        ReportStep(progress, 2, kSteps);

        // Request for the new key with the job's subject.
        status = cryptCreateCert(&request, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST);
        if (status < 0) {
            failText = "Error Signing Cert, code: %i";
            return;
        }
        haveRequest = true;
        cryptSetAttribute(request, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key);
        SetCertificateSubject(request, job);
        ReportStep(progress, 3, kSteps);

        // Signed with the new key itself.
        status = cryptSignCert(request, key);
        if (status < 0) {
            failText = "Error Signing Cert, code: %i";
            return;
        }
        ReportStep(progress, 4, kSteps);

        // The CA root key, with the CA certificate stored beside it.
        status = LoadPrivateKey(&caKey, caKeyFile, caLabel, caPassword);
        if (status < 0) {
            failText = "Error Getting Private Key, code: %i";
            return;
        }
        haveCaKey = true;
        ReportStep(progress, 5, kSteps);

        // The certificate.
        status = cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE);
        if (status < 0) {
            failText = "Error Creating Cert, code: %i";
            return;
        }
        haveCert = true;
        ReportStep(progress, 6, kSteps);

        // Subject and key from the request; the job's validity.
        cryptSetAttribute(cert, CRYPT_CERTINFO_CERTREQUEST, request);
        const time_t validFrom = static_cast<time_t>(job->validFrom);
        const time_t validTo = static_cast<time_t>(job->validTo);
        cryptSetAttributeString(cert, CRYPT_CERTINFO_VALIDFROM, &validFrom,
                                static_cast<int>(sizeof validFrom));
        cryptSetAttributeString(cert, CRYPT_CERTINFO_VALIDTO, &validTo,
                                static_cast<int>(sizeof validTo));
        ReportStep(progress, 7, kSteps);

        // Signed with the CA root key.
        status = cryptSignCert(cert, caKey);
        if (status < 0) {
            failText = "Error Signing Cert, Check DN information:  code: %i";
            return;
        }
        ReportStep(progress, 8, kSteps);

        // The certificate beside the new private key.
        status = cryptAddPublicKey(keyset, cert);
        if (status < 0) {
            failText = "Error Adding Key, code: %i";
            return;
        }
        ReportStep(progress, 9, kSteps);
    }();

    // Cleanup; closing the keyset writes the new key file. A key file that
    // could not be written fails the job that had succeeded so far: the file
    // on disk is the one from before the job.
    if (haveKeyset) {
        const int32_t closeStatus = cryptKeysetClose(keyset);
        if (closeStatus < 0 && failText == nullptr) {
            status = closeStatus;
            failText = "Error Closing Key , code: %i";
        }
    }
    if (failText != nullptr) SetJobOutcome(job, status, failText, status);
    if (haveCaKey) cryptDestroyContext(caKey);
    if (haveRequest) cryptDestroyCert(request);
    if (haveKey) cryptDestroyContext(key);
    if (failText != nullptr && haveCert) cryptDestroyCert(cert);
    ReportStep(progress, 10, kSteps);

    // Outcome.
    if (failText != nullptr) return status;
    files->OnCommitFailure([job] {
        SetJobOutcome(job, CRYPT_ERROR_WRITE, "Error Closing Key , code: %i", CRYPT_ERROR_WRITE);
    });
    if (!files.Commit()) {
        cryptDestroyCert(cert);
        return job->status;
    }
    SetJobOutcome(job, OPS_OK, "NO ERRORS , code: %i", OPS_OK);
    return cert;
}
