/*
 * Makes a job's new file in the folder a look holds open, writes it, gives it owners and mode,
 * flushes it and, when needed, links it under a hidden name. Make uses an unnamed O_TMPFILE file
 * where the system supports one, else a fresh hidden name. Append, Complete and Flush then work
 * only through the file's descriptor. Helpers here draw hidden names, read a file from its start
 * and sort errors into kinds. The test seams can fail creation, writes and flushes, or take
 * unnamed files away.
 */
#include "staged_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "seams.h"

namespace {

FileResult Failed(int error) { return FileResult::Of(Verdict::Failed, error); }

// Whether O_TMPFILE failed for want of support rather than of a right.
bool NoUnnamedFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Loops until every byte is written. A write interrupted by a signal is retried, and a write that
// returns 0 is reported as ENOSPC so that the loop cannot spin.
bool WriteAll(int fd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string HiddenName(int folder, const char *prefix, const std::string &target)
{
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Each thread has one generator, seeded once, so threads share no state when they draw names.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    long limit = fpathconf(folder, _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    std::string name = prefix;
    // For example, prefix ".part-", eight characters such as "aB3kQ9xZ" and target "notes" give
    // 6+8+1+5=20 characters. The "-notes" suffix is added only when those 20 fit the limit.
    for (int i = 0; i < 8; ++i)
        name += kDigits[generator() % (sizeof kDigits - 1)];
    if (name.size() + 1 + target.size() <= static_cast<size_t>(limit))
        name += "-" + target;
    return name;
}

bool NoHardLinks(int error)
{
    return error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOSYS || error == EXDEV;
}

bool NoRenameFlags(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Reads with pread from offset 0, so the descriptor's own offset is neither used nor moved. With
// limit 20000 it reads at most 16384 bytes, then at most 3616, and it stops early at the end of
// the file.
FileResult ReadFrom(int fd, std::vector<unsigned char> *out, size_t limit)
{
    out->clear();
    unsigned char buffer[16384];
    off_t at = 0;
    while (out->size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - out->size());
        const ssize_t got = pread(fd, buffer, want, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Failed(errno);
        if (got == 0)
            break;
        out->insert(out->end(), buffer, buffer + got);
        at += got;
    }
    // Wipes the stack copy of the contents before the contents are returned.
    explicit_bzero(buffer, sizeof buffer);
    return FileResult::Ok();
}

bool IdentityAt(int folder, const std::string &name, FileIdentity *identity)
{
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *identity = FileIdentity::Of(st);
    return true;
}

FileResult StagedFile::Make(std::shared_ptr<const Look> look, bool learnNewMode,
                            std::unique_ptr<StagedFile> *made)
{
    int error = 0;
    // A test's Create fault fails the make before anything is opened.
    if (fileseams::Fails(fileseams::Step::Create, &error))
        return Failed(error);
    std::unique_ptr<StagedFile> file(new StagedFile);
    const int folder = look->folder();
    // With learnNewMode the file is created 0666, so the mode it gets shows the umask and the
    // folder's defaults; it is narrowed to 0600 below once that mode is read.
    const mode_t first = learnNewMode ? 0666 : 0600;
    if (!fileseams::Lacks(fileseams::kNoUnnamedFiles)) {
        file->fd_.Reset(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, first));
        // Only the unsupported kinds fall through to a named file; any other error, such as
        // EACCES, fails the make.
        if (!file->fd_.valid() && !NoUnnamedFiles(errno))
            return Failed(errno);
    }
    if (!file->fd_.valid()) {
        // Only EEXIST leads to another random name. After 100 names that are all taken, the make
        // fails with EEXIST.
        for (int attempt = 0; attempt < 100 && !file->fd_.valid(); ++attempt) {
            std::string name = HiddenName(folder, ".part-", look->leaf());
            file->fd_.Reset(openat(folder, name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, first));
            if (file->fd_.valid())
                file->name_ = std::move(name);
            else if (errno != EEXIST)
                return Failed(errno);
        }
        if (!file->fd_.valid())
            return Failed(EEXIST);
    }
    // The look is kept so that Name and the destructor use the same open folder for as long as
    // this file lives.
    file->look_ = std::move(look);
    struct stat st;
    if (fstat(file->fd_.get(), &st) != 0)
        return Failed(errno);
    // Records the mode the system gave at creation; under umask 022, for example, 0666 becomes
    // 0644.
    file->newMode_ = st.st_mode & 07777;
    if (learnNewMode && fchmod(file->fd_.get(), 0600) != 0)
        return Failed(errno);
    *made = std::move(file);
    return FileResult::Ok();
}

// Unlinks the name only while it still holds this very file (same device and inode), so a file
// another program put there meanwhile is left alone. An unnamed file needs nothing here, since it
// goes when its descriptor closes.
StagedFile::~StagedFile()
{
    FileIdentity there;
    if (!name_.empty() && IdentityAt(look_->folder(), name_, &there) &&
        there.SameFile(Identity()))
        unlinkat(look_->folder(), name_.c_str(), 0);
}

FileResult StagedFile::Append(const void *data, size_t length)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    int error = 0;
    if (fileseams::Fails(fileseams::Step::Write, &error)) {
        // A short write: half of it reaches the file.
        WriteAll(fd_.get(), bytes, length / 2);
        return Failed(error);
    }
    return WriteAll(fd_.get(), bytes, length) ? FileResult::Ok() : Failed(errno);
}

FileResult StagedFile::ReadAll(std::vector<unsigned char> *out, size_t limit) const
{
    return ReadFrom(fd_.get(), out, limit);
}

FileResult StagedFile::Complete(mode_t mode, const std::optional<Owners> &owners)
{
    // The owners first, as a change of owner takes some mode bits away.
    if (owners && fchown(fd_.get(), owners->owner, owners->group) != 0 &&
        fchown(fd_.get(), static_cast<uid_t>(-1), owners->group) != 0) {
        // Stays the running user's.
    }
    if (fchmod(fd_.get(), mode) != 0)
        return Failed(errno);
    // Remembered so that a later new file for the same name can take this mode.
    mode_ = mode;
    return FileResult::Ok();
}

FileResult StagedFile::Flush()
{
    int error = 0;
    if (fileseams::Fails(fileseams::Step::Flush, &error))
        return Failed(error);
    return fsync(fd_.get()) == 0 ? FileResult::Ok() : Failed(errno);
}

FileResult StagedFile::Name()
{
    if (!name_.empty())
        return FileResult::Ok();
    const int folder = look_->folder();
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // An unnamed file is linked through its /proc/self/fd entry; where /proc is absent, linkat
    // with AT_EMPTY_PATH on the descriptor is tried. A taken name is retried with fresh random
    // characters up to 100 times, and any other error fails at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = HiddenName(folder, ".part-", look_->leaf());
        int rc = linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT)  // no /proc here
            rc = linkat(fd_.get(), "", folder, name.c_str(), AT_EMPTY_PATH);
        if (rc == 0) {
            name_ = std::move(name);
            return FileResult::Ok();
        }
        if (errno != EEXIST)
            return Failed(errno);
    }
    return Failed(EEXIST);
}

FileIdentity StagedFile::Identity() const
{
    struct stat st;
    // When fstat fails, a default identity is returned.
    return fstat(fd_.get(), &st) == 0 ? FileIdentity::Of(st) : FileIdentity{};
}
