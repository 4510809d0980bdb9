// A job's new file for a name: made beside the name, written, given its
// owners and mode and flushed, all through its own descriptor; it gets a
// name of its own in the folder only for the commit that renames it into
// place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "look.h"
#include "result.h"

// Owner and group to give a file.
struct Owners {
    uid_t owner = 0;
    gid_t group = 0;
};

// A name in the folder that is likely not taken yet: the prefix (".part-",
// ".kept-", ...), eight random characters and, where the whole fits the
// folder's own limit on names, "-" and the target's name.
std::string HiddenName(int folder, const char *prefix, const std::string &target);

class StagedFile {
public:
    // Makes the new file in the look's folder, readable and writable by its
    // owner alone while it is written: without a name where the file system
    // allows (so that nothing of it outlasts the process), else under a
    // hidden ".part-" name made with O_EXCL and O_NOFOLLOW. With
    // learnNewMode, first learns the mode that a new file gets there (from
    // the umask and the folder's defaults).
    static FileResult Make(std::shared_ptr<const Look> look, bool learnNewMode,
                           std::unique_ptr<StagedFile> *made);
    // Removes its hidden name, while that name still holds this file.
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    FileResult Append(const void *data, size_t length);
    // Its contents, at most limit bytes of them.
    FileResult ReadAll(std::vector<unsigned char> *out, size_t limit) const;
    // Gives the written file its owners (where the process may; else the
    // group alone; else it stays the user's) and then its mode.
    FileResult Complete(mode_t mode, const std::optional<Owners> &owners);
    // Flushes its contents to the disk.
    FileResult Flush();
    // Gives it a hidden ".part-" name in its folder, for the commit.
    FileResult Name();
    // Its name has been renamed into place: nothing of it is left to remove.
    void Placed() { name_.clear(); }

    const std::string &name() const { return name_; }  // empty while it has none
    mode_t newMode() const { return newMode_; }         // what a new file gets there
    mode_t mode() const { return mode_; }               // the mode it was given
    // The file as it stands now: device, inode, size and modification time.
    FileIdentity Identity() const;

private:
    StagedFile() = default;

    std::shared_ptr<const Look> look_;
    UniqueFd fd_;
    std::string name_;
    mode_t newMode_ = 0600;
    mode_t mode_ = 0600;
};

// The errors of a file system that makes no second name for a file, or of a
// file that the system lets no one link (too many links, a file of another
// user under the system's rule for hard links).
bool NoHardLinks(int error);
// The errors of a file system that has no exchange or no-replace rename.
bool NoRenameFlags(int error);
// Reads the file from its start, at most limit bytes.
FileResult ReadFrom(int fd, std::vector<unsigned char> *out, size_t limit);
// What stands at the name in the folder, a link not followed; false when
// nothing does.
bool IdentityAt(int folder, const std::string &name, FileIdentity *identity);
