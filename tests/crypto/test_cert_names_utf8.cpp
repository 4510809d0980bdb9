// Name components are UTF-8 text: the limits count characters, bytes that are
// not UTF-8 are refused, an all-ASCII component keeps its string type and any
// other is a UTF8String of the same characters, as OpenSSL's command line
// shows; names from elsewhere (T61String, BMPString) read back as UTF-8.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace coretest;

namespace {

// Deleters let unique_ptr free the OpenSSL objects built or decoded here on every return path,
// including the early returns in OutsideCertificate.
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a value of an exact character count from one multi-byte character. For example,
// Repeat(kThreeBytes, 64) is 64 characters in 192 bytes. A count of zero gives an empty string.
std::string Repeat(const std::string &text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// One name component under test. It holds the library attribute to set, the NID used to find the
// entry in the decoded certificate, the key OpenSSL prints before "=", and the largest length the
// library is expected to accept.
struct Component {
    int attribute;
    int nid;
    const char *key;  // as OpenSSL names it
    size_t limit;     // characters
};
// These five components run through every case of CasesFor; country and e-mail follow other rules
// and are checked in CountryAndEmail.
const Component kComponents[] = {
    {CRYPT_CERTINFO_STATEORPROVINCENAME, NID_stateOrProvinceName, "ST", 128},
    {CRYPT_CERTINFO_LOCALITYNAME, NID_localityName, "L", 128},
    {CRYPT_CERTINFO_ORGANIZATIONNAME, NID_organizationName, "O", 64},
    {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, NID_organizationalUnitName, "OU", 64},
    {CRYPT_CERTINFO_COMMONNAME, NID_commonName, "CN", 64},
};

const char kLatin1[] = "Z\xC3\xBCrich Stra\xC3\x9F" "e \xC3\x85rhus";       // Zürich Straße Århus
const char kGreek[] = "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1";              // Αθήνα
const char kCjk[] = "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD";                    // 東京都
const char kEmoji[] = "\xF0\x9F\x94\x90 Keys";                                 // 🔐 Keys
const char kTwoBytes[] = "\xC3\xA9";                                           // é
const char kThreeBytes[] = "\xE6\x9D\xB1";                                     // 東
const char kFourBytes[] = "\xF0\x9F\x94\x90";                                  // 🔐

// status is what cryptSetAttributeString must return for value. type is checked in the DER only
// when status is CRYPT_OK, because a refused value never reaches the encoding; 0 fills it
// otherwise.
struct Case {
    std::string what;
    std::string value;
    int status;
    int type;  // string type in the encoding, when accepted
};

// The boundary cases follow the component's own limit. With a limit of 64, "CJK at the limit" is
// 64 characters in 192 bytes and is accepted, while 65 characters give CRYPT_ERROR_PARAM4, so the
// limit counts characters, not bytes. Malformed UTF-8 gives CRYPT_ERROR_PARAM3 instead, which
// keeps length errors and encoding errors apart. The NUL case passes its length of 5 explicitly so
// the embedded zero byte stays in the value.
std::vector<Case> CasesFor(const Component &c)
{
    const size_t n = c.limit;
    return {
        {"printable ASCII", "Example-Name (1)", CRYPT_OK, V_ASN1_PRINTABLESTRING},
        {"other ASCII", "Smith & Sons_1", CRYPT_OK, V_ASN1_T61STRING},
        {"ASCII control", "tab\there", CRYPT_OK, V_ASN1_UTF8STRING},
        {"Latin-1 letters", kLatin1, CRYPT_OK, V_ASN1_UTF8STRING},
        {"Greek", kGreek, CRYPT_OK, V_ASN1_UTF8STRING},
        {"CJK", kCjk, CRYPT_OK, V_ASN1_UTF8STRING},
        {"emoji", kEmoji, CRYPT_OK, V_ASN1_UTF8STRING},
        {"ASCII at the limit", std::string(n, 'a'), CRYPT_OK, V_ASN1_PRINTABLESTRING},
        {"ASCII one past", std::string(n + 1, 'a'), CRYPT_ERROR_PARAM4, 0},
        {"two-byte letters at the limit", Repeat(kTwoBytes, n), CRYPT_OK, V_ASN1_UTF8STRING},
        {"two-byte letters one past", Repeat(kTwoBytes, n + 1), CRYPT_ERROR_PARAM4, 0},
        {"CJK at the limit", Repeat(kThreeBytes, n), CRYPT_OK, V_ASN1_UTF8STRING},
        {"CJK one past", Repeat(kThreeBytes, n + 1), CRYPT_ERROR_PARAM4, 0},
        {"emoji at the limit", Repeat(kFourBytes, n), CRYPT_OK, V_ASN1_UTF8STRING},
        {"emoji one past", Repeat(kFourBytes, n + 1), CRYPT_ERROR_PARAM4, 0},
        {"a Latin-1 byte", "Z\xFCrich", CRYPT_ERROR_PARAM3, 0},
        {"a C1 byte", "a\x9F", CRYPT_ERROR_PARAM3, 0},
        {"a cut sequence", "ab\xE6\x9D", CRYPT_ERROR_PARAM3, 0},
        {"a stray continuation byte", "\x80" "abc", CRYPT_ERROR_PARAM3, 0},
        {"an overlong form", "\xC0\xAF", CRYPT_ERROR_PARAM3, 0},
        {"a surrogate", "\xED\xA0\x80", CRYPT_ERROR_PARAM3, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", CRYPT_ERROR_PARAM3, 0},
        {"byte FF", "ok\xFF", CRYPT_ERROR_PARAM3, 0},
        {"a NUL", std::string("nul\0x", 5), CRYPT_ERROR_PARAM3, 0},
    };
}

// The fixture initialises the library once and shares one RSA key context across every test in the
// suite. Each test still gets its own temporary directory.
class NameComponentsUtf8 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // cryptInit must succeed before any context or certificate call. If key generation fails,
        // key_ is left negative and the assertion stops the setup.
        ASSERT_EQ(cryptInit(), CRYPT_OK);
        key_ = NewRsaKey();
        ASSERT_GE(key_, 0);
    }
    static void TearDownTestSuite() { cryptDestroyContext(key_); }

    // The size is passed explicitly, so values holding a NUL or bytes that are not UTF-8 reach the
    // library whole and are not cut at the first zero byte.
    static int Set(CRYPT_CERTIFICATE cert, int attribute, const std::string &value)
    {
        return cryptSetAttributeString(cert, attribute, value.data(), static_cast<int>(value.size()));
    }

    // What OpenSSL's command line shows as the subject of a DER file.
    std::string OpensslSubject(const char *command, const std::vector<unsigned char> &der)
    {
        // Every call writes the same file name, so the file holds only the latest object; the
        // certificate and request checks therefore run one after the other.
        const std::string file = dir_.File("object.der");
        WriteFile(file, der);
        std::string out;
        // -nameopt utf8 makes OpenSSL print the characters as UTF-8 so its output can be compared
        // with the value that was set. A nonzero exit is reported with the output, and the output
        // is still returned.
        EXPECT_EQ(RunCommand(std::string("openssl ") + command + " -inform DER -noout -subject -nameopt utf8 -in " +
                                 file, &out),
                  0)
            << out;
        return out;
    }

    // The key is static so the context made in SetUpTestSuite outlives each per-test fixture
    // object.
    static CRYPT_CONTEXT key_;
    TempDir dir_;
};

// -1 means no key exists until SetUpTestSuite creates one.
CRYPT_CONTEXT NameComponentsUtf8::key_ = -1;

// The one entry of a name with the given NID: its string type and bytes.
std::pair<int, std::string> Entry(const X509_NAME *name, int nid)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {0, "<none>"};
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    // Exactly ASN1_STRING_length bytes are copied, so any transcoding or truncation of the stored
    // bytes shows up, not just a difference in printed text.
    return {ASN1_STRING_type(data),
            std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                        static_cast<size_t>(ASN1_STRING_length(data)))};
}

