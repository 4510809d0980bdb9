// SSL server certificate: signed by a CA root key file (one made here and the
// reference library's fixture), checked with OpenSSL; the failures and the
// refusal to overwrite the CA root key file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"

using namespace opstest;
using namespace opscerts;

namespace {

using Calls = std::vector<std::pair<int32_t, int32_t>>;

// Turns step numbers into the calls the progress callback is expected to have recorded, each
// paired with 10; for example {1, 2, 10} gives (1,10), (2,10), (10,10).
Calls Steps(std::initializer_list<int> steps)
{
    Calls calls;
    for (int s : steps)
        calls.emplace_back(s, 10);
    return calls;
}

// Lists only the folder's own entries, without descending into subfolders. A set is used so that
// before and after listings compare equal whatever order the directory iterator returns.
std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Builds the date in the form OpenSSL's x509 -startdate and -enddate print. %e pads the day with a
// space, so t = 0 gives "Jan  1 00:00:00 1970 GMT".
std::string GmtDate(int32_t t)
{
    char text[64];
    const time_t value = t;
    struct tm tm;
    gmtime_r(&value, &tm);
    strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &tm);
    return text;
}

// The CA root key file is made once for the whole suite and only read by the tests. Each test gets
// its own dir_ for the files it makes, so an empty dir_ afterwards shows the job left nothing
// behind.
class ServerCertTest : public ::testing::Test {
protected:
    // One CA root key file made by this program, shared by the tests.
    static void SetUpTestSuite()
    {
        UseUtc();
        ASSERT_EQ(StartCryptLibrary(), 0);
        // The folder is made before the CA job runs so its file names exist. It stays alive for
        // every test until TearDownTestSuite resets it.
        caDir_ = std::make_unique<TempDir>();
        CertJobRecord job = FilledJob("Ops Server Test CA");
        // The CA's end is 400 days on. The server certificates end at 200 days, inside the CA's
        // own validity.
        job.validTo = DayEnd(400);
        const int32_t cert =
            CreateCaRootCertificate(&job, kCaPassword, kKeyLabel,
                                    caDir_->file("ca.p15").c_str(), nullptr);
        ASSERT_GT(cert, 0) << job.message;
        // Only the files the job wrote are used later (ca.p15 and ca.crt beside it), so the
        // returned certificate handle is released at once.
        cryptDestroyCert(cert);
    }
    static void TearDownTestSuite() { caDir_.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(caDir_);
        // Clears the progress record so each test's expected call list counts only its own job.
        Progress::Clear();
    }

