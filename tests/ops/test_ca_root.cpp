// CA root certificate: the key file, the ".crt" beside it as OpenSSL reads
// it, the input checks and the failures around the certificate file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"

using namespace opstest;
using namespace opscerts;

namespace {

using Calls = std::vector<std::pair<int32_t, int32_t>>;

// Builds the progress calls a job is expected to report, one pair (step, total) for each step from
// `from` to `to` inclusive; Steps(1, 7, 8) gives (1, 8) through (7, 8), seven pairs, and a `from`
// above `to` gives an empty list.
Calls Steps(int from, int to, int total)
{
    Calls calls;
    for (int i = from; i <= to; ++i)
        calls.emplace_back(i, total);
    return calls;
}

// Formats seconds since the epoch in UTC with "%b %e %H:%M:%S %Y GMT", the form the test expects
// after "notBefore=" and "notAfter=" from openssl; %e pads a one-digit day with a space, as in
// "Jan  5".
std::string GmtDate(int32_t t)
{
    char text[64];
    const time_t value = t;
    struct tm tm;
    gmtime_r(&value, &tm);
    strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &tm);
    return text;
}

// Each test starts with UseUtc called, the crypt library started (a nonzero result stops the test)
// and the recorded progress calls cleared, and gets its own temporary folder dir_.
class CaRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseUtc();
        ASSERT_EQ(StartCryptLibrary(), 0);
        Progress::Clear();
    }
    TempDir dir_;
};

TEST_F(CaRootTest, WritesKeyFileAndDerCertificateThatOpensslAccepts)
{
    const std::string keyFile = dir_.file("ca.p15");
    const std::string crt = dir_.file("ca.crt");
    WriteFile(crt, std::vector<unsigned char>(5000, 'x'));  // an older file is replaced
    CertJobRecord job = FilledJob("Ops Test Root CA");

    const int32_t cert =
        CreateCaRootCertificate(&job, kCaPassword, kKeyLabel, keyFile.c_str(), Progress::Callback);

    ASSERT_GT(cert, 0) << job.message;
    EXPECT_EQ(job.status, 0);
    EXPECT_STREQ(job.message, "NO ERRORS , code: 0");
    // A job that succeeds reports all eight steps, each counted out of 8.
    EXPECT_EQ(Progress::Calls(), Steps(1, 8, 8));

    // The ".crt" is exactly the returned certificate's DER, nothing around it.
    const std::vector<unsigned char> der = ExportDer(cert);
    ASSERT_FALSE(der.empty());
    // Comparing the whole file with the DER also shows that the 5000-byte older file left no tail
    // behind.
    EXPECT_EQ(ReadFile(crt), der);
    cryptDestroyCert(cert);

    // OpenSSL reads exactly one certificate: re-encoded, it is the whole file.
    const std::string reencoded = dir_.file("re.der");
    ASSERT_EQ(Shell("openssl x509 -inform DER -in " + crt + " -outform DER -out " + reencoded)
                  .exitCode,
              0);
    EXPECT_EQ(ReadFile(reencoded), der);

    EXPECT_EQ(X509Field(crt, "-subject -nameopt RFC2253"),
              "subject=CN=Ops Test Root CA,OU=Ops Unit,O=Example Test Org,L=Exampleton,"
              "ST=Testshire,C=GB");
    // substr(7) drops "issuer=" and substr(8) drops "subject=", so the check holds only when the
    // issuer name equals the subject name.
    EXPECT_EQ(X509Field(crt, "-issuer -nameopt RFC2253").substr(7),
              X509Field(crt, "-subject -nameopt RFC2253").substr(8));
    // The validity times stored in the job record must come out unchanged in the certificate, to
    // the second.
    EXPECT_EQ(X509Field(crt, "-startdate"), "notBefore=" + GmtDate(job.validFrom));
    EXPECT_EQ(X509Field(crt, "-enddate"), "notAfter=" + GmtDate(job.validTo));

    const std::string text = X509Field(crt, "-text");
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("email:admin@example.test"), std::string::npos);
    const std::string ext = X509Field(crt, "-ext basicConstraints,keyUsage");
    EXPECT_NE(ext.find("X509v3 Basic Constraints: critical\n    CA:TRUE"), std::string::npos)
        << ext;
    EXPECT_NE(ext.find("X509v3 Key Usage: critical\n    Certificate Sign, CRL Sign\n"),
              std::string::npos)
        << ext;

    // The self-signature verifies.
    const std::string pem = dir_.file("ca.pem");
    ASSERT_TRUE(DerToPem(crt, pem));
    const CommandResult verify = Shell("openssl verify -CAfile " + pem + " " + pem);
    EXPECT_EQ(verify.exitCode, 0) << verify.output;

    // The key file holds the private key under the CA password, with the
    // certificate beside it; no other password opens it.
    const CRYPT_CONTEXT key = LoadKey(keyFile, kCaPassword);
    ASSERT_NE(key, CRYPT_ERROR);
    EXPECT_EQ(ContextModulus(key), CertificateModulus(crt, true));
    cryptDestroyContext(key);
    EXPECT_EQ(StoredFingerprint(keyFile, kCaPassword), OpensslFingerprint(crt, "sha1"));
    int32_t wrong = 0;
    // A wrong password gives CRYPT_ERROR and puts the reason, CRYPT_ERROR_WRONGKEY, in the
    // out-parameter.
    EXPECT_EQ(LoadKey(keyFile, kServerPassword, &wrong), CRYPT_ERROR);
    EXPECT_EQ(wrong, CRYPT_ERROR_WRONGKEY);
}

