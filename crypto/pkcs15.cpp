// PKCS #15 key files: the file structure, its objects and personalities.
#include "pkcs15.h"

#include "crypt_api.h"
#include "pkcs15_der.h"

#include <openssl/asn1.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace cryptlayer::pkcs15 {

using der::Reader;
using der::Tlv;

namespace {

// Contents octets of the OID that must open every key file. The parser compares the file's first
// element against them, and EncodeKeyFile writes them back.
const unsigned char kOidPkcs15Content[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0F, 0x03, 0x01};

// Object groups of the token.
constexpr unsigned char kGroupPrivateKeys = der::Ctx(0);
// Only the groups [0], [1] and [4] are decoded into personalities. Objects in any other group from
// [0] to [7] travel through KeyFile::extraObjects untouched.
constexpr unsigned char kGroupPublicKeys = der::Ctx(1);
constexpr unsigned char kGroupCertificates = der::Ctx(4);

// Flags the writer gives a private key of its own and its public key.
constexpr uint32_t kPrivateUsage = kUsageEncrypt | kUsageDecrypt | kUsageSign | kUsageVerify;
// ANDed with kPrivateUsage this leaves only kUsageEncrypt and kUsageVerify, so the public-key
// object written with a new key carries flags 0 and 6.
constexpr uint32_t kPublicUsageMask = kUsageEncrypt | kUsageVerify | kUsageVerifyRecover;
constexpr uint32_t kPrivateAccess = (1u << 0) | (1u << 2) | (1u << 3);  // sensitive, alwaysSensitive, neverExtractable
constexpr uint32_t kPublicAccess = 1u << 1;                             // extractable

// Lets a unique_ptr free the basicConstraints structure that X509_get_ext_d2i allocates.
struct BcDeleter { void operator()(BASIC_CONSTRAINTS *b) const { BASIC_CONSTRAINTS_free(b); } };

// What the parser takes from one object.
struct ParsedObject {
    // The complete DER of the object, header included. For a private key its first octet becomes
    // Personality::privateTag.
    Bytes raw;
    std::string label;
    Bytes id;
    uint32_t usage = 0;
    Bytes spki;     // public key / certificate
    Bytes certDer;  // certificate
};

// Reads CommonObjectAttributes (label) and the iD at the head of the
// class attributes, which every object type shares.
bool ReadCommon(Reader &r, ParsedObject &o, Tlv &classAttrs) {
    Tlv coa;
    // Every object starts with a common-attributes SEQUENCE followed by a class-attributes
    // SEQUENCE. A missing one rejects the object.
    if (!r.Expect(der::kSequence, coa) || !r.Expect(der::kSequence, classAttrs)) return false;
    Reader c(coa);
    Tlv label;
    // Optional does not fail the reader on a different tag, but it does fail it on a malformed
    // header. The ok() check catches that case.
    if (c.Optional(der::kUtf8String, label)) o.label.assign(label.value, label.value + label.len);
    if (!c.ok()) return false;
    Reader k(classAttrs);
    Tlv id;
    // The iD must be 1 to 64 octets. Anything else fails the object, and through ParseKeyFile the
    // whole file.
    if (!k.Expect(der::kOctetString, id) || id.len < 1 || id.len > 64) return false;
    o.id = id.content();
    return true;
}

// The [1] typeAttributes after the class attributes and an optional [0]
// subClassAttributes; returns its first element's contents reader.
bool TypeAttributes(Reader &r, Tlv &seq) {
    Tlv t;
    // An optional [0] is skipped. Its absence is normal, so the result is ignored.
    r.Optional(der::Ctx(0), t);
    Tlv typeAttrs;
    if (!r.Expect(der::Ctx(1), typeAttrs)) return false;
    Reader ta(typeAttrs);
    // Private-key parsing only needs this to succeed. The public-key and certificate parsers then
    // read the value inside seq.
    return ta.Expect(der::kSequence, seq);
}

bool ValidSpki(const Bytes &spki) {
    const unsigned char *p = spki.data();
    X509_PUBKEY *pk = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    // OpenSSL may decode a valid prefix, so the check also requires that every byte was consumed.
    // Trailing bytes make the key invalid.
    const bool ok = pk != nullptr && p == spki.data() + spki.size();
    X509_PUBKEY_free(pk);
    return ok;
}

bool ParsePrivateKey(const Tlv &obj, ParsedObject &o) {
    o.raw = obj.raw();
    Reader r(obj);
    Tlv cka;
    if (!ReadCommon(r, o, cka)) return false;
    Reader k(cka);
    Tlv t;
    Tlv usage;
    // The iD is skipped unchecked, since ReadCommon has already shown it is the first element.
    k.Next(t);  // iD, read already
    if (!k.Expect(der::kBitString, usage) || !der::ReadFlagBits(usage, o.usage)) return false;
    // A zero usage is rejected, which matches AttachCertificate refusing a certificate whose
    // keyUsage maps to no flag.
    if (o.usage == 0) return false;  // a key that may do nothing
    Tlv seq;
    return TypeAttributes(r, seq);
}

bool ParsePublicKey(const Tlv &obj, ParsedObject &o) {
    o.raw = obj.raw();
    Reader r(obj);
    Tlv cka;
    if (!ReadCommon(r, o, cka)) return false;
    Tlv seq;
    if (!TypeAttributes(r, seq)) return false;
    Reader s(seq);
    Tlv value;
    if (!s.Next(value)) return false;
    // The direct value is wrapped in an explicit [0]. Its single inner element is the actual
    // choice.
    if (value.tag == der::Ctx(0)) {  // direct value, explicit [0]
        Reader v(value);
        if (!v.Next(value)) return false;
    }
    // Other value choices are still accepted. The personality can then get its spki from a
    // certificate, or have none.
    if (value.tag != der::Ctx(1)) return true;  // not a SubjectPublicKeyInfo: no usable public half
    o.spki = value.raw();
    // Implicit [1] tagging replaced only the SEQUENCE tag octet; the length octets are unchanged.
    // Putting 0x30 back restores a plain SubjectPublicKeyInfo, reversing the step in
    // MakeKeyPersonality.
    o.spki[0] = der::kSequence;
    return ValidSpki(o.spki);
}

// The fields of a certificate that the key file records, as encoded.
struct CertFields {
    Tlv serial, issuer, subject, spki;
};

bool ReadCertFields(const unsigned char *der, size_t len, CertFields &f) {
    Tlv cert;
    // The buffer must hold exactly one SEQUENCE, with no trailing bytes.
    if (der::DecodeHeader(der, len, cert) != der::HeaderStatus::Ok || cert.tag != der::kSequence ||
        cert.size() != len)
        return false;
    Reader c(cert);
    Tlv tbs;
    if (!c.Expect(der::kSequence, tbs)) return false;
    Reader t(tbs);
    Tlv version;
    Tlv sigAlg;
    Tlv validity;
    // The [0] version is optional. The signature algorithm and validity below are read only to
    // step over them in TBSCertificate order.
    t.Optional(der::Ctx(0), version);
    return t.Expect(der::kInteger, f.serial) && t.Expect(der::kSequence, sigAlg) &&
           t.Expect(der::kSequence, f.issuer) && t.Expect(der::kSequence, validity) &&
           t.Expect(der::kSequence, f.subject) && t.Expect(der::kSequence, f.spki);
}

X509Ptr DecodeCert(const unsigned char *der, size_t len) {
    const unsigned char *p = der;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(len)));
    // A certificate followed by extra bytes is treated as undecodable.
    if (x && p != der + len) x.reset();
    return x;
}

