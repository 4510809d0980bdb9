// Certificate objects: creation, destruction and the helpers the certificate
// code shares.
#include "cert_builder.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <cstring>
#include <ctime>

namespace cryptlayer {

// The builder collects the values set before signing; the caller registers the returned object to
// get a handle.
std::shared_ptr<CertObject> NewCertObject(int type)
{
    auto cert = std::make_shared<CertObject>();
    cert->type = type;
    cert->builder = std::make_shared<CertObject::Builder>();
    return cert;
}

// Gives an object whose builder is null a fresh, empty one, so later code can dereference
// cert.builder without a check. An existing builder is left as it is.
void EnsureBuilder(CertObject &cert)
{
    if (!cert.builder) cert.builder = std::make_shared<CertObject::Builder>();
}

// Both paths select EVP_PKEY_PUBLIC_KEY, so the copy carries only the public part even when key
// also holds a private key. nullptr comes back for a null key or when both paths fail.
PkeyPtr PublicKeyCopy(EVP_PKEY *key)
{
    if (key == nullptr) return nullptr;
    // Through the key's parameters (fast); through its DER encoding when the
    // key type does not export them.
    OSSL_PARAM *params = nullptr;
    if (EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params) == 1) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY *copy = nullptr;
        const bool ok = pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
                        EVP_PKEY_fromdata(pctx.get(), &copy, EVP_PKEY_PUBLIC_KEY, params) == 1;
        OSSL_PARAM_free(params);
        if (ok) return PkeyPtr(copy);
        // A failed EVP_PKEY_fromdata may still have left a key in copy, so it is freed before the
        // DER fallback.
        EVP_PKEY_free(copy);
    }
    std::vector<unsigned char> der = PublicKeyDer(key);
    if (der.empty()) return nullptr;
    const unsigned char *p = der.data();
    // d2i_PUBKEY advances p past what it reads and gives nullptr if the bytes do not decode.
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The encoding takes two passes. The first i2d call, with a null buffer, returns the length; the
// second writes into a buffer of that size. The result is empty for a null name, a failed
// encoding, or a length that differs between the passes.
std::vector<unsigned char> NameDer(const X509_NAME *name)
{
    std::vector<unsigned char> out;
    if (name == nullptr) return out;
    int n = i2d_X509_NAME(name, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    unsigned char *p = out.data();
    if (i2d_X509_NAME(name, &p) != n) out.clear();
    return out;
}

// Uses the same two-pass encoding as NameDer to produce the SubjectPublicKeyInfo DER. The result
// is empty for a null key or on failure.
std::vector<unsigned char> PublicKeyDer(EVP_PKEY *key)
{
    std::vector<unsigned char> out;
    if (key == nullptr) return out;
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    unsigned char *p = out.data();
    if (i2d_PUBKEY(key, &p) != n) out.clear();
    return out;
}

// The buffer starts at EVP_MAX_MD_SIZE and is cut to the length the digest reports, for example 20
// bytes for SHA-1. It is empty if hashing fails.
std::vector<unsigned char> Digest(const EVP_MD *md, const unsigned char *p, size_t n)
{
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(p, n, out.data(), &len, md, nullptr) != 1) return {};
    out.resize(len);
    return out;
}

// Only these six name attributes have an OID. Every other attribute yields NID_undef, which
// NameComponent turns into no value.
int NameNid(int attribute)
{
    switch (attribute) {
    case CRYPT_CERTINFO_COUNTRYNAME: return NID_countryName;
    case CRYPT_CERTINFO_STATEORPROVINCENAME: return NID_stateOrProvinceName;
    case CRYPT_CERTINFO_LOCALITYNAME: return NID_localityName;
    case CRYPT_CERTINFO_ORGANIZATIONNAME: return NID_organizationName;
    case CRYPT_CERTINFO_ORGANIZATIONALUNITNAME: return NID_organizationalUnitName;
    case CRYPT_CERTINFO_COMMONNAME: return NID_commonName;
    default: return NID_undef;
    }
}

namespace {

struct Utf8Free { void operator()(unsigned char *p) const { OPENSSL_free(p); } };

// Counts days since 1970-01-01 for a proleptic Gregorian date, with months 1 to 12. Years count
// from March so the leap day falls at their end. Trace for 1970-01-01: y becomes 1969, era 4, yoe
// 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Years below 0 round toward negative infinity, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Returns only the first entry of that type, converted to UTF-8; the search starts after position
// -1. There is no value for a null name, an unmapped attribute, a missing entry or a failed
// conversion.
std::optional<std::string> NameComponent(const X509_NAME *name, int attribute)
{
    const int nid = NameNid(attribute);
    if (name == nullptr || nid == NID_undef) return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::nullopt;
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr) return std::nullopt;
    unsigned char *utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return std::nullopt;
    std::unique_ptr<unsigned char, Utf8Free> owner(utf8);
    // A string from elsewhere may hold code points that have no UTF-8 form.
    if (!Utf8Characters(utf8, static_cast<size_t>(n))) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(utf8), static_cast<size_t>(n));
}

