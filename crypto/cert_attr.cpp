// Attribute calls: setting and reading the attributes of certificates,
// requests and contexts.
#include "cert_builder.h"

#include <openssl/asn1.h>

#include <cstring>
#include <ctime>

namespace cryptlayer {
namespace {

// Relies on the name-component attributes forming one contiguous range from COUNTRYNAME to
// COMMONNAME. The builder's name array is indexed by offset into that range.
bool IsNameComponent(int attribute)
{
    return attribute >= CRYPT_CERTINFO_COUNTRYNAME && attribute <= CRYPT_CERTINFO_COMMONNAME;
}

// ASCII letters only, so any byte of a multi-byte UTF-8 character fails the test.
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Both failure helpers set the length to -1 before returning, following the read convention of
// CopyOut's callers.
int NotFound(int *length)
{
    *length = -1;
    return CRYPT_ERROR_NOTFOUND;
}

int WrongAttribute(int *length)
{
    *length = -1;
    return CRYPT_ERROR_PARAM2;
}

// The name that component reads go to, for a signed object.
const X509_NAME *SelectedSignedName(const CertObject &cert, bool issuer)
{
    // A certificate picks its issuer or subject name by the flag. A request has only a subject, so
    // the flag is ignored for it. The result is null when neither encoding is present.
    if (cert.x509)
        return issuer ? X509_get_issuer_name(cert.x509.get())
                      : X509_get_subject_name(cert.x509.get());
    if (cert.req) return X509_REQ_get_subject_name(cert.req.get());
    return nullptr;
}

bool IssuerSelected(const CertObject &cert)
{
    // Only certificates can select the issuer; requests always read the subject.
    return cert.type == CRYPT_CERTTYPE_CERTIFICATE && cert.builder && cert.builder->issuerSelected;
}

// Signed objects read the first rfc822Name from their encoded alternative names. Unsigned ones
// prefer names taken over from a request, then the first address set directly.
std::optional<std::string> FirstSubjectEmail(const CertObject &cert)
{
    if (cert.isSigned) {
        GeneralNamesPtr names = cert.x509 ? CertAltNames(cert.x509.get())
                                          : RequestAltNames(cert.req.get());
        return FirstEmail(names.get());
    }
    const auto &b = *cert.builder;
    if (auto e = FirstEmail(b.requestAltNames.get())) return e;
    if (!b.emails.empty()) return b.emails.front();
    return std::nullopt;
}

// Key usage bits (X.509 bit n as 1 << n) of a signed certificate.
std::optional<int> SignedKeyUsage(const X509 *x509)
{
    // X509_get_ext_d2i returns a decoded copy, which is freed below. Bits 0 to 8 give a result
    // from 0 to 0x1FF, the same range the setter accepts. For example, keyCertSign (bit 5) alone
    // yields 1 << 5 = 32.
    auto *bits = static_cast<ASN1_BIT_STRING *>(
        X509_get_ext_d2i(x509, NID_key_usage, nullptr, nullptr));
    if (bits == nullptr) return std::nullopt;
    int usage = 0;
    for (int n = 0; n <= 8; ++n)
        if (ASN1_BIT_STRING_get_bit(bits, n)) usage |= 1 << n;
    ASN1_BIT_STRING_free(bits);
    return usage;
}

std::optional<bool> SignedCa(const X509 *x509)
{
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(
        X509_get_ext_d2i(x509, NID_basic_constraints, nullptr, nullptr));
    // A certificate without a basicConstraints extension reads as not found rather than as false.
    if (bc == nullptr) return std::nullopt;
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

// Name components are UTF-8 text, without NUL characters; their limits count
// characters, not bytes.
int SetNameComponent(CertObject &cert, int attribute, const void *value, int length)
{
    // The checks run in a fixed order that decides which error a caller sees. Signed objects are
    // refused first, then a bad length (PARAM4), then a null value (PARAM3), then invalid UTF-8 or
    // an embedded NUL.
    if (cert.isSigned) return CRYPT_ERROR_PERMISSION;
    if (length <= 0) return CRYPT_ERROR_PARAM4;
    if (value == nullptr) return CRYPT_ERROR_PARAM3;
    const size_t n = static_cast<size_t>(length);
    const auto *bytes = static_cast<const unsigned char *>(value);
    const std::optional<size_t> characters = Utf8Characters(bytes, n);
    if (!characters || std::memchr(bytes, 0, n) != nullptr) return CRYPT_ERROR_PARAM3;
    // The limits count characters, not bytes. A two-byte UTF-8 character therefore counts once.
    const TextLimits limits = *NameTextLimits(attribute);
    if (*characters < limits.fewest || *characters > limits.most) return CRYPT_ERROR_PARAM4;
    std::string text(reinterpret_cast<const char *>(bytes), n);
    if (attribute == CRYPT_CERTINFO_COUNTRYNAME) {
        // Any two letters, kept upper-case.
        if (!IsAsciiLetter(bytes[0]) || !IsAsciiLetter(bytes[1])) return CRYPT_ERROR_INVALID;
        // Clearing bit 5 maps a lower-case ASCII letter to upper case and leaves an upper-case one
        // unchanged; 'g' (0x67) becomes 'G' (0x47).
        for (auto &c : text) c = static_cast<char>(c & ~0x20);
    }
    auto &b = *cert.builder;
    auto &slot = b.name[static_cast<size_t>(attribute - CRYPT_CERTINFO_COUNTRYNAME)];
    // Each component can be set only once. None can be set after a whole subject has been taken
    // over from a request.
    if (b.requestSubject || slot) return CRYPT_ERROR_INITED;
    slot = std::move(text);
    return CRYPT_OK;
}

// An e-mail address: 8 to 255 characters from a small ASCII set.
int SetEmail(CertObject &cert, const void *value, int length)
{
    if (cert.isSigned) return CRYPT_ERROR_PERMISSION;
    if (length <= 0) return CRYPT_ERROR_PARAM4;
    if (value == nullptr) return CRYPT_ERROR_PARAM3;
    const size_t n = static_cast<size_t>(length);
    const auto *bytes = static_cast<const unsigned char *>(value);
    const std::optional<size_t> characters = Utf8Characters(bytes, n);
    if (!characters) return CRYPT_ERROR_PARAM3;
    const TextLimits limits = *NameTextLimits(CRYPT_CERTINFO_RFC822NAME);
    if (*characters < limits.fewest || *characters > limits.most) return CRYPT_ERROR_PARAM4;
    // Every byte must pass EmailAddressByte, so an address that is valid UTF-8 but outside that
    // set still fails. Addresses are appended with no duplicate check.
    for (size_t i = 0; i < n; ++i)
        if (!EmailAddressByte(bytes[i])) return CRYPT_ERROR_PARAM3;
    cert.builder->emails.emplace_back(reinterpret_cast<const char *>(bytes), n);
    return CRYPT_OK;
}

int SetValidity(CertObject &cert, int attribute, const void *value, int length)
{
    if (cert.type != CRYPT_CERTTYPE_CERTIFICATE) return CRYPT_ERROR_PARAM2;
    if (cert.isSigned) return CRYPT_ERROR_PERMISSION;
    // The value is a raw time_t. It is copied with memcpy because the caller's buffer need not be
    // aligned.
    if (length != static_cast<int>(sizeof(time_t))) return CRYPT_ERROR_PARAM4;
    if (value == nullptr) return CRYPT_ERROR_PARAM3;
    time_t t = 0;
    std::memcpy(&t, value, sizeof(t));
    const int64_t v = static_cast<int64_t>(t);
    // The accepted range is 1 to kLatestTime inclusive.
    if (v <= 0 || v > kLatestTime) return CRYPT_ERROR_PARAM3;
    auto &b = *cert.builder;
    if (attribute == CRYPT_CERTINFO_VALIDFROM) {
        if (b.validFrom) return CRYPT_ERROR_INITED;
        // Whichever bound is set second must keep validFrom strictly before validTo. With validTo
        // at 1000, a validFrom of 1000 fails with PARAM3.
        if (b.validTo && v >= *b.validTo) return CRYPT_ERROR_PARAM3;
        b.validFrom = v;
    } else {
        if (b.validTo) return CRYPT_ERROR_INITED;
        if (b.validFrom && v <= *b.validFrom) return CRYPT_ERROR_PARAM3;
        b.validTo = v;
    }
    return CRYPT_OK;
}

int SetPublicKeyInfo(const std::shared_ptr<CertObject> &cert, int source)
{
    auto src = LookupObject(source);
    // The object itself is rejected before LockPair, because locking the same mutex twice would
    // not work.
    if (!src || src.get() == cert.get() || src->kind == ObjectKind::Keyset)
        return CRYPT_ERROR_PARAM3;
    // Both objects are locked together, and EnsureBuilder runs only after the lock is held.
    auto locks = LockPair(*cert, *src);
    EnsureBuilder(*cert);
    if (cert->isSigned) return CRYPT_ERROR_PERMISSION;
    auto &b = *cert->builder;
    // A public key may come from only one source, either this call or a request taken over with
    // CRYPT_CERTINFO_CERTREQUEST.
    if (b.publicKey || b.requestSet) return CRYPT_ERROR_INITED;
    PkeyPtr key;
    if (src->kind == ObjectKind::Context) {
        auto &ctx = static_cast<ContextObject &>(*src);
        if (ctx.algo != CRYPT_ALGO_RSA || !ctx.key) return CRYPT_ERROR_PARAM3;
        // Only a public copy is stored, so the builder never holds the context's private half.
        key = PublicKeyCopy(ctx.key.get());
    } else {
        auto &other = static_cast<CertObject &>(*src);
        if (!other.isSigned) return CRYPT_ERROR_PARAM3;
        key = PublicKeyCopy(other.x509 ? X509_get0_pubkey(other.x509.get())
                                       : X509_REQ_get0_pubkey(other.req.get()));
    }
    if (!key) return CRYPT_ERROR_PARAM3;
    b.publicKey = std::move(key);
    return CRYPT_OK;
}

int SetCertRequest(const std::shared_ptr<CertObject> &cert, int source)
{
    if (cert->type != CRYPT_CERTTYPE_CERTIFICATE) return CRYPT_ERROR_PARAM2;
    auto src = LookupAs<CertObject>(source, ObjectKind::Certificate);
    if (!src || src.get() == cert.get()) return CRYPT_ERROR_PARAM3;
    auto locks = LockPair(*cert, *src);
    EnsureBuilder(*cert);
    if (cert->isSigned) return CRYPT_ERROR_PERMISSION;
    // The source must be a signed request, whose encoded subject and key are read below.
    if (src->type != CRYPT_CERTTYPE_CERTREQUEST || !src->isSigned || !src->req)
        return CRYPT_ERROR_PARAM3;
    auto &b = *cert->builder;
    if (b.requestSet || b.publicKey) return CRYPT_ERROR_INITED;
    // A request supplies the whole subject, so it is refused once any component has been set
    // individually.
    for (const auto &component : b.name)
        if (component) return CRYPT_ERROR_INITED;
    X509NamePtr subject(X509_NAME_dup(X509_REQ_get_subject_name(src->req.get())));
    PkeyPtr key = PublicKeyCopy(X509_REQ_get0_pubkey(src->req.get()));
    // Everything is copied and checked before any builder field is written, so a failure leaves
    // the builder unchanged.
    if (!subject || !key) return CRYPT_ERROR_PARAM3;
    b.requestAltNames = RequestAltNames(src->req.get());
    b.requestSubject = std::move(subject);
    b.publicKey = std::move(key);
    b.requestSet = true;
    return CRYPT_OK;
}

// Signed certificates read notBefore or notAfter from the encoding; unsigned ones read the
// builder. The value goes out as raw time_t bytes, matching what SetValidity takes.
int ReadTime(const CertObject &cert, int attribute, void *value, int *length)
{
    if (cert.type != CRYPT_CERTTYPE_CERTIFICATE) return WrongAttribute(length);
    std::optional<int64_t> v;
    if (cert.isSigned) {
        v = TimeValue(attribute == CRYPT_CERTINFO_VALIDFROM ? X509_get0_notBefore(cert.x509.get())
                                                            : X509_get0_notAfter(cert.x509.get()));
    } else {
        v = attribute == CRYPT_CERTINFO_VALIDFROM ? cert.builder->validFrom
                                                  : cert.builder->validTo;
    }
    if (!v) return NotFound(length);
    const time_t t = static_cast<time_t>(*v);
    return CopyOut(&t, sizeof(t), value, length);
}

}  // namespace

int CertSetAttribute(const std::shared_ptr<CertObject> &cert, int attribute, int value)
{
    // These two cases lock the certificate and the source object together through LockPair. They
    // therefore run before the single lock below, which would otherwise already hold this object's
    // mutex.
    switch (attribute) {
    case CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO:
        return SetPublicKeyInfo(cert, value);
    case CRYPT_CERTINFO_CERTREQUEST:
        return SetCertRequest(cert, value);
    default:
        break;
    }
    std::lock_guard<std::mutex> lock(cert->mutex);
    EnsureBuilder(*cert);
    auto &b = *cert->builder;
    switch (attribute) {
    case CRYPT_CERTINFO_SUBJECTNAME:
    case CRYPT_CERTINFO_ISSUERNAME:
        if (attribute == CRYPT_CERTINFO_ISSUERNAME && cert->type != CRYPT_CERTTYPE_CERTIFICATE)
            return CRYPT_ERROR_PARAM2;
        // Selecting a name takes only CRYPT_UNUSED. It is allowed on signed objects too, since it
        // changes only which name later reads return.
        if (value != CRYPT_UNUSED) return CRYPT_ERROR_PARAM3;
        b.issuerSelected = attribute == CRYPT_CERTINFO_ISSUERNAME;
        return CRYPT_OK;
    case CRYPT_CERTINFO_SELFSIGNED:
        if (cert->isSigned) return CRYPT_ERROR_PERMISSION;
        b.selfSigned = value != 0;
        return CRYPT_OK;
    case CRYPT_CERTINFO_KEYUSAGE:
        if (cert->isSigned) return CRYPT_ERROR_PERMISSION;
        // 0x1FF allows the nine key-usage bits that SignedKeyUsage reads back.
        if (value <= 0 || value > 0x1FF) return CRYPT_ERROR_PARAM3;
        // A request carries no key usage of its own; the setting is taken
        // and left out of the encoding.
        if (cert->type != CRYPT_CERTTYPE_CERTIFICATE) return CRYPT_OK;
        // Key usage and the CA flag can each be set only once.
        if (b.keyUsage) return CRYPT_ERROR_INITED;
        b.keyUsage = value;
        return CRYPT_OK;
    case CRYPT_CERTINFO_CA:
        if (cert->type != CRYPT_CERTTYPE_CERTIFICATE) return CRYPT_ERROR_PARAM2;
        if (cert->isSigned) return CRYPT_ERROR_PERMISSION;
        if (b.ca) return CRYPT_ERROR_INITED;
        b.ca = value != 0;
        return CRYPT_OK;
    default:
        return CRYPT_ERROR_PARAM2;
    }
}

// The caller holds the object's mutex and has run EnsureBuilder.
int CertSetAttributeString(CertObject &cert, int attribute, const void *value, int length)
{
    if (IsNameComponent(attribute)) return SetNameComponent(cert, attribute, value, length);
    switch (attribute) {
    case CRYPT_CERTINFO_RFC822NAME:
        return SetEmail(cert, value, length);
    case CRYPT_CERTINFO_VALIDFROM:
    case CRYPT_CERTINFO_VALIDTO:
        return SetValidity(cert, attribute, value, length);
    default:
        return CRYPT_ERROR_PARAM2;
    }
}

int CertGetAttribute(CertObject &cert, int attribute, int *value)
{
    const bool isCert = cert.type == CRYPT_CERTTYPE_CERTIFICATE;
    switch (attribute) {
    case CRYPT_CERTINFO_CERTTYPE:
        *value = cert.type;
        return CRYPT_OK;
    case CRYPT_CERTINFO_SELFSIGNED:
        // For a signed certificate, self-signed means the DER of the subject name equals the DER
        // of the issuer name byte for byte.
        if (!isCert) {
            *value = 1;  // a request is signed with its own key
        } else if (cert.isSigned) {
            *value = NameDer(X509_get_subject_name(cert.x509.get())) ==
                     NameDer(X509_get_issuer_name(cert.x509.get()));
        } else {
            *value = cert.builder->selfSigned ? 1 : 0;
        }
        return CRYPT_OK;
    case CRYPT_CERTINFO_KEYUSAGE: {
        // A request never reports key usage, matching the setter, which accepts the value but does
        // not store it for requests.
        if (!isCert) return CRYPT_ERROR_NOTFOUND;
        auto usage = cert.isSigned ? SignedKeyUsage(cert.x509.get()) : cert.builder->keyUsage;
        if (!usage) return CRYPT_ERROR_NOTFOUND;
        *value = *usage;
        return CRYPT_OK;
    }
    case CRYPT_CERTINFO_CA: {
        if (!isCert) return CRYPT_ERROR_PARAM2;
        auto ca = cert.isSigned ? SignedCa(cert.x509.get()) : cert.builder->ca;
        if (!ca) return CRYPT_ERROR_NOTFOUND;
        *value = *ca ? 1 : 0;
        return CRYPT_OK;
    }
    case CRYPT_CERTINFO_SUBJECTNAME:
        *value = IssuerSelected(cert) ? 0 : 1;
        return CRYPT_OK;
    case CRYPT_CERTINFO_ISSUERNAME:
        if (!isCert) return CRYPT_ERROR_PARAM2;
        *value = IssuerSelected(cert) ? 1 : 0;
        return CRYPT_OK;
    default:
        return CRYPT_ERROR_PARAM2;
    }
}

int CertGetAttributeString(CertObject &cert, int attribute, void *value, int *length)
{
    const bool isCert = cert.type == CRYPT_CERTTYPE_CERTIFICATE;
    if (IsNameComponent(attribute)) {
        std::optional<std::string> v;
        const bool issuer = IssuerSelected(cert);
        // An unsigned certificate with the issuer selected has no issuer yet, so v stays empty and
        // the read reports not found.
        if (cert.isSigned) {
            v = NameComponent(SelectedSignedName(cert, issuer), attribute);
        } else if (!issuer) {
            const auto &b = *cert.builder;
            // A subject taken over from a request is read from that name rather than from the
            // empty individual slots.
            if (b.requestSubject)
                v = NameComponent(b.requestSubject.get(), attribute);
            else
                v = b.name[static_cast<size_t>(attribute - CRYPT_CERTINFO_COUNTRYNAME)];
        }
        if (!v) return NotFound(length);
        return CopyOut(v->data(), v->size(), value, length);
    }
    switch (attribute) {
    case CRYPT_CERTINFO_RFC822NAME: {
        auto v = FirstSubjectEmail(cert);
        if (!v) return NotFound(length);
        return CopyOut(v->data(), v->size(), value, length);
    }
    case CRYPT_CERTINFO_VALIDFROM:
    case CRYPT_CERTINFO_VALIDTO:
        return ReadTime(cert, attribute, value, length);
    case CRYPT_CERTINFO_SERIALNUMBER: {
        if (!isCert) return WrongAttribute(length);
        if (!cert.isSigned) return NotFound(length);
        // The INTEGER's content octets as encoded.
        const ASN1_INTEGER *serial = X509_get0_serialNumber(cert.x509.get());
        // The first call only measures the encoding. A DER INTEGER needs at least a tag, a length
        // and one content byte, so 2 bytes or fewer means no value.
        int n = i2d_ASN1_INTEGER(serial, nullptr);
        if (n <= 2) return NotFound(length);
        std::vector<unsigned char> der(static_cast<size_t>(n));
        unsigned char *p = der.data();
        i2d_ASN1_INTEGER(serial, &p);
        const unsigned char *q = der.data();
        long contentLength = 0;
        int tag = 0, cls = 0;
        // Bit 0x80 in the return value marks a parse error. On success q points at the content
        // octets, so serial 1 (02 01 01) yields the single byte 0x01, and 128 (02 02 00 80) yields
        // 00 80, keeping the leading zero.
        if (ASN1_get_object(&q, &contentLength, &tag, &cls, n) & 0x80) return NotFound(length);
        return CopyOut(q, static_cast<size_t>(contentLength), value, length);
    }
    case CRYPT_CERTINFO_FINGERPRINT_SHA:
    case CRYPT_CERTINFO_FINGERPRINT_MD5: {
        if (!isCert) return WrongAttribute(length);
        if (!cert.isSigned || cert.der.empty()) return NotFound(length);
        // The fingerprint is the digest of the certificate's whole stored DER encoding, so only
        // signed objects that kept their encoding have one.
        auto digest = Digest(attribute == CRYPT_CERTINFO_FINGERPRINT_SHA ? EVP_sha1() : EVP_md5(),
                             cert.der.data(), cert.der.size());
        if (digest.empty()) return CRYPT_ERROR_FAILED;
        return CopyOut(digest.data(), digest.size(), value, length);
    }
    case CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO:
        // The public key is write-only through this call.
        return CRYPT_ERROR_PERMISSION;
    default:
        return WrongAttribute(length);
    }
}

}  // namespace cryptlayer

using namespace cryptlayer;

namespace {

// The certificate a context carries, for certificate attributes addressed
// to the context's handle (null when it has none).
std::shared_ptr<CertObject> AttachedCert(ContextObject &ctx)
{
    // The shared pointer is copied under the context's lock, and that lock is released on return.
    // The callers then lock the certificate alone, so the two mutexes are never held together.
    std::lock_guard<std::mutex> lock(ctx.mutex);
    return ctx.cert;
}

}  // namespace

// Certificate attributes sent to a context are passed on to the certificate it carries. Other
// attributes go to the context handlers under the context's own lock.
extern "C" int cryptSetAttribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, int value)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto obj = LookupObject(object);
    if (!obj) return CRYPT_ERROR_PARAM1;
    if (obj->kind == ObjectKind::Context) {
        auto &ctx = static_cast<ContextObject &>(*obj);
        if (IsCertAttribute(attribute)) {
            auto cert = AttachedCert(ctx);
            if (!cert) return CRYPT_ERROR_PARAM1;
            return CertSetAttribute(cert, attribute, value);
        }
        std::lock_guard<std::mutex> lock(ctx.mutex);
        return ContextSetAttribute(ctx, attribute, value);
    }
    if (obj->kind == ObjectKind::Certificate)
        return CertSetAttribute(std::static_pointer_cast<CertObject>(obj), attribute, value);
    // Handles of any other kind, such as keysets, take no attributes.
    return CRYPT_ERROR_PARAM2;
}

