// Figures of the crypto layer's core: RSA key generation, signing a
// certificate and a request, and importing a certificate.
#include "crypt_api.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Label given to every key NewKey makes.
const char kLabel[] = "Private key";

// Returns a fresh RSA context holding a generated key, or CRYPT_ERROR when creation or generation
// fails. On a generation failure the context is destroyed first, so a failed call leaves nothing
// for the caller to free.
CRYPT_CONTEXT NewKey()
{
    CRYPT_CONTEXT key = CRYPT_ERROR;
    if (cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA) != CRYPT_OK) return CRYPT_ERROR;
    // sizeof counts the terminating NUL, so subtracting one passes only the 11 visible characters.
    cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, kLabel, sizeof(kLabel) - 1);
    if (cryptGenerateKey(key) != CRYPT_OK) {
        cryptDestroyContext(key);
        return CRYPT_ERROR;
    }
    return key;
}

void SetSubject(CRYPT_CERTIFICATE cert)
{
    // Three subject name components and an e-mail address. Each length comes from strlen, so no
    // NUL byte is passed; the name-component setter rejects values that contain one.
    const std::pair<int, const char *> fields[] = {
        {CRYPT_CERTINFO_COUNTRYNAME, "GB"},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, "Example Test Org"},
        {CRYPT_CERTINFO_COMMONNAME, "bench.example.test"},
        {CRYPT_CERTINFO_RFC822NAME, "admin@example.test"},
    };
    for (const auto &[attribute, value] : fields)
        cryptSetAttributeString(cert, attribute, value, static_cast<int>(std::strlen(value)));
}

// Builds and signs a CA certificate whose public key and signature both come from the same
// context. When signing fails it frees the object and returns CRYPT_ERROR.
CRYPT_CERTIFICATE SelfSignedCa(CRYPT_CONTEXT key)
{
    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE);
    SetSubject(cert);
    cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key);
    cryptSetAttribute(cert, CRYPT_CERTINFO_SELFSIGNED, 1);
    cryptSetAttribute(cert, CRYPT_CERTINFO_KEYUSAGE, CRYPT_KEYUSAGE_KEYCERTSIGN | CRYPT_KEYUSAGE_CRLSIGN);
    cryptSetAttribute(cert, CRYPT_CERTINFO_CA, 1);
    if (cryptSignCert(cert, key) != CRYPT_OK) {
        cryptDestroyCert(cert);
        return CRYPT_ERROR;
    }
    return cert;
}

void BM_GenerateRsaKey(benchmark::State &state)
{
    cryptInit();
    // Each iteration times both the generation and the destruction of one RSA context.
    for (auto _ : state) {
        CRYPT_CONTEXT key = NewKey();
        if (key == CRYPT_ERROR) state.SkipWithError("key generation failed");
        cryptDestroyContext(key);
    }
}
BENCHMARK(BM_GenerateRsaKey)->Unit(benchmark::kMillisecond);

void BM_SignCaCertificate(benchmark::State &state)
{
    cryptInit();
    // The key is made once before the loop, so each iteration times only the building and signing
    // of one certificate.
    CRYPT_CONTEXT key = NewKey();
    for (auto _ : state) {
        CRYPT_CERTIFICATE cert = SelfSignedCa(key);
        if (cert == CRYPT_ERROR) state.SkipWithError("signing failed");
        cryptDestroyCert(cert);
    }
    cryptDestroyContext(key);
}
BENCHMARK(BM_SignCaCertificate)->Unit(benchmark::kMicrosecond);

void BM_SignRequest(benchmark::State &state)
{
    cryptInit();
    CRYPT_CONTEXT key = NewKey();
    for (auto _ : state) {
        CRYPT_CERTIFICATE req = CRYPT_ERROR;
        cryptCreateCert(&req, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST);
        SetSubject(req);
        cryptSetAttribute(req, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key);
        if (cryptSignCert(req, key) != CRYPT_OK) state.SkipWithError("signing failed");
        cryptDestroyCert(req);
    }
    cryptDestroyContext(key);
}
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

void BM_ImportTextCertificate(benchmark::State &state)
{
    cryptInit();
    CRYPT_CONTEXT key = NewKey();
    CRYPT_CERTIFICATE cert = SelfSignedCa(key);
    int length = 0;
    // With a null buffer the export writes only the length it needs, and that length sizes the
    // vector for the second call.
    cryptExportCert(nullptr, 0, &length, CRYPT_CERTFORMAT_TEXT_CERTIFICATE, cert);
    std::vector<unsigned char> text(static_cast<size_t>(length));
    cryptExportCert(text.data(), length, &length, CRYPT_CERTFORMAT_TEXT_CERTIFICATE, cert);
    // Only the import and the release of the imported object are timed; the text is produced once,
    // above the loop.
    for (auto _ : state) {
        CRYPT_CERTIFICATE imported = CRYPT_ERROR;
        if (cryptImportCert(text.data(), length, CRYPT_UNUSED, &imported) != CRYPT_OK)
            state.SkipWithError("import failed");
        cryptDestroyCert(imported);
    }
    cryptDestroyCert(cert);
    cryptDestroyContext(key);
}
BENCHMARK(BM_ImportTextCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace
