// The two key passwords: settings read from an INI file that only its owner
// can read, never part of the program. Plain C++ (no Qt), so that the parsing
// can be tested on its own.
//
// The file is $XDG_CONFIG_HOME/quorindelvanth/keys.ini, else
// ~/.config/quorindelvanth/keys.ini:
//
//     [Passwords]
//     ServerKeyPassword=...
//     CaKeyPassword=...
//
// Lines are "key=value"; blanks around the key and the value are dropped, and
// a value in double quotes keeps its blanks (the quotes are dropped). Lines
// that start with ';' or '#' are comments. An empty value counts as not set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct CertJobRecord;

inline constexpr const char *kPasswordsGroup = "Passwords";
inline constexpr const char *kServerKeyPasswordSetting = "ServerKeyPassword";
inline constexpr const char *kCaKeyPasswordSetting = "CaKeyPassword";

// A password in memory: wiped when replaced, cleared or destroyed; never copied.
class SecretText {
public:
    SecretText() = default;
    ~SecretText() { Clear(); }
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;

    void Assign(std::string_view text);
    void Clear();
    // The text with its terminating zero; "" when nothing is held.
    const char *c_str() const { return data_ != nullptr ? data_ : ""; }
    bool empty() const { return length_ == 0; }
    std::size_t size() const { return length_; }

private:
    char *data_ = nullptr;
    std::size_t length_ = 0;
};

// The settings file's path, from XDG_CONFIG_HOME or the home folder.
std::string KeySettingsPath();

// Looks up `name` in the [Passwords] group of the INI text. True when the key
// is there with a non-empty value, which then goes into `value`.
bool FindPasswordSetting(std::string_view text, std::string_view name, SecretText *value);

// Which passwords a job needs.
enum : unsigned { kNeedServerKeyPassword = 1u, kNeedCaKeyPassword = 2u };

// The passwords of one job; wiped when the object goes.
struct KeyPasswords {
    SecretText server;
    SecretText ca;
    void Clear()
    {
        server.Clear();
        ca.Clear();
    }
};

// Reads the passwords that `needed` names from the settings file at `path`.
// Returns 0 when all of them are set. Otherwise records the failure in the
// job (message and status) and returns the status: -2 when a setting is not
// set or the file does not exist, CRYPT_ERROR_PERMISSION (-21) when others can
// read or change the file, -40 when it cannot be read. No password is ever put
// into the message.
int32_t LoadKeyPasswords(CertJobRecord *job, const std::string &path, unsigned needed,
                         KeyPasswords *passwords);
