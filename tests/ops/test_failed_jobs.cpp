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
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "seams.h"

using namespace opstest;
using namespace opscerts;

namespace {

namespace fs = std::filesystem;

using filetest::GiveToOrdinaryUser;
using filetest::OrdinaryUserUnavailable;
using filetest::Privileged;
using filetest::RunAsOrdinaryUser;
using filetest::Entry;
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

// A job that fails puts its key file back only while the name still holds
// what the job wrote: a file that another program put there meanwhile stays,
// whether the name held a file before the job or not.
TEST_F(FailedJobTest, NoPutBackOverAnotherWritersFile)
{
    static std::string keyFile;
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "the key file existed" : "a new key file");
        const TempDir dir;
        keyFile = dir.file("ca.p15");
        if (existed)
            WriteFile(keyFile, {'o', 'l', 'd'});
        fs::create_directory(dir.file("ca.crt"));  // the certificate step fails
        CertJobRecord job = FilledJob("failures.test");
        const int32_t result = CreateCaRootCertificate(
            &job, kCaPassword, kKeyLabel, keyFile.c_str(), [](int32_t step, int32_t) -> int32_t {
                // Between the key file's write and the failure, another
                // program replaces the key file whole.
                if (step == 7) {
                    WriteFile(keyFile + ".other", {'o', 't', 'h', 'e', 'r'});
                    rename((keyFile + ".other").c_str(), keyFile.c_str());
                }
                return 0;
            });
        EXPECT_EQ(result, -40) << job.message;
        EXPECT_EQ(ReadFile(keyFile), (std::vector<unsigned char>{'o', 't', 'h', 'e', 'r'}));
        EXPECT_EQ(Snapshot(dir.path()).size(), 2u);  // ca.p15 and the folder ca.crt
    }
}

// The import's copy of the request's key file holds the private key: until
// the job ends its name does not change, and the new file made beside it,
// where the file system gives it a name at all, is readable by its owner
// alone from the start; so is the output in the end.
TEST_F(FailedJobTest, ImportCopyIsOwnerOnlyFromTheStart)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "new files under a hidden name" : "new files without a name");
        fileseams::SetLacks(named ? unsigned{fileseams::kNoUnnamedFiles} : 0u);
        const TempDir dir;
        static std::string folder;
        static std::map<std::string, Entry> atCopy;
        folder = dir.path();
        atCopy.clear();
        CertJobRecord job{};
        const int32_t cert = ImportSignedCertificate(
            &job, Input("req.p15").c_str(), Input("signed.pem").c_str(), dir.file("i.p15").c_str(),
            [](int32_t step, int32_t) -> int32_t {
                if (step == 2)
                    atCopy = Snapshot(folder);
                return 0;
            });
        fileseams::SetLacks(0);
        ASSERT_GT(cert, 0) << job.message;
        cryptDestroyCert(cert);
        EXPECT_EQ(atCopy.count("i.p15"), 0u);
        EXPECT_EQ(atCopy.size(), named ? 1u : 0u);
        for (const auto &[name, entry] : atCopy) {
            EXPECT_TRUE(name.starts_with(".part-")) << name;
            EXPECT_EQ(entry.mode, 0600u) << name;
        }
        const auto after = Snapshot(dir.path());
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after.at("i.p15").mode, 0600u);
    }
}

}  // namespace

