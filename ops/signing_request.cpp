// Certificate signing request: a new RSA key pair in a new key file and a
// PKCS #10 request for it in base64 text beside the key file (".csr"), for an
// outside certification authority to sign.
#include <cstring>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "transaction.h"

namespace {

constexpr int32_t kSteps = 8;
constexpr int kTextBufferSize = 8192;

}  // namespace

int32_t CreateSigningRequest(CertJobRecord *job, const char *password, const char *label,
                             const char *keyFile, ProgressCallback progress) {
    // Path check.
    int32_t status = CheckPathLength(keyFile);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Bad path/filename (to long) go back , code: %i",
                      status);
        return status;
    }
    // The request file's name replaces the key file's last three characters,
    // so a name of fewer than three cannot be taken.
    if (std::strlen(keyFile) < 3) {
        SetJobOutcome(job, OPS_ERROR_FILENAME, "Error Bad file name , code: %i \r\n",
                      OPS_ERROR_FILENAME);
        return OPS_ERROR_FILENAME;
    }
    ReportStep(progress, 1, kSteps);

    // The key file and the request file stay as they were until the whole
    // operation (run by the job runner: the whole job) has succeeded.
    JobFiles files;
    CRYPT_CONTEXT key = CRYPT_ERROR;
    CRYPT_CERTIFICATE request = CRYPT_ERROR;
    bool haveKey = false;
    bool haveRequest = false;

    // Ends the operation after a failure: outcome, release, result.
    auto release = [&] {
        if (haveRequest) cryptDestroyCert(request);
        if (haveKey) cryptDestroyContext(key);
    };
    auto fail = [&](int32_t code, const char *text) {
        SetJobOutcome(job, code, text, code);
        release();
        return code;
    };
    auto failWith = [&](int32_t code, const char *text, const char *argument) {
        SetJobOutcome(job, code, text, argument, code);
        release();
        return code;
    };

    // The request file: the key file's name with "csr" for its last three
    // characters. Both names are held for the whole operation; one that is
    // the key file's own is refused before anything is written.
    const std::string requestFile = SiblingFileName(keyFile, "csr");
    if (!files->Hold({keyFile, requestFile.c_str()}))
        return failWith(OPS_ERROR_OPEN, "Error Opening File %s, code: %i \r\n",
                        requestFile.c_str());

    // Key context with its label.
    status = cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA);
    if (status < 0) return fail(status, "Error Creating context, code: %i \r\n");
    haveKey = true;
    status = cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, label,
                                     static_cast<int>(std::strlen(label)));
    if (status < 0)
        return failWith(status, "Error Setting Attribute, check %s , code: %i \r\n", label);
    ReportStep(progress, 2, kSteps);

    // Key pair.
    status = cryptGenerateKey(key);
    if (status < 0) return fail(status, "Error Generating Key , code: %i \r\n");

    // The key file, written and closed before the request is made.
    {
        CRYPT_KEYSET keyset = CRYPT_ERROR;
        status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyFile,
                                 CRYPT_KEYOPT_CREATE);
        if (status < 0)
            return failWith(status, "Error Opening Key, check %s, code: %i \r\n", keyFile);
        ReportStep(progress, 3, kSteps);
        status = cryptAddPrivateKey(keyset, key, password);
        if (status < 0) {
            cryptKeysetClose(keyset);
            return fail(status, "Error Adding Key , code: %i \r\n");
        }
        status = cryptKeysetClose(keyset);
        if (status < 0) return fail(status, "Error Closing Key , code: %i \r\n");
    }
    ReportStep(progress, 4, kSteps);

    // The request: the new public key, the job's subject.
    status = cryptCreateCert(&request, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST);
    if (status < 0) return fail(status, "Error Creating Certificate, code: %i \r\n");
    haveRequest = true;
    status = cryptSetAttribute(request, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key);
    if (status < 0) return fail(status, "Error Setting Certificate Attributes, code: %i \r\n");
    SetCertificateSubject(request, job);
    ReportStep(progress, 5, kSteps);

    // Signed with the new key, which is then no longer needed here.
    status = cryptSignCert(request, key);
    if (status < 0) return fail(status, "Error Signing Certificate, code: %i \r\n");
    status = cryptDestroyContext(key);
    haveKey = false;
    if (status < 0) return fail(status, "Error Destroying Key Context , code: %i \r\n");
    ReportStep(progress, 6, kSteps);

    // The request file, in the same folder as the key file.
    NewFile out;
    if (!out.Create(requestFile.c_str(), NewFile::Mode::AsTarget))
        return failWith(OPS_ERROR_OPEN, "Error Opening File %s, code: %i \r\n",
                        requestFile.c_str());

    // The request in base64 text, written exactly as exported.
    std::vector<char> text(kTextBufferSize);
    int length = 0;
    const int exportStatus = cryptExportCert(text.data(), kTextBufferSize, &length,
                                             CRYPT_CERTFORMAT_TEXT_CERTIFICATE, request);
    const bool written = exportStatus < 0 ||
                         (length >= 0 && length <= kTextBufferSize &&
                          out.Write(text.data(), static_cast<size_t>(length)) && out.Finish());
    ReportStep(progress, 7, kSteps);
    if (exportStatus < 0) return fail(exportStatus, "Error Exporting Certificate , code: %i \r\n");
    if (!written)
        return failWith(OPS_ERROR_WRITE, "Error Writing File %s, code: %i \r\n",
                        requestFile.c_str());

    // The request's subject back into the job.
    ReadCertificateSubject(request, job);
    ReportStep(progress, 8, kSteps);

    // Both names take their new files; one that cannot is a failed write.
    files->OnCommitFailure([job, requestFile] {
        SetJobOutcome(job, OPS_ERROR_WRITE, "Error Writing File %s, code: %i \r\n",
                      requestFile.c_str(), OPS_ERROR_WRITE);
    });
    if (!files.Commit()) {
        release();
        return job->status;
    }

    // Success: the request now belongs to the caller.
    SetJobOutcome(job, exportStatus, "NO ERRORS , code: %i \r\n", exportStatus);
    return request;
}
