// UTF-8 text of the subject's fields.
#include "name_text.h"

#include <cstdint>
#include <cstring>

namespace {

bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Characters an e-mail address may hold in the library: ASCII letters and
// digits and these signs.
bool EmailCharacter(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != 0 && std::strchr("!#$%&'()+,-./;=?@_~", c) != nullptr;
}

}  // namespace

long Utf8CharacterCount(const char *text, std::size_t length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    long count = 0;
    for (std::size_t i = 0; i < length; ++count) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        uint32_t code = 0, lowest = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, lowest = 0x10000;
        } else {
            return -1;
        }
        if (length - i - 1 < extra)
            return -1;
        for (std::size_t k = 1; k <= extra; ++k) {
            if (!IsContinuation(p[i + k]))
                return -1;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return -1;
        i += extra + 1;
    }
    return count;
}

std::size_t Utf8CutLength(const char *text, std::size_t length, std::size_t max)
{
    if (length <= max)
        return length;
    // Step back over the continuation bytes of the character that the cut
    // would split (at most three of them).
    std::size_t cut = max;
    while (cut > 0 && max - cut < 3 && IsContinuation(static_cast<unsigned char>(text[cut])))
        --cut;
    return IsContinuation(static_cast<unsigned char>(text[cut])) ? max : cut;
}

int SubjectFieldLimit(CRYPT_ATTRIBUTE_TYPE attribute)
{
    switch (attribute) {
    case CRYPT_CERTINFO_COMMONNAME:
    case CRYPT_CERTINFO_ORGANIZATIONNAME:
    case CRYPT_CERTINFO_ORGANIZATIONALUNITNAME:
        return 64;
    case CRYPT_CERTINFO_STATEORPROVINCENAME:
    case CRYPT_CERTINFO_LOCALITYNAME:
        return 128;
    case CRYPT_CERTINFO_RFC822NAME:
        return 255;
    default:
        return 0;
    }
}

SubjectFieldCheck CheckSubjectField(CRYPT_ATTRIBUTE_TYPE attribute, const char *text)
{
    const std::size_t bytes = std::strlen(text);
    const long characters = Utf8CharacterCount(text, bytes);
    if (characters < 0)
        return SubjectFieldCheck::RefusedCharacter;
    if (characters > SubjectFieldLimit(attribute) || bytes > kSubjectFieldBytes)
        return SubjectFieldCheck::TooLong;
    if (attribute == CRYPT_CERTINFO_RFC822NAME)
        for (std::size_t i = 0; i < bytes; ++i)
            if (!EmailCharacter(static_cast<unsigned char>(text[i])))
                return SubjectFieldCheck::RefusedCharacter;
    return SubjectFieldCheck::Fits;
}
