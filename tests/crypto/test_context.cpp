// Library start-up and encryption contexts.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "objects.h"

#include <string>

using namespace coretest;

namespace {

const char kLabel[] = "Private key";

// kLabel is 11 characters long, which is why the label calls below pass a length of 11. The label
// and generation tests copy it in through a pointer and a byte count.
TEST(LayerStart, CallsBeforeInitAreRefusedAndInitTwiceIsFine)
{
    // Both handles start at 7 so the checks at the end of the block can show that the refused
    // calls wrote nothing into them.
    CRYPT_CONTEXT ctx = 7;
    CRYPT_CERTIFICATE cert = 7;
    EXPECT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptEnd(), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(ctx, 7);
    EXPECT_EQ(cert, 7);

    EXPECT_EQ(cryptInit(), CRYPT_OK);
    EXPECT_EQ(cryptInit(), CRYPT_OK);
    EXPECT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    EXPECT_EQ(cryptEnd(), CRYPT_OK);
    // With the layer ended, even a handle that is still known is refused as not started, not as a
    // bad handle.
    EXPECT_EQ(cryptDestroyContext(ctx), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptInit(), CRYPT_OK);
    EXPECT_EQ(cryptDestroyContext(ctx), CRYPT_OK);
}

// Each test starts the layer in SetUp. There is no TearDown, so the layer stays started after each
// test.
class Context : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cryptInit(), CRYPT_OK); }
};

TEST_F(Context, CreationArguments)
{
    CRYPT_CONTEXT ctx = -1;
    // Each bad argument is reported by its position. A null output pointer gives PARAM1. A user of
    // 0 rather than CRYPT_UNUSED gives PARAM2.
    EXPECT_EQ(cryptCreateContext(nullptr, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptCreateContext(&ctx, 0, CRYPT_ALGO_RSA), CRYPT_ERROR_PARAM2);
    // Every value in this list is refused as the third argument, including CRYPT_ALGO_NONE and -1.
    // The value is streamed into the failure message so the failing one is named.
    for (int algo : std::initializer_list<int>{CRYPT_ALGO_NONE, 1, 3, 100, 102, -1})
        EXPECT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, algo), CRYPT_ERROR_PARAM3) << algo;
    // For the two accepted algorithms, the algorithm read back through CRYPT_CTXINFO_ALGO equals
    // the one the context was created with.
    for (int algo : {CRYPT_ALGO_RSA, CRYPT_ALGO_3DES}) {
        ASSERT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, algo), CRYPT_OK);
        int value = 0;
        EXPECT_EQ(cryptGetAttribute(ctx, CRYPT_CTXINFO_ALGO, &value), CRYPT_OK);
        EXPECT_EQ(value, algo);
        EXPECT_EQ(cryptDestroyContext(ctx), CRYPT_OK);
    }
}

