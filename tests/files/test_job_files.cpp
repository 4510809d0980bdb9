// The rule for every file a job writes: where a name leads, writing through
// a link, keeping files until the job has succeeded, one role for one file,
// and putting back only what the job itself wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helper_files.h"
#include "job_files.h"

using namespace filetest;

namespace {

namespace fs = std::filesystem;

void Write(const std::string &path, const std::string &text, mode_t mode = 0640)
{
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file a name leads to, as the operations and the key-set
// layer do.
bool Replace(const std::string &name, const std::string &text,
             NewFile::Mode mode = NewFile::Mode::AsTarget)
{
    NewFile file;
    return file.Create(name.c_str(), mode) && file.Write(text.data(), text.size()) &&
           file.Finish();
}

// Another program replaces the file at path whole.
void ReplacedByAnotherWriter(const std::string &path, const std::string &text)
{
    const std::string beside = path + ".other";
    Write(beside, text);
    ASSERT_EQ(rename(beside.c_str(), path.c_str()), 0);
}

const char *Name(TargetCheck check)
{
    switch (check) {
    case TargetCheck::Writable:
        return "writable";
    case TargetCheck::Unreachable:
        return "unreachable";
    case TargetCheck::NotAFile:
        return "not a file";
    case TargetCheck::ReadOnly:
        return "read-only";
    }
    return "?";
}

// A folder with a file, a link to a file in another folder and the ways a
// name can lead nowhere or to what is not a file.
class WriteTargets : public ::testing::Test {
protected:
    TempDir dir_;
    std::string here_, other_;

    void SetUp() override
    {
        here_ = dir_.file("here");
        other_ = dir_.file("other");
        fs::create_directories(here_);
        fs::create_directories(other_);
        Write(here_ + "/file.p15", "file");
        Write(here_ + "/read-only.p15", "read-only", 0444);
        Write(other_ + "/real.p15", "real");
        fs::create_symlink("../other/real.p15", here_ + "/link.p15");
        fs::create_symlink("link.p15", here_ + "/chain.p15");
        fs::create_symlink("nowhere.p15", here_ + "/dangling.p15");
        fs::create_symlink("loop2.p15", here_ + "/loop1.p15");
        fs::create_symlink("loop1.p15", here_ + "/loop2.p15");
        fs::create_directory(here_ + "/folder.p15");
        fs::create_symlink("/dev/null", here_ + "/device.p15");
        ASSERT_EQ(mkfifo((here_ + "/pipe.p15").c_str(), 0600), 0);
    }
};

TEST_F(WriteTargets, WhereANameLeads)
{
    const std::string realHere = fs::canonical(here_).string();
    const std::string realOther = fs::canonical(other_).string();
    const struct {
        std::string name;
        TargetCheck check;
        std::string path;  // empty: not looked at
        bool exists;
    } cases[] = {
        {here_ + "/new.p15", TargetCheck::Writable, realHere + "/new.p15", false},
        {here_ + "/./new.p15", TargetCheck::Writable, realHere + "/new.p15", false},
        {here_ + "/file.p15", TargetCheck::Writable, realHere + "/file.p15", true},
        {here_ + "/link.p15", TargetCheck::Writable, realOther + "/real.p15", true},
        {here_ + "/chain.p15", TargetCheck::Writable, realOther + "/real.p15", true},
        {here_ + "/missing/new.p15", TargetCheck::Unreachable, "", false},
        {here_ + "/file.p15/new.p15", TargetCheck::Unreachable, "", false},
        {here_ + "/dangling.p15", TargetCheck::Unreachable, "", false},
        {here_ + "/loop1.p15", TargetCheck::Unreachable, "", false},
        {"", TargetCheck::Unreachable, "", false},
        {here_ + "/folder.p15", TargetCheck::NotAFile, "", false},
        {here_ + "/device.p15", TargetCheck::NotAFile, "", false},
        {here_ + "/pipe.p15", TargetCheck::NotAFile, "", false},
        // A user with the superuser's rights may write it.
        {here_ + "/read-only.p15",
         Privileged() ? TargetCheck::Writable : TargetCheck::ReadOnly, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteTarget target;
        EXPECT_STREQ(Name(FindWriteTarget(c.name.c_str(), &target)), Name(c.check));
        if (!c.path.empty()) {
            EXPECT_EQ(target.path, c.path);
            EXPECT_EQ(target.exists, c.exists);
        }
    }

    // For an ordinary user a file of mode 0444 is read-only, even the user's
    // own.
    if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << "read-only files not tried: " << why;
    GiveToOrdinaryUser(dir_.path());
    const auto seen = RunAsOrdinaryUser([&] {
        WriteTarget target;
        std::string checks = Name(FindWriteTarget((here_ + "/read-only.p15").c_str(), &target));
        checks += ", ";
        checks += Name(FindWriteTarget((here_ + "/file.p15").c_str(), &target));
        return checks;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, "read-only, writable");
}

TEST_F(WriteTargets, NewFileWritesWhereTheLinkLeadsAndRefusesTheRest)
{
    ASSERT_EQ(chmod((other_ + "/real.p15").c_str(), 0604), 0);
    ASSERT_TRUE(Replace(here_ + "/chain.p15", "through two links"));
    EXPECT_EQ(Read(other_ + "/real.p15"), "through two links");
    EXPECT_EQ(fs::status(other_ + "/real.p15").permissions(), fs::perms(0604));
    EXPECT_EQ(fs::read_symlink(here_ + "/link.p15"), "../other/real.p15");
    EXPECT_EQ(fs::read_symlink(here_ + "/chain.p15"), "link.p15");

    // Refused: everything stays as it was and nothing is left beside.
    const auto beforeHere = Snapshot(here_);
    const auto beforeOther = Snapshot(other_);
    for (const char *name : {"dangling.p15", "loop1.p15", "folder.p15", "device.p15",
                             "pipe.p15", "missing/new.p15"}) {
        SCOPED_TRACE(name);
        NewFile file;
        TargetCheck why = TargetCheck::Writable;
        EXPECT_FALSE(file.Create((here_ + "/" + name).c_str(), NewFile::Mode::OwnerOnly, &why));
        EXPECT_NE(why, TargetCheck::Writable);
    }
    if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << "read-only files not tried: " << why;
    GiveToOrdinaryUser(dir_.path());
    const auto beforeReadOnly = Snapshot(here_);
    const auto refused = RunAsOrdinaryUser([&] {
        NewFile file;
        TargetCheck why = TargetCheck::Writable;
        const bool made = file.Create((here_ + "/read-only.p15").c_str(), NewFile::Mode::AsTarget,
                                      &why);
        return std::string(made ? "made" : "refused") + ", " + Name(why);
    });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "refused, read-only");
    EXPECT_EQ(Snapshot(here_), beforeHere);
    EXPECT_EQ(Snapshot(here_), beforeReadOnly);
    EXPECT_EQ(Snapshot(other_), beforeOther);
}

// An operation's success handed on to the job around it, which then fails;
// a link, whose file is kept and put back while the link stays; a file
// system without hard links, where the kept file is a copy that goes back
// with its mode, owner and group.
TEST(KeptFiles, NestedLinkedAndCopied)
{
    const TempDir dir;
    const std::string here = dir.file("here");
    const std::string other = dir.file("other");
    fs::create_directories(here);
    fs::create_directories(other);
    Write(here + "/a.p15", "old a", 0640);
    Write(other + "/target.crt", "old target", 0604);
    fs::create_symlink("../other/target.crt", here + "/link.crt");
    // Kept as a copy, a file goes back to its owner where the process may
    // give it.
    GiveToOrdinaryUser(here + "/a.p15");
    GiveToOrdinaryUser(other + "/target.crt");
    struct stat owned;
    ASSERT_EQ(stat((here + "/a.p15").c_str(), &owned), 0);
    const auto beforeHere = Snapshot(here);
    const auto beforeOther = Snapshot(other);

    for (const bool copies : {false, true}) {
        SCOPED_TRACE(copies ? "copies" : "hard links");
        SetKeptFilesCopyForTesting(copies);
        {
            KeptFiles job;
            {
                KeptFiles operation;
                ASSERT_TRUE(operation.Keep((here + "/a.p15").c_str()));
                ASSERT_TRUE(operation.Keep((here + "/new.p15").c_str()));
                ASSERT_TRUE(Replace(here + "/a.p15", "new a"));
                ASSERT_TRUE(Replace(here + "/new.p15", "new file"));
                operation.Commit();
            }
            EXPECT_EQ(Read(here + "/a.p15"), "new a");
            // Kept already by the operation: kept once.
            ASSERT_TRUE(job.Keep((here + "/./a.p15").c_str()));
            ASSERT_TRUE(job.Keep((here + "/link.crt").c_str()));
            ASSERT_TRUE(Replace(here + "/link.crt", "through the link"));
            EXPECT_EQ(Read(other + "/target.crt"), "through the link");
        }
        EXPECT_EQ(Snapshot(here), beforeHere);
        EXPECT_EQ(Snapshot(other), beforeOther);
        struct stat back;
        ASSERT_EQ(stat((here + "/a.p15").c_str(), &back), 0);
        EXPECT_EQ(back.st_uid, owned.st_uid);
        EXPECT_EQ(back.st_gid, owned.st_gid);
        if (!copies) {
            EXPECT_EQ(back.st_ino, owned.st_ino);
        }
    }
    SetKeptFilesCopyForTesting(false);

    // Succeeded: what was written stays and nothing kept is left.
    {
        KeptFiles job;
        ASSERT_TRUE(job.Keep((here + "/a.p15").c_str()));
        ASSERT_TRUE(Replace(here + "/a.p15", "new a"));
        job.Commit();
    }
    const auto after = Snapshot(here);
    EXPECT_EQ(after.size(), beforeHere.size());
    EXPECT_EQ(Read(here + "/a.p15"), "new a");
    EXPECT_EQ(after.at("a.p15").mode, 0640u);

    // What no write can go to cannot be kept.
    fs::create_directory(here + "/folder.p15");
    fs::create_symlink("nowhere.p15", here + "/dangling.p15");
    KeptFiles job;
    EXPECT_FALSE(job.Keep((here + "/folder.p15").c_str()));
    EXPECT_FALSE(job.Keep((here + "/dangling.p15").c_str()));
    EXPECT_FALSE(job.Keep((here + "/missing/x.p15").c_str()));
}

// Within one job a file has one role: a second name that leads to a file
// the job already keeps (a link, a hard link, before or after the job wrote
// it) is refused; the same name spelled otherwise is the same role.
TEST(KeptFiles, OneFileOneRole)
{
    const TempDir dir;
    Write(dir.file("key.p15"), "old key");
    fs::create_symlink("key.p15", dir.file("link.crt"));
    fs::create_hard_link(dir.file("key.p15"), dir.file("hard.crt"));
    fs::create_symlink("new.p15", dir.file("to-new.csr"));
    const auto before = Snapshot(dir.path());
    {
        KeptFiles job;
        ASSERT_TRUE(job.Keep(dir.file("key.p15").c_str()));
        ASSERT_TRUE(job.Keep(dir.file("new.p15").c_str()));
        EXPECT_TRUE(job.Keep((dir.path() + "/../" + fs::path(dir.path()).filename().string() +
                              "/key.p15")
                                 .c_str()));
        EXPECT_FALSE(job.Keep(dir.file("link.crt").c_str()));
        EXPECT_FALSE(job.Keep(dir.file("hard.crt").c_str()));
        ASSERT_TRUE(Replace(dir.file("key.p15"), "new key"));
        ASSERT_TRUE(Replace(dir.file("new.p15"), "new file"));
        // The new file under a second name made meanwhile, and a link to a
        // name that did not exist when it was kept.
        fs::create_hard_link(dir.file("key.p15"), dir.file("hard-to-new.crt"));
        EXPECT_FALSE(job.Keep(dir.file("hard-to-new.crt").c_str()));
        EXPECT_FALSE(job.Keep(dir.file("to-new.csr").c_str()));
        fs::remove(dir.file("hard-to-new.crt"));
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
}

// A failed job puts a kept file back only where the name still holds what
// the job wrote there; a name that another program has replaced since keeps
// that program's file, and nothing of the job is left beside it.
TEST(KeptFiles, PutsBackOnlyWhatTheJobWrote)
{
    const struct {
        const char *name;
        bool existed;     // the name held a file before the job
        bool jobWrites;   // the job wrote it before the other writer came
        bool otherWrites; // another program replaced it afterwards
        const char *left; // what the name holds at the end; null: nothing
    } cases[] = {
        {"job wrote, other replaced", true, true, true, "other's"},
        {"new name, job wrote, other replaced", false, true, true, "other's"},
        {"job did not write, other replaced", true, false, true, "other's"},
        {"new name, job did not write, other made it", false, false, true, "other's"},
        {"job wrote, nobody else", true, true, false, "user's"},
        {"new name, job wrote, nobody else", false, true, false, nullptr},
    };
    for (const bool copies : {false, true}) {
        SetKeptFilesCopyForTesting(copies);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (copies ? ", copies" : ", hard links"));
            const TempDir dir;
            const std::string path = dir.file("key.p15");
            if (c.existed)
                Write(path, "user's", 0640);
            {
                KeptFiles job;
                ASSERT_TRUE(job.Keep(path.c_str()));
                if (c.jobWrites) {
                    ASSERT_TRUE(Replace(path, "job's"));
                }
                if (c.otherWrites) {
                    ReplacedByAnotherWriter(path, "other's");
                }
            }
            const auto after = Snapshot(dir.path());
            if (c.left == nullptr) {
                EXPECT_TRUE(after.empty());
            } else {
                ASSERT_EQ(after.size(), 1u);
                EXPECT_EQ(Read(path), c.left);
            }
        }
    }
    SetKeptFilesCopyForTesting(false);
}

}  // namespace
