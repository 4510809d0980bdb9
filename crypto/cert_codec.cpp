// Encoding and decoding of certificates and requests: DER and base64 text.
#include "cert_builder.h"

#include <cstring>

namespace cryptlayer {
namespace {

// Import inputs shorter than this are refused with PARAM2 before any parsing.
constexpr int kMinImport = 256;
// Applies only when a buffer is supplied; a null buffer asks for the length alone.
constexpr int kMinExportBuffer = 256;
constexpr size_t kLineLength = 64;

// The standard base64 alphabet; Base64Value is its inverse.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' maps to -1 like any other non-alphabet byte, so padding ends decoding.
    return -1;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each 3-byte group becomes a 24-bit value and then four characters, with '=' filling a short
// final group. The single byte 0x4D gives 6-bit values 19 and 16, which encode as "TQ==".
std::string Base64Text(const std::vector<unsigned char> &der, const char *label)
{
    std::string body;
    for (size_t i = 0; i < der.size(); i += 3) {
        const size_t left = der.size() - i;
        const unsigned v = (der[i] << 16) | ((left > 1 ? der[i + 1] : 0) << 8) |
                           (left > 2 ? der[i + 2] : 0);
        body.push_back(kBase64[(v >> 18) & 0x3F]);
        body.push_back(kBase64[(v >> 12) & 0x3F]);
        body.push_back(left > 1 ? kBase64[(v >> 6) & 0x3F] : '=');
        body.push_back(left > 2 ? kBase64[v & 0x3F] : '=');
    }
    std::string text = std::string("-----BEGIN ") + label + "-----\r\n";
    // append clamps at the end of the body, so the last line may be shorter than 64 characters.
    // Every line ends in CRLF.
    for (size_t i = 0; i < body.size(); i += kLineLength) {
        text.append(body, i, kLineLength);
        text += "\r\n";
    }
    text += std::string("-----END ") + label + "-----\r\n";
    return text;
}

// Decodes base64 from p up to the first character that is neither base64
// nor white space (an END line, junk after the text) or the first padding.
std::vector<unsigned char> DecodeBase64(const unsigned char *p, const unsigned char *end)
{
    std::vector<unsigned char> out;
    unsigned acc = 0;
    int bits = 0;
    for (; p < end; ++p) {
        if (IsSpace(*p)) continue;
        const int v = Base64Value(*p);
        if (v < 0) break;
        // Only the low bits of acc are ever output, so bits shifted out past its width do no harm.
        // Decoding "TQ" gives acc 1232 with 12 bits; one byte, (1232 >> 4) & 0xFF = 0x4D, is
        // emitted, and the 4 leftover bits are dropped.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Length of the DER object at p (header and contents), 0 when it does not
// fit in n bytes or is not a definite-length SEQUENCE.
size_t OuterDerLength(const unsigned char *p, size_t n)
{
    // Only a SEQUENCE tag (0x30) is accepted.
    if (n < 2 || p[0] != 0x30) return 0;
    size_t header = 2, length = p[1];
    // Long-form lengths use 1 to 4 length bytes. A count of 0 is the indefinite form and is
    // refused. For 30 82 01 0A, count is 2, length is 266, header is 4, and the total is 270.
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > 4 || n < 2 + count) return 0;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
        header += count;
    }
    // The earlier n >= 2 + count check makes n - header safe from underflow.
    if (length > n - header) return 0;
    return header + length;
}

std::shared_ptr<CertObject> ParseCertificate(const unsigned char *der, size_t n)
{
    const unsigned char *p = der;
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(n)));
    // The parse must consume exactly the outer object and leave no bytes unused.
    if (!x509 || p != der + n) return nullptr;
    auto cert = NewCertObject(CRYPT_CERTTYPE_CERTIFICATE);
    cert->x509 = std::move(x509);
    cert->der.assign(der, der + n);
    cert->isSigned = true;
    return cert;
}

std::shared_ptr<CertObject> ParseRequest(const unsigned char *der, size_t n)
{
    const unsigned char *p = der;
    X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(n)));
    if (!req || p != der + n) return nullptr;
    auto cert = NewCertObject(CRYPT_CERTTYPE_CERTREQUEST);
    cert->req = std::move(req);
    cert->der.assign(der, der + n);
    cert->isSigned = true;
    return cert;
}

// A certificate or request from DER; trailing bytes after it are ignored.
int ImportDer(const unsigned char *p, size_t n, std::shared_ptr<CertObject> &out)
{
    const size_t length = OuterDerLength(p, n);
    if (length == 0) return CRYPT_ERROR_BADDATA;
    // A certificate is tried first, and the bytes are parsed as a request only if that fails.
    // Either result must also pass WithinReadLimits.
    auto cert = ParseCertificate(p, length);
    if (!cert) cert = ParseRequest(p, length);
    if (!cert || !WithinReadLimits(*cert)) return CRYPT_ERROR_BADDATA;
    out = std::move(cert);
    return CRYPT_OK;
}

