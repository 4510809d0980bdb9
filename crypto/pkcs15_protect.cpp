// Protection of the private key in a PKCS #15 key file: PBKDF2 key
// derivation, the RFC 3211 key wrap, the content encryption and, for the
// authenticated form, the MAC; and the RSA key's own encoding.
#include "crypt_api.h"
#include "pkcs15.h"
#include "pkcs15_der.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace cryptlayer::pkcs15 {

using der::Reader;
using der::Tlv;

namespace {

// ---- OIDs (contents octets) -------------------------------------------------
const unsigned char kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
const unsigned char kOidPwriKek[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x09};
const unsigned char kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const unsigned char kOidAuthEnc128[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x0F};
const unsigned char kOidAuthEnc256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x10};
const unsigned char kOidDesEde3Cbc[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
const unsigned char kOidAes128Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const unsigned char kOidAes192Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
const unsigned char kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
const unsigned char kOidHmacSha1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
const unsigned char kOidHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
const unsigned char kOidHmacSha384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A};
const unsigned char kOidHmacSha512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B};

// Matches only an OID-tagged element whose contents equal the whole array in both bytes and
// length; N comes from the array type, so a shorter or longer encoding never matches.
template <size_t N> bool Is(const Tlv &t, const unsigned char (&oid)[N]) {
    return t.tag == der::kOid && t.ContentEquals(oid, N);
}

// Maps a cipher OID to its CBC cipher; any other OID gives nullptr, which ReadCipherAlg reports as
// CRYPT_ERROR_NOTAVAIL rather than as bad data.
const EVP_CIPHER *CipherFor(const Tlv &oid) {
    if (Is(oid, kOidDesEde3Cbc)) return EVP_des_ede3_cbc();
    if (Is(oid, kOidAes128Cbc)) return EVP_aes_128_cbc();
    if (Is(oid, kOidAes192Cbc)) return EVP_aes_192_cbc();
    if (Is(oid, kOidAes256Cbc)) return EVP_aes_256_cbc();
    return nullptr;
}

// The same mapping for HMAC hashes, used both as the PBKDF2 PRF and as the MAC algorithm; an
// unknown OID gives nullptr and callers report CRYPT_ERROR_NOTAVAIL.
const EVP_MD *HmacHashFor(const Tlv &oid) {
    if (Is(oid, kOidHmacSha1)) return EVP_sha1();
    if (Is(oid, kOidHmacSha256)) return EVP_sha256();
    if (Is(oid, kOidHmacSha384)) return EVP_sha384();
    if (Is(oid, kOidHmacSha512)) return EVP_sha512();
    return nullptr;
}

// OpenSSL reports these lengths as int. For the ciphers above they are positive: for example,
// DES-EDE3 has a 24-byte key and an 8-byte block, and AES-256 has 32 and 16.
size_t KeyLen(const EVP_CIPHER *c) { return static_cast<size_t>(EVP_CIPHER_get_key_length(c)); }
size_t BlockLen(const EVP_CIPHER *c) { return static_cast<size_t>(EVP_CIPHER_get_block_size(c)); }

// ---- RAII -------------------------------------------------------------------
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); } };
// BN_clear_free wipes the digits before freeing, so every BnPtr, including those holding private
// factors and exponents, is cleared on release.
struct BnClearFree { void operator()(BIGNUM *b) const { BN_clear_free(b); } };
struct BnCtxFree { void operator()(BN_CTX *c) const { BN_CTX_free(c); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// CBC encryption or decryption without padding; n is a multiple of the
// block size. out may equal in.
bool Cbc(const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
         const unsigned char *in, size_t n, unsigned char *out, bool encrypt) {
    // The OpenSSL calls take an int length, hence the INT_MAX bound. Because padding is switched
    // off below, a partial block cannot be processed and is refused here.
    if (n > INT_MAX || n % BlockLen(cipher) != 0) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) return false;
    // With padding off, Final emits no bytes. The content's PKCS #5 padding and the key-wrap
    // layout are handled by the callers.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outl = 0;
    int finl = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(n)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + outl, &finl) != 1) return false;
    // Update and Final together must have produced exactly n bytes.
    return static_cast<size_t>(outl + finl) == n;
}

