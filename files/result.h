// What a step of the file writer came to, with the system's error behind it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

enum class Verdict {
    Done,
    Unreachable,  // an empty name, a missing folder or file, a dangling link, a loop of links
    NotAFile,     // a folder, a device, a pipe, or a link to one of them
    Refused,      // what the running user may not write or replace there, or a link the
                  // rules do not let the user follow (see look.h)
    Taken,        // one file in two roles of a job, or a name that another program
                  // changed while the job held it
    Failed        // the file system failed a read, a write or a rename
};

struct FileResult {
    Verdict verdict = Verdict::Done;
    int error = 0;  // errno behind the verdict; 0 when there is none

    static FileResult Ok() { return {}; }
    static FileResult Of(Verdict verdict, int error) { return {verdict, error}; }
    explicit operator bool() const { return verdict == Verdict::Done; }
};

// A file as a writer left it: a rename keeps all of it, a change to the
// file's contents changes it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileIdentity Of(const struct stat &st)
    {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    // The same file, whatever its contents.
    bool SameFile(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileIdentity &other) const
    {
        return SameFile(other) && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};
