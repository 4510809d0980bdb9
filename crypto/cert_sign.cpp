// Signing: turns a built certificate or request into its signed encoding.
// Certificates and requests are always signed with SHA-1 with RSA.
#include "cert_builder.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

namespace cryptlayer {
namespace {

// Deleters that let the unique_ptrs below free each OpenSSL object with its own free function.
struct Asn1OctetFree { void operator()(ASN1_OCTET_STRING *p) const { ASN1_OCTET_STRING_free(p); } };
struct Asn1BitFree { void operator()(ASN1_BIT_STRING *p) const { ASN1_BIT_STRING_free(p); } };
struct Asn1IntFree { void operator()(ASN1_INTEGER *p) const { ASN1_INTEGER_free(p); } };
struct Asn1TimeFree { void operator()(ASN1_TIME *p) const { ASN1_TIME_free(p); } };
struct BasicConstraintsFree { void operator()(BASIC_CONSTRAINTS *p) const { BASIC_CONSTRAINTS_free(p); } };
struct AuthorityKeyIdFree { void operator()(AUTHORITY_KEYID *p) const { AUTHORITY_KEYID_free(p); } };
struct ExtensionFree { void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); } };
struct ExtensionStackFree {
    void operator()(STACK_OF(X509_EXTENSION) *p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
struct BnFree { void operator()(BIGNUM *p) const { BN_free(p); } };

// 365 days of 86400 seconds (31,536,000 seconds), used when no end time is set.
constexpr int64_t kDefaultValidity = 365LL * 86400;
// The key usage used when none is set: this value for a certificate without the CA flag,
// kDefaultCaUsage for one with it.
constexpr int kDefaultServerUsage = CRYPT_KEYUSAGE_DIGITALSIGNATURE | CRYPT_KEYUSAGE_KEYENCIPHERMENT;
constexpr int kDefaultCaUsage = CRYPT_KEYUSAGE_KEYCERTSIGN | CRYPT_KEYUSAGE_CRLSIGN;

// Accepts letters, digits and the punctuation PrintableString allows. The c != 0 test is needed
// because strchr also finds the terminating NUL, so a zero byte would otherwise count as
// printable.
bool InPrintableSet(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr;
}

// The string type a component (UTF-8 text) is encoded with: PrintableString
// when it can be, T61String for other printable ASCII, otherwise UTF8String.
int ComponentStringType(const std::string &value)
{
    // Examples: "Acme Ltd." is a PrintableString. "a@b" fails only the printable set, because of
    // '@', so it becomes a T61String. "é" has bytes above 0x7E, so it becomes a UTF8String; a
    // control byte also clears ascii.
    bool printable = true, ascii = true;
    for (unsigned char c : value) {
        if (!InPrintableSet(c)) printable = false;
        if (c < 0x20 || c > 0x7E) ascii = false;
    }
    if (printable) return V_ASN1_PRINTABLESTRING;
    return ascii ? V_ASN1_T61STRING : V_ASN1_UTF8STRING;
}

// A subject taken from a request wins and is copied whole. Otherwise one entry per set component
// is appended, in kNameEncodingOrder. With no component set the name is empty rather than nullptr;
// nullptr means an allocation or add failed.
X509NamePtr BuildSubject(const CertObject::Builder &b)
{
    if (b.requestSubject) return X509NamePtr(X509_NAME_dup(b.requestSubject.get()));
    X509NamePtr name(X509_NAME_new());
    if (!name) return nullptr;
    for (int attribute : kNameEncodingOrder) {
        // name is indexed by the attribute's offset from CRYPT_CERTINFO_COUNTRYNAME.
        const auto &value = b.name[static_cast<size_t>(attribute - CRYPT_CERTINFO_COUNTRYNAME)];
        if (!value) continue;
        // The country is always a PrintableString, whatever its text.
        const int type = attribute == CRYPT_CERTINFO_COUNTRYNAME ? V_ASN1_PRINTABLESTRING
                                                                 : ComponentStringType(*value);
        // Location -1 appends and set 0 starts a new RDN, so each component sits in its own RDN.
        if (X509_NAME_add_entry_by_NID(name.get(), NameNid(attribute), type,
                                       reinterpret_cast<const unsigned char *>(value->data()),
                                       static_cast<int>(value->size()), -1, 0) != 1)
            return nullptr;
    }
    return name;
}

// The subject's alternative names: those of the request, then each e-mail
// address set on the object.
GeneralNamesPtr BuildAltNames(const CertObject::Builder &b)
{
    // The request's names are duplicated so the result can be filled and freed without touching
    // the builder. The result may hold no names, so callers check the count.
    GeneralNamesPtr names(b.requestAltNames
                              ? static_cast<GENERAL_NAMES *>(ASN1_item_dup(
                                    ASN1_ITEM_rptr(GENERAL_NAMES), b.requestAltNames.get()))
                              : GENERAL_NAMES_new());
    if (!names) return nullptr;
    for (const auto &email : b.emails) {
        GENERAL_NAME *gn = GENERAL_NAME_new();
        ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
        if (gn == nullptr || ia5 == nullptr ||
            ASN1_STRING_set(ia5, email.data(), static_cast<int>(email.size())) != 1) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(ia5);
            return nullptr;
        }
        // From here ia5 belongs to gn, so only gn is freed if the push fails.
        GENERAL_NAME_set0_value(gn, GEN_EMAIL, ia5);
        if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
            GENERAL_NAME_free(gn);
            return nullptr;
        }
    }
    return names;
}

