/*
 * Provides helpers for the file writer's tests: plain file writes and reads outside the writer, a
 * write through NewFile, a read through a Transaction, and probes of the umask, lstat fields, the
 * writer's hidden names and a folder's flock. Replace takes the writer's path: Create, then Write,
 * then Finish, each only when the step before succeeded, and the first failure is returned.
 */
#include "helper_writer.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace filetest {

namespace fs = std::filesystem;

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    std::error_code ignored;
    // Removing first makes a new file even where one existed, so a link at path is replaced rather
    // than written through.
    fs::remove(path, ignored);
    std::ofstream(path, std::ios::binary) << text;
    // chmod after writing sets the exact mode whatever the umask.
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FileResult Replace(const std::string &name, const std::string &text, NewFile::Mode mode)
{
    NewFile file;
    FileResult result = file.Create(name.c_str(), mode);
    if (result)
        result = file.Write(text.data(), text.size());
    if (result)
        result = file.Finish();
    return result;
}

std::string ReadInJob(Transaction &job, const std::string &name)
{
    std::vector<unsigned char> bytes;
    // Reads at most 1 << 16, that is 65536 bytes.
    const FileResult read = job.Read(name.c_str(), &bytes, 1 << 16);
    return read ? std::string(bytes.begin(), bytes.end()) : "(" + Describe(read) + ")";
}

mode_t NewFileMode()
{
    // The umask can only be read by setting it, so it is set to 0 and then put back. With a umask
    // of 022 the result is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string Describe(const FileResult &result)
{
    std::string text;
    switch (result.verdict) {
    case Verdict::Done: text = "Done"; break;
    case Verdict::Unreachable: text = "Unreachable"; break;
    case Verdict::NotAFile: text = "NotAFile"; break;
    case Verdict::Refused: text = "Refused"; break;
    case Verdict::Taken: text = "Taken"; break;
    case Verdict::Failed: text = "Failed"; break;
    }
    if (result.error != 0) {
        // strerrorname_np gives names such as "EACCES"; for an unknown code it gives null, and the
        // number is used instead.
        const char *name = strerrorname_np(result.error);
        text += " ";
        text += name != nullptr ? name : std::to_string(result.error);
    }
    return text;
}

Stat StatOf(const std::string &path)
{
    struct stat st {};
    // A path that cannot be looked at gives all zeros.
    if (lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_uid, st.st_gid};
}

std::vector<std::string> HiddenNames(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &item : fs::directory_iterator(dir, ignored)) {
        const std::string name = item.path().filename().string();
        // rfind(prefix, 0) == 0 checks whether the name starts with prefix.
        for (const char *prefix : {".part-", ".kept-", ".other-"})
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
    }
    return names;
}

bool LockedElsewhere(const std::string &folder)
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The child exits 0 only when a non-blocking exclusive flock is refused with EWOULDBLOCK.
        // A failed open, a fork failure or a granted lock all read as not locked.
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace filetest
