/*
 * Builds objects for the tests through the public crypt calls, plus file, hex, digest,
 * temporary-folder and shell helpers. The key, certificate and request makers return a handle or
 * -1, and they destroy any half-built object before returning -1, so a caller frees only handles
 * it got back. NewSignedCa and NewSignedRequest both start from NewCertWithSubject and sign as
 * their last step. AttachCertificate instead works on the object table directly, pairing a key
 * with a certificate's encoding. Export, ReadBytes and ReadString each ask the library for a
 * length first, then read into a buffer of that size.
 */
#include "helper_core_certs.h"

#include "objects.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

namespace coretest {

Subject ExampleSubject(const std::string &commonName)
{
    return {"GB", "Testshire", "Exampleton", "Example Test Org", "Test Unit", commonName,
            "admin@example.test"};
}

CRYPT_CONTEXT NewRsaKey()
{
    CRYPT_CONTEXT key = -1;
    // -1 is the failure value for every handle these helpers return, and the callers test for it
    // with `< 0`.
    if (cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA) != CRYPT_OK) return -1;
    static const char label[] = "Private key";
    // The label length leaves out the array's terminating NUL. If labelling or key generation
    // fails, the context already exists and is destroyed so it does not leak.
    if (cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, label, sizeof(label) - 1) != CRYPT_OK ||
        cryptGenerateKey(key) != CRYPT_OK) {
        cryptDestroyContext(key);
        return -1;
    }
    return key;
}

CRYPT_CERTIFICATE NewCertWithSubject(int type, const Subject &s)
{
    CRYPT_CERTIFICATE cert = -1;
    if (cryptCreateCert(&cert, CRYPT_UNUSED, type) != CRYPT_OK) return -1;
    const std::pair<int, const std::string *> fields[] = {
        {CRYPT_CERTINFO_COUNTRYNAME, &s.country},
        {CRYPT_CERTINFO_STATEORPROVINCENAME, &s.state},
        {CRYPT_CERTINFO_LOCALITYNAME, &s.locality},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, &s.organization},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, &s.unit},
        {CRYPT_CERTINFO_COMMONNAME, &s.commonName},
        {CRYPT_CERTINFO_RFC822NAME, &s.email},
    };
    for (const auto &[attribute, value] : fields) {
        // Empty fields are skipped, so a Subject with only a common name gives a one-field name.
        if (value->empty()) continue;
        if (cryptSetAttributeString(cert, attribute, value->data(),
                                    static_cast<int>(value->size())) != CRYPT_OK) {
            cryptDestroyCert(cert);
            return -1;
        }
    }
    return cert;
}

int SetValidity(CRYPT_CERTIFICATE cert, time_t from, time_t to)
{
    int status = CRYPT_OK;
    // 0 means "leave unset". The second attribute is set only when the first succeeded, so the
    // status returned is the first failure.
    if (from != 0)
        status = cryptSetAttributeString(cert, CRYPT_CERTINFO_VALIDFROM, &from, sizeof(from));
    if (status == CRYPT_OK && to != 0)
        status = cryptSetAttributeString(cert, CRYPT_CERTINFO_VALIDTO, &to, sizeof(to));
    return status;
}

CRYPT_CERTIFICATE NewSignedCa(CRYPT_CONTEXT key, const Subject &subject)
{
    CRYPT_CERTIFICATE cert = NewCertWithSubject(CRYPT_CERTTYPE_CERTIFICATE, subject);
    if (cert < 0) return -1;
    // The short-circuit chain stops at the first failing call, and the certificate is then
    // destroyed. Signing comes last, after every attribute it has to cover.
    if (cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key) != CRYPT_OK ||
        cryptSetAttribute(cert, CRYPT_CERTINFO_SELFSIGNED, 1) != CRYPT_OK ||
        cryptSetAttribute(cert, CRYPT_CERTINFO_KEYUSAGE,
                          CRYPT_KEYUSAGE_KEYCERTSIGN | CRYPT_KEYUSAGE_CRLSIGN) != CRYPT_OK ||
        cryptSetAttribute(cert, CRYPT_CERTINFO_CA, 1) != CRYPT_OK ||
        cryptSignCert(cert, key) != CRYPT_OK) {
        cryptDestroyCert(cert);
        return -1;
    }
    return cert;
}

