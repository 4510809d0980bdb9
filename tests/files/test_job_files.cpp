// The rule for every file a job writes: where a name leads, writing through
// a link, keeping files until the job has succeeded, one role for one file,
// and putting back only what the job itself wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
// the job wrote there; a name that another program has replaced, or written
// into, since keeps that program's file, and nothing of the job is left
// beside it.
TEST(KeptFiles, PutsBackOnlyWhatTheJobWrote)
{
    enum Other { kNone, kReplaces, kEditsInPlace };
    const struct {
        const char *name;
        bool existed;     // the name held a file before the job
        bool jobWrites;   // the job wrote it before the other writer came
        Other other;      // what another program did afterwards
        const char *left; // what the name holds at the end; null: nothing
    } cases[] = {
        {"job wrote, other replaced", true, true, kReplaces, "other's"},
        {"new name, job wrote, other replaced", false, true, kReplaces, "other's"},
        {"job did not write, other replaced", true, false, kReplaces, "other's"},
        {"new name, job did not write, other made it", false, false, kReplaces, "other's"},
        {"job wrote, nobody else", true, true, kNone, "user's"},
        {"new name, job wrote, nobody else", false, true, kNone, nullptr},
        // The same file, its contents changed later: the same length, too.
        {"job wrote, other wrote into it", true, true, kEditsInPlace, "other"},
        {"new name, job wrote, other wrote into it", false, true, kEditsInPlace, "other"},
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
                if (c.other == kReplaces) {
                    ReplacedByAnotherWriter(path, "other's");
                }
                if (c.other == kEditsInPlace) {
                    struct stat was;
                    ASSERT_EQ(stat(path.c_str(), &was), 0);
                    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
                        .write("other", 5);
                    // Written a second after the job's write (a file's
                    // times may be coarser than two quick writes).
                    const timespec later[2] = {{0, UTIME_OMIT},
                                               {was.st_mtim.tv_sec + 1, was.st_mtim.tv_nsec}};
                    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
                    struct stat now;
                    ASSERT_EQ(stat(path.c_str(), &now), 0);
                    ASSERT_EQ(now.st_ino, was.st_ino);
                    ASSERT_EQ(now.st_size, was.st_size);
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


// Another user's id, for links and files that are not the running user's.
constexpr uid_t kAnotherUser = 12345;

struct Owners {
    uid_t owner;
    gid_t group;
};
Owners OwnersOf(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

// In a sticky folder that everyone may write (as /tmp is), a link is
// followed only when it belongs to the user or to the folder's owner,
// whatever the machine's own setting of that rule; another link there is
// refused like a file the user may not write, and nothing is made beside
// it or where it leads. Links elsewhere are followed as before.
TEST(SharedFolders, LinksAreFollowedOnlyWhereTheLinkRuleLetsTheUser)
{
    if (!Privileged())
        GTEST_SKIP() << "links of another user can only be made by the superuser";
    const TempDir dir;
    const std::string home = dir.file("home");
    fs::create_directories(home);
    Write(home + "/.profile", "victim's own", 0644);
    // Folders: shared as /tmp is; shared and the other user's; sticky but
    // not everyone's; everyone's but not sticky.
    const struct {
        const char *folder;
        mode_t mode;
        uid_t owner;
    } folders[] = {{"tmp", 01777, getuid()},
                   {"theirs", 01777, kAnotherUser},
                   {"sticky-only", 01775, getuid()},
                   {"open", 0777, getuid()}};
    for (const auto &f : folders) {
        fs::create_directory(dir.file(f.folder));
        ASSERT_EQ(chmod(dir.file(f.folder).c_str(), f.mode), 0);
        ASSERT_EQ(chown(dir.file(f.folder).c_str(), f.owner, getgid()), 0);
    }
    // A link to the victim's file, made by a given user.
    const auto link = [&](const std::string &name, const std::string &to, uid_t owner) {
        fs::create_symlink(to, dir.file(name));
        ASSERT_EQ(lchown(dir.file(name).c_str(), owner, getgid()), 0);
    };
    link("tmp/foreign.p15", home + "/.profile", kAnotherUser);
    link("tmp/own.p15", home + "/.profile", getuid());
    link("tmp/chain.p15", "foreign.p15", getuid());
    link("tmp/own-to-foreign-folder.p15", "../theirs/foreign.p15", getuid());
    link("theirs/foreign.p15", home + "/.profile", kAnotherUser);
    link("sticky-only/foreign.p15", home + "/.profile", kAnotherUser);
    link("open/foreign.p15", home + "/.profile", kAnotherUser);
    // A folder reached through a foreign link in a shared folder.
    link("tmp/foreign-folder", home, kAnotherUser);

    const struct {
        const char *name;
        TargetCheck check;
    } cases[] = {
        {"tmp/foreign.p15", TargetCheck::ReadOnly},
        {"tmp/chain.p15", TargetCheck::ReadOnly},
        {"tmp/foreign-folder/.profile", TargetCheck::ReadOnly},
        {"tmp/foreign-folder/new.p15", TargetCheck::ReadOnly},
        {"tmp/own.p15", TargetCheck::Writable},
        {"theirs/foreign.p15", TargetCheck::Writable},   // the folder's owner's link
        {"tmp/own-to-foreign-folder.p15", TargetCheck::Writable},
        {"sticky-only/foreign.p15", TargetCheck::Writable},
        {"open/foreign.p15", TargetCheck::Writable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteTarget target;
        EXPECT_STREQ(Name(FindWriteTarget(dir.file(c.name).c_str(), &target)), Name(c.check));
    }

    // Refused: the victim's file and every folder stay as they were.
    std::map<std::string, std::map<std::string, Entry>> before;
    for (const char *folder : {"home", "tmp", "theirs"})
        before[folder] = Snapshot(dir.file(folder));
    for (const char *name : {"tmp/foreign.p15", "tmp/chain.p15", "tmp/foreign-folder/.profile"}) {
        SCOPED_TRACE(name);
        KeptFiles job;
        EXPECT_TRUE(job.Keep(dir.file(name).c_str()));
        NewFile file;
        TargetCheck why = TargetCheck::Writable;
        EXPECT_FALSE(file.Create(dir.file(name).c_str(), NewFile::Mode::OwnerOnly, &why));
        EXPECT_STREQ(Name(why), Name(TargetCheck::ReadOnly));
    }
    for (const char *folder : {"home", "tmp", "theirs"})
        EXPECT_EQ(Snapshot(dir.file(folder)), before[folder]) << folder;

    // The user's own link there is written through, and stays a link.
    ASSERT_TRUE(Replace(dir.file("tmp/own.p15"), "through my own link"));
    EXPECT_EQ(Read(home + "/.profile"), "through my own link");
    EXPECT_EQ(Snapshot(dir.file("tmp")), before["tmp"]);
}

// In a sticky folder a user may replace only a file that is theirs, or any
// file in a folder that is theirs; another user's file there is refused
// before anything is made beside it, even one that everyone may write. A
// user with the right to (the superuser) may replace it.
TEST(SharedFolders, AnotherUsersFileInAStickyFolderIsNotReplaced)
{
    if (!Privileged())
        GTEST_SKIP() << "another user's file can only be made by the superuser";
    if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    Write(shared + "/theirs.p15", "another user's", 0666);
    ASSERT_EQ(chown((shared + "/theirs.p15").c_str(), kAnotherUser, kAnotherUser), 0);
    Write(shared + "/mine.p15", "the ordinary user's", 0600);
    GiveToOrdinaryUser(shared + "/mine.p15");
    const auto before = Snapshot(shared);

    const auto seen = RunAsOrdinaryUser([&] {
        std::string result;
        for (const char *name : {"theirs.p15", "mine.p15"}) {
            const std::string path = shared + "/" + name;
            WriteTarget target;
            result += Name(FindWriteTarget(path.c_str(), &target));
            KeptFiles job;
            result += job.Keep(path.c_str()) ? " kept, " : " not kept, ";
            NewFile file;
            TargetCheck why = TargetCheck::Writable;
            const bool made = file.Create(path.c_str(), NewFile::Mode::AsTarget, &why);
            result += made ? "made; " : "refused; ";
        }
        return result;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, "read-only kept, refused; writable kept, made; ");
    EXPECT_EQ(Snapshot(shared), before);

    // The superuser may.
    ASSERT_TRUE(Replace(shared + "/theirs.p15", "replaced"));
    EXPECT_EQ(Read(shared + "/theirs.p15"), "replaced");
}

// A replacement takes the mode and group of the file it replaces, and for
// the superuser its owner too: a user's key file replaced by the superuser's
// job stays the user's.
TEST(Owners, AReplacementTakesTheOwnersOfTheFileItReplaces)
{
    if (!Privileged())
        GTEST_SKIP() << "files of other owners can only be made by the superuser";
    const TempDir dir;
    const gid_t secondGroup = 100;
    const struct {
        const char *name;
        NewFile::Mode mode;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"key.p15", NewFile::Mode::OwnerOnly, 0640, 0600},
        {"ca.crt", NewFile::Mode::AsTarget, 0640, 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        Write(path, "the user's", c.before);
        ASSERT_EQ(chown(path.c_str(), kAnotherUser, secondGroup), 0);
        ASSERT_TRUE(Replace(path, "replaced", c.mode));
        EXPECT_EQ(Read(path), "replaced");
        EXPECT_EQ(OwnersOf(path).owner, kAnotherUser);
        EXPECT_EQ(OwnersOf(path).group, secondGroup);
        EXPECT_EQ(Snapshot(dir.path()).at(c.name).mode, c.after);
    }
}

// A name is looked up once per job: what changes afterwards on the way to
// it (its link pointed elsewhere, its folder moved and another made in its
// place) does not redirect the job's writes or its put-back.
TEST(KeptFiles, ANameIsLookedUpOncePerJob)
{
    const TempDir dir;
    const std::string keys = dir.file("keys");
    fs::create_directories(keys);
    Write(keys + "/a.p15", "old a", 0600);
    Write(keys + "/b.p15", "old b", 0600);
    fs::create_symlink("a.p15", keys + "/key.p15");
    const std::string name = keys + "/key.p15";
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "succeeds" : "fails");
        {
            KeptFiles job;
            ASSERT_TRUE(job.Hold({name.c_str()}));
            // Meanwhile: the link points elsewhere, the folder moves, and a
            // new folder of that name holds a file of that name.
            fs::remove(name);
            fs::create_symlink("b.p15", name);
            fs::rename(keys, dir.file("moved"));
            fs::create_directories(keys);
            Write(keys + "/a.p15", "planted", 0600);
            ASSERT_TRUE(Replace(name, "job's", NewFile::Mode::OwnerOnly));
            ASSERT_TRUE(Replace(name, "job's again", NewFile::Mode::OwnerOnly));
            if (succeeds)
                job.Commit();
        }
        EXPECT_EQ(Read(dir.file("moved/a.p15")), succeeds ? "job's again" : "old a");
        EXPECT_EQ(Read(dir.file("moved/b.p15")), "old b");
        EXPECT_EQ(Read(keys + "/a.p15"), "planted");
        EXPECT_EQ(Snapshot(dir.file("moved")).size(), 3u);
        EXPECT_EQ(Snapshot(keys).size(), 1u);
        // Back as it was for the next round.
        fs::remove_all(keys);
        fs::rename(dir.file("moved"), keys);
        fs::remove(name);
        fs::create_symlink("a.p15", name);
        Write(keys + "/a.p15", "old a", 0600);
    }
}

// A job holds the folders of the names it writes locked for its whole run,
// an operation's locks passing to the job around it; one name given in two
// roles is refused and nothing is held.
TEST(KeptFiles, AJobHoldsItsFoldersLockedForItsWholeRun)
{
    const TempDir dir;
    fs::create_directories(dir.file("one"));
    fs::create_directories(dir.file("two"));
    // Whether another process could lock the folder now.
    const auto lockedElsewhere = [](const std::string &folder) {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    const std::string a = dir.file("one/a.p15");
    const std::string b = dir.file("two/b.crt");
    {
        KeptFiles job;
        {
            KeptFiles operation;
            ASSERT_TRUE(operation.Hold({a.c_str(), b.c_str()}));
            EXPECT_TRUE(lockedElsewhere(dir.file("one")));
            EXPECT_TRUE(lockedElsewhere(dir.file("two")));
            ASSERT_TRUE(Replace(a, "a"));
            operation.Commit();
        }
        EXPECT_TRUE(lockedElsewhere(dir.file("one")));
        EXPECT_TRUE(lockedElsewhere(dir.file("two")));
        job.Commit();
    }
    EXPECT_FALSE(lockedElsewhere(dir.file("one")));
    EXPECT_FALSE(lockedElsewhere(dir.file("two")));

    // The key file's name as the certificate's too, in any spelling, for a
    // file that stands there or a new one.
    const auto before = Snapshot(dir.file("one"));
    const std::string fresh = dir.file("one/new.p15");
    const std::pair<std::string, std::string> twice[] = {
        {a, a}, {a, dir.file("one/./a.p15")}, {fresh, fresh}, {fresh, dir.file("two/../one/new.p15")}};
    for (const auto &[first, second] : twice) {
        SCOPED_TRACE(second);
        KeptFiles job;
        EXPECT_FALSE(job.Hold({first.c_str(), second.c_str()}));
        EXPECT_FALSE(lockedElsewhere(dir.file("one")));
    }
    EXPECT_EQ(Snapshot(dir.file("one")), before);
}

}  // namespace
