// The one rule for every file a job writes, shared by the key-set layer and
// the operations.
//
// - A name is looked up once per job (`FileTarget`): the folder it leads to
//   is held open, and every later step (reading, keeping, writing, putting
//   back) works on the file's own name relative to that folder, so that a
//   folder or link changed meanwhile cannot redirect a write.
// - A symbolic link is followed to its end, but only where the system's rule
//   for links in shared folders lets this user follow it: a link in a
//   sticky folder that everyone may write is followed only when it belongs
//   to the user or to the folder's owner. Another link there is refused like
//   a file the user may not write. The link stays a link.
// - Nothing is written into an existing file: the new contents go into a new
//   file beside the target, which is flushed and renamed over it, so the
//   target is replaced whole or stays as it was (`NewFile`). The new file
//   takes the mode and group of the file it replaces, and for a user with
//   the right to, its owner too.
// - A name that leads nowhere (a missing folder, a dangling link, a loop of
//   links) or to something that is not a regular file is refused, and so is
//   an existing file that the running user may not write or, in a sticky
//   folder, may not replace.
// - A job (`KeptFiles`) holds the folders of the names it writes locked for
//   its whole run, so that a second job on them waits for the first. The
//   writer keeps each target aside before it first writes it, and a job
//   that does not succeed puts it back, but only where the name still holds
//   what the job wrote there.
//
// The names of this layer's own files in a target's folder start with
// ".kept-" (the file as it was before the job) or ".part-" (a new file not
// yet complete), then eight random characters and, where the folder's limit
// on names allows, "-" and the target's own name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// What a write to a name would meet.
enum class TargetCheck {
    Writable,     // a new name in an existing folder, or a file the user may replace
    Unreachable,  // an empty name, a missing folder, a dangling link, a loop of links
    NotAFile,     // a folder, a device, a pipe, or a link to one of them
    ReadOnly      // a file the running user may not write or replace, or a link
                  // in a shared folder that the user may not follow
};

// What a file is, as a writer left it: a rename keeps all of it, any change
// to the file's contents changes it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileIdentity &other) const;
};

// Where the writes to one name go: the folder the name leads to, held open,
// and the file's own name in it. Looked up once; every step after works
// relative to that folder.
class FileTarget {
public:
    ~FileTarget();
    FileTarget(const FileTarget &) = delete;
    FileTarget &operator=(const FileTarget &) = delete;

    // The target of the job running on this thread that the name leads to,
    // or a new look at the name when no job holds it.
    static std::shared_ptr<FileTarget> Find(const char *name);
    // The target of the job running on this thread that the name leads to;
    // null when no job on this thread holds it.
    static std::shared_ptr<FileTarget> OfJob(const char *name);
    // A new look at the name, whatever a job holds.
    static std::shared_ptr<FileTarget> Resolve(const char *name);

    // What a write would meet now: the look at the name, then the file's own
    // name in its folder as it stands. st is filled for an existing file.
    TargetCheck Check(struct stat *st = nullptr) const;
    // Opens the file to read; -1 when it is not a regular file there.
    int OpenToRead() const;

    // The name as it was given.
    const std::string &name() const { return name_; }
    // The real path of the file the name leads to; empty when the folder
    // could not be reached.
    std::string Path() const;
    // The same file's target in every spelling of its name: the folder's
    // device and inode and the file's own name; empty when unreachable.
    const std::string &Key() const { return key_; }

private:
    friend class KeptFiles;
    friend class NewFile;
    friend bool SameFile(const char *first, const char *second);
    FileTarget() = default;
    // The target of the job running on this thread that the name leads to;
    // null when no job holds it. A look taken at the name on the way goes to
    // *looked.
    static std::shared_ptr<FileTarget> Held(const char *name, std::shared_ptr<FileTarget> *looked);

