// The report shown after a certificate, request or import job: the subject's
// and the issuer's name and validity, the serial number and the fingerprints.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cert_ops.h"
#include "name_text.h"

namespace {

constexpr size_t kReportSize = 12825;   // 25 lines' worth of 513 bytes
constexpr int kValueMax = 512;          // characters of one value
constexpr int kHexBytesMax = (kValueMax + 1) / 3;  // 171 bytes give 512 characters

// Appends one formatted line at the end of the text.
void Append(char *text, size_t &used, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Append(char *text, size_t &used, const char *format, ...) {
    if (used + 1 >= kReportSize) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, kReportSize - used, format, args);
    va_end(args);
    used += std::strlen(text + used);
}

// Reads one attribute's bytes, at most `max` of them; false when the read fails.
bool ReadBytes(CRYPT_CERTIFICATE object, CRYPT_ATTRIBUTE_TYPE attribute, int max,
               std::vector<unsigned char> &bytes) {
    int length = 0;
    if (cryptGetAttributeString(object, attribute, nullptr, &length) != 0 || length < 0)
        return false;
    std::vector<unsigned char> whole(static_cast<size_t>(length) + 1);
    if (cryptGetAttributeString(object, attribute, whole.data(), &length) != 0) return false;
    length = std::clamp(length, 0, static_cast<int>(whole.size()));
    bytes.assign(whole.begin(), whole.begin() + std::min(length, max));
    return true;
}

// A text value (UTF-8), or "n/a" when the object has none. A value longer
// than the buffer is cut there, never inside a character.
void ReadText(CRYPT_CERTIFICATE object, CRYPT_ATTRIBUTE_TYPE attribute,
              char (&value)[kValueMax + 1]) {
    std::vector<unsigned char> bytes;
    if (!ReadBytes(object, attribute, kValueMax + 1, bytes)) {
        std::strncpy(value, "n/a", kValueMax);
        value[kValueMax] = '\0';
        return;
    }
    const std::size_t length =
        Utf8CutLength(reinterpret_cast<const char *>(bytes.data()), bytes.size(), kValueMax);
    std::memcpy(value, bytes.data(), length);
    value[length] = '\0';
}

// A time as ctime gives it (ending in a line feed), or "n/a " when the
// object has none or the time cannot be rendered. True when it was read.
bool ReadTime(CRYPT_CERTIFICATE object, CRYPT_ATTRIBUTE_TYPE attribute, time_t &time,
              char (&value)[kValueMax + 1]) {
    time_t read = 0;
    int length = 0;
    const bool ok = cryptGetAttributeString(object, attribute, &read, &length) == 0;
    char rendered[64];
    const char *text = "n/a ";
    if (ok) {
        time = read;
        if (ctime_r(&read, rendered) != nullptr) text = rendered;
    }
    std::strncpy(value, text, kValueMax);
    value[kValueMax] = '\0';
    return ok;
}

// The name and validity lines of one section. The validity is handed back
// only for the subject's section.
void NameSection(char *text, size_t &used, CRYPT_CERTIFICATE object, time_t *validFrom,
                 time_t *validTo) {
    static const struct {
        CRYPT_ATTRIBUTE_TYPE attribute;
        const char *format;
    } kNameLines[] = {
        {CRYPT_CERTINFO_COMMONNAME, "Common name: %s\r\n"},
        {CRYPT_CERTINFO_COUNTRYNAME, "Country: %s\r\n"},
        {CRYPT_CERTINFO_STATEORPROVINCENAME, "State / Province: %s\r\n"},
        {CRYPT_CERTINFO_LOCALITYNAME, "Locality: %s\r\n"},
        {CRYPT_CERTINFO_ORGANIZATIONNAME, "Organization: %s\r\n"},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, "Organizational unit: %s\r\n"},
        {CRYPT_CERTINFO_RFC822NAME, "Email address: %s\r\n"},
    };
    char value[kValueMax + 1];
    for (const auto &line : kNameLines) {
        ReadText(object, line.attribute, value);
        Append(text, used, line.format, value);
    }

    // The date text ends in a line feed, the fallback in a blank; either
    // way the line's last two characters become CR LF.
    time_t time = 0;
    const bool haveFrom = ReadTime(object, CRYPT_CERTINFO_VALIDFROM, time, value);
    Append(text, used, "Valid from: %s?", value);
    text[used - 2] = '\r';
    text[used - 1] = '\n';
    if (validFrom != nullptr && haveFrom) *validFrom = time;

    const bool haveTo = ReadTime(object, CRYPT_CERTINFO_VALIDTO, time, value);
    Append(text, used, "Valid to: %s?", value);
    text[used - 2] = '\r';
    text[used - 1] = '\n';
    if (validTo != nullptr && haveTo) *validTo = time;
}

}  // namespace

int BuildCertificateReport(char **report, CRYPT_CERTIFICATE object, time_t *validFrom,
                           time_t *validTo) {
    char *text = static_cast<char *>(std::malloc(kReportSize));
    *report = text;
    if (text == nullptr) {
        cryptDestroyCert(object);
        return 0;
    }
    std::memset(text, 0, kReportSize);
    size_t used = 0;

    cryptSetAttribute(object, CRYPT_CERTINFO_SUBJECTNAME, CRYPT_UNUSED);
    Append(text, used, "--- Certificate's Subject Information ---\r\n");
    NameSection(text, used, object, validFrom, validTo);

    cryptSetAttribute(object, CRYPT_CERTINFO_ISSUERNAME, CRYPT_UNUSED);
    Append(text, used, "\r\n--- Certificate's Issuer Information ---\r\n");
    NameSection(text, used, object, nullptr, nullptr);

    cryptSetAttribute(object, CRYPT_CERTINFO_SUBJECTNAME, CRYPT_UNUSED);
    Append(text, used, "\r\n--- Certificate's General Information ---\r\n");
    static const struct {
        CRYPT_ATTRIBUTE_TYPE attribute;
        const char *format;
    } kGeneralLines[] = {
        {CRYPT_CERTINFO_SERIALNUMBER, "Serial number: %s\r\n"},
        {CRYPT_CERTINFO_FINGERPRINT_SHA, "SHA Fingerprint: %s\r\n"},
        {CRYPT_CERTINFO_FINGERPRINT_MD5, "MD5 Fingerprint: %s\r\n"},
    };
    char hex[kValueMax + 1];
    std::vector<unsigned char> bytes;
    for (const auto &line : kGeneralLines) {
        if (ReadBytes(object, line.attribute, kHexBytesMax, bytes)) {
            FormatHexBytes(hex, bytes.data(), static_cast<int>(bytes.size()));
        } else {
            std::strncpy(hex, "n/a", kValueMax);
            hex[kValueMax] = '\0';
        }
        Append(text, used, line.format, hex);
    }

    cryptDestroyCert(object);
    return 0;
}
