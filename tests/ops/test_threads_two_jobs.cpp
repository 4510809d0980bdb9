// Two jobs on the same names at once, as from two windows or from a second
// job started before the first has ended: round after round two CA root
// jobs (a key file and its .crt), or two request jobs (a key file and its
// .csr), start together on one key file, in two threads of one program or
// in two programs. In some rounds both succeed; in the others one fails at
// a step picked at random (a setting the job refuses, a write that fails at
// one of its files, or a later step of the job around the operation) while
// the other succeeds. After every round the two names hold the files of one
// job that succeeded, which match each other, and nothing else is in the
// folder; a round in which no job succeeded leaves the files of the round
// before. The seed of the rounds is printed; TWO_JOBS_SEED repeats it and
// TWO_JOBS_ROUNDS sets how many rounds run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"
#include "seams.h"
#include "transaction.h"

using namespace rivals;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 30;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 100;
#else
constexpr int kRounds = 250;
#endif

int RoundsToRun()
{
    const char *rounds = getenv("TWO_JOBS_ROUNDS");
    return rounds != nullptr ? atoi(rounds) : kRounds;
}

unsigned Seed()
{
    const char *seed = getenv("TWO_JOBS_SEED");
    return seed != nullptr ? static_cast<unsigned>(strtoul(seed, nullptr, 10))
                           : std::random_device{}();
}

enum class Operation { CaRoot, Request };
void PrintTo(Operation op, std::ostream *os) { *os << (op == Operation::CaRoot ? "CA root" : "request"); }

// How a job ends.
enum class Ending {
    Succeeds,
    ShortPassword,       // a password the key set refuses: nothing is written
    Expired,             // (CA root) a validity that has ended: fails after the key file
    FaultAtKeyFile,      // the key file's write fails
    FaultAtSecondPass,   // (CA root) the key file's second write fails
    FaultAtSibling,      // the certificate's or request's write fails
    LaterStepFails,      // the operation succeeds, the job around it then fails
};

struct Plan {
    Ending ending = Ending::Succeeds;
    std::optional<fileseams::Step> fault;
    bool aroundJob = false;  // run inside a job of its own, as the job runner does
};

// What a job gave: for a success, the certificate or request it wrote
// beside the key file, and a certificate's fingerprint.
struct JobResult {
    bool succeeded = false;
    std::string message;
    std::string sibling;
    std::string fingerprint;
};

// A write fault that this thread's job sets at a progress step.
thread_local int faultStep = 0;
thread_local std::optional<fileseams::Step> faultToSet;
int32_t Progress(int32_t step, int32_t)
{
    if (step == faultStep && faultToSet)
        fileseams::FailStep(*faultToSet, EIO);
    return 0;
}

