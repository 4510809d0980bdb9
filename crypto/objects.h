// Internal object model of the crypto layer: the handle table and the
// objects that handles name. Shared by the context / certificate code
// (objects.cpp, context.cpp, cert*.cpp) and the key-set code (keyset*.cpp,
// pkcs15*.cpp). Not part of the public interface (crypt_api.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cryptlayer {

// ---- RAII owners for OpenSSL objects -------------------------------------
struct EvpPkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct X509ReqFree { void operator()(X509_REQ *p) const { X509_REQ_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;

// Bytes that are wiped when released (key material, passwords, derived keys).
void SecureWipe(void *p, size_t n);
struct SecureBytes {
    std::vector<unsigned char> v;
    SecureBytes() = default;
    explicit SecureBytes(size_t n) : v(n) {}
    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;
    SecureBytes(SecureBytes &&) = default;
    SecureBytes &operator=(SecureBytes &&) = default;
    ~SecureBytes() { if (!v.empty()) SecureWipe(v.data(), v.size()); }
};

// ---- Objects --------------------------------------------------------------
enum class ObjectKind { Context, Certificate, Keyset };

struct ObjectBase {
    explicit ObjectBase(ObjectKind k) : kind(k) {}
    virtual ~ObjectBase() = default;
    const ObjectKind kind;
    // Serialises use of one object from several threads.
    std::mutex mutex;
};

struct CertObject;

// An encryption context. For the RSA algorithm `key` holds the key pair once
// generated (or the private key read from a key set).
struct ContextObject : ObjectBase {
    ContextObject() : ObjectBase(ObjectKind::Context) {}
    int algo = 0;
    std::string label;          // CRYPT_CTXINFO_LABEL, empty when unset
    PkeyPtr key;                // null until generated / loaded
    // The certificate stored beside the private key in a key set, attached
    // when the key was read from one; null otherwise.
    std::shared_ptr<CertObject> cert;
};

// A certificate or a PKCS #10 request (type is CRYPT_CERTTYPE_*). The builder
// state of an unsigned object is the certificate code's own business; these
// fields are what the key-set code relies on.
struct CertObject : ObjectBase {
    CertObject() : ObjectBase(ObjectKind::Certificate) {}
    int type = 0;
    bool isSigned = false;     // signed or imported: immutable from then on
    X509Ptr x509;              // a signed / imported certificate
    X509ReqPtr req;            // a signed / imported request
    std::vector<unsigned char> der;  // DER encoding once signed / imported
    // Builder state (unsigned objects) and selection state live in the
    // certificate code; see cert_builder.h.
    struct Builder;  // defined by the certificate code
    std::shared_ptr<Builder> builder;
};

// ---- Handle table -----------------------------------------------------------
bool LayerInitialised();

// Registers an object and returns its handle (a positive number).
int RegisterObject(std::shared_ptr<ObjectBase> obj);
// The object named by handle, or null. Safe from any thread.
std::shared_ptr<ObjectBase> LookupObject(int handle);
template <class T> std::shared_ptr<T> LookupAs(int handle, ObjectKind kind) {
    auto o = LookupObject(handle);
    if (!o || o->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(o);
}
// Removes the handle; false when it named nothing.
bool UnregisterObject(int handle);

// ---- Services the certificate code offers the key-set code -----------------
// Builds a signed certificate object from its DER encoding (null on failure).
std::shared_ptr<CertObject> CertificateFromDer(const unsigned char *der, size_t len);

}  // namespace cryptlayer
