// The commit: every new file of the job put in place at once, and the
// put-back of a commit that fails half way (see transaction.h).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "seams.h"
#include "transaction.h"
#include "transaction_entry.h"

using filewriter::Failed;
using filewriter::Taken;

// ---- The commit ---------------------------------------------------------------------

FileResult Transaction::Commit()
{
    if (ended_)
        return Failed(EINVAL);
    std::vector<Entry *> changing;
    for (const auto &entry : entries_)
        if (entry->staged)
            changing.push_back(entry.get());

    FileResult result = FileResult::Ok();
    for (Entry *entry : changing)
        if (result = Ready(*entry); !result)
            break;
    // The names change back to back.
    if (result)
        for (Entry *entry : changing)
            if (result = Switch(*entry); !result)
                break;
    if (result)
        for (const Entry *entry : changing)
            if (result = CheckSwitched(*entry); !result)
                break;
    if (result)
        result = FlushFolders(changing);
    if (!result) {
        for (auto it = changing.rbegin(); it != changing.rend(); ++it)
            PutBack(**it);
        FlushFolders(changing);
    }
    for (Entry *entry : changing)
        Clean(*entry, static_cast<bool>(result));
    End();
    if (!result && report_)
        report_();
    return result;
}

// Before any name changes: the new file flushed, under a hidden name that
// still holds it; the earlier file, which must still be the one the look
// found, kept aside under a hidden name of its own; a name that was free
// still free.
FileResult Transaction::Ready(Entry &entry)
{
    const int folder = entry.folder();
    FileResult result = entry.staged->Flush();
    if (result)
        result = entry.staged->Name();
    if (!result)
        return result;
    entry.placed = entry.staged->Identity();
    FileIdentity there;
    if (!IdentityAt(folder, entry.staged->name(), &there) || !there.SameFile(entry.placed))
        return Taken(ESTALE);
    const Found &found = entry.found();
    if (!found.exists)
        return IdentityAt(folder, entry.leaf(), &there) ? Taken(EEXIST) : FileResult::Ok();
    // Unchanged since the look: the same file, and nobody wrote into it.
    if (!IdentityAt(folder, entry.leaf(), &there) || !(there == found.identity))
        return Taken(ESTALE);
    return KeepAside(entry);
}

// Keeps the earlier file aside under a hidden ".kept-" name: a second name
// for it, or where the file system makes none, a copy.
FileResult Transaction::KeepAside(Entry &entry)
{
    const int folder = entry.folder();
    const Found &found = entry.found();
    int error = 0;
    if (fileseams::Fails(fileseams::Step::Keep, &error))
        return Failed(error);
    error = EMLINK;
    if (!fileseams::Lacks(fileseams::kNoHardLinks)) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string kept = HiddenName(folder, ".kept-", entry.leaf());
            if (linkat(folder, entry.leaf().c_str(), folder, kept.c_str(), 0) == 0) {
                entry.kept = std::move(kept);
                break;
            }
            error = errno;
            if (error != EEXIST)
                break;
        }
    }
    if (!entry.kept.empty()) {
        if (IdentityAt(folder, entry.kept, &entry.keptIdentity) &&
            entry.keptIdentity.SameFile(found.identity))
            return FileResult::Ok();
        // Another file came under the name just then: it stays there.
        unlinkat(folder, entry.kept.c_str(), 0);
        entry.kept.clear();
        return Taken(ESTALE);
    }
    if (!NoHardLinks(error))
        return Failed(error);
    return CopyAside(entry);
}

