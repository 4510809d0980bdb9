// Writing a job's files: where a name leads, keeping each target until the
// job has succeeded, and writing a new file beside its target.
#include "job_files.h"

#include <fcntl.h>
#include <limits.h>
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
std::atomic<FileWriteFault> writeFault{FileWriteFault::None};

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

std::string Join(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The real path of the name's folder and the name's own last part (a link
// there is not followed); empty when the folder cannot be found or the name
// has no last part of its own.
std::string NameIdentity(const std::string &name)
{
    const std::string last = NameOf(name);
    if (last.empty() || last == "." || last == "..")
        return {};
    char *folder = realpath(FolderOf(name).c_str(), nullptr);
    if (folder == nullptr)
        return {};
    std::string identity = Join(folder, last);
    std::free(folder);
    return identity;
}

// A name in folder that is likely not taken yet: the prefix, eight random
// characters and, where the whole fits in a name, "-" and the target's name.
std::string Candidate(const std::string &folder, const char *prefix, const std::string &target)
{
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string name = prefix;
    for (int i = 0; i < 8; ++i)
        name += kDigits[generator() % (sizeof kDigits - 1)];
    if (name.size() + 1 + target.size() <= NAME_MAX)
        name += "-" + target;
    return Join(folder, name);
}

// Creates a new file of that mode (less the umask) beside target; its name
// goes to *name. -1 when no file can be made there.
int CreateBeside(const std::string &target, const char *prefix, mode_t mode, std::string *name)
{
    if (writeFault.load() == FileWriteFault::Create) {
        errno = EACCES;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = Candidate(FolderOf(target), prefix, NameOf(target));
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
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0)
        return {};
    std::string name;
    const int out = CreateBeside(path, ".kept-", 0600, &name);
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
void SetFileWriteFaultForTesting(FileWriteFault fault) { writeFault.store(fault); }

// ---- Where a name leads ---------------------------------------------------------

TargetCheck FindWriteTarget(const char *name, WriteTarget *target)
{
    *target = WriteTarget{};
    if (name == nullptr || name[0] == '\0')
        return TargetCheck::Unreachable;
    struct stat st;
    if (lstat(name, &st) != 0) {
        // Nothing there yet: a new file, if its folder is there.
        if (errno != ENOENT)
            return TargetCheck::Unreachable;
        target->path = NameIdentity(name);
        return target->path.empty() ? TargetCheck::Unreachable : TargetCheck::Writable;
    }
    if (S_ISLNK(st.st_mode)) {
        // Followed to its end; one that leads nowhere is refused rather than
        // made to lead somewhere.
        char *resolved = realpath(name, nullptr);
        if (resolved == nullptr)
            return TargetCheck::Unreachable;
        target->path = resolved;
        std::free(resolved);
        if (stat(target->path.c_str(), &st) != 0)
            return TargetCheck::Unreachable;
    } else {
        target->path = NameIdentity(name);
        if (target->path.empty())
            return TargetCheck::Unreachable;
    }
    if (!S_ISREG(st.st_mode))
        return TargetCheck::NotAFile;
    target->exists = true;
    target->device = st.st_dev;
    target->inode = st.st_ino;
    target->mode = st.st_mode & 07777;
    target->owner = st.st_uid;
    target->group = st.st_gid;
    // Whether the running user may write it, as opening it would tell; a
    // privileged user may write what such a user may write.
    if (faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY
                   ? TargetCheck::ReadOnly
                   : TargetCheck::Unreachable;
    }
    return TargetCheck::Writable;
}

// ---- KeptFiles ------------------------------------------------------------------

KeptFiles::KeptFiles() : outer_(innermost) { innermost = this; }

KeptFiles::~KeptFiles()
{
    if (!committed_)
        PutBack();
    innermost = outer_;
}

const KeptFiles::Entry *KeptFiles::FindName(const std::string &name) const
{
    for (const KeptFiles *files = this; files != nullptr; files = files->outer_)
        for (const Entry &entry : files->entries_)
            if (entry.name == name)
                return &entry;
    return nullptr;
}

const KeptFiles::Entry *KeptFiles::FindFile(const WriteTarget &target) const
{
    const auto same = [&target](dev_t device, ino_t inode) {
        return target.exists && device == target.device && inode == target.inode;
    };
    for (const KeptFiles *files = this; files != nullptr; files = files->outer_)
        for (const Entry &entry : files->entries_)
            if (entry.target == target.path ||
                (!entry.kept.empty() && same(entry.keptDevice, entry.keptInode)) ||
                (entry.written && same(entry.writtenDevice, entry.writtenInode)))
                return &entry;
    return nullptr;
}

bool KeptFiles::Keep(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    WriteTarget target;
    const TargetCheck check = FindWriteTarget(name, &target);
    if (check == TargetCheck::Unreachable || check == TargetCheck::NotAFile)
        return false;
    Entry entry;
    entry.name = NameIdentity(name);
    if (FindName(entry.name) != nullptr)
        return true;  // the same name, however it is spelled: kept once
    if (FindFile(target) != nullptr)
        return false;  // another name of this job leads to the same file
    entry.target = target.path;
    if (!target.exists) {
        entries_.push_back(std::move(entry));  // nothing there: removed again
        return true;
    }
    entry.keptDevice = target.device;
    entry.keptInode = target.inode;

    // A second name for the same file: the writers replace the name, never
    // the file's contents, so the kept file stays as it is.
    int error = EPERM;
    if (!copyForTesting.load()) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string kept = Candidate(FolderOf(target.path), ".kept-", NameOf(target.path));
            if (linkat(AT_FDCWD, target.path.c_str(), AT_FDCWD, kept.c_str(), 0) == 0) {
                entry.kept = std::move(kept);
                entries_.push_back(std::move(entry));
                return true;
            }
            error = errno;
            if (error != EEXIST)
                break;
        }
    }
    if (!NoHardLinks(error))
        return false;
    entry.kept = CopyBeside(target.path);
    if (entry.kept.empty())
        return false;
    entry.copied = true;
    entry.mode = target.mode;
    entry.owner = target.owner;
    entry.group = target.group;
    entries_.push_back(std::move(entry));
    return true;
}

void KeptFiles::NoteWritten(const std::string &target, dev_t device, ino_t inode)
{
    for (KeptFiles *files = innermost; files != nullptr; files = files->outer_) {
        for (Entry &entry : files->entries_) {
            if (entry.target == target) {
                entry.written = true;
                entry.writtenDevice = device;
                entry.writtenInode = inode;
                return;
            }
        }
    }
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
        // Only a name that still holds what this job wrote there goes back:
        // one this job never wrote still holds its file, and one that another
        // writer has replaced since keeps that writer's file.
        struct stat now;
        const bool ours = it->written && lstat(it->target.c_str(), &now) == 0 &&
                          now.st_dev == it->writtenDevice && now.st_ino == it->writtenInode;
        if (!ours) {
            if (!it->kept.empty())
                unlink(it->kept.c_str());
            continue;
        }
        if (it->kept.empty()) {
            unlink(it->target.c_str());
            SyncFolder(FolderOf(it->target));
            continue;
        }
        if (it->copied) {
            // Owner and group as they were, where the process may give them.
            if (lchown(it->kept.c_str(), it->owner, it->group) != 0) {
                // The copy stays the running user's.
            }
            chmod(it->kept.c_str(), it->mode);
        }
        // Should this fail, the file stays under its kept name.
        if (rename(it->kept.c_str(), it->target.c_str()) == 0)
            SyncFolder(FolderOf(it->target));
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

bool NewFile::Create(const char *name, Mode mode, TargetCheck *why)
{
    Discard();
    WriteTarget target;
    const TargetCheck check = FindWriteTarget(name, &target);
    if (why != nullptr)
        *why = check;
    if (check != TargetCheck::Writable)
        return false;
    target_ = target.path;
    const bool exists = target.exists;
    // A new name gets what the folder and the umask give a new file, learnt
    // from the file made here; it is owner-only until it is complete.
    const bool ownerOnly = mode == Mode::OwnerOnly;
    fd_ = CreateBeside(target_, ".part-", ownerOnly || exists ? 0600 : 0666, &name_);
    if (fd_ < 0)
        return false;
    struct stat made;
    if (fstat(fd_, &made) != 0 || fchmod(fd_, 0600) != 0) {
        Discard();
        return false;
    }
    mode_ = ownerOnly ? 0600 : exists ? target.mode : (made.st_mode & 07777);
    written_ = true;
    return true;
}

bool NewFile::Write(const void *data, size_t length)
{
    if (writeFault.load() == FileWriteFault::Write) {
        // A short write: half of it reaches the file.
        if (fd_ >= 0)
            WriteAll(fd_, static_cast<const unsigned char *>(data), length / 2);
        written_ = false;
    }
    written_ = written_ && fd_ >= 0 &&
               WriteAll(fd_, static_cast<const unsigned char *>(data), length);
    return written_;
}

bool NewFile::Finish()
{
    if (fd_ < 0)
        return false;
    const FileWriteFault fault = writeFault.load();
    struct stat made;
    bool ok = written_ && fchmod(fd_, mode_) == 0 && fault != FileWriteFault::Sync &&
              fsync(fd_) == 0 && fstat(fd_, &made) == 0;
    const int fd = fd_;
    fd_ = -1;
    ok = close(fd) == 0 && ok;
    ok = ok && fault != FileWriteFault::Rename && rename(name_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        Discard();
        return false;
    }
    name_.clear();
    SyncFolder(FolderOf(target_));
    KeptFiles::NoteWritten(target_, made.st_dev, made.st_ino);
    return true;
}
