// Export and import of certificates and requests, and the reference
// library's files.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace coretest;

namespace {

// Joins the build-defined FIXTURE_DIR with a file name.
std::string Fixture(const char *name) { return std::string(FIXTURE_DIR) + "/" + name; }

// Each test gets an initialised library, a fresh RSA key in key_ and a self-signed CA certificate
// made from it in cert_. TearDown destroys both, so tests must not destroy them.
class CertCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cryptInit(), CRYPT_OK);
        key_ = NewRsaKey();
        ASSERT_GE(key_, 0);
        cert_ = NewSignedCa(key_, ExampleSubject("codec.example.test"));
        ASSERT_GE(cert_, 0);
    }
    void TearDown() override
    {
        cryptDestroyCert(cert_);
        cryptDestroyContext(key_);
    }
    CRYPT_CONTEXT key_ = -1;
    CRYPT_CERTIFICATE cert_ = -1;
};

// Imports bytes; returns the status and leaves the handle in *handle.
int Import(const std::vector<unsigned char> &data, CRYPT_CERTIFICATE *handle)
{
    // On a failed import of 256 bytes or more, the handle is set to CRYPT_ERROR (see ImportForms).
    return cryptImportCert(data.data(), static_cast<int>(data.size()), CRYPT_UNUSED, handle);
}

std::vector<unsigned char> ToBytes(const std::string &s) { return {s.begin(), s.end()}; }

