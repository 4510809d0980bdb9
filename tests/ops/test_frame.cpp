// The operation frame: path check, hexadecimal text, outcome texts, the key
// loader and the subject helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_ops_common.h"
#include "name_text.h"

using opstest::CurrentDirGuard;
using opstest::TempDir;

namespace {

// A folder whose absolute path is exactly `length` characters long.
class DirOfLength {
public:
    // Builds the folder through TempDir with a padded prefix, so the final length relies on
    // TempDir adding exactly six characters.
    explicit DirOfLength(size_t length)
    {
        // mkdtemp appends six characters to the prefix.
        std::string prefix = "/tmp/ops-cwd";
        // "/tmp/ops-cwd" has 12 characters. For length 20, two 'p's bring it to 14, and the six
        // added characters make 20. Any length below 18 leaves the prefix unpadded, so the path
        // comes out 18 long and the caller's size check fails.
        while (prefix.size() + 6 < length)
            prefix += 'p';
        dir_ = std::make_unique<TempDir>(prefix);
    }
    const std::string &path() const { return dir_->path(); }

private:
    // Held through a pointer so that the TempDir is made only after the prefix has been padded in
    // the constructor body.
    std::unique_ptr<TempDir> dir_;
};

}  // namespace

TEST(CheckPathLength, CompletePathsAndPathsRelativeToTheCurrentDirectory)
{
    // The relative cases are sized against this 20-character working directory. A relative name
    // counts as directory, separator and name, so 232 gives 20 + 1 + 232 = 253.
    const DirOfLength cwd(20);
    ASSERT_EQ(cwd.path().size(), 20u);
    const CurrentDirGuard keep;
    // The relative cases only mean anything once this chdir succeeds. ASSERT stops the test
    // instead of measuring the names against the wrong directory.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);

    struct Case {
        const char *what;
        std::string path;
        int32_t expected;
    };
    // A complete path may have at most 253 characters, and 254 is refused with -2. A colon
    // anywhere marks a name as complete: the 253-character name with a colon at offset 100 passes,
    // which it could not if the 20-character directory were added to it. The empty name passes
    // because this directory alone is well under the limit.
    const Case cases[] = {
        {"drive colon, 253", "C:" + std::string(251, 'a'), 0},
        {"drive colon, 254", "C:" + std::string(252, 'a'), -2},
        {"colon in the middle, 253", std::string(100, 'a') + ":" + std::string(152, 'b'), 0},
        {"colon in the middle, 254", std::string(100, 'a') + ":" + std::string(153, 'b'), -2},
        {"colon at the end, 254", std::string(253, 'a') + ":", -2},
        {"slash, 253", "/" + std::string(252, 'a'), 0},
        {"slash, 254", "/" + std::string(253, 'a'), -2},
        {"relative, 232 with a 20-character directory", std::string(232, 'r'), 0},
        {"relative, 233 with a 20-character directory", std::string(233, 'r'), -2},
        {"relative with a folder, 232", "sub/" + std::string(228, 'r'), 0},
        {"empty", "", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckPathLength(c.path.c_str()), c.expected) << c.what;
}

TEST(CheckPathLength, CurrentDirectoryTooLongRefusesEveryRelativeName)
{
    const TempDir base;
    std::string deep = base.path();
    // Each pass adds 41 characters, "/" plus 40. mkdir makes one level at a time, so each level is
    // created before the next is added. The loop stops at the first length of 260 or more, past
    // the 253 limit.
    while (deep.size() < 260) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const CurrentDirGuard keep;
    ASSERT_EQ(chdir(deep.c_str()), 0);
    // With the directory itself over the limit, every relative name is refused, even the empty one
    // that passed under a short directory. A complete path is measured alone and still passes.
    EXPECT_EQ(CheckPathLength("k.p15"), -2);
    EXPECT_EQ(CheckPathLength(""), -2);
    EXPECT_EQ(CheckPathLength("/tmp/k.p15"), 0);
}

TEST(FormatHexBytes, ColonSeparatedUpperCase)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char *expected;
    };
    const Case cases[] = {
        {{0x00, 0xAB, 0x0F}, "00:AB:0F"},
        {{0x7E}, "7E"},
        {{}, ""},
    };
    for (const Case &c : cases) {
        char out[16];
        // Filling with 'x' first makes a missing terminator show up as trailing 'x's in the string
        // comparison. The empty case checks that a terminator is written even for zero bytes.
        std::memset(out, 'x', sizeof(out));
        // The function returns the buffer it was given, so the result can be used inline.
        EXPECT_EQ(FormatHexBytes(out, c.bytes.data(), static_cast<int>(c.bytes.size())), out);
        EXPECT_STREQ(out, c.expected);
    }
    unsigned char sixteen[16];
    for (int i = 0; i < 16; ++i)
        sixteen[i] = static_cast<unsigned char>(i * 17);
    // n bytes give 3n - 1 characters: 16 bytes make 47, and the terminator needs the 48th.
    char out[48];
    EXPECT_EQ(std::strlen(FormatHexBytes(out, sixteen, 16)), 47u);
    EXPECT_STREQ(out, "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
}

