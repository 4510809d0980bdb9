// The frame every operation shares: the job record, the path buffers and
// report globals, and the small helpers the operations have in common.
#include "cert_ops.h"
#include "name_text.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

CertJobRecord CertJob;
char KeyFilePath[257];
char CaKeyFilePath[257];
char ImportKeyPath[512];
char ImportCertPath[512];
char ImportOutputPath[512];
char *ReportText = nullptr;
time_t ReportValidFrom = 0;
time_t ReportValidTo = 0;

namespace {

// Room for the full path: the directory, a separator, the name and a zero.
constexpr size_t kMaxFullPath = 254;

// Copies text into the job's message. A text that does not fit keeps its
// start and its tail from the code on (", code: …", or "\n code: …"), with
// "..." between them, so that the status always stays readable. A cut never
// falls inside a character of a path.
void StoreMessage(char *message, size_t size, const char *text, size_t length)
{
    const size_t room = size - 1;
    if (length <= room) {
        std::memcpy(message, text, length);
        message[length] = '\0';
        return;
    }
    static const char kEllipsis[] = "...";
    constexpr size_t ellipsis = sizeof(kEllipsis) - 1;
    const std::string_view view(text, length);
    size_t tail = view.rfind("code: ");
    if (tail != std::string_view::npos && tail >= 2) {
        const std::string_view before = view.substr(tail - 2, 2);
        if (before == ", " || before == "\n ")
            tail -= 2;
    }
    if (tail == std::string_view::npos || length - tail + ellipsis > room) {
        // No code to keep, or a tail that alone fills the field: plain cut.
        const size_t cut = Utf8CutLength(text, length, room);
        std::memcpy(message, text, cut);
        message[cut] = '\0';
        return;
    }
    const size_t tailLength = length - tail;
    const size_t head = Utf8CutLength(text, length, room - ellipsis - tailLength);
    std::memcpy(message, text, head);
    std::memcpy(message + head, kEllipsis, ellipsis);
    std::memcpy(message + head + ellipsis, text + tail, tailLength);
    message[head + ellipsis + tailLength] = '\0';
}

}  // namespace

int32_t CheckPathLength(const char *path)
{
    const size_t length = std::strlen(path);
    if (IsCompletePath(path))
        return length <= kMaxFullPath - 1 ? OPS_OK : OPS_ERROR_PATH;

    char directory[kMaxFullPath];
    if (getcwd(directory, sizeof(directory)) == nullptr)
        return OPS_ERROR_PATH;
    return length + std::strlen(directory) + 2 <= kMaxFullPath ? OPS_OK : OPS_ERROR_PATH;
}

int32_t InitCryptLibrary()
{
    const int status = cryptInit();
    return status < 0 ? status : CRYPT_OK;
}

int32_t LoadPrivateKey(CRYPT_CONTEXT *key, const char *keyFile, const char *label,
                       const char *password)
{
    CRYPT_KEYSET keyset;
    int status = cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyFile,
                                 CRYPT_KEYOPT_READONLY);
    if (status < 0)
        return status;
    status = cryptGetPrivateKey(keyset, key, CRYPT_KEYID_NAME, label, password);
    cryptKeysetClose(keyset);
    return status;
}

int32_t SetCertificateSubject(CRYPT_CERTIFICATE object, const CertJobRecord *job)
{
    struct Component {
        CRYPT_ATTRIBUTE_TYPE attribute;
        const char *value;
    };
    const Component components[] = {
        {CRYPT_CERTINFO_COMMONNAME, job->commonName},
        {CRYPT_CERTINFO_COUNTRYNAME, job->countryName},
        {CRYPT_CERTINFO_STATEORPROVINCENAME, job->stateOrProvinceName},
        {CRYPT_CERTINFO_LOCALITYNAME, job->localityName},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, job->organizationName},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, job->organizationalUnitName},
        {CRYPT_CERTINFO_RFC822NAME, job->email},
    };
    // A component the library refuses (empty, too long) is left out of the name.
    for (const Component &c : components)
        cryptSetAttributeString(object, c.attribute, c.value,
                                static_cast<int>(std::strlen(c.value)));

    // The library takes times in its own time type.
    const time_t validFrom = job->validFrom;
    const time_t validTo = job->validTo;
    cryptSetAttributeString(object, CRYPT_CERTINFO_VALIDFROM, &validFrom, sizeof(validFrom));
    return cryptSetAttributeString(object, CRYPT_CERTINFO_VALIDTO, &validTo, sizeof(validTo));
}

