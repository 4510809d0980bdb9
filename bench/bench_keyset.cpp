// Key files: writing one (key and certificate) and reading the key back.
#include "crypt_api.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The label the key is stored under; BM_ReadKeyFile looks the key up by this name.
const char kLabel[] = "Private key";
const char kPassword[] = "bench-key-pw";

// One-time state for both benchmarks: a scratch directory and an RSA key. ok is true only when the
// directory, the layer and the labelled, generated key all succeeded; the && chain stops at the
// first call that fails.
struct Setup {
    std::string dir;
    CRYPT_CONTEXT key = 0;
    bool ok = false;
    Setup() {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/bench-keyset-XXXXXX";
        if (!mkdtemp(tmpl) || cryptInit() != CRYPT_OK) return;
        dir = tmpl;
        ok = cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA) == CRYPT_OK &&
             cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, kLabel, static_cast<int>(std::strlen(kLabel))) == CRYPT_OK &&
             cryptGenerateKey(key) == CRYPT_OK;
    }
    // Removes the one file the benchmarks write, then the directory, which must be empty for rmdir
    // to succeed.
    ~Setup() {
        if (!dir.empty()) {
            ::unlink((dir + "/key.p15").c_str());
            ::rmdir(dir.c_str());
        }
    }
};

// A function-local static built on first use, so the key is generated once and shared by both
// benchmarks. It is destroyed at program exit.
Setup &Shared() {
    static Setup s;
    return s;
}

// The keyset is created with CRYPT_KEYOPT_CREATE, so the same path is rewritten on each call.
// Close runs even when adding the key fails, and the add status is returned in preference to the
// close status.
int WriteKeyFile(const std::string &path, CRYPT_CONTEXT key) {
    CRYPT_KEYSET ks = 0;
    int st = cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_CREATE);
    if (st != CRYPT_OK) return st;
    st = cryptAddPrivateKey(ks, key, kPassword);
    const int closed = cryptKeysetClose(ks);
    return st != CRYPT_OK ? st : closed;
}

void BM_WriteKeyFile(benchmark::State &state) {
    Setup &s = Shared();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string path = s.dir + "/key.p15";
    for (auto _ : state) {
        if (WriteKeyFile(path, s.key) != CRYPT_OK) {
            state.SkipWithError("write failed");
            return;
        }
    }
}
BENCHMARK(BM_WriteKeyFile)->Unit(benchmark::kMillisecond);

void BM_ReadKeyFile(benchmark::State &state) {
    Setup &s = Shared();
    const std::string path = s.dir + "/key.p15";
    // The file is written here as well, so reading does not depend on BM_WriteKeyFile having run
    // first.
    if (!s.ok || WriteKeyFile(path, s.key) != CRYPT_OK) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        CRYPT_KEYSET ks = 0;
        CRYPT_CONTEXT ctx = 0;
        // The key is found by its label and opened with the same password WriteKeyFile stored it
        // under.
        if (cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_READONLY) != CRYPT_OK ||
            cryptGetPrivateKey(ks, &ctx, CRYPT_KEYID_NAME, kLabel, kPassword) != CRYPT_OK) {
            state.SkipWithError("read failed");
            return;
        }
        cryptDestroyContext(ctx);
        cryptKeysetClose(ks);
    }
}
BENCHMARK(BM_ReadKeyFile)->Unit(benchmark::kMillisecond);

}  // namespace