bool ParseCertificate(const Tlv &obj, ParsedObject &o) {
    o.raw = obj.raw();
    Reader r(obj);
    Tlv cca;
    if (!ReadCommon(r, o, cca)) return false;
    Tlv seq;
    if (!TypeAttributes(r, seq)) return false;
    Reader s(seq);
    Tlv value;
    if (!s.Next(value)) return false;
    // Both forms that CertValueForm can write are accepted here.
    if (value.tag == der::Ctx(0)) {  // newer releases wrap the certificate
        Reader v(value);
        if (!v.Next(value)) return false;
    }
    if (value.tag != der::kSequence) return false;
    CertFields f;
    // A DER walk for the recorded fields and a full OpenSSL decode must both succeed.
    if (!ReadCertFields(value.start, value.size(), f) || !DecodeCert(value.start, value.size()))
        return false;
    o.certDer = value.raw();
    o.spki = f.spki.raw();
    return ValidSpki(o.spki);
}

// Linear search over at most a few personalities. The pointer returned points into the vector, so
// it must not be kept across a push_back.
Personality *FindById(std::vector<Personality> &ps, const Bytes &id) {
    for (Personality &p : ps)
        if (p.id == id) return &p;
    return nullptr;
}

// "YYYYMMDDHHMMSSZ" of a certificate time.
bool GeneralizedTime(const ASN1_TIME *t, Bytes &out) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    // A four-digit year plus ten digits and "Z" gives 15 characters. Any other length, such as a
    // five-digit year, is rejected.
    if (n != 15) return false;
    out.assign(buf, buf + n);
    return true;
}