// Returns a constant-time number on the secure heap, or nullptr. Empty contents, contents longer
// than 2048 bytes and contents whose first bit is set (a negative INTEGER) are all refused.
BnPtr BnFrom(const Tlv &t) {
    // INTEGER contents taken as unsigned (a leading 00 is harmless).
    if (t.len == 0 || t.len > 2048 || (t.value[0] & 0x80)) return nullptr;
    BnPtr bn(BN_secure_new());
    if (!bn || !BN_bin2bn(t.value, static_cast<int>(t.len), bn.get())) return nullptr;
    // BN_FLG_CONSTTIME steers later modular arithmetic on this value onto OpenSSL's constant-time
    // paths, since these are private key components.
    BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// On success OpenSSL allocates a new BIGNUM, which the returned BnPtr owns and clears. A parameter
// the key lacks gives nullptr.
BnPtr GetBn(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return BnPtr(bn);
}

// Gives minimal big-endian bytes with no sign byte. A zero number gives an empty vector, and
// BN_bn2bin is skipped for it.
Bytes BnBytes(const BIGNUM *bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    return out;
}

// Looks for an element with this tag in a SEQUENCE's contents and steps over
// the ones before it.
bool SkipTo(Reader &r, unsigned char tag, Tlv &out) {
    // Stops at the first element with the tag, so a repeated tag yields the earliest one. False
    // means either not found or a decoding error; ReadProtection tells these apart with ok().
    while (r.ok() && !r.AtEnd()) {
        Tlv t;
        if (!r.Next(t)) return false;
        if (t.tag == tag) {
            out = t;
            return true;
        }
    }
    return false;
}

// Reads the salt, the iteration count, an optional key length and an optional PRF
// AlgorithmIdentifier, in that order. salt may be null when only the PRF is wanted. Malformed
// input gives BADDATA and an unknown PRF gives NOTAVAIL.
int ReadPbkdf2Params(const Tlv &params, Bytes *salt, long &iterations, long &keyLength,
                     const EVP_MD *&prf) {
    Reader r(params);
    Tlv s;
    Tlv it;
    if (!r.Expect(der::kOctetString, s) || !r.Expect(der::kInteger, it))
        return CRYPT_ERROR_BADDATA;
    // A salt longer than 64 bytes is refused. The iteration count is only decoded here; its range
    // is checked by ReadPwri.
    if (s.len > 64 || !der::ReadSmallInteger(it, iterations)) return CRYPT_ERROR_BADDATA;
    if (salt) *salt = s.content();
    // keyLength stays 0 when absent, and callers treat 0 as no constraint.
    keyLength = 0;
    Tlv kl;
    if (r.Optional(der::kInteger, kl) && !der::ReadSmallInteger(kl, keyLength))
        return CRYPT_ERROR_BADDATA;
    // Without a PRF element the PRF is HMAC-SHA1. ProtectKey writes no PRF and relies on this
    // default.
    prf = EVP_sha1();
    Tlv alg;
    if (r.Optional(der::kSequence, alg)) {
        Reader a(alg);
        Tlv oid;
        // Only the OID of the PRF is read; any parameters after it are not examined.
        if (!a.Expect(der::kOid, oid)) return CRYPT_ERROR_BADDATA;
        prf = HmacHashFor(oid);
        if (!prf) return CRYPT_ERROR_NOTAVAIL;
    }
    // A reader left in an error state by any read above makes the whole parameter set bad.
    if (!r.ok()) return CRYPT_ERROR_BADDATA;
    return CRYPT_OK;
}

// AlgorithmIdentifier of a CBC cipher with its IV.
int ReadCipherAlg(const Tlv &alg, const EVP_CIPHER *&cipher, Bytes &iv) {
    // The cipher is resolved first so its block size is known. The OCTET STRING IV must then be
    // exactly one block long: 8 bytes for DES-EDE3, 16 for AES.
    Reader r(alg);
    Tlv oid;
    Tlv ivt;
    if (!r.Expect(der::kOid, oid)) return CRYPT_ERROR_BADDATA;
    cipher = CipherFor(oid);
    if (!cipher) return CRYPT_ERROR_NOTAVAIL;
    if (!r.Expect(der::kOctetString, ivt) || ivt.len != BlockLen(cipher)) return CRYPT_ERROR_BADDATA;
    iv = ivt.content();
    return CRYPT_OK;
}

// The protected value ([2] or [4]) inside the private-key object.
int FindProtectedValue(const Bytes &object, Tlv &value) {
    // Decodes the object header, steps to its [1] element, then into the SEQUENCE inside it, whose
    // first element is the protected value. A tag other than [2] or [4] is a form this code does
    // not read, so it gives NOTAVAIL rather than BADDATA.
    Tlv obj;
    if (der::DecodeHeader(object.data(), object.size(), obj) != der::HeaderStatus::Ok)
        return CRYPT_ERROR_BADDATA;
    Reader r(obj);
    Tlv typeAttrs;
    if (!SkipTo(r, der::Ctx(1), typeAttrs)) return CRYPT_ERROR_BADDATA;
    Reader ta(typeAttrs);
    Tlv seq;
    if (!ta.Expect(der::kSequence, seq)) return CRYPT_ERROR_BADDATA;
    Reader s(seq);
    if (!s.Next(value)) return CRYPT_ERROR_BADDATA;
    if (value.tag != der::Ctx(2) && value.tag != der::Ctx(4)) return CRYPT_ERROR_NOTAVAIL;
    return CRYPT_OK;
}

// Reads a password recipient in a fixed order: version 0, a [0] PBKDF2 KDF, the key-encryption
// algorithm with its inner CBC cipher, then the wrapped key. Results are written straight into
// out.
int ReadPwri(const Tlv &pwri, ProtectionInfo &out) {
    Reader r(pwri);
    Tlv ver;
    Tlv kdf;
    Tlv kea;
    Tlv ek;
    long version = -1;
    if (!r.Expect(der::kInteger, ver) || !der::ReadSmallInteger(ver, version) || version != 0)
        return CRYPT_ERROR_BADDATA;
    if (!r.Expect(der::Ctx(0), kdf)) return CRYPT_ERROR_BADDATA;
    {
        Reader k(kdf);
        Tlv oid;
        Tlv params;
        if (!k.Expect(der::kOid, oid)) return CRYPT_ERROR_BADDATA;
        if (!Is(oid, kOidPbkdf2)) return CRYPT_ERROR_NOTAVAIL;
        if (!k.Expect(der::kSequence, params)) return CRYPT_ERROR_BADDATA;
        long keyLength = 0;
        int st = ReadPbkdf2Params(params, &out.salt, out.iterations, keyLength, out.prf);
        if (st != CRYPT_OK) return st;
        // An empty salt, or an iteration count outside 1..kMaxIterations, is refused before any
        // derivation can use it.
        if (out.salt.empty() || out.iterations < 1 || out.iterations > kMaxIterations)
            return CRYPT_ERROR_BADDATA;
        if (!r.Expect(der::kSequence, kea)) return CRYPT_ERROR_BADDATA;
        Reader a(kea);
        Tlv keaOid;
        Tlv cipherAlg;
        if (!a.Expect(der::kOid, keaOid)) return CRYPT_ERROR_BADDATA;
        if (!Is(keaOid, kOidPwriKek)) return CRYPT_ERROR_NOTAVAIL;
        if (!a.Expect(der::kSequence, cipherAlg)) return CRYPT_ERROR_BADDATA;
        st = ReadCipherAlg(cipherAlg, out.kekCipher, out.kekIv);
        if (st != CRYPT_OK) return st;
        // A key length given in the PBKDF2 parameters must equal the KEK cipher's key length, for
        // example 24 for DES-EDE3.
        if (keyLength != 0 && static_cast<size_t>(keyLength) != KeyLen(out.kekCipher))
            return CRYPT_ERROR_BADDATA;
    }
    if (!r.Expect(der::kOctetString, ek)) return CRYPT_ERROR_BADDATA;
    // The wrapped key is copied as it is; UnwrapKey checks its length.
    out.encryptedKey = ek.content();
    return CRYPT_OK;
}

// Reads a [0] PBKDF2 PRF, the content cipher and the MAC algorithm, in that order. The iteration
// count and key length are read and then discarded, and no salt is kept. Only authPrf is stored,
// because DecryptPrivateKey derives with fixed labels and a single iteration.
int ReadAuthEncParams(const Tlv &params, ProtectionInfo &out) {
    Reader r(params);
    Tlv prf;
    Tlv enc;
    Tlv mac;
    if (!r.Expect(der::Ctx(0), prf) || !r.Expect(der::kSequence, enc) ||
        !r.Expect(der::kSequence, mac))
        return CRYPT_ERROR_BADDATA;
    Reader p(prf);
    Tlv oid;
    Tlv kdfParams;
    if (!p.Expect(der::kOid, oid)) return CRYPT_ERROR_BADDATA;
    if (!Is(oid, kOidPbkdf2)) return CRYPT_ERROR_NOTAVAIL;
    if (!p.Expect(der::kSequence, kdfParams)) return CRYPT_ERROR_BADDATA;
    long iterations = 0;
    long keyLength = 0;
    int st = ReadPbkdf2Params(kdfParams, nullptr, iterations, keyLength, out.authPrf);
    if (st != CRYPT_OK) return st;
    st = ReadCipherAlg(enc, out.contentCipher, out.contentIv);
    if (st != CRYPT_OK) return st;
    Reader m(mac);
    Tlv macOid;
    if (!m.Expect(der::kOid, macOid)) return CRYPT_ERROR_BADDATA;
    out.macHash = HmacHashFor(macOid);
    if (!out.macHash) return CRYPT_ERROR_NOTAVAIL;
    return CRYPT_OK;
}

}  // namespace

