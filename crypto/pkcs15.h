// PKCS #15 key files: parsing, private-key protection and writing.
//
// A key file holds up to eight personalities; each is a private RSA key and
// its public half (a public-key object, or the certificate once one has been
// added), linked by a common iD (SHA-1 of the DER SubjectPublicKeyInfo).
//
// Reading accepts both the compatible form (private-key object tagged 30,
// protected value [2] without a MAC) and the newer authenticated form
// (object [4], protected value [4] with an HMAC and a SHA-256 binding of the
// public key), with 3DES or AES and PBKDF2 with HMAC-SHA1 or HMAC-SHA256.
// Writing produces the compatible form only: PBKDF2-HMAC-SHA1 with 1000
// iterations and an 8-byte salt, the content key wrapped as RFC 3211 with
// 3DES, the key encrypted with 3DES-CBC.
//
// Objects are kept as their DER encoding, so that a file that is read and
// written again keeps every byte of the objects that were not changed.
#pragma once

#include "objects.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cryptlayer::pkcs15 {

using Bytes = std::vector<unsigned char>;

// Limits of what a key file may hold.
constexpr size_t kMaxPersonalities = 8;
constexpr size_t kMaxFileSize = 256 * 1024;
constexpr size_t kMaxObjects = 64;
// Iteration counts accepted when reading.
constexpr long kMaxIterations = 100000;
// What the writer uses.
constexpr int kWriteIterations = 1000;
constexpr size_t kSaltSize = 8;

// PKCS #15 key usage flags (bit numbers).
enum : uint32_t {
    kUsageEncrypt = 1u << 0,
    kUsageDecrypt = 1u << 1,
    kUsageSign = 1u << 2,
    kUsageSignRecover = 1u << 3,
    kUsageWrap = 1u << 4,
    kUsageUnwrap = 1u << 5,
    kUsageVerify = 1u << 6,
    kUsageVerifyRecover = 1u << 7,
    kUsageDerive = 1u << 8,
    kUsageNonRepudiation = 1u << 9,
};

struct Personality {
    std::string label;        // label of the private key (else of the public half)
    Bytes id;                 // iD shared by the objects
    // The objects as they stand in the file (DER), empty when absent.
    Bytes privateObject;      // in the privateKeys group
    Bytes publicObject;       // in the publicKeys group
    Bytes certObject;         // in the certificates group
    // Decoded from the objects.
    unsigned char privateTag = 0;  // 0x30 compatible form, 0xA4 extended form
    uint32_t usage = 0;       // the private key's usage flags
    Bytes spki;               // DER SubjectPublicKeyInfo of the public half
    Bytes certDer;            // DER certificate, empty when none

    bool HasPrivateKey() const { return !privateObject.empty(); }
    bool HasCertificate() const { return !certDer.empty(); }
};

struct KeyFile {
    std::vector<Personality> personalities;
    // Objects of kinds this code does not use (group tag, DER), written
    // back as they were.
    std::vector<std::pair<unsigned char, Bytes>> extraObjects;
};

// Parses the bytes of a key file. CRYPT_OK, CRYPT_ERROR_BADDATA (not a key
// file, or damaged) or CRYPT_ERROR_UNDERFLOW (cut short).
int ParseKeyFile(const unsigned char *data, size_t len, KeyFile &out);

// The DER encoding of the whole file: the groups privateKeys, publicKeys,
// certificates, each present only when it holds an object.
Bytes EncodeKeyFile(const KeyFile &file);

// Random values of the private-key protection. Normally drawn with
// RAND_bytes; tests supply fixed ones to reproduce a known file.
struct ProtectionRandom {
    Bytes salt;        // 8 bytes
    Bytes kekIv;       // 8 bytes
    Bytes contentIv;   // 8 bytes
    SecureBytes cek;   // 24 bytes
};

// Makes a personality for an RSA key pair: the private key protected under
// the password in the compatible form, and its public-key object. CRYPT_OK;
// CRYPT_ERROR_PARAM2 when the key is not a complete RSA private key;
// CRYPT_ERROR_RANDOM / CRYPT_ERROR_FAILED when OpenSSL fails.
int MakeKeyPersonality(EVP_PKEY *key, const std::string &label, const unsigned char *password,
                       size_t passwordLen, Personality &out,
                       const ProtectionRandom *fixed = nullptr);

// How the certificate value is stored in the certificate object: directly
// (what older releases read) or inside an explicit [0].
enum class CertValueForm { Plain, Wrapped };

