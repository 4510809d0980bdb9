/*
 * Runs a job over file names. Each name the job writes or reads is held as an entry, with a look
 * taken while the entry's folder is locked, and the job's new files wait in those entries. Hold
 * and Find add names: they lock folders in device-then-inode order and refuse two written names
 * that meet in one file. Read, CheckWrite, Probe and SameFile answer from the entries, and NewFile
 * stages contents in an entry before committing. CurrentTransaction sets the thread's current job,
 * JobFiles makes one when none is set, and End drops the entries and the locks.
 */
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
#include "transaction_entry.h"

namespace {

// The job running on this thread.
thread_local Transaction *current = nullptr;

// How often a hold looks again when a name's folder moved while it waited.
constexpr int kHoldAttempts = 8;

}  // namespace

using filewriter::Failed;
using filewriter::Taken;

Transaction::Transaction() = default;

Transaction::~Transaction()
{
    if (!ended_) {
        // A job dropped before it ended passes each entry to Clean with false, then drops
        // everything through End.
        for (auto &entry : entries_)
            Clean(*entry, false);
        End();
    }
}

Transaction *Transaction::Current() { return current; }

// Stacks jobs on this thread: the previous job becomes current again when this guard goes, so
// nested guards unwind in order.
CurrentTransaction::CurrentTransaction(Transaction &transaction) : previous_(current)
{
    current = &transaction;
}

CurrentTransaction::~CurrentTransaction() { current = previous_; }

// With no current job on the thread, makes its own and keeps it current while this object lives,
// so calls made meanwhile find it through Current.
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
    // Searches only the locks the job already keeps; folders locked by a hold still under way are
    // not among them yet.
    for (const auto &lock : locks_)
        if (lock->device == device && lock->inode == inode)
            return true;
    return false;
}

FileResult Transaction::Hold(std::initializer_list<const char *> writes,
                             std::initializer_list<const char *> reads)
{
    // A name given in both lists joins one entry below and ends up written.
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
    // An ended job takes no more names.
    if (ended_)
        return Failed(EINVAL);
    // A name the job holds in this very spelling takes its role at once.
    std::vector<std::pair<std::string, Role>> wanted;
    // This match is by the exact string; another spelling of a held name is caught later by place
    // or spelling.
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
    // The first looks only find which folders to lock, and the looks that count are taken again
    // under the locks. A further round runs only when some folder moved in between.
    for (int attempt = 0;; ++attempt) {
        std::vector<std::shared_ptr<const Look>> first;
        std::vector<const Look *> folders;
        for (const auto &[name, role] : wanted) {
            first.push_back(Look::At(name.c_str()));
            const Look &look = *first.back();
            // A written name counts only when it may be written, and a read name only when its
            // folder could be opened to read, as the lock below needs.
            const bool usable = role == Role::Write ? static_cast<bool>(look.ToWrite())
                                                    : look.folder() >= 0 && look.folderReadable();
            if (!usable || Locked(look.folderDevice(), look.folderInode()))
                continue;
            // Each folder is listed once, even when several names share it or an earlier round
            // already locked it.
            bool listed = false;
            for (const Look *folder : folders)
                listed = listed || (folder->folderDevice() == look.folderDevice() &&
                                    folder->folderInode() == look.folderInode());
            for (const auto &lock : taken)
                listed = listed || (lock->device == look.folderDevice() && lock->inode == look.folderInode());
            if (!listed)
                folders.push_back(&look);
        }
        // Whether to wait is fixed before the round, so one job may block on several folders in
        // turn. Taking them in one order, device then inode, keeps two such jobs from each holding
        // what the other waits for.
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
            // A folder that cannot be opened or locked (EWOULDBLOCK when not waiting) is simply
            // left out; MarkWritten later finds its written names unlocked.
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
            // A name counts as moved when it could be locked, is not, and its folder differs from
            // the first look's, for example 8:120 first and 8:345 now.
            moved = moved || (lockable && !locked && (first[i]->folderDevice() != look.folderDevice() ||
                                                      first[i]->folderInode() != look.folderInode()));
        }
        // After kHoldAttempts rounds the last looks are kept even if a folder moved, and such a
        // written name is then marked taken.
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
        // A name joins an entry that is already held, or that was added in this call, when it has
        // the same place (folder and leaf) or the same spelling (own folder and last part).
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
        // A regular file is opened now, under the lock, so that later reads get this very file.
        // Any failure is kept in opened for Read to report.
        if (look.found().IsFile())
            entry->opened = look.OpenFound(&entry->original);
        targets.push_back(entry.get());
        added.push_back(std::move(entry));
    }
    for (size_t i = 0; i < added.size(); ++i) {
        const Entry &a = *added[i];
        FileIdentity fa;
        // Two written entries whose files share device and inode, as two hard links do, cannot
        // both be replaced.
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

    // Locks and entries join the job only after every check passed, so a refusal keeps none of
    // this call's locks or entries.
    for (auto &lock : taken)
        locks_.push_back(std::move(lock));
    for (auto &entry : added)
        entries_.push_back(std::move(entry));
    // This runs after the locks join locks_, because MarkWritten asks only Locked. A written name
    // whose folder stayed unlocked gets Taken(EWOULDBLOCK) in its lock.
    for (size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i].second == Role::Write)
            MarkWritten(*targets[i]);
    return FileResult::Ok();
}