// ---- building blocks --------------------------------------------------------

Bytes KeyId(const Bytes &spki) {
    // Gives the 20-byte SHA-1 of the SPKI bytes exactly as they are passed in.
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(spki.data(), spki.size(), id.data());
    return id;
}

bool Pbkdf2(const EVP_MD *prf, const unsigned char *password, size_t passwordLen,
            const unsigned char *salt, size_t saltLen, long iterations, unsigned char *out,
            size_t outLen) {
    // Each length and the iteration count must fit in int for PKCS5_PBKDF2_HMAC. Larger values, or
    // fewer than one iteration, return false instead of being truncated.
    if (passwordLen > INT_MAX || saltLen > INT_MAX || outLen > INT_MAX || iterations < 1 ||
        iterations > INT_MAX)
        return false;
#ifdef PKCS15_FUZZING_KDF_ITERATIONS
    // Defined only where the key-file fuzz target compiles its own copy of
    // this layer (tests/fuzz/CMakeLists.txt), never in the program: there
    // every derivation runs this many iterations, whatever was asked, so that
    // the fuzzer's time goes to the parser rather than to PBKDF2.
    iterations = std::min(iterations, long{PKCS15_FUZZING_KDF_ITERATIONS});
#endif
    static const char kEmpty[] = "";
    // A null password is replaced by a pointer to an empty string, so the library always receives
    // a valid pointer.
    const char *pw = password ? reinterpret_cast<const char *>(password) : kEmpty;
    return PKCS5_PBKDF2_HMAC(pw, static_cast<int>(passwordLen), salt, static_cast<int>(saltLen),
                             static_cast<int>(iterations), prf, static_cast<int>(outLen),
                             out) == 1;
}