bool StartsWith(const unsigned char *p, const unsigned char *end, const char *text)
{
    const size_t n = std::strlen(text);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

const unsigned char *LineEnd(const unsigned char *p, const unsigned char *end)
{
    while (p < end && *p != '\n' && *p != '\r') ++p;
    return p;
}

int Import(const unsigned char *data, size_t n, std::shared_ptr<CertObject> &out)
{
    const unsigned char *end = data + n;
    const unsigned char *p = data;
    while (p < end && IsSpace(*p)) ++p;
    if (p == end) return CRYPT_ERROR_BADDATA;
    // A leading 0x30 byte is taken as binary DER; anything else is treated as text.
    if (*p == 0x30) return ImportDer(p, static_cast<size_t>(end - p), out);

    const unsigned char *bodyStart = nullptr;
    if (StartsWith(p, end, "-----BEGIN ")) {
        // Armour: the body starts on the line after BEGIN; whatever the label.
        bodyStart = LineEnd(p, end);
    } else {
        const unsigned char *lineEnd = LineEnd(p, end);
        bool base64Line = true, textLine = true;
        for (const unsigned char *q = p; q < lineEnd; ++q) {
            if (Base64Value(*q) < 0 && *q != '=') base64Line = false;
            // Only tab and 0x20 to 0x7E count as text, so a line with other control or high bytes
            // reports BADDATA rather than UNDERFLOW.
            if (*q < 0x20 && *q != '\t') textLine = false;
            if (*q > 0x7E) textLine = false;
        }
        if (base64Line)
            bodyStart = p;  // bare base64 without armour
        else
            return textLine ? CRYPT_ERROR_UNDERFLOW : CRYPT_ERROR_BADDATA;
    }
    std::vector<unsigned char> der = DecodeBase64(bodyStart, end);
    // The decoded bytes go through the same DER path as binary input, so trailing bytes after the
    // object are ignored there too.
    if (der.empty()) return CRYPT_ERROR_BADDATA;
    return ImportDer(der.data(), der.size(), out);
}

}  // namespace

// Unlike Import, this accepts certificates only, with no fallback to requests. It returns null on
// any failure.
std::shared_ptr<CertObject> CertificateFromDer(const unsigned char *der, size_t len)
{
    if (der == nullptr) return nullptr;
    const size_t length = OuterDerLength(der, len);
    if (length == 0) return nullptr;
    auto cert = ParseCertificate(der, length);
    if (!cert || !WithinReadLimits(*cert)) return nullptr;
    return cert;
}

}  // namespace cryptlayer

using namespace cryptlayer;

extern "C" int cryptExportCert(void *certObject, int certObjectMaxLength, int *certObjectLength,
                               CRYPT_CERTFORMAT_TYPE certFormatType, CRYPT_CERTIFICATE certificate)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    if (certObject != nullptr && certObjectMaxLength < kMinExportBuffer) return CRYPT_ERROR_PARAM2;
    if (certObjectLength == nullptr) return CRYPT_ERROR_PARAM3;
    if (certFormatType != CRYPT_CERTFORMAT_CERTIFICATE &&
        certFormatType != CRYPT_CERTFORMAT_TEXT_CERTIFICATE)
        return CRYPT_ERROR_PARAM4;
    auto obj = LookupObject(certificate);
    std::shared_ptr<CertObject> cert;
    if (obj && obj->kind == ObjectKind::Certificate) {
        cert = std::static_pointer_cast<CertObject>(obj);
    } else if (obj && obj->kind == ObjectKind::Context) {
        // A key read back with its certificate exports that certificate.
        auto &ctx = static_cast<ContextObject &>(*obj);
        std::lock_guard<std::mutex> lock(ctx.mutex);
        cert = ctx.cert;
    }
    if (!cert) return CRYPT_ERROR_PARAM5;

    std::vector<unsigned char> out;
    {
        std::lock_guard<std::mutex> lock(cert->mutex);
        // Only signed objects that kept their encoding can be exported.
        if (!cert->isSigned || cert->der.empty()) return CRYPT_ERROR_PERMISSION;
        if (certFormatType == CRYPT_CERTFORMAT_CERTIFICATE) {
            out = cert->der;
        } else {
            // Requests and certificates get different armour labels, and Import accepts either
            // one.
            const std::string text = Base64Text(
                cert->der, cert->type == CRYPT_CERTTYPE_CERTREQUEST ? "NEW CERTIFICATE REQUEST"
                                                                     : "CERTIFICATE");
            out.assign(text.begin(), text.end());
        }
    }
    // The output is built under the object's lock, and the lock is released before anything is
    // written to the caller's buffer.
    if (certObject == nullptr) {
        *certObjectLength = static_cast<int>(out.size());
        return CRYPT_OK;
    }
    // A buffer that is too small receives nothing, and the length is set to -1.
    if (out.size() > static_cast<size_t>(certObjectMaxLength)) {
        *certObjectLength = -1;
        return CRYPT_ERROR_OVERFLOW;
    }
    std::memcpy(certObject, out.data(), out.size());
    *certObjectLength = static_cast<int>(out.size());
    return CRYPT_OK;
}

extern "C" int cryptImportCert(const void *certObject, int certObjectLength, CRYPT_USER user,
                               CRYPT_CERTIFICATE *certificate)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    if (certificate == nullptr) return CRYPT_ERROR_PARAM4;
    if (certObjectLength < kMinImport) return CRYPT_ERROR_PARAM2;  // handle left as it was
    *certificate = CRYPT_ERROR;
    if (certObject == nullptr) return CRYPT_ERROR_PARAM1;
    // Only CRYPT_UNUSED is accepted as the user.
    if (user != CRYPT_UNUSED) return CRYPT_ERROR_PARAM3;
    std::shared_ptr<CertObject> cert;
    const int status = Import(static_cast<const unsigned char *>(certObject),
                              static_cast<size_t>(certObjectLength), cert);
    if (status != CRYPT_OK) return status;
    *certificate = RegisterObject(cert);
    return CRYPT_OK;
}
