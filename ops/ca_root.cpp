// CA root certificate: a new RSA key pair, a self-signed CA certificate for it,
// the key file that holds both, and the certificate alone in DER beside it.
#include <cstring>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "transaction.h"

namespace {

constexpr int32_t kSteps = 8;
constexpr int kExportBufferSize = 8192;

}  // namespace

int32_t CreateCaRootCertificate(CertJobRecord *job, const char *password, const char *label,
                                const char *keyFile, ProgressCallback progress) {
    // Input checks; nothing has been made yet.
    int32_t status = CheckPathLength(keyFile);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Bad path/filename (to long) go back , code: %i",
                      status);
        return status;
    }
    if (password == nullptr || password[0] == '\0') {
        SetJobOutcome(job, OPS_ERROR_PATH, "Error Bad file name , code: %i", OPS_ERROR_PATH);
        return OPS_ERROR_PATH;
    }
    if (label == nullptr || label[0] == '\0') {
        SetJobOutcome(job, OPS_ERROR_LABEL, "Error Bad file name , code: %i", OPS_ERROR_LABEL);
        return OPS_ERROR_LABEL;
    }
    // The certificate file's name replaces the key file's last three
    // characters, so a name of fewer than three cannot be taken.
    if (keyFile == nullptr || std::strlen(keyFile) < 3) {
        SetJobOutcome(job, OPS_ERROR_FILENAME, "Error Bad file name , code: %i",
                      OPS_ERROR_FILENAME);
        return OPS_ERROR_FILENAME;
    }

    // Both files stay as they were until the whole operation (run by the job
    // runner: the whole job) has succeeded.
    JobFiles files;
    CRYPT_CONTEXT key = CRYPT_ERROR;
    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    bool haveKey = false;
    bool haveCert = false;

    // Ends the operation after a failure: outcome, release, result.
    auto fail = [&](int32_t code, const char *text) {
        SetJobOutcome(job, code, text, code);
        if (haveCert) cryptDestroyCert(cert);
        if (haveKey) cryptDestroyContext(key);
        return code;
    };
    auto failWithPath = [&](int32_t code, const char *text) {
        SetJobOutcome(job, code, text, keyFile, code);
        if (haveCert) cryptDestroyCert(cert);
        if (haveKey) cryptDestroyContext(key);
        return code;
    };

    // The certificate file: the key file's name with "crt" for its last
    // three characters, in the same folder. Both names are held for the
    // whole operation; one that is the key file's own is refused before
    // anything is written.
    const std::string certFile = SiblingFileName(keyFile, "crt");
    if (!files->Hold({keyFile, certFile.c_str()}))
        return fail(OPS_ERROR_OPEN, "Error Opening file , code: %i");

    // Key pair.
    status = cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA);
    if (status < 0) return fail(status, "Error Creating Context , code: %i");
    haveKey = true;
    status = cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, label,
                                     static_cast<int>(std::strlen(label)));
    if (status < 0) return fail(status, "Error Setting Attribute String , code: %i");
    status = cryptGenerateKey(key);
    if (status < 0) return fail(status, "Error Generating Key , code: %i");
    ReportStep(progress, 1, kSteps);

    // Key file, first pass: the private key alone.
    {
        CRYPT_KEYSET keyset = CRYPT_ERROR;
        status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyFile,
                                 CRYPT_KEYOPT_CREATE);
        if (status < 0) return failWithPath(status, "Error Opening file %s\n code: %i");
        status = cryptAddPrivateKey(keyset, key, password);
        if (status < 0) {
            cryptKeysetClose(keyset);
            return fail(status, "Error Adding Key to Context , code: %i");
        }
        status = cryptKeysetClose(keyset);
        if (status < 0) return fail(status, "Error Closing Key , code: %i");
    }
    ReportStep(progress, 2, kSteps);

    // The certificate: the new public key, the job's subject and validity.
    status = cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE);
    if (status < 0) return fail(status, "Error Creating Certificate , code: %i");
    haveCert = true;
    status = cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key);
    if (status < 0) return fail(status, "Error Setting Atribute String, code: %i");
    SetCertificateSubject(cert, job);
    ReportStep(progress, 3, kSteps);

    // CA attributes: self-signed, key usage keyCertSign and cRLSign, cA true.
    const struct {
        CRYPT_ATTRIBUTE_TYPE attribute;
        int value;
    } caAttributes[] = {
        {CRYPT_CERTINFO_SELFSIGNED, 1},
        {CRYPT_CERTINFO_KEYUSAGE, CRYPT_KEYUSAGE_KEYCERTSIGN | CRYPT_KEYUSAGE_CRLSIGN},
        {CRYPT_CERTINFO_CA, 1},
    };
    for (const auto &item : caAttributes) {
        status = cryptSetAttribute(cert, item.attribute, item.value);
        if (status < 0) return fail(status, "Error Setting Atribute String, code: %i");
    }

    // Self-signature.
    status = cryptSignCert(cert, key);
    if (status < 0) return fail(status, "Error Signing Cert , code: %i");
    ReportStep(progress, 4, kSteps);

    // From here on the private key lives only in the key file.
    status = cryptDestroyContext(key);
    haveKey = false;
    if (status < 0) return fail(status, "Error Destroying Context, code: %i");
    ReportStep(progress, 5, kSteps);

    // Key file, second pass: the certificate beside the key.
    {
        CRYPT_KEYSET keyset = CRYPT_ERROR;
        status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyFile,
                                 CRYPT_KEYOPT_NONE);
        if (status < 0) return failWithPath(status, "Error Error opening key: %s , code: %i");
        status = cryptAddPublicKey(keyset, cert);
        if (status < 0) {
            cryptKeysetClose(keyset);
            return fail(status, "Error Adding Key , code: %i");
        }
        status = cryptKeysetClose(keyset);
        if (status < 0) return fail(status, "Error Closing Key file , code: %i");
    }
    ReportStep(progress, 6, kSteps);

    ReportStep(progress, 7, kSteps);

    // Written beside the certificate file's name, which takes it with the
    // key file at the end.
    NewFile out;
    if (!out.Create(certFile.c_str(), NewFile::Mode::AsTarget))
        return fail(OPS_ERROR_OPEN, "Error Opening file , code: %i");

    // DER encoding.
    std::vector<unsigned char> der(kExportBufferSize);
    int length = 0;
    status = cryptExportCert(der.data(), kExportBufferSize, &length,
                             CRYPT_CERTFORMAT_CERTIFICATE, cert);
    if (status < 0) return fail(status, "Error Exporting Cert , code: %i");

    // Write it; a file that does not receive every byte is a failure.
    const bool written = length >= 0 && length <= kExportBufferSize &&
                         out.Write(der.data(), static_cast<size_t>(length)) && out.Finish();
    if (!written) return fail(OPS_ERROR_WRITE, "Error Writing file , code: %i");
    ReportStep(progress, 8, kSteps);

    // Both names take their new files; one that cannot is a failed write.
    files->OnCommitFailure([job] {
        SetJobOutcome(job, OPS_ERROR_WRITE, "Error Writing file , code: %i", OPS_ERROR_WRITE);
    });
    if (!files.Commit()) {
        cryptDestroyCert(cert);
        return job->status;
    }

    // Success: the certificate now belongs to the caller.
    SetJobOutcome(job, OPS_OK, "NO ERRORS , code: %i", OPS_OK);
    return cert;
}
