// Internal interface between the context and the certificate code of the
// crypto layer: the state of a certificate object that is still being built,
// the name selection, and the helpers the public entry points share.
// Not part of the public interface (crypt_api.h).
#pragma once

#include "crypt_api.h"
#include "name_rules.h"
#include "objects.h"

#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cryptlayer {

struct X509NameFree { void operator()(X509_NAME *p) const { X509_NAME_free(p); } };
struct GeneralNamesFree { void operator()(GENERAL_NAMES *p) const { GENERAL_NAMES_free(p); } };
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// The six name components, in the order in which they are encoded.
inline constexpr int kNameComponentCount = 6;
inline constexpr std::array<int, kNameComponentCount> kNameEncodingOrder = {
    CRYPT_CERTINFO_COUNTRYNAME, CRYPT_CERTINFO_STATEORPROVINCENAME,
    CRYPT_CERTINFO_LOCALITYNAME, CRYPT_CERTINFO_ORGANIZATIONNAME,
    CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, CRYPT_CERTINFO_COMMONNAME};

// Latest accepted validity time: 2149-11-17 23:59:59 UTC.
inline constexpr int64_t kLatestTime = 5676479999LL;
// Longest text value the layer hands out, in characters: a name component or
// an e-mail address (whose characters are ASCII).
inline constexpr size_t kMaxTextValue = 255;

// What a certificate object holds besides its encoding: the attributes set
// while it is unsigned, and which name the component reads return. Every
// object the layer makes has one; it is guarded by the object's mutex.
struct CertObject::Builder {
    // Reads of name components go to the issuer name instead of the subject.
    bool issuerSelected = false;

    // Name components as given (country upper-cased), indexed by
    // attribute - CRYPT_CERTINFO_COUNTRYNAME.
    std::array<std::optional<std::string>, kNameComponentCount> name;
    // Subject taken over whole from a request (CRYPT_CERTINFO_CERTREQUEST).
    X509NamePtr requestSubject;
    // Alternative names taken over from a request.
    GeneralNamesPtr requestAltNames;
    bool requestSet = false;
    // E-mail addresses set on this object, in the order given.
    std::vector<std::string> emails;

    std::optional<int64_t> validFrom;
    std::optional<int64_t> validTo;
    PkeyPtr publicKey;  // public half only
    bool selfSigned = false;
    std::optional<int> keyUsage;
    std::optional<bool> ca;
};

// ---- Shared helpers (cert_object.cpp) --------------------------------------
// A new certificate object of the given type with an empty builder.
std::shared_ptr<CertObject> NewCertObject(int type);
// Gives an object made elsewhere (without a builder) its selection state.
void EnsureBuilder(CertObject &cert);
// Key material: a public-only copy of a key.
PkeyPtr PublicKeyCopy(EVP_PKEY *key);
// DER of a name / of a public key (SubjectPublicKeyInfo); empty on failure.
std::vector<unsigned char> NameDer(const X509_NAME *name);
std::vector<unsigned char> PublicKeyDer(EVP_PKEY *key);
// SHA-1 / MD5 of bytes.
std::vector<unsigned char> Digest(const EVP_MD *md, const unsigned char *p, size_t n);
// The value of a name component as handed out: UTF-8, whatever string type
// holds it (the form the setter takes). nullopt when the name lacks the
// component or its text cannot be read as characters.
std::optional<std::string> NameComponent(const X509_NAME *name, int attribute);
// The first rfc822Name of a list of alternative names.
std::optional<std::string> FirstEmail(const GENERAL_NAMES *names);
// Alternative names of a signed certificate / request (null when none).
GeneralNamesPtr CertAltNames(const X509 *x509);
GeneralNamesPtr RequestAltNames(X509_REQ *req);
// Seconds since 1970 of an ASN.1 time (nullopt when it cannot be read).
std::optional<int64_t> TimeValue(const ASN1_TIME *t);
// Checks the values a signed object hands out against the layer's limits.
bool WithinReadLimits(const CertObject &cert);

// ---- Attribute handlers ------------------------------------------------------
// Each expects the object's mutex to be held by the caller, except
// CertSetAttribute, which also locks the object a value is copied from.
int CertSetAttribute(const std::shared_ptr<CertObject> &cert, int attribute, int value);
int CertSetAttributeString(CertObject &cert, int attribute, const void *value, int length);
int CertGetAttribute(CertObject &cert, int attribute, int *value);
int CertGetAttributeString(CertObject &cert, int attribute, void *value, int *length);

int ContextSetAttribute(ContextObject &ctx, int attribute, int value);
int ContextSetAttributeString(ContextObject &ctx, int attribute, const void *value, int length);
int ContextGetAttribute(ContextObject &ctx, int attribute, int *value);
int ContextGetAttributeString(ContextObject &ctx, int attribute, void *value, int *length);

inline bool IsCertAttribute(int attribute) { return attribute >= 2000 && attribute < 3000; }
inline bool IsContextAttribute(int attribute) { return attribute >= 1000 && attribute < 2000; }

// Locks two distinct objects without risk of deadlock (std::lock never
// blocks while it holds one of them).
using ObjectGuard = std::unique_lock<std::mutex>;
inline std::pair<ObjectGuard, ObjectGuard> LockPair(ObjectBase &a, ObjectBase &b)
{
    std::lock(a.mutex, b.mutex);
    return {ObjectGuard(a.mutex, std::adopt_lock), ObjectGuard(b.mutex, std::adopt_lock)};
}

// The NID of a name component attribute (NID_undef for any other).
int NameNid(int attribute);

// Removes a context or certificate object from the handle table.
int DestroyObject(int handle);

// Copies bytes out under the layer's read convention: value may be null to
// ask for the length; the length is always written.
int CopyOut(const void *data, size_t n, void *value, int *length);

}  // namespace cryptlayer
