// Certificate signing request: the ".csr" as OpenSSL reads it, the key file,
// the job record afterwards, and the failures that can be provoked here.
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

// Builds the progress calls a job is expected to report, from step `from` to step `to` inclusive,
// each paired with 8. For example, Steps(1, 2) gives {(1,8),(2,8)}, and from > to gives an empty
// list, as used where a job fails before its first step.
Calls Steps(int from, int to)
{
    Calls calls;
    for (int i = from; i <= to; ++i)
        calls.emplace_back(i, 8);
    return calls;
}

// Copies the bytes unchanged, CR LF included, so file contents compare exactly with the library's
// exported text.
std::string Text(const std::vector<unsigned char> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Each test starts the crypt library, clears the recorded progress calls and works in its own
// TempDir.
class SigningRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(StartCryptLibrary(), 0);
        Progress::Clear();
    }
    TempDir dir_;
};

TEST_F(SigningRequestTest, WritesKeyFileAndTextRequestBesideIt)
{
    const std::string keyFile = dir_.file("web.p15");
    const std::string csr = dir_.file("web.csr");
    // The text must equal the library's export byte for byte, so any bytes left over from this
    // longer, older file would make the comparison at 376 fail.
    WriteFile(csr, std::vector<unsigned char>(3000, 'x'));  // an older file is replaced
    CertJobRecord job = FilledJob("web.example.test");
    // A component the library refuses (too long) stays in the job as typed.
    const std::string longOrg(70, 'o');
    snprintf(job.organizationName, sizeof job.organizationName, "%s", longOrg.c_str());
    // These values are arbitrary. The checks at 433 and 434 show the request job leaves them
    // untouched.
    job.validFrom = 12345;
    job.validTo = 67890;

    const int32_t request =
        CreateSigningRequest(&job, kServerPassword, kKeyLabel, keyFile.c_str(), Progress::Callback);
    ASSERT_GT(request, 0) << job.message;
    EXPECT_EQ(job.status, 0);
    EXPECT_STREQ(job.message, "NO ERRORS , code: 0 \r\n");
    // A successful request reports every step from 1 to 8, once each and in order.
    EXPECT_EQ(Progress::Calls(), Steps(1, 8));

    // The file is the library's text export, byte for byte.
    std::vector<char> exported(8192);
    int length = 0;
    // The buffer is 8192 bytes, and `length` receives the size actually written, which bounds the
    // string compared below.
    ASSERT_EQ(cryptExportCert(exported.data(), 8192, &length, CRYPT_CERTFORMAT_TEXT_CERTIFICATE,
                              request),
              CRYPT_OK);
    const std::string text = Text(ReadFile(csr));
    EXPECT_EQ(text, std::string(exported.data(), static_cast<size_t>(length)));
    cryptDestroyCert(request);

    // Its form: BEGIN line, 64-character base64 lines, END line, CR LF each.
    const std::string begin = "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
    const std::string end = "-----END NEW CERTIFICATE REQUEST-----\r\n";
    ASSERT_EQ(text.rfind(begin, 0), 0u);
    ASSERT_GE(text.size(), begin.size() + end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    const std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    // Every line must end in CR LF. A line with more body after it must be exactly 64 characters,
    // and the last may be shorter. For example, 130 base64 characters would be split as 64, 64 and
    // 2.
    size_t pos = 0, lines = 0;
    while (pos < body.size()) {
        const size_t eol = body.find("\r\n", pos);
        ASSERT_NE(eol, std::string::npos);
        const size_t lineLength = eol - pos;
        // The condition eol + 2 < body.size() is true only when another line follows this one.
        if (eol + 2 < body.size())
            EXPECT_EQ(lineLength, 64u) << "line " << lines;
        else
            EXPECT_LE(lineLength, 64u);
        // The first character outside the base64 alphabet must be the CR at eol, so the whole line
        // is base64.
        EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789+/=",
                                         pos),
                  eol);
        pos = eol + 2;
        ++lines;
    }
    // More than five 64-character lines means well over 320 base64 characters, which rules out a
    // near-empty request.
    EXPECT_GT(lines, 5u);

    // OpenSSL accepts it; it carries the job's subject (without the refused
    // organization) and the new key, and no validity.
    const CommandResult verify = Shell("openssl req -verify -noout -in " + csr);
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
    const CommandResult subject = Shell("openssl req -noout -subject -nameopt RFC2253 -in " + csr);
    // RFC2253 order lists the most specific component first. There is no O= component, because the
    // 70-character organization was refused.
    EXPECT_EQ(subject.output,
              "subject=CN=web.example.test,OU=Ops Unit,L=Exampleton,ST=Testshire,C=GB\n");
    const CommandResult dump = Shell("openssl req -noout -text -in " + csr);
    EXPECT_NE(dump.output.find("Public-Key: (1024 bit)"), std::string::npos);
    EXPECT_NE(dump.output.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
    EXPECT_EQ(dump.output.find("Not Before"), std::string::npos);
    EXPECT_EQ(dump.output.find("Not After"), std::string::npos);
    const CommandResult modulus = Shell("openssl req -noout -modulus -in " + csr);

    const CRYPT_CONTEXT key = LoadKey(keyFile, kServerPassword);
    ASSERT_NE(key, CRYPT_ERROR);
    // The key stored in the key file must have the same modulus as the request, so the request
    // carries that key.
    EXPECT_EQ("Modulus=" + ContextModulus(key) + "\n", modulus.output);
    cryptDestroyContext(key);

    // The job holds the request's subject; validity and the refused
    // component stay as they were.
    EXPECT_STREQ(job.commonName, "web.example.test");
    EXPECT_STREQ(job.countryName, "GB");
    EXPECT_STREQ(job.stateOrProvinceName, "Testshire");
    EXPECT_STREQ(job.localityName, "Exampleton");
    EXPECT_STREQ(job.organizationalUnitName, "Ops Unit");
    EXPECT_STREQ(job.email, "admin@example.test");
    EXPECT_EQ(job.organizationName, longOrg);
    EXPECT_EQ(job.validFrom, 12345);
    EXPECT_EQ(job.validTo, 67890);
}

