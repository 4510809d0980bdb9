/*
 * Builds and runs one job_driver child process per test case. Kinds lists each job with the names
 * it writes and reads. Place lays out a fresh tree (copied inputs, optional earlier files, the
 * settings file, a runtime folder) and hands it to the ordinary user. RunJob forks the driver with
 * the preloaded library and the place's folders in its environment, reads its output through a
 * pipe and its error output through a file beside the log, and parses the outcome only when the
 * child exited with 0. Steps and HiddenFor read the library's log and names afterwards, and
 * DriverTest starts the crypt library once per suite.
 */
#include "job_driver_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper_ops_common.h"
#include "helper_rivals.h"

namespace jobdriver {

namespace fs = std::filesystem;

const std::vector<Kind> &Kinds()
{
    // Fields follow Kind's order: title, driver argument, writes (key file first), reads, file
    // arguments, header, header kind, password. The last entry both reads and writes req.p15, so
    // WritesNewNames is false for it. The import entries pass the request key, the signed
    // certificate and the output in the order job_driver's import expects.
    static const std::vector<Kind> kinds = {
        {"CA root", "ca", {"out.p15", "out.crt"}, {}, {"out.p15"}, false, 0, opstest::kCaPassword},
        {"request", "request", {"out.p15", "out.csr"}, {}, {"out.p15"}, false, 0,
         opstest::kServerPassword},
        {"host key", "host", {"out.p15"}, {}, {"out.p15"}, true, 3, opstest::kServerPassword},
        {"server certificate", "server", {"out.p15"}, {"ca.p15"}, {"out.p15", "ca.p15"}, true, 1,
         opstest::kServerPassword},
        {"import", "import", {"out.p15"}, {"req.p15", "signed.der"},
         {"req.p15", "signed.der", "out.p15"}, true, 1, opstest::kServerPassword},
        {"import onto the request's key file", "import", {"req.p15"}, {"req.p15", "signed.der"},
         {"req.p15", "signed.der", "req.p15"}, true, 1, opstest::kServerPassword},
    };
    return kinds;
}

const Kind &KindNamed(const std::string &name)
{
    // Kinds() returns the same static vector on every call, so begin and end here come from one
    // object.
    const auto found = std::find_if(Kinds().begin(), Kinds().end(),
                                    [&](const Kind &kind) { return kind.name == name; });
    if (found == Kinds().end())
        ADD_FAILURE() << "no kind of job " << name;
    // An unknown name has already failed the test; the first kind is still returned so the caller
    // gets a valid reference rather than end().
    return found != Kinds().end() ? *found : Kinds().front();
}

std::string Describe(const Kind &kind, bool earlier, const std::string &acts, bool superuser)
{
    // Example: the CA root kind with earlier files, acts "kill" and superuser false gives "CA
    // root, earlier files, kill".
    return std::string(kind.title) + (earlier ? ", earlier files" : ", new names") +
           (acts.empty() ? "" : ", " + acts) + (superuser ? ", run by the superuser" : "");
}

const std::vector<std::string> &TraceSettings()
{
    static const std::vector<std::string> settings = {"SECOND_PROGRAM_TRACE=1",
                                                      "SECOND_PROGRAM_TRACE_FLUSHES=1"};
    return settings;
}

bool WritesNewNames(const Kind &kind)
{
    // A written name that is also an input, such as req.p15 in the last kind, means the job
    // overwrites a file that exists before it runs.
    for (const std::string &name : kind.writes)
        if (std::find(kind.reads.begin(), kind.reads.end(), name) != kind.reads.end())
            return false;
    return true;
}

Place::Place(const Kind &kind, bool earlier, bool empty) : kind_(kind), root_("/tmp/job-driver-")
{
    fs::create_directory(folder());
    for (const std::string &name : kind.reads) {
        // Each input is copied from the shared inputs, and its bytes are kept in before so a test
        // can compare what the job left.
        fs::copy_file(rivals::Input(name), file(name));
        before[name] = opstest::ReadFile(file(name));
    }
    if (earlier) {
        for (const std::string &name : kind.writes) {
            // Names already in before are inputs (req.p15 for the last kind); they keep their
            // copied contents instead of getting an earlier user file.
            if (before.contains(name))
                continue;  // an input
            // With empty the earlier file has zero bytes; otherwise it holds one line naming the
            // file.
            const std::string text = empty ? "" : "the user's earlier " + name + "\n";
            before[name] = Bytes(text.begin(), text.end());
            opstest::WriteFile(file(name), before[name]);
            // Not the mode of a new key file (owner only), nor of a new
            // certificate (what a new file gets).
            chmod(file(name).c_str(), 0640);
        }
    }
    fs::create_directory(runtime());
    // owner_all alone gives the runtime folder mode 0700.
    fs::permissions(runtime(), fs::perms::owner_all);
    const std::string settings = config() + "/quorindelvanth";
    fs::create_directories(settings);
    // These are the same test passwords that each Kind's password field names, so the runner opens
    // the key files with them.
    std::ofstream(settings + "/keys.ini")
        << "[Passwords]\nServerKeyPassword=" << opstest::kServerPassword
        << "\nCaKeyPassword=" << opstest::kCaPassword << "\n";
    // The ofstream temporary has already closed the file at the end of the previous statement, so
    // the mode is set on the finished file.
    chmod((settings + "/keys.ini").c_str(), 0600);
    // Everything under the root goes to the ordinary user, who runs the job unless How.superuser
    // is set.
    filetest::GiveToOrdinaryUser(root_.path());
    // Only the permission bits (07777) and the inode are kept, read with lstat, so a link is
    // described rather than its target. A test can then tell a file rewritten in place from one
    // replaced by a new inode.
    for (const auto &[name, bytes] : before) {
        struct stat st {};
        lstat(file(name).c_str(), &st);
        beforeFile[name] = {st.st_mode & 07777, static_cast<unsigned long>(st.st_ino)};
    }
}

std::string Place::ReadLog() const
{
    const Bytes bytes = opstest::ReadFile(log());
    return {bytes.begin(), bytes.end()};
}

DriverRun RunJob(const Place &place, const std::vector<std::string> &settings, const How &how)
{
    // offscreen lets the driver's QApplication start without a display. The XDG names are also
    // passed to PreloadedEnvironment as a separate list, so the place's folders are the ones the
    // driver sees.
    std::vector<std::string> added = {"QT_QPA_PLATFORM=offscreen",
                                      "XDG_CONFIG_HOME=" + place.config(),
                                      "XDG_RUNTIME_DIR=" + place.runtime(),
                                      "SECOND_PROGRAM_LOG=" + place.log()};
    added.insert(added.end(), settings.begin(), settings.end());
    std::vector<std::string> env = rivals::PreloadedEnvironment(
        SECOND_PROGRAM_PRELOAD, {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}, added);
    std::vector<char *> envp = rivals::ForExec(env);
    // argv[0] is the driver's path, then the kind's name and each file argument as a full path in
    // the job's folder; for example, server gives out.p15 and then ca.p15.
    std::vector<std::string> args = {JOB_DRIVER, place.kind().name};
    for (const std::string &name : place.kind().args)
        args.push_back(place.file(name));
    std::vector<char *> argv = rivals::ForExec(args);
    const std::string errorsFile = place.log() + ".errors";

    // Returned unchanged if the pipe fails: ended and killed are false and status is 1.
    DriverRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    const pid_t child = fork();
    if (child == 0) {
        // In the child, stdout goes to the pipe and stderr to the errors file. If that file cannot
        // be opened, stderr stays as inherited. O_CLOEXEC closes the original descriptor at
        // execve, while the dup2 copy stays open.
        const int errors = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out[1], STDOUT_FILENO);
        if (errors >= 0)
            dup2(errors, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        // The runtime folder is the running user's own.
        if (how.superuser && chown(place.runtime().c_str(), geteuid(), getegid()) != 0)
            _exit(126);
        // Exit 126 when the runtime folder cannot be taken or the user cannot be switched, and 127
        // when execve fails; neither counts as ended, since only exit 0 does.
        if (!how.superuser && !filetest::BecomeOrdinaryUser())
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write end so that ReadAll reaches end of file once the child's copies
    // are closed.
    close(out[1]);
    if (child > 0 && how.killAfter) {
        // killAfter is measured in the parent from just after fork. If the child has already
        // ended, the kill hits an unreaped process and changes nothing.
        std::this_thread::sleep_for(*how.killAfter);
        // Until it is waited for, the child's number is its own, ended or not.
        kill(child, SIGKILL);
    }
    // Reading to end of file before waitpid keeps a child with a lot of output from blocking on a
    // full pipe.
    const std::string text = filetest::ReadAll(out[0]);
    close(out[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        // ended is true only for exit 0, which job_driver gives once the job has run, whatever its
        // outcome. Exits 2, 3, 126 and 127 leave both flags false.
        run.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    // status and message are parsed only from a child that ended; otherwise status stays at 1.
    if (run.ended) {
        const rivals::Result result = rivals::ParseOutcome(text);
        run.status = result.status;
        run.message = result.message;
    }
    const Bytes errors = opstest::ReadFile(errorsFile);
    run.errors.assign(errors.begin(), errors.end());
    return run;
}

// Example: a log line "trace open out.p15" yields "open out.p15"; lines without the prefix are
// dropped.
std::vector<std::string> Steps(const std::string &log)
{
    std::vector<std::string> steps;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("trace "))
            steps.push_back(line.substr(6));
    return steps;
}

bool HiddenFor(const std::string &hidden, const char *prefix, std::string *name)
{
    // start is the prefix length plus eight further characters. A name of exactly that length
    // carries no original name, and a longer one needs a '-' there. Example: for ".part-" (6
    // characters) start is 14, and ".part-abcdefgh-out.p15" gives "out.p15".
    const size_t start = std::strlen(prefix) + 8;
    if (!hidden.starts_with(prefix) || hidden.size() < start)
        return false;
    if (hidden.size() == start) {
        name->clear();
        return true;
    }
    if (hidden[start] != '-')
        return false;
    *name = hidden.substr(start + 1);
    return true;
}

// Unset, empty, not wholly decimal, or negative values give otherwise; "5" gives 5, while "5x" or
// "-1" give otherwise.
long Setting(const char *name, long otherwise)
{
    const char *value = getenv(name);
    if (value == nullptr || *value == '\0')
        return otherwise;
    char *end = nullptr;
    const long number = std::strtol(value, &end, 10);
    return *end == '\0' && number >= 0 ? number : otherwise;
}

void DriverTest::SetUpTestSuite()
{
    // The crypt library must start once for the suite. Asking for one input here has the shared
    // inputs made before any Place copies them.
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    rivals::Input("ca.p15");
}

void DriverTest::SetUp()
{
    // Each test is skipped, with the reason, when there is no ordinary user or that user cannot
    // reach the driver or the preload library.
    if (const std::string why = filetest::OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (const std::string why = filetest::OrdinaryUserCannotReach({JOB_DRIVER, SECOND_PROGRAM_PRELOAD});
        !why.empty())
        GTEST_SKIP() << why;
}

}  // namespace jobdriver
