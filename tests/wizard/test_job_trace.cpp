// What a job does to the file system, step by step: each kind of job runs
// to its end in a program of its own (job_driver, the real job runner) as
// the ordinary user, with the second program's library tracing every
// creation, link, rename, removal and flush; the trace shows that no name
// the job writes or reads is touched before the job's end but by the
// commit's switches, which come last and back to back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper_ops_common.h"
#include "helper_rivals.h"
#include "job_driver_support.h"

using namespace jobdriver;

namespace {

namespace fs = std::filesystem;

// One traced step: what was done and the names it was done to.
struct Step {
    enum Op { CreateUnnamed, Create, LinkUnnamed, Link, Rename, Exchange, Remove, FlushFile,
              FlushFolder, Unknown } op = Unknown;
    std::string from;  // the one name, or the name a link or rename starts from
    std::string to;    // where a link or rename goes
    std::string line;
};

Step Parse(const std::string &line)
{
    struct Form {
        const char *start;
        Step::Op op;
        bool two;  // two names follow
    };
    static const Form forms[] = {
        {"create unnamed in ", Step::CreateUnnamed, false},
        {"create ", Step::Create, false},
        {"link an unnamed file ", Step::LinkUnnamed, false},
        {"link ", Step::Link, true},
        {"no-replace rename ", Step::Rename, true},
        {"rename ", Step::Rename, true},
        {"exchange ", Step::Exchange, true},
        {"remove ", Step::Remove, false},
        {"flush file ", Step::FlushFile, false},
        {"flush folder ", Step::FlushFolder, false},
    };
    Step step;
    step.line = line;
    for (const Form &form : forms) {
        if (!line.starts_with(form.start))
            continue;
        step.op = form.op;
        const std::string rest = line.substr(std::string(form.start).size());
        if (!form.two) {
            step.from = rest;
        } else {
            std::istringstream names(rest);
            names >> step.from >> step.to;
        }
        break;
    }
    return step;
}

bool Hidden(const std::string &name, const char *prefix)
{
    std::string target;
    return HiddenFor(name, prefix, &target);
}

// A switch of the commit: a new file's hidden name put under a name the job
// writes.
bool IsSwitch(const Step &step, const std::vector<std::string> &writes)
{
    return (step.op == Step::Exchange || step.op == Step::Rename || step.op == Step::Link) &&
           Hidden(step.from, ".part-") &&
           std::find(writes.begin(), writes.end(), step.to) != writes.end();
}

// Checks the trace of a job that ran to its end and succeeded.
void CheckTrace(const Place &place, bool unnamed, bool hardLinks,
                const std::vector<std::string> &lines)
{
    const Kind &kind = place.kind();
    std::vector<Step> steps;
    for (const std::string &line : lines)
        steps.push_back(Parse(line));
    std::set<std::string> plain(kind.writes.begin(), kind.writes.end());
    plain.insert(kind.reads.begin(), kind.reads.end());

    // The plain names are touched by the switches alone, one for each name
    // written.
    std::vector<size_t> switches;
    std::multiset<std::string> switched;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        EXPECT_NE(step.op, Step::Unknown) << step.line;
        if (IsSwitch(step, kind.writes)) {
            switches.push_back(i);
            switched.insert(step.to);
            continue;
        }
        // What a step names, but for a flush, whose names are the folder's
        // and the file's as the system shows them.
        if (step.op == Step::FlushFile || step.op == Step::FlushFolder)
            continue;
        const bool touches = plain.count(step.from) != 0 || plain.count(step.to) != 0;
        // A link that keeps an earlier file aside starts from its name.
        std::string keptFor;
        const bool keeps = step.op == Step::Link && HiddenFor(step.to, ".kept-", &keptFor) &&
                           keptFor == step.from &&
                           std::find(kind.writes.begin(), kind.writes.end(), step.from) !=
                               kind.writes.end();
        EXPECT_TRUE(!touches || keeps) << "step " << i << ": " << step.line;
    }
    ASSERT_EQ(switched, std::multiset<std::string>(kind.writes.begin(), kind.writes.end()));

