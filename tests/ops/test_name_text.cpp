// UTF-8 text of the subject's fields: counting characters, cutting between
// characters, and what the library and the job record take of each field,
// checked against the library itself.
#include <gtest/gtest.h>

#include <string>

#include "cert_ops.h"
#include "helper_ops_common.h"
#include "name_text.h"

namespace {

std::string Repeat(const std::string &text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// These are 2-, 3- and 4-byte UTF-8 characters, used to tell character counts from byte counts.
const std::string kE = "\xC3\xA9";            // é
const std::string kCjk = "\xE6\x9D\xB1";      // 東
const std::string kKey = "\xF0\x9F\x94\x90";  // 🔐

TEST(Utf8Text, CharacterCountAndCuts)
{
    // The count is in characters, not bytes, and is -1 for each kind of invalid UTF-8 listed.
    const std::pair<std::string, long> counts[] = {
        {"", 0},
        {"abc", 3},
        {"Z" + kE + "rich", 6},
        {kCjk + kKey + "x", 3},
        {"Z\xFCrich", -1},          // ISO 8859-1
        {"ab\xE6\x9D", -1},         // cut inside a character
        {"\xC0\xAF", -1},           // overlong
        {"\xED\xA0\x80", -1},       // surrogate
        {"\xF4\x90\x80\x80", -1},   // past U+10FFFF
    };
    for (const auto &[text, count] : counts)
        EXPECT_EQ(Utf8CharacterCount(text.data(), text.size()), count) << text;

    struct Cut {
        std::string text;
        size_t max;
        size_t length;
    };
    // The cut length is the longest prefix of at most max bytes that ends between characters. For
    // example "ab"+é with max 3 gives 2, because byte 3 is the first byte of é; two 東 with max 5
    // give 3.
    const Cut cuts[] = {
        {"abcdef", 4, 4},
        {"abc", 4, 3},
        {"ab" + kE, 3, 2},          // not between the two bytes of é
        {"ab" + kE, 4, 4},
        {"a" + kKey + "b", 1, 1},
        {"a" + kKey + "b", 2, 1},
        {"a" + kKey + "b", 4, 1},
        {"a" + kKey + "b", 5, 5},
        {kCjk + kCjk, 5, 3},
        {kCjk, 0, 0},
    };
    for (const Cut &c : cuts)
        EXPECT_EQ(Utf8CutLength(c.text.data(), c.text.size(), c.max), c.length) << c.text << " " << c.max;
}

// Every value the check lets through the library takes; every value it
// stops the library refuses, or the job record cannot hold.
TEST(Utf8Text, SubjectFieldCheckAgreesWithTheLibrary)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    struct Field {
        CRYPT_ATTRIBUTE_TYPE attribute;
        int limit;
    };
    const Field fields[] = {
        {CRYPT_CERTINFO_COMMONNAME, 64},          {CRYPT_CERTINFO_ORGANIZATIONNAME, 64},
        {CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, 64}, {CRYPT_CERTINFO_STATEORPROVINCENAME, 128},
        {CRYPT_CERTINFO_LOCALITYNAME, 128},
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(f.attribute);
        EXPECT_EQ(SubjectFieldLimit(f.attribute), f.limit);
        const size_t n = static_cast<size_t>(f.limit);
        struct Case {
            std::string value;
            SubjectFieldCheck check;
            bool libraryTakes;
        };
        // Repeat(kE, n) has n characters but 2n bytes. 85 東 plus "a" is 86 characters in 256
        // bytes, so it fits only the 128-character fields. 86 東 is 258 bytes, which the record
        // cannot hold even though the library takes it for those fields.
        const Case cases[] = {
            {"Any text: <*> | ` @ !", SubjectFieldCheck::Fits, true},
            {std::string(n, 'a'), SubjectFieldCheck::Fits, true},
            {std::string(n + 1, 'a'), SubjectFieldCheck::TooLong, false},
            {Repeat(kE, n), SubjectFieldCheck::Fits, true},
            {Repeat(kE, n + 1), SubjectFieldCheck::TooLong, false},
            {Repeat(kKey, 64), SubjectFieldCheck::Fits, true},  // 256 bytes
            // Within the characters but not the record's 256 bytes.
            {Repeat(kCjk, 85) + "a", n == 128 ? SubjectFieldCheck::Fits : SubjectFieldCheck::TooLong, n == 128},
            {Repeat(kCjk, 86), SubjectFieldCheck::TooLong, n == 128},
            {"Z\xFCrich", SubjectFieldCheck::RefusedCharacter, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value);
            EXPECT_EQ(CheckSubjectField(f.attribute, c.value.c_str()), c.check);
            CRYPT_CERTIFICATE cert = CRYPT_ERROR;
            // A fresh certificate object is used for every value, so an accepted value cannot
            // affect the next attempt.
            ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), 0);
            const int status =
                cryptSetAttributeString(cert, f.attribute, c.value.data(), static_cast<int>(c.value.size()));
            EXPECT_EQ(status == CRYPT_OK, c.libraryTakes) << status;
            cryptDestroyCert(cert);
        }
    }

    // The e-mail address: 255 characters, ASCII letters, digits and a few signs.
    EXPECT_EQ(SubjectFieldLimit(CRYPT_CERTINFO_RFC822NAME), 255);
    const std::string domain = "@example.test";
    // The 255-character limit counts the whole address, domain included. The library must refuse
    // exactly the values the check refuses.
    const std::pair<std::string, SubjectFieldCheck> emails[] = {
        {"a.b-c_d+e~f!#$%&'()/;=?@example.test", SubjectFieldCheck::Fits},
        {std::string(255 - domain.size(), 'a') + domain, SubjectFieldCheck::Fits},
        {std::string(256 - domain.size(), 'a') + domain, SubjectFieldCheck::TooLong},
        {"a`b@example.test", SubjectFieldCheck::RefusedCharacter},
        {"a|b@example.test", SubjectFieldCheck::RefusedCharacter},
        {"a\"b*c@example.test", SubjectFieldCheck::RefusedCharacter},
        {"a\tb@example.test", SubjectFieldCheck::RefusedCharacter},
        {"a\x7F" "b@example.test", SubjectFieldCheck::RefusedCharacter},
        {"m" + kE + "l@example.test", SubjectFieldCheck::RefusedCharacter},
    };
    for (const auto &[value, check] : emails) {
        SCOPED_TRACE(value);
        EXPECT_EQ(CheckSubjectField(CRYPT_CERTINFO_RFC822NAME, value.c_str()), check);
        CRYPT_CERTIFICATE cert = CRYPT_ERROR;
        ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTREQUEST), 0);
        const int status = cryptSetAttributeString(cert, CRYPT_CERTINFO_RFC822NAME, value.data(),
                                                   static_cast<int>(value.size()));
        EXPECT_EQ(status == CRYPT_OK, check == SubjectFieldCheck::Fits) << status;
        cryptDestroyCert(cert);
    }
}

}  // namespace
