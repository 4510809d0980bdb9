// Shared helpers of the tests of files a job writes: a temporary folder, a
// folder as the user sees it, and running code as an ordinary user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace filetest {

// A fresh folder made with mkdtemp, removed with everything in it at the end.
class TempDir {
public:
    // prefix: the start of the folder's absolute path, "XXXXXX" is appended.
    explicit TempDir(const std::string &prefix = "/tmp/ops-test-");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// One entry of a folder as the user sees it.
struct Entry {
    char type;  // 'f' file, 'l' link, 'd' folder, '?' other
    unsigned mode;
    std::vector<unsigned char> bytes;  // a file's contents
    std::string target;                // a link's target
    bool operator==(const Entry &) const = default;
};
void PrintTo(const Entry &e, std::ostream *os);

// Every entry of a folder (not of its subfolders) by name.
std::map<std::string, Entry> Snapshot(const std::string &dir);

// Whether the tests run with the rights of the superuser, who may write a
// file whatever its mode.
bool Privileged();

// Hands a file or folder (and what a folder holds) to the ordinary user that
// RunAsOrdinaryUser runs as; nothing when the tests run as an ordinary user.
void GiveToOrdinaryUser(const std::string &path);

// Why the tests cannot take an ordinary user's rights (running as the
// superuser without the right to change user); empty when they can.
std::string OrdinaryUserUnavailable();

// Why the ordinary user cannot reach these files (the folders on the way to
// a build in a folder closed to others, say); empty when it can.
std::string OrdinaryUserCannotReach(const std::vector<std::string> &paths);

// Runs work with the rights of an ordinary user: in this process when the
// tests run as one, else in a child process that has dropped to the user
// "nobody". Gives what work returned; nullopt when the child could not run
// it. work must not use the test framework's assertions.
std::optional<std::string> RunAsOrdinaryUser(const std::function<std::string()> &work);

// Runs work in a child process with the rights of that ordinary user, in
// its own group and, as well, in the groups given (as a user who belongs to
// a second group). Only the superuser can: nullopt elsewhere, or when the
// child could not run it. work must not use the test framework's assertions.
std::optional<std::string> RunAsOrdinaryUserInGroups(const std::vector<gid_t> &groups,
                                                     const std::function<std::string()> &work);

// Runs work in a child process as the same user and gives what it returned;
// nullopt when the child could not run it. For work that changes the
// process for good (a mount namespace, say). work must not use the test
// framework's assertions.
std::optional<std::string> RunInChildProcess(const std::function<std::string()> &work);

// Everything that can still be read from fd, up to its end.
std::string ReadAll(int fd);

// The ordinary user that RunAsOrdinaryUser runs as: its user and group ids.
uid_t OrdinaryUserId();
gid_t OrdinaryGroupId();

// In a child process about to run another program: when the tests run as
// the superuser, drops for good to that ordinary user; false when it could
// not. Nothing when they run as an ordinary user.
bool BecomeOrdinaryUser();

// While it lives, this process, every thread of it, has the effective rights
// of the ordinary user that RunAsOrdinaryUser runs as; nothing when the
// tests run as an ordinary user. For work that a child process cannot do.
class OrdinaryUserRights {
public:
    OrdinaryUserRights();
    ~OrdinaryUserRights();
    OrdinaryUserRights(const OrdinaryUserRights &) = delete;
    OrdinaryUserRights &operator=(const OrdinaryUserRights &) = delete;
    // False when the rights could not be taken.
    bool taken() const { return taken_; }

private:
    bool dropped_ = false;
    bool taken_ = true;
    unsigned savedGroup_ = 0;
};

}  // namespace filetest
