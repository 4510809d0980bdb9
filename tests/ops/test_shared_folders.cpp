// Jobs in a folder that every user may write, sticky as /tmp is, where
// another user has been first: a link planted there towards a file the
// job's user may write, and another user's file that everyone may write.
// The job refuses both as it refuses a file the user may not write, and
// nothing is written or made beside them or where the link leads. The
// machine's own rule for such links is not needed for this (this machine
// has it off: /proc/sys/fs/protected_symlinks is 0).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"

using namespace rivals;

namespace {

namespace fs = std::filesystem;

using filetest::GiveToOrdinaryUser;
using filetest::OrdinaryUserId;
using filetest::OrdinaryUserUnavailable;
using filetest::Privileged;
using filetest::TempDir;

const std::string kVictimText = "# the user's own shell settings\nexport EDITOR=vi\n";

class SharedFolders : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        opscerts::UseUtc();
        ASSERT_EQ(opstest::StartCryptLibrary(), 0);
        Input("ca.p15");
    }

    void SetUp() override
    {
        if (!Privileged())
            GTEST_SKIP() << "links and files of another user can only be made by the superuser";
        if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
    }

    // dir/ (the superuser's, 0755): shared/ (the superuser's, 1777, as /tmp
    // is) and home/ (the ordinary user's) with the stand-in for the user's
    // shell settings, which the ordinary user may write.
    struct Folders {
        TempDir dir;
        std::string shared, home, victim;
        Folders()
        {
            shared = dir.file("shared");
            home = dir.file("home");
            victim = home + "/.bashrc";
            fs::create_directory(shared);
            fs::create_directory(home);
            chmod(dir.path().c_str(), 0755);
            chmod(shared.c_str(), 01777);
            std::ofstream(victim) << kVictimText;
            chmod(victim.c_str(), 0644);
            GiveToOrdinaryUser(home);
        }
        // A link at shared/name (or any name under dir) to `to`, owned by
        // `owner`.
        void Link(const std::string &name, const std::string &to, uid_t owner) const
        {
            fs::create_symlink(to, dir.file(name));
            if (lchown(dir.file(name).c_str(), owner, static_cast<gid_t>(-1)) != 0)
                ADD_FAILURE() << "could not hand the link " << name << " to " << owner;
        }
    };
};

// Every file a job writes, reached by another user's link in the shared
// folder that leads to the user's own file: refused, the user's file keeps
// its bytes, owner and mode, and nothing is left in either folder.
TEST_F(SharedFolders, AnotherUsersLinkIsRefusedForEveryFileAJobWrites)
{
    for (const Role &role : Roles()) {
        for (const bool superuser : {false, true}) {
            SCOPED_TRACE(std::string(role.kind) + (superuser ? ", as the superuser"
                                                             : ", as the ordinary user"));
            const Folders f;
            f.Link(std::string("shared/") + role.file, f.victim, kAnotherUser);
            const auto sharedBefore = Look(f.shared);
            const auto homeBefore = Look(f.home);

            const auto outcome = RunAs(superuser, [&] { return role.run(f.shared); });
            ASSERT_TRUE(outcome.has_value());
            const Result result = ParseOutcome(*outcome);
            EXPECT_EQ(result.status, role.refused) << result.message;
            EXPECT_EQ(result.message, WithFolder(role.refusedMessage, f.shared));
            EXPECT_EQ(Look(f.shared), sharedBefore);
            EXPECT_EQ(Look(f.home), homeBefore);
        }
    }
}

