// Signing certificates and requests, checked with OpenSSL's command line.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

using namespace coretest;

namespace {

// Each test initialises the library and gets its own temporary directory for the files handed to
// OpenSSL.
class CertSign : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cryptInit(), CRYPT_OK); }
    TempDir dir;
};

// The certificate is exported as text for openssl verify and openssl req, which are given no
// -inform option.
std::string Pem(CRYPT_CERTIFICATE cert)
{
    auto text = Export(cert, CRYPT_CERTFORMAT_TEXT_CERTIFICATE);
    return std::string(text.begin(), text.end());
}

struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct ReqFree { void operator()(X509_REQ *p) const { X509_REQ_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

// The certificate is exported as DER and decoded with OpenSSL. A decode failure gives a null
// pointer, which callers check with ASSERT_TRUE.
X509Ptr Decode(CRYPT_CERTIFICATE cert)
{
    const auto der = Export(cert, CRYPT_CERTFORMAT_CERTIFICATE);
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A request is also exported with CRYPT_CERTFORMAT_CERTIFICATE and then decoded with d2i_X509_REQ.
ReqPtr DecodeRequest(CRYPT_CERTIFICATE req)
{
    const auto der = Export(req, CRYPT_CERTFORMAT_CERTIFICATE);
    const unsigned char *p = der.data();
    return ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

// Returns only the content bytes of the string, without its tag or length.
std::vector<unsigned char> Bytes(const ASN1_STRING *s)
{
    return {ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)};
}

// Returns the full DER of a name, including string types and RDN structure, so equal bytes mean an
// identical encoding and not just equal text.
std::vector<unsigned char> NameBytes(const X509_NAME *name)
{
    unsigned char *out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    std::vector<unsigned char> v(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return v;
}

// Short names and DER values of a certificate's extensions, in order.
std::vector<std::pair<std::string, std::string>> Extensions(X509 *x509)
{
    std::vector<std::pair<std::string, std::string>> out;
    // A trailing "!" marks a critical extension, so the expected lists check criticality together
    // with order and hex contents.
    for (int i = 0; i < X509_get_ext_count(x509); ++i) {
        X509_EXTENSION *ext = X509_get_ext(x509, i);
        std::string name = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(ext)));
        if (X509_EXTENSION_get_critical(ext)) name += "!";
        out.emplace_back(name, Hex(Bytes(X509_EXTENSION_get_data(ext))));
    }
    return out;
}

// Hashes the whole DER SubjectPublicKeyInfo with SHA-1, algorithm identifier included. The
// expected key identifiers are built from this value.
std::vector<unsigned char> SpkiSha1(X509 *x509)
{
    unsigned char *out = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509), &out);
    std::vector<unsigned char> spki(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return Sha1(spki);
}

// The text form of a certificate as OpenSSL prints it.
std::string OpenSslText(const TempDir &dir, CRYPT_CERTIFICATE cert, const char *name)
{
    // The file name is chosen by the caller so several certificates can be printed in one test. A
    // failed command is reported, and its output is still returned.
    WriteFile(dir.File(name), Export(cert, CRYPT_CERTFORMAT_CERTIFICATE));
    std::string out;
    EXPECT_EQ(RunCommand("openssl x509 -inform DER -noout -text -in " + dir.File(name), &out), 0) << out;
    return out;
}

TEST_F(CertSign, SelfSignedCaCertificateParsesWithTheExpectedExtensions)
{
    CRYPT_CONTEXT key = NewRsaKey();
    ASSERT_GE(key, 0);
    CRYPT_CERTIFICATE ca = NewCertWithSubject(CRYPT_CERTTYPE_CERTIFICATE, ExampleSubject("ca.example.test"));
    ASSERT_GE(ca, 0);
    const time_t from = 1893456000;  // 2030-01-01 00:00:00 UTC
    const time_t to = 2524607999;    // 2049-12-31 23:59:59 UTC
    ASSERT_EQ(SetValidity(ca, from, to), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(ca, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(ca, CRYPT_CERTINFO_SELFSIGNED, 1), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(ca, CRYPT_CERTINFO_KEYUSAGE, 0x60), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(ca, CRYPT_CERTINFO_CA, 1), CRYPT_OK);
    ASSERT_EQ(cryptSignCert(ca, key), CRYPT_OK);

    const std::string text = OpenSslText(dir, ca, "ca.der");
    // These are substring checks on OpenSSL's text. No hash is set here, so the signature
    // algorithm is the library's choice, and the key size and exponent come from NewRsaKey.
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    EXPECT_NE(text.find("Subject: C = GB, ST = Testshire, L = Exampleton, O = Example Test Org, "
                        "OU = Test Unit, CN = ca.example.test"),
              std::string::npos)
        << text;
    // For a self-signed certificate the issuer repeats the subject.
    EXPECT_NE(text.find("Issuer: C = GB, ST = Testshire"), std::string::npos);
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2030 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Dec 31 23:59:59 2049 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE\n"),
              std::string::npos);
    // The subject line above has no e-mail entry, so the address from ExampleSubject can only
    // appear in an alternative-name extension.
    EXPECT_NE(text.find("email:admin@example.test"), std::string::npos);
    // The self-signed certificate has no authority key identifier, while the issued server
    // certificate in the next test must have one.
    EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);

    // The self-signature verifies.
    WriteFile(dir.File("ca.pem"), Pem(ca));
    std::string out;
    // -attime sets the check time to 1900000000, which lies inside the validity set above
    // (1893456000 to 2524607999).
    EXPECT_EQ(RunCommand("openssl verify -attime 1900000000 -CAfile " + dir.File("ca.pem") + " " +
                             dir.File("ca.pem"),
                  &out),
              0)
        << out;
    cryptDestroyCert(ca);
    cryptDestroyContext(key);
}

