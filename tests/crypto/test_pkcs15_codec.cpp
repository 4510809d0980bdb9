// The PKCS #15 key-file codec against the reference library's files.
#include "crypt_api.h"
#include "helper_keyset_common.h"
#include "pkcs15.h"
#include "pkcs15_der.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

using namespace cryptlayer;
using namespace keyset_test;
namespace p15 = cryptlayer::pkcs15;

namespace {

// Keeps only hex digit characters, so spaces and colons are skipped, then turns each pair into one
// byte. For example, "68 90" becomes the digits "6890" and then {0x68, 0x90}. A lone trailing
// digit is dropped, because a pair is taken only while i + 1 is inside the string.
Bytes FromHex(const std::string &s) {
    Bytes out;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Signs a fixed message with SHA-256 under priv and checks the signature under pub. The result is
// true only when all four OpenSSL calls return 1. The message length counts its terminating NUL on
// both sides, so signer and verifier hash the same bytes.
bool SignatureVerifies(EVP_PKEY *priv, EVP_PKEY *pub) {
    static const unsigned char msg[] = "key file test";
    unsigned char sig[1024];
    size_t sigLen = sizeof sig;
    EVP_MD_CTX *s = EVP_MD_CTX_new();
    // The && chain stops at the first failing call. Because ok is carried into the verify
    // expression, verification is not attempted after a failed sign.
    bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, priv) == 1 &&
              EVP_DigestSign(s, sig, &sigLen, msg, sizeof msg) == 1;
    // Each context is freed whatever the outcome, before the next one is made.
    EVP_MD_CTX_free(s);
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    ok = ok && EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
         EVP_DigestVerify(v, sig, sigLen, msg, sizeof msg) == 1;
    EVP_MD_CTX_free(v);
    return ok;
}

// The parse status is checked without stopping the test, and the file name is attached to any
// failure message. The KeyFile is returned either way.
p15::KeyFile ParseFixture(const std::string &name) {
    const Bytes data = ReadBytes(Fixture(name));
    p15::KeyFile file;
    EXPECT_EQ(p15::ParseKeyFile(data.data(), data.size(), file), CRYPT_OK) << name;
    return file;
}

int Decrypt(const p15::Personality &p, const std::string &pw, PkeyPtr &key) {
    // The password goes in as raw bytes with the length of the std::string, so no terminator is
    // included.
    return p15::DecryptPrivateKey(p, reinterpret_cast<const unsigned char *>(pw.data()), pw.size(), key);
}

// The random values a file's protection was made with, so that the writer
// can reproduce the file.
p15::ProtectionRandom RandomOf(const p15::Personality &p, const std::string &pw) {
    // Reads the file's protection parameters: salt, both IVs, PRF, iteration count, KEK cipher and
    // the wrapped key.
    p15::ProtectionInfo info;
    EXPECT_EQ(p15::ReadProtection(p, info), CRYPT_OK);
    p15::ProtectionRandom r;
    r.salt = info.salt;
    r.kekIv = info.kekIv;
    r.contentIv = info.contentIv;
    // Derives the 24-byte KEK from the password with the file's own PRF, salt and iteration count,
    // then unwraps the stored key into r.cek. The salt, both IVs and the content key are what the
    // writer needs to re-create identical protection.
    SecureBytes kek(24);
    EXPECT_TRUE(p15::Pbkdf2(info.prf, reinterpret_cast<const unsigned char *>(pw.data()), pw.size(),
                            info.salt.data(), info.salt.size(), info.iterations, kek.v.data(), 24));
    EXPECT_EQ(p15::UnwrapKey(info.kekCipher, kek.v.data(), info.kekIv.data(), info.encryptedKey.data(),
                             info.encryptedKey.size(), r.cek),
              CRYPT_OK);
    return r;
}

// ---- every fixture opens with its password ----------------------------------

struct FixtureCase {
    const char *file;
    const char *password;
    const char *modulusSha1;  // null: only checked against the public half
    // Expected personality iD as colon-separated hex in Hex's format; null skips the comparison.
    const char *id;
    const char *certFile;     // null: no certificate
    // Expected SHA-1 of the stored certificate; null skips the hash check.
    const char *certSha1;
    // Expected key size as reported by EVP_PKEY_get_bits.
    int bits;
    // Compared with HasCertificate(). It is independent of certFile: server.p15 has a certificate
    // but no separate .crt file, so it is checked only by hash.
    bool hasCert;
};

// For the older-release directory entries, the modulus, iD and certificate hash are null, so those
// files are checked only through the public-half match and the sign/verify round trip.
const FixtureCase kFixtures[] = {
    {"ca-root.p15", "fixture-ca-pw", "4E:96:D9:13:55:E6:BA:7C:7C:68:7A:9C:30:37:8C:E0:B1:36:F1:4F",
     "D4:05:1F:EA:8B:D8:BB:F6:8B:C1:93:98:DF:B8:3F:99:A0:19:6D:00", "ca-root.crt",
     "70:37:50:C5:7D:19:86:FE:03:A6:90:58:8B:E5:94:74:83:EB:3C:E2", 1024, true},
    {"host-key.p15", "fixture-server-pw", "56:00:1E:91:53:25:72:20:5D:D1:B3:3C:8E:E7:C7:C9:27:7A:07:8B",
     "22:6E:CC:61:90:7C:B3:5E:57:4E:FD:02:01:04:7F:BD:E1:6F:56:41", nullptr, nullptr, 1024, false},
    {"request-key.p15", "fixture-server-pw", "28:1E:85:2C:D6:B9:46:03:FF:3B:D2:AB:BC:04:3A:92:02:E0:8D:DE",
     "8B:5B:98:D6:C3:CD:95:4C:EA:1D:78:9A:51:7B:EC:EE:41:03:0D:BD", nullptr, nullptr, 1024, false},
    {"request-imported.p15", "fixture-server-pw", "28:1E:85:2C:D6:B9:46:03:FF:3B:D2:AB:BC:04:3A:92:02:E0:8D:DE",
     "8B:5B:98:D6:C3:CD:95:4C:EA:1D:78:9A:51:7B:EC:EE:41:03:0D:BD", "request-signed.crt",
     "30:B3:E4:EC:F5:80:72:8C:04:A8:63:65:D3:66:2A:84:66:D1:BC:E0", 1024, true},
    {"server.p15", "fixture-server-pw", "4D:80:66:F5:00:52:E9:BB:DB:6F:B1:30:FE:F7:D2:77:EF:23:54:F8",
     "B4:AB:81:29:83:24:A8:E3:78:75:84:51:22:7C:05:7E:1E:F6:F0:FB", nullptr,
     "4D:AE:41:7D:60:E5:7D:7D:90:97:AC:8F:3A:E4:B0:CC:6D:85:7F:DC", 1024, true},
    {"default-settings.p15", "fixture-server-pw", "DD:55:0D:34:5F:58:51:51:AF:ED:12:6D:E2:8D:66:C6:EB:D4:DC:08",
     "29:7F:A4:DC:AE:D9:81:77:03:99:E9:C1:E0:95:4F:7F:2D:EC:81:90", nullptr,
     "38:D1:7D:A4:EF:4D:67:7E:DE:E2:E5:4B:25:EA:99:6D:A4:C9:68:7F", 1536, true},
    {"older-release.p15", "fixture-ca-pw", "C6:15:4C:03:6A:26:17:07:14:0A:5F:FF:84:04:30:EB:E4:E3:14:27",
     "7E:95:F7:8F:1F:4A:94:76:99:DA:A4:AD:CF:45:D4:24:88:24:E7:73", "older-release.crt",
     "1F:3C:A0:DE:69:F2:3F:F2:1A:12:E2:D1:88:ED:EC:F7:6C:A5:2D:1E", 1024, true},
    {"older-release/ca-root.p15", "fixture-ca-pw", nullptr, nullptr, "older-release/ca-root.crt", nullptr, 1024, true},
    {"older-release/host-key.p15", "fixture-server-pw", nullptr, nullptr, nullptr, nullptr, 1024, false},
    {"older-release/request-key.p15", "fixture-server-pw", nullptr, nullptr, nullptr, nullptr, 1024, false},
    {"older-release/server.p15", "fixture-server-pw", nullptr, nullptr, nullptr, nullptr, 1024, true},
};

TEST(Pkcs15Codec, EveryFixtureOpensWithItsPassword) {
    for (const FixtureCase &c : kFixtures) {
        SCOPED_TRACE(c.file);
        const p15::KeyFile file = ParseFixture(c.file);
        // ASSERT inside the loop ends the whole test, not just the current fixture, because a
        // missing personality makes the indexing below invalid.
        ASSERT_EQ(file.personalities.size(), 1u);
        const p15::Personality &p = file.personalities[0];
        EXPECT_EQ(p.label, "Private key");
        // Holds for every fixture: the iD must equal the SHA-1 of the stored SubjectPublicKeyInfo.
        // Both sides are formatted as hex strings.
        EXPECT_EQ(Sha1Hex(p.spki), Hex(p.id));  // iD = SHA-1 of the public key
        if (c.id) {
            EXPECT_EQ(Hex(p.id), c.id);
        }

        PkeyPtr key;
        // A failed decryption aborts, since key would be empty for the checks that follow.
        ASSERT_EQ(Decrypt(p, c.password, key), CRYPT_OK);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
        if (c.modulusSha1) {
            EXPECT_EQ(ModulusSha1(key.get()), c.modulusSha1);
        }
        // The private key belongs to the stored public half and can sign.
        const unsigned char *sp = p.spki.data();
        // d2i_PUBKEY advances sp, so a copy of the data pointer is passed rather than p.spki
        // itself. The length is cast because the API takes long.
        PkeyPtr pub(d2i_PUBKEY(nullptr, &sp, static_cast<long>(p.spki.size())));
        ASSERT_TRUE(pub);
        // EVP_PKEY_eq returns 1 only when the decrypted key and the stored public key match.
        EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1);
        // A sign/verify round trip checks that the private key actually works, beyond the
        // comparison above.
        EXPECT_TRUE(SignatureVerifies(key.get(), pub.get()));

        if (c.certFile) {
            // The embedded certificate must be byte-identical to the separate .crt fixture.
            EXPECT_EQ(p.certDer, ReadBytes(Fixture(c.certFile)));
        }
        if (c.certSha1) {
            EXPECT_EQ(Sha1Hex(p.certDer), c.certSha1);
        }
        EXPECT_EQ(p.HasCertificate(), c.hasCert);
    }
}