// The key file's name through links: refused wherever one link on the way
// is another user's in a shared folder; written through where every link
// there is the user's own or the shared folder's owner's, the links staying
// links.
TEST_F(SharedFolders, EveryLinkOnTheWayFollowsTheRule)
{
    const uid_t user = OrdinaryUserId();
    const uid_t folderOwner = getuid();
    struct Row {
        const char *situation;
        const char *keyFile;  // under dir/
        std::function<void(const Folders &)> plant;
        bool written;
    };
    const Row rows[] = {
        {"the user's own link to the user's file", "shared/server.p15",
         [&](const Folders &f) { f.Link("shared/server.p15", f.victim, user); }, true},
        {"the shared folder's owner's link", "shared/server.p15",
         [&](const Folders &f) { f.Link("shared/server.p15", f.victim, folderOwner); }, true},
        {"the user's link to another user's link there", "shared/server.p15",
         [&](const Folders &f) {
             f.Link("shared/planted.p15", f.victim, kAnotherUser);
             f.Link("shared/server.p15", "planted.p15", user);
         },
         false},
        {"a link in the user's own folder to another user's link there", "home/server.p15",
         [&](const Folders &f) {
             f.Link("shared/planted.p15", f.victim, kAnotherUser);
             f.Link("home/server.p15", "../shared/planted.p15", user);
         },
         false},
        {"another user's link to a folder on the way", "shared/keys/.bashrc",
         [&](const Folders &f) { f.Link("shared/keys", f.home, kAnotherUser); }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.situation);
        const Folders f;
        row.plant(f);
        const auto sharedBefore = Look(f.shared);
        const auto homeBefore = Look(f.home);
        const std::string keyFile = f.dir.file(row.keyFile);

        const auto outcome = filetest::RunAsOrdinaryUser([&] {
            CertJobRecord job = opscerts::FilledJob("shared-folder.test");
            const int32_t cert = CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel,
                                                         keyFile.c_str(), nullptr);
            if (job.status >= 0)
                cryptDestroyCert(cert);
            return Outcome(job);
        });
        ASSERT_TRUE(outcome.has_value());
        const Result result = ParseOutcome(*outcome);
        if (!row.written) {
            EXPECT_EQ(result.status, CRYPT_ERROR_PERMISSION) << result.message;
            EXPECT_EQ(result.message, "Error Opening file " + keyFile + "\n code: -21");
            EXPECT_EQ(Look(f.shared), sharedBefore);
            EXPECT_EQ(Look(f.home), homeBefore);
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.message;
        if (result.status != 0)
            continue;
        // The user's file is now the key file, still the user's; the link
        // stays, and the certificate stands beside the link.
        EXPECT_TRUE(fs::is_symlink(keyFile));
        EXPECT_EQ(fs::read_symlink(keyFile), f.victim);
        const std::string crt = f.shared + "/server.crt";
        EXPECT_EQ(opscerts::StoredFingerprint(f.victim, opstest::kCaPassword),
                  opscerts::OpensslFingerprint(crt, "sha1"));
        EXPECT_EQ(Look(f.home).at(".bashrc").owner, user);
        EXPECT_EQ(Look(f.home).at(".bashrc").entry.mode, 0600u);
        EXPECT_EQ(Look(f.home).size(), 1u);
        EXPECT_EQ(Look(f.shared).size(), 2u);
    }
}