TEST_F(CaRootTest, InputChecksInTheirOrder)
{
    CurrentDirGuard guard;
    // The relative paths "ca.p15" and "ab" in the cases then resolve inside dir_, so the emptiness
    // check after each case covers them too.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // An absolute path one character longer than the check allows.
    const std::string tooLong = dir_.path() + "/" + std::string(253 - dir_.path().size(), 'a');
    ASSERT_EQ(tooLong.size(), 254u);

    // The checks run in this order: the path's length first (reported even with an empty password
    // and label), then the password (-2), the label (-3), and a path shorter than three characters
    // (-4).
    const struct {
        const char *name;
        std::string path;
        const char *password;
        const char *label;
        int32_t status;
        const char *message;
    } cases[] = {
        {"too long, empty password too", tooLong, "", "", -2,
         "Error Bad path/filename (to long) go back , code: -2"},
        {"empty password", "ca.p15", "", kKeyLabel, -2, "Error Bad file name , code: -2"},
        {"empty label", "ca.p15", kCaPassword, "", -3, "Error Bad file name , code: -3"},
        {"empty path", "", kCaPassword, kKeyLabel, -4, "Error Bad file name , code: -4"},
        {"path of two characters", "ab", kCaPassword, kKeyLabel, -4,
         "Error Bad file name , code: -4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        CertJobRecord job = FilledJob("Ops Test Root CA");
        EXPECT_EQ(CreateCaRootCertificate(&job, c.password, c.label, c.path.c_str(),
                                          Progress::Callback),
                  c.status);
        EXPECT_EQ(job.status, c.status);
        EXPECT_STREQ(job.message, c.message);
        EXPECT_TRUE(Progress::Calls().empty());
        // A refused input writes nothing into the folder, and no progress call is made before the
        // refusal.
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    }
}

TEST_F(CaRootTest, CertificateFileThatCannotBeCreated)
{
    // Two ways to make opening the certificate file fail: a folder at its name, or a link to
    // /dev/full; the certificate's name is the key file's path with ".crt" in place of ".p15".
    const struct {
        const char *name;
        void (*prepare)(const std::string &crt);
    } cases[] = {
        {"a folder of that name",
         [](const std::string &crt) { std::filesystem::create_directory(crt); }},
        {"a device behind it",
         [](const std::string &crt) { std::filesystem::create_symlink("/dev/full", crt); }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        // Each case gets its own base name, ca0 then ca1, so the first case's leftovers cannot
        // affect the second.
        const std::string base = dir_.file("ca" + std::to_string(n++));
        c.prepare(base + ".crt");
        CertJobRecord job = FilledJob("Ops Test Root CA");
        EXPECT_EQ(CreateCaRootCertificate(&job, kCaPassword, kKeyLabel, (base + ".p15").c_str(),
                                          Progress::Callback),
                  -40);
        EXPECT_EQ(job.status, -40);
        EXPECT_STREQ(job.message, "Error Opening file , code: -40");
        // The job reaches step 7 of 8 before the certificate file fails.
        EXPECT_EQ(Progress::Calls(), Steps(1, 7, 8));
        // The job failed: the key file written before is gone again, and
        // what stands in the certificate file's place is left alone.
        EXPECT_FALSE(FileExists(base + ".p15"));
        // symlink_status looks at the entry without following a link, so the link to the device
        // counts as present.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(base + ".crt")));
    }
}

TEST_F(CaRootTest, KeyFileThatCannotBeCreatedNamesItsPathAndKeepsTheCode)
{
    // The folder "missing" does not exist, so creating the key file fails at the first step.
    const std::string shortPath = dir_.file("missing/ca.p15");
    // 253 characters in all: the message must be cut to fit, keeping the code.
    const std::string longPath =
        dir_.file("missing/" + std::string(253 - dir_.path().size() - 15, 'k') + "ca.p15");
    ASSERT_EQ(longPath.size(), 253u);
    for (const std::string &path : {shortPath, longPath}) {
        CertJobRecord job = FilledJob("Ops Test Root CA");
        Progress::Clear();
        const int32_t result =
            CreateCaRootCertificate(&job, kCaPassword, kKeyLabel, path.c_str(), Progress::Callback);
        ASSERT_LT(result, 0);
        EXPECT_EQ(job.status, result);
        const std::string tail = "\n code: " + std::to_string(result);
        const std::string message = job.message;
        // "Error Opening file " (19 bytes) plus a 253-byte path already makes 272 bytes, over 258,
        // so for the long path the message must be cut while its start and its "\n code: N" end
        // are kept.
        EXPECT_LE(message.size(), 258u);
        EXPECT_EQ(message.rfind("Error Opening file ", 0), 0u) << message;
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
        if (path == shortPath) {
            EXPECT_EQ(message, "Error Opening file " + path + tail);
        }
        // Only the first of the eight steps is reported before the failure.
        EXPECT_EQ(Progress::Calls(), Steps(1, 1, 8));
    }
}

}  // namespace
