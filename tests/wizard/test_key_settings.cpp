// The key-password settings: the INI parsing, the file's place, and what a
// job is told when a password is missing or the file is open to others.
#include "key_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cert_ops.h"

namespace {

namespace fs = std::filesystem;

// Makes a fresh folder under /tmp and removes it, with everything inside, when the scope ends.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char name[] = "/tmp/key-settings-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { fs::remove_all(path); }
};

// Sets or unsets an environment variable for one scope.
class EnvGuard {
public:
    // Saves the current value before changing it so the destructor can put it back; a null value
    // unsets the variable.
    EnvGuard(const char *name, const char *value) : name_(name)
    {
        // The value is copied at once, because a later setenv may overwrite the text that getenv's
        // pointer refers to.
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        // A variable that had no value before is unset again, rather than left set to an empty
        // string.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char *name_;
    std::optional<std::string> old_;
};

void WriteFile(const fs::path &path, const std::string &text, mode_t mode)
{
    // The temporary stream is closed, and its text flushed, at the end of this statement, before
    // chmod runs.
    std::ofstream(path, std::ios::binary) << text;
    // chmod sets the exact mode bits under test, whatever the umask gave the new file; a failed
    // ASSERT here returns from WriteFile only.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Each case gives a file's text, the setting asked for, and the value expected, or null when
// FindPasswordSetting should report it as not set. The cases show the parsing rules. A final
// newline is optional, and a leading byte-order mark and CRLF are accepted. Blanks around a key or
// value are trimmed, while quotes keep the blanks inside them. A later line wins, and an empty or
// "" value counts as not set. Section and key names must match case exactly. Keys before or
// outside [Passwords], and lines starting with ; or #, are ignored.
TEST(KeySettings, FindsPasswordsInThePasswordsGroupOnly)
{
    struct Case {
        const char *text;
        const char *name;
        const char *expected;  // null: not set
    };
    const Case cases[] = {
        {"[Passwords]\nServerKeyPassword=abc\n", "ServerKeyPassword", "abc"},
        {"[Passwords]\nServerKeyPassword=abc", "ServerKeyPassword", "abc"},
        {"\xEF\xBB\xBF[Passwords]\r\n  ServerKeyPassword = a b c \t\r\n", "ServerKeyPassword",
         "a b c"},
        {"[Passwords]\nServerKeyPassword=\" keeps blanks \"\n", "ServerKeyPassword",
         " keeps blanks "},
        {"[Passwords]\nServerKeyPassword=a=b;c#d\"\n", "ServerKeyPassword", "a=b;c#d\""},
        {"[Passwords]\nServerKeyPassword=first\nServerKeyPassword=second\n",
         "ServerKeyPassword", "second"},
        {"[Passwords]\nServerKeyPassword=abc\nCaKeyPassword=ca\n", "CaKeyPassword", "ca"},
        {"[Passwords]\nCaKeyPassword=Schl\xC3\xBCssel \xE6\x9D\xB1\n", "CaKeyPassword",
         "Schl\xC3\xBCssel \xE6\x9D\xB1"},  // UTF-8, byte for byte
        // not set
        {"[Passwords]\nServerKeyPassword=\n", "ServerKeyPassword", nullptr},
        {"[Passwords]\nServerKeyPassword=abc\nServerKeyPassword=\n", "ServerKeyPassword",
         nullptr},
        {"[Passwords]\nServerKeyPassword=\"\"\n", "ServerKeyPassword", nullptr},
        {"ServerKeyPassword=abc\n[Passwords]\n", "ServerKeyPassword", nullptr},
        {"[Other]\nServerKeyPassword=abc\n[Passwords]\nCaKeyPassword=ca\n",
         "ServerKeyPassword", nullptr},
        {"[Passwords]\n;ServerKeyPassword=abc\n#ServerKeyPassword=abc\n", "ServerKeyPassword",
         nullptr},
        {"[Passwords]\nServerKeyPasswordX=abc\nserverkeypassword=abc\nServerKeyPassword\n",
         "ServerKeyPassword", nullptr},
        {"[passwords]\nServerKeyPassword=abc\n", "ServerKeyPassword", nullptr},
        {"", "ServerKeyPassword", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SecretText value;
        // Starting from a non-empty value shows that a miss clears the output rather than leaving
        // old text behind.
        value.Assign("left over");
        const bool found = FindPasswordSetting(c.text, c.name, &value);
        EXPECT_EQ(found, c.expected != nullptr);
        EXPECT_STREQ(value.c_str(), c.expected != nullptr ? c.expected : "");
    }
}

TEST(KeySettings, PathFollowsXdgConfigHomeElseHome)
{
    {
        EnvGuard xdg("XDG_CONFIG_HOME", "/some/config");
        // An absolute XDG_CONFIG_HOME is used as the base directly; the inner scope restores it
        // before HOME is set.
        EXPECT_EQ(KeySettingsPath(), "/some/config/quorindelvanth/keys.ini");
    }
    EnvGuard home("HOME", "/home/someone");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to HOME/.config.
    for (const char *xdg : {static_cast<const char *>(nullptr), "", "relative/config"}) {
        EnvGuard guard("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(KeySettingsPath(), "/home/someone/.config/quorindelvanth/keys.ini");
    }
}

TEST(KeySettings, LoadTellsTheJobWhatIsMissingOrRefused)
{
    TempFolder folder;
    const std::string path = (folder.path / "keys.ini").string();
    const std::string both = "[Passwords]\nServerKeyPassword=server pw\nCaKeyPassword=ca pw\n";
    const std::string caOnly = "[Passwords]\nCaKeyPassword=ca pw\n";
    // needed is a bit mask; each bit asks LoadKeyPasswords to require one password.
    const unsigned kBoth = kNeedServerKeyPassword | kNeedCaKeyPassword;
    struct Case {
        const char *what;
        const std::string *text;  // null: no file
        mode_t mode;
        unsigned needed;
        int32_t status;
        std::string message;      // empty: the job record is left alone
    };
    // Status 0 leaves the job record alone; -2 names a missing setting; -21 refuses any group or
    // other permission bit. For example, 0640 has the group read bit and gets the "read by others"
    // message, while 0620 gets "changed by others". With the file present, only the missing
    // setting is named; with no file, every needed one is listed.
    const Case cases[] = {
        {"both set", &both, 0600, kBoth, 0, ""},
        {"read-only for the owner", &both, 0400, kBoth, 0, ""},
        {"only the one needed is set", &caOnly, 0600, kNeedCaKeyPassword, 0, ""},
        {"server not set", &caOnly, 0600, kNeedServerKeyPassword, -2,
         "Error the setting ServerKeyPassword is not set in " + path + ", code: -2"},
        {"server not set, both needed", &caOnly, 0600, kBoth, -2,
         "Error the setting ServerKeyPassword is not set in " + path + ", code: -2"},
        {"no file", nullptr, 0, kNeedCaKeyPassword, -2,
         "Error the setting CaKeyPassword is not set: " + path + " does not exist, code: -2"},
        {"no file, both needed", nullptr, 0, kBoth, -2,
         "Error the settings ServerKeyPassword and CaKeyPassword are not set: " + path +
             " does not exist, code: -2"},
        {"group-readable", &both, 0640, kBoth, -21,
         "Error " + path +
             " can be read by others; make it readable by its owner alone (chmod 600), "
             "code: -21"},
        {"world-readable", &both, 0604, kNeedServerKeyPassword, -21,
         "Error " + path +
             " can be read by others; make it readable by its owner alone (chmod 600), "
             "code: -21"},
        {"group-writable", &both, 0620, kNeedServerKeyPassword, -21,
         "Error " + path +
             " can be changed by others; make it readable by its owner alone (chmod 600), "
             "code: -21"},
        {"world-writable", &both, 0602, kNeedServerKeyPassword, -21,
         "Error " + path +
             " can be changed by others; make it readable by its owner alone (chmod 600), "
             "code: -21"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the file first keeps one case's file from leaking into a following "no file"
        // case.
        fs::remove(path);
        if (c.text != nullptr)
            WriteFile(path, *c.text, c.mode);
        CertJobRecord job{};
        std::strcpy(job.message, "before");
        job.status = 7;
        KeyPasswords passwords;
        // The stale server value and the prefilled job show what each outcome overwrites: on
        // failure both passwords end empty.
        passwords.server.Assign("stale");
        EXPECT_EQ(LoadKeyPasswords(&job, path, c.needed, &passwords), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(job.message, "before");
            EXPECT_EQ(job.status, 7);
            // Only the passwords asked for are filled; an unneeded one ends empty even though
            // "stale" was there before.
            EXPECT_STREQ(passwords.server.c_str(),
                         (c.needed & kNeedServerKeyPassword) != 0 ? "server pw" : "");
            EXPECT_STREQ(passwords.ca.c_str(), (c.needed & kNeedCaKeyPassword) != 0 ? "ca pw" : "");
        } else {
            EXPECT_EQ(job.message, c.message);
            EXPECT_EQ(job.status, c.status);
            EXPECT_TRUE(passwords.server.empty());
            EXPECT_TRUE(passwords.ca.empty());
        }
    }
}

TEST(KeySettings, FileThatCannotBeReadAndLongPaths)
{
    TempFolder folder;
    // A folder where the file should be.
    const fs::path dirPath = folder.path / "keys.ini";
    // A directory at the file's path opens but cannot be read as text, giving -40.
    fs::create_directory(dirPath);
    CertJobRecord job{};
    KeyPasswords passwords;
    EXPECT_EQ(LoadKeyPasswords(&job, dirPath.string(), kNeedServerKeyPassword, &passwords), -40);
    EXPECT_EQ(std::string(job.message),
              "Error reading the settings file " + dirPath.string() + ", code: -40");

    // A long path is cut in the middle; the message keeps its code.
    const fs::path deep = folder.path / std::string(200, 'd') / std::string(200, 'e');
    // Two 200-character folder names make the path longer than the job's message buffer.
    fs::create_directories(deep);
    WriteFile(deep / "keys.ini", "[Passwords]\n", 0600);
    EXPECT_EQ(LoadKeyPasswords(&job, (deep / "keys.ini").string(), kNeedServerKeyPassword,
                               &passwords),
              -2);
    // The message fills the buffer up to its final terminator.
    EXPECT_EQ(std::strlen(job.message), sizeof(job.message) - 1);
    // The start of the message and its code suffix survive, and the middle of the path is replaced
    // by "...".
    EXPECT_EQ(std::string(job.message).rfind("Error the setting ServerKeyPassword is not set in /", 0), 0u);
    EXPECT_TRUE(std::string(job.message).ends_with("..., code: -2"));
}

}  // namespace