TEST_F(NameComponentsUtf8, EachComponentInCertificateAndRequest)
{
    // Every component is crossed with every case, and each case runs for a self-signed CA
    // certificate (i == 0) and a certificate request (i == 1).
    for (const Component &c : kComponents) {
        for (const Case &k : CasesFor(c)) {
            // The trace labels each failure with the component key and case name; without it the
            // nested loops would give no context.
            SCOPED_TRACE(std::string(c.key) + ": " + k.what);
            // A CA root and a request with the country, the component under
            // test and, unless that is it, a common name.
            const std::string other = "names.example.test";
            // Both encodings are kept so each can be shown by OpenSSL after the loop. Only
            // ders[0], the certificate, is decoded with d2i_X509.
            std::vector<unsigned char> ders[2];
            const int types[2] = {CRYPT_CERTTYPE_CERTIFICATE, CRYPT_CERTTYPE_CERTREQUEST};
            for (int i = 0; i < 2; ++i) {
                CRYPT_CERTIFICATE cert = -1;
                ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, types[i]), CRYPT_OK);
                // The country and a common name are set first, so the subject can still be signed
                // when the value under test is refused.
                ASSERT_EQ(Set(cert, CRYPT_CERTINFO_COUNTRYNAME, "GB"), CRYPT_OK);
                if (c.attribute != CRYPT_CERTINFO_COMMONNAME) {
                    ASSERT_EQ(Set(cert, CRYPT_CERTINFO_COMMONNAME, other), CRYPT_OK);
                }
                // A refused value leaves the component unset, so the read-back then expects the
                // library's error text in place of the value.
                EXPECT_EQ(Set(cert, c.attribute, k.value), k.status);
                // The value is read before signing, after signing and after a DER round trip, so a
                // value that survives only in memory is caught.
                EXPECT_EQ(ReadString(cert, c.attribute), k.status == CRYPT_OK ? k.value : "<error -43>");
                ASSERT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key_), CRYPT_OK);
                if (i == 0) {
                    // Only the certificate gets the self-signed and CA flags; a request is signed
                    // with its own key without them.
                    ASSERT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SELFSIGNED, 1), CRYPT_OK);
                    ASSERT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_CA, 1), CRYPT_OK);
                }
                ASSERT_EQ(cryptSignCert(cert, key_), CRYPT_OK);
                // The signed object, and the same imported again, read back as set.
                EXPECT_EQ(ReadString(cert, c.attribute), k.status == CRYPT_OK ? k.value : "<error -43>");
                ders[i] = Export(cert, CRYPT_CERTFORMAT_CERTIFICATE);
                cryptDestroyCert(cert);
                CRYPT_CERTIFICATE imported = -1;
                ASSERT_EQ(cryptImportCert(ders[i].data(), static_cast<int>(ders[i].size()), CRYPT_UNUSED, &imported),
                          CRYPT_OK);
                EXPECT_EQ(ReadString(imported, c.attribute), k.status == CRYPT_OK ? k.value : "<error -43>");
                cryptDestroyCert(imported);
            }
            // Refused cases put nothing into the encoding, and their read-backs were already
            // compared above.
            if (k.status != CRYPT_OK) continue;

            // The encoding: the component's string type and exactly its bytes.
            const unsigned char *p = ders[0].data();
            X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(ders[0].size())));
            ASSERT_TRUE(x509);
            // Both type and bytes must match. For example, "printable ASCII" must be a
            // PrintableString, and a UTF-8 value must appear as its unchanged bytes in a
            // UTF8String.
            EXPECT_EQ(Entry(X509_get_subject_name(x509.get()), c.nid), std::make_pair(k.type, k.value));
            // The country entry is checked as well, showing that the tested component does not
            // change how the other entries are encoded.
            EXPECT_EQ(Entry(X509_get_subject_name(x509.get()), NID_countryName),
                      std::make_pair(int(V_ASN1_PRINTABLESTRING), std::string("GB")));

            // OpenSSL shows the text as it was given.
            std::string expected = "subject=C=GB, " + std::string(c.key) + "=" + k.value;
            if (c.attribute != CRYPT_CERTINFO_COMMONNAME) expected += ", CN=" + other;
            // This skips only the "ASCII control" case, because OpenSSL escapes the tab and its
            // output would not match the raw value.
            if (k.value.find('\t') == std::string::npos) {  // shown escaped
                EXPECT_EQ(OpensslSubject("x509", ders[0]), expected + "\n");
                EXPECT_EQ(OpensslSubject("req", ders[1]), expected + "\n");
            }
        }
    }
}

