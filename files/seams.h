// Seams for the tests of the file writer: a step made to fail with a chosen
// error, and a file system made to lack a feature, so that the writer's
// fallbacks run on any machine. Nothing outside tests sets them; unset, the
// writer meets the file system as it is.
#pragma once

namespace fileseams {

// The writer's steps that a test can make fail.
enum class Step {
    Create,       // making a new file beside its name
    Write,        // writing a new file's contents
    Flush,        // flushing a new file before the commit
    Keep,         // linking or copying the earlier file aside at the commit
    Switch,       // a rename or exchange that puts a new file under its name
    FolderFlush,  // flushing a folder after the names changed
};

// The nth run of step on this thread from now on fails with error (EIO,
// ENOSPC, ...); nth 0: every run fails, until cleared.
void FailStep(Step step, int error, int nth = 0);
void ClearFaults();

// Features of the file system that a test takes away, in every thread.
enum Lack : unsigned {
    kNoUnnamedFiles = 1,  // no O_TMPFILE: new files are made under a hidden name
    kNoHardLinks = 2,     // no second name for a file: linkat fails with EMLINK
    kNoExchange = 4,      // renameat2 refuses RENAME_EXCHANGE with EINVAL
    kNoRenameFlags = 8,   // renameat2 refuses every flag with EINVAL
};
void SetLacks(unsigned lacks);

// For the writer: whether a test fails this run of step, and with what.
bool Fails(Step step, int *error);
bool Lacks(Lack lack);

}  // namespace fileseams