namespace {

// Every target a job writes follows one rule, whichever writer writes it:
// through a link into the file it leads to (the link stays), never over a
// file the user may not write, never through a link that leads nowhere, and
// never into a file that is another of the job's own outputs. Each row runs
// one operation with its outputs in here/, a link's file in other/; a
// refused row leaves both folders as they were.
TEST_F(FailedJobTest, EveryTargetFollowsTheFileRule)
{
    struct Folders {
        std::string here, other;
    };
    using Prepare = std::function<void(const Folders &)>;
    using Run = std::function<void(const Folders &, CertJobRecord &)>;
    using Check = std::function<void(const Folders &)>;
    struct Row {
        const char *kind;
        const char *situation;
        Prepare prepare;
        bool ordinaryUser;
        Run run;
        int32_t status;
        std::string message;  // "%H" stands for here/
        Check check;          // after a success
    };

    const auto file = [](const std::string &name, const std::string &text, mode_t mode) {
        return [=](const Folders &f) {
            WriteFile(f.here + "/" + name, {text.begin(), text.end()});
            ASSERT_EQ(chmod((f.here + "/" + name).c_str(), mode), 0);
        };
    };
    const auto link = [](const std::string &name, const std::string &to) {
        return [=](const Folders &f) { fs::create_symlink(to, f.here + "/" + name); };
    };
    // here/name -> ../other/name, with the user's earlier file there.
    const auto linkElsewhere = [](const std::string &name) {
        return [=](const Folders &f) {
            const std::string old = "earlier " + name;
            WriteFile(f.other + "/" + name, {old.begin(), old.end()});
            fs::create_symlink("../other/" + name, f.here + "/" + name);
        };
    };
    const auto both = [](Prepare first, Prepare second) {
        return [=](const Folders &f) {
            first(f);
            second(f);
        };
    };
    const auto release = [](CertJobRecord &job, int32_t handle) {
        if (handle > 0 && job.status >= 0)
            cryptDestroyCert(handle);
    };
    const Run caRoot = [&](const Folders &f, CertJobRecord &job) {
        release(job, CreateCaRootCertificate(&job, kCaPassword, kKeyLabel,
                                             (f.here + "/ca.p15").c_str(), nullptr));
    };
    const Run request = [&](const Folders &f, CertJobRecord &job) {
        release(job, CreateSigningRequest(&job, kServerPassword, kKeyLabel,
                                          (f.here + "/r.p15").c_str(), nullptr));
    };
    const auto import = [&](const std::string &keyFile) {
        return [&, keyFile](const Folders &f, CertJobRecord &job) {
            const std::string key = keyFile.empty() ? Input("req.p15") : f.other + "/" + keyFile;
            release(job, ImportSignedCertificate(&job, key.c_str(), Input("signed.pem").c_str(),
                                                 (f.here + "/i.p15").c_str(), nullptr));
        };
    };
    const Run hostKey = [](const Folders &f, CertJobRecord &job) {
        const int32_t key = CreateHostKey(&job, kServerPassword, kKeyLabel,
                                          (f.here + "/h.p15").c_str(), nullptr);
        if (job.status >= 0)
            cryptDestroyContext(key);
    };
    const Run server = [&](const Folders &f, CertJobRecord &job) {
        release(job, CreateServerCertificate(&job, kServerPassword, kKeyLabel,
                                             (f.here + "/s.p15").c_str(), kCaPassword, kKeyLabel,
                                             Input("ca.p15").c_str(), nullptr));
    };
    const Run header = [](const Folders &f, CertJobRecord &job) {
        job.status = AddKeyFileHeader(&job, (f.here + "/h.p15").c_str(), 1);
    };

    // What a success wrote: the key file opens under its password and holds
    // the certificate that the job wrote beside it or was given.
    const auto holds = [](const std::string &keyFile, const char *password,
                          const std::string &certFile) {
        EXPECT_FALSE(fs::is_symlink(keyFile)) << keyFile;
        const std::string stored = StoredFingerprint(keyFile, password);
        EXPECT_FALSE(stored.empty()) << keyFile;
        EXPECT_EQ(stored, OpensslFingerprint(certFile, "sha1")) << keyFile;
        EXPECT_EQ(fs::status(keyFile).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    };
    const auto stillLinks = [](const std::string &name, const std::string &to) {
        return [=](const Folders &f) {
            ASSERT_TRUE(fs::is_symlink(f.here + "/" + name)) << name;
            EXPECT_EQ(fs::read_symlink(f.here + "/" + name), to);
        };
    };
    const auto signedDer = [](const Folders &f) {
        const std::string der = f.here + "/signed.der";
        const CommandResult r = Shell("openssl x509 -outform DER -in " + Input("signed.pem") +
                                      " -out " + der);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return der;
    };

    const std::string crtRefused = "Error Opening file , code: -40";
    const std::string csrRefused = "Error Opening File %H/r.csr, code: -40 \r\n";
    const std::string outputRefused =
        "Error Opening output file name %H/i.p15, code: -40 \r\n make sure you have proper "
        "permissions";
    const std::string headerRefused = "Error Opening %H/h.p15 , code: -40";
    const Row rows[] = {
        // The key file.
        {"key file", "plain name", [](const Folders &) {}, false, caRoot, 0,
         "NO ERRORS , code: 0",
         [&](const Folders &f) { holds(f.here + "/ca.p15", kCaPassword, f.here + "/ca.crt"); }},
        {"key file", "link to a file in another folder", linkElsewhere("ca.p15"), false, caRoot,
         0, "NO ERRORS , code: 0",
         [&](const Folders &f) {
             stillLinks("ca.p15", "../other/ca.p15")(f);
             holds(f.other + "/ca.p15", kCaPassword, f.here + "/ca.crt");
         }},
        {"key file", "link that is the job's .crt",
         both(file("ca.crt", "earlier certificate", 0644), link("ca.p15", "ca.crt")), false,
         caRoot, -40, crtRefused, nullptr},
        {"key file", "read-only file", file("ca.p15", "earlier CA key", 0444), true, caRoot, -21,
         "Error Opening file %H/ca.p15\n code: -21", nullptr},
        {"key file", "dangling link", link("ca.p15", "../other/none.p15"), false, caRoot, -40,
         "Error Opening file %H/ca.p15\n code: -40", nullptr},
        {"host key file", "read-only file", file("h.p15", "earlier host key", 0444), true,
         hostKey, -21, "Error Opening Key file %H/h.p15, code: -21", nullptr},
        {"request key file", "read-only file", file("r.p15", "earlier key", 0444), true, request,
         -21, "Error Opening Key, check %H/r.p15, code: -21 \r\n", nullptr},
        {"server key file", "read-only file", file("s.p15", "earlier key", 0444), true, server,
         -21, "Error Open or add key info, code: -21", nullptr},
        // The CA root's certificate file.
        {".crt", "link to a file in another folder", linkElsewhere("ca.crt"), false, caRoot, 0,
         "NO ERRORS , code: 0",
         [&](const Folders &f) {
             stillLinks("ca.crt", "../other/ca.crt")(f);
             holds(f.here + "/ca.p15", kCaPassword, f.other + "/ca.crt");
         }},
        {".crt", "link that is the job's key file",
         both(file("ca.p15", "earlier CA key", 0600), link("ca.crt", "ca.p15")), false, caRoot,
         -40, crtRefused, nullptr},
        {".crt", "hard link to the job's key file",
         [](const Folders &f) {
             WriteFile(f.here + "/ca.p15", {'k', 'e', 'y'});
             fs::create_hard_link(f.here + "/ca.p15", f.here + "/ca.crt");
         },
         false, caRoot, -40, crtRefused, nullptr},
        {".crt", "read-only file", file("ca.crt", "earlier certificate", 0444), true, caRoot, -40,
         crtRefused, nullptr},
        {".crt", "dangling link", link("ca.crt", "none/ca.crt"), false, caRoot, -40, crtRefused,
         nullptr},
        // The request file.
        {".csr", "link to a file in another folder", linkElsewhere("r.csr"), false, request, 0,
         "NO ERRORS , code: 0 \r\n",
         [&](const Folders &f) {
             stillLinks("r.csr", "../other/r.csr")(f);
             const CommandResult r = Shell("openssl req -noout -verify -in " + f.other + "/r.csr");
             EXPECT_EQ(r.exitCode, 0) << r.output;
         }},
        {".csr", "link that is the job's key file",
         both(file("r.p15", "earlier key", 0600), link("r.csr", "r.p15")), false, request, -40,
         csrRefused, nullptr},
        {".csr", "read-only file", file("r.csr", "earlier request", 0444), true, request, -40,
         csrRefused, nullptr},
        {".csr", "dangling link", link("r.csr", "../other/none.csr"), false, request, -40,
         csrRefused, nullptr},
        // The import's output.
        {"import output", "link to a file in another folder", linkElsewhere("i.p15"), false,
         import(""), 0, "NO ERRORS , code: 0 \r\n",
         [&](const Folders &f) {
             stillLinks("i.p15", "../other/i.p15")(f);
             holds(f.other + "/i.p15", kServerPassword, signedDer(f));
         }},
        {"import output", "link to the request's own key file (allowed)",
         [](const Folders &f) {
             fs::copy_file(Input("req.p15"), f.other + "/req.p15");
             fs::create_symlink("../other/req.p15", f.here + "/i.p15");
         },
         false, import("req.p15"), 0, "NO ERRORS , code: 0 \r\n",
         [&](const Folders &f) {
             stillLinks("i.p15", "../other/req.p15")(f);
             holds(f.other + "/req.p15", kServerPassword, signedDer(f));
         }},
        {"import output", "read-only file", file("i.p15", "earlier key", 0444), true, import(""),
         -40, outputRefused, nullptr},
        {"import output", "dangling link", link("i.p15", "../other/none.p15"), false, import(""),
         -40, outputRefused, nullptr},
        // The header in front of a key file.
        {"header", "link to a file in another folder", linkElsewhere("h.p15"), false, header, 0,
         "", [&](const Folders &f) {
             stillLinks("h.p15", "../other/h.p15")(f);
             const std::vector<unsigned char> bytes = ReadFile(f.other + "/h.p15");
             ASSERT_EQ(bytes.size(), 228u + 13u);
             EXPECT_EQ(std::string(bytes.begin() + 228, bytes.end()), "earlier h.p15");
         }},
        {"header", "read-only file", file("h.p15", "key file", 0444), true, header, -40,
         headerRefused, nullptr},
        {"header", "dangling link", link("h.p15", "../other/none.p15"), false, header, -40,
         headerRefused, nullptr},
    };

    // The inputs are read as the user who runs the job.
    GiveToOrdinaryUser(in_->path());
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.kind) + ", " + row.situation +
                     (row.ordinaryUser && Privileged() ? ", as the user nobody" : ""));
        if (row.ordinaryUser && !OrdinaryUserUnavailable().empty()) {
            std::cout << "[ SKIPPED  ] " << row.kind << ", " << row.situation << ": "
                      << OrdinaryUserUnavailable() << "\n";
            continue;
        }
        const TempDir dir;
        const Folders f{dir.file("here"), dir.file("other")};
        fs::create_directory(f.here);
        fs::create_directory(f.other);
        row.prepare(f);
        if (row.ordinaryUser)
            GiveToOrdinaryUser(dir.path());
        const auto beforeHere = Snapshot(f.here);
        const auto beforeOther = Snapshot(f.other);