// X509_add1_ext_i2d encodes value into a new extension without taking ownership, so the caller
// still frees value. X509V3_ADD_APPEND adds the extension even if one of that type is already
// present.
bool AddExtension(X509 *x509, int nid, void *value, bool critical)
{
    return X509_add1_ext_i2d(x509, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) == 1;
}

// A positive serial number of 8 random bytes.
bool SetRandomSerial(X509 *x509)
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    // Forces the first byte into 1 to 127. A clear top bit keeps the number positive, and a
    // nonzero byte keeps all 8 bytes significant. Example: 0xFF gives 1 + 255 % 127 = 2.
    bytes[0] = static_cast<unsigned char>(1 + bytes[0] % 0x7F);
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    if (!bn) return false;
    std::unique_ptr<ASN1_INTEGER, Asn1IntFree> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    return serial && X509_set_serialNumber(x509, serial.get()) == 1;
}

bool SetTime(X509 *x509, bool notBefore, int64_t value)
{
    // UTCTime up to 2049, GeneralizedTime from 2050 on.
    std::unique_ptr<ASN1_TIME, Asn1TimeFree> t(ASN1_TIME_set(nullptr, static_cast<time_t>(value)));
    if (!t) return false;
    return (notBefore ? X509_set1_notBefore(x509, t.get()) : X509_set1_notAfter(x509, t.get())) == 1;
}

// Uses the same two-pass encoding as NameDer; an empty result means failure.
std::vector<unsigned char> EncodeCert(X509 *x509)
{
    std::vector<unsigned char> der;
    int n = i2d_X509(x509, nullptr);
    if (n <= 0) return der;
    der.resize(static_cast<size_t>(n));
    unsigned char *p = der.data();
    if (i2d_X509(x509, &p) != n) der.clear();
    return der;
}

// Uses the same two-pass encoding as EncodeCert, for a request.
std::vector<unsigned char> EncodeRequest(X509_REQ *req)
{
    std::vector<unsigned char> der;
    int n = i2d_X509_REQ(req, nullptr);
    if (n <= 0) return der;
    der.resize(static_cast<size_t>(n));
    unsigned char *p = der.data();
    if (i2d_X509_REQ(req, &p) != n) der.clear();
    return der;
}

