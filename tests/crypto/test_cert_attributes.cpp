// Attributes of certificates and requests: name components, e-mail address,
// validity, key usage and basic constraints, name selection and reads.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <string>

using namespace coretest;

namespace {

// Fixture for every test in this file: the library is initialised before each test, and New gives
// an empty, unsigned object of the requested type.
class CertAttributes : public ::testing::Test {
protected:
    // ASSERT stops the test if initialisation fails, since no object can be created without it.
    void SetUp() override { ASSERT_EQ(cryptInit(), CRYPT_OK); }
    // Creates the object with CRYPT_UNUSED as owner. EXPECT is used rather than ASSERT because
    // gtest's fatal assertions need a void function, so a failed create is recorded and the caller
    // still gets a handle.
    static CRYPT_CERTIFICATE New(int type)
    {
        CRYPT_CERTIFICATE c = -1;
        EXPECT_EQ(cryptCreateCert(&c, CRYPT_UNUSED, type), CRYPT_OK);
        return c;
    }
};

// Passes the string's bytes and length rather than a C string, so embedded NUL bytes (the "nul\0x"
// case) and empty values reach the library exactly as given.
int SetText(CRYPT_HANDLE object, int attribute, const std::string &value)
{
    return cryptSetAttributeString(object, attribute, value.data(), static_cast<int>(value.size()));
}

// A time is passed as the raw bytes of a time_t with length sizeof(time_t); the library checks
// that length, as the 4-byte case in ValidityRules shows.
int SetTime(CRYPT_HANDLE object, int attribute, time_t value)
{
    return cryptSetAttributeString(object, attribute, &value, sizeof(value));
}

// Each case sets one name component on a fresh object, checks the status, then reads back what is
// stored. Refusals are told apart by code: PARAM4 for a length out of range (country exactly 2,
// state up to 128, organisation up to 64, common name refused at 70), PARAM3 for a disallowed
// byte, and INVALID for digits in a country.
TEST_F(CertAttributes, NameComponentLimitsAndCharacters)
{
    struct Case {
        int attribute;
        std::string value;
        int status;
        std::string readBack;  // what a read returns afterwards ("" = not set)
    };
    const Case cases[] = {
        {CRYPT_CERTINFO_COUNTRYNAME, "", CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_COUNTRYNAME, "G", CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_COUNTRYNAME, "GBR", CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_COUNTRYNAME, "12", CRYPT_ERROR_INVALID, ""},
        {CRYPT_CERTINFO_COUNTRYNAME, "G\x80", CRYPT_ERROR_PARAM3, ""},
        {CRYPT_CERTINFO_COUNTRYNAME, "zz", CRYPT_OK, "ZZ"},  // any two letters, upper-cased
        {CRYPT_CERTINFO_STATEORPROVINCENAME, std::string(129, 's'), CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_STATEORPROVINCENAME, std::string(128, 's'), CRYPT_OK, std::string(128, 's')},
        {CRYPT_CERTINFO_LOCALITYNAME, "", CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_LOCALITYNAME, "bad\xFF", CRYPT_ERROR_PARAM3, ""},
        {CRYPT_CERTINFO_LOCALITYNAME, "\xC5rhus", CRYPT_ERROR_PARAM3, ""},  // ISO 8859-1, not UTF-8
        {CRYPT_CERTINFO_LOCALITYNAME, "\xC3\x85rhus", CRYPT_OK, "\xC3\x85rhus"},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, std::string(65, 'o'), CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, std::string(64, 'o'), CRYPT_OK, std::string(64, 'o')},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, "a\x9F", CRYPT_ERROR_PARAM3, ""},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, std::string("nul\0x", 5), CRYPT_ERROR_PARAM3, ""},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, "tab\there", CRYPT_OK, "tab\there"},
        {CRYPT_CERTINFO_COMMONNAME, std::string(70, 'c'), CRYPT_ERROR_PARAM4, ""},
        {CRYPT_CERTINFO_COMMONNAME, " <x@y>; #\\ ", CRYPT_OK, " <x@y>; #\\ "},
    };
    // Every case runs against both a certificate and a request, so the same limits and character
    // rules are checked for both types.
    for (int type : {CRYPT_CERTTYPE_CERTIFICATE, CRYPT_CERTTYPE_CERTREQUEST}) {
        for (const auto &c : cases) {
            // The trace names type, attribute and value, so a failure inside the nested loops can
            // be located.
            SCOPED_TRACE(std::to_string(type) + " " + std::to_string(c.attribute) + " " + c.value);
            CRYPT_CERTIFICATE cert = New(type);
            EXPECT_EQ(SetText(cert, c.attribute, c.value), c.status);
            // An empty readBack marks a refused set: nothing may be stored, so the read must fail
            // with the "<error -43>" text. For example, the "G" country case leaves the attribute
            // unset.
            EXPECT_EQ(ReadString(cert, c.attribute), c.readBack.empty() ? "<error -43>" : c.readBack);
            // Only successful sets are tried again. The second set gives INITED, and the reread
            // after it confirms the first value stays, e.g. "ZZ" rather than "GB".
            if (c.status == CRYPT_OK) {  // set twice: the first value stays
                EXPECT_EQ(SetText(cert, c.attribute, "GB"), CRYPT_ERROR_INITED);
            }
            EXPECT_EQ(ReadString(cert, c.attribute), c.readBack.empty() ? "<error -43>" : c.readBack);
            // A fresh object per case keeps an earlier successful set from turning a later set
            // into an INITED refusal.
            cryptDestroyCert(cert);
        }
    }
}

