// A job's files as one transaction: one file in one role, nothing under any
// name changes before the commit, a job reads back what it wrote, a job
// that ends without its commit leaves every name as it was, and a commit
// leaves only the names, with the earlier files' owners and the modes asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "helper_files.h"
#include "helper_writer.h"
#include "seams.h"
#include "transaction.h"

using namespace filetest;

namespace {

namespace fs = std::filesystem;

class NewFiles : public ::testing::Test {
protected:
    void TearDown() override { fileseams::SetLacks(0); }
};

// Within one hold, two names written that lead to one file, or to one new
// name, are refused: the job then holds nothing and nothing is made. A name
// both written and read is one name in two roles, which is fine.
TEST(OneFileOneRole, TwoNamesWrittenThatLeadToOneFileAreTaken)
{
    const TempDir dir;
    const std::string folderName = fs::path(dir.path()).filename().string();
    fs::create_directory(dir.file("sub"));
    WriteFile(dir.file("key.p15"), "earlier key", 0600);
    fs::create_symlink("key.p15", dir.file("link.crt"));
    fs::create_hard_link(dir.file("key.p15"), dir.file("hard.crt"));
    // A certificate's name that is a dangling link to the key file's own
    // new name.
    fs::create_symlink("new.p15", dir.file("to-new.crt"));
    const auto before = Snapshot(dir.path());
    const std::string key = dir.file("key.p15");
    const std::string fresh = dir.file("new.p15");
    const std::pair<std::string, std::string> pairs[] = {
        {key, dir.file("link.crt")},
        {key, dir.file("hard.crt")},
        {key, dir.file("./key.p15")},
        {key, dir.file("sub/../key.p15")},
        {key, dir.path() + "/../" + folderName + "/key.p15"},
        {key, key},
        {dir.file("link.crt"), dir.file("hard.crt")},
        {fresh, fresh},
        {fresh, dir.file("sub/../new.p15")},
        {fresh, dir.file("to-new.crt")},
    };
    for (const auto &[first, second] : pairs) {
        SCOPED_TRACE(first + " and " + second);
        Transaction job;
        EXPECT_EQ(Describe(job.Hold({first.c_str(), second.c_str()})), "Taken EEXIST");
        EXPECT_FALSE(LockedElsewhere(dir.path())) << "a refused hold holds nothing";
        // Nothing held: the first name alone is held afresh.
        EXPECT_TRUE(job.Hold({first.c_str()}));
        EXPECT_TRUE(LockedElsewhere(dir.path()));
    }

    // A second hold of another file that is one file with a name written.
    {
        Transaction job;
        ASSERT_TRUE(job.Hold({key.c_str()}));
        EXPECT_EQ(Describe(job.Hold({dir.file("hard.crt").c_str()})), "Taken EEXIST");
        EXPECT_TRUE(LockedElsewhere(dir.path())) << "the first hold stays";
    }

    // Written and read: fine, and a read of the name in any spelling gives
    // what the job wrote.
    for (const std::string &read : {key, dir.file("link.crt"), dir.file("./key.p15")}) {
        SCOPED_TRACE(read);
        Transaction job;
        CurrentTransaction current(job);
        ASSERT_TRUE(job.Hold({key.c_str()}, {read.c_str()}));
        EXPECT_EQ(ReadInJob(job, read), "earlier key");
        ASSERT_TRUE(Replace(key, "the job's key"));
        EXPECT_EQ(ReadInJob(job, read), "the job's key");
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
}

// Every write of a job goes to a new file beside its name: before the
// commit the folder shows only the earlier files (and, where files cannot be
// made without a name, the new files under hidden names that only their
// owner may read); the job reads back its latest new file; without a commit
// every name is as it was; with it, the names hold the new files and
// nothing else is left.
TEST_F(NewFiles, NothingChangesBeforeTheCommit)
{
    for (const bool named : {false, true}) {
        for (const bool commits : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named new files" : "unnamed new files") +
                         (commits ? ", commits" : ", ends without commit"));
            fileseams::SetLacks(named ? fileseams::kNoUnnamedFiles : 0u);
            const TempDir dir;
            const std::string key = dir.file("key.p15");
            const std::string cert = dir.file("key.crt");
            WriteFile(key, "earlier key", 0640);
            const auto before = Snapshot(dir.path());
            {
                Transaction job;
                CurrentTransaction current(job);
                ASSERT_TRUE(job.Hold({key.c_str(), cert.c_str()}));
                ASSERT_TRUE(Replace(key, "first key", NewFile::Mode::OwnerOnly));
                ASSERT_TRUE(Replace(cert, "the job's certificate"));
                ASSERT_TRUE(Replace(key, "second key", NewFile::Mode::OwnerOnly));
                EXPECT_EQ(ReadInJob(job, key), "second key");
                EXPECT_EQ(ReadInJob(job, cert), "the job's certificate");

                // Besides the earlier files, at most each name's latest new
                // file, under a hidden name, with the mode it will have: the
                // key file's readable by its owner alone.
                auto during = Snapshot(dir.path());
                std::map<std::string, unsigned> hidden;  // contents, mode
                for (auto it = during.begin(); it != during.end();) {
                    if (it->first.rfind(".part-", 0) != 0) {
                        ++it;
                        continue;
                    }
                    EXPECT_EQ(it->second.type, 'f') << it->first;
                    hidden[std::string(it->second.bytes.begin(), it->second.bytes.end())] =
                        it->second.mode;
                    it = during.erase(it);
                }
                EXPECT_EQ(during, before);
                const std::map<std::string, unsigned> latest{
                    {"second key", 0600u}, {"the job's certificate", NewFileMode()}};
                const std::map<std::string, unsigned> none;
                EXPECT_EQ(hidden, named ? latest : none);
                if (commits) {
                    ASSERT_TRUE(job.Commit());
                }
            }
            if (!commits) {
                EXPECT_EQ(Snapshot(dir.path()), before);
                continue;
            }
            const auto after = Snapshot(dir.path());
            ASSERT_EQ(after.size(), 2u);
            EXPECT_EQ(ReadFile(key), "second key");
            EXPECT_EQ(after.at("key.p15").mode, 0600u);
            EXPECT_EQ(ReadFile(cert), "the job's certificate");
            EXPECT_EQ(after.at("key.crt").mode, NewFileMode());
        }
    }
}

// A new file takes the owner and group of the file it replaces (an
// ordinary user's key file replaced by the superuser's job stays that
// user's) and the mode asked: owner-only whatever the earlier mode, or the
// earlier file's, or for a new name what a new file gets there. Other hard
// links of the earlier file keep the earlier contents.
TEST(Commit, TheNewFilesTakeTheEarlierFilesOwnersAndTheModeAsked)
{
    const TempDir dir;
    const uid_t owner = Privileged() ? OrdinaryUserId() : geteuid();
    const gid_t group = Privileged() ? kSecondGroup : getegid();
    const struct {
        const char *name;
        int earlierMode;  // -1: a new name
        NewFile::Mode mode;
        mode_t after;
    } cases[] = {
        {"key.p15", 0644, NewFile::Mode::OwnerOnly, 0600},
        {"open.p15", 0666, NewFile::Mode::OwnerOnly, 0600},
        {"key.crt", 0640, NewFile::Mode::AsTarget, 0640},
        {"wide.crt", 0604, NewFile::Mode::AsTarget, 0604},
        {"new.p15", -1, NewFile::Mode::OwnerOnly, 0600},
        {"new.crt", -1, NewFile::Mode::AsTarget, NewFileMode()},
    };
    std::map<std::string, Stat> earlier;
    for (const auto &c : cases) {
        if (c.earlierMode < 0)
            continue;
        WriteFile(dir.file(c.name), std::string("earlier ") + c.name,
                  static_cast<mode_t>(c.earlierMode));
        ASSERT_EQ(chown(dir.file(c.name).c_str(), owner, group), 0);
        fs::create_hard_link(dir.file(c.name), dir.file(std::string(c.name) + ".second-name"));
        earlier[c.name] = StatOf(dir.file(c.name));
    }
    {
        Transaction job;
        CurrentTransaction current(job);
        for (const auto &c : cases)
            ASSERT_TRUE(Replace(dir.file(c.name), std::string("new ") + c.name, c.mode)) << c.name;
        ASSERT_TRUE(job.Commit());
    }
    const auto after = Snapshot(dir.path());
    EXPECT_EQ(after.size(), std::size(cases) + earlier.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadFile(dir.file(c.name)), std::string("new ") + c.name);
        EXPECT_EQ(after.at(c.name).mode, c.after);
        const Stat now = StatOf(dir.file(c.name));
        if (c.earlierMode < 0) {
            EXPECT_EQ(now.owner, geteuid());
            continue;
        }
        EXPECT_EQ(now.owner, owner);
        EXPECT_EQ(now.group, group);
        EXPECT_NE(now.inode, earlier[c.name].inode);
        const std::string second = std::string(c.name) + ".second-name";
        EXPECT_EQ(ReadFile(dir.file(second)), std::string("earlier ") + c.name);
        EXPECT_EQ(StatOf(dir.file(second)), earlier[c.name]);
        EXPECT_EQ(after.at(second).mode, static_cast<unsigned>(c.earlierMode));
    }
}

}  // namespace