// Drops what only building needed; the name selection stays.
void FinishBuilder(CertObject &cert)
{
    const bool issuerSelected = cert.builder->issuerSelected;
    *cert.builder = CertObject::Builder{};
    cert.builder->issuerSelected = issuerSelected;
}

// A request is signed with the key it carries, so the builder's key must match the signing key;
// otherwise the result is PARAM2. Every failure returns before the object changes, so the builder
// keeps its values and signing can be retried.
int SignRequest(CertObject &cert, ContextObject &ctx)
{
    auto &b = *cert.builder;
    if (!b.publicKey) return CRYPT_ERROR_NOTINITED;
    if (EVP_PKEY_eq(b.publicKey.get(), ctx.key.get()) != 1) return CRYPT_ERROR_PARAM2;
    X509NamePtr subject = BuildSubject(b);
    GeneralNamesPtr altNames = BuildAltNames(b);
    X509ReqPtr req(X509_REQ_new());
    if (!subject || !altNames || !req) return CRYPT_ERROR_MEMORY;
    // Version value 0 is the one defined for requests.
    if (X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), b.publicKey.get()) != 1)
        return CRYPT_ERROR_FAILED;
    // Alternative names travel in the extension request attribute, which is added only when there
    // is at least one name.
    if (sk_GENERAL_NAME_num(altNames.get()) > 0) {
        std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree> exts(sk_X509_EXTENSION_new_null());
        X509_EXTENSION *san = X509V3_EXT_i2d(NID_subject_alt_name, 0, altNames.get());
        if (!exts || san == nullptr) {
            X509_EXTENSION_free(san);
            return CRYPT_ERROR_MEMORY;
        }
        // Before the push, san is freed by hand on each failure path. After it, exts owns san and
        // frees it.
        if (sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
            X509_EXTENSION_free(san);
            return CRYPT_ERROR_MEMORY;
        }
        if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return CRYPT_ERROR_FAILED;
    }
    // X509_REQ_sign returns the signature size on success, hence the <= 0 test.
    if (X509_REQ_sign(req.get(), ctx.key.get(), EVP_sha1()) <= 0) return CRYPT_ERROR_FAILED;
    std::vector<unsigned char> der = EncodeRequest(req.get());
    if (der.empty()) return CRYPT_ERROR_FAILED;
    // The object is updated only after signing and encoding have both succeeded.
    cert.req = std::move(req);
    cert.der = std::move(der);
    cert.isSigned = true;
    FinishBuilder(cert);
    return CRYPT_OK;
}

