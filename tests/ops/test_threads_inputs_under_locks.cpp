// The files a job reads are read once the job holds its names: a job that
// reads a file which another job is writing waits until that job has
// ended, and reads what it left. Here the reading job starts, in a second
// thread, from a progress step of the writing job, and the writing job
// goes on only once the reader is seen waiting for the lock on the
// folder (the system's list of locks shows a blocked request for it):
// - an import whose output is its own request key file, started while a
//   request job makes a new key in that file: the import reads the new
//   key, which the certificate (made for the earlier key) does not go
//   with, and fails; the key file holds the key of the request beside it;
// - a server job that reads the CA root key file while a CA root job that
//   replaces it fails at its end: it signs with the earlier CA root key,
//   and its certificate verifies against the CA certificate on disk.
// The jobs run with the ordinary user's rights where the tests can take
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"
#include "seams.h"

using namespace rivals;

namespace {

namespace fs = std::filesystem;

// Whether a thread or process waits for a lock on the folder: the system's
// list of locks holds a blocked request ("->") for it.
bool SomeoneWaitsFor(const std::string &folder)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return false;
    char place[64];
    std::snprintf(place, sizeof place, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        bool blocked = false;
        for (std::string word; words >> word;) {
            blocked = blocked || word == "->";
            if (blocked && word == place)
                return true;
        }
    }
    return false;
}

// Waits until the condition holds, looking again every millisecond. What
// the test then finds is the condition's verdict, never the time's.
void WaitUntil(const std::function<bool()> &condition)
{
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What each job's progress callback does; a callback runs on its job's
// thread.
std::function<void(int32_t step)> writerStep;
int32_t WriterStep(int32_t step, int32_t)
{
    if (writerStep)
        writerStep(step);
    return 0;
}
// The reading job reports its first step once it holds its names.
std::atomic<bool> readerHolds{false};
int32_t ReaderStep(int32_t, int32_t)
{
    readerHolds = true;
    return 0;
}

// The reading job in a second thread, started from a step of the writing
// job; the writing job goes on once the reader waits for the folder's lock,
// or has got past it, or has ended.
class Reader {
public:
    void Start(const std::string &folder, std::function<void()> job)
    {
        readerHolds = false;
        started_ = true;
        std::latch started(1);
        thread_ = std::thread([this, &started, job = std::move(job)] {
            started.count_down();
            job();
            ended_ = true;
        });
        started.wait();
        WaitUntil([&] { return SomeoneWaitsFor(folder) || readerHolds || ended_; });
        waited_ = SomeoneWaitsFor(folder);
        heldMeanwhile_ = readerHolds || ended_;
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool started() const { return started_; }
    // The reader waited for the lock while the writing job ran.
    bool waited() const { return waited_; }
    // The reader held its names, or had ended, while the writing job ran.
    bool heldMeanwhile() const { return heldMeanwhile_; }

private:
    std::thread thread_;
    bool started_ = false;
    std::atomic<bool> ended_{false};
    bool waited_ = false;
    bool heldMeanwhile_ = false;
};

std::vector<std::string> Names(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &[name, facts] : Look(folder))
        names.push_back(name);
    return names;
}

class InputsUnderLocks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        opscerts::UseUtc();
        ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    }

    void SetUp() override
    {
        if (!fs::exists("/proc/locks"))
            GTEST_SKIP() << "the system lists no locks here (/proc/locks), so a job cannot be "
                            "seen waiting for one";
    }

    void TearDown() override { writerStep = nullptr; }
};

// An import whose output is its own request key file, started while a
// request job makes a new key in that file.
TEST_F(InputsUnderLocks, AnImportOfItsOwnKeyFileReadsItOnceTheRequestJobHasEnded)
{
    using opscerts::Shell;
    const filetest::TempDir dir;
    const std::string keys = dir.file("keys");
    const std::string authority = dir.file("authority");
    fs::create_directory(keys);
    fs::create_directory(authority);
    const std::string keyFile = keys + "/r.p15";
    const std::string request = keys + "/r.csr";
    const std::string signedCert = authority + "/signed.pem";

    // The earlier request, and the certificate an authority made for it.
    CertJobRecord first = opscerts::FilledJob("under-locks.test");
    const int32_t firstRequest = CreateSigningRequest(&first, opstest::kServerPassword, kKeyLabel,
                                                      keyFile.c_str(), nullptr);
    ASSERT_EQ(first.status, 0) << first.message;
    cryptDestroyCert(firstRequest);
    opscerts::CommandResult r = Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Under Locks CA' -keyout " +
        authority + "/ca.key -out " + authority + "/ca.pem");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = Shell("openssl x509 -req -days 30 -set_serial 5 -CA " + authority + "/ca.pem -CAkey " +
              authority + "/ca.key -in " + request + " -out " + signedCert);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string earlierKey = opscerts::RequestModulus(request);
    ASSERT_FALSE(earlierKey.empty());
    filetest::GiveToOrdinaryUser(dir.path());
    filetest::OrdinaryUserRights user;
    ASSERT_TRUE(user.taken());

    Reader import;
    rivals::Result imported;
    writerStep = [&](int32_t step) {
        if (step != 4 || import.started())
            return;
        import.Start(keys, [&] {
            CertJobRecord job = opscerts::FilledJob("under-locks.test");
            const int32_t cert = ImportSignedCertificate(&job, keyFile.c_str(), signedCert.c_str(),
                                                         keyFile.c_str(), ReaderStep);
            if (job.status >= 0)
                cryptDestroyCert(cert);
            imported = {job.status, job.message};
        });
    };
    CertJobRecord second = opscerts::FilledJob("under-locks.test");
    const int32_t secondRequest = CreateSigningRequest(&second, opstest::kServerPassword,
                                                       kKeyLabel, keyFile.c_str(), WriterStep);
    writerStep = nullptr;
    import.Join();
    ASSERT_EQ(second.status, 0) << second.message;
    cryptDestroyCert(secondRequest);

    ASSERT_TRUE(import.started());
    EXPECT_TRUE(import.waited());
    EXPECT_FALSE(import.heldMeanwhile()) << "the import held its names while the request job ran";
    // The import read the new key, which the certificate does not go with.
    EXPECT_EQ(imported.status, CRYPT_ERROR_PARAM2) << imported.message;
    EXPECT_EQ(imported.message, "Error Adding Key , code: -2");
    const std::string newKey = opscerts::RequestModulus(request);
    EXPECT_NE(newKey, earlierKey);
    EXPECT_EQ(opscerts::KeyModulus(keyFile, opstest::kServerPassword), newKey);
    EXPECT_EQ(Names(keys), (std::vector<std::string>{"r.csr", "r.p15"}));
}

