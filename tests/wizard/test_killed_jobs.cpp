// A job killed at any moment: each kind of job runs in a program of its own
// (job_driver, the real job runner) as the ordinary user and is killed with
// SIGKILL, at a random moment, or just before a chosen step of its commit
// or just after a file it makes there; then the test looks at what is on
// disk. Whatever the moment, each name
// the job writes holds its earlier file (or nothing, for a new name) or a
// complete new file of this job; a replaced earlier file is kept under
// ".kept-…-<name>" until every name has changed; and nothing else is left
// but the writer's hidden ".part-…" files, none of which is the only copy
// of an earlier file.
//
// KILL_ROUNDS sets the rounds of random kills for each kind of job and for
// earlier files and new names (default 8; a quarter of them again, at
// least two, on file systems without unnamed files or second names);
// KILL_SEED repeats the delays of a run (where they land is the machine's
// doing); SLOW_FLUSH_MS (default 20) widens the commit so that random kills
// land in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"
#include "job_driver_support.h"

using namespace jobdriver;

namespace {

namespace fs = std::filesystem;

// Bytes put under a name of their own, for the tools that read files.
class Scratch {
public:
    std::string Put(const Bytes &bytes)
    {
        const std::string path = dir_.file(std::to_string(++count_));
        opstest::WriteFile(path, bytes);
        return path;
    }

private:
    filetest::TempDir dir_{"/tmp/job-kills-"};
    int count_ = 0;
};

// A private key loaded from a key file, destroyed with this.
class LoadedKey {
public:
    LoadedKey(const std::string &path, const char *password)
        : key_(opscerts::LoadKey(path, password))
    {
    }
    ~LoadedKey()
    {
        if (key_ != CRYPT_ERROR)
            cryptDestroyContext(key_);
    }
    LoadedKey(const LoadedKey &) = delete;
    LoadedKey &operator=(const LoadedKey &) = delete;
    bool loaded() const { return key_ != CRYPT_ERROR; }
    CRYPT_CONTEXT get() const { return key_; }

private:
    CRYPT_CONTEXT key_;
};

uint32_t Word(const Bytes &bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint32_t SignExtended(uint16_t crc) { return static_cast<uint32_t>(static_cast<int16_t>(crc)); }

// The key file behind a complete upload header of that kind; nothing when
// the header is not one.
std::optional<Bytes> BehindHeader(const Bytes &file, uint32_t kind)
{
    constexpr size_t kHeader = 228;
    if (file.size() <= kHeader || Word(file, 0) != 1 || Word(file, 4) != 1 ||
        std::memcmp(&file[8], kKeyFileHeaderTag, std::strlen(kKeyFileHeaderTag)) != 0 ||
        Word(file, 208) != 1 || Word(file, 212) != kind || Word(file, 216) != file.size() - kHeader)
        return std::nullopt;
    for (size_t i = 8 + std::strlen(kKeyFileHeaderTag); i < 208; ++i)
        if (file[i] != 0)
            return std::nullopt;
    const Bytes body(file.begin() + kHeader, file.end());
    if (Word(file, 220) != SignExtended(Crc16(0, body.data(), static_cast<int32_t>(body.size()))) ||
        Word(file, 224) != SignExtended(Crc16(0, file.data(), 224)))
        return std::nullopt;
    return body;
}

// What a complete new file of the job tells: for a key file, its key's
// modulus and the fingerprint of the certificate stored beside it; for a
// certificate its fingerprint; for a request its key's modulus.
struct NewFacts {
    std::string modulus;
    std::string fingerprint;
};

// The facts of a complete new file of the job under that name; nothing
// when the bytes are not one.
std::optional<NewFacts> AsNewFile(const Kind &kind, const std::string &name, const Bytes &bytes,
                                  Scratch &scratch, const std::string &signedFingerprint)
{
    NewFacts facts;
    if (name.ends_with(".p15")) {
        Bytes plain = bytes;
        if (kind.header) {
            const std::optional<Bytes> body = BehindHeader(bytes, kind.headerKind);
            if (!body)
                return std::nullopt;
            plain = *body;
        }
        const std::string path = scratch.Put(plain);
        const LoadedKey key(path, kind.password);
        if (!key.loaded())
            return std::nullopt;
        facts.modulus = opscerts::ContextModulus(key.get());
        facts.fingerprint = opscerts::StoredFingerprint(path, kind.password);
        // A CA root and a server certificate keep their certificate beside
        // the key; an import keeps the one the authority signed.
        const std::string kindName = kind.name;
        if ((kindName == "ca" || kindName == "server") && facts.fingerprint.empty())
            return std::nullopt;
        if (kindName == "import" && facts.fingerprint != signedFingerprint)
            return std::nullopt;
        return facts;
    }
    const std::string path = scratch.Put(bytes);
    if (name.ends_with(".crt")) {
        facts.fingerprint = opscerts::OpensslFingerprint(path, "sha1");
        return facts.fingerprint.empty() ? std::nullopt : std::optional(facts);
    }
    if (opscerts::Shell("openssl req -noout -verify -in '" + path + "'").exitCode != 0)
        return std::nullopt;
    const opscerts::CommandResult modulus =
        opscerts::Shell("openssl req -noout -modulus -in '" + path + "'");
    if (modulus.exitCode != 0 || !modulus.output.starts_with("Modulus="))
        return std::nullopt;
    facts.modulus = modulus.output.substr(8);
    while (!facts.modulus.empty() && std::isspace(static_cast<unsigned char>(facts.modulus.back())))
        facts.modulus.pop_back();
    return facts;
}

bool Written(const Kind &kind, const std::string &name)
{
    return std::find(kind.writes.begin(), kind.writes.end(), name) != kind.writes.end();
}

// Whether a key file's facts and its certificate's or request's agree.
bool Match(const std::string &second, const NewFacts &key, const NewFacts &other)
{
    return second.ends_with(".crt") ? key.fingerprint == other.fingerprint
                                    : key.modulus == other.modulus;
}

// Looks at the job's folder after the job ended or was killed: every fault
// found, in words.
std::vector<std::string> Faults(const Place &place, Scratch &scratch)
{
    static const std::string signedFingerprint =
        opscerts::OpensslFingerprint(rivals::Input("signed.der"), "sha1");
    const Kind &kind = place.kind();
    std::vector<std::string> faults;
    const auto fault = [&](const std::string &text) { faults.push_back(text); };

    // What stands in the folder.
    std::map<std::string, Bytes> parts;
    std::set<std::string> keptFor;  // the names whose earlier file is kept
    for (const auto &item : fs::directory_iterator(place.folder())) {
        const std::string name = item.path().filename().string();
        std::string target;
        if (Written(kind, name) || std::find(kind.reads.begin(), kind.reads.end(), name) !=
                                           kind.reads.end())
            continue;
        if (!fs::is_regular_file(fs::symlink_status(item.path()))) {
            fault(name + " is not a file");
        } else if (HiddenFor(name, ".part-", &target)) {
            parts[name] = opstest::ReadFile(item.path());
        } else if (HiddenFor(name, ".kept-", &target)) {
            keptFor.insert(target);
            // Only ever a file that stood under the name before the job.
            if (!place.before.contains(target) ||
                opstest::ReadFile(item.path()) != place.before.at(target))
                fault(name + " does not hold the earlier " + target);
        } else {
            fault(name + " should not be there");
        }
    }
    for (const std::string &name : kind.reads)
        if (!Written(kind, name) && opstest::ReadFile(place.file(name)) != place.before.at(name))
            fault("the input " + name + " changed");

    // Each name: its earlier file or a complete new one.
    std::map<std::string, NewFacts> fresh;  // the names that hold a new file
    size_t earlierNames = 0;
    for (const std::string &name : kind.writes) {
        const bool had = place.before.contains(name);
        struct stat st {};
        if (lstat(place.file(name).c_str(), &st) != 0) {
            if (had)
                fault(name + " lost its earlier file");
            else
                ++earlierNames;
            continue;
        }
        const Bytes bytes = opstest::ReadFile(place.file(name));
        if (had && bytes == place.before.at(name)) {
            ++earlierNames;
            const auto &[mode, inode] = place.beforeFile.at(name);
            if (st.st_ino != inode || (st.st_mode & 07777) != mode)
                fault(name + " holds the earlier bytes in another file");
            continue;
        }
        const std::optional<NewFacts> facts =
            AsNewFile(kind, name, bytes, scratch, signedFingerprint);
        if (!facts) {
            fault(name + " holds neither its earlier file nor a complete new one (" +
                  std::to_string(bytes.size()) + " bytes)");
            continue;
        }
        fresh[name] = *facts;
        const unsigned mode = st.st_mode & 07777;
        if (name.ends_with(".p15") ? mode != 0600 : had && mode != place.beforeFile.at(name).first)
            fault(name + " got the mode " + std::to_string(mode));
    }

    // While a name still holds its earlier file (or none), every earlier
    // file already replaced is kept aside.
    if (earlierNames > 0)
        for (const auto &[name, facts] : fresh)
            if (place.before.contains(name) && !keptFor.contains(name))
                fault(name + " was replaced while another name was not, and its earlier file "
                             "is not kept");

    // A hidden new file may go: it is never the only copy of an earlier file.
    for (const auto &[part, bytes] : parts)
        for (const auto &[name, earlier] : place.before)
            if (bytes == earlier &&
                opstest::ReadFile(place.file(name)) != earlier && !keptFor.contains(name))
                fault(part + " is the only copy of the earlier " + name);

    // The key file and its certificate or request are of one job: where
    // either name holds its new file, the other's new file is under its
    // name or waits under a hidden name.
    if (kind.writes.size() == 2 && !fresh.empty()) {
        const std::string &keyName = kind.writes[0];
        const std::string &second = kind.writes[1];
        const auto newFiles = [&](const std::string &name) {
            std::vector<NewFacts> found;
            if (fresh.contains(name)) {
                found.push_back(fresh.at(name));
                return found;
            }
            for (const auto &[part, bytes] : parts) {
                std::string target;
                HiddenFor(part, ".part-", &target);
                if (target == name)
                    if (auto facts = AsNewFile(kind, name, bytes, scratch, signedFingerprint))
                        found.push_back(*facts);
            }
            return found;
        };
        bool matched = false;
        for (const NewFacts &key : newFiles(keyName))
            for (const NewFacts &other : newFiles(second))
                matched = matched || Match(second, key, other);
        if (!matched)
            fault("the new " + keyName + " and " + second + " of the job are not both there, "
                  "or are not of one key");
    }
    return faults;
}

// Where a kill landed, from the steps the library logged before it.
enum Moment { kBeforeCommit, kBeforeSwitches, kBetweenSwitches, kAfterSwitches, kEnded, kMoments };
const char *const kMomentNames[kMoments] = {
    "before the commit", "in the commit before the switches", "between the switches",
    "after the switches (flushing, removing hidden names)", "after the job's end"};

Moment MomentOf(const Place &place, const DriverRun &run)
{
    if (run.ended)
        return kEnded;
    bool commit = false;
    size_t switches = 0;
    for (const std::string &step : Steps(place.ReadLog())) {
        commit = commit || step.starts_with("flush file");
        const bool putsInPlace =
            step.starts_with("exchange .part-") || step.starts_with("no-replace rename .part-") ||
            step.starts_with("rename .part-") || step.starts_with("link .part-");
        for (const std::string &name : place.kind().writes)
            switches += putsInPlace && step.ends_with(" " + name) ? 1 : 0;
    }
    if (!commit)
        return kBeforeCommit;
    if (switches == 0)
        return kBeforeSwitches;
    return switches < place.kind().writes.size() ? kBetweenSwitches : kAfterSwitches;
}

class KilledJobs : public DriverTest {
protected:
    Scratch scratch_;
};

// Random moments: each kind of job, on earlier files and on new names, with
// every flush made slower so that the commit is wide; and a few rounds on a
// file system without files that have no name (the new files have hidden
// names from the start) and without second names (the earlier file is
// kept aside as a copy).
TEST_F(KilledJobs, AtRandomMomentsEachNameHoldsItsEarlierOrItsNewFile)
{
    const long rounds = Setting("KILL_ROUNDS", 8);
    const long slowFlush = Setting("SLOW_FLUSH_MS", 20);
    const long seed = Setting("KILL_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
    std::cout << "[ KILLS    ] seed " << seed << " (KILL_SEED repeats it), " << rounds
              << " rounds (KILL_ROUNDS), flushes slowed by " << slowFlush << " ms\n";
    std::mt19937 random(static_cast<unsigned>(seed));
    struct Mode {
        const char *acts;
        bool earlier;
        long rounds;
    };
    const long few = std::max(2L, rounds / 4);
    const Mode modes[] = {
        {"slow-flush", true, rounds},
        {"slow-flush", false, rounds},
        {"slow-flush,no-unnamed", true, few},
        {"slow-flush,no-unnamed", false, few},
        {"slow-flush,no-hard-links", true, few},
    };
    for (const Mode &mode : modes) {
        for (const Kind &kind : Kinds()) {
            if (!mode.earlier && !WritesNewNames(kind))
                continue;
            const std::string what = Describe(kind, mode.earlier, mode.acts);
            SCOPED_TRACE(what);
            std::vector<std::string> settings = {std::string("SECOND_PROGRAM_ACT=") + mode.acts,
                                                 "SLOW_FLUSH_MS=" + std::to_string(slowFlush)};
            settings.insert(settings.end(), TraceSettings().begin(), TraceSettings().end());

            // One whole run, to learn how long a run takes: the kills are
            // spread over that time and a little more.
            std::chrono::microseconds whole;
            {
                const Place place(kind, mode.earlier);
                const auto start = std::chrono::steady_clock::now();
                const DriverRun run = RunJob(place, settings);
                whole = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                ASSERT_TRUE(run.ended) << run.errors;
                ASSERT_EQ(run.status, 0) << run.message;
                EXPECT_EQ(Faults(place, scratch_), std::vector<std::string>{});
                EXPECT_TRUE(rivals::WritersFiles(place.folder()).empty());
            }
            std::uniform_int_distribution<long> moment(0, whole.count() * 6 / 5);
            int landed[kMoments] = {};
            for (long round = 0; round < mode.rounds; ++round) {
                const Place place(kind, mode.earlier);
                const std::chrono::microseconds after(moment(random));
                const DriverRun run = RunJob(place, settings, {after});
                SCOPED_TRACE("killed after " + std::to_string(after.count()) + " us; the steps:\n" +
                             place.ReadLog());
                ASSERT_TRUE(run.ended || run.killed) << run.errors;
                if (run.ended) {
                    EXPECT_EQ(run.status, 0) << run.message;
                }
                EXPECT_EQ(Faults(place, scratch_), std::vector<std::string>{});
                ++landed[MomentOf(place, run)];
            }
            std::cout << "[ KILLS    ] " << what << ": " << mode.rounds << " rounds;";
            for (int m = 0; m < kMoments; ++m)
                std::cout << (m > 0 ? "," : "") << " " << landed[m] << " " << kMomentNames[m];
            std::cout << "\n";
        }
    }
}

// Every step of the commit: each kind of job, on earlier files and on new
// names, killed just before each step it takes from its commit's first
// flush on, and just after each file it makes there (and before its first
// step and before the commit as well); the CA root's job of two names also
// where the file system lacks a feature, and run by the superuser.
TEST_F(KilledJobs, AtEachStepOfTheCommitEachNameHoldsItsEarlierOrItsNewFile)
{
    struct Mode {
        const char *acts;
        bool earlier;
        bool superuser = false;
    };
    const Mode modes[] = {
        {"", true},
        {"", false},
        {"no-hard-links", true},
        {"no-hard-links,no-rename-flags", true},
        {"no-exchange", true},
        {"no-rename-flags,no-unnamed", false},
        {"", true, true},
    };
    for (const Mode &mode : modes) {
        if (mode.superuser && !filetest::Privileged())
            continue;
        for (const Kind &kind : Kinds()) {
            // The other ways of the commit take the same steps in every job:
            // the CA root's two names show them all.
            if ((*mode.acts != '\0' || mode.superuser) && std::string(kind.name) != "ca")
                continue;
            if (!mode.earlier && !WritesNewNames(kind))
                continue;
            const std::string what = Describe(kind, mode.earlier, mode.acts, mode.superuser);
            SCOPED_TRACE(what);
            std::vector<std::string> settings = {std::string("SECOND_PROGRAM_ACT=") + mode.acts};
            settings.insert(settings.end(), TraceSettings().begin(), TraceSettings().end());
            std::vector<std::string> steps;
            const How how{.superuser = mode.superuser};
            {
                const Place place(kind, mode.earlier);
                const DriverRun run = RunJob(place, settings, how);
                ASSERT_TRUE(run.ended) << run.errors;
                ASSERT_EQ(run.status, 0) << run.message;
                steps = Steps(place.ReadLog());
            }
            size_t commit = 0;  // the commit's first step, counted from 1
            for (size_t i = 0; i < steps.size() && commit == 0; ++i)
                if (steps[i].starts_with("flush file"))
                    commit = i + 1;
            ASSERT_GT(commit, 1u) << "no new file flushed: where does the commit start?";
            // Just before each step; and just after each creation, before
            // anything is written into the file made.
            struct Point {
                size_t step;
                bool after;
            };
            std::vector<Point> points = {{1, false}, {commit - 1, false}};
            for (size_t step = commit; step <= steps.size(); ++step) {
                points.push_back({step, false});
                if (steps[step - 1].starts_with("create "))
                    points.push_back({step, true});
            }
            for (const Point &point : points) {
                const Place place(kind, mode.earlier);
                std::vector<std::string> killed = settings;
                killed.push_back(std::string(point.after ? "SECOND_PROGRAM_KILL_AFTER="
                                                         : "SECOND_PROGRAM_KILL_AT=") +
                                 std::to_string(point.step));
                const DriverRun run = RunJob(place, killed, how);
                SCOPED_TRACE(std::string("killed ") + (point.after ? "after" : "before") +
                             " step " + std::to_string(point.step) + ", " +
                             steps[point.step - 1] + "; the steps logged:\n" + place.ReadLog());
                EXPECT_TRUE(run.killed) << run.errors;
                EXPECT_EQ(Faults(place, scratch_), std::vector<std::string>{});
            }
        }
    }
}

}  // namespace
