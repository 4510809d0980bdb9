#include "look.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace {

// The most links one look follows, as the system allows.
constexpr int kMaxLinks = 40;
// A file system mounted "nosymfollow" (statfs's flag; not every C library
// names it).
constexpr unsigned long kNoSymFollow = 0x2000;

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

bool SharedFolder(mode_t folderMode)
{
    return (folderMode & S_ISVTX) != 0 && (folderMode & S_IWOTH) != 0;
}

// The system's rule for links in shared folders: a link in a sticky folder
// that everyone may write is followed only when it belongs to the user that
// follows it or to the folder's owner.
bool MayFollow(uid_t linkOwner, const struct stat &folder)
{
    return !SharedFolder(folder.st_mode) || linkOwner == geteuid() || linkOwner == folder.st_uid;
}

bool OnNoSymFollowMount(int folder)
{
    struct statfs fs;
    return fstatfs(folder, &fs) == 0 && (static_cast<unsigned long>(fs.f_flags) & kNoSymFollow) != 0;
}

Found FoundOf(const struct statx &st)
{
    Found found;
    found.exists = true;
    found.type = st.stx_mode & S_IFMT;
    found.identity.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    found.identity.inode = st.stx_ino;
    found.identity.size = static_cast<off_t>(st.stx_size);
    found.identity.modified = {st.stx_mtime.tv_sec, static_cast<long>(st.stx_mtime.tv_nsec)};
    found.mode = st.stx_mode & 07777;
    found.owner = st.stx_uid;
    found.group = st.stx_gid;
    return found;
}

FileResult Unreachable(int error) { return FileResult::Of(Verdict::Unreachable, error); }
FileResult Refused(int error) { return FileResult::Of(Verdict::Refused, error); }

}  // namespace

std::shared_ptr<const Look> Look::At(const char *name)
{
    std::shared_ptr<Look> look(new Look);
    look->name_ = name == nullptr ? "" : name;
    look->Walk();
    look->toWrite_ = look->WriteVerdict();
    return look;
}

void Look::Walk()
{
    const std::string &given = name_;
    // An empty name, or one that ends in "/", names no file of its own.
    if (given.empty() || given.back() == '/')
        return;

    std::deque<std::string> parts = Split(given);
    UniqueFd folder(open(given[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        reached_ = Unreachable(errno);
        return;
    }
    int links = 0;
    bool named = false;        // the given name's own last part is reached
    bool throughLink = false;  // the file's own name came from a link
    std::string leaf;
    struct statx found {};
    bool exists = false;
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        struct stat here;
        if (last && !named) {
            named = true;
            if (fstat(folder.get(), &here) != 0) {
                reached_ = Unreachable(errno);
                return;
            }
            spelling_ = std::to_string(here.st_dev) + ":" + std::to_string(here.st_ino) + "/" + part;
        }
        if (part == "." || part == "..") {
            if (last) {
                // A folder, not a file.
                reached_ = throughLink ? FileResult::Of(Verdict::NotAFile, EISDIR) : Unreachable(EISDIR);
                return;
            }
            if (part == "..")
                folder.Reset(openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folder.valid()) {
                reached_ = Unreachable(errno);
                return;
            }
            continue;
        }
        struct statx st;
        if (statx(folder.get(), part.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_BASIC_STATS, &st) != 0) {
            if (errno == ENOENT && last) {
                leaf = part;  // a new name; a link that leads here leads nowhere
                break;
            }
            reached_ = Unreachable(errno);
            return;
        }
        if (S_ISLNK(st.stx_mode)) {
            if (++links > kMaxLinks) {
                reached_ = Unreachable(ELOOP);
                return;
            }
            if (fstat(folder.get(), &here) != 0) {
                reached_ = Unreachable(errno);
                return;
            }
            if (!MayFollow(st.stx_uid, here) || OnNoSymFollowMount(folder.get())) {
                reached_ = Refused(EACCES);
                return;
            }
            std::string text(PATH_MAX, '\0');
            const ssize_t length = readlinkat(folder.get(), part.c_str(), text.data(), text.size());
            if (length <= 0 || static_cast<size_t>(length) >= text.size()) {
                reached_ = Unreachable(length < 0 ? errno : ENAMETOOLONG);
                return;
            }
            text.resize(static_cast<size_t>(length));
            if (last)
                throughLink = true;
            const std::deque<std::string> more = Split(text);
            if (last && (text.back() == '/' || more.empty())) {
                // A link to a folder where a file is named.
                reached_ = FileResult::Of(Verdict::NotAFile, EISDIR);
                return;
            }
            parts.insert(parts.begin(), more.begin(), more.end());
            if (text[0] == '/') {
                folder.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!folder.valid()) {
                    reached_ = Unreachable(errno);
                    return;
                }
            }
            continue;
        }
        if (last) {
            leaf = part;
            found = st;
            exists = true;
            break;
        }
        if (!S_ISDIR(st.stx_mode)) {
            reached_ = Unreachable(ENOTDIR);
            return;
        }
        folder.Reset(openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) {
            reached_ = Unreachable(errno);
            return;
        }
    }
    if (leaf.empty())
        return;

    // The folder, held open; to read where the user may, else by its path.
    UniqueFd readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    folderReadable_ = readable.valid();
    if (folderReadable_)
        folder = std::move(readable);
    struct statx dir;
    if (statx(folder.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &dir) != 0) {
        reached_ = Unreachable(errno);
        return;
    }
    folder_ = std::move(folder);
    folderDevice_ = makedev(dir.stx_dev_major, dir.stx_dev_minor);
    folderInode_ = dir.stx_ino;
    folderMode_ = dir.stx_mode & 07777;
    folderOwner_ = dir.stx_uid;
    folderAttributes_ = dir.stx_attributes & dir.stx_attributes_mask;
    leaf_ = leaf;
    place_ = std::to_string(folderDevice_) + ":" + std::to_string(folderInode_) + "/" + leaf;
    if (exists) {
        found_ = FoundOf(found);
        foundAttributes_ = found.stx_attributes & found.stx_attributes_mask;
    }
    if (!exists && throughLink)
        reached_ = Unreachable(ENOENT);  // a dangling link: where it leads is still known
    else
        reached_ = exists && !S_ISREG(found_.type) ? FileResult::Of(Verdict::NotAFile, EISDIR)
                                                   : FileResult::Ok();
}

