/*
 * Supplies test helpers for a temporary folder, a snapshot of a folder's entries, and work run
 * with an unprivileged user's rights. When the effective uid is 0, the helpers look up the
 * "nobody" account (with fixed fallback ids) and then do one of two things. Either a forked child
 * drops to that user for good and sends back a string over a pipe, or OrdinaryUserRights switches
 * only the effective ids for as long as it lives. Without root they run the work in place or do
 * nothing. TempDir gives owner rights back before it removes anything.
 */
#include "helper_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace filetest {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string &prefix)
{
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the folder that was
    // made.
    std::string pattern = prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overloads are used throughout so the destructor never throws.
    std::error_code ignored;
    // Give back write permission a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Rights are added before increment() descends, so a folder a test closed is opened in
        // time to be entered, and remove_all can empty it afterwards.
        if (it->is_directory(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The iterator does not visit the top folder itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

// gtest uses this to print an Entry in failure messages; the mode is printed in octal, so 0640
// shows as 640.
void PrintTo(const Entry &e, std::ostream *os)
{
    *os << e.type << " mode " << std::oct << e.mode << std::dec << ", " << e.bytes.size()
        << " bytes" << (e.target.empty() ? "" : " -> " + e.target);
}

std::map<std::string, Entry> Snapshot(const std::string &dir)
{
    std::map<std::string, Entry> entries;
    for (const auto &item : fs::directory_iterator(dir)) {
        const std::string path = item.path().string();
        struct stat st;
        // lstat describes a link itself rather than its target; an entry that vanishes before it
        // can be looked at is skipped.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file type bits.
        Entry e{'?', static_cast<unsigned>(st.st_mode & 07777), {}, {}};
        if (S_ISREG(st.st_mode)) {
            e.type = 'f';
            std::ifstream in(path, std::ios::binary);
            e.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.target = fs::read_symlink(item.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        }
        entries[item.path().filename().string()] = e;
    }
    return entries;
}

bool Privileged() { return geteuid() == 0; }

namespace {

struct OrdinaryUser {
    // These fallback ids are used when there is no "nobody" entry.
    uid_t uid = 65534;
    gid_t gid = 65534;
};

OrdinaryUser Nobody()
{
    OrdinaryUser user;
    if (const struct passwd *entry = getpwnam("nobody")) {
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
    }
    return user;
}

// In a child process: drops for good to the ordinary user; false when the
// process may not.
bool DropToOrdinaryUser()
{
    const OrdinaryUser user = Nobody();
    // Groups and gid must be changed while the process is still root, because after setuid it may
    // not change them. The geteuid check confirms that the drop took effect.
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0 &&
           geteuid() != 0;
}

}  // namespace

void GiveToOrdinaryUser(const std::string &path)
{
    if (!Privileged())
        return;
    const OrdinaryUser user = Nobody();
    std::error_code ignored;
    // lchown changes a link itself and not what it points to.
    if (lchown(path.c_str(), user.uid, user.gid) != 0)
        ADD_FAILURE() << "could not hand " << path << " over";
    // symlink_status keeps a link to a folder from being descended into.
    if (!fs::is_directory(fs::symlink_status(path, ignored)))
        return;
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (lchown(it->path().c_str(), user.uid, user.gid) != 0)
            ADD_FAILURE() << "could not hand " << it->path() << " over";
    }
}

std::string OrdinaryUserUnavailable()
{
    // As a static local, this is computed once per process and every later call returns the cached
    // answer.
    static const std::string reason = [] {
        if (!Privileged())
            return std::string();
        const pid_t child = fork();
        if (child == 0)
            _exit(DropToOrdinaryUser() ? 0 : 1);
        int status = 0;
        // A failed fork or a child that did not exit with 0 both report the reason.
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            return std::string();
        return std::string("the tests run as the superuser, who may write any file, and "
                           "cannot change to an ordinary user here");
    }();
    return reason;
}

namespace {

// Runs work in a child process that drop() has made an ordinary user's, and
// gives what it returned; nullopt when the child could not run it.
std::optional<std::string> RunInChild(const std::function<bool()> &drop,
                                      const std::function<std::string()> &work)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return std::nullopt;
    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(pipeEnds[0]);
        if (!drop())
            _exit(2);
        const std::string result = work();
        size_t sent = 0;
        while (sent < result.size()) {
            const ssize_t n = write(pipeEnds[1], result.data() + sent, result.size() - sent);
            if (n <= 0)
                _exit(3);
            sent += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // The parent closes its write end so that ReadAll sees end-of-file once the child exits;
    // otherwise the read would never end.
    close(pipeEnds[1]);
    // The pipe is read before waitpid, so a child writing more than the pipe holds cannot block
    // forever.
    const std::string result = ReadAll(pipeEnds[0]);
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return result;
}

}  // namespace

std::string OrdinaryUserCannotReach(const std::vector<std::string> &paths)
{
    // Returns the first path that cannot be read, or an empty string when all can. After setuid
    // the real and effective ids match, so access checks the ordinary user.
    const std::optional<std::string> unreachable = RunAsOrdinaryUser([&] {
        for (const std::string &path : paths)
            if (access(path.c_str(), R_OK) != 0)
                return path;
        return std::string();
    });
    if (!unreachable)
        return "could not look as the ordinary user";
    return unreachable->empty() ? std::string()
                                : "the ordinary user cannot reach " + *unreachable +
                                      " (a folder on the way is closed to others)";
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    // A read interrupted by a signal is retried; the loop ends at end-of-file or on any other
    // error.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::optional<std::string> RunInChildProcess(const std::function<std::string()> &work)
{
    return RunInChild([] { return true; }, work);
}

std::optional<std::string> RunAsOrdinaryUser(const std::function<std::string()> &work)
{
    // Without root, work runs in this process and the result is never nullopt.
    if (!Privileged())
        return work();
    return RunInChild(DropToOrdinaryUser, work);
}

uid_t OrdinaryUserId() { return Nobody().uid; }
gid_t OrdinaryGroupId() { return Nobody().gid; }

bool BecomeOrdinaryUser() { return !Privileged() || DropToOrdinaryUser(); }

std::optional<std::string> RunAsOrdinaryUserInGroups(const std::vector<gid_t> &groups,
                                                     const std::function<std::string()> &work)
{
    if (!Privileged())
        return std::nullopt;
    return RunInChild(
        [&groups] {
            const OrdinaryUser user = Nobody();
            // The ordinary user's own group comes first, followed by the requested groups.
            std::vector<gid_t> all{user.gid};
            all.insert(all.end(), groups.begin(), groups.end());
            return setgroups(all.size(), all.data()) == 0 && setgid(user.gid) == 0 &&
                   setuid(user.uid) == 0 && geteuid() != 0;
        },
        work);
}

OrdinaryUserRights::OrdinaryUserRights()
{
    if (!Privileged())
        return;
    const OrdinaryUser user = Nobody();
    // setegid runs before seteuid because once the effective uid is no longer 0 the group could
    // not be changed.
    savedGroup_ = getegid();
    dropped_ = setegid(user.gid) == 0;
    taken_ = dropped_ && seteuid(user.uid) == 0;
}

OrdinaryUserRights::~OrdinaryUserRights()
{
    if (!dropped_)
        return;
    // seteuid(0) comes first, since only with the superuser's rights back can the group be
    // restored.
    if (seteuid(0) != 0 || setegid(savedGroup_) != 0)
        ADD_FAILURE() << "could not take the superuser's rights back";
}

}  // namespace filetest
