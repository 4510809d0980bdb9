// A second program at the worst moment, for the tests: a library preloaded
// into a program that runs a job, standing between the job and the file
// system. What it does comes from the environment:
//
//   SECOND_PROGRAM_ACT  "save"       just before the job's rename that puts a
//                                    file back or takes its own file away
//                                    (or its removal of the name),
//                                    another program saves a new file under
//                                    the name (SECOND_PROGRAM_TEXT its bytes)
//                       "recreate"   ... the other program removes the
//                                    name and makes a new file there, which
//                                    shows the inode number just freed (as
//                                    a file system may give it)
//                       "edit"       ... the other program appends
//                                    SECOND_PROGRAM_TEXT to the file at the
//                                    name, in place (same inode)
//                       "overwrite"  ... it writes SECOND_PROGRAM_TEXT over the
//                                    start of that file, in place, its size
//                                    unchanged
//                       "no-exchange"      a file system without an exchange
//                                          of two names: such a rename fails
//                                          with EINVAL
//                       "no-rename-flags"  neither exchange nor no-replace
//                       "short-names"      names in the folder SHORT_NAMES_DIR
//                                          are limited to SHORT_NAMES_MAX bytes:
//                                          pathconf tells that limit, and a
//                                          longer name there fails with
//                                          ENAMETOOLONG, as on a file system
//                                          with that limit
//   SECOND_PROGRAM_NAME the target's own name in its folder ("save",
//                       "recreate", "edit", "overwrite")
//   SECOND_PROGRAM_LOG  a file that gets one line for each thing done
//
// Everything else goes to the system unchanged.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Act { None, Save, Recreate, Edit, Overwrite, NoExchange, NoRenameFlags, ShortNames };

struct Settings {
    Act act = Act::None;
    std::string name;
    std::string text;
    std::string log;
    dev_t shortDevice = 0;
    ino_t shortInode = 0;
    long shortMax = 0;
};

const Settings &Get()
{
    static const Settings settings = [] {
        Settings s;
        const char *act = getenv("SECOND_PROGRAM_ACT");
        const std::string a = act != nullptr ? act : "";
        s.act = a == "save"              ? Act::Save
                : a == "recreate"        ? Act::Recreate
                : a == "edit"            ? Act::Edit
                : a == "overwrite"       ? Act::Overwrite
                : a == "no-exchange"     ? Act::NoExchange
                : a == "no-rename-flags" ? Act::NoRenameFlags
                : a == "short-names"     ? Act::ShortNames
                                         : Act::None;
        if (const char *name = getenv("SECOND_PROGRAM_NAME"))
            s.name = name;
        if (const char *text = getenv("SECOND_PROGRAM_TEXT"))
            s.text = text;
        if (const char *log = getenv("SECOND_PROGRAM_LOG"))
            s.log = log;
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

bool IsKept(const char *name) { return std::strncmp(name, ".kept-", 6) == 0; }

// The other program, once, at the first rename that puts a file back at the
// name or takes the job's file away from it, or at the name's removal (to
// is then null).
void SecondProgram(int folder, const char *from, const char *to, unsigned flags)
{
    static bool done = false;
    const Settings &s = Get();
    if (done || (s.act != Act::Save && s.act != Act::Recreate && s.act != Act::Edit &&
                 s.act != Act::Overwrite))
        return;
    const bool removal = to == nullptr && s.name == from;
    const bool exchange =
        to != nullptr && (flags & RENAME_EXCHANGE) != 0 && (s.name == from || s.name == to);
    const bool back = to != nullptr && s.name == to && IsKept(from);
    const bool away = to != nullptr && s.name == from && IsKept(to);
    if (!exchange && !back && !away && !removal)
        return;
    done = true;
    const std::string when =
        removal ? std::string("before the removal of ") + from
                : std::string("before ") +
                      ((flags & RENAME_EXCHANGE) != 0    ? "an exchange"
                       : (flags & RENAME_NOREPLACE) != 0 ? "a no-replace rename"
                                                         : "a plain rename") +
                      " of " + from + " and " + to;
    if (s.act == Act::Save) {
        // Saved whole: written beside the name, then renamed over it.
        const char *beside = ".second-program";
        const int fd = static_cast<int>(syscall(SYS_openat, folder, beside,
                                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const bool ok = fd >= 0 && WriteAll(fd, s.text) && fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        if (ok && syscall(SYS_renameat2, folder, beside, folder, s.name.c_str(), 0) == 0)
            Log("saved " + s.name + " " + when);
        else
            Log("could not save " + s.name + " " + when);
        return;
    }
    if (s.act == Act::Recreate) {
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
        O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (s.act == Act::Edit ? O_APPEND : 0), 0));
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

// Whether the name, relative to the folder, is too long for the folder
// with the short limit.
bool TooLong(int folder, const char *name)
{
    const Settings &s = Get();
    if (s.act != Act::ShortNames || name == nullptr)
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
    return s.act == Act::ShortNames && fd >= 0 && fstat(fd, &st) == 0 &&
           st.st_dev == s.shortDevice && st.st_ino == s.shortInode;
}

int Rename(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags)
{
    if (TooLong(fromFolder, from) || TooLong(toFolder, to))
        return -1;
    const Settings &s = Get();
    if (flags != 0 && (s.act == Act::NoRenameFlags ||
                       (s.act == Act::NoExchange && (flags & RENAME_EXCHANGE) != 0))) {
        Log(std::string("refused ") + ((flags & RENAME_EXCHANGE) != 0 ? "an exchange"
                                                                      : "a no-replace rename") +
            " of " + from + " and " + to);
        errno = EINVAL;
        return -1;
    }
    if (fromFolder == toFolder)
        SecondProgram(toFolder, from, to, flags);
    return static_cast<int>(syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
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
    if (TooLong(folder, name))
        return -1;
    return static_cast<int>(syscall(SYS_openat, folder, name, flags, mode));
}

int open(const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    if (TooLong(AT_FDCWD, name))
        return -1;
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, name, flags, mode));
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

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    if (TooLong(fromFolder, from) || TooLong(toFolder, to))
        return -1;
    return static_cast<int>(syscall(SYS_linkat, fromFolder, from, toFolder, to, flags));
}

int unlinkat(int folder, const char *name, int flags)
{
    if (TooLong(folder, name))
        return -1;
    SecondProgram(folder, name, nullptr, 0);
    return static_cast<int>(syscall(SYS_unlinkat, folder, name, flags));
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

int fchownat(int folder, const char *name, uid_t owner, gid_t group, int flags)
{
    if (TooLong(folder, name))
        return -1;
    return static_cast<int>(syscall(SYS_fchownat, folder, name, owner, group, flags));
}

int fchmodat(int folder, const char *name, mode_t mode, int flags)
{
    if (TooLong(folder, name))
        return -1;
    if (flags == 0)
        return static_cast<int>(syscall(SYS_fchmodat, folder, name, mode));
    using Real = int (*)(int, const char *, mode_t, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fchmodat"));
    return real(folder, name, mode, flags);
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
    if (name == _PC_NAME_MAX && Get().act == Act::ShortNames) {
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