// These three files are covered by the other tests as the compatible form 0xA2 (older-release),
// the authenticated form 0xA4 (host-key) and the default-settings file. A wrong password must give
// CRYPT_ERROR_WRONGKEY for each of them.
TEST(Pkcs15Codec, WrongPasswordIsWrongKeyInBothForms) {
    for (const char *name : {"older-release.p15", "host-key.p15", "default-settings.p15"}) {
        SCOPED_TRACE(name);
        const p15::KeyFile file = ParseFixture(name);
        PkeyPtr key;
        EXPECT_EQ(Decrypt(file.personalities[0], "not-the-password", key), CRYPT_ERROR_WRONGKEY);
        // On failure, no key object may be handed back.
        EXPECT_FALSE(key);
    }
}

// ---- the published test vectors ----------------------------------------------

TEST(Pkcs15Codec, CompatibleFormTestVectors) {
    const std::string pw = "fixture-ca-pw";
    const Bytes salt = FromHex("68 90 06 94 63 E6 19 21");
    const Bytes kekExpect = FromHex("9F F6 68 0B F6 94 DA AB 8F B1 B1 AA 34 6C EA D3 D8 C4 90 85 7A D6 0F E4");
    const Bytes kekIv = FromHex("A7 71 39 BD DB 0D 1C 5B");
    const Bytes wrapped = FromHex("1A CA 23 BB E8 F7 59 B4 42 F0 9E 79 AE E6 EA 8E 68 A8 E7 C3 59 5D 71 D2 A5 EF 4B 9D D2 F8 D7 06");
    const Bytes cek = FromHex("C4 C8 D5 07 4A 37 DC 9D EF 6E AB 1C D6 F7 4F 02 20 91 89 7C 34 E3 04 26");

    Bytes kek(24);
    // PBKDF2 with HMAC-SHA1, 1000 iterations and this salt must give exactly the expected 24-byte
    // KEK, which is the key length of the triple-DES cipher used below.
    ASSERT_TRUE(p15::Pbkdf2(EVP_sha1(), reinterpret_cast<const unsigned char *>(pw.data()), pw.size(),
                            salt.data(), salt.size(), 1000, kek.data(), kek.size()));
    EXPECT_EQ(Hex(kek), Hex(kekExpect));

    SecureBytes unwrapped;
    // Unwrapping the 32 wrapped bytes under the KEK and IV yields the 24-byte content key.
    ASSERT_EQ(p15::UnwrapKey(EVP_des_ede3_cbc(), kek.data(), kekIv.data(), wrapped.data(), wrapped.size(), unwrapped), CRYPT_OK);
    EXPECT_EQ(Hex(unwrapped.v), Hex(cek));

    Bytes rewrapped;  // zero padding, as older releases wrote
    // Wrapping the content key again with the same KEK and IV must reproduce the stored bytes
    // exactly. That is only possible because the padding is deterministic.
    ASSERT_TRUE(p15::WrapKey(EVP_des_ede3_cbc(), kek.data(), kekIv.data(), cek.data(), cek.size(), rewrapped));
    EXPECT_EQ(Hex(rewrapped), Hex(wrapped));

    // A wrong KEK fails the check bytes (bit 0 of a DES key byte is parity).
    kek[0] ^= 0x02;
    // The unwrapped buffer is reused. The expected status is WRONGKEY, not BADDATA or OK, because
    // the flipped bit changes the effective key.
    EXPECT_EQ(p15::UnwrapKey(EVP_des_ede3_cbc(), kek.data(), kekIv.data(), wrapped.data(), wrapped.size(), unwrapped),
              CRYPT_ERROR_WRONGKEY);

    // The file holds the same values.
    const p15::KeyFile file = ParseFixture("older-release.p15");
    p15::ProtectionInfo info;
    // Parsing the real file must yield the same salt, iterations, IV and wrapped key as the
    // vectors above, which ties the standalone vectors to the file format.
    ASSERT_EQ(p15::ReadProtection(file.personalities[0], info), CRYPT_OK);
    EXPECT_EQ(info.form, 0xA2);
    EXPECT_EQ(info.salt, salt);
    EXPECT_EQ(info.iterations, 1000);
    EXPECT_EQ(info.kekIv, kekIv);
    EXPECT_EQ(info.encryptedKey, wrapped);
    EXPECT_EQ(Hex(info.contentIv), "F5:7A:71:6D:F2:70:40:C3");
    // Only the size and the first 8 bytes of the ciphertext are pinned.
    ASSERT_EQ(info.ciphertext.size(), 344u);
    EXPECT_EQ(Hex(Bytes(info.ciphertext.begin(), info.ciphertext.begin() + 8)), "89:7F:55:05:D0:DF:21:F5");
}