Bytes Sha1Of(const unsigned char *p, size_t n) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(p, n, out.data());
    return out;
}

// Builds SEQUENCE { INTEGER type, OCTET STRING value }. For example, type 2 becomes the integer 02
// 01 02 ahead of the octet string.
Bytes CredentialId(int type, const Bytes &value) {
    const Bytes t = der::SmallInteger(static_cast<unsigned long>(type));
    const Bytes v = der::Make(der::kOctetString, value);
    return der::Wrap(der::kSequence, {&t, &v});
}

// OpenPGP v4 key ID of an RSA key with creation time 0.
Bytes OpenPgpKeyId(const Bytes &n, const Bytes &e) {
    auto mpi = [](Bytes &out, const Bytes &v) {
        size_t i = 0;
        while (i < v.size() && v[i] == 0) ++i;
        size_t bits = (v.size() - i) * 8;
        // The loop ends because v[i] is non-zero whenever i < size. An all-zero value yields a
        // zero bit count and no octets.
        if (i < v.size())
            for (unsigned char top = v[i]; !(top & 0x80); top = static_cast<unsigned char>(top << 1)) --bits;
        out.push_back(static_cast<unsigned char>(bits >> 8));
        out.push_back(static_cast<unsigned char>(bits));
        out.insert(out.end(), v.begin() + static_cast<long>(i), v.end());
    };
    Bytes body{0x04, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The modulus MPI comes before the exponent MPI, following the fixed head in body.
    mpi(body, n);
    mpi(body, e);
    // The body is prefixed with 0x99 and a two-octet big-endian length before hashing.
    Bytes packet{0x99, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    const Bytes h = Sha1Of(packet.data(), packet.size());
    // The key ID is the last 8 octets of the 20-octet SHA-1.
    return Bytes(h.end() - 8, h.end());
}

// Builds SEQUENCE { UTF8String label }. An empty label gives 30 02 0C 00.
Bytes LabelAttributes(const std::string &label) {
    const Bytes l = der::Make(der::kUtf8String, reinterpret_cast<const unsigned char *>(label.data()),
                              label.size());
    return der::Wrap(der::kSequence, {&l});
}

// Usage flags that a certificate's keyUsage allows.
uint32_t UsageFromCertificate(X509 *x, uint32_t current) {
    const uint32_t ku = X509_get_key_usage(x);
    // OpenSSL returns UINT32_MAX when the certificate has no keyUsage extension.
    if (ku == UINT32_MAX) return current;  // no keyUsage: the key keeps what it had
    uint32_t usage = 0;
    if (ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) usage |= kUsageEncrypt | kUsageDecrypt;
    // Certificate- and CRL-signing bits also grant sign and verify. A keyUsage with only, say,
    // keyAgreement maps to 0, which AttachCertificate rejects.
    if (ku & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_CERT_SIGN | KU_CRL_SIGN))
        usage |= kUsageSign | kUsageVerify;
    if (ku & KU_NON_REPUDIATION) usage |= kUsageNonRepudiation;
    return usage;
}

bool IsCaCertificate(X509 *x) {
    std::unique_ptr<BASIC_CONSTRAINTS, BcDeleter> bc(
        static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr)));
    // A certificate without basicConstraints counts as not a CA.
    return bc && bc->ca;
}