// Wraps the key in two CBC passes over one buffer: the length byte, the complements of the key's
// first three bytes, the key, then padding, rounded up to at least two blocks. Example: a 24-byte
// key with 8-byte blocks gives 4 + 24 = 28, which is above 16 and rounds up to 32.
bool WrapKey(const EVP_CIPHER *cipher, const unsigned char *kek, const unsigned char *iv,
             const unsigned char *key, size_t keyLen, Bytes &out, const unsigned char *padding) {
    const size_t block = BlockLen(cipher);
    // The length must fit in the single length byte, and at least three key bytes are needed to
    // form the check bytes.
    if (keyLen < 3 || keyLen > 255 || block < 2) return false;
    size_t n = 4 + keyLen;
    if (n < 2 * block) n = 2 * block;
    n = (n + block - 1) / block * block;
    SecureBytes buf(n);
    buf.v[0] = static_cast<unsigned char>(keyLen);
    for (int i = 0; i < 3; ++i) buf.v[1 + i] = static_cast<unsigned char>(key[i] ^ 0xFF);
    std::memcpy(buf.v.data() + 4, key, keyLen);
    // With a padding pointer, the tail is filled from it. Without one, the tail keeps what
    // SecureBytes(n) put there.
    if (padding) std::memcpy(buf.v.data() + 4 + keyLen, padding, n - 4 - keyLen);
    // First pass under the given IV, second pass chained from the last block.
    if (!Cbc(cipher, kek, iv, buf.v.data(), n, buf.v.data(), true)) return false;
    // The second pass uses the last ciphertext block of the first pass as its IV; that block is
    // copied out of buf first.
    Bytes lastBlock(buf.v.end() - static_cast<long>(block), buf.v.end());
    out.assign(n, 0);
    return Cbc(cipher, kek, lastBlock.data(), buf.v.data(), n, out.data(), true);
}

// Reverses WrapKey. The input must be at least two whole blocks and at most 4096 bytes. Cipher
// failures give FAILED; failed length or check-byte tests after decryption, which a wrong KEK
// produces, give WRONGKEY.
int UnwrapKey(const EVP_CIPHER *cipher, const unsigned char *kek, const unsigned char *iv,
              const unsigned char *wrapped, size_t n, SecureBytes &key) {
    const size_t block = BlockLen(cipher);
    if (block < 2 || n < 2 * block || n % block != 0 || n > 4096) return CRYPT_ERROR_BADDATA;
    SecureBytes tmp(n);
    // 1. The last block, with the one before it as IV.
    if (!Cbc(cipher, kek, wrapped + n - 2 * block, wrapped + n - block, block,
             tmp.v.data() + n - block, false))
        return CRYPT_ERROR_FAILED;
    // 2. The blocks before it, with the result of step 1 as IV.
    if (!Cbc(cipher, kek, tmp.v.data() + n - block, wrapped, n - block, tmp.v.data(), false))
        return CRYPT_ERROR_FAILED;
    // 3. The whole again under the IV of the parameters.
    if (!Cbc(cipher, kek, iv, tmp.v.data(), n, tmp.v.data(), false)) return CRYPT_ERROR_FAILED;
    // The length byte must be at least 3, and the key must fit after the four header bytes; with n
    // = 32 that allows at most 28 bytes.
    const size_t len = tmp.v[0];
    if (len < 3 || 4 + len > n) return CRYPT_ERROR_WRONGKEY;
    unsigned char diff = 0;
    // Each check byte XOR its key byte XOR 0xFF is zero only when the two are complements. The
    // three results are ORed together, so all three bytes are examined whatever their values.
    for (int i = 0; i < 3; ++i) diff |= static_cast<unsigned char>(tmp.v[1 + i] ^ tmp.v[4 + i] ^ 0xFF);
    if (diff != 0) return CRYPT_ERROR_WRONGKEY;
    // Only len bytes are copied, which drops the padding. The caller's key is replaced only on
    // success.
    SecureBytes k(len);
    std::memcpy(k.v.data(), tmp.v.data() + 4, len);
    key = std::move(k);
    return CRYPT_OK;
}