// Walks the authenticated form's key chain step by step. The password and the file's PRF give a
// 24-byte KEK, the KEK unwraps a 16-byte master key, and one PBKDF2-HMAC-SHA256 iteration over the
// master with the salt "authentication" gives a 32-byte MAC key.
TEST(Pkcs15Codec, AuthenticatedFormTestVectors) {
    const p15::KeyFile file = ParseFixture("host-key.p15");
    p15::ProtectionInfo info;
    ASSERT_EQ(p15::ReadProtection(file.personalities[0], info), CRYPT_OK);
    EXPECT_EQ(info.form, 0xA4);
    EXPECT_EQ(Hex(info.salt), "AA:C8:F4:48:FC:76:FF:86");
    const std::string pw = "fixture-server-pw";
    Bytes kek(24);
    ASSERT_TRUE(p15::Pbkdf2(info.prf, reinterpret_cast<const unsigned char *>(pw.data()), pw.size(),
                            info.salt.data(), info.salt.size(), info.iterations, kek.data(), kek.size()));
    EXPECT_EQ(Hex(kek), Hex(FromHex("1E 03 E4 28 73 33 39 35 1F 43 1E 78 D4 82 78 EA 0C B0 B1 6E F7 67 76 6C")));
    SecureBytes master;
    ASSERT_EQ(p15::UnwrapKey(info.kekCipher, kek.data(), info.kekIv.data(), info.encryptedKey.data(),
                             info.encryptedKey.size(), master),
              CRYPT_OK);
    EXPECT_EQ(Hex(master.v), Hex(FromHex("5A 35 56 00 97 01 06 21 87 02 9C C8 99 C5 D4 A9")));
    Bytes macKey(32);
    // sizeof kAuth - 1 leaves out the terminating NUL, so the salt is exactly the 14 letters.
    const char kAuth[] = "authentication";
    ASSERT_TRUE(p15::Pbkdf2(EVP_sha256(), master.v.data(), master.v.size(), reinterpret_cast<const unsigned char *>(kAuth),
                            sizeof kAuth - 1, 1, macKey.data(), macKey.size()));
    EXPECT_EQ(Hex(macKey), Hex(FromHex("09 7A 56 B1 4E 11 A5 BA 41 82 B3 52 93 1F 46 4B AF 88 3A 0F F1 C0 EF AA B8 14 0F CB 0C D6 18 E2")));
    // The MAC read from the file is compared with a fixed value. It is not recomputed here.
    EXPECT_EQ(Hex(info.mac), Hex(FromHex("DF A8 8C 32 23 FE 89 69 D7 F7 5B 32 70 28 DE B3 FF 28 54 B9 5D DE 0F 22 AA 64 8A BC 27 10 59 90")));
}

