// Certificate import on arbitrary bytes: must never crash or hang. What is
// imported is also read and exported, as the certificate report does.
#include "crypt_api.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A function-local static is set once, so cryptInit runs on the first input only and every
    // later input reuses its status. The 1u << 20 cap (1,048,576 bytes) keeps the size within int
    // for the cast below.
    static const int started = cryptInit();
    if (started != CRYPT_OK || size > (1u << 20)) return 0;

    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    // A failed import leaves nothing to release, so the input ends here; from here on every path
    // reaches cryptDestroyCert.
    if (cryptImportCert(data, static_cast<int>(size), CRYPT_UNUSED, &cert) != CRYPT_OK) return 0;

    static const int attributes[] = {
        CRYPT_CERTINFO_COMMONNAME, CRYPT_CERTINFO_COUNTRYNAME, CRYPT_CERTINFO_STATEORPROVINCENAME,
        CRYPT_CERTINFO_LOCALITYNAME, CRYPT_CERTINFO_ORGANIZATIONNAME,
        CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, CRYPT_CERTINFO_RFC822NAME,
        CRYPT_CERTINFO_VALIDFROM, CRYPT_CERTINFO_VALIDTO, CRYPT_CERTINFO_SERIALNUMBER,
        CRYPT_CERTINFO_FINGERPRINT_SHA, CRYPT_CERTINFO_FINGERPRINT_MD5};
    std::vector<unsigned char> buffer;
    for (int selection : {CRYPT_CERTINFO_SUBJECTNAME, CRYPT_CERTINFO_ISSUERNAME}) {
        // Selecting the subject name and then the issuer name makes the same attribute list below
        // read each name in turn.
        cryptSetAttribute(cert, selection, CRYPT_UNUSED);
        for (int attribute : attributes) {
            int length = 0;
            // A null buffer asks only for the length; a negative length is skipped because
            // converting it to size_t would ask resize for a huge size.
            if (cryptGetAttributeString(cert, attribute, nullptr, &length) != CRYPT_OK || length < 0)
                continue;
            // One byte is added beyond the reported length.
            buffer.resize(static_cast<size_t>(length) + 1);
            cryptGetAttributeString(cert, attribute, buffer.data(), &length);
        }
    }
    int value = 0;
    for (int attribute : {CRYPT_CERTINFO_CERTTYPE, CRYPT_CERTINFO_SELFSIGNED,
                          CRYPT_CERTINFO_KEYUSAGE, CRYPT_CERTINFO_CA})
        cryptGetAttribute(cert, attribute, &value);
    for (int format : {CRYPT_CERTFORMAT_CERTIFICATE, CRYPT_CERTFORMAT_TEXT_CERTIFICATE}) {
        int length = 0;
        if (cryptExportCert(nullptr, 0, &length, format, cert) != CRYPT_OK) continue;
        // The buffer is never below 256 bytes, so a reported length of 40 still gets 256.
        buffer.resize(static_cast<size_t>(length < 256 ? 256 : length));
        cryptExportCert(buffer.data(), static_cast<int>(buffer.size()), &length, format, cert);
    }
    cryptDestroyCert(cert);
    return 0;
}