// Lengths from 8 to 255 are accepted, and space, quote, colon and non-ASCII bytes are refused with
// PARAM3. No address form is required. The address is set through RFC822NAME and read through
// EMAIL, so both names reach one stored value.
TEST_F(CertAttributes, EmailLimitsCharactersAndRepeats)
{
    struct Case {
        std::string value;
        int status;
    };
    // This is 13 characters, so the long cases are 242 + 13 = 255 characters (accepted) and 243 +
    // 13 = 256 (refused on length).
    const std::string domain = "@example.test";
    const Case cases[] = {
        {"", CRYPT_ERROR_PARAM4},
        {"a@b.com", CRYPT_ERROR_PARAM4},  // 7 characters
        {"ab@c.com", CRYPT_OK},           // 8 characters
        {std::string(255 - domain.size(), 'a') + domain, CRYPT_OK},
        {std::string(256 - domain.size(), 'a') + domain, CRYPT_ERROR_PARAM4},
        {"a b@example.test", CRYPT_ERROR_PARAM3},
        {"a\"b@example.test", CRYPT_ERROR_PARAM3},
        {"a:b@example.test", CRYPT_ERROR_PARAM3},
        {"\xE9t\xE9@example.test", CRYPT_ERROR_PARAM3},
        {"!#$%&'()+,-./;=?@_~", CRYPT_OK},
        {"abcdefgh", CRYPT_OK},  // no form check beyond the characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        CRYPT_CERTIFICATE cert = New(CRYPT_CERTTYPE_CERTREQUEST);
        EXPECT_EQ(SetText(cert, CRYPT_CERTINFO_RFC822NAME, c.value), c.status);
        // A refused set stores no address, so the read fails.
        EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_EMAIL), c.status == CRYPT_OK ? c.value : "<error -43>");
        cryptDestroyCert(cert);
    }
    // A second address is kept too; reads return the first.
    CRYPT_CERTIFICATE cert = New(CRYPT_CERTTYPE_CERTIFICATE);
    // Unlike a name component, a second e-mail set is not refused with INITED.
    EXPECT_EQ(SetText(cert, CRYPT_CERTINFO_EMAIL, "first@example.test"), CRYPT_OK);
    EXPECT_EQ(SetText(cert, CRYPT_CERTINFO_EMAIL, "second@example.test"), CRYPT_OK);
    EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_EMAIL), "first@example.test");
    cryptDestroyCert(cert);
}