void AppendGroup(Bytes &out, unsigned char tag, const std::vector<const Bytes *> &objects) {
    size_t n = 0;
    for (const Bytes *o : objects) n += o->size();
    // Groups with no objects are omitted entirely.
    if (n == 0) return;
    // The group tag wraps a [0] that holds the objects back to back. For n = 200 objects bytes,
    // the inner header is 3 octets, so the outer length is 203.
    der::AppendHeader(out, tag, der::HeaderSize(n) + n);
    der::AppendHeader(out, der::Ctx(0), n);
    for (const Bytes *o : objects) out.insert(out.end(), o->begin(), o->end());
}

}  // namespace

int ParseKeyFile(const unsigned char *data, size_t len, KeyFile &out) {
    // The personalities are cleared first and out is only assigned on success, so every error
    // return leaves out.personalities empty.
    out.personalities.clear();
    if (!data || len == 0 || len > kMaxFileSize) return CRYPT_ERROR_BADDATA;

    // Recognise the file by its opening: SEQUENCE { pkcs15content, [0] {
    // SEQUENCE { version 0 ... Only once that is seen does a shortfall count
    // as a file cut short.
    Tlv outer;
    // A Short status is tolerated for now, so a truncated file can still be recognised by its
    // opening.
    const der::HeaderStatus hs = der::DecodeHeader(data, len, outer);
    if (hs == der::HeaderStatus::Bad || outer.start == nullptr || outer.tag != der::kSequence)
        return CRYPT_ERROR_BADDATA;
    {
        // The element's length is limited to the bytes actually present, so the checks below never
        // read past len.
        const size_t avail = std::min(outer.len, len - outer.headerLen);
        const unsigned char *p = outer.value;
        Tlv t;
        t.start = nullptr;
        if (der::DecodeHeader(p, avail, t) != der::HeaderStatus::Ok || !t.ContentEquals(kOidPkcs15Content, sizeof kOidPkcs15Content) || t.tag != der::kOid)
            return CRYPT_ERROR_BADDATA;
        size_t left = avail - t.size();
        p += t.size();
        static const unsigned char kHead[] = {der::Ctx(0), der::kSequence};
        // Only the headers of [0] and the token SEQUENCE are stepped over. Their contents may
        // extend past the data, but a missing or incomplete header is rejected.
        for (unsigned char tag : kHead) {
            Tlv h;
            if (der::DecodeHeader(p, left, h) == der::HeaderStatus::Bad || h.start == nullptr || h.tag != tag)
                return CRYPT_ERROR_BADDATA;
            left -= h.headerLen;
            p += h.headerLen;
        }
        // The version must be encoded exactly as INTEGER 0: 02 01 00.
        static const unsigned char kVersion0[] = {der::kInteger, 0x01, 0x00};
        if (left < sizeof kVersion0 || std::memcmp(p, kVersion0, sizeof kVersion0) != 0)
            return CRYPT_ERROR_BADDATA;
    }
    // Reached only after the opening matched, so a short file that is recognisably a key file
    // reports UNDERFLOW rather than BADDATA.
    if (hs == der::HeaderStatus::Short) return CRYPT_ERROR_UNDERFLOW;

    Reader r(outer);
    Tlv oid;
    Tlv content;
    Tlv token;
    // The OID and version were already checked above, so their results are not checked again.
    r.Expect(der::kOid, oid);
    if (!r.Expect(der::Ctx(0), content)) return CRYPT_ERROR_BADDATA;
    Reader c(content);
    if (!c.Expect(der::kSequence, token)) return CRYPT_ERROR_BADDATA;
    Reader tk(token);
    Tlv version;
    Tlv kmi;
    Tlv objects;
    tk.Expect(der::kInteger, version);
    // An optional [0] element before the objects is skipped and is not written back by
    // EncodeKeyFile.
    tk.Optional(der::Ctx(0), kmi);
    if (!tk.Expect(der::kSequence, objects)) return CRYPT_ERROR_BADDATA;

    std::vector<ParsedObject> privs, pubs, certs;
    KeyFile file;
    size_t objectCount = 0;
    Reader groups(objects);
    while (!groups.AtEnd()) {
        Tlv group;
        // The mask accepts constructed tags [0] through [7]. Any other group tag rejects the file.
        if (!groups.Next(group) || (group.tag & 0xF8) != 0xA0) return CRYPT_ERROR_BADDATA;
        Reader g(group);
        Tlv list;
        // A group whose contents are not a [0] list rejects the whole file.
        if (!g.Expect(der::Ctx(0), list)) return CRYPT_ERROR_BADDATA;  // only objects held in the file
        Reader l(list);
        while (!l.AtEnd()) {
            Tlv obj;
            // The object limit counts across all groups together, not per group.
            if (!l.Next(obj) || ++objectCount > kMaxObjects) return CRYPT_ERROR_BADDATA;
            ParsedObject o;
            // Private keys come in both the compatible form (SEQUENCE) and the extended form
            // ([4]).
            if (group.tag == kGroupPrivateKeys && (obj.tag == der::kSequence || obj.tag == der::Ctx(4))) {
                if (!ParsePrivateKey(obj, o)) return CRYPT_ERROR_BADDATA;
                privs.push_back(std::move(o));
            } else if (group.tag == kGroupPublicKeys && obj.tag == der::kSequence) {
                if (!ParsePublicKey(obj, o)) return CRYPT_ERROR_BADDATA;
                pubs.push_back(std::move(o));
            } else if (group.tag == kGroupCertificates && obj.tag == der::kSequence) {
                if (!ParseCertificate(obj, o)) return CRYPT_ERROR_BADDATA;
                certs.push_back(std::move(o));
            } else {
                // Objects of unknown kinds, or in groups other than the three decoded ones, are
                // kept verbatim under their group tag.
                file.extraObjects.emplace_back(group.tag, obj.raw());
            }
        }
    }

    // Group the objects into personalities by iD.
    auto &ps = file.personalities;
    // Private keys are grouped first, so each iD gets at most one private key. A second private
    // key with the same iD rejects the file.
    for (ParsedObject &o : privs) {
        if (FindById(ps, o.id)) return CRYPT_ERROR_BADDATA;  // two private keys, one iD
        Personality p;
        p.label = o.label;
        p.id = o.id;
        p.privateTag = o.raw[0];
        p.usage = o.usage;
        p.privateObject = std::move(o.raw);
        ps.push_back(std::move(p));
    }
    for (ParsedObject &o : certs) {
        Personality *p = FindById(ps, o.id);
        // Only the first certificate per iD joins a personality. Later ones are kept as extra
        // objects.
        if (p && p->HasCertificate()) {
            file.extraObjects.emplace_back(kGroupCertificates, std::move(o.raw));
            continue;
        }
        // A certificate with no matching private key still forms a personality of its own.
        if (!p) {
            ps.emplace_back();
            p = &ps.back();
            p->label = o.label;
            p->id = o.id;
        }
        p->certObject = std::move(o.raw);
        p->certDer = std::move(o.certDer);
        p->spki = std::move(o.spki);
    }
    for (ParsedObject &o : pubs) {
        Personality *p = FindById(ps, o.id);
        // Likewise only the first public-key object per iD is attached.
        if (p && !p->publicObject.empty()) {
            file.extraObjects.emplace_back(kGroupPublicKeys, std::move(o.raw));
            continue;
        }
        if (!p) {
            ps.emplace_back();
            p = &ps.back();
            p->label = o.label;
            p->id = o.id;
        }
        p->publicObject = std::move(o.raw);
        // Certificates were grouped before public keys, so a certificate's spki takes precedence
        // over the public-key object's.
        if (p->spki.empty()) p->spki = std::move(o.spki);
    }
    // The personality limit is checked after grouping, because objects sharing an iD count once.
    if (ps.size() > kMaxPersonalities) return CRYPT_ERROR_BADDATA;
    out = std::move(file);
    return CRYPT_OK;
}