TEST(SetJobOutcome, StoresTextAndStatus)
{
    CertJobRecord job = opstest::PatternJob();
    // The message is formatted printf-style from the format and its arguments, and the status is
    // stored beside it.
    SetJobOutcome(&job, 0, "NO ERRORS , code: %i", 0);
    EXPECT_STREQ(job.message, "NO ERRORS , code: 0");
    EXPECT_EQ(job.status, 0);

    // A path that just fits is kept whole.
    const std::string fits = "/" + std::string(223, 'p');
    SetJobOutcome(&job, -40, "Error Opening Key file %s, code: %i", fits.c_str(), -40);
    // 23 characters of lead text, 224 of path and 11 of ", code: -40" make 258, the longest
    // message kept uncut.
    EXPECT_EQ(std::string(job.message), "Error Opening Key file " + fits + ", code: -40");
    EXPECT_EQ(std::strlen(job.message), 258u);
    EXPECT_EQ(job.status, -40);
}

TEST(SetJobOutcome, LongTextKeepsItsStartAndItsCode)
{
    // The path alone has 1 + 300 + 8 = 309 characters, more than the 258-character message can
    // hold, so every case must be shortened.
    const std::string path = "/" + std::string(300, 'p') + "/key.p15";
    const std::string advice =
        " \r\n Go Back and check that the file exists \r\n and it is the same name as the cert "
        "file with the extention .p15\r\n ";
    struct Case {
        const char *format;
        int32_t status;
        std::string start;
        std::string tail;
    };
    // The cut removes text from the middle, path included, and keeps the text from the separator
    // before "code" to the end. Each tail is therefore everything from that comma or newline
    // onward. In the fourth case that carries the advice after the code, and in the last the 11
    // characters of the smallest int32_t.
    const Case cases[] = {
        {"Error Opening Key file %s, code: %i", -40, "Error Opening Key file /pp", ", code: -40"},
        {"Error Opening file %s\n code: %i", -40, "Error Opening file /pp", "\n code: -40"},
        {"Error Opening %s , code: %i", -40, "Error Opening /pp", ", code: -40"},
        {"Error Opening key file %s, code: %i \r\n Go Back and check that the file exists \r\n "
         "and it is the same name as the cert file with the extention .p15\r\n ",
         -40, "Error Opening key file /pp", ", code: -40" + advice},
        {"Error Opening Key file %s, code: %i", -2147483647 - 1, "Error Opening Key file /",
         ", code: -2147483648"},
    };
    for (const Case &c : cases) {
        CertJobRecord job = opstest::PatternJob();
        SetJobOutcome(&job, c.status, c.format, path.c_str(), c.status);
        const std::string message = job.message;
        // Every shortened message comes out at exactly 258 characters, with "..." just before the
        // kept tail.
        EXPECT_EQ(message.size(), 258u) << c.format;
        EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
        EXPECT_EQ(message.substr(message.size() - c.tail.size()), c.tail) << message;
        EXPECT_EQ(message.substr(message.size() - c.tail.size() - 3, 3), "...") << message;
        EXPECT_EQ(job.status, c.status);
    }
}

