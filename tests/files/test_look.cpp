// Where a name leads and whether a job may write there: the look's verdict
// for every kind of name, what a write through links does, the folders and
// files that are refused, and the rules of shared folders for links and for
// other users' files, for the superuser and for an ordinary user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_files.h"
#include "helper_writer.h"
#include "look.h"
#include "transaction.h"

using namespace filetest;

namespace {

namespace fs = std::filesystem;

// Another user's id, for links and files that are not the running user's.
constexpr uid_t kAnotherUser = 12345;
// An error that a row leaves unchecked.
constexpr int kAnyError = -1;

FileResult Of(Verdict verdict, int error = 0) { return FileResult::Of(verdict, error); }

// What a look at the name and a new file made for it (then dropped) give.
std::string Verdicts(const std::string &name)
{
    NewFile file;
    return Describe(Look::At(name.c_str())->ToWrite()) + " / " +
           Describe(file.Create(name.c_str(), NewFile::Mode::OwnerOnly));
}

std::string Twice(const FileResult &expected)
{
    return Describe(expected) + " / " + Describe(expected);
}

// here/ with a file, a read-only file, links into other/, and the ways a
// name leads nowhere or to what is not a file.
class WhereANameLeads : public ::testing::Test {
protected:
    TempDir dir_;
    std::string here_, other_;