// A server job that reads the CA root key file while a CA root job that
// replaces it fails at its end (its key file in place, its certificate's
// name failing): the server job signs with the earlier CA root key.
TEST_F(InputsUnderLocks, AServerJobReadsTheCaRootKeyFileOnceAFailedCaRootJobHasEnded)
{
    const filetest::TempDir dir;
    const std::string ca = dir.file("ca");
    const std::string out = dir.file("out");
    fs::create_directory(ca);
    fs::create_directory(out);
    const std::string caKeyFile = ca + "/ca.p15";
    const std::string caCert = ca + "/ca.crt";
    CertJobRecord first = opscerts::FilledJob("under-locks.ca.test");
    const int32_t firstCert = CreateCaRootCertificate(&first, opstest::kCaPassword, kKeyLabel,
                                                      caKeyFile.c_str(), nullptr);
    ASSERT_EQ(first.status, 0) << first.message;
    cryptDestroyCert(firstCert);
    filetest::GiveToOrdinaryUser(dir.path());
    const auto caBefore = Look(ca);

    Reader server;
    rivals::Result signedWith;
    std::vector<unsigned char> serverCert;
    {
        filetest::OrdinaryUserRights user;
        ASSERT_TRUE(user.taken());
        writerStep = [&](int32_t step) {
            if (step != 8 || server.started())
                return;
            server.Start(ca, [&] {
                CertJobRecord job = opscerts::FilledJob("under-locks.server.test");
                const int32_t cert = CreateServerCertificate(
                    &job, opstest::kServerPassword, kKeyLabel, (out + "/s.p15").c_str(),
                    opstest::kCaPassword, kKeyLabel, caKeyFile.c_str(), ReaderStep);
                if (job.status >= 0) {
                    serverCert = opscerts::ExportDer(cert);
                    cryptDestroyCert(cert);
                }
                signedWith = {job.status, job.message};
            });
        };
        // The CA root job's end puts its key file in place and then fails
        // at its certificate's name.
        fileseams::FailStep(fileseams::Step::Switch, EIO, 2);
        CertJobRecord second = opscerts::FilledJob("under-locks.ca.test");
        const int32_t secondCert = CreateCaRootCertificate(
            &second, opstest::kCaPassword, kKeyLabel, caKeyFile.c_str(), WriterStep);
        fileseams::ClearFaults();
        writerStep = nullptr;
        server.Join();
        EXPECT_EQ(second.status, OPS_ERROR_WRITE) << second.message;
        if (second.status >= 0)
            cryptDestroyCert(secondCert);
    }

    ASSERT_TRUE(server.started());
    EXPECT_TRUE(server.waited());
    EXPECT_FALSE(server.heldMeanwhile()) << "the server job held its names while the CA root "
                                            "job ran";
    EXPECT_EQ(Look(ca), caBefore);
    ASSERT_EQ(signedWith.status, 0) << signedWith.message;

    // The server certificate, returned and stored, verifies against the CA
    // certificate on disk.
    const filetest::TempDir scratch;
    const std::string serverDer = scratch.file("server.der");
    opstest::WriteFile(serverDer, serverCert);
    EXPECT_EQ(opscerts::StoredFingerprint(out + "/s.p15", opstest::kServerPassword),
              opscerts::OpensslFingerprint(serverDer, "sha1"));
    ASSERT_TRUE(opscerts::DerToPem(caCert, scratch.file("ca.pem")));
    ASSERT_TRUE(opscerts::DerToPem(serverDer, scratch.file("server.pem")));
    const opscerts::CommandResult verify = opscerts::Shell(
        "openssl verify -CAfile " + scratch.file("ca.pem") + " " + scratch.file("server.pem"));
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

}  // namespace