// Time rules: a value must be time_t sized and lie strictly above 0 and below 5676480000. The
// start must be strictly before the end in either order of setting. Each bound can be set once,
// and requests carry no validity.
TEST_F(CertAttributes, ValidityRules)
{
    const time_t from = 1767225600;  // 2026-01-01 00:00:00 UTC
    const time_t to = 1798761599;    // 2026-12-31 23:59:59 UTC
    CRYPT_CERTIFICATE cert = New(CRYPT_CERTTYPE_CERTIFICATE);
    const int32_t narrow = static_cast<int32_t>(from);
    // A 4-byte value and a zero length are refused on length (PARAM4) before the content is looked
    // at.
    EXPECT_EQ(cryptSetAttributeString(cert, CRYPT_CERTINFO_VALIDFROM, &narrow, 4), CRYPT_ERROR_PARAM4);
    EXPECT_EQ(cryptSetAttributeString(cert, CRYPT_CERTINFO_VALIDFROM, &from, 0), CRYPT_ERROR_PARAM4);
    // Zero and negative times are refused as values (PARAM3); 1 is accepted as a start further
    // down.
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDFROM, 0), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDFROM, -1), CRYPT_ERROR_PARAM3);
    // 5676480000 is refused while 5676479999 is accepted below, so the range ends just under it.
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDTO, 5676480000), CRYPT_ERROR_PARAM3);  // after 2149-11-17
    // None of the refused sets stored anything.
    EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_VALIDFROM), "<error -43>");

    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDTO, to), CRYPT_OK);
    // The end is already set, so a start equal to it is refused: each set is checked against
    // whichever bound is present.
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDFROM, to), CRYPT_ERROR_PARAM3);  // not before the end
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDFROM, from), CRYPT_OK);
    // Once set, a bound is fixed; even a change that keeps start before end gives INITED.
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDFROM, from - 1), CRYPT_ERROR_INITED);
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDTO, to + 1), CRYPT_ERROR_INITED);
    time_t read = 0;
    int length = 0;
    // The read fills a time_t and sets length to sizeof(time_t).
    EXPECT_EQ(cryptGetAttributeString(cert, CRYPT_CERTINFO_VALIDFROM, &read, &length), CRYPT_OK);
    EXPECT_EQ(length, static_cast<int>(sizeof(time_t)));
    EXPECT_EQ(read, from);
    cryptDestroyCert(cert);

    // A one-second period and the far end of the range are accepted.
    cert = New(CRYPT_CERTTYPE_CERTIFICATE);
    // Here the start is set first, so the end is checked against it. An end equal to the start (1)
    // is refused, and the largest accepted end succeeds.
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDFROM, 1), CRYPT_OK);
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDTO, 1), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(SetTime(cert, CRYPT_CERTINFO_VALIDTO, 5676479999), CRYPT_OK);
    cryptDestroyCert(cert);

    // A request takes no validity.
    CRYPT_CERTIFICATE req = New(CRYPT_CERTTYPE_CERTREQUEST);
    // Validity is not an attribute of a request, so both sets fail on the attribute (PARAM2), not
    // on the value.
    EXPECT_EQ(SetTime(req, CRYPT_CERTINFO_VALIDFROM, from), CRYPT_ERROR_PARAM2);
    EXPECT_EQ(SetTime(req, CRYPT_CERTINFO_VALIDTO, to), CRYPT_ERROR_PARAM2);
    // A nonzero preset shows that the failed read writes -1. A null buffer asks only for the
    // length.
    length = 5;
    EXPECT_EQ(cryptGetAttributeString(req, CRYPT_CERTINFO_VALIDTO, nullptr, &length), CRYPT_ERROR_PARAM2);
    EXPECT_EQ(length, -1);
    cryptDestroyCert(req);
}

