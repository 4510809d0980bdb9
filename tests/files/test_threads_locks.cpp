// The locks of a job's folders: held from the job's hold to its end, so that
// a second job on the same folder waits for the first and then looks at
// what the first left; a job that holds a folder already does not wait for
// another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_files.h"
#include "helper_writer.h"
#include "transaction.h"

using namespace filetest;

namespace {

namespace fs = std::filesystem;

// Whether the system lists a process waiting for a lock on the file with
// this inode (the lines of /proc/locks that start "->").
bool SomeoneWaitsForLock(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    const std::string suffix = ":" + std::to_string(inode);
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string field;
        bool waiting = false;
        while (fields >> field) {
            waiting = waiting || field == "->";
            if (waiting && field.size() > suffix.size() &&
                field.compare(field.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
    }
    return false;
}

// The folders of the names a job writes and reads stay locked from its
// hold until it ends, by commit or without; a job whose hold was refused
// holds none.
TEST(Locks, AJobsFoldersStayLockedForItsWholeRun)
{
    const TempDir dir;
    for (const char *folder : {"written", "read", "elsewhere"})
        fs::create_directory(dir.file(folder));
    WriteFile(dir.file("read/input.p15"), "input");
    const std::string written = dir.file("written/key.p15");
    const std::string read = dir.file("read/input.p15");
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "commits" : "ends without commit");
        {
            Transaction job;
            CurrentTransaction current(job);
            EXPECT_FALSE(LockedElsewhere(dir.file("written")));
            ASSERT_TRUE(job.Hold({written.c_str()}, {read.c_str()}));
            EXPECT_TRUE(LockedElsewhere(dir.file("written")));
            EXPECT_TRUE(LockedElsewhere(dir.file("read")));
            EXPECT_FALSE(LockedElsewhere(dir.file("elsewhere")));
            ASSERT_TRUE(Replace(written, "new key"));
            EXPECT_TRUE(LockedElsewhere(dir.file("written")));
            EXPECT_TRUE(LockedElsewhere(dir.file("read")));
            if (commits) {
                ASSERT_TRUE(job.Commit());
                EXPECT_FALSE(LockedElsewhere(dir.file("written")));
                EXPECT_FALSE(LockedElsewhere(dir.file("read")));
            }
        }
        EXPECT_FALSE(LockedElsewhere(dir.file("written")));
        EXPECT_FALSE(LockedElsewhere(dir.file("read")));
    }
}

// A job that holds a folder already does not wait for a folder that
// another job holds (two jobs that each wait for the other's would wait for
// ever): the name's write is refused as taken, and nothing is made.
TEST(Locks, AJobThatHoldsAFolderDoesNotWaitForAnother)
{
    const TempDir dir;
    fs::create_directory(dir.file("one"));
    fs::create_directory(dir.file("two"));
    const std::string inOne = dir.file("one/a.p15");
    const std::string inTwo = dir.file("two/b.p15");
    Transaction first;
    ASSERT_TRUE(first.Hold({inOne.c_str()}));
    {
        Transaction second;
        CurrentTransaction current(second);
        ASSERT_TRUE(second.Hold({inTwo.c_str()}));
        EXPECT_EQ(Describe(second.Hold({inOne.c_str()})), "Done");
        EXPECT_EQ(Describe(second.CheckWrite(inOne.c_str())), Describe(FileResult::Of(Verdict::Taken, EWOULDBLOCK)));
        EXPECT_EQ(Describe(Replace(inOne, "second's")), Describe(FileResult::Of(Verdict::Taken, EWOULDBLOCK)));
    }
    EXPECT_TRUE(Snapshot(dir.file("one")).empty());
}

// Two jobs on one folder in two threads: the second's hold waits (the
// system lists it waiting for the folder's lock) until the first has
// committed, and then looks at what the first committed, so that its own
// commit succeeds.
TEST(Locks, ASecondJobWaitsForTheFirstAndSeesWhatItCommitted)
{
    const TempDir dir;
    const std::string key = dir.file("key.p15");
    WriteFile(key, "earlier");
    struct stat folder;
    ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);

    std::latch firstHolds(1);
    std::latch secondStarts(1);
    std::atomic<bool> secondHolds{false};
    std::string secondSaw;
    FileResult secondHeld, secondWrote, secondCommitted;
    std::thread second([&] {
        firstHolds.wait();
        Transaction job;
        CurrentTransaction current(job);
        secondStarts.count_down();
        secondHeld = job.Hold({key.c_str()});
        secondHolds = true;
        secondSaw = ReadInJob(job, key);
        secondWrote = Replace(key, "second's");
        secondCommitted = job.Commit();
    });
    {
        Transaction job;
        CurrentTransaction current(job);
        const FileResult held = job.Hold({key.c_str()});
        firstHolds.count_down();
        secondStarts.wait();
        // Until the second job waits for the lock, or has got past it.
        bool waits = false;
        while (!secondHolds && !(waits = SomeoneWaitsForLock(folder.st_ino)))
            std::this_thread::yield();
        EXPECT_TRUE(waits) << "the second job did not wait for the folder";
        EXPECT_EQ(Describe(held), "Done");
        EXPECT_EQ(Describe(Replace(key, "first's")), "Done");
        EXPECT_EQ(Describe(job.Commit()), "Done");
    }
    second.join();
    EXPECT_EQ(Describe(secondHeld), "Done");
    EXPECT_EQ(secondSaw, "first's");
    EXPECT_EQ(Describe(secondWrote), "Done");
    EXPECT_EQ(Describe(secondCommitted), "Done");
    EXPECT_EQ(ReadFile(key), "second's");
    EXPECT_EQ(Snapshot(dir.path()).size(), 1u);
}

}  // namespace
