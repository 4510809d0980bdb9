// Host-key fingerprints and the host-key report, checked against ssh-keygen.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_ops_common.h"

using Bytes = std::vector<unsigned char>;

namespace {

Bytes Md5Of(const Bytes &data)
{
    // MD5 gives 16 bytes, and length receives the count actually written.
    Bytes out(16);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr), 1);
    return out;
}

std::string Hex(const Bytes &bytes)
{
    // Joins upper-case hex pairs with colons, the same form FormatHexBytes produces, so 16 bytes
    // give 47 characters.
    std::string text;
    char two[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof(two), "%02X", bytes[i]);
        text += (i ? ":" : "") + std::string(two);
    }
    return text;
}

Bytes Component(CRYPT_CONTEXT key, CRYPT_ATTRIBUTE_TYPE attribute)
{
    int length = 0;
    // The first call, with a null buffer, only asks for the length. The second fills a buffer of
    // that size. A negative length is treated as empty.
    EXPECT_EQ(cryptGetAttributeString(key, attribute, nullptr, &length), 0);
    Bytes value(static_cast<size_t>(length > 0 ? length : 0));
    EXPECT_EQ(cryptGetAttributeString(key, attribute, value.data(), &length), 0);
    value.resize(static_cast<size_t>(length > 0 ? length : 0));
    return value;
}

// A fresh 1024-bit RSA key made by the layer, as the host-key job makes it.
CRYPT_CONTEXT MakeKey()
{
    CRYPT_CONTEXT key = -1;
    EXPECT_EQ(cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA), 0);
    EXPECT_EQ(cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, kKeyLabel,
                                      static_cast<int>(std::strlen(kKeyLabel))),
              0);
    // No key size is set. The report test asserts the 128-byte modulus this yields.
    EXPECT_EQ(cryptGenerateKey(key), 0);
    return key;
}

// The RFC 4253 "ssh-rsa" blob built from n and e as mpints.
Bytes SshRsaBlob(const Bytes &n, const Bytes &e)
{
    Bytes blob;
    // Each field is a 4-byte big-endian length followed by its bytes.
    auto put = [&blob](const Bytes &value, bool mpint) {
        Bytes v = value;
        // An mpint whose first byte has its top bit set gets a leading zero so it is not read as
        // negative. A 128-byte modulus with that bit set is therefore written with length 129.
        if (mpint && !v.empty() && (v[0] & 0x80))
            v.insert(v.begin(), 0);
        const uint32_t length = static_cast<uint32_t>(v.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            blob.push_back(static_cast<unsigned char>(length >> shift));
        blob.insert(blob.end(), v.begin(), v.end());
    };
    // The fields go in the order type name, exponent, modulus.
    put(Bytes{'s', 's', 'h', '-', 'r', 's', 'a'}, false);
    put(e, true);
    put(n, true);
    return blob;
}

// What ssh-keygen prints as the MD5 fingerprint of the public key, upper case.
std::string SshKeygenMd5(const Bytes &blob, const opstest::TempDir &dir)
{
    // Base64 needs 4 * ceil(size / 3) characters, plus one for the terminator EVP_EncodeBlock
    // writes. The resize then drops that terminator.
    std::string base64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(base64.data()),
                                       blob.data(), static_cast<int>(blob.size()));
    base64.resize(static_cast<size_t>(length));
    const std::string file = dir.file("host.pub");
    const std::string line = "ssh-rsa " + base64 + " test\n";
    opstest::WriteFile(file, Bytes(line.begin(), line.end()));

    // stderr is merged into the output so that any ssh-keygen error appears in the failure text
    // below.
    const std::string command = "ssh-keygen -l -E md5 -f '" + file + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    // "1024 MD5:xx:xx:...:xx test (RSA)": sixteen hex pairs between colons.
    const std::size_t at = output.find("MD5:");
    // The 47 characters are the sixteen hex pairs and fifteen colons that follow "MD5:".
    std::string fingerprint = at == std::string::npos ? std::string() : output.substr(at + 4, 47);
    bool wellFormed = fingerprint.size() == 47;
    for (std::size_t i = 0; wellFormed && i < fingerprint.size(); ++i)
        wellFormed = i % 3 == 2 ? fingerprint[i] == ':' : std::isxdigit(static_cast<unsigned char>(fingerprint[i])) != 0;
    // An error text never matches a report line, so the assertion that fails prints ssh-keygen's
    // own output.
    if (!wellFormed)
        return "unexpected ssh-keygen output: " + output;
    // Upper-cased to match the report's hex.
    for (char &c : fingerprint)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fingerprint;
}

}  // namespace