// A changed MAC, ciphertext or public half is noticed.
TEST(Pkcs15Codec, TamperedAuthenticatedKeyIsRefused) {
    const Bytes original = ReadBytes(Fixture("host-key.p15"));
    struct Case { size_t offset; int expect; } cases[] = {
        {0x02F7, CRYPT_ERROR_SIGNATURE},  // MAC
        {0x0200, CRYPT_ERROR_SIGNATURE},  // ciphertext
    };
    for (const Case &c : cases) {
        Bytes data = original;
        // Flipping the lowest bit changes only a value, not the DER structure, so parsing must
        // still succeed. Decryption with the right password must then report
        // CRYPT_ERROR_SIGNATURE.
        data[c.offset] ^= 0x01;
        p15::KeyFile file;
        ASSERT_EQ(p15::ParseKeyFile(data.data(), data.size(), file), CRYPT_OK);
        PkeyPtr key;
        EXPECT_EQ(Decrypt(file.personalities[0], "fixture-server-pw", key), c.expect) << c.offset;
    }
}

// ---- the writer reproduces the older releases' files ------------------------

struct RewriteCase {
    const char *file;
    const char *password;
    // Set only for files whose key ID bytes must be copied from the original before comparing.
    bool pgpIdWithKeyTime = false;
};

