// Text of a subject's fields is UTF-8, as the window layer hands it over and
// the library takes it: helpers to count and cut such text, and what the
// library and the job record take of each field.
#pragma once

#include <cstddef>

#include "crypt_api.h"

// The number of characters of a UTF-8 text of `length` bytes; -1 when the
// bytes are not well-formed UTF-8.
long Utf8CharacterCount(const char *text, std::size_t length);

// The length of the longest start of a text of `length` bytes that has at
// most `max` bytes and does not end inside a character.
std::size_t Utf8CutLength(const char *text, std::size_t length, std::size_t max);

// Bytes of a text field of the job record, without its terminating zero.
inline constexpr std::size_t kSubjectFieldBytes = 256;

// The most characters the library takes in a subject field: 64 for the
// common name, organization and organizational unit, 128 for the state or
// province and the locality, 255 for the e-mail address; 0 for any other
// attribute.
int SubjectFieldLimit(CRYPT_ATTRIBUTE_TYPE attribute);

enum class SubjectFieldCheck {
    Fits,              // the library and the job record take it
    TooLong,           // more characters than the library takes, or more
                       // bytes than the job record's field holds
    RefusedCharacter   // not UTF-8, or (e-mail) a character the library
                       // refuses in an address
};

// What becomes of a non-empty subject field (zero-terminated) given to the
// library. The e-mail address's lower limit of 8 characters is not looked at.
SubjectFieldCheck CheckSubjectField(CRYPT_ATTRIBUTE_TYPE attribute, const char *text);
