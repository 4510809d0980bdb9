// Helpers of the file writer's own tests: files made and read by hand, a
// name written through the writer, what a folder holds besides its names,
// and a folder's lock as another process sees it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "transaction.h"

namespace filetest {

// Makes (or remakes) a file with these contents and this mode.
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644);
// A file's contents; empty when it cannot be read.
std::string ReadFile(const std::string &path);

// Writes the name's new contents as the operations do: in the job current
// on this thread, else as a step of its own that commits at once.
FileResult Replace(const std::string &name, const std::string &text,
                   NewFile::Mode mode = NewFile::Mode::AsTarget);

// The name's contents as the job sees them; the verdict in brackets when
// they cannot be read.
std::string ReadInJob(Transaction &job, const std::string &name);

// The mode a new file gets here (from the umask).
mode_t NewFileMode();

// A group that no user belongs to, for files whose group is not their
// owner's.
constexpr gid_t kSecondGroup = 12346;

// A verdict and its error as text ("Refused EACCES"), for comparing and
// printing.
std::string Describe(const FileResult &result);

// A file as lstat sees it, for what Snapshot does not show.
struct Stat {
    ino_t inode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const Stat &) const = default;
};
Stat StatOf(const std::string &path);

// The names in a folder that the writer makes for itself: ".part-",
// ".kept-" and ".other-" names.
std::vector<std::string> HiddenNames(const std::string &dir);

// Whether another process finds the folder locked (flock, as jobs lock it).
bool LockedElsewhere(const std::string &folder);

}  // namespace filetest
