// The files a job writes: a job that fails leaves each of them as it was
// before the job, and a job that succeeds replaces them.
//
// Two pieces do this. `KeptFiles` keeps each target aside (a second name for
// it in the same folder) before the job first writes it, and puts it back
// when the job does not succeed; a target that did not exist is removed
// again. `NewFile` is how the operations themselves write a file: into a new
// file beside the target, renamed over it once complete, so that the file
// kept aside is never written into. (The key-set layer writes key files the
// same way.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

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

    // Keeps what stands at path, and, when path is a symbolic link, the file
    // it leads to. False when that cannot be done: a folder or another thing
    // that is not a file stands there, or the folder takes no new name; a
    // write to path would fail for the same reason.
    bool Keep(const char *path);

    // The job has succeeded: its files stay as written.
    void Commit();

private:
    struct Entry {
        std::string path;     // as the job names it
        std::string identity; // the real folder and the name
        std::string kept;     // the second name; empty: nothing stood at path
        bool copied = false;  // kept as a copy (no hard links there)
        mode_t mode = 0;      // the copy's mode to restore
    };
    bool KeepEntry(const std::string &path);
    bool Holds(const std::string &identity) const;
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

    // Makes the new file, owner-only while it is written, beside the target:
    // path, or the file a link at path leads to. False when it cannot be
    // made, or when what stands at path is not a regular file.
    bool Create(const char *path, Mode mode);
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
