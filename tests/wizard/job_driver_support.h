// The shared part of the tests that run one job in a program of its own
// (job_driver, the real job runner) with the second program's library
// preloaded into it: the five kinds of job with the names each writes and
// reads, a fresh folder for each run, and the run itself as the ordinary
// user, to its end or killed at a moment the test chooses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_files.h"

namespace jobdriver {

using Bytes = std::vector<unsigned char>;

// One kind of job. Every name is a file's own name in the job's folder.
struct Kind {
    const char *title;                // for the reader
    const char *name;                 // the driver's first argument
    std::vector<std::string> writes;  // the names it writes, key file first
    std::vector<std::string> reads;   // the inputs it reads, copied into the folder
    std::vector<std::string> args;    // the driver's file arguments, in order
    bool header;                      // its key file gets the upload header
    uint32_t headerKind;              // the header's kind (3 host key, 1 certificate)
    const char *password;             // the key file's password (the test's own)
};
// CA root, request, host key, server certificate, import; and the import
// onto the request's key file itself.
const std::vector<Kind> &Kinds();
// The first kind of that name.
const Kind &KindNamed(const std::string &name);
// Whether the job can write names that are new: false when it writes a
// name that it reads too.
bool WritesNewNames(const Kind &kind);
// A case in words: the kind, earlier files or new names, the library's acts
// and who runs the job.
std::string Describe(const Kind &kind, bool earlier, const std::string &acts,
                     bool superuser = false);

// A fresh place for one run: the job's folder with the inputs and, for
// names that are not new, an earlier file under each other name the job
// writes;
// the settings file with the test passwords; a runtime folder for the job's
// program; the library's log. All of it belongs to the ordinary user the
// job runs as.
class Place {
public:
    // With empty, the earlier files are empty.
    Place(const Kind &kind, bool earlier, bool empty = false);
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;

    const Kind &kind() const { return kind_; }
    // The job's folder, and a name in it.
    std::string folder() const { return root_.file("job"); }
    std::string file(const std::string &name) const { return folder() + "/" + name; }
    std::string log() const { return root_.file("log"); }
    // The settings' folder and the runtime folder of the job's program.
    std::string config() const { return root_.file("config"); }
    std::string runtime() const { return root_.file("runtime"); }
    std::string ReadLog() const;

    // What each name the job writes or reads held before the job; a new
    // name is not in it.
    std::map<std::string, Bytes> before;
    // The earlier files' modes and inodes.
    std::map<std::string, std::pair<unsigned, unsigned long>> beforeFile;

private:
    const Kind &kind_;
    filetest::TempDir root_;
};

// The driver's run.
struct DriverRun {
    bool ended = false;   // it ended by itself, having run the job
    bool killed = false;  // it was killed
    int32_t status = 1;   // the job's outcome, when it ended
    std::string message;
    std::string errors;   // what it wrote to its error output
};

// How the driver runs.
struct How {
    // Killed (SIGKILL) that long after its start, unless it has ended by then.
    std::optional<std::chrono::microseconds> killAfter;
    // With the rights of the tests themselves (the superuser's, where the
    // tests have them), not the ordinary user's.
    bool superuser = false;
};

// Runs the job in its place as the ordinary user, with the library
// preloaded and these settings ("NAME=value") added to the environment.
DriverRun RunJob(const Place &place, const std::vector<std::string> &settings, const How &how = {});

// The settings with which the library logs every step, flushes included.
const std::vector<std::string> &TraceSettings();

// The steps of a log as the library traced them (without "trace ").
std::vector<std::string> Steps(const std::string &log);

// Whether a name is one of the writer's hidden names of the kind given
// (".part-", ".kept-"), and for which name: "" when it left the name out.
bool HiddenFor(const std::string &hidden, const char *prefix, std::string *name);

// A number from the environment, else the default.
long Setting(const char *name, long otherwise);

// The tests that run jobs in the driver: the inputs made once; skipped,
// with the reason, where no ordinary user can run the driver.
class DriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
};

}  // namespace jobdriver
