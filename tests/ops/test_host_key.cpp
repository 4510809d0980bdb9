// SSH host key creation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cert_ops.h"
#include "helper_ops_common.h"

using opstest::Progress;
using opstest::TempDir;
using Calls = std::vector<std::pair<int32_t, int32_t>>;

namespace {

// Every byte of the record but message and status.
void ExpectOtherFieldsUnchanged(const CertJobRecord &after, const CertJobRecord &before)
{
    // Compares the raw bytes before message and those from validFrom to the end. This assumes
    // message and status are the only members lying between those two points.
    EXPECT_EQ(std::memcmp(&after, &before, offsetof(CertJobRecord, message)), 0);
    EXPECT_EQ(std::memcmp(&after.validFrom, &before.validFrom,
                          sizeof(CertJobRecord) - offsetof(CertJobRecord, validFrom)),
              0);
}

}  // namespace

TEST(CreateHostKey, MakesAKeyFileThatOpensWithThePassword)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const TempDir dir;
    const std::string path = dir.file("host.p15");
    CertJobRecord job = opstest::PatternJob();
    const CertJobRecord before = job;
    Progress::Clear();

    // On success the return value is the new key's handle, which is positive. Progress arrives as
    // (step, total) pairs, two steps of two here.
    const int32_t key = CreateHostKey(&job, opstest::kServerPassword, kKeyLabel, path.c_str(),
                                      Progress::Callback);
    EXPECT_GT(key, 0);
    EXPECT_STREQ(job.message, "NO ERRORS , code: 0");
    EXPECT_EQ(job.status, 0);
    EXPECT_EQ(Progress::Calls(), (Calls{{1, 2}, {2, 2}}));
    ExpectOtherFieldsUnchanged(job, before);

    int keySize = 0;
    EXPECT_EQ(cryptGetAttribute(key, CRYPT_CTXINFO_KEYSIZE, &keySize), 0);
    // The size attribute is given in bytes, and 128 bytes is a 1024-bit RSA key.
    EXPECT_EQ(keySize, 128);

    CRYPT_CONTEXT loaded = -1;
    // Reopening the written file with the password shows the key was stored under that label and
    // password, not only generated.
    ASSERT_EQ(LoadPrivateKey(&loaded, path.c_str(), "Private key", opstest::kServerPassword), 0);
    char label[64] = {};
    int labelLength = 0;
    EXPECT_EQ(cryptGetAttributeString(loaded, CRYPT_CTXINFO_LABEL, label, &labelLength), 0);
    EXPECT_EQ(std::string(label, static_cast<size_t>(labelLength)), "Private key");
    // A wrong password on the same file gives CRYPT_ERROR_WRONGKEY, so the file is bound to the
    // password given at creation.
    EXPECT_EQ(LoadPrivateKey(&loaded, path.c_str(), "Private key", "another password"),
              CRYPT_ERROR_WRONGKEY);
    cryptDestroyContext(loaded);
    cryptDestroyContext(key);
}

TEST(CreateHostKey, FailuresBeforeAndAtTheKeySet)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const TempDir dir;
    // dir + "/" + (253 - dir length) characters gives 254, one past the path limit.
    const std::string tooLong = dir.path() + "/" + std::string(253 - dir.path().size(), 'k');
    const std::string missingFolder = dir.file("no-such-folder/host.p15");
    // Fits the path check, but the open-failure text with it needs shortening.
    const std::string longMissing =
        dir.path() + "/no-such-folder/" + std::string(253 - dir.path().size() - 16, 'm');
    ASSERT_EQ(tooLong.size(), 254u);
    // The 16 characters of "/no-such-folder/" plus the rest give 253, which the path check
    // accepts. The open-failure text, though, would be 23 + 253 + 11 = 287 characters and must be
    // cut to 258.
    ASSERT_EQ(longMissing.size(), 253u);

    struct Case {
        const char *what;
        std::string path;
        int32_t status;
        std::string message;
        Calls progress;
    };
    // The too-long path is refused before any progress call. A missing folder fails when the key
    // set is opened, after step 1 of 2 has been reported, with CRYPT_ERROR_OPEN (-40).
    const Case cases[] = {
        {"path too long", tooLong, -2, "Error Bad path/filename (to long) go back , code: -2", {}},
        {"folder missing", missingFolder, CRYPT_ERROR_OPEN,
         "Error Opening Key file " + missingFolder + ", code: -40", {{1, 2}}},
        {"folder missing, long path", longMissing, CRYPT_ERROR_OPEN, "", {{1, 2}}},
    };
    for (const Case &c : cases) {
        CertJobRecord job = opstest::PatternJob();
        const CertJobRecord before = job;
        Progress::Clear();
        EXPECT_EQ(CreateHostKey(&job, opstest::kServerPassword, kKeyLabel, c.path.c_str(),
                                Progress::Callback),
                  c.status)
            << c.what;
        EXPECT_EQ(job.status, c.status) << c.what;
        // An empty expected message marks the shortened case, which is checked by its length,
        // start and tail instead.
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(job.message), c.message) << c.what;
        } else {
            const std::string message = job.message;
            EXPECT_EQ(message.size(), 258u);
            EXPECT_EQ(message.rfind("Error Opening Key file " + dir.path(), 0), 0u) << message;
            EXPECT_EQ(message.substr(message.size() - 14), "..., code: -40") << message;
        }
        EXPECT_EQ(Progress::Calls(), c.progress) << c.what;
        // No failure leaves a key file behind.
        EXPECT_FALSE(opstest::FileExists(c.path)) << c.what;
        ExpectOtherFieldsUnchanged(job, before);
    }
}
