// UTF-8 text of the subject's fields. Whether text is UTF-8, how many
// characters a field may hold and which characters an e-mail address may
// hold are the crypto layer's rules (name_rules.h).
#include "name_text.h"

#include <cstring>
#include <optional>

#include "name_rules.h"

namespace {

bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

}  // namespace

long Utf8CharacterCount(const char *text, std::size_t length)
{
    const std::optional<std::size_t> count =
        cryptlayer::Utf8Characters(reinterpret_cast<const unsigned char *>(text), length);
    return count ? static_cast<long>(*count) : -1;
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
    // The country comes from the page's list of countries, not from typed
    // text: like any attribute other than the typed fields, it has no limit.
    if (attribute == CRYPT_CERTINFO_COUNTRYNAME)
        return 0;
    const std::optional<cryptlayer::TextLimits> limits = cryptlayer::NameTextLimits(attribute);
    return limits ? static_cast<int>(limits->most) : 0;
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
            if (!cryptlayer::EmailAddressByte(static_cast<unsigned char>(text[i])))
                return SubjectFieldCheck::RefusedCharacter;
    return SubjectFieldCheck::Fits;
}