Bytes EncodeKeyFile(const KeyFile &file) {
    Bytes groups;
    // Groups are written in tag order [0] to [7]. Within a group, personalities' objects come
    // first, then the extra objects of that group, so the order can differ from the file that was
    // read.
    for (int n = 0; n < 8; ++n) {
        const unsigned char tag = der::Ctx(n);
        std::vector<const Bytes *> objects;
        for (const Personality &p : file.personalities) {
            const Bytes *o = tag == kGroupPrivateKeys   ? &p.privateObject
                             : tag == kGroupPublicKeys  ? &p.publicObject
                             : tag == kGroupCertificates ? &p.certObject
                                                         : nullptr;
            // Absent objects are empty and are skipped, as are personalities without the group's
            // object.
            if (o && !o->empty()) objects.push_back(o);
        }
        for (const auto &[groupTag, raw] : file.extraObjects)
            if (groupTag == tag) objects.push_back(&raw);
        AppendGroup(groups, tag, objects);
    }
    const Bytes objects = der::Make(der::kSequence, groups);
    const Bytes version = der::SmallInteger(0);
    // Version 0 is written and no optional [0] element, which matches what the parser requires.
    const Bytes token = der::Wrap(der::kSequence, {&version, &objects});
    const Bytes content = der::Wrap(der::Ctx(0), {&token});
    const Bytes oid = der::Make(der::kOid, kOidPkcs15Content, sizeof kOidPkcs15Content);
    return der::Wrap(der::kSequence, {&oid, &content});
}