    std::string name_;
    TargetCheck lookup_ = TargetCheck::Unreachable;  // what the look at the name found
    int folder_ = -1;            // the folder, held open
    dev_t folderDevice_ = 0;
    ino_t folderInode_ = 0;
    mode_t folderMode_ = 0;
    uid_t folderOwner_ = 0;
    std::string leaf_;           // the file's own name in the folder
    bool throughLink_ = false;   // the file's name came from a link
    std::string key_;            // where it leads (see Key())
    std::string nameKey_;        // the name's own folder and last part, a link not followed
    bool existed_ = false;       // a regular file stood there at the look
    dev_t device_ = 0;           // and its device and inode
    ino_t inode_ = 0;
};

// The file a write to name replaces, as one look at it finds it.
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

// True when the two names lead to one file: the same name in another
// spelling, a link to it, or a second hard link of it.
bool SameFile(const char *first, const char *second);

// A job's hold on the files it writes. Every file a job may write is kept
// before its first write; the kept files go back in place when the object
// goes without Commit().
//
// A KeptFiles made while another is alive on the same thread (an operation
// run by the job runner) hands what it holds to that outer one on Commit(),
// so that a later failure of the outer job still puts the files back and its
// folders stay locked until the outer job ends.
class KeptFiles {
public:
    KeptFiles();
    ~KeptFiles();
    KeptFiles(const KeptFiles &) = delete;
    KeptFiles &operator=(const KeptFiles &) = delete;

    // Takes the names this job writes, each in its own role: each is looked
    // up once, and the folders they lead to are locked, in one fixed order,
    // waiting while another job holds one. False when two of them, or one
    // of them and a name the job already holds, lead to one file (one file
    // has one role in a job); nothing is held then. A name the job already
    // holds, in any spelling, is held once.
    bool Hold(std::initializer_list<const char *> names);

    // Holds the one name (see Hold). True as well for an empty name (it
    // names no file; the write itself fails) and for a file the user may not
    // write (its writer refuses it). False when no write could go there (see
    // TargetCheck) or when it leads to a file that this job already holds
    // under another name.
    bool Keep(const char *name);

    // The job has succeeded: its files stay as written.
    void Commit();

private:
    friend class NewFile;
    friend class FileTarget;
    struct Entry;
    struct Lock;
    Entry *FindEntry(const FileTarget &target);
    // The target that this job holds under that name, or for the same name
    // as target; null when it holds none.
    std::shared_ptr<FileTarget> Holding(const std::string &name);
    std::shared_ptr<FileTarget> Holding(const FileTarget &target);
    bool SecondRole(const FileTarget &target) const;
    bool HoldTargets(std::vector<std::shared_ptr<FileTarget>> targets, bool wait);
    static bool KeepNow(Entry &entry, const struct stat &st);
    void PutBack();
    void Release();

    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::unique_ptr<Lock>> locks_;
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
    // that a write to the name or target replaces. While a job runs on this
    // thread the target is the job's, kept first. False when the name is
    // refused (why then says why, if given) or when no file can be made in
    // that folder (why is then TargetCheck::Writable).
    bool Create(const char *name, Mode mode, TargetCheck *why = nullptr);
    bool Create(const std::shared_ptr<FileTarget> &target, Mode mode,
                TargetCheck *why = nullptr);
    // Appends bytes; false once any write has failed.
    bool Write(const void *data, size_t length);
    // Flushes the file to disk, gives it its mode, group and owner and
    // renames it over the target. False on any failure; the new file is
    // then gone and the target as it was.
    bool Finish();

private:
    void Discard();

    std::shared_ptr<FileTarget> target_;
    int fd_ = -1;
    std::string name_;   // the new file's name in the target's folder
    mode_t mode_ = 0600;
    bool replaces_ = false;  // a file stands at the target: take its owners
    uid_t owner_ = 0;
    gid_t group_ = 0;
    bool written_ = true;
};

// Tests only: keep files by copying them, as on a file system without hard
// links.
void SetKeptFilesCopyForTesting(bool copy);

// Tests only: where writing a new file is made to fail. Never set outside
// tests.
enum class FileWriteFault { None, Create, Write, Sync, Rename };
void SetFileWriteFaultForTesting(FileWriteFault fault);