    void SetUp() override
    {
        here_ = dir_.file("here");
        other_ = dir_.file("other");
        fs::create_directory(here_);
        fs::create_directory(other_);
        WriteFile(here_ + "/file.p15", "file", 0640);
        WriteFile(here_ + "/read-only.p15", "read-only", 0444);
        WriteFile(other_ + "/real.p15", "real", 0604);
        fs::create_symlink("../other/real.p15", here_ + "/link.p15");
        fs::create_symlink("link.p15", here_ + "/chain.p15");
        fs::create_symlink("nowhere.p15", here_ + "/dangling.p15");
        fs::create_symlink("loop2.p15", here_ + "/loop1.p15");
        fs::create_symlink("loop1.p15", here_ + "/loop2.p15");
        fs::create_directory(here_ + "/folder.p15");
        fs::create_symlink("../other", here_ + "/to-folder.p15");
        fs::create_symlink("/dev/null", here_ + "/device.p15");
        ASSERT_EQ(mkfifo((here_ + "/pipe.p15").c_str(), 0600), 0);
    }
};

TEST_F(WhereANameLeads, TheLookDecidesWhatAJobMayWrite)
{
    const struct {
        std::string name;
        FileResult toWrite;  // error kAnyError: the verdict alone counts
        std::string folder;  // where the file's name is; empty: nowhere
        std::string leaf;
        bool exists;
    } cases[] = {
        {here_ + "/new.p15", Of(Verdict::Done), here_, "new.p15", false},
        {here_ + "/./new.p15", Of(Verdict::Done), here_, "new.p15", false},
        {here_ + "/file.p15", Of(Verdict::Done), here_, "file.p15", true},
        // The superuser may write a read-only file (an ordinary user: below).
        {here_ + "/read-only.p15",
         Privileged() ? Of(Verdict::Done) : Of(Verdict::Refused, EACCES), here_, "read-only.p15",
         true},
        {here_ + "/link.p15", Of(Verdict::Done), other_, "real.p15", true},
        {here_ + "/chain.p15", Of(Verdict::Done), other_, "real.p15", true},
        // Where a dangling link leads is known, but nothing is there.
        {here_ + "/dangling.p15", Of(Verdict::Unreachable, ENOENT), here_, "nowhere.p15", false},
        {here_ + "/loop1.p15", Of(Verdict::Unreachable, ELOOP), "", "", false},
        {here_ + "/missing/new.p15", Of(Verdict::Unreachable, ENOENT), "", "", false},
        {here_ + "/file.p15/new.p15", Of(Verdict::Unreachable, ENOTDIR), "", "", false},
        {"", Of(Verdict::Unreachable, ENOENT), "", "", false},
        {here_ + "/file.p15/", Of(Verdict::Unreachable, ENOENT), "", "", false},
        {here_ + "/", Of(Verdict::Unreachable, ENOENT), "", "", false},
        {here_ + "/folder.p15", Of(Verdict::NotAFile, kAnyError), here_, "folder.p15", true},
        {here_ + "/to-folder.p15", Of(Verdict::NotAFile, kAnyError), dir_.path(), "other", true},
        {here_ + "/device.p15", Of(Verdict::NotAFile, kAnyError), "/dev", "null", true},
        {here_ + "/pipe.p15", Of(Verdict::NotAFile, kAnyError), here_, "pipe.p15", true},
    };
    const auto beforeHere = Snapshot(here_);
    const auto beforeOther = Snapshot(other_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto look = Look::At(c.name.c_str());
        EXPECT_EQ(look->ToWrite().verdict, c.toWrite.verdict) << Describe(look->ToWrite());
        if (c.toWrite.error != kAnyError) {
            EXPECT_EQ(look->ToWrite().error, c.toWrite.error) << Describe(look->ToWrite());
        }
        if (c.folder.empty()) {
            EXPECT_EQ(look->folder(), -1);
            EXPECT_TRUE(look->place().empty());
        } else {
            struct stat folder;
            ASSERT_EQ(stat(c.folder.c_str(), &folder), 0);
            EXPECT_EQ(look->folderInode(), folder.st_ino);
            EXPECT_EQ(look->folderDevice(), folder.st_dev);
            EXPECT_EQ(look->leaf(), c.leaf);
            EXPECT_EQ(look->found().exists, c.exists);
        }
        // A new file for the name meets the same verdict; one that is made
        // and dropped leaves nothing.
        NewFile file;
        EXPECT_EQ(Describe(file.Create(c.name.c_str(), NewFile::Mode::OwnerOnly)),
                  Describe(look->ToWrite()));
    }
    EXPECT_EQ(Snapshot(here_), beforeHere);
    EXPECT_EQ(Snapshot(other_), beforeOther);
}

// For an ordinary user a file of mode 0444 is read-only, even the user's
// own, and a folder the user may write but not read can be neither locked
// nor flushed.
TEST_F(WhereANameLeads, AnOrdinaryUserMayNotWriteAReadOnlyFileNorInAFolderItCannotRead)
{
    if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string writeOnly = dir_.file("write-only");
    fs::create_directory(writeOnly);
    WriteFile(writeOnly + "/file.p15", "file", 0644);
    GiveToOrdinaryUser(dir_.path());
    ASSERT_EQ(chmod(writeOnly.c_str(), 0333), 0);
    const auto beforeHere = Snapshot(here_);
    const std::map<std::string, FileResult> cases = {
        {here_ + "/read-only.p15", Of(Verdict::Refused, EACCES)},
        {here_ + "/file.p15", Of(Verdict::Done)},
        {here_ + "/new.p15", Of(Verdict::Done)},
        {writeOnly + "/file.p15", Of(Verdict::Refused, EACCES)},
        {writeOnly + "/new.p15", Of(Verdict::Refused, EACCES)},
    };
    std::string expected;
    for (const auto &[name, verdict] : cases)
        expected += name + ": " + Twice(verdict) + "\n";
    const auto seen = RunAsOrdinaryUser([&] {
        std::string verdicts;
        for (const auto &[name, verdict] : cases)
            verdicts += name + ": " + Verdicts(name) + "\n";
        return verdicts;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, expected);
    EXPECT_EQ(Snapshot(here_), beforeHere);
    ASSERT_EQ(chmod(writeOnly.c_str(), 0755), 0);
    EXPECT_EQ(Snapshot(writeOnly).size(), 1u);
}

// A write through a chain of links goes to the file where they lead, with
// that file's mode; both links stay links, and nothing is left beside.
TEST_F(WhereANameLeads, AWriteThroughLinksGoesWhereTheyLeadAndTheLinksStay)
{
    const auto beforeHere = Snapshot(here_);
    const Stat before = StatOf(other_ + "/real.p15");
    ASSERT_EQ(Describe(Replace(here_ + "/chain.p15", "through two links")), "Done");
    EXPECT_EQ(ReadFile(other_ + "/real.p15"), "through two links");
    EXPECT_EQ(Snapshot(other_).at("real.p15").mode, 0604u);
    EXPECT_NE(StatOf(other_ + "/real.p15").inode, before.inode);
    EXPECT_EQ(Snapshot(here_), beforeHere);
    EXPECT_EQ(Snapshot(other_).size(), 1u);

    ASSERT_EQ(Describe(Replace(here_ + "/link.p15", "owner only", NewFile::Mode::OwnerOnly)),
              "Done");
    EXPECT_EQ(ReadFile(other_ + "/real.p15"), "owner only");
    EXPECT_EQ(Snapshot(other_).at("real.p15").mode, 0600u);
    EXPECT_EQ(Snapshot(here_), beforeHere);
}

// Sets an inode flag (append-only, immutable) as chattr does, and clears it
// again at the end so that the folder can be removed.
class InodeFlag {
public:
    InodeFlag(const std::string &path, int flag) : path_(path), flag_(flag)
    {
        set_ = Change(true);
        if (!set_)
            error_ = errno;
    }
    ~InodeFlag()
    {
        if (set_)
            Change(false);
    }
    InodeFlag(const InodeFlag &) = delete;
    InodeFlag &operator=(const InodeFlag &) = delete;
    bool set() const { return set_; }
    int error() const { return error_; }

private:
    bool Change(bool on) const
    {
        const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | flag_ : flags & ~flag_;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        const int error = errno;
        close(fd);
        errno = error;
        return done;
    }

    std::string path_;
    int flag_;
    bool set_ = false;
    int error_ = 0;
};

// A file or folder with the append-only or immutable attribute: the folder's
// names cannot change, the file cannot be replaced.
TEST(Refusals, AppendOnlyAndImmutableFilesAndFolders)
{
    const TempDir dir;
    const struct {
        const char *what;
        int flag;
        bool onFolder;
    } cases[] = {
        {"immutable-file", FS_IMMUTABLE_FL, false},
        {"append-only-file", FS_APPEND_FL, false},
        {"immutable-folder", FS_IMMUTABLE_FL, true},
        {"append-only-folder", FS_APPEND_FL, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file(c.what);
        fs::create_directory(folder);
        WriteFile(folder + "/key.p15", "earlier");
        const auto before = Snapshot(folder);
        const InodeFlag flag(c.onFolder ? folder : folder + "/key.p15", c.flag);
        if (!flag.set())
            GTEST_SKIP() << "this file system or process cannot set inode flags: "
                         << strerrorname_np(flag.error());
        std::vector<std::string> names = {folder + "/key.p15"};
        if (c.onFolder)
            names.push_back(folder + "/new.p15");
        for (const auto &name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Verdicts(name), Twice(Of(Verdict::Refused, EPERM)));
            EXPECT_EQ(Describe(Replace(name, "new")), Describe(Of(Verdict::Refused, EPERM)));
        }
        EXPECT_EQ(Snapshot(folder), before);
    }
}

// A file that is a mount point of its own cannot be renamed away; a link on
// a file system mounted "nosymfollow" is not followed. Both are tried in a
// child process with a mount namespace of its own.
TEST(Refusals, MountPointsAndLinksOnNoSymFollowMounts)
{
    const TempDir dir;
    WriteFile(dir.file("mounted.p15"), "earlier");
    WriteFile(dir.file("source"), "mounted over it");
    fs::create_directory(dir.file("nosymfollow"));
    const auto result = RunInChildProcess([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace here: ") + strerrorname_np(errno);
        const std::string nosym = dir.file("nosymfollow");
        if (mount(dir.file("source").c_str(), dir.file("mounted.p15").c_str(), nullptr, MS_BIND,
                  nullptr) != 0 ||
            mount("tmpfs", nosym.c_str(), "tmpfs", MS_NOSYMFOLLOW, "mode=0755") != 0)
            return std::string("skip: cannot mount here: ") + strerrorname_np(errno);
        WriteFile(nosym + "/file.p15", "file");
        if (symlink("file.p15", (nosym + "/link.p15").c_str()) != 0)
            return "skip: no link made";
        std::string verdicts;
        for (const std::string &name : {dir.file("mounted.p15"), nosym + "/link.p15",
                                       nosym + "/file.p15"})
            verdicts += Verdicts(name) + "\n";
        return verdicts;
    });
    ASSERT_TRUE(result.has_value());
    if (result->rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result->substr(6);
    EXPECT_EQ(*result, Twice(Of(Verdict::Refused, EBUSY)) + "\n" +
                           Twice(Of(Verdict::Refused, EACCES)) + "\n" + Twice(Of(Verdict::Done)) +
                           "\n");
}

// dir/ (0755): home/ (the running user's, with .profile, which that user may
// write), tmp/ (the superuser's, 1777 as /tmp is), theirs/ (another user's,
// 1777), sticky-only/ (1775) and open/ (0777, not sticky).
class SharedFolders : public ::testing::Test {
protected:
    enum Who { kRunner, kAnother, kSuperuser };

    void SetUp() override
    {
        if (!Privileged())
            GTEST_SKIP() << "links and files of another user can only be made by the superuser";
    }

    // Makes the folders for a run by user runner.
    void MakeFolders(uid_t runner)
    {
        dir_.emplace();
        ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
        runner_ = runner;
        home_ = dir_->file("home");
        fs::create_directory(home_);
        WriteFile(home_ + "/.profile", "the user's own", 0644);
        ASSERT_EQ(chown(home_.c_str(), runner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chown((home_ + "/.profile").c_str(), runner, static_cast<gid_t>(-1)), 0);
        const struct {
            const char *name;
            mode_t mode;
            uid_t owner;
        } folders[] = {{"tmp", 01777, 0},
                       {"theirs", 01777, kAnotherUser},
                       {"sticky-only", 01775, 0},
                       {"open", 0777, 0}};
        for (const auto &f : folders) {
            fs::create_directory(dir_->file(f.name));
            ASSERT_EQ(chmod(dir_->file(f.name).c_str(), f.mode), 0);
            ASSERT_EQ(chown(dir_->file(f.name).c_str(), f.owner, static_cast<gid_t>(-1)), 0);
        }
    }
    uid_t Id(Who who) const { return who == kRunner ? runner_ : who == kAnother ? kAnotherUser : 0; }
    void Link(const std::string &name, const std::string &to, Who owner) const
    {
        fs::create_symlink(to, dir_->file(name));
        ASSERT_EQ(lchown(dir_->file(name).c_str(), Id(owner), static_cast<gid_t>(-1)), 0);
    }
    void Make(const std::string &name, Who owner, mode_t mode) const
    {
        WriteFile(dir_->file(name), "made by " + std::to_string(Id(owner)), mode);
        ASSERT_EQ(chown(dir_->file(name).c_str(), Id(owner), static_cast<gid_t>(-1)), 0);
    }
    std::map<std::string, std::map<std::string, Entry>> Folders() const
    {
        std::map<std::string, std::map<std::string, Entry>> all;
        for (const char *folder : {"home", "tmp", "theirs", "sticky-only", "open"})
            all[folder] = Snapshot(dir_->file(folder));
        return all;
    }
    // Runs work as the superuser in this process, or as the ordinary user in
    // a child.
    static std::optional<std::string> RunAs(uid_t runner, const std::function<std::string()> &work)
    {
        return runner == 0 ? std::optional<std::string>(work()) : RunAsOrdinaryUser(work);
    }
    static std::vector<uid_t> Runners()
    {
        std::vector<uid_t> runners{0};
        if (OrdinaryUserUnavailable().empty())
            runners.push_back(OrdinaryUserId());
        return runners;
    }

    std::optional<TempDir> dir_;
    uid_t runner_ = 0;
    std::string home_;
};

// In a sticky folder that everyone may write (as /tmp is), a link is
// followed only when it belongs to the user or to the folder's owner; another
// link there, or a folder reached through one, is refused, for the superuser
// as for an ordinary user, and nothing is made beside it or where it leads.
// Links elsewhere are followed as usual.
TEST_F(SharedFolders, LinksAreFollowedOnlyWhenTheUsersOrTheFolderOwners)
{
    for (const uid_t runner : Runners()) {
        SCOPED_TRACE(runner == 0 ? "superuser" : "ordinary user");
        MakeFolders(runner);
        const std::string profile = home_ + "/.profile";
        Link("tmp/foreign.p15", profile, kAnother);
        Link("tmp/chain.p15", "foreign.p15", kRunner);
        Link("tmp/foreign-folder", home_, kAnother);
        Link("tmp/own.p15", profile, kRunner);
        Link("tmp/folder-owners.p15", profile, kSuperuser);
        Link("tmp/own-to-theirs.p15", "../theirs/foreign.p15", kRunner);
        Link("theirs/foreign.p15", profile, kAnother);
        Link("sticky-only/foreign.p15", profile, kAnother);
        Link("open/foreign.p15", profile, kAnother);
        const FileResult refused = Of(Verdict::Refused, EACCES);
        const std::vector<std::pair<std::string, FileResult>> cases = {
            {"tmp/foreign.p15", refused},
            {"tmp/chain.p15", refused},
            {"tmp/foreign-folder/.profile", refused},
            {"tmp/foreign-folder/new.p15", refused},
            {"tmp/own.p15", Of(Verdict::Done)},
            {"tmp/folder-owners.p15", Of(Verdict::Done)},
            {"tmp/own-to-theirs.p15", Of(Verdict::Done)},
            {"theirs/foreign.p15", Of(Verdict::Done)},
            {"sticky-only/foreign.p15", Of(Verdict::Done)},
            {"open/foreign.p15", Of(Verdict::Done)},
        };
        const auto before = Folders();
        std::string expected;
        for (const auto &[name, verdict] : cases)
            expected += name + ": " + Twice(verdict) + "\n";
        expected += "written through the own link: Done\n";
        const auto seen = RunAs(runner, [&] {
            std::string verdicts;
            for (const auto &[name, verdict] : cases)
                verdicts += name + ": " + Verdicts(dir_->file(name)) + "\n";
            return verdicts + "written through the own link: " +
                   Describe(Replace(dir_->file("tmp/own.p15"), "through the own link")) + "\n";
        });
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, expected);
        // Only the file where the own link leads changed; every link stays.
        auto after = Folders();
        EXPECT_EQ(ReadFile(profile), "through the own link");
        EXPECT_EQ(StatOf(profile).owner, runner);
        after["home"].erase(".profile");
        auto was = before;
        was["home"].erase(".profile");
        EXPECT_EQ(after, was);
    }
}

// In a sticky folder that everyone may write, a user may replace the user's
// own files and, with the right to replace others' files (the superuser),
// the folder owner's; no other file, not even one that everyone may write.
// In a sticky folder that not everyone may write, the folder's owner may
// replace any file. Refused files stay as they were and nothing is made.
TEST_F(SharedFolders, AnotherUsersFileInAStickyFolderIsNotReplaced)
{
    for (const uid_t runner : Runners()) {
        const bool superuser = runner == 0;
        SCOPED_TRACE(superuser ? "superuser" : "ordinary user");
        MakeFolders(runner);
        const FileResult refused = Of(Verdict::Refused, EPERM);
        const FileResult done = Of(Verdict::Done);
        const struct {
            const char *name;
            Who owner;
            mode_t mode;
            FileResult superuser, ordinary;
        } cases[] = {
            {"tmp/superusers.p15", kSuperuser, 0666, done, refused},
            {"tmp/anothers.p15", kAnother, 0666, refused, refused},
            {"tmp/runners.p15", kRunner, 0600, done, done},
            {"theirs/folder-owners.p15", kAnother, 0666, done, refused},
            {"sticky-only/anothers.p15", kAnother, 0666, done, refused},
            {"open/anothers.p15", kAnother, 0666, done, done},
        };
        std::string expected;
        for (const auto &c : cases) {
            Make(c.name, c.owner, c.mode);
            expected += std::string(c.name) + ": " + Twice(superuser ? c.superuser : c.ordinary) + "\n";
        }
        const auto before = Folders();
        const auto seen = RunAs(runner, [&] {
            std::string verdicts;
            for (const auto &c : cases)
                verdicts += std::string(c.name) + ": " + Verdicts(dir_->file(c.name)) + "\n";
            return verdicts;
        });
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, expected);
        EXPECT_EQ(Folders(), before);

        if (superuser) {
            // The folder owner's file, replaced by the superuser, stays theirs.
            const std::string theirs = dir_->file("theirs/folder-owners.p15");
            ASSERT_EQ(Describe(Replace(theirs, "replaced")), "Done");
            EXPECT_EQ(ReadFile(theirs), "replaced");
            EXPECT_EQ(StatOf(theirs).owner, kAnotherUser);
            EXPECT_EQ(Snapshot(dir_->file("theirs")).at("folder-owners.p15").mode, 0666u);
            EXPECT_TRUE(HiddenNames(dir_->file("theirs")).empty());
        }
    }
}

}  // namespace
