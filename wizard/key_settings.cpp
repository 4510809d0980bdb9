// The key-password settings: where the file is, who may read it, and the
// [Passwords] group of its INI text.
#include "key_settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cert_ops.h"

namespace {

// The settings file sits at <config folder>/quorindelvanth/keys.ini, as KeySettingsPath puts it
// together.
constexpr const char *kSettingsFolder = "quorindelvanth";
constexpr const char *kSettingsFile = "keys.ini";
// A settings file holds a few short lines; anything this large is not one.
constexpr std::size_t kMaxSettingsSize = 64 * 1024;

// The file's bytes, wiped when released: they hold the passwords.
struct WipedBuffer {
    std::vector<char> bytes;
    // Wipes only the bytes in use. ReadSettingsFile wipes the unused tail itself before it shrinks
    // the vector.
    ~WipedBuffer()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

struct FileDescriptor {
    // -1 means no descriptor. An open one is closed on every return of ReadSettingsFile.
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Example: "  a b\t" becomes "a b". An all-blank text gives an empty view.
std::string_view TrimBlanks(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// HOME counts when set and not empty; otherwise the user's password-database entry does. An empty
// result means no home, and KeySettingsPath then gives an empty path.
std::string HomeFolder()
{
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    // If the 4096-byte buffer is too small for the entry, the call fails and the result is empty.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return found->pw_dir;
    return {};
}

enum class FileResult { Ok, Missing, ReadableByOthers, WritableByOthers, Unreadable };

FileResult ReadSettingsFile(const std::string &path, WipedBuffer *contents)
{
    if (path.empty())
        return FileResult::Missing;
    FileDescriptor file;
    // O_NONBLOCK keeps the open of a FIFO from hanging; the regular-file test refuses it
    // afterwards. O_CLOEXEC keeps the descriptor out of child processes.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? FileResult::Missing : FileResult::Unreadable;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return FileResult::Unreadable;
    // As ssh does with key files: a file that others may read or change is
    // refused before a byte of it is read.
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return FileResult::ReadableByOthers;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return FileResult::WritableByOthers;
    // The fstat size is only a first test. The read loop checks the limit again, because the file
    // can grow in between.
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxSettingsSize)
        return FileResult::Unreadable;

    // Sized once, so that no reallocation leaves an unwiped copy behind.
    contents->bytes.resize(kMaxSettingsSize + 1);
    // The buffer holds one byte more than the limit, so a file that grew past the limit after
    // fstat fills it and is refused below. Interrupted reads are retried.
    std::size_t used = 0;
    while (used < contents->bytes.size()) {
        const ssize_t got = read(file.fd, contents->bytes.data() + used,
                                 contents->bytes.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return FileResult::Unreadable;
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    if (used > kMaxSettingsSize)
        return FileResult::Unreadable;
    OPENSSL_cleanse(contents->bytes.data() + used, contents->bytes.size() - used);
    // Shrinking a vector keeps its storage, so no unwiped copy is made.
    contents->bytes.resize(used);
    return FileResult::Ok;
}

// "the setting X" or "the settings X and Y", for the messages.
std::string SettingNames(unsigned names)
{
    // Example: both bits give "the settings <server> and <CA>". The CA bit alone gives "the
    // setting <CA>".
    if (names == (kNeedServerKeyPassword | kNeedCaKeyPassword))
        return std::string("the settings ") + kServerKeyPasswordSetting + " and " +
               kCaKeyPasswordSetting;
    return std::string("the setting ") +
           ((names & kNeedServerKeyPassword) != 0 ? kServerKeyPasswordSetting
                                                  : kCaKeyPasswordSetting);
}

}  // namespace

void SecretText::Assign(std::string_view text)
{
    // The old secret is wiped first. Empty text leaves no storage and a length of 0.
    Clear();
    if (text.empty())
        return;
    data_ = new char[text.size() + 1];
    std::memcpy(data_, text.data(), text.size());
    data_[text.size()] = '\0';
    length_ = text.size();
}

void SecretText::Clear()
{
    if (data_ == nullptr)
        return;
    // Also wipes the terminating zero, so length_ + 1 bytes.
    OPENSSL_cleanse(data_, length_ + 1);
    delete[] data_;
    data_ = nullptr;
    length_ = 0;
}

// An absolute XDG_CONFIG_HOME is used; otherwise home/.config. With no home the path is empty, and
// ReadSettingsFile reports that as Missing.
std::string KeySettingsPath()
{
    std::string folder;
    const char *config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (config != nullptr && config[0] == '/') {
        folder = config;
    } else {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        folder = home + "/.config";
    }
    return folder + "/" + kSettingsFolder + "/" + kSettingsFile;
}

// Skips a UTF-8 byte order mark, then reads line by line. Blank and comment lines are ignored, and
// group headers switch inGroup. Only "name = value" lines inside the passwords group count; the
// name must match exactly once its blanks are trimmed.
bool FindPasswordSetting(std::string_view text, std::string_view name, SecretText *value)
{
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom)
        text.remove_prefix(kBom.size());

    bool inGroup = false;
    bool found = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line counts even without '\n', and CRLF files lose their '\r'.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = TrimBlanks(line);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // A header without ']' also leaves the group, so the lines after it are ignored until
            // the next valid header.
            inGroup = close != std::string_view::npos &&
                      TrimBlanks(line.substr(1, close - 1)) == kPasswordsGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || TrimBlanks(line.substr(0, equals)) != name)
            continue;
        std::string_view setting = TrimBlanks(line.substr(equals + 1));
        // Example: a value "\" pw \"" becomes " pw ", keeping the inner blanks.
        if (setting.size() >= 2 && setting.front() == '"' && setting.back() == '"')
            setting = setting.substr(1, setting.size() - 2);
        // The last line for a key counts, as with any INI reader.
        value->Assign(setting);
        // An empty last value makes the setting unset, even after an earlier non-empty line, and
        // the value is then cleared.
        found = !setting.empty();
    }
    if (!found)
        value->Clear();
    return found;
}

int32_t LoadKeyPasswords(CertJobRecord *job, const std::string &path, unsigned needed,
                         KeyPasswords *passwords)
{
    // Earlier passwords are wiped first. With nothing needed, the file is never read.
    passwords->Clear();
    if (needed == 0)
        return OPS_OK;
    // Messages show the default location when no path could be built.
    const char *shownPath = path.empty() ? "~/.config/quorindelvanth/keys.ini" : path.c_str();

    WipedBuffer contents;
    switch (ReadSettingsFile(path, &contents)) {
    case FileResult::Ok:
        break;
    case FileResult::Missing:
        SetJobOutcome(job, OPS_ERROR_PATH, "Error %s %s not set: %s does not exist, code: %i",
                      SettingNames(needed).c_str(),
                      needed == (kNeedServerKeyPassword | kNeedCaKeyPassword) ? "are" : "is",
                      shownPath, OPS_ERROR_PATH);
        return OPS_ERROR_PATH;
    case FileResult::ReadableByOthers:
        SetJobOutcome(job, CRYPT_ERROR_PERMISSION,
                      "Error %s can be read by others; make it readable by its owner alone "
                      "(chmod 600), code: %i",
                      shownPath, CRYPT_ERROR_PERMISSION);
        return CRYPT_ERROR_PERMISSION;
    case FileResult::WritableByOthers:
        SetJobOutcome(job, CRYPT_ERROR_PERMISSION,
                      "Error %s can be changed by others; make it readable by its owner alone "
                      "(chmod 600), code: %i",
                      shownPath, CRYPT_ERROR_PERMISSION);
        return CRYPT_ERROR_PERMISSION;
    case FileResult::Unreadable:
        SetJobOutcome(job, OPS_ERROR_OPEN, "Error reading the settings file %s, code: %i",
                      shownPath, OPS_ERROR_OPEN);
        return OPS_ERROR_OPEN;
    }

    const std::string_view text(contents.bytes.data(), contents.bytes.size());
    // Each missing setting adds its bit, so one message can name both settings. Any missing
    // setting clears both passwords, so a caller never holds only one of them.
    unsigned missing = 0;
    if ((needed & kNeedServerKeyPassword) != 0 &&
        !FindPasswordSetting(text, kServerKeyPasswordSetting, &passwords->server))
        missing |= kNeedServerKeyPassword;
    if ((needed & kNeedCaKeyPassword) != 0 &&
        !FindPasswordSetting(text, kCaKeyPasswordSetting, &passwords->ca))
        missing |= kNeedCaKeyPassword;
    if (missing != 0) {
        passwords->Clear();
        SetJobOutcome(job, OPS_ERROR_PATH, "Error %s %s not set in %s, code: %i",
                      SettingNames(missing).c_str(),
                      missing == (kNeedServerKeyPassword | kNeedCaKeyPassword) ? "are" : "is",
                      shownPath, OPS_ERROR_PATH);
        return OPS_ERROR_PATH;
    }
    return OPS_OK;
}