// When the certificate is not self-signed, the signing context must carry a signed certificate
// with an X509 object, and that certificate is the issuer. Every failure returns before cert
// changes, so the builder stays intact for a retry.
int SignCertificate(CertObject &cert, ContextObject &ctx)
{
    auto &b = *cert.builder;
    const bool selfSigned = b.selfSigned;

    // The issuing certificate, for a certificate signed by a CA key.
    std::shared_ptr<CertObject> issuer;
    std::unique_lock<std::mutex> issuerLock;
    if (!selfSigned) {
        issuer = ctx.cert;
        // A certificate cannot be its own issuer.
        if (!issuer || issuer.get() == &cert) return CRYPT_ERROR_PARAM2;
        // The issuer's mutex is held until return, so its certificate stays unchanged while its
        // name, alternative names and key identifier are read.
        issuerLock = std::unique_lock<std::mutex>(issuer->mutex);
        if (!issuer->isSigned || !issuer->x509) return CRYPT_ERROR_PARAM2;
    }

    X509NamePtr subject = BuildSubject(b);
    if (!subject) return CRYPT_ERROR_MEMORY;
    // A certificate needs at least one subject component.
    if (X509_NAME_entry_count(subject.get()) == 0) return CRYPT_ERROR_NOTINITED;
    if (!b.publicKey) return CRYPT_ERROR_NOTINITED;
    // For a self-signed certificate, the certified key must be the signing key.
    if (selfSigned && EVP_PKEY_eq(b.publicKey.get(), ctx.key.get()) != 1) return CRYPT_ERROR_PARAM2;

    X509 *issuerCert = issuer ? issuer->x509.get() : nullptr;
    const X509_NAME *issuerName = issuerCert ? X509_get_subject_name(issuerCert) : subject.get();
    // Names are compared by their DER, so equal text in different string types counts as
    // different. An issuer whose subject equals the new subject is refused.
    if (issuerCert && NameDer(issuerName) == NameDer(subject.get())) return CRYPT_ERROR_INVALID;

    // Validity: as set; otherwise from the signing time rounded down to the
    // minute, for 365 days.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Example with neither time set: now 1000000030 has 10 seconds past the minute. That gives
    // from 1000000020 and to 1000000020 + 31536000 = 1031536020.
    const int64_t from = b.validFrom.value_or(now - now % 60);
    const int64_t to = b.validTo.value_or(from + kDefaultValidity);
    // An end time already past, or not after the start, is refused; a start time in the past is
    // allowed.
    if (to <= now || to <= from) return CRYPT_ERROR_INVALID;

    X509Ptr x509(X509_new());
    if (!x509) return CRYPT_ERROR_MEMORY;
    // If any setter fails, x509 frees the unfinished certificate and cert is left untouched.
    if (X509_set_version(x509.get(), X509_VERSION_3) != 1 || !SetRandomSerial(x509.get()) ||
        X509_set_issuer_name(x509.get(), issuerName) != 1 ||
        X509_set_subject_name(x509.get(), subject.get()) != 1 ||
        !SetTime(x509.get(), true, from) || !SetTime(x509.get(), false, to) ||
        X509_set_pubkey(x509.get(), b.publicKey.get()) != 1)
        return CRYPT_ERROR_FAILED;

    // Extensions, in this order: subject key identifier, key usage, subject
    // alternative name, issuer alternative name, basic constraints,
    // authority key identifier.
    const bool ca = b.ca.value_or(false);
    // The subject key identifier is the SHA-1 of the whole SubjectPublicKeyInfo DER, which gives
    // 20 bytes.
    std::vector<unsigned char> spki = PublicKeyDer(b.publicKey.get());
    std::vector<unsigned char> keyId = Digest(EVP_sha1(), spki.data(), spki.size());
    std::unique_ptr<ASN1_OCTET_STRING, Asn1OctetFree> ski(ASN1_OCTET_STRING_new());
    if (spki.empty() || keyId.empty() || !ski ||
        ASN1_OCTET_STRING_set(ski.get(), keyId.data(), static_cast<int>(keyId.size())) != 1 ||
        !AddExtension(x509.get(), NID_subject_key_identifier, ski.get(), false))
        return CRYPT_ERROR_FAILED;

    const int usage = b.keyUsage.value_or(ca ? kDefaultCaUsage : kDefaultServerUsage);
    std::unique_ptr<ASN1_BIT_STRING, Asn1BitFree> usageBits(ASN1_BIT_STRING_new());
    if (!usageBits) return CRYPT_ERROR_MEMORY;
    // Bit n of the usage value becomes bit n of the KeyUsage string for n from 0 to 8; higher bits
    // are dropped. The extension is marked critical.
    for (int n = 0; n <= 8; ++n)
        if ((usage & (1 << n)) != 0 && ASN1_BIT_STRING_set_bit(usageBits.get(), n, 1) != 1)
            return CRYPT_ERROR_FAILED;
    if (!AddExtension(x509.get(), NID_key_usage, usageBits.get(), true)) return CRYPT_ERROR_FAILED;

    GeneralNamesPtr altNames = BuildAltNames(b);
    if (!altNames) return CRYPT_ERROR_MEMORY;
    // An empty name list adds no extension.
    if (sk_GENERAL_NAME_num(altNames.get()) > 0 &&
        !AddExtension(x509.get(), NID_subject_alt_name, altNames.get(), false))
        return CRYPT_ERROR_FAILED;

    if (issuerCert) {
        // The issuer's subject alternative name becomes this certificate's issuer alternative
        // name. Its encoded value is reused under the other OID and marked non-critical.
        const int at = X509_get_ext_by_NID(issuerCert, NID_subject_alt_name, -1);
        if (at >= 0) {
            X509_EXTENSION *source = X509_get_ext(issuerCert, at);
            std::unique_ptr<X509_EXTENSION, ExtensionFree> ian(X509_EXTENSION_create_by_NID(
                nullptr, NID_issuer_alt_name, 0, X509_EXTENSION_get_data(source)));
            // X509_add_ext stores its own copy, so ian is still freed here.
            if (!ian || X509_add_ext(x509.get(), ian.get(), -1) != 1) return CRYPT_ERROR_FAILED;
        }
    }

    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return CRYPT_ERROR_MEMORY;
    // cA is true only for a CA. No path length is set, and the extension is always added and
    // marked critical.
    bc->ca = ca ? 0xFF : 0;
    if (!AddExtension(x509.get(), NID_basic_constraints, bc.get(), true)) return CRYPT_ERROR_FAILED;

    // The authority key identifier holds only the issuer's subject key identifier and is left out
    // when the issuer has none.
    if (issuerCert) {
        std::unique_ptr<ASN1_OCTET_STRING, Asn1OctetFree> issuerKeyId(static_cast<ASN1_OCTET_STRING *>(
            X509_get_ext_d2i(issuerCert, NID_subject_key_identifier, nullptr, nullptr)));
        if (issuerKeyId) {
            std::unique_ptr<AUTHORITY_KEYID, AuthorityKeyIdFree> aki(AUTHORITY_KEYID_new());
            if (!aki) return CRYPT_ERROR_MEMORY;
            // release hands the octet string to aki, which frees it along with itself.
            aki->keyid = issuerKeyId.release();
            if (!AddExtension(x509.get(), NID_authority_key_identifier, aki.get(), false))
                return CRYPT_ERROR_FAILED;
        }
    }

    if (X509_sign(x509.get(), ctx.key.get(), EVP_sha1()) <= 0) return CRYPT_ERROR_FAILED;
    std::vector<unsigned char> der = EncodeCert(x509.get());
    if (der.empty()) return CRYPT_ERROR_FAILED;
    cert.x509 = std::move(x509);
    cert.der = std::move(der);
    cert.isSigned = true;
    FinishBuilder(cert);
    return CRYPT_OK;
}

}  // namespace
}  // namespace cryptlayer

using namespace cryptlayer;

// Locks the certificate and the context as a pair. An already signed object is refused with
// PERMISSION, and the context must be RSA with a key. The certificate type then picks request or
// certificate signing.
extern "C" int cryptSignCert(CRYPT_CERTIFICATE certificate, CRYPT_CONTEXT signContext)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto cert = LookupAs<CertObject>(certificate, ObjectKind::Certificate);
    if (!cert) return CRYPT_ERROR_PARAM1;
    auto ctx = LookupAs<ContextObject>(signContext, ObjectKind::Context);
    if (!ctx) return CRYPT_ERROR_PARAM2;
    auto locks = LockPair(*cert, *ctx);
    // Needed because SignRequest and SignCertificate dereference cert.builder.
    EnsureBuilder(*cert);
    if (cert->isSigned) return CRYPT_ERROR_PERMISSION;
    if (ctx->algo != CRYPT_ALGO_RSA || !ctx->key) return CRYPT_ERROR_PARAM2;
    if (cert->type == CRYPT_CERTTYPE_CERTREQUEST) return SignRequest(*cert, *ctx);
    return SignCertificate(*cert, *ctx);
}