void ReadCertificateSubject(CRYPT_CERTIFICATE object, CertJobRecord *job)
{
    cryptSetAttribute(object, CRYPT_CERTINFO_SUBJECTNAME, CRYPT_UNUSED);

    struct Component {
        CRYPT_ATTRIBUTE_TYPE attribute;
        char *field;
        size_t size;
    };
    const Component components[] = {
        {CRYPT_CERTINFO_STATEORPROVINCENAME, job->stateOrProvinceName,
         sizeof(job->stateOrProvinceName)},
        {CRYPT_CERTINFO_LOCALITYNAME, job->localityName, sizeof(job->localityName)},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, job->organizationName, sizeof(job->organizationName)},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, job->organizationalUnitName,
         sizeof(job->organizationalUnitName)},
        {CRYPT_CERTINFO_RFC822NAME, job->email, sizeof(job->email)},
        {CRYPT_CERTINFO_COMMONNAME, job->commonName, sizeof(job->commonName)},
        {CRYPT_CERTINFO_COUNTRYNAME, job->countryName, sizeof(job->countryName)},
    };
    for (const Component &c : components) {
        // Ask for the length first, so that no value can run past the buffer;
        // a value that would not fit its field leaves the field as it was.
        int length = 0;
        if (cryptGetAttributeString(object, c.attribute, nullptr, &length) != CRYPT_OK ||
            length < 0 || static_cast<size_t>(length) >= c.size)
            continue;
        char buffer[257];
        if (cryptGetAttributeString(object, c.attribute, buffer, &length) != CRYPT_OK ||
            length < 0 || static_cast<size_t>(length) >= c.size)
            continue;
        buffer[length] = '\0';
        std::memcpy(c.field, buffer, static_cast<size_t>(length) + 1);
    }

    struct Time {
        CRYPT_ATTRIBUTE_TYPE attribute;
        int32_t *field;
    };
    const Time times[] = {{CRYPT_CERTINFO_VALIDFROM, &job->validFrom},
                          {CRYPT_CERTINFO_VALIDTO, &job->validTo}};
    for (const Time &t : times) {
        int length = 0;
        if (cryptGetAttributeString(object, t.attribute, nullptr, &length) != CRYPT_OK ||
            length != static_cast<int>(sizeof(time_t)))
            continue;
        time_t value = 0;
        if (cryptGetAttributeString(object, t.attribute, &value, &length) == CRYPT_OK &&
            length == static_cast<int>(sizeof(time_t)))
            *t.field = static_cast<int32_t>(value);
    }
}

char *FormatHexBytes(char *out, const unsigned char *bytes, int count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    char *p = out;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            *p++ = ':';
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0x0F];
    }
    *p = '\0';
    return out;
}

void SetJobOutcome(CertJobRecord *job, int32_t status, const char *format, ...)
{
    // Every outcome text is a short text with at most one path (under 512
    // characters), so this holds it whole; a longer one is cut here first.
    char text[2048];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    size_t used = 0;
    if (length > 0)
        used = static_cast<size_t>(length) < sizeof(text) ? static_cast<size_t>(length)
                                                          : sizeof(text) - 1;
    StoreMessage(job->message, sizeof(job->message), text, used);
    job->status = status;
}

void ReportStep(ProgressCallback progress, int32_t step, int32_t total) {
    if (progress != nullptr) progress(step, total);
}

std::string SiblingFileName(const std::string &keyFile, const char *extension) {
    const size_t cut = keyFile.size() < 3 ? keyFile.size() : 3;
    return keyFile.substr(0, keyFile.size() - cut) + extension;
}

bool IsCompletePath(const char *path) {
    return std::strchr(path, ':') != nullptr || path[0] == '/';
}
