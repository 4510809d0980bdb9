// An operation that fails leaves every file it would have written as it was:
// a file that existed keeps its bytes and its mode, a new one is not there
// afterwards, and nothing else is left in the folder. Each failure is tried
// with its targets already there and with new names; a full disk is a
// file-size limit that starts at a chosen progress step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"

using namespace opstest;
using namespace opscerts;

namespace {

namespace fs = std::filesystem;

using filetest::Snapshot;

// A full disk from a progress step on: a file-size limit that no key file,
// certificate or request fits under, set by the progress callback once that
// step is reported (so the writes before it succeed), lifted afterwards.
class DiskFull {
public:
    static void From(int step)
    {
        step_ = step;
        getrlimit(RLIMIT_FSIZE, &saved_);
        Progress::Clear();
    }
    static int32_t Callback(int32_t step, int32_t total)
    {
        Progress::Callback(step, total);
        if (step_ > 0 && step == step_) {
            struct rlimit limit = saved_;
            limit.rlim_cur = 16;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        return 0;
    }
    static void Lift()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        step_ = 0;
    }

private:
    static inline int step_ = 0;
    static inline struct rlimit saved_ {};
};

class FailedJobTest : public ::testing::Test {
public:
    static std::string Input(const std::string &name) { return in_->file(name); }

protected:
    // Inputs made once: a CA root key file, a key file whose only key has
    // another label, a request key file, the certificate an outside authority
    // made for it, a certificate for another key, a file of 8192 bytes and a
    // file that holds no certificate.
    static void SetUpTestSuite()
    {
        // Past the limit a write fails with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(StartCryptLibrary(), 0);
        in_ = std::make_unique<TempDir>();
        CertJobRecord job = FilledJob("failures.ca.test");
        int32_t handle = CreateCaRootCertificate(&job, kCaPassword, kKeyLabel,
                                                 Input("ca.p15").c_str(), nullptr);
        ASSERT_GT(handle, 0) << job.message;
        cryptDestroyCert(handle);

        CRYPT_CONTEXT key = CRYPT_ERROR;
        CRYPT_KEYSET keyset = CRYPT_ERROR;
        ASSERT_EQ(cryptCreateContext(&key, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
        ASSERT_EQ(cryptSetAttributeString(key, CRYPT_CTXINFO_LABEL, "Another key", 11), CRYPT_OK);
        ASSERT_EQ(cryptGenerateKey(key), CRYPT_OK);
        ASSERT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE,
                                  Input("other-label.p15").c_str(), CRYPT_KEYOPT_CREATE),
                  CRYPT_OK);
        ASSERT_EQ(cryptAddPrivateKey(keyset, key, kCaPassword), CRYPT_OK);
        ASSERT_EQ(cryptKeysetClose(keyset), CRYPT_OK);
        cryptDestroyContext(key);

        job = FilledJob("failures.request.test");
        handle = CreateSigningRequest(&job, kServerPassword, kKeyLabel, Input("req.p15").c_str(),
                                      nullptr);
        ASSERT_GT(handle, 0) << job.message;
        cryptDestroyCert(handle);
        const std::string ca = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj ";
        CommandResult r = Shell(ca + "'/CN=Failures CA' -keyout " + Input("oca.key") + " -out " +
                                Input("oca.pem"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string sign = "openssl x509 -req -days 30 -CA " + Input("oca.pem") +
                                 " -CAkey " + Input("oca.key");
        r = Shell(sign + " -set_serial 7 -in " + Input("req.csr") + " -out " + Input("signed.pem"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = Shell("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=other' -keyout " +
                  Input("other.key") + " -out " + Input("other.csr"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = Shell(sign + " -set_serial 8 -in " + Input("other.csr") + " -out " + Input("other.pem"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::vector<unsigned char> big = ReadFile(Input("signed.pem"));
        big.resize(8192, '\n');
        WriteFile(Input("big.pem"), big);
        WriteFile(Input("text.crt"), std::vector<unsigned char>(400, 'A'));
    }
    static void TearDownTestSuite() { in_.reset(); }

    static std::unique_ptr<TempDir> in_;
};

std::unique_ptr<TempDir> FailedJobTest::in_;

// One failure: the names the operation writes in its folder, what to put
// there first, the step from which the disk is full, and the operation.
struct Case {
    const char *name;
    std::vector<std::string> targets;
    int fullFrom;  // 0: the disk does not fill
    std::function<void(const TempDir &)> prepare;
    std::function<int32_t(const TempDir &, CertJobRecord &)> run;
    int32_t status;  // 0: any failure
    const char *message = nullptr;  // when given; "%D" stands for the folder
};

int32_t Server(const TempDir &dir, CertJobRecord &job, const char *caPassword,
               const std::string &caFile)
{
    return CreateServerCertificate(&job, kServerPassword, kKeyLabel, dir.file("s.p15").c_str(),
                                   caPassword, kKeyLabel, caFile.c_str(), DiskFull::Callback);
}
int32_t CaRoot(const TempDir &dir, CertJobRecord &job)
{
    return CreateCaRootCertificate(&job, kCaPassword, kKeyLabel, dir.file("ca.p15").c_str(),
                                   DiskFull::Callback);
}
int32_t Request(const TempDir &dir, CertJobRecord &job)
{
    return CreateSigningRequest(&job, kServerPassword, kKeyLabel, dir.file("r.p15").c_str(),
                                DiskFull::Callback);
}
int32_t Import(const TempDir &dir, CertJobRecord &job, const std::string &cert)
{
    const std::string key = FailedJobTest::Input("req.p15");
    return ImportSignedCertificate(&job, key.c_str(), cert.c_str(), dir.file("i.p15").c_str(),
                                   DiskFull::Callback);
}
int32_t HostKey(const TempDir &dir, CertJobRecord &job)
{
    return CreateHostKey(&job, kServerPassword, kKeyLabel, dir.file("h.p15").c_str(),
                         DiskFull::Callback);
}

TEST_F(FailedJobTest, EveryTargetAsItWasAndNothingLeftBeside)
{
    const auto nothing = [](const TempDir &) {};
    const auto folder = [](const char *name) {
        return [name](const TempDir &dir) { fs::create_directory(dir.file(name)); };
    };
    const Case cases[] = {
        {"server: wrong CA password", {"s.p15"}, 0, nothing,
         [](const TempDir &d, CertJobRecord &j) {
             return Server(d, j, "not-the-ca-pw", Input("ca.p15"));
         },
         CRYPT_ERROR_WRONGKEY, "Error Getting Private Key, code: -22"},
        {"server: CA file of another label", {"s.p15"}, 0, nothing,
         [](const TempDir &d, CertJobRecord &j) {
             return Server(d, j, kCaPassword, Input("other-label.p15"));
         },
         CRYPT_ERROR_NOTFOUND},
        {"server: disk full at the key file", {"s.p15"}, 9, nothing,
         [](const TempDir &d, CertJobRecord &j) {
             return Server(d, j, kCaPassword, Input("ca.p15"));
         },
         -42, "Error Closing Key , code: -42"},
        {"CA root: .crt not writable", {"ca.p15"}, 0, folder("ca.crt"), CaRoot, -40},
        {"CA root: disk full at the key file", {"ca.p15", "ca.crt"}, 1, nothing, CaRoot, 0},
        {"CA root: disk full at the key file's second pass", {"ca.p15", "ca.crt"}, 5, nothing,
         CaRoot, 0},
        {"CA root: disk full at the .crt", {"ca.p15", "ca.crt"}, 7, nothing, CaRoot, -42,
         "Error Writing file , code: -42"},
        {"request: .csr not writable", {"r.p15"}, 0, folder("r.csr"), Request, -40},
        {"request: disk full at the key file", {"r.p15", "r.csr"}, 3, nothing, Request, 0},
        {"request: disk full at the .csr", {"r.p15", "r.csr"}, 6, nothing, Request, -42,
         "Error Writing File %D/r.csr, code: -42 \r\n"},
        {"import: certificate of another key", {"i.p15"}, 0, nothing,
         [](const TempDir &d, CertJobRecord &j) { return Import(d, j, Input("other.pem")); }, 0},
        {"import: certificate too large", {"i.p15"}, 0, nothing,
         [](const TempDir &d, CertJobRecord &j) { return Import(d, j, Input("big.pem")); }, -30},
        {"import: no certificate in the file", {"i.p15"}, 0, nothing,
         [](const TempDir &d, CertJobRecord &j) { return Import(d, j, Input("text.crt")); }, -2},
        {"import: a device as the certificate file", {"i.p15"}, 0, nothing,
         [](const TempDir &d, CertJobRecord &j) { return Import(d, j, "/dev/zero"); }, -40},
        {"import: disk full at the copy", {"i.p15"}, 1, nothing,
         [](const TempDir &d, CertJobRecord &j) { return Import(d, j, Input("signed.pem")); },
         -42, "Error writing file %D/i.p15 , code: -42"},
        {"import: disk full at the key file", {"i.p15"}, 4, nothing,
         [](const TempDir &d, CertJobRecord &j) { return Import(d, j, Input("signed.pem")); }, 0},
        {"host key: disk full at the key file", {"h.p15"}, 1, nothing, HostKey, 0},
    };
    for (const Case &c : cases) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existed ? ", targets existed" : ", new targets"));
            const TempDir dir;
            c.prepare(dir);
            if (existed) {
                for (const std::string &target : c.targets) {
                    const std::string old = "the user's own " + target;
                    WriteFile(dir.file(target), {old.begin(), old.end()});
                    ASSERT_EQ(chmod(dir.file(target).c_str(), 0640), 0);
                }
            }
            const auto before = Snapshot(dir.path());

            CertJobRecord job = FilledJob("failures.test");
            DiskFull::From(c.fullFrom);
            const int32_t result = c.run(dir, job);
            DiskFull::Lift();

            EXPECT_LT(result, 0) << job.message;
            EXPECT_EQ(job.status, result);
            if (c.status != 0) {
                EXPECT_EQ(result, c.status) << job.message;
            }
            if (c.message != nullptr) {
                std::string expected = c.message;
                const size_t at = expected.find("%D");
                if (at != std::string::npos)
                    expected.replace(at, 2, dir.path());
                EXPECT_EQ(std::string(job.message), expected);
            }
            EXPECT_EQ(Snapshot(dir.path()), before);
        }
    }
}

// The import whose output is the request's key file itself: a failure after
// the copy leaves the request's key file as it was.
TEST_F(FailedJobTest, ImportOverTheRequestKeyFileThatFails)
{
    const TempDir dir;
    const std::string key = dir.file("req.p15");
    fs::copy_file(Input("req.p15"), key);
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    for (const std::string &cert : {Input("other.pem"), Input("big.pem")}) {
        SCOPED_TRACE(cert);
        const auto before = Snapshot(dir.path());
        CertJobRecord job{};
        EXPECT_LT(ImportSignedCertificate(&job, key.c_str(), cert.c_str(), key.c_str(), nullptr),
                  0);
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

// The import's copy of the request's key file holds the private key: it is
// readable by its owner alone as soon as it is on disk.
TEST_F(FailedJobTest, ImportCopyIsOwnerOnlyFromTheStart)
{
    const TempDir dir;
    static std::string output;
    static unsigned modeAtCopy;
    output = dir.file("i.p15");
    modeAtCopy = 0;
    CertJobRecord job{};
    const int32_t cert = ImportSignedCertificate(
        &job, Input("req.p15").c_str(), Input("signed.pem").c_str(), output.c_str(),
        [](int32_t step, int32_t) -> int32_t {
            struct stat st;
            if (step == 2 && stat(output.c_str(), &st) == 0)
                modeAtCopy = st.st_mode & 07777;
            return 0;
        });
    ASSERT_GT(cert, 0) << job.message;
    cryptDestroyCert(cert);
    EXPECT_EQ(modeAtCopy, 0600u);
    EXPECT_EQ(Snapshot(dir.path()).size(), 1u);
}

}  // namespace