// No second name for the earlier file: a copy of it, made under a ".part-"
// name and given its owners and mode through its descriptors; only complete
// does it take its ".kept-" name, so that a kill never leaves a ".kept-"
// name that holds less than the earlier file. Until then the copy is
// removed with the kept file (Clean).
FileResult Transaction::CopyAside(Entry &entry)
{
    const int folder = entry.folder();
    const Found &found = entry.found();
    FileIdentity there;
    if (!entry.original.valid())
        return !entry.opened ? entry.opened : Failed(EBADF);
    std::string copy;
    UniqueFd out;
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
        copy = HiddenName(folder, ".part-", entry.leaf());
        out.Reset(openat(folder, copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
        if (!out.valid() && errno != EEXIST)
            return Failed(errno);
    }
    if (!out.valid())
        return Failed(EEXIST);
    entry.kept = copy;
    struct stat made;
    if (fstat(out.get(), &made) != 0)
        return Failed(errno);
    entry.keptIdentity = FileIdentity::Of(made);
    std::vector<unsigned char> bytes;
    FileResult result = ReadFrom(entry.original.get(), &bytes, static_cast<size_t>(found.identity.size) + 1);
    size_t done = 0;
    while (result && done < bytes.size()) {
        const ssize_t written = write(out.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            result = Failed(written < 0 ? errno : ENOSPC);
        else
            done += static_cast<size_t>(written);
    }
    if (!bytes.empty())  // an empty file's copy has no buffer to wipe
        explicit_bzero(bytes.data(), bytes.size());
    if (!result)
        return result;
    if (fchown(out.get(), found.owner, found.group) != 0 &&
        fchown(out.get(), static_cast<uid_t>(-1), found.group) != 0) {
        // Stays the running user's.
    }
    if (fchmod(out.get(), found.mode) != 0 || fsync(out.get()) != 0 || fstat(out.get(), &made) != 0)
        return Failed(errno);
    entry.keptIdentity = FileIdentity::Of(made);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string kept = HiddenName(folder, ".kept-", entry.leaf());
        int rc = -1;
        errno = EINVAL;
        if (!fileseams::Lacks(fileseams::kNoRenameFlags))
            rc = renameat2(folder, copy.c_str(), folder, kept.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && NoRenameFlags(errno)) {
            // No no-replace rename here: looked at, then renamed.
            if (IdentityAt(folder, kept, &there))
                errno = EEXIST;
            else
                rc = renameat(folder, copy.c_str(), folder, kept.c_str());
        }
        if (rc == 0) {
            entry.kept = std::move(kept);
            return FileResult::Ok();
        }
        if (errno != EEXIST)
            return Failed(errno);
    }
    return Failed(EEXIST);
}

// Puts the new file under the name: an exchange with the earlier file, or
// a rename that never replaces a name that was free.
FileResult Transaction::Switch(Entry &entry)
{
    int error = 0;
    if (fileseams::Fails(fileseams::Step::Switch, &error))
        return Failed(error);
    const int folder = entry.folder();
    const char *part = entry.staged->name().c_str();
    const char *leaf = entry.leaf().c_str();
    const bool flags = !fileseams::Lacks(fileseams::kNoRenameFlags);
    FileIdentity there;
    if (entry.found().exists) {
        if (flags && !fileseams::Lacks(fileseams::kNoExchange)) {
            if (renameat2(folder, part, folder, leaf, RENAME_EXCHANGE) == 0) {
                entry.switched = Entry::Switched::Exchanged;
                return FileResult::Ok();
            }
            if (!NoRenameFlags(errno))
                return Failed(errno);
        }
        // No exchange here: the earlier file is kept aside, and a rename
        // replaces the name, which is looked at just before.
        if (!IdentityAt(folder, leaf, &there) || !(there == entry.found().identity))
            return Taken(ESTALE);
        if (renameat(folder, part, folder, leaf) != 0)
            return Failed(errno);
        entry.staged->Placed();
        entry.switched = Entry::Switched::Renamed;
        return FileResult::Ok();
    }
    if (flags) {
        if (renameat2(folder, part, folder, leaf, RENAME_NOREPLACE) == 0) {
            entry.staged->Placed();
            entry.switched = Entry::Switched::Renamed;
            return FileResult::Ok();
        }
        if (errno == EEXIST)
            return Taken(EEXIST);
        if (!NoRenameFlags(errno))
            return Failed(errno);
    }
    // No no-replace rename here: a second name, which never replaces one.
    if (!fileseams::Lacks(fileseams::kNoHardLinks)) {
        if (linkat(folder, part, folder, leaf, 0) == 0) {
            entry.switched = Entry::Switched::Linked;
            return FileResult::Ok();
        }
        if (errno == EEXIST)
            return Taken(EEXIST);
        if (!NoHardLinks(errno))
            return Failed(errno);
    }
    // Neither: looked at, then renamed.
    if (IdentityAt(folder, leaf, &there))
        return Taken(EEXIST);
    if (renameat(folder, part, folder, leaf) != 0)
        return Failed(errno);
    entry.staged->Placed();
    entry.switched = Entry::Switched::Renamed;
    return FileResult::Ok();
}

// After the switch: the name holds the job's new file, and what an exchange
// took out of it is the earlier file the look found.
FileResult Transaction::CheckSwitched(const Entry &entry) const
{
    FileIdentity there;
    if (!IdentityAt(entry.folder(), entry.leaf(), &there) || !there.SameFile(entry.placed))
        return Taken(ESTALE);
    if (entry.switched == Entry::Switched::Exchanged &&
        (!IdentityAt(entry.folder(), entry.staged->name(), &there) ||
         !(there == entry.found().identity)))
        return Taken(ESTALE);
    return FileResult::Ok();
}

namespace {

// Moves a file that is not the job's away from a hidden name, under a
// hidden name of its own, so that it is never taken for the job's.
void SetAside(int folder, const std::string &hidden, const std::string &leaf)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string other = HiddenName(folder, ".other-", leaf);
        if (renameat2(folder, hidden.c_str(), folder, other.c_str(), RENAME_NOREPLACE) == 0 ||
            errno != EEXIST)
            return;
    }
}

}  // namespace