extern "C" int cryptGetAttribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, int *value)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto obj = LookupObject(object);
    if (!obj) return CRYPT_ERROR_PARAM1;
    // The handle is checked before the output pointer, so a bad handle reports PARAM1 even when
    // value is null.
    if (value == nullptr) return CRYPT_ERROR_PARAM3;
    std::shared_ptr<CertObject> cert;
    if (obj->kind == ObjectKind::Context) {
        auto &ctx = static_cast<ContextObject &>(*obj);
        if (!IsCertAttribute(attribute)) {
            std::lock_guard<std::mutex> lock(ctx.mutex);
            return ContextGetAttribute(ctx, attribute, value);
        }
        cert = AttachedCert(ctx);
        if (!cert) return CRYPT_ERROR_PARAM1;
    } else if (obj->kind == ObjectKind::Certificate) {
        cert = std::static_pointer_cast<CertObject>(obj);
    } else {
        return CRYPT_ERROR_PARAM2;
    }
    std::lock_guard<std::mutex> lock(cert->mutex);
    // EnsureBuilder runs under the lock before the handlers, which dereference the builder.
    EnsureBuilder(*cert);
    return CertGetAttribute(*cert, attribute, value);
}

extern "C" int cryptSetAttributeString(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute,
                                       const void *value, int valueLength)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto obj = LookupObject(object);
    if (!obj) return CRYPT_ERROR_PARAM1;
    std::shared_ptr<CertObject> cert;
    if (obj->kind == ObjectKind::Context) {
        auto &ctx = static_cast<ContextObject &>(*obj);
        if (!IsCertAttribute(attribute)) {
            std::lock_guard<std::mutex> lock(ctx.mutex);
            return ContextSetAttributeString(ctx, attribute, value, valueLength);
        }
        cert = AttachedCert(ctx);
        if (!cert) return CRYPT_ERROR_PARAM1;
    } else if (obj->kind == ObjectKind::Certificate) {
        cert = std::static_pointer_cast<CertObject>(obj);
    } else {
        return CRYPT_ERROR_PARAM2;
    }
    std::lock_guard<std::mutex> lock(cert->mutex);
    EnsureBuilder(*cert);
    return CertSetAttributeString(*cert, attribute, value, valueLength);
}