TEST_F(NameComponentsUtf8, CountryAndEmail)
{
    // Each e-mail case pairs a value with its expected status. Any non-ASCII byte is refused with
    // CRYPT_ERROR_PARAM3, even valid UTF-8, and so are backtick, pipe, 0x01 and 0x7F.
    struct EmailCase {
        std::string value;
        int status;
    };
    // The domain is 13 bytes. The long cases therefore use 242 'a's for a 255-byte address, which
    // is accepted, and 243 for 256 bytes, which is refused with CRYPT_ERROR_PARAM4.
    const std::string domain = "@example.test";
    const EmailCase emails[] = {
        {"ab@c.com", CRYPT_OK},
        {std::string(255 - domain.size(), 'a') + domain, CRYPT_OK},
        {std::string(256 - domain.size(), 'a') + domain, CRYPT_ERROR_PARAM4},
        {"m\xC3\xBC" "ller@example.test", CRYPT_ERROR_PARAM3},     // ü
        {std::string(kCjk) + domain, CRYPT_ERROR_PARAM3},
        {std::string(kFourBytes) + domain, CRYPT_ERROR_PARAM3},
        {"m\xFCller@example.test", CRYPT_ERROR_PARAM3},             // not UTF-8
        {"a`b@example.test", CRYPT_ERROR_PARAM3},
        {"a|b@example.test", CRYPT_ERROR_PARAM3},
        {"a\x01" "b@example.test", CRYPT_ERROR_PARAM3},
        {"a\x7F" "b@example.test", CRYPT_ERROR_PARAM3},
    };
    for (const EmailCase &e : emails) {
        SCOPED_TRACE(e.value);
        CRYPT_CERTIFICATE cert = -1;
        ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
        // The e-mail is set before the other fields. A refused address leaves a complete subject,
        // so signing still succeeds and the read-back expects the error text.
        EXPECT_EQ(Set(cert, CRYPT_CERTINFO_EMAIL, e.value), e.status);
        ASSERT_EQ(Set(cert, CRYPT_CERTINFO_COUNTRYNAME, "GB"), CRYPT_OK);
        ASSERT_EQ(Set(cert, CRYPT_CERTINFO_COMMONNAME, "mail.example.test"), CRYPT_OK);
        ASSERT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key_), CRYPT_OK);
        ASSERT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_SELFSIGNED, 1), CRYPT_OK);
        ASSERT_EQ(cryptSignCert(cert, key_), CRYPT_OK);
        EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_EMAIL), e.status == CRYPT_OK ? e.value : "<error -43>");
        cryptDestroyCert(cert);
    }

    // The country is two characters, both ASCII letters.
    const std::pair<std::string, int> countries[] = {
        {"gb", CRYPT_OK},
        {"\xC3\x84" "B", CRYPT_ERROR_INVALID},  // ÄB: two characters, not two letters of A-Z
        {"G\xC3", CRYPT_ERROR_PARAM3},
        {"\xC3\x84", CRYPT_ERROR_PARAM4},      // one character
    };
    // Each value goes to a fresh request. "\xC3\x84" is two bytes but one character and is refused
    // for length (PARAM4). Two characters that are not both A-Z give CRYPT_ERROR_INVALID, and a
    // cut sequence gives PARAM3.
    for (const auto &[value, status] : countries) {
        SCOPED_TRACE(value);
        CRYPT_CERTIFICATE cert = -1;
        ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST), CRYPT_OK);
        EXPECT_EQ(Set(cert, CRYPT_CERTINFO_COUNTRYNAME, value), status);
        cryptDestroyCert(cert);
    }
}