// For each file: decrypt it, recover its random values, rebuild the personality from the key with
// those values, add the certificate as a second step, encode, and require identical bytes. The
// comparison is done on hex strings so a mismatch prints readably.
TEST(Pkcs15Codec, WriterReproducesOlderReleaseFilesByteForByte) {
    const RewriteCase cases[] = {
        {"older-release/host-key.p15", "fixture-server-pw"},
        {"older-release/request-key.p15", "fixture-server-pw"},
        {"older-release/ca-root.p15", "fixture-ca-pw"},
        {"older-release/server.p15", "fixture-server-pw", true},
        {"older-release.p15", "fixture-ca-pw"},
    };
    for (const RewriteCase &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes original = ReadBytes(Fixture(c.file));
        const p15::KeyFile parsed = ParseFixture(c.file);
        const p15::Personality &old = parsed.personalities[0];
        PkeyPtr key;
        ASSERT_EQ(Decrypt(old, c.password, key), CRYPT_OK);
        // Without these values the writer would draw a fresh salt and IVs, and the output could
        // not match byte for byte.
        const p15::ProtectionRandom random = RandomOf(old, c.password);

        p15::KeyFile rebuilt;
        rebuilt.personalities.emplace_back();
        // strlen is used because the password here is a C string.
        ASSERT_EQ(p15::MakeKeyPersonality(key.get(), "Private key",
                                          reinterpret_cast<const unsigned char *>(c.password),
                                          std::strlen(c.password), rebuilt.personalities[0], &random),
                  CRYPT_OK);
        if (old.HasCertificate()) {
            ASSERT_EQ(p15::AttachCertificate(rebuilt.personalities[0], old.certDer.data(), old.certDer.size()), CRYPT_OK);
        }
        Bytes encoded = p15::EncodeKeyFile(rebuilt);
        if (c.pgpIdWithKeyTime) {
            // Written with key and certificate in one go, the older release
            // put the key's generation time into the OpenPGP key ID
            // (identifier 9); we write creation time 0, as it does when the
            // certificate is added later and as the newer release always does.
            static const unsigned char kId9[] = {0x30, 0x0D, 0x02, 0x01, 0x09, 0x04, 0x08};
            // Returns the offset just past the 7-byte pattern, which is where the 8-byte key ID
            // value starts.
            auto at = [](const Bytes &b) {
                return std::search(b.begin(), b.end(), std::begin(kId9), std::end(kId9)) - b.begin() + 7;
            };
            // Both files must have the field at the same offset; otherwise the copy below would
            // land on different data.
            ASSERT_EQ(at(encoded), at(original));
            // Overwrites our 8 ID bytes with the original's, so only this field is exempt from the
            // byte comparison.
            std::copy_n(original.begin() + at(original), 8, encoded.begin() + at(encoded));
        }
        EXPECT_EQ(Hex(encoded), Hex(original));
    }
}

