// Writing a job's files: where a name leads, holding and keeping each target
// until the job has succeeded, and writing a new file beside its target.
#include "job_files.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <random>
#include <tuple>

namespace {

// The innermost KeptFiles alive on this thread.
thread_local KeptFiles *innermost = nullptr;

std::atomic<bool> copyForTesting{false};
std::atomic<FileWriteFault> writeFault{FileWriteFault::None};

// The most links one look follows, as the system allows.
constexpr int kMaxLinks = 40;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::deque<std::string> Split(const std::string &path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Whether the process has the capability in its effective set.
bool HasCapability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return geteuid() == 0;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// The system's rule for links in shared folders: a link in a sticky folder
// that everyone may write is followed only when it belongs to the user that
// follows it or to the folder's owner.
bool MayFollow(const struct stat &link, const struct stat &folder)
{
    if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0)
        return true;
    return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

FileIdentity IdentityOf(const struct stat &st)
{
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modified = st.st_mtim;
    return identity;
}

// A name in the folder that is likely not taken yet: the prefix, eight
// random characters and, where the whole fits the folder's limit on names,
// "-" and the target's name.
std::string Candidate(int folder, const char *prefix, const std::string &target)
{
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    long limit = fpathconf(folder, _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    std::string name = prefix;
    for (int i = 0; i < 8; ++i)
        name += kDigits[generator() % (sizeof kDigits - 1)];
    if (name.size() + 1 + target.size() <= static_cast<size_t>(limit))
        name += "-" + target;
    return name;
}

// Creates a new file of that mode (less the umask) in the folder, named for
// target; its name goes to *name. -1 when no file can be made there.
int CreateIn(int folder, const char *prefix, const std::string &target, mode_t mode,
             std::string *name)
{
    if (writeFault.load() == FileWriteFault::Create) {
        errno = EACCES;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = Candidate(folder, prefix, target);
        const int fd = openat(folder, candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

// Makes a renamed entry durable (best effort: a folder held by its path
// alone cannot be flushed).
void SyncFolder(int folder) { fsync(folder); }

// The errors of a file system that makes no hard links, or of a file that
// the system lets only its owner link.
bool NoHardLinks(int error)
{
    return error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOSYS || error == EXDEV;
}

// The errors of a file system that has no exchange or no-replace rename.
bool NoExchange(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// A copy of the file under a new name in its folder, made owner-only and
// flushed to disk. Empty when it cannot be made.
std::string CopyIn(int folder, const std::string &leaf)
{
    Fd in(openat(folder, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0)
        return {};
    std::string name;
    Fd out(CreateIn(folder, ".kept-", leaf, 0600, &name));
    if (out.get() < 0)
        return {};
    bool copied = true;
    unsigned char buffer[16384];
    for (;;) {
        const ssize_t got = read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        if (!WriteAll(out.get(), buffer, static_cast<size_t>(got))) {
            copied = false;
            break;
        }
    }
    copied = fsync(out.get()) == 0 && copied;
    copied = close(out.release()) == 0 && copied;
    if (!copied) {
        unlinkat(folder, name.c_str(), 0);
        return {};
    }
    return name;
}

bool IdentityAt(int folder, const std::string &name, FileIdentity *identity)
{
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *identity = IdentityOf(st);
    return true;
}

}  // namespace

struct KeptFiles::Entry {
    std::shared_ptr<FileTarget> target;
    bool keptDone = false;    // kept (at the job's first write to it)
    std::string kept;         // the kept file's name in the folder; empty: nothing stood there
    dev_t keptDevice = 0;     // the kept file, when one stood there
    ino_t keptInode = 0;
    bool copied = false;      // kept as a copy (no hard links there)
    mode_t mode = 0;          // the copy's mode, owner and group to restore
    uid_t owner = 0;
    gid_t group = 0;
    bool written = false;     // this job has written the target
    FileIdentity wrote;       // what it wrote last, as it left it
};

// A folder locked for the job.
struct KeptFiles::Lock {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    ~Lock()
    {
        if (fd >= 0)
            close(fd);  // the lock goes with it
    }
};

void SetKeptFilesCopyForTesting(bool copy) { copyForTesting.store(copy); }
void SetFileWriteFaultForTesting(FileWriteFault fault) { writeFault.store(fault); }

bool FileIdentity::operator==(const FileIdentity &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// ---- Where a name leads ---------------------------------------------------------

FileTarget::~FileTarget()
{
    if (folder_ >= 0)
        close(folder_);
}

std::shared_ptr<FileTarget> FileTarget::Resolve(const char *name)
{
    std::shared_ptr<FileTarget> target(new FileTarget);
    target->name_ = name == nullptr ? "" : name;
    const std::string &given = target->name_;
    // An empty name, or one that ends in "/", names no file of its own.
    if (given.empty() || given.back() == '/')
        return target;

    std::deque<std::string> parts = Split(given);
    Fd folder(open(given[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return target;
    int links = 0;
    bool named = false;  // the given name's own last part is reached
    std::string leaf;
    struct stat found {};
    bool exists = false;
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        struct stat here;
        if (last && !named) {
            named = true;
            if (fstat(folder.get(), &here) != 0)
                return target;
            target->nameKey_ = std::to_string(here.st_dev) + ":" + std::to_string(here.st_ino) +
                               "/" + part;
        }
        if (part == "." || part == "..") {
            if (last) {
                // A folder, not a file.
                target->lookup_ = target->throughLink_ ? TargetCheck::NotAFile
                                                      : TargetCheck::Unreachable;
                return target;
            }
            if (part == "..")
                folder.Reset(openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() < 0)
                return target;
            continue;
        }
        struct stat st;
        if (fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                leaf = part;  // a new name; a link that leads here leads nowhere
                break;
            }
            return target;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return target;  // a loop of links
            if (fstat(folder.get(), &here) != 0)
                return target;
            if (!MayFollow(st, here)) {
                target->lookup_ = TargetCheck::ReadOnly;
                return target;
            }
            std::string text(PATH_MAX, '\0');
            const ssize_t length = readlinkat(folder.get(), part.c_str(), text.data(), text.size());
            if (length <= 0 || static_cast<size_t>(length) >= text.size())
                return target;
            text.resize(static_cast<size_t>(length));
            if (last)
                target->throughLink_ = true;
            std::deque<std::string> more = Split(text);
            if (text.back() == '/' || (last && more.empty())) {
                // A link to a folder where a file is named.
                if (last) {
                    target->lookup_ = TargetCheck::NotAFile;
                    return target;
                }
            }
            parts.insert(parts.begin(), more.begin(), more.end());
            if (text[0] == '/') {
                folder.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (folder.get() < 0)
                    return target;
            }
            continue;
        }
        if (last) {
            leaf = part;
            found = st;
            exists = true;
            break;
        }
        if (!S_ISDIR(st.st_mode))
            return target;
        folder.Reset(openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            return target;
    }
    if (leaf.empty())
        return target;
    if (!exists && target->throughLink_)
        return target;  // a dangling link

    // The folder, held open; to read where the user may, else by its path.
    Fd readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0)
        folder.Reset(readable.release());
    struct stat dir;
    if (fstat(folder.get(), &dir) != 0)
        return target;
    target->folder_ = folder.release();
    target->folderDevice_ = dir.st_dev;
    target->folderInode_ = dir.st_ino;
    target->folderMode_ = dir.st_mode;
    target->folderOwner_ = dir.st_uid;
    target->leaf_ = leaf;
    target->key_ = std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino) + "/" + leaf;
    target->existed_ = exists;
    target->device_ = found.st_dev;
    target->inode_ = found.st_ino;
    target->lookup_ = exists && !S_ISREG(found.st_mode) ? TargetCheck::NotAFile
                                                        : TargetCheck::Writable;
    return target;
}

TargetCheck FileTarget::Check(struct stat *st) const
{
    if (st != nullptr)
        *st = {};
    if (lookup_ != TargetCheck::Writable)
        return lookup_;
    struct stat now;
    if (fstatat(folder_, leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return throughLink_ ? TargetCheck::Unreachable : TargetCheck::Writable;
        return TargetCheck::Unreachable;
    }
    // A link made there since the look is not followed.
    if (S_ISLNK(now.st_mode))
        return TargetCheck::Unreachable;
    if (!S_ISREG(now.st_mode))
        return TargetCheck::NotAFile;
    if (st != nullptr)
        *st = now;
    // In a sticky folder only the file's owner, the folder's owner or a user
    // with the right to may replace a file.
    const uid_t user = geteuid();
    if ((folderMode_ & S_ISVTX) != 0 && now.st_uid != user && folderOwner_ != user &&
        !HasCapability(CAP_FOWNER))
        return TargetCheck::ReadOnly;
    // Whether the running user may write it, as opening it would tell; a
    // privileged user may write what such a user may write.
    if (faccessat(folder_, leaf_.c_str(), W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY
                   ? TargetCheck::ReadOnly
                   : TargetCheck::Unreachable;
    }
    return TargetCheck::Writable;
}

int FileTarget::OpenToRead() const
{
    if (folder_ < 0) {
        errno = ENOENT;
        return -1;
    }
    Fd fd(openat(folder_, leaf_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0)
        return -1;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

std::string FileTarget::Path() const
{
    if (folder_ < 0)
        return {};
    std::string link = "/proc/self/fd/" + std::to_string(folder_);
    std::string text(PATH_MAX, '\0');
    const ssize_t length = readlink(link.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<size_t>(length) >= text.size())
        return {};
    text.resize(static_cast<size_t>(length));
    return text == "/" ? "/" + leaf_ : text + "/" + leaf_;
}

std::shared_ptr<FileTarget> FileTarget::Held(const char *name, std::shared_ptr<FileTarget> *looked)
{
    if (innermost == nullptr || name == nullptr || name[0] == '\0')
        return nullptr;
    if (std::shared_ptr<FileTarget> held = innermost->Holding(name))
        return held;
    // Another spelling of a name the job holds.
    *looked = FileTarget::Resolve(name);
    return innermost->Holding(**looked);
}

std::shared_ptr<FileTarget> FileTarget::OfJob(const char *name)
{
    std::shared_ptr<FileTarget> looked;
    return Held(name, &looked);
}

std::shared_ptr<FileTarget> FileTarget::Find(const char *name)
{
    std::shared_ptr<FileTarget> looked;
    if (std::shared_ptr<FileTarget> held = Held(name, &looked))
        return held;
    return looked ? looked : Resolve(name);
}

TargetCheck FindWriteTarget(const char *name, WriteTarget *target)
{
    *target = WriteTarget{};
    const std::shared_ptr<FileTarget> found = FileTarget::Resolve(name);
    struct stat st;
    const TargetCheck check = found->Check(&st);
    if (check == TargetCheck::Unreachable)
        return check;
    target->path = found->Path();
    if (S_ISREG(st.st_mode)) {
        target->exists = true;
        target->device = st.st_dev;
        target->inode = st.st_ino;
        target->mode = st.st_mode & 07777;
        target->owner = st.st_uid;
        target->group = st.st_gid;
    }
    return check;
}

bool SameFile(const char *first, const char *second)
{
    const std::shared_ptr<FileTarget> a = FileTarget::Resolve(first);
    const std::shared_ptr<FileTarget> b = FileTarget::Resolve(second);
    if (a->Key().empty() || b->Key().empty())
        return false;
    if (a->Key() == b->Key())
        return true;
    struct stat sa, sb;
    return fstatat(a->folder_, a->leaf_.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstatat(b->folder_, b->leaf_.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---- KeptFiles ------------------------------------------------------------------

KeptFiles::KeptFiles() : outer_(innermost) { innermost = this; }

KeptFiles::~KeptFiles()
{
    if (!committed_)
        PutBack();
    Release();
    innermost = outer_;
}

KeptFiles::Entry *KeptFiles::FindEntry(const FileTarget &target)
{
    for (KeptFiles *files = this; files != nullptr; files = files->outer_)
        for (const auto &entry : files->entries_)
            if (entry->target.get() == &target ||
                (!target.nameKey_.empty() && entry->target->nameKey_ == target.nameKey_))
                return entry.get();
    return nullptr;
}

std::shared_ptr<FileTarget> KeptFiles::Holding(const std::string &name)
{
    for (KeptFiles *files = this; files != nullptr; files = files->outer_)
        for (const auto &entry : files->entries_)
            if (entry->target->name_ == name)
                return entry->target;
    return nullptr;
}

std::shared_ptr<FileTarget> KeptFiles::Holding(const FileTarget &target)
{
    const Entry *entry = FindEntry(target);
    return entry != nullptr ? entry->target : nullptr;
}

// Whether the target leads to a file that this job holds under another name:
// the same place, or the same file as one it holds, kept or wrote.
bool KeptFiles::SecondRole(const FileTarget &target) const
{
    const auto same = [&target](dev_t device, ino_t inode) {
        return target.existed_ && device == target.device_ && inode == target.inode_;
    };
    for (const KeptFiles *files = this; files != nullptr; files = files->outer_)
        for (const auto &entry : files->entries_) {
            const FileTarget &held = *entry->target;
            if ((!target.key_.empty() && held.key_ == target.key_) ||
                (held.existed_ && same(held.device_, held.inode_)) ||
                (!entry->kept.empty() && same(entry->keptDevice, entry->keptInode)) ||
                (entry->written && same(entry->wrote.device, entry->wrote.inode)))
                return true;
        }
    return false;
}

bool KeptFiles::HoldTargets(std::vector<std::shared_ptr<FileTarget>> targets, bool wait)
{
    // Each role once: a name held already, in any spelling, is held once;
    // two names for one file are refused.
    std::vector<std::unique_ptr<Entry>> added;
    for (auto &target : targets) {
        if (FindEntry(*target) != nullptr)
            continue;
        bool second = SecondRole(*target);
        for (const auto &other : added) {
            const FileTarget &held = *other->target;
            second = second || (!target->key_.empty() && held.key_ == target->key_) ||
                     (target->existed_ && held.existed_ && held.device_ == target->device_ &&
                      held.inode_ == target->inode_);
        }
        if (second)
            return false;
        auto entry = std::make_unique<Entry>();
        entry->target = std::move(target);
        added.push_back(std::move(entry));
    }

    // The folders, each locked once, in the order of their device and inode.
    std::vector<const FileTarget *> folders;
    for (const auto &entry : added) {
        const FileTarget &target = *entry->target;
        if (target.folder_ < 0 || target.lookup_ != TargetCheck::Writable)
            continue;
        bool locked = false;
        for (const KeptFiles *files = this; files != nullptr && !locked; files = files->outer_)
            for (const auto &lock : files->locks_)
                locked = locked || (lock->device == target.folderDevice_ &&
                                    lock->inode == target.folderInode_);
        for (const FileTarget *folder : folders)
            locked = locked || (folder->folderDevice_ == target.folderDevice_ &&
                                folder->folderInode_ == target.folderInode_);
        if (!locked)
            folders.push_back(&target);
    }
    std::sort(folders.begin(), folders.end(), [](const FileTarget *a, const FileTarget *b) {
        return std::tie(a->folderDevice_, a->folderInode_) <
               std::tie(b->folderDevice_, b->folderInode_);
    });
    std::vector<std::unique_ptr<Lock>> taken;
    for (const FileTarget *folder : folders) {
        auto lock = std::make_unique<Lock>();
        lock->device = folder->folderDevice_;
        lock->inode = folder->folderInode_;
        // A folder that the user may not read cannot be locked; its files
        // are written unlocked.
        lock->fd = openat(folder->folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock->fd < 0)
            continue;
        int rc;
        do
            rc = flock(lock->fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return false;  // what was taken here goes with it
        taken.push_back(std::move(lock));
    }
    for (auto &lock : taken)
        locks_.push_back(std::move(lock));
    for (auto &entry : added)
        entries_.push_back(std::move(entry));
    return true;
}

bool KeptFiles::Hold(std::initializer_list<const char *> names)
{
    std::vector<std::shared_ptr<FileTarget>> targets;
    for (const char *name : names)
        if (name != nullptr && name[0] != '\0')
            targets.push_back(FileTarget::Resolve(name));
    return HoldTargets(std::move(targets), true);
}

bool KeptFiles::Keep(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    std::shared_ptr<FileTarget> target = FileTarget::Resolve(name);
    if (!HoldTargets({target}, true))
        return false;
    const TargetCheck check = FindEntry(*target)->target->Check();
    return check == TargetCheck::Writable || check == TargetCheck::ReadOnly;
}

bool KeptFiles::KeepNow(Entry &entry, const struct stat &st)
{
    const FileTarget &target = *entry.target;
    if (!S_ISREG(st.st_mode)) {
        entry.keptDone = true;  // nothing there: removed again
        return true;
    }
    entry.keptDevice = st.st_dev;
    entry.keptInode = st.st_ino;

    // A second name for the same file: the writers replace the name, never
    // the file's contents, so the kept file stays as it is.
    int error = EPERM;
    if (!copyForTesting.load()) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string kept = Candidate(target.folder_, ".kept-", target.leaf_);
            if (linkat(target.folder_, target.leaf_.c_str(), target.folder_, kept.c_str(), 0) == 0) {
                entry.kept = std::move(kept);
                entry.keptDone = true;
                return true;
            }
            error = errno;
            if (error != EEXIST)
                break;
        }
    }
    if (!NoHardLinks(error))
        return false;
    entry.kept = CopyIn(target.folder_, target.leaf_);
    if (entry.kept.empty())
        return false;
    entry.copied = true;
    entry.mode = st.st_mode & 07777;
    entry.owner = st.st_uid;
    entry.group = st.st_gid;
    entry.keptDone = true;
    return true;
}

void KeptFiles::Commit()
{
    committed_ = true;
    if (outer_ != nullptr) {
        for (auto &entry : entries_)
            outer_->entries_.push_back(std::move(entry));
        for (auto &lock : locks_)
            outer_->locks_.push_back(std::move(lock));
    } else {
        for (const auto &entry : entries_)
            if (!entry->kept.empty())
                unlinkat(entry->target->folder_, entry->kept.c_str(), 0);
    }
    entries_.clear();
    locks_.clear();
}

void KeptFiles::Release()
{
    entries_.clear();
    locks_.clear();
}

namespace {

// Takes a file the job made under a new name away again, unless the name
// has come to hold another writer's file since.
void RemoveWritten(int folder, const std::string &leaf, const FileIdentity &wrote)
{
    // Moved aside first, so that what is looked at is what goes.
    std::string away;
    int rc = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        away = Candidate(folder, ".kept-", leaf);
        rc = renameat2(folder, leaf.c_str(), folder, away.c_str(), RENAME_NOREPLACE);
        if (rc == 0 || errno != EEXIST)
            break;
    }
    if (rc != 0) {
        if (!NoExchange(errno))
            return;  // the name is gone, or cannot be moved: left as it is
        FileIdentity now;
        if (IdentityAt(folder, leaf, &now) && now == wrote)
            unlinkat(folder, leaf.c_str(), 0);
        return;
    }
    FileIdentity now;
    if (IdentityAt(folder, away, &now) && now == wrote) {
        unlinkat(folder, away.c_str(), 0);
        return;
    }
    // Another writer's file: back under its name, unless yet another has
    // taken the name meanwhile (it then stays under the hidden name).
    renameat2(folder, away.c_str(), folder, leaf.c_str(), RENAME_NOREPLACE);
}

// Puts the kept file back in place of what the job wrote, unless the name
// has come to hold another writer's file since.
void RestoreKept(int folder, const std::string &leaf, const std::string &kept,
                 const FileIdentity &wrote)
{
    // The two names exchanged at once; then what came out is looked at.
    if (renameat2(folder, kept.c_str(), folder, leaf.c_str(), RENAME_EXCHANGE) == 0) {
        FileIdentity out;
        if (IdentityAt(folder, kept, &out) && out == wrote) {
            unlinkat(folder, kept.c_str(), 0);
            return;
        }
        // Another writer's file: exchanged back, and the earlier file drops.
        if (renameat2(folder, kept.c_str(), folder, leaf.c_str(), RENAME_EXCHANGE) == 0)
            unlinkat(folder, kept.c_str(), 0);
        return;
    }
    const int error = errno;
    if (error == ENOENT) {
        // The name holds nothing of this job any more.
        unlinkat(folder, kept.c_str(), 0);
        return;
    }
    if (!NoExchange(error))
        return;  // the earlier file stays under its kept name
    // No exchange on this file system: looked at, then renamed.
    FileIdentity now;
    if (IdentityAt(folder, leaf, &now) && now == wrote)
        renameat(folder, kept.c_str(), folder, leaf.c_str());
    else
        unlinkat(folder, kept.c_str(), 0);
}

}  // namespace

void KeptFiles::PutBack()
{
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        Entry &entry = **it;
        const FileTarget &target = *entry.target;
        if (!entry.keptDone)
            continue;  // never written
        // Only a name that still holds what this job wrote there goes back:
        // one this job never wrote still holds its file, and one that another
        // writer has replaced since keeps that writer's file.
        if (!entry.written) {
            if (!entry.kept.empty())
                unlinkat(target.folder_, entry.kept.c_str(), 0);
            continue;
        }
        if (entry.kept.empty()) {
            RemoveWritten(target.folder_, target.leaf_, entry.wrote);
        } else {
            if (entry.copied) {
                // Owner and group as they were, where the process may give
                // them; then the mode.
                if (fchownat(target.folder_, entry.kept.c_str(), entry.owner, entry.group,
                             AT_SYMLINK_NOFOLLOW) != 0) {
                    // The copy stays the running user's.
                }
                fchmodat(target.folder_, entry.kept.c_str(), entry.mode, 0);
            }
            RestoreKept(target.folder_, target.leaf_, entry.kept, entry.wrote);
        }
        SyncFolder(target.folder_);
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
    if (!name_.empty() && target_)
        unlinkat(target_->folder_, name_.c_str(), 0);
    name_.clear();
}

bool NewFile::Create(const char *name, Mode mode, TargetCheck *why)
{
    return Create(FileTarget::Find(name), mode, why);
}

bool NewFile::Create(const std::shared_ptr<FileTarget> &target, Mode mode, TargetCheck *why)
{
    Discard();
    target_ = target;
    TargetCheck ignored;
    TargetCheck &check = why != nullptr ? *why : ignored;
    check = TargetCheck::Unreachable;
    if (!target)
        return false;

    // While a job runs, the target is one it holds: taken now if it has not
    // taken it yet (without waiting, as its other folders are locked).
    KeptFiles::Entry *entry = nullptr;
    if (innermost != nullptr) {
        entry = innermost->FindEntry(*target);
        if (entry == nullptr) {
            if (!innermost->HoldTargets({target}, false)) {
                check = TargetCheck::Writable;
                return false;
            }
            entry = innermost->FindEntry(*target);
        }
    }
    struct stat st;
    check = entry != nullptr ? entry->target->Check(&st) : target->Check(&st);
    if (check != TargetCheck::Writable)
        return false;
    if (entry != nullptr) {
        target_ = entry->target;
        // The writer's first step on a target: keep it.
        if (!entry->keptDone && !KeptFiles::KeepNow(*entry, st))
            return false;
    }
    const bool exists = S_ISREG(st.st_mode);
    // A new name gets what the folder and the umask give a new file, learnt
    // from the file made here; it is owner-only until it is complete.
    const bool ownerOnly = mode == Mode::OwnerOnly;
    fd_ = CreateIn(target_->folder_, ".part-", target_->leaf_, ownerOnly || exists ? 0600 : 0666,
                   &name_);
    if (fd_ < 0)
        return false;
    struct stat made;
    if (fstat(fd_, &made) != 0 || fchmod(fd_, 0600) != 0) {
        Discard();
        return false;
    }
    mode_ = ownerOnly ? 0600 : exists ? (st.st_mode & 07777) : (made.st_mode & 07777);
    replaces_ = exists;
    owner_ = st.st_uid;
    group_ = st.st_gid;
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
    // The group of the file it replaces, where the user may give it, and for
    // a user with the right to, its owner too; the mode after, as a change
    // of owner takes some mode bits away.
    if (replaces_ && fchown(fd_, owner_, group_) != 0 && fchown(fd_, static_cast<uid_t>(-1), group_) != 0) {
        // Stays the running user's.
    }
    struct stat made;
    bool ok = written_ && fchmod(fd_, mode_) == 0 && fault != FileWriteFault::Sync &&
              fsync(fd_) == 0 && fstat(fd_, &made) == 0;
    const int fd = fd_;
    fd_ = -1;
    ok = close(fd) == 0 && ok;
    const int folder = target_->folder_;
    ok = ok && fault != FileWriteFault::Rename &&
         renameat(folder, name_.c_str(), folder, target_->leaf_.c_str()) == 0;
    if (!ok) {
        Discard();
        return false;
    }
    name_.clear();
    SyncFolder(folder);
    if (innermost != nullptr)
        if (KeptFiles::Entry *entry = innermost->FindEntry(*target_)) {
            entry->written = true;
            entry->wrote = IdentityOf(made);
        }
    return true;
}