    // Signs a server certificate with the CA key file and checks it with
    // OpenSSL against the CA's certificate (DER).
    void SignAndCheck(const std::string &caKeyFile, const char *caPassword,
                      const std::string &caCrt)
    {
        // Snapshot of the CA key file, compared at the end to show that signing left it byte for
        // byte unchanged.
        const std::vector<unsigned char> caBefore = ReadFile(caKeyFile);
        const std::string keyFile = dir_.file("server.p15");
        CertJobRecord job = FilledJob("server.example.test");
        job.validFrom = DayStart(0);
        job.validTo = DayEnd(200);

        const int32_t cert = CreateServerCertificate(&job, kServerPassword, kKeyLabel,
                                                     keyFile.c_str(), caPassword, kKeyLabel,
                                                     caKeyFile.c_str(), Progress::Callback);
        ASSERT_GT(cert, 0) << job.message;
        EXPECT_EQ(job.status, 0);
        EXPECT_STREQ(job.message, "NO ERRORS , code: 0");
        // A successful job reports all ten steps in order. The failing cases below report 1 to 4
        // and then 10.
        EXPECT_EQ(Progress::Calls(), Steps({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

        const std::string der = dir_.file("server.der");
        WriteFile(der, ExportDer(cert));
        cryptDestroyCert(cert);

        const std::string caPem = dir_.file("ca.pem");
        const std::string serverPem = dir_.file("server.pem");
        ASSERT_TRUE(DerToPem(caCrt, caPem));
        ASSERT_TRUE(DerToPem(der, serverPem));
        const CommandResult verify = Shell("openssl verify -CAfile " + caPem + " " + serverPem);
        EXPECT_EQ(verify.exitCode, 0) << verify.output;

        // substr(7) drops "issuer=" and substr(8) drops "subject=", so the server's issuer name is
        // compared directly with the CA's subject name.
        EXPECT_EQ(X509Field(der, "-issuer -nameopt RFC2253").substr(7),
                  X509Field(caCrt, "-subject -nameopt RFC2253").substr(8));
        EXPECT_EQ(X509Field(der, "-subject -nameopt RFC2253"),
                  "subject=CN=server.example.test,OU=Ops Unit,O=Example Test Org,"
                  "L=Exampleton,ST=Testshire,C=GB");
        // GmtDate must yield exactly OpenSSL's text for the same second, which ties the stored
        // validity to the job's DayStart and DayEnd values.
        EXPECT_EQ(X509Field(der, "-startdate"), "notBefore=" + GmtDate(job.validFrom));
        EXPECT_EQ(X509Field(der, "-enddate"), "notAfter=" + GmtDate(job.validTo));
        const std::string text = X509Field(der, "-text");
        EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos);
        EXPECT_NE(text.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);

        // The new key file: the new private key under the server password,
        // with this certificate beside it, for this certificate's key.
        const CRYPT_CONTEXT key = LoadKey(keyFile, kServerPassword);
        ASSERT_NE(key, CRYPT_ERROR);
        EXPECT_EQ(ContextModulus(key), CertificateModulus(der, true));
        cryptDestroyContext(key);
        EXPECT_EQ(StoredFingerprint(keyFile, kServerPassword), OpensslFingerprint(der, "sha1"));
        // The server certificate carries a key of its own, not the CA's.
        EXPECT_NE(CertificateModulus(der, true), CertificateModulus(caCrt, true));

        EXPECT_EQ(ReadFile(caKeyFile), caBefore);
    }

    static std::unique_ptr<TempDir> caDir_;
    TempDir dir_;
};

// Out-of-class definition the static member needs. It stays empty until SetUpTestSuite fills it.
std::unique_ptr<TempDir> ServerCertTest::caDir_;

TEST_F(ServerCertTest, SignedByCaRootMadeHere)
{
    SignAndCheck(caDir_->file("ca.p15"), kCaPassword, caDir_->file("ca.crt"));
}

TEST_F(ServerCertTest, SignedByReferenceLibraryCaRootFixture)
{
    // The fixture is copied into dir_ so that the job reads a copy and the fixture file itself is
    // never opened for it.
    const std::string caFile = dir_.file("fixture-ca.p15");
    CopyFixture("ca-root.p15", caFile);
    SignAndCheck(caFile, kFixtureCaPassword, std::string(FIXTURE_DIR) + "/ca-root.crt");
}

TEST_F(ServerCertTest, WrongCaPasswordStopsAtTheCaKey)
{
    const std::string caFile = caDir_->file("ca.p15");
    const std::vector<unsigned char> caBefore = ReadFile(caFile);
    const std::string keyFile = dir_.file("server.p15");
    CertJobRecord job = FilledJob("server.example.test");
    const int32_t result =
        CreateServerCertificate(&job, kServerPassword, kKeyLabel, keyFile.c_str(),
                                "not-the-ca-password", kKeyLabel, caFile.c_str(),
                                Progress::Callback);
    // A wrong CA password surfaces as CRYPT_ERROR_WRONGKEY, and the message carries the same
    // value, -22.
    EXPECT_EQ(result, CRYPT_ERROR_WRONGKEY);
    EXPECT_EQ(job.status, CRYPT_ERROR_WRONGKEY);
    EXPECT_STREQ(job.message, "Error Getting Private Key, code: -22");
    // The progress jumps from step 4 straight to the final step 10 when the CA key cannot be read.
    EXPECT_EQ(Progress::Calls(), Steps({1, 2, 3, 4, 10}));
    EXPECT_EQ(ReadFile(caFile), caBefore);
    // The key file written before the CA key was read is gone again.
    EXPECT_FALSE(FileExists(keyFile));
    // Nothing at all is left in dir_, not even a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ServerCertTest, MissingCaKeyFileFailsAtTheCaKey)
{
    CertJobRecord job = FilledJob("server.example.test");
    const int32_t result = CreateServerCertificate(
        &job, kServerPassword, kKeyLabel, dir_.file("server.p15").c_str(), kCaPassword,
        kKeyLabel, dir_.file("no-such-ca.p15").c_str(), Progress::Callback);
    // Only the sign of the code is fixed here. The message must carry whatever code came back.
    ASSERT_LT(result, 0);
    EXPECT_EQ(job.status, result);
    EXPECT_EQ(std::string(job.message),
              "Error Getting Private Key, code: " + std::to_string(result));
    EXPECT_EQ(Progress::Calls(), Steps({1, 2, 3, 4, 10}));
}

TEST_F(ServerCertTest, PathChecksComeFirst)
{
    // Whatever the temporary folder's path length, this path is 254 bytes: the folder path, "/"
    // and 253 minus that length 'a's. Adding "b" makes the CA path 255 bytes.
    const std::string tooLong = dir_.path() + "/" + std::string(253 - dir_.path().size(), 'a');
    const std::string fine = dir_.file("server.p15");
    const struct {
        const char *name;
        std::string keyFile, caKeyFile;
    } cases[] = {
        {"CA path too long, new path too", tooLong, tooLong + "b"},
        {"CA path too long", fine, tooLong},
        {"new path too long", tooLong, caDir_->file("ca.p15")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        CertJobRecord job = FilledJob("server.example.test");
        EXPECT_EQ(CreateServerCertificate(&job, kServerPassword, kKeyLabel, c.keyFile.c_str(),
                                          kCaPassword, kKeyLabel, c.caKeyFile.c_str(),
                                          Progress::Callback),
                  -2);
        EXPECT_EQ(job.status, -2);
        EXPECT_STREQ(job.message, "Error Bad path/filename (to long) go back , code: -2");
        // No progress at all: the path checks run before step 1, and nothing is created on disk.
        EXPECT_TRUE(Progress::Calls().empty());
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    }
}

TEST_F(ServerCertTest, NewKeyFileThatIsTheCaRootKeyFileIsRefused)
{
    // The CA root key file in a folder of its own, reached by several names.
    const std::string caFile = dir_.file("keys/ca.p15");
    std::filesystem::create_directory(dir_.file("keys"));
    std::filesystem::create_directory(dir_.file("other"));
    std::filesystem::copy_file(caDir_->file("ca.p15"), caFile);
    std::filesystem::create_symlink(caFile, dir_.file("link.p15"));
    const std::vector<unsigned char> caBefore = ReadFile(caFile);

    CurrentDirGuard guard;
    // The relative spellings below, "keys/ca.p15" and "./keys/ca.p15", resolve from dir_, so they
    // name the CA file.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const struct {
        const char *name;
        std::string keyFile, caKeyFile;
    } cases[] = {
        {"same path", caFile, caFile},
        {"a link to it", dir_.file("link.p15"), caFile},
        {"CA named through the link", caFile, dir_.file("link.p15")},
        {"through dir/..", dir_.file("other/../keys/ca.p15"), caFile},
        {"relative spelling", "keys/ca.p15", caFile},
        {"doubled separators", dir_.path() + "//keys//ca.p15", "./keys/ca.p15"},
    };
    // Taken after the folders and the link exist, so any later difference means the refused job
    // made or removed something.
    const std::set<std::string> before = Listing(dir_.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        CertJobRecord job = FilledJob("server.example.test");
        EXPECT_EQ(CreateServerCertificate(&job, kServerPassword, kKeyLabel, c.keyFile.c_str(),
                                          kCaPassword, kKeyLabel, c.caKeyFile.c_str(),
                                          Progress::Callback),
                  -2);
        EXPECT_EQ(job.status, -2);
        EXPECT_STREQ(job.message,
                     "Error Bad path/filename (same as CA root file) go back , code: -2");
        EXPECT_TRUE(Progress::Calls().empty());
        EXPECT_EQ(ReadFile(caFile), caBefore);
        EXPECT_EQ(Listing(dir_.path()), before);
        // The CA's folder still holds only ca.p15, so no file was made beside it.
        EXPECT_EQ(Listing(dir_.file("keys")), std::set<std::string>{"ca.p15"});
    }

    // A different file beside it is no reason to refuse.
    CertJobRecord job = FilledJob("server.example.test");
    // A relative name in the same folder as the CA key file is accepted and leaves the CA file as
    // it was. A null callback is passed, so progress is not reported here.
    const int32_t cert = CreateServerCertificate(&job, kServerPassword, kKeyLabel,
                                                 "keys/server.p15", kCaPassword, kKeyLabel,
                                                 caFile.c_str(), nullptr);
    EXPECT_GT(cert, 0) << job.message;
    cryptDestroyCert(cert);
    EXPECT_EQ(ReadFile(caFile), caBefore);
}

}  // namespace
