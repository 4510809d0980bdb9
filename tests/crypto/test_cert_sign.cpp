// Signing certificates and requests, checked with OpenSSL's command line.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using namespace coretest;

namespace {

class CertSign : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cryptInit(), CRYPT_OK); }
    TempDir dir;
};

std::string Pem(CRYPT_CERTIFICATE cert)
{
    auto text = Export(cert, CRYPT_CERTFORMAT_TEXT_CERTIFICATE);
    return std::string(text.begin(), text.end());
}

// The text form of a certificate as OpenSSL prints it.
std::string OpenSslText(const TempDir &dir, CRYPT_CERTIFICATE cert, const char *name)
{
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
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    EXPECT_NE(text.find("Subject: C = GB, ST = Testshire, L = Exampleton, O = Example Test Org, "
                        "OU = Test Unit, CN = ca.example.test"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Issuer: C = GB, ST = Testshire"), std::string::npos);
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2030 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Dec 31 23:59:59 2049 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE\n"),
              std::string::npos);
    EXPECT_NE(text.find("email:admin@example.test"), std::string::npos);
    EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);

    // The self-signature verifies.
    WriteFile(dir.File("ca.pem"), Pem(ca));
    std::string out;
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
    CRYPT_CONTEXT caLoaded = AttachCertificate(caKey, ca);
    ASSERT_GE(caLoaded, 0);

    CRYPT_CERTIFICATE req = NewSignedRequest(serverKey, ExampleSubject("server.example.test"));
    ASSERT_GE(req, 0);
    WriteFile(dir.File("req.pem"), Pem(req));
    std::string out;
    EXPECT_EQ(RunCommand("openssl req -verify -noout -text -in " + dir.File("req.pem"), &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Version: 1 (0x0)"), std::string::npos) << out;
    EXPECT_NE(out.find("email:admin@example.test"), std::string::npos) << out;

    CRYPT_CERTIFICATE server = -1;
    ASSERT_EQ(cryptCreateCert(&server, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(server, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_OK);
    ASSERT_EQ(cryptSignCert(server, caLoaded), CRYPT_OK);

    const std::string text = OpenSslText(dir, server, "server.der");
    EXPECT_NE(text.find("Issuer: C = GB, ST = Testshire, L = Exampleton, O = Example Test Org, "
                        "OU = Test Unit, CN = ca.example.test"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CN = server.example.test"), std::string::npos);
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

    for (CRYPT_CERTIFICATE c : {ca, req, server}) cryptDestroyCert(c);
    for (CRYPT_CONTEXT k : {caKey, serverKey, caLoaded}) cryptDestroyContext(k);
}

}  // namespace
