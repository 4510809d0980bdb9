// The rules the crypto layer applies to the text of names: name components
// and e-mail addresses are well-formed UTF-8 with a bounded number of
// characters, and an e-mail address holds only a small set of ASCII
// characters. The layer refuses text that breaks them with its status codes;
// code above the layer checks text against the same rules before handing it
// over. Not part of the public interface (crypt_api.h).
#pragma once

#include <cstddef>
#include <optional>

namespace cryptlayer {

// The number of characters of well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF); nullopt for anything else.
std::optional<size_t> Utf8Characters(const unsigned char *p, size_t n);

// The fewest and the most characters the layer takes in a text attribute.
struct TextLimits {
    size_t fewest;
    size_t most;
};

// The limits of a name component or of the e-mail address
// (CRYPT_CERTINFO_RFC822NAME): the country exactly 2, the state or province
// and the locality 1 to 128, the organization, the organizational unit and
// the common name 1 to 64, the e-mail address 8 to 255. nullopt for any
// other attribute.
std::optional<TextLimits> NameTextLimits(int attribute);

// Whether an e-mail address may hold the byte: ASCII letters and digits and
// the signs !#$%&'()+,-./;=?@_~
bool EmailAddressByte(unsigned char c);

}  // namespace cryptlayer
