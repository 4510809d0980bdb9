// Host-key fingerprints (SSHv1 and SSHv2, MD5) and the host-key report.
#include "cert_ops.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kReportSize = 2052;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

struct Part {
    const unsigned char *data;
    size_t length;
};

// MD5 over the parts in order, as one computation.
bool Md5(const Part *parts, size_t count, unsigned char out[16])
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (parts[i].length > 0 && EVP_DigestUpdate(ctx.get(), parts[i].data, parts[i].length) != 1)
            return false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == 16;
}

// The length field of an SSH mpint for an unsigned big-endian value without
// leading zero bytes: a zero byte goes in front when the top bit is set.
struct Mpint {
    unsigned char prefix[5];
    size_t prefixLength;
};

Mpint MakeMpint(const unsigned char *value, size_t length)
{
    const bool pad = length > 0 && (value[0] & 0x80) != 0;
    const size_t total = length + (pad ? 1 : 0);
    Mpint m{{static_cast<unsigned char>(total >> 24), static_cast<unsigned char>(total >> 16),
             static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total), 0},
            pad ? 5u : 4u};
    return m;
}

// Reads an RSA public key component (unsigned big-endian) from the context.
bool ReadComponent(CRYPT_CONTEXT key, CRYPT_ATTRIBUTE_TYPE attribute, unsigned char *buffer,
                   int size, int *length)
{
    int needed = 0;
    if (cryptGetAttributeString(key, attribute, nullptr, &needed) != CRYPT_OK || needed <= 0 ||
        needed > size)
        return false;
    *length = 0;
    return cryptGetAttributeString(key, attribute, buffer, length) == CRYPT_OK &&
           *length > 0 && *length <= size;
}

// The fingerprint of the given type of the key, as text; "n/a" when the key's
// modulus and exponent cannot be had. Gives 0 or a negative status.
int32_t FingerprintText(CRYPT_CONTEXT key, int type, char *text)
{
    unsigned char modulus[1024];
    unsigned char exponent[64];
    int modulusLength = 0;
    int exponentLength = 0;
    unsigned char digest[16];
    if (!ReadComponent(key, CRYPT_CTXINFO_RSA_MODULUS, modulus, sizeof(modulus), &modulusLength) ||
        !ReadComponent(key, CRYPT_CTXINFO_RSA_EXPONENT, exponent, sizeof(exponent),
                       &exponentLength) ||
        ComputeSshFingerprint(modulus, modulusLength, exponent, exponentLength, type, digest) !=
            0) {
        std::strcpy(text, "n/a");
        return CRYPT_ERROR_NOTFOUND;
    }
    FormatHexBytes(text, digest, sizeof(digest));
    return CRYPT_OK;
}

}  // namespace

int32_t ComputeSshFingerprint(const unsigned char *modulus, int modulusLength,
                              const unsigned char *exponent, int exponentLength, int type,
                              unsigned char out[16])
{
    if (type != 1 && type != 2)
        return -1;
    if (modulusLength < 0 || exponentLength < 0)
        return -1;
    const size_t n = static_cast<size_t>(modulusLength);
    const size_t e = static_cast<size_t>(exponentLength);
    unsigned char digest[16];

    if (type == 1) {
        // SSHv1: the modulus followed by the exponent, no length fields.
        const Part parts[] = {{modulus, n}, {exponent, e}};
        if (!Md5(parts, 2, digest))
            return -1;
    } else {
        // SSHv2: the "ssh-rsa" public-key blob, e and n as mpints.
        static const unsigned char kKeyType[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
        const Mpint me = MakeMpint(exponent, e);
        const Mpint mn = MakeMpint(modulus, n);
        const Part parts[] = {{kKeyType, sizeof(kKeyType)},
                              {me.prefix, me.prefixLength},
                              {exponent, e},
                              {mn.prefix, mn.prefixLength},
                              {modulus, n}};
        if (!Md5(parts, 5, digest))
            return -1;
    }
    std::memcpy(out, digest, sizeof(digest));
    return 0;
}

int32_t BuildHostKeyReport(char **report, CRYPT_CONTEXT key)
{
    char *text = static_cast<char *>(std::calloc(kReportSize, 1));
    *report = text;
    if (text == nullptr)
        return CRYPT_ERROR_MEMORY;

    char fingerprint[48];
    size_t used = 0;
    used += static_cast<size_t>(
        std::snprintf(text + used, kReportSize - used, "--- Host Key's Fingerprints ---\r\n"));
    FingerprintText(key, 1, fingerprint);
    used += static_cast<size_t>(
        std::snprintf(text + used, kReportSize - used, "SSHv1: %s\r\n", fingerprint));
    const int32_t status = FingerprintText(key, 2, fingerprint);
    std::snprintf(text + used, kReportSize - used, "SSHv2: %s\r\n", fingerprint);
    return status;
}