TEST_F(Context, LabelAndGenerationRules)
{
    for (int algo : {CRYPT_ALGO_RSA, CRYPT_ALGO_3DES}) {
        SCOPED_TRACE(algo);
        CRYPT_CONTEXT ctx = -1;
        ASSERT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, algo), CRYPT_OK);
        // 64 is the longest label accepted and 65 is the first refused, so these two strings test
        // both sides of the limit.
        const std::string longest(64, 'x'), tooLong(65, 'x');
        // A key cannot be generated until a label is set.
        EXPECT_EQ(cryptGenerateKey(ctx), CRYPT_ERROR_NOTINITED);  // no label yet
        EXPECT_EQ(cryptSetAttributeString(ctx, CRYPT_CTXINFO_LABEL, kLabel, 0), CRYPT_ERROR_PARAM4);
        EXPECT_EQ(cryptSetAttributeString(ctx, CRYPT_CTXINFO_LABEL, tooLong.data(), 65),
                  CRYPT_ERROR_PARAM4);
        EXPECT_EQ(cryptSetAttributeString(ctx, CRYPT_CTXINFO_LABEL, longest.data(), 64), CRYPT_OK);
        // A label can be set only once. The second attempt gives CRYPT_ERROR_INITED, and the next
        // line shows the first label is kept.
        EXPECT_EQ(cryptSetAttributeString(ctx, CRYPT_CTXINFO_LABEL, kLabel, 11), CRYPT_ERROR_INITED);
        EXPECT_EQ(ReadString(ctx, CRYPT_CTXINFO_LABEL), longest);
        EXPECT_EQ(cryptGenerateKey(ctx), CRYPT_OK);
        // Once a key exists, both another generation and another label are refused with
        // CRYPT_ERROR_PERMISSION. For the label, that replaces the CRYPT_ERROR_INITED seen before
        // generation.
        EXPECT_EQ(cryptGenerateKey(ctx), CRYPT_ERROR_PERMISSION);
        EXPECT_EQ(cryptSetAttributeString(ctx, CRYPT_CTXINFO_LABEL, kLabel, 11),
                  CRYPT_ERROR_PERMISSION);
        EXPECT_EQ(cryptDestroyContext(ctx), CRYPT_OK);
    }
    CRYPT_CONTEXT ctx = -1;
    ASSERT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    // With no label set the read fails, and ReadString returns text carrying the failing status
    // instead of a label.
    EXPECT_EQ(ReadString(ctx, CRYPT_CTXINFO_LABEL), "<error -43>");
    EXPECT_EQ(cryptGenerateKey(-1), CRYPT_ERROR_PARAM1);
    cryptDestroyContext(ctx);
}

