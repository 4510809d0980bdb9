// Key sets used from several threads at once.
#include "crypt_api.h"
#include "helper_keyset_common.h"
#include "pkcs15.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace cryptlayer;
using namespace keyset_test;

namespace {

// The same label is used both to store each key and to look it up by name with CRYPT_KEYID_NAME.
const char kLabel[] = "Private key";
const char kPassword[] = "thread-pw";

// Four threads each write to and read from their own file, three rounds each, for 12 writes and 12
// reads in all. Failures go into an atomic counter, which the main thread checks once after every
// thread has been joined.
TEST(KeysetThreads, DifferentKeySetsAtOnce) {
    StartLibrary();
    TempDir dir;
    // Thread t uses keys[t % 2], so threads 0 and 2 store SharedKey(0) and threads 1 and 3 store
    // SharedKey(1).
    EVP_PKEY *keys[2] = {SharedKey(0), SharedKey(1)};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // The path depends only on t, so no two threads ever touch the same file, and
                // every round of one thread reuses its file with CRYPT_KEYOPT_CREATE.
                const std::string path = dir.File("key" + std::to_string(t) + ".p15");
                CRYPT_KEYSET ks = 0;
                const int ctx = MakeContext(keys[t % 2], kLabel);
                // The || chain short-circuits: a failed open skips the add and the close, and the
                // round counts one failure however many steps went wrong.
                if (cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_CREATE) != CRYPT_OK ||
                    cryptAddPrivateKey(ks, ctx, kPassword) != CRYPT_OK || cryptKeysetClose(ks) != CRYPT_OK)
                    ++failures;
                // Runs whether or not the write succeeded, so each round releases the context it
                // made.
                UnregisterObject(ctx);
                CRYPT_CONTEXT back = 0;
                if (cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_READONLY) != CRYPT_OK ||
                    cryptGetPrivateKey(ks, &back, CRYPT_KEYID_NAME, kLabel, kPassword) != CRYPT_OK ||
                    cryptKeysetClose(ks) != CRYPT_OK)
                    ++failures;
                // back is still 0 here when the open failed and cryptGetPrivateKey never ran.
                UnregisterObject(back);
            }
        });
    }
    // Every thread is joined before failures is read, so the count is final.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Two threads share one read-only handle and fetch the same key five times each, ten fetches in
// all.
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
    // The handle is closed only after both readers have been joined, so no fetch can run on a
    // closed handle.
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
}

// An addition that races the close of the same key set either makes it into
// the file the close writes, or fails; it never succeeds after the file has
// been written without it.
TEST(KeysetThreads, AdditionRacingTheClose) {
    StartLibrary();
    TempDir dir;
    const int cert = MakeCertificate(SharedKey(0), false);
    const int otherKey = MakeContext(SharedKey(1), "Other key");
    int added = 0, refused = 0;
    // Even rounds add a certificate for SharedKey(0); odd rounds add a second private key labelled
    // "Other key".
    for (int round = 0; round < 60; ++round) {
        const bool addCertificate = round % 2 == 0;
        const std::string path = dir.File("race" + std::to_string(round) + ".p15");
        const int key = MakeContext(SharedKey(0), kLabel);
        CRYPT_KEYSET ks = 0;
        ASSERT_EQ(cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), CRYPT_KEYOPT_CREATE), CRYPT_OK);
        // Before the race the file holds one personality. A second private key therefore makes the
        // count 2, and the certificate belongs to personality 0, which holds the same key.
        ASSERT_EQ(cryptAddPrivateKey(ks, key, kPassword), CRYPT_OK);
        UnregisterObject(key);

        std::atomic<int> ready{0};
        int addStatus = 0, closeStatus = 0;
        // Each thread increments ready and spins until both have done so, so the add and the close
        // start as close together as possible. ready is fresh each round.
        auto startTogether = [&] {
            ++ready;
            while (ready.load() < 2) {}
        };
        std::thread adder([&] {
            startTogether();
            addStatus = addCertificate ? cryptAddPublicKey(ks, cert) : cryptAddPrivateKey(ks, otherKey, kPassword);
        });
        std::thread closer([&] {
            startTogether();
            closeStatus = cryptKeysetClose(ks);
        });
        adder.join();
        closer.join();

        // The close must succeed in every round; only the addition may lose the race.
        ASSERT_EQ(closeStatus, CRYPT_OK);
        pkcs15::KeyFile file;
        const Bytes bytes = ReadBytes(path);
        ASSERT_EQ(pkcs15::ParseKeyFile(bytes.data(), bytes.size(), file), CRYPT_OK);
        const bool inFile = addCertificate ? file.personalities.at(0).HasCertificate() : file.personalities.size() == 2;
        if (addStatus == CRYPT_OK) {
            ++added;
            EXPECT_TRUE(inFile) << "round " << round;
        } else {
            ++refused;
            // A refused addition must fail on its first argument, the key set handle, and must
            // leave nothing in the file.
            EXPECT_EQ(addStatus, CRYPT_ERROR_PARAM1) << "round " << round;
            EXPECT_FALSE(inFile) << "round " << round;
        }
    }
    UnregisterObject(cert);
    UnregisterObject(otherKey);
    // Each of the 60 rounds lands in exactly one of the two counts.
    EXPECT_EQ(added + refused, 60);
}

}  // namespace
