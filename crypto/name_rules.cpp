// The rules for the text of names (name_rules.h).
#include "name_rules.h"

#include "crypt_api.h"

#include <cstdint>
#include <cstring>

namespace cryptlayer {

std::optional<size_t> Utf8Characters(const unsigned char *p, size_t n)
{
    size_t count = 0;
    // The loop's increment adds one character per pass, including the ASCII case, whose continue
    // still runs ++count.
    for (size_t i = 0; i < n; ++count) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        uint32_t code = 0, lowest = 0;
        // The lead byte sets the form: 110xxxxx starts two bytes, 1110xxxx three and 11110xxx
        // four. A continuation byte or a byte of 0xF8 and above fails at once.
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, lowest = 0x10000;
        } else {
            return std::nullopt;
        }
        // n - i - 1 is the number of bytes after the lead, written so that nothing can overflow.
        // For example, a lead at i = 3 with n = 5 leaves 1 byte, so a three-byte form fails.
        if (n - i - 1 < extra) return std::nullopt;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = p[i + k];
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        // lowest refuses overlong forms. For C0 80, code is 0, which is below 0x80, so it fails.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        i += extra + 1;
    }
    return count;
}

std::optional<TextLimits> NameTextLimits(int attribute)
{
    switch (attribute) {
    case CRYPT_CERTINFO_COUNTRYNAME: return TextLimits{2, 2};
    case CRYPT_CERTINFO_STATEORPROVINCENAME:
    case CRYPT_CERTINFO_LOCALITYNAME: return TextLimits{1, 128};
    case CRYPT_CERTINFO_ORGANIZATIONNAME:
    case CRYPT_CERTINFO_ORGANIZATIONALUNITNAME:
    case CRYPT_CERTINFO_COMMONNAME: return TextLimits{1, 64};
    case CRYPT_CERTINFO_RFC822NAME: return TextLimits{8, 255};
    default: return std::nullopt;
    }
}

bool EmailAddressByte(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero, so without c != 0 a zero byte would pass.
    return c != 0 && std::strchr("!#$%&'()+,-./;=?@_~", c) != nullptr;
}

}  // namespace cryptlayer
