// A second program at the worst moment, and a file system that lacks a
// feature, for the tests: a library preloaded into a program that runs a
// job, standing between the job and the file system. What it does comes
// from the environment:
//
//   SECOND_PROGRAM_ACT  one or more of these, separated by commas:
//     "save"        at the first rename, exchange or removal that involves
//                   the name after a switch was made to fail (see below),
//                   just before it, another program saves a new file under
//                   the name (SECOND_PROGRAM_TEXT its bytes)
//     "save-twice"  ... and saves again, with "2" added to its text, just
//                   before the next such call
//     "recreate"    ... the other program removes the name and makes a new
//                   file there, which shows the inode number just freed (as
//                   a file system may give it)
//     "edit"        ... the other program appends SECOND_PROGRAM_TEXT to the
//                   file at the name, in place (same inode)
//     "overwrite"   ... it writes SECOND_PROGRAM_TEXT over the start of that
//                   file, in place, its size unchanged
//     "no-exchange"      a file system without an exchange of two names:
//                        such a rename fails with EINVAL
//     "no-rename-flags"  neither exchange nor no-replace
//     "no-unnamed"       no file without a name: O_TMPFILE fails with
//                        EOPNOTSUPP
//     "no-hard-links"    no second name for an existing file: linkat fails
//                        with EMLINK (as for a file that has too many)
//     "short-names"      names in the folder SHORT_NAMES_DIR are limited to
//                        SHORT_NAMES_MAX bytes: pathconf tells that limit,
//                        and a longer name there fails with ENAMETOOLONG, as
//                        on a file system with that limit
//     "slow-flush"       every fsync takes SLOW_FLUSH_MS milliseconds more
//   SECOND_PROGRAM_FAIL_SWITCH  N: the Nth rename, exchange or link onto a
//                       name that is not hidden (not starting with ".")
//                       fails with EIO, as a switch of a commit would
//   SECOND_PROGRAM_NAME the target's own name in its folder
//   SECOND_PROGRAM_TRACE  "1": every rename, link, creation and removal is
//                       logged with its names
//   SECOND_PROGRAM_TRACE_FLUSHES  "1": with the trace, every flush (fsync)
//                       is logged too, as "flush folder NAME" or "flush file
//                       NAME" (an unnamed file shows as "#NUMBER (deleted)")
//   SECOND_PROGRAM_KILL_AT  N: just before the Nth rename, link, creation,
//                       removal or flush, the program is killed (SIGKILL),
//                       as a crash or a kill at that moment would end it; the
//                       steps are counted as the trace with flushes logs them
//   SECOND_PROGRAM_KILL_AFTER  N: ... just after the Nth step instead
//   SECOND_PROGRAM_LOG  a file that gets one line for each thing done
//
// Everything else goes to the system unchanged.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Settings {
    std::set<std::string> acts;
    std::string name;
    std::string text;
    std::string log;
    int failSwitch = 0;
    bool trace = false;
    bool traceFlushes = false;
    long killAt = 0;
    long killAfter = 0;
    long slowFlushMs = 0;
    dev_t shortDevice = 0;
    ino_t shortInode = 0;
    long shortMax = 0;
    bool Has(const char *act) const { return acts.count(act) != 0; }
};

const Settings &Get()
{
    static const Settings settings = [] {
        Settings s;
        if (const char *act = getenv("SECOND_PROGRAM_ACT")) {
            std::stringstream list(act);
            std::string item;
            while (std::getline(list, item, ','))
                s.acts.insert(item);
        }
        if (const char *name = getenv("SECOND_PROGRAM_NAME"))
            s.name = name;
        if (const char *text = getenv("SECOND_PROGRAM_TEXT"))
            s.text = text;
        if (const char *log = getenv("SECOND_PROGRAM_LOG"))
            s.log = log;
        if (const char *fail = getenv("SECOND_PROGRAM_FAIL_SWITCH"))
            s.failSwitch = atoi(fail);
        if (const char *trace = getenv("SECOND_PROGRAM_TRACE"))
            s.trace = std::strcmp(trace, "1") == 0;
        if (const char *flushes = getenv("SECOND_PROGRAM_TRACE_FLUSHES"))
            s.traceFlushes = std::strcmp(flushes, "1") == 0;
        if (const char *kill = getenv("SECOND_PROGRAM_KILL_AT"))
            s.killAt = strtol(kill, nullptr, 10);
        if (const char *kill = getenv("SECOND_PROGRAM_KILL_AFTER"))
            s.killAfter = strtol(kill, nullptr, 10);
        if (const char *slow = getenv("SLOW_FLUSH_MS"))
            s.slowFlushMs = strtol(slow, nullptr, 10);
        const char *dir = getenv("SHORT_NAMES_DIR");
        const char *max = getenv("SHORT_NAMES_MAX");
        struct stat st;
        if (dir != nullptr && max != nullptr &&
            syscall(SYS_newfstatat, AT_FDCWD, dir, &st, 0) == 0) {
            s.shortDevice = st.st_dev;
            s.shortInode = st.st_ino;
            s.shortMax = strtol(max, nullptr, 10);
        }
        return s;
    }();
    return settings;
}

