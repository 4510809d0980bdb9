// A second program at the put-back's own rename, and a file system with a
// short limit on names: a CA root job runs in a program of its own
// (second_program_driver) as the ordinary user, with a library preloaded
// into it (second_program_preload) that plays the second program or the
// file system; then the test looks at what is on disk. The library's log
// shows that it did act, so that no case passes by its not acting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"

using namespace rivals;

namespace {

namespace fs = std::filesystem;

using opstest::ReadFile;

std::string ReadText(const std::string &path)
{
    const std::vector<unsigned char> bytes = ReadFile(path);
    return {bytes.begin(), bytes.end()};
}

// The driver's run: whether it ran to its end, and the job's outcome.
struct DriverRun {
    bool ran = false;
    Result result;
};

// Runs the CA root job on keyFile in the driver, as the ordinary user, with
// the library preloaded and these settings ("NAME=value") added to the
// environment.
DriverRun RunDriver(const std::string &keyFile, const std::vector<std::string> &settings)
{
    std::vector<std::string> env = PreloadedEnvironment(SECOND_PROGRAM_PRELOAD, {}, settings);
    std::vector<char *> envp = ForExec(env);
    std::string driver = SECOND_PROGRAM_DRIVER;
    std::string key = keyFile;
    char *argv[] = {driver.data(), key.data(), nullptr};

    DriverRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (!filetest::BecomeOrdinaryUser())
            _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out[1]);
    const std::string text = filetest::ReadAll(out[0]);
    close(out[0]);
    int status = 0;
    run.ran = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    run.result = ParseOutcome(text);
    return run;
}

class SecondProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        opscerts::UseUtc();
        ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    }

    void SetUp() override
    {
        if (const std::string why = filetest::OrdinaryUserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (const std::string why = filetest::OrdinaryUserCannotReach({SECOND_PROGRAM_DRIVER, SECOND_PROGRAM_PRELOAD}); !why.empty())
            GTEST_SKIP() << why;
    }
};

