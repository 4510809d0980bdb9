// The commit of a job's files, step by step: a failure at any step, on a
// file system with or without each feature the writer relies on, leaves
// every name as it was and nothing hidden behind; so does another program
// that fills, replaces or edits a name while the job holds it, or that
// plants something under the job's hidden name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "helper_files.h"
#include "helper_writer.h"
#include "seams.h"
#include "transaction.h"

using namespace filetest;
using fileseams::Step;

namespace {

namespace fs = std::filesystem;

Entry FileEntry(const std::string &text, unsigned mode)
{
    return {'f', mode, std::vector<unsigned char>(text.begin(), text.end()), {}};
}

// The file systems the writer meets: every feature, or one or two missing.
const struct Lack {
    unsigned lacks;
    const char *name;
} kLacks[] = {
    {0, "AllFeatures"},
    {fileseams::kNoUnnamedFiles, "NoUnnamedFiles"},
    {fileseams::kNoHardLinks, "NoHardLinks"},
    {fileseams::kNoExchange, "NoExchange"},
    {fileseams::kNoRenameFlags, "NoRenameFlags"},
    {fileseams::kNoHardLinks | fileseams::kNoExchange, "NoHardLinksNorExchange"},
    {fileseams::kNoHardLinks | fileseams::kNoRenameFlags, "NoHardLinksNorRenameFlags"},
};

// Whether an earlier file put back can be the very file it was: not where
// it was kept as a copy and the new file went in by a plain rename.
bool PutBackKeepsTheFile(unsigned lacks)
{
    return (lacks & fileseams::kNoHardLinks) == 0 ||
           (lacks & (fileseams::kNoExchange | fileseams::kNoRenameFlags)) == 0;
}

// one/a.p15 and two/b.crt, each existing (as a file of another owner where
// the tests may make one) or a new name; a job writes both.
struct TwoNames {
    TempDir dir;
    std::string one = dir.file("one"), two = dir.file("two");
    std::string a = one + "/a.p15", b = two + "/b.crt";
    bool aExists, bExists;
    std::map<std::string, Entry> beforeOne, beforeTwo;
    Stat statA, statB;
    int reports = 0;

