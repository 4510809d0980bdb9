#include "transaction.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "seams.h"

namespace {

// The job running on this thread.
thread_local Transaction *current = nullptr;

FileResult Failed(int error) { return FileResult::Of(Verdict::Failed, error); }
FileResult Taken(int error) { return FileResult::Of(Verdict::Taken, error); }

// How often a hold looks again when a name's folder moved while it waited.
constexpr int kHoldAttempts = 8;

}  // namespace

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

Transaction::Transaction() = default;

Transaction::~Transaction()
{
    if (!ended_) {
        for (auto &entry : entries_)
            Clean(*entry, false);
        End();
    }
}

Transaction *Transaction::Current() { return current; }

CurrentTransaction::CurrentTransaction(Transaction &transaction) : previous_(current)
{
    current = &transaction;
}

CurrentTransaction::~CurrentTransaction() { current = previous_; }

JobFiles::JobFiles() : transaction_(Transaction::Current())
{
    if (transaction_ == nullptr) {
        own_.emplace();
        current_.emplace(*own_);
        transaction_ = &*own_;
    }
}

// ---- Holding names --------------------------------------------------------------

bool Transaction::Locked(dev_t device, ino_t inode) const
{
    for (const auto &lock : locks_)
        if (lock->device == device && lock->inode == inode)
            return true;
    return false;
}

FileResult Transaction::Hold(std::initializer_list<const char *> writes,
                             std::initializer_list<const char *> reads)
{
    std::vector<std::pair<std::string, Role>> names;
    for (const char *name : writes)
        if (name != nullptr && name[0] != '\0')
            names.emplace_back(name, Role::Write);
    for (const char *name : reads)
        if (name != nullptr && name[0] != '\0')
            names.emplace_back(name, Role::Read);
    return HoldNames(names);
}