// A commit that fails half way (the certificate's switch fails, after the
// key file's) puts back the key file; a second program acts just before
// that put-back's own rename or exchange. A file the other program saved
// under the name stays, and when it saves twice its latest file does; an
// edit made in place to the job's own file stays; where the file system
// lacks exchange, no-replace renames, second names or files without a name,
// the earlier file goes back as long as nobody else acts. The job fails
// with the message of its last write.
TEST_F(SecondProgram, AFailedCommitNeverDestroysAnotherProgramsFile)
{
    enum Left { kOthersFile, kOthersLatest, kEditedAtTheEnd, kEditedAtTheStart, kEarlierFile,
                kEarlierCopy, kNothing };
    struct Row {
        const char *situation;
        const char *act;
        bool earlier;     // the key file stood there before the job
        Left left;        // what ca.p15 holds afterwards
        const char *log;  // what the library did
    };
    const Row rows[] = {
        {"another program saves the name before the exchange back", "save", true, kOthersFile,
         "saved ca.p15 before an exchange"},
        {"another program saves the name before the new file is taken away", "save", false,
         kOthersFile, "saved ca.p15 before a no-replace rename"},
        {"another program saves the name twice", "save-twice", true, kOthersLatest,
         "saved ca.p15 before an exchange"},
        // The new file shows the inode number of the job's file, freed a
        // moment before, as a file system may give it.
        {"another program makes the name anew before the exchange back", "recreate", true,
         kOthersFile, "the new file shows the inode number of the job's file"},
        {"another program makes the new file's name anew", "recreate", false, kOthersFile,
         "the new file shows the inode number of the job's file"},
        {"another program appends to the job's file before the exchange back", "edit", true,
         kEditedAtTheEnd, "edited ca.p15 in place before"},
        {"another program appends to the job's new file before it is taken away", "edit", false,
         kEditedAtTheEnd, "edited ca.p15 in place before"},
        {"another program writes over the start of the job's file", "overwrite", true,
         kEditedAtTheStart, "edited ca.p15 in place before"},
        {"another program writes over the start of the job's new file", "overwrite", false,
         kEditedAtTheStart, "edited ca.p15 in place before"},
        {"no exchange on the file system", "no-exchange", true, kEarlierFile,
         "refused an exchange of .part-"},
        {"no exchange and no no-replace on the file system", "no-rename-flags", true,
         kEarlierFile, "refused an exchange of .part-"},
        {"no no-replace on the file system, a new key file", "no-rename-flags", false, kNothing,
         "refused a no-replace rename of .part-"},
        {"no second name for the earlier file", "no-hard-links", true, kEarlierFile,
         "refused a second name for ca.p15"},
        {"no second name and no exchange", "no-hard-links,no-exchange", true, kEarlierCopy,
         "refused a second name for ca.p15"},
        {"no file without a name", "no-unnamed", true, kEarlierFile, "failed the switch to ca.crt"},
        {"no file without a name, a new key file", "no-unnamed", false, kNothing,
         "failed the switch to ca.crt"},
    };
    const std::string other = "another program's ca.p15\n";
    const std::string edit = "EDITED BY ANOTHER PROGRAM";
    const std::string earlier = "the user's earlier CA root key file\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.situation);
        const filetest::TempDir dir;
        const std::string job = dir.file("job");
        const std::string log = dir.file("log");
        fs::create_directory(job);
        const std::string key = job + "/ca.p15";
        if (row.earlier) {
            std::ofstream(key) << earlier;
            chmod(key.c_str(), 0600);
        }
        filetest::GiveToOrdinaryUser(dir.path());
        struct stat was {};
        stat(key.c_str(), &was);
        const bool edits = row.left == kEditedAtTheEnd || row.left == kEditedAtTheStart;

        const DriverRun run =
            RunDriver(key, {std::string("SECOND_PROGRAM_ACT=") + row.act,
                            "SECOND_PROGRAM_FAIL_SWITCH=2", "SECOND_PROGRAM_NAME=ca.p15",
                            "SECOND_PROGRAM_TEXT=" + (edits ? edit : other),
                            "SECOND_PROGRAM_LOG=" + log});
        EXPECT_TRUE(run.ran);
        EXPECT_EQ(run.result.status, OPS_ERROR_WRITE) << run.result.message;
        EXPECT_EQ(run.result.message, "Error Writing file , code: -42");
        const std::string done = ReadText(log);
        EXPECT_NE(done.find("failed the switch to ca.crt"), std::string::npos) << done;
        EXPECT_NE(done.find(row.log), std::string::npos) << done;

        // Nothing of the job beside the name: the certificate's name was
        // new and stays so; a file of the other program that had to move
        // aside is under a name of its own.
        const auto after = Look(job);
        EXPECT_FALSE(after.contains("ca.crt"));
        std::vector<std::string> aside;
        for (const auto &[name, facts] : after) {
            EXPECT_TRUE(name == "ca.p15" || name.starts_with(".other-")) << name;
            if (name.starts_with(".other-"))
                aside.push_back(name);
        }
        EXPECT_EQ(aside.size(), row.left == kOthersLatest ? 1u : 0u);
        const std::string left = after.contains("ca.p15") ? ReadText(key) : "";
        switch (row.left) {
        case kOthersFile:
            EXPECT_EQ(left, other);
            break;
        case kOthersLatest:
            EXPECT_EQ(left, other + "2");
            if (!aside.empty()) {
                EXPECT_EQ(ReadText(job + "/" + aside.front()), other);
            }
            break;
        case kEditedAtTheEnd: {
            // The job's key file with the edit after it.
            if (!left.ends_with(edit)) {
                ADD_FAILURE() << "the edit is gone: " << left.size() << " bytes";
                break;
            }
            const std::string unedited = dir.file("unedited.p15");
            std::ofstream(unedited) << left.substr(0, left.size() - edit.size());
            EXPECT_NE(opscerts::StoredFingerprint(unedited, opstest::kCaPassword), "");
            break;
        }
        case kEditedAtTheStart:
            if (done.find("left the size and the time as they were") != std::string::npos) {
                std::cout << "[ SKIPPED  ] " << row.situation
                          << ": the file system's times did not change with the edit, so no "
                             "one can tell it from the job's file\n";
                break;
            }
            EXPECT_TRUE(left.starts_with(edit));
            EXPECT_GT(left.size(), earlier.size());
            break;
        case kEarlierFile:
        case kEarlierCopy: {
            EXPECT_EQ(left, earlier);
            struct stat now {};
            stat(key.c_str(), &now);
            EXPECT_EQ(now.st_ino == was.st_ino, row.left == kEarlierFile);
            EXPECT_EQ(now.st_mode & 07777, 0600u);
            EXPECT_EQ(now.st_uid, was.st_uid);
            break;
        }
        case kNothing:
            EXPECT_FALSE(after.contains("ca.p15"));
            break;
        }
    }
}

