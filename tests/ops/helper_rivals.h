// Helpers of the tests in which another user, another program or another
// job meets a job's files: folders as they stand with their owners, the
// inputs the jobs read, and each kind of file a job writes with the job that
// writes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_files.h"

namespace rivals {

// Another user's id, for links and files that are not the running user's.
inline constexpr uid_t kAnotherUser = 12345;
// A second group of the ordinary user, where a test gives it one.
inline constexpr gid_t kSecondGroup = 100;

// One entry of a folder with its owner and group.
struct Facts {
    filetest::Entry entry;
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const Facts &) const = default;
};
void PrintTo(const Facts &facts, std::ostream *os);

// Every entry of a folder by name, with owners.
std::map<std::string, Facts> Look(const std::string &dir);

// The names of the writer's own files (".part-…", ".kept-…", ".other-…") in
// a folder.
std::vector<std::string> WritersFiles(const std::string &dir);

// The inputs the jobs read, made once per test program and readable by the
// ordinary user: a CA root key file (ca.p15, under opstest::kCaPassword), a
// request's key file (req.p15, under opstest::kServerPassword) and the
// certificate an outside authority made for it (signed.pem, signed.der).
std::string Input(const std::string &name);

// A job's outcome as "status\nmessage", to pass it out of a child process.
std::string Outcome(const CertJobRecord &job);
struct Result {
    int32_t status = 0;
    std::string message;
};
Result ParseOutcome(const std::string &text);

// One kind of file a job writes: the file's name in the folder and the job
// that writes it there, with the status and message the job gives when the
// file is refused ("%F" stands for the folder).
struct Role {
    const char *kind;
    const char *file;
    std::function<std::string(const std::string &folder)> run;  // gives Outcome()
    int32_t refused;
    const char *refusedMessage;
};
const std::vector<Role> &Roles();
// The one role of that kind.
const Role &RoleOf(const std::string &kind);

// The message with "%F" replaced by the folder.
std::string WithFolder(std::string message, const std::string &folder);

// This program's environment for another program into which `library` is
// preloaded: without LD_PRELOAD, ASAN_OPTIONS and the variables named in
// `replaced`, with a sanitized program told to accept a library loaded ahead
// of its runtime, then with `added` ("NAME=value").
std::vector<std::string> PreloadedEnvironment(const char *library,
                                              const std::vector<std::string> &replaced,
                                              const std::vector<std::string> &added);
// The strings as execve takes them, ended by a null.
std::vector<char *> ForExec(std::vector<std::string> &strings);

// Runs work as the ordinary user or, when superuser is true, in this
// process with the rights it has.
std::optional<std::string> RunAs(bool superuser, const std::function<std::string()> &work);

}  // namespace rivals