// Undoes one switch of a commit that failed, but never over a file that
// another program has put under the name since: that file stays.
void Transaction::PutBack(Entry &entry)
{
    const int folder = entry.folder();
    const std::string &leaf = entry.leaf();
    FileIdentity there;
    switch (entry.switched) {
    case Entry::Switched::No:
        return;
    case Entry::Switched::Exchanged: {
        const std::string &part = entry.staged->name();
        FileIdentity back;  // what goes back under the name: the earlier file
        if (!IdentityAt(folder, part, &back) ||
            renameat2(folder, part.c_str(), folder, leaf.c_str(), RENAME_EXCHANGE) != 0)
            return;  // the earlier file stays under its kept name
        entry.switched = Entry::Switched::No;
        if (IdentityAt(folder, part, &there) && there == entry.placed)
            return;  // the job's file came out as the job left it
        // Another program's file came out (saved under the name, or the
        // job's file edited in place): it goes back under the name, while
        // the name still holds what was just put there.
        FileIdentity in;
        if (IdentityAt(folder, leaf, &in) && in.SameFile(back) &&
            renameat2(folder, part.c_str(), folder, leaf.c_str(), RENAME_EXCHANGE) == 0 &&
            IdentityAt(folder, part, &there) && !there.SameFile(back)) {
            // Yet another file had come under the name just then: the latest
            // goes back under it.
            renameat2(folder, part.c_str(), folder, leaf.c_str(), RENAME_EXCHANGE);
        }
        // What the hidden name holds now, the earlier file or a file of
        // another program, is dropped or set aside (Clean).
        return;
    }
    case Entry::Switched::Renamed:
        entry.switched = Entry::Switched::No;
        if (entry.found().exists) {
            // Without exchange: the kept file renamed back, while the name
            // holds the job's file as the job left it.
            if (!entry.kept.empty() && IdentityAt(folder, leaf, &there) && there == entry.placed &&
                renameat(folder, entry.kept.c_str(), folder, leaf.c_str()) == 0)
                entry.kept.clear();
            return;
        }
        {
            // A new name: what it holds is moved aside first, so that what
            // is looked at is what goes.
            std::string away;
            int rc = -1;
            for (int attempt = 0; attempt < 100; ++attempt) {
                away = HiddenName(folder, ".part-", leaf);
                rc = renameat2(folder, leaf.c_str(), folder, away.c_str(), RENAME_NOREPLACE);
                if (rc == 0 || errno != EEXIST)
                    break;
            }
            if (rc != 0) {
                if (NoRenameFlags(errno) && IdentityAt(folder, leaf, &there) && there == entry.placed)
                    unlinkat(folder, leaf.c_str(), 0);
                return;
            }
            if (IdentityAt(folder, away, &there) && there == entry.placed) {
                unlinkat(folder, away.c_str(), 0);
                return;
            }
            // Another program's file: back under its name, unless yet
            // another has taken the name meanwhile.
            if (renameat2(folder, away.c_str(), folder, leaf.c_str(), RENAME_NOREPLACE) != 0)
                SetAside(folder, away, leaf);
            return;
        }
    case Entry::Switched::Linked:
        entry.switched = Entry::Switched::No;
        if (IdentityAt(folder, leaf, &there) && there == entry.placed)
            unlinkat(folder, leaf.c_str(), 0);
        return;
    }
}

// Removes the commit's hidden names: the earlier file's second name, and
// the earlier file that an exchange left under the new file's hidden name
// (the job's own new file goes with it, see End). After a failed commit
// whose put-back failed, the earlier file stays kept. A file of another
// program found under one of the job's hidden names is set aside under a
// name of its own.
void Transaction::Clean(Entry &entry, bool committed)
{
    const int folder = entry.folder();
    const bool putBackFailed = !committed && entry.switched != Entry::Switched::No;
    FileIdentity there;
    if (entry.staged && !entry.staged->name().empty() &&
        IdentityAt(folder, entry.staged->name(), &there)) {
        const std::string &part = entry.staged->name();
        if (entry.found().exists && there.SameFile(entry.found().identity)) {
            if (!putBackFailed || !entry.kept.empty())
                unlinkat(folder, part.c_str(), 0);
        } else if (!there.SameFile(entry.staged->Identity())) {
            // Not the job's own new file (which may not have reached the
            // commit at all): another program's.
            SetAside(folder, part, entry.leaf());
        }
    }
    if (!entry.kept.empty() && !putBackFailed && IdentityAt(folder, entry.kept, &there) &&
        there.SameFile(entry.keptIdentity))
        unlinkat(folder, entry.kept.c_str(), 0);
    entry.kept.clear();
}

FileResult Transaction::FlushFolders(const std::vector<Entry *> &entries) const
{
    FileResult result = FileResult::Ok();
    std::vector<std::pair<dev_t, ino_t>> flushed;
    for (const Entry *entry : entries) {
        const std::pair<dev_t, ino_t> folder{entry->look->folderDevice(), entry->look->folderInode()};
        if (std::find(flushed.begin(), flushed.end(), folder) != flushed.end())
            continue;
        flushed.push_back(folder);
        int error = 0;
        if (fileseams::Fails(fileseams::Step::FolderFlush, &error)) {
            result = Failed(error);
            continue;
        }
        // A file system that cannot flush a folder at all is no failure.
        if (fsync(entry->folder()) != 0 && errno != EINVAL && result)
            result = Failed(errno);
    }
    return result;
}