// A 1024-bit modulus is 128 bytes. A first byte of at least 0x80 means the top bit is set, so the
// key is the full size. The exponent bytes 01 00 01 are 0x010001, which is 65537.
TEST_F(Context, RsaKeyIs1024BitsWithExponent65537)
{
    CRYPT_CONTEXT key = NewRsaKey();
    ASSERT_GE(key, 0);
    const auto modulus = ReadBytes(key, CRYPT_CTXINFO_RSA_MODULUS);
    const auto exponent = ReadBytes(key, CRYPT_CTXINFO_RSA_EXPONENT);
    ASSERT_EQ(modulus.size(), 128u);
    EXPECT_GE(modulus[0], 0x80);  // top bit set, no leading zero
    EXPECT_EQ(exponent, (std::vector<unsigned char>{0x01, 0x00, 0x01}));
    int value = 0;
    EXPECT_EQ(cryptGetAttribute(key, CRYPT_CTXINFO_KEYSIZE, &value), CRYPT_OK);
    // CRYPT_CTXINFO_KEYSIZE counts bytes, so a 1024-bit key reports 128.
    EXPECT_EQ(value, 128);

    // The modulus read is the key's own (checked against OpenSSL's view).
    auto ctx = cryptlayer::LookupAs<cryptlayer::ContextObject>(key, cryptlayer::ObjectKind::Context);
    // The context holds an EVP_PKEY. Its n is fetched through OpenSSL. BN_bn2bin writes it
    // big-endian in BN_num_bytes bytes with no leading zero, the same form ReadBytes returns. The
    // BIGNUM is freed before the comparison.
    ASSERT_TRUE(ctx && ctx->key);
    BIGNUM *n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(ctx->key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    std::vector<unsigned char> expected(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, expected.data());
    BN_free(n);
    EXPECT_EQ(modulus, expected);

    // Two keys differ.
    CRYPT_CONTEXT other = NewRsaKey();
    ASSERT_GE(other, 0);
    // Each NewRsaKey call generates a fresh key, so two moduli must differ.
    EXPECT_NE(ReadBytes(other, CRYPT_CTXINFO_RSA_MODULUS), modulus);
    cryptDestroyContext(other);

    // A length query, then the read itself.
    int length = 0;
    // With a null buffer, only the length is reported: 128 for this key.
    EXPECT_EQ(cryptGetAttributeString(key, CRYPT_CTXINFO_RSA_MODULUS, nullptr, &length), CRYPT_OK);
    EXPECT_EQ(length, 128);
    cryptDestroyContext(key);
}

TEST_F(Context, ReadRefusals)
{
    CRYPT_CONTEXT rsa = -1, des = -1;
    ASSERT_EQ(cryptCreateContext(&rsa, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    ASSERT_EQ(cryptCreateContext(&des, CRYPT_UNUSED, CRYPT_ALGO_3DES), CRYPT_OK);
    ASSERT_EQ(cryptSetAttributeString(des, CRYPT_CTXINFO_LABEL, kLabel, 11), CRYPT_OK);
    ASSERT_EQ(cryptGenerateKey(des), CRYPT_OK);
    unsigned char buf[256];
    // Each case gives a handle, an attribute, the status expected, and the value the length should
    // hold afterwards.
    struct Case {
        CRYPT_HANDLE object;
        int attribute;
        int status;
        int length;  // the length variable afterwards (start value 99)
    };
    // An RSA context with no key gives CRYPT_ERROR_NOTFOUND and sets the length to -1. An RSA
    // attribute on a 3DES context gives PARAM2. A certificate attribute on a plain context gives
    // PARAM1, as do the bad handles -1 and 0. Every refusal except NOTFOUND leaves the length at
    // 99.
    const Case cases[] = {
        {rsa, CRYPT_CTXINFO_RSA_MODULUS, CRYPT_ERROR_NOTFOUND, -1},  // no key yet
        {rsa, CRYPT_CTXINFO_RSA_EXPONENT, CRYPT_ERROR_NOTFOUND, -1},
        {des, CRYPT_CTXINFO_RSA_MODULUS, CRYPT_ERROR_PARAM2, 99},
        {des, CRYPT_CTXINFO_RSA_EXPONENT, CRYPT_ERROR_PARAM2, 99},
        {rsa, CRYPT_CERTINFO_COMMONNAME, CRYPT_ERROR_PARAM1, 99},  // no certificate attached
        {-1, CRYPT_CTXINFO_LABEL, CRYPT_ERROR_PARAM1, 99},
        {0, CRYPT_CTXINFO_LABEL, CRYPT_ERROR_PARAM1, 99},
    };
    for (const auto &c : cases) {
        int length = 99;
        EXPECT_EQ(cryptGetAttributeString(c.object, c.attribute, buf, &length), c.status)
            << c.object << " " << c.attribute;
        EXPECT_EQ(length, c.length) << c.object << " " << c.attribute;
    }
    int value = 0;
    EXPECT_EQ(cryptGetAttribute(des, CRYPT_CTXINFO_KEYSIZE, &value), CRYPT_OK);
    // A 3DES key is 24 bytes.
    EXPECT_EQ(value, 24);
    // Key size and modulus belong to the generated key and cannot be written, even with a value of
    // the right size.
    EXPECT_EQ(cryptSetAttribute(rsa, CRYPT_CTXINFO_KEYSIZE, 128), CRYPT_ERROR_PERMISSION);
    EXPECT_EQ(cryptSetAttributeString(rsa, CRYPT_CTXINFO_RSA_MODULUS, buf, 128),
              CRYPT_ERROR_PERMISSION);
    EXPECT_EQ(cryptGetAttribute(rsa, CRYPT_CERTINFO_CERTTYPE, &value), CRYPT_ERROR_PARAM1);
    cryptDestroyContext(rsa);
    cryptDestroyContext(des);
}

// cryptDestroyCert also destroys a context. After that, the handle is refused by both destroy
// calls and by attribute reads. Destroying a certificate twice, or destroying handle -1, gives
// PARAM1.
TEST_F(Context, DestroyOnceOnly)
{
    CRYPT_CONTEXT ctx = -1;
    CRYPT_CERTIFICATE cert = -1;
    ASSERT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    ASSERT_EQ(cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE), CRYPT_OK);
    EXPECT_EQ(cryptDestroyCert(ctx), CRYPT_OK);  // a context goes through either call
    EXPECT_EQ(cryptDestroyContext(ctx), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptDestroyCert(ctx), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptDestroyCert(cert), CRYPT_OK);
    EXPECT_EQ(cryptDestroyCert(cert), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptDestroyContext(-1), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptDestroyCert(-1), CRYPT_ERROR_PARAM1);
    int value = 0;
    EXPECT_EQ(cryptGetAttribute(ctx, CRYPT_CTXINFO_ALGO, &value), CRYPT_ERROR_PARAM1);
}

}  // namespace