    // The switches back to back; after them one flush of the folder, then
    // only the removal of the writer's hidden names.
    const size_t first = switches.front();
    const size_t last = switches.back();
    EXPECT_EQ(last - first + 1, switches.size()) << "something between the switches";
    ASSERT_LT(last + 1, steps.size());
    EXPECT_EQ(steps[last + 1].op, Step::FlushFolder) << steps[last + 1].line;
    EXPECT_EQ(steps[last + 1].from, "job");
    for (size_t i = last + 2; i < steps.size(); ++i)
        EXPECT_TRUE(steps[i].op == Step::Remove &&
                    (Hidden(steps[i].from, ".part-") || Hidden(steps[i].from, ".kept-")))
            << "after the folder's flush: " << steps[i].line;

    // Before the first switch: every new file made before the commit's
    // first flush, and flushed before it gets the name that is switched;
    // each earlier file kept aside, by a second name or by a copy that is
    // made under a hidden new name, flushed and only then named ".kept-".
    size_t commit = first;
    for (size_t i = 0; i < first; ++i)
        if (steps[i].op == Step::FlushFile) {
            commit = i;
            break;
        }
    // The step from which a copy made in the commit takes its ".kept-"
    // name, once flushed; 0 when none.
    const auto keptCopy = [&](const std::string &copy, size_t made) -> size_t {
        bool flushed = false;
        for (size_t i = made + 1; i < first; ++i) {
            flushed = flushed || (steps[i].op == Step::FlushFile && steps[i].from == copy);
            if (steps[i].op == Step::Rename && steps[i].from == copy &&
                Hidden(steps[i].to, ".kept-"))
                return flushed ? i : 0;
        }
        return 0;
    };
    for (size_t i = commit; i < first; ++i) {
        const Step &step = steps[i];
        EXPECT_TRUE(step.op != Step::CreateUnnamed &&
                    (step.op != Step::Create || (!hardLinks && keptCopy(step.from, i) != 0)))
            << "made in the commit: " << step.line;
        EXPECT_NE(step.op, Step::Remove)
            << "removed in the commit before the switches: " << step.line;
    }
    for (const size_t at : switches) {
        const std::string &part = steps[at].from;
        bool flushed = false;
        for (size_t i = commit; i < first; ++i) {
            if (unnamed && steps[i].op == Step::LinkUnnamed && steps[i].from == part)
                flushed = i > 0 && steps[i - 1].op == Step::FlushFile;
            if (!unnamed && steps[i].op == Step::FlushFile && steps[i].from == part)
                flushed = true;
        }
        EXPECT_TRUE(flushed) << part << " was not flushed before it got its name";
    }
    for (const std::string &name : kind.writes) {
        bool kept = false;
        for (size_t i = commit; i < first; ++i) {
            const Step &step = steps[i];
            std::string target;
            if (hardLinks)
                kept = kept || (step.op == Step::Link && step.from == name &&
                                HiddenFor(step.to, ".kept-", &target) && target == name);
            else
                kept = kept || (step.op == Step::Create && keptCopy(step.from, i) != 0 &&
                                HiddenFor(steps[keptCopy(step.from, i)].to, ".kept-", &target) &&
                                target == name);
        }
        const bool earlier = place.before.contains(name);
        EXPECT_EQ(kept, earlier) << name << (earlier ? " was not kept aside" : " was kept aside");
    }
}

using JobTrace = DriverTest;

