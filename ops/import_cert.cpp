// Import of a signed certificate: a byte copy of the request's key file gets
// the certificate that the outside authority returned.
#include <vector>

#include "cert_ops.h"
#include "transaction.h"

namespace {

constexpr int32_t kSteps = 6;
// The most the import reads of each of its two files; a file that fills it
// is too large.
constexpr size_t kCopyBufferSize = 8192;

}  // namespace

int32_t ImportSignedCertificate(CertJobRecord *job, const char *keyPath, const char *certPath,
                                const char *outputPath, ProgressCallback progress)
{
    // The output stays as it was until the whole import (run by the job
    // runner: the whole job) has succeeded; it may be the request's key file
    // itself. The two files read are read once this job holds its names, so
    // that no other job changes them meanwhile.
    JobFiles files;
    files->Hold({outputPath}, {keyPath, certPath});
    std::vector<unsigned char> buffer;
    ReportStep(progress, 1, kSteps);

    // The request's key file, read whole.
    if (!files->Read(keyPath, &buffer, kCopyBufferSize)) {
        SetJobOutcome(job, OPS_ERROR_OPEN,
                      "Error Opening key file %s, code: %i \r\n Go Back and check that the file "
                      "exists \r\n and it is the same name as the cert file with the extention "
                      ".p15\r\n ",
                      keyPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    if (buffer.size() == kCopyBufferSize) {
        SetJobOutcome(job, OPS_ERROR_TOOLARGE, "Error, Item too large for buffer, code: %i \r\n",
                      OPS_ERROR_TOOLARGE);
        return OPS_ERROR_TOOLARGE;
    }

    // The output key file, a byte copy of it: it holds the private key, so it
    // is readable by its owner alone from its first byte.
    NewFile out;
    if (!out.Create(outputPath, NewFile::Mode::OwnerOnly)) {
        SetJobOutcome(job, OPS_ERROR_OPEN,
                      "Error Opening output file name %s, code: %i \r\n make sure you have "
                      "proper permissions",
                      outputPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    if (!out.Write(buffer.data(), buffer.size()) || !out.Finish()) {
        SetJobOutcome(job, OPS_ERROR_WRITE, "Error writing file %s , code: %i", outputPath,
                      OPS_ERROR_WRITE);
        return OPS_ERROR_WRITE;
    }
    ReportStep(progress, 2, kSteps);

    // The signed certificate file, read whole.
    if (!files->Read(certPath, &buffer, kCopyBufferSize)) {
        SetJobOutcome(job, OPS_ERROR_OPEN,
                      "Error Opening cert file %s, code: %i \r\n Go Back and check that the file "
                      "exists",
                      certPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    if (buffer.size() == kCopyBufferSize) {
        SetJobOutcome(job, OPS_ERROR_TOOLARGE, "Error, Item too large for buffer, code: %i \r\n",
                      OPS_ERROR_TOOLARGE);
        return OPS_ERROR_TOOLARGE;
    }
    ReportStep(progress, 3, kSteps);

    // DER or base64, whichever it is; a file that holds no certificate leaves
    // no object and shows when the certificate is added.
    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    if (cryptImportCert(buffer.data(), static_cast<int>(buffer.size()), CRYPT_UNUSED, &cert) < 0)
        cert = CRYPT_ERROR;
    const bool haveCert = cert != CRYPT_ERROR;

    // The copy, opened as a key file.
    CRYPT_KEYSET keyset = CRYPT_ERROR;
    int32_t status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, outputPath,
                                     CRYPT_KEYOPT_NONE);
    if (status < 0) {
        SetJobOutcome(job, status, "Error opening File %s  , code: %i", outputPath, status);
        if (haveCert) cryptDestroyCert(cert);
        return status;
    }
    ReportStep(progress, 4, kSteps);

    // The certificate beside the private key.
    status = cryptAddPublicKey(keyset, cert);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Adding Key , code: %i", status);
        if (haveCert) cryptDestroyCert(cert);
        cryptKeysetClose(keyset);
        return status;
    }

    // Closing writes the output key file.
    status = cryptKeysetClose(keyset);
    if (status < 0) {
        SetJobOutcome(job, status, "Error Closing Key , code: %i", status);
        if (haveCert) cryptDestroyCert(cert);
        return status;
    }
    ReportStep(progress, 6, kSteps);

    files->OnCommitFailure([job] {
        SetJobOutcome(job, CRYPT_ERROR_WRITE, "Error Closing Key , code: %i", CRYPT_ERROR_WRITE);
    });
    if (!files.Commit()) {
        if (haveCert) cryptDestroyCert(cert);
        return job->status;
    }

    // Success: the certificate now belongs to the caller.
    SetJobOutcome(job, status, "NO ERRORS , code: %i \r\n", status);
    return cert;
}