int MakeKeyPersonality(EVP_PKEY *key, const std::string &label, const unsigned char *password,
                       size_t passwordLen, Personality &out, const ProtectionRandom *fixed) {
    Bytes spki, n, e;
    // RsaPublicParts failing means the key is not RSA, and that is reported as PARAM2.
    if (!RsaPublicParts(key, spki, n, e)) return CRYPT_ERROR_PARAM2;
    Bytes value;
    // Statuses from ProtectKey, such as PARAM2 for a key without private parts or the random and
    // failure errors, are passed through unchanged.
    const int st = ProtectKey(key, password, passwordLen, fixed, value);
    if (st != CRYPT_OK) return st;

    // The iD is the SHA-1 of the SubjectPublicKeyInfo. AttachCertificate recomputes it from the
    // certificate to match the key.
    const Bytes id = KeyId(spki);
    const Bytes labelAttrs = LabelAttributes(label);
    const Bytes idT = der::Make(der::kOctetString, id);
    // The modulus length is recorded in bytes, for example 256 for a 2048-bit key when n carries
    // no leading zero.
    const Bytes modulusLength = der::SmallInteger(n.size());  // in bytes, as the readers expect

    // Flags 0, 1, 2 and 6 encode as 03 02 01 E2: one unused bit, and E2 holding bits 0 to 2 and 6
    // from the top.
    const Bytes privUsage = der::FlagBits(kPrivateUsage);
    const Bytes privAccess = der::FlagBits(kPrivateAccess);
    const Bytes privKeyAttrs = der::Wrap(der::kSequence, {&idT, &privUsage, &privAccess});
    const Bytes privSeq = der::Wrap(der::kSequence, {&value, &modulusLength});
    const Bytes privType = der::Wrap(der::Ctx(1), {&privSeq});

    const Bytes pubUsage = der::FlagBits(kPrivateUsage & kPublicUsageMask);
    const Bytes pubAccess = der::FlagBits(kPublicAccess);
    const Bytes pubKeyAttrs = der::Wrap(der::kSequence, {&idT, &pubUsage, &pubAccess});
    Bytes spkiValue = spki;
    // The spki choice is implicitly tagged [1] by replacing only the tag octet; ParsePublicKey
    // reverses this. The value is then wrapped in the explicit [0] of a direct value.
    spkiValue[0] = der::Ctx(1);  // the spki choice of the public key value
    const Bytes direct = der::Wrap(der::Ctx(0), {&spkiValue});
    const Bytes pubSeq = der::Wrap(der::kSequence, {&direct, &modulusLength});
    const Bytes pubType = der::Wrap(der::Ctx(1), {&pubSeq});

    Personality p;
    p.label = label;
    p.id = id;
    // The writer produces only the compatible form, so the tag is always SEQUENCE.
    p.privateTag = der::kSequence;
    p.usage = kPrivateUsage;
    p.privateObject = der::Wrap(der::kSequence, {&labelAttrs, &privKeyAttrs, &privType});
    p.publicObject = der::Wrap(der::kSequence, {&labelAttrs, &pubKeyAttrs, &pubType});
    p.spki = std::move(spki);
    out = std::move(p);
    return CRYPT_OK;
}

