// Encryption contexts: RSA key pairs and a minimal 3DES context.
#include "cert_builder.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace cryptlayer {
namespace {

// New RSA keys have 1024 bits, so before a key exists the key size is reported as 1024 / 8 = 128
// bytes.
constexpr int kRsaKeyBits = 1024;
constexpr unsigned kRsaExponent = 65537;
// Three 8-byte keys, 24 bytes in all.
constexpr size_t k3desKeyBytes = 24;
// Maximum label length in bytes.
constexpr size_t kMaxLabel = 64;

// A 3DES context keeps its secret key here; the bytes are wiped when the
// object goes.
struct SymmetricContext : ContextObject {
    SecureBytes secret;
};

// BN_clear_free wipes the number before freeing it.
struct BnFree { void operator()(BIGNUM *p) const { BN_clear_free(p); } };
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// For 3DES, a context not created as a SymmetricContext fails the dynamic_cast and counts as
// having no key. Other algorithms check ctx.key.
bool HasKey(ContextObject &ctx)
{
    if (ctx.algo == CRYPT_ALGO_3DES) {
        auto *sym = dynamic_cast<SymmetricContext *>(&ctx);
        return sym != nullptr && !sym->secret.v.empty();
    }
    return ctx.key != nullptr;
}

// Each failure returns nullptr, and pctx and e are freed on every path. The set1 call copies the
// exponent, so e can go.
PkeyPtr GenerateRsaKey()
{
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1) return nullptr;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(pctx.get(), kRsaKeyBits) != 1) return nullptr;
    BnPtr e(BN_new());
    if (!e || BN_set_word(e.get(), kRsaExponent) != 1) return nullptr;
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(pctx.get(), e.get()) != 1) return nullptr;
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_generate(pctx.get(), &raw) != 1) return nullptr;
    return PkeyPtr(raw);
}

// Random 3DES key with odd parity in every byte.
bool Generate3desKey(SecureBytes &out)
{
    // The bytes come from the private random generator, and out is replaced only on success.
    SecureBytes key(k3desKeyBytes);
    if (RAND_priv_bytes(key.v.data(), static_cast<int>(key.v.size())) != 1) return false;
    for (auto &b : key.v) {
        // Clears the low bit and counts the set bits above it; the low bit is set when that count
        // is even. Example: 0x06 has two bits, so it becomes 0x07. 0x03 clears to 0x02, which has
        // one bit and stays 0x02.
        unsigned char v = static_cast<unsigned char>(b & 0xFE);
        int bits = 0;
        for (unsigned char t = v; t != 0; t = static_cast<unsigned char>(t >> 1)) bits += t & 1;
        b = static_cast<unsigned char>(v | ((bits % 2 == 0) ? 1 : 0));
    }
    out = std::move(key);
    return true;
}

// Writes the named RSA parameter as unsigned big-endian bytes with no leading zeros, for example
// 128 bytes for a 1024-bit modulus. A context without a key reports length -1 and NOTFOUND.
int RsaComponent(ContextObject &ctx, const char *param, void *value, int *length)
{
    if (ctx.algo != CRYPT_ALGO_RSA) return CRYPT_ERROR_PARAM2;
    if (!ctx.key) {
        *length = -1;
        return CRYPT_ERROR_NOTFOUND;
    }
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(ctx.key.get(), param, &raw) != 1 || raw == nullptr)
        return CRYPT_ERROR_FAILED;
    BnPtr bn(raw);
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), bytes.data());
    return CopyOut(bytes.data(), bytes.size(), value, length);
}

}  // namespace

// No integer attribute can be set: read-only ones give PERMISSION and all others give PARAM2.
int ContextSetAttribute(ContextObject &, int attribute, int)
{
    switch (attribute) {
    case CRYPT_CTXINFO_ALGO:
    case CRYPT_CTXINFO_KEYSIZE:
    case CRYPT_CTXINFO_RSA_MODULUS:
    case CRYPT_CTXINFO_RSA_EXPONENT:
        return CRYPT_ERROR_PERMISSION;  // read only
    default:
        return CRYPT_ERROR_PARAM2;
    }
}

int ContextSetAttributeString(ContextObject &ctx, int attribute, const void *value, int length)
{
    switch (attribute) {
    case CRYPT_CTXINFO_LABEL:
        break;
    case CRYPT_CTXINFO_ALGO:
    case CRYPT_CTXINFO_KEYSIZE:
    case CRYPT_CTXINFO_RSA_MODULUS:
    case CRYPT_CTXINFO_RSA_EXPONENT:
        return CRYPT_ERROR_PERMISSION;
    default:
        return CRYPT_ERROR_PARAM2;
    }
    // The label must be 1 to 64 bytes, and the length is checked before the null pointer. It can
    // be set only while no key exists, and only once; a second attempt gives INITED.
    if (length <= 0 || static_cast<size_t>(length) > kMaxLabel) return CRYPT_ERROR_PARAM4;
    if (value == nullptr) return CRYPT_ERROR_PARAM3;
    if (HasKey(ctx)) return CRYPT_ERROR_PERMISSION;
    if (!ctx.label.empty()) return CRYPT_ERROR_INITED;
    ctx.label.assign(static_cast<const char *>(value), static_cast<size_t>(length));
    return CRYPT_OK;
}