TEST(SetJobOutcome, CutsNeverSplitACharacterOfAPath)
{
    // Paths of two-, three- and four-byte characters, cut at every offset.
    for (const std::string character : {"\xC3\xA9", "\xE6\x9D\xB1", "\xF0\x9F\x94\x90"}) {
        for (size_t pad = 0; pad < 4; ++pad) {
            // The 0 to 3 padding characters shift where the character boundaries fall. Across the
            // passes, the cut therefore lands at each byte offset inside a two-, three- or
            // four-byte character.
            std::string path = "/" + std::string(pad, 'p');
            while (path.size() < 400)
                path += character;
            SCOPED_TRACE(path.substr(0, 8));
            CertJobRecord job = opstest::PatternJob();
            SetJobOutcome(&job, -40, "Error Opening Key file %s, code: %i", path.c_str(), -40);
            std::string message = job.message;
            // A negative count would mean the text no longer decodes as UTF-8, that is, the cut
            // split a character.
            EXPECT_GE(Utf8CharacterCount(message.data(), message.size()), 0) << message;
            EXPECT_LE(message.size(), 258u);
            EXPECT_EQ(message.substr(message.size() - 14), "..., code: -40");
            // No code to keep: the text is cut at its end.
            SetJobOutcome(&job, -40, "Error Opening %s", path.c_str());
            message = job.message;
            EXPECT_GE(Utf8CharacterCount(message.data(), message.size()), 0) << message;
            // Backing off to a character start drops at most three bytes of a four-byte character.
            // The text cut at its end therefore lies between 255 and 258 bytes.
            EXPECT_GE(message.size(), 255u);
            EXPECT_LE(message.size(), 258u);
        }
    }
}

TEST(LoadPrivateKey, OpensFixtureAndReportsLookupAndOpenFailures)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const std::string file = std::string(FIXTURE_DIR) + "/host-key.p15";

    // -7 is a marker: a call that writes the handle replaces it, and one that does not leaves it
    // for the check below.
    CRYPT_CONTEXT key = -7;
    ASSERT_EQ(LoadPrivateKey(&key, file.c_str(), kKeyLabel, opstest::kFixtureServerPassword), 0);
    EXPECT_GT(key, 0);
    EXPECT_EQ(cryptDestroyContext(key), 0);

    key = -7;
    // A wrong password and an unknown label give different codes, so a caller can tell the two
    // apart.
    EXPECT_EQ(LoadPrivateKey(&key, file.c_str(), kKeyLabel, "wrong-password"),
              CRYPT_ERROR_WRONGKEY);
    EXPECT_EQ(LoadPrivateKey(&key, file.c_str(), "Other key", opstest::kFixtureServerPassword),
              CRYPT_ERROR_NOTFOUND);

    const TempDir dir;
    key = -7;
    // A missing file gives CRYPT_ERROR_NOTFOUND here, the same code as an unknown label.
    EXPECT_EQ(LoadPrivateKey(&key, dir.file("missing.p15").c_str(), kKeyLabel,
                             opstest::kFixtureServerPassword),
              CRYPT_ERROR_NOTFOUND);
    EXPECT_EQ(key, -7);  // not written when the file does not open

    // The key set was closed after the failed lookups: the file can be
    // opened for creation again (an open key set would refuse that).
    opstest::CopyFixture("host-key.p15", dir.file("copy.p15"));
    // The failed lookup runs on the copy so that the following cryptKeysetOpen depends on that
    // lookup having closed its key set.
    ASSERT_EQ(LoadPrivateKey(&key, dir.file("copy.p15").c_str(), kKeyLabel, "wrong-password"),
              CRYPT_ERROR_WRONGKEY);
    CRYPT_KEYSET keyset;
    ASSERT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, dir.file("copy.p15").c_str(),
                              CRYPT_KEYOPT_NONE),
              0);
    EXPECT_EQ(cryptKeysetClose(keyset), 0);
}

