// The key-file header: CRC-16 and the header put in front of a key file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_ops_common.h"

using opstest::ReadFile;
using opstest::TempDir;
using opstest::WriteFile;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// WordAt reads a little-endian 32-bit value: the bytes 01 00 00 00 give 1.
uint32_t WordAt(const Bytes &b, size_t offset)
{
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
           static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

// The header a file of the given contents must get, checked field by field.
void ExpectHeader(const Bytes &file, const Bytes &contents, uint32_t kind)
{
    // The header is 228 bytes. Offsets 0, 4 and 208 hold 1; 8 holds the 17-character tag,
    // zero-padded up to 208; 212 holds the kind; 216 the content length; 220 the content CRC; 224
    // the CRC of bytes 0 to 223. The contents follow unchanged.
    ASSERT_EQ(file.size(), contents.size() + 228);
    EXPECT_EQ(WordAt(file, 0), 1u);
    EXPECT_EQ(WordAt(file, 4), 1u);
    const std::string tag(file.begin() + 8, file.begin() + 8 + 17);
    EXPECT_EQ(tag, "Quorindelvanth101");
    for (size_t i = 8 + 17; i < 208; ++i)
        ASSERT_EQ(file[i], 0) << "tag padding at offset " << i;
    EXPECT_EQ(WordAt(file, 208), 1u);
    EXPECT_EQ(WordAt(file, 212), kind);
    EXPECT_EQ(WordAt(file, 216), contents.size());
    const uint16_t contentCrc = Crc16(0, contents.data(), static_cast<int32_t>(contents.size()));
    // The header CRC covers everything before it, the content CRC included.
    const uint16_t headerCrc = Crc16(0, file.data(), 224);
    const uint32_t upper = 0xFFFF0000u;
    // Each 16-bit CRC is stored sign-extended to 32 bits. For example 0x9DD6 has its top bit set
    // and becomes 0xFFFF9DD6, while 0x31C3 stays 0x000031C3.
    EXPECT_EQ(WordAt(file, 220), contentCrc | (contentCrc >= 0x8000 ? upper : 0u));
    EXPECT_EQ(WordAt(file, 224), headerCrc | (headerCrc >= 0x8000 ? upper : 0u));
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), file.begin() + 228));
}

}  // namespace

TEST(Crc16, PublishedXmodemValues)
{
    const Bytes check = ToBytes("123456789");
    const Bytes abc = ToBytes("abc");
    EXPECT_EQ(Crc16(0, check.data(), 9), 0x31C3);
    EXPECT_EQ(Crc16(0, abc.data(), 3), 0x9DD6);
    // A length of 0, or a negative length even with null data, returns the starting value
    // unchanged.
    EXPECT_EQ(Crc16(0x1234, abc.data(), 0), 0x1234);
    EXPECT_EQ(Crc16(0xBEEF, nullptr, -1), 0xBEEF);
    // Computing in two pieces gives the same as in one.
    EXPECT_EQ(Crc16(Crc16(0, check.data(), 4), check.data() + 4, 5), 0x31C3);
}