TEST_F(CertSign, RequestVerifiesAndServerCertificateChainsToTheCa)
{
    CRYPT_CONTEXT caKey = NewRsaKey();
    CRYPT_CONTEXT serverKey = NewRsaKey();
    ASSERT_GE(caKey, 0);
    ASSERT_GE(serverKey, 0);
    CRYPT_CERTIFICATE ca = NewSignedCa(caKey, ExampleSubject("ca.example.test"));
    ASSERT_GE(ca, 0);
    // Signing uses the context returned by AttachCertificate; Refusals shows that the bare CA key
    // is refused with CRYPT_ERROR_PARAM2.
    CRYPT_CONTEXT caLoaded = AttachCertificate(caKey, ca);
    ASSERT_GE(caLoaded, 0);

    CRYPT_CERTIFICATE req = NewSignedRequest(serverKey, ExampleSubject("server.example.test"));
    ASSERT_GE(req, 0);
    WriteFile(dir.File("req.pem"), Pem(req));
    std::string out;
    // -verify checks the request's self-signature. The text must show version value 0 and still
    // carry the e-mail address.
    EXPECT_EQ(RunCommand("openssl req -verify -noout -text -in " + dir.File("req.pem"), &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Version: 1 (0x0)"), std::string::npos) << out;
    EXPECT_NE(out.find("email:admin@example.test"), std::string::npos) << out;

    CRYPT_CERTIFICATE server = -1;
    ASSERT_EQ(cryptCreateCert(&server, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
    // The certificate takes its contents from the request. The checks below show that the issuer
    // name, key identifiers and issuer alternative name are added when the CA signs.
    ASSERT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_OK);
    ASSERT_EQ(cryptSignCert(server, caLoaded), CRYPT_OK);

    const std::string text = OpenSslText(dir, server, "server.der");
    EXPECT_NE(text.find("Issuer: C = GB, ST = Testshire, L = Exampleton, O = Example Test Org, "
                        "OU = Test Unit, CN = ca.example.test"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CN = server.example.test"), std::string::npos);
    // These are the end-entity forms: the key usage differs from the CA's, and the basic
    // constraints say CA:FALSE.
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"),
              std::string::npos);
    EXPECT_NE(text.find("X509v3 Issuer Alternative Name"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);

    WriteFile(dir.File("ca.pem"), Pem(ca));
    WriteFile(dir.File("server.pem"), Pem(server));
    EXPECT_EQ(RunCommand("openssl verify -CAfile " + dir.File("ca.pem") + " " +
                             dir.File("server.pem"),
                  &out),
              0)
        << out;

    // caLoaded is a separate handle from caKey, so both are destroyed.
    for (CRYPT_CERTIFICATE c : {ca, req, server}) cryptDestroyCert(c);
    for (CRYPT_CONTEXT k : {caKey, serverKey, caLoaded}) cryptDestroyContext(k);
}

TEST_F(CertSign, ExtensionsInOrderAndForm)
{
    CRYPT_CONTEXT caKey = NewRsaKey(), serverKey = NewRsaKey();
    ASSERT_GE(caKey, 0);
    ASSERT_GE(serverKey, 0);
    CRYPT_CERTIFICATE ca = NewSignedCa(caKey, ExampleSubject("ca.example.test"));
    ASSERT_GE(ca, 0);
    CRYPT_CONTEXT signer = AttachCertificate(caKey, ca);
    X509Ptr caX509 = Decode(ca);
    ASSERT_TRUE(caX509);
    // The expected key identifier is computed from the decoded key rather than given as a fixed
    // value, so the test pins how the identifier is derived.
    const std::string caSki = Hex(SpkiSha1(caX509.get()));
    // This is the hex of the CA's subjectAltName contents. The server certificate must carry the
    // same bytes as its issuerAltName.
    const std::string caSan = "30:14:81:12:61:64:6D:69:6E:40:65:78:61:6D:70:6C:65:2E:74:65:73:74";
    // Vector equality compares positions, so a reordered extension list fails as well. Each key
    // identifier value is a fixed DER prefix followed by the SpkiSha1 hex.
    const std::vector<std::pair<std::string, std::string>> caExpected = {
        {"subjectKeyIdentifier", "04:14:" + caSki},
        {"keyUsage!", "03:02:01:06"},
        {"subjectAltName", caSan},
        {"basicConstraints!", "30:03:01:01:FF"},
    };
    EXPECT_EQ(Extensions(caX509.get()), caExpected);
    EXPECT_EQ(X509_get_version(caX509.get()), X509_VERSION_3);

    // Server certificate from a request without an e-mail address.
    Subject subject = ExampleSubject("server.example.test");
    // With the e-mail cleared, the server list below has no subjectAltName entry.
    subject.email.clear();
    CRYPT_CERTIFICATE req = NewSignedRequest(serverKey, subject);
    ASSERT_GE(req, 0);
    CRYPT_CERTIFICATE server = -1;
    ASSERT_EQ(cryptCreateCert(&server, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_OK);
    ASSERT_EQ(cryptSignCert(server, signer), CRYPT_OK);
    X509Ptr serverX509 = Decode(server);
    ASSERT_TRUE(serverX509);
    const std::vector<std::pair<std::string, std::string>> serverExpected = {
        {"subjectKeyIdentifier", "04:14:" + Hex(SpkiSha1(serverX509.get()))},
        {"keyUsage!", "03:02:05:A0"},
        {"issuerAltName", caSan},
        {"basicConstraints!", "30:00"},
        {"authorityKeyIdentifier", "30:16:80:14:" + caSki},
    };
    EXPECT_EQ(Extensions(serverX509.get()), serverExpected);
    // Issuer: the CA's subject byte for byte; subject and key: the request's.
    EXPECT_EQ(NameBytes(X509_get_issuer_name(serverX509.get())),
              NameBytes(X509_get_subject_name(caX509.get())));
    ReqPtr reqX509 = DecodeRequest(req);
    ASSERT_TRUE(reqX509);
    EXPECT_EQ(NameBytes(X509_get_subject_name(serverX509.get())),
              NameBytes(X509_REQ_get_subject_name(reqX509.get())));
    // EVP_PKEY_eq returns 1 only when the two keys match.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(serverX509.get()), X509_REQ_get0_pubkey(reqX509.get())), 1);
    const int sigNid = X509_get_signature_nid(serverX509.get());
    EXPECT_EQ(sigNid, NID_sha1WithRSAEncryption);

    // A request without an e-mail address has an empty attribute set (A0 00).
    EXPECT_EQ(X509_REQ_get_attr_count(reqX509.get()), 0);
    const auto reqDer = Export(req, CRYPT_CERTFORMAT_CERTIFICATE);
    const std::string reqHex = Hex(reqDer);
    // The search requires the empty attribute set to be followed directly by the bytes shown.
    EXPECT_NE(reqHex.find("A0:00:30:0D:06:09:2A:86:48:86:F7:0D:01:01:05:05:00"), std::string::npos);
    EXPECT_EQ(X509_REQ_get_version(reqX509.get()), 0);
    // Returns 1 when the request's signature checks with the request's own key.
    EXPECT_EQ(X509_REQ_verify(reqX509.get(), X509_REQ_get0_pubkey(reqX509.get())), 1);

    for (CRYPT_CERTIFICATE c : {ca, req, server}) cryptDestroyCert(c);
    for (CRYPT_CONTEXT k : {caKey, serverKey, signer}) cryptDestroyContext(k);
}

TEST_F(CertSign, NameEncodingOrderAndStringTypes)
{
    CRYPT_CONTEXT key = NewRsaKey();
    ASSERT_GE(key, 0);
    CRYPT_CERTIFICATE req = -1;
    ASSERT_EQ(cryptCreateCert(&req, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST), CRYPT_OK);
    // Set in another order than the encoding's.
    const std::pair<int, std::string> fields[] = {
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, "Unit \xC3\xA9t\xC3\xA9"},  // UTF-8
        {CRYPT_CERTINFO_COMMONNAME, "www.example.test"},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, "Smith & Sons"},
        {CRYPT_CERTINFO_LOCALITYNAME, "Line\x01" "Feed"},
        {CRYPT_CERTINFO_COUNTRYNAME, "de"},
        {CRYPT_CERTINFO_STATEORPROVINCENAME, "Some-State (North)"},
    };
    // The fields are set in a shuffled order, yet the entries below must come out as C, ST, L, O,
    // OU, CN.
    for (const auto &[attribute, value] : fields)
        ASSERT_EQ(cryptSetAttributeString(req, attribute, value.data(), static_cast<int>(value.size())),
                  CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(req, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key), CRYPT_OK);
    ASSERT_EQ(cryptSignCert(req, key), CRYPT_OK);
    ReqPtr decoded = DecodeRequest(req);
    ASSERT_TRUE(decoded);
    const X509_NAME *name = X509_REQ_get_subject_name(decoded.get());
    struct Expected {
        int nid;
        int type;
        std::string bytes;
    };
    // Each entry shows which string type is chosen. PrintableString is used where its characters
    // suffice, T61String for other ASCII such as "&", and UTF8String for a control byte or
    // non-ASCII. The country given as "de" is stored as "DE".
    const Expected expected[] = {
        {NID_countryName, V_ASN1_PRINTABLESTRING, "DE"},
        {NID_stateOrProvinceName, V_ASN1_PRINTABLESTRING, "Some-State (North)"},
        {NID_localityName, V_ASN1_UTF8STRING, "Line\x01" "Feed"},
        {NID_organizationName, V_ASN1_T61STRING, "Smith & Sons"},
        {NID_organizationalUnitName, V_ASN1_UTF8STRING, "Unit \xC3\xA9t\xC3\xA9"},
        {NID_commonName, V_ASN1_PRINTABLESTRING, "www.example.test"},
    };
    // Exactly six entries must exist, with no component dropped or added.
    ASSERT_EQ(X509_NAME_entry_count(name), 6);
    for (int i = 0; i < 6; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].nid) << i;
        EXPECT_EQ(ASN1_STRING_type(data), expected[i].type) << i;
        const auto bytes = Bytes(data);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected[i].bytes) << i;
        // X509_NAME_ENTRY_set returns the RDN index, so an index equal to i means each RDN holds a
        // single component.
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), i);  // one component per RDN
    }
    // Read back in the form it was given.
    EXPECT_EQ(ReadString(req, CRYPT_CERTINFO_ORGANIZATIONALUNITNAME), "Unit \xC3\xA9t\xC3\xA9");
    // The country reads back upper-cased, as it is encoded.
    EXPECT_EQ(ReadString(req, CRYPT_CERTINFO_COUNTRYNAME), "DE");
    cryptDestroyCert(req);
    cryptDestroyContext(key);
}