// Parses the protected value without deriving or decrypting anything. DecryptPrivateKey calls it
// first and uses the fields it fills.
int ReadProtection(const Personality &p, ProtectionInfo &out) {
    // Resetting out first means a failure part way through leaves no fields from an earlier call.
    out = ProtectionInfo{};
    if (!p.HasPrivateKey()) return CRYPT_ERROR_NOTFOUND;
    Tlv value;
    int st = FindProtectedValue(p.privateObject, value);
    if (st != CRYPT_OK) return st;
    // The tag fixes the form: [2] is encryption only, [4] adds a MAC.
    out.form = value.tag;
    Reader r(value);
    Tlv ver;
    Tlv ris;
    Tlv eci;
    // The version INTEGER is read but its value is not checked.
    if (!r.Expect(der::kInteger, ver) || !r.Expect(der::kSet, ris)) return CRYPT_ERROR_BADDATA;
    Reader ri(ris);
    Tlv pwri;
    // A well-formed SET with no [3] recipient gives NOTAVAIL; a decoding error gives BADDATA.
    if (!SkipTo(ri, der::Ctx(3), pwri)) return ri.ok() ? CRYPT_ERROR_NOTAVAIL : CRYPT_ERROR_BADDATA;
    st = ReadPwri(pwri, out);
    if (st != CRYPT_OK) return st;

    if (!r.Expect(der::kSequence, eci)) return CRYPT_ERROR_BADDATA;
    Reader e(eci);
    Tlv ctype;
    Tlv alg;
    Tlv content;
    if (!e.Expect(der::kOid, ctype) || !Is(ctype, kOidData) || !e.Expect(der::kSequence, alg) ||
        !e.Expect(der::CtxPrim(0), content))
        return CRYPT_ERROR_BADDATA;
    // Form [2] carries a plain CBC AlgorithmIdentifier. Form [4] carries an authEnc OID with its
    // own parameters.
    if (out.form == der::Ctx(2)) {
        st = ReadCipherAlg(alg, out.contentCipher, out.contentIv);
        if (st != CRYPT_OK) return st;
    } else {
        Reader a(alg);
        Tlv oid;
        Tlv params;
        if (!a.Expect(der::kOid, oid)) return CRYPT_ERROR_BADDATA;
        if (!Is(oid, kOidAuthEnc128) && !Is(oid, kOidAuthEnc256)) return CRYPT_ERROR_NOTAVAIL;
        if (!a.Expect(der::kSequence, params)) return CRYPT_ERROR_BADDATA;
        st = ReadAuthEncParams(params, out);
        if (st != CRYPT_OK) return st;
        // The MAC input starts with the raw AlgorithmIdentifier TLV, header included;
        // DecryptPrivateKey appends the ciphertext to it.
        out.macInput = alg.raw();
        Tlv mac;
        // In form [4], the MAC OCTET STRING follows the EncryptedContentInfo inside the same
        // value.
        if (!r.Expect(der::kOctetString, mac)) return CRYPT_ERROR_BADDATA;
        out.mac = mac.content();
    }
    // The ciphertext must be non-empty and a whole number of content-cipher blocks, which is what
    // Cbc accepts.
    if (content.len == 0 || content.len % BlockLen(out.contentCipher) != 0)
        return CRYPT_ERROR_BADDATA;
    out.ciphertext = content.content();
    return CRYPT_OK;
}

// Returns false for a null or non-RSA key, or when n, e or the DER cannot be obtained. The outputs
// are written only after all three have succeeded.
bool RsaPublicParts(EVP_PKEY *key, Bytes &spki, Bytes &modulus, Bytes &exponent) {
    if (!key || !EVP_PKEY_is_a(key, "RSA")) return false;
    BnPtr n = GetBn(key, OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return false;
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return false;
    spki.assign(der, der + len);
    // i2d_PUBKEY allocated the buffer, and it is freed once it has been copied into spki.
    OPENSSL_free(der);
    modulus = BnBytes(n.get());
    exponent = BnBytes(e.get());
    return true;
}

// ---- decrypting ---------------------------------------------------------------

namespace {

// Builds the RSA key from the decrypted components and the public half.
int BuildRsaKey(Reader &comp, const Bytes &spki, PkeyPtr &out) {
    // Optional n, e, d in front are not needed.
    Tlv t;
    // Any [0], [1] or [2] element is skipped. n and e come from the SPKI and d is recomputed, so
    // values stored in these elements are ignored.
    for (int tag = 0; tag < 3; ++tag) comp.Optional(der::CtxPrim(tag), t);
    Tlv tp;
    Tlv tq;
    if (!comp.Expect(der::CtxPrim(3), tp) || !comp.Expect(der::CtxPrim(4), tq))
        return CRYPT_ERROR_BADDATA;
    // Components that stop after q are refused as INVALID, not BADDATA.
    if (comp.AtEnd()) return CRYPT_ERROR_INVALID;  // p and q alone
    Tlv tdp;
    Tlv tdq;
    Tlv tqi;
    if (!comp.Expect(der::CtxPrim(5), tdp) || !comp.Expect(der::CtxPrim(6), tdq) ||
        !comp.Expect(der::CtxPrim(7), tqi))
        return CRYPT_ERROR_BADDATA;

    const unsigned char *sp = spki.data();
    // n and e come from the stored public key, so the private components are checked against the
    // key the file claims to hold.
    PkeyPtr pub(d2i_PUBKEY(nullptr, &sp, static_cast<long>(spki.size())));
    if (!pub || !EVP_PKEY_is_a(pub.get(), "RSA")) return CRYPT_ERROR_BADDATA;
    BnPtr n = GetBn(pub.get(), OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = GetBn(pub.get(), OSSL_PKEY_PARAM_RSA_E);
    BnPtr p = BnFrom(tp), q = BnFrom(tq), dp = BnFrom(tdp), dq = BnFrom(tdq), qi = BnFrom(tqi);
    if (!n || !e) return CRYPT_ERROR_BADDATA;
    if (!p || !q || !dp || !dq || !qi) return CRYPT_ERROR_BADDATA;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    BnPtr tmp(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()), phi(BN_secure_new()),
        d(BN_secure_new());
    if (!ctx || !tmp || !p1 || !q1 || !phi || !d) return CRYPT_ERROR_MEMORY;
    // p·q must be the public modulus.
    if (!BN_mul(tmp.get(), p.get(), q.get(), ctx.get())) return CRYPT_ERROR_FAILED;
    // p·q must equal n, and neither factor may be 1, since a factor of 1 would let n itself pass
    // as the other factor.
    if (BN_cmp(tmp.get(), n.get()) != 0 || BN_is_one(p.get()) || BN_is_one(q.get()))
        return CRYPT_ERROR_INVALID;
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()))
        return CRYPT_ERROR_FAILED;
    // d is the inverse of e modulo (p−1)(q−1); an e with no inverse gives INVALID. Example: p=5,
    // q=11, e=3 gives n=55 and (p−1)(q−1)=40, so d=27, because 3·27=81=2·40+1.
    if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) return CRYPT_ERROR_INVALID;
    // The CRT values must agree with p, q and d.
    if (!BN_mod(tmp.get(), d.get(), p1.get(), ctx.get()) || BN_cmp(tmp.get(), dp.get()) != 0)
        return CRYPT_ERROR_INVALID;
    // In the example, dp must be 27 mod 4 = 3 and dq must be 27 mod 10 = 7.
    if (!BN_mod(tmp.get(), d.get(), q1.get(), ctx.get()) || BN_cmp(tmp.get(), dq.get()) != 0)
        return CRYPT_ERROR_INVALID;
    // qi must be the inverse of q modulo p. In the example 11 ≡ 1 mod 5, so qi = 1.
    if (!BN_mod_mul(tmp.get(), q.get(), qi.get(), p.get(), ctx.get()) || !BN_is_one(tmp.get()))
        return CRYPT_ERROR_INVALID;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return CRYPT_ERROR_MEMORY;
    // All eight values are pushed, with the recomputed d, so the key OpenSSL builds is exactly the
    // set checked above.
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()))
        return CRYPT_ERROR_FAILED;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1) return CRYPT_ERROR_FAILED;
    EVP_PKEY *key = nullptr;
    // EVP_PKEY_KEYPAIR imports both the public and private halves. out is replaced only when this
    // succeeds.
    if (EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1 || !key)
        return CRYPT_ERROR_FAILED;
    out.reset(key);
    return CRYPT_OK;
}

}  // namespace