// Replaces every occurrence. The search resumes after the inserted text, so the replacement is
// never rescanned. When replacing "\n" with "", the position advances by zero and each newline is
// still found once.
std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// Checks the header and footer, CR LF line ends and 64-character base64 lines of the text form. It
// then checks that OpenSSL decodes the text to the same DER, and that a request gets its own
// armour.
TEST_F(CertCodec, TextExportForm)
{
    const auto der = Export(cert_, CRYPT_CERTFORMAT_CERTIFICATE);
    const auto textBytes = Export(cert_, CRYPT_CERTFORMAT_TEXT_CERTIFICATE);
    const std::string text(textBytes.begin(), textBytes.end());
    ASSERT_FALSE(der.empty());
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    const std::string end = "-----END CERTIFICATE-----\r\n";
    ASSERT_GT(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Every line ends in CR LF; body lines hold 64 characters but the last.
    size_t start = 0, lines = 0, shortLines = 0;
    // ASSERT_NE stops the test at a line with no CR LF, so the final line must end with CR LF too.
    while (start < text.size()) {
        const size_t crlf = text.find("\r\n", start);
        ASSERT_NE(crlf, std::string::npos);
        const std::string line = text.substr(start, crlf - start);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Armour lines start with "-----" and are left out of the length check.
        if (line.rfind("-----", 0) != 0) {
            EXPECT_LE(line.size(), 64u);
            if (line.size() < 64) ++shortLines;
        }
        ++lines;
        start = crlf + 2;
    }
    EXPECT_LE(shortLines, 1u);
    // Two armour lines plus the base64 lines. For example, 600 DER bytes give 4 * 200 = 800
    // characters and (800 + 63) / 64 = 13 lines, so 15 lines in all.
    EXPECT_EQ(lines, 2 + (4 * ((der.size() + 2) / 3) + 63) / 64);
    // OpenSSL reads the text back to the same DER.
    TempDir dir;
    WriteFile(dir.File("c.pem"), textBytes);
    std::string out;
    // RunCommand's return is compared with 0 as the exit status; out is shown on failure.
    ASSERT_EQ(RunCommand("openssl x509 -in " + dir.File("c.pem") + " -outform DER -out " +
                             dir.File("c.der"), &out), 0) << out;
    EXPECT_EQ(ReadFile(dir.File("c.der")), der);

    // A request uses its own armour.
    CRYPT_CERTIFICATE req = NewSignedRequest(key_, ExampleSubject("codec.example.test"));
    // Same key and subject as cert_, exported with the same text format value.
    ASSERT_GE(req, 0);
    const auto reqText = Export(req, CRYPT_CERTFORMAT_TEXT_CERTIFICATE);
    const std::string reqString(reqText.begin(), reqText.end());
    EXPECT_EQ(reqString.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u);
    // CR LF precedes the END line, so it stands on its own line.
    EXPECT_NE(reqString.find("\r\n-----END NEW CERTIFICATE REQUEST-----\r\n"), std::string::npos);
    cryptDestroyCert(req);
}

// A null buffer asks for the length, exact lengths succeed and one byte short overflows. Argument
// errors differ by parameter code and by whether length is written.
TEST_F(CertCodec, ExportArgumentsAndBufferSizes)
{
    int length = 0;
    // With a null buffer and size 0, only the needed length is returned; the first cases use these
    // exact sizes.
    ASSERT_EQ(cryptExportCert(nullptr, 0, &length, CRYPT_CERTFORMAT_CERTIFICATE, cert_), CRYPT_OK);
    const int derLength = length;
    ASSERT_EQ(cryptExportCert(nullptr, 0, &length, CRYPT_CERTFORMAT_TEXT_CERTIFICATE, cert_), CRYPT_OK);
    const int textLength = length;
    std::vector<unsigned char> buf(4096);
    CRYPT_CERTIFICATE unsignedCert = -1;
    // Left unsigned, so exporting it is refused with PERMISSION.
    ASSERT_EQ(cryptCreateCert(&unsignedCert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
    struct Case {
        const char *what;
        int max;
        int format;
        CRYPT_CERTIFICATE object;
        int status;
        int length;  // afterwards, from 77
    };
    // Overflow writes -1 into length, while argument refusals leave the preset 77. 255 and 0 are
    // refused as PARAM2 but 256 reaches encoding and overflows, so a buffer below 256 bytes is
    // refused before encoding. A key context is refused like -1.
    const Case cases[] = {
        {"der", derLength, CRYPT_CERTFORMAT_CERTIFICATE, cert_, CRYPT_OK, derLength},
        {"text", textLength, CRYPT_CERTFORMAT_TEXT_CERTIFICATE, cert_, CRYPT_OK, textLength},
        {"der one short", derLength - 1, CRYPT_CERTFORMAT_CERTIFICATE, cert_, CRYPT_ERROR_OVERFLOW, -1},
        {"text one short", textLength - 1, CRYPT_CERTFORMAT_TEXT_CERTIFICATE, cert_, CRYPT_ERROR_OVERFLOW, -1},
        {"256 bytes", 256, CRYPT_CERTFORMAT_CERTIFICATE, cert_, CRYPT_ERROR_OVERFLOW, -1},
        {"255 bytes", 255, CRYPT_CERTFORMAT_CERTIFICATE, cert_, CRYPT_ERROR_PARAM2, 77},
        {"0 bytes", 0, CRYPT_CERTFORMAT_CERTIFICATE, cert_, CRYPT_ERROR_PARAM2, 77},
        {"format", 4096, 2, cert_, CRYPT_ERROR_PARAM4, 77},
        {"handle -1", 4096, CRYPT_CERTFORMAT_CERTIFICATE, -1, CRYPT_ERROR_PARAM5, 77},
        {"key context", 4096, CRYPT_CERTFORMAT_CERTIFICATE, key_, CRYPT_ERROR_PARAM5, 77},
        {"unsigned", 4096, CRYPT_CERTFORMAT_CERTIFICATE, unsignedCert, CRYPT_ERROR_PERMISSION, 77},
    };
    for (const auto &c : cases) {
        // Reset each case to see whether the call writes length.
        length = 77;
        EXPECT_EQ(cryptExportCert(buf.data(), c.max, &length, c.format, c.object), c.status) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
    }
    // A null length pointer is refused as PARAM3.
    EXPECT_EQ(cryptExportCert(buf.data(), 4096, nullptr, CRYPT_CERTFORMAT_CERTIFICATE, cert_),
              CRYPT_ERROR_PARAM3);
    cryptDestroyCert(unsignedCert);
}

// Accepted forms include DER with trailing bytes, text with CR LF or LF, bare base64, X509 armour,
// some surrounding junk and a PEM chain. Text before BEGIN and plain text give UNDERFLOW; broken
// or non-certificate data gives BADDATA.
TEST_F(CertCodec, ImportForms)
{
    const auto der = Export(cert_, CRYPT_CERTFORMAT_CERTIFICATE);
    const auto textBytes = Export(cert_, CRYPT_CERTFORMAT_TEXT_CERTIFICATE);
    const std::string crlf(textBytes.begin(), textBytes.end());
    // LF-only copy of the text form; the other text variants are built from it.
    const std::string lf = Replace(crlf, "\r\n", "\n");
    // Runs from after the BEGIN line to the start of END and keeps the last newline. For
    // "B\nL1\nL2\n-----END" it yields "L1\nL2\n".
    const std::string body = lf.substr(lf.find('\n') + 1, lf.find("-----END") - lf.find('\n') - 1);
    const std::string oneLine = Replace(body, "\n", "");
    std::string x509Armour = Replace(lf, "BEGIN CERTIFICATE", "BEGIN X509 CERTIFICATE");
    x509Armour = Replace(x509Armour, "END CERTIFICATE", "END X509 CERTIFICATE");
    // DER followed by extra bytes; the round-trip check shows only the encoded certificate is
    // taken.
    std::vector<unsigned char> derCrlf = der, derZeros = der;
    derCrlf.push_back('\r');
    derCrlf.push_back('\n');
    derZeros.insert(derZeros.end(), 100, 0);
    std::vector<unsigned char> random(1000);
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(1234);
    for (auto &b : random) b = static_cast<unsigned char>(rng());
    random[0] = 0x31;  // never mistaken for DER by its first byte
    // Grown to at least 400 bytes, so the case clears the 256-byte minimum and fails on content.
    std::string text400;
    while (text400.size() < 400) text400 += "This is a plain text file, not a certificate.\n";
    // Correct armour around 400 'Q' characters, which decode but do not form a certificate.
    const std::string junkBase64 = "-----BEGIN CERTIFICATE-----\n" + std::string(400, 'Q') +
                                   "\n-----END CERTIFICATE-----\n";
    // A chain: this certificate, then the fixture CA.
    const auto fixtureCa = ReadFile(Fixture("ca-root.crt"));

    struct Case {
        const char *what;
        std::vector<unsigned char> data;
        int status;
    };
    // A text line before BEGIN is refused while a blank line is not. Cutting 10 bytes leaves a
    // partial END line, which is still accepted. 256 bytes of DER give BADDATA, where 255 would be
    // refused on size.
    const Case cases[] = {
        {"DER", der, CRYPT_OK},
        {"DER + CR LF", derCrlf, CRYPT_OK},
        {"DER + 100 zero bytes", derZeros, CRYPT_OK},
        {"text CR LF", ToBytes(crlf), CRYPT_OK},
        {"text LF", ToBytes(lf), CRYPT_OK},
        {"text without final line end", ToBytes(lf.substr(0, lf.size() - 1)), CRYPT_OK},
        {"bare base64 lines", ToBytes(body), CRYPT_OK},
        {"bare base64 one line", ToBytes(oneLine), CRYPT_OK},
        {"bare base64 one line + LF", ToBytes(oneLine + "\n"), CRYPT_OK},
        {"X509 CERTIFICATE armour", ToBytes(x509Armour), CRYPT_OK},
        {"blank line before BEGIN", ToBytes("\n" + lf), CRYPT_OK},
        {"junk line after", ToBytes(lf + "some junk here\n"), CRYPT_OK},
        {"cut inside the END line", ToBytes(lf.substr(0, lf.size() - 10)), CRYPT_OK},
        {"text line before BEGIN", ToBytes("Certificate follows:\n" + lf), CRYPT_ERROR_UNDERFLOW},
        {"plain text", ToBytes(text400), CRYPT_ERROR_UNDERFLOW},
        {"256 bytes of DER", std::vector<unsigned char>(der.begin(), der.begin() + 256), CRYPT_ERROR_BADDATA},
        {"DER less its last byte", std::vector<unsigned char>(der.begin(), der.end() - 1), CRYPT_ERROR_BADDATA},
        {"1000 random bytes", random, CRYPT_ERROR_BADDATA},
        {"1000 x A", std::vector<unsigned char>(1000, 'A'), CRYPT_ERROR_BADDATA},
        {"armour around non-DER", ToBytes(junkBase64), CRYPT_ERROR_BADDATA},
        {"key file", ReadFile(Fixture("ca-root.p15")), CRYPT_ERROR_BADDATA},
    };
    for (const auto &c : cases) {
        // Preset to see whether the call writes the handle.
        CRYPT_CERTIFICATE handle = 12345;
        EXPECT_EQ(Import(c.data, &handle), c.status) << c.what;
        if (c.status != CRYPT_OK) {
            EXPECT_EQ(handle, CRYPT_ERROR) << c.what;
            continue;
        }
        int type = 0;
        EXPECT_EQ(cryptGetAttribute(handle, CRYPT_CERTINFO_CERTTYPE, &type), CRYPT_OK);
        EXPECT_EQ(type, CRYPT_CERTTYPE_CERTIFICATE) << c.what;
        // Each accepted form must decode to the same certificate, byte for byte.
        EXPECT_EQ(Export(handle, CRYPT_CERTFORMAT_CERTIFICATE), der) << c.what;
        cryptDestroyCert(handle);
    }

    // Fewer than 256 bytes: refused, the handle variable untouched.
    for (size_t n : {0, 16, 100, 255}) {
        // Below 256 bytes the import is refused as an argument and leaves the handle alone, unlike
        // the failures above.
        CRYPT_CERTIFICATE handle = 12345;
        EXPECT_EQ(cryptImportCert(der.data(), static_cast<int>(n), CRYPT_UNUSED, &handle), CRYPT_ERROR_PARAM2);
        EXPECT_EQ(handle, 12345);
    }

    // A PEM chain: the first certificate.
    std::string chain = lf;
    // lf holds cert_ with LF line ends; the CA follows in its CR LF export, so the chain also
    // mixes line ends.
    CRYPT_CERTIFICATE caHandle = -1;
    ASSERT_EQ(Import(fixtureCa, &caHandle), CRYPT_OK);
    const auto caText = Export(caHandle, CRYPT_CERTFORMAT_TEXT_CERTIFICATE);
    chain += std::string(caText.begin(), caText.end());
    CRYPT_CERTIFICATE handle = -1;
    ASSERT_EQ(Import(ToBytes(chain), &handle), CRYPT_OK);
    // The DER match shows only the first certificate of the chain was imported.
    EXPECT_EQ(Export(handle, CRYPT_CERTFORMAT_CERTIFICATE), der);
    cryptDestroyCert(handle);
    cryptDestroyCert(caHandle);
}

// Reads fixture files: type, hashes, names, serial and validity. It then checks that a request's
// text export equals a reference file, and signs a reference request here for OpenSSL to verify.
TEST_F(CertCodec, ReferenceLibraryFiles)
{
    struct Case {
        const char *file;
        int type;
        const char *sha1;  // of the DER
        const char *commonName;
        const char *issuerCommonName;
        const char *serial;
        time_t from, to;
    };
    // Requests have no issuer, serial or validity, so those fields are null or zero and are only
    // used for certificates. Both request files share one hash because they decode to the same
    // DER.
    const Case cases[] = {
        {"ca-root.crt", CRYPT_CERTTYPE_CERTIFICATE,
         "70:37:50:C5:7D:19:86:FE:03:A6:90:58:8B:E5:94:74:83:EB:3C:E2", "ca.example.test",
         "ca.example.test", "32:F5:8F:1A:8B:EC:EC:57", 1735689600, 2366841600},
        {"request-signed.crt", CRYPT_CERTTYPE_CERTIFICATE,
         "30:B3:E4:EC:F5:80:72:8C:04:A8:63:65:D3:66:2A:84:66:D1:BC:E0", "request.example.test",
         "ca.example.test", "32:34:5B:4E:85:B2:EE:39", 1748736000, 2064268800},
        {"older-release.crt", CRYPT_CERTTYPE_CERTIFICATE,
         "1F:3C:A0:DE:69:F2:3F:F2:1A:12:E2:D1:88:ED:EC:F7:6C:A5:2D:1E", "older-ca.example.test",
         "older-ca.example.test", "70:29:74:6C:92:ED:8B:4D", 1735689600, 2366841600},
        {"request.csr", CRYPT_CERTTYPE_CERTREQUEST,
         "A7:AA:D5:C4:1B:A2:06:00:0B:3A:50:50:7F:32:59:B9:70:BD:35:C7", "request.example.test",
         nullptr, nullptr, 0, 0},
        {"request-crlf.csr", CRYPT_CERTTYPE_CERTREQUEST,
         "A7:AA:D5:C4:1B:A2:06:00:0B:3A:50:50:7F:32:59:B9:70:BD:35:C7", "request.example.test",
         nullptr, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        CRYPT_CERTIFICATE handle = -1;
        ASSERT_EQ(Import(ReadFile(Fixture(c.file)), &handle), CRYPT_OK);
        int type = 0;
        EXPECT_EQ(cryptGetAttribute(handle, CRYPT_CERTINFO_CERTTYPE, &type), CRYPT_OK);
        EXPECT_EQ(type, c.type);
        // Hashing the re-export checks that import and export keep the encoding unchanged.
        EXPECT_EQ(Hex(Sha1(Export(handle, CRYPT_CERTFORMAT_CERTIFICATE))), c.sha1);
        EXPECT_EQ(ReadString(handle, CRYPT_CERTINFO_COMMONNAME), c.commonName);
        EXPECT_EQ(ReadString(handle, CRYPT_CERTINFO_COUNTRYNAME), "GB");
        if (c.type == CRYPT_CERTTYPE_CERTIFICATE) {
            EXPECT_EQ(Hex(ReadBytes(handle, CRYPT_CERTINFO_FINGERPRINT_SHA)), c.sha1);
            EXPECT_EQ(Hex(ReadBytes(handle, CRYPT_CERTINFO_SERIALNUMBER)), c.serial);
            time_t t = 0;
            int length = 0;
            EXPECT_EQ(cryptGetAttributeString(handle, CRYPT_CERTINFO_VALIDFROM, &t, &length), CRYPT_OK);
            EXPECT_EQ(t, c.from);
            EXPECT_EQ(cryptGetAttributeString(handle, CRYPT_CERTINFO_VALIDTO, &t, &length), CRYPT_OK);
            EXPECT_EQ(t, c.to);
            EXPECT_EQ(cryptSetAttribute(handle, CRYPT_CERTINFO_ISSUERNAME, CRYPT_UNUSED), CRYPT_OK);
            // The issuer was selected just above, so the common name read here is the issuer's.
            EXPECT_EQ(ReadString(handle, CRYPT_CERTINFO_COMMONNAME), c.issuerCommonName);
            // DER files come back byte for byte.
            EXPECT_EQ(Export(handle, CRYPT_CERTFORMAT_CERTIFICATE), ReadFile(Fixture(c.file)));
        }
        cryptDestroyCert(handle);
    }

    // The text export of that request is the reference library's text with
    // CR LF line ends, byte for byte.
    CRYPT_CERTIFICATE fixtureReq = -1;
    ASSERT_EQ(Import(ReadFile(Fixture("request.csr")), &fixtureReq), CRYPT_OK);
    // The text export of the imported request must equal request-crlf.csr.
    EXPECT_EQ(Export(fixtureReq, CRYPT_CERTFORMAT_TEXT_CERTIFICATE), ReadFile(Fixture("request-crlf.csr")));
    cryptDestroyCert(fixtureReq);

    // The reference library's request becomes a certificate here; OpenSSL
    // verifies it against the issuing certificate made here.
    CRYPT_CERTIFICATE req = -1;
    ASSERT_EQ(Import(ReadFile(Fixture("request.csr")), &req), CRYPT_OK);
    // ca aliases cert_, which TearDown destroys; signer is a separate context destroyed here.
    CRYPT_CERTIFICATE ca = cert_;
    CRYPT_CONTEXT signer = AttachCertificate(key_, ca);
    ASSERT_GE(signer, 0);
    CRYPT_CERTIFICATE cert = -1;
    ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
    // Subject and key come from the reference request before signing with key_.
    ASSERT_EQ(cryptSetAttribute(cert, CRYPT_CERTINFO_CERTREQUEST, req), CRYPT_OK);
    ASSERT_EQ(cryptSignCert(cert, signer), CRYPT_OK);
    TempDir dir;
    WriteFile(dir.File("ca.pem"), Export(ca, CRYPT_CERTFORMAT_TEXT_CERTIFICATE));
    WriteFile(dir.File("cert.pem"), Export(cert, CRYPT_CERTFORMAT_TEXT_CERTIFICATE));
    std::string out;
    // openssl verify exits 0 only if cert.pem chains to ca.pem.
    EXPECT_EQ(RunCommand("openssl verify -CAfile " + dir.File("ca.pem") + " " + dir.File("cert.pem"), &out), 0)
        << out;
    // The organisational unit comes from the reference request's subject.
    EXPECT_EQ(ReadString(cert, CRYPT_CERTINFO_ORGANIZATIONALUNITNAME), "Test Web Unit");
    cryptDestroyCert(cert);
    cryptDestroyCert(req);
    cryptDestroyContext(signer);
}

// Certificates from elsewhere, made by OpenSSL's command line.
TEST_F(CertCodec, OutsideCertificates)
{
    TempDir dir;
    // Makes a self-signed certificate with a new 1024-bit RSA key through openssl req -x509 and
    // returns the PEM file. A failed command is recorded, but the file is still read.
    auto make = [&](const std::string &name, const std::string &options) {
        std::string out;
        const int rc = RunCommand("openssl req -x509 -newkey rsa:1024 -nodes -sha256 -days 30 -keyout " +
                                      dir.File(name + ".key") + " -out " + dir.File(name + ".pem") +
                                      " " + options, &out);
        EXPECT_EQ(rc, 0) << out;
        return ReadFile(dir.File(name + ".pem"));
    };
    // UTF-8 beyond ISO 8859-1 is handed out as UTF-8; DNS names are no e-mail.
    const auto utf8 = make("utf8", "-utf8 -subj '/C=JP/CN=\xE6\x9D\xB1\xE4\xBA\xAC' "
                                   "-addext subjectAltName=DNS:www.example.test");
    CRYPT_CERTIFICATE handle = -1;
    ASSERT_EQ(Import(utf8, &handle), CRYPT_OK);
    // The common name comes back with the same UTF-8 bytes that were given.
    EXPECT_EQ(ReadString(handle, CRYPT_CERTINFO_COMMONNAME), "\xE6\x9D\xB1\xE4\xBA\xAC");
    // The alternative name holds only a DNS entry, so there is no e-mail; the subject has no
    // locality either.
    EXPECT_EQ(ReadString(handle, CRYPT_CERTINFO_EMAIL), "<error -43>");
    EXPECT_EQ(ReadString(handle, CRYPT_CERTINFO_LOCALITYNAME), "<error -43>");
    int value = 0;
    EXPECT_EQ(cryptGetAttribute(handle, CRYPT_CERTINFO_SELFSIGNED, &value), CRYPT_OK);
    EXPECT_EQ(value, 1);
    cryptDestroyCert(handle);

    // Values longer than any the layer hands out are refused at import.
    const auto longEmail = make("email", "-subj /CN=x -addext subjectAltName=email:" +
                                             std::string(250, 'a') + "@example.test");
    // The address is 250 + 13 = 263 characters, above the 255 accepted when set. The preset shows
    // the failed import writes CRYPT_ERROR.
    handle = 5;
    EXPECT_EQ(Import(longEmail, &handle), CRYPT_ERROR_BADDATA);
    EXPECT_EQ(handle, CRYPT_ERROR);
    // 140 hex digits make a 70-byte serial, far longer than the 8-byte serials made here.
    const auto longSerial = make("serial", "-subj /CN=x -set_serial 0x" + std::string(140, '7'));
    EXPECT_EQ(Import(longSerial, &handle), CRYPT_ERROR_BADDATA);
}

}  // namespace