// The newer release's own certificate-add, reproduced with its [0] wrapper:
// request-imported.p15 is request-key.p15 with request-signed.crt added.
TEST(Pkcs15Codec, CertificateAddKeepsTheProtectedKeyBytes) {
    p15::KeyFile file = ParseFixture("request-key.p15");
    const Bytes cert = ReadBytes(Fixture("request-signed.crt"));
    // The Wrapped form reproduces the newer release's encoding exactly, while the protected key
    // bytes are kept as parsed.
    ASSERT_EQ(p15::AttachCertificate(file.personalities[0], cert.data(), cert.size(), p15::CertValueForm::Wrapped), CRYPT_OK);
    EXPECT_EQ(Hex(p15::EncodeKeyFile(file)), Hex(ReadBytes(Fixture("request-imported.p15"))));

    // Our own form leaves the certificate unwrapped and still reads back.
    p15::KeyFile plain = ParseFixture("request-key.p15");
    ASSERT_EQ(p15::AttachCertificate(plain.personalities[0], cert.data(), cert.size()), CRYPT_OK);
    const Bytes encoded = p15::EncodeKeyFile(plain);
    // The default, unwrapped form is exactly 4 bytes shorter than the Wrapped file.
    EXPECT_EQ(encoded.size() + 4, ReadBytes(Fixture("request-imported.p15")).size());
    p15::KeyFile reread;
    ASSERT_EQ(p15::ParseKeyFile(encoded.data(), encoded.size(), reread), CRYPT_OK);
    // certDer holds the bare certificate whichever form was written.
    EXPECT_EQ(reread.personalities[0].certDer, cert);
    PkeyPtr key;
    // The original password still opens the key, which shows the protected key was carried over
    // unchanged.
    EXPECT_EQ(Decrypt(reread.personalities[0], "fixture-server-pw", key), CRYPT_OK);

    // Another key's certificate does not belong here.
    const Bytes other = ReadBytes(Fixture("ca-root.crt"));
    // The CA certificate is rejected with CRYPT_ERROR_PARAM2, which points at the certificate
    // argument.
    EXPECT_EQ(p15::AttachCertificate(plain.personalities[0], other.data(), other.size()), CRYPT_ERROR_PARAM2);
}

// ---- structure of our own files ------------------------------------------------