TEST_F(CertSign, ValidityEncodingAndDefaults)
{
    CRYPT_CONTEXT key = NewRsaKey();
    ASSERT_GE(key, 0);
    // The helper builds an unsigned self-signed certificate with the given times. Signing is left
    // to each case so refusals can be checked.
    auto selfSigned = [&](time_t from, time_t to) {
        CRYPT_CERTIFICATE cert = NewCertWithSubject(CRYPT_CERTTYPE_CERTIFICATE, ExampleSubject("t.example.test"));
        EXPECT_EQ(SetValidity(cert, from, to), CRYPT_OK);
        EXPECT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key), CRYPT_OK);
        EXPECT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SELFSIGNED, 1), CRYPT_OK);
        return cert;
    };
    // Times come back through cryptGetAttributeString as a time_t-sized value; the returned length
    // is not checked.
    auto readTime = [](CRYPT_CERTIFICATE cert, int attribute) {
        time_t t = 0;
        int length = 0;
        EXPECT_EQ(cryptGetAttributeString(cert, attribute, &t, &length), CRYPT_OK);
        return t;
    };

    // UTCTime up to 2049, GeneralizedTime from 2050; seconds kept.
    CRYPT_CERTIFICATE cert = selfSigned(2524607999, 2524608000);  // 2049-12-31 23:59:59 / 2050-01-01
    ASSERT_EQ(cryptSignCert(cert, key), CRYPT_OK);
    X509Ptr x509 = Decode(cert);
    ASSERT_TRUE(x509);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x509.get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x509.get())), V_ASN1_GENERALIZEDTIME);
    const auto before = Bytes(X509_get0_notBefore(x509.get()));
    const auto after = Bytes(X509_get0_notAfter(x509.get()));
    EXPECT_EQ(std::string(before.begin(), before.end()), "491231235959Z");
    EXPECT_EQ(std::string(after.begin(), after.end()), "20500101000000Z");
    EXPECT_EQ(readTime(cert, CRYPT_CERTINFO_VALIDFROM), 2524607999);
    EXPECT_EQ(readTime(cert, CRYPT_CERTINFO_VALIDTO), 2524608000);
    cryptDestroyCert(cert);

    // None set: from the signing time rounded down to the minute, for 365 days.
    const time_t now = time(nullptr);
    cert = selfSigned(0, 0);
    ASSERT_EQ(cryptSignCert(cert, key), CRYPT_OK);
    const time_t from = readTime(cert, CRYPT_CERTINFO_VALIDFROM);
    EXPECT_EQ(from % 60, 0);
    EXPECT_LE(from, now + 1);
    EXPECT_GT(from, now - 120);
    // 365 * 86400 = 31536000 seconds after the start.
    EXPECT_EQ(readTime(cert, CRYPT_CERTINFO_VALIDTO), from + 365 * 86400);
    cryptDestroyCert(cert);

    // Only the start: the end follows 365 days later. Only the end: the start is now.
    cert = selfSigned(1893456000, 0);
    ASSERT_EQ(cryptSignCert(cert, key), CRYPT_OK);
    // 1893456000 + 31536000 = 1924992000.
    EXPECT_EQ(readTime(cert, CRYPT_CERTINFO_VALIDTO), 1893456000 + 365 * 86400);
    cryptDestroyCert(cert);
    cert = selfSigned(0, 1893456000);
    ASSERT_EQ(cryptSignCert(cert, key), CRYPT_OK);
    // Only an upper bound is checked: the start must be no later than the time read after signing.
    EXPECT_LE(readTime(cert, CRYPT_CERTINFO_VALIDFROM), time(nullptr));
    cryptDestroyCert(cert);

    // A start in the past is kept; an end already past is refused.
    cert = selfSigned(946684800, now + 3600);  // from 2000-01-01
    EXPECT_EQ(cryptSignCert(cert, key), CRYPT_OK);
    EXPECT_EQ(readTime(cert, CRYPT_CERTINFO_VALIDFROM), 946684800);
    cryptDestroyCert(cert);
    cert = selfSigned(946684800, now - 10);
    // An end ten seconds in the past makes signing fail with CRYPT_ERROR_INVALID.
    EXPECT_EQ(cryptSignCert(cert, key), CRYPT_ERROR_INVALID);
    cryptDestroyCert(cert);
    cryptDestroyContext(key);
}

