// Keeping a job's files until it has succeeded, and writing a file beside its
// target. Both use short names of their own in the target's folder
// (".kept-" or ".part-" and eight random characters), so that a target of any
// length the file system takes can be handled.
#include "job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace {

// The innermost KeptFiles alive on this thread.
thread_local KeptFiles *innermost = nullptr;

std::atomic<bool> copyForTesting{false};

std::string FolderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The same directory entry however its path is spelled: the real path of its
// folder and its own name.
std::string Identity(const std::string &path)
{
    char *folder = realpath(FolderOf(path).c_str(), nullptr);
    if (folder == nullptr)
        return path;
    std::string identity = folder;
    std::free(folder);
    if (identity != "/")
        identity += '/';
    return identity + NameOf(path);
}

// A name in folder that is likely not taken yet.
std::string Candidate(const std::string &folder, const char *prefix)
{
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string name = folder + "/" + prefix;
    for (int i = 0; i < 8; ++i)
        name += kDigits[generator() % (sizeof kDigits - 1)];
    return name;
}

// Creates a new file of that mode (less the umask) in folder; its name goes
// to *name. -1 when no file can be made there.
int CreateUnique(const std::string &folder, const char *prefix, mode_t mode, std::string *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = Candidate(folder, prefix);
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            *name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool WriteAll(int fd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Makes a renamed entry durable (best effort).
void SyncFolder(const std::string &folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The errors of a file system that makes no hard links.
bool NoHardLinks(int error)
{
    return error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOSYS || error == EXDEV;
}

// A copy of the regular file at path under a new name beside it, made
// owner-only and flushed to disk. Empty when it cannot be made.
std::string CopyBeside(const std::string &path)
{
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return {};
    std::string name;
    const int out = CreateUnique(FolderOf(path), ".kept-", 0600, &name);
    bool copied = out >= 0;
    unsigned char buffer[16384];
    while (copied) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = WriteAll(out, buffer, static_cast<size_t>(got));
    }
    close(in);
    if (out >= 0) {
        copied = fsync(out) == 0 && copied;
        copied = close(out) == 0 && copied;
        if (!copied)
            unlink(name.c_str());
    }
    return copied ? name : std::string();
}

}  // namespace

void SetKeptFilesCopyForTesting(bool copy) { copyForTesting.store(copy); }

// ---- KeptFiles ------------------------------------------------------------------

KeptFiles::KeptFiles() : outer_(innermost) { innermost = this; }

KeptFiles::~KeptFiles()
{
    if (!committed_)
        PutBack();
    innermost = outer_;
}

bool KeptFiles::Holds(const std::string &identity) const
{
    for (const KeptFiles *files = this; files != nullptr; files = files->outer_)
        for (const Entry &entry : files->entries_)
            if (entry.identity == identity)
                return true;
    return false;
}

bool KeptFiles::Keep(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return true;  // names no file; the write itself fails
    if (!KeepEntry(path))
        return false;
    // Writers that follow a link replace the file it leads to.
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    char *resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return true;  // a link that leads nowhere
    const std::string target = resolved;
    std::free(resolved);
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;  // no writer replaces what is not a file
    return KeepEntry(target);
}

bool KeptFiles::KeepEntry(const std::string &path)
{
    Entry entry;
    entry.path = path;
    entry.identity = Identity(path);
    if (Holds(entry.identity))
        return true;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        entries_.push_back(std::move(entry));  // nothing there: removed again
        return true;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return false;

    // A second name for the same file: the writers replace the name, never
    // the file's contents, so the kept file stays as it is.
    int error = EPERM;
    if (!copyForTesting.load()) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = Candidate(FolderOf(path), ".kept-");
            if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), 0) == 0) {
                entry.kept = std::move(name);
                entries_.push_back(std::move(entry));
                return true;
            }
            error = errno;
            if (error != EEXIST)
                break;
        }
    }
    if (!NoHardLinks(error) || !S_ISREG(st.st_mode))
        return false;
    entry.kept = CopyBeside(path);
    if (entry.kept.empty())
        return false;
    entry.copied = true;
    entry.mode = st.st_mode & 07777;
    entries_.push_back(std::move(entry));
    return true;
}

void KeptFiles::Commit()
{
    committed_ = true;
    if (outer_ != nullptr) {
        for (Entry &entry : entries_)
            outer_->entries_.push_back(std::move(entry));
    } else {
        for (const Entry &entry : entries_)
            if (!entry.kept.empty())
                unlink(entry.kept.c_str());
    }
    entries_.clear();
}

void KeptFiles::PutBack()
{
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->kept.empty()) {
            unlink(it->path.c_str());
            continue;
        }
        // Never replaced: the two names are one file, and renaming one over
        // the other would leave both.
        struct stat kept, now;
        if (lstat(it->kept.c_str(), &kept) == 0 && lstat(it->path.c_str(), &now) == 0 &&
            kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) {
            unlink(it->kept.c_str());
            continue;
        }
        if (it->copied)
            chmod(it->kept.c_str(), it->mode);
        // Should this fail, the file stays under its kept name.
        if (rename(it->kept.c_str(), it->path.c_str()) == 0)
            SyncFolder(FolderOf(it->path));
    }
    entries_.clear();
}

// ---- NewFile ------------------------------------------------------------------

NewFile::~NewFile() { Discard(); }

void NewFile::Discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!name_.empty())
        unlink(name_.c_str());
    name_.clear();
}

bool NewFile::Create(const char *path, Mode mode)
{
    Discard();
    if (path == nullptr || path[0] == '\0')
        return false;
    target_ = path;
    if (char *resolved = realpath(path, nullptr)) {
        target_ = resolved;
        std::free(resolved);
    }
    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return false;
    // A new name gets what the folder and the umask give a new file, learnt
    // from the file made here; it is owner-only until it is complete.
    const bool ownerOnly = mode == Mode::OwnerOnly;
    fd_ = CreateUnique(FolderOf(target_), ".part-", ownerOnly || exists ? 0600 : 0666, &name_);
    if (fd_ < 0)
        return false;
    struct stat made;
    if (fstat(fd_, &made) != 0 || fchmod(fd_, 0600) != 0) {
        Discard();
        return false;
    }
    mode_ = ownerOnly ? 0600 : exists ? (st.st_mode & 07777) : (made.st_mode & 07777);
    written_ = true;
    return true;
}

bool NewFile::Write(const void *data, size_t length)
{
    written_ = written_ && fd_ >= 0 &&
               WriteAll(fd_, static_cast<const unsigned char *>(data), length);
    return written_;
}

bool NewFile::Finish()
{
    if (fd_ < 0)
        return false;
    bool ok = written_ && fchmod(fd_, mode_) == 0 && fsync(fd_) == 0;
    const int fd = fd_;
    fd_ = -1;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        Discard();
        return false;
    }
    name_.clear();
    SyncFolder(FolderOf(target_));
    return true;
}