// A folder whose names may be 143 bytes at most, as on an encrypted home
// folder: a key file and certificate of up to that length are written and a
// commit that fails half way puts back the earlier file, the writer's own
// names leaving out the target's name where it would not fit; a name longer
// than the folder can hold is refused with nothing made.
TEST_F(SecondProgram, TheWritersOwnNamesFitTheFoldersLimit)
{
    constexpr size_t kLimit = 143;
    struct Row {
        const char *situation;
        size_t length;     // of the key file's own name
        bool earlier;      // a key file of that name stood there before
        bool fails;        // the certificate's name is a folder
        bool throughLink;  // the job is given a link to it in an ordinary folder
        bool commitFails = false;  // the certificate's switch fails
    };
    const Row rows[] = {
        {"the longest name, the job succeeds", kLimit, true, false, false},
        {"the longest name, the job fails", kLimit, true, true, false},
        {"the longest name, the commit fails half way", kLimit, true, false, false, true},
        {"the longest name, new, the job fails", kLimit, false, true, false},
        {"a name that leaves room for the target's name", 120, true, false, false},
        {"a link elsewhere to the longest name, the job succeeds", kLimit, true, false, true},
        {"a link elsewhere to the longest name, the job fails", kLimit, true, true, true},
        {"a name longer than the folder can hold", 200, false, false, false},
    };
    const std::string earlier = "the user's earlier CA root key file\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.situation);
        const filetest::TempDir dir;
        const std::string job = dir.file("job");
        const std::string log = dir.file("log");
        fs::create_directory(job);
        const std::string stem(row.length - 4, 'k');
        const std::string key = job + "/" + stem + ".p15";
        // The name the job is given, and its certificate beside that name.
        std::string given = key;
        std::string crt = job + "/" + stem + ".crt";
        if (row.throughLink) {
            fs::create_directory(dir.file("home"));
            given = dir.file("home/key.p15");
            crt = dir.file("home/key.crt");
            fs::create_symlink(key, given);
        }
        if (row.earlier) {
            std::ofstream(key) << earlier;
            chmod(key.c_str(), 0600);
        }
        if (row.fails)
            fs::create_directory(crt);
        filetest::GiveToOrdinaryUser(dir.path());
        const auto before = Look(job);

        std::vector<std::string> settings = {"SECOND_PROGRAM_ACT=short-names",
                                             "SHORT_NAMES_DIR=" + job,
                                             "SHORT_NAMES_MAX=" + std::to_string(kLimit),
                                             "SECOND_PROGRAM_LOG=" + log};
        if (row.commitFails)
            settings.push_back("SECOND_PROGRAM_FAIL_SWITCH=2");
        const DriverRun run = RunDriver(given, settings);
        EXPECT_TRUE(run.ran);
        const std::string done = ReadText(log);
        if (row.length > kLimit) {
            EXPECT_EQ(run.result.status, OPS_ERROR_OPEN) << run.result.message;
            EXPECT_EQ(run.result.message, "Error Opening file " + key + "\n code: -40");
            EXPECT_NE(done.find("refused a name of 200 bytes"), std::string::npos) << done;
            EXPECT_EQ(Look(job), before);
            continue;
        }
        // The writer never went past the folder's limit; where it named
        // files of its own there, it asked the limit.
        EXPECT_EQ(done.find("refused"), std::string::npos) << done;
        EXPECT_TRUE(WritersFiles(job).empty());
        if (row.fails) {
            EXPECT_EQ(run.result.status, OPS_ERROR_OPEN) << run.result.message;
            EXPECT_EQ(Look(job), before);
            continue;
        }
        EXPECT_NE(done.find("told the limit on names, 143"), std::string::npos) << done;
        if (row.commitFails) {
            EXPECT_EQ(run.result.status, OPS_ERROR_WRITE) << run.result.message;
            EXPECT_EQ(Look(job), before);
            continue;
        }
        EXPECT_EQ(run.result.status, 0) << run.result.message;
        EXPECT_EQ(Look(job).size(), row.throughLink ? 1u : 2u);
        EXPECT_EQ(fs::is_symlink(given), row.throughLink);
        EXPECT_EQ(opscerts::StoredFingerprint(key, opstest::kCaPassword),
                  opscerts::OpensslFingerprint(crt, "sha1"));
    }
}

}  // namespace