        const auto work = [&] {
            CertJobRecord job = FilledJob("file-rule.test");
            row.run(f, job);
            return std::to_string(job.status) + "\n" + job.message;
        };
        const std::optional<std::string> outcome =
            row.ordinaryUser ? RunAsOrdinaryUser(work) : std::optional<std::string>(work());
        ASSERT_TRUE(outcome.has_value());
        const size_t cut = outcome->find('\n');
        const int32_t status = std::stoi(outcome->substr(0, cut));
        std::string expected = row.message;
        if (const size_t at = expected.find("%H"); at != std::string::npos)
            expected.replace(at, 2, f.here);
        EXPECT_EQ(status, row.status) << outcome->substr(cut + 1);
        if (!expected.empty()) {
            EXPECT_EQ(outcome->substr(cut + 1), expected);
        }
        if (row.status < 0) {
            EXPECT_EQ(Snapshot(f.here), beforeHere);
            EXPECT_EQ(Snapshot(f.other), beforeOther);
        } else {
            row.check(f);
            // Nothing of the writers is left beside what they wrote.
            for (const std::string &folder : {f.here, f.other})
                for (const auto &[name, entry] : Snapshot(folder))
                    EXPECT_TRUE(!name.starts_with(".part-") && !name.starts_with(".kept-"))
                        << folder << "/" << name;
        }
    }
}

}  // namespace