FileResult Transaction::HoldNames(const std::vector<std::pair<std::string, Role>> &names)
{
    if (ended_)
        return Failed(EINVAL);
    // A name the job holds in this very spelling takes its role at once.
    std::vector<std::pair<std::string, Role>> wanted;
    for (const auto &[name, role] : names) {
        Entry *held = nullptr;
        for (const auto &entry : entries_)
            if (entry->spelled == name)
                held = entry.get();
        if (held == nullptr)
            wanted.emplace_back(name, role);
        else if (role == Role::Write)
            MarkWritten(*held);
    }
    if (wanted.empty())
        return FileResult::Ok();

    // The folders first, then the looks: each name is looked at once its
    // folder is locked, so that a job that held the folder before has ended
    // and what the look finds is what this job will replace.
    std::vector<std::shared_ptr<const Look>> looks;
    std::vector<std::unique_ptr<Lock>> taken;
    for (int attempt = 0;; ++attempt) {
        std::vector<std::shared_ptr<const Look>> first;
        std::vector<const Look *> folders;
        for (const auto &[name, role] : wanted) {
            first.push_back(Look::At(name.c_str()));
            const Look &look = *first.back();
            const bool usable = role == Role::Write ? static_cast<bool>(look.ToWrite())
                                                    : look.folder() >= 0 && look.folderReadable();
            if (!usable || Locked(look.folderDevice(), look.folderInode()))
                continue;
            bool listed = false;
            for (const Look *folder : folders)
                listed = listed || (folder->folderDevice() == look.folderDevice() &&
                                    folder->folderInode() == look.folderInode());
            for (const auto &lock : taken)
                listed = listed || (lock->device == look.folderDevice() && lock->inode == look.folderInode());
            if (!listed)
                folders.push_back(&look);
        }
        std::sort(folders.begin(), folders.end(), [](const Look *a, const Look *b) {
            return std::make_pair(a->folderDevice(), a->folderInode()) <
                   std::make_pair(b->folderDevice(), b->folderInode());
        });
        // Wait only while the job holds no folder yet: two jobs that each
        // hold one and wait for the other's would wait for ever.
        const bool wait = locks_.empty() && taken.empty();
        for (const Look *folder : folders) {
            auto lock = std::make_unique<Lock>();
            lock->device = folder->folderDevice();
            lock->inode = folder->folderInode();
            lock->fd.Reset(openat(folder->folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            int rc = -1;
            if (lock->fd.valid()) {
                do
                    rc = flock(lock->fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
                while (rc != 0 && errno == EINTR);
            }
            if (rc == 0)
                taken.push_back(std::move(lock));
        }

        // The looks that count, under the locks.
        looks.clear();
        bool moved = false;
        for (size_t i = 0; i < wanted.size(); ++i) {
            looks.push_back(Look::At(wanted[i].first.c_str()));
            const Look &look = *looks.back();
            const bool lockable = wanted[i].second == Role::Write
                                      ? static_cast<bool>(look.ToWrite())
                                      : look.folder() >= 0 && look.folderReadable();
            bool locked = Locked(look.folderDevice(), look.folderInode());
            for (const auto &lock : taken)
                locked = locked || (lock->device == look.folderDevice() && lock->inode == look.folderInode());
            moved = moved || (lockable && !locked && (first[i]->folderDevice() != look.folderDevice() ||
                                                      first[i]->folderInode() != look.folderInode()));
        }
        if (!moved || attempt + 1 >= kHoldAttempts)
            break;
        // A name's folder moved while the job waited: its locks go, and the
        // names are looked at again.
        taken.clear();
    }

    // One file, one role: two names written that lead to one place or one
    // file, among themselves or with a name the job writes already.
    std::vector<Entry *> targets;  // where each wanted name lands
    std::vector<std::unique_ptr<Entry>> added;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Look &look = *looks[i];
        const bool writes = wanted[i].second == Role::Write;
        Entry *same = nullptr;
        for (auto *list : {&entries_, &added})
            for (const auto &entry : *list)
                if ((!look.place().empty() && entry->look->place() == look.place()) ||
                    (!look.spelling().empty() && entry->look->spelling() == look.spelling()))
                    same = entry.get();
        if (same != nullptr) {
            // The same place in another spelling: one entry, both roles.
            targets.push_back(same);
            continue;
        }
        auto entry = std::make_unique<Entry>();
        entry->spelled = wanted[i].first;
        entry->look = looks[i];
        entry->writes = writes;
        if (look.found().IsFile())
            entry->opened = look.OpenFound(&entry->original);
        targets.push_back(entry.get());
        added.push_back(std::move(entry));
    }
    for (size_t i = 0; i < added.size(); ++i) {
        const Entry &a = *added[i];
        FileIdentity fa;
        if (!a.writes || !a.FileIdentityOf(&fa))
            continue;
        for (auto *list : {&entries_, &added})
            for (const auto &other : *list) {
                FileIdentity fb;
                if (other.get() != &a && other->writes && other->FileIdentityOf(&fb) &&
                    fa.SameFile(fb))
                    return Taken(EEXIST);  // nothing held: the locks taken here go
            }
    }
    // Two names written that landed on one entry in this call.
    for (size_t i = 0; i < wanted.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (targets[i] == targets[j] && wanted[i].second == Role::Write &&
                wanted[j].second == Role::Write)
                return Taken(EEXIST);

    for (auto &lock : taken)
        locks_.push_back(std::move(lock));
    for (auto &entry : added)
        entries_.push_back(std::move(entry));
    for (size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i].second == Role::Write)
            MarkWritten(*targets[i]);
    return FileResult::Ok();
}

Transaction::Entry *Transaction::Find(const char *name, std::optional<Role> hold, FileResult *why)
{
    if (name == nullptr || name[0] == '\0') {
        *why = FileResult::Of(Verdict::Unreachable, ENOENT);
        return nullptr;
    }
    const auto spelledSo = [&]() -> Entry * {
        for (const auto &entry : entries_)
            if (entry->spelled == name)
                return entry.get();
        return nullptr;
    };
    if (Entry *entry = spelledSo())
        return entry;
    // Another spelling of a name the job holds.
    const std::shared_ptr<const Look> look = Look::At(name);
    for (const auto &entry : entries_)
        if ((!look->place().empty() && entry->look->place() == look->place()) ||
            (!look->spelling().empty() && entry->look->spelling() == look->spelling()))
            return entry.get();
    if (!hold) {
        *why = FileResult::Of(Verdict::Unreachable, ENOENT);
        return nullptr;
    }
    const FileResult held = HoldNames({{name, *hold}});
    if (!held) {
        *why = held;
        return nullptr;
    }
    if (Entry *entry = spelledSo())
        return entry;
    for (const auto &entry : entries_)
        if ((!look->place().empty() && entry->look->place() == look->place()) ||
            (!look->spelling().empty() && entry->look->spelling() == look->spelling()))
            return entry.get();
    *why = Taken(ESTALE);
    return nullptr;
}

// ---- What the steps ask -------------------------------------------------------------

void Transaction::MarkWritten(Entry &entry)
{
    entry.writes = true;
    // A name written in a folder that another job kept locked meanwhile.
    if (entry.look->ToWrite() && !Locked(entry.look->folderDevice(), entry.look->folderInode()))
        entry.lock = Taken(EWOULDBLOCK);
}

FileResult Transaction::WriteVerdict(Entry &entry)
{
    if (!entry.writes)
        MarkWritten(entry);  // read so far, written from now on
    return entry.WriteVerdict();
}

FileResult Transaction::CheckWrite(const char *name)
{
    FileResult why;
    Entry *entry = Find(name, Role::Write, &why);
    return entry != nullptr ? WriteVerdict(*entry) : why;
}

FileResult Transaction::Probe(const char *name)
{
    FileResult why;
    Entry *entry = Find(name, Role::Write, &why);
    if (entry == nullptr)
        return why;
    const FileResult writable = WriteVerdict(*entry);
    if (!writable)
        return writable;
    std::unique_ptr<StagedFile> probe;  // made and dropped again
    return StagedFile::Make(entry->look, false, &probe);
}

FileResult Transaction::Read(const char *name, std::vector<unsigned char> *out, size_t limit)
{
    out->clear();
    FileResult why;
    Entry *entry = Find(name, Role::Read, &why);
    if (entry == nullptr)
        return why;
    if (entry->staged)
        return entry->staged->ReadAll(out, limit);
    if (!entry->original.valid()) {
        const FileResult readable = entry->look->ToRead();
        return !readable ? readable : entry->opened;
    }
    return ReadFrom(entry->original.get(), out, limit);
}

bool Transaction::SameFile(const char *first, const char *second)
{
    FileResult why;
    Entry *a = Find(first, Role::Read, &why);
    Entry *b = Find(second, Role::Read, &why);
    if (a == nullptr || b == nullptr)
        return false;
    if (a == b || (!a->look->place().empty() && a->look->place() == b->look->place()))
        return true;
    FileIdentity fa, fb;
    return a->FileIdentityOf(&fa) && b->FileIdentityOf(&fb) && fa.SameFile(fb);
}

std::string Transaction::Place(const char *name)
{
    FileResult why;
    const Entry *entry = Find(name, std::nullopt, &why);
    return entry != nullptr ? entry->look->place() : Look::At(name)->place();
}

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

    // No second name for the file: a copy of it, made under a ".part-" name
    // and given its owners and mode through its descriptors; only complete
    // does it take its ".kept-" name, so that a kill never leaves a ".kept-"
    // name that holds less than the earlier file. Until then the copy is
    // removed with the kept file (Clean).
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
    result = ReadFrom(entry.original.get(), &bytes, static_cast<size_t>(found.identity.size) + 1);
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

void Transaction::End()
{
    entries_.clear();  // the job's new files go, with their hidden names
    locks_.clear();
    ended_ = true;
}

// ---- NewFile ------------------------------------------------------------------------

FileResult NewFile::Create(const char *name, Mode mode)
{
    file_.reset();
    entry_ = nullptr;
    Transaction::Entry *entry = files_->Find(name, Transaction::Role::Write, &state_);
    if (entry == nullptr)
        return state_;
    state_ = files_->WriteVerdict(*entry);
    if (!state_)
        return state_;
    const Found &found = entry->found();
    const bool learn = mode == Mode::AsTarget && !entry->staged && !found.exists;
    state_ = StagedFile::Make(entry->look, learn, &file_);
    if (!state_)
        return state_;
    mode_ = mode == Mode::OwnerOnly ? 0600
            : entry->staged         ? entry->staged->mode()
            : found.exists          ? found.mode
                                    : file_->newMode();
    entry_ = entry;
    return state_;
}

FileResult NewFile::Write(const void *data, size_t length)
{
    if (state_)
        state_ = file_->Append(data, length);
    return state_;
}

FileResult NewFile::Finish()
{
    if (!state_)
        return state_;
    const Found &found = entry_->found();
    std::optional<Owners> owners;
    if (found.exists)
        owners = Owners{found.owner, found.group};
    state_ = file_->Complete(mode_, owners);
    if (!state_)
        return state_;
    entry_->staged = std::move(file_);
    entry_ = nullptr;
    state_ = FileResult::Of(Verdict::Failed, EBADF);  // nothing more goes into it
    return files_.Commit();
}
