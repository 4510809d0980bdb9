// libFuzzer target: the key-file parser and the private-key decryption.
// Seed corpus: tests/fuzz/corpus/keyfile/ (the reference key files).
//
// This target links a crypto layer built to derive every key with one PBKDF2
// iteration whatever the file says (tests/fuzz/CMakeLists.txt), so that its
// time goes to the parser. The reference files' keys therefore do not open
// here; the seeds *-fuzzing-kdf.p15 are the same files with their keys
// wrapped again under that derivation, and take it past the key unwrap.
#include "crypt_api.h"
#include "pkcs15.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace cryptlayer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pkcs15::KeyFile file;
    if (pkcs15::ParseKeyFile(data, size, file) != CRYPT_OK) return 0;
    static const unsigned char kPassword[] = "fixture-server-pw";
    for (const pkcs15::Personality &p : file.personalities) {
        PkeyPtr key;
        (void)pkcs15::DecryptPrivateKey(p, kPassword, sizeof kPassword - 1, key);
    }
    // What was read must be written back to a file that reads again the same.
    const pkcs15::Bytes encoded = pkcs15::EncodeKeyFile(file);
    pkcs15::KeyFile again;
    if (pkcs15::ParseKeyFile(encoded.data(), encoded.size(), again) != CRYPT_OK ||
        again.personalities.size() != file.personalities.size())
        std::abort();
    return 0;
}