// Reads the parameters, derives the KEK from the password and unwraps the secret. For form [4] it
// then derives the content and MAC keys and verifies the MAC. Finally it decrypts, strips the
// padding and builds the key. Each step's error is returned unchanged.
int DecryptPrivateKey(const Personality &p, const unsigned char *password, size_t passwordLen,
                      PkeyPtr &out) {
    if (!p.HasPrivateKey() || p.spki.empty()) return CRYPT_ERROR_NOTFOUND;
    ProtectionInfo info;
    int st = ReadProtection(p, info);
    if (st != CRYPT_OK) return st;

    // The KEK is as long as the key-encryption cipher's key, for example 24 bytes for DES-EDE3.
    SecureBytes kek(KeyLen(info.kekCipher));
    if (!Pbkdf2(info.prf, password, passwordLen, info.salt.data(), info.salt.size(),
                info.iterations, kek.v.data(), kek.v.size()))
        return CRYPT_ERROR_FAILED;
    SecureBytes secret;
    st = UnwrapKey(info.kekCipher, kek.v.data(), info.kekIv.data(), info.encryptedKey.data(),
                   info.encryptedKey.size(), secret);
    if (st != CRYPT_OK) return st;

    const size_t contentKeyLen = KeyLen(info.contentCipher);
    SecureBytes contentKey(contentKeyLen);
    if (info.form == der::Ctx(2)) {
        // In form [2], the unwrapped secret is the content key itself and must have exactly its
        // length.
        if (secret.v.size() != contentKeyLen) return CRYPT_ERROR_BADDATA;
        std::memcpy(contentKey.v.data(), secret.v.data(), contentKeyLen);
    } else {
        // sizeof − 1 leaves the terminating NUL out of the salt.
        static const unsigned char kEnc[] = "encryption";
        static const unsigned char kAuth[] = "authentication";
        // The MAC key is as long as the hash output, for example 32 bytes for SHA-256.
        const size_t macKeyLen = static_cast<size_t>(EVP_MD_get_size(info.macHash));
        SecureBytes macKey(macKeyLen);
        // Both keys take the secret as the password and use one iteration; only the label used as
        // salt separates them.
        if (!Pbkdf2(info.authPrf, secret.v.data(), secret.v.size(), kEnc, sizeof kEnc - 1, 1,
                    contentKey.v.data(), contentKeyLen) ||
            !Pbkdf2(info.authPrf, secret.v.data(), secret.v.size(), kAuth, sizeof kAuth - 1, 1,
                    macKey.v.data(), macKeyLen))
            return CRYPT_ERROR_FAILED;
        Bytes macData(info.macInput);
        macData.insert(macData.end(), info.ciphertext.begin(), info.ciphertext.end());
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLen = 0;
        if (!HMAC(info.macHash, macKey.v.data(), static_cast<int>(macKeyLen), macData.data(),
                  macData.size(), mac, &macLen))
            return CRYPT_ERROR_FAILED;
        // The MAC is compared in constant time and checked before any decryption. A length
        // mismatch or changed data gives CRYPT_ERROR_SIGNATURE.
        if (macLen != info.mac.size() || CRYPTO_memcmp(mac, info.mac.data(), macLen) != 0)
            return CRYPT_ERROR_SIGNATURE;
    }

    SecureBytes plain(info.ciphertext.size());
    if (!Cbc(info.contentCipher, contentKey.v.data(), info.contentIv.data(),
             info.ciphertext.data(), info.ciphertext.size(), plain.v.data(), false))
        return CRYPT_ERROR_FAILED;
    // The content cipher's block size is passed on so the padding can be checked against it.
    return ParseDecryptedKey(p, plain.v.data(), plain.v.size(), BlockLen(info.contentCipher), out);
}

