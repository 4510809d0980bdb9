// The look at a name: where a write to it, or a read of it, goes.
//
// The look walks the name part by part from "/" or the current folder, as
// the system does, following symbolic links; but a link is followed only
// where the system itself would let the running user follow it:
// - in a sticky folder that everyone may write (as /tmp is), a link is
//   followed only when it belongs to the user or to the folder's owner,
//   whatever the machine's own setting of that rule;
// - a link on a file system mounted "nosymfollow" is not followed.
// The look ends at the folder that holds the file, which it holds open, and
// the file's own name there. The writer does everything later relative to
// that folder, on that name, so that a folder or link changed meanwhile
// cannot redirect it; it never looks the name up again for the same job.
//
// What the look found decides whether a job may replace the file (ToWrite):
// - not where the name leads nowhere (an empty name, a missing folder, a
//   dangling link, a loop of links), nor to a folder, device or pipe;
// - not in a folder that the user may write but not read (it can be neither
//   locked nor flushed), nor in a folder with the append-only or immutable
//   attribute;
// - not a file with the append-only or immutable attribute, nor a file that
//   is a mount point of its own (a bind-mounted file);
// - not, in a sticky folder, a file that the system would not let the user
//   replace: in such a folder that everyone may write, only the user's own
//   file, or a file of the folder's owner for a user with the right to
//   replace others' files (the sticky rule for deleting, tightened as the
//   system's rule for regular files in shared folders tightens it); this
//   binds the superuser too;
// - not a file that the user may not write (one made read-only, say); the
//   superuser may write what the system lets it write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fd.h"
#include "result.h"

// What stood at the name when it was looked at.
struct Found {
    bool exists = false;  // something stood there
    mode_t type = 0;      // its type bits (S_IFREG, S_IFDIR, ...)
    FileIdentity identity;
    mode_t mode = 0;      // its permission bits
    uid_t owner = 0;
    gid_t group = 0;
    bool IsFile() const { return exists && S_ISREG(type); }
};

class Look {
public:
    // Looks at the name now.
    static std::shared_ptr<const Look> At(const char *name);

    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;

    // The name as it was given.
    const std::string &name() const { return name_; }
    // Whether a job may replace the file there, or make it where none is.
    const FileResult &ToWrite() const { return toWrite_; }
    // Whether a file stands there that may be read.
    FileResult ToRead() const;

    // The folder that holds the file, held open (to read where the user may,
    // else by its path alone); -1 when the name leads nowhere.
    int folder() const { return folder_.get(); }
    bool folderReadable() const { return folderReadable_; }
    dev_t folderDevice() const { return folderDevice_; }
    ino_t folderInode() const { return folderInode_; }
    // The file's own name in that folder.
    const std::string &leaf() const { return leaf_; }
    const Found &found() const { return found_; }

    // Where the name leads, the same in every spelling of it: the folder's
    // device and inode and the file's own name; empty when nowhere.
    const std::string &place() const { return place_; }
    // The name's own folder and last part, a link at the end not followed:
    // the same for two spellings of one name.
    const std::string &spelling() const { return spelling_; }

    // Opens the file that the look found, to read; fails when the name no
    // longer holds that very file.
    FileResult OpenFound(UniqueFd *fd) const;

private:
    Look() = default;
    void Walk();
    FileResult WriteVerdict() const;

    std::string name_;
    FileResult reached_ = FileResult::Of(Verdict::Unreachable, ENOENT);  // what the walk came to
    FileResult toWrite_ = FileResult::Of(Verdict::Unreachable, ENOENT);
    UniqueFd folder_;
    bool folderReadable_ = false;
    dev_t folderDevice_ = 0;
    ino_t folderInode_ = 0;
    mode_t folderMode_ = 0;
    uid_t folderOwner_ = 0;
    uint64_t folderAttributes_ = 0;
    std::string leaf_;
    Found found_;
    uint64_t foundAttributes_ = 0;
    std::string place_;
    std::string spelling_;
};
