// A file a job replaces keeps its owners: the superuser's job leaves a
// user's files that user's, readable by the user as before; a user's job
// leaves a file of the user's second group in that group, with its mode.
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
using filetest::OrdinaryGroupId;
using filetest::OrdinaryUserId;
using filetest::OrdinaryUserUnavailable;
using filetest::Privileged;
using filetest::TempDir;

class OwnersKept : public ::testing::Test {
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
            GTEST_SKIP() << "files of other owners and a second group can only be given by the "
                            "superuser";
        if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
    }

    // The user's folder (the ordinary user's, 0755) with the role's file in
    // it, the user's, of the group and mode given.
    static std::string Prepare(const TempDir &dir, const Role &role, gid_t group, mode_t mode)
    {
        const std::string home = dir.file("home");
        fs::create_directory(home);
        chmod(dir.path().c_str(), 0755);
        const std::string path = home + "/" + role.file;
        std::ofstream(path) << Earlier(role);
        GiveToOrdinaryUser(home);
        if (chown(path.c_str(), OrdinaryUserId(), group) != 0 || chmod(path.c_str(), mode) != 0)
            ADD_FAILURE() << "could not prepare " << path;
        return home;
    }

    static std::string Earlier(const Role &role)
    {
        return std::string("the user's earlier ") + role.file + "\n";
    }

    // The bytes of a file as the ordinary user reads them; "unreadable"
    // when the user may not.
    static std::string ReadAsTheUser(const std::string &path)
    {
        const auto read = filetest::RunAsOrdinaryUser([&] {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                return std::string("unreadable");
            return std::string(std::istreambuf_iterator<char>(in), {});
        });
        return read.value_or("no child");
    }

    static std::string ReadHere(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The key files are written owner-only whatever they replace; the
// certificate, the request and a file that gets its header keep the mode.
mode_t ModeAfter(const Role &role, mode_t before)
{
    const std::string kind = role.kind;
    return kind == "CA root certificate" || kind == "request" || kind == "key-file header"
               ? before
               : 0600;
}

// The superuser's job over the user's file: the file stays the user's, in
// the user's group, and the user reads it as before. A job that fails puts
// the user's file back as the user's.
TEST_F(OwnersKept, TheSuperusersJobLeavesTheUsersFilesTheUsers)
{
    for (const Role &role : Roles()) {
        SCOPED_TRACE(role.kind);
        const TempDir dir;
        const std::string home = Prepare(dir, role, kSecondGroup, 0640);
        const Result result = ParseOutcome(role.run(home));
        EXPECT_EQ(result.status, 0) << result.message;
        if (result.status != 0)
            continue;
        const auto after = Look(home);
        const Facts &file = after.at(role.file);
        EXPECT_EQ(file.owner, OrdinaryUserId());
        EXPECT_EQ(file.group, kSecondGroup);
        EXPECT_EQ(file.entry.mode, ModeAfter(role, 0640));
        EXPECT_NE(ReadHere(home + "/" + role.file), Earlier(role));
        EXPECT_EQ(ReadAsTheUser(home + "/" + role.file), ReadHere(home + "/" + role.file));
        EXPECT_TRUE(WritersFiles(home).empty());
    }

    // The key file as the user loads it with the password.
    const TempDir dir;
    const std::string home = Prepare(dir, RoleOf("CA root key file"), OrdinaryGroupId(), 0600);
    ASSERT_EQ(ParseOutcome(RoleOf("CA root key file").run(home)).status, 0);
    const auto stored = filetest::RunAsOrdinaryUser(
        [&] { return opscerts::StoredFingerprint(home + "/ca.p15", opstest::kCaPassword); });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, opscerts::OpensslFingerprint(home + "/ca.crt", "sha1"));
    EXPECT_EQ(Look(home).at("ca.p15").owner, OrdinaryUserId());
    EXPECT_EQ(Look(home).at("ca.p15").group, OrdinaryGroupId());

    // Failed at the certificate: the user's key file back, still the user's.
    const TempDir failed;
    const std::string folder = Prepare(failed, RoleOf("CA root key file"), kSecondGroup, 0600);
    fs::create_directory(folder + "/ca.crt");
    const auto before = Look(folder);
    EXPECT_EQ(ParseOutcome(RoleOf("CA root key file").run(folder)).status, OPS_ERROR_OPEN);
    EXPECT_EQ(Look(folder), before);
}

// The user's job, the user in a second group: a file of that group stays
// in it, with its mode; a file of a group that the user is not in becomes
// the user's own group's, as the user may not give it another.
TEST_F(OwnersKept, TheUsersJobKeepsTheFilesGroup)
{
    struct Row {
        const char *situation;
        gid_t group;
        mode_t mode;
        gid_t groupAfter;
    };
    const Row rows[] = {
        {"the user's second group", kSecondGroup, 0640, kSecondGroup},
        {"a group the user is not in", 0, 0664, OrdinaryGroupId()},
    };
    for (const Row &row : rows) {
        for (const Role &role : Roles()) {
            SCOPED_TRACE(std::string(row.situation) + ", " + role.kind);
            const TempDir dir;
            const std::string home = Prepare(dir, role, row.group, row.mode);
            const auto outcome = filetest::RunAsOrdinaryUserInGroups(
                {kSecondGroup}, [&] { return role.run(home); });
            ASSERT_TRUE(outcome.has_value());
            const Result result = ParseOutcome(*outcome);
            EXPECT_EQ(result.status, 0) << result.message;
            if (result.status != 0)
                continue;
            const auto after = Look(home);
            const Facts &file = after.at(role.file);
            EXPECT_EQ(file.owner, OrdinaryUserId());
            EXPECT_EQ(file.group, row.groupAfter);
            EXPECT_EQ(file.entry.mode, ModeAfter(role, row.mode));
            EXPECT_NE(ReadHere(home + "/" + role.file), Earlier(role));
            EXPECT_TRUE(WritersFiles(home).empty());
        }
    }
}

}  // namespace
