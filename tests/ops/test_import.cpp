// Signed certificate import: the round trip with an authority made by the
// OpenSSL command line, the reference library's fixtures, the size limits,
// the failure texts, and certificate files that are not what they should be.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"

using namespace opstest;
using namespace opscerts;

namespace {

using Calls = std::vector<std::pair<int32_t, int32_t>>;

// Steps builds the progress record a job is expected to leave: each listed step paired with 6 as
// the callback's second argument, so Steps({1, 2}) gives {(1, 6), (2, 6)}.
Calls Steps(std::initializer_list<int> steps)
{
    Calls calls;
    for (int s : steps)
        calls.emplace_back(s, 6);
    return calls;
}

// A complete import reports steps 1 to 4 and then 6, with no step 5. The failure tests compare
// against a prefix of this list to show how far the job got.
const Calls kAllSteps = Steps({1, 2, 3, 4, 6});

class ImportTest : public ::testing::Test {
protected:
    // A request made by this program, signed by an authority that the
    // OpenSSL command line makes, in DER and in PEM.
    static void SetUpTestSuite()
    {
        // The library must be started before any request is made. suiteDir_ holds the files that
        // every test shares and outlives each test's own dir_.
        ASSERT_EQ(StartCryptLibrary(), 0);
        suiteDir_ = std::make_unique<TempDir>();
        const TempDir &d = *suiteDir_;
        CertJobRecord job = FilledJob("import.example.test");
        // The signing command below reads req.csr from the same folder, so this call has to leave
        // the request beside req.p15 under that name.
        const int32_t request = CreateSigningRequest(&job, kServerPassword, kKeyLabel,
                                                     d.file("req.p15").c_str(), nullptr);
        ASSERT_GT(request, 0) << job.message;
        // Only the files written are needed here, so the returned handle is released at once.
        cryptDestroyCert(request);

        // -nodes leaves the authority's key unencrypted, so the signing commands below run without
        // a pass phrase.
        const std::string ca = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj ";
        CommandResult r = Shell(ca + "'/CN=Outside Test CA' -keyout " + d.file("ca.key") +
                              " -out " + d.file("ca.pem"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // One command line with a fixed serial is used twice, once per output form, to give the
        // DER and PEM cases.
        const std::string sign = "openssl x509 -req -days 30 -set_serial 4660 -in " +
                                 d.file("req.csr") + " -CA " + d.file("ca.pem") + " -CAkey " +
                                 d.file("ca.key");
        r = Shell(sign + " -outform DER -out " + d.file("signed.der"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = Shell(sign + " -outform PEM -out " + d.file("signed.pem"));
        ASSERT_EQ(r.exitCode, 0) << r.output;

        // A certificate for another key, from the same authority.
        r = Shell("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=other' -keyout " +
                d.file("other.key") + " -out " + d.file("other.csr"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // This certificate is signed by the same authority but over a key that is not the
        // request's. It is used later as a certificate that does not match the request key.
        r = Shell("openssl x509 -req -days 30 -set_serial 4661 -in " + d.file("other.csr") +
                " -CA " + d.file("ca.pem") + " -CAkey " + d.file("ca.key") + " -out " +
                d.file("other.pem"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    static void TearDownTestSuite() { suiteDir_.reset(); }

    // Each test gets its own copy of the request key in dir_. Tests that overwrite it cannot
    // affect the others, and requestBytes_ is the reference for checking that a job left the key
    // file unchanged.
    void SetUp() override
    {
        ASSERT_TRUE(suiteDir_);
        // The callback's record accumulates across calls, so it is emptied before every test.
        Progress::Clear();
        requestKey_ = dir_.file("req.p15");
        std::filesystem::copy_file(suiteDir_->file("req.p15"), requestKey_);
        requestBytes_ = ReadFile(requestKey_);
    }

    std::string Suite(const std::string &name) const { return suiteDir_->file(name); }

    // Import uses the test's copy of the request key and the recording callback. It returns a
    // certificate handle above 0 on success, or a negative status.
    int32_t Import(CertJobRecord &job, const std::string &cert, const std::string &output)
    {
        return ImportSignedCertificate(&job, requestKey_.c_str(), cert.c_str(), output.c_str(),
                                       Progress::Callback);
    }

    // A successful import: the outcome, and the output key file holding the
    // request's private key with the authority's certificate.
    void ExpectImported(CertJobRecord &job, int32_t result, const std::string &output,
                        const std::string &certFile, bool der, const char *password)
    {
        // A success must show status 0, the no-error text and the full step list. The key loaded
        // from the output must match the certificate's modulus. Three fingerprints must agree: the
        // one stored in the output, the one of the returned certificate, and the one OpenSSL
        // computes from the input file.
        ASSERT_GT(result, 0) << job.message;
        EXPECT_EQ(job.status, 0);
        EXPECT_STREQ(job.message, "NO ERRORS , code: 0 \r\n");
        EXPECT_EQ(Progress::Calls(), kAllSteps);
        // The returned certificate is written out as DER so OpenSSL can fingerprint it. The handle
        // is not needed after that.
        const std::string exported = dir_.file("returned.der");
        WriteFile(exported, ExportDer(result));
        cryptDestroyCert(result);

        // Equal moduli show that the output pairs the request's private key with the certificate
        // issued for it.
        const CRYPT_CONTEXT key = LoadKey(output, password);
        ASSERT_NE(key, CRYPT_ERROR);
        EXPECT_EQ(ContextModulus(key), CertificateModulus(certFile, der));
        cryptDestroyContext(key);
        EXPECT_EQ(StoredFingerprint(output, password), OpensslFingerprint(exported, "sha1"));
        const std::string pemOrDer = der ? "-inform DER " : "";
        // OpenSSL prints the digest after the first '=' and ends the line with a newline. The
        // expected value is therefore given a trailing "\n".
        const std::string line =
            Shell("openssl x509 -noout -fingerprint -sha1 " + pemOrDer + "-in " + certFile).output;
        EXPECT_EQ(line.substr(line.find('=') + 1), OpensslFingerprint(exported, "sha1") + "\n");
    }

    static std::unique_ptr<TempDir> suiteDir_;
    TempDir dir_;
    std::string requestKey_;
    std::vector<unsigned char> requestBytes_;
};

std::unique_ptr<TempDir> ImportTest::suiteDir_;

TEST_F(ImportTest, CertificateFromOutsideAuthorityInDerAndPem)
{
    // Each encoding is imported into its own output file. The callback record is cleared every
    // round because it accumulates.
    for (const bool der : {true, false}) {
        SCOPED_TRACE(der ? "DER" : "PEM");
        Progress::Clear();
        const std::string cert = Suite(der ? "signed.der" : "signed.pem");
        const std::string output = dir_.file(der ? "out-der.p15" : "out-pem.p15");
        CertJobRecord job = PatternJob();
        const int32_t result = Import(job, cert, output);
        ExpectImported(job, result, output, cert, der, kServerPassword);
        // The import writes only the output file and must leave the request key byte for byte as
        // it was.
        EXPECT_EQ(ReadFile(requestKey_), requestBytes_);
    }
}

TEST_F(ImportTest, ReferenceLibraryRequestKeyAndSignedCertificate)
{
    const std::string key = dir_.file("request-key.p15");
    // The fixture is copied into dir_, so the test works on a copy and leaves the fixture itself
    // untouched.
    CopyFixture("request-key.p15", key);
    const std::vector<unsigned char> before = ReadFile(key);
    const std::string cert = std::string(FIXTURE_DIR) + "/request-signed.crt";
    const std::string output = dir_.file("imported.p15");
    CertJobRecord job{};
    const int32_t result =
        ImportSignedCertificate(&job, key.c_str(), cert.c_str(), output.c_str(), Progress::Callback);
    ExpectImported(job, result, output, cert, true, kFixtureServerPassword);
    // The stored fingerprint is also pinned to the fixture certificate's value, on top of the
    // cross-check with OpenSSL.
    EXPECT_EQ(StoredFingerprint(output, kFixtureServerPassword),
              "30:B3:E4:EC:F5:80:72:8C:04:A8:63:65:D3:66:2A:84:66:D1:BC:E0");
    EXPECT_EQ(ReadFile(key), before);
}

TEST_F(ImportTest, OutputPathThatIsTheRequestKeyFile)
{
    CertJobRecord job{};
    // The output path is the request key file itself. The import still succeeds, and that file
    // ends up holding both the key and the certificate.
    const int32_t result = Import(job, Suite("signed.der"), requestKey_);
    ExpectImported(job, result, requestKey_, Suite("signed.der"), true, kServerPassword);
}

TEST_F(ImportTest, SizeLimits)
{
    // The PEM certificate padded with line ends to the size wanted.
    auto padded = [&](size_t size) {
        // resize pads with line ends only while signed.pem is shorter than the size asked for; a
        // larger size would cut the certificate.
        std::vector<unsigned char> bytes = ReadFile(Suite("signed.pem"));
        bytes.resize(size, '\n');
        const std::string path = dir_.file("padded-" + std::to_string(size) + ".pem");
        WriteFile(path, bytes);
        return path;
    };

    CertJobRecord job{};
    const std::string output = dir_.file("out.p15");
    // 8191 bytes is accepted and 8192 refused, so the certificate file limit lies between the two.
    int32_t result = Import(job, padded(8191), output);
    ExpectImported(job, result, output, Suite("signed.pem"), false, kServerPassword);

    Progress::Clear();
    std::filesystem::remove(output);
    // The same job record is reused. Each failure overwrites its status and message.
    result = Import(job, padded(8192), output);
    EXPECT_EQ(result, -30);
    EXPECT_EQ(job.status, -30);
    EXPECT_STREQ(job.message, "Error, Item too large for buffer, code: -30 \r\n");
    EXPECT_EQ(Progress::Calls(), Steps({1, 2}));
    EXPECT_FALSE(FileExists(output));  // the copy written first is gone again

    // A request key file of 8192 bytes: refused before any output exists.
    Progress::Clear();
    // Zero bytes are appended after the real key set. The refusal comes at step 1 with the
    // too-large text, so the size alone stops the job.
    std::vector<unsigned char> bigKey = requestBytes_;
    bigKey.resize(8192, 0);
    WriteFile(requestKey_, bigKey);
    const std::string output2 = dir_.file("out2.p15");
    result = Import(job, Suite("signed.der"), output2);
    EXPECT_EQ(result, -30);
    EXPECT_EQ(job.status, -30);
    EXPECT_STREQ(job.message, "Error, Item too large for buffer, code: -30 \r\n");
    EXPECT_EQ(Progress::Calls(), Steps({1}));
    EXPECT_FALSE(FileExists(output2));
}

TEST_F(ImportTest, FilesThatCannotBeOpenedAreNamed)
{
    const std::string missingKey = dir_.file("no-such.p15");
    const std::string missingCert = dir_.file("no-such.crt");
    const std::string blockedOutput = dir_.file("missing/out.p15");
    const std::string output = dir_.file("out.p15");
    const std::string folder = dir_.file("folder.p15");
    std::filesystem::create_directory(folder);
    // keyText, certText and outputText are the shared message tails for the rows whose path is a
    // folder or a device.
    const std::string keyText = ", code: -40 \r\n Go Back and check that the file exists \r\n and "
                                "it is the same name as the cert file with the extention .p15\r\n ";
    const std::string certText = ", code: -40 \r\n Go Back and check that the file exists";
    const std::string outputText = ", code: -40 \r\n make sure you have proper permissions";
    // In the expected progress, request key and output failures stop after step 1 and certificate
    // failures after step 2. The output file is therefore opened before the certificate file.
    const struct {
        const char *name;
        std::string key, cert, output, message;
        Calls progress;
    } cases[] = {
        {"request key file", missingKey, Suite("signed.der"), output,
         "Error Opening key file " + missingKey +
             ", code: -40 \r\n Go Back and check that the file exists \r\n and it is the same "
             "name as the cert file with the extention .p15\r\n ",
         Steps({1})},
        {"output key file", requestKey_, Suite("signed.der"), blockedOutput,
         "Error Opening output file name " + blockedOutput +
             ", code: -40 \r\n make sure you have proper permissions",
         Steps({1})},
        {"certificate file", requestKey_, missingCert, output,
         "Error Opening cert file " + missingCert +
             ", code: -40 \r\n Go Back and check that the file exists",
         Steps({1, 2})},
        // What is not a regular file is refused as a file that cannot be opened.
        {"request key file that is a folder", folder, Suite("signed.der"), output,
         "Error Opening key file " + folder + keyText, Steps({1})},
        {"request key file that is a device", "/dev/zero", Suite("signed.der"), output,
         "Error Opening key file /dev/zero" + keyText, Steps({1})},
        {"certificate file that is a folder", requestKey_, folder, output,
         "Error Opening cert file " + folder + certText, Steps({1, 2})},
        {"certificate file that is a device", requestKey_, "/dev/zero", output,
         "Error Opening cert file /dev/zero" + certText, Steps({1, 2})},
        {"output key file that is a folder", requestKey_, Suite("signed.der"), folder,
         "Error Opening output file name " + folder + outputText, Steps({1})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        CertJobRecord job{};
        // Every row must fail with -40 and the exact text, stop at the listed step, leave the
        // request key unchanged, create no out.p15 and leave the folder in place.
        EXPECT_EQ(ImportSignedCertificate(&job, c.key.c_str(), c.cert.c_str(), c.output.c_str(),
                                          Progress::Callback),
                  -40);
        EXPECT_EQ(job.status, -40);
        EXPECT_EQ(std::string(job.message), c.message);
        EXPECT_EQ(Progress::Calls(), c.progress);
        EXPECT_EQ(ReadFile(requestKey_), requestBytes_);
        EXPECT_FALSE(FileExists(output));
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
}

TEST_F(ImportTest, RequestKeyFileThatIsNoKeySet)
{
    // The fixed seed gives the same 1000 bytes on every run. The file opens but holds no key set,
    // so the job gets as far as step 3.
    std::vector<unsigned char> junk(1000);
    std::mt19937 random(7);
    for (auto &b : junk)
        b = static_cast<unsigned char>(random());
    WriteFile(requestKey_, junk);
    const std::string output = dir_.file("out.p15");
    CertJobRecord job{};
    const int32_t result = Import(job, Suite("signed.der"), output);
    ASSERT_LT(result, 0);
    EXPECT_EQ(job.status, result);
    // The message names the output path, not the key file, and carries the library's negative
    // status as it came back.
    EXPECT_EQ(std::string(job.message),
              "Error opening File " + output + "  , code: " + std::to_string(result));
    EXPECT_EQ(Progress::Calls(), Steps({1, 2, 3}));
    EXPECT_FALSE(FileExists(output));
}

// Certificate files that an authority or a user may really hand over: none
// crashes, the request's key file stays as it was, a failure leaves no
// output.
TEST_F(ImportTest, CertificateFilesThatAreNotTheCertificate)
{
    std::vector<unsigned char> random(1000);
    std::mt19937 gen(11);
    for (auto &b : random)
        b = static_cast<unsigned char>(gen());
    // chain is the signed certificate followed by the authority's, and caFirst is the reverse
    // order.
    std::vector<unsigned char> chain = ReadFile(Suite("signed.pem"));
    const std::vector<unsigned char> caPem = ReadFile(Suite("ca.pem"));
    std::vector<unsigned char> caFirst = caPem;
    caFirst.insert(caFirst.end(), chain.begin(), chain.end());
    chain.insert(chain.end(), caPem.begin(), caPem.end());
    std::vector<unsigned char> shortDer = ReadFile(Suite("signed.der"));
    // The DER certificate cut to 200 bytes is the "under 256 bytes" row.
    shortDer.resize(200);
    const std::string text(400, 'A');

    const struct {
        const char *name;
        std::vector<unsigned char> bytes;
        // A negative value means the row must fail with exactly that status.
        int32_t status;  // 1: may succeed; 0: fails with the library's status
    } cases[] = {
        {"under 256 bytes", shortDer, -2},
        {"empty", {}, -2},
        {"no certificate (text)", {text.begin(), text.end()}, -2},
        {"random bytes", random, -2},
        {"the request instead", ReadFile(Suite("req.csr")), 0},
        {"a certificate for another key", ReadFile(Suite("other.pem")), 0},
        {"the authority's own certificate", caPem, 0},
        {"chain, own certificate first", chain, 1},
        {"chain, authority first", caFirst, 1},
    };
    // n numbers each row's certificate and output files, so no row sees another row's output.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        const std::string cert = dir_.file("case" + std::to_string(n) + ".crt");
        const std::string output = dir_.file("out" + std::to_string(n++) + ".p15");
        WriteFile(cert, c.bytes);
        CertJobRecord job{};
        const int32_t result = Import(job, cert, output);
        EXPECT_EQ(ReadFile(requestKey_), requestBytes_);
        // A chain row may go either way. When it succeeds, only status 0 is checked and the handle
        // is released.
        if (c.status == 1 && result > 0) {
            EXPECT_EQ(job.status, 0);
            cryptDestroyCert(result);
            continue;
        }
        // Every failure here is reported after step 4 with the "Error Adding Key" text and leaves
        // no output file.
        ASSERT_LT(result, 0);
        if (c.status < 0) {
            EXPECT_EQ(result, c.status);
        }
        EXPECT_EQ(job.status, result);
        EXPECT_EQ(std::string(job.message), "Error Adding Key , code: " + std::to_string(result));
        EXPECT_EQ(Progress::Calls(), Steps({1, 2, 3, 4}));
        EXPECT_FALSE(FileExists(output));
    }
}

}  // namespace