std::string Hex(const unsigned char *bytes, int length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (i > 0)
            out += ':';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string SiblingOf(Operation op, const std::string &keyFile)
{
    return SiblingFileName(keyFile, op == Operation::CaRoot ? "crt" : "csr");
}

JobResult RunJob(Operation op, const std::string &keyFile, const Plan &plan)
{
    const std::string sibling = SiblingOf(op, keyFile);
    // A fault is set for this thread alone, so that it cannot reach the
    // other job. A job around the operation, as the job runner runs it,
    // holds the names from before the operation starts and commits them
    // after it.
    std::optional<Transaction> around;
    std::optional<CurrentTransaction> current;
    if (plan.aroundJob) {
        around.emplace();
        current.emplace(*around);
        if (!around->Hold({keyFile.c_str(), sibling.c_str()}))
            return {false, "the names could not be held", {}, {}};
    }
    const bool ca = op == Operation::CaRoot;
    faultStep = 0;
    faultToSet = plan.fault;
    switch (plan.ending) {
    case Ending::FaultAtKeyFile:
        faultStep = ca ? 1 : 2;
        break;
    case Ending::FaultAtSecondPass:
        faultStep = 5;
        break;
    case Ending::FaultAtSibling:
        faultStep = ca ? 7 : 6;
        break;
    default:
        break;
    }
    CertJobRecord job = opscerts::FilledJob("two-jobs.test");
    if (plan.ending == Ending::Expired) {
        job.validFrom = opscerts::DayStart(-30);
        job.validTo = opscerts::DayEnd(-2);
    }
    const char *password = ca ? opstest::kCaPassword : opstest::kServerPassword;
    if (plan.ending == Ending::ShortPassword)
        password = "x";
    const int32_t handle =
        ca ? CreateCaRootCertificate(&job, password, kKeyLabel, keyFile.c_str(), Progress)
           : CreateSigningRequest(&job, password, kKeyLabel, keyFile.c_str(), Progress);

    JobResult result;
    result.message = job.message;
    if (job.status >= 0) {
        std::vector<char> bytes(8192);
        int length = 0;
        cryptExportCert(bytes.data(), static_cast<int>(bytes.size()), &length,
                        ca ? CRYPT_CERTFORMAT_CERTIFICATE : CRYPT_CERTFORMAT_TEXT_CERTIFICATE,
                        handle);
        result.sibling.assign(bytes.data(), static_cast<size_t>(length));
        if (ca) {
            unsigned char digest[64];
            int digestLength = 0;
            if (cryptGetAttributeString(handle, CRYPT_CERTINFO_FINGERPRINT_SHA, digest,
                                        &digestLength) == CRYPT_OK)
                result.fingerprint = Hex(digest, digestLength);
        }
        cryptDestroyCert(handle);
        result.succeeded = plan.ending != Ending::LaterStepFails;
        if (around && result.succeeded)
            result.succeeded = static_cast<bool>(around->Commit());
    }
    fileseams::ClearFaults();
    return result;  // a job around that did not commit leaves every name as it was
}

Plan RandomFailure(Operation op, std::mt19937 &random)
{
    std::vector<Ending> endings = {Ending::ShortPassword, Ending::FaultAtKeyFile,
                                   Ending::FaultAtSibling, Ending::LaterStepFails};
    if (op == Operation::CaRoot) {
        endings.push_back(Ending::Expired);
        endings.push_back(Ending::FaultAtSecondPass);
    }
    const fileseams::Step faults[] = {fileseams::Step::Create, fileseams::Step::Write,
                                      fileseams::Step::Flush,  fileseams::Step::Keep,
                                      fileseams::Step::Switch, fileseams::Step::FolderFlush};
    Plan plan;
    plan.ending = endings[random() % endings.size()];
    plan.fault = faults[random() % std::size(faults)];
    const bool faulty = plan.ending == Ending::FaultAtKeyFile ||
                        plan.ending == Ending::FaultAtSecondPass ||
                        plan.ending == Ending::FaultAtSibling;
    plan.aroundJob = faulty || plan.ending == Ending::LaterStepFails || random() % 2 == 0;
    return plan;
}

const char *Name(Ending ending)
{
    switch (ending) {
    case Ending::Succeeds: return "succeeds";
    case Ending::ShortPassword: return "a password refused";
    case Ending::Expired: return "an ended validity";
    case Ending::FaultAtKeyFile: return "a fault at the key file";
    case Ending::FaultAtSecondPass: return "a fault at the key file's second write";
    case Ending::FaultAtSibling: return "a fault at the certificate or request";
    case Ending::LaterStepFails: return "a later step fails";
    }
    return "?";
}

std::string Text(const std::string &path)
{
    const std::vector<unsigned char> bytes = opstest::ReadFile(path);
    return {bytes.begin(), bytes.end()};
}

class TwoJobs : public ::testing::TestWithParam<Operation> {
protected:
    static void SetUpTestSuite()
    {
        opscerts::UseUtc();
        ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    }

    // Runs the rounds: each starts the two jobs together through start()
    // with their plans, which gives their results once both have ended.
    using Start = std::function<std::vector<JobResult>(Operation, const std::string &,
                                                       const std::vector<Plan> &)>;
    void RunRounds(const Start &start)
    {
        const Operation op = GetParam();
        const bool ca = op == Operation::CaRoot;
        const char *password = ca ? opstest::kCaPassword : opstest::kServerPassword;
        const filetest::TempDir dir;
        filetest::GiveToOrdinaryUser(dir.path());
        // The jobs run as the ordinary user, in this program's threads and
        // in the programs it starts.
        filetest::OrdinaryUserRights user;
        ASSERT_TRUE(user.taken());
        const std::string keyFile = dir.file(ca ? "ca.p15" : "r.p15");
        const std::string sibling = SiblingOf(op, keyFile);
        const std::string keyName = ca ? "ca.p15" : "r.p15";
        const std::string siblingName = ca ? "ca.crt" : "r.csr";

        // The files of a first job, for rounds in which no job succeeds.
        const JobResult first = RunJob(op, keyFile, Plan{});
        ASSERT_TRUE(first.succeeded) << first.message;
        std::string keyBefore = Text(keyFile);
        std::string siblingBefore = Text(sibling);
        const auto firstEntries = rivals::Look(dir.path());
        const unsigned keyMode = firstEntries.at(keyName).entry.mode;
        const unsigned siblingMode = firstEntries.at(siblingName).entry.mode;
        EXPECT_EQ(keyMode, 0600u);

        const unsigned seed = Seed();
        std::cout << "[ SEED     ] TWO_JOBS_SEED=" << seed << "\n";
        std::mt19937 random(seed);
        const int rounds = RoundsToRun();
        for (int round = 0; round < rounds; ++round) {
            // Both succeed, or one of them fails.
            std::vector<Plan> plans(2);
            const unsigned kind = random() % 3;
            if (kind > 0)
                plans[kind - 1] = RandomFailure(op, random);
            for (Plan &plan : plans)
                if (plan.ending == Ending::Succeeds)
                    plan.aroundJob = random() % 2 == 0;
            SCOPED_TRACE("round " + std::to_string(round) + ": " + Name(plans[0].ending) +
                         " and " + Name(plans[1].ending) + ", seed " + std::to_string(seed));

            const std::vector<JobResult> results = start(op, keyFile, plans);
            ASSERT_EQ(results.size(), 2u);
            std::vector<const JobResult *> succeeded;
            for (size_t i = 0; i < 2; ++i) {
                // A job meant to succeed does, waiting for the other if need be.
                if (plans[i].ending == Ending::Succeeds) {
                    ASSERT_TRUE(results[i].succeeded) << results[i].message;
                } else {
                    ASSERT_FALSE(results[i].succeeded);
                }
                if (results[i].succeeded)
                    succeeded.push_back(&results[i]);
            }

            // The two names and nothing else, with their modes.
            const auto entries = rivals::Look(dir.path());
            ASSERT_EQ(entries.size(), 2u);
            ASSERT_TRUE(entries.contains(keyName) && entries.contains(siblingName));
            EXPECT_EQ(entries.at(keyName).entry.mode, keyMode);
            EXPECT_EQ(entries.at(siblingName).entry.mode, siblingMode);

            const std::string key = Text(keyFile);
            const std::string beside = Text(sibling);
            if (succeeded.empty()) {
                // The files of the round before, untouched.
                ASSERT_EQ(key, keyBefore);
                ASSERT_EQ(beside, siblingBefore);
                continue;
            }
            // The certificate or request of a job that succeeded (the one,
            // where only one did), and the key file that goes with it.
            const JobResult *winner = nullptr;
            for (const JobResult *result : succeeded)
                if (result->sibling == beside)
                    winner = result;
            ASSERT_NE(winner, nullptr) << "the file beside the key file is no successful job's";
            if (ca) {
                ASSERT_EQ(opscerts::StoredFingerprint(keyFile, password), winner->fingerprint);
            } else {
                const std::string modulus = opscerts::RequestModulus(sibling);
                ASSERT_FALSE(modulus.empty());
                ASSERT_EQ(opscerts::KeyModulus(keyFile, password), modulus);
            }
            keyBefore = key;
            siblingBefore = beside;
        }
    }
};

// Two threads of one program.
TEST_P(TwoJobs, InTwoThreads)
{
    RunRounds([](Operation op, const std::string &keyFile, const std::vector<Plan> &plans) {
        std::vector<JobResult> results(2);
        std::latch start(2);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = RunJob(op, keyFile, plans[i]);
            });
        for (std::thread &thread : threads)
            thread.join();
        return results;
    });
}