int ContextGetAttribute(ContextObject &ctx, int attribute, int *value)
{
    switch (attribute) {
    case CRYPT_CTXINFO_ALGO:
        *value = ctx.algo;
        return CRYPT_OK;
    case CRYPT_CTXINFO_KEYSIZE:
        // KEYSIZE is in bytes. For an RSA context with a key, it is the size EVP_PKEY_get_size
        // reports.
        if (ctx.algo == CRYPT_ALGO_3DES)
            *value = static_cast<int>(k3desKeyBytes);
        else
            *value = ctx.key ? EVP_PKEY_get_size(ctx.key.get()) : kRsaKeyBits / 8;
        return CRYPT_OK;
    default:
        return CRYPT_ERROR_PARAM2;
    }
}

int ContextGetAttributeString(ContextObject &ctx, int attribute, void *value, int *length)
{
    switch (attribute) {
    case CRYPT_CTXINFO_LABEL:
        if (ctx.label.empty()) {
            *length = -1;
            return CRYPT_ERROR_NOTFOUND;
        }
        return CopyOut(ctx.label.data(), ctx.label.size(), value, length);
    case CRYPT_CTXINFO_RSA_MODULUS:
        return RsaComponent(ctx, OSSL_PKEY_PARAM_RSA_N, value, length);
    case CRYPT_CTXINFO_RSA_EXPONENT:
        return RsaComponent(ctx, OSSL_PKEY_PARAM_RSA_E, value, length);
    default:
        return CRYPT_ERROR_PARAM2;
    }
}

// Removes a context or certificate object from the handle table. Key
// material goes with the last reference: OpenSSL clears the RSA private
// components, a 3DES key is wiped by its SecureBytes.
int DestroyObject(int handle)
{
    // Only context and certificate handles are accepted. Other kinds get PARAM1, as does a handle
    // that UnregisterObject fails to remove.
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto obj = LookupObject(handle);
    if (!obj || (obj->kind != ObjectKind::Context && obj->kind != ObjectKind::Certificate))
        return CRYPT_ERROR_PARAM1;
    return UnregisterObject(handle) ? CRYPT_OK : CRYPT_ERROR_PARAM1;
}

}  // namespace cryptlayer

using namespace cryptlayer;

extern "C" int cryptCreateContext(CRYPT_CONTEXT *context, CRYPT_USER user, CRYPT_ALGO_TYPE algo)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    if (context == nullptr) return CRYPT_ERROR_PARAM1;
    if (user != CRYPT_UNUSED) return CRYPT_ERROR_PARAM2;
    std::shared_ptr<ContextObject> ctx;
    // 3DES needs a SymmetricContext so HasKey and cryptGenerateKey can reach its secret. No key
    // exists after creation.
    if (algo == CRYPT_ALGO_RSA)
        ctx = std::make_shared<ContextObject>();
    else if (algo == CRYPT_ALGO_3DES)
        ctx = std::make_shared<SymmetricContext>();
    else
        return CRYPT_ERROR_PARAM3;
    ctx->algo = algo;
    *context = RegisterObject(ctx);
    return CRYPT_OK;
}

extern "C" int cryptDestroyContext(CRYPT_CONTEXT context)
{
    return DestroyObject(context);
}

extern "C" int cryptGenerateKey(CRYPT_CONTEXT context)
{
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto ctx = LookupAs<ContextObject>(context, ObjectKind::Context);
    if (!ctx) return CRYPT_ERROR_PARAM1;
    // The mutex is held across the check and the generation, so two calls cannot both see no key
    // and both generate one.
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (HasKey(*ctx)) return CRYPT_ERROR_PERMISSION;
    // A label must be set first, so the order is create, set label, generate. Generating again
    // gives PERMISSION.
    if (ctx->label.empty()) return CRYPT_ERROR_NOTINITED;
    if (ctx->algo == CRYPT_ALGO_3DES) {
        auto *sym = dynamic_cast<SymmetricContext *>(ctx.get());
        if (sym == nullptr) return CRYPT_ERROR_INTERNAL;
        return Generate3desKey(sym->secret) ? CRYPT_OK : CRYPT_ERROR_RANDOM;
    }
    if (ctx->algo != CRYPT_ALGO_RSA) return CRYPT_ERROR_NOTAVAIL;
    PkeyPtr key = GenerateRsaKey();
    if (!key) return CRYPT_ERROR_FAILED;
    ctx->key = std::move(key);
    return CRYPT_OK;
}
