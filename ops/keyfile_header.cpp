// The key-file header: 228 bytes with the tag, the file's kind, the length of
// the key set behind it and two CRC-16 values, put in front of a finished key
// file meant for upload.
#include "cert_ops.h"
#include "transaction.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// CRC-16/XMODEM: polynomial 0x1021, most significant bit first.
constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        table[i] = static_cast<uint16_t>(crc & 0xFFFF);
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[255] == 0x1EF0);

void PutWord(unsigned char *at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

// A CRC goes into its 32-bit field sign-extended: 0x9DD6 is D6 9D FF FF.
void PutCrc(unsigned char *at, uint16_t crc)
{
    PutWord(at, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(crc))));
}

// Holds the key file's (wrapped) key: wiped before it is freed.
struct WipedBytes {
    std::vector<unsigned char> bytes;
    ~WipedBytes()
    {
        if (!bytes.empty())  // nothing read, no buffer to wipe
            explicit_bzero(bytes.data(), bytes.size());
    }
};

}  // namespace

uint16_t Crc16(uint16_t initial, const unsigned char *data, int32_t length)
{
    if (length < 1)
        return initial;
    uint16_t crc = initial;
    for (int32_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(kCrcTable[((crc >> 8) ^ data[i]) & 0xFF] ^
                                    ((crc << 8) & 0xFFFF));
    return crc;
}

int32_t AddKeyFileHeader(CertJobRecord *job, const char *path, int32_t kind)
{
    if (path == nullptr || path[0] == '\0')
        return OPS_ERROR_OPEN;

    // The file the name leads to, as the job sees it, which must be one the
    // user may write: a read-only file, a link that leads nowhere and what
    // is not a file are refused and left as they are.
    JobFiles files;
    constexpr size_t kHeader = sizeof(KeyFileHeader);
    // The length field and the CRC take at most a 32-bit signed count.
    constexpr size_t kMaxContent = INT32_MAX - kHeader;
    WipedBytes content;
    const FileResult writable = files->CheckWrite(path);
    const FileResult read = writable ? files->Read(path, &content.bytes, kMaxContent + 1) : writable;
    if (read.verdict == Verdict::Failed) {
        SetJobOutcome(job, OPS_ERROR_READ, "Error reading file %s , code: %i", path,
                      OPS_ERROR_READ);
        return OPS_ERROR_READ;
    }
    if (!read) {
        SetJobOutcome(job, OPS_ERROR_OPEN, "Error Opening %s , code: %i", path, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }
    if (content.bytes.size() > kMaxContent) {
        SetJobOutcome(job, CRYPT_ERROR_MEMORY, "Error allocating memory for file %s , code: %i", path,
                      CRYPT_ERROR_MEMORY);
        return CRYPT_ERROR_MEMORY;
    }
    const size_t length = content.bytes.size();
    WipedBytes whole;
    whole.bytes.resize(kHeader + length);
    unsigned char *bytes = whole.bytes.data();
    std::copy(content.bytes.begin(), content.bytes.end(), bytes + kHeader);

    PutWord(bytes + offsetof(KeyFileHeader, firstWord), 1);
    PutWord(bytes + offsetof(KeyFileHeader, secondWord), 1);
    std::memcpy(bytes + offsetof(KeyFileHeader, tag), kKeyFileHeaderTag,
                std::strlen(kKeyFileHeaderTag));
    PutWord(bytes + offsetof(KeyFileHeader, thirdWord), 1);
    PutWord(bytes + offsetof(KeyFileHeader, kind), static_cast<uint32_t>(kind));
    PutWord(bytes + offsetof(KeyFileHeader, contentLength), static_cast<uint32_t>(length));
    PutCrc(bytes + offsetof(KeyFileHeader, contentCrc),
           Crc16(0, bytes + kHeader, static_cast<int32_t>(length)));
    PutCrc(bytes + offsetof(KeyFileHeader, headerCrc),
           Crc16(0, bytes, static_cast<int32_t>(offsetof(KeyFileHeader, headerCrc))));

    // The key file's new contents, in place when the job ends; a name that
    // cannot take them then is a failed write too.
    const std::string name = path;
    files->OnCommitFailure([job, name] {
        SetJobOutcome(job, CRYPT_ERROR_WRITE, "Error writing file %s , code: %i", name.c_str(),
                      CRYPT_ERROR_WRITE);
    });
    NewFile file;
    if (!file.Create(path, NewFile::Mode::AsTarget) || !file.Write(bytes, whole.bytes.size()) ||
        !file.Finish()) {
        SetJobOutcome(job, CRYPT_ERROR_WRITE, "Error writing file %s , code: %i", path,
                      CRYPT_ERROR_WRITE);
        return CRYPT_ERROR_WRITE;
    }
    if (!files.Commit())
        return job->status;
    return OPS_OK;
}