// Looks first by exact spelling, then by the place or spelling of a fresh look. With a role it
// holds the name and searches again. ESTALE means the hold succeeded but nothing matches, as when
// the name changed between this look and the hold's.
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
    // MarkWritten asks Locked only about locks_, so within a hold it must run after the locks are
    // moved there.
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
    // Making a staged file and dropping it at once shows a folder that refuses new files before
    // any contents are written; the destructor removes any hidden name it got.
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
    // A name staged in this job reads its new contents, not the original, so later steps see what
    // the job wrote.
    if (entry->staged)
        return entry->staged->ReadAll(out, limit);
    if (!entry->original.valid()) {
        const FileResult readable = entry->look->ToRead();
        // With no original open, out stays empty and either the read verdict or the error kept
        // from opening is returned.
        return !readable ? readable : entry->opened;
    }
    return ReadFrom(entry->original.get(), out, limit);
}

bool Transaction::SameFile(const char *first, const char *second)
{
    FileResult why;
    Entry *a = Find(first, Role::Read, &why);
    Entry *b = Find(second, Role::Read, &why);
    // Returns false when either name cannot be held. Otherwise the same entry or the same place
    // answers at once, and failing that, the device and inode of their files.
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
    // Never holds the name. With no entry it returns a fresh look's place, which is empty when the
    // name leads nowhere.
    return entry != nullptr ? entry->look->place() : Look::At(name)->place();
}

void Transaction::End()
{
    // Entries go before locks, so new files and their hidden names are removed while their folders
    // are still locked.
    entries_.clear();  // the job's new files go, with their hidden names
    locks_.clear();
    ended_ = true;
}

// ---- NewFile ------------------------------------------------------------------------

FileResult NewFile::Create(const char *name, Mode mode)
{
    // An earlier staged file of this object is dropped first. On refusal entry_ stays null and
    // state_ keeps the failure, so Write and Finish do nothing.
    file_.reset();
    entry_ = nullptr;
    Transaction::Entry *entry = files_->Find(name, Transaction::Role::Write, &state_);
    if (entry == nullptr)
        return state_;
    state_ = files_->WriteVerdict(*entry);
    if (!state_)
        return state_;
    const Found &found = entry->found();
    // The system's mode for new files is learned only when nothing stands at the name and nothing
    // was staged there; otherwise the mode comes from those.
    const bool learn = mode == Mode::AsTarget && !entry->staged && !found.exists;
    state_ = StagedFile::Make(entry->look, learn, &file_);
    if (!state_)
        return state_;
    // For example, AsTarget over a 0640 file gives 0640, and over a missing name under umask 022
    // gives the learned 0644. OwnerOnly gives 0600, and a second file for a staged name takes the
    // first file's mode.
    mode_ = mode == Mode::OwnerOnly ? 0600
            : entry->staged         ? entry->staged->mode()
            : found.exists          ? found.mode
                                    : file_->newMode();
    entry_ = entry;
    return state_;
}

FileResult NewFile::Write(const void *data, size_t length)
{
    // After the first failure no more is written and that failure sticks, so Finish reports it.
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
    // Owners are copied from the file being replaced; a new name keeps the running user's.
    if (found.exists)
        owners = Owners{found.owner, found.group};
    state_ = file_->Complete(mode_, owners);
    if (!state_)
        return state_;
    // Any earlier staged file in the entry is replaced, and later Write or Finish calls return
    // EBADF.
    entry_->staged = std::move(file_);
    entry_ = nullptr;
    state_ = FileResult::Of(Verdict::Failed, EBADF);  // nothing more goes into it
    return files_.Commit();
}