void Log(const std::string &line)
{
    const Settings &s = Get();
    if (s.log.empty())
        return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, s.log.c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
        // Nothing to be done: the test sees the line missing.
    }
    close(fd);
}

void Trace(const std::string &line)
{
    if (Get().trace)
        Log("trace " + line);
}

long steps = 0;

void Kill() { syscall(SYS_kill, syscall(SYS_getpid), SIGKILL); }

// One step that the trace logs (a flush among them): counted, and the
// program killed just before the step that SECOND_PROGRAM_KILL_AT names.
void Step(const std::string &line, bool flush = false)
{
    const Settings &s = Get();
    if (++steps == s.killAt)
        Kill();
    if (!flush || s.traceFlushes)
        Trace(line);
}

// The step is done: the program is killed after the step that
// SECOND_PROGRAM_KILL_AFTER names. Gives the step's result.
long Done(long result)
{
    if (steps == Get().killAfter)
        Kill();
    return result;
}

std::string Leaf(const char *name)
{
    if (name == nullptr)
        return "";
    const char *slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The inode number the "recreate" act gives the new file, as a file system
// that handed it the number just freed would.
struct Renumbered {
    bool set = false;
    dev_t device = 0;
    ino_t real = 0;
    ino_t shown = 0;
} renumbered;

void Renumber(struct stat *st)
{
    if (renumbered.set && st->st_dev == renumbered.device && st->st_ino == renumbered.real)
        st->st_ino = renumbered.shown;
}

// After a failed switch, the other program acts at the calls that involve
// the name: once, or twice for "save-twice".
bool armed = false;
int acted = 0;

void Save(int folder, const std::string &text, const std::string &when)
{
    const Settings &s = Get();
    // Saved whole: written beside the name, then renamed over it.
    const char *beside = ".second-program";
    const int fd = static_cast<int>(syscall(SYS_openat, folder, beside,
                                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const bool ok = fd >= 0 && WriteAll(fd, text) && syscall(SYS_fsync, fd) == 0;
    if (fd >= 0)
        close(fd);
    if (ok && syscall(SYS_renameat2, folder, beside, folder, s.name.c_str(), 0) == 0)
        Log("saved " + s.name + " " + when);
    else
        Log("could not save " + s.name + " " + when);
}

void SecondProgram(int folder, const char *from, const char *to, unsigned flags)
{
    const Settings &s = Get();
    const bool saveTwice = s.Has("save-twice");
    const int times = saveTwice ? 2 : 1;
    if (!armed || acted >= times ||
        !(s.Has("save") || saveTwice || s.Has("recreate") || s.Has("edit") || s.Has("overwrite")))
        return;
    if (s.name != Leaf(from) && s.name != Leaf(to))
        return;
    ++acted;
    const std::string when =
        to == nullptr ? "before the removal of " + Leaf(from)
                      : std::string("before ") +
                            ((flags & RENAME_EXCHANGE) != 0    ? "an exchange"
                             : (flags & RENAME_NOREPLACE) != 0 ? "a no-replace rename"
                                                               : "a plain rename") +
                            " of " + Leaf(from) + " and " + Leaf(to);
    if (s.Has("save") || saveTwice) {
        Save(folder, acted == 1 ? s.text : s.text + "2", when);
        return;
    }
    if (s.Has("recreate")) {
        // Removed, then made anew.
        struct stat before {}, after {};
        syscall(SYS_newfstatat, folder, s.name.c_str(), &before, AT_SYMLINK_NOFOLLOW);
        syscall(SYS_unlinkat, folder, s.name.c_str(), 0);
        const int fd = static_cast<int>(syscall(SYS_openat, folder, s.name.c_str(),
                                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const bool ok = fd >= 0 && WriteAll(fd, s.text) && fstat(fd, &after) == 0;
        if (fd >= 0)
            close(fd);
        Log((ok ? "made " + s.name + " anew " : "could not make " + s.name + " anew ") + when);
        if (!ok)
            return;
        // The system may have given it the freed inode itself; else the
        // number is shown as if it had.
        if (after.st_ino != before.st_ino)
            renumbered = {true, after.st_dev, after.st_ino, before.st_ino};
        Log("the new file shows the inode number of the job's file");
        return;
    }
    const int fd = static_cast<int>(syscall(
        SYS_openat, folder, s.name.c_str(),
        O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (s.Has("edit") ? O_APPEND : 0), 0));
    struct stat before {}, after {};
    const bool ok = fd >= 0 && fstat(fd, &before) == 0 && WriteAll(fd, s.text) &&
                    fstat(fd, &after) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        Log("could not edit " + s.name + " " + when);
        return;
    }
    Log("edited " + s.name + " in place " + when);
    // An edit that leaves the size and the modification time as they were
    // cannot be told from the file as the job left it.
    if (before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
        before.st_mtim.tv_nsec == after.st_mtim.tv_nsec)
        Log("the edit left the size and the time as they were");
}

// Whether this rename, exchange or link onto a plain name is the switch
// that fails.
bool FailsAsSwitch(const char *to, const std::string &what)
{
    const Settings &s = Get();
    static int switches = 0;
    if (s.failSwitch <= 0 || Leaf(to).starts_with("."))
        return false;
    if (++switches != s.failSwitch)
        return false;
    Log("failed the switch to " + Leaf(to) + " (" + what + ")");
    armed = true;
    errno = EIO;
    return true;
}

// Whether the name, relative to the folder, is too long for the folder
// with the short limit.
bool TooLong(int folder, const char *name)
{
    const Settings &s = Get();
    if (!s.Has("short-names") || name == nullptr)
        return false;
    const char *slash = std::strrchr(name, '/');
    const char *leaf = slash != nullptr ? slash + 1 : name;
    if (static_cast<long>(std::strlen(leaf)) <= s.shortMax)
        return false;
    struct stat st;
    long rc;
    if (slash != nullptr) {
        const std::string parent = slash == name ? "/" : std::string(name, slash);
        rc = syscall(SYS_newfstatat, folder, parent.c_str(), &st, 0);
    } else {
        rc = syscall(SYS_newfstatat, folder, ".", &st, 0);
    }
    if (rc != 0 || st.st_dev != s.shortDevice || st.st_ino != s.shortInode)
        return false;
    Log("refused a name of " + std::to_string(std::strlen(leaf)) + " bytes");
    errno = ENAMETOOLONG;
    return true;
}

bool ShortFolder(int fd)
{
    const Settings &s = Get();
    struct stat st;
    return s.Has("short-names") && fd >= 0 && fstat(fd, &st) == 0 &&
           st.st_dev == s.shortDevice && st.st_ino == s.shortInode;
}

std::string FlagsText(unsigned flags)
{
    return (flags & RENAME_EXCHANGE) != 0    ? "exchange"
           : (flags & RENAME_NOREPLACE) != 0 ? "no-replace rename"
                                             : "rename";
}

int Rename(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags)
{
    if (TooLong(fromFolder, from) || TooLong(toFolder, to))
        return -1;
    const Settings &s = Get();
    if (flags != 0 && (s.Has("no-rename-flags") ||
                       (s.Has("no-exchange") && (flags & RENAME_EXCHANGE) != 0))) {
        Log("refused " + std::string((flags & RENAME_EXCHANGE) != 0 ? "an exchange"
                                                                      : "a no-replace rename") +
            " of " + Leaf(from) + " and " + Leaf(to));
        errno = EINVAL;
        return -1;
    }
    if (FailsAsSwitch(to, FlagsText(flags)))
        return -1;
    if (fromFolder == toFolder)
        SecondProgram(toFolder, from, to, flags);
    Step(FlagsText(flags) + " " + Leaf(from) + " " + Leaf(to));
    return static_cast<int>(Done(syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags)));
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

int Open(int folder, const char *name, int flags, mode_t mode)
{
    if (TooLong(folder, name))
        return -1;
    if ((flags & O_TMPFILE) == O_TMPFILE && Get().Has("no-unnamed")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE)
        return static_cast<int>(syscall(SYS_openat, folder, name, flags, mode));
    Step(((flags & O_TMPFILE) == O_TMPFILE ? "create unnamed in " : "create ") + Leaf(name));
    return static_cast<int>(Done(syscall(SYS_openat, folder, name, flags, mode)));
}

// What a flush is of: "folder NAME" or "file NAME", the name as the system
// shows the descriptor's path.
std::string FlushText(int fd)
{
    struct stat st;
    const bool folder = syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode);
    char path[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, self.c_str(), path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return std::string("flush ") + (folder ? "folder " : "file ") + Leaf(path);
}

void Slow()
{
    const long ms = Get().slowFlushMs;
    if (!Get().Has("slow-flush") || ms <= 0)
        return;
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" {

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags)
{
    return Rename(fromFolder, from, toFolder, to, flags);
}

int renameat(int fromFolder, const char *from, int toFolder, const char *to)
{
    return Rename(fromFolder, from, toFolder, to, 0);
}

int rename(const char *from, const char *to) { return Rename(AT_FDCWD, from, AT_FDCWD, to, 0); }

int openat(int folder, const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Open(folder, name, flags, mode);
}

int open(const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Open(AT_FDCWD, name, flags, mode);
}

int fstatat(int folder, const char *name, struct stat *st, int flags)
{
    if (TooLong(folder, name))
        return -1;
    const int rc = static_cast<int>(syscall(SYS_newfstatat, folder, name, st, flags));
    if (rc == 0)
        Renumber(st);
    return rc;
}

int fstat(int fd, struct stat *st)
{
    const int rc = static_cast<int>(syscall(SYS_fstat, fd, st));
    if (rc == 0)
        Renumber(st);
    return rc;
}

int statx(int folder, const char *name, int flags, unsigned mask, struct statx *st)
{
    if (TooLong(folder, name))
        return -1;
    const int rc = static_cast<int>(syscall(SYS_statx, folder, name, flags, mask, st));
    if (rc == 0 && renumbered.set && st->stx_ino == renumbered.real)
        st->stx_ino = renumbered.shown;
    return rc;
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    if (TooLong(fromFolder, from) || TooLong(toFolder, to))
        return -1;
    const bool unnamed = std::strncmp(from, "/proc/self/fd/", 14) == 0 || (flags & AT_EMPTY_PATH) != 0;
    if (!unnamed && Get().Has("no-hard-links")) {
        Log("refused a second name for " + Leaf(from));
        errno = EMLINK;
        return -1;
    }
    if (FailsAsSwitch(to, "link"))
        return -1;
    Step("link " + (unnamed ? std::string("an unnamed file") : Leaf(from)) + " " + Leaf(to));
    return static_cast<int>(Done(syscall(SYS_linkat, fromFolder, from, toFolder, to, flags)));
}

int unlinkat(int folder, const char *name, int flags)
{
    if (TooLong(folder, name))
        return -1;
    SecondProgram(folder, name, nullptr, 0);
    Step("remove " + Leaf(name));
    return static_cast<int>(Done(syscall(SYS_unlinkat, folder, name, flags)));
}

int faccessat(int folder, const char *name, int how, int flags)
{
    if (TooLong(folder, name))
        return -1;
    return static_cast<int>(syscall(SYS_faccessat2, folder, name, how, flags));
}

ssize_t readlinkat(int folder, const char *name, char *buffer, size_t size)
{
    if (TooLong(folder, name))
        return -1;
    return syscall(SYS_readlinkat, folder, name, buffer, size);
}

int fsync(int fd)
{
    Step(FlushText(fd), true);
    Slow();
    return static_cast<int>(Done(syscall(SYS_fsync, fd)));
}

long fpathconf(int fd, int name)
{
    if (name == _PC_NAME_MAX && ShortFolder(fd)) {
        Log("told the limit on names, " + std::to_string(Get().shortMax));
        return Get().shortMax;
    }
    using Real = long (*)(int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fpathconf"));
    return real(fd, name);
}

long pathconf(const char *path, int name)
{
    if (name == _PC_NAME_MAX && Get().Has("short-names")) {
        struct stat st;
        if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) == 0 &&
            st.st_dev == Get().shortDevice && st.st_ino == Get().shortInode) {
            Log("told the limit on names, " + std::to_string(Get().shortMax));
            return Get().shortMax;
        }
    }
    using Real = long (*)(const char *, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pathconf"));
    return real(path, name);
}

}  // extern "C"