    TwoNames(bool aExisting, bool bExisting) : aExists(aExisting), bExists(bExisting)
    {
        fs::create_directory(one);
        fs::create_directory(two);
        if (aExists)
            MakeEarlier(a, "earlier a", 0640);
        if (bExists)
            MakeEarlier(b, "earlier b", 0604);
        beforeOne = Snapshot(one);
        beforeTwo = Snapshot(two);
        statA = StatOf(a);
        statB = StatOf(b);
    }
    static void MakeEarlier(const std::string &path, const std::string &text, mode_t mode)
    {
        WriteFile(path, text, mode);
        if (Privileged() && chown(path.c_str(), OrdinaryUserId(), kSecondGroup) != 0)
            ADD_FAILURE() << "could not hand " << path << " over";
    }
    // Runs the job: both names written, then between the writes and the
    // commit, meanwhile(); gives the commit's result.
    FileResult Run(const std::function<void()> &meanwhile)
    {
        Transaction job;
        CurrentTransaction current(job);
        job.OnCommitFailure([this] { ++reports; });
        if (!job.Hold({a.c_str(), b.c_str()}) || !Replace(a, "new a", NewFile::Mode::OwnerOnly) ||
            !Replace(b, "new b"))
            return FileResult::Of(Verdict::Failed, EINVAL);
        meanwhile();
        return job.Commit();
    }
    void ExpectAsBefore(bool sameFiles) const
    {
        EXPECT_EQ(Snapshot(one), beforeOne);
        EXPECT_EQ(Snapshot(two), beforeTwo);
        for (const auto &[now, was] : {std::pair{StatOf(a), statA}, std::pair{StatOf(b), statB}}) {
            EXPECT_EQ(now.owner, was.owner);
            EXPECT_EQ(now.group, was.group);
            if (sameFiles) {
                EXPECT_EQ(now.inode, was.inode);
            }
        }
    }
};

enum class Names { Existing, New, Mixed };

class CommitSteps : public ::testing::TestWithParam<std::tuple<Lack, Names>> {
protected:
    void TearDown() override
    {
        fileseams::ClearFaults();
        fileseams::SetLacks(0);
    }
};

// A failure at each step of the commit (at the first or the second name, or
// folder): every name ends exactly as before, its earlier file put back
// whole with its owners, and no hidden name is left; the job's report of a
// failed commit is made once. Where the step does not run that often, the
// commit succeeds: the names hold the new files and nothing else is left.
TEST_P(CommitSteps, AFailureAtAnyStepLeavesEveryNameAsItWas)
{
    const auto [lack, names] = GetParam();
    const bool aExists = names != Names::New;
    const bool bExists = names == Names::Existing;
    const struct {
        Step step;
        int nth;
        const char *name;
        int runs;  // how often the step runs in this commit
    } steps[] = {
        {Step::Flush, 1, "flush of the first new file", 2},
        {Step::Flush, 2, "flush of the second new file", 2},
        {Step::Keep, 1, "the first earlier file kept", int{aExists} + int{bExists}},
        {Step::Keep, 2, "the second earlier file kept", int{aExists} + int{bExists}},
        {Step::Switch, 1, "the first switch", 2},
        {Step::Switch, 2, "the second switch", 2},
        {Step::FolderFlush, 1, "flush of the first folder", 2},
        {Step::FolderFlush, 2, "flush of the second folder", 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        fileseams::SetLacks(lack.lacks);
        TwoNames job(aExists, bExists);
        const FileResult result = job.Run([&] { fileseams::FailStep(s.step, EIO, s.nth); });
        fileseams::ClearFaults();
        fileseams::SetLacks(0);
        if (s.nth <= s.runs) {
            EXPECT_EQ(Describe(result), "Failed EIO");
            EXPECT_EQ(job.reports, 1);
            job.ExpectAsBefore(PutBackKeepsTheFile(lack.lacks));
            continue;
        }
        EXPECT_EQ(Describe(result), "Done");
        EXPECT_EQ(job.reports, 0);
        EXPECT_EQ(Snapshot(job.one), (std::map<std::string, Entry>{{"a.p15", FileEntry("new a", 0600)}}));
        EXPECT_EQ(Snapshot(job.two),
                  (std::map<std::string, Entry>{
                      {"b.crt", FileEntry("new b", bExists ? 0604 : NewFileMode())}}));
        if (aExists) {
            EXPECT_EQ(StatOf(job.a).owner, job.statA.owner);
            EXPECT_EQ(StatOf(job.a).group, job.statA.group);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CommitSteps,
    ::testing::Combine(::testing::ValuesIn(kLacks),
                       ::testing::Values(Names::Existing, Names::New, Names::Mixed)),
    [](const ::testing::TestParamInfo<std::tuple<Lack, Names>> &param) {
        const Names names = std::get<1>(param.param);
        return std::string(std::get<0>(param.param).name) +
               (names == Names::Existing ? "_ExistingNames"
                : names == Names::New    ? "_NewNames"
                                         : "_ExistingAndNewName");
    });

class OtherPrograms : public ::testing::Test {
protected:
    void TearDown() override { fileseams::SetLacks(0); }
};

// Another program at the second name between the job's look and its commit:
// it fills a name that was free, replaces the file, or writes into it (the
// size changed, or the same size at a later time). The commit fails before
// any name changes, the other program's file stays as it left it, the
// first name keeps its earlier file, and nothing hidden is left.
TEST_F(OtherPrograms, ANameChangedWhileTheJobHoldsItMakesTheCommitFail)
{
    enum class Other { FillsAFreeName, Replaces, Grows, RewritesLater };
    const struct {
        Other other;
        const char *name;
    } cases[] = {
        {Other::FillsAFreeName, "fills a free name"},
        {Other::Replaces, "replaces the file"},
        {Other::Grows, "writes into it: another size, the same time"},
        {Other::RewritesLater, "writes into it: the same size, a later time"},
    };
    for (const auto &lack : kLacks) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(lack.name) + ", another program " + c.name);
            fileseams::SetLacks(lack.lacks);
            TwoNames job(true, c.other != Other::FillsAFreeName);
            std::string theirs;
            Stat theirStat;
            const FileResult result = job.Run([&] {
                struct stat was {};
                lstat(job.b.c_str(), &was);
                switch (c.other) {
                case Other::FillsAFreeName:
                case Other::Replaces:
                    theirs = "another program's";
                    WriteFile(job.two + "/saved", theirs);
                    fs::rename(job.two + "/saved", job.b);
                    break;
                case Other::Grows: {
                    theirs = "earlier b, and more";
                    std::ofstream(job.b, std::ios::app) << ", and more";
                    const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
                    utimensat(AT_FDCWD, job.b.c_str(), times, AT_SYMLINK_NOFOLLOW);
                    break;
                }
                case Other::RewritesLater: {
                    theirs = "EARLIER B";
                    std::ofstream(job.b, std::ios::in | std::ios::out) << theirs;
                    const timespec times[2] = {{0, UTIME_OMIT},
                                               {was.st_mtim.tv_sec + 1, was.st_mtim.tv_nsec}};
                    utimensat(AT_FDCWD, job.b.c_str(), times, AT_SYMLINK_NOFOLLOW);
                    break;
                }
                }
                theirStat = StatOf(job.b);
            });
            fileseams::SetLacks(0);
            EXPECT_EQ(result.verdict, Verdict::Taken) << Describe(result);
            EXPECT_EQ(job.reports, 1);
            EXPECT_EQ(Snapshot(job.one), job.beforeOne);
            EXPECT_EQ(ReadFile(job.b), theirs);
            EXPECT_EQ(StatOf(job.b), theirStat);
            EXPECT_EQ(Snapshot(job.two).size(), 1u);
            EXPECT_EQ(StatOf(job.a), job.statA);
        }
    }
}

// Where new files are made under a hidden name, another program swaps the
// job's hidden new file for a link to another file of the user's, or for a
// file of its own, before the commit. What it planted is never renamed into
// place: the name keeps its earlier file (or stays free), the file the link
// leads to is untouched, and the planted link or file is set aside under a
// hidden name of its own.
TEST_F(OtherPrograms, WhatIsPlantedUnderTheJobsHiddenNameIsNeverPutInPlace)
{
    for (const bool existing : {true, false}) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(existing ? "an existing name" : "a new name") +
                         (link ? ", a link planted" : ", a file planted"));
            fileseams::SetLacks(fileseams::kNoUnnamedFiles);
            const TempDir dir;
            const std::string folder = dir.file("keys");
            const std::string victim = dir.file("victim");
            const std::string key = folder + "/key.p15";
            fs::create_directory(folder);
            WriteFile(victim, "the user's other file", 0644);
            if (existing)
                WriteFile(key, "earlier key", 0640);
            const auto before = Snapshot(folder);
            int reports = 0;
            std::string planted;
            FileResult result;
            {
                Transaction job;
                CurrentTransaction current(job);
                job.OnCommitFailure([&] { ++reports; });
                ASSERT_TRUE(job.Hold({key.c_str()}));
                ASSERT_TRUE(Replace(key, "new key", NewFile::Mode::OwnerOnly));
                const std::vector<std::string> hidden = HiddenNames(folder);
                ASSERT_EQ(hidden.size(), 1u);
                planted = hidden[0];
                ASSERT_EQ(planted.rfind(".part-", 0), 0u);
                fs::rename(folder + "/" + planted, dir.file("moved-away"));
                if (link)
                    fs::create_symlink(victim, folder + "/" + planted);
                else
                    WriteFile(folder + "/" + planted, "another program's", 0600);
                result = job.Commit();
            }
            fileseams::SetLacks(0);
            EXPECT_EQ(result.verdict, Verdict::Taken) << Describe(result);
            EXPECT_EQ(reports, 1);
            EXPECT_EQ(ReadFile(victim), "the user's other file");
            EXPECT_EQ(Snapshot(dir.path()).at("victim").mode, 0644u);
            // The name as it was; what was planted set aside.
            auto after = Snapshot(folder);
            const std::vector<std::string> hidden = HiddenNames(folder);
            ASSERT_EQ(hidden.size(), 1u);
            EXPECT_EQ(hidden[0].rfind(".other-", 0), 0u) << hidden[0];
            if (link)
                EXPECT_EQ(after.at(hidden[0]).target, victim);
            else
                EXPECT_EQ(after.at(hidden[0]), FileEntry("another program's", 0600));
            after.erase(hidden[0]);
            EXPECT_EQ(after, before);
        }
    }
}

}  // namespace