// Two programs: each job in a child process of its own, started together
// by a gate that both wait on.
TEST_P(TwoJobs, InTwoPrograms)
{
    RunRounds([](Operation op, const std::string &keyFile, const std::vector<Plan> &plans) {
        std::vector<JobResult> results(2);
        int ready[2], gate[2];
        if (pipe(ready) != 0 || pipe(gate) != 0)
            return std::vector<JobResult>{};
        int out[2][2];
        pid_t children[2] = {-1, -1};
        for (size_t i = 0; i < 2; ++i) {
            if (pipe(out[i]) != 0)
                return std::vector<JobResult>{};
            children[i] = fork();
            if (children[i] == 0) {
                close(ready[0]);
                close(gate[1]);
                close(out[i][0]);
                if (write(ready[1], "r", 1) != 1)
                    _exit(2);
                char c;
                if (read(gate[0], &c, 1) != 0)  // the gate opens when it closes
                    _exit(3);
                const JobResult result = RunJob(op, keyFile, plans[i]);
                const std::string text = std::string(result.succeeded ? "1" : "0") + "\n" +
                                         result.fingerprint + "\n" +
                                         std::to_string(result.sibling.size()) + "\n" +
                                         result.sibling + result.message;
                size_t sent = 0;
                while (sent < text.size()) {
                    const ssize_t n = write(out[i][1], text.data() + sent, text.size() - sent);
                    if (n <= 0)
                        _exit(4);
                    sent += static_cast<size_t>(n);
                }
                _exit(0);
            }
            close(out[i][1]);
        }
        close(ready[1]);
        close(gate[0]);
        // Both wait at the gate; then it opens.
        char marks[2];
        size_t got = 0;
        while (got < 2) {
            const ssize_t n = read(ready[0], marks + got, 2 - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(ready[0]);
        close(gate[1]);
        for (size_t i = 0; i < 2; ++i) {
            std::string text;
            char buffer[4096];
            ssize_t n;
            while ((n = read(out[i][0], buffer, sizeof buffer)) > 0)
                text.append(buffer, static_cast<size_t>(n));
            close(out[i][0]);
            int status = 0;
            if (waitpid(children[i], &status, 0) != children[i] || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                return std::vector<JobResult>{};
            JobResult &result = results[i];
            size_t at = text.find('\n');
            result.succeeded = text.substr(0, at) == "1";
            size_t next = text.find('\n', at + 1);
            result.fingerprint = text.substr(at + 1, next - at - 1);
            at = next;
            next = text.find('\n', at + 1);
            const size_t length = std::stoul(text.substr(at + 1, next - at - 1));
            result.sibling = text.substr(next + 1, length);
            result.message = text.substr(next + 1 + length);
        }
        return results;
    });
}

INSTANTIATE_TEST_SUITE_P(Operations, TwoJobs,
                         ::testing::Values(Operation::CaRoot, Operation::Request),
                         [](const ::testing::TestParamInfo<Operation> &param) {
                             return param.param == Operation::CaRoot ? "CaRoot" : "Request";
                         });

// Two CA root jobs whose names lead into the same two folders in opposite
// orders (each key file a link into the other's folder, each certificate
// beside its link): both succeed round after round, each with its own
// matching files. Were the folders taken in the order of the names, the
// two jobs could each hold one folder and wait for the other's for good
// (ctest's time limit would then end the run).
TEST(TwoJobsCrossed, TakeTheirFoldersInOneOrder)
{
    opscerts::UseUtc();
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    const filetest::TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    std::filesystem::create_symlink("../b/one.p15", a + "/ca.p15");
    std::filesystem::create_symlink("../a/two.p15", b + "/ca.p15");
    // A link is written through to a file that stands there.
    opstest::WriteFile(b + "/one.p15", {'o', 'n', 'e'});
    opstest::WriteFile(a + "/two.p15", {'t', 'w', 'o'});
    filetest::GiveToOrdinaryUser(dir.path());
    filetest::OrdinaryUserRights user;
    ASSERT_TRUE(user.taken());
    const std::string keyFiles[2] = {a + "/ca.p15", b + "/ca.p15"};
    const std::string written[2] = {b + "/one.p15", a + "/two.p15"};
    const int rounds = std::max(RoundsToRun() / 5, 10);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        JobResult results[2];
        std::latch start(2);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = RunJob(Operation::CaRoot, keyFiles[i], Plan{});
            });
        for (std::thread &thread : threads)
            thread.join();
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(results[i].succeeded) << results[i].message;
            ASSERT_EQ(Text(SiblingOf(Operation::CaRoot, keyFiles[i])), results[i].sibling);
            ASSERT_EQ(opscerts::StoredFingerprint(written[i], opstest::kCaPassword),
                      results[i].fingerprint);
            ASSERT_TRUE(std::filesystem::is_symlink(keyFiles[i]));
        }
        ASSERT_EQ(rivals::Look(a).size(), 3u);
        ASSERT_EQ(rivals::Look(b).size(), 3u);
    }
}

}  // namespace