TEST_F(CertSign, Refusals)
{
    CRYPT_CONTEXT caKey = NewRsaKey(), key = NewRsaKey();
    ASSERT_GE(caKey, 0);
    ASSERT_GE(key, 0);
    // bare is an RSA context with no key generated, and des holds a symmetric cipher. Both must be
    // refused as signers.
    CRYPT_CONTEXT bare = -1, des = -1;
    ASSERT_EQ(cryptCreateContext(&bare, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    ASSERT_EQ(cryptCreateContext(&des, CRYPT_UNUSED, CRYPT_ALGO_3DES), CRYPT_OK);
    const Subject caSubject = ExampleSubject("ca.example.test");
    CRYPT_CERTIFICATE ca = NewSignedCa(caKey, caSubject);
    ASSERT_GE(ca, 0);
    CRYPT_CONTEXT signer = AttachCertificate(caKey, ca);
    ASSERT_GE(signer, 0);

    // A certificate from a request, signed by the CA key.
    auto fromRequest = [&](const Subject &s) {
        CRYPT_CERTIFICATE req = NewSignedRequest(key, s);
        CRYPT_CERTIFICATE cert = -1;
        cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE);
        EXPECT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_OK);
        cryptDestroyCert(req);
        return cert;
    };
    // A certificate with the given subject and key, optionally self-signed.
    auto withKey = [&](const Subject &s, bool selfSigned) {
        CRYPT_CERTIFICATE cert = NewCertWithSubject(CRYPT_CERTTYPE_CERTIFICATE, s);
        EXPECT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key), CRYPT_OK);
        if (selfSigned) {
            EXPECT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SELFSIGNED, 1), CRYPT_OK);
        }
        return cert;
    };
    // noCn passes an empty common name, noCountry drops the country, and empty is a default
    // Subject.
    Subject noCn = ExampleSubject(""), noCountry = ExampleSubject("x.example.test"), empty;
    noCountry.country.clear();
    // This subject differs from the CA's only in the case of CN. Its signing succeeds, while the
    // identical subject is refused, so the comparison with the issuer is case-sensitive.
    Subject caseDiffers = caSubject;
    caseDiffers.commonName = "CA.example.test";

    struct Case {
        const char *what;
        CRYPT_CERTIFICATE cert;
        CRYPT_CONTEXT signWith;
        int status;
    };
    // The array initializer builds every certificate before the loop signs any of them, and each
    // is signed once in order.
    const Case cases[] = {
        {"same subject as the issuer", fromRequest(caSubject), signer, CRYPT_ERROR_INVALID},
        {"subject differing in case only", fromRequest(caseDiffers), signer, CRYPT_OK},
        {"request without CN", fromRequest(noCn), signer, CRYPT_OK},
        {"request without country", fromRequest(noCountry), signer, CRYPT_OK},
        {"key without certificate", fromRequest(noCountry), caKey, CRYPT_ERROR_PARAM2},
        {"own key, not self-signed", withKey(noCountry, false), key, CRYPT_ERROR_PARAM2},
        {"self-signed with another key", withKey(noCountry, true), caKey, CRYPT_ERROR_PARAM2},
        {"key never generated", withKey(noCountry, true), bare, CRYPT_ERROR_PARAM2},
        {"3DES context", withKey(noCountry, true), des, CRYPT_ERROR_PARAM2},
        {"no signing key", withKey(noCountry, true), -1, CRYPT_ERROR_PARAM2},
        {"empty subject", withKey(empty, true), key, CRYPT_ERROR_NOTINITED},
        {"self-signed without CN", withKey(noCn, true), key, CRYPT_OK},
        {"no public key", NewCertWithSubject(CRYPT_CERTTYPE_CERTIFICATE, caSubject), signer,
         CRYPT_ERROR_NOTINITED},
    };
    // A successful signature locks the object: a second cryptSignCert on it must return
    // CRYPT_ERROR_PERMISSION.
    for (const auto &c : cases) {
        EXPECT_EQ(cryptSignCert(c.cert, c.signWith), c.status) << c.what;
        if (c.status == CRYPT_OK) {
            EXPECT_EQ(cryptSignCert(c.cert, c.signWith), CRYPT_ERROR_PERMISSION) << c.what;
        }
        cryptDestroyCert(c.cert);
    }

    // Requests: any subject, even an empty one, signed with their own key only.
    CRYPT_CERTIFICATE emptyReq = NewSignedRequest(key, empty);
    EXPECT_GE(emptyReq, 0);
    EXPECT_EQ(cryptSignCert(emptyReq, key), CRYPT_ERROR_PERMISSION);
    CRYPT_CERTIFICATE otherKeyReq = NewCertWithSubject(CRYPT_CERTTYPE_CERTREQUEST, caSubject);
    ASSERT_EQ(cryptSetAttribute(otherKeyReq, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key), CRYPT_OK);
    // A request can be signed only with the key whose public part it holds; any other key gives
    // CRYPT_ERROR_PARAM2.
    EXPECT_EQ(cryptSignCert(otherKeyReq, caKey), CRYPT_ERROR_PARAM2);
    CRYPT_CERTIFICATE noKeyReq = NewCertWithSubject(CRYPT_CERTTYPE_CERTREQUEST, caSubject);
    EXPECT_EQ(cryptSignCert(noKeyReq, key), CRYPT_ERROR_NOTINITED);
    // -1 is not a handle, and key is a context rather than a certificate, so both are refused as
    // parameter 1.
    EXPECT_EQ(cryptSignCert(-1, key), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptSignCert(key, key), CRYPT_ERROR_PARAM1);

    for (CRYPT_CERTIFICATE c : {ca, emptyReq, otherKeyReq, noKeyReq}) cryptDestroyCert(c);
    for (CRYPT_CONTEXT k : {caKey, key, bare, des, signer}) cryptDestroyContext(k);
}

}  // namespace