// A CA root whose names are all at their limits in four-byte characters is
// read back whole from its encoding, as a key file's reader does.
TEST_F(NameComponentsUtf8, LongestNamesReadBackFromTheEncoding)
{
    // The state is 128 four-byte characters (512 bytes) and the locality 128 three-byte characters
    // (384 bytes). The unit is twelve copies of the five-character Greek word plus four letters,
    // 64 characters in 124 bytes.
    Subject s;
    s.country = "GB";
    s.state = Repeat(kFourBytes, 128);
    s.locality = Repeat(kThreeBytes, 128);
    s.organization = Repeat(kFourBytes, 64);
    s.unit = Repeat(kGreek, 12) + "abcd";
    s.commonName = Repeat(kFourBytes, 64);
    CRYPT_CERTIFICATE ca = NewSignedCa(key_, s);
    ASSERT_GE(ca, 0);
    // The names are read through the context returned by AttachCertificate, not through ca itself.
    CRYPT_CONTEXT signer = AttachCertificate(key_, ca);
    ASSERT_GE(signer, 0);
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_STATEORPROVINCENAME), s.state);
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_LOCALITYNAME), s.locality);
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_ORGANIZATIONNAME), s.organization);
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_ORGANIZATIONALUNITNAME), s.unit);
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_COMMONNAME), s.commonName);
    // Both the attached context and ca are destroyed here; key_ is left for the other tests.
    cryptDestroyContext(signer);
    cryptDestroyCert(ca);
}