int ParseDecryptedKey(const Personality &p, const unsigned char *plain, size_t plainLen,
                      size_t blockLen, PkeyPtr &out) {
    if (p.spki.empty()) return CRYPT_ERROR_NOTFOUND;
    // The DER SEQUENCE, then PKCS #5 padding up to the end.
    Tlv seq;
    // The SEQUENCE header gives the full TLV size; every byte after it is taken as padding.
    if (der::DecodeHeader(plain, plainLen, seq) != der::HeaderStatus::Ok ||
        seq.tag != der::kSequence)
        return CRYPT_ERROR_BADDATA;
    // Example: plainLen 616 with a 613-byte SEQUENCE gives pad 3, and the last three bytes must
    // each be 03. Zero padding, or more than one block of it, is refused.
    const size_t pad = plainLen - seq.size();
    if (pad < 1 || pad > blockLen) return CRYPT_ERROR_BADDATA;
    for (size_t i = seq.size(); i < plainLen; ++i)
        if (plain[i] != pad) return CRYPT_ERROR_BADDATA;

    Reader body(seq);
    // In form [2], the components are read directly from the outer SEQUENCE.
    Reader comp = body;
    // The form is taken from p.privateTag.
    if (p.privateTag == der::Ctx(4)) {
        // Extended form: SHA-256 of the public key, then the components.
        Tlv bind;
        Tlv keySeq;
        if (!body.Expect(der::kSequence, bind) || !body.Expect(der::kSequence, keySeq))
            return CRYPT_ERROR_BADDATA;
        Reader b(bind);
        Tlv hash;
        if (!b.Expect(der::kOctetString, hash) || hash.len != SHA256_DIGEST_LENGTH)
            return CRYPT_ERROR_BADDATA;
        unsigned char expect[SHA256_DIGEST_LENGTH];
        SHA256(p.spki.data(), p.spki.size(), expect);
        // The stored hash ties the components to this public key; a different key gives INVALID.
        if (CRYPTO_memcmp(expect, hash.value, sizeof expect) != 0) return CRYPT_ERROR_INVALID;
        comp = Reader(keySeq);
    }
    return BuildRsaKey(comp, p.spki, out);
}

// ---- encrypting (compatible form) ----------------------------------------------