// The element tree of a key file with the values that carry meaning (OIDs,
// flags, small integers, labels, the authority flag) and without the random
// or key-dependent ones.
void Skeleton(const unsigned char *p, size_t n, std::string &out, int depth) {
    der::Reader r(p, n);
    while (!r.AtEnd()) {
        der::Tlv t;
        // A malformed element appends "!" and ends this level, so a damaged file cannot produce
        // the same skeleton as a sound one.
        if (!r.Next(t)) {
            out += "!";
            return;
        }
        char buf[16];
        // Each element becomes "depth:tag". For example, a top-level SEQUENCE gives "0:30".
        std::snprintf(buf, sizeof buf, "%d:%02X", depth, t.tag);
        out += buf;
        // Only OIDs, booleans, UTF-8 labels, and bit strings or integers of at most 4 bytes keep
        // their content. Longer integers, such as key material, are omitted because they differ
        // between keys.
        const bool keepValue = t.tag == der::kOid || t.tag == der::kBoolean || t.tag == der::kUtf8String ||
                               (t.tag == der::kBitString && t.len <= 4) || (t.tag == der::kInteger && t.len <= 4);
        if (keepValue) out += "=" + Hex(t.content());
        // Octet strings and times keep only their length. For example, an 8-byte salt shows as
        // "#8", so random values of the same size still compare equal.
        if (t.tag == der::kOctetString || t.tag == der::kGeneralizedTime) out += "#" + std::to_string(t.len);
        out += " ";
        // Bit 0x20 marks a constructed element, such as 0x30 or 0xA0, whose content is walked one
        // level deeper.
        if (t.tag & 0x20) Skeleton(t.value, t.len, out, depth + 1);
    }
}

std::string SkeletonOf(const Bytes &file) {
    std::string out;
    Skeleton(file.data(), file.size(), out, 0);
    return out;
}

TEST(Pkcs15Codec, OwnFilesHaveTheOlderReleasesStructure) {
    EVP_PKEY *key = SharedKey(0);
    const std::string pw = "structure-pw";
    p15::KeyFile file;
    file.personalities.emplace_back();
    // With no ProtectionRandom, the writer draws fresh random values, which is why this test
    // compares structure rather than bytes.
    ASSERT_EQ(p15::MakeKeyPersonality(key, "Private key", reinterpret_cast<const unsigned char *>(pw.data()),
                                      pw.size(), file.personalities[0]),
              CRYPT_OK);
    const Bytes keyOnly = p15::EncodeKeyFile(file);
    // A key-only file of ours must have the same element tree as the older release's key-only
    // file.
    EXPECT_EQ(SkeletonOf(keyOnly), SkeletonOf(ReadBytes(Fixture("older-release/host-key.p15"))));

    // With a CA certificate added in a second step, and read back.
    const Bytes cert = CertificateDer(key, true);
    ASSERT_EQ(p15::AttachCertificate(file.personalities[0], cert.data(), cert.size()), CRYPT_OK);
    const Bytes withCert = p15::EncodeKeyFile(file);
    const Bytes older = ReadBytes(Fixture("older-release/ca-root.p15"));
    // Compare everything up to the certificate value.
    p15::KeyFile a, b;
    ASSERT_EQ(p15::ParseKeyFile(withCert.data(), withCert.size(), a), CRYPT_OK);
    ASSERT_EQ(p15::ParseKeyFile(older.data(), older.size(), b), CRYPT_OK);
    // Only the private-key objects are compared here, since the certificate bytes differ between
    // keys.
    EXPECT_EQ(SkeletonOf(a.personalities[0].privateObject), SkeletonOf(b.personalities[0].privateObject));
    // Opens the certificate object's outer element, reads its first two children, and joins their
    // raw encodings. Everything after them, including the certificate value, is left out.
    const auto certObjectHead = [](const Bytes &obj) {
        // CommonObjectAttributes and CommonCertificateAttributes.
        der::Tlv t;
        der::DecodeHeader(obj.data(), obj.size(), t);
        der::Reader r(t);
        der::Tlv coa, cca;
        r.Next(coa);
        r.Next(cca);
        Bytes head = coa.raw();
        const Bytes c = cca.raw();
        head.insert(head.end(), c.begin(), c.end());
        return head;
    };
    EXPECT_EQ(SkeletonOf(certObjectHead(a.personalities[0].certObject)),
              SkeletonOf(certObjectHead(b.personalities[0].certObject)));
    PkeyPtr back;
    ASSERT_EQ(Decrypt(a.personalities[0], pw, back), CRYPT_OK);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key), 1);
    EXPECT_EQ(a.personalities[0].certDer, cert);
    // Our file carries no separate public-key object.
    EXPECT_FALSE(a.personalities[0].publicObject.size());
}