FileResult Look::WriteVerdict() const
{
    if (!reached_)
        return reached_;
    // A folder that cannot be locked or flushed, or whose names cannot change.
    if (!folderReadable_)
        return Refused(EACCES);
    if ((folderAttributes_ & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0)
        return Refused(EPERM);
    if (!found_.exists)
        return FileResult::Ok();
    if ((foundAttributes_ & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0)
        return Refused(EPERM);
    // A file mounted over the name cannot be renamed away.
    if ((foundAttributes_ & STATX_ATTR_MOUNT_ROOT) != 0 || found_.identity.device != folderDevice_)
        return Refused(EBUSY);
    // The sticky folder's rule: whose files the user may replace there.
    if ((folderMode_ & S_ISVTX) != 0 && found_.owner != geteuid()) {
        const bool mayReplace = SharedFolder(folderMode_)
                                    ? found_.owner == folderOwner_ && HasCapability(CAP_FOWNER)
                                    : folderOwner_ == geteuid() || HasCapability(CAP_FOWNER);
        if (!mayReplace)
            return Refused(EPERM);
    }
    // Whether the running user may write it, as opening it would tell.
    if (faccessat(folder_.get(), leaf_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY
                   ? Refused(error)
                   : Unreachable(error);
    }
    return FileResult::Ok();
}

FileResult Look::ToRead() const
{
    if (!reached_)
        return reached_;
    if (!found_.exists)
        return Unreachable(ENOENT);
    return FileResult::Ok();
}

FileResult Look::OpenFound(UniqueFd *fd) const
{
    const FileResult readable = ToRead();
    if (!readable)
        return readable;
    UniqueFd opened(openat(folder_.get(), leaf_.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.valid())
        return Unreachable(errno);
    struct stat st;
    if (fstat(opened.get(), &st) != 0)
        return Unreachable(errno);
    if (!S_ISREG(st.st_mode))
        return FileResult::Of(Verdict::NotAFile, EINVAL);
    if (!FileIdentity::Of(st).SameFile(found_.identity))
        return FileResult::Of(Verdict::Taken, ESTALE);
    *fd = std::move(opened);
    return FileResult::Ok();
}