int ProtectKey(EVP_PKEY *key, const unsigned char *password, size_t passwordLen,
               const ProtectionRandom *fixed, Bytes &protectedValue) {
    if (!key || !EVP_PKEY_is_a(key, "RSA")) return CRYPT_ERROR_PARAM2;
    const char *names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                            OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The five components as INTEGER contents, tagged [3]..[7].
    std::array<SecureBytes, 5> parts;
    size_t body = 0;
    // Each of p, q, dp, dq and qi is fetched, refused if missing or zero, and re-encoded as
    // INTEGER contents. body adds up each header and content so the outer SEQUENCE header can be
    // written first.
    for (size_t i = 0; i < 5; ++i) {
        BnPtr bn = GetBn(key, names[i]);
        if (!bn || BN_is_zero(bn.get())) return CRYPT_ERROR_PARAM2;
        SecureBytes raw(static_cast<size_t>(BN_num_bytes(bn.get())));
        BN_bn2bin(bn.get(), raw.v.data());
        SecureBytes content(der::UnsignedIntegerContentSize(raw.v.data(), raw.v.size()));
        der::WriteUnsignedIntegerContent(raw.v.data(), raw.v.size(), content.v.data());
        parts[i] = std::move(content);
        body += der::HeaderSize(parts[i].v.size()) + parts[i].v.size();
    }
    // Only form [2] is produced: DES-EDE3-CBC for both the key wrap and the content, with PBKDF2
    // over HMAC-SHA1.
    const EVP_CIPHER *cipher = EVP_des_ede3_cbc();
    const size_t block = BlockLen(cipher);
    const size_t derLen = der::HeaderSize(body) + body;
    // PKCS #5 padding always adds 1 to block bytes. Example: derLen 605 with 8-byte blocks gives
    // 605 % 8 = 5 and pad 3; derLen 608 gives a full block of eight 08 bytes.
    const size_t pad = block - derLen % block;
    SecureBytes plain;
    plain.v.reserve(derLen + pad);  // no reallocation: no stray copies of the key
    der::AppendHeader(plain.v, der::kSequence, body);
    for (size_t i = 0; i < 5; ++i) {
        // Only [3]..[7] are written. On reading, BuildRsaKey skips the absent [0]..[2] and
        // recomputes d.
        der::AppendHeader(plain.v, der::CtxPrim(static_cast<int>(3 + i)), parts[i].v.size());
        plain.v.insert(plain.v.end(), parts[i].v.begin(), parts[i].v.end());
    }
    plain.v.insert(plain.v.end(), pad, static_cast<unsigned char>(pad));

    // Random values.
    Bytes salt(kSaltSize), kekIv(block), iv(block);
    SecureBytes cek(KeyLen(cipher));
    // When fixed is given, all four values come from it and the output depends only on the key,
    // password and fixed. Each size must match exactly, or the call returns FAILED; the CEK is
    // used without the parity step.
    if (fixed) {
        if (fixed->salt.size() != kSaltSize || fixed->kekIv.size() != block ||
            fixed->contentIv.size() != block || fixed->cek.v.size() != cek.v.size())
            return CRYPT_ERROR_FAILED;
        salt = fixed->salt;
        kekIv = fixed->kekIv;
        iv = fixed->contentIv;
        std::memcpy(cek.v.data(), fixed->cek.v.data(), cek.v.size());
    } else {
        // The salt and IVs come from RAND_bytes and the content key from RAND_priv_bytes.
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
            RAND_bytes(kekIv.data(), static_cast<int>(kekIv.size())) != 1 ||
            RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1 ||
            RAND_priv_bytes(cek.v.data(), static_cast<int>(cek.v.size())) != 1)
            return CRYPT_ERROR_RANDOM;
        // Odd parity on each DES key byte, as the reference files have it.
        for (unsigned char &b : cek.v) {
            // The XOR folds the parity of the seven high bits into bit 0, and the low bit is set
            // to make the count of ones odd. Example: 0x06 has two high bits set and becomes 0x07;
            // 0x02 has one and stays 0x02.
            unsigned char x = b & 0xFE;
            x ^= x >> 4;
            x ^= x >> 2;
            x ^= x >> 1;
            b = static_cast<unsigned char>((b & 0xFE) | ((x & 1) ^ 1));
        }
    }

    SecureBytes kek(KeyLen(cipher));
    // No key length or PRF is written, so a reader falls back to HMAC-SHA1 and to the cipher's own
    // key length.
    if (!Pbkdf2(EVP_sha1(), password, passwordLen, salt.data(), salt.size(), kWriteIterations,
                kek.v.data(), kek.v.size()))
        return CRYPT_ERROR_FAILED;
    Bytes wrapped;
    // No padding pointer is passed, so the wrap's tail keeps its initial contents.
    if (!WrapKey(cipher, kek.v.data(), kekIv.data(), cek.v.data(), cek.v.size(), wrapped))
        return CRYPT_ERROR_FAILED;
    Bytes ciphertext(plain.v.size());
    if (!Cbc(cipher, cek.v.data(), iv.data(), plain.v.data(), plain.v.size(), ciphertext.data(),
             true))
        return CRYPT_ERROR_FAILED;

    using der::Make;
    using der::Wrap;
    // The encoding is built from the innermost elements outward, and each Wrap takes the already
    // finished encodings of its children.
    const Bytes oidPbkdf2 = Make(der::kOid, kOidPbkdf2, sizeof kOidPbkdf2);
    const Bytes oidKek = Make(der::kOid, kOidPwriKek, sizeof kOidPwriKek);
    const Bytes oid3des = Make(der::kOid, kOidDesEde3Cbc, sizeof kOidDesEde3Cbc);
    const Bytes oidData = Make(der::kOid, kOidData, sizeof kOidData);
    const Bytes saltT = Make(der::kOctetString, salt);
    const Bytes iter = der::SmallInteger(kWriteIterations);
    const Bytes kdfParams = Wrap(der::kSequence, {&saltT, &iter});
    const Bytes kdf = Wrap(der::Ctx(0), {&oidPbkdf2, &kdfParams});
    const Bytes kekIvT = Make(der::kOctetString, kekIv);
    const Bytes kekAlg = Wrap(der::kSequence, {&oid3des, &kekIvT});
    const Bytes kea = Wrap(der::kSequence, {&oidKek, &kekAlg});
    const Bytes ek = Make(der::kOctetString, wrapped);
    const Bytes v0 = der::SmallInteger(0);
    // The password recipient has version 0, the KDF, the key-encryption algorithm and the wrapped
    // key, in the order ReadPwri expects.
    const Bytes pwri = Wrap(der::Ctx(3), {&v0, &kdf, &kea, &ek});
    const Bytes ris = Wrap(der::kSet, {&pwri});
    const Bytes ivT = Make(der::kOctetString, iv);
    const Bytes encAlg = Wrap(der::kSequence, {&oid3des, &ivT});
    const Bytes content = Make(der::CtxPrim(0), ciphertext);
    const Bytes eci = Wrap(der::kSequence, {&oidData, &encAlg, &content});
    const Bytes v2 = der::SmallInteger(2);
    // The outer [2] value carries version 2. ReadProtection reads this INTEGER but does not check
    // it.
    protectedValue = Wrap(der::Ctx(2), {&v2, &ris, &eci});
    return CRYPT_OK;
}

}  // namespace cryptlayer::pkcs15
