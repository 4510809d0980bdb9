// The transaction's own records of the names a job holds and the folders it
// locks: shared by the transaction (transaction.cpp) and its commit
// (commit.cpp), seen by nothing else.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "fd.h"
#include "look.h"
#include "result.h"
#include "staged_file.h"
#include "transaction.h"

namespace filewriter {

inline FileResult Failed(int error) { return FileResult::Of(Verdict::Failed, error); }
inline FileResult Taken(int error) { return FileResult::Of(Verdict::Taken, error); }

}  // namespace filewriter

// A name the job holds.
struct Transaction::Entry {
    std::string spelled;                 // the name as the job first gave it
    std::shared_ptr<const Look> look;    // the one look at it
    bool writes = false;                 // the job writes it
    FileResult lock = FileResult::Ok();  // for a name written: why its folder is not locked
    UniqueFd original;                   // the file the look found, open to read
    FileResult opened = FileResult::Ok();  // why it could not be opened
    std::unique_ptr<StagedFile> staged;  // the job's latest complete new file for it

    // The commit's state.
    enum class Switched { No, Exchanged, Renamed, Linked };
    Switched switched = Switched::No;
    FileIdentity placed;        // the new file as it went into place
    std::string kept;           // the earlier file's hidden name
    FileIdentity keptIdentity;  // what stands under it (a copy is a file of its own)

    FileResult WriteVerdict() const { return !look->ToWrite() ? look->ToWrite() : lock; }
    int folder() const { return look->folder(); }
    const std::string &leaf() const { return look->leaf(); }
    const Found &found() const { return look->found(); }
    // The file this name stands for in the job: the one opened, else the
    // one found; false when there is none.
    bool FileIdentityOf(FileIdentity *identity) const
    {
        struct stat st;
        if (original.valid() && fstat(original.get(), &st) == 0) {
            *identity = FileIdentity::Of(st);
            return true;
        }
        if (!found().IsFile())
            return false;
        *identity = found().identity;
        return true;
    }
};

// A folder locked for the job; the lock goes with the descriptor.
struct Transaction::Lock {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
};

