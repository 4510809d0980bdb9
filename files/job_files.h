// The one rule for every file a job writes, shared by the key-set layer and
// the operations.
//
// - A name is written where it leads: the name itself, or, when it is a
//   symbolic link, the regular file the link leads to. The link stays a link.
// - Nothing is written into an existing file: the new contents go into a new
//   file beside the target, which is flushed and renamed over it, so the
//   target is replaced whole or stays as it was (`NewFile`).
// - A name that leads nowhere (a missing folder, a dangling link, a loop of
//   links) or to something that is not a regular file is refused, and so is
//   an existing file that the running user may not write.
// - Each target is kept aside before the job first writes it, and put back
//   when the job does not succeed, but only where the name still holds what
//   the job wrote there (`KeptFiles`).
//
// The names of this layer's own files in a target's folder start with
// ".kept-" (the file as it was before the job) or ".part-" (a new file not
// yet complete), then eight random characters and, where the name fits, "-"
// and the target's own name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// What a write to a name would meet.
enum class TargetCheck {
    Writable,     // a new name in an existing folder, or a file the user may write
    Unreachable,  // an empty name, a missing folder, a dangling link, a loop of links
    NotAFile,     // a folder, a device, a pipe, or a link to one of them
    ReadOnly      // an existing file that the running user may not write
};

// The file a write to a name replaces.
struct WriteTarget {
    std::string path;      // the real path of its folder, "/" and its own name
    bool exists = false;   // a regular file stands there
    dev_t device = 0;      // its device, inode, mode bits, owner and group,
    ino_t inode = 0;       // when it exists
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

// Finds where a write to name goes; target is filled unless the name leads
// nowhere.
TargetCheck FindWriteTarget(const char *name, WriteTarget *target);

// Every file a job may write is kept before its first write; the kept files
// go back in place when the object goes without Commit().
//
// A KeptFiles made while another is alive on the same thread (an operation
// run by the job runner) hands what it kept to that outer one on Commit(),
// so that a later failure of the outer job still puts the files back.
class KeptFiles {
public:
    KeptFiles();
    ~KeptFiles();
    KeptFiles(const KeptFiles &) = delete;
    KeptFiles &operator=(const KeptFiles &) = delete;

    // Keeps the file that a write to name would replace. True for an empty
    // name (it names no file; the write itself fails) and for a file the
    // user may not write (its writer refuses it). False when no write could
    // go there (see TargetCheck), when the name leads to a file that this
    // job already keeps under another name (one file has one role in a job),
    // or when the folder takes no new name.
    bool Keep(const char *name);

    // The job has succeeded: its files stay as written.
    void Commit();

    // A writer on this thread has replaced the file at target (a path as
    // WriteTarget gives it) with the file of that device and inode.
    static void NoteWritten(const std::string &target, dev_t device, ino_t inode);

private:
    struct Entry {
        std::string name;        // the real path of the name's folder and the name
        std::string target;      // where the name leads (WriteTarget::path)
        std::string kept;        // the second name; empty: nothing stood there
        dev_t keptDevice = 0;    // the kept file, when one stood there
        ino_t keptInode = 0;
        bool copied = false;     // kept as a copy (no hard links there)
        mode_t mode = 0;         // the copy's mode, owner and group to restore
        uid_t owner = 0;
        gid_t group = 0;
        bool written = false;    // this job has written the target
        dev_t writtenDevice = 0; // what it wrote last
        ino_t writtenInode = 0;
    };
    // The entry of this job (this object or one around it) that keeps the
    // name, or that keeps the same file as target; null when none does.
    const Entry *FindName(const std::string &name) const;
    const Entry *FindFile(const WriteTarget &target) const;
    void PutBack();

    std::vector<Entry> entries_;
    KeptFiles *outer_;
    bool committed_ = false;
};

// A file written beside its target and renamed over it once complete:
// the target is replaced whole, or stays as it was.
class NewFile {
public:
    enum class Mode {
        OwnerOnly,  // read and write for the owner alone
        AsTarget    // the target's mode, or for a new name what a new file gets
    };

    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Makes the new file, owner-only while it is written, beside the file
    // that a write to name replaces. False when the name is refused (why
    // then says why, if given) or when no file can be made in that folder
    // (why is then TargetCheck::Writable).
    bool Create(const char *name, Mode mode, TargetCheck *why = nullptr);
    // Appends bytes; false once any write has failed.
    bool Write(const void *data, size_t length);
    // Flushes the file to disk, gives it its mode and renames it over the
    // target. False on any failure; the new file is then gone and the
    // target as it was.
    bool Finish();

private:
    void Discard();

    int fd_ = -1;
    std::string name_;
    std::string target_;
    mode_t mode_ = 0600;
    bool written_ = true;
};

// Tests only: keep files by copying them, as on a file system without hard
// links.
void SetKeptFilesCopyForTesting(bool copy);

// Tests only: where writing a new file is made to fail. Never set outside
// tests.
enum class FileWriteFault { None, Create, Write, Sync, Rename };
void SetFileWriteFaultForTesting(FileWriteFault fault);
