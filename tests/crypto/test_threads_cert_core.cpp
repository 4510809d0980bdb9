// Two or more threads using the layer at once: separate objects, and one
// shared certificate read, selected and destroyed while others use it.
#include "helper_core_certs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace coretest;

namespace {

class CertThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cryptInit(), CRYPT_OK); }
};

TEST_F(CertThreads, SeparateJobsRunSideBySide)
{
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &failures] {
            CRYPT_CONTEXT key = NewRsaKey();
            const std::string name = "t" + std::to_string(i) + ".example.test";
            CRYPT_CERTIFICATE ca = NewSignedCa(key, ExampleSubject(name));
            if (ca < 0 || ReadString(ca, CRYPT_CERTINFO_COMMONNAME) != name ||
                Export(ca, CRYPT_CERTFORMAT_TEXT_CERTIFICATE).empty())
                ++failures;
            cryptDestroyCert(ca);
            cryptDestroyContext(key);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CertThreads, SharedObjectsUsedFromSeveralThreads)
{
    CRYPT_CONTEXT caKey = NewRsaKey(), serverKey = NewRsaKey();
    ASSERT_GE(caKey, 0);
    ASSERT_GE(serverKey, 0);
    CRYPT_CERTIFICATE ca = NewSignedCa(caKey, ExampleSubject("ca.example.test"));
    ASSERT_GE(ca, 0);
    CRYPT_CONTEXT signer = AttachCertificate(caKey, ca);
    CRYPT_CERTIFICATE req = NewSignedRequest(serverKey, ExampleSubject("server.example.test"));
    ASSERT_GE(req, 0);

    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    // Readers flip the selection of the CA certificate and read through the
    // key that carries it, while other threads sign certificates with that key.
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load()) {
                cryptSetAttribute(ca, i == 0 ? CRYPT_CERTINFO_ISSUERNAME : CRYPT_CERTINFO_SUBJECTNAME,
                                  CRYPT_UNUSED);
                if (ReadString(ca, CRYPT_CERTINFO_COMMONNAME) != "ca.example.test") ++failures;
                if (ReadString(signer, CRYPT_CERTINFO_ORGANIZATIONNAME) != "Example Test Org") ++failures;
            }
        });
    }
    std::vector<std::thread> signers;
    for (int i = 0; i < 3; ++i) {
        signers.emplace_back([&] {
            for (int n = 0; n < 10; ++n) {
                CRYPT_CERTIFICATE cert = -1;
                if (cryptCreateCert(&cert, CRYPT_UNUSED, CRYPT_CERTTYPE_CERTIFICATE) != CRYPT_OK ||
                    cryptSetAttribute(cert, CRYPT_CERTINFO_CERTREQUEST, req) != CRYPT_OK ||
                    cryptSignCert(cert, signer) != CRYPT_OK)
                    ++failures;
                cryptDestroyCert(cert);
            }
        });
    }
    for (auto &t : signers) t.join();

    // A handle destroyed while another thread reads it: the read either
    // succeeds or reports the handle as gone.
    std::thread reader([&] {
        for (int n = 0; n < 200; ++n) {
            int length = 0;
            const int status = cryptGetAttributeString(req, CRYPT_CERTINFO_COMMONNAME, nullptr, &length);
            if (status != CRYPT_OK && status != CRYPT_ERROR_PARAM1) ++failures;
        }
    });
    EXPECT_EQ(cryptDestroyCert(req), CRYPT_OK);
    reader.join();
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    cryptDestroyCert(ca);
    for (CRYPT_CONTEXT k : {caKey, serverKey, signer}) cryptDestroyContext(k);
}

}  // namespace
