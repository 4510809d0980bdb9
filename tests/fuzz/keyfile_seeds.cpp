// Makes the key-file fuzz target's seeds that it can open: a copy of each
// given key file whose private key opens under the fixtures' server password,
// with the key that wraps the content key derived by the fuzzing build's
// iteration count (PKCS15_FUZZING_KDF_ITERATIONS) instead of the count the
// file states, which stays as it was. The fuzz target derives every key with
// that count, so only such copies take it past the key unwrap.
//
// keyfile_seeds OUTDIR FILE...: writes OUTDIR/<name>-fuzzing-kdf.p15 for each
// FILE that opens; says which did not.
#include "crypt_api.h"
#include "pkcs15.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace cryptlayer;

namespace {

const unsigned char kPassword[] = "fixture-server-pw";
constexpr size_t kPasswordLen = sizeof kPassword - 1;

// The file with each private key's wrapped content key replaced by one
// wrapped under the fuzzing derivation; false when a key does not open.
bool Rewrap(pkcs15::Bytes &file, const pkcs15::KeyFile &parsed) {
    int keys = 0;
    for (const pkcs15::Personality &p : parsed.personalities) {
        if (!p.HasPrivateKey()) continue;
        PkeyPtr key;
        if (pkcs15::DecryptPrivateKey(p, kPassword, kPasswordLen, key) != CRYPT_OK) return false;
        pkcs15::ProtectionInfo info;
        if (pkcs15::ReadProtection(p, info) != CRYPT_OK) return false;
        const size_t kekLen = static_cast<size_t>(EVP_CIPHER_get_key_length(info.kekCipher));
        SecureBytes kek(kekLen), fuzzingKek(kekLen), secret;
        if (!pkcs15::Pbkdf2(info.prf, kPassword, kPasswordLen, info.salt.data(), info.salt.size(),
                            info.iterations, kek.v.data(), kekLen) ||
            !pkcs15::Pbkdf2(info.prf, kPassword, kPasswordLen, info.salt.data(), info.salt.size(),
                            PKCS15_FUZZING_KDF_ITERATIONS, fuzzingKek.v.data(), kekLen) ||
            pkcs15::UnwrapKey(info.kekCipher, kek.v.data(), info.kekIv.data(),
                              info.encryptedKey.data(), info.encryptedKey.size(),
                              secret) != CRYPT_OK)
            return false;
        pkcs15::Bytes wrapped;
        if (!pkcs15::WrapKey(info.kekCipher, fuzzingKek.v.data(), info.kekIv.data(),
                             secret.v.data(), secret.v.size(), wrapped) ||
            wrapped.size() != info.encryptedKey.size())
            return false;
        // The wrapped key's bytes occur once in the file: replaced in place,
        // every length stays.
        const auto at = std::search(file.begin(), file.end(), info.encryptedKey.begin(),
                                    info.encryptedKey.end());
        if (at == file.end() || std::search(at + 1, file.end(), info.encryptedKey.begin(),
                                            info.encryptedKey.end()) != file.end())
            return false;
        std::copy(wrapped.begin(), wrapped.end(), at);
        ++keys;
    }
    return keys > 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR FILE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    int written = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        pkcs15::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        pkcs15::KeyFile parsed;
        if (pkcs15::ParseKeyFile(bytes.data(), bytes.size(), parsed) != CRYPT_OK ||
            !Rewrap(bytes, parsed)) {
            std::printf("skipped %s: not a key file that opens with the server password\n", argv[i]);
            continue;
        }
        const std::filesystem::path name = out / (std::filesystem::path(argv[i]).stem().string() +
                                                  "-fuzzing-kdf.p15");
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::printf("wrote %s\n", name.c_str());
        ++written;
    }
    return written > 0 ? 0 : 1;
}