// Each kind of job, on names that hold earlier files and on new names, on
// this file system and on file systems that lack a feature the writer uses
// where it can; run by the ordinary user, and by the superuser.
TEST_F(JobTrace, NoNameChangesButByTheSwitchesAtTheJobsEnd)
{
    struct Mode {
        const char *acts;  // the library's acts: the features the file system lacks
        bool unnamed;      // new files are made without a name
        bool hardLinks;    // an earlier file is kept aside by a second name
        bool superuser = false;
    };
    const Mode modes[] = {
        {"", true, true},
        {"no-unnamed", false, true},
        {"no-hard-links", true, false},
        {"no-exchange", true, true},
        {"no-rename-flags,no-unnamed", false, true},
        {"no-hard-links,no-rename-flags,no-unnamed", false, false},
        {"", true, true, true},
    };
    for (const Mode &mode : modes) {
        if (mode.superuser && !filetest::Privileged())
            continue;
        for (const Kind &kind : Kinds()) {
            for (const bool earlier : {true, false}) {
                if (!earlier && !WritesNewNames(kind))
                    continue;
                SCOPED_TRACE(Describe(kind, earlier, mode.acts, mode.superuser));
                const Place place(kind, earlier);
                std::vector<std::string> settings = TraceSettings();
                settings.push_back(std::string("SECOND_PROGRAM_ACT=") + mode.acts);
                const DriverRun run = RunJob(place, settings, {.superuser = mode.superuser});
                ASSERT_TRUE(run.ended) << run.errors;
                ASSERT_EQ(run.status, 0) << run.message;
                const std::string log = place.ReadLog();
                SCOPED_TRACE(log);
                CheckTrace(place, mode.unnamed, mode.hardLinks, Steps(log));
                EXPECT_TRUE(rivals::WritersFiles(place.folder()).empty());
                for (const auto &name : kind.writes)
                    EXPECT_TRUE(fs::exists(place.file(name))) << name;
            }
        }
    }
}

// Empty earlier files are kept aside as any others, by a second name or by
// a copy.
TEST_F(JobTrace, EmptyEarlierFilesAreKeptAsideToo)
{
    for (const bool hardLinks : {true, false}) {
        const Kind &kind = KindNamed("ca");
        const std::string acts = hardLinks ? "" : "no-hard-links";
        SCOPED_TRACE(Describe(kind, true, acts));
        const Place place(kind, true, true);
        std::vector<std::string> settings = TraceSettings();
        settings.push_back("SECOND_PROGRAM_ACT=" + acts);
        const DriverRun run = RunJob(place, settings);
        ASSERT_TRUE(run.ended) << run.errors;
        ASSERT_EQ(run.status, 0) << run.message;
        const std::string log = place.ReadLog();
        SCOPED_TRACE(log);
        CheckTrace(place, true, hardLinks, Steps(log));
        EXPECT_TRUE(rivals::WritersFiles(place.folder()).empty());
    }
}

// A certificate's or request's name that is a link to the job's own key
// file is refused before anything is made: nothing is created, linked,
// renamed or removed, and the folder stays as it was. The key file is new
// (the link leads nowhere yet) or stands there.
TEST_F(JobTrace, ASecondNameOfTheKeyFileIsRefusedWithNothingMade)
{
    for (const char *kindName : {"ca", "request"}) {
        const Kind &kind = KindNamed(kindName);
        for (const bool keyFileThere : {false, true}) {
            SCOPED_TRACE(std::string(kind.title) + (keyFileThere ? ", the key file stands there"
                                                                : ", the link leads nowhere"));
            const Place place(kind, keyFileThere);
            const std::string second = place.file(kind.writes[1]);
            fs::remove(second);
            fs::create_symlink(kind.writes[0], second);
            filetest::GiveToOrdinaryUser(second);
            const auto before = rivals::Look(place.folder());
            const DriverRun run = RunJob(place, TraceSettings());
            ASSERT_TRUE(run.ended) << run.errors;
            EXPECT_EQ(run.status, OPS_ERROR_OPEN) << run.message;
            EXPECT_EQ(Steps(place.ReadLog()), std::vector<std::string>{});
            EXPECT_EQ(rivals::Look(place.folder()), before);
        }
    }
}

}  // namespace