TEST(CertificateSubject, RoundTripOnARequest)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    // The record is zero-initialised, so every field not copied below stays empty.
    CertJobRecord job{};
    std::strcpy(job.commonName, "host.example.test");
    std::strcpy(job.countryName, "GB");
    std::strcpy(job.stateOrProvinceName, "Testshire");
    std::strcpy(job.localityName, "");  // refused: left out of the name
    std::strcpy(job.organizationName, "Example Test Org");
    std::strcpy(job.organizationalUnitName, "Unit");
    std::strcpy(job.email, "admin@example.test");
    job.validFrom = 1767225600;  // 2026-01-01
    job.validTo = 1798761599;

    CRYPT_CERTIFICATE request;
    ASSERT_EQ(cryptCreateCert(&request, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST), 0);
    // A request carries no validity: the last setting's status is the refusal.
    EXPECT_LT(SetCertificateSubject(request, &job), 0);

    CertJobRecord read = opstest::PatternJob();
    // This copy lets the checks below prove that the fields the request lacks, the message and the
    // status are left byte for byte as they were.
    const CertJobRecord before = read;
    ReadCertificateSubject(request, &read);
    EXPECT_STREQ(read.commonName, "host.example.test");
    EXPECT_STREQ(read.countryName, "GB");
    EXPECT_STREQ(read.stateOrProvinceName, "Testshire");
    EXPECT_STREQ(read.organizationName, "Example Test Org");
    EXPECT_STREQ(read.organizationalUnitName, "Unit");
    EXPECT_STREQ(read.email, "admin@example.test");
    // Absent from the request: kept as they were.
    EXPECT_EQ(std::memcmp(read.localityName, before.localityName, sizeof(read.localityName)), 0);
    EXPECT_EQ(read.validFrom, before.validFrom);
    EXPECT_EQ(read.validTo, before.validTo);
    EXPECT_EQ(std::memcmp(read.message, before.message, sizeof(read.message)), 0);
    EXPECT_EQ(read.status, before.status);
    EXPECT_EQ(cryptDestroyCert(request), 0);
}

TEST(CertificateSubject, ValidityRoundTripOnACertificate)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    CertJobRecord job{};  // no name components at all
    job.validFrom = 1767225600;
    job.validTo = 1798761599;
    CRYPT_CERTIFICATE cert;
    ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), 0);
    // On a certificate the validity is accepted, and with every name part empty the call returns
    // 0.
    EXPECT_EQ(SetCertificateSubject(cert, &job), 0);

    CertJobRecord read = opstest::PatternJob();
    const CertJobRecord before = read;
    ReadCertificateSubject(cert, &read);
    EXPECT_EQ(read.validFrom, job.validFrom);
    EXPECT_EQ(read.validTo, job.validTo);
    // The certificate holds no common name, so the read leaves that field exactly as the copy has
    // it.
    EXPECT_EQ(std::memcmp(read.commonName, before.commonName, sizeof(read.commonName)), 0);
    EXPECT_EQ(cryptDestroyCert(cert), 0);
}

TEST(CertificateSubject, Utf8NamesRoundTripWhole)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const std::string key = "\xF0\x9F\x94\x90";  // four bytes
    const std::string e = "\xC3\xA9";              // two bytes
    std::string commonName, locality;
    for (int i = 0; i < 64; ++i)
        commonName += key;                       // 64 characters, 256 bytes
    for (int i = 0; i < 128; ++i)
        locality += e;                           // 128 characters, 256 bytes
    CertJobRecord job{};
    std::strcpy(job.commonName, commonName.c_str());
    std::strcpy(job.countryName, "CH");
    std::strcpy(job.stateOrProvinceName, "Z\xC3\xBCrich");
    std::strcpy(job.localityName, locality.c_str());
    std::strcpy(job.organizationName, "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 AG");
    std::strcpy(job.organizationalUnitName, "\xE6\x9D\xB1\xE4\xBA\xAC");
    std::strcpy(job.email, "admin@example.test");

    CRYPT_CERTIFICATE request;
    ASSERT_EQ(cryptCreateCert(&request, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST), 0);
    // The status is not checked: on a request the validity setting is refused, as the first
    // subject test shows.
    SetCertificateSubject(request, &job);
    CertJobRecord read = opstest::PatternJob();
    ReadCertificateSubject(request, &read);
    // Pointers to members let one loop compare each UTF-8 field byte for byte. The country is
    // checked against its literal below.
    for (auto field : {&CertJobRecord::commonName, &CertJobRecord::stateOrProvinceName,
                       &CertJobRecord::localityName, &CertJobRecord::organizationName,
                       &CertJobRecord::organizationalUnitName, &CertJobRecord::email})
        EXPECT_STREQ(read.*field, job.*field);
    EXPECT_STREQ(read.countryName, "CH");
    EXPECT_EQ(cryptDestroyCert(request), 0);
}