TEST_F(SigningRequestTest, FailuresWithTheirTexts)
{
    // The directory path, then "/", then 253 minus its length in 'a's, gives a 254-character path,
    // which is expected to fail with -2.
    const std::string tooLong = dir_.path() + "/" + std::string(253 - dir_.path().size(), 'a');
    const std::string missingFolder = dir_.file("missing/web.p15");
    // blocked.csr is a directory, so the request file cannot be created. full.csr links to
    // /dev/full, so writing to it fails. Both fail with -40 after steps 1 to 6.
    std::filesystem::create_directory(dir_.file("blocked.csr"));
    std::filesystem::create_symlink("/dev/full", dir_.file("full.csr"));

    const struct {
        const char *name;
        std::string keyFile;
        int32_t status;  // 0: the library's own
        std::string message;  // "%S" stands for the status
        Calls progress;
    } cases[] = {
        {"path too long", tooLong, -2, "Error Bad path/filename (to long) go back , code: -2", {}},
        {"path of two characters", "ab", -4, "Error Bad file name , code: -4 \r\n", {}},
        {"key file in a missing folder", missingFolder, 0,
         "Error Opening Key, check " + missingFolder + ", code: %S \r\n", Steps(1, 2)},
        {"request file cannot be created", dir_.file("blocked.p15"), -40,
         "Error Opening File " + dir_.file("blocked.csr") + ", code: -40 \r\n", Steps(1, 6)},
        {"request file is a device", dir_.file("full.p15"), -40,
         "Error Opening File " + dir_.file("full.csr") + ", code: -40 \r\n", Steps(1, 6)},
    };
    // The job is run from inside dir_ so that the relative name "ab" would land there, which is
    // checked at 482. The guard restores the previous directory afterwards.
    CurrentDirGuard guard;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress::Clear();
        CertJobRecord job = FilledJob("web.example.test");
        const int32_t result = CreateSigningRequest(&job, kServerPassword, kKeyLabel,
                                                    c.keyFile.c_str(), Progress::Callback);
        ASSERT_LT(result, 0);
        // A status of 0 in the table means any negative code the library returns is accepted. That
        // code then replaces %S in the expected message.
        if (c.status != 0) {
            EXPECT_EQ(result, c.status);
        }
        EXPECT_EQ(job.status, result);
        std::string expected = c.message;
        const size_t s = expected.find("%S");
        if (s != std::string::npos)
            expected.replace(s, 2, std::to_string(result));
        EXPECT_EQ(std::string(job.message), expected);
        // The progress calls show how far each failing job got before it stopped.
        EXPECT_EQ(Progress::Calls(), c.progress);
        // The job failed: no key file is left, even one written before.
        EXPECT_FALSE(FileExists(c.keyFile));
    }
    EXPECT_FALSE(FileExists(dir_.file("ab")));
}

TEST_F(SigningRequestTest, LongPathMessageKeepsItsEnd)
{
    // 253 characters: the message is cut to fit and keeps its code and CR LF.
    const std::string path =
        dir_.file("missing/" + std::string(253 - dir_.path().size() - 16, 'k') + "web.p15");
    // The parts are the directory, "/", "missing/" (8 characters), the k's and "web.p15" (7
    // characters). The fixed parts add 16 to the directory length, so the k count brings the total
    // to exactly 253.
    ASSERT_EQ(path.size(), 253u);
    CertJobRecord job = FilledJob("web.example.test");
    const int32_t result =
        CreateSigningRequest(&job, kServerPassword, kKeyLabel, path.c_str(), nullptr);
    ASSERT_LT(result, 0);
    const std::string message = job.message;
    const std::string tail = ", code: " + std::to_string(result) + " \r\n";
    // The message is at most 258 characters, starts with its prefix and ends with the code and CR
    // LF, so any cutting happens inside the path.
    EXPECT_LE(message.size(), 258u);
    EXPECT_EQ(message.rfind("Error Opening Key, check ", 0), 0u);
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
}

}  // namespace