TEST(AddKeyFileHeader, PutsHeaderInFrontOfARealKeyFile)
{
    const TempDir dir;
    const std::string path = dir.file("host-key.p15");
    opstest::CopyFixture("host-key.p15", path);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const Bytes before = ReadFile(path);
    // The fixture is a real key file of 1022 bytes, so the finished file must be 1250 bytes.
    ASSERT_EQ(before.size(), 1022u);

    CertJobRecord job = opstest::PatternJob();
    const CertJobRecord untouched = job;
    // KEYFILE_KIND_HOSTKEY is stored as 3 in the kind field.
    ASSERT_EQ(AddKeyFileHeader(&job, path.c_str(), KEYFILE_KIND_HOSTKEY), 0);
    ExpectHeader(ReadFile(path), before, 3);
    // Success writes neither message nor status.
    EXPECT_EQ(std::memcmp(&job, &untouched, sizeof(job)), 0);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The header is added in place: the file keeps its mode 0600, and the folder-count check shows
    // no second file is left behind.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(AddKeyFileHeader, KindEmptyFileAndSignExtensionOfBothCrcs)
{
    const TempDir dir;
    const std::string path = dir.file("key.p15");
    bool contentHigh = false, contentLow = false, headerHigh = false, headerLow = false;
    const char *contents[] = {"", "abc", "123456789", "x", "key file", "Strallix", "zz"};
    // Both kinds are run with seven contents, the empty file included, and each result keeps mode
    // 0640.
    for (int kind : {KEYFILE_KIND_CERTIFICATE, KEYFILE_KIND_HOSTKEY}) {
        for (const char *text : contents) {
            const Bytes content = ToBytes(text);
            WriteFile(path, content);
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
            CertJobRecord job = opstest::PatternJob();
            ASSERT_EQ(AddKeyFileHeader(&job, path.c_str(), kind), 0) << text;
            const Bytes file = ReadFile(path);
            ExpectHeader(file, content, static_cast<uint32_t>(kind));
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            (file[221] & 0x80 ? contentHigh : contentLow) = true;
            (file[225] & 0x80 ? headerHigh : headerLow) = true;
        }
    }
    // The table covers both sides of 0x8000 for both fields.
    EXPECT_TRUE(contentHigh && contentLow && headerHigh && headerLow);

    // "abc" has the CRC 0x9DD6, "123456789" 0x31C3: stored D6 9D FF FF / C3 31 00 00.
    WriteFile(path, ToBytes("abc"));
    CertJobRecord job{};
    // The literal 1 is the kind, which is stored as 1 in the header.
    ASSERT_EQ(AddKeyFileHeader(&job, path.c_str(), 1), 0);
    Bytes file = ReadFile(path);
    EXPECT_EQ(Bytes(file.begin() + 220, file.begin() + 224), (Bytes{0xD6, 0x9D, 0xFF, 0xFF}));
    WriteFile(path, ToBytes("123456789"));
    ASSERT_EQ(AddKeyFileHeader(&job, path.c_str(), 1), 0);
    file = ReadFile(path);
    EXPECT_EQ(Bytes(file.begin() + 220, file.begin() + 224), (Bytes{0xC3, 0x31, 0x00, 0x00}));

    // An empty file: only the header, length 0 and content CRC 0.
    WriteFile(path, {});
    ASSERT_EQ(AddKeyFileHeader(&job, path.c_str(), 3), 0);
    file = ReadFile(path);
    ASSERT_EQ(file.size(), 228u);
    EXPECT_EQ(WordAt(file, 216), 0u);
    EXPECT_EQ(WordAt(file, 220), 0u);
}

TEST(AddKeyFileHeader, KeyFileReachedThroughALinkGetsTheHeaderAndTheLinkStays)
{
    const TempDir dir;
    const std::string target = dir.file("key.p15");
    const std::string link = dir.file("link.p15");
    WriteFile(target, ToBytes("abc"));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    CertJobRecord job{};
    // The header is written into the target through the link, and the link path stays a symlink.
    ASSERT_EQ(AddKeyFileHeader(&job, link.c_str(), 1), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    ExpectHeader(ReadFile(target), ToBytes("abc"), 1);
}

TEST(AddKeyFileHeader, OpenFailures)
{
    const TempDir dir;
    struct Case {
        const char *what;
        std::string path;
    };
    // Each path fails to open for a different reason: no file, no parent folder, or a folder. Each
    // gives -40 and a message naming the path.
    const Case cases[] = {
        {"missing file", dir.file("missing.p15")},
        {"missing folder", dir.file("none/missing.p15")},
        {"a folder", dir.path()},
    };
    for (const Case &c : cases) {
        CertJobRecord job = opstest::PatternJob();
        EXPECT_EQ(AddKeyFileHeader(&job, c.path.c_str(), 1), -40) << c.what;
        EXPECT_EQ(std::string(job.message), "Error Opening " + c.path + " , code: -40");
        EXPECT_EQ(job.status, -40);
        // A failed open must not create the missing file.
        EXPECT_FALSE(opstest::FileExists(dir.file("missing.p15")));
    }

    // An empty path: -40 and the record as it was.
    CertJobRecord job = opstest::PatternJob();
    const CertJobRecord untouched = job;
    // An empty path also returns -40, but unlike the other open failures it sets neither status
    // nor message.
    EXPECT_EQ(AddKeyFileHeader(&job, "", 1), -40);
    EXPECT_EQ(std::memcmp(&job, &untouched, sizeof(job)), 0);
}

TEST(AddKeyFileHeader, FailedWriteLeavesTheKeyFileAsItWas)
{
    const TempDir dir;
    const std::string path = dir.file("host-key.p15");
    opstest::CopyFixture("host-key.p15", path);
    const Bytes before = ReadFile(path);

    // A file-size limit below the new file's size makes the write come up short,
    // as a full disk would.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that exceeding the limit makes the write come up short instead of
    // ending the test process.
    struct sigaction ignore {}, savedAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
    struct rlimit limited = saved;
    // The limit is 100 bytes above the old size, below the 228 bytes the header adds.
    limited.rlim_cur = before.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    CertJobRecord job = opstest::PatternJob();
    const int32_t result = AddKeyFileHeader(&job, path.c_str(), 3);

    // Limit and signal handling are restored right after the call, before any check can stop the
    // test.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &savedAction, nullptr);

    // A short write gives -42. The original file is unchanged and no partial file is left in the
    // folder.
    EXPECT_EQ(result, -42);
    EXPECT_EQ(job.status, -42);
    EXPECT_EQ(std::string(job.message), "Error writing file " + path + " , code: -42");
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// The file-name pages take names up to 254 characters, and the file system up
// to 255 bytes: a key file of any such name gets its header.
TEST(AddKeyFileHeader, KeyFileOfTheLongestNames)
{
    const TempDir dir;
    for (const size_t length : {249u, 254u, 255u}) {
        SCOPED_TRACE(length);
        // Length minus four 'k's plus ".p15" makes the name exactly length bytes long; 255 is the
        // file system's maximum.
        const std::string path = dir.file(std::string(length - 4, 'k') + ".p15");
        WriteFile(path, ToBytes("abc"));
        CertJobRecord job{};
        ASSERT_EQ(AddKeyFileHeader(&job, path.c_str(), KEYFILE_KIND_CERTIFICATE), 0) << job.message;
        ExpectHeader(ReadFile(path), ToBytes("abc"), 1);
        std::filesystem::remove(path);
        // Once the key file is removed the folder is empty, so the header step left no other file
        // behind.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}