// Takes the first e-mail entry and returns its bytes unchanged, with no UTF-8 check. Entries of
// other types, or with no string, are skipped.
std::optional<std::string> FirstEmail(const GENERAL_NAMES *names)
{
    if (names == nullptr) return std::nullopt;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_EMAIL || gn->d.rfc822Name == nullptr) continue;
        const ASN1_IA5STRING *s = gn->d.rfc822Name;
        return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    }
    return std::nullopt;
}

// X509_get_ext_d2i decodes a new GENERAL_NAMES that the returned pointer owns. The result is
// nullptr when the extension is absent or cannot be decoded.
GeneralNamesPtr CertAltNames(const X509 *x509)
{
    if (x509 == nullptr) return nullptr;
    return GeneralNamesPtr(static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr)));
}

// The decoded names are a separate object, so they outlive the extension stack.
// X509_REQ_get_extensions hands that stack to the caller, and it is freed here.
GeneralNamesPtr RequestAltNames(X509_REQ *req)
{
    if (req == nullptr) return nullptr;
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
    if (exts == nullptr) return nullptr;
    GeneralNamesPtr names(static_cast<GENERAL_NAMES *>(
        X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr)));
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return names;
}

// Returns seconds since 1970-01-01 UTC: days from DaysFromCivil plus the time of day. For example,
// 1970-01-02 00:01:00 gives 86400 + 60 = 86460. tm_year counts from 1900 and tm_mon from 0, hence
// the offsets.
std::optional<int64_t> TimeValue(const ASN1_TIME *t)
{
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    const int64_t days = DaysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900,
                                       static_cast<unsigned>(tm.tm_mon + 1),
                                       static_cast<unsigned>(tm.tm_mday));
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Rejects an object holding neither a certificate nor a request. For a certificate it also rejects
// a missing serial or one longer than 64 bytes. It rejects a null name, a checked component over
// kMaxTextValue characters, or a first e-mail over kMaxTextValue bytes. A request has only its
// subject checked.
bool WithinReadLimits(const CertObject &cert)
{
    std::vector<const X509_NAME *> names;
    GeneralNamesPtr alt;
    if (cert.x509) {
        names = {X509_get_subject_name(cert.x509.get()), X509_get_issuer_name(cert.x509.get())};
        alt = CertAltNames(cert.x509.get());
        const ASN1_INTEGER *serial = X509_get0_serialNumber(cert.x509.get());
        if (serial == nullptr || ASN1_STRING_length(serial) > 64) return false;
    } else if (cert.req) {
        names = {X509_REQ_get_subject_name(cert.req.get())};
        alt = RequestAltNames(cert.req.get());
    } else {
        return false;
    }
    for (const X509_NAME *name : names) {
        if (name == nullptr) return false;
        for (int attribute : kNameEncodingOrder) {
            // NameComponent has already rejected text that Utf8Characters cannot read, so the
            // dereference below always has a value.
            auto v = NameComponent(name, attribute);
            if (v && *Utf8Characters(reinterpret_cast<const unsigned char *>(v->data()),
                                     v->size()) > kMaxTextValue)
                return false;
        }
    }
    auto email = FirstEmail(alt.get());
    return !email || email->size() <= kMaxTextValue;
}

// A null value makes this a length query that only sets *length. An n of zero copies nothing.
// Otherwise value must have room for n bytes.
int CopyOut(const void *data, size_t n, void *value, int *length)
{
    if (value != nullptr && n != 0) std::memcpy(value, data, n);
    *length = static_cast<int>(n);
    return CRYPT_OK;
}

}  // namespace cryptlayer

using namespace cryptlayer;

// Only certificates and certificate requests can be created, and user must be CRYPT_UNUSED.
extern "C" int cryptCreateCert(CRYPT_CERTIFICATE *certificate, CRYPT_USER user,
                               CRYPT_CERTTYPE_TYPE certType)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    if (certificate == nullptr) return CRYPT_ERROR_PARAM1;
    if (user != CRYPT_UNUSED) return CRYPT_ERROR_PARAM2;
    if (certType != CRYPT_CERTTYPE_CERTIFICATE && certType != CRYPT_CERTTYPE_CERTREQUEST)
        return CRYPT_ERROR_PARAM3;
    *certificate = RegisterObject(NewCertObject(certType));
    return CRYPT_OK;
}

// Shares DestroyObject with cryptDestroyContext, so a context handle is also accepted here.
extern "C" int cryptDestroyCert(CRYPT_CERTIFICATE certificate)
{
    return DestroyObject(certificate);
}
