// Certificate and key operations: the job record, the shared path buffers and
// report globals, the status codes, and every operation the job runner calls.
// No user-interface code here.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "crypt_api.h"

// ---- The job record ----------------------------------------------------------
struct CertJobRecord {
    char commonName[257];
    char countryName[3];
    char stateOrProvinceName[257];
    char localityName[257];
    char organizationName[257];
    char organizationalUnitName[257];
    char email[257];
    char message[259];      // outcome text
    int32_t status;         // zero or positive: success; negative: failure
    int32_t validFrom;      // seconds since 1970, start date at 00:00:00 local time
    int32_t validTo;        // seconds since 1970, end date at 23:59:59 local time
};

// The one job record, path buffers and report globals of the program.
extern CertJobRecord CertJob;
extern char KeyFilePath[257];
extern char CaKeyFilePath[257];
extern char ImportKeyPath[512];
extern char ImportCertPath[512];
extern char ImportOutputPath[512];
extern char *ReportText;          // allocated with malloc by a report builder
extern time_t ReportValidFrom;
extern time_t ReportValidTo;

// ---- Status codes the operations add to the library's ------------------------
enum : int32_t {
    OPS_OK = 0,
    OPS_ERROR_READ = -1,        // a file cannot be read to its end
    OPS_ERROR_PATH = -2,        // a path too long; an empty password
    OPS_ERROR_LABEL = -3,       // an empty key label
    OPS_ERROR_FILENAME = -4,    // an empty key-file name
    OPS_ERROR_TOOLARGE = -30,   // a file of 8192 bytes or more given to the import
    OPS_ERROR_OPEN = -40,       // a file cannot be opened or created
    OPS_ERROR_WRITE = -42       // a file cannot be written completely
};

// The key label every operation uses.
inline constexpr const char *kKeyLabel = "Private key";

// step just finished, number of steps; the result is not used.
typedef int32_t (*ProgressCallback)(int32_t step, int32_t total);

// ---- Frame ------------------------------------------------------------------
// A path that holds a colon anywhere, or starts with "/", is complete; any
// other path is relative to the current directory.
bool IsCompletePath(const char *path);
int32_t CheckPathLength(const char *path);
int32_t InitCryptLibrary();
int32_t LoadPrivateKey(CRYPT_CONTEXT *key, const char *keyFile, const char *label,
                       const char *password);
int32_t SetCertificateSubject(CRYPT_CERTIFICATE object, const CertJobRecord *job);
void ReadCertificateSubject(CRYPT_CERTIFICATE object, CertJobRecord *job);
char *FormatHexBytes(char *out, const unsigned char *bytes, int count);

// Calls the progress callback, when there is one, with (step, total).
void ReportStep(ProgressCallback progress, int32_t step, int32_t total);

// The file beside a key file: the key file's path with its last three
// characters replaced by `extension` ("crt", "csr"); a path of fewer than
// three characters loses all of them.
std::string SiblingFileName(const std::string &keyFile, const char *extension);

// Writes the outcome: message formatted printf-style (cut to fit `message`
// so that it keeps its tail from ", code: " on), and status.
void SetJobOutcome(CertJobRecord *job, int32_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- SSH host key -------------------------------------------------------------
int32_t CreateHostKey(CertJobRecord *job, const char *password, const char *label,
                      const char *keyFile, ProgressCallback progress);

// ---- Key-file header -----------------------------------------------------------
#pragma pack(push, 1)
struct KeyFileHeader {
    uint32_t firstWord;      // 1
    uint32_t secondWord;     // 1
    char tag[200];           // "Quorindelvanth101", zero padded
    uint32_t thirdWord;      // 1
    uint32_t kind;           // 1 key with certificate, 3 SSH host key
    uint32_t contentLength;  // bytes after the header
    int32_t contentCrc;      // Crc16 of the contents, sign-extended
    int32_t headerCrc;       // Crc16 of bytes 0..223, sign-extended
};
#pragma pack(pop)
static_assert(sizeof(KeyFileHeader) == 228, "the key-file header is 228 bytes");

inline constexpr const char *kKeyFileHeaderTag = "Quorindelvanth101";
enum : int32_t { KEYFILE_KIND_CERTIFICATE = 1, KEYFILE_KIND_HOSTKEY = 3 };

uint16_t Crc16(uint16_t initial, const unsigned char *data, int32_t length);
int32_t AddKeyFileHeader(CertJobRecord *job, const char *path, int32_t kind);

// ---- Host-key fingerprints and report ------------------------------------------
int32_t ComputeSshFingerprint(const unsigned char *modulus, int modulusLength,
                              const unsigned char *exponent, int exponentLength, int type,
                              unsigned char out[16]);
int32_t BuildHostKeyReport(char **report, CRYPT_CONTEXT key);

// ---- Certificates -----------------------------------------------------------------
int32_t CreateServerCertificate(CertJobRecord *job, const char *password, const char *label,
                                const char *keyFile, const char *caPassword,
                                const char *caLabel, const char *caKeyFile,
                                ProgressCallback progress);
int32_t CreateCaRootCertificate(CertJobRecord *job, const char *password, const char *label,
                                const char *keyFile, ProgressCallback progress);
int32_t CreateSigningRequest(CertJobRecord *job, const char *password, const char *label,
                             const char *keyFile, ProgressCallback progress);
int32_t ImportSignedCertificate(CertJobRecord *job, const char *keyPath, const char *certPath,
                                const char *outputPath, ProgressCallback progress);
int BuildCertificateReport(char **report, CRYPT_CERTIFICATE object, time_t *validFrom,
                           time_t *validTo);