// Another user's file in the shared folder, writable by everyone: the user
// can never replace it there, and neither can the superuser, so every job
// refuses it before anything is made beside it, as it refuses a file the
// user may not write. The user's own file there is replaced; so is, for the
// superuser, a file of the folder's own owner, which stays that owner's.
TEST_F(SharedFolders, AnotherUsersFileThereIsRefusedBeforeAnythingIsMade)
{
    const auto plant = [](const std::string &path, uid_t owner) {
        std::ofstream(path) << "another user's file\n";
        chmod(path.c_str(), 0666);
        if (chown(path.c_str(), owner, owner) != 0)
            ADD_FAILURE() << "could not hand " << path << " to " << owner;
    };
    for (const bool superuser : {false, true}) {
        for (const Role &role : Roles()) {
            SCOPED_TRACE(std::string(role.kind) + (superuser ? ", the superuser" : ", the user"));
            const Folders f;
            const std::string theirs = f.shared + "/" + role.file;
            plant(theirs, kAnotherUser);
            const auto before = Look(f.shared);

            const auto outcome = RunAs(superuser, [&] { return role.run(f.shared); });
            ASSERT_TRUE(outcome.has_value());
            const Result result = ParseOutcome(*outcome);
            EXPECT_EQ(result.status, role.refused) << result.message;
            EXPECT_EQ(result.message, WithFolder(role.refusedMessage, f.shared));
            EXPECT_EQ(Look(f.shared), before);
        }
    }

    // With the CA root job, whose key file stands in the shared folder.
    struct Control {
        const char *situation;
        uid_t folderOwner;  // of the shared folder
        uid_t fileOwner;
        bool superuser;
        bool replaced;
    };
    const uid_t user = OrdinaryUserId();
    const Control controls[] = {
        {"the user's own file", 0, user, false, true},
        {"another user's file in the user's own shared folder", user, kAnotherUser, false, false},
        {"the folder owner's file, for the user", kAnotherUser, kAnotherUser, false, false},
        {"the folder owner's file, for the superuser", kAnotherUser, kAnotherUser, true, true},
    };
    for (const Control &c : controls) {
        SCOPED_TRACE(c.situation);
        const Folders f;
        ASSERT_EQ(chown(f.shared.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(f.shared.c_str(), 01777), 0);
        plant(f.shared + "/ca.p15", c.fileOwner);
        const auto before = Look(f.shared);
        const auto outcome = RunAs(c.superuser, [&] { return RoleOf("CA root key file").run(f.shared); });
        ASSERT_TRUE(outcome.has_value());
        const Result result = ParseOutcome(*outcome);
        if (!c.replaced) {
            EXPECT_EQ(result.status, CRYPT_ERROR_PERMISSION) << result.message;
            EXPECT_EQ(Look(f.shared), before);
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.message;
        if (result.status != 0)
            continue;
        const auto after = Look(f.shared);
        EXPECT_EQ(after.size(), 2u);
        EXPECT_EQ(after.at("ca.p15").owner, c.fileOwner);
        EXPECT_EQ(after.at("ca.p15").entry.mode, 0600u);
        EXPECT_EQ(opscerts::StoredFingerprint(f.shared + "/ca.p15", opstest::kCaPassword),
                  opscerts::OpensslFingerprint(f.shared + "/ca.crt", "sha1"));
    }
}

// The machine's own shared folder, /tmp: the user's own link there is
// written through and stays a link. Runs as the ordinary user, whoever runs
// the tests.
TEST(MachinesSharedFolder, TheUsersOwnLinkThereIsWrittenThrough)
{
    struct stat tmp {};
    if (stat("/tmp", &tmp) != 0 || (tmp.st_mode & 01002) != 01002)
        GTEST_SKIP() << "/tmp is not a sticky folder that everyone may write";
    if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const TempDir home;
    const std::string victim = home.file(".bashrc");
    std::ofstream(victim) << kVictimText;
    GiveToOrdinaryUser(home.path());
    // Names of this test's own in /tmp, removed at the end.
    const std::string stem = "/tmp/" + fs::path(home.path()).filename().string() + "-server";
    struct Remove {
        std::string stem;
        ~Remove()
        {
            std::error_code ignored;
            fs::remove(stem + ".p15", ignored);
            fs::remove(stem + ".crt", ignored);
        }
    } remove{stem};
    const auto made = filetest::RunAsOrdinaryUser([&] {
        std::error_code error;
        fs::create_symlink(victim, stem + ".p15", error);
        return error ? error.message() : std::string("made");
    });
    ASSERT_EQ(made.value_or("no child"), "made");

    const auto outcome = filetest::RunAsOrdinaryUser([&] {
        CertJobRecord job = opscerts::FilledJob("shared-folder.test");
        const int32_t cert = CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel,
                                                     (stem + ".p15").c_str(), nullptr);
        if (job.status >= 0)
            cryptDestroyCert(cert);
        return Outcome(job);
    });
    ASSERT_TRUE(outcome.has_value());
    const Result result = ParseOutcome(*outcome);
    ASSERT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(fs::read_symlink(stem + ".p15"), victim);
    EXPECT_EQ(opscerts::StoredFingerprint(victim, opstest::kCaPassword),
              opscerts::OpensslFingerprint(stem + ".crt", "sha1"));
    EXPECT_EQ(Look(home.path()).at(".bashrc").owner, OrdinaryUserId());
    EXPECT_EQ(Look(home.path()).size(), 1u);
}

}  // namespace
