// Key sets used from several threads at once.
#include "crypt_api.h"
#include "helper_keyset_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace cryptlayer;
using namespace keyset_test;

namespace {

const char kLabel[] = "Private key";
const char kPassword[] = "thread-pw";

TEST(KeysetThreads, DifferentKeySetsAtOnce) {
    StartLibrary();
    TempDir dir;
    EVP_PKEY *keys[2] = {SharedKey(0), SharedKey(1)};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const std::string path = dir.File("key" + std::to_string(t) + ".p15");
                CRYPT_KEYSET ks = 0;
                const int ctx = MakeContext(keys[t % 2], kLabel);
                if (cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_CREATE) != CRYPT_OK ||
                    cryptAddPrivateKey(ks, ctx, kPassword) != CRYPT_OK || cryptKeysetClose(ks) != CRYPT_OK)
                    ++failures;
                UnregisterObject(ctx);
                CRYPT_CONTEXT back = 0;
                if (cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_READONLY) != CRYPT_OK ||
                    cryptGetPrivateKey(ks, &back, CRYPT_KEYID_NAME, kLabel, kPassword) != CRYPT_OK ||
                    cryptKeysetClose(ks) != CRYPT_OK)
                    ++failures;
                UnregisterObject(back);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(KeysetThreads, OneKeySetFromTwoThreads) {
    StartLibrary();
    CRYPT_KEYSET ks = 0;
    const std::string path = Fixture("older-release.p15");
    ASSERT_EQ(cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_READONLY), CRYPT_OK);
    std::atomic<int> failures{0};
    auto reader = [&] {
        for (int i = 0; i < 5; ++i) {
            CRYPT_CONTEXT ctx = 0;
            if (cryptGetPrivateKey(ks, &ctx, CRYPT_KEYID_NAME, kLabel, "fixture-ca-pw") != CRYPT_OK) ++failures;
            UnregisterObject(ctx);
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
}

}  // namespace
