/*
 * Wraps the crypto layer and the openssl command line so tests can compare what the library writes
 * with what OpenSSL reads: RSA moduli as upper-case hex, fingerprints and single x509 fields.
 * Shell runs a command through popen with stderr merged, and DerToPem, CertificateModulus,
 * X509Field and OpensslFingerprint are built on it. LoadKey underlies KeyModulus and
 * StoredFingerprint, each of which destroys the context it loaded. DayStart and DayEnd give
 * validity bounds in whole UTC days, and FilledJob uses them.
 */
#include "helper_ops_certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>

namespace opscerts {

void UseUtc()
{
    setenv("TZ", "UTC", 1);
    // tzset makes the C library's time conversions read the new TZ at once.
    tzset();
}

int32_t DayStart(int days)
{
    const time_t now = time(nullptr);
    // time_t counts seconds from the epoch, so the remainder is the time since midnight UTC; now
    // 1000000 gives 1000000 − 49600 = 950400, and days −1 then gives 864000.
    const time_t midnight = now - now % 86400;
    return static_cast<int32_t>(midnight + static_cast<time_t>(days) * 86400);
}

// 86399 is the last second of the same day.
int32_t DayEnd(int days) { return DayStart(days) + 86399; }

CertJobRecord FilledJob(const std::string &commonName)
{
    CertJobRecord job{};
    // Each field is filled with a bounded snprintf, which truncates to the array and always ends
    // it with a terminator.
    snprintf(job.commonName, sizeof job.commonName, "%s", commonName.c_str());
    snprintf(job.countryName, sizeof job.countryName, "GB");
    snprintf(job.stateOrProvinceName, sizeof job.stateOrProvinceName, "Testshire");
    snprintf(job.localityName, sizeof job.localityName, "Exampleton");
    snprintf(job.organizationName, sizeof job.organizationName, "Example Test Org");
    snprintf(job.organizationalUnitName, sizeof job.organizationalUnitName, "Ops Unit");
    snprintf(job.email, sizeof job.email, "admin@example.test");
    job.validFrom = DayStart(-1);
    job.validTo = DayEnd(365);
    return job;
}

CommandResult Shell(const std::string &command)
{
    CommandResult result;
    // Appending 2>&1 lets the shell send stderr into the same pipe that stdout uses.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    // A command ended by a signal reports −1 rather than a status.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool DerToPem(const std::string &derPath, const std::string &pemPath)
{
    return Shell("openssl x509 -inform DER -in '" + derPath + "' -out '" + pemPath + "'")
               .exitCode == 0;
}

std::vector<unsigned char> ExportDer(CRYPT_CERTIFICATE cert)
{
    // The export writes into a fixed 8192-byte buffer, so a larger certificate fails and returns
    // empty.
    std::vector<unsigned char> der(8192);
    int length = 0;
    if (cryptExportCert(der.data(), static_cast<int>(der.size()), &length,
                        CRYPT_CERTFORMAT_CERTIFICATE, cert) != CRYPT_OK)
        return {};
    der.resize(static_cast<size_t>(length));
    return der;
}

CRYPT_CONTEXT LoadKey(const std::string &keyFile, const char *password, int32_t *status)
{
    CRYPT_CONTEXT key = CRYPT_ERROR;
    const int32_t s = LoadPrivateKey(&key, keyFile.c_str(), kKeyLabel, password);
    if (status != nullptr)
        *status = s;
    // Only a successful load hands back a context, and the caller must destroy it.
    return s == CRYPT_OK ? key : CRYPT_ERROR;
}

namespace {
std::string Hex(const unsigned char *bytes, int count, bool colons)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (colons && i > 0)
            out += ':';
        // Each byte becomes its high nibble then its low nibble, so {0x3A, 0x05} gives "3A05", or
        // "3A:05" with colons.
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string Trim(std::string text)
{
    // Only trailing whitespace is removed, such as the newline that ends openssl's output.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}
}  // namespace

std::string ContextModulus(CRYPT_CONTEXT key)
{
    unsigned char modulus[1024];
    int length = 0;
    if (cryptGetAttributeString(key, CRYPT_CTXINFO_RSA_MODULUS, modulus, &length) != CRYPT_OK)
        return {};
    return Hex(modulus, length, false);
}

std::string StoredFingerprint(const std::string &keyFile, const char *password)
{
    const CRYPT_CONTEXT key = LoadKey(keyFile, password);
    if (key == CRYPT_ERROR)
        return {};
    unsigned char digest[64];
    int length = 0;
    std::string out;
    // The context is destroyed whether or not the fingerprint was read.
    if (cryptGetAttributeString(key, CRYPT_CERTINFO_FINGERPRINT_SHA, digest, &length) ==
        CRYPT_OK)
        out = Hex(digest, length, true);
    cryptDestroyContext(key);
    return out;
}

std::string RequestModulus(const std::string &path)
{
    // The deleters free the BIO and the request on every return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio)
        return {};
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    if (!request)
        return {};
    BIGNUM *n = nullptr;
    // "n" is the RSA modulus parameter, so a non-RSA key returns empty. The get0 key belongs to
    // the request and is not freed here.
    if (EVP_PKEY_get_bn_param(X509_REQ_get0_pubkey(request.get()), "n", &n) != 1)
        return {};
    std::unique_ptr<BIGNUM, decltype(&BN_free)> modulus(n, BN_free);
    // OPENSSL_free is wrapped in a lambda because it is a macro; BN_bn2hex gives upper-case
    // digits.
    std::unique_ptr<char, void (*)(char *)> hex(BN_bn2hex(n),
                                                [](char *p) { OPENSSL_free(p); });
    return hex ? std::string(hex.get()) : std::string();
}

std::string KeyModulus(const std::string &keyFile, const char *password)
{
    const CRYPT_CONTEXT key = LoadKey(keyFile, password);
    if (key == CRYPT_ERROR)
        return {};
    const std::string modulus = ContextModulus(key);
    cryptDestroyContext(key);
    return modulus;
}

std::string CertificateModulus(const std::string &certPath, bool der)
{
    const CommandResult r = Shell("openssl x509 -noout -modulus -in '" + certPath + "'" +
                                (der ? " -inform DER" : ""));
    const std::string prefix = "Modulus=";
    if (r.exitCode != 0 || r.output.compare(0, prefix.size(), prefix) != 0)
        return {};
    // "Modulus=AB12\n" yields "AB12".
    return Trim(r.output.substr(prefix.size()));
}

std::string X509Field(const std::string &derPath, const std::string &option)
{
    const CommandResult r =
        Shell("openssl x509 -inform DER -noout " + option + " -in '" + derPath + "'");
    return r.exitCode == 0 ? Trim(r.output) : std::string();
}

std::string OpensslFingerprint(const std::string &derPath, const std::string &digest)
{
    const std::string line = X509Field(derPath, "-fingerprint -" + digest);
    const size_t eq = line.find('=');
    // The value after the first '='; "X=AA:BB" gives "AA:BB".
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

}  // namespace opscerts
