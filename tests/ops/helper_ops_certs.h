// Helpers of the certificate tests: a filled job, validity times, the
// OpenSSL command line, and what a key file holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "cert_ops.h"

namespace opscerts {

// Sets TZ to UTC for the whole test executable (dates in reports and in
// `openssl` output then agree).
void UseUtc();

// Midnight UTC of today plus `days`; and 23:59:59 UTC of that day.
int32_t DayStart(int days);
int32_t DayEnd(int days);

// A zeroed job with a full subject and the validity from DayStart(-1) to
// DayEnd(365); the common name is `commonName`.
CertJobRecord FilledJob(const std::string &commonName);

// Runs a shell command; stdout and stderr together.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};
CommandResult Shell(const std::string &command);

// The DER certificate at derPath as PEM at pemPath; false when openssl refuses.
bool DerToPem(const std::string &derPath, const std::string &pemPath);
// A certificate object's DER encoding (empty when the export fails).
std::vector<unsigned char> ExportDer(CRYPT_CERTIFICATE cert);

// The private key of a key file, or CRYPT_ERROR (status through *status).
CRYPT_CONTEXT LoadKey(const std::string &keyFile, const char *password,
                      int32_t *status = nullptr);
// An RSA context's modulus as upper-case hexadecimal without leading zeros,
// the form `openssl x509 -noout -modulus` prints after "Modulus=".
std::string ContextModulus(CRYPT_CONTEXT key);
// The SHA-1 fingerprint ("AA:BB:...") of the certificate stored beside the
// key in a key file, read through the key loaded with the password; empty
// when the key cannot be loaded or carries no certificate.
std::string StoredFingerprint(const std::string &keyFile, const char *password);
// The modulus of the key in a request file (PEM), read by OpenSSL itself; and
// of the key in a key file, loaded with the password. Empty when unreadable.
std::string RequestModulus(const std::string &path);
std::string KeyModulus(const std::string &keyFile, const char *password);
// The modulus of a PEM or DER certificate file, through openssl.
std::string CertificateModulus(const std::string &certPath, bool der);
// One line of `openssl x509 -noout <option>` of a DER file, without its end.
std::string X509Field(const std::string &derPath, const std::string &option);

// Upper-case hexadecimal digest with colons, through the openssl command.
std::string OpensslFingerprint(const std::string &derPath, const std::string &digest);

}  // namespace opscerts