// ---- what the parser refuses -----------------------------------------------------

TEST(Pkcs15Codec, DamagedOrForeignInputIsRefused) {
    const Bytes key = ReadBytes(Fixture("host-key.p15"));
    const Bytes cert = ReadBytes(Fixture("ca-root.crt"));
    const std::string text = "-----BEGIN NEW CERTIFICATE REQUEST-----\nMIIB\n";
    // A 228-byte block that starts with 17 text bytes and is zero-filled after them, placed in
    // front of a valid file, must be refused.
    Bytes headerQ(228, 0);
    std::memcpy(headerQ.data(), "Quorindelvanth101", 17);
    // Takes the head by value and appends the whole key file, so each case gets its own buffer.
    auto prefixed = [&](Bytes head) {
        head.insert(head.end(), key.begin(), key.end());
        return head;
    };
    // Three extra bytes after a complete file are accepted with CRYPT_OK, so parsing ends at the
    // end of the outer element.
    Bytes trailing = key;
    trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
    // Truncating a valid file after a sound start gives CRYPT_ERROR_UNDERFLOW, as in the half-file
    // and last-byte-missing cases. Input that cannot begin a key file gives CRYPT_ERROR_BADDATA;
    // the expected statuses include BADDATA for the first 20 bytes and for an indefinite length
    // (0x80).
    struct Case {
        const char *what;
        Bytes data;
        int expect;
    } cases[] = {
        {"empty", {}, CRYPT_ERROR_BADDATA},
        {"one byte", {0x30}, CRYPT_ERROR_BADDATA},
        {"text", Bytes(text.begin(), text.end()), CRYPT_ERROR_BADDATA},
        {"certificate", cert, CRYPT_ERROR_BADDATA},
        {"header of zeros in front", prefixed(Bytes(228, 0)), CRYPT_ERROR_BADDATA},
        {"key-file header in front", prefixed(headerQ), CRYPT_ERROR_BADDATA},
        {"first 20 bytes", Bytes(key.begin(), key.begin() + 20), CRYPT_ERROR_BADDATA},
        {"half", Bytes(key.begin(), key.begin() + static_cast<long>(key.size() / 2)), CRYPT_ERROR_UNDERFLOW},
        {"less the last byte", Bytes(key.begin(), key.end() - 1), CRYPT_ERROR_UNDERFLOW},
        {"indefinite length", {0x30, 0x80, 0x06, 0x0A, 0, 0}, CRYPT_ERROR_BADDATA},
        {"trailing bytes", trailing, CRYPT_OK},
    };
    for (const Case &c : cases) {
        p15::KeyFile file;
        EXPECT_EQ(p15::ParseKeyFile(c.data.data(), c.data.size(), file), c.expect) << c.what;
    }
}

TEST(Pkcs15Codec, EveryTruncationAndByteFlipIsHandled) {
    // No input may crash or hang the parser or the decryption; the outcome
    // for each byte is only required to be a status.
    const Bytes key = ReadBytes(Fixture("older-release.p15"));
    // Each prefix from 0 bytes up to one byte short must fail with UNDERFLOW or BADDATA; no prefix
    // may parse as OK.
    for (size_t cut = 0; cut < key.size(); ++cut) {
        p15::KeyFile file;
        const int st = p15::ParseKeyFile(key.data(), cut, file);
        EXPECT_TRUE(st == CRYPT_ERROR_UNDERFLOW || st == CRYPT_ERROR_BADDATA) << cut;
    }
    for (size_t i = 0; i < key.size(); ++i) {
        Bytes data = key;
        // Flips the top bit of each byte in turn. Only inputs that still parse go on to
        // decryption.
        data[i] ^= 0x80;
        p15::KeyFile file;
        if (p15::ParseKeyFile(data.data(), data.size(), file) != CRYPT_OK) continue;
        // Decrypt where a flip changes the protection's structure; in the
        // ciphertext and the certificate a sample is enough.
        if (i >= 0x140 && i % 16 != 0) continue;
        // Decryption results are ignored; the test only requires that each call returns.
        for (const auto &p : file.personalities) {
            PkeyPtr k;
            (void)Decrypt(p, "fixture-ca-pw", k);
        }
    }
}

}  // namespace
