/*
 * Builds keys, contexts and certificates for the key-set tests directly with OpenSSL, then
 * registers them in the layer's object table without going through the context and certificate
 * calls. SharedKey caches RSA keys per process. MakeContext and MakeCertificate wrap a key or a
 * DER encoding in a ContextObject or CertObject and return the new handle. The file, folder and
 * hex helpers work on plain bytes. TempDir throws if it cannot make its folder.
 */
#include "helper_keyset_common.h"

#include "crypt_api.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace keyset_test {

using namespace cryptlayer;

std::string Fixture(const std::string &name) { return std::string(FIXTURE_DIR) + "/" + name; }

Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool FileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

unsigned FileMode(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask keeps the permission bits plus setuid, setgid and sticky. A path that cannot be
    // stat'ed also gives 0.
    return st.st_mode & 07777;
}

std::vector<std::string> ListFolder(const std::string &dir) {
    std::vector<std::string> names;
    // The directory_iterator constructor used here throws when dir cannot be opened. Names come in
    // whatever order the iterator gives.
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty. Otherwise /tmp is used.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/keyset-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are restored first so remove_all can still enter the folder after a test
    // has made it read-only. Errors are collected in ec and ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string Hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", b[i]);
        out += buf;
    }
    return out;
}

std::string Sha1Hex(const Bytes &b) {
    Bytes h(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), h.data());
    return Hex(h);
}

std::string ModulusSha1(EVP_PKEY *key) {
    BIGNUM *n = nullptr;
    // A null key, or a key with no RSA modulus, gives an empty string.
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return "";
    // The modulus is written as minimal unsigned big-endian bytes, with no leading zero byte.
    Bytes m(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, m.data());
    BN_free(n);
    return Sha1Hex(m);
}

PkeyPtr NewRsaKey(int bits) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!key) throw std::runtime_error("RSA key generation failed");
    return PkeyPtr(key);
}

EVP_PKEY *SharedKey(int index) {
    static std::mutex m;
    static std::vector<PkeyPtr> keys;
    std::lock_guard<std::mutex> lock(m);
    while (keys.size() <= static_cast<size_t>(index)) keys.push_back(NewRsaKey());
    return keys[static_cast<size_t>(index)].get();
}

int MakeContext(EVP_PKEY *key, const std::string &label) {
    auto ctx = std::make_shared<ContextObject>();
    ctx->algo = CRYPT_ALGO_RSA;
    ctx->label = label;
    if (key) {
        // The up-ref means the context and the caller each hold a reference, so freeing the
        // caller's key leaves the context's key alive.
        EVP_PKEY_up_ref(key);
        ctx->key.reset(key);
    }
    return RegisterObject(ctx);
}

Bytes CertificateDer(EVP_PKEY *key, bool ca, const std::string &cn) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1234);
    X509_NAME *name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("GB"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // The issuer is the subject name itself, which makes the certificate self-issued, and it is
    // signed with its own key below.
    X509_set_issuer_name(x.get(), name);
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "20250101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "20450101000000Z");
    // The public key is set before the extensions, because subjectKeyIdentifier "hash" is computed
    // from it.
    X509_set_pubkey(x.get(), key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    const char *exts[][2] = {
        {"basicConstraints", ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {"keyUsage", ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment"},
        {"subjectKeyIdentifier", "hash"},
    };
    for (auto &e : exts) {
        X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &v3, e[0], e[1]);
        X509_add_ext(x.get(), ext, -1);
        // X509_add_ext adds its own copy of the extension, so the one made here is freed.
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(x.get(), key, EVP_sha1()) <= 0) throw std::runtime_error("signing failed");
    unsigned char *der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

int MakeCertificateFromDer(const Bytes &der) {
    const unsigned char *p = der.data();
    auto cert = std::make_shared<CertObject>();
    cert->type = CRYPT_CERTTYPE_CERTIFICATE;
    cert->isSigned = true;
    // d2i_X509 moves p past the parsed bytes. The raw DER is kept alongside the parsed
    // certificate.
    cert->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    cert->der = der;
    return RegisterObject(cert);
}

int MakeCertificate(EVP_PKEY *key, bool ca, const std::string &cn) {
    return MakeCertificateFromDer(CertificateDer(key, ca, cn));
}

void StartLibrary() {
    // Static initialisation runs cryptInit only on the first call, including when several threads
    // call at once. Its status is not used.
    static const int status = cryptInit();
    (void)status;
}

}  // namespace keyset_test