// Adds the certificate (DER) to a personality holding the matching private
// key: the private-key object keeps its tag, label and protected value, its
// usage follows the certificate and it gets the certificate's validity; the
// public-key object is replaced by a certificate object. CRYPT_OK;
// CRYPT_ERROR_BADDATA (not a certificate), CRYPT_ERROR_PARAM2 (its key is
// not this personality's).
int AttachCertificate(Personality &p, const unsigned char *certDer, size_t certLen,
                      CertValueForm form = CertValueForm::Plain);

// Decrypts the private key of a personality. CRYPT_OK with out set;
// CRYPT_ERROR_WRONGKEY (wrong password), CRYPT_ERROR_SIGNATURE (MAC
// mismatch), CRYPT_ERROR_NOTAVAIL (unknown protection or algorithm),
// CRYPT_ERROR_INVALID (key inconsistent with its public half),
// CRYPT_ERROR_BADDATA (malformed), CRYPT_ERROR_NOTFOUND (no public half).
int DecryptPrivateKey(const Personality &p, const unsigned char *password, size_t passwordLen,
                      PkeyPtr &out);

// ---- building blocks, exposed for tests ------------------------------------

// The private key from the decrypted contents of a personality's protected
// value: a DER SEQUENCE (in the extended form the SHA-256 binding of the
// public key, then the components; else the components) and PKCS #5 padding
// of up to blockLen bytes. CRYPT_OK with out set; CRYPT_ERROR_BADDATA
// (malformed), CRYPT_ERROR_INVALID (inconsistent with the public half),
// CRYPT_ERROR_NOTFOUND (no public half).
int ParseDecryptedKey(const Personality &p, const unsigned char *plain, size_t plainLen,
                      size_t blockLen, PkeyPtr &out);

// The parameters of a personality's protected private key.
struct ProtectionInfo {
    unsigned char form = 0;          // 0xA2 or 0xA4
    Bytes salt;
    long iterations = 0;
    const EVP_MD *prf = nullptr;     // PBKDF2 PRF hash
    const EVP_CIPHER *kekCipher = nullptr;
    Bytes kekIv;
    Bytes encryptedKey;
    const EVP_CIPHER *contentCipher = nullptr;
    Bytes contentIv;
    Bytes ciphertext;
    // Extended form only.
    const EVP_MD *authPrf = nullptr; // hash of the key derivation of the MAC / encryption keys
    const EVP_MD *macHash = nullptr;
    Bytes macInput;                  // DER of contentEncryptionAlgorithm
    Bytes mac;
};
int ReadProtection(const Personality &p, ProtectionInfo &out);

// PBKDF2 (RFC 8018). False when OpenSSL fails.
bool Pbkdf2(const EVP_MD *prf, const unsigned char *password, size_t passwordLen,
            const unsigned char *salt, size_t saltLen, long iterations, unsigned char *out,
            size_t outLen);

// RFC 3211 PWRI-KEK key wrap with a CBC cipher. padding: the bytes that fill
// the key block, null for zeros (as older releases wrote). False on failure.
bool WrapKey(const EVP_CIPHER *cipher, const unsigned char *kek, const unsigned char *iv,
             const unsigned char *key, size_t keyLen, Bytes &out,
             const unsigned char *padding = nullptr);
// RFC 3211 unwrap. CRYPT_OK; CRYPT_ERROR_WRONGKEY when the length or the
// check bytes are wrong; CRYPT_ERROR_BADDATA when the wrapped key's length
// is not usable.
int UnwrapKey(const EVP_CIPHER *cipher, const unsigned char *kek, const unsigned char *iv,
              const unsigned char *wrapped, size_t wrappedLen, SecureBytes &key);

// iD of a public key: SHA-1 of its DER SubjectPublicKeyInfo.
Bytes KeyId(const Bytes &spki);

// The public half of an RSA key: DER SubjectPublicKeyInfo, modulus and
// public exponent (unsigned big-endian). False when it is not an RSA key.
bool RsaPublicParts(EVP_PKEY *key, Bytes &spki, Bytes &modulus, Bytes &exponent);

// The protected value ([2], compatible form) of an RSA private key.
// CRYPT_OK; CRYPT_ERROR_PARAM2 when the key lacks a private part;
// CRYPT_ERROR_RANDOM / CRYPT_ERROR_FAILED when OpenSSL fails.
int ProtectKey(EVP_PKEY *key, const unsigned char *password, size_t passwordLen,
               const ProtectionRandom *fixed, Bytes &protectedValue);

}  // namespace cryptlayer::pkcs15
