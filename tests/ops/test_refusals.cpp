// The file writer's refusals met through the operations, with a look at
// what is on disk each time:
// - places where a job cannot keep its rule that its names change only at
//   its end, all at once: a folder the user may write but not read, a
//   folder or a file with the append-only or the immutable attribute, a
//   file that is a mount point of its own (a bind-mounted file), and a link
//   on a file system mounted "nosymfollow". Every file a job writes is
//   refused there as a file the user may not write is, before anything is
//   made: nothing appears in the folder even for a moment, nothing changes
//   where a link or a mount leads, and the file keeps its bytes, mode and
//   owner;
// - a CA root key file read through another user's link in a shared folder;
// - the superuser's jobs in another user's folder, where that user swaps
//   the job's hidden files for links while the job runs, and in a shared
//   folder, where another user takes the job's names before or during it.
// Mounts are made in a child process with a mount namespace of its own,
// which ends with it. A machine that has no mounts, no file attributes or
// no second user skips what needs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fd.h"
#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"
#include "helper_writer.h"
#include "seams.h"

using namespace rivals;

namespace {

namespace fs = std::filesystem;

using filetest::GiveToOrdinaryUser;
using filetest::OrdinaryGroupId;
using filetest::OrdinaryUserId;
using filetest::OrdinaryUserUnavailable;
using filetest::Privileged;
using filetest::TempDir;
using rivals::Look;  // a folder's entries, not the writer's look at a name

// A file system mounted so that no link on it is followed (mount(2)'s
// flag; not every C library names it).
constexpr unsigned long kNoSymFollow = 256;

std::string Why(const std::string &what) { return what + ": " + std::strerror(errno); }

// ---- Child processes ----------------------------------------------------------------

// Runs work in a child process, in a mount namespace of its own when
// ownMounts is set (what it mounts goes with it and is seen nowhere else);
// gives what work returned, nullopt when the child could not run it. work
// must not use the test framework's assertions.
std::optional<std::string> InChild(bool ownMounts, const std::function<std::string()> &work)
{
    return filetest::RunInChildProcess([&] {
        if (ownMounts && (unshare(CLONE_NEWNS) != 0 ||
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            _exit(2);
        try {
            return work();
        } catch (...) {
            _exit(4);  // never on into the tests that follow, in this copy of the program
        }
    });
}

// Several texts as one, to pass them out of a child process, and back.
std::string Pack(const std::vector<std::string> &parts)
{
    std::string packed;
    for (const std::string &part : parts)
        packed += part + '\0';
    return packed;
}

std::vector<std::string> Unpack(const std::string &packed)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = packed.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(packed.substr(start, end - start));
    return parts;
}

// ---- File attributes and mounts -----------------------------------------------------

// Adds and takes away attributes of a file or folder, as chattr does;
// false when the system refuses.
bool ChangeAttributes(const std::string &path, int add, int remove)
{
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    const int changed = (flags | add) & ~remove;
    return changed == flags || ioctl(fd.get(), FS_IOC_SETFLAGS, &changed) == 0;
}

// Takes the append-only and immutable attributes away again from a folder
// and everything in it when it goes, so that the folder can be removed.
class AttributesTakenAway {
public:
    explicit AttributesTakenAway(std::string folder) : folder_(std::move(folder)) {}
    ~AttributesTakenAway()
    {
        constexpr int kBoth = FS_APPEND_FL | FS_IMMUTABLE_FL;
        ChangeAttributes(folder_, 0, kBoth);
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(folder_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            ChangeAttributes(it->path().string(), 0, kBoth);
    }
    AttributesTakenAway(const AttributesTakenAway &) = delete;
    AttributesTakenAway &operator=(const AttributesTakenAway &) = delete;

private:
    std::string folder_;
};

// Why files cannot be given the append-only attribute here; empty when
// they can.
const std::string &AttributesUnavailable()
{
    static const std::string reason = [] {
        const TempDir dir;
        const std::string probe = dir.file("probe");
        opstest::WriteFile(probe, {});
        if (!ChangeAttributes(probe, FS_APPEND_FL, 0))
            return Why("the append-only attribute (chattr +a) cannot be set here");
        ChangeAttributes(probe, 0, FS_APPEND_FL);
        return std::string();
    }();
    return reason;
}

// Why a child process cannot mount a file system "nosymfollow" and bind a
// file over another here; empty when it can.
const std::string &MountsUnavailable()
{
    static const std::string reason = [] {
        const TempDir dir;
        const std::string folder = dir.file("folder");
        const std::string a = dir.file("a");
        const std::string b = dir.file("b");
        fs::create_directory(folder);
        opstest::WriteFile(a, {'a'});
        opstest::WriteFile(b, {'b'});
        const auto made = InChild(true, [&] {
            if (mount("tmpfs", folder.c_str(), "tmpfs", kNoSymFollow, "mode=0755") != 0)
                return Why("a tmpfs mounted nosymfollow");
            if (mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return Why("a file bound over another");
            return std::string();
        });
        if (!made)
            return std::string("no mount namespace of a child's own here (unshare)");
        return made->empty() ? std::string() : "no mounts here: " + *made;
    }();
    return reason;
}

// ---- What is on disk ----------------------------------------------------------------

// Runs look with the folder readable by its owner for the moment, where the
// running user may not read it (the user's own folder made 0333).
template <typename Work>
auto WhileReadable(const std::string &folder, Work look)
{
    struct stat st {};
    const bool lent = access(folder.c_str(), R_OK) != 0 && stat(folder.c_str(), &st) == 0 &&
                      chmod(folder.c_str(), (st.st_mode & 07777) | 0500) == 0;
    auto seen = look();
    if (lent)
        chmod(folder.c_str(), st.st_mode & 07777);
    return seen;
}

// Every entry of the folders, by the folder's label and name, with owners.
std::map<std::string, Facts> LookAll(const std::map<std::string, std::string> &folders)
{
    std::map<std::string, Facts> all;
    for (const auto &[label, folder] : folders)
        for (const auto &[name, facts] : WhileReadable(folder, [&] { return Look(folder); }))
            all[label + "/" + name] = facts;
    return all;
}

std::string Differences(const std::map<std::string, Facts> &before,
                        const std::map<std::string, Facts> &after)
{
    std::ostringstream out;
    for (const auto &[name, facts] : before) {
        const auto now = after.find(name);
        if (now == after.end()) {
            out << name << " went; ";
        } else if (!(now->second == facts)) {
            out << name << " was ";
            PrintTo(facts, &out);
            out << ", is ";
            PrintTo(now->second, &out);
            out << "; ";
        }
    }
    for (const auto &[name, facts] : after)
        if (!before.contains(name)) {
            out << name << " came: ";
            PrintTo(facts, &out);
            out << "; ";
        }
    return out.str();
}

// Every name made, removed or renamed in the folders, and every file there
// written or changed, from the watch's start on, as the system tells it. A
// file without a name (made with O_TMPFILE, which the system shows as
// "#<inode>") is no entry of a folder.
class FolderWatch {
public:
    explicit FolderWatch(const std::map<std::string, std::string> &folders)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const auto &[label, folder] : folders) {
            const int watch = WhileReadable(
                folder, [&] { return inotify_add_watch(fd_.get(), folder.c_str(), kChanges); });
            if (watch < 0)
                failed_ += Why("no watch on " + folder) + "; ";
            labels_[watch] = label;
        }
        Changes();  // what lending a folder for the moment did
        failed_ += fd_.valid() ? "" : Why("no inotify");
    }

    // The changes since the last call, or why there is no watch.
    std::string Changes()
    {
        std::string changes = failed_;
        alignas(struct inotify_event) char buffer[16384];
        ssize_t n;
        while ((n = read(fd_.get(), buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(at);
                at += sizeof *event + event->len;
                if (event->len == 0 || event->name[0] == '#' || (event->mask & kChanges) == 0)
                    continue;
                changes += labels_[event->wd] + "/" + event->name + " " + What(event->mask) + "; ";
            }
        }
        return changes;
    }

private:
    static constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
    static std::string What(uint32_t mask)
    {
        std::string what;
        const std::pair<uint32_t, const char *> names[] = {
            {IN_CREATE, "made"},         {IN_DELETE, "removed"}, {IN_MOVED_FROM, "renamed away"},
            {IN_MOVED_TO, "renamed"},    {IN_MODIFY, "written"}, {IN_ATTRIB, "changed"},
            {IN_CLOSE_WRITE, "closed after writing"}};
        for (const auto &[bit, name] : names)
            if ((mask & bit) != 0)
                what += what.empty() ? name : std::string(" and ") + name;
        return what;
    }

    UniqueFd fd_;
    std::map<int, std::string> labels_;
    std::string failed_;
};

// ---- Where the rule cannot be kept ------------------------------------------------

enum class Who { User, Superuser };

// The folders of one run: the job's folder ("box") and another folder
// ("aside") where links and mounts lead, both the job's user's, in a
// folder of the superuser's (or of the user who runs the tests).
struct Scene {
    TempDir dir;
    std::string box, aside;
    uid_t user = 0;
    gid_t group = 0;

    explicit Scene(Who who)
    {
        box = dir.file("box");
        aside = dir.file("aside");
        fs::create_directory(box);
        fs::create_directory(aside);
        chmod(dir.path().c_str(), 0755);
        chmod(box.c_str(), 0755);
        chmod(aside.c_str(), 0755);
        user = getuid();
        group = getgid();
        if (who == Who::User && Privileged()) {
            GiveToOrdinaryUser(box);
            GiveToOrdinaryUser(aside);
            user = OrdinaryUserId();
            group = OrdinaryGroupId();
        }
    }
    std::map<std::string, std::string> Folders() const { return {{"box", box}, {"aside", aside}}; }
    // A file of the job's user.
    void Plant(const std::string &path, const std::string &text, mode_t mode) const
    {
        std::ofstream(path, std::ios::binary) << text;
        if (lchown(path.c_str(), user, group) != 0 || chmod(path.c_str(), mode) != 0)
            ADD_FAILURE() << "could not plant " << path;
    }
};

std::string Earlier(const Role &role)
{
    return std::string("the user's earlier ") + role.file + "\n";
}

// A place where a job cannot keep its rule.
struct Place {
    const char *id;
    const char *situation;
    bool ofFolder;       // the folder is refused: so is a new name there
    bool forSuperuser;   // the superuser's jobs too (the ordinary user's always)
    bool ownMounts;      // made with mounts, in a child with its own mount namespace
    bool attributes;     // made with file attributes
    // Plants what the place needs besides the role's file, before the job.
    std::function<void(const Scene &, const Role &)> prepare;
    // Makes the place, for the role's file, in the child that runs the job;
    // gives why it could not.
    std::function<std::string(const Scene &, const Role &)> make;
};

void Nothing(const Scene &, const Role &) {}

std::string SetAttribute(const std::string &path, int attribute)
{
    return ChangeAttributes(path, attribute, 0) ? std::string() : Why("chattr " + path);
}

const Place kPlaces[] = {
    {"UnreadableFolder", "a folder the user may write but not read", true, false, false, false,
     Nothing, [](const Scene &s, const Role &) {
         return chmod(s.box.c_str(), 0333) == 0 ? std::string() : Why("chmod");
     }},
    {"AppendOnlyFolder", "a folder with the append-only attribute", true, true, false, true,
     Nothing, [](const Scene &s, const Role &) { return SetAttribute(s.box, FS_APPEND_FL); }},
    {"ImmutableFolder", "a folder with the immutable attribute", true, true, false, true,
     Nothing, [](const Scene &s, const Role &) { return SetAttribute(s.box, FS_IMMUTABLE_FL); }},
    {"AppendOnlyFile", "a file with the append-only attribute", false, true, false, true,
     Nothing, [](const Scene &s, const Role &role) {
         return SetAttribute(s.box + "/" + role.file, FS_APPEND_FL);
     }},
    {"ImmutableFile", "a file with the immutable attribute", false, true, false, true,
     Nothing, [](const Scene &s, const Role &role) {
         return SetAttribute(s.box + "/" + role.file, FS_IMMUTABLE_FL);
     }},
    {"BindMountedFile", "a file bound over the name from elsewhere on the same file system",
     false, true, true, false,
     [](const Scene &s, const Role &) {
         s.Plant(s.aside + "/bound", "the file bound over the name\n", 0640);
     },
     [](const Scene &s, const Role &role) {
         const std::string source = s.aside + "/bound";
         if (mount(source.c_str(), (s.box + "/" + role.file).c_str(), nullptr, MS_BIND,
                   nullptr) != 0)
             return Why("mount --bind");
         return std::string();
     }},
    {"LinkOnNoSymFollowMount", "a link on a file system mounted nosymfollow", false, true, true,
     false,
     [](const Scene &s, const Role &role) {
         s.Plant(s.aside + "/" + role.file, Earlier(role), 0640);
     },
     [](const Scene &s, const Role &role) {
         // The folder becomes the user's tmpfs; the link there leads to the
         // user's file aside.
         const std::string options = "mode=0755,uid=" + std::to_string(s.user) +
                                     ",gid=" + std::to_string(s.group);
         if (mount("tmpfs", s.box.c_str(), "tmpfs", kNoSymFollow, options.c_str()) != 0)
             return Why("mount -t tmpfs -o nosymfollow");
         const std::string real = s.aside + "/" + role.file;
         const std::string link = s.box + "/" + role.file;
         if (symlink(real.c_str(), link.c_str()) != 0 ||
             lchown(link.c_str(), s.user, s.group) != 0)
             return Why("the link");
         return std::string();
     }},
};

// The role whose file its job writes first: where a folder is refused, the
// job is refused there, before the role's own file.
const Role &FirstFileOfJob(const Role &role)
{
    const std::string kind = role.kind;
    if (kind == "CA root certificate")
        return RoleOf("CA root key file");
    if (kind == "request")
        return RoleOf("request key file");
    return role;
}

class PlacesRefused : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite()
    {
        opscerts::UseUtc();
        ASSERT_EQ(opstest::StartCryptLibrary(), 0);
        Input("ca.p15");
    }
};

TEST_P(PlacesRefused, EveryFileAJobWritesIsRefusedBeforeAnythingIsMade)
{
    const Place &place = kPlaces[GetParam()];
    if (place.ownMounts && !MountsUnavailable().empty())
        GTEST_SKIP() << MountsUnavailable();
    if (place.attributes && !AttributesUnavailable().empty())
        GTEST_SKIP() << AttributesUnavailable();
    std::vector<Who> users;
    if (OrdinaryUserUnavailable().empty())
        users.push_back(Who::User);
    if (place.forSuperuser && Privileged())
        users.push_back(Who::Superuser);
    if (users.empty())
        GTEST_SKIP() << OrdinaryUserUnavailable();

    for (const Who who : users) {
        for (const Role &role : Roles()) {
            for (const bool existed : {true, false}) {
                // A new name where only a folder is refused; the second file
                // of a job meets its folder after the first, which has the
                // same new-name run.
                if (!existed && (!place.ofFolder || &FirstFileOfJob(role) != &role))
                    continue;
                SCOPED_TRACE(std::string(place.situation) + ", " + role.kind +
                             (existed ? "" : ", a new name") +
                             (who == Who::User ? ", the ordinary user" : ", the superuser"));
                const Scene scene(who);
                const AttributesTakenAway cleared(scene.dir.path());
                if (existed)
                    scene.Plant(scene.box + "/" + role.file, Earlier(role), 0640);
                place.prepare(scene, role);
                const auto before = LookAll(scene.Folders());

                const auto report = InChild(place.ownMounts, [&] {
                    if (const std::string why = place.make(scene, role); !why.empty())
                        return Pack({"not made", why});
                    FolderWatch watch(scene.Folders());
                    const auto inside = LookAll(scene.Folders());
                    const auto outcome = RunAs(who == Who::Superuser,
                                               [&] { return role.run(scene.box); });
                    if (!outcome)
                        return Pack({"no job"});
                    return Pack({"ran", *outcome, Differences(inside, LookAll(scene.Folders())),
                                 watch.Changes()});
                });
                ASSERT_TRUE(report.has_value());
                const std::vector<std::string> parts = Unpack(*report);
                ASSERT_FALSE(parts.empty());
                ASSERT_EQ(parts[0], "ran") << (parts.size() > 1 ? parts[1] : "");
                ASSERT_EQ(parts.size(), 4u);
                const Result result = ParseOutcome(parts[1]);
                const Role &expected = place.ofFolder ? FirstFileOfJob(role) : role;
                EXPECT_EQ(result.status, expected.refused) << result.message;
                EXPECT_EQ(result.message, WithFolder(expected.refusedMessage, scene.box));
                EXPECT_EQ(parts[2], "") << "what the job's folders held changed";
                EXPECT_EQ(parts[3], "") << "the job made, wrote or changed files there";
                EXPECT_EQ(LookAll(scene.Folders()), before);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, PlacesRefused, ::testing::Range<size_t>(0, std::size(kPlaces)),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(kPlaces[param.param].id);
                         });

// ---- Another user ---------------------------------------------------------------

// What the progress callback of a job does at each step.
std::function<void(int32_t step)> onStep;
int32_t OnStep(int32_t step, int32_t)
{
    if (onStep)
        onStep(step);
    return 0;
}

// A job that reports its progress, with the names it writes in its folder.
struct ReportingJob {
    const char *kind;
    std::vector<std::string> files;
    std::function<Result(const std::string &folder)> run;  // in this process, with OnStep
};

Result Ended(const CertJobRecord &job, int32_t handle, bool context = false)
{
    if (job.status >= 0)
        context ? cryptDestroyContext(handle) : cryptDestroyCert(handle);
    return {job.status, job.message};
}

const std::vector<ReportingJob> &ReportingJobs()
{
    static const std::vector<ReportingJob> jobs = {
        {"CA root", {"ca.p15", "ca.crt"},
         [](const std::string &folder) {
             CertJobRecord job = opscerts::FilledJob("another-user.test");
             return Ended(job, CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel,
                                                       (folder + "/ca.p15").c_str(), OnStep));
         }},
        {"request", {"r.p15", "r.csr"},
         [](const std::string &folder) {
             CertJobRecord job = opscerts::FilledJob("another-user.test");
             return Ended(job, CreateSigningRequest(&job, opstest::kServerPassword, kKeyLabel,
                                                    (folder + "/r.p15").c_str(), OnStep));
         }},
        {"host key", {"h.p15"},
         [](const std::string &folder) {
             CertJobRecord job = opscerts::FilledJob("another-user.test");
             return Ended(job,
                          CreateHostKey(&job, opstest::kServerPassword, kKeyLabel,
                                        (folder + "/h.p15").c_str(), OnStep),
                          true);
         }},
        {"server", {"s.p15"},
         [](const std::string &folder) {
             CertJobRecord job = opscerts::FilledJob("another-user.test");
             return Ended(job, CreateServerCertificate(
                                   &job, opstest::kServerPassword, kKeyLabel,
                                   (folder + "/s.p15").c_str(), opstest::kCaPassword, kKeyLabel,
                                   Input("ca.p15").c_str(), OnStep));
         }},
        {"import", {"i.p15"},
         [](const std::string &folder) {
             CertJobRecord job = opscerts::FilledJob("another-user.test");
             return Ended(job, ImportSignedCertificate(&job, Input("req.p15").c_str(),
                                                       Input("signed.pem").c_str(),
                                                       (folder + "/i.p15").c_str(), OnStep));
         }},
    };
    return jobs;
}

// The file system as a test has it, without some of its features, while
// this lives.
class Lacking {
public:
    explicit Lacking(unsigned lacks) { fileseams::SetLacks(lacks); }
    ~Lacking() { fileseams::SetLacks(0); }
    Lacking(const Lacking &) = delete;
    Lacking &operator=(const Lacking &) = delete;
};

// Of the files in the folder that the ordinary user can open to read, the
// ones that are the superuser's, that hold the text given (when one is) and
// that hold a private key under the CA root password.
struct Readable {
    std::vector<std::string> superusers, holdingText, holdingKey;
};

Readable ReadableByTheUser(const std::string &folder, const std::string &text = {})
{
    const auto found = filetest::RunAsOrdinaryUser([&] {
        std::vector<std::string> superusers, holdingText, holdingKey;
        std::error_code ignored;
        for (const auto &item : fs::directory_iterator(folder, ignored)) {
            const std::string path = item.path().string();
            const std::string name = item.path().filename().string();
            const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (st.st_uid == 0)
                superusers.push_back(name);
            std::ifstream in(path, std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            if (!text.empty() && bytes.find(text) != std::string::npos)
                holdingText.push_back(name);
            if (opscerts::LoadKey(path, opstest::kCaPassword) != CRYPT_ERROR)
                holdingKey.push_back(name);
        }
        std::vector<std::string> lines;
        for (const auto *list : {&superusers, &holdingText, &holdingKey}) {
            std::string line;
            for (const std::string &name : *list)
                line += name + "/";
            lines.push_back(line);
        }
        return Pack(lines);
    });
    Readable readable;
    if (!found) {
        ADD_FAILURE() << "the ordinary user could not look at " << folder;
        return readable;
    }
    const std::vector<std::string> lines = Unpack(*found);
    std::vector<std::string> *lists[] = {&readable.superusers, &readable.holdingText,
                                         &readable.holdingKey};
    for (size_t i = 0; i < lines.size() && i < std::size(lists); ++i) {
        std::stringstream names(lines[i]);
        for (std::string name; std::getline(names, name, '/');)
            lists[i]->push_back(name);
    }
    return readable;
}

using Names = std::vector<std::string>;

class AnotherUser : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        opscerts::UseUtc();
        ASSERT_EQ(opstest::StartCryptLibrary(), 0);
        Input("ca.p15");
    }

    void SetUp() override
    {
        if (!Privileged())
            GTEST_SKIP() << "another user's links and folders can only be made by the superuser";
        if (const std::string why = OrdinaryUserUnavailable(); !why.empty())
            GTEST_SKIP() << why;
    }

    void TearDown() override { onStep = nullptr; }
};

// The server job's CA root key file named through another user's link in a
// shared folder (sticky, everyone may write), and its new key file that
// very CA root key file by its own name: the link is not followed for the
// read either, so the job stops at the CA root key, and the CA root key
// file keeps its bytes; nothing is made in either folder.
TEST_F(AnotherUser, TheirLinkToTheCaRootKeyFileIsNotReadThrough)
{
    for (const bool superuser : {false, true}) {
        SCOPED_TRACE(superuser ? "the superuser" : "the ordinary user");
        const TempDir dir;
        const std::string home = dir.file("home");
        const std::string shared = dir.file("shared");
        fs::create_directory(home);
        fs::create_directory(shared);
        chmod(dir.path().c_str(), 0755);
        chmod(shared.c_str(), 01777);
        const std::string caKeyFile = home + "/ca.p15";
        opstest::WriteFile(caKeyFile, opstest::ReadFile(Input("ca.p15")));
        chmod(caKeyFile.c_str(), 0600);
        GiveToOrdinaryUser(home);
        const std::string link = shared + "/ca.p15";
        fs::create_symlink(caKeyFile, link);
        ASSERT_EQ(lchown(link.c_str(), kAnotherUser, kAnotherUser), 0);
        const auto homeBefore = Look(home);
        const auto sharedBefore = Look(shared);

        const auto outcome = RunAs(superuser, [&] {
            CertJobRecord job = opscerts::FilledJob("another-user.test");
            Ended(job, CreateServerCertificate(&job, opstest::kServerPassword, kKeyLabel,
                                               caKeyFile.c_str(), opstest::kCaPassword,
                                               kKeyLabel, link.c_str(), nullptr));
            return Outcome(job);
        });
        ASSERT_TRUE(outcome.has_value());
        const Result result = ParseOutcome(*outcome);
        EXPECT_EQ(result.status, CRYPT_ERROR_PERMISSION) << result.message;
        EXPECT_EQ(result.message, "Error Getting Private Key, code: -21");
        EXPECT_EQ(Look(home), homeBefore);
        EXPECT_EQ(Look(shared), sharedBefore);
    }
}

// The superuser's jobs in another user's folder (theirs to write, as a
// home folder is), where that user, while the job runs, swaps every hidden
// file of the job there for a link to a file of the superuser's elsewhere.
// The job makes its new files under hidden names and copies the earlier
// files aside (no unnamed files, no hard links here). The job fails; the
// superuser's file keeps its bytes, mode and owner; the user's files keep
// theirs; and nothing the user can read there is the superuser's or holds
// the superuser's file.
TEST_F(AnotherUser, HiddenFilesSwappedForLinksDuringTheSuperusersJob)
{
    const std::string secretText = "the superuser's own secret\n";
    for (const mode_t folderMode : {0755, 0700}) {
        for (const ReportingJob &job : ReportingJobs()) {
            SCOPED_TRACE(std::string(job.kind) + " job, their folder of mode " +
                         (folderMode == 0755 ? "0755" : "0700"));
            const TempDir dir;
            chmod(dir.path().c_str(), 0755);
            const std::string theirs = dir.file("theirs");
            const std::string secret = dir.file("secret");
            fs::create_directory(theirs);
            for (const std::string &file : job.files) {
                std::ofstream(theirs + "/" + file) << "their earlier " << file << "\n";
                chmod((theirs + "/" + file).c_str(), 0644);
            }
            chmod(theirs.c_str(), folderMode);
            GiveToOrdinaryUser(theirs);
            std::ofstream(secret) << secretText;
            chmod(secret.c_str(), 0600);
            const auto theirsBefore = Look(theirs);
            const Facts secretBefore = Look(dir.path()).at("secret");

            const Lacking lacking(fileseams::kNoUnnamedFiles | fileseams::kNoHardLinks);
            int swapped = 0;
            onStep = [&](int32_t) {
                const auto made = filetest::RunAsOrdinaryUser([&] {
                    int count = 0;
                    std::error_code ignored;
                    for (const auto &item : fs::directory_iterator(theirs, ignored)) {
                        const std::string path = item.path().string();
                        struct stat st {};
                        if (!item.path().filename().string().starts_with(".part-") ||
                            lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                            continue;
                        if (unlink(path.c_str()) == 0 && symlink(secret.c_str(), path.c_str()) == 0)
                            ++count;
                    }
                    return std::to_string(count);
                });
                swapped += made ? std::stoi(*made) : 0;
            };
            const Result result = job.run(theirs);
            onStep = nullptr;

            EXPECT_GT(swapped, 0) << "the job's hidden files were never there to swap";
            EXPECT_LT(result.status, 0) << result.message;
            EXPECT_EQ(Look(dir.path()).at("secret"), secretBefore);
            const auto theirsAfter = Look(theirs);
            for (const std::string &file : job.files) {
                ASSERT_TRUE(theirsAfter.contains(file)) << file;
                EXPECT_EQ(theirsAfter.at(file), theirsBefore.at(file)) << file;
            }
            const Readable readable = ReadableByTheUser(theirs, secretText);
            EXPECT_EQ(readable.superusers, Names{});
            EXPECT_EQ(readable.holdingText, Names{});
            EXPECT_EQ(readable.holdingKey, Names{});
        }
    }
}

// The superuser's CA root job in a shared folder of the superuser's, where
// another user makes empty files under the job's two names before the job
// or while it runs. Before: their files are refused as another user's
// files in a shared folder are, and nothing is made. During: the names
// were free when the job looked, so the job runs, and its end finds them
// taken and fails; their files stay theirs, empty, and no file there that
// they can read holds the CA root key.
TEST_F(AnotherUser, TheirNamesInASharedFolderBeforeOrDuringTheSuperusersJob)
{
    for (const int plantAt : {0, 2}) {
        SCOPED_TRACE(plantAt == 0 ? "before the job" : "during the job");
        const TempDir dir;
        chmod(dir.path().c_str(), 0755);
        const std::string shared = dir.file("shared");
        fs::create_directory(shared);
        chmod(shared.c_str(), 01777);
        const auto plant = [&] {
            const auto planted = filetest::RunAsOrdinaryUser([&] {
                for (const char *name : {"ca.p15", "ca.crt"}) {
                    const UniqueFd fd(open((shared + "/" + name).c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
                    if (!fd.valid() || fchmod(fd.get(), 0644) != 0)
                        return Why(name);
                }
                return std::string("planted");
            });
            EXPECT_EQ(planted.value_or("no child"), "planted");
        };
        if (plantAt == 0)
            plant();
        const auto before = Look(shared);
        onStep = [&](int32_t step) {
            if (step == plantAt)
                plant();
        };
        const Result result = ReportingJobs().front().run(shared);
        onStep = nullptr;

        const auto after = Look(shared);
        if (plantAt == 0) {
            EXPECT_EQ(result.status, CRYPT_ERROR_PERMISSION) << result.message;
            EXPECT_EQ(result.message, "Error Opening file " + shared + "/ca.p15\n code: -21");
            EXPECT_EQ(after, before);
        } else {
            EXPECT_LT(result.status, 0) << result.message;
            EXPECT_EQ(result.message, "Error Writing file , code: -42");
            ASSERT_EQ(after.size(), 2u);
            for (const char *name : {"ca.p15", "ca.crt"}) {
                ASSERT_TRUE(after.contains(name)) << name;
                const Facts &theirs = after.at(name);
                EXPECT_EQ(theirs.owner, OrdinaryUserId()) << name;
                EXPECT_EQ(theirs.entry.type, 'f') << name;
                EXPECT_EQ(theirs.entry.mode, 0644u) << name;
                EXPECT_TRUE(theirs.entry.bytes.empty()) << name;
            }
        }
        EXPECT_EQ(ReadableByTheUser(shared).holdingKey, Names{});
    }
}

}  // namespace