TEST(ComputeSshFingerprint, ByteStringsOfBothTypes)
{
    Bytes n(128);
    for (size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<unsigned char>(0x80 + i * 7);
    const Bytes e = {0x01, 0x00, 0x01};

    Bytes v1 = n;
    // Type 1 hashes the modulus followed by the exponent, with no lengths.
    v1.insert(v1.end(), {0x01, 0x00, 0x01});
    Bytes v2 = {0x00, 0x00, 0x00, 0x07, 0x73, 0x73, 0x68, 0x2D, 0x72, 0x73, 0x61, 0x00,
                0x00, 0x00, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x81, 0x00};
    // The 23 listed bytes plus the 128 of n make 151.
    v2.insert(v2.end(), n.begin(), n.end());
    ASSERT_EQ(v2.size(), 151u);

    unsigned char out[16];
    ASSERT_EQ(ComputeSshFingerprint(n.data(), 128, e.data(), 3, 1, out), 0);
    EXPECT_EQ(Bytes(out, out + 16), Md5Of(v1));
    ASSERT_EQ(ComputeSshFingerprint(n.data(), 128, e.data(), 3, 2, out), 0);
    EXPECT_EQ(Bytes(out, out + 16), Md5Of(v2));

    // Any type other than 1 or 2 returns -1 without writing the output, which keeps its 0x5A fill.
    for (int type : {0, 3, -1}) {
        unsigned char untouched[16];
        std::memset(untouched, 0x5A, sizeof(untouched));
        EXPECT_EQ(ComputeSshFingerprint(n.data(), 128, e.data(), 3, type, untouched), -1);
        EXPECT_EQ(Bytes(untouched, untouched + 16), Bytes(16, 0x5A)) << type;
    }
}

TEST(BuildHostKeyReport, MatchesSshKeygenForAKeyWeMade)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const opstest::TempDir dir;
    const CRYPT_CONTEXT key = MakeKey();
    const Bytes n = Component(key, CRYPT_CTXINFO_RSA_MODULUS);
    const Bytes e = Component(key, CRYPT_CTXINFO_RSA_EXPONENT);
    ASSERT_EQ(n.size(), 128u);
    // The top-bit check makes sure the generated key exercises the mpint padding.
    ASSERT_TRUE(n[0] & 0x80);
    ASSERT_EQ(e, (Bytes{0x01, 0x00, 0x01}));

    char *report = nullptr;
    // The function allocates the report, and the test releases it with free.
    ASSERT_EQ(BuildHostKeyReport(&report, key), 0);
    ASSERT_NE(report, nullptr);
    const std::string text = report;
    std::free(report);

    Bytes v1 = n;
    v1.insert(v1.end(), e.begin(), e.end());
    // The report is a header line and two lines of 47-character fingerprints, each ended by CR LF:
    // 33 + 56 + 56 = 145 characters.
    const std::string expected = "--- Host Key's Fingerprints ---\r\n"
                                 "SSHv1: " + Hex(Md5Of(v1)) + "\r\n"
                                 "SSHv2: " + SshKeygenMd5(SshRsaBlob(n, e), dir) + "\r\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.size(), 145u);
    EXPECT_EQ(cryptDestroyContext(key), 0);  // the report left the key alive
}

TEST(BuildHostKeyReport, FixtureHostKeyMatchesSshKeygen)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const opstest::TempDir dir;
    CRYPT_CONTEXT key = -1;
    ASSERT_EQ(LoadPrivateKey(&key, (std::string(FIXTURE_DIR) + "/host-key.p15").c_str(),
                             kKeyLabel, opstest::kFixtureServerPassword),
              0);
    const Bytes blob = SshRsaBlob(Component(key, CRYPT_CTXINFO_RSA_MODULUS),
                                  Component(key, CRYPT_CTXINFO_RSA_EXPONENT));
    char *report = nullptr;
    ASSERT_EQ(BuildHostKeyReport(&report, key), 0);
    const std::string text = report;
    std::free(report);
    // For a key this test did not make, only the SSHv2 line is compared with ssh-keygen.
    EXPECT_NE(text.find("SSHv2: " + SshKeygenMd5(blob, dir) + "\r\n"), std::string::npos)
        << text;
    cryptDestroyContext(key);
}

TEST(BuildHostKeyReport, KeysWithoutRsaComponentsShowNotAvailable)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    CRYPT_CONTEXT tripleDes = -1;
    ASSERT_EQ(cryptCreateContext(&tripleDes, CRYPT_UNUSED, CRYPT_ALGO_3DES), 0);
    CRYPT_CONTEXT keyless = -1;
    ASSERT_EQ(cryptCreateContext(&keyless, CRYPT_UNUSED, CRYPT_ALGO_RSA), 0);

    // A 3DES context, an RSA context with no key generated and the invalid handle -1 all lack
    // readable RSA components.
    for (CRYPT_CONTEXT key : {tripleDes, keyless, static_cast<CRYPT_CONTEXT>(-1)}) {
        char *report = nullptr;
        // Even on this failure the function returns an allocated report with "n/a" on both lines,
        // so the caller frees it on this path too.
        EXPECT_EQ(BuildHostKeyReport(&report, key), CRYPT_ERROR_NOTFOUND) << key;
        ASSERT_NE(report, nullptr);
        EXPECT_STREQ(report, "--- Host Key's Fingerprints ---\r\nSSHv1: n/a\r\nSSHv2: n/a\r\n");
        std::free(report);
    }
    cryptDestroyContext(tripleDes);
    cryptDestroyContext(keyless);
}
