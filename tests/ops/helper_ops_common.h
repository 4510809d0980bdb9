// Shared helpers of the operations tests: a temporary folder, a recorder for
// the progress callback, the current directory kept across a test, file I/O
// and the library's start-up.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cert_ops.h"
#include "helper_files.h"

namespace opstest {

// Passwords the tests store keys under (never the product's settings).
inline constexpr const char *kServerPassword = "ops-test-server-pw";
inline constexpr const char *kCaPassword = "ops-test-ca-pw";
// Passwords of the fixture key files (tests/fixtures/keyfiles/fixtures.md).
inline constexpr const char *kFixtureServerPassword = "fixture-server-pw";
inline constexpr const char *kFixtureCaPassword = "fixture-ca-pw";

// A fresh folder made with mkdtemp, removed with everything in it at the end.
using filetest::TempDir;

// Restores the current directory when it goes out of scope.
class CurrentDirGuard {
public:
    CurrentDirGuard();
    ~CurrentDirGuard();
    CurrentDirGuard(const CurrentDirGuard &) = delete;
    CurrentDirGuard &operator=(const CurrentDirGuard &) = delete;

private:
    std::string saved_;
};

// Records every call of the progress callback. Use Progress::Callback as the
// ProgressCallback; Progress::Calls() gives (step, total) in order.
struct Progress {
    static int32_t Callback(int32_t step, int32_t total);
    static void Clear();
    static std::vector<std::pair<int32_t, int32_t>> Calls();
};

// Whole-file reading and writing; ReadFile gives an empty vector when the
// file cannot be read, FileExists tells the two apart.
std::vector<unsigned char> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::vector<unsigned char> &bytes);
bool FileExists(const std::string &path);
// Copies a fixture (tests/fixtures/keyfiles/<name>) to target.
void CopyFixture(const std::string &name, const std::string &target);

// Starts the library once per test executable; gives InitCryptLibrary's result.
int32_t StartCryptLibrary();

// A job record filled with a recognisable pattern, to see untouched fields.
CertJobRecord PatternJob();

}  // namespace opstest