extern "C" int cryptGetAttributeString(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute,
                                       void *value, int *valueLength)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    // The length pointer is checked first, so that every later failure can write -1 through it.
    if (valueLength == nullptr) return CRYPT_ERROR_PARAM4;
    // Non-positive handles fail without touching the length.
    if (object <= 0) return CRYPT_ERROR_PARAM1;
    auto obj = LookupObject(object);
    if (!obj) {
        *valueLength = -1;  // a handle that named an object once
        return CRYPT_ERROR_PARAM1;
    }
    std::shared_ptr<CertObject> cert;
    if (obj->kind == ObjectKind::Context) {
        auto &ctx = static_cast<ContextObject &>(*obj);
        if (!IsCertAttribute(attribute)) {
            std::lock_guard<std::mutex> lock(ctx.mutex);
            return ContextGetAttributeString(ctx, attribute, value, valueLength);
        }
        cert = AttachedCert(ctx);
        if (!cert) return CRYPT_ERROR_PARAM1;
    } else if (obj->kind == ObjectKind::Certificate) {
        cert = std::static_pointer_cast<CertObject>(obj);
    } else {
        return CRYPT_ERROR_PARAM2;
    }
    std::lock_guard<std::mutex> lock(cert->mutex);
    EnsureBuilder(*cert);
    return CertGetAttributeString(*cert, attribute, value, valueLength);
}