int AttachCertificate(Personality &p, const unsigned char *certDer, size_t certLen,
                      CertValueForm form) {
    // The same size limit as a whole key file bounds the certificate.
    if (!certDer || certLen == 0 || certLen > kMaxFileSize) return CRYPT_ERROR_BADDATA;
    CertFields f;
    auto x = DecodeCert(certDer, certLen);
    if (!x || !ReadCertFields(certDer, certLen, f)) return CRYPT_ERROR_BADDATA;
    const Bytes spki = f.spki.raw();
    // The certificate's key must hash to this personality's iD, and the personality must hold a
    // private key.
    if (!p.HasPrivateKey() || KeyId(spki) != p.id) return CRYPT_ERROR_PARAM2;
    PkeyPtr pub(X509_get_pubkey(x.get()));
    Bytes spki2, n, e;
    // The modulus and exponent are needed below for two of the credential identifiers.
    if (!pub || !RsaPublicParts(pub.get(), spki2, n, e)) return CRYPT_ERROR_PARAM2;
    const uint32_t usage = UsageFromCertificate(x.get(), p.usage);
    // A zero usage would make the private-key object unreadable by ParsePrivateKey, so it is
    // refused.
    if (usage == 0) return CRYPT_ERROR_PARAM2;
    Bytes notBefore, notAfter;
    if (!GeneralizedTime(X509_get0_notBefore(x.get()), notBefore) ||
        !GeneralizedTime(X509_get0_notAfter(x.get()), notAfter))
        return CRYPT_ERROR_BADDATA;

    // The private-key object: same tag, label attributes and typeAttributes;
    // new usage and the certificate's validity; subClassAttributes dropped.
    Tlv obj;
    // The private-key object is re-read from its stored DER. Every return up to the assignments at
    // the end leaves p unchanged.
    if (der::DecodeHeader(p.privateObject.data(), p.privateObject.size(), obj) != der::HeaderStatus::Ok)
        return CRYPT_ERROR_BADDATA;
    Reader r(obj);
    Tlv coa, cka, sub, typeAttrs;
    if (!r.Expect(der::kSequence, coa) || !r.Expect(der::kSequence, cka)) return CRYPT_ERROR_BADDATA;
    r.Optional(der::Ctx(0), sub);
    if (!r.Expect(der::Ctx(1), typeAttrs)) return CRYPT_ERROR_BADDATA;
    Bytes keyAttrs;
    {
        Reader k(cka);
        Tlv id, oldUsage;
        // The iD and old usage must lead the class attributes. The old usage is replaced by the
        // certificate-derived one.
        if (!k.Expect(der::kOctetString, id) || !k.Expect(der::kBitString, oldUsage))
            return CRYPT_ERROR_BADDATA;
        keyAttrs = id.raw();
        const Bytes u = der::FlagBits(usage);
        keyAttrs.insert(keyAttrs.end(), u.begin(), u.end());
        // native, accessFlags and keyReference stay; old dates go.
        while (!k.AtEnd()) {
            Tlv t;
            if (!k.Next(t)) return CRYPT_ERROR_BADDATA;
            // GeneralizedTime and [0] primitive elements are treated as old validity dates and
            // dropped. The new dates are appended after the kept elements.
            if (t.tag == der::kGeneralizedTime || t.tag == der::CtxPrim(0)) continue;
            keyAttrs.insert(keyAttrs.end(), t.start, t.start + t.size());
        }
        const Bytes start = der::Make(der::kGeneralizedTime, notBefore);
        const Bytes end = der::Make(der::CtxPrim(0), notAfter);
        keyAttrs.insert(keyAttrs.end(), start.begin(), start.end());
        keyAttrs.insert(keyAttrs.end(), end.begin(), end.end());
    }
    const Bytes coaRaw = coa.raw();
    const Bytes ckaNew = der::Make(der::kSequence, keyAttrs);
    const Bytes typeRaw = typeAttrs.raw();
    // The original tag is kept, so an extended-form object stays [4]. The subClassAttributes read
    // above are not copied.
    Bytes privateObject = der::Wrap(p.privateTag, {&coaRaw, &ckaNew, &typeRaw});

    // The certificate object.
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x.get());
    // Without a subjectKeyIdentifier extension, the personality's iD stands in as the value for
    // identifier type 2.
    const Bytes skidValue = skid ? Bytes(skid->data, skid->data + skid->length) : p.id;
    Bytes ias = f.issuer.raw();
    // SEQUENCE { issuer, serial } as encoded in the certificate, hashed for identifier type 3.
    ias.insert(ias.end(), f.serial.start, f.serial.start + f.serial.size());
    ias = der::Make(der::kSequence, ias);
    const Bytes ids[] = {
        CredentialId(2, skidValue),
        CredentialId(3, Sha1Of(ias.data(), ias.size())),
        CredentialId(6, Sha1Of(f.issuer.start, f.issuer.size())),
        CredentialId(7, Sha1Of(f.subject.start, f.subject.size())),
        CredentialId(8, Bytes(n.end() - std::min<long>(8, static_cast<long>(n.size())), n.end())),
        CredentialId(9, OpenPgpKeyId(n, e)),
    };
    Bytes idList;
    for (const Bytes &b : ids) idList.insert(idList.end(), b.begin(), b.end());
    Bytes certAttrs = der::Make(der::kOctetString, p.id);
    // CA certificates get a BOOLEAN TRUE right after the iD.
    if (IsCaCertificate(x.get())) certAttrs.insert(certAttrs.end(), {der::kBoolean, 0x01, 0xFF});
    const Bytes identifiers = der::Make(der::Ctx(2), idList);
    const Bytes start = der::Make(der::kGeneralizedTime, notBefore);
    const Bytes end = der::Make(der::CtxPrim(4), notAfter);
    for (const Bytes *b : {&identifiers, &start, &end}) certAttrs.insert(certAttrs.end(), b->begin(), b->end());
    const Bytes labelAttrs = LabelAttributes(p.label);
    const Bytes ccaNew = der::Make(der::kSequence, certAttrs);
    Bytes value(certDer, certDer + certLen);
    // Wrapped stores the certificate inside an explicit [0]. ParseCertificate accepts either form.
    if (form == CertValueForm::Wrapped) value = der::Make(der::Ctx(0), value);
    const Bytes certSeq = der::Wrap(der::kSequence, {&value});
    const Bytes certType = der::Wrap(der::Ctx(1), {&certSeq});

    p.privateObject = std::move(privateObject);
    p.usage = usage;
    // The certificate object replaces the public-key object, so the public-key group no longer
    // holds this personality.
    p.publicObject.clear();
    p.certObject = der::Wrap(der::kSequence, {&labelAttrs, &ccaNew, &certType});
    p.certDer.assign(certDer, certDer + certLen);
    p.spki = spki;
    return CRYPT_OK;
}

}  // namespace cryptlayer::pkcs15
