// Import of a signed certificate: a byte copy of the request's key file gets
// the certificate that the outside authority returned.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cert_ops.h"
#include "job_files.h"

namespace {

constexpr int32_t kSteps = 6;
constexpr size_t kCopyBufferSize = 8192;

// Opens an existing regular file for reading; null for anything else (a
// folder, a device), as for a file that cannot be opened. Opening does not
// wait on a named pipe.
FILE *OpenRegularFile(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE *in = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        in = fdopen(fd, "rb");
    if (in == nullptr)
        close(fd);
    return in;
}

// One read of at most the buffer's size; the count of bytes read.
size_t ReadOnce(FILE *in, std::vector<unsigned char> &buffer)
{
    return std::fread(buffer.data(), 1, buffer.size(), in);
}

}  // namespace

int32_t ImportSignedCertificate(CertJobRecord *job, const char *keyPath, const char *certPath,
                                const char *outputPath, ProgressCallback progress)
{
    std::vector<unsigned char> buffer(kCopyBufferSize);
    ReportStep(progress, 1, kSteps);

    // The request's key file, read whole.
    FILE *in = OpenRegularFile(keyPath);
    if (in == nullptr) {
        SetJobOutcome(job, OPS_ERROR_OPEN,
                      "Error Opening key file %s, code: %i \r\n Go Back and check that the file "
                      "exists \r\n and it is the same name as the cert file with the extention "
                      ".p15\r\n ",
                      keyPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    size_t count = ReadOnce(in, buffer);
    std::fclose(in);
    if (count == kCopyBufferSize) {
        SetJobOutcome(job, OPS_ERROR_TOOLARGE, "Error, Item too large for buffer, code: %i \r\n",
                      OPS_ERROR_TOOLARGE);
        return OPS_ERROR_TOOLARGE;
    }

    // The output key file, a byte copy of it: it holds the private key, so it
    // is readable by its owner alone from its first byte. The output stays as
    // it was unless the whole import succeeds (it may be the request's key
    // file itself).
    KeptFiles kept;
    NewFile out;
    if (!kept.Keep(outputPath) || !out.Create(outputPath, NewFile::Mode::OwnerOnly)) {
        SetJobOutcome(job, OPS_ERROR_OPEN,
                      "Error Opening output file name %s, code: %i \r\n make sure you have "
                      "proper permissions",
                      outputPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    if (!out.Write(buffer.data(), count) || !out.Finish()) {
        SetJobOutcome(job, OPS_ERROR_WRITE, "Error writing file %s , code: %i", outputPath,
                      OPS_ERROR_WRITE);
        return OPS_ERROR_WRITE;
    }
    ReportStep(progress, 2, kSteps);

    // The signed certificate file, read whole.
    in = OpenRegularFile(certPath);
    if (in == nullptr) {
        SetJobOutcome(job, OPS_ERROR_OPEN,
                      "Error Opening cert file %s, code: %i \r\n Go Back and check that the file "
                      "exists",
                      certPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    count = ReadOnce(in, buffer);
    std::fclose(in);
    if (count == kCopyBufferSize) {
        SetJobOutcome(job, OPS_ERROR_TOOLARGE, "Error, Item too large for buffer, code: %i \r\n",
                      OPS_ERROR_TOOLARGE);
        return OPS_ERROR_TOOLARGE;
    }
    ReportStep(progress, 3, kSteps);

    // DER or base64, whichever it is; a file that holds no certificate leaves
    // no object and shows when the certificate is added.
    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    if (cryptImportCert(buffer.data(), static_cast<int>(count), CRYPT_UNUSED, &cert) < 0)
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

    // Success: the certificate now belongs to the caller.
    kept.Commit();
    SetJobOutcome(job, status, "NO ERRORS , code: %i \r\n", status);
    return cert;
}