// Certificates from elsewhere, made with OpenSSL: each name entry in the
// string type given.
std::vector<unsigned char> OutsideCertificate(const std::vector<std::tuple<int, int, std::string>> &entries)
{
    // A fresh 1024-bit key is made on each call. A failure at any step returns an empty vector,
    // which callers reject with ASSERT_FALSE(der.empty()).
    PkeyPtr key(EVP_RSA_gen(1024));
    X509Ptr x509(X509_new());
    if (!key || !x509) return {};
    // Version numbers are zero-based, so 2 marks an X.509 v3 certificate.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 7);
    // The certificate is valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
    X509_set_pubkey(x509.get(), key.get());
    X509_NAME *name = X509_get_subject_name(x509.get());
    // The types are plain V_ASN1 values, not MBSTRING ones, so OpenSSL stores the bytes as given
    // without converting them. Loc -1 appends, and set 0 starts a new RDN for each entry.
    for (const auto &[nid, type, bytes] : entries)
        if (X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()), -1, 0) != 1)
            return {};
    // The issuer is the same name as the subject, so both hold the same mixed string types.
    X509_set_issuer_name(x509.get(), name);
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) return {};
    // Passing a null output pointer makes i2d_X509 allocate the buffer. It is copied and then
    // freed with OPENSSL_free, and a negative length yields an empty vector.
    unsigned char *der = nullptr;
    const int n = i2d_X509(x509.get(), &der);
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

TEST_F(NameComponentsUtf8, NamesFromElsewhereReadBackAsUtf8)
{
    // The length is given explicitly because the UTF-16 bytes contain zeros that would end a C
    // string early.
    const std::string bmpGreek("\x03\x91\x03\xB8\x03\xAE\x03\xBD\x03\xB1", 10);  // Αθήνα in UTF-16
    const auto der = OutsideCertificate({
        {NID_countryName, V_ASN1_PRINTABLESTRING, "CH"},
        {NID_localityName, V_ASN1_T61STRING, "Z\xFCrich"},  // Latin-1
        {NID_organizationName, V_ASN1_BMPSTRING, bmpGreek},
        {NID_organizationalUnitName, V_ASN1_T61STRING, "R&D"},
        {NID_commonName, V_ASN1_UTF8STRING, kCjk},
    });
    ASSERT_FALSE(der.empty());
    CRYPT_CERTIFICATE cert = -1;
    ASSERT_EQ(cryptImportCert(der.data(), static_cast<int>(der.size()), CRYPT_UNUSED, &cert), CRYPT_OK);
    // Selecting the subject and then the issuer name reads the same entries through both, so
    // conversion to UTF-8 is shown for each name.
    for (int attribute : {CRYPT_CERTINFO_SUBJECTNAME, CRYPT_CERTINFO_ISSUERNAME}) {
        ASSERT_EQ(cryptSetAttribute(cert, attribute, CRYPT_UNUSED), CRYPT_OK);
        // The single T61String byte comes back as two UTF-8 bytes and the BMPString as the bytes
        // of kGreek, while the T61String "R&D" and the UTF8String stay unchanged.
        EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_LOCALITYNAME), "Z\xC3\xBCrich");
        EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_ORGANIZATIONNAME), kGreek);
        EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_ORGANIZATIONALUNITNAME), "R&D");
        EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_COMMONNAME), kCjk);
    }
    cryptDestroyCert(cert);

    // Values longer than any the layer takes are refused at import: the
    // limit counts characters.
    for (const auto &[value, status] : {std::make_pair(Repeat(kThreeBytes, 255), CRYPT_OK),
                                        std::make_pair(Repeat(kTwoBytes, 256), CRYPT_ERROR_BADDATA)}) {
        const auto longName = OutsideCertificate({{NID_commonName, V_ASN1_UTF8STRING, value}});
        ASSERT_FALSE(longName.empty());
        // cert is reset before each import, and it is destroyed only when the import succeeded.
        cert = -1;
        EXPECT_EQ(cryptImportCert(longName.data(), static_cast<int>(longName.size()), CRYPT_UNUSED, &cert), status);
        if (status == CRYPT_OK) {
            EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_COMMONNAME), value);
            cryptDestroyCert(cert);
        }
    }
}

}  // namespace