// Rows run in table order on shared objects, so each row sees the state left by the rows before
// it. Moving a row changes which rows give INITED.
TEST_F(CertAttributes, FlagsPublicKeyAndRequestSettings)
{
    CRYPT_CONTEXT key = NewRsaKey();
    ASSERT_GE(key, 0);
    // bare has no key generated and des is a symmetric key; both are refused as a public-key
    // source.
    CRYPT_CONTEXT bare = -1, des = -1;
    ASSERT_EQ(cryptCreateContext(&bare, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    ASSERT_EQ(cryptCreateContext(&des, CRYPT_UNUSED, CRYPT_ALGO_3DES), CRYPT_OK);
    ASSERT_EQ(cryptSetAttributeString(des, CRYPT_CTXINFO_LABEL, "k", 1), CRYPT_OK);
    ASSERT_EQ(cryptGenerateKey(des), CRYPT_OK);

    CRYPT_CERTIFICATE cert = New(CRYPT_CERTTYPE_CERTIFICATE);
    CRYPT_CERTIFICATE req = New(CRYPT_CERTTYPE_CERTREQUEST);
    // A signed request made from key; once signed, its values can no longer be changed.
    CRYPT_CERTIFICATE signedReq = NewSignedRequest(key, ExampleSubject("req.example.test"));
    ASSERT_GE(signedReq, 0);
    struct Case {
        CRYPT_CERTIFICATE object;
        int attribute;
        int value;
        int status;
    };
    // SELFSIGNED may be set again, but KEYUSAGE 0 is refused as a value. A public key is taken
    // from key or a signed request, but not from a keyless, symmetric or certificate object or -1.
    // After a key is set, taking over a request gives INITED. On a request, CA and CERTREQUEST are
    // refused as attributes, and any change to signedReq gives PERMISSION.
    const Case cases[] = {
        {cert, CRYPT_CERTINFO_SELFSIGNED, 1, CRYPT_OK},
        {cert, CRYPT_CERTINFO_SELFSIGNED, 1, CRYPT_OK},  // again: fine
        {cert, CRYPT_CERTINFO_KEYUSAGE, 0, CRYPT_ERROR_PARAM3},
        {cert, CRYPT_CERTINFO_KEYUSAGE, 0x60, CRYPT_OK},
        {cert, CRYPT_CERTINFO_KEYUSAGE, 0x60, CRYPT_ERROR_INITED},
        {cert, CRYPT_CERTINFO_CA, 1, CRYPT_OK},
        {cert, CRYPT_CERTINFO_CA, 1, CRYPT_ERROR_INITED},
        {cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, bare, CRYPT_ERROR_PARAM3},
        {cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, des, CRYPT_ERROR_PARAM3},
        {cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, -1, CRYPT_ERROR_PARAM3},
        {cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, cert, CRYPT_ERROR_PARAM3},
        {cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key, CRYPT_OK},
        {cert, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, key, CRYPT_ERROR_INITED},
        {cert, CRYPT_CERTINFO_CERTREQUEST, signedReq, CRYPT_ERROR_INITED},  // key already there
        {req, CRYPT_CERTINFO_SELFSIGNED, 1, CRYPT_OK},
        {req, CRYPT_CERTINFO_KEYUSAGE, 0x05, CRYPT_OK},
        {req, CRYPT_CERTINFO_CA, 1, CRYPT_ERROR_PARAM2},
        {req, CRYPT_CERTINFO_CERTREQUEST, signedReq, CRYPT_ERROR_PARAM2},
        {req, CRYPT_CERTINFO_SUBJECTPUBLICKEYINFO, signedReq, CRYPT_OK},  // a signed object's key
        {signedReq, CRYPT_CERTINFO_SELFSIGNED, 1, CRYPT_ERROR_PERMISSION},
        {-1, CRYPT_CERTINFO_CA, 1, CRYPT_ERROR_PARAM1},
        {cert, CRYPT_CERTINFO_COMMONNAME, 1, CRYPT_ERROR_PARAM2},  // a text attribute
    };
    // The message prints object, attribute and value, since table rows carry no names.
    for (const auto &c : cases)
        EXPECT_EQ(cryptSetAttribute(c.object, c.attribute, c.value), c.status)
            << c.object << " " << c.attribute << " " << c.value;
    // A signed request refuses text attributes too, not only integer ones.
    EXPECT_EQ(SetText(signedReq, CRYPT_CERTINFO_COMMONNAME, "x"), CRYPT_ERROR_PERMISSION);

    // Taking a request over: refusals, then success, then a second time.
    CRYPT_CERTIFICATE fromReq = New(CRYPT_CERTTYPE_CERTIFICATE);
    // Only a signed request can be taken over; the unsigned req, -1 and a key context are refused
    // as values.
    EXPECT_EQ(cryptSetAttribute(fromReq, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_ERROR_PARAM3);  // unsigned
    EXPECT_EQ(cryptSetAttribute(fromReq, CRYPT_CERTINFO_CERTREQUEST, -1), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(cryptSetAttribute(fromReq, CRYPT_CERTINFO_CERTREQUEST, key), CRYPT_ERROR_PARAM3);
    // The take-over copies the request's subject, including the e-mail from ExampleSubject. After
    // it, a second take-over and a later name set both give INITED.
    EXPECT_EQ(cryptSetAttribute(fromReq, CRYPT_CERTINFO_CERTREQUEST, signedReq), CRYPT_OK);
    EXPECT_EQ(cryptSetAttribute(fromReq, CRYPT_CERTINFO_CERTREQUEST, signedReq), CRYPT_ERROR_INITED);
    EXPECT_EQ(ReadString(fromReq, CRYPT_CERTINFO_COMMONNAME), "req.example.test");
    EXPECT_EQ(ReadString(fromReq, CRYPT_CERTINFO_EMAIL), "admin@example.test");
    EXPECT_EQ(SetText(fromReq, CRYPT_CERTINFO_COMMONNAME, "other"), CRYPT_ERROR_INITED);

    // Values read back by cryptGetAttribute.
    struct Read {
        CRYPT_CERTIFICATE object;
        int attribute;
        int status;
        int value;
    };
    // fromReq has no KEYUSAGE or CA, so the take-over does not add them. On signedReq, key usage
    // is NOTFOUND but CA is PARAM2, because a request has no CA attribute at all.
    const Read reads[] = {
        {cert, CRYPT_CERTINFO_CERTTYPE, CRYPT_OK, CRYPT_CERTTYPE_CERTIFICATE},
        {cert, CRYPT_CERTINFO_SELFSIGNED, CRYPT_OK, 1},
        {cert, CRYPT_CERTINFO_KEYUSAGE, CRYPT_OK, 0x60},
        {cert, CRYPT_CERTINFO_CA, CRYPT_OK, 1},
        {fromReq, CRYPT_CERTINFO_KEYUSAGE, CRYPT_ERROR_NOTFOUND, 0},
        {fromReq, CRYPT_CERTINFO_CA, CRYPT_ERROR_NOTFOUND, 0},
        {signedReq, CRYPT_CERTINFO_CERTTYPE, CRYPT_OK, CRYPT_CERTTYPE_CERTREQUEST},
        {signedReq, CRYPT_CERTINFO_SELFSIGNED, CRYPT_OK, 1},
        {signedReq, CRYPT_CERTINFO_KEYUSAGE, CRYPT_ERROR_NOTFOUND, 0},
        {signedReq, CRYPT_CERTINFO_CA, CRYPT_ERROR_PARAM2, 0},
    };
    for (const auto &r : reads) {
        // The value is reset per read and compared only on success, since a failed read need not
        // write it.
        int value = 0;
        EXPECT_EQ(cryptGetAttribute(r.object, r.attribute, &value), r.status) << r.object << " " << r.attribute;
        if (r.status == CRYPT_OK) {
            EXPECT_EQ(value, r.value) << r.object << " " << r.attribute;
        }
    }
    for (CRYPT_CERTIFICATE c : {cert, req, signedReq, fromReq}) cryptDestroyCert(c);
    for (CRYPT_CONTEXT k : {key, bare, des}) cryptDestroyContext(k);
}

// Signs a certificate made from a request and checks what signing adds (serial, fingerprints,
// issuer), that an explicit validity is kept, how subject/issuer selection steers name reads, what
// a request refuses, reads through the CA-carrying context, and reads on dead handles.
TEST_F(CertAttributes, ReadsOfSignedObjectsAndNameSelection)
{
    CRYPT_CONTEXT caKey = NewRsaKey(), serverKey = NewRsaKey();
    ASSERT_GE(caKey, 0);
    ASSERT_GE(serverKey, 0);
    Subject caSubject = ExampleSubject("ca.example.test");
    caSubject.email = "ca@example.test";
    CRYPT_CERTIFICATE ca = NewSignedCa(caKey, caSubject);
    ASSERT_GE(ca, 0);
    // AttachCertificate returns a context tied to the CA certificate; it signs the server
    // certificate and is later read like a certificate.
    CRYPT_CONTEXT signer = AttachCertificate(caKey, ca);
    ASSERT_GE(signer, 0);
    CRYPT_CERTIFICATE req = NewSignedRequest(serverKey, ExampleSubject("server.example.test"));
    ASSERT_GE(req, 0);
    CRYPT_CERTIFICATE server = New(CRYPT_CERTTYPE_CERTIFICATE);
    // The server certificate takes its subject and key from the signed request.
    ASSERT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_OK);

    // Unsigned: no serial, fingerprint or issuer yet.
    int length = 7;
    // The preset 7 shows that NOTFOUND writes -1 into length.
    EXPECT_EQ(cryptGetAttributeString(server, CRYPT_CERTINFO_SERIALNUMBER, nullptr, &length),
              CRYPT_ERROR_NOTFOUND);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_FINGERPRINT_SHA), "<error -43>");
    // The issuer can be selected before signing, but it has no name yet, so the common-name read
    // fails.
    EXPECT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_ISSUERNAME, CRYPT_UNUSED), CRYPT_OK);
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_COMMONNAME), "<error -43>");
    // The selection persists, so the subject is selected again before signing, and the reads after
    // signing see it.
    EXPECT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_SUBJECTNAME, CRYPT_UNUSED), CRYPT_OK);
    // A validity reaching past the CA's (one year from now) is kept as asked.
    const time_t from = 1893456000, to = 2840140799;  // 2030-01-01 to 2059-12-31 23:59:59
    ASSERT_EQ(SetTime(server, CRYPT_CERTINFO_VALIDFROM, from), CRYPT_OK);
    ASSERT_EQ(SetTime(server, CRYPT_CERTINFO_VALIDTO, to), CRYPT_OK);
    // Signing fills in the issuer from the CA certificate and adds the serial and fingerprints
    // read below.
    ASSERT_EQ(cryptSignCert(server, signer), CRYPT_OK);
    time_t read = 0;
    EXPECT_EQ(cryptGetAttributeString(server, CRYPT_CERTINFO_VALIDFROM, &read, &length), CRYPT_OK);
    EXPECT_EQ(read, from);
    EXPECT_EQ(cryptGetAttributeString(server, CRYPT_CERTINFO_VALIDTO, &read, &length), CRYPT_OK);
    EXPECT_EQ(read, to);

    // Selection picks the name; the e-mail is always the subject's.
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_COMMONNAME), "server.example.test");
    // Until here the subject selection made before signing held, so the read above gave the
    // server's name.
    EXPECT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_ISSUERNAME, CRYPT_UNUSED), CRYPT_OK);
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_COMMONNAME), "ca.example.test");
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_ORGANIZATIONALUNITNAME), "Test Unit");
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_EMAIL), "admin@example.test");
    // Only CRYPT_UNUSED is accepted for a selection; 0 is refused as a value.
    EXPECT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_SUBJECTNAME, 0), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_SUBJECTNAME, CRYPT_UNUSED), CRYPT_OK);
    EXPECT_EQ(ReadString(server, CRYPT_CERTINFO_COMMONNAME), "server.example.test");

    // On a request the issuer cannot be selected; the subject stays.
    EXPECT_EQ(cryptSetAttribute(req, CRYPT_CERTINFO_ISSUERNAME, CRYPT_UNUSED), CRYPT_ERROR_PARAM2);
    // Issuer selection on a request was refused as an attribute (PARAM2), so the read still gives
    // the subject.
    EXPECT_EQ(ReadString(req, CRYPT_CERTINFO_COMMONNAME), "server.example.test");
    EXPECT_EQ(cryptSetAttribute(req, CRYPT_CERTINFO_SUBJECTNAME, CRYPT_UNUSED), CRYPT_OK);

    // The certificate's values: serial, fingerprints over the DER, validity.
    const auto der = Export(server, CRYPT_CERTFORMAT_CERTIFICATE);
    const auto serial = ReadBytes(server, CRYPT_CERTINFO_SERIALNUMBER);
    // Eight bytes with the first in 0x01..0x7F mean that, as a DER INTEGER, the serial is positive
    // and has no leading zero byte.
    ASSERT_EQ(serial.size(), 8u);
    EXPECT_GE(serial[0], 0x01);
    EXPECT_LE(serial[0], 0x7F);
    // The fingerprint attributes are hashes of the exported DER; the MD5 is computed below with
    // OpenSSL's EVP_Digest.
    EXPECT_EQ(ReadBytes(server, CRYPT_CERTINFO_FINGERPRINT_SHA), Sha1(der));
    std::vector<unsigned char> md5(16);
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), md5.data(), &n, EVP_md5(), nullptr);
    EXPECT_EQ(ReadBytes(server, CRYPT_CERTINFO_FINGERPRINT_MD5), md5);
    // A time read through ReadBytes gives the raw time_t bytes.
    EXPECT_EQ(ReadBytes(server, CRYPT_CERTINFO_VALIDFROM).size(), sizeof(time_t));

    // The request refuses what it does not carry.
    for (int attribute : {CRYPT_CERTINFO_SERIALNUMBER, CRYPT_CERTINFO_FINGERPRINT_SHA,
                          CRYPT_CERTINFO_FINGERPRINT_MD5, CRYPT_CERTINFO_VALIDFROM,
                          CRYPT_CERTINFO_VALIDTO}) {
        // Preset each pass; every PARAM2 refusal writes -1 back.
        length = 7;
        unsigned char buf[64];
        EXPECT_EQ(cryptGetAttributeString(req, attribute, buf, &length), CRYPT_ERROR_PARAM2) << attribute;
        EXPECT_EQ(length, -1);
    }
    int value = 0;
    // Reading the issuer selection on a request is refused just as setting it is.
    EXPECT_EQ(cryptGetAttribute(req, CRYPT_CERTINFO_ISSUERNAME, &value), CRYPT_ERROR_PARAM2);

    // cryptGetAttribute on the CA and the server certificate.
    const std::pair<int, int> caValues[] = {{CRYPT_CERTINFO_SELFSIGNED, 1},
                                            {CRYPT_CERTINFO_KEYUSAGE, 0x60},
                                            {CRYPT_CERTINFO_CA, 1}};
    const std::pair<int, int> serverValues[] = {{CRYPT_CERTINFO_SELFSIGNED, 0},
                                                {CRYPT_CERTINFO_KEYUSAGE, 0x05},
                                                {CRYPT_CERTINFO_CA, 0}};
    // value is shared across both loops; each read overwrites it before the comparison.
    for (const auto &[attribute, expected] : caValues) {
        EXPECT_EQ(cryptGetAttribute(ca, attribute, &value), CRYPT_OK);
        EXPECT_EQ(value, expected) << attribute;
    }
    for (const auto &[attribute, expected] : serverValues) {
        EXPECT_EQ(cryptGetAttribute(server, attribute, &value), CRYPT_OK);
        EXPECT_EQ(value, expected) << attribute;
    }

    // Certificate attributes read through the key that carries the CA certificate.
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_COMMONNAME), "ca.example.test");
    // Reads through signer reach the CA certificate it carries: the CA's own e-mail, its type, and
    // a fingerprint equal to the SHA-1 of the CA's DER.
    EXPECT_EQ(ReadString(signer, CRYPT_CERTINFO_EMAIL), "ca@example.test");
    EXPECT_EQ(cryptGetAttribute(signer, CRYPT_CERTINFO_CERTTYPE, &value), CRYPT_OK);
    EXPECT_EQ(value, CRYPT_CERTTYPE_CERTIFICATE);
    EXPECT_EQ(ReadBytes(signer, CRYPT_CERTINFO_FINGERPRINT_SHA), Sha1(Export(ca, CRYPT_CERTFORMAT_CERTIFICATE)));

    // Reads on a destroyed handle and on -1.
    ASSERT_EQ(cryptDestroyCert(server), CRYPT_OK);
    // server was destroyed above, which is why it is left out of the final cleanup.
    length = 7;
    // A handle that no longer exists gives PARAM1 and length -1. With -1 as the handle, length
    // stays at 7.
    EXPECT_EQ(cryptGetAttributeString(server, CRYPT_CERTINFO_COMMONNAME, nullptr, &length), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(length, -1);
    length = 7;
    EXPECT_EQ(cryptGetAttributeString(-1, CRYPT_CERTINFO_COMMONNAME, nullptr, &length), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(length, 7);

    for (CRYPT_CERTIFICATE c : {ca, req}) cryptDestroyCert(c);
    // signer is destroyed as a context together with the keys.
    for (CRYPT_CONTEXT k : {caKey, serverKey, signer}) cryptDestroyContext(k);
}

}  // namespace