CRYPT_CERTIFICATE NewSignedRequest(CRYPT_CONTEXT key, const Subject &subject)
{
    CRYPT_CERTIFICATE req = NewCertWithSubject(CRYPT_CERTTYPE_CERTREQUEST, subject);
    if (req < 0) return -1;
    if (cryptSetAttribute(req, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key) != CRYPT_OK ||
        cryptSignCert(req, key) != CRYPT_OK) {
        cryptDestroyCert(req);
        return -1;
    }
    return req;
}

CRYPT_CONTEXT AttachCertificate(CRYPT_CONTEXT caKey, CRYPT_CERTIFICATE caCert)
{
    using namespace cryptlayer;
    // Both handles must name objects of the right kind, or the result is -1.
    auto source = LookupAs<ContextObject>(caKey, ObjectKind::Context);
    auto cert = LookupAs<CertObject>(caCert, ObjectKind::Certificate);
    if (!source || !cert) return -1;
    auto ctx = std::make_shared<ContextObject>();
    {
        std::lock_guard<std::mutex> lock(source->mutex);
        if (!source->key) return -1;
        // The new context takes its own reference to the same EVP_PKEY, so it and the source
        // context share one key pair.
        EVP_PKEY_up_ref(source->key.get());
        ctx->key.reset(source->key.get());
        ctx->algo = source->algo;
        ctx->label = source->label;
    }
    std::vector<unsigned char> der;
    {
        std::lock_guard<std::mutex> lock(cert->mutex);
        // The encoding is copied under the certificate's lock, so it can be parsed after the lock
        // is released.
        der = cert->der;
    }
    // As the key-file reader does: the certificate rebuilt from its encoding.
    ctx->cert = CertificateFromDer(der.data(), der.size());
    if (!ctx->cert) return -1;
    return RegisterObject(ctx);
}

std::vector<unsigned char> Export(CRYPT_CERTIFICATE cert, int format)
{
    int length = 0;
    if (cryptExportCert(nullptr, 0, &length, format, cert) != CRYPT_OK || length <= 0) return {};
    // The buffer is at least 256 bytes, even when the size query reports less. It is then trimmed
    // to the length the second call wrote.
    std::vector<unsigned char> out(static_cast<size_t>(length < 256 ? 256 : length));
    if (cryptExportCert(out.data(), static_cast<int>(out.size()), &length, format, cert) !=
        CRYPT_OK)
        return {};
    out.resize(static_cast<size_t>(length));
    return out;
}

std::vector<unsigned char> ReadBytes(CRYPT_HANDLE object, int attribute)
{
    int length = 0;
    if (cryptGetAttributeString(object, attribute, nullptr, &length) != CRYPT_OK || length < 0)
        return {};
    std::vector<unsigned char> out(static_cast<size_t>(length));
    // The second call can report fewer bytes than the first, so the vector is cut to that.
    if (cryptGetAttributeString(object, attribute, out.data(), &length) != CRYPT_OK) return {};
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string ReadString(CRYPT_HANDLE object, int attribute)
{
    int length = 0;
    int status = cryptGetAttributeString(object, attribute, nullptr, &length);
    // Failures come back as text, such as "<error -10>", so a test can compare or print the result
    // without checking a status.
    if (status != CRYPT_OK) return "<error " + std::to_string(status) + ">";
    std::string out(static_cast<size_t>(length), '\0');
    status = cryptGetAttributeString(object, attribute, out.data(), &length);
    if (status != CRYPT_OK) return "<error " + std::to_string(status) + ">";
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string Hex(const std::vector<unsigned char> &bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The first byte has no colon before it, so {0xAB, 0xCD} gives "AB:CD" and an empty vector
        // gives "". A buffer of 4 holds ":AB" plus the NUL.
        std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : ":%02X", bytes[i]);
        out += buf;
    }
    return out;
}

std::vector<unsigned char> Sha1(const std::vector<unsigned char> &data)
{
    // The buffer is sized for the largest digest, then trimmed to the n bytes written, which is 20
    // for SHA-1.
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
    out.resize(n);
    return out;
}

std::vector<unsigned char> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, because the stream iterator starts at
    // end.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string &path, const std::vector<unsigned char> &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteFile(const std::string &path, const std::string &text)
{
    WriteFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "cryptocore-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // If mkdtemp fails, path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int RunCommand(const std::string &command, std::string *output)
{
    // Appending 2>&1 makes the shell merge stderr into the pipe, so the captured output holds both
    // streams in the order they were written.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    // A command ended by a signal, rather than a normal exit, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace coretest
