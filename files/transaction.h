// A job's files as one transaction: no name that the job writes changes
// until the job has done its last step; then all of them change at once.
//
// - The job first takes the names it writes and the names it reads (Hold):
//   it locks their folders, in one fixed order, waiting while another job
//   holds one, and only then looks at each name, once (look.h). Everything
//   after works from that look.
// - Every write of the job goes to a new file beside its name (NewFile,
//   staged_file.h), which the job reads back when it reads that name again.
// - The commit flushes each new file, links each earlier file aside under a
//   hidden ".kept-" name, puts every new file in place with one exchange or
//   no-replace rename each, back to back, and flushes each folder once.
//   Only then are the hidden names removed. A name that someone else filled
//   or replaced while the job held it makes the commit fail, and their file
//   stays.
// - A job that fails before its commit removes its own new files and
//   nothing else. A commit that fails half way puts back what it had
//   already replaced, but never over a file that another program has
//   saved there since.
// - A kill before the commit leaves every name as it was; a kill inside
//   the commit leaves each name with its earlier or its new file, and an
//   earlier file that was replaced under ".kept-…-<name>". A file of
//   another program that a failed commit had to move aside stays under
//   ".other-…-<name>".
//
// The key-set layer and the header writer carry no job: they reach the job
// on their thread through Transaction::Current(), which the job sets for
// its run (CurrentTransaction); a step that runs outside any job makes a
// transaction of its own (JobFiles).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "look.h"
#include "result.h"
#include "staged_file.h"

class Transaction {
public:
    Transaction();
    // Without a successful Commit, the job's new files go and no name has
    // changed.
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // The transaction of the job running on this thread; null when none.
    static Transaction *Current();

    // Takes the names the job writes and the names it reads: locks their
    // folders (for a name only read, where the folder can be locked), then
    // looks at each name and opens what it reads. Taken, with nothing held,
    // when two names written lead to one file (one file, one role); a name
    // both written and read is held once. What a name's look found is given
    // by the step that uses the name.
    FileResult Hold(std::initializer_list<const char *> writes,
                    std::initializer_list<const char *> reads = {});

    // Whether the job may write the name, from its look (taken now if the
    // job does not hold the name yet).
    FileResult CheckWrite(const char *name);
    // As CheckWrite, and whether a new file can be made there (one is made
    // and dropped again).
    FileResult Probe(const char *name);
    // The name's contents as the job sees them, at most limit bytes: its
    // latest new file, else the file that its look found.
    FileResult Read(const char *name, std::vector<unsigned char> *out, size_t limit);
    // Whether the two names lead to one file, as the job holds them: the
    // same place, or the same file found there.
    bool SameFile(const char *first, const char *second);
    // Where the name leads (see Look::place); empty when nowhere.
    std::string Place(const char *name);

    // What the job reports when its commit fails: set by the job's last step
    // that writes a file, in the words of that step's failed write.
    void OnCommitFailure(std::function<void()> report) { report_ = std::move(report); }
    // Puts every new file in place (see above). On failure the report set
    // with OnCommitFailure has been made, every name is as it was, and the
    // transaction is over.
    FileResult Commit();

private:
    friend class NewFile;
    struct Entry;
    struct Lock;
    enum class Role { Write, Read };

    // The one way to ask for a name: the entry the job holds for it (by its
    // spelling, else by where a look at it leads), or, with hold, one taken
    // now. Null with *why when none.
    Entry *Find(const char *name, std::optional<Role> hold, FileResult *why);
    FileResult HoldNames(const std::vector<std::pair<std::string, Role>> &names);
    bool Locked(dev_t device, ino_t inode) const;
    // The job writes the name it holds: its folder must be locked.
    void MarkWritten(Entry &entry);
    // Whether the job may write the name it holds (read so far: written
    // from now on).
    FileResult WriteVerdict(Entry &entry);
    FileResult Ready(Entry &entry);
    FileResult KeepAside(Entry &entry);
    FileResult CopyAside(Entry &entry);
    FileResult Switch(Entry &entry);
    FileResult CheckSwitched(const Entry &entry) const;
    void PutBack(Entry &entry);
    void Clean(Entry &entry, bool committed);
    FileResult FlushFolders(const std::vector<Entry *> &entries) const;
    void End();

    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::unique_ptr<Lock>> locks_;
    std::function<void()> report_;
    bool ended_ = false;
};

// Makes a transaction the current one of this thread while it lives.
class CurrentTransaction {
public:
    explicit CurrentTransaction(Transaction &transaction);
    ~CurrentTransaction();
    CurrentTransaction(const CurrentTransaction &) = delete;
    CurrentTransaction &operator=(const CurrentTransaction &) = delete;

private:
    Transaction *previous_;
};

// The files of one step: the transaction of the job running on this thread,
// or, where none runs, a transaction of the step's own, current while this
// lives.
class JobFiles {
public:
    JobFiles();
    JobFiles(const JobFiles &) = delete;
    JobFiles &operator=(const JobFiles &) = delete;

    Transaction *operator->() { return transaction_; }
    Transaction *get() { return transaction_; }
    // The end of the step: its own transaction commits now; a job's
    // transaction commits at the end of the job.
    FileResult Commit() { return own_ ? own_->Commit() : FileResult::Ok(); }

private:
    std::optional<Transaction> own_;
    std::optional<CurrentTransaction> current_;
    Transaction *transaction_;
};

// A name's new contents, written beside the name and put in place with the
// job's commit (at once by a step outside any job).
class NewFile {
public:
    enum class Mode {
        OwnerOnly,  // read and write for the owner alone
        AsTarget    // the mode of what the name holds, as the job sees it, or
                    // for a new name what a new file gets there
    };

    NewFile() = default;
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Makes the new file for the name. Whatever the name's look refused, or
    // Failed when no file can be made there.
    FileResult Create(const char *name, Mode mode);
    // Appends bytes; fails once any write has failed.
    FileResult Write(const void *data, size_t length);
    // The file is complete: it becomes the name's contents as the job sees
    // them, given the owners and group of the file the look found and its
    // mode. A step outside any job commits it now.
    FileResult Finish();

private:
    JobFiles files_;
    Transaction::Entry *entry_ = nullptr;
    std::unique_ptr<StagedFile> file_;
    mode_t mode_ = 0600;
    FileResult state_ = FileResult::Of(Verdict::Unreachable, EBADF);
};
